/*
 * Drives the installer window through its install and update modes and checks what it shows, asks,
 * starts and writes. An install record present before construction selects update mode, where the
 * constructor starts the worker; without one the install button does. Tests act by mouse clicks or
 * by handing result messages to `slt_netReqFinish`, and a polling timer answers the dialogs, which
 * block their caller. The environment and the working folder point into a temporary directory for
 * each test, and real workers are sent to a local server that refuses them. Positions are compared
 * with values for 96 and 144 DPI.
 */
#include "platform/desktop/installrecord.h"
#include "resources/resources.h"
#include "tests/window/namedchild.h"
#include "window/bkuconfirmwnd.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"
#include "window/tiptext.h"
#include "window/updatestart.h"
#include "worker/bkinstallthread.h"

#include <functional>
#include <memory>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "hollyvane/config.h"

namespace {

// In milliseconds: an upper limit for waiting on the reminder banners, not an expected duration.
const int kPatience = 20000;

// Waits, with the event loop running, for a modal dialog of type T and hands it to `act`.
// Used for dialogs that run their own nested loop (BkUConfirmWnd::ask, the folder chooser).
// The poll belongs to `owner`, so it ends with the test that started it.
template <typename T>
void WhenModal(QObject *owner, std::function<void(T *)> act)
{
    // On the heap because the timer must outlive this call: the dialog appears later, when the
    // test triggers it. The test therefore arms the poll first and then makes the call that
    // blocks.
    auto *poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, [poll, act]() {
        // The cast gives null both when no modal widget is open and when it is of another type;
        // either way the timer keeps polling every 20 ms.
        T *dialog = qobject_cast<T *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before `act` runs, since `act` may itself process events and a second tick would
        // hand over the same dialog again. `deleteLater` is used because this code is running
        // inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start(20);
}

QString DialogText(BkUConfirmWnd *dialog)
{
    auto *label = dialog->findChild<QLabel *>(QStringLiteral("text"));
    // A dialog without the label yields a marker text, so the comparison in the test fails with a
    // readable value instead of a null access.
    return label ? label->text() : QStringLiteral("<no label>");
}

QPushButton *CancelButton(BkUConfirmWnd *dialog)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        // Found by its caption, as this program installs no translator and the source texts are
        // Chinese. The result is null when no button carries that caption.
        if (button->text() == QStringLiteral("取消"))
            return button;
    }
    return nullptr;
}

QImage Picture(const QString &path)
{
    // Both sides of a picture comparison go through the same pixel format, so that images which
    // differ only in how they store their pixels compare equal.
    return QPixmap(path).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage IconPicture(const QIcon &icon)
{
    // Asks for a fixed size, which is why the expected pictures are scaled to 20 x 20 before they
    // are compared with this result.
    return icon.pixmap(20, 20).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Catches the debug lines written while it lives, from any thread (the worker writes its
// own), as "category|message"; everything is passed on to the previous handler as well.
class DebugLines
{
public:
    DebugLines()
    {
        // Cleared before the handler is installed, so lines from an earlier instance do not show
        // up in this one. Qt's handler is a plain function without an object, which is why the
        // state is static; it also means that one instance at a time may live.
        s_lines.clear();
        s_previous = qInstallMessageHandler(Catch);
    }
    ~DebugLines() { qInstallMessageHandler(s_previous); }
    Q_DISABLE_COPY(DebugLines)

    QStringList lines() const
    {
        // Returns a copy taken under the lock, so the caller can search it while other threads go
        // on writing.
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    static void Catch(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The lock covers the append and is released before the previous handler is called. That
        // handler is foreign code, and holding the lock across it would deadlock if it wrote a
        // debug line of its own.
        if (type == QtDebugMsg) {
            QMutexLocker lock(&s_mutex);
            s_lines << QString::fromUtf8(context.category) + QLatin1Char('|') + message;
        }
        s_previous(type, context, message);
    }

    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// The update server of these tests, on a free port of 127.0.0.1: it answers every request with
// 503, so a worker the window starts fails its update-info query at once and never reaches
// anything else (the built-in address may have a real server behind it).
class RefusingServer : public QTcpServer
{
public:
    RefusingServer()
    {
        // The server works through signals, so it answers only while the test's event loop runs. A
        // started worker therefore gets its refusal during a wait such as the one in
        // `leaveWorker`.
        connect(this, &QTcpServer::newConnection, this, [this]() {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() {
                    // The request line may arrive in pieces. Until a full line is there nothing is
                    // read, and the next `readyRead` tries again.
                    if (!socket->canReadLine())
                        return;
                    m_requests << QString::fromLatin1(socket->readLine()).trimmed();
                    // The zero length and the closing connection tell the client that the answer
                    // is complete, so it need not wait for a body.
                    socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    // Closes after the pending bytes are written, so the answer above is not lost.
                    // The `disconnected` signal then frees the socket.
                    socket->disconnectFromHost();
                });
            }
        });
    }

    // The port is known only once `listen` has succeeded, so this is called after `initTestCase`.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
    // The request lines received since the last clear, such as
    // "GET /windows/update/updateInfo HTTP/1.1".
    QStringList requests() const { return m_requests; }
    void clear() { m_requests.clear(); }

private:
    QStringList m_requests;
};

// A worker that asks the tests' own server.
class LocalWorker : public BKInstallThread
{
public:
    // The settings are made by a static function because they are needed for the base class,
    // before this object exists.
    LocalWorker(const QString &installPath, const QString &host)
        : BKInstallThread(installPath, WithHost(host))
    { }

private:
    static InstallerSettings WithHost(const QString &host)
    {
        // Starts from the settings of the build and replaces the host alone, so the rest of the
        // worker runs as configured.
        InstallerSettings settings = InstallerSettings::Build();
        settings.updateHost = host;
        return settings;
    }
};

// A worker that sends the given result messages at once and ends.
class ScriptedWorker : public BKInstallThread
{
public:
    ScriptedWorker(const QString &installPath, const QList<QPair<int, QString>> &messages)
        : BKInstallThread(installPath)
        , m_messages(messages)
    { }

protected:
    void run() override
    {
        // Runs in the worker's thread. A receiver living in the main thread gets the messages
        // through its event queue, in the order sent here, even after this thread has ended.
        for (const auto &message : m_messages)
            emit netReqFinish(message.first, message.second);
    }

private:
    QList<QPair<int, QString>> m_messages;
};

QString Message(int code, const char *extra = "")
{
    // `extra` follows the code directly, so it has to bring its own leading comma: `Message(0,
    // ",\n    \"recv\": 40")` gives an object with `code` 0 and `recv` 40. Without it the object
    // holds the code alone.
    return QStringLiteral("{\n    \"code\": %1%2\n}\n").arg(code).arg(QString::fromUtf8(extra));
}

} // namespace

class tst_Window : public QObject
{
    Q_OBJECT
public slots:
    // A slot, because QDesktopServices calls the handler by its name, given as a string in
    // `initTestCase`.
    void openedUrl(const QUrl &url) { m_openedUrls.append(url); }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layoutInInstallMode_data();
    void layoutInInstallMode();
    void installModeWidgets();
    void installFolder_data();
    void installFolder();
    void protocolLinks();
    void updateModeStartsAtOnce();
    void updateWorkerStartsBeforeTheWidgets();
    void updateStartedBeforeTheWindow_data();
    void updateStartedBeforeTheWindow();
    void startIsTraced_data();
    void startIsTraced();
    void reminderBannerAboveCheckBox();
    void customPanelToggles();
    void installStartsWorkerWithPanelClosed();
    void closeAsksBeforeInstallation_data();
    void closeAsksBeforeInstallation();
    void browseSetsFolder();
    void messages_data();
    void messages();
    void barDrawnAtItsValue_data();
    void barDrawnAtItsValue();
    void failureShowsDialogAndCloses_data();
    void failureShowsDialogAndCloses();
    void completionShowsFinishPage_data();
    void completionShowsFinishPage();
    void finishedButtonsCloseWithoutQuestion();
    void drag();
    void boundedBySmallScreen();

private:
    DoduvEZUpDate *makeWindow();
    template <typename T = QWidget>
    T *child(const char *name)
    {
        // Looks in the current window, so `makeWindow` or an assignment to `m_window` has to come
        // first.
        return NamedChild<T>(m_window, name);
    }
    int sc(int v) const { return m_scale->Scale(v); }
    void leaveWorker();

    std::unique_ptr<QTemporaryDir> m_tmp;
    // Parent of the timers made by `WhenModal`. Their callbacks refer to local variables of a
    // test, so destroying this object ends any that did not fire.
    std::unique_ptr<QObject> m_polls;
    std::unique_ptr<DpiScale> m_scale;
    RefusingServer m_server;
    // Turns null when the window is destroyed, so a test may delete its window early and `cleanup`
    // can still run its own `delete`.
    QPointer<DoduvEZUpDate> m_window;
    // Set when the screen is narrower than 900 or lower than 699 pixels, which is the window's
    // size at 144 DPI with the custom panel open (600 x 466 times 1.5).
    bool m_bounded = false;
    QList<QUrl> m_openedUrls;
};

void tst_Window::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovazevere"));
    InitResources();
    m_scale.reset(new DpiScale(QGuiApplication::primaryScreen()));
    // The expected sizes and positions exist for these two resolutions alone. At another one the
    // tables would be compared with the wrong column, so the run stops here.
    QVERIFY2(m_scale->dpi == 96.0 || m_scale->dpi == 144.0, qPrintable(QString::number(m_scale->dpi)));
    // The geometry tests want a screen on which no bound is reached (1920 x 1200);
    // boundedBySmallScreen wants one on which the bounds show.
    m_bounded = m_scale->screenSize.width() < 900 || m_scale->screenSize.height() < 699;
    InstallApplicationStyle(qApp, *m_scale);
    // Links opened by the window land in `openedUrl` instead of a browser, where `protocolLinks`
    // reads them back.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openedUrl");
    // Called without a port number, so the system picks a free one and parallel runs do not
    // collide.
    QVERIFY(m_server.listen(QHostAddress::LocalHost));
}

void tst_Window::init()
{
    // A new folder for each test and each data row: a record left by one of them would put the
    // next window into update mode.
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    const QString root = m_tmp->path();
    for (const char *dir : {"user/Desktop", "xdg", "config", "data", "programs", "work"})
        QVERIFY(QDir(root).mkpath(QLatin1String(dir)));
    // These are set before a window exists, because its constructor already looks for the record
    // and the program folder.
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/user")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(root + QStringLiteral("/xdg")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
    qputenv("ProgramFiles", QFile::encodeName(root + QStringLiteral("/programs")));
    // Whatever a worker might unpack into a relative folder lands here.
    QVERIFY(QDir::setCurrent(root + QStringLiteral("/work")));
    m_openedUrls.clear();
    m_server.clear();
    // Replaced for each test, so a poll belongs to exactly one of them.
    m_polls.reset(new QObject);
}

void tst_Window::cleanup()
{
    // The order matters here. The worker is waited for while its window still exists to take its
    // messages; then the polls go, before leftover dialogs are touched; then the window itself.
    leaveWorker();
    m_polls.reset();
    delete m_window;
    // A test that failed halfway can leave a dialog open. Left alone, it would be the active modal
    // widget of the next test and be answered there.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<BkUConfirmWnd *>(widget) || qobject_cast<QFileDialog *>(widget))
            widget->deleteLater();
    }
    QCoreApplication::processEvents();
    // Steps out of the temporary directory before it is removed, so the process is not left in a
    // folder that no longer exists.
    QDir::setCurrent(QDir::tempPath());
    m_tmp.reset();
}

