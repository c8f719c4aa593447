// Which release an installation takes: the rollout bucket alone, the choice from a manifest, and
// the worker end to end against nginx serving what hollyvane-publish wrote (its access log shows
// what each run fetched). Each end-to-end case publishes on a channel of its own, so the cases
// share one web root and one server without seeing each other's answers.

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include "demokey.h"
#include "nginxfixture.h"
#include "package/contentdigest.h"
#include "package/keyfile.h"
#include "package/packagesignature.h"
#include "package/releasemanifest.h"
#include "platform/desktop/installrecord.h"
#include "testfiles.h"
#include "worker/releasechoice.h"
#include "workertestsupport.h"

namespace {

// Handed to worker.wait in each end-to-end run. Whether a run got to its end is judged from its
// messages, not from the wait.
const int RunTimeout = 120000;
// Says that the package's version is lower than the installed one and asks the user to contact
// customer service. The cases compare it with the worker's last message as a whole, so the two
// texts must stay identical.
const QString RollbackMessage = QStringLiteral("安装包版本低于已安装的版本，请联系客服！");

// The n-th of a fixed set of installation ids, so that the counts below never vary.
QString FixedId(int n)
{
    // Hashes the decimal text of n and keeps the first 16 bytes as 32 hex digits, so that n = 0,
    // 1, 2 and so on give unrelated ids which are the same on each run.
    return QString::fromLatin1(ContentDigest::OfBytes(QByteArray::number(n)).left(16).toHex());
}

// An id whose bucket for `version` is below `rollout` (inside) or not (outside).
QString IdFor(const QString &version, int rollout, bool inside)
{
    // The search has no upper end, so such an id must exist: buckets run from 0 to 99, and rollout
    // 0 with inside true, or 100 with inside false, would loop forever. The callers pass 5 or 50.
    for (int n = 0;; ++n) {
        const QString id = FixedId(n);
        // With rollout 50 and inside false, an id in bucket 73 gives 73 < 50, which is false and
        // equals inside, so it is returned. An id in bucket 12 is passed over.
        if ((ReleaseChoice::Bucket(id, version) < rollout) == inside)
            return id;
    }
}

// Drops the warnings and the error; initTestCase checks that the key is not empty, and its failure
// keeps the other cases from running.
QByteArray DemoSecretKey()
{
    QByteArray key;
    QStringList warnings;
    QString error;
    KeyFile::Read(QStringLiteral(HV_DEMO_SECRET_KEY), KeyFile::Kind::Secret, true, &key, &warnings, &error);
    return key;
}

// A manifest for the decide rows, where no package is ever fetched, so the size and digest are
// just filler. The channel has to be the one decide() puts in its input, or the manifest would not
// be trusted.
ReleaseManifest Manifest(const QString &version, int rollout)
{
    ReleaseManifest manifest;
    manifest.version = version;
    manifest.size = 1234;
    manifest.digest = ContentDigest::OfBytes("package");
    manifest.channel = QStringLiteral("stable");
    manifest.rollout = rollout;
    manifest.expires = QDateTime::currentDateTimeUtc().addDays(1);
    // Cuts the time down to the full hour. Made at 14:37, the manifest expires at 14:00 tomorrow,
    // still more than 23 hours ahead, so it cannot run out during a test.
    manifest.expires.setTime(QTime(manifest.expires.time().hour(), 0));
    return manifest;
}

// The manifest goes in as a string, not as a nested object, so the JSON around it can be parsed
// and written again without changing a byte of the manifest's text. Several cases below rely on
// this when they alter one field and keep the rest.
QByteArray Answer(const QString &zipUrl, const ReleaseManifest &manifest, const QByteArray &secretKey)
{
    return QJsonDocument(
               QJsonObject {{QStringLiteral("zipUrl"), zipUrl},
                            {QStringLiteral("release"), QString::fromUtf8(manifest.Text())},
                            {QStringLiteral("releaseSignature"), QString::fromLatin1(manifest.Sign(secretKey))}})
        .toJson();
}

// A client folder of `version`: its programs say which version they are.
void WriteClient(const QString &folder, const QString &version)
{
    // The cases read this file back to learn which release an installation really holds,
    // independently of what the worker reports.
    WriteTestFile(folder + QStringLiteral("/hollyvane.exe"), "client " + version.toLatin1());
    WriteTestFile(folder + QStringLiteral("/uninstall.exe"), "uninstaller");
    // The same bytes in every release, and not compressible: most of each package.
    QByteArray common(200000, '\0');
    // The fixed seed makes the file identical in every call. fillRange counts in 32-bit words, so
    // the 200000 bytes are 50000 of them.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(common.data()), common.size() / 4);
    WriteTestFile(folder + QStringLiteral("/data/common.dat"), common);
}

} // namespace

