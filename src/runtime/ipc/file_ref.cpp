// Object files in the IPC directory: one descriptor per file and process,
// byte-range locks that serialise creation, take-over and removal between
// processes (byte 0), mark users (byte 1), make the object lock (byte 2),
// mark the one process that serves a session in a segment (byte 4) and
// hold a session's keys (from byte 2^32 on).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "ipc_internal.h"
#include "ko/runtime.h"

namespace {

constexpr off_t kSyncByte = 0;
constexpr off_t kShareByte = 1;
constexpr off_t kMutexByte = 2;
constexpr off_t kMarkByte = 4;
// Key k is the byte kKeyBase + k: far past any other byte, the line's
// bytes of a mutex file among them.
constexpr off_t kKeyBase = static_cast<off_t>(1) << 32;
constexpr int kTries = 10;

// The waiting line of a mutex file. Each waiter takes the next number from
// the counter in the file's first two content bytes (guarded by the ticket
// byte) and write-locks the line byte of that number until it releases the
// mutex; it goes for the mutex byte once the line byte of the number before
// it is free. The line bytes lie past the end of the file (locks may), so the
// file keeps its size. The system drops a dead process's bytes, so neither a
// dead holder nor a dead waiter stops the line. The mutex byte still does the
// excluding: the line only decides who asks first.
constexpr off_t kTicketByte = 3;
constexpr off_t kLineBase = 64;
constexpr u32 kLinePlaces = 64; // divides the counter's range

// The lock description of bytes [start, start + length) of a file.
struct flock ByteRange(short type, off_t start, off_t length = 1)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

// One byte-range lock: count 0xFFFFFFFF blocks, otherwise count attempts
// (at least one) 1 ms apart.
u32 FileRecordLockGet(int fd, short type, off_t byte, u32 count)
{
    if (type != F_RDLCK && type != F_WRLCK)
        return KO_R_INVALID_ARG;
    struct flock fl = ByteRange(type, byte);
    if (count == KO_WAIT_INFINITE) {
        for (;;) {
            if (fcntl(fd, F_SETLKW, &fl) == 0)
                return KO_R_OK;
            if (errno == EINTR || errno == EDEADLK)
                continue;
            return KO_R_LOCK_FAILED;
        }
    }
    u32 failed = 0;
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return KO_R_OK;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES && errno != EDEADLK)
            return KO_R_LOCK_FAILED;
        ++failed;
        KoOsSleep(1);
        if (failed >= count)
            return KO_R_TIMEOUT;
    }
}

// One lock call, made again when a signal cuts it short; 0 or -1.
int LockRetry(int fd, int cmd, struct flock *fl)
{
    int rv;
    do {
        rv = fcntl(fd, cmd, fl);
    } while (rv != 0 && errno == EINTR);
    return rv;
}

u32 FileRecordUnlock(int fd, off_t byte)
{
    struct flock fl = ByteRange(F_UNLCK, byte);
    return LockRetry(fd, F_SETLKW, &fl) == 0 ? KO_R_OK : KO_R_UNLOCK_FAILED;
}

// One lock request on one byte (F_SETLK or F_SETLKW); 0 or -1.
int LockCall(int fd, int cmd, short type, off_t byte)
{
    struct flock fl = ByteRange(type, byte);
    return LockRetry(fd, cmd, &fl);
}

// Takes the next number and its line byte. Returns the place + 1, or 0 when
// no place could be had (the counter cannot be read, or more waiters than
// places): that waiter then simply asks for the mutex byte.
u32 LineEnter(int fd, u32 *number)
{
    if (LockCall(fd, F_SETLKW, F_WRLCK, kTicketByte) != 0)
        return 0;
    u8 raw[2] = {0, 0};
    u32 place = 0;
    if (pread(fd, raw, 2, 0) == 2) {
        const u16 next = static_cast<u16>(raw[0] | (raw[1] << 8));
        const u16 after = static_cast<u16>(next + 1);
        const u8 out[2] = {static_cast<u8>(after), static_cast<u8>(after >> 8)};
        if (pwrite(fd, out, 2, 0) == 2 &&
            LockCall(fd, F_SETLK, F_WRLCK, kLineBase + next % kLinePlaces) == 0) {
            *number = next;
            place = next % kLinePlaces + 1;
        }
    }
    FileRecordUnlock(fd, kTicketByte);
    return place;
}

