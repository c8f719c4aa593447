#include "worker/bkinstallthread.h"

#include "hollyvane/config.h"
#include "platform/desktop/installrecord.h"
#include "platform/winfile.h"
#include "worker/packagefile.h"
#include "worker/packagesignature.h"
#include "worker/trace.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const char UpdateInfoPath[] = "/windows/update/updateInfo";

const int OldCopyDeleteAttempts = 10;
const qint64 DownloadBufferSize = 1024 * 1024;
// The update-info answer is one small JSON object (the publishing tool writes about a hundred
// bytes); 64 KiB leaves room for members a server may add, and is all the memory an answer of
// any size may take.
const qint64 MaxUpdateInfoSize = 64 * 1024;
// The download's floor, as curl's --speed-limit: less than this many bytes a second over a
// whole transfer time limit fails the download.
const qint64 MinDownloadRate = 1024;

QString UpdateInfoFailure()
{
    return QStringLiteral("获取更新信息错误，请联系客服！");
}
QString CreateFailure()
{
    return QStringLiteral("创建文件失败，请确认是否拥有管理员权限！");
}
QString WriteFailed()
{
    return QStringLiteral("写文件失败");
}
QString PackageFailure()
{
    return QStringLiteral("安装包校验失败，请重新运行安装程序！");
}
QString InstallFailure()
{
    return QStringLiteral("安装文件失败，请关闭Hollyvane后重新运行安装程序！");
}

// An item is written under its name with this appended, beside its target, and moved into
// place once whole; only what an interrupted run leaves behind keeps the name.
const char PartSuffix[] = ".hvnew";

QString RollbackFailure()
{
    return QStringLiteral("安装包版本低于已安装的版本，请联系客服！");
}

// The worker keeps its paths in backslash form once extraction starts; the platform layer
// takes either separator, Qt's file classes take "/" on every platform ("\" only on Windows).
QString QtPath(const QString &path)
{
    QString result = path;
    return result.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

const WCHAR *Wide(const QString &text)
{
    return reinterpret_cast<const WCHAR *>(text.utf16());
}

// Removes a file the installer wrote itself, read-only or not.
bool RemoveOwnFile(const QString &path)
{
    SetFileAttributesW(Wide(path), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(Wide(path));
}

// Moves a whole new file over its target; a read-only target is refused.
bool MoveIntoPlace(const QString &part, const QString &target)
{
    return MoveIntoPlaceW(Wide(part), Wide(target));
}

// The package's file name: the last segment of the address's path, percent-escapes decoded.
// Query and fragment are never part of it.
QString PackageFileName(const QUrl &address)
{
    const QString path = address.path(QUrl::FullyEncoded);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

} // namespace

BKInstallThread::BKInstallThread(const QString &installPath, QObject *parent)
    : QThread(parent)
    , m_strInstallPath(installPath)
{ }

BKInstallThread::~BKInstallThread() = default;

void BKInstallThread::run()
{
    const QString url = GetDownloadUrl();
    if (url.isEmpty())
        return;
    if (!DownloadFile(url))
        return;
    if (UnZipFile()) {
        // The window records the installed version beside the install folder.
        QJsonObject finished {{QStringLiteral("code"), 0}};
        if (!m_strPackageVersion.isEmpty())
            finished.insert(QStringLiteral("version"), m_strPackageVersion);
        SendResult(IdFinished, finished);
    }
    // Closing the package removes it. Never by its path: by now that may name another file.
    m_package.reset();
}

QString BKInstallThread::GetDownloadUrl()
{
    QString result;

    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager manager;
    QNetworkRequest request;
    request.setUrl(QUrl(QStringLiteral("http://") + UpdateHost() + QLatin1String(UpdateInfoPath), QUrl::TolerantMode));
    // Naming the encoding ourselves keeps the HTTP client from inflating a compressed answer:
    // the body is the bytes the server sends.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(TransferTimeout());
    QNetworkReply *reply = manager.get(request);

    // Bounded in size and in time: an answer (announced or received) beyond the limit is refused
    // as soon as that shows, and the whole answer must arrive within the transfer time limit,
    // however it trickles in. The reply never holds more than the limit and one byte.
    bool tooLarge = false;
    reply->setReadBufferSize(MaxUpdateInfoSize + 1);
    const auto refuseBeyondLimit = [&](qint64 size) {
        if (!tooLarge && size > MaxUpdateInfoSize) {
            tooLarge = true;
            reply->abort();
        }
    };
    // The announced length shows with the headers, what has arrived with each piece of it. (The
    // progress signal is held back while pieces come quickly; once the read buffer is full no
    // piece comes, and it would not show before the time limit.)
    connect(
        reply, &QNetworkReply::metaDataChanged, reply,
        [&]() {
            bool announced = false;
            const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&announced);
            if (announced)
                refuseBeyondLimit(length);
        },
        Qt::DirectConnection);
    connect(
        reply, &QIODevice::readyRead, reply, [&]() { refuseBeyondLimit(reply->bytesAvailable()); },
        Qt::DirectConnection);
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    deadline.start(TransferTimeout());

    QEventLoop loop;
    connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    // Taken as UTF-8 up to the first NUL byte, if any.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QString text = QString::fromUtf8(body.constData());
    HV_TRACE("BKInstallThread::GetDownloadUrl") << text;

    if (reply->error() != QNetworkReply::NoError) {
        HV_TRACE("BKInstallThread::GetDownloadUrl")
            << reply->errorString() << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        SendFailure(IdUpdateInfo, UpdateInfoFailure(),
                    tooLarge ? QStringLiteral("更新信息过大") : reply->errorString());
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError && document.isNull()) {
            SendFailure(IdUpdateInfo, UpdateInfoFailure(), QStringLiteral("Json解析失败"));
        } else {
            result = document.object().value(QStringLiteral("zipUrl")).toString();
            // Without an address the installation cannot go on: say so instead of falling silent.
            if (result.isEmpty())
                SendFailure(IdUpdateInfo, UpdateInfoFailure(), QStringLiteral("缺少安装包地址"));
        }
    }

    delete reply;
    return result;
}

