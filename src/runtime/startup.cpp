// Reference-counted start and stop of this copy of the runtime, and its end
// when the library that carries it is unloaded or the process exits.
#include <limits.h>
#include <linux/futex.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "fork_locks.h"
#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {
volatile u32 g_lockWord = 0;
u32 g_refCount = 0;
void *g_marker = nullptr;
const char kMarkerName[] = "{8A2004A0-F603-4236-A2AB-66-RmProject}";

// Set once this copy has ended (1); never destroyed, so that a call after
// the library's objects are gone still reads it. A futex word: waits for a
// busy key sleep on it (KoCommonLibWaitUnlessEnded).
std::atomic<u32> g_ended{0};
bool g_endAtExitRegistered = false; // under g_lockWord

// Each thread that calls into the library publishes whether it has a call
// in flight in a slot of its own (a thread counts once, however deeply its
// call nests). The exit waits only for the slots of threads that are alive
// in this process: a slot is given back when its thread ends, and in a
// forked child the slots of the parent's threads are never looked at again
// (see the live words below), whichever way the child was made. Slots live
// in mappings that are never unmapped while the process runs the library,
// so a call that outlives the exit's wait still finds its slot.
struct CallSlot {
    std::atomic<u32> depth{0}; // nesting of this thread's call; a futex word
    std::atomic<u32> taken{0}; // a thread owns the slot
    bool runsExit = false;     // this thread runs the process's exit
    std::atomic<u32> *live;    // this process's thread owns it; wiped at a fork
};
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "the depth is waited on as a futex word");

// One mapping: a page of slots, then a page of their live words. The live
// page is zero in every child the process forks, with or without fork
// handlers (_Fork), so a parent's slot is never taken for a child's thread
// in a call; the thread that forked marks its own again.
constexpr size_t kPage = 4096;
constexpr size_t kSlotsPerChunk = (kPage - sizeof(void *)) / sizeof(CallSlot);
struct SlotChunk {
    CallSlot slots[kSlotsPerChunk];
    std::atomic<SlotChunk *> next;
};
static_assert(sizeof(SlotChunk) <= kPage && kSlotsPerChunk * sizeof(u32) <= kPage,
              "a chunk is one page of slots and one of live words");

std::atomic<SlotChunk *> g_slotChunks{nullptr};
pthread_key_t g_slotKey;
bool g_slotKeyMade = false;
thread_local CallSlot *t_slot = nullptr;
// What a call is admitted with when no slot can be had: it goes uncounted.
char g_uncounted;

#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18
#endif

void ReleaseSlot(void *slot);

[[maybe_unused]] const bool g_slotKeyCreated = [] {
    g_slotKeyMade = pthread_key_create(&g_slotKey, ReleaseSlot) == 0;
    return g_slotKeyMade;
}();

// How long an exit waits for the calls in flight. A call held by the card or
// by the user (a button, a dialog) ends at the mark, but a thread that waits
// for a lock the exiting thread holds never will: past this the exit goes on.
constexpr long kExitWaitMs = 10000;

u32 *FutexWord(std::atomic<u32> &word) { return reinterpret_cast<u32 *>(&word); }

SlotChunk *MapChunk()
{
    void *map =
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    // Without it (a kernel before 4.14) a child made with _Fork may wait for
    // its parent's calls up to the bound; with fork handlers it never does.
    (void)madvise(static_cast<char *>(map) + kPage, kPage, MADV_WIPEONFORK);
    auto *chunk = new (map) SlotChunk();
    auto *live = reinterpret_cast<std::atomic<u32> *>(static_cast<char *>(map) + kPage);
    for (size_t i = 0; i < kSlotsPerChunk; ++i)
        chunk->slots[i].live = &live[i];
    return chunk;
}

// A free slot for this thread, given back by the key's destructor when the
// thread ends; nullptr when none can be had (the calls go uncounted).
CallSlot *TakeSlot()
{
    if (!g_slotKeyMade)
        return nullptr;
    std::atomic<SlotChunk *> *link = &g_slotChunks;
    for (;;) {
        SlotChunk *chunk = link->load(std::memory_order_acquire);
        if (!chunk) {
            SlotChunk *made = MapChunk();
            if (!made)
                return nullptr;
            if (!link->compare_exchange_strong(chunk, made, std::memory_order_acq_rel))
                munmap(made, 2 * kPage); // another thread linked one first
            continue;
        }
        for (CallSlot &slot : chunk->slots) {
            u32 expected = 0;
            if (slot.taken.load(std::memory_order_relaxed) == 0 &&
                slot.taken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                slot.depth.store(0, std::memory_order_relaxed);
                slot.runsExit = false;
                slot.live->store(1, std::memory_order_seq_cst);
                if (pthread_setspecific(g_slotKey, &slot) != 0) {
                    slot.live->store(0);
                    slot.taken.store(0, std::memory_order_release);
                    return nullptr;
                }
                t_slot = &slot;
                return &slot;
            }
        }
        link = &chunk->next;
    }
}

