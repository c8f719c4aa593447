// Updates that fetch only what changed, against real servers: nginx with ranges (its access log
// counts the bytes each update fetched), nginx serving wrong bytes for one item's range, and
// Python's http.server (httpfixture.py) without ranges. Every case ends with the new release's
// tree in the install folder, the same messages as a full installation, and the bytes asserted.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include "demokey.h"
#include "nginxfixture.h"
#include "package/itemtable.h"
#include "package/packagesignature.h"
#include "platform/desktop/installrecord.h"
#include "testfiles.h"
#include "worker/httptransfer.h"
#include "workertestsupport.h"

namespace {

const QString RollbackMessage = QStringLiteral("安装包版本低于已安装的版本，请联系客服！");
const int RunTimeout = 180000;
const qint64 FirstTail = ItemTable::FirstTailSize;

QByteArray RandomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.bounded(256));
    return bytes;
}

typedef QMap<QString, QByteArray> Tree;

// Release 1.0.1: two programs and ten data files of 100 KB (incompressible), a text file and an
// empty folder; about 1.3 MB packed.
Tree FirstRelease()
{
    Tree tree;
    tree.insert(QStringLiteral("hollyvane.exe"), RandomBytes(150000, 1));
    tree.insert(QStringLiteral("hollyvane.dll"), RandomBytes(80000, 2));
    tree.insert(QStringLiteral("uninstall.exe"), RandomBytes(60000, 3));
    for (int i = 0; i < 10; ++i)
        tree.insert(QStringLiteral("data/file%1.dat").arg(i), RandomBytes(100000, 10 + static_cast<quint32>(i)));
    tree.insert(QStringLiteral("data/readme.txt"), "read me\n");
    tree.insert(QStringLiteral("logs/"), QByteArray());
    return tree;
}

// Release 1.0.1 with every file changed.
Tree EverythingChanged()
{
    Tree release = FirstRelease();
    for (auto it = release.begin(); it != release.end(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            it.value() = RandomBytes(it.value().size() + 1, qHash(it.key()) + 1);
    }
    return release;
}

// Every file below `folder` with the part suffix, relative.
// Release 1.0.2 of publishUpdate: release 1.0.1 with one file changed.
Tree OneFileChanged()
{
    Tree release = FirstRelease();
    release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 99);
    return release;
}

QStringList PartsIn(const QString &folder)
{
    QStringList parts;
    QDirIterator it(folder, {QStringLiteral("*.hvnew")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        parts << QDir(folder).relativeFilePath(it.next());
    return parts;
}

void WriteTree(const QString &folder, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            QDir().mkpath(folder + QLatin1Char('/') + it.key());
        else
            WriteTestFile(folder + QLatin1Char('/') + it.key(), it.value());
    }
}

// Empty when every file and folder of `tree` is in `folder` as the tree has it; otherwise the
// first that is not.
QString TreeFault(const QString &folder, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QFileInfo info(folder + QLatin1Char('/') + it.key());
        if (it.key().endsWith(QLatin1Char('/')) ? !info.isDir() : ReadTestFile(info.filePath()) != it.value())
            return it.key();
    }
    return QString();
}

// The modification time in nanoseconds; -1 when there is no such file.
qint64 ModificationTime(const QString &path)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The bytes on the disk of the package file the worker in this process is downloading into (the
// installer's own, whose name is gone); -1 when it has none open.
qint64 PackageBytesOnDisk()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        char target[4096];
        const ssize_t length = readlink(link.constData(), target, sizeof target - 1);
        if (length <= 0 || !QByteArray(target, static_cast<int>(length)).contains("/hollyvane-package-"))
            continue;
        struct stat st;
        if (stat(link.constData(), &st) == 0)
            return static_cast<qint64>(st.st_blocks) * 512;
    }
    return -1;
}

} // namespace

class tst_PartialUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updates_data();
    void updates();
    void serverWithoutRanges();
    void firstRequestsClosed_data();
    void firstRequestsClosed();
    void hugeDirectoryClaimTakesFullDownload();
    void untrustedKeyEndsAtTheTail_data();
    void untrustedKeyEndsAtTheTail();
    void updateAfterAnInstallationWithItsList();
    void streamedInstallation_data();
    void streamedInstallation();
    void partsWrittenWhileThePackageArrives();
    void updateThroughProxy_data();
    void updateThroughProxy();

