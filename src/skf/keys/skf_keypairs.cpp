/* Key pairs of a container: generation, import of enveloped key pairs and
 * export of public keys.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen,
                           RSAPUBLICKEYBLOB *pBlob)
{
    SKF_NOT_YET("KoSKF_Ex_GenRSAKeyPair");
}

u32 KoSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                           ECCPUBLICKEYBLOB *pBlob)
{
    SKF_NOT_YET("KoSKF_Ex_GenECCKeyPair");
}

u32 KoSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)
{
    SKF_NOT_YET("KoSKF_ImportRSAKeyPair");
}

u32 KoSKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    SKF_NOT_YET("KoSKF_ImportECCKeyPair");
}

u32 KoSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen)
{
    SKF_NOT_YET("KoSKF_ExportPublicKey");
}

} // extern "C"
