// The installed list's cost after an installation: opens a package and, over a folder that holds
// its items (unpacked by any tool), runs once what the worker runs after the last item: the
// digests of the installed files, the removal against the folder's previous list when it has
// one (an update; a first installation when it has none), and the new list written.
//
//     hollyvane-list-bench PACKAGE.zip FOLDER

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include "worker/installedlist.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: hollyvane-list-bench PACKAGE.zip FOLDER\n");
        return 2;
    }
    const QString package = QFile::decodeName(argv[1]);
    ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(package.utf16()));
    if (!archive) {
        std::fprintf(stderr, "hollyvane-list-bench: %s is no archive\n", argv[1]);
        return 1;
    }
    UpdateInstalledList(archive, QFile::decodeName(argv[2]));
    CloseArchive(archive);
    return 0;
}
