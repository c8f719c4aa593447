#include "app/singleinstance.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

// The guard as separate processes see it. Every test runs with its own temporary folder as
// TMPDIR, where Qt keeps the files its native keys derive from, so a real installer running
// on this machine is neither seen nor disturbed.
class tst_SingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void secondClaimInOneProcessIsRefused();
    void liveHolderBlocksUntilItEnds();
    void crashedHolderDoesNotBlock();
    void simultaneousStartsClaimOnce();

private:
    QProcess *startProbe(const QString &mode);
    QString outcome(QProcess *probe);
    bool segmentExists();

    QTemporaryDir *m_tmp = nullptr;
    QList<QProcess *> m_probes;
};

void tst_SingleInstance::init()
{
    m_tmp = new QTemporaryDir;
    QVERIFY(m_tmp->isValid());
    qputenv("TMPDIR", QFile::encodeName(m_tmp->path()));
}

void tst_SingleInstance::cleanup()
{
    for (QProcess *probe : qAsConst(m_probes)) {
        probe->kill();
        probe->waitForFinished(10000);
        delete probe;
    }
    m_probes.clear();
    // Leave no segment behind for the next test (a crashed probe's included).
    {
        QSharedMemory memory(QStringLiteral("hollyvane.singleton"));
        if (memory.attach())
            memory.detach();
    }
    delete m_tmp;
    m_tmp = nullptr;
}

QProcess *tst_SingleInstance::startProbe(const QString &mode)
{
    auto *probe = new QProcess;
    m_probes.append(probe);
    probe->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe->start(QStringLiteral(HV_PROBE), {mode});
    return probe;
}

QString tst_SingleInstance::outcome(QProcess *probe)
{
    QElapsedTimer timer;
    timer.start();
    while (!probe->canReadLine() && timer.elapsed() < 30000) {
        if (!probe->waitForReadyRead(1000) && probe->state() == QProcess::NotRunning && !probe->canReadLine())
            break;
    }
    return QString::fromLatin1(probe->readLine()).trimmed();
}

// Whether a System V segment exists for the key, looked up the way Qt derives it.
bool tst_SingleInstance::segmentExists()
{
    QSharedMemory memory(QStringLiteral("hollyvane.singleton"));
    const key_t key = ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    return key != -1 && shmget(key, 0, 0) != -1;
}

void tst_SingleInstance::secondClaimInOneProcessIsRefused()
{
    QCoreApplication *app = QCoreApplication::instance();
    QVERIFY(ClaimSingleInstance(app));
    QVERIFY(segmentExists());
    QVERIFY(!ClaimSingleInstance(app));

    QProcess *other = startProbe(QStringLiteral("exit"));
    QCOMPARE(outcome(other), QStringLiteral("refused"));
    QVERIFY(other->waitForFinished(30000));

    // Releasing the holder's object frees the key.
    qDeleteAll(app->findChildren<QSharedMemory *>());
    QVERIFY(!segmentExists());
    QVERIFY(ClaimSingleInstance(app));
    qDeleteAll(app->findChildren<QSharedMemory *>());
}

void tst_SingleInstance::liveHolderBlocksUntilItEnds()
{
    QProcess *first = startProbe(QStringLiteral("hold"));
    QCOMPARE(outcome(first), QStringLiteral("claimed"));

    QProcess *second = startProbe(QStringLiteral("exit"));
    QCOMPARE(outcome(second), QStringLiteral("refused"));
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 1);

    first->closeWriteChannel();
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(!segmentExists());

    QProcess *third = startProbe(QStringLiteral("exit"));
    QCOMPARE(outcome(third), QStringLiteral("claimed"));
    QVERIFY(third->waitForFinished(30000));
}

void tst_SingleInstance::crashedHolderDoesNotBlock()
{
    QProcess *crashed = startProbe(QStringLiteral("crash"));
    QCOMPARE(outcome(crashed), QStringLiteral("claimed"));
    QVERIFY(crashed->waitForFinished(30000));
    QCOMPARE(crashed->exitStatus(), QProcess::CrashExit);
    // The dead holder's segment is still there...
    QVERIFY(segmentExists());

    // ...but nobody is attached to it, so the next start takes the key over.
    QProcess *next = startProbe(QStringLiteral("hold"));
    QCOMPARE(outcome(next), QStringLiteral("claimed"));
    // And the new holder, alive, blocks as before.
    QProcess *blocked = startProbe(QStringLiteral("exit"));
    QCOMPARE(outcome(blocked), QStringLiteral("refused"));
    next->closeWriteChannel();
    QVERIFY(next->waitForFinished(30000));
}

void tst_SingleInstance::simultaneousStartsClaimOnce()
{
    const int count = 6;
    QList<QProcess *> probes;
    for (int i = 0; i < count; ++i)
        probes.append(startProbe(QStringLiteral("hold")));
    int claimed = 0;
    int refused = 0;
    for (QProcess *probe : qAsConst(probes)) {
        const QString result = outcome(probe);
        claimed += result == QLatin1String("claimed");
        refused += result == QLatin1String("refused");
    }
    QCOMPARE(claimed, 1);
    QCOMPARE(refused, count - 1);
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
