#pragma once

#include <QString>
#include <QStringList>

// The journal of an installation's moves, a small file of ours in the install folder. It is
// written, on the disk, after every part of the installation lies whole beside its target and
// before the first of them takes its name; it is removed once the last move is durable. A run
// that dies in between (a kill, a power cut) leaves it behind, and the next run finishes the
// moves from it: the parts are durable already, so the folder ends as one release.
class MoveJournal final
{
public:
    static constexpr char FileName[] = "hollyvane-moves.journal";

    // The journal's path in `installFolder` (either separator, with or without a trailing one).
    static QString PathIn(const QString &installFolder);

    // The version the moves install; empty for a package without one.
    QString version;
    // The items whose parts are moved into place, by their names below the install folder, in
    // the order of the moves: each part is the name with PartSuffix appended, and a target that
    // does not give way goes aside to its "_old" name first.
    QStringList placements;

    // Writes the journal to `path`, whole or not at all once the file system is flushed, which
    // the caller does before the first move: until then a power cut may leave it cut short or
    // empty, which Read refuses. False when it cannot be written.
    bool Write(const QString &path) const;
    // Reads the journal at `path`: false when there is none, or what lies there is no journal of
    // ours (a name outside the folder included).
    bool Read(const QString &path);
    // Removes the journal at `path`; true when none is left.
    static bool Remove(const QString &path);
};
