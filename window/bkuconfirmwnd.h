#pragma once

#include <QDialog>

class QLabel;

// The installer's own modal message box: a dark rounded panel with a title, the message and
// the buttons "取消" and "确定".
class BkUConfirmWnd : public QDialog
{
    Q_OBJECT
public:
    explicit BkUConfirmWnd(QWidget *parent = nullptr);
    ~BkUConfirmWnd() override;

    // Shows a fresh dialog with `text` over `parent` (or centred on the screen without one)
    // and returns 1 when "确定" was pressed, 0 for "取消" or Esc.
    static int ask(const QString &text, QWidget *parent);

protected:
    // Announces the dialog to assistive technology.
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_pLbText = nullptr;
};
