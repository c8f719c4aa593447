// hollyvane-publish: turns a folder of client files into what a static web server serves as the
// update server.
//
//     hollyvane-publish --key SECRET_KEY_FILE [--version VERSION] [--base-url http[s]://HOST[:PORT]]
//                       [--name FILE.zip] [--no-item-table] CLIENT_DIR WEBROOT
//
// Writes, below WEBROOT:
//   windows/packages/NAME        the client package: a zip of CLIENT_DIR's contents (folders as
//                                folder items, files deflated, with their modes and times),
//                                signed with the secret key (and with --version, the client
//                                version "1.0.25" under the signature: installations that
//                                recorded a newer version refuse the package), with the
//                                item table that lets updates fetch only the changed items
//                                (unless --no-item-table);
//   windows/update/updateInfo    the update-info answer {"zipUrl": BASE-URL/windows/packages/NAME}.
// NAME defaults to "hollyvane-" and the first 16 hex digits of the package's SHA-256, so a new
// package never replaces one a client may be downloading. The answer is replaced atomically,
// after the package is in place. BASE-URL defaults to the update server the installer is built for.

#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include "hollyvane/config.h"
#include "worker/itemtable.h"
#include "worker/packagesignature.h"
#include "zipwriter.h"

namespace {

const char PackagesFolder[] = "windows/packages";
const char UpdateInfoFile[] = "windows/update/updateInfo";

int Fail(const QString &message)
{
    std::fprintf(stderr, "hollyvane-publish: %s\n", qPrintable(message));
    return 1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: hollyvane-publish --key SECRET_KEY_FILE [--version VERSION] "
                 "[--base-url http[s]://HOST[:PORT]] [--name FILE.zip] [--no-item-table] CLIENT_DIR WEBROOT\n");
    return 2;
}

// Adds the contents of `folder` below the item prefix `prefix`, sorted by name, each folder
// item before the items inside it.
bool AddFolderContents(ZipWriter &writer, const QDir &folder, const QString &prefix, QString *error)
{
    const QFileInfoList entries
        = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = prefix + entry.fileName();
        if (entry.isSymLink()) {
            *error = QStringLiteral("%1 is a symbolic link; the package holds only files and folders")
                         .arg(entry.filePath());
            return false;
        }
        if (entry.isDir()) {
            if (!writer.addFolder(name, entry)
                || !AddFolderContents(writer, QDir(entry.filePath()), name + QLatin1Char('/'), error)) {
                if (error->isEmpty())
                    *error = writer.error();
                return false;
            }
        } else if (entry.isFile()) {
            if (!writer.addFile(name, entry)) {
                *error = writer.error();
                return false;
            }
        } else {
            *error = QStringLiteral("%1 is neither a file nor a folder").arg(entry.filePath());
            return false;
        }
    }
    return true;
}

