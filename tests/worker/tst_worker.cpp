// The install worker against real servers (httpfixture.py, tinyproxy) and real folders.

#include <sched.h>
#include <sys/mount.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <unistd.h>

#include <sys/resource.h>

#include "hollyvane/config.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "platform/desktop/installrecord.h"
#include "testfiles.h"
#include "worker/installedlist.h"
#include "worker/movejournal.h"
#include "workertestsupport.h"

namespace {

const QString UpdateInfo = QStringLiteral("/windows/update/updateInfo");
const QString UpdateInfoMessage = QStringLiteral("获取更新信息错误，请联系客服！");
const QString CreateMessage = QStringLiteral("创建文件失败，请确认是否拥有管理员权限！");
const QString DownloadMessage = QStringLiteral("下载文件失败，请确认网络正常！");
const QString PackageMessage = QStringLiteral("安装包校验失败，请重新运行安装程序！");
const QString SignatureMessage = QStringLiteral("安装包签名无效，请联系客服！");
const QString InstallMessage = QStringLiteral("安装文件失败，请关闭Hollyvane后重新运行安装程序！");
const QString RollbackMessage = QStringLiteral("安装包版本低于已安装的版本，请联系客服！");
const QString UnversionedMessage = QStringLiteral("安装包没有版本号，请联系客服！");
const int RunTimeout = 180000;
// The exit status of a child installation stopped in the middle of its moves.
const int KilledChildStatus = 75;

QJsonObject ZipUrlAnswer(const QString &url)
{
    return Route(200, QString::fromUtf8(QJsonDocument(QJsonObject {{QStringLiteral("zipUrl"), url}}).toJson()));
}

// The worker's diagnostic lines while one object lives, each as "debug|category|text" or
// "info|category|text"; they are passed on to the handler that was there before.
class TraceCapture final
{
public:
    TraceCapture()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(Capture);
    }
    ~TraceCapture() { qInstallMessageHandler(s_previous); }
    Q_DISABLE_COPY(TraceCapture)

    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }
    // The lines that match `pattern` as a whole.
    QStringList matching(const QString &pattern) const
    {
        const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
        QStringList result;
        for (const QString &line : lines()) {
            if (whole.match(line).hasMatch())
                result << line;
        }
        return result;
    }

private:
    static void Capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        {
            QMutexLocker lock(&s_mutex);
            const char *kind = type == QtDebugMsg ? "debug" : type == QtInfoMsg ? "info" : "other";
            s_lines << QStringLiteral("%1|%2|%3").arg(QLatin1String(kind), QLatin1String(context.category), text);
        }
        if (s_previous != nullptr)
            s_previous(type, context, text);
    }

    static QMutex s_mutex;
    static QStringList s_lines;
    static QtMessageHandler s_previous;
};

QMutex TraceCapture::s_mutex;
QStringList TraceCapture::s_lines;
QtMessageHandler TraceCapture::s_previous = nullptr;

// A text value as QDebug prints it: in double quotes, with backslashes escaped.
QString Quoted(const QString &text)
{
    QString out;
    QDebug(&out) << text;
    return out.trimmed();
}

// The start of a trace line of the extraction step, up to and including the line number.
const QString UnZipTrace
    = QStringLiteral("debug\\|default\\|========================>    BKInstallThread::UnZipFile \\d+ ");

// An earlier installation: its files by relative path ("data" may stand for a plain file).
typedef QMap<QString, QByteArray> Installation;

Installation OldInstallation()
{
    return {{QStringLiteral("hollyvane.exe"), "old client program\n"},
            {QStringLiteral("uninstall.exe"), QByteArray(20000, 'o')},
            {QStringLiteral("data/readme.txt"), "old read me\n"}};
}

// What makeClient's package installs.
Installation NewInstallation(const QByteArray &clientBytes = "new client program\n")
{
    return {{QStringLiteral("hollyvane.exe"), clientBytes},
            {QStringLiteral("uninstall.exe"), QByteArray(20000, 'u')},
            {QStringLiteral("data/readme.txt"), "read me\n"}};
}

void WriteInstallation(const QString &install, const Installation &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        WriteTestFile(install + it.key(), it.value());
}

// Empty when every file below `install` holds its old or its new bytes whole and nothing else
// lies there; otherwise the first file that does not.
QString OldOrNewFault(const QString &install, const Installation &oldFiles, const Installation &newFiles)
{
    QDirIterator it(install, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(install).relativeFilePath(path);
        // The installer's list of what it installed is no file of the client's.
        if (name == QLatin1String(InstalledList::FileName))
            continue;
        const QByteArray bytes = ReadTestFile(path);
        if (!(oldFiles.contains(name) && oldFiles.value(name) == bytes)
            && !(newFiles.contains(name) && newFiles.value(name) == bytes))
            return QStringLiteral("%1 (%2 bytes)").arg(name).arg(bytes.size());
    }
    return QString();
}

// Every file below `folder` with its bytes, and every folder (its name ending in "/", no bytes).
Installation FolderContents(const QString &folder)
{
    Installation contents;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        if (it.fileInfo().isDir())
            contents.insert(name + QLatin1Char('/'), QByteArray());
        else
            contents.insert(name, ReadTestFile(path));
    }
    return contents;
}

// Moves the process into a mount namespace of its own, so that tests may mount a small tmpfs
// as a full disk without touching the machine's mounts. False where that is not allowed.
bool EnterOwnMountNamespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace

class tst_Worker : public QObject
{
    Q_OBJECT

public:
    explicit tst_Worker(bool ownMounts)
        : m_ownMounts(ownMounts)
    { }

private slots:
    void initTestCase();

    void installsPackage();
    void installsEmptyPackage();
    void updateInfoConnectionRefused();
    void updateInfoAnswers_data();
    void updateInfoAnswers();
    void unsafePackageNames_data();
    void unsafePackageNames();
    void serverNameReachesNoFile_data();
    void serverNameReachesNoFile();
    void packageFileIsOurOwn();
    void downloadFolderNotWritable();
    void downloadWithoutLength();
    void downloadFailures_data();
    void downloadFailures();
    void packageHasNoNameWhileDownloading();
    void compressedPackageIsStoredAsSent();
    void downloadWriteFailure();
    void redirectsAndStatuses_data();
    void redirectsAndStatuses();
    void resumedDownloads_data();
    void resumedDownloads();
    void https_data();
    void https();
    void verificationFailures_data();
    void verificationFailures();
    void checkedPackageIsUnpacked_data();
    void checkedPackageIsUnpacked();
    void emptyInstallFolder();
    void downloadsThroughProxy();
    void unreadableItemFailsInstallation();
    void replacesRunningExecutable_data();
    void replacesRunningExecutable();
    void lockedOldCopyFailsInstallation();
    void failedItemsKeepInstalledFiles_data();
    void failedItemsKeepInstalledFiles();
    void fullDiskLeavesInstallationAsItWas_data();
    void fullDiskLeavesInstallationAsItWas();
    void tooSmallDiskIsRefusedBeforeThePackage_data();
    void tooSmallDiskIsRefusedBeforeThePackage();
    void killDuringMovesIsFinishedAtNextStart_data();
    void killDuringMovesIsFinishedAtNextStart();
    void tooManyItemsFailInstallation();
    void leftoversOfInterruptedRunAreRemoved();
    void refusesOlderPackage_data();
    void refusesOlderPackage();
    void trustsEveryKeyOfItsList_data();
    void trustsEveryKeyOfItsList();
    void droppedItemsGoAfterUpdate_data();
    void droppedItemsGoAfterUpdate();
    void droppedRunningProgramGoesAside();
    void oldCopiesGoOnceNoLongerInUse();
    void hostileListTouchesNothingOutside();

private:
    // A client folder: hollyvane.exe (executable), uninstall.exe, data/readme.txt with an old
    // time, and the empty folder logs/.
    QString makeClient(const QTemporaryDir &dir, const QByteArray &clientBytes = "new client program\n");
    // Publishes `client` into `webRoot` for the server `fixture`, with `version` when given (else
    // without one), checked against the key's own .pub file; returns the package path.
    QString publish(const QString &client, const QString &webRoot, const HttpFixture &fixture,
                    const QString &keyFile = QString(), const QString &version = QString(),
                    const QStringList &options = QStringList());
    // Signs a package again with the test key, after a test changed it.
    bool resign(const QString &package);
    // Runs the whole worker and waits for its end.
    bool runToEnd(TestWorker &worker);
    // Publishes `files` (executable when the bytes start with "#!" or "\x7fELF"; with an
    // uninstall.exe when they have none) as a release on a server of its own and installs it
    // into `install` with the whole worker; its messages.
    QList<ResultMessage> installRelease(const QTemporaryDir &dir, const QString &release, const Installation &files,
                                        const QString &install);
    TestWorker *newWorker(const QString &installPath, const HttpFixture &fixture, const QString &folder);

    QTemporaryDir m_keys;
    // 1 GiB of zeros in gzip form (about 1 MB), and the gzip form of a valid update-info answer.
    QString m_gzipBomb;
    QString m_gzipAnswer;
    QByteArray m_publicKey;
    QString m_secretKeyFile;
    QString m_otherSecretKeyFile;
    QList<QProcess *> m_running;
    bool m_ownMounts = false;
    // The test's certificate authority and server certificates (testcerts.py); empty when they
    // could not be made.
    QString m_certs;
};

void tst_Worker::initTestCase()
{
    // Tests decide for themselves whether a proxy is in the way.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    // The install record is the tests' own.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_keys.filePath(QStringLiteral("xdg"))));

    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&m_publicKey, &secretKey);
    QString error;
    m_secretKeyFile = m_keys.filePath(QStringLiteral("test.key"));
    QVERIFY2(PackageSignature::WriteSecretKeyFile(m_secretKeyFile, secretKey, "test key", &error), qPrintable(error));
    QVERIFY2(KeyFile::Write(m_secretKeyFile + QStringLiteral(".pub"), KeyFile::Kind::Public, m_publicKey, "", &error),
             qPrintable(error));
    QByteArray otherPublic;
    QByteArray otherSecret;
    PackageSignature::GenerateKeyPair(&otherPublic, &otherSecret);
    m_otherSecretKeyFile = m_keys.filePath(QStringLiteral("other.key"));
    QVERIFY2(PackageSignature::WriteSecretKeyFile(m_otherSecretKeyFile, otherSecret, "other key", &error),
             qPrintable(error));
    QVERIFY2(
        KeyFile::Write(m_otherSecretKeyFile + QStringLiteral(".pub"), KeyFile::Kind::Public, otherPublic, "", &error),
        qPrintable(error));

    m_gzipBomb = m_keys.filePath(QStringLiteral("bomb.gz"));
    m_gzipAnswer = m_keys.filePath(QStringLiteral("answer.gz"));
    QCOMPARE(RunProgram(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import gzip, sys\n"
                                        "with gzip.open(sys.argv[1], 'wb', 9) as f:\n"
                                        "    zeros = bytes(1 << 20)\n"
                                        "    for _ in range(1024): f.write(zeros)\n"
                                        "with gzip.open(sys.argv[2], 'wb') as f:\n"
                                        "    f.write(b'{\"zipUrl\": \"http://127.0.0.1:9/p.zip\"}')\n"),
                         m_gzipBomb, m_gzipAnswer}),
             0);
    QVERIFY(QFileInfo(m_gzipBomb).size() < 2 * 1024 * 1024);

    // The test authority is trusted in this process only, and nothing else is: the installer
    // itself trusts the system's roots.
    const QString certs = m_keys.filePath(QStringLiteral("certs"));
    QByteArray output;
    if (RunProgram(QStringLiteral("python3"), {QStringLiteral(HV_TEST_CERTS), certs}, &output) == 0) {
        m_certs = certs;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(certs + QStringLiteral("/ca.pem")));
        QSslConfiguration::setDefaultConfiguration(tls);
    } else {
        qWarning() << "no test certificates:" << output;
    }
}

QString tst_Worker::makeClient(const QTemporaryDir &dir, const QByteArray &clientBytes)
{
    const QString client = dir.filePath(QStringLiteral("client"));
    WriteTestFile(client + QStringLiteral("/hollyvane.exe"), clientBytes);
    QFile::setPermissions(client + QStringLiteral("/hollyvane.exe"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                              | QFile::ReadOther | QFile::ExeOther);
    WriteTestFile(client + QStringLiteral("/uninstall.exe"), QByteArray(20000, 'u'));
    const QString readme = client + QStringLiteral("/data/readme.txt");
    WriteTestFile(readme, "read me\n");
    QFile file(readme);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8), Qt::UTC), QFileDevice::FileModificationTime);
    file.close();
    QDir().mkpath(client + QStringLiteral("/logs"));
    return client;
}

QString tst_Worker::publish(const QString &client, const QString &webRoot, const HttpFixture &fixture,
                            const QString &keyFile, const QString &version, const QStringList &options)
{
    const QString key = keyFile.isEmpty() ? m_secretKeyFile : keyFile;
    QStringList arguments {QStringLiteral("--key"), key, QStringLiteral("--public-key"), key + QStringLiteral(".pub"),
                           QStringLiteral("--base-url"), fixture.url(QString()),
                           // The server counts the installer's requests alone.
                           QStringLiteral("--offline")};
    if (!version.isEmpty())
        arguments << QStringLiteral("--version") << version;
    else
        arguments << QStringLiteral("--unversioned");
    arguments << options;
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral(HV_PUBLISH_TOOL), arguments << client << webRoot);
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return QString();
    return QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n')).value(0);
}

