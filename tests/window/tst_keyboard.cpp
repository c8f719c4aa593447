#include "resources/resources.h"
#include "tests/window/namedchild.h"
#include "window/bkuconfirmwnd.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"
#include "window/tiptext.h"
#include "worker/bkinstallthread.h"

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "hollyvane/config.h"

namespace {

// A worker that does nothing: the window's progress and finish pages without an installation.
class IdleWorker : public BKInstallThread
{
public:
    using BKInstallThread::BKInstallThread;

protected:
    void run() override { }
};

// What the X screen shows of `area` of `window` once it has painted.
QImage Screenshot(QWidget *window, const QRect &area)
{
    QTest::qWait(100);
    return QGuiApplication::primaryScreen()
        ->grabWindow(window->winId(), area.x(), area.y(), area.width(), area.height())
        .toImage();
}

// The controls of the install page with the custom-install panel open, in reading order.
const char *const kReadingOrder[] = {"m_pBtnClose",  "m_pBtnInstall", "m_pCbAgree",        "m_pLbService",
                                     "m_pLbPrivacy", "m_pBtnCustom",  "m_pEdtInstallPath", "m_pBtnSelectPath"};

} // namespace

// The installer window from the keyboard alone, with the style sheet installed as the program
// does, at the DPI of the test's screen.
class tst_Keyboard : public QObject
{
    Q_OBJECT
public slots:
    void openedUrl(const QUrl &url) { m_openedUrls.append(url); }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tabFollowsReadingOrder();
    void focusFrameOnEveryControl();
    void keysActivate_data();
    void keysActivate();
    void escapeAsksBeforeLeaving_data();
    void escapeAsksBeforeLeaving();
    void namesForAssistiveTechnology();
    void dialogReadsAsItsMessage();

private:
    DoduvEZUpDate *showWindow();
    template <typename T = QWidget>
    T *child(const char *name)
    {
        return NamedChild<T>(m_window, name);
    }

    std::unique_ptr<QTemporaryDir> m_tmp;
    QPointer<DoduvEZUpDate> m_window;
    QList<QUrl> m_openedUrls;
};

void tst_Keyboard::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovazevere"));
    InitResources();
    InstallApplicationStyle(qApp, DpiScale(QGuiApplication::primaryScreen()));
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openedUrl");
}

void tst_Keyboard::init()
{
    // Install mode: no record in this empty configuration folder.
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_tmp->path()));
    qputenv("ProgramFiles", QFile::encodeName(m_tmp->path()));
    m_openedUrls.clear();
}

void tst_Keyboard::cleanup()
{
    delete m_window;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<BkUConfirmWnd *>(widget))
            widget->deleteLater();
    }
    QCoreApplication::processEvents();
    m_tmp.reset();
}

// The window, active, with the custom-install panel open (so that every control shows) and the
// focus on the window itself, as at the start.
DoduvEZUpDate *tst_Keyboard::showWindow()
{
    m_window = new DoduvEZUpDate([](const QString &installPath) { return new IdleWorker(installPath); });
    m_window->show();
    m_window->activateWindow();
    if (!QTest::qWaitForWindowActive(m_window))
        qWarning("the window did not become active");
    child<QPushButton>("m_pBtnCustom")->click();
    m_window->setFocus();
    QCoreApplication::processEvents();
    return m_window;
}

void tst_Keyboard::tabFollowsReadingOrder()
{
    DoduvEZUpDate *w = showWindow();
    QCOMPARE(QApplication::focusWidget(), w);
    QStringList order;
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QStringList expected;
    for (const char *name : kReadingOrder)
        expected << QLatin1String(name);
    expected << expected.first(); // round again
    QCOMPARE(order, expected);

    // Backwards the same way.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("m_pBtnSelectPath"));
}

