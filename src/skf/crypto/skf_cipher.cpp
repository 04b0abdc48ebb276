/* Encryption, decryption and MAC with a session key.
 * Not built yet: each answers SAR_NOTSUPPORTYETERR through the frame. */
#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

u32 KoSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    SKF_NOT_YET("KoSKF_EncryptInit");
}

u32 KoSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                  ULONG *pulEncryptedLen)
{
    SKF_NOT_YET("KoSKF_Encrypt");
}

u32 KoSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                        ULONG *pulEncryptedLen)
{
    SKF_NOT_YET("KoSKF_EncryptUpdate");
}

u32 KoSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen)
{
    SKF_NOT_YET("KoSKF_EncryptFinal");
}

u32 KoSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    SKF_NOT_YET("KoSKF_DecryptInit");
}

u32 KoSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                  ULONG *pulDataLen)
{
    SKF_NOT_YET("KoSKF_Decrypt");
}

u32 KoSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                        ULONG *pulDataLen)
{
    SKF_NOT_YET("KoSKF_DecryptUpdate");
}

u32 KoSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
{
    SKF_NOT_YET("KoSKF_DecryptFinal");
}

u32 KoSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac)
{
    SKF_NOT_YET("KoSKF_MacInit");
}

u32 KoSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen)
{
    SKF_NOT_YET("KoSKF_Mac");
}

u32 KoSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) { SKF_NOT_YET("KoSKF_MacUpdate"); }

u32 KoSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen)
{
    SKF_NOT_YET("KoSKF_MacFinal");
}

} // extern "C"
