/* The model's small reads through the image: the token information file, the
 * user PIN's retry information and the free space. */
#include <string.h>

#include "fat_fs.h"
#include "fat_hooks.h"

using namespace fat;

extern "C" {

u32 fatLoadTokenRecord(BlkFatTokenCtxTag *ctx)
{
    BlkFatShmHeaderTag *h = reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
    if (h->u4CacheValid & KO_FAT_CACHE_TOKEN_INFO)
        return KO_R_OK;
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    DirItem item;
    KO_TRY(v.Select(KO_FAT_ID_TOKEN_INFO, nullptr, 0, 1, &item));
    // A file shorter than the record leaves the rest zero, and a longer one is cut. The read goes
    // to a local buffer and the valid bit is set last, so a failed read leaves the image as it
    // was.
    u8 record[KO_FAT_TOKEN_INFO_SIZE] = {};
    const u32 n = item.size < sizeof record ? item.size : sizeof record;
    KO_TRY(v.Read(0, n, record));
    memcpy(h->au1TokenInfo, record, sizeof record);
    h->u4CacheValid |= KO_FAT_CACHE_TOKEN_INFO;
    return KO_R_OK;
}

u32 fatGetPinInfoCached(BlkFatTokenCtxTag *ctx, u8 ref, u32 *left, u32 *maximum, u32 *flags)
{
    BlkFatShmHeaderTag *h = reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
    u32 l = 0, m = 0, f = 0;
    // Only reference 1 is kept in the image; the others, or a context without an image, ask the
    // card each time. The image's count is kept current by NoteUserPinResult, and clearing the
    // valid bit forces a new read.
    if (ref == 1 && h && (h->u4CacheValid & KO_FAT_CACHE_USER_PIN)) {
        l = h->u4UserPinLeft;
        m = h->u4UserPinMax;
        f = h->u4UserPinFlags;
    } else {
        KO_TRY(CosGetPinInfo(ctx->m_u4SlotId, ref, &l, &m, &f));
        if (ref == 1 && h) {
            h->u4UserPinLeft = l;
            h->u4UserPinMax = m;
            h->u4UserPinFlags = f;
            h->u4CacheValid |= KO_FAT_CACHE_USER_PIN;
        }
    }
    // Reached only on success, so a failed card query leaves the caller's outputs untouched. Each
    // of them may be null.
    if (left)
        *left = l;
    if (maximum)
        *maximum = m;
    if (flags)
        *flags = f;
    return KO_R_OK;
}

u32 fatGetFreeSize(BlkFatTokenCtxTag *ctx, u32 *free1, u32 *free2)
{
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    return v.FreeSize(free1, free2);
}

u32 PlatformFatGetPinInfo(u32 slot, u32 pinType, u32 *maximum, u32 *left, u32 *defaultFlag)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(slot, &ctx));
    // Same mapping as FatTokenGetPinInfo: type 2 asks for reference 3, type 3 for reference 2, any
    // other for 1.
    const u8 ref = pinType == 2 ? 3 : pinType == 3 ? 2 : 1;
    u32 flags = 0;
    KO_TRY(fatGetPinInfoCached(ctx, ref, left, maximum, &flags));
    if (defaultFlag)
        *defaultFlag = (flags & 1u) ? 0 : 1;
    return KO_R_OK;
}

} // extern "C"
