#pragma once

#include <QSize>
#include <QString>

class QScreen;

// The scale of one screen against the 96-DPI design: every position, size, font size and
// style-sheet pixel value is written for 96 DPI and passed through this record.
// Built where it is needed and not kept up to date.
class DpiScale
{
public:
    // From `screen`'s logical DPI and available size. Without a screen the record keeps the
    // design scale (1.0) and bounds nothing.
    explicit DpiScale(const QScreen *screen, double base = 96.0);
    // From plain values, for callers that know them already (and for tests).
    DpiScale(double logicalDpi, const QSize &availableSize, double base = 96.0);

    // v x scale, truncated toward zero; not bounded (saturated at the limits of int).
    int Scale(int v) const;
    // Scale(v), at most the screen's available width: x positions and widths.
    int ScaleX(int v) const;
    // Scale(v), at most the screen's available height: y positions and heights.
    int ScaleY(int v) const;
    // text with every "<digits>px" length replaced by its scaled value; a digit run too long
    // for an int counts as 0. Everything else is copied unchanged.
    QString ScaleStyleSheet(const QString &text) const;

    double scale = 1.0; // dpi / base, not rounded
    double dpi = 96.0; // the screen's logical DPI
    QSize screenSize; // the screen's available size
};
