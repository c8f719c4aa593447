#include "worker/bkinstallthread.h"

#include "hollyvane/config.h"
#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/updateinfo.h"
#include "package/windowsname.h"
#include "platform/desktop/installrecord.h"
#include "platform/winfile.h"
#include "worker/httptransfer.h"
#include "worker/installedlist.h"
#include "worker/netdiagnostics.h"
#include "worker/packagefile.h"
#include "worker/partialupdate.h"
#include "worker/trace.h"
#include "worker/tracelog.h"
#include "worker/updateplan.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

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
// A package that arrived damaged or cannot be read: another download may bring it whole.
QString PackageFailure()
{
    return QStringLiteral("安装包校验失败，请重新运行安装程序！");
}
// A package whose signature is not the trusted one: downloading it again brings the same bytes.
QString SignatureFailure()
{
    return QStringLiteral("安装包签名无效，请联系客服！");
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
QString UnversionedFailure()
{
    return QStringLiteral("安装包没有版本号，请联系客服！");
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

// The content digests of a verified table's items.
QVector<QByteArray> ContentDigestsOf(const ItemTable::Table &table)
{
    QVector<QByteArray> digests;
    digests.reserve(table.items.size());
    for (const ItemTable::Item &item : table.items)
        digests.append(item.contentDigest);
    return digests;
}

// The content digests of the items of the package in `file` (`size` bytes, its signature
// checked), from its item table; empty for a package without one.
QVector<QByteArray> TableContentDigests(HANDLE file, qint64 size, const QList<QByteArray> &publicKeys)
{
    const auto readTail = [&](qint64 length) {
        length = qMin(length, size);
        QByteArray tail(static_cast<int>(length), Qt::Uninitialized);
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>((size - length) & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>((size - length) >> 32);
        DWORD got = 0;
        if (!ReadFile(file, tail.data(), static_cast<DWORD>(length), &got, &at) || got != static_cast<DWORD>(length))
            tail.clear();
        return tail;
    };
    ItemTable::Table table;
    qint64 needed = 0;
    ItemTable::Verdict verdict
        = ItemTable::Verify(readTail(ItemTable::FirstTailSize), size, publicKeys, &table, &needed);
    if (verdict == ItemTable::Verdict::NeedMore && needed <= size)
        verdict = ItemTable::Verify(readTail(needed), size, publicKeys, &table);
    return verdict == ItemTable::Verdict::Valid ? ContentDigestsOf(table) : QVector<QByteArray>();
}

} // namespace

BKInstallThread::BKInstallThread(const QString &installPath, QObject *parent)
    : QThread(parent)
    , m_strInstallPath(installPath)
{ }

BKInstallThread::~BKInstallThread()
{
    DropStream();
}

void BKInstallThread::run()
{
    const QString url = GetDownloadUrl();
    if (url.isEmpty())
        return;
    const Fetch fetched = FetchByItemTable(url);
    if (fetched == Fetch::Refused)
        return;
    if (fetched == Fetch::FullDownload && !DownloadFile(url))
        return;
    if (UnZipFile()) {
        // The window records the installed version beside the install folder.
        QJsonObject finished {{QStringLiteral("code"), 0}};
        if (!m_strPackageVersion.isEmpty())
            finished.insert(QStringLiteral("version"), m_strPackageVersion);
        SendResult(IdFinished, finished);
        TraceLog::Note(
            QStringLiteral("installed into %1, version %2")
                .arg(m_strInstallPath, m_strPackageVersion.isEmpty() ? QStringLiteral("none") : m_strPackageVersion));
    }
    DropStream();
    // Closing the package removes it. Never by its path: by now that may name another file.
    m_package.reset();
}

QString BKInstallThread::GetDownloadUrl()
{
    QString result;

    // Bounded in size and in time: an answer (announced or received) beyond the limit is refused
    // as soon as that shows, and the whole answer must arrive within the transfer time limit,
    // however it trickles in.
    HttpTransfer::Settings settings = TransferSettings();
    settings.maxBodySize = MaxUpdateInfoSize;
    settings.deadline = TransferTimeout();
    settings.minRate = 0;
    settings.maxAttempts = 1;
    HttpTransfer transfer(QUrl(UpdateScheme() + QStringLiteral("://") + UpdateHost() + QLatin1String(UpdateInfo::Path),
                               QUrl::TolerantMode),
                          settings);
    QByteArray body;
    const bool received = transfer.Get(
        [&](qint64, const char *data, qint64 size) {
            body.append(data, static_cast<int>(size));
            return true;
        },
        [&] {
            body.clear();
            return true;
        });

    // Taken as UTF-8 up to the first NUL byte, if any.
    const QString text = QString::fromUtf8(body.constData());
    HV_TRACE("BKInstallThread::GetDownloadUrl") << text;

    if (!received) {
        HV_TRACE("BKInstallThread::GetDownloadUrl") << transfer.ErrorString() << transfer.ErrorName().constData();
        SendFailure(IdUpdateInfo, UpdateInfoFailure(),
                    transfer.LastFailure() == HttpTransfer::Failure::TooLarge ? QStringLiteral("更新信息过大")
                                                                              : transfer.ErrorString());
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError && document.isNull()) {
            SendFailure(IdUpdateInfo, UpdateInfoFailure(), QStringLiteral("Json解析失败"));
        } else {
            result = document.object().value(QLatin1String(UpdateInfo::ZipUrlMember)).toString();
            // Without an address the installation cannot go on: say so instead of falling silent.
            if (result.isEmpty())
                SendFailure(IdUpdateInfo, UpdateInfoFailure(), QStringLiteral("缺少安装包地址"));
        }
    }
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

    // Written as it arrives, the prehash taken on the way; a resumed transfer appends, one that
    // starts again empties the file and the prehash first.
    HttpTransfer transfer(address, TransferSettings());
    const bool received = transfer.Get(
        [&](qint64, const char *data, qint64 size) { return m_package->Write(data, size); },
        [&] { return m_package->Restart(); },
        [&](qint64 bytesReceived, qint64 bytesTotal) { SendProgress(IdDownload, bytesReceived, bytesTotal); });
    if (!received) {
        if (transfer.LastFailure() == HttpTransfer::Failure::Sink) {
            HV_TRACE("BKInstallThread::DownloadFile") << m_strPackagePath << m_package->LastError();
            SendFailure(IdDownload, CreateFailure(), WriteFailed());
        } else {
            SendDownloadFailure(transfer);
        }
        // A package that did not arrive whole goes at once.
        m_package.reset();
        return false;
    }
    return true;
}

BKInstallThread::Fetch BKInstallThread::FetchByItemTable(const QString &url)
{
    m_plan.reset();
    m_contentDigests.clear();
    // A name the full download refuses is refused there, with its message.
    if (!IsSafeFileName(PackageFileName(QUrl(url, QUrl::TolerantMode))))
        return Fetch::FullDownload;
    m_package.reset(new PackageFile);
    PackageFile::RemoveLeftovers(DownloadFolder());
    if (!m_package->Create(DownloadFolder())) {
        // DownloadFile tries again and reports it.
        m_package.reset();
        return Fetch::FullDownload;
    }
    m_strPackagePath = m_package->Path();

    HttpTransfer transfer(QUrl(url, QUrl::TolerantMode), TransferSettings());
    PartialUpdate update(&transfer, m_package->Handle(), TrustedPublicKeys());
    const auto fallBack = [&](const char *step) {
        HV_TRACE("BKInstallThread::FetchByItemTable") << step << PartialUpdate::FallBackText(update.FallBackReason())
                                                      << update.Detail() << update.BytesReceived();
        m_package.reset();
        if (update.FallBackReason() == PartialUpdate::FallBack::Unreachable) {
            SendDownloadFailure(transfer);
            return Fetch::Refused;
        }
        return Fetch::FullDownload;
    };

    if (!update.FetchTable())
        return fallBack("table");
    // The signed version is known before any item is fetched: an older package goes no further.
    m_strPackageVersion = update.Table().version;
    if (RefuseOlderPackage()) {
        m_package.reset();
        return Fetch::Refused;
    }

    // An installation is updated with the items that differ from it, unless they are most of the
    // package: then, as for a first installation, the whole package streams in.
    if (HasInstallation()) {
        if (update.MakePlan(m_strInstallPath)) {
            HV_TRACE("BKInstallThread::FetchByItemTable") << update.Plan().FetchCount() << update.Table().items.size()
                                                          << update.Plan().BytesToFetch() << update.Table().packageSize;
            const bool fetched = update.FetchRecords(
                [this](qint64 received, qint64 total) { SendProgress(IdDownload, received, total); });
            if (!fetched)
                return fallBack("records");
            // The end of the transfer, also when nothing was to be fetched.
            SendProgress(IdDownload, update.Plan().BytesToFetch(), update.Plan().BytesToFetch());
            HV_TRACE("BKInstallThread::FetchByItemTable") << "fetched" << update.BytesReceived();
            m_plan.reset(new UpdatePlan(update.Plan()));
            m_contentDigests = ContentDigestsOf(update.Table());
            return Fetch::ChangedItems;
        }
        if (update.FallBackReason() != PartialUpdate::FallBack::TooMuch)
            return fallBack("plan");
        HV_TRACE("BKInstallThread::FetchByItemTable") << "plan" << update.Detail();
    }
    if (!StreamPackage(update))
        return fallBack("body");
    HV_TRACE("BKInstallThread::FetchByItemTable") << "streamed" << update.BytesReceived();
    m_contentDigests = ContentDigestsOf(update.Table());
    return Fetch::Streamed;
}

bool BKInstallThread::StreamPackage(PartialUpdate &update)
{
    // The library's form of the folder, as UnZipFile gives it.
    const QString baseFolder = QString(m_strInstallPath).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString installFolder = QtPath(m_strInstallPath);
    const bool folderExisted = QFileInfo(installFolder).isDir();
    if (!folderExisted && !QDir().mkpath(installFolder))
        return false; // UnZipFile reports it
    ArchiveHandle archive = OpenArchiveFile(m_package->Handle());
    if (archive == nullptr || SetBaseFolder(archive, Wide(baseFolder)) != ResultOk) {
        if (archive != nullptr)
            CloseArchive(archive);
        if (!folderExisted)
            QDir().rmdir(installFolder);
        return false;
    }

    // The folders the parts will be written into that are not there yet: a package that does
    // not arrive whole leaves none of them behind.
    QStringList newFolders;
    {
        QSet<QString> seen;
        ZipItemInfo info {};
        GetItemInfo(archive, -1, &info);
        const int count = info.index;
        for (int index = 0; index < count; ++index) {
            if (GetDirectoryItemInfo(archive, index, &info) != ResultOk)
                continue;
            QString name = QtPath(QString::fromUtf16(reinterpret_cast<const char16_t *>(info.name)));
            for (int slash = name.indexOf(QLatin1Char('/')); slash > 0;
                 slash = name.indexOf(QLatin1Char('/'), slash + 1)) {
                const QString folder = name.left(slash);
                if (!seen.contains(folder)) {
                    seen.insert(folder);
                    if (!QFileInfo(installFolder + QLatin1Char('/') + folder).exists())
                        newFolders.append(folder);
                }
            }
        }
    }
    RemoveLeftoverParts();

    // Everything in front of the tail is still to come.
    auto ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)), true,
                                               static_cast<uint64_t>(update.TailStart()));
    const bool fetched
        = update.FetchBody([&](int index, qint64 arrived) { ahead->Release(index, static_cast<uint64_t>(arrived)); },
                           [this](qint64 received, qint64 total) { SendProgress(IdDownload, received, total); });
    if (!fetched) {
        // Nothing was moved into place: the parts go, and the folders made for them.
        ahead.reset();
        CloseArchive(archive);
        RemoveLeftoverParts();
        std::sort(newFolders.begin(), newFolders.end(),
                  [](const QString &a, const QString &b) { return a.size() > b.size(); });
        for (const QString &folder : qAsConst(newFolders))
            QDir(installFolder).rmdir(folder);
        if (!folderExisted)
            QDir().rmdir(installFolder);
        return false;
    }
    m_archive = archive;
    m_ahead = std::move(ahead);
    return true;
}