private:
    // Publishes `tree` as `version` into the web root of the server at `baseUrl`; returns the
    // package's path.
    QString publish(const Tree &tree, const QString &version, const QString &baseUrl,
                    const QStringList &options = QStringList(), const QString &keyFile = QString());
    // Installs release 1.0.1 in `install` as a finished installation leaves it.
    void installFirstRelease(const QString &install);
    // Release 1.0.1 installed in the new folder "install-NAME", and 1.0.2 (one file changed)
    // published for `server`, started here on the new web root "NAME"; the package's path, empty
    // when publishing failed. `options` and `keyFile` as for publish.
    QString publishUpdate(const QString &name, HttpFixture *server, QString *install,
                          const QStringList &options = QStringList(), const QString &keyFile = QString());
    TestWorker *runWorker(const QString &install, const QString &host);
    // A run of the worker against nginx, with what nginx sent of `packagePath` meanwhile.
    struct Counted
    {
        std::unique_ptr<TestWorker> worker;
        QList<ResultMessage> messages;
        qint64 bytes = 0;
        int requests = 0;
        QString log; // nginx's lines for the package
    };
    Counted runCounted(const QString &install, const QString &packagePath);
    // Changes one byte of the record of `name` in the package at `path` (its data's last 100
    // bytes), keeping its size and time.
    static bool DamageRecord(const QString &path, const QString &name, const QString &copy = QString());

    QTemporaryDir m_dir;
    QString m_webRoot;
    NginxFixture m_nginx;
    QByteArray m_publicKey;
    int m_serial = 0;
};

void tst_PartialUpdate::initTestCase()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("xdg"))));
    m_publicKey = DemoPublicKey();
    QVERIFY(!m_publicKey.isEmpty());
    m_webRoot = m_dir.filePath(QStringLiteral("web"));
    QDir().mkpath(m_webRoot);
    QVERIFY(m_nginx.start(m_webRoot));
}

QString tst_PartialUpdate::publish(const Tree &tree, const QString &version, const QString &baseUrl,
                                   const QStringList &options, const QString &keyFile)
{
    const QString client = m_dir.filePath(QStringLiteral("client%1").arg(++m_serial));
    WriteTree(client, tree);
    QByteArray output;
    const int status = RunProgram(
        QStringLiteral(HV_PUBLISH_TOOL),
        QStringList {QStringLiteral("--key"), keyFile.isEmpty() ? QStringLiteral(HV_DEMO_SECRET_KEY) : keyFile,
                     QStringLiteral("--version"), version, QStringLiteral("--base-url"), baseUrl,
                     // Every case publishes its releases into the one web root.
                     QStringLiteral("--allow-not-newer")}
            + options + QStringList {client, m_webRoot},
        &output);
    if (status != 0) {
        qWarning() << output;
        return QString();
    }
    const QString answer = QString::fromUtf8(ReadTestFile(m_webRoot + QStringLiteral("/windows/update/updateInfo")));
    const QString name = answer.section(QLatin1Char('/'), -1).section(QLatin1Char('"'), 0, 0);
    return m_webRoot + QStringLiteral("/windows/packages/") + name;
}

void tst_PartialUpdate::installFirstRelease(const QString &install)
{
    WriteTree(install, FirstRelease());
    // An old time on every file, so that a file written again shows.
    QDirIterator it(install, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        file.open(QIODevice::ReadWrite);
        file.setFileTime(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC), QFileDevice::FileModificationTime);
    }
    WriteInstallPath(install + QLatin1Char('/'), QStringLiteral("1.0.1"));
}

QString tst_PartialUpdate::publishUpdate(const QString &name, HttpFixture *server, QString *install,
                                         const QStringList &options, const QString &keyFile)
{
    *install = m_dir.filePath(QStringLiteral("install-") + name);
    installFirstRelease(*install);
    const QString root = m_dir.filePath(name);
    if (!server->start({}, root))
        return QString();
    const QString webRoot = m_webRoot;
    m_webRoot = root;
    const QString package
        = publish(OneFileChanged(), QStringLiteral("1.0.2"), server->url(QString()), options, keyFile);
    m_webRoot = webRoot;
    return package;
}

TestWorker *tst_PartialUpdate::runWorker(const QString &install, const QString &host)
{
    auto *worker = new TestWorker(install + QLatin1Char('/'));
    worker->Settings().updateHost = host;
    worker->Settings().downloadFolder = m_dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(worker->Settings().downloadFolder);
    worker->Settings().trustedKeys = {m_publicKey};
    worker->start();
    worker->wait(RunTimeout);
    return worker;
}

tst_PartialUpdate::Counted tst_PartialUpdate::runCounted(const QString &install, const QString &packagePath)
{
    m_nginx.mark();
    Counted run;
    run.worker.reset(runWorker(install, m_nginx.host()));
    run.messages = run.worker->messages();
    QStringList lines;
    run.bytes = m_nginx.bytesSent(packagePath, &run.requests, &lines);
    run.log = lines.join(QLatin1Char('\n'));
    return run;
}

