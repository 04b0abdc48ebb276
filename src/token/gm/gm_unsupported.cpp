// Operations the GM model does not support: they ignore their arguments and
// answer at once, with no card command, no log record and no output.
#include "gm_ops.h"

// Answers a set of token, container, hash, file and session key calls with fixed results. The
// functions share no state and look up no context, so they can be called in any order and for any
// slot number. A caller has to test the result before it reads an output, which still holds what
// it held before the call.
KO_BEGIN_DECLS

u32 GMTokenInitRemote(u32, const void *, const BlkInitTokenParamTag *, u8 *, u32 *)
{
    return GM_R_NOT_SUPPORTED;
}
u32 GMTokenGetParamEx(u32, void *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenGetProtectKeyInfo(u32, void *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenUpdateProtectKey(u32, const void *) { return GM_R_NOT_SUPPORTED; }
// The count is not set to 0, so a refusal cannot be read as an empty list.
u32 GMTokenGetCharSetList(u32, u32 *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenGetCharSet(u32, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenSetCharSet(u32, u32) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenGetLangIdList(u32, u32 *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenGetLangId(u32, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenSetLangId(u32, u32) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenSelectFile(u32, u16) { return GM_R_NOT_SUPPORTED; }
// GMTokenUiGetConfig depends on this exact code: it goes on with its zeroed parameters, while any
// other error ends the configuration.
u32 GMTokenGetParam(u32, void *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenSetParam(u32, const void *) { return GM_R_NOT_SUPPORTED; }
u32 GMTokenSet2GSignTimeOut(u32, u32) { return GM_R_NOT_SUPPORTED; }
// The result is written as a number here; the other functions return GM_R_NOT_SUPPORTED by name.
u32 GMTokenGenTempAsymKey(u32, u32, u32, BlkAsymKeyTag *) { return 0xE0600013u; }
u32 GMCntReadEncryptedPubKey(u32, u32, const u32 *, const void *, u8 *, u32 *)
{
    return GM_R_NOT_SUPPORTED;
}
u32 GMCntSignHash2G(u32, u32, u32, u32, const BlkSignDataTag *, u8 *, u32 *)
{
    return GM_R_NOT_SUPPORTED;
}
u32 GMCntGetDevSignature(u32, u32, u32, u32, BlkDevSignatureTag *) { return GM_R_NOT_SUPPORTED; }
// The refusal says nothing about the keys: the match result is left unwritten.
u32 GMCntCheckKeypairMatch(u32, u32, u32, u32, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMHashInit(u32, u32, const u8 *, u32) { return GM_R_NOT_SUPPORTED; }
u32 GMHashUpdate(u32, u32, const u8 *, u32, u8 *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMHashFinal(u32, u32, const u8 *, u32, u8 *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMFileCreate(u32, const void *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMFileFind(u32, u16, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMFileGetAttr(u32, u32, void *) { return GM_R_NOT_SUPPORTED; }
u32 GMFileCreateViaName(u32, const char *, u32, u32, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMFileEnum(u32, u32, u32 *, u32 *) { return GM_R_NOT_SUPPORTED; }
u32 GMSKeyFind(u32, u32, u32, const BlkSKeyWrapParamTag *, u32 *) { return GM_R_NOT_SUPPORTED; }

KO_END_DECLS
