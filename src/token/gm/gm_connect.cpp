// Connect and disconnect, the access stamp, the change counters that carry
// events between the processes of one key, and the slot parameters.
#include <string.h>

#include "gm_model.h"
#include "gm_pins.h"
#include "gm_tlv_cache.h"
#include "ko/ipc.h"
#include "ko/runtime.h"
#include "ko/cipher.h"
#include "ko/wipe.h"

namespace {

// Counter index of each event bit, in the header's order.
struct EventCounter {
    u32 bit;
    u32 index;
    bool dropsDevInfo;
};
constexpr EventCounter kCounters[] = {
    {GM_EVT_INIT, 1, true}, {GM_EVT_INFO, 0, true}, {GM_EVT_PIN, 2, false},
    {GM_EVT_200, 3, false}, {GM_EVT_400, 4, false},
};
constexpr u32 kTotal = 5;

// Opens the configured default application, creating it when the card has
// none (its PINs are the deployment values of the configuration store).
void OpenDefaultApp(BlkGMTokenCtxTag *ctx, const BlkGMAppParamTag &p)
{
    const u32 rv = gmOpenApp(ctx, p.szAppName, nullptr, nullptr);
    if (rv == KO_R_OK)
        return;
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "%s->gmOpenApp failed(0x%08x), default app name is [%s]", "GMTokenConnect", rv,
            p.szAppName);
    if ((rv & 0xFFFFu) != 0x6A88u)
        return;
    u32 index = GM_APP_NONE;
    const u32 created =
        GMAppCreate(ctx->u4SlotId, p.szAppName, p.au1AdminPin, p.u4AdminPinLen, p.u4AdminPinRetry,
                    p.au1UserPin, p.u4UserPinLen, p.u4UserPinRetry, p.u4CreateFileRights, &index);
    if (created != KO_R_OK)
        KO_LOG_RESULT(created);
}

} // namespace

extern "C" u32 GMTokenRaiseEvent(u32 slot, u32 events)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
    for (const EventCounter &c : kCounters) {
        if (!(events & c.bit))
            continue;
        ++h.au4Count[c.index];
        ++h.au4Count[kTotal];
        if (c.dropsDevInfo)
            gmDropDevCache(ctx);
    }
    return KO_R_OK;
}

extern "C" u32 GMTokenGetEvent(u32 slot, u32 noCounters, u32 *events)
{
    if (!events)
        return KO_FAIL(GM_R_BAD_ARG);
    *events = 0;
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
    if (tokenCheckSleepResume(&h.u8LastWake))
        *events |= GM_EVT_RESUME;
    if (noCounters || h.au4Count[kTotal] <= ctx->au4Count[kTotal])
        return KO_R_OK;
    for (const EventCounter &c : kCounters)
        if (h.au4Count[c.index] > ctx->au4Count[c.index])
            *events |= c.bit;
    memcpy(ctx->au4Count, h.au4Count, sizeof ctx->au4Count);
    return KO_R_OK;
}

extern "C" u32 GMTokenHandleEvent(u32 slot, u32 events)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    if (gmGetContext(slot, &ctx) != KO_R_OK)
        return KO_R_OK; // no context: nothing to bring up to date
    DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0);
    if (events & (GM_EVT_INIT | GM_EVT_PIN | GM_EVT_400)) {
        gmClearPinCache(ctx, 1, 1);
        gmClearPinCache(ctx, 6, 1);
    }
    if ((events & GM_EVT_RESUME) && ctx->pImage) {
        gmDropDevCache(ctx);
        gmMarkAppsStale(ctx->pImage);
        gmCacheClear(ctx);
        memset(ctx->pImage->ablkCnt, 0, sizeof ctx->pImage->ablkCnt);
    }
    return KO_R_OK;
}

extern "C" u32 GMTokenUpdateAccessTime(u32 slot)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMShmHeaderTag &h = ctx->pImage->blkHeader;
    tokenUpdateLastAccessTime(&h.u8Tick, &h.u8Pid);
    return KO_R_OK;
}

extern "C" u32 GMTokenConnect(u32 slot, u8 *ident, BlkTokenConnInfoTag *conn)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!ident || !conn)
            return KO_FAIL(GM_R_BAD_ARG);
        BlkPlatCfgTag *plat = nullptr;
        KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
        memset(ident, 0, 16);
        KO_TRY(gmConnect(slot));
        BlkGMTokenCtxTag *ctx = nullptr;
        KO_TRY(gmGetContext(slot, &ctx));
        memcpy(ident, &ctx->pImage->blkHeader, 16);
        memset(conn, 0, sizeof *conn);
        conn->u4Sm2CipherOrder = 1;
        if (plat->u4UseDefaultApp != 1)
            return KO_R_OK;
        BlkGMAppParamTag param;
        ko::WipeOnExit wipe(&param, sizeof param);
        KO_TRY(gmGetDefaultAppParam(slot, &param));
        OpenDefaultApp(ctx, param);
        return KO_R_OK;
    });
}

extern "C" u32 GMTokenDisconnect(u32 slot, u32 removed)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    if (gmGetContextAny(slot, &ctx) != KO_R_OK)
        return KO_R_OK;
    if (gmImageTakenOver(ctx)) {
        // The records are those of the key's new insertion, opened, logged
        // in and counted by others: only what this process kept goes.
        for (BlkGMAppNodeTag &n : ctx->ablkApp)
            if (n.szName[0]) {
                gmReleaseAppNode(ctx, &n);
                KoMemSafeClear(&n, sizeof n);
            }
    } else {
        // A key pulled out lost its open applications with its power;
        // processes that still hold the image (and this one, on the next
        // connect) must open them on the card again rather than trust the
        // shared records.
        if (removed && ctx->pImage)
            gmMarkAppsStale(ctx->pImage);
        for (u32 i = 0; i < GM_APP_COUNT; ++i)
            if (ctx->ablkApp[i].szName[0])
                gmCloseApp(ctx, i, removed, 1);
    }
    if (ctx->hShm) {
        KO_TRY(KoShareMemClose(ctx->hShm));
        ctx->hShm = nullptr;
        ctx->pImage = nullptr;
        ctx->pu1Cache = nullptr;
    }
    BlkListTag *lists[3] = {ctx->hSKeyList, ctx->hFileList, ctx->hSm2KeyList};
    for (BlkListTag *&l : lists)
        if (l)
            KO_TRY(KoListRelease(l));
    ctx->hSKeyList = ctx->hFileList = ctx->hSm2KeyList = nullptr;
    KO_TRY(DrvSet(slot, DRV_TAG_GM_CONTEXT, nullptr, GM_CTX_SIZE));
    return KO_R_OK;
}

extern "C" u32 GMTokenSetOption(u32 slot, u32 option)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    ctx->u4Option = option;
    return KO_R_OK;
}

extern "C" u32 GMTokenSetParamData(u32 slot, const u8 *data, u32 length)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    u32 block = 0, keyLen = 0;
    KO_TRY(KoSymmGetInfo(0x400, &block, &keyLen));
    if (!data || length < 4 || block == 0 || (length - 4) % block != 0)
        return KO_FAIL(GM_R_BAD_ARG);
    KO_TRY(GMCos_Ex_SetParamData(slot, data, length));
    return KO_R_OK;
}

extern "C" u32 GMTokenResetParamData(u32 slot)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    KO_TRY(GMCos_Ex_ResetParamData(slot));
    gmDropDevCache(ctx);
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}