DoduvEZUpDate *tst_Window::makeWindow()
{
    // Copied into the lambda, so the factory does not depend on this function's variables when the
    // install button calls it later.
    const QString host = m_server.host();
    m_window = new DoduvEZUpDate([host](const QString &installPath) { return new LocalWorker(installPath, host); });
    return m_window;
}

// A started worker asks the tests' server and fails: answer any
// dialog it causes, also inside nested loops, and give it time to end, so no test leaves one
// behind.
void tst_Window::leaveWorker()
{
    if (!m_window || !m_window->installThread())
        return;
    // The guarded pointer is the signal that the worker is done: it turns null when the thread
    // object is deleted, not merely when `run` returns.
    QPointer<BKInstallThread> worker = m_window->installThread();
    QTimer answer;
    // Runs during the wait below, also while a dialog has its own loop. The refused query makes a
    // failure dialog, and without an answer the window would sit in it until the time is up.
    connect(&answer, &QTimer::timeout, []() {
        if (auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    answer.start(20);
    QTRY_VERIFY_WITH_TIMEOUT(!worker, 45000);
}

// ---- Layout ----

void tst_Window::layoutInInstallMode_data()
{
    QTest::addColumn<QString>("name");
    // Positions and sizes are written out for both resolutions instead of being computed, so a
    // change in rounding shows. Fractions are cut off: 323 * 1.5 = 484.5 stands as 484, and 27 *
    // 1.5 = 40.5 as 40.
    QTest::addColumn<QPoint>("pos96");
    QTest::addColumn<QPoint>("pos144");
    QTest::addColumn<QSize>("size96"); // invalid: the natural size
    QTest::addColumn<QSize>("size144");
    QTest::addColumn<bool>("visible");

    // An invalid size, which makes the test compare with the widget's own size hint, as the width
    // of a text depends on the font.
    const QSize natural;
    QTest::newRow("m_pLbBackImg") << "m_pLbBackImg" << QPoint(0, 0) << QPoint(0, 0) << QSize(600, 323)
                                  << QSize(900, 484) << true;
    QTest::newRow("m_pLbSplit") << "m_pLbSplit" << QPoint(0, 323) << QPoint(0, 484) << QSize(600, 3) << QSize(900, 4)
                                << true;
    QTest::newRow("m_pLbTitleIcon") << "m_pLbTitleIcon" << QPoint(14, 14) << QPoint(21, 21) << QSize(120, 27)
                                    << QSize(180, 40) << true;
    QTest::newRow("m_pBtnClose") << "m_pBtnClose" << QPoint(564, 14) << QPoint(846, 21) << QSize(22, 22)
                                 << QSize(33, 33) << true;
    // The button overlaps the banner's lower edge: it starts at 305 and is 43 high, so it ends at
    // 348, below the banner's 323.
    QTest::newRow("m_pBtnInstall") << "m_pBtnInstall" << QPoint(211, 305) << QPoint(316, 457) << QSize(179, 43)
                                   << QSize(268, 64) << true;
    QTest::newRow("pLbTip") << "pLbTip" << QPoint(60, 353) << QPoint(90, 529) << natural << natural << false;
    QTest::newRow("m_pLbProgress") << "m_pLbProgress" << QPoint(490, 353) << QPoint(735, 529) << natural << natural
                                   << false;
    QTest::newRow("m_pPbDownload") << "m_pPbDownload" << QPoint(60, 388) << QPoint(90, 582) << QSize(480, 8)
                                   << QSize(720, 12) << false;
    QTest::newRow("m_pBtnCustom") << "m_pBtnCustom" << QPoint(484, 378) << QPoint(726, 567) << QSize(86, 20)
                                  << QSize(129, 30) << true;
    QTest::newRow("m_pCbAgree") << "m_pCbAgree" << QPoint(30, 380) << QPoint(45, 570) << natural << natural << true;
    QTest::newRow("m_pLbProtocol") << "m_pLbProtocol" << QPoint(160, 380) << QPoint(240, 570) << natural << natural
                                   << true;
    // The 695 is not 464 * 1.5 = 696. It fits a border of one pixel a side that does not grow:
    // (464 - 2) * 1.5 + 2 = 695. The height follows the same way, (32 - 2) * 1.5 + 2 = 47, and so
    // do the browse button's 104 and 47.
    QTest::newRow("m_pEdtInstallPath") << "m_pEdtInstallPath" << QPoint(30, 414) << QPoint(45, 621) << QSize(464, 32)
                                       << QSize(695, 47) << false;
    QTest::newRow("m_pBtnSelectPath") << "m_pBtnSelectPath" << QPoint(502, 414) << QPoint(753, 621) << QSize(70, 32)
                                      << QSize(104, 47) << false;
}

void tst_Window::layoutInInstallMode()
{
    QFETCH(QString, name);
    QFETCH(QPoint, pos96);
    QFETCH(QPoint, pos144);
    QFETCH(QSize, size96);
    QFETCH(QSize, size144);
    QFETCH(bool, visible);
    const bool at96 = m_scale->dpi == 96.0;
    if (m_bounded)
        QSKIP("the screen bounds positions");

    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->metaObject()->className(), "DoduvEZUpDate");
    // The plain window bit is masked out, since Qt adds it to a top-level widget; what remains
    // must be the frameless hint and nothing else.
    QCOMPARE(w->windowFlags() & ~Qt::Window, Qt::WindowFlags(Qt::FramelessWindowHint));
    QCOMPARE(w->size(), at96 ? QSize(600, 426) : QSize(900, 639));

    QWidget *widget = child(name.toLatin1().constData());
    QVERIFY(widget);
    // Visibility and position are checked before hidden widgets are shown below, as showing them
    // would spoil the first of these checks.
    QCOMPARE(widget->isVisible(), visible);
    QCOMPARE(widget->pos(), at96 ? pos96 : pos144);

    // Sizes take effect when a widget is first shown; show the hidden ones now.
    if (!visible) {
        widget->show();
        QCoreApplication::processEvents();
    }
    const QSize size = at96 ? size96 : size144;
    if (name == QLatin1String("m_pBtnCustom")) {
        // Its rule sets no border, so Qt keeps the style's own button frame around the
        // style sheet's content size (Windows style: 2 pixels a side).
        const int frame = QApplication::style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget);
        QCOMPARE(widget->size(), size + QSize(2 * frame, 2 * frame));
    } else if (size.isValid()) {
        QCOMPARE(widget->size(), size);
    } else {
        // A natural size is the hint, raised to the minimum where there is one. The progress label
        // relies on this: its hint may be narrower than the minimum checked below.
        QCOMPARE(widget->size(), widget->sizeHint().expandedTo(widget->minimumSize()));
    }
    if (name == QLatin1String("m_pLbProgress"))
        QVERIFY(widget->width() >= sc(50));
    qInfo("%s at %d DPI: (%d, %d) %d x %d", qPrintable(name), int(m_scale->dpi), widget->x(), widget->y(),
          widget->width(), widget->height());
}

// The widgets as the constructor leaves them: in creation order, which is also their stacking
// order, with their texts and settings.
void tst_Window::installModeWidgets()
{
    DoduvEZUpDate *w = makeWindow();
    QStringList order;
    // `children()` lists objects in the order they were added, and other kinds of objects are left
    // out. The order counts because later siblings lie on top: the button has to come after the
    // banner it overlaps.
    for (QObject *object : w->children()) {
        if (object->isWidgetType())
            order << object->objectName();
    }
    QCOMPARE(order,
             QStringList({"m_pLbBackImg", "m_pLbSplit", "m_pLbTitleIcon", "m_pBtnClose", "pLbTip", "m_pLbProgress",
                          "m_pPbDownload", "m_pBtnInstall", "m_pCbAgree", "m_pLbProtocol", "m_pBtnCustom",
                          "m_pEdtInstallPath", "m_pBtnSelectPath", "m_pLbFinishTitle", "m_pLbFinishDetail",
                          "m_pLbFinishNote"}));

    const struct
    {
        const char *name;
        const char *text;
    } texts[] = {{"m_pLbSplit", ""},
                 {"m_pLbTitleIcon", ""},
                 {"m_pBtnClose", ""},
                 {"pLbTip", "正在安装Dovazevere"},
                 {"m_pLbProgress", "0%"},
                 {"m_pBtnInstall", "立即安装"},
                 {"m_pCbAgree", "我已仔细阅读并同意"},
                 {"m_pBtnCustom", "自定义安装"},
                 {"m_pBtnSelectPath", "浏览"}};
    // The widgets are labels, buttons and a check box, which share no base class with `text()`, so
    // it is read as a property.
    for (const auto &text : texts)
        QCOMPARE(child(text.name)->property("text").toString(), QString::fromUtf8(text.text));

    QCOMPARE(child<QLabel>("m_pLbProgress")->alignment(), Qt::Alignment(Qt::AlignRight));
    QVERIFY(!child<QCheckBox>("m_pCbAgree")->isChecked());
    auto *bar = child<QProgressBar>("m_pPbDownload");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), -1); // reset: shown empty
    QVERIFY(!bar->isTextVisible());
    auto *banner = child<QLabel>("m_pLbBackImg");
    QVERIFY(banner->hasScaledContents());
    QCOMPARE(banner->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32),
             Picture(QStringLiteral(":/img/install-bk")));
}

