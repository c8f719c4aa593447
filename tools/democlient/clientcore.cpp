/*
 * Formats the banner within the caller's buffer; a null version counts as empty text.
 */
#include "clientcore.h"

#include <cstdio>

std::size_t HollyvaneClientBanner(const char *version, char *out, std::size_t size)
{
    const int length = std::snprintf(out, size, "Hollyvane client %s", version ? version : "");
    return length < 0 ? 0 : static_cast<std::size_t>(length);
}
