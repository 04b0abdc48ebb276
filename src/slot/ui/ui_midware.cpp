/* The UI midware: the no-UI switch, the header every request starts with,
 * one exchange mapped to a result code, and the bounded wait for an
 * asynchronous dialog's answer with the key-press and cancel callbacks. */
#include "ko/ui_midware.h"

#include <string.h>

#include "ko/driver.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "slot_frame.h"
#include "ui_client.h"

namespace {
// Zero, the initial value, means dialogs are in use; any non-zero value turns them off.
// UiMidwareInit is the one writer here.
u32 g_noUi = 0;

constexpr u32 kPollSleepMs = 100;
constexpr u32 kStatusWaitMs = 200;
/* Kinds whose request carries the client flag: 1, 2, 5, 6, 7, 8, 12. */
constexpr u32 kClientFlagKinds = 0x8F3u;

// Bundles the wait's arguments because UiViewCallUser passes its callback a single pointer. The
// record lives on the caller's stack and owns none of what it points to; length, keyPress and
// cancel may be null.
struct WaitRecord {
    u32 slot;
    void *data;
    u32 *length;
    tagBlkUiParam *block;
    PFN_UiKeyPress keyPress;
    PFN_UiCancel cancel;
};

/* One call of the key-press callback; *again tells whether to call it again. */
u32 PollKeyOnce(const WaitRecord &w, tagBlkUiParam *block, bool *again)
{
    // The callback works on a copy of the length, so a repeated poll starts again from the
    // caller's original value. The caller's length changes only when a poll finishes with KO_R_OK
    // and no repeat.
    u32 len = w.length ? *w.length : 0;
    u32 repeat = 0;
    const u32 rv = w.keyPress(w.slot, block, w.data, &len, &repeat);
    *again = false;
    if (rv != KO_R_OK)
        return rv;
    if (repeat == 1) {
        *again = true;
        return KO_R_OK;
    }
    if (w.length)
        *w.length = len;
    return KO_R_OK;
}

// A failed status query counts as present: only a successful query that reports KO_DRV_SLOT_ABSENT
// gives false, so a driver error alone does not end the wait.
bool SlotStillPresent(u32 slot)
{
    u32 status = 0;
    return DrvGetSlotStatus(slot, &status) != KO_R_OK || status != KO_DRV_SLOT_ABSENT;
}

/* The wait loop, bounded in time; a block that was only prepared (never put
 * on the screen) is given up at once instead of being polled. */
u32 WaitLoop(const WaitRecord &w)
{
    tagBlkUiParam *block = w.block;
    // The deadline is tested once per pass, so a slow callback or view wait can overrun
    // UI_WAIT_LIMIT_MS by the length of that pass.
    const u64 deadline = KoOsGetTickCount64() + UI_WAIT_LIMIT_MS;
    for (;;) {
        if (KoOsGetTickCount64() > deadline)
            return KO_FAIL(KO_R_SLOT_UI_FAILED);
        if (block->blkHeader.enRes == UI_RESULT_PREPARED)
            return KO_FAIL(KO_R_SLOT_UI_FAILED);
        if (!UiViewWait(block, kStatusWaitMs)) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "Slot UI error, last error: %d",
                    static_cast<int>(KoOsGetLastError()));
            // The cancel callback runs here only when a key poll was in use too, and its result is
            // dropped because the view failure is what gets reported.
            if (w.keyPress && w.cancel)
                w.cancel(w.slot);
            return KO_FAIL(KO_R_SLOT_UI_FAILED);
        }
        // Logged only; the wait carries on with the result field as usual.
        if (block->blkHeader.uInteractionID == 0)
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "Thread ID changed!");
        const u32 res = block->blkHeader.enRes;
        // The dialog's own answer is tested before the key is polled, so a user's cancel wins over
        // a key press. An error from the cancel callback replaces KO_R_SLOT_CANCELLED.
        if (res == UI_RESULT_CANCEL) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UI return user_cancel");
            const u32 rv = w.cancel ? w.cancel(w.slot) : KO_R_OK;
            return rv != KO_R_OK ? rv : KO_R_SLOT_CANCELLED;
        }
        // Ends the wait as a success; the caller tells this case apart by reading enRes, as
        // UiUtilsOperation does.
        if (res == UI_RESULT_SPECIAL) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UI return will finish with special");
            return KO_R_OK;
        }
        if (res == UI_RESULT_OK)
            return KO_R_OK;
        // With a key callback, a finished poll ends the wait even if the dialog has given no
        // answer. A repeat skips the presence check and the sleep below, so those serve only waits
        // without a callback.
        if (w.keyPress) {
            bool again = false;
            const u32 rv = PollKeyOnce(w, block, &again);
            if (rv != KO_R_OK) {
                KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "KeyGetPressStatus u4Result: 0x%08X", rv);
                return rv;
            }
            if (again)
                continue;
            return KO_R_OK;
        }
        if (!SlotStillPresent(w.slot)) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "GetUserOperationReal() slot maybe removed");
            return KO_R_SLOT_CANCELLED;
        }
        KoOsSleep(kPollSleepMs);
    }
}

