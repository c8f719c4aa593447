/*
 * Reads a zip archive's structure from a Windows file handle. LocateEndRecord finds the end
 * record, OpenDirectory takes the directory's place and size from it, and the cursor functions
 * then walk the entries, keeping the current one in the directory for CheckLocalHeader to compare
 * with the local header. All of them seek first and then read field by field through
 * ReadAvailable, which picks between the windows and the file. Seeks and reads share one position
 * per source, so fields must be read in the order they are stored.
 */
#include "zip/archive.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/winfile.h"
#include "zip/itemdata.h"

namespace {

constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;

constexpr uint32_t kSearchWindow = 65535;
constexpr uint32_t kSearchStep = 1024;
constexpr uint32_t kSearchChunk = kSearchStep + 4; // neighbouring chunks overlap by a signature

// Leaves the file pointer at the end of the file, so a source without windows must be positioned
// again before it reads.
bool FileSize(ArchiveSource *source, uint64_t *size)
{
    LONG high = 0;
    // The low half of a valid size can equal INVALID_SET_FILE_POINTER, as for a file of 4 GiB
    // minus 1 byte. Only the last error tells that from a failure, so it is cleared beforehand.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(source->file, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return false;
    *size = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return true;
}

} // namespace

// ---- Reading from the source ----

