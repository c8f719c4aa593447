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

Q_DECLARE_METATYPE(PackageSignature::Verdict)

class tst_PackageSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void signedPackageOpensInZipTools();
    void signingReplacesAnyComment();
    void signingRefusesWhatIsNoArchive();
    void largePackageIsStreamed();
    void secretKeyFiles();
    void toolsAndDemoKey();

private:
    // A zip made by Info-ZIP with two deflated files and a folder, in `dir`.
    QString makeZip(const QString &dir, const QString &name, const QString &comment = QString());

    QTemporaryDir m_dir;
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    QByteArray m_otherPublicKey;
    QByteArray m_otherSecretKey;
};

void tst_PackageSignature::initTestCase()
{
    qRegisterMetaType<Verdict>();
    PackageSignature::GenerateKeyPair(&m_publicKey, &m_secretKey);
    PackageSignature::GenerateKeyPair(&m_otherPublicKey, &m_otherSecretKey);
    QCOMPARE(PackageSignature::PublicKeyOf(m_secretKey), m_publicKey);
}

QString tst_PackageSignature::makeZip(const QString &dir, const QString &name, const QString &comment)
{
    const QString content = dir + QStringLiteral("/content");
    QDir().mkpath(content + QStringLiteral("/sub"));
    WriteTestFile(content + QStringLiteral("/hollyvane.exe"), QByteArray(5000, 'h') + "end");
    WriteTestFile(content + QStringLiteral("/sub/notes.txt"), "notes\n");
    const QString zip = dir + QLatin1Char('/') + name;
    QFile::remove(zip);
    if (RunProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zip, QStringLiteral(".")},
                   nullptr, content)
        != 0)
        return QString();
    if (!comment.isEmpty()) {
        QProcess process;
        process.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-z"), zip});
        process.write(comment.toUtf8() + "\n.\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QString();
    }
    return zip;
}

void tst_PackageSignature::verdicts_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<Verdict>("expected");

    QTest::newRow("untouched") << QStringLiteral("none") << Verdict::Valid;
    QTest::newRow("first byte") << QStringLiteral("flip:0") << Verdict::BadSignature;
    QTest::newRow("middle byte") << QStringLiteral("flip:middle") << Verdict::BadSignature;
    QTest::newRow("end record entry count") << QStringLiteral("flip:end+8") << Verdict::BadSignature;
    QTest::newRow("end record directory offset") << QStringLiteral("flip:end+16") << Verdict::BadSignature;
    QTest::newRow("comment length") << QStringLiteral("flip:end+20") << Verdict::NotSigned;
    QTest::newRow("signature digit") << QStringLiteral("set:last:0") << Verdict::BadSignature;
    QTest::newRow("upper-case digit") << QStringLiteral("set:last:A") << Verdict::NotSigned;
    QTest::newRow("not a hex digit") << QStringLiteral("set:last:g") << Verdict::NotSigned;
    QTest::newRow("magic") << QStringLiteral("set:block:h") << Verdict::NotSigned;
    QTest::newRow("key id") << QStringLiteral("set:keyid:0") << Verdict::WrongKey;
    QTest::newRow("byte appended") << QStringLiteral("append") << Verdict::NotSigned;
    QTest::newRow("signed package twice over") << QStringLiteral("double") << Verdict::BadSignature;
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
    const QByteArray unsigned_ = ReadTestFile(zip);
    QString error;
    const QByteArray &key = change == QLatin1String("other-key") ? m_otherSecretKey : m_secretKey;
    QVERIFY2(PackageSignature::SignPackage(zip, key, &error), qPrintable(error));

    QByteArray bytes = ReadTestFile(zip);
    const int end = bytes.size() - 22 - PackageSignature::SignatureBlockSize;
    const int block = end + 22;
    QCOMPARE(bytes.mid(block, 6), QByteArray("HVSIG1"));
    const QStringList parts = change.split(QLatin1Char(':'));
    if (parts.at(0) == QLatin1String("flip")) {
        const QString where = parts.at(1);
        const int offset = where == QLatin1String("middle") ? bytes.size() / 2
            : where.startsWith(QLatin1String("end+"))       ? end + where.mid(4).toInt()
                                                            : where.toInt();
        bytes[offset] = char(bytes.at(offset) ^ 0x01);
    } else if (parts.at(0) == QLatin1String("set")) {
        const int offset = parts.at(1) == QLatin1String("last") ? bytes.size() - 1
            : parts.at(1) == QLatin1String("block")             ? block
                                                                : block + 21;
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
    if (change == QLatin1String("missing"))
        QVERIFY(QFile::remove(zip));

    QCOMPARE(PackageSignature::VerifyPackage(zip, m_publicKey), expected);

    // The same verdict from the bytes as they go by, in pieces of any size.
    if (change == QLatin1String("missing"))
        return;
    for (const int piece : {1, 171, 22 + 65535, 1 << 20}) {
        PackageSignature::PackageVerifier verifier;
        for (int at = 0; at < bytes.size(); at += piece)
            verifier.Add(bytes.constData() + at, qMin(piece, bytes.size() - at));
        QCOMPARE(verifier.Size(), qint64(bytes.size()));
        QCOMPARE(verifier.Finish(m_publicKey), expected);
    }
}

