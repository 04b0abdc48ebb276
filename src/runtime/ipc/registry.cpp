// Per-process registry: every runtime copy loaded into a process finds the one
// table of open object files through a small shared record named after the
// program, the pid namespace and the process id: a file in the user's
// runtime directory, else a POSIX shared-memory object. Processes of other
// pid namespaces (containers, sandboxes) may share both places, and with
// them the ids. The record holds an address inside
// this process, so it is trusted only when this user made it and it was
// filled by this very process (id and start time), never by an earlier
// process that had the same id or by anyone else. Every runtime copy holds
// a shared lock on the record's file while it is attached; the kernel drops
// it when the process ends, so the user's other processes, in whatever
// namespace, tell a record left behind from a live one by whether they can
// lock it exclusively.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "../fork_locks.h"
#include "ipc_internal.h"
#include "ko/fork.h"
#include "ko/runtime.h"

namespace {

pthread_mutex_t gs_mtx = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

constexpr u32 kRecordSize = sizeof(BlkSHDataTag);
// Waits that give up on a party that should have finished long ago: the spin
// word is held for a few stores only, a new record is sized right after it is
// made. 100 rounds of 10 ms.
constexpr int kPatienceRounds = 100;
constexpr int kAttachRounds = 50;

// Where the record lives: a path in the user's runtime directory, or (shm)
// a POSIX shared-memory name, which any local user could take first. The
// copies of the runtime in one process read the same environment, so they
// find the same record.
struct RegistryPlace {
    char name[KO_IPC_RUNTIME_DIR_MAX + 256];
    bool shm;
};

// What tells this process's record from that of a process with the same id
// in another pid namespace: the namespace ("ns<inode>"), else, where /proc
// cannot tell it, the random bytes the kernel gave this image
// ("img<hex>"), which every runtime copy in it reads alike.
bool NamespaceTag(char *tag, u32 size)
{
    const u32 ns = KoIpcPidNamespace();
    if (ns != 0)
        return KoStrPrintf(tag, size, "ns%u", ns) == 1;
    const u8 *bytes = reinterpret_cast<const u8 *>(getauxval(AT_RANDOM));
    u8 random[8] = {};
    if (bytes)
        memcpy(random, bytes, sizeof random);
    return KoStrPrintf(tag, size, "img%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                       random[2], random[3], random[4], random[5], random[6], random[7]) == 1;
}

bool RegistryName(RegistryPlace *place)
{
    char exe[4096];
    GetExecutableName(exe, sizeof(exe));
    char tag[32];
    if (!NamespaceTag(tag, sizeof tag))
        return false;
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    place->shm = !KoIpcRuntimeDir(runtime, sizeof(runtime));
    const int pid = static_cast<int>(getpid());
    if (place->shm)
        return KoStrPrintf(place->name, 256, "/ko.%s.%s.%d", exe, tag, pid) == 1;
    return KoStrPrintf(place->name, sizeof(place->name), "%s/ko.%s.%s.%d", runtime, exe, tag,
                       pid) == 1;
}

// Takes this copy's shared lock on a record's file. Refused only while
// another process judges the record, holding it exclusively for a few calls:
// waited for as for the spin word (Busy once that is over). None where the
// file system locks nothing: the record is then judged by its process's id.
enum class Lock { Held, Busy, None };
Lock LockShared(int fd)
{
    for (int i = 0;; ++i) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0)
            return Lock::Held;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Lock::None;
        if (i >= kPatienceRounds)
            return Lock::Busy;
        KoOsSleep(10);
    }
}

int RegistryOpen(const RegistryPlace &place, int flags, mode_t mode)
{
    return place.shm ? shm_open(place.name, flags, mode)
                     : open(place.name, flags | O_NOFOLLOW, mode);
}

void RegistryUnlink(const RegistryPlace &place)
{
    if (place.shm)
        shm_unlink(place.name);
    else
        unlink(place.name);
}

// The place of the record this copy attached to last, for its removal: the
// environment may have changed since.
RegistryPlace gs_place;

