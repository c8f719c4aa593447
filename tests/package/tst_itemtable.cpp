// The item table: written by the signing tool into Info-ZIP archives (with and without data
// descriptors), read by other zip tools and our reader as before, checked from the tail alone,
// and refused for every change and every mix of forms that does not agree.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "demokey.h"
#include "package/contentdigest.h"
#include "package/itemtable.h"
#include "package/packagesignature.h"
#include "package/recordcheck.h"
#include "testfiles.h"
#include "zip/unzip.h"

using ItemTable::Verdict;

// Checks the signed item table on packages that Info-ZIP's zip builds from a small folder. makeZip
// gives the archive, AddItemTable writes the table into it, SignPackage then signs the whole, and
// ItemTable::Verify runs on the tail or on all of the bytes. The order matters: the whole-file
// signature covers the table, so the table has to go in first. The two key pairs come from
// initTestCase and are shared, while each test works in a temporary folder of its own. A verified
// table also drives RecordCheck, which takes a package piece by piece.
Q_DECLARE_METATYPE(ItemTable::Verdict)

class tst_ItemTable : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before the first test, and runs a slot ending in _data to fill the rows for
    // the slot of the same name.
    void initTestCase();
    void tableDescribesEveryRecord_data();
    void tableDescribesEveryRecord();
    void packageStaysAnOrdinaryZip();
    void refusals_data();
    void refusals();
    void everyByteOfTheTailIsBound();
    void signingToolWritesTableByDefault();
    void recordsCheckedAsTheyArrive_data();
    void recordsCheckedAsTheyArrive();

private:
    // An Info-ZIP archive of a small client folder; `streamed` makes it write to a pipe, so
    // every item gets a data descriptor.
    QString makeZip(const QString &dir, bool streamed = false);
    // The pair whose secret half signs the block and whose public half checks it, apart from the
    // rows that ask for the other pair and the test of the tool with the demo key.
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    // An unrelated signer, there to bring about the WrongKey verdicts in refusals.
    QByteArray m_otherPublicKey;
    QByteArray m_otherSecretKey;
};

void tst_ItemTable::initTestCase()
{
    // The verdict column of refusals_data holds this type: Q_DECLARE_METATYPE makes it known at
    // compile time, this call at run time.
    qRegisterMetaType<Verdict>();
    PackageSignature::GenerateKeyPair(&m_publicKey, &m_secretKey);
    PackageSignature::GenerateKeyPair(&m_otherPublicKey, &m_otherSecretKey);
}

// Returns the path of the new archive, or an empty string if zip did not exit with 0, so callers
// test isEmpty(). The archive lies next to the content folder and not in it, so that zip does not
// pack its own output.
QString tst_ItemTable::makeZip(const QString &dir, bool streamed)
{
    const QString content = dir + QStringLiteral("/content");
    // The empty folder adds an item whose name ends in "/" and which has no content.
    QDir().mkpath(content + QStringLiteral("/sub/empty"));
    // Each number is i * 7919 modulo 10007, so the text begins "0,7919,5831,". It repeats after
    // 10007 numbers, 48932 bytes, which is more than the 32 KiB deflate looks back. The packed
    // item therefore stays large, and recordsCheckedAsTheyArrive can damage a byte 5000 bytes into
    // its record.
    QByteArray big;
    for (int i = 0; i < 40000; ++i)
        big += QByteArray::number(i * 7919 % 10007) + ',';
    WriteTestFile(content + QStringLiteral("/hollyvane.exe"), big);
    WriteTestFile(content + QStringLiteral("/sub/notes.txt"), "notes\n");
    // A file without content, the other case beside folders where the content digest is that of no
    // bytes.
    WriteTestFile(content + QStringLiteral("/sub/zero.dat"), QByteArray());
    const QString zip = dir + QStringLiteral("/package.zip");
    // zip updates an archive that exists instead of starting afresh. A second call for the same
    // folder would otherwise keep the old items and comment.
    QFile::remove(zip);
    if (!streamed) {
        // Run inside the content folder on ".", so that the names in the archive are relative,
        // such as sub/notes.txt.
        if (RunProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zip, QStringLiteral(".")},
                       nullptr, content)
            != 0)
            return QString();
        return zip;
    }
    QByteArray output;
    // The pipe to cat is what matters: zip cannot seek back in a pipe to fill in sizes and
    // checksums in the local headers, so it writes them after the data. With its output redirected
    // straight to a file it could seek.
    if (RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("zip -q -r - . | cat > '%1'").arg(zip)},
                   &output, content)
        != 0)
        return QString();
    return zip;
}

