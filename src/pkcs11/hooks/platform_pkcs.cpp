/* This build's PKCS#11 platform hooks: PIN verification with the dialog for
 * an empty or placeholder PIN, the policies in front of signing and
 * decryption, and the token-initialisation record. */
#include "ko/platform_pkcs.h"

#include <string.h>

#include "pklib/pklib_internal.h"

using namespace ko::pklib;

namespace {

constexpr u32 kVerifyModeFingerprint = 5; /* token record word 572 */
constexpr u32 kFlagProtectedPath = CKF_PROTECTED_AUTHENTICATION_PATH;
constexpr u32 kFlagUserPinToChange = CKF_USER_PIN_TO_BE_CHANGED;

const PlatformPkcsHooksTag kBuildHooks = {
    sizeof(PlatformPkcsHooksTag),
    PlatformPkcsGetCkaId,
    PlatformPkcsGetGenKeyMode,
    PlatformPkcsPrepareDecrypt,
    PlatformPkcsPrepareImport,
    PlatformPkcsPrepareSign,
    nullptr, /* 6: no product mapping of results */
    PlatformPkcsInitToken,
    PlatformPkcsFindCntForKeyPair,
    PlatformPkcsFindCntForObject,
    PlatformPkcsFindCntByLabel,
    nullptr, /* 11: nothing after an import */
    PlatformPkcsKeyPairMatch,
    nullptr, /* 13: the built-in login target */
    nullptr, /* 14 */
    nullptr, /* 15 */
    nullptr, /* 16 */
    nullptr, /* 17 */
    nullptr, /* 18 */
    nullptr, /* 19 */
    PlatformPkcsVerifyPin,
    PlatformPkcsEnvImportKeyPair,
    PlatformPkcsCntSignHash,
};

PlatformPkcsHooksTag g_hooks = kBuildHooks;

/* The verify and PIN-policy flags the configuration gives an operation
 * class (presets 2 and 1). */
u32 CfgByType(u32 slot, u32 opClass, u32 *verify, u32 *policy)
{
    *verify = 2;
    *policy = 1;
    const PlatformSlotHooksTag *hooks = SlotHooks();
    if (!hooks || !hooks->pfnGetCfgByType)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    KO_TRY(hooks->pfnGetCfgByType(slot, opClass, verify, policy, nullptr));
    return KO_R_OK;
}

/* Verification of the user (CKU_USER) or SO PIN as typed, or the dialog
 * when the PIN is empty or the placeholder. */
u32 VerifyTyped(u32 app, u64 userType, const u8 *pin, u32 pinLen, u32 placeholderPinType)
{
    if (userType == CKU_USER && PlatformPkcsIsPlaceholderPin(pin, pinLen))
        return XSlotUiVerifyPinDefaultMode(app, placeholderPinType, 2);
    return XSlotVerifyPin(app, userType == CKU_USER ? 1u : 2u, pin, pinLen);
}

/* An empty user PIN: the dialog where the key has a way to enter it. */
u32 VerifyEmptyUserPin(u32 app, const BlkTokenInfoTag &info)
{
    if (info.u4ImageType != PKLIB_TOKEN_GM || (info.u4Flags & kFlagProtectedPath))
        return XSlotUiVerifyPinDefaultMode(app, 1, 0);
    return CKR_PIN_INVALID;
}

/* The PIN-policy check with the policy flag the configuration gave: a
 * user PIN still the initial one refuses the operation. */
u32 PinPolicyOf(u32 slot, u32 app, u32 policy)
{
    if (policy != 1)
        return KO_R_OK;
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    if (info.u4ImageType == PKLIB_TOKEN_FAT) {
        if (info.u4Flags & kFlagUserPinToChange)
            return KO_FAIL(KO_R_PKCS_CHANGE_PIN);
    } else if (info.u4ImageType == PKLIB_TOKEN_GM) {
        EnBool isDefault = 0;
        KO_TRY(XSlotGetPinInfo(app, 1, nullptr, nullptr, &isDefault));
        if (isDefault == 1)
            return KO_FAIL(KO_R_PKCS_CHANGE_PIN);
    }
    return KO_R_OK;
}

} // namespace

