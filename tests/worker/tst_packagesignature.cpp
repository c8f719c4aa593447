// Package signatures: signing, checking every kind of change, other zip tools on signed
// packages, the key files and the two signing tools.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "hollyvane/config.h"
#include "testfiles.h"
#include "worker/packagesignature.h"

using PackageSignature::Verdict;

// Lets a Verdict travel in the test tables, since addColumn and QFETCH need a declared metatype.
// It has to stand at global scope and before the first use of Verdict as a column.
Q_DECLARE_METATYPE(PackageSignature::Verdict)

class tst_PackageSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void versionedBlocks_data();
    void versionedBlocks();
    void versions_data();
    void versions();
    void signedPackageOpensInZipTools();
    void signingReplacesAnyComment();
    void signingRefusesWhatIsNoArchive();
    void largePackageIsStreamed();
    void secretKeyFiles();
    void toolsAndDemoKey();

private:
    // A zip made by Info-ZIP with two deflated files and a folder, in `dir`.
    QString makeZip(const QString &dir, const QString &name, const QString &comment = QString());
    // The verdict of a Verifier fed the file in pieces of `pieceSize` bytes.
    Verdict streamedVerdict(const QString &path, int pieceSize, QString *version = nullptr);

    QTemporaryDir m_dir;
    // The first pair is the one the checks trust. The other pair is just as well-formed, so a
    // package signed with it shows the wrong key and not a broken signature.
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    QByteArray m_otherPublicKey;
    QByteArray m_otherSecretKey;
};

// Runs once before the other tests, which share these keys. Fresh pairs are made on each run, so
// no test may rely on a fixed key or key id.
void tst_PackageSignature::initTestCase()
{
    qRegisterMetaType<Verdict>();
    PackageSignature::GenerateKeyPair(&m_publicKey, &m_secretKey);
    PackageSignature::GenerateKeyPair(&m_otherPublicKey, &m_otherSecretKey);
    // The public half must be derivable from the secret key alone, as the demo key check further
    // down relies on it too.
    QCOMPARE(PackageSignature::PublicKeyOf(m_secretKey), m_publicKey);
}

// Returns the path of the new zip, or an empty string if the zip program fails, so callers check
// for that before they go on. The content folder lies beside the zip and not around it, which
// keeps the archive from packing itself.
QString tst_PackageSignature::makeZip(const QString &dir, const QString &name, const QString &comment)
{
    const QString content = dir + QStringLiteral("/content");
    QDir().mkpath(content + QStringLiteral("/sub"));
    // The long run of one letter deflates well, and the "end" behind it lets a reader show that it
    // unpacked the item to its last byte.
    WriteTestFile(content + QStringLiteral("/hollyvane.exe"), QByteArray(5000, 'h') + "end");
    WriteTestFile(content + QStringLiteral("/sub/notes.txt"), "notes\n");
    const QString zip = dir + QLatin1Char('/') + name;
    // The zip program updates an archive that already exists, so an old one has to go first.
    QFile::remove(zip);
    // Run from inside the content folder with "." as its argument, so the names stored are
    // relative, such as sub/notes.txt.
    if (RunProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zip, QStringLiteral(".")},
                   nullptr, content)
        != 0)
        return QString();
    if (!comment.isEmpty()) {
        QProcess process;
        process.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-z"), zip});
        // With -z the program takes the comment from standard input up to a line holding a single
        // dot. Closing the channel then tells it that no more input follows.
        process.write(comment.toUtf8() + "\n.\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QString();
    }
    return zip;
}

// Gives the streaming counterpart of VerifyPackage, with m_publicKey as the trusted key. The last
// piece is cut to what is left: 2500 bytes in pieces of 1000 go in as 1000, 1000 and 500.
Verdict tst_PackageSignature::streamedVerdict(const QString &path, int pieceSize, QString *version)
{
    const QByteArray bytes = ReadTestFile(path);
    PackageSignature::PackageVerifier verifier;
    for (int at = 0; at < bytes.size(); at += pieceSize)
        verifier.Add(bytes.constData() + at, qMin(pieceSize, bytes.size() - at));
    return verifier.Finish(m_publicKey, version);
}