void tst_ItemTable::tableDescribesEveryRecord_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<QString>("version");
    QTest::newRow("sizes in the local headers, versioned") << false << QStringLiteral("1.0.25");
    QTest::newRow("data descriptors, versioned") << true << QStringLiteral("2.3");
    QTest::newRow("no version") << false << QString();
}

// Follows one package through its whole life: table added, signed, checked from the tail, each
// digest compared with one worked out here from the raw bytes, and then signed a second time.
void tst_ItemTable::tableDescribesEveryRecord()
{
    QFETCH(bool, streamed);
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), streamed);
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(ItemTable::AddItemTable(zip, m_secretKey, version, &error), qPrintable(error));
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, version), qPrintable(error));
    // The whole-file signature covers the table and verifies as before.
    QString signedVersion;
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey, &signedVersion), PackageSignature::Verdict::Valid);
    QCOMPARE(signedVersion, version);

    const QByteArray package = ReadTestFile(zip);
    // A short tail asks for exactly the directory and what follows it.
    ItemTable::Table table;
    // Verify answers NeedMore when the tail does not reach back to the directory, and puts here
    // how many bytes from the end it wants.
    qint64 needed = 0;
    QCOMPARE(ItemTable::Verify(package.right(400), package.size(), m_publicKey, &table, &needed), Verdict::NeedMore);
    // Above 400, as those bytes were not enough, and below the whole, as the item data is not
    // needed for the table.
    QVERIFY(needed > 400 && needed < package.size());
    QCOMPARE(ItemTable::Verify(package.right(static_cast<int>(needed)), package.size(), m_publicKey, &table),
             Verdict::Valid);
    QCOMPARE(table.version, version);
    QCOMPARE(table.packageSize, package.size());

    // Every record digest is that of the bytes from its local header to its next record (the
    // records follow each other), every content digest that of the source file.
    QCOMPARE(table.items.size(), 5); // hollyvane.exe, sub/, sub/empty/, sub/notes.txt, sub/zero.dat
    // The directory may list the items in another order than their records lie in the file, so the
    // starts are sorted first. The directory's own offset goes last and serves as the end of the
    // last record.
    QVector<quint32> starts;
    for (const ItemTable::Item &item : qAsConst(table.items))
        starts.append(item.recordOffset);
    std::sort(starts.begin(), starts.end());
    starts.append(table.directoryOffset);
    for (const ItemTable::Item &item : qAsConst(table.items)) {
        // With starts {0, 70, 140, ...} the item at 70 is found at position 1, and its record has
        // to end at 140, the start at position 2. This leaves no gap and no overlap between
        // records.
        const int next = starts.indexOf(item.recordOffset) + 1;
        QCOMPARE(item.recordOffset + item.recordSize, starts.at(next));
        ContentDigest record;
        // The bytes hashed are the local header, the data and, in the streamed package, the data
        // descriptor, because the record runs up to the next one.
        record.Add(package.constData() + item.recordOffset, item.recordSize);
        QCOMPARE(item.recordDigest, record.Final());
        const QString source = dir.path() + QStringLiteral("/content/") + QString::fromUtf8(item.name);
        // Nothing is added to this digest, so Final() gives the value for zero bytes, which is
        // what a folder's item must carry.
        ContentDigest empty;
        QCOMPARE(item.contentDigest, item.name.endsWith('/') ? empty.Final() : ContentDigest::OfFile(source));
    }

    // Signing again replaces the table rather than adding a second one.
    QVERIFY2(ItemTable::AddItemTable(zip, m_secretKey, version, &error), qPrintable(error));
    // The table lies in bytes the whole-file signature covers, so the package is signed again
    // after the table was written.
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, version), qPrintable(error));
    const QByteArray again = ReadTestFile(zip);
    // Same version, same items: the size can stay equal only if the old table and the old block
    // made way for the new ones.
    QCOMPARE(again.size(), package.size());
    QCOMPARE(ItemTable::Verify(again, again.size(), m_publicKey, nullptr), Verdict::Valid);
}

