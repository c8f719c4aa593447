#include "worker/installedlist.h"

#include "platform/winfile.h"
#include "worker/itemplacement.h"
#include "worker/pathforms.h"
#include "worker/trace.h"
#include "worker/widetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

// ---- The list ----

const char InstalledList::FileName[] = "hollyvane-installed.txt";

namespace {

const char Magic[] = "hollyvane-installed";
const int FormatVersion = 1;
// Far beyond any package (the zip format without its 64-bit extension holds 65535 items), and
// all the memory a damaged or hostile list may take.
const qint64 MaxListSize = 64 * 1024 * 1024;

// Names as Windows compares them.
QString Folded(const QString &name)
{
    return name.toCaseFolded();
}

// A name in a line: UTF-8, with "%", control characters and DEL as %XX.
QByteArray Escaped(const QString &name)
{
    QByteArray out;
    for (const char c : name.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '%')
            out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

bool Unescaped(const QByteArray &text, QString *name)
{
    QByteArray bytes;
    for (int i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text.at(i));
        if (u < 0x20 || u == 0x7f)
            return false;
        if (text.at(i) != '%') {
            bytes += text.at(i);
            continue;
        }
        bool ok = false;
        const int value = text.mid(i + 1, 2).toInt(&ok, 16);
        if (!ok || i + 2 >= text.size())
            return false;
        bytes += static_cast<char>(value);
        i += 2;
    }
    // Only valid UTF-8 comes back as it went.
    *name = QString::fromUtf8(bytes);
    return name->toUtf8() == bytes;
}

bool IsDeviceName(QString segment)
{
    segment = segment.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                        QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (devices.contains(segment))
        return true;
    return segment.size() == 4 && (segment.startsWith(QLatin1String("COM")) || segment.startsWith(QLatin1String("LPT")))
        && segment.at(3) >= QLatin1Char('0') && segment.at(3) <= QLatin1Char('9');
}

// The folders of `name`, outermost first: "a/b/c" gives "a", "a/b".
QStringList ParentsOf(const QString &name)
{
    QStringList parents;
    for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
        parents << name.left(slash);
    return parents;
}

// The digest of the file open as `file`, read from its start in 256 KiB pieces; empty when it
// cannot be read whole.
QByteArray DigestOfOpenFile(HANDLE file)
{
    ContentDigest digest;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return QByteArray();
        if (read == 0)
            return digest.Final();
        digest.Add(buffer.data(), read);
    }
}

// Opens the file `name` below `folder` for reading (and with `extraAccess`), never through a link.
HANDLE OpenInFolder(HANDLE folder, const QString &name, DWORD extraAccess = 0)
{
    return CreateFileInFolderW(folder, Wide(name), GENERIC_READ | extraAccess, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               OPEN_EXISTING, 0);
}

// The digest of the file `name` below `folder`; empty when it cannot be read, or when a link lies
// on the way or in its place.
QByteArray DigestInFolder(HANDLE folder, const QString &name)
{
    const HANDLE file = OpenInFolder(folder, name);
    if (file == INVALID_HANDLE_VALUE)
        return QByteArray();
    const QByteArray digest = DigestOfOpenFile(file);
    CloseHandle(file);
    return digest;
}

// Whether a name whose attributes below the folder are `attributes` (and the last error, when
// they could not be had) is a link or is reached through one: nothing is followed out of the folder.
bool IsLinkOrBehindOne(DWORD attributes)
{
    return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() == ERROR_REPARSE_POINT_ENCOUNTERED
                                                 : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The install folder as Qt's file classes take it on every platform: "/" separators (the worker
// keeps its paths in backslash form, which the platform layer takes too), no trailing one.
QString QtFolder(const QString &installFolder)
{
    QString folder = WithSlashes(installFolder);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

// Flushes the folder's own entry list (the rename of the list into it) to the disk.
void FlushFolder(const QString &folder)
{
#ifdef _WIN32
    // NTFS logs the rename itself; MoveFileEx needs nothing more.
    Q_UNUSED(folder);
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

} // namespace

bool InstalledList::IsSafeName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QLatin1Char(':')) || name.compare(QLatin1String(FileName), Qt::CaseInsensitive) == 0)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || QStringLiteral("<>\"|?*").contains(c))
            return false;
    }
    for (const QString &segment : name.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")
            || segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')) || IsDeviceName(segment))
            return false;
    }
    return true;
}

