// hollyvane-publish: turns a folder of client files into what a static web server serves as the
// update server.
//
//     hollyvane-publish --key SECRET_KEY_FILE --version VERSION --base-url http[s]://HOST[:PORT][/PATH]
//                       [--name FILE.zip] [--public-key PUBLIC_KEY]... [--dry-run]
//                       [--unversioned] [--allow-not-newer] [--allow-missing-programs]
//                       [--allow-readable-key] [--no-item-table] [--offline] [--channel CHANNEL]
//                       [--rollout PERCENT] [--minimum-version VERSION] [--expires-days DAYS]
//                       CLIENT_DIR WEBROOT
//     hollyvane-publish verify [--full] [--public-key PUBLIC_KEY]... [--channel CHANNEL] BASE_URL
//     hollyvane-publish promote [--rollout PERCENT] MANIFEST_OPTIONS WEBROOT
//     hollyvane-publish halt MANIFEST_OPTIONS WEBROOT
//     hollyvane-publish rollback VERSION [--rollout PERCENT] MANIFEST_OPTIONS WEBROOT
// where MANIFEST_OPTIONS are --key SECRET_KEY_FILE [--public-key PUBLIC_KEY]... [--channel CHANNEL]
// [--expires-days DAYS] [--allow-readable-key].
//
// Writes, below WEBROOT:
//   windows/packages/NAME        the client package: a zip of CLIENT_DIR's contents (folders as
//                                folder items, files deflated, with their modes and times),
//                                signed with the secret key and the client version "1.0.25"
//                                under the signature (installations that recorded a newer version
//                                refuse the package), with the item table that lets updates
//                                fetch only the changed items (unless --no-item-table);
//   windows/update/updateInfo    the update-info answer {"zipUrl": BASE-URL/windows/packages/NAME}
//                                with the signed release manifest (package/releasemanifest.h):
//                                version, size, digest, channel, rollout percentage (--rollout,
//                                100), minimum version (--minimum-version) and expiry
//                                (--expires-days, 30). Another channel than "stable" (--channel)
//                                has its answer at windows/update/CHANNEL/updateInfo.
//
// promote, halt and rollback rewrite the web root's answer and sign its manifest again, with a
// new expiry: promote sets the rollout (--rollout, 100), halt sets it to 0, rollback points the
// answer at the package of VERSION in windows/packages/ (below the version served now, signed
// with a trusted key) and names VERSION as the one installations above it go back to.
// NAME defaults to "hollyvane-" and the first 16 hex digits of the package's SHA-256, so a new
// package never replaces one a client may be downloading, and a --name that the host's answer
// names now is refused. BASE-URL is required (a dry run without it uses the update server the
// installer is built for, with a warning): http or https, no user name or password, not ending in
// the tree the tool writes (/windows/packages, /windows/update).
//
// What is served now is asked of the host: a GET of BASE-URL/windows/update/updateInfo and of the
// last bytes of the package it names. When the host cannot be reached, the web root's answer is
// taken instead, with a warning; --offline asks the host nothing and takes the web root's. The
// same release published again succeeds and says so.
//
// The client folder's names must be ones that Windows can hold: no character or device name that
// Windows forbids, no trailing dot or space, valid UTF-8, no two that differ only in case, and no
// path longer than MaxRelativePath characters (the install folder takes the rest of Windows'
// 260). All such names are listed.
//
// The same release is the same version with the same items and contents (by the item tables; by
// the bytes for packages without one): a client folder copied again, with other times, is the same
// release. The answer is then written again; a package of the served name already in the web root
// is kept as it is.
//
// verify fetches BASE_URL's answer and the last 64 KiB of the package it names (and with --full
// the whole package) and checks them against the trusted keys (--public-key, by default the
// build's): the item table from the tail, or with --full the signature over every byte. Exit
// status 0: verified; 1: the host answers but something does not verify; 2: usage; 3: the host
// cannot be reached.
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
#ifndef _WIN32
#include <dirent.h>
#endif
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>

#include "hollyvane/config.h"
#include "package/contentdigest.h"
#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/releasemanifest.h"
#include "package/updateinfo.h"
#include "package/windowsname.h"
#include "zipwriter.h"

namespace {

const char PackagesFolder[] = "windows/packages";

// The answer's file of `channel` below the web root: the request's path without its leading "/".
QString AnswerFile(const QString &channel)
{
    return ReleaseManifest::AnswerPath(channel).mid(1);
}

// How long a release manifest is believed, unless --expires-days says.
constexpr int DefaultExpiryDays = 30;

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
    std::fprintf(
        stderr,
        "usage: hollyvane-publish --key SECRET_KEY_FILE --version VERSION --base-url http[s]://HOST[:PORT][/PATH]\n"
        "                         [--name FILE.zip] [--public-key PUBLIC_KEY]... [--dry-run]\n"
        "                         [--unversioned] [--allow-not-newer] [--allow-missing-programs]\n"
        "                         [--allow-readable-key] [--no-item-table] [--offline] [--channel CHANNEL]\n"
        "                         [--rollout PERCENT] [--minimum-version VERSION] [--expires-days DAYS]\n"
        "                         CLIENT_DIR WEBROOT\n"
        "       hollyvane-publish verify [--full] [--public-key PUBLIC_KEY]... [--channel CHANNEL] BASE_URL\n"
        "       hollyvane-publish promote [--rollout PERCENT] MANIFEST_OPTIONS WEBROOT\n"
        "       hollyvane-publish halt MANIFEST_OPTIONS WEBROOT\n"
        "       hollyvane-publish rollback VERSION [--rollout PERCENT] MANIFEST_OPTIONS WEBROOT\n"
        "  MANIFEST_OPTIONS: --key SECRET_KEY_FILE [--public-key PUBLIC_KEY]... [--channel CHANNEL]\n"
        "                    [--expires-days DAYS] [--allow-readable-key]\n");
    return 2;
}

