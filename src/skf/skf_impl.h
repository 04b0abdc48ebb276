/* The implementations behind the SKF_* exports: each export forwards its
 * arguments to the KoSKF_ function of the same name (the one-byte flags
 * already taken from their low 8 bits). */
#pragma once

#include "ko/skf.h"
#include "ko/base.h"

/* These declarations take a caller from a device down to a single operation. KoSKF_ConnectDev
   yields a device handle, KoSKF_OpenApplication an application handle under it,
   KoSKF_OpenContainer a container handle under that, and the key, MAC, digest and agreement calls
   give handles for work in progress. Results come back through pointers, because the u32 return
   value is kept for the status. A handle has to be obtained before the calls that take it, and
   given back through the close call for its kind. */
KO_BEGIN_DECLS
u32 KoSKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* It takes no argument, so a caller cannot name one particular wait to cancel. It is meant to be
   called from another thread while KoSKF_WaitForDevEvent blocks. */
u32 KoSKF_CancelWaitForDevEvent(void);
/* Flags arrive here already cut to 8 bits, so an exported call given 0x100 reaches this function
   as 0, which is false. SKF name lists are runs of NUL-terminated strings closed by one extra NUL:
   "A" and "BC" need 2 + 3 + 1 = 6 bytes. */
u32 KoSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
u32 KoSKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
u32 KoSKF_DisConnectDev(DEVHANDLE hDev);
u32 KoSKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
u32 KoSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
u32 KoSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
/* No buffer size is passed here or to KoSKF_GetDevInfo, so the structure type is the only
   statement of how much memory the caller owns. Casting one layout to the other would hide a size
   mismatch. */
u32 KoSKF_GetDevInfoP0(DEVHANDLE hDev, DEVINFO_P0 *pDevInfo);
u32 KoSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
u32 KoSKF_UnlockDev(DEVHANDLE hDev);
u32 KoSKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                   ULONG *pulDataLen);
/* The length is passed by value, so the caller must own ulRandomLen writable bytes and gets no
   separate count back. */
u32 KoSKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
u32 KoSKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
u32 KoSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
/* Unlike KoSKF_ChangeDevAuthKey, this form also takes the old key. Each key carries its own
   length, so the two lengths must stay paired with their buffers. */
u32 KoSKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen, BYTE *pbNewKey,
                              ULONG ulNewKeyLen);
u32 KoSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                     ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
u32 KoSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount);
u32 KoSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG *pulRetryCount);
/* There is no PIN type argument because the roles are fixed by position: the administrator PIN
   authorises the call and the user PIN is replaced. */
u32 KoSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG *pulRetryCount);
u32 KoSKF_ClearSecureState(HAPPLICATION hApplication);
/* The two retry limits are separate, each following the PIN it governs. Both are DWORDs, so the
   compiler will not notice if they are swapped with each other or with the file rights. */
u32 KoSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                            DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                            DWORD dwCreateFileRights, HAPPLICATION *phApplication);
u32 KoSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
u32 KoSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
u32 KoSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
u32 KoSKF_CloseApplication(HAPPLICATION hApplication);
u32 KoSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights);
u32 KoSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
u32 KoSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
u32 KoSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo);
/* ulSize is the amount asked for and pulOutLen reports the amount delivered, so the caller should
   use the latter when consuming the data. */
u32 KoSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE *pbOutData, ULONG *pulOutLen);
/* No written count is returned, so the status is the caller's only report on the write. */
u32 KoSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                    ULONG ulSize);
u32 KoSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER *phContainer);
u32 KoSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
u32 KoSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
u32 KoSKF_CloseContainer(HCONTAINER hContainer);
u32 KoSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
u32 KoSKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* In SKF a container can hold a signing and an encryption key pair; a true bSignFlag selects the
   signing side and false the encryption side. The import and the later export must use the same
   value to reach the same certificate. */
u32 KoSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen);
u32 KoSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen);
u32 KoSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen,
                           RSAPUBLICKEYBLOB *pBlob);
u32 KoSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                           ECCPUBLICKEYBLOB *pBlob);
u32 KoSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
u32 KoSKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
u32 KoSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen);
/* No key length is passed, so the number of bytes at pbKey has to follow from ulAlgID. A 128-bit
   cipher, for example, needs 128 / 8 = 16 readable bytes. */
u32 KoSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
/* This yields only a key handle and no wrapped key. The ByHandle exports below take such a handle,
   so creating a key and wrapping it for a recipient can be separate steps. */
u32 KoSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey);
u32 KoSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey);
u32 KoSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                           ULONG ulWrapedLen, HANDLE *phKey);
u32 KoSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey,
                              BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey);
