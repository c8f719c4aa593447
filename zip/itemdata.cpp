#include "zip/itemdata.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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
// A very large deflated item is inflated on a thread of its own into a ring of blocks while the
// caller copies out and writes the pieces of the blocks before. Handing blocks over pays only
// for items far larger than a block; packages of smaller items keep both cores busy with items.
constexpr uint32_t kAheadBlockSize = 256 * 1024;
constexpr int kAheadBlocks = 4;
// The thread reads the archive in larger chunks: fewer system calls on the busier side.
constexpr uint32_t kAheadInputSize = 128 * 1024;
uint32_t g_inflateAheadMinimum = 64u * 1024 * 1024;

} // namespace

// The thread that inflates one item ahead, and the ring it fills. The thread alone uses the
// item's inflater, input and keys, and reads through a source of its own (positioned reads of
// the same file), so that the caller may read the directory meanwhile. Blocks [released,
// published) are the caller's to copy from; the others are the thread's to fill.
struct InflateAhead
{
    ArchiveSource source;
    uint64_t bytesBefore = 0;
    unsigned char *blocks[kAheadBlocks] = {};
    uint32_t length[kAheadBlocks] = {};
    int status[kAheadBlocks] = {}; // kPendingNone (a full block), kPendingEnd, or the failure
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t published = 0;
    uint64_t released = 0;
    uint32_t offset = 0; // the caller's position in block `released`
    bool stop = false;
    bool threadWaits = false;
    bool callerWaits = false;
    std::thread thread;
};

struct ItemReader
{
    unsigned char *input = nullptr; // inputSize bytes read from the archive
    uint32_t inputSize = kInputSize;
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

