#pragma once

#include "platform/wintypes.h"

#include <QString>

// The text as the platform layer's wide strings (WCHAR, UTF-16) take it: valid as long as `text`
// is, and not changed.
inline const WCHAR *Wide(const QString &text)
{
    return reinterpret_cast<const WCHAR *>(text.utf16());
}
