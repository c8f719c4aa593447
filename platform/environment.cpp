#include "environment.h"

#ifndef _WIN32

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wintext.h"

extern char **environ;

namespace {

// The UTF-8 form of a name; false when it holds a lone surrogate, which no name can match.
bool NameToUtf8(const std::u16string &name, std::string *out)
{
    out->resize(name.size() * 3);
    bool wellFormed = false;
    out->resize(WideToUtf8(name.data(), name.size(), &(*out)[0], &wellFormed));
    return wellFormed;
}

// Appends a value, read as UTF-8.
void AppendUtf8(const char *value, std::u16string *out)
{
    const size_t size = std::strlen(value);
    const size_t start = out->size();
    out->resize(start + size);
    out->resize(start + Utf8ToWide(value, size, &(*out)[start]));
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
        if (!name.empty() && NameToUtf8(name, &utf8Name) && utf8Name.find('=') == std::string::npos)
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
