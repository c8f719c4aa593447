/*
 * Runs the worker's download step alone on its thread and keeps whether it succeeded.
 */
#include "bench/download/downloadonlythread.h"

DownloadOnlyThread::DownloadOnlyThread(const QString &url, QObject *parent)
    : BKInstallThread(QString(), parent)
    , m_url(url)
{ }

void DownloadOnlyThread::run()
{
    m_succeeded = static_cast<bool>(DownloadFile(m_url));
}
