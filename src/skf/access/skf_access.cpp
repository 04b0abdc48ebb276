/* Access control: device authentication and its key, and the administrator
 * and user PINs of an application. The token keeps the verified state; the
 * SKF layer keeps none. */
#include <string.h>

#include <vector>

#include "frame/skf_frame.h"
#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

constexpr u32 kDevKeyPinType = 4;
constexpr u32 kDevKeyLen = 16;
constexpr u32 kDevKeyMin = 6;
constexpr u32 kDevKeyLong = 36;

const u8 *Bytes(const char *pin) { return reinterpret_cast<const u8 *>(pin); }

/* The retry count a PIN operation reports: from a wrong-PIN or blocked
 * code, or read back after a success (for the PIN type given). Other
 * failures pass on and leave the count unwritten. */
u32 ReportRetries(u32 rv, u32 app, u32 slotPinType, ULONG *retryCount)
{
    if (rv == KO_R_OK)
        return XSlotGetPinInfo(app, slotPinType, nullptr, retryCount, nullptr);
    if (!retryCount)
        return rv;
    if (rv == 0xE06163C0u || rv == 0xE0616983u) {
        *retryCount = 0;
        return KO_FAIL(SAR_PIN_LOCKED);
    }
    if (rv >= 0xE06163C1u && rv <= 0xE06163CFu) {
        *retryCount = rv & 0xF;
        return KO_FAIL(SAR_PIN_INCORRECT);
    }
    return rv;
}

/* A slot session key destroyed on every path. */
class SessionKey {
public:
    SessionKey() = default;
    ~SessionKey() { Destroy(); }
    SessionKey(const SessionKey &) = delete;
    SessionKey &operator=(const SessionKey &) = delete;
    u64 *Out() { return &h_; }
    u64 Get() const { return h_; }
    void Destroy()
    {
        if (h_)
            XSlotSKeyDestroy(h_);
        h_ = 0;
    }

private:
    u64 h_ = 0;
};

/* Imports a plain key under the slot for one mode. */
u32 ImportPlain(u32 slot, u32 cipher, u32 mode, const u8 *key, u32 keyLen, SessionKey *out)
{
    BlkSKeyWrapParamTag block;
    memset(&block, 0, sizeof block);
    block.u4Size = sizeof block;
    block.u4WrapType = KO_SKEY_WRAP_PLAIN;
    block.u4KeySpec = 0;
    block.u4SymmAlgId = cipher;
    block.u4Mode = mode;
    KO_TRY(XSlotSKeyImport(slot, &block, key, keyLen, out->Out()));
    return KO_R_OK;
}

/* Init, update and final of one operation; the final output follows the
 * update's in out. */
u32 RunOperation(const SessionKey &key, const BlkSKeyOpParamTag &param, const u8 *in, u32 inLen,
                 u8 *out, u32 room, u32 *outLen)
{
    KO_TRY(XSlotSKeyOperationInit(key.Get(), &param));
    u32 first = room;
    KO_TRY(XSlotSKeyOperationUpdate(key.Get(), in, inLen, out, &first));
    if (first > room)
        return KO_FAIL(SAR_FAIL);
    u32 last = room - first;
    KO_TRY(XSlotSKeyOperationFinal(key.Get(), out + first, &last));
    *outLen = first + last;
    return KO_R_OK;
}

/* P2 of the key-change command by cipher and hardware version. */
u32 KeyChangeP2(u32 cipher, u32 hwVersion, u8 *p2)
{
    const bool oldHardware = (hwVersion >> 16) <= 1;
    switch (cipher) {
    case SKF_CIPHER_SM1:
        *p2 = oldHardware ? 0 : 2;
        return KO_R_OK;
    case SKF_CIPHER_SM4:
        *p2 = oldHardware ? 2 : 0;
        return KO_R_OK;
    case SKF_CIPHER_SSF33:
        *p2 = 1;
        return KO_R_OK;
    default:
        return KO_FAIL(SAR_INVALIDPARAMERR);
    }
}

/* The protected key-change data of a GM key: the new key (with its length
 * word) enciphered under the old one in ECB, followed by 4 bytes of MAC
 * under the old key over the command header and that ciphertext, with the
 * key's random number as the MAC's IV. */
