/* PIN operations and the PIN cache slots of the GM model. */
#pragma once

#include "gm_model.h"

KO_BEGIN_DECLS

/* Zeroes the slots of PIN type 1 or 6 in every node (where 1) or every
 * shared record (where 2). */
void gmClearPinCache(BlkGMTokenCtxTag *ctx, u32 pinType, u32 where);
u32 gmGetUserPinInfo(u32 slot, BlkGMAppShmTag *rec, u32 pinType, u32 *left, u32 *max,
                     u32 *isDefault);
void gmPinChanged(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec);
u32 gmBuildUnblockPin(u32 slot, u32 appId, const u8 *adminPin, u32 adminLen, const u8 *newPin,
                      u32 newLen);
/* The PIN key: the first 16 bytes of SHA-1 of the PIN. */
u32 gmPinKey(const u8 *pin, u32 len, u8 key[16]);
/* Appends the 4-byte SM4 MAC of apdu[macFrom..len) under key, IV = 8 card
 * random bytes and 8 zeros; *apduLen: the room in, the total out. */
u32 gmAppendMac(u32 slot, const u8 key[16], u8 *apdu, u32 len, u32 macFrom, u32 *apduLen);
/* A MAC-protected PIN command (change, unblock): the 9 header bytes, then
 * SM4-ECB(key, len ‖ PIN ‖ 80 ‖ zeros to whole blocks), then the MAC over
 * everything before it; byte 6 is the data length. */
u32 gmBuildPinApdu(u32 slot, const u8 header[9], const u8 key[16], const u8 *pin, u32 len, u8 *apdu,
                   u32 *apduLen);

u32 GMTokenCheckPin(u32 slot, u32 app, u32 type, const u8 *pin, u32 len);
u32 GMTokenChangePin(u32 slot, u32 app, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                     u32 newLen);
u32 GMTokenUnblockPin(u32 slot, u32 app, const u8 *adminPin, u32 adminLen, const u8 *newPin,
                      u32 newLen);
u32 GMTokenUnblockPinRemote(u32 slot, u32 app, const void *request, const u8 *unused1, u32 unused2,
                            const u8 *data, u32 len);
u32 GMTokenGetPinInfo(u32 slot, u32 app, u32 type, u32 *max, u32 *left, u32 *isDefault);
u32 GMTokenConvertPin(u32 slot, u32 *type, const u8 *pin, u32 len, u8 *out, u32 *outLen);
u32 GMTokenClearSecureState(u32 slot, u32 app);
u32 GMTokenDevAuth(u32 slot, const u8 *data, u32 len);
u32 GMTokenChangeDevAuthKey(u32 slot, const u8 *key, u32 len);
u32 GMCachePinGet(u32 slot, u32 app, u32 type, u32 mode, BlkCachePinTag *out);
u32 GMCachePinSet(u32 slot, u32 app, u32 type, const BlkCachePinTag *entry);
u32 GMCachePinClear(u32 slot, u32 app, u32 type);
u32 GMCachePinReset(u32 slot, u32 type, u32 mode);
u32 GMCachePinInfoClr(u32 slot, u32 app, u32 type);

KO_END_DECLS
