// Auto-reset events over System V semaphore sets: semaphore 0 is the signal,
// semaphore 1 counts the users (with undo, so it also drops when a user
// ends without closing). A set stays unstamped (last-operation time 0) until
// its creator's first operation; openers wait for that.
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "ipc_internal.h"
#include "ko/runtime.h"

namespace {

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

constexpr int kOpenTries = 10;
constexpr u32 kOpenPauseMs = 100;
constexpr int kCreateRounds = 3;

bool SetGone(int err) { return err == EIDRM || err == EINVAL; }

// A set under a key of this user's namespace that another user made (or
// opened to others) is not ours: refused rather than signalled.
bool OwnSet(const struct semid_ds &ds)
{
    const uid_t self = geteuid();
    return ds.sem_perm.uid == self && ds.sem_perm.cuid == self && (ds.sem_perm.mode & 0077) == 0;
}

// What a look at one key found when it gave no set to use.
enum class KeyState {
    Free,     // no set under the key
    Foreign,  // a set of someone else's
    Leftover, // a set of ours whose users all ended
    Busy,     // a set of ours not usable now (not initialised in time, or gone)
};

// Opens an existing named set and registers one more user. Returns the id, or
// -1 with what was found under the key in state; leftover receives the id of
// a set whose users all ended.
int _SemOpen(key_t key, int *leftover, KeyState *state)
{
    *leftover = -1;
    *state = KeyState::Busy;
    if (key == 0)
        return -1;
    const int id = semget(key, 0, 0);
    if (id < 0) {
        // One we may not even look at is someone else's.
        *state = errno == ENOENT   ? KeyState::Free
                 : errno == EACCES ? KeyState::Foreign
                                   : KeyState::Busy;
        return -1;
    }
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        if (attempt)
            KoOsSleep(kOpenPauseMs);
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        // A set removed meanwhile never comes back under this id, so any
        // failure ends the open at once.
        if (semctl(id, 0, IPC_STAT, arg) != 0) {
            if (errno == EACCES)
                *state = KeyState::Foreign;
            return -1;
        }
        if (!OwnSet(ds)) {
            *state = KeyState::Foreign;
            return -1;
        }
        if (ds.sem_otime == 0)
            continue; // creator not done yet
        // One more user only while there is one: a set whose count reached
        // 0 is never used again, so its last closer may remove it. (Taken
        // and given back in one step: net one more user, undone at exit.)
        struct sembuf ops[2] = {{1, -1, IPC_NOWAIT | SEM_UNDO}, {1, 2, SEM_UNDO}};
        if (semop(id, ops, 2) == 0)
            return id;
        if (errno != EAGAIN)
            return -1;
        *leftover = id;
        *state = KeyState::Leftover;
        return -1;
    }
    return -1;
}

// Looks for this user's set of the name along its keys. A key another user
// took is passed over, and so is a free one: the set may have been made
// further on while that key was taken. Returns the id, or -1 with the key a
// new set goes under (0 when none may be made now: every key taken by
// others, or a set of ours that is not usable yet) and the first leftover.
int OpenAlongKeys(const char *name, key_t *createAt, int *leftover)
{
    *createAt = 0;
    *leftover = -1;
    key_t firstFree = 0;
    bool busy = false;
    for (u32 i = 0; i < KO_IPC_EVENT_KEYS; ++i) {
        const key_t key = static_cast<key_t>(UnixUserName2KeyAt(KO_IPC_KEY_EVENT, name, i));
        int left = -1;
        KeyState state = KeyState::Busy;
        const int id = _SemOpen(key, &left, &state);
        if (id >= 0)
            return id;
        if (state == KeyState::Leftover && *leftover < 0)
            *leftover = left;
        if (state == KeyState::Free && firstFree == 0)
            firstFree = key;
        busy = busy || state == KeyState::Busy;
    }
    // A set of ours that is still being made must not be doubled elsewhere.
    *createAt = busy ? 0 : firstFree;
    return -1;
}

