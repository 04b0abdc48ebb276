/* The 99 SKF_* exports of libKoTokenCore. Each forwards its arguments
 * unchanged to its KoSKF_ implementation, except that the one-byte flags are
 * taken from the low 8 bits of their argument (so 0x100 counts as 0), the
 * two standard key-pair generators make the signature key pair through the
 * extended ones, and the two extra decryption names run the RSA and ECC
 * decryption. */
#define SKF_EXPORT KO_API
#include "ko/base.h"
#include "ko/skf.h"

#include "frame/skf_frame.h"
#include "skf_impl.h"

extern "C" {

// C linkage leaves the parameter types out of the exported name, so a changed parameter list still
// links with programs built earlier and fails only when called. Keep each signature as it is. The
// wait itself blocks its thread until a device event comes.
SKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent)
{
    return KoSKF_WaitForDevEvent(szDevName, pulDevNameLen, pulEvent);
}

// Takes no argument, so it cannot single out one waiter or device. As the wait blocks its own
// thread, this call has to come from another.
SKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent(void) { return KoSKF_CancelWaitForDevEvent(); }

// bPresent chooses between the devices now present and all that are supported. Only its low byte
// counts: 0x101 arrives as 1.
SKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize)
{
    return KoSKF_EnumDev(ko::skf::FlagByte(bPresent), szNameList, pulSize);
}

// The handle written to phDev is what the device-level functions take as hDev, and
// SKF_DisConnectDev ends its use.
SKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev)
{
    return KoSKF_ConnectDev(szName, phDev);
}

SKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) { return KoSKF_DisConnectDev(hDev); }

// Goes by name, not by handle, so a device can be asked about before it is connected.
SKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState)
{
    return KoSKF_GetDevState(szDevName, pulDevState);
}

SKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    return KoSKF_SetLabel(hDev, szLabel);
}

// Fills the packed DEVINFO. A caller with the aligned record must use SKF_GetDevInfoP0 instead,
// since the members lie at other offsets.
SKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo)
{
    return KoSKF_GetDevInfo(hDev, pDevInfo);
}

// The record type is the one difference from SKF_GetDevInfo; SkfDevInfoToP0 shows how the members
// correspond.
SKF_EXPORT ULONG DEVAPI SKF_GetDevInfoP0(DEVHANDLE hDev, DEVINFO_P0 *pDevInfo)
{
    return KoSKF_GetDevInfoP0(hDev, pDevInfo);
}

// ulTimeOut is in milliseconds, with 0xFFFFFFFF for a wait without end. A lock obtained here is
// given back through SKF_UnlockDev on the same handle.
SKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    return KoSKF_LockDev(hDev, ulTimeOut);
}

SKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) { return KoSKF_UnlockDev(hDev); }

// pbCommand goes in with its length by value; pulDataLen is a pointer because it carries the room
// in and the answer's length out.
SKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen,
                                     BYTE *pbData, ULONG *pulDataLen)
{
    return KoSKF_Transmit(hDev, pbCommand, ulCommandLen, pbData, pulDataLen);
}

// No length comes back, so success has to mean that all ulRandomLen bytes were filled.
SKF_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen)
{
    return KoSKF_GenRandom(hDev, pbRandom, ulRandomLen);
}

// pbAuthData is the caller's answer to a challenge, so SKF_GenRandom on the same device comes
// before it.
SKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen)
{
    return KoSKF_DevAuth(hDev, pbAuthData, ulLen);
}

// Only the new key is passed, so the right to change it has to come from an earlier SKF_DevAuth.
// The extended form below carries the old key as well.
SKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen)
{
    return KoSKF_ChangeDevAuthKey(hDev, pbKeyValue, ulKeyLen);
}

// Old and new key have the same types, so a swapped pair compiles; keep the old one first.
SKF_EXPORT ULONG DEVAPI SKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen,
                                                BYTE *pbNewKey, ULONG ulNewKeyLen)
{
    return KoSKF_Ex_ChangeDevAuthKey(hDev, pbOldKey, ulOldKeyLen, pbNewKey, ulNewKeyLen);
}

