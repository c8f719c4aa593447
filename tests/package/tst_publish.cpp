// The publishing tool: what it writes below the web root, read back by other zip tools.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/releasemanifest.h"
#include "testfiles.h"
#include "workertestsupport.h"

namespace {

void SetTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(time, QFileDevice::FileModificationTime);
}

// Where a test's host cannot be reached: nothing listens on port 1.
const QString Unreachable = QStringLiteral("http://127.0.0.1:1");

// Names that Windows cannot hold, or takes for one another, each with what the tool says of it.
const QList<QPair<QByteArray, QString>> BadNames {
    {"a:b.txt", QStringLiteral("\"a:b.txt\" holds :, which Windows does not allow")},
    {"con.txt", QStringLiteral("\"con.txt\" is a device name")},
    {"data/NUL.dll", QStringLiteral("\"data/NUL.dll\" is a device name")},
    {"what?.txt", QStringLiteral("\"what?.txt\" holds ?")},
    {"<>|\"*", QStringLiteral("\"<>|\"*\" holds <")},
    {"trailing.", QStringLiteral("\"trailing.\" ends with a dot or a space")},
    {"trailing ", QStringLiteral("\"trailing \" ends with a dot or a space")},
    {"back\\slash.txt", QStringLiteral("\"back\\slash.txt\" holds \\")},
    {"tab\t.txt", QStringLiteral("\"tab\\x09.txt\" holds a control character")},
    {"data/Readme.txt", QStringLiteral("\"data/README.txt\" and \"data/Readme.txt\" differ only in case")},
    {"data/README.txt", QString()},
    {"latin1-\xe9.txt", QStringLiteral("\"latin1-%E9.txt\" is not UTF-8")},
    {"data/" + QByteArray(200, 'x'), QStringLiteral("is longer than 200 characters")},
};

// The package path the tool printed first on standard output (the output holds its warnings too).
QString PublishedPackage(const QByteArray &output)
{
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("hollyvane-publish: ")))
            return line;
    }
    return QString();
}

} // namespace

class tst_Publish : public QObject
{
    Q_OBJECT

private slots:
    void publishesSignedPackageAndAnswer();
    void namesAndAddresses();
    void refusesBadInput_data();
    void refusesBadInput();
    void refusesManifestMistakes_data();
    void refusesManifestMistakes();
    void versionAboveTheServedOne_data();
    void versionAboveTheServedOne();
    void keyFromPipes_data();
    void keyFromPipes();
    void dryRunWritesNothing();
    void verifiesWhatTheHostServes_data();
    void verifiesWhatTheHostServes();
    void refusesBeyondZipLimits_data();
    void refusesBeyondZipLimits();
};

void tst_Publish::publishesSignedPackageAndAnswer()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QByteArray compressible;
    for (int i = 0; i < 20000; ++i)
        compressible += "line " + QByteArray::number(i % 17) + '\n';
    QByteArray random(70000, '\0');
    quint32 seed = 12345;
    for (char &c : random) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), compressible));
    QVERIFY(QFile::setPermissions(client + QStringLiteral("/hollyvane.exe"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/random.bin"), random));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/empty.txt"), QByteArray()));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/read-only.txt"), "fixed\n"));
    QVERIFY(QFile::setPermissions(client + QStringLiteral("/data/read-only.txt"),
                                  QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(WriteTestFile(client + QStringLiteral("/文档/说明.txt"), "说明\n"));
    QVERIFY(QDir().mkpath(client + QStringLiteral("/logs")));
    const QDateTime time(QDate(2022, 7, 8), QTime(9, 10, 12), Qt::UTC);
    SetTime(client + QStringLiteral("/hollyvane.exe"), time);

    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("1.0.25"), QStringLiteral("--allow-missing-programs"),
                         QStringLiteral("--base-url"), QStringLiteral("http://update.example:8080"), client, webRoot},
                        &output),
             0);
    const QString package = PublishedPackage(output);
    QVERIFY2(package.startsWith(webRoot + QStringLiteral("/windows/packages/hollyvane-")), output.constData());

    // The answer points at the package under the base address.
    const QJsonObject answer
        = QJsonDocument::fromJson(ReadTestFile(webRoot + QStringLiteral("/windows/update/updateInfo"))).object();
    QCOMPARE(answer.value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://update.example:8080/windows/packages/") + QFileInfo(package).fileName());

    // Signed with the key given.
    QByteArray secretKey;
    QString error;
    QVERIFY(PackageSignature::ReadSecretKeyFile(QStringLiteral(HV_DEMO_SECRET_KEY), &secretKey, &error));
    QCOMPARE(PackageSignature::VerifyPackage(package, PackageSignature::PublicKeyOf(secretKey)),
             PackageSignature::Verdict::Valid);

    // Info-ZIP and bsdtar accept it; Python sees every field as written.
    QCOMPARE(RunProgram(QStringLiteral("unzip"), {QStringLiteral("-tq"), package}, &output), 0);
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
    QCOMPARE(RunProgram(QStringLiteral("python3"),
                        {QStringLiteral("-c"), check, package, client + QStringLiteral("/data/random.bin")}, &output),
             0);
    const QString unpacked = dir.filePath(QStringLiteral("unpacked"));
    QVERIFY(QDir().mkpath(unpacked));
    QCOMPARE(
        RunProgram(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), package, QStringLiteral("-C"), unpacked}, &output),
        0);
    QCOMPARE(ReadTestFile(unpacked + QStringLiteral("/hollyvane.exe")), compressible);
    QCOMPARE(QFileInfo(unpacked + QStringLiteral("/hollyvane.exe")).lastModified().toUTC(), time);
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/hollyvane.exe")).permissions() & QFile::ExeOwner);
}

