// hollyvane-publish: turns a folder of client files into what a static web server serves as the
// update server.
//
//     hollyvane-publish --key SECRET_KEY_FILE --version VERSION [--base-url http[s]://HOST[:PORT]]
//                       [--name FILE.zip] [--public-key PUBLIC_KEY]... [--dry-run]
//                       [--unversioned] [--allow-not-newer] [--allow-missing-programs]
//                       [--allow-readable-key] [--no-item-table] CLIENT_DIR WEBROOT
//
// Writes, below WEBROOT:
//   windows/packages/NAME        the client package: a zip of CLIENT_DIR's contents (folders as
//                                folder items, files deflated, with their modes and times),
//                                signed with the secret key and the client version "1.0.25"
//                                under the signature (installations that recorded a newer version
//                                refuse the package), with the item table that lets updates
//                                fetch only the changed items (unless --no-item-table);
//   windows/update/updateInfo    the update-info answer {"zipUrl": BASE-URL/windows/packages/NAME}.
// NAME defaults to "hollyvane-" and the first 16 hex digits of the package's SHA-256, so a new
// package never replaces one a client may be downloading. BASE-URL defaults to the update server
// the installer is built for.
//
// Guard rails, each refused with what to do about it: no version (--unversioned publishes one
// without, which installations that recorded a version refuse) or an empty one; a version not
// above the one WEBROOT serves now (--allow-not-newer); a client folder without hollyvane.exe and
// uninstall.exe at its top, which the installer starts and links (--allow-missing-programs); a key
// that is no secret key, or one others may read (--allow-readable-key). The written package must
// verify with a trusted public key (--public-key, 64 hex digits or a .pub file, as often as needed;
// by default the keys the installer of this build trusts) before the answer is replaced, atomically
// (written beside, then renamed). --dry-run does all of the checks and says what it would publish,
// writing nothing below WEBROOT. SECRET_KEY_FILE may be "-" (standard input) or a pipe.

#include <cstdio>
#include <memory>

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
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>

#include "hollyvane/config.h"
#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/updateinfo.h"
#include "zipwriter.h"