void BKInstallThread::DropStream()
{
    m_ahead.reset();
    if (m_archive != nullptr)
        CloseArchive(m_archive);
    m_archive = nullptr;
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

    // Only a package signed with a trusted key is unpacked. Its prehash was taken from the
    // bytes as they were written, and the archive is read through the handle that has held the
    // file since its first byte: nothing else can have written, renamed or replaced it since.
    // A package fetched item by item was checked by its signed item table and each record's
    // digest instead: only the checked records are unpacked from it.
    // So was a package that streamed in, before its items were written.
    const PackageSignature::Verdict verdict = m_plan || m_archive ? PackageSignature::Verdict::Valid
        : m_package ? m_package->Verify(TrustedPublicKeys(), &m_strPackageVersion)
                    : PackageSignature::Verdict::Unreadable;
    if (verdict != PackageSignature::Verdict::Valid) {
        HV_TRACE("BKInstallThread::UnZipFile") << m_strPackagePath << PackageSignature::VerdictText(verdict);
        const bool unreadable
            = verdict == PackageSignature::Verdict::Unreadable || verdict == PackageSignature::Verdict::NotAnArchive;
        SendFailure(IdExtract, unreadable ? PackageFailure() : SignatureFailure(),
                    unreadable ? QStringLiteral("安装包无法打开") : QStringLiteral("安装包签名无效"));
        return false;
    }
    if (RefuseOlderPackage())
        return false;
    // A package downloaded whole carries its item table too, if it has one.
    if (!m_plan && m_archive == nullptr)
        m_contentDigests = TableContentDigests(m_package->Handle(), m_package->Size(), TrustedPublicKeys());
    PackageVerified(QtPath(m_strPackagePath));

    // A streamed package's archive is open, its base folder set and its parts written already.
    const bool streamed = m_archive != nullptr;
    ArchiveHandle archive = streamed ? m_archive : OpenArchiveFile(m_package->Handle());
    m_archive = nullptr;
    if (!archive) {
        HV_TRACE("BKInstallThread::UnZipFile") << m_strPackagePath;
        SendFailure(IdExtract, PackageFailure(), QStringLiteral("安装包无法打开"));
        return false;
    }

    if (!streamed && SetBaseFolder(archive, Wide(m_strInstallPath)) != ResultOk) {
        // The folder does not fit the library's paths: nothing could be written below it.
        CloseArchive(archive);
        HV_TRACE("BKInstallThread::UnZipFile") << "SetBaseFolder" << m_strInstallPath;
        SendFailure(IdExtract, InstallFailure(), QStringLiteral("安装目录无效"));
        return false;
    }
    if (!streamed)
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
    // A package fetched item by item has the records of the items to install alone: only those
    // are written ahead (all of them, their flushes in batches).
    std::unique_ptr<UnpackAhead> ahead = std::move(m_ahead);
    if (!ahead && m_plan) {
        ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)), true);
        for (int index = 0; index < itemCount; ++index) {
            if (m_plan->MustFetch(index))
                ahead->Release(index, 0);
            else
                ahead->Skip(index);
        }
    } else if (!ahead) {
        ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)));
    }
    for (int index = 0; index < itemCount; ++index) {
        // An item installed as the package holds it counts as installed and is not touched (its
        // record was not fetched).
        if (m_plan && !m_plan->MustFetch(index)) {
            SendProgress(IdExtract, index + 1, itemCount);
            continue;
        }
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
        const bool tookPart = ahead && ahead->Take(index, &writtenAhead);

        ArchiveResult unzipResult;
        if (folder) {
            unzipResult = UnzipItem(archive, index, info.name);
            // Folders are made without a result of their own: a file in the way shows here.
            DWORD attributes = GetFileAttributesW(Wide(target));
            // The folder's name without its trailing separator: a file of that name is in the way.
            QString bare = target;
            while (bare.endsWith(QLatin1Char('/')) || bare.endsWith(QLatin1Char('\\')))
                bare.chop(1);
            const DWORD inTheWay = GetFileAttributesW(Wide(bare));
            if (unzipResult == ResultOk && inTheWay != INVALID_FILE_ATTRIBUTES
                && (inTheWay & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                // A file of an earlier release where this one has a folder goes the "_old" way,
                // as a file in use would.
                const QString oldCopy
                    = QString(bare + QStringLiteral("_old")).replace(QLatin1Char('/'), QLatin1Char('\\'));
                qInfo() << " want " << bare << " => " << oldCopy;
                RemoveOwnFile(oldCopy);
                if (MoveFileExW(Wide(bare), Wide(oldCopy), MOVEFILE_REPLACE_EXISTING))
                    unzipResult = UnzipItem(archive, index, info.name);
                else
                    HV_TRACE("BKInstallThread::UnZipFile") << "MoveFileExW" << bare << oldCopy << GetLastError();
                attributes = GetFileAttributesW(Wide(target));
            }
            if (unzipResult == ResultOk
                && (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0))
                unzipResult = ResultCannotOpen;
        } else {
            // Written beside the target, then moved over it in one step: the installed file is
            // never cut short, whether the disk fills, the data are damaged or the run is killed.
            const QString partName = name + QLatin1String(PartSuffix);
            unzipResult = tookPart ? writtenAhead : UnzipItem(archive, index, Wide(partName));
            // A part that could not be created ahead is tried once more in order: its folder may
            // have been made since (a file of an earlier release stood in its place).
            if (tookPart && unzipResult == ResultCannotOpen)
                unzipResult = UnzipItem(archive, index, Wide(partName));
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

        SendProgress(IdExtract, index + 1, itemCount);
    }

    ahead.reset();
    // Only a whole installation replaces the list of what the folder holds from us.
    if (failureCount == 0)
        UpdateInstalledList(archive, m_strInstallPath, m_contentDigests);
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

bool BKInstallThread::HasInstallation() const
{
    const QString recorded = ReadInstallPath();
    return !recorded.isEmpty()
        && QString(recorded).replace(QLatin1Char('/'), QLatin1Char('\\'))
        == QString(m_strInstallPath).replace(QLatin1Char('/'), QLatin1Char('\\'))
        && QFileInfo(QtPath(m_strInstallPath)).isDir();
}

bool BKInstallThread::RefuseOlderPackage()
{
    // No going back: the signed version may not be below the one installed in this folder.
    const QString installed = InstalledVersion();
    if (installed.isEmpty()
        || (!m_strPackageVersion.isEmpty() && PackageSignature::CompareVersions(m_strPackageVersion, installed) >= 0))
        return false;
    HV_TRACE("BKInstallThread::RefuseOlderPackage") << m_strPackagePath << m_strPackageVersion << installed;
    SendFailure(IdExtract, m_strPackageVersion.isEmpty() ? UnversionedFailure() : RollbackFailure(),
                m_strPackageVersion.isEmpty()
                    ? QStringLiteral("安装包没有版本号，已安装版本%1").arg(installed)
                    : QStringLiteral("安装包版本%1低于已安装版本%2").arg(m_strPackageVersion, installed));
    return true;
}

QString BKInstallThread::InstalledVersion() const
{
    // The record's version belongs to the recorded folder: only an update of that folder is bound by it.
    const QString recorded = ReadInstallPath();
    const QString version = ReadInstalledVersion();
    if (recorded.isEmpty()
        || QString(recorded).replace(QLatin1Char('/'), QLatin1Char('\\'))
            != QString(m_strInstallPath).replace(QLatin1Char('/'), QLatin1Char('\\'))
        || !PackageSignature::IsValidVersion(version))
        return QString();
    return version;
}

QString BKInstallThread::UpdateHost() const
{
    return QStringLiteral(HOLLYVANE_UPDATE_HOST);
}

QString BKInstallThread::UpdateScheme() const
{
    return QStringLiteral(HOLLYVANE_UPDATE_SCHEME);
}

int BKInstallThread::TransferTimeout() const
{
    return 30000;
}

int BKInstallThread::RetryPause() const
{
    return 500;
}

HttpTransfer::Settings BKInstallThread::TransferSettings() const
{
    HttpTransfer::Settings settings;
    settings.transferTimeout = TransferTimeout();
    settings.minRate = MinDownloadRate;
    settings.firstPause = RetryPause();
    settings.readBufferSize = DownloadBufferSize;
    return settings;
}

QString BKInstallThread::DownloadFolder() const
{
    return QCoreApplication::applicationDirPath();
}

void BKInstallThread::PackageVerified(const QString &) { }

QList<QByteArray> BKInstallThread::TrustedPublicKeys() const
{
    return KeyFile::PublicKeysFromList(QByteArrayLiteral(HOLLYVANE_PACKAGE_PUBLIC_KEY));
}

bool BKInstallThread::IsSafeFileName(const QString &name)
{
    return WindowsName::IsValid(name);
}

void BKInstallThread::SendResult(int id, const QJsonObject &object)
{
    emit netReqFinish(id, QString::fromUtf8(QJsonDocument(object).toJson()));
}

void BKInstallThread::SendProgress(int id, qint64 received, qint64 total)
{
    SendResult(id,
               QJsonObject {
                   {QStringLiteral("code"), 0}, {QStringLiteral("total"), total}, {QStringLiteral("recv"), received}});
}

void BKInstallThread::SendDownloadFailure(const HttpTransfer &transfer)
{
    HV_TRACE("BKInstallThread::DownloadFile") << transfer.ErrorString() << transfer.ErrorName().constData();
    SendFailure(IdDownload, QStringLiteral("下载文件失败，请确认网络正常！"), transfer.ErrorString());
}

void BKInstallThread::SendFailure(int id, const QString &message, const QString &error)
{
    TraceLog::Note(QStringLiteral("failure %1: %2 | %3").arg(id).arg(message, error));
    SendResult(id,
               QJsonObject {{QStringLiteral("code"), -1},
                            {QStringLiteral("message"), message},
                            {QStringLiteral("error"), error}});
}
