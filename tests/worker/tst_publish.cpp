// The publishing tool: what it writes below the web root, read back by other zip tools.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"
#include "worker/packagesignature.h"

namespace {

// setFileTime works only on an open file, and ReadWrite opens an existing one without truncating
// it. Nothing is returned, so a failure here would first show in the time comparisons of the
// caller.
void SetTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(time, QFileDevice::FileModificationTime);
}

} // namespace

// Each case runs the publishing tool as a separate process on a temporary folder of its own, so
// the cases share no state and may run in any order. They judge the tool by its exit code, its
// output and the files it leaves below the web root.
class tst_Publish : public QObject
{
    Q_OBJECT

private slots:
    void publishesSignedPackageAndAnswer();
    void namesAndAddresses();
    // Qt Test calls the slot ending in _data first to build the rows, then runs the slot of the
    // same name once for each row.
    void refusesBadInput_data();
    void refusesBadInput();
    void refusesBeyondZipLimits_data();
    void refusesBeyondZipLimits();
};

// Builds a client holding one item of each kind the package format treats differently, publishes
// it once, then reads the result back from four sides: the answer, the signature, the listing seen
// by Python, and the files bsdtar unpacks.
void tst_Publish::publishesSignedPackageAndAnswer()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    // 17 different short lines repeated 20000 times make 148232 bytes. The Python check later
    // wants them deflated to less than a tenth, which text this repetitive reaches easily.
    QByteArray compressible;
    for (int i = 0; i < 20000; ++i)
        compressible += "line " + QByteArray::number(i % 17) + '\n';
    // Bytes that deflate cannot shrink, so the package must hold them stored. The fixed seed gives
    // the same bytes on each run.
    QByteArray random(70000, '\0');
    quint32 seed = 12345;
    for (char &c : random) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods, which a compressor could exploit. The multiplication wraps in unsigned 32-bit
        // arithmetic, which is well defined.
        c = char(seed >> 24);
    }
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), compressible));
    // These bits are mode 0755. The Python check expects them as 0o100755, the leading digits
    // marking a regular file.
    QVERIFY(QFile::setPermissions(client + QStringLiteral("/hollyvane.exe"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/random.bin"), random));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/empty.txt"), QByteArray()));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/read-only.txt"), "fixed\n"));
    // Mode 0444 has to show up twice in the package: as the Unix mode 0o100444 in the high half of
    // the attributes and as the DOS read-only bit 0x01 in the low half.
    QVERIFY(QFile::setPermissions(client + QStringLiteral("/data/read-only.txt"),
                                  QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(WriteTestFile(client + QStringLiteral("/文档/说明.txt"), "说明\n"));
    // An empty folder has no file whose path would imply it, so it survives only if the package
    // has an entry for the folder itself, 'logs/'.
    QVERIFY(QDir().mkpath(client + QStringLiteral("/logs")));
    // As seconds since 1970 this is 1657271412, the number in the Python check. The seconds are
    // even because the DOS time field of a zip entry counts in steps of two; an odd value could
    // not come back exactly.
    const QDateTime time(QDate(2022, 7, 8), QTime(9, 10, 12), Qt::UTC);
    // Comes after the file is written, since writing would set the modification time to the
    // present again.
    SetTime(client + QStringLiteral("/hollyvane.exe"), time);

    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--base-url"),
                         QStringLiteral("http://update.example:8080"), client, webRoot},
                        &output),
             0);
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    // The first line of the output is the path of the new package; the rest of the output is not
    // examined. The checks below all open the package through this path.
    const QString package = lines.value(0);
    QVERIFY2(package.startsWith(webRoot + QStringLiteral("/windows/packages/hollyvane-")), output.constData());

    // The answer points at the package under the base address.
    const QJsonObject answer
        = QJsonDocument::fromJson(ReadTestFile(webRoot + QStringLiteral("/windows/update/updateInfo"))).object();
    // The base address was given without a closing slash, and the answer has to supply the one
    // before "windows". namesAndAddresses covers a base address that ends in a slash.
    QCOMPARE(answer.value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://update.example:8080/windows/packages/") + QFileInfo(package).fileName());

    // Signed with the key given.
    QByteArray secretKey;
    QString error;
    // The public key is derived from the same secret key file the tool was given, so the verdict
    // depends on that one file alone.
    QVERIFY(PackageSignature::ReadSecretKeyFile(QStringLiteral(HV_DEMO_SECRET_KEY), &secretKey, &error));
    QCOMPARE(PackageSignature::VerifyPackage(package, PackageSignature::PublicKeyOf(secretKey)),
             PackageSignature::Verdict::Valid);

    // Info-ZIP and bsdtar accept it; Python sees every field as written.
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), package}, &output), 0);
    // Takes the package as argv[1] and the original random.bin as argv[2]. The names are compared
    // as an ordered list, so a folder must come directly before its contents. In the extra field,
    // "UT" and the length 5 fill bytes 0 to 3, a flags byte follows, and bytes 5 to 8 hold the
    // modification time in UTC. The DOS time beside it is expected in local time, hence
    // fromtimestamp. Flag 0x800 marks a name as UTF-8.
    const QString check = QStringLiteral(
        "import sys, zipfile, struct, datetime\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "names = [i.filename for i in z.infolist()]\n"
        "assert names == ['data/', 'data/empty.txt', 'data/random.bin', 'data/read-only.txt', 'hollyvane.exe',\n"
        "                 'logs/', '文档/', '文档/说明.txt'], names\n"
        "i = {i.filename: i for i in z.infolist()}\n"
        "for n, info in i.items():\n"
        "    assert info.create_system == 3 and info.create_version == 20, n\n"
        "    assert info.extra[:4] == b'UT\\x05\\x00', (n, info.extra)\n"
        "assert i['hollyvane.exe'].external_attr >> 16 == 0o100755\n"
        "assert i['hollyvane.exe'].compress_type == zipfile.ZIP_DEFLATED\n"
        "assert i['hollyvane.exe'].compress_size < i['hollyvane.exe'].file_size // 10\n"
        "assert struct.unpack('<i', i['hollyvane.exe'].extra[5:9])[0] == 1657271412\n"
        "assert i['hollyvane.exe'].date_time == datetime.datetime.fromtimestamp(1657271412).timetuple()[:6]\n"
        "assert i['data/random.bin'].compress_type == zipfile.ZIP_STORED\n"
        "assert i['data/empty.txt'].compress_type == zipfile.ZIP_STORED and i['data/empty.txt'].file_size == 0\n"
        "assert i['data/read-only.txt'].external_attr == (0o100444 << 16) | 0x01\n"
        "assert i['logs/'].external_attr & 0xFFFF == 0x10 and i['logs/'].external_attr >> 16 == 0o40755\n"
        "assert i['文档/说明.txt'].flag_bits & 0x800\n"
        "assert z.read('data/random.bin') == open(sys.argv[2], 'rb').read()\n"
        "assert z.read('文档/说明.txt') == '说明\\n'.encode()\n");
    // A failed assert ends Python with a nonzero exit code, so the single comparison with 0 covers
    // the whole script.
    QCOMPARE(RunProgram(QStringLiteral("python3"),
                        {QStringLiteral("-c"), check, package, client + QStringLiteral("/data/random.bin")}, &output),
             0);
    const QString unpacked = dir.filePath(QStringLiteral("unpacked"));
    // bsdtar changes into the folder after -C and does not create it.
    QVERIFY(QDir().mkpath(unpacked));
    QCOMPARE(
        RunProgram(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), package, QStringLiteral("-C"), unpacked}, &output),
        0);
    QCOMPARE(ReadTestFile(unpacked + QStringLiteral("/hollyvane.exe")), compressible);
    // Compared in UTC so that the result does not depend on the time zone of the machine.
    QCOMPARE(QFileInfo(unpacked + QStringLiteral("/hollyvane.exe")).lastModified().toUTC(), time);
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/hollyvane.exe")).permissions() & QFile::ExeOwner);
}

