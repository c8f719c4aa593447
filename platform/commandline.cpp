/*
 * Hands the program its arguments as UTF-16 text and finds it somewhere to print, with separate
 * implementations for Windows and other systems.
 */
#include "platform/commandline.h"

#include <cstdio>
#include <cstring>

#include "platform/wintext.h"

#ifdef _WIN32

#include <shellapi.h>

std::vector<std::vector<WCHAR>> CommandLineArguments(int, char **)
{
    std::vector<std::vector<WCHAR>> arguments;
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Starts at 1 to skip the program's name; the null test leaves the list empty when the parse
    // fails.
    for (int i = 1; wide != nullptr && i < count; ++i)
        arguments.emplace_back(wide[i], wide[i] + WideLength(wide[i]) + 1);
    LocalFree(wide);
    return arguments;
}

namespace {

bool LeadsSomewhere(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

bool AttachParentConsole()
{
    // Decided once: a second AttachConsole fails for a process that has its console already.
    static const bool attached = [] {
        // One usable stream is enough to stop here, since the reopening below would turn both
        // streams away from a pipe or file.
        if (LeadsSomewhere(STD_OUTPUT_HANDLE) || LeadsSomewhere(STD_ERROR_HANDLE))
            return true;
        if (!AttachConsole(ATTACH_PARENT_PROCESS))
            return false;
        // The C library's streams were set up without a console; they are opened on it now.
        return std::freopen("CONOUT$", "w", stdout) != nullptr && std::freopen("CONOUT$", "w", stderr) != nullptr;
    }();
    return attached;
}

#else

std::vector<std::vector<WCHAR>> CommandLineArguments(int argc, char **argv)
{
    std::vector<std::vector<WCHAR>> arguments;
    for (int i = 1; i < argc; ++i) {
        const size_t size = std::strlen(argv[i]);
        // UTF-8 never yields more UTF-16 units than it has bytes: "é" has two bytes, so the size
        // goes from 3 to 1, then to 2 with the terminator.
        std::vector<WCHAR> argument(size + 1);
        argument.resize(Utf8ToWide(argv[i], size, argument.data()));
        argument.push_back(0);
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

bool AttachParentConsole()
{
    return true;
}

#endif
