#pragma once

// The demo client's own library: on Windows "hollyvane-core.dll", which hollyvane.exe imports
// and so keeps loaded while it runs (as a real client keeps its DLLs); elsewhere linked into
// the program. Plain C, so that the program and the library share no C++ or Qt state.

#include <cstddef>

#if defined(_WIN32) && defined(HOLLYVANE_CORE_SHARED)
#ifdef HOLLYVANE_CORE_BUILDING
#define HOLLYVANE_CORE_API __declspec(dllexport)
#else
#define HOLLYVANE_CORE_API __declspec(dllimport)
#endif
#else
#define HOLLYVANE_CORE_API
#endif

extern "C" {

// Writes "Hollyvane client <version>" with its terminating NUL into `out` (`size` bytes).
// Returns the length of the whole text; it was cut short when that is `size` or more.
HOLLYVANE_CORE_API std::size_t HollyvaneClientBanner(const char *version, char *out, std::size_t size);
}