// Publishes twice into one web root: first with a chosen name and a base address that has a path,
// then with the default name and a base address ending in a slash.
void tst_Publish::namesAndAddresses()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "one"));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    const QString updateInfo = webRoot + QStringLiteral("/windows/update/updateInfo");

    // The space in the name stays as it is on disk but has to become %20 in the address. The path
    // "/mirror" goes in front of the fixed "/windows/packages/".
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--base-url"),
                         QStringLiteral("http://h:81/mirror"), QStringLiteral("--name"), QStringLiteral("client 1.zip"),
                         client, webRoot}),
             0);
    QCOMPARE(QJsonDocument::fromJson(ReadTestFile(updateInfo)).object().value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://h:81/mirror/windows/packages/client%201.zip"));
    QVERIFY(QFile::exists(webRoot + QStringLiteral("/windows/packages/client 1.zip")));

    // A new client is published beside the old package, and the answer moves to it.
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "two"));
    QByteArray output;
    // Without --name the tool picks the name itself, so the test learns it from the first output
    // line. The closing slash of the base address must not turn into a double one.
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--base-url"),
                         QStringLiteral("http://h:81/"), client, webRoot},
                        &output),
             0);
    const QString package = QString::fromUtf8(output).section(QLatin1Char('\n'), 0, 0);
    QCOMPARE(QJsonDocument::fromJson(ReadTestFile(updateInfo)).object().value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://h:81/windows/packages/") + QFileInfo(package).fileName());
    // Exactly two files: the first package is still there, and the second run left nothing else
    // beside its own.
    QCOMPARE(QDir(webRoot + QStringLiteral("/windows/packages")).entryList(QDir::Files).size(), 2);
}