bool BKInstallThread::DownloadFile(const QString &url)
{
    const QUrl address(url, QUrl::TolerantMode);
    // The server's name for the package is only checked, never used: the package is a new file
    // of our own (PackageFile), so no address can reach a file that is already there.
    const QString fileName = PackageFileName(address);
    const bool safeName = IsSafeFileName(fileName);
    m_package.reset(new PackageFile);
    bool created = false;
    if (safeName) {
        PackageFile::RemoveLeftovers(DownloadFolder());
        created = m_package->Create(DownloadFolder());
        m_strPackagePath = m_package->Path();
    }
    HV_TRACE("BKInstallThread::DownloadFile") << m_strPackagePath << fileName;

    if (!created) {
        if (safeName)
            HV_TRACE("BKInstallThread::DownloadFile") << m_strPackagePath << m_package->LastError();
        m_package.reset();
        SendFailure(IdDownload, CreateFailure(), WriteFailed());
        return false;
    }

    bool result = true;
    bool writeFailed = false;

    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager manager;
    QNetworkRequest request;
    request.setUrl(address);
    // The package is stored as the bytes the server sends, never inflated on the way: a body the
    // server compressed anyway is no signed package and is refused by the check.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(TransferTimeout());
    QNetworkReply *reply = manager.get(request);
    // The HTTP client reads ahead on a thread of its own; bound what it may hold, so that the
    // network waits for the disk instead of the package piling up in memory.
    reply->setReadBufferSize(DownloadBufferSize);

    // A drip cannot hold the download: every transfer time limit it must have brought at least
    // MinDownloadRate bytes a second, or it fails as a network error.
    qint64 received = 0;
    qint64 receivedBefore = 0;
    connect(
        reply, &QNetworkReply::downloadProgress, reply, [&](qint64 bytesReceived, qint64) { received = bytesReceived; },
        Qt::DirectConnection);
    QTimer floor;
    connect(&floor, &QTimer::timeout, reply, [&] {
        if (received - receivedBefore < MinDownloadRate * TransferTimeout() / 1000) {
            HV_TRACE("BKInstallThread::DownloadFile") << "too slow" << received - receivedBefore << TransferTimeout();
            reply->abort();
        }
        receivedBefore = received;
    });
    floor.start(TransferTimeout());

    auto failWrite = [&] {
        HV_TRACE("BKInstallThread::DownloadFile") << m_strPackagePath << m_package->LastError();
        writeFailed = true;
        result = false;
        SendFailure(IdDownload, CreateFailure(), WriteFailed());
        reply->abort();
    };

    // Each chunk is written as it arrives, so memory use stays flat whatever the package size.
    auto drain = [&] {
        while (!writeFailed && !reply->atEnd()) {
            const QByteArray chunk = reply->readAll();
            if (!m_package->Write(chunk.constData(), chunk.size()))
                failWrite();
        }
    };
    connect(reply, &QIODevice::readyRead, reply, drain, Qt::DirectConnection);
    connect(
        reply, &QNetworkReply::finished, reply,
        [&] {
            if (reply->isOpen())
                drain();
        },
        Qt::DirectConnection);
    connect(
        reply, &QNetworkReply::downloadProgress, reply,
        [&](qint64 bytesReceived, qint64 bytesTotal) {
            if (writeFailed)
                return;
            SendResult(IdDownload,
                       QJsonObject {{QStringLiteral("code"), 0},
                                    {QStringLiteral("total"), bytesTotal},
                                    {QStringLiteral("recv"), bytesReceived}});
        },
        Qt::DirectConnection);
    connect(
        reply, &QNetworkReply::errorOccurred, reply,
        [&](QNetworkReply::NetworkError) {
            // Our own abort after a failed write has already been reported.
            if (writeFailed)
                return;
            SendFailure(IdDownload, QStringLiteral("下载文件失败，请确认网络正常！"), reply->errorString());
            result = false;
        },
        Qt::DirectConnection);

    QEventLoop loop;
    connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // A package that did not arrive whole goes at once.
    if (!result)
        m_package.reset();
    return result;
}