namespace {

const char PackagesFolder[] = "windows/packages";
// The answer's file below the web root: the request's path without its leading "/".
const char *const UpdateInfoFile = UpdateInfo::Path + 1;

// Says what is wrong; false, for the step that fails.
bool Fail(const QString &message)
{
    std::fprintf(stderr, "hollyvane-publish: %s\n", qPrintable(message));
    return false;
}

void Warn(const QString &message)
{
    std::fprintf(stderr, "hollyvane-publish: warning: %s\n", qPrintable(message));
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: hollyvane-publish --key SECRET_KEY_FILE --version VERSION [--base-url http[s]://HOST[:PORT]]\n"
                 "                         [--name FILE.zip] [--public-key PUBLIC_KEY]... [--dry-run]\n"
                 "                         [--unversioned] [--allow-not-newer] [--allow-missing-programs]\n"
                 "                         [--allow-readable-key] [--no-item-table] CLIENT_DIR WEBROOT\n");
    return 2;
}

// The programs the installer needs at the top of every package: it starts the first and links both.
const char *const RequiredPrograms[] = {"hollyvane.exe", "uninstall.exe"};

// The version of the package that WEBROOT's answer points at now: `*found` false when there is no
// answer yet; an empty version when that package carries none. False with `*problem` set when the
// answer or its package cannot be read.
bool ServedVersion(const QDir &webRoot, bool *found, QString *version, QString *problem)
{
    *found = false;
    QFile answer(webRoot.filePath(QLatin1String(UpdateInfoFile)));
    if (!answer.exists())
        return true;
    *found = true;
    if (!answer.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot read %1: %2").arg(answer.fileName(), answer.errorString());
        return false;
    }
    const QString zipUrl = QJsonDocument::fromJson(answer.read(64 * 1024))
                               .object()
                               .value(QLatin1String(UpdateInfo::ZipUrlMember))
                               .toString();
    const QString path = QUrl(zipUrl, QUrl::TolerantMode).path();
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString package = webRoot.filePath(QLatin1String(PackagesFolder) + QLatin1Char('/') + name);
    if (name.isEmpty() || !QFileInfo(package).isFile()) {
        *problem = QStringLiteral("%1 points at %2, which is not in %3")
                       .arg(answer.fileName(), zipUrl, webRoot.filePath(QLatin1String(PackagesFolder)));
        return false;
    }
    *version = PackageSignature::SignedVersion(package);
    return true;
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

// ---- The steps of a publication ----

// What the command line asks for.
struct Options
{
    QString keyPath;
    QString baseUrl = QStringLiteral(HOLLYVANE_UPDATE_SCHEME "://" HOLLYVANE_UPDATE_HOST);
    QString name; // empty: named after the package's digest
    QString version;
    bool versionGiven = false;
    QStringList publicKeyArguments;
    bool dryRun = false;
    bool unversioned = false;
    bool allowNotNewer = false;
    bool allowMissingPrograms = false;
    bool allowReadableKey = false;
    bool itemTable = true;
    QString clientFolder;
    QString webRoot;
};

// What the checks found out before anything is packed.
struct Release
{
    QUrl base;
    bool served = false; // the web root serves a package now
    QString servedVersion;
    QByteArray secretKey;
    QList<QByteArray> trustedKeys;
};

// The package as it is built, signed and put in place.
struct Package
{
    QString packagesPath;
    QString updateInfoPath;
    QTemporaryDir dryRunFolder; // a dry run builds the package here and leaves the web root alone
    std::unique_ptr<QTemporaryFile> temporary;
    QByteArray signerId;
    QString path; // where it is served from
};

// Reads the command line into `*options`; false on a usage error.
bool ParseOptions(const QStringList &args, Options *options)
{
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--no-item-table")) {
            options->itemTable = false;
        } else if ((arg == QLatin1String("--key") || arg == QLatin1String("--base-url")
                    || arg == QLatin1String("--name") || arg == QLatin1String("--version")
                    || arg == QLatin1String("--public-key"))
                   && i + 1 < args.size()) {
            const QString value = args.at(++i);
            if (arg == QLatin1String("--key")) {
                options->keyPath = value;
            } else if (arg == QLatin1String("--base-url")) {
                options->baseUrl = value;
            } else if (arg == QLatin1String("--version")) {
                options->version = value;
                options->versionGiven = true;
            } else if (arg == QLatin1String("--public-key")) {
                options->publicKeyArguments << value;
            } else {
                options->name = value;
            }
        } else if (arg == QLatin1String("--dry-run")) {
            options->dryRun = true;
        } else if (arg == QLatin1String("--unversioned")) {
            options->unversioned = true;
        } else if (arg == QLatin1String("--allow-not-newer")) {
            options->allowNotNewer = true;
        } else if (arg == QLatin1String("--allow-missing-programs")) {
            options->allowMissingPrograms = true;
        } else if (arg == QLatin1String("--allow-readable-key")) {
            options->allowReadableKey = true;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return false;
        } else {
            positional << arg;
        }
    }
    if (positional.size() != 2 || options->keyPath.isEmpty())
        return false;
    options->clientFolder = positional.at(0);
    options->webRoot = positional.at(1);
    return true;
}

