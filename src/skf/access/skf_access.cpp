/* Access control: device authentication and its key, and the administrator
 * and user PINs of an application. The token keeps the verified state; the
 * SKF layer keeps none. */
#include <string.h>

#include "frame/skf_frame.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "access/skf_devkey.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

// PIN type under which the device key is verified and changed. It goes with a slot id as the
// target, while application PINs go to the same XSlot calls with an application handle and the
// type from SkfMapPinType.
constexpr u32 kDevKeyPinType = 4;
constexpr u32 kDevKeyLen = 16;
// KoSKF_ChangeDevAuthKey takes 6 to 16 bytes, or exactly 36: lengths of 5, 17 or 35 are refused
// with SAR_PIN_LEN_RANGE. KoSKF_Ex_ChangeDevAuthKey takes only 16.
constexpr u32 kDevKeyMin = 6;
// Also the size of what SkfDevKeyChangeData builds for a cipher with 16-byte blocks: 32 bytes of
// ciphertext and 4 of MAC.
constexpr u32 kDevKeyLong = 36;

const u8 *Bytes(const char *pin) { return reinterpret_cast<const u8 *>(pin); }

/* The retry count a PIN operation reports: from a wrong-PIN or blocked
 * code, or read back after a success (for the PIN type given). Other
 * failures pass on and leave the count unwritten. */
u32 ReportRetries(u32 rv, u32 app, u32 slotPinType, ULONG *retryCount)
{
    // A success carries no count, so it is read back from the token, and the result of that read
    // becomes the result of the whole call. app and slotPinType matter only on this path, which is
    // why callers holding a failed format check pass 0 for both.
    if (rv == KO_R_OK)
        return XSlotGetPinInfo(app, slotPinType, nullptr, retryCount, nullptr);
    // With nowhere to put the count the code goes back as it came, without the translation to
    // SAR_PIN_LOCKED or SAR_PIN_INCORRECT below.
    if (!retryCount)
        return rv;
    // No tries left. 0xE06163C0 must be caught here, since the range below starts at C1.
    if (rv == 0xE06163C0u || rv == 0xE0616983u) {
        *retryCount = 0;
        return KO_FAIL(SAR_PIN_LOCKED);
    }
    // The last hex digit is the number of tries left: 0xE06163C3 gives a count of 3 and
    // SAR_PIN_INCORRECT.
    if (rv >= 0xE06163C1u && rv <= 0xE06163CFu) {
        *retryCount = rv & 0xF;
        return KO_FAIL(SAR_PIN_INCORRECT);
    }
    return rv;
}

} // namespace

extern "C" {

// Verifies the caller's bytes as the device key of the slot behind hDev. The data is passed on
// unchanged, and a failure from the slot layer is not run through ReportRetries, so no retry count
// reaches the caller.
u32 KoSKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen)
{
    SKF_CALL_H("KoSKF_DevAuth", "hDev", hDev);
    SKF_RUN({
        if (!pbAuthData || ulLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        KO_TRY(XSlotVerifyPin(d->u4SlotId, kDevKeyPinType, pbAuthData, ulLen));
        return KO_R_OK;
    });
}

// Sets a new device key without asking for the old one: the old PIN goes down as null with length
// 0. The length check must stay ahead of the memcpy, because it alone keeps the copy within the
// 36-byte buffer. A 6-byte key is sent as those 6 bytes and 10 zeros, while a 36-byte value is
// sent whole.
u32 KoSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen)
{
    SKF_CALL_H("KoSKF_ChangeDevAuthKey", "hDev", hDev);
    SKF_ARG("ulKeyLen = %d", (int)ulKeyLen);
    SKF_RUN({
        if (!pbKeyValue)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        if ((ulKeyLen < kDevKeyMin || ulKeyLen > kDevKeyLen) && ulKeyLen != kDevKeyLong)
            return KO_FAIL(SAR_PIN_LEN_RANGE);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        // Shorter keys go as 16 bytes, zero-padded.
        u8 key[kDevKeyLong] = {};
        ko::WipeOnExit wipe(key, sizeof key);
        memcpy(key, pbKeyValue, ulKeyLen);
        const u32 length = ulKeyLen > kDevKeyLen ? ulKeyLen : kDevKeyLen;
        KO_TRY(XSlotChangePin(d->u4SlotId, kDevKeyPinType, nullptr, 0, key, length));
        return KO_R_OK;
    });
}

// Changes the device key under protection of the old one, on KO_TOKEN_GM tokens only. The cipher
// comes from the token's own info: the low byte of u4DevAuthAlgId is shifted out to leave the id
// that SkfDevKeyChangeData checks. That function draws a random number from the token as the MAC's
// IV, so its result must go straight to XSlotChangePin with no other random draw between. The old
// key is not sent as such; it only encrypts and authenticates the new one.
u32 KoSKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen, BYTE *pbNewKey,
                              ULONG ulNewKeyLen)
{
    SKF_CALL_H("KoSKF_Ex_ChangeDevAuthKey", "hDev", hDev);
    SKF_RUN({
        if (!pbOldKey || !pbNewKey)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        if (ulOldKeyLen != kDevKeyLen || ulNewKeyLen != kDevKeyLen)
            return KO_FAIL(SAR_PIN_LEN_RANGE);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        BlkTokenInfoTag info;
        KO_TRY(SkfReadTokenInfo(d->u4SlotId, &info));
        if (info.u4ImageType != KO_TOKEN_GM)
            return KO_FAIL(SAR_NOTSUPPORTYETERR);
        u8 data[SKF_DEVKEY_CHANGE_MAX];
        ko::WipeOnExit wipe(data, sizeof data);
        u32 length = sizeof data;
        KO_TRY(SkfDevKeyChangeData(d->u4SlotId, info.u4DevAuthAlgId >> 8, info.u4HwVersion,
                                   pbOldKey, pbNewKey, data, &length));
        KO_TRY(XSlotChangePin(d->u4SlotId, kDevKeyPinType, nullptr, 0, data, length));
        return KO_R_OK;
    });
}