// Mutex files this thread holds through the line. A thread that takes one
// more handle of a mutex it already holds goes past the line: those behind
// it wait for it, so waiting for them would never end.
struct HeldFile {
    BlkFileInfoTag *file;
    u32 depth;
};
thread_local HeldFile t_held[8];

HeldFile *HeldEntry(BlkFileInfoTag *file)
{
    for (HeldFile &h : t_held)
        if (h.file == file)
            return &h;
    return nullptr;
}

void HeldAdd(BlkFileInfoTag *file)
{
    HeldFile *h = HeldEntry(file);
    if (!h)
        h = HeldEntry(nullptr);
    if (h) {
        h->file = file;
        h->depth += 1;
    }
}

// Returns how many holds of the thread remain.
u32 HeldDrop(BlkFileInfoTag *file)
{
    HeldFile *h = HeldEntry(file);
    if (!h)
        return 0;
    if (--h->depth == 0)
        h->file = nullptr;
    return h->depth;
}

// Whether no other process holds a place in line.
bool LineEmpty(int fd)
{
    struct flock fl = ByteRange(F_WRLCK, kLineBase, kLinePlaces);
    return LockRetry(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

// A wait for a line byte in the system's own queue, on a thread of its own
// so that the caller can stop waiting at its deadline (the system's lock
// wait has no time-out; a cancelled thread leaves it). Sleeping in the
// system rather than looking again and again also hands the lock on at once.
struct TurnWait {
    int fd;
    struct flock lock;   // F_RDLCK: only wait for the byte to be free; F_WRLCK: take it
    struct flock unlock; // the same byte
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    bool done;
};

// Cancelled threads leave their frames without running their epilogues, so
// this one keeps nothing on its stack and calls nothing that does.
__attribute__((no_sanitize_address)) void *TurnWaitThread(void *arg)
{
    TurnWait *w = static_cast<TurnWait *>(arg);
    int rv;
    do {
        rv = fcntl(w->fd, F_SETLKW, &w->lock); // a cancellation point
    } while (rv != 0 && errno == EINTR);
    if (rv == 0 && w->lock.l_type == F_RDLCK)
        while (fcntl(w->fd, F_SETLK, &w->unlock) != 0 && errno == EINTR) {
        }
    pthread_mutex_lock(&w->mtx);
    w->done = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mtx);
    return nullptr;
}

// -1 when no thread could be started (the caller then looks now and then).
int WaitTurnUntil(int fd, off_t byte, short type, u64 deadline)
{
    TurnWait w;
    w.fd = fd;
    w.lock = ByteRange(type, byte);
    w.unlock = ByteRange(F_UNLCK, byte);
    w.done = false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const bool made = pthread_cond_init(&w.cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!made)
        return -1;
    pthread_mutex_init(&w.mtx, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, TurnWaitThread, &w) != 0) {
        pthread_cond_destroy(&w.cond);
        pthread_mutex_destroy(&w.mtx);
        return -1;
    }
    // The deadline is GetTickCount64's milliseconds of the monotonic clock.
    struct timespec until;
    until.tv_sec = static_cast<time_t>(deadline / 1000u);
    until.tv_nsec = static_cast<long>(deadline % 1000u) * 1000000L;
    pthread_mutex_lock(&w.mtx);
    while (!w.done) {
        const int e = pthread_cond_timedwait(&w.cond, &w.mtx, &until);
        if (e != 0 && e != EINTR)
            break; // the deadline (or a wait that cannot be made)
    }
    const bool done = w.done;
    pthread_mutex_unlock(&w.mtx);
    if (!done)
        pthread_cancel(thread);
    pthread_join(thread, nullptr);
    // A lock the thread got as it was cancelled would stay with this process.
    if (!done && !w.done)
        FileRecordUnlock(fd, byte);
    pthread_cond_destroy(&w.cond);
    pthread_mutex_destroy(&w.mtx);
    return w.done ? 1 : 0;
}