// The end-to-end cases go the same way: publish() writes a package and an answer below the web
// root, installed() makes a client folder, and run() sends the worker to nginx and gathers its
// messages and the package requests. The installation record is shared by all cases and outlives
// each of them, so a case has to write the values it depends on before its run.
class tst_ReleaseChoice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void bucketReachesItsShare_data();
    void bucketReachesItsShare();
    void bucketIsStableAndPerRelease();
    void installationIdIsMadeOnceAndKept();
    void decide_data();
    void decide();

    void rolloutEndToEnd_data();
    void rolloutEndToEnd();
    void haltAfterPromoteStopsNewInstallations();
    void rollbackInstallsExactlyTheNamedRelease();
    void badManifestNeverInstallsOlder_data();
    void badManifestNeverInstallsOlder();
    void packageMustMatchManifest_data();
    void packageMustMatchManifest();
    void channelSwitchFetchesOnlyChangedItems();

private:
    // Publishes a client of `version` on `channel` with `options`; the package's path, empty on
    // failure.
    QString publish(const QString &channel, const QString &version, const QStringList &options = QStringList());
    // Runs hollyvane-publish with `arguments` and the demo key; its exit code.
    int manifestCommand(const QStringList &arguments, QByteArray *output = nullptr);
    // An installation of `version` in a new folder, recorded as the installation (update mode)
    // unless `recorded` is false; its folder.
    QString installed(const QString &version, bool recorded = true);
    // A run of the worker for `install` on `channel` with installation id `id`, and the package
    // requests nginx saw meanwhile.
    struct Run
    {
        QList<ResultMessage> messages;
        QString summary;
        // Counts requests, not bytes: an installation told that it is up to date must not even ask
        // for a package.
        int packageRequests = 0;
    };
    Run run(const QString &install, const QString &channel, const QString &id);
    // The bytes nginx sent of `package` during the last run.
    qint64 bytesSentOf(const QString &package) const
    {
        return m_nginx.bytesSent(QStringLiteral("/windows/packages/") + QFileInfo(package).fileName());
    }
    QString answerPath(const QString &channel) const { return m_webRoot + ReleaseManifest::AnswerPath(channel); }

    QTemporaryDir m_dir;
    QString m_webRoot;
    NginxFixture m_nginx;
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    // Counted up by publish() and installed() alike, so no client or install folder is used twice.
    int m_serial = 0;
};

void tst_ReleaseChoice::initTestCase()
{
    // A proxy set in the environment could draw the worker's requests away from the local nginx,
    // and the counts from its log would then be wrong.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    // Moves the search path for system-wide configuration into the temporary folder, so settings
    // found there belong to the test and not to the machine. It has to happen before anything
    // looks them up.
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("xdg"))));
    m_publicKey = DemoPublicKey();
    m_secretKey = DemoSecretKey();
    // When this slot fails, Qt Test skips all other cases, so they may take both keys for granted.
    QVERIFY(!m_publicKey.isEmpty() && !m_secretKey.isEmpty());
    m_webRoot = m_dir.filePath(QStringLiteral("web"));
    QDir().mkpath(m_webRoot);
    QVERIFY(m_nginx.start(m_webRoot));
}

// ---- The bucket and the choice ----

void tst_ReleaseChoice::bucketReachesItsShare_data()
{
    // The bounds count installations out of the 200 that bucketReachesItsShare tries, not percent.
    QTest::addColumn<int>("rollout");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    QTest::newRow("0 % halts") << 0 << 0 << 0;
    // About 100 of 200 are expected, with a standard deviation near 7, so 80 to 120 leaves almost
    // three deviations on each side. The ids are fixed, so the row cannot pass on one run and fail
    // on the next.
    QTest::newRow("50 % reaches about half") << 50 << 80 << 120;
    QTest::newRow("100 % reaches all") << 100 << 200 << 200;
}

