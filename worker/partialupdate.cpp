#include "worker/partialupdate.h"

#include "package/packagesignature.h"
#include "package/recordcheck.h"
#include "platform/winfile.h"
#include "worker/httptransfer.h"
#include "zip/unzip.h"

#ifdef _WIN32
#include <winioctl.h>
#endif

#include <cstring>
#include <utility>

#include <QByteArray>

namespace {

constexpr qint64 CheckChunkSize = 256 * 1024;
// The most of the package's tail (its directory, with the table) fetched before its signature
// is checked: far above any real package's, far below what memory holds.
constexpr qint64 MaxTailSize = 64 * 1024 * 1024;

} // namespace

PartialUpdate::PartialUpdate(HttpTransfer *transfer, HANDLE package, const QList<QByteArray> &publicKeys)
    : m_transfer(transfer)
    , m_package(package)
    , m_publicKeys(publicKeys)
{
#ifdef _WIN32
    // Only the fetched ranges take room on disk; the rest of the package is never written.
    DWORD returned = 0;
    DeviceIoControl(m_package, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
#endif
}

PartialUpdate::~PartialUpdate() = default;

const char *PartialUpdate::FallBackText(FallBack reason)
{
    switch (reason) {
    case FallBack::None:
        return "none";
    case FallBack::NoTable:
        return "no item table";
    case FallBack::BadTable:
        return "item table refused";
    case FallBack::UntrustedKey:
        return "untrusted key";
    case FallBack::RangeRefused:
        return "range refused";
    case FallBack::TooMuch:
        return "too much to fetch";
    case FallBack::RecordMismatch:
        return "record digest mismatch";
    case FallBack::Failed:
        return "transfer failed";
    case FallBack::Unreachable:
        return "server unreachable";
    }
    return "unknown";
}

qint64 PartialUpdate::BytesReceived() const
{
    return m_transfer->BytesReceived();
}

bool PartialUpdate::Fail(FallBack reason, const QString &detail)
{
    m_fallBack = reason;
    m_detail = detail;
    return false;
}

bool PartialUpdate::FetchFailed(const char *what)
{
    // Only a server that cannot be reached spares the full download: one that was there but
    // kept closing its connections may well answer a plain request.
    const HttpTransfer::Failure failure = m_transfer->LastFailure();
    const bool unreachable = failure == HttpTransfer::Failure::Tls
        || (failure == HttpTransfer::Failure::Network && !m_transfer->ReachedServer());
    const FallBack reason = failure == HttpTransfer::Failure::RangeRefused ? FallBack::RangeRefused
        : unreachable                                                      ? FallBack::Unreachable
                                                                           : FallBack::Failed;
    return Fail(reason, QStringLiteral("%1: %2").arg(QLatin1String(what), m_transfer->ErrorString()));
}

bool PartialUpdate::WriteAt(qint64 offset, const char *data, qint64 size)
{
    // Positioned writes: the zip readers of the items already checked read the same file by
    // position from other threads meanwhile, and on Windows a read moves the file pointer.
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(qMin<qint64>(size, 1 << 30));
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(m_package, data, piece, &written, &at) || written != piece)
            return false;
        data += written;
        offset += written;
        size -= written;
    }
    return true;
}

