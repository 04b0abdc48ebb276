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
u32 SlotGetCfcaId(u32 u4SlotId, u8 *pu1CfcaId, u32 *pu4Len) { return NotBuilt("SlotGetCfcaId"); }
u32 SlotGetChipSn(u32 u4SlotId, u8 *pu1ChipSn, u32 *pu4Len) { return NotBuilt("SlotGetChipSn"); }
u32 SlotSetWarningMsg(u32 u4SlotId, const char *szMsg) { return NotBuilt("SlotSetWarningMsg"); }
u32 SlotGetCosFeatures(u32 u4SlotId, BlkCosFeaturesTag *pblkCosFeatures)
{
    return NotBuilt("SlotGetCosFeatures");
}
u32 SlotGetMediaId(u32 u4SlotId, u8 *pu1MediaId, u32 *pu4Len) { return NotBuilt("SlotGetMediaId"); }
u32 SlotSetFontType(u32 u4SlotId, u32 enFontType) { return NotBuilt("SlotSetFontType"); }
u32 SlotGetFontType(u32 u4SlotId, u32 *penFontType) { return NotBuilt("SlotGetFontType"); }
u32 SlotSetParam(u32 u4SlotId, const void *pParam) { return NotBuilt("SlotSetParam"); }
u32 SlotGetParam(u32 u4SlotId, void *pParam) { return NotBuilt("SlotGetParam"); }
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
u32 SlotSendApdu(u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen)
{
    return NotBuilt("SlotSendApdu");
}
u32 SlotReset(u32 u4SlotId, u8 *pu1Atr, u32 *pu4AtrLen) { return NotBuilt("SlotReset"); }
u32 SlotClearSecureState(u32 u4AppHandle) { return NotBuilt("SlotClearSecureState"); }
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

} // extern "C"
