// Initialisation of a GM token: the standard content (default application
// deleted and created again, label), then the image and the context rebuilt
// from the card. The card deletes an application only for an authenticated
// device or after that application's administrator PIN: the caller verifies
// one of them first.
#include <string.h>

#include "gm_ops.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

constexpr u32 kPinField = 16;

// Kind 3 of the initialisation record: u32 kind, u32, then label,
// application name, administrator PIN, u32 length, u32 retries, user PIN,
// u32 length, u32 retries (48 bytes from byte 8).
struct InitValues {
    const char *label = nullptr;
    const char *app = nullptr;
    const u8 *admin = nullptr;
    u32 adminLen = 0, adminRetry = 0;
    const u8 *user = nullptr;
    u32 userLen = 0, userRetry = 0;
};

void ReadKind3(const u8 *rec, InitValues *v)
{
    const u8 *p = rec + 8;
    memcpy(&v->label, p, sizeof(void *));
    memcpy(&v->app, p + 8, sizeof(void *));
    memcpy(&v->admin, p + 16, sizeof(void *));
    memcpy(&v->adminLen, p + 24, 4);
    memcpy(&v->adminRetry, p + 28, 4);
    memcpy(&v->user, p + 32, sizeof(void *));
    memcpy(&v->userLen, p + 40, 4);
    memcpy(&v->userRetry, p + 44, 4);
}

// Rebuilds the image from the card: header words 0-63 and the cache
// offset kept, the record tables and the cache emptied.
u32 RebuildImage(BlkGMTokenCtxTag *ctx)
{
    BlkGMShmImageTag *priv = nullptr;
    KO_TRY(KoMemAlloc(&priv, nullptr, GM_IMAGE_SIZE));
    memset(priv, 0, GM_IMAGE_SIZE);
    u32 rv = gmReadDevCache(ctx->u4SlotId, &priv->blkHeader.blkDev);
    if (rv == KO_R_OK) {
        memcpy(&priv->blkHeader, &ctx->pImage->blkHeader, 64);
        priv->blkHeader.u4CacheOffset = ctx->pImage->blkHeader.u4CacheOffset;
        priv->blkHeader.u4DevFlags |= 1u;
        memset(ctx->pImage, 0, GM_SHM_SIZE);
        memcpy(ctx->pImage, priv, GM_IMAGE_SIZE);
    }
    KoMemFree(&priv);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

} // namespace

extern "C" u32 GMAppDelete(u32 slot, const char *name)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (!name || strnlen(name, 33) > 32)
        return KO_FAIL(GM_R_BAD_ARG);
    KO_TRY(GMCosAppDelete(slot, reinterpret_cast<const u8 *>(name), (u32)strlen(name)));
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    if (gmFindApp(ctx, name, &node, &rec) == KO_R_OK) {
        // Handles of this process end here; other processes find the
        // record gone and fail when the card no longer opens the name.
        gmReleaseAppNode(ctx, node);
        GMCachePinClear(slot, node->u4Index, 1);
        GMCachePinClear(slot, node->u4Index, 6);
        KoMemSafeClear(node, sizeof *node);
        if (rec) {
            gmCacheClearApp(ctx, rec->u4AppId);
            for (BlkGMCntShmTag &c : ctx->pImage->ablkCnt)
                if (c.szName[0] && c.u4AppId == rec->u4AppId)
                    memset(&c, 0, sizeof c);
            KoMemSafeClear(rec, sizeof *rec);
        }
    }
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}

extern "C" u32 PlatformGMTokenInitStd(u32 slot, const void *param)
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    BlkGMAppParamTag def;
    ko::WipeOnExit wipe(&def, sizeof def);
    KO_TRY(gmGetDefaultAppParam(slot, &def));
    InitValues v;
    u32 kind = 0;
    if (param)
        memcpy(&kind, param, 4);
    if (kind == 3)
        ReadKind3(static_cast<const u8 *>(param), &v);
    const char *label = v.label ? v.label : plat->szDefLabel;
    const char *app = v.app ? v.app : def.szAppName;
    if (!v.admin) {
        v.admin = def.au1AdminPin;
        v.adminLen = def.u4AdminPinLen;
        v.adminRetry = def.u4AdminPinRetry;
    }
    if (!v.user) {
        v.user = def.au1UserPin;
        v.userLen = def.u4UserPinLen;
        v.userRetry = def.u4UserPinRetry;
    }
    if (v.adminLen > kPinField || v.userLen > kPinField)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 deleted = GMAppDelete(slot, app);
    if (deleted != KO_R_OK && (deleted & 0xFFFFu) != 0x6A8Bu)
        return KO_FAIL(deleted);
    const u32 labelled =
        GMTokenChangeLabel(slot, reinterpret_cast<const u8 *>(label), (u32)strnlen(label, 32));
    if (labelled != KO_R_OK)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "PlatformGMTokenInitStd()->GMTokenChangeLabel error(0x%08x)!!!", labelled);
    u32 index = GM_APP_NONE;
    KO_TRY(GMAppCreate(slot, app, v.admin, v.adminLen, v.adminRetry, v.user, v.userLen, v.userRetry,
                       def.u4CreateFileRights, &index));
    return KO_R_OK;
}

extern "C" u32 GMTokenInit(u32 slot, const BlkInitTokenParamTag *param)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    KO_TRY(KO_CALL_ENTRY(hooks, pfnInitStd, slot, param));
    KO_TRY(RebuildImage(ctx));
    KO_TRY(gmResetLists(ctx));
    ctx->u4RemoteAuthLen = 0;
    KoMemSafeClear(ctx->au1RemoteAuth, sizeof ctx->au1RemoteAuth);
    KoMemSafeClear(ctx->ablkApp, sizeof ctx->ablkApp);
    KoMemSafeClear(ctx->ablkCnt, sizeof ctx->ablkCnt);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    if (plat->u4UseDefaultApp == 1)
        KO_TRY(gmOpenApp(ctx, plat->szDefAppName, nullptr, nullptr));
    return GMTokenRaiseEvent(slot, GM_EVT_INFO);
}

extern "C" u32 GMTokenGetRemoteAuthParam(u32 slot, u32 app, u32 op, u8 *data, u32 len, u32 *outLen)
{
    (void)op;
    if (app == GM_APP_NONE)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    ctx->u4RemoteAuthLen = 0;
    u8 material[64];
    ko::WipeOnExit wipe(material, sizeof material);
    KO_TRY(GMCos_Ex_GetRemoteAuthParam(slot, rec->u4AppId, data, len, data, outLen, material));
    memcpy(ctx->au1RemoteAuth, material, sizeof material);
    ctx->u4RemoteAuthLen = 64;
    return KO_R_OK;
}
