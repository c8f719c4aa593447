#include "worker/installersettings.h"

#include "hollyvane/config.h"
#include "package/keyfile.h"

#include <QCoreApplication>

InstallerSettings InstallerSettings::Build()
{
    InstallerSettings settings;
    settings.updateHost = QStringLiteral(HOLLYVANE_UPDATE_HOST);
    settings.updateScheme = QStringLiteral(HOLLYVANE_UPDATE_SCHEME);
    settings.channel = QStringLiteral(HOLLYVANE_CHANNEL);
    settings.downloadFolder = QCoreApplication::applicationDirPath();
    settings.trustedKeys = KeyFile::PublicKeysFromList(QByteArrayLiteral(HOLLYVANE_PACKAGE_PUBLIC_KEY));
    return settings;
}
