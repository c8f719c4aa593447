// Package signatures: signing, checking every kind of change, other zip tools on signed
// packages, the key files and the two signing tools.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "demokey.h"
#include "hollyvane/config.h"
#include "package/contentdigest.h"
#include "package/itemtable.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "testfiles.h"

using PackageSignature::Verdict;

// Checks the package signature from the library calls up to the command-line tools. Most tests
// build an archive with makeZip, sign it with SignPackage, change the bytes, and compare the
// verdict of VerifyPackage with the expected one; some also feed the same bytes to PackageVerifier
// in pieces, which must agree. The signature is a text block in the archive comment, so it sits
// directly behind the 22-byte end record, and many offsets are counted back from the end of the
// file. Later tests run the signing, key, publishing and CMake programs and look at exit codes and
// output. The key pairs from initTestCase are shared by the tests.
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
    void keyKindsInTools_data();
    void keyKindsInTools();
    void buildSettingKeys_data();
    void buildSettingKeys();
    void packagesSignedEarlierVerify_data();
    void packagesSignedEarlierVerify();
    void keygenCreatesSecretKeyOwnerOnly();
    void malformedKeyFilesShowNoSecret_data();
    void malformedKeyFilesShowNoSecret();

private:
    // A zip made by Info-ZIP with two deflated files and a folder, in `dir`.
    QString makeZip(const QString &dir, const QString &name, const QString &comment = QString());
    // The verdict of a Verifier fed the file in pieces of `pieceSize` bytes.
    Verdict streamedVerdict(const QString &path, int pieceSize, QString *version = nullptr);

    QTemporaryDir m_dir;
    // The pair most packages are signed and checked with. The first SeedSize bytes of the secret
    // key are the seed, and those are what the key files hold as hex digits.
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    // A second signer, for packages that must not verify with the first pair and for a key file
    // that must not be replaced.
    QByteArray m_otherPublicKey;
    QByteArray m_otherSecretKey;
};

void tst_PackageSignature::initTestCase()
{
    qRegisterMetaType<Verdict>();
    PackageSignature::GenerateKeyPair(&m_publicKey, &m_secretKey);
    PackageSignature::GenerateKeyPair(&m_otherPublicKey, &m_otherSecretKey);
    // Later tests derive or compare public halves, so the two halves are checked to belong
    // together before anything else runs.
    QCOMPARE(PackageSignature::PublicKeyOf(m_secretKey), m_publicKey);
}

// Returns the archive's path, or an empty string when zip fails. `comment` is optional; if it is
// given, a second run of zip puts it into the archive.
QString tst_PackageSignature::makeZip(const QString &dir, const QString &name, const QString &comment)
{
    const QString content = dir + QStringLiteral("/content");
    QDir().mkpath(content + QStringLiteral("/sub"));
    // 5003 bytes ending in "end", which signedPackageOpensInZipTools looks for after unpacking.
    // The long run of one letter deflates to very little.
    WriteTestFile(content + QStringLiteral("/hollyvane.exe"), QByteArray(5000, 'h') + "end");
    WriteTestFile(content + QStringLiteral("/sub/notes.txt"), "notes\n");
    const QString zip = dir + QLatin1Char('/') + name;
    // An archive left at this path would be updated by zip instead of being replaced.
    QFile::remove(zip);
    if (RunProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zip, QStringLiteral(".")},
                   nullptr, content)
        != 0)
        return QString();
    if (!comment.isEmpty()) {
        QProcess process;
        process.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-z"), zip});
        // zip -z reads the comment from standard input up to a line with a single dot. Closing the
        // channel afterwards gives it the end of input, so it cannot wait for more.
        process.write(comment.toUtf8() + "\n.\n");
        process.closeWriteChannel();
        // At most 60 seconds. A run that did not finish counts as a failure, like an exit code
        // other than 0.
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QString();
    }
    return zip;
}

// Reads the whole file and hands it on in order, the last piece cut to what is left. The key is
// m_publicKey, and `version` may stay null if the caller does not want it.
Verdict tst_PackageSignature::streamedVerdict(const QString &path, int pieceSize, QString *version)
{
    const QByteArray bytes = ReadTestFile(path);
    PackageSignature::PackageVerifier verifier;
    for (int at = 0; at < bytes.size(); at += pieceSize)
        verifier.Add(bytes.constData() + at, qMin(pieceSize, bytes.size() - at));
    return verifier.Finish(m_publicKey, version);
}

// The change is a small language that verdicts() reads: "flip:<place>" turns the lowest bit of a
// byte, "set:<place>:<character>" overwrites one, and a single word changes the file as a whole.
void tst_PackageSignature::verdicts_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<Verdict>("expected");

    QTest::newRow("untouched") << QStringLiteral("none") << Verdict::Valid;
    QTest::newRow("first byte") << QStringLiteral("flip:0") << Verdict::BadSignature;
    QTest::newRow("middle byte") << QStringLiteral("flip:middle") << Verdict::BadSignature;
    // The end record lies before the block and is covered by the signature, so a change in its
    // fields leaves the block readable but the signature wrong.
    QTest::newRow("end record entry count") << QStringLiteral("flip:end+8") << Verdict::BadSignature;
    QTest::newRow("end record directory offset") << QStringLiteral("flip:end+16") << Verdict::BadSignature;
    // The comment length is how the block is found at all. If it does not span exactly to the end
    // of the file, the package counts as unsigned and not as badly signed.
    QTest::newRow("comment length") << QStringLiteral("flip:end+20") << Verdict::NotSigned;
    QTest::newRow("signature digit") << QStringLiteral("set:last:0") << Verdict::BadSignature;
    // Digits are accepted in lower case only, so one signature has one spelling; an upper-case
    // digit makes the block no block.
    QTest::newRow("upper-case digit") << QStringLiteral("set:last:A") << Verdict::NotSigned;
    QTest::newRow("not a hex digit") << QStringLiteral("set:last:g") << Verdict::NotSigned;
    QTest::newRow("magic") << QStringLiteral("set:block:h") << Verdict::NotSigned;
    // The key id is compared before the signature, which is why this row expects WrongKey and not
    // BadSignature.
    QTest::newRow("key id") << QStringLiteral("set:keyid:0") << Verdict::WrongKey;
    QTest::newRow("byte appended") << QStringLiteral("append") << Verdict::NotSigned;
    // The second copy ends in a well-formed block, so a signature is found, but the signed bytes
    // now begin with the whole first copy.
    QTest::newRow("signed package twice over") << QStringLiteral("double") << Verdict::BadSignature;
    QTest::newRow("last byte cut") << QStringLiteral("truncate") << Verdict::NotSigned;
    QTest::newRow("unsigned") << QStringLiteral("unsigned") << Verdict::NotSigned;
    QTest::newRow("other key") << QStringLiteral("other-key") << Verdict::WrongKey;
    QTest::newRow("no zip at all") << QStringLiteral("html") << Verdict::NotAnArchive;
    QTest::newRow("empty file") << QStringLiteral("empty") << Verdict::NotAnArchive;
    QTest::newRow("missing file") << QStringLiteral("missing") << Verdict::Unreadable;
}

