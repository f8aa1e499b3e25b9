// Dialog units: control positions in the window's layout table are given in units of the dialog font, and are
// turned into pixels the way the window system does it: the base units are the font's average character width
// (of the 52 Latin letters, rounded) and its height; x and widths are multiplied by base width / 4, y and
// heights by base height / 8, each rounded to the nearest pixel.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// The font of the main panel and the program's boxes: a sans font that has the Chinese glyphs.
QFont DialogFont();
// The family DialogFont asks for.
extern const char kDialogFontFamily[];
constexpr int kDialogFontPoints = 9;

// Average character width and height of font, in pixels.
QSize DialogBaseUnits(const QFont& font);

// (value * numerator + denominator / 2) / denominator, rounded half away from zero as the system's MulDiv.
int MulDiv(int value, int numerator, int denominator);

// A rectangle in dialog units converted to pixels with the given base units.
QRect DialogUnitsToPixels(const QRect& units, const QSize& baseUnits);
QSize DialogUnitsToPixels(const QSize& units, const QSize& baseUnits);