// Takes ulPINType 0 for the administrator and 1 for the user, the values SkfMapPinType knows. The
// maximum comes before the remaining count, and both are ULONG pointers that the compiler cannot
// tell apart.
SKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                       ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                                       BOOL *pbDefaultPin)
{
    return KoSKF_GetPINInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount,
                            pbDefaultPin);
}

// pulRetryCount is an output: the tries left after a wrong PIN. The PIN has no length argument, so
// it must end in a zero byte.
SKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                      ULONG *pulRetryCount)
{
    return KoSKF_VerifyPIN(hApplication, ulPINType, szPIN, pulRetryCount);
}

// The two PINs are both LPSTR, old before new. A swap would compile and present the new PIN as the
// old one, costing the user a try.
SKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                      LPSTR szNewPin, ULONG *pulRetryCount)
{
    return KoSKF_ChangePIN(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
}

// Has no PIN type: the administrator's PIN is proved and the user's PIN is the one replaced. The
// retry count therefore concerns the administrator's PIN.
SKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                       LPSTR szNewUserPIN, ULONG *pulRetryCount)
{
    return KoSKF_UnblockPIN(hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
}

// Drops the rights gained by PIN checks on this application without closing its handle.
SKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication)
{
    return KoSKF_ClearSecureState(hApplication);
}

// Each PIN is followed by its own retry count, administrator first. Both pairs have the same
// types, so keep this order when touching the call.
SKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                              DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                              HAPPLICATION *phApplication)
{
    return KoSKF_CreateApplication(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                   dwUserPinRetryCount, dwCreateFileRights, phApplication);
}

// szAppName is an output here, a list of names each ended by a zero byte with one more zero at the
// end. In the create, open and delete calls the same parameter is a single input name.
SKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize)
{
    return KoSKF_EnumApplication(hDev, szAppName, pulSize);
}

SKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    return KoSKF_DeleteApplication(hDev, szAppName);
}

// The handle serves the PIN, file and container functions, and SKF_CloseApplication releases it.
SKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                            HAPPLICATION *phApplication)
{
    return KoSKF_OpenApplication(hDev, szAppName, phApplication);
}

SKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication)
{
    return KoSKF_CloseApplication(hApplication);
}

// Read rights come before write rights, both ULONG, so an exchange would compile and open the file
// to the wrong side.
SKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights)
{
    return KoSKF_CreateFile(hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
}

SKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    return KoSKF_DeleteFile(hApplication, szFileName);
}

// Two-call form, as in the other list functions: a null szFileList asks for the size through
// pulSize.
SKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize)
{
    return KoSKF_EnumFiles(hApplication, szFileList, pulSize);
}

SKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                        FILEATTRIBUTE *pFileInfo)
{
    return KoSKF_GetFileInfo(hApplication, szFileName, pFileInfo);
}

// The bytes asked for and the bytes obtained are separate arguments: a read near the end of the
// file can give fewer than ulSize, and pulOutLen tells how many.
SKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                     ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen)
{
    return KoSKF_ReadFile(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
}

// Here the buffer comes before the size, the reverse of SKF_ReadFile. No count comes back, so the
// return code alone reports the outcome.
SKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      BYTE *pbData, ULONG ulSize)
{
    return KoSKF_WriteFile(hApplication, szFileName, ulOffset, pbData, ulSize);
}

// Gives an open container at once, so no SKF_OpenContainer is needed after it.
SKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                            HCONTAINER *phContainer)
{
    return KoSKF_CreateContainer(hApplication, szContainerName, phContainer);
}

// Works by name under the application, while SKF_CloseContainer takes the container's handle and
// deletes nothing.
SKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    return KoSKF_DeleteContainer(hApplication, szContainerName);
}

SKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          HCONTAINER *phContainer)
{
    return KoSKF_OpenContainer(hApplication, szContainerName, phContainer);
}

SKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer)
{
    return KoSKF_CloseContainer(hContainer);
}

// szContainerName receives the whole list of names, not one name.
SKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          ULONG *pulSize)
{
    return KoSKF_EnumContainer(hApplication, szContainerName, pulSize);
}

