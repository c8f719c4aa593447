// A preloaded library that records what a program does to the files below some folders, in the
// order it does it, so that a test can replay it and ask what a power cut at any moment would
// have left on the disk (powercut.py).
//
//   HV_SHIM_ROOTS  folders to watch, absolute, separated by ":"
//   HV_SHIM_LOG    the record, one line per call, tab-separated:
//     open INODE FLAGS DIR PATH    a file or folder below a root opened (DIR 1 for a folder)
//     write INODE                  data written to it (write, pwrite, writev, ftruncate, fallocate)
//     sync INODE DIR               fsync or fdatasync of it, logged before the call
//     range INODE FLAGS            sync_file_range of it (no metadata: never makes anything durable)
//     syncfs                       syncfs or sync, logged before the call
//     rename FLAGS FROM TO         rename, renameat, renameat2, logged once done
//     link FROM TO                 link, linkat (FROM "@INODE" for a file linked by its descriptor)
//     unlink PATH / rmdir PATH / mkdir PATH
//   HV_SHIM_KEEP   optional: a folder (outside the roots) that receives a copy of every file a
//                  rename gives a name below a root, as it is at that moment, recorded after the
//                  rename as
//     kept INODE COPY
//                  so that a replay knows what a file held even where the run removed it later
//                  (a journal, say) and its inode number went to another file.
// Flushes are logged before they start, changes once they are done: a change that races a flush
// is counted as not covered by it, never the other way round.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 65536

struct Watched
{
    unsigned char watched;
    unsigned char folder;
    unsigned long long inode;
};

static struct Watched g_fds[MAX_FDS];
static int g_log = -1;
static char g_roots[8][PATH_MAX];
static char g_keep[PATH_MAX];
static int g_rootCount = 0;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void Init(void)
{
    const char *log = getenv("HV_SHIM_LOG");
    const char *roots = getenv("HV_SHIM_ROOTS");
    if (log == NULL || roots == NULL)
        return;
    g_log = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *keep = getenv("HV_SHIM_KEEP");
    if (keep != NULL && strlen(keep) < sizeof g_keep)
        strcpy(g_keep, keep);
    while (*roots != 0 && g_rootCount < 8) {
        const char *end = strchr(roots, ':');
        size_t length = end ? (size_t)(end - roots) : strlen(roots);
        if (length > 0 && length < PATH_MAX) {
            memcpy(g_roots[g_rootCount], roots, length);
            g_roots[g_rootCount][length] = 0;
            ++g_rootCount;
        }
        roots += length + (end ? 1 : 0);
    }
}

static void Log(const char *format, ...)
{
    pthread_once(&g_once, Init);
    if (g_log < 0)
        return;
    char line[3 * PATH_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0 || n >= (int)sizeof line - 1)
        return;
    line[n++] = '\n';
    syscall(SYS_write, g_log, line, (size_t)n); // one append: lines from threads never mix
}

// The absolute form of `path` (relative to `dirfd`), with "//" and "/./" taken out.
static int Absolute(int dirfd, const char *path, char *out)
{
    char joined[2 * PATH_MAX];
    if (path == NULL)
        return 0;
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL)
                return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n <= 0)
                return 0;
            base[n] = 0;
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    size_t o = 0;
    for (size_t i = 0; joined[i] != 0 && o < PATH_MAX - 1;) {
        if (joined[i] == '/' && (joined[i + 1] == '/')) {
            ++i;
            continue;
        }
        if (joined[i] == '/' && joined[i + 1] == '.' && (joined[i + 2] == '/' || joined[i + 2] == 0)) {
            i += 2;
            continue;
        }
        out[o++] = joined[i++];
    }
    while (o > 1 && out[o - 1] == '/')
        --o;
    out[o] = 0;
    return 1;
}

static int Below(const char *path)
{
    pthread_once(&g_once, Init);
    for (int i = 0; i < g_rootCount; ++i) {
        size_t length = strlen(g_roots[i]);
        if (strncmp(path, g_roots[i], length) == 0 && (path[length] == '/' || path[length] == 0))
            return 1;
    }
    return 0;
}

