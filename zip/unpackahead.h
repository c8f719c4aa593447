#pragma once

// Unpacking on more than one core. A caller that walks the items of an archive in order and
// writes each file item beside its target first (under its name with a suffix, then moves it
// into place) can leave the writing to UnpackAhead: two threads, each with a reader of its own
// (OpenArchiveReader), write the part files of the items ahead of the caller's walk, and the
// caller takes each result when it reaches the item (writing other parts itself while it would
// wait for one). Everything else stays the caller's, in
// its order: folder items, moving the parts into place, and whatever it reports.
//
// A part may take its target's name only once its data are on stable storage (MoveIntoPlaceW
// waits for that). Flushing part by part would cost a flush of the disk per file, so Take hands
// out a part written ahead only after one flush (FlushWrittenFiles) for a batch of them: the
// parts written ahead by then, at least a few hundred items or 64 MiB when there are that many
// to come. The caller's moves of those parts wait for nothing more.
//
// What the caller sees is what writing each part itself, in order, gives: the same part file
// and the same result for every item. Parts are written ahead only while nothing in the order
// of the items can matter: from the first item whose name could meet another one's on the file
// system (the same name up to case, a file used as a folder, a name ending in the suffix, a name
// Windows would read as another one), every item is left to the caller.
//
// For an archive whose file is still arriving (a download written in order from its first byte,
// its directory there already), UnpackAhead can start before the items are there: with
// `arriving` (and `arrivingTo`, the end of the bytes still to come), no item is read before the
// caller has released it (Release: its bytes are in the file and checked), and the threads write
// every released item's part without waiting for the caller's walk, which then comes once the
// whole archive has arrived. Meanwhile the parts are flushed in batches on a thread of its own,
// so that what is left to flush when the caller comes is the last batch alone.
//
// A caller that reads an item written ahead whole (ResultOk) no more than its local header again
// can free its data in the archive's file as soon as the part is written: `written` is called for
// each such item, on the thread that wrote it, with where its stored data lie (GetItemDataSpan).
// Such a caller flushes the parts itself (FlushWrittenFiles) before it moves any: Take then hands
// them out without a flush of its own, and while the archive arrives a batch is flushed only once
// the threads have caught up with what has arrived, so that no flush of the file system writes out
// records that are still to be unpacked (and freed).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "zip/unzip.h"

class UnpackAhead
{
public:
    // For the items of `archive` (whose base folder is set); parts are named item name + `suffix`.
    // Starts no thread when the machine has a single core: the caller then writes the parts of
    // a batch ahead itself. When the readers cannot be had, every Take leaves the item to the
    // caller.
    // With `arriving`, items are read only once released. `written`, when given, is called for
    // every part written ahead whole, from any thread, never with the lock held.
    using WrittenCall = std::function<void(int index, uint64_t dataPosition, uint64_t dataSize)>;
    UnpackAhead(ArchiveHandle archive, const WCHAR *suffix, bool arriving = false, uint64_t arrivingTo = 0,
                WrittenCall written = WrittenCall());
    // Stops the threads after the items they are writing, and closes the readers.
    ~UnpackAhead();
    UnpackAhead(const UnpackAhead &) = delete;
    UnpackAhead &operator=(const UnpackAhead &) = delete;

    // The result of writing the part of item `index`: true and `*result` when it has been
    // written ahead (waiting for it, and, without `written`, for the flush of its batch); false when the
    // caller is to write it itself. Indices come in increasing order.
    // With `arriving`, every item must have been released before the first Take.
    bool Take(int index, ArchiveResult *result);

    // With `arriving`: item `index` may be read now, and the first `arrived` bytes of the
    // archive's file are there for good (they hold every item released so far).
    void Release(int index, uint64_t arrived);
    // With `arriving`: item `index` is not written ahead (the caller leaves it alone, or writes it
    // itself); it counts as released.
    void Skip(int index);

private:
    enum State : uint8_t { Open, Working, Done, Callers };

    void Run(ArchiveHandle reader);
    // Takes the next item to write ahead and writes its part with `reader`: false when there is
    // none (without `wait`, also when the threads are as far ahead as they may be). With `lock`
    // held; it is released while the part is written.
    bool WriteNext(std::unique_lock<std::mutex> &lock, ArchiveHandle reader, bool wait);
    // Describes the next items with the describing reader until one is to be written ahead (true,
    // with its index and record) or none is left (false); with `lock` held.
    bool Claim(std::unique_lock<std::mutex> &lock, int *index, ZipItemInfo *record, bool wait);
    // Describes the next item with the describing reader and moves on: true when its part may be
    // written ahead (a file whose name meets no other's). A name that meets another's stops
    // writing ahead. With the lock held.
    bool DescribeNext(int *index, ZipItemInfo *record);
    bool NameMeetsAnother(const ZipItemInfo &record);
    // Moves past a skipped item, its name noted; with the lock held.
    void SkipNext();
    // Release and Skip: the item counts as released (skipped: the caller's).
    void MarkReleased(int index, bool skipped, uint64_t arrived);
    // Waits until a batch of parts from `index` on is written (writing some itself), then flushes
    // the parts written so far, once. With `lock` held; it is released for the flush.
    void FlushBatch(std::unique_lock<std::mutex> &lock, int index);
    // With m_arriving: flushes the parts written, a batch at a time, until every item has been
    // released or the threads stop.
    void FlushWhileArriving();
    // Every item released so far has been taken by a thread (or the caller); with the lock held.
    bool CaughtUp() const;

    ArchiveHandle m_describer = nullptr;
    ArchiveHandle m_helper = nullptr; // the caller's, for items it writes while it would wait
    std::vector<ArchiveHandle> m_readers;
    std::vector<std::thread> m_threads;
    std::vector<WCHAR> m_suffix;
    WrittenCall m_written;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<State> m_state;
    std::vector<ArchiveResult> m_result;
    std::vector<uint32_t> m_size; // uncompressed bytes of the items claimed
    std::vector<bool> m_flushed; // a flush has been made since the part was written
    bool m_arriving = false;
    uint64_t m_arrivingTo = 0; // the end of the bytes still to come
    std::vector<bool> m_released; // with m_arriving: the item may be read
    std::vector<bool> m_skipped; // with m_arriving: the item is the caller's
    uint64_t m_arrived = 0; // with m_arriving: what Release said last
    int m_releasedCount = 0;
    uint64_t m_unflushedBytes = 0; // with m_arriving: of the parts written since the last flush began
    std::thread m_flusher;
    int m_count = 0;
    int m_next = 0; // the next item to describe
    int m_taken = -1; // the last item the caller has taken
    bool m_stopped = false; // no more items are written ahead
    bool m_callerWaits = false;
    int m_threadsWaiting = 0;
    // Folded names seen so far (64-bit hashes): of file items, and of folders (folder items and
    // the folders on every item's path).
    std::unordered_set<uint64_t> m_files;
    std::unordered_set<uint64_t> m_folders;
};