// Sets the end mark and lets go the waits that sleep on it.
void MarkEnded(std::memory_order order)
{
    g_ended.store(1, order);
    syscall(SYS_futex, FutexWord(g_ended), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WakeExit(CallSlot *slot)
{
    if (g_ended.load(std::memory_order_seq_cst))
        syscall(SYS_futex, FutexWord(slot->depth), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                0);
}

// The thread ends: a call it left by a long jump is no longer in flight.
void ReleaseSlot(void *p)
{
    auto *slot = static_cast<CallSlot *>(p);
    slot->depth.store(0, std::memory_order_seq_cst);
    WakeExit(slot);
    t_slot = nullptr;
    slot->live->store(0, std::memory_order_relaxed);
    slot->taken.store(0, std::memory_order_release);
}

long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Sleeps while word holds seen, until it changes or deadline (MonotonicMs)
// is past: false when it was past already.
bool WaitUntil(std::atomic<u32> &word, u32 seen, long deadline)
{
    const long left = deadline - MonotonicMs();
    if (left <= 0)
        return false;
    const timespec wait{left / 1000, (left % 1000) * 1000000L};
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
    return true;
}

// Tear-downs of the library's interfaces, registered while it is loaded.
void (*g_tearDowns[4])() = {};
size_t g_tearDownCount = 0;

// Waits until no other live thread of this process has a call in flight
// (true), or the bound is past (false).
bool WaitForCallsInFlight(const CallSlot *own)
{
    const long deadline = MonotonicMs() + kExitWaitMs;
    for (SlotChunk *chunk = g_slotChunks.load(std::memory_order_acquire); chunk;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        for (CallSlot &slot : chunk->slots) {
            if (&slot == own)
                continue;
            for (;;) {
                const u32 depth = slot.depth.load(std::memory_order_seq_cst);
                if (depth == 0 || slot.live->load(std::memory_order_seq_cst) == 0 ||
                    slot.taken.load(std::memory_order_acquire) == 0)
                    break;
                if (!WaitUntil(slot.depth, depth, deadline))
                    return false;
            }
        }
    }
    return true;
}

// An exiting process destroys the library's objects next (they were made
// when it was loaded, before this was registered), and OpenSSL's own exit
// handler runs after this one too (KoCommonLibInit starts OpenSSL before it
// registers this). New calls are refused from here on, those from other
// libraries' exit handlers too, calls that wait for the user are let go,
// and the calls other threads have in flight finish before anything they
// use is gone. In a library unloaded with dlclose this runs after
// KoCommonLibEnd.
void EndAtExit()
{
    MarkEnded(std::memory_order_seq_cst);
    CallSlot *own = t_slot ? t_slot : TakeSlot();
    if (own)
        own->runsExit = true;
    // A call still in flight past the bound may use what the tear-downs
    // release: they are left undone then.
    if (!WaitForCallsInFlight(own))
        return;
    // Nor are they done from inside a call this thread was making (an exit
    // from a signal handler): that call may hold what they take. Their
    // steps are this end's own, nested in it.
    if (!own || own->depth.load(std::memory_order_relaxed) != 0)
        return;
    own->runsExit = false;
    own->depth.store(1, std::memory_order_relaxed);
    for (size_t i = 0; i < g_tearDownCount; ++i)
        g_tearDowns[i]();
    own->depth.store(0, std::memory_order_relaxed);
    own->runsExit = true;
}

// A forked child keeps its parent's count and marker, which it never
// releases below the count it inherited; only the lock word of a thread
// that was starting or stopping the runtime at the fork is let go. The
// forking thread's call, if it was in one, is this process's again. Its
// slot is found by the key, not by thread-local storage: the fork may come
// from a signal handler, and a first touch of a loaded library's
// thread-local storage allocates.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    g_lockWord = 0;
    if (!g_slotKeyMade)
        return;
    if (auto *slot = static_cast<CallSlot *>(pthread_getspecific(g_slotKey)))
        slot->live->store(1, std::memory_order_relaxed);
});
} // namespace

