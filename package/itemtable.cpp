/*
 * Checks and writes a signed table of item digests kept in the extra fields of a zip's central
 * directory. Verify works on the package's tail: it locates the signature block and end record,
 * walks the directory into a Table, then checks key, version and signature, and hands the table
 * out only when all of them pass. AddItemTable goes the other way: it digests each record with
 * DigestRecord, rebuilds the directory with the new fields, signs it and writes it over the old
 * one. Both build the signed bytes with TableMessage, so a change to its layout makes existing
 * tables fail.
 */
#include "package/itemtable.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>
#include <zlib.h>

#include <QFile>

#include "package/endrecord.h"
#include "package/packagesignature.h"

namespace ItemTable {

namespace {

constexpr int EndRecordSize = EndRecord::Size;
constexpr int EntryFixedSize = 46;
constexpr int LocalHeaderSize = 30;
constexpr quint32 EntrySignature = 0x02014b50;
constexpr quint32 LocalSignature = 0x04034b50;
constexpr quint32 DescriptorSignature = 0x08074b50;
constexpr qint64 ChunkSize = 64 * 1024;
const char TableMagic[] = "HVTABLE1";

static_assert(crypto_sign_BYTES == SignatureSize, "");

using EndRecord::Le16;
using EndRecord::Le32;

void Put16(QByteArray *out, quint32 value)
{
    out->append(char(value & 0xFF)).append(char((value >> 8) & 0xFF));
}

void Put32(QByteArray *out, quint32 value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(QByteArray *out, quint64 value)
{
    Put32(out, static_cast<quint32>(value));
    Put32(out, static_cast<quint32>(value >> 32));
}

// The signed message of a table; `directory` with its signature bytes as zeros.
QByteArray TableMessage(qint64 packageSize, quint32 entryCount, quint32 directoryOffset, const QByteArray &keyId,
                        const QByteArray &version, const QByteArray &directory)
{
    // sizeof counts the terminating zero, so one is taken off and 8 bytes enter the message. The
    // fixed-width numbers and the size byte in front of the version settle where each part starts.
    QByteArray message(TableMagic, sizeof(TableMagic) - 1);
    Put64(&message, static_cast<quint64>(packageSize));
    Put32(&message, entryCount);
    Put32(&message, directoryOffset);
    Put32(&message, static_cast<quint32>(directory.size()));
    message += keyId;
    message.append(char(version.size()));
    message += version;
    message += directory;
    return message;
}

bool IsVersionText(const QByteArray &text)
{
    return PackageSignature::IsValidVersion(QString::fromLatin1(text));
}

// The entry count, directory size and offset of the end record at `end`, found at `endAt` in the
// package: false unless it is a single-disk archive whose directory ends where the record starts.
bool ReadSingleDiskEndRecord(const char *end, qint64 endAt, quint32 *entryCount, quint32 *directorySize,
                             quint32 *directoryOffset)
{
    *entryCount = Le16(end + EndRecord::EntryCountOffset);
    *directorySize = Le32(end + EndRecord::DirectorySizeOffset);
    *directoryOffset = Le32(end + EndRecord::DirectoryOffsetOffset);
    // The sum is taken in 64 bits, as two u32 values can add up to more than 32 bits hold. It also
    // refuses data put in front of the archive, which moves the record away from its offsets:
    // offset 1000 and size 200 need the record at exactly 1200.
    return Le16(end + EndRecord::DiskNumberOffset) == 0 && Le16(end + EndRecord::DirectoryDiskOffset) == 0
        && Le16(end + EndRecord::DiskEntryCountOffset) == *entryCount
        && static_cast<qint64>(*directoryOffset) + *directorySize == endAt;
}

// Finds our field in an entry's extra field: its data's offset within `extra` and size; false
// when there is none. Fields are walked by their sizes; one that overruns ends the walk.
bool FindField(const char *extra, int extraSize, int *at, int *size)
{
    int pos = 0;
    while (pos + 4 <= extraSize) {
        const quint32 id = Le16(extra + pos);
        const int length = static_cast<int>(Le16(extra + pos + 2));
        // Checked before the ID is compared, so that a field of ours with a size running past the
        // extra field is not returned.
        if (pos + 4 + length > extraSize)
            return false;
        if (id == ExtraFieldId) {
            *at = pos + 4;
            *size = length;
            return true;
        }
        pos += 4 + length;
    }
    return false;
}

// The extra field without our field (an earlier table is replaced).
QByteArray WithoutOurField(const QByteArray &extra)
{
    QByteArray result;
    int pos = 0;
    while (pos + 4 <= extra.size()) {
        const int length = static_cast<int>(Le16(extra.constData() + pos + 2));
        if (pos + 4 + length > extra.size())
            break;
        // Fields of our ID are dropped wherever the walk meets them. An old one left in place
        // would come before the new one, which AddItemTable appends at the end, and FindField
        // returns the first it meets.
        if (Le16(extra.constData() + pos) != ExtraFieldId)
            result += extra.mid(pos, 4 + length);
        pos += 4 + length;
    }
    // Trailing bytes that form no field are kept as they were.
    result += extra.mid(pos);
    return result;
}

QByteArray KeyIdOf(const QByteArray &publicKey)
{
    // The id only serves to pick a key; the signature is still checked with the whole key.
    return publicKey.left(KeyIdSize);
}

} // namespace

const char *VerdictText(Verdict verdict)
{
    // There is no default case, so a compiler can warn when a Verdict is added without a text. The
    // return after the switch serves values outside the enum.
    switch (verdict) {
    case Verdict::Valid:
        return "valid item table";
    case Verdict::NeedMore:
        return "more of the tail needed";
    case Verdict::NotSigned:
        return "no signature block at the end";
    case Verdict::NoTable:
        return "no item table";
    case Verdict::Malformed:
        return "malformed directory or item table";
    case Verdict::WrongKey:
        return "item table made with another key";
    case Verdict::Disagrees:
        return "item table and signature block disagree";
    case Verdict::BadSignature:
        return "item table signature does not match";
    }
    return "unknown";
}

Verdict Verify(const QByteArray &tail, qint64 packageSize, const QList<QByteArray> &publicKeys, Table *table,
               qint64 *needed)
{
    // An empty list gives WrongKey, and a key of the wrong length is passed over as one. Verdicts
    // on the form of the package, such as NeedMore or Malformed, are reached before the key ids
    // are compared, so trying further keys would not change them.
    Verdict result = Verdict::WrongKey;
    for (const QByteArray &key : publicKeys) {
        result = Verify(tail, packageSize, key, table, needed);
        if (result != Verdict::WrongKey)
            break;
    }
    return result;
}

Verdict Verify(const QByteArray &tail, qint64 packageSize, const QByteArray &publicKey, Table *table, qint64 *needed)
{
    // sodium_init returns 1 when the library was set up earlier, so only a negative value is a
    // failure.
    if (sodium_init() < 0 || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return Verdict::WrongKey;
    if (packageSize < tail.size())
        return Verdict::Malformed;

    // The end record and the block, exactly where a signed package has them.
    PackageSignature::Block block;
    if (PackageSignature::ReadBlock(tail, &block) != PackageSignature::BlockForm::WellFormed)
        return Verdict::NotSigned;
    const QByteArray blockVersion = block.version.toLatin1();
    // The block is the archive comment, so the end record lies directly in front of it: with a
    // block of 100 bytes it starts 122 bytes before the end of the tail.
    const char *end = tail.constData() + tail.size() - block.size - EndRecordSize;
    quint32 entryCount = 0;
    quint32 directorySize = 0;
    quint32 directoryOffset = 0;
    if (!ReadSingleDiskEndRecord(end, packageSize - block.size - EndRecordSize, &entryCount, &directorySize,
                                 &directoryOffset))
        return Verdict::Malformed;
    // The tail must reach back to the start of the directory. For a package of 1,000,000 bytes
    // with its directory at 900,000 that is 100,000 bytes; a tail of 65,536 gives NeedMore, and
    // the caller comes back with a longer one. The end record check above has shown that the
    // directory ends in front of the end record, so this is not negative.
    const qint64 tailNeeded = packageSize - directoryOffset;
    if (tailNeeded > tail.size()) {
        if (needed)
            *needed = tailNeeded;
        return Verdict::NeedMore;
    }
    if (entryCount == 0)
        return Verdict::NoTable;

    // A copy of its own, because the signature bytes are zeroed in it further down while the
    // caller's tail stays as given.
    QByteArray directory = tail.mid(static_cast<int>(tail.size() - tailNeeded), static_cast<int>(directorySize));
    Table result;
    result.packageSize = packageSize;
    result.directoryOffset = directoryOffset;
    result.directorySize = directorySize;
    int signatureAt = -1;
    QByteArray tableVersion;

    int pos = 0;
    for (quint32 index = 0; index < entryCount; ++index) {
        if (pos + EntryFixedSize > directory.size())
            return Verdict::Malformed;
        const char *entry = directory.constData() + pos;
        if (Le32(entry) != EntrySignature)
            return Verdict::Malformed;
        const int nameSize = static_cast<int>(Le16(entry + 28));
        const int extraSize = static_cast<int>(Le16(entry + 30));
        const int commentSize = static_cast<int>(Le16(entry + 32));
        // Each of the three sizes is at most 65,535, so the sum fits an int easily. The fixed part
        // was checked before these sizes were read from it, and the whole entry is checked before
        // anything behind the fixed part is read.
        const int entrySize = EntryFixedSize + nameSize + extraSize + commentSize;
        if (pos + entrySize > directory.size())
            return Verdict::Malformed;
        const char *extra = entry + EntryFixedSize + nameSize;
        int fieldAt = 0;
        int fieldSize = 0;
        // A first entry without the field means that the package has no table. A later one without
        // it means a table that does not cover each entry, which breaks the format.
        if (!FindField(extra, extraSize, &fieldAt, &fieldSize))
            return index == 0 ? Verdict::NoTable : Verdict::Malformed;
        const char *field = extra + fieldAt;
        if (fieldSize < ItemFieldSize || static_cast<quint8>(field[0]) != FieldForm)
            return Verdict::Malformed;
        if (index == 0) {
            // The table follows the first item's part.
            const int rest = fieldSize - ItemFieldSize;
            if (rest < KeyIdSize + 1 + SignatureSize)
                return Verdict::Malformed;
            const char *t = field + ItemFieldSize;
            result.keyId = QByteArray(t, KeyIdSize);
            const int versionSize = static_cast<unsigned char>(t[KeyIdSize]);
            // The size must match exactly, so that no byte of the field goes unaccounted for: a
            // version of 5 bytes needs a rest of 8 + 1 + 5 + 64 = 78.
            if (versionSize > MaxVersionSize || rest != KeyIdSize + 1 + versionSize + SignatureSize)
                return Verdict::Malformed;
            tableVersion = QByteArray(t + KeyIdSize + 1, versionSize);
            if (versionSize > 0 && !IsVersionText(tableVersion))
                return Verdict::Malformed;
            // Kept as an offset and not as a pointer, since the later call of directory.data() may
            // move the bytes if the array is shared.
            signatureAt = static_cast<int>(t + KeyIdSize + 1 + versionSize - directory.constData());
        } else if (fieldSize != ItemFieldSize) {
            return Verdict::Malformed;
        }

        Item item;
        item.name = QByteArray(entry + EntryFixedSize, nameSize);
        item.uncompressedSize = Le32(entry + 24);
        item.recordOffset = Le32(entry + 42);
        // The form byte is at 0, so the record size starts at 1, the record digest at 5 and the
        // content digest at 37, ending at 69.
        item.recordSize = Le32(field + 1);
        item.recordDigest = QByteArray(field + 5, DigestSize);
        item.contentDigest = QByteArray(field + 5 + DigestSize, DigestSize);
        // A record holds at least its local header and name, so a name of 10 bytes needs 40. It
        // may end where the directory starts but not beyond; the sum is 64-bit so that a large
        // offset cannot wrap around and pass.
        if (item.recordSize < static_cast<quint32>(LocalHeaderSize + nameSize)
            || static_cast<qint64>(item.recordOffset) + item.recordSize > directoryOffset)
            return Verdict::Malformed;
        result.items.append(item);
        pos += entrySize;
    }
    // The entry count and the directory size must agree; bytes left after the last counted entry
    // are refused.
    if (pos != directory.size())
        return Verdict::Malformed;

    // Records may not overlap: each byte of the package belongs to one item at most.
    QVector<QPair<qint64, qint64>> spans;
    for (const Item &item : qAsConst(result.items))
        spans.append({item.recordOffset, static_cast<qint64>(item.recordOffset) + item.recordSize});
    // Directory order need not be the order of the records in the package. Once sorted by start,
    // comparing neighbours finds any overlap. Ends are exclusive: 0 to 100 and 100 to 250 pass,
    // while a second record starting at 99 fails. Gaps are accepted.
    std::sort(spans.begin(), spans.end());
    for (int i = 1; i < spans.size(); ++i) {
        if (spans.at(i).first < spans.at(i - 1).second)
            return Verdict::Malformed;
    }

    // Compared before the signature, so that a table of another signer gives WrongKey, the one
    // verdict on which the overload for several keys goes on to the next.
    if (result.keyId != KeyIdOf(publicKey))
        return Verdict::WrongKey;
    if (result.keyId != block.keyId || tableVersion != blockVersion)
        return Verdict::Disagrees;

    // A signature cannot cover itself, so the signer had zeros in its place. It is copied out
    // first, then its bytes are zeroed to rebuild the same message.
    const QByteArray signature = directory.mid(signatureAt, SignatureSize);
    std::memset(directory.data() + signatureAt, 0, SignatureSize);
    const QByteArray message
        = TableMessage(packageSize, entryCount, directoryOffset, result.keyId, tableVersion, directory);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                    reinterpret_cast<const unsigned char *>(message.constData()),
                                    static_cast<unsigned long long>(message.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        return Verdict::BadSignature;

    // The caller's table is written only here, after the signature matched; with another verdict
    // it keeps what it held.
    result.version = QString::fromLatin1(tableVersion);
    if (table)
        *table = result;
    return Verdict::Valid;
}

// ---- Writing a table ----

namespace {

// One directory entry taken apart, so that our field can be replaced and the rest put back byte
// for byte. In the fixed part only the extra field's size changes.
struct Entry
{
    QByteArray fixed; // the 46 bytes
    QByteArray name;
    QByteArray extra; // without our field
    QByteArray comment;
    QByteArray field; // ours
};

bool ReadAt(QFile &file, qint64 offset, qint64 size, QByteArray *out)
{
    // A short read counts as a failure, so callers may use all `size` bytes of the result without
    // checking its length again.
    if (!file.seek(offset))
        return false;
    *out = file.read(size);
    return out->size() == size;
}

// The record size, record digest and content digest of the item whose local header is at
// `offset`, with `compressedSize` and `method` from its directory entry.
bool DigestRecord(QFile &file, quint32 offset, quint32 compressedSize, quint32 limit, QByteArray *field, QString *error)
{
    QByteArray header;
    if (!ReadAt(file, offset, LocalHeaderSize, &header) || Le32(header.constData()) != LocalSignature) {
        *error = QStringLiteral("no local header at offset %1").arg(offset);
        return false;
    }
    // Flags and method are read from the local header, while the compressed size comes from the
    // directory: with flag bit 3 set, the sizes in the local header may be zero because they
    // follow the data in a descriptor.
    const quint32 flags = Le16(header.constData() + 6);
    const quint32 method = Le16(header.constData() + 8);
    if ((flags & 1) != 0 || (method != 0 && method != 8)) {
        *error = QStringLiteral("the item at offset %1 is encrypted or neither stored nor deflated").arg(offset);
        return false;
    }
    // The local extra field can differ in length from the directory's, so the start of the data
    // has to be worked out from the sizes in the local header.
    const qint64 dataAt
        = static_cast<qint64>(offset) + LocalHeaderSize + Le16(header.constData() + 26) + Le16(header.constData() + 28);
    qint64 recordEnd = dataAt + compressedSize;
    if ((flags & 8) != 0) {
        QByteArray descriptor;
        if (!ReadAt(file, recordEnd, 4, &descriptor)) {
            *error = QStringLiteral("the data descriptor at offset %1 cannot be read").arg(recordEnd);
            return false;
        }
        // A descriptor is a checksum and two sizes, 12 bytes, with an optional 4-byte signature in
        // front. Its first four bytes tell which form it is.
        recordEnd += Le32(descriptor.constData()) == DescriptorSignature ? 16 : 12;
    }
    // `limit` is the directory's offset. Verify refuses a record that crosses it, so such an
    // archive is turned down before a table is made.
    if (recordEnd > limit) {
        *error = QStringLiteral("the item at offset %1 runs into the directory").arg(offset);
        return false;
    }

    Digest record;
    Digest content;
    QByteArray front;
    if (!ReadAt(file, offset, dataAt - offset, &front)) {
        *error = QStringLiteral("cannot read the item at offset %1").arg(offset);
        return false;
    }
    // The record digest takes the package's bytes in file order: header with name and extra field,
    // then the data as stored, then the descriptor. The content digest takes only the unpacked
    // data.
    record.Add(front.constData(), front.size());

    // The zeroed stream makes zlib use its own allocator. Negative window bits select raw deflate,
    // as zip entries carry no zlib header or trailer.
    z_stream stream {};
    if (method == 8 && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        *error = QStringLiteral("zlib cannot start inflating");
        return false;
    }
    QByteArray out(static_cast<int>(ChunkSize), Qt::Uninitialized);
    bool ok = true;
    qint64 left = compressedSize;
    while (ok && left > 0) {
        QByteArray chunk;
        // The compressed size less `left` is what has been read so far. An item of 150,000 bytes
        // is read as 65,536, 65,536 and 18,928.
        if (!ReadAt(file, dataAt + (compressedSize - left), qMin(left, ChunkSize), &chunk)) {
            *error = QStringLiteral("cannot read the item at offset %1").arg(offset);
            ok = false;
            break;
        }
        left -= chunk.size();
        record.Add(chunk.constData(), chunk.size());
        // Stored data is its own content, so the same chunk goes into both digests.
        if (method == 0) {
            content.Add(chunk.constData(), chunk.size());
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef *>(chunk.data());
        stream.avail_in = static_cast<uInt>(chunk.size());
        while (ok && stream.avail_in > 0) {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            // avail_out is the room inflate left unused, so the difference is what it wrote: with
            // 60,000 of 65,536 left, 5,536 bytes are added.
            content.Add(out.constData(), out.size() - stream.avail_out);
            if (status == Z_STREAM_END)
                break;
            if (status != Z_OK) {
                *error = QStringLiteral("the item at offset %1 does not inflate").arg(offset);
                ok = false;
            }
        }
    }
    // Failures inside the loop clear `ok` instead of returning, so that zlib's memory is released
    // here on those paths too.
    if (method == 8)
        inflateEnd(&stream);
    if (!ok)
        return false;
    if (recordEnd > dataAt + compressedSize) {
        QByteArray descriptor;
        if (!ReadAt(file, dataAt + compressedSize, recordEnd - dataAt - compressedSize, &descriptor)) {
            *error = QStringLiteral("cannot read the item at offset %1").arg(offset);
            return false;
        }
        record.Add(descriptor.constData(), descriptor.size());
    }

    // The order must be the one Verify reads: form, record size, record digest, content digest, 69
    // bytes in all. The field is filled only after each step above succeeded.
    field->clear();
    field->append(char(FieldForm));
    Put32(field, static_cast<quint32>(recordEnd - offset));
    *field += record.Final();
    *field += content.Final();
    return true;
}

} // namespace

// Reading, digesting and signing are finished before the first write, so a failure up to then
// leaves the file as it was. The signed message already counts on the block that signing with the
// same version adds.
bool AddItemTable(const QString &path, const QByteArray &secretKey, const QString &version, QString *error)
{
    if (sodium_init() < 0 || secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        *error = QStringLiteral("no usable secret key");
        return false;
    }
    if (!version.isEmpty() && !IsVersionText(version.toLatin1())) {
        *error = QStringLiteral("%1 is no version (numbers separated by dots)").arg(version);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    const qint64 size = file.size();
    QByteArray tail;
    // At most 22 + 65,535 = 65,557 bytes, the furthest back an end record can start. A shorter
    // file is read whole, and an empty one then fails the search below.
    const qint64 tailSize = qMin(size, EndRecordSize + EndRecord::MaxCommentSize);
    if (!ReadAt(file, size - tailSize, tailSize, &tail)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    // The end record whose comment reaches exactly to the end of the file.
    const qint64 endInTail = EndRecord::FindStrict(tail);
    if (endInTail < 0) {
        *error = QStringLiteral("%1 does not end with a zip end record and its comment").arg(path);
        return false;
    }
    const char *end = tail.constData() + endInTail;
    quint32 count = 0;
    quint32 directorySize = 0;
    quint32 directoryOffset = 0;
    // The position in the tail is turned into one in the file: in a file of 100,000 bytes the tail
    // starts at 34,443, so a record at 65,535 in the tail is at 99,978.
    if (!ReadSingleDiskEndRecord(end, size - tailSize + endInTail, &count, &directorySize, &directoryOffset)) {
        *error = QStringLiteral("%1 is no single-disk zip archive without data in front of it").arg(path);
        return false;
    }
    // An empty package has nothing to fetch item by item: it keeps no table.
    if (count == 0)
        return true;
    QByteArray directory;
    if (!ReadAt(file, directoryOffset, directorySize, &directory)) {
        *error = QStringLiteral("cannot read the directory of %1").arg(path);
        return false;
    }

    QVector<Entry> entries;
    int pos = 0;
    for (quint32 index = 0; index < count; ++index) {
        if (pos + EntryFixedSize > directory.size() || Le32(directory.constData() + pos) != EntrySignature) {
            *error = QStringLiteral("directory entry %1 is damaged").arg(index);
            return false;
        }
        const char *p = directory.constData() + pos;
        const int nameSize = static_cast<int>(Le16(p + 28));
        const int extraSize = static_cast<int>(Le16(p + 30));
        const int commentSize = static_cast<int>(Le16(p + 32));
        if (pos + EntryFixedSize + nameSize + extraSize + commentSize > directory.size()) {
            *error = QStringLiteral("directory entry %1 is damaged").arg(index);
            return false;
        }
        Entry entry;
        entry.fixed = directory.mid(pos, EntryFixedSize);
        entry.name = directory.mid(pos + EntryFixedSize, nameSize);
        entry.extra = WithoutOurField(directory.mid(pos + EntryFixedSize + nameSize, extraSize));
        entry.comment = directory.mid(pos + EntryFixedSize + nameSize + extraSize, commentSize);
        // The entry holds the local header's offset at 42 and the compressed size at 20. On
        // failure DigestRecord has already set the error.
        if (!DigestRecord(file, Le32(p + 42), Le32(p + 20), directoryOffset, &entry.field, error))
            return false;
        entries.append(entry);
        pos += EntryFixedSize + nameSize + extraSize + commentSize;
    }

    // The first item's field carries the table; its signature is made over the directory with
    // the signature bytes as zeros, then put in their place.
    const QByteArray publicKey = secretKey.right(crypto_sign_PUBLICKEYBYTES);
    // libsodium's Ed25519 secret key ends with its public key, so the id comes from the same bytes
    // that Verify is given.
    const QByteArray keyId = KeyIdOf(publicKey);
    const QByteArray versionBytes = version.toLatin1();
    entries[0].field += keyId;
    entries[0].field.append(char(versionBytes.size()));
    entries[0].field += versionBytes;
    QByteArray newDirectory;
    int signatureAt = -1;
    for (int i = 0; i < entries.size(); ++i) {
        Entry &entry = entries[i];
        // The 4 bytes are the field's ID and size, and the first entry also counts its signature,
        // which is not yet in `field`. Without other extra data a later entry takes 4 + 69 = 73
        // bytes, and a first one with a 5-byte version 4 + 69 + 14 + 64 = 151.
        const int extraSize = entry.extra.size() + 4 + entry.field.size() + (i == 0 ? SignatureSize : 0);
        if (extraSize > 0xFFFF) {
            *error = QStringLiteral("the extra field of %1 has no room for the item table")
                         .arg(QString::fromUtf8(entry.name));
            return false;
        }
        QByteArray fixed = entry.fixed;
        // The extra field's size at 30 and 31, low byte first. The local header offsets in the
        // fixed part stay right, because the records do not move.
        fixed[30] = char(extraSize & 0xFF);
        fixed[31] = char(extraSize >> 8);
        newDirectory += fixed;
        newDirectory += entry.name;
        newDirectory += entry.extra;
        Put16(&newDirectory, ExtraFieldId);
        // What remains after the other fields and this header is the size of our data, with the
        // signature included for the first entry.
        Put16(&newDirectory, static_cast<quint32>(extraSize - entry.extra.size() - 4));
        newDirectory += entry.field;
        if (i == 0) {
            signatureAt = newDirectory.size();
            newDirectory += QByteArray(SignatureSize, '\0');
        }
        newDirectory += entry.comment;
    }
    // The package size is part of the signed message, so it must be the final one, with the
    // signature block that is added afterwards. Verify builds its message from the real size, and
    // a difference would give BadSignature.
    const qint64 packageSize
        = static_cast<qint64>(directoryOffset) + newDirectory.size() + EndRecordSize + PackageSignature::BlockSize(version);
    if (packageSize > 0xFFFFFFFFLL) {
        *error = QStringLiteral("the package grows beyond 4 GiB");
        return false;
    }
    const QByteArray message = TableMessage(packageSize, count, directoryOffset, keyId, versionBytes, newDirectory);
    // The message holds its own copy of the directory with the zeros, so writing the signature
    // into newDirectory does not disturb the bytes being signed. The length is fixed, so none is
    // asked for.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(newDirectory.data() + signatureAt), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));

    // The first 12 bytes (signature, disk numbers and entry counts) do not change. New directory
    // size, offset and a comment length of 0 complete the 22.
    QByteArray endRecord(end, EndRecord::DirectorySizeOffset);
    Put32(&endRecord, static_cast<quint32>(newDirectory.size()));
    Put32(&endRecord, directoryOffset);
    Put16(&endRecord, 0);
    // Cutting the file at the directory's offset drops the old directory, end record and comment,
    // so nothing of an earlier signature block stays behind. The records in front are not touched,
    // which keeps their digests valid.
    if (!file.resize(directoryOffset) || !file.seek(directoryOffset) || file.write(newDirectory) != newDirectory.size()
        || file.write(endRecord) != endRecord.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace ItemTable
