/* The per-slot context (driver blob 257) and the shared image: connect with
 * its reuse-or-rebuild rule, the merged token configuration, pointers into
 * the image and the change counters. */
#include <string.h>

#include "fat_fs.h"
#include "fat_hooks.h"
#include "fat_skey.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace fat {
namespace {

constexpr u32 kAppDataSize = 128;
constexpr u32 kKeepFrom = 16, kKeepTo = 64;          /* access fields, resume stamp, counters */
constexpr u32 kPinCacheFrom = 76, kPinCacheTo = 148; /* the shared PIN cache */
/* Change kinds in counter order; the sixth counter is the total. */
constexpr u32 kKinds[5] = {KO_EVENT_TOKEN_CHANGED, KO_EVENT_INITIALISED, KO_EVENT_CARD_CHANGED,
                           KO_EVENT_OTHER_CHANGE, KO_EVENT_APP_DELETED};
constexpr u32 kTotal = 5;

BlkFatShmHeaderTag *ImageHead(const BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
}

/* The 64-bit access fields sit 8-aligned in the page-aligned image. */
u64 *Field64(const BlkFatTokenCtxTag *ctx, u32 offset)
{
    return reinterpret_cast<u64 *>(ctx->m_pShm + offset);
}

u32 FetchContext(u32 slot, BlkFatTokenCtxTag **ctx)
{
    void *blob = nullptr;
    u32 size = 0;
    KO_TRY(DrvGet(slot, DRV_TAG_FAT_CONTEXT, &blob, &size));
    if (!blob || size < sizeof(BlkFatTokenCtxTag))
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    *ctx = static_cast<BlkFatTokenCtxTag *>(blob);
    return KO_R_OK;
}

void Touch(BlkFatTokenCtxTag *ctx)
{
    tokenUpdateLastAccessTime(Field64(ctx, 16), Field64(ctx, 24));
}

void SnapCounters(BlkFatTokenCtxTag *ctx)
{
    memcpy(ctx->m_au4EventSnap, ImageHead(ctx)->au4Counter, sizeof ctx->m_au4EventSnap);
}

void FlagBlock(u32 *block, const u8 *two)
{
    for (u32 i = 0; i < 8; ++i)
        block[i] = (two[0] >> i) & 1u;
    block[8] = two[1] & 1u;
}

void CloseImage(BlkFatTokenCtxTag *ctx)
{
    if (ctx->m_hShm)
        KoShareMemClose(ctx->m_hShm);
    ctx->m_hShm = nullptr;
    ctx->m_pShm = nullptr;
    ctx->m_u4ShmSize = 0;
}

/* Reads the header and the image size it needs for this card. */
u32 PrepareHeaders(BlkFatTokenCtxTag *ctx, u8 *header, BlkFatShmHeaderTag *ih, u32 *needed)
{
    SlotCard card(ctx->m_u4SlotId);
    const u32 rv = ReadHeader(card, ctx->m_u4SlotId, header, ih);
    Geometry g;
    *needed = Derive(header, &g) ? g.imageSize : UnformattedImageSize(ctx->m_au1CosInfo.u4CosSpace);
    return rv;
}

/* The same at connect: a header the card refuses to give is an unformatted
 * card's; one that never came (the key gone meanwhile) is a failure, since an
 * image built from it would show every process a blank key. */
u32 ConnectHeaders(BlkFatTokenCtxTag *ctx, u8 *header, BlkFatShmHeaderTag *ih, u32 *needed)
{
    const u32 rv = PrepareHeaders(ctx, header, ih, needed);
    return rv == KO_R_OK || Unreadable(rv) ? KO_R_OK : KO_FAIL(rv);
}

u32 OpenImage(BlkFatTokenCtxTag *ctx, const char *name, u32 size, bool *existed)
{
    void *shm = nullptr;
    u32 rv = KoShareMemOpen(name, size, &shm);
    if (size == 0)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "%s->KoShareMemOpen u4SlotId = 0x%08X u4Result = 0x%08X", "fatConnect",
                ctx->m_u4SlotId, rv);
    *existed = rv == KO_R_OK;
    if (rv != KO_R_OK)
        return rv;
    void *base = nullptr;
    u32 mapped = 0;
    rv = KoShareMemGetData(shm, &base);
    if (rv == KO_R_OK)
        rv = KoShareMemGetSize(shm, &mapped);
    if (rv != KO_R_OK || !base || mapped < KO_FAT_SHM_HEADER_SIZE + KO_FAT_HEADER_SIZE) {
        KoShareMemClose(shm);
        return KO_FAIL(rv != KO_R_OK ? rv : KO_R_OPEN_FAILED);
    }
    ctx->m_hShm = shm;
    ctx->m_pShm = static_cast<u8 *>(base);
    ctx->m_u4ShmSize = mapped;
    return KO_R_OK;
}

