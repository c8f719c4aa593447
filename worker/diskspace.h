#pragma once

#include <QString>

// The free space of a volume, as the installer measures what an installation needs against it.
namespace DiskSpace {

// The bytes this process may still write on the volume that holds `path`, or the nearest folder
// above it that exists (an install folder is made only by the installation); -1 when unknown.
qint64 FreeBytesAt(const QString &path);

// Whether the volume of `folder` (which exists) is full right now: a small file of ours cannot be
// created there, or not written, for want of space (ERROR_DISK_FULL). The file is removed again.
bool IsFull(const QString &folder);

// Whether `a` and `b` (or the nearest folders above them that exist) lie on one volume.
bool SameVolume(const QString &a, const QString &b);

// `bytes` in whole MiB for the user: what is needed rounded up, what is free rounded down, so
// that the message never shows enough where there is not.
qint64 NeededMegabytes(qint64 bytes);
qint64 FreeMegabytes(qint64 bytes);

} // namespace DiskSpace
