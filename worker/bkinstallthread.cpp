#include "worker/bkinstallthread.h"

#include "hollyvane/config.h"
#include "package/contentdigest.h"
#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/updateinfo.h"
#include "package/windowsname.h"
#include "platform/desktop/installrecord.h"
#include "platform/winfile.h"
#include "worker/diskspace.h"
#include "worker/httptransfer.h"
#include "worker/installedlist.h"
#include "worker/itemplacement.h"
#include "worker/movejournal.h"
#include "worker/netdiagnostics.h"
#include "worker/packagefile.h"
#include "worker/partialupdate.h"
#include "worker/pathforms.h"
#include "worker/trace.h"
#include "worker/tracelog.h"
#include "worker/updateplan.h"
#include "worker/widetext.h"
#include "worker/workertexts.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

const qint64 DownloadBufferSize = 1024 * 1024;
// The update-info answer is one small JSON object (the publishing tool writes about a hundred
// bytes); 64 KiB leaves room for members a server may add, and is all the memory an answer of
// any size may take.
const qint64 MaxUpdateInfoSize = 64 * 1024;
// The download's floor, as curl's --speed-limit: less than this many bytes a second over a
// whole transfer time limit fails the download.
const qint64 MinDownloadRate = 1024;

// The function whose trace lines the extraction writes.
const char UnZipTrace[] = "BKInstallThread::UnZipFile";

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

// The bytes the files of a table's items take once installed: all of them, or those `plan`
// must fetch.
qint64 ItemBytes(const ItemTable::Table &table, const UpdatePlan *plan)
{
    qint64 bytes = 0;
    for (int index = 0; index < table.items.size(); ++index) {
        if (plan == nullptr || plan->MustFetch(index))
            bytes += table.items.at(index).uncompressedSize;
    }
    return bytes;
}

// The bytes the file items of `archive` take once installed, by its directory.
qint64 DirectoryBytes(ArchiveHandle archive)
{
    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int count = info.index;
    qint64 bytes = 0;
    for (int index = 0; index < count; ++index) {
        if (GetDirectoryItemInfo(archive, index, &info) == ResultOk
            && (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            bytes += static_cast<quint32>(info.uncompressedSize);
    }
    return bytes;
}

// Whether the file under an item's part name is the file the installation replaced (`listed`:
// its entry in the installed list), the new file at the target already: the part holds what the
// list says was installed and the target does not.
bool IsReplacedFileUnderPartName(const InstalledList::Entry *listed, const QString &part, const QString &target)
{
    if (listed == nullptr || listed->folder || listed->digest.size() != ContentDigest::Size || !QFileInfo::exists(part)
        || !QFileInfo::exists(target))
        return false;
    return ContentDigest::OfFile(part) == listed->digest && ContentDigest::OfFile(target) != listed->digest;
}

QString NameOf(const ZipItemInfo &record)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(record.name));
}

// A new file whose target would not give way (in use, typically): the target goes aside to its
// "_old" name and the new file takes its place; if it still cannot, the target comes back, so
// that the item is not left missing. The item's result.
ArchiveResult ReplaceInUse(ItemPlacement &placement, const QString &part, const QString &target, ArchiveResult result)
{
    QString oldCopy = ItemPlacement::OldCopyOf(target);
    qInfo() << " want " << target << " => " << oldCopy;
    oldCopy = WithBackslashes(oldCopy);
    switch (placement.ClearOldCopy(oldCopy)) {
    case ItemPlacement::Cleared::Absent:
        HV_TRACE(UnZipTrace) << "old file Name" << oldCopy;
        break;
    case ItemPlacement::Cleared::Deleted:
        HV_TRACE(UnZipTrace) << QStringLiteral("DeleteFileW old file suc(%1)").arg(oldCopy);
        break;
    case ItemPlacement::Cleared::Stuck:
        break;
    }

    const bool movedAside = placement.SetAside(target, oldCopy);
    if (placement.MoveIntoPlace(part, target)) {
        HV_TRACE(UnZipTrace) << "UnzipItem second  Suc";
        return ResultOk;
    }
    HV_TRACE(UnZipTrace) << "UnzipItem second  Error" << result;
    if (movedAside)
        placement.PutBack(oldCopy, target);
    return result;
}

// A file item's new file, written beside its target (or taken as the writing threads wrote it:
// `tookPart`, `writtenAhead`) and left there until every part of the installation is written.
// A part that cannot be written is removed at once.
ArchiveResult WritePart(ArchiveHandle archive, int index, const ZipItemInfo &info, bool tookPart,
                        ArchiveResult writtenAhead)
{
    const QString partName = ItemPlacement::PartOf(NameOf(info));
    ArchiveResult result = tookPart ? writtenAhead : UnzipItem(archive, index, Wide(partName));
    // A part that could not be created ahead is tried once more in order: its folder may have
    // been made since (a file of an earlier release stood in its place).
    if (tookPart && result == ResultCannotOpen)
        result = UnzipItem(archive, index, Wide(partName));
    return result;
}

// A whole part moved over its target in one step, so the installed file is never cut short;
// a target that does not give way goes aside first.
ArchiveResult PlacePart(const QString &name, const QString &part, const QString &target, ItemPlacement &placement)
{
    ArchiveResult result = placement.MoveIntoPlace(part, target) ? ResultOk : ResultCannotOpen;
    qInfo() << "unzip => " << name << result;
    if (result != ResultOk)
        result = ReplaceInUse(placement, part, target, result);
    if (result != ResultOk)
        placement.RemoveOwnFile(part);
    return result;
}

