#include "zip/unpackahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/winfile.h"
#include "platform/wintext.h"
#include "zip/itempath.h"

namespace {

// How far the threads may be ahead of the caller, in items: enough to keep both busy behind a
// large item and to flush a few hundred parts at once, few enough that an installation that
// stops early leaves few parts behind.
constexpr int kItemsAhead = 512;
constexpr int kThreads = 2;
// A batch of parts flushed at once: this many items, or this many bytes, whichever comes first
// (each flush costs a commit of the file system's journal; the bytes bound the wait for it).
constexpr int kBatchItems = kItemsAhead / 2;
constexpr uint64_t kBatchBytes = 64ull << 20;

constexpr uint64_t kHashStart = 14695981039346656037ull;
constexpr uint64_t kHashPrime = 1099511628211ull;

inline uint64_t HashStep(uint64_t hash, uint32_t unit)
{
    return (hash ^ unit) * kHashPrime;
}

// A unit as names compare on Windows, or coarser: ASCII letters without case, and every unit of
// a script with case (and every surrogate) as one and the same unit, so that names that Windows
// could take for the same name always meet here.
inline uint32_t Fold(WCHAR unit)
{
    if (unit >= 'A' && unit <= 'Z')
        return unit + ('a' - 'A');
    if (unit < 0x80)
        return unit;
    if ((unit >= 0x00C0 && unit <= 0x058F) || (unit >= 0x10A0 && unit <= 0x10FF) || (unit >= 0x13A0 && unit <= 0x13FF)
        || (unit >= 0x1C80 && unit <= 0x1CBF) || (unit >= 0x1E00 && unit <= 0x1FFF)
        || (unit >= 0x2100 && unit <= 0x218F) || (unit >= 0x24B6 && unit <= 0x24E9)
        || (unit >= 0x2C00 && unit <= 0x2D2F) || (unit >= 0xA640 && unit <= 0xA7FF)
        || (unit >= 0xAB70 && unit <= 0xABBF) || (unit >= 0xD800 && unit <= 0xDFFF)
        || (unit >= 0xFF21 && unit <= 0xFF5A))
        return 0xFFFF;
    return unit;
}

} // namespace

UnpackAhead::UnpackAhead(ArchiveHandle archive, const WCHAR *suffix, bool arriving, uint64_t arrivingTo,
                         WrittenCall written)
    : m_written(std::move(written))
{
    m_stopped = true;
    m_arriving = arriving;
    m_arrivingTo = arrivingTo;
    ZipItemInfo info {};
    if (archive == nullptr || suffix == nullptr || GetItemInfo(archive, -1, &info) != ResultOk)
        return;
    m_suffix.assign(suffix, suffix + WideLength(suffix) + 1);
    m_count = info.index;
    if (m_count < 2)
        return;
    m_describer = OpenArchiveReader(archive);
    if (m_describer == nullptr)
        return;
    m_state.assign(static_cast<size_t>(m_count), Open);
    m_result.assign(static_cast<size_t>(m_count), ResultOk);
    m_size.assign(static_cast<size_t>(m_count), 0);
    m_flushed.assign(static_cast<size_t>(m_count), false);
    m_released.assign(static_cast<size_t>(m_count), !m_arriving);
    m_skipped.assign(static_cast<size_t>(m_count), false);
    m_stopped = false;
    m_helper = OpenArchiveReader(archive);
    // A single core gets no thread: the caller writes its batches ahead itself.
    const int threads = std::thread::hardware_concurrency() < 2 ? 0 : kThreads;
    for (int i = 0; i < threads; ++i) {
        ArchiveHandle reader = OpenArchiveReader(archive);
        if (reader == nullptr)
            break;
        // std::thread reports a thread that cannot be created by throwing.
        try {
            m_threads.emplace_back(&UnpackAhead::Run, this, reader);
        } catch (const std::system_error &) {
            CloseArchive(reader);
            break;
        }
        m_readers.push_back(reader);
    }
    if (m_threads.empty() && m_helper == nullptr)
        m_stopped = true;
    if (m_arriving && !m_threads.empty()) {
        try {
            m_flusher = std::thread(&UnpackAhead::FlushWhileArriving, this);
        } catch (const std::system_error &) {
            // The caller's first item flushes them all.
        }
    }
}