void tst_Window::installFolder_data()
{
    QTest::addColumn<QByteArray>("programFiles"); // empty: unset
    QTest::addColumn<QString>("record"); // empty: none
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("updateMode");

    // A folder for a new installation is the program folder plus the application name with a slash
    // at the end; without the variable the base is `/opt`.
    QTest::newRow("Program Files set") << QByteArray("/srv/Program Files") << QString()
                                       << "/srv/Program Files/Hollyvane/" << false;
    QTest::newRow("Program Files unset") << QByteArray() << QString() << "/opt/Hollyvane/" << false;
    // A recorded folder is taken over character by character, backslashes and final separator
    // included, and the program folder no longer matters.
    QTest::newRow("recorded folder, exactly") << QByteArray("/srv/pf") << "D:\\Apps\\Hollyvane\\"
                                              << "D:\\Apps\\Hollyvane\\" << true;
    QTest::newRow("recorded after browsing") << QByteArray() << "D:/Apps/Hollyvane/"
                                             << "D:/Apps/Hollyvane/" << true;
}

void tst_Window::installFolder()
{
    QFETCH(QByteArray, programFiles);
    QFETCH(QString, record);
    QFETCH(QString, expected);
    QFETCH(bool, updateMode);
    if (programFiles.isEmpty())
        qunsetenv("ProgramFiles");
    else
        qputenv("ProgramFiles", programFiles);
    // Written before the window is built, since the constructor reads it once and chooses the mode
    // from it.
    if (!record.isEmpty())
        WriteInstallPath(record);

    DoduvEZUpDate *w = makeWindow();
    auto *edit = child<QLineEdit>("m_pEdtInstallPath");
    QCOMPARE(edit->text(), expected);
    QVERIFY(edit->isReadOnly());
    // The record alone decides this: a worker exists right after construction exactly in the rows
    // that have one.
    QCOMPARE(w->installThread() != nullptr, updateMode);
}

void tst_Window::protocolLinks()
{
    makeWindow();
    auto *label = child<QLabel>("m_pLbProtocol");
    QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignLeft));
    // One row: each link a label of its own, the word between them plain.
    const struct
    {
        const char *name;
        const char *text;
        const char *url;
    } links[] = {{"m_pLbService", "《许可及服务协议》", HOLLYVANE_SERVICE_AGREEMENT_URL},
                 {"m_pLbPrivacy", "《隐私保护指引》", HOLLYVANE_PRIVACY_URL}};
    QStringList row;
    for (QObject *object : label->children()) {
        if (object->isWidgetType())
            row << object->objectName();
    }
    QCOMPARE(row, QStringList({"m_pLbService", "m_pLbAnd", "m_pLbPrivacy"}));
    QCOMPARE(child<QLabel>("m_pLbAnd")->text(), QStringLiteral(" 和 "));
    QCOMPARE(child<QLabel>("m_pLbAnd")->textFormat(), Qt::PlainText);
    for (const auto &link : links) {
        auto *linkLabel = child<QLabel>(link.name);
        QCOMPARE(linkLabel->parentWidget(), label);
        QCOMPARE(linkLabel->textFormat(), Qt::RichText);
        // With this on, Qt would open the link itself and the window's own handler would not be
        // asked.
        QVERIFY(!linkLabel->openExternalLinks());
        QVERIFY(linkLabel->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
        QCOMPARE(linkLabel->focusPolicy(), Qt::StrongFocus);
        const QString html = linkLabel->text();
        QVERIFY2(html.contains(
                     QStringLiteral("href=\"%1\">%2</a>").arg(QLatin1String(link.url), QString::fromUtf8(link.text))),
                 qPrintable(html));
        QCOMPARE(linkLabel->accessibleName(), QString::fromUtf8(link.text));
    }

    // The handler opens the page in the browser (here: our URL handler), for either link.
    emit child<QLabel>("m_pLbPrivacy")->linkActivated(QStringLiteral(HOLLYVANE_PRIVACY_URL));
    emit child<QLabel>("m_pLbService")->linkActivated(QStringLiteral(HOLLYVANE_SERVICE_AGREEMENT_URL));
    // The list keeps the order of the two signals above, privacy first, so a handler that mixed up
    // the addresses would fail.
    QCOMPARE(m_openedUrls,
             QList<QUrl>(
                 {QUrl(QStringLiteral(HOLLYVANE_PRIVACY_URL)), QUrl(QStringLiteral(HOLLYVANE_SERVICE_AGREEMENT_URL))}));
}

// ---- Update mode ----