bool BKInstallThread::UnZipFile()
{
    HV_TRACE("BKInstallThread::UnZipFile") << QDir::homePath() << m_strInstallPath;

    if (!QDir().mkpath(m_strInstallPath)) {
        SendFailure(IdExtract, CreateFailure(), QStringLiteral("创建安装目录失败"));
        return false;
    }
    m_strInstallPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    m_strPackagePath.replace(QLatin1Char('/'), QLatin1Char('\\'));

    // Only a package signed with the trusted key is unpacked. Its prehash was taken from the
    // bytes as they were written, and the archive is read through the handle that has held the
    // file since its first byte: nothing else can have written, renamed or replaced it since.
    const PackageSignature::Verdict verdict = m_package ? m_package->Verify(TrustedPublicKey(), &m_strPackageVersion)
                                                        : PackageSignature::Verdict::Unreadable;
    if (verdict != PackageSignature::Verdict::Valid) {
        HV_TRACE("BKInstallThread::UnZipFile") << m_strPackagePath << PackageSignature::VerdictText(verdict);
        const bool unreadable
            = verdict == PackageSignature::Verdict::Unreadable || verdict == PackageSignature::Verdict::NotAnArchive;
        SendFailure(IdExtract, PackageFailure(),
                    unreadable ? QStringLiteral("安装包无法打开") : QStringLiteral("安装包签名无效"));
        return false;
    }
    // No going back: the signed version may not be below the one installed in this folder.
    const QString installed = InstalledVersion();
    if (!installed.isEmpty()
        && (m_strPackageVersion.isEmpty() || PackageSignature::CompareVersions(m_strPackageVersion, installed) < 0)) {
        HV_TRACE("BKInstallThread::UnZipFile") << m_strPackagePath << m_strPackageVersion << installed;
        SendFailure(IdExtract, RollbackFailure(),
                    m_strPackageVersion.isEmpty()
                        ? QStringLiteral("安装包没有版本号，已安装版本%1").arg(installed)
                        : QStringLiteral("安装包版本%1低于已安装版本%2").arg(m_strPackageVersion, installed));
        return false;
    }
    PackageVerified(QtPath(m_strPackagePath));

    ArchiveHandle archive = OpenArchiveFile(m_package->Handle());
    if (!archive) {
        HV_TRACE("BKInstallThread::UnZipFile") << m_strPackagePath;
        SendFailure(IdExtract, PackageFailure(), QStringLiteral("安装包无法打开"));
        return false;
    }

    if (SetBaseFolder(archive, Wide(m_strInstallPath)) != ResultOk) {
        // The folder does not fit the library's paths: nothing could be written below it.
        CloseArchive(archive);
        HV_TRACE("BKInstallThread::UnZipFile") << "SetBaseFolder" << m_strInstallPath;
        SendFailure(IdExtract, InstallFailure(), QStringLiteral("安装目录无效"));
        return false;
    }
    RemoveLeftoverParts();

    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int itemCount = info.index;

    // An item that stays uninstalled fails the installation: the first one, with its result,
    // is what the user is shown. The other items are installed all the same.
    QString firstFailure;
    int failureCount = 0;
    auto noteFailure = [&](const QString &item, ArchiveResult result) {
        if (failureCount++ == 0)
            firstFailure = QStringLiteral("%1 %2").arg(item).arg(result);
    };

    // The parts of the files are written on two more threads ahead of this loop, which takes them
    // in order (their data flushed in batches) and does everything else as before.
    const QString installPath = m_strInstallPath;
    const auto nameOf
        = [](const ZipItemInfo &record) { return QString::fromUtf16(reinterpret_cast<const char16_t *>(record.name)); };
    const auto targetOf = [installPath](const QString &name) { return QStringLiteral("%1/%2").arg(installPath, name); };
    auto ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)));
    for (int index = 0; index < itemCount; ++index) {
        const ArchiveResult described = GetItemInfo(archive, index, &info);
        if (described != ResultOk) {
            // Also what a package beyond the format's limits (more than 65535 items) gives.
            if (failureCount == 0)
                HV_TRACE("BKInstallThread::UnZipFile") << "GetItemInfo" << index << described;
            noteFailure(QStringLiteral("#%1").arg(index), described);
            continue;
        }
        const QString name = nameOf(info);
        const QString target = targetOf(name);
        const bool folder = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const QString part = target + QLatin1String(PartSuffix);
        // True once the new file lies whole beside its target.
        bool written = false;
        ArchiveResult writtenAhead = ResultOk;
        const bool tookPart = ahead->Take(index, &writtenAhead);

        ArchiveResult unzipResult;
        if (folder) {
            unzipResult = UnzipItem(archive, index, info.name);
            // Folders are made without a result of their own: a file in the way shows here.
            const DWORD attributes = GetFileAttributesW(Wide(target));
            if (unzipResult == ResultOk
                && (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0))
                unzipResult = ResultCannotOpen;
        } else {
            // Written beside the target, then moved over it in one step: the installed file is
            // never cut short, whether the disk fills, the data are damaged or the run is killed.
            const QString partName = name + QLatin1String(PartSuffix);
            unzipResult = tookPart ? writtenAhead : UnzipItem(archive, index, Wide(partName));
            written = unzipResult == ResultOk;
            if (written && !MoveIntoPlace(part, target))
                unzipResult = ResultCannotOpen;
        }
        qInfo() << "unzip => " << name << unzipResult;

        if (unzipResult != ResultOk && written) {
            // Typically a file in use: move it aside under its "_old" name and move the new one in.
            QString oldCopy = target + QStringLiteral("_old");
            qInfo() << " want " << target << " => " << oldCopy;

            for (int attempt = 0; attempt < OldCopyDeleteAttempts; ++attempt) {
                oldCopy.replace(QLatin1Char('/'), QLatin1Char('\\'));
                if (!QFileInfo::exists(QtPath(oldCopy))) {
                    HV_TRACE("BKInstallThread::UnZipFile") << "old file Name" << oldCopy;
                    break;
                }
                // The copy of a read-only item is read-only too, and Windows deletes no such file.
                const DWORD attributes = GetFileAttributesW(Wide(oldCopy));
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                    && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
                    SetFileAttributesW(Wide(oldCopy), attributes & ~FILE_ATTRIBUTE_READONLY);
                if (DeleteFileW(Wide(oldCopy))) {
                    HV_TRACE("BKInstallThread::UnZipFile")
                        << QStringLiteral("DeleteFileW old file suc(%1)").arg(oldCopy);
                    break;
                }
                HV_TRACE("BKInstallThread::UnZipFile") << oldCopy << GetLastError();
            }

            const bool movedAside = MoveFileExW(Wide(target), Wide(oldCopy), MOVEFILE_REPLACE_EXISTING);
            if (!movedAside)
                HV_TRACE("BKInstallThread::UnZipFile") << "MoveFileExW" << target << oldCopy << GetLastError();

            if (MoveIntoPlace(part, target)) {
                unzipResult = ResultOk;
                HV_TRACE("BKInstallThread::UnZipFile") << "UnzipItem second  Suc";
            } else {
                HV_TRACE("BKInstallThread::UnZipFile") << "UnzipItem second  Error" << unzipResult;
                // The item is not left missing: the previous version goes back to its place.
                if (movedAside && !MoveFileExW(Wide(oldCopy), Wide(target), 0))
                    HV_TRACE("BKInstallThread::UnZipFile") << "MoveFileExW" << oldCopy << target << GetLastError();
            }
        }
        if (unzipResult != ResultOk) {
            if (!folder)
                RemoveOwnFile(part);
            noteFailure(name, unzipResult);
        }

        SendResult(IdExtract,
                   QJsonObject {{QStringLiteral("code"), 0},
                                {QStringLiteral("total"), itemCount},
                                {QStringLiteral("recv"), index + 1}});
    }

    ahead.reset();
    CloseArchive(archive);
    if (failureCount > 0) {
        HV_TRACE("BKInstallThread::UnZipFile") << "failed items" << failureCount << firstFailure;
        SendFailure(IdExtract, InstallFailure(), firstFailure);
        return false;
    }
    // Every new file's data reached the disk before it took its name; now the names themselves,
    // before anything can record the installation as done.
    if (!FlushFileSystemW(Wide(m_strInstallPath))) {
        HV_TRACE("BKInstallThread::UnZipFile") << "FlushFileSystemW" << m_strInstallPath << GetLastError();
        SendFailure(IdExtract, InstallFailure(), QStringLiteral("写入磁盘失败"));
        return false;
    }
    return true;
}

