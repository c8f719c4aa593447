#pragma once

#include <functional>

#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

class QProcessEnvironment;

// Which proxy the installer's requests take, and the credentials for one that asks (407).
//
// System: the system's configuration. On Windows that is Qt's (the Internet settings, their
//   bypass list and PAC script), with loopback hosts always direct, as Windows itself has them.
//   Elsewhere it is the environment: "http_proxy" for http and "https_proxy" (else "http_proxy")
//   for https, lower case before upper case, and "no_proxy"/"NO_PROXY" naming the hosts that go
//   direct. Nothing else bypasses the proxy there: a loopback host goes through it unless
//   "no_proxy" names it.
// None: every request goes direct.
// Explicit: every request goes through `url`, loopback hosts included; "no_proxy" is not read.
struct ProxySettings
{
    enum class Mode { System, None, Explicit };
    Mode mode = Mode::System;
    QUrl url; // Explicit: http://HOST[:PORT]
    // Credentials given from outside (--proxy-user and HOLLYVANE_PROXY_PASSWORD), or empty. They
    // live in memory only: never written to disk or to the log.
    QString user;
    QString password;
    // Asks the user for the credentials of `proxy` ("HOST:PORT") after those known were refused;
    // false when the user declines. Unset: nobody to ask (a silent installation).
    std::function<bool(const QString &proxy, QString *user, QString *password)> ask;
};

// The build's proxy setting (HOLLYVANE_PROXY): empty for the system's configuration, "none" for
// no proxy, else the proxy's address. Sets `error` and gives the system's when it is no address.
ProxySettings ProxySettingsFromText(const QString &text, QString *error = nullptr);

// A proxy from the form the environment and the command line give it: "http://HOST[:PORT]" or
// "HOST[:PORT]" (port 8080 when none is given), or a SOCKS 5 proxy "socks5://HOST[:PORT]" (1080),
// with the user and password it names; NoProxy when the text is empty or names another kind.
QNetworkProxy ProxyFromText(const QString &text);

// Whether the "no_proxy" list `list` names the host of `url`: entries are separated by commas or
// blanks; "*" names every host; "example.com" and ".example.com" name that host and every host
// below it; an entry may end in ":PORT" (then only that port matches); "10.0.0.0/8" names the
// addresses of a subnet; an IPv6 address may stand in brackets. Case does not matter.
bool NoProxyNames(const QString &list, const QUrl &url);

// The environment's proxy for `url` (see ProxySettings), NoProxy for direct.
QNetworkProxy EnvironmentProxy(const QUrl &url, const QProcessEnvironment &environment);

// The proxy a request for `url` takes under `settings` (NoProxy: direct).
QNetworkProxy ChooseProxy(const ProxySettings &settings, const QUrl &url);

// For the log: "proxy HOST:PORT" or "direct"; never the credentials.
QString DescribeProxy(const QNetworkProxy &proxy);

// The factory a QNetworkAccessManager asks for each request. Set on the manager itself, so that
// Qt's own rule for the application's proxy (loopback always direct) does not apply: the rules
// above are the only ones.
class ProxyChoice final : public QNetworkProxyFactory
{
public:
    explicit ProxyChoice(const ProxySettings &settings);
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    ProxySettings m_settings;
};