// Makes `folder` and the folders above it that are missing. The folder itself, when it is made
// now, only administrators may write: nobody else can put a link into it.
bool MakeProtectedFolder(const QString &folder)
{
    const QString path = QDir::cleanPath(WithSlashes(folder));
    if (QFileInfo(path).isDir())
        return true;
    return QDir().mkpath(QFileInfo(path).path())
        && (CreateProtectedDirectoryW(Wide(WithBackslashes(path))) || QFileInfo(path).isDir());
}

// The folder `path` and those above it that do not exist yet, the deepest first.
QStringList MissingFolders(const QString &path)
{
    QStringList missing;
    QString folder = QDir::cleanPath(WithSlashes(path));
    while (!folder.isEmpty() && !QFileInfo::exists(folder)) {
        missing.append(folder);
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    return missing;
}

// The folders below `installFolder` ("/" form) that the items of `archive` need and that do not
// exist yet.
QStringList MissingItemFolders(ArchiveHandle archive, const QString &installFolder)
{
    QStringList missing;
    QSet<QString> seen;
    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int count = info.index;
    for (int index = 0; index < count; ++index) {
        if (GetDirectoryItemInfo(archive, index, &info) != ResultOk)
            continue;
        const QString name = WithSlashes(NameOf(info));
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = installFolder + QLatin1Char('/') + name.left(slash);
            if (!seen.contains(folder)) {
                seen.insert(folder);
                if (!QFileInfo::exists(folder))
                    missing.append(folder);
            }
        }
    }
    return missing;
}