void BKInstallThread::RemoveLeftoverParts()
{
    // Only our own names, never through a link: a run that was killed leaves at most these.
    QDirIterator it(QtPath(m_strInstallPath), {QStringLiteral("*") + QLatin1String(PartSuffix)},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::toNativeSeparators(it.next());
        const bool removed = RemoveOwnFile(path);
        HV_TRACE("BKInstallThread::RemoveLeftoverParts") << path << removed;
    }
}

QString BKInstallThread::InstalledVersion() const
{
    // The record's version belongs to the recorded folder: only an update of that folder is bound by it.
    const QString recorded = ReadInstallPath();
    const QString version = ReadInstalledVersion();
    if (recorded.isEmpty() || QString(recorded).replace(QLatin1Char('/'), QLatin1Char('\\')) != m_strInstallPath
        || !PackageSignature::IsValidVersion(version))
        return QString();
    return version;
}

QString BKInstallThread::UpdateHost() const
{
    return QStringLiteral(HOLLYVANE_UPDATE_HOST);
}

int BKInstallThread::TransferTimeout() const
{
    return 30000;
}

QString BKInstallThread::DownloadFolder() const
{
    return QCoreApplication::applicationDirPath();
}

void BKInstallThread::PackageVerified(const QString &) { }

QByteArray BKInstallThread::TrustedPublicKey() const
{
    return PackageSignature::PublicKeyFromHex(QByteArrayLiteral(HOLLYVANE_PACKAGE_PUBLIC_KEY));
}

bool BKInstallThread::IsSafeFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c))
            return false;
    }
    // Windows reserves the device names, with any extension, and ignores trailing blanks and
    // dots before it: "con", "Com1.zip" and "nul .txt" all name devices.
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    static const QStringList devices
        = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (devices.contains(stem))
        return false;
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9'))
        return false;
    return true;
}

void BKInstallThread::SendResult(int id, const QJsonObject &object)
{
    emit netReqFinish(id, QString::fromUtf8(QJsonDocument(object).toJson()));
}

void BKInstallThread::SendFailure(int id, const QString &message, const QString &error)
{
    SendResult(id,
               QJsonObject {{QStringLiteral("code"), -1},
                            {QStringLiteral("message"), message},
                            {QStringLiteral("error"), error}});
}
