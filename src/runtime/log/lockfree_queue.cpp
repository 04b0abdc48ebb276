// The ring's header may be shared by any number of processes: every position
// and counter changes only by compare-and-swap or atomic add.
#include "lockfree_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <new>
#include <unistd.h>

#include "ko/runtime.h"

namespace {

// A writer that claimed a slot and has not published it holds back the
// commit position (the viewer reads below it only); the others go on
// writing and publishing their own slots. A claim at least this old (a
// younger one is not worth a look) is passed over when its thread is gone:
// ended, or a later thread given its number. A thread that runs or waits
// to run is waited for however long its claim takes: on a loaded machine a
// live writer can be descheduled for seconds. (A writer thread does not end
// inside its claim, which calls nothing that could end it, short of a
// signal handler that leaves the thread.) It is the thread that is judged,
// not its process's first thread, which may sleep or have ended meanwhile.
constexpr u32 kDeadWriterMs = 100;
// A claim whose thread cannot be told (a thread of another PID namespace, or
// of a namespace not to be told apart from others, one this process cannot
// look at), one whose thread is stopped (a signal, a debugger), and a slot
// reserved but not yet claimed (its writer is not known) are passed over
// when this old: they would hold the ring for good otherwise. A writer that
// was only slow loses nothing by it: it finds its claim gone and claims
// anew.
constexpr u32 kStalledWriterMs = 2000;
// A thread that neither runs nor waits to run (asleep, in the kernel or
// frozen by its control group, whose tasks show as asleep) is waited for
// this long: a claim sleeps on nothing but a page fault, and a writer that
// still sleeps then is frozen, not slow.
constexpr u32 kAsleepWriterMs = 20000;

// The most slots one claim takes, and the share of the ring it may be.
constexpr u32 kMaxBlock = 256;
constexpr u32 kBlockShare = 128;
// How far a walk of the commit position goes beyond what its caller needs.
constexpr u32 kWalkBeyond = 2 * kMaxBlock;

// The mapped file is checked at most this often, by the first record after.
constexpr u64 kFileCheckMs = 50;

// A writer maps the slots' pages in a chunk at a time, on its process's first
// record there: one system call rather than a fault per page (a fault costs
// several microseconds on a VM), and no mapping of the whole 160 MiB ring in
// every process that logs a line (tens of milliseconds to map it in and as
// many to unmap it). A fork's child maps nothing in again: its first stores
// simply fault.
constexpr size_t kMapInChunk = CLockfreeArrayQueue::kMapInChunk;

size_t MapInWords(u32 length)
{
    const size_t chunks = (static_cast<size_t>(length) + kMapInChunk - 1) / kMapInChunk;
    return (chunks + 63) / 64;
}

// A claim names its writer by its thread id, below 2^22 on Linux (thread and
// process ids are one number space: /proc/<tid> shows that thread), and, in
// the bits above, the tag of the writer's PID namespace in the ring: the
// ring is shared by every process of the user, containers and sandboxes
// included, and a number means nothing in another PID namespace (it names no
// thread there, or another one). The thread, not its process: a process's
// main thread may sleep, or have ended, while another of its threads writes.
constexpr u32 kTidBits = 22;
constexpr u32 kTidMask = (1u << kTidBits) - 1;
constexpr u32 kTagBits = 7;
constexpr u32 kNamespaces = CLockfreeArrayQueue::kNamespaces;
static_assert(kNamespaces < (1u << kTagBits), "a tag for every namespace the ring tells apart");

u32 ThreadId() { return static_cast<u32>(syscall(SYS_gettid)) & kTidMask; }

// Forks seen by this process: a fork's child forgets what its parent's
// threads knew (its own thread has another id, and it may live in a new PID
// namespace) and leaves their claimed blocks to the parent (see WriterBlock).
u32 g_forkGeneration = 0;

void AfterFork() { __atomic_add_fetch(&g_forkGeneration, 1u, __ATOMIC_RELAXED); }

bool ForkHandled()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, AfterFork) == 0;
    return registered;
}

// Forks seen by this process so far (the handler registered first); without
// the handler, the process itself tells a child from its parent.
u32 ForkGeneration()
{
    if (!ForkHandled())
        return static_cast<u32>(getpid());
    return __atomic_load_n(&g_forkGeneration, __ATOMIC_RELAXED);
}

#ifdef KO_LOG_RING_FAULTS
// Test builds: the PID namespace this process is taken to be of (0: its own,
// all ones: none to be told).
u64 g_namespaceAs = 0;
#endif

// This process's PID namespace: the inode of its /proc entry, which names
// one namespace of the machine at a time (0: not to be told, no /proc).
u64 PidNamespace()
{
#ifdef KO_LOG_RING_FAULTS
    if (const u64 as = __atomic_load_n(&g_namespaceAs, __ATOMIC_RELAXED))
        return as == UINT64_MAX ? 0 : as;
#endif
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<u64>(st.st_ino) : 0;
}

// The slots a thread claimed at once and has not used yet, in the ring
// attached as queue (CLockfreeArrayQueue::m_id) before the fork generation
// named: a forked child, or another ring, starts afresh. size is how many
// slots the thread's next claim takes: it doubles when the claim met
// another writer and falls back to one after a pause, so that a thread
// that logs now and then leaves no unused slots behind. writer is how the
// thread's claims in that ring name it.
struct WriterBlock {
    u64 queue;
    u32 generation;
    u32 start, next, end; // positions: the first, the next unused, one past the last
    u32 size;
    u32 lastMs;
    u32 writer;
};
thread_local WriterBlock t_block;
u64 g_attachments = 0;

// A pause this long ends a thread's block.
constexpr u32 kBlockIdleMs = 50;

// A mapped ring whose file is cut short between two checks would fault its
// writer (or reader) on the first store into a page past the new end. The
// fault is caught for the rings' own address ranges only: the range is
// mapped over with private zero pages, where the interrupted copy lands
// harmlessly, and the ring is marked as lost. Other faults go to the handler
// that was there before, or end the process as they would have.
struct GuardedRange {
    uintptr_t begin, end; // 0 0: free
    u32 *lost;
};
constexpr int kGuardedRanges = 8;
GuardedRange g_guarded[kGuardedRanges];
struct sigaction g_previousBus;
pthread_once_t g_busOnce = PTHREAD_ONCE_INIT;
bool g_busInstalled = false;