// The change column is a small language read by verdicts(): "flip:where" inverts one bit,
// "set:where:value" writes a character, and a plain word stands for a change of the whole file.
// The expected verdicts separate a block that is malformed or out of place (NotSigned) from a
// well-formed one that does not match the bytes (BadSignature).
void tst_PackageSignature::verdicts_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<Verdict>("expected");

    QTest::newRow("untouched") << QStringLiteral("none") << Verdict::Valid;
    QTest::newRow("first byte") << QStringLiteral("flip:0") << Verdict::BadSignature;
    QTest::newRow("middle byte") << QStringLiteral("flip:middle") << Verdict::BadSignature;
    // Offsets 8 and 16 lie inside the end record, so these two rows show that the signature covers
    // the record too and not just the items before it.
    QTest::newRow("end record entry count") << QStringLiteral("flip:end+8") << Verdict::BadSignature;
    QTest::newRow("end record directory offset") << QStringLiteral("flip:end+16") << Verdict::BadSignature;
    // With the length off by one, the comment no longer ends where the file ends, so no block is
    // found.
    QTest::newRow("comment length") << QStringLiteral("flip:end+20") << Verdict::NotSigned;
    QTest::newRow("signature digit") << QStringLiteral("set:last:0") << Verdict::BadSignature;
    // Hex digits in the block must be lower case, which leaves one way to write a given signature.
    QTest::newRow("upper-case digit") << QStringLiteral("set:last:A") << Verdict::NotSigned;
    QTest::newRow("not a hex digit") << QStringLiteral("set:last:g") << Verdict::NotSigned;
    QTest::newRow("magic") << QStringLiteral("set:block:h") << Verdict::NotSigned;
    QTest::newRow("key id") << QStringLiteral("set:keyid:0") << Verdict::WrongKey;
    QTest::newRow("byte appended") << QStringLiteral("append") << Verdict::NotSigned;
    // The second copy's end record and block still close the file and are found, but the first
    // copy now stands in front of the bytes that were signed.
    QTest::newRow("signed package twice over") << QStringLiteral("double") << Verdict::BadSignature;
    // The comment length now promises one byte more than the file has.
    QTest::newRow("last byte cut") << QStringLiteral("truncate") << Verdict::NotSigned;
    QTest::newRow("unsigned") << QStringLiteral("unsigned") << Verdict::NotSigned;
    QTest::newRow("other key") << QStringLiteral("other-key") << Verdict::WrongKey;
    QTest::newRow("no zip at all") << QStringLiteral("html") << Verdict::NotAnArchive;
    QTest::newRow("empty file") << QStringLiteral("empty") << Verdict::NotAnArchive;
    QTest::newRow("missing file") << QStringLiteral("missing") << Verdict::Unreadable;
}

