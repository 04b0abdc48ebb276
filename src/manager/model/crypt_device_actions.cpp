// The key object's actions: PINs, label, initialisation, deletions,
// fingerprints and the result messages. Dialogs and messages are drawn by
// the prompt server on the slot service's request; a cancelled dialog
// (0xE0603007) is never shown as a message.
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "ko/manager_slot_api.h"
#include "ko/model_classes.h"
#include "ko/runtime.h"
#include "ko/ui_block.h"
#include "model_util.h"
#include "remote_unblock.h"

namespace vorelin {

namespace {

constexpr u32 kPromptCode = 0xE0603010;
constexpr u32 kAnswerYes = 0x60600002;
constexpr u32 kAnswerNo = 0x60600003;
constexpr u32 kAnswerThird = 0x60600004;
constexpr u32 kAskChangeOriginalPin = 0x60606001;
constexpr u32 kAskFormat = 0x60606002;
constexpr u32 kAlertPinBlocked = 0xE06163C0;

// Goes with a result code to the prompt server and says which operation it belongs to. The numbers
// travel in the record, so both ends must agree on them.
enum MessageKind : u32 {
    KIND_ALERT = 0,
    KIND_CHANGE_PIN = 1,
    KIND_CHANGE_LABEL = 2,
    KIND_FORMAT = 3,
    KIND_VERIFY_PIN = 4,
    KIND_UNBLOCK_PIN = 6,
    KIND_SIGN_TIMEOUT = 8,
    KIND_FP_REGISTER = 9,
    KIND_FP_DELETE = 10,
    KIND_FP_VERIFY = 11,
    KIND_FP_UNBLOCK = 12,
};

// The message request handed to the prompt server.
#pragma pack(push, 4)
struct BlkPromptRecordTag {
    u32 u4Size;
    u32 u4Form;
    u32 u4SlotId;
    u32 u4Code;
    u32 u4Kind;
    u32 u4Zero1;
    const void *pExtra;
    u32 u4ExtraLen;
    u32 u4Zero2;
};
#pragma pack(pop)
// With 4-byte packing six u32 fields take 24 bytes, an 8-byte pointer reaches 32, and two more
// fields make 40. The layout thus holds for 64-bit builds; a 4-byte pointer would give 36 and stop
// the build here.
static_assert(sizeof(BlkPromptRecordTag) == 40, "prompt record");
static_assert(offsetof(BlkPromptRecordTag, pExtra) == 24, "prompt record extra data");
static_assert(offsetof(BlkPromptRecordTag, u4ExtraLen) == 32, "prompt record extra length");

u32 Len(const char *text) { return static_cast<u32>(strlen(text)); }

/* The handler of a message no window showed; held while it runs, so that
 * its removal waits for a call under way. */
std::mutex g_noPromptLock;
PFN_NoPromptWindow g_pfnNoPromptWindow = nullptr;
void *g_pNoPromptContext = nullptr;

const u8 *Bytes(const char *text) { return reinterpret_cast<const u8 *>(text); }

/* After a UI failure of the calling thread's last dialog or message: when
 * no prompt server could be reached, started or heard from, no window
 * reached the user, who is told by the program itself; true then. A dialog
 * that the server took and that ended otherwise (a key pulled meanwhile, a
 * server that showed its own error) has shown the user what there is. */
bool ToldNoPromptWindow()
{
    const u32 reason = SlotUiLastFailure();
    if (reason != KO_UI_FAIL_UNREACHABLE && reason != KO_UI_FAIL_NOT_STARTED &&
        reason != KO_UI_FAIL_NO_ANSWER)
        return false;
    // The mutex is not recursive: a handler must not call SetNoPromptWindowHandler or bring up
    // another failing prompt on this thread, as either would lock it again. The result is true
    // even with no handler set, as it tells that no window appeared.
    std::lock_guard<std::mutex> hold(g_noPromptLock);
    if (g_pfnNoPromptWindow)
        g_pfnNoPromptWindow(g_pNoPromptContext, reason);
    return true;
}

} // namespace

// Runs a dialog and shows its result until the user stops asking to try
// again. A cancelled dialog ends the loop with its own code: shown as
// nothing, it must not come back as success.
template <class Dialog>
u32 CCryptDevice::DialogLoop(Dialog dialog, u32 kind)
{
    for (;;) {
        const u32 rv = dialog();
        if (rv == kResultCancelled)
            return rv;
        // A success is shown as well. The caller gets the answer to the message, not the dialog's
        // code; only kAnswerYes runs the dialog again.
        const u32 answer = PromptMsg(rv, kind);
        if (answer != kAnswerYes)
            return answer;
    }
}

void SetNoPromptWindowHandler(PFN_NoPromptWindow handler, void *context)
{
    // Handler and context change together, so a call cannot pair a new handler with an old
    // context. Once this returns, the previous context is no longer used and its owner may free
    // it.
    std::lock_guard<std::mutex> hold(g_noPromptLock);
    g_pfnNoPromptWindow = handler;
    g_pNoPromptContext = context;
}

u32 CCryptDevice::PromptMsg(u32 code, u32 kind)
{
    if (code == kResultCancelled)
        return KO_R_OK;
    // The failure to be shown is that no window could be: a message would
    // fail alike, after as long a wait for a server.
    if (code == kResultUiFailed && ToldNoPromptWindow())
        return code;
    BlkPromptRecordTag record;
    memset(&record, 0, sizeof record);
    record.u4Size = sizeof record;
    record.u4Form = 1;
    record.u4SlotId = m_u4SlotId;
    record.u4Code = code;
    record.u4Kind = kind;
    const u32 answer = SlotUiPrompt(kPromptCode, 0, &record, sizeof record);
    if (answer == kResultUiFailed)
        ToldNoPromptWindow();
    return answer;
}

u32 CCryptDevice::CheckAndAlertBlockedPin(u32 pinType)
{
    return CheckAndAlertBlockedPin(m_u4SlotId, pinType);
}

u32 CCryptDevice::CheckAndAlertBlockedPin(u32 handle, u32 pinType)
{
    // No tries left means blocked. A failed read returns by KO_TRY before left is looked at; its
    // initial 0 would otherwise pass for a blocked PIN.
    u32 left = 0;
    KO_TRY(SlotGetPinInfo(Handle(handle), pinType, nullptr, &left, nullptr));
    if (left != 0)
        return KO_R_OK;
    PromptMsg(kAlertPinBlocked, KIND_ALERT);
    return kResultPinBlocked;
}

// Shows a message for failures and returns the code of the verification, not the answer to the
// message, so that callers can test for KO_R_OK and go on.
u32 CCryptDevice::UiVerify(u32 handle, u32 pinType, u32 mode)
{
    const u32 entry[2] = {0, mode};
    const u32 rv = SlotUiVerifyPin(handle, pinType, entry);
    if (rv != KO_R_OK && rv != kResultCancelled)
        PromptMsg(rv, KIND_VERIFY_PIN);
    return rv;
}

u32 CCryptDevice::VerifyPin(u32 pinType, const char *pin)
{
    return VerifyPin(m_u4SlotId, pinType, pin);
}

u32 CCryptDevice::VerifyPin(u32 handle, u32 pinType, const char *pin)
{
    handle = Handle(handle);
    // A given PIN is checked without the dialog, and its length goes without the terminator. With
    // null the dialog asks, its result is shown whether good or bad, and the answer to that
    // message is returned.
    if (pin)
        return SlotVerifyPin(handle, pinType, Bytes(pin), Len(pin));
    const u32 entry[2] = {0, 4};
    const u32 rv = SlotUiVerifyPin(handle, pinType, entry);
    if (rv == kResultCancelled)
        return rv;
    return PromptMsg(rv, KIND_VERIFY_PIN);
}

// Differs from DialogLoop in that success returns KO_R_OK whatever the message answers, and a
// kAnswerNo from the dialog itself ends the loop without a message.
u32 CCryptDevice::ChangePinLoop(u32 handle, u32 pinType)
{
    for (;;) {
        const u32 rv = SlotUiChangePin(handle, pinType);
        if (rv == KO_R_OK) {
            PromptMsg(KO_R_OK, KIND_CHANGE_PIN);
            return KO_R_OK;
        }
        if (rv == kResultCancelled || rv == kAnswerNo)
            return rv;
        const u32 answer = PromptMsg(rv, KIND_CHANGE_PIN);
        if (answer != kAnswerYes)
            return answer;
    }
}

u32 CCryptDevice::ChangePin(u32 pinType, const char *oldPin, const char *newPin)
{
    return ChangePin(m_u4SlotId, pinType, oldPin, newPin);
}

u32 CCryptDevice::ChangePin(u32 handle, u32 pinType, const char *oldPin, const char *newPin)
{
    handle = Handle(handle);
    // Both PINs are needed for the silent change; if either is null the dialog takes over, after a
    // check that the PIN is not blocked.
    if (oldPin && newPin)
        return SlotChangePin(handle, pinType, Bytes(oldPin), Len(oldPin), Bytes(newPin),
                             Len(newPin));
    KO_TRY(CheckAndAlertBlockedPin(handle, pinType));
    return ChangePinLoop(handle, pinType);
}

u32 CCryptDevice::ChangeOrginalPin(u32 pinType)
{
    u32 left = 0;
    EnBool original = 0;
    KO_TRY(SlotGetPinInfo(m_u4SlotId, pinType, nullptr, &left, &original));
    if (original != 1 || left == 0)
        return KO_R_OK;
    const u32 answer = PromptMsg(kAskChangeOriginalPin, KIND_ALERT);
    if (answer == kAnswerNo || answer == kResultCancelled)
        return answer;
    return ChangePinLoop(m_u4SlotId, pinType);
}

u32 CCryptDevice::ChangeLabel(const char *label)
{
    if (label)
        return SlotChangeLabel(m_u4SlotId, label);
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(m_u4SlotId, &info));
    // On image type 1 the dialog is not opened while PIN type 1 is blocked; the user gets the
    // alert instead.
    if (info.u4ImageType == 1)
        KO_TRY(CheckAndAlertBlockedPin(1));
    return DialogLoop([&] { return SlotUiChangeLabel(m_u4SlotId); }, KIND_CHANGE_LABEL);
}

