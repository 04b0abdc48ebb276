/* The Linux layer under the named objects, used by the runtime only: object
 * names and keys, object files with byte-range locks, in-process recursive
 * mutexes, the per-process registry and the Linux forms of the named
 * objects. */
#pragma once
#include "ko/ipc.h"

/* Each user's object files live in a directory of its own, private to that
 * user: in the user's runtime directory (KoIpcRuntimeDir) under this name,
 * else this base, a dot and the user id. */
#define KO_IPC_DIR_NAME "com.vorel.ipc"
#define KO_IPC_DIR_BASE "/dev/shm/" KO_IPC_DIR_NAME
/* The file in that directory whose random content the event keys follow
 * (UnixUserName2KeyAt): made once, with the directory's first key, and gone
 * only with the directory. No object file has its name. */
#define KO_IPC_DIR_IDENTITY ".identity"
/* Longest runtime directory used; a longer one counts as unusable. */
#define KO_IPC_RUNTIME_DIR_MAX 256u
/* Keys of one event name tried in turn when another user holds one. */
#define KO_IPC_EVENT_KEYS 16u

/* Object kinds of FileName2Path. */
#define KO_IPC_KIND_MUTEX 1u
#define KO_IPC_KIND_SHM 2u
/* Object kinds of UnixName2Key. */
#define KO_IPC_KEY_SEM 1u
#define KO_IPC_KEY_EVENT 2u
#define KO_IPC_KEY_MUTEX 3u

/* Per-process record of one open object file (opaque outside the layer). */
typedef struct BlkFileInfoTag BlkFileInfoTag;
/* Per-process table of open object files, shared by all runtime copies. */
typedef struct BlkSHFileDataTag BlkSHFileDataTag;
/* The per-process registry record in POSIX shared memory. */
typedef struct BlkSHDataTag BlkSHDataTag;

/* Owner of a process-wide file mutex; each object handle keeps one. */
typedef struct BlkFileOwnerTag {
    u64 u8Thread; /* owning thread, 0 when free */
    u32 u4Count;  /* recursion count */
    u32 u4Place;  /* place held in the waiting line + 1, 0 for none */
} BlkFileOwnerTag;

KO_BEGIN_DECLS

/* ---- Linux layer: names, keys, in-process mutexes ---- */
KO_API char *FileName2Path(const char *name, u32 kind, char *buffer, u32 size);
KO_API u32 UnixName2Key(u32 kind, const char *name);
/* The key of a name within the calling user's namespace (named events). */
u32 UnixUserName2Key(u32 kind, const char *name);
/* Key number index (0 = UnixUserName2Key) of the fixed sequence every
 * process of the user tries for a name; 0 for none. */
u32 UnixUserName2KeyAt(u32 kind, const char *name, u32 index);
/* The user's runtime directory: $XDG_RUNTIME_DIR when it is a directory of
 * this user's own, private to them (0700) and not a link; no closing slash.
 * False when it is absent or not usable: the shared places are used then. */
int KoIpcRuntimeDir(char *out, u32 size);
/* This user's IPC directory, without the closing slash. */
int KoIpcDirName(char *out, u32 size);
KO_API void *UnixNamelessMtxInit(void);
/* storage: a pthread_mutex_t */
KO_API void *UnixNamelessMtxInitEx(void *storage);
KO_API u32 UnixNamelessMtxLock(void *mutex, u32 timeout);
KO_API u32 UnixNamelessMtxUnlock(void *mutex);
KO_API u32 UnixNamelessMtxDeinit(void **mutex);

/* ---- Linux layer: per-process registry and process information ---- */
KO_API BlkSHFileDataTag *SHDataInit(BlkSHFileDataTag *table, BlkSHDataTag **registry);
KO_API u32 SHDataDeinit(BlkSHDataTag *registry, u8 *last);
KO_API u32 GetExecutableName(char *buffer, u32 size);
KO_API char *GetProcessStartTime(u32 pid, char *buffer);

