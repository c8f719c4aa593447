#pragma once

// The Win32 time functions the zip library calls to turn an item's DOS time into file times.
//
// On Windows these are <windows.h>'s own. Elsewhere:
// - SystemTimeToFileTime checks every field as Windows does (year 1601..30827, a real calendar
//   date, hour < 24, minute < 60, second < 60, milliseconds < 1000; the day of the week is
//   ignored) and fails with ERROR_INVALID_PARAMETER otherwise;
// - LocalFileTimeToFileTime takes the time as local wall-clock time of the process's time zone
//   (the TZ database, TZ or /etc/localtime) and gives UTC, with the offset in force at that time.
//   A wall-clock time that a daylight-saving change skips or repeats takes one of the two
//   offsets in force around the change.

#include "platform/wintypes.h"

#ifndef _WIN32

BOOL SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime);
BOOL LocalFileTimeToFileTime(const FILETIME *localFileTime, LPFILETIME fileTime);

#endif