void tst_ReleaseChoice::bucketReachesItsShare()
{
    QFETCH(int, rollout);
    QFETCH(int, least);
    QFETCH(int, most);
    int reached = 0;
    for (int n = 0; n < 200; ++n) {
        const int bucket = ReleaseChoice::Bucket(FixedId(n), QStringLiteral("1.0.26"));
        // The rows for 0 and 100 rest on this range: no bucket is below 0, and each is below 100.
        QVERIFY(bucket >= 0 && bucket < 100);
        // The comparison is strict, as in IdFor: a rollout of 50 takes buckets 0 to 49.
        reached += bucket < rollout ? 1 : 0;
    }
    QVERIFY2(reached >= least && reached <= most, qPrintable(QString::number(reached)));
}

void tst_ReleaseChoice::bucketIsStableAndPerRelease()
{
    // The same installation and release always fall in the same bucket; another release mixes
    // the installations anew, so the same ones are not always the first to get a release.
    int moved = 0;
    for (int n = 0; n < 200; ++n) {
        const QString id = FixedId(n);
        // Calling it twice with equal arguments would reveal a bucket that depended on a counter,
        // the clock or chance.
        QCOMPARE(ReleaseChoice::Bucket(id, QStringLiteral("1.0.26")),
                 ReleaseChoice::Bucket(id, QStringLiteral("1.0.26")));
        moved += ReleaseChoice::Bucket(id, QStringLiteral("1.0.26"))
            != ReleaseChoice::Bucket(id, QStringLiteral("1.0.27"));
    }
    // If the two releases are mixed independently, an id keeps its bucket about once in 100 times,
    // so around 198 of 200 should move. The bound of 150 is far below that, yet a bucket that
    // ignored the version would give 0.
    QVERIFY2(moved > 150, qPrintable(QString::number(moved)));
}

void tst_ReleaseChoice::installationIdIsMadeOnceAndKept()
{
    // Clears whatever id the record holds, so that the next call has to make a new one.
    WriteInstallRecordValue(QStringLiteral("id"), QString());
    const QString first = ReleaseChoice::InstallationId();
    QVERIFY(ReleaseChoice::IsInstallationId(first));
    // Reads the record directly, past InstallationId, to show that the id was really stored and
    // not just handed back.
    QCOMPARE(ReadInstallRecordValue(QStringLiteral("id")), first);
    QCOMPARE(ReleaseChoice::InstallationId(), first);
    // Kept beside the record: the record written again leaves it.
    WriteInstallPath(m_dir.filePath(QStringLiteral("somewhere/")), QStringLiteral("1.0.1"));
    QCOMPARE(ReleaseChoice::InstallationId(), first);
    // A value that is no id of ours is replaced.
    WriteInstallRecordValue(QStringLiteral("id"), QStringLiteral("not-an-id"));
    const QString replaced = ReleaseChoice::InstallationId();
    QVERIFY(ReleaseChoice::IsInstallationId(replaced));
    // The new id must also differ from the first one, which the overwritten record no longer
    // holds.
    QVERIFY(replaced != first);
}

