/*
 * Builds, stores, reads back and removes the entry that lists the client among the installed
 * programs. MakeUninstallEntry only computes the values; writing and reading both go through
 * OpenEntry, which hides whether they live in a registry key or an INI group. Outside Windows that
 * group shares its file with the install record, so removal must spare the rest of the file.
 */
#include "uninstallentry.h"

#include <memory>

#include <QDir>
#include <QSettings>

#include "platform/desktop/installrecord.h"

namespace {

// Writer and reader share these names on every platform; Windows looks the values up by them, so
// they cannot be changed freely.
const char kDisplayName[] = "DisplayName";
const char kDisplayVersion[] = "DisplayVersion";
const char kPublisher[] = "Publisher";
const char kInstallLocation[] = "InstallLocation";
const char kDisplayIcon[] = "DisplayIcon";
const char kUninstallString[] = "UninstallString";
const char kQuietUninstallString[] = "QuietUninstallString";
const char kEstimatedSize[] = "EstimatedSize";
const char kNoModify[] = "NoModify";
const char kNoRepair[] = "NoRepair";

#ifdef _WIN32

const char kUninstallKey[] = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kEntryName[] = "Hollyvane";

// The registry in its 64-bit view, where Windows lists the programs of a 64-bit system. Numbers
// are stored as REG_DWORD, texts as REG_SZ.
std::unique_ptr<QSettings> OpenEntry()
{
    return std::make_unique<QSettings>(UninstallEntryLocation(), QSettings::Registry64Format);
}

#else

const char kGroup[] = "Uninstall";

// The group stays open in the returned object, so callers use bare value names and cannot touch
// the install record's own keys, which lie outside it.
std::unique_ptr<QSettings> OpenEntry()
{
    auto settings = std::make_unique<QSettings>(InstallRecordLocation(), QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    settings->beginGroup(QLatin1String(kGroup));
    return settings;
}

#endif

// Removing on empty keeps a value of an earlier installation, such as its version, from surviving
// in the new entry.
void SetOrRemove(QSettings &settings, const char *key, const QString &value)
{
    if (value.isEmpty())
        settings.remove(QLatin1String(key));
    else
        settings.setValue(QLatin1String(key), value);
}

QString Text(const QSettings &settings, const char *key)
{
    return settings.value(QLatin1String(key)).toString();
}

bool WriteEntry(const UninstallEntry &entry)
{
    const std::unique_ptr<QSettings> settings = OpenEntry();
    SetOrRemove(*settings, kDisplayName, entry.displayName);
    SetOrRemove(*settings, kDisplayVersion, entry.displayVersion);
    SetOrRemove(*settings, kPublisher, entry.publisher);
    SetOrRemove(*settings, kInstallLocation, entry.installLocation);
    SetOrRemove(*settings, kDisplayIcon, entry.displayIcon);
    SetOrRemove(*settings, kUninstallString, entry.uninstallString);
    SetOrRemove(*settings, kQuietUninstallString, entry.quietUninstallString);
    // REG_DWORD values: QSettings stores an int as one.
    settings->setValue(QLatin1String(kEstimatedSize), static_cast<int>(entry.estimatedSizeKiB));
    settings->setValue(QLatin1String(kNoModify), 1);
    settings->setValue(QLatin1String(kNoRepair), 1);
    // setValue only changes QSettings' memory; a failed write shows in status() only after this
    // sync.
    settings->sync();
    return settings->status() == QSettings::NoError;
}

} // namespace

UninstallEntry MakeUninstallEntry(const QString &installPath, const QString &displayName, const QString &displayVersion,
                                  const QString &publisher, quint64 installedBytes)
{
    QString folder = QDir::toNativeSeparators(installPath);
    // Taken before the loop below strips the separators: "C:/Apps/Hollyvane/" gives
    // "C:\Apps\Hollyvane\" here and "C:\Apps\Hollyvane" as the folder. The loop's size test keeps
    // a lone "/" from becoming empty.
    const QString withSeparator = folder.endsWith(QDir::separator()) ? folder : folder + QDir::separator();
    while (folder.size() > 1 && folder.endsWith(QDir::separator()))
        folder.chop(1);
    // The quotes keep a path with blanks together as one program name; the quiet switch is
    // appended after the closing quote.
    const QString uninstaller = QLatin1Char('"') + withSeparator + QStringLiteral("uninstall.exe") + QLatin1Char('"');

    UninstallEntry entry;
    entry.displayName = displayName;
    entry.displayVersion = displayVersion;
    entry.publisher = publisher;
    entry.installLocation = folder;
    entry.displayIcon = withSeparator + QStringLiteral("hollyvane.exe");
    entry.uninstallString = uninstaller;
    entry.quietUninstallString = uninstaller + QStringLiteral(" --yes");
    // Rounds up: 1 and 1024 bytes give 1, 1025 give 2. Sizes beyond 32 bits are capped below,
    // where a bare cast would wrap to a small number.
    const quint64 kib = (installedBytes + 1023) / 1024;
    entry.estimatedSizeKiB = kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<quint32>(kib);
    return entry;
}

bool WriteUninstallEntry(const UninstallEntry &entry)
{
    // The result is kept so that the flush runs either way and has no say in what is returned.
    const bool written = WriteEntry(entry);
#ifndef _WIN32
    // The entry shares the record's file, which QSettings has just replaced by a new one.
    FlushInstallRecord();
#endif
    return written;
}

UninstallEntry ReadUninstallEntry()
{
    const std::unique_ptr<QSettings> settings = OpenEntry();
    UninstallEntry entry;
    entry.displayName = Text(*settings, kDisplayName);
    entry.displayVersion = Text(*settings, kDisplayVersion);
    entry.publisher = Text(*settings, kPublisher);
    entry.installLocation = Text(*settings, kInstallLocation);
    entry.displayIcon = Text(*settings, kDisplayIcon);
    entry.uninstallString = Text(*settings, kUninstallString);
    entry.quietUninstallString = Text(*settings, kQuietUninstallString);
    // A missing value or one that is no number converts to 0, matching the member's default.
    entry.estimatedSizeKiB = settings->value(QLatin1String(kEstimatedSize)).toUInt();
    return entry;
}

#ifdef _WIN32

void RemoveUninstallEntry()
{
    // The key itself goes, with all its values.
    QSettings uninstall(QLatin1String(kUninstallKey), QSettings::Registry64Format);
    // Names passed to remove() lie below the opened key, which is why the parent is opened here
    // and not the entry.
    uninstall.remove(QLatin1String(kEntryName));
}

QString UninstallEntryLocation()
{
    return QStringLiteral("%1\\%2").arg(QLatin1String(kUninstallKey), QLatin1String(kEntryName));
}

#else

void RemoveUninstallEntry()
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    // Removing the group's name drops every key in it and leaves the recorded path and version
    // alone.
    settings.remove(QLatin1String(kGroup));
}

// Yields a text such as "/etc/xdg/Hollyvane.conf [Uninstall]", which is no file path; code that
// opens the file uses InstallRecordLocation instead.
QString UninstallEntryLocation()
{
    return InstallRecordLocation() + QStringLiteral(" [") + QLatin1String(kGroup) + QLatin1Char(']');
}

#endif