void tst_Publish::namesAndAddresses()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "one"));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    const QString updateInfo = webRoot + QStringLiteral("/windows/update/updateInfo");

    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("1"), QStringLiteral("--allow-missing-programs"), QStringLiteral("--base-url"),
                         QStringLiteral("http://h:81/mirror"), QStringLiteral("--name"), QStringLiteral("client 1.zip"),
                         client, webRoot}),
             0);
    QCOMPARE(QJsonDocument::fromJson(ReadTestFile(updateInfo)).object().value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://h:81/mirror/windows/packages/client%201.zip"));
    QVERIFY(QFile::exists(webRoot + QStringLiteral("/windows/packages/client 1.zip")));

    // A new client is published beside the old package, and the answer moves to it.
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "two"));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("2"), QStringLiteral("--allow-missing-programs"), QStringLiteral("--base-url"),
                         QStringLiteral("http://h:81/"), client, webRoot},
                        &output),
             0);
    const QString package = PublishedPackage(output);
    QCOMPARE(QJsonDocument::fromJson(ReadTestFile(updateInfo)).object().value(QStringLiteral("zipUrl")).toString(),
             QStringLiteral("http://h:81/windows/packages/") + QFileInfo(package).fileName());
    QCOMPARE(QDir(webRoot + QStringLiteral("/windows/packages")).entryList(QDir::Files).size(), 2);
}