// Each row pairs an answer with an installation and states the expected choice. The first five
// answers have no manifest that can be trusted; the others are properly signed and differ in
// rollout, minimum version or rollback.
void tst_ReleaseChoice::decide_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("inside"); // the installation's bucket for the release's version
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("upToDate");
    QTest::addColumn<QString>("rollbackTo");

    const QByteArray key = DemoSecretKey();
    const QString url = QStringLiteral("http://host/windows/packages/p.zip");
    const QByteArray plain = QJsonDocument(QJsonObject {{QStringLiteral("zipUrl"), url}}).toJson();
    const ReleaseManifest half = Manifest(QStringLiteral("1.0.26"), 50);
    ReleaseManifest halted = Manifest(QStringLiteral("1.0.26"), 0);
    // Copied from the halted manifest, so the rollout is 0 and only the minimum version can still
    // let an update through.
    ReleaseManifest floor = halted;
    floor.minimumVersion = QStringLiteral("1.0.20");
    ReleaseManifest back = Manifest(QStringLiteral("1.0.24"), 100);
    // A rollback manifest names its own version as the one to go back to.
    back.rollbackTo = back.version;
    ReleaseManifest expired = half;
    // An hour in the past, with the signature made afterwards over this date: the manifest is
    // genuine and merely too old.
    expired.expires = QDateTime::currentDateTimeUtc().addSecs(-3600);
    ReleaseManifest beta = half;
    beta.channel = QStringLiteral("beta");
    QByteArray tampered = Answer(url, halted, key);
    // The manifest is a string inside JSON, so its quotes are written with a backslash in the
    // answer, and the pattern has to include them. The signature stays that of the halted
    // manifest.
    tampered.replace("\\\"rollout\\\":0", "\\\"rollout\\\":100");
    // A replace that finds no match changes nothing, and the row would then test an untouched
    // answer.
    QVERIFY(tampered != Answer(url, halted, key));
    QByteArray otherKey;
    QByteArray otherPublic;
    // Only the secret half is used, to sign. decide() trusts the demo key alone, so a signature
    // that is right in itself still does not count.
    PackageSignature::GenerateKeyPair(&otherPublic, &otherKey);

    const QString none;
    // Without a trusted manifest the answer's zipUrl is taken, whatever the installation.
    QTest::newRow("no manifest") << plain << "1.0.25" << false << false << false << none;
    QTest::newRow("tampered rollout") << tampered << "1.0.25" << false << false << false << none;
    QTest::newRow("expired") << Answer(url, expired, key) << "1.0.25" << false << false << false << none;
    QTest::newRow("another key") << Answer(url, half, otherKey) << "1.0.25" << false << false << false << none;
    QTest::newRow("another channel") << Answer(url, beta, key) << "1.0.25" << false << false << false << none;
    // A trusted manifest: the bucket decides an update.
    QTest::newRow("inside the rollout") << Answer(url, half, key) << "1.0.25" << true << true << false << none;
    // Differs from the row above only in the bucket. The manifest is trusted in both; the outcome
    // flips from update to up to date.
    QTest::newRow("outside the rollout") << Answer(url, half, key) << "1.0.25" << false << true << true << none;
    // "Inside" means a bucket below 50 in all rows, since decide() passes 50 to IdFor whatever the
    // manifest's rollout. Here the rollout is 0, so even such an installation is held back.
    QTest::newRow("halted") << Answer(url, halted, key) << "1.0.25" << true << true << true << none;
    // An empty installed version stands for a person installing by hand, whom neither the rollout
    // nor a halt holds back.
    QTest::newRow("by hand, halted") << Answer(url, halted, key) << "" << true << true << false << none;
    QTest::newRow("below the minimum, halted") << Answer(url, floor, key) << "1.0.19" << false << true << false << none;
    // The minimum itself is not below the minimum, so 1.0.20 waits for the rollout, while 1.0.19
    // in the row above is updated although the release is halted.
    QTest::newRow("at the minimum, halted") << Answer(url, floor, key) << "1.0.20" << false << true << true << none;
    // 1.0.26 is above the named 1.0.24, so the choice carries permission to go back to exactly
    // that version. At or below it, as in the next two rows, no such permission is given.
    QTest::newRow("rollback, above") << Answer(url, back, key) << "1.0.26" << true << true << false << "1.0.24";
    QTest::newRow("rollback, at it") << Answer(url, back, key) << "1.0.24" << true << true << false << none;
    QTest::newRow("rollback, below") << Answer(url, back, key) << "1.0.23" << true << true << false << none;
}

void tst_ReleaseChoice::decide()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, installed);
    QFETCH(bool, inside);
    QFETCH(bool, trusted);
    QFETCH(bool, upToDate);
    QFETCH(QString, rollbackTo);

    ReleaseChoice::Input input;
    input.answer = answer;
    input.trustedKeys = {m_publicKey};
    input.now = QDateTime::currentDateTimeUtc();
    input.channel = QStringLiteral("stable");
    input.installedVersion = installed;
    // Parsed only to learn the version the id must be chosen for. An answer without a manifest
    // leaves the version empty, and 1.0.26 takes its place; the bucket does not matter there.
    ReleaseManifest manifest;
    ReleaseManifest::Parse(
        QJsonDocument::fromJson(answer).object().value(QStringLiteral("release")).toString().toUtf8(), &manifest);
    input.installationId = IdFor(manifest.version.isEmpty() ? QStringLiteral("1.0.26") : manifest.version, 50, inside);
    const ReleaseChoice::Choice choice = ReleaseChoice::Decide(input);
    QVERIFY2(choice.trusted == trusted, qPrintable(choice.reason));
    // The action is reduced to up to date or not, which is all the rows state. The reason is
    // printed on failure, because the row's name alone does not say which rule decided.
    QVERIFY2((choice.action == ReleaseChoice::Action::UpToDate) == upToDate, qPrintable(choice.reason));
    QCOMPARE(choice.rollbackTo, rollbackTo);
}

// ---- The worker against nginx ----

