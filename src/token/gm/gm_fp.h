/* Fingerprints of the GM model: token operations 117 to 124 and the
 * status, list and wait helpers the PIN operations share. */
#pragma once

#include "gm_ops.h"
#include "ko/ui_block.h"

typedef struct BlkFpEnumInfoTag BlkFpEnumInfoTag;

KO_BEGIN_DECLS

/* Fingerprint status of card kind 1 (user, cached) or 0 (from the card). */
u32 gmGetFpStatus(u32 slot, BlkGMAppShmTag *rec, u32 kind, u32 *left, u32 *max, u32 *flag);
u32 gmGetFpList(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec, u32 kind, BlkGMFpShmTag *out);
u32 GMTokenVerifyPin(BlkGMTokenCtxTag *ctx, u32 app, u32 kind, u32 tries, u8 *out, u32 *outLen);
u32 gmFpEnrollWait(BlkGMTokenCtxTag *ctx, u32 app, u32 kind, u32 id, u32 param, const char *alias);
/* Callbacks of the window's wait loop. */
u32 GMTokenUiGetFingerPressStatus(u32 slot, tagBlkUiParam *block, void *resp, u32 *respLen,
                                  u32 *keepWaiting);
u32 gmFpCancel(u32 slot);

u32 GMFpRegister(u32 slot, u32 app, u32 pinType, u8 id, u32 param, const char *alias);
u32 GMFpUnregister(u32 slot, u32 app, u32 pinType, u32 id);
u32 GMFpEnum(u32 slot, u32 app, u32 pinType, u8 *ids, u32 *count);
u32 GMFpGetAlias(u32 slot, u32 app, u32 pinType, u32 id, char *out, u32 *outLen);
u32 GMFpEnumAlias(u32 slot, u32 app, u32 pinType, BlkFpEnumInfoTag *out);
u32 GMTokenVerifyFp(u32 slot, u32 app, u32 pinType, u32 tries, u8 *out, u32 *outLen);
u32 GMTokenVerifyFpEx(u32 slot, u32 app, u32 pinType, const u8 *record, u32 len);
u32 GMFpSetAlias(u32 slot, u32 app, u32 pinType, u32 id, const char *alias);

KO_END_DECLS
