// libFuzzer harness: arbitrary bytes as a zip archive, driven the way the installer drives the
// library (OpenArchive, SetBaseFolder, GetItemInfo -1, then GetItemInfo and UnzipItem per item),
// plus a request for a lower index to exercise the rewind. Items land in "work/out" below the
// current directory; after every input that folder is emptied, and anything found next to it
// (in "work" or in the current directory) means an item escaped: the harness aborts.
//
// Writes are capped at 1 MiB per file (RLIMIT_FSIZE), so that a deflate bomb costs little.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zip/unzip.h"

namespace {

const char kArchive[] = "work/in.zip";
const char kOut[] = "work/out";
constexpr int kMaxItems = 24;

std::u16string Wide(const char *text)
{
    std::u16string out;
    for (const char *p = text; *p != 0; ++p)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    chmod(path, 0700);
    return remove(path);
}

void EmptyOut()
{
    nftw(kOut, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(kOut, 0755);
}

// Only the expected names may exist in `folder`.
void CheckOnly(const char *folder, const char *a, const char *b)
{
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, a) == 0
            || (b != nullptr && std::strcmp(name, b) == 0))
            continue;
        std::fprintf(stderr, "fuzz_unzip: an item escaped the base folder: %s/%s\n", folder, name);
        std::abort();
    }
    closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::signal(SIGXFSZ, SIG_IGN); // a write past the cap fails with EFBIG instead of killing
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 1 << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
    mkdir("work", 0755);
    EmptyOut();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(kArchive, "wb");
    if (file == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, file);
    std::fclose(file);

    const std::u16string archivePath = Wide(kArchive);
    const std::u16string outPath = Wide(kOut);
    ArchiveHandle handle = OpenArchive(reinterpret_cast<const WCHAR *>(archivePath.c_str()));
    if (handle != nullptr) {
        SetBaseFolder(handle, reinterpret_cast<const WCHAR *>(outPath.c_str()));
        ZipItemInfo record;
        GetItemInfo(handle, -1, &record);
        const int count = record.index < kMaxItems ? record.index : kMaxItems;
        for (int i = 0; i < count; ++i) {
            if (GetItemInfo(handle, i, &record) != ResultOk)
                continue;
            if (UnzipItem(handle, i, record.name) != ResultOk)
                UnzipItem(handle, i, record.name); // the installer's second attempt
        }
        if (count > 1)
            GetItemInfo(handle, count / 2, &record);
        CloseArchive(handle);
    }

    CheckOnly("work", "in.zip", "out");
    CheckOnly(".", "work", nullptr);
    EmptyOut();
    return 0;
}