// Signs a fresh archive, applies the row's change, and asks for the verdict twice: from the file
// and from the bytes in pieces.
void tst_PackageSignature::verdicts()
{
    QFETCH(QString, change);
    QFETCH(Verdict, expected);

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    // Kept from before signing, for the row that puts the unsigned archive back.
    const QByteArray unsigned_ = ReadTestFile(zip);
    QString error;
    const QByteArray &key = change == QLatin1String("other-key") ? m_otherSecretKey : m_secretKey;
    QVERIFY2(PackageSignature::SignPackage(zip, key, &error), qPrintable(error));

    QByteArray bytes = ReadTestFile(zip);
    // Signed without a version, the block has the fixed size SignatureBlockSize, and the end
    // record's 22 bytes stand before it.
    const int end = bytes.size() - 22 - PackageSignature::SignatureBlockSize;
    const int block = end + 22;
    // Makes sure the offsets are right before bytes are changed by them; otherwise a row could hit
    // some other field and still get a refusal.
    QCOMPARE(bytes.mid(block, 6), QByteArray("HVSIG1"));
    const QStringList parts = change.split(QLatin1Char(':'));
    if (parts.at(0) == QLatin1String("flip")) {
        const QString where = parts.at(1);
        // "end+16" gives end + 16, where the end record keeps the directory offset; "middle" is
        // half the file size; a plain number such as "0" counts from the start.
        const int offset = where == QLatin1String("middle") ? bytes.size() / 2
            : where.startsWith(QLatin1String("end+"))       ? end + where.mid(4).toInt()
                                                            : where.toInt();
        bytes[offset] = char(bytes.at(offset) ^ 0x01);
    } else if (parts.at(0) == QLatin1String("set")) {
        // The id's first digit is at block + 21, behind "HVSIG1 " (7 characters), "ed25519ph "
        // (10) and "key=" (4).
        const int offset = parts.at(1) == QLatin1String("last") ? bytes.size() - 1
            : parts.at(1) == QLatin1String("block")             ? block
                                                                : block + 21;
        // The byte written is this character or, if it is there already, the next one: a signature
        // ending in 0 gets a 1.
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
    // Written back in every row, also the untouched one, so that all verdicts come from a file
    // made the same way.
    QVERIFY(WriteTestFile(zip, bytes));
    if (change == QLatin1String("missing"))
        QVERIFY(QFile::remove(zip));

    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), expected);

    // The same verdict from the bytes as they go by, in pieces of any size.
    if (change == QLatin1String("missing"))
        return;
    // One byte at a time, a small piece, the end record with the longest comment a 16-bit length
    // allows (65557 bytes), and 1 MiB, which takes these small packages in one go.
    for (const int piece : {1, 171, 22 + 65535, 1 << 20}) {
        PackageSignature::PackageVerifier verifier;
        for (int at = 0; at < bytes.size(); at += piece)
            verifier.Add(bytes.constData() + at, qMin(piece, bytes.size() - at));
        // The verifier counts what it was given, also when the bytes turn out to be no archive.
        QCOMPARE(verifier.Size(), qint64(bytes.size()));
        QCOMPARE(verifier.Finish(m_publicKey), expected);
    }
}

// Rows for blocks with a version. The change is a new " ver=" field, the word HVSIG1 for the older
// form, "key=0" or "last"; an empty change leaves the block as it is.
void tst_PackageSignature::versionedBlocks_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("change");
    QTest::addColumn<Verdict>("expected");

    QTest::newRow("untouched") << QStringLiteral("1.0.25") << QString() << Verdict::Valid;
    // This version has exactly 32 characters, 19 digits and 13 dots. One of 33 is refused in
    // versions_data.
    QTest::newRow("longest version") << QStringLiteral("1.2.3.4.5.6.7.8.9.10.11.12.13.14") << QString()
                                     << Verdict::Valid;
    QTest::newRow("one-digit version") << QStringLiteral("7") << QString() << Verdict::Valid;
    // The length stays the same, so nothing but the signature can tell that the version was
    // altered.
    QTest::newRow("version raised, same length")
        << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.29") << Verdict::BadSignature;
    QTest::newRow("version lengthened") << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.250")
                                        << Verdict::BadSignature;
    // The rest of the block is turned into a well-formed HVSIG1 block. A signature made for the
    // form with a version must not pass for the form without.
    QTest::newRow("version dropped for HVSIG1")
        << QStringLiteral("1.0.25") << QStringLiteral("HVSIG1") << Verdict::BadSignature;
    // Text that is no version makes the block unreadable, which is found before the signature is
    // looked at.
    QTest::newRow("not a version") << QStringLiteral("1.0.25") << QStringLiteral("ver=1.0.2x") << Verdict::NotSigned;
    QTest::newRow("empty version") << QStringLiteral("1.0.25") << QStringLiteral("ver=") << Verdict::NotSigned;
    QTest::newRow("key id") << QStringLiteral("1.0.25") << QStringLiteral("key=0") << Verdict::WrongKey;
    QTest::newRow("signature digit") << QStringLiteral("1.0.25") << QStringLiteral("last") << Verdict::BadSignature;
}

