/*
 * Shows the proxy login dialog for real and answers it from inside its own modal event loop. Since
 * asking blocks until the dialog closes, each test first arms WhenDialogShown(), whose timer fires
 * within that loop and hands the visible dialog to a callback. The callback inspects, fills and
 * closes it, and the test then checks the returned answer and the user name and password passed by
 * pointer. The last test asks from a second thread while the GUI thread keeps its event loop
 * running.
 */
#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <functional>

#include "window/proxylogindialog.h"

namespace {

// Runs `action` on the modal dialog as soon as its event loop shows it; after 30 s without one,
// whatever modal widget there is gets rejected and `*timedOut` tells why.
void WhenDialogShown(const std::function<void(ProxyLoginDialog *)> &action, bool *timedOut)
{
    // Both objects must outlive this function, as the timer fires only after it has returned. The
    // callback captures the `timedOut` pointer as well, so the caller's variable has to live until
    // the dialog is closed.
    auto *poll = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    *timedOut = false;
    QObject::connect(poll, &QTimer::timeout, [=]() {
        // Null when no modal widget is up or when it is of another class; both count as not shown
        // yet.
        auto *dialog = qobject_cast<ProxyLoginDialog *>(QApplication::activeModalWidget());
        const bool shown = dialog && dialog->isVisible();
        if (!shown && clock->elapsed() < 30000)
            return;
        // Stopped before the action runs, because simulated input can process events and a further
        // tick would start the action again. The timer is deleted later since its own signal is
        // still being delivered.
        poll->stop();
        poll->deleteLater();
        delete clock;
        if (shown) {
            action(dialog);
        } else {
            *timedOut = true;
            // Closing whatever dialog is in the way lets the blocked caller return and report the
            // timeout.
            if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                modal->reject();
        }
    });
    poll->start(20);
}

// Compares the whole text, including any '&' of a shortcut key, and returns null if no button
// matches.
QPushButton *Button(QWidget *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// The question for a proxy's credentials, shown for real and answered with the keyboard and
// the buttons.
class tst_ProxyLoginDialog : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void namesForAssistiveTechnology();
    void asksFromTheWorkerThread();
};

void tst_ProxyLoginDialog::answers_data()
{
    QTest::addColumn<QString>("how"); // "确定", "取消" or "Esc"
    QTest::addColumn<bool>("accepted");

    QTest::newRow("确定") << QStringLiteral("确定") << true;
    // The key goes to the password field, so this row covers accepting without touching a button.
    QTest::newRow("Enter") << QStringLiteral("Enter") << true;
    QTest::newRow("取消") << QStringLiteral("取消") << false;
    QTest::newRow("Esc") << QStringLiteral("Esc") << false;
}

void tst_ProxyLoginDialog::answers()
{
    QFETCH(QString, how);
    QFETCH(bool, accepted);

    // The user name known so far stands in its field; the typing goes to the password.
    QString user = QStringLiteral("hv");
    // Differs from what is typed, so a cancelled dialog that still wrote its fields back would be
    // noticed.
    QString password = QStringLiteral("before");
    bool timedOut = false;
    WhenDialogShown(
        [&](ProxyLoginDialog *dialog) {
            auto *userField = dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtUser"));
            auto *passwordField = dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtPassword"));
            QVERIFY(userField && passwordField);
            QCOMPARE(userField->text(), QStringLiteral("hv"));
            QCOMPARE(passwordField->echoMode(), QLineEdit::Password);
            // Replaces the known name, which shows that the edited text is returned and not the
            // one passed in. The backslash and the blank in the password must survive as they are.
            userField->setText(QStringLiteral("DOMAIN\\hv"));
            QTest::keyClicks(passwordField, QStringLiteral("s3 cret"));
            if (how == QLatin1String("Esc"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (how == QLatin1String("Enter"))
                QTest::keyClick(passwordField, Qt::Key_Return);
            else
                Button(dialog, how)->click();
        },
        &timedOut);
    const bool result = ProxyLoginDialog::ask(QStringLiteral("127.0.0.1:3128"), &user, &password, nullptr);
    // Checked first, since a dialog that never appeared would otherwise look like a wrong answer.
    QVERIFY2(!timedOut, "the dialog did not appear");
    QCOMPARE(result, accepted);
    // Both values change together on acceptance and keep their old contents on cancelling.
    QCOMPARE(user, accepted ? QStringLiteral("DOMAIN\\hv") : QStringLiteral("hv"));
    QCOMPARE(password, accepted ? QStringLiteral("s3 cret") : QStringLiteral("before"));
}

void tst_ProxyLoginDialog::namesForAssistiveTechnology()
{
    // Empty on purpose: the focus check below depends on no name being known.
    QString user;
    QString password;
    bool timedOut = false;
    WhenDialogShown(
        [&](ProxyLoginDialog *dialog) {
            QCOMPARE(dialog->accessibleName(), QStringLiteral("代理服务器登录"));
            QCOMPARE(dialog->accessibleDescription(), QStringLiteral("代理服务器 proxy.example:8080 需要用户名和密码"));
            QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtUser"))->accessibleName(),
                     QStringLiteral("用户名"));
            QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtPassword"))->accessibleName(),
                     QStringLiteral("密码"));
            // Without a user name known, the typing starts in its field.
            QCOMPARE(dialog->focusWidget(), dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtUser")));
            QVERIFY(Button(dialog, QStringLiteral("确定")) && Button(dialog, QStringLiteral("取消")));
            // Ends the modal loop, so ask() returns false as expected below.
            dialog->reject();
        },
        &timedOut);
    QVERIFY(!ProxyLoginDialog::ask(QStringLiteral("proxy.example:8080"), &user, &password, nullptr));
    QVERIFY2(!timedOut, "the dialog did not appear");
}

// The install worker asks from its own thread and waits; the dialog runs on the GUI thread.
void tst_ProxyLoginDialog::asksFromTheWorkerThread()
{
    QString user;
    QString password;
    bool accepted = false;
    QThread *guiThreadSeen = nullptr;
    bool timedOut = false;
    WhenDialogShown(
        [&](ProxyLoginDialog *dialog) {
            // A widget belongs to the thread that created it, so this tells where the dialog was
            // made.
            guiThreadSeen = dialog->thread();
            dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtUser"))->setText(QStringLiteral("hv"));
            dialog->findChild<QLineEdit *>(QStringLiteral("m_pEdtPassword"))->setText(QStringLiteral("pw"));
            dialog->accept();
        },
        &timedOut);
    QThread *worker
        = QThread::create([&] { accepted = AskProxyLogin(QStringLiteral("127.0.0.1:3128"), &user, &password); });
    worker->start();
    // Keeps processing events while it waits. A plain worker->wait() would block the GUI thread,
    // the dialog could not run there, and neither thread would get any further.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
    delete worker;
    QVERIFY2(!timedOut, "the dialog did not appear");
    QCOMPARE(guiThreadSeen, QCoreApplication::instance()->thread());
    QVERIFY(accepted);
    // Read only after the worker has finished, so the variables need no lock.
    QCOMPARE(user, QStringLiteral("hv"));
    QCOMPARE(password, QStringLiteral("pw"));
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(tst_ProxyLoginDialog)
#include "tst_proxylogindialog.moc"
