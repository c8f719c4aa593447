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
    for (int attempt = 0; attempt < OldCopyDeleteAttempts; ++attempt) {
        const DWORD attributes = Attributes(oldCopy);
        if (attributes == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError()))
            return Cleared::Absent;
        // The copy of a read-only item is read-only too, and Windows deletes no such file.
        if (attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
            && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesInFolderW(m_folder, Wide(Below(oldCopy)), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileInFolderW(m_folder, Wide(Below(oldCopy))))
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
    const QString below = Below(name);
    SetFileAttributesInFolderW(m_folder, Wide(below), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileInFolderW(m_folder, Wide(below));
}

bool ItemPlacement::RemoveEmptyFolder(const QString &name) const
{
    return RemoveDirectoryInFolderW(m_folder, Wide(Below(name)));
}

bool ItemPlacement::RemoveOwnFolder(const QString &name) const
{
    return RemoveTreeInFolderW(m_folder, Wide(Below(name)));
}

bool ItemPlacement::WriteWholeFile(const QString &name, const QByteArray &bytes) const
{
    const QString below = Below(name);
    const QString part = PartOf(below);
    // A part left by a run that died here is ours; a link there stays and fails the creation.
    DeleteFileInFolderW(m_folder, Wide(part));
    const HANDLE file = CreateFileInFolderW(m_folder, Wide(part), GENERIC_WRITE, 0, CREATE_NEW, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Its data on the disk before it takes its name (the move waits for them).
    const bool whole = WriteFile(file, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == static_cast<DWORD>(bytes.size()) && BeginFlushFileBuffers(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (whole && MoveIntoPlaceInFolderW(m_folder, Wide(part), Wide(below)))
        return true;
    if (whole)
        error = GetLastError();
    DeleteFileInFolderW(m_folder, Wide(part));
    SetLastError(error);
    return false;
}

DWORD ItemPlacement::Attributes(const QString &name) const
{
    return GetFileAttributesInFolderW(m_folder, Wide(Below(name)));
}

bool ItemPlacement::Move(const PlacementMove &move)
{
    if (m_observer)
        m_observer(move);
    const QString from = Below(move.from);
    const QString to = Below(move.to);
    switch (move.kind) {
    case PlacementMove::Kind::IntoPlace:
        return MoveIntoPlaceInFolderW(m_folder, Wide(from), Wide(to));
    case PlacementMove::Kind::Aside:
        return MoveFileInFolderW(m_folder, Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING);
    case PlacementMove::Kind::Back:
        return MoveFileInFolderW(m_folder, Wide(from), Wide(to), 0);
    }
    return false;
}