u32 BuildKeyChange(u32 slot, const BlkTokenInfoTag &info, const u8 *oldKey, const u8 *newKey,
                   std::vector<u8> *data)
{
    const u32 cipher = info.u4DevAuthAlgId >> 8;
    u32 block = 0, keySize = 0;
    if (SkfCheckSymmAlgId(cipher, nullptr) != KO_R_OK ||
        KoSymmGetInfo(cipher, &block, &keySize) != KO_R_OK || keySize != kDevKeyLen || block == 0 ||
        block > 32)
        return KO_FAIL(SAR_PIN_LEN_RANGE);
    u8 p2 = 0;
    KO_TRY(KeyChangeP2(cipher, info.u4HwVersion, &p2));
    data->assign(block * (18 / block + 1) + 4, 0);

    // The new key behind its length word, padded 80 00.. to whole blocks.
    u8 plain[64], padded[64];
    ko::WipeOnExit wipePlain(plain, sizeof plain), wipePadded(padded, sizeof padded);
    plain[0] = (u8)kDevKeyLen;
    plain[1] = 0;
    memcpy(plain + 2, newKey, kDevKeyLen);
    u32 paddedLen = sizeof padded;
    KO_TRY(KoPadding(plain, 2 + kDevKeyLen, KO_PAD_80, block, padded, &paddedLen));
    u32 cipherLen = 0;
    {
        SessionKey key;
        KO_TRY(ImportPlain(slot, cipher, SKF_MODE_ECB, oldKey, kDevKeyLen, &key));
        BlkSKeyOpParamTag param;
        memset(&param, 0, sizeof param);
        param.u4SymmAlgId = cipher;
        param.u4Encrypt = 1;
        param.u4BlockMode = SKF_MODE_ECB;
        KO_TRY(RunOperation(key, param, padded, paddedLen, data->data(), (u32)data->size() - 4,
                            &cipherLen));
    }

    SessionKey macKey;
    KO_TRY(ImportPlain(slot, cipher, SKF_MODE_MAC, oldKey, kDevKeyLen, &macKey));
    BlkSKeyOpParamTag param;
    memset(&param, 0, sizeof param);
    param.u4SymmAlgId = cipher;
    param.u4Encrypt = 1;
    param.u4BlockMode = SKF_MODE_MAC;
    param.u4IvLen = 8;
    KO_TRY(XSlotGenRand(slot, param.au1Iv, 8));
    std::vector<u8> macInput = {0x84, 0x12, 0x00, p2, 0x00, 0x00, (u8)(cipherLen + 4)};
    macInput.insert(macInput.end(), data->begin(), data->begin() + cipherLen);
    std::vector<u8> macPadded(macInput.size() + block);
    u32 macPaddedLen = (u32)macPadded.size();
    KO_TRY(KoPadding(macInput.data(), (u32)macInput.size(), KO_PAD_80, block, macPadded.data(),
                     &macPaddedLen));
    // The MAC is the first 4 bytes of the final output; what updates give
    // is not part of it.
    KO_TRY(XSlotSKeyOperationInit(macKey.Get(), &param));
    std::vector<u8> scratch(macPaddedLen + block);
    u32 scratchLen = (u32)scratch.size();
    KO_TRY(XSlotSKeyOperationUpdate(macKey.Get(), macPadded.data(), macPaddedLen, scratch.data(),
                                    &scratchLen));
    u8 mac[64];
    u32 macLen = sizeof mac;
    KO_TRY(XSlotSKeyOperationFinal(macKey.Get(), mac, &macLen));
    if (macLen < 4)
        return KO_FAIL(SAR_FAIL);
    memcpy(data->data() + cipherLen, mac, 4);
    data->resize(cipherLen + 4);
    return KO_R_OK;
}

} // namespace

extern "C" {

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
        std::vector<u8> data;
        const u32 rv = BuildKeyChange(d->u4SlotId, info, pbOldKey, pbNewKey, &data);
        const u32 changed = rv == KO_R_OK ? XSlotChangePin(d->u4SlotId, kDevKeyPinType, nullptr, 0,
                                                           data.data(), (u32)data.size())
                                          : rv;
        ko::Wipe(data.data(), data.size());
        return changed == KO_R_OK ? changed : KO_FAIL(changed);
    });
}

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
            rv = hooks.pfnVerifyPin(a->u4SlotId, a->u4AppHandle, type, szPIN);
        } else {
            rv = SkfCheckPinFormat(ulPINType, szPIN);
            if (rv == KO_R_OK)
                rv = XSlotVerifyPin(a->u4AppHandle, type, Bytes(szPIN), pinLen);
        }
        return ReportRetries(rv, a->u4AppHandle, type, pulRetryCount);
    });
}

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
