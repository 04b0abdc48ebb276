/* Fingerprints as an alternative to a PIN (this product's extensions): the
 * fingerprint PIN types of the slot service on an application's handle. The
 * slot service drives the finger's windows and the token. */
#include <stdio.h>
#include <string.h>

#include "frame/skf_frame.h"
#include "skf_impl.h"

namespace {

constexpr u32 kFpParam = 8;
constexpr u32 kFpMaxIndex = 9;
constexpr u32 kFpListRoom = 32;
constexpr u32 kFpListBytes = 10;
/* Codes of a failed verification with a counter, and of a blocked one. */
constexpr u32 kWithCounter = 0xE06163C0u, kBlocked = 0xE0616983u;

/* SKF PIN type -> the slot's fingerprint PIN type (user 6, administrator 7). */
u32 FpPinType(ULONG skfType, u32 *slotType)
{
    switch (skfType) {
    case USER_TYPE:
        *slotType = 6;
        return KO_R_OK;
    case ADMIN_TYPE:
        *slotType = 7;
        return KO_R_OK;
    default:
        return KO_FAIL(SAR_USER_TYPE_INVALID);
    }
}

/* The application's record and the slot's fingerprint PIN type. */
u32 FpApp(ko::skf::Call &call, HAPPLICATION hApplication, ULONG ulPINType, SkfAppRecord **a,
          u32 *type)
{
    KO_TRY(call.App(hApplication, a));
    KO_TRY(FpPinType(ulPINType, type));
    return KO_R_OK;
}

/* The indexes the token lists for an application and type. */
u32 FpList(ko::skf::Call &call, HAPPLICATION hApplication, ULONG ulPINType, u8 *ids, u32 *count)
{
    u32 type = 0;
    SkfAppRecord *a = nullptr;
    KO_TRY(FpApp(call, hApplication, ulPINType, &a, &type));
    *count = kFpListRoom;
    KO_TRY(XSlotFpEnum(a->u4AppHandle, type, ids, count));
    if (*count > kFpListRoom)
        return KO_FAIL(SAR_FAIL);
    return KO_R_OK;
}

/* A verification's failure as the caller is told it: a blocked finger, a
 * failure the key counted, or the common mapping. */
u32 VerifyResult(u32 rv)
{
    if (rv == kBlocked)
        return SAR_PIN_LOCKED;
    if ((rv & 0xFFFFu) == 0x6300u)
        return SAR_PIN_INCORRECT;
    return rv;
}

} // namespace

extern "C" {

u32 KoSKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex, ULONG *pulRetryCount)
{
    SKF_CALL_H("KoSKF_Ex_FpVerify", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        u32 type = 0;
        KO_TRY(FpApp(skf_, hApplication, ulPINType, &a, &type));
        if (!pulRetryCount)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 rv = XSlotGetPinInfo(a->u4AppHandle, type, nullptr, pulRetryCount, nullptr);
        if (rv != KO_R_OK) {
            KO_LOG_RESULT(rv);
            return VerifyResult(rv);
        }
        if (*pulRetryCount == 0)
            return KO_FAIL(SAR_PIN_LOCKED);
        const u32 index = bIndex == 0 ? 1u : bIndex;
        rv = XSlotSetParamEx(a->u4AppHandle, kFpParam, nullptr, 0, type << 24 | index);
        if (rv == KO_R_OK)
            return KO_R_OK;
        KO_LOG_RESULT(rv);
        if ((rv & kWithCounter) == kWithCounter) {
            // The tries left after this one.
            if (XSlotGetPinInfo(a->u4AppHandle, type, nullptr, pulRetryCount, nullptr) != KO_R_OK)
                return SAR_PIN_INCORRECT;
            if (*pulRetryCount == 0)
                return SAR_PIN_LOCKED;
        }
        return VerifyResult(rv);
    });
}

u32 KoSKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    SKF_CALL_H("KoSKF_Ex_FpRegister", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        if (bIndex > kFpMaxIndex)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 type = 0;
        KO_TRY(FpPinType(ulPINType, &type));
        char alias[8];
        snprintf(alias, sizeof alias, "FP%u", (unsigned)bIndex);
        KO_TRY(XSlotFpRegister(a->u4AppHandle, type, bIndex, 1, alias));
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    SKF_CALL_H("KoSKF_Ex_FpUnregister", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        // 255 stands for every finger.
        if (bIndex > kFpMaxIndex && bIndex != 0xFF)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 type = 0;
        SkfAppRecord *a = nullptr;
        KO_TRY(FpApp(skf_, hApplication, ulPINType, &a, &type));
        KO_TRY(XSlotFpUnregister(a->u4AppHandle, type, bIndex));
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                       ULONG *pulRemainRetryCount)
{
    SKF_CALL_H("KoSKF_Ex_FpGetInfo", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        u32 type = 0;
        KO_TRY(FpApp(skf_, hApplication, ulPINType, &a, &type));
        if (!pulMaxRetryCount || !pulRemainRetryCount)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 isDefault = 0;
        KO_TRY(XSlotGetPinInfo(a->u4AppHandle, type, pulMaxRetryCount, pulRemainRetryCount,
                               &isDefault));
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType, BOOL *pbHas)
{
    SKF_CALL_H("KoSKF_Ex_HasFingerprint", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        if (!pbHas)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u8 ids[kFpListRoom];
        u32 count = 0;
        KO_TRY(FpList(skf_, hApplication, ulPINType, ids, &count));
        // Only the first byte is written, as the caller's flag.
        *reinterpret_cast<u8 *>(pbHas) = count != 0 ? 1 : 0;
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbList)
{
    SKF_CALL_H("KoSKF_Ex_FpEnum", "hApplication", hApplication);
    SKF_ARG("ulPINType = 0x%08X", ulPINType);
    SKF_RUN({
        if (!pbList)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u8 ids[kFpListRoom];
        u32 count = 0;
        memset(pbList, 0, kFpListBytes);
        KO_TRY(FpList(skf_, hApplication, ulPINType, ids, &count));
        for (u32 i = 0; i < count; ++i) {
            if (ids[i] < kFpListBytes)
                pbList[ids[i]] = 1;
        }
        return KO_R_OK;
    });
}

} // extern "C"