int _SemCreate(const char *name, u32 *created)
{
    *created = 0;
    int pauses = 0;
    int races = 0;
    for (;;) {
        key_t key = 0;
        int leftover = -1;
        const int opened = OpenAlongKeys(name, &key, &leftover);
        if (opened >= 0)
            return opened;
        if (leftover >= 0) {
            // Its users all ended: made anew.
            if (semctl(leftover, 0, IPC_RMID) != 0 && !SetGone(errno))
                return -1;
            continue;
        }
        if (key == 0) {
            // Every key taken by others, or a set of ours not initialised
            // in time.
            if (++pauses >= kCreateRounds) {
                KO_LOG_RESULT(KO_R_OPEN_FAILED);
                return -1;
            }
            KoOsSleep(50);
            continue;
        }
        const int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno != EEXIST)
                return -1;
            // Another process made one meanwhile: look again.
            if (++races >= static_cast<int>(KO_IPC_EVENT_KEYS))
                return -1;
            continue;
        }
        SemArg arg;
        arg.val = 0;
        struct sembuf ops[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
        if (semctl(id, 0, SETVAL, arg) != 0 || semop(id, ops, 2) != 0) {
            const int err = errno;
            semctl(id, 0, IPC_RMID);
            errno = err;
            return -1;
        }
        *created = 1;
        return id;
    }
}

// A private set has no other users, so it is readable and writable by its
// owner only.
int CreatePrivateSet()
{
    const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id < 0)
        return -1;
    struct sembuf op = {0, 0, 0};
    if (semop(id, &op, 1) != 0) {
        const int err = errno;
        semctl(id, 0, IPC_RMID);
        errno = err;
        return -1;
    }
    return id;
}

BlkEventTag *AsEvent(void *handle) { return static_cast<BlkEventTag *>(handle); }

u32 SetSignal(void *handle, int value)
{
    BlkEventTag *ev = AsEvent(handle);
    if (!ev)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (ev->u4Magic != KO_EVENT_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    SemArg arg;
    arg.val = value;
    return semctl(ev->i4SetId, 0, SETVAL, arg) == 0 ? KO_R_OK : KO_R_SHORT_WRITE;
}

} // namespace

