#include "worker/itemplacement.h"

#include "platform/winfile.h"
#include "worker/pathforms.h"
#include "worker/trace.h"
#include "worker/widetext.h"

#include <QFileInfo>

namespace {

// A copy still in use may be released between two attempts; they follow each other at once.
const int OldCopyDeleteAttempts = 10;

} // namespace

ItemPlacement::ItemPlacement(const char *traceFunction)
    : m_traceFunction(traceFunction)
{ }

void ItemPlacement::SetMoveObserver(std::function<void(const PlacementMove &)> observer)
{
    m_observer = std::move(observer);
}

void ItemPlacement::SetFolder(HANDLE folder, const QString &folderPath)
{
    m_folder = folder;
    m_folderPath = WithSlashes(folderPath);
    if (!m_folderPath.endsWith(QLatin1Char('/')))
        m_folderPath += QLatin1Char('/');
}

bool ItemPlacement::InFolder(const QString &path, QString *name) const
{
    const QString slashed = WithSlashes(path);
    if (!slashed.startsWith(m_folderPath) || slashed.size() == m_folderPath.size()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *name = slashed.mid(m_folderPath.size());
    return true;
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
    if (m_folder != nullptr) {
        QString name;
        if (!InFolder(oldCopy, &name)) {
            HV_TRACE(m_traceFunction) << oldCopy << GetLastError();
            return Cleared::Stuck;
        }
        for (int attempt = 0; attempt < OldCopyDeleteAttempts; ++attempt) {
            // A link lying there is reported as one, never followed, and refused by the removal.
            const DWORD attributes = GetFileAttributesInFolderW(m_folder, Wide(name));
            if (attributes == INVALID_FILE_ATTRIBUTES
                && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
                return Cleared::Absent;
            if (attributes != INVALID_FILE_ATTRIBUTES
                && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
                && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
                SetFileAttributesInFolderW(m_folder, Wide(name), attributes & ~FILE_ATTRIBUTE_READONLY);
            if (DeleteFileInFolderW(m_folder, Wide(name)))
                return Cleared::Deleted;
            HV_TRACE(m_traceFunction) << oldCopy << GetLastError();
        }
        return Cleared::Stuck;
    }
    for (int attempt = 0; attempt < OldCopyDeleteAttempts; ++attempt) {
        if (!QFileInfo::exists(WithSlashes(oldCopy)))
            return Cleared::Absent;
        // The copy of a read-only item is read-only too, and Windows deletes no such file.
        const DWORD attributes = GetFileAttributesW(Wide(oldCopy));
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
            && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesW(Wide(oldCopy), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileW(Wide(oldCopy)))
            return Cleared::Deleted;
        HV_TRACE(m_traceFunction) << oldCopy << GetLastError();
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

bool ItemPlacement::RemoveOwnFile(const QString &path)
{
    SetFileAttributesW(Wide(path), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(Wide(path));
}

bool ItemPlacement::Move(const PlacementMove &move)
{
    if (m_observer)
        m_observer(move);
    if (m_folder != nullptr) {
        QString from;
        QString to;
        if (!InFolder(move.from, &from) || !InFolder(move.to, &to))
            return false;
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
    switch (move.kind) {
    case PlacementMove::Kind::IntoPlace:
        return MoveIntoPlaceW(Wide(move.from), Wide(move.to));
    case PlacementMove::Kind::Aside:
        return MoveFileExW(Wide(move.from), Wide(move.to), MOVEFILE_REPLACE_EXISTING);
    case PlacementMove::Kind::Back:
        return MoveFileExW(Wide(move.from), Wide(move.to), 0);
    }
    return false;
}
