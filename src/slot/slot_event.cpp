/* Device events: up to eight registered callbacks, each given one event bit
 * per call, on the thread that asked for the events. */
#include <atomic>

#include "ko/fork.h"
#include "slot_frame.h"

namespace {

/* Read by whichever thread delivers events while clients register. */
std::atomic<PFN_SlotDevEventCallback> g_callbacks[KO_SLOT_CALLBACKS];

// The front ends of a forked child register again when they start.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    for (auto &callback : g_callbacks)
        callback.store(nullptr);
});

/* Change kinds in delivery order: 0x400 comes before 0x200. */
constexpr u32 kChangeOrder[] = {
    KO_EVENT_RESUMED,      KO_EVENT_INITIALISED,    KO_EVENT_TOKEN_CHANGED,
    KO_EVENT_CARD_CHANGED, KO_EVENT_KEY_GENERATING, KO_EVENT_CERT_WRITING,
    KO_EVENT_CERT_WRITTEN, KO_EVENT_APP_DELETED,    KO_EVENT_OTHER_CHANGE};

} // namespace

extern "C" {

u32 SlotRegDevEventCallback(u32 u4Index, u32 u4Flag, PFN_SlotDevEventCallback pfnCallback)
{
    if (u4Index == 0 || u4Index > KO_SLOT_CALLBACKS)
        return KO_R_SLOT_BAD_ARG;
    g_callbacks[u4Index - 1].store(u4Flag ? pfnCallback : nullptr);
    return KO_R_OK;
}

u32 SlotCallRegisterdCallBack(u32 u4SlotId, u32 u4EventFlag)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s u4SlotId = 0x%08X u4EventFlag = 0x%08X",
            "SlotCallRegisterdCallBack", u4SlotId, u4EventFlag);
    if (u4EventFlag == 0)
        return KO_R_OK;
    for (u32 i = 0; i < KO_SLOT_CALLBACKS; ++i) {
        const PFN_SlotDevEventCallback callback = g_callbacks[i].load();
        if (!callback)
            continue;
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s callOneTime i=%d", "SlotCallRegisterdCallBack",
                (int)i);
        // Removal and insertion stand for everything else that happened.
        if (u4EventFlag & KO_EVENT_REMOVED)
            callback(u4SlotId, KO_EVENT_REMOVED);
        if (u4EventFlag & KO_EVENT_INSERTED) {
            callback(u4SlotId, KO_EVENT_INSERTED);
            continue;
        }
        if (u4EventFlag & KO_EVENT_REMOVED)
            continue;
        for (const u32 bit : kChangeOrder) {
            if (u4EventFlag & bit)
                callback(u4SlotId, bit);
        }
    }
    return KO_R_OK;
}

u32 SlotGetEvent(u32 u4SlotId, u32 *pu4EventFlag)
{
    BlkSlotTag *rec = nullptr;
    KO_TRY(SlotTransactionBegin(u4SlotId, 0, &rec, KO_WAIT_INFINITE));
    u32 flags = 0;
    u32 rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenGetEvent, u4SlotId, 0, &flags);
    if (rv == KO_R_OK && flags != 0) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "%s->Current event flag=0x%08x, Peek event flag=0x%08x", "SlotGetEvent",
                rec->m_u4EventFlag, flags);
        rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenHandleEvent, u4SlotId, flags);
        if (rv == KO_R_OK)
            rec->m_u4EventFlag |= flags;
    }
    if (rv != KO_R_OK) {
        SlotTransactionEnd(rec);
        return KO_FAIL(rv);
    }
    const u32 pending = rec->m_u4EventFlag;
    rec->m_u4EventFlag = 0;
    if (pu4EventFlag)
        *pu4EventFlag = pending;
    // Callbacks run with the slot released, so they may use it themselves.
    SlotTransactionEnd(rec);
    if (pending != 0)
        SlotCallRegisterdCallBack(u4SlotId, pending);
    return KO_R_OK;
}

} // extern "C"
