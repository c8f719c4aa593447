#include "zip/itempath.h"

#include <cstdint>
#include <new>

#include "platform/winfile.h"
#include "platform/wintext.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Open addressing over 4096 slots; at three quarters full the memory starts afresh.
constexpr size_t kFolderSlots = 4096;
constexpr size_t kFolderLimit = kFolderSlots / 4 * 3;

// FNV-1a over the path's units, "\" taken as "/".
constexpr uint64_t kHashStart = 14695981039346656037ull;
inline uint64_t HashStep(uint64_t hash, WCHAR unit)
{
    const uint64_t value = unit == '\\' ? '/' : static_cast<uint64_t>(unit);
    hash = (hash ^ (value & 0xFF)) * 1099511628211ull;
    return (hash ^ (value >> 8)) * 1099511628211ull;
}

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

// ---- Remembered folders ----

struct FolderMemory
{
    uint64_t slots[kFolderSlots]; // 0: free
    size_t used = 0;
};

FolderMemory *NewFolderMemory()
{
    FolderMemory *memory = new (std::nothrow) FolderMemory;
    if (memory != nullptr)
        ForgetFolders(memory);
    return memory;
}

void FreeFolderMemory(FolderMemory *memory)
{
    delete memory;
}

void ForgetFolders(FolderMemory *memory)
{
    if (memory == nullptr)
        return;
    for (uint64_t &slot : memory->slots)
        slot = 0;
    memory->used = 0;
}

namespace {

// 0 marks a free slot, so no folder is stored as 0.
inline uint64_t SlotValue(uint64_t hash)
{
    return hash == 0 ? 1 : hash;
}

bool Known(const FolderMemory *memory, uint64_t hash)
{
    if (memory == nullptr)
        return false;
    const uint64_t value = SlotValue(hash);
    for (size_t i = value % kFolderSlots;; i = (i + 1) % kFolderSlots) {
        if (memory->slots[i] == value)
            return true;
        if (memory->slots[i] == 0)
            return false;
    }
}

void Remember(FolderMemory *memory, uint64_t hash)
{
    if (memory == nullptr || Known(memory, hash))
        return;
    if (memory->used >= kFolderLimit)
        ForgetFolders(memory);
    const uint64_t value = SlotValue(hash);
    size_t i = value % kFolderSlots;
    while (memory->slots[i] != 0)
        i = (i + 1) % kFolderSlots;
    memory->slots[i] = value;
    memory->used += 1;
}

// Makes the folder at `path` unless it is there, and remembers it when it is there or made.
void MakeFolder(FolderMemory *memory, uint64_t hash, const WCHAR *path)
{
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (CreateDirectoryW(path, nullptr)) // a failure shows up later
            Remember(memory, hash);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        Remember(memory, hash);
    }
}

} // namespace

void CreateFolders(const WCHAR *base, const WCHAR *path, FolderMemory *memory)
{
    static const WCHAR kEmpty[1] = {0};
    const WCHAR *first = base != nullptr ? base : kEmpty;
    uint64_t hash = kHashStart;
    for (size_t i = 0; first[i] != 0; ++i)
        hash = HashStep(hash, first[i]);
    if (base != nullptr && !Known(memory, hash))
        MakeFolder(memory, hash, base);
    const size_t length = WideLength(path);
    if (length == 0)
        return;

    WCHAR joined[MAX_PATH];
    WCHAR prefix[MAX_PATH];
    // Every prefix that ends before a separator standing after the first unit, outermost
    // first, and then the whole path.
    uint64_t previous = hash;
    for (size_t end = 1; end <= length; ++end) {
        hash = HashStep(hash, path[end - 1]);
        if (end < length && !IsSeparator(path[end]))
            continue;
        // A path that ends in a separator names the folder before it once more.
        const bool again = end == length && IsSeparator(path[end - 1]);
        const uint64_t folder = again ? previous : hash;
        previous = hash;
        if (Known(memory, folder))
            continue;
        if (end >= MAX_PATH)
            break; // neither this prefix nor a longer one can fit
        for (size_t i = 0; i < end; ++i)
            prefix[i] = path[i];
        prefix[end] = 0;
        if (!FormatPath3W(joined, MAX_PATH, first, prefix, kEmpty))
            break;
        MakeFolder(memory, folder, joined);
    }
}