// Runs three foreign zip tools and the project's own reader over a package with a table and a
// version, to show that the additions stay within what the zip format allows.
void tst_ItemTable::packageStaysAnOrdinaryZip()
{
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path());
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(ItemTable::AddItemTable(zip, m_secretKey, QStringLiteral("1.0.25"), &error), qPrintable(error));
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, QStringLiteral("1.0.25")), qPrintable(error));

    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-t"), zip}, &output), 0);
    // The signature block is the archive comment, which unzip prints before it tests the items.
    QVERIFY2(output.contains("No errors detected") && output.contains("HVSIG2 ed25519ph key="), output.constData());
    QVERIFY2(!output.contains("warning"), output.constData());
    QCOMPARE(RunProgram(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), zip}, &output), 0);
    QVERIFY2(output.contains("sub/notes.txt"), output.constData());
    // testzip() reads each item, compares its CRC and returns the name of the first bad one, or
    // None. The count printed at the end is compared below.
    QCOMPARE(RunProgram(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1])\n"
                                        "assert z.testzip() is None\n"
                                        "print(len(z.infolist()))\n"),
                         zip},
                        &output),
             0);
    QCOMPARE(output.trimmed(), QByteArray("5"));

    // Our reader: the same items, and the content as packed.
    ArchiveHandle archive = OpenArchive(reinterpret_cast<const WCHAR *>(zip.utf16()));
    QVERIFY(archive);
    const QString out = dir.path() + QStringLiteral("/out");
    QDir().mkpath(out);
    SetBaseFolder(archive, reinterpret_cast<const WCHAR *>(out.utf16()));
    ZipItemInfo info {};
    // Index -1 asks about the archive as a whole, and info.index then holds the number of items.
    QCOMPARE(GetItemInfo(archive, -1, &info), ResultOk);
    const int count = info.index;
    QCOMPARE(count, 5);
    // Items are taken in ascending order, each extracted under its own name below the base folder
    // set above.
    for (int index = 0; index < count; ++index) {
        QCOMPARE(GetItemInfo(archive, index, &info), ResultOk);
        QCOMPARE(UnzipItem(archive, index, info.name), ResultOk);
    }
    CloseArchive(archive);
    QCOMPARE(ReadTestFile(out + QStringLiteral("/hollyvane.exe")),
             ReadTestFile(dir.path() + QStringLiteral("/content/hollyvane.exe")));
}

void tst_ItemTable::refusals_data()
{
    // How the package is signed, what is changed afterwards, and the verdict.
    QTest::addColumn<QString>("tableVersion"); // "-" for no table
    QTest::addColumn<QString>("blockVersion");
    // The table and the block are signed separately, so a package can carry a table from one
    // signer and a block from another. This column makes such a package; the next one changes the
    // key used for checking.
    QTest::addColumn<bool>("tableWithOtherKey");
    QTest::addColumn<bool>("verifyWithOtherKey");
    QTest::addColumn<QByteArray>("change"); // "content", "signature", "size", "truncate" or ""
    QTest::addColumn<Verdict>("verdict");

    const QString v = QStringLiteral("1.0.5");
    QTest::newRow("as signed") << v << v << false << false << QByteArray() << Verdict::Valid;
    // The table's signature covers the digests, so a changed digest shows as a bad signature and
    // not as a malformed table.
    QTest::newRow("content digest changed")
        << v << v << false << false << QByteArray("content") << Verdict::BadSignature;
    QTest::newRow("signature changed") << v << v << false << false << QByteArray("signature") << Verdict::BadSignature;
    QTest::newRow("package size differs") << v << v << false << false << QByteArray("size") << Verdict::Malformed;
    QTest::newRow("directory cut short") << v << v << false << false << QByteArray("truncate") << Verdict::Malformed;
    QTest::newRow("trusted key is another") << v << v << false << true << QByteArray() << Verdict::WrongKey;
    QTest::newRow("table of another key, block of ours")
        << v << v << true << false << QByteArray() << Verdict::WrongKey;
    // Both signatures are made with our key here. Only the comparison of the two versions can find
    // that table and block do not belong together.
    QTest::newRow("versions differ") << v << QStringLiteral("1.0.6") << false << false << QByteArray()
                                     << Verdict::Disagrees;
    QTest::newRow("table versioned, block without")
        << v << QString() << false << false << QByteArray() << Verdict::Disagrees;
    QTest::newRow("table without version, block with")
        << QString() << v << false << false << QByteArray() << Verdict::Disagrees;
    // "-" is needed as a mark of its own because an empty version already means a table without a
    // version.
    QTest::newRow("no table") << QStringLiteral("-") << v << false << false << QByteArray() << Verdict::NoTable;
}

