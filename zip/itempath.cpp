#include "zip/itempath.h"

#include "platform/wintext.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The four parent-folder patterns, in order of preference.
const char kPatterns[4][4] = {
    {'\\', '.', '.', '\\'},
    {'\\', '.', '.', '/'},
    {'/', '.', '.', '/'},
    {'/', '.', '.', '\\'},
};

} // namespace

size_t SanitiseItemName(WCHAR *name)
{
    const size_t length = WideLength(name);
    size_t start = 0; // every step removes a prefix: only the start moves

    // For each pattern: its leftmost occurrence at or after `start` once found, and how far
    // the name has been searched. Both only move forward, so all searches together are linear.
    size_t found[4] = {kNone, kNone, kNone, kNone};
    size_t searched[4] = {0, 0, 0, 0};
    const auto occurrence = [&](int p) -> size_t {
        if (found[p] != kNone && found[p] >= start)
            return found[p];
        size_t i = searched[p] > start ? searched[p] : start;
        found[p] = kNone;
        for (; i + 4 <= length; ++i) {
            if (name[i] == kPatterns[p][0] && name[i + 1] == kPatterns[p][1] && name[i + 2] == kPatterns[p][2]
                && name[i + 3] == kPatterns[p][3]) {
                found[p] = i;
                break;
            }
        }
        searched[p] = found[p] != kNone ? found[p] + 1 : length;
        return found[p];
    };

    for (;;) {
        const size_t left = length - start;
        if (left == 0)
            break;
        if (left >= 2 && name[start + 1] == ':') {
            start += 2; // a drive prefix
            continue;
        }
        if (IsSeparator(name[start])) {
            start += 1;
            continue;
        }
        if (left >= 3 && name[start] == '.' && name[start + 1] == '.' && IsSeparator(name[start + 2])) {
            start += 3;
            continue;
        }
        bool removed = false;
        for (int p = 0; p < 4 && !removed; ++p) {
            const size_t at = occurrence(p);
            if (at != kNone) {
                start = at + 4;
                removed = true;
            }
        }
        if (!removed)
            break;
    }

    if (start > 0) {
        for (size_t i = start; i <= length; ++i)
            name[i - start] = name[i];
    }
    return length - start;
}
