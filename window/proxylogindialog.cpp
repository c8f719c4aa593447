/*
 * Asks the user for a proxy's user name and password in a modal dialog and hands the entries back
 * through pointers. AskProxyLogin is the entry for callers on other threads: it moves the question
 * to the application's thread and blocks until it is answered. There ask builds a new dialog for
 * the one question, runs it and deletes it. The caller's strings are written only when the dialog
 * was accepted.
 */
#include "window/proxylogindialog.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "window/dialogframe.h"
#include "window/dpiscale.h"
#include "window/texts.h"

namespace {

// The message's and the fields' rules between the shared frame's and the buttons'; pixel values
// for 96 DPI, scaled once when the dialog is built.
const char kOwnRules[] = R"(#text {
    font-size: 14px;
    color: white;
}
QLineEdit {
    min-height: 32px;
    max-height: 32px;
    border-radius: 6px;
    padding-left: 8px;
    font-size: 14px;
    color: white;
    background-color: #383C4C;
    border: 1px solid #616573;
}
)";

} // namespace

ProxyLoginDialog::ProxyLoginDialog(QWidget *parent)
    : QDialog(parent)
{
    // Sizes follow the primary screen at construction; a dialog that is moved to another screen
    // later keeps them.
    const DpiScale S(QGuiApplication::primaryScreen());
    DialogFrame::Prepare(this, S);

    QLabel *pLbTitle = DialogFrame::NewTitle(WindowTexts::ProxyLoginTitle(), this);

    m_pLbText = new QLabel(this);
    // The object name is what the "#text" rule in kOwnRules selects; renaming it loses the font
    // size and colour.
    m_pLbText->setObjectName(QStringLiteral("text"));
    m_pLbText->setAlignment(Qt::AlignCenter);
    m_pLbText->setWordWrap(true);

    m_pEdtUser = new QLineEdit(this);
    m_pEdtUser->setObjectName(QStringLiteral("m_pEdtUser"));
    m_pEdtUser->setPlaceholderText(WindowTexts::ProxyUser());
    m_pEdtUser->setAccessibleName(WindowTexts::ProxyUser());

    m_pEdtPassword = new QLineEdit(this);
    m_pEdtPassword->setObjectName(QStringLiteral("m_pEdtPassword"));
    m_pEdtPassword->setEchoMode(QLineEdit::Password);
    m_pEdtPassword->setPlaceholderText(WindowTexts::ProxyPassword());
    m_pEdtPassword->setAccessibleName(WindowTexts::ProxyPassword());

    QPushButton *pBtnDo = nullptr;
    QWidget *pBtnGroup = DialogFrame::NewButtonRow(this, S, &pBtnDo);
    // Enter in either field presses this button.
    pBtnDo->setDefault(true);

    auto *pFields = new QWidget(this);
    auto *pFieldsLayout = new QVBoxLayout(pFields);
    pFieldsLayout->setContentsMargins(S.Scale(30), 0, S.Scale(30), 0);
    pFieldsLayout->setSpacing(S.Scale(10));
    pFieldsLayout->addWidget(m_pEdtUser, 0);
    pFieldsLayout->addWidget(m_pEdtPassword, 0);

    // As BkUConfirmWnd: no layout on the dialog, the frame at its top-left corner.
    auto *pFrame = new QWidget(this);
    pFrame->setObjectName(QStringLiteral("frame"));
    auto *pFrameLayout = new QVBoxLayout(pFrame);
    pFrameLayout->setContentsMargins(0, 0, 0, 0);
    pFrameLayout->setSpacing(0);
    pFrameLayout->addWidget(pLbTitle, 0);
    // The only item with a stretch factor, so the message takes the height the fixed rows leave
    // over.
    pFrameLayout->addWidget(m_pLbText, 1);
    pFrameLayout->addWidget(pFields, 0);
    pFrameLayout->addSpacing(S.Scale(16));
    pFrameLayout->addWidget(pBtnGroup, 0);
    pFrameLayout->addSpacing(S.Scale(20));

    setStyleSheet(S.ScaleStyleSheet(DialogFrame::StyleSheet("ProxyLoginDialog", kOwnRules)));
    setAccessibleName(WindowTexts::ProxyLoginTitle());
}

ProxyLoginDialog::~ProxyLoginDialog() = default;

// Puts the cursor where typing is needed: in the user name while that is empty, otherwise in the
// password. With a user name passed to ask, the user can type the password at once.
void ProxyLoginDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    (m_pEdtUser->text().isEmpty() ? m_pEdtUser : m_pEdtPassword)->setFocus();
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

// `user` and `password` must not be null: `*user` is read to fill the field, and both are written
// on acceptance. After a cancel they keep their old values.
bool ProxyLoginDialog::ask(const QString &proxy, QString *user, QString *password, QWidget *parent)
{
    // As BkUConfirmWnd::ask: a parent destroyed inside exec takes the dialog with it.
    QPointer<ProxyLoginDialog> dialog = new ProxyLoginDialog(parent);
    const QString text = WindowTexts::ProxyLoginText(proxy);
    dialog->m_pLbText->setText(text);
    dialog->setAccessibleDescription(text);
    dialog->m_pEdtUser->setText(*user);
    // The order matters: exec runs an event loop in which the dialog may be destroyed, so the
    // pointer is tested after it returns and before the fields are read.
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    if (accepted) {
        *user = dialog->m_pEdtUser->text();
        *password = dialog->m_pEdtPassword->text();
    }
    // Deleting a null pointer does nothing, so this also holds when the parent has already taken
    // the dialog.
    delete dialog;
    return accepted;
}

// Returns false without asking when there is no application object or it is not a QApplication,
// since widgets need one.
bool AskProxyLogin(const QString &proxy, QString *user, QString *password)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!qobject_cast<QApplication *>(application))
        return false;
    bool accepted = false;
    // Captures by reference, which holds because both paths below finish the call before this
    // function returns.
    const auto show = [&] { accepted = ProxyLoginDialog::ask(proxy, user, password, QApplication::activeWindow()); };
    // A blocking queued call to the caller's own thread would deadlock, so on the application's
    // thread the question is asked directly.
    if (QThread::currentThread() == application->thread())
        show();
    else
        QMetaObject::invokeMethod(application, show, Qt::BlockingQueuedConnection);
    return accepted;
}
