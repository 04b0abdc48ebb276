/* The FAT token operation table: which operation stands in each entry. The
 * entries of operations still to come stay empty (the slot service answers
 * 0xE0600003 for them); entry 95 is empty by design. */
#include <string.h>

#include "fat_cnt.h"
#include "fat_files.h"
#include "fat_hooks.h"
#include "fat_skey.h"

extern "C" {

/* Operations a FAT key does not offer: no options, parameter blocks,
 * fingerprints or media-id change. Nothing is sent and nothing written. */
u32 FatTokenSetOption(u32, u32) { return KO_R_SLOT_UNSUPPORTED; }
// The parameters are unnamed because none is looked at: the result is the same for null pointers,
// zero lengths or an unknown slot.
u32 FatTokenSetParamData(u32, const u8 *, u32) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatTokenResetParamData(u32) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatFpRegister(u32, u32, u32, u8, u32, const char *) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatFpUnregister(u32, u32, u32, u32) { return KO_R_SLOT_UNSUPPORTED; }
// The two pointers are left as the caller passed them, so the return code has to be checked before
// either is read. The same holds for the alias calls below.
u32 FatFpEnum(u32, u32, u32, u8 *, u32 *) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatFpGetAlias(u32, u32, u32, u32, char *, u32 *) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatFpEnumAlias(u32, u32, u32, BlkFpEnumInfoTag *) { return KO_R_SLOT_UNSUPPORTED; }
// No fingerprint is compared and nothing is stored through the pointers, so the refusal says
// nothing about a match.
u32 FatTokenVerifyFp(u32, u32, u32, u32, u8 *, u32 *) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatTokenVerifyFpEx(u32, u32, u32, const u8 *, u32) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatFpSetAlias(u32, u32, u32, u32, const char *) { return KO_R_SLOT_UNSUPPORTED; }
u32 FatTokenChangeMediaId(u32, const u8 *, u32) { return KO_R_SLOT_UNSUPPORTED; }
/* Application information is not kept on a FAT key. */
u32 FatAppGetInfo(u32, u32, BlkAppInfoTag *) { return 0xFFFFFFFFu; }

// Fills the table in two steps: the entries are cleared, then the offered operations are assigned
// by name. Clearing has to come first, since it would wipe assignments made before it, and it
// leaves a null in each entry not named below. It relies on the entries lying in one unbroken run
// of pointers that starts at pfnTokenConnect. The function touches nothing but the table, so
// calling it again gives the same entries.
u32 FatTokenOpsInit(TokenOps *table)
{
    // Checked before the clearing, which would otherwise write through a null pointer.
    // PlatformFatTokenOpsInit relies on this test too.
    if (!table)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    /* The 125 entries only: size and version are the caller's. */
    memset(&table->pfnTokenConnect, 0, KO_TOKEN_OPS_COUNT * sizeof(void *));
    // The place of an entry is set by the TokenOps declaration, not by the order of these lines,
    // so they can be regrouped freely. No casts are used: an operation whose signature differs
    // from its entry fails to compile, and adding a cast would lose that check.
    table->pfnTokenConnect = FatTokenConnect;
    table->pfnTokenDisconnect = FatTokenDisconnect;
    table->pfnTokenUpdateAccessTime = FatTokenUpdateAccessTime;
    table->pfnTokenGetEvent = FatTokenGetEvent;
    table->pfnTokenRaiseEvent = FatTokenRaiseEvent;
    table->pfnTokenHandleEvent = FatTokenHandleEvent;
    table->pfnTokenGetVidPid = FatTokenGetVidPid;
    table->pfnTokenInit = FatTokenInit;
    table->pfnTokenGetRemoteAuthParam = FatTokenGetRemoteAuthParam;
    table->pfnTokenInitRemote = FatTokenInitRemote;
    table->pfnTokenGetInfo = FatTokenGetInfo;
    table->pfnTokenGetParamEx = FatTokenGetParamEx;
    table->pfnTokenGenRand = FatTokenGenRand;
    table->pfnTokenGetProtectKeyInfo = FatTokenGetProtectKeyInfo;
    table->pfnTokenUpdateProtectKey = FatTokenUpdateProtectKey;
    table->pfnTokenChangeLabel = FatTokenChangeLabel;
    table->pfnTokenGetCharSetList = FatTokenGetCharSetList;
    table->pfnTokenGetCharSet = FatTokenGetCharSet;
    table->pfnTokenSetCharSet = FatTokenSetCharSet;
    table->pfnTokenGetLangIdList = FatTokenGetLangIdList;
    table->pfnTokenGetLangId = FatTokenGetLangId;
    table->pfnTokenSetLangId = FatTokenSetLangId;
    table->pfnTokenSetWarningMsg = FatTokenSetWarningMsg;
    table->pfnTokenGetWarningMsg = FatTokenGetWarningMsg;
    table->pfnTokenGetMediaId = FatTokenGetMediaId;
    table->pfnTokenSendApdu = FatTokenSendApdu;
    table->pfnTokenReset = FatTokenReset;
    table->pfnTokenSetParam = FatTokenSetParam;
    table->pfnTokenSet2GSignTimeOut = FatTokenSet2GSignTimeOut;
    table->pfnTokenGenTempAsymKey = FatTokenGenTempAsymKey;
    table->pfnTokenAppCreate = FatAppCreate;
    table->pfnTokenAppEnum = FatAppEnum;
    table->pfnTokenAppDelete = FatAppDelete;
    table->pfnTokenAppOpen = FatAppOpen;
    table->pfnTokenAppGetId = FatAppGetId;
    table->pfnTokenAppClose = FatAppClose;
    // The entry is filled although no information is kept, so the caller gets 0xFFFFFFFF from the
    // stub above, not the slot service's 0xE0600003 for an empty entry and not
    // KO_R_SLOT_UNSUPPORTED.
    table->pfnTokenAppGetInfo = FatAppGetInfo;
    table->pfnTokenCntGetId = FatCntGetId;
    table->pfnTokenCntList = FatCntList;
    table->pfnTokenCntListName = FatCntListName;
    table->pfnTokenCntFind = FatCntFind;
    table->pfnTokenCntCreate = FatCntCreate;
    table->pfnTokenCntDelete = FatCntDelete;
    table->pfnTokenCntGenKey = FatCntGenKey;
    table->pfnTokenCntWriteCert = FatCntWriteCert;
    table->pfnTokenCntReadCert = FatCntReadCert;
    table->pfnTokenCntGetInfo = FatCntGetInfo;
    table->pfnTokenCntReadPubKey = FatCntReadPubKey;
    table->pfnTokenCntReadEncryptedPubKey = FatCntReadEncryptedPubKey;
    table->pfnTokenCntWriteAsymKey = FatCntWriteAsymKey;
    table->pfnTokenCntEnc = FatCntEnc;
    table->pfnTokenCntDec = FatCntDec;
    table->pfnTokenCntSignHash = FatCntSignHash;
    table->pfnTokenCntSignHash2G = FatCntSignHash2G;
    table->pfnTokenVerifySignHash = FatTokenVerifySignHash;
    table->pfnTokenVerifySignData = FatTokenVerifySignData;
    table->pfnTokenCntEnvImportAsymKey = FatCntEnvImportAsymKey;
    table->pfnTokenCntGetDevSignature = FatCntGetDevSignature;
    table->pfnTokenCntGetKeyUsage = FatCntGetKeyUsage;
    table->pfnTokenCntCheckKeypairMatch = FatCntCheckKeypairMatch;
    table->pfnTokenHashInit = FatHashInit;
    table->pfnTokenHashUpdate = FatHashUpdate;
    table->pfnTokenHashFinal = FatHashFinal;
    table->pfnTokenGetParam = FatTokenGetParam;
    table->pfnTokenUiGetConfig = FatTokenUiGetConfig;
    // The clearing has already left null here; the line spells out that this entry is meant to be
    // empty, so callers get the slot service's answer for it.
    table->pfnTokenSKeyCreateHandle = nullptr;
    table->pfnTokenClearSecureState = FatTokenClearSecureState;
    table->pfnTokenDevAuth = FatTokenDevAuth;
    table->pfnTokenChangeDevAuthKey = FatTokenChangeDevAuthKey;
    table->pfnTokenConvertPin = FatTokenConvertPin;
    table->pfnTokenVerifyPin = FatTokenVerifyPin;
    table->pfnTokenChangePin = FatTokenChangePin;
    table->pfnTokenUnblockPin = FatTokenUnblockPin;
    table->pfnTokenUnblockPinRemote = FatTokenUnblockPinRemote;
    table->pfnTokenCachePinGet = FatCachePinGet;
    table->pfnTokenCachePinSet = FatCachePinSet;
    table->pfnTokenCachePinClear = FatCachePinClear;
    table->pfnTokenCachePinReset = FatCachePinReset;
    table->pfnTokenGetPinInfo = FatTokenGetPinInfo;
    table->pfnTokenCachePinInfoClr = FatCachePinInfoClr;
    // From here to pfnTokenChangeMediaId the entries point to the refusing stubs above. A stub
    // answers KO_R_SLOT_UNSUPPORTED, an empty entry 0xE0600003, so removing one of these lines
    // would change the code a caller sees.
    table->pfnTokenSetOption = FatTokenSetOption;
    table->pfnTokenSetParamData = FatTokenSetParamData;
    table->pfnTokenResetParamData = FatTokenResetParamData;
    table->pfnTokenFpRegister = FatFpRegister;
    table->pfnTokenFpUnregister = FatFpUnregister;
    table->pfnTokenFpEnum = FatFpEnum;
    table->pfnTokenFpGetAlias = FatFpGetAlias;
    table->pfnTokenFpEnumAlias = FatFpEnumAlias;
    table->pfnTokenVerifyFp = FatTokenVerifyFp;
    table->pfnTokenVerifyFpEx = FatTokenVerifyFpEx;
    table->pfnTokenFpSetAlias = FatFpSetAlias;
    table->pfnTokenChangeMediaId = FatTokenChangeMediaId;
    table->pfnTokenSKeyCreate = FatSKeyCreate;
    table->pfnTokenSKeyExport = FatSKeyExport;
    table->pfnTokenSKeyImport = FatSKeyImport;
    table->pfnTokenSKeyDestroy = FatSKeyDestroy;
    table->pfnTokenSKeyOperationInit = FatSKeyOperationInit;
    table->pfnTokenSKeyOperationUpdate = FatSKeyOperationUpdate;
    table->pfnTokenSKeyOperationFinal = FatSKeyOperationFinal;
    table->pfnTokenSm2KeyAgreeGenData = FatSm2KeyAgreeGenData;
    table->pfnTokenSm2KeyAgreeGenDataAndKey = FatSm2KeyAgreeGenDataAndKey;
    table->pfnTokenSm2KeyAgreeGenKey = FatSm2KeyAgreeGenKey;
    table->pfnTokenSKeyFind = FatSKeyFind;
    table->pfnTokenSelectFile = FatTokenSelectFile;
    table->pfnTokenFileCreate = FatFileCreate;
    table->pfnTokenFileDelete = FatFileDelete;
    table->pfnTokenFileFind = FatFileFind;
    table->pfnTokenFileFindEx = FatFileFindEx;
    table->pfnTokenFileGetAttr = FatFileGetAttr;
    table->pfnTokenFileGetAttrEx = FatFileGetAttrEx;
    table->pfnTokenFileRead = FatFileRead;
    table->pfnTokenFileWrite = FatFileWrite;
    table->pfnTokenFileCreateViaName = FatFileCreateViaName;
    table->pfnTokenFileCreateViaNameEx = FatFileCreateViaNameEx;
    table->pfnTokenFileEnum = FatFileEnum;
    table->pfnTokenFileEnumName = FatFileEnumName;
    table->pfnTokenFileGetName = FatFileGetName;
    // The object operations share one id scheme for keys and certificates: the kind in the top
    // digit, then the key spec, then the zero-based container number. Ids from the list can be
    // passed on to read, write and delete.
    table->pfnTokenObjectList = FatObjectList;
    table->pfnTokenObjectFilter = FatObjectFilter;
    table->pfnTokenObjectRead = FatObjectRead;
    // For key and certificate objects, write and delete also update the length and flag in the
    // container record, and the list is built from those lengths. Changing such a file by another
    // route would leave the list out of step.
    table->pfnTokenObjectWrite = FatObjectWrite;
    // Creating a key object does not yet make its container record list it; that takes a write
    // with a nonzero length.
    table->pfnTokenObjectCreate = FatObjectCreate;
    table->pfnTokenObjectDelete = FatObjectDelete;
    // This entry and the next are opposites: one builds the three object ids from a container and
    // key spec, the other splits an id back into them. The first needs a used container record,
    // the second does not read it.
    table->pfnTokenObjectGetKeyPairId = FatObjectGetKeyPairId;
    table->pfnTokenObjectGetCntHandle = FatObjectGetCntHandle;
    return KO_R_OK;
}

// Makes sure a hook table is in force and then fills the operation table, so that the operations
// find their hooks from the first call on. The hooks are shared by the card layer and do not
// belong to the table passed in.
u32 PlatformFatTokenOpsInit(TokenOps *table)
{
    /* The card layer sends the secured commands through the hook table in
     * force; a product that installed its own keeps it. */
    const FatHookTable &inForce = *reinterpret_cast<const FatHookTable *>(CosGetFatHooks());
    // A null pfnGetAppData stands for no hooks installed; the other hooks are not looked at. A
    // product's own table therefore has to fill this one, or the standard hooks replace the whole
    // table. A second call finds the hook set and changes nothing.
    if (!inForce.pfnGetAppData)
        CosSetFatHooks(PlatformFatHooksStd());
    // The null check on the table is made in there, after the hooks are settled, so a call with
    // null still installs the standard hooks and then returns KO_R_SLOT_BAD_ARG.
    return FatTokenOpsInit(table);
}

} // extern "C"
