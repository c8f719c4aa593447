#include "platform/winfile.h"

#ifdef _WIN32

#include <cstring>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

BOOL SetFileExecuteBits(HANDLE, DWORD)
{
    return TRUE; // Windows attributes have no execute permission
}

BOOL BeginFlushFileBuffers(HANDLE file)
{
    // Windows has no way to start the write-back alone; parts are written on several threads, so
    // the waits overlap each other.
    return FlushFileBuffers(file);
}

BOOL FlushWrittenFiles()
{
    return TRUE; // BeginFlushFileBuffers has waited for each file
}

BOOL DiscardFileRange(HANDLE file, ULONGLONG offset, ULONGLONG length)
{
    FILE_ZERO_DATA_INFORMATION range;
    range.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
    DWORD returned = 0;
    return DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned, nullptr);
}

BOOL FlushFileSystemW(LPCWSTR path)
{
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; its flush writes its entries out where
    // the file system allows it. The moves themselves were written through.
    HANDLE folder = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(folder);
        CloseHandle(folder);
    }
    return TRUE;
}

BOOL MoveIntoPlaceW(LPCWSTR part, LPCWSTR target)
{
    // For Wine: the attributes decide, as Windows itself would.
    const DWORD attributes = GetFileAttributesW(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The part's data were flushed before its handle was closed (BeginFlushFileBuffers); the move
    // returns once it is on the disk too.
    return MoveFileExW(part, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// ---- Below an open folder ----
// NtCreateFile relative to a folder's handle (OBJECT_ATTRIBUTES' RootDirectory) is the one way
// Windows offers to open a name in a folder without resolving the folder's path again;
// CreateFileW takes whole paths only.

namespace {

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// NtCreateFile, NtSetInformationFile and RtlNtStatusToDosError from ntdll.dll, looked up once:
// programs import only the Win32 DLLs.
struct NtFunctions
{
    typedef NTSTATUS(NTAPI *Create)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
    typedef NTSTATUS(NTAPI *SetInformation)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    typedef ULONG(NTAPI *StatusToError)(NTSTATUS);
    Create createFile = nullptr;
    SetInformation setInformationFile = nullptr;
    StatusToError statusToError = nullptr;
};

const NtFunctions &Nt()
{
    static const NtFunctions functions = [] {
        NtFunctions found;
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll != nullptr) {
            // Through void (*)(void), the one function type every other casts to without a warning.
            typedef void (*AnyFunction)(void);
            found.createFile = reinterpret_cast<NtFunctions::Create>(
                reinterpret_cast<AnyFunction>(GetProcAddress(ntdll, "NtCreateFile")));
            found.setInformationFile = reinterpret_cast<NtFunctions::SetInformation>(
                reinterpret_cast<AnyFunction>(GetProcAddress(ntdll, "NtSetInformationFile")));
            found.statusToError = reinterpret_cast<NtFunctions::StatusToError>(
                reinterpret_cast<AnyFunction>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
        }
        return found;
    }();
    return functions;
}

// One name of a path: a pointer into the caller's text and its length in units.
struct Name
{
    const WCHAR *text;
    size_t length;
};

bool SameLetters(const Name &name, size_t length, const char *letters)
{
    for (size_t i = 0; i < length; ++i) {
        WCHAR c = name.text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<WCHAR>(c - 'a' + 'A');
        if (c != static_cast<WCHAR>(letters[i]))
            return false;
    }
    return true;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, with or without an extension: Windows paths name the
// device, a relative open would make a file that Windows paths cannot reach.
bool IsDeviceName(const Name &name)
{
    size_t stem = 0;
    while (stem < name.length && name.text[stem] != '.')
        ++stem;
    if (stem == 3)
        return SameLetters(name, 3, "CON") || SameLetters(name, 3, "PRN") || SameLetters(name, 3, "AUX")
            || SameLetters(name, 3, "NUL");
    return stem == 4 && (SameLetters(name, 3, "COM") || SameLetters(name, 3, "LPT")) && name.text[3] >= '1'
        && name.text[3] <= '9';
}

// The names of `path` as Windows paths read them: "\" and "/" separate, trailing dots and spaces
// go, empty names and "." say nothing; ".." and device names are refused (false, last error set).
bool SplitPath(LPCWSTR path, std::vector<Name> *names)
{
    if (path == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (size_t start = 0, i = 0;; ++i) {
        if (path[i] != 0 && path[i] != '\\' && path[i] != '/')
            continue;
        Name name {path + start, i - start};
        const bool parent = name.length == 2 && name.text[0] == '.' && name.text[1] == '.';
        while (name.length > 0 && (name.text[name.length - 1] == '.' || name.text[name.length - 1] == ' '))
            --name.length;
        if (parent || (name.length > 0 && IsDeviceName(name))) {
            Fail(ERROR_INVALID_NAME);
            return false;
        }
        if (name.length > 0)
            names->push_back(name);
        if (path[i] == 0)
            return true;
        start = i + 1;
    }
}

// NtCreateFile for `name` relative to `folder`, never through a reparse point: the name itself
// is opened, and refused when it is one (unless `allowLink`, for reading its attributes). The
// Windows error, NO_ERROR with the handle in *handle and the attributes in *attributes.
DWORD OpenRelative(HANDLE folder, const Name &name, ACCESS_MASK access, ULONG attributes, ULONG share,
                   ULONG disposition, ULONG options, HANDLE *handle, DWORD *fileAttributes, ULONG_PTR *information,
                   bool allowLink = false)
{
    *handle = INVALID_HANDLE_VALUE;
    if (name.length * sizeof(WCHAR) > 0xFFFF)
        return ERROR_FILENAME_EXCED_RANGE;
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.text);
    text.Length = static_cast<USHORT>(name.length * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status {};
    HANDLE opened = nullptr;
    if (Nt().createFile == nullptr || Nt().statusToError == nullptr)
        return ERROR_NOT_SUPPORTED;
    const NTSTATUS result = Nt().createFile(
        &opened, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &object, &status, nullptr, attributes, share, disposition,
        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (result < 0)
        return Nt().statusToError(result);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(opened);
        return error;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !allowLink) {
        CloseHandle(opened);
        return ERROR_REPARSE_POINT_ENCOUNTERED;
    }
    *handle = opened;
    if (fileAttributes != nullptr)
        *fileAttributes = info.dwFileAttributes;
    if (information != nullptr)
        *information = status.Information;
    return NO_ERROR;
}

// Whether `name` in `folder` is a reparse point, looked at without following it.
bool IsLinkIn(HANDLE folder, const Name &name)
{
    HANDLE handle;
    DWORD attributes = 0;
    if (OpenRelative(folder, name, 0, 0, kShareAll, FILE_OPEN, 0, &handle, &attributes, nullptr, true) != NO_ERROR)
        return false;
    CloseHandle(handle);
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The folder `name` in `folder`, made first with `create`; never a reparse point.
HANDLE OpenFolderIn(HANDLE folder, const Name &name, bool create)
{
    HANDLE handle;
    DWORD error = OpenRelative(folder, name, kFolderAccess, FILE_ATTRIBUTE_NORMAL, kShareAll,
                               create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, &handle, nullptr, nullptr);
    if (error == NO_ERROR)
        return handle;
    if (error != ERROR_REPARSE_POINT_ENCOUNTERED && IsLinkIn(folder, name))
        error = ERROR_REPARSE_POINT_ENCOUNTERED; // a file link, which no folder open reaches
    else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_DIRECTORY)
        error = ERROR_PATH_NOT_FOUND;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// A path below an open folder, walked one name at a time: the handle of the last folder reached
// and the name left to act on (none for that folder itself).
class Walk
{
public:
    Walk(HANDLE folder, LPCWSTR path, bool create, bool whole)
    {
        if (folder == nullptr || folder == INVALID_HANDLE_VALUE) {
            Fail(ERROR_INVALID_HANDLE);
            return;
        }
        std::vector<Name> names;
        if (!SplitPath(path, &names))
            return;
        const size_t folders = whole || names.empty() ? names.size() : names.size() - 1;
        HANDLE dir = folder;
        for (size_t i = 0; i < folders; ++i) {
            const HANDLE next = OpenFolderIn(dir, names[i], create);
            if (dir != folder) {
                const DWORD error = GetLastError();
                CloseHandle(dir);
                SetLastError(error);
            }
            if (next == INVALID_HANDLE_VALUE)
                return;
            dir = next;
        }
        m_dir = dir;
        m_owned = dir != folder;
        if (folders < names.size())
            m_leaf = names.back();
    }
    ~Walk()
    {
        if (m_owned)
            CloseHandle(m_dir);
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    bool valid() const { return m_dir != INVALID_HANDLE_VALUE; }
    HANDLE dir() const { return m_dir; }
    // The last name; false (ERROR_ACCESS_DENIED) when the path names the folder itself.
    bool leaf(Name *name) const
    {
        if (m_leaf.length == 0)
            return Fail(ERROR_ACCESS_DENIED) != FALSE;
        *name = m_leaf;
        return true;
    }
    HANDLE Take()
    {
        HANDLE dir = m_dir;
        if (!m_owned
            && !DuplicateHandle(GetCurrentProcess(), m_dir, GetCurrentProcess(), &dir, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return INVALID_HANDLE_VALUE;
        m_owned = false;
        return dir;
    }

private:
    HANDLE m_dir = INVALID_HANDLE_VALUE;
    bool m_owned = false;
    Name m_leaf {nullptr, 0};
};

HANDLE Failed(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL SetDisposition(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes `path` below `folder` through a handle of its own: a file, or with `isFolder` an empty
// folder.
BOOL RemoveIn(HANDLE folder, LPCWSTR path, bool isFolder)
{
    Walk walk(folder, path, false, false);
    Name name;
    if (!walk.valid() || !walk.leaf(&name))
        return FALSE;
    const HANDLE dir = walk.dir();
    HANDLE handle;
    DWORD error = OpenRelative(dir, name, DELETE, 0, kShareAll, FILE_OPEN,
                               isFolder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &handle, nullptr, nullptr);
    if (error == ERROR_DIRECTORY && !isFolder)
        error = ERROR_ACCESS_DENIED; // as DeleteFileW says for a folder
    if (error != NO_ERROR)
        return Fail(error);
    const BOOL removed = SetDisposition(handle);
    error = GetLastError();
    CloseHandle(handle);
    return removed ? TRUE : Fail(error);
}

// Renames the file or folder `from` to `to` through a handle of `from`, relative to the handle of
// the target's folder. A read-only target is refused with `refuseReadOnly`.
BOOL MoveIn(HANDLE fromDir, const Name &from, HANDLE toDir, const Name &to, DWORD flags, bool refuseReadOnly)
{
    HANDLE target;
    DWORD targetAttributes = 0;
    if (OpenRelative(toDir, to, 0, 0, kShareAll, FILE_OPEN, 0, &target, &targetAttributes, nullptr, true) == NO_ERROR) {
        CloseHandle(target);
        if ((targetAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
        // For Wine: the attributes decide, as Windows itself would.
        if (refuseReadOnly && (targetAttributes & FILE_ATTRIBUTE_READONLY) != 0)
            return Fail(ERROR_ACCESS_DENIED);
    }
    HANDLE source;
    DWORD error = OpenRelative(fromDir, from, DELETE, 0, kShareAll, FILE_OPEN, 0, &source, nullptr, nullptr);
    if (error != NO_ERROR)
        return Fail(error);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.length * sizeof(WCHAR));
    FILE_RENAME_INFO *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    rename->RootDirectory = toDir;
    rename->FileNameLength = static_cast<DWORD>(to.length * sizeof(WCHAR));
    std::memcpy(rename->FileName, to.text, to.length * sizeof(WCHAR));
    // FILE_RENAME_INFO has the layout of ntdll's FILE_RENAME_INFORMATION. Straight to ntdll: Wine's
    // SetFileInformationByHandle takes the new name for a path of its own and refuses a
    // RootDirectory (ERROR_INVALID_PARAMETER).
    const ULONG kFileRenameInformation = 10;
    IO_STATUS_BLOCK status {};
    const NTSTATUS result = Nt().setInformationFile == nullptr
        ? static_cast<NTSTATUS>(0xC00000BBL) // STATUS_NOT_SUPPORTED
        : Nt().setInformationFile(source, &status, rename, static_cast<ULONG>(buffer.size()),
                                  static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
    CloseHandle(source);
    if (result < 0) {
        error = Nt().statusToError(result);
        return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        // The target's folder written out where the file system allows it (no failure reported).
        static const WCHAR kItself[1] = {0};
        HANDLE folder;
        if (OpenRelative(toDir, Name {kItself, 0}, FILE_ADD_FILE, 0, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, &folder,
                         nullptr, nullptr)
            == NO_ERROR) {
            FlushFileBuffers(folder);
            CloseHandle(folder);
        }
    }
    return TRUE;
}

} // namespace

HANDLE OpenFolderW(LPCWSTR path)
{
    // READ_CONTROL: for IsFolderWritableByOthers.
    const HANDLE folder = CreateFileW(path, kFolderAccess | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return folder;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(folder);
        return Failed(ERROR_DIRECTORY);
    }
    return folder;
}

HANDLE OpenSubfolderW(HANDLE folder, LPCWSTR path, BOOL create)
{
    Walk walk(folder, path, create != FALSE, true);
    return walk.valid() ? walk.Take() : INVALID_HANDLE_VALUE;
}

HANDLE CreateFileInFolderW(HANDLE folder, LPCWSTR path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                           DWORD flagsAndAttributes)
{
    Walk walk(folder, path, false, false);
    Name name;
    if (!walk.valid() || !walk.leaf(&name))
        return INVALID_HANDLE_VALUE;
    ULONG disposition;
    switch (creationDisposition) {
    case CREATE_NEW:
        disposition = FILE_CREATE;
        break;
    case CREATE_ALWAYS:
        disposition = FILE_OVERWRITE_IF;
        break;
    case OPEN_EXISTING:
        disposition = FILE_OPEN;
        break;
    case OPEN_ALWAYS:
        disposition = FILE_OPEN_IF;
        break;
    case TRUNCATE_EXISTING:
        disposition = FILE_OVERWRITE;
        break;
    default:
        return Failed(ERROR_INVALID_PARAMETER);
    }
    // A link is never written over: the opens below would reach the link itself, not its target,
    // and refuse it afterwards; refusing it first leaves it as it was.
    if (disposition != FILE_OPEN && disposition != FILE_CREATE && IsLinkIn(walk.dir(), name))
        return Failed(ERROR_REPARSE_POINT_ENCOUNTERED);
    ACCESS_MASK access = desiredAccess;
    ULONG options = FILE_NON_DIRECTORY_FILE;
    if ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        access |= DELETE;
        options |= FILE_DELETE_ON_CLOSE;
    }
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0)
        options |= FILE_WRITE_THROUGH;
    HANDLE handle;
    ULONG_PTR information = 0;
    DWORD error = OpenRelative(walk.dir(), name, access, flagsAndAttributes & 0x7FA7u, shareMode, disposition, options,
                               &handle, nullptr, &information);
    if (error == ERROR_DIRECTORY)
        error = ERROR_ACCESS_DENIED; // a folder is no file, as CreateFileW says
    if (error != NO_ERROR)
        return Failed(error);
    const bool existed = information == FILE_OPENED || information == FILE_OVERWRITTEN;
    SetLastError((creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS) && existed
                     ? ERROR_ALREADY_EXISTS
                     : NO_ERROR);
    return handle;
}

DWORD GetFileAttributesInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    if (!walk.valid())
        return INVALID_FILE_ATTRIBUTES;
    Name name;
    if (!walk.leaf(&name)) {
        BY_HANDLE_FILE_INFORMATION info;
        return GetFileInformationByHandle(walk.dir(), &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
    }
    HANDLE handle;
    DWORD attributes = 0;
    const DWORD error
        = OpenRelative(walk.dir(), name, 0, 0, kShareAll, FILE_OPEN, 0, &handle, &attributes, nullptr, true);
    if (error != NO_ERROR) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    CloseHandle(handle);
    return attributes;
}

BOOL SetFileAttributesInFolderW(HANDLE folder, LPCWSTR path, DWORD fileAttributes)
{
    Walk walk(folder, path, false, false);
    Name name;
    if (!walk.valid() || !walk.leaf(&name))
        return FALSE;
    HANDLE handle;
    const DWORD error
        = OpenRelative(walk.dir(), name, FILE_WRITE_ATTRIBUTES, 0, kShareAll, FILE_OPEN, 0, &handle, nullptr, nullptr);
    if (error != NO_ERROR)
        return Fail(error);
    FILE_BASIC_INFO basic {}; // zero times stay as they are
    basic.FileAttributes = fileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : fileAttributes;
    const BOOL set = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    const DWORD setError = GetLastError();
    CloseHandle(handle);
    return set ? TRUE : Fail(setError);
}

BOOL CreateDirectoryInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    Name name;
    if (!walk.valid())
        return FALSE;
    if (!walk.leaf(&name))
        return Fail(ERROR_ALREADY_EXISTS);
    HANDLE handle;
    const DWORD error = OpenRelative(walk.dir(), name, kFolderAccess, FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_CREATE,
                                     FILE_DIRECTORY_FILE, &handle, nullptr, nullptr);
    if (error != NO_ERROR)
        return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
    CloseHandle(handle);
    return TRUE;
}

BOOL DeleteFileInFolderW(HANDLE folder, LPCWSTR path)
{
    return RemoveIn(folder, path, false);
}

BOOL RemoveDirectoryInFolderW(HANDLE folder, LPCWSTR path)
{
    return RemoveIn(folder, path, true);
}

namespace {

// Deeper than any path the installer writes: a tree beyond it is left where it is.
constexpr int kTreeDepth = 128;

// Removes the folder `name` in `dir` and what it holds, each name opened relative to the handle of
// the folder it is in; the first error goes to `error`. Links inside are left alone.
void RemoveTreeIn(HANDLE dir, const Name &name, int depth, DWORD *error)
{
    const auto note = [error](DWORD code) {
        if (*error == NO_ERROR)
            *error = code;
    };
    HANDLE folder;
    const DWORD opened = OpenRelative(dir, name, kFolderAccess | DELETE, 0, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                                      &folder, nullptr, nullptr);
    if (opened != NO_ERROR) {
        note(opened != ERROR_REPARSE_POINT_ENCOUNTERED && IsLinkIn(dir, name) ? ERROR_REPARSE_POINT_ENCOUNTERED
                                                                              : opened);
        return;
    }
    if (depth >= kTreeDepth) {
        CloseHandle(folder);
        note(ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // The names first, then the removals: a folder read while it changes may skip a name.
    struct Entry
    {
        std::wstring name;
        DWORD attributes;
    };
    std::vector<Entry> entries;
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG)); // the entries' alignment
    const DWORD bufferBytes = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    while (GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, buffer.data(), bufferBytes)) {
        const unsigned char *at = reinterpret_cast<const unsigned char *>(buffer.data());
        for (;;) {
            const FILE_ID_BOTH_DIR_INFO *info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            const std::wstring entry(info->FileName, info->FileNameLength / sizeof(WCHAR));
            if (entry != L"." && entry != L"..")
                entries.push_back({entry, info->FileAttributes});
            if (info->NextEntryOffset == 0)
                break;
            at += info->NextEntryOffset;
        }
    }
    const DWORD listed = GetLastError();
    if (listed != ERROR_NO_MORE_FILES) {
        CloseHandle(folder);
        note(listed);
        return;
    }
    for (const Entry &entry : entries) {
        const Name inside {entry.name.c_str(), entry.name.size()};
        if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            note(ERROR_REPARSE_POINT_ENCOUNTERED);
        } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            RemoveTreeIn(folder, inside, depth + 1, error);
        } else {
            HANDLE file;
            DWORD attributes = 0;
            DWORD result = OpenRelative(folder, inside, DELETE | FILE_WRITE_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE, &file, &attributes, nullptr);
            if (result == NO_ERROR) {
                if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                    FILE_BASIC_INFO basic {};
                    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) != 0
                        ? attributes & ~FILE_ATTRIBUTE_READONLY
                        : FILE_ATTRIBUTE_NORMAL;
                    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic))
                        result = GetLastError();
                }
                if (result == NO_ERROR && !SetDisposition(file))
                    result = GetLastError();
                CloseHandle(file);
            }
            if (result != NO_ERROR && result != ERROR_FILE_NOT_FOUND)
                note(result);
        }
    }
    // The folder goes when its handle closes, once it is empty.
    if (!SetDisposition(folder) && *error == NO_ERROR)
        note(GetLastError());
    CloseHandle(folder);
}

} // namespace

BOOL RemoveTreeInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    Name name;
    if (!walk.valid() || !walk.leaf(&name))
        return FALSE;
    DWORD error = NO_ERROR;
    RemoveTreeIn(walk.dir(), name, 0, &error);
    return error == NO_ERROR ? TRUE : Fail(error);
}

BOOL MoveFileInFolderW(HANDLE folder, LPCWSTR from, LPCWSTR to, DWORD flags)
{
    Walk source(folder, from, false, false);
    Name fromName, toName;
    if (!source.valid() || !source.leaf(&fromName))
        return FALSE;
    Walk target(folder, to, false, false);
    if (!target.valid() || !target.leaf(&toName))
        return FALSE;
    return MoveIn(source.dir(), fromName, target.dir(), toName, flags, true);
}

BOOL MoveIntoPlaceInFolderW(HANDLE folder, LPCWSTR part, LPCWSTR target)
{
    // The part's data were flushed before its handle was closed (BeginFlushFileBuffers).
    return MoveFileInFolderW(folder, part, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

BOOL DeleteFileByHandle(HANDLE file)
{
    // The file itself goes, under whatever name it has by now, once its last handle is closed.
    return SetDisposition(file);
}

// ---- Who may write a folder ----

namespace {

const wchar_t kProtectedFolderSddl[] = L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

// Rights that let their holder put a link into a folder, or take a name out of it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC
    | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether `sid` stands for users who are not administrators: Users, Authenticated Users,
// Everyone.
bool IsNonAdministrators(PSID sid)
{
    for (const WELL_KNOWN_SID_TYPE type : {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinWorldSid}) {
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer))
            return true;
    }
    return false;
}

} // namespace

BOOL CreateProtectedDirectoryW(LPCWSTR path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return FALSE;
    SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor, FALSE};
    const BOOL made = CreateDirectoryW(path, &attributes);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return made;
}

BOOL IsFolderWritableByOthers(HANDLE folder)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor)
        != ERROR_SUCCESS)
        return TRUE; // what cannot be told is not taken for safe
    bool writable = dacl == nullptr; // no list at all: everyone may do everything
    for (DWORD index = 0; !writable && index < dacl->AceCount; ++index) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, index, &ace) || static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        writable = (allowed->Mask & kWriteRights) != 0
            && IsNonAdministrators(const_cast<PSID>(static_cast<const void *>(&allowed->SidStart)));
    }
    LocalFree(descriptor);
    return writable ? TRUE : FALSE;
}