bool PartialUpdate::ReadAt(qint64 offset, char *data, qint64 size)
{
    LONG high = static_cast<LONG>(offset >> 32);
    SetLastError(0);
    if (SetFilePointer(m_package, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER
        && GetLastError() != 0)
        return false;
    DWORD got = 0;
    return ReadFile(m_package, data, static_cast<DWORD>(size), &got, nullptr) && got == static_cast<DWORD>(size);
}

bool PartialUpdate::FetchTable()
{
    // The tail: bytes at their own offsets, kept in order in `tail` as well for the check. A
    // restart voids what the call has delivered so far.
    QByteArray tail;
    qint64 tailStart = -1;
    bool written = true;
    const auto collect = [&](qint64 offset, const char *data, qint64 size) {
        if (tailStart < 0)
            tailStart = offset;
        tail.append(data, static_cast<int>(size));
        written = written && WriteAt(offset, data, size);
        return written;
    };
    const auto restart = [&] {
        tail.clear();
        tailStart = -1;
        return true;
    };
    if (!m_transfer->GetTail(ItemTable::FirstTailSize, collect, restart))
        return FetchFailed("tail");
    const qint64 total = m_transfer->TotalSize();
    if (!written || total < 0 || tailStart != total - tail.size())
        return Fail(FallBack::Failed, QStringLiteral("tail: cannot be written"));

    // A signature block that names another key than the trusted ones ends it here, table or
    // not: the signature of the whole package is checked against the key the block names.
    PackageSignature::PackageVerifier block;
    block.Add(tail.constData(), tail.size());
    if (block.Finish(m_publicKeys) == PackageSignature::Verdict::WrongKey)
        return Fail(FallBack::UntrustedKey,
                    QLatin1String(PackageSignature::VerdictText(PackageSignature::Verdict::WrongKey)));

    qint64 needed = 0;
    ItemTable::Verdict verdict = ItemTable::Verify(tail, total, m_publicKeys, &m_table, &needed);
    if (verdict == ItemTable::Verdict::NeedMore) {
        // The end record that claims the directory's size is not signed: a claim no package
        // nears takes the full download rather than the memory.
        if (needed > MaxTailSize)
            return Fail(FallBack::TooMuch, QStringLiteral("directory: a tail of %1 bytes").arg(needed));
        // The rest of the directory, in front of what came, into one buffer for the whole tail.
        const qint64 frontStart = total - needed;
        const qint64 frontSize = needed - tail.size();
        QByteArray whole(static_cast<int>(needed), Qt::Uninitialized);
        memcpy(whole.data() + frontSize, tail.constData(), static_cast<size_t>(tail.size()));
        tail = QByteArray();
        qint64 got = 0;
        const auto collectFront = [&](qint64 offset, const char *data, qint64 size) {
            if (offset < frontStart || offset + size > frontStart + frontSize)
                return false;
            memcpy(whole.data() + (offset - frontStart), data, static_cast<size_t>(size));
            got += size;
            written = written && WriteAt(offset, data, size);
            return written;
        };
        const auto restartFront = [&] {
            got = 0;
            return true;
        };
        if (!m_transfer->GetRange(frontStart, tailStart - 1, collectFront, restartFront))
            return FetchFailed("directory");
        if (!written || got != frontSize)
            return Fail(FallBack::Failed, QStringLiteral("directory: cannot be written"));
        tail = std::move(whole);
        verdict = ItemTable::Verify(tail, total, m_publicKeys, &m_table);
    }
    switch (verdict) {
    case ItemTable::Verdict::Valid:
        m_tail = tail;
        m_tailStart = total - tail.size();
        return true;
    case ItemTable::Verdict::NotSigned:
    case ItemTable::Verdict::NoTable:
        return Fail(FallBack::NoTable, QLatin1String(ItemTable::VerdictText(verdict)));
    case ItemTable::Verdict::WrongKey:
        return Fail(FallBack::UntrustedKey, QLatin1String(ItemTable::VerdictText(verdict)));
    default:
        return Fail(FallBack::BadTable, QLatin1String(ItemTable::VerdictText(verdict)));
    }
}

bool PartialUpdate::MakePlan(const QString &installFolder, const UpdatePlan::Options &options)
{
    // The names and types come from the zip library, from the directory now in the file: the
    // same the installer's item loop will see.
    ArchiveHandle archive = OpenArchiveFile(m_package);
    if (!archive)
        return Fail(FallBack::Failed, QStringLiteral("the directory does not open"));
    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int count = info.index;
    if (count != m_table.items.size()) {
        CloseArchive(archive);
        return Fail(FallBack::Failed, QStringLiteral("the directory and the table differ"));
    }
    QVector<UpdatePlan::Item> items;
    items.reserve(count);
    for (int index = 0; index < count; ++index) {
        if (GetDirectoryItemInfo(archive, index, &info) != ResultOk) {
            CloseArchive(archive);
            return Fail(FallBack::Failed, QStringLiteral("item %1 cannot be described").arg(index));
        }
        UpdatePlan::Item item;
        item.name = QString::fromUtf16(reinterpret_cast<const char16_t *>(info.name));
        item.folder = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.table = m_table.items.at(index);
        items.append(item);
    }
    CloseArchive(archive);

    m_plan = UpdatePlan::Make(items, installFolder, m_table.packageSize, options);
    if (m_plan.FullDownload())
        return Fail(FallBack::TooMuch,
                    QStringLiteral("%1 of %2 bytes").arg(m_plan.BytesToFetch()).arg(m_table.packageSize));
    return true;
}

bool PartialUpdate::FetchRecords(const std::function<void(qint64 received, qint64 total)> &progress)
{
    const qint64 total = m_plan.BytesToFetch();
    qint64 done = 0;
    for (const UpdatePlan::Range &range : m_plan.Ranges()) {
        bool written = true;
        const auto sink = [&](qint64 offset, const char *data, qint64 size) {
            written = written && WriteAt(offset, data, size);
            return written;
        };
        // A restart writes the same offsets again: nothing to undo.
        const auto restart = [] { return true; };
        const auto report = [&](qint64 received, qint64) {
            if (progress)
                progress(done + received, total);
        };
        if (!m_transfer->GetRange(range.offset, range.offset + range.size - 1, sink, restart, report))
            return FetchFailed("record");
        if (!written)
            return Fail(FallBack::Failed, QStringLiteral("record: cannot be written"));
        done += range.size;
    }

    // Each record as the file holds it now, which is what will be unpacked.
    QByteArray buffer(static_cast<int>(CheckChunkSize), Qt::Uninitialized);
    int mismatches = 0;
    QString first;
    for (int index = 0; index < m_table.items.size(); ++index) {
        if (!m_plan.MustFetch(index))
            continue;
        const ItemTable::Item &item = m_table.items.at(index);
        ItemTable::Digest digest;
        for (qint64 at = 0; at < item.recordSize;) {
            const qint64 piece = qMin<qint64>(CheckChunkSize, item.recordSize - at);
            if (!ReadAt(item.recordOffset + at, buffer.data(), piece))
                return Fail(FallBack::Failed, QStringLiteral("record of %1 cannot be read").arg(index));
            digest.Add(buffer.constData(), piece);
            at += piece;
        }
        if (digest.Final() != item.recordDigest && mismatches++ == 0)
            first = QString::fromUtf8(item.name);
    }
    if (mismatches > 0)
        return Fail(FallBack::RecordMismatch, QStringLiteral("%1 records, the first %2").arg(mismatches).arg(first));
    return true;
}

bool PartialUpdate::FetchBody(const std::function<void(int index, qint64 arrived)> &checked,
                              const std::function<void(qint64 received, qint64 total)> &progress)
{
    RecordCheck check(m_table);
    const qint64 total = m_table.packageSize;
    bool written = true;
    // The package's bytes are not written back: they are needed on the disk only as long as their
    // items are not unpacked, and the caller frees them once they are.
    const auto sink = [&](qint64 offset, const char *data, qint64 size) {
        // Into the file first: a record is checked only once all its bytes can be read there.
        written = WriteAt(offset, data, size);
        return written && check.Add(offset, data, size, [&](int index) {
            if (checked)
                checked(index, offset + size);
        });
    };
    // A body that starts again is another version of the package: the table is not its table.
    const auto restart = [] { return false; };
    const auto report = [&](qint64 received, qint64) {
        if (progress)
            progress(m_tail.size() + received, total);
    };
    const auto mismatch = [&] {
        return QStringLiteral("record of %1").arg(QString::fromUtf8(m_table.items.at(check.MismatchedItem()).name));
    };
    if (m_tailStart > 0 && !m_transfer->GetRange(0, m_tailStart - 1, sink, restart, report)) {
        if (!written)
            return Fail(FallBack::Failed, QStringLiteral("body: cannot be written"));
        if (check.MismatchedItem() >= 0)
            return Fail(FallBack::RecordMismatch, mismatch());
        return FetchFailed("body");
    }
    // The last records may end in the tail, which is in the file already.
    if (!check.Add(m_tailStart, m_tail.constData(), m_tail.size(), [&](int index) {
            if (checked)
                checked(index, total);
        })) {
        return Fail(FallBack::RecordMismatch,
                    check.MismatchedItem() >= 0 ? mismatch() : QStringLiteral("the body and the tail do not meet"));
    }
    if (!check.Complete())
        return Fail(FallBack::Failed, QStringLiteral("body: records missing"));
    return true;
}