// Takes the block out, edits it as text and puts it back with a matching length, so that each
// refusal comes from the content and not from a wrong comment length.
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
    // VersionedBlockSize counts everything but the version, so "1.0.25" adds 6.
    const int blockSize = PackageSignature::VersionedBlockSize + version.size();
    const int end = bytes.size() - 22 - blockSize;
    QCOMPARE(bytes.mid(end, 4), QByteArray("PK\x05\x06"));
    // The comment length is two bytes, the low one first. The block is shorter than 256 bytes,
    // hence the zero as the high byte.
    QCOMPARE(bytes.mid(end + 20, 2), QByteArray(1, char(blockSize)) + '\0');
    const QByteArray block = bytes.mid(end + 22);
    const QByteArray expectedStart
        = "HVSIG2 ed25519ph key=" + PackageSignature::KeyId(m_publicKey) + " ver=" + version.toLatin1() + " sig=";
    QVERIFY2(block.startsWith(expectedStart), block.constData());

    // A change in the block, the comment length fixed so that it still spans the block.
    QByteArray newBlock = block;
    if (change.startsWith(QLatin1String("ver="))) {
        // The blanks on both sides keep the replacement to the whole field. "ver=1.0.250" thus
        // makes the block one character longer, and the length written below grows with it.
        newBlock.replace(" ver=" + version.toLatin1() + " ", " " + change.toLatin1() + " ");
    } else if (change == QLatin1String("HVSIG1")) {
        // Two steps: the new magic in place of the first 6 characters, then the version field
        // taken out, since the older form has none.
        newBlock = "HVSIG1" + newBlock.mid(6);
        newBlock.replace(" ver=" + version.toLatin1(), QByteArray());
    } else if (change == QLatin1String("key=0")) {
        const int at = newBlock.indexOf("key=") + 4;
        // Whatever the digit was, it ends up different: 0 becomes 1 and any other becomes 0.
        newBlock[at] = newBlock.at(at) == '0' ? '1' : '0';
    } else if (change == QLatin1String("last")) {
        newBlock[newBlock.size() - 1] = newBlock.at(newBlock.size() - 1) == '0' ? '1' : '0';
    }
    // Cuts off the comment length at end + 20 together with the old block; both are then appended
    // anew.
    bytes.truncate(end + 20);
    bytes.append(char(newBlock.size() & 0xFF)).append(char(newBlock.size() >> 8)).append(newBlock);
    QVERIFY(WriteTestFile(zip, bytes));

    // A value that is no version, so that the comparisons below show the call really wrote one.
    QString read = QStringLiteral("unset");
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey, &read), expected);
    QString streamed = QStringLiteral("unset");
    QCOMPARE(streamedVerdict(zip, 1000, &streamed), expected);
    if (expected == Verdict::Valid) {
        QCOMPARE(read, version);
        QCOMPARE(streamed, version);
        // The longest and the shortest version must also leave an archive that unzip accepts.
        QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), zip}), 0);
    }
}

// Pairs to compare, with the expected sign. 99 lies outside -1 to 1 and marks a text that must not
// count as a version.
void tst_PackageSignature::versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order"); // CompareVersions(a, b); 99: `a` is no version

    QTest::newRow("equal") << "1.0.25"
                           << "1.0.25" << 0;
    // As text, "1.0.10" would come before "1.0.9", because 1 sorts before 9; as numbers, 10 is
    // greater than 9.
    QTest::newRow("by number, not by text") << "1.0.10"
                                            << "1.0.9" << 1;
    QTest::newRow("first number decides") << "2.0"
                                          << "1.99.99" << 1;
    // The shorter version is filled up with zeros, so 1.0 and 1.0.0 are equal, while 1.0.1 is
    // newer than 1.0.
    QTest::newRow("missing numbers are 0") << "1.0"
                                           << "1.0.0" << 0;
    QTest::newRow("longer is newer") << "1.0"
                                     << "1.0.1" << -1;
    QTest::newRow("leading zeros") << "1.007"
                                   << "1.7" << 0;
    // Twenty nines do not fit into 64 bits, whose largest value is 18446744073709551615. The
    // numbers differ in the last digit, so a comparison that clips or rounds would call them
    // equal.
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
    // 33 digits, one character more than the longest version accepted.
    QTest::newRow("too long") << QString(33, QLatin1Char('1')) << "1" << 99;
}

void tst_PackageSignature::versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    // `b` is a valid version in every row, also where `a` is not, so a refusal there is due to `a`
    // alone.
    QVERIFY(PackageSignature::IsValidVersion(b));
    QCOMPARE(PackageSignature::IsValidVersion(a), order != 99);
    if (order == 99) {
        QString error;
        QTemporaryDir dir;
        const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
        // An empty version is no valid version, but SignPackage takes it to mean signing without
        // one, so the empty row is let through here.
        QVERIFY(!PackageSignature::SignPackage(zip, m_secretKey, &error, a) || a.isEmpty());
        return;
    }
    QCOMPARE(PackageSignature::CompareVersions(a, b), order);
    // Swapping the two must turn the sign, and equal versions stay at 0.
    QCOMPARE(PackageSignature::CompareVersions(b, a), -order);
}

// The counterpart for blocks without a version: three foreign tools must list and unpack the
// package, with the block showing as its comment.
void tst_PackageSignature::signedPackageOpensInZipTools()
{
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));

    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-t"), zip}, &output), 0);
    // unzip prints the archive comment, so the block appears in its output.
    QVERIFY2(output.contains("HVSIG1 ed25519ph key="), output.constData());
    // Python checks every CRC, finds the block as the comment, and reads one item to its end.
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
    // An archive that already has a comment, of another length than a signature block.
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"), QStringLiteral("Release notes: many words"));
    QVERIFY(!zip.isEmpty());
    QString error;
    // First signed with the other key: that replaces the comment of Info-ZIP's, and the second
    // call then has a block to replace.
    QVERIFY2(PackageSignature::SignPackage(zip, m_otherSecretKey, &error), qPrintable(error));
    const qint64 size = QFileInfo(zip).size();
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    // Without a version the block has a fixed size, so an equal file size means it was replaced
    // and not added to.
    QCOMPARE(QFileInfo(zip).size(), size);
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::Valid);
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), zip}), 0);
}