void OnBusFault(int sig, siginfo_t *info, void *context)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedRange &r : g_guarded) {
        const uintptr_t begin = __atomic_load_n(&r.begin, __ATOMIC_ACQUIRE);
        const uintptr_t end = __atomic_load_n(&r.end, __ATOMIC_ACQUIRE);
        if (begin != 0 && at >= begin && at < end) {
            u32 *lost = __atomic_load_n(&r.lost, __ATOMIC_ACQUIRE);
            if (lost != nullptr)
                __atomic_store_n(lost, 1u, __ATOMIC_RELAXED);
            if (mmap(reinterpret_cast<void *>(begin), end - begin, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
                return;
            break;
        }
    }
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
        g_previousBus.sa_sigaction(sig, info, context);
    } else if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(sig);
    } else {
        // The default action, when the faulting store runs again.
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &dfl, nullptr);
    }
}

void InstallBusHandler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBusFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    g_busInstalled = sigaction(SIGBUS, &sa, &g_previousBus) == 0;
}

bool GuardRange(void *buffer, u32 length, u32 *lost)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || begin % static_cast<uintptr_t>(page) != 0)
        return false;
    pthread_once(&g_busOnce, InstallBusHandler);
    if (!g_busInstalled)
        return false;
    for (GuardedRange &r : g_guarded) {
        uintptr_t expected = 0;
        if (__atomic_compare_exchange_n(&r.begin, &expected, UINTPTR_MAX, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            __atomic_store_n(&r.lost, lost, __ATOMIC_RELEASE);
            __atomic_store_n(&r.end, begin + length, __ATOMIC_RELEASE);
            __atomic_store_n(&r.begin, begin, __ATOMIC_RELEASE);
            return true;
        }
    }
    return false;
}

void UnguardRange(void *buffer)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
    for (GuardedRange &r : g_guarded) {
        if (__atomic_load_n(&r.begin, __ATOMIC_ACQUIRE) == begin) {
            __atomic_store_n(&r.end, 0, __ATOMIC_RELEASE);
            __atomic_store_n(&r.lost, nullptr, __ATOMIC_RELEASE);
            __atomic_store_n(&r.begin, 0, __ATOMIC_RELEASE);
            return;
        }
    }
}

u64 SystemMs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

#ifdef KO_LOG_RING_FAULTS
// Test builds: where the ring's clock of the claims stands (0: it runs).
u64 g_clockAt = 0;
#endif

u64 Ms(clockid_t clock)
{
#ifdef KO_LOG_RING_FAULTS
    if (const u64 at = __atomic_load_n(&g_clockAt, __ATOMIC_RELAXED)) {
        // Another clock keeps its distance to that one.
        return clock == CLOCK_MONOTONIC_COARSE
                   ? at
                   : SystemMs(clock) - SystemMs(CLOCK_MONOTONIC_COARSE) + at;
    }
#endif
    return SystemMs(clock);
}

// The clock of the claims, read without a system call.
u64 CoarseMs() { return Ms(CLOCK_MONOTONIC_COARSE); }

// Each slot's state lies in the first bytes of the record's reserved field,
// which no record uses (they are zero in every record written, and the
// reader hands them out as zeros): a 64-bit stamp, the position it is for
// in the low half and, in the high half, what happened to it and, for a
// claim, its writer (thread id and namespace tag), so that who claimed is
// set by the same exchange as the claim; then, after 4 bytes that held the
// writer before, the coarse time of the claim (where a claim of an earlier
// build keeps it too). The position makes a stamp of an earlier lap around
// the ring differ from the current one.
constexpr size_t kStampOffset = offsetof(tagBlkLogItem, abReserved);
constexpr size_t kClaimMsOffset = kStampOffset + 12;
// In the first slot of a thread's block, in the same line: the block's
// first position in the low half and, in the high half, the position up to
// which its writer has published every slot of it, in order; a walk of the
// commit position steps over them at once rather than reading each stamp
// (a lap old, far out of any cache, when a full ring makes room).
constexpr size_t kRunOffset = kStampOffset + 16;
static_assert(kStampOffset / 64 == (kRunOffset + 7) / 64, "a slot's state in one line");
static_assert(kStampOffset % 8 == 0 && KO_LOG_RECORD_SIZE % 8 == 0 &&
                  sizeof(BlkLockfreeQueueTag) % 8 == 0,
              "slot stamps must be aligned 64-bit words");
static_assert(kRunOffset + 8 <= KO_LOG_RECORD_SIZE, "slot state within the record");

// The PID namespaces of the ring's writers, one 64-bit entry each, in the
// first slot's reserved bytes after its state: a namespace's tag is 1 + the
// index of its entry, taken once (from where its inode points) and never
// given back. A tag from a hash of the inode could be two namespaces' at
// once, and a claim of the other judged by a thread of this one (or by none,
// and taken as gone). A namespace the table has no room for, or that cannot
// be told (no /proc), writes tag 0, which names none. An inode given again
// to a later namespace takes the entry over: the threads of the earlier one
// are all gone, and every thread of the later one started after their
// claims.
constexpr size_t kNamespacesOffset = (kRunOffset + 8 + 63) / 64 * 64;
static_assert(kNamespacesOffset + kNamespaces * 8 <= KO_LOG_RECORD_SIZE,
              "the namespace table within the first slot's record");

// Taken ahead: claimed as part of a thread's block and not used yet.
enum : u64 { kClaimed = 1, kPublished = 2, kPassedOver = 3, kAhead = 4 };
constexpr u32 kWhatBits = 3;
static_assert(kWhatBits + kTidBits + kTagBits == 32, "a stamp's high half: what, and by whom");

u64 Stamp(u64 what, u32 position, u32 writer = 0)
{
    return static_cast<u64>(writer) << (32 + kWhatBits) | what << 32 | position;
}
u64 WhatOf(u64 stamp) { return (stamp >> 32) & ((1u << kWhatBits) - 1); }
u32 WriterOf(u64 stamp) { return static_cast<u32>(stamp >> (32 + kWhatBits)); }

