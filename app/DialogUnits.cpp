/*
 * Converts positions given in dialog units into pixels for one font. DialogBaseUnits measures the
 * font, and its result is handed to DialogUnitsToPixels, which scales each coordinate through
 * MulDiv.
 */
#include "app/DialogUnits.h"

#include <QFontMetrics>

#include <cstdlib>

const char kDialogFontFamily[] = "WenQuanYi Micro Hei";

QFont DialogFont()
{
    QFont font(QString::fromLatin1(kDialogFontFamily), kDialogFontPoints);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The two integer divisions round the average to the nearest pixel: an advance of 390 gives 15
    // after the first and 8 after the second, for an average of 7.5.
    return QSize((letters / 26 + 1) / 2, metrics.height());
}

int MulDiv(int value, int numerator, int denominator)
{
    if (denominator == 0) {
        return -1;
    }
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = std::llabs(denominator) / 2;
    long long result = 0;
    // Integer division truncates toward zero, so half the denominator is first added away from
    // zero: -35 / 4 becomes -37 / 4 = -9.
    if ((product < 0) != (denominator < 0)) {
        result = (product - (denominator < 0 ? -half : half)) / denominator;
    } else {
        result = (product + (denominator < 0 ? -half : half)) / denominator;
    }
    return static_cast<int>(result);
}

QRect DialogUnitsToPixels(const QRect& units, const QSize& baseUnits)
{
    return QRect(MulDiv(units.x(), baseUnits.width(), 4),
                 MulDiv(units.y(), baseUnits.height(), 8),
                 MulDiv(units.width(), baseUnits.width(), 4),
                 MulDiv(units.height(), baseUnits.height(), 8));
}

QSize DialogUnitsToPixels(const QSize& units, const QSize& baseUnits)
{
    return QSize(MulDiv(units.width(), baseUnits.width(), 4), MulDiv(units.height(), baseUnits.height(), 8));
}
