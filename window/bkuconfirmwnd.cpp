#include "bkuconfirmwnd.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/dialogframe.h"
#include "window/dpiscale.h"
#include "window/texts.h"

namespace {

// The message's rules between the shared frame's and the buttons'; pixel values for 96 DPI,
// scaled once when the dialog is built.
const char kOwnRules[] = R"(#text {
    font-size: 20px;
    color: white;
}
)";

} // namespace

BkUConfirmWnd::BkUConfirmWnd(QWidget *parent)
    : QDialog(parent)
{
    const DpiScale S(QGuiApplication::primaryScreen());
    DialogFrame::Prepare(this, S);

    QLabel *pLbTitle = DialogFrame::NewTitle(WindowTexts::DialogTitle(), this);

    auto *pLbText = new QLabel(WindowTexts::DialogInitialText(), this);
    pLbText->setObjectName(QStringLiteral("text"));
    pLbText->setAlignment(Qt::AlignCenter);
    pLbText->setWordWrap(true);

    QWidget *pBtnGroup = DialogFrame::NewButtonRow(this, S);

    // The dialog has no layout: the frame sits at its top-left corner and gets its size from
    // its own layout and the style sheet.
    auto *pFrame = new QWidget(this);
    pFrame->setObjectName(QStringLiteral("frame"));
    auto *pFrameLayout = new QVBoxLayout(pFrame);
    pFrameLayout->setContentsMargins(0, 0, 0, 0);
    pFrameLayout->setSpacing(0);
    pFrameLayout->addWidget(pLbTitle, 0);
    pFrameLayout->addWidget(pLbText, 0);
    pFrameLayout->addWidget(pBtnGroup, 0);
    pFrameLayout->addSpacing(S.Scale(20));

    setStyleSheet(S.ScaleStyleSheet(DialogFrame::StyleSheet("BkUConfirmWnd", kOwnRules)));

    m_pLbText = pLbText;
    // Assistive technology reads the dialog as its title and its message.
    setAccessibleName(WindowTexts::DialogTitle());
}

BkUConfirmWnd::~BkUConfirmWnd() = default;

void BkUConfirmWnd::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // As a message box does: a screen reader reads the dialog out when it appears.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

int BkUConfirmWnd::ask(const QString &text, QWidget *parent)
{
    // Owned by the parent while it runs, so it must not live on this stack: a parent that
    // is destroyed inside exec's event loop takes the dialog with it, and a stack object
    // would then be destroyed twice. QPointer sees that; exec then reports a rejection.
    QPointer<BkUConfirmWnd> dialog = new BkUConfirmWnd(parent);
    dialog->m_pLbText->setText(text);
    dialog->setAccessibleDescription(text);
    const int result = dialog->exec();
    delete dialog;
    return result;
}
