#include "platform/commandline.h"

#include <cstring>

#include "platform/wintext.h"

#ifdef _WIN32

#include <shellapi.h>

std::vector<std::vector<WCHAR>> CommandLineArguments(int, char **)
{
    std::vector<std::vector<WCHAR>> arguments;
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide != nullptr && i < count; ++i)
        arguments.emplace_back(wide[i], wide[i] + WideLength(wide[i]) + 1);
    LocalFree(wide);
    return arguments;
}

#else

std::vector<std::vector<WCHAR>> CommandLineArguments(int argc, char **argv)
{
    std::vector<std::vector<WCHAR>> arguments;
    for (int i = 1; i < argc; ++i) {
        const size_t size = std::strlen(argv[i]);
        std::vector<WCHAR> argument(size + 1);
        argument.resize(Utf8ToWide(argv[i], size, argument.data()));
        argument.push_back(0);
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

#endif
