// Whether this computer can show the program's Chinese texts: every text of the window and of the command line is
// Chinese, and without an installed font that covers it each character is drawn as a box.
#pragma once

#include <QString>

// True when fontconfig lists an installed font whose languages cover Simplified Chinese (zh-cn).
bool HasChineseFont();

// The package that brings such a font (the one the program is tried with).
inline constexpr char kChineseFontPackage[] = "fonts-wqy-microhei";
// The one line that says so; its hint stays readable without a Chinese font.
QString NoChineseFontText();