/* Loads the card into the image behind prepared headers; on a reload the
 * kept bytes of the old image header come along. */
u32 Load(BlkFatTokenCtxTag *ctx, const u8 *header, BlkFatShmHeaderTag *ih)
{
    ih->u4ImageSize = ctx->m_u4ShmSize;
    SlotCard card(ctx->m_u4SlotId);
    const u32 rv = LoadImage(card, ctx->m_pShm, ctx->m_u4ShmSize, header, ih);
    RefreshPointers(ctx);
    return rv;
}

bool ReusableImage(const BlkFatTokenCtxTag *ctx)
{
    const BlkFatShmHeaderTag *h = ImageHead(ctx);
    return h->u4TokenType == KO_TOKEN_FAT && h->u4SlotId == ctx->m_u4SlotId &&
           tokenCheckLastAccessTime(*Field64(ctx, 16));
}

} // namespace

const FatHookTable &Hooks() { return *reinterpret_cast<const FatHookTable *>(CosGetFatHooks()); }

u32 PlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, cfg));
    if (!*cfg)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    return KO_R_OK;
}

void RefreshPointers(BlkFatTokenCtxTag *ctx)
{
    ctx->m_pHeader = ctx->m_pShm ? ctx->m_pShm + KO_FAT_SHM_HEADER_SIZE : nullptr;
    ctx->m_pTagList = ctx->m_pKeyPairMap = ctx->m_pu1Bitmap = ctx->m_pu1Bitmap2 = nullptr;
    ctx->m_pu2Fat = ctx->m_pArea1 = ctx->m_pArea2 = ctx->m_pCertArea = ctx->m_pKeyCache = nullptr;
    Geometry g;
    /* The layout comes from the header copy, checked against this process's
     * mapping, never from offsets another process wrote. */
    if (!ctx->m_pShm || !(ImageHead(ctx)->u4Flags & KO_FAT_IMG_FORMATTED) ||
        !Derive(ctx->m_pHeader, &g) || g.imageSize > ctx->m_u4ShmSize)
        return;
    u8 *img = ctx->m_pShm;
    ctx->m_pu1Bitmap = img + g.offBitmap;
    ctx->m_pTagList = ctx->m_pu1Bitmap - 256;
    ctx->m_pKeyPairMap = ctx->m_pu1Bitmap - 128;
    ctx->m_pu1Bitmap2 = img + g.offBitmap2;
    ctx->m_pu2Fat = img + g.offFat;
    ctx->m_pArea1 = img + g.offArea1;
    ctx->m_pArea2 = img + g.offArea2;
    ctx->m_pCertArea = img + g.offCerts;
    ctx->m_pKeyCache = img + g.offKeyCache;
}

u32 ReloadImage(BlkFatTokenCtxTag *ctx, bool keepPinCache)
{
    u8 header[KO_FAT_HEADER_SIZE];
    BlkFatShmHeaderTag ih;
    u32 needed = 0;
    KO_TRY(PrepareHeaders(ctx, header, &ih, &needed));
    if (needed > ctx->m_u4ShmSize)
        return KO_FAIL(KO_R_UNSUPPORTED);
    u8 *raw = reinterpret_cast<u8 *>(&ih);
    memcpy(raw + kKeepFrom, ctx->m_pShm + kKeepFrom, kKeepTo - kKeepFrom);
    if (keepPinCache)
        memcpy(raw + kPinCacheFrom, ctx->m_pShm + kPinCacheFrom, kPinCacheTo - kPinCacheFrom);
    KO_TRY(Load(ctx, header, &ih));
    return KO_R_OK;
}

