// hollyvane-sign: signs a zip package in place, or checks a signed one.
//
//     hollyvane-sign [--no-item-table] [--version VERSION] SECRET_KEY_FILE PACKAGE
//     hollyvane-sign --verify PUBLIC_KEY PACKAGE
//
// Unless --no-item-table is given, the central directory gets the signed item table first
// (worker/itemtable.h), so that updates can fetch and check the package item by item.
// Signing replaces the archive comment with the signature block and fixes the end record's
// comment length; the package stays an ordinary zip archive. With --version the block carries
// the client version (digits and dots, "1.0.25") under the signature, and an installation that
// recorded a newer version refuses the package. PUBLIC_KEY is 64 hex digits or a file holding
// them (a .pub file of hollyvane-keygen). Exit status 0 on success, 1 on failure, 2 on a usage
// error.

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "worker/itemtable.h"
#include "worker/packagesignature.h"

namespace {

QByteArray ReadPublicKey(const QString &argument)
{
    QByteArray key = PackageSignature::PublicKeyFromHex(argument.toLatin1());
    if (!key.isEmpty())
        return key;
    QFile file(argument);
    if (file.open(QIODevice::ReadOnly))
        key = PackageSignature::PublicKeyFromHex(file.read(4096));
    return key;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    if (args.size() == 3 && args.at(0) == QLatin1String("--verify")) {
        const QByteArray publicKey = ReadPublicKey(args.at(1));
        if (publicKey.isEmpty()) {
            std::fprintf(stderr, "hollyvane-sign: %s is no public key\n", qPrintable(args.at(1)));
            return 2;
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
    if (rest.size() != 2 || rest.at(0).startsWith(QLatin1Char('-'))) {
        std::fprintf(stderr,
                     "usage: hollyvane-sign [--no-item-table] [--version VERSION] SECRET_KEY_FILE PACKAGE\n"
                     "       hollyvane-sign --verify PUBLIC_KEY PACKAGE\n");
        return 2;
    }
    QByteArray secretKey;
    QString error;
    if (!PackageSignature::ReadSecretKeyFile(rest.at(0), &secretKey, &error)
        || (itemTable && !ItemTable::AddItemTable(rest.at(1), secretKey, version, &error))
        || !PackageSignature::SignPackage(rest.at(1), secretKey, &error, version)) {
        std::fprintf(stderr, "hollyvane-sign: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s: signed with key %s%s\n", qPrintable(rest.at(1)),
                PackageSignature::KeyId(PackageSignature::PublicKeyOf(secretKey)).constData(),
                version.isEmpty() ? ", no version" : qPrintable(QStringLiteral(", version ") + version));
    return 0;
}