QString tst_ReleaseChoice::publish(const QString &channel, const QString &version, const QStringList &options)
{
    const QString client = m_dir.filePath(QStringLiteral("client%1").arg(++m_serial));
    WriteClient(client, version);
    QByteArray output;
    // The caller's options stand between the fixed ones and the two folders, so they can add to
    // the command but the folders stay last.
    const int status = RunProgram(QStringLiteral(HV_PUBLISH_TOOL),
                                  QStringList {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY),
                                               QStringLiteral("--version"), version, QStringLiteral("--base-url"),
                                               m_nginx.url(), QStringLiteral("--channel"), channel}
                                      + options + QStringList {client, m_webRoot},
                                  &output);
    // An empty path tells the caller that publishing failed. The tool's output is logged here
    // because the caller never sees it.
    if (status != 0) {
        qWarning() << output;
        return QString();
    }
    // The package is identified through the answer just written, so the path returned is that of
    // the package installations on this channel will be sent to. Only the last part of the address
    // is used, joined to the local packages folder.
    const QString zipUrl = QJsonDocument::fromJson(ReadTestFile(answerPath(channel)))
                               .object()
                               .value(QStringLiteral("zipUrl"))
                               .toString();
    return m_webRoot + QStringLiteral("/windows/packages/") + zipUrl.section(QLatin1Char('/'), -1);
}

int tst_ReleaseChoice::manifestCommand(const QStringList &arguments, QByteArray *output)
{
    QByteArray text;
    const int status = RunProgram(
        QStringLiteral(HV_PUBLISH_TOOL),
        arguments + QStringList {QStringLiteral("--key"), QStringLiteral(HV_DEMO_SECRET_KEY), m_webRoot}, &text);
    // A caller that asks for the output gets it even on failure and handles it itself. Otherwise a
    // failed command logs its text, as the exit code alone would not explain it.
    if (output)
        *output = text;
    else if (status != 0)
        qWarning() << text;
    return status;
}

QString tst_ReleaseChoice::installed(const QString &version, bool recorded)
{
    const QString install = m_dir.filePath(QStringLiteral("install%1").arg(++m_serial));
    WriteClient(install, version);
    // Without this the record goes on naming some other folder, so the worker sees no installation
    // in this one and treats the run as an install by hand.
    if (recorded)
        WriteInstallPath(install + QLatin1Char('/'), version);
    return install;
}

tst_ReleaseChoice::Run tst_ReleaseChoice::run(const QString &install, const QString &channel, const QString &id)
{
    // Stored before the worker starts, because the id decides the bucket. A text that is not a
    // valid id would be replaced by a new one, and the case would lose control over its bucket.
    WriteInstallRecordValue(QStringLiteral("id"), id);
    TestWorker worker(install + QLatin1Char('/'));
    worker.Settings().updateHost = m_nginx.host();
    worker.Settings().downloadFolder = m_dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(worker.Settings().downloadFolder);
    worker.Settings().trustedKeys = {m_publicKey};
    worker.Settings().channel = channel;
    // Sets the starting point for the counts below immediately before the start, so requests from
    // earlier runs are left out.
    m_nginx.mark();
    worker.start();
    worker.wait(RunTimeout);
    Run result;
    result.messages = worker.messages();
    result.summary = worker.summary();
    // Every request for a package, whatever its name.
    const QDir packages(m_webRoot + QStringLiteral("/windows/packages"));
    for (const QString &name : packages.entryList({QStringLiteral("*.zip")}, QDir::Files)) {
        int requests = 0;
        // Only the number of requests is wanted here; the byte count returned is used through
        // bytesSentOf instead.
        m_nginx.bytesSent(QStringLiteral("/windows/packages/") + name, &requests);
        result.packageRequests += requests;
    }
    return result;
}

// All rows meet the same release, 1.0.3 at a rollout of 50 with the minimum 1.0.2. They differ in
// the installation alone.
void tst_ReleaseChoice::rolloutEndToEnd_data()
{
    QTest::addColumn<bool>("recorded"); // update mode; otherwise a person installs by hand
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<bool>("takesRelease");

    QTest::newRow("update, inside") << true << "1.0.2" << true << true;
    QTest::newRow("update, outside") << true << "1.0.2" << false << false;
    // 1.0.1 is below the minimum 1.0.2, so the update comes although the bucket is outside. The
    // row above is at the minimum and has to wait.
    QTest::newRow("update below the minimum, outside") << true << "1.0.1" << false << true;
    QTest::newRow("by hand, outside") << false << "1.0.2" << false << true;
}

