// hollyvane-keygen: makes a package signing key pair.
//
//     hollyvane-keygen [--comment TEXT] SECRET_KEY_FILE
//
// Writes the secret key to SECRET_KEY_FILE (created owner read/write only, from its first byte;
// an existing file or link is never replaced, and no key is written where owner-only cannot be
// had) and the public key to SECRET_KEY_FILE.pub, each file with a first line naming its
// kind (package/keyfile.h), and prints the public key's 64 hex digits. The installer's
// HOLLYVANE_PACKAGE_PUBLIC_KEY build setting takes either those digits or the .pub file.

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "package/keyfile.h"
#include "package/packagesignature.h"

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
    if (!KeyFile::Write(secretPath, KeyFile::Kind::Secret, secretKey, comment, &error)
        || !KeyFile::Write(publicPath, KeyFile::Kind::Public, publicKey,
                           "Hollyvane package signing key (public): HOLLYVANE_PACKAGE_PUBLIC_KEY takes this file.",
                           &error)) {
        std::fprintf(stderr, "hollyvane-keygen: %s\n", qPrintable(error));
        return 1;
    }
    const QByteArray publicHex = publicKey.toHex();
    std::printf("%s\n", publicHex.constData());
    return 0;
}
