#include "window/updatestart.h"

#include "platform/desktop/installrecord.h"
#include "window/doduvezupdate.h"
#include "worker/bkinstallthread.h"

#include <QMetaObject>

UpdateStart::UpdateStart(const InstallThreadFactory &createInstallThread, QObject *parent)
    : QObject(parent)
    , m_installPath(ReadInstallPath())
{
    if (m_installPath.isEmpty())
        return;
    m_installThread = createInstallThread ? createInstallThread(m_installPath) : new BKInstallThread(m_installPath);
    // Emitted on the worker's thread, so queued to this one: delivered only by the event loop.
    connect(m_installThread, &BKInstallThread::netReqFinish, this, &UpdateStart::relay, Qt::AutoConnection);
    // Released once it has finished, after its last message (queued before this).
    connect(m_installThread, &QThread::finished, m_installThread, &QObject::deleteLater);
    m_installThread->start();
}

void UpdateStart::attach(DoduvEZUpDate *window)
{
    m_window = window;
    if (!m_pending.isEmpty())
        QMetaObject::invokeMethod(this, &UpdateStart::deliverPending, Qt::QueuedConnection);
}

void UpdateStart::relay(int id, const QString &data)
{
    if (!m_window || !m_pending.isEmpty()) {
        m_pending.append(qMakePair(id, data));
        if (m_window)
            deliverPending();
        return;
    }
    m_window->slt_netReqFinish(id, data);
}

void UpdateStart::deliverPending()
{
    // A message can end the program (a failure's dialog): each one is taken off the list first.
    while (m_window && !m_pending.isEmpty()) {
        const QPair<int, QString> message = m_pending.takeFirst();
        m_window->slt_netReqFinish(message.first, message.second);
    }
}
