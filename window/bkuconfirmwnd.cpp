#include "bkuconfirmwnd.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/dpiscale.h"
#include "window/texts.h"

namespace {

// Pixel values for 96 DPI; scaled once when the dialog is built.
const char kStyleSheet[] = R"(BkUConfirmWnd {
    background-color: transparent;
}
#frame {
    min-width: 340px;
    max-width: 340px;
    min-height: 300px;
    max-height: 300px;
    background-color: #454957;
    border-radius: 14px;
}
#title {
    font-size: 18px;
    color: #949FAB;
    min-width: 340px;
    min-height: 54px;
    max-height: 54px;
    border-top-left-radius: 14px;
    border-top-right-radius: 14px;
    background-color: #383C4C;
}
#text {
    font-size: 20px;
    color: white;
}
#btngroup {
    max-height: 45px;
}
QPushButton {
    min-width: 130px;
    max-width: 130px;
    min-height: 42px;
    max-height: 42px;
    border-radius: 20px;
    font-size: 14px;
    background-color: #616573;
    color: #ABAEB8;
}
#btnDo {
    background-color: #FF595A;
    color: white;
}
)";

} // namespace

BkUConfirmWnd::BkUConfirmWnd(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    const DpiScale S(QGuiApplication::primaryScreen());
    resize(S.ScaleX(340), S.ScaleY(300));

    auto *pLbTitle = new QLabel(WindowTexts::DialogTitle(), this);
    pLbTitle->setObjectName(QStringLiteral("title"));
    pLbTitle->setAlignment(Qt::AlignCenter);

    auto *pLbText = new QLabel(WindowTexts::DialogInitialText(), this);
    pLbText->setObjectName(QStringLiteral("text"));
    pLbText->setAlignment(Qt::AlignCenter);
    pLbText->setWordWrap(true);

    auto *pBtnCancel = new QPushButton(WindowTexts::Cancel(), this);
    auto *pBtnDo = new QPushButton(WindowTexts::Confirm(), this);
    pBtnDo->setObjectName(QStringLiteral("btnDo"));

    auto *pBtnGroup = new QWidget(this);
    pBtnGroup->setObjectName(QStringLiteral("btngroup"));
    auto *pBtnLayout = new QHBoxLayout(pBtnGroup);
    pBtnLayout->setContentsMargins(0, 0, 0, 0);
    pBtnLayout->setSpacing(S.Scale(20));
    pBtnLayout->addWidget(new QWidget(pBtnGroup), 0);
    pBtnLayout->addWidget(pBtnCancel, 0);
    pBtnLayout->addWidget(pBtnDo, 0);
    pBtnLayout->addWidget(new QWidget(pBtnGroup), 0);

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

    setStyleSheet(S.ScaleStyleSheet(QString::fromUtf8(kStyleSheet)));

    m_pLbText = pLbText;
    // Assistive technology reads the dialog as its title and its message.
    setAccessibleName(WindowTexts::DialogTitle());

    connect(pBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(pBtnDo, &QPushButton::clicked, this, &QDialog::accept);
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
