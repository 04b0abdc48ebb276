/* The PIN cache record the token models keep for the slot service, and the
 * store step that the slot service's PIN operations share. */
#pragma once
#include "ko/slot.h"

#define KO_CACHE_PIN_SIZE 72u
#define KO_CACHE_PIN_DATA 64u

#pragma pack(push, 4)
/* A cached PIN: enciphered under a key bound to the slot; kept as it is by
 * the models, also in their shared images. Never logged. */
struct BlkCachePinTag {
    u32 u4Len; /* 0: nothing cached */
    u8 au1Pin[KO_CACHE_PIN_DATA];
    u32 u4Expiry; /* seconds of the monotonic clock; 0: never */
};
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkCachePinTag) == KO_CACHE_PIN_SIZE, "cached PIN record");
static_assert(offsetof(BlkCachePinTag, au1Pin) == 4, "enciphered PIN");
static_assert(offsetof(BlkCachePinTag, u4Expiry) == 68, "expiry");
#endif

KO_BEGIN_DECLS
/* Converts, enciphers and stores a PIN of type 1, 6 or 17 for one
 * application; runs inside an open transaction on the slot. */
u32 SlotCachePinStore(BlkSlotTag *pblkSlot, u8 u1AppId, u32 u4PinType, const u8 *pu1Pin,
                      u32 u4PinLen);
/* Forgets the cached PINs of a slot: this process's records, and with
 * bRemoved also the shared ones (the key is gone). */
void SlotCachePinForget(BlkSlotTag *pblkSlot, EnBool bRemoved);
KO_END_DECLS
