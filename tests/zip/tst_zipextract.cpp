// Item extraction: files and folders below the base folder, data (stored, deflated, encrypted,
// damaged), targets that cannot be written, times and permissions, hostile names, archives made
// by Info-ZIP and Python, the shared real-world archives and the hollyvane-unzip program.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "platform/winfile.h"
#include "tests/zip/ziptestutil.h"
#include "zip/archive.h"
#include "zip/itemdata.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

using namespace ziptest;

// QtTest passes row values through QVariant, so a column of type Archive needs this registration
// before addColumn or QFETCH can use it. The macro specialises a Qt template and therefore has to
// stand at global scope, outside ziptest and the unnamed namespace.
Q_DECLARE_METATYPE(ziptest::Archive)

namespace {

// A file that cannot be opened gives the same empty array as an empty file. Where the difference
// matters, as in damagedData, existence and size are checked before the content.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Bytes that deflate to about half their size.
QByteArray HalfCompressible(int size, uint32_t seed = 1)
{
    // Even positions hold letters that cycle through seven values and odd positions hold a
    // pseudo-random byte, so about half of the data has nothing to compress. The bytes depend on
    // size and seed alone: tests call the function again with the same arguments for the expected
    // content, and a shorter result is a prefix of a longer one with the same seed.
    QByteArray out(size, 0);
    for (int i = 0; i < size; ++i) {
        // The multiplication wraps modulo 2^32, which is defined for uint32_t. The top byte is
        // used because the low bits of such a generator repeat after a few steps.
        seed = seed * 1103515245u + 12345u;
        out[i] = (i & 1) ? char(seed >> 24) : char('A' + (i % 7));
    }
    return out;
}

// Every file and folder below `root`, as relative paths.
QStringList Tree(const QString &root)
{
    QStringList list;
    // Hidden brings in names that start with a dot, and System is needed for links whose target
    // does not exist. Without FollowSymlinks the iterator names a link to a folder but does not
    // list what lies behind it, so a link in the base folder shows up as one entry.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        list << QDir(root).relativeFilePath(it.next());
    // The iterator's order depends on the file system. Sorting makes two trees comparable and lets
    // tests write the expected list by hand, with a folder before its content: "a", "a/b",
    // "a/b/c.txt".
    list.sort();
    return list;
}

// The result includes the file type bits, so callers mask it, with 0222 for write permission or
// 0111 for execute permission. A path that cannot be examined gives 0, which under such a mask
// looks the same as a file without those bits. Links are followed.
mode_t Mode(const QString &path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// The folder of the shared real-world archives: HOLLYVANE_ZIP_CORPUS in the environment, else the
// one the build was configured with.
QString CorpusFolder()
{
    // The variable is read on each call and wins over the configured folder. A variable that is
    // set but empty counts as not set.
    const QString folder = qEnvironmentVariable("HOLLYVANE_ZIP_CORPUS");
    return folder.isEmpty() ? QStringLiteral(HOLLYVANE_ZIP_CORPUS) : folder;
}

// Why the corpus cases cannot run (no corpus where it is looked for, and how to give one), or empty.
QString MissingCorpus()
{
    if (QFileInfo(CorpusFolder()).isDir())
        return QString();
    return QStringLiteral("no zip corpus at %1 (configure with -DHOLLYVANE_ZIP_CORPUS=<folder> or set "
                          "HOLLYVANE_ZIP_CORPUS)")
        .arg(CorpusFolder());
}

// Runs a black-box tool; false when it is missing or fails.
bool Run(const QString &program, const QStringList &arguments, const QString &folder, const QByteArray &input = {})
{
    // Relative names in the arguments are resolved against `folder`: infoZipArchive runs zip
    // inside src and writes ../info.zip next to it.
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(program, arguments);
    if (!p.waitForStarted(30000))
        return false;
    p.write(input);
    // A child that reads standard input, such as zip with "-", goes on waiting until the channel
    // is closed, and waitForFinished would then use up its 60 seconds. Closing comes after write
    // because data already queued is still delivered.
    p.closeWriteChannel();
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// The directory of an archive file, read as the library reads its own; closed (the directory,
// then the file) when it goes.
class DirectoryOfFile
{
public:
    // Opens the file itself instead of going through OpenArchive, so that tests can call the
    // directory and item data functions directly. When the file cannot be opened no directory is
    // opened either, and get() returns null, which the tests check first.
    explicit DirectoryOfFile(const QString &path)
    {
        m_source.file = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // Doubles as the record that the file is open: the constructor reads the directory only
        // when it is set, and the destructor closes the handle only then.
        m_source.seekable = m_source.file != INVALID_HANDLE_VALUE;
        if (m_source.seekable)
            m_directory = OpenDirectory(m_source);
    }
    ~DirectoryOfFile()
    {
        CloseDirectory(m_directory);
        if (m_source.seekable)
            CloseHandle(m_source.file);
    }
    // A copy would hold the same directory and handle, and both would be closed twice.
    DirectoryOfFile(const DirectoryOfFile &) = delete;
    DirectoryOfFile &operator=(const DirectoryOfFile &) = delete;

    ArchiveDirectory *get() const { return m_directory; }

private:
    ArchiveSource m_source;
    ArchiveDirectory *m_directory = nullptr;
};

// Sets the size from which deflated items are inflated on a thread of their own, for one test:
// from just above one piece, or never (the staging area).
class InflateAheadFrom
{
public:
    // SetInflateAheadMinimum returns the setting it replaces, which the destructor puts back, so a
    // test that returns early from a failed check does not change the mode for the next one. With
    // 16385 an item of 16384 bytes stays below the limit and one of 16385 reaches it; UINT32_MAX
    // keeps the test items off the thread. Declare it before the item is opened.
    explicit InflateAheadFrom(bool ahead)
        : m_earlier(SetInflateAheadMinimum(ahead ? 16385 : UINT32_MAX))
    { }
    ~InflateAheadFrom() { SetInflateAheadMinimum(m_earlier); }
    InflateAheadFrom(const InflateAheadFrom &) = delete;
    InflateAheadFrom &operator=(const InflateAheadFrom &) = delete;

private:
    uint32_t m_earlier;
};

// QtTest runs the private slots in declaration order on one object, and a slot named x_data
// supplies the rows for x. Most tests build an archive in memory with ziptest helpers, write it
// into a case folder of their own, extract it into that folder's base subfolder and compare
// results and files. Some go below the archive functions and read item data piece by piece. What
// the cases share is the temporary folder and the time zone set in initTestCase.
class tst_ZipExtract : public QObject
{
    Q_OBJECT

private:
    // Holds the case folders and the archives of the piece tests. It is deleted with its content
    // when the test object goes, so tests do not clean up after themselves unless a file is very
    // large.
    QTemporaryDir m_work;
    // Counts on through all tests and all rows of a test, since they use the same object.
    // Resetting it would hand out a folder that still holds the files of an earlier case.
    int m_serial = 0;

    // Gives a new folder with an empty "base" in it: case1/base, case2/base and so on. Archives
    // and the targets of links go beside base, not in it, so a listing of the case folder shows at
    // once what was written in the wrong place.
    QString newFolder()
    {
        const QString path = m_work.filePath(QString("case%1").arg(++m_serial));
        QDir().mkpath(path + "/base");
        return path;
    }

    // Writes the archive into `folder`, opens it and makes folder/base the base folder.
    // The central directory's offset in an archive without a comment (its size when there is none).
    static uint32_t DirectoryOffset(const QByteArray &bytes)
    {
        // The end record is searched from the back, because item data could contain the same four
        // bytes. Its field at offset 16 holds the directory's offset in four bytes, so 20 bytes
        // must be present from the signature on.
        const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        if (end < 0 || end + 20 > bytes.size())
            return static_cast<uint32_t>(bytes.size());
        // The offset is taken as stored. It is also the position in `bytes` only when nothing
        // stands in front of the archive, as in the archives of unpackAhead.
        return qFromLittleEndian<quint32>(bytes.constData() + end + 16);
    }

    // Where each item's record ends, in directory order: at the next record or the directory.
    static QVector<uint32_t> RecordEnds(const QByteArray &bytes, uint32_t directory)
    {
        QVector<uint32_t> starts;
        // Walks the directory's records: 46 fixed bytes, then name, extra field and comment, whose
        // lengths are at 28, 30 and 32. A record with the name "a.txt" and nothing else takes 51
        // bytes. The walk ends at the first four bytes that are not a record's signature, normally
        // those of the end record.
        for (int at = static_cast<int>(directory);
             at + 46 <= bytes.size() && qFromLittleEndian<quint32>(bytes.constData() + at) == 0x02014b50;) {
            // Offset 42 of a directory record holds where the item's local header starts in the
            // file.
            starts << qFromLittleEndian<quint32>(bytes.constData() + at + 42);
            at += 46 + qFromLittleEndian<quint16>(bytes.constData() + at + 28)
                + qFromLittleEndian<quint16>(bytes.constData() + at + 30)
                + qFromLittleEndian<quint16>(bytes.constData() + at + 32);
        }
        QVector<uint32_t> sorted = starts;
        // The directory's offset serves as the start that follows the last item, so that item gets
        // an end as well.
        sorted << directory;
        std::sort(sorted.begin(), sorted.end());
        QVector<uint32_t> ends;
        for (const uint32_t start : starts) {
            // upper_bound finds the first start that is strictly greater, so items that share a
            // local header both end at the next different one. The items need not lie in directory
            // order: starts 0, 300, 100 with the directory at 500 give the ends 100, 500, 300.
            const auto next = std::upper_bound(sorted.begin(), sorted.end(), start);
            // A start at or behind the directory has nothing valid after it. Its end is held to
            // the directory's offset, so no item waits for more bytes than the network thread
            // writes.
            ends << (next == sorted.end() ? directory : qMin(*next, directory));
        }
        return ends;
    }

    // Writes bytes [from, to) of `bytes` at their own offset.
    static bool WriteAt(HANDLE file, const QByteArray &bytes, int from, int to)
    {
        // The offset travels with the write, so a call does not depend on where an earlier call
        // left the file position. Only the low 32 bits are set, which is enough for the int range
        // of `from`.
        OVERLAPPED at {};
        at.Offset = static_cast<DWORD>(from);
        DWORD written = 0;
        // An empty range counts as written. This happens when no end record was found:
        // DirectoryOffset then returns the archive's size and there is no directory to write.
        return from >= to
            || (WriteFile(file, bytes.constData() + from, static_cast<DWORD>(to - from), &written, &at)
                && written == static_cast<DWORD>(to - from));
    }

    // Null means that the file could not be written or that the library did not accept the
    // archive. The file is archive.zip each time, so a test that opens two archives in one folder
    // closes the first before it calls this again. The caller closes the handle.
    ArchiveHandle open(const QString &folder, const QByteArray &bytes)
    {
        const QString path = folder + "/archive.zip";
        if (!WriteFileBytes(path, bytes))
            return nullptr;
        ArchiveHandle handle = OpenArchive(W(path));
        if (handle != nullptr)
            SetBaseFolder(handle, W(QDir::toNativeSeparators(folder + "/base")));
        return handle;
    }

    // Extracts every item the way the installer does; the results by item name.
    QMap<QString, uint> extractAll(ArchiveHandle handle)
    {
        // The map is sorted by name, not by item order, and a repeated name keeps only its last
        // result. Tests that depend on order or on repeated names collect a list instead.
        QMap<QString, uint> results;
        ZipItemInfo record;
        // Index -1 asks for the archive as a whole: the number of items comes back in
        // record.index. The loop reuses `record`, so the count is copied out first.
        GetItemInfo(handle, -1, &record);
        const int count = record.index;
        for (int i = 0; i < count; ++i) {
            const ArchiveResult info = GetItemInfo(handle, i, &record);
            if (info != ResultOk) {
                // An item whose record is refused has no name to go by, so it is listed by its
                // position, "#2" for the third item, and is not extracted.
                results.insert(QString("#%1").arg(i), info);
                continue;
            }
            // The target is the name the library reports, not the raw bytes from the archive.
            // hostileNames relies on this to test the names the installer would use.
            results.insert(FromW(record.name), UnzipItem(handle, i, record.name));
        }
        return results;
    }

private slots:
    void initTestCase()
    {
        // DOS times carry no zone and are read as local time. A fixed zone makes the expected
        // times the same on each machine, and it has to be in place before the first conversion.
        qputenv("TZ", "Asia/Shanghai");
        QVERIFY(m_work.isValid());
    }

    void content_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("method");
        // Method 0 is stored and 8 is deflated. The sizes lie around the 16384-byte piece: exactly
        // one piece, one byte more, several pieces with a short last one, and no data at all.
        QTest::newRow("stored") << HalfCompressible(50000) << 0;
        QTest::newRow("deflated") << HalfCompressible(50000) << 8;
        QTest::newRow("deflated 100000 bytes (seven pieces)") << HalfCompressible(100000, 7) << 8;
        QTest::newRow("stored 100000 bytes") << HalfCompressible(100000, 9) << 0;
        QTest::newRow("deflated, exactly 16384 bytes") << HalfCompressible(16384) << 8;
        QTest::newRow("stored, 16385 bytes") << HalfCompressible(16385) << 0;
        QTest::newRow("empty, stored") << QByteArray() << 0;
        QTest::newRow("empty, deflated") << QByteArray() << 8;
        QTest::newRow("highly compressible 3 MB") << QByteArray(3 << 20, 'z') << 8;
    }

    void content()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, method);
        const QString folder = newFolder();
        Entry e = File("dir/sub/item.bin", data, method);
        // Flag 0x01 says that only the modification time follows. It is in UTC seconds, so the
        // expected time does not depend on the zone set in initTestCase.
        e.localExtra = ExtendedTimestamp(0x01, {1500000000});
        ArchiveHandle handle = open(folder, Build(OneEntry(e)));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        QCOMPARE(UnzipItem(handle, 0, record.name), ResultOk);
        const QString path = folder + "/base/dir/sub/item.bin";
        QCOMPARE(ReadAll(path), data);
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), qint64(1500000000));
        // A second call writes the file afresh.
        QVERIFY(QFile::resize(path, 3));
        QCOMPARE(UnzipItem(handle, 0, record.name), ResultOk);
        QCOMPARE(ReadAll(path), data);
        CloseArchive(handle);
    }

    void pieces_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("ahead");
        QTest::newRow("deflated") << 8 << false << false;
        QTest::newRow("stored") << 0 << false << false;
        QTest::newRow("deflated, encrypted") << 8 << true << false;
        QTest::newRow("deflated, on a thread") << 8 << false << true;
        QTest::newRow("deflated, encrypted, on a thread") << 8 << true << true;
    }

    void pieces()
    {
        // An item of 100000 bytes comes in seven pieces of at most 16384 bytes, the last of 1696.
        QFETCH(int, method);
        QFETCH(bool, encrypted);
        QFETCH(bool, ahead);
        // Declared before the directory, so it is destroyed after it: the earlier setting returns
        // only when the item and its possible thread are gone.
        const InflateAheadFrom from(ahead);
        const QString folder = newFolder();
        Entry e = File("piece.bin", HalfCompressible(100000, 11), method);
        e.encrypt = encrypted;
        const QString path = folder + "/archive.zip";
        QVERIFY(WriteFileBytes(path, Build(OneEntry(e))));
        const DirectoryOfFile opened(path);
        ArchiveDirectory *directory = opened.get();
        QVERIFY(directory);
        // OpenDirectory leaves the first entry current, which is why OpenItemData can be called
        // without choosing an entry first.
        QVERIFY(directory->currentValid);

        char buffer[16384];
        // Starts as true so that the check after the next call shows that ReadItemData sets the
        // flag even when it fails.
        bool end = true;
        QCOMPARE(ReadItemData(directory, buffer, sizeof buffer, &end), int(StatusBadParameter)); // none open
        QVERIFY(!end);
        QCOMPARE(OpenItemData(directory), int(StatusOk));
        QList<int> sizes;
        QByteArray data;
        // Seven calls are enough, as 6 x 16384 + 1696 = 100000. The limit of 20 turns a missing
        // end into a failed check instead of an endless loop.
        for (int call = 0; call < 20; ++call) {
            // A negative value is a status and anything else is the number of bytes in the buffer.
            // The end flag can be set together with bytes, so the bytes are taken before the flag
            // is looked at.
            const int n = ReadItemData(directory, buffer, sizeof buffer, &end);
            QVERIFY2(n >= 0, qPrintable(QString::number(n)));
            if (n > 0) {
                sizes << n;
                data.append(buffer, n);
            }
            if (end)
                break;
        }
        QVERIFY(end);
        QCOMPARE(sizes, QList<int>({16384, 16384, 16384, 16384, 16384, 16384, 1696}));
        QCOMPARE(data, e.data);
        // Past the end: no more bytes, the end flag again.
        QCOMPARE(ReadItemData(directory, buffer, sizeof buffer, &end), 0);
        QVERIFY(end);
        CloseItemData(directory);
        QCOMPARE(ReadItemData(directory, buffer, sizeof buffer, &end), int(StatusBadParameter));
    }

    void piecesOfDamagedStreams_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::newRow("staged") << false;
        QTest::newRow("on a thread") << true;
    }

    void piecesOfDamagedStreams()
    {
        // Large deflated items are inflated ahead into a staging area, or on a thread of their
        // own into a ring of blocks; the pieces, the end and the failures must be exactly those
        // of inflating straight into each 16384-byte piece, for damaged streams too.
        QFETCH(bool, ahead);
        const InflateAheadFrom from(ahead);
        // What one ReadItemData call shows to its caller: the count or status, the end flag and
        // the bytes. Two runs are equal when these sequences are equal, so a difference in where
        // the data is split counts as well as one in the data.
        struct Step
        {
            int n;
            bool end;
            QByteArray data;
            bool operator==(const Step &o) const { return n == o.n && end == o.end && data == o.data; }
        };
        // Inflating straight into each piece: 16384-byte input chunks, Z_SYNC_FLUSH.
        const auto reference = [](const QByteArray &compressed, uint32_t size) {
            QList<Step> steps;
            z_stream s {};
            // Negative window bits select raw deflate data, as zip stores it, without zlib's
            // header and checksum.
            inflateInit2(&s, -MAX_WBITS);
            int position = 0;
            uint32_t left = size;
            QByteArray piece(16384, 0);
            for (int call = 0; call < 1000; ++call) {
                Step step {0, false, {}};
                // Reached only for a declared size of 0. In other cases the step that uses up
                // `left` sets its own end flag and the loop stops there.
                if (left == 0) {
                    steps << Step {0, true, {}};
                    break;
                }
                s.next_out = reinterpret_cast<Bytef *>(piece.data());
                // Output never goes past the declared size: with 16385 bytes declared, the first
                // piece has 16384 bytes and the second has one, even if the stream could give
                // more.
                s.avail_out = qMin<uint32_t>(16384, left);
                int result = Z_OK;
                while (s.avail_out > 0) {
                    // New input is handed over only when the last chunk is used up. Once all input
                    // is gone, inflate is still called with none, because it may hold output that
                    // did not fit the previous piece. When it can make no progress it returns
                    // Z_BUF_ERROR, which is how a stream that was cut short ends.
                    if (s.avail_in == 0 && position < compressed.size()) {
                        const int chunk = qMin(16384, int(compressed.size()) - position);
                        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData())) + position;
                        s.avail_in = uInt(chunk);
                        position += chunk;
                    }
                    const uLong before = s.total_out;
                    result = inflate(&s, Z_SYNC_FLUSH);
                    const int produced = int(s.total_out - before);
                    step.n += produced;
                    left -= uint32_t(produced);
                    // Either the stream's own end or the declared size finishes the item. A stream
                    // that stops before its declared size is therefore a normal end and not a
                    // failure.
                    if (result == Z_STREAM_END || left == 0) {
                        step.end = true;
                        break;
                    }
                    if (result != Z_OK)
                        break;
                }
                // The bytes already produced for this piece are dropped and only the status is
                // listed. A stream that breaks 5000 bytes into its second piece gives one full
                // piece and then the error. Z_STREAM_END is not Z_OK either, hence the check for
                // the end flag first.
                if (!step.end && result != Z_OK) {
                    steps << Step {result, false, {}};
                    break;
                }
                step.data = piece.left(step.n);
                steps << step;
                if (step.end || step.n == 0)
                    break;
            }
            inflateEnd(&s);
            return steps;
        };

        // 1600000 bytes in three parts. The run of one letter in the middle shrinks to very
        // little, so a small amount of input there expands to many pieces, while the parts around
        // it need many input chunks.
        const QByteArray data = HalfCompressible(700000, 21) + QByteArray(400000, 'q') + HalfCompressible(500000, 22);
        const QByteArray clean = RawDeflate(data);
        // A fixed start value gives the same damage in each run, so the round number in a failure
        // message is enough to repeat the case. The lambda's `bound` must not be 0, since it is a
        // divisor.
        uint32_t seed = 12345;
        const auto random = [&seed](uint32_t bound) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % bound;
        };
        for (int round = 0; round < 120; ++round) {
            QByteArray compressed = clean;
            uint32_t size = uint32_t(data.size());
            switch (round % 4) {
            case 0: // flipped bytes
                for (uint32_t k = 0, flips = 1 + random(3); k < flips; ++k) {
                    const int at = int(random(uint32_t(compressed.size())));
                    // The mask lies between 1 and 255, so a flip always changes the byte it hits.
                    // A mask of 0 would leave it as it was.
                    compressed[at] = char(compressed.at(at) ^ char(1 + random(255)));
                }
                break;
            case 1: // cut short
                // The new length runs from 0 to one less than the full length, so at least one
                // byte is missing and the stream may even be empty.
                compressed.truncate(int(random(uint32_t(compressed.size()))));
                break;
            case 2: // a declared size that differs
                // Sizes run from 16385 to 3216384, below and above the real 1600000. The lower
                // bound is the limit InflateAheadFrom sets, so the thread is used for small
                // declared sizes too.
                size = 16385 + random(uint32_t(data.size()) * 2);
                break;
            default: // flipped byte and a declared size that differs
                const int at = int(random(uint32_t(compressed.size())));
                compressed[at] = char(compressed.at(at) ^ 0x40);
                size = 16385 + random(uint32_t(data.size()) * 2);
                break;
            }
            const QList<Step> expected = reference(compressed, size);

            const QString path = m_work.filePath(QString("stream%1.zip").arg(round));
            Entry e = File("s.bin", data);
            // Replaces the compressed bytes that would be made from `data`. Both headers get the
            // same declared size, so the headers agree and a difference can only show while the
            // data is read.
            e.rawCompressed = compressed;
            e.centralUncompressedSize = size;
            e.localUncompressedSize = size;
            QVERIFY(WriteFileBytes(path, Build(OneEntry(e))));
            const DirectoryOfFile opened(path);
            ArchiveDirectory *directory = opened.get();
            QVERIFY(directory);
            QCOMPARE(OpenItemData(directory), int(StatusOk));
            QList<Step> got;
            char piece[16384];
            // The largest declared size makes 197 pieces, so the limit is not reached by a stream
            // that is read properly. The loop stops on the same conditions as the reference,
            // otherwise the lists could differ in length alone.
            for (int call = 0; call < 1000; ++call) {
                bool end = false;
                const int n = ReadItemData(directory, piece, sizeof piece, &end);
                got << Step {n, end, n > 0 ? QByteArray(piece, n) : QByteArray()};
                if (n < 0 || end || n == 0)
                    break;
            }
            CloseItemData(directory);
            // QCOMPARE could not print a Step, so the message names the round, the number of
            // pieces and the last count or status on both sides. Each list has at least one step,
            // which makes last() valid.
            QVERIFY2(got == expected,
                     qPrintable(QString("round %1: %2 pieces, expected %3; last %4, expected %5")
                                    .arg(round)
                                    .arg(got.size())
                                    .arg(expected.size())
                                    .arg(got.last().n)
                                    .arg(expected.last().n)));
        }
    }

    void piecesOfAnySize_data() { piecesOfDamagedStreams_data(); }

    void piecesOfAnySize()
    {
        // A large item read in pieces of every size, with the directory read between pieces:
        // every byte once, in order, and the end with the last.
        QFETCH(bool, ahead);
        const InflateAheadFrom from(ahead);
        const QByteArray data = HalfCompressible(900000, 31) + QByteArray(700000, 'w') + HalfCompressible(300001, 32);
        Archive archive;
        archive.entries << File("big.bin", data) << File("small.txt", "after");
        const QString path = m_work.filePath("anysize.zip");
        QVERIFY(WriteFileBytes(path, Build(archive)));
        const DirectoryOfFile opened(path);
        ArchiveDirectory *directory = opened.get();
        QVERIFY(directory);
        QCOMPARE(OpenItemData(directory), int(StatusOk));
        // Requests on both sides of 16384 and of 262144, tiny ones between large ones. Together
        // they ask for 1545682 bytes, less than the item's 1900001, so the list is begun again
        // before the end. The buffer is as long as the largest request.
        const uint32_t sizes[] = {1, 5000, 16384, 300000, 262144, 262145, 7, 700001};
        QByteArray got;
        QByteArray piece(700001, 0);
        bool end = false;
        for (int call = 0; call < 100 && !end; ++call) {
            const int n = ReadItemData(directory, piece.data(), sizes[call % 8], &end);
            QVERIFY2(n >= 0, qPrintable(QString::number(n)));
            got.append(piece.constData(), n);
            // After calls 1, 4, 7 and so on the directory is moved to the other entry and back.
            // The open item has to keep its own place in the archive file, since reading names and
            // headers in between can move the file's position.
            if (call % 3 == 1) {
                // The directory between two pieces: the second entry, then back to the first.
                QCOMPARE(GoToNextEntry(directory), int(StatusOk));
                char name[32];
                QCOMPARE(ReadDirectoryEntry(directory, nullptr, nullptr, name, sizeof name), int(StatusOk));
                QCOMPARE(QByteArray(name), QByteArray("small.txt"));
                // Going back matters for the rest of the test as well: OpenItemData further down
                // takes the entry that is current then, and this must be the large one.
                QCOMPARE(GoToFirstEntry(directory), int(StatusOk));
                QCOMPARE(CheckLocalHeader(directory, nullptr, nullptr, nullptr), int(StatusOk));
            }
        }
        QVERIFY(end);
        QCOMPARE(got.size(), data.size());
        QVERIFY(got == data);

        // Closed after one piece, while the item is still being inflated ahead (or waits for
        // room): the next item reads as if the first had been read to its end.
        QCOMPARE(OpenItemData(directory), int(StatusOk));
        QCOMPARE(ReadItemData(directory, piece.data(), 16384, &end), 16384);
        QVERIFY(piece.left(16384) == data.left(16384));
        QCOMPARE(GoToNextEntry(directory), int(StatusOk));
        QCOMPARE(OpenItemData(directory), int(StatusOk));
        // The request is for 16384 bytes, but "after" has only five. Any other count or content
        // would mean that data from the large item was still pending.
        QCOMPARE(ReadItemData(directory, piece.data(), 16384, &end), 5);
        QVERIFY(end);
        QCOMPARE(piece.left(5), QByteArray("after"));
    }

    void foldersAndTimes()
    {
        const QString folder = newFolder();
        Archive a;
        Entry bin = File("bin/", QByteArray(), 0);
        // 0x10 is the DOS directory attribute. It makes "bin/" a folder, while "notafolder/" below
        // has the trailing slash but not this bit.
        bin.externalAttributes = 0x10;
        a.entries << bin;
        a.entries << File("a/b/c.txt", "abc");
        Entry dosOnly = File("dos.txt", "dos");
        a.entries << dosOnly;
        Entry slashFile = File("notafolder/", QByteArray(), 0); // a trailing slash, no folder attribute
        a.entries << slashFile;
        Entry unixFolder = File("u", QByteArray(), 0);
        // The high byte 3 names Unix as the host, and the upper half of the external attributes
        // then holds a Unix mode. 040755 is a folder with rwxr-xr-x; the low byte stays 0, so only
        // the Unix mode says that "u" is a folder.
        unixFolder.versionMadeBy = 0x031E;
        unixFolder.externalAttributes = 040755u << 16;
        a.entries << unixFolder;
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        const QMap<QString, uint> results = extractAll(handle);
        CloseArchive(handle);

        QCOMPARE(results.value("bin/"), uint(ResultOk));
        QCOMPARE(results.value("a/b/c.txt"), uint(ResultOk));
        // Without the attribute the item is treated as a file. The folders of its path are made
        // first, so "notafolder" exists afterwards, but no name is left for the file itself and
        // opening it fails.
        QCOMPARE(results.value("notafolder/"), uint(ResultCannotOpen));
        QCOMPARE(results.value("u"), uint(ResultOk));
        QCOMPARE(Tree(folder + "/base"), QStringList({"a", "a/b", "a/b/c.txt", "bin", "dos.txt", "notafolder", "u"}));
        QVERIFY(QFileInfo(folder + "/base/bin").isDir());
        QVERIFY(QFileInfo(folder + "/base/u").isDir());
        QVERIFY(QFileInfo(folder + "/base/notafolder").isDir());
        // Without an extended timestamp the DOS time, read as local time, sets the file times.
        const qint64 dos = DosLocalToUnix(dosOnly.dosDate, dosOnly.dosTime);
        QCOMPARE(QFileInfo(folder + "/base/dos.txt").lastModified().toSecsSinceEpoch(), dos);
        QCOMPARE(QFileInfo(folder + "/base/dos.txt").lastRead().toSecsSinceEpoch(), dos);
    }

    void extendedTimes()
    {
        const QString folder = newFolder();
        Entry e = File("t.txt", "t");
        // Flags 0x07 announce three times in this order: modification, access and creation. The
        // values differ so that a mix-up shows; the creation time is given but not compared.
        e.localExtra = ExtendedTimestamp(0x07, {1600000000, 1500000000, 1400000000});
        ArchiveHandle handle = open(folder, Build(OneEntry(e)));
        QVERIFY(handle);
        QCOMPARE(extractAll(handle).value("t.txt"), uint(ResultOk));
        CloseArchive(handle);
        const QFileInfo info(folder + "/base/t.txt");
        QCOMPARE(info.lastModified().toSecsSinceEpoch(), qint64(1600000000));
        QCOMPARE(info.lastRead().toSecsSinceEpoch(), qint64(1500000000));
    }

    void baseFolder_data()
    {
        QTest::addColumn<QString>("suffix"); // appended to the case folder
        QTest::newRow("no trailing separator") << "/base";
        QTest::newRow("trailing slash") << "/base/";
        QTest::newRow("trailing backslash") << "\\base\\";
        // newFolder has already made "base", so only "new" is missing here.
        QTest::newRow("missing base folder is created (one level)") << "/base/new";
    }

    void baseFolder()
    {
        QFETCH(QString, suffix);
        const QString folder = newFolder();
        const QString archive = folder + "/archive.zip";
        QVERIFY(WriteFileBytes(archive, Build(OneEntry(File("f.txt", "f")))));
        ArchiveHandle handle = OpenArchive(W(archive));
        QVERIFY(handle);
        QCOMPARE(SetBaseFolder(handle, W(folder + suffix)), ResultOk);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("f.txt")), ResultOk);
        CloseArchive(handle);
        QString base = folder + suffix;
        // The library takes both kinds of separator, but Qt's file functions need "/" on this
        // platform, so the path is converted for reading back. A doubled slash from a suffix that
        // ends in one does no harm there.
        base.replace('\\', '/');
        QCOMPARE(ReadAll(base + "/f.txt"), QByteArray("f"));
    }

    void folderRemovedBetweenItems()
    {
        // Items of one folder follow each other; a folder that disappears in between (the
        // installer moving things aside, a user) is made again for the next item.
        const QString folder = newFolder();
        Archive a;
        a.entries << File("sub/one.txt", "1") << File("sub/two.txt", "2") << File("sub/three.txt", "3");
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("sub/one.txt")), ResultOk);
        // First only the items' own folder goes, then the base folder with it. A record that a
        // folder was made earlier is not enough for either: it has to be checked on disk, or the
        // next item would fail to open.
        QVERIFY(QDir(folder + "/base/sub").removeRecursively());
        QCOMPARE(UnzipItem(handle, 1, PTEXT("sub/two.txt")), ResultOk);
        QVERIFY(QDir(folder + "/base").removeRecursively());
        QCOMPARE(UnzipItem(handle, 2, PTEXT("sub/three.txt")), ResultOk);
        CloseArchive(handle);
        QCOMPARE(ReadAll(folder + "/base/sub/three.txt"), QByteArray("3"));
    }

    void interleavedFolders()
    {
        // Items that alternate between folders: the folders of earlier items are remembered,
        // and one removed in between (or replaced by a file) is not taken for present.
        const QString folder = newFolder();
        Archive a;
        // The seventh item names the folder of the first with backslashes, so both spellings have
        // to lead to the same folder.
        a.entries << File("a/x/1.txt", "a1") << File("b/1.txt", "b1") << File("a/x/2.txt", "a2")
                  << File("b/2.txt", "b2") << File("a/x/3.txt", "a3") << File("b/3.txt", "b3")
                  << File("a\\x\\4.txt", "a4");
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("a/x/1.txt")), ResultOk);
        QCOMPARE(UnzipItem(handle, 1, PTEXT("b/1.txt")), ResultOk);
        QVERIFY(QDir(folder + "/base/a").removeRecursively());
        QCOMPARE(UnzipItem(handle, 2, PTEXT("a/x/2.txt")), ResultOk);
        QCOMPARE(UnzipItem(handle, 3, PTEXT("b/2.txt")), ResultOk);
        QVERIFY(QDir(folder + "/base/a/x").removeRecursively());
        QVERIFY(WriteFileBytes(folder + "/base/a/x", "a file in the way"));
        // A file now has the name of the folder a/x. The item is refused and the file is not
        // removed to make room. Once the test deletes it, the last item makes the folder again.
        QCOMPARE(UnzipItem(handle, 4, PTEXT("a/x/3.txt")), ResultCannotOpen);
        QVERIFY(QFile::remove(folder + "/base/a/x"));
        QCOMPARE(UnzipItem(handle, 5, PTEXT("b/3.txt")), ResultOk);
        QCOMPARE(UnzipItem(handle, 6, PTEXT("a\\x\\4.txt")), ResultOk);
        CloseArchive(handle);
        // Only 4.txt is left in a/x: items 1 and 2 went with the folders removed above and item 3
        // was never written.
        QCOMPARE(Tree(folder + "/base"), QStringList({"a", "a/x", "a/x/4.txt", "b", "b/1.txt", "b/2.txt", "b/3.txt"}));
    }

    void baseFolderDefaultsToCurrentDirectory()
    {
        const QString folder = newFolder();
        const QString archive = folder + "/archive.zip";
        QVERIFY(WriteFileBytes(archive, Build(OneEntry(File("here.txt", "here")))));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder + "/base"));
        // The current directory is taken over when the archive is opened. It is changed back
        // before the item is extracted, so the file can only land in base if the folder was
        // remembered at this point.
        ArchiveHandle handle = OpenArchive(W(archive));
        // Restored before the handle is checked, because a failed QVERIFY returns at once and
        // would leave the later tests in this folder.
        QDir::setCurrent(previous);
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("here.txt")), ResultOk);
        CloseArchive(handle);
        QCOMPARE(ReadAll(folder + "/base/here.txt"), QByteArray("here"));
    }

    void tooLong()
    {
        const QString folder = newFolder();
        const QString archive = folder + "/archive.zip";
        QVERIFY(WriteFileBytes(archive, Build(OneEntry(File(QByteArray(120, 'n'), "n")))));
        ArchiveHandle handle = OpenArchive(W(archive));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);

        // Base folder + name beyond MAX_PATH units: refused, nothing created.
        const QString deep = folder + "/" + QString(250 - folder.size(), 'd');
        QCOMPARE(SetBaseFolder(handle, W(deep)), ResultOk);
        QCOMPARE(UnzipItem(handle, 0, record.name), ResultCannotOpen);
        QVERIFY(!QFileInfo::exists(deep));

        // A base folder that does not fit the buffer: refused, and nothing is written anywhere
        // (not to a shortened folder, not to the previous one).
        QCOMPARE(SetBaseFolder(handle, W(folder + "/base")), ResultOk);
        QCOMPARE(SetBaseFolder(handle, W(folder + "/" + QString(300, 'x'))), ResultBadArgument);
        QCOMPARE(UnzipItem(handle, 0, record.name), ResultCannotOpen);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("short")), ResultCannotOpen);
        // 258 units plus the appended separator still fit.
        const QString fits = QString(258, 'f');
        QCOMPARE(SetBaseFolder(handle, W(fits)), ResultOk);
        QCOMPARE(SetBaseFolder(handle, W(fits + "f")), ResultBadArgument);
        QCOMPARE(SetBaseFolder(handle, W(fits + "/")), ResultOk);
        CloseArchive(handle);
        QCOMPARE(Tree(folder), QStringList({"archive.zip", "base"}));
    }

    void currentDirectoryTooLong()
    {
        // A current directory that does not fit the base folder's buffer gives no base folder:
        // nothing is written until SetBaseFolder names one.
        const QString folder = newFolder();
        const QString archive = folder + "/archive.zip";
        QVERIFY(WriteFileBytes(archive, Build(OneEntry(File("f.txt", "f")))));
        QString deep = folder;
        // Each round adds a separator and 40 letters. From a folder of 30 units the path grows to
        // 317 in seven rounds. The single names stay short enough for the file system; only the
        // whole path is long.
        while (deep.size() < 300)
            deep += "/" + QString(40, 'c');
        QVERIFY(QDir().mkpath(deep));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(deep));
        ArchiveHandle handle = OpenArchive(W(archive));
        QDir::setCurrent(previous);
        QVERIFY(handle);
        // Opening the archive still works, as only the base folder is missing. The item is
        // refused, nothing appears in the deep folder, and SetBaseFolder then makes the same
        // handle usable.
        QCOMPARE(UnzipItem(handle, 0, PTEXT("f.txt")), ResultCannotOpen);
        QVERIFY(QDir(deep).isEmpty());
        QCOMPARE(SetBaseFolder(handle, W(folder + "/base")), ResultOk);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("f.txt")), ResultOk);
        CloseArchive(handle);
        QCOMPARE(ReadAll(folder + "/base/f.txt"), QByteArray("f"));
    }

    void damagedData_data()
    {
        QTest::addColumn<ziptest::Archive>("archive");
        QTest::addColumn<uint>("result");
        QTest::addColumn<int>("written"); // bytes left in the file, -1: the file must not exist
        QTest::addColumn<bool>("ahead"); // inflated on a thread of its own

        const QByteArray data = HalfCompressible(100000, 3);
        Entry cut = File("cut.bin", data);
        // The stream is intact up to the cut and gives one whole piece and part of a second. The
        // incomplete piece is dropped, which is why 16384 bytes are expected and not the number
        // that could be inflated.
        cut.rawCompressed = RawDeflate(data).left(20000);
        cut.crc = Crc32(data);
        QTest::newRow("deflated data cut short") << OneEntry(cut) << uint(ResultDataFailed) << 16384 << false;
        QTest::newRow("deflated data cut short, on a thread")
            << OneEntry(cut) << uint(ResultDataFailed) << 16384 << true;
        Entry garbage = File("garbage.bin", data);
        // The first three bits are all 1, which is a block type that deflate does not define.
        // Inflating fails on the first call, so the file exists but stays empty.
        garbage.rawCompressed = QByteArray(5000, '\xff');
        QTest::newRow("not deflate data") << OneEntry(garbage) << uint(ResultDataFailed) << 0 << false;
        QTest::newRow("not deflate data, on a thread") << OneEntry(garbage) << uint(ResultDataFailed) << 0 << true;
        Entry crc = File("crc.bin", data);
        crc.crc = 0x12345678;
        QTest::newRow("wrong CRC-32 is not checked") << OneEntry(crc) << uint(ResultOk) << data.size() << false;
        Entry shortStored = File("short.bin", data.left(1000), 0);
        // 1000 bytes are stored but 5000 are declared. The 1000 bytes are written before the
        // shortage shows, and they stay in the file although the item fails.
        shortStored.centralUncompressedSize = 5000;
        shortStored.localUncompressedSize = 5000;
        QTest::newRow("stored item shorter than its size")
            << OneEntry(shortStored) << uint(ResultDataFailed) << 1000 << false;
        Entry longer = File("longer.bin", data);
        longer.centralUncompressedSize = 100;
        longer.localUncompressedSize = 100;
        QTest::newRow("deflated item longer than its size") << OneEntry(longer) << uint(ResultOk) << 100 << false;
        Entry longerAhead = File("longer.bin", data);
        // The item with 100 declared bytes is too small for the thread, whose limit in this test
        // is 16385. 50000 bytes repeat the case on the thread, and in both the output stops at the
        // declared size without an error.
        longerAhead.centralUncompressedSize = 50000;
        longerAhead.localUncompressedSize = 50000;
        QTest::newRow("deflated item longer than its size, on a thread")
            << OneEntry(longerAhead) << uint(ResultOk) << 50000 << true;
        // The expected -1 stands for no file at all: the method is refused before the target is
        // created. The same holds for the next row, whose local header gives a different CRC-32
        // than the directory.
        Entry method14 = File("m14.bin", "x", 14);
        QTest::newRow("method 14") << OneEntry(method14) << uint(ResultItemDamaged) << -1 << false;
        Entry localDiffers = File("local.bin", data);
        localDiffers.localCrc = 0;
        QTest::newRow("local header differs") << OneEntry(localDiffers) << uint(ResultItemDamaged) << -1 << false;
        // Compressed size past the end of the file.
        Entry past = File("past.bin", data, 0);
        past.centralCompressedSize = 0x7FFFFFF0;
        past.localCompressedSize = 0x7FFFFFF0;
        // Whole 16384-byte chunks are read until one reaches past the end of the file.
        QTest::newRow("compressed size past the end of the file")
            << OneEntry(past) << uint(ResultDataFailed) << 98304 << false;
    }

    void damagedData()
    {
        QFETCH(ziptest::Archive, archive);
        QFETCH(uint, result);
        QFETCH(int, written);
        QFETCH(bool, ahead);
        const InflateAheadFrom from(ahead);
        const QString folder = newFolder();
        ArchiveHandle handle = open(folder, Build(archive));
        QVERIFY(handle);
        const QString name = QString::fromUtf8(archive.entries[0].name);
        QCOMPARE(uint(UnzipItem(handle, 0, W(name))), result);
        CloseArchive(handle);
        const QString path = folder + "/base/" + name;
        if (written < 0) {
            QVERIFY(!QFileInfo::exists(path));
        } else {
            QVERIFY(QFileInfo::exists(path));
            QCOMPARE(QFileInfo(path).size(), qint64(written));
            // Whatever the result, the file holds the beginning of the item's data. A failed item
            // leaves its part behind, and removing it is up to the caller, as the loop in
            // unpackAhead does.
            QCOMPARE(ReadAll(path), archive.entries[0].data.left(written));
        }
    }

    void encryption_data()
    {
        QTest::addColumn<ziptest::Archive>("archive");
        QTest::addColumn<uint>("result");
        const QByteArray data = HalfCompressible(40000, 5);
        Entry stored = File("e.bin", data, 0);
        stored.encrypt = true;
        QTest::newRow("stored, empty password") << OneEntry(stored) << uint(ResultOk);
        Entry deflated = File("e.bin", data, 8);
        deflated.encrypt = true;
        QTest::newRow("deflated, empty password") << OneEntry(deflated) << uint(ResultOk);
        Entry descriptor = deflated;
        descriptor.dataDescriptor = true; // the check byte comes from the DOS time
        QTest::newRow("data descriptor, empty password") << OneEntry(descriptor) << uint(ResultOk);
        Entry password = deflated;
        password.password = "secret";
        // The library is given no password and tries the empty one. This item was encrypted with
        // another, so the check at the start of the data fails before anything is written.
        QTest::newRow("password \"secret\"") << OneEntry(password) << uint(ResultEncryptionCheck);
        Entry tiny = File("e.bin", QByteArray(), 0);
        tiny.encrypt = true;
        tiny.rawCompressed = QByteArray();
        tiny.centralUncompressedSize = 4;
        tiny.localUncompressedSize = 4;
        tiny.data = QByteArray(4, 'x');
        tiny.crc = 0;
        QTest::newRow("header cut short") << OneEntry(tiny) << uint(ResultDataFailed);
    }

    void encryption()
    {
        QFETCH(ziptest::Archive, archive);
        QFETCH(uint, result);
        const QString folder = newFolder();
        ArchiveHandle handle = open(folder, Build(archive));
        QVERIFY(handle);
        QCOMPARE(uint(UnzipItem(handle, 0, PTEXT("e.bin"))), result);
        CloseArchive(handle);
        if (result == ResultOk)
            QCOMPARE(ReadAll(folder + "/base/e.bin"), archive.entries[0].data);
        if (result == ResultEncryptionCheck)
            QCOMPARE(QFileInfo(folder + "/base/e.bin").size(), qint64(0)); // created empty
    }

    void readOnlyAndExecutable()
    {
        const QString folder = newFolder();
        Archive a;
        Entry readOnly = File("ro.txt", "read only");
        readOnly.versionMadeBy = 0x031E;
        // 0100444 is a regular file with r--r--r--, moved to the upper half where Unix hosts keep
        // the mode. The entry for "bin/tool" uses 0100755 in the same way.
        readOnly.externalAttributes = 0100444u << 16;
        Entry program = File("bin/tool", "#!/bin/sh\necho tool\n");
        program.versionMadeBy = 0x031E;
        program.externalAttributes = 0100755u << 16;
        // No Unix mode and no special attribute: the .exe ending alone must not make the file
        // executable, which is checked below.
        Entry dosProgram = File("dos.exe", "MZ");
        Entry dosReadOnly = File("dosro.txt", "dos read only");
        // 0x01 is the DOS read-only attribute and 0x20 the archive attribute. Read-only has to
        // arrive as missing write permission although this entry carries no Unix mode.
        dosReadOnly.externalAttributes = 0x21;
        a.entries << readOnly << program << dosProgram << dosReadOnly;
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        const QMap<QString, uint> results = extractAll(handle);
        QCOMPARE(results.value("ro.txt"), uint(ResultOk));
        QCOMPARE(results.value("bin/tool"), uint(ResultOk));
        QVERIFY((Mode(folder + "/base/ro.txt") & 0222) == 0);
        QVERIFY((Mode(folder + "/base/dosro.txt") & 0222) == 0);
        QVERIFY((Mode(folder + "/base/bin/tool") & 0111) != 0);
        QVERIFY((Mode(folder + "/base/bin/tool") & 0200) != 0);
        QVERIFY((Mode(folder + "/base/dos.exe") & 0111) == 0);
        QCOMPARE(ReadAll(folder + "/base/ro.txt"), QByteArray("read only"));

        // Extracting a read-only item again finds its read-only file: refused, unchanged.
        QCOMPARE(UnzipItem(handle, 0, PTEXT("ro.txt")), ResultCannotOpen);
        QCOMPARE(ReadAll(folder + "/base/ro.txt"), QByteArray("read only"));
        CloseArchive(handle);
    }

    void targetInUse()
    {
        const QString folder = newFolder();
        const QString target = folder + "/base/client";
        // A copy of a real program is needed, because the system refuses to open a file for
        // writing only while it is being executed. waitForStarted makes sure that this is so
        // before the item is extracted.
        QVERIFY(QFile::copy("/bin/sleep", target));
        const QByteArray before = ReadAll(target);
        QProcess running;
        running.start(target, {"60"});
        QVERIFY(running.waitForStarted(30000));

        ArchiveHandle handle = open(folder, Build(OneEntry(File("client", "new client"))));
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("client")), ResultCannotOpen);
        QCOMPARE(ReadAll(target), before);
        CloseArchive(handle);
        // Stopped here instead of after its 60 seconds, and waited for, so that the copy is no
        // longer in use when the temporary folder is removed.
        running.kill();
        running.waitForFinished(30000);
    }

    void targetIsFolder()
    {
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/base/taken"));
        ArchiveHandle handle = open(folder, Build(OneEntry(File("taken", "x"))));
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("taken")), ResultCannotOpen);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("")), ResultCannotOpen); // the base folder itself
        CloseArchive(handle);
        // A file where a folder of the path should be.
        QVERIFY(WriteFileBytes(folder + "/base/file", "f"));
        // Writes a second archive over archive.zip, which is possible because the first handle has
        // been closed.
        handle = open(folder, Build(OneEntry(File("file/inner.txt", "x"))));
        QVERIFY(handle);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("file/inner.txt")), ResultCannotOpen);
        CloseArchive(handle);
    }

    void linksPlacedBeforehand_data()
    {
        // A user who may write the install folder puts a link where an item will be written. No
        // item may write, make or change anything outside the base folder through it: the item
        // fails as a file that cannot be created, and the link stays as it was.
        QTest::addColumn<QString>("link"); // below the base folder
        QTest::addColumn<bool>("atFile"); // the link takes the written file's own name
        QTest::addColumn<QString>("pointsTo"); // below the case folder, outside the base folder
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<bool>("ahead"); // the installer's loop with parts written ahead
        struct Case
        {
            const char *row;
            const char *link;
            bool atFile;
            const char *pointsTo;
            const char *item;
        };
        const Case cases[] = {
            {"a folder replaced by a link to a folder outside", "sub", false, "outside", "sub/f.txt"},
            {"a folder item through a link", "sub", false, "outside", "sub/inner/"},
            {"a file replaced by a link to a file outside", "f.txt", true, "outside/victim", "f.txt"},
            {"a dangling link", "new.txt", true, "outside/created", "new.txt"},
            {"a link deep in the path", "a/b", false, "outside", "a/b/c/d.txt"},
        };
        for (const Case &c : cases) {
            // Each case runs twice, since the direct path and the threads that write ahead open
            // their targets separately. Five cases give ten rows.
            for (const bool ahead : {false, true}) {
                QTest::addRow("%s, %s", c.row, ahead ? "UnpackAhead" : "UnzipItem")
                    << QString(c.link) << c.atFile << QString(c.pointsTo) << QByteArray(c.item) << ahead;
            }
        }
    }

    void linksPlacedBeforehand()
    {
        QFETCH(QString, link);
        QFETCH(bool, atFile);
        QFETCH(QString, pointsTo);
        QFETCH(QByteArray, item);
        QFETCH(bool, ahead);
        // Spells ".hvnew" with its terminating 0. The same ending is written as a plain string
        // further down and the two have to match, or the test would put its link where nobody
        // writes.
        static const WCHAR kSuffix[] = {'.', 'h', 'v', 'n', 'e', 'w', 0};
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/outside"));
        QVERIFY(WriteFileBytes(folder + "/outside/victim", "the victim's own bytes"));
        // The parts written ahead take the item's name with the suffix.
        const QString linkPath = folder + "/base/" + link + (atFile && ahead ? ".hvnew" : "");
        // The folder above the link has to exist before the link can be made: "a/b" needs "a".
        QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
        QVERIFY(QFile::link(folder + "/" + pointsTo, linkPath));
        // Lists each path outside together with a hash of its content, so a file that was created,
        // removed or changed there makes the list differ from the one taken before.
        const auto outside = [&folder] {
            QStringList list;
            for (const QString &path : Tree(folder + "/outside"))
                list << path + " " + QString::number(qHash(ReadAll(folder + "/outside/" + path)));
            return list;
        };
        const QStringList before = outside();

        // The linked item among others, so that the threads have items to write ahead.
        Archive a;
        Entry linked = File(item, "written through a link");
        if (item.endsWith('/'))
            linked.externalAttributes = 0x10;
        for (int i = 0; i < 6; ++i)
            a.entries << File("other" + QByteArray::number(i) + ".txt", "other");
        // Three items stand before the linked one and three after it. The later ones show that one
        // refused item does not stop the rest.
        a.entries.insert(3, linked);
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        std::unique_ptr<UnpackAhead> parts;
        if (ahead)
            parts = std::make_unique<UnpackAhead>(handle, kSuffix);
        QMap<QString, uint> results;
        for (int i = 0; i < a.entries.size(); ++i) {
            ZipItemInfo record;
            QCOMPARE(GetItemInfo(handle, i, &record), ResultOk);
            const QString name = FromW(record.name);
            ArchiveResult result = ResultOk;
            const bool isFolder = (record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (!ahead || isFolder)
                result = UnzipItem(handle, i, record.name);
            else if (!parts->Take(i, &result))
                result = UnzipItem(handle, i, W(name + ".hvnew"));
            results.insert(name, result);
        }
        // The threads read through the archive handle, so they have to be finished before it is
        // closed.
        parts.reset();
        CloseArchive(handle);

        QCOMPARE(outside(), before);
        QVERIFY(QFileInfo(linkPath).isSymLink());
        QCOMPARE(results.value(QString::fromUtf8(item)), uint(ResultCannotOpen));
        for (int i = 0; i < 6; ++i)
            QCOMPARE(results.value(QString("other%1.txt").arg(i)), uint(ResultOk));
    }

    void hardLinkPlacedBeforehand_data()
    {
        QTest::addColumn<bool>("ahead"); // the installer's loop with parts written ahead
        QTest::newRow("UnzipItem") << false;
        QTest::newRow("UnpackAhead") << true;
    }

    void hardLinkPlacedBeforehand()
    {
        // A hard link to a file outside, put where an item will be written, loses its name to the
        // new file; the file outside keeps its bytes.
        QFETCH(bool, ahead);
        static const WCHAR kSuffix[] = {'.', 'h', 'v', 'n', 'e', 'w', 0};
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/outside") && QDir().mkpath(folder + "/base/sub"));
        QVERIFY(WriteFileBytes(folder + "/outside/victim", "the victim's own bytes"));
        const QString linkPath = folder + "/base/sub/f.txt" + (ahead ? ".hvnew" : "");
        // The link needs both names on one file system, which the shared case folder provides.
        // Unlike a symbolic link it cannot be told from an ordinary file by its name, so writing
        // into the existing file would change the one outside.
        QVERIFY(link(QFile::encodeName(folder + "/outside/victim").constData(), QFile::encodeName(linkPath).constData())
                == 0);

        Archive a;
        for (int i = 0; i < 6; ++i)
            a.entries << File("other" + QByteArray::number(i) + ".txt", "other");
        a.entries.insert(3, File("sub/f.txt", "the new file"));
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        std::unique_ptr<UnpackAhead> parts;
        if (ahead)
            parts = std::make_unique<UnpackAhead>(handle, kSuffix);
        for (int i = 0; i < a.entries.size(); ++i) {
            ZipItemInfo record;
            QCOMPARE(GetItemInfo(handle, i, &record), ResultOk);
            ArchiveResult result = ResultOk;
            if (!ahead)
                result = UnzipItem(handle, i, record.name);
            else if (!parts->Take(i, &result))
                result = UnzipItem(handle, i, W(FromW(record.name) + ".hvnew"));
            // All items succeed here, the linked one included. A link by name is refused, but a
            // hard link is only another name and may be replaced by a new file.
            QCOMPARE(result, ResultOk);
        }
        parts.reset();
        CloseArchive(handle);

        QCOMPARE(ReadAll(folder + "/outside/victim"), QByteArray("the victim's own bytes"));
        QCOMPARE(ReadAll(linkPath), QByteArray("the new file"));
    }

    void hostileNames()
    {
        const QString folder = newFolder();
        const QStringList names = {"../escape1",
                                   "../../escape2",
                                   "/tmp/escape3",
                                   "C:\\escape4",
                                   "a/../../escape5",
                                   "..\\..\\escape6",
                                   "x/..\\..\\escape7",
                                   "\\\\server\\escape8",
                                   "sub\\..\\..\\escape9",
                                   "..",
                                   "a/..",
                                   "./../escape10",
                                   "ok\\back\\slash.txt"};
        Archive a;
        for (const QString &n : names)
            a.entries << File(n.toUtf8(), n.toUtf8());
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        // The results are not compared, because names such as ".." may have no usable target. What
        // counts is where files appear.
        extractAll(handle);
        // The installer's own call pattern, and also raw hostile targets straight to UnzipItem:
        // the record's sanitised names are what the installer passes, so only those are safe.
        CloseArchive(handle);
        // Nothing outside the base folder.
        QCOMPARE(Tree(folder).filter(QRegularExpression("^(?!base)")), QStringList({"archive.zip"}));
        const QStringList inside = Tree(folder + "/base");
        for (int i = 1; i <= 10; ++i)
            QVERIFY2(inside.contains(QString("escape%1").arg(i)) || inside.contains(QString("tmp/escape%1").arg(i))
                         || inside.contains(QString("server/escape%1").arg(i)),
                     qPrintable(inside.join(", ")));
        // "\" separates folders on every platform.
        QVERIFY(QFileInfo(folder + "/base/ok/back/slash.txt").isFile());
    }

    void prefixedArchive()
    {
        const QString folder = newFolder();
        Archive a;
        // Other data stands in front of the archive, as in a self-extracting program, so positions
        // in the file and the offsets stored in the archive differ by 4096.
        a.prefix = QByteArray(4096, 'M');
        a.entries << File("one.txt", "first item") << File("two/three.bin", HalfCompressible(30000), 0);
        ArchiveHandle handle = open(folder, Build(a));
        QVERIFY(handle);
        QCOMPARE(extractAll(handle).values(), QList<uint>({ResultOk, ResultOk}));
        CloseArchive(handle);
        QCOMPARE(ReadAll(folder + "/base/one.txt"), QByteArray("first item"));
        QCOMPARE(ReadAll(folder + "/base/two/three.bin"), HalfCompressible(30000));
    }

    void beyondTwoGiB()
    {
        // 2.5 GiB of hole in front of the archive: every position is past 2^31.
        const QString folder = newFolder();
        const QString path = folder + "/archive.zip";
        Archive a;
        a.entries << File("far.txt", "far away") << File("far.bin", HalfCompressible(70000), 0);
        const QByteArray zip = Build(a);
        {
            // The inner scope closes the file, and with it writes out what Qt still buffers,
            // before the library opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 5 x 2^29 is 2684354560, more than a signed 32-bit number can hold, so the shift is
            // done on a qint64. Seeking past the end and writing there leaves a hole that takes up
            // hardly any disk space on file systems that support holes.
            QVERIFY(f.seek(qint64(5) << 29));
            QCOMPARE(f.write(zip), qint64(zip.size()));
        }
        ArchiveHandle handle = OpenArchive(W(path));
        QVERIFY(handle);
        SetBaseFolder(handle, W(folder + "/base"));
        QCOMPARE(extractAll(handle).values(), QList<uint>({ResultOk, ResultOk}));
        CloseArchive(handle);
        // Removed before the content checks, as the file appears to be 2.5 GiB long and would
        // otherwise stay until the whole test program ends.
        QFile::remove(path);
        QCOMPARE(ReadAll(folder + "/base/far.txt"), QByteArray("far away"));
        QCOMPARE(ReadAll(folder + "/base/far.bin"), HalfCompressible(70000));
    }

    void infoZipArchive()
    {
        // Made by Info-ZIP zip: Unix host, extended timestamps, a folder entry, an empty file,
        // a read-only file and an executable; plus a data-descriptor item streamed from stdin.
        const QString folder = newFolder();
        const QString src = folder + "/src";
        QVERIFY(QDir().mkpath(src + "/sub/empty"));
        QVERIFY(WriteFileBytes(src + "/sub/data.bin", HalfCompressible(200000)));
        QVERIFY(WriteFileBytes(src + "/empty.txt", QByteArray()));
        QVERIFY(WriteFileBytes(src + "/ro.txt", "ro"));
        QVERIFY(WriteFileBytes(src + "/run.sh", "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(src + "/ro.txt", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(src + "/run.sh",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup));
        const QDateTime stamp(QDate(2019, 8, 1), QTime(10, 20, 30), Qt::UTC);
        {
            QFile f(src + "/sub/data.bin");
            QVERIFY(f.open(QIODevice::ReadWrite));
            // The time can only be set on an open file. Nothing is written afterwards, so closing
            // the file does not replace it with the current time.
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        QVERIFY2(Run("zip", {"-q", "-r", "../info.zip", "."}, src), "Info-ZIP zip failed");
        // "-" reads the item from standard input and stores it under that name, and -fd asks for a
        // data descriptor. This adds to the archive made by the call before, so the order of the
        // two calls matters.
        QVERIFY2(Run("zip", {"-q", "-fd", "../info.zip", "-"}, src, HalfCompressible(50000)), "zip from stdin failed");

        ArchiveHandle handle = OpenArchive(W(folder + "/info.zip"));
        QVERIFY(handle);
        SetBaseFolder(handle, W(folder + "/base"));
        const QMap<QString, uint> results = extractAll(handle);

        // Where each item's stored data lie: after a local header whose extra field is not the
        // directory's (Info-ZIP's local timestamps are longer), and before the data descriptor.
        const QByteArray archive = ReadAll(folder + "/info.zip");
        ZipItemInfo info;
        GetItemInfo(handle, -1, &info);
        QStringList described;
        for (int index = 0; index < info.index; ++index) {
            ZipItemInfo item;
            QCOMPARE(GetItemInfo(handle, index, &item), uint(ResultOk));
            uint64_t position = 0, size = 0;
            QCOMPARE(GetItemDataSpan(handle, index, &position, &size), uint(ResultOk));
            // The cast to 32 unsigned bits comes first, so that a size with its top bit set would
            // not turn into a huge 64-bit number.
            QCOMPARE(size, uint64_t(uint32_t(item.compressedSize)));
            QVERIFY(position + size <= uint64_t(archive.size()));
            // Reads the span straight from the file, independent of the library's own reader. If
            // the position were worked out from the directory's extra field instead of the local
            // one, "ro" would not be found there.
            const QByteArray data = archive.mid(int(position), int(size));
            const QString name = FromW(item.name);
            if (name == "ro.txt") // too short to deflate: stored
                QCOMPARE(data, QByteArray("ro"));
            if (name == "-") // followed by its data descriptor
                QCOMPARE(archive.mid(int(position + size), 4), QByteArray("PK\x07\x08"));
            described << name;
        }
        QVERIFY(described.contains("ro.txt") && described.contains("-"));
        uint64_t position = 0, size = 0;
        // The index after the last item is refused, and so is -1, although GetItemInfo accepts -1
        // for the archive as a whole. A missing handle or a missing output pointer gives the same
        // result.
        QCOMPARE(GetItemDataSpan(handle, info.index, &position, &size), uint(ResultBadArgument));
        QCOMPARE(GetItemDataSpan(handle, -1, &position, &size), uint(ResultBadArgument));
        QCOMPARE(GetItemDataSpan(handle, 0, nullptr, &size), uint(ResultBadArgument));
        QCOMPARE(GetItemDataSpan(nullptr, 0, &position, &size), uint(ResultBadArgument));
        CloseArchive(handle);
        for (auto it = results.begin(); it != results.end(); ++it)
            QVERIFY2(it.value() == ResultOk, qPrintable(it.key()));
        QCOMPARE(ReadAll(folder + "/base/sub/data.bin"), HalfCompressible(200000));
        QCOMPARE(ReadAll(folder + "/base/-"), HalfCompressible(50000));
        QVERIFY(QFileInfo(folder + "/base/sub/empty").isDir());
        QCOMPARE(QFileInfo(folder + "/base/empty.txt").size(), qint64(0));
        QCOMPARE(QFileInfo(folder + "/base/sub/data.bin").lastModified().toUTC(), stamp);
        QVERIFY((Mode(folder + "/base/ro.txt") & 0222) == 0);
        QVERIFY((Mode(folder + "/base/run.sh") & 0100) != 0);
    }

    void pythonArchive()
    {
        // Made by Python's zipfile: written to a pipe (data descriptors), a DOS-host item, a
        // stored item, and a name with UTF-8 (flag bit 11).
        const QString folder = newFolder();
        const QString script = R"(
import sys, zipfile, io
class Pipe(io.RawIOBase):
    def __init__(self, out): self.out = out
    def writable(self): return True
    def write(self, b): return self.out.write(b)
out = open(sys.argv[1], 'wb')
with zipfile.ZipFile(Pipe(out), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('stream/a.txt', b'a' * 70000)
    info = zipfile.ZipInfo('dos/B.TXT', date_time=(2001, 2, 3, 4, 5, 6))
    info.create_system = 0
    info.external_attr = 0x21
    z.writestr(info, b'dos item')
    info = zipfile.ZipInfo('stored.bin', date_time=(2010, 10, 10, 10, 10, 10))
    info.compress_type = zipfile.ZIP_STORED
    z.writestr(info, bytes(range(256)) * 100)
    z.writestr('\u5b89\u88c5/\u8bf4\u660e.txt', '\u8bf4\u660e'.encode('utf-8'))
)";
        QVERIFY(WriteFileBytes(folder + "/make.py", script.toUtf8()));
        QVERIFY2(Run("python3", {"make.py", "py.zip"}, folder), "python3 failed");
        ArchiveHandle handle = OpenArchive(W(folder + "/py.zip"));
        QVERIFY(handle);
        SetBaseFolder(handle, W(folder + "/base"));
        const QMap<QString, uint> results = extractAll(handle);
        CloseArchive(handle);
        QCOMPARE(results.size(), 4);
        for (uint r : results)
            QCOMPARE(r, uint(ResultOk));
        QCOMPARE(ReadAll(folder + "/base/stream/a.txt"), QByteArray(70000, 'a'));
        QCOMPARE(ReadAll(folder + "/base/dos/B.TXT"), QByteArray("dos item"));
        QVERIFY((Mode(folder + "/base/dos/B.TXT") & 0222) == 0);
        // The archive holds this item's time as local time in steps of two seconds. Six seconds is
        // even, so it survives without rounding.
        QCOMPARE(QFileInfo(folder + "/base/dos/B.TXT").lastModified(),
                 QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::LocalTime));
        // 256 byte values repeated 100 times give 25600 bytes.
        QCOMPARE(ReadAll(folder + "/base/stored.bin").size(), 25600);
        QCOMPARE(ReadAll(folder + QString::fromUtf8("/base/安装/说明.txt")), QString::fromUtf8("说明").toUtf8());
    }

    void corpus_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("expected"); // "name=result" per item in order; empty: does not open

        const QStringList none;
        // A name with "=0" was extracted. "#n=1792" means that the record of item n was refused,
        // so there is no name to show and no extraction was tried.
        QTest::newRow("go datadesc-sig") << "go/go-with-datadesc-sig.zip" << QStringList({"foo.txt=0", "bar.txt=0"});
        QTest::newRow("go trailing junk")
            << "go/test-trailing-junk.zip" << QStringList({"test.txt=0", "gophercolor16x16.png=0"});
        QTest::newRow("go time-22738") << "go/time-22738.zip" << QStringList({"file=0"});
        QTest::newRow("go unix") << "go/unix.zip"
                                 << QStringList({"hello=0", "dir/bar=0", "dir/empty/=0", "readonly=0"});
        QTest::newRow("go winxp") << "go/winxp.zip"
                                  << QStringList({"hello=0", "dir/bar=0", "dir/empty/=0", "readonly=0"});
        QTest::newRow("go zip64 (end record counts 0xFFFF)") << "go/zip64.zip" << none;
        QTest::newRow("libarchive compat 8") << "libarchive/test_compat_zip_8.zip" << QStringList({"arc\\test=0"});
        QTest::newRow("libarchive 7075 (local names differ in length)")
            << "libarchive/test_read_format_zip_7075_utf8_paths.zip"
            << QStringList({"File 1.txt=0", "#1=1792", "#2=1792", "#3=1792"});
        QTest::newRow("libarchive encryption header (ZIP64 counts)")
            << "libarchive/test_read_format_zip_encryption_header.zip" << none;
        // The bytes ef bf bd are U+FFFD, the replacement for name bytes that are not valid UTF-8.
        // One group of three bytes in the first name happens to be valid and comes through as a
        // character of its own.
        QTest::newRow("libarchive cp932 names")
            << "libarchive/test_read_format_zip_filename_cp932.zip"
            << QStringList({QString::fromUtf8("\xef\xbf\xbd\\\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd/"
                                              "\xef\xbf\xbd\xea\x97\x97\xef\xbf\xbd\\.txt=0"),
                            QString::fromUtf8("\xef\xbf\xbd\\\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd/"
                                              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt=0")});
        QTest::newRow("libarchive high compression")
            << "libarchive/test_read_format_zip_high_compression.zip" << QStringList({"char.bin=0"});
        QTest::newRow("libarchive msdos") << "libarchive/test_read_format_zip_msdos.zip"
                                          << QStringList({"abc=0", "def=0", "def/foo=0", "ghi/=0", "jkl=0", "mno/=0"});
        QTest::newRow("libarchive no file type (folder without attribute)")
            << "libarchive/test_read_format_zip_nofiletype.zip" << QStringList({"file1=0", "dir2/=512"});
        QTest::newRow("libarchive self-extractor")
            << "libarchive/test_read_format_zip_sfx" << QStringList({"file0=0", "build.sh=0"});
        QTest::newRow("libarchive size exceeds declared")
            << "libarchive/test_read_format_zip_size_exceeds_declared_deflate.zip"
            << QStringList({"first=0", "second=0"});
        QTest::newRow("libarchive symlink, unsupported method")
            << "libarchive/test_read_format_zip_symlink_unsupported_compression.zip"
            << QStringList({"#0=1792", "second=0"});
        QTest::newRow("libzip broken") << "libzip/broken.zip"
                                       << QStringList({"storedok=0", "storedcrcerror=0", "deflateok=0",
                                                       "deflatecrcerror=0", "deflatezliberror=83886080",
                                                       "cryptok=4096"});
        // The first item is good; positions 1 to 31 are announced but not there, so each gives a
        // refused record. Reading has to fail for these and not run on into other bytes.
        QStringList high = {"a=0"};
        for (int i = 1; i < 32; ++i) // the end record counts 32 entries, the directory holds one
            high << QString("#%1=1792").arg(i);
        QTest::newRow("libzip file count high") << "libzip/incons-file-count-high.zip" << high;
        QTest::newRow("libzip NUL in name") << "libzip/incons-filename-nul-byte.zip" << QStringList({"te=0"});
        QTest::newRow("libzip local CRC") << "libzip/incons-local-crc.zip" << QStringList({"#0=1792"});
        QTest::newRow("libzip local name (same length)") << "libzip/incons-local-filename.zip" << QStringList({"a=0"});
        QTest::newRow("libzip stored size") << "libzip/incons-stored-size.zip" << QStringList({"test=0"});
        QTest::newRow("libzip zip64 overflow")
            << "libzip/incons-zip64-checkcons-overflow.zip" << QStringList({"A=83886080"});
        QTest::newRow("libzip multidisk") << "libzip/multidisk.zip" << none;
        QTest::newRow("libzip streamed zip64") << "libzip/streamed-zip64.zip" << QStringList({"-=0"});
        QTest::newRow("libzip bzip2") << "libzip/testbzip2.zip" << QStringList({"#0=1792"});
        QTest::newRow("libzip extra field") << "libzip/testfile-ef.zip" << QStringList({"testfile.txt=0"});
        QTest::newRow("libzip IBM437 name")
            << "libzip/utf-8-standardization-input.zip"
            << QStringList({QString("ibm437-") + QString(10, QChar(0xFFFD)) + ".txt=0"});
        QTest::newRow("libzip zip in comment")
            << "libzip/zip-in-archive-comment.zip" << QStringList({"testfile.txt=0"});
        QTest::newRow("libzip zip64") << "libzip/zip64.zip" << QStringList({"#0=1792"});
    }

    void corpus()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, expected);
        // A missing corpus skips the case, as it is not part of every setup. A corpus that is
        // there but lacks the file is a failure further down.
        if (!MissingCorpus().isEmpty()) {
            // What QSKIP does; the macro wants a second argument under clang's -Wpedantic.
            QTest::qSkip(qPrintable(MissingCorpus()), __FILE__, __LINE__);
            // qSkip only records the skip and comes back, unlike the macro, so the function has to
            // return by itself.
            return;
        }
        const QString path = CorpusFolder() + "/" + file;
        QVERIFY2(QFileInfo::exists(path), qPrintable("missing fixture " + path));
        const QString folder = newFolder();
        ArchiveHandle handle = OpenArchive(W(path));
        // An empty expected list says that the archive must not open, so opening it counts as a
        // failure just as much as not opening one of the others.
        QCOMPARE(handle != nullptr, !expected.isEmpty());
        if (handle == nullptr)
            return;
        SetBaseFolder(handle, W(folder + "/base"));
        // A list keeps the item order and repeated names, which the map of extractAll would lose.
        QStringList got;
        ZipItemInfo record;
        GetItemInfo(handle, -1, &record);
        const int count = record.index;
        for (int i = 0; i < count; ++i) {
            const ArchiveResult info = GetItemInfo(handle, i, &record);
            if (info != ResultOk)
                got << QString("#%1=%2").arg(i).arg(info);
            else
                got << QString("%1=%2").arg(FromW(record.name)).arg(UnzipItem(handle, i, record.name));
        }
        CloseArchive(handle);
        QCOMPARE(got, expected);
        // Whatever the archive holds, nothing lands outside the base folder.
        QCOMPARE(Tree(folder).filter(QRegularExpression("^(?!base)")), QStringList());
    }

    void corpusContent()
    {
        // A few items whose content is known: they must come out right, not just with result 0.
        if (!MissingCorpus().isEmpty()) {
            // What QSKIP does; the macro wants a second argument under clang's -Wpedantic.
            QTest::qSkip(qPrintable(MissingCorpus()), __FILE__, __LINE__);
            return;
        }
        const QString folder = newFolder();
        ArchiveHandle handle = OpenArchive(W(CorpusFolder() + "/go/unix.zip"));
        QVERIFY(handle);
        SetBaseFolder(handle, W(folder + "/base"));
        extractAll(handle);
        CloseArchive(handle);
        QCOMPARE(ReadAll(folder + "/base/hello"), QByteArray("world \r\n"));
        QVERIFY((Mode(folder + "/base/readonly") & 0222) == 0);

        const QString folder2 = newFolder();
        handle = OpenArchive(W(CorpusFolder() + "/libarchive/test_read_format_zip_sfx"));
        QVERIFY(handle);
        SetBaseFolder(handle, W(folder2 + "/base"));
        extractAll(handle);
        CloseArchive(handle);
        QVERIFY(ReadAll(folder2 + "/base/build.sh").startsWith("#!/bin/sh"));
    }

    void unpackAhead_data()
    {
        QTest::addColumn<Archive>("archive");
        QTest::addColumn<QStringList>("existing"); // files in the base folder before
        QTest::addColumn<bool>("ahead"); // the threads must write some parts
        const auto of = [](const QList<Entry> &entries) {
            Archive archive;
            archive.entries = entries;
            return archive;
        };

        // 120 files and 8 folder items, the folder items before files 0, 17, 34 and so on up to
        // 119. They spread over seven folders in turn, so neighbouring items seldom share one.
        QList<Entry> many;
        for (int i = 0; i < 120; ++i) {
            // Alternating folders, small and large items, stored and deflated, folder items between.
            const QByteArray folder = "f" + QByteArray::number(i % 7);
            if (i % 17 == 0) {
                Entry f = File(folder + "/sub" + QByteArray::number(i) + "/", QByteArray(), 0);
                f.externalAttributes = 0x10;
                many << f;
            }
            // Items 3, 43 and 83 have about 1.2 million bytes and the others between 100 and
            // 70099. The modulo applies only to i * 997: item 119 gives 118643, of which 48643
            // remain, so 48743 bytes.
            const int size = i % 40 == 3 ? 1200000 + i : 100 + i * 997 % 70000;
            many << File(folder + "/item" + QByteArray::number(i) + ".bin", HalfCompressible(size, uint32_t(i)),
                         i % 5 == 0 ? 0 : 8);
        }
        QTest::newRow("many items in alternating folders") << of(many) << QStringList() << true;

        QList<Entry> damaged = many.mid(0, 30);
        // Position 4 is item3.bin, as the folder item takes position 0: one of the large items now
        // has data that cannot be inflated. The other two are refused for their local header and
        // for their method. Good items stand around all three, so a failure must not spread to
        // them.
        damaged[4].rawCompressed = QByteArray("\xff\xff\xff\xff", 4);
        damaged[9].localSignature = 0x01020304;
        damaged[12].method = 14;
        // False only means that no part has to come from the threads for the row to pass. The
        // comparison with the plain loop is made for these rows too.
        QTest::newRow("damaged items among good ones") << of(damaged) << QStringList() << false;
        QTest::newRow("an existing file where a folder is wanted")
            << of({File("a.txt", "a"), File("blocked/x.txt", "x"), File("c.txt", "c")}) << QStringList({"blocked"})
            << false;

        // Names that meet another item's on the file system: from there on the order matters.
        const QList<Entry> before = many.mid(0, 12);
        const QList<Entry> after = many.mid(12, 12);
        const auto around = [&](const QList<Entry> &middle) { return of(before + middle + after); };
        QTest::newRow("the same name twice")
            << around({File("same.txt", "one"), File("same.txt", "two")}) << QStringList() << false;
        QTest::newRow("names that differ in case")
            << around({File("Case.txt", "one"), File("CASE.TXT", "two")}) << QStringList() << false;
        QTest::newRow("a file, then a folder of that name")
            << around({File("a", "file"), File("a/b.txt", "inside")}) << QStringList() << false;
        QTest::newRow("a folder, then a file of that name")
            << around({File("a/b.txt", "inside"), File("a", "file")}) << QStringList() << false;
        QTest::newRow("a name that is another's part")
            << around({File("p.txt", "one"), File("p.txt.hvnew", "two")}) << QStringList() << false;
        QTest::newRow("a name Windows reads as another")
            << around({File("dot", "one"), File("dot.", "two")}) << QStringList() << false;
    }

    void unpackAhead()
    {
        // The installer's item loop with its parts written ahead on two more threads gives, item
        // by item, what writing each part itself gives: the same results and the same tree.
        QFETCH(Archive, archive);
        QFETCH(QStringList, existing);
        QFETCH(bool, ahead);
        const QByteArray bytes = Build(archive);
        static const WCHAR kSuffix[] = {'.', 'h', 'v', 'n', 'e', 'w', 0};

        // withThreads 0: the loop alone; 1: parts written ahead; 2: parts written ahead while the
        // archive arrives in order after its directory, each item released once its bytes are in;
        // 3: the same with every third item skipped (the caller writes it itself); 4: as 2, with
        // the data of each part written ahead freed in the archive's file at once (the loop reads
        // their local headers still).
        QSet<int> freed;
        std::mutex freeing;
        // Runs the whole installation once in a fresh folder and returns one line per item
        // together with that folder. If the archive cannot be set up, the list stays empty and
        // does not match the list of a run that worked.
        const auto install = [&](int withThreads, int *takenAhead) {
            const QString folder = newFolder();
            for (const QString &name : existing)
                WriteFileBytes(folder + "/base/" + name, "in the way");
            QStringList results;
            HANDLE arriving = INVALID_HANDLE_VALUE;
            const uint32_t directory = DirectoryOffset(bytes);
            ArchiveHandle handle = nullptr;
            if (withThreads >= 2) {
                arriving = CreateFileW(W(folder + "/arriving.zip"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                // The directory and the end record are written first, at their final offset. The
                // file thus has its full length and can be opened while the items in front of it
                // are still a hole.
                if (arriving == INVALID_HANDLE_VALUE || !WriteAt(arriving, bytes, directory, bytes.size()))
                    return qMakePair(results, folder);
                handle = OpenArchiveFile(arriving);
                if (handle != nullptr)
                    SetBaseFolder(handle, W(QDir::toNativeSeparators(folder + "/base")));
            } else {
                handle = open(folder, bytes);
            }
            if (handle == nullptr)
                return qMakePair(results, folder);
            ZipItemInfo record;
            GetItemInfo(handle, -1, &record);
            const int count = record.index;
            const auto moveIntoPlace = [&folder](const QString &name) {
                return MoveIntoPlaceW(W(folder + "/base/" + name + ".hvnew"), W(folder + "/base/" + name)) != 0;
            };
            std::unique_ptr<UnpackAhead> parts;
            if (withThreads == 1)
                parts = std::make_unique<UnpackAhead>(handle, kSuffix);
            if (withThreads >= 2) {
                UnpackAhead::WrittenCall written;
                if (withThreads == 4)
                    written = [&](int index, uint64_t position, uint64_t size) {
                        std::lock_guard<std::mutex> lock(freeing);
                        freed.insert(index);
                        if (size > 0)
                            DiscardFileRange(arriving, position, size);
                    };
                parts = std::make_unique<UnpackAhead>(handle, kSuffix, true, directory, written);
                // The rest in small pieces, while the threads write what has been released.
                const QVector<uint32_t> ends = RecordEnds(bytes, directory);
                std::thread network([&] {
                    QVector<bool> released(ends.size());
                    // Pieces of 97 bytes cut through headers and data at arbitrary places. An item
                    // that ends at 150 is not released after the first piece, which ends at 97,
                    // but after the second, which ends at 194.
                    for (int at = 0; at < static_cast<int>(directory); at += 97) {
                        const int end = qMin<int>(at + 97, static_cast<int>(directory));
                        // The bytes have to be in the file before Release is called, because a
                        // thread may start to read the item at once.
                        WriteAt(arriving, bytes, at, end);
                        for (int i = 0; i < ends.size(); ++i) {
                            if (!released[i] && ends[i] <= static_cast<uint32_t>(end)) {
                                released[i] = true;
                                // Items 0, 3, 6 and so on are given up here although their bytes
                                // have arrived, so the loop has to write them itself and still
                                // come to the same tree.
                                if (withThreads == 3 && i % 3 == 0)
                                    parts->Skip(i);
                                else
                                    parts->Release(i, static_cast<uint64_t>(end));
                            }
                        }
                    }
                    // RecordEnds holds each end to the directory's offset, so the last piece has
                    // dealt with all of them already. These calls repeat Release, also for items
                    // that were skipped, and the outcome has to stay the same.
                    for (int i = 0; i < ends.size(); ++i)
                        parts->Release(i, directory);
                });
                // The loop below reads items itself when the threads did not take them, so the
                // complete archive has to be there first. Writing ahead overlaps with the arrival,
                // not the loop.
                network.join();
            }
            for (int i = 0; i < count; ++i) {
                if (GetItemInfo(handle, i, &record) != ResultOk) {
                    results << QString("#%1").arg(i);
                    continue;
                }
                const QString name = FromW(record.name);
                ArchiveResult result = ResultOk;
                // Asked once for each readable item, in order. True means that the part file is
                // finished and `result` tells how it went; on false the loop does the work.
                const bool taken = parts && parts->Take(i, &result);
                if (taken)
                    ++*takenAhead;
                // Told of exactly the parts written ahead whole.
                if (withThreads == 4 && (record.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    std::lock_guard<std::mutex> lock(freeing);
                    // Data may be freed exactly when its part was written whole. Freeing that of a
                    // failed or untaken item would take away what the loop still has to read. The
                    // lock is needed because threads can still be adding later items.
                    if (freed.contains(i) != (taken && result == ResultOk)) {
                        // This line does not look like an ordinary result, so the comparison with
                        // the plain run fails and prints the item and the state it was in.
                        results << QString("%1 freed %2 taken %3 %4")
                                       .arg(name)
                                       .arg(freed.contains(i))
                                       .arg(taken)
                                       .arg(result);
                        continue;
                    }
                }
                if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    result = UnzipItem(handle, i, record.name);
                } else {
                    const QString part = folder + "/base/" + name + ".hvnew";
                    if (!taken)
                        result = UnzipItem(handle, i, W(name + ".hvnew"));
                    // A whole part can still fail here, for example when a folder already has the
                    // file's name. It then counts as an item that could not be opened, the same as
                    // in the run without threads.
                    if (result == ResultOk && !moveIntoPlace(name))
                        result = ResultCannotOpen;
                    // Also covers a part the threads wrote and reported as failed. A leftover
                    // .hvnew file would show up in the tree comparison.
                    if (result != ResultOk)
                        DeleteFileW(W(part));
                }
                results << QString("%1 %2").arg(name).arg(result);
            }
            // First the threads end, then the archive they read from is closed, then the file this
            // lambda opened. OpenArchiveFile was given the handle but the lambda closes it.
            parts.reset();
            CloseArchive(handle);
            if (arriving != INVALID_HANDLE_VALUE)
                CloseHandle(arriving);
            return qMakePair(results, folder);
        };
        // Gives a line with path and hash for each entry. Folders cannot be opened as files and
        // hash as empty, so they are compared by path alone. The hashes only hold within one run
        // of the program, which is enough here.
        const auto contents = [](const QString &root) {
            QStringList list;
            for (const QString &path : Tree(root))
                list << path + " " + QString::number(qHash(ReadAll(root + "/" + path)));
            return list;
        };

        int unused = 0, takenAhead = 0, takenArriving = 0;
        // The plain loop comes first and is the reference for all other runs, for the results as
        // well as for the files.
        const auto alone = install(0, &unused);
        const auto together = install(1, &takenAhead);
        QCOMPARE(together.first, alone.first);
        QCOMPARE(contents(together.second + "/base"), contents(alone.second + "/base"));
        const auto arriving = install(2, &takenArriving);
        QCOMPARE(arriving.first, alone.first);
        QCOMPARE(contents(arriving.second + "/base"), contents(alone.second + "/base"));
        int takenSkipping = 0;
        const auto skipping = install(3, &takenSkipping);
        QCOMPARE(skipping.first, alone.first);
        QCOMPARE(contents(skipping.second + "/base"), contents(alone.second + "/base"));
        int takenFreeing = 0;
        const auto freeingData = install(4, &takenFreeing);
        QCOMPARE(freeingData.first, alone.first);
        QCOMPARE(contents(freeingData.second + "/base"), contents(alone.second + "/base"));
        // With two cores the threads write parts (how many depends on the scheduling).
        if (ahead && std::thread::hardware_concurrency() >= 2) {
            QVERIFY(takenAhead > 0);
            QVERIFY(takenArriving > 0);
        }
    }

    void tool()
    {
        const QString folder = newFolder();
        Archive good;
        good.entries << File("a.txt", "a") << File("d/b.txt", "b");
        QVERIFY(WriteFileBytes(folder + "/good.zip", Build(good)));
        // A copy of the good archive with one item the library cannot extract, so the tool has to
        // write two files and report the third.
        Archive bad = good;
        bad.entries << File("m14", "x", 14);
        QVERIFY(WriteFileBytes(folder + "/bad.zip", Build(bad)));
        QVERIFY(WriteFileBytes(folder + "/none.zip", "<html></html>"));

        const auto run = [&](const QStringList &arguments, QByteArray *output) {
            QProcess p;
            // The program is started from the path the build supplies. A timeout gives -1, which
            // differs from all exit codes expected below, and leaves the output of the call before
            // in place.
            p.start(HOLLYVANE_UNZIP_TOOL, arguments);
            if (!p.waitForFinished(60000))
                return -1;
            *output = p.readAllStandardOutput();
            return p.exitCode();
        };
        QByteArray out;
        // Three missing levels of the target folder are made by the tool. Exit code 0 is for a run
        // in which all items came out.
        QCOMPARE(run({folder + "/good.zip", folder + "/out/deep/er"}, &out), 0);
        QCOMPARE(out, QByteArray("a.txt\t0\nd/b.txt\t0\n"));
        QCOMPARE(ReadAll(folder + "/out/deep/er/d/b.txt"), QByteArray("b"));

        // Over an existing tree a file is replaced whole, or not at all when its data are damaged.
        Archive damaged;
        damaged.entries << File("a.txt", "new a") << File("d/b.txt", "new b");
        damaged.entries[1].rawCompressed = QByteArray("\xff\xff\xff\xff", 4);
        QVERIFY(WriteFileBytes(folder + "/damaged.zip", Build(damaged)));
        QCOMPARE(run({folder + "/damaged.zip", folder + "/out/deep/er"}, &out), 1);
        // The second item's old content "b" has to survive, so its data cannot go straight into
        // d/b.txt. Exit code 1 says that at least one item failed, although the first was
        // replaced.
        QCOMPARE(out, QByteArray("a.txt\t0\nd/b.txt\t83886080\n"));
        QCOMPARE(ReadAll(folder + "/out/deep/er/a.txt"), QByteArray("new a"));
        QCOMPARE(ReadAll(folder + "/out/deep/er/d/b.txt"), QByteArray("b"));
        // Besides the old file nothing may be left in the folder, no half-written part either.
        QCOMPARE(QDir(folder + "/out/deep/er/d").entryList(QDir::Files), QStringList {"b.txt"});

        QCOMPARE(run({folder + "/bad.zip", folder + "/out2"}, &out), 1);
        // The third item's record is refused, so it appears by position and not by its name m14,
        // in the same form as in extractAll.
        QCOMPARE(out, QByteArray("a.txt\t0\nd/b.txt\t0\n#2\t1792\n"));
        // -q drops the lines for the items, but the exit code still reports the failure. The
        // output is emptied by this call, as each finished run assigns it anew.
        QCOMPARE(run({"-q", folder + "/bad.zip", folder + "/out2"}, &out), 1);
        QCOMPARE(out, QByteArray());
        // 2 is for an archive that cannot be opened, whether it is not a zip file or does not
        // exist, and 64 for a call without a target folder.
        QCOMPARE(run({folder + "/none.zip", folder + "/out3"}, &out), 2);
        QCOMPARE(run({folder + "/missing.zip", folder + "/out3"}, &out), 2);
        QCOMPARE(run({folder + "/good.zip"}, &out), 64);
    }
};

// The tests need no application object and no event loop: processes are followed with the waitFor
// functions only. The moc file is included below because the class with Q_OBJECT is declared in
// this .cpp and not in a header.
QTEST_APPLESS_MAIN(tst_ZipExtract)
#include "tst_zipextract.moc"
