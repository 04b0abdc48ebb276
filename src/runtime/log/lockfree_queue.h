// Lock-free multi-producer, single-consumer ring of log records over a header
// of positions and counters kept in the (shared) buffer itself.
#pragma once
#include <stddef.h>

#include "ko/base.h"
#include "ko/log_record.h"

// Header at the start of the buffer; u32 little-endian fields.
struct BlkLockfreeQueueTag {
    u32 u4Capacity;  // slots, a power of two; written once by the creator
    u32 u4Reserve;   // next position a producer will write
    u32 u4Read;      // next position the consumer will read
    u32 u4Commit;    // positions below it are fully written
    u32 u4Heartbeat; // raised by the consumer on every call
    u32 u4Listening; // consumers that declared themselves listening
    u8 abZero[40];
};
static_assert(sizeof(BlkLockfreeQueueTag) == 64, "queue header is 64 bytes");
static_assert(offsetof(BlkLockfreeQueueTag, u4Commit) == 12, "commit position at 12");
static_assert(offsetof(BlkLockfreeQueueTag, u4Listening) == 20, "listening count at 20");

class CLockfreeArrayQueue {
public:
    CLockfreeArrayQueue() = default;
    virtual ~CLockfreeArrayQueue();
    CLockfreeArrayQueue(const CLockfreeArrayQueue &) = delete;
    CLockfreeArrayQueue &operator=(const CLockfreeArrayQueue &) = delete;

    // A new buffer (existing false) is zero-filled and stamped with its
    // capacity, the stamp last: a buffer without it is no ring yet. One that
    // reads as zeros already (a file just sized) is not written but for the
    // stamp: each page then takes memory only once a record lands in it.
    bool Initialize(void *buffer, u32 length, u32 capacity, bool existing, bool zeroed = false);
    // fd is a descriptor of the file the attached buffer maps from its
    // start. Records go through the mapping without a system call; now and
    // then (not per record) the file is checked through fd to still have
    // the ring's size: a store into a page a truncated file no longer backs
    // would fault the process, so a short file is no longer written; a fault
    // in between is caught and ends the ring's use instead. Taken
    // back by Finalize; the caller keeps the descriptor open while attached.
    bool WriteThrough(int fd);
    void Finalize();
    bool IsAttached() const;

    // 0 stored, -1 full, 1 not attached. A writer never waits for another:
    // it claims a slot, writes it and publishes it; the commit position
    // moves over published slots in order, and over a slot whose writer is
    // gone (never over one of a writer at work, however slow). A thread
    // that meets other writers at the claim claims several slots at once
    // (up to 256), marked taken ahead, and fills them without touching the
    // header: a slot taken ahead and not yet used is passed over at once by
    // whoever moves the commit position, and its thread then claims anew.
    // After a pause the thread claims anew first, and fills its own slots
    // only when the ring has no room left.
    i32 Push(const tagBlkLogItem &record);
    // Starts fetching the lines of the slot the next record will most likely
    // take (the next free one) and returns at once. A slot was last written
    // a lap of the ring ago and is in no cache: a record that finds it there
    // waits for memory, and for the walk of the page tables, which a writer
    // that logs now and then between other work no longer has cached
    // either. Right after a record, the pages next to it are still known.
    void Prefetch() const;
    // 0 with count = records taken, -1 empty, 1 bad arguments or not attached.
    i32 Pop(tagBlkLogItem *records, u32 *count);
    bool Discard(u32 n);
    u32 Count() const;

    u32 GetConsumerHeartbeatCount() const;
    u32 GetConsumerListeningCount() const;
    bool AddConsumerHeartbeatCount();
    bool AddConsumerListeningCount();
    bool SubConsumerListeningCount();
    bool ResetConsumerListeningCount();

    // A writer maps the slots' pages in this many bytes at a time.
    static constexpr size_t kMapInChunk = 256 * 1024;
    // The PID namespaces whose writers the ring tells apart (those of more
    // are judged as of another namespace, even by themselves).
    static constexpr u32 kNamespaces = 104;

