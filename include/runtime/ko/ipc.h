/* Named shared memory, mutexes and events shared by the processes of one
 * user. The Linux layer under them is the runtime's own
 * (src/runtime/ipc/linux_ipc.h). */
#pragma once
#include "ko/base.h"

/* Result codes of the IPC layer beyond the common ones of ko/base.h. */
#define KO_R_LOCK_FAILED 0xE0600001u    /* a lock request failed outright */
#define KO_R_NOT_OWNER 0xE0600014u      /* release by a thread that does not own the lock */
#define KO_R_UNLOCK_FAILED 0xE0600016u  /* a byte-range lock could not be released */
#define KO_R_NO_SUCH_OBJECT 0xE0600017u /* open of a mutex or segment nobody has created */

/* Type magics that begin every handle. */
#define KO_MUTEX_MAGIC 0x004D5458u
#define KO_EVENT_MAGIC 0x4553454Du
#define KO_SHAREMEM_MAGIC 0x5353484Du

KO_BEGIN_DECLS

/* ---- Named shared memory ---- */
KO_API u32 KoShareMemOpen(const char *name, u32 size, void **handle);
KO_API u32 KoShareMemClose(void *handle);
KO_API u32 KoShareMemGetData(void *handle, void **base);
KO_API u32 KoShareMemGetSize(void *handle, u32 *size);
KO_API u32 KoShareMemLock(void *handle);
KO_API u32 KoShareMemLockTimeout(void *handle, u32 timeout);
KO_API u32 KoShareMemUnlock(void *handle);
KO_API u32 KoShareMemRead(void *handle, u32 offset, void *buffer, u32 length);
KO_API u32 KoShareMemWrite(void *handle, u32 offset, const void *data, u32 length);

/* ---- Mutexes (named: shared by all processes; nameless: in-process) ---- */
KO_API u32 KoMutexCreate(const char *name, void **handle);
KO_API u32 KoMutexCreateEx(const char *name, u32 *created, void **handle);
KO_API u32 KoMutexOpen(const char *name, void **handle);
KO_API u32 KoMutexWait(void *handle, u32 timeout);
KO_API u32 KoMutexRelease(void *handle);
KO_API u32 KoMutexDestroy(void *handle);

/* ---- Events (auto-reset; named: shared by all processes) ---- */
KO_API u32 KoEventCreate(const char *name, void **handle);
KO_API u32 KoEventCreateEx(const char *name, u32 *created, void **handle);
KO_API u32 KoEventOpen(const char *name, void **handle);
KO_API u32 KoEventSet(void *handle);
KO_API u32 KoEventReset(void *handle);
KO_API u32 KoEventWait(void *handle, u32 timeout);
KO_API u32 KoEventClose(void *handle);

KO_END_DECLS
