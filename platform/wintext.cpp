/*
 * Converts between UTF-8 and UTF-16 one code point at a time and joins three strings into a
 * bounded buffer. UTF-8 input goes through DecodeUtf8, whose return value moves the caller's read
 * position; UTF-16 input is paired up in WideToUtf8 and handed to EncodeUtf8. WideToUtf8 and
 * Utf8ToWide get no output size and rely on the caller for worst-case room, while
 * MultiByteToWideChar and FormatPath3W check the capacity themselves.
 */
#include "platform/wintext.h"

#include <cstdint>

#include "platform/winfile.h"

namespace {

// Decodes one code point from s[0 .. n) (n >= 1). Returns the number of bytes consumed and the
// code point, or 0xFFFD with the length of the maximal ill-formed part (at least 1).
size_t DecodeUtf8(const unsigned char *s, size_t n, uint32_t *codePoint)
{
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t value;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    // C0 and C1 could only begin overlong forms of U+0000..U+007F, and F5..FF begin nothing up to
    // U+10FFFF, so they end in the last branch together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0; // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F; // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90; // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        *codePoint = 0xFFFD;
        return 1;
    }
    // On a bad byte the count excludes that byte, so the caller decodes it again as a lead: E2 82
    // 41 gives one U+FFFD for two bytes, then "A".
    for (size_t i = 1; i < length; ++i) {
        if (i >= n) {
            *codePoint = 0xFFFD;
            return i;
        }
        const unsigned char c = s[i];
        // Only the second byte has a narrowed range. ED A0 80 fails here at i == 1, and A0 and 80
        // then fail as leads, which makes three U+FFFD.
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            *codePoint = 0xFFFD;
            return i;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (c & 0x3Fu);
    }
    *codePoint = value;
    return length;
}

// Writes the UTF-8 form of `codePoint` to `out`; returns the number of bytes.
size_t EncodeUtf8(uint32_t codePoint, char *out)
{
    // Surrogates and values above U+10FFFF are not checked here; the caller must have replaced
    // them, and `out` needs room for up to four bytes.
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

} // namespace

size_t WideToUtf8(const WCHAR *text, size_t count, char *out, bool *wellFormed)
{
    bool loneSurrogate = false;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        // Past the end `next` is 0, which is no low surrogate, so a high surrogate in the last
        // unit counts as lone.
        const uint32_t next = i + 1 < count ? static_cast<uint16_t>(text[i + 1]) : 0;
        if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of `i` keeps the
            // low half from being taken for a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone surrogate has no UTF-8 form
            loneSurrogate = true;
        }
        // One unit gives at most three bytes and a pair gives four, which is why 3 * count bytes
        // suffice.
        written += EncodeUtf8(c, out + written);
    }
    if (wellFormed != nullptr)
        *wellFormed = !loneSurrogate;
    return written;
}

size_t Utf8ToWide(const char *text, size_t size, WCHAR *out)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t written = 0;
    size_t i = 0;
    while (i < size) {
        uint32_t cp;
        // At least 1 and at most size - i bytes are consumed, so the loop ends exactly at `size`.
        // Two units come only from four bytes, so the output never has more units than the input
        // has bytes.
        i += DecodeUtf8(s + i, size - i, &cp);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[written++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            out[written++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            out[written++] = static_cast<WCHAR>(cp);
        }
    }
    return written;
}

size_t WideLength(LPCWSTR text)
{
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

#ifdef _WIN32

BOOL FormatPath3W(LPWSTR buffer, size_t bufferCount, LPCWSTR first, LPCWSTR second, LPCWSTR third)
{
    if (bufferCount == 0)
        return FALSE;
    // The sum leaves out the NUL, hence the >= below: a buffer of 260 units takes parts of 259
    // units together.
    const size_t total = WideLength(first) + WideLength(second) + WideLength(third);
    // wsprintfW knows no buffer size (and stops at 1024 units): check before formatting.
    if (total >= bufferCount || total >= 1024) {
        buffer[0] = 0;
        return FALSE;
    }
    wsprintfW(buffer, L"%s%s%s", first, second, third);
    return TRUE;
}

#else

BOOL FormatPath3W(LPWSTR buffer, size_t bufferCount, LPCWSTR first, LPCWSTR second, LPCWSTR third)
{
    // This must come before the failure path, which writes a NUL to buffer[0].
    if (bufferCount == 0)
        return FALSE;
    // The parts are copied in order, so `second` and `third` must not overlap `buffer`.
    const size_t a = WideLength(first), b = WideLength(second), c = WideLength(third);
    if (a + b + c >= bufferCount) {
        buffer[0] = 0;
        return FALSE;
    }
    WCHAR *out = buffer;
    for (size_t i = 0; i < a; ++i)
        *out++ = first[i];
    for (size_t i = 0; i < b; ++i)
        *out++ = second[i];
    for (size_t i = 0; i < c; ++i)
        *out++ = third[i];
    *out = 0;
    return TRUE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceSize, LPWSTR target, int targetCount)
{
    if (codePage != CP_UTF8 || (flags & ~MB_ERR_INVALID_CHARS) != 0 || source == nullptr || sourceSize == 0
        || sourceSize < -1 || targetCount < 0 || (targetCount > 0 && target == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char *s = reinterpret_cast<const unsigned char *>(source);
    size_t n;
    // Only -1 makes the result include a NUL; with an explicit size the output is terminated only
    // if the source bytes contain one.
    if (sourceSize == -1) {
        n = 0;
        while (s[n] != 0)
            ++n;
        ++n; // the NUL is converted too
    } else {
        n = static_cast<size_t>(sourceSize);
    }

    size_t written = 0;
    const size_t capacity = static_cast<size_t>(targetCount);
    size_t i = 0;
    while (i < n) {
        uint32_t cp;
        const size_t used = DecodeUtf8(s + i, n - i, &cp);
        // U+FFFD may also be real text, encoded as EF BF BD, so the bytes decide. Testing used ==
        // 3 first keeps the reads of s[i + 1] and s[i + 2] inside the input.
        if (cp == 0xFFFD && (flags & MB_ERR_INVALID_CHARS) != 0
            && !(used == 3 && s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        i += used;
        const size_t units = cp >= 0x10000 ? 2 : 1;
        if (capacity != 0) {
            // A surrogate pair is never split: with one unit left it fails as a whole. Units
            // stored before the failure stay in `target`.
            if (written + units > capacity) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            if (units == 2) {
                cp -= 0x10000;
                target[written] = static_cast<WCHAR>(0xD800 + (cp >> 10));
                target[written + 1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
            } else {
                target[written] = static_cast<WCHAR>(cp);
            }
        }
        // Counted even when nothing is stored, so a call with a capacity of 0 returns the size
        // needed.
        written += units;
        // The count is returned as an int, so it must not pass 0x7FFFFFFF.
        if (written > 0x7FFFFFFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return static_cast<int>(written);
}

#endif