bool tst_Worker::resign(const QString &package)
{
    QByteArray secretKey;
    QString error;
    if (!PackageSignature::ReadSecretKeyFile(m_secretKeyFile, &secretKey, &error)
        || !PackageSignature::SignPackage(package, secretKey, &error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

TestWorker *tst_Worker::newWorker(const QString &installPath, const HttpFixture &fixture, const QString &folder)
{
    auto *worker = new TestWorker(installPath);
    worker->setParent(this);
    worker->Settings().updateHost = fixture.host();
    worker->Settings().downloadFolder = folder;
    worker->Settings().trustedKeys = {m_publicKey};
    QDir().mkpath(folder);
    return worker;
}

bool tst_Worker::runToEnd(TestWorker &worker)
{
    worker.start();
    return worker.wait(RunTimeout);
}

void tst_Worker::installsPackage()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString client = makeClient(dir);
    const QString package = publish(client, webRoot, server);
    QVERIFY(!package.isEmpty());
    const qint64 packageSize = QFileInfo(package).size();

    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    const QString install = dir.filePath(QStringLiteral("missing/parents/Hollyvane")) + QLatin1Char('/');
    TestWorker *worker = newWorker(install, server, downloads);
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));

    // Download progress ... (the last one complete), one extraction message per item in order,
    // then the finished message alone.
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(messages.size() >= 1 + 5 + 1, qPrintable(worker->summary()));
    int i = 0;
    while (i < messages.size() && messages.at(i).id == BKInstallThread::IdDownload) {
        QCOMPARE(messages.at(i).code(), 0);
        ++i;
    }
    QVERIFY2(i >= 1, qPrintable(worker->summary()));
    QCOMPARE(messages.at(i - 1).recv(), packageSize);
    QCOMPARE(messages.at(i - 1).total(), packageSize);
    for (int item = 1; item <= 5; ++item, ++i) {
        QCOMPARE(messages.at(i).id, BKInstallThread::IdExtract);
        QCOMPARE(messages.at(i).code(), 0);
        QCOMPARE(messages.at(i).total(), 5);
        QCOMPARE(messages.at(i).recv(), item);
    }
    QCOMPARE(messages.size(), i + 1);
    QCOMPARE(messages.at(i).id, BKInstallThread::IdFinished);
    QCOMPARE(messages.at(i).text, QStringLiteral("{\n    \"code\": 0\n}\n"));

    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
    QCOMPARE(ReadTestFile(install + QStringLiteral("uninstall.exe")), QByteArray(20000, 'u'));
    QCOMPARE(ReadTestFile(install + QStringLiteral("data/readme.txt")), QByteArray("read me\n"));
    QVERIFY(QFileInfo(install + QStringLiteral("logs")).isDir());
    QCOMPARE(QFileInfo(install + QStringLiteral("data/readme.txt")).lastModified().toUTC(),
             QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8), Qt::UTC));
    QVERIFY(QFileInfo(install + QStringLiteral("hollyvane.exe")).permissions() & QFile::ExeOwner);
    QVERIFY(!(QFileInfo(install + QStringLiteral("uninstall.exe")).permissions() & QFile::ExeOwner));
    // The worker records the installation itself before its journal of the moves goes, so that a
    // process ending before the window learns of the end leaves a record that names the folder.
    QCOMPARE(ReadInstallPath(), install);
    QVERIFY(!QFileInfo::exists(install + QLatin1String(MoveJournal::FileName)));

    // The package is gone from the download folder. The server saw exactly three requests: the
    // update info, the package's tail (this server ignores ranges and answers with all of it,
    // which ends that request) and the whole package.
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
    const QStringList requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0), UpdateInfo);
    QVERIFY(requests.at(1).startsWith(QStringLiteral("/windows/packages/hollyvane-")));
    QCOMPARE(requests.at(2), requests.at(1));
    QCOMPARE(server.ranges().at(1), QStringLiteral("bytes=-65536 -"));
    QCOMPARE(server.ranges().at(2), QStringLiteral("- -"));
    // All name the installer and its version, so the server's logs tell installers apart.
    const QString agent = QStringLiteral("HollyvaneSetup/" HOLLYVANE_VERSION);
    QCOMPARE(server.userAgents(), (QStringList {agent, agent, agent}));

    // Each step begins with its trace line: the answer, the package path, the home and install folders.
    const QString marker
        = QRegularExpression::escape(QStringLiteral("debug|default|========================>    BKInstallThread::"));
    const QString all = trace.lines().join(QLatin1Char('\n'));
    // The package path: a name of the installer's own in the download folder; then the server's name.
    // Only the file name's own X is a pattern: the temporary folder's random name may hold an X too.
    const QString quotedPath = Quoted(downloads + QStringLiteral("/hollyvane-package-X.tmp"));
    const int x = quotedPath.lastIndexOf(QLatin1Char('X'));
    const QString packagePath = QRegularExpression::escape(quotedPath.left(x)) + QStringLiteral("[0-9a-f]{16}")
        + QRegularExpression::escape(quotedPath.mid(x + 1));
    const QString homeAndInstall = Quoted(QDir::homePath()) + QLatin1Char(' ') + Quoted(install);
    QVERIFY2(trace.matching(marker + QStringLiteral("GetDownloadUrl \\d+ \"\\{.*zipUrl.*\"")).size() == 1,
             qPrintable(all));
    const QString download = QStringLiteral("DownloadFile \\d+ ") + packagePath;
    QVERIFY2(trace.matching(marker + download + QLatin1Char(' ')
                            + QRegularExpression::escape(Quoted(QFileInfo(package).fileName())))
                     .size()
                 == 1,
             qPrintable(all));
    const QString unzip = QStringLiteral("UnZipFile \\d+ ") + QRegularExpression::escape(homeAndInstall);
    QVERIFY2(trace.matching(marker + unzip).size() == 1, qPrintable(all));
}

void tst_Worker::installsEmptyPackage()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString client = dir.filePath(QStringLiteral("client"));
    QVERIFY(QDir().mkpath(client));
    QVERIFY(!publish(client, webRoot, server, QString(), QString(), {QStringLiteral("--allow-missing-programs")})
                 .isEmpty());
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(messages.size() >= 2);
    for (int i = 0; i + 1 < messages.size(); ++i)
        QVERIFY2(messages.at(i).id == BKInstallThread::IdDownload && messages.at(i).code() == 0,
                 qPrintable(worker->summary()));
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    QVERIFY(QFileInfo(install).isDir());
}

void tst_Worker::updateInfoConnectionRefused()
{
    QTemporaryDir dir;
    TestWorker worker(dir.filePath(QStringLiteral("install/")));
    worker.Settings().updateHost = QStringLiteral("127.0.0.1:%1").arg(FreePort());
    worker.Settings().downloadFolder = dir.path();
    worker.Settings().trustedKeys = {m_publicKey};
    TraceCapture trace;
    QVERIFY(runToEnd(worker));
    const QList<ResultMessage> messages = worker.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).id, BKInstallThread::IdUpdateInfo);
    QCOMPARE(messages.at(0).code(), -1);
    QCOMPARE(messages.at(0).message(), UpdateInfoMessage);
    // The error names the address that refused, in the dialog and in the trace.
    const QString address = QStringLiteral("http://%1%2").arg(worker.Settings().updateHost, UpdateInfo);
    QCOMPARE(messages.at(0).error(), QStringLiteral("Connection refused (%1)").arg(address));

    // The empty body, then the error text with the error's enumerator name.
    const QString prefix
        = QStringLiteral("debug\\|default\\|========================>    BKInstallThread::GetDownloadUrl \\d+ ");
    const QString all = trace.lines().join(QLatin1Char('\n'));
    QVERIFY2(trace.matching(prefix + QStringLiteral("\"\"")).size() == 1, qPrintable(all));
    QVERIFY2(trace.matching(prefix + QRegularExpression::escape(Quoted(messages.at(0).error()))
                            + QStringLiteral(" ConnectionRefusedError"))
                     .size()
                 == 1,
             qPrintable(all));
}

void tst_Worker::updateInfoAnswers_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<int>("stallLimit");
    QTest::addColumn<QString>("expectedUrl");
    QTest::addColumn<QString>("expectedError"); // empty: no message; "~text": the error contains text

    const QString url = QStringLiteral("http://packages.example/dir/hollyvane 2.zip?v=1");
    const QString answer = QStringLiteral("{\"zipUrl\": \"%1\", \"code\": 1}").arg(url);
    QTest::newRow("zipUrl") << Route(200, answer) << 30000 << url << QString();
    QTest::newRow("404 with a JSON body") << Route(404, answer) << 30000 << QString() << QStringLiteral("~Not Found");
    QTest::newRow("500") << Route(500, QString()) << 30000 << QString() << QStringLiteral("~Internal Server Error");
    QTest::newRow("plain text") << Route(200, QStringLiteral("hello")) << 30000 << QString()
                                << QStringLiteral("Json解析失败");
    QTest::newRow("empty body") << Route(200, QString()) << 30000 << QString() << QStringLiteral("Json解析失败");
    QTest::newRow("bare string") << Route(200, QStringLiteral("\"%1\"").arg(url)) << 30000 << QString()
                                 << QStringLiteral("Json解析失败");
    QTest::newRow("bare number") << Route(200, QStringLiteral("42")) << 30000 << QString()
                                 << QStringLiteral("Json解析失败");
    QTest::newRow("array") << Route(200, QStringLiteral("[%1]").arg(answer)) << 30000 << QString()
                           << QStringLiteral("缺少安装包地址");
    QTest::newRow("empty object") << Route(200, QStringLiteral("{}")) << 30000 << QString()
                                  << QStringLiteral("缺少安装包地址");
    QTest::newRow("numeric zipUrl") << Route(200, QStringLiteral("{\"zipUrl\": 5}")) << 30000 << QString()
                                    << QStringLiteral("缺少安装包地址");
    QTest::newRow("empty zipUrl") << Route(200, QStringLiteral("{\"zipUrl\": \"\"}")) << 30000 << QString()
                                  << QStringLiteral("缺少安装包地址");
    QTest::newRow("NUL after the object")
        << Route(200, answer + QChar(0) + QStringLiteral("trailing junk")) << 30000 << url << QString();
    QTest::newRow("NUL inside the object")
        << Route(200, QStringLiteral("{\"zipUrl\": \"%1\"").arg(url) + QChar(0) + QStringLiteral("}")) << 30000
        << QString() << QStringLiteral("Json解析失败");
    QTest::newRow("stalled") << Route(200, answer, QStringLiteral("stall"), 5) << 2000 << QString()
                             << QStringLiteral("~Operation canceled");

    // Bounded input: the answer is taken as the bytes sent, at most 64 KiB of them, complete
    // within the transfer time limit.
    const QString padded
        = QStringLiteral("{\"zipUrl\": \"%1\", \"notes\": \"%2\"}").arg(url, QString(1 << 20, QLatin1Char('n')));
    QTest::newRow("oversized") << Route(200, padded) << 30000 << QString() << QStringLiteral("更新信息过大");
    QTest::newRow("oversized without a length")
        << Route(200, padded, QStringLiteral("nolength")) << 30000 << QString() << QStringLiteral("更新信息过大");
    QJsonObject drip = Route(200, answer, QStringLiteral("drip"));
    drip.insert(QStringLiteral("interval"), 0.2);
    QTest::newRow("dripping") << drip << 2000 << QString() << QStringLiteral("~Operation canceled");
    const QJsonObject gzip {{QStringLiteral("Content-Encoding"), QStringLiteral("gzip")}};
    QTest::newRow("compressed answer") << QJsonObject {{QStringLiteral("bodyFile"), m_gzipAnswer},
                                                       {QStringLiteral("headers"), gzip}}
                                       << 30000 << QString() << QStringLiteral("Json解析失败");
    QTest::newRow("compressed bomb") << QJsonObject {{QStringLiteral("bodyFile"), m_gzipBomb},
                                                     {QStringLiteral("headers"), gzip}}
                                     << 30000 << QString() << QStringLiteral("更新信息过大");
}

void tst_Worker::updateInfoAnswers()
{
    QFETCH(QJsonObject, route);
    QFETCH(int, stallLimit);
    QFETCH(QString, expectedUrl);
    QFETCH(QString, expectedError);

    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({{UpdateInfo, route}}));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, dir.path());
    worker->Settings().transferTimeout = stallLimit;

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(worker->GetDownloadUrl(), expectedUrl);
    // Every answer ends within the time limit (and a margin for a busy machine); one refused for
    // its size ends as soon as the size shows, long before the limit.
    QVERIFY2(timer.elapsed() < stallLimit + 15000, qPrintable(QString::number(timer.elapsed())));
    if (expectedError == QStringLiteral("更新信息过大"))
        QVERIFY2(timer.elapsed() < stallLimit / 3, qPrintable(QString::number(timer.elapsed())));

    const QList<ResultMessage> messages = worker->messages();
    if (expectedError.isEmpty()) {
        QVERIFY2(messages.isEmpty(), qPrintable(worker->summary()));
        return;
    }
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).id, BKInstallThread::IdUpdateInfo);
    QCOMPARE(messages.at(0).code(), -1);
    QCOMPARE(messages.at(0).message(), UpdateInfoMessage);
    if (expectedError.startsWith(QLatin1Char('~')))
        QVERIFY2(messages.at(0).error().contains(expectedError.mid(1)), qPrintable(messages.at(0).error()));
    else
        QCOMPARE(messages.at(0).error(), expectedError);
}

void tst_Worker::unsafePackageNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << QStringLiteral("/dir/");
    QTest::newRow("dot") << QStringLiteral("/dir/.");
    QTest::newRow("dot dot") << QStringLiteral("/dir/..");
    QTest::newRow("escaped dot dot") << QStringLiteral("/dir/%2E%2E");
    QTest::newRow("escaped slash") << QStringLiteral("/a%2Fb.zip");
    QTest::newRow("escaped traversal") << QStringLiteral("/dir/..%2F..%2Fevil.zip");
    QTest::newRow("escaped backslash") << QStringLiteral("/a%5Cb.zip");
    QTest::newRow("device") << QStringLiteral("/CON");
    QTest::newRow("device with extension") << QStringLiteral("/com1.zip");
    QTest::newRow("printer port") << QStringLiteral("/Lpt9.txt");
    QTest::newRow("device with blank") << QStringLiteral("/nul%20.zip");
    QTest::newRow("colon") << QStringLiteral("/a:b.zip");
    QTest::newRow("question mark") << QStringLiteral("/x%3Fy");
    QTest::newRow("star") << QStringLiteral("/x%2Ay.zip");
    QTest::newRow("quote") << QStringLiteral("/x%22y.zip");
    QTest::newRow("angle") << QStringLiteral("/x%3Cy%3E.zip");
    QTest::newRow("pipe") << QStringLiteral("/x%7Cy.zip");
    QTest::newRow("control character") << QStringLiteral("/x%01y.zip");
    QTest::newRow("escaped NUL") << QStringLiteral("/x%00y.zip");
}

