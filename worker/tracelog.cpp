/*
 * Keeps the installer's log file and feeds it from Qt's message system. Both ways of starting it
 * go through Start, which opens the file, writes a first line and then hooks in a category filter
 * and a message handler, keeping the earlier ones to pass calls on to. A Qt message runs through
 * Handler into WriteLine and then on to the earlier handler if the console is to show it, while
 * Note goes straight to WriteLine. The mutex guards the file, its byte count and the dropping
 * flag.
 */
#include "worker/tracelog.h"

#include "hollyvane/config.h"
#include "worker/netdiagnostics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>

#include <cstring>

namespace TraceLog {

namespace {

QMutex g_mutex;
QFile *g_file = nullptr;
// Counts the bytes of this run, not the file's size, so a log that is appended to gets the full
// allowance again.
qint64 g_written = 0;
bool g_dropping = false;
QtMessageHandler g_previousHandler = nullptr;
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// What the logging rules let through to the console for the category "default", which the log
// takes in full.
bool g_consoleDebug = true;
bool g_consoleInfo = true;

const char *TypeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "other";
}

// One line: the local time with milliseconds, the kind and the text.
void WriteLine(const char *kind, const QString &text, bool important)
{
    QMutexLocker lock(&g_mutex);
    if (g_file == nullptr)
        return;
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8()
        + ' ' + kind + ' ' + text.toUtf8() + '\n';
    // The hard limit, 2359296 bytes, holds for warnings and failures too.
    if (g_written + line.size() > MaxLogSize + MaxErrorSize)
        return;
    if (!important && g_written + line.size() > MaxLogSize) {
        // The flag lets the note into the file once, not for every dropped line.
        if (!g_dropping) {
            g_dropping = true;
            const QByteArray note = "... the log is full: only warnings and failures follow\n";
            g_written += g_file->write(note);
        }
        return;
    }
    g_written += g_file->write(line);
    // Hands the line to the system at once, so it is not lost if the process crashes.
    g_file->flush();
}

void Filter(QLoggingCategory *category)
{
    // Runs first so that the states read below are what the logging rules decided. It is still
    // null while installFilter runs this filter over the existing categories, before it returns
    // the earlier one.
    if (g_previousFilter != nullptr)
        g_previousFilter(category);
    if (std::strcmp(category->categoryName(), "default") == 0) {
        g_consoleDebug = category->isDebugEnabled();
        g_consoleInfo = category->isInfoEnabled();
        category->setEnabled(QtDebugMsg, true);
        category->setEnabled(QtInfoMsg, true);
    }
}

void Handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    WriteLine(TypeName(type), text, type != QtDebugMsg && type != QtInfoMsg);
    bool console = true;
    // Debug and info lines of this category arrive because Filter forced them on, so the saved
    // states decide about the console. Other categories were already sifted by the rules.
    if (context.category != nullptr && std::strcmp(context.category, "default") == 0)
        console = type == QtDebugMsg ? g_consoleDebug : type == QtInfoMsg ? g_consoleInfo : true;
    if (console && g_previousHandler != nullptr)
        g_previousHandler(type, context, text);
}

bool Start(const QString &path, QIODevice::OpenMode mode)
{
    auto *file = new QFile(path);
    if (!file->open(QIODevice::WriteOnly | mode)) {
        delete file;
        return false;
    }
    {
        QMutexLocker lock(&g_mutex);
        g_file = file;
        g_written = 0;
        g_dropping = false;
    }
    // Written before the handler is installed, so it comes ahead of this run's messages.
    WriteLine("start",
              QStringLiteral("Hollyvane installer %1 (%2), update server %3, %4, process %5")
                  .arg(QStringLiteral(HOLLYVANE_VERSION), UserAgent(), QStringLiteral(HOLLYVANE_UPDATE_HOST),
                       QSysInfo::prettyProductName())
                  .arg(QCoreApplication::applicationPid()),
              true);
    g_previousFilter = QLoggingCategory::installFilter(Filter);
    g_previousHandler = qInstallMessageHandler(Handler);
    return true;
}

} // namespace

bool Install(const QString &folder)
{
    const QString path = QDir(folder).filePath(QLatin1String(FileName));
    const QString previous = path + QLatin1String(".1");
    if (QFile::exists(path)) {
        // QFile::rename does not overwrite an existing file, so the older copy has to go first.
        QFile::remove(previous);
        QFile::rename(path, previous);
    }
    return Start(path, QIODevice::Truncate);
}

bool InstallFile(const QString &path)
{
    return Start(path, QIODevice::Append);
}

void Note(const QString &text)
{
    // Marked important, so results are still written once debug lines are being dropped.
    WriteLine("result", text, true);
}

} // namespace TraceLog