void tst_PackageSignature::verdicts()
{
    QFETCH(QString, change);
    QFETCH(Verdict, expected);

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    // Kept from before signing, because SignPackage changes the file in place.
    const QByteArray unsigned_ = ReadTestFile(zip);
    QString error;
    // Checking below uses m_publicKey in every row, so signing with the other secret key is all it
    // takes to get WrongKey.
    const QByteArray &key = change == QLatin1String("other-key") ? m_otherSecretKey : m_secretKey;
    QVERIFY2(PackageSignature::SignPackage(zip, key, &error), qPrintable(error));

    QByteArray bytes = ReadTestFile(zip);
    // The file ends with the 22-byte end record and then the block as its comment, so both offsets
    // are counted back from the end. They hold for the signed bytes, before the change below is
    // made.
    const int end = bytes.size() - 22 - PackageSignature::SignatureBlockSize;
    const int block = end + 22;
    // Guards the offsets: if the block's size ever changed, the rows would otherwise alter the
    // wrong bytes.
    QCOMPARE(bytes.mid(block, 6), QByteArray("HVSIG1"));
    const QStringList parts = change.split(QLatin1Char(':'));
    if (parts.at(0) == QLatin1String("flip")) {
        const QString where = parts.at(1);
        // "end+16" loses its first four characters and gives 16, so the offset is end + 16. A
        // plain number counts from the start of the file.
        const int offset = where == QLatin1String("middle") ? bytes.size() / 2
            : where.startsWith(QLatin1String("end+"))       ? end + where.mid(4).toInt()
                                                            : where.toInt();
        bytes[offset] = char(bytes.at(offset) ^ 0x01);
    } else if (parts.at(0) == QLatin1String("set")) {
        // Anything but "last" and "block" means the first digit of the key id. It is 21 bytes into
        // the block, the length of "HVSIG1 ed25519ph key=".
        const int offset = parts.at(1) == QLatin1String("last") ? bytes.size() - 1
            : parts.at(1) == QLatin1String("block")             ? block
                                                                : block + 21;
        // If the byte already holds the wanted value, the next character is taken. A "0" then
        // becomes "1", which is still a digit, and a "g" becomes "h", which still is none, so the
        // row keeps its meaning.
        const char value = parts.at(2).at(0).toLatin1();
        // Make sure the byte really changes.
        bytes[offset] = bytes.at(offset) == value ? char(value + 1) : value;
    } else if (change == QLatin1String("append")) {
        bytes.append('x');
    } else if (change == QLatin1String("double")) {
        bytes += bytes;
    } else if (change == QLatin1String("truncate")) {
        bytes.chop(1);
    } else if (change == QLatin1String("unsigned")) {
        bytes = unsigned_;
    } else if (change == QLatin1String("html")) {
        bytes = "<html><body>302 Found</body></html>\n";
    } else if (change == QLatin1String("empty")) {
        bytes.clear();
    }
    QVERIFY(WriteTestFile(zip, bytes));
    // Only VerifyPackage can meet a missing file. A verifier that is fed bytes has no such case,
    // so the test ends before the streaming part.
    if (change == QLatin1String("missing"))
        QVERIFY(QFile::remove(zip));

    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), expected);

    // The same verdict from the bytes as they go by, in pieces of any size.
    if (change == QLatin1String("missing"))
        return;
    // Single bytes split the end record and the block at every place. 22 + 65535 is the longest
    // tail a zip can have, an end record with the largest comment its 16-bit length allows, and 1
    // << 20 takes the whole package in one call. For the empty file Add is not called at all, and
    // Finish must still answer.
    for (const int piece : {1, 171, 22 + 65535, 1 << 20}) {
        PackageSignature::PackageVerifier verifier;
        for (int at = 0; at < bytes.size(); at += piece)
            verifier.Add(bytes.constData() + at, qMin(piece, bytes.size() - at));
        QCOMPARE(verifier.Size(), qint64(bytes.size()));
        QCOMPARE(verifier.Finish(m_publicKey), expected);
    }
}

// Here the signed version is part of the block. The rows change the block alone and leave the
// archive as it was, so a BadSignature shows that the version text is under the signature as well.
void tst_PackageSignature::versionedBlocks_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("change");
    QTest::addColumn<Verdict>("expected");

    QTest::newRow("untouched") << QStringLiteral("1.0.25") << QString() << Verdict::Valid;
    // This version has 32 characters, the longest accepted; versions_data() has the row with 33.
    QTest::newRow("longest version") << QStringLiteral("1.2.3.4.5.6.7.8.9.10.11.12.13.14") << QString()
                                     << Verdict::Valid;
    QTest::newRow("one-digit version") << QStringLiteral("7") << QString() << Verdict::Valid;
    QTest::newRow("version raised, same length")
        << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.29") << Verdict::BadSignature;
    QTest::newRow("version lengthened") << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.250")
                                        << Verdict::BadSignature;
    // Rewritten as a well-formed block of the kind without a version, it must still fail, so a
    // version cannot be stripped from a signed package.
    QTest::newRow("version dropped for HVSIG1")
        << QStringLiteral("1.0.25") << QStringLiteral("HVSIG1") << Verdict::BadSignature;
    // A text that is no version makes the block malformed, so it is refused before the signature
    // matters.
    QTest::newRow("not a version") << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.2x") << Verdict::NotSigned;
    QTest::newRow("empty version") << QStringLiteral("1.0.25") << QStringLiteral("ver=") << Verdict::NotSigned;
    QTest::newRow("key id") << QStringLiteral("1.0.25") << QStringLiteral("key=0") << Verdict::WrongKey;
    QTest::newRow("signature digit") << QStringLiteral("1.0.25") << QStringLiteral("last") << Verdict::BadSignature;
}

