/* Signatures and decryption with a container's private key.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                   BYTE *pbSignature, ULONG *pulSignLen)
{
    SKF_NOT_YET("KoSKF_SignData");
}

u32 KoSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                      ULONG *pulSignLen)
{
    SKF_NOT_YET("KoSKF_RSASignData");
}

u32 KoSKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, BYTE *pbSignature,
                      ULONG *pulSignLen)
{
    SKF_NOT_YET("KoSKF_RSASignHash");
}

u32 KoSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                      PECCSIGNATUREBLOB pSignature)
{
    SKF_NOT_YET("KoSKF_ECCSignData");
}

u32 KoSKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, PECCSIGNATUREBLOB pSignature)
{
    SKF_NOT_YET("KoSKF_ECCSignHash");
}

u32 KoSKF_RSADecrypt(HCONTAINER hContainer, BOOL bSign, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                     ULONG *pulOutLen)
{
    SKF_NOT_YET("KoSKF_RSADecrypt");
}

u32 KoSKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSign, PECCCIPHERBLOB pCipherText,
                     BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    SKF_NOT_YET("KoSKF_ECCDecrypt");
}

} // extern "C"
