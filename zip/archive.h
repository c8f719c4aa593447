#pragma once

// The archive layer: finds the end of central directory record, walks the central directory
// entry by entry with a cursor and checks an entry's local file header. Nothing of the
// directory is held in memory but the current entry; every field is read from the file when
// it is needed, little-endian, one byte at a time.
//
// Offsets as the directory records state them are archive offsets; their file position is the
// offset plus the bytes before the archive (a program stub or other data in front of it).
// File positions are 64-bit, so archives that reach past 2 GiB (up to the 4 GiB the 32-bit
// fields can describe, plus what lies in front) are read like smaller ones.

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

struct ItemReader;

// ---- Statuses of the archive layer ----
enum : int {
    StatusOk = 0,
    StatusIoError = -1, // a read failed, or the source cannot be positioned
    StatusBadParameter = -102, // no directory, no valid current entry, or no open item
    StatusBadArchive = -103, // a signature is wrong or a local header disagrees with its entry
    StatusOutOfMemory = -104, // an allocation failed
    StatusCheckByteMismatch = -106, // the encryption header of an item ends in the wrong byte
};

// Bytes of a central directory entry before its name, and of a local file header before its name.
constexpr uint32_t kEntryFixedSize = 46;
constexpr uint32_t kLocalHeaderFixedSize = 30;

// A read-ahead window of the archive file: a copy of its bytes [start, start + length).
struct SourceWindow
{
    unsigned char *data = nullptr;
    uint64_t start = 0;
    uint32_t length = 0;
    uint32_t lastUse = 0;
};

// The archive file.
struct ArchiveSource
{
    HANDLE file = nullptr; // opened by OpenArchive, closed by CloseArchive
    bool seekable = false; // moving the file pointer worked right after opening
    bool error = false; // a ReadFile call failed; never cleared

    // Read-ahead: the directory's source (OpenDirectory) serves its small reads (header fields
    // byte by byte, names, extra fields, the data of small items) from two windows of 64 KiB,
    // one for the central directory and one for the local headers, so that they cost no system
    // call each; larger reads go to the file. A source without windows reads every byte from
    // the file. With windows the file position is kept here and set before each read.
    SourceWindow *windows = nullptr; // two, or none
    uint64_t position = 0;
    uint32_t clock = 0;
    // Bytes of the file that are still arriving (a file being written in order): the windows
    // copy nothing of [arrivingFrom, arrivingTo), so that a later read sees what has come by then.
    uint64_t arrivingFrom = 0;
    uint64_t arrivingTo = 0;
};

// Sizes of the read-ahead: each window, and the reads that go to the file past the windows.
constexpr uint32_t kSourceWindowSize = 64 * 1024;
constexpr uint32_t kSourceDirectReadSize = 16 * 1024;

// Gives the source its two windows (false when there is no memory for them), and frees them.
bool SetUpSourceWindows(ArchiveSource *source);
void FreeSourceWindows(ArchiveSource *source);
// Makes `copy` another source of the file that `original` reads, with windows of its own: both
// then read only with positioned reads, so that they may be used from different threads at once.
// False when `original` has no windows (its reads move the file pointer) or without memory.
bool ShareSource(const ArchiveSource &original, ArchiveSource *copy);

// Positions the source at a file position. StatusIoError when it is not seekable or the move fails.
int SeekSource(ArchiveSource *source, uint64_t position);
// Reads a little-endian field of 1, 2 or 4 bytes, one byte at a time. A byte beyond the end of
// the file reads as 0xFF and is no error unless a ReadFile call of this source has failed
// before: a record cut short then fails its signature, disk number or equality tests.
int ReadByte(ArchiveSource *source, uint32_t *value);
int ReadUInt16(ArchiveSource *source, uint32_t *value);
int ReadUInt32(ArchiveSource *source, uint32_t *value);
// Reads up to `size` bytes, fewer only at the end of the file; StatusIoError when a read fails.
int ReadAvailable(ArchiveSource *source, void *buffer, uint32_t size, uint32_t *got);
// Reads exactly `size` bytes; fewer (the end of the file) or a failed read give StatusIoError.
int ReadExactly(ArchiveSource *source, void *buffer, uint32_t size);

// The numbers of one central directory entry.
struct EntryFields
{
    uint32_t versionMadeBy = 0; // high byte: host system
    uint32_t versionNeeded = 0;
    uint32_t flags = 0; // bit 0 encrypted, bit 3 data descriptor
    uint32_t method = 0;
    uint32_t dosTime = 0; // time word in the low 16 bits, date word in the high 16 bits
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t fileNameLength = 0;
    uint32_t extraFieldLength = 0;
    uint32_t fileCommentLength = 0;
    uint32_t diskNumberStart = 0;
    uint32_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
};

// The state of an open archive.
struct ArchiveDirectory
{
    ArchiveSource source;
    uint32_t entryCount = 0; // from the end record, at most 65535
    uint64_t bytesBefore = 0; // data in front of the archive
    uint32_t directoryOffset = 0;
    uint32_t directorySize = 0;

    // The cursor.
    uint32_t currentIndex = 0;
    uint64_t currentOffset = 0; // archive offset of the current entry
    bool currentValid = false; // the current entry could be read

    EntryFields fields; // of the current entry
    uint32_t localHeaderOffset = 0; // of the current entry

    ItemReader *reader = nullptr; // the open item, or none
};

// The file position of the end of central directory record, searched backwards in the last
// 65535 bytes of the file. False when there is none.
bool LocateEndRecord(ArchiveSource *source, uint64_t *position);

// A new directory for the source, with the cursor on entry 0, or null when no end record is
// found, a field of it cannot be read, a disk number is not 0, the two entry counts differ or
// the central directory would not end before the end record. The source stays owned by the
// caller; the directory takes a copy of it.
ArchiveDirectory *OpenDirectory(const ArchiveSource &source);
// A second directory of the same archive, reading the same file with its own position and
// windows, from the numbers already read: it reads only with positioned reads, so that it and
// the original may be used from different threads at once. Null without windows (every read of
// the original moves the file pointer) or without memory.
ArchiveDirectory *CopyDirectory(const ArchiveDirectory *original);
// Closes the open item and frees the directory (not the source's file).
void CloseDirectory(ArchiveDirectory *directory);

// Reads the entry at the cursor. Each output is optional; they are written only on StatusOk.
// A name shorter than `nameSize` is read whole and followed by a NUL; a longer one fills the
// buffer with its first `nameSize` bytes.
int ReadDirectoryEntry(ArchiveDirectory *directory, EntryFields *fields, uint32_t *localHeaderOffset, char *name,
                       size_t nameSize);

// Cursor moves. GoToNextEntry moves only from a valid entry that is not the last one.
int GoToFirstEntry(ArchiveDirectory *directory);
int GoToNextEntry(ArchiveDirectory *directory);
// Puts the cursor on entry `index`, rewinding to entry 0 when it is behind; it stops at an
// entry that cannot be read. StatusOk only when it stands on `index` and that entry is valid.
int MoveToEntry(ArchiveDirectory *directory, uint32_t index);

// Checks the current entry's local file header against the entry. Gives the local name length
// plus the local extra field length, the local extra field's archive offset and its length.
int CheckLocalHeader(ArchiveDirectory *directory, uint32_t *extraInfoSize, uint64_t *localExtraOffset,
                     uint32_t *localExtraSize);