UnpackAhead::~UnpackAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
    if (m_flusher.joinable())
        m_flusher.join();
    for (ArchiveHandle reader : m_readers)
        CloseArchive(reader);
    if (m_helper != nullptr)
        CloseArchive(m_helper);
    if (m_describer != nullptr)
        CloseArchive(m_describer);
}

void UnpackAhead::Release(int index, uint64_t arrived)
{
    MarkReleased(index, false, arrived);
}

void UnpackAhead::Skip(int index)
{
    MarkReleased(index, true, 0);
}

void UnpackAhead::MarkReleased(int index, bool skipped, uint64_t arrived)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_arriving || index < 0 || index >= static_cast<int>(m_released.size()))
        return;
    const size_t at = static_cast<size_t>(index);
    m_skipped[at] = m_skipped[at] || skipped;
    if (!m_released[at]) {
        m_released[at] = true;
        ++m_releasedCount;
    }
    if (arrived > m_arrived)
        m_arrived = arrived;
    // The threads wait for the next item in order; the flusher ends with the last release.
    if ((m_threadsWaiting > 0 && index == m_next) || m_releasedCount == m_count)
        m_changed.notify_all();
}

void UnpackAhead::FlushWhileArriving()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<int> batch;
    for (;;) {
        // Where the data of the items are freed once written, a flush waits until the threads have
        // caught up with what has arrived: a flush of the file system would write out the records
        // still waiting in the archive's file too.
        m_changed.wait(lock, [this] {
            return m_stopped || m_releasedCount == m_count
                || (m_unflushedBytes >= kBatchBytes && (!m_written || CaughtUp()));
        });
        // The last batch is the caller's, which comes now.
        if (m_stopped || m_releasedCount == m_count)
            return;
        batch.clear();
        for (int i = 0; i < m_next; ++i) {
            const size_t at = static_cast<size_t>(i);
            if (m_state[at] == Done && !m_flushed[at])
                batch.push_back(i);
        }
        m_unflushedBytes = 0;
        lock.unlock();
        // A failed flush is not reported here: moving a part then flushes again, and fails.
        const bool flushed = FlushWrittenFiles() != FALSE;
        lock.lock();
        if (flushed) {
            for (const int i : batch)
                m_flushed[static_cast<size_t>(i)] = true;
        }
    }
}

bool UnpackAhead::Take(int index, ArchiveResult *result)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_state.size()))
        return false;
    m_taken = index;
    // Threads that are as far ahead as they may be go on once half their lead is taken, not for
    // every item.
    if (m_threadsWaiting > 0 && m_next <= m_taken + kItemsAhead / 2)
        m_changed.notify_all();
    // Items the threads have not come to are written ahead here, or else are the caller's; their
    // names count for the items after.
    while (!m_stopped && m_next <= index) {
        if (m_helper != nullptr && m_released[static_cast<size_t>(m_next)]) {
            WriteNext(lock, m_helper, false); // describes one item at least
            continue;
        }
        if (!m_released[static_cast<size_t>(m_next)])
            return false;
        if (m_skipped[static_cast<size_t>(m_next)]) {
            SkipNext();
            continue;
        }
        int next = 0;
        ZipItemInfo record;
        DescribeNext(&next, &record);
        m_state[static_cast<size_t>(next)] = Callers;
    }
    // While a thread writes this item, the caller writes the next one that nobody has taken
    // rather than wait.
    while (m_state[static_cast<size_t>(index)] == Working) {
        if (m_helper != nullptr && WriteNext(lock, m_helper, false))
            continue;
        m_callerWaits = true;
        m_changed.wait(lock);
        m_callerWaits = false;
    }
    if (m_state[static_cast<size_t>(index)] != Done)
        return false;
    *result = m_result[static_cast<size_t>(index)];
    if (*result == ResultOk && !m_flushed[static_cast<size_t>(index)] && !m_written)
        FlushBatch(lock, index);
    return true;
}