void tst_PackageSignature::versionedBlocks()
{
    QFETCH(QString, version);
    QFETCH(QString, change);
    QFETCH(Verdict, expected);

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error, version), qPrintable(error));

    // The block follows the end record, its length in the record's comment length.
    QByteArray bytes = ReadTestFile(zip);
    // The constant counts the block without its version text, so "1.0.25" adds 6 bytes.
    const int blockSize = PackageSignature::VersionedBlockSize + version.size();
    const int end = bytes.size() - 22 - blockSize;
    QCOMPARE(bytes.mid(end, 4), QByteArray("PK\x05\x06"));
    // The comment length is stored low byte first. A zero high byte also means that the block
    // stays below 256 bytes.
    QCOMPARE(bytes.mid(end + 20, 2), QByteArray(1, char(blockSize)) + '\0');
    const QByteArray block = bytes.mid(end + 22);
    const QByteArray expectedStart
        = "HVSIG2 ed25519ph key=" + PackageSignature::KeyId(m_publicKey) + " ver=" + version.toLatin1() + " sig=";
    QVERIFY2(block.startsWith(expectedStart), block.constData());

    // A change in the block, the comment length fixed so that it still spans the block.
    QByteArray newBlock = block;
    if (change.startsWith(QLatin1String("ver="))) {
        // The blanks on both sides tie the match to the whole field. For the lengthened row "
        // ver=1.0.25 " becomes " ver=1.0.250 ", one byte longer.
        newBlock.replace(" ver=" + version.toLatin1() + " ", " " + change.toLatin1() + " ");
    } else if (change == QLatin1String("HVSIG1")) {
        // Both magics have six characters, so only the version field has to be cut out besides.
        newBlock = "HVSIG1" + newBlock.mid(6);
        newBlock.replace(" ver=" + version.toLatin1(), QByteArray());
    } else if (change == QLatin1String("key=0")) {
        const int at = newBlock.indexOf("key=") + 4;
        // Picks a digit that differs from the present one, so the block stays well-formed hex and
        // the verdict comes from the value.
        newBlock[at] = newBlock.at(at) == '0' ? '1' : '0';
    } else if (change == QLatin1String("last")) {
        newBlock[newBlock.size() - 1] = newBlock.at(newBlock.size() - 1) == '0' ? '1' : '0';
    }
    // Cuts at the comment length, 20 bytes into the end record, and writes the new length, low
    // byte first, and the new block. Without this a longer or shorter block would fail for its
    // length, and the row would not test what it names.
    bytes.truncate(end + 20);
    bytes.append(char(newBlock.size() & 0xFF)).append(char(newBlock.size() >> 8)).append(newBlock);
    QVERIFY(WriteTestFile(zip, bytes));

    // A value no version can have, so that the comparisons below show the call filled it in. What
    // the string holds after other verdicts is not checked here.
    QString read = QStringLiteral("unset");
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey, &read), expected);
    QString streamed = QStringLiteral("unset");
    QCOMPARE(streamedVerdict(zip, 1000, &streamed), expected);
    if (expected == Verdict::Valid) {
        QCOMPARE(read, version);
        QCOMPARE(streamed, version);
        QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), zip}), 0);
    }
}

