#include "worker/itemplacement.h"

#include "platform/winfile.h"
#include "worker/pathforms.h"
#include "worker/trace.h"
#include "worker/widetext.h"

namespace {

// A copy still in use may be released between two attempts; they follow each other at once.
const int OldCopyDeleteAttempts = 10;

bool IsMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

FolderHandle::FolderHandle(const QString &path)
    : m_handle(OpenFolderW(Wide(path)))
{ }

FolderHandle::~FolderHandle()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
}

ItemPlacement::ItemPlacement(const char *traceFunction, HANDLE folder, const QString &folderPath)
    : m_traceFunction(traceFunction)
    , m_folder(folder)
{
    if (folderPath.isEmpty())
        return;
    m_folderPrefix = WithSlashes(folderPath);
    if (!m_folderPrefix.endsWith(QLatin1Char('/')))
        m_folderPrefix += QLatin1Char('/');
}

QString ItemPlacement::Below(const QString &path) const
{
    const QString slashed = WithSlashes(path);
    if (!m_folderPrefix.isEmpty() && slashed.startsWith(m_folderPrefix))
        return slashed.mid(m_folderPrefix.size());
    const bool absolute = slashed.startsWith(QLatin1Char('/')) || slashed.contains(QLatin1Char(':'));
    return absolute ? QStringLiteral("..") : slashed;
}

ItemPlacement::Held::~Held()
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

void ItemPlacement::HoldItemFolders()
{
    if (!m_held)
        m_held = std::make_shared<Held>();
}

bool ItemPlacement::SplitItem(const QString &below, QString *folder, QString *name)
{
    const int slash = below.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return false;
    *folder = below.left(slash);
    *name = below.mid(slash + 1);
    // A name the platform would refuse, or a folder named with its separator at the end: as it is.
    return !name->isEmpty() && *name != QLatin1String(".") && *name != QLatin1String("..")
        && !name->contains(QLatin1Char('\\'));
}

HANDLE ItemPlacement::HeldFolder(const QString &folder) const
{
    if (m_held->handle != INVALID_HANDLE_VALUE && m_held->name == folder)
        return m_held->handle;
    if (m_held->handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_held->handle);
    // Reached as every name is: one folder at a time from the install folder, never through a link.
    m_held->handle = OpenSubfolderW(m_folder, Wide(folder), FALSE);
    m_held->name = m_held->handle != INVALID_HANDLE_VALUE ? folder : QString();
    return m_held->handle;
}

ItemPlacement::Reached ItemPlacement::Reach(const QString &below) const
{
    QString folder;
    QString name;
    if (!m_held || !SplitItem(below, &folder, &name))
        return {m_folder, below};
    const HANDLE held = HeldFolder(folder);
    if (held == INVALID_HANDLE_VALUE)
        return {m_folder, below};
    return {held, name};
}

void ItemPlacement::SetMoveObserver(std::function<void(const PlacementMove &)> observer)
{
    m_observer = std::move(observer);
}

QString ItemPlacement::PartOf(const QString &target)
{
    return target + QLatin1String(PartSuffix);
}

QString ItemPlacement::OldCopyOf(const QString &target)
{
    return target + QLatin1String(OldSuffix);
}

bool ItemPlacement::MoveIntoPlace(const QString &part, const QString &target)
{
    return Move({PlacementMove::Kind::IntoPlace, part, target});
}

ItemPlacement::Cleared ItemPlacement::ClearOldCopy(const QString &oldCopy)
{
    const Reached at = Reach(Below(oldCopy));
    for (int attempt = 0; attempt < OldCopyDeleteAttempts; ++attempt) {
        const DWORD attributes = GetFileAttributesInFolderW(at.folder, Wide(at.name));
        if (attributes == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError()))
            return Cleared::Absent;
        // The copy of a read-only item is read-only too, and Windows deletes no such file.
        if (attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
            && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesInFolderW(at.folder, Wide(at.name), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileInFolderW(at.folder, Wide(at.name)))
            return Cleared::Deleted;
        const DWORD error = GetLastError();
        HV_TRACE(m_traceFunction) << oldCopy << error;
        // A link stays a link however often it is tried.
        if (error == ERROR_REPARSE_POINT_ENCOUNTERED)
            break;
    }
    return Cleared::Stuck;
}

