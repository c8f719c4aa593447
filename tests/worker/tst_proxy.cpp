// The proxy of HttpTransfer's requests: the rules of the environment alone, and transfers through
// real tinyproxy processes on 127.0.0.1 (open, asking for Basic credentials, CONNECT for HTTPS).

#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"
#include "worker/httptransfer.h"
#include "worker/proxychoice.h"
#include "worker/trace.h"
#include "workertestsupport.h"

namespace {

// The trace lines of HttpTransfer, as the log would hold them; shown as well with HV_SHOW_TRACE=1.
QStringList g_sendLines;
QtMessageHandler g_previousHandler = nullptr;

void CaptureTrace(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(TraceStart("HttpTransfer::")))
        g_sendLines << message;
    if (qEnvironmentVariableIsSet("HV_SHOW_TRACE") || !message.startsWith(TraceStart("HttpTransfer::")))
        g_previousHandler(type, context, message);
}

const char *const ProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

// "NAME=VALUE" entries into the process environment, "PROXY" standing for `proxy`.
void SetEnvironment(const QStringList &entries, const QString &proxy)
{
    for (const char *name : ProxyVariables)
        qunsetenv(name);
    for (const QString &entry : entries) {
        const QString value = entry.section(QLatin1Char('='), 1).replace(QLatin1String("PROXY"), proxy);
        qputenv(entry.section(QLatin1Char('='), 0, 0).toLatin1().constData(), value.toUtf8());
    }
}

HttpTransfer::Settings FastSettings(ProxySettings::Mode mode, const QString &proxyUrl)
{
    HttpTransfer::Settings settings;
    settings.firstPause = 50;
    settings.transferTimeout = 10000;
    settings.proxy.mode = mode;
    if (mode == ProxySettings::Mode::Explicit)
        settings.proxy.url = QUrl(proxyUrl);
    return settings;
}

QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A package route for `file` of `size` bytes that cuts its first answer halfway and answers ranges.
QJsonObject CutPackage(const QString &file, int size)
{
    return QJsonObject {{QStringLiteral("bodyFile"), file},
                        {QStringLiteral("ranges"), true},
                        {QStringLiteral("cuts"), QJsonArray {size / 2}}};
}

// What a transfer of the whole and of a range brought.
struct Fetched
{
    bool whole = false;
    bool range = false;
    QByteArray bytes;
    QByteArray rangeBytes;
};

Fetched FetchWholeAndRange(HttpTransfer *transfer)
{
    Fetched fetched;
    fetched.whole = transfer->Get(
        [&](qint64, const char *data, qint64 size) {
            fetched.bytes.append(data, static_cast<int>(size));
            return true;
        },
        [&] {
            fetched.bytes.clear();
            return true;
        });
    if (fetched.whole)
        fetched.range = transfer->GetRange(
            10, 99,
            [&](qint64, const char *data, qint64 size) {
                fetched.rangeBytes.append(data, static_cast<int>(size));
                return true;
            },
            [&] {
                fetched.rangeBytes.clear();
                return true;
            });
    return fetched;
}

const int PackageSize = 300000;

} // namespace

Q_DECLARE_METATYPE(ProxySettings::Mode)

class tst_Proxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void environmentRules_data();
    void environmentRules();
    void throughOpenProxy_data();
    void throughOpenProxy();
    void credentials_data();
    void credentials();
    void httpsThroughConnect_data();
    void httpsThroughConnect();

private:
    bool haveTinyproxy() const { return !QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty(); }

    QTemporaryDir m_dir;
    QByteArray m_package;
    QString m_packageFile;
    QString m_certs; // testcerts.py's folder; empty when the certificates could not be made
};

void tst_Proxy::initTestCase()
{
    g_previousHandler = qInstallMessageHandler(CaptureTrace);
    m_package = RandomBytes(PackageSize);
    m_packageFile = m_dir.filePath(QStringLiteral("package.bin"));
    QVERIFY(WriteTestFile(m_packageFile, m_package));

    const QString certs = m_dir.filePath(QStringLiteral("certs"));
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("python3"), {QStringLiteral(HV_TEST_CERTS), certs});
    if (tool.waitForFinished(120000) && tool.exitCode() == 0) {
        m_certs = certs;
        // Trusted in this process only.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(certs + QStringLiteral("/ca.pem")));
        QSslConfiguration::setDefaultConfiguration(tls);
    } else {
        qWarning() << "no test certificates:" << tool.readAll();
    }
}