void tst_Window::updateModeStartsAtOnce()
{
    WriteInstallPath(QStringLiteral("D:\\Apps\\Hollyvane\\"));
    DoduvEZUpDate *w = makeWindow();
    // Started in the constructor, nobody pressed anything.
    QPointer<BKInstallThread> worker = w->installThread();
    QVERIFY(worker);
    // The refused worker may already have finished, so both states are accepted. The object is
    // still there in either case, because no events have been handled since it was started.
    QVERIFY(worker->isRunning() || worker->isFinished());

    // Checked before the event loop runs: the worker's reports are handled only then.
    QCOMPARE(w->size(), m_scale->dpi == 96.0 ? QSize(600, 426) : QSize(900, 639));
    QCOMPARE(child<QLineEdit>("m_pEdtInstallPath")->text(), QStringLiteral("D:\\Apps\\Hollyvane\\"));
    QCOMPARE(child<QLabel>("pLbTip")->text(), QStringLiteral("正在更新Dovazevere"));
    QCOMPARE(child<QLabel>("m_pLbProgress")->text(), QStringLiteral("0%"));
    // A bar that was never given a value stands one below its minimum, here 0 - 1 = -1, and is
    // drawn empty.
    QCOMPARE(child<QProgressBar>("m_pPbDownload")->value(), child<QProgressBar>("m_pPbDownload")->minimum() - 1);

    QStringList shown;
    // The window has not been shown, so `isVisible()` would be false for its children.
    // `isHidden()` tells which of them were hidden on purpose and gives the set that will appear.
    for (QWidget *widget : w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!widget->isHidden())
            shown << widget->objectName();
    }
    shown.sort();
    QCOMPARE(shown,
             QStringList({"m_pLbBackImg", "m_pLbProgress", "m_pLbSplit", "m_pLbTitleIcon", "m_pPbDownload", "pLbTip"}));

    // The worker asked the tests' own server.
    leaveWorker();
    // One request and no more: the 503 ends the update before a download is tried.
    QCOMPARE(m_server.requests(), QStringList({QStringLiteral("GET /windows/update/updateInfo HTTP/1.1")}));
}