void tst_Worker::unsafePackageNames()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({}));
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, downloads);

    QVERIFY(!worker->DownloadFile(server.url(path)));
    const QList<ResultMessage> messages = worker->messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).id, BKInstallThread::IdDownload);
    QCOMPARE(messages.at(0).code(), -1);
    QCOMPARE(messages.at(0).message(), CreateMessage);
    QCOMPARE(messages.at(0).error(), QStringLiteral("写文件失败"));
    QCOMPARE(server.requests(), QStringList());
    QCOMPARE(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

void tst_Worker::serverNameReachesNoFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << QStringLiteral("/windows/packages/hollyvane.zip") << QStringLiteral("hollyvane.zip");
    QTest::newRow("a user's file") << QStringLiteral("/notes.txt") << QStringLiteral("notes.txt");
    QTest::newRow("query and fragment") << QStringLiteral("/p/hollyvane-2.zip?v=a/b#top")
                                        << QStringLiteral("hollyvane-2.zip");
    QTest::newRow("escaped") << QStringLiteral("/p/caf%C3%A9%20new.zip") << QStringLiteral("café new.zip");
    QTest::newRow("not a device") << QStringLiteral("/COM10.zip") << QStringLiteral("COM10.zip");
    QTest::newRow("device name inside") << QStringLiteral("/console.zip") << QStringLiteral("console.zip");
}

void tst_Worker::serverNameReachesNoFile()
{
    // The address's last segment names the package only in the trace: a file of that name next
    // to the installer is neither truncated nor written, and no file of that name appears.
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({{path.section(QLatin1Char('#'), 0, 0), Route(200, QStringLiteral("package bytes"))}}));
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, downloads);
    const QString usersFile = downloads + QLatin1Char('/') + fileName;
    QVERIFY(WriteTestFile(usersFile, QByteArray(100000, 'x')));
    TraceCapture trace;

    QVERIFY2(worker->DownloadFile(server.url(path)), qPrintable(worker->summary()));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(ReadTestFile(usersFile), QByteArray(100000, 'x'));
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList {fileName});
    const QString all = trace.lines().join(QLatin1Char('\n'));
    QVERIFY2(trace.matching(QStringLiteral(".*BKInstallThread::DownloadFile \\d+ \".*\" ")
                            + QRegularExpression::escape(Quoted(fileName)))
                     .size()
                 == 1,
             qPrintable(all));
}

void tst_Worker::packageFileIsOurOwn()
{
    // The package is published under the name of a file the user keeps next to the installer,
    // and a package of an earlier run that never ended (a power failure) is still there.
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QProcess tool;
    tool.start(QStringLiteral(HV_PUBLISH_TOOL),
               {QStringLiteral("--key"), m_secretKeyFile, QStringLiteral("--public-key"),
                m_secretKeyFile + QStringLiteral(".pub"), QStringLiteral("--version"), QStringLiteral("1.0"),
                QStringLiteral("--base-url"), server.url(QString()), QStringLiteral("--name"),
                QStringLiteral("notes.txt"), makeClient(dir), webRoot});
    QVERIFY(tool.waitForFinished(120000) && tool.exitCode() == 0);

    const QString downloads = dir.filePath(QStringLiteral("dl"));
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, downloads);
    const QString notes = downloads + QStringLiteral("/notes.txt");
    QVERIFY(WriteTestFile(notes, "the user's own notes\n"));
    QVERIFY(WriteTestFile(downloads + QStringLiteral("/hollyvane-package-0123456789abcdef.tmp"), "cut short"));
    // Names that only look like ours are someone else's.
    const QStringList others
        = {QStringLiteral("hollyvane-package-notes.tmp"), QStringLiteral("hollyvane-package-0123456789ABCDEF.tmp"),
           QStringLiteral("hollyvane-package-0123456789abcdef.tmp.txt")};
    for (const QString &name : others)
        QVERIFY(WriteTestFile(downloads + QLatin1Char('/') + name, name.toUtf8()));
    QVERIFY(runToEnd(*worker));

    QVERIFY2(worker->messages().last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
    QCOMPARE(ReadTestFile(notes), QByteArray("the user's own notes\n"));
    for (const QString &name : others)
        QCOMPARE(ReadTestFile(downloads + QLatin1Char('/') + name), name.toUtf8());
    QStringList left = others;
    left << QStringLiteral("notes.txt");
    left.sort();
    QCOMPARE(QDir(downloads).entryList(QDir::Files, QDir::Name), left);
}

void tst_Worker::downloadFolderNotWritable()
{
    // Everything runs as root here, so a folder that cannot exist stands in for one without rights.
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), Route(200, QStringLiteral("x"))}}));
    WriteTestFile(dir.filePath(QStringLiteral("plain-file")), "not a folder");
    TestWorker worker(dir.filePath(QStringLiteral("install/")));
    worker.Settings().downloadFolder = dir.filePath(QStringLiteral("plain-file/downloads"));

    QVERIFY(!worker.DownloadFile(server.url(QStringLiteral("/p.zip"))));
    const QList<ResultMessage> messages = worker.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).message(), CreateMessage);
    QCOMPARE(messages.at(0).error(), QStringLiteral("写文件失败"));
    QCOMPARE(server.requests(), QStringList());
}

void tst_Worker::downloadWithoutLength()
{
    // A signed package sent without its length, in pieces, the end of the body the end of the
    // connection: the signature holds and the client is installed.
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QByteArray clientBytes;
    for (int i = 0; i < 40000; ++i)
        clientBytes += QByteArray::number(i * 7919) + ' ';
    const QString package = publish(makeClient(dir, clientBytes), webRoot, server);
    QVERIFY(!package.isEmpty());
    const qint64 packageSize = QFileInfo(package).size();
    const QString packageUrl = QStringLiteral("/p.zip");
    server.setRoutes(
        {{UpdateInfo, ZipUrlAnswer(server.url(packageUrl))},
         {packageUrl,
          QJsonObject {{QStringLiteral("bodyFile"), package}, {QStringLiteral("mode"), QStringLiteral("nolength")}}}});
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));

    QList<ResultMessage> messages = worker->messages();
    QVERIFY2(!messages.isEmpty() && messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
    QList<ResultMessage> progress;
    for (const ResultMessage &m : messages) {
        if (m.id == BKInstallThread::IdDownload)
            progress << m;
    }
    QVERIFY(!progress.isEmpty());
    for (int i = 0; i + 1 < progress.size(); ++i) {
        QCOMPARE(progress.at(i).code(), 0);
        QCOMPARE(progress.at(i).total(), -1);
    }
    QCOMPARE(progress.last().recv(), packageSize);
    QCOMPARE(progress.last().total(), packageSize);
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), clientBytes);
}

void tst_Worker::downloadFailures_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("stallLimit");

    const QString body = QString(50000, QLatin1Char('z'));
    QTest::newRow("dropped connection") << Route(200, body, QStringLiteral("drop"), 1000) << QStringLiteral("closed")
                                        << 30000;
    QTest::newRow("404") << Route(404, QStringLiteral("no such package")) << QStringLiteral("Not Found") << 30000;
    QTest::newRow("stalled") << Route(200, body, QStringLiteral("stall"), 1000) << QStringLiteral("Operation canceled")
                             << 2000;
    // 20 bytes a second, under the floor of 1 KiB a second.
    QJsonObject drip = Route(200, body.left(300), QStringLiteral("drip"));
    drip.insert(QStringLiteral("interval"), 0.05);
    QTest::newRow("dripping") << drip << QStringLiteral("Operation canceled") << 2000;
}

void tst_Worker::downloadFailures()
{
    QFETCH(QJsonObject, route);
    QFETCH(QString, expectedError);
    QFETCH(int, stallLimit);

    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({}));
    server.setRoutes(
        {{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))}, {QStringLiteral("/pkg.zip"), route}});
    const QString downloads = dir.filePath(QStringLiteral("dl"));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, downloads);
    worker->Settings().transferTimeout = stallLimit;
    QVERIFY(runToEnd(*worker));

    // Progress so far, one failure, at most one closing progress message; nothing of the extraction.
    const QList<ResultMessage> messages = worker->messages();
    int failures = 0;
    int afterFailure = 0;
    for (const ResultMessage &m : messages) {
        QVERIFY2(m.id == BKInstallThread::IdDownload, qPrintable(worker->summary()));
        if (failures)
            ++afterFailure;
        if (m.code() != 0) {
            ++failures;
            QCOMPARE(m.message(), DownloadMessage);
            QVERIFY2(m.error().contains(expectedError, Qt::CaseInsensitive), qPrintable(m.error()));
        }
    }
    QCOMPARE(failures, 1);
    QVERIFY(afterFailure <= 1);
    // No partial package stays behind.
    QCOMPARE(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("install"))));
}

void tst_Worker::packageHasNoNameWhileDownloading()
{
    // While the package arrives no name in any folder reaches it: no one else can open, replace
    // or rewrite it, and a kill at this moment leaves nothing behind.
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({}));
    server.setRoutes(
        {{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))},
         {QStringLiteral("/pkg.zip"), Route(200, QString(50000, QLatin1Char('z')), QStringLiteral("stall"), 1000)}});
    const QString downloads = dir.filePath(QStringLiteral("dl"));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, downloads);
    worker->Settings().transferTimeout = 5000;
    worker->start();
    const auto received = [worker] {
        for (const ResultMessage &m : worker->messages()) {
            if (m.id == BKInstallThread::IdDownload && m.code() == 0 && m.recv() == 1000)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(received(), 30000);
    const QStringList seen
        = QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QVERIFY(worker->wait(RunTimeout));
    QCOMPARE(seen, QStringList());
}

void tst_Worker::compressedPackageIsStoredAsSent()
{
    // 1 GiB of zeros, gzip-compressed to about 1 MB and sent with Content-Encoding: gzip: the file
    // holds the compressed bytes, which are no signed package.
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({}));
    const QJsonObject gzip {{QStringLiteral("Content-Encoding"), QStringLiteral("gzip")}};
    server.setRoutes({{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))},
                      {QStringLiteral("/pkg.zip"),
                       QJsonObject {{QStringLiteral("bodyFile"), m_gzipBomb}, {QStringLiteral("headers"), gzip}}}});
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(messages.size() >= 2);
    const qint64 sent = QFileInfo(m_gzipBomb).size();
    for (int i = 0; i + 1 < messages.size(); ++i) {
        QVERIFY2(messages.at(i).id == 1002 && messages.at(i).code() == 0, qPrintable(worker->summary()));
        QVERIFY(messages.at(i).recv() <= sent);
    }
    QCOMPARE(messages.at(messages.size() - 2).recv(), sent);
    QCOMPARE(messages.last().id, 1003);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), PackageMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("安装包无法打开"));
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_Worker::downloadWriteFailure()
{
    // Files of this process may not grow past 100000 bytes: the package's writes fail as on a
    // full disk.
    QTemporaryDir dir;
    HttpFixture server;
    QVERIFY(server.start({}));
    server.setRoutes({{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))},
                      {QStringLiteral("/pkg.zip"), Route(200, QString(300000, QLatin1Char('p')))}});
    const QString downloads = dir.filePath(QStringLiteral("dl"));
    TestWorker *worker = newWorker(dir.filePath(QStringLiteral("install/")), server, downloads);

    struct rlimit before;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 100000;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ended = runToEnd(*worker);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(ended);

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdDownload);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), CreateMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("写文件失败"));
    for (int i = 0; i + 1 < messages.size(); ++i)
        QVERIFY2(messages.at(i).id == BKInstallThread::IdDownload && messages.at(i).code() == 0,
                 qPrintable(worker->summary()));
    QCOMPARE(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("install"))));
}

void tst_Worker::redirectsAndStatuses_data()
{
    // Routes: "PACKAGE" as a body file stands for the published package, "%1" in a Location for
    // the server's address. The update-info answer names /pkg.zip.
    QTest::addColumn<QJsonObject>("routes");
    QTest::addColumn<int>("failedId"); // 0: installs
    QTest::addColumn<QString>("error"); // part of the failure's error text

    const auto redirect = [](int status, const QString &location) {
        QJsonObject route = Route(status, QStringLiteral("<html><body>moved</body></html>"));
        if (!location.isNull())
            route.insert(QStringLiteral("headers"), QJsonObject {{QStringLiteral("Location"), location}});
        return route;
    };
    const QJsonObject package {{QStringLiteral("bodyFile"), QStringLiteral("PACKAGE")}};
    QTest::newRow("302 and 301 to both answers")
        << QJsonObject {{UpdateInfo, redirect(302, QStringLiteral("/info/current"))},
                        {QStringLiteral("/info/current"), QJsonObject {{QStringLiteral("answer"), true}}},
                        {QStringLiteral("/pkg.zip"), redirect(302, QStringLiteral("%1/cdn/x?sig=1"))},
                        {QStringLiteral("/cdn/x"), redirect(301, QStringLiteral("/store/other-name.zip"))},
                        {QStringLiteral("/store/other-name.zip"), package}}
        << 0 << QString();
    QTest::newRow("package redirect loop")
        << QJsonObject {{QStringLiteral("/pkg.zip"), redirect(302, QStringLiteral("/b"))},
                        {QStringLiteral("/b"), redirect(307, QStringLiteral("/pkg.zip"))}}
        << int(BKInstallThread::IdDownload) << QStringLiteral("Redirect loop");
    QTest::newRow("package 302 without Location")
        << QJsonObject {{QStringLiteral("/pkg.zip"), redirect(302, QString())}} << int(BKInstallThread::IdDownload)
        << QStringLiteral("without Location");
    QTest::newRow("package 204") << QJsonObject {{QStringLiteral("/pkg.zip"), Route(204, QString())}}
                                 << int(BKInstallThread::IdDownload) << QStringLiteral("204 No Content");
    QTest::newRow("package 500 after a redirect")
        << QJsonObject {{QStringLiteral("/pkg.zip"), redirect(302, QStringLiteral("/b"))},
                        {QStringLiteral("/b"), Route(500, QStringLiteral("oops"))}}
        << int(BKInstallThread::IdDownload) << QStringLiteral("500 Internal Server Error");
    QTest::newRow("update info 302 without Location")
        << QJsonObject {{UpdateInfo, redirect(302, QString())}} << int(BKInstallThread::IdUpdateInfo)
        << QStringLiteral("without Location");
    QTest::newRow("update info 204") << QJsonObject {{UpdateInfo, Route(204, QString())}}
                                     << int(BKInstallThread::IdUpdateInfo) << QStringLiteral("204 No Content");
}