void tst_Proxy::init()
{
    SetEnvironment({}, QString());
    g_sendLines.clear();
    HttpTransfer::ForgetProxyLogins();
}

void tst_Proxy::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

void tst_Proxy::environmentRules_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // DescribeProxy's text

    const QString direct = QStringLiteral("direct");
    const QString p1 = QStringLiteral("proxy p1.test:3128");
    const QString u = QStringLiteral("http://update.example.com/windows/update/updateInfo");
    QTest::newRow("nothing set") << QStringList() << u << direct;
    QTest::newRow("http_proxy") << QStringList {"http_proxy=http://p1.test:3128"} << u << p1;
    QTest::newRow("HTTP_PROXY, no scheme") << QStringList {"HTTP_PROXY=p1.test:3128"} << u << p1;
    QTest::newRow("lower case first") << QStringList {"http_proxy=p1.test:3128", "HTTP_PROXY=p2.test:1"} << u << p1;
    QTest::newRow("port 8080 when none") << QStringList {"http_proxy=http://p1.test/"} << u
                                         << QStringLiteral("proxy p1.test:8080");
    QTest::newRow("https_proxy for https") << QStringList {"http_proxy=p2.test:1", "https_proxy=p1.test:3128"}
                                           << QStringLiteral("https://cdn.test/p.zip") << p1;
    QTest::newRow("HTTPS_PROXY for https")
        << QStringList {"HTTPS_PROXY=p1.test:3128"} << QStringLiteral("https://cdn.test/p.zip") << p1;
    QTest::newRow("https falls back to http_proxy")
        << QStringList {"http_proxy=p1.test:3128"} << QStringLiteral("https://cdn.test/p.zip") << p1;
    QTest::newRow("https_proxy is not for http") << QStringList {"https_proxy=p1.test:3128"} << u << direct;
    QTest::newRow("another kind of proxy") << QStringList {"http_proxy=ftp://p1.test:21"} << u << direct;
    QTest::newRow("loopback goes through")
        << QStringList {"http_proxy=p1.test:3128"} << QStringLiteral("http://127.0.0.1:8765/") << p1;
    QTest::newRow("no_proxy names the address") << QStringList {"http_proxy=p1.test:3128", "no_proxy=127.0.0.1"}
                                                << QStringLiteral("http://127.0.0.1:8765/") << direct;
    QTest::newRow("NO_PROXY, localhost") << QStringList {"http_proxy=p1.test:3128", "NO_PROXY=localhost"}
                                         << QStringLiteral("http://LocalHost:8765/") << direct;
    QTest::newRow("no_proxy names the domain")
        << QStringList {"http_proxy=p1.test:3128", "no_proxy=example.com"} << u << direct;
    QTest::newRow("no_proxy with a leading dot")
        << QStringList {"http_proxy=p1.test:3128", "no_proxy=.example.com"} << u << direct;
    QTest::newRow("no_proxy suffix at a dot only")
        << QStringList {"http_proxy=p1.test:3128", "no_proxy=ample.com"} << u << p1;
    QTest::newRow("no_proxy with the port") << QStringList {"http_proxy=p1.test:3128", "no_proxy=127.0.0.1:8765"}
                                            << QStringLiteral("http://127.0.0.1:8765/") << direct;
    QTest::newRow("no_proxy with another port") << QStringList {"http_proxy=p1.test:3128", "no_proxy=127.0.0.1:80"}
                                                << QStringLiteral("http://127.0.0.1:8765/") << p1;
    QTest::newRow("no_proxy subnet") << QStringList {"http_proxy=p1.test:3128", "no_proxy=10.0.0.0/8"}
                                     << QStringLiteral("http://10.20.30.40/") << direct;
    QTest::newRow("no_proxy IPv6") << QStringList {"http_proxy=p1.test:3128", "no_proxy=[::1]"}
                                   << QStringLiteral("http://[::1]:8765/") << direct;
    QTest::newRow("no_proxy list with blanks")
        << QStringList {"http_proxy=p1.test:3128", "no_proxy=a.test, 127.0.0.1 b.test"}
        << QStringLiteral("http://127.0.0.1/") << direct;
    QTest::newRow("no_proxy *") << QStringList {"http_proxy=p1.test:3128", "no_proxy=*"} << u << direct;
}

