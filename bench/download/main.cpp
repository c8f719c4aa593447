// hollyvane-download-bench URL
//
// Downloads URL with the install worker's download step, on the worker's own thread, while the
// main thread receives the result messages through the same queued connection as the installer
// window and reads each one as JSON. Prints the time, the throughput and the number and rate of
// the 1002 progress messages. The package lands where an installation puts it: in a file of the
// worker's own in this program's folder, which has no name and goes when the program ends.
// Exit status: 0 when the download succeeded, 1 when it failed, 2 for a wrong command line.

#include "bench/download/downloadonlythread.h"

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

struct ProgressTally
{
    qint64 progressCount = 0;
    qint64 failureCount = 0;
    qint64 otherCount = 0;
    qint64 lastReceived = -1;
    qint64 lastTotal = -1;
    bool receivedWentBack = false;
    QString failure;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: hollyvane-download-bench URL\n");
        return 2;
    }

    DownloadOnlyThread worker(arguments.at(1));
    ProgressTally tally;
    // The receiver lives on the main thread, so every message crosses threads queued, as in the installer.
    QObject::connect(&worker, &BKInstallThread::netReqFinish, &app, [&tally](int id, const QString &data) {
        const QJsonObject message = QJsonDocument::fromJson(data.toUtf8()).object();
        if (id != 1002) {
            ++tally.otherCount;
        } else if (message.value(QStringLiteral("code")).toInt(-1) != 0) {
            ++tally.failureCount;
            tally.failure = message.value(QStringLiteral("error")).toString();
        } else {
            const qint64 received = message.value(QStringLiteral("recv")).toVariant().toLongLong();
            if (received < tally.lastReceived)
                tally.receivedWentBack = true;
            tally.lastReceived = received;
            tally.lastTotal = message.value(QStringLiteral("total")).toVariant().toLongLong();
            ++tally.progressCount;
        }
    });
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);

    QElapsedTimer timer;
    timer.start();
    worker.start();
    app.exec();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    worker.wait();

    const double mebibytes = static_cast<double>(tally.lastReceived > 0 ? tally.lastReceived : 0) / (1024.0 * 1024.0);
    std::printf("downloaded %lld bytes of %lld in %.3f s (%.1f MiB/s); %lld progress messages, %.0f per second, "
                "%.1f KiB per message%s\n",
                static_cast<long long>(tally.lastReceived), static_cast<long long>(tally.lastTotal), seconds,
                seconds > 0 ? mebibytes / seconds : 0.0, static_cast<long long>(tally.progressCount),
                seconds > 0 ? static_cast<double>(tally.progressCount) / seconds : 0.0,
                tally.progressCount > 0 ? mebibytes * 1024.0 / static_cast<double>(tally.progressCount) : 0.0,
                tally.receivedWentBack ? "; \"recv\" went backwards" : "");
    std::printf("bytes=%lld seconds=%.6f messages=%lld result=%s\n", static_cast<long long>(tally.lastReceived),
                seconds, static_cast<long long>(tally.progressCount), worker.succeeded() ? "ok" : "failed");
    if (tally.failureCount > 0 || tally.otherCount > 0)
        std::printf("failure messages: %lld (%s); other messages: %lld\n", static_cast<long long>(tally.failureCount),
                    qPrintable(tally.failure), static_cast<long long>(tally.otherCount));
    return worker.succeeded() && !tally.receivedWentBack ? 0 : 1;
}