// Each control looks different with the keyboard focus than without, keeps its size, and the
// difference lies within the control's own area (its frame, not a neighbour's).
void tst_Keyboard::focusFrameOnEveryControl()
{
    DoduvEZUpDate *w = showWindow();
    for (const char *name : kReadingOrder) {
        QWidget *control = child(name);
        const QRect area = QRect(control->mapTo(w, QPoint(0, 0)), control->size()).adjusted(-2, -2, 2, 2);
        w->setFocus();
        QCoreApplication::processEvents();
        const QImage unfocused = Screenshot(w, area);
        const QSize size = control->size();

        control->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QVERIFY2(control->hasFocus(), name);
        const QImage focused = Screenshot(w, area);
        if (qEnvironmentVariableIsSet("HV_FOCUS_SHOTS"))
            focused.save(QStringLiteral("%1/%2.png").arg(qEnvironmentVariable("HV_FOCUS_SHOTS"), QLatin1String(name)));
        QCOMPARE(control->size(), size);

        int changed = 0;
        for (int y = 0; y < focused.height(); ++y) {
            for (int x = 0; x < focused.width(); ++x) {
                if (focused.pixel(x, y) != unfocused.pixel(x, y))
                    ++changed;
            }
        }
        // At least a line of pixels down the control's side.
        QVERIFY2(changed >= control->height(),
                 qPrintable(QStringLiteral("%1: %2 pixels change with the focus").arg(name).arg(changed)));
        qInfo("%s: %d pixels change with the focus", name, changed);
    }
}

void tst_Keyboard::keysActivate_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    const struct
    {
        const char *name;
        int key;
    } keys[] = {{"Space", Qt::Key_Space}, {"Enter", Qt::Key_Return}, {"keypad Enter", Qt::Key_Enter}};
    for (const auto &key : keys) {
        for (const char *control : {"m_pCbAgree", "m_pBtnCustom", "m_pBtnInstall"})
            QTest::addRow("%s on %s", key.name, control) << QString::fromLatin1(control) << key.key;
    }
    QTest::newRow("Enter on the first link") << QStringLiteral("m_pLbService") << int(Qt::Key_Return);
    QTest::newRow("Enter on the second link") << QStringLiteral("m_pLbPrivacy") << int(Qt::Key_Return);
}

void tst_Keyboard::keysActivate()
{
    QFETCH(QString, control);
    QFETCH(int, key);
    DoduvEZUpDate *w = showWindow();
    // From the window to the control, with Tab as a user would.
    while (QApplication::focusWidget()->objectName() != control) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != w);
    }
    QWidget *focused = QApplication::focusWidget();
    auto *agree = child<QCheckBox>("m_pCbAgree");
    auto *edit = child("m_pEdtInstallPath");

    QTest::keyClick(focused, Qt::Key(key));
    if (control == QLatin1String("m_pCbAgree")) {
        QVERIFY(agree->isChecked());
    } else if (control == QLatin1String("m_pBtnCustom")) {
        QVERIFY(!edit->isVisible()); // the panel was open: now closed
    } else if (control == QLatin1String("m_pBtnInstall")) {
        // The box is not ticked: the reminder.
        QCOMPARE(w->findChildren<TipText *>().size(), 1);
    } else {
        const QString url = control == QLatin1String("m_pLbService") ? QStringLiteral(HOLLYVANE_SERVICE_AGREEMENT_URL)
                                                                     : QStringLiteral(HOLLYVANE_PRIVACY_URL);
        QCOMPARE(m_openedUrls, QList<QUrl>({QUrl(url)}));
    }
}

void tst_Keyboard::escapeAsksBeforeLeaving_data()
{
    QTest::addColumn<QString>("focus"); // empty: the window itself
    QTest::addColumn<bool>("confirm");
    QTest::newRow("window, cancel") << QString() << false;
    QTest::newRow("window, confirm") << QString() << true;
    QTest::newRow("check box, cancel") << QStringLiteral("m_pCbAgree") << false;
    QTest::newRow("link, cancel") << QStringLiteral("m_pLbPrivacy") << false;
    QTest::newRow("folder field, confirm") << QStringLiteral("m_pEdtInstallPath") << true;
}