void tst_PackageSignature::signedPackageOpensInZipTools()
{
    QTemporaryDir dir;
    const QString zip = makeZip(dir.path(), QStringLiteral("package.zip"));
    QVERIFY(!zip.isEmpty());
    QString error;
    QVERIFY2(PackageSignature::SignPackage(zip, m_secretKey, &error), qPrintable(error));

    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-t"), zip}, &output), 0);
    QVERIFY2(output.contains("HVSIG1 ed25519ph key="), output.constData());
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
        bytes[offset] = char(bytes.at(offset) ^ 0x80);
        PackageSignature::PackageVerifier verifier;
        int at = 0;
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
    QVERIFY2(PackageSignature::WriteSecretKeyFile(path, m_secretKey, "first line\nsecond line", &error),
             qPrintable(error));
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

    for (const QByteArray &bad : {QByteArray(""), QByteArray("# only a comment\n"), QByteArray(63, 'a'),
                                  QByteArray(64, 'g'), QByteArray(64, 'a') + "\n" + QByteArray(64, 'b')}) {
        QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("bad")), bad));
        QVERIFY2(!PackageSignature::ReadSecretKeyFile(dir.filePath(QStringLiteral("bad")), &read, &error),
                 bad.constData());
    }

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
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral(HV_DEMO_SECRET_KEY), zip}, &output), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::Valid);
    QCOMPARE(
        RunProgram(QStringLiteral(HV_SIGN_TOOL), {QStringLiteral("--verify"), QStringLiteral(HV_DEMO_PUBLIC_KEY), zip}),
        0);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL),
                        {QStringLiteral("--verify"), QString::fromLatin1(m_publicKey.toHex()), zip}),
             1);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {zip}), 2);

    // A new key pair from the key tool signs packages that check against its public half.
    const QString key = dir.filePath(QStringLiteral("new.key"));
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}, &output), 0);
    const QByteArray newPublic = PackageSignature::PublicKeyFromHex(output);
    QVERIFY2(!newPublic.isEmpty(), output.constData());
    QCOMPARE(PackageSignature::PublicKeyFromHex(ReadTestFile(key + QStringLiteral(".pub"))), newPublic);
    QCOMPARE(RunProgram(QStringLiteral(HV_KEYGEN_TOOL), {key}), 1);
    QCOMPARE(RunProgram(QStringLiteral(HV_SIGN_TOOL), {key, zip}), 0);
    QCOMPARE(PackageSignature::VerifyPackage(zip, newPublic), Verdict::Valid);
    QCOMPARE(PackageSignature::VerifyPackage(zip, demoPublic), Verdict::WrongKey);
}

QTEST_GUILESS_MAIN(tst_PackageSignature)
#include "tst_packagesignature.moc"
