// Reference-counted start and stop of this copy of the runtime.
#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {
volatile u32 g_lockWord = 0;
u32 g_refCount = 0;
void *g_marker = nullptr;
const char kMarkerName[] = "{8A2004A0-F603-4236-A2AB-66-RmProject}";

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
    KoAtomicGetLock(&g_lockWord);
    if (g_refCount == 0) {
        KoOsCommonLibInit();
        g_refCount = 1;
    } else {
        ++g_refCount;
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

u32 KoCommonLibUsers(void)
{
    KoAtomicGetLock(&g_lockWord);
    const u32 n = g_refCount;
    KoAtomicReleaseLock(&g_lockWord);
    return n;
}

} // extern "C"
