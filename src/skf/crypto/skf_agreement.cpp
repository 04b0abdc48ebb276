/* SM2 key agreement with a container's exchange key pair.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                       ULONG ulIDLen, HANDLE *phAgreementHandle)
{
    SKF_NOT_YET("KoSKF_GenerateAgreementDataWithECC");
}

u32 KoSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                             HANDLE *phKeyHandle)
{
    SKF_NOT_YET("KoSKF_GenerateKeyWithECC");
}

u32 KoSKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                             ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen,
                                             HANDLE *phKeyHandle)
{
    SKF_NOT_YET("KoSKF_GenerateAgreementDataAndKeyWithECC");
}

} // extern "C"
