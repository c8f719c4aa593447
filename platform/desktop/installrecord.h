#pragma once

#include <QString>

// The record of the last finished installation: the install folder, read at start to choose
// between install and update mode and written when an installation has finished, and beside it
// the version of the client installed there, which an update may not go below.
//
// Windows: the registry key "HKEY_LOCAL_MACHINE\SOFTWARE\Hollyvane" (64-bit view), string
// values "path" and "version". Elsewhere: the INI file "Hollyvane.conf" in the first folder of
// XDG_CONFIG_DIRS ("/etc/xdg" when unset), keys "path" and "version".

// The recorded install folder exactly as it was written; empty when there is none or it
// cannot be read.
QString ReadInstallPath();

// The recorded client version ("1.0.25"); empty when there is none (an installation by an
// earlier installer, or of a package without a version) or it cannot be read.
QString ReadInstalledVersion();

// Records `installPath` exactly as given (separators, trailing separator and all) and the
// version of the client installed there; an empty `version` removes a recorded one, since the
// installation's version is then unknown. Failures are not reported: the next start then
// simply finds no record.
void WriteInstallPath(const QString &installPath, const QString &version = QString());

// Other values kept beside the record ("id": the installation's own id; "channel": the release
// channel it follows), read and written alone; an empty `value` removes one. Failures are not
// reported, as for the record itself.
QString ReadInstallRecordValue(const QString &name);
void WriteInstallRecordValue(const QString &name, const QString &value);

// Puts the record's file as it is now, and its folder's entries, on the disk (after another
// writer of the same file, such as the entry among the installed programs). Windows: the
// registry key is flushed.
void FlushInstallRecord();

// Removes the record, folder and version (the uninstaller's part). Failures are not reported.
void RemoveInstallPath();

// The install folder proposed when nothing is recorded: `programFiles`, the platform's
// separator, `applicationName` and a trailing separator ("C:\Program Files\Hollyvane\" on
// Windows, "/opt/Hollyvane/" on Linux).
QString DefaultInstallPath(const QString &programFiles, const QString &applicationName);

// Where the record lives: the registry key on Windows, the INI file's path elsewhere.
QString InstallRecordLocation();