// Three inputs that cannot be signed: a page of HTML, an archive with bytes behind it, and a file
// that is not there. The two that exist must come out byte for byte as they were.
void tst_PackageSignature::signingRefusesWhatIsNoArchive()
{
    QTemporaryDir dir;
    QString error;
    const QString html = dir.filePath(QStringLiteral("page.html"));
    QVERIFY(WriteTestFile(html, "<html></html>"));
    QVERIFY(!PackageSignature::SignPackage(html, m_secretKey, &error));
    QVERIFY(!error.isEmpty());
    // The refusal has to come before anything is written.
    QCOMPARE(ReadTestFile(html), QByteArray("<html></html>"));

    // Bytes after the end record: the end of the file is not the end of the archive.
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QFile file(zip);
    // The comment length in the end record says 0, yet 8 bytes follow, so the end record is not
    // where the archive would have to end.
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
    // A pattern that changes from byte to byte. The product is unsigned and wraps at 32 bits,
    // which is well defined, unlike an overflow of int.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((quint32(i) * 7919u) >> 3);
    QVERIFY(WriteTestFile(content, data));
    const QString zip = dir.filePath(QStringLiteral("big.zip"));
    // -0 stores the item without packing it, so the archive really is over 3 MB, and -j leaves the
    // folder out of the name.
    QCOMPARE(RunProgram(QStringLiteral("zip"), {QStringLiteral("-q0j"), zip, content}), 0);
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::Valid);

    QByteArray bytes = ReadTestFile(zip);
    const int offset = bytes.size() - 400;
    // Turns the top bit of one byte. Turning it again restores it, which the loop below makes use
    // of.
    bytes[offset] = char(bytes.at(offset) ^ 0x80);
    QVERIFY(WriteTestFile(zip, bytes));
    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::BadSignature);

    // Pieces as the network hands them out, of changing sizes: first the package as signed,
    // then with the changed byte again.
    for (const bool changed : {false, true}) {
        // `bytes` holds the changed byte when the loop begins, so the first round undoes the
        // change and the second makes it again, as `changed` says.
        bytes[offset] = char(bytes.at(offset) ^ 0x80);
        PackageSignature::PackageVerifier verifier;
        int at = 0;
        // The sizes run 1, 4, 13, 40, 121 and so on, up to at most 200003. Adding 1 after the
        // remainder keeps them above 0, so the loop moves on with every piece.
        for (int piece = 1; at < bytes.size(); piece = piece * 3 % 200003 + 1) {
            const int size = qMin(piece, bytes.size() - at);
            verifier.Add(bytes.constData() + at, size);
            at += size;
        }
        QCOMPARE(verifier.Finish(m_publicKey), changed ? Verdict::BadSignature : Verdict::Valid);
    }
}

// Writes a secret key file, reads it back, and then tries the inputs that must be turned down: a
// path already taken and texts that hold no single key.
void tst_PackageSignature::secretKeyFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    QString error;
    QVERIFY2(PackageSignature::WriteSecretKeyFile(path, m_secretKey, "first line\nsecond line", &error),
             qPrintable(error));
    // Neither group nor others may read the file, and others may not write it; the flags masked
    // out here must all be clear.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    // The first line names the kind of key, and each line of the comment gets its own "# ", so a
    // comment of several lines cannot be taken for key digits.
    QVERIFY(ReadTestFile(path).startsWith("hollyvane-secret-key-v1\n# first line\n# second line\n"));

    QByteArray read;
    QVERIFY2(PackageSignature::ReadSecretKeyFile(path, &read, &error), qPrintable(error));
    QCOMPARE(read, m_secretKey);

    // An existing key is never replaced.
    QVERIFY(!PackageSignature::WriteSecretKeyFile(path, m_otherSecretKey, "", &error));
    // The failed write must leave the file readable, still with the first key.
    QVERIFY(PackageSignature::ReadSecretKeyFile(path, &read, &error));
    QCOMPARE(read, m_secretKey);

    // In turn: nothing, only a comment, one digit too few, 64 characters that are no hex digits,
    // and two keys where one is expected.
    for (const QByteArray &bad : {QByteArray(""), QByteArray("# only a comment\n"), QByteArray(63, 'a'),
                                  QByteArray(64, 'g'), QByteArray(64, 'a') + "\n" + QByteArray(64, 'b')}) {
        QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("bad")), bad));
        QVERIFY2(!PackageSignature::ReadSecretKeyFile(dir.filePath(QStringLiteral("bad")), &read, &error),
                 bad.constData());
    }

    // Blanks around the digits and upper case are accepted, as a pasted key may have them. Any
    // other length or character gives an empty array.
    QCOMPARE(PackageSignature::PublicKeyFromHex(" " + m_publicKey.toHex().toUpper() + "\n"), m_publicKey);
    QVERIFY(PackageSignature::PublicKeyFromHex(m_publicKey.toHex().left(63)).isEmpty());
    QVERIFY(PackageSignature::PublicKeyFromHex(QByteArray(64, 'x')).isEmpty());
}