// Tells whether the container is empty or holds RSA or ECC keys, which a caller needs to know
// before it picks one of the two families of calls.
SKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType)
{
    return KoSKF_GetContainerType(hContainer, pulContainerType);
}

// bSignFlag picks the certificate of the signature pair or of the encryption pair, so one
// container can hold two.
SKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                              ULONG ulCertLen)
{
    return KoSKF_ImportCertificate(hContainer, ko::skf::FlagByte(bSignFlag), pbCert, ulCertLen);
}

// The length is a pointer here and a value in the import, because the caller learns the
// certificate's size from it.
SKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                              ULONG *pulCertLen)
{
    return KoSKF_ExportCertificate(hContainer, ko::skf::FlagByte(bSignFlag), pbCert, pulCertLen);
}

// The fixed 2 lands in the ulKeySpec place of the extended form. Dropping it would move ulBitsLen
// into that place.
SKF_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                          RSAPUBLICKEYBLOB *pBlob)
{
    return KoSKF_Ex_GenRSAKeyPair(hContainer, 2, ulBitsLen, pBlob);
}

// Same fixed key spec as the RSA generator; the two must stay equal for both to fill the same pair
// of the container.
SKF_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                          ECCPUBLICKEYBLOB *pBlob)
{
    return KoSKF_Ex_GenECCKeyPair(hContainer, 2, ulAlgId, pBlob);
}

// Here the caller chooses the pair through ulKeySpec; passing 2 gives exactly what
// SKF_GenRSAKeyPair does.
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec,
                                             ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob)
{
    return KoSKF_Ex_GenRSAKeyPair(hContainer, ulKeySpec, ulBitsLen, pBlob);
}

// ulKeySpec and ulAlgId are both ULONG, key spec first, so an exchange is not caught by the
// compiler.
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB *pBlob)
{
    return KoSKF_Ex_GenECCKeyPair(hContainer, ulKeySpec, ulAlgId, pBlob);
}

// Two layers arrive: pbWrappedKey is the symmetric key under the container's signature public key,
// and pbEncryptedData the RSA private key under that symmetric key with ulSymAlgId. A signature
// pair must therefore exist first.
SKF_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)
{
    return KoSKF_ImportRSAKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                  pbEncryptedData, ulEncryptedDataLen);
}

// No length argument travels, so ulBits and CipherLen inside the blob are the only sizes the
// callee gets. The memory behind the pointer must really hold CipherLen bytes of cipher.
SKF_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                             PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    return KoSKF_ImportECCKeyPair(hContainer, pEnvelopedKeyBlob);
}

// pbBlob is untyped because the container's kind decides whether an RSA or an ECC public blob is
// written; the caller reads it accordingly.
SKF_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                            ULONG *pulBlobLen)
{
    return KoSKF_ExportPublicKey(hContainer, ko::skf::FlagByte(bSignFlag), pbBlob, pulBlobLen);
}

// No key length is passed, so it can come only from ulAlgID. The caller's buffer must hold as many
// bytes as that algorithm's key takes.
SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)
{
    return KoSKF_SetSymmKey(hDev, pbKey, ulAlgID, phKey);
}

// Yields a key handle without exporting the key; the ByHandle functions below can wrap it for a
// receiver later.
SKF_EXPORT ULONG DEVAPI SKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId,
                                           HANDLE *phSessionKey)
{
    return KoSKF_Ex_GenerateKey(hContainer, ulAlgId, phSessionKey);
}

SKF_EXPORT ULONG DEVAPI SKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             HANDLE *phSessionKey)
{
    return KoSKF_Ex_GetSessionKey(hContainer, ulAlgId, phSessionKey);
}

// The key arrives wrapped for this container's encryption pair and leaves as a handle, so the
// plain key is not among the outputs.
SKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey)
{
    return KoSKF_ImportSessionKey(hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
}

// Makes a new session key and gives it out twice: wrapped under pPubKey in pbData, and as a handle
// for local use.
SKF_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                ULONG *pulDataLen, HANDLE *phSessionKey)
{
    return KoSKF_RSAExportSessionKey(hContainer, ulAlgId, pPubKey, pbData, pulDataLen,
                                     phSessionKey);
}