// CLIENT, LINKED, MISSING and WEB stand for folders that do not exist yet, because each row gets
// its temporary folder only when refusesBadInput runs. Exit code 2 is expected for a command line
// that cannot be understood, 1 for a value or file that is refused.
void tst_Publish::refusesBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    const QString key = QStringLiteral(HV_DEMO_SECRET_KEY);
    QTest::newRow("no key") << QStringList {QStringLiteral("CLIENT"), QStringLiteral("WEB")} << 2;
    QTest::newRow("unknown option") << QStringList {QStringLiteral("--key"), key, QStringLiteral("--fast"),
                                                    QStringLiteral("CLIENT"), QStringLiteral("WEB")}
                                    << 2;
    QTest::newRow("not http") << QStringList {QStringLiteral("--key"),      key,
                                              QStringLiteral("--base-url"), QStringLiteral("ftp://h/"),
                                              QStringLiteral("CLIENT"),     QStringLiteral("WEB")}
                              << 1;
    // Joined to the packages folder, this name would put the package one level above it.
    QTest::newRow("name with a folder") << QStringList {
        QStringLiteral("--key"), key, QStringLiteral("--name"), QStringLiteral("../x.zip"), QStringLiteral("CLIENT"),
        QStringLiteral("WEB")} << 1;
    // refusesBadInput never creates this folder, so the path it becomes leads nowhere.
    QTest::newRow("no client folder") << QStringList {QStringLiteral("--key"), key, QStringLiteral("MISSING"),
                                                      QStringLiteral("WEB")}
                                      << 1;
    QTest::newRow("symbolic link") << QStringList {QStringLiteral("--key"), key, QStringLiteral("LINKED"),
                                                   QStringLiteral("WEB")}
                                   << 1;
    // The key argument names the client's program, a file of one byte. It also needs the
    // replacement of a placeholder that is only the start of an argument.
    QTest::newRow("bad key file") << QStringList {QStringLiteral("--key"), QStringLiteral("CLIENT/hollyvane.exe"),
                                                  QStringLiteral("CLIENT"), QStringLiteral("WEB")}
                                  << 1;
    QTest::newRow("not a version") << QStringList {
        QStringLiteral("--key"), key, QStringLiteral("--version"), QStringLiteral("1.0-beta"), QStringLiteral("CLIENT"),
        QStringLiteral("WEB")} << 1;
}

void tst_Publish::refusesBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("client/hollyvane.exe")), "x"));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("linked/hollyvane.exe")), "x"));
    // The folder "linked" is like "client" except for this link, which leads out of the folder.
    // The two can therefore differ in outcome only because of the link.
    QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), dir.filePath(QStringLiteral("linked/secret.txt"))));
    // A placeholder stands at the start of an argument; the folder it becomes may hold any letters.
    const QStringList placeholders
        = {QStringLiteral("CLIENT"), QStringLiteral("LINKED"), QStringLiteral("MISSING"), QStringLiteral("WEB")};
    for (QString &argument : arguments) {
        for (const QString &placeholder : placeholders) {
            if (argument.startsWith(placeholder)) {
                // The folder names are the placeholders in lower case, so "CLIENT/hollyvane.exe"
                // becomes the temporary folder's path plus "client" and "/hollyvane.exe". The key
                // path starts with no placeholder and passes unchanged.
                argument = dir.filePath(placeholder.toLower()) + argument.mid(placeholder.size());
                break;
            }
        }
    }
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL), arguments, &output), exitCode);
    // A refusal has to say something, whichever row it is; the wording is left open here.
    QVERIFY(!output.isEmpty());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("web/windows/update/updateInfo"))));
}

// Each row goes one step past a limit of the plain zip format: 65535 entries, and sizes that fit
// in 32 bits. A bigFileSize of -1 means that no big file is made.
void tst_Publish::refusesBeyondZipLimits_data()
{
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<qint64>("bigFileSize");
    QTest::addColumn<QString>("reason");
    QTest::newRow("65536 items") << 65536 << qint64(-1) << QStringLiteral("more than 65535 files and folders");
    // The shift is done on a qint64 because shifting a 32-bit int by 32 is undefined. The result,
    // 4294967296, is one more than a 32-bit field can hold.
    QTest::newRow("a file of 4 GiB") << 1 << (qint64(1) << 32) << QStringLiteral("is 4 GiB or larger");
}

void tst_Publish::refusesBeyondZipLimits()
{
    QFETCH(int, fileCount);
    QFETCH(qint64, bigFileSize);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(QDir().mkpath(client + QStringLiteral("/items")));
    // Starts at 1 because the folder "items" is an item too: 65535 files and the folder make
    // 65536. With a fileCount of 1 the loop makes no files. Each QFile is a temporary that closes
    // at once, so the open handles do not pile up.
    for (int i = 1; i < fileCount; ++i)
        QVERIFY(QFile(client + QStringLiteral("/items/%1").arg(i)).open(QIODevice::WriteOnly));
    if (bigFileSize > 0) {
        // Sparse: it costs no disk space.
        QFile big(client + QStringLiteral("/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(bigFileSize));
    }

    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), client, webRoot}, &output),
             1);
    QVERIFY2(output.contains(reason.toUtf8()) && output.contains("ZIP64"), output.constData());
    // AllEntries also catches a half-written package under another name. The list is empty as well
    // when the folder was never created, so both outcomes pass.
    QCOMPARE(QDir(webRoot + QStringLiteral("/windows/packages")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!QFile::exists(webRoot + QStringLiteral("/windows/update/updateInfo")));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Publish)
#include "tst_publish.moc"