// A folder item. Folders are made without a result of their own: a file in the way shows here,
// and goes the "_old" way, as a file in use would.
ArchiveResult InstallFolderItem(ArchiveHandle archive, int index, const ZipItemInfo &info, const QString &target,
                                ItemPlacement &placement)
{
    ArchiveResult result = UnzipItem(archive, index, info.name);
    DWORD attributes = placement.Attributes(target);
    // The folder's name without its trailing separator: a file of that name is in the way.
    QString bare = target;
    while (bare.endsWith(QLatin1Char('/')) || bare.endsWith(QLatin1Char('\\')))
        bare.chop(1);
    const DWORD inTheWay = placement.Attributes(bare);
    if (result == ResultOk && inTheWay != INVALID_FILE_ATTRIBUTES
        && (inTheWay & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        // A file of an earlier release where this one has a folder.
        const QString oldCopy = WithBackslashes(ItemPlacement::OldCopyOf(bare));
        qInfo() << " want " << bare << " => " << oldCopy;
        placement.RemoveOwnFile(oldCopy);
        if (placement.SetAside(bare, oldCopy))
            result = UnzipItem(archive, index, info.name);
        attributes = placement.Attributes(target);
    }
    if (result == ResultOk
        && (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
            || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
        result = ResultCannotOpen;
    qInfo() << "unzip => " << NameOf(info) << result;
    return result;
}

} // namespace

BKInstallThread::BKInstallThread(const QString &installPath, QObject *parent)
    : BKInstallThread(installPath, InstallerSettings::Build(), parent)
{ }

BKInstallThread::BKInstallThread(const QString &installPath, const InstallerSettings &settings, QObject *parent)
    : QThread(parent)
    , m_installFolder(installPath)
    , m_settings(settings)
{ }

BKInstallThread::~BKInstallThread() = default;

void BKInstallThread::run()
{
    m_folder.reset();
    FinishInterruptedMoves();
    RemoveOldCopiesOfInstalledItems();
    const QString url = GetDownloadUrl();
    if (url.isEmpty())
        return;
    ArrivedPackage package;
    const Fetch fetched = FetchByItemTable(url, &package);
    if (fetched == Fetch::Refused)
        return;
    if (fetched == Fetch::FullDownload) {
        package = DownloadFile(url);
        if (!package)
            return;
    }
    if (UnZipFile(package)) {
        ReleaseChoice::RecordChannel(m_settings.channel);
        // The window records the installed version beside the install folder.
        const QString &version = package.verified.version;
        QJsonObject finished {{QStringLiteral("code"), 0}};
        if (!version.isEmpty())
            finished.insert(QStringLiteral("version"), version);
        SendResult(IdFinished, finished);
        TraceLog::Note(QStringLiteral("installed into %1, version %2")
                           .arg(m_installFolder.Native(), version.isEmpty() ? QStringLiteral("none") : version));
    }
    // The package goes with its value: the stream ends, and closing the file removes it.
}

QString BKInstallThread::GetDownloadUrl()
{
    QString result;

    // Bounded in size and in time: an answer (announced or received) beyond the limit is refused
    // as soon as that shows, and the whole answer must arrive within the transfer time limit,
    // however it trickles in.
    HttpTransfer::Settings settings = TransferSettings();
    settings.maxBodySize = MaxUpdateInfoSize;
    settings.deadline = m_settings.transferTimeout;
    settings.minRate = 0;
    settings.maxAttempts = 1;
    HttpTransfer transfer(QUrl(m_settings.updateScheme + QStringLiteral("://") + m_settings.updateHost
                                   + ReleaseManifest::AnswerPath(m_settings.channel),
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
        SendFailure(IdUpdateInfo, WorkerTexts::UpdateInfoFailure(),
                    transfer.LastFailure() == HttpTransfer::Failure::TooLarge ? WorkerTexts::UpdateInfoTooLarge()
                                                                              : transfer.ErrorString());
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError && document.isNull()) {
            SendFailure(IdUpdateInfo, WorkerTexts::UpdateInfoFailure(), WorkerTexts::JsonUnreadable());
        } else {
            result = document.object().value(QLatin1String(UpdateInfo::ZipUrlMember)).toString();
            // Without an address the installation cannot go on: say so instead of falling silent.
            if (result.isEmpty())
                SendFailure(IdUpdateInfo, WorkerTexts::UpdateInfoFailure(), WorkerTexts::NoPackageAddress());
            else if (!TakeRelease(text.toUtf8()))
                result.clear();
        }
    }
    return result;
}

ArrivedPackage BKInstallThread::DownloadFile(const QString &url)
{
    const QUrl address(url, QUrl::TolerantMode);
    // The server's name for the package is only checked, never used: the package is a new file
    // of our own (PackageFile), so no address can reach a file that is already there.
    const QString fileName = PackageFileName(address);
    const bool safeName = IsSafeFileName(fileName);
    ArrivedPackage package;
    package.way = ArrivedPackage::Way::Whole;
    package.file.reset(new PackageFile);
    bool created = false;
    QString packagePath;
    if (safeName) {
        PackageFile::RemoveLeftovers(m_settings.downloadFolder);
        created = package.file->Create(m_settings.downloadFolder);
        packagePath = package.file->Path();
    }
    HV_TRACE("BKInstallThread::DownloadFile") << packagePath << fileName;

    if (!created) {
        if (safeName)
            HV_TRACE("BKInstallThread::DownloadFile") << packagePath << package.file->LastError();
        package.file.reset();
        SendFailure(IdDownload, WorkerTexts::CreateFailure(), WorkerTexts::WriteFailed());
        return ArrivedPackage();
    }

    // Written as it arrives, the prehash taken on the way; a resumed transfer appends, one that
    // starts again empties the file and the prehash first.
    PackageFile &file = *package.file;
    HttpTransfer transfer(address, TransferSettings());
    const bool received = transfer.Get(
        [&](qint64, const char *data, qint64 size) { return file.Write(data, size); }, [&] { return file.Restart(); },
        [&](qint64 bytesReceived, qint64 bytesTotal) { SendProgress(IdDownload, bytesReceived, bytesTotal); });
    if (!received) {
        if (transfer.LastFailure() == HttpTransfer::Failure::Sink) {
            HV_TRACE("BKInstallThread::DownloadFile") << packagePath << file.LastError();
            SendFailure(IdDownload, WorkerTexts::CreateFailure(), WorkerTexts::WriteFailed());
        } else {
            SendDownloadFailure(transfer);
        }
        // A package that did not arrive whole goes at once.
        return ArrivedPackage();
    }
    return package;
}

BKInstallThread::Fetch BKInstallThread::FetchByItemTable(const QString &url, ArrivedPackage *arrived)
{
    *arrived = ArrivedPackage();
    // A name the full download refuses is refused there, with its message.
    if (!IsSafeFileName(PackageFileName(QUrl(url, QUrl::TolerantMode))))
        return Fetch::FullDownload;
    ArrivedPackage package;
    package.file.reset(new PackageFile);
    PackageFile::RemoveLeftovers(m_settings.downloadFolder);
    // If it cannot be created, DownloadFile tries again and reports it.
    if (!package.file->Create(m_settings.downloadFolder))
        return Fetch::FullDownload;

    HttpTransfer transfer(QUrl(url, QUrl::TolerantMode), TransferSettings());
    PartialUpdate update(&transfer, package.file->Handle(), m_settings.trustedKeys);
    const auto fallBack = [&](const char *step) {
        HV_TRACE("BKInstallThread::FetchByItemTable") << step << PartialUpdate::FallBackText(update.FallBackReason())
                                                      << update.Detail() << update.BytesReceived();
        package.file.reset();
        if (update.FallBackReason() == PartialUpdate::FallBack::Unreachable) {
            SendDownloadFailure(transfer);
            return Fetch::Refused;
        }
        // Another key: the whole package would be refused for it after its download.
        if (update.FallBackReason() == PartialUpdate::FallBack::UntrustedKey) {
            SendFailure(IdExtract, WorkerTexts::SignatureFailure(), WorkerTexts::SignatureInvalid());
            return Fetch::Refused;
        }
        // The package's length, which the first answer gave, is the least the installation takes:
        // a volume without room for it refuses the package before it is fetched.
        const qint64 packageSize = transfer.TotalSize();
        if (packageSize >= 0 && !HasRoomFor(IdDownload, packageSize, packageSize))
            return Fetch::Refused;
        return Fetch::FullDownload;
    };

    if (!update.FetchTable())
        return fallBack("table");
    // The signed version is known before any item is fetched: an older package goes no further.
    package.verified.version = update.Table().version;
    if (RefuseOlderPackage(package.verified.version, package.Path())) {
        package.file.reset();
        return Fetch::Refused;
    }

    // An installation is updated with the items that differ from it, unless they are most of the
    // package: then, as for a first installation, the whole package streams in.
    if (HasInstallation()) {
        if (update.MakePlan(m_installFolder.Text())) {
            HV_TRACE("BKInstallThread::FetchByItemTable") << update.Plan().FetchCount() << update.Table().items.size()
                                                          << update.Plan().BytesToFetch() << update.Table().packageSize;
            if (!HasRoomFor(IdDownload, ItemBytes(update.Table(), &update.Plan()), update.Plan().BytesToFetch())) {
                package.file.reset();
                return Fetch::Refused;
            }
            const bool fetched = update.FetchRecords(
                [this](qint64 received, qint64 total) { SendProgress(IdDownload, received, total); });
            if (!fetched)
                return fallBack("records");
            // The end of the transfer, also when nothing was to be fetched.
            SendProgress(IdDownload, update.Plan().BytesToFetch(), update.Plan().BytesToFetch());
            HV_TRACE("BKInstallThread::FetchByItemTable") << "fetched" << update.BytesReceived();
            package.way = ArrivedPackage::Way::ChangedItems;
            package.plan.reset(new UpdatePlan(update.Plan()));
            package.verified.contentDigests = ContentDigestsOf(update.Table());
            *arrived = std::move(package);
            return Fetch::ChangedItems;
        }
        if (update.FallBackReason() != PartialUpdate::FallBack::TooMuch)
            return fallBack("plan");
        HV_TRACE("BKInstallThread::FetchByItemTable") << "plan" << update.Detail();
    }
    if (!HasRoomFor(IdDownload, ItemBytes(update.Table(), nullptr), update.Table().packageSize)) {
        package.file.reset();
        return Fetch::Refused;
    }
    if (!StreamPackage(update, package))
        return fallBack("body");
    HV_TRACE("BKInstallThread::FetchByItemTable") << "streamed" << update.BytesReceived();
    package.way = ArrivedPackage::Way::Streamed;
    package.verified.contentDigests = ContentDigestsOf(update.Table());
    *arrived = std::move(package);
    return Fetch::Streamed;
}

bool BKInstallThread::StreamPackage(PartialUpdate &update, ArrivedPackage &package)
{
    const QString installFolder = m_installFolder.QtPath();
    QStringList madeFolders = MissingFolders(installFolder);
    if (!madeFolders.isEmpty() && !MakeProtectedFolder(installFolder))
        return false; // UnZipFile reports it
    m_folder.reset();
    ArchiveHandle archive = OpenArchiveFile(package.file->Handle());
    if (archive == nullptr || SetBaseFolder(archive, Wide(m_installFolder.Native())) != ResultOk) {
        if (archive != nullptr)
            CloseArchive(archive);
        RemoveEmptyFolders(madeFolders);
        return false;
    }

    // The folders the parts will be written into that are not there yet: a package that does
    // not arrive whole, or whose parts cannot all be written, leaves none of them behind.
    madeFolders += MissingItemFolders(archive, installFolder);
    RemoveLeftoverParts();

    // Everything in front of the tail is still to come. An item's data, once its part is written
    // whole, are read no more (only its local header, by the item loop and the list of installed
    // files): freed in the package file, within the item's own checked record, so that the
    // flushes of the parts' batches never write them to the disk.
    QVector<QPair<qint64, qint64>> records;
    records.reserve(update.Table().items.size());
    for (const ItemTable::Item &item : update.Table().items)
        records.append({item.recordOffset, item.recordOffset + static_cast<qint64>(item.recordSize)});
    const PackageFile *file = package.file.get();
    const auto unpacked = [file, records](int index, uint64_t dataPosition, uint64_t dataSize) {
        if (index < 0 || index >= records.size())
            return;
        const qint64 from = qMax(records.at(index).first, static_cast<qint64>(dataPosition));
        const qint64 to = qMin(records.at(index).second, static_cast<qint64>(dataPosition + dataSize));
        // Deliberately unchecked: a file system that cannot free them writes them out, as before.
        if (to > from)
            file->Discard(from, to - from);
    };
    auto ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)), true,
                                               static_cast<uint64_t>(update.TailStart()), unpacked);
    const bool fetched
        = update.FetchBody([&](int index, qint64 arrived) { ahead->Release(index, static_cast<uint64_t>(arrived)); },
                           [this](qint64 received, qint64 total) { SendProgress(IdDownload, received, total); });
    if (!fetched) {
        // Nothing was moved into place: the parts go, and the folders made for them.
        ahead.reset();
        CloseArchive(archive);
        RemoveLeftoverParts();
        RemoveEmptyFolders(madeFolders);
        return false;
    }
    package.archive = archive;
    package.ahead = std::move(ahead);
    package.madeFolders = madeFolders;
    return true;
}

