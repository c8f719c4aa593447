#pragma once

#include <functional>

#include <QString>

// A new file is written beside its target under the target's name with this appended, and moved
// into place once whole; only what an interrupted run leaves behind keeps the name.
inline constexpr char PartSuffix[] = ".hvnew";
// A file that cannot be replaced or removed where it is (in use, typically a running program) is
// moved aside to its name with this appended. The copies stay in the install folder; a later run
// deletes one only when it has to move the same file aside again.
inline constexpr char OldSuffix[] = "_old";

// One move of a file in the install folder: what a journal of the installation records to undo
// or finish it.
struct PlacementMove
{
    enum class Kind {
        IntoPlace, // a whole new file over its target (or to its name)
        Aside, // a file to its "_old" name, over an earlier copy there
        Back, // an "_old" copy back to its own name, only if that is free
    };
    Kind kind;
    QString from;
    QString to;
};

// Places the items of an installation in the install folder: a new file goes beside its target
// (PartOf) and into place (MoveIntoPlace); a file in the way goes aside to its "_old" name
// (OldCopyOf, ClearOldCopy, SetAside) and back if nothing took its place (PutBack). Used by the
// extraction and by the removal of the files a release dropped. Paths are in either form the
// platform layer takes. Failures are traced under the name of the function the unit works for;
// every move goes through Move, one value each.
class ItemPlacement final
{
public:
    // `traceFunction` is the function whose trace lines the unit writes (a literal).
    explicit ItemPlacement(const char *traceFunction);

    // Called with every move right before it is made.
    void SetMoveObserver(std::function<void(const PlacementMove &)> observer);

    static QString PartOf(const QString &target);
    static QString OldCopyOf(const QString &target);

    // Moves the whole `part` over `target`, the data on the disk before the name (MoveIntoPlaceW).
    // A read-only target is refused.
    bool MoveIntoPlace(const QString &part, const QString &target);

    // What became of an earlier "_old" copy.
    enum class Cleared { Absent, Deleted, Stuck };
    // Deletes the file at `oldCopy`, read-only or not, trying up to ten times in a row (a
    // copy still in use may be released meanwhile); each failure is traced with its error.
    Cleared ClearOldCopy(const QString &oldCopy);
    // Moves `path` to `oldCopy`, over whatever lies there; a failure is traced with its error.
    bool SetAside(const QString &path, const QString &oldCopy);
    // Moves `oldCopy` back to `path` if nothing has taken that name; a failure is traced.
    bool PutBack(const QString &oldCopy, const QString &path);

    // Removes a file the installer wrote itself, read-only or not: one attempt.
    static bool RemoveOwnFile(const QString &path);

private:
    bool Move(const PlacementMove &move);

    const char *m_traceFunction;
    std::function<void(const PlacementMove &)> m_observer;
};