// Each b is a valid version. An order of 99 marks an a that must be refused, since CompareVersions
// is expected to give -1, 0 or 1 for valid ones.
void tst_PackageSignature::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order"); // CompareVersions(a, b); 99: `a` is no version

    QTest::newRow("equal") << "1.0.25"
                           << "1.0.25" << 0;
    // As text "1.0.10" would sort before "1.0.9", since "1" is less than "9"; as numbers 10 is
    // greater than 9.
    QTest::newRow("by number, not by text") << "1.0.10"
                                            << "1.0.9" << 1;
    QTest::newRow("first number decides") << "2.0"
                                          << "1.99.99" << 1;
    QTest::newRow("missing numbers are 0") << "1.0"
                                           << "1.0.0" << 0;
    QTest::newRow("longer is newer") << "1.0"
                                     << "1.0.1" << -1;
    QTest::newRow("leading zeros") << "1.007"
                                   << "1.7" << 0;
    // Twenty nines exceed the largest unsigned 64-bit value, about 1.8e19, so a comparison through
    // integers would overflow or call the two equal.
    QTest::newRow("beyond 64 bits") << "1.99999999999999999999"
                                    << "1.99999999999999999998" << 1;
    QTest::newRow("empty") << ""
                           << "1" << 99;
    QTest::newRow("trailing dot") << "1."
                                  << "1" << 99;
    QTest::newRow("leading dot") << ".1"
                                 << "1" << 99;
    QTest::newRow("double dot") << "1..2"
                                << "1" << 99;
    QTest::newRow("letter") << "v1.0"
                            << "1" << 99;
    QTest::newRow("blank") << "1.0 "
                           << "1" << 99;
    QTest::newRow("too long") << QString(33, QLatin1Char('1')) << "1" << 99;
}

void tst_PackageSignature::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QVERIFY(PackageSignature::IsValidVersion(b));
    QCOMPARE(PackageSignature::IsValidVersion(a), order != 99);
    if (order == 99) {
        QString error;
        QTemporaryDir dir;
        const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
        // Signing must refuse an invalid version. The empty string is exempt, so for that row the
        // result of signing does not matter.
        QVERIFY(!PackageSignature::SignPackage(zip, m_secretKey, &error, a) || a.isEmpty());
        return;
    }
    QCOMPARE(PackageSignature::CompareVersions(a, b), order);
    // Swapping the sides must turn the sign, which also covers the opposite of each row without a
    // row of its own.
    QCOMPARE(PackageSignature::CompareVersions(b, a), -order);
}

// The block sits in the archive comment, a place the zip format provides, so unzip, Python's
// zipfile and bsdtar must all read a signed package as an ordinary one.
void tst_PackageSignature::signedPackageOpensInZipTools()
{
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));

    QByteArray output;
    // When testing, unzip also prints the archive comment, which is how the block gets into the
    // output.
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-t"), zip}, &output), 0);
    QVERIFY2(output.contains("HVSIG1 ed25519ph key="), output.constData());
    // A failed assert makes Python exit with a code other than 0. testzip() returns None when each
    // item's checksum is right.
    QCOMPARE(RunProgram(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import sys, zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1])\n"
                                        "assert z.testzip() is None\n"
                                        "assert z.comment.startswith(b'HVSIG1 ')\n"
                                        "assert z.read('hollyvane.exe').endswith(b'end')\n"),
                         zip},
                        &output),
             0);
    QCOMPARE(RunProgram(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), zip}, &output), 0);
    QVERIFY2(output.contains("sub/notes.txt"), output.constData());
}

void tst_PackageSignature::signingReplacesAnyComment()
{
    // A comment of Info-ZIP's, and then our own block, are both replaced; the size stays put.
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"), QStringLiteral("Release notes: many words"));
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_otherSecretKey, &error), qPrintable(error));
    // Measured after the first signing, when the longer or shorter Info-ZIP comment is already
    // gone. A second block added behind the first would make the file grow.
    const qint64 size = QFileInfo(zip).size();
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    QCOMPARE(QFileInfo(zip).size(), size);
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::Valid);
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), zip}), 0);
}

