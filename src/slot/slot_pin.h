/* What the PIN operations, the PIN cache and the dialog operations of the
 * slot service share. */
#pragma once
#include "ko/pin_cache.h"
#include "slot_frame.h"

/* Room for one converted PIN. */
#define KO_PIN_WORK_SIZE 64u
/* The card answered 63Cx: a wrong PIN, x tries left. */
#define KO_IS_WRONG_PIN(rv) (((rv)&0xFFFFFFF0u) == 0xE06163C0u)

KO_BEGIN_DECLS
/* The PIN cache's key and cipher, bound to a slot. */
u32 CachePinDeriveKey(u32 u4SlotId, u8 *pu1Key, u32 *pu4KeyLen);
u32 CachePinEncrypt(u32 u4SlotId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
u32 CachePinDecrypt(u32 u4SlotId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
u32 CachePinExpiryTime(u32 u4Lifetime);
EnBool CachePinIsExpired(u32 u4Expiry);
KO_END_DECLS

namespace ko::slot {

/* The platform configuration record (root hook 1). */
inline u32 PlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = nullptr;
    const u32 rv = KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, cfg);
    if (rv != KO_R_OK)
        return rv;
    return *cfg ? KO_R_OK : KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
}

/* Deciphers a cached record into plain (capacity in *length). */
u32 OpenCachedPin(u32 slot, const BlkCachePinTag &record, u8 *plain, u32 *length);

/* Forgets the cached user PIN of both kinds (plain and fingerprint). */
void ClearUserPins(TokenOps &ops, u32 slot, u32 app);

} // namespace ko::slot
