#pragma once

// The zip end-of-central-directory record, as the package format reads and writes it: 22 bytes
// from its signature "PK\5\6", then the archive comment of up to 65535 bytes. Numbers are
// little-endian. A package is a single-disk archive, so both disk numbers are 0 and both entry
// counts agree.

#include <cstring>

#include <QByteArray>
#include <QtGlobal>

namespace EndRecord {

constexpr int Size = 22;
constexpr qint64 MaxCommentSize = 0xFFFF;
// The offsets of its fields.
constexpr int DiskNumberOffset = 4; // u16
constexpr int DirectoryDiskOffset = 6; // u16
constexpr int DiskEntryCountOffset = 8; // u16
constexpr int EntryCountOffset = 10; // u16
constexpr int DirectorySizeOffset = 12; // u32
constexpr int DirectoryOffsetOffset = 16; // u32
constexpr int CommentLengthOffset = 20; // u16

inline quint32 Le16(const char *p)
{
    return static_cast<unsigned char>(p[0]) | static_cast<quint32>(static_cast<unsigned char>(p[1])) << 8;
}

inline quint32 Le32(const char *p)
{
    return Le16(p) | Le16(p + 2) << 16;
}

// Whether an end record's signature starts at `p` (4 bytes readable).
inline bool IsAt(const char *p)
{
    return std::memcmp(p, "PK\5\6", 4) == 0;
}

// The offset in `tail` (the last bytes of a file) of the end record whose comment ends exactly
// at the end of the file, searching backwards as zip readers do; -1 when there is none.
inline qint64 FindStrict(const QByteArray &tail)
{
    for (qint64 i = tail.size() - Size; i >= 0; --i) {
        const char *p = tail.constData() + i;
        if (IsAt(p) && Le16(p + CommentLengthOffset) == tail.size() - i - Size)
            return i;
    }
    return -1;
}

} // namespace EndRecord
