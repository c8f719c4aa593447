#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include "worker/bkinstallthread.h"

class DoduvEZUpDate;

// The start of an update, made before the installer window: when an install folder is
// recorded, the worker for it is created and started at once, so that its first request waits
// for none of the window's fonts, widgets and pictures. The window takes the worker over in its
// constructor (attach). The worker's result messages are queued to this object, which lives on
// the GUI thread, and each is handed to the window's slt_netReqFinish, in order, when the event
// loop delivers it; one delivered before a window is attached waits here for it.
// Without a recorded folder nothing is started (install mode).
class UpdateStart : public QObject
{
    Q_OBJECT
public:
    // Makes the worker of an installation into the given install folder.
    using InstallThreadFactory = std::function<BKInstallThread *(const QString &installPath)>;

    // Reads the install record and, with a folder recorded, starts its worker, made by
    // `createInstallThread` (plain BKInstallThread objects without one).
    explicit UpdateStart(const InstallThreadFactory &createInstallThread = InstallThreadFactory(),
                         QObject *parent = nullptr);

    // The recorded install folder; empty in install mode.
    QString installPath() const { return m_installPath; }
    // The worker of the update; null in install mode, and once it has finished and been released.
    BKInstallThread *installThread() const { return m_installThread; }

    // From now on the messages go to `window`; those that came before follow at the next turn
    // of the event loop, in their order, ahead of any later one.
    void attach(DoduvEZUpDate *window);

private:
    void relay(int id, const QString &data);
    void deliverPending();

    QString m_installPath;
    QPointer<BKInstallThread> m_installThread;
    QPointer<DoduvEZUpDate> m_window;
    QList<QPair<int, QString>> m_pending;
};
