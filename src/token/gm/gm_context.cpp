// The per-slot context (driver blob 261) and the shared image: connect
// creates, reuses or rebuilds the image, and merges the device information
// into the slot's token configuration.
#include <stdlib.h>
#include <string.h>

#include "gm_model.h"
#include "gm_tlv_cache.h"
#include "ko/driver.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace {

// Lists of the context: each element copied into a block of its own size.
template <u32 Size>
void *CopyElement(void *element)
{
    void *p = malloc(Size);
    if (p)
        memcpy(p, element, Size);
    return p;
}

template <u32 Size>
void FreeElement(void *element)
{
    if (element)
        KoMemSafeClear(element, Size);
    free(element);
}

// Same file id, or same non-empty file name (at most 32 characters).
i32 CompareFile(const void *element, const void *key)
{
    u32 a, b;
    memcpy(&a, element, 4);
    memcpy(&b, key, 4);
    const char *na = static_cast<const char *>(element) + 4;
    const char *nb = static_cast<const char *>(key) + 4;
    if (a == b)
        return 0;
    return nb[0] && strnlen(nb, 33) <= 32 && strncmp(na, nb, 33) == 0 ? 0 : 1;
}

template <u32 Words>
i32 CompareWords(const void *element, const void *key)
{
    return memcmp(element, key, 4 * Words) == 0 ? 0 : 1;
}

constexpr u32 kFileNodeSize = 82, kSKeyNodeSize = 168, kKeyNodeSize = 288;

u32 MakeList(BlkListTag **slot, PFN_KoListNew copy, PFN_KoListFree release, PFN_KoListCompare cmp)
{
    if (*slot)
        return KO_R_OK;
    BlkListTag *list = nullptr;
    KO_TRY(KoListInit(&list, copy, release, cmp));
    *slot = list;
    return KO_R_OK;
}