// Signs as the row says, changes the finished bytes in memory, and checks them. The file on disk
// is not touched again.
void tst_ItemTable::refusals()
{
    QFETCH(QString, tableVersion);
    QFETCH(QString, blockVersion);
    QFETCH(bool, tableWithOtherKey);
    QFETCH(bool, verifyWithOtherKey);
    QFETCH(QByteArray, change);
    QFETCH(Verdict, verdict);

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path());
    QVERIFY(!zip.isEmpty());
    QString error;
    if (tableVersion != QLatin1String("-"))
        QVERIFY2(ItemTable::AddItemTable(zip, tableWithOtherKey ? m_otherSecretKey : m_secretKey, tableVersion, &error),
                 qPrintable(error));
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, blockVersion), qPrintable(error));
    QByteArray package = ReadTestFile(zip);
    qint64 size = package.size();

    // The second item's field: "HV", 69, form 1, record size, record digest, content digest.
    const QByteArray fieldHead("\x48\x56\x45\x00\x01", 5);
    // The field that carries the signature is longer, so this pattern passes it by. The search
    // takes the second field of the plain size, or gives -1.
    const int second = package.indexOf(fieldHead, package.indexOf(fieldHead) + 1);
    if (change == "content") {
        // Behind the 5 bytes of the head come 4 of record size and 32 of record digest, so offset
        // 41 is the first byte of the content digest.
        QVERIFY(second > 0);
        package[second + 5 + 4 + 32] = char(package[second + 5 + 4 + 32] ^ 1);
    } else if (change == "signature") {
        // The first entry's field ends with the signature.
        const int first = package.indexOf(QByteArray("\x48\x56", 2) + char(69 + 8 + 1 + tableVersion.size() + 64));
        QVERIFY(first > 0);
        // For version "1.0.5" the field has 4 + 147 bytes and its last 64 are the signature,
        // starting at 87. The byte changed is at 87 + 10 = 97.
        const int at = first + 4 + 69 + 8 + 1 + tableVersion.size() + 10;
        package[at] = char(package[at] ^ 0x80);
    } else if (change == "size") {
        package.prepend('x');
        // The size given to Verify has to follow the longer data. What no longer fits are the
        // offsets and the size written when the package had one byte less.
        size += 1;
    } else if (change == "truncate") {
        // The end record claims one entry more than the directory holds.
        const int end = package.size() - 22 - PackageSignature::VersionedBlockSize - blockVersion.size();
        package[end + 8] = char(package[end + 8] + 1);
        package[end + 10] = char(package[end + 10] + 1);
    }
    QCOMPARE(ItemTable::Verify(package, size, verifyWithOtherKey ? m_otherPublicKey : m_publicKey, nullptr), verdict);
}

// Changes the tail byte by byte and expects each changed copy to be refused.
void tst_ItemTable::everyByteOfTheTailIsBound()
{
    // Any byte of the directory, the end record or the block changed (in any bit) is refused,
    // except the digits of the whole-file signature, which only the whole file can check.
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path());
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(ItemTable::AddItemTable(zip, m_secretKey, QStringLiteral("3.1"), &error), qPrintable(error));
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, QStringLiteral("3.1")), qPrintable(error));
    const QByteArray package = ReadTestFile(zip);
    ItemTable::Table table;
    // This first check of the unchanged package also yields directoryOffset, where the tail
    // begins.
    QCOMPARE(ItemTable::Verify(package, package.size(), m_publicKey, &table), Verdict::Valid);
    const QByteArray tail = package.mid(static_cast<int>(table.directoryOffset));
    // The block ends with the 64-byte signature as 128 hex digits, which are left out of the loop.
    const int digitsAt = tail.size() - 128;
    for (int at = 0; at < digitsAt; ++at) {
        // The lowest and the highest bit stand in for all eight, which keeps it to two checks per
        // byte.
        for (const char bit : {char(0x01), char(0x80)}) {
            QByteArray changed = tail;
            changed[at] = static_cast<char>(changed[at] ^ bit);
            // Only the tail is passed, but the size is that of the whole package, since the
            // offsets count from its start.
            const Verdict verdict = ItemTable::Verify(changed, package.size(), m_publicKey, nullptr);
            // Which refusal comes back depends on the field that was hit, so the test asks only
            // that it is not Valid.
            QVERIFY2(verdict != Verdict::Valid, qPrintable(QStringLiteral("byte %1 of %2").arg(at).arg(tail.size())));
        }
    }
}

// Runs the built signing tool as a program, first with its defaults and then with the table
// switched off.
void tst_ItemTable::signingToolWritesTableByDefault()
{
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path());
    QVERIFY(!zip.isEmpty());
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--version"), QStringLiteral("1.2"), QStringLiteral(HV_DEMO_SECRET_KEY), zip},
                        &output),
             0);
    const QByteArray demoKey = DemoPublicKey();
    QByteArray package = ReadTestFile(zip);
    ItemTable::Table table;
    QCOMPARE(ItemTable::Verify(package, package.size(), demoKey, &table), Verdict::Valid);
    QCOMPARE(table.version, QStringLiteral("1.2"));
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}, &output),
             0);

    // makeZip builds a new unsigned archive at the same path, so `zip` still names the file to
    // read afterwards.
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--no-item-table"), QStringLiteral("--version"), QStringLiteral("1.2"),
                         QStringLiteral(HV_DEMO_SECRET_KEY), makeZip(dir.path())},
                        &output),
             0);
    package = ReadTestFile(zip);
    QCOMPARE(ItemTable::Verify(package, package.size(), demoKey, nullptr), Verdict::NoTable);
}

