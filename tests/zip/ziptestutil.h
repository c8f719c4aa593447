/*
 * Builds zip archives in memory and supplies the conversions that tests need to check the results.
 * Build makes one pass over the entries, appending each local record to one buffer and its central
 * record to another, then joins the two and adds the end record. The optional fields replace
 * single values at the moment they are written, so one header can disagree while the others stay
 * consistent. The remaining helpers make simple entries, write files, pass wide strings and turn
 * Windows and DOS times into Unix seconds.
 */
#pragma once

// A small zip writer for the tests: well-formed archives with every field under the test's
// control, and the damage a test wants (wrong signatures, disagreeing local headers, odd end
// records). Deflate is zlib's raw deflate; encryption is the traditional PKWARE cipher.

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <zlib.h>

#include "platform/wintypes.h"

namespace ziptest {

struct Entry
{
    QByteArray name;
    QByteArray data; // the uncompressed bytes
    int method = 8; // 0 stored, 8 deflated; any other value stores `data` as it is
    uint16_t flags = 0;
    uint16_t versionMadeBy = 20; // host 0 (FAT), version 2.0
    uint32_t externalAttributes = 0x20;
    // DOS seconds are kept in units of two, so 15 means 30 seconds.
    uint16_t dosTime = (12 << 11) | (30 << 5) | 15; // 12:30:30
    uint16_t dosDate = ((2021 - 1980) << 9) | (6 << 5) | 15; // 2021-06-15
    QByteArray localExtra;
    QByteArray centralExtra;
    QByteArray comment;
    bool encrypt = false; // sets flag bit 0
    QByteArray password; // empty: the empty password
    bool dataDescriptor = false; // sets flag bit 3, zeros in the local header, descriptor after the data