// The descriptors this copy has open on records: above all those through
// which it holds their locks, one per attachment (registry null while the
// attachment is being made), and the sweep's, of the directory and of the
// record it judges under an exclusive lock, with its mapping, which keeps
// that lock as well. Each is listed from the moment it is opened (or
// mapped) until it is closed, and a forked child closes its copies of
// exactly these: kept, they would keep the parent's records alive, or
// locked, for as long as the child runs. Only a sweep that the forking
// thread itself was making (a fork from a signal handler) keeps its own,
// to go on with them. Opening and listing, like unlisting and closing, is
// one step under gs_heldLock, which the fork's prepare handler takes too:
// the child's list names the descriptors open at the fork, never a number
// closed and given to something else meanwhile. The lock is held for those
// few calls only, never while waiting or logging, so no fork waits long and
// no other module's fork handler waits on it. A fork from a signal handler
// that lands while the forking thread itself holds it does not wait for
// it: the child's thread finishes that step, and gives the parent's
// descriptors up as it lets the lock go (the list is whole only then).
struct HeldRecord {
    BlkSHDataTag *registry;
    int fd;
    // The sweep's mapping of the record through fd; for an attachment, its
    // mapping of this process's record (registry once made).
    void *map;
    bool sweep; // the sweep's
    u64 opener; // the number of the thread that opened it (ko::ThisThreadSerial)
};
struct HeldRecords {
    HeldRecord *items;
    u32 count;
    u32 capacity;
};
// Enough for the copies of a process as they attach; more go to the heap,
// given back once the list is empty (a library that is unloaded has
// detached, and leaves nothing behind).
constexpr u32 kHeldInPlace = 8;
HeldRecord gs_heldInPlace[kHeldInPlace];
ko::ForkMutex gs_heldLock;
HeldRecords gs_held = {gs_heldInPlace, 0, kHeldInPlace};
// Set in a child forked while its thread held gs_heldLock: the parent's
// descriptors are given up when that thread lets the lock go.
bool gs_giveUpOnRelease = false;

void GiveUpParents(u64 self);

void LockHeld() { gs_heldLock.Lock(); }

void UnlockHeld()
{
    if (gs_giveUpOnRelease) {
        gs_giveUpOnRelease = false;
        GiveUpParents(ko::ThreadSerialIfAny());
    }
    gs_heldLock.Unlock();
}

// Room for one more entry; gs_heldLock held.
bool HeldRoom()
{
    if (gs_held.count < gs_held.capacity)
        return true;
    const u32 capacity = gs_held.capacity * 2;
    const bool inPlace = gs_held.items == gs_heldInPlace;
    void *grown = realloc(inPlace ? nullptr : gs_held.items, capacity * sizeof(HeldRecord));
    if (!grown)
        return false;
    if (inPlace)
        memcpy(grown, gs_heldInPlace, sizeof gs_heldInPlace);
    gs_held.items = static_cast<HeldRecord *>(grown);
    gs_held.capacity = capacity;
    return true;
}

// Opens a descriptor of a record, listed at once (as the sweep's when it
// is); -1 with errno when it could not be opened (or listed).
template <class Open>
int OpenHeld(Open open, bool sweep = false)
{
    const u64 self = ko::ThisThreadSerial();
    LockHeld();
    int fd = -1;
    if (!HeldRoom())
        errno = ENOMEM;
    else if ((fd = open()) >= 0)
        gs_held.items[gs_held.count++] = {nullptr, fd, nullptr, sweep, self};
    const int e = errno;
    UnlockHeld();
    errno = e;
    return fd;
}

// Gives up what an entry holds: its mapping, then its descriptor.
void Release(const HeldRecord &held)
{
    if (held.map)
        munmap(held.map, kRecordSize);
    close(held.fd);
}

// Closes the listed descriptor of the entry that matches (and unmaps its
// mapping); false when none does.
template <class Match>
bool CloseHeldIf(Match match)
{
    const int e = errno;
    LockHeld();
    bool found = false;
    for (u32 i = 0; i < gs_held.count && !found; ++i) {
        if (match(gs_held.items[i])) {
            Release(gs_held.items[i]);
            gs_held.items[i] = gs_held.items[--gs_held.count];
            found = true;
        }
    }
    if (gs_held.count == 0 && gs_held.items != gs_heldInPlace) {
        free(gs_held.items);
        gs_held = {gs_heldInPlace, 0, kHeldInPlace};
    }
    UnlockHeld();
    errno = e;
    return found;
}

void CloseHeld(int fd)
{
    CloseHeldIf([fd](const HeldRecord &held) { return held.fd == fd; });
}

// Maps the record that fd leads to, listed with listedFd's entry (unmapped
// by its CloseHeld); null when it cannot be mapped.
BlkSHDataTag *MapListed(int fd, int listedFd)
{
    LockHeld();
    void *map = mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        map = nullptr;
    for (u32 i = 0; map && i < gs_held.count; ++i)
        if (gs_held.items[i].fd == listedFd)
            gs_held.items[i].map = map;
    UnlockHeld();
    return static_cast<BlkSHDataTag *>(map);
}