bool ItemPlacement::SetAside(const QString &path, const QString &oldCopy)
{
    if (Move({PlacementMove::Kind::Aside, path, oldCopy}))
        return true;
    HV_TRACE(m_traceFunction) << "MoveFileExW" << path << oldCopy << GetLastError();
    return false;
}

bool ItemPlacement::PutBack(const QString &oldCopy, const QString &path)
{
    if (Move({PlacementMove::Kind::Back, oldCopy, path}))
        return true;
    HV_TRACE(m_traceFunction) << "MoveFileExW" << oldCopy << path << GetLastError();
    return false;
}

bool ItemPlacement::RemoveOwnFile(const QString &name) const
{
    const Reached at = Reach(Below(name));
    SetFileAttributesInFolderW(at.folder, Wide(at.name), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileInFolderW(at.folder, Wide(at.name));
}

bool ItemPlacement::RemoveEmptyFolder(const QString &name) const
{
    return RemoveDirectoryInFolderW(m_folder, Wide(Below(name)));
}

bool ItemPlacement::RemoveOwnFolder(const QString &name) const
{
    return RemoveTreeInFolderW(m_folder, Wide(Below(name)));
}

bool ItemPlacement::WriteWholeFile(const QString &name, const QByteArray &bytes, Durable durable) const
{
    const QString below = Below(name);
    const QString part = PartOf(below);
    // A part left by a run that died here is ours; a link there stays and fails the creation.
    DeleteFileInFolderW(m_folder, Wide(part));
    const HANDLE file = CreateFileInFolderW(m_folder, Wide(part), GENERIC_WRITE, 0, CREATE_NEW, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Its data on the disk before it takes its name (the move waits for them), or on their way
    // there (Windows: there) for a name that a flush to come makes durable with them.
    const bool whole = WriteFile(file, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == static_cast<DWORD>(bytes.size()) && BeginFlushFileBuffers(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    const bool moved = whole
        && (durable == Durable::WithNextFlush ? MoveFileInFolderW(m_folder, Wide(part), Wide(below),
                                                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                                              : MoveIntoPlaceInFolderW(m_folder, Wide(part), Wide(below)));
    if (moved)
        return true;
    if (whole)
        error = GetLastError();
    DeleteFileInFolderW(m_folder, Wide(part));
    SetLastError(error);
    return false;
}

DWORD ItemPlacement::Attributes(const QString &name) const
{
    const Reached at = Reach(Below(name));
    return GetFileAttributesInFolderW(at.folder, Wide(at.name));
}

bool ItemPlacement::Move(const PlacementMove &move)
{
    if (m_observer)
        m_observer(move);
    QString from = Below(move.from);
    QString to = Below(move.to);
    HANDLE folder = m_folder;
    // Both names in one held folder (a part and its target, a file and its "_old" copy): from it.
    QString fromFolder;
    QString fromName;
    QString toFolder;
    QString toName;
    if (m_held && SplitItem(from, &fromFolder, &fromName) && SplitItem(to, &toFolder, &toName)
        && fromFolder == toFolder) {
        const HANDLE held = HeldFolder(fromFolder);
        if (held != INVALID_HANDLE_VALUE) {
            folder = held;
            from = fromName;
            to = toName;
        }
    }
    switch (move.kind) {
    case PlacementMove::Kind::IntoPlace:
        return MoveIntoPlaceInFolderW(folder, Wide(from), Wide(to));
    case PlacementMove::Kind::Aside:
        return MoveFileInFolderW(folder, Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING);
    case PlacementMove::Kind::Back:
        return MoveFileInFolderW(folder, Wide(from), Wide(to), 0);
    }
    return false;
}
