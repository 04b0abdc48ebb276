// Attachment to the log ring shared by all processes of one user. Each user
// has a ring of its own, readable and writable by that user only: the
// outside viewer runs as the same user.
#include "shm_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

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
    return KoStrPrintf(buffer, size, "%s.%u", KO_LOG_RING_NAME, static_cast<unsigned>(geteuid())) ==
           1;
}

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
    char name[64];
    if (!KoLogRingName(name, sizeof(name))) {
        KoMutexRelease(m_mutex);
        return false;
    }
    int fd = shm_open(name, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0 && errno == ENOENT) {
        // The ring is private to its user, whatever the umask.
        fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            isNew = true;
            if (fchmod(fd, 0600) != 0 || ftruncate(fd, length) != 0) {
                close(fd);
                shm_unlink(name);
                fd = -1;
            }
        }
    } else if (fd >= 0) {
        // A ring another user made or may write to is not used: a producer
        // would wait on whatever its header shows. A segment of another size
        // would fault beyond its end: leave it alone too.
        struct stat st;
        if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG || st.st_uid != geteuid() ||
            (st.st_mode & 0077) != 0 || st.st_size != static_cast<off_t>(length)) {
            close(fd);
            fd = -1;
            KO_LOG_RESULT(KO_R_OPEN_FAILED);
        }
    }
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
    if (!m_queue->Initialize(map, length, KO_LOG_RING_SLOTS, !isNew)) {
        munmap(map, length);
        close(fd);
        KoMutexRelease(m_mutex);
        return false;
    }
    // A producer writes its records through the descriptor (see
    // CLockfreeArrayQueue::WriteThrough); without it, through the mapping.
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
    u32 heartbeat = m_queue->GetConsumerHeartbeatCount();
    u32 waits = 0;
    for (;;) {
        const i32 rc = m_queue->Push(record);
        if (rc == 0)
            return true;
        if (rc == 1)
            return false;
        if (m_queue->GetConsumerListeningCount() == 0) {
            // Nobody listens: the oldest records make room.
            m_queue->Discard(kDiscardOnFull);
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
