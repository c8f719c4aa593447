/*
 * Compares each package item with what the install folder holds and turns the ones that differ
 * into byte ranges to download. InstalledState judges a single item. Make runs it over the list,
 * gathers the records to fetch, merges them into ranges and adds up the bytes, and that total
 * decides whether the full download is taken instead.
 */
#include "worker/updateplan.h"

#include "worker/pathforms.h"

#include <algorithm>

#include <QFileInfo>

namespace {

UpdatePlan::State InstalledState(const UpdatePlan::Item &item, const QString &installFolder)
{
    QString name = WithSlashes(item.name);
    // A zip folder name usually ends in a slash; it is cut so that the path names the item itself.
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    const QString path = installFolder + QLatin1Char('/') + name;
    // exists() looks through a link, so a link without a target reports false; isSymLink() keeps
    // it from counting as missing.
    const QFileInfo installed(path);
    // A link is never taken for what it points to: it is not what the package installed.
    if (!installed.exists() && !installed.isSymLink())
        return UpdatePlan::State::Missing;
    if (installed.isSymLink())
        return UpdatePlan::State::TypeChanged;
    if (item.folder)
        return installed.isDir() ? UpdatePlan::State::Unchanged : UpdatePlan::State::TypeChanged;
    if (!installed.isFile())
        return UpdatePlan::State::TypeChanged;
    // The size first: most changed files show there without being read.
    if (installed.size() != item.table.uncompressedSize)
        return UpdatePlan::State::Different;
    return ItemTable::FileDigest(path) == item.table.contentDigest ? UpdatePlan::State::Unchanged
                                                                   : UpdatePlan::State::Different;
}

} // namespace

UpdatePlan UpdatePlan::Make(const QVector<Item> &items, const QString &installFolder, qint64 packageSize,
                            const Options &options)
{
    UpdatePlan plan;
    QString folder = WithSlashes(installFolder);
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);

    QVector<Range> records;
    for (const Item &item : items) {
        const State state = InstalledState(item, folder);
        plan.m_states.append(state);
        if (state != State::Unchanged) {
            ++plan.m_fetchCount;
            records.append({item.table.recordOffset, item.table.recordSize});
        }
    }

    // The merge below compares a record only with the last range, so it needs increasing offsets.
    std::sort(records.begin(), records.end(), [](const Range &a, const Range &b) { return a.offset < b.offset; });
    for (const Range &record : qAsConst(records)) {
        if (!plan.m_ranges.isEmpty()) {
            Range &last = plan.m_ranges.last();
            const qint64 lastEnd = last.offset + last.size;
            if (record.offset - lastEnd <= options.maxGap) {
                // With a range 0 to 1000 and a record of 200 bytes at 5000, the gap of 4000 is
                // accepted and the range becomes 0 to 5200. qMax keeps a record lying inside the
                // range from shrinking it.
                last.size = qMax(lastEnd, record.offset + record.size) - last.offset;
                continue;
            }
        }
        plan.m_ranges.append(record);
    }
    for (const Range &range : qAsConst(plan.m_ranges))
        plan.m_bytesToFetch += range.size;
    // Merged gaps count as fetched bytes here.
    plan.m_fullDownload
        = static_cast<double>(plan.m_bytesToFetch) > options.maxShare * static_cast<double>(packageSize);
    return plan;
}

const char *UpdatePlan::StateText(State state)
{
    switch (state) {
    case State::Unchanged:
        return "unchanged";
    case State::Missing:
        return "missing";
    case State::Different:
        return "different";
    case State::TypeChanged:
        return "type changed";
    }
    return "unknown";
}
