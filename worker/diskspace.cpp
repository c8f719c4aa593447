#include "worker/diskspace.h"

#include "worker/pathforms.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace {

const qint64 Megabyte = 1024 * 1024;

} // namespace

namespace DiskSpace {

qint64 FreeBytesAt(const QString &path)
{
    QString folder = QDir::cleanPath(WithSlashes(path));
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            return -1;
        folder = parent;
    }
    const QStorageInfo volume(folder);
    return volume.isValid() ? volume.bytesAvailable() : -1;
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
