#include "sharedmemory.h"

#include <QFile>
#include <QSharedMemory>

#if !defined(_WIN32) && !defined(QT_POSIX_IPC)

#include <sys/ipc.h>
#include <sys/shm.h>

bool RemoveOrphanedSharedMemory(const QSharedMemory &memory)
{
    // Qt keeps a System V segment under the IPC key that ftok makes from the native key's
    // file with the project id 'Q'.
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

#else

bool RemoveOrphanedSharedMemory(const QSharedMemory &)
{
    return false;
}

#endif