void tst_PartialUpdate::updates_data()
{
    // The change from release 1.0.1 (in `tree`, applied to a copy of it, and to the installed
    // files); which items the update fetches, or "full" (the full download follows the tail)
    // or "refused" (nothing but the tail).
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("fetched");

    QTest::newRow("nothing changed") << "none" << QStringList();
    QTest::newRow("one file changed") << "one" << QStringList {QStringLiteral("data/file3.dat")};
    QTest::newRow("many changed") << "many"
                                  << QStringList {QStringLiteral("data/file1.dat"), QStringLiteral("data/file2.dat"),
                                                  QStringLiteral("data/file7.dat"), QStringLiteral("hollyvane.dll")};
    QTest::newRow("an item added") << "added" << QStringList {QStringLiteral("data/new.dat")};
    QTest::newRow("a file became a folder")
        << "folder" << QStringList {QStringLiteral("data/readme.txt/"), QStringLiteral("data/readme.txt/a.txt")};
    QTest::newRow("an installed file damaged") << "damaged" << QStringList {QStringLiteral("data/file5.dat")};
    QTest::newRow("a tampered record") << "tampered" << QStringList {QStringLiteral("full")};
    QTest::newRow("an older version") << "older" << QStringList {QStringLiteral("refused")};
    QTest::newRow("a package without item table") << "untabled" << QStringList {QStringLiteral("full")};
    QTest::newRow("everything changed") << "everything" << QStringList {QStringLiteral("full")};
}