void tst_PackageSignature::signingRefusesWhatIsNoArchive()
{
    QTemporaryDir dir;
    QString error;
    const QString html = dir.filePath(QStringLiteral("page.html"));
    QVERIFY(WriteTestFile(html, "<html></html>"));
    QVERIFY(!PackageSignature::SignPackage(html, m_secretKey, &error));
    QVERIFY(!error.isEmpty());
    // A refused file must be left byte for byte as it was, here and for the zip below.
    QCOMPARE(ReadTestFile(html), QByteArray("<html></html>"));

    // Bytes after the end record: the end of the file is not the end of the archive.
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QFile file(zip);
    QVERIFY(file.open(QIODevice::Append));
    file.write("trailing");
    file.close();
    const QByteArray before = ReadTestFile(zip);
    QVERIFY(!PackageSignature::SignPackage(zip, m_secretKey, &error));
    QCOMPARE(ReadTestFile(zip), before);
    QVERIFY(!PackageSignature::SignPackage(dir.filePath(QStringLiteral("missing.zip")), m_secretKey, &error));
}

void tst_PackageSignature::largePackageIsStreamed()
{
    // Several read chunks, a stored item of 3 MB; a change in the last chunk is still found.
    QTemporaryDir dir;
    const QString content = dir.filePath(QStringLiteral("big"));
    QByteArray data(3 * 1024 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((quint32(i) * 7919u) >> 3);
    QVERIFY(WriteTestFile(content, data));
    const QString zip = dir.filePath(QStringLiteral("big.zip"));
    // The 0 stores the item without compression, so the package really is over 3 MB, and j drops
    // the folder from its name.
    QCOMPARE(RunProgram(QStringLiteral("zip"), {QStringLiteral("-q0j"), zip, content}), 0);
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::Valid);

    QByteArray bytes = ReadTestFile(zip);
    const int offset = bytes.size() - 400;
    bytes[offset] = char(bytes.at(offset) ^ 0x80);
    QVERIFY(WriteTestFile(zip, bytes));
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::BadSignature);

    // Pieces as the network hands them out, of changing sizes: first the package as signed,
    // then with the changed byte again.
    for (const bool changed : {false, true}) {
        // The bytes still hold the change made above. The first pass flips the same bit back and
        // so restores the signed package, and the second flips it again.
        bytes[offset] = char(bytes.at(offset) ^ 0x80);
        PackageSignature::PackageVerifier verifier;
        int at = 0;
        // The sizes run 1, 4, 13, 40, 121 and so on. The remainder keeps them between 1 and
        // 200003, so they are never 0 and the loop always moves on.
        for (int piece = 1; at < bytes.size(); piece = piece * 3 % 200003 + 1) {
            const int size = qMin(piece, bytes.size() - at);
            verifier.Add(bytes.constData() + at, size);
            at += size;
        }
        QCOMPARE(verifier.Finish(m_publicKey), changed ? Verdict::BadSignature : Verdict::Valid);
    }
}