// pData has no size argument, unlike pbData in the RSA form. The caller must provide room for the
// cipher that runs on past the fixed part of the blob.
SKF_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                                                HANDLE *phSessionKey)
{
    return KoSKF_ECCExportSessionKey(hContainer, ulAlgId, pPubKey, pData, phSessionKey);
}

// Wraps a key that already exists, so neither container nor algorithm is named: both are settled
// by hSessionKey.
SKF_EXPORT ULONG DEVAPI SKF_Ex_RSAExportSessionKeyByHandle(HANDLE hSessionKey,
                                                           RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                           ULONG *pulDataLen)
{
    return KoSKF_Ex_RSAExportSessionKeyByHandle(hSessionKey, pPubKey, pbData, pulDataLen);
}

// Like the RSA form, but the room behind pData again has to be known to the caller beforehand.
SKF_EXPORT ULONG DEVAPI SKF_Ex_ECCExportSessionKeyByHandle(HANDLE hSessionKey,
                                                           ECCPUBLICKEYBLOB *pPubKey,
                                                           PECCCIPHERBLOB pData)
{
    return KoSKF_Ex_ECCExportSessionKeyByHandle(hSessionKey, pPubKey, pData);
}

// The parameter block is passed by value, where SKF_MacInit takes a pointer. The running state
// belongs to hKey, since the later calls get no other handle.
SKF_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return KoSKF_EncryptInit(hKey, EncryptParam);
}

// One call for a whole message after SKF_EncryptInit. Its signature equals that of
// SKF_EncryptUpdate, so forwarding to the wrong one would compile.
SKF_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                    BYTE *pbEncryptedData, ULONG *pulEncryptedLen)
{
    return KoSKF_Encrypt(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

// Takes one piece of a longer message. The output can be shorter than the input, because an
// incomplete block waits for the next piece or for the final call.
SKF_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                          BYTE *pbEncryptedData, ULONG *pulEncryptedLen)
{
    return KoSKF_EncryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

// Has no input: it closes the sequence and puts out what the updates held back, padding included.
SKF_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData,
                                         ULONG *pulEncryptedDataLen)
{
    return KoSKF_EncryptFinal(hKey, pbEncryptedData, pulEncryptedDataLen);
}

// Must get the same IV and padding type as the encryption did, or the plaintext comes out wrong.
SKF_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return KoSKF_DecryptInit(hKey, DecryptParam);
}

SKF_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                    BYTE *pbData, ULONG *pulDataLen)
{
    return KoSKF_Decrypt(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// The cipher is the input here, so the buffers stand in the reverse roles of SKF_EncryptUpdate.
SKF_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                          BYTE *pbData, ULONG *pulDataLen)
{
    return KoSKF_DecryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

// The last part of the plaintext appears only here, so a caller that stops after the updates can
// lose its end.
SKF_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData,
                                         ULONG *pulDecryptedDataLen)
{
    return KoSKF_DecryptFinal(hKey, pbDecryptedData, pulDecryptedDataLen);
}

// Unlike encryption, this makes a handle of its own: the later MAC calls take hMac, not hKey, and
// SKF_CloseHandle releases it.
SKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac)
{
    return KoSKF_MacInit(hKey, pMacParam, phMac);
}

SKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                                ULONG *pulMacLen)
{
    return KoSKF_Mac(hMac, pbData, ulDataLen, pbMacData, pulMacLen);
}

// No output pointer: the pieces only feed the running MAC, and the value comes from SKF_MacFinal.
SKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen)
{
    return KoSKF_MacUpdate(hMac, pbData, ulDataLen);
}

SKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen)
{
    return KoSKF_MacFinal(hMac, pbMacData, pulMacDataLen);
}

// pPubKey and pucID matter for SM3 ahead of an SM2 signature, where a value made from the signer's
// ID and public key is hashed before the message. For a plain digest ulIDLen is 0.
SKF_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                                       unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash)
{
    return KoSKF_DigestInit(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash);
}