bool BKInstallThread::UnZipFile(ArrivedPackage &package)
{
    HV_TRACE(UnZipTrace) << QDir::homePath() << m_installFolder.Text();
    // A streamed package's folders were made, and noted, as it arrived.
    if (package.way != ArrivedPackage::Way::Streamed)
        package.madeFolders = MissingFolders(m_installFolder.QtPath());
    if (!MakeInstallFolder())
        return false;
    ArchiveHandle archive = VerifyPackage(package) ? OpenPackage(package) : nullptr;
    if (!archive) {
        RemoveEmptyFolders(package.madeFolders);
        return false;
    }
    // A package downloaded whole tells what it needs by its directory, once it has arrived.
    if (package.way == ArrivedPackage::Way::Whole && !HasRoomFor(IdExtract, DirectoryBytes(archive), 0)) {
        CloseArchive(archive);
        RemoveEmptyFolders(package.madeFolders);
        return false;
    }
    if (package.way != ArrivedPackage::Way::Streamed)
        package.madeFolders += MissingItemFolders(archive, m_installFolder.QtPath());

    // Every part is written and on the disk before the first file takes its name: an item that
    // cannot be had leaves the installation exactly as it was.
    StagedItems staged;
    const ItemFailures unwritten = WriteParts(archive, package, &staged);
    if (unwritten.count > 0 || !WriteJournal(staged, package) || !FlushParts()) {
        // Told while the parts still take their room.
        const bool diskFull
            = (unwritten.writeFailed || unwritten.count == 0) && DiskSpace::IsFull(m_installFolder.QtPath());
        CloseArchive(archive);
        TakeBack(staged, package);
        SendPartsFailure(unwritten, staged.bytesNeeded, diskFull);
        return false;
    }
    const ItemFailures unplaced = PlaceParts(&staged);
    if (!FinishInstallation(archive, package, unplaced))
        return false;
    RemoveOldCopies(staged.setAside);
    // The journal's removal and the copies' with it, before the installation counts as done.
    FlushFileSystemW(Wide(m_installFolder.Native()));
    return true;
}

