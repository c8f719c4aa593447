#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QVector>

#include "worker/httptransfer.h"

class PackageFile;
class PartialUpdate;
class QJsonObject;
class UnpackAhead;
class UpdatePlan;
struct ArchiveObject;

// The background worker of one installation: asks the update server where the package is,
// downloads it next to the installer, verifies it and unpacks it into the install folder.
// It never touches a widget; everything the window learns arrives through netReqFinish.
class BKInstallThread : public QThread
{
    Q_OBJECT
public:
    // The ids of the result messages: one per step, and the end of a successful installation.
    static constexpr int IdUpdateInfo = 1001; // GetDownloadUrl: failures
    static constexpr int IdDownload = 1002; // DownloadFile: progress and failures
    static constexpr int IdExtract = 1003; // UnZipFile: progress and failures
    static constexpr int IdFinished = 1004; // run: all three steps succeeded

    explicit BKInstallThread(const QString &installPath, QObject *parent = nullptr);
    ~BKInstallThread() override;

signals:
    // One result message: one of the ids above and a JSON object text with "code" (0 progress or
    // success, -1 failure) and its members.
    void netReqFinish(int id, QString data);

protected:
    void run() override;

    // The three steps of run, protected so that tests and benchmarks can drive one alone.
    // Each creates its own network objects and waits in a local event loop on the calling thread.
    QString GetDownloadUrl();
    bool DownloadFile(const QString &url);
    bool UnZipFile();

    // The package by its signed item table, before the full download: its tail first (the
    // directory and the table, checked with the version before anything else is fetched), then
    // either only the items that changed (the update of an installation) or the whole package,
    // each item written beside its target by the writing threads as soon as its record has
    // arrived and matched (StreamPackage).
    //   ChangedItems  the package file holds the directory and the records to install; UnZipFile
    //                 installs only those;
    //   Streamed      the whole package has arrived, every record checked, the files' parts
    //                 written or being written; UnZipFile moves them into place;
    //   FullDownload  DownloadFile must follow: a package without an item table, a server
    //                 without ranges, a record that does not match, a failed transfer; nothing
    //                 of this step is left behind;
    //   Refused       the package was refused (older than the installation), or the server
    //                 cannot be reached (a full download would only wait as long again): the
    //                 failure message has been sent.
    enum class Fetch { ChangedItems, Streamed, FullDownload, Refused };
    Fetch FetchByItemTable(const QString &url);

    // Settings of the build, overridable by test and benchmark drivers only.
    // The update server, host[:port] (HOLLYVANE_UPDATE_HOST).
    virtual QString UpdateHost() const;
    // The update server's scheme, "http" or "https" (HOLLYVANE_UPDATE_HTTPS).
    virtual QString UpdateScheme() const;
    // The transfer time limit in milliseconds (30000): a request fails when no byte arrives for
    // that long, the update-info answer must be complete within it, and the download fails when
    // it brings less than 1 KiB a second over that long.
    virtual int TransferTimeout() const;
    // The pause in milliseconds before asking again after a transfer attempt that brought no
    // byte; it doubles for each such attempt in a row (500).
    virtual int RetryPause() const;
    // The folder the package is written to: the installer's own folder.
    virtual QString DownloadFolder() const;
    // The 32-byte Ed25519 keys the package may be signed with (HOLLYVANE_PACKAGE_PUBLIC_KEY):
    // more than one while a release key is being replaced.
    virtual QList<QByteArray> TrustedPublicKeys() const;

    // Called after the package has passed verification, right before it is opened as an
    // archive; does nothing. Test drivers act here as a process racing the installer would.
    virtual void PackageVerified(const QString &packagePath);

    // Whether `name` may be used as a file name next to the installer on every platform:
    // not empty, "." or "..", no separator, no character Windows forbids, no device name.
    static bool IsSafeFileName(const QString &name);

private:
    // The whole package after its tail, unpacked as it arrives: false, with nothing written
    // left behind, when the full download must follow.
    bool StreamPackage(PartialUpdate &update);
    // Ends what StreamPackage started and UnZipFile did not take over.
    void DropStream();
    // How the steps' transfers run: the time limit, the speed floor, the attempts.
    HttpTransfer::Settings TransferSettings() const;
    // Removes the half-written items an interrupted run left in the install folder.
    void RemoveLeftoverParts();
    // The client version recorded for this install folder; empty for a first installation, or
    // when the record holds no version.
    QString InstalledVersion() const;
    // Whether the install folder is the recorded one and holds an installation.
    bool HasInstallation() const;
    // Refuses a package older than the installation, or without a version where the
    // installation has one: sends the failure and returns true.
    bool RefuseOlderPackage();
    void SendResult(int id, const QJsonObject &object);
    void SendFailure(int id, const QString &message, const QString &error);
    // A progress message: code 0, "recv" of "total".
    void SendProgress(int id, qint64 received, qint64 total);
    // The download's failure for a transfer that did not bring the package.
    void SendDownloadFailure(const HttpTransfer &transfer);

    QString m_strPackagePath;
    QString m_strInstallPath;
    // The package from its creation in DownloadFile to the end of run; closing it removes it.
    std::unique_ptr<PackageFile> m_package;
    // The signed version of the package, once it has been verified; empty when it carries none.
    QString m_strPackageVersion;
    // What an update that fetches only the changed items installs; null for a full download.
    std::unique_ptr<UpdatePlan> m_plan;
    // A streamed package: the archive, open since its directory arrived, and the threads that
    // have written its files' parts; UnZipFile takes both over.
    ArchiveObject *m_archive = nullptr;
    std::unique_ptr<UnpackAhead> m_ahead;
    // The content digests of the package's items, in order, from its verified item table (empty
    // for a package without one): the list of installed files takes them as they are.
    QVector<QByteArray> m_contentDigests;
};