// The update needs nothing of what the window shows: its worker is made and started before the
// window builds its widgets and loads its pictures, so that its first request does not wait
// for them; the window still ends up in the same progress state.
void tst_Window::updateWorkerStartsBeforeTheWidgets()
{
    WriteInstallPath(QStringLiteral("D:\\Apps\\Hollyvane\\"));
    const QString host = m_server.host();
    QStringList widgetsAtStart;
    QString folderAtStart;
    // Called from inside the window's constructor. `m_window` is not assigned yet at that point,
    // so the lambda looks at the application's widgets and stores what it finds for the checks
    // below.
    m_window = new DoduvEZUpDate([&](const QString &installPath) {
        for (QWidget *widget : QApplication::allWidgets()) {
            if (!widget->objectName().isEmpty())
                widgetsAtStart << widget->objectName();
        }
        folderAtStart = installPath;
        return new LocalWorker(installPath, host);
    });
    QVERIFY(m_window->installThread());
    QCOMPARE(folderAtStart, QStringLiteral("D:\\Apps\\Hollyvane\\"));
    // A widget named at that moment would mean that the building had begun before the worker was
    // made. The names are joined into the failure message to show which came too early.
    QVERIFY2(widgetsAtStart.isEmpty(), qPrintable(widgetsAtStart.join(QLatin1Char(' '))));
    // The counterpart to the check above: the picture is missing when the worker starts but must
    // be there once the constructor is done.
    QVERIFY(!child<QLabel>("m_pLbBackImg")->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(child<QLabel>("pLbTip")->text(), QStringLiteral("正在更新Dovazevere"));
    QVERIFY(!child("pLbTip")->isHidden());
    QVERIFY(child("m_pBtnInstall")->isHidden());
    leaveWorker();
}

void tst_Window::updateStartedBeforeTheWindow_data()
{
    QTest::addColumn<bool>("deliveredBeforeTheWindow");
    QTest::newRow("queued until the event loop runs") << false;
    QTest::newRow("delivered before the window exists") << true;
}

// The program starts an update before it builds the window: every message of the worker still
// reaches the window, in order, and none before the window is complete.
void tst_Window::updateStartedBeforeTheWindow()
{
    QFETCH(bool, deliveredBeforeTheWindow);
    WriteInstallPath(QStringLiteral("D:\\Apps\\Hollyvane\\"));
    // Downloading fills the lower half and unpacking the upper: 40 * 50 / 100 = 20, then 50, then
    // 50 + 1 * 50 / 4 = 62.5 cut to 62, then 50 + 3 * 50 / 4 = 87.5 cut to 87.
    const QList<QPair<int, QString>> script = {
        {BKInstallThread::IdDownload, Message(0, ",\n    \"total\": 100,\n    \"recv\": 40")},
        {BKInstallThread::IdDownload, Message(0, ",\n    \"total\": 100,\n    \"recv\": 100")},
        {BKInstallThread::IdExtract, Message(0, ",\n    \"total\": 4,\n    \"recv\": 1")},
        {BKInstallThread::IdExtract, Message(0, ",\n    \"total\": 4,\n    \"recv\": 3")},
    };
    // Takes the place of the constructor's own start: it reads the recorded folder, makes the
    // worker and starts it, while no window exists to receive the messages.
    UpdateStart start([&](const QString &installPath) { return new ScriptedWorker(installPath, script); });
    QCOMPARE(start.installPath(), QStringLiteral("D:\\Apps\\Hollyvane\\"));
    QPointer<BKInstallThread> worker = start.installThread();
    QVERIFY(worker);
    // The two ways differ in whether events are handled. Waiting for the pointer to turn null runs
    // the event loop, so the messages are delivered without a window; `wait` only blocks, so they
    // are still queued when the window is built.
    if (deliveredBeforeTheWindow)
        QTRY_VERIFY(!worker); // its messages and its end went through the event loop
    else
        QVERIFY(worker->wait(30000));

    m_window = new DoduvEZUpDate(&start);
    auto *label = child<QLabel>("m_pLbProgress");
    // Built in the progress state, untouched by any message yet.
    QCOMPARE(label->text(), QStringLiteral("0%"));
    // Still the starting texts, because no events have run since the constructor returned, and
    // stored messages must not be applied inside it.
    QCOMPARE(child<QLabel>("pLbTip")->text(), QStringLiteral("正在更新Dovazevere"));
    // 20 %, 50 %, 62 %, then 87 %: the last value shows only when all four came, in order.
    QTRY_COMPARE(label->text(), QStringLiteral("87%"));
    QCOMPARE(child<QProgressBar>("m_pPbDownload")->value(), 87);
    // Deleted here and not left to `cleanup`, because `start` is a local variable and would be
    // gone before the window that was built on it.
    delete m_window;
}

void tst_Window::startIsTraced_data()
{
    QTest::addColumn<bool>("updateMode");
    QTest::newRow("update mode, by the constructor") << true;
    QTest::newRow("install mode, by the install button") << false;
}

// Starting the worker writes one trace line with the install folder, before the worker runs.
void tst_Window::startIsTraced()
{
    QFETCH(bool, updateMode);
    // Optional so that catching can begin at a different moment in each mode: before construction
    // in update mode, and just before the click in install mode, where lines from building and
    // showing the window would otherwise come first.
    std::optional<DebugLines> lines;
    DoduvEZUpDate *w = nullptr;
    if (updateMode) {
        WriteInstallPath(QStringLiteral("D:\\Apps\\Hollyvane\\"));
        lines.emplace();
        w = makeWindow();
    } else {
        w = makeWindow();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        child<QCheckBox>("m_pCbAgree")->setChecked(true);
        lines.emplace();
        QTest::mouseClick(child("m_pBtnInstall"), Qt::LeftButton);
    }
    QVERIFY(w->installThread());
    // Copied before the handler is removed. Lines the worker writes from its own thread may be in
    // it as well, which is why the start line is looked for in first place.
    const QStringList caught = lines->lines();
    lines.reset();

    QString folder;
    // Sent through QDebug so that the expected folder gets the same quotes and doubled backslashes
    // as in the trace line. `escape` below then keeps those backslashes from being read as part of
    // the pattern.
    QDebug(&folder).nospace() << child<QLineEdit>("m_pEdtInstallPath")->text();
    const QRegularExpression trace(QStringLiteral("^default\\|========================>    DoduvEZUpDate::(\\S+) \\d+ ")
                                   + QRegularExpression::escape(folder) + QLatin1Char('$'));
    QVERIFY2(!caught.isEmpty(), "no debug line");
    const QRegularExpressionMatch match = trace.match(caught.first());
    QVERIFY2(match.hasMatch(), qPrintable(caught.first()));
    // The constructor's name is fixed by the C++ language, while in install mode the name printed
    // is that of a handler, so the test does not tie itself to it.
    if (updateMode)
        QCOMPARE(match.captured(1), QStringLiteral("DoduvEZUpDate"));
    // Exactly one line comes from the window, so the start is not traced twice.
    QCOMPARE(caught.filter(QStringLiteral("DoduvEZUpDate::")).size(), 1);
}

// ---- Install mode interaction ----

void tst_Window::reminderBannerAboveCheckBox()
{
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *install = child<QPushButton>("m_pBtnInstall");
    auto *agree = child<QCheckBox>("m_pCbAgree");

    QElapsedTimer clock;
    // Started before the first click, so the measured time is never shorter than the life of the
    // banners.
    clock.start();
    // Three clicks give three banners on the same spot: an earlier one is neither reused nor
    // moved.
    QTest::mouseClick(install, Qt::LeftButton);
    QTest::mouseClick(install, Qt::LeftButton);
    QTest::mouseClick(install, Qt::LeftButton);
    const QList<TipText *> tips = w->findChildren<TipText *>();
    QCOMPARE(tips.size(), 3);
    for (TipText *tip : tips) {
        QVERIFY(tip->isVisible());
        QCOMPARE(tip->parentWidget(), w);
        // At 96 DPI the check box stands at (30, 380), so the banner starts at x = 20 and its
        // lower edge lies at 375. It is placed by its lower edge, so a taller text grows upwards.
        QCOMPARE(tip->x(), agree->x() - sc(10));
        QCOMPARE(tip->y() + tip->height(), agree->y() - sc(5));
        QCOMPARE(tip->geometry(), tips.first()->geometry());
    }
    qInfo("banner %d x %d at (%d, %d), check box at (%d, %d)", tips.first()->width(), tips.first()->height(),
          tips.first()->x(), tips.first()->y(), agree->x(), agree->y());
    // Nothing else happened.
    QVERIFY(!w->installThread());
    QVERIFY(install->isVisible());
    // Where the banner lies over the install button, a press still reaches the button.
    const QRect covered = tips.first()->geometry() & install->geometry();
    // The two need not overlap, as the banner's size depends on the font. When they do, `childAt`
    // must find the button, which means the banner lets the mouse through.
    if (!covered.isEmpty())
        QCOMPARE(w->childAt(covered.center()), install);

    // The banners remove themselves. The wait ends as soon as none is left, and the check below
    // then rejects one that went too early.
    QTRY_VERIFY_WITH_TIMEOUT(w->findChildren<TipText *>().isEmpty(), kPatience);
    // A coarse timer may fire up to 5 % early, never much more.
    QVERIFY2(clock.elapsed() >= 2800, qPrintable(QString::number(clock.elapsed())));
}

void tst_Window::customPanelToggles()
{
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *toggle = child<QPushButton>("m_pBtnCustom");
    auto *edit = child("m_pEdtInstallPath");
    auto *browse = child("m_pBtnSelectPath");
    const bool at96 = m_scale->dpi == 96.0;
    // The reversed direction puts the arrow to the right of the text.
    QCOMPARE(toggle->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(toggle->iconSize(), QSize(sc(20), sc(20)));
    QCOMPARE(IconPicture(toggle->icon()), Picture(QStringLiteral(":/img/down")).scaled(20, 20));

    QTest::mouseClick(toggle, Qt::LeftButton);
    // The panel adds 40 units of height: 426 + 40 = 466, and 466 * 1.5 = 699. The width stays as
    // it is.
    QCOMPARE(w->size(), at96 ? QSize(600, 466) : QSize(900, 699));
    QVERIFY(edit->isVisible());
    QVERIFY(browse->isVisible());
    QCOMPARE(IconPicture(toggle->icon()), Picture(QStringLiteral(":/img/up")).scaled(20, 20));

    // The second click must restore everything the first one changed: size, both widgets and the
    // arrow.
    QTest::mouseClick(toggle, Qt::LeftButton);
    QCOMPARE(w->size(), at96 ? QSize(600, 426) : QSize(900, 639));
    QVERIFY(!edit->isVisible());
    QVERIFY(!browse->isVisible());
    QCOMPARE(IconPicture(toggle->icon()), Picture(QStringLiteral(":/img/down")).scaled(20, 20));
}

void tst_Window::installStartsWorkerWithPanelClosed()
{
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const QString folder = child<QLineEdit>("m_pEdtInstallPath")->text();
    // The panel is opened first on purpose, so that the start has to close it: the smaller window
    // and the downward arrow are checked below.
    QTest::mouseClick(child("m_pBtnCustom"), Qt::LeftButton);
    child<QCheckBox>("m_pCbAgree")->setChecked(true);

    QTest::mouseClick(child("m_pBtnInstall"), Qt::LeftButton);
    QVERIFY(w->installThread());
    QCOMPARE(w->size(), m_scale->dpi == 96.0 ? QSize(600, 426) : QSize(900, 639));
    QStringList shown;
    for (QWidget *widget : w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Unlike in the update test the window is on screen here, so `isVisible()` gives the right
        // answer.
        if (widget->isVisible())
            shown << widget->objectName();
    }
    shown.sort();
    QCOMPARE(shown,
             QStringList({"m_pLbBackImg", "m_pLbProgress", "m_pLbSplit", "m_pLbTitleIcon", "m_pPbDownload", "pLbTip"}));
    QCOMPARE(child<QLabel>("pLbTip")->text(), QStringLiteral("正在安装Dovazevere"));
    // Closing the panel must not touch the chosen folder, though its field is hidden from now on.
    QCOMPARE(child<QLineEdit>("m_pEdtInstallPath")->text(), folder);
    QCOMPARE(IconPicture(child<QPushButton>("m_pBtnCustom")->icon()),
             Picture(QStringLiteral(":/img/down")).scaled(20, 20));

    // Progress widgets at their places, sized naturally.
    QWidget *tip = child("pLbTip");
    QWidget *percent = child("m_pLbProgress");
    QCOMPARE(tip->pos(), QPoint(sc(60), sc(353)));
    // These labels were hidden until the start, so this also shows that they took their natural
    // size when they appeared.
    QCOMPARE(tip->size(), tip->sizeHint());
    QCOMPARE(percent->pos(), QPoint(sc(490), sc(353)));
    QVERIFY(percent->width() >= sc(50));
    qInfo("pLbTip %d x %d, m_pLbProgress %d x %d", tip->width(), tip->height(), percent->width(), percent->height());

    // A close request from elsewhere (the system's) is accepted during the installation too,
    // without a question.
    QVERIFY(w->close());
    QVERIFY(!w->isVisible());
    QVERIFY(!QApplication::activeModalWidget());
}

void tst_Window::closeAsksBeforeInstallation_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");
    // Only the confirming button closes the window. Leaving the dialog by its cancel button or by
    // Escape keeps the window open.
    QTest::newRow("confirm") << "confirm" << true;
    QTest::newRow("cancel") << "cancel" << false;
    QTest::newRow("escape") << "escape" << false;
}

void tst_Window::closeAsksBeforeInstallation()
{
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    QString asked;
    QWidget *dialogParent = nullptr;
    // The callback may use local variables by reference because it runs while the click further
    // down is still waiting for the answer.
    WhenModal<BkUConfirmWnd>(m_polls.get(), [&](BkUConfirmWnd *dialog) {
        asked = DialogText(dialog);
        dialogParent = dialog->parentWidget();
        if (answer == QLatin1String("confirm"))
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnDo")), Qt::LeftButton);
        else if (answer == QLatin1String("cancel"))
            QTest::mouseClick(CancelButton(dialog), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
    // Returns only after the dialog has been answered, so the values below are final. Without a
    // dialog `asked` would still be empty and the comparison would fail.
    QTest::mouseClick(child("m_pBtnClose"), Qt::LeftButton);
    QCOMPARE(asked, QStringLiteral("确定要取消安装并退出吗?"));
    QCOMPARE(dialogParent, w);
    QCOMPARE(w->isVisible(), !closes);
}

void tst_Window::browseSetsFolder()
{
    // The temporary path may go through a symbolic link, so both this path and the chooser's start
    // folder are brought to their canonical form before they are compared.
    const QString programs = QDir(m_tmp->path() + QStringLiteral("/programs")).canonicalPath();
    const QString apps = m_tmp->path() + QStringLiteral("/Apps");
    QVERIFY(QDir().mkpath(apps));
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QTest::mouseClick(child("m_pBtnCustom"), Qt::LeftButton);
    auto *edit = child<QLineEdit>("m_pEdtInstallPath");
    const QString before = edit->text();

    QString caption;
    QString startFolder;
    WhenModal<QFileDialog>(m_polls.get(), [&](QFileDialog *dialog) {
        caption = dialog->windowTitle();
        startFolder = QDir(dialog->directory()).canonicalPath();
        // In a folder chooser with nothing selected, the folder shown is the choice.
        dialog->setDirectory(apps);
        // `accept` is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(child("m_pBtnSelectPath"), Qt::LeftButton);
    QCOMPARE(caption, QStringLiteral("选择安装路径"));
    QCOMPARE(startFolder, programs);
    // The chosen folder is the parent: the application name and a final slash are added, so the
    // program gets a folder of its own.
    QCOMPARE(edit->text(), apps + QStringLiteral("/Hollyvane/"));

    // Again: the chooser starts at Program Files, not at the folder chosen; cancelling keeps it.
    startFolder.clear();
    // The start folder was emptied above, so the value from the first round cannot satisfy the
    // check if this dialog does not appear.
    WhenModal<QFileDialog>(m_polls.get(), [&](QFileDialog *dialog) {
        startFolder = QDir(dialog->directory()).canonicalPath();
        dialog->reject();
    });
    QTest::mouseClick(child("m_pBtnSelectPath"), Qt::LeftButton);
    QCOMPARE(startFolder, programs);
    QCOMPARE(edit->text(), apps + QStringLiteral("/Hollyvane/"));
    // Shows that the first choice really changed the field, so the comparisons above do not pass
    // on an untouched default.
    QVERIFY(before != edit->text());
}

// ---- Worker messages ----

void tst_Window::messages_data()
{
    QTest::addColumn<QStringList>("sequence"); // "type|json"
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("label");

    const int reset = -1; // QProgressBar's reset state: minimum - 1, shown empty
    // Type and text travel in one string, so a row can hold several messages; the test takes them
    // apart at the first bar.
    auto m = [](int type, const QString &json) { return QString::number(type) + QLatin1Char('|') + json; };
    auto progress = [&](int type, qint64 total, qint64 recv) {
        return m(type, QStringLiteral("{\"code\": 0, \"total\": %1, \"recv\": %2}").arg(total).arg(recv));
    };

    // Downloading counts for half: 250 * 50 / 1000 = 12.5, cut to 12.
    QTest::newRow("download quarter -> 12%")
        << QStringList {progress(BKInstallThread::IdDownload, 1000, 250)} << 12 << "12%";
    QTest::newRow("download complete -> 50%")
        << QStringList {progress(BKInstallThread::IdDownload, 5000, 5000)} << 50 << "50%";
    QTest::newRow("unpacked all -> 100%")
        << QStringList {progress(BKInstallThread::IdExtract, 40, 40)} << 100 << "100%";
    // Unpacking starts at 50: 50 + 1 * 50 / 3 = 66.67, cut to 66.
    QTest::newRow("unpacked a third -> 66%") << QStringList {progress(BKInstallThread::IdExtract, 3, 1)} << 66 << "66%";
    QTest::newRow("first item of many") << QStringList {progress(BKInstallThread::IdExtract, 1000, 1)} << 50 << "50%";
    QTest::newRow("worker's indented JSON")
        << QStringList {m(BKInstallThread::IdDownload, Message(0, ",\n    \"recv\": 250,\n    \"total\": 1000"))} << 12
        << "12%";
    // 300 * 50 / 100 gives 150, which the label shows as it is. QProgressBar ignores a value
    // outside 0 to 100, so the bar stays at 25.
    QTest::newRow("recv above total: label only")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50), progress(BKInstallThread::IdDownload, 100, 300)}
        << 25 << "150%";
    // Nothing can be divided by this total, so the message changes neither bar nor label and the
    // 25 from the first one stays.
    QTest::newRow("total 0 keeps what is shown")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50), progress(BKInstallThread::IdDownload, 0, 70)}
        << 25 << "25%";
    QTest::newRow("total -1 (size unknown) keeps")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50), progress(BKInstallThread::IdDownload, -1, 9000)}
        << 25 << "25%";
    // QJsonValue gives 0 for a number that does not fit an int, so this total counts as 0 and the
    // display is kept.
    QTest::newRow("total beyond 32 bits reads 0")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50),
                        progress(BKInstallThread::IdDownload, 5000000000LL, 10)}
        << 25 << "25%";
    // Here the total is valid and the received amount reads as 0, so the display does move, back
    // to 0 * 50 / 100 = 0.
    QTest::newRow("recv beyond 32 bits reads 0")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50),
                        progress(BKInstallThread::IdDownload, 100, 5000000000LL)}
        << 0 << "0%";
    QTest::newRow("fraction reads 0") << QStringList {m(BKInstallThread::IdDownload,
                                                        "{\"code\": 0, \"total\": 100, \"recv\": 50.5}")}
                                      << 0 << "0%";
    // A text is not a number, so the total reads as 0 and no progress is set. The bar stays in its
    // reset state, which differs from a value of 0 as in the row above.
    QTest::newRow("numbers as text read 0")
        << QStringList {m(BKInstallThread::IdDownload, "{\"code\": 0, \"total\": \"100\", \"recv\": 50}")} << reset
        << "0%";
    QTest::newRow("no code counts as success")
        << QStringList {m(BKInstallThread::IdDownload, "{\"total\": 10, \"recv\": 10}")} << 50 << "50%";
    // A code of the wrong kind reads as 0, so this is no failure and the progress applies: 50 + 1
    // * 50 / 2 = 75.
    QTest::newRow("code as text counts as 0")
        << QStringList {m(BKInstallThread::IdExtract, "{\"code\": \"-1\", \"total\": 2, \"recv\": 1}")} << 75 << "75%";
    QTest::newRow("fractional code counts as 0")
        << QStringList {m(BKInstallThread::IdExtract, "{\"code\": -0.5, \"total\": 2, \"recv\": 2}")} << 100 << "100%";
    QTest::newRow("not JSON, progress type: nothing to show")
        << QStringList {progress(BKInstallThread::IdDownload, 100, 50), m(BKInstallThread::IdDownload, "garbage")} << 25
        << "25%";
    // An array gives an empty object: no code means success, and no total means that nothing
    // changes.
    QTest::newRow("JSON array reads as empty object")
        << QStringList {m(BKInstallThread::IdExtract, "[0, 1, 2]")} << reset << "0%";
    QTest::newRow("update-info success ignored")
        << QStringList {m(BKInstallThread::IdUpdateInfo, Message(0))} << reset << "0%";
    // A type outside the known ones is dropped when its code is 0. With another code it would be a
    // failure, as the failure rows further down show.
    QTest::newRow("unknown types ignored")
        << QStringList {m(0, Message(0)), m(1005, "{\"code\": 0, \"total\": 2, \"recv\": 1}"), m(-7, "x"),
                        m(2002, "{}")}
        << reset << "0%";
    QTest::newRow("sequence, last wins") << QStringList {progress(BKInstallThread::IdDownload, 10, 5),
                                                         progress(BKInstallThread::IdDownload, 10, 10),
                                                         progress(BKInstallThread::IdExtract, 4, 1),
                                                         progress(BKInstallThread::IdExtract, 4, 3)}
                                         << 87 << "87%";
}

