#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include "package/contentdigest.h"
#include "platform/wintypes.h"
#include "zip/unzip.h"

// ---- The list of what an installation installed ----
// Kept in the install folder as the text file FileName (docs/installed-list.md): each installed
// item's name (relative, "/"-separated, as the package names it) and, for a file, the digest of
// the content it was installed with. Folders that hold installed items are listed too, whether
// or not the package names them.
class InstalledList final
{
public:
    static const char FileName[];

    struct Entry
    {
        QString name;
        bool folder = false;
        // Files only: the digest of the content (ContentDigest::Size bytes), and the item's size
        // and modification time (Windows FILETIME ticks, UTC) as the package gave them.
        QByteArray digest;
        quint64 itemSize = 0;
        quint64 itemTime = 0;
    };

    // A file entry for `name` and its folders. A name already listed is replaced.
    void AddFile(const QString &name, const QByteArray &digest, quint64 itemSize = 0, quint64 itemTime = 0);
    // A folder entry for `name` and its folders.
    void AddFolder(const QString &name);
    const QList<Entry> &Entries() const { return m_entries; }
    // Whether `name` is listed, compared as Windows compares names (without regard to case).
    bool Contains(const QString &name) const;
    // The entry of `name`, compared the same way; null when it is not listed.
    const Entry *Find(const QString &name) const;

    // The list as the text of its file, and back. FromText takes all of a text or nothing: any
    // line out of form, an unknown version or algorithm, a missing end line or an entry count
    // that does not match leaves the list empty and returns false with the reason in `error`.
    QByteArray ToText() const;
    bool FromText(const QByteArray &text, QString *error);

    // Reads the list of the installation in `installFolder`; false (and an empty list) when there
    // is none or it is damaged, with the reason in `error`.
    bool Load(const QString &installFolder, QString *error);
    // Writes the list into `installFolder`: beside its file, flushed to the disk, then moved over
    // it, so the folder always holds one whole list, the old or the new one.
    bool Save(const QString &installFolder, QString *error) const;

    // Whether a name from a list may be acted on: relative, "/"-separated, no empty, "." or ".."
    // segment, nothing Windows reads differently (":", "\", control characters, a segment ending
    // in a dot or blank, a device name). The list's own file is never an item.
    static bool IsSafeName(const QString &name);

private:
    QList<Entry> m_entries;
    // Each entry's position, by its name as Windows compares names.
    QHash<QString, int> m_index;
};

// ---- What goes after an update ----
// One item of the previous list that the new installation no longer holds, and what is done
// with it.
struct DroppedItem
{
    enum class Action {
        Remove, // a file as installed, or a folder (removed only when it is empty then)
        KeepChanged, // a file whose content is no longer what was installed: the user's or the client's now
        KeepUnsafe, // a name that is hostile, or whose path goes through a link
    };
    QString name;
    bool folder = false;
    Action action = Action::Remove;
    QByteArray digest; // a file's, as listed: only a file that still has it is removed
};

// The items of `previous` that `current` does not hold and that still lie in the install folder
// open as `installFolder`, files first, then folders deepest first, each with what is to be done.
// Every name is reached from the folder's handle: a link on the way or in the item's place makes
// it KeepUnsafe, and a file is read through no link. Nothing is changed.
QList<DroppedItem> PlanDroppedItems(HANDLE installFolder, const InstalledList &previous, const InstalledList &current);

// What became of the items of a plan.
struct DropReport
{
    QStringList removed;
    QStringList movedAside; // in use: moved to its "_old" name
    QStringList kept; // changed, unsafe, a folder that is not empty, or a failure (traced)
};

// Carries out a plan in the install folder open as `installFolder`, reaching every name from its
// handle and through no link, whatever was changed in the folder since the plan: a file still
// as listed is deleted (one changed or replaced since stays); one that cannot be (in use) is
// moved aside to its name with "_old" appended, an earlier "_old" copy deleted first; a folder
// is removed when empty. Failures are only traced.
DropReport RemoveDroppedItems(HANDLE installFolder, const QList<DroppedItem> &plan);

// After every item of `archive` was installed into `installFolder`: lists them with the digests
// of the installed files, removes what the folder's previous list held and this package no
// longer holds, and writes the new list. The digests are `contentDigests` (the package's own,
// from its verified item table, one for each item in order) when given; otherwise a file whose
// item has the size and time the previous list gives it keeps the digest listed there, unread
// (it was just written with that content), and every other file is read. A folder without a
// list, or with a damaged one, loses nothing; nor does a folder that users who are not
// administrators may write, whose new list keeps naming what stays. Failures are only traced:
// the installation stands. True when a flush of the file system is still needed to make what it
// did durable: the folder changed besides the list (an item removed or moved aside, or tried),
// or, on Windows, the list's own new name; otherwise the list is on the disk already.
bool UpdateInstalledList(ArchiveHandle archive, const QString &installFolder,
                         const QVector<QByteArray> &contentDigests = QVector<QByteArray>());
