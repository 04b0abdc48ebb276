/* The token operation table loader and the hook tables in force. */
#include <string.h>

#include <atomic>

#include "slot_frame.h"

namespace ko::slot {

void CopyVersionedTable(const void *full, u32 fullSize, void *caller)
{
    u32 stated = 0, version = 0;
    memcpy(&stated, caller, 4);
    memcpy(&version, static_cast<u8 *>(caller) + 4, 4);
    memset(caller, 0, stated);
    if (stated >= fullSize) {
        memcpy(caller, full, fullSize);
        return;
    }
    memcpy(caller, full, stated);
    memcpy(caller, &stated, 4);
    memcpy(static_cast<u8 *>(caller) + 4, &version, 4);
}

} // namespace ko::slot

namespace {

/* The hook tables in force. A deliverable installs the product's tables once,
 * before SlotLibInit; tests install their own. Readers see either table whole. */
PlatformCfgHooksTag g_cfgHooks[2] = {PlatformCfgHooks, PlatformCfgHooks};
PlatformSlotHooksTag g_slotHooks[2] = {PlatformSlotHooks, PlatformSlotHooks};
std::atomic<u32> g_cfgIndex{0}, g_slotIndex{0};

template <class T>
u32 Install(T (&tables)[2], std::atomic<u32> &index, const T *hooks)
{
    if (!hooks || hooks->u8Size < sizeof(u64))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 next = index.load() ^ 1u;
    T &t = tables[next];
    memset(&t, 0, sizeof t);
    memcpy(&t, hooks, hooks->u8Size < sizeof t ? hooks->u8Size : sizeof t);
    t.u8Size = sizeof t;
    index.store(next);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SlotSetPlatformCfgHooks(const PlatformCfgHooksTag *hooks)
{
    return Install(g_cfgHooks, g_cfgIndex, hooks);
}

u32 SlotSetPlatformSlotHooks(const PlatformSlotHooksTag *hooks)
{
    return Install(g_slotHooks, g_slotIndex, hooks);
}

const PlatformCfgHooksTag *SlotCfgHooks(void) { return &g_cfgHooks[g_cfgIndex.load()]; }

const PlatformSlotHooksTag *SlotHooks(void) { return &g_slotHooks[g_slotIndex.load()]; }

u32 TokenLoadOps(u32 u4TokenType, TokenOps *table)
{
    if (!table || table->u4Size < 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    TokenOps full;
    memset(&full, 0, sizeof full);
    full.u4Size = KO_TOKEN_OPS_SIZE;
    full.u4Version = KO_TOKEN_OPS_VERSION;
    const PlatformCfgHooksTag &hooks = *SlotCfgHooks();
    PFN_TokenOpsFiller filler;
    if (u4TokenType == KO_TOKEN_FAT)
        filler = hooks.pfnFatTokenOpsInit;
    else if (u4TokenType == KO_TOKEN_GM)
        filler = hooks.pfnGMTokenOpsInit;
    else
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (!filler)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    KO_TRY(filler(&full));
    ko::slot::CopyVersionedTable(&full, sizeof full, table);
    return KO_R_OK;
}

} // extern "C"
