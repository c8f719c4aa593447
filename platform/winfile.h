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
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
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
#define ERROR_DIRECTORY 267u

// ---- Access rights beside GENERIC_READ and GENERIC_WRITE ----
#define DELETE 0x00010000u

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

// A link met where none may be followed (the calls below an open folder); older Windows SDK
// headers lack it.
#ifndef ERROR_REPARSE_POINT_ENCOUNTERED
#define ERROR_REPARSE_POINT_ENCOUNTERED 4395u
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

// Frees the bytes [offset, offset + length) of a file open for writing that stays open, for a
// large temporary file whose bytes are done with: they read as zeros from then on, take no room
// on the disk, and what of them is still only in memory is dropped, never written (a flush of the
// file system, FlushFileSystemW on Linux, would otherwise write them out). The file's size stays.
// Linux: fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE); whole blocks are freed, parts of
// blocks zeroed. Windows: FSCTL_SET_ZERO_DATA, which frees them in a sparse file only (in another
// it writes zeros). Fails where the file system cannot (ERROR_NOT_SUPPORTED).
BOOL DiscardFileRange(HANDLE file, ULONGLONG offset, ULONGLONG length);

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

// ---- Below an open folder, never through a link ----
// The install folder may be writable by users who are not administrators (any folder chosen
// outside Program Files). Such a user can put a link where the installer is about to write, move
// or remove a file, and make it act on a file of their choice outside the folder. These calls
// reach every name from an open handle of the folder, one name at a time, and refuse a link on
// the way and at the end (a symbolic link on Linux; a reparse point, a junction or a symbolic
// link, on Windows) with ERROR_REPARSE_POINT_ENCOUNTERED. Nothing is ever looked up again by its
// whole path, so a folder replaced by a link between two calls is met as the link it is.
//
// `path` is relative to `folder`: "\" and "/" separate names, empty names and "." are passed
// over, ".." is refused with ERROR_INVALID_NAME (it would leave the folder). Windows: each name
// loses its trailing dots and spaces, as Windows paths do, and a device name (CON, NUL, COM1,
// ...) is refused with ERROR_INVALID_NAME. Otherwise every call keeps the Windows behaviour of
// its path-based namesake above: read-only files, files in use, the last errors (a folder
// missing on the way is ERROR_PATH_NOT_FOUND).
//
// Linux: openat with O_NOFOLLOW | O_DIRECTORY from the folder's descriptor down, then openat,
// mkdirat, unlinkat, fchmod and renameat2 relative to the descriptor of the last folder.
// Windows: NtCreateFile relative to the handle of the folder above (OBJECT_ATTRIBUTES'
// RootDirectory) with FILE_OPEN_REPARSE_POINT, each handle's attributes checked
// (FILE_ATTRIBUTE_REPARSE_POINT refused); removal and renaming through the handle of what is
// removed or renamed (SetFileInformationByHandle with FileDispositionInfo, FileRenameInfo
// relative to the handle of the target's folder). A relative open never resolves the folder's
// own name again, so a folder renamed or turned into a junction while its handle is held does
// not redirect what is opened below it.

// Opens the folder at `path`, the root of later calls: links on the way to it are followed (it
// is the folder the user chose). The handle is closed with CloseHandle; it reads and writes
// nothing. INVALID_HANDLE_VALUE with the last error when `path` is no folder or cannot be opened.
HANDLE OpenFolderW(LPCWSTR path);

// Opens the folder `path` below `folder` (an empty path: `folder` once more). With `create`,
// folders missing on the way, the last one included, are made as they are met (a folder made by
// someone else meanwhile is used). INVALID_HANDLE_VALUE with the last error: a link on the way,
// a file where a folder should be or a folder missing (ERROR_PATH_NOT_FOUND), a folder that
// cannot be made. The folder is held open, not locked: others may still rename or remove it.
HANDLE OpenSubfolderW(HANDLE folder, LPCWSTR path, BOOL create);

// CreateFileW for the file `path` below `folder` (no security attributes, no template). Each
// folder on the way must be there; the file itself must be no link, whatever the disposition:
// CREATE_ALWAYS over a link refuses it and leaves the link alone, where CreateFileW would write
// through it. With DELETE in `desiredAccess` the handle can remove its own file
// (DeleteFileByHandle). FILE_FLAG_DELETE_ON_CLOSE works as for CreateFileW.
HANDLE CreateFileInFolderW(HANDLE folder, LPCWSTR path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                           DWORD flagsAndAttributes);

