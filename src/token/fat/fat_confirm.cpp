/* The key's button: the press state of the card's wait command, the
 * callbacks of the window's wait loop, the window's press-state reset and
 * the model's confirmation sequence. */
#include "fat_confirm.h"

#include <string.h>
#include <time.h>

#include "ko/runtime.h"
#include "ko/wipe.h"

namespace fat {
namespace {

/* Without a countdown the card's own time-out is expected within this. */
constexpr u32 kDefaultWaitSeconds = 120;
/* Past the countdown the host waits this much longer, so that the key's own
 * time-out, not the host, normally ends the wait. */
constexpr u32 kGraceSeconds = 3;

/* What the bounded key-press callback needs besides the answer buffer. */
struct PressWait {
    u8 *answer;
    u64 deadlineTick;
    bool decided; /* the key gave its outcome */
};

u32 BoundedPress(u32 slot, tagBlkUiParam *block, void *data, u32 *length, u32 *repeat)
{
    PressWait *w = static_cast<PressWait *>(data);
    const u32 rv = KeyGetPressStatus(slot, block, w->answer, length, repeat);
    if (rv != KO_R_OK || *repeat != 1) {
        w->decided = true;
        return rv;
    }
    if (KoOsGetTickCount64() <= w->deadlineTick)
        return KO_R_OK;
    *repeat = 0;
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "the key did not answer in time");
    return KO_FAIL(KO_R_SLOT_CANCELLED);
}

} // namespace

u32 ConfirmDeadline(u32 seconds)
{
    const u64 now = static_cast<u64>(time(nullptr));
    return static_cast<u32>((now + seconds) * 1000u);
}

Confirmation::~Confirmation()
{
    End();
    if (block_) { // the window's end failed: its block is released here
        KoMemSafeClear(block_, sizeof *block_);
        KoMemFree(&block_);
    }
    KoMemSafeClear(&body_, sizeof body_);
}

u32 Confirmation::Configure(u32 app)
{
    KO_TRY(FatTokenUiGetConfig(slot_, app, UI_KIND_CONFIRM, &cfg_));
    configured_ = true;
    return KO_R_OK;
}

u32 Confirmation::Begin(u32 tip, u32 closable, u32 displayWord)
{
    body_.blkConfirmTip.enCTT = tip;
    body_.blkConfirmTip.u4Closable = closable;
    body_.blkConfirmTip.u4Is1GKey = displayWord;
    if (!configured_)
        KO_TRY(Configure(0));
    if (UiConfirmBegin(&cfg_, body_.abRaw, &block_) != KO_R_OK) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Slot UI error, last error: %d",
                static_cast<int>(KoOsGetLastError()));
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    }
    begun_ = true;
    return KO_R_OK;
}

void Confirmation::SetCountdown(u32 seconds)
{
    if (!seconds)
        return;
    countdown_ = seconds;
    body_.blkConfirmTip.u4Deadline = ConfirmDeadline(seconds);
    body_.blkConfirmTip.u4Countdown = seconds;
}

u32 Confirmation::Wait(u8 *answer, u32 *answerLen)
{
    const u32 limit = (countdown_ ? countdown_ : kDefaultWaitSeconds) + kGraceSeconds;
    PressWait w{answer, KoOsGetTickCount64() + u64(limit) * 1000u, false};
    u32 rv = UiConfirmUpdate(block_, body_.abRaw);
    if (rv == KO_R_OK)
        rv = UiShowPrompting(slot_, block_, BoundedPress, KeyCancelPress, &w, answerLen);
    if (!w.decided) {
        /* The window, the UI or the bound ended the wait: the key must not
         * act on the command later. */
        aborted_ = true;
        KeyCancelPress(slot_);
        if (rv == KO_R_OK)
            rv = KO_R_SLOT_CANCELLED;
    }
    return rv;
}

u32 Confirmation::Show()
{
    const u32 rv = UiConfirmUpdate(block_, body_.abRaw);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

u32 Confirmation::End()
{
    if (!begun_)
        return KO_R_OK;
    begun_ = false;
    const u32 rv = UiConfirmEnd(&block_);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

} // namespace fat

using namespace fat;

extern "C" {

u32 KeyQueryPressStatus(u32 slot, u32 *state, u8 *answer, u32 *answerLen)
{
    /* FF FF FF FF and 1,300 ms: the transport lets the key wait that long. */
    static const u8 kWait[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    u32 n = answer && answerLen ? *answerLen : 0;
    const u32 rv = KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, slot, kWait, sizeof kWait,
                                 n ? answer : nullptr, &n);
    *state = 0;
    if (rv == KO_R_CARD_BUSY_TIMEOUT)
        *state = 1;
    else if (rv == 0xE0616FF9u)
        *state = 2;
    else if (rv == KO_R_OK || (rv & 0xFFFFFFF0u) == 0xE06163C0u)
        *state = 3;
    else if (rv == 0xE0616FF8u)
        *state = 4;
    if (*state && answerLen)
        *answerLen = answer ? n : 0;
    return *state && (rv & 0xFFFFFFF0u) != 0xE06163C0u ? KO_R_OK : rv;
}

u32 KeyGetPressStatus(u32 slot, tagBlkUiParam *block, void *answer, u32 *answerLen, u32 *repeat)
{
    *repeat = 0;
    u32 state = 0;
    const u32 rv = KeyQueryPressStatus(slot, &state, static_cast<u8 *>(answer), answerLen);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "KeyGetPressStatus u4Result: 0x%08X", rv);
    if ((rv & 0xFFFFFFF0u) == 0xE06163C0u)
        return rv;
    switch (state) {
    case 1:
        *repeat = 1;
        return KO_R_OK;
    case 2:
        return KO_FAIL(0xE0603008u);
    case 3:
        return KO_R_OK;
    case 4:
        return KO_FAIL(KO_R_SLOT_CANCELLED);
    default:
        break;
    }
    if (rv == 0xE0619088u || rv == 0xE0619089u) {
        /* A transport error on the key: the window's press state starts over. */
        const FatHookTable &hooks = Hooks();
        if (hooks.pfnResetPressState)
            hooks.pfnResetPressState(slot, block);
        *repeat = 1;
        return KO_R_OK;
    }
    if (rv == 0xE06190B3u) {
        *repeat = 1;
        return KO_R_OK;
    }
    if ((rv & 0xFFFFFF00u) == 0xE0619000u)
        return KO_FAIL(rv);
    return KO_FAIL(KO_R_SLOT_CANCELLED);
}

u32 KeyCancelPress(u32 slot)
{
    const u32 rv = CosCancelSign(slot);
    return rv == 0xE0616FFAu ? KO_R_OK : rv;
}

u32 PlatformFatCustUiResetPressState(u32 slot, tagBlkUiParam *block)
{
    if (!block)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    tagBlkUiParam copy;
    ko::WipeOnExit wipe(&copy, sizeof copy);
    memcpy(&copy, block, sizeof copy);
    BlkUiConfirmTipTag &tip = copy.unUiData.blkConfirmTip;
    if (copy.blkHeader.enUiCmdType != UI_CMD_CONFIRM || tip.enCTT != 1)
        return KO_R_OK;
    tip.u4Deadline = ConfirmDeadline(tip.u4Countdown);
    const u32 rv = UiConfirmRefresh(&copy);
    if (rv != KO_R_OK)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", rv);
    return KO_R_OK;
}

} // extern "C"
