// Reference-counted start and stop of this copy of the runtime, and its end
// when the library that carries it is unloaded or the process exits.
#include <stdlib.h>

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

// An exiting process destroys the library's objects next (they were made
// when it was loaded, before this was registered): calls that come after,
// from other libraries' exit handlers, are refused instead of reaching them.
// In a library unloaded with dlclose this runs after KoCommonLibEnd.
void EndAtExit() { g_ended.store(true, std::memory_order_release); }

// A forked child keeps its parent's count and marker, which it never
// releases below the count it inherited; only the lock word of a thread
// that was starting or stopping the runtime at the fork is let go.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { g_lockWord = 0; });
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
    if (!g_endAtExitRegistered)
        g_endAtExitRegistered = atexit(EndAtExit) == 0;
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