void tst_Publish::refusesBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    const QString key = QStringLiteral(HV_DEMO_SECRET_KEY);
    const QString version = QStringLiteral("--version");
    const auto args = [](std::initializer_list<const char *> list) {
        QStringList result;
        for (const char *arg : list)
            result << QString::fromUtf8(arg);
        return result;
    };
    const QStringList demo {QStringLiteral("--key"),      key,        version, QStringLiteral("1.0"),
                            QStringLiteral("--base-url"), Unreachable};
    QTest::newRow("no key") << args({"--version", "1", "CLIENT", "WEB"}) << 2 << QStringLiteral("usage");
    QTest::newRow("unknown option") << demo + args({"--fast", "CLIENT", "WEB"}) << 2 << QStringLiteral("usage");
    QTest::newRow("not http") << demo + args({"--base-url", "ftp://h/", "CLIENT", "WEB"}) << 1
                              << QStringLiteral("base URL");
    // The base URL: required, and checked.
    QTest::newRow("no base URL") << QStringList {QStringLiteral("--key"), key}
            + args({"--version", "1", "CLIENT", "WEB"})
                                 << 1 << QStringLiteral("no --base-url: give the address the web root is served at");
    QTest::newRow("credentials in the base URL")
        << demo + args({"--base-url", "https://ci:s3cret@updates.example.com", "CLIENT", "WEB"}) << 1
        << QStringLiteral("the base URL https://updates.example.com holds a user name or password");
    QTest::newRow("doubled packages path")
        << demo + args({"--base-url", "http://h/windows/packages/", "CLIENT", "WEB"}) << 1
        << QStringLiteral("ends with /windows/packages, which the tool adds itself");
    QTest::newRow("doubled update path") << demo + args({"--base-url", "http://h/x/windows/update", "CLIENT", "WEB"})
                                         << 1
                                         << QStringLiteral("ends with /windows/update, which the tool adds itself");
    // Every name that Windows cannot hold is listed, in one refusal.
    for (const auto &bad : BadNames) {
        if (!bad.second.isEmpty())
            QTest::newRow(bad.first.left(20).constData()) << demo + args({"ODD", "WEB"}) << 1 << bad.second;
    }
    QTest::newRow("name with a folder") << demo + args({"--name", "../x.zip", "CLIENT", "WEB"}) << 1
                                        << QStringLiteral("plain file name");
    QTest::newRow("no client folder") << demo + args({"MISSING", "WEB"}) << 1 << QStringLiteral("is no folder");
    QTest::newRow("symbolic link") << demo + args({"LINKED", "WEB"}) << 1 << QStringLiteral("symbolic link");
    QTest::newRow("not a version") << QStringList {QStringLiteral("--key"), key}
            + args({"--version", "1.0-beta", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
                                   << 1 << QStringLiteral("numbers separated by dots");

    // The guard rails of a release.
    QTest::newRow("no key file") << args(
        {"--key", "CLIENT/hollyvane.exe", "--version", "1", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
                                 << 1 << QStringLiteral("holds no secret key");
    QTest::newRow("public key to sign with")
        << QStringList {QStringLiteral("--key"), QStringLiteral(HV_DEMO_PUBLIC_KEY)}
            + args({"--version", "1", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
        << 1 << QStringLiteral("is a public key, not a secret key");
    QTest::newRow("public key of the older form") << args(
        {"--key", "KEYS/release.key.pub", "--version", "1", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
                                                  << 1 << QStringLiteral("is a public key, not a secret key");
    QTest::newRow("secret key others may read")
        << args({"--key", "KEYS/readable.key", "--public-key", "KEYS/readable.key.pub", "--version", "1", "--base-url",
                 "http://127.0.0.1:1", "CLIENT", "WEB"})
        << 1 << QStringLiteral("others may read (mode 644)");
    QTest::newRow("key the installer does not trust")
        << args({"--key", "KEYS/release.key", "--version", "1", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
        << 1 << QStringLiteral("which the installer does not trust (it trusts 6ce8791ff2c04e51)");
    QTest::newRow("no version") << QStringList {QStringLiteral("--key"), key}
            + args({"--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
                                << 1 << QStringLiteral("no --version");
    QTest::newRow("empty version") << QStringList {QStringLiteral("--key"), key}
            + args({"--version", "", "--base-url", "http://127.0.0.1:1", "CLIENT", "WEB"})
                                   << 1 << QStringLiteral("the version is empty");
    // The release manifest's settings.
    QTest::newRow("channel not a name") << demo + args({"--channel", "Beta/1", "CLIENT", "WEB"}) << 1
                                        << QStringLiteral("the channel must be 1 to 32 lower-case letters");
    QTest::newRow("rollout above 100") << demo + args({"--rollout", "101", "CLIENT", "WEB"}) << 1
                                       << QStringLiteral(
                                              "the rollout must be a whole percentage from 0 to 100, not 101");
    QTest::newRow("rollout with a percent sign")
        << demo + args({"--rollout", "5%", "CLIENT", "WEB"}) << 1
        << QStringLiteral("the rollout must be a whole percentage from 0 to 100, not 5%");
    QTest::newRow("minimum above the version")
        << demo + args({"--minimum-version", "1.1", "CLIENT", "WEB"}) << 1
        << QStringLiteral("the minimum version 1.1 is above the version published");
    QTest::newRow("no expiry") << demo + args({"--expires-days", "0", "CLIENT", "WEB"}) << 1
                               << QStringLiteral("--expires-days must be a whole number of days from 1 to 3650");
    QTest::newRow("no uninstall.exe") << demo + args({"PARTIAL", "WEB"}) << 1
                                      << QStringLiteral("has no uninstall.exe at its top");
    QTest::newRow("no programs") << demo + args({"EMPTY", "WEB"}) << 1
                                 << QStringLiteral("has no hollyvane.exe and uninstall.exe at its top");
}

void tst_Publish::refusesBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    for (const char *folder : {"client", "linked"}) {
        QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("%1/hollyvane.exe").arg(QLatin1String(folder))), "x"));
        QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("%1/uninstall.exe").arg(QLatin1String(folder))), "u"));
    }
    QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), dir.filePath(QStringLiteral("linked/secret.txt"))));
    QVERIFY(WriteTestFile(dir.filePath(QStringLiteral("partial/hollyvane.exe")), "x"));
    // Names as bytes: one of them is no UTF-8.
    const QByteArray odd = QFile::encodeName(dir.filePath(QStringLiteral("odd")));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("odd/data"))));
    QList<QByteArray> oddNames {"hollyvane.exe", "uninstall.exe", "fine.txt"};
    for (const auto &bad : BadNames)
        oddNames << bad.first;
    for (const QByteArray &name : oddNames) {
        const int fd = ::open((odd + '/' + name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY2(fd >= 0, name.constData());
        ::close(fd);
    }
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("empty"))));
    // A key pair of our own, its public half also in the older form without a kind line, and a
    // secret key others may read.
    QByteArray publicKey;
    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
    QString error;
    const QString keys = dir.filePath(QStringLiteral("keys"));
    QVERIFY(QDir().mkpath(keys));
    for (const QString &name : {QStringLiteral("release.key"), QStringLiteral("readable.key")}) {
        QVERIFY(KeyFile::Write(keys + QLatin1Char('/') + name, KeyFile::Kind::Secret, secretKey, "", &error));
        QVERIFY(KeyFile::Write(keys + QLatin1Char('/') + name + QStringLiteral(".pub"), KeyFile::Kind::Public,
                               publicKey, "", &error));
    }
    QVERIFY(WriteTestFile(keys + QStringLiteral("/release.key.pub"), publicKey.toHex() + '\n'));
    QVERIFY(QFile::setPermissions(keys + QStringLiteral("/readable.key"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    // A placeholder stands at the start of an argument; the folder it becomes may hold any letters.
    const QStringList placeholders
        = {QStringLiteral("CLIENT"),  QStringLiteral("LINKED"), QStringLiteral("MISSING"), QStringLiteral("WEB"),
           QStringLiteral("PARTIAL"), QStringLiteral("EMPTY"),  QStringLiteral("KEYS"),    QStringLiteral("ODD")};
    for (QString &argument : arguments) {
        for (const QString &placeholder : placeholders) {
            if (argument.startsWith(placeholder)) {
                argument = dir.filePath(placeholder.toLower()) + argument.mid(placeholder.size());
                break;
            }
        }
    }
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL), arguments, &output), exitCode);
    QVERIFY2(output.contains(says.toUtf8()), output.constData());
    // Nothing is published: no answer, no package, not even a temporary one.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("web/windows/update/updateInfo"))));
    QCOMPARE(QDir(dir.filePath(QStringLiteral("web/windows/packages")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void tst_Publish::refusesManifestMistakes_data()
{
    // promote, halt and rollback on a web root that serves 1.0.2 after 1.0.1 (stable), or
    // another state where the case says.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    const QString published = QStringLiteral("published");
    const auto args = [](std::initializer_list<const char *> list) {
        QStringList result;
        for (const char *arg : list)
            result << QString::fromUtf8(arg);
        return result;
    };
    QTest::newRow("nothing published") << "empty" << args({"promote"}) << 1
                                       << QStringLiteral("has no answer of channel stable");
    QTest::newRow("another channel") << published << args({"promote", "--channel", "beta"}) << 1
                                     << QStringLiteral("has no answer of channel beta");
    QTest::newRow("channel not a name") << published << args({"halt", "--channel", "../x"}) << 1
                                        << QStringLiteral("the channel must be 1 to 32 lower-case letters");
    QTest::newRow("rollout above 100") << published << args({"promote", "--rollout", "150"}) << 1
                                       << QStringLiteral(
                                              "the rollout must be a whole percentage from 0 to 100, not 150");
    QTest::newRow("halt with a rollout") << published << args({"halt", "--rollout", "5"}) << 2
                                         << QStringLiteral("halt sets the rollout to 0");
    QTest::newRow("rollback without a version") << published << args({"rollback"}) << 2 << QStringLiteral("usage");
    QTest::newRow("rollback to no version")
        << published << args({"rollback", "1.0-beta"}) << 1 << QStringLiteral("numbers separated by dots");
    QTest::newRow("rollback to the served version")
        << published << args({"rollback", "1.0.2"}) << 1
        << QStringLiteral("serves version 1.0.2 now, and 1.0.2 is not below it: publish it as a new release instead");
    QTest::newRow("rollback to a newer version")
        << published << args({"rollback", "1.0.9"}) << 1 << QStringLiteral("is not below it");
    QTest::newRow("rollback to a release never published")
        << published << args({"rollback", "1.0.0"}) << 1
        << QStringLiteral("holds no package of version 1.0.0 signed with a trusted key");
    QTest::newRow("an answer without manifest")
        << "unversioned" << args({"promote"}) << 1 << QStringLiteral("carries no release manifest");
    QTest::newRow("a tampered manifest") << "tampered" << args({"promote"}) << 1
                                         << QStringLiteral("does not verify with the trusted keys");
    QTest::newRow("a key the installer does not trust")
        << published << args({"promote", "--key", "OTHER"}) << 1
        << QStringLiteral("which the installer does not trust (it trusts 6ce8791ff2c04e51)");
}

void tst_Publish::refusesManifestMistakes()
{
    QFETCH(QString, state);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/uninstall.exe"), "u"));
    const QStringList versions = state == QLatin1String("unversioned")
        ? QStringList {QStringLiteral("--unversioned")}
        : QStringList {QStringLiteral("--version"), QStringLiteral("1.0.1"), QStringLiteral("--version"),
                       QStringLiteral("1.0.2")};
    for (int i = 0; state != QLatin1String("empty") && i < versions.size(); i += 2) {
        const QStringList version = versions.mid(i, versions.first() == QLatin1String("--unversioned") ? 1 : 2);
        QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), version.join(QLatin1Char(' ')).toUtf8()));
        QByteArray output;
        QVERIFY2(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                            QStringList {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY),
                                         QStringLiteral("--base-url"), Unreachable, QStringLiteral("--offline")}
                                + version + QStringList {client, webRoot},
                            &output)
                     == 0,
                 output.constData());
    }
    const QString answerPath = webRoot + QStringLiteral("/windows/update/updateInfo");
    if (state == QLatin1String("tampered")) {
        QByteArray answer = ReadTestFile(answerPath);
        QVERIFY(answer.contains("\\\"rollout\\\":100"));
        QVERIFY(WriteTestFile(answerPath, answer.replace("\\\"rollout\\\":100", "\\\"rollout\\\":99")));
    }
    QByteArray publicKey;
    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
    QString error;
    const QString otherKey = dir.filePath(QStringLiteral("other.key"));
    QVERIFY(KeyFile::Write(otherKey, KeyFile::Kind::Secret, secretKey, "", &error));
    if (!arguments.contains(QStringLiteral("--key")))
        arguments << QStringLiteral("--key") << QStringLiteral(HV_DEMO_SECRET_KEY);
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^OTHER$")), otherKey);
    const QByteArray before = ReadTestFile(answerPath);

    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL), arguments + QStringList {webRoot}, &output), exitCode);
    QVERIFY2(output.contains(says.toUtf8()), output.constData());
    // The answer stays as it was.
    QCOMPARE(ReadTestFile(answerPath), before);
}

