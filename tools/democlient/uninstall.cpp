// uninstall.exe of the demo client: removes the installation it belongs to.
//
//     uninstall.exe [--yes] [--dry-run]
//
// The installation is the folder this program lies in. It removes, printing each item:
//   - the desktop entry "Hollyvane" and the applications-menu folder "Hollyvane", when they
//     start the client of this folder (another installation's entries stay);
//   - the install-folder record, when it names this folder;
//   - the folder's contents and the folder itself.
// Without --yes it asks first in a message box. --dry-run prints what would go and touches
// nothing. A folder without both "hollyvane.exe" and "uninstall.exe" is not an installation
// and is left alone (exit status 1).

#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include "platform/desktop/installrecord.h"
#include "platform/desktop/shell.h"

namespace {

bool g_dryRun = false;

void Say(const QString &line)
{
    std::printf("%s%s\n", g_dryRun ? "would remove: " : "removing: ", qPrintable(line));
    std::fflush(stdout);
}

QString Normalised(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(path);
}

void RemoveFile(const QString &path)
{
    Say(path);
    if (!g_dryRun)
        QFile::remove(path);
}

void RemoveFolder(const QString &path)
{
    Say(path + QLatin1Char('/'));
    if (!g_dryRun)
        QDir(path).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    bool yes = false;
    for (int i = 1; i < argc; ++i) {
        yes = yes || std::strcmp(argv[i], "--yes") == 0;
        g_dryRun = g_dryRun || std::strcmp(argv[i], "--dry-run") == 0;
    }
    const bool ask = !yes && !g_dryRun;
    // Only the question needs a display.
    std::unique_ptr<QCoreApplication> app(ask ? new QApplication(argc, argv) : new QCoreApplication(argc, argv));
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));

    const QString folder = Normalised(QCoreApplication::applicationDirPath());
    if (!QFileInfo::exists(folder + QStringLiteral("/hollyvane.exe"))
        || !QFileInfo::exists(folder + QStringLiteral("/uninstall.exe"))) {
        std::fprintf(stderr, "uninstall.exe: %s holds no Hollyvane installation\n", qPrintable(folder));
        return 1;
    }
    if (ask
        && QMessageBox::question(nullptr, QStringLiteral("卸载Hollyvane"),
                                 QStringLiteral("确定要从 %1 卸载Hollyvane吗？").arg(QDir::toNativeSeparators(folder)))
            != QMessageBox::Yes)
        return 0;

    const QString desktopEntry = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)
        + QStringLiteral("/Hollyvane") + ShellLinkExtension();
    if (ShellLinkPointsInto(desktopEntry, folder))
        RemoveFile(desktopEntry);

    const QString menuFolder
        = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QStringLiteral("/Hollyvane");
    if (ShellLinkPointsInto(menuFolder + QStringLiteral("/Hollyvane") + ShellLinkExtension(), folder))
        RemoveFolder(menuFolder);

    if (Normalised(ReadInstallPath()) == folder) {
        Say(QStringLiteral("the record \"path\" and \"version\" in ") + InstallRecordLocation());
        if (!g_dryRun)
            RemoveInstallPath();
    }

    RemoveFolder(folder);
    return 0;
}