// The three lists, in the order file, session key, SM2 key.
u32 MakeLists(BlkGMTokenCtxTag *ctx)
{
    BlkListTag *file = ctx->hFileList, *skey = ctx->hSKeyList, *key = ctx->hSm2KeyList;
    u32 rv = MakeList(&file, CopyElement<kFileNodeSize>, FreeElement<kFileNodeSize>, CompareFile);
    if (rv == KO_R_OK)
        rv = MakeList(&skey, CopyElement<kSKeyNodeSize>, FreeElement<kSKeyNodeSize>,
                      CompareWords<3>);
    if (rv == KO_R_OK)
        rv = MakeList(&key, CopyElement<kKeyNodeSize>, FreeElement<kKeyNodeSize>, CompareWords<2>);
    ctx->hFileList = file;
    ctx->hSKeyList = skey;
    ctx->hSm2KeyList = key;
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

// Releases session-key, file and SM2 key lists in that order; a list whose
// release fails is kept.
u32 ReleaseLists(BlkGMTokenCtxTag *ctx)
{
    BlkListTag *lists[3] = {ctx->hSKeyList, ctx->hFileList, ctx->hSm2KeyList};
    u32 first = KO_R_OK;
    for (BlkListTag *&l : lists) {
        if (!l)
            continue;
        const u32 rv = KoListRelease(l);
        if (rv == KO_R_OK)
            l = nullptr;
        else if (first == KO_R_OK)
            first = KO_FAIL(rv);
    }
    ctx->hSKeyList = lists[0];
    ctx->hFileList = lists[1];
    ctx->hSm2KeyList = lists[2];
    return first;
}

u32 Bits(u32 value, const u32 (*map)[2], size_t n)
{
    u32 out = 0;
    for (size_t i = 0; i < n; ++i)
        if (value & map[i][0])
            out |= map[i][1];
    return out;
}

u32 SymFlags(u32 c)
{
    static const u32 kMap[][2] = {{0x2, 0x1},         {0x10, 0x4},         {0x8, 0x8},
                                  {0x4, 0x2},         {0x100, 0x20000},    {0x400, 0x40000},
                                  {0x200, 0x10000},   {0x80000100, 0x100}, {0x80000200, 0x200},
                                  {0x80000400, 0x400}};
    return Bits(c, kMap, sizeof kMap / sizeof kMap[0]);
}

u32 AsymFlags(u32 c)
{
    u32 out = (c & 0x10000) ? 0x1u : 0u;
    if (c & 0x20000) {
        static const u32 kMap[][2] = {{0x100, 0x2}, {0x200, 0x2}, {0x400, 0x4}, {0x800, 0x8}};
        out |= Bits(c, kMap, sizeof kMap / sizeof kMap[0]);
    }
    return out;
}

u32 HashFlags(u32 c)
{
    static const u32 kMap[][2] = {{0x1, 0x20}, {0x2, 0x2}, {0x4, 0x4}, {0x10, 0x8}, {0x20, 0x10}};
    return Bits(c, kMap, sizeof kMap / sizeof kMap[0]);
}

u32 DevAuthFlags(u32 c)
{
    u32 out = 0;
    if (!(c & 0x1)) {
        if (c & 0x2)
            out = 0x1;
        else if (c & 0x8)
            out = 0x8;
        else if (c & 0x4)
            out = 0x2;
    }
    if (c & 0x400)
        out |= 0x40000;
    else if (c & 0x1)
        out |= 0x20000;
    return out;
}

// Text field up to its first NUL, at most `room` bytes.
u32 CopyText(char *dst, const char *src, u32 room)
{
    const u32 n = (u32)strnlen(src, room);
    memcpy(dst, src, n);
    return n;
}

u32 OrAll(u32 v) { return v ? v : 0xFFFFFFFFu; }

// Whether the image at `image` knows the insertion the slot is connected
// for: the device path it recorded is the slot's (a new USB address at every
// plug). `path` receives the slot's device path, empty when unknown; an
// unknown path is never taken for the device the image knows.
bool ImageKnowsInsertion(u32 slot, const void *image, char (&path)[GM_DEV_PATH_SIZE])
{
    memset(path, 0, sizeof path);
    u32 size = sizeof path;
    if (DrvGet(slot, DRV_TAG_DEV_PATH, path, &size) != KO_R_OK)
        path[0] = 0;
    const char *seen = static_cast<const char *>(image) + GM_DEV_PATH_OFFSET;
    return path[0] && strncmp(seen, path, sizeof path) == 0;
}

// Builds the private image header: the device record, then the fields of
// a freshly built image. Old header words 16-63 may be carried over.
void BuildImage(u32 slot, BlkGMShmImageTag *priv)
{
    BlkGMShmHeaderTag &h = priv->blkHeader;
    h.u4Size = GM_SHM_SIZE;
    h.u4TokenType = GM_TOKEN_TYPE;
    h.u4SlotId = slot;
    h.u4Flags |= 1u;
    h.u4CacheOffset = GM_CACHE_OFFSET;
}

} // namespace

extern "C" u32 gmReadDevCache(u32 slot, BlkGMDevCacheTag *out)
{
    BlkGMDevInfoTag info;
    KO_TRY(GMCosGetDevInfo(slot, &info));
    memset(out, 0, sizeof *out);
    out->u4FwMajor = info.au1FwVersion[0];
    out->u4FwMinor = info.au1FwVersion[1];
    out->u4HwMajor = info.au1HwVersion[0];
    out->u4HwMinor = info.au1HwVersion[1];
    out->u4ManufacturerLen = CopyText(out->szManufacturer, info.szManufacturer, 64);
    out->u4IssuerLen = CopyText(out->szIssuer, info.szIssuer, 64);
    out->u4LabelLen = CopyText(out->szLabel, info.szLabel, 32);
    out->u4SerialNumberLen = CopyText(out->szSerialNumber, info.szSerialNumber, 32);
    out->u4AlgSymCap = SymFlags(info.u4AlgSymCap);
    out->u4AlgAsymCap = AsymFlags(info.u4AlgAsymCap);
    out->u4AlgHashCap = HashFlags(info.u4AlgHashCap);
    out->u4DevAuthAlgId = DevAuthFlags(info.u4DevAuthAlgId);
    out->u4TotalSpace = info.u4TotalSpace;
    out->u4FreeSpace = info.u4FreeSpace;
    out->u4MaxBufferSize = info.u2MaxBufferSize;
    static const u32 kPinMode[4] = {0, 1, 2, 4};
    out->u4PinMode = info.u2PinMode < 4 ? kPinMode[info.u2PinMode] : 0u;
    out->u4VerifyMode = info.u2VerifyMode;
    out->u4AppCreateParam1 = OrAll(info.u1AppCreateParam1);
    out->u4AppCreateParam2 = OrAll(info.u1AppCreateParam2);
    out->u4AppCreateParam3 = OrAll(info.u2AppCreateParam3);
    u8 sn[33] = {};
    u32 snLen = sizeof sn;
    KO_TRY(GMCosGetDevSn(slot, sn, &snLen));
    if (snLen > sizeof sn)
        return KO_FAIL(KO_R_BAD_DATA);
    memcpy(out->au1DevSn, sn, snLen);
    out->u4DevSnLen = snLen;
    return KO_R_OK;
}

