#include "installrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
const char kPathKey[] = "path";
const char kVersionKey[] = "version";

void WriteRecord(QSettings &settings, const QString &installPath, const QString &version)
{
    settings.setValue(QLatin1String(kPathKey), installPath);
    if (version.isEmpty())
        settings.remove(QLatin1String(kVersionKey));
    else
        settings.setValue(QLatin1String(kVersionKey), version);
}

void WriteValue(QSettings &settings, const QString &name, const QString &value)
{
    if (value.isEmpty())
        settings.remove(name);
    else
        settings.setValue(name, value);
}

void RemoveRecord(QSettings &settings)
{
    settings.remove(QLatin1String(kPathKey));
    settings.remove(QLatin1String(kVersionKey));
}
} // namespace

#ifdef _WIN32

#include <windows.h>

namespace {
// The registry writes its changes to the disk lazily; the record of a finished installation is
// written out before the installer goes on.
void FlushRecord()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Hollyvane", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key)
        == ERROR_SUCCESS) {
        RegFlushKey(key);
        RegCloseKey(key);
    }
}
} // namespace

QString InstallRecordLocation()
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Hollyvane");
}

// The registry in its 64-bit view, so that every build of the installer meets the same record.
QString ReadInstallPath()
{
    const QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    return settings.value(QLatin1String(kPathKey)).toString();
}

QString ReadInstalledVersion()
{
    const QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    return settings.value(QLatin1String(kVersionKey)).toString();
}

void WriteInstallPath(const QString &installPath, const QString &version)
{
    {
        QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
        WriteRecord(settings, installPath, version);
    }
    FlushRecord();
}

QString ReadInstallRecordValue(const QString &name)
{
    const QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    return settings.value(name).toString();
}

void WriteInstallRecordValue(const QString &name, const QString &value)
{
    {
        QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
        WriteValue(settings, name, value);
    }
    FlushRecord();
}

void FlushInstallRecord()
{
    FlushRecord();
}

void RemoveInstallPath()
{
    QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    RemoveRecord(settings);
}

QString DefaultInstallPath(const QString &programFiles, const QString &applicationName)
{
    return QStringLiteral("%1\\%2\\").arg(programFiles, applicationName);
}

#else

#include <fcntl.h>
#include <unistd.h>

namespace {
void FlushToDisk(const QString &path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    if (folder)
        ::fsync(fd);
    else
        ::fdatasync(fd);
    ::close(fd);
}
} // namespace

QString InstallRecordLocation()
{
    // The system-wide configuration folder of the XDG base directory scheme; the first
    // entry of the list is the most important one.
    QString folder;
    const QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        folder = dir;
        break;
    }
    if (folder.isEmpty())
        folder = QStringLiteral("/etc/xdg");
    return folder + QStringLiteral("/Hollyvane.conf");
}

QString ReadInstallPath()
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    return settings.value(QLatin1String(kPathKey)).toString();
}

QString ReadInstalledVersion()
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    return settings.value(QLatin1String(kVersionKey)).toString();
}

void WriteInstallPath(const QString &installPath, const QString &version)
{
    const QString location = InstallRecordLocation();
    const QString folder = QFileInfo(location).absolutePath();
    // The folders about to be made each need their parent flushed: up to the first that exists.
    QString existing = folder;
    while (!QFileInfo(existing).isDir() && !QFileInfo(existing).isRoot())
        existing = QFileInfo(existing).absolutePath();
    // Deliberately unchecked: a folder that cannot be made lets the write fail silently.
    QDir().mkpath(folder);
    {
        QSettings settings(location, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        WriteRecord(settings, installPath, version);
    }
    // QSettings writes a new file and renames it over the old one; the record is on the disk
    // once the new file's data and the folders' entries are.
    FlushToDisk(location, false);
    for (QString at = folder;; at = QFileInfo(at).absolutePath()) {
        FlushToDisk(at, true);
        if (at == existing || QFileInfo(at).isRoot())
            break;
    }
}

QString ReadInstallRecordValue(const QString &name)
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    return settings.value(name).toString();
}

void WriteInstallRecordValue(const QString &name, const QString &value)
{
    const QString location = InstallRecordLocation();
    // Deliberately unchecked, as for the record: the write then fails silently.
    QDir().mkpath(QFileInfo(location).absolutePath());
    {
        QSettings settings(location, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        WriteValue(settings, name, value);
    }
    FlushInstallRecord();
}

void FlushInstallRecord()
{
    const QString location = InstallRecordLocation();
    FlushToDisk(location, false);
    FlushToDisk(QFileInfo(location).absolutePath(), true);
}

void RemoveInstallPath()
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    RemoveRecord(settings);
}

QString DefaultInstallPath(const QString &programFiles, const QString &applicationName)
{
    return QStringLiteral("%1/%2/").arg(programFiles, applicationName);
}

#endif