// Digests a whole message in one step; SKF_DigestUpdate and SKF_DigestFinal do the same in pieces
// on the same handle.
SKF_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                                   ULONG *pulHashLen)
{
    return KoSKF_Digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen);
}

SKF_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen)
{
    return KoSKF_DigestUpdate(hHash, pbData, ulDataLen);
}

SKF_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen)
{
    return KoSKF_DigestFinal(hHash, pHashData, pulHashLen);
}

// The algorithm word comes before the container, against the habit of the other signing calls, so
// take care when copying a call from one to another.
SKF_EXPORT ULONG DEVAPI SKF_SignData(ULONG ulAlgId, HCONTAINER hContainer, BYTE *pbData,
                                     ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen)
{
    return KoSKF_SignData(ulAlgId, hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}

SKF_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                        BYTE *pbSignature, ULONG *pulSignLen)
{
    return KoSKF_RSASignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}

// Takes a hash handle in place of bytes, so the caller passes no digest and no digest length.
SKF_EXPORT ULONG DEVAPI SKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                                        BYTE *pbSignature, ULONG *pulSignLen)
{
    return KoSKF_RSASignHash(hContainer, ko::skf::FlagByte(bSign), hHash, pbSignature, pulSignLen);
}

// pbDigest is the finished digest, not the message; for SM2 that is the SM3 value with the
// signer's ID already worked in.
SKF_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                                        PECCSIGNATUREBLOB pSignature)
{
    return KoSKF_ECCSignData(hContainer, pbDigest, ulDigestLen, pSignature);
}

// The ECC twin of SKF_RSASignHash. The signature needs no length pointer because ECCSIGNATUREBLOB
// has a fixed size.
SKF_EXPORT ULONG DEVAPI SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash,
                                        PECCSIGNATUREBLOB pSignature)
{
    return KoSKF_ECCSignHash(hContainer, ko::skf::FlagByte(bSign), hHash, pSignature);
}

SKF_EXPORT ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BOOL bSign, BYTE *pbIn, ULONG ulInLen,
                                       BYTE *pbOut, ULONG *pulOutLen)
{
    return KoSKF_RSADecrypt(hContainer, ko::skf::FlagByte(bSign), pbIn, ulInLen, pbOut, pulOutLen);
}

// The flag is fixed at 0, so this equals SKF_RSADecrypt called with a bSign of 0 or 0x100.
SKF_EXPORT ULONG DEVAPI SKF_Ex_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen,
                                                BYTE *pbOut, ULONG *pulOutLen)
{
    return KoSKF_RSADecrypt(hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen);
}

// The cipher's length is inside pCipherText; pulPlainTextLen concerns the output alone.
SKF_EXPORT ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSign,
                                       PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                       ULONG *pulPlainTextLen)
{
    return KoSKF_ECCDecrypt(hContainer, ko::skf::FlagByte(bSign), pCipherText, pbPlainText,
                            pulPlainTextLen);
}

// Same target and same arguments as SKF_ECCDecrypt, so a change to one call belongs in the other
// too.
SKF_EXPORT ULONG DEVAPI SKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, BOOL bSign,
                                             PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                             ULONG *pulPlainTextLen)
{
    return KoSKF_ECCDecrypt(hContainer, ko::skf::FlagByte(bSign), pCipherText, pbPlainText,
                            pulPlainTextLen);
}

// The public key comes from the caller, so a device handle is enough and no container has to be
// open.
SKF_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                      BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                      ULONG ulSignLen)
{
    return KoSKF_RSAVerify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
}

// The signature is a fixed-size blob here, hence no ulSignLen as in the RSA form.
SKF_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                      BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return KoSKF_ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// The cipher is written behind the fixed part of pCipherText and no room is stated, so the caller
// sizes the blob from ulPlainTextLen beforehand.
SKF_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                          BYTE *pbPlainText, ULONG ulPlainTextLen,
                                          PECCCIPHERBLOB pCipherText)
{
    return KoSKF_ExtECCEncrypt(hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
}

// The private key is handed in as a blob, so its plain value is in the caller's memory, and wiping
// it is the caller's task.
SKF_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                          PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                          ULONG *pulPlainTextLen)
{
    return KoSKF_ExtECCDecrypt(hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
}

SKF_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                       BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    return KoSKF_ExtECCSign(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature);
}