Volume OpenVolume(BlkFatTokenCtxTag *ctx, Card &card)
{
    return Volume(ctx->m_pShm, ctx->m_u4ShmSize, card);
}

} // namespace fat

using namespace fat;

extern "C" {

u32 fatGetContext(u32 u4SlotId, BlkFatTokenCtxTag **ppCtx)
{
    if (!ppCtx)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(FetchContext(u4SlotId, &ctx));
    if (ctx->m_u2CosVer == 0)
        KO_TRY(CosGetCosVersion(u4SlotId, 0x201, &ctx->m_u2CosVer));
    *ppCtx = ctx;
    return KO_R_OK;
}

u32 fatGetFormattedContext(u32 u4SlotId, BlkFatTokenCtxTag **ppCtx)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    if (!ctx->m_pShm || !(ImageHead(ctx)->u4Flags & KO_FAT_IMG_FORMATTED) || !ctx->m_pu2Fat)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    *ppCtx = ctx;
    return KO_R_OK;
}

u32 fatIncEventCounters(BlkFatTokenCtxTag *ctx, u32 kinds)
{
    if (!ctx || !ctx->m_pShm)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    u32 *counter = ImageHead(ctx)->au4Counter;
    static const u32 kOrder[5] = {3, 1, 0, 2, 4}; /* 0x200, 8, 0x10, 0x20, 0x400 */
    for (u32 i : kOrder) {
        if (kinds & kKinds[i]) {
            ++counter[i];
            ++counter[kTotal];
        }
    }
    return KO_R_OK;
}

u32 FatTokenMergeCfg(BlkFatTokenCtxTag *ctx, u32 mode, const u8 *d)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    const u32 slot = ctx->m_u4SlotId;
    KO_TRY(DrvSet(slot, DRV_TAG_TOKEN_CFG, nullptr, sizeof(BlkTokenCfgTag)));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    if (mode == 1) {
        FlagBlock(cfg->au4CosFeature1, d + 8);
        FlagBlock(cfg->au4CosFeature2, d + 10);
        FlagBlock(cfg->au4CosFeature3, d + 30);
        FlagBlock(cfg->au4CosFeature4, d + 12);
        memcpy(cfg->au1CosFeatureId, d + 15, 8);
        memcpy(cfg->au1CosFeatureWord, d + 24, 2);
        cfg->u1CosFeatureByte = d[32];
        cfg->u4Is1GKey = d[23];
        cfg->u4ChangePinTipMode = (d[4] >> 1) & 1u;
        cfg->u4Sm2ForceDisplay = d[4] & 1u;
        cfg->u4CardFlagBit2 = (d[4] >> 2) & 1u;
        cfg->u4PinMode1 = d[1];
        cfg->u4VerifyPinMode = d[2];
        cfg->u4ChangePinMode = d[3];
        /* The connect reversed the card's big-endian bytes in place. */
        cfg->u4CardCfgWord = Le32(d + 26);
    }
    if (!(ctx->m_au1CosInfo.u1CosFlags & 0x2u))
        cfg->u4Is1GKey = 1;
    return KO_R_OK;
}

} // extern "C"

