#include "app/singleinstance.h"

#include <QCoreApplication>
#include <QSharedMemory>
#include <QSystemSemaphore>

#include "platform/desktop/sharedmemory.h"

namespace {

const char kLockKey[] = "hollyvane.singleton.lock";
const char kMemoryKey[] = "hollyvane.singleton";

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
    // A segment left by an installer that ended without detaching (a crash, SIGKILL) goes,
    // under the lock, so that no other installer can attach between the check and the removal.
    if (!created && locked && memory->error() == QSharedMemory::AlreadyExists && RemoveOrphanedSharedMemory(*memory))
        created = memory->create(1, QSharedMemory::ReadWrite);

    if (locked)
        lock.release();
    return created;
}