    InflateAhead *ahead = nullptr; // in place of the staging area, for a very large item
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

namespace {

// Makes compressed bytes available: fills the empty input buffer from the archive while
// compressed bytes remain (decrypting them), and consumes the encryption header. StatusOk,
// StatusIoError, StatusCheckByteMismatch, or Z_BUF_ERROR when the data end inside the header.
int PrepareInput(ArchiveSource *source, uint64_t bytesBefore, ItemReader *reader)
{
    z_stream &stream = reader->stream;
    for (;;) {
        if (stream.avail_in == 0 && reader->compressedLeft > 0) {
            const uint32_t chunk
                = reader->compressedLeft < reader->inputSize ? reader->compressedLeft : reader->inputSize;
            if (SeekSource(source, reader->dataPosition + bytesBefore) != StatusOk
                || ReadExactly(source, reader->input, chunk) != StatusOk)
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
int InflateStep(ArchiveSource *source, uint64_t bytesBefore, ItemReader *reader, unsigned char *out, uint32_t space,
                uint32_t unproduced, uint32_t *produced)
{
    z_stream &stream = reader->stream;
    const int prepared = PrepareInput(source, bytesBefore, reader);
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
        reader->pending = InflateStep(&directory->source, directory->bytesBefore, reader,
                                      reader->staging + reader->stagedEnd, reader->stagingSize - reader->stagedEnd,
                                      reader->uncompressedLeft - reader->stagedEnd, &produced);
        reader->stagedEnd += produced;
    }
}

// The inflating thread: fills the blocks in turn, each up to its end or to the end of the data
// or the failure, which it keeps with the bytes before it and then stops.
void InflateAheadRun(ItemReader *reader, InflateAhead *ahead)
{
    uint32_t unproduced = reader->uncompressedLeft;
    for (uint64_t block = 0;; ++block) {
        {
            std::unique_lock<std::mutex> lock(ahead->mutex);
            while (!ahead->stop && block - ahead->released == kAheadBlocks) {
                ahead->threadWaits = true;
                ahead->changed.wait(lock);
            }
            ahead->threadWaits = false;
            if (ahead->stop)
                return;
        }
        const int slot = static_cast<int>(block % kAheadBlocks);
        uint32_t length = 0;
        int status = kPendingNone;
        while (status == kPendingNone && length < kAheadBlockSize) {
            uint32_t produced = 0;
            status = InflateStep(&ahead->source, ahead->bytesBefore, reader, ahead->blocks[slot] + length,
                                 kAheadBlockSize - length, unproduced, &produced);
            length += produced;
            unproduced -= produced;
        }
        {
            std::lock_guard<std::mutex> lock(ahead->mutex);
            ahead->length[slot] = length;
            ahead->status[slot] = status;
            ahead->published = block + 1;
            if (ahead->callerWaits)
                ahead->changed.notify_all();
        }
        if (status != kPendingNone)
            return;
    }
}

void FreeInflateAhead(InflateAhead *ahead)
{
    FreeSourceWindows(&ahead->source);
    for (unsigned char *block : ahead->blocks)
        std::free(block);
    delete ahead;
}

// Starts inflating a very large deflated item ahead; false when it is not, or cannot be, done
// (the item is then staged as any large one).
bool StartInflateAhead(const ArchiveDirectory *directory, ItemReader *reader)
{
    static const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2 || reader->uncompressedLeft < g_inflateAheadMinimum)
        return false;
    InflateAhead *ahead = new (std::nothrow) InflateAhead;
    if (ahead == nullptr)
        return false;
    ahead->bytesBefore = directory->bytesBefore;
    // A directory without windows moves the file pointer, which the thread's reads would race.
    bool ready = ShareSource(directory->source, &ahead->source);
    unsigned char *input = ready ? static_cast<unsigned char *>(std::malloc(kAheadInputSize)) : nullptr;
    ready = input != nullptr;
    for (int i = 0; ready && i < kAheadBlocks; ++i) {
        ahead->blocks[i] = static_cast<unsigned char *>(std::malloc(kAheadBlockSize));
        ready = ahead->blocks[i] != nullptr;
    }
    if (ready) {
        std::free(reader->input);
        reader->input = input;
        reader->inputSize = kAheadInputSize;
        reader->stream.next_in = input;
        try {
            ahead->thread = std::thread(InflateAheadRun, reader, ahead);
        } catch (const std::system_error &) {
            ready = false;
        }
    }
    if (!ready) {
        if (reader->input != input)
            std::free(input);
        FreeInflateAhead(ahead);
        return false;
    }
    reader->ahead = ahead;
    return true;
}

// Stops the thread (after the block it is filling) and frees the ring; a failed read of the
// thread's source counts as one of the directory's.
void StopInflateAhead(ArchiveDirectory *directory, ItemReader *reader)
{
    InflateAhead *ahead = reader->ahead;
    {
        std::lock_guard<std::mutex> lock(ahead->mutex);
        ahead->stop = true;
        ahead->changed.notify_all();
    }
    ahead->thread.join();
    if (ahead->source.error)
        directory->source.error = true;
    FreeInflateAhead(ahead);
    reader->ahead = nullptr;
}

// ReadItemData for an item inflated ahead: the same pieces, end and failures as staging gives.
int TakeInflatedAhead(ItemReader *reader, unsigned char *buffer, uint32_t size, bool *end)
{
    InflateAhead &ahead = *reader->ahead;
    uint32_t room = size < reader->uncompressedLeft ? size : reader->uncompressedLeft;
    if (room > kAheadBlockSize)
        room = kAheadBlockSize;
    // What the published blocks hold from the caller's position: enough for the piece, or up to
    // the end or the failure.
    uint32_t available = 0;
    int status = kPendingNone;
    {
        std::unique_lock<std::mutex> lock(ahead.mutex);
        for (;;) {
            available = 0;
            status = kPendingNone;
            for (uint64_t block = ahead.released; block < ahead.published; ++block) {
                const int slot = static_cast<int>(block % kAheadBlocks);
                available += ahead.length[slot] - (block == ahead.released ? ahead.offset : 0);
                status = ahead.status[slot];
                if (available >= room || status != kPendingNone)
                    break;
            }
            if (available >= room || status != kPendingNone)
                break;
            ahead.callerWaits = true;
            ahead.changed.wait(lock);
        }
        ahead.callerWaits = false;
    }
    if (available < room && status != kPendingEnd)
        return status;

    // Only this thread moves `released` and `offset`; the blocks before `published` are its own.
    const uint32_t n = available < room ? available : room;
    uint64_t block = ahead.released;
    uint32_t offset = ahead.offset;
    for (uint32_t copied = 0; copied < n;) {
        const int slot = static_cast<int>(block % kAheadBlocks);
        const uint32_t left = ahead.length[slot] - offset;
        const uint32_t take = left < n - copied ? left : n - copied;
        std::memcpy(buffer + copied, ahead.blocks[slot] + offset, take);
        copied += take;
        offset += take;
        // A full block is handed back; the last one stays, for its end or its failure.
        if (offset == ahead.length[slot] && ahead.status[slot] == kPendingNone) {
            ++block;
            offset = 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(ahead.mutex);
        const bool handedBack = block != ahead.released;
        ahead.released = block;
        ahead.offset = offset;
        if (handedBack && ahead.threadWaits)
            ahead.changed.notify_all();
    }
    reader->uncompressedLeft -= n;
    if (reader->uncompressedLeft == 0 || (status == kPendingEnd && n == available))
        *end = true;
    return static_cast<int>(n);
}

} // namespace

uint32_t SetInflateAheadMinimum(uint32_t bytes)
{
    const uint32_t earlier = g_inflateAheadMinimum;
    g_inflateAheadMinimum = bytes;
    return earlier;
}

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
    if (reader->inflaterReady && reader->uncompressedLeft > kInputSize && !StartInflateAhead(directory, reader)) {
        // Without the staging area (no memory for it) the item is inflated piece by piece.
        reader->stagingSize = reader->uncompressedLeft < kStagingSize ? reader->uncompressedLeft : kStagingSize;
        reader->staging = static_cast<unsigned char *>(std::malloc(reader->stagingSize));
    }
    directory->reader = reader;
    return StatusOk;
}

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

    if (reader->ahead != nullptr)
        return TakeInflatedAhead(reader, static_cast<unsigned char *>(buffer), size, end);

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
        const int prepared = PrepareInput(&directory->source, directory->bytesBefore, reader);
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
    if (reader->ahead != nullptr)
        StopInflateAhead(directory, reader);
    if (reader->inflaterReady)
        inflateEnd(&reader->stream);
    std::free(reader->staging);
    std::free(reader->input);
    delete reader;
    directory->reader = nullptr;
}