extern "C" u32 gmGetContextAny(u32 slot, BlkGMTokenCtxTag **out)
{
    void *p = nullptr;
    u32 size = 0;
    const u32 rv = DrvGet(slot, DRV_TAG_GM_CONTEXT, &p, &size);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (!p || size < sizeof(BlkGMTokenCtxTag))
        return KO_FAIL(GM_R_NO_CONTEXT);
    *out = static_cast<BlkGMTokenCtxTag *>(p);
    return KO_R_OK;
}

extern "C" int gmImageTakenOver(const BlkGMTokenCtxTag *ctx)
{
    if (!ctx->pImage || ctx->pImage->blkHeader.u4SlotId == ctx->u4SlotId)
        return 0;
    // Another slot number alone is no other insertion: the image still
    // describes the device this slot was connected for.
    char path[GM_DEV_PATH_SIZE];
    return ImageKnowsInsertion(ctx->u4SlotId, ctx->pImage, path) ? 0 : 1;
}

extern "C" u32 gmGetContext(u32 slot, BlkGMTokenCtxTag **out)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContextAny(slot, &ctx));
    // The key this slot held was plugged in again and its image rebuilt for
    // the new insertion, which other processes use under another slot's
    // lock: this slot's device is gone, and the image is no longer its own
    // to read or write.
    if (gmImageTakenOver(ctx))
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    *out = ctx;
    return KO_R_OK;
}

extern "C" u32 gmGetDevCache(BlkGMTokenCtxTag *ctx, BlkGMDevCacheTag **out)
{
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
    if (!(h.u4DevFlags & 1u)) {
        KO_TRY(gmReadDevCache(ctx->u4SlotId, &h.blkDev));
        h.u4DevFlags |= 1u;
    }
    *out = &h.blkDev;
    return KO_R_OK;
}

extern "C" u32 gmGetContextDev(u32 slot, BlkGMTokenCtxTag **ctx, BlkGMDevCacheTag **dev)
{
    KO_TRY(gmGetContext(slot, ctx));
    KO_TRY(gmGetDevCache(*ctx, dev));
    return KO_R_OK;
}

extern "C" void gmDropDevCache(BlkGMTokenCtxTag *ctx)
{
    if (!ctx->pImage)
        return;
    ctx->pImage->blkHeader.u4DevFlags &= ~1u;
    DrvSet(ctx->pImage->blkHeader.u4SlotId, DRV_TAG_CARD_INFO, nullptr, 0);
}

extern "C" void gmMarkAppsStale(BlkGMShmImageTag *image)
{
    for (u32 i = 0; i < GM_APP_NONE; ++i) {
        BlkGMAppShmTag &r = image->ablkApp[i];
        if (!r.szName[0])
            continue;
        memset(r.au4UserPinInfo, 0, sizeof r.au4UserPinInfo);
        memset(r.au4FpStatus, 0, sizeof r.au4FpStatus);
        KoMemSafeClear(r.au1PinCache1, sizeof r.au1PinCache1);
        KoMemSafeClear(r.au1PinCache6, sizeof r.au1PinCache6);
        r.u4Flags = 4;
    }
}

extern "C" u32 gmResetLists(BlkGMTokenCtxTag *ctx)
{
    KO_TRY(ReleaseLists(ctx));
    KO_TRY(MakeLists(ctx));
    return KO_R_OK;
}