void tst_Publish::versionAboveTheServedOne_data()
{
    // The first release, 1.0.5, is published as client.zip and served by a host of the test's own.
    QTest::addColumn<QStringList>("options"); // the second release's
    QTest::addColumn<QString>("client"); // its hollyvane.exe: "1.0.5" is the first release's
    QTest::addColumn<QString>("setting"); // "fresh web root", "host down", "damaged answer" or empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says"); // in the output; empty: nothing to check
    const QString version = QStringLiteral("--version");
    const QString name = QStringLiteral("--name");
    const QString zip = QStringLiteral("client.zip");
    const QString second = QStringLiteral("second");
    QTest::newRow("older") << QStringList {version, QStringLiteral("1.0.4")} << second << QString() << 1
                           << QStringLiteral("serves version 1.0.5 now, and 1.0.4 is not above it");
    QTest::newRow("the same version, other bytes") << QStringList {version, QStringLiteral("1.0.5")} << second
                                                   << QString() << 1 << QStringLiteral("and 1.0.5 is not above it");
    QTest::newRow("without a version") << QStringList {QStringLiteral("--unversioned")} << second << QString() << 1
                                       << QStringLiteral("and a package without a version is not above it");
    QTest::newRow("newer by number") << QStringList {version, QStringLiteral("1.0.10")} << second << QString() << 0
                                     << QString();
    QTest::newRow("older, asked for") << QStringList {version, QStringLiteral("1.0.4"),
                                                      QStringLiteral("--allow-not-newer")}
                                      << second << QString() << 0 << QString();
    // What is served is asked of the host, not of the web root: a fresh staging folder knows nothing.
    QTest::newRow("older, from a fresh staging folder")
        << QStringList {version, QStringLiteral("1.0.4")} << second << QStringLiteral("fresh web root") << 1
        << QStringLiteral("serves version 1.0.5 now, and 1.0.4 is not above it");
    QTest::newRow("older, the host down: the web root tells")
        << QStringList {version, QStringLiteral("1.0.4")} << second << QStringLiteral("host down") << 1
        << QStringLiteral("serves version 1.0.5 now, and 1.0.4 is not above it");
    QTest::newRow("damaged answer") << QStringList {version, QStringLiteral("1.0.4")} << second
                                    << QStringLiteral("damaged answer") << 0
                                    << QStringLiteral("/windows/update/updateInfo holds no package address (a JSON "
                                                      "object with a \"zipUrl\" member), but \"<html>oops");
    // A CI retry: the same release again is no mistake.
    QTest::newRow("the same release again")
        << QStringList {version, QStringLiteral("1.0.5"), name, zip} << QStringLiteral("1.0.5") << QString() << 0
        << QStringLiteral("serves this very release already (version 1.0.5)");
    QTest::newRow("the same release again, from a fresh staging folder")
        << QStringList {version, QStringLiteral("1.0.5"), name, zip} << QStringLiteral("1.0.5")
        << QStringLiteral("fresh web root") << 0 << QStringLiteral("serves this very release already");
    QTest::newRow("over the served package")
        << QStringList {version, QStringLiteral("1.0.6"), name, zip} << second << QString() << 1
        << QStringLiteral("names the package client.zip now, which installations "
                          "may be downloading");
    QTest::newRow("over the served package, from a fresh staging folder")
        << QStringList {version, QStringLiteral("1.0.6"), name, zip} << second << QStringLiteral("fresh web root") << 1
        << QStringLiteral("names the package client.zip now");
}

