#pragma once

#include "worker/bkinstallthread.h"

// An install worker whose thread runs the download step alone, for the package at `url`,
// exactly as an installation would: same thread, same network objects, same result messages.
class DownloadOnlyThread final : public BKInstallThread
{
    Q_OBJECT
public:
    explicit DownloadOnlyThread(const QString &url, QObject *parent = nullptr);

    // What DownloadFile returned; valid once the thread has finished.
    bool succeeded() const { return m_succeeded; }

protected:
    void run() override;

private:
    QString m_url;
    bool m_succeeded = false;
};
