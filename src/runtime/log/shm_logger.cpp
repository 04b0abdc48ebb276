// Attachment to the log ring shared by all processes of one user. Each user
// has a ring of its own, readable and writable by that user only: the
// outside viewer runs as the same user and finds the ring through the
// viewer calls, which name it by the same rule as the producers. The ring is
// a file in the user's runtime directory, where no other user can take its
// name first, else a POSIX shared-memory object; its layout is the same.
#include "shm_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <new>

#include "../ipc/linux_ipc.h"
#include "lockfree_queue.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {

// A full ring with a listener: producers wait this many 1 ms sleeps without a
// heartbeat before they take the listener as gone.
constexpr u32 kHeartbeatPatience = 100;
constexpr u32 kDiscardOnFull = 4096;

} // namespace

bool KoLogRingName(char *buffer, u32 size)
{
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    if (KoIpcRuntimeDir(runtime, sizeof(runtime)))
        return KoStrPrintf(buffer, size, "%s%s", runtime, KO_LOG_RING_NAME) == 1;
    return KoStrPrintf(buffer, size, "%s.%u", KO_LOG_RING_NAME, static_cast<unsigned>(geteuid())) ==
           1;
}

namespace {
// A shared-memory name has no slash after its first character; a path has.
bool IsPath(const char *name) { return strchr(name + 1, '/') != nullptr; }
} // namespace

