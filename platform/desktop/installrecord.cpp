#include "installrecord.h"

#include <QDir>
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

void RemoveRecord(QSettings &settings)
{
    settings.remove(QLatin1String(kPathKey));
    settings.remove(QLatin1String(kVersionKey));
}
} // namespace

#ifdef _WIN32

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
    QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    WriteRecord(settings, installPath, version);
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
    // Deliberately unchecked: a folder that cannot be made lets the write fail silently.
    QDir().mkpath(QFileInfo(location).absolutePath());
    QSettings settings(location, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    WriteRecord(settings, installPath, version);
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