namespace fat {
namespace {

u32 ConnectSteps(u32 slot)
{
    KO_TRY(DrvSet(slot, DRV_TAG_FAT_CONTEXT, nullptr, 0));
    KO_TRY(DrvSet(slot, DRV_TAG_FAT_CONTEXT, nullptr, sizeof(BlkFatTokenCtxTag)));
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(FetchContext(slot, &ctx));
    ctx->m_u4SlotId = slot;
    KO_TRY(CosGetCosVersion(slot, 0x201, &ctx->m_u2CosVer));
    KO_TRY(CosGetCosInfo(slot, reinterpret_cast<u8 *>(&ctx->m_au1CosInfo)));
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    ctx->m_u4CustCode = plat->u4ProductId;

    u32 length = sizeof ctx->m_au1ChipSn;
    KO_TRY(CosGetChipSn(slot, ctx->m_au1ChipSn, &length));
    ctx->m_u4ChipSnLen = length;
    length = sizeof ctx->m_au1Sn;
    KO_TRY(CosGetSerialNumber(slot, ctx->m_au1Sn, &length));
    ctx->m_u4SnLen = length;
    ctx->m_u4CosCap = (ctx->m_au1CosInfo.u1CosFlags & 0x80u) ? 1 : 0;

    u8 app[kAppDataSize] = {};
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetAppData, slot, app, kAppDataSize));
    for (u32 at : {15u, 26u}) {
        std::swap(app[at], app[at + 3]);
        std::swap(app[at + 1], app[at + 2]);
    }
    KO_TRY(FatTokenMergeCfg(ctx, 1, app));

    char name[KO_TOKEN_SHM_NAME_SIZE];
    KO_TRY(TokenGetShmName(KO_TOKEN_FAT, ctx->m_au1ChipSn, ctx->m_u4ChipSnLen, name, sizeof name));
    u8 header[KO_FAT_HEADER_SIZE];
    BlkFatShmHeaderTag ih;
    u32 needed = 0;
    bool existed = false;
    OpenImage(ctx, name, 0, &existed);
    if (!existed) {
        KO_TRY(ConnectHeaders(ctx, header, &ih, &needed));
        KO_TRY(OpenImage(ctx, name, needed, &existed));
        const u32 rv = Load(ctx, header, &ih);
        if (rv != KO_R_OK) {
            CloseImage(ctx);
            return KO_FAIL(rv);
        }
    } else if (ReusableImage(ctx)) {
        /* A key plugged in again lost its card file selection. */
        ImageHead(ctx)->u2SelectedFile = 0;
        RefreshPointers(ctx);
    } else {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "%s(): found shm created by others, but it may be unreliable!!!", "fatConnect");
        KO_TRY(ConnectHeaders(ctx, header, &ih, &needed));
        if (needed > ctx->m_u4ShmSize) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "%s(): found shm created by others, but size(%08x) is invalid!!!", "fatConnect",
                    ctx->m_u4ShmSize);
            return KO_FAIL(KO_R_UNSUPPORTED);
        }
        u8 *raw = reinterpret_cast<u8 *>(&ih);
        memcpy(raw + kKeepFrom, ctx->m_pShm + kKeepFrom, kKeepTo - kKeepFrom);
        KO_TRY(Load(ctx, header, &ih));
    }
    ctx->m_pHeader = ctx->m_pShm + KO_FAT_SHM_HEADER_SIZE;
    if (!ctx->m_pu2Fat) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s m_pu2Fat = NULL", "fatConnect");
        ImageHead(ctx)->u4Flags &= ~KO_FAT_IMG_FORMATTED;
    }
    SnapCounters(ctx);
    Touch(ctx);
    return KO_R_OK;
}

/* A slot whose connect failed is not kept and gets no disconnect: an image
 * left open by a failed reload would stay mapped for good (and be lost with
 * the context at the next connect). */
u32 Connect(u32 slot)
{
    const u32 rv = ConnectSteps(slot);
    BlkFatTokenCtxTag *ctx = nullptr;
    if (rv != KO_R_OK && FetchContext(slot, &ctx) == KO_R_OK)
        CloseImage(ctx);
    return rv;
}

u32 GetEvent(u32 slot, u32 resumeOnly, u32 *events)
{
    if (!events)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *events = 0;
    /* An unformatted token has an image too: its transactions must begin so
     * that it can be formatted, and a format by another process must show. */
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    if (!ctx->m_pShm)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    if (tokenCheckSleepResume(Field64(ctx, 32)))
        *events |= KO_EVENT_RESUMED;
    const u32 *now = ImageHead(ctx)->au4Counter;
    if (resumeOnly || now[kTotal] <= ctx->m_au4EventSnap[kTotal])
        return KO_R_OK;
    /* Initialisation first: another process formatted the token. */
    static const u32 kOrder[5] = {1, 0, 2, 3, 4};
    for (u32 i : kOrder) {
        if (now[i] > ctx->m_au4EventSnap[i]) {
            *events |= kKinds[i];
            if (kKinds[i] == KO_EVENT_INITIALISED)
                RefreshPointers(ctx);
        }
    }
    SnapCounters(ctx);
    return KO_R_OK;
}

