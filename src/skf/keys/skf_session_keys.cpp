/* Session keys: made, imported, found and exported.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)
{
    SKF_NOT_YET("KoSKF_SetSymmKey");
}

u32 KoSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey)
{
    SKF_NOT_YET("KoSKF_Ex_GenerateKey");
}

u32 KoSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey)
{
    SKF_NOT_YET("KoSKF_Ex_GetSessionKey");
}

u32 KoSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                           ULONG ulWrapedLen, HANDLE *phKey)
{
    SKF_NOT_YET("KoSKF_ImportSessionKey");
}

u32 KoSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey,
                              BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey)
{
    SKF_NOT_YET("KoSKF_RSAExportSessionKey");
}

u32 KoSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                              PECCCIPHERBLOB pData, HANDLE *phSessionKey)
{
    SKF_NOT_YET("KoSKF_ECCExportSessionKey");
}

u32 KoSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey,
                                         BYTE *pbData, ULONG *pulDataLen)
{
    SKF_NOT_YET("KoSKF_Ex_RSAExportSessionKeyByHandle");
}

u32 KoSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey,
                                         PECCCIPHERBLOB pData)
{
    SKF_NOT_YET("KoSKF_Ex_ECCExportSessionKeyByHandle");
}

} // extern "C"
