#include "worker/movejournal.h"

#include "platform/winfile.h"
#include "worker/itemplacement.h"
#include "worker/pathforms.h"
#include "worker/widetext.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The journal is one JSON object: {"journal": Format, "version": "...", "place": ["name", ...]}.
const char FormatMember[] = "journal";
const int Format = 1;
const char VersionMember[] = "version";
const char PlaceMember[] = "place";

// A name a journal may hold: relative, below the folder, never up and out of it.
bool IsNameBelowFolder(const QString &name)
{
    const QString path = WithSlashes(name);
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char(':')))
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

// The journal lies right in the install folder: it is reached from the folder's handle, and a
// link in its place is neither written through, read nor removed.
QString FolderOf(const QString &path)
{
    return QFileInfo(WithSlashes(path)).path();
}

QString NameOf(const QString &path)
{
    return QFileInfo(WithSlashes(path)).fileName();
}

// Up to `limit` bytes of the open file, from where it stands.
QByteArray ReadAtMost(HANDLE file, int limit)
{
    QByteArray bytes;
    char buffer[64 * 1024];
    DWORD read = 0;
    while (bytes.size() < limit && ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        bytes.append(buffer, static_cast<int>(read));
    return bytes.left(limit);
}

} // namespace

QString MoveJournal::PathIn(const QString &installFolder)
{
    QString folder = WithSlashes(installFolder);
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder + QLatin1Char('/') + QLatin1String(FileName);
}

bool MoveJournal::Write(const QString &path) const
{
    QJsonArray names;
    for (const QString &name : placements)
        names.append(name);
    const QByteArray bytes = QJsonDocument(QJsonObject {{QLatin1String(FormatMember), Format},
                                                        {QLatin1String(VersionMember), version},
                                                        {QLatin1String(PlaceMember), names}})
                                 .toJson(QJsonDocument::Compact);
    const FolderHandle folder(FolderOf(path));
    // The flush of the file system before the first move makes its data and its name durable at
    // once: a power cut before it leaves a journal that is no journal (refused and removed by the
    // next run) while nothing has moved yet.
    return ItemPlacement("MoveJournal::Write", folder.Get())
        .WriteWholeFile(NameOf(path), bytes, ItemPlacement::Durable::WithNextFlush);
}

bool MoveJournal::Read(const QString &path)
{
    version.clear();
    placements.clear();
    const FolderHandle folder(FolderOf(path));
    const HANDLE file
        = CreateFileInFolderW(folder.Get(), Wide(NameOf(path)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // A journal names a few thousand items at most.
    const QByteArray bytes = ReadAtMost(file, 16 * 1024 * 1024);
    CloseHandle(file);
    QJsonParseError error;
    const QJsonObject journal = QJsonDocument::fromJson(bytes, &error).object();
    if (error.error != QJsonParseError::NoError || journal.value(QLatin1String(FormatMember)).toInt() != Format)
        return false;
    QStringList names;
    for (const QJsonValue &value : journal.value(QLatin1String(PlaceMember)).toArray()) {
        if (!value.isString() || !IsNameBelowFolder(value.toString()))
            return false;
        names.append(value.toString());
    }
    version = journal.value(QLatin1String(VersionMember)).toString();
    placements = names;
    return true;
}

bool MoveJournal::Remove(const QString &path)
{
    const FolderHandle folder(FolderOf(path));
    const QString name = NameOf(path);
    if (DeleteFileInFolderW(folder.Get(), Wide(name)))
        return true;
    // None left: no such file, or not even the folder.
    if (GetFileAttributesInFolderW(folder.Get(), Wide(name)) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || folder.Get() == INVALID_HANDLE_VALUE;
}