void tst_Publish::versionAboveTheServedOne()
{
    QFETCH(QStringList, options);
    QFETCH(QString, client);
    QFETCH(QString, setting);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString clientFolder = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(clientFolder + QStringLiteral("/hollyvane.exe"), "1.0.5"));
    QVERIFY(WriteTestFile(clientFolder + QStringLiteral("/uninstall.exe"), "u"));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QVERIFY(QDir().mkpath(webRoot));
    HttpFixture host;
    QVERIFY(host.start(QJsonObject(), webRoot));
    const QString baseUrl = setting == QLatin1String("host down") ? Unreachable : host.url(QString());
    const QString updateInfo = webRoot + QStringLiteral("/windows/update/updateInfo");
    const QStringList common {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--base-url"),
                              baseUrl};
    QByteArray output;
    QVERIFY(
        RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                   common
                       + QStringList {QStringLiteral("--version"), QStringLiteral("1.0.5"), QStringLiteral("--name"),
                                      QStringLiteral("client.zip"), clientFolder, webRoot},
                   &output)
        == 0);
    if (setting == QLatin1String("damaged answer"))
        QVERIFY(WriteTestFile(updateInfo, "<html>oops</html>\n"));
    const QByteArray served = ReadTestFile(updateInfo);
    const QString target
        = setting == QLatin1String("fresh web root") ? dir.filePath(QStringLiteral("staging")) : webRoot;

    if (client != QLatin1String("1.0.5"))
        QVERIFY(WriteTestFile(clientFolder + QStringLiteral("/hollyvane.exe"), client.toUtf8()));
    const int exit
        = RunProgram(QStringLiteral(HV_PUBLISH_TOOL), common + options + QStringList {clientFolder, target}, &output);
    QVERIFY2(exit == exitCode && output.contains(says.toUtf8()), output.constData());
    if (setting == QLatin1String("host down"))
        QVERIFY2(output.contains("warning: cannot reach " + Unreachable.toUtf8()), output.constData());
    if (exitCode == 0) {
        if (client != QLatin1String("1.0.5"))
            QVERIFY(ReadTestFile(updateInfo) != served);
        return;
    }
    QVERIFY2(!says.contains(QLatin1String("not above")) || output.contains("--allow-not-newer"), output.constData());
    QCOMPARE(ReadTestFile(updateInfo), served);
    QCOMPARE(QDir(webRoot + QStringLiteral("/windows/packages")).entryList(QDir::Files | QDir::Hidden),
             QStringList {QStringLiteral("client.zip")});
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("/windows/packages/client.zip")) || target == webRoot);
}

