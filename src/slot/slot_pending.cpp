/* Slot operations whose token paths are not built yet: each answers "not
 * supported" so that the table and the forwarders are complete. */
#include "slot_frame.h"

namespace {

u32 NotBuilt(const char *name)
{
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s leave, ret = 0x%08X", name, KO_R_SLOT_UNSUPPORTED);
    return KO_R_SLOT_UNSUPPORTED;
}

} // namespace

extern "C" {

u32 SlotInitToken(u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam)
{
    return NotBuilt("SlotInitToken");
}
u32 SlotGenRand(u32 u4SlotId, u8 *pu1Rand, u32 u4Len) { return NotBuilt("SlotGenRand"); }
u32 SlotGetProtectKeyInfo(u32 u4SlotId, void *pKeyInfo)
{
    return NotBuilt("SlotGetProtectKeyInfo");
}
u32 SlotUpdateProtectKey(u32 u4SlotId, const void *pProtectKey)
{
    return NotBuilt("SlotUpdateProtectKey");
}
u32 SlotGetCharSetList(u32 u4SlotId, u32 *pu4CharSetList, u32 *pu4Count)
{
    return NotBuilt("SlotGetCharSetList");
}
u32 SlotGetCharSet(u32 u4SlotId, u32 *penCharSet) { return NotBuilt("SlotGetCharSet"); }
u32 SlotSetCharSet(u32 u4SlotId, u32 enCharSet) { return NotBuilt("SlotSetCharSet"); }
u32 SlotGetLangIdList(u32 u4SlotId, u32 *pu4LangIdList, u32 *pu4Count)
{
    return NotBuilt("SlotGetLangIdList");
}
u32 SlotGetLangId(u32 u4SlotId, u32 *penLangId) { return NotBuilt("SlotGetLangId"); }
u32 SlotSetLangId(u32 u4SlotId, u32 enLangId) { return NotBuilt("SlotSetLangId"); }
u32 SlotCntFind(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NotBuilt("SlotCntFind");
}
u32 SlotCntCreate(u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle)
{
    return NotBuilt("SlotCntCreate");
}
u32 SlotCntDelete(u32 u4CntHandle, u32 u4DeleteFlag) { return NotBuilt("SlotCntDelete"); }
u32 SlotCntList(u32 u4AppHandle, u32 *pu4CntHandleList, u32 *pu4Count)
{
    return NotBuilt("SlotCntList");
}
u32 SlotCntGenKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits, u32 u4KeyPairUseLimit)
{
    return NotBuilt("SlotCntGenKey");
}
u32 SlotCntWriteCert(u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen)
{
    return NotBuilt("SlotCntWriteCert");
}
u32 SlotCntReadCert(u32 u4CntHandle, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen)
{
    return NotBuilt("SlotCntReadCert");
}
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
u32 SlotCntWritePriKey(u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey)
{
    return NotBuilt("SlotCntWritePriKey");
}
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
u32 SlotVerifySignHash(u32 u4SlotId, const BlkAsymKey2048Tag *pblkPubKey, u32 u4HashHandle,
                       const u8 *pu1Sig, u32 u4SigLen)
{
    return NotBuilt("SlotVerifySignHash");
}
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
u32 SlotHashRelease(u32 u4HashHandle) { return NotBuilt("SlotHashRelease"); }
u32 SlotGetCfcaId(u32 u4SlotId, u8 *pu1CfcaId, u32 *pu4Len) { return NotBuilt("SlotGetCfcaId"); }
u32 SlotGetChipSn(u32 u4SlotId, u8 *pu1ChipSn, u32 *pu4Len) { return NotBuilt("SlotGetChipSn"); }
u32 SlotGenTempAsymKey(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKey2048Tag *pblkKey)
{
    return NotBuilt("SlotGenTempAsymKey");
}
u32 SlotCntEnvImportAsymKey(u32 u4CntHandle, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,
                            const BlkAsymKey2048Tag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKey");
}
u32 SlotSetWarningMsg(u32 u4SlotId, const char *szMsg) { return NotBuilt("SlotSetWarningMsg"); }
u32 SlotGetCosFeatures(u32 u4SlotId, BlkCosFeaturesTag *pblkCosFeatures)
{
    return NotBuilt("SlotGetCosFeatures");
}
u32 SlotSKeyOperationInit(u64 u64tSKeyHandle, const BlkSKeyOpParamTag *pblkParam)
{
    return NotBuilt("SlotSKeyOperationInit");
}
u32 SlotSKeyOperationUpdate(u64 u64tSKeyHandle, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                            u32 *pu4OutLen)
{
    return NotBuilt("SlotSKeyOperationUpdate");
}
u32 SlotSKeyOperationFinal(u64 u64tSKeyHandle, u8 *pu1Out, u32 *pu4OutLen)
{
    return NotBuilt("SlotSKeyOperationFinal");
}
u32 SlotGetMediaId(u32 u4SlotId, u8 *pu1MediaId, u32 *pu4Len) { return NotBuilt("SlotGetMediaId"); }
u32 SlotCntGetDevSignature(u32 u4CntHandle, u32 u4KeySpec, BlkDevSignatureTag *pblkDevSignature)
{
    return NotBuilt("SlotCntGetDevSignature");
}
u32 SlotSetFontType(u32 u4SlotId, u32 enFontType) { return NotBuilt("SlotSetFontType"); }
u32 SlotGetFontType(u32 u4SlotId, u32 *penFontType) { return NotBuilt("SlotGetFontType"); }
u32 SlotSetParam(u32 u4SlotId, const void *pParam) { return NotBuilt("SlotSetParam"); }
u32 SlotGetParam(u32 u4SlotId, void *pParam) { return NotBuilt("SlotGetParam"); }
u32 SlotCntCheckKeypairMatch(u32 u4CntHandle, u32 u4KeySpec, u32 *pu4Match)
{
    return NotBuilt("SlotCntCheckKeypairMatch");
}
u32 SlotSendApduPlus(u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen,
                     u32 u4NeedEnc)
{
    return NotBuilt("SlotSendApduPlus");
}
u32 SlotGetRemoteAuthParam(u32 u4Handle, u32 enRemoteOp, u8 *pu1Param, u32 *pu4ParamLen)
{
    return NotBuilt("SlotGetRemoteAuthParam");
}
u32 SlotInitTokenRemote(u32 u4SlotId, const void *pRemoteAuth,
                        const BlkInitTokenParamTag *pblkInitParam, u8 *pu1Resp, u32 *pu4RespLen)
{
    return NotBuilt("SlotInitTokenRemote");
}
u32 SlotGetParamEx(u32 u4Handle, u32 u4Param, u8 *pu1Buf, u32 *pu4Len, u32 u4Flag)
{
    return NotBuilt("SlotGetParamEx");
}
u32 SlotSetParamEx(u32 u4Handle, u32 u4Param, const u8 *pu1Data, u32 u4Len, u32 u4Flag)
{
    return NotBuilt("SlotSetParamEx");
}
u32 SlotSet2GSignTimeOut(u32 u4SlotId, u32 u4TimeOut) { return NotBuilt("SlotSet2GSignTimeOut"); }
u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                                       const BlkEnvelopedKeyTag *pblkEnvKey,
                                       const BlkAsymKey2048Tag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKeyWithKeySpec");
}
u32 SlotSendApdu(u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen)
{
    return NotBuilt("SlotSendApdu");
}
u32 SlotReset(u32 u4SlotId, u8 *pu1Atr, u32 *pu4AtrLen) { return NotBuilt("SlotReset"); }
u32 SlotClearSecureState(u32 u4AppHandle) { return NotBuilt("SlotClearSecureState"); }
u32 SlotCntListName(u32 u4AppHandle, char *pcCntNameList, u32 *pu4Len)
{
    return NotBuilt("SlotCntListName");
}
u32 SlotSKeyCreate(u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind,
                   const BlkPubKeyTag *pblkExtPubKey, u8 *pu1WrappedKey, u32 *pu4WrappedKeyLen,
                   u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSKeyCreate");
}
u32 SlotSKeyExport(u64 u64tSKeyHandle, u32 u4SymmAlgId, const BlkPubKeyTag *pblkExtPubKey,
                   u8 *pu1WrappedKey, u32 *pu4WrappedKeyLen)
{
    return NotBuilt("SlotSKeyExport");
}
u32 SlotSKeyImport(u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, const u8 *pu1WrappedData,
                   u32 u4WrappedDataLen, u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSKeyImport");
}
u32 SlotSKeyDestroy(u64 u64tSKeyHandle) { return NotBuilt("SlotSKeyDestroy"); }
u32 SlotSKeyFind(u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSKeyFind");
}
u32 SlotSm2KeyAgreeGenData(u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,
                           const u8 *pu1IdA, u32 u4IdALen, BlkAsymKeyTag *pblkTempPubKey,
                           u64 *pu64tAgrHandle)
{
    return NotBuilt("SlotSm2KeyAgreeGenData");
}
u32 SlotSm2KeyAgreeGenDataAndKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,
                                 const u8 *pu1IdA, u32 u4IdALen, const u8 *pu1IdB, u32 u4IdBLen,
                                 const BlkPubKeyTag *pblkPubKeyA,
                                 const BlkPubKeyTag *pblkTempPubKeyA,
                                 BlkAsymKeyTag *pblkTempPubKeyB, u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSm2KeyAgreeGenDataAndKey");
}
u32 SlotSm2KeyAgreeGenKey(u64 u64tAgrHandle, const u8 *pu1IdB, u32 u4IdBLen,
                          const BlkPubKeyTag *pblkPubKeyB, const BlkPubKeyTag *pblkTempPubKeyB,
                          u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSm2KeyAgreeGenKey");
}
u32 SlotGenTempAsymKey2(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKeyTag *pblkKey)
{
    return NotBuilt("SlotGenTempAsymKey2");
}
u32 SlotCntReadPubKey2(u32 u4CntHandle, u32 u4KeySpec, BlkAsymKeyTag *pblkPubKey)
{
    return NotBuilt("SlotCntReadPubKey2");
}
u32 SlotCntWriteAsymKey(u32 u4CntHandle, u32 u4KeySpec, u32 u4KeyKind, const BlkAsymKeyTag *pblkKey)
{
    return NotBuilt("SlotCntWriteAsymKey");
}
u32 SlotVerifySignHash2(u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey, u32 u4HashHandle,
                        const u8 *pu1Sig, u32 u4SigLen)
{
    return NotBuilt("SlotVerifySignHash2");
}
u32 SlotCntEnvImportAsymKey2(u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType,
                             const BlkEnvelopedKeyTag *pblkEnvKey, BlkAsymKeyTag *pblkPubKey)
{
    return NotBuilt("SlotCntEnvImportAsymKey2");
}
u32 SlotFpRegister(u32 u4Handle, u32 u4PinType, u8 u1FpIndex, u32 u4Mode, const char *szAlias)
{
    return NotBuilt("SlotFpRegister");
}
u32 SlotFpUnregister(u32 u4Handle, u32 u4PinType, u32 u4FpIndex)
{
    return NotBuilt("SlotFpUnregister");
}
u32 SlotFpEnum(u32 u4AppHandle, u32 u4PinType, u8 *pu1FpIndexList, u32 *pu4Count)
{
    return NotBuilt("SlotFpEnum");
}
u32 SlotFpEnumAlias(u32 u4AppHandle, u32 u4PinType, BlkFpEnumInfoTag *pblkFpEnumInfo)
{
    return NotBuilt("SlotFpEnumAlias");
}
u32 SlotFpGetAlias(u32 u4AppHandle, u32 u4PinType, u32 u4FpIndex, char *pcAlias, u32 *pu4Len)
{
    return NotBuilt("SlotFpGetAlias");
}
u32 SlotChangeMediaId(u32 u4SlotId, const u8 *pu1MediaId, u32 u4Len)
{
    return NotBuilt("SlotChangeMediaId");
}
u32 SlotGetRemoteAuthParamEx(u32 u4Handle, u32 enRemoteOp, u8 *pu1Buf, u32 u4DataLen,
                             u32 *pu4ParamLen)
{
    return NotBuilt("SlotGetRemoteAuthParamEx");
}
u32 SlotSKeyCreateHandle(u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind, u32 u4KeyId,
                         u64 *pu64tSKeyHandle)
{
    return NotBuilt("SlotSKeyCreateHandle");
}

} // extern "C"