// Reads the limit, the tries left and the default-PIN mark of one PIN without verifying anything.
// The handle is resolved first, then the PIN type, then the pointers, so a call with several wrong
// arguments reports the earliest of these.
u32 KoSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                     ULONG *pulRemainRetryCount, BOOL *pbDefaultPin)
{
    SKF_CALL_H("KoSKF_GetPINInfo", "hApplication", hApplication);
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 type = 0;
        KO_TRY(SkfMapPinType(ulPINType, &type));
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        EnBool isDefault = 0;
        KO_TRY(XSlotGetPinInfo(a->u4AppHandle, type, pulMaxRetryCount, pulRemainRetryCount,
                               &isDefault));
        // Only the first byte is the caller's answer.
        *reinterpret_cast<u8 *>(pbDefaultPin) = isDefault == 1 ? 1 : 0;
        return KO_R_OK;
    });
}

// Verifies an application PIN and reports the tries left. The PIN type, the count pointer and the
// PIN length are checked before the handle is resolved, and all of them before a try can be spent
// on the token.
u32 KoSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount)
{
    SKF_CALL_H("KoSKF_VerifyPIN", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        u32 type = 0, pinLen = 0;
        KO_TRY(SkfMapPinType(ulPINType, &type));
        if (!pulRetryCount)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(SkfPinLength(szPIN, &pinLen));
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
        u32 rv;
        if (hooks.pfnVerifyPin) {
            // A platform hook takes the place of both the format check and the slot call. Its
            // result still goes through ReportRetries, so it must use the same result codes for a
            // wrong or blocked PIN to be recognised. It gets no length, only the string.
            rv = hooks.pfnVerifyPin(a->u4SlotId, a->u4AppHandle, type, szPIN);
        } else {
            // A PIN of the wrong format never reaches the token, so it costs no try.
            rv = SkfCheckPinFormat(ulPINType, szPIN);
            if (rv == KO_R_OK)
                rv = XSlotVerifyPin(a->u4AppHandle, type, Bytes(szPIN), pinLen);
        }
        return ReportRetries(rv, a->u4AppHandle, type, pulRetryCount);
    });
}

// Changes a PIN given the old one. Both formats are checked before the token is asked, so a badly
// formed new PIN uses up no try of the old one. The count pointer is tested before XSlotChangePin,
// which keeps a change from going through with nowhere to report its count.
u32 KoSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG *pulRetryCount)
{
    SKF_CALL_H("KoSKF_ChangePIN", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        u32 rv = SkfCheckPinFormat(ulPINType, szOldPin);
        if (rv == KO_R_OK)
            rv = SkfCheckPinFormat(ulPINType, szNewPin);
        if (rv != KO_R_OK)
            return ReportRetries(rv, 0, 0, pulRetryCount);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 type = 0, oldLen = 0, newLen = 0;
        KO_TRY(SkfMapPinType(ulPINType, &type));
        if (!pulRetryCount)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(SkfPinLength(szOldPin, &oldLen));
        KO_TRY(SkfPinLength(szNewPin, &newLen));
        rv = XSlotChangePin(a->u4AppHandle, type, Bytes(szOldPin), oldLen, Bytes(szNewPin), newLen);
        return ReportRetries(rv, a->u4AppHandle, type, pulRetryCount);
    });
}

// Sets a new user PIN on the authority of the administrator PIN. The try at stake is the
// administrator's, so a wrong-PIN code and its count speak of that PIN, not of the blocked user
// PIN. As in KoSKF_ChangePIN, format failures return before the handle is looked up.
u32 KoSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG *pulRetryCount)
{
    SKF_CALL_H("KoSKF_UnblockPIN", "hApplication", hApplication);
    SKF_RUN({
        u32 rv = SkfCheckPinFormat(ADMIN_TYPE, szAdminPIN);
        if (rv == KO_R_OK)
            rv = SkfCheckPinFormat(USER_TYPE, szNewUserPIN);
        if (rv != KO_R_OK)
            return ReportRetries(rv, 0, 0, pulRetryCount);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        if (!szAdminPIN || !szNewUserPIN || !pulRetryCount)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 adminLen = 0, userLen = 0;
        KO_TRY(SkfPinLength(szAdminPIN, &adminLen));
        KO_TRY(SkfPinLength(szNewUserPIN, &userLen));
        rv = XSlotUnblockPin(a->u4AppHandle, Bytes(szAdminPIN), adminLen, Bytes(szNewUserPIN),
                             userLen);
        // Success reports the administrator PIN's tries left.
        return ReportRetries(rv, a->u4AppHandle, 2, pulRetryCount);
    });
}

// Drops the verified PIN state of the application. That state lives on the token, so there is
// nothing to reset in the application record.
u32 KoSKF_ClearSecureState(HAPPLICATION hApplication)
{
    SKF_CALL_H("KoSKF_ClearSecureState", "hApplication", hApplication);
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        KO_TRY(XSlotClearSecureState(a->u4AppHandle));
        return KO_R_OK;
    });
}

} // extern "C"
