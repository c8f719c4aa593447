#pragma once

// The uncompressed bytes of the current entry: stored items are copied, deflated ones inflated
// with zlib (raw deflate), items under the traditional PKWARE encryption decrypted with the
// empty password. At most one item of a directory is open at a time. Large deflated items are
// inflated on a second thread while the caller takes the pieces before; the pieces, the end and
// the failures the caller sees are those of inflating on its own thread.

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

// A large deflated item is inflated ahead on a second thread, which reads the archive file.
// Stops that thread where it is, so that the caller may read the archive file itself; the next
// ReadItemData goes on from there. Does nothing when no item is open.
void HoldItemData(ArchiveDirectory *directory);
