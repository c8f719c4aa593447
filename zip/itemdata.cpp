#include "zip/itemdata.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "platform/winfile.h"
#include "zip/archive.h"

namespace {

constexpr uint32_t kInputSize = 16384;
constexpr uint32_t kEncryptionHeaderSize = 12;
// Inflating into pieces of 16384 bytes makes zlib copy every piece into its window and look
// back into the window more often; a quarter of a megabyte at a time costs a tenth less.
constexpr uint32_t kStagingSize = 256 * 1024;
constexpr int kPendingNone = 0;
constexpr int kPendingEnd = 1;

} // namespace

struct ItemReader
{
    unsigned char *input = nullptr; // kInputSize bytes read from the archive
    z_stream stream {}; // next_in/avail_in also serve stored items
    bool inflaterReady = false;
    uint32_t method = 0;
    uint64_t dataPosition = 0; // archive offset of the next compressed byte to read
    uint32_t compressedLeft = 0;
    uint32_t uncompressedLeft = 0;
    bool encrypted = false;
    uint32_t keys[3] = {0, 0, 0};
    uint32_t headerLeft = 0; // encryption header bytes still to consume
    uint32_t checkByte = 0;

    // Staging area of a large deflated item: inflated bytes [stagedStart, stagedEnd) not yet
    // handed out, and what ended the inflating so far (kPendingNone, kPendingEnd, or a failure).
    unsigned char *staging = nullptr;
    uint32_t stagingSize = 0;
    uint32_t stagedStart = 0;
    uint32_t stagedEnd = 0;
    int pending = 0;
};

