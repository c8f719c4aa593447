/*
 * Works out which proxy, if any, a network request takes. For each request queryProxy calls
 * ChooseProxy, which goes by the mode: direct, the configured address, or the system's answer. Off
 * Windows that answer comes from EnvironmentProxy, where the "no_proxy" list is tried first and
 * the proxy variable is then parsed by ProxyFromText. Text that cannot be used as a proxy becomes
 * NoProxy, so the request goes direct; ProxySettingsFromText is the one that can report such text
 * as an error.
 */
#include "worker/proxychoice.h"

#include <QHostAddress>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace {

#ifdef Q_OS_WIN
bool IsLoopback(const QString &host)
{
    const QString name = host.toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}
#endif

// The lower-case name first, as curl and wget read them.
QString EnvironmentValue(const QProcessEnvironment &environment, const char *name)
{
    const QString lower = QString::fromLatin1(name);
    const QString value = environment.value(lower).trimmed();
    // A lower-case variable that is set but blank counts as unset, so the upper-case one is read.
    return value.isEmpty() ? environment.value(lower.toUpper()).trimmed() : value;
}

// Expects `entry` and `host` in lower case, since the comparisons below are case-sensitive;
// NoProxyNames sees to that. The port and the brackets are taken off first, so that the rest can
// be read as a subnet, an address or a name.
bool EntryNames(QString entry, const QString &host, int port)
{
    if (entry == QLatin1String("*"))
        return true;
    // A port, after the host or after a bracketed IPv6 address.
    int entryPort = -1;
    const int colon = entry.lastIndexOf(QLatin1Char(':'));
    // A bare IPv6 address such as "fe80::1" has several colons and no bracket, so its last group
    // is not mistaken for a port. "example.com:8080" gives 8080, "[::1]:443" gives 443, and
    // "[::1]" has no port.
    if (colon > 0 && (entry.count(QLatin1Char(':')) == 1 || entry.startsWith(QLatin1Char('[')))
        && !entry.endsWith(QLatin1Char(']'))) {
        bool ok = false;
        entryPort = entry.mid(colon + 1).toInt(&ok);
        // An entry with something other than a number after the colon matches nothing, rather than
        // matching on every port.
        if (!ok)
            return false;
        entry.truncate(colon);
    }
    if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']')))
        entry = entry.mid(1, entry.size() - 2);
    if (entryPort >= 0 && entryPort != port)
        return false;
    if (entry.contains(QLatin1Char('/'))) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
        const QHostAddress address(host);
        return subnet.second >= 0 && !address.isNull() && address.isInSubnet(subnet);
    }
    const QHostAddress entryAddress(entry);
    if (!entryAddress.isNull())
        return entryAddress.isEqual(QHostAddress(host), QHostAddress::TolerantConversion);
    // "*.example.com" loses its star here and its dot in the next step, so it ends up the same as
    // "example.com".
    if (entry.startsWith(QLatin1String("*.")))
        entry.remove(0, 1);
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    if (entry.endsWith(QLatin1Char('.')))
        entry.chop(1);
    // The dot put before the entry keeps "badexample.com" from matching "example.com", while
    // "a.example.com" does match. An entry such as "." is empty by now and names nothing.
    return !entry.isEmpty() && (host == entry || host.endsWith(QLatin1Char('.') + entry));
}

} // namespace

ProxySettings ProxySettingsFromText(const QString &text, QString *error)
{
    ProxySettings settings;
    const QString value = text.trimmed();
    if (value.isEmpty())
        return settings;
    // Must come before the parsing below, which would take "none" for a host name.
    if (value.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        settings.mode = ProxySettings::Mode::None;
        return settings;
    }
    const QNetworkProxy proxy = ProxyFromText(value);
    // A SOCKS proxy is refused here although ProxyFromText accepts it. On refusal the mode is
    // still System.
    if (proxy.type() != QNetworkProxy::HttpProxy || !proxy.user().isEmpty()) {
        if (error)
            *error = proxy.user().isEmpty() ? QStringLiteral("\"%1\" is no HTTP proxy (http://HOST[:PORT])").arg(value)
                                            : QStringLiteral("a proxy address carries no credentials (--proxy-user and "
                                                             "HOLLYVANE_PROXY_PASSWORD give them)");
        return settings;
    }
    settings.mode = ProxySettings::Mode::Explicit;
    settings.url.setScheme(QStringLiteral("http"));
    settings.url.setHost(proxy.hostName());
    // The port is already filled in: "proxy.example" is stored with 8080.
    settings.url.setPort(proxy.port());
    return settings;
}

QNetworkProxy ProxyFromText(const QString &text)
{
    QString value = text.trimmed();
    if (value.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    // Without a scheme, "proxy:3128" would be read as a URL of the scheme "proxy".
    if (!value.contains(QLatin1String("://")))
        value.prepend(QLatin1String("http://"));
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || !(url.path().isEmpty() || url.path() == QLatin1String("/")))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    else if (scheme != QLatin1String("http"))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(type, url.host(),
                         static_cast<quint16>(url.port(type == QNetworkProxy::HttpProxy ? 8080 : 1080)), url.userName(),
                         url.password());
}

bool NoProxyNames(const QString &list, const QUrl &url)
{
    const QString host = url.host().toLower();
    const int port = url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = list.toLower().split(separators, Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (EntryNames(entry, host, port))
            return true;
    }
    return false;
}

QNetworkProxy EnvironmentProxy(const QUrl &url, const QProcessEnvironment &environment)
{
    if (NoProxyNames(EnvironmentValue(environment, "no_proxy"), url))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QString value;
    if (url.scheme().toLower() == QLatin1String("https"))
        value = EnvironmentValue(environment, "https_proxy");
    // Also the fallback for https without an "https_proxy". If this is empty too, ProxyFromText
    // gives NoProxy.
    if (value.isEmpty())
        value = EnvironmentValue(environment, "http_proxy");
    return ProxyFromText(value);
}

QNetworkProxy ChooseProxy(const ProxySettings &settings, const QUrl &url)
{
    switch (settings.mode) {
    case ProxySettings::Mode::None:
        return QNetworkProxy(QNetworkProxy::NoProxy);
    case ProxySettings::Mode::Explicit:
        return QNetworkProxy(QNetworkProxy::HttpProxy, settings.url.host(),
                             static_cast<quint16>(settings.url.port(8080)));
    case ProxySettings::Mode::System:
        break;
    }
#ifdef Q_OS_WIN
    if (IsLoopback(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    // The system may offer several proxies in order of preference; the first is taken and the rest
    // are not tried.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
#else
    // Qt's own reading of the environment knows only the lower-case names, and its "no_proxy"
    // knows neither ports nor subnets.
    return EnvironmentProxy(url, QProcessEnvironment::systemEnvironment());
#endif
}

QString DescribeProxy(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
        return QStringLiteral("direct");
    return QStringLiteral("proxy %1:%2").arg(proxy.hostName()).arg(proxy.port());
}

ProxyChoice::ProxyChoice(const ProxySettings &settings)
    : m_settings(settings)
{ }

// Gives exactly one proxy, so Qt has no direct connection to fall back on when that proxy fails. A
// user and password named in an environment variable's URL are cleared here as well.
QList<QNetworkProxy> ProxyChoice::queryProxy(const QNetworkProxyQuery &query)
{
    QNetworkProxy proxy = ChooseProxy(m_settings, query.url());
    // The credentials are given when the proxy asks for them, never before.
    proxy.setUser(QString());
    proxy.setPassword(QString());
    return {proxy};
}
