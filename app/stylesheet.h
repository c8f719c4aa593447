#pragma once

#include <QString>

class DpiScale;

// The application style sheet ":/qss/default" scaled for `scale`: the resource's bytes up to
// the first NUL, decoded as UTF-8 (a byte-order mark is dropped), through
// DpiScale::ScaleStyleSheet. Empty when the resource cannot be opened.
QString LoadApplicationStyleSheet(const DpiScale &scale);
