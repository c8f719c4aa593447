// The archive reader: finding and checking the end record, walking the directory, item records
// (names, attributes, times) and the local header checks.

#include <QTemporaryDir>
#include <QtTest>

#include "platform/winfile.h"
#include "tests/zip/ziptestutil.h"
#include "zip/itempath.h"
#include "zip/unzip.h"

using namespace ziptest;

// QTest columns and QFETCH carry only types known to Qt's meta-type system. itemChecks_data passes
// whole archives as rows, so the type is declared here, outside any namespace and ahead of its
// first use.
Q_DECLARE_METATYPE(ziptest::Archive)

namespace {

// An archive of `count` small deflated items named item0.txt, item1.txt, ...
Archive Items(int count)
{
    // Item i holds 100 + i bytes of the letter 'a' + i, so each item has its own name, size and
    // content. A test that reaches the wrong item sees it: item 2 must be "item2.txt" with 102
    // bytes.
    Archive a;
    for (int i = 0; i < count; ++i)
        a.entries.append(File(QByteArray("item") + QByteArray::number(i) + ".txt", QByteArray(100 + i, char('a' + i))));
    return a;
}

} // namespace

// Most slots come in pairs: x_data() fills a table and x() runs once for each row. A test
// describes an archive as Entry and Archive values, lets Build turn them into bytes, writes these
// through open() and compares what the reader reports. Fields such as localCrc or entriesTotal put
// a single wrong value into otherwise sound bytes, so that a row tests one check.
class tst_ZipReader : public QObject
{
    Q_OBJECT

private:
    // Holds the files of all tests and is removed with them when the test object is destroyed.
    QTemporaryDir m_dir;
    int m_serial = 0;

    // Writes the archive to a new file and opens it.
    ArchiveHandle open(const QByteArray &bytes)
    {
        // The number goes up before it is used, so the files are a1.zip, a2.zip and so on. No call
        // writes over a file that an earlier handle may still be reading.
        const QString path = m_dir.filePath(QString("a%1.zip").arg(++m_serial));
        if (!WriteFileBytes(path, bytes))
            return nullptr;
        return OpenArchive(W(path));
    }

private slots:
    // QTest runs this slot before the others, so the time zone is set before a test converts a
    // local time. If it fails, the other tests do not run.
    void initTestCase()
    {
        // Local time for DOS times: a zone with daylight saving, so that a wrong offset shows.
        qputenv("TZ", "Europe/Berlin");
        QVERIFY(m_dir.isValid());
    }

    void openArchive_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("count");

