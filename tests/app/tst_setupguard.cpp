#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// waitForFinished reports false for a program that has ended already.
bool Ended(QProcess *program)
{
    return program->state() == QProcess::NotRunning || program->waitForFinished(30000);
}

} // namespace

// The real hollyvane-setup started twice on one X display, driven with xdotool as a user
// would. Every test gives the programs a temporary folder of their own as TMPDIR, where Qt keeps
// the files its native keys derive from: the copies started here meet each other, never an
// installer that somebody else runs on this machine.
class tst_SetupGuard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void secondStartIsRefusedUntilFirstEnds();
    void startAfterKilledInstallerSucceeds();
    void simultaneousStartsShowOneWindow();

private:
    QProcess *start(QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels);
    QString waitForWindow(QProcess *program);
    QString xdotool(const QStringList &arguments, int *exitCode = nullptr);
    QSize windowSize(const QString &window);
    bool isRefusalBox(const QString &window);
    void dismissBox(QProcess *program, const QString &window);
    void closeWindow(const QString &window);

    std::unique_ptr<QTemporaryDir> m_tmp;
    QList<QProcess *> m_programs;
};

void tst_SetupGuard::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display (run under xvfb-run)");
    int code = -1;
    xdotool({QStringLiteral("version")}, &code);
    QCOMPARE(code, 0);
}

void tst_SetupGuard::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    for (const char *dir : {"tmp", "home", "xdg", "programs"})
        QVERIFY(QDir(m_tmp->path()).mkpath(QLatin1String(dir)));
    // This process uses the same keys, to clean up after a killed program.
    qputenv("TMPDIR", QFile::encodeName(m_tmp->path() + QStringLiteral("/tmp")));
}

void tst_SetupGuard::cleanup()
{
    for (QProcess *program : qAsConst(m_programs)) {
        if (program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(10000);
        }
        delete program;
    }
    m_programs.clear();
    // A program killed above left its segment; nobody is attached, so the last detach removes it.
    {
        QSharedMemory memory(QStringLiteral("hollyvane.singleton"));
        if (memory.attach())
            memory.detach();
    }
    m_tmp.reset();
}

QProcess *tst_SetupGuard::start(QProcess::ProcessChannelMode channels)
{
    auto *program = new QProcess;
    m_programs.append(program);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString root = m_tmp->path();
    env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("ProgramFiles"), root + QStringLiteral("/programs"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program->setProcessEnvironment(env);
    program->setProcessChannelMode(channels);
    // Arguments of its own are ignored.
    program->start(QStringLiteral(HV_SETUP), {QStringLiteral("--unknown-option"), QStringLiteral("C:\\x")});
    if (!program->waitForStarted(30000))
        qWarning("hollyvane-setup did not start: %s", qPrintable(program->errorString()));
    return program;
}

QString tst_SetupGuard::xdotool(const QStringList &arguments, int *exitCode)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(30000))
        tool.kill();
    if (exitCode)
        *exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

// The program's visible window (there is one at a time here), or empty when none showed up.
QString tst_SetupGuard::waitForWindow(QProcess *program)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000 && program->state() == QProcess::Running) {
        const QString ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                     QString::number(program->processId())});
        if (!ids.isEmpty())
            return ids.split(QLatin1Char('\n')).last();
        QTest::qWait(100);
    }
    if (program->state() == QProcess::NotRunning)
        qWarning("hollyvane-setup ended without a window: exit code %d, %s", program->exitCode(),
                 program->exitStatus() == QProcess::CrashExit ? "crashed" : "normal exit");
    return QString();
}

QSize tst_SetupGuard::windowSize(const QString &window)
{
    const QString shell = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    int width = -1;
    int height = -1;
    for (const QString &line : shell.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("WIDTH=")))
            width = line.mid(6).toInt();
        else if (line.startsWith(QLatin1String("HEIGHT=")))
            height = line.mid(7).toInt();
    }
    return QSize(width, height);
}

bool tst_SetupGuard::isRefusalBox(const QString &window)
{
    return xdotool({QStringLiteral("getwindowname"), window}).contains(QLatin1String("DOVAZEVERE"));
}