// The programs the installer needs at the top of every package: it starts the first and links both.
const char *const RequiredPrograms[] = {"hollyvane.exe", "uninstall.exe"};

// The longest path below the install folder that a package may hold, in UTF-16 units: Windows
// paths hold 260, and the install folder ("C:\Program Files\Hollyvane\" and longer) takes the rest.
constexpr int MaxRelativePath = 200;

// The tail of a package that is fetched to read its signature block and item table.
constexpr qint64 TailSize = ItemTable::FirstTailSize;

// ---- Asking the host ----

// One GET's outcome.
struct Reply
{
    bool reached = false; // an HTTP answer came (any status)
    int status = 0;
    QByteArray body; // the last `keep` bytes of the body
    qint64 total = -1; // the whole resource's size: Content-Range's, or the body's on a 200
    QString error; // when not reached
};

// A blocking GET of `url` (redirects followed unless they go from https to http), with
// `range` as its Range header when not empty. Keeps the last `keep` bytes of the body and hands
// every piece to `sink` when given. Gives up after 30 seconds without progress.
Reply Get(const QUrl &url, const QByteArray &range, qint64 keep,
          const std::function<void(const QByteArray &)> &sink = nullptr)
{
    static QNetworkAccessManager *manager = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    request.setRawHeader("Cache-Control", "no-cache");
    Reply result;
    std::unique_ptr<QNetworkReply> reply(manager->get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&]() {
        const QByteArray piece = reply->readAll();
        if (sink)
            sink(piece);
        result.body += piece;
        if (result.body.size() > keep)
            result.body.remove(0, result.body.size() - int(keep));
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray rest = reply->readAll();
    if (sink && !rest.isEmpty())
        sink(rest);
    result.body += rest;
    if (result.body.size() > keep)
        result.body.remove(0, result.body.size() - int(keep));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.reached = status.isValid();
    result.status = status.toInt();
    if (!result.reached)
        result.error = reply->errorString();
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    if (result.status == 206 && contentRange.contains('/'))
        result.total = contentRange.mid(contentRange.lastIndexOf('/') + 1).trimmed().toLongLong();
    else if (result.status == 200)
        result.total = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
            ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
            : -1;
    return result;
}

// The answer's address below the base URL.
QUrl AnswerUrl(const QUrl &base, const QString &channel)
{
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QUrl url(base);
    url.setPath(path + ReleaseManifest::AnswerPath(channel), QUrl::StrictMode);
    return url;
}

// The package address of an answer's text: empty when the text is no JSON object with a
// non-empty string member "zipUrl".
QString ZipUrlOf(const QByteArray &answer)
{
    return QJsonDocument::fromJson(answer).object().value(QLatin1String(UpdateInfo::ZipUrlMember)).toString();
}

// Where a damaged answer says something: its first bytes, printable.
QString Excerpt(const QByteArray &text)
{
    QString result = QString::fromUtf8(text.left(60)).simplified();
    return result.isEmpty() ? QStringLiteral("an empty file") : QLatin1Char('"') + result + QLatin1Char('"');
}

// What an answer serves now, wherever it was read.
struct Served
{
    bool found = false; // an answer exists
    QString where; // the answer's address or file, for messages
    QString zipUrl;
    QString name; // the package's file name
    bool known = false; // the package was read: its version, size and tail below hold
    QString version; // empty for a package without one
    qint64 size = -1;
    QByteArray tail; // the last TailSize bytes (fewer for a smaller package)
};

QString PackageNameOf(const QString &zipUrl)
{
    const QString path = QUrl(zipUrl, QUrl::TolerantMode).path();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Sets the version from the tail's signature block; false with `*problem` set when there is none.
bool ReadServedBlock(Served *served, QString *problem)
{
    PackageSignature::Block block;
    if (PackageSignature::ReadBlock(served->tail, &block) != PackageSignature::BlockForm::WellFormed) {
        *problem = QStringLiteral("the package %1 ends with no signature block").arg(served->zipUrl);
        return false;
    }
    served->version = block.version;
    served->known = true;
    return true;
}

enum class Asked { Answered, Unreachable };

// What the host at `base` serves now. Unreachable (with `*problem`) when no HTTP answer came, or
// one other than 200 or 404. Answered with `*problem` set when the answer or its package cannot
// be read.
Asked ServedByHost(const QUrl &base, const QString &channel, Served *served, QString *problem)
{
    const QUrl answerUrl = AnswerUrl(base, channel);
    served->where = answerUrl.toString();
    const Reply answer = Get(answerUrl, QByteArray(), 64 * 1024);
    if (!answer.reached) {
        *problem = answer.error;
        return Asked::Unreachable;
    }
    if (answer.status == 404 || answer.status == 410)
        return Asked::Answered;
    if (answer.status != 200) {
        *problem = QStringLiteral("HTTP status %1").arg(answer.status);
        return Asked::Unreachable;
    }
    served->found = true;
    served->zipUrl = ZipUrlOf(answer.body);
    if (served->zipUrl.isEmpty()) {
        *problem = QStringLiteral("%1 holds no package address (a JSON object with a \"%2\" member), but %3")
                       .arg(served->where, QLatin1String(UpdateInfo::ZipUrlMember), Excerpt(answer.body));
        return Asked::Answered;
    }
    served->name = PackageNameOf(served->zipUrl);
    const QUrl packageUrl = answerUrl.resolved(QUrl(served->zipUrl, QUrl::TolerantMode));
    const Reply tail = Get(packageUrl, QByteArrayLiteral("bytes=-") + QByteArray::number(TailSize), TailSize);
    if (!tail.reached || (tail.status != 200 && tail.status != 206)) {
        *problem = QStringLiteral("%1 points at %2, which the host does not serve (%3)")
                       .arg(served->where, served->zipUrl,
                            tail.reached ? QStringLiteral("HTTP status %1").arg(tail.status) : tail.error);
        return Asked::Answered;
    }
    served->tail = tail.body;
    served->size = tail.total >= 0 ? tail.total : tail.body.size();
    ReadServedBlock(served, problem);
    return Asked::Answered;
}

// What the web root's answer points at now, when the host cannot be asked.
void ServedByWebRoot(const QDir &webRoot, const QString &channel, Served *served, QString *problem)
{
    QFile answer(webRoot.filePath(AnswerFile(channel)));
    served->where = answer.fileName();
    if (!answer.exists())
        return;
    served->found = true;
    if (!answer.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot read %1: %2").arg(answer.fileName(), answer.errorString());
        return;
    }
    const QByteArray text = answer.read(64 * 1024);
    served->zipUrl = ZipUrlOf(text);
    if (served->zipUrl.isEmpty()) {
        *problem = QStringLiteral("%1 holds no package address (a JSON object with a \"%2\" member), but %3")
                       .arg(served->where, QLatin1String(UpdateInfo::ZipUrlMember), Excerpt(text));
        return;
    }
    served->name = PackageNameOf(served->zipUrl);
    QFile package(webRoot.filePath(QLatin1String(PackagesFolder) + QLatin1Char('/') + served->name));
    if (served->name.isEmpty() || !QFileInfo(package.fileName()).isFile() || !package.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1 points at %2, which is not in %3")
                       .arg(served->where, served->zipUrl, webRoot.filePath(QLatin1String(PackagesFolder)));
        return;
    }
    served->size = package.size();
    package.seek(qMax<qint64>(0, served->size - TailSize));
    served->tail = package.readAll();
    ReadServedBlock(served, problem);
}

// The last TailSize bytes of the file at `path` and its size.
QByteArray FileTail(const QString &path, qint64 *size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    *size = file.size();
    file.seek(qMax<qint64>(0, *size - TailSize));
    return file.readAll();
}

// ---- The client folder's names ----

// A name for messages: control characters as \xNN.
QString Printable(const QString &name)
{
    QString result;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

bool IsUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0;
}

// The names in `folder` that are not UTF-8, which Qt's folder listings leave out.
QStringList NonUtf8Names(const QString &folder)
{
    QStringList names;
#ifndef _WIN32
    DIR *dir = opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!IsUtf8(name))
            names << QString::fromLatin1(name.toPercentEncoding(" !\"#$&'()*+,:;<=>?@[]^`{|}~"));
    }
    closedir(dir);
#else
    Q_UNUSED(folder)
#endif
    return names;
}