void tst_Keyboard::escapeAsksBeforeLeaving()
{
    QFETCH(QString, focus);
    QFETCH(bool, confirm);
    DoduvEZUpDate *w = showWindow();
    QWidget *target = focus.isEmpty() ? static_cast<QWidget *>(w) : child(focus.toLatin1().constData());
    target->setFocus(Qt::TabFocusReason);

    QString asked;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&]() {
        auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        asked = dialog->findChild<QLabel *>(QStringLiteral("text"))->text();
        if (confirm) {
            // Enter activates the focused button: Tab to "确定" first (the dialog starts on "取消").
            auto *confirmButton = dialog->findChild<QPushButton *>(QStringLiteral("btnDo"));
            confirmButton->setFocus(Qt::TabFocusReason);
            QTest::keyClick(confirmButton, Qt::Key_Return);
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
    });
    poll.start(20);
    QTest::keyClick(target, Qt::Key_Escape);
    QCOMPARE(asked, QStringLiteral("确定要取消安装并退出吗?"));
    QCOMPARE(w->isVisible(), !confirm);
}

// Every control and the progress bar carry a name; the pictures that say nothing carry none.
void tst_Keyboard::namesForAssistiveTechnology()
{
    DoduvEZUpDate *w = showWindow();
    const struct
    {
        const char *name;
        const char *accessibleName;
    } named[] = {{"m_pBtnClose", "关闭"},
                 {"m_pBtnInstall", "立即安装"},
                 {"m_pCbAgree", "我已仔细阅读并同意"},
                 {"m_pLbService", "《许可及服务协议》"},
                 {"m_pLbPrivacy", "《隐私保护指引》"},
                 {"m_pBtnCustom", "自定义安装"},
                 {"m_pEdtInstallPath", "安装路径"},
                 {"m_pBtnSelectPath", "浏览"},
                 {"m_pPbDownload", "安装进度"},
                 {"m_pLbTitleIcon", "Hollyvane"}};
    for (const auto &entry : named) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(child(entry.name));
        QVERIFY2(item, entry.name);
        QCOMPARE(item->text(QAccessible::Name), QString::fromUtf8(entry.accessibleName));
    }
    // A description where the name is not enough.
    for (const char *described : {"m_pBtnClose", "m_pCbAgree", "m_pLbService", "m_pEdtInstallPath", "m_pBtnCustom"}) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(child(described));
        QVERIFY2(!item->text(QAccessible::Description).isEmpty(), described);
    }
    // The agreement links are links, opened by their press action too.
    for (const char *link : {"m_pLbService", "m_pLbPrivacy"}) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(child(link));
        QCOMPARE(item->role(), QAccessible::Link);
        QVERIFY(item->actionInterface());
        item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    }
    QCOMPARE(m_openedUrls,
             QList<QUrl>(
                 {QUrl(QStringLiteral(HOLLYVANE_SERVICE_AGREEMENT_URL)), QUrl(QStringLiteral(HOLLYVANE_PRIVACY_URL))}));
    QVERIFY(QAccessible::queryAccessibleInterface(child("m_pCbAgree"))
                ->text(QAccessible::Description)
                .contains(QStringLiteral("《隐私保护指引》")));
    for (const char *picture : {"m_pLbBackImg", "m_pLbSplit"}) {
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(child(picture));
        QVERIFY2(item->text(QAccessible::Name).isEmpty(), picture);
    }
    // The progress bar's value is readable.
    auto *bar = child<QProgressBar>("m_pPbDownload");
    bar->show();
    w->slt_netReqFinish(BKInstallThread::IdDownload, QStringLiteral("{\"code\": 0, \"total\": 100, \"recv\": 50}"));
    QAccessibleInterface *barItem = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(barItem->valueInterface());
    QCOMPARE(barItem->valueInterface()->currentValue().toInt(), 25);
}

// The error dialog reads as its title and its message (the events that announce it and the
// status line are checked through AT-SPI, tests/a11y: Qt sends them only to a listener).
void tst_Keyboard::dialogReadsAsItsMessage()
{
    QString name;
    QString description;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&]() {
        auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(dialog);
        name = item->text(QAccessible::Name);
        description = item->text(QAccessible::Description);
        dialog->reject();
    });
    poll.start(20);
    BkUConfirmWnd::ask(QStringLiteral("安装包签名无效，请联系客服！"), nullptr);
    QCOMPARE(name, QStringLiteral("提示"));
    QCOMPARE(description, QStringLiteral("安装包签名无效，请联系客服！"));
}

QTEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