extern "C" u32 GMTokenMergeCfg(BlkGMTokenCtxTag *ctx, const BlkGMDevCacheTag *dev)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    KO_TRY(DrvSet(ctx->u4SlotId, DRV_TAG_TOKEN_CFG, nullptr, sizeof(BlkTokenCfgTag)));
    void *p = nullptr;
    u32 size = 0;
    KO_TRY(DrvGet(ctx->u4SlotId, DRV_TAG_TOKEN_CFG, &p, &size));
    if (!p || size < sizeof(BlkTokenCfgTag))
        return KO_FAIL(KO_R_BAD_DATA);
    BlkTokenCfgTag *cfg = static_cast<BlkTokenCfgTag *>(p);
    if (dev->u4PinMode == 1) {
        cfg->u4PinMode1 = 1;
        cfg->u4VerifyPinMode = 2;
        cfg->u4ChangePinMode = 4;
    } else if (dev->u4PinMode == 4) {
        cfg->u4PinMode1 = cfg->u4VerifyPinMode = cfg->u4ChangePinMode = 5;
    }
    cfg->u4Is1GKey = 1;
    cfg->u4Sm2ForceDisplay = 0;
    return KO_R_OK;
}

namespace {

// A key pulled out and plugged in again powers up with every application
// closed. The processes that held it mark the records stale when they notice
// the removal, but the first process to connect the new insertion may be one
// that never held the old one while those that did have not noticed yet, and
// their transactions keep the image young. The device path tells the
// insertions apart.
void MatchInsertion(u32 slot, u8 *segment, bool reused)
{
    char path[GM_DEV_PATH_SIZE];
    const bool known = ImageKnowsInsertion(slot, segment, path);
    if (reused && !known) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "%s(): the key was plugged in again, its applications are opened again",
                "gmConnect");
        gmMarkAppsStale(reinterpret_cast<BlkGMShmImageTag *>(segment));
    }
    memcpy(segment + GM_DEV_PATH_OFFSET, path, sizeof path);
}

// A key plugged in again comes back under a new slot number while processes
// that have not noticed the removal still work on its image under the old
// one, holding that slot's lock and not ours. The image changes hands only
// while that lock is held too, so none of their transactions sees it half
// rebuilt; from then on they find it belongs to another insertion and leave
// it alone (gmGetContext).
class FormerSlotLock {
public:
    FormerSlotLock() = default;
    FormerSlotLock(const FormerSlotLock &) = delete;
    FormerSlotLock &operator=(const FormerSlotLock &) = delete;
    ~FormerSlotLock()
    {
        if (held_)
            KoMutexRelease(mutex_);
        if (mutex_)
            KoMutexDestroy(mutex_);
    }

    // Nothing to take for our own slot (its lock is ours already) or for a
    // slot number no process can hold.
    u32 Take(u32 former, u32 slot)
    {
        if (former == slot || former == 0 || former > KO_SLOT_MAX)
            return KO_R_OK;
        KO_TRY(DrvCreateSlotMutex(former, &mutex_));
        // Such a process's commands fail at once (its device is gone), so
        // its transactions are short; one that keeps the slot locked longer
        // fails this connect rather than letting its image be torn.
        KO_TRY(KoMutexWait(mutex_, kFormerSlotWaitMs));
        held_ = true;
        return KO_R_OK;
    }

private:
    static constexpr u32 kFormerSlotWaitMs = 2000;
    void *mutex_ = nullptr;
    bool held_ = false;
};