namespace {

// ---- Traditional PKWARE decryption ----

inline uint32_t Crc32Step(const z_crc_t *table, uint32_t crc, uint32_t byte)
{
    return static_cast<uint32_t>(table[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
}

void DecryptInPlace(ItemReader *reader, unsigned char *data, uint32_t size)
{
    const z_crc_t *table = get_crc_table();
    uint32_t k0 = reader->keys[0], k1 = reader->keys[1], k2 = reader->keys[2];
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t temp = (k2 | 2) & 0xFFFF;
        const uint32_t plain = (data[i] ^ ((temp * (temp ^ 1)) >> 8)) & 0xFF;
        data[i] = static_cast<unsigned char>(plain);
        k0 = Crc32Step(table, k0, plain);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc32Step(table, k2, k1 >> 24);
    }
    reader->keys[0] = k0;
    reader->keys[1] = k1;
    reader->keys[2] = k2;
}

} // namespace

int OpenItemData(ArchiveDirectory *directory)
{
    if (directory == nullptr || !directory->currentValid)
        return StatusBadParameter;
    CloseItemData(directory);

    uint32_t extraInfoSize = 0, localExtraSize = 0;
    uint64_t localExtraOffset = 0;
    if (CheckLocalHeader(directory, &extraInfoSize, &localExtraOffset, &localExtraSize) != StatusOk)
        return StatusBadArchive;

    ItemReader *reader = new (std::nothrow) ItemReader;
    if (reader == nullptr)
        return StatusOutOfMemory;
    reader->input = static_cast<unsigned char *>(std::malloc(kInputSize));
    if (reader->input == nullptr) {
        delete reader;
        return StatusOutOfMemory;
    }

    const EntryFields &entry = directory->fields;
    reader->method = entry.method;
    if (reader->method == 8)
        reader->inflaterReady = inflateInit2(&reader->stream, -MAX_WBITS) == Z_OK;
    reader->compressedLeft = entry.compressedSize;
    reader->uncompressedLeft = entry.uncompressedSize;
    if (reader->inflaterReady && reader->uncompressedLeft > kInputSize) {
        // Without the staging area (no memory for it) the item is inflated piece by piece.
        reader->stagingSize = reader->uncompressedLeft < kStagingSize ? reader->uncompressedLeft : kStagingSize;
        reader->staging = static_cast<unsigned char *>(std::malloc(reader->stagingSize));
    }

    reader->encrypted = (entry.flags & 0x0001) != 0;
    reader->headerLeft = reader->encrypted ? kEncryptionHeaderSize : 0;
    // With a data descriptor the CRC-32 is not known when the header is written: the check
    // byte is then the high byte of the DOS time word.
    reader->checkByte = (entry.flags & 0x0008) != 0 ? (entry.dosTime >> 8) & 0xFF : entry.crc32 >> 24;
    reader->keys[0] = 0x12345678;
    reader->keys[1] = 0x23456789;
    reader->keys[2] = 0x34567890;

    reader->dataPosition = static_cast<uint64_t>(directory->localHeaderOffset) + kLocalHeaderFixedSize + extraInfoSize;
    reader->stream.next_in = reader->input;
    reader->stream.avail_in = 0;
    directory->reader = reader;
    return StatusOk;
}

namespace {

// Makes compressed bytes available: fills the empty input buffer from the archive while
// compressed bytes remain (decrypting them), and consumes the encryption header. StatusOk,
// StatusIoError, StatusCheckByteMismatch, or Z_BUF_ERROR when the data end inside the header.
int PrepareInput(ArchiveDirectory *directory, ItemReader *reader)
{
    z_stream &stream = reader->stream;
    for (;;) {
        if (stream.avail_in == 0 && reader->compressedLeft > 0) {
            const uint32_t chunk = reader->compressedLeft < kInputSize ? reader->compressedLeft : kInputSize;
            if (SeekSource(&directory->source, reader->dataPosition + directory->bytesBefore) != StatusOk
                || ReadExactly(&directory->source, reader->input, chunk) != StatusOk)
                return StatusIoError;
            reader->dataPosition += chunk;
            reader->compressedLeft -= chunk;
            if (reader->encrypted)
                DecryptInPlace(reader, reader->input, chunk);
            stream.next_in = reader->input;
            stream.avail_in = chunk;
        }
        if (reader->headerLeft == 0)
            return StatusOk;
        // The encryption header is consumed, never delivered; its last byte is the check byte.
        const uint32_t take = stream.avail_in < reader->headerLeft ? stream.avail_in : reader->headerLeft;
        stream.next_in += take;
        stream.avail_in -= take;
        reader->headerLeft -= take;
        if (take > 0 && reader->headerLeft == 0 && stream.next_in[-1] != reader->checkByte)
            return StatusCheckByteMismatch;
        if (reader->headerLeft == 0)
            return StatusOk;
        if (reader->compressedLeft == 0)
            return Z_BUF_ERROR;
    }
}

// One step of inflating ahead: makes input available and inflates into `out`, at most
// `space` bytes and never more than the `unproduced` bytes of the item that have not been
// inflated yet, as when inflating into the caller's buffer. Gives the bytes produced and
// returns kPendingNone when more may follow, kPendingEnd when the data are complete, or the
// failure.
int InflateStep(ArchiveDirectory *directory, ItemReader *reader, unsigned char *out, uint32_t space,
                uint32_t unproduced, uint32_t *produced)
{
    z_stream &stream = reader->stream;
    const int prepared = PrepareInput(directory, reader);
    if (prepared != StatusOk)
        return prepared;
    stream.next_out = out;
    stream.avail_out = unproduced < space ? unproduced : space;
    const uLong before = stream.total_out;
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    *produced = static_cast<uint32_t>(stream.total_out - before);
    if (result == Z_STREAM_END || *produced == unproduced)
        return kPendingEnd;
    if (result != Z_OK)
        return result < 0 ? result : Z_DATA_ERROR; // raw inflate never asks for a dictionary
    return kPendingNone;
}

// Inflates ahead into the staging area until it holds `wanted` bytes, or the stream ends, or
// every uncompressed byte is there, or a failure comes. The end or the failure is kept, with
// the staged bytes that came before it.
void Stage(ArchiveDirectory *directory, ItemReader *reader, uint32_t wanted)
{
    if (reader->stagedStart > 0) {
        std::memmove(reader->staging, reader->staging + reader->stagedStart, reader->stagedEnd - reader->stagedStart);
        reader->stagedEnd -= reader->stagedStart;
        reader->stagedStart = 0;
    }
    while (reader->pending == kPendingNone && reader->stagedEnd < wanted) {
        uint32_t produced = 0;
        reader->pending = InflateStep(directory, reader, reader->staging + reader->stagedEnd,
                                      reader->stagingSize - reader->stagedEnd,
                                      reader->uncompressedLeft - reader->stagedEnd, &produced);
        reader->stagedEnd += produced;
    }
}

} // namespace

int ReadItemData(ArchiveDirectory *directory, void *buffer, uint32_t size, bool *end)
{
    *end = false;
    if (directory == nullptr || directory->reader == nullptr)
        return StatusBadParameter;
    ItemReader *reader = directory->reader;
    z_stream &stream = reader->stream;
    if (size == 0)
        return 0;
    if (size > INT_MAX)
        size = INT_MAX;
    if (reader->uncompressedLeft == 0) {
        *end = true;
        return 0;
    }
    if (reader->method == 8 && !reader->inflaterReady)
        return Z_STREAM_ERROR;

    // A large deflated item is inflated ahead into the staging area and handed out from there.
    // What the caller sees is what inflating straight into its buffer gives: the same pieces,
    // the end with the last of them, and a failure in place of the piece in which it occurs.
    if (reader->staging != nullptr) {
        uint32_t room = size < reader->uncompressedLeft ? size : reader->uncompressedLeft;
        if (room > reader->stagingSize)
            room = reader->stagingSize;
        if (reader->stagedEnd - reader->stagedStart < room && reader->pending == kPendingNone)
            Stage(directory, reader, room);
        const uint32_t staged = reader->stagedEnd - reader->stagedStart;
        if (staged < room && reader->pending != kPendingEnd)
            return reader->pending;
        const uint32_t n = staged < room ? staged : room;
        std::memcpy(buffer, reader->staging + reader->stagedStart, n);
        reader->stagedStart += n;
        reader->uncompressedLeft -= n;
        if (reader->uncompressedLeft == 0
            || (reader->pending == kPendingEnd && reader->stagedStart == reader->stagedEnd))
            *end = true;
        return static_cast<int>(n);
    }

    stream.next_out = static_cast<Bytef *>(buffer);
    stream.avail_out = size < reader->uncompressedLeft ? size : reader->uncompressedLeft;
    int delivered = 0;
    while (stream.avail_out > 0) {
        const int prepared = PrepareInput(directory, reader);
        if (prepared != StatusOk)
            return prepared;

        if (reader->method == 0) {
            // A stored item whose data end before its size is reached: what came is delivered,
            // the next call reports the end of the data.
            if (stream.avail_in == 0)
                return delivered > 0 ? delivered : Z_BUF_ERROR;
            const uint32_t n = stream.avail_out < stream.avail_in ? stream.avail_out : stream.avail_in;
            std::memcpy(stream.next_out, stream.next_in, n);
            stream.next_in += n;
            stream.avail_in -= n;
            stream.next_out += n;
            stream.avail_out -= n;
            delivered += static_cast<int>(n);
            reader->uncompressedLeft -= n;
            if (reader->uncompressedLeft == 0)
                *end = true;
        } else {
            const uLong before = stream.total_out;
            const int result = inflate(&stream, Z_SYNC_FLUSH);
            const uint32_t produced = static_cast<uint32_t>(stream.total_out - before);
            delivered += static_cast<int>(produced);
            reader->uncompressedLeft -= produced;
            if (result == Z_STREAM_END || reader->uncompressedLeft == 0) {
                *end = true;
                return delivered;
            }
            if (result != Z_OK)
                return result < 0 ? result : Z_DATA_ERROR; // raw inflate never asks for a dictionary
        }
    }
    return delivered;
}

void CloseItemData(ArchiveDirectory *directory)
{
    if (directory == nullptr || directory->reader == nullptr)
        return;
    ItemReader *reader = directory->reader;
    if (reader->inflaterReady)
        inflateEnd(&reader->stream);
    std::free(reader->staging);
    std::free(reader->input);
    delete reader;
    directory->reader = nullptr;
}
