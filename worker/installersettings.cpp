/*
 * Fills an installation's settings from build-time constants, except for the proxy, which an
 * earlier SetProxy() call replaces.
 */
#include "worker/installersettings.h"

#include "hollyvane/config.h"
#include "package/keyfile.h"

#include <QCoreApplication>

namespace {

// The command line's choice, when it made one.
bool g_proxySet = false;
ProxySettings g_proxy;

} // namespace

void InstallerSettings::SetProxy(const ProxySettings &proxy)
{
    g_proxy = proxy;
    g_proxySet = true;
}

InstallerSettings InstallerSettings::Build()
{
    // What is not assigned below keeps its in-class default: 30000 ms transferTimeout, 500 ms
    // retryPause, both callbacks empty.
    InstallerSettings settings;
    settings.updateHost = QStringLiteral(HOLLYVANE_UPDATE_HOST);
    settings.updateScheme = QStringLiteral(HOLLYVANE_UPDATE_SCHEME);
    settings.channel = QStringLiteral(HOLLYVANE_CHANNEL);
    settings.downloadFolder = QCoreApplication::applicationDirPath();
    settings.trustedKeys = KeyFile::PublicKeysFromList(QByteArrayLiteral(HOLLYVANE_PACKAGE_PUBLIC_KEY));
    // The flag decides, not the proxy's value, so even a default-constructed choice overrides the
    // build's.
    settings.proxy = g_proxySet ? g_proxy : ProxySettingsFromText(QStringLiteral(HOLLYVANE_PROXY));
    return settings;
}
