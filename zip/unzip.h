#pragma once

// Zip extraction: read a zip archive file and write its items below a base folder.
//
// Archives on one disk with 32-bit sizes and offsets (no ZIP64, no split archives);
// items stored (method 0) or deflated (method 8); traditional PKWARE encryption under
// the empty password only. Paths are NUL-terminated UTF-16 strings (WCHAR).
// A handle is used from one thread at a time; different handles share nothing but, for the
// readers of OpenArchiveReader, the archive's file, which they read by position.

#include <cstdint>

#include "platform/wintypes.h"

typedef struct ArchiveObject *ArchiveHandle;

// One result value, never a combination.
typedef uint32_t ArchiveResult;
enum : ArchiveResult {
    ResultOk = 0x00000000,
    ResultCannotOpen = 0x00000200, // a target file cannot be created
    ResultWriteFailed = 0x00000400, // writing a target file failed
    ResultItemDamaged = 0x00000700, // local header disagrees with the directory, or method not 0/8
    ResultReadFailed = 0x00000800, // the item's local extra field cannot be read
    ResultEncryptionCheck = 0x00001000, // an encrypted item's header check fails
    ResultBadArgument = 0x00010000, // null handle, or an index outside the archive
    ResultDataFailed = 0x05000000, // the item's data cannot be read or inflated
};

// The description of one item, as GetItemInfo fills it.
struct ZipItemInfo
{
    int32_t index; // the item's index; for a request with index -1 the number of items
    WCHAR name[MAX_PATH]; // relative path, safe to use below the base folder, NUL-terminated
    uint32_t attributes; // Windows attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 folder, 0x20 archive
    FILETIME accessTime; // UTC
    FILETIME creationTime; // UTC
    FILETIME modificationTime; // UTC
    int32_t compressedSize;
    int32_t uncompressedSize;
};

// Opens the zip archive in the file at `path` (read-only, others may read it too); archives
// with data in front of them (a program stub) and archives past 2 GiB are read as well.
// The base folder starts as the process's current directory (none when that does not fit
// MAX_PATH units with a separator). Returns the handle, or null when the file cannot be opened
// or is no zip archive this reader accepts; the reason is not reported. Free the handle with
// CloseArchive.
ArchiveHandle OpenArchive(const WCHAR *path);

// Like OpenArchive, but reads the archive through `file`, a handle the caller opened with read
// access and keeps: the archive is read from exactly that file, whatever its name names by now,
// and CloseArchive leaves the handle open. The handle's file pointer is moved; the caller must
// not use the handle until the archive is closed. Returns null for an invalid handle or a file
// that is no zip archive this reader accepts.
ArchiveHandle OpenArchiveFile(HANDLE file);

// Another reader of the archive of `handle`, for another thread: it reads the same file with
// its own position and buffers (positioned reads), starts with the base folder `handle` has now
// and shares nothing else with it, so that each of the two may be used from its own thread at
// the same time. Close it with CloseArchive before `handle`: it does not own the file. Null
// when memory runs out or `handle` cannot read by position (it then reads every byte at the
// file pointer).
ArchiveHandle OpenArchiveReader(ArchiveHandle handle);

// Makes `folder` the base folder below which UnzipItem writes; a backslash is appended unless
// it ends with "\" or "/" (an empty folder becomes "\"). The folder is not tested for
// existence. Returns ResultOk; ResultBadArgument for a null handle or folder, or for a folder
// that does not fit MAX_PATH units with its separator and NUL, which leaves no base folder at
// all: UnzipItem then writes nothing and returns ResultCannotOpen.
ArchiveResult SetBaseFolder(ArchiveHandle handle, const WCHAR *folder);

// Fills `*record` with the description of item `index` (0 .. count-1), or, for index -1,
// sets record->index to the number of items. The name is decoded as UTF-8 and sanitised: no
// drive, no leading separator, no step to a parent folder. Returns ResultOk,
// ResultBadArgument (null handle or record, index outside -1 .. count-1), ResultReadFailed
// (the local extra field cannot be read) or ResultItemDamaged: the local header disagrees
// with the directory, the method is neither stored nor deflated, the directory entry or one
// before it cannot be read, or the name does not fit MAX_PATH units even once sanitised.
// Asking again for the last index described costs nothing; a lower index rewinds the walk.
ArchiveResult GetItemInfo(ArchiveHandle handle, int index, ZipItemInfo *record);

// Like GetItemInfo for an item (not -1), but from the central directory alone: the item's local
// header is neither checked nor read, so its times are the directory's DOS time for all three.
// The name, attributes and sizes are the ones GetItemInfo gives. For a reader that has the
// directory of an archive but not yet its items (an update that fetches only some of them).
// Returns ResultOk, ResultBadArgument or ResultItemDamaged (the entry cannot be read, or the
// name does not fit). Leaves the record GetItemInfo caches alone.
ArchiveResult GetDirectoryItemInfo(ArchiveHandle handle, int index, ZipItemInfo *record);

// Writes item `index` to base folder + `target` (a relative path; the installer passes the
// record's name), creating the folders on the way, in pieces of 16384 bytes, and gives the
// file the item's times and attributes. A folder item (attribute 0x10) only creates its folder.
// An existing file is replaced. Returns ResultOk, ResultBadArgument, the failure GetItemInfo
// gives for the index, ResultCannotOpen (the file cannot be created, or its path does not fit
// MAX_PATH units), ResultWriteFailed, ResultEncryptionCheck or ResultDataFailed (damaged or
// short data). A file created before a failure stays with what was written so far. The data
// are not checked against the item's CRC-32. A whole file's data are on their way to stable
// storage when the call returns (BeginFlushFileBuffers: on Windows they are there); MoveIntoPlaceW
// waits for them before the file takes another name.
ArchiveResult UnzipItem(ArchiveHandle handle, int index, const WCHAR *target);

// Where the stored data of item `index` lie in the archive's file, for a caller that is done
// with them once the item is written (and may free them, DiscardFileRange): `*position` is the
// file position of their first byte, right after the item's local header (what lies in front of
// the archive counted), and `*size` their length as the directory gives it (a data descriptor
// after them is not counted; a folder item's are usually 0). Reads the item's local header, and
// leaves the record GetItemInfo caches alone. Returns ResultOk, ResultBadArgument (null handle
// or outputs, index outside 0 .. count-1) or ResultItemDamaged (the entry cannot be read, or the
// local header disagrees with it).
ArchiveResult GetItemDataSpan(ArchiveHandle handle, int index, uint64_t *position, uint64_t *size);

// For an archive whose file is still being written in order (a download whose end, with the
// directory, came first): the bytes [from, to) of the file have not all arrived yet. The
// handle's read-ahead then keeps no copy of them, so that a later read sees what the file holds
// by then; the caller asks only for items whose bytes lie outside the range it last gave.
// from == to (where every handle starts) means every byte is there. A reader of
// OpenArchiveReader starts with its handle's range. Returns ResultOk, or ResultBadArgument for a
// null handle.
ArchiveResult SetArrivingRange(ArchiveHandle handle, uint64_t from, uint64_t to);

// Closes the archive and frees the handle, which must not be used afterwards.
// Returns ResultOk, or ResultBadArgument for a null handle.
ArchiveResult CloseArchive(ArchiveHandle handle);