// Waits until the line byte before ours is free. False when the deadline
// passes first (the time-out); a wait the system refuses (it sees a cycle,
// possible only with more waiters than places) ends the wait in line.
bool LineWaitTurn(int fd, u32 number, u32 timeout, u64 deadline)
{
    const off_t before = kLineBase + static_cast<u16>(number - 1) % kLinePlaces;
    long pauseUs = 20;
    for (;;) {
        // Looking first also keeps this process from taking over a byte it
        // holds itself (a lock request of the holder would change its lock).
        struct flock fl = ByteRange(F_RDLCK, before);
        if (LockRetry(fd, F_GETLK, &fl) != 0)
            return true;
        if (fl.l_type == F_UNLCK)
            return true;
        // Another process holds it, so this one cannot come to hold it.
        if (timeout == KO_WAIT_INFINITE) {
            if (LockCall(fd, F_SETLKW, F_RDLCK, before) == 0)
                FileRecordUnlock(fd, before);
            return true;
        }
        if (GetTickCount64() >= deadline)
            return false;
        const int waited = WaitTurnUntil(fd, before, F_RDLCK, deadline);
        if (waited >= 0)
            return waited == 1;
        // Without a thread: look again after a pause, a little longer each
        // time, up to 0.2 ms.
        struct timespec ts = {0, pauseUs * 1000};
        nanosleep(&ts, nullptr);
        pauseUs = pauseUs * 2 > 200 ? 200 : pauseUs * 2;
    }
}

