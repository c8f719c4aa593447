/*
 * Runs an installer worker against local servers and records what each side saw. The worker
 * subclass stores each result signal it emits, while the fixtures start child processes: a Python
 * HTTP server driven by a JSON routes file, and a tinyproxy or squid proxy configured in a folder
 * of its own. Each start call returns only when its server has reported itself ready, or false on
 * failure. The HTTP server's traffic is then read from its standard output, the proxy's from its
 * log file, so tests can compare requests made with results reported.
 */
#include "workertestsupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

// Starts from the values Build() gives and overrides just the ones below, so a new field in
// InstallerSettings reaches the tests with its normal value unless it is set here.
InstallerSettings TestSettings()
{
    InstallerSettings settings = InstallerSettings::Build();
    settings.updateHost.clear();
    settings.updateScheme = QStringLiteral("http");
    settings.retryPause = 100;
    settings.downloadFolder.clear();
    settings.trustedKeys = {QByteArray()};
    return settings;
}

} // namespace

TestWorker::TestWorker(const QString &installPath)
    : BKInstallThread(installPath, TestSettings())
{
    // Direct: the messages are recorded on the emitting thread, in emission order.
    connect(
        this, &BKInstallThread::netReqFinish, this,
        [this](int id, const QString &data) {
            // Text that isn't a JSON object leaves object empty, while the raw string is still
            // kept in text. Parsing comes before the lock, so the mutex is held just for the
            // append.
            ResultMessage message;
            message.id = id;
            message.text = data;
            message.object = QJsonDocument::fromJson(data.toUtf8()).object();
            QMutexLocker locker(&m_mutex);
            m_messages.append(message);
        },
        Qt::DirectConnection);
}

// Returns a copy taken under the lock, since the worker may append from its own thread while a
// test is reading.
QList<ResultMessage> TestWorker::messages() const
{
    QMutexLocker locker(&m_mutex);
    return m_messages;
}

