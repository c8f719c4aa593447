#include "app/setupoptions.h"
#include "app/silentinstall.h"
#include "app/singleinstance.h"
#include "platform/commandline.h"
#include "resources/resources.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/proxylogindialog.h"
#include "window/stylesheet.h"
#include "window/translation.h"
#include "window/updatestart.h"
#include "worker/installersettings.h"
#include "worker/tracelog.h"

#include <cstdio>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QMessageBox>

namespace {

// The arguments as the system gave them: on Windows from the wide command line, so that a folder
// keeps every character whatever the code page.
QStringList Arguments(int argc, char **argv)
{
    QStringList arguments;
    for (const std::vector<WCHAR> &argument : CommandLineArguments(argc, argv))
        arguments.append(QString::fromUtf16(reinterpret_cast<const ushort *>(argument.data())));
    return arguments;
}

void StartLog(const SetupOptions &options)
{
    if (options.logFile.isEmpty())
        TraceLog::Install(QDir::tempPath());
    else
        TraceLog::InstallFile(options.logFile);
}

// --help, or arguments that cannot be used: the text goes to the console of whoever started the
// program, or, where there is none (a Windows program started from Explorer), into a message box.
int ShowUsage(int argc, char **argv, const SetupOptions &options)
{
    const bool failed = !options.help;
    const QString text
        = failed ? QStringLiteral("hollyvane-setup: %1\n\n%2").arg(options.error, SetupUsage()) : SetupUsage();
    if (failed && !options.logFile.isEmpty() && TraceLog::InstallFile(options.logFile))
        TraceLog::Note(
            QStringLiteral("bad arguments: %1 (exit code %2)").arg(options.error).arg(SetupExit::BadArguments));
    if (AttachParentConsole()) {
        std::FILE *stream = failed ? stderr : stdout;
        std::fputs(text.toLocal8Bit().constData(), stream);
        std::fflush(stream);
    } else {
        QApplication app(argc, argv);
        QMessageBox box(failed ? QMessageBox::Warning : QMessageBox::Information, QStringLiteral("Hollyvane"), text,
                        QMessageBox::Ok);
        box.setStyleSheet(QStringLiteral("QLabel { font-family: monospace; }"));
        box.exec();
    }
    return failed ? SetupExit::BadArguments : SetupExit::Installed;
}

// The proxy of every worker: the command line's choice, else the build's. The password comes only
// from the environment, never from the command line, and stays in memory.
void ApplyProxyOptions(const SetupOptions &options, bool window)
{
    ProxySettings proxy = ProxySettingsOf(options, qEnvironmentVariable("HOLLYVANE_PROXY_PASSWORD"));
    if (window)
        proxy.ask = AskProxyLogin;
    InstallerSettings::SetProxy(proxy);
}

// /S: no window, so no QApplication (and no display needed); the same guard as the window's.
int RunSilent(int argc, char **argv, const SetupOptions &options)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    if (!ClaimSingleInstance(&app)) {
        // Only an administrator's own log file: the temporary folder's belongs to the running copy.
        if (!options.logFile.isEmpty())
            TraceLog::InstallFile(options.logFile);
        ReportToConsole(QStringLiteral("another installer is running (exit code %1)").arg(SetupExit::AnotherInstance),
                        true);
        return SetupExit::AnotherInstance;
    }
    StartLog(options);
    ApplyProxyOptions(options, false);
    return RunSilentInstall(options);
}

} // namespace

int main(int argc, char **argv)
{
    const SetupOptions options = ParseSetupOptions(Arguments(argc, argv));
    if (options.help || !options.error.isEmpty())
        return ShowUsage(argc, argv, options);
    if (options.silent)
        return RunSilent(argc, argv, options);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovazevere"));
    InitResources();
    InstallTranslation(&app);

    if (!ClaimSingleInstance(&app)) {
        QMessageBox::information(nullptr, QStringLiteral("DOVAZEVERE"),
                                 QCoreApplication::translate("main", "请先关闭客户端再试一次！"), QMessageBox::Ok,
                                 QMessageBox::NoButton);
        qDebug() << "重复运行退出";
        return -1;
    }

    // Only the one running installer writes the log: a second copy would push its log aside.
    StartLog(options);
    ApplyProxyOptions(options, true);
    // An update starts here, before the style sheet and the window: its first request needs
    // neither.
    UpdateStart updateStart;

    const DpiScale scale(QGuiApplication::primaryScreen());
    InstallApplicationStyle(&app, scale);

    DoduvEZUpDate window(&updateStart);
    window.show();
    return app.exec();
}
