#include "worker/movejournal.h"

#include "platform/winfile.h"
#include "worker/itemplacement.h"
#include "worker/pathforms.h"
#include "worker/widetext.h"

#include <QDir>
#include <QFile>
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
    const QString part = ItemPlacement::PartOf(path);
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        file.remove();
        return false;
    }
    file.close();
    if (MoveIntoPlaceW(Wide(WithBackslashes(part)), Wide(WithBackslashes(path))))
        return true;
    QFile::remove(part);
    return false;
}

bool MoveJournal::Read(const QString &path)
{
    version.clear();
    placements.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A journal names a few thousand items at most.
    const QByteArray bytes = file.read(16 * 1024 * 1024);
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
    return QFile::remove(path) || !QFileInfo::exists(path);
}
