#include "platform/winfile.h"

#ifdef _WIN32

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

BOOL BeginWriteBack(HANDLE, ULONGLONG, ULONGLONG)
{
    return TRUE;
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

#else

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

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

// A running program's file refuses writers with ETXTBSY; opening without truncation tells.
bool IsRunningExecutable(const char *path, mode_t mode)
{
    if (!S_ISREG(mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return false;
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE)
{
    NativePath path(fileName);
    if (!path.valid()) {
        Fail(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {
        Fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool canRead = (desiredAccess & GENERIC_READ) != 0;
    const bool canWrite = (desiredAccess & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // O_NONBLOCK: never hang on a FIFO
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
        fd = open(path.text(), flags | O_CREAT | O_EXCL, wanted);
        if (fd < 0) {
            Fail(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno, &path));
            return INVALID_HANDLE_VALUE;
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // The common case, a file that is not there yet, costs one call.
        fd = open(path.text(), flags | O_CREAT | O_EXCL, wanted);
        if (fd >= 0)
            break;
        if (errno != EEXIST) {
            Fail(ErrorFromErrno(errno, &path));
            return INVALID_HANDLE_VALUE;
        }
        successError = ERROR_ALREADY_EXISTS;
        if (stat(path.text(), &st) == 0) {
            if (S_ISDIR(st.st_mode) || ((canWrite || creationDisposition == CREATE_ALWAYS) && IsReadOnly(st.st_mode))) {
                Fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
        }
        fd = open(path.text(), flags | O_CREAT | (creationDisposition == CREATE_ALWAYS ? O_TRUNC : 0), wanted);
        if (fd < 0) {
            Fail(ErrorFromErrno(errno, &path));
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
            if (stat(path.text(), &st) == 0 && IsReadOnly(st.st_mode)) {
                Fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
        }
        fd = open(path.text(), flags);
        if (fd < 0) {
            Fail(ErrorFromErrno(errno, &path));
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
    if (deleteOnClose && unlink(path.text()) != 0) {
        const int error = errno;
        close(fd);
        Fail(ErrorFromErrno(error, &path));
        return INVALID_HANDLE_VALUE;
    }

    FileObject *file = new (std::nothrow) FileObject;
    if (file == nullptr) {
        close(fd);
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    file->fd = fd;
    file->canRead = canRead;
    file->canWrite = canWrite;
    g_lastError = successError;
    return file;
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
    delete file;
    if (result != 0 && error != EINTR)
        return Fail(ErrorFromErrno(error));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    NativePath path(fileName);
    if (!path.valid() || path.empty()) {
        Fail(!path.valid() ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(path.text(), &st) != 0) {
        Fail(ErrorFromErrno(errno, &path));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return FILE_ATTRIBUTE_ARCHIVE | (IsReadOnly(st.st_mode) ? FILE_ATTRIBUTE_READONLY : 0u);
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    NativePath path(pathName);
    if (!path.valid())
        return Fail(ERROR_INVALID_PARAMETER);
    if (path.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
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

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes)
{
    NativePath path(fileName);
    if (!path.valid())
        return Fail(ERROR_INVALID_PARAMETER);
    if (path.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (stat(path.text(), &st) != 0)
        return Fail(ErrorFromErrno(errno, &path));
    // Only the read-only bit has a POSIX form; folders have none.
    if (!S_ISREG(st.st_mode))
        return TRUE;
    const mode_t permissions = st.st_mode & 07777;
    const mode_t wanted = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0
        ? static_cast<mode_t>(permissions & ~static_cast<mode_t>(0222))
        : static_cast<mode_t>(permissions | S_IWUSR);
    if (wanted != permissions && chmod(path.text(), wanted) != 0)
        return Fail(ErrorFromErrno(errno, &path));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    NativePath path(fileName);
    if (!path.valid())
        return Fail(ERROR_INVALID_PARAMETER);
    if (path.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (lstat(path.text(), &st) != 0)
        return Fail(ErrorFromErrno(errno, &path));
    if (S_ISDIR(st.st_mode) || IsReadOnly(st.st_mode) || IsRunningExecutable(path.text(), st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (unlink(path.text()) != 0)
        return Fail(ErrorFromErrno(errno, &path));
    g_flushes.Forget(st);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    NativePath from(existingFileName);
    NativePath to(newFileName);
    if (!from.valid() || !to.valid() || existingFileName == nullptr || newFileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (from.empty() || to.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    struct stat source, target;
    if (lstat(from.text(), &source) != 0)
        return Fail(ErrorFromErrno(errno, &from));
    const bool targetExists = lstat(to.text(), &target) == 0;
    if (targetExists) {
        const bool same = source.st_dev == target.st_dev && source.st_ino == target.st_ino;
        if (!same) {
            if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
                return Fail(ERROR_ALREADY_EXISTS);
            // Only a file can be replaced, and only one that is neither read-only nor running.
            if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode) || IsReadOnly(target.st_mode)
                || IsRunningExecutable(to.text(), target.st_mode))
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
        && renameat2(AT_FDCWD, from.text(), AT_FDCWD, to.text(), RENAME_EXCHANGE) == 0) {
        unlink(from.text()); // the old file, now under the source's name
        return TRUE;
    }
#endif
    if (rename(from.text(), to.text()) != 0)
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, &to));
    return TRUE;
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

BOOL BeginWriteBack(HANDLE handle, ULONGLONG offset, ULONGLONG length)
{
    FileObject *file = FromHandle(handle);
    if (file == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    // A file system without it writes the bytes out at the flush.
    sync_file_range(file->fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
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
    if (!native.valid())
        return Fail(ERROR_INVALID_PARAMETER);
    if (native.empty())
        return Fail(ERROR_PATH_NOT_FOUND);
    const int fd = open(native.text(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Fail(ErrorFromErrno(errno, &native));
    const bool flushed = FlushFileSystem(fd);
    const int error = errno;
    close(fd);
    return flushed ? TRUE : Fail(ErrorFromErrno(error));
}

BOOL MoveIntoPlaceW(LPCWSTR part, LPCWSTR target)
{
    NativePath from(part);
    struct stat st;
    if (!from.valid() || from.empty() || lstat(from.text(), &st) != 0 || !S_ISREG(st.st_mode))
        return MoveFileExW(part, target, MOVEFILE_REPLACE_EXISTING); // which reports what is wrong
    // The part's data on stable storage first: a rename that reached the disk before them would
    // leave the target empty after a power cut.
    {
        uint64_t started = 0;
        if (g_flushes.StartedAt(st, &started)) {
            const int error = g_flushes.FlushUpTo(started);
            if (error != 0)
                return Fail(ErrorFromErrno(error));
        } else {
            const int fd = open(from.text(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
            if (fd < 0)
                return Fail(ErrorFromErrno(errno, &from));
            const bool flushed = fdatasync(fd) == 0;
            const int error = errno;
            close(fd);
            if (!flushed)
                return Fail(ErrorFromErrno(error));
        }
    }
    if (!MoveFileExW(part, target, MOVEFILE_REPLACE_EXISTING)) // refuses a read-only target itself
        return FALSE;
    g_flushes.Forget(st);
    return TRUE;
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

#endif
