/*
 * Carries out an installation with no window and turns its outcome into the program's exit code.
 * RunSilentInstall settles the folder, insists on the agreement for anything but an update, then
 * waits in an event loop while the worker thread sends JSON messages to SilentInstall. The first
 * failure or the completion fixes m_exitCode, where a negative value means no outcome yet. That
 * code is handed on only when the thread has ended, which also ends the loop.
 */
#include "app/silentinstall.h"

#include "app/setupoptions.h"
#include "platform/commandline.h"
#include "platform/desktop/installrecord.h"
#include "platform/environment.h"
#include "window/desktopintegration.h"
#include "worker/bkinstallthread.h"
#include "worker/httptransfer.h"
#include "worker/tracelog.h"
#include "worker/workertexts.h"

#include <array>
#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// The worker's texts of a package it refused before unpacking anything: not signed with a
// trusted key, unreadable as a signed package, older than the installation or without a version.
bool IsRefusedPackage(const QString &message)
{
    // The failure's id does not tell a refused package from a failed unpacking, so the text
    // decides. It has to equal the WorkerTexts string exactly; a worker that added details to it
    // would be reported as an extraction failure.
    return message == WorkerTexts::SignatureFailure() || message == WorkerTexts::PackageFailure()
        || message == WorkerTexts::RollbackFailure() || message == WorkerTexts::UnversionedFailure();
}

// The worker's text of a disk with less room than the installation needs, whatever its figures.
bool IsDiskFull(const QString &message)
{
    QString pattern = QRegularExpression::escape(WorkerTexts::DiskFullFailure());
    for (const QLatin1String figure : {QLatin1String("\\%1"), QLatin1String("\\%2")})
        pattern.replace(figure, QLatin1String("[0-9]+"));
    // The anchors demand the whole message, so a longer text that merely contains this one does
    // not count.
    return QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$')).match(message).hasMatch();
}

QString ProgramFilesFolder()
{
    // The array starts zeroed, and the conversion below is given no length: it reads up to the
    // first NUL.
    std::array<WCHAR, MAX_PATH> buffer {};
    ExpandEnvironmentStringsW(PTEXT("%ProgramFiles%"), buffer.data(), static_cast<DWORD>(buffer.size()));
    return QString::fromUtf16(reinterpret_cast<const ushort *>(buffer.data()));
}

} // namespace

// The log gets the text first, so the outcome is kept even when there is no console to write to.
void ReportToConsole(const QString &text, bool error)
{
    TraceLog::Note(text);
    if (!AttachParentConsole())
        return;
    std::FILE *stream = error ? stderr : stdout;
    // The text is passed as an argument and not as the format, since a percent sign in a path or
    // message would otherwise be taken as a conversion.
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream);
}

// A full disk is recognised by its text before the id is looked at, because it can occur in more
// than one phase. After that the id selects the code, refined by the "error" detail for a proxy
// and by "message" for a refused package.
int ExitCodeOfFailure(int id, const QJsonObject &message)
{
    // Found before the package is fetched, or while its items are written.
    if (IsDiskFull(message.value(QLatin1String("message")).toString()))
        return SetupExit::Space;
    switch (id) {
    case BKInstallThread::IdUpdateInfo:
    case BKInstallThread::IdDownload:
        // Nobody to ask for the proxy's credentials: a failure of its own for the administrator.
        if (IsProxyAuthenticationText(message.value(QLatin1String("error")).toString()))
            return SetupExit::ProxyAuthentication;
        return id == BKInstallThread::IdUpdateInfo ? SetupExit::UpdateInfo : SetupExit::Download;
    case BKInstallThread::IdExtract:
        return IsRefusedPackage(message.value(QLatin1String("message")).toString()) ? SetupExit::Signature
                                                                                    : SetupExit::Extraction;
    default:
        return SetupExit::Unfinished;
    }
}

SilentInstall::SilentInstall(const QString &installPath, InstallThreadFactory createInstallThread, QObject *parent)
    : QObject(parent)
    , m_installPath(installPath)
    , m_createInstallThread(std::move(createInstallThread))
{ }

void SilentInstall::start()
{
    // Without a factory the real worker is used. It has no parent; the deleteLater connection
    // below disposes of it once its thread has ended.
    m_installThread = m_createInstallThread ? m_createInstallThread(m_installPath) : new BKInstallThread(m_installPath);
    // The worker's messages are queued to this thread, as to the window; its end follows them.
    connect(m_installThread, &BKInstallThread::netReqFinish, this, &SilentInstall::handle, Qt::AutoConnection);
    // Connected before the thread starts, so that even a very short run is noticed.
    connect(m_installThread, &QThread::finished, this, &SilentInstall::ended);
    connect(m_installThread, &QThread::finished, m_installThread, &QObject::deleteLater);
    m_installThread->start();
}

