// Named shared memory: the object file "shm." + name mapped shared, locked by
// the process-wide file mutex of that file.
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "ipc_internal.h"
#include "ko/runtime.h"

namespace {

// Handle check shared by the UnixShm functions below. Null gives nullptr; a non-null handle is
// read through at once, so it must point to readable memory. A block passes only with the magic,
// the file and the mapping all set.
BlkShareMemTag *AsShm(void *handle)
{
    BlkShareMemTag *shm = static_cast<BlkShareMemTag *>(handle);
    if (!shm || shm->u4Magic != KO_SHAREMEM_MAGIC || !shm->pFile || !shm->pBase)
        return nullptr;
    return shm;
}

// Whether [offset, offset + length) lies inside the mapping, without wrap-around.
bool InRange(const BlkShareMemTag *shm, u32 offset, u32 length)
{
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and fails,
    // where a 32-bit sum would wrap to 0x10 and pass. An offset equal to the size passes only with
    // length 0.
    return static_cast<u64>(offset) + length <= shm->pFile->u4Size;
}

// Acquires the block, the path, the file and the mapping in that order, and each failure releases
// what was already taken. *handle is written only on success.
u32 ShmOpen(const char *name, u32 size, void **handle)
{
    BlkShareMemTag *shm = nullptr;
    // Built while shm is still null and covers the block if a later call throws, until Keep()
    // passes it to the caller.
    KoIpcBlockOwner<BlkShareMemTag> owner(shm);
    if (KoMemAlloc(&shm, nullptr, sizeof(*shm)) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);
    char path[KO_IPC_PATH_SIZE] = {0};
    if (!handle || !FileName2Path(name, KO_IPC_KIND_SHM, path, sizeof(path))) {
        KoMemFree(&shm);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    u32 created = 0;
    // A segment left by processes that ended is taken over zeroed.
    BlkFileInfoTag *file = FileOpen(path, size, 1, &created);
    if (!file) {
        KoMemFree(&shm);
        // With size 0 the caller asks for an existing segment without naming a size, so a failed
        // open is reported as a missing object.
        return size != 0 ? KO_R_OPEN_FAILED : KO_R_NO_SUCH_OBJECT;
    }
    if (size > file->u4Size) {
        // Already open in this process with a smaller size: the mapping
        // would be smaller than asked for.
        FileClose(file);
        KoMemFree(&shm);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    // mmap rejects a zero length, so an empty file is sent down the same failure path. The whole
    // file is mapped, not just the requested size: asking for 1024 bytes of a 4096-byte segment
    // maps 4096.
    void *base = file->u4Size == 0 ? MAP_FAILED
                                   : mmap(nullptr, file->u4Size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                          file->i4Fd, 0);
    if (base == MAP_FAILED) {
        FileClose(file);
        KoMemFree(&shm);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    shm->u4Magic = KO_SHAREMEM_MAGIC;
    shm->pBase = base;
    shm->pFile = file;
    *handle = owner.Keep();
    return KO_R_OK;
}

} // namespace

extern "C" {

// A file open or a table look-up may run out of memory: no exception leaves,
// and the block goes with the failure.
KO_API u32 UnixShmOpen(const char *name, u32 size, void **handle)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return ShmOpen(name, size, handle); });
}

KO_API u32 UnixShmClose(void *handle)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Saved first because the file record may be gone once FileClose returns, and munmap still
    // needs the length.
    const u32 size = shm->pFile->u4Size;
    const u32 rc = FileClose(shm->pFile);
    // Leaving here keeps the mapping and the block intact, so the handle still passes AsShm after
    // a failed close.
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    if (size != 0)
        munmap(shm->pBase, size);
    memset(shm, 0, sizeof(*shm));
    KoMemFree(&shm);
    return KO_R_OK;
}

// Hands out the mapping itself, without locking. The pointer dies with UnixShmClose, and callers
// sharing the data must take the lock around their accesses.
KO_API u32 UnixShmGetData(void *handle, void **base)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !base)
        return KO_FAIL(KO_R_INVALID_ARG);
    *base = shm->pBase;
    return KO_R_OK;
}

// Reports the size of the mapped file, which can be larger than the size passed to open.
KO_API u32 UnixShmGetSize(void *handle, u32 *size)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !size)
        return KO_FAIL(KO_R_INVALID_ARG);
    *size = shm->pFile->u4Size;
    return KO_R_OK;
}

KO_API u32 UnixShmLock(void *handle, u32 timeout)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The owner field belongs to this handle, and UnixShmUnlock passes the same one, so lock and
    // unlock should go through the same handle.
    KO_TRY(FileMutexWait(shm->pFile, &shm->owner, timeout));
    return KO_R_OK;
}

KO_API u32 UnixShmUnlock(void *handle)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(FileMutexRelease(shm->pFile, &shm->owner));
    return KO_R_OK;
}