void tst_Worker::redirectsAndStatuses()
{
    QFETCH(QJsonObject, routes);
    QFETCH(int, failedId);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString package = publish(makeClient(dir), webRoot, server);
    QVERIFY(!package.isEmpty());
    QJsonObject resolved {{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))}};
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        QJsonObject route = it.value().toObject();
        if (route.value(QStringLiteral("answer")).toBool())
            route = ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")));
        if (route.value(QStringLiteral("bodyFile")).toString() == QLatin1String("PACKAGE"))
            route.insert(QStringLiteral("bodyFile"), package);
        resolved.insert(it.key(), server.withAddress(route));
    }
    server.setRoutes(resolved);
    const QString downloads = dir.filePath(QStringLiteral("dl"));
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, downloads);
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    if (failedId == 0) {
        QVERIFY2(messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
        QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
        // Our own name for the package in the trace, never the one a Location gave.
        const QString all = trace.lines().join(QLatin1Char('\n'));
        QVERIFY2(trace.matching(QStringLiteral(".*BKInstallThread::DownloadFile \\d+ .*\"pkg.zip\"")).size() == 1,
                 qPrintable(all));
        QVERIFY2(!all.contains(QLatin1String("BKInstallThread::DownloadFile"))
                     || trace.matching(QStringLiteral(".*BKInstallThread::DownloadFile.*other-name.*")).isEmpty(),
                 qPrintable(all));
        // The update info's hop, and the package's two for its tail and again for the package
        // (this server ignores ranges).
        QVERIFY2(trace.matching(QStringLiteral(".*HttpTransfer::Fetch \\d+ redirect 30[12] .*")).size() == 5,
                 qPrintable(all));
    } else {
        // Progress at most, then the step's failure with the reason; nothing installed.
        for (int i = 0; i + 1 < messages.size(); ++i)
            QVERIFY2(messages.at(i).id == failedId && messages.at(i).code() == 0, qPrintable(worker->summary()));
        QCOMPARE(messages.last().id, failedId);
        QCOMPARE(messages.last().code(), -1);
        QCOMPARE(messages.last().message(),
                 failedId == BKInstallThread::IdDownload ? DownloadMessage : UpdateInfoMessage);
        QVERIFY2(messages.last().error().contains(error), qPrintable(messages.last().error()));
        QVERIFY(!QFileInfo::exists(install));
    }
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
}

void tst_Worker::resumedDownloads_data()
{
    QTest::addColumn<QJsonObject>("route"); // "PACKAGE"/"NEW" as body files; cuts in per cent of the package
    QTest::addColumn<QString>("installed"); // "old", "new", or empty: the dialog
    QTest::addColumn<int>("restarts");
    // With the item table the package streams in by a range request after its tail, which the
    // cuts hit instead; without, the full download takes them.
    QTest::addColumn<bool>("table");

    const QString old = QStringLiteral("PACKAGE");
    const QString young = QStringLiteral("NEW");
    const QJsonObject eTag {{QStringLiteral("ETag"), QStringLiteral("\"v1\"")}};
    QTest::newRow("cut at 30 % and at 60 %") << QJsonObject {{QStringLiteral("bodyFile"), old},
                                                             {QStringLiteral("ranges"), true},
                                                             {QStringLiteral("cuts"), QJsonArray {30, 60}}}
                                             << QStringLiteral("old") << 0 << false;
    // Cuts to spare: the HTTP client may send a request once more on its own, and that one is
    // cut as well.
    QTest::newRow("ignores ranges and cuts every time")
        << QJsonObject {{QStringLiteral("bodyFile"), old},
                        {QStringLiteral("headers"), eTag},
                        {QStringLiteral("cuts"), QJsonArray {50, 50, 50, 50, 50, 50, 50, 50, 50, 50}}}
        << QString() << 4 << false;
    QTest::newRow("replaced between the cut and the resume")
        << QJsonObject {{QStringLiteral("bodyFiles"), QJsonArray {old, old, young}},
                        {QStringLiteral("ranges"), true},
                        {QStringLiteral("cuts"), QJsonArray {30}}}
        << QStringLiteral("new") << 1 << false;
    // Five restarts of the tail's request (each answer names the whole file), one of the download.
    QTest::newRow("Content-Range that lies") << QJsonObject {{QStringLiteral("bodyFile"), old},
                                                             {QStringLiteral("lie"), QStringLiteral("start")},
                                                             {QStringLiteral("cuts"), QJsonArray {30}}}
                                             << QStringLiteral("old") << 6 << false;
    QTest::newRow("streamed, cut at 30 % and at 60 %") << QJsonObject {{QStringLiteral("bodyFile"), old},
                                                                       {QStringLiteral("ranges"), true},
                                                                       {QStringLiteral("cuts"), QJsonArray {30, 60}}}
                                                       << QStringLiteral("old") << 0 << true;
    // The tail of the first, the body of the second: the stream stops at the resume, and the full
    // download brings the new package whole.
    QTest::newRow("streamed, replaced between the cut and the resume")
        << QJsonObject {{QStringLiteral("bodyFiles"), QJsonArray {old, old, young}},
                        {QStringLiteral("ranges"), true},
                        {QStringLiteral("cuts"), QJsonArray {30}}}
        << QStringLiteral("new") << 0 << true;
}

void tst_Worker::resumedDownloads()
{
    QFETCH(QJsonObject, route);
    QFETCH(QString, installed);
    QFETCH(int, restarts);
    QFETCH(bool, table);

    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    // Large enough for the HTTP client to hand it over in many pieces.
    QByteArray oldBytes;
    QByteArray newBytes;
    for (int i = 0; i < 60000; ++i) {
        oldBytes += QByteArray::number(i * 7919) + ' ';
        newBytes += QByteArray::number(qint64(i) * 104729) + ' ';
    }
    QTemporaryDir oldDir;
    QTemporaryDir newDir;
    const QStringList form = table ? QStringList() : QStringList {QStringLiteral("--no-item-table")};
    const QString oldPackage
        = publish(makeClient(oldDir, oldBytes), webRoot + QStringLiteral("/old"), server, {}, {}, form);
    const QString newPackage
        = publish(makeClient(newDir, newBytes), webRoot + QStringLiteral("/new"), server, {}, {}, form);
    QVERIFY(!oldPackage.isEmpty() && !newPackage.isEmpty());
    const qint64 size = QFileInfo(oldPackage).size();
    const auto file
        = [&](const QJsonValue &value) { return value.toString() == QLatin1String("NEW") ? newPackage : oldPackage; };
    if (route.contains(QStringLiteral("bodyFile")))
        route.insert(QStringLiteral("bodyFile"), file(route.value(QStringLiteral("bodyFile"))));
    QJsonArray files;
    for (const QJsonValue &value : route.value(QStringLiteral("bodyFiles")).toArray())
        files << file(value);
    route.insert(QStringLiteral("bodyFiles"), files);
    if (files.isEmpty())
        route.remove(QStringLiteral("bodyFiles"));
    QJsonArray cuts;
    for (const QJsonValue &percent : route.value(QStringLiteral("cuts")).toArray())
        cuts << static_cast<double>(size * percent.toInt() / 100);
    route.insert(QStringLiteral("cuts"), cuts);
    server.setRoutes(
        {{UpdateInfo, ZipUrlAnswer(server.url(QStringLiteral("/pkg.zip")))}, {QStringLiteral("/pkg.zip"), route}});

    const QString downloads = dir.filePath(QStringLiteral("dl"));
    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, downloads);
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));
    const QString all = trace.lines().join(QLatin1Char('\n'));

    // 1002 progress, each one on from the last but where the download starts again; then the
    // extraction, or the download's failure.
    const QList<ResultMessage> messages = worker->messages();
    int i = 0;
    int backs = 0;
    qint64 last = 0;
    for (; i < messages.size() && messages.at(i).id == BKInstallThread::IdDownload && messages.at(i).code() == 0; ++i) {
        if (messages.at(i).recv() < last)
            ++backs;
        last = messages.at(i).recv();
        QVERIFY2(messages.at(i).total() == -1 || messages.at(i).recv() <= messages.at(i).total(),
                 qPrintable(messages.at(i).text));
    }
    // The full download after a stream that stopped starts from 0 as well.
    const int fallBacks = table && installed == QLatin1String("new") ? 1 : 0;
    QVERIFY2(backs <= restarts + fallBacks, qPrintable(worker->summary()));
    QCOMPARE(trace.matching(QStringLiteral(".*HttpTransfer::Fetch \\d+ restart .*")).size(), restarts);
    QVERIFY2(!trace.matching(QStringLiteral(".*HttpTransfer::Fetch \\d+ resume .*")).isEmpty(), qPrintable(all));

    if (installed.isEmpty()) {
        QVERIFY2(messages.size() == i + 1, qPrintable(worker->summary()));
        QCOMPARE(messages.last().id, BKInstallThread::IdDownload);
        QCOMPARE(messages.last().code(), -1);
        QCOMPARE(messages.last().message(), DownloadMessage);
        QVERIFY2(messages.last().error().contains(QLatin1String("closed")), qPrintable(messages.last().error()));
        QVERIFY(!QFileInfo::exists(install));
        // Five attempts for the package after the tail's request (this server ignores ranges).
        // Counted as the installer sends them: the HTTP client itself may send a request once more
        // when its connection closes before the answer begins, the more often the busier the
        // machine, so the server may see more.
        QCOMPARE(trace.matching(QStringLiteral(".*HttpTransfer::Fetch \\d+ resume .*")).size(), 4);
        QCOMPARE(trace.matching(QStringLiteral(".*HttpTransfer::Send.*/pkg\\.zip.*")).size(), 1 + 5);
        QVERIFY2(server.requests().size() >= 2 + 5, qPrintable(server.ranges().join(QLatin1Char('|'))));
    } else {
        QVERIFY2(messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
        const QString expected = installed == QLatin1String("new") ? newPackage : oldPackage;
        QCOMPARE(messages.at(i - 1).recv(), QFileInfo(expected).size());
        QCOMPARE(messages.at(i - 1).total(), QFileInfo(expected).size());
        QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")),
                 installed == QLatin1String("new") ? newBytes : oldBytes);
        QCOMPARE(OldOrNewFault(install, {}, NewInstallation(installed == QLatin1String("new") ? newBytes : oldBytes)),
                 QString());
        // An honest resume costs the package once: each resume asks from the very offset where
        // the server cut an answer, so no byte that arrived is asked for again. (What the server
        // wrote in all is no measure: the HTTP client may repeat a request on its own when its
        // connection closes and drop the answer, which the kernel buffers all the same.)
        if (restarts == 0 && installed == QLatin1String("old")) {
            qint64 lastResume = 0;
            const QRegularExpression resumeAt(QStringLiteral(" resume \\d+ (\\d+) "));
            for (const QString &line : trace.matching(QStringLiteral(".*HttpTransfer::Fetch \\d+ resume .*"))) {
                const qint64 offset = resumeAt.match(line).captured(1).toLongLong();
                QVERIFY2(offset > lastResume && cuts.contains(static_cast<double>(offset)), qPrintable(line));
                lastResume = offset;
            }
        }
    }
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
}

void tst_Worker::https_data()
{
    QTest::addColumn<QString>("certificate"); // the TLS server's: server, expired or rogue (self-signed)
    QTest::addColumn<QString>("route"); // how /pkg.zip is served
    QTest::addColumn<bool>("updateInfoOverHttps");
    QTest::addColumn<QString>("error"); // empty: installs; else part of the 1002 failure's error

    QTest::newRow("package") << QStringLiteral("server") << QStringLiteral("package") << false << QString();
    QTest::newRow("update info and package")
        << QStringLiteral("server") << QStringLiteral("package") << true << QString();
    QTest::newRow("untrusted certificate")
        << QStringLiteral("rogue") << QStringLiteral("package") << false << QStringLiteral("self-signed");
    QTest::newRow("expired certificate") << QStringLiteral("expired") << QStringLiteral("package") << false
                                         << QStringLiteral("expired");
    QTest::newRow("redirect to http") << QStringLiteral("server") << QStringLiteral("to http") << false
                                      << QStringLiteral("Insecure redirect");
}