void tst_ReleaseChoice::rolloutEndToEnd()
{
    QFETCH(bool, recorded);
    QFETCH(QString, installedVersion);
    QFETCH(bool, inside);
    QFETCH(bool, takesRelease);

    const QString channel = QStringLiteral("rollout");
    const QString version = QStringLiteral("1.0.3");
    // The rows share one channel and one release: the first row to run publishes, the later ones
    // find the answer in place. A row run alone therefore works as well.
    if (!QFileInfo::exists(answerPath(channel)))
        QVERIFY(!publish(channel, version,
                         {QStringLiteral("--rollout"), QStringLiteral("50"), QStringLiteral("--minimum-version"),
                          QStringLiteral("1.0.2")})
                     .isEmpty());
    const QString install = installed(installedVersion, recorded);
    const Run result = run(install, channel, IdFor(version, 50, inside));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().id == BKInstallThread::IdFinished,
             qPrintable(result.summary));
    const QJsonObject finished = result.messages.last().object;
    if (takesRelease) {
        QCOMPARE(finished.value(QStringLiteral("version")).toString(), version);
        QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), "client " + version.toLatin1());
        QVERIFY(result.packageRequests > 0);
    } else {
        // Up to date: the installation keeps its release, and nothing past the answer is fetched.
        QCOMPARE(result.messages.size(), 1);
        // The run still ends with a finished message; the flag in it is what tells "nothing to do"
        // from a completed update.
        QVERIFY(finished.value(QStringLiteral("upToDate")).toBool());
        QCOMPARE(finished.value(QStringLiteral("version")).toString(), installedVersion);
        QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), "client " + installedVersion.toLatin1());
        QCOMPARE(result.packageRequests, 0);
    }
}