/* ---- Linux layer: object files ---- */
KO_API BlkFileInfoTag *FileOpen(const char *path, u32 size, u32 clear, u32 *created);
KO_API u32 FileClose(BlkFileInfoTag *file);
KO_API u32 FileMutexWait(BlkFileInfoTag *file, BlkFileOwnerTag *owner, u32 timeout);
KO_API u32 FileMutexRelease(BlkFileInfoTag *file, BlkFileOwnerTag *owner);
/* The same lock taken in order of arrival between processes, for object
 * files whose content is not the object's data (mutex files): the content's
 * first two bytes count the places handed out. FileMutexRelease releases it. */
u32 FileFairMutexWait(BlkFileInfoTag *file, BlkFileOwnerTag *owner, u32 timeout);
/* Whether a process other than this one has the file open: 1 or 0, -1 when
 * the system cannot tell. */
int FileUsedByOther(BlkFileInfoTag *file);
/* The file's mark, which one process at a time holds (a byte-range lock:
 * the system drops it when its holder ends, however it ends, and every pid
 * namespace sees it alike). Take: 1 held by this process now, 0 another
 * holds it, -1 failure. HeldByOther: 1, 0, or -1 when it cannot tell. */
int FileMarkTake(BlkFileInfoTag *file);
void FileMarkDrop(BlkFileInfoTag *file);
int FileMarkHeldByOther(BlkFileInfoTag *file);
/* The file's keys (any u32), which any number of processes may hold at
 * once (byte-range read locks, dropped by the system like the mark). Hold
 * (hold 1) or release (hold 0): 0, or -1 failure. HeldByOther: 1, 0, or -1
 * when it cannot tell. */
int FileKeyHold(BlkFileInfoTag *file, u32 key, int hold);
int FileKeyHeldByOther(BlkFileInfoTag *file, u32 key);

/* ---- Linux layer: mutexes, events, shared memory ---- */
KO_API u32 UnixMtxCreate(const char *name, u32 *created, void **handle);
KO_API u32 UnixMtxOpen(const char *name, void **handle);
KO_API u32 UnixMtxWait(void *handle, u32 timeout);
KO_API u32 UnixMtxRelease(void *handle);
KO_API u32 UnixMtxDestroy(void *handle);
KO_API u32 UnixMtxGetFlag(void *handle, u32 *created);

KO_API u32 UnixEventCreate(const char *name, u32 *created, void **handle);
KO_API u32 UnixEventOpen(const char *name, void **handle);
KO_API u32 UnixEventSet(void *handle);
KO_API u32 UnixEventReset(void *handle);
KO_API u32 UnixEventWait(void *handle, u32 timeout);
KO_API u32 UnixEventClose(void *handle);
/* Non-zero failures other than the time-out are the system's error number. */
KO_API u32 UnixSemTimedWait(i32 set, u32 semaphore, u32 undo, u32 timeout);

KO_API u32 UnixShmOpen(const char *name, u32 size, void **handle);
KO_API u32 UnixShmClose(void *handle);
KO_API u32 UnixShmGetData(void *handle, void **base);
KO_API u32 UnixShmGetSize(void *handle, u32 *size);
KO_API u32 UnixShmLock(void *handle, u32 timeout);
KO_API u32 UnixShmUnlock(void *handle);
KO_API u32 UnixShmRead(void *handle, u32 offset, void *buffer, u32 length);
KO_API u32 UnixShmWrite(void *handle, u32 offset, const void *data, u32 length);
/* The path the segment was opened under, and whether it still names it. */
u32 UnixShmGetPlace(void *handle, char *path, u32 size, EnBool *named);
/* The mark of the segment's file (FileMarkTake): *taken whether this
 * process holds it now; KO_R_LOCK_FAILED when the system cannot tell. */
u32 UnixShmTakeMark(void *handle, EnBool *taken);
u32 UnixShmDropMark(void *handle);
/* Whether another process holds the mark, or has the segment open at all. */
u32 UnixShmMarkedByOther(void *handle, EnBool *marked);
u32 UnixShmUsedByOther(void *handle, EnBool *used);
/* A key of the segment's file (FileKeyHold), and whether another process
 * holds it. */
u32 UnixShmHoldKey(void *handle, u32 key, EnBool hold);
u32 UnixShmKeyHeldByOther(void *handle, u32 key, EnBool *held);

KO_END_DECLS