// Gives one part per message in emission order, with the error text added when the code isn't 0.
// Messages 3 with code 0 and 4 with code 2 and error "no file" give "3:0 4:2(no file)". It works
// on the copy from messages(), so the lock isn't held while the text is built.
QString TestWorker::summary() const
{
    QStringList parts;
    for (const ResultMessage &m : messages()) {
        QString part = QStringLiteral("%1:%2").arg(m.id).arg(m.code());
        if (m.code() != 0)
            part += QStringLiteral("(%1)").arg(m.error());
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

HttpFixture::~HttpFixture()
{
    // Waiting after the kill lets the child be reaped before the QProcess member is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

// Replaces the whole routes file, so routes left out of the new object are gone.
void HttpFixture::setRoutes(const QJsonObject &routes)
{
    QFile file(m_dir.filePath(QStringLiteral("routes.json")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(routes).toJson());
}

// Launches the server and blocks until it prints its port. The routes are written before that port
// is known, so a route that needs the server's own address can be set only afterwards.
bool HttpFixture::start(const QJsonObject &routes, const QString &root, const QString &tlsCertificate,
                        const QString &tlsKey)
{
    setRoutes(routes);
    QStringList arguments {QStringLiteral(HV_HTTP_FIXTURE), m_dir.filePath(QStringLiteral("routes.json"))};
    if (!root.isEmpty())
        arguments << root;
    if (!tlsCertificate.isEmpty()) {
        arguments << QStringLiteral("--tls") << tlsCertificate << tlsKey;
        m_scheme = QStringLiteral("https");
    }
    // Errors go to the test's own stderr, which leaves standard output to the lines parsed here
    // and in readOutput().
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"), arguments);
    if (!m_process.waitForStarted(30000))
        return false;
    QDeadlineTimer deadline(60000);
    // Output may arrive in pieces, so it is gathered until a full line is there. The 60 seconds
    // cover the whole loop, not each wait.
    while (!m_pending.contains('\n')) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
        m_pending += m_process.readAllStandardOutput();
    }
    // Takes just the first line. Bytes after it stay in m_pending, where readOutput() finds them.
    // "PORT 4312" gives 4312; text that isn't a number gives 0 and so false.
    const int end = m_pending.indexOf('\n');
    const QByteArray line = m_pending.left(end);
    m_pending.remove(0, end + 1);
    if (!line.startsWith("PORT "))
        return false;
    m_port = line.mid(5).toInt();
    return m_port > 0;
}

// Waits up to 200 ms for new output, then sorts the complete lines by their prefix. An unfinished
// line stays in m_pending for the next call, and lines with other prefixes, such as requests that
// aren't GET, are dropped.
void HttpFixture::readOutput()
{
    m_process.waitForReadyRead(200);
    m_pending += m_process.readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (line.startsWith("REQUEST GET "))
            m_requests << QString::fromUtf8(line.mid(12));
        else if (line.startsWith("AGENT "))
            m_userAgents << QString::fromUtf8(line.mid(6));
        else if (line.startsWith("RANGE "))
            m_ranges << QString::fromUtf8(line.mid(6)).section(QLatin1Char(' '), 1);
        else if (line.startsWith("SENT "))
            m_sent += line.mid(line.lastIndexOf(' ') + 1).toLongLong();
    }
}

// Fills the "%1" of a Location header with the fixture's own address, so a redirect can lead back
// to this server. Other headers are kept, and a route without any gets an empty "headers" object.
QJsonObject HttpFixture::withAddress(QJsonObject route) const
{
    QJsonObject headers = route.value(QStringLiteral("headers")).toObject();
    const QString location = headers.value(QStringLiteral("Location")).toString();
    if (location.contains(QLatin1String("%1")))
        headers.insert(QStringLiteral("Location"), location.arg(url(QString())));
    route.insert(QStringLiteral("headers"), headers);
    return route;
}

// This getter and the three below first take in pending output, and their results build up over
// the fixture's life instead of being reset per call.
QStringList HttpFixture::requests()
{
    readOutput();
    return m_requests;
}

QStringList HttpFixture::userAgents()
{
    readOutput();
    return m_userAgents;
}

QStringList HttpFixture::ranges()
{
    readOutput();
    return m_ranges;
}

// Adds up the last field of each "SENT" line, so the total covers all requests: lines ending in
// 100 and 250 give 350.
qint64 HttpFixture::sentBytes()
{
    readOutput();
    return m_sent;
}

// Asks the proxy to stop first and kills it only if it is still running after 10 seconds.
ProxyFixture::~ProxyFixture()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
}

// Starts tinyproxy on a free port. An upstreamPort of 0 or less means no upstream proxy, and an
// empty basicAuth means no login; otherwise basicAuth is written as it stands after the
// "BasicAuth" keyword.
bool ProxyFixture::start(int upstreamPort, const QString &basicAuth)
{
    // Another process may take the free port first: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreePort();
        QFile config(m_dir.filePath(QStringLiteral("tinyproxy.conf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nLogFile \"%2\"\nLogLevel Info\n"
                                    "MaxClients 20\nAllow 127.0.0.1\n")
                         .arg(m_port)
                         .arg(m_dir.filePath(QStringLiteral("tinyproxy.log")))
                         .toUtf8());
        if (upstreamPort > 0)
            config.write(QStringLiteral("Upstream http 127.0.0.1:%1\n").arg(upstreamPort).toUtf8());
        if (!basicAuth.isEmpty())
            config.write(QStringLiteral("BasicAuth %1\n").arg(basicAuth).toUtf8());
        config.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        // A program that can't be started at all won't be helped by another port, so this ends the
        // attempts.
        if (!m_process.waitForStarted(30000))
            return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            // A successful connection alone could come from another program on the same port, so
            // tinyproxy's own log line is required too.
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_port));
            if (probe.waitForConnected(2000) && log().contains("Accepting connections"))
                return true;
            QThread::msleep(100);
        }
        // The process must be gone before the next attempt, as a QProcess can't be started again
        // while it runs.
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    return false;
}

namespace {

// Looks in PATH first, then in /usr/sbin, which is often missing from an ordinary user's PATH.
QString SquidProgram()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("squid"));
    return program.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("squid"), {QStringLiteral("/usr/sbin")})
                             : program;
}

} // namespace

// Both the program and the password helper are needed; the helper's path must match the one
// written to squid.conf in startSquid().
bool ProxyFixture::haveSquid()
{
    return !SquidProgram().isEmpty() && QFile::exists(QStringLiteral("/usr/lib/squid/basic_ncsa_auth"));
}

