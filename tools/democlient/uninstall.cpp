// uninstall.exe of the demo client: removes the installation it belongs to.
//
//     uninstall.exe [--yes] [--dry-run]
//
// The installation is the folder this program lies in. It removes, printing each item:
//   - the desktop entry "Hollyvane" and the applications-menu folder "Hollyvane", when they
//     start the client of this folder (another installation's entries stay);
//   - the install-folder record, when it names this folder;
//   - the entry among the system's installed programs (Windows: Apps & features), when it names
//     this folder;
//   - what the installer installed, by the list it keeps in the folder ("hollyvane-installed.txt"):
//     each listed file whose content is still what was installed, the "_old" copies the
//     installer made of listed files, then each listed folder that is empty by then, the list,
//     and the folder itself when it is empty. What the client or the user put there, and files
//     changed since they were installed, stay (each printed as kept);
//   - without a list (an installation by an earlier installer) or with a damaged one: the
//     folder's contents and the folder itself.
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
#include "platform/desktop/uninstallentry.h"
#include "platform/winfile.h"
#include "worker/installedlist.h"
#include "worker/itemplacement.h"
#include "worker/widetext.h"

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

void Keep(const QString &path, const char *why)
{
    std::printf("keeping (%s): %s\n", why, qPrintable(path));
    std::fflush(stdout);
}

// This program, running from the folder it removes: where the system lets a running program's
// file go (not on Windows), by its name.
void RemoveSelf(const QString &path)
{
    if (path == Normalised(QCoreApplication::applicationFilePath()))
        QFile::remove(path);
}

// Removes only what `list` names, as the installer installed it. Each name is reached from the
// folder's handle: a subfolder swapped for a link since the plan is refused, never followed.
void RemoveListed(const QString &folder, const InstalledList &list)
{
    const FolderHandle handle(folder);
    const ItemPlacement placement("uninstall", handle.Get());
    const QList<DroppedItem> plan = PlanDroppedItems(handle.Get(), list, InstalledList());
    const auto pathOf = [&](const DroppedItem &item) { return folder + QLatin1Char('/') + item.name; };
    // Removes a file the installer wrote, read-only or not.
    const auto removeFile = [&](const QString &name) {
        Say(folder + QLatin1Char('/') + name);
        if (!g_dryRun && !placement.RemoveOwnFile(name))
            RemoveSelf(folder + QLatin1Char('/') + name);
    };
    // The copies the installer moved aside when it replaced a listed file in use.
    for (const DroppedItem &item : plan) {
        const QString oldCopy = ItemPlacement::OldCopyOf(item.name);
        const DWORD attributes = placement.Attributes(oldCopy);
        if (item.action != DroppedItem::Action::KeepUnsafe && !item.folder && attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
            removeFile(oldCopy);
    }
    for (const DroppedItem &item : plan) {
        switch (item.action) {
        case DroppedItem::Action::KeepChanged:
            Keep(pathOf(item), "changed since it was installed");
            break;
        case DroppedItem::Action::KeepUnsafe:
            Keep(item.name, "not a name inside the folder");
            break;
        case DroppedItem::Action::Remove:
            if (!item.folder) {
                removeFile(item.name);
            } else if (g_dryRun
                       || QDir(pathOf(item))
                              .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
                Say(pathOf(item) + QLatin1Char('/'));
                if (!g_dryRun)
                    placement.RemoveEmptyFolder(item.name);
            } else {
                Keep(pathOf(item) + QLatin1Char('/'), "holds files of the client or the user");
            }
            break;
        }
    }
    removeFile(QLatin1String(InstalledList::FileName));
    if (g_dryRun || QDir().rmdir(folder))
        Say(folder + QLatin1Char('/'));
    else
        Keep(folder + QLatin1Char('/'), "holds files of the client or the user");
}

// Removes the whole folder, from the handle of the folder above it: nothing below it is reached
// through a link.
void RemoveWholeFolder(const QString &folder)
{
    Say(folder + QLatin1Char('/'));
    if (g_dryRun)
        return;
    RemoveSelf(Normalised(QCoreApplication::applicationFilePath()));
    const QFileInfo info(folder);
    const FolderHandle parent(info.path());
    RemoveTreeInFolderW(parent.Get(), Wide(info.fileName()));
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

    if (Normalised(ReadUninstallEntry().installLocation) == folder) {
        Say(QStringLiteral("the entry ") + UninstallEntryLocation());
        if (!g_dryRun)
            RemoveUninstallEntry();
    }

    InstalledList list;
    QString error;
    if (list.Load(folder, &error))
        RemoveListed(folder, list);
    else
        RemoveWholeFolder(folder);
    return 0;
}