// Attaches the segment of `name`: reuse, rebuild or create (steps 6-9).
u32 AttachImage(BlkGMTokenCtxTag *ctx, const char *name, BlkGMShmImageTag *priv, bool *created)
{
    void *handle = nullptr;
    u32 rv = KoShareMemOpen(name, 0, &handle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "%s->KoShareMemOpen u4SlotId = 0x%08X u4Result = 0x%08X", "gmConnect", ctx->u4SlotId,
            rv);
    void *base = nullptr;
    bool build = true;
    if (rv != KO_R_OK) {
        KO_TRY(KoShareMemOpen(name, GM_SHM_SIZE, &handle));
        *created = true;
    }
    ctx->hShm = handle;
    KO_TRY(KoShareMemGetData(handle, &base));
    u32 size = 0;
    KO_TRY(KoShareMemGetSize(handle, &size));
    if (!base || size < GM_SHM_SIZE)
        return KO_FAIL(GM_R_NO_IMAGE);
    auto *image = static_cast<BlkGMShmImageTag *>(base);
    BlkGMShmHeaderTag &h = image->blkHeader;
    FormerSlotLock former;
    if (!*created && h.u4TokenType == GM_TOKEN_TYPE)
        KO_TRY(former.Take(h.u4SlotId, ctx->u4SlotId));
    if (!*created) {
        if (h.u4TokenType == GM_TOKEN_TYPE && h.u4SlotId == ctx->u4SlotId &&
            tokenCheckLastAccessTime(h.u8Tick)) {
            build = false;
        } else {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "%s(): found shm created by others, but it may be unreliable!!!", "gmConnect");
            memcpy(&priv->blkHeader.u8Tick, &h.u8Tick, 48);
            gmMarkAppsStale(image);
            memcpy(priv->ablkApp, image->ablkApp, sizeof priv->ablkApp);
        }
    }
    ctx->pImage = image;
    if (build) {
        BuildImage(ctx->u4SlotId, priv);
        memset(base, 0, GM_SHM_SIZE);
        memcpy(base, priv, GM_IMAGE_SIZE);
    }
    MatchInsertion(ctx->u4SlotId, static_cast<u8 *>(base), !build);
    ctx->pu1Cache = (h.u4Flags & 1u) && h.u4CacheOffset == GM_CACHE_OFFSET
                        ? static_cast<u8 *>(base) + GM_CACHE_OFFSET
                        : nullptr;
    return KO_R_OK;
}

u32 ConnectSteps(BlkGMTokenCtxTag *ctx, BlkGMShmImageTag *priv, bool *created)
{
    BlkGMShmHeaderTag &ph = priv->blkHeader;
    if (!(ph.u4DevFlags & 1u)) {
        KO_TRY(gmReadDevCache(ctx->u4SlotId, &ph.blkDev));
        ph.u4DevFlags |= 1u;
    }
    KO_TRY(GMTokenMergeCfg(ctx, &ph.blkDev));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(ctx->u4SlotId, &cfg));
    char name[KO_TOKEN_SHM_NAME_SIZE];
    KO_TRY(TokenGetShmName(GM_TOKEN_TYPE, ph.blkDev.au1DevSn, ph.blkDev.u4DevSnLen, name,
                           sizeof name));
    KO_TRY(AttachImage(ctx, name, priv, created));
    if (!ctx->hShm || !ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
    if (h.u4TokenType != GM_TOKEN_TYPE)
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    if (h.u4SlotId != ctx->u4SlotId)
        return KO_FAIL(GM_R_OTHER_SLOT);
    memcpy(ctx->au4Count, h.au4Count, sizeof ctx->au4Count);
    tokenUpdateLastAccessTime(&h.u8Tick, &h.u8Pid);
    return KO_R_OK;
}

} // namespace

extern "C" u32 gmConnect(u32 slot)
{
    KO_TRY(DrvSet(slot, DRV_TAG_GM_CONTEXT, nullptr, 0));
    KO_TRY(DrvSet(slot, DRV_TAG_GM_CONTEXT, nullptr, GM_CTX_SIZE));
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    ctx->u4ProductId = plat->u4ProductId;
    KO_TRY(MakeLists(ctx));
    ctx->u4SlotId = slot;
    BlkGMShmImageTag *priv = nullptr;
    u32 rv = KoMemAlloc(&priv, nullptr, GM_IMAGE_SIZE);
    bool created = false;
    if (rv == KO_R_OK) {
        memset(priv, 0, GM_IMAGE_SIZE);
        rv = ConnectSteps(ctx, priv, &created);
    }
    KoMemFree(&priv);
    if (rv == KO_R_OK)
        return KO_R_OK;
    ReleaseLists(ctx);
    // A segment left open without a usable image would only leak: close it
    // whether this process created it or not.
    if (ctx->hShm)
        KoShareMemClose(ctx->hShm);
    ctx->hShm = nullptr;
    ctx->pImage = nullptr;
    ctx->pu1Cache = nullptr;
    return KO_FAIL(rv);
}