void tst_Publish::keyFromPipes_data()
{
    QTest::addColumn<QString>("command"); // a bash command line; KEY is the secret key file
    QTest::newRow("process substitution") << QStringLiteral("\"$PUBLISH\" --key <(cat \"$KEY\") \"$@\"");
    QTest::newRow("standard input") << QStringLiteral("cat \"$KEY\" | \"$PUBLISH\" --key - \"$@\"");
    QTest::newRow("named pipe") << QStringLiteral("mkfifo \"$KEY.fifo\" && (cat \"$KEY\" > \"$KEY.fifo\" &) && "
                                                  "\"$PUBLISH\" --key \"$KEY.fifo\" \"$@\"");
}

void tst_Publish::keyFromPipes()
{
    // What CI does with a secret kept in a variable: the key never lies in a file.
    QFETCH(QString, command);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "x"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/uninstall.exe"), "u"));
    QByteArray publicKey;
    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
    const QString key = dir.filePath(QStringLiteral("release.key"));
    QString error;
    QVERIFY(KeyFile::Write(key, KeyFile::Kind::Secret, secretKey, "", &error));
    const QString webRoot = dir.filePath(QStringLiteral("web"));

    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PUBLISH"), QStringLiteral(HV_PUBLISH_TOOL));
    environment.insert(QStringLiteral("KEY"), key);
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), command, QStringLiteral("publish"), QStringLiteral("--public-key"),
                 QString::fromLatin1(publicKey.toHex()), QStringLiteral("--version"), QStringLiteral("1.0"),
                 QStringLiteral("--base-url"), Unreachable, client, webRoot});
    QVERIFY(shell.waitForFinished(120000));
    const QByteArray output = shell.readAll();
    QVERIFY2(shell.exitCode() == 0, output.constData());
    const QString zipUrl = QJsonDocument::fromJson(ReadTestFile(webRoot + QStringLiteral("/windows/update/updateInfo")))
                               .object()
                               .value(QStringLiteral("zipUrl"))
                               .toString();
    const QString package = webRoot + QStringLiteral("/windows/packages/") + zipUrl.section(QLatin1Char('/'), -1);
    QCOMPARE(PackageSignature::VerifyPackage(package, publicKey), PackageSignature::Verdict::Valid);
}

