#pragma once

#include "platform/wintypes.h"

// Environment-variable expansion with the contract of Win32's ExpandEnvironmentStringsW.
//
// Every "%NAME%" in `lpSrc` whose NAME is set in the environment is replaced by its value;
// an unknown name, a lone "%" and "%%" stay as they stand. On Windows this is the system's
// own function. Elsewhere names are looked up exactly, then without regard to case (as
// Windows does), values are read as UTF-8, and an unset ProgramFiles stands for "/opt", the
// home of add-on applications on Linux.
//
// Returns the number of WCHARs the expanded text needs including its terminating NUL. When
// that is at most `nSize`, the text and its NUL are stored in `lpDst`; otherwise `lpDst` is
// left untouched (it may then be null, e.g. to ask for the size with nSize 0). Returns 0 when
// `lpSrc` is null.
#ifndef _WIN32
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
#endif