/* Creates the session key and wraps it in one call. The SKF cipher blob ends in a one-byte array
   that the ciphertext runs past, so the caller allocates extra: a 16-byte key needs 15 bytes
   beyond the declared array. */
u32 KoSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                              PECCCIPHERBLOB pData, HANDLE *phSessionKey);
/* No container is passed, since the session key comes from its handle and the recipient's public
   key from the caller. */
u32 KoSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey,
                                         BYTE *pbData, ULONG *pulDataLen);
u32 KoSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey,
                                         PECCCIPHERBLOB pData);
/* The cipher parameters are passed by value here and in KoSKF_DecryptInit, but by pointer in
   KoSKF_MacInit. Init comes first, followed either by one KoSKF_Encrypt or by a run of
   KoSKF_EncryptUpdate calls ended by KoSKF_EncryptFinal. */
u32 KoSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
u32 KoSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                  ULONG *pulEncryptedLen);
u32 KoSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                        ULONG *pulEncryptedLen);
u32 KoSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
u32 KoSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
u32 KoSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                  ULONG *pulDataLen);
u32 KoSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                        ULONG *pulDataLen);
u32 KoSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
/* Unlike the cipher Init calls, which go on using the key handle, this returns a separate MAC
   handle. The later MAC calls take that handle, not hKey. */
u32 KoSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
u32 KoSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen);
u32 KoSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
u32 KoSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);
/* The public key and ID serve SM3 hashing for an SM2 signature, where a value derived from the
   signer's ID and key is hashed before the message. They must therefore be supplied at Init, ahead
   of any data. */
u32 KoSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                     ULONG ulIDLen, HANDLE *phHash);
u32 KoSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
u32 KoSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
u32 KoSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
/* The algorithm comes before the container here, while the other container calls put the container
   first. */
u32 KoSKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                   BYTE *pbSignature, ULONG *pulSignLen);
u32 KoSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                      ULONG *pulSignLen);
/* Takes a hash handle instead of bytes, and bSign chooses which of the container's key pairs is
   used. */
u32 KoSKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, BYTE *pbSignature,
                      ULONG *pulSignLen);
/* The input is a digest, not the message, so the caller hashes first. The signature has no length
   argument because its blob is a fixed structure. */
u32 KoSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                      PECCSIGNATUREBLOB pSignature);
u32 KoSKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                      PECCSIGNATUREBLOB pSignature);
u32 KoSKF_RSADecrypt(HCONTAINER hContainer, BOOL bSign, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                     ULONG *pulOutLen);
u32 KoSKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSign, PECCCIPHERBLOB pCipherText,
                     BYTE *pbPlainText, ULONG *pulPlainTextLen);
u32 KoSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    BYTE *pbSignature, ULONG ulSignLen);
u32 KoSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature);
/* The caller sizes pCipherText for the plaintext: SM2 ciphertext data is as long as its input, so
   100 bytes need 99 beyond the blob's one-byte array. */
u32 KoSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
u32 KoSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                        PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen);
u32 KoSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
u32 KoSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
u32 KoSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
/* The private key comes from the caller's memory rather than a container, so its lifetime and
   erasure remain the caller's responsibility. */
u32 KoSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
u32 KoSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
/* First step of the sponsor's side of key agreement. The temporary public key and ID go to the
   other party, and the returned handle must be kept for KoSKF_GenerateKeyWithECC. */
u32 KoSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                       ULONG ulIDLen, HANDLE *phAgreementHandle);
/* Finishes the sponsor's side, using the responder's permanent key, temporary key and ID. Swapping
   the two key blobs still compiles, as their types are the same. */
u32 KoSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                             HANDLE *phKeyHandle);
/* The responder does its whole part in one call: the sponsor's two keys are inputs, while
   pTempECCPubKeyBlob receives the responder's own temporary key to send back. The responder's ID
   precedes the sponsor's, and reversing them would make the two sides derive different keys. */
u32 KoSKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                             ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen,
                                             HANDLE *phKeyHandle);
u32 KoSKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex,
                      ULONG *pulRetryCount);
u32 KoSKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex);
u32 KoSKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex);
u32 KoSKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                       ULONG *pulRemainRetryCount);
u32 KoSKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType, BOOL *pbHas);
/* pbList has no accompanying length, so the caller cannot state its capacity and must know the
   required size beforehand. */
u32 KoSKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbList);
/* Meant for key, MAC, digest and agreement handles. Devices, applications and containers have
   their own closing calls above. */
u32 KoSKF_CloseHandle(HANDLE hHandle);
KO_END_DECLS