// Takes no lock; KoShareMemRead is the locking form. A range past the end copies nothing and
// returns KO_R_NO_MEMORY: with size 100 and offset 90, length 10 passes and 11 fails.
KO_API u32 UnixShmRead(void *handle, u32 offset, void *buffer, u32 length)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !buffer)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!InRange(shm, offset, length))
        return KO_FAIL(KO_R_NO_MEMORY);
    if (length)
        memcpy(buffer, static_cast<const u8 *>(shm->pBase) + offset, length);
    return KO_R_OK;
}

KO_API u32 UnixShmWrite(void *handle, u32 offset, const void *data, u32 length)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !data)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (!InRange(shm, offset, length))
        return KO_FAIL(KO_R_NO_MEMORY);
    if (length)
        memcpy(static_cast<u8 *>(shm->pBase) + offset, data, length);
    return KO_R_OK;
}

u32 UnixShmGetPlace(void *handle, char *path, u32 size, EnBool *named)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !path || !named)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (KoStrCopy(path, size, shm->pFile->szPath) != 1)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    // The path still names the open file only if device and inode both match, as inode numbers are
    // unique only within one device. lstat does not follow a symbolic link put in the file's
    // place. A removed or replaced file sets *named to 0 and still returns KO_R_OK.
    struct stat byPath, byFd;
    *named = lstat(shm->pFile->szPath, &byPath) == 0 && fstat(shm->pFile->i4Fd, &byFd) == 0 &&
             byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
    return KO_R_OK;
}

namespace {

// *answer from a file-layer answer: 1 yes, 0 no, -1 cannot tell.
u32 Answer(int said, EnBool *answer)
{
    // *answer is left untouched here, so callers must check the return code before reading it.
    if (said < 0)
        return KO_FAIL(KO_R_LOCK_FAILED);
    *answer = said == 1 ? 1 : 0;
    return KO_R_OK;
}

} // namespace

u32 UnixShmTakeMark(void *handle, EnBool *taken)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !taken)
        return KO_FAIL(KO_R_INVALID_ARG);
    return Answer(FileMarkTake(shm->pFile), taken);
}

u32 UnixShmDropMark(void *handle)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm)
        return KO_FAIL(KO_R_INVALID_ARG);
    FileMarkDrop(shm->pFile);
    return KO_R_OK;
}

u32 UnixShmMarkedByOther(void *handle, EnBool *marked)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !marked)
        return KO_FAIL(KO_R_INVALID_ARG);
    return Answer(FileMarkHeldByOther(shm->pFile), marked);
}

u32 UnixShmUsedByOther(void *handle, EnBool *used)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !used)
        return KO_FAIL(KO_R_INVALID_ARG);
    return Answer(FileUsedByOther(shm->pFile), used);
}

u32 UnixShmHoldKey(void *handle, u32 key, EnBool hold)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Any non-zero hold is passed on as exactly 1.
    return FileKeyHold(shm->pFile, key, hold ? 1 : 0) == 0 ? KO_R_OK : KO_FAIL(KO_R_LOCK_FAILED);
}

u32 UnixShmKeyHeldByOther(void *handle, u32 key, EnBool *held)
{
    BlkShareMemTag *shm = AsShm(handle);
    if (!shm || !held)
        return KO_FAIL(KO_R_INVALID_ARG);
    return Answer(FileKeyHeldByOther(shm->pFile, key), held);
}

KO_API u32 KoShareMemOpen(const char *name, u32 size, void **handle)
{
    return UnixShmOpen(name, size, handle);
}

KO_API u32 KoShareMemClose(void *handle) { return UnixShmClose(handle); }
KO_API u32 KoShareMemGetData(void *handle, void **base) { return UnixShmGetData(handle, base); }
KO_API u32 KoShareMemGetSize(void *handle, u32 *size) { return UnixShmGetSize(handle, size); }
KO_API u32 KoShareMemLock(void *handle) { return UnixShmLock(handle, KO_WAIT_INFINITE); }
KO_API u32 KoShareMemLockTimeout(void *handle, u32 timeout) { return UnixShmLock(handle, timeout); }
KO_API u32 KoShareMemUnlock(void *handle) { return UnixShmUnlock(handle); }

// Waits without limit for the lock, which covers this one copy only: a read followed by a write is
// not atomic as a pair.
KO_API u32 KoShareMemRead(void *handle, u32 offset, void *buffer, u32 length)
{
    u32 rc = KoShareMemLock(handle);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    rc = UnixShmRead(handle, offset, buffer, length);
    KoShareMemUnlock(handle);
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

KO_API u32 KoShareMemWrite(void *handle, u32 offset, const void *data, u32 length)
{
    u32 rc = KoShareMemLock(handle);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    rc = UnixShmWrite(handle, offset, data, length);
    // Runs even when the copy was refused, so a bad range does not leave the segment locked; the
    // caller gets the result of the copy.
    KoShareMemUnlock(handle);
    return rc == KO_R_OK ? rc : KO_FAIL(rc);
}

} // extern "C"