// Whether a slot's stamp is of a lap before position's (or a new ring's
// zero): one of position's own lap means the slot was passed over already,
// one of a later lap that whoever holds position was held up for a lap.
bool BeforeThisLap(u64 stamp, u32 position)
{
    const u32 of = static_cast<u32>(stamp);
    return of == position ? stamp >> 32 == 0 : static_cast<i32>(position - of) > 0;
}

u64 *StampOf(u8 *slot) { return reinterpret_cast<u64 *>(slot + kStampOffset); }
u32 *ClaimMsOf(u8 *slot) { return reinterpret_cast<u32 *>(slot + kClaimMsOffset); }
u64 *NamespacesOf(u8 *firstSlot) { return reinterpret_cast<u64 *>(firstSlot + kNamespacesOffset); }

// The tag of namespace ns in the table: its entry, or a free one it takes
// (0: ns not to be told, or no room).
u32 TagOf(u64 *table, u64 ns)
{
    if (ns == 0)
        return 0;
    const u32 first = static_cast<u32>(ns % kNamespaces);
    for (u32 i = 0; i < kNamespaces; ++i) {
        const u32 at = (first + i) % kNamespaces;
        u64 entry = __atomic_load_n(&table[at], __ATOMIC_ACQUIRE);
        if (entry == 0)
            __atomic_compare_exchange_n(&table[at], &entry, ns, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
        if (entry == 0 || entry == ns)
            return at + 1;
    }
    return 0;
}

// Whether a claim's tag names this process's PID namespace.
bool OfThisNamespace(const u64 *table, u32 tag)
{
    if (tag == 0 || tag > kNamespaces)
        return false;
    const u64 self = PidNamespace();
    return self != 0 && __atomic_load_n(&table[tag - 1], __ATOMIC_ACQUIRE) == self;
}

u64 *RunOf(u8 *slot) { return reinterpret_cast<u64 *>(slot + kRunOffset); }
void SetRun(u8 *first, u32 start, u32 through)
{
    __atomic_store_n(RunOf(first), (static_cast<u64>(through) << 32) | start, __ATOMIC_RELEASE);
}

// What became of the thread that made a claim.
enum class Claimer {
    kGone,    // ended, or its number now names a later thread
    kAtWork,  // running or waiting to run: it publishes as soon as it runs
    kAsleep,  // asleep, or frozen
    kStopped, // stopped by a signal or a debugger, perhaps for good
    kUnknown, // not to be told from here
};

// What /proc shows of a thread, when /proc is of this process's PID namespace.
enum class Shown { kThread, kNone, kUnreadable };

// The thread /proc shows under a number: its state letter and its start
// (clock ticks since boot). /proc/<tid> is the thread's own, as under
// /proc/<pid>/task/<tid> (for a process's first thread too, whose number is
// the process's), not the state of its process's first thread.
Shown ProcState(u32 tid, char *state, u64 *start)
{
    char self[16];
    const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0)
        return Shown::kUnreadable;
    self[n] = '\0';
    if (strtoul(self, nullptr, 10) != static_cast<unsigned long>(getpid()))
        return Shown::kUnreadable;
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/stat", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Shown::kNone : Shown::kUnreadable;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return got < 0 && errno == ESRCH ? Shown::kNone : Shown::kUnreadable;
    text[got] = '\0';
    // "tid (name) state ppid ...": the name may hold anything, ")" too.
    const char *at = strrchr(text, ')');
    if (!at || at[1] != ' ' || at[2] == '\0')
        return Shown::kUnreadable;
    *state = at[2];
    // The start is the 22nd field, the 20th after the state.
    at += 2;
    for (int field = 0; field < 19; ++field) {
        at = strchr(at, ' ');
        if (!at)
            return Shown::kUnreadable;
        ++at;
    }
    char *end = nullptr;
    *start = strtoull(at, &end, 10);
    return end != at ? Shown::kThread : Shown::kUnreadable;
}

// The writer named by a claim made ageMs ago, as this process can tell.
Claimer Judge(const u64 *namespaces, u32 writer, i32 ageMs)
{
    if (!OfThisNamespace(namespaces, writer >> kTidBits))
        return Claimer::kUnknown;
    const u32 tid = writer & kTidMask;
    if (tid == 0)
        return Claimer::kGone;
    char state = 0;
    u64 start = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return Claimer::kUnknown;
    switch (ProcState(tid, &state, &start)) {
    case Shown::kThread:
        break;
    case Shown::kNone:
        // Or hidden (/proc mounted hidepid): a signal 0 finds any thread.
        return kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH ? Claimer::kGone
                                                                       : Claimer::kUnknown;
    case Shown::kUnreadable:
        return Claimer::kUnknown;
    }
    // Ended and not yet reaped (a process's first thread, which waits for the
    // others as a zombie).
    if (state == 'Z' || state == 'X' || state == 'x')
        return Claimer::kGone;
    // Started after the claim: the number was given again. The start counts
    // in ticks of the boot clock, which also runs while the machine sleeps:
    // an age by it is never short of the claim's.
    const u64 startMs = start * 1000u / static_cast<u64>(ticks);
    const u64 bootMs = Ms(CLOCK_BOOTTIME);
    const u64 aliveMs = bootMs > startMs ? bootMs - startMs : 0;
    if (aliveMs + kDeadWriterMs < static_cast<u64>(ageMs))
        return Claimer::kGone;
    if (state == 'T' || state == 't')
        return Claimer::kStopped;
    return state == 'R' ? Claimer::kAtWork : Claimer::kAsleep;
}

#ifdef KO_LOG_RING_FAULTS
// Records this process still writes whole; the next one ends the process
// half-way through its copy. 0: never.
u32 g_dieInRecord = 0;
u32 g_forcedBlock = 0;
int g_pauseTell = -1, g_pauseWait = -1;
CLockfreeArrayQueue::Pause g_pauseAt = CLockfreeArrayQueue::Pause::kBeforeRecord;
bool g_pauseSpin = false;

