#pragma once

// The plan of an update that fetches only what changed: from a package's verified item table
// and the install folder, which items are installed as the package holds them already, which
// must be fetched, and the byte ranges of the package that hold the records to fetch.

#include <QString>
#include <QVector>
#include <QtGlobal>

#include "package/itemtable.h"

class UpdatePlan final
{
public:
    enum class State {
        Unchanged, // installed with the content the package holds: not touched
        Missing, // nothing of that name is installed
        Different, // installed with other content (an older release, or damaged)
        TypeChanged, // a file where the package has a folder, or a folder where it has a file
    };

    // One item as the installer writes it.
    struct Item
    {
        QString name; // the name the zip reader gives (relative, either separator)
        bool folder = false; // the reader's folder attribute
        ItemTable::Item table; // the item's entry in the verified table
    };

    struct Range
    {
        qint64 offset = 0;
        qint64 size = 0;
    };

    struct Options
    {
        // Records closer than this are fetched in one range, gap included: one request less
        // costs more than this many bytes on most links.
        qint64 maxGap = 16 * 1024;
        // More than this share of the package to fetch, and the full download is taken.
        double maxShare = 0.7;
    };

    // Compares every item with what `installFolder` holds: a folder by its type, a file by its
    // size and then its content digest (so a damaged file is fetched again).
    static UpdatePlan Make(const QVector<Item> &items, const QString &installFolder, qint64 packageSize,
                           const Options &options);
    static UpdatePlan Make(const QVector<Item> &items, const QString &installFolder, qint64 packageSize)
    {
        return Make(items, installFolder, packageSize, Options());
    }

    // The state of each item, in the order given.
    const QVector<State> &States() const { return m_states; }
    bool MustFetch(int index) const { return m_states.at(index) != State::Unchanged; }
    int FetchCount() const { return m_fetchCount; }
    // Single ranges in increasing order, neighbouring records merged.
    const QVector<Range> &Ranges() const { return m_ranges; }
    qint64 BytesToFetch() const { return m_bytesToFetch; }
    // True when fetching item by item would fetch more than the set share of the package.
    bool FullDownload() const { return m_fullDownload; }

    static const char *StateText(State state);

private:
    QVector<State> m_states;
    QVector<Range> m_ranges;
    qint64 m_bytesToFetch = 0;
    int m_fetchCount = 0;
    bool m_fullDownload = false;
};