extern "C" {

const PlatformPkcsHooksTag *PlatformPkcsGetHooks(void) { return &g_hooks; }

u32 PlatformPkcsSetHooks(const PlatformPkcsHooksTag *hooks)
{
    g_hooks = kBuildHooks;
    if (!hooks)
        return KO_R_OK;
    memset(&g_hooks, 0, sizeof g_hooks);
    const u64 size = hooks->u8Size < sizeof g_hooks ? hooks->u8Size : sizeof g_hooks;
    memcpy(&g_hooks, hooks, static_cast<size_t>(size));
    g_hooks.u8Size = size;
    return KO_R_OK;
}

EnBool PlatformPkcsIsPlaceholderPin(const u8 *pin, u32 pinLen)
{
    BlkPlatCfgTag *cfg = nullptr;
    if (!pin || PlatCfg(&cfg) != KO_R_OK)
        return 0;
    const u32 length = cfg->u4DefUserPinTlvLen;
    return pinLen <= 64 && length <= sizeof cfg->u1DefUserPinTlv && pinLen == length &&
                   memcmp(pin, cfg->u1DefUserPinTlv, pinLen) == 0
               ? 1u
               : 0u;
}

u32 PlatformPkcsCheckPinPolicy(u32 slot, u32 app, u32 opClass)
{
    u32 verify = 0, policy = 0;
    KO_TRY(CfgByType(slot, opClass, &verify, &policy));
    return PinPolicyOf(slot, app, policy);
}

u32 PlatformPkcsPrepareKeyUse(u32 slot, u32 app, u32 opClass)
{
    // One answer of the configuration serves both flags: asking it twice
    // for the same class cannot answer otherwise.
    u32 verify = 0, policy = 0;
    KO_TRY(CfgByType(slot, opClass, &verify, &policy));
    KO_TRY(PinPolicyOf(slot, app, policy));
    if (verify == 1)
        XSlotCachePinVerifyEx(slot, 1); // the operation itself tells whether it was enough
    return KO_R_OK;
}

u32 PlatformPkcsPrepareDecrypt(u32 slot, u32 app)
{
    return PlatformPkcsPrepareKeyUse(slot, app, KO_PKCS_OP_DECRYPT);
}

u32 PlatformPkcsPrepareImport(u32 slot, u32 app)
{
    return PlatformPkcsPrepareKeyUse(slot, app, KO_PKCS_OP_IMPORT);
}

u32 PlatformPkcsPrepareSign(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle)
{
    u32 dataType = 0;
    KO_TRY(XSlotHashGetDataType(hashHandle, &dataType));
    return PlatformPkcsPrepareKeyUse(slot, app,
                                     dataType == 1 ? KO_PKCS_OP_SIGN_1G : KO_PKCS_OP_SIGN);
}

u32 PlatformPkcsCntSignHash(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle,
                            u8 *signature, u32 *signatureLen)
{
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (signature && hooks.pfnPrepareSign)
        KO_TRY(hooks.pfnPrepareSign(slot, app, cnt, keySpec, hashId, hashHandle));
    KO_TRY(XSlotCntSignHash(cnt, keySpec, hashHandle, signature, signatureLen));
    return KO_R_OK;
}

u32 PlatformPkcsVerifyPin(u32 slot, u32 app, u64 userType, const u8 *pin, u32 pinLen)
{
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    const bool empty = !pin || pinLen == 0;
    u32 rv;
    if (info.u4VerifyMode == kVerifyModeFingerprint) {
        if (userType == CKU_SO || !empty)
            rv = VerifyTyped(app, userType, pin, pinLen, 6);
        else
            rv = VerifyEmptyUserPin(app, info);
        return rv;
    }
    if (userType == CKU_SO || !empty)
        rv = VerifyTyped(app, userType, pin, pinLen, 1);
    else
        rv = VerifyEmptyUserPin(app, info);
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    return rv;
}

u32 PlatformPkcsInitToken(u32 slot, const PKLibInitTokenArgs *args, BlkInitTokenParamTag *record)
{
    if (!args || !record)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    char label[33] = {};
    memcpy(label, args->label, 32);
    for (int i = 31; i > 0 && (label[i] == ' ' || label[i] == '\0'); --i)
        label[i] = '\0'; // trailing blanks; the first character always stays
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    memset(record, 0, sizeof *record);
    record->u4Mode = 0;
    KoStrCopy(record->szLabel, sizeof record->szLabel, label);
    record->u4LabelLen = KoStrnlen(record->szLabel, sizeof record->szLabel);
    const u32 pinLen = args->pSoPin ? args->u1SoPinLen : 0;
    if (pinLen > sizeof record->au1Pin)
        return KO_FAIL(CKR_PIN_LEN_RANGE);
    if (pinLen)
        memcpy(record->au1Pin, args->pSoPin, pinLen);
    record->u4PinLen = pinLen;
    record->u1UserPinRetry = static_cast<u8>(info.u4UserPinMax); // the byte at 92
    return KO_R_OK;
}

} // extern "C"