// Why Windows cannot hold the item `name` (one name, below a folder) at the relative path
// `path`; empty when it can.
QString NameProblem(const QString &name, const QString &path)
{
    if (!IsUtf8(QFile::encodeName(name)) || name.contains(QChar(QChar::ReplacementCharacter)))
        return QStringLiteral("is not UTF-8");
    if (!WindowsName::IsValid(name)) {
        for (const QChar c : name) {
            if (c.unicode() < 0x20)
                return QStringLiteral("holds a control character");
            if (QStringLiteral("<>:\"\\|?*").contains(c))
                return QStringLiteral("holds %1, which Windows does not allow in names").arg(c);
        }
        return QStringLiteral("is a device name on Windows");
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("ends with a dot or a space, which Windows drops");
    if (path.size() > MaxRelativePath)
        return QStringLiteral("is longer than %1 characters, which the install folder's path leaves no room for")
            .arg(MaxRelativePath);
    return QString();
}

// Every name below `folder` that Windows cannot hold, or takes for another one ("path: why").
QStringList BadNames(const QString &folder)
{
    QStringList problems;
    QHash<QString, QString> folded; // case-folded path -> the first path with it
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir top(folder);
    QStringList paths;
    QStringList folders {QString()};
    while (it.hasNext()) {
        paths << top.relativeFilePath(it.next());
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            folders << paths.last() + QLatin1Char('/');
    }
    paths.sort();
    for (const QString &inner : folders) {
        for (const QString &name : NonUtf8Names(top.filePath(inner)))
            problems << QStringLiteral("\"%1%2\" is not UTF-8 (its bytes shown as %XX)").arg(inner, name);
    }
    for (const QString &path : paths) {
        const QString why = NameProblem(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), path);
        if (!why.isEmpty())
            problems << QStringLiteral("\"%1\" %2").arg(Printable(path), why);
        const QString key = path.toCaseFolded();
        if (folded.contains(key))
            problems << QStringLiteral("\"%1\" and \"%2\" differ only in case, which Windows takes for one name")
                            .arg(Printable(folded.value(key)), Printable(path));
        else
            folded.insert(key, path);
    }
    return problems;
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
    QString baseUrl; // empty: not given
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
    bool offline = false; // what is served is taken from the web root, the host is not asked
    QString channel = QLatin1String(ReleaseManifest::DefaultChannel);
    QString rollout; // as given; empty: 100
    QString minimumVersion;
    QString expiresDays; // as given; empty: DefaultExpiryDays
    QString clientFolder;
    QString webRoot;
};

// What the checks found out before anything is packed.
struct Release
{
    QUrl base;
    Served served; // what the host (or, when it cannot be reached, the web root) serves now
    bool servedFromHost = false;
    bool sameVersion = false; // the served package carries the version being published
    bool sameRelease = false; // ... and is the very package being published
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

// Takes the option at `*i` when it is one of the release manifest's (with its value); false for
// any other.
bool ParseManifestOption(const QStringList &args, int *i, Options *options)
{
    const QString &arg = args.at(*i);
    if (*i + 1 >= args.size())
        return false;
    QString *value = arg == QLatin1String("--channel") ? &options->channel
        : arg == QLatin1String("--rollout")            ? &options->rollout
        : arg == QLatin1String("--minimum-version")    ? &options->minimumVersion
        : arg == QLatin1String("--expires-days")       ? &options->expiresDays
        : arg == QLatin1String("--key")                ? &options->keyPath
                                                       : nullptr;
    if (arg == QLatin1String("--public-key")) {
        options->publicKeyArguments << args.at(++*i);
        return true;
    }
    if (!value)
        return false;
    *value = args.at(++*i);
    return true;
}

// A whole number from `min` to `max` written in decimal digits, or -1.
int WholeNumber(const QString &text, int min, int max)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    for (const QChar c : text) {
        if (!c.isDigit())
            ok = false;
    }
    return ok && value >= min && value <= max ? value : -1;
}

