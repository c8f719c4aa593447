#pragma once

// The item table: a signed list of a package's items that can be checked from the package's
// tail alone (end record, comment and central directory), so that an update can fetch only the
// items that changed and check each one before it is unpacked.
//
// Every central-directory entry carries an extra field of ID 0x5648 ("HV"); other zip tools
// skip it as an unknown field. Its data:
//
//     u8   form            1
//     u32  record size     local header through the end of the data (and data descriptor)
//     32   record digest   BLAKE2b-256 of those bytes of the package
//     32   content digest  BLAKE2b-256 of the item's unpacked bytes (of nothing for a folder)
//
// The first entry's field goes on with the table itself:
//
//     8    key id          the first 8 bytes of the signer's public key
//     u8   version size    0 to 32, then the version (as in the HVSIG2 block)
//     64   signature       Ed25519 (pure) over the table message below
//
// The table message: "HVTABLE1", u64 package size, u32 entry count, u32 directory offset,
// u32 directory size, the key id, u8 version size, the version, and the central directory with
// the 64 signature bytes taken as zeros. Numbers are little-endian. The whole-file HVSIG block
// in the archive comment stays as it is and covers the table too. docs/package-signature.md
// describes the format in full.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include "package/contentdigest.h"
#include "package/packagesignature.h"

namespace ItemTable {

constexpr quint16 ExtraFieldId = 0x5648;
constexpr int DigestSize = ContentDigest::Size;
constexpr int ItemFieldSize = 1 + 4 + 2 * DigestSize; // 69
constexpr int KeyIdSize = PackageSignature::KeyIdSize;
constexpr int SignatureSize = PackageSignature::SignatureSize;
constexpr int MaxVersionSize = PackageSignature::MaxVersionSize;
constexpr quint8 FieldForm = 1;

// One item of a verified table, in directory order.
struct Item
{
    QByteArray name; // as stored in the directory
    quint32 recordOffset = 0; // the local header's offset in the package
    quint32 recordSize = 0;
    quint32 uncompressedSize = 0;
    QByteArray recordDigest;
    QByteArray contentDigest;
};

struct Table
{
    qint64 packageSize = 0;
    quint32 directoryOffset = 0;
    quint32 directorySize = 0;
    QByteArray keyId;
    QString version; // empty for a package signed without one
    QVector<Item> items;
};

enum class Verdict {
    Valid, // the table is signed by the trusted key and agrees with the comment's block
    NeedMore, // the tail given does not hold the whole directory: fetch `*needed` bytes
    NotSigned, // the tail ends with no signature block after an end record: not our package
    NoTable, // a signed package without an item table (made before tables existed)
    Malformed, // the directory or the table breaks the format
    WrongKey, // the table was made with another key than the trusted one
    Disagrees, // the table's key or version differs from the comment's block
    BadSignature, // the table's signature does not match the directory
};

const char *VerdictText(Verdict verdict);

// The tail to fetch first: enough for the directory of most packages in one request.
constexpr qint64 FirstTailSize = 64 * 1024;

// Checks the package tail `tail` (the last tail.size() bytes of a package of `packageSize`
// bytes) against `publicKey` (32 bytes). On Valid, `*table` holds the items; on NeedMore,
// `*needed` is the tail size that holds the whole directory. Every offset and size is checked
// before it is used: records lie in front of the directory and do not overlap.
Verdict Verify(const QByteArray &tail, qint64 packageSize, const QByteArray &publicKey, Table *table,
               qint64 *needed = nullptr);

// As above with the keys an installer trusts: the table names its key (its key id), and each key
// is tried until one is the table's; WrongKey when none is.
Verdict Verify(const QByteArray &tail, qint64 packageSize, const QList<QByteArray> &publicKeys, Table *table,
               qint64 *needed = nullptr);

// Record and content digests are ContentDigests (package/contentdigest.h); these two names stay
// for the worker's callers.
using Digest = ContentDigest;

// The content digest of the file at `path` (read in pieces); empty when it cannot be read.
inline QByteArray FileDigest(const QString &path)
{
    return ContentDigest::OfFile(path);
}

// Writes the item table into the zip archive at `path` in place, for a package that is then
// signed with `secretKey` (64 bytes) and `version` (empty or valid) by PackageSignature::SignPackage:
// every entry gets its field (an earlier one of ours is replaced), the directory and end record
// are written again and the comment is left empty for the signature block. Items must be stored
// or deflated; a package without items is left as it is. False with `*error` set otherwise.
bool AddItemTable(const QString &path, const QByteArray &secretKey, const QString &version, QString *error);

} // namespace ItemTable
