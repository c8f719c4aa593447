#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

// The question for a proxy's credentials (407), in the style of BkUConfirmWnd: a dark rounded
// panel with a title, the proxy's name, a user name and a password field, and "取消" and "确定".
// What the user types lives in memory only.
class ProxyLoginDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyLoginDialog(QWidget *parent = nullptr);
    ~ProxyLoginDialog() override;

    // Shows a fresh dialog for `proxy` ("HOST:PORT") over `parent` (or centred on the screen) with
    // `*user` filled in, and returns true with the user's entries when "确定" was pressed, false
    // for "取消" or Esc. Runs on the GUI thread.
    static bool ask(const QString &proxy, QString *user, QString *password, QWidget *parent);

protected:
    // Announces the dialog to assistive technology.
    void showEvent(QShowEvent *event) override;

private:
    QLabel *m_pLbText = nullptr;
    QLineEdit *m_pEdtUser = nullptr;
    QLineEdit *m_pEdtPassword = nullptr;
};

// ProxySettings::ask for the window: asks on the GUI thread with ProxyLoginDialog, from any thread
// (the install worker waits for the answer).
bool AskProxyLogin(const QString &proxy, QString *user, QString *password);