void tst_Publish::dryRunWritesNothing()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), "x"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/uninstall.exe"), "u"));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("1.2.3"), QStringLiteral("--base-url"), QStringLiteral("http://cdn.example"),
                         QStringLiteral("--dry-run"), client, webRoot},
                        &output),
             0);
    QVERIFY2(output.contains("would publish " + webRoot.toUtf8() + "/windows/packages/hollyvane-")
                 && output.contains("key 6ce8791ff2c04e51, version 1.2.3")
                 && output.contains("at http://cdn.example/windows/packages/hollyvane-"),
             output.constData());
    QVERIFY(!QFileInfo::exists(webRoot));
}

void tst_Publish::verifiesWhatTheHostServes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("setting"); // "tampered", "other key", "no answer", "host down" or empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    const QString full = QStringLiteral("--full");
    QTest::newRow("the tail") << QStringList() << QString() << 0
                              << QStringLiteral("item table: verified (4 items)\nverified: ");
    QTest::newRow("the whole package") << QStringList {full} << QString() << 0
                                       << QStringLiteral("signature: verified over all");
    QTest::newRow("a byte changed, the tail")
        << QStringList() << QStringLiteral("tampered") << 0 << QStringLiteral("serves version 1.0.7");
    QTest::newRow("a byte changed, the whole package")
        << QStringList {full} << QStringLiteral("tampered") << 1 << QStringLiteral("does not verify: ");
    QTest::newRow("another key") << QStringList() << QStringLiteral("other key") << 1
                                 << QStringLiteral("does not verify: ");
    QTest::newRow("a tampered manifest") << QStringList() << QStringLiteral("manifest tampered") << 1
                                         << QStringLiteral(
                                                "does not verify: release manifest signature does not match");
    QTest::newRow("a manifest of another package") << QStringList() << QStringLiteral("manifest size") << 1
                                                   << QStringLiteral("is not the one the release manifest names");
    QTest::newRow("a manifest of another digest")
        << QStringList {full} << QStringLiteral("manifest digest") << 1
        << QStringLiteral("has another digest than the release manifest names");
    QTest::newRow("no answer") << QStringList() << QStringLiteral("no answer") << 1
                               << QStringLiteral("/windows/update/updateInfo answers with HTTP status 404");
    QTest::newRow("host down") << QStringList() << QStringLiteral("host down") << 3
                               << QStringLiteral("cannot reach http://127.0.0.1:1/windows/update/updateInfo");
}