extern "C" {

KO_API u32 KoOsCommonLibInit(void)
{
    // Neither step may stop the start-up: without them the runtime runs
    // without a marker or with a logger that drops records.
    (void)KoShareMemOpen(kMarkerName, 1, &g_marker);
    KoLogInit();
    return 0;
}

KO_API u32 KoOsCommonLibFinal(void)
{
    KoLogFinal();
    if (g_marker) {
        KoShareMemClose(g_marker);
        g_marker = nullptr;
    }
    return 0;
}

KO_API u32 KoCommonLibInit(void)
{
    if (g_ended.load(std::memory_order_acquire))
        return KO_R_GENERAL;
    KoAtomicGetLock(&g_lockWord);
    if (g_refCount == 0) {
        KoOsCommonLibInit();
        g_refCount = 1;
    } else {
        ++g_refCount;
    }
    if (!g_endAtExitRegistered) {
        // OpenSSL registers its exit clean-up when it starts. Started here
        // first, its clean-up runs after the end mark (exit handlers run
        // last registered first), whenever this library first uses it.
        // Asked for nothing, it would do nothing: the digest table is a
        // step that has no effect on what callers see.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        g_endAtExitRegistered = atexit(EndAtExit) == 0;
    }
    KoAtomicReleaseLock(&g_lockWord);
    return 0;
}

KO_API u32 KoCommonLibRelease(void)
{
    KoAtomicGetLock(&g_lockWord);
    if (g_refCount == 0) {
        KoAtomicReleaseLock(&g_lockWord);
        return 0xFFFFFFFFu;
    }
    if (--g_refCount == 0)
        KoOsCommonLibFinal();
    KoAtomicReleaseLock(&g_lockWord);
    return 0;
}

u32 KoCommonLibAtEnd(void (*tearDown)(void))
{
    if (!tearDown || g_tearDownCount == sizeof g_tearDowns / sizeof g_tearDowns[0])
        return KO_R_GENERAL;
    g_tearDowns[g_tearDownCount++] = tearDown;
    return 0;
}

u32 KoCommonLibEnded(void) { return g_ended.load(std::memory_order_acquire) ? 1u : 0u; }

u32 KoCommonLibWaitUnlessEnded(u32 ms)
{
    const long deadline = MonotonicMs() + ms;
    while (!g_ended.load(std::memory_order_acquire))
        if (!WaitUntil(g_ended, 0, deadline))
            return 0;
    return 1;
}

KoCallSlot *KoCommonLibCallBegin(void)
{
    CallSlot *slot = t_slot;
    if (!slot && !(slot = TakeSlot()))
        return g_ended.load(std::memory_order_seq_cst)
                   ? nullptr
                   : reinterpret_cast<KoCallSlot *>(&g_uncounted);
    if (slot->runsExit)
        return nullptr;
    const u32 depth = slot->depth.load(std::memory_order_relaxed);
    if (depth != 0) {
        slot->depth.store(depth + 1, std::memory_order_relaxed);
        return reinterpret_cast<KoCallSlot *>(slot);
    }
    // A thread that forked without fork handlers is this process's again.
    if (slot->live->load(std::memory_order_relaxed) == 0)
        slot->live->store(1, std::memory_order_relaxed);
    // Published before the mark is read, and the exit marks before it reads
    // the slots: either this call sees the mark, or the exit sees this call.
    slot->depth.store(1, std::memory_order_seq_cst);
    if (g_ended.load(std::memory_order_seq_cst)) {
        KoCommonLibCallEnd(reinterpret_cast<KoCallSlot *>(slot));
        return nullptr;
    }
    return reinterpret_cast<KoCallSlot *>(slot);
}

void KoCommonLibCallEnd(KoCallSlot *call)
{
    auto *slot = reinterpret_cast<CallSlot *>(call);
    if (slot == reinterpret_cast<CallSlot *>(&g_uncounted))
        return;
    const u32 depth = slot->depth.load(std::memory_order_relaxed);
    if (depth > 1) {
        slot->depth.store(depth - 1, std::memory_order_relaxed);
    } else if (depth == 1) {
        slot->depth.store(0, std::memory_order_seq_cst);
        WakeExit(slot);
    }
}

void KoCommonLibEnd(void)
{
    KoAtomicGetLock(&g_lockWord);
    if (g_refCount != 0) {
        g_refCount = 0;
        KoOsCommonLibFinal();
    }
    MarkEnded(std::memory_order_release);
    KoAtomicReleaseLock(&g_lockWord);
    // Unloaded, no thread is inside: the slots go with the library, and no
    // thread that ends later runs the key's destructor.
    if (g_slotKeyMade) {
        pthread_key_delete(g_slotKey);
        g_slotKeyMade = false;
    }
    for (SlotChunk *chunk = g_slotChunks.exchange(nullptr); chunk;) {
        SlotChunk *next = chunk->next.load();
        munmap(chunk, 2 * kPage);
        chunk = next;
    }
    t_slot = nullptr;
    ko::ForkLocksUnload();
}

u32 KoCommonLibUsers(void)
{
    KoAtomicGetLock(&g_lockWord);
    const u32 n = g_refCount;
    KoAtomicReleaseLock(&g_lockWord);
    return n;
}

} // extern "C"
