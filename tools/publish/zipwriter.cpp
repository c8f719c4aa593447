/*
 * Writes a zip archive item by item and closes it with a directory built from the items kept in
 * memory. Each add call fills an Entry, writes its local header and, for a file, streams the data
 * after it; then the writer seeks back to put the real CRC and sizes into that header. An entry
 * joins m_entries only once its item is completely written, and finish turns that list into the
 * central directory. The write position of m_file ties the steps together, since header offsets
 * are read from it. The first failure is kept in m_error and blocks further items and the
 * directory.
 */
#include "zipwriter.h"

#include <zlib.h>

#include <QDateTime>
#include <QFileInfo>

namespace {

constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 EndRecordSignature = 0x06054b50;
constexpr quint16 VersionMadeBy = (3 << 8) | 20; // Unix host, zip 2.0
constexpr quint16 VersionStored = 10;
constexpr quint16 VersionDeflated = 20;
constexpr quint16 FlagUtf8Name = 1 << 11;
constexpr quint16 ExtendedTimestampId = 0x5455; // "UT"
constexpr quint8 TimestampModification = 0x01;
constexpr quint8 TimestampAccess = 0x02;
constexpr qint64 ChunkSize = 64 * 1024;
constexpr qint64 Max32 = 0xFFFFFFFFLL;

// Appends the low 16 bits of the value, low byte first as zip wants it; higher bits are dropped,
// so callers check ranges beforehand. Through Put32, 0x04034b50 comes out as the bytes 50 4b 03
// 04.
void Put16(QByteArray *out, quint32 value)
{
    out->append(char(value & 0xFF)).append(char((value >> 8) & 0xFF));
}

void Put32(QByteArray *out, quint32 value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// The UT block holds signed 32-bit seconds, so a time after 19 January 2038 03:14:07 UTC is stored
// as that last moment instead of wrapping into the past.
qint32 ClampToUnixTime32(const QDateTime &time)
{
    const qint64 seconds = time.toSecsSinceEpoch();
    return static_cast<qint32>(qBound<qint64>(INT32_MIN, seconds, INT32_MAX));
}

// The DOS time and date of `time` in local time, clamped to the range DOS dates can hold.
void ToDosTime(const QDateTime &utc, quint16 *dosTime, quint16 *dosDate)
{
    QDateTime local = utc.toLocalTime();
    // DOS dates count years from 1980 in seven bits, so 2107 is the last one. An earlier year
    // would make the subtraction below negative and spill into other bits.
    if (local.date().year() < 1980)
        local = QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    if (local.date().year() > 2107)
        local = QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58));
    // Seconds are halved to fit five bits, so odd ones lose a second. 2024-03-05 14:30:45 gives
    // the time 14<<11 | 30<<5 | 22 = 0x73D6 and the date 44<<9 | 3<<5 | 5 = 0x5865.
    const QDate date = local.date();
    const QTime clock = local.time();
    *dosTime = static_cast<quint16>(clock.hour() << 11 | clock.minute() << 5 | clock.second() / 2);
    *dosDate = static_cast<quint16>((date.year() - 1980) << 9 | date.month() << 5 | date.day());
}