// Starts from the keys the build uses, then takes the signing tool and the key tool through their
// normal use and their refusals. The same package is signed again and again, each time replacing
// the block before.
void tst_PackageSignature::toolsAndDemoKey()
{
    // The build's key is well-formed; packages signed with the demo key check against the demo public key.
    QVERIFY(!KeyFile::PublicKeysFromList(HOLLYVANE_PACKAGE_PUBLIC_KEY).isEmpty());
    QByteArray demoPublic;
    QStringList warnings;
    QString error;
    QVERIFY2(
        KeyFile::Read(QStringLiteral(HV_DEMO_PUBLIC_KEY), KeyFile::Kind::Public, false, &demoPublic, &warnings, &error),
        qPrintable(error));
    // The demo public key exists as a file and as a constant in the code, and the two must not
    // drift apart.
    QCOMPARE(demoPublic.toHex(), QByteArray(KeyFile::DemoPublicKeyHex));
    QByteArray demoSecret;
    QVERIFY2(PackageSignature::ReadSecretKeyFile(QStringLiteral(HV_DEMO_SECRET_KEY), &demoSecret, &error),
             qPrintable(error));
    // The secret demo file has to be the other half of the public one, or packages signed with it
    // would not check.
    QCOMPARE(PackageSignature::PublicKeyOf(demoSecret), demoPublic);
    QVERIFY(ReadTestFile(QStringLiteral(HV_DEMO_SECRET_KEY)).contains("DEMO ONLY"));

    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral(HV_DEMO_SECRET_KEY), zip}, &output), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::Valid);
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}),
        0);
    // The key may be given as hex digits instead of a file. The package is signed with the demo
    // key, so checking with this one exits with 1.
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QString::fromLatin1(m_publicKey.toHex()), zip}),
             1);
    // An incomplete command exits with 2, distinct from the 1 of a refusal.
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {zip}), 2);
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL),
                   {QStringLiteral("--version"), QStringLiteral("1.0.25"), QStringLiteral(HV_DEMO_SECRET_KEY), zip}),
        0);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}, &output),
             0);
    QVERIFY2(output.contains("version 1.0.25"), output.constData());
    // "1.0.x" is no version, so the tool refuses to sign.
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL),
                   {QStringLiteral("--version"), QStringLiteral("1.0.x"), QStringLiteral(HV_DEMO_SECRET_KEY), zip}),
        1);

    // A new key pair from the key tool signs packages that check against its public half.
    const QString key = dir.filePath(QStringLiteral("new.key"));
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}, &output), 0);
    // The key tool prints the public key, and its output can be read as hex digits directly.
    const QByteArray newPublic = PackageSignature::PublicKeyFromHex(output);
    QVERIFY2(!newPublic.isEmpty(), output.constData());
    QByteArray publicFromFile;
    // The public half is also written next to the secret key, under the same name with .pub added.
    QVERIFY(
        KeyFile::Read(key + QStringLiteral(".pub"), KeyFile::Kind::Public, false, &publicFromFile, &warnings, &error));
    QCOMPARE(publicFromFile, newPublic);
    QVERIFY(ReadTestFile(key).startsWith("hollyvane-secret-key-v1\n"));
    QVERIFY(ReadTestFile(key + QStringLiteral(".pub")).startsWith("hollyvane-public-key-v1\n"));
    // Run again on the same path, the tool must not replace the key.
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}), 1);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {key, zip}), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, newPublic), Verdict::Valid);
    // The new signature took the place of the demo key's, so the demo key no longer fits.
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::WrongKey);
}

// The rows vary what the key file says about itself, its name and permissions, and how it reaches
// the tool.
void tst_PackageSignature::keyKindsInTools_data()
{
    // A key file's text (SECRET and PUBLIC stand for the hex digits of the test key pair), its
    // name, what hollyvane-sign is asked to do with it, and what it must answer.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sign"); // false: --verify
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    const QByteArray secret = "hollyvane-secret-key-v1\n# a comment\nSECRET\n";
    const QByteArray pub = "hollyvane-public-key-v1\nPUBLIC\n";
    const QString key = QStringLiteral("release.key");
    const QString pubName = QStringLiteral("release.key.pub");
    const QStringList none;
    const QString asPublic = QStringLiteral("is a public key, not a secret key");
    const QString asSecret = QStringLiteral("is a secret key, not a public key");
    // The older form has no first line that names the kind, just digits and comments. The tool
    // still takes it, but says so.
    const QString older = QStringLiteral("of the older form");

    QTest::newRow("sign with a secret key") << secret << key << true << none << 0 << QStringLiteral("signed with key");
    QTest::newRow("sign with a public key") << pub << pubName << true << none << 1 << asPublic;
    // The kind is read from the file's first line, so a misleading name does not help a public key
    // through.
    QTest::newRow("sign with a public key under a secret key's name") << pub << key << true << none << 1 << asPublic;
    QTest::newRow("sign with an older public key")
        << QByteArray("PUBLIC\n") << pubName << true << none << 1 << asPublic;
    QTest::newRow("sign with an older secret key")
        << QByteArray("# old\nSECRET\n") << key << true << none << 0 << older;
    QTest::newRow("check with a public key")
        << pub << pubName << false << none << 0 << QStringLiteral("valid signature");
    QTest::newRow("check with an older public key") << QByteArray("PUBLIC\n") << pubName << false << none << 0 << older;
    QTest::newRow("check with a secret key") << secret << key << false << none << 1 << asSecret;
    // Without a first line, 64 digits could be either half, yet the tool still tells this one from
    // a public key; beside the digits, the name differs from the accepted row above.
    QTest::newRow("check with an older secret key") << QByteArray("SECRET\n") << key << false << none << 1 << asSecret;
    // A first line with a version the tool does not know is refused and not read as the older
    // form.
    QTest::newRow("a kind of the future") << QByteArray("hollyvane-secret-key-v2\nSECRET\n") << key << true << none << 1
                                          << QStringLiteral("unknown kind");
    // This name makes keyKindsInTools give the file mode 644; the others get 600.
    QTest::newRow("secret key others may read") << secret << QStringLiteral("readable.key") << true << none << 1
                                                << QStringLiteral("others may read (mode 644)");
    // The option turns the refusal into a warning: the same text appears, but the exit code is 0.
    QTest::newRow("secret key others may read, asked for")
        << secret << QStringLiteral("readable.key") << true << QStringList {QStringLiteral("--allow-readable-key")} << 0
        << QStringLiteral("others may read (mode 644)");
    // Process substitution in bash: the tool gets the name of a pipe and not of a file, so there
    // is nothing to read twice.
    QTest::newRow("secret key from a pipe")
        << secret << QStringLiteral("<(cat release.key)") << true << none << 0 << QStringLiteral("signed with key");
    QTest::newRow("secret key from standard input")
        << secret << QStringLiteral("-") << true << none << 0 << QStringLiteral("signed with key");
}

