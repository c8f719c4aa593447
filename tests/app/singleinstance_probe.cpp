// Claims the single-instance key like the installer does and reports the outcome on stdout:
// "claimed" or "refused". Then, by its argument: "hold" keeps the key until stdin closes,
// "crash" dies by SIGKILL while holding it, anything else ends normally.
#include "app/singleinstance.h"

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QFile>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool claimed = ClaimSingleInstance(&app);
    std::printf("%s\n", claimed ? "claimed" : "refused");
    std::fflush(stdout);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (claimed && mode == QLatin1String("crash"))
        std::raise(SIGKILL);
    if (mode == QLatin1String("hold")) {
        QFile in;
        if (in.open(stdin, QIODevice::ReadOnly))
            in.readAll();
    }
    return claimed ? 0 : 1;
}