// Builds a Unix st_mode value: the type bits for a folder or regular file, plus the nine
// permission bits. Set-user-ID, set-group-ID and sticky bits are not carried over.
quint32 UnixMode(const QFileInfo &source, bool folder)
{
    const QFile::Permissions p = source.permissions();
    quint32 mode = folder ? 040000 : 0100000;
    const struct
    {
        QFile::Permission permission;
        quint32 bit;
    } bits[] = {
        {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
        {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
        {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01},
    };
    for (const auto &b : bits) {
        if (p & b.permission)
            mode |= b.bit;
    }
    return mode;
}

} // namespace

bool ZipWriter::open(const QString &path)
{
    // Items left from an earlier archive would otherwise end up in the new one's directory, and an
    // old error would block every add.
    m_entries.clear();
    m_error.clear();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return fail(QStringLiteral("cannot create %1: %2").arg(path, m_file.errorString()));
    return true;
}

// Keeps only the first message, so an outer step that fails because an inner one did cannot hide
// the cause. Returning false lets callers report and leave in one statement.
bool ZipWriter::fail(const QString &message)
{
    if (m_error.isEmpty())
        m_error = message;
    return false;
}

// Appends at the current position and checks the limit afterwards. Because the position stays
// within 32 bits after each successful write, the casts of offsets to quint32 elsewhere lose
// nothing.
bool ZipWriter::write(const QByteArray &bytes)
{
    if (m_file.write(bytes) != bytes.size())
        return fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    if (m_file.pos() > Max32)
        return fail(QStringLiteral("the archive grows beyond 4 GiB, which zip files without ZIP64 cannot hold"));
    return true;
}

// Fills everything known before the data is read, without touching the file or m_entries. It
// expects a fresh Entry: the flags are only added to, and method, CRC and sizes stay zero for
// later steps.
bool ZipWriter::beginEntry(Entry *entry, const QString &name, const QFileInfo &source, bool folder)
{
    if (!m_error.isEmpty() || !m_file.isOpen())
        return fail(QStringLiteral("the archive is not open"));
    if (m_entries.size() >= MaxItemCount)
        return fail(QStringLiteral("more than %1 items, which zip files without ZIP64 cannot hold").arg(MaxItemCount));
    entry->name = name.toUtf8();
    if (folder)
        entry->name += '/';
    // The header's length field has 16 bits and counts UTF-8 bytes, including the slash added for
    // folders, not characters.
    if (entry->name.size() > 0xFFFF)
        return fail(QStringLiteral("the item name %1 is too long").arg(name));
    // A single byte outside ASCII is enough to need the UTF-8 flag; pure ASCII names leave it
    // clear.
    for (const char c : qAsConst(entry->name)) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            entry->flags |= FlagUtf8Name;
            break;
        }
    }
    const QDateTime modified = source.lastModified().toUTC();
    QDateTime accessed = source.lastRead().toUTC();
    // Not every file system supplies an access time, and the local UT block always carries one.
    if (!accessed.isValid())
        accessed = modified;
    ToDosTime(modified, &entry->dosTime, &entry->dosDate);
    entry->modificationTime = ClampToUnixTime32(modified);
    entry->accessTime = ClampToUnixTime32(accessed);
    const quint32 mode = UnixMode(source, folder);
    // The Unix mode goes in the upper half and the DOS attributes in the low byte: 0x10 for a
    // folder, 0x01 for read-only when the owner may not write. A file with mode 0644 gives
    // 0x81A40000, one with 0444 gives 0x81240001.
    entry->externalAttributes = mode << 16 | (folder ? 0x10u : 0u) | ((mode & 0200) ? 0u : 0x01u);
    entry->versionNeeded = VersionStored;
    entry->localHeaderOffset = static_cast<quint32>(m_file.pos());
    return true;
}

// For a file this runs before the data, so CRC and sizes go out as zero placeholders that
// patchLocalHeader replaces. For a folder the zeros are already the final values.
bool ZipWriter::writeLocalHeader(const Entry &entry)
{
    QByteArray header;
    Put32(&header, LocalHeaderSignature);
    Put16(&header, entry.versionNeeded);
    Put16(&header, entry.flags);
    Put16(&header, entry.method);
    Put16(&header, entry.dosTime);
    Put16(&header, entry.dosDate);
    Put32(&header, entry.crc);
    Put32(&header, entry.compressedSize);
    Put32(&header, entry.uncompressedSize);
    Put16(&header, static_cast<quint32>(entry.name.size()));
    Put16(&header, 13); // the UT block: 4 header bytes, flags, modification and access time
    header += entry.name;
    Put16(&header, ExtendedTimestampId);
    // Length of the block without its own four header bytes: one flags byte and two 4-byte times.
    Put16(&header, 9);
    header.append(char(TimestampModification | TimestampAccess));
    Put32(&header, static_cast<quint32>(entry.modificationTime));
    Put32(&header, static_cast<quint32>(entry.accessTime));
    return write(header);
}