// GetFileAttributesW for `path` below `folder`: a link at the end is not followed but reported,
// with FILE_ATTRIBUTE_REPARSE_POINT (and FILE_ATTRIBUTE_DIRECTORY for a junction or a folder
// link on Windows); a link on the way fails.
DWORD GetFileAttributesInFolderW(HANDLE folder, LPCWSTR path);

// SetFileAttributesW for `path` below `folder`; a link at the end is refused.
BOOL SetFileAttributesInFolderW(HANDLE folder, LPCWSTR path, DWORD fileAttributes);

// CreateDirectoryW for `path` below `folder`: the folders on the way must be there; fails with
// ERROR_ALREADY_EXISTS when the name is taken, by a link too.
BOOL CreateDirectoryInFolderW(HANDLE folder, LPCWSTR path);

// DeleteFileW for `path` below `folder`: a link at the end is refused, not removed.
BOOL DeleteFileInFolderW(HANDLE folder, LPCWSTR path);

// RemoveDirectory for the empty folder `path` below `folder`: ERROR_DIR_NOT_EMPTY when it holds
// anything, ERROR_DIRECTORY when it is a file; a link (a junction too) is refused.
BOOL RemoveDirectoryInFolderW(HANDLE folder, LPCWSTR path);

// Removes the folder `path` below `folder` and everything in it, read-only files too: a set-aside
// folder of an earlier release. Every name inside is reached from the handle of the folder that
// holds it, so a folder swapped for a link meanwhile is never entered. A link on the way or at
// `path` is refused (ERROR_REPARSE_POINT_ENCOUNTERED); a link inside is neither followed nor
// removed, and stays with the folders that hold it. What cannot be removed (a running program)
// stays too; the rest goes. FALSE, with the first error, when anything stayed.
BOOL RemoveTreeInFolderW(HANDLE folder, LPCWSTR path);

// MoveFileExW from `from` to `to`, both below `folder` (a file or, without
// MOVEFILE_REPLACE_EXISTING onto a name that is taken, a folder): to an "_old" name, back, into
// place. A link at either end is refused, the target's included, so neither is touched.
// MOVEFILE_WRITE_THROUGH: on Windows the target's folder is flushed after the move.
BOOL MoveFileInFolderW(HANDLE folder, LPCWSTR from, LPCWSTR to, DWORD flags);

// MoveIntoPlaceW for `part` and `target` below `folder`: the part's data on stable storage
// first, a read-only target refused, and neither end a link.
BOOL MoveIntoPlaceInFolderW(HANDLE folder, LPCWSTR part, LPCWSTR target);

// Removes the file that `file` was opened on, by CreateFileInFolderW with DELETE access, through
// that handle: the name it was opened by, in the folder it was opened in (which the handle
// holds), and only while that name still is this file. So a file is read (hashed, compared) and
// removed as one and the same file, however its folder or name were changed meanwhile:
//     HANDLE f = CreateFileInFolderW(installFolder, PTEXT("bin\\old.dll"),
//                                    GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING, 0);
//     ... ReadFile(f, ...) to hash it ...
//     if (digest matches) DeleteFileByHandle(f);
//     CloseHandle(f);
// The removal of files that a release no longer holds is meant to go this way. Keeps
// DeleteFileW's rules (a read-only file and a running program are refused with
// ERROR_ACCESS_DENIED). Linux: the handle keeps a descriptor of the folder and the name; the name
// is compared with the file (device and inode) and removed with unlinkat; ERROR_FILE_NOT_FOUND
// when the name no longer is this file (nothing is removed then), ERROR_ACCESS_DENIED for a
// handle opened otherwise. Windows: SetFileInformationByHandle(FileDispositionInfo) on the handle:
// the file itself goes, under whatever name it has by then, when its last handle closes.
BOOL DeleteFileByHandle(HANDLE file);

// ---- Who may write a folder ----
// A folder that users who are not administrators can write is one where they can put a link in
// place of a name the installer is about to act on, or swap one of its subfolders.

// CreateDirectoryW for a folder only administrators (and SYSTEM) may write, as Program Files:
// Windows, with the security descriptor
// "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)" (administrators and SYSTEM full
// control, users read and execute, inherited by everything below, none inherited from above);
// POSIX, mode 0755 owned by the caller, whatever the umask. The folders above must be there.
BOOL CreateProtectedDirectoryW(LPCWSTR path);

// Whether users who are not administrators may write the open folder (OpenFolderW): Windows, its
// access list lets Users, Authenticated Users or Everyone write, add, delete or change its rights
// (or it has no access list); POSIX, it is writable by its group or others, or owned by another
// user than the caller. TRUE as well when it cannot be told.
BOOL IsFolderWritableByOthers(HANDLE folder);