void tst_PartialUpdate::updates()
{
    QFETCH(QString, change);
    QFETCH(QStringList, fetched);

    const QString install = m_dir.filePath(QStringLiteral("install-%1").arg(change));
    installFirstRelease(install);
    Tree release = FirstRelease();
    QString version = QStringLiteral("1.0.2");
    QStringList options;
    if (change == QLatin1String("one") || change == QLatin1String("tampered")) {
        release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 99);
    } else if (change == QLatin1String("many")) {
        for (const QString &name : fetched)
            release[name] = RandomBytes(release.value(name).size(), qHash(name));
    } else if (change == QLatin1String("added")) {
        release.insert(QStringLiteral("data/new.dat"), RandomBytes(30000, 77));
    } else if (change == QLatin1String("folder")) {
        release.remove(QStringLiteral("data/readme.txt"));
        release.insert(QStringLiteral("data/readme.txt/"), QByteArray());
        release.insert(QStringLiteral("data/readme.txt/a.txt"), "now a folder\n");
    } else if (change == QLatin1String("damaged")) {
        QFile file(install + QStringLiteral("/data/file5.dat"));
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(5000) && file.write("X", 1) == 1);
    } else if (change == QLatin1String("older")) {
        version = QStringLiteral("1.0.0");
        release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 99);
    } else if (change == QLatin1String("untabled")) {
        options << QStringLiteral("--no-item-table");
        release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 99);
    } else if (change == QLatin1String("everything")) {
        release = EverythingChanged();
    }
    if (change == QLatin1String("tampered"))
        options << QStringLiteral("--name") << QStringLiteral("tampered.zip");
    const QString package = publish(release, version, m_nginx.url(), options);
    QVERIFY(!package.isEmpty());
    const QByteArray packageBytes = ReadTestFile(package);
    const qint64 packageSize = packageBytes.size();
    const QString packagePath = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();

    // The records' sizes, from the package's own table (none for one without).
    QMap<QString, qint64> recordSize;
    qint64 directorySize = 0;
    ItemTable::Table table;
    if (ItemTable::Verify(packageBytes, packageSize, m_publicKey, &table) == ItemTable::Verdict::Valid) {
        for (const ItemTable::Item &item : qAsConst(table.items))
            recordSize.insert(QString::fromUtf8(item.name), item.recordSize);
        directorySize = packageSize - table.directoryOffset;
    }
    if (change == QLatin1String("tampered")) {
        // The copy for ranges: one byte of file3.dat's data changed.
        const QString copy = m_webRoot + QStringLiteral("/tampered/tampered.zip");
        QByteArray tampered = packageBytes;
        const ItemTable::Item *item = nullptr;
        for (const ItemTable::Item &candidate : qAsConst(table.items)) {
            if (candidate.name == "data/file3.dat")
                item = &candidate;
        }
        QVERIFY(item != nullptr);
        const int at = static_cast<int>(item->recordOffset + item->recordSize - 100);
        tampered[at] = static_cast<char>(tampered[at] ^ 0x55);
        QVERIFY(WriteTestFile(copy, tampered));
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QFileInfo(package).lastModified(), QFileDevice::FileModificationTime));
    }

    // The times of the installed files the update must not touch.
    QMap<QString, qint64> untouched;
    const Tree first = FirstRelease();
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')) && release.value(it.key()) == it.value()
            && change != QLatin1String("damaged"))
            untouched.insert(it.key(), ModificationTime(install + QLatin1Char('/') + it.key()));
    }

    const Counted run = runCounted(install, packagePath);
    QVERIFY(run.worker->isFinished());
    const QList<ResultMessage> &messages = run.messages;
    QVERIFY(!messages.isEmpty());
    const qint64 tail = qMax(FirstTail, directorySize);

    if (fetched == QStringList {QStringLiteral("refused")}) {
        // Refused before any item was fetched: the tail alone, the message of today's refusal.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.last().id, 1003);
        QCOMPARE(messages.last().message(), RollbackMessage);
        QCOMPARE(messages.last().error(), QStringLiteral("安装包版本1.0.0低于已安装版本1.0.1"));
        QVERIFY2(run.bytes == tail && run.requests == 1, qPrintable(run.log));
        QCOMPARE(TreeFault(install, first), QString());
        return;
    }

    QVERIFY2(messages.last().id == 1004 && messages.last().code() == 0, qPrintable(run.worker->summary()));
    QCOMPARE(TreeFault(install, release), QString());
    // Download progress, then one message per item in order, then the end.
    int index = 0;
    while (index < messages.size() && messages.at(index).id == 1002)
        QCOMPARE(messages.at(index++).code(), 0);
    QVERIFY(index > 0);
    const int itemCount = table.items.isEmpty() ? -1 : table.items.size();
    int item = 0;
    for (; index < messages.size() - 1; ++index) {
        QCOMPARE(messages.at(index).id, 1003);
        QCOMPARE(messages.at(index).recv(), ++item);
        if (itemCount > 0)
            QCOMPARE(messages.at(index).total(), itemCount);
    }
    if (itemCount > 0)
        QCOMPARE(item, itemCount);

    if (fetched == QStringList {QStringLiteral("full")}) {
        const qint64 firstTail = qMin(FirstTail, packageSize);
        if (change == QLatin1String("tampered")) {
            // The tail, the record, then the whole package.
            QVERIFY2(run.bytes == tail + recordSize.value(QStringLiteral("data/file3.dat")) + packageSize
                         && run.requests == 3,
                     qPrintable(run.log));
        } else if (change == QLatin1String("untabled")) {
            QVERIFY2(run.bytes == firstTail + packageSize && run.requests == 2, qPrintable(run.log));
        } else {
            // The tail, then the rest of the package streamed in.
            QVERIFY2(run.bytes == packageSize && run.requests == 2, qPrintable(run.log));
        }
        return;
    }

    // Only the changed records, the tail and the gaps merged between neighbours.
    qint64 records = 0;
    for (const QString &name : fetched)
        records += recordSize.value(name);
    QVERIFY2(
        run.bytes >= tail + records && run.bytes <= tail + records + 16 * 1024 * fetched.size(),
        qPrintable(
            QStringLiteral("%1 bytes, tail %2, records %3\n%4").arg(run.bytes).arg(tail).arg(records).arg(run.log)));
    if (fetched.isEmpty())
        QVERIFY2(run.bytes <= directorySize + 64 * 1024, qPrintable(run.log));
    for (auto it = untouched.cbegin(); it != untouched.cend(); ++it)
        QVERIFY2(ModificationTime(install + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
    // A file in a folder's way went the "_old" way, and, in use by nothing, is gone at the end.
    QDirIterator old(install, {QStringLiteral("*_old")}, QDir::Files | QDir::Dirs, QDirIterator::Subdirectories);
    QVERIFY2(!old.hasNext(), qPrintable(old.next()));
}

void tst_PartialUpdate::serverWithoutRanges()
{
    // Python's http.server answers a range request with the whole package: the full download.
    HttpFixture server;
    QString install;
    const QString package = publishUpdate(QStringLiteral("noranges"), &server, &install);
    QVERIFY(!package.isEmpty());
    const Tree release = OneFileChanged();

    std::unique_ptr<TestWorker> worker(runWorker(install, server.host()));
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(!messages.isEmpty() && messages.last().id == 1004, qPrintable(worker->summary()));
    QCOMPARE(TreeFault(install, release), QString());
    // The tail request, answered with 200, then the full download.
    const QString path = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    QCOMPARE(server.requests().count(path), 2);
}

void tst_PartialUpdate::firstRequestsClosed_data()
{
    // How many of the package's first requests the server closes after their headers, before a
    // byte of the body: the tail's request asked again, or every attempt of it and then the full
    // download. Either way the server is there, and the installation completes.
    QTest::addColumn<int>("closed");
    QTest::newRow("the tail's first request") << 1;
    QTest::newRow("every attempt of the tail") << 5;
}

void tst_PartialUpdate::firstRequestsClosed()
{
    QFETCH(int, closed);
    HttpFixture server;
    QString install;
    const QString package = publishUpdate(QStringLiteral("closed-%1").arg(closed), &server, &install);
    QVERIFY(!package.isEmpty());
    const Tree release = OneFileChanged();
    const QString path = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    server.setRoutes({{path,
                       QJsonObject {{QStringLiteral("bodyFile"), package},
                                    {QStringLiteral("ranges"), true},
                                    {QStringLiteral("closeFirst"), closed}}}});

    std::unique_ptr<TestWorker> worker(runWorker(install, server.host()));
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(!messages.isEmpty() && messages.last().id == 1004, qPrintable(worker->summary()));
    QCOMPARE(TreeFault(install, release), QString());
    QVERIFY2(server.requests().count(path) > closed, qPrintable(server.ranges().join(QLatin1Char('|'))));
}

namespace {

// The peak of this process's resident memory since the last reset, in KiB, and the reset.
qint64 PeakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool ResetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace

void tst_PartialUpdate::hugeDirectoryClaimTakesFullDownload()
{
    // The end record is not signed: one that claims a 2 GiB directory (in a resource of that
    // size, served as zeros in front of a real package's end) costs no more memory than any
    // tail. The installer takes the full download instead, which this server refuses (404).
    HttpFixture server;
    QString install;
    const QString package = publishUpdate(QStringLiteral("huge"), &server, &install);
    QVERIFY(!package.isEmpty());

    // The end record and the comment after it, with the directory's size and offset changed.
    const QByteArray bytes = ReadTestFile(package);
    const int endRecord = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    QVERIFY(endRecord > 0);
    QByteArray forged = bytes.mid(endRecord);
    const qint64 claimed = qint64(1) << 31;
    const qint64 total = claimed + (1 << 20);
    qToLittleEndian(static_cast<quint32>(claimed), forged.data() + 12);
    qToLittleEndian(static_cast<quint32>(total - forged.size() - claimed), forged.data() + 16);
    const QString forgedFile = m_dir.filePath(QStringLiteral("forged-end"));
    QVERIFY(WriteTestFile(forgedFile, forged));
    const QString path = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    server.setRoutes({{path,
                       QJsonObject {{QStringLiteral("bodyFile"), forgedFile},
                                    {QStringLiteral("virtualSize"), static_cast<double>(total)},
                                    {QStringLiteral("ranges"), true}}}});

    QVERIFY(ResetPeakMemory());
    const qint64 before = PeakMemory();
    std::unique_ptr<TestWorker> worker(runWorker(install, server.host()));
    const qint64 peak = PeakMemory();
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(!messages.isEmpty() && messages.last().id == 1002 && messages.last().code() == -1,
             qPrintable(worker->summary()));
    QVERIFY2(messages.last().error().contains(QLatin1String("Not Found")), qPrintable(messages.last().error()));
    // The tail's request, then the full download's: nothing of the claimed directory.
    const QStringList ranges = server.ranges();
    QVERIFY2(ranges.contains(QStringLiteral("- -")) && ranges.filter(QStringLiteral("bytes=")).size() == 1,
             qPrintable(ranges.join(QLatin1Char('|'))));
    QVERIFY2(ranges.filter(QStringLiteral("bytes=")).first().startsWith(QLatin1String("bytes=-")),
             qPrintable(ranges.join(QLatin1Char('|'))));
    // A generous bound: the claim alone would be 2 GiB, held twice.
    QVERIFY2(peak - before < 256 * 1024, qPrintable(QStringLiteral("%1 KiB over %2").arg(peak - before).arg(before)));
    QCOMPARE(TreeFault(install, FirstRelease()), QString());
}

void tst_PartialUpdate::untrustedKeyEndsAtTheTail_data()
{
    QTest::addColumn<QStringList>("options"); // hollyvane-publish's
    QTest::newRow("item table of another key") << QStringList();
    QTest::newRow("signature block of another key, no table") << QStringList {QStringLiteral("--no-item-table")};
}

void tst_PartialUpdate::untrustedKeyEndsAtTheTail()
{
    // The tail names the key, in the table and in the signature block: a package signed with
    // a key the installer does not trust ends with the signature dialog before its body is asked.
    QFETCH(QStringList, options);
    QByteArray publicKey;
    QByteArray secretKey;
    PackageSignature::GenerateKeyPair(&publicKey, &secretKey);
    const QString keyFile = m_dir.filePath(QStringLiteral("other%1.key").arg(++m_serial));
    QString error;
    QVERIFY2(PackageSignature::WriteSecretKeyFile(keyFile, secretKey, "other key", &error), qPrintable(error));

    HttpFixture server;
    QString install;
    const QString package = publishUpdate(
        QStringLiteral("untrusted-%1").arg(m_serial), &server, &install,
        options + QStringList {QStringLiteral("--public-key"), QString::fromLatin1(publicKey.toHex())}, keyFile);
    QVERIFY(!package.isEmpty());
    const QString path = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    server.setRoutes({{path, QJsonObject {{QStringLiteral("bodyFile"), package}, {QStringLiteral("ranges"), true}}}});

    std::unique_ptr<TestWorker> worker(runWorker(install, server.host()));
    const QList<ResultMessage> messages = worker->messages();
    QVERIFY2(!messages.isEmpty() && messages.last().id == 1003 && messages.last().code() == -1,
             qPrintable(worker->summary()));
    QCOMPARE(messages.last().message(), QStringLiteral("安装包签名无效，请联系客服！"));
    // Every request for the package asks for its tail.
    const QStringList requests = server.requests();
    const QStringList ranges = server.ranges();
    QCOMPARE(requests.size(), ranges.size());
    QVERIFY(requests.contains(path));
    for (int i = 0; i < requests.size(); ++i) {
        if (requests.at(i) == path)
            QVERIFY2(ranges.at(i).startsWith(QLatin1String("bytes=-")), qPrintable(ranges.join(QLatin1Char('|'))));
    }
    QCOMPARE(TreeFault(install, FirstRelease()), QString());
}

void tst_PartialUpdate::updateAfterAnInstallationWithItsList()
{
    // Installed by the installer itself, so the folder holds its list of installed files; the
    // partial update that follows must keep every unchanged file, whose records it never fetched.
    const QString install = m_dir.filePath(QStringLiteral("install-listed"));
    WriteInstallPath(m_dir.filePath(QStringLiteral("elsewhere/")), QString());
    QVERIFY(!publish(FirstRelease(), QStringLiteral("1.0.1"), m_nginx.url()).isEmpty());
    std::unique_ptr<TestWorker> first(runWorker(install, m_nginx.host()));
    QVERIFY2(first->messages().last().id == 1004, qPrintable(first->summary()));
    QVERIFY(QFileInfo::exists(install + QStringLiteral("/hollyvane-installed.txt")));
    WriteInstallPath(install + QLatin1Char('/'), QStringLiteral("1.0.1"));

    Tree release = FirstRelease();
    release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 99);
    const QString package = publish(release, QStringLiteral("1.0.2"), m_nginx.url());
    QVERIFY(!package.isEmpty());
    m_nginx.mark();
    std::unique_ptr<TestWorker> update(runWorker(install, m_nginx.host()));
    QVERIFY2(update->messages().last().id == 1004, qPrintable(update->summary()));
    int requests = 0;
    const qint64 bytes
        = m_nginx.bytesSent(QStringLiteral("/windows/packages/") + QFileInfo(package).fileName(), &requests);
    QVERIFY2(bytes < QFileInfo(package).size() / 2, qPrintable(QString::number(bytes)));
    QCOMPARE(TreeFault(install, release), QString());
}

bool tst_PartialUpdate::DamageRecord(const QString &path, const QString &name, const QString &copy)
{
    QByteArray bytes = ReadTestFile(path);
    ItemTable::Table table;
    if (ItemTable::Verify(bytes, bytes.size(), DemoPublicKey(), &table) != ItemTable::Verdict::Valid)
        return false;
    for (const ItemTable::Item &item : qAsConst(table.items)) {
        if (QString::fromUtf8(item.name) != name)
            continue;
        const int at = static_cast<int>(item.recordOffset + item.recordSize - 100);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        const QString target = copy.isEmpty() ? path : copy;
        const QDateTime time = QFileInfo(path).lastModified();
        QFile file(target);
        return WriteTestFile(target, bytes) && file.open(QIODevice::ReadWrite)
            && file.setFileTime(time, QFileDevice::FileModificationTime);
    }
    return false;
}

void tst_PartialUpdate::streamedInstallation_data()
{
    // Where the package goes: a new folder, or over release 1.0.1 with every file changed (the
    // full package is fetched either way); what is wrong with one record in the middle of the
    // package: "none", "package" (the package itself), "edge" (only what ranges are answered with).
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("damage");

    QTest::newRow("first installation") << false << "none";
    QTest::newRow("first installation, a record damaged in the package") << false << "package";
    QTest::newRow("first installation, a stale copy at the edge") << false << "edge";
    QTest::newRow("update, a record damaged in the package") << true << "package";
}

void tst_PartialUpdate::streamedInstallation()
{
    // The whole package streams in after its tail, each item written beside its target as soon as
    // its record has been checked; nothing takes its place before all has arrived. A record that
    // does not match stops the stream: its parts and folders go, the full download follows, and
    // it installs or ends in the dialog as it would have without the stream.
    QFETCH(bool, update);
    QFETCH(QString, damage);

    const QString install = m_dir.filePath(QStringLiteral("streamed-%1-%2").arg(update).arg(damage));
    if (update)
        installFirstRelease(install);
    else
        WriteInstallPath(m_dir.filePath(QStringLiteral("elsewhere/")), QString());
    const Tree release = EverythingChanged();
    const QStringList options = damage == QLatin1String("edge")
        ? QStringList {QStringLiteral("--name"), QStringLiteral("tampered.zip")}
        : QStringList();
    const QString package = publish(release, QStringLiteral("1.0.2"), m_nginx.url(), options);
    QVERIFY(!package.isEmpty());
    const QString damaged = QStringLiteral("data/file5.dat");
    if (damage == QLatin1String("package"))
        QVERIFY(DamageRecord(package, damaged));
    else if (damage == QLatin1String("edge"))
        QVERIFY(DamageRecord(package, damaged, m_webRoot + QStringLiteral("/tampered/tampered.zip")));
    const qint64 packageSize = QFileInfo(package).size();
    const QString packagePath = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    QMap<QString, qint64> times;
    for (const QString &name : FirstRelease().keys())
        times.insert(name, ModificationTime(install + QLatin1Char('/') + name));

    const Counted run = runCounted(install, packagePath);
    QVERIFY(run.worker->isFinished());
    const QList<ResultMessage> &messages = run.messages;
    QVERIFY(!messages.isEmpty());

    // Download progress first, whatever follows.
    int index = 0;
    while (index < messages.size() && messages.at(index).id == 1002)
        QCOMPARE(messages.at(index++).code(), 0);
    QVERIFY2(index > 0, qPrintable(run.worker->summary()));
    QVERIFY2(PartsIn(install).isEmpty(), qPrintable(PartsIn(install).join(QLatin1Char(' '))));

    if (damage == QLatin1String("package")) {
        // The full download brings the same damage: the dialog, and every installed file as it was.
        QCOMPARE(messages.size(), index + 1);
        QCOMPARE(messages.last().id, 1003);
        QCOMPARE(messages.last().code(), -1);
        QCOMPARE(messages.last().message(), QStringLiteral("安装包签名无效，请联系客服！"));
        // The stream may have been sent whole before the client closed it.
        QVERIFY2(run.requests == 3 && run.bytes > packageSize && run.bytes <= 2 * packageSize, qPrintable(run.log));
        if (update) {
            QCOMPARE(TreeFault(install, FirstRelease()), QString());
            for (auto it = times.cbegin(); it != times.cend(); ++it)
                QCOMPARE(ModificationTime(install + QLatin1Char('/') + it.key()), it.value());
            QDirIterator old(install, {QStringLiteral("*_old")}, QDir::Files | QDir::Dirs,
                             QDirIterator::Subdirectories);
            QVERIFY2(!old.hasNext(), qPrintable(old.next()));
        } else {
            // Not a file or folder of the package's is left (the folder itself is the full
            // installation's, made before it checks the package).
            const QStringList left = QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        }
        return;
    }

    QVERIFY2(messages.last().id == 1004 && messages.last().code() == 0, qPrintable(run.worker->summary()));
    QCOMPARE(TreeFault(install, release), QString());
    int item = 0;
    for (; index < messages.size() - 1; ++index) {
        QCOMPARE(messages.at(index).id, 1003);
        QCOMPARE(messages.at(index).recv(), ++item);
    }
    QVERIFY(item >= release.size());
    QCOMPARE(item, messages.at(index - 1).total());
    if (damage == QLatin1String("edge")) {
        // The tail, the stream up to the stale record at least, then the whole package.
        QVERIFY2(run.requests == 3 && run.bytes > packageSize && run.bytes <= 2 * packageSize, qPrintable(run.log));
    } else {
        // The tail, then the rest: the package once.
        QVERIFY2(run.requests == 2 && run.bytes == packageSize, qPrintable(run.log));
    }
}

void tst_PartialUpdate::partsWrittenWhileThePackageArrives()
{
    // A server that stops sending at 70 % of the package until the transfer time limit resumes
    // it: meanwhile the parts of the items that have arrived are there, their records freed in
    // the package file, and nothing of the package has taken its name yet.
    const QString install = m_dir.filePath(QStringLiteral("while-arriving"));
    WriteInstallPath(m_dir.filePath(QStringLiteral("elsewhere/")), QString());
    HttpFixture server;
    const QString root = m_dir.filePath(QStringLiteral("stalling"));
    QVERIFY(server.start({}, root));
    const QString webRoot = m_webRoot;
    m_webRoot = root;
    const QString package = publish(FirstRelease(), QStringLiteral("1.0.1"), server.url(QString()));
    m_webRoot = webRoot;
    QVERIFY(!package.isEmpty());
    const qint64 packageSize = QFileInfo(package).size();
    const QString packagePath = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();
    server.setRoutes({{packagePath,
                       QJsonObject {{QStringLiteral("bodyFile"), package},
                                    {QStringLiteral("ranges"), true},
                                    {QStringLiteral("mode"), QStringLiteral("stall")},
                                    {QStringLiteral("after"), static_cast<double>(packageSize * 7 / 10)}}}});

    auto *worker = new TestWorker(install + QLatin1Char('/'));
    std::unique_ptr<TestWorker> owner(worker);
    worker->Settings().updateHost = server.host();
    worker->Settings().downloadFolder = m_dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(worker->Settings().downloadFolder);
    worker->Settings().trustedKeys = {m_publicKey};
    worker->Settings().transferTimeout = 3000;
    worker->start();
    QStringList parts;
    QStringList others;
    QElapsedTimer waited;
    waited.start();
    while (parts.isEmpty() && !worker->isFinished() && waited.elapsed() < 20000) {
        QThread::msleep(20);
        parts = PartsIn(install);
        QDirIterator it(install, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        others.clear();
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".hvnew")))
                others << path;
        }
    }
    QVERIFY2(!parts.isEmpty(), qPrintable(worker->summary()));
    QVERIFY2(others.isEmpty(), qPrintable(others.join(QLatin1Char(' '))));
    // Only download progress so far.
    for (const ResultMessage &message : worker->messages())
        QCOMPARE(message.id, 1002);
    // The records whose parts are written are freed in the package file, so that no flush writes
    // them to the disk: once half a megabyte of (incompressible) parts is written, the package
    // holds less than half as much on the disk, its tail and the records not yet unpacked included.
    const auto partBytes = [&] {
        qint64 bytes = 0;
        for (const QString &part : PartsIn(install))
            bytes += QFileInfo(install + QLatin1Char('/') + part).size();
        return bytes;
    };
    qint64 written = partBytes();
    qint64 onDisk = PackageBytesOnDisk();
    while ((written < 500000 || onDisk < 0 || onDisk >= written / 2) && !worker->isFinished()
           && waited.elapsed() < 20000) {
        QThread::msleep(20);
        written = partBytes();
        onDisk = PackageBytesOnDisk();
    }
    QVERIFY2(written >= 500000 && onDisk >= 0 && onDisk < written / 2,
             qPrintable(QStringLiteral("%1 bytes of parts written, the package %2 of %3 bytes on the disk")
                            .arg(written)
                            .arg(onDisk)
                            .arg(packageSize)));

    QVERIFY(worker->wait(RunTimeout));
    QVERIFY2(worker->messages().last().id == 1004, qPrintable(worker->summary()));
    QCOMPARE(TreeFault(install, FirstRelease()), QString());
    QVERIFY(PartsIn(install).isEmpty());
    // The tail, the body to the stop, and the rest.
    const QStringList ranges = server.ranges();
    QCOMPARE(server.requests().count(packagePath), 3);
    QVERIFY2(ranges.last().startsWith(QStringLiteral("bytes=%1-").arg(packageSize * 7 / 10)),
             qPrintable(ranges.join(QLatin1Char('|'))));
}