bool BKInstallThread::MakeInstallFolder()
{
    // Opened anew below: an installation step that failed may have removed the folder.
    m_folder.reset();
    if (MakeProtectedFolder(m_installFolder.Text()))
        return true;
    SendFailure(IdExtract, WorkerTexts::CreateFailure(), WorkerTexts::FolderNotCreated());
    return false;
}

bool BKInstallThread::VerifyPackage(ArrivedPackage &package)
{
    const QString packagePath = WithBackslashes(package.Path());
    // Only a package signed with a trusted key is unpacked. Its prehash was taken from the
    // bytes as they were written, and the archive is read through the handle that has held the
    // file since its first byte: nothing else can have written, renamed or replaced it since.
    // A package fetched item by item was checked by its signed item table and each record's
    // digest instead: only the checked records are unpacked from it.
    // So was a package that streamed in, before its items were written.
    const bool whole = package.way == ArrivedPackage::Way::Whole;
    const PackageSignature::Verdict verdict = !whole ? PackageSignature::Verdict::Valid
        : package.file ? package.file->Verify(m_settings.trustedKeys, &package.verified.version)
                       : PackageSignature::Verdict::Unreadable;
    if (verdict != PackageSignature::Verdict::Valid) {
        HV_TRACE(UnZipTrace) << packagePath << PackageSignature::VerdictText(verdict);
        const bool unreadable
            = verdict == PackageSignature::Verdict::Unreadable || verdict == PackageSignature::Verdict::NotAnArchive;
        SendFailure(IdExtract, unreadable ? WorkerTexts::PackageFailure() : WorkerTexts::SignatureFailure(),
                    unreadable ? WorkerTexts::PackageUnopened() : WorkerTexts::SignatureInvalid());
        return false;
    }
    if (RefuseOlderPackage(package.verified.version, packagePath) || !MatchesRelease(package))
        return false;
    // A package downloaded whole carries its item table too, if it has one.
    if (whole)
        package.verified.contentDigests
            = TableContentDigests(package.file->Handle(), package.file->Size(), m_settings.trustedKeys);
    if (m_settings.packageVerified)
        m_settings.packageVerified(WithSlashes(packagePath));
    return true;
}

ArchiveHandle BKInstallThread::OpenPackage(ArrivedPackage &package)
{
    // A streamed package's archive is open, its base folder set and its parts written already.
    const bool streamed = package.archive != nullptr;
    ArchiveHandle archive = streamed ? package.archive : OpenArchiveFile(package.file->Handle());
    package.archive = nullptr;
    if (!archive) {
        HV_TRACE(UnZipTrace) << WithBackslashes(package.Path());
        SendFailure(IdExtract, WorkerTexts::PackageFailure(), WorkerTexts::PackageUnopened());
        return nullptr;
    }
    if (streamed)
        return archive;

    const QString installFolder = m_installFolder.Native();
    if (SetBaseFolder(archive, Wide(installFolder)) != ResultOk) {
        // The folder does not fit the library's paths: nothing could be written below it.
        CloseArchive(archive);
        HV_TRACE(UnZipTrace) << "SetBaseFolder" << installFolder;
        SendFailure(IdExtract, WorkerTexts::InstallFailure(), WorkerTexts::FolderInvalid());
        return nullptr;
    }
    RemoveLeftoverParts();
    return archive;
}

BKInstallThread::ItemFailures BKInstallThread::WriteParts(ArchiveHandle archive, ArrivedPackage &package,
                                                          StagedItems *staged)
{
    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int itemCount = info.index;
    const UpdatePlan *plan = package.plan.get();

    // The parts of the files are written on two more threads ahead of this loop, which takes them
    // in order (their data flushed in batches) and does everything else itself. A package fetched
    // item by item has the records of the items to install alone: only those are written ahead
    // (all of them, their flushes in batches). A streamed package's are written already.
    std::unique_ptr<UnpackAhead> ahead = std::move(package.ahead);
    if (!ahead && plan) {
        ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)), true);
        for (int index = 0; index < itemCount; ++index) {
            if (plan->MustFetch(index))
                ahead->Release(index, 0);
            else
                ahead->Skip(index);
        }
    } else if (!ahead) {
        ahead = std::make_unique<UnpackAhead>(archive, Wide(QLatin1String(PartSuffix)));
    }

    // An item that cannot be had fails the installation: the first one, with its result, is
    // what the user is shown. The other items are gone through all the same.
    ItemFailures failures;
    // A file where a folder must go is set aside now, so that the parts below can be written;
    // TakeBack puts it back.
    ItemPlacement placement = Placement(UnZipTrace);
    placement.SetMoveObserver([staged](const PlacementMove &move) { staged->setAside.append(move); });
    for (int index = 0; index < itemCount; ++index) {
        // An item installed as the package holds it counts as installed and is not touched (its
        // record was not fetched).
        if (plan && !plan->MustFetch(index)) {
            SendProgress(IdExtract, index + 1, itemCount);
            continue;
        }
        const ArchiveResult described = GetItemInfo(archive, index, &info);
        if (described != ResultOk) {
            // Also what a package beyond the format's limits (more than 65535 items) gives.
            if (failures.count == 0)
                HV_TRACE(UnZipTrace) << "GetItemInfo" << index << described;
            failures.Note(QStringLiteral("#%1").arg(index), described);
            continue;
        }
        const QString name = NameOf(info);
        const QString target = TargetOf(name);
        ArchiveResult writtenAhead = ResultOk;
        const bool tookPart = ahead && ahead->Take(index, &writtenAhead);
        ArchiveResult result;
        if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            result = InstallFolderItem(archive, index, info, target, placement);
        } else {
            staged->bytesNeeded += static_cast<quint32>(info.uncompressedSize);
            result = WritePart(archive, index, info, tookPart, writtenAhead);
            // A part that failed stays until TakeBack: a full disk is to be seen as it was.
            if (result == ResultOk)
                staged->files.append({name, ItemPlacement::PartOf(target), target});
            else
                qInfo() << "unzip => " << name << result;
        }
        if (result != ResultOk)
            failures.Note(name, result);
        SendProgress(IdExtract, index + 1, itemCount);
    }
    return failures;
}

