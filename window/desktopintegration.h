#pragma once

class QOperatingSystemVersion;
class QString;

#include <QtGlobal>

// The operations that tie an installed client into the desktop. Each takes the install
// folder (ending with a separator), keeps no state and reports nothing to the user.
// Windows: shell links and ShellExecuteW; elsewhere desktop entries (platform/desktop/shell.h).

// Which shortcuts CreateShortcuts made.
struct Shortcuts
{
    bool desktop = false; // the desktop shortcut
    bool startMenu = false; // the client's shortcut in the Start-menu folder
};

// Desktop shortcut and the Start-menu folder "Hollyvane" with the client and uninstaller
// shortcuts, each removed and made again so that it points to this installation.
Shortcuts CreateShortcuts(const QString &installPath);
// Pins the client to the taskbar where the system has one to pin to: Windows 7 to 8.1 pin
// the desktop shortcut through the shell, Windows 10 gets a shortcut in the pinned-items
// folder; other systems get nothing.
void PinToTaskbar(const QString &installPath);
// The same decision for the given system version instead of the running one.
void PinToTaskbar(const QString &installPath, const QOperatingSystemVersion &system);
// Records the install folder, read at the next start to choose update mode, and beside it the
// version of the client just installed (empty: the package carried none).
void SaveInstallPath(const QString &installPath, const QString &version);
// The same without a version.
void SaveInstallPath(const QString &installPath);
// The completion of an installation, shared by the window and the silent installation. First
// the desktop: CreateShortcuts, then PinToTaskbar.
Shortcuts IntegrateDesktop(const QString &installPath);
// Then the records: SaveInstallPath with the version, and the entry among the system's installed
// programs (platform/desktop/uninstallentry.h), sized by the list of installed files.
void RecordInstallation(const QString &installPath, const QString &version);
// The bytes of the files the installation in `installPath` installed, by its list of installed
// files; without a list, the bytes of every file below the folder.
quint64 InstalledBytes(const QString &installPath);
// Starts the installed client with the install folder as its working folder.
void LaunchClient(const QString &installPath);
