/* One call per dialog: each builder fills a request on a zeroed block, runs
 * it through one exchange and copies the user's answer out; the block, which
 * held the answer, is wiped on every path. */
#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ko/wipe.h"

namespace {

/* Builds, runs and reads one dialog of kind on behalf of the builders. */
template <class Fill, class Read>
u32 RunDialog(u32 kind, const BlkTokenUiCfgTag *cfg, Fill &&fill, Read &&read)
{
    // Tested before cfg, so with the UI switched off even a null cfg gives KO_R_UI_SWITCHED_OFF.
    // The builders check their output pointers earlier still, and those errors come first.
    if (UiMidwareNoUi())
        return KO_R_UI_SWITCHED_OFF;
    if (!cfg)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    tagBlkUiParam block;
    ko::WipeOnExit blockWipe(&block, sizeof block);
    // Fields that a builder does not fill go out as zero; UiGetPin, for one, leaves the retry
    // count that way.
    KoMemSet(&block, 0, sizeof block);
    KO_TRY(UiUtilsBuildHeader(kind, cfg, &block.blkHeader));
    // The builders' fill lambdas dereference cfg without a check of their own, so this call has to
    // stay below the null test.
    fill(block.unUiData);
    // The length is the caller's and sets how many bytes are read from abDevInfo, so it is bounded
    // before the copy.
    if (cfg->u2DevInfoLen > UI_DEVINFO_MAX)
        return KO_FAIL(KO_R_TOO_SMALL);
    KoMemCopy(block.abContext, sizeof block.abContext, cfg->abDevInfo, cfg->u2DevInfoLen);
    block.u2ContextLen = cfg->u2DevInfoLen;
    // Any status but KO_R_OK skips read, so the caller's output buffers stay untouched when the
    // user cancels. The status is passed on unchanged because UiPrompt looks for
    // KO_R_SLOT_CANCELLED in it.
    const u32 rv = UiUtilsOperation(cfg->u4SlotId, &block);
    if (rv != KO_R_OK)
        return rv;
    return read(block.unUiData);
}

/* PIN fields travel as 33 text bytes and a u32 length, copied whole. */
void CopyPinField(u8 *out, const char *text) { KoMemCopy(out, UI_PIN_FIELD, text, UI_PIN_FIELD); }

// Only type 2 selects the SO limits; every other value, not just 1, gets the user PIN limits.
void PinLimits(const BlkTokenUiCfgTag *cfg, u32 pinType, u32 *minLen, u32 *maxLen)
{
    *minLen = pinType == 2 ? cfg->u4SoPinMin : cfg->u4UserPinMin;
    *maxLen = pinType == 2 ? cfg->u4SoPinMax : cfg->u4UserPinMax;
}

// Serves the plain and the forced change, which differ only in kind. Both output buffers must hold
// UI_PIN_FIELD bytes whatever the length of the PIN, since the fields are copied whole.
u32 ChangePinKind(u32 kind, const BlkTokenUiCfgTag *cfg, u32 pinType, u8 *oldPin, u8 *newPin)
{
    if (!oldPin || !newPin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        kind, cfg,
        [&](UnUiDataTag &b) {
            b.blkChangePin.u4PinType = pinType;
            PinLimits(cfg, pinType, &b.blkChangePin.u4MinLen, &b.blkChangePin.u4MaxLen);
        },
        [&](const UnUiDataTag &b) {
            CopyPinField(oldPin, b.blkChangePin.szOldPin);
            CopyPinField(newPin, b.blkChangePin.szNewPin);
            return KO_R_OK;
        });
}

// A null pin selects the label-only form. The dialog kind is the same in both forms, so the PIN
// limits, left at zero without a pin, are what differs in the request.
u32 ChangeLabelKind(const BlkTokenUiCfgTag *cfg, u8 *pin, u8 *label)
{
    if (!label)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        UI_KIND_CHANGE_LABEL, cfg,
        [&](UnUiDataTag &b) {
            if (pin) {
                b.blkChangeLabel.u4PinMinLen = cfg->u4UserPinMin;
                b.blkChangeLabel.u4PinMaxLen = cfg->u4UserPinMax;
            }
            b.blkChangeLabel.u4LabelMinLen = cfg->u4LabelMin;
            b.blkChangeLabel.u4LabelMaxLen = cfg->u4LabelMax;
        },
        [&](const UnUiDataTag &b) {
            // The label is also copied as a whole field, so the caller's buffer needs
            // UI_LABEL_FIELD bytes even for a short label.
            KoMemCopy(label, UI_LABEL_FIELD, b.blkChangeLabel.szLabel, UI_LABEL_FIELD);
            if (pin)
                CopyPinField(pin, b.blkChangeLabel.szPin);
            return KO_R_OK;
        });
}

} // namespace

extern "C" {

u32 UiVerifyPin(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u32 u4Hint, u8 *pu1Pin)
{
    if (!pu1Pin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        UI_KIND_VERIFY_PIN, pblkCfg,
        [&](UnUiDataTag &b) {
            PinLimits(pblkCfg, u4PinType, &b.blkPin.u4MinLen, &b.blkPin.u4MaxLen);
            // The hint is passed on as the retry count exactly as given; nothing here checks it or
            // counts it down.
            b.blkPin.u4RetryCount = u4Hint;
            b.blkPin.u4PinType = u4PinType;
        },
        [&](const UnUiDataTag &b) {
            CopyPinField(pu1Pin, b.blkPin.szPin);
            return KO_R_OK;
        });
}

// Asks for the user PIN only: type 1 is fixed, which makes PinLimits take the user limits.
u32 UiGetPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin)
{
    if (!pu1Pin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        UI_KIND_GET_PIN, pblkCfg,
        [&](UnUiDataTag &b) {
            PinLimits(pblkCfg, 1, &b.blkPin.u4MinLen, &b.blkPin.u4MaxLen);
            b.blkPin.u4PinType = 1;
        },
        [&](const UnUiDataTag &b) {
            CopyPinField(pu1Pin, b.blkPin.szPin);
            return KO_R_OK;
        });
}

