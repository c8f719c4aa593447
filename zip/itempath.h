#pragma once

// Item names as paths below a base folder.

#include <cstddef>

#include "platform/wintypes.h"

// Both separators of a Windows path.
inline bool IsSeparator(WCHAR c)
{
    return c == '\\' || c == '/';
}

// Turns an item name, in place, into a path relative to a base folder: removes drive prefixes
// ("C:", whatever the first unit), leading separators and leading "..\" or "../", and drops
// everything up to and including a "\..\", "\../", "/../" or "/..\" (first such pattern in that
// order of preference, leftmost occurrence), again and again until none of these applies.
// Returns the new length. Linear in the name's length whatever it holds.
size_t SanitiseItemName(WCHAR *name);