// Follows one release through its life: 5 percent, then everyone, then nobody.
void tst_ReleaseChoice::haltAfterPromoteStopsNewInstallations()
{
    const QString channel = QStringLiteral("halt");
    const QString version = QStringLiteral("1.0.3");
    QVERIFY(!publish(channel, version, {QStringLiteral("--rollout"), QStringLiteral("5")}).isEmpty());
    // An id outside the first 5 percent, so the first run must leave the installation alone. The
    // same id is used after the promotion, which leaves the manifest as the only thing that
    // changed.
    const QString late = IdFor(version, 5, false);

    const QString first = installed(QStringLiteral("1.0.2"));
    Run result = run(first, channel, late);
    QCOMPARE(result.packageRequests, 0);
    QCOMPARE(ReadTestFile(first + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.2"));

    QCOMPARE(manifestCommand({QStringLiteral("promote"), QStringLiteral("--channel"), channel}), 0);
    result = run(first, channel, late);
    QCOMPARE(ReadTestFile(first + QStringLiteral("/hollyvane.exe")), "client " + version.toLatin1());

    QCOMPARE(manifestCommand({QStringLiteral("halt"), QStringLiteral("--channel"), channel}), 0);
    // A new installation is needed, because the first one already holds 1.0.3. Writing its record
    // also replaces that of the first.
    const QString second = installed(QStringLiteral("1.0.2"));
    result = run(second, channel, FixedId(1));
    QVERIFY2(result.messages.size() == 1 && result.messages.first().object.value(QStringLiteral("upToDate")).toBool(),
             qPrintable(result.summary));
    QCOMPARE(result.packageRequests, 0);
    QCOMPARE(ReadTestFile(second + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.2"));
}

// Goes back once as the manifest says, then shows that the permission covers the named version
// only and not just any older one.
void tst_ReleaseChoice::rollbackInstallsExactlyTheNamedRelease()
{
    const QString channel = QStringLiteral("rollback");
    const QString older = publish(channel, QStringLiteral("1.0.1"));
    QVERIFY(!older.isEmpty());
    // Three releases go out in rising order, so the answer names 1.0.3 until the rollback command
    // points it back at the middle one. The packages of all three stay in the folder.
    QVERIFY(!publish(channel, QStringLiteral("1.0.2")).isEmpty());
    QVERIFY(!publish(channel, QStringLiteral("1.0.3")).isEmpty());

    QCOMPARE(
        manifestCommand({QStringLiteral("rollback"), QStringLiteral("1.0.2"), QStringLiteral("--channel"), channel}),
        0);
    // Kept for the second half, which changes one field of this answer and leaves its signed part
    // alone.
    const QByteArray rollbackAnswer = ReadTestFile(answerPath(channel));
    const QString install = installed(QStringLiteral("1.0.3"));
    Run result = run(install, channel, FixedId(2));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().id == BKInstallThread::IdFinished,
             qPrintable(result.summary));
    QCOMPARE(result.messages.last().object.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.2"));
    QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.2"));

    // The same signed manifest with its package address moved to another older release: only
    // the named release goes back.
    QJsonObject answer = QJsonDocument::fromJson(rollbackAnswer).object();
    // zipUrl lies outside the signed text, so the signature still holds and the manifest is still
    // trusted. The address now leads to 1.0.1 while the manifest permits 1.0.2.
    answer.insert(QStringLiteral("zipUrl"),
                  m_nginx.url() + QStringLiteral("/windows/packages/") + QFileInfo(older).fileName());
    QVERIFY(WriteTestFile(answerPath(channel), QJsonDocument(answer).toJson()));
    // The first installation is at 1.0.2 by now, so the second half needs another one at 1.0.3.
    const QString other = installed(QStringLiteral("1.0.3"));
    result = run(other, channel, FixedId(2));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().message() == RollbackMessage,
             qPrintable(result.summary));
    QCOMPARE(ReadTestFile(other + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.3"));
}

void tst_ReleaseChoice::badManifestNeverInstallsOlder_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("expired") << "expired";
    QTest::newRow("tampered") << "tampered";
    QTest::newRow("unsigned") << "unsigned";
    QTest::newRow("another key") << "key";
}

// Each row spoils a rollback to 1.0.1 in one way and offers it to an installation at 1.0.2. Such a
// manifest counts for nothing, so the package is an ordinary older one and the worker must refuse
// it.
void tst_ReleaseChoice::badManifestNeverInstallsOlder()
{
    QFETCH(QString, fault);
    const QString channel = QStringLiteral("bad-") + fault;
    const QString older = publish(channel, QStringLiteral("1.0.1"));
    QVERIFY(!older.isEmpty());
    // A rollback to 1.0.1 that would be taken, were its manifest sound.
    ReleaseManifest manifest;
    // Starting from the published manifest keeps its size, digest and channel right, so the chosen
    // fault is the only one in the answer.
    QVERIFY(ReleaseManifest::Parse(QJsonDocument::fromJson(ReadTestFile(answerPath(channel)))
                                       .object()
                                       .value(QStringLiteral("release"))
                                       .toString()
                                       .toUtf8(),
                                   &manifest));
    manifest.rollbackTo = manifest.version;
    // A copy, because the "key" row overwrites it with a freshly made secret key and m_secretKey
    // is still needed by other cases.
    QByteArray key = m_secretKey;
    if (fault == QLatin1String("expired"))
        manifest.expires = QDateTime::currentDateTimeUtc().addDays(-1);
    if (fault == QLatin1String("key")) {
        QByteArray publicKey;
        PackageSignature::GenerateKeyPair(&publicKey, &key);
    }
    const QString zipUrl = m_nginx.url() + QStringLiteral("/windows/packages/") + QFileInfo(older).fileName();
    QByteArray answer = Answer(zipUrl, manifest, key);
    if (fault == QLatin1String("tampered")) {
        // Signed as a halted release; the rollback was added afterwards.
        ReleaseManifest halted = manifest;
        halted.rollbackTo.clear();
        halted.rollout = 0;
        QJsonObject object = QJsonDocument::fromJson(Answer(zipUrl, halted, key)).object();
        // Puts the rollback text beside the signature made for the halted one. Both parts are well
        // formed; they just do not belong together.
        object.insert(QStringLiteral("release"), QString::fromUtf8(manifest.Text()));
        answer = QJsonDocument(object).toJson();
    }
    if (fault == QLatin1String("unsigned")) {
        QJsonObject object = QJsonDocument::fromJson(answer).object();
        // The manifest's text stays, rollback included, so the row shows that a manifest is not
        // believed merely for being there.
        object.remove(QStringLiteral("releaseSignature"));
        answer = QJsonDocument(object).toJson();
    }
    QVERIFY(WriteTestFile(answerPath(channel), answer));

    const QString install = installed(QStringLiteral("1.0.2"));
    const Run result = run(install, channel, FixedId(3));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().message() == RollbackMessage,
             qPrintable(result.summary));
    QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.2"));
}

void tst_ReleaseChoice::packageMustMatchManifest_data()
{
    QTest::addColumn<QString>("fault");
    // The control row: its answer is taken apart and signed again like the others but with nothing
    // altered, so a failure in the other two comes from their fault and not from the rewriting.
    QTest::newRow("as published") << "";
    QTest::newRow("another size") << "size";
    QTest::newRow("another digest") << "digest";
}

void tst_ReleaseChoice::packageMustMatchManifest()
{
    QFETCH(QString, fault);
    // Without an item table the package is downloaded whole and checked against the manifest's
    // size and digest before anything is unpacked.
    const QString channel = QStringLiteral("match-") + (fault.isEmpty() ? QStringLiteral("none") : fault);
    QVERIFY(!publish(channel, QStringLiteral("1.0.3"), {QStringLiteral("--no-item-table")}).isEmpty());
    QJsonObject answer = QJsonDocument::fromJson(ReadTestFile(answerPath(channel))).object();
    ReleaseManifest manifest;
    QVERIFY(ReleaseManifest::Parse(answer.value(QStringLiteral("release")).toString().toUtf8(), &manifest));
    // One byte more than the package really has is enough, as the size must match exactly.
    if (fault == QLatin1String("size"))
        manifest.size += 1;
    // Flips the lowest bit of the first byte: the digest keeps its length and form and is wrong in
    // one bit only.
    if (fault == QLatin1String("digest"))
        manifest.digest[0] = static_cast<char>(manifest.digest.at(0) ^ 1);
    // Signed again with the trusted key, so the manifest itself is accepted and only the
    // comparison with the downloaded package can fail.
    QVERIFY(WriteTestFile(answerPath(channel),
                          Answer(answer.value(QStringLiteral("zipUrl")).toString(), manifest, m_secretKey)));

    const QString install = installed(QStringLiteral("1.0.2"));
    const Run result = run(install, channel, FixedId(4));
    QVERIFY(!result.messages.isEmpty());
    if (fault.isEmpty()) {
        QVERIFY2(result.messages.last().id == BKInstallThread::IdFinished, qPrintable(result.summary));
        QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.3"));
    } else {
        QVERIFY2(result.messages.last().error() == ReleaseChoice::MismatchDetail(), qPrintable(result.summary));
        QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.2"));
    }
}

void tst_ReleaseChoice::channelSwitchFetchesOnlyChangedItems()
{
    // Installed from stable, then updated by an installer of another channel: the packages of all
    // channels share one folder and one item table format, so only the changed program comes.
    const QString install = m_dir.filePath(QStringLiteral("switch"));
    // Makes the record name another folder, so that the first run is an install by hand into a
    // folder that does not exist yet.
    WriteInstallPath(m_dir.filePath(QStringLiteral("elsewhere/")), QString());
    QVERIFY(!publish(QStringLiteral("stable"), QStringLiteral("1.0.2")).isEmpty());
    Run result = run(install, QStringLiteral("stable"), FixedId(5));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().id == BKInstallThread::IdFinished,
             qPrintable(result.summary));
    // Turns the folder into the recorded installation, which makes the next run an update.
    WriteInstallPath(install + QLatin1Char('/'), QStringLiteral("1.0.2"));
    // The call above is given no channel, so this value was left by the worker's run.
    QCOMPARE(ReadInstallRecordValue(QStringLiteral("channel")), QStringLiteral("stable"));

    const QString beta = publish(QStringLiteral("beta"), QStringLiteral("1.0.3"));
    QVERIFY(!beta.isEmpty());
    result = run(install, QStringLiteral("beta"), FixedId(5));
    QVERIFY2(!result.messages.isEmpty() && result.messages.last().id == BKInstallThread::IdFinished,
             qPrintable(result.summary));
    QCOMPARE(ReadTestFile(install + QStringLiteral("/hollyvane.exe")), QByteArray("client 1.0.3"));
    QCOMPARE(ReadInstallRecordValue(QStringLiteral("channel")), QStringLiteral("beta"));
    // The common data file, most of the package, was not fetched again.
    const qint64 sent = bytesSentOf(beta);
    // The incompressible 200000 bytes of common data make up nearly all of the package, so
    // fetching them again would take the total far past half. The lower bound shows that something
    // was fetched from this package at all.
    QVERIFY2(sent > 0 && sent < QFileInfo(beta).size() / 2,
             qPrintable(QStringLiteral("%1 of %2").arg(sent).arg(QFileInfo(beta).size())));
}

QTEST_GUILESS_MAIN(tst_ReleaseChoice)
#include "tst_releasechoice.moc"
