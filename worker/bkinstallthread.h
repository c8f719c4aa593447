#pragma once

#include <QString>
#include <QThread>

// The background worker of one installation: asks the update server where the package is,
// downloads it next to the installer, verifies it and unpacks it into the install folder.
// It never touches a widget; everything the window learns arrives through netReqFinish.
class BKInstallThread : public QThread
{
    Q_OBJECT
public:
    explicit BKInstallThread(const QString &installPath, QObject *parent = nullptr);

signals:
    // One result message: id 1001 update info, 1002 download, 1003 extraction, 1004 finished;
    // data is a JSON object text with "code" (0 progress/success, -1 failure) and its members.
    void netReqFinish(int id, QString data);

protected:
    void run() override;

    // The three steps of run, protected so that tests and benchmarks can drive one alone.
    QString GetDownloadUrl();
    bool DownloadFile(const QString &url);
    bool UnZipFile();

private:
    QString m_strPackagePath;
    QString m_strInstallPath;
};
