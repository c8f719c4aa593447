#pragma once

// Text functions of the platform layer: the conversion between UTF-8 and UTF-16,
// MultiByteToWideChar for UTF-8 (code page 65001) and the bounded "%s%s%s" formatting of a path
// from three parts.
//
// Ill-formed text is decoded the way Windows does: every ill-formed UTF-8 sequence (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate, a value above
// U+10FFFF) becomes one U+FFFD per maximal ill-formed part, and a lone UTF-16 surrogate becomes
// one U+FFFD. On Windows MultiByteToWideChar is <windows.h>'s own; elsewhere it decodes as
// above and refuses other code pages with ERROR_INVALID_PARAMETER.

#include <cstddef>

#include "platform/wintypes.h"

// ---- UTF-8 and UTF-16, on every platform ----

// Writes the UTF-8 form of the `count` UTF-16 units at `text` to `out` and returns the number
// of bytes written; no NUL is added. `out` must hold 3 * count bytes. `wellFormed`, when given,
// receives whether the text held no lone surrogate.
size_t WideToUtf8(const WCHAR *text, size_t count, char *out, bool *wellFormed = nullptr);

// Writes the UTF-16 form of the `size` bytes of UTF-8 at `text` to `out` and returns the number
// of units written; no NUL is added. `out` must hold `size` units.
size_t Utf8ToWide(const char *text, size_t size, WCHAR *out);

#ifndef _WIN32

#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u

// Decodes `sourceSize` bytes of `source` (-1: up to and including its NUL) into at most
// `targetCount` UTF-16 units. With a `targetCount` of 0 it only returns the number of units
// needed. Returns the number of units written, or 0 with the last error set:
// ERROR_INSUFFICIENT_BUFFER when they do not fit, ERROR_INVALID_PARAMETER for bad arguments,
// ERROR_NO_UNICODE_TRANSLATION with MB_ERR_INVALID_CHARS and an ill-formed sequence.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceSize, LPWSTR target, int targetCount);

#define ERROR_NO_UNICODE_TRANSLATION 1113u

#endif

// Formats "%s%s%s" from three NUL-terminated strings into `buffer` of `bufferCount` units
// (wsprintfW on Windows). Returns FALSE and leaves an empty string when the result and its NUL
// do not fit; nothing is written past the buffer.
BOOL FormatPath3W(LPWSTR buffer, size_t bufferCount, LPCWSTR first, LPCWSTR second, LPCWSTR third);

// The number of units of a NUL-terminated UTF-16 string.
size_t WideLength(LPCWSTR text);