void tst_Window::messages()
{
    QFETCH(QStringList, sequence);
    QFETCH(int, bar);
    QFETCH(QString, label);
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    for (const QString &entry : sequence) {
        // Split at the first bar, which ends the number; further bars would stay in the message.
        const int split = entry.indexOf(QLatin1Char('|'));
        w->slt_netReqFinish(entry.left(split).toInt(), entry.mid(split + 1));
    }
    QCOMPARE(child<QProgressBar>("m_pPbDownload")->value(), bar);
    QCOMPARE(child<QLabel>("m_pLbProgress")->text(), label);
    // None of these is a failure or the completion.
    QVERIFY(w->isVisible());
    QVERIFY(!QApplication::activeModalWidget());
    // Messages do not turn the page by themselves: the window still offers the installation, so
    // these rows test the progress display alone.
    QCOMPARE(child<QPushButton>("m_pBtnInstall")->text(), QStringLiteral("立即安装"));
}

namespace {

// The yellow part of the bar as the X server shows it: the run of chunk-coloured pixels from
// the bar's left end along its middle row (the chunk's rounded ends reach it there).
int DrawnChunkWidth(QWidget *window, QProgressBar *bar)
{
    // Takes the pixels from the screen and not from the widget. Rendering the widget would draw it
    // afresh and hide a repaint that never happened.
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    const QRect place(bar->mapTo(window, QPoint(0, 0)), bar->size());
    const int y = place.center().y();
    int width = 0;
    for (int x = place.left(); x <= place.right(); ++x) {
        // The run ends at the first pixel with red below 0xD0 or blue above 0xB0. The chunk has
        // blue 0x4A and goes on; the groove has red 0xEB but blue 0xEB and stops it.
        const QColor c = shot.pixelColor(x, y);
        // #F9DD4A, and its blend with the groove's #EBEBEB at the anti-aliased end.
        if (c.red() < 0xD0 || c.blue() > 0xB0)
            break;
        ++width;
    }
    return width;
}

} // namespace

