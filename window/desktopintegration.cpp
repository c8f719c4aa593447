/*
 * Ties a finished installation into the desktop in two stages. IntegrateDesktop makes the
 * shortcuts and then pins the client; RecordInstallation stores the install path with its version
 * and writes the uninstall entry, sized by InstalledBytes. A step that fails does not stop the
 * ones after it: at most it shows in the returned Shortcuts or in the log.
 */
#include "desktopintegration.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QOperatingSystemVersion>
#include <QStandardPaths>
#include <QString>

#include "platform/desktop/installrecord.h"
#include "platform/desktop/shell.h"
#include "platform/desktop/uninstallentry.h"
#include "worker/installedlist.h"
#include "worker/trace.h"

namespace {

// Joins without adding a separator: "C:/Apps/Hollyvane/" gives "C:/Apps/Hollyvane/hollyvane.exe",
// while a path lacking the final slash would give "C:/Apps/Hollyvanehollyvane.exe".
QString ClientPath(const QString &installPath)
{
    return installPath + QStringLiteral("hollyvane.exe");
}

// The desktop shortcut, without the extension the platform gives it.
QString DesktopLinkBase()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/Hollyvane");
}

// A shortcut made fresh: the old one goes first, since links never replace a file.
bool ReplaceShellLink(const QString &target, const QString &linkBase, const QString &workingDir)
{
    // A missing shortcut is no obstacle, so the result does not matter.
    QFile::remove(linkBase + ShellLinkExtension());
    return CreateShellLink(target, linkBase, workingDir);
}

} // namespace

Shortcuts CreateShortcuts(const QString &installPath)
{
    const QString client = ClientPath(installPath);
    const QString uninstaller = installPath + QStringLiteral("uninstall.exe");
    Shortcuts made;

    made.desktop = ReplaceShellLink(client, DesktopLinkBase(), installPath);

    const QString startMenu
        = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QStringLiteral("/Hollyvane");
    if (!QDir(startMenu).exists())
        ShellMakeLinkFolder(startMenu);
    // Tested again, since the call above may not have produced the folder; if it is still absent,
    // startMenu stays false and neither link is tried.
    if (QDir(startMenu).exists()) {
        made.startMenu = ReplaceShellLink(client, startMenu + QStringLiteral("/Hollyvane"), installPath);
        qDebug() << made.startMenu;
        // Only logged: Shortcuts::startMenu speaks for the client's link alone.
        qDebug() << ReplaceShellLink(uninstaller, startMenu + QStringLiteral("/卸载"), installPath);
    }
    return made;
}

void PinToTaskbar(const QString &installPath)
{
    PinToTaskbar(installPath, QOperatingSystemVersion::current());
}

void PinToTaskbar(const QString &installPath, const QOperatingSystemVersion &system)
{
    if (system.type() != QOperatingSystemVersion::Windows)
        return;
    // Windows 11 also reports 10.0 and so takes the second branch.
    const int major = system.majorVersion();
    const int minor = system.minorVersion();

    if (major == 6 && minor >= 1 && minor <= 3) {
        // Windows 7 to 8.1 pin what the desktop shortcut points to.
        const QString desktopLink = DesktopLinkBase() + ShellLinkExtension();
        // Follows ShellExecute's convention, where values up to 32 are errors.
        if (ShellPinToTaskbar(desktopLink) <= 32)
            HV_TRACE("PinToTaskbar") << QStringLiteral("无法将快捷方式锁定到任务栏！");
    } else if (major == 10 && minor == 0) {
        // Windows 10 has no pin verb; the taskbar shows what lies in its pinned-items folder.
        // An existing pinned shortcut stays as it is.
        QString roaming = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Cuts the application's own folder off, keeping the slash:
        // ".../AppData/Roaming/Hollyvane" becomes ".../AppData/Roaming/". This counts on a single
        // component after Roaming; an organization name set in Qt would add another.
        roaming.truncate(roaming.lastIndexOf(QLatin1Char('/')) + 1);
        const QString pinned
            = roaming + QStringLiteral("Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar/Hollyvane");
        CreateShellLink(ClientPath(installPath), pinned, installPath);
    }
}

void SaveInstallPath(const QString &installPath, const QString &version)
{
    WriteInstallPath(installPath, version);
}

void SaveInstallPath(const QString &installPath)
{
    WriteInstallPath(installPath);
}

Shortcuts IntegrateDesktop(const QString &installPath)
{
    // Must come before pinning, which on Windows 7 to 8.1 works on the desktop shortcut made here.
    const Shortcuts shortcuts = CreateShortcuts(installPath);
    PinToTaskbar(installPath);
    return shortcuts;
}

void RecordInstallation(const QString &installPath, const QString &version)
{
    SaveInstallPath(installPath, version);
    // The size is taken at this moment, so the installed files and their list must already be in
    // place.
    const UninstallEntry entry = MakeUninstallEntry(installPath, QStringLiteral("Hollyvane"), version,
                                                    QStringLiteral("Hollyvane"), InstalledBytes(installPath));
    if (!WriteUninstallEntry(entry))
        HV_TRACE("RecordInstallation") << UninstallEntryLocation();
}

quint64 InstalledBytes(const QString &installPath)
{
    quint64 bytes = 0;
    InstalledList list;
    QString error;
    // A list that loads is final, even when it is empty and the sum is 0; the sizes are the
    // recorded ones, not measured on disk. The error text is dropped because a failed load just
    // leads to the folder walk.
    if (list.Load(installPath, &error)) {
        for (const InstalledList::Entry &entry : list.Entries())
            bytes += entry.itemSize;
        return bytes;
    }
    // Hidden and system files have to be asked for, or the walk would skip them and the total come
    // out too small.
    QDirIterator files(installPath, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        bytes += static_cast<quint64>(files.fileInfo().size());
    }
    return bytes;
}

void LaunchClient(const QString &installPath)
{
    ShellExecuteOpen(ClientPath(installPath), installPath);
}