namespace {

// Moves the file pointer (not the kept position of a source with windows).
int SetPosition(ArchiveSource *source, uint64_t position)
{
    // The position is handed over in two halves: 0x123456789 gives high 1 and low 0x23456789.
    LONG high = static_cast<LONG>(position >> 32);
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(source->file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return StatusIoError;
    return StatusOk;
}

// Reads up to `size` bytes from the file at the file pointer; a source with windows reads at
// its own position, which moves on, with a positioned read that leaves the file pointer alone,
// so that several sources may read one file from several threads at once.
int ReadFromFile(ArchiveSource *source, void *buffer, uint32_t size, uint32_t *got)
{
    *got = 0;
    OVERLAPPED at {};
    if (source->windows != nullptr) {
        at.Offset = static_cast<DWORD>(source->position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(source->position >> 32);
    }
    DWORD n = 0;
    if (!ReadFile(source->file, buffer, size, &n, source->windows != nullptr ? &at : nullptr)) {
        if (source->windows != nullptr && GetLastError() == ERROR_HANDLE_EOF)
            return StatusOk; // a positioned read at the end of the file: nothing more to read
        // The flag outlasts this call: ReadByte consults it later to decide whether a byte past
        // the end of the file is an error.
        source->error = true;
        return StatusIoError;
    }
    *got = n;
    // The position also moves for a source without windows, where nothing reads it.
    // ReadThroughWindows puts it back after filling a window.
    source->position += n;
    return StatusOk;
}

// Reads through the windows: from the one that holds the position, else the least recently
// used one filled from the position on.
int ReadThroughWindows(ArchiveSource *source, unsigned char *out, uint32_t size, uint32_t *got)
{
    *got = 0;
    // A read may cross the end of a window. With a window holding bytes 0 to 65535, a read of 100
    // bytes at 65500 copies 36 from it, then misses at 65536 and takes the other 64 from a newly
    // filled window.
    while (*got < size) {
        SourceWindow *hit = nullptr;
        for (int i = 0; i < 2; ++i) {
            SourceWindow &w = source->windows[i];
            if (w.length != 0 && source->position >= w.start && source->position < w.start + w.length) {
                hit = &w;
                break;
            }
        }
        if (hit == nullptr) {
            // Bytes still arriving are read as they are now and never kept.
            const uint64_t start = source->position;
            // A read that begins before the arriving bytes gets here on a later round, since the
            // fill below stops where they start. The direct read asks for all that is left and
            // moves the position itself, so its result ends the call even when it is short.
            if (start >= source->arrivingFrom && start < source->arrivingTo) {
                uint32_t direct = 0;
                const int status = ReadFromFile(source, out + *got, size - *got, &direct);
                *got += direct;
                return status;
            }
            // Both windows start with lastUse 0, and the tie goes to the first one.
            SourceWindow &w
                = source->windows[0].lastUse <= source->windows[1].lastUse ? source->windows[0] : source->windows[1];
            uint32_t length = 0;
            // Emptied before the fill, because the read overwrites the data: if it fails or brings
            // nothing, the window must not go on matching its old range.
            w.length = 0;
            // The fill is shortened to stop at the arriving bytes: from position 1000 with
            // arrivingFrom 5000 it takes 4000 bytes. An empty arriving range shortens nothing.
            uint32_t fill = kSourceWindowSize;
            if (start < source->arrivingFrom && source->arrivingFrom < source->arrivingTo
                && source->arrivingFrom - start < fill)
                fill = static_cast<uint32_t>(source->arrivingFrom - start);
            if (ReadFromFile(source, w.data, fill, &length) != StatusOk)
                return StatusIoError;
            // The fill moved the position by everything it read, but the caller has consumed none
            // of it yet; the copy below advances it by the bytes handed out.
            source->position = start;
            if (length == 0)
                return StatusOk; // the end of the file
            w.start = start;
            w.length = length;
            hit = &w;
        }
        const uint32_t offset = static_cast<uint32_t>(source->position - hit->start);
        uint32_t n = hit->length - offset;
        if (n > size - *got)
            n = size - *got;
        std::memcpy(out + *got, hit->data + offset, n);
        // The clock rises with each copy, so the window with the smaller lastUse is the one left
        // unused for longer.
        hit->lastUse = ++source->clock;
        *got += n;
        source->position += n;
    }
    return StatusOk;
}

} // namespace

// The source is changed only on success, so after a failure it goes on reading without windows.
bool SetUpSourceWindows(ArchiveSource *source)
{
    SourceWindow *windows = new (std::nothrow) SourceWindow[2];
    if (windows == nullptr)
        return false;
    for (int i = 0; i < 2; ++i) {
        windows[i].data = static_cast<unsigned char *>(std::malloc(kSourceWindowSize));
        if (windows[i].data == nullptr) {
            // If the first allocation failed this frees null, which does nothing; if the second
            // failed it releases the first block.
            std::free(windows[0].data);
            delete[] windows;
            return false;
        }
    }
    source->windows = windows;
    return true;
}

void FreeSourceWindows(ArchiveSource *source)
{
    if (source->windows == nullptr)
        return;
    for (int i = 0; i < 2; ++i)
        std::free(source->windows[i].data);
    delete[] source->windows;
    // Null marks the source as having no windows, so a second call returns at once.
    source->windows = nullptr;
}

bool ShareSource(const ArchiveSource &original, ArchiveSource *copy)
{
    if (original.windows == nullptr)
        return false;
    // The handle itself is shared, not duplicated, so the copy is usable only while the original's
    // file stays open. The error flag, position and clock are not taken over.
    copy->file = original.file;
    copy->seekable = original.seekable;
    copy->arrivingFrom = original.arrivingFrom;
    copy->arrivingTo = original.arrivingTo;
    // On failure the copy has the file but no windows and would read through the shared file
    // pointer, so the caller must discard it.
    return SetUpSourceWindows(copy);
}

int SeekSource(ArchiveSource *source, uint64_t position)
{
    if (!source->seekable)
        return StatusIoError;
    // With windows a seek only notes the position and makes no system call; the windows keep their
    // contents, so going back to a recent place can still be a hit.
    if (source->windows != nullptr) {
        source->position = position;
        return StatusOk;
    }
    return SetPosition(source, position);
}

int ReadAvailable(ArchiveSource *source, void *buffer, uint32_t size, uint32_t *got)
{
    *got = 0;
    if (size == 0)
        return StatusOk;
    // A read of 16383 bytes goes through the windows, one of 16384 straight to the file. Both
    // advance the same position, so small and large reads can follow each other without a seek.
    if (source->windows != nullptr && size < kSourceDirectReadSize)
        return ReadThroughWindows(source, static_cast<unsigned char *>(buffer), size, got);
    return ReadFromFile(source, buffer, size, got);
}

int ReadByte(ArchiveSource *source, uint32_t *value)
{
    unsigned char byte = 0;
    uint32_t got = 0;
    if (ReadAvailable(source, &byte, 1, &got) != StatusOk)
        return StatusIoError;
    if (got == 0) {
        // The end of the file: the byte reads as 0xFF (so that a record cut short fails the
        // tests that follow it), and is an error only when reading has failed before.
        *value = 0xFF;
        return source->error ? StatusIoError : StatusOk;
    }
    *value = byte;
    return StatusOk;
}

// The bytes 50 4B give 0x4B50. If the file ends after the first byte, the result is 0xFF50 with
// StatusOk, unless a read failed earlier.
int ReadUInt16(ArchiveSource *source, uint32_t *value)
{
    uint32_t low, high;
    int status = ReadByte(source, &low);
    if (status == StatusOk)
        status = ReadByte(source, &high);
    if (status != StatusOk)
        return status;
    *value = low | (high << 8);
    return StatusOk;
}

// The low half is stored first: 50 4B 01 02 gives 0x4B50 and 0x0201, together 0x02014b50, the
// entry signature.
int ReadUInt32(ArchiveSource *source, uint32_t *value)
{
    uint32_t low, high;
    int status = ReadUInt16(source, &low);
    if (status == StatusOk)
        status = ReadUInt16(source, &high);
    if (status != StatusOk)
        return status;
    *value = low | (high << 16);
    return StatusOk;
}

int ReadExactly(ArchiveSource *source, void *buffer, uint32_t size)
{
    uint32_t got = 0;
    if (ReadAvailable(source, buffer, size, &got) != StatusOk)
        return StatusIoError;
    return got == size ? StatusOk : StatusIoError;
}

// ---- End record ----

bool LocateEndRecord(ArchiveSource *source, uint64_t *position)
{
    if (!source->seekable)
        return false;
    uint64_t fileSize;
    if (!FileSize(source, &fileSize))
        return false;
    const uint32_t window = fileSize < kSearchWindow ? static_cast<uint32_t>(fileSize) : kSearchWindow;

    unsigned char *chunk = static_cast<unsigned char *>(std::malloc(kSearchChunk));
    if (chunk == nullptr)
        return false;
    bool found = false;
    // Starting from 4, the first round covers the last 1028 bytes and the second begins 2052 bytes
    // before the end, again with 1028 bytes. The two share 4 bytes, so a signature lying across a
    // step is seen whole. A file of 4 bytes or fewer never enters the loop.
    uint32_t covered = 4;
    while (!found && covered < window) {
        covered = covered + kSearchStep > window ? window : covered + kSearchStep;
        const uint64_t chunkStart = fileSize - covered;
        const uint32_t chunkSize = covered < kSearchChunk ? covered : kSearchChunk;
        if (SeekSource(source, chunkStart) != StatusOk || ReadExactly(source, chunk, chunkSize) != StatusOk)
            break;
        // Runs from the last place where four bytes still fit down to 0, so the match nearest the
        // end of the file wins. The test comes before the decrement because an unsigned index
        // cannot go below 0.
        for (uint32_t i = chunkSize - 4 + 1; i-- > 0;) {
            if (chunk[i] == 0x50 && chunk[i + 1] == 0x4B && chunk[i + 2] == 0x05 && chunk[i + 3] == 0x06) {
                *position = chunkStart + i;
                found = true;
                break;
            }
        }
    }
    std::free(chunk);
    return found;
}

ArchiveDirectory *OpenDirectory(const ArchiveSource &source)
{
    // Works on a copy so that the caller's structure stays as it was, though both use the same
    // file handle.
    ArchiveSource probe = source;
    uint64_t endPosition;
    if (!LocateEndRecord(&probe, &endPosition))
        return nullptr;

    uint32_t signature, disk, directoryDisk, entriesHere, entriesTotal, directorySize, directoryOffset, commentSize;
    int status = SeekSource(&probe, endPosition);
    // Only a failed read counts for the signature (0x06054b50): the search has found it.
    if (status == StatusOk)
        status = ReadUInt32(&probe, &signature);
    if (status == StatusOk)
        status = ReadUInt16(&probe, &disk);
    if (status == StatusOk)
        status = ReadUInt16(&probe, &directoryDisk);
    if (status == StatusOk)
        status = ReadUInt16(&probe, &entriesHere);
    if (status == StatusOk)
        status = ReadUInt16(&probe, &entriesTotal);
    if (status == StatusOk)
        status = ReadUInt32(&probe, &directorySize);
    if (status == StatusOk)
        status = ReadUInt32(&probe, &directoryOffset);
    if (status == StatusOk)
        status = ReadUInt16(&probe, &commentSize);
    // Archives split over several disks are refused. A record cut short by the end of the file
    // fails here as well, because a missing disk number reads as 0xFFFF.
    if (status != StatusOk || disk != 0 || directoryDisk != 0 || entriesHere != entriesTotal)
        return nullptr;
    // The directory must end before the end record; the sum is taken in 64 bits so that huge
    // values cannot wrap around and pass.
    const uint64_t directoryEnd = static_cast<uint64_t>(directoryOffset) + directorySize;
    if (endPosition < directoryEnd)
        return nullptr;

    ArchiveDirectory *directory = new (std::nothrow) ArchiveDirectory;
    if (directory == nullptr)
        return nullptr;
    directory->source = probe;
    // Without memory for the windows every byte comes from the file, as for the probe.
    SetUpSourceWindows(&directory->source);
    directory->entryCount = entriesHere;
    // With the end record at file position 1500 and a directory of 300 bytes stated at offset
    // 1000, the directory should end at 1300, so 200 bytes lie in front. The directory is then
    // read from file position 1200.
    directory->bytesBefore = endPosition - directoryEnd;
    directory->directoryOffset = directoryOffset;
    directory->directorySize = directorySize;
    // An archive without entries, or with a damaged first entry, still opens.
    GoToFirstEntry(directory);
    return directory;
}

// Takes over the archive's numbers but neither the cursor nor the open item: the copy starts on
// entry 0 whatever the original is doing.
ArchiveDirectory *CopyDirectory(const ArchiveDirectory *original)
{
    if (original == nullptr || original->source.windows == nullptr)
        return nullptr;
    ArchiveDirectory *directory = new (std::nothrow) ArchiveDirectory;
    if (directory == nullptr)
        return nullptr;
    if (!ShareSource(original->source, &directory->source)) {
        // A plain delete is enough, since a failed ShareSource leaves no windows behind.
        delete directory;
        return nullptr;
    }
    directory->entryCount = original->entryCount;
    directory->bytesBefore = original->bytesBefore;
    directory->directoryOffset = original->directoryOffset;
    directory->directorySize = original->directorySize;
    GoToFirstEntry(directory);
    return directory;
}

void CloseDirectory(ArchiveDirectory *directory)
{
    if (directory == nullptr)
        return;
    // The open item is closed first, while the directory and its source are still whole.
    CloseItemData(directory);
    FreeSourceWindows(&directory->source);
    delete directory;
}

// ---- Directory entries ----

int ReadDirectoryEntry(ArchiveDirectory *directory, EntryFields *fields, uint32_t *localHeaderOffset, char *name,
                       size_t nameSize)
{
    if (directory == nullptr)
        return StatusBadParameter;
    ArchiveSource *source = &directory->source;
    // The cursor holds an archive offset, and adding the bytes in front makes it a file position.
    if (SeekSource(source, directory->currentOffset + directory->bytesBefore) != StatusOk)
        return StatusIoError;

    // The numbers are collected in a local and copied out at the end, so a failed read leaves the
    // cursor's fields holding the entry read before.
    EntryFields f;
    uint32_t signature = 0, offset = 0;
    int status = StatusOk;
    // A failure is noted but reading goes on; nothing sets the status back, so one test after the
    // last field covers them all.
    const auto read16 = [&](uint32_t *value) {
        if (ReadUInt16(source, value) != StatusOk)
            status = StatusIoError;
    };
    const auto read32 = [&](uint32_t *value) {
        if (ReadUInt32(source, value) != StatusOk)
            status = StatusIoError;
    };
    // The calls follow the record's layout, and each moves the position: leaving one out or
    // swapping two would shift the fields after it.
    read32(&signature);
    read16(&f.versionMadeBy);
    read16(&f.versionNeeded);
    read16(&f.flags);
    read16(&f.method);
    uint32_t time = 0, date = 0;
    read16(&time);
    read16(&date);
    f.dosTime = time | (date << 16);
    read32(&f.crc32);
    read32(&f.compressedSize);
    read32(&f.uncompressedSize);
    read16(&f.fileNameLength);
    read16(&f.extraFieldLength);
    read16(&f.fileCommentLength);
    read16(&f.diskNumberStart);
    read16(&f.internalAttributes);
    read32(&f.externalAttributes);
    read32(&offset);
    // A failed read wins over a wrong signature.
    if (status == StatusOk && signature != kEntrySignature)
        status = StatusBadArchive;

    if (status == StatusOk && name != nullptr && nameSize > 0) {
        // The position now stands just behind the 46 fixed bytes, where the name begins. A name of
        // exactly `nameSize` bytes fills the buffer and gets no NUL, so the caller must go by
        // fileNameLength.
        const size_t wanted = f.fileNameLength < nameSize ? f.fileNameLength : nameSize;
        uint32_t got = 0;
        if (ReadAvailable(source, name, static_cast<uint32_t>(wanted), &got) != StatusOk) {
            status = StatusIoError;
        } else {
            // Name bytes beyond the end of the file read as 0xFF, like header bytes.
            for (size_t i = got; i < wanted; ++i)
                name[i] = static_cast<char>(0xFF);
            if (f.fileNameLength < nameSize)
                name[f.fileNameLength] = 0;
        }
    }

    if (status == StatusOk) {
        if (fields != nullptr)
            *fields = f;
        if (localHeaderOffset != nullptr)
            *localHeaderOffset = offset;
    }
    return status;
}

int GoToFirstEntry(ArchiveDirectory *directory)
{
    if (directory == nullptr)
        return StatusBadParameter;
    // Index and offset are set before the read, so after a failure the cursor still stands on
    // entry 0, marked invalid.
    directory->currentIndex = 0;
    directory->currentOffset = directory->directoryOffset;
    const int status = ReadDirectoryEntry(directory, &directory->fields, &directory->localHeaderOffset, nullptr, 0);
    directory->currentValid = status == StatusOk;
    return status;
}

int GoToNextEntry(ArchiveDirectory *directory)
{
    if (directory == nullptr || !directory->currentValid)
        return StatusBadParameter;
    // Adding 1 to the index, rather than taking 1 from the count, also holds for an archive of 0
    // entries, where the subtraction would wrap.
    if (directory->currentIndex + 1 >= directory->entryCount)
        return StatusBadParameter; // the current entry is the last one
    const EntryFields &f = directory->fields;
    // Entries vary in length, so the next offset comes from this one's: a name of 10 bytes without
    // extra field or comment moves it by 56. It must be computed before the read below, which
    // overwrites the fields `f` refers to.
    directory->currentOffset += kEntryFixedSize + f.fileNameLength + f.extraFieldLength + f.fileCommentLength;
    directory->currentIndex += 1;
    const int status = ReadDirectoryEntry(directory, &directory->fields, &directory->localHeaderOffset, nullptr, 0);
    // On failure the cursor stays on the unreadable entry, from which this function refuses to
    // move; GoToFirstEntry has to rewind it.
    directory->currentValid = status == StatusOk;
    return status;
}

int MoveToEntry(ArchiveDirectory *directory, uint32_t index)
{
    if (directory == nullptr)
        return StatusBadParameter;
    // Entries can only be walked forwards, so a lower index starts over from 0: going from 5 to 3
    // reads entries 0, 1, 2 and 3.
    if (index < directory->currentIndex)
        GoToFirstEntry(directory);
    while (directory->currentIndex < index) {
        // Stops at an entry that cannot be read: the cursor does not pass it.
        if (!directory->currentValid || GoToNextEntry(directory) != StatusOk)
            break;
    }
    // An index past the end leaves the cursor on the last entry, still valid, and gives
    // StatusBadParameter. An unreadable entry on the way, or at `index` itself, gives
    // StatusBadArchive.
    if (directory->currentIndex != index || !directory->currentValid)
        return directory->currentValid ? StatusBadParameter : StatusBadArchive;
    return StatusOk;
}

// ---- Local header ----

int CheckLocalHeader(ArchiveDirectory *directory, uint32_t *extraInfoSize, uint64_t *localExtraOffset,
                     uint32_t *localExtraSize)
{
    // The comparison needs the fields of a valid current entry, so a cursor move must have
    // succeeded first.
    if (directory == nullptr || !directory->currentValid)
        return StatusBadParameter;
    ArchiveSource *source = &directory->source;
    const EntryFields &entry = directory->fields;
    if (SeekSource(source, static_cast<uint64_t>(directory->localHeaderOffset) + directory->bytesBefore) != StatusOk)
        return StatusIoError;

    // Every field is read; each test is made only while all is well, and a failed read
    // makes the status StatusIoError whatever came before.
    int status = StatusOk;
    uint32_t value = 0;
    const auto fail = [&] { status = StatusIoError; };
    const auto test = [&](bool ok) {
        if (status == StatusOk && !ok)
            status = StatusBadArchive;
    };

    if (ReadUInt32(source, &value) != StatusOk)
        fail();
    else
        test(value == kLocalHeaderSignature);
    uint32_t versionNeeded;
    if (ReadUInt16(source, &versionNeeded) != StatusOk)
        fail();
    uint32_t flags = 0;
    if (ReadUInt16(source, &flags) != StatusOk)
        fail();
    // With this bit set, the checksum and sizes may follow the data in a descriptor and be left 0
    // in the local header, so those three are read but not compared.
    const bool descriptor = (flags & 0x0008) != 0;
    // Besides matching the entry, the method must be 0 (stored) or 8 (deflated).
    if (ReadUInt16(source, &value) != StatusOk)
        fail();
    else
        test(value == entry.method && (entry.method == 0 || entry.method == 8));
    if (ReadUInt32(source, &value) != StatusOk) // DOS time and date
        fail();
    if (ReadUInt32(source, &value) != StatusOk)
        fail();
    else if (!descriptor)
        test(value == entry.crc32);
    if (ReadUInt32(source, &value) != StatusOk)
        fail();
    else if (!descriptor)
        test(value == entry.compressedSize);
    if (ReadUInt32(source, &value) != StatusOk)
        fail();
    else if (!descriptor)
        test(value == entry.uncompressedSize);
    uint32_t nameLength = 0, extraLength = 0;
    if (ReadUInt16(source, &nameLength) != StatusOk)
        fail();
    else
        test(nameLength == entry.fileNameLength);
    // Not compared with the entry: the local extra field may differ in length from the central
    // one, so finding the item's data needs this value.
    if (ReadUInt16(source, &extraLength) != StatusOk)
        fail();

    // The outputs are also written when a test or a read above has failed, and count only with
    // StatusOk. For a header at 200 with a name of 8 and an extra field of 28 bytes, they are 36,
    // 238 and 28, and the item's data starts at 200 + 30 + 36 = 266. These are archive offsets, so
    // bytesBefore must still be added.
    if (extraInfoSize != nullptr)
        *extraInfoSize = nameLength + extraLength;
    if (localExtraOffset != nullptr)
        *localExtraOffset = static_cast<uint64_t>(directory->localHeaderOffset) + kLocalHeaderFixedSize + nameLength;
    if (localExtraSize != nullptr)
        *localExtraSize = extraLength;
    return status;
}