void SilentInstall::handle(int id, const QString &data)
{
    // The first outcome stands: messages that arrive after a failure or the completion change
    // nothing.
    if (m_exitCode >= 0)
        return;
    const QJsonObject message = QJsonDocument::fromJson(data.toUtf8()).object();
    // A missing "code" reads as 0 and so counts as no failure.
    if (message.value(QLatin1String("code")).toInt() != 0) {
        m_exitCode = ExitCodeOfFailure(id, message);
        ReportToConsole(QStringLiteral("%1 | %2 (exit code %3)")
                            .arg(message.value(QLatin1String("message")).toString(),
                                 message.value(QLatin1String("error")).toString())
                            .arg(m_exitCode),
                        true);
        return;
    }
    if (id == BKInstallThread::IdDownload || id == BKInstallThread::IdExtract) {
        // A line for every tenth of each phase.
        const qint64 total = message.value(QLatin1String("total")).toVariant().toLongLong();
        const qint64 received = message.value(QLatin1String("recv")).toVariant().toLongLong();
        // Guards the division below, and skips messages without usable figures.
        if (total <= 0 || received < 0)
            return;
        // With 370 of 1000 bytes received, 3700 / 1000 gives tenth 3, logged as 30%. The cap holds
        // the figure at 100% if more arrives than was announced.
        const int tenth = static_cast<int>(qMin<qint64>(received * 10 / total, 10));
        // The offset of 100 keeps the phases apart: download at 30% is step 3, unpacking at 30% is
        // step 103. Since m_reported starts at -1, the first 0% is logged too.
        const int step = (id == BKInstallThread::IdExtract ? 100 : 0) + tenth;
        if (step != m_reported) {
            m_reported = step;
            TraceLog::Note(
                QStringLiteral("%1 %2%")
                    .arg(id == BKInstallThread::IdExtract ? QStringLiteral("unpacking") : QStringLiteral("download"))
                    .arg(tenth * 10));
        }
        return;
    }
    if (id != BKInstallThread::IdFinished)
        return;
    // The window's completion without its finish page.
    IntegrateDesktop(m_installPath);
    // Failures have returned above, so a failed run records nothing here.
    RecordInstallation(m_installPath, message.value(QLatin1String("version")).toString());
    m_exitCode = SetupExit::Installed;
}

// Runs when the thread has ended, whatever the outcome, and is the one place that emits finished.
void SilentInstall::ended()
{
    // The worker has removed the package by now.
    if (m_exitCode < 0) {
        m_exitCode = SetupExit::Unfinished;
        ReportToConsole(QStringLiteral("the installation ended without a result (exit code %1)").arg(m_exitCode), true);
    }
    emit finished(m_exitCode);
}

QString SilentInstallFolder(const SetupOptions &options)
{
    if (!options.installFolder.isEmpty())
        return options.installFolder;
    const QString recorded = ReadInstallPath();
    if (!recorded.isEmpty())
        return recorded;
    // Uses the application's name, which therefore has to be set before a silent installation
    // starts.
    return DefaultInstallPath(ProgramFilesFolder(), QCoreApplication::applicationName());
}

int RunSilentInstall(const SetupOptions &options)
{
    const QString installPath = SilentInstallFolder(options);
    // An update needs a record and exactly the same folder text, trailing separator included.
    // Another spelling of the recorded folder counts as a first installation and needs the
    // agreement.
    const bool update = !ReadInstallPath().isEmpty() && installPath == ReadInstallPath();
    if (!update && !options.acceptAgreement) {
        ReportToConsole(QStringLiteral("a silent installation needs --accept-agreement: the licence and service "
                                       "agreement and the privacy document are accepted only explicitly "
                                       "(exit code %1)")
                            .arg(SetupExit::AgreementNotAccepted),
                        true);
        return SetupExit::AgreementNotAccepted;
    }
    TraceLog::Note(QStringLiteral("silent %1 into %2")
                       .arg(update ? QStringLiteral("update") : QStringLiteral("installation"), installPath));

    SilentInstall install(installPath);
    QEventLoop loop;
    // The signal's code becomes the return value of exec. The thread's end reaches this thread
    // through the event queue, so finished cannot come before the loop runs.
    QObject::connect(&install, &SilentInstall::finished, &loop, &QEventLoop::exit);
    install.start();
    const int exitCode = loop.exec();
    // Failures were already reported by SilentInstall; success is reported here.
    if (exitCode == SetupExit::Installed)
        ReportToConsole(QStringLiteral("Hollyvane installed into %1 (exit code 0)").arg(installPath), false);
    return exitCode;
}
