// The log file: what reaches it and the console, its bound, and the previous run's log.

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"
#include "worker/trace.h"
#include "worker/tracelog.h"

namespace {

// What reaches the console: the handler that was there before the log's.
QStringList g_console;
void Console(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_console << text;
}

} // namespace

class tst_TraceLog : public QObject
{
    Q_OBJECT

private slots:
    void logTakesWhatTheConsoleShowsAndMore();
};

void tst_TraceLog::logTakesWhatTheConsoleShowsAndMore()
{
    // The rules keep the trace off the console, as on a user's machine.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    qInstallMessageHandler(Console);
    QTemporaryDir dir;
    const QString log = dir.filePath(QLatin1String(TraceLog::FileName));
    QVERIFY(WriteTestFile(log, "the run before\n"));
    QVERIFY(TraceLog::Install(dir.path()));

    HV_TRACE("BKInstallThread::GetDownloadUrl") << QStringLiteral("answer");
    qInfo() << "unzip => " << QStringLiteral("hollyvane.exe") << 0u;
    qWarning("a warning");
    TraceLog::Note(QStringLiteral("failure 1001: 获取更新信息错误，请联系客服！ | Connection refused"));

    // The console shows what it showed before; the log holds everything, each line with its time.
    QCOMPARE(g_console, (QStringList {QStringLiteral("unzip =>  \"hollyvane.exe\" 0"), QStringLiteral("a warning")}));
    QCOMPARE(ReadTestFile(log + QStringLiteral(".1")), QByteArray("the run before\n"));
    const QStringList lines = QString::fromUtf8(ReadTestFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    const QStringList expected
        = {QStringLiteral("start Hollyvane installer [0-9.]+ \\(HollyvaneSetup/[0-9.]+\\), update server .*"),
           QStringLiteral("debug ========================>    BKInstallThread::GetDownloadUrl \\d+ \"answer\""),
           QStringLiteral("info unzip =>  \"hollyvane.exe\" 0"), QStringLiteral("warning a warning"),
           QStringLiteral("result failure 1001: 获取更新信息错误，请联系客服！ \\| Connection refused")};
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(stamp + expected.at(i)))
                     .match(lines.at(i))
                     .hasMatch(),
                 qPrintable(lines.at(i)));

    // Bounded: past the limit the trace is dropped, warnings and results still come, up to a hard limit.
    const QString line(200, QLatin1Char('x'));
    for (qint64 written = 0; written < TraceLog::MaxLogSize + 100000; written += line.size())
        qDebug().noquote() << line;
    TraceLog::Note(QStringLiteral("failure after a long run"));
    for (qint64 written = 0; written < TraceLog::MaxErrorSize + 100000; written += line.size())
        qWarning().noquote() << line;
    const QByteArray bytes = ReadTestFile(log);
    QVERIFY(bytes.size() <= TraceLog::MaxLogSize + TraceLog::MaxErrorSize);
    QVERIFY(bytes.size() > TraceLog::MaxLogSize);
    QVERIFY(bytes.contains("the log is full: only warnings and failures follow\n"));
    QVERIFY(bytes.contains(" result failure after a long run\n"));
}

QTEST_GUILESS_MAIN(tst_TraceLog)
#include "tst_tracelog.moc"
