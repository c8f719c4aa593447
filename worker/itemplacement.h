#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "platform/wintypes.h"

// A new file is written beside its target under the target's name with this appended, and moved
// into place once whole; only what an interrupted run leaves behind keeps the name.
inline constexpr char PartSuffix[] = ".hvnew";
// A file that cannot be replaced or removed where it is (in use, typically a running program) is
// moved aside to its name with this appended. The copies stay in the install folder; a later run
// deletes one only when it has to move the same file aside again.
inline constexpr char OldSuffix[] = "_old";

// One move of a file in the install folder, by names below it: what a journal of the installation
// records to undo or finish it.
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

// A folder held open (OpenFolderW) for as long as the object lives; INVALID_HANDLE_VALUE when it
// could not be opened (a folder missing), which every call below a folder refuses.
class FolderHandle final
{
public:
    explicit FolderHandle(const QString &path);
    ~FolderHandle();
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Places the items of an installation in the install folder: a new file goes beside its target
// (PartOf) and into place (MoveIntoPlace); a file in the way goes aside to its "_old" name
// (OldCopyOf, ClearOldCopy, SetAside) and back if nothing took its place (PutBack). Used by the
// extraction and by the removal of the files a release dropped. Names are relative to the open
// install folder (either separator), or paths that begin with the folder's own path, and are
// reached from its handle one name at a time: a link on the way or at either end is refused
// (ERROR_REPARSE_POINT_ENCOUNTERED), never followed, so nothing outside the folder is moved or
// removed; a path outside the folder is refused (ERROR_INVALID_NAME). Failures are traced, with
// the paths as given, under the name of the function the unit works for; every move goes through
// Move, one value each.
class ItemPlacement final
{
public:
    // `traceFunction` is the function whose trace lines the unit writes (a literal); `folder` the
    // install folder's handle, held open by the caller while the unit is used, and `folderPath`
    // its path, in either form, where the caller names items by their paths.
    ItemPlacement(const char *traceFunction, HANDLE folder, const QString &folderPath = QString());

    // Called with every move right before it is made.
    void SetMoveObserver(std::function<void(const PlacementMove &)> observer);
    // From now on the folder of the last item reached stays open for the next calls: the items of
    // one folder, one after another, are reached from it instead of one name at a time from the
    // install folder each. Only while no folder below the install folder is made, removed or
    // moved (the moves of files into place and aside, as the installation makes them).
    void HoldItemFolders();

    static QString PartOf(const QString &target);
    static QString OldCopyOf(const QString &target);

    // Moves the whole `part` over `target`, the data on the disk before the name (MoveIntoPlaceW).
    // A read-only target is refused.
    bool MoveIntoPlace(const QString &part, const QString &target);

    // What became of an earlier "_old" copy.
    enum class Cleared { Absent, Deleted, Stuck };
    // Deletes the file at `oldCopy`, read-only or not, trying up to ten times in a row (a
    // copy still in use may be released meanwhile); each failure is traced with its error. A
    // link there stays (Stuck).
    Cleared ClearOldCopy(const QString &oldCopy);
    // Moves `path` to `oldCopy`, over whatever lies there; a failure is traced with its error.
    bool SetAside(const QString &path, const QString &oldCopy);
    // Moves `oldCopy` back to `path` if nothing has taken that name; a failure is traced.
    bool PutBack(const QString &oldCopy, const QString &path);

    // Removes a file the installer wrote itself, read-only or not: one attempt.
    bool RemoveOwnFile(const QString &name) const;
    // Removes the folder `name` if it is empty (and no link).
    bool RemoveEmptyFolder(const QString &name) const;
    // Removes the folder `name` that the installer set aside, with all it holds, read-only files
    // too (RemoveTreeInFolderW): nothing below it is reached through a link, and a link inside
    // stays, with the folders that hold it.
    bool RemoveOwnFolder(const QString &name) const;
    // Writes `bytes` as the whole file `name`: into a new part beside it (never into a file that
    // was there), on the disk, then moved over `name`. A link at `name` or on the way is refused,
    // and the part removed again on any failure.
    // With `WithNextFlush` the name does not wait for the data on Linux: a flush of the file
    // system that the caller makes before anything relies on the file makes both durable at once
    // (until then a power cut may leave it empty or cut short); Windows flushes the data first
    // all the same.
    enum class Durable { DataBeforeName, WithNextFlush };
    bool WriteWholeFile(const QString &name, const QByteArray &bytes, Durable durable = Durable::DataBeforeName) const;
    // The attributes of `name`, a link at the end reported with FILE_ATTRIBUTE_REPARSE_POINT;
    // INVALID_FILE_ATTRIBUTES with the last error when there is nothing or a link on the way.
    DWORD Attributes(const QString &name) const;

    HANDLE Folder() const { return m_folder; }

private:
    // A name as the platform calls take it: `name` in the folder `folder`.
    struct Reached
    {
        HANDLE folder;
        QString name;
    };

    bool Move(const PlacementMove &move);
    // The name below the folder of `path`; ".." (which every call refuses) for a path outside it.
    QString Below(const QString &path) const;
    // `below` (a name below the install folder) reached from the held folder of its item when
    // there is one (HoldItemFolders), from the install folder otherwise. A folder that cannot be
    // opened is no held folder: the call then goes from the install folder, and fails there as it
    // would without one.
    Reached Reach(const QString &below) const;
    // The folder part of `below` ("" for a name in the install folder itself or one not to be
    // held) and its last name.
    static bool SplitItem(const QString &below, QString *folder, QString *name);
    // The held folder `folder`, opened now if another one was held; INVALID_HANDLE_VALUE when it
    // cannot be opened.
    HANDLE HeldFolder(const QString &folder) const;

    const char *m_traceFunction;
    HANDLE m_folder;
    QString m_folderPrefix; // the folder's path in "/" form with a "/" at its end; empty for none
    std::function<void(const PlacementMove &)> m_observer;
    struct Held
    {
        ~Held();
        QString name; // below the install folder
        HANDLE handle = INVALID_HANDLE_VALUE;
    };
    std::shared_ptr<Held> m_held; // null unless HoldItemFolders
};