void tst_Worker::https()
{
    QFETCH(QString, certificate);
    QFETCH(QString, route);
    QFETCH(bool, updateInfoOverHttps);
    QFETCH(QString, error);
    if (m_certs.isEmpty())
        QSKIP("the test certificates could not be made (python3 cryptography)");

    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture plain;
    QVERIFY(plain.start({}, webRoot));
    HttpFixture secure;
    QVERIFY(secure.start({}, webRoot, m_certs + QLatin1Char('/') + certificate + QStringLiteral(".pem"),
                         m_certs + QLatin1Char('/') + certificate + QStringLiteral(".key")));
    // The publishing tool takes the https base address.
    const QString package = publish(makeClient(dir), webRoot, secure);
    QVERIFY(!package.isEmpty());
    QVERIFY(ReadTestFile(webRoot + UpdateInfo).contains(secure.url(QStringLiteral("/windows/packages/")).toUtf8()));

    const QJsonObject answer = ZipUrlAnswer(secure.url(QStringLiteral("/pkg.zip")));
    const QJsonObject packageRoute {{QStringLiteral("bodyFile"), package}};
    QJsonObject toHttp = Route(302, QString());
    toHttp.insert(QStringLiteral("headers"),
                  QJsonObject {{QStringLiteral("Location"), plain.url(QStringLiteral("/pkg.zip"))}});
    const QJsonObject routes {{UpdateInfo, answer},
                              {QStringLiteral("/pkg.zip"), route == QLatin1String("to http") ? toHttp : packageRoute}};
    plain.setRoutes({{UpdateInfo, answer}, {QStringLiteral("/pkg.zip"), packageRoute}});
    secure.setRoutes(routes);

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, updateInfoOverHttps ? secure : plain, dir.filePath(QStringLiteral("dl")));
    if (updateInfoOverHttps)
        worker->Settings().updateScheme = QStringLiteral("https");
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    if (error.isEmpty()) {
        QVERIFY2(messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
        QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
        // The tail (refused: this server ignores ranges), then the package.
        QCOMPARE(secure.requests().size(), updateInfoOverHttps ? 3 : 2);
    } else {
        QCOMPARE(messages.last().id, BKInstallThread::IdDownload);
        QCOMPARE(messages.last().code(), -1);
        QCOMPARE(messages.last().message(), DownloadMessage);
        QVERIFY2(messages.last().error().contains(error, Qt::CaseInsensitive), qPrintable(messages.last().error()));
        QVERIFY(!QFileInfo::exists(install));
    }
    // Never the package over plain HTTP instead.
    QVERIFY2(!plain.requests().contains(QStringLiteral("/pkg.zip")), qPrintable(plain.requests().join(' ')));
}

void tst_Worker::verificationFailures_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("unsigned") << QStringLiteral("unsigned");
    QTest::newRow("changed byte") << QStringLiteral("tamper");
    QTest::newRow("changed directory offset") << QStringLiteral("tamper-end-record");
    QTest::newRow("wrong key") << QStringLiteral("wrong-key");
    QTest::newRow("bytes after the comment") << QStringLiteral("append");
    QTest::newRow("malformed block") << QStringLiteral("malformed");
    QTest::newRow("version raised") << QStringLiteral("version");
}

void tst_Worker::verificationFailures()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const bool versioned = change == QLatin1String("version");
    const QString package = publish(makeClient(dir), webRoot, server,
                                    change == QLatin1String("wrong-key") ? m_otherSecretKeyFile : QString(),
                                    versioned ? QStringLiteral("1.0.4") : QString());
    QVERIFY(!package.isEmpty());

    QByteArray bytes = ReadTestFile(package);
    const int endRecord = bytes.size() - 22
        - (versioned ? PackageSignature::VersionedBlockSize + 5 : PackageSignature::SignatureBlockSize);
    QVERIFY(bytes.mid(endRecord, 4) == QByteArray("PK\x05\x06"));
    if (versioned) {
        // Same length, one digit up: the block stays well-formed, the signature no longer fits.
        const int at = bytes.indexOf(" ver=1.0.4 sig=", endRecord);
        QVERIFY(at > endRecord);
        bytes[at + 9] = '6';
    } else if (change == QLatin1String("unsigned")) {
        bytes.truncate(endRecord + 20);
        bytes.append(2, '\0');
    } else if (change == QLatin1String("tamper")) {
        bytes[bytes.size() / 3] = char(bytes.at(bytes.size() / 3) ^ 0x01);
    } else if (change == QLatin1String("tamper-end-record")) {
        bytes[endRecord + 16] = char(bytes.at(endRecord + 16) + 1);
    } else if (change == QLatin1String("append")) {
        bytes.append('\n');
    } else if (change == QLatin1String("malformed")) {
        bytes[bytes.size() - 1] = 'G';
    }
    QVERIFY(WriteTestFile(package, bytes));

    const QString install = dir.filePath(QStringLiteral("install/"));
    const QString downloads = dir.filePath(QStringLiteral("dl"));
    TestWorker *worker = newWorker(install, server, downloads);
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    // Downloading the same bytes again cannot help: the message does not send the user back.
    QCOMPARE(messages.last().message(), SignatureMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("安装包签名无效"));
    for (int i = 0; i + 1 < messages.size(); ++i)
        QVERIFY2(messages.at(i).id == BKInstallThread::IdDownload && messages.at(i).code() == 0,
                 qPrintable(worker->summary()));
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList());
}

void tst_Worker::checkedPackageIsUnpacked_data()
{
    QTest::addColumn<QString>("attack");
    QTest::newRow("another zip renamed over the package") << QStringLiteral("rename");
    QTest::newRow("package deleted, another zip in its place") << QStringLiteral("replace");
    QTest::newRow("package rewritten in place") << QStringLiteral("rewrite");
}

void tst_Worker::checkedPackageIsUnpacked()
{
    // A local process acts on the package path between the check and the unpacking: what is
    // unpacked is still exactly what was checked, and the attacker's file is left alone.
    QFETCH(QString, attack);
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QTemporaryDir evilDir;
    const QString evilPackage = publish(makeClient(evilDir, "unsigned client\n"),
                                        evilDir.filePath(QStringLiteral("web")), server, m_otherSecretKeyFile);
    QVERIFY(!evilPackage.isEmpty());
    const QByteArray evil = ReadTestFile(evilPackage);
    QVERIFY(!publish(makeClient(dir), webRoot, server).isEmpty());

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QString attacked;
    worker->Settings().packageVerified = [&](const QString &packagePath) {
        attacked = packagePath;
        const QString staged = packagePath + QStringLiteral(".staged");
        if (attack == QLatin1String("rename")) {
            WriteTestFile(staged, evil);
            std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(packagePath).constData());
        } else if (attack == QLatin1String("replace")) {
            QFile::remove(packagePath);
            WriteTestFile(packagePath, evil);
        } else {
            QFile file(packagePath);
            if (file.open(QIODevice::WriteOnly))
                file.write(evil);
        }
    };
    QVERIFY(runToEnd(*worker));

    QVERIFY2(worker->messages().last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
    QVERIFY(!attacked.isEmpty());
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
    QCOMPARE(ReadTestFile(attacked), evil);
}

void tst_Worker::emptyInstallFolder()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(makeClient(dir), webRoot, server).isEmpty());
    TestWorker *worker = newWorker(QString(), server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), CreateMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("创建安装目录失败"));
}

void tst_Worker::downloadsThroughProxy()
{
    // Qt never sends requests for loopback addresses to a proxy, so the update server gets a name
    // that resolves nowhere: only the proxy, which passes everything on to the fixture, reaches it.
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    ProxyFixture proxy;
    QVERIFY2(proxy.start(server.port()), "tinyproxy cannot be started (Debian package tinyproxy)");
    const QString host = QStringLiteral("update.hollyvane.invalid:%1").arg(server.port());

    QProcess tool;
    tool.start(QStringLiteral(HV_PUBLISH_TOOL),
               {QStringLiteral("--key"), m_secretKeyFile, QStringLiteral("--public-key"),
                m_secretKeyFile + QStringLiteral(".pub"), QStringLiteral("--version"), QStringLiteral("1.0"),
                QStringLiteral("--base-url"), QStringLiteral("http://") + host, makeClient(dir), webRoot});
    QVERIFY(tool.waitForFinished(120000) && tool.exitCode() == 0);

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    worker->Settings().updateHost = host;
    qputenv("http_proxy", proxy.url().toUtf8());
    const bool ended = runToEnd(*worker);
    qunsetenv("http_proxy");
    QVERIFY(ended);

    QVERIFY2(!worker->messages().isEmpty() && worker->messages().last().id == BKInstallThread::IdFinished,
             qPrintable(worker->summary()));
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
    const QByteArray log = proxy.log();
    QVERIFY2(log.contains(QStringLiteral("GET http://%1%2").arg(host, UpdateInfo).toUtf8()), log.constData());
    QVERIFY2(log.contains(QStringLiteral("GET http://%1/windows/packages/").arg(host).toUtf8()), log.constData());
}

void tst_Worker::unreadableItemFailsInstallation()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString package = publish(makeClient(dir), webRoot, server);
    QVERIFY(!package.isEmpty());

    // The second item's local header loses its signature; the package is signed again, so it
    // passes verification and only that item cannot be described.
    QByteArray bytes = ReadTestFile(package);
    const int name = bytes.indexOf("data/readme.txt");
    QVERIFY(name >= 30 && bytes.mid(name - 30, 4) == QByteArray("PK\x03\x04"));
    bytes[name - 30 + 3] = '\x05';
    QVERIFY(WriteTestFile(package, bytes));
    QVERIFY(resign(package));

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));

    // The other items are installed and reported; then the failure names the unreadable one.
    const QList<ResultMessage> messages = worker->messages();
    QList<qint64> received;
    for (const ResultMessage &m : messages) {
        QVERIFY2(m.id != BKInstallThread::IdFinished, qPrintable(worker->summary()));
        if (m.id == BKInstallThread::IdExtract && m.code() == 0) {
            QCOMPARE(m.total(), 5);
            received << m.recv();
        }
    }
    QCOMPARE(received, (QList<qint64> {1, 3, 4, 5}));
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), InstallMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("#1 1792"));
    // Nothing was moved into place: the first installation leaves no file and no folder.
    QVERIFY(!QFileInfo::exists(install));
    // The package is removed all the same.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("dl"))).entryList(QDir::Files), QStringList());
}

void tst_Worker::replacesRunningExecutable_data()
{
    QTest::addColumn<int>("oldCopy"); // 0 none, 1 a writable copy, 2 a read-only copy
    QTest::newRow("no _old copy yet") << 0;
    QTest::newRow("_old copy of an earlier update") << 1;
    // A read-only item's copy is read-only too: made writable, it is deleted like any other.
    QTest::newRow("read-only _old copy") << 2;
}

void tst_Worker::replacesRunningExecutable()
{
    QFETCH(int, oldCopy);
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(makeClient(dir), webRoot, server).isEmpty());

    // An earlier installation whose client is running.
    const QString install = dir.filePath(QStringLiteral("install/"));
    QDir().mkpath(install);
    const QString running = install + QStringLiteral("hollyvane.exe");
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), running));
    if (oldCopy != 0)
        QVERIFY(WriteTestFile(running + QStringLiteral("_old"), "stale client"));
    if (oldCopy == 2)
        QVERIFY(QFile::setPermissions(running + QStringLiteral("_old"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QProcess client;
    client.start(running, {QStringLiteral("300")});
    QVERIFY(client.waitForStarted(30000));

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));
    client.kill();
    client.waitForFinished(10000);

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
    int extracted = 0;
    for (const ResultMessage &m : messages)
        extracted += m.id == BKInstallThread::IdExtract && m.code() == 0;
    QCOMPARE(extracted, 5);
    QCOMPARE(ReadTestFile(running), QByteArray("new client program\n"));
    QCOMPARE(ReadTestFile(running + QStringLiteral("_old")), ReadTestFile(QStringLiteral("/bin/sleep")));
    QVERIFY(QFileInfo(running).permissions() & QFile::ExeOwner);
    QCOMPARE(OldOrNewFault(install, {{QStringLiteral("hollyvane.exe_old"), ReadTestFile(running + "_old")}},
                           NewInstallation()),
             QString());

    // The install folder in backslash form, then the "/" of the path template.
    const QString target
        = QString(install).replace(QLatin1Char('/'), QLatin1Char('\\')) + QStringLiteral("/hollyvane.exe");
    const QString oldPath = target + QStringLiteral("_old");
    const QString oldBackslashed = QString(oldPath).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString all = trace.lines().join(QLatin1Char('\n'));
    QCOMPARE(trace.matching(QStringLiteral("info\\|default\\|unzip =>  \"hollyvane\\.exe\" 512")).size(), 1);
    QVERIFY2(
        trace.lines().contains(QStringLiteral("info|default| want  %1  =>  %2").arg(Quoted(target), Quoted(oldPath))),
        qPrintable(all));
    const QString found = oldCopy != 0 ? Quoted(QStringLiteral("DeleteFileW old file suc(%1)").arg(oldBackslashed))
                                       : QStringLiteral("old file Name ") + Quoted(oldBackslashed);
    QVERIFY2(trace.matching(UnZipTrace + QRegularExpression::escape(found)).size() == 1, qPrintable(all));
    QVERIFY2(trace.matching(UnZipTrace + QStringLiteral("UnzipItem second  Suc")).size() == 1, qPrintable(all));
    QVERIFY2(trace.matching(UnZipTrace + QStringLiteral("MoveFileExW.*")).isEmpty(), qPrintable(all));
}

