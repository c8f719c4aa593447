#pragma once

// File names that a Windows folder can hold: the installer checks the names it is given, the
// publishing tool the names it packs.

#include <QString>

namespace WindowsName {

// Whether `name` may be used as one file or folder name on every platform: not empty, "." or
// "..", no separator, no character Windows forbids (<>:"/\|?* and the control characters), no
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension).
bool IsValid(const QString &name);

} // namespace WindowsName
