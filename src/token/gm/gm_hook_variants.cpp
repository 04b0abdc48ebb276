// GM hook entry 11 (the confirmation window refreshed while the key waits)
// and the hook variants a product may put in place of the standard
// entries, with the routines of the platform code that no entry holds.
#include <string.h>
#include <time.h>

#include "gm_ops.h"
#include "ko/runtime.h"
#include "ko/ui_block.h"
#include "ko/ui_midware.h"
#include "ko/wipe.h"

namespace {

// Adapts token, card and driver calls to the form of hook entries, with checks on arguments and
// lengths where an output needs them. The functions do not call one another and share no
// variables. Most pass straight through to one call; PlatformGMCustUiResetPressState does more,
// and takes the same arguments that the fingerprint poll gives to pfnResetPressState.
constexpr u32 kTipEnrol = 15, kTipVerify = 16;
constexpr u32 kSerialRead = 33;

} // namespace

extern "C" u32 PlatformGMCustUiResetPressState(u32 slot, u32 code, const void *request)
{
    (void)slot;
    if (!request)
        return KO_FAIL(GM_R_BAD_ARG);
    // The changes are made on a copy, so the caller's request keeps its old deadline and status;
    // the copy is wiped on every return.
    tagBlkUiParam copy;
    ko::WipeOnExit wipe(&copy, sizeof copy);
    memcpy(&copy, request, sizeof copy);
    const u32 cmd = copy.blkHeader.enUiCmdType;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "PlatformGMCustUiResetPressState: blkUiParam.blkHeader.enUiCmdType = 0x%08X", cmd);
    BlkUiConfirmTipTag &tip = copy.unUiData.blkConfirmTip;
    // An update counts only if its tip is 15 or 16. Confirm commands pass whatever their tip, and
    // other requests return KO_R_OK with nothing done.
    const bool fingerTip =
        cmd == UI_CMD_UPDATE && (tip.enCTT == kTipEnrol || tip.enCTT == kTipVerify);
    if (cmd != UI_CMD_CONFIRM && !fingerTip)
        return KO_R_OK;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "PlatformGMCustUiResetPressState: blkUiParam.unUiData.blkConfirmTip.enCTT = 0x%08X",
            tip.enCTT);
    const u64 now = (u64)time(nullptr);
    // The full countdown starts again from now, as milliseconds cut to 32 bits.
    tip.u4Deadline = (u32)((now + tip.u4Countdown) * 1000u);
    tip.u4Status = code;
    const u32 rv = UiConfirmRefresh(&copy);
    // A failed refresh is logged and KO_R_OK is returned, so the window cannot end the wait for
    // the key.
    if (rv != KO_R_OK)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", rv);
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenSendApduEnc3(u32 slot, const u8 *apdu, u32 length, u8 *response,
                                           u32 *responseLength)
{
    return DrvSendApdu(slot, 3, apdu, length, response, responseLength);
}

extern "C" u32 PlatformGMTokenReadSn(u32 slot, u8 *out, u32 *length)
{
    u8 sn[kSerialRead] = {};
    u32 n = sizeof sn;
    KO_TRY(GMCos_Ex_ReadSn(slot, kSerialRead, sn, &n));
    // The reported length is checked before it is used to read from the 33-byte buffer.
    if (n > sizeof sn)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    KO_TRY(KoGetReturnData(sn, n, out, length));
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenCopyPin(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    (void)slot;
    return KoGetReturnData(pin, len, out, outLen);
}

extern "C" u32 PlatformGMTokenResetParam(u32 slot)
{
    static const u8 kCmd[9] = {0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE0, 0x00};
    u32 n = 0;
    KO_TRY(GMCosSendApduSm(slot, 0xFFFFFFFFu, 0xFFFFFFFFu, kCmd, sizeof kCmd, nullptr, &n));
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenGetPinInfo(u32 slot, u32 appIndex, u32 pinType, u32 *max, u32 *left,
                                         u32 *isDefault)
{
    return GMTokenGetPinInfo(slot, appIndex, pinType, max, left, isDefault);
}

extern "C" u32 PlatformGMTokenGetTokenLabel(u32 slot, u8 *buffer, u32 *length)
{
    if (!length)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = 2;
    KO_TRY(GMTokenGetInfo(slot, &info));
    // The reported length is capped at the field, so the copy below stays inside szLabel. The
    // label is returned as n bytes with no NUL added.
    const u32 n = info.u4LabelLen < sizeof info.szLabel ? info.u4LabelLen : sizeof info.szLabel;
    // A null buffer asks for the length alone. A buffer that is too small also gets the needed
    // length, together with an error.
    if (!buffer) {
        *length = n;
        return KO_R_OK;
    }
    if (*length < n) {
        *length = n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    memcpy(buffer, info.szLabel, n);
    *length = n;
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenGetHwVersion(u32 slot, u16 *version)
{
    if (!version)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMDevInfoTag info;
    memset(&info, 0, sizeof info);
    // The two version bytes are joined high byte first, so 01 02 becomes 0x0102.
    KO_TRY(GMCosGetDevInfo(slot, &info));
    *version = (u16)(info.au1HwVersion[0] << 8 | info.au1HwVersion[1]);
    return KO_R_OK;
}
