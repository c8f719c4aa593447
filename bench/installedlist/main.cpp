// The installed list's cost after an installation: opens a package, and over a folder that holds
// its items (unpacked by any tool) runs what the worker runs after the last item, once without a
// list (a first installation) and once with the list the first run wrote (an update that drops
// nothing). Prints one line per run: "first SECONDS" and "update SECONDS".
//
//     hollyvane-list-bench PACKAGE.zip FOLDER

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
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
    const QString folder = QFile::decodeName(argv[2]);
    ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(package.utf16()));
    if (!archive) {
        std::fprintf(stderr, "hollyvane-list-bench: %s is no archive\n", argv[1]);
        return 1;
    }
    QFile::remove(folder + QLatin1Char('/') + QLatin1String(InstalledList::FileName));
    for (const char *run : {"first", "update"}) {
        QElapsedTimer timer;
        timer.start();
        UpdateInstalledList(archive, folder);
        std::printf("%s %.3f\n", run, static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    CloseArchive(archive);
    return 0;
}
