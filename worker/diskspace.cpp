#include "worker/diskspace.h"

#include "worker/pathforms.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace {

const qint64 Megabyte = 1024 * 1024;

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