void InstalledList::AddFile(const QString &name, const QByteArray &digest, quint64 itemSize, quint64 itemTime)
{
    for (const QString &parent : ParentsOf(name))
        AddFolder(parent);
    const Entry entry {name, false, digest, itemSize, itemTime};
    const QString folded = Folded(name);
    const auto found = m_index.constFind(folded);
    if (found != m_index.cend()) {
        m_entries[found.value()] = entry;
        return;
    }
    m_index.insert(folded, m_entries.size());
    m_entries.append(entry);
}

void InstalledList::AddFolder(const QString &name)
{
    for (const QString &parent : ParentsOf(name)) {
        if (!Contains(parent)) {
            m_index.insert(Folded(parent), m_entries.size());
            m_entries.append(Entry {parent, true, QByteArray(), 0, 0});
        }
    }
    if (!Contains(name)) {
        m_index.insert(Folded(name), m_entries.size());
        m_entries.append(Entry {name, true, QByteArray(), 0, 0});
    }
}

bool InstalledList::Contains(const QString &name) const
{
    return m_index.contains(Folded(name));
}

const InstalledList::Entry *InstalledList::Find(const QString &name) const
{
    const auto found = m_index.constFind(Folded(name));
    return found == m_index.cend() ? nullptr : &m_entries.at(found.value());
}

QByteArray InstalledList::ToText() const
{
    QByteArray text = QByteArray(Magic) + ' ' + QByteArray::number(FormatVersion) + ' '
        + QByteArray(ContentDigest::AlgorithmName) + '\n';
    for (const Entry &entry : m_entries) {
        if (entry.folder)
            text += "d " + Escaped(entry.name) + '\n';
        else
            // A file that could not be read when it was listed gets a digest no content has.
            text += "f "
                + (entry.digest.size() == ContentDigest::Size ? entry.digest : QByteArray(ContentDigest::Size, '\0'))
                      .toHex()
                + ' ' + QByteArray::number(entry.itemSize) + ' ' + QByteArray::number(entry.itemTime) + ' '
                + Escaped(entry.name) + '\n';
    }
    text += "end " + QByteArray::number(m_entries.size()) + '\n';
    return text;
}