bool UnpackAhead::CaughtUp() const
{
    return m_next >= m_count || !m_released[static_cast<size_t>(m_next)];
}

void UnpackAhead::FlushBatch(std::unique_lock<std::mutex> &lock, int index)
{
    for (;;) {
        int written = 0;
        uint64_t bytes = 0;
        bool working = false;
        for (int i = index; i < m_next; ++i) {
            const size_t at = static_cast<size_t>(i);
            if (m_state[at] == Working)
                working = true;
            else if (m_state[at] == Done && !m_flushed[at]) {
                ++written;
                bytes += m_size[at];
            }
        }
        // Nothing more comes ahead: the archive's end, the lead's limit, or names that meet.
        const bool noMore = m_stopped || m_next >= m_count || m_next > m_taken + kItemsAhead;
        if ((noMore && !working) || written >= kBatchItems || bytes >= kBatchBytes)
            break;
        // Without a part to write, the helper may still have described items that end the batch.
        const int next = m_next;
        if (m_helper != nullptr && (WriteNext(lock, m_helper, false) || m_next != next))
            continue;
        m_callerWaits = true;
        m_changed.wait(lock);
        m_callerWaits = false;
    }
    for (int i = index; i < m_next; ++i) {
        if (m_state[static_cast<size_t>(i)] == Done)
            m_flushed[static_cast<size_t>(i)] = true;
    }
    // A failed flush is not reported here: moving a part then flushes again, and fails.
    lock.unlock();
    FlushWrittenFiles();
    lock.lock();
}

void UnpackAhead::Run(ArchiveHandle reader)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (WriteNext(lock, reader, true)) { }
    // The items this thread described last may have ended a batch the caller waits for.
    if (m_callerWaits)
        m_changed.notify_all();
}

bool UnpackAhead::WriteNext(std::unique_lock<std::mutex> &lock, ArchiveHandle reader, bool wait)
{
    int index = 0;
    ZipItemInfo record;
    if (!Claim(lock, &index, &record, wait))
        return false;
    const uint64_t arrived = m_arrived;
    lock.unlock();
    if (m_arriving)
        SetArrivingRange(reader, arrived, m_arrivingTo);
    WCHAR part[MAX_PATH + 16];
    const size_t length = WideLength(record.name);
    ArchiveResult result = ResultCannotOpen; // as for any target path too long to write
    if (length + m_suffix.size() <= sizeof part / sizeof part[0]) {
        std::copy(record.name, record.name + length, part);
        std::copy(m_suffix.begin(), m_suffix.end(), part + length);
        result = UnzipItem(reader, index, part);
    }
    uint64_t dataPosition = 0, dataSize = 0;
    if (result == ResultOk && m_written && GetItemDataSpan(reader, index, &dataPosition, &dataSize) == ResultOk)
        m_written(index, dataPosition, dataSize);
    lock.lock();
    m_result[static_cast<size_t>(index)] = result;
    m_state[static_cast<size_t>(index)] = Done;
    if (m_arriving) {
        m_unflushedBytes += m_size[static_cast<size_t>(index)];
        if (m_unflushedBytes >= kBatchBytes)
            m_changed.notify_all();
    }
    if (m_callerWaits)
        m_changed.notify_all();
    return true;
}

