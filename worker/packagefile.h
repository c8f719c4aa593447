#pragma once

#include <memory>

#include <QString>

#include "package/packagesignature.h"
#include "platform/wintypes.h"

// The downloaded package on disk, the installer's own from its first byte to the end of the
// installation. It is a new file under a name of our choosing in the download folder (the
// server's name for the package never reaches the file system), created exclusively and held
// by one handle that lets no one else write, rename or delete it; the zip reader reads the
// archive through that same handle. The signature's prehash is taken from the bytes as they
// are written, so what is checked is what was written and what is unpacked.
//
// The file goes with its handle: on Windows the system deletes it when the handle closes
// (FILE_FLAG_DELETE_ON_CLOSE), also when the process is killed; the platform layer elsewhere
// removes its name as soon as it is created, so no one else can open it at all. A package left
// by a run that ended without closing (a power failure) is removed by the next download.
//
// Nothing needs the package on the disk: it is never flushed, and on Windows it is a temporary
// file (FILE_ATTRIBUTE_TEMPORARY), which the cache keeps in memory as long as it can. Where the
// bytes of items are unpacked while the package arrives, those done with are freed (Discard), so
// that a flush of the file system that holds it (the parts' batches) does not write them either.
class PackageFile final
{
public:
    PackageFile();
    ~PackageFile();
    Q_DISABLE_COPY(PackageFile)

    // Removes the packages of earlier runs from `folder`: files whose names have the form of
    // ours ("hollyvane-package-" 16 lower-case hex digits ".tmp"), and nothing else.
    static void RemoveLeftovers(const QString &folder);
    // Whether `name` has the form of a package file name of ours.
    static bool IsPackageFileName(const QString &name);

    // Creates a new package file in `folder` (forward slashes, no trailing separator) under a
    // fresh name of ours, never opening a file that is already there. False when no file can be
    // created; Path() then names the last one tried.
    bool Create(const QString &folder);
    // Appends the next bytes of the package. False when they cannot all be written (full disk).
    bool Write(const char *data, qint64 size);
    // Empties the file and starts the prehash afresh: the package is coming again from its first
    // byte (a download that starts over). False when the file cannot be emptied.
    bool Restart();
    // Frees the whole blocks of the package's bytes [offset, offset + size), which nobody reads
    // again (DiscardFileRange); the bytes at the ends that share a block with others stay. Safe
    // from several threads at once. False when the file system cannot.
    bool Discard(qint64 offset, qint64 size) const;
    // The number of bytes written since creation or the last Restart.
    qint64 Size() const { return m_verifier->Size(); }
    // The verdict on the bytes written, and the signed version (PackageVerifier::Finish); once,
    // after the last Write. Any of `publicKeys` is trusted; the block's key id picks one.
    PackageSignature::Verdict Verify(const QList<QByteArray> &publicKeys, QString *version = nullptr);

    // The file as created (folder "/" name); the name may already be gone, see above.
    QString Path() const { return m_path; }
    // The open handle, for the zip reader, or INVALID_HANDLE_VALUE.
    HANDLE Handle() const { return m_handle; }
    // The Windows error of the last failed Create or Write.
    DWORD LastError() const { return m_lastError; }

private:
    QString m_path;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    DWORD m_lastError = 0;
    std::unique_ptr<PackageSignature::PackageVerifier> m_verifier;
};