// The release manifest's settings as given: the channel, the rollout, the minimum version and
// the expiry.
bool CheckManifestOptions(const Options &options)
{
    if (!ReleaseManifest::IsValidChannel(options.channel))
        return Fail(QStringLiteral("the channel must be 1 to 32 lower-case letters, digits and \"-\", starting with a "
                                   "letter (stable, beta), not %1")
                        .arg(options.channel));
    if (!options.rollout.isEmpty() && WholeNumber(options.rollout, 0, 100) < 0)
        return Fail(
            QStringLiteral("the rollout must be a whole percentage from 0 to 100, not %1").arg(options.rollout));
    if (!options.minimumVersion.isEmpty() && !PackageSignature::IsValidVersion(options.minimumVersion))
        return Fail(QStringLiteral("the minimum version must be numbers separated by dots (1.0.25), not %1")
                        .arg(options.minimumVersion));
    if (!options.expiresDays.isEmpty() && WholeNumber(options.expiresDays, 1, 3650) < 0)
        return Fail(QStringLiteral("--expires-days must be a whole number of days from 1 to 3650, not %1")
                        .arg(options.expiresDays));
    return true;
}

int RolloutOf(const Options &options)
{
    return options.rollout.isEmpty() ? 100 : WholeNumber(options.rollout, 0, 100);
}

QDateTime ExpiryOf(const Options &options)
{
    const int days = options.expiresDays.isEmpty() ? DefaultExpiryDays : WholeNumber(options.expiresDays, 1, 3650);
    // Whole seconds: the manifest writes no fractions.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    return now.addDays(days);
}