u32 CCryptDevice::UnblockUserPin(const char *soPin, const char *newPin)
{
    return UnblockUserPin(m_u4SlotId, soPin, newPin);
}

u32 CCryptDevice::UnblockUserPin(u32 handle, const char *soPin, const char *newPin)
{
    handle = Handle(handle);
    if (soPin && newPin)
        return SlotUnblockPin(handle, Bytes(soPin), Len(soPin), Bytes(newPin), Len(newPin));
    // The PIN of type 2 does the unblocking, so it is this one that must have tries left, not the
    // blocked user PIN.
    KO_TRY(CheckAndAlertBlockedPin(handle, 2));
    return DialogLoop([&] { return SlotUiUnblockPin(handle); }, KIND_UNBLOCK_PIN);
}

u32 CCryptDevice::RemoteUnblockUserPin(const u8 *value, u32 valueLen, const u8 *data, u32 dataLen,
                                       const u8 *pin, u32 pinLen)
{
    BlkRemoteAuthTag auth;
    memset(&auth, 0, sizeof auth);
    auth.u4Mode = 0;
    auth.u4HashAlgId = 0x80000006; // SM3
    auth.pu1AuthData = data;
    auth.u4AuthDataLen = dataLen;
    auth.pu1Value = value;
    auth.u4ValueLen = valueLen;
    const u32 rv = SlotUnblockPinRemote(m_u4SlotId, &auth, 1, pin, pinLen);
    KoMemSafeClear(&auth, sizeof auth);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CCryptDevice::RemoteUnblockUserPin()
{
    constexpr u32 kPinRoom = 64, kDataRoom = 2048;
    std::vector<u8> pin(kPinRoom, 0), data(kDataRoom, 0);
    u32 pinLen = kPinRoom, dataLen = kDataRoom;
    u32 rv = SlotUiGetRemoteUnblockPin(m_u4SlotId, pin.data(), &pinLen, data.data(), &dataLen);
    if (rv == KO_R_OK) {
        RemoteUnblockParts parts;
        // The returned lengths are cut to the rooms offered, here and for the PIN below, so a
        // larger value cannot lead past the buffers.
        rv = ParseRemoteUnblock(data.data(), dataLen < kDataRoom ? dataLen : kDataRoom, &parts);
        if (rv == KO_R_OK)
            rv = RemoteUnblockUserPin(parts.value, parts.valueLen, parts.auth, parts.authLen,
                                      pin.data(), pinLen < kPinRoom ? pinLen : kPinRoom);
    } else {
        KO_FAIL(rv);
    }
    // Reached after success and failure alike, and clears the whole room instead of pinLen, which
    // the call may have changed.
    KoMemSafeClear(pin.data(), kPinRoom);
    return rv;
}

// Starts from the side to delete and adds each side that is already empty. For keySpec 2 with a
// signing key and no exchange key, 0x02 | 0x30 gives 0x32 and 0x01 makes it 0x33, the value
// DeleteCnt uses for the whole container. With both sides present, keySpec 1 stays 0x31 and names
// one side.
u32 CCryptDevice::DeleteFlags(u32 keySpec, u32 signExist, u32 exchExist)
{
    u32 flags = keySpec | 0x30;
    if (signExist == 0)
        flags |= 0x02;
    if (exchExist == 0)
        flags |= 0x01;
    return flags;
}

u32 CCryptDevice::DeleteCert(u32 cntHandle, u32 keySpec, u32 pinType)
{
    // pinType 0 skips the PIN steps. Otherwise the low 16 bits of the container handle give the
    // application whose PIN is asked, as 0x00030102 gives 0x0102.
    if (pinType != 0) {
        const u32 app = cntHandle & 0xFFFF;
        KO_TRY(CheckAndAlertBlockedPin(app, pinType));
        const u32 entry[2] = {0, 5};
        KO_TRY(SlotUiVerifyPin(Handle(app), pinType, entry));
    }
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(SlotCntGetInfo(cntHandle, &attr));
    const u32 flags =
        DeleteFlags(keySpec, attr.m_blkSignKey.m_u4ExistFlag, attr.m_blkExchKey.m_u4ExistFlag);
    const u32 rv = SlotCntDelete(cntHandle, flags);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CCryptDevice::DeleteCnt(u32 cntHandle, u32 pinType)
{
    if (pinType != 0) {
        const u32 app = cntHandle & 0xFFFF;
        KO_TRY(CheckAndAlertBlockedPin(app, pinType));
        const u32 entry[2] = {0, 5};
        KO_TRY(SlotUiVerifyPin(Handle(app), pinType, entry));
    }
    // Names both sides at once, whatever the container holds, so no attributes are read first.
    return SlotCntDelete(cntHandle, 0x33);
}

u32 CCryptDevice::DeleteApp(u32 appHandle)
{
    const u32 entry[2] = {0, 4};
    KO_TRY(SlotUiVerifyPin(appHandle, 4, entry));
    // The service deletes by name, so the handle is turned into one first. The table entry is left
    // alone; ClearDelectApp drops it at the next refresh.
    BlkAppInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Size = sizeof info;
    KO_TRY(SlotAppGetInfo(appHandle, &info));
    info.m_szName[sizeof info.m_szName - 1] = '\0';
    KO_TRY(SlotAppDelete(m_u4SlotId, info.m_szName));
    return KO_R_OK;
}

u32 CCryptDevice::Format(EnBool confirm)
{
    BlkInitTokenParamTag params;
    memset(&params, 0, sizeof params);
    return Format(&params, confirm);
}

u32 CCryptDevice::Format(const BlkInitTokenParamTag *params, EnBool confirm)
{
    // Without confirm there is neither a question nor a result message. Yes goes on, the two
    // refusals return quietly, and any other answer means the question itself failed and is shown
    // as a format error.
    if (confirm == 1) {
        const u32 answer = PromptMsg(kAskFormat, KIND_ALERT);
        if (answer == kAnswerNo || answer == kAnswerThird)
            return answer;
        if (answer != kAnswerYes) {
            PromptMsg(answer, KIND_FORMAT);
            return answer;
        }
    }
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(m_u4SlotId, &info));
    // Image type 2 wants the type 2 PIN verified before the key is initialised; a cancelled or
    // failed dialog returns before SlotInitToken.
    if (info.u4ImageType == 2) {
        const u32 entry[2] = {0, 4};
        KO_TRY(SlotUiVerifyPin(m_u4SlotId, 2, entry));
    }
    const u32 rv = SlotInitToken(m_u4SlotId, params);
    if (confirm == 1)
        PromptMsg(rv, KIND_FORMAT);
    return rv;
}

u32 CCryptDevice::Set2GSignTimeOut(u32 seconds)
{
    // Only a cancelled call returns its own code; otherwise the caller gets the answer to the
    // message, even after success.
    const u32 rv = SlotSet2GSignTimeOut(m_u4SlotId, seconds);
    if (rv == kResultCancelled)
        return rv;
    return PromptMsg(rv, KIND_SIGN_TIMEOUT);
}

u32 CCryptDevice::RegisterFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex,
                                      const char *alias)
{
    u32 rv = UiVerify(handle, verifyType, 4);
    // UiVerify has already shown the failure, so no second message follows and the finger is not
    // registered.
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    rv = SlotFpRegister(handle, fingerType, fingerIndex, 1, alias);
    if (rv != kResultCancelled)
        PromptMsg(rv, KIND_FP_REGISTER);
    return rv;
}

