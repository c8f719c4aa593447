/*
 * Converts 96-DPI design pixels to the pixels of one screen. The constructors fix the ratio and
 * the available size once; the bounded conversions and the style-sheet rewriting all go through
 * Scale, so widget geometry and style-sheet lengths round alike.
 */
#include "window/dpiscale.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <QRegExp>
#include <QScreen>

DpiScale::DpiScale(const QScreen *screen, double base)
    : screenSize(-1, -1)
{
    if (!screen) {
        dpi = base;
        scale = 1.0;
        // INT_MAX in both directions keeps the minimum in ScaleX and ScaleY from cutting anything.
        screenSize = QSize(INT_MAX, INT_MAX);
        return;
    }
    dpi = screen->logicalDotsPerInch();
    scale = dpi / base;
    screenSize = screen->availableSize();
}

DpiScale::DpiScale(double logicalDpi, const QSize &availableSize, double base)
    : scale(logicalDpi / base)
    , dpi(logicalDpi)
    , screenSize(availableSize)
{ }

int DpiScale::Scale(int v) const
{
    // At 144 DPI the scale is 1.5, so 15 gives 22.5 and becomes 22; -15 becomes -22.
    const double scaled = std::trunc(v * scale);
    // A huge value on a high-DPI screen must not overflow the int it is stored in.
    if (!(scaled < static_cast<double>(INT_MAX)))
        return scaled > 0 ? INT_MAX : 0;
    if (scaled < static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(scaled);
}

int DpiScale::ScaleX(int v) const
{
    return std::min(Scale(v), screenSize.width());
}

int DpiScale::ScaleY(int v) const
{
    return std::min(Scale(v), screenSize.height());
}

QString DpiScale::ScaleStyleSheet(const QString &text) const
{
    const QRegExp pixels(QStringLiteral("(\\d+)px"));
    QString result;
    result.reserve(text.size());
    int offset = 0;
    int at;
    while ((at = pixels.indexIn(text, offset)) != -1) {
        result += text.midRef(offset, at - offset);
        // toInt gives 0 for a run that does not fit an int.
        const int value = pixels.cap(1).toInt();
        result += QString::number(Scale(value));
        result += QLatin1String("px");
        offset = at + pixels.matchedLength();
    }
    // Copies the tail after the last match, or the whole text when nothing matched.
    if (offset < text.size())
        result += text.midRef(offset);
    return result;
}
