#include "zip/unzip.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/winfile.h"
#include "platform/wintext.h"
#include "platform/wintime.h"
#include "zip/archive.h"
#include "zip/itemdata.h"
#include "zip/itempath.h"

namespace {

constexpr uint32_t kExtractionBufferSize = 16384;
constexpr uint32_t kNameBufferSize = MAX_PATH; // bytes of a name read with its entry
constexpr int32_t kNoIndex = -1;
const WCHAR kNoText[1] = {0};

constexpr uint32_t kAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;

// Hosts whose external attributes are DOS attributes: FAT, Macintosh, NTFS, VFAT.
inline bool IsDosHost(uint32_t versionMadeBy)
{
    const uint32_t host = versionMadeBy >> 8;
    return host == 0 || host == 7 || host == 11 || host == 14;
}

} // namespace

struct ArchiveObject
{
    ArchiveDirectory *directory = nullptr;
    WCHAR baseFolder[MAX_PATH] = {0};
    bool baseFolderValid = false; // false when the folder given was too long for the buffer
    ZipItemInfo cached {};
    int32_t cachedIndex = kNoIndex;
    unsigned char *extractionBuffer = nullptr;
    bool ownsFile = true; // false when the caller handed in the archive's file
    // The base folder, open (INVALID_HANDLE_VALUE until the first item is written): every name
    // below it is reached from this handle, never through a link.
    HANDLE baseHandle = INVALID_HANDLE_VALUE;
};

namespace {

// ---- Base folder ----

// Copies `folder` with a separator at its end. A folder that does not fit leaves no base
// folder at all, so that nothing is written to a shortened path.
void CloseBaseHandle(ArchiveObject *archive)
{
    if (archive->baseHandle != INVALID_HANDLE_VALUE)
        CloseHandle(archive->baseHandle);
    archive->baseHandle = INVALID_HANDLE_VALUE;
}

// The base folder's handle, opened on first use; the base folder is made when it is missing
// (that one level only). Its own path is the caller's choice, and links on it are followed.
HANDLE BaseHandle(ArchiveObject *archive)
{
    if (archive->baseHandle == INVALID_HANDLE_VALUE) {
        archive->baseHandle = OpenFolderW(archive->baseFolder);
        if (archive->baseHandle == INVALID_HANDLE_VALUE && CreateDirectoryW(archive->baseFolder, nullptr))
            archive->baseHandle = OpenFolderW(archive->baseFolder);
    }
    return archive->baseHandle;
}

// Creates the file `name` in `folder` as a new file. A file already there is removed first, never
// written into: it may be a hard link to a file elsewhere, which a user who may write the folder
// put there. A link there is refused, as are a read-only file, a folder and a running program.
HANDLE CreateNewFile(HANDLE folder, const WCHAR *name, DWORD attributes)
{
    HANDLE file = CreateFileInFolderW(folder, name, GENERIC_WRITE, 0, CREATE_NEW, attributes);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
        return file;
    if (!DeleteFileInFolderW(folder, name))
        return INVALID_HANDLE_VALUE;
    return CreateFileInFolderW(folder, name, GENERIC_WRITE, 0, CREATE_NEW, attributes);
}

// Reaches the folder `folderPart` below the base folder (making what is missing) and creates the
// file `name` there: never through a link, never into a file that was there. The base folder may
// have gone since it was opened: then it is opened (and made) again, once.
HANDLE CreateItemFile(ArchiveObject *archive, const WCHAR *folderPart, const WCHAR *name, DWORD attributes)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE base = BaseHandle(archive);
        if (base == INVALID_HANDLE_VALUE)
            return INVALID_HANDLE_VALUE;
        HANDLE folder = base;
        if (folderPart[0] != 0)
            folder = OpenSubfolderW(base, folderPart, TRUE);
        HANDLE file = INVALID_HANDLE_VALUE;
        if (folder != INVALID_HANDLE_VALUE) {
            file = CreateNewFile(folder, name, attributes);
            if (folder != base) {
                const DWORD error = GetLastError();
                CloseHandle(folder);
                SetLastError(error);
            }
        }
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PATH_NOT_FOUND)
            return file;
        CloseBaseHandle(archive);
    }
    return INVALID_HANDLE_VALUE;
}