// The number of files and folders below `folder`, counted up to `limit` + 1.
qint64 CountItems(const QString &folder, qint64 limit)
{
    qint64 count = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (count <= limit && it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

QByteArray Sha256Hex(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keyPath;
    QString baseUrl = QStringLiteral(HOLLYVANE_UPDATE_SCHEME "://" HOLLYVANE_UPDATE_HOST);
    QString name;
    QString version;
    QStringList positional;
    bool itemTable = true;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--no-item-table")) {
            itemTable = false;
        } else if ((arg == QLatin1String("--key") || arg == QLatin1String("--base-url")
                    || arg == QLatin1String("--name") || arg == QLatin1String("--version"))
                   && i + 1 < args.size()) {
            const QString value = args.at(++i);
            if (arg == QLatin1String("--key"))
                keyPath = value;
            else if (arg == QLatin1String("--base-url"))
                baseUrl = value;
            else if (arg == QLatin1String("--version"))
                version = value;
            else
                name = value;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return Usage();
        } else {
            positional << arg;
        }
    }
    if (positional.size() != 2 || keyPath.isEmpty())
        return Usage();

    const QUrl base(baseUrl, QUrl::StrictMode);
    if (!base.isValid() || (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https"))
        || base.host().isEmpty() || base.hasQuery() || base.hasFragment())
        return Fail(QStringLiteral("the base URL must be http[s]://HOST[:PORT][/PATH], not %1").arg(baseUrl));
    if (!name.isEmpty()
        && (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".")
            || name == QLatin1String("..")))
        return Fail(QStringLiteral("the package name must be a plain file name, not %1").arg(name));
    if (!version.isEmpty() && !PackageSignature::IsValidVersion(version))
        return Fail(QStringLiteral("the version must be numbers separated by dots (1.0.25), at most %1 characters, "
                                   "not %2")
                        .arg(PackageSignature::MaxVersionSize)
                        .arg(version));

    const QFileInfo client(positional.at(0));
    if (!client.isDir())
        return Fail(QStringLiteral("%1 is no folder").arg(positional.at(0)));
    const QDir webRoot(positional.at(1));
    // Said before anything is packed: a zip file without ZIP64 records holds at most 65535 items,
    // and the installer's reader takes no ZIP64 records.
    if (CountItems(client.filePath(), ZipWriter::MaxItemCount) > ZipWriter::MaxItemCount)
        return Fail(QStringLiteral("%1 holds more than %2 files and folders, which zip files without ZIP64 cannot hold")
                        .arg(client.filePath())
                        .arg(ZipWriter::MaxItemCount));

    QByteArray secretKey;
    QString error;
    if (!PackageSignature::ReadSecretKeyFile(keyPath, &secretKey, &error))
        return Fail(error);

    const QString packagesPath = webRoot.filePath(QLatin1String(PackagesFolder));
    const QString updateInfoPath = webRoot.filePath(QLatin1String(UpdateInfoFile));
    if (!QDir().mkpath(packagesPath) || !QDir().mkpath(QFileInfo(updateInfoPath).path()))
        return Fail(QStringLiteral("cannot create the folders below %1").arg(webRoot.path()));

    // Build and sign the package under a temporary name in its final folder, then rename it.
    QTemporaryFile temporary(packagesPath + QLatin1String("/.publish-XXXXXX.zip"));
    if (!temporary.open())
        return Fail(QStringLiteral("cannot create a file in %1: %2").arg(packagesPath, temporary.errorString()));
    temporary.close();
    ZipWriter writer;
    if (!writer.open(temporary.fileName()))
        return Fail(writer.error());
    if (!AddFolderContents(writer, QDir(client.filePath()), QString(), &error))
        return Fail(error);
    if (!writer.finish())
        return Fail(writer.error());
    if (itemTable && !ItemTable::AddItemTable(temporary.fileName(), secretKey, version, &error))
        return Fail(error);
    if (!PackageSignature::SignPackage(temporary.fileName(), secretKey, &error, version))
        return Fail(error);
    if (PackageSignature::VerifyPackage(temporary.fileName(), PackageSignature::PublicKeyOf(secretKey))
        != PackageSignature::Verdict::Valid)
        return Fail(QStringLiteral("the signed package does not verify"));

    if (name.isEmpty()) {
        const QByteArray digest = Sha256Hex(temporary.fileName());
        if (digest.isEmpty())
            return Fail(QStringLiteral("cannot read %1 back").arg(temporary.fileName()));
        name = QStringLiteral("hollyvane-%1.zip").arg(QString::fromLatin1(digest.left(16)));
    }
    const QString packagePath = packagesPath + QLatin1Char('/') + name;
    QFile::remove(packagePath);
    if (!QFile::rename(temporary.fileName(), packagePath))
        return Fail(QStringLiteral("cannot move the package to %1").arg(packagePath));
    temporary.setAutoRemove(false);
    QFile(packagePath)
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);

    QString basePath = base.path(QUrl::FullyEncoded);
    if (!basePath.endsWith(QLatin1Char('/')))
        basePath += QLatin1Char('/');
    QUrl zipUrl(base);
    zipUrl.setPath(basePath + QLatin1String(PackagesFolder) + QLatin1Char('/')
                       + QString::fromLatin1(QUrl::toPercentEncoding(name)),
                   QUrl::StrictMode);
    const QJsonObject answer {{QStringLiteral("zipUrl"), zipUrl.toString(QUrl::FullyEncoded)}};

    QSaveFile updateInfo(updateInfoPath);
    const QByteArray answerText = QJsonDocument(answer).toJson();
    if (!updateInfo.open(QIODevice::WriteOnly) || updateInfo.write(answerText) != answerText.size()
        || !updateInfo.commit())
        return Fail(QStringLiteral("cannot write %1: %2").arg(updateInfoPath, updateInfo.errorString()));
    QFile(updateInfoPath)
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);

    std::printf("%s\n%s\n%s\n", qPrintable(packagePath), qPrintable(updateInfoPath),
                qPrintable(zipUrl.toString(QUrl::FullyEncoded)));
    return 0;
}