// The attachment made through fd is registry's.
void Hold(BlkSHDataTag *registry, int fd)
{
    LockHeld();
    for (u32 i = 0; i < gs_held.count; ++i)
        if (gs_held.items[i].fd == fd)
            gs_held.items[i].registry = registry;
    UnlockHeld();
}

// Once detached (and, for the last copy, the record removed by name): its
// descriptor closed and the record unmapped.
void LetGo(BlkSHDataTag *registry)
{
    if (!CloseHeldIf([registry](const HeldRecord &held) { return held.registry == registry; }))
        munmap(registry, kRecordSize); // a parent's, given up by this child
}

// Makes the record, sized and locked; -1 with errno EEXIST when it exists.
// A file gets its name only once sized and locked, so an empty one at the
// name is a leftover; a shared-memory one is locked before it is sized.
int RegistryCreate(const RegistryPlace &place, Lock *lock)
{
    if (place.shm) {
        const int fd = OpenHeld(
            [&] { return RegistryOpen(place, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        if (fd >= 0 && ((*lock = LockShared(fd)) == Lock::Busy || fchmod(fd, 0600) != 0 ||
                        ftruncate(fd, kRecordSize) != 0)) {
            CloseHeld(fd);
            RegistryUnlink(place);
            errno = EIO;
            return -1;
        }
        return fd;
    }
    char tempName[PATH_MAX];
    const int fd =
        OpenHeld([&] { return KoIpcUnnamedFile(place.name, tempName, sizeof(tempName)); });
    if (fd < 0 || (*lock = LockShared(fd)) == Lock::Busy || ftruncate(fd, kRecordSize) != 0) {
        if (fd >= 0) {
            if (tempName[0] != '\0')
                unlink(tempName);
            CloseHeld(fd);
        }
        errno = EIO;
        return -1;
    }
    if (KoIpcNameFile(fd, tempName, place.name) != 0) {
        const int e = errno == EEXIST ? EEXIST : EIO;
        CloseHeld(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void TakeSpin(BlkSHDataTag *record)
{
    for (int i = 0; !KoAtomicCAS32(&record->u4Spin, 0, 1); ++i) {
        if (i >= kPatienceRounds) {
            // Its holder ended between taking and releasing it.
            __atomic_store_n(&record->u4Spin, 1u, __ATOMIC_SEQ_CST);
            return;
        }
        KoOsSleep(10);
    }
}

void ReleaseSpin(BlkSHDataTag *record) { __atomic_store_n(&record->u4Spin, 0u, __ATOMIC_SEQ_CST); }

enum class Step { Done, Retry, Fail };

// Maps the record whose lock lockFd holds, through a descriptor of its own:
// a mapping keeps its open file, and with it that file's lock, for as long
// as it lasts, and a forked child keeps its parent's mappings. Null, with
// gone set, when the name no longer leads to that file. The mapping is
// listed with lockFd: unmapped as that is closed, and made private in a
// child forked meanwhile, so that nothing the child's thread goes on to
// store reaches its parent's record.
void *MapRecord(const RegistryPlace &place, int lockFd, bool *gone)
{
    *gone = false;
    // Listed as well: a child forked meanwhile keeps no descriptor of it.
    const int fd = OpenHeld([&] { return RegistryOpen(place, O_RDWR | O_CLOEXEC, 0); });
    if (fd < 0) {
        *gone = errno == ENOENT;
        return nullptr;
    }
    void *map = nullptr;
    struct stat locked, named;
    if (fstat(lockFd, &locked) == 0 && fstat(fd, &named) == 0) {
        *gone = locked.st_ino != named.st_ino || locked.st_dev != named.st_dev;
        if (!*gone)
            map = MapListed(fd, lockFd);
    }
    CloseHeld(fd);
    return map;
}

// One round of attaching: open or create the record, then register. On
// success lockFd is the descriptor that holds this attachment's lock.
// generation is the fork generation the attachment began in: a child
// forked from a signal handler meanwhile goes on with it, but the record is
// its parent's, and the child leaves it alone.
Step AttachOnce(const RegistryPlace &place, BlkSHFileDataTag *table, BlkSHDataTag **registry,
                BlkSHFileDataTag **result, int *zeroSizeRounds, bool *filled, int *lockFd,
                u64 generation)
{
    if (ko::ForkGeneration() != generation)
        return Step::Fail;
    Lock lock = Lock::None;
    int fd = RegistryCreate(place, &lock);
    if (fd >= 0 && g_koIpcRecordNamedHook)
        g_koIpcRecordNamedHook();
    if (fd < 0) {
        if (errno != EEXIST)
            return Step::Fail;
        fd = OpenHeld([&] { return RegistryOpen(place, O_RDWR | O_CLOEXEC, 0); });
        if (fd < 0)
            return errno == ENOENT ? Step::Retry : Step::Fail;
        // Locked before it is judged: another process that finds it left
        // behind removes it by name before it lets go of its lock.
        lock = LockShared(fd);
        if (lock == Lock::Busy) {
            CloseHeld(fd);
            return Step::Fail;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !KoIpcPrivateObject(st, S_IFREG)) {
            // Made by someone else, or open to others: what it holds is not
            // ours to use.
            CloseHeld(fd);
            return Step::Fail;
        }
        if (st.st_nlink == 0) {
            CloseHeld(fd); // removed as left behind meanwhile: make a new one
            return Step::Retry;
        }
        if (st.st_size < static_cast<off_t>(kRecordSize)) {
            // A file record gets its name only once sized; a shared-memory
            // one may still be being sized by its maker.
            if (place.shm && st.st_size == 0 && ++*zeroSizeRounds <= kPatienceRounds) {
                CloseHeld(fd);
                KoOsSleep(10);
                return Step::Retry;
            }
            // Left unsized by a process that ended while making it.
            if (ftruncate(fd, kRecordSize) != 0) {
                CloseHeld(fd);
                return Step::Fail;
            }
        }
    }
    bool gone = false;
    void *map = MapRecord(place, fd, &gone);
    if (!map) {
        CloseHeld(fd);
        return gone ? Step::Retry : Step::Fail;
    }
    BlkSHDataTag *record = static_cast<BlkSHDataTag *>(map);
    u64 start = 0;
    KoIpcProcessStart(0, &start);

    TakeSpin(record);
    if (ko::ForkGeneration() != generation) {
        // Mapped here, so the spin word is this child's own; mapped before
        // the fork, the mapping was made private in this child.
        ReleaseSpin(record);
        CloseHeld(fd); // and its mapping
        return Step::Fail;
    }
    if (record->u4State == 2) {
        // Removed by name meanwhile: make a new one.
        ReleaseSpin(record);
        CloseHeld(fd); // and its mapping
        return Step::Retry;
    }
    const u32 pid = static_cast<u32>(getpid());
    const u32 stamp = KoIpcProcessStamp();
    const bool ours =
        (record->u4Magic == KO_SHDATA_MAGIC_HELD || record->u4Magic == KO_SHDATA_MAGIC) &&
        record->u4State == 1 && record->u4Pid == pid && record->u4Stamp == stamp &&
        record->u8Table != 0;
    if (ours) {
        record->u4Count += 1;
        if (lock != Lock::Held)
            record->u4Magic = KO_SHDATA_MAGIC; // not every copy holds it
    } else {
        // New, or left behind by an earlier process with this id.
        record->u4Magic = lock == Lock::Held ? KO_SHDATA_MAGIC_HELD : KO_SHDATA_MAGIC;
        record->u4State = 1;
        record->u4Count = 1;
        record->u8Table = reinterpret_cast<u64>(table);
        record->u4Pid = pid;
        record->u4Stamp = stamp;
        record->u8Start = start;
        record->u4PidNs = KoIpcPidNamespace();
        record->u4TimeNs = KoIpcTimeNamespace();
        *filled = true;
    }
    const u64 address = record->u8Table;
    ReleaseSpin(record);
    if (address == 0) {
        CloseHeld(fd); // and its mapping
        return Step::Fail;
    }
    *lockFd = fd;
    *registry = record;
    *result = reinterpret_cast<BlkSHFileDataTag *>(address);
    return Step::Done;
}

// Removes the record at name when its process is known to have ended. A
// record whose process holds its lock is judged by the lock alone: taken,
// the process and every copy in it have ended, in whatever namespace they
// ran; refused, it runs. So is one sized and never filled, which its maker
// locked before sizing it. One that its process did not lock (made by
// earlier versions) is judged by its process's id and start time where
// they hold, and stays where they do not (another pid or time namespace).
// Only this user's private records, never through a link. The removal is
// made under the exclusive lock and, for a record judged by its id, under
// its spin word as well, so that a process attaching right now either
// keeps it or sees it removed by name and makes a new one.
void RemoveIfLeft(int dirFd, const char *name, pid_t namedPid, u32 namedNs,
                  const KoIpcOwnNamespaces &own, uid_t euid)
{
    // A record not yet filled is judged by its name: a maker that runs, or
    // one that ended half way.
    const auto makerEnded = [&] {
        return KoIpcJudgeProcess(namedPid, 0, namedNs, 0, own) == KoIpcProc::Ended;
    };
    struct stat named;
    if (fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !KoIpcPrivateObject(named, S_IFREG, euid))
        return;
    const int fd = OpenHeld(
        [&] { return openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }, true);
    if (fd < 0)
        return;
    // Refused: some process holds its lock, so runs.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) {
        CloseHeld(fd);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !KoIpcPrivateObject(st, S_IFREG, euid) ||
        st.st_ino != named.st_ino || st.st_dev != named.st_dev || st.st_nlink == 0) {
        CloseHeld(fd); // replaced, or removed by another process meanwhile
        return;
    }
    if (st.st_size == 0) {
        // Never sized: left by a maker that ended while making it, or being
        // made by a process that runs.
        if (makerEnded())
            unlinkat(dirFd, name, 0);
        CloseHeld(fd);
        return;
    }
    if (st.st_size != static_cast<off_t>(kRecordSize)) {
        CloseHeld(fd); // of another layout: not this runtime's to judge
        return;
    }
    BlkSHDataTag *record = MapListed(fd, fd);
    if (!record) {
        CloseHeld(fd);
        return;
    }
    if (locked && g_koIpcSweepHoldsHook)
        g_koIpcSweepHoldsHook();
    if (__atomic_load_n(&record->u4Magic, __ATOMIC_ACQUIRE) == KO_SHDATA_MAGIC_HELD) {
        // Whoever attaches to it from now on takes its lock first, and then
        // finds it removed.
        if (locked)
            unlinkat(dirFd, name, 0);
    } else {
        TakeSpin(record);
        bool left = false;
        if (record->u4Magic == KO_SHDATA_MAGIC && record->u4State == 1) {
            // A process with the same id but another start time is a later
            // one (a record whose maker could not read its own start time is
            // judged by its id alone).
            left = KoIpcJudgeProcess(static_cast<pid_t>(record->u4Pid), record->u8Start,
                                     record->u4PidNs, record->u4TimeNs, own) == KoIpcProc::Ended;
        } else if (record->u4Magic == 0 && record->u4State == 0) {
            // Sized, never filled. Its maker locks it before it names (or
            // sizes) it and until it ends: one whose lock is taken here was
            // left half made, in whatever namespace. Judged by its name's id
            // only where the file system locks nothing.
            left = locked || makerEnded();
        }
        if (left && unlinkat(dirFd, name, 0) == 0)
            record->u4State = 2;
        ReleaseSpin(record);
    }
    CloseHeld(fd); // and its mapping
}

// Removes the records that processes of this user left when they ended
// without removing theirs (killed, or ended with _exit), so that none
// accumulate. Run by the first copy of each process once it has its own.
void RemoveLeftRecords(const RegistryPlace &own)
{
    char dir[sizeof(own.name)];
    const char *ownName = nullptr;
    if (own.shm) {
        KoStrCopy(dir, sizeof(dir), "/dev/shm");
        ownName = own.name + 1;
    } else {
        const char *slash = strrchr(own.name, '/');
        if (!slash || slash == own.name)
            return;
        memcpy(dir, own.name, static_cast<size_t>(slash - own.name));
        dir[slash - own.name] = '\0';
        ownName = slash + 1;
    }
    // Read without a directory stream: its descriptor is listed like the
    // records' (a forked child keeps none of the sweep's).
    const int dirFd = OpenHeld([&] { return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, true);
    if (dirFd < 0)
        return;
    // Read once, not per record.
    const KoIpcOwnNamespaces ns = KoIpcReadOwnNamespaces();
    const uid_t euid = geteuid();
    alignas(struct dirent64) char entries[4096];
    ssize_t got;
    while ((got = getdents64(dirFd, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += e->d_reclen;
            pid_t pid = 0;
            u32 pidNs = 0;
            if (KoIpcParseRecordName(e->d_name, &pid, &pidNs) && strcmp(e->d_name, ownName) != 0)
                RemoveIfLeft(dirFd, e->d_name, pid, pidNs, ns, euid);
        }
    }
    CloseHeld(dirFd);
}

BlkSHFileDataTag *NewTable()
{
    BlkSHFileDataTag *table = nullptr;
    if (KoMemAlloc(&table, nullptr, sizeof(*table)) != KO_R_OK)
        return nullptr;
    table->pMapLock = UnixNamelessMtxInit();
    table->pFiles = new (std::nothrow) std::map<std::string, BlkFileInfoTag *>();
    table->pTransactions = new (std::nothrow) std::map<std::string, BlkFileDataTag *>();
    if (!table->pMapLock || !table->pFiles || !table->pTransactions) {
        UnixNamelessMtxDeinit(&table->pMapLock);
        delete table->pFiles;
        delete table->pTransactions;
        KoMemFree(&table);
        return nullptr;
    }
    return table;
}

// Frees a table and whatever records are still in it.
void DeInit(BlkSHFileDataTag *table)
{
    if (!table)
        return;
    UnixNamelessMtxDeinit(&table->pMapLock);
    if (table->pFiles) {
        for (auto &entry : *table->pFiles) {
            BlkFileInfoTag *file = entry.second;
            UnixNamelessMtxDeinit(&file->pMtx);
            if (file->i4Fd >= 0)
                close(file->i4Fd);
            KoMemFree(&file);
        }
        delete table->pFiles;
    }
    if (table->pTransactions) {
        for (auto &entry : *table->pTransactions) {
            BlkFileDataTag *record = entry.second;
            UnixNamelessMtxDeinit(&record->pMtx);
            KoMemFree(&record);
        }
        delete table->pTransactions;
    }
    KoMemFree(&table);
}

class CSHFileData {
public:
    CSHFileData() { Obtain(); }
    ~CSHFileData();
    BlkSHFileDataTag *Table();
    /* In a forked child: the parent's table and record are given up. Its
     * descriptors hold the parent's byte-range locks, not the child's, and
     * closing one would drop every lock the child takes on that file: the
     * child opens its objects anew, in a table of its own found through a
     * record named after its own process id. */
    void ForgetParents()
    {
        m_table = nullptr;
        m_registry = nullptr;
    }
    // This copy's mapping of the record (null when it has none); gs_mtx held.
    BlkSHDataTag *Registry() const { return m_registry; }

private:
    void Obtain();

    BlkSHFileDataTag *m_table = nullptr;
    BlkSHDataTag *m_registry = nullptr;
    bool m_finished = false; // unloaded: no table any more
};

void CSHFileData::Obtain()
{
    pthread_mutex_lock(&gs_mtx);
    const u64 generation = ko::ForkGeneration();
    if (!m_table && !m_finished) {
        BlkSHFileDataTag *candidate = NewTable();
        if (candidate) {
            BlkSHDataTag *registry = nullptr;
            BlkSHFileDataTag *inUse = SHDataInit(candidate, &registry);
            if (inUse == candidate) {
                m_registry = registry;
            } else if (inUse) {
                DeInit(candidate);
                m_registry = registry;
            } else {
                // No trustworthy registry. A table of this copy's own would
                // let another copy in the process hold a second descriptor
                // of the same object file, whose close drops this copy's
                // byte-range locks: the object files stay unusable instead.
                DeInit(candidate);
                KO_LOG_RESULT(KO_R_OPEN_FAILED);
            }
            __atomic_store_n(&m_table, inUse, __ATOMIC_RELEASE);
            // A child forked from a signal handler meanwhile goes on here
            // with what its parent obtained (a fork after this check gives
            // it up in the fork handler).
            if (ko::ForkGeneration() != generation)
                ForgetParents();
        }
    }
    pthread_mutex_unlock(&gs_mtx);
}

BlkSHFileDataTag *CSHFileData::Table()
{
    BlkSHFileDataTag *table = __atomic_load_n(&m_table, __ATOMIC_ACQUIRE);
    if (table)
        return table;
    Obtain();
    return __atomic_load_n(&m_table, __ATOMIC_ACQUIRE);
}

CSHFileData::~CSHFileData()
{
    pthread_mutex_lock(&gs_mtx);
    m_finished = true;
    BlkSHFileDataTag *table = m_table;
    m_table = nullptr;
    if (table) {
        u8 last = 0;
        SHDataDeinit(m_registry, &last);
        m_registry = nullptr;
        if (last)
            DeInit(table);
    }
    pthread_mutex_unlock(&gs_mtx);
}

// Registered before this copy attaches (gs_shFileData below): a fork by
// another thread while the library is being loaded finds the list guarded.
void ChildGivesUpParents();
[[maybe_unused]] const bool gs_forkHandled =
    pthread_atfork([] { gs_heldLock.PrepareFork(); }, [] { gs_heldLock.ParentAfterFork(); },
                   ChildGivesUpParents) == 0;

CSHFileData gs_shFileData;

void ChildGivesUpParents()
{
    gs_mtx = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    memset(&gs_place, 0, sizeof gs_place);
    if (gs_heldLock.ChildTakesOver()) {
        GiveUpParents(ko::ThreadSerialIfAny());
        gs_heldLock.ChildLetsGo();
    } else {
        // This thread's interrupted code is changing the list.
        gs_heldLock.ChildLetsGo();
        gs_giveUpOnRelease = true;
    }
    gs_shFileData.ForgetParents();
}

// A mapping of the parent's record made the child's own copy, in place:
// whatever the child's thread still stores through it stays in the child.
void MakePrivate(void *map)
{
    BlkSHDataTag copy;
    memcpy(&copy, map, sizeof copy);
    if (mmap(map, kRecordSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
             0) == map)
        memcpy(map, &copy, sizeof copy);
}

// The child's copies of the descriptors (and mappings) share the parent's
// open files, and so their locks: kept, they would keep the parent's
// records alive, or locked, for as long as the child runs. Giving them up
// gives up nothing of the parent's, whose own hold the locks on. What this
// very thread (self) was doing goes on with its own: a sweep, and an
// attachment not yet made (which gives itself up at its next step, see
// AttachOnce). Mappings of the parent's record are made private rather
// than unmapped: the code that holds them may still read them. gs_heldLock
// held, by this thread.
void GiveUpParents(u64 self)
{
    u32 kept = 0;
    for (u32 i = 0; i < gs_held.count; ++i) {
        HeldRecord &held = gs_held.items[i];
        if (!held.sweep && held.map) {
            MakePrivate(held.map);
            if (self != 0 && held.opener == self && !held.registry) {
                gs_held.items[kept++] = held;
            } else {
                held.map = nullptr;
                Release(held);
            }
        } else if (self != 0 && held.opener == self && (held.sweep || !held.registry)) {
            gs_held.items[kept++] = held;
        } else {
            Release(held);
        }
    }
    // A list on the heap is kept, and freed once it empties again.
    gs_held.count = kept;
}

u32 ReadStartTicks()
{
    u64 ticks = 0;
    KoIpcProcessStart(0, &ticks);
    return static_cast<u32>(ticks ^ (ticks >> 32));
}

// An exec keeps the process id and start time but not the image whose table
// the record names: the 16 random bytes the kernel gives every new image
// tell one image from the next (every runtime copy in the image reads the
// same bytes).
u32 ImageToken()
{
    const u8 *bytes = reinterpret_cast<const u8 *>(getauxval(AT_RANDOM));
    u32 h = 2166136261u;
    for (int i = 0; bytes && i < 16; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

} // namespace

void (*g_koIpcRecordNamedHook)() = nullptr;
void (*g_koIpcSweepHoldsHook)() = nullptr;

bool KoIpcParseRecordName(const char *name, pid_t *pid, u32 *pidNs)
{
    if (strncmp(name, "ko.", 3) != 0)
        return false;
    // Numbers are written as "%d" and "%u": no sign, no leading zero.
    const char *dot = strrchr(name, '.');
    if (dot <= name + 2 || dot[1] < '1' || dot[1] > '9')
        return false;
    long id = 0;
    for (const char *p = dot + 1; *p; ++p) {
        if (*p < '0' || *p > '9' || id > INT_MAX / 10)
            return false;
        id = id * 10 + (*p - '0');
    }
    if (id <= 0 || id > INT_MAX)
        return false;
    *pid = static_cast<pid_t>(id);
    *pidNs = 0;
    // "ns<inode>" between the program's name (never empty then: "ko.", a
    // name, a dot) and the id.
    const char *part = dot - 1;
    while (part > name + 3 && *part != '.')
        --part;
    if (*part != '.' || part <= name + 2 || strncmp(part, ".ns", 3) != 0 || part[3] < '1' ||
        part[3] > '9')
        return true;
    u64 ns = 0;
    for (const char *p = part + 3; p < dot; ++p) {
        if (*p < '0' || *p > '9' || ns > 0xFFFFFFFFull / 10)
            return true;
        ns = ns * 10 + static_cast<u64>(*p - '0');
    }
    if (ns <= 0xFFFFFFFFull)
        *pidNs = static_cast<u32>(ns);
    return true;
}

u32 KoIpcProcessStamp()
{
    static u32 s_pid = 0;
    static u32 s_stamp = 0;
    const u32 pid = static_cast<u32>(getpid());
    if (__atomic_load_n(&s_pid, __ATOMIC_ACQUIRE) != pid) {
        u32 stamp = ReadStartTicks() ^ ImageToken();
        if (stamp == 0)
            stamp = 1;
        __atomic_store_n(&s_stamp, stamp, __ATOMIC_RELAXED);
        __atomic_store_n(&s_pid, pid, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&s_stamp, __ATOMIC_RELAXED);
}

BlkSHFileDataTag *KoIpcFileTable() { return gs_shFileData.Table(); }

extern "C" {

KO_API BlkSHFileDataTag *SHDataInit(BlkSHFileDataTag *table, BlkSHDataTag **registry)
{
    if (!table || !registry)
        return nullptr;
    const u64 generation = ko::ForkGeneration();
    RegistryPlace place;
    if (!RegistryName(&place))
        return nullptr;
    BlkSHFileDataTag *result = nullptr;
    bool filled = false;
    pthread_mutex_lock(&gs_mtx);
    int zeroSizeRounds = 0;
    for (int round = 0; round < kAttachRounds + kPatienceRounds; ++round) {
        int lockFd = -1;
        const Step step = AttachOnce(place, table, registry, &result, &zeroSizeRounds, &filled,
                                     &lockFd, generation);
        if (step == Step::Done) {
            gs_place = place;
            Hold(*registry, lockFd);
            if (ko::ForkGeneration() != generation) {
                // A child forked from a signal handler since: the
                // attachment is its parent's (a fork after this check
                // gives it up in the child's fork handler).
                memset(&gs_place, 0, sizeof gs_place);
                LetGo(*registry);
                *registry = nullptr;
                result = nullptr;
            }
            break;
        }
        result = nullptr;
        if (step == Step::Fail)
            break;
    }
    pthread_mutex_unlock(&gs_mtx);
    // The first copy of a process, with its own record made.
    if (result && filled)
        RemoveLeftRecords(place);
    return result;
}

KO_API u32 SHDataDeinit(BlkSHDataTag *registry, u8 *last)
{
    if (!registry)
        return KO_R_OK;
    if (registry->u4Magic != KO_SHDATA_MAGIC_HELD && registry->u4Magic != KO_SHDATA_MAGIC)
        return KO_FAIL(KO_R_WRONG_HANDLE);
    const u64 generation = ko::ForkGeneration();
    pthread_mutex_lock(&gs_mtx);
    u8 released = 0;
    TakeSpin(registry);
    // A forked child never releases its parent's record.
    if (registry->u4Pid == static_cast<u32>(getpid()) && registry->u4Stamp == KoIpcProcessStamp()) {
        if (registry->u4Count > 0)
            registry->u4Count -= 1;
        if (registry->u4Count == 0) {
            RegistryPlace place = gs_place;
            // Not by a child forked from a signal handler meanwhile: the
            // name is its parent's, whose thread removes it.
            if (ko::ForkGeneration() == generation && (place.name[0] || RegistryName(&place)))
                RegistryUnlink(place);
            registry->u4State = 2;
            registry->u8Table = 0;
            released = 1;
        }
    }
    ReleaseSpin(registry);
    LetGo(registry); // once no longer found by name, when it was the last
    if (last)
        *last = released;
    pthread_mutex_unlock(&gs_mtx);
    return KO_R_OK;
}

void KoCommonLibBeforeQuickExit(void)
{
    // Another thread of this copy may be attaching right now: its place is
    // then taken from the environment, and the record is removed by name.
    RegistryPlace place;
    BlkSHDataTag *registry = nullptr;
    const bool locked = pthread_mutex_trylock(&gs_mtx) == 0;
    if (locked) {
        place = gs_place;
        registry = gs_shFileData.Registry();
    }
    if ((locked && place.name[0]) || RegistryName(&place)) {
        if (registry)
            TakeSpin(registry);
        // Only while the record is still this process's, not once it was
        // removed by name.
        if (!registry || (registry->u4Pid == static_cast<u32>(getpid()) &&
                          registry->u4Stamp == KoIpcProcessStamp() && registry->u4State == 1)) {
            RegistryUnlink(place);
            if (registry)
                registry->u4State = 2;
        }
        if (registry)
            ReleaseSpin(registry);
    }
    if (locked)
        pthread_mutex_unlock(&gs_mtx);
}

} // extern "C"
