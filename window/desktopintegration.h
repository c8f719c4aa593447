#pragma once

class QString;

// The operations that tie an installed client into the desktop. Each takes the install
// folder (ending with a separator), keeps no state and reports nothing to the user.

// Desktop shortcut and the Start-menu folder with the client and uninstaller shortcuts.
void CreateShortcuts(const QString &installPath);
// Pins the client to the taskbar where the system has one to pin to.
void PinToTaskbar(const QString &installPath);
// Records the install folder, read at the next start to choose update mode.
void SaveInstallPath(const QString &installPath);
// Starts the installed client with the install folder as its working folder.
void LaunchClient(const QString &installPath);
