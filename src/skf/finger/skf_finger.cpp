/* Fingerprints as an alternative to a PIN (this product's extensions).
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex, ULONG *pulRetryCount)
{
    SKF_NOT_YET("KoSKF_Ex_FpVerify");
}

u32 KoSKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    SKF_NOT_YET("KoSKF_Ex_FpRegister");
}

u32 KoSKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    SKF_NOT_YET("KoSKF_Ex_FpUnregister");
}

u32 KoSKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                       ULONG *pulRemainRetryCount)
{
    SKF_NOT_YET("KoSKF_Ex_FpGetInfo");
}

u32 KoSKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType, BOOL *pbHas)
{
    SKF_NOT_YET("KoSKF_Ex_HasFingerprint");
}

u32 KoSKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbList)
{
    SKF_NOT_YET("KoSKF_Ex_FpEnum");
}

} // extern "C"
