// The GM operation table: one row per entry. Entries of operations that
// other parts of the model bring stay empty until they land; the slot
// service answers an empty entry with 0xE0600003.
#include "gm_cnt_ops.h"
#include "gm_fp.h"
#include "gm_ops.h"
#include "gm_skey.h"
#include "ko/slot.h"

// Fills a caller-supplied operation table with the GM model's functions, so that code holding the
// table can drive a token without naming the model. It stores addresses and calls none of the
// operations, so it needs no slot, context or device. A null table is refused before anything is
// written. Fields not assigned here keep their earlier value, so a caller relying on the
// empty-entry answer must pass a zeroed table. The assignments don't depend on each other, and
// their order carries no meaning.
extern "C" u32 GMTokenOpsInit(TokenOps *t)
{
    if (!t)
        return KO_FAIL(GM_R_BAD_ARG);
    t->pfnTokenConnect = GMTokenConnect;
    t->pfnTokenDisconnect = GMTokenDisconnect;
    t->pfnTokenUpdateAccessTime = GMTokenUpdateAccessTime;
    t->pfnTokenGetEvent = GMTokenGetEvent;
    t->pfnTokenRaiseEvent = GMTokenRaiseEvent;
    t->pfnTokenHandleEvent = GMTokenHandleEvent;
    t->pfnTokenGetVidPid = GMTokenGetVidPid;
    t->pfnTokenInit = GMTokenInit;
    t->pfnTokenGetRemoteAuthParam = GMTokenGetRemoteAuthParam;
    t->pfnTokenGetInfo = GMTokenGetInfo;
    t->pfnTokenGenRand = GMTokenGenRand;
    t->pfnTokenChangeLabel = GMTokenChangeLabel;
    t->pfnTokenSetWarningMsg = GMTokenSetWarningMsg;
    t->pfnTokenGetWarningMsg = GMTokenGetWarningMsg;
    t->pfnTokenGetMediaId = GMTokenGetMediaId;
    t->pfnTokenSendApdu = GMTokenSendApdu;
    t->pfnTokenReset = GMTokenReset;
    t->pfnTokenUiGetConfig = GMTokenUiGetConfig;
    // Application functions drop the word Token that the field name carries, as do the container,
    // file, object and key ones below; search by the right-hand name to find the code.
    t->pfnTokenAppCreate = GMAppCreate;
    t->pfnTokenAppDelete = GMAppDelete;
    t->pfnTokenAppOpen = GMAppOpen;
    t->pfnTokenAppGetId = GMAppGetId;
    t->pfnTokenAppClose = GMAppClose;
    // Listed among the application entries because it takes an application index. Besides
    // resetting the card's state it wipes cached PINs, so it is tied to the cache entries below.
    t->pfnTokenClearSecureState = GMTokenClearSecureState;
    t->pfnTokenAppEnum = GMAppEnum;
    t->pfnTokenAppGetInfo = GMAppGetInfo;
    t->pfnTokenCntGetId = GMCntGetId;
    t->pfnTokenCntList = GMCntList;
    t->pfnTokenCntListName = GMCntListName;
    t->pfnTokenCntFind = GMCntFind;
    t->pfnTokenCntCreate = GMCntCreate;
    t->pfnTokenCntDelete = GMCntDelete;
    t->pfnTokenCntGenKey = GMCntGenKey;
    t->pfnTokenCntWriteCert = GMCntWriteCert;
    t->pfnTokenCntReadCert = GMCntReadCert;
    t->pfnTokenCntGetInfo = GMCntGetInfo;
    t->pfnTokenCntReadPubKey = GMCntReadPubKey;
    t->pfnTokenCntWriteAsymKey = GMCntWriteAsymKey;
    t->pfnTokenCntEnc = GMCntEnc;
    t->pfnTokenCntDec = GMCntDec;
    t->pfnTokenCntSignHash = GMCntSignHash;
    t->pfnTokenVerifySignHash = GMTokenVerifySignHash;
    t->pfnTokenVerifySignData = GMTokenVerifySignData;
    t->pfnTokenCntEnvImportAsymKey = GMCntEnvImportAsymKey;
    t->pfnTokenCntGetKeyUsage = GMCntGetKeyUsage;
    t->pfnTokenDevAuth = GMTokenDevAuth;
    t->pfnTokenChangeDevAuthKey = GMTokenChangeDevAuthKey;
    t->pfnTokenConvertPin = GMTokenConvertPin;
    // The function behind this entry is called GMTokenCheckPin, the one pair in the PIN group
    // whose names differ by more than the prefix.
    t->pfnTokenVerifyPin = GMTokenCheckPin;
    t->pfnTokenChangePin = GMTokenChangePin;
    // Takes no PIN type: the function works on the user PIN, with the administrator PIN as its
    // authority.
    t->pfnTokenUnblockPin = GMTokenUnblockPin;
    t->pfnTokenUnblockPinRemote = GMTokenUnblockPinRemote;
    // The four cache entries and pfnTokenCachePinInfoClr share one storage layout in
    // gm_pin_cache.cpp, so replace them together or not at all.
    t->pfnTokenCachePinGet = GMCachePinGet;
    t->pfnTokenCachePinSet = GMCachePinSet;
    t->pfnTokenCachePinClear = GMCachePinClear;
    t->pfnTokenCachePinReset = GMCachePinReset;
    // The out pointers run maximum, left, default flag, while the internal gmGetUserPinInfo runs
    // left, maximum, default flag. All are u32 pointers, so the compiler does not catch a swap.
    t->pfnTokenGetPinInfo = GMTokenGetPinInfo;
    t->pfnTokenCachePinInfoClr = GMCachePinInfoClr;
    t->pfnTokenSetOption = GMTokenSetOption;
    t->pfnTokenSetParamData = GMTokenSetParamData;
    t->pfnTokenResetParamData = GMTokenResetParamData;
    t->pfnTokenChangeMediaId = GMTokenChangeMediaId;
    t->pfnTokenFpRegister = GMFpRegister;
    t->pfnTokenFpUnregister = GMFpUnregister;
    t->pfnTokenFpEnum = GMFpEnum;
    t->pfnTokenFpGetAlias = GMFpGetAlias;
    t->pfnTokenFpEnumAlias = GMFpEnumAlias;
    t->pfnTokenVerifyFp = GMTokenVerifyFp;
    t->pfnTokenVerifyFpEx = GMTokenVerifyFpEx;
    t->pfnTokenFpSetAlias = GMFpSetAlias;
    // Entries the GM model does not support.
    t->pfnTokenInitRemote = GMTokenInitRemote;
    t->pfnTokenGetParamEx = GMTokenGetParamEx;
    t->pfnTokenGetProtectKeyInfo = GMTokenGetProtectKeyInfo;
    t->pfnTokenUpdateProtectKey = GMTokenUpdateProtectKey;
    t->pfnTokenGetCharSetList = GMTokenGetCharSetList;
    t->pfnTokenGetCharSet = GMTokenGetCharSet;
    t->pfnTokenSetCharSet = GMTokenSetCharSet;
    t->pfnTokenGetLangIdList = GMTokenGetLangIdList;
    t->pfnTokenGetLangId = GMTokenGetLangId;
    t->pfnTokenSetLangId = GMTokenSetLangId;
    t->pfnTokenSelectFile = GMTokenSelectFile;
    t->pfnTokenGetParam = GMTokenGetParam;
    t->pfnTokenSetParam = GMTokenSetParam;
    t->pfnTokenSet2GSignTimeOut = GMTokenSet2GSignTimeOut;
    t->pfnTokenGenTempAsymKey = GMTokenGenTempAsymKey;
    t->pfnTokenCntReadEncryptedPubKey = GMCntReadEncryptedPubKey;
    t->pfnTokenCntSignHash2G = GMCntSignHash2G;
    t->pfnTokenCntGetDevSignature = GMCntGetDevSignature;
    t->pfnTokenCntCheckKeypairMatch = GMCntCheckKeypairMatch;
    // The three hash entries go together: with the model offering no hashing through the table,
    // init, update and final all point at unsupported functions.
    t->pfnTokenHashInit = GMHashInit;
    t->pfnTokenHashUpdate = GMHashUpdate;
    t->pfnTokenHashFinal = GMHashFinal;
    t->pfnTokenFileCreate = GMFileCreate;
    t->pfnTokenFileFind = GMFileFind;
    t->pfnTokenFileGetAttr = GMFileGetAttr;
    t->pfnTokenFileCreateViaName = GMFileCreateViaName;
    t->pfnTokenFileEnum = GMFileEnum;
    // Last of the unsupported entries. The key operations that follow it are supported ones, even
    // though no comment separates them.
    t->pfnTokenSKeyFind = GMSKeyFind;
    t->pfnTokenSKeyCreate = GMSKeyCreate;
    t->pfnTokenSKeyCreateHandle = GMSKeyCreateHandle;
    t->pfnTokenSKeyExport = GMSKeyExport;
    t->pfnTokenSKeyImport = GMSKeyImport;
    t->pfnTokenSKeyDestroy = GMSKeyDestroy;
    t->pfnTokenSKeyOperationInit = GMSKeyOperationInit;
    t->pfnTokenSKeyOperationUpdate = GMSKeyOperationUpdate;
    t->pfnTokenSKeyOperationFinal = GMSKeyOperationFinal;
    t->pfnTokenSm2KeyAgreeGenData = GMSm2KeyAgreeGenData;
    t->pfnTokenSm2KeyAgreeGenDataAndKey = GMSm2KeyAgreeGenDataAndKey;
    t->pfnTokenSm2KeyAgreeGenKey = GMSm2KeyAgreeGenKey;
    // Named files and stored objects of an application.
    t->pfnTokenFileDelete = GMFileDelete;
    // The Ex entries for finding files, reading attributes and creating by name are served here,
    // while their namesakes without Ex stand in the unsupported group above. Mixing up the two
    // changes whether the call works at all.
    t->pfnTokenFileFindEx = GMFileFindEx;
    t->pfnTokenFileGetAttrEx = GMFileGetAttrEx;
    t->pfnTokenFileRead = GMFileRead;
    t->pfnTokenFileWrite = GMFileWrite;
    t->pfnTokenFileCreateViaNameEx = GMFileCreateViaNameEx;
    t->pfnTokenFileEnumName = GMFileEnumName;
    t->pfnTokenFileGetName = GMFileGetName;
    t->pfnTokenObjectList = GMObjectList;
    t->pfnTokenObjectFilter = GMObjectFilter;
    t->pfnTokenObjectRead = GMObjectRead;
    t->pfnTokenObjectWrite = GMObjectWrite;
    t->pfnTokenObjectCreate = GMObjectCreate;
    t->pfnTokenObjectDelete = GMObjectDelete;
    t->pfnTokenObjectGetKeyPairId = GMObjectGetKeyPairId;
    t->pfnTokenObjectGetCntHandle = GMObjectGetCntHandle;
    // Reached whenever the table pointer was not null; no assignment above can fail.
    return KO_R_OK;
}
