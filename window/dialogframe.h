#pragma once

#include <QString>

class DpiScale;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

// What the installer's dialogs (BkUConfirmWnd, ProxyLoginDialog) share: a frameless, translucent
// dialog holding a dark rounded frame with a title bar, the dialog's own middle and a row of two
// buttons, "取消" (rejects) and "确定" (accepts, object name "btnDo").
namespace DialogFrame {

// The dialog's style sheet for 96 DPI, rules in this order: the dialog of class `className`
// transparent, the frame, the title, `ownRules` (the middle's), the button row, the buttons, the
// confirm button.
QString StyleSheet(const char *className, const char *ownRules);

// Makes `dialog` frameless and translucent, 340 x 300 at 96 DPI.
void Prepare(QDialog *dialog, const DpiScale &S);

// A title label (object name "title") with `text`, centred.
QLabel *NewTitle(const QString &text, QDialog *dialog);

// The button row (object name "btngroup"): an empty widget, cancel, confirm, an empty widget,
// S.Scale(20) apart, wired to reject and accept. `*confirm` is the confirm button.
QWidget *NewButtonRow(QDialog *dialog, const DpiScale &S, QPushButton **confirm = nullptr);

} // namespace DialogFrame