// Writes the row's key file, builds the command line and compares exit code and message.
void tst_PackageSignature::keyKindsInTools()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, name);
    QFETCH(bool, sign);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QString error;
    // Signed beforehand, so that the --verify rows have a signature to check and a refused signing
    // can be seen to have changed nothing.
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));
    // The placeholders are in capitals, so the "secret" and "public" in the files' first lines are
    // left alone.
    text.replace("SECRET", m_secretKey.left(PackageSignature::SeedSize).toHex());
    text.replace("PUBLIC", m_publicKey.toHex());
    // A pipe or standard input has no file of its own in the command, so these rows read from
    // release.key.
    const QString file
        = name.startsWith(QLatin1Char('<')) || name == QLatin1String("-") ? QStringLiteral("release.key") : name;
    QVERIFY(WriteTestFile(dir.filePath(file), text));
    QVERIFY(QFile::setPermissions(dir.filePath(file),
                                  file == QLatin1String("readable.key")
                                      ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther
                                      : QFile::ReadOwner | QFile::WriteOwner));

    // Through bash, as a publisher types it: in the key's folder, with pipes where asked for.
    QStringList words {QStringLiteral(HV_SIGN_TOOL)};
    // Options go first, then --verify if the row checks, then the key and the package.
    words << options;
    if (!sign)
        words << QStringLiteral("--verify");
    words << (name == QLatin1String("-") ? QStringLiteral("-") : name) << zip;
    // Joined with plain blanks for bash, which is what lets the "<(cat release.key)" of one row
    // work.
    QString command = words.join(QLatin1Char(' '));
    if (name == QLatin1String("-"))
        command = QStringLiteral("cat release.key | ") + command;
    QByteArray output;
    // Run in the temporary folder, so the key's short name is enough; the package is given with
    // its full path.
    QCOMPARE(RunProgram(QStringLiteral("bash"), {QStringLiteral("-c"), command}, &output, dir.path()), exitCode);
    QVERIFY2(output.contains(says.toUtf8()), output.constData());
    // A refused key signs nothing: the package keeps the signature it had.
    if (exitCode != 0 && sign)
        QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), Verdict::Valid);
}

// An expected value that begins with "~" is part of an error message; any other is the list of
// keys CMake must print.
void tst_PackageSignature::buildSettingKeys_data()
{
    // HOLLYVANE_PACKAGE_PUBLIC_KEY as CMake resolves it: the keys, or the refusal (~text).
    QTest::addColumn<QString>("setting"); // FILE.pub, FILE.key stand for files in a temporary folder
    QTest::addColumn<QString>("expected");
    const QString demo = QString::fromLatin1(KeyFile::DemoPublicKeyHex);
    // Digits come out in lower case whatever the setting used.
    QTest::newRow("hex") << demo.toUpper() << demo;
    QTest::newRow("public key file") << QStringLiteral("NEW.pub") << QStringLiteral("NEWKEY");
    // CMake separates the items of a list with semicolons. Hex digits and files may be mixed, and
    // the order is kept.
    QTest::newRow("a list: the old key and the new one")
        << demo + QStringLiteral(";NEW.pub") << demo + QStringLiteral(";NEWKEY");
    QTest::newRow("older public key file") << QStringLiteral("OLD.pub") << QStringLiteral("NEWKEY");
    QTest::newRow("secret key file") << QStringLiteral("NEW.key") << QStringLiteral("~is a SECRET key");
    // OLD.pub and OLD.key both hold bare digits with a comment, so here it is the file's name that
    // tells a secret key from a public one.
    QTest::newRow("older secret key file") << QStringLiteral("OLD.key") << QStringLiteral("~taken as a SECRET key");
    // Where the first line names the kind, it counts for more than the name: a secret key called
    // .pub is still refused.
    QTest::newRow("secret key file named .pub") << QStringLiteral("SECRET.pub") << QStringLiteral("~is a SECRET key");
    QTest::newRow("63 digits") << demo.left(63) << QStringLiteral("~is no public key");
    QTest::newRow("empty") << QString() << QStringLiteral("~is empty");
}

// Creates all five key files for each row, puts their real paths into the setting, and runs the
// CMake module by itself through a small driver script.
void tst_PackageSignature::buildSettingKeys()
{
    QFETCH(QString, setting);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    // The digits that must not turn up in any error message.
    const QByteArray seed = m_secretKey.left(PackageSignature::SeedSize).toHex();
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("NEW.pub")),
                          KeyFile::Format(KeyFile::Kind::Public, m_publicKey, "")));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("NEW.key")),
                          KeyFile::Format(KeyFile::Kind::Secret, m_secretKey, "")));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("SECRET.pub")),
                          KeyFile::Format(KeyFile::Kind::Secret, m_secretKey, "")));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("OLD.pub")), "# old\n" + m_publicKey.toHex() + '\n'));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("OLD.key")), "# old\n" + seed + '\n'));
    for (const char *file : {"NEW.pub", "NEW.key", "SECRET.pub", "OLD.pub", "OLD.key"})
        setting.replace(QLatin1String(file), dir.filePath(QLatin1String(file)));
    // NEWKEY stands for the test's public key, which is made anew on each run and cannot be
    // written into the rows.
    expected.replace(QLatin1String("NEWKEY"), QString::fromLatin1(m_publicKey.toHex()));

    QByteArray output;
    // cmake -P runs a script without configuring a project. The -D settings have to come before it
    // to be visible in the script.
    const int exitCode = RunProgram(QStringLiteral("cmake"),
                                    {QStringLiteral("-DSETTING=") + setting,
                                     QStringLiteral("-DMODULE=") + QStringLiteral(HV_PUBLIC_KEYS_MODULE),
                                     QStringLiteral("-P"), QStringLiteral(HV_PUBLIC_KEYS_DRIVER)},
                                    &output);
    if (expected.startsWith(QLatin1Char('~'))) {
        // CMake breaks long messages over several lines, so runs of white space are made single
        // blanks before the search.
        QVERIFY2(exitCode != 0 && output.simplified().contains(expected.mid(1).toUtf8()), output.constData());
        QVERIFY2(!output.contains(seed), "the secret key is never shown");
    } else {
        // The line end is part of the search, so further keys after the expected ones would make
        // it fail.
        QVERIFY2(exitCode == 0 && output.contains("KEYS=" + expected.toUtf8() + '\n'), output.constData());
    }
}