// Gives the box the keyboard and presses Return until its program has ended.
void tst_SetupGuard::dismissBox(QProcess *program, const QString &window)
{
    QElapsedTimer clock;
    clock.start();
    while (program->state() == QProcess::Running && clock.elapsed() < 30000) {
        xdotool({QStringLiteral("windowfocus"), window});
        QTest::qWait(200);
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        program->waitForFinished(2000);
    }
}

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW. The window
// accepts it without a question.
void tst_SetupGuard::closeWindow(const QString &window)
{
    QProcess tool;
    tool.start(QStringLiteral(HV_XCLOSE), {window});
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), 0);
}

void tst_SetupGuard::secondStartIsRefusedUntilFirstEnds()
{
    QProcess *first = start();
    const QString firstWindow = waitForWindow(first);
    QVERIFY(!firstWindow.isEmpty());
    QCOMPARE(windowSize(firstWindow), QSize(600, 426));

    // Its debug output is kept: the refusal is logged once the box has been closed.
    QProcess *second = start(QProcess::ForwardedOutputChannel);
    const QString box = waitForWindow(second);
    QVERIFY(!box.isEmpty());
    QVERIFY(isRefusalBox(box));
    const QString refusal = QStringLiteral("重复运行退出");
    QByteArray errors = second->readAllStandardError();
    QVERIFY2(!QString::fromUtf8(errors).contains(refusal), errors.constData());
    dismissBox(second, box);
    QVERIFY(Ended(second));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 255); // -1
    errors += second->readAllStandardError();
    QVERIFY2(QString::fromUtf8(errors).split(QLatin1Char('\n')).contains(refusal), errors.constData());

    // The first one is not disturbed and ends normally when its window is closed.
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(windowSize(firstWindow), QSize(600, 426));
    closeWindow(firstWindow);
    QVERIFY(Ended(first));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);

    QProcess *third = start();
    const QString thirdWindow = waitForWindow(third);
    QVERIFY(!thirdWindow.isEmpty());
    QVERIFY(!isRefusalBox(thirdWindow));
    QCOMPARE(windowSize(thirdWindow), QSize(600, 426));
    closeWindow(thirdWindow);
    QVERIFY(Ended(third));
    QCOMPARE(third->exitCode(), 0);
}

void tst_SetupGuard::startAfterKilledInstallerSucceeds()
{
    QProcess *first = start();
    QVERIFY(!waitForWindow(first).isEmpty());
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    QVERIFY(Ended(first));
    QCOMPARE(first->exitStatus(), QProcess::CrashExit);

    QProcess *next = start();
    const QString window = waitForWindow(next);
    QVERIFY(!window.isEmpty());
    QVERIFY(!isRefusalBox(window));
    QCOMPARE(windowSize(window), QSize(600, 426));

    // And the new one holds the key again.
    QProcess *blocked = start();
    const QString box = waitForWindow(blocked);
    QVERIFY(isRefusalBox(box));
    dismissBox(blocked, box);
    QVERIFY(Ended(blocked));
    QCOMPARE(blocked->exitCode(), 255);

    closeWindow(window);
    QVERIFY(Ended(next));
}

void tst_SetupGuard::simultaneousStartsShowOneWindow()
{
    QProcess *a = start();
    QProcess *b = start();
    const QString windowA = waitForWindow(a);
    const QString windowB = waitForWindow(b);
    QVERIFY(!windowA.isEmpty());
    QVERIFY(!windowB.isEmpty());
    QVERIFY2(isRefusalBox(windowA) != isRefusalBox(windowB), "exactly one of the two must be refused");

    QProcess *refused = isRefusalBox(windowA) ? a : b;
    QProcess *running = refused == a ? b : a;
    const QString box = refused == a ? windowA : windowB;
    const QString window = refused == a ? windowB : windowA;
    QCOMPARE(windowSize(window), QSize(600, 426));
    dismissBox(refused, box);
    QVERIFY(Ended(refused));
    QCOMPARE(refused->exitCode(), 255);

    closeWindow(window);
    QVERIFY(Ended(running));
    QCOMPARE(running->exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_SetupGuard)
#include "tst_setupguard.moc"
