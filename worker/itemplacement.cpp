#include "worker/itemplacement.h"

#include "platform/winfile.h"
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

ItemPlacement::ItemPlacement(const char *traceFunction, HANDLE folder)
    : m_traceFunction(traceFunction)
    , m_folder(folder)
{ }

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
            SetFileAttributesInFolderW(m_folder, Wide(oldCopy), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileInFolderW(m_folder, Wide(oldCopy)))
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
    SetFileAttributesInFolderW(m_folder, Wide(name), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileInFolderW(m_folder, Wide(name));
}

bool ItemPlacement::RemoveEmptyFolder(const QString &name) const
{
    return RemoveDirectoryInFolderW(m_folder, Wide(name));
}

DWORD ItemPlacement::Attributes(const QString &name) const
{
    return GetFileAttributesInFolderW(m_folder, Wide(name));
}

bool ItemPlacement::Move(const PlacementMove &move)
{
    if (m_observer)
        m_observer(move);
    switch (move.kind) {
    case PlacementMove::Kind::IntoPlace:
        return MoveIntoPlaceInFolderW(m_folder, Wide(move.from), Wide(move.to));
    case PlacementMove::Kind::Aside:
        return MoveFileInFolderW(m_folder, Wide(move.from), Wide(move.to), MOVEFILE_REPLACE_EXISTING);
    case PlacementMove::Kind::Back:
        return MoveFileInFolderW(m_folder, Wide(move.from), Wide(move.to), 0);
    }
    return false;
}
