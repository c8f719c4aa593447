#pragma once

#include <QString>
#include <QtGlobal>

// The entry that lists an installation among the system's installed programs (Windows: "Apps &
// features", "Programs and Features"), with its version, publisher, size and uninstaller.
//
// Windows: the registry key
// "HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hollyvane" (64-bit
// view), with the string values DisplayName, DisplayVersion, Publisher, InstallLocation,
// DisplayIcon, UninstallString, QuietUninstallString and the DWORD values EstimatedSize (KiB),
// NoModify and NoRepair (1). Elsewhere: the same names and values in the group "Uninstall" of
// the install record's INI file ("Hollyvane.conf" in the first folder of XDG_CONFIG_DIRS), the
// system-wide configuration folder of the XDG base directory scheme.
struct UninstallEntry
{
    QString displayName;
    // Empty when the installed package carried no version: the value is then left out.
    QString displayVersion;
    QString publisher;
    QString installLocation;
    QString displayIcon;
    QString uninstallString;
    QString quietUninstallString;
    quint32 estimatedSizeKiB = 0;
};

// The entry of the client installed in `installPath` (ending with a separator): its programs
// "hollyvane.exe" (the icon) and "uninstall.exe" (quoted, and with "--yes" for the quiet
// uninstall), all paths with the platform's separators, the folder without its trailing one,
// and `installedBytes` in KiB, rounded up.
UninstallEntry MakeUninstallEntry(const QString &installPath, const QString &displayName, const QString &displayVersion,
                                  const QString &publisher, quint64 installedBytes);

// Writes the entry, replacing the one there (a value the new entry leaves empty is removed).
// False when it could not be written.
bool WriteUninstallEntry(const UninstallEntry &entry);

// The entry as it is written; every member empty (or 0) when there is none.
UninstallEntry ReadUninstallEntry();

// Removes the entry (the uninstaller's part). Failures are not reported.
void RemoveUninstallEntry();

// Where the entry lives: the registry key on Windows, the INI file and group elsewhere.
QString UninstallEntryLocation();