bool BKInstallThread::FlushParts()
{
    // The parts' data, the folders made for them and the journal (its data and its name) reach the
    // disk before any name moves. The journal is one of the files written: on Linux the first
    // flush covers it all, and the second finds nothing left (Windows flushes the folder there).
    const QString installFolder = m_installFolder.Native();
    if (FlushWrittenFiles() && FlushFileSystemW(Wide(installFolder)))
        return true;
    HV_TRACE(UnZipTrace) << "FlushFileSystemW" << installFolder << GetLastError();
    return false;
}

bool BKInstallThread::WriteJournal(const StagedItems &staged, const ArrivedPackage &package)
{
    MoveJournal journal;
    journal.version = package.verified.version;
    for (const StagedFile &file : staged.files)
        journal.placements.append(file.name);
    if (journal.Write(MoveJournal::PathIn(m_installFolder.QtPath())))
        return true;
    HV_TRACE(UnZipTrace) << "journal" << MoveJournal::PathIn(m_installFolder.QtPath());
    return false;
}

void BKInstallThread::TakeBack(const StagedItems &staged, const ArrivedPackage &package)
{
    MoveJournal::Remove(MoveJournal::PathIn(m_installFolder.QtPath()));
    ItemPlacement placement = Placement(UnZipTrace);
    for (const StagedFile &file : staged.files)
        placement.RemoveOwnFile(file.part);
    RemoveLeftoverParts();
    // A folder made where a file stood gives the name back to that file.
    for (auto it = staged.setAside.crbegin(); it != staged.setAside.crend(); ++it) {
        placement.RemoveEmptyFolder(it->from);
        placement.PutBack(it->to, it->from);
    }
    RemoveEmptyFolders(package.madeFolders);
    HV_TRACE(UnZipTrace) << "taken back" << staged.files.size() << package.madeFolders.size();
}

BKInstallThread::ItemFailures BKInstallThread::PlaceParts(StagedItems *staged)
{
    ItemFailures failures;
    ItemPlacement placement = Placement(UnZipTrace);
    // The items come folder by folder, in the package's order, and only files move from here on.
    placement.HoldItemFolders();
    placement.SetMoveObserver([staged](const PlacementMove &move) {
        if (move.kind == PlacementMove::Kind::Aside)
            staged->setAside.append(move);
    });
    int moves = 0;
    if (m_settings.moveMade && !staged->files.isEmpty())
        m_settings.moveMade(moves);
    for (const StagedFile &file : qAsConst(staged->files)) {
        const ArchiveResult result = PlacePart(file.name, file.part, file.target, placement);
        if (result != ResultOk)
            failures.Note(file.name, result);
        if (m_settings.moveMade)
            m_settings.moveMade(++moves);
    }
    return failures;
}

void BKInstallThread::SendPartsFailure(const ItemFailures &unwritten, qint64 bytesNeeded, bool diskFull)
{
    // A disk that filled, or one that holds less than the parts need with every part gone again.
    const qint64 freeBytes = DiskSpace::FreeBytesAt(m_installFolder.QtPath());
    if (diskFull || (unwritten.writeFailed && freeBytes >= 0 && freeBytes < bytesNeeded)) {
        HV_TRACE(UnZipTrace) << "disk full" << bytesNeeded << freeBytes << unwritten.first;
        SendFailure(IdExtract,
                    WorkerTexts::DiskFullFailure()
                        .arg(DiskSpace::NeededMegabytes(bytesNeeded))
                        .arg(DiskSpace::FreeMegabytes(freeBytes)),
                    unwritten.count > 0 ? unwritten.first : WorkerTexts::NotEnoughSpace());
        return;
    }
    HV_TRACE(UnZipTrace) << "failed items" << unwritten.count << unwritten.first;
    SendFailure(IdExtract, WorkerTexts::InstallFailure(),
                unwritten.count > 0 ? unwritten.first : WorkerTexts::DiskWriteFailed());
}

bool BKInstallThread::FinishInstallation(ArchiveHandle archive, const ArrivedPackage &package,
                                         const ItemFailures &failures)
{
    const QString installFolder = m_installFolder.Native();
    // The moves are over, whatever became of them: a later run has nothing to finish.
    const auto journalRemoved
        = qScopeGuard([this] { MoveJournal::Remove(MoveJournal::PathIn(m_installFolder.QtPath())); });
    // Only a whole installation replaces the list of what the folder holds from us, and only once
    // its moves are on the disk: while the list is the previous one, the next start can tell a
    // replaced file that still lies under its part's name from a part (IsReplacedFileUnderPartName).
    bool flushed = true;
    bool dropped = false;
    if (failures.count == 0) {
        flushed = FlushFileSystemW(Wide(installFolder));
        if (flushed)
            dropped = UpdateInstalledList(archive, installFolder, package.verified.contentDigests);
    }
    CloseArchive(archive);
    if (failures.count > 0) {
        HV_TRACE(UnZipTrace) << "failed items" << failures.count << failures.first;
        SendFailure(IdExtract, WorkerTexts::InstallFailure(), failures.first);
        return false;
    }
    // Every new file's data reached the disk before it took its name, and the names before the
    // list; the list flushes itself. What the list's update removed of the previous release, once
    // more, before anything can record the installation as done.
    if (!flushed || (dropped && !FlushFileSystemW(Wide(installFolder)))) {
        HV_TRACE(UnZipTrace) << "FlushFileSystemW" << installFolder << GetLastError();
        SendFailure(IdExtract, WorkerTexts::InstallFailure(), WorkerTexts::DiskWriteFailed());
        return false;
    }
    // The record names the new release before the journal goes: a process that ends from here on
    // leaves a folder and a record that agree. The window writes the same record when it learns
    // of the end.
    WriteInstallPath(m_installFolder.Text(), package.verified.version);
    FlushInstallRecord();
    return true;
}

