// hollyvane-keygen: makes a package signing key pair.
//
//     hollyvane-keygen [--comment TEXT] SECRET_KEY_FILE
//
// Writes the secret key to SECRET_KEY_FILE (owner read/write only; an existing file is never
// replaced) and the public key, 64 hex digits, to SECRET_KEY_FILE.pub and to standard output.
// The public key is what the installer's HOLLYVANE_PACKAGE_PUBLIC_KEY build setting takes.

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "worker/packagesignature.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QByteArray comment = "Hollyvane package signing key (secret). Keep it private.";
    if (args.size() == 3 && args.at(0) == QLatin1String("--comment")) {
        comment = args.at(1).toUtf8();
        args = args.mid(2);
    }
    if (args.size() != 1 || args.at(0).startsWith(QLatin1Char('-'))) {
        std::fprintf(stderr, "usage: hollyvane-keygen [--comment TEXT] SECRET_KEY_FILE\n");
        return 2;
    }
    const QString secretPath = args.at(0);
    const QString publicPath = secretPath + QLatin1String(".pub");
    if (QFile::exists(publicPath)) {
        std::fprintf(stderr, "hollyvane-keygen: %s exists already\n", qPrintable(publicPath));
        return 1;
    }

    QByteArray publicKey;
    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
    QString error;
    if (!PackageSignature::WriteSecretKeyFile(secretPath, secretKey, comment, &error)) {
        std::fprintf(stderr, "hollyvane-keygen: %s\n", qPrintable(error));
        return 1;
    }
    const QByteArray publicHex = publicKey.toHex();
    QFile publicFile(publicPath);
    if (!publicFile.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || publicFile.write(publicHex + '\n') != publicHex.size() + 1 || !publicFile.flush()) {
        std::fprintf(stderr, "hollyvane-keygen: cannot write %s: %s\n", qPrintable(publicPath),
                     qPrintable(publicFile.errorString()));
        return 1;
    }
    std::printf("%s\n", publicHex.constData());
    return 0;
}
