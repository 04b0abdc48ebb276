/* The user PIN's cache record of a FAT key: one 72-byte record, this
 * process's or the one shared in the image, as the configuration places it.
 * The record's content is the slot service's; it is copied, never read. */
#include <string.h>

#include "fat_hooks.h"
#include "fat_rules.h"
#include "ko/runtime.h"

namespace fat {
namespace {

constexpr u32 kPerProcess = 1;
constexpr u32 kShared = 2;

u8 *Shared(BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm)->au1PinCache;
}

/* The record at place, or null for no cache. */
u8 *RecordAt(BlkFatTokenCtxTag *ctx, u32 place)
{
    // The per-process record lives in the context, the shared one in the image's header. Any other
    // place gives null, which FatCachePinSet takes as nothing to do and FatCachePinGet reports as
    // no cached PIN.
    if (place == kPerProcess)
        return ctx->m_au1PinCache;
    if (place == kShared)
        return Shared(ctx);
    return nullptr;
}

u32 Context(u32 slot, u32 app, BlkFatTokenCtxTag **ctx)
{
    KO_TRY(fatCheckAppIndex(app));
    KO_TRY(fatGetFormattedContext(slot, ctx));
    return KO_R_OK;
}

u32 ConfiguredPlace(u32 *place)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    *place = plat->u4PinCachePlace;
    return KO_R_OK;
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

u32 FatCachePinSet(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const BlkCachePinTag *pblkCachePin)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    // Other PIN types succeed without being stored, so callers need not tell them apart. The test
    // comes before the null check: a null record is an error for type 1 alone.
    if (u4PinType != 1)
        return KO_R_OK;
    if (!pblkCachePin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 place = 0;
    KO_TRY(ConfiguredPlace(&place));
    if (u8 *dst = RecordAt(ctx, place))
        memcpy(dst, pblkCachePin, KO_FAT_PIN_CACHE_SIZE);
    return KO_R_OK;
}

u32 FatCachePinClear(u32 u4SlotId, u32 u4AppId, u32 u4PinType)
{
    // Clearing is storing 72 zero bytes, so it follows the same rules as FatCachePinSet and
    // reaches the configured place only.
    const u8 zero[KO_FAT_PIN_CACHE_SIZE] = {};
    return FatCachePinSet(u4SlotId, u4AppId, u4PinType,
                          reinterpret_cast<const BlkCachePinTag *>(zero));
}

u32 FatCachePinGet(u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4Place,
                   BlkCachePinTag *pblkCachePin)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (u4PinType != 1)
        return KO_R_OK;
    // The place is the caller's here, not the configuration's. A cleared record is not told apart
    // from a filled one: it comes back as zeros with KO_R_OK.
    const u8 *src = RecordAt(ctx, u4Place);
    if (!src)
        return KO_FAIL(KO_R_SLOT_NO_CACHED_PIN);
    if (!pblkCachePin)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    memcpy(pblkCachePin, src, KO_FAT_PIN_CACHE_SIZE);
    return KO_R_OK;
}

u32 FatCachePinReset(u32 u4SlotId, u32 u4PinType, u32 u4Which)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    if (u4PinType != 1)
        return KO_R_OK;
    // u4Which 0 clears the configured place and 1 this process's record; any other value does
    // nothing and still succeeds.
    u32 place = kPerProcess;
    if (u4Which == 0)
        KO_TRY(ConfiguredPlace(&place));
    else if (u4Which != 1)
        return KO_R_OK;
    if (u8 *rec = RecordAt(ctx, place))
        KoMemSafeClear(rec, KO_FAT_PIN_CACHE_SIZE);
    return KO_R_OK;
}

u32 FatCachePinInfoClr(u32 u4SlotId, u32 u4AppId, u32 u4PinType)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(Context(u4SlotId, u4AppId, &ctx));
    if (u4PinType != 1)
        return KO_R_OK;
    // Drops everything held on the user PIN: the retry state, which fatGetPinInfoCached then reads
    // from the card, and both copies of the record, wherever the configuration places it.
    reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm)->u4CacheValid &= ~KO_FAT_CACHE_USER_PIN;
    KoMemSafeClear(ctx->m_au1PinCache, KO_FAT_PIN_CACHE_SIZE);
    KoMemSafeClear(Shared(ctx), KO_FAT_PIN_CACHE_SIZE);
    return KO_R_OK;
}

} // extern "C"