    u32 PosToIndex(u32 position) const { return position & (m_capacity - 1); }
    static bool CheckBuffer(const void *header, u32 capacity);
    static u32 CalcBufferLen(u32 n);
#ifdef KO_LOG_RING_FAULTS
    // Test builds: the process ends (SIGKILL) half-way through copying its
    // n-th record from now (0: never).
    static void DieInRecord(u32 n);
    // Test builds: every claim from now takes n slots where there is room
    // (0: as contention decides).
    static void ForceBlock(u32 n);
    // Test builds: the ring's clock of the claims (coarse monotonic ms)
    // stands at ms from now, the boot clock at the same distance to it as
    // the system's (0: both run again).
    static void ClockAt(u64 ms);
    // Test builds: this process is taken to be of the PID namespace whose
    // /proc entry has inode ns (0: its own; UINT64_MAX: of none to be told,
    // as without /proc), from its next record and judgement on.
    static void NamespaceAs(u64 ns);
    // Test builds: the stamp a claim of the slot at position by thread tid
    // of this process's PID namespace (as NamespaceAs has it) leaves.
    u64 ClaimStamp(u32 position, u32 tid);
    // Test builds: where a claim of this process can be held.
    enum class Pause {
        kBeforeStamp,   // its slots reserved, the first one's stamp not read
        kBeforeClaim,   // that stamp checked, the claim not yet made
        kBeforeMarking, // the first slot claimed, the rest not marked
        kBeforeRecord,  // all marked, the record not yet written
    };
    // Test builds: the next claim of this process, once at the point named,
    // writes a byte to tell and waits for one (or the end) at wait (-1:
    // none): asleep on it, or, spinning, running or waiting to run.
    static void PauseInClaim(int tell, int wait, Pause at = Pause::kBeforeRecord,
                             bool spin = false);
#endif

private:
    BlkLockfreeQueueTag *Header() const
    {
        return reinterpret_cast<BlkLockfreeQueueTag *>(m_buffer);
    }
    u8 *Slot(u32 position) const
    {
        return m_buffer + sizeof(BlkLockfreeQueueTag) +
               static_cast<size_t>(PosToIndex(position)) * KO_LOG_RECORD_SIZE;
    }
    // Claims at least one free slot, up to the thread's block size, and
    // writes the record into the first: as Push.
    i32 ClaimAndWrite(const tagBlkLogItem &record, u64 now);
    // Records between the read and the commit position, at most capacity - 1.
    u32 Readable(u32 read, u32 commit) const;
    // Moves the commit position over the slots published (or passed over)
    // since, and over a slot whose writer is gone, unless enough records
    // are readable already. A writer moves it over its own slot when it
    // publishes in order; the reader and a discard move it over the rest.
    void AdvanceCommit(u32 enough);
    // Whether the unpublished slot at the commit position, of the stamp
    // read, is abandoned (its writer gone, or asleep, stopped or unknown
    // for long); if so it is marked passed over.
    bool PassOver(u32 position, u64 stamp);
    // The tag of this process's PID namespace in the ring (0: none), and how
    // a claim of this thread names it, in the fork generation named.
    u32 NamespaceTag(u32 generation);
    u32 ThisWriter(u32 generation);
    // Whether the mapped file may be written: the check of WriteThrough's
    // descriptor, run again when its time (now, coarse ms) has come.
    bool MappingWritable(u64 now);
    // Maps in, writable, the pages of the chunks the slot lies in that this
    // process has not mapped in yet.
    void MapIn(const u8 *slot);
    // Whether this process has mapped in the chunk the address lies in.
    bool MappedIn(const void *at) const;

    u8 *m_buffer = nullptr;
    u32 m_capacity = 0;
    u64 m_id = 0; // this attachment, for the threads' blocks
    // The namespace's tag, and the fork generation it was found in (atomic).
    u64 m_namespaceTag = 0;
    // One bit per chunk of the buffer this process has mapped in (atomic).
    u64 *m_mappedIn = nullptr;
    int m_fd = -1;
    u64 m_fileDev = 0;
    u64 m_fileIno = 0;
    u64 m_nextCheckMs = 0;  // shared by the producing threads, atomically
    u32 m_shortFile = 0;    // 1: the file was found cut short
    bool m_guarded = false; // the mapping's range is in the fault guard
    // A reserved slot found not yet stamped, and since when (ms, odd).
    u32 m_unstampedPosition = 0;
    u32 m_unstampedSinceMs = 0;
};
