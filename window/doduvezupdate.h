#pragma once

#include <functional>

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "worker/bkinstallthread.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class UpdateStart;

// The installer's main window: a frameless 600 x 426 (96-DPI) window with absolutely placed
// widgets, dragged by its background. Without a recorded installation it waits for the user
// to accept the agreements and press "立即安装"; with one it updates that folder at once.
// It starts at most one BKInstallThread and follows it through slt_netReqFinish to the
// finish page or, on a failure, to the end of the program.
class DoduvEZUpDate : public QWidget
{
    Q_OBJECT
public:
    // Makes the worker of an installation into the given install folder.
    using InstallThreadFactory = std::function<BKInstallThread *(const QString &installPath)>;

    explicit DoduvEZUpDate(QWidget *parent = nullptr);
    // The same window with workers made by `createInstallThread` instead of plain
    // BKInstallThread objects: tests give theirs an update server of their own.
    explicit DoduvEZUpDate(InstallThreadFactory createInstallThread, QWidget *parent = nullptr);
    // The window of an update that `start` has already started (in install mode it started
    // nothing, and the window waits for the user as the others do). `start` must outlive it.
    explicit DoduvEZUpDate(UpdateStart *start, QWidget *parent = nullptr);

    // The worker of the running installation; null before it was started and again once it
    // has finished and been released.
    BKInstallThread *installThread() const { return m_pInstallThread; }

public slots:
    // One result message of the worker (BKInstallThread's ids): download and unpacking progress,
    // completion or, with a non-zero "code", a failure that is shown and ends the program.
    void slt_netReqFinish(int type, QString data);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    // Enter and Return activate the focused button or check box (Space does by itself);
    // Escape does what the close button does while it is shown.
    void keyPressEvent(QKeyEvent *event) override;

private:
    DoduvEZUpDate(UpdateStart *start, InstallThreadFactory createInstallThread, QWidget *parent);
    void StartInstallThread();
    void ShowFinishPage(bool desktopShortcut, bool startMenuShortcut);

    QPoint m_ptPress;
    QLabel *m_pLbBackImg = nullptr;
    QLabel *m_pLbSplit = nullptr;
    QLabel *m_pLbTitleIcon = nullptr;
    QPushButton *m_pBtnClose = nullptr;
    QPushButton *m_pBtnInstall = nullptr;
    QCheckBox *m_pCbAgree = nullptr;
    QLabel *m_pLbProtocol = nullptr;
    // The two agreement links, each a label of its own inside m_pLbProtocol, so that each is
    // reached with Tab and opened with Enter; the word between them.
    QLabel *m_pLbService = nullptr;
    QLabel *m_pLbAnd = nullptr;
    QLabel *m_pLbPrivacy = nullptr;
    QPushButton *m_pBtnCustom = nullptr;
    QLineEdit *m_pEdtInstallPath = nullptr;
    QPushButton *m_pBtnSelectPath = nullptr;
    QLabel *pLbTip = nullptr;
    QLabel *m_pLbProgress = nullptr;
    QProgressBar *m_pPbDownload = nullptr;
    // The finish page's texts over the finish picture.
    QLabel *m_pLbFinishTitle = nullptr;
    QLabel *m_pLbFinishDetail = nullptr;
    QLabel *m_pLbFinishNote = nullptr;
    bool m_bCustomOpen = false;
    QPointer<BKInstallThread> m_pInstallThread;
    InstallThreadFactory m_createInstallThread;
};