int KoLogRingOpen(const char *name, int flags, mode_t mode)
{
    return IsPath(name) ? open(name, flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : shm_open(name, flags | O_NOFOLLOW, mode);
}

int KoLogRingUnlink(const char *name) { return IsPath(name) ? unlink(name) : shm_unlink(name); }

namespace {

// The ring under one name: its descriptor, or -1 with errno ENOENT when
// there is none. A ring another user made or may write to is not used (a
// producer would wait on whatever its header shows), nor one of another
// size (it would fault beyond its end).
int OpenExistingRing(const char *name, u32 length)
{
    const int fd = KoLogRingOpen(name, O_RDWR, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0 || st.st_size != static_cast<off_t>(length)) {
        close(fd);
        KO_LOG_RESULT(KO_R_OPEN_FAILED);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int CreateRing(const char *name, u32 length)
{
    // The ring is private to its user, whatever the umask.
    const int fd = KoLogRingOpen(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, length) != 0) {
        close(fd);
        KoLogRingUnlink(name);
        return -1;
    }
    return fd;
}

// Whether the file system of the directory can back the whole ring: a page
// of a mapping that the file system cannot back faults the process that
// touches it, and a runtime directory is often small.
bool RoomFor(const char *directory, u32 length)
{
    struct statvfs vfs;
    return statvfs(directory, &vfs) == 0 &&
           static_cast<u64>(vfs.f_bavail) * vfs.f_frsize >= static_cast<u64>(length) * 2u;
}

// The user's ring, opened or made under the ring's mutex, so that every
// process of the user decides alike. It is looked for in the runtime
// directory, then under the shared name (made by a process without a
// runtime directory, or when that had no room: processes of both kinds then
// share it); a new one goes to the runtime directory when it has room, else
// under the shared name.
int OpenRing(u32 length, bool *isNew)
{
    *isNew = false;
    char runtime[KO_IPC_RUNTIME_DIR_MAX];
    char own[KO_LOG_RING_NAME_SIZE] = {0};
    const bool haveRuntime = KoIpcRuntimeDir(runtime, sizeof(runtime)) &&
                             KoStrPrintf(own, sizeof(own), "%s%s", runtime, KO_LOG_RING_NAME) == 1;
    char shared[KO_LOG_RING_NAME_SIZE] = {0};
    if (KoStrPrintf(shared, sizeof(shared), "%s.%u", KO_LOG_RING_NAME,
                    static_cast<unsigned>(geteuid())) != 1)
        return -1;
    if (haveRuntime) {
        int fd = OpenExistingRing(own, length);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = OpenExistingRing(shared, length);
        if (fd >= 0)
            return fd;
        const bool sharedFree = errno == ENOENT;
        if (RoomFor(runtime, length)) {
            fd = CreateRing(own, length);
            *isNew = fd >= 0;
            return fd;
        }
        // A shared name another user took, and no room here: logging stops
        // rather than faulting.
        if (!sharedFree)
            return -1;
    } else {
        const int fd = OpenExistingRing(shared, length);
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    const int fd = CreateRing(shared, length);
    *isNew = fd >= 0;
    return fd;
}

} // namespace

CKoShmLogger::CKoShmLogger()
{
    m_queue = new (std::nothrow) CLockfreeArrayQueue();
    u32 created = 0;
    if (KoMutexCreateEx(KO_LOG_RING_MUTEX, &created, &m_mutex) != KO_R_OK)
        m_mutex = nullptr;
}

CKoShmLogger::~CKoShmLogger()
{
    Disconnect();
    if (m_mutex)
        KoMutexDestroy(m_mutex);
    m_mutex = nullptr;
    delete m_queue;
    m_queue = nullptr;
}

bool CKoShmLogger::Connect(bool listening)
{
    const u32 length = CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS);
    if (!m_queue)
        return false;
    const u32 rc = KoMutexWait(m_mutex, KO_WAIT_INFINITE);
    if (rc != KO_R_OK) {
        KO_LOG_RESULT(rc);
        KoMutexRelease(m_mutex);
        return false;
    }
    if (m_connected) {
        KoMutexRelease(m_mutex);
        return true;
    }

    bool isNew = false;
    const int fd = OpenRing(length, &isNew);
    if (fd < 0) {
        KoMutexRelease(m_mutex);
        return false;
    }
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        KoMutexRelease(m_mutex);
        return false;
    }
    // A ring just made is a file just sized: it reads as zeros, and writing
    // them would take the whole ring's memory at once. Its capacity is
    // stamped last, under the mutex: a creator that dies before leaves a
    // ring that nobody takes for one.
    if (!m_queue->Initialize(map, length, KO_LOG_RING_SLOTS, !isNew, isNew)) {
        munmap(map, length);
        close(fd);
        KoMutexRelease(m_mutex);
        return false;
    }
    // Producers write through the mapping; the descriptor stays for the
    // occasional check that the file still has the ring's size (see
    // CLockfreeArrayQueue::WriteThrough).
    if (m_queue->WriteThrough(fd)) {
        m_fd = fd;
    } else {
        close(fd);
    }
    m_mapping = map;
    m_mappingLength = length;
    if (listening) {
        m_queue->AddConsumerListeningCount();
        m_listening = 1;
    }
    m_connected = 1;
    KoMutexRelease(m_mutex);
    return true;
}

bool CKoShmLogger::Disconnect()
{
    if (!m_connected)
        return false;
    const bool locked = KoMutexWait(m_mutex, KO_WAIT_INFINITE) == KO_R_OK;
    if (m_listening && m_queue)
        m_queue->SubConsumerListeningCount();
    if (m_queue)
        m_queue->Finalize();
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    // A detached logger gives its mapping back: the ring is large.
    if (m_mapping)
        munmap(m_mapping, m_mappingLength);
    m_mapping = nullptr;
    m_mappingLength = 0;
    m_listening = 0;
    m_connected = 0;
    if (locked)
        KoMutexRelease(m_mutex);
    return true;
}

bool CKoShmLogger::IsConnect() const { return m_connected && m_queue; }

bool CKoShmLogger::SetLogItem(const tagBlkLogItem &record)
{
    if (!IsConnect())
        return false;
    // The heartbeat is first read when the ring is full: a record that
    // finds room reads nothing more of the header.
    u32 heartbeat = 0;
    bool heartbeatRead = false, discarded = false;
    u32 waits = 0;
    for (;;) {
        const i32 rc = m_queue->Push(record);
        if (rc == 0)
            return true;
        if (rc == 1)
            return false;
        if (!heartbeatRead) {
            heartbeat = m_queue->GetConsumerHeartbeatCount();
            heartbeatRead = true;
        }
        if (m_queue->GetConsumerListeningCount() == 0) {
            // Nobody listens: the oldest records make room. When the ring is
            // full again right after, other writers took the room, or one
            // that stalled before publishing holds the oldest records back
            // until it is passed over: this record is dropped rather than
            // waited for (nobody is there to read it).
            if (discarded)
                return false;
            m_queue->Discard(kDiscardOnFull);
            discarded = true;
            continue;
        }
        const u32 now = m_queue->GetConsumerHeartbeatCount();
        if (now != heartbeat) {
            heartbeat = now;
            waits = 0;
            sched_yield();
            continue;
        }
        if (++waits <= kHeartbeatPatience) {
            KoOsSleep(1);
            continue;
        }
        // The listener stopped showing signs of life.
        m_queue->Discard(kDiscardOnFull);
        m_queue->ResetConsumerListeningCount();
        waits = 0;
    }
}

void CKoShmLogger::Prefetch() const
{
    if (IsConnect())
        m_queue->Prefetch();
}

u32 CKoShmLogger::GetLogItem(tagBlkLogItem *records, u32 count)
{
    if (!IsConnect())
        return 0;
    m_queue->AddConsumerHeartbeatCount();
    u32 taken = count;
    return m_queue->Pop(records, &taken) == 0 ? taken : 0;
}

bool CKoShmLogger::DiscardLog(u32 n)
{
    if (!IsConnect())
        return false;
    m_queue->AddConsumerHeartbeatCount();
    return m_queue->Discard(n == 0 ? KO_LOG_RING_SLOTS : n);
}

bool CKoShmLogger::SetHeartbeatForViewer()
{
    if (!IsConnect())
        return false;
    return m_queue->AddConsumerHeartbeatCount();
}