bool AssignBaseFolder(ArchiveObject *archive, const WCHAR *folder)
{
    CloseBaseHandle(archive);
    const size_t length = WideLength(folder);
    const bool needsSeparator = length == 0 || !IsSeparator(folder[length - 1]);
    if (length + (needsSeparator ? 1 : 0) >= MAX_PATH) {
        archive->baseFolder[0] = 0;
        archive->baseFolderValid = false;
        return false;
    }
    std::memcpy(archive->baseFolder, folder, length * sizeof(WCHAR));
    if (needsSeparator)
        archive->baseFolder[length] = '\\';
    archive->baseFolder[length + (needsSeparator ? 1 : 0)] = 0;
    archive->baseFolderValid = true;
    return true;
}

// ---- Item record ----

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The DOS time value, read as local time, in UTC. A value that is no valid date or time has
// each field moved to the nearest valid value (month 0 -> 1, day 31 of April -> 30, ...).
FILETIME DosTimeToFileTime(uint32_t dosTime)
{
    const uint32_t time = dosTime & 0xFFFF;
    const uint32_t date = dosTime >> 16;
    SYSTEMTIME s {};
    s.wYear = static_cast<WORD>((date >> 9) + 1980);
    s.wMonth = static_cast<WORD>((date >> 5) & 15);
    s.wDay = static_cast<WORD>(date & 31);
    s.wHour = static_cast<WORD>(time >> 11);
    s.wMinute = static_cast<WORD>((time >> 5) & 63);
    s.wSecond = static_cast<WORD>((time & 31) * 2);
    s.wMilliseconds = 0;

    FILETIME local {};
    if (!SystemTimeToFileTime(&s, &local)) {
        s.wMonth = static_cast<WORD>(s.wMonth < 1 ? 1 : s.wMonth > 12 ? 12 : s.wMonth);
        const int days = DaysInMonth(s.wYear, s.wMonth);
        s.wDay = static_cast<WORD>(s.wDay < 1 ? 1 : s.wDay > days ? days : s.wDay);
        s.wHour = static_cast<WORD>(s.wHour > 23 ? 23 : s.wHour);
        s.wMinute = static_cast<WORD>(s.wMinute > 59 ? 59 : s.wMinute);
        s.wSecond = static_cast<WORD>(s.wSecond > 59 ? 59 : s.wSecond);
        SystemTimeToFileTime(&s, &local);
    }
    FILETIME utc {};
    if (!LocalFileTimeToFileTime(&local, &utc))
        utc = local;
    return utc;
}

