// hollyvane-unzip ARCHIVE DEST: extracts a zip archive the way the installer does.
//
// Creates DEST with its missing parent folders, opens ARCHIVE, makes DEST the base folder and
// extracts every item under the name its record gives: a file is written beside its target under
// its name with ".hvnew" appended and then moved over the target once its data are on stable
// storage, so an existing file is only ever replaced whole, even by a power cut; before it exits
// the moves are made durable too. Prints one line per item, the name, a
// tab and the result code in decimal ("bin/app.dll<TAB>0"); an item whose record cannot be read
// shows as "#INDEX" with the code of that failure. With -q nothing is printed.
// Exit status: 0 every item extracted, 1 some item failed (or the extracted tree could not be
// flushed to stable storage), 2 the archive cannot be opened, 64 wrong arguments.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/commandline.h"
#include "platform/winfile.h"
#include "platform/wintext.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

namespace {

typedef std::vector<WCHAR> WideText;

// The UTF-8 form of a NUL-terminated text, with its NUL.
std::vector<char> ToUtf8(const WCHAR *text)
{
    const size_t units = WideLength(text);
    std::vector<char> out(units * 3 + 1);
    out.resize(WideToUtf8(text, units, out.data()));
    out.push_back(0);
    return out;
}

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

WideText Concatenate(const WCHAR *a, const WCHAR *b, const WCHAR *c)
{
    WideText out(a, a + WideLength(a));
    out.insert(out.end(), b, b + WideLength(b));
    out.insert(out.end(), c, c + WideLength(c) + 1);
    return out;
}

const WCHAR kPartSuffix[] = {'.', 'h', 'v', 'n', 'e', 'w', 0};
const WCHAR kSeparator[] = {'/', 0};
const WCHAR kNothing[] = {0};

// Extracts one item the way the installer does: a folder in place, a file beside its target
// (written ahead by `ahead`, or here) and then moved over it.
// ResultCannotOpen when the whole file cannot take the target's place.
ArchiveResult ExtractItem(ArchiveHandle archive, UnpackAhead &ahead, int index, const ZipItemInfo &record,
                          const WideText &destination)
{
    ArchiveResult result = ResultOk;
    const bool tookPart = ahead.Take(index, &result);
    if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return UnzipItem(archive, index, record.name);
    const WideText partName = Concatenate(record.name, kPartSuffix, kNothing);
    const WideText target = Concatenate(destination.data(), kSeparator, record.name);
    const WideText part = Concatenate(target.data(), kPartSuffix, kNothing);
    if (!tookPart)
        result = UnzipItem(archive, index, partName.data());
    // A read-only target is refused.
    if (result == ResultOk && !MoveIntoPlaceW(part.data(), target.data()))
        result = ResultCannotOpen;
    if (result != ResultOk) {
        SetFileAttributesW(part.data(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(part.data());
    }
    return result;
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
    {
        // Its threads read the archive's file: they are done before it is closed.
        UnpackAhead ahead(archive, kPartSuffix);
        for (int index = 0; index < count; ++index) {
            ArchiveResult result = GetItemInfo(archive, index, &record);
            if (result != ResultOk) {
                failed = true;
                if (!quiet)
                    std::printf("#%d\t%u\n", index, static_cast<unsigned>(result));
                continue;
            }
            result = ExtractItem(archive, ahead, index, record, destination);
            failed = failed || result != ResultOk;
            if (!quiet)
                std::printf("%s\t%u\n", ToUtf8(record.name).data(), static_cast<unsigned>(result));
        }
    }
    CloseArchive(archive);
    std::fflush(stdout);
    // The moves are durable before the tool says it is done.
    if (!FlushFileSystemW(destination.data())) {
        std::fprintf(stderr, "hollyvane-unzip: cannot flush %s to the disk (error %u)\n",
                     ToUtf8(destination.data()).data(), static_cast<unsigned>(GetLastError()));
        return 1;
    }
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    return Run(CommandLineArguments(argc, argv));
}