bool BKInstallThread::HasRoomFor(int id, qint64 installBytes, qint64 packageBytes)
{
    // The package lies in the download folder while the parts are written: on one volume with
    // the install folder, both must fit together.
    const QString installFolder = m_installFolder.QtPath();
    const bool oneVolume = DiskSpace::SameVolume(installFolder, m_settings.downloadFolder);
    const qint64 installFree = DiskSpace::FreeBytesAt(installFolder);
    const qint64 packageFree = DiskSpace::FreeBytesAt(m_settings.downloadFolder);
    qint64 needed = oneVolume ? installBytes + packageBytes : installBytes;
    qint64 free = installFree;
    if (!oneVolume && installFree >= installBytes) {
        needed = packageBytes;
        free = packageFree;
    }
    // A volume whose free space cannot be told is not refused on a guess.
    if (free < 0 || free >= needed)
        return true;
    HV_TRACE("BKInstallThread::HasRoomFor") << installFolder << needed << free;
    SendFailure(
        id, WorkerTexts::DiskFullFailure().arg(DiskSpace::NeededMegabytes(needed)).arg(DiskSpace::FreeMegabytes(free)),
        WorkerTexts::NotEnoughSpace());
    return false;
}

void BKInstallThread::RemoveOldCopies(const QVector<PlacementMove> &setAside)
{
    for (const PlacementMove &move : setAside) {
        if (move.kind == PlacementMove::Kind::Aside)
            RemoveOldCopy(move.to);
    }
}

void BKInstallThread::RemoveOldCopiesOfInstalledItems()
{
    // Only the "_old" name of an item of ours: a file of the user's that merely ends so stays.
    InstalledList installed;
    QString error;
    if (!installed.Load(m_installFolder.QtPath(), &error))
        return;
    for (const InstalledList::Entry &entry : installed.Entries()) {
        if (InstalledList::IsSafeName(entry.name))
            RemoveOldCopy(ItemPlacement::OldCopyOf(TargetOf(entry.name)));
    }
}

void BKInstallThread::RemoveOldCopy(const QString &oldCopy)
{
    // A copy still in use (the program that ran during the update) stays until the next run.
    // A link in its place, or on the way to it, is no copy of ours.
    const ItemPlacement placement = Placement("BKInstallThread::RemoveOldCopy");
    const DWORD attributes = placement.Attributes(oldCopy);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return;
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? placement.RemoveOwnFolder(oldCopy)
                                                                      : placement.RemoveOwnFile(oldCopy);
    const DWORD error = removed ? NO_ERROR : GetLastError();
    HV_TRACE("BKInstallThread::RemoveOldCopy") << WithBackslashes(oldCopy) << removed << error;
}

void BKInstallThread::FinishInterruptedMoves()
{
    const char *trace = "BKInstallThread::FinishInterruptedMoves";
    const QString path = MoveJournal::PathIn(m_installFolder.QtPath());
    if (!QFileInfo::exists(path))
        return;
    MoveJournal journal;
    if (!journal.Read(path)) {
        HV_TRACE(trace) << "not a journal" << path;
        MoveJournal::Remove(path);
        return;
    }
    // Every part was on the disk before the first move: each item's part still there is moved
    // into place; an item without its part and without its file gets back what was set aside.
    ItemPlacement placement = Placement(trace);
    InstalledList installed;
    QString listError;
    installed.Load(m_installFolder.QtPath(), &listError);
    int moved = 0;
    int putBack = 0;
    for (const QString &name : qAsConst(journal.placements)) {
        const QString target = TargetOf(name);
        const QString part = ItemPlacement::PartOf(target);
        if (IsReplacedFileUnderPartName(installed.Find(name), WithSlashes(part), WithSlashes(target))) {
            // The move was made: on Linux a part takes its target's place by swapping names with
            // it, and the run ended before the old file, now under the part's name, was removed.
            placement.RemoveOwnFile(part);
            ++moved;
        } else if (placement.Attributes(part) != INVALID_FILE_ATTRIBUTES) {
            if (PlacePart(name, part, target, placement) == ResultOk)
                ++moved;
        } else if (placement.Attributes(target) == INVALID_FILE_ATTRIBUTES
                   && placement.PutBack(WithBackslashes(ItemPlacement::OldCopyOf(target)), target)) {
            ++putBack;
        }
    }
    FlushFileSystemW(Wide(m_installFolder.Native()));
    // The folder holds the journal's release whole: the record names it.
    if (putBack == 0) {
        WriteInstallPath(m_installFolder.Text(), journal.version);
        FlushInstallRecord();
    }
    MoveJournal::Remove(path);
    FlushFileSystemW(Wide(m_installFolder.Native()));
    const QString done
        = QStringLiteral("finished the moves of an interrupted installation of %1 in %2: %3 of %4 "
                         "moved now, %5 put back")
              .arg(journal.version.isEmpty() ? QStringLiteral("a release") : journal.version, m_installFolder.Native())
              .arg(moved)
              .arg(journal.placements.size())
              .arg(putBack);
    HV_TRACE(trace) << done;
    TraceLog::Note(done);
}