u32 HandleEvent(u32 slot, u32 events)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(FetchContext(slot, &ctx));
    /* An initialisation or a PIN change ends this process's cached PIN. */
    if (events & (KO_EVENT_INITIALISED | KO_EVENT_CARD_CHANGED))
        KoMemSafeClear(ctx->m_au1PinCache, sizeof ctx->m_au1PinCache);
    if ((events & KO_EVENT_RESUMED) && ctx->m_pShm) {
        ctx->m_u2CosVer = 0;
        ImageHead(ctx)->u2SelectedFile = 0;
        const u32 rv = ReloadImage(ctx, true);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    return KO_R_OK;
}

} // namespace
} // namespace fat

extern "C" {

u32 FatTokenConnect(u32 u4SlotId, u8 *pu1Ident, BlkTokenConnInfoTag *pblkConnInfo)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!pu1Ident || !pblkConnInfo)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(Connect(u4SlotId));
        BlkFatTokenCtxTag *ctx = nullptr;
        KO_TRY(FetchContext(u4SlotId, &ctx));
        memset(pu1Ident, 0, 16);
        memcpy(pu1Ident, ctx->m_pShm, 16);
        memset(pblkConnInfo, 0, sizeof *pblkConnInfo);
        pblkConnInfo->u4CosVersion = ctx->m_u2CosVer;
        memcpy(pblkConnInfo->au1ChipSn, ctx->m_au1ChipSn, sizeof pblkConnInfo->au1ChipSn);
        pblkConnInfo->u4ChipSnLen = ctx->m_u4ChipSnLen;
        memcpy(pblkConnInfo->au1CfcaId, ctx->m_au1Sn, sizeof pblkConnInfo->au1CfcaId);
        pblkConnInfo->u4CfcaIdLen = ctx->m_u4SnLen;
        pblkConnInfo->u4Sm2CipherOrder = ctx->m_au1CosInfo.u4Sm2CipherOrder;
        return KO_R_OK;
    });
}

u32 FatTokenDisconnect(u32 u4SlotId, u32 u4Removed)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(FetchContext(u4SlotId, &ctx));
    u32 rv = KO_R_OK;
    /* A key pulled out may have taken writes whose answers never came: its
     * image is not trusted again, the next connect rebuilds it. */
    if (u4Removed && ctx->m_pShm)
        *Field64(ctx, 16) = 0;
    fatSKeyDropAll(ctx); /* session keys die with the connection */
    if (ctx->m_hShm)
        rv = KoShareMemClose(ctx->m_hShm);
    ctx->m_hShm = nullptr;
    ctx->m_pShm = nullptr;
    /* The blob is wiped when freed: it held the per-process PIN cache. */
    DrvSet(u4SlotId, DRV_TAG_FAT_CONTEXT, nullptr, 0);
    DrvSet(u4SlotId, DRV_TAG_TOKEN_CFG, nullptr, 0);
    return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
}

u32 FatTokenUpdateAccessTime(u32 u4SlotId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    Touch(ctx);
    return KO_R_OK;
}

u32 FatTokenGetEvent(u32 u4SlotId, u32 u4ResumeOnly, u32 *pu4EventFlag)
{
    return GetEvent(u4SlotId, u4ResumeOnly, pu4EventFlag);
}

u32 FatTokenRaiseEvent(u32 u4SlotId, u32 u4EventFlag)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    return fatIncEventCounters(ctx, u4EventFlag);
}

u32 FatTokenHandleEvent(u32 u4SlotId, u32 u4EventFlag)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return HandleEvent(u4SlotId, u4EventFlag); });
}

} // extern "C"
