#pragma once

#include <QString>

// The record of the last finished installation: the install folder, read at start to choose
// between install and update mode and written when an installation has finished.
//
// Windows: the registry key "HKEY_LOCAL_MACHINE\SOFTWARE\Hollyvane" (64-bit view), string
// value "path". Elsewhere: the INI file "Hollyvane.conf" in the first folder of
// XDG_CONFIG_DIRS ("/etc/xdg" when unset), key "path".

// The recorded install folder exactly as it was written; empty when there is none or it
// cannot be read.
QString ReadInstallPath();

// Records `installPath` exactly as given (separators, trailing separator and all). Failures
// are not reported: the next start then simply finds no record.
void WriteInstallPath(const QString &installPath);

// Removes the record (the uninstaller's part). Failures are not reported.
void RemoveInstallPath();

// The install folder proposed when nothing is recorded: `programFiles`, the platform's
// separator, `applicationName` and a trailing separator ("C:\Program Files\Hollyvane\" on
// Windows, "/opt/Hollyvane/" on Linux).
QString DefaultInstallPath(const QString &programFiles, const QString &applicationName);

// Where the record lives: the registry key on Windows, the INI file's path elsewhere.
QString InstallRecordLocation();
