/* The token operation table loader and the hook tables in force. */
#include <string.h>

#include "ko/hook_table.h"
#include "slot_frame.h"

namespace ko::slot {

namespace {
constexpr u32 kTableHeader = 8; /* u32 size, u32 version */
constexpr u32 kEntrySize = 8;   /* one function pointer */
} // namespace

u32 CopyVersionedTable(const void *full, u32 fullSize, void *caller)
{
    u32 stated = 0, version = 0;
    memcpy(&stated, caller, 4);
    // A table holds at least its two header words, which are written back.
    if (stated < kTableHeader)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    memcpy(&version, static_cast<u8 *>(caller) + 4, 4);
    memset(caller, 0, stated);
    if (stated >= fullSize) {
        memcpy(caller, full, fullSize);
        return KO_R_OK;
    }
    // Whole entries only: a pointer cut short would be called as it is.
    const u32 whole = kTableHeader + (stated - kTableHeader) / kEntrySize * kEntrySize;
    memcpy(caller, full, whole);
    memcpy(caller, &stated, 4);
    memcpy(static_cast<u8 *>(caller) + 4, &version, 4);
    return KO_R_OK;
}

} // namespace ko::slot

namespace {

/* The hook tables in force: the product's defaults until a deliverable (or a
 * test) installs its own, once, before SlotLibInit. */
ko::InstalledTable<PlatformCfgHooksTag> g_cfgHooks(&PlatformCfgHooks);
ko::InstalledTable<PlatformSlotHooksTag> g_slotHooks(&PlatformSlotHooks);

} // namespace

extern "C" {

u32 SlotSetPlatformCfgHooks(const PlatformCfgHooksTag *hooks)
{
    return hooks && g_cfgHooks.Install(hooks) ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_ARG);
}

u32 SlotSetPlatformSlotHooks(const PlatformSlotHooksTag *hooks)
{
    return hooks && g_slotHooks.Install(hooks) ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_ARG);
}

const PlatformCfgHooksTag *SlotCfgHooks(void) { return g_cfgHooks.Get(); }

const PlatformSlotHooksTag *SlotHooks(void) { return g_slotHooks.Get(); }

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
    return ko::slot::CopyVersionedTable(&full, sizeof full, table);
}

} // extern "C"