#else

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/wintext.h"

namespace {

thread_local DWORD g_lastError = NO_ERROR;

// ---- Paths: UTF-16 with "\" or "/" to UTF-8 with "/" ----

class NativePath
{
public:
    explicit NativePath(LPCWSTR path)
    {
        if (path == nullptr)
            return;
        size_t units = 0;
        while (path[units] != 0)
            ++units;
        const size_t capacity = units * 3 + 1;
        m_text = capacity <= sizeof m_inline ? m_inline : static_cast<char *>(std::malloc(capacity));
        if (m_text == nullptr)
            return;
        m_length = WideToUtf8(path, units, m_text);
        for (size_t i = 0; i < m_length; ++i) {
            if (m_text[i] == '\\')
                m_text[i] = '/'; // a byte of a longer sequence is never an ASCII character
        }
        m_text[m_length] = 0;
    }
    ~NativePath()
    {
        if (m_text != nullptr && m_text != m_inline)
            std::free(m_text);
    }
    NativePath(const NativePath &) = delete;
    NativePath &operator=(const NativePath &) = delete;

    bool valid() const { return m_text != nullptr; }
    bool empty() const { return m_length == 0; }
    const char *text() const { return m_text; }
    char *data() { return m_text; }
    size_t length() const { return m_length; }

private:
    char m_inline[1024];
    char *m_text = nullptr;
    size_t m_length = 0;
};

// Windows tells a missing file (ERROR_FILE_NOT_FOUND) from a missing folder on the way
// (ERROR_PATH_NOT_FOUND); POSIX says ENOENT for both.
DWORD MissingError(const char *path, size_t length)
{
    while (length > 0 && path[length - 1] == '/')
        --length;
    size_t slash = length;
    while (slash > 0 && path[slash - 1] != '/')
        --slash;
    if (slash == 0)
        return ERROR_FILE_NOT_FOUND; // relative to the current directory, which exists
    char *parent = static_cast<char *>(std::malloc(slash + 1));
    if (parent == nullptr)
        return ERROR_FILE_NOT_FOUND;
    std::memcpy(parent, path, slash);
    parent[slash] = 0;
    struct stat st;
    const bool folder = stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    std::free(parent);
    return folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorFromErrno(int error, const NativePath *path = nullptr)
{
    switch (error) {
    case 0:
        return NO_ERROR;
    case ENOENT:
        return path != nullptr ? MissingError(path->text(), path->length()) : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ETXTBSY:
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EILSEQ:
        return ERROR_INVALID_NAME;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE:
        return ERROR_SEEK_ON_DEVICE;
    case ENXIO:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL Fail(DWORD error)
{
    g_lastError = error;
    return FALSE;
}

// Read-only in the Windows sense: the owner may not write. Root could, so this is checked here.
bool IsReadOnly(mode_t mode)
{
    return S_ISREG(mode) && (mode & S_IWUSR) == 0;
}

// Where a call acts: a path (relative to the current directory, links followed as POSIX follows
// them), or a name in an open folder, where no link is followed.
struct Place
{
    int dir = AT_FDCWD;
    const char *name = nullptr;
    const NativePath *path = nullptr; // the path-based calls: it tells a missing folder
    bool follow = true;

    static Place OfPath(const NativePath &path) { return Place {AT_FDCWD, path.text(), &path, true}; }
    static Place InFolder(int dir, const char *name) { return Place {dir, name, nullptr, false}; }

    int StatFlags() const { return follow ? 0 : AT_SYMLINK_NOFOLLOW; }
    int OpenFlags() const { return follow ? 0 : O_NOFOLLOW; }
    // A link met where none may be followed.
    bool IsLink(const struct stat &st) const { return !follow && S_ISLNK(st.st_mode); }
    DWORD Error(int error) const
    {
        if (error == ENOENT && path == nullptr) {
            // The name's folder is open: it is missing only when it has been removed meanwhile.
            struct stat st;
            return fstat(dir, &st) == 0 && st.st_nlink == 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        }
        if (error == ELOOP && !follow)
            return ERROR_REPARSE_POINT_ENCOUNTERED; // O_NOFOLLOW met a link
        return ErrorFromErrno(error, path);
    }
};

// Whether a path-based call has a path to work on; false with the last error when it has none
// (a null path, one that could not be converted) or an empty one.
bool Usable(LPCWSTR text, const NativePath &path)
{
    if (!path.valid()) {
        Fail(text == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (path.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

// A running program's file refuses writers with ETXTBSY; opening without truncation tells.
bool IsRunningExecutable(const Place &at, mode_t mode)
{
    if (!S_ISREG(mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return false;
    const int fd = openat(at.dir, at.name, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | at.OpenFlags());
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

mode_t ProcessUmask()
{
    static const mode_t mask = [] {
        // Reading the mask without changing it: /proc/self/status has a "Umask:" line.
        mode_t value = 022;
        const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[4096];
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0) {
                text[n] = 0;
                if (const char *line = std::strstr(text, "Umask:"))
                    value = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
            }
        }
        return value;
    }();
    return mask;
}

// ---- Handles ----

constexpr size_t kWindowSize = 64 * 1024;

// A read-ahead window: a copy of the file's bytes [start, start + length).
struct ReadWindow
{
    unsigned char *data = nullptr;
    int64_t start = 0;
    size_t length = 0;
    unsigned lastUse = 0;
};

// Two windows, so that reads that alternate between the central directory and the item data
// each keep their own.
struct FileObject
{
    int fd = -1;
    // Opened below a folder with DELETE access: that folder's descriptor and the file's name in
    // it, for DeleteFileByHandle.
    int parent = -1;
    char *name = nullptr;
    bool canRead = false;
    bool canWrite = false;
    int seekable = -1; // -1 not yet known
    int64_t position = 0;
    ReadWindow windows[2];
    unsigned clock = 0;
};

FileObject *FromHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<FileObject *>(handle);
}

// A new handle of the open descriptor `fd`; null, with `fd` closed and the last error set, when
// there is no memory for it.
FileObject *NewFileObject(int fd)
{
    FileObject *file = new (std::nothrow) FileObject;
    if (file == nullptr) {
        close(fd);
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    file->fd = fd;
    return file;
}

void DropWindows(FileObject *file)
{
    for (ReadWindow &w : file->windows)
        w.length = 0;
}

bool KnowSeekable(FileObject *file)
{
    if (file->seekable < 0) {
        struct stat st;
        file->seekable = fstat(file->fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ? 1 : 0;
    }
    return file->seekable == 1;
}

// pread that goes on after a partial read; falls back to read() on a pipe.
ssize_t ReadAt(FileObject *file, void *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n;
        if (file->seekable == 0)
            n = read(file->fd, static_cast<char *>(buffer) + done, size - done);
        else
            n = pread(file->fd, static_cast<char *>(buffer) + done, size - done,
                      static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ESPIPE && file->seekable != 0) {
                file->seekable = 0;
                continue;
            }
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// ---- Flushes ----

bool FlushFileSystem(int fd)
{
    if (syncfs(fd) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    sync(); // kernels before 2.6.39
    return true;
}

// The files whose write-back has started (BeginFlushFileBuffers) and the flushes that have
// covered them: every file is numbered as it starts, and a flush covers every number up to the
// last one given out before it began.
class Flushes
{
public:
    bool Note(int fd, const struct stat &st)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool known = false;
        for (const FileSystem &fs : m_fileSystems)
            known = known || fs.device == st.st_dev;
        if (!known) {
            const int folder = FolderOf(fd);
            if (folder < 0)
                return false;
            m_fileSystems.push_back(FileSystem {st.st_dev, folder});
        }
        // A program that writes many files and moves none (not the installer) forgets them now
        // and then: a file forgotten is flushed alone if it is moved after all.
        if (m_files.size() >= kMaxFiles)
            m_files.clear();
        m_files[Key(st)] = ++m_started;
        return true;
    }

    uint64_t Started()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started;
    }

    // The number the file got when its write-back started; false for a file never noted.
    bool StartedAt(const struct stat &st, uint64_t *number)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_files.find(Key(st));
        if (it == m_files.end())
            return false;
        *number = it->second;
        return true;
    }

    void Forget(const struct stat &st)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.erase(Key(st));
    }

    // Returns once every file up to `number` is flushed: 0, or the errno of the flush that
    // failed. One flush at a time: whoever waits for one that is under way finds its files
    // covered by it, or flushes what came since.
    int FlushUpTo(uint64_t number)
    {
        std::lock_guard<std::mutex> flushing(m_flushMutex);
        std::vector<int> folders;
        uint64_t covered;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_flushed >= number)
                return 0;
            covered = m_started;
            for (const FileSystem &fs : m_fileSystems)
                folders.push_back(fs.folder);
        }
        for (int folder : folders) {
            if (!FlushFileSystem(folder))
                return errno;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flushed = covered;
        return 0;
    }

private:
    static constexpr size_t kMaxFiles = 1 << 17;
    struct FileSystem
    {
        dev_t device;
        int folder; // kept open: syncfs needs something on the file system
    };
    struct FileId
    {
        dev_t device;
        ino_t inode;
        bool operator==(const FileId &other) const { return device == other.device && inode == other.inode; }
    };
    struct FileIdHash
    {
        size_t operator()(const FileId &id) const
        {
            return static_cast<size_t>(static_cast<uint64_t>(id.inode) * 1099511628211ull
                                       ^ static_cast<uint64_t>(id.device));
        }
    };
    static FileId Key(const struct stat &st) { return FileId {st.st_dev, st.st_ino}; }
    // The folder of an open file, by the name /proc gives it; the file itself when there is none.
    static int FolderOf(int fd)
    {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char path[4096];
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0 && path[0] == '/') {
            path[n] = 0;
            char *slash = std::strrchr(path, '/');
            slash[slash == path ? 1 : 0] = 0;
            const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0)
                return folder;
        }
        return fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }

    std::mutex m_mutex;
    std::mutex m_flushMutex;
    std::vector<FileSystem> m_fileSystems;
    std::unordered_map<FileId, uint64_t, FileIdHash> m_files; // file -> its number
    uint64_t m_started = 0;
    uint64_t m_flushed = 0;
};

Flushes g_flushes;

} // namespace

DWORD GetLastError()
{
    return g_lastError;
}

void SetLastError(DWORD errorCode)
{
    g_lastError = errorCode;
}

namespace {

// CreateFileW for a path or for a name in an open folder.
HANDLE OpenFile(const Place &at, DWORD desiredAccess, DWORD creationDisposition, DWORD flagsAndAttributes)
{
    const bool canRead = (desiredAccess & GENERIC_READ) != 0;
    const bool canWrite = (desiredAccess & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | at.OpenFlags(); // O_NONBLOCK: never hang on a FIFO
    flags |= canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY;
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    mode_t wanted = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    if (deleteOnClose)
        wanted &= 0600;

    int fd = -1;
    DWORD successError = NO_ERROR;
    struct stat st;
    switch (creationDisposition) {
    case CREATE_NEW:
        fd = openat(at.dir, at.name, flags | O_CREAT | O_EXCL, wanted);
        if (fd < 0) {
            Fail(errno == EEXIST ? ERROR_FILE_EXISTS : at.Error(errno));
            return INVALID_HANDLE_VALUE;
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // The common case, a file that is not there yet, costs one call.
        fd = openat(at.dir, at.name, flags | O_CREAT | O_EXCL, wanted);
        if (fd >= 0)
            break;
        if (errno != EEXIST) {
            Fail(at.Error(errno));
            return INVALID_HANDLE_VALUE;
        }
        successError = ERROR_ALREADY_EXISTS;
        if (fstatat(at.dir, at.name, &st, at.StatFlags()) == 0) {
            // O_EXCL met a link (a dangling one too): left alone, never written through.
            if (at.IsLink(st)) {
                Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
                return INVALID_HANDLE_VALUE;
            }
            if (S_ISDIR(st.st_mode) || ((canWrite || creationDisposition == CREATE_ALWAYS) && IsReadOnly(st.st_mode))) {
                Fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
        }
        fd = openat(at.dir, at.name, flags | O_CREAT | (creationDisposition == CREATE_ALWAYS ? O_TRUNC : 0), wanted);
        if (fd < 0) {
            Fail(at.Error(errno));
            return INVALID_HANDLE_VALUE;
        }
        // CREATE_ALWAYS gives an existing file the new attributes, as a new one would get them.
        if (creationDisposition == CREATE_ALWAYS && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const mode_t mode = wanted & ~ProcessUmask();
            if ((st.st_mode & 07777) != mode)
                fchmod(fd, mode);
        }
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        if (creationDisposition == TRUNCATE_EXISTING) {
            if (!canWrite) {
                Fail(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            if (fstatat(at.dir, at.name, &st, at.StatFlags()) == 0 && (IsReadOnly(st.st_mode) || at.IsLink(st))) {
                Fail(at.IsLink(st) ? ERROR_REPARSE_POINT_ENCOUNTERED : ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
        }
        fd = openat(at.dir, at.name, flags);
        if (fd < 0) {
            Fail(at.Error(errno));
            return INVALID_HANDLE_VALUE;
        }
        // A folder is no file, and writing needs a file that is not read-only.
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (canWrite && IsReadOnly(st.st_mode))) {
            close(fd);
            Fail(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        break;
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // The name goes at once: no one can open the file by it any more, and nothing is left
    // behind when the last handle closes, whether the process ends normally or not.
    if (deleteOnClose && unlinkat(at.dir, at.name, 0) != 0) {
        const int error = errno;
        close(fd);
        Fail(at.Error(error));
        return INVALID_HANDLE_VALUE;
    }

    FileObject *file = NewFileObject(fd);
    if (file == nullptr)
        return INVALID_HANDLE_VALUE;
    file->canRead = canRead;
    file->canWrite = canWrite;
    if (!at.follow && !deleteOnClose && (desiredAccess & DELETE) != 0) {
        file->parent = fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
        file->name = strdup(at.name);
        if (file->parent < 0 || file->name == nullptr) {
            const DWORD error = file->parent < 0 ? ErrorFromErrno(errno) : ERROR_NOT_ENOUGH_MEMORY;
            CloseHandle(file);
            Fail(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    g_lastError = successError;
    return file;
}

} // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE)
{
    NativePath path(fileName);
    if (!Usable(fileName, path))
        return INVALID_HANDLE_VALUE;
    return OpenFile(Place::OfPath(path), desiredAccess & ~DELETE, creationDisposition, flagsAndAttributes);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (!file->canRead)
        return Fail(ERROR_ACCESS_DENIED);
    if (bytesToRead == 0)
        return TRUE;
    if (buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (overlapped != nullptr) {
        // A positioned read touches nothing of the handle's state: neither the pointer nor the windows.
        const int64_t offset
            = static_cast<int64_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
        size_t done = 0;
        while (done < bytesToRead) {
            const ssize_t n = pread(file->fd, static_cast<unsigned char *>(buffer) + done, bytesToRead - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Fail(errno == ESPIPE ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
            if (n == 0)
                break; // end of file
            done += static_cast<size_t>(n);
        }
        // As on Windows, a positioned read that starts at or past the end fails with ERROR_HANDLE_EOF.
        if (done == 0)
            return Fail(ERROR_HANDLE_EOF);
        if (bytesRead != nullptr)
            *bytesRead = static_cast<DWORD>(done);
        g_lastError = NO_ERROR;
        return TRUE;
    }
    KnowSeekable(file);

    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    const size_t size = bytesToRead;
    while (done < size) {
        // Served from a window when the position lies inside one.
        ReadWindow *hit = nullptr;
        for (ReadWindow &w : file->windows) {
            if (file->seekable != 0 && w.length != 0 && file->position >= w.start
                && file->position < w.start + static_cast<int64_t>(w.length)) {
                hit = &w;
                break;
            }
        }
        if (hit != nullptr) {
            const size_t offset = static_cast<size_t>(file->position - hit->start);
            size_t n = hit->length - offset;
            if (n > size - done)
                n = size - done;
            std::memcpy(out + done, hit->data + offset, n);
            hit->lastUse = ++file->clock;
            done += n;
            file->position += static_cast<int64_t>(n);
            continue;
        }
        // Otherwise small reads fill the least recently used window from the position on.
        ReadWindow *w = nullptr;
        if (file->seekable != 0 && size - done < kWindowSize) {
            w = file->windows[0].lastUse <= file->windows[1].lastUse ? &file->windows[0] : &file->windows[1];
            if (w->data == nullptr)
                w->data = static_cast<unsigned char *>(std::malloc(kWindowSize));
            if (w->data == nullptr)
                w = nullptr;
        }
        // A pipe, a large read, or no memory for a window: straight into the caller's buffer.
        if (w == nullptr) {
            const ssize_t n = ReadAt(file, out + done, size - done, file->position);
            if (n < 0)
                return Fail(ErrorFromErrno(errno));
            done += static_cast<size_t>(n);
            file->position += n;
            break;
        }
        const ssize_t n = ReadAt(file, w->data, kWindowSize, file->position);
        if (n < 0) {
            w->length = 0;
            return Fail(ErrorFromErrno(errno));
        }
        w->start = file->position;
        w->length = static_cast<size_t>(n);
        w->lastUse = ++file->clock;
        if (n == 0)
            break; // end of file
    }
    if (bytesRead != nullptr)
        *bytesRead = static_cast<DWORD>(done);
    g_lastError = NO_ERROR;
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (!file->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    if (bytesToWrite == 0)
        return TRUE;
    if (buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    DropWindows(file);
    const char *in = static_cast<const char *>(buffer);
    size_t done = 0;
    if (overlapped != nullptr) {
        const uint64_t offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
        while (done < bytesToWrite) {
            const ssize_t n = pwrite(file->fd, in + done, bytesToWrite - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (bytesWritten != nullptr)
                    *bytesWritten = static_cast<DWORD>(done);
                return Fail(n == 0                ? ERROR_DISK_FULL
                                : errno == ESPIPE ? ERROR_INVALID_PARAMETER
                                                  : ErrorFromErrno(errno));
            }
            done += static_cast<size_t>(n);
        }
        if (bytesWritten != nullptr)
            *bytesWritten = static_cast<DWORD>(done);
        g_lastError = NO_ERROR;
        return TRUE;
    }
    while (done < bytesToWrite) {
        ssize_t n;
        if (file->seekable == 0)
            n = write(file->fd, in + done, bytesToWrite - done);
        else
            n = pwrite(file->fd, in + done, bytesToWrite - done, static_cast<off_t>(file->position));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ESPIPE && file->seekable != 0) {
                file->seekable = 0;
                continue;
            }
            if (bytesWritten != nullptr)
                *bytesWritten = static_cast<DWORD>(done);
            return Fail(ErrorFromErrno(errno));
        }
        if (n == 0) {
            if (bytesWritten != nullptr)
                *bytesWritten = static_cast<DWORD>(done);
            return Fail(ERROR_DISK_FULL);
        }
        done += static_cast<size_t>(n);
        file->position += n;
    }
    if (bytesWritten != nullptr)
        *bytesWritten = static_cast<DWORD>(done);
    g_lastError = NO_ERROR;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (!file->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    DropWindows(file);
    if (ftruncate(file->fd, static_cast<off_t>(file->position)) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    if (!KnowSeekable(file)) {
        Fail(ERROR_SEEK_ON_DEVICE);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t distance = distanceToMove;
    if (distanceToMoveHigh != nullptr)
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceToMoveHigh)) << 32)
                                        | static_cast<uint32_t>(distanceToMove));
    int64_t origin;
    switch (moveMethod) {
    case FILE_BEGIN:
        origin = 0;
        break;
    case FILE_CURRENT:
        origin = file->position;
        break;
    case FILE_END: {
        struct stat st;
        if (fstat(file->fd, &st) != 0) {
            Fail(ErrorFromErrno(errno));
            return INVALID_SET_FILE_POINTER;
        }
        origin = st.st_size;
        if (S_ISBLK(st.st_mode)) {
            const off_t end = lseek(file->fd, 0, SEEK_END);
            origin = end < 0 ? 0 : end;
        }
        break;
    }
    default:
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if ((distance > 0 && origin > INT64_MAX - distance)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const int64_t target = origin + distance;
    if (target < 0) {
        Fail(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part only a 32-bit position can be reported.
    if (distanceToMoveHigh == nullptr && target >= static_cast<int64_t>(INVALID_SET_FILE_POINTER)) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    file->position = target;
    if (distanceToMoveHigh != nullptr)
        *distanceToMoveHigh = static_cast<LONG>(target >> 32);
    g_lastError = NO_ERROR;
    return static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
}

BOOL SetFileTime(HANDLE handle, const FILETIME *, const FILETIME *lastAccessTime, const FILETIME *lastWriteTime)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    // A null pointer, a zero time and the all-ones time leave that time as it is.
    const auto convert = [](const FILETIME *time, struct timespec *out) {
        if (time == nullptr || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0)
            || (time->dwLowDateTime == 0xFFFFFFFFu && time->dwHighDateTime == 0xFFFFFFFFu)) {
            out->tv_sec = 0;
            out->tv_nsec = UTIME_OMIT;
            return;
        }
        const uint64_t ticks = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
        const int64_t since1970 = static_cast<int64_t>(ticks - 116444736000000000ull);
        int64_t seconds = since1970 / 10000000;
        int64_t rest = since1970 % 10000000;
        if (rest < 0) {
            rest += 10000000;
            --seconds;
        }
        out->tv_sec = static_cast<time_t>(seconds);
        out->tv_nsec = static_cast<long>(rest * 100);
    };
    struct timespec times[2];
    convert(lastAccessTime, &times[0]);
    convert(lastWriteTime, &times[1]);
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return TRUE;
    if (futimens(file->fd, times) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    const int result = close(file->fd);
    const int error = errno;
    for (ReadWindow &w : file->windows)
        std::free(w.data);
    if (file->parent >= 0)
        close(file->parent);
    std::free(file->name);
    delete file;
    if (result != 0 && error != EINTR)
        return Fail(ErrorFromErrno(error));
    return TRUE;
}

namespace {

DWORD AttributesAt(const Place &at)
{
    struct stat st;
    if (fstatat(at.dir, at.name, &st, at.StatFlags()) != 0) {
        Fail(at.Error(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (at.IsLink(st))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return FILE_ATTRIBUTE_ARCHIVE | (IsReadOnly(st.st_mode) ? FILE_ATTRIBUTE_READONLY : 0u);
}

} // namespace

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    NativePath path(fileName);
    return Usable(fileName, path) ? AttributesAt(Place::OfPath(path)) : INVALID_FILE_ATTRIBUTES;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    NativePath path(pathName);
    if (!Usable(pathName, path))
        return FALSE;
    if (mkdir(path.text(), 0777) != 0)
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, &path));
    return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer)
{
    char stackText[4096];
    char *text = getcwd(stackText, sizeof stackText);
    char *heapText = nullptr;
    if (text == nullptr && errno == ERANGE) {
        heapText = getcwd(nullptr, 0);
        text = heapText;
    }
    if (text == nullptr) {
        Fail(ErrorFromErrno(errno));
        return 0;
    }
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0); // with the NUL
    DWORD result = 0;
    if (needed <= 0) {
        Fail(ERROR_INVALID_NAME);
    } else if (buffer == nullptr || bufferLength < static_cast<DWORD>(needed)) {
        result = static_cast<DWORD>(needed); // the size that would fit, NUL included
    } else {
        MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, needed);
        result = static_cast<DWORD>(needed - 1);
    }
    std::free(heapText);
    return result;
}

namespace {

BOOL SetAttributesAt(const Place &at, DWORD fileAttributes)
{
    // Below a folder the file is changed through a descriptor of its own, which is never a link.
    int fd = -1;
    if (!at.follow) {
        fd = openat(at.dir, at.name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            return Fail(at.Error(errno));
    }
    struct stat st;
    const bool known = fd >= 0 ? fstat(fd, &st) == 0 : stat(at.name, &st) == 0;
    int error = errno;
    BOOL result = TRUE;
    if (!known) {
        result = Fail(at.Error(error));
    } else if (S_ISREG(st.st_mode)) { // only the read-only bit has a POSIX form; folders have none
        const mode_t permissions = st.st_mode & 07777;
        const mode_t wanted = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0
            ? static_cast<mode_t>(permissions & ~static_cast<mode_t>(0222))
            : static_cast<mode_t>(permissions | S_IWUSR);
        if (wanted != permissions && (fd >= 0 ? fchmod(fd, wanted) : chmod(at.name, wanted)) != 0) {
            error = errno;
            result = Fail(at.Error(error));
        }
    }
    if (fd >= 0)
        close(fd);
    return result;
}

BOOL DeleteAt(const Place &at)
{
    struct stat st;
    if (fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(at.Error(errno));
    if (at.IsLink(st))
        return Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
    if (S_ISDIR(st.st_mode) || IsReadOnly(st.st_mode) || IsRunningExecutable(at, st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (unlinkat(at.dir, at.name, 0) != 0)
        return Fail(at.Error(errno));
    g_flushes.Forget(st);
    return TRUE;
}

BOOL MoveAt(const Place &from, const Place &to, DWORD flags)
{
    struct stat source, target;
    if (fstatat(from.dir, from.name, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(from.Error(errno));
    const bool targetExists = fstatat(to.dir, to.name, &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (from.IsLink(source) || (targetExists && to.IsLink(target)))
        return Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
    if (targetExists) {
        const bool same = source.st_dev == target.st_dev && source.st_ino == target.st_ino;
        if (!same) {
            if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
                return Fail(ERROR_ALREADY_EXISTS);
            // Only a file can be replaced, and only one that is neither read-only nor running.
            if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode) || IsReadOnly(target.st_mode)
                || IsRunningExecutable(to, target.st_mode))
                return Fail(ERROR_ACCESS_DENIED);
        }
    }
#ifdef RENAME_EXCHANGE
    // A file that takes another file's place swaps names with it, and the old one is removed:
    // as atomic as a rename over it (the name always holds one whole file), but ext4 writes a
    // file out at once when it replaces another by a rename (auto_da_alloc), and every later
    // fdatasync on the file system then waits for those writes; an installation replaces
    // thousands of files right before it writes its record.
    if (targetExists && S_ISREG(source.st_mode) && S_ISREG(target.st_mode)
        && (source.st_dev != target.st_dev || source.st_ino != target.st_ino)
        && renameat2(from.dir, from.name, to.dir, to.name, RENAME_EXCHANGE) == 0) {
        unlinkat(from.dir, from.name, 0); // the old file, now under the source's name
        return TRUE;
    }
#endif
    if (renameat(from.dir, from.name, to.dir, to.name) != 0)
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : to.Error(errno));
    return TRUE;
}

} // namespace

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes)
{
    NativePath path(fileName);
    if (!Usable(fileName, path))
        return FALSE;
    return SetAttributesAt(Place::OfPath(path), fileAttributes);
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    NativePath path(fileName);
    return Usable(fileName, path) ? DeleteAt(Place::OfPath(path)) : FALSE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    NativePath from(existingFileName);
    NativePath to(newFileName);
    if (!Usable(existingFileName, from) || !Usable(newFileName, to))
        return FALSE;
    return MoveAt(Place::OfPath(from), Place::OfPath(to), flags);
}

BOOL BeginFlushFileBuffers(HANDLE handle)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return Fail(ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode))
        return TRUE; // nothing of a pipe or device to keep
    // Only started here: the waits come later, for a whole batch, when the writing is long done.
    // A file system without it writes the data out at the flush.
    sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return g_flushes.Note(file->fd, st) ? TRUE : Fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL DiscardFileRange(HANDLE handle, ULONGLONG offset, ULONGLONG length)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (length == 0)
        return TRUE;
    // The page cache's copies of the range go with it, written or not.
    if (fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off64_t>(offset),
                  static_cast<off64_t>(length))
        != 0)
        return Fail(errno == EOPNOTSUPP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushWrittenFiles()
{
    const int error = g_flushes.FlushUpTo(g_flushes.Started());
    return error == 0 ? TRUE : Fail(ErrorFromErrno(error));
}

BOOL FlushFileSystemW(LPCWSTR path)
{
    NativePath native(path);
    if (!Usable(path, native))
        return FALSE;
    const int fd = open(native.text(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Fail(ErrorFromErrno(errno, &native));
    const bool flushed = FlushFileSystem(fd);
    const int error = errno;
    close(fd);
    return flushed ? TRUE : Fail(ErrorFromErrno(error));
}

namespace {

BOOL MoveIntoPlaceAt(const Place &from, const Place &to)
{
    struct stat st;
    if (fstatat(from.dir, from.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return MoveAt(from, to, MOVEFILE_REPLACE_EXISTING); // which reports what is wrong
    // The part's data on stable storage first: a rename that reached the disk before them would
    // leave the target empty after a power cut.
    {
        uint64_t started = 0;
        if (g_flushes.StartedAt(st, &started)) {
            const int error = g_flushes.FlushUpTo(started);
            if (error != 0)
                return Fail(ErrorFromErrno(error));
        } else {
            const int fd = openat(from.dir, from.name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
            if (fd < 0)
                return Fail(from.Error(errno));
            const bool flushed = fdatasync(fd) == 0;
            const int error = errno;
            close(fd);
            if (!flushed)
                return Fail(ErrorFromErrno(error));
        }
    }
    if (!MoveAt(from, to, MOVEFILE_REPLACE_EXISTING)) // refuses a read-only target itself
        return FALSE;
    g_flushes.Forget(st);
    return TRUE;
}

} // namespace

BOOL MoveIntoPlaceW(LPCWSTR part, LPCWSTR target)
{
    NativePath from(part);
    NativePath to(target);
    if (!Usable(part, from) || !Usable(target, to))
        return FALSE;
    return MoveIntoPlaceAt(Place::OfPath(from), Place::OfPath(to));
}

BOOL SetFileExecuteBits(HANDLE handle, DWORD unixMode)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return Fail(ErrorFromErrno(errno));
    const mode_t permissions = st.st_mode & 07777;
    const mode_t execute = static_cast<mode_t>(unixMode) & 0111 & ((permissions & 0444) >> 2);
    const mode_t wanted = static_cast<mode_t>((permissions & ~static_cast<mode_t>(0111)) | execute);
    if (wanted != permissions && fchmod(file->fd, wanted) != 0)
        return Fail(ErrorFromErrno(errno));
    return TRUE;
}

// ---- Below an open folder ----

namespace {

// A path below an open folder, walked one name at a time from its descriptor: the descriptor of
// the last folder reached and the name left to act on ("." for that folder itself).
class Walk
{
public:
    // Walks every folder of `path` but the last name, or with `whole` every name; with `create`
    // missing folders are made on the way. valid() is false, with the last error set, when a
    // folder cannot be reached.
    Walk(HANDLE folder, LPCWSTR path, bool create, bool whole)
        : m_path(path)
    {
        FileObject *base = FromHandle(folder);
        if (base == nullptr || path == nullptr) {
            Fail(base == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
            return;
        }
        if (!m_path.valid()) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        // The names, cut apart in place; empty names and "." say nothing.
        std::vector<char *> names;
        char *text = m_path.data();
        for (size_t i = 0, start = 0; i <= m_path.length(); ++i) {
            if (text[i] != '/' && text[i] != 0)
                continue;
            text[i] = 0;
            char *name = text + start;
            start = i + 1;
            if (name[0] == 0 || std::strcmp(name, ".") == 0)
                continue;
            if (std::strcmp(name, "..") == 0) {
                Fail(ERROR_INVALID_NAME);
                return;
            }
            names.push_back(name);
        }
        const size_t folders = whole || names.empty() ? names.size() : names.size() - 1;
        int dir = base->fd;
        for (size_t i = 0; i < folders; ++i) {
            const int next = OpenFolderAt(dir, names[i], create);
            if (dir != base->fd)
                close(dir);
            if (next < 0)
                return;
            dir = next;
        }
        m_dir = dir;
        m_owned = dir != base->fd;
        m_leaf = folders < names.size() ? names.back() : ".";
    }
    ~Walk()
    {
        if (m_owned)
            close(m_dir);
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    bool valid() const { return m_dir >= 0; }
    Place place() const { return Place::InFolder(m_dir, m_leaf); }
    // The descriptor of the folder reached, for the caller to keep.
    int Take()
    {
        const int dir = m_owned ? m_dir : fcntl(m_dir, F_DUPFD_CLOEXEC, 0);
        m_owned = false;
        if (dir < 0)
            Fail(ErrorFromErrno(errno));
        return dir;
    }

private:
    // The folder `name` in `dir`, never a link; made first with `create` when it is missing.
    static int OpenFolderAt(int dir, const char *name, bool create)
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        int fd = openat(dir, name, flags);
        int error = errno;
        if (fd < 0 && error == ENOENT && create) {
            // Made by someone else meanwhile is as good; a link put there meanwhile is refused below.
            if (mkdirat(dir, name, 0777) == 0 || errno == EEXIST) {
                fd = openat(dir, name, flags);
                error = errno;
            } else {
                error = errno;
            }
        }
        if (fd >= 0)
            return fd;
        struct stat st;
        if ((error == ELOOP || error == ENOTDIR) && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(st.st_mode))
            Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
        else
            Fail(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error));
        return -1;
    }

    NativePath m_path;
    int m_dir = -1;
    bool m_owned = false;
    const char *m_leaf = ".";
};

HANDLE NewFolderHandle(int fd)
{
    FileObject *folder = NewFileObject(fd);
    if (folder == nullptr)
        return INVALID_HANDLE_VALUE;
    g_lastError = NO_ERROR;
    return folder;
}

} // namespace

HANDLE OpenFolderW(LPCWSTR path)
{
    NativePath native(path);
    if (!Usable(path, native))
        return INVALID_HANDLE_VALUE;
    const int fd = open(native.text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Fail(errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFromErrno(errno, &native));
        return INVALID_HANDLE_VALUE;
    }
    return NewFolderHandle(fd);
}

HANDLE OpenSubfolderW(HANDLE folder, LPCWSTR path, BOOL create)
{
    Walk walk(folder, path, create != FALSE, true);
    const int fd = walk.valid() ? walk.Take() : -1;
    return fd >= 0 ? NewFolderHandle(fd) : INVALID_HANDLE_VALUE;
}

HANDLE CreateFileInFolderW(HANDLE folder, LPCWSTR path, DWORD desiredAccess, DWORD, DWORD creationDisposition,
                           DWORD flagsAndAttributes)
{
    Walk walk(folder, path, false, false);
    if (!walk.valid())
        return INVALID_HANDLE_VALUE;
    return OpenFile(walk.place(), desiredAccess, creationDisposition, flagsAndAttributes);
}

DWORD GetFileAttributesInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    return walk.valid() ? AttributesAt(walk.place()) : INVALID_FILE_ATTRIBUTES;
}

BOOL SetFileAttributesInFolderW(HANDLE folder, LPCWSTR path, DWORD fileAttributes)
{
    Walk walk(folder, path, false, false);
    return walk.valid() ? SetAttributesAt(walk.place(), fileAttributes) : FALSE;
}

BOOL CreateDirectoryInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    if (!walk.valid())
        return FALSE;
    const Place at = walk.place();
    if (mkdirat(at.dir, at.name, 0777) != 0)
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : at.Error(errno));
    return TRUE;
}

BOOL DeleteFileInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    return walk.valid() ? DeleteAt(walk.place()) : FALSE;
}

BOOL RemoveDirectoryInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    if (!walk.valid())
        return FALSE;
    const Place at = walk.place();
    struct stat st;
    if (fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(at.Error(errno));
    if (S_ISLNK(st.st_mode))
        return Fail(ERROR_REPARSE_POINT_ENCOUNTERED);
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (unlinkat(at.dir, at.name, AT_REMOVEDIR) != 0)
        return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : at.Error(errno));
    return TRUE;
}

namespace {

// Deeper than any path the installer writes: a tree beyond it is left where it is.
constexpr int kTreeDepth = 128;

// Removes the folder `name` in `dir` and what it holds, each name reached from the descriptor of
// the folder it is in; the first error goes to `error`. Links inside are left alone.
void RemoveTreeAt(int dir, const char *name, int depth, DWORD *error)
{
    const auto note = [error](DWORD code) {
        if (*error == NO_ERROR)
            *error = code;
    };
    const Place at = Place::InFolder(dir, name);
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        struct stat st;
        const int openError = errno;
        note(fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ERROR_REPARSE_POINT_ENCOUNTERED
                                                                                      : at.Error(openError));
        return;
    }
    if (depth >= kTreeDepth) {
        close(fd);
        note(ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // The names first, then the removals: a folder read while it changes may skip a name.
    std::vector<std::string> names;
    const int listed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *entries = listed >= 0 ? fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        note(ErrorFromErrno(errno));
        if (listed >= 0)
            close(listed);
        close(fd);
        return;
    }
    while (const dirent *entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(entries);
    for (const std::string &entry : names) {
        const Place inside = Place::InFolder(fd, entry.c_str());
        struct stat st;
        if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                note(inside.Error(errno));
        } else if (S_ISLNK(st.st_mode)) {
            note(ERROR_REPARSE_POINT_ENCOUNTERED);
        } else if (S_ISDIR(st.st_mode)) {
            RemoveTreeAt(fd, entry.c_str(), depth + 1, error);
        } else if ((IsReadOnly(st.st_mode) && !SetAttributesAt(inside, FILE_ATTRIBUTE_NORMAL)) || !DeleteAt(inside)) {
            note(GetLastError());
        }
    }
    close(fd);
    if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && *error == NO_ERROR)
        note(errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : at.Error(errno));
}

} // namespace

BOOL RemoveTreeInFolderW(HANDLE folder, LPCWSTR path)
{
    Walk walk(folder, path, false, false);
    if (!walk.valid())
        return FALSE;
    const Place at = walk.place();
    if (std::strcmp(at.name, ".") == 0)
        return Fail(ERROR_ACCESS_DENIED); // the folder itself stays
    DWORD error = NO_ERROR;
    RemoveTreeAt(at.dir, at.name, 0, &error);
    return error == NO_ERROR ? TRUE : Fail(error);
}

BOOL MoveFileInFolderW(HANDLE folder, LPCWSTR from, LPCWSTR to, DWORD flags)
{
    Walk source(folder, from, false, false);
    if (!source.valid())
        return FALSE;
    Walk target(folder, to, false, false);
    return target.valid() ? MoveAt(source.place(), target.place(), flags) : FALSE;
}

BOOL MoveIntoPlaceInFolderW(HANDLE folder, LPCWSTR part, LPCWSTR target)
{
    Walk from(folder, part, false, false);
    if (!from.valid())
        return FALSE;
    Walk to(folder, target, false, false);
    return to.valid() ? MoveIntoPlaceAt(from.place(), to.place()) : FALSE;
}

BOOL DeleteFileByHandle(HANDLE handle)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (file->parent < 0)
        return Fail(ERROR_ACCESS_DENIED); // not opened below a folder with DELETE access
    const Place at = Place::InFolder(file->parent, file->name);
    struct stat opened, named;
    if (fstat(file->fd, &opened) != 0)
        return Fail(ErrorFromErrno(errno));
    // The name must still be this very file: whatever took its place since stays.
    if (fstatat(at.dir, at.name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev
        || named.st_ino != opened.st_ino)
        return Fail(ERROR_FILE_NOT_FOUND);
    if (S_ISDIR(named.st_mode) || IsReadOnly(named.st_mode) || IsRunningExecutable(at, named.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (unlinkat(at.dir, at.name, 0) != 0)
        return Fail(at.Error(errno));
    g_flushes.Forget(named);
    return TRUE;
}

// ---- Who may write a folder ----

BOOL CreateProtectedDirectoryW(LPCWSTR path)
{
    NativePath native(path);
    if (!Usable(path, native))
        return FALSE;
    if (mkdir(native.text(), 0755) != 0)
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno, &native));
    // The mode as asked, whatever the process's umask took away.
    if (chmod(native.text(), 0755) != 0)
        return Fail(ErrorFromErrno(errno, &native));
    return TRUE;
}

BOOL IsFolderWritableByOthers(HANDLE handle)
{
    FileObject *folder = FromHandle(handle);
    struct stat st;
    if (folder == nullptr || fstat(folder->fd, &st) != 0)
        return TRUE; // what cannot be told is not taken for safe
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != geteuid() ? TRUE : FALSE;
}

#endif
