// The exported consumer calls of the log ring, over one attachment per process.
#include "ko/log_viewer.h"

#include "ko/runtime.h"
#include "shm_logger.h"

namespace {

CKoShmLogger &GetLogger()
{
    // Built on the first call, whichever entry point makes it.
    static CKoShmLogger s_viewer;
    return s_viewer;
}

// Successful connects not yet undone.
volatile u32 g_viewerConnections = 0;

} // namespace

extern "C" {

KO_API u32 KoLogViewerConnect(void)
{
    if (!GetLogger().Connect(true))
        return KO_FAIL(KO_R_UNKNOWN_SESSION);
    KoAtomicAdd32(&g_viewerConnections, 1);
    return KO_R_OK;
}

KO_API u32 KoLogViewerGet(struct tagBlkLogItem *records, u32 count)
{
    return GetLogger().GetLogItem(records, count);
}

KO_API u32 KoLogViewerDiscard(u32 count)
{
    return GetLogger().DiscardLog(count) ? KO_R_OK : KO_R_UNKNOWN_SESSION;
}

// Answers 1 for success and 0 for failure, not a KO_R code as connect and discard do.
KO_API u32 KoLogViewerKeepAlive(void) { return GetLogger().SetHeartbeatForViewer() ? 1u : 0u; }

KO_API u32 KoLogViewerDisconnect(void)
{
    for (;;) {
        const u32 count = __atomic_load_n(&g_viewerConnections, __ATOMIC_SEQ_CST);
        if (count == 0)
            return KO_FAIL(KO_R_GENERAL);
        // A failed swap means the count changed since the load: it is read and tested for zero
        // again, so it cannot wrap below zero.
        if (!KoAtomicCAS32(&g_viewerConnections, count, count - 1))
            continue;
        // After two connects, the first disconnect takes 2 to 1 and stays attached; the second
        // takes 1 to 0 and detaches.
        if (count == 1 && !GetLogger().Disconnect()) {
            // Gives the count back, so that a later disconnect can try again.
            KoAtomicAdd32(&g_viewerConnections, 1);
            return KO_FAIL(KO_R_UNKNOWN_SESSION);
        }
        return KO_R_OK;
    }
}

} // extern "C"