// The result is either a UI_PROMPT_* value or a status from RunDialog such as
// KO_R_UI_SWITCHED_OFF, so callers have to tell the two apart.
u32 UiPrompt(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Message)
{
    if (!pu1Message)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 answer = 0;
    // The whole UI_MSG_RECORD is read from pu1Message, so the caller must supply a full record and
    // not just its text.
    const u32 rv = RunDialog(
        UI_KIND_MESSAGE, pblkCfg,
        [&](UnUiDataTag &b) { KoMemCopy(b.abRaw, UI_MSG_RECORD, pu1Message, UI_MSG_RECORD); },
        [&](const UnUiDataTag &b) {
            answer = b.blkMsg.u4Answer;
            return KO_R_OK;
        });
    // Cancelling counts as pressing the second button, so it gives the same result as answer 2
    // below.
    if (rv == KO_R_SLOT_CANCELLED)
        return UI_PROMPT_BUTTON2;
    if (rv != KO_R_OK)
        return rv;
    switch (answer) {
    case 1:
        return UI_PROMPT_BUTTON1;
    case 2:
        return UI_PROMPT_BUTTON2;
    case 3:
        return UI_PROMPT_BUTTON3;
    // Reached by 0 and by anything above 3; an answer of 4, for example, returns UI_PROMPT_OTHER
    // and not an error.
    default:
        return UI_PROMPT_OTHER;
    }
}

u32 UiChangePin(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u8 *pu1OldPin, u8 *pu1NewPin)
{
    return ChangePinKind(UI_KIND_CHANGE_PIN, pblkCfg, u4PinType, pu1OldPin, pu1NewPin);
}

u32 UiChangePinForced(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u8 *pu1OldPin, u8 *pu1NewPin)
{
    return ChangePinKind(UI_KIND_CHANGE_PIN_FORCED, pblkCfg, u4PinType, pu1OldPin, pu1NewPin);
}

u32 UiUnblockPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1SoPin, u8 *pu1NewPin)
{
    if (!pu1SoPin || !pu1NewPin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        UI_KIND_UNBLOCK_PIN, pblkCfg,
        [&](UnUiDataTag &b) {
            // Two PINs are entered under separate limits: the new one under the user limits, the
            // SO PIN under its own.
            b.blkUnblock.u4MinLen = pblkCfg->u4UserPinMin;
            b.blkUnblock.u4MaxLen = pblkCfg->u4UserPinMax;
            b.blkUnblock.u4SoMinLen = pblkCfg->u4SoPinMin;
            b.blkUnblock.u4SoMaxLen = pblkCfg->u4SoPinMax;
        },
        [&](const UnUiDataTag &b) {
            CopyPinField(pu1SoPin, b.blkUnblock.szSoPin);
            CopyPinField(pu1NewPin, b.blkUnblock.szNewPin);
            return KO_R_OK;
        });
}

u32 UiChangeLabelWithPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin, u8 *pu1Label)
{
    // Checked here because ChangeLabelKind takes a null pin as a request for the label-only form
    // and would not report it.
    if (!pu1Pin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ChangeLabelKind(pblkCfg, pu1Pin, pu1Label);
}

u32 UiChangeLabel(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Label)
{
    return ChangeLabelKind(pblkCfg, nullptr, pu1Label);
}

// pu4AuthLen carries the capacity of pu1AuthData in and the number of bytes written out, so it
// must be set before each call.
u32 UiGetRemoteUnblockPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin, u8 *pu1AuthData,
                          u32 *pu4AuthLen)
{
    if (!pu1Pin || !pu1AuthData || !pu4AuthLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return RunDialog(
        UI_KIND_REMOTE_UNBLOCK, pblkCfg,
        [&](UnUiDataTag &b) {
            b.blkRemoteUnblock.u4MinLen = pblkCfg->u4UserPinMin;
            b.blkRemoteUnblock.u4MaxLen = pblkCfg->u4UserPinMax;
        },
        [&](const UnUiDataTag &b) -> u32 {
            const u32 len = b.blkRemoteUnblock.u4AuthLen;
            // The length comes from the reply, so it is first held to the field it describes; a
            // larger one would read past abAuthData.
            if (len > sizeof b.blkRemoteUnblock.abAuthData)
                return KO_FAIL(KO_R_TOO_SMALL);
            // With a capacity of 64 and a reply of 80 bytes, the call fails here and *pu4AuthLen
            // still says 64; the needed size is not reported.
            if (len > *pu4AuthLen)
                return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
            // Copying starts after both length checks, so a refused reply leaves neither a PIN nor
            // partial data with the caller.
            CopyPinField(pu1Pin, b.blkRemoteUnblock.szPin);
            KoMemCopy(pu1AuthData, *pu4AuthLen, b.blkRemoteUnblock.abAuthData, len);
            *pu4AuthLen = len;
            return KO_R_OK;
        });
}

} // extern "C"