FILETIME UnixTimeToFileTime(int32_t seconds)
{
    const uint64_t ticks = static_cast<uint64_t>(static_cast<int64_t>(seconds) + 11644473600LL) * 10000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// The extended timestamp block (ID 0x5455, "UT") of a local extra field: a flags byte, then
// for bits 0, 1, 2 that are set the modification, access and creation time as signed 32-bit
// seconds since 1970. Only the first such block counts.
void ApplyExtendedTimestamp(const unsigned char *extra, uint32_t extraSize, ZipItemInfo *record)
{
    uint32_t block = 0;
    while (block + 4 < extraSize) {
        const uint32_t dataSize = extra[block + 2] | (static_cast<uint32_t>(extra[block + 3]) << 8);
        if (extra[block] == 0x55 && extra[block + 1] == 0x54) {
            const uint64_t blockEnd = static_cast<uint64_t>(block) + 4 + dataSize;
            const uint64_t end = blockEnd < extraSize ? blockEnd : extraSize;
            uint64_t at = static_cast<uint64_t>(block) + 4;
            if (at >= end)
                return;
            const uint32_t flags = extra[at++];
            FILETIME *targets[3] = {&record->modificationTime, &record->accessTime, &record->creationTime};
            for (int bit = 0; bit < 3; ++bit) {
                if ((flags & (1u << bit)) == 0)
                    continue;
                if (at + 4 <= end) {
                    const uint32_t value = extra[at] | (static_cast<uint32_t>(extra[at + 1]) << 8)
                        | (static_cast<uint32_t>(extra[at + 2]) << 16) | (static_cast<uint32_t>(extra[at + 3]) << 24);
                    *targets[bit] = UnixTimeToFileTime(static_cast<int32_t>(value));
                }
                at += 4;
            }
            return;
        }
        block += 4 + dataSize;
    }
}

uint32_t MapAttributes(const EntryFields &entry)
{
    if (IsDosHost(entry.versionMadeBy))
        return entry.externalAttributes & kAttributeMask;
    // Other hosts keep a Unix mode in the high 16 bits.
    uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE;
    if ((entry.externalAttributes & (1u << 23)) == 0) // owner write, mode 0200
        attributes |= FILE_ATTRIBUTE_READONLY;
    if ((entry.externalAttributes & (1u << 30)) != 0) // mode 040000
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
}

// Decodes a name's bytes (up to its first NUL) as UTF-8 and sanitises it into `name`.
// False when the result does not fit MAX_PATH units with its NUL.
bool DecodeName(const char *bytes, size_t size, WCHAR *name)
{
    size_t length = 0;
    while (length < size && bytes[length] != 0)
        ++length;
    if (length == 0) {
        name[0] = 0;
        return true;
    }
    if (length < MAX_PATH) {
        // Fewer than MAX_PATH bytes never need more than MAX_PATH - 1 units.
        const int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), name, MAX_PATH - 1);
        if (units <= 0)
            return false;
        name[units] = 0;
        SanitiseItemName(name);
        return true;
    }
    // A long name may still fit once decoded (CJK text takes 3 bytes a unit) or sanitised.
    WCHAR *wide = static_cast<WCHAR *>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (wide == nullptr)
        return false;
    const int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), wide, static_cast<int>(length));
    bool fits = false;
    if (units > 0) {
        wide[units] = 0;
        const size_t sanitised = SanitiseItemName(wide);
        if (sanitised < MAX_PATH) {
            std::memcpy(name, wide, (sanitised + 1) * sizeof(WCHAR));
            fits = true;
        }
    }
    std::free(wide);
    return fits;
}

// Describes item `index` (the cursor is moved there). On failure the cache is unchanged.
// Without `localHeader` the record comes from the directory alone: the local header is neither
// checked nor read (the times are the DOS time's), and the cache is left as it is.
ArchiveResult DescribeItem(ArchiveObject *archive, int32_t index, ZipItemInfo *record, bool localHeader = true)
{
    ArchiveDirectory *directory = archive->directory;
    // An entry that cannot be reached or read makes the item damaged.
    if (MoveToEntry(directory, static_cast<uint32_t>(index)) != StatusOk)
        return ResultItemDamaged;

    EntryFields entry;
    char nameBytes[kNameBufferSize];
    if (ReadDirectoryEntry(directory, &entry, nullptr, nameBytes, sizeof nameBytes) != StatusOk)
        return ResultItemDamaged;

    uint32_t extraInfoSize = 0, localExtraSize = 0;
    uint64_t localExtraOffset = 0;
    if (localHeader && CheckLocalHeader(directory, &extraInfoSize, &localExtraOffset, &localExtraSize) != StatusOk)
        return ResultItemDamaged;

    // The local extra field, read whole.
    unsigned char *extra = nullptr;
    if (localExtraSize > 0) {
        extra = static_cast<unsigned char *>(std::malloc(localExtraSize));
        if (extra == nullptr || SeekSource(&directory->source, localExtraOffset + directory->bytesBefore) != StatusOk
            || ReadExactly(&directory->source, extra, localExtraSize) != StatusOk) {
            std::free(extra);
            return ResultReadFailed;
        }
    }

    ZipItemInfo info {};
    info.index = static_cast<int32_t>(directory->currentIndex);

    // The name: whole when it fits the name buffer, else read again in full.
    bool named;
    if (entry.fileNameLength < kNameBufferSize) {
        named = DecodeName(nameBytes, entry.fileNameLength, info.name);
    } else {
        named = false;
        char *longName = static_cast<char *>(std::malloc(entry.fileNameLength));
        if (longName != nullptr
            && SeekSource(&directory->source, directory->currentOffset + directory->bytesBefore + kEntryFixedSize)
                == StatusOk
            && ReadExactly(&directory->source, longName, entry.fileNameLength) == StatusOk)
            named = DecodeName(longName, entry.fileNameLength, info.name);
        std::free(longName);
    }
    if (!named) {
        std::free(extra);
        return ResultItemDamaged; // the name cannot be used as a path within MAX_PATH units
    }

    info.attributes = MapAttributes(entry);
    const FILETIME dosTime = DosTimeToFileTime(entry.dosTime);
    info.accessTime = dosTime;
    info.creationTime = dosTime;
    info.modificationTime = dosTime;
    if (extra != nullptr)
        ApplyExtendedTimestamp(extra, localExtraSize, &info);
    std::free(extra);
    info.compressedSize = static_cast<int32_t>(entry.compressedSize);
    info.uncompressedSize = static_cast<int32_t>(entry.uncompressedSize);

    if (localHeader) {
        archive->cached = info;
        archive->cachedIndex = info.index;
    }
    *record = info;
    return ResultOk;
}