void tst_Window::barDrawnAtItsValue_data()
{
    QTest::addColumn<QList<int>>("percents"); // download percentages, one message each
    QTest::addColumn<int>("value");

    // QProgressBar repaints itself on a new value only when the change is wider than the
    // style's chunk (9 px; much wider with the Windows theme), while the style sheet draws one
    // chunk exactly as wide as the value: one step of 1 % was never drawn.
    QTest::newRow("one step of 1%") << QList<int> {20, 22} << 11;
    // Percentages rise by 2 because the download fills half the bar: 0, 2, ... 42 gives 0, 1, ...
    // 21.
    QList<int> climbing;
    for (int percent = 0; percent <= 42; percent += 2)
        climbing << percent;
    QTest::newRow("climbing by 1% to 21%") << climbing << 21;
    // The empty list selects the unpacking messages in the test: 100 of 100 downloaded gives 50,
    // then 2 of 100 unpacked gives 50 + 1 = 51.
    QTest::newRow("unpacking, one step") << QList<int> {} << 51;
}

void tst_Window::barDrawnAtItsValue()
{
    QFETCH(QList<int>, percents);
    QFETCH(int, value);
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The progress state as the install handler leaves it, without a worker.
    for (const char *name : {"m_pBtnClose", "m_pBtnInstall", "m_pCbAgree", "m_pLbProtocol", "m_pBtnCustom"})
        child(name)->hide();
    for (const char *name : {"pLbTip", "m_pPbDownload", "m_pLbProgress"})
        child(name)->show();
    // Set up by hand because a real start would bring a worker whose failure dialog would cover
    // the bar and close the window.
    auto *bar = child<QProgressBar>("m_pPbDownload");
    auto send = [w](int type, int total, int recv) {
        w->slt_netReqFinish(type, QStringLiteral("{\"code\": 0, \"total\": %1, \"recv\": %2}").arg(total).arg(recv));
        // Each message arrives on its own turn of the event loop, as from the worker.
        QCoreApplication::processEvents();
    };
    if (percents.isEmpty()) {
        send(BKInstallThread::IdDownload, 100, 100);
        send(BKInstallThread::IdExtract, 100, 2);
    }
    for (int percent : qAsConst(percents))
        send(BKInstallThread::IdDownload, 100, percent);
    QCOMPARE(bar->value(), value);
    QCOMPARE(child<QLabel>("m_pLbProgress")->text(), QStringLiteral("%1%").arg(value));

    // With a bar of 480 pixels at 11 % this is 52; at 720 pixels and 51 % it is 367.
    const int expected = bar->width() * value / 100;
    int drawn = -1;
    // Drawing on screen takes a moment, so the picture is taken again until it fits. The
    // assignment inside the condition keeps the last width for the failure message, and two pixels
    // are allowed for the blended end.
    QTRY_VERIFY2_WITH_TIMEOUT(qAbs((drawn = DrawnChunkWidth(w, bar)) - expected) <= 2,
                              qPrintable(QStringLiteral("the bar shows %1 px of %2 at %3%, drawn %4 px")
                                             .arg(expected)
                                             .arg(bar->width())
                                             .arg(value)
                                             .arg(drawn)),
                              3000);
}

void tst_Window::failureShowsDialogAndCloses_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("text");

    // The expected text is the message, a carriage return and the detail, whatever the order of
    // the members in the JSON.
    QTest::newRow("download failure")
        << BKInstallThread::IdDownload
        << Message(-1, ",\n    \"error\": \"Connection refused\",\n    \"message\": \"下载文件失败，请确认网络正常！\"")
        << QStringLiteral("下载文件失败，请确认网络正常！\rConnection refused");
    QTest::newRow("update info failure")
        << BKInstallThread::IdUpdateInfo
        << QStringLiteral(
               "{\"code\": -1, \"message\": \"获取更新信息错误，请联系客服！\", \"error\": \"Json解析失败\"}")
        << QStringLiteral("获取更新信息错误，请联系客服！\rJson解析失败");
    // The code is looked at before the type, so an unknown type with a code other than 0 is still
    // a failure. With neither message nor detail the dialog comes up empty.
    QTest::newRow("any non-zero code, any type") << 4242 << QStringLiteral("{\"code\": 7}") << QString();
    // A number and an array are not texts; both read as empty, just like missing members.
    QTest::newRow("members of the wrong kind read empty")
        << BKInstallThread::IdExtract << QStringLiteral("{\"code\": -1, \"message\": 5, \"error\": [\"x\"]}")
        << QString();
    // Each fact once: a detail that the message already says is not repeated.
    QTest::newRow("detail the message holds")
        << BKInstallThread::IdExtract
        << QStringLiteral(
               "{\"code\": -1, \"message\": \"安装包签名无效，请联系客服！\", \"error\": \"安装包签名无效\"}")
        << QStringLiteral("安装包签名无效，请联系客服！");
    QTest::newRow("no detail") << BKInstallThread::IdDownload
                               << QStringLiteral("{\"code\": -1, \"message\": \"下载文件失败，请确认网络正常！\"}")
                               << QStringLiteral("下载文件失败，请确认网络正常！");
    QTest::newRow("detail alone") << BKInstallThread::IdDownload
                                  << QStringLiteral("{\"code\": -1, \"error\": \"Connection refused\"}")
                                  << QStringLiteral("Connection refused");
    // Spaces, line break and angle brackets come through as they are: the text is neither trimmed
    // nor escaped.
    QTest::newRow("text kept as it is") << BKInstallThread::IdDownload
                                        << QStringLiteral(
                                               "{\"code\": -1, \"message\": \" a\\n<b>\", \"error\": \"b \"}")
                                        << QStringLiteral(" a\n<b>\rb ");
}

void tst_Window::failureShowsDialogAndCloses()
{
    QFETCH(int, type);
    QFETCH(QString, json);
    QFETCH(QString, text);
    DoduvEZUpDate *w = makeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));

    QString shown;
    // Starts as true, the value that fails below, so the test cannot pass if the callback never
    // ran.
    bool hadParent = true;
    bool windowOpenMeanwhile = false;
    WhenModal<BkUConfirmWnd>(m_polls.get(), [&](BkUConfirmWnd *dialog) {
        shown = DialogText(dialog);
        hadParent = dialog->parentWidget() != nullptr;
        windowOpenMeanwhile = w->isVisible();
        QTest::mouseClick(CancelButton(dialog), Qt::LeftButton);
    });
    // Blocks until the callback has dismissed the dialog. The window is open while the dialog is
    // up and closed when this call returns, although the dialog was cancelled.
    w->slt_netReqFinish(type, json);
    QCOMPARE(shown, text);
    QVERIFY(!hadParent);
    QVERIFY(windowOpenMeanwhile);
    QVERIFY(!w->isVisible());
}

void tst_Window::completionShowsFinishPage_data()
{
    // The result message may bring a version; without one the record must hold an empty version,
    // not the one written earlier.
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("desktopFolder");
    QTest::addColumn<QString>("note"); // what the page says about the shortcuts
    const QString both = QStringLiteral("已为您创建桌面与开始菜单快捷方式");
    QTest::newRow("worker's message") << Message(0) << QString() << true << both;
    QTest::newRow("with the package's version")
        << Message(0, ",\n    \"version\": \"1.0.25\"") << QStringLiteral("1.0.25") << true << both;
    // Text that is not JSON reads as an empty object, and a missing code counts as 0, so the
    // installation is taken as done.
    QTest::newRow("not JSON counts as success") << QStringLiteral("done!") << QString() << true << both;
    // No desktop folder, so no desktop shortcut: the page does not claim one.
    QTest::newRow("without a desktop folder")
        << Message(0) << QString() << false << QStringLiteral("已为您创建开始菜单快捷方式");
}

