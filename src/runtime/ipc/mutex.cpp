// Mutexes: a named one is the process-wide file mutex on "mtx." + name (shared
// by every process, released by the system when its owner ends); a nameless
// one is an in-process recursive mutex.
#include <pthread.h>
#include <string.h>

#include "ipc_internal.h"
#include "ko/runtime.h"

namespace {

// Creates or opens a handle block, then waits on, releases and destroys the mutex behind it.
// Creation fills either pFile or pMtx, and u4Nameless tells the later calls which of the two to
// use. Those calls first check the handle's magic number, then that the chosen pointer is set. The
// thread and recursion count of a named mutex live in the handle's own owner record, so a wait and
// its release must go through the same handle. The KoMutex functions pass straight on to the
// UnixMtx ones.
BlkMutexTag *AsMutex(void *handle) { return static_cast<BlkMutexTag *>(handle); }

// A null and an empty name both give a nameless mutex. The two outputs are written only on
// success, so a failed call leaves the caller's variables as they were.
u32 MtxCreate(const char *name, u32 *created, void **handle)
{
    BlkMutexTag *mtx = nullptr;
    // Bound to the variable by reference, so it frees whatever mtx points to at scope end, even
    // when FileOpen throws.
    KoIpcBlockOwner<BlkMutexTag> owner(mtx);
    if (!created || !handle || KoMemAlloc(&mtx, nullptr, sizeof(*mtx)) != KO_R_OK) {
        KoMemFree(&mtx);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    mtx->u4Magic = KO_MUTEX_MAGIC;
    if (name && *name) {
        char path[KO_IPC_PATH_SIZE] = {0};
        if (!FileName2Path(name, KO_IPC_KIND_MUTEX, path, sizeof(path))) {
            KoMemFree(&mtx);
            return KO_FAIL(KO_R_INVALID_ARG);
        }
        // Three bytes leave room for the two-byte place counter that FileFairMutexWait keeps at
        // the start of the file.
        mtx->pFile = FileOpen(path, 3, 0, &mtx->u4Created);
        if (!mtx->pFile) {
            KoMemFree(&mtx);
            return KO_FAIL(KO_R_OPEN_FAILED);
        }
        mtx->u4Nameless = 0;
        *created = mtx->u4Created;
    } else {
        mtx->pMtx = UnixNamelessMtxInit();
        if (!mtx->pMtx) {
            KoMemFree(&mtx);
            return KO_FAIL(KO_R_OPEN_FAILED);
        }
        mtx->u4Created = 0;
        mtx->u4Nameless = 1;
        *created = 0;
    }
    *handle = owner.Keep();
    return KO_R_OK;
}

u32 MtxOpen(const char *name, void **handle)
{
    BlkMutexTag *mtx = nullptr;
    KoIpcBlockOwner<BlkMutexTag> owner(mtx);
    char path[KO_IPC_PATH_SIZE] = {0};
    // A null or empty name is refused here, so a nameless mutex cannot be opened, only created.
    if (!handle || !FileName2Path(name, KO_IPC_KIND_MUTEX, path, sizeof(path)) ||
        KoMemAlloc(&mtx, nullptr, sizeof(*mtx)) != KO_R_OK) {
        KoMemFree(&mtx);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    u32 created = 0;
    BlkFileInfoTag *file = FileOpen(path, 0, 0, &created);
    if (!file) {
        KoMemFree(&mtx);
        return KO_FAIL(KO_R_NO_SUCH_OBJECT);
    }
    // u4Nameless and owner are not set here: the handle counts as named and free only if the block
    // starts out zeroed.
    mtx->u4Magic = KO_MUTEX_MAGIC;
    mtx->pFile = file;
    mtx->u4Created = created;
    *handle = owner.Keep();
    return KO_R_OK;
}

} // namespace

extern "C" {

// A file open or a table look-up may run out of memory: no exception leaves,
// and the block goes with the failure.
KO_API u32 UnixMtxCreate(const char *name, u32 *created, void **handle)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return MtxCreate(name, created, handle); });
}

KO_API u32 UnixMtxOpen(const char *name, void **handle)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return MtxOpen(name, handle); });
}

