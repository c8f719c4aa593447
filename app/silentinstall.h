#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>

class BKInstallThread;
class QJsonObject;
struct SetupOptions;

// An installation without a window (/S): the same BKInstallThread as the window's, and on its
// completion the same desktop integration and records (window/desktopintegration.h). Progress and
// the outcome go to the log; the outcome also to the console when there is one. The outcome is
// an exit code of SetupExit.
class SilentInstall : public QObject
{
    Q_OBJECT
public:
    // Makes the worker of an installation into the given install folder.
    using InstallThreadFactory = std::function<BKInstallThread *(const QString &installPath)>;

    explicit SilentInstall(const QString &installPath, InstallThreadFactory createInstallThread = {},
                           QObject *parent = nullptr);

    // Starts the worker; finished follows once it has ended.
    void start();
    // SetupExit::Installed after completion, else the code of the first failure.
    int exitCode() const { return m_exitCode; }

signals:
    void finished(int exitCode);

private:
    void handle(int id, const QString &data);
    void ended();

    QString m_installPath;
    InstallThreadFactory m_createInstallThread;
    QPointer<BKInstallThread> m_installThread;
    int m_exitCode = -1;
    int m_reported = -1;
};

// The exit code of the worker's failure message `message` of id `id`.
int ExitCodeOfFailure(int id, const QJsonObject &message);

// The install folder of a silent installation: the one given, else the recorded one, else the
// default one.
QString SilentInstallFolder(const SetupOptions &options);

// Runs a silent installation in the running application object (after the single-instance
// guard) and returns its exit code. Refuses a first installation without --accept-agreement;
// an update of the recorded installation (no folder given, or the recorded one), like the
// window's, asks for no agreement.
int RunSilentInstall(const SetupOptions &options);

// Writes `text` to the log and, as a line, to standard output (or standard error when `error`)
// where the program has a console (platform/commandline.h).
void ReportToConsole(const QString &text, bool error);