void tst_Worker::lockedOldCopyFailsInstallation()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(makeClient(dir), webRoot, server).isEmpty());

    // The client is running, and so is its _old copy from an earlier update: that copy cannot
    // be deleted and nothing can be moved onto it, so the running client stays as it is.
    const QString install = dir.filePath(QStringLiteral("install/"));
    QDir().mkpath(install);
    const QString running = install + QStringLiteral("hollyvane.exe");
    const QString oldCopy = running + QStringLiteral("_old");
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), running));
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), oldCopy));
    QProcess client;
    client.start(running, {QStringLiteral("300")});
    QVERIFY(client.waitForStarted(30000));
    QProcess olderClient;
    olderClient.start(oldCopy, {QStringLiteral("300")});
    QVERIFY(olderClient.waitForStarted(30000));

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));
    client.kill();
    olderClient.kill();
    client.waitForFinished(10000);
    olderClient.waitForFinished(10000);

    // Every item is gone through and reported; then the installation fails on the locked one.
    const QList<ResultMessage> messages = worker->messages();
    QList<qint64> received;
    for (const ResultMessage &m : messages) {
        QVERIFY2(m.id != BKInstallThread::IdFinished, qPrintable(worker->summary()));
        if (m.id == BKInstallThread::IdExtract && m.code() == 0)
            received << m.recv();
    }
    QCOMPARE(received, (QList<qint64> {1, 2, 3, 4, 5}));
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), InstallMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("hollyvane.exe 512"));
    const QByteArray sleep = ReadTestFile(QStringLiteral("/bin/sleep"));
    QCOMPARE(ReadTestFile(running), sleep);
    QCOMPARE(ReadTestFile(oldCopy), sleep);
    // The items after the locked one are installed all the same, and nothing half-made is left.
    Installation expected = NewInstallation();
    expected.insert(QStringLiteral("hollyvane.exe"), sleep);
    expected.insert(QStringLiteral("hollyvane.exe_old"), sleep);
    QCOMPARE(OldOrNewFault(install, Installation(), expected), QString());
    QVERIFY(QFileInfo(install + QStringLiteral("logs")).isDir());

    // Ten delete attempts one after the other, each traced with the Windows error; then the
    // failed move and the failed second attempt.
    const QString target
        = QString(install).replace(QLatin1Char('/'), QLatin1Char('\\')) + QStringLiteral("/hollyvane.exe");
    const QString oldBackslashed
        = QString(target + QStringLiteral("_old")).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString all = trace.lines().join(QLatin1Char('\n'));
    const QString accessDenied = QStringLiteral(" 5");
    QCOMPARE(trace.matching(UnZipTrace + QRegularExpression::escape(Quoted(oldBackslashed) + accessDenied)).size(), 10);
    const QString move = QStringLiteral("MoveFileExW %1 %2").arg(Quoted(target), Quoted(oldBackslashed));
    QVERIFY2(trace.matching(UnZipTrace + QRegularExpression::escape(move + accessDenied)).size() == 1, qPrintable(all));
    QVERIFY2(trace.matching(UnZipTrace + QStringLiteral("UnzipItem second  Error 512")).size() == 1, qPrintable(all));
}

void tst_Worker::failedItemsKeepInstalledFiles_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expectedError");
    // uninstall.exe's deflated data begin with a reserved block type.
    QTest::newRow("damaged item") << QStringLiteral("damaged") << QStringLiteral("uninstall.exe 83886080");
    // An earlier "data" file stands where the package has a folder: it is moved aside like a
    // file in use, and the installation completes.
    QTest::newRow("file where a folder must go") << QStringLiteral("file for folder") << QString();
    // A folder of the earlier installation stands where the package has a file: it is moved
    // aside like a file in use, and the installation completes.
    QTest::newRow("folder where a file must go") << QStringLiteral("folder for file") << QString();
    // The install folder does not fit the zip library's paths: nothing can be written below it.
    QTest::newRow("install folder too long") << QStringLiteral("long folder") << QStringLiteral("安装目录无效");
}

void tst_Worker::failedItemsKeepInstalledFiles()
{
    QFETCH(QString, fault);
    QFETCH(QString, expectedError);
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString package = publish(makeClient(dir), webRoot, server);
    QVERIFY(!package.isEmpty());

    QString install = dir.filePath(QStringLiteral("install/"));
    Installation old = OldInstallation();
    if (fault == QLatin1String("damaged")) {
        QByteArray bytes = ReadTestFile(package);
        const int name = bytes.indexOf("uninstall.exe");
        QVERIFY(name >= 30 && bytes.mid(name - 30, 4) == QByteArray("PK\x03\x04"));
        const int extraSize = uchar(bytes.at(name - 2)) | uchar(bytes.at(name - 1)) << 8;
        bytes[name + 13 + extraSize] = char(bytes.at(name + 13 + extraSize) | 0x06);
        QVERIFY(WriteTestFile(package, bytes));
        QVERIFY(resign(package));
    } else if (fault == QLatin1String("file for folder")) {
        old.remove(QStringLiteral("data/readme.txt"));
        old.insert(QStringLiteral("data"), "a file named data\n");
    } else if (fault == QLatin1String("folder for file")) {
        old.remove(QStringLiteral("uninstall.exe"));
        old.insert(QStringLiteral("uninstall.exe/part.bin"), "a folder named uninstall.exe\n");
    } else if (fault == QLatin1String("long folder")) {
        install = dir.filePath(QString(240, QLatin1Char('x')) + QStringLiteral("/Hollyvane/"));
        old.clear();
    }
    WriteInstallation(install, old);
    const Installation before = FolderContents(install);

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());

    if (expectedError.isEmpty()) {
        QVERIFY2(messages.last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
        // What was set aside, in use by nothing, is gone at the end of the installation.
        QCOMPARE(OldOrNewFault(install, Installation(), NewInstallation()), QString());
        QVERIFY(!QFileInfo::exists(install + QStringLiteral("data_old")));
        QVERIFY(!QFileInfo::exists(install + QStringLiteral("uninstall.exe_old")));
        QCOMPARE(ReadTestFile(install + QStringLiteral("uninstall.exe")), QByteArray(20000, 'u'));
        QCOMPARE(ReadTestFile(install + QStringLiteral("data/readme.txt")), QByteArray("read me\n"));
        return;
    }
    for (const ResultMessage &m : messages)
        QVERIFY2(m.id != BKInstallThread::IdFinished, qPrintable(worker->summary()));
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), InstallMessage);
    QCOMPARE(messages.last().error(), expectedError);
    // Nothing was moved into place: the installation is byte for byte what it was, without a
    // part or a folder more.
    QCOMPARE(FolderContents(install), before);
    if (fault == QLatin1String("damaged"))
        QCOMPARE(ReadTestFile(install + QStringLiteral("uninstall.exe")), QByteArray(20000, 'o'));
    if (fault == QLatin1String("long folder"))
        QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_Worker::fullDiskLeavesInstallationAsItWas_data()
{
    QTest::addColumn<QString>("way"); // "full", "streamed", "partial"
    // The free space beyond the bytes the parts need, in KiB. The volume rounds every file up to
    // whole pages, so the parts need more than their bytes: the space check lets them through,
    // and the disk fills while they are written, the sooner the less room there is.
    QTest::addColumn<int>("room");
    for (const char *way : {"full", "streamed", "partial"}) {
        for (int room : {8, 40, 100})
            QTest::addRow("%s, %d KiB beyond the parts' bytes", way, room) << QString::fromLatin1(way) << room;
    }
}

// The disk of the install folder fills while the parts are written: nothing is moved into place,
// every part and every folder made for them goes, and the window is told that the disk is full.
// The streamed rows are first installations (no install folder before), the others updates.
void tst_Worker::fullDiskLeavesInstallationAsItWas()
{
    QFETCH(QString, way);
    QFETCH(int, room);
    if (!m_ownMounts)
        QSKIP("no mount namespace of its own here, so no small tmpfs can stand in for a full disk");
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));

    // Release 2 changes the programs and adds a folder; its large data file is release 1's.
    const auto random = [](int size, quint32 seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
        return bytes;
    };
    const Installation release1 = {{QStringLiteral("hollyvane.exe"), "client 1\n"},
                                   {QStringLiteral("uninstall.exe"), "uninstall 1\n"},
                                   {QStringLiteral("assets/big.bin"), random(400 * 1024, 1)}};
    Installation release2 = {{QStringLiteral("hollyvane.exe"), random(160 * 1024, 2)},
                             {QStringLiteral("uninstall.exe"), random(40 * 1024, 3)},
                             {QStringLiteral("assets/big.bin"), release1.value(QStringLiteral("assets/big.bin"))},
                             {QStringLiteral("plugins/new/extra.bin"), random(60 * 1024, 4)}};
    // 30 small files: 3000 bytes, 30 pages.
    for (int i = 0; i < 30; ++i)
        release2.insert(QStringLiteral("plugins/s%1.txt").arg(i), random(100, 10 + i));
    const QString client = dir.filePath(QStringLiteral("client/"));
    WriteInstallation(client, release2);
    const QStringList form
        = way == QLatin1String("full") ? QStringList {QStringLiteral("--no-item-table")} : QStringList();
    const QString package = publish(client, webRoot, server, {}, QStringLiteral("1.0.2"), form);
    QVERIFY(!package.isEmpty());
    if (way != QLatin1String("full")) {
        server.setRoutes({{QLatin1Char('/') + QDir(webRoot).relativeFilePath(package),
                           QJsonObject {{QStringLiteral("bodyFile"), package}, {QStringLiteral("ranges"), true}}}});
    }

    const QString disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    const QByteArray diskPath = QFile::encodeName(disk);
    QVERIFY2(mount("tmpfs", diskPath.constData(), "tmpfs", 0, "size=2m") == 0, strerror(errno));
    const auto unmount = qScopeGuard([&] { umount2(diskPath.constData(), MNT_DETACH); });
    const QString install = disk + QStringLiteral("/Hollyvane/");
    const bool update = way != QLatin1String("streamed");
    qint64 needed = 0;
    for (auto it = release2.cbegin(); it != release2.cend(); ++it) {
        if (!update || release1.value(it.key()) != it.value() || way == QLatin1String("full"))
            needed += it.value().size();
    }
    if (update) {
        WriteInstallation(install, release1);
        WriteInstallPath(install, QStringLiteral("1.0.1"));
    } else {
        RemoveInstallPath();
    }
    const auto recordRemoved = qScopeGuard([] { RemoveInstallPath(); });
    // The rest of the disk is taken.
    const qint64 free = QStorageInfo(disk).bytesAvailable();
    QVERIFY(WriteTestFile(disk + QStringLiteral("/filler"),
                          QByteArray(static_cast<int>(free - needed - room * 1024), 'f')));
    const Installation before = FolderContents(disk);

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));
    const QList<ResultMessage> messages = worker->messages();
    for (const ResultMessage &m : messages)
        QVERIFY2(m.id != BKInstallThread::IdFinished, qPrintable(worker->summary()));
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().code(), -1);
    const QRegularExpression diskFull(QStringLiteral("^磁盘空间不足：需要 (\\d+) MB，可用 (\\d+) MB$"));
    const QRegularExpressionMatch shown = diskFull.match(messages.last().message());
    QVERIFY2(shown.hasMatch(), qPrintable(messages.last().message()));
    QCOMPARE(shown.captured(1).toLongLong(), (needed + 1024 * 1024 - 1) / (1024 * 1024));
    QCOMPARE(shown.captured(2).toLongLong(), 0);
    // Every item was gone through, in order, before the failure.
    qint64 extracted = 0;
    for (const ResultMessage &m : messages) {
        if (m.id == BKInstallThread::IdExtract && m.code() == 0)
            QCOMPARE(m.recv(), ++extracted);
    }
    QVERIFY2(extracted >= static_cast<qint64>(release2.size()), qPrintable(worker->summary()));

    // Byte for byte what it was, without a part or a folder more; the record as it was.
    QCOMPARE(FolderContents(disk), before);
    QCOMPARE(ReadInstallPath().isEmpty(), !update);
    if (update)
        QCOMPARE(ReadInstalledVersion(), QStringLiteral("1.0.1"));
    // The way the test means.
    const QString fetched = way == QLatin1String("partial") ? QStringLiteral("fetched")
        : way == QLatin1String("streamed")                  ? QStringLiteral("streamed")
                                                            : QStringLiteral("table");
    QVERIFY2(!trace.matching(QStringLiteral(".*FetchByItemTable \\d+ \"?%1.*").arg(fetched)).isEmpty(),
             qPrintable(trace.lines().join(QLatin1Char('\n'))));
}

void tst_Worker::tooSmallDiskIsRefusedBeforeThePackage_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("table");
    QTest::addColumn<bool>("ranges");
    QTest::addColumn<bool>("compressible");
    QTest::newRow("first installation") << false << true << true << false;
    QTest::newRow("update of the changed items") << true << true << true << false;
    // Without an item table the package's length, from the answer for its tail, is the least it
    // needs; a server that ignores ranges tells it in the whole answer's length.
    QTest::newRow("first installation, no item table") << false << false << true << false;
    QTest::newRow("first installation, no item table, no ranges") << false << false << false << false;
    // A package that fits while its files do not: its directory tells, once it has arrived.
    QTest::newRow("no item table, files larger than the package") << false << false << true << true;
}

// The item table says what the installation needs before any item is fetched: a disk without
// that much room refuses it then, and the server sends nothing but the package's tail. Without
// a table, the package's length says at least that much before it is fetched, and the arrived
// package's directory says it all, before anything is written.
void tst_Worker::tooSmallDiskIsRefusedBeforeThePackage()
{
    QFETCH(bool, update);
    QFETCH(bool, table);
    QFETCH(bool, ranges);
    QFETCH(bool, compressible);
    if (!m_ownMounts)
        QSKIP("no mount namespace of its own here, so no small tmpfs can stand in for a full disk");
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QByteArray bigBytes(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(bigBytes.data()), bigBytes.size() / 4);
    QByteArray clientBytes(300 * 1024, Qt::Uninitialized);
    QRandomGenerator(6).fillRange(reinterpret_cast<quint32 *>(clientBytes.data()), clientBytes.size() / 4);
    if (compressible) {
        bigBytes.fill('b');
        clientBytes.fill('c');
    }
    const Installation release1 = {{QStringLiteral("hollyvane.exe"), "client 1\n"},
                                   {QStringLiteral("uninstall.exe"), "uninstall\n"},
                                   {QStringLiteral("assets/big.bin"), bigBytes}};
    Installation release2 = release1;
    release2.insert(QStringLiteral("hollyvane.exe"), clientBytes);
    const QString client = dir.filePath(QStringLiteral("client/"));
    WriteInstallation(client, release2);
    const QString package = publish(client, webRoot, server, {}, QStringLiteral("1.0.2"),
                                    table ? QStringList() : QStringList {QStringLiteral("--no-item-table")});
    QVERIFY(!package.isEmpty());
    server.setRoutes({{QLatin1Char('/') + QDir(webRoot).relativeFilePath(package),
                       QJsonObject {{QStringLiteral("bodyFile"), package}, {QStringLiteral("ranges"), ranges}}}});

    const QString disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    const QByteArray diskPath = QFile::encodeName(disk);
    QVERIFY2(mount("tmpfs", diskPath.constData(), "tmpfs", 0, "size=2m") == 0, strerror(errno));
    const auto unmount = qScopeGuard([&] { umount2(diskPath.constData(), MNT_DETACH); });
    const QString install = disk + QStringLiteral("/Hollyvane/");
    if (update) {
        WriteInstallation(install, release1);
        WriteInstallPath(install, QStringLiteral("1.0.1"));
    } else {
        RemoveInstallPath();
    }
    const auto recordRemoved = qScopeGuard([] { RemoveInstallPath(); });
    // 200 KiB stay free: less than the new client alone.
    const qint64 free = QStorageInfo(disk).bytesAvailable();
    QVERIFY(WriteTestFile(disk + QStringLiteral("/filler"), QByteArray(static_cast<int>(free - 200 * 1024), 'f')));
    const Installation before = FolderContents(disk);

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));
    const QList<ResultMessage> messages = worker->messages();
    for (const ResultMessage &m : messages)
        QVERIFY2(m.id == BKInstallThread::IdDownload || m.code() == -1, qPrintable(worker->summary()));
    QCOMPARE(messages.last().id, compressible ? BKInstallThread::IdExtract : BKInstallThread::IdDownload);
    QCOMPARE(messages.last().code(), -1);
    const int needed = update ? 1 : 2;
    QCOMPARE(messages.last().message(), QStringLiteral("磁盘空间不足：需要 %1 MB，可用 0 MB").arg(needed));
    QCOMPARE(messages.last().error(), QStringLiteral("可用空间不足"));

    // The update info and the package's last 64 KiB (its directory and item table), nothing more;
    // a server that ignores ranges sends what it will of the whole answer before it is dropped.
    const QStringList requests = server.requests();
    QCOMPARE(requests.size(), compressible ? 3 : 2);
    QCOMPARE(server.ranges().at(1), QStringLiteral("bytes=-65536 -"));
    if (ranges && !compressible)
        QVERIFY2(server.sentBytes() <= 65536 + 1024, qPrintable(QString::number(server.sentBytes())));
    QCOMPARE(FolderContents(disk), before);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("dl"))).entryList(QDir::Files), QStringList());
}