bool ProxyFixture::startSquid(const QString &user, const QString &password)
{
    if (!haveSquid())
        return false;
    // From here on log() and requests() read squid's access log instead of tinyproxy's log.
    m_squid = true;
    // Run as root, squid works as the user "proxy": its folder must be open to it.
    QFile::setPermissions(m_dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    QProcess hash;
    hash.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-1"), password});
    if (!hash.waitForFinished(30000) || hash.exitCode() != 0)
        return false;
    QFile passwords(m_dir.filePath(QStringLiteral("passwd")));
    if (!passwords.open(QIODevice::WriteOnly))
        return false;
    // The line is "user:hash". The newline that openssl prints after the hash ends it.
    passwords.write(user.toUtf8() + ':' + hash.readAllStandardOutput());
    passwords.close();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreePort();
        QFile config(m_dir.filePath(QStringLiteral("squid.conf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Squid applies the first http_access rule that matches, so the allow rule must come
        // before "deny all". The allow rule needs both a local client and a valid login. "%2"
        // stands in several places, and a single arg() fills them all.
        config.write(QStringLiteral("http_port 127.0.0.1:%1\n"
                                    "pid_filename %2/squid.pid\n"
                                    "cache_log %2/cache.log\n"
                                    "access_log stdio:%2/access.log\n"
                                    "coredump_dir %2\n"
                                    "cache deny all\n"
                                    "auth_param basic program /usr/lib/squid/basic_ncsa_auth %2/passwd\n"
                                    "auth_param basic realm hollyvane\n"
                                    "acl login proxy_auth REQUIRED\n"
                                    "http_access allow localhost login\n"
                                    "http_access deny all\n"
                                    "shutdown_lifetime 0 seconds\n")
                         .arg(m_port)
                         .arg(m_dir.path())
                         .toUtf8());
        config.close();
        // The "-N" option keeps squid in the foreground, so m_process is the proxy itself and its
        // state and kill() act on the real server.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // A service name of its own: squids of tests running together share nothing.
        m_process.start(SquidProgram(),
                        {QStringLiteral("-N"), QStringLiteral("-n"), QStringLiteral("hvtest%1").arg(m_port),
                         QStringLiteral("-f"), config.fileName()});
        if (!m_process.waitForStarted(30000))
            return false;
        // Its own listener: another program may have taken the free port first.
        QDeadlineTimer deadline(60000);
        QFile cacheLog(m_dir.filePath(QStringLiteral("cache.log")));
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            // The log can't be opened until squid has created it, which counts as not ready yet.
            // It is reopened and read from the start on each pass.
            if (cacheLog.open(QIODevice::ReadOnly)) {
                const bool listening = cacheLog.readAll().contains("Accepting HTTP Socket connections");
                cacheLog.close();
                if (listening)
                    return true;
            }
            QThread::msleep(100);
        }
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    return false;
}

// Gives empty bytes when the log can't be opened, so callers can poll before the proxy has written
// anything.
QByteArray ProxyFixture::log() const
{
    QFile file(m_dir.filePath(m_squid ? QStringLiteral("access.log") : QStringLiteral("tinyproxy.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns "METHOD URL" strings for either proxy, taken from its log at the time of the call.
QStringList ProxyFixture::requests() const
{
    if (m_squid) {
        // "TIME ELAPSED CLIENT CODE/STATUS BYTES METHOD URL USER ...": those not refused with 407.
        QStringList requests;
        for (const QByteArray &line : log().split('\n')) {
            // simplified() collapses the padding squid puts between columns, so the positions
            // hold. With "TCP_TUNNEL/200" in field 3, "CONNECT" in 5 and "host:443" in 6, the
            // result is "CONNECT host:443". The size check also skips the empty piece after the
            // last newline.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 7 && !fields.at(3).endsWith("/407"))
                requests << QString::fromUtf8(fields.at(5) + ' ' + fields.at(6));
        }
        return requests;
    }
    static const QRegularExpression line(QStringLiteral("Request \\(file descriptor \\d+\\): (\\S+ \\S+)"));
    QStringList requests;
    QRegularExpressionMatchIterator match = line.globalMatch(QString::fromUtf8(log()));
    while (match.hasNext())
        requests << match.next().captured(1);
    return requests;
}

// Listening on port 0 lets the system choose a port. The server closes on return, so the port is
// free but not reserved, which is why callers retry. Returns 0 if listening fails.
int FreePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

// Builds one route entry without headers; withAddress() adds the "headers" key.
QJsonObject Route(int status, const QString &body, const QString &mode, int after)
{
    return QJsonObject {{QStringLiteral("status"), status},
                        {QStringLiteral("body"), body},
                        {QStringLiteral("mode"), mode},
                        {QStringLiteral("after"), after}};
}