// Rewrites the fields known only after the data: version, method, CRC-32 and sizes.
bool ZipWriter::patchLocalHeader(const Entry &entry)
{
    // The next item is written wherever the position stands, so it has to return to the end of the
    // data.
    const qint64 end = m_file.pos();
    QByteArray fields;
    Put16(&fields, entry.versionNeeded);
    Put16(&fields, entry.flags);
    Put16(&fields, entry.method);
    Put16(&fields, entry.dosTime);
    Put16(&fields, entry.dosDate);
    Put32(&fields, entry.crc);
    Put32(&fields, entry.compressedSize);
    Put32(&fields, entry.uncompressedSize);
    // Skips the 4-byte signature. The 22 bytes of fields end just before the name length, leaving
    // name and extra field untouched, so their order and widths must match writeLocalHeader.
    if (!m_file.seek(entry.localHeaderOffset + 4) || !write(fields) || !m_file.seek(end))
        return fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    return true;
}

// A folder has no data, so its header needs no patching.
bool ZipWriter::addFolder(const QString &name, const QFileInfo &source)
{
    Entry entry;
    if (!beginEntry(&entry, name, source, true) || !writeLocalHeader(entry))
        return false;
    m_entries.append(entry);
    return true;
}

bool ZipWriter::addFile(const QString &name, const QFileInfo &source)
{
    Entry entry;
    if (!beginEntry(&entry, name, source, false))
        return false;
    QFile input(source.filePath());
    if (!input.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open %1: %2").arg(input.fileName(), input.errorString()));
    // An early refusal before anything is written; the copy loops count the bytes again because
    // the file may still grow.
    if (input.size() > Max32)
        return fail(
            QStringLiteral("%1 is 4 GiB or larger, which zip files without ZIP64 cannot hold").arg(input.fileName()));
    if (!writeLocalHeader(entry))
        return false;

    const qint64 dataStart = m_file.pos();
    // An empty file skips both copy loops and keeps method 0, zero sizes and a zero CRC, which is
    // the CRC-32 of no data.
    if (input.size() > 0) {
        bool fits = false;
        if (!writeDeflated(input, &entry, &fits))
            return false;
        if (!fits) {
            // Deflating made the data bigger: store it instead.
            const quint32 deflatedCrc = entry.crc;
            // Stored data is never longer than the deflated data it replaces here, so without the
            // resize stale bytes could remain behind it. The input is rewound because deflating
            // read it to the end.
            if (!m_file.seek(dataStart) || !m_file.resize(dataStart) || !input.seek(0))
                return fail(QStringLiteral("cannot rewrite %1: %2").arg(m_file.fileName(), m_file.errorString()));
            if (!writeStored(input, &entry))
                return false;
            // The file was read twice; differing checksums mean that its content changed between
            // the passes.
            if (entry.crc != deflatedCrc)
                return fail(QStringLiteral("%1 changed while it was packed").arg(input.fileName()));
        }
    }
    if (!patchLocalHeader(entry))
        return false;
    m_entries.append(entry);
    return true;
}

// Deflates the input from its current position to the archive's and fills in the entry. Success
// with fits false means the result is not smaller than the input, equal size included, and the
// caller must replace it.
bool ZipWriter::writeDeflated(QFile &input, Entry *entry, bool *fits)
{
    z_stream stream {};
    // Negative window bits select raw deflate without zlib's header and trailer, which is the form
    // zip items hold; the CRC is therefore computed separately.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(QStringLiteral("zlib cannot start deflating"));

    QByteArray in(static_cast<int>(ChunkSize), Qt::Uninitialized);
    QByteArray out(static_cast<int>(ChunkSize), Qt::Uninitialized);
    uLong crc = crc32(0, nullptr, 0);
    qint64 inTotal = 0;
    qint64 outTotal = 0;
    bool ok = true;
    int flush = Z_NO_FLUSH;
    // The end shows only as a read of 0 bytes, so one last round without input runs with Z_FINISH
    // to push out what zlib still holds. Errors break out instead of returning, so that deflateEnd
    // always runs.
    while (ok && flush != Z_FINISH) {
        const qint64 got = input.read(in.data(), ChunkSize);
        if (got < 0) {
            ok = fail(QStringLiteral("cannot read %1: %2").arg(input.fileName(), input.errorString()));
            break;
        }
        inTotal += got;
        if (inTotal > Max32) {
            ok = fail(QStringLiteral("%1 grew beyond 4 GiB while it was packed").arg(input.fileName()));
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef *>(in.constData()), static_cast<uInt>(got));
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = static_cast<uInt>(got);
        // A completely filled output buffer may mean more is pending, so deflate is called again
        // until room is left, at which point the input is used up too. If nothing was pending,
        // that extra call produces 0 bytes; its Z_BUF_ERROR is harmless, hence the check for
        // Z_STREAM_ERROR alone.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            const int status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                ok = fail(QStringLiteral("zlib failed while deflating %1").arg(input.fileName()));
                break;
            }
            const qint64 produced = out.size() - stream.avail_out;
            outTotal += produced;
            if (!write(out.left(static_cast<int>(produced)))) {
                ok = false;
                break;
            }
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    if (!ok)
        return false;

    entry->method = Z_DEFLATED;
    entry->versionNeeded = VersionDeflated;
    entry->crc = static_cast<quint32>(crc);
    entry->compressedSize = static_cast<quint32>(outTotal);
    entry->uncompressedSize = static_cast<quint32>(inTotal);
    *fits = outTotal < inTotal;
    return true;
}

// Copies the input unchanged and overwrites all that writeDeflated put into the entry, including
// method and version.
bool ZipWriter::writeStored(QFile &input, Entry *entry)
{
    QByteArray buffer(static_cast<int>(ChunkSize), Qt::Uninitialized);
    uLong crc = crc32(0, nullptr, 0);
    qint64 total = 0;
    for (;;) {
        const qint64 got = input.read(buffer.data(), ChunkSize);
        if (got < 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(input.fileName(), input.errorString()));
        if (got == 0)
            break;
        total += got;
        if (total > Max32)
            return fail(QStringLiteral("%1 grew beyond 4 GiB while it was packed").arg(input.fileName()));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(buffer.constData()), static_cast<uInt>(got));
        if (!write(buffer.left(static_cast<int>(got))))
            return false;
    }
    entry->method = 0;
    entry->versionNeeded = VersionStored;
    entry->crc = static_cast<quint32>(crc);
    entry->compressedSize = static_cast<quint32>(total);
    entry->uncompressedSize = static_cast<quint32>(total);
    return true;
}

