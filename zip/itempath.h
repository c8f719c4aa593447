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

// Folders that are known to exist, remembered across items so that a package whose items
// alternate between folders costs no more look-ups than one whose items come folder by folder.
// Each folder is remembered by a 64-bit hash of its joined path ("\" and "/" alike): one that
// has gone since (or, far less likely, a hash shared by two paths) shows up as a file that
// cannot be created for a missing folder, and the caller then forgets them all and creates the
// folders again. At most a few thousand are held (32 KiB); beyond that all are forgotten.
struct FolderMemory;

// A new, empty memory, or null when there is no memory for it (folders are then looked up).
FolderMemory *NewFolderMemory();
void FreeFolderMemory(FolderMemory *memory);
// Forgets every folder (null: nothing happens).
void ForgetFolders(FolderMemory *memory);

// Creates the folders of the relative `path` below `base` (which may be null), outermost first:
// `base` itself when it is missing (that one level only), then every prefix of `path` that ends
// before a "\" or "/" (after its first unit), then `path` itself. Existing folders are left
// alone; failures are ignored (a folder that cannot be made shows up when a file below it
// cannot be created). A joined path that does not fit MAX_PATH units is not attempted.
// With a memory, folders it holds are not looked at, and those found or made are added to it.
void CreateFolders(const WCHAR *base, const WCHAR *path, FolderMemory *memory = nullptr);