// 1 when another process holds the share byte, 0 when none, -1 on failure.
int UsedByOther(int fd)
{
    struct flock fl = ByteRange(F_WRLCK, kShareByte);
    if (fcntl(fd, F_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// An object file must be a plain file with one name, this user's and
// writable by nobody else: a link must not steer us onto some other file.
bool PlainObjectFile(const struct stat &st)
{
    return st.st_nlink == 1 && KoIpcPrivateObject(st, S_IFREG);
}

// Map look-ups by path text build a std::string, which may fail to
// allocate: these never throw, so no lock is left held by an exception.
template <class Map>
typename Map::mapped_type FindIn(Map *map, const char *path, bool *failed) noexcept
{
    try {
        auto it = map->find(path);
        return it == map->end() ? nullptr : it->second;
    } catch (...) {
        *failed = true;
        return nullptr;
    }
}

// false when the entry could not be looked up (it then stays, and so must
// its record).
template <class Map>
bool EraseFrom(Map *map, const char *path) noexcept
{
    try {
        auto it = map->find(path);
        if (it != map->end())
            map->erase(it);
        return true;
    } catch (...) {
        return false;
    }
}

bool MapLock(BlkSHFileDataTag *table, bool *held)
{
    *held = UnixNamelessMtxLock(table->pMapLock, KO_WAIT_INFINITE) == KO_R_OK;
    return *held;
}

void MapUnlock(BlkSHFileDataTag *table, bool *held)
{
    if (*held)
        UnixNamelessMtxUnlock(table->pMapLock);
    *held = false;
}

void DropTransaction(BlkSHFileDataTag *table, BlkFileDataTag *record)
{
    bool held = false;
    if (!MapLock(table, &held))
        return;
    if (--record->u4Ref == 0 && EraseFrom(table->pTransactions, record->szPath)) {
        UnixNamelessMtxDeinit(&record->pMtx);
        memset(record, 0, sizeof(*record));
        KoMemFree(&record);
    }
    MapUnlock(table, &held);
}

// Serialises opening and closing of one path among the threads of the process.
u32 FileTransactionBegin(const char *path, BlkFileDataTag **record, bool *locked)
{
    *locked = false;
    BlkSHFileDataTag *table = KoIpcFileTable();
    if (!table || !path || !*path)
        return KO_FAIL(KO_R_NO_MEMORY);
    bool held = false;
    if (!MapLock(table, &held))
        return KO_FAIL(KO_R_NO_MEMORY);
    bool failed = false;
    BlkFileDataTag *rec = FindIn(table->pTransactions, path, &failed);
    if (failed) {
        MapUnlock(table, &held);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    if (rec) {
        rec->u4Ref += 1;
    } else {
        if (KoMemAlloc(&rec, nullptr, sizeof(*rec)) != KO_R_OK) {
            MapUnlock(table, &held);
            return KO_FAIL(KO_R_NO_MEMORY);
        }
        KoStrCopy(rec->szPath, sizeof(rec->szPath), path);
        rec->pMtx = UnixNamelessMtxInit();
        rec->u4Ref = 1;
        bool inserted = false;
        if (rec->pMtx) {
            try {
                inserted = table->pTransactions->emplace(rec->szPath, rec).second;
            } catch (...) {
                inserted = false;
            }
        }
        if (!inserted) {
            UnixNamelessMtxDeinit(&rec->pMtx);
            KoMemFree(&rec);
            MapUnlock(table, &held);
            return KO_FAIL(KO_R_NO_MEMORY);
        }
    }
    MapUnlock(table, &held);
    const u32 rc = UnixNamelessMtxLock(rec->pMtx, KO_WAIT_INFINITE);
    if (rc != KO_R_OK) {
        DropTransaction(table, rec);
        return KO_FAIL(rc);
    }
    *locked = true;
    *record = rec;
    return KO_R_OK;
}

void FileTransactionEnd(BlkFileDataTag *record, bool *locked)
{
    if (!record)
        return;
    if (*locked)
        UnixNamelessMtxUnlock(record->pMtx);
    *locked = false;
    BlkSHFileDataTag *table = KoIpcFileTable();
    if (table)
        DropTransaction(table, record);
}

// Whether the record belongs to a table this process gave up, its parent's
// before a fork (ko/fork.h): the current table does not hold it. A look-up
// that fails takes the record for the current table's.
bool OfGivenUpTable(BlkFileInfoTag *file)
{
    BlkSHFileDataTag *table = KoIpcFileTable();
    bool held = false;
    if (!table || !MapLock(table, &held))
        return false;
    bool failed = false;
    BlkFileInfoTag *listed = FindIn(table->pFiles, file->szPath, &failed);
    MapUnlock(table, &held);
    return !failed && listed != file;
}

// Joins an existing object file. Returns the descriptor (share byte held) or
// -1. minSize, when not 0, extends a shorter file while the sync byte is
// held, so that two joiners never shrink each other's size.
int _FileOpen(const char *path, bool failIfStale, bool clear, u32 minSize, u32 *size,
              u32 *takenOver)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt)
            KoOsSleep(10);
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return -1;
        struct stat byFd;
        if (fstat(fd, &byFd) != 0 || !KoIpcPrivateObject(byFd, S_IFREG)) {
            close(fd);
            KO_LOG_RESULT(KO_R_OPEN_FAILED);
            return -1;
        }
        if (FileRecordLockGet(fd, F_WRLCK, kSyncByte, KO_WAIT_INFINITE) != KO_R_OK) {
            close(fd);
            return -1;
        }
        struct stat byPath;
        if (lstat(path, &byPath) != 0 || fstat(fd, &byFd) != 0 || byPath.st_dev != byFd.st_dev ||
            byPath.st_ino != byFd.st_ino) {
            close(fd); // removed and made anew meanwhile
            continue;
        }
        // Looked at once its maker is done: it has one name by then.
        if (!PlainObjectFile(byFd)) {
            close(fd);
            KO_LOG_RESULT(KO_R_OPEN_FAILED);
            return -1;
        }
        const int used = UsedByOther(fd);
        if (used < 0) {
            close(fd);
            continue;
        }
        *takenOver = 0;
        if (used == 0) {
            // Stale: its users ended without removing it. Objects get their
            // name only once sized, so an empty one was left by a maker that
            // ended half way: taken over like any other.
            if (failIfStale) {
                close(fd);
                return -1;
            }
            *takenOver = 1;
            if (clear) {
                const off_t old = byFd.st_size;
                if (ftruncate(fd, 0) != 0 || ftruncate(fd, old) != 0) {
                    close(fd);
                    return -1;
                }
            }
        }
        if (minSize != 0 && byFd.st_size < static_cast<off_t>(minSize)) {
            if (ftruncate(fd, minSize) != 0) {
                close(fd);
                return -1;
            }
        }
        if (FileRecordLockGet(fd, F_RDLCK, kShareByte, KO_WAIT_INFINITE) != KO_R_OK) {
            close(fd);
            return -1;
        }
        FileRecordUnlock(fd, kSyncByte);
        fstat(fd, &byFd);
        *size = static_cast<u32>(byFd.st_size);
        return fd;
    }
    return -1;
}

// Creates the file, sized and with this process's share byte, and only then
// gives it its name: nobody ever finds it half made, and a maker that ends
// on the way leaves nothing under the name. -1 with errno EEXIST when it
// exists.
int CreateObjectFile(const char *path, u32 size)
{
    char tempName[PATH_MAX];
    const int fd = KoIpcUnnamedFile(path, tempName, sizeof(tempName));
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    // The sync byte stays held until the temporary name is gone, so that an
    // opener never sees the file with two names.
    if (FileRecordLockGet(fd, F_WRLCK, kSyncByte, KO_WAIT_INFINITE) != KO_R_OK ||
        FileRecordLockGet(fd, F_RDLCK, kShareByte, KO_WAIT_INFINITE) != KO_R_OK ||
        ftruncate(fd, size) != 0) {
        KoIpcDiscardFile(fd, tempName);
        errno = EIO;
        return -1;
    }
    if (KoIpcNameFile(fd, tempName, path) != 0) {
        const int e = errno == EEXIST ? EEXIST : EIO;
        close(fd);
        errno = e;
        return -1;
    }
    if (FileRecordUnlock(fd, kSyncByte) != KO_R_OK) {
        unlink(path);
        close(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

} // namespace

extern "C" {

KO_API BlkFileInfoTag *FileOpen(const char *path, u32 size, u32 clear, u32 *created)
{
    if (!created)
        return nullptr;
    BlkFileDataTag *transaction = nullptr;
    bool locked = false;
    const u32 rc = FileTransactionBegin(path, &transaction, &locked);
    if (rc != KO_R_OK) {
        KO_LOG_RESULT(rc);
        return nullptr;
    }
    BlkSHFileDataTag *table = KoIpcFileTable();
    BlkFileInfoTag *file = nullptr;
    bool held = false;
    if (!table || !MapLock(table, &held)) {
        FileTransactionEnd(transaction, &locked);
        return nullptr;
    }
    bool failed = false;
    file = FindIn(table->pFiles, path, &failed);
    if (failed) {
        MapUnlock(table, &held);
        FileTransactionEnd(transaction, &locked);
        KO_LOG_RESULT(KO_R_NO_MEMORY);
        return nullptr;
    }
    if (file) {
        file->u4Ref += 1;
        *created = 0;
        MapUnlock(table, &held);
        FileTransactionEnd(transaction, &locked);
        return file;
    }
    MapUnlock(table, &held);

    int fd = -1;
    u32 fileSize = 0;
    u32 took = 0;
    bool madeHere = false;
    if (size != 0) {
        for (int attempt = 0; attempt < kTries && fd < 0; ++attempt) {
            fd = CreateObjectFile(path, size);
            if (fd >= 0) {
                madeHere = true;
                took = 1;
                fileSize = size;
                break;
            }
            if (errno != EEXIST)
                break;
            fd = _FileOpen(path, false, clear != 0, size, &fileSize, &took);
            if (fd < 0)
                KoOsSleep(10);
        }
    } else {
        fd = _FileOpen(path, true, false, 0, &fileSize, &took);
    }
    if (fd < 0) {
        FileTransactionEnd(transaction, &locked);
        return nullptr;
    }
    *created = took;

    bool inserted = false;
    if (KoMemAlloc(&file, nullptr, sizeof(*file)) == KO_R_OK) {
        KoStrCopy(file->szPath, sizeof(file->szPath), path);
        file->u4Size = size != 0 ? size : fileSize;
        file->i4Fd = fd;
        file->u4Ref = 1;
        file->pMtx = UnixNamelessMtxInit();
        if (file->pMtx && MapLock(table, &held)) {
            try {
                inserted = table->pFiles->emplace(file->szPath, file).second;
            } catch (...) {
                inserted = false;
            }
            MapUnlock(table, &held);
        }
        if (!inserted) {
            UnixNamelessMtxDeinit(&file->pMtx);
            KoMemFree(&file);
        }
    }
    if (!inserted) {
        if (madeHere)
            unlink(path);
        close(fd);
    }
    FileTransactionEnd(transaction, &locked);
    return file;
}

KO_API u32 FileClose(BlkFileInfoTag *file)
{
    if (!file)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkFileDataTag *transaction = nullptr;
    bool locked = false;
    u32 rc = FileTransactionBegin(file->szPath, &transaction, &locked);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    if (OfGivenUpTable(file)) {
        // Opened by the parent before a fork: its descriptor carries the
        // parent's locks, and closing it would drop every lock this process
        // holds on the file through its own. It stays open, unused.
        FileTransactionEnd(transaction, &locked);
        return KO_R_OK;
    }
    if (file->u4Ref < 2 && file->i4Fd >= 0) {
        rc = FileRecordLockGet(file->i4Fd, F_WRLCK, kSyncByte, KO_WAIT_INFINITE);
        if (rc != KO_R_OK) {
            FileTransactionEnd(transaction, &locked);
            return rc;
        }
        if (UsedByOther(file->i4Fd) == 0) {
            struct stat byPath, byFd;
            if (lstat(file->szPath, &byPath) == 0 && fstat(file->i4Fd, &byFd) == 0 &&
                byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino)
                unlink(file->szPath);
        }
        close(file->i4Fd); // drops every lock of this process on the file
        file->i4Fd = -1;
    }
    BlkSHFileDataTag *table = KoIpcFileTable();
    bool held = false;
    if (table && MapLock(table, &held)) {
        if (--file->u4Ref == 0 && EraseFrom(table->pFiles, file->szPath)) {
            UnixNamelessMtxDeinit(&file->pMtx);
            memset(file, 0, sizeof(*file));
            KoMemFree(&file);
        }
        MapUnlock(table, &held);
    }
    FileTransactionEnd(transaction, &locked);
    return KO_R_OK;
}

int FileUsedByOther(BlkFileInfoTag *file)
{
    return file && file->i4Fd >= 0 ? UsedByOther(file->i4Fd) : -1;
}

int FileMarkTake(BlkFileInfoTag *file)
{
    if (!file || file->i4Fd < 0)
        return -1;
    // A lock the process holds already is taken again without a conflict.
    if (LockCall(file->i4Fd, F_SETLK, F_WRLCK, kMarkByte) == 0)
        return 1;
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
}

void FileMarkDrop(BlkFileInfoTag *file)
{
    if (file && file->i4Fd >= 0)
        FileRecordUnlock(file->i4Fd, kMarkByte);
}

int FileMarkHeldByOther(BlkFileInfoTag *file)
{
    if (!file || file->i4Fd < 0)
        return -1;
    struct flock fl = ByteRange(F_WRLCK, kMarkByte);
    if (LockRetry(file->i4Fd, F_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

int FileKeyHold(BlkFileInfoTag *file, u32 key, int hold)
{
    if (!file || file->i4Fd < 0)
        return -1;
    // Shared: every holder of the key may hold it at once.
    return LockCall(file->i4Fd, F_SETLK, hold ? F_RDLCK : F_UNLCK, kKeyBase + key);
}

int FileKeyHeldByOther(BlkFileInfoTag *file, u32 key)
{
    if (!file || file->i4Fd < 0)
        return -1;
    struct flock fl = ByteRange(F_WRLCK, kKeyBase + key);
    if (LockRetry(file->i4Fd, F_GETLK, &fl) != 0)
        return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// Other threads of the process read the owner record to learn whether they
// hold the mutex already: its words are only accessed atomically.
static inline u32 OwnerCount(const BlkFileOwnerTag *owner)
{
    return __atomic_load_n(&owner->u4Count, __ATOMIC_RELAXED);
}
static inline u64 OwnerThread(const BlkFileOwnerTag *owner)
{
    return __atomic_load_n(&owner->u8Thread, __ATOMIC_RELAXED);
}

// The holder's lock on the mutex byte; fair: in order of arrival between
// processes (mutex files only: the line's counter lives in the content).
static u32 MutexWait(BlkFileInfoTag *file, BlkFileOwnerTag *owner, u32 timeout, bool fair)
{
    if (!file || !owner)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u64 self = static_cast<u64>(pthread_self());
    if (self == 0)
        return KO_FAIL(KO_R_GENERAL);
    if (OwnerCount(owner) != 0 && OwnerThread(owner) == self) {
        __atomic_store_n(&owner->u4Count, OwnerCount(owner) + 1, __ATOMIC_RELAXED);
        return KO_R_OK;
    }
    u32 rc = UnixNamelessMtxLock(file->pMtx, timeout);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    if (!fair) {
        rc = FileRecordLockGet(file->i4Fd, F_WRLCK, kMutexByte, timeout);
        if (rc != KO_R_OK) {
            UnixNamelessMtxUnlock(file->pMtx);
            return rc;
        }
        __atomic_store_n(&owner->u4Count, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&owner->u8Thread, self, __ATOMIC_RELAXED);
        return KO_R_OK;
    }
    // Only one thread of this process is past here (the system's locks
    // belong to the process, not to its threads), or the thread that holds
    // the mutex through another handle.
    const u64 start = GetTickCount64();
    u32 place = 0;
    u32 left = timeout;
    bool queue = timeout != 0 && !HeldEntry(file);
    bool taken = false;
    // With nobody in line, one attempt at the mutex byte comes first: a
    // place in line costs system calls that only contention pays back.
    if (queue && LineEmpty(file->i4Fd) && LockCall(file->i4Fd, F_SETLK, F_WRLCK, kMutexByte) == 0) {
        queue = false;
        taken = true;
    }
    if (queue) {
        u32 number = 0;
        place = LineEnter(file->i4Fd, &number);
        if (place && !LineWaitTurn(file->i4Fd, number, timeout, start + timeout)) {
            FileRecordUnlock(file->i4Fd, kLineBase + place - 1);
            UnixNamelessMtxUnlock(file->pMtx);
            return KO_R_TIMEOUT;
        }
        if (timeout != KO_WAIT_INFINITE) {
            const u64 spent = GetTickCount64() - start;
            left = spent >= timeout ? 0 : static_cast<u32>(timeout - spent);
        }
    }
    // Next in line behind a holder that came without a place: the same
    // wait for the mutex byte itself.
    int waited = -1;
    if (!taken && place && timeout != KO_WAIT_INFINITE && left != 0) {
        if (LockCall(file->i4Fd, F_SETLK, F_WRLCK, kMutexByte) == 0)
            taken = true;
        else
            waited = WaitTurnUntil(file->i4Fd, kMutexByte, F_WRLCK, start + timeout);
    }
    if (taken || waited == 1)
        rc = KO_R_OK;
    else if (waited == 0)
        rc = KO_R_TIMEOUT;
    else
        rc = FileRecordLockGet(file->i4Fd, F_WRLCK, kMutexByte, left);
    if (rc != KO_R_OK) {
        if (place)
            FileRecordUnlock(file->i4Fd, kLineBase + place - 1);
        UnixNamelessMtxUnlock(file->pMtx);
        return rc;
    }
    __atomic_store_n(&owner->u4Count, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&owner->u8Thread, self, __ATOMIC_RELAXED);
    owner->u4Place = place;
    HeldAdd(file);
    return KO_R_OK;
}

KO_API u32 FileMutexWait(BlkFileInfoTag *file, BlkFileOwnerTag *owner, u32 timeout)
{
    return MutexWait(file, owner, timeout, false);
}

u32 FileFairMutexWait(BlkFileInfoTag *file, BlkFileOwnerTag *owner, u32 timeout)
{
    return MutexWait(file, owner, timeout, true);
}

KO_API u32 FileMutexRelease(BlkFileInfoTag *file, BlkFileOwnerTag *owner)
{
    if (!file || !owner)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u64 self = static_cast<u64>(pthread_self());
    if (OwnerThread(owner) != self)
        return KO_FAIL(KO_R_NOT_OWNER);
    if (OwnerCount(owner) == 0)
        return KO_FAIL(KO_R_GENERAL);
    const u32 left = OwnerCount(owner) - 1;
    __atomic_store_n(&owner->u4Count, left, __ATOMIC_RELAXED);
    if (left != 0)
        return KO_R_OK;
    // The system's lock belongs to the process: it stays while this thread
    // still holds the mutex through another handle (fair waits keep count).
    const bool counted = HeldEntry(file) != nullptr;
    if (HeldDrop(file) == 0 && FileRecordUnlock(file->i4Fd, kMutexByte) != KO_R_OK) {
        if (counted)
            HeldAdd(file);
        __atomic_store_n(&owner->u4Count, 1, __ATOMIC_RELAXED);
        return KO_FAIL(KO_R_UNLOCK_FAILED);
    }
    // The mutex byte goes first, so the next in line finds it free.
    if (owner->u4Place != 0) {
        FileRecordUnlock(file->i4Fd, kLineBase + owner->u4Place - 1);
        owner->u4Place = 0;
    }
    __atomic_store_n(&owner->u8Thread, 0, __ATOMIC_RELAXED);
    const u32 rc = UnixNamelessMtxUnlock(file->pMtx);
    if (rc != KO_R_OK) {
        __atomic_store_n(&owner->u8Thread, self, __ATOMIC_RELAXED);
        __atomic_store_n(&owner->u4Count, 1, __ATOMIC_RELAXED);
        return rc;
    }
    return KO_R_OK;
}

} // extern "C"
