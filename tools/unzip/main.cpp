// hollyvane-unzip ARCHIVE DEST: extracts a zip archive the way the installer does.
//
// Creates DEST with its missing parent folders, opens ARCHIVE, makes DEST the base folder and
// extracts every item under the name its record gives. Prints one line per item, the name, a
// tab and the result code in decimal ("bin/app.dll<TAB>0"); an item whose record cannot be read
// shows as "#INDEX" with the code of that failure. With -q nothing is printed.
// Exit status: 0 every item extracted, 1 some item failed, 2 the archive cannot be opened,
// 64 wrong arguments.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/winfile.h"
#include "platform/wintext.h"
#include "zip/unzip.h"

#ifdef _WIN32
#include <shellapi.h>
#endif

namespace {

typedef std::vector<WCHAR> WideText;

std::vector<char> ToUtf8(const WCHAR *text)
{
    std::vector<char> out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(static_cast<uint16_t>(text[i + 1])) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back(0);
    return out;
}

#ifndef _WIN32
WideText FromUtf8(const char *text)
{
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    WideText out(units > 0 ? static_cast<size_t>(units) : 1, 0);
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units);
    return out;
}
#endif

// Creates a folder and its missing parents, like the installer's mkpath.
void MakePath(const WideText &folder)
{
    WideText prefix;
    for (size_t i = 0; i < folder.size() && folder[i] != 0; ++i) {
        const WCHAR c = folder[i];
        if ((c == '\\' || c == '/') && !prefix.empty()) {
            prefix.push_back(0);
            if (GetFileAttributesW(prefix.data()) == INVALID_FILE_ATTRIBUTES)
                CreateDirectoryW(prefix.data(), nullptr);
            prefix.pop_back();
        }
        prefix.push_back(c);
    }
    prefix.push_back(0);
    if (GetFileAttributesW(prefix.data()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryW(prefix.data(), nullptr);
}

int Run(const std::vector<WideText> &arguments)
{
    bool quiet = false;
    std::vector<const WideText *> positional;
    for (const WideText &argument : arguments) {
        static const WCHAR kQuiet[] = {'-', 'q', 0};
        if (argument.size() == 3 && std::memcmp(argument.data(), kQuiet, sizeof kQuiet) == 0)
            quiet = true;
        else
            positional.push_back(&argument);
    }
    if (positional.size() != 2) {
        std::fputs("usage: hollyvane-unzip [-q] ARCHIVE DEST\n", stderr);
        return 64;
    }
    const WideText &archivePath = *positional[0];
    const WideText &destination = *positional[1];

    MakePath(destination);
    ArchiveHandle archive = OpenArchive(archivePath.data());
    if (archive == nullptr) {
        std::fprintf(stderr, "hollyvane-unzip: cannot open %s as a zip archive\n", ToUtf8(archivePath.data()).data());
        return 2;
    }
    SetBaseFolder(archive, destination.data());

    static char output[1 << 16];
    std::setvbuf(stdout, output, _IOFBF, sizeof output);
    ZipItemInfo record {};
    GetItemInfo(archive, -1, &record);
    const int count = record.index;
    bool failed = false;
    for (int index = 0; index < count; ++index) {
        ArchiveResult result = GetItemInfo(archive, index, &record);
        if (result != ResultOk) {
            failed = true;
            if (!quiet)
                std::printf("#%d\t%u\n", index, static_cast<unsigned>(result));
            continue;
        }
        result = UnzipItem(archive, index, record.name);
        failed = failed || result != ResultOk;
        if (!quiet)
            std::printf("%s\t%u\n", ToUtf8(record.name).data(), static_cast<unsigned>(result));
    }
    CloseArchive(archive);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<WideText> arguments;
#ifdef _WIN32
    (void)argv;
    int wideCount = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    for (int i = 1; wide != nullptr && i < wideCount; ++i)
        arguments.emplace_back(wide[i], wide[i] + WideLength(wide[i]) + 1);
    LocalFree(wide);
    (void)argc;
#else
    for (int i = 1; i < argc; ++i)
        arguments.push_back(FromUtf8(argv[i]));
#endif
    return Run(arguments);
}