// Guards the stored format: packages signed in the past have to stay valid. An empty item list
// means that the package has no table.
void tst_PackageSignature::packagesSignedEarlierVerify_data()
{
    // Packages that the tools of an earlier release signed with the demo key (tests/package/data):
    // items as name and content, folders ending in "/".
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArrayList>("items");
    // Names and contents alternate, so the eight entries describe four items; the folder has an
    // empty content.
    QTest::newRow("published with a version and an item table")
        << QStringLiteral("signed-1.0.25.zip") << QStringLiteral("1.0.25")
        << QByteArrayList {
               "hollyvane.exe", "hollyvane client 1.0.25\n", "lang/", "", "lang/EN.txt", "english\n", "uninstall.exe",
               "uninstall\n"};
    QTest::newRow("zipped by Info-ZIP, signed without a version or a table")
        << QStringLiteral("signed-unversioned.zip") << QString() << QByteArrayList();
}

// Checks the stored packages with today's code, first the block, then the table, and then both
// again after a name was changed.
void tst_PackageSignature::packagesSignedEarlierVerify()
{
    QFETCH(QString, file);
    QFETCH(QString, version);
    QFETCH(QByteArrayList, items);
    const QString path = QStringLiteral(HV_PACKAGE_DATA "/") + file;
    const QByteArray demoPublic = DemoPublicKey();
    // An empty array would mean that the demo key could not be read, which is better seen here
    // than as a wrong verdict.
    QCOMPARE(demoPublic.size(), PackageSignature::PublicKeySize);

    // For the package without a version the call must overwrite this with an empty string.
    QString signedVersion = QStringLiteral("unset");
    QCOMPARE(PackageSignature::VerifyPackage(path, demoPublic, &signedVersion), Verdict::Valid);
    QCOMPARE(signedVersion, version);
    // SignedVersion takes no key; it must give the same version as the full check.
    QCOMPARE(PackageSignature::SignedVersion(path), version);

    // The item table, from the tail alone: its items, their digests and the block's version.
    const QByteArray bytes = ReadTestFile(path);
    ItemTable::Table table;
    const ItemTable::Verdict tableVerdict = ItemTable::Verify(bytes, bytes.size(), demoPublic, &table);
    if (items.isEmpty()) {
        QCOMPARE(tableVerdict, ItemTable::Verdict::NoTable);
    } else {
        QCOMPARE(tableVerdict, ItemTable::Verdict::Valid);
        QCOMPARE(table.version, version);
        // Two list entries per item: 4 items against 8 entries.
        QCOMPARE(table.items.size() * 2, items.size());
        for (int i = 0; i < table.items.size(); ++i) {
            // The table must keep the order of the list: item i has its name at 2 * i and its
            // content at 2 * i + 1.
            QCOMPARE(table.items.at(i).name, items.at(2 * i));
            QCOMPARE(table.items.at(i).contentDigest, ContentDigest::OfBytes(items.at(2 * i + 1)));
        }
    }

    // One byte changed in the first item's name, in its record and in its directory entry: neither
    // the signature nor the table verifies.
    QTemporaryDir dir;
    QByteArray changed = bytes;
    // A local header has 30 fixed bytes before the name, so in the record at the start of the file
    // offset 30 is the name's first letter.
    changed[30] = char(changed.at(30) ^ 0x01);
    QVERIFY(WriteTestFile(dir.filePath(file), changed));
    QCOMPARE(PackageSignature::VerifyPackage(dir.filePath(file), demoPublic), Verdict::BadSignature);
    if (!items.isEmpty()) {
        // In a directory entry the name comes after 46 fixed bytes. Changed the same way as in the
        // record, both names agree again, so it takes the signature to notice.
        const int entryName = static_cast<int>(table.directoryOffset) + 46;
        changed[entryName] = char(changed.at(entryName) ^ 0x01);
        QCOMPARE(ItemTable::Verify(changed, changed.size(), demoPublic, &table), ItemTable::Verdict::BadSignature);
    }
}

// Runs the key tool under strace, because the finished file cannot show whether it was open to
// others for a moment.
void tst_PackageSignature::keygenCreatesSecretKeyOwnerOnly()
{
    // The call that creates the secret key, as the system saw it: owner-only from its first byte,
    // never narrowed afterwards, never over something that is there.
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace not found (Debian package strace)");
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("release.key"));
    const QString trace = dir.filePath(QStringLiteral("trace"));
    QByteArray output;
    // -f follows child processes and threads too. Only the calls that can open or create a file
    // are recorded.
    QCOMPARE(RunProgram(QStringLiteral("strace"),
                        {QStringLiteral("-f"), QStringLiteral("-e"), QStringLiteral("trace=open,openat,creat"),
                         QStringLiteral("-o"), trace, QStringLiteral(HV_KEYGEN_TOOL), key},
                        &output),
             0);
    QByteArrayList creations;
    for (const QByteArray &line : ReadTestFile(trace).split('\n')) {
        // The closing quote is part of the search, so the line for the public key, whose path goes
        // on with .pub, does not match.
        if (line.contains('"' + QFile::encodeName(key) + '"'))
            creations << line;
    }
    // A single call on that path: the file is not looked for first, nor opened again later.
    QVERIFY2(creations.size() == 1, ReadTestFile(trace).constData());
    // With O_EXCL the system itself refuses a path that exists, which leaves no gap between
    // looking and creating. Mode 0600 applies from the moment the file is there.
    QVERIFY2(creations.first().contains("O_CREAT|O_EXCL") && creations.first().contains(", 0600)"),
             creations.first().constData());
    // Qt also reports the rights of the current user, which repeat the owner's here, so those
    // flags are taken out before the comparison.
    QCOMPARE(QFileInfo(key).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);

    // Whatever is at the path already stays as it is: a file, or a link and the file it points at.
    const QByteArray before = ReadTestFile(key);
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}, &output), 1);
    QCOMPARE(ReadTestFile(key), before);
    const QString link = dir.filePath(QStringLiteral("link.key"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    // The link points at a file that does not exist. Creation through it would make that file, so
    // the tool has to refuse the link itself.
    QVERIFY(QFile::link(target, link));
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {link}, &output), 1);
    QVERIFY2(!QFileInfo::exists(target), output.constData());
}

