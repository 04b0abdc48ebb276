// Reference-counted start and stop of this copy of the runtime, and its end
// when the library that carries it is unloaded or the process exits.
#include <limits.h>
#include <linux/futex.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {
volatile u32 g_lockWord = 0;
u32 g_refCount = 0;
void *g_marker = nullptr;
const char kMarkerName[] = "{8A2004A0-F603-4236-A2AB-66-RmProject}";

// Set once this copy has ended; never destroyed, so that a call after the
// library's objects are gone still reads it.
std::atomic<bool> g_ended{false};
bool g_endAtExitRegistered = false; // under g_lockWord

// Threads with a call of the library's entries in flight (a thread counts
// once, however deeply its call nests), and this thread's nesting. Plain
// words: nothing of them is torn down at exit.
std::atomic<u32> g_callsInFlight{0};
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "the count is waited on as a futex word");
thread_local u32 t_callDepth = 0;
thread_local bool t_runsExit = false;

// How long an exit waits for the calls in flight. A call held by the card or
// by the user (a button, a dialog) may never leave, and a thread that waits
// for a lock the exiting thread holds never will: past this the exit goes on.
constexpr long kExitWaitMs = 10000;

u32 *InFlightWord() { return reinterpret_cast<u32 *>(&g_callsInFlight); }

void LeaveCall()
{
    g_callsInFlight.fetch_sub(1, std::memory_order_seq_cst);
    if (g_ended.load(std::memory_order_seq_cst))
        syscall(SYS_futex, InFlightWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until no other thread has a call in flight, or the bound is past.
void WaitForCallsInFlight()
{
    const u32 own = t_callDepth != 0 ? 1u : 0u;
    const long deadline = MonotonicMs() + kExitWaitMs;
    for (;;) {
        const u32 n = g_callsInFlight.load(std::memory_order_seq_cst);
        const long left = deadline - MonotonicMs();
        if (n <= own || left <= 0)
            return;
        const timespec wait{left / 1000, (left % 1000) * 1000000L};
        syscall(SYS_futex, InFlightWord(), FUTEX_WAIT_PRIVATE, n, &wait, nullptr, 0);
    }
}

// An exiting process destroys the library's objects next (they were made
// when it was loaded, before this was registered), and OpenSSL's own exit
// handler runs after this one too (KoCommonLibInit starts OpenSSL before it
// registers this). New calls are refused from here on, those from other
// libraries' exit handlers too, and the calls other threads have in flight
// finish before anything they use is gone. In a library unloaded with
// dlclose this runs after KoCommonLibEnd.
void EndAtExit()
{
    g_ended.store(true, std::memory_order_seq_cst);
    t_runsExit = true;
    WaitForCallsInFlight();
}

// A forked child keeps its parent's count and marker, which it never
// releases below the count it inherited; only the lock word of a thread
// that was starting or stopping the runtime at the fork is let go, and of
// the calls in flight only the forking thread's own is still there.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    g_lockWord = 0;
    g_callsInFlight.store(t_callDepth != 0 ? 1u : 0u);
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

u32 KoCommonLibEnded(void) { return g_ended.load(std::memory_order_acquire) ? 1u : 0u; }

u32 KoCommonLibCallBegin(void)
{
    if (t_runsExit)
        return 0;
    if (t_callDepth != 0) {
        ++t_callDepth;
        return 1;
    }
    // Counted before the mark is read, and the exit marks before it counts:
    // either this call sees the mark, or the exit sees this call.
    g_callsInFlight.fetch_add(1, std::memory_order_seq_cst);
    if (g_ended.load(std::memory_order_seq_cst)) {
        LeaveCall();
        return 0;
    }
    t_callDepth = 1;
    return 1;
}

void KoCommonLibCallEnd(void)
{
    if (t_callDepth != 0 && --t_callDepth == 0)
        LeaveCall();
}

void KoCommonLibEnd(void)
{
    KoAtomicGetLock(&g_lockWord);
    if (g_refCount != 0) {
        g_refCount = 0;
        KoOsCommonLibFinal();
    }
    g_ended.store(true, std::memory_order_release);
    KoAtomicReleaseLock(&g_lockWord);
}

u32 KoCommonLibUsers(void)
{
    KoAtomicGetLock(&g_lockWord);
    const u32 n = g_refCount;
    KoAtomicReleaseLock(&g_lockWord);
    return n;
}

} // extern "C"