bool UnpackAhead::Claim(std::unique_lock<std::mutex> &lock, int *index, ZipItemInfo *record, bool wait)
{
    for (;;) {
        if (m_stopped || m_next >= m_count)
            break;
        // Items still arriving are waited for; items that have arrived are written without
        // waiting for the caller, who comes once all have.
        const bool blocked = m_arriving ? !m_released[static_cast<size_t>(m_next)] : m_next > m_taken + kItemsAhead;
        if (blocked) {
            if (!wait)
                break;
            ++m_threadsWaiting;
            m_changed.wait(lock);
            --m_threadsWaiting;
            continue;
        }
        int next = 0;
        if (m_skipped[static_cast<size_t>(m_next)]) {
            SkipNext();
            continue;
        }
        if (!DescribeNext(&next, record)) {
            m_state[static_cast<size_t>(next)] = Callers;
            continue;
        }
        m_state[static_cast<size_t>(next)] = Working;
        m_size[static_cast<size_t>(next)] = static_cast<uint32_t>(record->uncompressedSize);
        *index = next;
        return true;
    }
    return false;
}

bool UnpackAhead::DescribeNext(int *index, ZipItemInfo *record)
{
    *index = m_next++;
    if (m_arriving)
        SetArrivingRange(m_describer, m_arrived, m_arrivingTo);
    // An item whose record cannot be read writes nothing: the caller reports it.
    if (GetItemInfo(m_describer, *index, record) != ResultOk)
        return false;
    if (NameMeetsAnother(*record)) {
        m_stopped = true;
        m_changed.notify_all();
        return false;
    }
    return (record->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void UnpackAhead::SkipNext()
{
    const int index = m_next++;
    m_state[static_cast<size_t>(index)] = Callers;
    // Its name counts for the items after it all the same, from the directory (its record may
    // not be there at all); a name that cannot be read stops writing ahead.
    ZipItemInfo record;
    if (GetDirectoryItemInfo(m_describer, index, &record) != ResultOk || NameMeetsAnother(record)) {
        m_stopped = true;
        m_changed.notify_all();
    }
}

bool UnpackAhead::NameMeetsAnother(const ZipItemInfo &record)
{
    const WCHAR *name = record.name;
    const size_t length = WideLength(name);
    uint64_t prefixes[MAX_PATH];
    size_t depth = 0;
    uint64_t hash = kHashStart;
    size_t lastStart = 0, lastEnd = 0;
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && !IsSeparator(name[end])) {
            // A stream name, or what could be the short name of another file.
            if (name[end] == ':' || name[end] == '~')
                return true;
            ++end;
        }
        // Windows drops dots and spaces at the end of a name: "a." is "a", "." and ".." nothing.
        size_t kept = end;
        while (kept > start && (name[kept - 1] == '.' || name[kept - 1] == ' '))
            --kept;
        if (kept > start) {
            if (depth > 0)
                hash = HashStep(hash, '/');
            for (size_t i = start; i < kept; ++i)
                hash = HashStep(hash, Fold(name[i]));
            prefixes[depth++] = hash;
            lastStart = start;
            lastEnd = kept;
        }
        start = end + 1;
    }
    if (depth == 0)
        return true;

    // A name that ends like a part is a part of another item's name.
    const size_t suffixLength = m_suffix.size() - 1;
    if (lastEnd - lastStart >= suffixLength) {
        bool same = true;
        for (size_t i = 0; i < suffixLength && same; ++i)
            same = Fold(name[lastEnd - suffixLength + i]) == Fold(m_suffix[i]);
        if (same)
            return true;
    }

    const bool folder = (record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    for (size_t i = 0; i + 1 < depth; ++i) {
        if (m_files.count(prefixes[i]) != 0)
            return true; // a file of an earlier item on the way
    }
    const uint64_t whole = prefixes[depth - 1];
    if (m_files.count(whole) != 0 || (!folder && m_folders.count(whole) != 0))
        return true;
    for (size_t i = 0; i + 1 < depth; ++i)
        m_folders.insert(prefixes[i]);
    (folder ? m_folders : m_files).insert(whole);
    return false;
}
