#pragma once

// The uncompressed bytes of the current entry: stored items are copied, deflated ones inflated
// with zlib (raw deflate), items under the traditional PKWARE encryption decrypted with the
// empty password. At most one item of a directory is open at a time.

#include <cstdint>

struct ArchiveDirectory;

// Opens the current entry's data, closing an item that is still open. StatusBadParameter
// without a valid current entry, StatusBadArchive when its local header disagrees,
// StatusOutOfMemory when the reader cannot be allocated.
int OpenItemData(ArchiveDirectory *directory);

// Delivers up to `size` uncompressed bytes into `buffer` and returns their number (0 or more),
// or a negative archive-layer status or zlib error code. Sets `*end` when the item's data are
// complete. Data that end before the item's uncompressed size is reached give Z_BUF_ERROR.
int ReadItemData(ArchiveDirectory *directory, void *buffer, uint32_t size, bool *end);

// Releases the open item, if there is one.
void CloseItemData(ArchiveDirectory *directory);

// Deflated items of at least `bytes` uncompressed bytes (64 MiB unless set) are inflated on a
// thread of their own ahead of the reads, where the directory's source reads with positioned
// reads and the machine has two cores; what the reads give is the same. Returns the value
// before; tests lower it to take that path with small items.
uint32_t SetInflateAheadMinimum(uint32_t bytes);