// The record of item `index` with the cursor on it: the cached one when it describes the item.
ArchiveResult ItemRecord(ArchiveObject *archive, int32_t index, ZipItemInfo *record)
{
    if (index == archive->cachedIndex) {
        if (MoveToEntry(archive->directory, static_cast<uint32_t>(index)) != StatusOk)
            return ResultItemDamaged;
        *record = archive->cached;
        return ResultOk;
    }
    return DescribeItem(archive, index, record);
}

// A new handle on the archive in `source`: base folder, directory. Null when no archive is found
// or memory runs out; the source's file is then left to the caller.
ArchiveObject *NewArchive(const ArchiveSource &source)
{
    ArchiveObject *archive = new (std::nothrow) ArchiveObject;
    if (archive == nullptr)
        return nullptr;

    // The base folder starts as the current directory.
    WCHAR current[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    if (length > 0 && length < MAX_PATH)
        AssignBaseFolder(archive, current);

    archive->directory = OpenDirectory(source);
    if (archive->directory == nullptr) {
        delete archive;
        return nullptr;
    }
    return archive;
}

} // namespace

// ---- Public operations ----

ArchiveHandle OpenArchive(const WCHAR *path)
{
    if (path == nullptr)
        return nullptr;
    ArchiveSource source;
    source.file
        = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source.file == INVALID_HANDLE_VALUE)
        return nullptr;
    source.seekable = SetFilePointer(source.file, 0, nullptr, FILE_CURRENT) != INVALID_SET_FILE_POINTER;

    ArchiveObject *archive = NewArchive(source);
    if (archive == nullptr)
        CloseHandle(source.file);
    return archive;
}

ArchiveHandle OpenArchiveFile(HANDLE file)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
        return nullptr;
    ArchiveSource source;
    source.file = file;
    // Back to the start; with the high part a position past 4 GiB is no failure.
    LONG high = 0;
    source.seekable = SetFilePointer(file, 0, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER;

    ArchiveObject *archive = NewArchive(source);
    if (archive != nullptr)
        archive->ownsFile = false;
    return archive;
}

ArchiveHandle OpenArchiveReader(ArchiveHandle handle)
{
    if (handle == nullptr)
        return nullptr;
    ArchiveObject *reader = new (std::nothrow) ArchiveObject;
    if (reader == nullptr)
        return nullptr;
    reader->directory = CopyDirectory(handle->directory);
    if (reader->directory == nullptr) {
        delete reader;
        return nullptr;
    }
    std::memcpy(reader->baseFolder, handle->baseFolder, sizeof reader->baseFolder);
    reader->baseFolderValid = handle->baseFolderValid;
    reader->ownsFile = false;
    return reader;
}