void PauseHere(CLockfreeArrayQueue::Pause at)
{
    const int tell = g_pauseTell, wait = g_pauseWait;
    if ((tell < 0 && wait < 0) || at != g_pauseAt)
        return;
    g_pauseTell = g_pauseWait = -1;
    char byte = 0;
    if (tell >= 0 && write(tell, &byte, 1) != 1)
        return;
    if (wait < 0)
        return;
    // Spinning, the thread never sleeps: it runs or waits to run.
    struct pollfd ready = {wait, POLLIN, 0};
    while (g_pauseSpin && poll(&ready, 1, 0) <= 0)
        sched_yield();
    while (read(wait, &byte, 1) < 0 && errno == EINTR) {
    }
}
#endif

u32 Load(const volatile u32 *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// A record is mostly empty text: only the fields before the text, the text up
// to its terminator and the time copy go through the ring. The reader puts
// the zeros back, so every record comes out byte for byte as it went in (the
// text's tail and the reserved bytes are zero in every record written).
constexpr size_t kTextOffset = offsetof(tagBlkLogItem, szText);
constexpr size_t kTimeCopyOffset = offsetof(tagBlkLogItem, u8TimeCopy);
constexpr size_t kTimeCopyEnd = offsetof(tagBlkLogItem, abReserved);

size_t UsedPart(const u8 *record)
{
    return kTextOffset +
           strnlen(reinterpret_cast<const char *>(record + kTextOffset), KO_LOG_TEXT_SIZE - 1);
}

void CopyIn(u8 *slot, const tagBlkLogItem &record)
{
    const u8 *from = reinterpret_cast<const u8 *>(&record);
    const size_t used = UsedPart(from);
    memcpy(slot, from, used);
#ifdef KO_LOG_RING_FAULTS
    if (g_dieInRecord != 0 && --g_dieInRecord == 0)
        kill(getpid(), SIGKILL);
#endif
    slot[used] = 0;
    memcpy(slot + kTimeCopyOffset, from + kTimeCopyOffset, kTimeCopyEnd - kTimeCopyOffset);
}

void CopyOut(tagBlkLogItem *record, const u8 *slot)
{
    u8 *to = reinterpret_cast<u8 *>(record);
    const size_t used = UsedPart(slot);
    memcpy(to, slot, used);
    memset(to + used, 0, kTimeCopyOffset - used);
    memcpy(to + kTimeCopyOffset, slot + kTimeCopyOffset, kTimeCopyEnd - kTimeCopyOffset);
    memset(to + kTimeCopyEnd, 0, KO_LOG_RECORD_SIZE - kTimeCopyEnd);
}

// Claims the slot at position, of the stamp prior, for writer: false when it
// was passed over meanwhile, or claimed a lap on. Who claims is set by the
// exchange of the stamp, which fails once the slot was passed over. The time
// of the claim goes in first, by an exchange from the time seen before the
// stamp was checked: a writer held up between the check and its store (long
// enough for the slot to be passed over and claimed a lap on) finds the time
// changed and stores nothing over that claim's. The time stored is never
// before the one it replaces: should a later claim have put back, in the
// same millisecond, the very time this writer saw, its store would then make
// that claim look younger, never older (a thread started since might seem
// to have come after it).
bool ClaimSlot(u8 *slot, u32 position, u64 prior, u32 writer, u64 now)
{
    u32 *ms = ClaimMsOf(slot);
    u32 seen = __atomic_load_n(ms, __ATOMIC_ACQUIRE);
    for (;;) {
        if (__atomic_load_n(StampOf(slot), __ATOMIC_SEQ_CST) != prior)
            return false;
#ifdef KO_LOG_RING_FAULTS
        PauseHere(CLockfreeArrayQueue::Pause::kBeforeClaim);
#endif
        // Later than this writer's clock: a claim made since it read it.
        const u32 at = static_cast<i32>(seen - static_cast<u32>(now)) > 0
                           ? static_cast<u32>(CoarseMs())
                           : static_cast<u32>(now);
        if (__atomic_compare_exchange_n(ms, &seen, at, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
            break;
    }
    return __atomic_compare_exchange_n(StampOf(slot), &prior, Stamp(kClaimed, position, writer),
                                       false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Marks the slot at position, found of a lap before, as what; one still
// claimed for a lap before (its writer came back after a stall of seconds
// to a slot passed over meanwhile, and may be copying into it still) is
// marked passed over for this lap instead. True when marked as what.
bool MarkSlot(u8 *slot, u32 position, u64 what)
{
    u64 prior = __atomic_load_n(StampOf(slot), __ATOMIC_SEQ_CST);
    if (!BeforeThisLap(prior, position))
        return false;
    const bool stale = WhatOf(prior) == kClaimed;
    return __atomic_compare_exchange_n(StampOf(slot), &prior,
                                       Stamp(stale ? kPassedOver : what, position), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
           !stale;
}

// Claims the first slot of a reservation, found of a lap before: false when
// it is not (its writer held up between reserving and claiming, the
// reservation was passed over, or the slot is another's a lap on), or is
// still claimed for a lap before.
bool ClaimFirstSlot(u8 *slot, u32 position, u32 writer, u64 now)
{
    const u64 prior = __atomic_load_n(StampOf(slot), __ATOMIC_SEQ_CST);
    if (!BeforeThisLap(prior, position))
        return false;
    if (WhatOf(prior) == kClaimed) {
        MarkSlot(slot, position, kPassedOver);
        return false;
    }
    return ClaimSlot(slot, position, prior, writer, now);
}

// Copies the record into the slot claimed and publishes it: false when it was
// passed over meanwhile. Not copied into a slot passed over since the claim:
// its writer was held up (stopped, or marking its block) for as long as a
// reader waits for it, and the slot may hold a record of a lap on by now.
bool FillSlot(u8 *slot, u32 position, u32 writer, const tagBlkLogItem &record)
{
    u64 claimed = Stamp(kClaimed, position, writer);
    if (__atomic_load_n(StampOf(slot), __ATOMIC_SEQ_CST) != claimed)
        return false;
    CopyIn(slot, record);
    return __atomic_compare_exchange_n(StampOf(slot), &claimed, Stamp(kPublished, position), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Both: false when the slot was passed over meanwhile. Out of the way of a
// record that claims (a lighter Push).
__attribute__((noinline)) bool WriteSlot(u8 *slot, u32 position, u64 prior, u32 writer, u64 now,
                                         const tagBlkLogItem &record)
{
    return ClaimSlot(slot, position, prior, writer, now) &&
           FillSlot(slot, position, writer, record);
}

} // namespace

u32 CLockfreeArrayQueue::CalcBufferLen(u32 n)
{
    if (n == 0)
        return 0;
    const u64 length = static_cast<u64>(n) * KO_LOG_RECORD_SIZE + 65u;
    return length > 0xFFFFFFFFu ? 0 : static_cast<u32>(length);
}

bool CLockfreeArrayQueue::CheckBuffer(const void *header, u32 capacity)
{
    if (!header)
        return false;
    const u32 stored = Load(&static_cast<const BlkLockfreeQueueTag *>(header)->u4Capacity);
    return stored != 0 && stored == capacity;
}

bool CLockfreeArrayQueue::IsAttached() const
{
    return m_buffer && m_capacity != 0 && CheckBuffer(m_buffer, m_capacity);
}

CLockfreeArrayQueue::~CLockfreeArrayQueue() { delete[] m_mappedIn; }

bool CLockfreeArrayQueue::Initialize(void *buffer, u32 length, u32 capacity, bool existing,
                                     bool zeroed)
{
    if (!buffer || capacity == 0 || (capacity & (capacity - 1)) != 0)
        return false;
    if (length != CalcBufferLen(capacity) || IsAttached())
        return false;
    if (existing) {
        if (!CheckBuffer(buffer, capacity))
            return false;
    } else {
        if (!zeroed)
            memset(buffer, 0, length);
        __atomic_store_n(&static_cast<BlkLockfreeQueueTag *>(buffer)->u4Capacity, capacity,
                         __ATOMIC_SEQ_CST);
    }
    delete[] m_mappedIn;
    m_mappedIn = new (std::nothrow) u64[MapInWords(length)]();
    m_buffer = static_cast<u8 *>(buffer);
    m_capacity = capacity;
    m_id = __atomic_add_fetch(&g_attachments, 1u, __ATOMIC_RELAXED);
    m_namespaceTag = 0;
    return true;
}

bool CLockfreeArrayQueue::WriteThrough(int fd)
{
    struct stat st;
    if (!IsAttached() || fd < 0 || fstat(fd, &st) != 0 ||
        st.st_size != static_cast<off_t>(CalcBufferLen(m_capacity)))
        return false;
    m_fd = fd;
    m_fileDev = static_cast<u64>(st.st_dev);
    m_fileIno = static_cast<u64>(st.st_ino);
    __atomic_store_n(&m_shortFile, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&m_nextCheckMs, CoarseMs() + kFileCheckMs, __ATOMIC_RELAXED);
    if (!m_guarded)
        m_guarded = GuardRange(m_buffer, CalcBufferLen(m_capacity), &m_shortFile);
    return true;
}

void CLockfreeArrayQueue::Finalize()
{
    if (m_guarded)
        UnguardRange(m_buffer);
    m_guarded = false;
    m_buffer = nullptr;
    m_capacity = 0;
    m_id = 0;
    m_namespaceTag = 0;
    delete[] m_mappedIn;
    m_mappedIn = nullptr;
    m_fd = -1;
    m_shortFile = 0;
}

// Marks a tag found (the table's index + 1 is below it).
constexpr u32 kTagKnown = 0x80000000u;

u32 CLockfreeArrayQueue::NamespaceTag(u32 generation)
{
    // Looked up once per process (and fork) and attachment: the table lies in
    // a line that the records of the ring's first slot never touch.
    const u64 known = __atomic_load_n(&m_namespaceTag, __ATOMIC_RELAXED);
    if ((known & kTagKnown) != 0 && static_cast<u32>(known >> 32) == generation)
        return static_cast<u32>(known) & ~kTagKnown;
    const u32 tag = TagOf(NamespacesOf(Slot(0)), PidNamespace());
    __atomic_store_n(&m_namespaceTag, static_cast<u64>(generation) << 32 | kTagKnown | tag,
                     __ATOMIC_RELAXED);
    return tag;
}

u32 CLockfreeArrayQueue::ThisWriter(u32 generation)
{
    return ThreadId() | NamespaceTag(generation) << kTidBits;
}

bool CLockfreeArrayQueue::MappedIn(const void *at) const
{
    if (!m_mappedIn)
        return false;
    const size_t chunk = static_cast<size_t>(static_cast<const u8 *>(at) - m_buffer) / kMapInChunk;
    return (__atomic_load_n(&m_mappedIn[chunk / 64], __ATOMIC_RELAXED) >> (chunk % 64)) & 1u;
}

void CLockfreeArrayQueue::MapIn(const u8 *slot)
{
#ifdef MADV_POPULATE_WRITE
    if (!m_mappedIn)
        return;
    const size_t length = CalcBufferLen(m_capacity);
    const size_t first = static_cast<size_t>(slot - m_buffer) / kMapInChunk;
    const size_t last = static_cast<size_t>(slot + KO_LOG_RECORD_SIZE - 1 - m_buffer) / kMapInChunk;
    for (size_t chunk = first; chunk <= last; ++chunk) {
        const u64 bit = 1ull << (chunk % 64);
        u64 *word = &m_mappedIn[chunk / 64];
        if (__atomic_load_n(word, __ATOMIC_RELAXED) & bit)
            continue;
        const size_t begin = chunk * kMapInChunk;
        const size_t end = begin + kMapInChunk < length ? begin + kMapInChunk : length;
        // A failure (an older kernel, a file cut short) leaves the pages to
        // fault in one by one, as they would have.
        madvise(m_buffer + begin, end - begin, MADV_POPULATE_WRITE);
        __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
    }
#else
    (void)slot;
#endif
}

bool CLockfreeArrayQueue::MappingWritable(u64 now)
{
    if (__atomic_load_n(&m_shortFile, __ATOMIC_RELAXED) != 0)
        return false;
    if (m_fd < 0)
        return true; // a buffer of the caller's: nothing to check
    u64 due = __atomic_load_n(&m_nextCheckMs, __ATOMIC_RELAXED);
    if (now < due || !__atomic_compare_exchange_n(&m_nextCheckMs, &due, now + kFileCheckMs, false,
                                                  __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return true; // not yet, or another thread checks
    // Code that closes descriptors it does not own could have handed the
    // number to another file: that one says nothing about the ring's file,
    // which the mapping keeps alive anyway.
    struct stat st;
    if (fstat(m_fd, &st) != 0 || static_cast<u64>(st.st_dev) != m_fileDev ||
        static_cast<u64>(st.st_ino) != m_fileIno)
        return true;
    if (st.st_size < static_cast<off_t>(CalcBufferLen(m_capacity))) {
        // Logging stops here: no record about it can go anywhere.
        __atomic_store_n(&m_shortFile, 1u, __ATOMIC_RELAXED);
        return false;
    }
    return true;
}

u32 CLockfreeArrayQueue::Readable(u32 read, u32 commit) const
{
    const u32 n = commit - read;
    return n < m_capacity ? n : m_capacity - 1;
}

bool CLockfreeArrayQueue::PassOver(u32 position, u64 stamp)
{
    u8 *slot = Slot(position);
    const u32 nowMs = static_cast<u32>(CoarseMs());
    if (WhatOf(stamp) == kClaimed && static_cast<u32>(stamp) == position) {
        // Signed: a claim stamped after our clock was read is young.
        const i32 age =
            static_cast<i32>(nowMs - __atomic_load_n(ClaimMsOf(slot), __ATOMIC_ACQUIRE));
        if (age < static_cast<i32>(kDeadWriterMs))
            return false;
        switch (Judge(NamespacesOf(Slot(0)), WriterOf(stamp), age)) {
        case Claimer::kGone:
            break;
        case Claimer::kAtWork:
            return false; // descheduled, not gone: however long it takes
        case Claimer::kAsleep:
            if (age < static_cast<i32>(kAsleepWriterMs))
                return false;
            break;
        case Claimer::kStopped:
        case Claimer::kUnknown:
            if (age < static_cast<i32>(kStalledWriterMs))
                return false;
            break;
        }
    } else {
        // Reserved, and the writer has not stamped its claim yet: it is
        // between two instructions, or died there. Seen from here only.
        const u32 since = __atomic_load_n(&m_unstampedSinceMs, __ATOMIC_RELAXED);
        if (__atomic_load_n(&m_unstampedPosition, __ATOMIC_RELAXED) != position || since == 0) {
            __atomic_store_n(&m_unstampedPosition, position, __ATOMIC_RELAXED);
            __atomic_store_n(&m_unstampedSinceMs, nowMs | 1u, __ATOMIC_RELAXED);
            return false;
        }
        if (static_cast<i32>(nowMs - since) < static_cast<i32>(kStalledWriterMs))
            return false;
        // A writer that claimed several slots and died before stamping them
        // left the slots after this one as old: they are not waited for again.
        __atomic_store_n(&m_unstampedPosition, position + 1, __ATOMIC_RELAXED);
    }
    // A writer that comes back later finds its claim gone and claims anew.
    __atomic_compare_exchange_n(StampOf(slot), &stamp, Stamp(kPassedOver, position), false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return true;
}

void CLockfreeArrayQueue::AdvanceCommit(u32 enough)
{
    BlkLockfreeQueueTag *h = Header();
    for (;;) {
        // Over every slot published (or passed over) in a row, then one
        // exchange: the position is the reader's business, so writers
        // never contend for it.
        const u32 commit = Load(&h->u4Commit);
        const u32 reserve = Load(&h->u4Reserve);
        const u32 read = Load(&h->u4Read);
        if (Readable(read, commit) >= enough)
            return;
        // Each step reads a stamp in another slot. Beyond what the caller
        // needs, a few blocks' worth at most (writers that claim blocks do
        // not carry the position on, and a walk to the newest record would
        // read a lap of the ring), and only in chunks this process has
        // mapped in already (its own records, or walked before): the first touch of any other
        // page of the shared ring costs tens of microseconds on some
        // virtual machines even when mapped in, and a walk over the whole
        // ring (a new process making room in a full ring) took up to a
        // second. Over its own recent slots it goes on, so that the
        // position catches up and writers publishing in order carry it on.
        u32 to = commit;
        u64 stamp = 0;
        bool held = false; // stopped at a slot still being written
        for (; to != reserve; ++to) {
            const bool needed = to - read < enough;
            if (!needed && (to - read - enough >= kWalkBeyond || !MappedIn(StampOf(Slot(to)))))
                break;
            // A process that finds the ring full walks slots it never
            // wrote: mapped in by chunks, a walk costs a system call per
            // chunk rather than a fault per slot.
            MapIn(Slot(to));
            u64 *word = StampOf(Slot(to));
            stamp = __atomic_load_n(word, __ATOMIC_SEQ_CST);
            // Taken ahead and not used: nothing is written into it before
            // its writer claims it, which fails once it is passed over.
            // Beyond what the caller needs it is left to its writer.
            if (stamp == Stamp(kAhead, to)) {
                if (!needed)
                    break;
                if (__atomic_compare_exchange_n(word, &stamp, Stamp(kPassedOver, to), false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                    stamp = Stamp(kPassedOver, to);
            }
            if (stamp == Stamp(kPublished, to)) {
                // The first slot of a block: over its published run at once.
                const u64 run = __atomic_load_n(RunOf(Slot(to)), __ATOMIC_ACQUIRE);
                const u32 through = static_cast<u32>(run >> 32);
                if (static_cast<u32>(run) == to && through - to - 2 < kMaxBlock - 1 &&
                    through - to <= reserve - to)
                    to = through - 1;
                continue;
            }
            held = stamp != Stamp(kPassedOver, to);
            if (held)
                break;
        }
        if (to != commit && !KoAtomicCAS32(&h->u4Commit, commit, to))
            continue; // moved meanwhile: the stamps may be of a later lap
        // Still being written: the reader waits for it, unless its writer
        // is gone.
        if (!held || !PassOver(to, stamp))
            return;
    }
}

i32 CLockfreeArrayQueue::Push(const tagBlkLogItem &record)
{
    if (!m_buffer || m_capacity == 0)
        return 1;
    // One clock read per record: for the file check and the claim's age.
    const u64 now = CoarseMs();
    if (!MappingWritable(now))
        return 1;
    WriterBlock &block = t_block;
    const u32 generation = ForkGeneration();
    bool paused = false;
    if (block.queue != m_id || block.generation != generation) {
        block = WriterBlock{m_id, generation, 0, 0, 0, 1, 0, ThisWriter(generation)};
    } else if (static_cast<u32>(now) - block.lastMs >= kBlockIdleMs) {
        // After a pause, the next record goes after what others wrote
        // meanwhile, where there is room.
        paused = true;
        block.size = 1;
    }
    block.lastMs = static_cast<u32>(now);
    // After a pause the thread's own slots come second: when a new claim finds
    // no room. A pause is no sign of a writer gone (a loaded machine
    // deschedules it for as long), and the ring is not full while they are
    // unused.
    i32 rc = -1;
    if (paused && (rc = ClaimAndWrite(record, now)) != -1)
        return rc;
    if (block.next != block.end) {
        // A slot of the thread's own: no shared line is touched.
        const u32 position = block.next++;
        if (WriteSlot(Slot(position), position, Stamp(kAhead, position), block.writer, now,
                      record)) {
            SetRun(Slot(block.start), block.start, position + 1);
            return 0;
        }
        block.next = block.end; // passed over: so, most likely, is the rest
    }
    return paused ? rc : ClaimAndWrite(record, now);
}

i32 CLockfreeArrayQueue::ClaimAndWrite(const tagBlkLogItem &record, u64 now)
{
    if (!IsAttached())
        return 1;
    WriterBlock &block = t_block;
    u32 most = m_capacity / kBlockShare;
    most = most < 1 ? 1 : most > kMaxBlock ? kMaxBlock : most;
    BlkLockfreeQueueTag *h = Header();
    // The header's line is what writers contend for: a failed exchange hands
    // back the current position, and the read position is read right after
    // it, while the line is still here.
    u32 reserve = Load(&h->u4Reserve);
    bool contended = false;
    for (;;) {
        const u32 read = Load(&h->u4Read);
        const u32 used = reserve - read; // free-running positions
        if (used >= m_capacity - 1) {
            // Full, or the read position moved past the one reserved when
            // we looked.
            const u32 now_reserve = Load(&h->u4Reserve);
            if (now_reserve == reserve)
                return -1; // a discard or the reader passes over a writer gone
            reserve = now_reserve;
            continue;
        }
        const u32 room = m_capacity - 1 - used;
        u32 take = block.size;
#ifdef KO_LOG_RING_FAULTS
        if (const u32 forced = __atomic_load_n(&g_forcedBlock, __ATOMIC_RELAXED))
            take = forced;
#endif
        take = take < room ? take : room;
        // Before the claim, not while holding the commit position back: most
        // often the slot about to be claimed is this one.
        MapIn(Slot(reserve));
        // A failed exchange hands back the current position: tried again at
        // once (backing off only made the slow records slower).
        if (!__atomic_compare_exchange_n(&h->u4Reserve, &reserve, reserve + take, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            contended = true;
            continue;
        }
        if (contended && block.size < most)
            block.size = block.size * 2 < most ? block.size * 2 : most;
        const u32 position = reserve;
#ifdef KO_LOG_RING_FAULTS
        PauseHere(Pause::kBeforeStamp);
#endif
        // Claimed at once: a reader that finds the slot unpublished knows
        // whose it is, and waits for a writer at work however long. Only a
        // slot reserved and not yet claimed is nobody's to it.
        const bool claimed = ClaimFirstSlot(Slot(position), position, block.writer, now);
#ifdef KO_LOG_RING_FAULTS
        PauseHere(Pause::kBeforeMarking);
#endif
        // The rest is the thread's for its next records: marked taken ahead,
        // so that a reader need not wait for them whatever becomes of this
        // record. Each only over a stamp of a lap before, as the first: a
        // writer held up since it reserved them (a reader passed them over
        // meanwhile, and they may be others' a lap on) keeps none of them,
        // and marks those still of a lap before passed over, lest a reader
        // wait for them. So does a writer that could not claim the first.
        u32 end = position + take;
        for (u32 next = position + 1; next != end; ++next) {
            MapIn(Slot(next));
            if (!claimed || !MarkSlot(Slot(next), next, kAhead)) {
                for (u32 rest = next; rest != end; ++rest) {
                    MapIn(Slot(rest));
                    MarkSlot(Slot(rest), rest, kPassedOver);
                }
                end = next;
                break;
            }
        }
#ifdef KO_LOG_RING_FAULTS
        PauseHere(Pause::kBeforeRecord);
#endif
        block.next = position + 1;
        block.end = end;
        if (!claimed || !FillSlot(Slot(position), position, block.writer, record)) {
            block.next = block.end;
            reserve = Load(&h->u4Reserve);
            continue;
        }
        block.start = position;
        SetRun(Slot(position), position, position + 1);
        // The writer the commit position waits for moves it over its own
        // slot: its header line is most often still here from the claim.
        // Slots published out of order are left to the reader, a discard or
        // a writer finding the ring full, which move the position over
        // every published slot at once: writers never walk the others'.
        // Looked at first: a position left behind by an out-of-order
        // publication stays behind until then, and a failing exchange would
        // cost a locked instruction on every record meanwhile. The other
        // records of a block leave it alone: they touch no shared line.
        u32 expected = position;
        if (Load(&h->u4Commit) == position)
            __atomic_compare_exchange_n(&h->u4Commit, &expected, position + 1, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return 0;
    }
}

// The lines of a slot a typical record writes from its start: the head and
// a short text.
constexpr size_t kPrefetchHead = 256;

void CLockfreeArrayQueue::Prefetch() const
{
    // The header is read as a record reads it: not from a file found cut
    // short.
    if (!m_buffer || m_capacity == 0 || __atomic_load_n(&m_shortFile, __ATOMIC_RELAXED) != 0)
        return;
    const WriterBlock &block = t_block;
    const bool own =
        block.queue == m_id && block.generation == ForkGeneration() && block.next != block.end;
    const u8 *slot =
        Slot(own ? block.next : __atomic_load_n(&Header()->u4Reserve, __ATOMIC_RELAXED));
    // For reading: a line another writer is about to write is not taken
    // from it. A prefetch never faults, whatever the file's size.
    __builtin_prefetch(slot + kStampOffset, 0, 3);
    for (size_t line = 0; line < kPrefetchHead; line += 64)
        __builtin_prefetch(slot + line, 0, 3);
}

i32 CLockfreeArrayQueue::Pop(tagBlkLogItem *records, u32 *count)
{
    if (!count)
        return 1;
    const u32 wanted = *count;
    *count = 0;
    if (wanted == 0 || !records || !IsAttached())
        return 1;
    BlkLockfreeQueueTag *h = Header();
    for (;;) {
        // Over what was published since, and any writer that is gone.
        AdvanceCommit(wanted);
        const u32 read = Load(&h->u4Read);
        const u32 commit = Load(&h->u4Commit);
        const u32 n = Readable(read, commit);
        if (n == 0)
            return -1;
        // Slots passed over are skipped; anything else below the commit
        // position was written (a slot of a writer that predates the stamps
        // carries none). A slot taken ahead or claimed there belongs to a
        // writer that came back after a stall of seconds and found, or will
        // find, it passed over: whatever it holds is not a record to hand out.
        u32 taken = 0, position = read;
        for (; position != read + n && taken < wanted; ++position) {
            u8 *slot = Slot(position);
            const u64 stamp = __atomic_load_n(StampOf(slot), __ATOMIC_SEQ_CST);
            const u64 what = WhatOf(stamp);
            if (static_cast<u32>(stamp) != position ||
                (what != kPassedOver && what != kAhead && what != kClaimed))
                CopyOut(&records[taken++], slot);
        }
        // A producer that discarded meanwhile may have overwritten what we
        // copied: then start over from the new read position.
        if (!KoAtomicCAS32(&h->u4Read, read, position))
            continue;
        if (taken != 0) {
            *count = taken;
            return 0;
        }
    }
}

bool CLockfreeArrayQueue::Discard(u32 n)
{
    if (!IsAttached())
        return false;
    AdvanceCommit(n < m_capacity ? n : m_capacity);
    BlkLockfreeQueueTag *h = Header();
    const u32 read = Load(&h->u4Read);
    const u32 commit = Load(&h->u4Commit);
    u32 move = Readable(read, commit);
    if (move > n)
        move = n;
    if (move > m_capacity)
        move = m_capacity;
    if (move == 0)
        return true;
    return KoAtomicCAS32(&h->u4Read, read, read + move) != 0;
}

u32 CLockfreeArrayQueue::Count() const
{
    if (!IsAttached())
        return 0;
    const BlkLockfreeQueueTag *h = Header();
    const u32 read = Load(&h->u4Read);
    const u32 reserve = Load(&h->u4Reserve);
    return reserve - read; // free-running counters: the difference wraps by itself
}

u32 CLockfreeArrayQueue::GetConsumerHeartbeatCount() const
{
    return IsAttached() ? Load(&Header()->u4Heartbeat) : 0;
}

u32 CLockfreeArrayQueue::GetConsumerListeningCount() const
{
    return IsAttached() ? Load(&Header()->u4Listening) : 0;
}

bool CLockfreeArrayQueue::AddConsumerHeartbeatCount()
{
    if (!IsAttached())
        return false;
    KoAtomicAdd32(&Header()->u4Heartbeat, 1);
    return true;
}

bool CLockfreeArrayQueue::AddConsumerListeningCount()
{
    if (!IsAttached())
        return false;
    u32 *word = &Header()->u4Listening;
    for (;;) {
        const u32 value = Load(word);
        if (value == 0xFFFFFFFFu)
            return false;
        if (KoAtomicCAS32(word, value, value + 1))
            return true;
    }
}

bool CLockfreeArrayQueue::SubConsumerListeningCount()
{
    if (!IsAttached())
        return false;
    u32 *word = &Header()->u4Listening;
    for (;;) {
        const u32 value = Load(word);
        if (value == 0)
            return false;
        if (KoAtomicCAS32(word, value, value - 1))
            return true;
    }
}

bool CLockfreeArrayQueue::ResetConsumerListeningCount()
{
    if (!IsAttached())
        return false;
    u32 *word = &Header()->u4Listening;
    const u32 value = Load(word);
    return KoAtomicCAS32(word, value, 0) != 0;
}

#ifdef KO_LOG_RING_FAULTS
void CLockfreeArrayQueue::DieInRecord(u32 n) { g_dieInRecord = n; }
void CLockfreeArrayQueue::ForceBlock(u32 n)
{
    __atomic_store_n(&g_forcedBlock, n, __ATOMIC_RELAXED);
}
void CLockfreeArrayQueue::PauseInClaim(int tell, int wait, Pause at, bool spin)
{
    g_pauseTell = tell;
    g_pauseWait = wait;
    g_pauseAt = at;
    g_pauseSpin = spin;
}
void CLockfreeArrayQueue::ClockAt(u64 ms) { __atomic_store_n(&g_clockAt, ms, __ATOMIC_RELAXED); }
void CLockfreeArrayQueue::NamespaceAs(u64 ns)
{
    __atomic_store_n(&g_namespaceAs, ns, __ATOMIC_RELAXED);
    AfterFork(); // what this process's threads knew of their namespace
}
u64 CLockfreeArrayQueue::ClaimStamp(u32 position, u32 tid)
{
    const u32 writer = (tid & kTidMask) | NamespaceTag(ForkGeneration()) << kTidBits;
    return Stamp(kClaimed, position, writer);
}
#endif