bool InstalledList::FromText(const QByteArray &text, QString *error)
{
    m_entries.clear();
    m_index.clear();
    const auto fail = [&](const QString &reason) {
        m_entries.clear();
        m_index.clear();
        *error = reason;
        return false;
    };
    if (!text.endsWith('\n'))
        return fail(QStringLiteral("no end of line at the end"));
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    const QByteArray header
        = QByteArray(Magic) + ' ' + QByteArray::number(FormatVersion) + ' ' + QByteArray(ContentDigest::AlgorithmName);
    if (lines.first() != header)
        return fail(QStringLiteral("unknown header"));
    if (lines.size() < 2 || lines.last() != "end " + QByteArray::number(lines.size() - 2))
        return fail(QStringLiteral("no end line for its entries"));

    for (int i = 1; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        Entry entry;
        QByteArray name;
        if (line.startsWith("d ")) {
            entry.folder = true;
            name = line.mid(2);
        } else if (line.startsWith("f ") && line.size() > 2 + 2 * ContentDigest::Size + 1
                   && line.at(2 + 2 * ContentDigest::Size) == ' ') {
            const QByteArray hex = line.mid(2, 2 * ContentDigest::Size);
            if (!std::all_of(hex.cbegin(), hex.cend(),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
                return fail(QStringLiteral("line %1: digest out of form").arg(i + 1));
            entry.digest = QByteArray::fromHex(hex);
            // Size and time: decimal numbers, each followed by a blank.
            const QList<QByteArray> fields = line.mid(3 + 2 * ContentDigest::Size).split(' ');
            if (fields.size() < 3)
                return fail(QStringLiteral("line %1 out of form").arg(i + 1));
            bool sizeOk = false;
            bool timeOk = false;
            entry.itemSize = fields.at(0).toULongLong(&sizeOk);
            entry.itemTime = fields.at(1).toULongLong(&timeOk);
            if (!sizeOk || !timeOk || fields.at(0).startsWith('+') || fields.at(1).startsWith('+'))
                return fail(QStringLiteral("line %1: size or time out of form").arg(i + 1));
            name = line.mid(3 + 2 * ContentDigest::Size + fields.at(0).size() + 1 + fields.at(1).size() + 1);
        } else {
            return fail(QStringLiteral("line %1 out of form").arg(i + 1));
        }
        if (!Unescaped(name, &entry.name) || entry.name.isEmpty())
            return fail(QStringLiteral("line %1: name out of form").arg(i + 1));
        // A name listed twice is a list no installer wrote.
        if (Contains(entry.name))
            return fail(QStringLiteral("line %1: name listed twice").arg(i + 1));
        m_index.insert(Folded(entry.name), m_entries.size());
        m_entries.append(entry);
    }
    return true;
}

bool InstalledList::Load(const QString &installFolder, QString *error)
{
    m_entries.clear();
    m_index.clear();
    const QString path = installFolder + QLatin1Char('/') + QLatin1String(FileName);
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("none");
        return false;
    }
    if (info.isSymLink() || !info.isFile() || info.size() > MaxListSize) {
        *error = QStringLiteral("not a list file");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    return FromText(file.read(MaxListSize + 1), error);
}

bool InstalledList::Save(const QString &installFolder, QString *error) const
{
    // Written beside its name through the folder's handle, on the disk, and moved over it: a link
    // put in the list's place is refused, never written through.
    const FolderHandle folder(installFolder);
    if (!ItemPlacement("InstalledList::Save", folder.Get()).WriteWholeFile(QLatin1String(FileName), ToText())) {
        *error = QStringLiteral("error %1").arg(GetLastError());
        return false;
    }
    FlushFolder(installFolder);
    return true;
}

// ---- What goes after an update ----

QList<DroppedItem> PlanDroppedItems(HANDLE installFolder, const InstalledList &previous, const InstalledList &current)
{
    QList<DroppedItem> files;
    QList<DroppedItem> folders;
    for (const InstalledList::Entry &entry : previous.Entries()) {
        if (current.Contains(entry.name))
            continue;
        DroppedItem item;
        item.name = entry.name;
        item.folder = entry.folder;
        item.digest = entry.digest;
        const bool safe = InstalledList::IsSafeName(entry.name);
        const DWORD attributes
            = safe ? GetFileAttributesInFolderW(installFolder, Wide(entry.name)) : INVALID_FILE_ATTRIBUTES;
        if (!safe || IsLinkOrBehindOne(attributes)) {
            item.action = DroppedItem::Action::KeepUnsafe;
            (entry.folder ? folders : files).append(item);
            continue;
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != entry.folder)
            continue; // gone already, or something else lies there now
        if (!entry.folder && DigestInFolder(installFolder, entry.name) != entry.digest)
            item.action = DroppedItem::Action::KeepChanged;
        (entry.folder ? folders : files).append(item);
    }
    std::stable_sort(folders.begin(), folders.end(), [](const DroppedItem &a, const DroppedItem &b) {
        return a.name.count(QLatin1Char('/')) > b.name.count(QLatin1Char('/'));
    });
    return files + folders;
}

namespace {

void KeepItem(const DroppedItem &item, const char *reason, DropReport *report)
{
    HV_TRACE("RemoveDroppedItems") << "kept" << item.name << reason;
    report->kept << item.name;
}

// Removes a file of the plan that is still as it was installed, read-only or not: it is opened
// below the folder through no link, read, and removed through that same handle, so a file that
// was changed or replaced (by a link too) since the plan stays. One in use (typically a running
// program) goes aside as a replaced file would.
void RemoveDroppedFile(ItemPlacement &placement, const DroppedItem &item, DropReport *report)
{
    const HANDLE file = OpenInFolder(placement.Folder(), item.name, DELETE);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        HV_TRACE("RemoveDroppedItems") << item.name << error;
        KeepItem(item, error == ERROR_REPARSE_POINT_ENCOUNTERED ? "unsafe" : "gone", report);
        return;
    }
    if (DigestOfOpenFile(file) != item.digest) {
        CloseHandle(file);
        KeepItem(item, "changed", report);
        return;
    }
    const HANDLE folder = placement.Folder();
    const DWORD attributes = placement.Attributes(item.name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesInFolderW(folder, Wide(item.name), attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool removed = DeleteFileByHandle(file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (removed) {
        report->removed << item.name;
        return;
    }
    HV_TRACE("RemoveDroppedItems") << item.name << error;

    const QString oldCopy = ItemPlacement::OldCopyOf(item.name);
    placement.ClearOldCopy(oldCopy);
    if (placement.SetAside(item.name, oldCopy)) {
        report->movedAside << item.name;
        return;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesInFolderW(folder, Wide(item.name), attributes); // it stays as it was
    report->kept << item.name;
}

} // namespace

DropReport RemoveDroppedItems(HANDLE installFolder, const QList<DroppedItem> &plan)
{
    DropReport report;
    ItemPlacement placement("RemoveDroppedItems", installFolder);
    for (const DroppedItem &item : plan) {
        if (item.action != DroppedItem::Action::Remove) {
            KeepItem(item, item.action == DroppedItem::Action::KeepChanged ? "changed" : "unsafe", &report);
            continue;
        }
        if (!item.folder) {
            RemoveDroppedFile(placement, item, &report);
            continue;
        }
        // Only an empty folder goes: whatever else lies in it (the client's, the user's) stays.
        if (placement.RemoveEmptyFolder(item.name)) {
            report.removed << item.name;
        } else {
            HV_TRACE("RemoveDroppedItems") << "not empty" << item.name << GetLastError();
            report.kept << item.name;
        }
    }
    return report;
}

namespace {

// Removes what `previous` lists and `current` does not, from the install folder open as
// `folder`. Not in a folder that users who are not administrators may write: one of them could
// swap a subfolder for a link between the check of an item and its removal. There the items
// stay, and stay listed, for an update in a folder that is safe to remove them.
// True when it tried to remove or move anything.
bool RemoveDropped(HANDLE folder, const InstalledList &previous, InstalledList *current)
{
    const QList<DroppedItem> plan = PlanDroppedItems(folder, previous, *current);
    if (!IsFolderWritableByOthers(folder)) {
        const DropReport report = RemoveDroppedItems(folder, plan);
        HV_TRACE("UpdateInstalledList") << "removed" << report.removed << "moved aside" << report.movedAside << "kept"
                                        << report.kept;
        return !plan.isEmpty();
    }
    QStringList kept;
    for (const DroppedItem &item : plan) {
        const InstalledList::Entry *entry = previous.Find(item.name);
        if (item.action != DroppedItem::Action::Remove || entry == nullptr)
            continue;
        kept << item.name;
        if (entry->folder)
            current->AddFolder(entry->name);
        else
            current->AddFile(entry->name, entry->digest, entry->itemSize, entry->itemTime);
    }
    HV_TRACE("UpdateInstalledList") << "folder writable by users who are not administrators, nothing removed; kept"
                                    << kept;
    return false;
}

} // namespace

bool UpdateInstalledList(ArchiveHandle archive, const QString &installFolder, const QVector<QByteArray> &contentDigests)
{
    const QString folder = QtFolder(installFolder);
    const FolderHandle folderHandle(folder);

    // A folder without a list (a first installation, one by an earlier installer) or with a
    // damaged one: nothing is known to be ours, so nothing goes.
    InstalledList previous;
    QString error;
    const bool hasPrevious = previous.Load(folder, &error);
    if (!hasPrevious)
        HV_TRACE("UpdateInstalledList") << "no previous list" << error;

    // What this package installed.
    struct Item
    {
        QString name;
        bool folder;
        quint64 size;
        quint64 time;
        QByteArray digest; // the package's own, or empty
    };
    std::vector<Item> items;
    ZipItemInfo info {};
    GetItemInfo(archive, -1, &info);
    const int itemCount = info.index;
    const bool digestsGiven = contentDigests.size() == itemCount;
    for (int index = 0; index < itemCount; ++index) {
        // An update that fetched only the changed items has the directory of every item but the
        // local headers of the fetched ones alone: an item it left untouched is described from the
        // directory. One that cannot be described at all leaves the list as it was: anything
        // missing from the new list would be taken for dropped and removed.
        if (GetItemInfo(archive, index, &info) != ResultOk && GetDirectoryItemInfo(archive, index, &info) != ResultOk) {
            HV_TRACE("UpdateInstalledList") << "item not described, list kept" << index;
            return false;
        }
        QString name = WithSlashes(QString::fromUtf16(reinterpret_cast<const char16_t *>(info.name)));
        while (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        if (name.isEmpty() || name.compare(QLatin1String(InstalledList::FileName), Qt::CaseInsensitive) == 0)
            continue;
        const quint64 time
            = (static_cast<quint64>(info.modificationTime.dwHighDateTime) << 32) | info.modificationTime.dwLowDateTime;
        items.push_back(Item {name, (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                              static_cast<quint32>(info.uncompressedSize), time,
                              digestsGiven ? contentDigests.at(index) : QByteArray()});
    }

    // Each file's digest. An item of the size and time the previous list gives it was that
    // content then and was written again now: its listed digest stands. (Were the content
    // different after all, the digest would match no file, and the file would only ever be
    // kept.) Every other file is read as it lies now (just written, so from the page cache), on
    // every core, in any order.
    std::vector<QByteArray> digests(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].digest.size() == ContentDigest::Size) {
            digests[i] = items[i].digest;
            continue;
        }
        const InstalledList::Entry *listed = hasPrevious ? previous.Find(items[i].name) : nullptr;
        if (!items[i].folder && listed != nullptr && !listed->folder && listed->itemSize == items[i].size
            && listed->itemTime == items[i].time && listed->digest.size() == ContentDigest::Size)
            digests[i] = listed->digest;
    }
    std::atomic<size_t> next {0};
    const auto hash = [&] {
        for (size_t i = next++; i < items.size(); i = next++) {
            if (!items[i].folder && digests[i].isEmpty())
                digests[i] = DigestInFolder(folderHandle.Get(), items[i].name);
        }
    };
    std::vector<std::thread> helpers;
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 1; i < cores; ++i)
        helpers.emplace_back(hash);
    hash();
    for (std::thread &helper : helpers)
        helper.join();

    InstalledList current;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].folder)
            current.AddFolder(items[i].name);
        else
            current.AddFile(items[i].name, digests[i], items[i].size, items[i].time);
    }

    const bool changed = hasPrevious && RemoveDropped(folderHandle.Get(), previous, &current);

    if (!current.Save(folder, &error))
        HV_TRACE("UpdateInstalledList") << "list not written" << error;
#ifdef _WIN32
    // The list's new name is durable with the folder's next flush (FlushFolder).
    const bool listFlushed = false;
#else
    const bool listFlushed = true;
#endif
    return changed || !listFlushed;
}
