#include "package/recordcheck.h"

#include <algorithm>

RecordCheck::RecordCheck(const ItemTable::Table &table)
    : m_table(table)
{
    m_order.reserve(table.items.size());
    for (int index = 0; index < table.items.size(); ++index)
        m_order.append(index);
    // A verified table's records do not overlap.
    std::sort(m_order.begin(), m_order.end(),
              [&table](int a, int b) { return table.items.at(a).recordOffset < table.items.at(b).recordOffset; });
}

bool RecordCheck::Add(qint64 offset, const char *data, qint64 size, const std::function<void(int index)> &checked)
{
    if (m_failed || offset != m_position) {
        m_failed = true;
        return false;
    }
    while (size > 0) {
        if (m_next == m_order.size()) {
            // Past the last record: the directory and what follows it, checked by the table.
            m_position += size;
            break;
        }
        const int index = m_order.at(m_next);
        const ItemTable::Item &item = m_table.items.at(index);
        const qint64 start = item.recordOffset;
        const qint64 end = start + item.recordSize;
        if (m_position < start) {
            // Bytes between records belong to no item, and no item's bytes are read from them.
            const qint64 skipped = qMin(size, start - m_position);
            m_position += skipped;
            data += skipped;
            size -= skipped;
            continue;
        }
        const qint64 taken = qMin(size, end - m_position);
        m_digest.Add(data, taken);
        m_position += taken;
        data += taken;
        size -= taken;
        if (m_position < end)
            break;
        const bool matches = m_digest.Final() == item.recordDigest;
        m_digest = ContentDigest();
        if (!matches) {
            m_mismatch = index;
            m_failed = true;
            return false;
        }
        ++m_next;
        if (checked)
            checked(index);
    }
    return true;
}
