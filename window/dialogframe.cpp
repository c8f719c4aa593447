/*
 * Supplies the common parts from which a dialog assembles itself. Style rules find the widgets by
 * the object names set here, so a name and its rule must change together. The sheet's pixel values
 * stay at 96 DPI for the caller to scale, whereas Prepare and NewButtonRow scale their own numbers
 * through S.
 */
#include "window/dialogframe.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "window/dpiscale.h"
#include "window/texts.h"

namespace {

// Equal minimum and maximum fix the frame at 340 x 300, the size Prepare gives the dialog. The
// title repeats the 14px top radii because its own background would otherwise fill the rounded
// corners.
const char kFrameRules[] = R"(#frame {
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
)";

const char kButtonRules[] = R"(#btngroup {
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

namespace DialogFrame {

// The class name serves as a type selector, so it must be the dialog's Qt class name.
QString StyleSheet(const char *className, const char *ownRules)
{
    return QString::fromUtf8(className) + QStringLiteral(" {\n    background-color: transparent;\n}\n")
        + QString::fromUtf8(kFrameRules) + QString::fromUtf8(ownRules) + QString::fromUtf8(kButtonRules);
}

void Prepare(QDialog *dialog, const DpiScale &S)
{
    // Call before the dialog is shown, as setWindowFlags hides a visible widget.
    dialog->setWindowFlags(dialog->windowFlags() | Qt::FramelessWindowHint);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    dialog->resize(S.ScaleX(340), S.ScaleY(300));
}

QLabel *NewTitle(const QString &text, QDialog *dialog)
{
    auto *title = new QLabel(text, dialog);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    return title;
}

QWidget *NewButtonRow(QDialog *dialog, const DpiScale &S, QPushButton **confirm)
{
    auto *pBtnCancel = new QPushButton(WindowTexts::Cancel(), dialog);
    auto *pBtnDo = new QPushButton(WindowTexts::Confirm(), dialog);
    pBtnDo->setObjectName(QStringLiteral("btnDo"));

    auto *pBtnGroup = new QWidget(dialog);
    pBtnGroup->setObjectName(QStringLiteral("btngroup"));
    auto *pBtnLayout = new QHBoxLayout(pBtnGroup);
    pBtnLayout->setContentsMargins(0, 0, 0, 0);
    pBtnLayout->setSpacing(S.Scale(20));
    // The empty widgets at both ends centre the buttons: at 96 DPI two buttons of 130 and three
    // gaps of 20 take 320 of 340, leaving 20 for the pair.
    pBtnLayout->addWidget(new QWidget(pBtnGroup), 0);
    pBtnLayout->addWidget(pBtnCancel, 0);
    pBtnLayout->addWidget(pBtnDo, 0);
    pBtnLayout->addWidget(new QWidget(pBtnGroup), 0);

    // These end exec with 0 for reject and 1 for accept.
    QObject::connect(pBtnCancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(pBtnDo, &QPushButton::clicked, dialog, &QDialog::accept);
    if (confirm != nullptr)
        *confirm = pBtnDo;
    return pBtnGroup;
}

} // namespace DialogFrame