extern "C" u32 GetUserOperationReal(void *argument)
{
    const WaitRecord *w = static_cast<const WaitRecord *>(argument);
    // WaitLoop and the log after it dereference the block, so null has to be stopped here.
    if (w->block == nullptr) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "GetUserOperationReal param(0x%08x) is invalid",
                0u);
        return KO_R_SLOT_BAD_ARG;
    }
    const u32 rv = WaitLoop(*w);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "GetUserOperationReal  returns, ui param, intraction id: 0x%08x, ui cmd type: %d",
            w->block->blkHeader.uInteractionID, static_cast<int>(w->block->blkHeader.enUiCmdType));
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Quit GetUserOperationReal(). u4Result = 0x%08X", rv);
    return rv;
}

} // namespace

extern "C" {

u32 UiMidwareInit(u32 u4NoUi, u32 u4ProductId, void *pReserved)
{
    g_noUi = u4NoUi;
    if (!g_noUi)
        UiModuleInit(u4ProductId, pReserved);
    return 1;
}

// Tests the same switch as UiMidwareInit, so the UI module is shut down only in the mode that
// starts it.
u32 UiMidwareFinal(void) { return g_noUi ? 1u : UiModuleFinal(); }

u32 UiMidwareNoUi(void) { return g_noUi; }

void UiCfgInitFromPlatform(u32 u4SlotId, const BlkPlatCfgTag *pblkPlat, BlkTokenUiCfgTag *pblkCfg)
{
    // Fields not copied below stay zero. That includes u4ClientFlagSwitch, so UiUtilsBuildHeader
    // does not raise the client flag from this configuration unless the switch is set later.
    memset(pblkCfg, 0, sizeof *pblkCfg);
    pblkCfg->u4SlotId = u4SlotId;
    pblkCfg->u4AsyncMode = pblkPlat->u4UiOption;
    pblkCfg->u4UserPinMin = pblkPlat->u4UserPinMinLen;
    pblkCfg->u4UserPinMax = pblkPlat->u4UserPinMaxLen;
    pblkCfg->u4SoPinMin = pblkPlat->u4SoPinMinLen;
    pblkCfg->u4SoPinMax = pblkPlat->u4SoPinMaxLen;
    pblkCfg->u4LabelMin = pblkPlat->u4LabelMinLen;
    pblkCfg->u4LabelMax = pblkPlat->u4LabelMaxLen;
}

u32 SlotTokenUiGetConfig(u32 u4SlotId, u32 u4AppIndex, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The transaction is local to the lambda, so it is destroyed on every way out, including
        // an early return from KO_TRY.
        ko::slot::Transaction txn;
        KO_TRY(txn.Begin(u4SlotId));
        KO_TRY(
            KO_CALL_ENTRY(txn.Ops(), pfnTokenUiGetConfig, u4SlotId, u4AppIndex, u4Kind, pblkCfg));
        return KO_R_OK;
    });
}

u32 SlotTokenUiGetConfigShort(u32 u4SlotId, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg)
{
    return SlotTokenUiGetConfig(u4SlotId, 0, u4Kind, pblkCfg);
}

u32 UiUtilsBuildHeader(u32 u4Kind, const BlkTokenUiCfgTag *pblkCfg, BlkUiHeaderTag *pblkHeader)
{
    if (!pblkCfg || !pblkHeader)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    pblkHeader->uInteractionID = UiCurrentThreadId();
    pblkHeader->u4ThreadId = pblkHeader->uInteractionID;
    // Besides rejecting unknown kinds, this keeps the shift by u4Kind - 1 below in range. The two
    // ID fields are already written when it fails.
    if (u4Kind < 1 || u4Kind > 12)
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    pblkHeader->enUiCmdType = UI_CMD_DIALOG_BASE + u4Kind;
    pblkHeader->u4Async = pblkCfg->u4AsyncMode;
    // The old flag value is read here, so the caller must have initialised the header; a flag
    // already set to 1 is kept.
    if (pblkHeader->u4ClientFlag != 1) {
        // Bit n - 1 stands for kind n. Kind 5 shifts 0x8F3 right by 4 to 0x8F, low bit 1, so it
        // qualifies; kind 3 shifts by 2 to 0x23C, low bit 0, so it does not.
        const bool pinKind = (kClientFlagKinds >> (u4Kind - 1)) & 1u;
        pblkHeader->u4ClientFlag = pblkCfg->u4ClientFlagSwitch && pinKind ? 1u : 0u;
    }
    return KO_R_OK;
}