bool ZipWriter::finish()
{
    if (!m_error.isEmpty() || !m_file.isOpen())
        return fail(QStringLiteral("the archive is not open"));
    // Taken before the directory is written, as the end record must point to its start.
    const qint64 directoryOffset = m_file.pos();
    QByteArray directory;
    for (const Entry &entry : qAsConst(m_entries)) {
        Put32(&directory, CentralHeaderSignature);
        Put16(&directory, VersionMadeBy);
        Put16(&directory, entry.versionNeeded);
        Put16(&directory, entry.flags);
        Put16(&directory, entry.method);
        Put16(&directory, entry.dosTime);
        Put16(&directory, entry.dosDate);
        Put32(&directory, entry.crc);
        Put32(&directory, entry.compressedSize);
        Put32(&directory, entry.uncompressedSize);
        Put16(&directory, static_cast<quint32>(entry.name.size()));
        // Four header bytes, one flags byte and one 4-byte time. The flags byte below still names
        // both times because it describes the local block.
        Put16(&directory, 9); // the UT block: 4 header bytes, flags, modification time only
        Put16(&directory, 0); // comment length
        Put16(&directory, 0); // disk number
        Put16(&directory, 0); // internal attributes
        Put32(&directory, entry.externalAttributes);
        Put32(&directory, entry.localHeaderOffset);
        directory += entry.name;
        Put16(&directory, ExtendedTimestampId);
        Put16(&directory, 5);
        directory.append(char(TimestampModification | TimestampAccess));
        Put32(&directory, static_cast<quint32>(entry.modificationTime));
    }
    if (!write(directory))
        return false;

    QByteArray end;
    Put32(&end, EndRecordSignature);
    Put16(&end, 0); // this disk
    Put16(&end, 0); // disk of the central directory
    // The count appears twice: items on this disk and items in total, equal for a single-disk
    // archive.
    Put16(&end, static_cast<quint32>(m_entries.size()));
    Put16(&end, static_cast<quint32>(m_entries.size()));
    Put32(&end, static_cast<quint32>(directory.size()));
    Put32(&end, static_cast<quint32>(directoryOffset));
    Put16(&end, 0); // comment length
    if (!write(end))
        return false;
    // QFile buffers writes and close() returns no result, so a full disk might show only here.
    if (!m_file.flush())
        return fail(QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), m_file.errorString()));
    m_file.close();
    return true;
}
