#pragma once

// The Windows base types, the platform's string type and the file-time records.
// On Windows they are <windows.h>'s own; elsewhere this block defines the same names
// with the same sizes, so code above the platform layer is written once.
//
// WCHAR is a 16-bit UTF-16 code unit on every platform; paths and names are
// NUL-terminated WCHAR strings. PTEXT("...") makes a WCHAR string literal.

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#define PTEXT(s) L##s

#else

#include <cstdint>

typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char CHAR;
typedef const char *LPCSTR;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, split into two halves.
struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME *LPFILETIME;

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME *LPSYSTEMTIME;

#define PTEXT(s) u##s

#endif

static_assert(sizeof(WCHAR) == 2, "WCHAR must be a 16-bit UTF-16 code unit");
