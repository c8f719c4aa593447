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