void tst_Proxy::environmentRules()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, url);
    QFETCH(QString, expected);

    QProcessEnvironment values;
    for (const QString &entry : environment)
        values.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    QCOMPARE(DescribeProxy(EnvironmentProxy(QUrl(url), values)), expected);
}

void tst_Proxy::throughOpenProxy_data()
{
    QTest::addColumn<ProxySettings::Mode>("mode");
    QTest::addColumn<QStringList>("environment"); // PROXY: the proxy's address
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("http_proxy: the loopback server through the proxy")
        << ProxySettings::Mode::System << QStringList {"http_proxy=PROXY"} << true;
    QTest::newRow("HTTP_PROXY") << ProxySettings::Mode::System << QStringList {"HTTP_PROXY=PROXY"} << true;
    QTest::newRow("no_proxy names the server: direct")
        << ProxySettings::Mode::System << QStringList {"http_proxy=PROXY", "NO_PROXY=localhost,127.0.0.1"} << false;
    QTest::newRow("--proxy: through it, no_proxy not read")
        << ProxySettings::Mode::Explicit << QStringList {"no_proxy=*"} << true;
    QTest::newRow("--no-proxy: direct") << ProxySettings::Mode::None << QStringList {"http_proxy=PROXY"} << false;
}

// The whole resource cut halfway and resumed, then a range: every request through the proxy or
// none, and the trace names the way of each.
void tst_Proxy::throughOpenProxy()
{
    QFETCH(ProxySettings::Mode, mode);
    QFETCH(QStringList, environment);
    QFETCH(bool, throughProxy);
    if (!haveTinyproxy())
        QSKIP("tinyproxy is not installed (Debian package tinyproxy)");

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), CutPackage(m_packageFile, PackageSize)}}));
    ProxyFixture proxy;
    QVERIFY2(proxy.start(0), "tinyproxy cannot be started");
    SetEnvironment(environment, proxy.url());

    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), FastSettings(mode, proxy.url()));
    const Fetched fetched = FetchWholeAndRange(&transfer);
    SetEnvironment({}, QString());
    QVERIFY2(fetched.whole && fetched.range, qPrintable(transfer.ErrorString()));
    QVERIFY2(fetched.bytes == m_package, "the body differs");
    QCOMPARE(fetched.rangeBytes, m_package.mid(10, 90));

    // A resume and a range, each with the first answer's validator.
    const QStringList ranges = server.ranges();
    QCOMPARE(ranges.size(), 3);
    QVERIFY2(ranges.at(1).startsWith(QStringLiteral("bytes=%1-%2 \"").arg(PackageSize / 2).arg(PackageSize - 1)),
             qPrintable(ranges.at(1)));
    QVERIFY2(ranges.at(2).startsWith(QLatin1String("bytes=10-99 \"")), qPrintable(ranges.at(2)));

    const QString way
        = throughProxy ? QStringLiteral("proxy 127.0.0.1:%1").arg(proxy.port()) : QStringLiteral("direct");
    const QString target = QStringLiteral("GET %1").arg(server.url(QStringLiteral("/p.zip")));
    const QStringList expected = throughProxy ? QStringList {target, target, target} : QStringList();
    QCOMPARE(proxy.requests(), expected);
    const QStringList sends = g_sendLines.filter(TraceStart("HttpTransfer::Send"));
    QCOMPARE(sends.size(), 3);
    for (const QString &line : sends)
        QVERIFY2(line.endsWith(QStringLiteral("\"%1\"").arg(way)), qPrintable(line));
}