void BKInstallThread::ItemFailures::Note(const QString &item, quint32 result)
{
    if (result == ResultWriteFailed || result == ResultCannotOpen)
        writeFailed = true;
    if (count++ == 0)
        first = QStringLiteral("%1 %2").arg(item).arg(result);
}

QString BKInstallThread::TargetOf(const QString &name) const
{
    return QStringLiteral("%1/%2").arg(m_installFolder.Native(), name);
}

ItemPlacement BKInstallThread::Placement(const char *traceFunction)
{
    if (!m_folder || m_folder->Get() == INVALID_HANDLE_VALUE)
        m_folder = std::make_unique<FolderHandle>(m_installFolder.Native());
    return ItemPlacement(traceFunction, m_folder->Get(), m_installFolder.Native());
}

void BKInstallThread::RemoveEmptyFolders(QStringList folders)
{
    // The deepest first. Those below the install folder are reached from its handle, never
    // through a link; the folder itself and those above it, made for it, by their paths.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const ItemPlacement placement = Placement(UnZipTrace);
    QString inside = WithSlashes(m_installFolder.Native());
    if (!inside.endsWith(QLatin1Char('/')))
        inside += QLatin1Char('/');
    for (const QString &folder : qAsConst(folders)) {
        if (WithSlashes(folder).startsWith(inside))
            placement.RemoveEmptyFolder(folder);
        else
            QDir().rmdir(folder);
    }
}

void BKInstallThread::RemoveLeftoverParts()
{
    // Only our own names, never through a link: a run that was killed leaves at most these.
    const ItemPlacement placement = Placement("BKInstallThread::RemoveLeftoverParts");
    QDirIterator it(m_installFolder.QtPath(), {QStringLiteral("*") + QLatin1String(PartSuffix)},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::toNativeSeparators(it.next());
        const bool removed = placement.RemoveOwnFile(path);
        HV_TRACE("BKInstallThread::RemoveLeftoverParts") << path << removed;
    }
}

bool BKInstallThread::HasInstallation() const
{
    const QString recorded = ReadInstallPath();
    return !recorded.isEmpty() && m_installFolder.IsSameAs(recorded) && QFileInfo(m_installFolder.QtPath()).isDir();
}

bool BKInstallThread::RefuseOlderPackage(const QString &version, const QString &packagePath)
{
    // No going back: the signed version may not be below the one installed in this folder.
    const QString installed = InstalledVersion();
    if (installed.isEmpty() || (!version.isEmpty() && PackageSignature::CompareVersions(version, installed) >= 0))
        return false;
    // But for the one release a trusted manifest rolls this installation back to.
    if (!version.isEmpty() && version == m_release.rollbackTo)
        return false;
    HV_TRACE("BKInstallThread::RefuseOlderPackage") << packagePath << version << installed;
    SendFailure(IdExtract, version.isEmpty() ? WorkerTexts::UnversionedFailure() : WorkerTexts::RollbackFailure(),
                version.isEmpty() ? WorkerTexts::UnversionedDetail().arg(installed)
                                  : WorkerTexts::RollbackDetail().arg(version, installed));
    return true;
}

bool BKInstallThread::TakeRelease(const QByteArray &answer)
{
    const QString installed = HasInstallation() ? InstalledVersion() : QString();
    m_release = ReleaseChoice::ForAnswer(answer, m_settings, installed);
    HV_TRACE("BKInstallThread::GetDownloadUrl") << m_release.reason;
    if (m_release.action == ReleaseChoice::Action::Install)
        return true;
    SendResult(IdFinished,
               QJsonObject {{QStringLiteral("code"), 0},
                            {QStringLiteral("version"), installed},
                            {QStringLiteral("upToDate"), true}});
    return false;
}

bool BKInstallThread::MatchesRelease(const ArrivedPackage &package)
{
    QString problem;
    if (ReleaseChoice::MatchesRelease(m_release, package, &problem))
        return true;
    HV_TRACE("BKInstallThread::MatchesRelease") << problem;
    SendFailure(IdExtract, WorkerTexts::PackageFailure(), ReleaseChoice::MismatchDetail());
    return false;
}

QString BKInstallThread::InstalledVersion() const
{
    // The record's version belongs to the recorded folder: only an update of that folder is bound by it.
    const QString recorded = ReadInstallPath();
    const QString version = ReadInstalledVersion();
    if (recorded.isEmpty() || !m_installFolder.IsSameAs(recorded) || !PackageSignature::IsValidVersion(version))
        return QString();
    return version;
}

HttpTransfer::Settings BKInstallThread::TransferSettings() const
{
    HttpTransfer::Settings settings;
    settings.transferTimeout = m_settings.transferTimeout;
    settings.minRate = MinDownloadRate;
    settings.firstPause = m_settings.retryPause;
    settings.readBufferSize = DownloadBufferSize;
    settings.proxy = m_settings.proxy;
    return settings;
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
    SendFailure(IdDownload, WorkerTexts::DownloadFailure(), transfer.ErrorString());
}

void BKInstallThread::SendFailure(int id, const QString &message, const QString &error)
{
    TraceLog::Note(QStringLiteral("failure %1: %2 | %3").arg(id).arg(message, error));
    SendResult(id,
               QJsonObject {{QStringLiteral("code"), -1},
                            {QStringLiteral("message"), message},
                            {QStringLiteral("error"), error}});
}
