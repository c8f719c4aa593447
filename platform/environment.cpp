#include "environment.h"

#ifndef _WIN32

#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

// UTF-16 to UTF-8; a lone surrogate makes the name impossible to match, so it fails.
bool ToUtf8(const std::u16string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// UTF-8 to UTF-16; every byte that does not start a well-formed sequence becomes U+FFFD.
void AppendUtf8(const char *s, std::u16string *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        const unsigned char b = *p;
        char32_t c = 0xFFFD;
        int extra = 0;
        char32_t min = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            extra = -1;
        }
        int used = 1;
        if (extra > 0) {
            for (int k = 1; k <= extra; ++k) {
                if ((p[k] & 0xC0) != 0x80) {
                    extra = -1;
                    break;
                }
                c = (c << 6) | (p[k] & 0x3F);
            }
            if (extra > 0 && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
                extra = -1;
            if (extra > 0)
                used += extra;
        }
        if (extra < 0)
            c = 0xFFFD;
        p += used;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
    }
}

bool EqualNoCase(const std::string &a, const char *b, size_t bLength)
{
    if (a.size() != bLength)
        return false;
    for (size_t i = 0; i < bLength; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The value of `name`, or null when it is not set. Windows names ignore case; an exact match
// wins over one that differs in case.
const char *LookUp(const std::string &name)
{
    if (const char *value = std::getenv(name.c_str()))
        return value;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (equals && EqualNoCase(name, *entry, static_cast<size_t>(equals - *entry)))
            return equals + 1;
    }
    if (EqualNoCase(name, "ProgramFiles", std::strlen("ProgramFiles")))
        return "/opt";
    return nullptr;
}

} // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize)
{
    if (!lpSrc)
        return 0;

    std::u16string expanded;
    const WCHAR *p = lpSrc;
    while (*p) {
        if (*p != u'%') {
            expanded.push_back(*p++);
            continue;
        }
        const WCHAR *close = p + 1;
        while (*close && *close != u'%')
            ++close;
        if (!*close) {
            // No closing sign: the rest is copied as it stands.
            expanded.append(p);
            break;
        }
        const std::u16string name(p + 1, close);
        std::string utf8Name;
        const char *value = nullptr;
        if (!name.empty() && ToUtf8(name, &utf8Name) && utf8Name.find('=') == std::string::npos)
            value = LookUp(utf8Name);
        if (value) {
            AppendUtf8(value, &expanded);
            p = close + 1;
        } else {
            // Unknown: "%NAME%" is copied whole, as Windows does.
            expanded.append(p, close + 1);
            p = close + 1;
        }
    }

    const size_t needed = expanded.size() + 1;
    if (needed > 0xFFFFFFFFu)
        return 0;
    if (lpDst && needed <= nSize) {
        expanded.copy(lpDst, expanded.size());
        lpDst[expanded.size()] = 0;
    }
    return static_cast<DWORD>(needed);
}

#endif
