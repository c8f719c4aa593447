#include "platform/wintime.h"

#ifndef _WIN32

#include <cstdint>
#include <ctime>

#include "platform/winfile.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The offset of local time from UTC, in seconds, at the UTC instant `utc`.
bool OffsetAt(int64_t utc, long *offset)
{
    const time_t t = static_cast<time_t>(utc);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return false;
    *offset = local.tm_gmtoff;
    return true;
}

} // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime)
{
    if (systemTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME &s = *systemTime;
    if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1
        || s.wDay > DaysInMonth(s.wYear, s.wMonth) || s.wHour > 23 || s.wMinute > 59 || s.wSecond > 59
        || s.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t days = DaysFromCivil(s.wYear, s.wMonth, s.wDay);
    const int64_t seconds = days * 86400 + s.wHour * 3600 + s.wMinute * 60 + s.wSecond + kSecondsFrom1601To1970;
    const uint64_t ticks = static_cast<uint64_t>(seconds * kTicksPerSecond + s.wMilliseconds * 10000);
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, LPFILETIME fileTime)
{
    if (localFileTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static const bool zoneLoaded = [] {
        tzset();
        return true;
    }();
    (void)zoneLoaded;

    const uint64_t ticks = (static_cast<uint64_t>(localFileTime->dwHighDateTime) << 32) | localFileTime->dwLowDateTime;
    const int64_t wholeTicks = static_cast<int64_t>(ticks % kTicksPerSecond);
    const int64_t local = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;

    // The wall-clock time `local` is UTC + offset, with the offset in force at that instant:
    // guess with the offset of `local` read as UTC, then correct once with the guess's own.
    long first, second;
    if (!OffsetAt(local, &first) || !OffsetAt(local - first, &second)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long offset = second;
    if (second != first) {
        long third;
        // Near a change the two guesses disagree; keep the second when it reproduces the
        // wall-clock time, else (a time the change skips) the larger offset.
        if (OffsetAt(local - second, &third) && third == second)
            offset = second;
        else
            offset = first > second ? first : second;
    }
    const int64_t utc = local - offset;
    const int64_t seconds = utc + kSecondsFrom1601To1970;
    if (seconds < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t result = static_cast<uint64_t>(seconds * kTicksPerSecond + wholeTicks);
    fileTime->dwLowDateTime = static_cast<DWORD>(result & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(result >> 32);
    return TRUE;
}

#endif