static void Opened(int fd, int dirfd, const char *path, int flags)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    g_fds[fd].watched = 0;
    char absolute[PATH_MAX];
    if (!Absolute(dirfd, path, absolute) || !Below(absolute))
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    g_fds[fd].watched = 1;
    g_fds[fd].folder = S_ISDIR(st.st_mode) ? 1 : 0;
    g_fds[fd].inode = (unsigned long long)st.st_ino;
    Log("open\t%llu\t%x\t%d\t%s", g_fds[fd].inode, flags, g_fds[fd].folder, absolute);
}

static int Watched(int fd)
{
    return fd >= 0 && fd < MAX_FDS && g_fds[fd].watched;
}

static void Wrote(int fd, long long result)
{
    if (result >= 0 && Watched(fd))
        Log("write\t%llu", g_fds[fd].inode);
}

// ---- Opening and closing ----

static int OpenWith(int dirfd, const char *path, int flags, mode_t mode)
{
    int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
    if (fd < 0)
        return -1; // errno set by syscall()
    int saved = errno;
    Opened(fd, dirfd, path, flags);
    errno = saved;
    return fd;
}

static mode_t ModeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenWith(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenWith(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenWith(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return OpenWith(dirfd, path, flags, mode);
}
int __open_2(const char *path, int flags)
{
    return OpenWith(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char *path, int flags)
{
    return OpenWith(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char *path, int flags)
{
    return OpenWith(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char *path, int flags)
{
    return OpenWith(dirfd, path, flags, 0);
}
int creat(const char *path, mode_t mode)
{
    return OpenWith(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char *path, mode_t mode)
{
    return OpenWith(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FDS)
        g_fds[fd].watched = 0;
    return REAL(close)(fd);
}

int dup2(int fd, int fd2)
{
    int result = REAL(dup2)(fd, fd2);
    if (result >= 0 && result < MAX_FDS && fd >= 0 && fd < MAX_FDS)
        g_fds[result] = g_fds[fd];
    return result;
}

int dup(int fd)
{
    int result = REAL(dup)(fd);
    if (result >= 0 && result < MAX_FDS && fd >= 0 && fd < MAX_FDS)
        g_fds[result] = g_fds[fd];
    return result;
}

// ---- Data ----

ssize_t write(int fd, const void *buffer, size_t size)
{
    ssize_t result = REAL(write)(fd, buffer, size);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    ssize_t result = REAL(pwrite)(fd, buffer, size, offset);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset)
{
    ssize_t result = REAL(pwrite64)(fd, buffer, size, offset);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
ssize_t writev(int fd, const struct iovec *iov, int count)
{
    ssize_t result = REAL(writev)(fd, iov, count);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
int ftruncate(int fd, off_t length)
{
    int result = REAL(ftruncate)(fd, length);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
int ftruncate64(int fd, off64_t length)
{
    int result = REAL(ftruncate64)(fd, length);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}
int fallocate(int fd, int mode, off_t offset, off_t length)
{
    int result = REAL(fallocate)(fd, mode, offset, length);
    int saved = errno;
    Wrote(fd, result);
    errno = saved;
    return result;
}

// ---- Flushes ----

int fsync(int fd)
{
    if (Watched(fd))
        Log("sync\t%llu\t%d", g_fds[fd].inode, g_fds[fd].folder);
    return REAL(fsync)(fd);
}
int fdatasync(int fd)
{
    if (Watched(fd))
        Log("sync\t%llu\t%d", g_fds[fd].inode, g_fds[fd].folder);
    return REAL(fdatasync)(fd);
}
int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags)
{
    if (Watched(fd))
        Log("range\t%llu\t%x", g_fds[fd].inode, flags);
    return REAL(sync_file_range)(fd, offset, size, flags);
}
int syncfs(int fd)
{
    Log("syncfs");
    return REAL(syncfs)(fd);
}
void sync(void)
{
    Log("syncfs");
    REAL(sync)();
}

// ---- Names ----

// A copy of the file at `path` into HV_SHIM_KEEP, by raw system calls: none of it is recorded.
static void Keep(const char *path)
{
    if (g_keep[0] == 0)
        return;
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    static int copies = 0;
    char copy[2 * PATH_MAX];
    snprintf(copy, sizeof copy, "%s/%llu-%d", g_keep, (unsigned long long)info.st_ino,
             __atomic_add_fetch(&copies, 1, __ATOMIC_SEQ_CST));
    int in = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    int out = (int)syscall(SYS_openat, AT_FDCWD, copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char buffer[65536];
        long n;
        while ((n = syscall(SYS_read, in, buffer, sizeof buffer)) > 0) {
            if (syscall(SYS_write, out, buffer, (size_t)n) != n)
                break;
        }
        syscall(SYS_close, out);
        Log("kept\t%llu\t%s", (unsigned long long)info.st_ino, copy);
    }
    syscall(SYS_close, in);
}

static void Renamed(int result, int fromfd, const char *from, int tofd, const char *to, unsigned int flags)
{
    if (result != 0)
        return;
    char a[PATH_MAX], b[PATH_MAX];
    if (Absolute(fromfd, from, a) && Absolute(tofd, to, b) && (Below(a) || Below(b))) {
        Log("rename\t%x\t%s\t%s", flags, a, b);
        if (Below(b))
            Keep(b);
    }
}

int rename(const char *from, const char *to)
{
    int result = REAL(rename)(from, to);
    int saved = errno;
    Renamed(result, AT_FDCWD, from, AT_FDCWD, to, 0);
    errno = saved;
    return result;
}
int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    int result = REAL(renameat)(fromfd, from, tofd, to);
    int saved = errno;
    Renamed(result, fromfd, from, tofd, to, 0);
    errno = saved;
    return result;
}
int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags)
{
    int result = REAL(renameat2)(fromfd, from, tofd, to, flags);
    int saved = errno;
    Renamed(result, fromfd, from, tofd, to, flags);
    errno = saved;
    return result;
}

static void Linked(int result, int fromfd, const char *from, int tofd, const char *to, int flags)
{
    if (result != 0)
        return;
    char b[PATH_MAX];
    if (!Absolute(tofd, to, b) || !Below(b))
        return;
    // A file without a name (O_TMPFILE) is linked by its descriptor.
    int fd = -1;
    if ((flags & AT_EMPTY_PATH) && from != NULL && from[0] == 0)
        fd = fromfd;
    else if (from != NULL && sscanf(from, "/proc/self/fd/%d", &fd) != 1)
        fd = -1;
    if (fd >= 0 && Watched(fd)) {
        Log("link\t@%llu\t%s", g_fds[fd].inode, b);
        return;
    }
    char a[PATH_MAX];
    if (Absolute(fromfd, from, a))
        Log("link\t%s\t%s", a, b);
}

int link(const char *from, const char *to)
{
    int result = REAL(link)(from, to);
    int saved = errno;
    Linked(result, AT_FDCWD, from, AT_FDCWD, to, 0);
    errno = saved;
    return result;
}
int linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
    int result = REAL(linkat)(fromfd, from, tofd, to, flags);
    int saved = errno;
    Linked(result, fromfd, from, tofd, to, flags);
    errno = saved;
    return result;
}

static void Named(int result, const char *what, int dirfd, const char *path)
{
    char a[PATH_MAX];
    if (result == 0 && Absolute(dirfd, path, a) && Below(a))
        Log("%s\t%s", what, a);
}

int unlink(const char *path)
{
    int result = REAL(unlink)(path);
    int saved = errno;
    Named(result, "unlink", AT_FDCWD, path);
    errno = saved;
    return result;
}
int unlinkat(int dirfd, const char *path, int flags)
{
    int result = REAL(unlinkat)(dirfd, path, flags);
    int saved = errno;
    Named(result, (flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dirfd, path);
    errno = saved;
    return result;
}
int rmdir(const char *path)
{
    int result = REAL(rmdir)(path);
    int saved = errno;
    Named(result, "rmdir", AT_FDCWD, path);
    errno = saved;
    return result;
}
int mkdir(const char *path, mode_t mode)
{
    int result = REAL(mkdir)(path, mode);
    int saved = errno;
    Named(result, "mkdir", AT_FDCWD, path);
    errno = saved;
    return result;
}
int mkdirat(int dirfd, const char *path, mode_t mode)
{
    int result = REAL(mkdirat)(dirfd, path, mode);
    int saved = errno;
    Named(result, "mkdir", dirfd, path);
    errno = saved;
    return result;
}