// Reads the command line into `*options`; false on a usage error.
bool ParseOptions(const QStringList &args, Options *options)
{
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg != QLatin1String("--key") && arg != QLatin1String("--public-key")
            && ParseManifestOption(args, &i, options)) {
            continue;
        } else if (arg == QLatin1String("--no-item-table")) {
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
        } else if (arg == QLatin1String("--offline")) {
            options->offline = true;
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

// A base URL the answer's package address can start with: http or https, a host, no user name
// or password, no query, and not the tree below the web root that the tool writes.
bool CheckBaseUrl(const QString &text, QUrl *base)
{
    *base = QUrl(text, QUrl::StrictMode);
    if (!base->isValid() || (base->scheme() != QLatin1String("http") && base->scheme() != QLatin1String("https"))
        || base->host().isEmpty() || base->hasQuery() || base->hasFragment())
        return Fail(QStringLiteral("the base URL must be http[s]://HOST[:PORT][/PATH], not %1").arg(text));
    if (!base->userInfo().isEmpty())
        return Fail(QStringLiteral("the base URL %1 holds a user name or password, which every installation would "
                                   "read in the answer: give it without them")
                        .arg(base->toString(QUrl::RemoveUserInfo)));
    QString path = base->path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    for (const QString &tree : {QStringLiteral("/windows/packages"), QStringLiteral("/windows/update"),
                                QStringLiteral("/windows/update/updateInfo"), QStringLiteral("/windows")}) {
        if (path.endsWith(tree, Qt::CaseInsensitive))
            return Fail(QStringLiteral("the base URL %1 ends with %2, which the tool adds itself: give the address "
                                       "of the web root, without %2")
                            .arg(text, tree));
    }
    return true;
}

// The base URL, the package name and the version, as given.
bool CheckOptions(const Options &options, Release *release)
{
    QString baseUrl = options.baseUrl;
    if (baseUrl.isEmpty()) {
        baseUrl = QStringLiteral(HOLLYVANE_UPDATE_SCHEME "://" HOLLYVANE_UPDATE_HOST);
        if (!options.dryRun)
            return Fail(QStringLiteral("no --base-url: give the address the web root is served at (--base-url "
                                       "https://updates.example.com), which the answer's package address starts "
                                       "with"));
        Warn(QStringLiteral("no --base-url: the dry run takes the update server this installer is built for, %1")
                 .arg(baseUrl));
    }
    if (!CheckBaseUrl(baseUrl, &release->base) || !CheckManifestOptions(options))
        return false;
    if (!options.minimumVersion.isEmpty() && !options.version.isEmpty()
        && PackageSignature::IsValidVersion(options.version)
        && PackageSignature::CompareVersions(options.minimumVersion, options.version) > 0)
        return Fail(QStringLiteral("the minimum version %1 is above the version published, %2")
                        .arg(options.minimumVersion, options.version));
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

    const QStringList badNames = BadNames(client.filePath());
    if (!badNames.isEmpty())
        return Fail(QStringLiteral("%1 holds names that Windows cannot hold or takes for one another:\n  %2")
                        .arg(client.filePath(), badNames.join(QStringLiteral("\n  "))));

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

// The version refused as not newer than the served one, with what to do about it.
bool NotNewer(const Options &options, const Release &release)
{
    const QString what
        = QStringLiteral("%1 serves version %2 now, and %3 is not above it; to go back to an earlier client, "
                         "publish it with a version above %2")
              .arg(release.servedFromHost ? release.base.toString() : QDir(options.webRoot).path(),
                   release.served.version,
                   options.version.isEmpty() ? QStringLiteral("a package without a version") : options.version);
    if (!options.allowNotNewer)
        return Fail(what + QStringLiteral(" (--allow-not-newer publishes it all the same)"));
    Warn(what);
    return true;
}

// Not below what the host serves now: installed clients would refuse it. The host is asked; the
// web root answers for it when it cannot be reached. The same version is decided once the
// package is signed: the same release again is no mistake.
bool CheckServedVersion(const Options &options, Release *release)
{
    QString problem;
    Served &served = release->served;
    if (options.offline) {
        ServedByWebRoot(QDir(options.webRoot), options.channel, &served, &problem);
    } else if (ServedByHost(release->base, options.channel, &served, &problem) == Asked::Answered) {
        release->servedFromHost = true;
    } else {
        Warn(QStringLiteral("cannot reach %1 (%2): what is served now is taken from %3")
                 .arg(served.where, problem, QDir(options.webRoot).path()));
        served = Served();
        problem.clear();
        ServedByWebRoot(QDir(options.webRoot), options.channel, &served, &problem);
    }
    if (!problem.isEmpty()) {
        Warn(QStringLiteral("cannot tell which version is served now: %1").arg(problem));
        return true;
    }
    if (!served.known || served.version.isEmpty())
        return true;
    if (!options.version.isEmpty() && PackageSignature::CompareVersions(options.version, served.version) == 0) {
        release->sameVersion = true;
        return true;
    }
    if (options.version.isEmpty() || PackageSignature::CompareVersions(options.version, served.version) < 0)
        return NotNewer(options, *release);
    return true;
}

// Whether the package whose tail is `tail` holds what the served one holds: the same items with the
// same contents by their item tables (a client folder copied again gets other times), or else the
// same bytes.
bool SameRelease(const QByteArray &tail, qint64 size, const Served &served, const QList<QByteArray> &keys)
{
    if (size == served.size && tail == served.tail)
        return true;
    ItemTable::Table ours;
    ItemTable::Table theirs;
    if (ItemTable::Verify(tail, size, keys, &ours) != ItemTable::Verdict::Valid
        || ItemTable::Verify(served.tail, served.size, keys, &theirs) != ItemTable::Verdict::Valid
        || ours.version != theirs.version || ours.items.size() != theirs.items.size())
        return false;
    for (int i = 0; i < ours.items.size(); ++i) {
        const ItemTable::Item &a = ours.items.at(i);
        const ItemTable::Item &b = theirs.items.at(i);
        if (a.name != b.name || a.uncompressedSize != b.uncompressedSize || a.contentDigest != b.contentDigest)
            return false;
    }
    return true;
}

// Once the package is signed: the same release as the served one is published again as it is;
// the same version with other bytes is not newer; and the package a served answer names is
// never replaced by another.
bool CheckAgainstServed(const Options &options, Release *release, const Package &package)
{
    const Served &served = release->served;
    if (release->sameVersion) {
        qint64 size = -1;
        const QByteArray tail = FileTail(package.temporary->fileName(), &size);
        release->sameRelease = SameRelease(tail, size, served, release->trustedKeys);
        if (!release->sameRelease && !NotNewer(options, *release))
            return false;
    }
    if (served.found && !release->sameRelease && !served.name.isEmpty() && options.name == served.name)
        return Fail(QStringLiteral("%1 names the package %2 now, which installations may be downloading: publish "
                                   "under another --name (or without one, named after its digest)")
                        .arg(served.where, served.name));
    return true;
}

bool ReadTrustedKeys(const Options &options, Release *release);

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
    return ReadTrustedKeys(options, release);
}

// The keys the package must verify with: --public-key's, or the build's.
bool ReadTrustedKeys(const Options &options, Release *release)
{
    QString error;
    QStringList warnings;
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
    package->updateInfoPath = webRoot.filePath(AnswerFile(options.channel));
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

// Names the package after its digest unless --name says.
bool NamePackage(Options *options, Package *package)
{
    QTemporaryFile &temporary = *package->temporary;
    if (options->name.isEmpty()) {
        const QByteArray digest = Sha256Hex(temporary.fileName());
        if (digest.isEmpty())
            return Fail(QStringLiteral("cannot read %1 back").arg(temporary.fileName()));
        options->name = QStringLiteral("hollyvane-%1.zip").arg(QString::fromLatin1(digest.left(16)));
    }
    package->path = package->packagesPath + QLatin1Char('/') + options->name;
    return true;
}

// Unless a dry run, moves the package into place.
bool PlacePackage(const Options &options, const Release &release, Package *package)
{
    QTemporaryFile &temporary = *package->temporary;
    if (options.dryRun)
        return true;
    if (release.sameRelease && options.name == release.served.name && QFileInfo(package->path).isFile())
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
    if (release.served.known)
        std::printf("now served: %s\n",
                    release.served.version.isEmpty() ? "a package without a version"
                                                     : qPrintable(QStringLiteral("version ") + release.served.version));
    if (release.sameRelease)
        std::printf("the same release is served now: publishing it again changes nothing\n");
}

// The answer's text: the package address and, when given, the manifest signed with `secretKey`.
QByteArray AnswerText(const QString &zipUrl, const ReleaseManifest *manifest, const QByteArray &secretKey)
{
    QJsonObject answer {{QLatin1String(UpdateInfo::ZipUrlMember), zipUrl}};
    if (manifest) {
        answer.insert(QLatin1String(ReleaseManifest::Member), QString::fromUtf8(manifest->Text()));
        answer.insert(QLatin1String(ReleaseManifest::SignatureMember), QString::fromLatin1(manifest->Sign(secretKey)));
    }
    return QJsonDocument(answer).toJson();
}

// Written beside the answer and renamed over it (QSaveFile): a client reads the old answer or
// the new one, never half of one.
bool WriteAnswerFile(const QString &path, const QByteArray &answerText)
{
    QSaveFile updateInfo(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !updateInfo.open(QIODevice::WriteOnly)
        || updateInfo.write(answerText) != answerText.size() || !updateInfo.commit())
        return Fail(QStringLiteral("cannot write %1: %2").arg(path, updateInfo.errorString()));
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                               | QFileDevice::ReadOther);
    return true;
}

// The manifest of the package at `path` as it is published now.
bool ManifestOf(const QString &path, const QString &version, const Options &options, ReleaseManifest *manifest)
{
    manifest->version = version;
    manifest->size = QFileInfo(path).size();
    manifest->digest = ContentDigest::OfFile(path);
    manifest->channel = options.channel;
    manifest->rollout = RolloutOf(options);
    manifest->minimumVersion = options.minimumVersion;
    manifest->expires = ExpiryOf(options);
    if (manifest->digest.isEmpty())
        return Fail(QStringLiteral("cannot read %1 back").arg(path));
    return true;
}

void PrintManifest(const ReleaseManifest &manifest)
{
    std::printf(
        "release manifest: version %s, channel %s, rollout %d%%%s%s, expires %s\n", qPrintable(manifest.version),
        qPrintable(manifest.channel), manifest.rollout,
        manifest.minimumVersion.isEmpty() ? ""
                                          : qPrintable(QStringLiteral(", minimum version ") + manifest.minimumVersion),
        manifest.rollbackTo.isEmpty() ? "" : qPrintable(QStringLiteral(", rolls back to ") + manifest.rollbackTo),
        qPrintable(manifest.expires.toString(Qt::ISODate)));
}

bool WriteAnswer(const Options &options, const Release &release, const Package &package, const QString &zipUrl)
{
    ReleaseManifest manifest;
    const bool signedManifest = !options.version.isEmpty();
    if (signedManifest && !ManifestOf(package.path, options.version, options, &manifest))
        return false;
    if (!signedManifest)
        Warn(QStringLiteral("a package without a version gets no release manifest: installations take it at once, "
                            "whatever the rollout"));
    if (!WriteAnswerFile(package.updateInfoPath,
                         AnswerText(zipUrl, signedManifest ? &manifest : nullptr, release.secretKey)))
        return false;
    std::printf("%s\n%s\n%s\n", qPrintable(package.path), qPrintable(package.updateInfoPath), qPrintable(zipUrl));
    if (signedManifest)
        PrintManifest(manifest);
    return true;
}

// ---- verify BASE_URL ----

// Exit statuses of verify.
enum VerifyStatus { Verified = 0, DoesNotVerify = 1, UsageError = 2, Unreachable = 3 };

int VerifyFailure(int status, const QString &message)
{
    Fail(message);
    return status;
}

// The exit status for a reply that is no success (200, or 206 for a range), after saying why;
// Verified for a success.
int ReplyStatus(const Reply &reply, const QUrl &url)
{
    if (!reply.reached)
        return VerifyFailure(Unreachable, QStringLiteral("cannot reach %1: %2").arg(url.toString(), reply.error));
    if (reply.status != 200 && reply.status != 206)
        return VerifyFailure(DoesNotVerify,
                             QStringLiteral("%1 answers with HTTP status %2").arg(url.toString()).arg(reply.status));
    return Verified;
}

// Checks what the host at the base URL serves against the trusted keys.
int Verify(const QStringList &args)
{
    bool full = false;
    QStringList publicKeys;
    QStringList positional;
    QString channel = QLatin1String(ReleaseManifest::DefaultChannel);
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--full"))
            full = true;
        else if (args.at(i) == QLatin1String("--public-key") && i + 1 < args.size())
            publicKeys << args.at(++i);
        else if (args.at(i) == QLatin1String("--channel") && i + 1 < args.size())
            channel = args.at(++i);
        else if (args.at(i).startsWith(QLatin1Char('-')))
            return Usage();
        else
            positional << args.at(i);
    }
    if (positional.size() != 1)
        return Usage();
    Options options;
    options.publicKeyArguments = publicKeys;
    options.channel = channel;
    Release release;
    if (!CheckBaseUrl(positional.first(), &release.base) || !CheckManifestOptions(options)
        || !ReadTrustedKeys(options, &release))
        return DoesNotVerify;

    const QUrl answerUrl = AnswerUrl(release.base, channel);
    const Reply answer = Get(answerUrl, QByteArray(), 64 * 1024);
    if (const int status = ReplyStatus(answer, answerUrl))
        return status;
    const QString zipUrl = ZipUrlOf(answer.body);
    if (zipUrl.isEmpty())
        return VerifyFailure(
            DoesNotVerify,
            QStringLiteral("%1 holds no package address (a JSON object with a \"%2\" "
                           "member), but %3")
                .arg(answerUrl.toString(), QLatin1String(UpdateInfo::ZipUrlMember), Excerpt(answer.body)));
    const QUrl packageUrl = answerUrl.resolved(QUrl(zipUrl, QUrl::TolerantMode));
    std::printf("%s points at %s\n", qPrintable(answerUrl.toString()), qPrintable(packageUrl.toString()));
    // The release manifest, when the answer has one: installers act on nothing else of it.
    ReleaseManifest manifest;
    const ReleaseManifest::Verdict manifestVerdict
        = ReleaseManifest::Read(answer.body, release.trustedKeys, QDateTime::currentDateTimeUtc(), &manifest);
    if (manifestVerdict == ReleaseManifest::Verdict::Missing)
        std::printf("release manifest: none (installations take the package at once)\n");
    else if (manifestVerdict != ReleaseManifest::Verdict::Valid)
        return VerifyFailure(
            DoesNotVerify,
            QStringLiteral("the release manifest of %1 does not verify: %2")
                .arg(answerUrl.toString(), QLatin1String(ReleaseManifest::VerdictText(manifestVerdict))));
    else if (manifest.channel != channel)
        return VerifyFailure(DoesNotVerify,
                             QStringLiteral("the release manifest of %1 is for channel %2, not %3")
                                 .arg(answerUrl.toString(), manifest.channel, channel));
    else
        PrintManifest(manifest);
    const bool checkManifest = manifestVerdict == ReleaseManifest::Verdict::Valid;

    // The tail: the signature block and the item table, fetched again when the directory is larger.
    qint64 tailSize = TailSize;
    Reply tail;
    ItemTable::Table table;
    ItemTable::Verdict tableVerdict = ItemTable::Verdict::NeedMore;
    for (int attempt = 0; attempt < 2 && tableVerdict == ItemTable::Verdict::NeedMore; ++attempt) {
        tail = Get(packageUrl, QByteArrayLiteral("bytes=-") + QByteArray::number(tailSize), tailSize);
        if (const int status = ReplyStatus(tail, packageUrl))
            return status;
        const qint64 size = tail.total >= 0 ? tail.total : tail.body.size();
        qint64 needed = 0;
        tableVerdict = ItemTable::Verify(tail.body, size, release.trustedKeys, &table, &needed);
        tailSize = needed;
    }
    const qint64 size = tail.total >= 0 ? tail.total : tail.body.size();
    PackageSignature::Block block;
    if (PackageSignature::ReadBlock(tail.body, &block) != PackageSignature::BlockForm::WellFormed)
        return VerifyFailure(
            DoesNotVerify,
            QStringLiteral("%1 ends with no signature block: it is no signed package").arg(packageUrl.toString()));
    const QString version = block.version.isEmpty() ? QStringLiteral("no version") : block.version;
    std::printf("package: %lld bytes, version %s, signed with key %s\n", size, qPrintable(version),
                block.keyId.toHex().constData());
    if (checkManifest && (size != manifest.size || block.version != manifest.version))
        return VerifyFailure(DoesNotVerify,
                             QStringLiteral("the package %1 (%2 bytes, version %3) is not the one the release manifest "
                                            "names (%4 bytes, version %5)")
                                 .arg(packageUrl.toString())
                                 .arg(size)
                                 .arg(version)
                                 .arg(manifest.size)
                                 .arg(manifest.version));
    bool verified = false;
    if (tableVerdict == ItemTable::Verdict::Valid) {
        std::printf("item table: verified (%d items)\n", table.items.size());
        verified = true;
    } else if (tableVerdict == ItemTable::Verdict::NoTable) {
        std::printf("item table: none (only --full checks the signature of such a package)\n");
    } else {
        return VerifyFailure(DoesNotVerify,
                             QStringLiteral("the item table of %1 does not verify: %2")
                                 .arg(packageUrl.toString(), QLatin1String(ItemTable::VerdictText(tableVerdict))));
    }
    if (full) {
        PackageSignature::PackageVerifier verifier;
        ContentDigest digest;
        const Reply whole = Get(packageUrl, QByteArray(), 0, [&](const QByteArray &piece) {
            verifier.Add(piece.constData(), piece.size());
            digest.Add(piece.constData(), piece.size());
        });
        if (const int status = ReplyStatus(whole, packageUrl))
            return status;
        QString signedVersion;
        const PackageSignature::Verdict verdict = verifier.Finish(release.trustedKeys, &signedVersion);
        if (verdict != PackageSignature::Verdict::Valid)
            return VerifyFailure(DoesNotVerify,
                                 QStringLiteral("the package %1 (%2 bytes) does not verify: %3")
                                     .arg(packageUrl.toString())
                                     .arg(verifier.Size())
                                     .arg(QLatin1String(PackageSignature::VerdictText(verdict))));
        std::printf("signature: verified over all %lld bytes\n", verifier.Size());
        if (checkManifest && digest.Final() != manifest.digest)
            return VerifyFailure(DoesNotVerify,
                                 QStringLiteral("the package %1 has another digest than the release "
                                                "manifest names")
                                     .arg(packageUrl.toString()));
        verified = true;
    }
    if (!verified)
        return VerifyFailure(
            DoesNotVerify, QStringLiteral("nothing of %1 could be verified without --full").arg(packageUrl.toString()));
    std::printf("verified: %s serves version %s\n", qPrintable(release.base.toString()), qPrintable(version));
    return Verified;
}

