#include "app/singleinstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QSharedMemory>
#include <QSystemSemaphore>

#if !defined(_WIN32) && !defined(QT_POSIX_IPC)
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

namespace {

const char kLockKey[] = "hollyvane.singleton.lock";
const char kMemoryKey[] = "hollyvane.singleton";

#if !defined(_WIN32) && !defined(QT_POSIX_IPC)
// Qt keeps a System V segment under the IPC key that ftok makes from the native key's file
// with the project id 'Q'. Removes that segment when no process is attached to it: it was
// left by an installer that ended without detaching (a crash, SIGKILL). Runs under the
// semaphore, so no other installer can attach between the check and the removal.
bool RemoveOrphanedSegment(const QSharedMemory &memory)
{
    const key_t key = ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = shmget(key, 0, 0);
    if (id == -1)
        return false;
    struct shmid_ds status = {};
    if (shmctl(id, IPC_STAT, &status) == -1 || status.shm_nattch != 0)
        return false;
    return shmctl(id, IPC_RMID, nullptr) == 0;
}
#endif

} // namespace

bool ClaimSingleInstance(QCoreApplication *app)
{
    QSystemSemaphore lock(QLatin1String(kLockKey), 1, QSystemSemaphore::Open);
    // Qt removes a semaphore with the object that created it, so a copy that waited on it
    // can see its wait fail; such a copy then only tries to create, and leaves any orphaned
    // segment to a copy that really holds the lock.
    const bool locked = lock.acquire();

    auto *memory = new QSharedMemory(QLatin1String(kMemoryKey), app);
    bool created = memory->create(1, QSharedMemory::ReadWrite);
#if !defined(_WIN32) && !defined(QT_POSIX_IPC)
    if (!created && locked && memory->error() == QSharedMemory::AlreadyExists && RemoveOrphanedSegment(*memory))
        created = memory->create(1, QSharedMemory::ReadWrite);
#endif

    if (locked)
        lock.release();
    return created;
}
