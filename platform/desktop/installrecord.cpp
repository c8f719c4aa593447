#include "installrecord.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
const char kPathKey[] = "path";
}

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

void WriteInstallPath(const QString &installPath)
{
    QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    settings.setValue(QLatin1String(kPathKey), installPath);
}

void RemoveInstallPath()
{
    QSettings settings(InstallRecordLocation(), QSettings::Registry64Format);
    settings.remove(QLatin1String(kPathKey));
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

void WriteInstallPath(const QString &installPath)
{
    const QString location = InstallRecordLocation();
    // Deliberately unchecked: a folder that cannot be made lets the write fail silently.
    QDir().mkpath(QFileInfo(location).absolutePath());
    QSettings settings(location, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.setValue(QLatin1String(kPathKey), installPath);
}

void RemoveInstallPath()
{
    QSettings settings(InstallRecordLocation(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.remove(QLatin1String(kPathKey));
}

QString DefaultInstallPath(const QString &programFiles, const QString &applicationName)
{
    return QStringLiteral("%1/%2/").arg(programFiles, applicationName);
}

#endif