// ---- promote, halt, rollback VERSION ----

// The package of `version` in the web root's packages folder, signed with a trusted key: its file
// name, or empty (having said why).
QString PackageOfVersion(const QDir &packages, const QString &version, const QList<QByteArray> &keys)
{
    QString found;
    QStringList untrusted;
    // The newest of several packages of the version.
    const QFileInfoList files = packages.entryInfoList({QStringLiteral("*.zip")}, QDir::Files, QDir::Time);
    for (const QFileInfo &file : files) {
        if (PackageSignature::SignedVersion(file.filePath()) != version)
            continue;
        QString signedVersion;
        if (PackageSignature::VerifyPackage(file.filePath(), keys, &signedVersion) != PackageSignature::Verdict::Valid
            || signedVersion != version) {
            untrusted << file.fileName();
            continue;
        }
        found = file.fileName();
        break;
    }
    if (found.isEmpty())
        Fail(QStringLiteral("%1 holds no package of version %2 signed with a trusted key%3: roll back only to a "
                            "release published to this web root")
                 .arg(packages.path(), version,
                      untrusted.isEmpty()
                          ? QString()
                          : QStringLiteral(" (%1 does not verify)").arg(untrusted.join(QStringLiteral(", ")))));
    return found;
}

// Says what is wrong; `status`, for the command's exit.
int Refused(const QString &message, int status)
{
    Fail(message);
    return status;
}