    // Still encrypted when `encrypt` is set; the uncompressed size and the default CRC keep coming
    // from `data`.
    std::optional<QByteArray> rawCompressed; // compressed bytes to store instead of compressing `data`
    // Also goes into the data descriptor and, without one, supplies the encryption check byte.
    std::optional<uint32_t> crc; // CRC-32 in both headers instead of the real one
    std::optional<uint32_t> localSignature;
    std::optional<uint16_t> localMethod;
    std::optional<uint16_t> localFlags;
    std::optional<uint32_t> localCrc;
    std::optional<uint32_t> localCompressedSize;
    std::optional<uint32_t> localUncompressedSize;
    // Changes only the length field: the name is written in full, so a smaller value makes a
    // reader take its tail for the extra field.
    std::optional<uint16_t> localNameLength;
    std::optional<QByteArray> localName;
    std::optional<uint32_t> centralCompressedSize;
    std::optional<uint32_t> centralUncompressedSize;
    std::optional<uint32_t> centralSignature;
};

struct Archive
{
    // Not counted in the recorded offsets, which start at the first local header.
    QByteArray prefix; // data in front of the archive
    QList<Entry> entries;
    QByteArray comment;
    QByteArray trailer; // bytes after the end record (counted into no comment)
    std::optional<uint16_t> disk;
    std::optional<uint16_t> directoryDisk;
    std::optional<uint16_t> entriesHere;
    std::optional<uint16_t> entriesTotal;
    std::optional<uint32_t> directoryOffset;
    std::optional<uint32_t> directorySize;
};

// Little-endian, as zip requires; bits above the low 16 are dropped, so 0x12345 is written as 45
// 23.
inline void Put16(QByteArray &out, uint32_t v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}

inline void Put32(QByteArray &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

inline uint32_t Crc32(const QByteArray &data)
{
    return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

inline QByteArray RawDeflate(const QByteArray &data, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream s {};
    // Negative window bits leave out the zlib header and checksum, which a zip entry must not
    // contain.
    deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream; a buffer of that size lets one Z_FINISH call
    // complete the output, which is then cut to total_out.
    QByteArray out(int(deflateBound(&s, uLong(data.size()))) + 16, 0);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(int(s.total_out));
    deflateEnd(&s);
    return out;
}

// The traditional PKWARE cipher.
struct Cipher
{
    uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    const z_crc_t *table = get_crc_table();

    explicit Cipher(const QByteArray &password)
    {
        for (char c : password)
            update(uint8_t(c));
    }
    // Takes the plain byte, never the encrypted one. The order matters: k1 uses the new k0, and k2
    // the new k1.
    void update(uint8_t plain)
    {
        k0 = uint32_t(table[(k0 ^ plain) & 0xFF]) ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = uint32_t(table[(k2 ^ (k1 >> 24)) & 0xFF]) ^ (k2 >> 8);
    }
    uint8_t encrypt(uint8_t plain)
    {
        // Held in 32 bits so that the product of two 16-bit values cannot overflow a signed int.
        const uint32_t t = (k2 | 2) & 0xFFFF;
        const uint8_t out = uint8_t(plain ^ ((t * (t ^ 1)) >> 8));
        // Only after the output byte is computed, since the key stream depends on the earlier
        // bytes alone.
        update(plain);
        return out;
    }
};

inline QByteArray Build(const Archive &archive)
{
    QByteArray zip;
    QByteArray directory;
    for (const Entry &e : archive.entries) {
        const uint32_t realCrc = Crc32(e.data);
        const uint32_t crc = e.crc.value_or(realCrc);
        QByteArray stored;
        if (e.rawCompressed)
            stored = *e.rawCompressed;
        else if (e.method == 8)
            stored = RawDeflate(e.data);
        else
            stored = e.data;
        uint16_t flags = e.flags;
        if (e.encrypt)
            flags |= 1;
        if (e.dataDescriptor)
            flags |= 8;
        if (e.encrypt) {
            // The keys start afresh from the password for each entry.
            Cipher cipher(e.password);
            QByteArray encrypted;
            // 11 bytes of header, then the check byte.
            const uint8_t check = e.dataDescriptor ? uint8_t(e.dosTime >> 8) : uint8_t(crc >> 24);
            // Fixed bytes instead of random ones, so the same entry always gives the same archive.
            for (int i = 0; i < 11; ++i)
                encrypted.append(char(cipher.encrypt(uint8_t(0x5A + i * 7))));
            // A reader compares this byte to detect a wrong password. With a descriptor the local
            // CRC is zero, so the time's high byte serves instead: 0x63 for the default 12:30:30.
            encrypted.append(char(cipher.encrypt(check)));
            for (char c : stored)
                encrypted.append(char(cipher.encrypt(uint8_t(c))));
            stored = encrypted;
        }
        // Measured after encryption, so it includes the 12 header bytes: 5 stored bytes give 17.
        const uint32_t compressedSize = uint32_t(stored.size());
        const uint32_t uncompressedSize = uint32_t(e.data.size());
        // Taken before the local record is appended, so it points at its signature.
        const uint32_t localOffset = uint32_t(zip.size());

        QByteArray local;
        Put32(local, e.localSignature.value_or(0x04034b50));
        Put16(local, 20);
        Put16(local, e.localFlags.value_or(flags));
        Put16(local, e.localMethod.value_or(uint16_t(e.method)));
        Put16(local, e.dosTime);
        Put16(local, e.dosDate);
        // An explicit local value wins even over the zeros that a descriptor calls for.
        Put32(local, e.localCrc.value_or(e.dataDescriptor ? 0 : crc));
        Put32(local, e.localCompressedSize.value_or(e.dataDescriptor ? 0 : compressedSize));
        Put32(local, e.localUncompressedSize.value_or(e.dataDescriptor ? 0 : uncompressedSize));
        const QByteArray localName = e.localName.value_or(e.name);
        Put16(local, e.localNameLength.value_or(uint16_t(localName.size())));
        Put16(local, uint32_t(e.localExtra.size()));
        local += localName;
        local += e.localExtra;
        zip += local;
        zip += stored;
        if (e.dataDescriptor) {
            Put32(zip, 0x08074b50);
            Put32(zip, crc);
            Put32(zip, compressedSize);
            Put32(zip, uncompressedSize);
        }

        Put32(directory, e.centralSignature.value_or(0x02014b50));
        Put16(directory, e.versionMadeBy);
        Put16(directory, 20);
        // The central record ignores the local overrides, which is how the two headers can be made
        // to disagree.
        Put16(directory, flags);
        Put16(directory, uint32_t(e.method));
        Put16(directory, e.dosTime);
        Put16(directory, e.dosDate);
        Put32(directory, crc);
        Put32(directory, e.centralCompressedSize.value_or(compressedSize));
        Put32(directory, e.centralUncompressedSize.value_or(uncompressedSize));
        Put16(directory, uint32_t(e.name.size()));
        Put16(directory, uint32_t(e.centralExtra.size()));
        Put16(directory, uint32_t(e.comment.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, e.externalAttributes);
        Put32(directory, localOffset);
        directory += e.name;
        directory += e.centralExtra;
        directory += e.comment;
    }
    const uint32_t directoryOffset = uint32_t(zip.size());
    zip += directory;
    QByteArray end;
    Put32(end, 0x06054b50);
    Put16(end, archive.disk.value_or(0));
    Put16(end, archive.directoryDisk.value_or(0));
    Put16(end, archive.entriesHere.value_or(uint16_t(archive.entries.size())));
    Put16(end, archive.entriesTotal.value_or(uint16_t(archive.entries.size())));
    Put32(end, archive.directorySize.value_or(uint32_t(directory.size())));
    Put32(end, archive.directoryOffset.value_or(directoryOffset));
    // Covers the comment alone, so a trailer lies beyond the end that the record declares.
    Put16(end, uint32_t(archive.comment.size()));
    zip += end;
    zip += archive.comment;
    zip += archive.trailer;
    return archive.prefix + zip;
}

inline Archive OneEntry(const Entry &entry)
{
    Archive a;
    a.entries.append(entry);
    return a;
}

inline Entry File(const QByteArray &name, const QByteArray &data, int method = 8)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.method = method;
    return e;
}

// An extended timestamp block ("UT") with the given flags and times.
inline QByteArray ExtendedTimestamp(uint8_t flags, const QList<int32_t> &times)
{
    QByteArray block;
    Put16(block, 0x5455);
    // The payload size: one flags byte and four per time, so two times give 9.
    Put16(block, uint32_t(1 + 4 * times.size()));
    block.append(char(flags));
    for (int32_t t : times)
        Put32(block, uint32_t(t));
    return block;
}

inline bool WriteFileBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Borrows the string's own buffer: the pointer is valid only while `text` lives unchanged.
inline const WCHAR *W(const QString &text)
{
    return reinterpret_cast<const WCHAR *>(text.utf16());
}

inline QString FromW(const WCHAR *text)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(text));
}

// 100-nanosecond ticks since 1601 <-> seconds since 1970.
inline int64_t ToUnix(const FILETIME &t)
{
    const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // Divides before subtracting, so fractions of a second round down even for times before 1970.
    return int64_t(ticks / 10000000ULL) - 11644473600LL;
}

// The UTC instant of a DOS time value read as local time (QDateTime uses the same TZ database).
inline int64_t DosLocalToUnix(uint16_t date, uint16_t time)
{
    // Seven bits of years since 1980, four of month, five of day: 21199 is 2021-06-15.
    const QDate d(1980 + (date >> 9), (date >> 5) & 15, date & 31);
    const QTime t(time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return QDateTime(d, t, Qt::LocalTime).toSecsSinceEpoch();
}

} // namespace ziptest
