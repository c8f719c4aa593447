#pragma once

#include <memory>

#include <QString>
#include <QThread>
#include <QVector>

#include "worker/arrivedpackage.h"
#include "worker/httptransfer.h"
#include "worker/installersettings.h"
#include "worker/installfolder.h"
#include "worker/itemplacement.h"
#include "worker/releasechoice.h"

class PartialUpdate;
class QJsonObject;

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

    // The installation into `installPath` (the window's text) with the build's settings.
    explicit BKInstallThread(const QString &installPath, QObject *parent = nullptr);
    // The same with `settings` (test and benchmark drivers).
    BKInstallThread(const QString &installPath, const InstallerSettings &settings, QObject *parent = nullptr);
    ~BKInstallThread() override;

signals:
    // One result message: one of the ids above and a JSON object text with "code" (0 progress or
    // success, -1 failure) and its members.
    void netReqFinish(int id, QString data);

protected:
    void run() override;

    // The three steps of run, protected so that tests and benchmarks can drive one alone.
    // Each creates its own network objects and waits in a local event loop on the calling thread.
    // The package's address; empty when the installation cannot go on (the failure is sent).
    QString GetDownloadUrl();
    // The package at `url` downloaded whole; empty (false) when it could not be (the failure is sent).
    ArrivedPackage DownloadFile(const QString &url);
    // Verifies `package` as it arrived and installs it: true when every item was installed.
    bool UnZipFile(ArrivedPackage &package);

    // The package by its signed item table, before the full download: its tail first (the
    // directory and the table, checked with the version before anything else is fetched), then
    // either only the items that changed (the update of an installation) or the whole package,
    // each item written beside its target by the writing threads as soon as its record has
    // arrived and matched (StreamPackage). `*arrived` receives the package of the first two:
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
    Fetch FetchByItemTable(const QString &url, ArrivedPackage *arrived);

    // The settings the installation runs with; drivers may change them before start().
    InstallerSettings &Settings() { return m_settings; }

    // Whether `name` may be used as a file name next to the installer on every platform:
    // not empty, "." or "..", no separator, no character Windows forbids, no device name.
    static bool IsSafeFileName(const QString &name);

private:
    // What became of the items of a package that stayed uninstalled.
    struct ItemFailures
    {
        int count = 0;
        QString first; // the first one's name (or "#index") and result
        bool writeFailed = false; // a file could not be created or written (a full disk, say)
        void Note(const QString &item, quint32 result);
    };

    // The whole package after its tail, unpacked as it arrives: false, with nothing written
    // left behind, when the full download must follow.
    bool StreamPackage(PartialUpdate &update, ArrivedPackage &package);

    // The steps of UnZipFile.
    bool MakeInstallFolder();
    // The package's signature (a package downloaded whole) or its item table (checked already),
    // and the version rule: false when it is not to be installed (the failure is sent).
    bool VerifyPackage(ArrivedPackage &package);
    // The package's archive with the install folder as its base; null (the failure sent) when
    // it cannot be had.
    ArchiveObject *OpenPackage(ArrivedPackage &package);
    // A file item whose part lies whole beside its target.
    struct StagedFile
    {
        QString name;
        QString part;
        QString target;
    };
    // What writing the parts made: the files to move into place, the files set aside for a
    // folder of the package, and the bytes the parts need.
    struct StagedItems
    {
        QVector<StagedFile> files;
        QVector<PlacementMove> setAside;
        qint64 bytesNeeded = 0;
    };
    // Writes the part of every item to install, in order, one progress message each; moves
    // nothing into place.
    ItemFailures WriteParts(ArchiveObject *archive, ArrivedPackage &package, StagedItems *staged);
    // Writes the journal of the moves PlaceParts will make: false (traced) when it cannot be.
    bool WriteJournal(const StagedItems &staged, const ArrivedPackage &package);
    // The parts and the folders made for them on the disk: false (traced) when they are not.
    bool FlushParts();
    // Undoes what WriteParts made: the parts, the files set aside, the folders made.
    void TakeBack(const StagedItems &staged, const ArrivedPackage &package);
    // Moves every part into place, a target in use aside to its "_old" name first.
    // The files set aside are noted in `staged`.
    ItemFailures PlaceParts(StagedItems *staged);
    // Removes the "_old" copies an installation set aside, each one that is no longer in use.
    void RemoveOldCopies(const QVector<PlacementMove> &setAside);
    // Removes the "_old" copies of the items the folder's list of installed files names, each
    // one that is no longer in use: those an earlier installation could not remove.
    void RemoveOldCopiesOfInstalledItems();
    // Removes one "_old" copy, a file or a folder set aside; traced.
    void RemoveOldCopy(const QString &oldCopy);
    // The failure of an installation whose parts could not all be written: a full disk
    // (`diskFull`, or less room than the parts need) says so.
    void SendPartsFailure(const ItemFailures &unwritten, qint64 bytesNeeded, bool diskFull);
    // The list of installed files, the archive closed, the failure or the names on the disk.
    bool FinishInstallation(ArchiveObject *archive, const ArrivedPackage &package, const ItemFailures &failures);

    // A path below the install folder, as the library's paths are made: the backslash form of
    // the folder, "/", the item's name.
    QString TargetOf(const QString &name) const;
    // The unit that moves and removes items below the install folder, whose handle is held open
    // (once it could be opened) until the folder is made anew: every name below it is reached
    // from this handle, never through a link.
    ItemPlacement Placement(const char *traceFunction);
    // How the steps' transfers run: the time limit, the speed floor, the attempts.
    HttpTransfer::Settings TransferSettings() const;
    // Whether the install folder's volume has room for `installBytes` of new files and the
    // download folder's for `packageBytes` of package (together where they are one volume):
    // false, with the failure sent under `id`, when not.
    bool HasRoomFor(int id, qint64 installBytes, qint64 packageBytes);
    // Finishes the moves of a run that died during them, from the journal it left in the
    // install folder, and records the release they install; traced and logged.
    void FinishInterruptedMoves();
    // Removes the half-written items an interrupted run left in the install folder.
    void RemoveLeftoverParts();
    // Removes those of `folders` (made by this run, "/" form) that are empty.
    void RemoveEmptyFolders(QStringList folders);
    // The client version recorded for this install folder; empty for a first installation, or
    // when the record holds no version.
    QString InstalledVersion() const;
    // Whether the install folder is the recorded one and holds an installation.
    bool HasInstallation() const;
    // Refuses a package of `version` (at `packagePath`, for the trace) older than the
    // installation, or without a version where the installation has one: sends the failure and
    // returns true.
    bool RefuseOlderPackage(const QString &version, const QString &packagePath);
    // Takes the release the update-info answer's manifest chooses; false (having said the
    // installation is up to date) when it keeps its release.
    bool TakeRelease(const QByteArray &answer);
    // Whether the verified package is the one a trusted manifest names; says what differs otherwise.
    bool MatchesRelease(const ArrivedPackage &package);
    void SendResult(int id, const QJsonObject &object);
    void SendFailure(int id, const QString &message, const QString &error);
    // A progress message: code 0, "recv" of "total".
    void SendProgress(int id, qint64 received, qint64 total);
    // The download's failure for a transfer that did not bring the package.
    void SendDownloadFailure(const HttpTransfer &transfer);

    const InstallFolder m_installFolder;
    std::unique_ptr<FolderHandle> m_folder;
    InstallerSettings m_settings;
    ReleaseChoice::Choice m_release;
};