u32 UiUtilsOperation(u32 u4SlotId, tagBlkUiParam *pblkParam)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "UiUtilsOperation enter u4SlotId = 0x%08X", u4SlotId);
    u32 rv = KO_R_OK;
    if (pblkParam->blkHeader.u4Async == 1) {
        UiViewPrepare(pblkParam);
        UiViewShow(pblkParam);
        // Without callbacks, the wait ends on the dialog's answer, a view failure, the time limit
        // or the card's removal.
        rv = UiUtilsGetUserOperation(u4SlotId, pblkParam, nullptr, nullptr, nullptr, nullptr);
        // UiViewEnd gets a byte copy, so enRes in the caller's block is still there for the switch
        // below. This runs whatever the wait returned, and the copy is wiped so the dialog's
        // contents do not linger on the stack.
        tagBlkUiParam scratch;
        KoMemCopy(&scratch, sizeof scratch, pblkParam, sizeof scratch);
        UiViewEnd(&scratch);
        KoMemSafeClear(&scratch, sizeof scratch);
        // The key pulled while the dialog was up ends it as cancelled; its
        // block still reads "running".
        if (rv == KO_R_SLOT_CANCELLED)
            return rv;
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    } else if (!UiViewShow(pblkParam)) {
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    }
    // Both modes meet here. An asynchronous cancel has already returned above, so the cancel case
    // serves the synchronous path; any unlisted result counts as a failure.
    switch (pblkParam->blkHeader.enRes) {
    case UI_RESULT_OK:
        rv = KO_R_OK;
        break;
    case UI_RESULT_CANCEL:
        rv = KO_R_SLOT_CANCELLED;
        break;
    case UI_RESULT_SPECIAL:
        rv = KO_R_SLOT_DIALOG_SPECIAL;
        break;
    default:
        rv = KO_R_SLOT_UI_FAILED;
        break;
    }
    KoLogEx(rv == KO_R_OK ? KO_LOG_INFO : KO_LOG_WARN, __FILE__, __LINE__,
            "UiUtilsOperation leave u4Result = 0x%08X", rv);
    return rv;
}

u32 UiUtilsGetUserOperation(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                            PFN_UiCancel pfnCancel, void *pData, u32 *pu4Len)
{
    WaitRecord w{u4SlotId, pData, pu4Len, pblkParam, pfnKeyPress, pfnCancel};
    u32 result = KO_R_OK;
    const u32 rv = UiViewCallUser(pblkParam, GetUserOperationReal, &w, &result);
    // A failure of the call itself takes precedence; otherwise the outcome of the wait is
    // returned.
    return rv != KO_R_OK ? rv : result;
}

u32 UiUtilsGetKeyPressStatus(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                             void *pData, u32 *pu4Len)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Enter UiUtilsGetKeyPressStatus()...");
    if (!pfnKeyPress)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The block may be null, as in the no-UI path of UiShowPrompting; it is only handed on, so the
    // callback must cope with that.
    const WaitRecord w{u4SlotId, pData, pu4Len, pblkParam, pfnKeyPress, nullptr};
    u32 rv = KO_R_OK;
    bool again = true;
    // The card's own time-out ends a press-the-key wait; the limit is a backstop.
    const u64 deadline = KoOsGetTickCount64() + UI_WAIT_LIMIT_MS;
    // There is no sleep between polls, so the callback sets the pace. An error or a finished poll
    // ends the loop.
    while (again && rv == KO_R_OK) {
        if (KoOsGetTickCount64() > deadline) {
            rv = KO_FAIL(KO_R_SLOT_UI_FAILED);
            break;
        }
        rv = PollKeyOnce(w, pblkParam, &again);
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Quit UiUtilsGetKeyPressStatus()->u4Result = 0x%08X",
            rv);
    return rv;
}

u32 UiWaitKeyPress(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress, void *pData,
                   u32 *pu4Len)
{
    return UiUtilsGetKeyPressStatus(u4SlotId, pblkParam, pfnKeyPress, pData, pu4Len);
}

u32 UiShowPrompting(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                    PFN_UiCancel pfnCancel, void *pData, u32 *pu4Len)
{
    // Without a UI the block and the cancel callback are ignored and a key callback is mandatory.
    // With a UI the block is mandatory and the key callback optional.
    if (g_noUi)
        return UiUtilsGetKeyPressStatus(u4SlotId, nullptr, pfnKeyPress, pData, pu4Len);
    if (!pblkParam)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return UiUtilsGetUserOperation(u4SlotId, pblkParam, pfnKeyPress, pfnCancel, pData, pu4Len);
}

} // extern "C"
