#pragma once

// Shared pieces of the worker tests: the HTTP fixture process, a tinyproxy process, and a
// worker subclass that points the build settings at them and records every result message.

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include "worker/bkinstallthread.h"

struct ResultMessage
{
    int id = 0;
    QJsonObject object;
    QString text;

    int code() const { return object.value(QStringLiteral("code")).toInt(-99); }
    QString error() const { return object.value(QStringLiteral("error")).toString(); }
    QString message() const { return object.value(QStringLiteral("message")).toString(); }
    qint64 total() const { return static_cast<qint64>(object.value(QStringLiteral("total")).toDouble(-99)); }
    qint64 recv() const { return static_cast<qint64>(object.value(QStringLiteral("recv")).toDouble(-99)); }
};

class TestWorker final : public BKInstallThread
{
public:
    // With the build's settings, but a retry pause of 100 ms, plain HTTP and no trusted key: a
    // test sets the host, the download folder and the key it needs through Settings().
    explicit TestWorker(const QString &installPath);

    using BKInstallThread::DownloadFile;
    using BKInstallThread::GetDownloadUrl;
    using BKInstallThread::IsSafeFileName;
    using BKInstallThread::Settings;
    using BKInstallThread::UnZipFile;

    // Every message so far, in emission order.
    QList<ResultMessage> messages() const;
    // A readable summary for failure output: "1002:0 1002:0 1003:-1(安装包签名无效)".
    QString summary() const;

private:
    mutable QMutex m_mutex;
    QList<ResultMessage> m_messages;
};

// The Python HTTP server of httpfixture.py on a free port of 127.0.0.1.
class HttpFixture final
{
public:
    HttpFixture() = default;
    ~HttpFixture();
    Q_DISABLE_COPY(HttpFixture)

    // Starts the server with `routes` (see httpfixture.py) and, optionally, a folder of static
    // files; with a certificate and its key it speaks HTTPS.
    bool start(const QJsonObject &routes, const QString &root = QString(), const QString &tlsCertificate = QString(),
               const QString &tlsKey = QString());
    void setRoutes(const QJsonObject &routes);
    int port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString url(const QString &path) const { return QStringLiteral("%1://%2%3").arg(m_scheme, host(), path); }
    // `route` with "%1" in its Location header replaced by this server's address (scheme and host).
    QJsonObject withAddress(QJsonObject route) const;
    // The paths of the requests received so far.
    QStringList requests();
    // The User-Agent headers of the requests received so far, in the same order.
    QStringList userAgents();
    // "Range If-Range" of each request so far ("-" for a header not sent), in order.
    QStringList ranges();
    // The body bytes the server wrote so far, over all answers.
    qint64 sentBytes();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_scheme = QStringLiteral("http");
    QByteArray m_pending;
    QStringList m_requests;
    QStringList m_userAgents;
    QStringList m_ranges;
    qint64 m_sent = 0;

    void readOutput();
};

// tinyproxy on a free port of 127.0.0.1, logging every request. It passes every request on to
// `upstreamPort` of 127.0.0.1 (an httpfixture.py server), whatever host the request names, or,
// with 0, to the host the request names (CONNECT included). With `basicAuth` ("USER PASSWORD")
// it asks for those credentials (407).
class ProxyFixture final
{
public:
    ProxyFixture() = default;
    ~ProxyFixture();
    Q_DISABLE_COPY(ProxyFixture)

    bool start(int upstreamPort, const QString &basicAuth = QString());
    // squid instead, direct to the host each request names, asking for Basic credentials
    // (`user`, `password`) and answering wrong ones with 407 again (tinyproxy answers them with
    // 401). False when squid is missing or does not start.
    bool startSquid(const QString &user, const QString &password);
    static bool haveSquid();
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QByteArray log() const;
    // The requests the proxy passed on ("GET http://127.0.0.1:4242/p.zip", "CONNECT
    // 127.0.0.1:4243"), in order.
    QStringList requests() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    bool m_squid = false;
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A JSON route of httpfixture.py.
QJsonObject Route(int status, const QString &body, const QString &mode = QStringLiteral("normal"), int after = 0);
