#include "app/singleinstance.h"
#include "resources/resources.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"
#include "window/translation.h"
#include "window/updatestart.h"
#include "worker/tracelog.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QMessageBox>

int main(int argc, char **argv)
{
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
    TraceLog::Install(QDir::tempPath());
    // An update starts here, before the style sheet and the window: its first request needs
    // neither.
    UpdateStart updateStart;

    const DpiScale scale(QGuiApplication::primaryScreen());
    InstallApplicationStyle(&app, scale);

    DoduvEZUpDate window(&updateStart);
    window.show();
    return app.exec();
}