QTEST_MAIN(tst_PartialUpdate)
void tst_PartialUpdate::updateThroughProxy_data()
{
    QTest::addColumn<bool>("squid"); // with Basic credentials; else tinyproxy, open

    QTest::newRow("open proxy") << false;
    QTest::newRow("proxy with credentials") << true;
}

// The update information, the tail and the changed record, each through the proxy (--proxy, the
// update server on 127.0.0.1): the proxy passed on every request nginx answered.
void tst_PartialUpdate::updateThroughProxy()
{
    QFETCH(bool, squid);
    if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty())
        QSKIP("tinyproxy is not installed (Debian package tinyproxy)");
    if (squid && !ProxyFixture::haveSquid())
        QSKIP("squid is not installed (Debian package squid)");
    HttpTransfer::ForgetProxyLogins();
    ProxyFixture proxy;
    QVERIFY2(squid ? proxy.startSquid(QStringLiteral("hv"), QStringLiteral("s3cret")) : proxy.start(0),
             "the proxy cannot be started");

    const QString install = m_dir.filePath(squid ? QStringLiteral("install-squid") : QStringLiteral("install-proxy"));
    installFirstRelease(install);
    Tree release = FirstRelease();
    release[QStringLiteral("data/file3.dat")] = RandomBytes(100000, 97);
    const QString package = publish(release, QStringLiteral("1.0.2"), m_nginx.url());
    QVERIFY(!package.isEmpty());
    const QString packagePath = QStringLiteral("/windows/packages/") + QFileInfo(package).fileName();

    m_nginx.mark();
    std::unique_ptr<TestWorker> worker(new TestWorker(install + QLatin1Char('/')));
    InstallerSettings &settings = worker->Settings();
    settings.updateHost = m_nginx.host();
    settings.downloadFolder = m_dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(settings.downloadFolder);
    settings.trustedKeys = {m_publicKey};
    settings.proxy.mode = ProxySettings::Mode::Explicit;
    settings.proxy.url = QUrl(proxy.url());
    if (squid) {
        settings.proxy.user = QStringLiteral("hv");
        settings.proxy.password = QStringLiteral("s3cret");
    }
    worker->start();
    QVERIFY(worker->wait(RunTimeout));
    QVERIFY2(!worker->messages().isEmpty() && worker->messages().last().id == 1004, qPrintable(worker->summary()));
    QCOMPARE(TreeFault(install, release), QString());

    int requests = 0;
    QStringList lines;
    const qint64 bytes = m_nginx.bytesSent(packagePath, &requests, &lines);
    QVERIFY2(bytes < QFileInfo(package).size() / 2 && requests >= 2, qPrintable(lines.join(QLatin1Char('\n'))));
    const QStringList passed = proxy.requests();
    QCOMPARE(passed.count(QStringLiteral("GET %1/windows/update/updateInfo").arg(m_nginx.url())), 1);
    QCOMPARE(passed.count(QStringLiteral("GET %1%2").arg(m_nginx.url(), packagePath)), requests);
}

#include "tst_partialupdate.moc"
