// hollyvane-sign: signs a zip package in place, or checks a signed one.
//
//     hollyvane-sign [--allow-readable-key] [--no-item-table] [--version VERSION] SECRET_KEY_FILE PACKAGE
//     hollyvane-sign --verify PUBLIC_KEY PACKAGE
//
// Unless --no-item-table is given, the central directory gets the signed item table first
// (package/itemtable.h), so that updates can fetch and check the package item by item.
// Signing replaces the archive comment with the signature block and fixes the end record's
// comment length; the package stays an ordinary zip archive. With --version the block carries
// the client version (digits and dots, "1.0.25") under the signature, and an installation that
// recorded a newer version refuses the package. PUBLIC_KEY is 64 hex digits or a public key file
// (the .pub file of hollyvane-keygen). Either key file may be "-" for standard input or a pipe.
// A public key given to sign with, or a secret key given to check with, is refused, as is a
// secret key file others may read (unless --allow-readable-key). Exit status 0 on success, 1 on
// failure, 2 on a usage error.

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"

namespace {

QByteArray ReadPublicKey(const QString &argument, QString *error)
{
    QByteArray key = PackageSignature::PublicKeyFromHex(argument.toLatin1());
    if (!key.isEmpty())
        return key;
    QStringList warnings;
    KeyFile::Read(argument, KeyFile::Kind::Public, false, &key, &warnings, error);
    for (const QString &warning : warnings)
        std::fprintf(stderr, "hollyvane-sign: warning: %s\n", qPrintable(warning));
    return key;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool allowReadable = args.removeAll(QStringLiteral("--allow-readable-key")) > 0;

    if (args.size() == 3 && args.at(0) == QLatin1String("--verify")) {
        QString error;
        const QByteArray publicKey = ReadPublicKey(args.at(1), &error);
        if (publicKey.isEmpty()) {
            std::fprintf(stderr, "hollyvane-sign: %s\n", qPrintable(error));
            return 1;
        }
        QString version;
        const PackageSignature::Verdict verdict = PackageSignature::VerifyPackage(args.at(2), publicKey, &version);
        std::printf("%s: %s", qPrintable(args.at(2)), PackageSignature::VerdictText(verdict));
        if (verdict == PackageSignature::Verdict::Valid)
            std::printf(", %s", version.isEmpty() ? "no version" : qPrintable(QStringLiteral("version ") + version));
        std::printf("\n");
        return verdict == PackageSignature::Verdict::Valid ? 0 : 1;
    }

    QStringList rest = args;
    QString version;
    bool itemTable = true;
    if (!rest.isEmpty() && rest.at(0) == QLatin1String("--no-item-table")) {
        itemTable = false;
        rest = rest.mid(1);
    }
    if (rest.size() == 4 && rest.at(0) == QLatin1String("--version")) {
        version = rest.at(1);
        rest = rest.mid(2);
    }
    if (rest.size() != 2 || (rest.at(0).startsWith(QLatin1Char('-')) && rest.at(0) != QLatin1String("-"))) {
        std::fprintf(
            stderr,
            "usage: hollyvane-sign [--allow-readable-key] [--no-item-table] [--version VERSION] SECRET_KEY_FILE "
            "PACKAGE\n"
            "       hollyvane-sign --verify PUBLIC_KEY PACKAGE\n");
        return 2;
    }
    QByteArray secretKey;
    QString error;
    QStringList warnings;
    const bool keyRead = KeyFile::Read(rest.at(0), KeyFile::Kind::Secret, allowReadable, &secretKey, &warnings, &error);
    for (const QString &warning : warnings)
        std::fprintf(stderr, "hollyvane-sign: warning: %s\n", qPrintable(warning));
    if (!keyRead || (itemTable && !ItemTable::AddItemTable(rest.at(1), secretKey, version, &error))
        || !PackageSignature::SignPackage(rest.at(1), secretKey, &error, version)) {
        std::fprintf(stderr, "hollyvane-sign: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s: signed with key %s%s\n", qPrintable(rest.at(1)),
                PackageSignature::KeyId(PackageSignature::PublicKeyOf(secretKey)).constData(),
                version.isEmpty() ? ", no version" : qPrintable(QStringLiteral(", version ") + version));
    return 0;
}