// Rewrites the web root's answer of the channel with its manifest changed by `command` and
// signed again, with a new expiry.
int ManifestCommand(const QString &command, const QStringList &args)
{
    Options options;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--allow-readable-key"))
            options.allowReadableKey = true;
        else if (ParseManifestOption(args, &i, &options))
            continue;
        else if (args.at(i).startsWith(QLatin1Char('-')))
            return Usage();
        else
            positional << args.at(i);
    }
    const bool rollback = command == QLatin1String("rollback");
    if (positional.size() != (rollback ? 2 : 1) || options.keyPath.isEmpty())
        return Usage();
    options.webRoot = positional.last();
    if (!options.minimumVersion.isEmpty())
        return Refused(QStringLiteral("%1 keeps the minimum version the release was published with: --minimum-version "
                                      "goes with a new release")
                           .arg(command),
                       2);
    if (command == QLatin1String("halt") && !options.rollout.isEmpty())
        return Refused(QStringLiteral("halt sets the rollout to 0: use promote --rollout N for another percentage"), 2);
    Release release;
    if (!CheckManifestOptions(options) || !ReadKeys(options, &release))
        return 1;

    const QByteArray signer = PackageSignature::PublicKeyOf(release.secretKey);
    if (!release.trustedKeys.contains(signer)) {
        QStringList trustedIds;
        for (const QByteArray &key : release.trustedKeys)
            trustedIds << QString::fromLatin1(PackageSignature::KeyId(key));
        return Refused(
            QStringLiteral("the release manifest would be signed with key %1, which the installer does not "
                           "trust (it trusts %2): sign with the installer's release key, or give the "
                           "installer's public keys with --public-key")
                .arg(QString::fromLatin1(PackageSignature::KeyId(signer)), trustedIds.join(QStringLiteral(", "))),
            1);
    }
    const QDir webRoot(options.webRoot);
    const QString answerPath = webRoot.filePath(AnswerFile(options.channel));
    QFile answerFile(answerPath);
    if (!answerFile.open(QIODevice::ReadOnly))
        return Refused(QStringLiteral("%1 has no answer of channel %2 (%3): publish a release to it first")
                           .arg(webRoot.path(), options.channel, answerPath),
                       1);
    const QByteArray answer = answerFile.read(64 * 1024);
    const QString zipUrl = ZipUrlOf(answer);
    ReleaseManifest manifest;
    // An expired manifest is signed again with a new expiry; anything else that does not verify
    // is not ours to re-sign.
    const ReleaseManifest::Verdict verdict
        = ReleaseManifest::Read(answer, release.trustedKeys, QDateTime::currentDateTimeUtc(), &manifest);
    if (zipUrl.isEmpty() || verdict == ReleaseManifest::Verdict::Missing)
        return Refused(QStringLiteral("%1 carries no release manifest: publish the release again with this tool first")
                           .arg(answerPath),
                       1);
    if (verdict != ReleaseManifest::Verdict::Valid && verdict != ReleaseManifest::Verdict::Expired)
        return Refused(QStringLiteral("the release manifest of %1 does not verify with the trusted keys: %2")
                           .arg(answerPath, QLatin1String(ReleaseManifest::VerdictText(verdict))),
                       1);
    if (manifest.channel != options.channel)
        return Refused(QStringLiteral("the release manifest of %1 is for channel %2, not %3")
                           .arg(answerPath, manifest.channel, options.channel),
                       1);

    QString newZipUrl = zipUrl;
    if (rollback) {
        const QString version = positional.first();
        if (!PackageSignature::IsValidVersion(version))
            return Refused(
                QStringLiteral("the version must be numbers separated by dots (1.0.25), not %1").arg(version), 1);
        const QString served = manifest.rollbackTo.isEmpty() ? manifest.version : manifest.rollbackTo;
        if (PackageSignature::CompareVersions(version, manifest.version) >= 0)
            return Refused(
                QStringLiteral("%1 serves version %2 now, and %3 is not below it: publish it as a new release "
                               "instead")
                    .arg(answerPath, served, version),
                1);
        const QDir packages(webRoot.filePath(QLatin1String(PackagesFolder)));
        const QString name = PackageOfVersion(packages, version, release.trustedKeys);
        if (name.isEmpty())
            return 1;
        const QString path = packages.filePath(name);
        newZipUrl = zipUrl.left(zipUrl.lastIndexOf(QLatin1Char('/')) + 1)
            + QString::fromLatin1(QUrl::toPercentEncoding(name));
        manifest.version = version;
        manifest.rollbackTo = version;
        manifest.size = QFileInfo(path).size();
        manifest.digest = ContentDigest::OfFile(path);
        manifest.minimumVersion.clear();
        if (manifest.digest.isEmpty())
            return Refused(QStringLiteral("cannot read %1").arg(path), 1);
        manifest.rollout = RolloutOf(options);
    } else {
        manifest.rollout = command == QLatin1String("halt") ? 0 : RolloutOf(options);
    }
    manifest.expires = ExpiryOf(options);
    if (!WriteAnswerFile(answerPath, AnswerText(newZipUrl, &manifest, release.secretKey)))
        return 1;
    std::printf("%s\n%s\n", qPrintable(answerPath), qPrintable(newZipUrl));
    PrintManifest(manifest);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args.first() == QLatin1String("verify"))
        return Verify(args.mid(1));
    if (!args.isEmpty()
        && (args.first() == QLatin1String("promote") || args.first() == QLatin1String("halt")
            || args.first() == QLatin1String("rollback")))
        return ManifestCommand(args.first(), args.mid(1));
    Options options;
    if (!ParseOptions(args, &options))
        return Usage();
    Release release;
    if (!CheckOptions(options, &release) || !CheckClientFolder(options) || !CheckServedVersion(options, &release)
        || !ReadKeys(options, &release))
        return 1;
    Package package;
    if (!Pack(options, &package) || !Sign(options, release, &package) || !NamePackage(&options, &package)
        || !CheckAgainstServed(options, &release, package) || !PlacePackage(options, release, &package))
        return 1;
    const QString zipUrl = ZipUrl(release.base, options.name);
    if (options.dryRun) {
        ReportDryRun(options, release, package, zipUrl);
        return 0;
    }
    if (!WriteAnswer(options, release, package, zipUrl))
        return 1;
    if (release.sameRelease)
        std::printf("%s serves this very release already (version %s): published again, nothing changed\n",
                    qPrintable(release.served.where), qPrintable(options.version));
    return 0;
}
