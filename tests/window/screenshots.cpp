// Takes the screenshots under docs/screenshots: the installer window in its states, grabbed
// from the X screen so that a dialog over the window shows as well. Run by
// docs/screenshots/make.sh on Xvfb at the DPI each picture is meant for; not a test.
//
// Usage: hv_screenshots OUTPUT-FOLDER SUFFIX STATE...
// States: install panel reminder progress error question finish focus
// The language follows the system's, as in the program (LANGUAGE=en for English).

#include "resources/resources.h"
#include "window/bkuconfirmwnd.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"
#include "window/translation.h"
#include "worker/bkinstallthread.h"

#include <cstdio>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

namespace {

void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The screen area of `window`, grown to take in the active modal dialog if there is one.
QPixmap GrabScreen(QWidget *window)
{
    QRect area = window->frameGeometry();
    if (QWidget *dialog = QApplication::activeModalWidget())
        area = area.united(dialog->frameGeometry());
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
}

bool Save(const QPixmap &picture, const QString &path)
{
    const bool saved = picture.save(path, "PNG");
    std::printf("%s %s (%d x %d)\n", saved ? "wrote" : "FAILED", qPrintable(path), picture.width(), picture.height());
    return saved;
}

// Runs `open`, which shows a modal BkUConfirmWnd and waits in it; grabs the screen once the
// dialog is up and then dismisses it.
bool GrabWithDialog(QWidget *window, const QString &path, const std::function<void()> &open)
{
    bool saved = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        Wait(500);
        saved = Save(GrabScreen(window), path);
        dialog->reject();
    });
    poll.start(50);
    open();
    return saved;
}

template <typename T = QWidget>
T *Child(QWidget *window, const char *name)
{
    return window->findChild<T *>(QLatin1String(name));
}

// The progress state as the install handler leaves it, without starting a worker.
void ShowProgressState(QWidget *window)
{
    for (const char *name : {"m_pBtnClose", "m_pBtnInstall", "m_pCbAgree", "m_pLbProtocol", "m_pBtnCustom"})
        Child(window, name)->hide();
    for (const char *name : {"pLbTip", "m_pPbDownload", "m_pLbProgress"})
        Child(window, name)->show();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovazevere"));
    InitResources();
    InstallTranslation(&app);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER SUFFIX STATE...\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    const DpiScale scale(QGuiApplication::primaryScreen());
    InstallApplicationStyle(&app, scale);

    bool ok = true;
    for (int i = 3; i < argc; ++i) {
        const QString state = QString::fromLocal8Bit(argv[i]);
        const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, state, suffix);
        DoduvEZUpDate window;
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window.move(screen.center() - QPoint(window.width() / 2, window.height() / 2));
        window.show();
        // Active, as on a desktop: the keyboard focus shows only in the active window.
        window.activateWindow();
        Wait(800);

        if (state == QLatin1String("install")) {
            ok &= Save(GrabScreen(&window), path);
        } else if (state == QLatin1String("panel")) {
            Child<QPushButton>(&window, "m_pBtnCustom")->click();
            Wait(500);
            ok &= Save(GrabScreen(&window), path);
        } else if (state == QLatin1String("reminder")) {
            Child<QPushButton>(&window, "m_pBtnInstall")->click();
            Wait(500);
            ok &= Save(GrabScreen(&window), path);
        } else if (state == QLatin1String("progress")) {
            ShowProgressState(&window);
            window.slt_netReqFinish(BKInstallThread::IdDownload,
                                    QStringLiteral("{\"code\": 0, \"total\": 1000, \"recv\": 740}"));
            Wait(500);
            ok &= Save(GrabScreen(&window), path);
        } else if (state == QLatin1String("error")) {
            ShowProgressState(&window);
            window.slt_netReqFinish(BKInstallThread::IdDownload,
                                    QStringLiteral("{\"code\": 0, \"total\": 1000, \"recv\": 740}"));
            Wait(300);
            ok &= GrabWithDialog(&window, path, [&]() {
                window.slt_netReqFinish(
                    BKInstallThread::IdDownload,
                    QStringLiteral("{\"code\": -1, \"message\": \"%1\", \"error\": \"Connection refused\"}")
                        .arg(QCoreApplication::translate("BKInstallThread", "下载文件失败，请确认网络正常！")));
            });
        } else if (state == QLatin1String("question")) {
            ok &= GrabWithDialog(&window, path, [&]() { Child<QPushButton>(&window, "m_pBtnClose")->click(); });
        } else if (state == QLatin1String("finish")) {
            ShowProgressState(&window);
            // The record and shortcuts go wherever HOME and XDG_* point (make.sh: a temporary folder).
            window.slt_netReqFinish(BKInstallThread::IdFinished, QStringLiteral("{\"code\": 0}"));
            Wait(500);
            ok &= Save(GrabScreen(&window), path);
        } else if (state == QLatin1String("focus")) {
            // The keyboard's way in: Tab to the agreement box (close button, install button, box).
            for (int tab = 0; tab < 3; ++tab)
                QTest::keyClick(&window, Qt::Key_Tab);
            Wait(500);
            ok &= Save(GrabScreen(&window), path);
        } else {
            std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
            ok = false;
        }
        window.hide();
    }
    return ok ? 0 : 1;
}