ArchiveResult SetBaseFolder(ArchiveHandle handle, const WCHAR *folder)
{
    if (handle == nullptr || folder == nullptr)
        return ResultBadArgument;
    return AssignBaseFolder(handle, folder) ? ResultOk : ResultBadArgument;
}

ArchiveResult GetItemInfo(ArchiveHandle handle, int index, ZipItemInfo *record)
{
    if (record == nullptr)
        return ResultBadArgument;
    record->index = 0;
    record->name[0] = 0;
    record->uncompressedSize = 0;
    if (handle == nullptr)
        return ResultBadArgument;
    ArchiveDirectory *directory = handle->directory;
    if (index < kNoIndex || (index >= 0 && static_cast<uint32_t>(index) >= directory->entryCount))
        return ResultBadArgument;
    CloseItemData(directory);

    if (index == kNoIndex) {
        record->index = static_cast<int32_t>(directory->entryCount);
        record->attributes = 0;
        record->accessTime = FILETIME {0, 0};
        record->creationTime = FILETIME {0, 0};
        record->modificationTime = FILETIME {0, 0};
        record->compressedSize = 0;
        return ResultOk;
    }
    if (index == handle->cachedIndex) {
        *record = handle->cached;
        return ResultOk;
    }
    return DescribeItem(handle, index, record);
}

ArchiveResult GetDirectoryItemInfo(ArchiveHandle handle, int index, ZipItemInfo *record)
{
    if (record == nullptr)
        return ResultBadArgument;
    record->index = 0;
    record->name[0] = 0;
    record->uncompressedSize = 0;
    if (handle == nullptr || index < 0 || static_cast<uint32_t>(index) >= handle->directory->entryCount)
        return ResultBadArgument;
    CloseItemData(handle->directory);
    return DescribeItem(handle, index, record, false);
}

ArchiveResult UnzipItem(ArchiveHandle handle, int index, const WCHAR *target)
{
    if (handle == nullptr || target == nullptr || index < 0
        || static_cast<uint32_t>(index) >= handle->directory->entryCount)
        return ResultBadArgument;
    ArchiveDirectory *directory = handle->directory;
    CloseItemData(directory);

    ZipItemInfo record;
    const ArchiveResult described = ItemRecord(handle, index, &record);
    if (described != ResultOk)
        return described;
    // Without a usable base folder nothing is written anywhere.
    if (!handle->baseFolderValid)
        return ResultCannotOpen;

    // A folder item is decided by its attribute alone. Only a link on its way fails it; a folder
    // that cannot be made shows up when a file below it cannot be created.
    if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        WCHAR fullPath[MAX_PATH];
        if (!FormatPath3W(fullPath, MAX_PATH, handle->baseFolder, target, kNoText))
            return ResultOk; // not attempted, as for any folder that cannot be made
        const HANDLE base = BaseHandle(handle);
        if (base == INVALID_HANDLE_VALUE)
            return ResultOk;
        const HANDLE folder = OpenSubfolderW(base, target, TRUE);
        if (folder == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_REPARSE_POINT_ENCOUNTERED ? ResultCannotOpen : ResultOk;
        CloseHandle(folder);
        return ResultOk;
    }

    // Split the target into its folder part (with the separator) and its file name.
    const size_t length = WideLength(target);
    size_t split = length;
    while (split > 0 && !IsSeparator(target[split - 1]))
        --split;
    if (split >= MAX_PATH)
        return ResultCannotOpen;
    WCHAR folderPart[MAX_PATH];
    std::memcpy(folderPart, target, split * sizeof(WCHAR));
    folderPart[split] = 0;
    WCHAR fullPath[MAX_PATH];
    if (!FormatPath3W(fullPath, MAX_PATH, handle->baseFolder, folderPart, target + split))
        return ResultCannotOpen; // the path would not fit MAX_PATH units

    // The buffer comes before the file, so that a failed allocation leaves the target untouched.
    if (handle->extractionBuffer == nullptr) {
        handle->extractionBuffer = static_cast<unsigned char *>(std::malloc(kExtractionBufferSize));
        if (handle->extractionBuffer == nullptr)
            return ResultDataFailed;
    }

    const HANDLE file = CreateItemFile(handle, folderPart, target + split, record.attributes);
    if (file == INVALID_HANDLE_VALUE)
        return ResultCannotOpen;
    // Programs from Unix hosts stay runnable where files carry execute permissions.
    if (!IsDosHost(directory->fields.versionMadeBy) && ((directory->fields.externalAttributes >> 16) & 0111) != 0)
        SetFileExecuteBits(file, directory->fields.externalAttributes >> 16);

    // A failure to open shows up as a failure of the first read.
    OpenItemData(directory);

    ArchiveResult result;
    for (;;) {
        bool end = false;
        const int n = ReadItemData(directory, handle->extractionBuffer, kExtractionBufferSize, &end);
        if (n == StatusCheckByteMismatch) {
            result = ResultEncryptionCheck;
            break;
        }
        if (n < 0) {
            result = ResultDataFailed;
            break;
        }
        if (n > 0) {
            DWORD written = 0;
            if (!WriteFile(file, handle->extractionBuffer, static_cast<DWORD>(n), &written, nullptr)
                || written != static_cast<DWORD>(n)) {
                result = ResultWriteFailed;
                break;
            }
        }
        if (end) {
            // Not reported when it fails: the data are complete.
            SetFileTime(file, &record.creationTime, &record.accessTime, &record.modificationTime);
            // On their way to the disk from now on; whoever moves the file into place waits for
            // them (MoveIntoPlaceW). A write that fails there fails the item as any other.
            result = BeginFlushFileBuffers(file) ? ResultOk : ResultWriteFailed;
            break;
        }
        if (n == 0) {
            result = ResultDataFailed;
            break;
        }
    }
    CloseHandle(file);
    CloseItemData(directory);
    return result;
}

