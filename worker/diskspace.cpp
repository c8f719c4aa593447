#include "worker/diskspace.h"

#include "platform/winfile.h"
#include "worker/itemplacement.h"
#include "worker/pathforms.h"
#include "worker/widetext.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace {

const qint64 Megabyte = 1024 * 1024;
// What the probe of a full volume writes: more than a file system keeps back for its own use in
// one block, little enough to cost nothing where there is room.
const DWORD ProbeSize = 64 * 1024;

// The volume of `path`, or of the nearest folder above it that exists; invalid when none does.
QStorageInfo VolumeOf(const QString &path)
{
    QString folder = QDir::cleanPath(WithSlashes(path));
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            return QStorageInfo();
        folder = parent;
    }
    return QStorageInfo(folder);
}

} // namespace

namespace DiskSpace {

qint64 FreeBytesAt(const QString &path)
{
    const QStorageInfo volume = VolumeOf(path);
    return volume.isValid() ? volume.bytesAvailable() : -1;
}

bool IsFull(const QString &folder)
{
    // A part's name: a run that dies here leaves nothing the next one does not remove. Made anew
    // in the folder through its handle: a link or another file put under the name beforehand
    // (a hard link to a file elsewhere) is never written into.
    const FolderHandle handle(WithBackslashes(QDir::cleanPath(WithSlashes(folder))));
    if (handle.Get() == INVALID_HANDLE_VALUE)
        return false;
    const QString probe = ItemPlacement::PartOf(QStringLiteral("hollyvane-space-probe"));
    DeleteFileInFolderW(handle.Get(), Wide(probe));
    const HANDLE file = CreateFileInFolderW(handle.Get(), Wide(probe), GENERIC_WRITE, 0, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_DISK_FULL;
    const QByteArray zeros(static_cast<int>(ProbeSize), '\0');
    DWORD written = 0;
    const bool full
        = !WriteFile(file, zeros.constData(), ProbeSize, &written, nullptr) && GetLastError() == ERROR_DISK_FULL;
    CloseHandle(file); // and the probe goes with it
    return full;
}

bool SameVolume(const QString &a, const QString &b)
{
    const QStorageInfo first = VolumeOf(a);
    const QStorageInfo second = VolumeOf(b);
    return first.isValid() && second.isValid() && first.rootPath() == second.rootPath()
        && first.device() == second.device();
}

qint64 NeededMegabytes(qint64 bytes)
{
    return (qMax<qint64>(bytes, 0) + Megabyte - 1) / Megabyte;
}

qint64 FreeMegabytes(qint64 bytes)
{
    return qMax<qint64>(bytes, 0) / Megabyte;
}

} // namespace DiskSpace