void tst_Publish::verifiesWhatTheHostServes()
{
    // After an upload: the answer and the package, as the host serves them, against the trusted keys.
    QFETCH(QStringList, options);
    QFETCH(QString, setting);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/hollyvane.exe"), QByteArray(100000, 'x')));
    QVERIFY(WriteTestFile(client + QStringLiteral("/uninstall.exe"), "u"));
    QVERIFY(WriteTestFile(client + QStringLiteral("/data/readme.txt"), "read me"));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    QVERIFY(QDir().mkpath(webRoot));
    HttpFixture host;
    const QString package = webRoot + QStringLiteral("/windows/packages/client.zip");
    // The package with ranges, as a static server serves it; everything else from the web root.
    QVERIFY(host.start(
        QJsonObject {{QStringLiteral("/windows/packages/client.zip"),
                      QJsonObject {{QStringLiteral("bodyFile"), package}, {QStringLiteral("ranges"), true}}}},
        webRoot));
    QByteArray output;
    QCOMPARE(RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("1.0.7"), QStringLiteral("--name"), QStringLiteral("client.zip"),
                         QStringLiteral("--base-url"), host.url(QString()), client, webRoot},
                        &output),
             0);
    if (setting == QLatin1String("tampered")) {
        // A byte of the first item's data: only a check of every byte sees it.
        QFile file(package);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(100));
        const char byte = file.read(1).at(0);
        QVERIFY(file.seek(100) && file.putChar(static_cast<char>(byte ^ 1)));
    } else if (setting == QLatin1String("other key")) {
        QByteArray publicKey;
        QByteArray secretKey;
        PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
        options << QStringLiteral("--public-key") << QString::fromLatin1(publicKey.toHex());
    } else if (setting == QLatin1String("no answer")) {
        QVERIFY(QFile::remove(webRoot + QStringLiteral("/windows/update/updateInfo")));
    } else if (setting.startsWith(QLatin1String("manifest"))) {
        const QString answerPath = webRoot + QStringLiteral("/windows/update/updateInfo");
        QJsonObject answer = QJsonDocument::fromJson(ReadTestFile(answerPath)).object();
        QByteArray text = answer.value(QStringLiteral("release")).toString().toUtf8();
        ReleaseManifest manifest;
        QVERIFY(ReleaseManifest::Parse(text, &manifest));
        if (setting == QLatin1String("manifest tampered")) {
            QVERIFY(text.contains("\"rollout\":100"));
            text.replace("\"rollout\":100", "\"rollout\":10");
        } else {
            // Validly signed, but for other bytes than the host serves.
            if (setting == QLatin1String("manifest size"))
                manifest.size += 1;
            else
                manifest.digest[0] = static_cast<char>(manifest.digest.at(0) ^ 1);
            QByteArray secretKey;
            QStringList warnings;
            QString error;
            QVERIFY(KeyFile::Read(QStringLiteral(HV_DEMO_SECRET_KEY), KeyFile::Kind::Secret, true, &secretKey,
                                  &warnings, &error));
            text = manifest.Text();
            answer.insert(QStringLiteral("releaseSignature"), QString::fromLatin1(manifest.Sign(secretKey)));
        }
        answer.insert(QStringLiteral("release"), QString::fromUtf8(text));
        QVERIFY(WriteTestFile(answerPath, QJsonDocument(answer).toJson()));
    }
    const QString baseUrl = setting == QLatin1String("host down") ? Unreachable : host.url(QString());
    const int exit = RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                                QStringList {QStringLiteral("verify")} + options + QStringList {baseUrl}, &output);
    QVERIFY2(exit == exitCode && output.contains(says.toUtf8()), output.constData());
    if (exitCode == 0)
        QVERIFY2(output.contains("version 1.0.7, signed with key 6ce8791ff2c04e51")
                     && output.contains("release manifest: version 1.0.7, channel stable, rollout 100%"),
                 output.constData());
    if (setting.isEmpty() && options.isEmpty())
        QVERIFY2(host.ranges().contains(QStringLiteral("bytes=-65536 -")), qPrintable(host.ranges().join(' ')));
}

void tst_Publish::refusesBeyondZipLimits_data()
{
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<qint64>("bigFileSize");
    QTest::addColumn<QString>("reason");
    QTest::newRow("65536 items") << 65536 << qint64(-1) << QStringLiteral("more than 65535 files and folders");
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
                        {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), QStringLiteral("--version"),
                         QStringLiteral("1.0"), QStringLiteral("--allow-missing-programs"),
                         QStringLiteral("--base-url"), Unreachable, client, webRoot},
                        &output),
             1);
    QVERIFY2(output.contains(reason.toUtf8()) && output.contains("ZIP64"), output.constData());
    QCOMPARE(QDir(webRoot + QStringLiteral("/windows/packages")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
    QVERIFY(!QFile::exists(webRoot + QStringLiteral("/windows/update/updateInfo")));
}

QTEST_GUILESS_MAIN(tst_Publish)
#include "tst_publish.moc"
