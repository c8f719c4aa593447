// hollyvane.exe of the demo client: a small window that says which client version runs and
// from where, and stays until it is closed.
//
//     hollyvane.exe [--version]
//
// The version is the value "version" of "client.ini" beside the program (written when the
// demo client is packaged), so one build serves every published version. With --version the
// program prints "Hollyvane client <version>" and ends; otherwise it prints the same line
// and its folder on standard output and opens its window. The file that "hold" in "client.ini"
// names (relative to the folder), if any, stays open while the window is open.

#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

#include "clientcore.h"

namespace {

QString ClientVersion(const QString &folder)
{
    const QSettings ini(folder + QStringLiteral("/client.ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("client/version"), QStringLiteral("0.0.0")).toString();
}

} // namespace

int main(int argc, char **argv)
{
    bool versionOnly = false;
    for (int i = 1; i < argc; ++i)
        versionOnly = versionOnly || std::strcmp(argv[i], "--version") == 0;
    // --version needs no display: a core application object tells the program's folder.
    std::unique_ptr<QCoreApplication> app(versionOnly ? new QCoreApplication(argc, argv)
                                                      : new QApplication(argc, argv));
    const QString folder = QCoreApplication::applicationDirPath();
    char text[256];
    HollyvaneClientBanner(ClientVersion(folder).toUtf8().constData(), text, sizeof text);
    const QString banner = QString::fromUtf8(text);
    std::printf("%s\n", qPrintable(banner));
    std::fflush(stdout);
    if (versionOnly)
        return 0;

    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    std::printf("running from %s (working folder %s)\n", qPrintable(QDir::toNativeSeparators(folder)),
                qPrintable(QDir::currentPath()));
    std::fflush(stdout);

    QWidget window;
    window.setWindowTitle(banner);
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(banner, &window);
    QFont font = title->font();
    font.setPixelSize(28);
    font.setBold(true);
    title->setFont(font);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("安装位置：%1").arg(QDir::toNativeSeparators(folder)), &window));
    layout->addWidget(new QLabel(QStringLiteral("这是演示客户端，关闭窗口即退出。"), &window));
    auto *close = new QPushButton(QStringLiteral("关闭"), &window);
    QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
    layout->addWidget(close);
    window.resize(460, 200);
    window.show();

    // A real client keeps some of its data files open while it runs (its log, its database).
    // "hold" in client.ini names one such file below the folder; it stays open until the end.
    const QSettings ini(folder + QStringLiteral("/client.ini"), QSettings::IniFormat);
    const QString hold = ini.value(QStringLiteral("client/hold")).toString();
    QFile held(folder + QLatin1Char('/') + hold);
    if (!hold.isEmpty() && held.open(QIODevice::ReadWrite | QIODevice::Append)) {
        std::printf("holding %s open\n", qPrintable(QDir::toNativeSeparators(held.fileName())));
        std::fflush(stdout);
    }
    return QCoreApplication::exec();
}
