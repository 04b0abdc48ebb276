// Producer/consumer attachment of a process to the shared-memory log ring.
#pragma once
#include "ko/base.h"
#include "ko/log_record.h"

class CLockfreeArrayQueue;

#include <sys/types.h>

// Name of the ring segment and of the named mutex serialising attach and detach.
#define KO_LOG_RING_NAME "/KoShmLog-4b1a"
#define KO_LOG_RING_NAME_SIZE 320u

/* The name a new ring of the calling user gets when the runtime directory
 * has room for it: the name above in the user's runtime directory (a file
 * path), else the name above, a dot and the user id (a POSIX shared-memory
 * name, also where a ring made without the runtime directory is found). */
bool KoLogRingName(char *buffer, u32 size);
/* open or shm_open of that name, as it is a path or not; links not followed. */
int KoLogRingOpen(const char *name, int flags, mode_t mode);
int KoLogRingUnlink(const char *name);
#define KO_LOG_RING_MUTEX "{KoMutexForShmLog-4b1a}"
#define KO_LOG_RING_SLOTS 32768u

class CKoShmLogger {
public:
    CKoShmLogger();
    virtual ~CKoShmLogger();
    CKoShmLogger(const CKoShmLogger &) = delete;
    CKoShmLogger &operator=(const CKoShmLogger &) = delete;

    bool Connect(bool listening);
    bool Disconnect();
    bool IsConnect() const;
    // Producer: push with the waiting rules for a full ring.
    bool SetLogItem(const tagBlkLogItem &record);
    // Producer: after a record, the slot the next one will most likely take
    // is fetched meanwhile (see CLockfreeArrayQueue::Prefetch).
    void Prefetch() const;
    // Consumer: each call also tells the producers the consumer is alive.
    u32 GetLogItem(tagBlkLogItem *records, u32 count);
    bool DiscardLog(u32 n);
    bool SetHeartbeatForViewer();

private:
    void *m_mutex = nullptr;
    u8 m_connected = 0;
    u8 m_listening = 0;
    CLockfreeArrayQueue *m_queue = nullptr;
    void *m_mapping = nullptr;
    u32 m_mappingLength = 0;
    int m_fd = -1; // the ring's file while connected, for the producer's writes
};