// The base URL, the package name and the version, as given.
bool CheckOptions(const Options &options, Release *release)
{
    release->base = QUrl(options.baseUrl, QUrl::StrictMode);
    const QUrl &base = release->base;
    if (!base.isValid() || (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https"))
        || base.host().isEmpty() || base.hasQuery() || base.hasFragment())
        return Fail(QStringLiteral("the base URL must be http[s]://HOST[:PORT][/PATH], not %1").arg(options.baseUrl));
    const QString &name = options.name;
    if (!name.isEmpty()
        && (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".")
            || name == QLatin1String("..")))
        return Fail(QStringLiteral("the package name must be a plain file name, not %1").arg(name));
    // Every release carries its version: an unset CI variable must not publish a package that
    // every installed client refuses.
    const QString &version = options.version;
    if (options.versionGiven && version.trimmed().isEmpty())
        return Fail(QStringLiteral("the version is empty (is the variable that should hold it set?): "
                                   "give --version with the client's version, for example --version 1.0.25"));
    if (!options.versionGiven && !options.unversioned)
        return Fail(QStringLiteral("no --version: give the client's version (--version 1.0.25); installations that "
                                   "recorded a version refuse a package without one (--unversioned publishes "
                                   "it all the same)"));
    if (options.versionGiven && options.unversioned)
        return Fail(QStringLiteral("--version and --unversioned contradict each other"));
    if (!version.isEmpty() && !PackageSignature::IsValidVersion(version))
        return Fail(QStringLiteral("the version must be numbers separated by dots (1.0.25), at most %1 characters, "
                                   "not %2")
                        .arg(PackageSignature::MaxVersionSize)
                        .arg(version));
    return true;
}

// A folder that a zip file without ZIP64 holds, with the programs the installer needs.
bool CheckClientFolder(const Options &options)
{
    const QFileInfo client(options.clientFolder);
    if (!client.isDir())
        return Fail(QStringLiteral("%1 is no folder").arg(options.clientFolder));
    // Said before anything is packed: a zip file without ZIP64 records holds at most 65535 items,
    // and the installer's reader takes no ZIP64 records.
    if (CountItems(client.filePath(), ZipWriter::MaxItemCount) > ZipWriter::MaxItemCount)
        return Fail(QStringLiteral("%1 holds more than %2 files and folders, which zip files without ZIP64 cannot hold")
                        .arg(client.filePath())
                        .arg(ZipWriter::MaxItemCount));

    // The package contract: the installer starts hollyvane.exe and links both programs.
    QStringList missing;
    for (const char *program : RequiredPrograms) {
        if (!QFileInfo(QDir(client.filePath()).filePath(QLatin1String(program))).isFile())
            missing << QLatin1String(program);
    }
    if (!missing.isEmpty()) {
        const QString what = QStringLiteral("%1 has no %2 at its top, which the installer starts and links")
                                 .arg(client.filePath(), missing.join(QStringLiteral(" and ")));
        if (!options.allowMissingPrograms)
            return Fail(what + QStringLiteral(" (--allow-missing-programs publishes it all the same)"));
        Warn(what);
    }
    return true;
}

// Not below what the web root serves now: installed clients would refuse it.
bool CheckServedVersion(const Options &options, Release *release)
{
    QString problem;
    const QString &version = options.version;
    if (!ServedVersion(QDir(options.webRoot), &release->served, &release->servedVersion, &problem)) {
        Warn(QStringLiteral("cannot tell which version the web root serves now: %1").arg(problem));
    } else if (release->served && !release->servedVersion.isEmpty()
               && (version.isEmpty() || PackageSignature::CompareVersions(version, release->servedVersion) <= 0)) {
        const QString what
            = QStringLiteral("%1 serves version %2 now, and %3 is not above it; to go back to an earlier client, "
                             "publish it with a version above %2")
                  .arg(QDir(options.webRoot).path(), release->servedVersion,
                       version.isEmpty() ? QStringLiteral("a package without a version") : version);
        if (!options.allowNotNewer)
            return Fail(what + QStringLiteral(" (--allow-not-newer publishes it all the same)"));
        Warn(what);
    }
    return true;
}