        // The smallest archive: the 22 bytes of the end record, with an empty directory. It must
        // open and report a count of 0.
        QTest::newRow("no items, only the end record") << Build(Archive()) << true << 0;
        Archive comment = Items(2);
        comment.comment = QByteArray(2000, 'c'); // the end record lies in the second chunk
        QTest::newRow("comment of 2000 bytes") << Build(comment) << true << 2;
        Archive border = Items(1);
        // With the 22 bytes of the end record, the signature's four bytes lie 1030 to 1027 bytes
        // before the end of the file. The comment length is chosen for that position and must
        // change if the chunk size does.
        border.comment = QByteArray(1008, 'c'); // the signature crosses the first chunk's start
        QTest::newRow("signature across a chunk border") << Build(border) << true << 1;
        Archive longest = Items(1);
        // Comment and end record together are 65535 bytes, which is the whole stretch at the
        // file's end that is searched.
        longest.comment = QByteArray(65535 - 22, 'c'); // the end record fills the window exactly
        QTest::newRow("end record at the start of the window") << Build(longest) << true << 1;
        Archive tooFar = Items(1);
        // One byte more than the row above: 65514 + 22 = 65536, so the signature starts one byte
        // before the searched window and the archive is refused.
        tooFar.comment = QByteArray(65535 - 21, 'c');
        QTest::newRow("end record before the window") << Build(tooFar) << false << 0;
        Archive prefixed = Items(3);
        // Finding the end record is not enough here: openArchive also asks for each of the three
        // items, so their records must be found behind the prefix.
        prefixed.prefix = QByteArray(4096, 'P');
        QTest::newRow("4096 bytes in front") << Build(prefixed) << true << 3;
        Archive disk = Items(1);
        disk.disk = 1;
        QTest::newRow("number of this disk 1") << Build(disk) << false << 0;
        Archive directoryDisk = Items(1);
        directoryDisk.directoryDisk = 1;
        QTest::newRow("directory on disk 1") << Build(directoryDisk) << false << 0;
        Archive counts = Items(2);
        // The end record holds two counts, for this disk and in total. Here they are 2 and 3, and
        // archives whose counts differ do not open. Where both are wrong but equal, see countHigh
        // in itemChecks_data.
        counts.entriesTotal = 3;
        QTest::newRow("entry counts differ") << Build(counts) << false << 0;
        Archive beyond = Items(1);
        beyond.directorySize = 100000;
        QTest::newRow("directory ends after the end record") << Build(beyond) << false << 0;
        Archive wraps = Items(1);
        // 0xFFFFFFF0 + 0x20 is 0x100000010, which cut to 32 bits is 0x10. A check on the 32-bit
        // sum would take the directory to end at byte 16 and accept it, so the sum has to be
        // formed in a wider type.
        wraps.directoryOffset = 0xFFFFFFF0u;
        wraps.directorySize = 0x20;
        QTest::newRow("directory offset and size wrap around") << Build(wraps) << false << 0;
        QTest::newRow("a web page") << QByteArray("<html><body>502 Bad Gateway</body></html>\n") << false << 0;
        QTest::newRow("empty file") << QByteArray() << false << 0;
        // The signature is found, but only its own 4 bytes are left where the record needs 22.
        QTest::newRow("signature alone at the end") << QByteArray("junk junk PK\x05\x06") << false << 0;
        const QByteArray whole = Build(Items(2));
        // 16 of the record's 22 bytes remain. The signature and the counts are present, but the
        // directory offset and the comment length are gone.
        QTest::newRow("end record cut short") << whole.left(whole.size() - 6) << false << 0;
        QTest::newRow("archive cut in the middle") << whole.left(whole.size() / 2) << false << 0;
    }

    void openArchive()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opens);
        QFETCH(int, count);
        ArchiveHandle handle = open(bytes);
        QCOMPARE(handle != nullptr, opens);
        // For a row that must not open, the null handle was the expected result, and there is
        // nothing to ask or close.
        if (handle == nullptr)
            return;
        ZipItemInfo record;
        // Index -1 asks for the archive as a whole: the number of items comes back in
        // record.index.
        QCOMPARE(GetItemInfo(handle, -1, &record), ResultOk);
        QCOMPARE(record.index, count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(GetItemInfo(handle, i, &record), ResultOk);
        QCOMPARE(CloseArchive(handle), ResultOk);
    }

    // The directory alone describes an item as GetItemInfo does (times aside), also when the
    // records are not in the file (zeros where an update has fetched nothing).
    void directoryItemInfo()
    {
        Entry folder = File("bin/", QByteArray(), 0);
        // The high byte is the host system, here 3 for Unix, and the low byte the version, 20 for
        // 2.0. The host decides how the external attributes are read, see attributes_data.
        folder.versionMadeBy = (3 << 8) | 20;
        // The Unix mode stands in the upper 16 bits, the DOS attributes in the lower ones; 0x10 is
        // the DOS directory bit.
        folder.externalAttributes = (040755u << 16) | 0x10;
        // The stored name has a parent step, so the test also shows that the lookup by directory
        // cleans names as GetItemInfo does: the result is "bin/client.exe".
        Entry file = File("../bin/client.exe", QByteArray(3000, 'c'));
        // This timestamp is given for the local header, which the directory does not repeat. That
        // is why the comparison below leaves the times out.
        file.localExtra = ExtendedTimestamp(1, {1600000000});
        Archive archive;
        archive.entries = {folder, file};
        const QByteArray whole = Build(archive);
        ArchiveHandle handle = open(whole);
        QVERIFY(handle != nullptr);
        ZipItemInfo full[2];
        for (int i = 0; i < 2; ++i)
            QCOMPARE(GetItemInfo(handle, i, &full[i]), ResultOk);
        QCOMPARE(CloseArchive(handle), ResultOk);

        // The same archive with every record's bytes zeroed: only the directory and end record.
        const int directoryAt = whole.indexOf(QByteArray("PK\x01\x02", 4));
        QByteArray sparse = whole;
        // The zeros take up exactly the space of the records. The directory keeps its place, so
        // the offset in the end record still holds.
        sparse.replace(0, directoryAt, QByteArray(directoryAt, '\0'));
        handle = open(sparse);
        QVERIFY(handle != nullptr);
        ZipItemInfo record;
        // Opening does not look at the records, but GetItemInfo does: it finds zeros where the
        // local signature belongs.
        QCOMPARE(GetItemInfo(handle, 1, &record), ResultItemDamaged);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(GetDirectoryItemInfo(handle, i, &record), ResultOk);
            QCOMPARE(record.index, i);
            QCOMPARE(FromW(record.name), FromW(full[i].name));
            QCOMPARE(record.attributes, full[i].attributes);
            QCOMPARE(record.uncompressedSize, full[i].uncompressedSize);
        }
        // The record still holds the answer for index 1, the last pass of the loop.
        QCOMPARE(FromW(record.name), QStringLiteral("bin/client.exe"));
        QCOMPARE(GetDirectoryItemInfo(handle, 2, &record), ResultBadArgument);
        // Unlike in GetItemInfo, -1 is no request for the count here but a bad index.
        QCOMPARE(GetDirectoryItemInfo(handle, -1, &record), ResultBadArgument);
        QCOMPARE(GetDirectoryItemInfo(nullptr, 0, &record), ResultBadArgument);
        QCOMPARE(CloseArchive(handle), ResultOk);
    }

    void missingFileAndNullHandle()
    {
        QVERIFY(OpenArchive(W(m_dir.filePath("missing.zip"))) == nullptr);
        QVERIFY(OpenArchive(W(m_dir.path())) == nullptr); // a folder
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(nullptr, 0, &record), ResultBadArgument);
        QCOMPARE(UnzipItem(nullptr, 0, PTEXT("x")), ResultBadArgument);
        QCOMPARE(SetBaseFolder(nullptr, PTEXT("x")), ResultBadArgument);
        QCOMPARE(CloseArchive(nullptr), ResultBadArgument);
    }

    void openArchiveFile()
    {
        // Both values that can stand for "no file" are refused: CreateFileW returns
        // INVALID_HANDLE_VALUE on failure, while other calls use null.
        QVERIFY(OpenArchiveFile(INVALID_HANDLE_VALUE) == nullptr);
        QVERIFY(OpenArchiveFile(nullptr) == nullptr);

        // The archive is read through the handle: another archive put under the file's name
        // afterwards changes nothing, and closing the archive leaves the handle to its owner.
        const QString path = m_dir.filePath("held.zip");
        // CREATE_NEW fails if the name is taken, so the file is certain to be new.
        // FILE_FLAG_DELETE_ON_CLOSE ties its life to the handle, which stays the test's own until
        // CloseHandle at the end.
        HANDLE file = CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        QVERIFY(file != INVALID_HANDLE_VALUE);
        const QByteArray bytes = Build(Items(3));
        DWORD done = 0;
        QVERIFY(WriteFile(file, bytes.constData(), DWORD(bytes.size()), &done, nullptr));
        QVERIFY(WriteFileBytes(path, Build(Items(5))));
        // The write above left the file pointer at the end of the data. The reader must therefore
        // position the file itself and not count on starting at 0.
        ArchiveHandle handle = OpenArchiveFile(file);
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, -1, &record), ResultOk);
        // 3 is the count of the archive written through the handle; the one written under the name
        // has 5.
        QCOMPARE(record.index, 3);
        QCOMPARE(GetItemInfo(handle, 2, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item2.txt"));
        QCOMPARE(CloseArchive(handle), ResultOk);
        char head[4] = {};
        // Where the reader left the file pointer is not relied on. That the seek and the read
        // succeed shows the handle is still open after CloseArchive.
        QCOMPARE(SetFilePointer(file, 0, nullptr, FILE_BEGIN), DWORD(0));
        QVERIFY(ReadFile(file, head, 4, &done, nullptr));
        QCOMPARE(QByteArray(head, 4), QByteArray("PK\x03\x04"));

        // No archive: no handle, and the file stays open.
        QCOMPARE(SetFilePointer(file, 0, nullptr, FILE_BEGIN), DWORD(0));
        QVERIFY(WriteFile(file, "<html></html>", 13, &done, nullptr));
        // 13 bytes of page and then as many spaces as the archive had bytes overwrite all of it.
        // With fewer, the old end record could survive and the file would still open.
        const QByteArray page(bytes.size(), ' ');
        QVERIFY(WriteFile(file, page.constData(), DWORD(page.size()), &done, nullptr));
        QVERIFY(OpenArchiveFile(file) == nullptr);
        QCOMPARE(SetFilePointer(file, 0, nullptr, FILE_BEGIN), DWORD(0));
        QVERIFY(ReadFile(file, head, 4, &done, nullptr));
        QCOMPARE(QByteArray(head, 4), QByteArray("<htm"));
        // Succeeds because the handle was closed neither by CloseArchive nor by the failed open.
        QVERIFY(CloseHandle(file));
    }

    void indexesAndCursor()
    {
        ArchiveHandle handle = open(Build(Items(8)));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 3, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item3.txt"));

        // -1 gives the count and leaves the cache (item 3) alone.
        QCOMPARE(GetItemInfo(handle, -1, &record), ResultOk);
        QCOMPARE(record.index, 8);
        QCOMPARE(FromW(record.name), QString());
        // The size left from item 3 is cleared too: a request for the count fills in the index and
        // resets the rest of the record.
        QCOMPARE(record.uncompressedSize, 0);
        QCOMPARE(GetItemInfo(handle, 3, &record), ResultOk);
        QCOMPARE(record.index, 3);
        QCOMPARE(FromW(record.name), QString("item3.txt"));

        // Out of range: the record is reset.
        QCOMPARE(GetItemInfo(handle, 8, &record), ResultBadArgument);
        QCOMPARE(record.index, 0);
        QCOMPARE(FromW(record.name), QString());
        QCOMPARE(GetItemInfo(handle, -2, &record), ResultBadArgument);
        QCOMPARE(UnzipItem(handle, 8, PTEXT("x")), ResultBadArgument);
        // For UnzipItem -1 has no special meaning and is refused like any other index out of
        // range.
        QCOMPARE(UnzipItem(handle, -1, PTEXT("x")), ResultBadArgument);

        // Forward, then back: the cursor rewinds.
        QCOMPARE(GetItemInfo(handle, 5, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item5.txt"));
        QCOMPARE(GetItemInfo(handle, 2, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item2.txt"));
        QCOMPARE(record.index, 2);
        // 100 + 2 bytes, as Items makes them. It shows that the data belongs to item 2 and is not
        // left from item 5.
        QCOMPARE(record.uncompressedSize, 102);
        QCOMPARE(GetItemInfo(handle, 7, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item7.txt"));
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        QCOMPARE(FromW(record.name), QString("item0.txt"));
        CloseArchive(handle);
    }

    void itemChecks_data()
    {
        QTest::addColumn<ziptest::Archive>("archive");
        QTest::addColumn<int>("index");
        QTest::addColumn<uint>("result");

        Entry deflated = File("d.txt", "deflated data deflated data");
        QTest::newRow("deflated") << OneEntry(deflated) << 0 << uint(ResultOk);
        QTest::newRow("stored") << OneEntry(File("s.txt", "stored", 0)) << 0 << uint(ResultOk);
        // Methods 0 (stored) and 8 (deflated) are the ones accepted in these tests. Another method
        // fails as soon as the item's record is asked for, not only on unpacking.
        Entry method14 = File("lzma.bin", "not really lzma", 14);
        QTest::newRow("method 14") << OneEntry(method14) << 0 << uint(ResultItemDamaged);

        Entry descriptor = File("dd.txt", "with a data descriptor");
        descriptor.dataDescriptor = true;
        QTest::newRow("local bit 3, zero CRC and sizes") << OneEntry(descriptor) << 0 << uint(ResultOk);
        // The copy keeps the zeros in the local header but loses the flag that explains them.
        // Zeros are accepted only together with bit 3; without it they count as values that differ
        // from the directory.
        Entry noBit3 = descriptor;
        noBit3.localFlags = 0;
        QTest::newRow("zero CRC and sizes without bit 3") << OneEntry(noBit3) << 0 << uint(ResultItemDamaged);

        // Each row from here starts again from the sound entry and changes one local field, while
        // the directory keeps the right value. Without the fresh copy, an earlier change would
        // decide the result of later rows.
        Entry e = deflated;
        e.localSignature = 0x04034b51;
        QTest::newRow("wrong local signature") << OneEntry(e) << 0 << uint(ResultItemDamaged);
        e = deflated;
        e.localMethod = 0;
        QTest::newRow("local method differs") << OneEntry(e) << 0 << uint(ResultItemDamaged);
        e = deflated;
        e.localCrc = 1;
        QTest::newRow("local CRC-32 differs") << OneEntry(e) << 0 << uint(ResultItemDamaged);
        e = deflated;
        e.localCompressedSize = 1;
        QTest::newRow("local compressed size differs") << OneEntry(e) << 0 << uint(ResultItemDamaged);
        e = deflated;
        e.localUncompressedSize = 1;
        QTest::newRow("local uncompressed size differs") << OneEntry(e) << 0 << uint(ResultItemDamaged);
        e = deflated;
        e.localName = "D.TXT"; // same length: names are not compared
        QTest::newRow("local name differs, same length") << OneEntry(e) << 0 << uint(ResultOk);
        e = deflated;
        e.localName = "dd.txt";
        QTest::newRow("local name length differs") << OneEntry(e) << 0 << uint(ResultItemDamaged);

        // A damaged entry: it and every entry behind it cannot be reached; those before can.
        Archive walk = Items(4);
        // Directory entries vary in length, so the start of entry 3 is known only from entry 2.
        // Damage at index 2 therefore cuts off index 3 as well, while index 1 stays within reach.
        walk.entries[2].centralSignature = 0x02014b51;
        QTest::newRow("entry before the damaged one") << walk << 1 << uint(ResultOk);
        QTest::newRow("the damaged entry") << walk << 2 << uint(ResultItemDamaged);
        QTest::newRow("an entry behind the damaged one") << walk << 3 << uint(ResultItemDamaged);
        Archive first = Items(2);
        first.entries[0].centralSignature = 0;
        QTest::newRow("damaged first entry") << first << 0 << uint(ResultItemDamaged);
        Archive countHigh = Items(2);
        // Both counts are raised, because unequal ones would keep the archive from opening. The
        // error then shows only when the walk passes the second entry and finds no further
        // directory signature.
        countHigh.entriesHere = 5;
        countHigh.entriesTotal = 5;
        QTest::newRow("more entries counted than present") << countHigh << 4 << uint(ResultItemDamaged);
        QTest::newRow("an entry present although more are counted") << countHigh << 1 << uint(ResultOk);
    }

    void itemChecks()
    {
        QFETCH(ziptest::Archive, archive);
        QFETCH(int, index);
        QFETCH(uint, result);
        ArchiveHandle handle = open(Build(archive));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(uint(GetItemInfo(handle, index, &record)), result);
        // Asked again, the answer is the same (from the cache or from a new walk).
        QCOMPARE(uint(GetItemInfo(handle, index, &record)), result);
        // Index 0 is where a rewind would lead, so this part is for the later ones. It checks that
        // a result, above all a failed one, does not depend on where the cursor stood before.
        if (index > 0) {
            GetItemInfo(handle, 0, &record); // rewinds the cursor
            QCOMPARE(uint(GetItemInfo(handle, index, &record)), result);
        }
        CloseArchive(handle);
    }

    void localExtraBeyondEnd()
    {
        // The local extra field's length reaches past the end of the file.
        Archive a = OneEntry(File("x.txt", "x", 0));
        QByteArray bytes = Build(a);
        // Local header: the extra field length is at offset 28.
        bytes[28] = char(0xF0);
        bytes[29] = char(0xFF);
        ArchiveHandle handle = open(bytes);
        QVERIFY(handle);
        ZipItemInfo record;
        // The sizes and CRC-32 still match the directory, so the item does not count as damaged.
        // What fails is reading past the end of the file, and that has its own result.
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultReadFailed);
        QCOMPARE(UnzipItem(handle, 0, PTEXT("x.txt")), ResultReadFailed);
        CloseArchive(handle);
    }

    void sanitise_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "dir/file.txt"
                               << "dir/file.txt";
        // A single character with a colon at the start is taken as a drive and removed, and then
        // the separators that follow it.
        QTest::newRow("drive and backslash") << "C:\\Data\\a.txt"
                                             << "Data\\a.txt";
        QTest::newRow("leading slash") << "/etc/x"
                                       << "etc/x";
        QTest::newRow("UNC-like") << "//server/share/f"
                                  << "server/share/f";
        // A parent step removes everything in front of it, not just one folder: the result is "c"
        // and not "a/c".
        QTest::newRow("parent in the middle") << "a/b/../c"
                                              << "c";
        QTest::newRow("a/../b") << "a/../b"
                                << "b";
        QTest::newRow("two parents") << "x/../../y"
                                     << "y";
        QTest::newRow("leading parents") << "../../z"
                                         << "z";
        QTest::newRow("leading parents, backslash") << "..\\..\\z"
                                                    << "z";
        // "a:" goes first, which leaves "b:c" with a new drive at its start, and that goes as
        // well.
        QTest::newRow("colons") << "a:b:c"
                                << "c";
        // A name can end up empty. That is a valid result with length 0.
        QTest::newRow("drive and separators only") << "C:\\/\\"
                                                   << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("mixed pattern \\../") << "a\\../b"
                                             << "b";
        QTest::newRow("mixed pattern /..\\") << "a/..\\b"
                                             << "b";
        QTest::newRow("table order decides, not position") << "p/../q\\..\\r"
                                                           << "r";
        // Removing up to the first step leaves "b\..\c", in which the next step is found, and the
        // result is "c".
        QTest::newRow("first pattern's leftmost occurrence") << "a\\..\\b\\..\\c"
                                                             << "c";
        QTest::newRow("dots that are no step") << "a/..b/...c/.d"
                                               << "a/..b/...c/.d";
        // A step needs a separator on both sides. Here none follows the dots, so nothing is
        // removed.
        QTest::newRow("trailing parent kept as a name") << "a/.."
                                                        << "a/..";
        // Taking out the step leaves "C:/y". Drive and leading separators must be removed after
        // the steps too, or an absolute path would remain.
        QTest::newRow("drive after a step") << "x/../C:/y"
                                            << "y";
        // The leading backslashes go, but then "C:" no longer stands at the start and is kept as
        // part of the name.
        QTest::newRow("device-like prefix") << "\\\\?\\C:\\x"
                                            << "?\\C:\\x";
        QTest::newRow("CJK") << QString::fromUtf8("数据/文件.txt") << QString::fromUtf8("数据/文件.txt");
    }

    void sanitise()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // SanitiseItemName works in place and returns the new length, so it gets a writable copy.
        // The extra unit is for the terminating zero, which the copy below includes.
        QVector<WCHAR> buffer(name.size() + 1);
        std::copy(name.utf16(), name.utf16() + name.size() + 1, buffer.begin());
        const size_t length = SanitiseItemName(buffer.data());
        QCOMPARE(FromW(buffer.data()), expected);
        QCOMPARE(int(length), expected.size());
    }

    void sanitiseIsLinear()
    {
        // 60000 units of parent steps: each removal must not rescan the whole name.
        QString hostile;
        // The pieces join to \..a/..\..a/.. and so on. "\..a" is no step, but "/..\" is, where an
        // odd piece meets the next even one. 15000 pieces and the final "/end" thus make 7500
        // steps, each uncovering another.
        for (int i = 0; i < 15000; ++i)
            hostile += (i % 2) ? "a/.." : "\\..";
        hostile += "/end";
        QVector<WCHAR> buffer(hostile.size() + 1);
        std::copy(hostile.utf16(), hostile.utf16() + hostile.size() + 1, buffer.begin());
        QElapsedTimer timer;
        timer.start();
        SanitiseItemName(buffer.data());
        QVERIFY2(timer.elapsed() < 5000, "sanitising is not linear");
        QVERIFY(!FromW(buffer.data()).contains("../"));
    }

    void names_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<uint>("result");
        QTest::addColumn<QString>("expected");
        QTest::newRow("UTF-8") << QByteArray("\xe5\xae\x89\xe8\xa3\x85/\xe8\xaf\xb4\xe6\x98\x8e.txt") << uint(ResultOk)
                               << QString::fromUtf8("安装/说明.txt");
        // 0x82 on its own is not valid UTF-8. It becomes U+FFFD and the item stays usable; the
        // byte is not looked up in another code page.
        QTest::newRow("code page 437 bytes")
            << QByteArray("caf\x82.txt") << uint(ResultOk) << QString("caf") + QChar(0xFFFD) + ".txt";
        QTest::newRow("sanitised") << QByteArray("../../etc/passwd") << uint(ResultOk) << "etc/passwd";
        // The length is given because the constructor would otherwise stop at the zero byte
        // itself. The reported name ends there.
        QTest::newRow("NUL inside") << QByteArray("abc\0def", 7) << uint(ResultOk) << "abc";
        // The longest name that fits: 259 units and the terminating zero make 260. The limit
        // counts UTF-16 units, not stored bytes, as the next two rows show.
        QTest::newRow("259 bytes") << QByteArray(259, 'n') << uint(ResultOk) << QString(259, 'n');
        // 100 CJK characters: 300 bytes, 100 units.
        QByteArray cjk;
        for (int i = 0; i < 100; ++i)
            cjk += "\xe6\x96\x87";
        QTest::newRow("300 bytes, 100 units") << cjk << uint(ResultOk) << QString(100, QChar(0x6587));
        QTest::newRow("260 bytes, 260 units") << QByteArray(260, 'n') << uint(ResultItemDamaged) << QString();
        // The length is checked after cleaning: 309 stored bytes shrink to the 5 units of "short".
        // Checking first would refuse the item.
        QTest::newRow("long, but short once sanitised")
            << QByteArray(300, 'x') + "/../short" << uint(ResultOk) << "short";
        // The largest length that the header's 16-bit name field can hold.
        QTest::newRow("65535 bytes") << QByteArray(65535, 'n') << uint(ResultItemDamaged) << QString();
    }

    void names()
    {
        QFETCH(QByteArray, stored);
        QFETCH(uint, result);
        QFETCH(QString, expected);
        ArchiveHandle handle = open(Build(OneEntry(File(stored, "data"))));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(uint(GetItemInfo(handle, 0, &record)), result);
        if (result == ResultOk)
            QCOMPARE(FromW(record.name), expected);
        CloseArchive(handle);
    }

    void attributes_data()
    {
        QTest::addColumn<int>("host");
        QTest::addColumn<uint>("external");
        QTest::addColumn<uint>("attributes");
        // For Unix hosts the result comes from the mode: 0x20 is set throughout, a directory adds
        // 0x10, and a missing write permission adds 0x01. So 0100444 gives 0x21 and 040555 gives
        // 0x31.
        QTest::newRow("Unix 0100644") << 3 << (0100644u << 16) << 0x20u;
        QTest::newRow("Unix 0100444") << 3 << (0100444u << 16) << 0x21u;
        QTest::newRow("Unix 040755") << 3 << (040755u << 16) << 0x30u;
        // For a Unix host the low bits 0x17 are ignored. Taken over, they would make the file
        // read-only, hidden, system and a directory.
        QTest::newRow("Unix 0100644 with DOS bits") << 3 << ((0100644u << 16) | 0x17) << 0x20u;
        QTest::newRow("OS X 040555") << 19 << (040555u << 16) << 0x31u;
        QTest::newRow("FAT 0x27") << 0 << 0x27u << 0x27u;
        // For DOS-like hosts the low bits are kept as far as the mask 0x37 allows: read-only,
        // hidden, system, directory and archive. 0x08, 0x40 and 0x80 are dropped.
        QTest::newRow("FAT 0xFF") << 0 << 0xFFu << 0x37u;
        QTest::newRow("Macintosh 0x10") << 7 << 0x10u << 0x10u;
        QTest::newRow("NTFS 0x03") << 11 << 0x03u << 0x03u;
        QTest::newRow("VFAT 0xFFFFFFFF") << 14 << 0xFFFFFFFFu << 0x37u;
        // Read as a Unix mode, the upper 16 bits are 0: no directory and no write permission,
        // hence 0x20 | 0x01. The DOS bit 0x10 in the lower half plays no part.
        QTest::newRow("NTFS numbering 10 is Unix-like") << 10 << 0x10u << 0x21u;
    }

    void attributes()
    {
        QFETCH(int, host);
        QFETCH(uint, external);
        QFETCH(uint, attributes);
        Entry e = File("f", "x");
        e.versionMadeBy = uint16_t((host << 8) | 30);
        e.externalAttributes = external;
        ArchiveHandle handle = open(Build(OneEntry(e)));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        QCOMPARE(record.attributes, attributes);
        CloseArchive(handle);
    }

    void times_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<qint64>("modification"); // -1: the DOS time
        QTest::addColumn<qint64>("access");
        QTest::addColumn<qint64>("creation");
        const qint64 dos = -1;
        QTest::newRow("no extra field") << QByteArray() << dos << dos << dos;
        QTest::newRow("UT flags 0x01") << ExtendedTimestamp(0x01, {1600000000}) << qint64(1600000000) << dos << dos;
        QTest::newRow("UT flags 0x07") << ExtendedTimestamp(0x07, {1600000000, 1500000000, 1400000000})
                                       << qint64(1600000000) << qint64(1500000000) << qint64(1400000000);
        // Stored times follow the order modification, access, creation, but those without a flag
        // take up no space. With flags 0x06 the first stored time is therefore the access time.
        QTest::newRow("UT flags 0x06") << ExtendedTimestamp(0x06, {1500000000, 1400000000}) << dos << qint64(1500000000)
                                       << qint64(1400000000);
        // The stored 32-bit time is signed: -86400 is one day before 1970, not a date in 2106.
        QTest::newRow("UT before 1970") << ExtendedTimestamp(0x01, {-86400}) << qint64(-86400) << dos << dos;
        QByteArray other;
        Put16(other, 0x7875);
        // A block of another kind must be skipped by its size. 300 is 0x012C and needs both bytes
        // of the size field, so reading just the low one would land inside the block.
        Put16(other, 300);
        other += QByteArray(300, '\x01');
        QTest::newRow("UT after a 300-byte block")
            << other + ExtendedTimestamp(0x01, {1234567890}) << qint64(1234567890) << dos << dos;
        // Flags promise three times, the block holds one: only that one is taken.
        QByteArray shortBlock;
        Put16(shortBlock, 0x5455);
        // 5 bytes are the flags and a single time. The 8 zero bytes added below lie where two more
        // times would be, so a reader that trusts the flags alone would report 1970 for access and
        // creation.
        Put16(shortBlock, 5);
        shortBlock.append(char(0x07));
        Put32(shortBlock, 1600000000);
        QTest::newRow("UT block shorter than its flags")
            << shortBlock + QByteArray(8, '\0') << qint64(1600000000) << dos << dos;
        QTest::newRow("only the first UT block counts")
            << ExtendedTimestamp(0x01, {1000000000}) + ExtendedTimestamp(0x07, {1, 2, 3}) << qint64(1000000000) << dos
            << dos;
        // A block whose size runs past the field: a time outside the field is not taken.
        QByteArray runaway;
        Put16(runaway, 0x5455);
        // The block claims 200 bytes, but the field ends after the flags and two of the four bytes
        // of the time. The item stays valid and falls back to the DOS time.
        Put16(runaway, 200);
        runaway.append(char(0x01));
        runaway += "\x01\x02";
        QTest::newRow("UT block running past the field") << runaway << dos << dos << dos;
    }

    void times()
    {
        QFETCH(QByteArray, extra);
        QFETCH(qint64, modification);
        QFETCH(qint64, access);
        QFETCH(qint64, creation);
        Entry e = File("t.txt", "time");
        e.localExtra = extra;
        ArchiveHandle handle = open(Build(OneEntry(e)));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        // The expected fallback comes from the entry's own DOS fields. The rows can therefore mark
        // it with -1 and need not know the date that File sets.
        const qint64 dos = DosLocalToUnix(e.dosDate, e.dosTime);
        QCOMPARE(ToUnix(record.modificationTime), modification == -1 ? dos : modification);
        QCOMPARE(ToUnix(record.accessTime), access == -1 ? dos : access);
        QCOMPARE(ToUnix(record.creationTime), creation == -1 ? dos : creation);
        CloseArchive(handle);
    }

    void dosTimes_data()
    {
        QTest::addColumn<uint>("date");
        QTest::addColumn<uint>("time");
        QTest::addColumn<QDateTime>("expected");
        const auto local = [](int y, int mo, int d, int h, int mi, int s) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
        };
        // A DOS date holds year - 1980, month and day; a DOS time holds hour, minute and half the
        // seconds. 41 is thus 2021 and 10 is second 20.
        QTest::newRow("winter") << uint((41 << 9) | (1 << 5) | 20) << uint((8 << 11) | (15 << 5) | 10)
                                << local(2021, 1, 20, 8, 15, 20);
        // The same clock time as in winter, but two hours ahead of UTC instead of one: 06:15:20
        // UTC here, 07:15:20 UTC there. One fixed offset for both would fail a row.
        QTest::newRow("summer") << uint((41 << 9) | (7 << 5) | 20) << uint((8 << 11) | (15 << 5) | 10)
                                << local(2021, 7, 20, 8, 15, 20);
        QTest::newRow("1980-01-01") << uint((0 << 9) | (1 << 5) | 1) << 0u << local(1980, 1, 1, 0, 0, 0);
        // The latest time the format can hold. It lies beyond the range of 32-bit seconds, even
        // unsigned ones, which end in 2106.
        QTest::newRow("2107-12-31 23:59:58") << uint((127 << 9) | (12 << 5) | 31) << uint((23 << 11) | (59 << 5) | 29)
                                             << local(2107, 12, 31, 23, 59, 58);
        // Not a valid date or time: every field moves to the nearest valid value.
        QTest::newRow("month 0, day 0") << uint((41 << 9) | (0 << 5) | 0) << 0u << local(2021, 1, 1, 0, 0, 0);
        QTest::newRow("month 13") << uint((41 << 9) | (13 << 5) | 5) << 0u << local(2021, 12, 5, 0, 0, 0);
        // The day is limited by the month and year in question: 2021 is no leap year, so the 30th
        // becomes the 28th.
        QTest::newRow("February 30") << uint((41 << 9) | (2 << 5) | 30) << 0u << local(2021, 2, 28, 0, 0, 0);
        // The seconds are limited after doubling: 31 * 2 = 62 becomes 59, an odd value that the
        // stored field could not express.
        QTest::newRow("hour 25, minute 61, second 62")
            << uint((41 << 9) | (3 << 5) | 3) << uint((25 << 11) | (61 << 5) | 31) << local(2021, 3, 3, 23, 59, 59);
    }

    void dosTimes()
    {
        QFETCH(uint, date);
        QFETCH(uint, time);
        QFETCH(QDateTime, expected);
        Entry e = File("d", "d");
        e.dosDate = uint16_t(date);
        e.dosTime = uint16_t(time);
        ArchiveHandle handle = open(Build(OneEntry(e)));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        QCOMPARE(ToUnix(record.modificationTime), expected.toSecsSinceEpoch());
        QCOMPARE(ToUnix(record.accessTime), expected.toSecsSinceEpoch());
        CloseArchive(handle);
    }

    void sizesAndIndex()
    {
        Archive a;
        a.entries.append(File("s", QByteArray(1000, 's'), 0));
        a.entries.append(File("d", QByteArray(1000, 'd'), 8));
        ArchiveHandle handle = open(Build(a));
        QVERIFY(handle);
        ZipItemInfo record;
        QCOMPARE(GetItemInfo(handle, 1, &record), ResultOk);
        QCOMPARE(record.index, 1);
        QCOMPARE(record.uncompressedSize, 1000);
        // The expected size is computed by deflating the same bytes again, so it does not depend
        // on how well the library in use compresses.
        QCOMPARE(record.compressedSize, RawDeflate(QByteArray(1000, 'd')).size());
        QCOMPARE(GetItemInfo(handle, 0, &record), ResultOk);
        // A stored item takes up as many bytes as it holds. Asking for item 0 after item 1 also
        // shows that no size is left over from the deflated one.
        QCOMPARE(record.compressedSize, 1000);
        CloseArchive(handle);
    }
};

// Runs the tests without creating an application object; none of them needs an event loop.
QTEST_APPLESS_MAIN(tst_ZipReader)
#include "tst_zipreader.moc"