void tst_Window::completionShowsFinishPage()
{
    QFETCH(QString, json);
    QFETCH(QString, version);
    QFETCH(bool, desktopFolder);
    QFETCH(QString, note);
    // The finish page is checked at exact positions, which a small screen would shift.
    if (m_bounded)
        QSKIP("the screen bounds positions");
    if (!desktopFolder)
        QVERIFY(QDir(m_tmp->path() + QStringLiteral("/user/Desktop")).removeRecursively());
    DoduvEZUpDate *w = makeWindow();
    // Recorded after the window started in install mode: the version of an earlier
    // installation never outlives the next one.
    WriteInstallPath(QStringLiteral("/elsewhere/"), QStringLiteral("0.9"));
    // The window was built before the record was written, so it is in install mode and keeps the
    // folder from the program folder variable.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const QString folder = child<QLineEdit>("m_pEdtInstallPath")->text();
    // Puts a value into the bar first, so the finish page has a progress display to clear away.
    w->slt_netReqFinish(BKInstallThread::IdDownload, QStringLiteral("{\"code\": 0, \"total\": 10, \"recv\": 10}"));

    w->slt_netReqFinish(BKInstallThread::IdFinished, json);

    const bool at96 = m_scale->dpi == 96.0;
    auto *install = child<QPushButton>("m_pBtnInstall");
    QCOMPARE(install->text(), QStringLiteral("立即打开"));
    QVERIFY(install->isVisible());
    // The button moves up on this page: 273 * 1.5 = 409.5, cut to 409.
    QCOMPARE(install->pos(), at96 ? QPoint(210, 273) : QPoint(315, 409));
    QVERIFY(child("m_pBtnClose")->isVisible());
    QVERIFY(child("m_pLbTitleIcon")->isVisible());
    for (const char *gone : {"m_pPbDownload", "m_pLbProgress", "pLbTip", "m_pLbSplit"})
        QVERIFY2(!child(gone)->isVisible(), gone);
    auto *picture = child<QLabel>("m_pLbBackImg");
    // The picture grows from the banner's 323 units to the window's full height, which is why the
    // dividing line is hidden.
    QCOMPARE(picture->geometry(), QRect(0, 0, at96 ? 600 : 900, at96 ? 426 : 639));
    QCOMPARE(picture->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32),
             Picture(QStringLiteral(":/img/fulfill")));
    QCOMPARE(w->size(), at96 ? QSize(600, 426) : QSize(900, 639));
    qInfo("finish button at (%d, %d), %d x %d", install->x(), install->y(), install->width(), install->height());
    // The page's texts stand over the picture, the note saying only what was made.
    QCOMPARE(child<QLabel>("m_pLbFinishTitle")->text(), QStringLiteral("安装完成"));
    QCOMPARE(child<QLabel>("m_pLbFinishDetail")->text(), QStringLiteral("Hollyvane 已成功安装到您的电脑"));
    QCOMPARE(child<QLabel>("m_pLbFinishNote")->text(), note);
    for (const char *text : {"m_pLbFinishTitle", "m_pLbFinishDetail", "m_pLbFinishNote"})
        QVERIFY2(child(text)->isVisible(), text);

    // The desktop integration ran for the install folder, the record last, with the version beside it.
    QCOMPARE(ReadInstallPath(), folder);
    QCOMPARE(ReadInstalledVersion(), version);
    // The home folder was redirected in `init`, so this is the desktop on which the shortcut is
    // made. In the row without a desktop the listing is empty and the expected count 0.
    const QStringList desktop
        = QDir(m_tmp->path() + QStringLiteral("/user/Desktop")).entryList({"Hollyvane*"}, QDir::Files);
    QCOMPARE(desktop.size(), desktopFolder ? 1 : 0);
    // The start menu entry does not depend on the desktop folder, so it must exist in each row.
    QVERIFY(QDir(m_tmp->path() + QStringLiteral("/data/applications/Hollyvane")).exists());
}

void tst_Window::finishedButtonsCloseWithoutQuestion()
{
    for (const char *button : {"m_pBtnClose", "m_pBtnInstall"}) {
        // The previous round recorded its installation: start in install mode again.
        QFile::remove(InstallRecordLocation());
        DoduvEZUpDate *w = makeWindow();
        // Confirms that removing the record worked; otherwise the window would be in update mode
        // and the round would test something else.
        QVERIFY(!w->installThread());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->slt_netReqFinish(BKInstallThread::IdFinished, Message(0));
        bool asked = false;
        // Armed to catch a question that should not come. If one does, it is noted and dismissed,
        // so the click below returns instead of hanging.
        WhenModal<BkUConfirmWnd>(m_polls.get(), [&](BkUConfirmWnd *dialog) {
            asked = true;
            dialog->reject();
        });
        QTest::mouseClick(child(button), Qt::LeftButton);
        QVERIFY2(!w->isVisible(), button);
        // A question might also come up a little later. This gives the poll, which ticks each 20
        // ms, about ten more chances to see it.
        QTest::qWait(200);
        QVERIFY2(!asked, button);
        delete m_window;
    }
}

void tst_Window::drag()
{
    DoduvEZUpDate *w = makeWindow();
    // Away from the screen's corner, so that there is room to move.
    w->move(100, 100);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Read back after showing, because a window manager may place the window elsewhere; the checks
    // work with differences.
    const QPoint origin = w->pos();

    // Events are sent straight to a widget instead of moving the real cursor. A move carries no
    // button of its own, only the set of those held down, as in real mouse events.
    auto send = [](QWidget *target, QEvent::Type type, const QPoint &local, Qt::MouseButtons buttons) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };

    // A press on the banner reaches the window: the window follows the cursor.
    QWidget *banner = child("m_pLbBackImg");
    send(banner, QEvent::MouseButtonPress, QPoint(50, 60), Qt::LeftButton);
    send(w, QEvent::MouseMove, QPoint(80, 100), Qt::LeftButton);
    // The distance is counted from the press at (50, 60): 80 - 50 = 30 and 100 - 60 = 40. The
    // banner lies at (0, 0), so its coordinates and the window's are the same.
    QCOMPARE(w->pos(), origin + QPoint(30, 40));
    send(w, QEvent::MouseButtonRelease, QPoint(80, 100), Qt::NoButton);
    const QPoint dropped = w->pos();
    // After the release the starting point must be forgotten, so this move changes nothing.
    send(w, QEvent::MouseMove, QPoint(10, 10), Qt::NoButton);
    QCOMPARE(w->pos(), dropped);

    // A press on the install button is the button's own.
    send(child("m_pBtnInstall"), QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
    // The button took the press, so the window has no starting point and stays, although a mouse
    // button is held.
    send(w, QEvent::MouseMove, QPoint(300, 300), Qt::LeftButton);
    QCOMPARE(w->pos(), dropped);
    // Released far outside the button, so this does not count as a click and no reminder appears.
    send(child("m_pBtnInstall"), QEvent::MouseButtonRelease, QPoint(500, 500), Qt::NoButton);

    // (0, 0) means no drag.
    send(w, QEvent::MouseButtonPress, QPoint(0, 0), Qt::LeftButton);
    // The starting point (0, 0) doubles as the mark for no drag, so a press exactly there cannot
    // move the window.
    send(w, QEvent::MouseMove, QPoint(40, 40), Qt::LeftButton);
    QCOMPARE(w->pos(), dropped);
}

// On a screen smaller than the scaled window each x and y stops at the available width and
// height, except the line under the banner; the window's own size is not bounded.
void tst_Window::boundedBySmallScreen()
{
    if (!m_bounded)
        QSKIP("needs a screen smaller than the scaled window (test window.window.small_screen)");
    const QSize screen = m_scale->screenSize;
    // First scaled, then limited. At 144 DPI on a screen 640 wide, 564 becomes 846 and is cut to
    // 640, while 60 becomes 90 and stays.
    auto X = [&](int v) { return qMin(sc(v), screen.width()); };
    auto Y = [&](int v) { return qMin(sc(v), screen.height()); };
    // Without this the banner's limited height would equal its full one, and the line's position
    // below would not show that it is exempt.
    QVERIFY2(sc(323) > screen.height(), "the screen must be lower than the banner");

    DoduvEZUpDate *w = makeWindow();
    QCOMPARE(w->size(), QSize(sc(600), sc(426)));
    QCOMPARE(child("m_pLbBackImg")->size(), QSize(X(600), Y(323)));
    // The line keeps the scaled 323 and so lies below the screen's height, away from the banner
    // that was cut short.
    QCOMPARE(child("m_pLbSplit")->pos(), QPoint(0, sc(323)));
    const struct
    {
        const char *name;
        int x;
        int y;
    } places[] = {{"m_pLbTitleIcon", 14, 14},     {"m_pBtnClose", 564, 14},      {"pLbTip", 60, 353},
                  {"m_pLbProgress", 490, 353},    {"m_pPbDownload", 60, 388},    {"m_pBtnInstall", 211, 305},
                  {"m_pCbAgree", 30, 380},        {"m_pLbProtocol", 160, 380},   {"m_pBtnCustom", 484, 378},
                  {"m_pEdtInstallPath", 30, 414}, {"m_pBtnSelectPath", 502, 414}};
    for (const auto &place : places)
        QCOMPARE(child(place.name)->pos(), QPoint(X(place.x), Y(place.y)));
    // Names the clearest case outright: the screen must be narrow enough for the close button's x
    // to reach the limit.
    QCOMPARE(child("m_pBtnClose")->x(), screen.width());

    // The panel asks for a window as tall as the screen allows, but the style sheet's minimum
    // height of the window wins.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->size(), QSize(sc(600), sc(426)));
    QTest::mouseClick(child("m_pBtnCustom"), Qt::LeftButton);
    // Whichever is larger applies. On a screen lower than the window's scaled 426 units, the
    // panel's height is cut to the screen and the minimum takes over, so the size does not change.
    QCOMPARE(w->size(), QSize(sc(600), qMax(Y(466), sc(426))));
}

QTEST_MAIN(tst_Window)
#include "tst_window.moc"