void tst_Proxy::credentials_data()
{
    QTest::addColumn<bool>("squid"); // else tinyproxy, which answers wrong credentials with 401
    QTest::addColumn<ProxySettings::Mode>("mode");
    QTest::addColumn<QString>("proxyVariable"); // http_proxy's value, PROXY the proxy's host:port
    QTest::addColumn<QString>("user"); // given from outside
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("answers"); // the user's answers when asked, in turn: "USER:PASSWORD" or "-"
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("asked");

    const auto explicitMode = ProxySettings::Mode::Explicit;
    QTest::newRow("tinyproxy: --proxy-user and its password") << false << explicitMode << QString() << "hv"
                                                              << "s3cret" << QStringList() << true << 0;
    QTest::newRow("squid: --proxy-user and its password") << true << explicitMode << QString() << "hv"
                                                          << "s3cret" << QStringList() << true << 0;
    QTest::newRow("squid: credentials in http_proxy")
        << true << ProxySettings::Mode::System << QStringLiteral("http://hv:s3cret@PROXY") << QString() << QString()
        << QStringList() << true << 0;
    QTest::newRow("squid: wrong password, nobody to ask: 407") << true << explicitMode << QString() << "hv"
                                                               << "wrong" << QStringList() << false << 0;
    QTest::newRow("squid: none given, nobody to ask: 407")
        << true << explicitMode << QString() << QString() << QString() << QStringList() << false << 0;
    QTest::newRow("squid: wrong password, then the user's") << true << explicitMode << QString() << "hv"
                                                            << "wrong" << QStringList {"hv:s3cret"} << true << 1;
    QTest::newRow("squid: asked, wrong, asked again, declined")
        << true << explicitMode << QString() << QString() << QString() << QStringList {"hv:nope", "-"} << false << 2;
}

// Two transfers (the update information, then the package with a resume and a range): the
// credentials are asked for at most once, and never reach the trace.
void tst_Proxy::credentials()
{
    QFETCH(bool, squid);
    QFETCH(ProxySettings::Mode, mode);
    QFETCH(QString, proxyVariable);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QStringList, answers);
    QFETCH(bool, ok);
    QFETCH(int, asked);
    if (!haveTinyproxy())
        QSKIP("tinyproxy is not installed (Debian package tinyproxy)");

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/info"), Route(200, QStringLiteral("{}"))},
                          {QStringLiteral("/p.zip"), CutPackage(m_packageFile, PackageSize)}}));
    if (squid && !ProxyFixture::haveSquid())
        QSKIP("squid is not installed (Debian package squid)");
    ProxyFixture proxy;
    QVERIFY2(squid ? proxy.startSquid(QStringLiteral("hv"), QStringLiteral("s3cret"))
                   : proxy.start(0, QStringLiteral("hv s3cret")),
             "the proxy cannot be started");
    if (!proxyVariable.isEmpty())
        qputenv("http_proxy", QString(proxyVariable).replace(QLatin1String("PROXY"), proxy.url().mid(7)).toUtf8());

    HttpTransfer::Settings settings = FastSettings(mode, proxy.url());
    settings.proxy.user = user;
    settings.proxy.password = password;
    int askedCount = 0;
    QStringList askedFor;
    if (!answers.isEmpty()) {
        settings.proxy.ask = [&](const QString &name, QString *answerUser, QString *answerPassword) {
            askedFor << name;
            QThread::msleep(4500);
            const QString answer = answers.value(askedCount++, QStringLiteral("-"));
            if (answer == QLatin1String("-"))
                return false;
            *answerUser = answer.section(QLatin1Char(':'), 0, 0);
            *answerPassword = answer.section(QLatin1Char(':'), 1);
            return true;
        };
    }

    // As the update information is asked: one attempt, within a time limit that the user's
    // answer takes longer than. No time limit runs while the question waits.
    HttpTransfer::Settings infoSettings = settings;
    infoSettings.deadline = 4000;
    infoSettings.maxAttempts = 1;
    HttpTransfer info(QUrl(server.url(QStringLiteral("/info"))), infoSettings);
    QByteArray body;
    const bool infoOk = info.Get(
        [&](qint64, const char *data, qint64 size) {
            body.append(data, static_cast<int>(size));
            return true;
        },
        [&] {
            body.clear();
            return true;
        });
    QCOMPARE(askedCount, asked);
    for (const QString &name : qAsConst(askedFor))
        QCOMPARE(name, QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
    if (!ok) {
        QVERIFY(!infoOk);
        QCOMPARE(info.LastFailure(), HttpTransfer::Failure::ProxyAuth);
        QCOMPARE(info.ErrorString(), ProxyAuthenticationText(QStringLiteral("127.0.0.1:%1").arg(proxy.port())));
        QVERIFY(IsProxyAuthenticationText(info.ErrorString()));
        QVERIFY2(server.requests().isEmpty(), qPrintable(server.requests().join(QLatin1Char(' '))));
        return;
    }
    QVERIFY2(infoOk, qPrintable(info.ErrorString()));
    QCOMPARE(body, QByteArray("{}"));

    HttpTransfer package(QUrl(server.url(QStringLiteral("/p.zip"))), settings);
    const Fetched fetched = FetchWholeAndRange(&package);
    qunsetenv("http_proxy");
    QVERIFY2(fetched.whole && fetched.range, qPrintable(package.ErrorString()));
    QVERIFY2(fetched.bytes == m_package, "the body differs");
    QCOMPARE(fetched.rangeBytes, m_package.mid(10, 90));
    QCOMPARE(askedCount, asked);
    QCOMPARE(server.requests().size(), 4);
    QCOMPARE(server.ranges().size(), 4);

    const QString target = QStringLiteral("GET %1").arg(server.url(QStringLiteral("/p.zip")));
    QVERIFY2(proxy.requests().endsWith(target) && proxy.requests().count(target) >= 3,
             qPrintable(proxy.requests().join(QLatin1Char('\n'))));
    for (const QString &line : qAsConst(g_sendLines)) {
        QVERIFY2(!line.contains(QLatin1String("s3cret")) && !line.contains(QLatin1String("nope")), qPrintable(line));
    }
}

