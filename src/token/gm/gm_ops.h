/* The GM operations the operation table names beyond those of gm_model.h
 * and gm_pins.h: device-level operations and the unsupported entries. */
#pragma once

#include "gm_pins.h"
#include "ko/token_ops.h"

/* Declares device, application and container operations that GMTokenOpsInit stores as function
   pointers in a TokenOps table, through which the slot service reaches them. Calls name the device
   by slot index and return a u32 result code, with data handed back through pointer arguments. The
   second group fills entries whose operation the model does not offer. Those entries hold a real
   function, so they are not empty ones to the slot service. */
KO_BEGIN_DECLS

u32 GMTokenGetVidPid(u32 slot, u16 *vid, u16 *pid);
u32 GMTokenInit(u32 slot, const BlkInitTokenParamTag *param);
u32 GMTokenGetRemoteAuthParam(u32 slot, u32 app, u32 op, u8 *data, u32 len, u32 *outLen);
u32 GMTokenGetInfo(u32 slot, BlkTokenInfoTag *info);
u32 GMTokenGenRand(u32 slot, u8 *buf, u32 len);
u32 GMTokenChangeLabel(u32 slot, const u8 *label, u32 len);
u32 GMTokenSetWarningMsg(u32 slot, const char *text);
u32 GMTokenGetWarningMsg(u32 slot, char *buf, u32 *len);
u32 GMTokenGetMediaId(u32 slot, u8 *buf, u32 *len);
u32 GMTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
u32 GMTokenReset(u32 slot, u8 *buf, u32 *len);
u32 GMTokenUiGetConfig(u32 slot, u32 pinType, u32 selector, BlkTokenUiCfgTag *out);
u32 GMTokenChangeMediaId(u32 slot, const u8 *id, u32 len);
u32 GMTokenCopyOut(u32 slot, const u8 *data, u32 len, u8 *out, u32 *outLen);
u32 GMCntGetKeyUsage(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage);
u32 GMAppOpen(u32 slot, const char *name, u32 *appIndex);
u32 GMAppDelete(u32 slot, const char *name);
u32 GMAppClose(u32 slot, u32 appIndex);
u32 GMAppGetId(u32 slot, u32 appIndex, u32 *id);

/* Unsupported entries. */
u32 GMTokenInitRemote(u32, const void *, const BlkInitTokenParamTag *, u8 *, u32 *);
/* The parameters of this group carry types but no names. The types still matter: each function is
   assigned to a typed table field, so a changed parameter list stops GMTokenOpsInit from
   compiling. */
u32 GMTokenGetParamEx(u32, void *);
u32 GMTokenGetProtectKeyInfo(u32, void *);
u32 GMTokenUpdateProtectKey(u32, const void *);
u32 GMTokenGetCharSetList(u32, u32 *, u32 *);
u32 GMTokenGetCharSet(u32, u32 *);
u32 GMTokenSetCharSet(u32, u32);
u32 GMTokenGetLangIdList(u32, u32 *, u32 *);
u32 GMTokenGetLangId(u32, u32 *);
u32 GMTokenSetLangId(u32, u32);
u32 GMTokenSelectFile(u32, u16);
u32 GMTokenGetParam(u32, void *);
u32 GMTokenSetParam(u32, const void *);
u32 GMTokenSet2GSignTimeOut(u32, u32);
u32 GMTokenGenTempAsymKey(u32, u32, u32, BlkAsymKeyTag *);
u32 GMCntReadEncryptedPubKey(u32, u32, const u32 *, const void *, u8 *, u32 *);
u32 GMCntSignHash2G(u32, u32, u32, u32, const BlkSignDataTag *, u8 *, u32 *);
u32 GMCntGetDevSignature(u32, u32, u32, u32, BlkDevSignatureTag *);
u32 GMCntCheckKeypairMatch(u32, u32, u32, u32, u32 *);
u32 GMHashInit(u32, u32, const u8 *, u32);
u32 GMHashUpdate(u32, u32, const u8 *, u32, u8 *, u32 *);
u32 GMHashFinal(u32, u32, const u8 *, u32, u8 *, u32 *);
u32 GMFileCreate(u32, const void *, u32 *);
u32 GMFileFind(u32, u16, u32 *);
u32 GMFileGetAttr(u32, u32, void *);
u32 GMFileCreateViaName(u32, const char *, u32, u32, u32 *);
u32 GMFileEnum(u32, u32, u32 *, u32 *);
/* Belongs to the unsupported group, although GMTokenOpsInit assigns it right beside the GMSKey
   operations that create, import and use keys. */
u32 GMSKeyFind(u32, u32, u32, const BlkSKeyWrapParamTag *, u32 *);

KO_END_DECLS