// Has the parameters of SKF_ECCVerify but a different target; the two are not aliases.
SKF_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                         BYTE *pbData, ULONG ulDataLen,
                                         PECCSIGNATUREBLOB pSignature)
{
    return KoSKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

// Input and output lengths are separate: the first by value, the second a pointer for room in and
// length out.
SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                                  BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                                  ULONG *pulOutputLen)
{
    return KoSKF_ExtRSAPubKeyOperation(hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                                       pulOutputLen);
}

SKF_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                                  BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                                  ULONG *pulOutputLen)
{
    return KoSKF_ExtRSAPriKeyOperation(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput,
                                       pulOutputLen);
}

// The blob is the private one, which begins with the public part, so the whole pair goes back to
// the caller.
SKF_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob)
{
    return KoSKF_GenExtRSAKey(hDev, ulBitsLen, pBlob);
}

// First step of the initiator: pTempECCPubKeyBlob is an output to send to the other side, and the
// agreement handle must be kept for SKF_GenerateKeyWithECC.
SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                         ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                         BYTE *pbID, ULONG ulIDLen,
                                                         HANDLE *phAgreementHandle)
{
    return KoSKF_GenerateAgreementDataWithECC(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID,
                                              ulIDLen, phAgreementHandle);
}

// Second step of the initiator. Both public blobs and pbID now belong to the responder and are
// inputs; the initiator's own values come with the agreement handle.
SKF_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                               ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                               ULONG ulIDLen, HANDLE *phKeyHandle)
{
    return KoSKF_GenerateKeyWithECC(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                                    ulIDLen, phKeyHandle);
}

// The responder does its part in one call. The two sponsor blobs and pbSponsorID are the
// initiator's, pTempECCPubKeyBlob is an output to send back, and pbID is the responder's own.
// Three blobs and two ID pairs share their types, so only the order keeps them apart.
SKF_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
    ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle)
{
    return KoSKF_GenerateAgreementDataAndKeyWithECC(
        hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob,
        pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
}

// bIndex is a BYTE, so a larger number is cut at the caller's side: 256 arrives as 0.
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpVerify(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex,
                                        ULONG *pulRetryCount)
{
    return KoSKF_Ex_FpVerify(hApplication, ulPINType, bIndex, pulRetryCount);
}

SKF_EXPORT ULONG DEVAPI SKF_Ex_FpRegister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    return KoSKF_Ex_FpRegister(hApplication, ulPINType, bIndex);
}

SKF_EXPORT ULONG DEVAPI SKF_Ex_FpUnregister(HAPPLICATION hApplication, ULONG ulPINType, BYTE bIndex)
{
    return KoSKF_Ex_FpUnregister(hApplication, ulPINType, bIndex);
}

// Same counters and order as SKF_GetPINInfo, without the default-PIN flag.
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpGetInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                         ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount)
{
    return KoSKF_Ex_FpGetInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount);
}

SKF_EXPORT ULONG DEVAPI SKF_Ex_HasFingerprint(HAPPLICATION hApplication, ULONG ulPINType,
                                              BOOL *pbHas)
{
    return KoSKF_Ex_HasFingerprint(hApplication, ulPINType, pbHas);
}

// pbList comes without a size, so its room is a fixed agreement between the caller and
// KoSKF_Ex_FpEnum.
SKF_EXPORT ULONG DEVAPI SKF_Ex_FpEnum(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbList)
{
    return KoSKF_Ex_FpEnum(hApplication, ulPINType, pbList);
}

// For the plain HANDLE objects: session keys, digests, MACs and key agreements. Devices,
// applications and containers have closing functions of their own.
SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) { return KoSKF_CloseHandle(hHandle); }

} // extern "C"
