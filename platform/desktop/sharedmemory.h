#pragma once

class QSharedMemory;

// Removes the segment that `memory`'s key names when no process is attached to it any more: a
// segment left by a process that ended without detaching (a crash, SIGKILL). Only System V
// shared memory, which Qt uses on Linux, outlives its processes like this; on Windows (and
// with Qt's POSIX IPC) there is never such a segment and this returns false. The caller holds
// a lock that keeps other processes from attaching meanwhile. Returns true when a segment was
// removed.
bool RemoveOrphanedSharedMemory(const QSharedMemory &memory);