u32 CCryptDevice::UnregFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex)
{
    u32 rv = UiVerify(handle, verifyType, 4);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    rv = SlotFpUnregister(handle, fingerType, fingerIndex);
    if (rv != kResultCancelled)
        PromptMsg(rv, KIND_FP_DELETE);
    return rv;
}

u32 CCryptDevice::EnumFingerPrintInfo(u32 handle, u32 pinType, BlkFpEnumInfoTag *info)
{
    constexpr u32 kRecord = 233;
    static_assert(sizeof(BlkFpEnumInfoTag) == kRecord, "fingerprint alias record");
    // A u4Size of 232 is refused and 233 accepted. The service fills a local record, so the
    // caller's one stays as it was if the call fails; on success all of it, u4Size included, is
    // overwritten.
    if (!info || info->u4Size <= kRecord - 1)
        return KO_R_BUFFER_TOO_SMALL;
    BlkFpEnumInfoTag local;
    memset(&local, 0, sizeof local);
    local.u4Size = kRecord;
    KO_TRY(SlotFpEnumAlias(handle, pinType, &local));
    memcpy(info, &local, kRecord);
    return KO_R_OK;
}

u32 CCryptDevice::VerifyFingerPrint(u32 handle, u32 pinType)
{
    if (pinType == 6)
        SlotCachePinClr(handle, 6);
    const u32 entry[2] = {0, 0};
    const u32 rv = SlotUiVerifyPin(handle, pinType, entry);
    if (rv != kResultCancelled)
        PromptMsg(rv, KIND_FP_VERIFY);
    return rv;
}

u32 CCryptDevice::UnblockFingerPrint(u32 handle, u32 verifyType, u32 fingerType)
{
    u32 left = 0;
    u32 rv = SlotGetPinInfo(handle, fingerType, nullptr, &left, nullptr);
    if (rv != KO_R_OK) {
        PromptMsg(rv, KIND_FP_VERIFY);
        return KO_FAIL(rv);
    }
    // Unblocking applies at zero tries; otherwise the user is told that nothing is blocked and no
    // PIN is asked.
    if (left != 0) {
        PromptMsg(kResultNotBlocked, KIND_FP_UNBLOCK);
        return kResultNotBlocked;
    }
    const u32 entry[2] = {0, 4};
    rv = SlotUiVerifyPin(handle, verifyType, entry);
    // No further call follows: verifying verifyType is all this method does to unblock. Success is
    // shown as an unblocking, a failure as a failed PIN verification.
    if (rv == KO_R_OK)
        PromptMsg(KO_R_OK, KIND_FP_UNBLOCK);
    else if (rv != kResultCancelled)
        PromptMsg(rv, KIND_VERIFY_PIN);
    return rv;
}

} // namespace vorelin
