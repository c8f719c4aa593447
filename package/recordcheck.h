#pragma once

// Checks a package's records while its bytes arrive in order, against the digests of its
// verified item table (package/itemtable.h): each record's digest is taken from the bytes as they
// pass, so a record is known good the moment its last byte has arrived, without reading it again.

#include <functional>

#include <QVector>
#include <QtGlobal>

#include "package/itemtable.h"

class RecordCheck final
{
public:
    // For the records of `table`, which must outlive the check.
    explicit RecordCheck(const ItemTable::Table &table);

    // The next `size` bytes of the package, found at `offset`, which is where the bytes given
    // before end (0 at first). Calls `checked` with the item's index for every record that ends
    // within them and matches its digest, in the order of the records in the package. False at
    // the first record that does not match, and for bytes that do not follow on: nothing more
    // is checked then.
    bool Add(qint64 offset, const char *data, qint64 size, const std::function<void(int index)> &checked);

    // The bytes taken so far (the offset the next ones are expected at).
    qint64 Position() const { return m_position; }
    // Every record has been checked and matched.
    bool Complete() const { return m_failed == false && m_next == m_order.size(); }
    // The item whose record did not match, or -1.
    int MismatchedItem() const { return m_mismatch; }

private:
    const ItemTable::Table &m_table;
    QVector<int> m_order; // the items by their records' offsets
    int m_next = 0; // in m_order: the record the next bytes belong to, or come before
    ContentDigest m_digest;
    qint64 m_position = 0;
    int m_mismatch = -1;
    bool m_failed = false;
};