// The secret key to sign with, and the keys the package must verify with: the installer's, not
// the signer's own idea of its key.
bool ReadKeys(const Options &options, Release *release)
{
    QString error;
    QStringList warnings;
    const bool keyRead = KeyFile::Read(options.keyPath, KeyFile::Kind::Secret, options.allowReadableKey,
                                       &release->secretKey, &warnings, &error);
    for (const QString &warning : warnings)
        Warn(warning);
    if (!keyRead)
        return Fail(error);

    for (const QString &argument : options.publicKeyArguments) {
        QByteArray key = PackageSignature::PublicKeyFromHex(argument.toLatin1());
        warnings.clear();
        if (key.isEmpty() && !KeyFile::Read(argument, KeyFile::Kind::Public, false, &key, &warnings, &error))
            return Fail(error);
        for (const QString &warning : warnings)
            Warn(warning);
        release->trustedKeys << key;
    }
    if (release->trustedKeys.isEmpty())
        release->trustedKeys = KeyFile::PublicKeysFromList(QByteArrayLiteral(HOLLYVANE_PACKAGE_PUBLIC_KEY));
    return true;
}

// Zips the client folder under a temporary name in the package's final folder (or the dry run's).
bool Pack(const Options &options, Package *package)
{
    const QDir webRoot(options.webRoot);
    package->packagesPath = webRoot.filePath(QLatin1String(PackagesFolder));
    package->updateInfoPath = webRoot.filePath(QLatin1String(UpdateInfoFile));
    const QString buildFolder = options.dryRun ? package->dryRunFolder.path() : package->packagesPath;
    if (options.dryRun
            ? !package->dryRunFolder.isValid()
            : !QDir().mkpath(package->packagesPath) || !QDir().mkpath(QFileInfo(package->updateInfoPath).path()))
        return Fail(QStringLiteral("cannot create the folders below %1")
                        .arg(options.dryRun ? QDir::tempPath() : webRoot.path()));

    package->temporary.reset(new QTemporaryFile(buildFolder + QLatin1String("/.publish-XXXXXX.zip")));
    QTemporaryFile &temporary = *package->temporary;
    if (!temporary.open())
        return Fail(QStringLiteral("cannot create a file in %1: %2").arg(buildFolder, temporary.errorString()));
    temporary.close();
    ZipWriter writer;
    QString error;
    if (!writer.open(temporary.fileName()))
        return Fail(writer.error());
    if (!AddFolderContents(writer, QDir(options.clientFolder), QString(), &error))
        return Fail(error);
    if (!writer.finish())
        return Fail(writer.error());
    return true;
}

// Writes the item table, signs, and checks the result with the trusted keys.
bool Sign(const Options &options, const Release &release, Package *package)
{
    const QString path = package->temporary->fileName();
    QString error;
    if (options.itemTable && !ItemTable::AddItemTable(path, release.secretKey, options.version, &error))
        return Fail(error);
    if (!PackageSignature::SignPackage(path, release.secretKey, &error, options.version))
        return Fail(error);
    package->signerId = PackageSignature::KeyId(PackageSignature::PublicKeyOf(release.secretKey));
    const PackageSignature::Verdict verdict = PackageSignature::VerifyPackage(path, release.trustedKeys);
    if (verdict == PackageSignature::Verdict::WrongKey) {
        QStringList trustedIds;
        for (const QByteArray &key : release.trustedKeys)
            trustedIds << QString::fromLatin1(PackageSignature::KeyId(key));
        return Fail(QStringLiteral("the package is signed with key %1, which the installer does not trust (it trusts "
                                   "%2): sign with the installer's release key, or give the installer's public keys "
                                   "with --public-key")
                        .arg(QString::fromLatin1(package->signerId), trustedIds.join(QStringLiteral(", "))));
    }
    if (verdict != PackageSignature::Verdict::Valid)
        return Fail(QStringLiteral("the signed package does not verify: %1")
                        .arg(QLatin1String(PackageSignature::VerdictText(verdict))));
    return true;
}

