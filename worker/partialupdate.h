#pragma once

// An update that fetches only what changed. The package file stays the zip archive the server
// holds, but sparse: the tail (end record, comment, central directory) and the records of the
// items to install are written at their own offsets, and nothing else, so the zip library reads
// it as it reads a whole package. In order:
//
//   FetchTable    the tail, with one range request (a second one when the directory is larger),
//                 and the item table's check (package/itemtable.h);
//   MakePlan      which items the install folder holds already (worker/updateplan.h);
//   FetchRecords  the records of the others, one single range request per merged range, each
//                 record's digest checked against the table once its bytes are in the file.
//
// Or, after FetchTable, the whole package:
//
//   FetchBody     the rest of the package with one range request, from its first byte up to the
//                 tail, each record checked against the table the moment its last byte is in the
//                 file, so that it can be unpacked while the rest is still arriving.
//
// Any step that returns false leaves the reason (FallBackReason) for the full download that
// follows; none of them sends a message.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

#include "package/itemtable.h"
#include "platform/wintypes.h"
#include "worker/updateplan.h"

class HttpTransfer;

class PartialUpdate final
{
public:
    enum class FallBack {
        None,
        NoTable, // the package has no item table (or no signature block at its end)
        BadTable, // the table does not verify (a mix of forms, a changed byte)
        UntrustedKey, // the table or the signature block names a key the installer does not
                      // trust: the whole package would be refused for it alike
        RangeRefused, // the server answered a range request with the whole package
        TooMuch, // more than the set share of the package would be fetched
        RecordMismatch, // a fetched record's digest is not the table's
        Failed, // the transfer failed, or the package file could not be written or read
        Unreachable, // the server cannot be reached (its last attempt could not connect, or a
                     // certificate that does not verify): the full download would fail alike
    };

    // Fetches with `transfer` (the package's address) into `package`, a new, empty file open
    // for reading and writing, which the caller keeps; the table must be signed with one of
    // `publicKeys`.
    PartialUpdate(HttpTransfer *transfer, HANDLE package, const QList<QByteArray> &publicKeys);
    ~PartialUpdate();
    Q_DISABLE_COPY(PartialUpdate)

    bool FetchTable();
    // After FetchTable: the verified table (its version is the signed one).
    const ItemTable::Table &Table() const { return m_table; }
    // After FetchTable: where the tail it brought starts (what lies in front is not fetched yet).
    qint64 TailStart() const { return m_tailStart; }

    // Compares the items with what `installFolder` holds; false when the full download is cheaper.
    bool MakePlan(const QString &installFolder, const UpdatePlan::Options &options = UpdatePlan::Options());
    const UpdatePlan &Plan() const { return m_plan; }

    // Fetches the planned records; `progress` gets the bytes received of the planned total.
    bool FetchRecords(const std::function<void(qint64 received, qint64 total)> &progress);

    // Fetches the rest of the package after FetchTable, checking every record as it completes:
    // `checked` gets each good record's item index and the size of the package's first part
    // that is now in the file for good (every record checked so far lies in it); `progress` the
    // bytes held of the whole package. False at the first record that does not match
    // (RecordMismatch), or when the transfer fails or the package changes on the server.
    bool FetchBody(const std::function<void(int index, qint64 arrived)> &checked,
                   const std::function<void(qint64 received, qint64 total)> &progress);

    FallBack FallBackReason() const { return m_fallBack; }
    static const char *FallBackText(FallBack reason);
    // A line for the trace: what failed, with the item or the transfer's error.
    QString Detail() const { return m_detail; }
    // Bytes received over every request so far (the tail included).
    qint64 BytesReceived() const;

private:
    bool Fail(FallBack reason, const QString &detail);
    bool WriteAt(qint64 offset, const char *data, qint64 size);
    bool ReadAt(qint64 offset, char *data, qint64 size);
    bool FetchFailed(const char *what);

    HttpTransfer *m_transfer;
    HANDLE m_package;
    QList<QByteArray> m_publicKeys;
    ItemTable::Table m_table;
    // The tail FetchTable brought (the directory at least), and where it starts in the package.
    QByteArray m_tail;
    qint64 m_tailStart = 0;
    UpdatePlan m_plan;
    FallBack m_fallBack = FallBack::None;
    QString m_detail;
};