// No application object is created, as nothing here needs an event loop. The .moc include follows
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(tst_ItemTable)
#include "tst_itemtable.moc"

void tst_ItemTable::recordsCheckedAsTheyArrive_data()
{
    // The package in pieces of `piece` bytes (0: all at once); a byte changed at `damage` (-1: none), counted from
    // the start of hollyvane.exe's record (the first and largest).
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("damage");
    QTest::newRow("all at once") << 0 << -1;
    QTest::newRow("byte by byte") << 1 << -1;
    QTest::newRow("odd pieces") << 777 << -1;
    // Offset 3 is the last byte of the "PK" mark that opens the local header.
    QTest::newRow("first record's header damaged") << 4096 << 3;
    // With pieces of 1000 bytes the damaged byte arrives several pieces after the record began, so
    // the digest has to be carried across them.
    QTest::newRow("first record's data damaged") << 1000 << 5000;
}

// Feeds a package to RecordCheck in pieces against a table that was verified beforehand, and
// watches when each record is reported.
void tst_ItemTable::recordsCheckedAsTheyArrive()
{
    QFETCH(int, piece);
    QFETCH(int, damage);
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path());
    QString error;
    QVERIFY2(ItemTable::AddItemTable(zip, m_secretKey, QString(), &error), qPrintable(error));
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    QByteArray package = ReadTestFile(zip);
    ItemTable::Table table;
    QCOMPARE(ItemTable::Verify(package, package.size(), m_publicKey, &table), Verdict::Valid);
    // Zero stands for the whole package. Left at 0, the loop below would not move on.
    if (piece == 0)
        piece = package.size();
    // Looked up by name, as the table's order is not taken for granted. The index is what
    // MismatchedItem() must return.
    int first = -1;
    for (int index = 0; index < table.items.size(); ++index) {
        if (table.items.at(index).name == "hollyvane.exe")
            first = index;
    }
    QVERIFY(first >= 0);
    // The damage is done after Verify, so the table still describes the original bytes.
    if (damage >= 0) {
        const int at = static_cast<int>(table.items.at(first).recordOffset) + damage;
        package[at] = static_cast<char>(package[at] ^ 1);
    }

    // Each record is reported once, when the byte that ends it has been given, and not before.
    RecordCheck check(table);
    QVector<int> reported;
    bool accepted = true;
    for (qint64 at = 0; at < package.size() && accepted; at += piece) {
        // The last piece is shorter when the size is no multiple of `piece`.
        const qint64 size = qMin<qint64>(piece, package.size() - at);
        accepted = check.Add(at, package.constData() + at, size, [&](int index) {
            const ItemTable::Item &item = table.items.at(index);
            // The record's end has to lie within the piece just given. For the piece from 777 to
            // 1554, an end at 1554 belongs to it and an end at 777 belonged to the one before. A
            // failing QVERIFY leaves just the lambda, but the test still counts as failed.
            QVERIFY(item.recordOffset + item.recordSize <= at + size);
            QVERIFY(item.recordOffset + item.recordSize > at);
            reported.append(index);
        });
    }
    if (damage >= 0) {
        QVERIFY(!accepted);
        QCOMPARE(check.MismatchedItem(), first);
        // A damaged record must not be reported as good, although its last byte may have arrived.
        QVERIFY(!reported.contains(first));
        QVERIFY(!check.Complete());
        // Nothing more is taken once a record failed.
        QVERIFY(!check.Add(check.Position(), package.constData(), 1, nullptr));
        return;
    }
    QVERIFY(accepted);
    QVERIFY(check.Complete());
    QCOMPARE(check.MismatchedItem(), -1);
    // As many reports as items; together with the range checks above, this means one report for
    // each record.
    QCOMPARE(reported.size(), table.items.size());
    // Bytes that do not follow on are refused.
    RecordCheck gap(table);
    // A new check expects offset 0, so a piece that begins at 10 is turned down even though its
    // bytes are genuine.
    QVERIFY(!gap.Add(10, package.constData() + 10, 100, nullptr));
}