// Names the package (after its digest unless --name says) and, unless a dry run, moves it into place.
bool PlacePackage(Options *options, Package *package)
{
    QTemporaryFile &temporary = *package->temporary;
    if (options->name.isEmpty()) {
        const QByteArray digest = Sha256Hex(temporary.fileName());
        if (digest.isEmpty())
            return Fail(QStringLiteral("cannot read %1 back").arg(temporary.fileName()));
        options->name = QStringLiteral("hollyvane-%1.zip").arg(QString::fromLatin1(digest.left(16)));
    }
    package->path = package->packagesPath + QLatin1Char('/') + options->name;
    if (options->dryRun)
        return true;
    // One step, so that a package of the same name (--name) is never missing meanwhile.
    if (std::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(package->path).constData())
        != 0)
        return Fail(QStringLiteral("cannot move the package to %1").arg(package->path));
    temporary.setAutoRemove(false);
    QFile(package->path)
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    return true;
}

// The package's address below the base URL.
QString ZipUrl(const QUrl &base, const QString &name)
{
    QString basePath = base.path(QUrl::FullyEncoded);
    if (!basePath.endsWith(QLatin1Char('/')))
        basePath += QLatin1Char('/');
    QUrl zipUrl(base);
    zipUrl.setPath(basePath + QLatin1String(PackagesFolder) + QLatin1Char('/')
                       + QString::fromLatin1(QUrl::toPercentEncoding(name)),
                   QUrl::StrictMode);
    return zipUrl.toString(QUrl::FullyEncoded);
}

void ReportDryRun(const Options &options, const Release &release, const Package &package, const QString &zipUrl)
{
    const QString &version = options.version;
    std::printf("dry run: nothing written below %s\n"
                "would publish %s (%lld bytes, key %s, %s)\n"
                "would point %s at %s\n",
                qPrintable(QDir(options.webRoot).path()), qPrintable(package.path),
                QFileInfo(package.temporary->fileName()).size(), package.signerId.constData(),
                version.isEmpty() ? "no version" : qPrintable(QStringLiteral("version ") + version),
                qPrintable(package.updateInfoPath), qPrintable(zipUrl));
    if (release.served)
        std::printf("now served: %s\n",
                    release.servedVersion.isEmpty() ? "a package without a version"
                                                    : qPrintable(QStringLiteral("version ") + release.servedVersion));
}

// Written beside the answer and renamed over it (QSaveFile): a client reads the old answer or
// the new one, never half of one.
bool WriteAnswer(const Package &package, const QString &zipUrl)
{
    const QJsonObject answer {{QLatin1String(UpdateInfo::ZipUrlMember), zipUrl}};
    QSaveFile updateInfo(package.updateInfoPath);
    const QByteArray answerText = QJsonDocument(answer).toJson();
    if (!updateInfo.open(QIODevice::WriteOnly) || updateInfo.write(answerText) != answerText.size()
        || !updateInfo.commit())
        return Fail(QStringLiteral("cannot write %1: %2").arg(package.updateInfoPath, updateInfo.errorString()));
    QFile(package.updateInfoPath)
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    std::printf("%s\n%s\n%s\n", qPrintable(package.path), qPrintable(package.updateInfoPath), qPrintable(zipUrl));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!ParseOptions(app.arguments().mid(1), &options))
        return Usage();
    Release release;
    if (!CheckOptions(options, &release) || !CheckClientFolder(options) || !CheckServedVersion(options, &release)
        || !ReadKeys(options, &release))
        return 1;
    Package package;
    if (!Pack(options, &package) || !Sign(options, release, &package) || !PlacePackage(&options, &package))
        return 1;
    const QString zipUrl = ZipUrl(release.base, options.name);
    if (options.dryRun) {
        ReportDryRun(options, release, package, zipUrl);
        return 0;
    }
    return WriteAnswer(package, zipUrl) ? 0 : 1;
}
