#include "worker/bkinstallthread.h"

// Placeholder until the worker lands: the constructor stores the folder, run does nothing.
BKInstallThread::BKInstallThread(const QString &installPath, QObject *parent)
    : QThread(parent)
    , m_strInstallPath(installPath)
{
}

void BKInstallThread::run() { }

QString BKInstallThread::GetDownloadUrl() { return QString(); }

bool BKInstallThread::DownloadFile(const QString &) { return false; }

bool BKInstallThread::UnZipFile() { return false; }
