#pragma once

// nginx as a test server for the worker tests: a real static host with ranges, whose access log
// tells what each run fetched.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include "testfiles.h"
#include "workertestsupport.h"

// nginx on a free port of 127.0.0.1 serving `root`; every request is logged with the bytes of
// its body. A range request for /windows/packages/tampered.zip is answered from
// root/tampered/tampered.zip (a copy with one record changed, the same size and time, so the
// same validator): an edge that serves a stale or mixed copy for ranges only.
class NginxFixture final
{
public:
    NginxFixture() = default;
    ~NginxFixture()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(10000);
            }
        }
    }
    Q_DISABLE_COPY(NginxFixture)

    bool start(const QString &root)
    {
        m_port = FreePort();
        const QString conf = m_dir.filePath(QStringLiteral("nginx.conf"));
        QDir().mkpath(m_dir.filePath(QStringLiteral("tmp")));
        m_log = m_dir.filePath(QStringLiteral("access.log"));
        const QString text
            = QStringLiteral("%1worker_processes 1;\n"
                             "daemon off;\n"
                             "pid %2/nginx.pid;\n"
                             "error_log %2/error.log warn;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "    log_format bytes '$request_uri $status $body_bytes_sent \"$http_range\"';\n"
                             "    access_log %3 bytes;\n"
                             "    default_type application/zip;\n"
                             "    client_body_temp_path %2/tmp;\n"
                             "    proxy_temp_path %2/tmp;\n"
                             "    fastcgi_temp_path %2/tmp;\n"
                             "    uwsgi_temp_path %2/tmp;\n"
                             "    scgi_temp_path %2/tmp;\n"
                             "    server {\n"
                             "        listen 127.0.0.1:%4;\n"
                             "        root %5;\n"
                             "        location = /windows/packages/tampered.zip {\n"
                             "            if ($http_range) { rewrite ^ /tampered/tampered.zip break; }\n"
                             "        }\n"
                             "    }\n"
                             "}\n")
                  .arg(geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), m_dir.path(), m_log)
                  .arg(m_port)
                  .arg(root);
        if (!WriteTestFile(conf, text.toUtf8()))
            return false;
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("nginx"), {QStringLiteral("-c"), conf, QStringLiteral("-p"), m_dir.path()});
        if (!m_process.waitForStarted(10000))
            return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_port));
            if (socket.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString url() const { return QStringLiteral("http://") + host(); }

    // Marks the log's end: the counts below are of the requests after it.
    void mark() { m_mark = QFileInfo(m_log).size(); }
    // The requests for `path` since the mark: their body bytes in all, and how many there were.
    qint64 bytesSent(const QString &path, int *requests = nullptr, QStringList *lines = nullptr) const
    {
        // nginx writes the line once the answer is sent; the worker may have read it first.
        QThread::msleep(200);
        QFile file(m_log);
        qint64 total = 0;
        int count = 0;
        if (file.open(QIODevice::ReadOnly) && file.seek(m_mark)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                if (fields.size() < 3 || QString::fromUtf8(fields.at(0)) != path)
                    continue;
                total += fields.at(2).toLongLong();
                ++count;
                if (lines)
                    *lines << QString::fromUtf8(line);
            }
        }
        if (requests)
            *requests = count;
        return total;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_log;
    int m_port = 0;
    qint64 m_mark = 0;
};