KO_API u32 UnixMtxWait(void *handle, u32 timeout)
{
    BlkMutexTag *mtx = AsMutex(handle);
    if (!mtx)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (mtx->u4Magic != KO_MUTEX_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    if (mtx->u4Nameless) {
        if (!mtx->pMtx)
            return KO_FAIL(KO_R_BAD_DATA);
        // A timeout of 0 tries once and, if the mutex is busy, sleeps briefly before returning
        // KO_R_TIMEOUT.
        return UnixNamelessMtxLock(mtx->pMtx, timeout);
    }
    if (!mtx->pFile)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(FileFairMutexWait(mtx->pFile, &mtx->owner, timeout));
    return KO_R_OK;
}

KO_API u32 UnixMtxRelease(void *handle)
{
    BlkMutexTag *mtx = AsMutex(handle);
    if (!mtx)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (mtx->u4Magic != KO_MUTEX_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    if (mtx->u4Nameless) {
        if (!mtx->pMtx)
            return KO_FAIL(KO_R_BAD_DATA);
        // The mutex is recursive: three waits need three releases. A release by a thread that does
        // not hold it returns KO_R_INVALID_ARG.
        return UnixNamelessMtxUnlock(mtx->pMtx);
    }
    if (!mtx->pFile)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(FileMutexRelease(mtx->pFile, &mtx->owner));
    return KO_R_OK;
}

KO_API u32 UnixMtxDestroy(void *handle)
{
    BlkMutexTag *mtx = AsMutex(handle);
    if (!mtx)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (mtx->u4Magic != KO_MUTEX_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    if (mtx->u4Nameless) {
        if (!mtx->pMtx)
            return KO_FAIL(KO_R_BAD_DATA);
        // Nothing is unlocked first in this branch, so no thread may still hold the mutex or wait
        // for it.
        UnixNamelessMtxDeinit(&mtx->pMtx);
    } else {
        if (!mtx->pFile)
            return KO_FAIL(KO_R_BAD_DATA);
        // A handle closed while its thread holds it gives the mutex back
        // first: otherwise the process's other handles could never take it
        // again (and the last one would destroy a locked mutex).
        const u64 self = static_cast<u64>(pthread_self());
        // One release per recursion level: a count of 3 takes three rounds. A handle held by
        // another thread is left alone.
        while (__atomic_load_n(&mtx->owner.u8Thread, __ATOMIC_RELAXED) == self &&
               __atomic_load_n(&mtx->owner.u4Count, __ATOMIC_RELAXED) != 0) {
            if (FileMutexRelease(mtx->pFile, &mtx->owner) != KO_R_OK)
                break;
        }
        // On failure the block is kept, and the handle still belongs to the caller.
        const u32 rc = FileClose(mtx->pFile);
        if (rc != KO_R_OK)
            return KO_FAIL(rc);
    }
    // Clears the magic before the memory goes back. The caller's own pointer is not reset and must
    // not be used again.
    memset(mtx, 0, sizeof(*mtx));
    KoMemFree(&mtx);
    return KO_R_OK;
}

KO_API u32 UnixMtxGetFlag(void *handle, u32 *created)
{
    BlkMutexTag *mtx = AsMutex(handle);
    if (!mtx || !created)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (mtx->u4Magic != KO_MUTEX_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    if (mtx->u4Nameless ? !mtx->pMtx : !mtx->pFile)
        return KO_FAIL(KO_R_BAD_DATA);
    *created = mtx->u4Created ? 1 : 0;
    return KO_R_OK;
}

KO_API u32 KoMutexCreateEx(const char *name, u32 *created, void **handle)
{
    return UnixMtxCreate(name, created, handle);
}

KO_API u32 KoMutexCreate(const char *name, void **handle)
{
    // MtxCreate refuses a null created, so the flag needs a place even though it is dropped.
    u32 created = 0;
    return UnixMtxCreate(name, &created, handle);
}

KO_API u32 KoMutexOpen(const char *name, void **handle) { return UnixMtxOpen(name, handle); }
KO_API u32 KoMutexWait(void *handle, u32 timeout) { return UnixMtxWait(handle, timeout); }
KO_API u32 KoMutexRelease(void *handle) { return UnixMtxRelease(handle); }
KO_API u32 KoMutexDestroy(void *handle) { return UnixMtxDestroy(handle); }

} // extern "C"