void tst_Worker::killDuringMovesIsFinishedAtNextStart_data()
{
    // After how many of the seven moves the process ends (0: the journal is on the disk, nothing
    // has its new name yet).
    QTest::addColumn<int>("stopAfter");
    QTest::newRow("before the first move") << 0;
    QTest::newRow("after the first move") << 1;
    QTest::newRow("halfway") << 4;
    QTest::newRow("after the last move") << 7;
}

// An update whose process ends in the middle of its moves leaves its journal; the next start
// finishes the moves first, says so, and the folder holds release 2 alone, recorded as such.
void tst_Worker::killDuringMovesIsFinishedAtNextStart()
{
    QFETCH(int, stopAfter);
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install/"));
    const Installation release1 = {{QStringLiteral("hollyvane.exe"), "client 1\n"},
                                   {QStringLiteral("uninstall.exe"), "uninstall 1\n"},
                                   {QStringLiteral("gone.dll"), "dropped by release 2\n"},
                                   {QStringLiteral("data/a.txt"), "a 1\n"},
                                   {QStringLiteral("data/b.txt"), "b 1\n"}};
    QList<ResultMessage> messages = installRelease(dir, QStringLiteral("r1"), release1, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    WriteInstallPath(install, QStringLiteral("1.0.1"));
    const auto recordRemoved = qScopeGuard([] { RemoveInstallPath(); });

    // Release 2: seven files to move, in two folders of which one is new.
    const Installation release2
        = {{QStringLiteral("hollyvane.exe"), "client 2\n"}, {QStringLiteral("uninstall.exe"), "uninstall 2\n"},
           {QStringLiteral("data/a.txt"), "a 2\n"},         {QStringLiteral("data/b.txt"), "b 2\n"},
           {QStringLiteral("data/c.txt"), "c 2\n"},         {QStringLiteral("plugins/p.dll"), "plugin 2\n"},
           {QStringLiteral("plugins/q.dll"), "plugin 2\n"}};
    const QString client = dir.filePath(QStringLiteral("r2/client/"));
    WriteInstallation(client, release2);
    const QString webRoot = dir.filePath(QStringLiteral("r2/web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(client, webRoot, server, {}, QStringLiteral("1.0.2")).isEmpty());

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        QStringLiteral("HV_WORKER_CHILD"),
        QString::fromUtf8(QJsonDocument(QJsonObject {{QStringLiteral("install"), install},
                                                     {QStringLiteral("host"), server.host()},
                                                     {QStringLiteral("downloads"), dir.filePath(QStringLiteral("dl2"))},
                                                     {QStringLiteral("key"), QString::fromLatin1(m_publicKey.toHex())},
                                                     {QStringLiteral("stopAfter"), stopAfter}})
                              .toJson(QJsonDocument::Compact)));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QDir().mkpath(dir.filePath(QStringLiteral("dl2")));
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(RunTimeout));
    QCOMPARE(child.exitCode(), KilledChildStatus);
    QVERIFY(QFileInfo::exists(install + QLatin1String(MoveJournal::FileName)));
    QCOMPARE(ReadInstalledVersion(), QStringLiteral("1.0.1"));

    // The next start: the update's server is down, so all the folder gets is what the journal says.
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl3")));
    worker->Settings().updateHost = QStringLiteral("127.0.0.1:9");
    TraceCapture trace;
    QVERIFY(runToEnd(*worker));
    const QString all = trace.lines().join(QLatin1Char('\n'));
    QVERIFY2(trace.matching(QStringLiteral(".*FinishInterruptedMoves \\d+ \"finished the moves of an interrupted "
                                           "installation of 1\\.0\\.2 in .*: %1 of 7 moved now, 0 put back\"")
                                .arg(7 - stopAfter))
                     .size()
                 == 1,
             qPrintable(all));
    QCOMPARE(ReadInstallPath(), install);
    QCOMPARE(ReadInstalledVersion(), QStringLiteral("1.0.2"));
    QVERIFY(!QFileInfo::exists(install + QLatin1String(MoveJournal::FileName)));
    // Release 2's files, whole, and no part; a file release 2 dropped waits for the next update.
    Installation expected = release2;
    expected.insert(QStringLiteral("gone.dll"), release1.value(QStringLiteral("gone.dll")));
    Installation now = FolderContents(install);
    now.remove(QLatin1String(InstalledList::FileName));
    for (const QString &folder : {QStringLiteral("data/"), QStringLiteral("plugins/")})
        QVERIFY2(now.remove(folder) == 1, qPrintable(folder));
    QCOMPARE(now, expected);
}

void tst_Worker::tooManyItemsFailInstallation()
{
    // 70000 items: the writer adds ZIP64 records and leaves 65535 in the classic end record,
    // beyond what the reader takes. Not one item can be described.
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    const QString package = webRoot + QStringLiteral("/windows/packages/many.zip");
    QVERIFY(QDir().mkpath(QFileInfo(package).path()));
    QByteArray output;
    const int status = RunProgram(QStringLiteral("python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import sys, zipfile\n"
                                                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                                  "    for i in range(70000):\n"
                                                  "        z.writestr('items/%05d.txt' % i, b'')\n"),
                                   package},
                                  &output);
    QVERIFY2(status == 0, output.constData());
    QVERIFY(resign(package));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(WriteTestFile(webRoot + UpdateInfo,
                          QJsonDocument(QJsonObject {{QStringLiteral("zipUrl"),
                                                      server.url(QStringLiteral("/windows/packages/many.zip"))}})
                              .toJson()));

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));
    const QList<ResultMessage> messages = worker->messages();
    for (const ResultMessage &m : messages)
        QVERIFY2(m.id == BKInstallThread::IdDownload || (m.id == BKInstallThread::IdExtract && m.code() == -1),
                 qPrintable(worker->summary()));
    QCOMPARE(messages.last().id, BKInstallThread::IdExtract);
    QCOMPARE(messages.last().message(), InstallMessage);
    QCOMPARE(messages.last().error(), QStringLiteral("#0 1792"));
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_Worker::leftoversOfInterruptedRunAreRemoved()
{
    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(makeClient(dir), webRoot, server).isEmpty());

    // A run killed while it wrote: a read-only half of an item, and one of an item the new
    // package no longer has. A file of the user's whose name merely resembles ours stays.
    const QString install = dir.filePath(QStringLiteral("install/"));
    WriteInstallation(install, OldInstallation());
    const QString half = install + QStringLiteral("data/readme.txt.hvnew");
    QVERIFY(WriteTestFile(half, "half of the"));
    QVERIFY(QFile::setPermissions(half, QFile::ReadOwner));
    QVERIFY(WriteTestFile(install + QStringLiteral("plugins/gone.dll.hvnew"), "half"));
    QVERIFY(WriteTestFile(install + QStringLiteral("notes.hvnew.txt"), "mine"));

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));
    QVERIFY2(worker->messages().last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
    Installation expected = NewInstallation();
    expected.insert(QStringLiteral("notes.hvnew.txt"), "mine");
    QCOMPARE(OldOrNewFault(install, Installation(), expected), QString());
    QCOMPARE(ReadTestFile(install + QStringLiteral("data/readme.txt")), QByteArray("read me\n"));
}

void tst_Worker::refusesOlderPackage_data()
{
    // "": no record; "install": the install folder as the worker is given it; "%1": the
    // temporary folder the install folder lies in.
    QTest::addColumn<QString>("recordedPath");
    QTest::addColumn<QString>("recordedVersion");
    QTest::addColumn<QString>("packageVersion");
    QTest::addColumn<QString>("expectedError"); // empty: installed

    const QString install = QStringLiteral("install");
    QTest::newRow("older") << install << QStringLiteral("1.0.5") << QStringLiteral("1.0.4")
                           << QStringLiteral("安装包版本1.0.4低于已安装版本1.0.5");
    QTest::newRow("older by number, not by text") << install << QStringLiteral("1.0.10") << QStringLiteral("1.0.9")
                                                  << QStringLiteral("安装包版本1.0.9低于已安装版本1.0.10");
    QTest::newRow("without a version") << install << QStringLiteral("1.0.5") << QString()
                                       << QStringLiteral("安装包没有版本号，已安装版本1.0.5");
    QTest::newRow("same") << install << QStringLiteral("1.0.5") << QStringLiteral("1.0.5") << QString();
    QTest::newRow("newer by number") << install << QStringLiteral("1.0.9") << QStringLiteral("1.0.10") << QString();
    QTest::newRow("record without a version") << install << QString() << QStringLiteral("0.1") << QString();
    QTest::newRow("first installation") << QString() << QString() << QStringLiteral("0.1") << QString();
    QTest::newRow("record of another folder")
        << QStringLiteral("/elsewhere/Hollyvane/") << QStringLiteral("9.0") << QStringLiteral("1.0") << QString();
    QTest::newRow("record of a folder inside it")
        << QStringLiteral("%1/install/sub/") << QStringLiteral("9.0") << QStringLiteral("1.0") << QString();

    // The recorded folder spelled another way is the same folder.
    const QString refused = QStringLiteral("安装包版本1.0.4低于已安装版本1.0.5");
    QTest::newRow("recorded without its trailing separator")
        << QStringLiteral("%1/install") << QStringLiteral("1.0.5") << QStringLiteral("1.0.4") << refused;
    QTest::newRow("recorded with . and ..")
        << QStringLiteral("%1/./dl/../install/") << QStringLiteral("1.0.5") << QStringLiteral("1.0.4") << refused;
    QTest::newRow("recorded with doubled and backward separators")
        << QStringLiteral("%1//install\\") << QStringLiteral("1.0.5") << QStringLiteral("1.0.4") << refused;
#ifdef _WIN32
    QTest::newRow("recorded in other case")
        << QStringLiteral("%1/INSTALL/") << QStringLiteral("1.0.5") << QStringLiteral("1.0.4") << refused;
#endif
}

void tst_Worker::refusesOlderPackage()
{
    QFETCH(QString, recordedPath);
    QFETCH(QString, recordedVersion);
    QFETCH(QString, packageVersion);
    QFETCH(QString, expectedError);

    QTemporaryDir dir;
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    QVERIFY(!publish(makeClient(dir), webRoot, server, QString(), packageVersion).isEmpty());

    // An earlier installation, recorded as the window records it.
    const QString install = dir.filePath(QStringLiteral("install/"));
    QVERIFY(WriteTestFile(install + QStringLiteral("hollyvane.exe"), "installed client\n"));
    QFile::remove(InstallRecordLocation());
    if (!recordedPath.isEmpty())
        WriteInstallPath(recordedPath == QLatin1String("install")           ? install
                             : recordedPath.startsWith(QLatin1String("%1")) ? recordedPath.arg(dir.path())
                                                                            : recordedPath,
                         recordedVersion);

    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    QVERIFY(runToEnd(*worker));
    QFile::remove(InstallRecordLocation());

    const QList<ResultMessage> messages = worker->messages();
    QVERIFY(!messages.isEmpty());
    if (expectedError.isEmpty()) {
        QVERIFY2(messages.last().id == 1004, qPrintable(worker->summary()));
        // The installed version goes to the window, which records it beside the folder.
        QCOMPARE(messages.last().object.value(QStringLiteral("version")).toString(), packageVersion);
        QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
        return;
    }
    QCOMPARE(messages.last().id, 1003);
    QCOMPARE(messages.last().code(), -1);
    QCOMPARE(messages.last().message(), packageVersion.isEmpty() ? UnversionedMessage : RollbackMessage);
    QCOMPARE(messages.last().error(), expectedError);
    for (int i = 0; i + 1 < messages.size(); ++i)
        QVERIFY2(messages.at(i).id == 1002 && messages.at(i).code() == 0, qPrintable(worker->summary()));
    // Nothing of the older package is installed, and it is gone from the download folder.
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList {QStringLiteral("hollyvane.exe")});
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("installed client\n"));
    QCOMPARE(QDir(dir.filePath(QStringLiteral("dl"))).entryList(QDir::Files), QStringList());
}