ArchiveResult GetItemDataSpan(ArchiveHandle handle, int index, uint64_t *position, uint64_t *size)
{
    if (handle == nullptr || position == nullptr || size == nullptr || index < 0
        || static_cast<uint32_t>(index) >= handle->directory->entryCount)
        return ResultBadArgument;
    ArchiveDirectory *directory = handle->directory;
    CloseItemData(directory);
    if (MoveToEntry(directory, static_cast<uint32_t>(index)) != StatusOk)
        return ResultItemDamaged;
    uint32_t extraInfoSize = 0, localExtraSize = 0;
    uint64_t localExtraOffset = 0;
    if (CheckLocalHeader(directory, &extraInfoSize, &localExtraOffset, &localExtraSize) != StatusOk)
        return ResultItemDamaged;
    *position = directory->bytesBefore + directory->localHeaderOffset + kLocalHeaderFixedSize + extraInfoSize;
    *size = directory->fields.compressedSize;
    return ResultOk;
}

ArchiveResult SetArrivingRange(ArchiveHandle handle, uint64_t from, uint64_t to)
{
    if (handle == nullptr)
        return ResultBadArgument;
    ArchiveSource &source = handle->directory->source;
    if (to < from)
        to = from;
    // A window filled before may hold bytes of the new range only when it was filled without one
    // (or with another): dropped.
    if (source.windows != nullptr) {
        for (int i = 0; i < 2; ++i) {
            SourceWindow &window = source.windows[i];
            if (window.length != 0 && window.start < to && window.start + window.length > from)
                window.length = 0;
        }
    }
    source.arrivingFrom = from;
    source.arrivingTo = to;
    return ResultOk;
}

ArchiveResult CloseArchive(ArchiveHandle handle)
{
    if (handle == nullptr)
        return ResultBadArgument;
    ArchiveDirectory *directory = handle->directory;
    CloseItemData(directory);
    if (handle->ownsFile)
        CloseHandle(directory->source.file);
    CloseDirectory(directory);
    std::free(handle->extractionBuffer);
    CloseBaseHandle(handle);
    delete handle;
    return ResultOk;
}