void tst_Proxy::httpsThroughConnect_data()
{
    QTest::addColumn<QString>("certificate"); // of testcerts.py
    QTest::addColumn<bool>("basicAuth");
    QTest::addColumn<int>("failure"); // HttpTransfer::Failure

    QTest::newRow("trusted, open proxy") << "server" << false << static_cast<int>(HttpTransfer::Failure::None);
    QTest::newRow("trusted, proxy with credentials")
        << "server" << true << static_cast<int>(HttpTransfer::Failure::None);
    QTest::newRow("untrusted: refused as without a proxy")
        << "rogue" << false << static_cast<int>(HttpTransfer::Failure::Tls);
    QTest::newRow("expired: refused as without a proxy")
        << "expired" << false << static_cast<int>(HttpTransfer::Failure::Tls);
}

void tst_Proxy::httpsThroughConnect()
{
    QFETCH(QString, certificate);
    QFETCH(bool, basicAuth);
    QFETCH(int, failure);
    if (!haveTinyproxy())
        QSKIP("tinyproxy is not installed (Debian package tinyproxy)");
    if (m_certs.isEmpty())
        QSKIP("no test certificates (python3-cryptography)");

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), CutPackage(m_packageFile, PackageSize)}}, QString(),
                         m_certs + QLatin1Char('/') + certificate + QStringLiteral(".pem"),
                         m_certs + QLatin1Char('/') + certificate + QStringLiteral(".key")));
    ProxyFixture proxy;
    QVERIFY2(proxy.start(0, basicAuth ? QStringLiteral("hv pass") : QString()), "tinyproxy cannot be started");
    qputenv("https_proxy", proxy.url().toUtf8());
    HttpTransfer::Settings settings = FastSettings(ProxySettings::Mode::System, QString());
    if (basicAuth) {
        settings.proxy.user = QStringLiteral("hv");
        settings.proxy.password = QStringLiteral("pass");
    }

    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), settings);
    const Fetched fetched = FetchWholeAndRange(&transfer);
    qunsetenv("https_proxy");
    QCOMPARE(static_cast<int>(transfer.LastFailure()), failure);
    const QString tunnel = QStringLiteral("CONNECT 127.0.0.1:%1").arg(server.port());
    QVERIFY2(proxy.requests().contains(tunnel), qPrintable(proxy.requests().join(QLatin1Char('\n'))));
    if (failure != static_cast<int>(HttpTransfer::Failure::None)) {
        QVERIFY(!fetched.whole);
        QVERIFY(server.requests().isEmpty());
        return;
    }
    QVERIFY2(fetched.whole && fetched.range, qPrintable(transfer.ErrorString()));
    QVERIFY2(fetched.bytes == m_package, "the body differs");
    QCOMPARE(fetched.rangeBytes, m_package.mid(10, 90));
    QCOMPARE(server.ranges().size(), 3);
    // Every request went through a tunnel of the proxy, none to the server past it.
    for (const QString &request : proxy.requests())
        QVERIFY2(request == tunnel, qPrintable(request));
}

QTEST_GUILESS_MAIN(tst_Proxy)
#include "tst_proxy.moc"
