/* Slot operations whose token paths are not built yet: each answers "not
 * supported" so that the table and the forwarders are complete. */
#include "slot_frame.h"

namespace {

// Logs the name and returns the one fixed code. The file and line in the log are this helper's for
// each caller, so only the name tells the operations apart; it is typed by hand and must follow a
// rename. No transaction is begun and no argument is read, so a bad handle or a null pointer gets
// the same answer as a good one.
u32 NotBuilt(const char *name)
{
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name, KO_R_SLOT_UNSUPPORTED);
    return KO_R_SLOT_UNSUPPORTED;
}

} // namespace

extern "C" {

// *pu4CntHandle is left as it was, so a caller must test the result before using the handle.
u32 SlotCntFind(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NotBuilt("SlotCntFind");
}
u32 SlotCntCreate(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NotBuilt("SlotCntCreate");
}
// Neither the handle nor the flag is looked at, and no container is removed.
u32 SlotCntDelete(u32 u4CntHandle, u32 u4DeleteFlag) { return NotBuilt("SlotCntDelete"); }
// *pu4Count is not set to 0. A caller that passed room for 16 still finds 16 there, which must not
// be taken for 16 handles.
u32 SlotCntList(u32 u4AppHandle, u32 *pu4CntHandleList, u32 *pu4Count)
{
    return NotBuilt("SlotCntList");
}
// Algorithm and key size are not examined, so the refusal says nothing about whether that pair
// would be acceptable.
u32 SlotCntGenKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits, u32 u4KeyPairUseLimit)
{
    return NotBuilt("SlotCntGenKey");
}
u32 SlotCntWriteCert(u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    return NotBuilt("SlotCntWriteCert");
}
// A first call with a null buffer to learn the size is refused as well and leaves *pu4CertLen
// alone, so the caller must stop there and not allocate from it.
u32 SlotCntReadCert(u32 u4CntHandle, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    return NotBuilt("SlotCntReadCert");
}
// The structure is not cleared; its fields keep what the caller had in them.
u32 SlotCntGetInfo(u32 u4CntHandle, BlkCntAttrTag *pblkCntAttr)
{
    return NotBuilt("SlotCntGetInfo");
}
u32 SlotCntReadPubKey(u32 u4CntHandle, u32 u4KeySpec, BlkAsymKey2048Tag *pblkPubKey)
{
    return NotBuilt("SlotCntReadPubKey");
}
u32 SlotCntReadEncryptedPubKey(u32 u4AppHandle, const u32 *pu4KeyList, const void *pParam,
                               u8 *pu1Out, u32 *pu4OutLen)
{
    return NotBuilt("SlotCntReadEncryptedPubKey");
}
u32 SlotCntWritePubKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return NotBuilt("SlotCntWritePubKey");
}
// The private key is neither read nor copied here, so the caller's structure is the only copy this
// call involves.
u32 SlotCntWritePriKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return NotBuilt("SlotCntWritePriKey");
}
// Nothing is kept between calls, so a first part and a final part are refused alike and there is
// no begun operation to end.
u32 SlotCntEnc(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    return NotBuilt("SlotCntEnc");
}
u32 SlotCntDec(u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen,
               u8 *pu1Out, u32 *pu4OutLen)
{
    return NotBuilt("SlotCntDec");
}
u32 SlotCntSignHash(u32 u4CntHandle, u32 u4KeySpec, u32 u4HashHandle, u8 *pu1Sig, u32 *pu4SigLen)
{
    return NotBuilt("SlotCntSignHash");
}
// The answer is no verdict on the signature. A caller has to keep it apart from a mismatch.
u32 SlotVerifySignHash(u32 u4SlotId, const BlkAsymKey2048Tag *pblkPubKey, u32 u4HashHandle,
                       const u8 *pu1Sig, u32 u4SigLen)
{
    return NotBuilt("SlotVerifySignHash");
}
// No hash object is made, so after this answer there is no handle to feed, read or release.
u32 SlotHashInit(u32 u4SlotId, u32 u4HashAlgId, u32 *pu4HashHandle)
{
    return NotBuilt("SlotHashInit");
}
u32 SlotHashData(u32 u4HashHandle, const u8 *pu1Data, u32 u4DataLen, u32 u4FinalFlag)
{
    return NotBuilt("SlotHashData");
}
u32 SlotHashGetValue(u32 u4HashHandle, u8 *pu1Value, u32 *pu4ValueLen)
{
    return NotBuilt("SlotHashGetValue");
}
u32 SlotHashSetValue(u32 u4HashHandle, const u8 *pu1Value) { return NotBuilt("SlotHashSetValue"); }
u32 SlotHashGetDataType(u32 u4HashHandle, u32 *pu4HashDataType)
{
    return NotBuilt("SlotHashGetDataType");
}
// Frees nothing. The hash objects on a slot's record are released with its list when the slot is
// torn down, not through this call.
u32 SlotHashRelease(u32 u4HashHandle) { return NotBuilt("SlotHashRelease"); }
u32 SlotFileCreate(u32 u4SlotId, const void *pFileAttr, u32 *pu4FileHandle)
{
    return NotBuilt("SlotFileCreate");
}
u32 SlotFileDelete(u32 u4AppHandle, u32 u4FileHandle) { return NotBuilt("SlotFileDelete"); }
// Finds by a 16-bit file id on the slot, where SlotFileFindEx takes a name under an application.
u32 SlotFileFind(u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle)
{
    return NotBuilt("SlotFileFind");
}
u32 SlotFileGetAttr(u32 u4SlotId, u32 u4FileHandle, void *pFileAttr)
{
    return NotBuilt("SlotFileGetAttr");
}
// The signature has no output for a length read, so the result is the caller's only sign that
// pu1Buf was not filled.
u32 SlotFileRead(u32 u4AppHandle, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4ReadSize)
{
    return NotBuilt("SlotFileRead");
}
u32 SlotFileWrite(u32 u4AppHandle, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset,
                  u32 u4WriteSize)
{
    return NotBuilt("SlotFileWrite");
}
// This form has no key spec. SlotCntEnvImportAsymKeyWithKeySpec adds one, and
// SlotCntEnvImportAsymKey2 also changes the public key's type.
u32 SlotCntEnvImportAsymKey(u32 u4CntHandle, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,
                            const BlkAsymKey2048Tag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKey");
}
u32 SlotObjectRead(u32 u4AppHandle, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len)
{
    return NotBuilt("SlotObjectRead");
}
u32 SlotObjectWrite(u32 u4AppHandle, u32 u4ObjectId, const u8 *pu1Data, u32 u4ObjectAttrLen)
{
    return NotBuilt("SlotObjectWrite");
}
u32 SlotFileCreateViaName(u32 u4SlotId, const char *szFileName, u32 u4FileSize, u32 u4FileType,
                          u32 *pu4FileHandle)
{
    return NotBuilt("SlotFileCreateViaName");
}
u32 SlotFileEnum(u32 u4SlotId, u32 u4FileType, u32 *pu4FileHandleList, u32 *pu4Count)
{
    return NotBuilt("SlotFileEnum");
}
u32 SlotFileGetName(u32 u4AppHandle, u32 u4FileHandle, char *pcName, u32 *pu4Len)
{
    return NotBuilt("SlotFileGetName");
}
u32 SlotObjectList(u32 u4AppHandle, EnBool bPrivate, u32 *pu4ObjectIdList, u32 *pu4Count)
{
    return NotBuilt("SlotObjectList");
}
u32 SlotObjectCreate(u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectAttrLen, u32 *pu4ObjectId)
{
    return NotBuilt("SlotObjectCreate");
}
u32 SlotObjectDelete(u32 u4AppHandle, u32 u4ObjectId) { return NotBuilt("SlotObjectDelete"); }
u32 SlotObjectGetKeyPairId(u32 u4CntHandle, u32 u4KeySpec, u32 *pu4ObjectIdPubKey,
                           u32 *pu4ObjectIdPriKey, u32 *pu4ObjectIdCert)
{
    return NotBuilt("SlotObjectGetKeyPairId");
}
u32 SlotCntGetDevSignature(u32 u4CntHandle, u32 u4KeySpec, BlkDevSignatureTag *pblkDevSignature)
{
    return NotBuilt("SlotCntGetDevSignature");
}
// *pu4Match is not written: a caller that set it to 1 beforehand would read a match unless it
// tests the result first.
u32 SlotCntCheckKeypairMatch(u32 u4CntHandle, u32 u4KeySpec, u32 *pu4Match)
{
    return NotBuilt("SlotCntCheckKeypairMatch");
}
u32 SlotSelectFile(u32 u4SlotId, u16 u2FileId) { return NotBuilt("SlotSelectFile"); }
u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                                       const BlkEnvelopedKeyTag *pblkEnvKey,
                                       const BlkAsymKey2048Tag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKeyWithKeySpec");
}
// The PINs are not read, and only the operation's name goes to the log.
u32 SlotAppCreate(u32 u4SlotId, const char *szAppName, const u8 *pu1SoPin, u32 u4SoPinLen,
                  u32 u4SoPinRetry, const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry,
                  u32 u4CreateFileRights, u32 *pu4AppHandle)
{
    return NotBuilt("SlotAppCreate");
}
u32 SlotAppEnum(u32 u4SlotId, char *pcAppList, u32 *pu4Len) { return NotBuilt("SlotAppEnum"); }
u32 SlotAppDelete(u32 u4SlotId, const char *szAppName) { return NotBuilt("SlotAppDelete"); }
// Gives out no handle, so SlotAppClose has nothing from here to close.
u32 SlotAppOpen(u32 u4SlotId, const char *szAppName, u32 *pu4AppHandle)
{
    return NotBuilt("SlotAppOpen");
}
u32 SlotAppClose(u32 u4AppHandle) { return NotBuilt("SlotAppClose"); }
u32 SlotAppGetInfo(u32 u4AppHandle, BlkAppInfoTag *pblkAppInfo)
{
    return NotBuilt("SlotAppGetInfo");
}
u32 SlotCntListName(u32 u4AppHandle, char *pcCntNameList, u32 *pu4Len)
{
    return NotBuilt("SlotCntListName");
}
u32 SlotFileCreateViaNameEx(u32 u4AppHandle, const char *szFileName, u32 u4FileSize,
                            u32 u4Readrights, u32 u4Writerights, u32 *pu4FileHandle)
{
    return NotBuilt("SlotFileCreateViaNameEx");
}
u32 SlotFileGetAttrEx(u32 u4AppHandle, u32 u4FileHandle, void *pFileAttr)
{
    return NotBuilt("SlotFileGetAttrEx");
}
u32 SlotFileFindEx(u32 u4AppHandle, const char *szFileName, u32 *pu4FileHandle)
{
    return NotBuilt("SlotFileFindEx");
}
u32 SlotFileEnumName(u32 u4AppHandle, char *pcFileNameList, u32 *pu4Len)
{
    return NotBuilt("SlotFileEnumName");
}
u32 SlotObjectFilter(u32 u4AppHandle, u32 u4ObjectType, u32 *pu4ObjectIdList, u32 *pu4Count)
{
    return NotBuilt("SlotObjectFilter");
}
u32 SlotObjectGetCntHandle(u32 u4AppHandle, u32 u4ObjectId, u32 *pu4CntHandle, u32 *pu4KeySpec)
{
    return NotBuilt("SlotObjectGetCntHandle");
}
// Takes BlkAsymKeyTag where SlotCntReadPubKey takes BlkAsymKey2048Tag; the caller's structure
// decides which of the two to call.
u32 SlotCntReadPubKey2(u32 u4CntHandle, u32 u4KeySpec, BlkAsymKeyTag *pblkPubKey)
{
    return NotBuilt("SlotCntReadPubKey2");
}
// The kind of key is an argument here, while the BlkAsymKey2048Tag form has separate calls for the
// public and the private key.
u32 SlotCntWriteAsymKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4KeyKind, const BlkAsymKeyTag *pblkKey)
{
    return NotBuilt("SlotCntWriteAsymKey");
}
u32 SlotVerifySignHash2(u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey, u32 u4HashHandle,
                        const u8 *pu1Sig, u32 u4SigLen)
{
    return NotBuilt("SlotVerifySignHash2");
}
// The public key is not const here, unlike in the two earlier import forms, so callers must pass a
// structure that may be written to. This call leaves it unchanged.
u32 SlotCntEnvImportAsymKey2(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                             const BlkEnvelopedKeyTag *pblkEnvKey, BlkAsymKeyTag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKey2");
}
u32 SlotObjectGetHandle(u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectId, u32 *pu4ObjectHandle)
{
    return NotBuilt("SlotObjectGetHandle");
}
u32 SlotObjectParseHandle(u32 u4SlotId, u32 u4ObjectHandle, u32 *pu4ObjectType, u32 *pu4ObjectId,
                          u32 *pu4AppHandle)
{
    return NotBuilt("SlotObjectParseHandle");
}

} // extern "C"