extern "C" {

KO_API u32 UnixSemTimedWait(i32 set, u32 semaphore, u32 undo, u32 timeout)
{
    struct sembuf op;
    op.sem_num = static_cast<unsigned short>(semaphore);
    op.sem_op = -1;
    op.sem_flg = undo ? SEM_UNDO : 0;
    if (timeout == KO_WAIT_INFINITE) {
        for (;;) {
            if (semop(set, &op, 1) == 0)
                return KO_R_OK;
            if (errno != EINTR)
                return static_cast<u32>(errno);
        }
    }
    if (timeout == 0) {
        op.sem_flg |= IPC_NOWAIT;
        if (semop(set, &op, 1) == 0)
            return KO_R_OK;
        if (errno == EAGAIN) {
            KoOsSleep(1);
            return KO_R_TIMEOUT;
        }
        if (errno == EINTR)
            return KO_R_TIMEOUT;
        return static_cast<u32>(errno);
    }
    struct timespec span;
    span.tv_sec = timeout / 1000u;
    span.tv_nsec = static_cast<long>(timeout % 1000u) * 1000000L;
    for (;;) {
        if (semtimedop(set, &op, 1, &span) == 0)
            return KO_R_OK;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return KO_R_TIMEOUT;
        return static_cast<u32>(errno);
    }
}

KO_API u32 UnixEventCreate(const char *name, u32 *created, void **handle)
{
    BlkEventTag *ev = nullptr;
    if (!created || !handle || KoMemAlloc(&ev, nullptr, sizeof(*ev)) != KO_R_OK) {
        KoMemFree(&ev);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    ev->u4Magic = KO_EVENT_MAGIC;
    const key_t key = static_cast<key_t>(UnixUserName2Key(KO_IPC_KEY_EVENT, name));
    // A name without a key now (its directory cannot be told apart) makes no
    // private event: the peers of the name would never find it.
    if (key == 0 && UnixName2Key(KO_IPC_KEY_EVENT, name) != 0) {
        KoMemFree(&ev);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    int id;
    u32 made = 0;
    if (key != 0) {
        ev->u1Private = 0;
        id = _SemCreate(name, &made);
    } else {
        ev->u1Private = 1;
        id = CreatePrivateSet();
        made = 1;
    }
    if (id < 0) {
        KoMemFree(&ev);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    ev->i4SetId = id;
    ev->u1Created = static_cast<u8>(made);
    *created = made;
    *handle = ev;
    return KO_R_OK;
}

KO_API u32 UnixEventOpen(const char *name, void **handle)
{
    BlkEventTag *ev = nullptr;
    if (!handle || KoMemAlloc(&ev, nullptr, sizeof(*ev)) != KO_R_OK) {
        KoMemFree(&ev);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    const key_t key = static_cast<key_t>(UnixUserName2Key(KO_IPC_KEY_EVENT, name));
    if (key == 0) {
        KoMemFree(&ev);
        return KO_FAIL(UnixName2Key(KO_IPC_KEY_EVENT, name) != 0 ? KO_R_OPEN_FAILED
                                                                 : KO_R_NOT_FOUND);
    }
    key_t createAt = 0;
    int leftover = -1;
    const int id = OpenAlongKeys(name, &createAt, &leftover);
    if (id < 0) {
        KoMemFree(&ev);
        return KO_FAIL(KO_R_OPEN_FAILED);
    }
    ev->u4Magic = KO_EVENT_MAGIC;
    ev->i4SetId = id;
    *handle = ev;
    return KO_R_OK;
}

KO_API u32 UnixEventSet(void *handle) { return SetSignal(handle, 1); }
KO_API u32 UnixEventReset(void *handle) { return SetSignal(handle, 0); }

KO_API u32 UnixEventWait(void *handle, u32 timeout)
{
    BlkEventTag *ev = AsEvent(handle);
    if (!ev)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (ev->u4Magic != KO_EVENT_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    return UnixSemTimedWait(ev->i4SetId, 0, 0, timeout);
}

KO_API u32 UnixEventClose(void *handle)
{
    BlkEventTag *ev = AsEvent(handle);
    if (!ev)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (ev->u4Magic != KO_EVENT_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    if (ev->u1Private) {
        semctl(ev->i4SetId, 0, IPC_RMID);
    } else {
        // Leave first, then remove the set if that left it without users:
        // nobody can join a set at 0 (see _SemOpen), so the removal cannot
        // pull it from under a process that has just opened it.
        struct sembuf op = {1, -1, IPC_NOWAIT | SEM_UNDO};
        if (semop(ev->i4SetId, &op, 1) != 0 && !SetGone(errno) && errno != EAGAIN)
            return KO_FAIL(KO_R_SHORT_WRITE);
        const int users = semctl(ev->i4SetId, 1, GETVAL);
        if (users < 0) {
            if (!SetGone(errno))
                return KO_FAIL(KO_R_GENERAL);
        } else if (users == 0) {
            semctl(ev->i4SetId, 0, IPC_RMID);
        }
    }
    memset(ev, 0, sizeof(*ev));
    KoMemFree(&ev);
    return KO_R_OK;
}

KO_API u32 KoEventCreateEx(const char *name, u32 *created, void **handle)
{
    return UnixEventCreate(name, created, handle);
}

KO_API u32 KoEventCreate(const char *name, void **handle)
{
    u32 created = 0;
    return UnixEventCreate(name, &created, handle);
}

KO_API u32 KoEventOpen(const char *name, void **handle) { return UnixEventOpen(name, handle); }
KO_API u32 KoEventSet(void *handle) { return UnixEventSet(handle); }
KO_API u32 KoEventReset(void *handle) { return UnixEventReset(handle); }
KO_API u32 KoEventWait(void *handle, u32 timeout) { return UnixEventWait(handle, timeout); }
KO_API u32 KoEventClose(void *handle) { return UnixEventClose(handle); }

} // extern "C"
