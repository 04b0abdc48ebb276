/* Operations on keys the caller gives as blobs, in the library.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    BYTE *pbSignature, ULONG ulSignLen)
{
    SKF_NOT_YET("KoSKF_RSAVerify");
}

u32 KoSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature)
{
    SKF_NOT_YET("KoSKF_ECCVerify");
}

u32 KoSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText)
{
    SKF_NOT_YET("KoSKF_ExtECCEncrypt");
}

u32 KoSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                        PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    SKF_NOT_YET("KoSKF_ExtECCDecrypt");
}

u32 KoSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    SKF_NOT_YET("KoSKF_ExtECCSign");
}

u32 KoSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    SKF_NOT_YET("KoSKF_ExtECCVerify");
}

u32 KoSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    SKF_NOT_YET("KoSKF_ExtRSAPubKeyOperation");
}

u32 KoSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    SKF_NOT_YET("KoSKF_ExtRSAPriKeyOperation");
}

u32 KoSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob)
{
    SKF_NOT_YET("KoSKF_GenExtRSAKey");
}

} // extern "C"