// The rows keep the key's digits in the text while the layout is broken, which is the case where
// an error message might quote them.
void tst_PackageSignature::malformedKeyFilesShowNoSecret_data()
{
    // Key files as CI variables and copies mangle them; SECRET stands for the seed's 64 hex digits.
    // `says`: what hollyvane-sign says about it.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("says");
    const QByteArray flattened = "is the file flattened to one line?";
    const QByteArray noKey = "holds no secret key";
    QTest::newRow("flattened to one line")
        << QByteArray("hollyvane-secret-key-v1 # Keep it private. SECRET") << flattened;
    QTest::newRow("flattened, short comment") << QByteArray("hollyvane-secret-key-v1 # k SECRET\n") << flattened;
    QTest::newRow("flattened without spaces") << QByteArray("hollyvane-secret-key-v1SECRET") << flattened;
    // The backslash and the n are two characters here, as when a variable is passed on without
    // being unescaped.
    QTest::newRow("escaped line ends") << QByteArray("hollyvane-secret-key-v1\\n# Keep it private.\\nSECRET\\n")
                                       << flattened;
    // A carriage return alone is not taken as a line end, so for the reader this is a single line.
    QTest::newRow("carriage returns only") << QByteArray("hollyvane-secret-key-v1\r# k\rSECRET\r") << flattened;
    QTest::newRow("tab between") << QByteArray("hollyvane-secret-key-v1\tSECRET\n") << flattened;
    // The misspelt first word may be shown in the message, but not what follows it.
    QTest::newRow("unknown kind") << QByteArray("hollyvane-seecret-key-v1 SECRET\n")
                                  << QByteArray("unknown kind (hollyvane-seecret-key-v1)");
    QTest::newRow("quoted") << QByteArray("\"hollyvane-secret-key-v1\nSECRET\"\n") << noKey;
    // The kind is named properly on its own line, but two keys stand on the next, so neither is
    // picked.
    QTest::newRow("two keys") << QByteArray("hollyvane-secret-key-v1\nSECRET SECRET\n") << noKey;
    QTest::newRow("digit missing") << QByteArray("hollyvane-secret-key-v1\nSECRET-\n") << noKey;
    QTest::newRow("older form, one line") << QByteArray("# Keep it private. SECRET") << noKey;
}

// Gives each broken file to the signing and the publishing tool, in both roles a key can have, and
// searches their output for pieces of the key.
void tst_PackageSignature::malformedKeyFilesShowNoSecret()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QByteArray seed = m_secretKey.left(PackageSignature::SeedSize).toHex();
    // "SECRET-": the seed without its last digit.
    text.replace("SECRET-", seed.left(seed.size() - 1));
    // Comes after the replacement above, which would otherwise find its "SECRET-" already filled
    // in with the full digits and just a dash behind them.
    text.replace("SECRET", seed);
    const QString key = dir.filePath(QStringLiteral("release.key"));
    QVERIFY(WriteTestFile(key, text));
    // Owner-only, so that the tools do not refuse the file for its permissions before they read
    // the text.
    QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));
    // The publishing tool gets a client folder with two files, so that the key is what stops it.
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/uninstall.exe"), "uninstall"));

    // The broken file serves as the key to sign with, as the key to check with, as the publisher's
    // secret key, and as the publisher's public key next to a proper demo key.
    const QList<QPair<QString, QStringList>> runs {
        {QStringLiteral(HV_SIGN_TOOL), {key, zip}},
        {QStringLiteral(HV_SIGN_TOOL), {QStringLiteral("--verify"), key, zip}},
        {QStringLiteral(HV_PUBLISH_TOOL),
         {QStringLiteral("--key"), key, QStringLiteral("--version"), QStringLiteral("1.0.25"),
          QStringLiteral("--base-url"), QStringLiteral("http://127.0.0.1:1"), client,
          dir.filePath(QStringLiteral("web"))}},
        {QStringLiteral(HV_PUBLISH_TOOL),
         {QStringLiteral("--key"), QString::fromLatin1(HV_DEMO_SECRET_KEY), QStringLiteral("--public-key"), key,
          QStringLiteral("--version"), QStringLiteral("1.0.25"), QStringLiteral("--base-url"),
          QStringLiteral("http://127.0.0.1:1"), client, dir.filePath(QStringLiteral("web"))}},
    };
    for (const auto &run : runs) {
        QByteArray output;
        // Every run has to fail, also where a secret key was given in place of a public one.
        QVERIFY(RunProgram(run.first, run.second, &output) != 0);
        // The expected wording is that of the first run, signing; the other tools and roles may
        // put it differently.
        if (run == runs.first())
            QVERIFY2(output.contains(says), output.constData());
        // Not a run of 8 of the seed's digits, in either case.
        const QByteArray lower = output.toLower();
        // The 64 digits give 57 overlapping pieces of 8, so a message that quotes just part of a
        // line is found as well.
        for (int at = 0; at + 8 <= seed.size(); ++at)
            QVERIFY2(!lower.contains(seed.mid(at, 8)), output.constData());
    }
}

// Creates a QCoreApplication but needs no display, which suits tests that mainly start other
// programs.
QTEST_GUILESS_MAIN(tst_PackageSignature)
#include "tst_packagesignature.moc"