void tst_PackageSignature::secretKeyFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    QString error;
    // Each line of the comment must get its own "# ", or the second line would be read as key
    // text.
    QVERIFY2(PackageSignature::WriteSecretKeyFile(path, m_secretKey, "first line\nsecond line", &error),
             qPrintable(error));
    // The secret key must be closed to the group and to others from the moment the write returns.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(ReadTestFile(path).startsWith("# first line\n# second line\n"));

    QByteArray read;
    QVERIFY2(PackageSignature::ReadSecretKeyFile(path, &read, &error), qPrintable(error));
    QCOMPARE(read, m_secretKey);

    // An existing key is never replaced.
    QVERIFY(!PackageSignature::WriteSecretKeyFile(path, m_otherSecretKey, "", &error));
    QVERIFY(PackageSignature::ReadSecretKeyFile(path, &read, &error));
    QCOMPARE(read, m_secretKey);

    // One case for each rule: no key at all, a comment without a key, one digit short of 64, 64
    // characters that are not hex, and two keys where just one may stand.
    for (const QByteArray &bad : {QByteArray(""), QByteArray("# only a comment\n"), QByteArray(63, 'a'),
                                  QByteArray(64, 'g'), QByteArray(64, 'a') + "\n" + QByteArray(64, 'b')}) {
        QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("bad")), bad));
        QVERIFY2(!PackageSignature::ReadSecretKeyFile(dir.filePath(QStringLiteral("bad")), &read, &error),
                 bad.constData());
    }

    // Public keys are often pasted or read from a file, so blanks around them and upper case are
    // accepted. A key of the wrong length or with other characters gives an empty array.
    QCOMPARE(PackageSignature::PublicKeyFromHex(" " + m_publicKey.toHex().toUpper() + "\n"), m_publicKey);
    QVERIFY(PackageSignature::PublicKeyFromHex(m_publicKey.toHex().left(63)).isEmpty());
    QVERIFY(PackageSignature::PublicKeyFromHex(QByteArray(64, 'x')).isEmpty());
}

void tst_PackageSignature::toolsAndDemoKey()
{
    // The build's key is well-formed; packages signed with the demo key check against the demo public key.
    QVERIFY(!PackageSignature::PublicKeyFromHex(HOLLYVANE_PACKAGE_PUBLIC_KEY).isEmpty());
    const QByteArray demoPublic = PackageSignature::PublicKeyFromHex(ReadTestFile(QStringLiteral(HV_DEMO_PUBLIC_KEY)));
    QVERIFY(!demoPublic.isEmpty());
    QByteArray demoSecret;
    QString error;
    QVERIFY2(PackageSignature::ReadSecretKeyFile(QStringLiteral(HV_DEMO_SECRET_KEY), &demoSecret, &error),
             qPrintable(error));
    QCOMPARE(PackageSignature::PublicKeyOf(demoSecret), demoPublic);
    QVERIFY(ReadTestFile(QStringLiteral(HV_DEMO_SECRET_KEY)).contains("DEMO ONLY"));

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QByteArray output;
    // The steps below sign this same zip again and again, each replacing the block before it, so
    // their order matters. The sign tool exits with 0 on success, 1 when signing or checking fails
    // and 2 when its arguments are incomplete.
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral(HV_DEMO_SECRET_KEY), zip}, &output), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::Valid);
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}),
        0);
    // The key to verify with may be given as hex text as well as by file name. This one did not
    // sign the package, so the check fails.
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QString::fromLatin1(m_publicKey.toHex()), zip}),
             1);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {zip}), 2);
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL),
                   {QStringLiteral("--version"), QStringLiteral("1.0.25"), QStringLiteral(HV_DEMO_SECRET_KEY), zip}),
        0);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}, &output),
             0);
    QVERIFY2(output.contains("version 1.0.25"), output.constData());
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL),
                   {QStringLiteral("--version"), QStringLiteral("1.0.x"), QStringLiteral(HV_DEMO_SECRET_KEY), zip}),
        1);

    // A new key pair from the key tool signs packages that check against its public half.
    const QString key = dir.filePath(QStringLiteral("new.key"));
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}, &output), 0);
    // The key tool's output must be readable as the public key, so it cannot carry other text
    // around the hex digits.
    const QByteArray newPublic = PackageSignature::PublicKeyFromHex(output);
    QVERIFY2(!newPublic.isEmpty(), output.constData());
    QCOMPARE(PackageSignature::PublicKeyFromHex(ReadTestFile(key + QStringLiteral(".pub"))), newPublic);
    // The key file exists now, and the tool must fail rather than replace a key that packages may
    // already be signed with.
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}), 1);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {key, zip}), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, newPublic), Verdict::Valid);
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::WrongKey);
}

// The tests need no display, so a core application without a GUI is enough for the processes they
// start.
QTEST_GUILESS_MAIN(tst_PackageSignature)
#include "tst_packagesignature.moc"