void tst_Worker::trustsEveryKeyOfItsList_data()
{
    // An installer built while the release key is replaced trusts the old key and the new one.
    QTest::addColumn<QString>("signer"); // "old", "new" or "other"
    QTest::addColumn<bool>("bothTrusted");
    QTest::addColumn<bool>("installed");
    QTest::newRow("new key, installer of both") << QStringLiteral("new") << true << true;
    QTest::newRow("old key, installer of both") << QStringLiteral("old") << true << true;
    QTest::newRow("new key, installer of the old key alone") << QStringLiteral("new") << false << false;
    QTest::newRow("a key of neither") << QStringLiteral("other") << true << false;
}

void tst_Worker::trustsEveryKeyOfItsList()
{
    QFETCH(QString, signer);
    QFETCH(bool, bothTrusted);
    QFETCH(bool, installed);

    QTemporaryDir dir;
    QByteArray newPublic;
    QByteArray newSecret;
    PackageSignature::GenerateKeyPair(&newPublic, &newSecret);
    const QString newKey = dir.filePath(QStringLiteral("new.key"));
    QString error;
    QVERIFY(KeyFile::Write(newKey, KeyFile::Kind::Secret, newSecret, "", &error));
    QVERIFY(KeyFile::Write(newKey + QStringLiteral(".pub"), KeyFile::Kind::Public, newPublic, "", &error));
    const QString webRoot = dir.filePath(QStringLiteral("web"));
    HttpFixture server;
    QVERIFY(server.start({}, webRoot));
    const QString key = signer == QLatin1String("new") ? newKey
        : signer == QLatin1String("old")               ? m_secretKeyFile
                                                       : m_otherSecretKeyFile;
    QVERIFY(!publish(makeClient(dir), webRoot, server, key, QStringLiteral("2.0")).isEmpty());

    const QString install = dir.filePath(QStringLiteral("install/"));
    TestWorker *worker = newWorker(install, server, dir.filePath(QStringLiteral("dl")));
    // The key the installer was built with first, then the one that replaces it.
    if (bothTrusted)
        worker->Settings().trustedKeys << newPublic;
    QVERIFY(runToEnd(*worker));
    if (installed) {
        QVERIFY2(worker->messages().last().id == BKInstallThread::IdFinished, qPrintable(worker->summary()));
        QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("new client program\n"));
    } else {
        QCOMPARE(worker->messages().last().message(), SignatureMessage);
        QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
}

QList<ResultMessage> tst_Worker::installRelease(const QTemporaryDir &dir, const QString &release,
                                                const Installation &files, const QString &install)
{
    const QString client = dir.filePath(release + QStringLiteral("/client/"));
    // The publishing tool publishes only a client with both programs at its top.
    if (!files.contains(QStringLiteral("uninstall.exe")))
        WriteTestFile(client + QStringLiteral("uninstall.exe"), "uninstall\n");
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('/'))) {
            QDir().mkpath(client + it.key());
            continue;
        }
        WriteTestFile(client + it.key(), it.value());
        if (it.value().startsWith("#!")
            || it.value().startsWith("\x7f"
                                     "ELF"))
            QFile::setPermissions(client + it.key(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString webRoot = dir.filePath(release + QStringLiteral("/web"));
    HttpFixture server;
    if (!server.start({}, webRoot) || publish(client, webRoot, server).isEmpty())
        return {};
    TestWorker *worker = newWorker(install, server, dir.filePath(release + QStringLiteral("/dl")));
    if (!runToEnd(*worker))
        return {};
    return worker->messages();
}

// Release 1 installs files and folders; the client writes beside them, the user changes one;
// release 2 drops some. What goes depends on the list release 1 left.
void tst_Worker::droppedItemsGoAfterUpdate_data()
{
    QTest::addColumn<QString>("list"); // "intact", "damaged", "missing"
    QTest::newRow("list of release 1") << QStringLiteral("intact");
    QTest::newRow("damaged list: nothing goes") << QStringLiteral("damaged");
    QTest::newRow("no list, foreign files in the folder: nothing goes") << QStringLiteral("missing");
}

void tst_Worker::droppedItemsGoAfterUpdate()
{
    QFETCH(QString, list);
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install/"));
    const Installation release1 = {{QStringLiteral("hollyvane.exe"), "client 1\n"},
                                   {QStringLiteral("uninstall.exe"), "uninstall\n"},
                                   {QStringLiteral("gone.dll"), "dropped file\n"},
                                   {QStringLiteral("plugins/a.dll"), "dropped folder\n"},
                                   {QStringLiteral("plugins/sub/b.dll"), "dropped folder\n"},
                                   {QStringLiteral("plugins/empty/"), QByteArray()},
                                   {QStringLiteral("skins/old.png"), "dropped, beside the client's\n"},
                                   {QStringLiteral("settings.ini"), "default settings\n"},
                                   {QStringLiteral("logs/"), QByteArray()}};
    QList<ResultMessage> messages = installRelease(dir, QStringLiteral("r1"), release1, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    QVERIFY(QFileInfo::exists(install + QLatin1String(InstalledList::FileName)));

    // The client's and the user's: a log, a file beside a dropped one, a changed dropped file.
    WriteInstallation(install,
                      {{QStringLiteral("logs/client.log"), "log\n"},
                       {QStringLiteral("skins/mine.png"), "the user's skin\n"},
                       {QStringLiteral("settings.ini"), "the user's settings\n"}});
    if (list == QLatin1String("damaged")) {
        QFile file(install + QLatin1String(InstalledList::FileName));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(file.size() / 2));
    } else if (list == QLatin1String("missing")) {
        QVERIFY(QFile::remove(install + QLatin1String(InstalledList::FileName)));
    }

    const Installation release2 = {{QStringLiteral("hollyvane.exe"), "client 2\n"},
                                   {QStringLiteral("uninstall.exe"), "uninstall\n"},
                                   {QStringLiteral("logs/"), QByteArray()}};
    TraceCapture trace;
    messages = installRelease(dir, QStringLiteral("r2"), release2, install);
    QVERIFY(!messages.isEmpty());
    // The messages are those of any update: downloads, one per item, the end.
    QStringList ids;
    for (const ResultMessage &m : messages) {
        QCOMPARE(m.code(), 0);
        if (m.id != BKInstallThread::IdDownload)
            ids << QStringLiteral("%1:%2").arg(m.id).arg(m.recv());
    }
    QCOMPARE(ids.join(QLatin1Char(' ')), QStringLiteral("1003:1 1003:2 1003:3 1004:-99"));

    Installation expected = {{QStringLiteral("hollyvane.exe"), "client 2\n"},
                             {QStringLiteral("uninstall.exe"), "uninstall\n"},
                             {QStringLiteral("logs/client.log"), "log\n"},
                             {QStringLiteral("skins/mine.png"), "the user's skin\n"},
                             {QStringLiteral("settings.ini"), "the user's settings\n"}};
    if (list != QLatin1String("intact")) {
        for (auto it = release1.cbegin(); it != release1.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')) && !expected.contains(it.key()))
                expected.insert(it.key(), it.value());
        }
    }
    QCOMPARE(OldOrNewFault(install, Installation(), expected), QString());
    for (const QString &name : expected.keys())
        QVERIFY2(QFileInfo::exists(install + name), qPrintable(name));
    QCOMPARE(QFileInfo::exists(install + QStringLiteral("plugins")), list != QLatin1String("intact"));
    QCOMPARE(QFileInfo::exists(install + QStringLiteral("plugins/empty")), list != QLatin1String("intact"));
    QVERIFY(QFileInfo(install + QStringLiteral("logs")).isDir());

    // The list now holds release 2, whatever the list before.
    InstalledList now;
    QString error;
    QVERIFY2(now.Load(install, &error), qPrintable(error));
    QStringList listed;
    for (const InstalledList::Entry &entry : now.Entries())
        listed << entry.name;
    listed.sort();
    QCOMPARE(listed,
             QStringList({QStringLiteral("hollyvane.exe"), QStringLiteral("logs"), QStringLiteral("uninstall.exe")}));
    QCOMPARE(now.Entries().first().digest, ContentDigest::OfBytes("client 2\n"));
    if (list == QLatin1String("damaged"))
        QVERIFY2(!trace.matching(QStringLiteral(".*UpdateInstalledList.*no previous list.*")).isEmpty(),
                 qPrintable(trace.lines().join(QLatin1Char('\n'))));
}

// A dropped program that runs cannot be deleted: it goes aside as a replaced one does.
void tst_Worker::droppedRunningProgramGoesAside()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install/"));
    const QByteArray sleep = ReadTestFile(QStringLiteral("/bin/sleep"));
    QList<ResultMessage> messages = installRelease(
        dir, QStringLiteral("r1"),
        {{QStringLiteral("hollyvane.exe"), "client 1\n"}, {QStringLiteral("tools/helper.exe"), sleep}}, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    const QString helper = install + QStringLiteral("tools/helper.exe");
    QVERIFY(WriteTestFile(helper + QStringLiteral("_old"), "an earlier copy"));

    QProcess running;
    running.start(helper, {QStringLiteral("300")});
    QVERIFY(running.waitForStarted(30000));
    messages = installRelease(dir, QStringLiteral("r2"), {{QStringLiteral("hollyvane.exe"), "client 2\n"}}, install);
    running.kill();
    running.waitForFinished(10000);

    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    QVERIFY(!QFileInfo::exists(helper));
    QCOMPARE(ReadTestFile(helper + QStringLiteral("_old")), sleep);
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe")), QByteArray("client 2\n"));
}

// What an update sets aside goes as soon as nothing uses it: at the end of that update, or at
// the start of the next one. A file of the user's that merely ends in "_old" stays.
void tst_Worker::oldCopiesGoOnceNoLongerInUse()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install/"));
    const QByteArray sleep = ReadTestFile(QStringLiteral("/bin/sleep"));
    QList<ResultMessage> messages
        = installRelease(dir, QStringLiteral("r1"),
                         {{QStringLiteral("hollyvane.exe"), sleep},
                          {QStringLiteral("plugins"), "a file where release 2 has a folder\n"}},
                         install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    const Installation users = {{QStringLiteral("notes_old"), "mine\n"},
                                {QStringLiteral("uninstall.exe.bak_old"), "mine too\n"},
                                {QStringLiteral("hollyvane_old"), "and this\n"}};
    WriteInstallation(install, users);

    QProcess client;
    client.start(install + QStringLiteral("hollyvane.exe"), {QStringLiteral("300")});
    QVERIFY(client.waitForStarted(30000));
    const Installation release2
        = {{QStringLiteral("hollyvane.exe"), "client 2\n"}, {QStringLiteral("plugins/p.dll"), "plugin\n"}};
    messages = installRelease(dir, QStringLiteral("r2"), release2, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    // The running program's copy stays while it runs; the file set aside for a folder is gone.
    QCOMPARE(ReadTestFile(install + QStringLiteral("hollyvane.exe_old")), sleep);
    QVERIFY(!QFileInfo::exists(install + QStringLiteral("plugins_old")));
    client.kill();
    client.waitForFinished(10000);

    // The next run: the program's copy is not in use any more.
    messages = installRelease(dir, QStringLiteral("r2again"), release2, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    Installation expected = release2;
    expected.insert(users);
    expected.insert(QStringLiteral("uninstall.exe"), "uninstall\n");
    QCOMPARE(OldOrNewFault(install, Installation(), expected), QString());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(QFileInfo::exists(install + it.key()), qPrintable(it.key()));
}

// A list someone else wrote names things outside the folder, and through links out of it.
void tst_Worker::hostileListTouchesNothingOutside()
{
    QTemporaryDir dir;
    const QString install = dir.filePath(QStringLiteral("install/"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QByteArray victim = "someone else's file\n";
    QVERIFY(WriteTestFile(outside + QStringLiteral("/victim.txt"), victim));
    QVERIFY(WriteTestFile(install + QStringLiteral("hollyvane.exe"), "client 1\n"));
    QVERIFY(QFile::link(outside, install + QStringLiteral("link")));

    const QByteArray digest = ContentDigest::OfBytes(victim).toHex();
    const QByteArray text = "hollyvane-installed 1 blake2b-256\n"
                            "f "
        + digest + " 20 0 ../outside/victim.txt\nf " + digest + " 20 0 " + QFile::encodeName(outside)
        + "/victim.txt\nf " + digest + " 20 0 link/victim.txt\nd link\nd ..\nend 5\n";
    QVERIFY(WriteTestFile(install + QLatin1String(InstalledList::FileName), text));

    const QList<ResultMessage> messages
        = installRelease(dir, QStringLiteral("r2"), {{QStringLiteral("hollyvane.exe"), "client 2\n"}}, install);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last().id, BKInstallThread::IdFinished);
    QCOMPARE(ReadTestFile(outside + QStringLiteral("/victim.txt")), victim);
    QVERIFY(QFileInfo(install + QStringLiteral("link")).isSymLink());
    QVERIFY(QFileInfo(outside).isDir());
}

// The child of killDuringMovesIsFinishedAtNextStart: one installation by the whole worker, as
// HV_WORKER_CHILD describes it, that ends the process at once after the chosen move.
int RunChildInstallation(const QJsonObject &job)
{
    TestWorker worker(job.value(QStringLiteral("install")).toString());
    worker.Settings().updateHost = job.value(QStringLiteral("host")).toString();
    worker.Settings().downloadFolder = job.value(QStringLiteral("downloads")).toString();
    worker.Settings().trustedKeys = {QByteArray::fromHex(job.value(QStringLiteral("key")).toString().toLatin1())};
    const int stopAfter = job.value(QStringLiteral("stopAfter")).toInt();
    worker.Settings().moveMade = [stopAfter](int moves) {
        if (moves == stopAfter)
            _exit(KilledChildStatus);
    };
    worker.start();
    worker.wait();
    return 0;
}

int main(int argc, char *argv[])
{
    const QByteArray childJob = qgetenv("HV_WORKER_CHILD");
    if (!childJob.isEmpty()) {
        QCoreApplication app(argc, argv);
        return RunChildInstallation(QJsonDocument::fromJson(childJob).object());
    }
    // Before any thread exists, so that every thread of the test shares the namespace.
    const bool ownMounts = EnterOwnMountNamespace();
    QCoreApplication app(argc, argv);
    tst_Worker test(ownMounts);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_worker.moc"
