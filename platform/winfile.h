#pragma once

// The Win32 file and folder functions the zip library and the installer's replacement step
// call: files by handle (CreateFileW, ReadFile, WriteFile, SetFilePointer, SetFileTime,
// CloseHandle), folders and attributes (GetFileAttributesW, CreateDirectoryW,
// GetCurrentDirectoryW, SetFileAttributesW), replacement (DeleteFileW, MoveFileExW) and the
// thread's last error.
//
// On Windows these are <windows.h>'s own. Elsewhere the same names work on POSIX files with the
// Windows behaviour the installer depends on:
// - paths are NUL-terminated UTF-16, handed to the file system as UTF-8; "\" separates folders
//   like "/";
// - failures set the thread's last error to the Windows code (ERROR_FILE_NOT_FOUND,
//   ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ...);
// - a file is read-only when its owner has no write permission. FILE_ATTRIBUTE_READONLY at
//   creation makes such a file; CREATE_ALWAYS over a read-only file, DeleteFileW of one and
//   MoveFileExW onto one fail with ERROR_ACCESS_DENIED, even for root; SetFileAttributesW with or
//   without FILE_ATTRIBUTE_READONLY takes every write permission away or gives the owner's back;
// - a running executable is a file in use: opening it for writing fails with
//   ERROR_SHARING_VIOLATION, deleting it or moving another file onto it with
//   ERROR_ACCESS_DENIED, while moving it away to another name succeeds;
// - FILE_FLAG_DELETE_ON_CLOSE makes a file that only the handles opened so far reach: a new file
//   gets owner-only permissions, and its name is removed right after it is opened (where Windows
//   removes it when the last handle closes and refuses to open it again meanwhile), so the file
//   disappears with its last handle however the process ends;
// - SetFileTime sets the access and modification times (there is no settable creation time);
// - a handle opened for reading serves small positioned reads from a read-ahead cache, so
//   reading a header byte by byte costs no system call per byte.

#include "platform/wintypes.h"

#ifndef _WIN32

#include <cstddef>

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
// Only the offset of a positioned read is used; the rest is there for the shape of the real one.
struct OVERLAPPED
{
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;

// ---- Access, sharing, creation ----
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// ---- Attributes ----
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFFu))

// ---- File pointer ----
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFFu))

// ---- MoveFileExW ----
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// ---- Error codes (GetLastError) ----
#define NO_ERROR 0u
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_SEEK_ON_DEVICE 132u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

// ---- Files by handle ----
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// With `overlapped`, a positioned read: from the file offset Offset/OffsetHigh, whatever the
// file pointer, and safe from several threads at once on the same handle. Unlike Windows, which
// leaves the pointer after the bytes read, the pointer is not moved. A positioned read that
// starts at or past the end of the file fails with ERROR_HANDLE_EOF.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
// With `overlapped`, a positioned write at Offset/OffsetHigh, whatever the file pointer, which
// (unlike Windows) it does not move: safe beside positioned reads from other threads.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);
// Ends the file at its file pointer: what lies beyond is cut off.
BOOL SetEndOfFile(HANDLE file);
BOOL SetFileTime(HANDLE file, const FILETIME *creationTime, const FILETIME *lastAccessTime,
                 const FILETIME *lastWriteTime);
BOOL CloseHandle(HANDLE object);

// ---- Folders and attributes ----
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// ---- Replacement ----
BOOL DeleteFileW(LPCWSTR fileName);
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// ---- Last error of the calling thread ----
DWORD GetLastError();
void SetLastError(DWORD errorCode);

#endif

// Gives a file just created for writing the execute permissions of a Unix mode (the owner's,
// group's and others' execute bits of `unixMode`, each kept only where the file is readable).
// Windows attributes cannot carry them; on Windows this does nothing and returns TRUE.
BOOL SetFileExecuteBits(HANDLE file, DWORD unixMode);

// ---- Durability ----
// A new file takes its target's name only once its data are on stable storage, so that a power
// cut never leaves an installed file empty or cut short under its name. Writing the data out
// starts as soon as a file is written, and is waited for only right before the file is moved,
// once for a whole batch of files.

// Starts writing the data of a file just written through `file` (before it is closed) out to
// stable storage, and notes the file for MoveIntoPlaceW and FlushWrittenFiles. Linux: the
// write-back starts (sync_file_range) and the call returns at once. Windows: FlushFileBuffers,
// which returns once the data are there.
BOOL BeginFlushFileBuffers(HANDLE file);

// Returns once the data of every file given to BeginFlushFileBuffers so far are on stable
// storage. Linux: one flush of each file system they lie on (syncfs), so a batch of files costs
// one flush, and every earlier change of names there is durable too. Windows: nothing is left
// to wait for.
BOOL FlushWrittenFiles();

// Starts writing the bytes [offset, offset + length) of a file that stays open out to the disk,
// for a large temporary file whose pages a later flush of its file system would otherwise write
// all at once (Linux: FlushFileSystemW flushes every file there). Linux: sync_file_range, which
// returns at once. Windows: nothing (no flush covers such a file).
BOOL BeginWriteBack(HANDLE file, ULONGLONG offset, ULONGLONG length);

// Makes every change so far on the file system that holds `path` (a file or folder) durable:
// files written, folders made, names moved and removed. Linux: syncfs. Windows: the moves of
// MoveIntoPlaceW are durable once it returns; the folder `path` is flushed as well where the
// file system allows it (no failure is reported for that).
BOOL FlushFileSystemW(LPCWSTR path);

// Moves a whole new file over its target (or to its name), as MoveFileExW with
// MOVEFILE_REPLACE_EXISTING does, but refuses a read-only target with ERROR_ACCESS_DENIED
// everywhere: Windows and this layer refuse it themselves, Wine replaces it.
// The part's data are on stable storage before it takes the name: a part given to
// BeginFlushFileBuffers waits for FlushWrittenFiles unless that has covered it already, any
// other file is flushed alone (Linux: fdatasync). Windows moves with MOVEFILE_WRITE_THROUGH, so
// the move itself is durable when the call returns; on Linux FlushFileSystemW makes the moves
// of a batch durable. A flush that fails fails the move, with the target untouched.
BOOL MoveIntoPlaceW(LPCWSTR part, LPCWSTR target);
