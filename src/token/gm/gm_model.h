/* Internal functions of the GM token model, shared by its source files. */
#pragma once

#include "gm_records.h"
#include "ko/gm_token.h"
#include "ko/slot.h"
#include "ko/slot_config.h"

KO_BEGIN_DECLS

/* ---- Context and shared image ---- */
u32 gmGetContext(u32 slot, BlkGMTokenCtxTag **out);
u32 gmConnect(u32 slot);
u32 gmResetLists(BlkGMTokenCtxTag *ctx);
u32 GMTokenMergeCfg(BlkGMTokenCtxTag *ctx, const BlkGMDevCacheTag *dev);
/* The image's device record, read from the card first when not valid. */
u32 gmGetDevCache(BlkGMTokenCtxTag *ctx, BlkGMDevCacheTag **out);
u32 gmGetContextDev(u32 slot, BlkGMTokenCtxTag **ctx, BlkGMDevCacheTag **dev);
u32 gmReadDevCache(u32 slot, BlkGMDevCacheTag *out);
/* Drops the device record (image bit and the driver's copy). */
void gmDropDevCache(BlkGMTokenCtxTag *ctx);
void gmMarkAppsStale(BlkGMShmImageTag *image);
u32 gmGetHooks(BlkGMHooksTag *out);
u32 gmGetDefaultAppParam(u32 slot, BlkGMAppParamTag *out);

/* ---- Applications ---- */
u32 gmReadAppFromCos(u32 slot, const char *name, BlkGMAppShmTag *rec);
u32 _gmGetAppInfo(BlkGMTokenCtxTag *ctx, u32 index, u32 reopen, BlkGMAppNodeTag **node,
                  BlkGMAppShmTag **rec);
u32 gmGetAppInfo(BlkGMTokenCtxTag *ctx, u32 index, BlkGMAppNodeTag **node, BlkGMAppShmTag **rec);
BlkGMAppShmTag *_gmFindAppShmInfo(BlkGMTokenCtxTag *ctx, const char *name);
u32 gmFindApp(BlkGMTokenCtxTag *ctx, const char *name, BlkGMAppNodeTag **node,
              BlkGMAppShmTag **rec);
u32 gmOpenApp(BlkGMTokenCtxTag *ctx, const char *name, BlkGMAppNodeTag **node,
              BlkGMAppShmTag **rec);
u32 gmCloseApp(BlkGMTokenCtxTag *ctx, u32 index, u32 removed, u32 force);
/* Drops what this process keeps for an application node: its session keys,
 * file-list entries, SM2 keys, container nodes and PIN caches. */
void gmReleaseAppNode(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node);

/* ---- Containers ---- */
u32 gmOpenCnt(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, const char *name, BlkGMCntNodeTag **node,
              BlkGMCntShmTag **rec);
u32 gmGetCnt(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id, BlkGMCntShmTag **rec);
/* The same, also handing out the container's node. */
u32 gmGetCntWithNode(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id, BlkGMCntNodeTag **node,
                     BlkGMCntShmTag **rec);
BlkGMCntNodeTag *_gmFindCntNodeViaName(BlkGMTokenCtxTag *ctx, const char *appName,
                                       const char *name);
BlkGMCntNodeTag *_gmFindCntNode(BlkGMTokenCtxTag *ctx, const char *appName, u32 id);
BlkGMCntShmTag *_gmGetCntShmInfo(BlkGMTokenCtxTag *ctx, u32 appId, const char *name, u32 load);
u32 gmGetCntInfoFromCos(BlkGMTokenCtxTag *ctx, u32 appId, const char *name, BlkGMCntShmTag *rec);
/* names: the card's container names, each with its NUL, ended by an empty
 * name, within length bytes. */
void gmSyncCntList(BlkGMTokenCtxTag *ctx, u32 index, BlkGMAppShmTag *app, const char *names,
                   u32 length);
u32 gmReadCntPubKey(BlkGMTokenCtxTag *ctx, u32 index, u32 id, BlkGMCntShmTag *rec, u32 keySpec,
                    BlkAsymKeyTag *out);

/* ---- Files of an application ---- */
u32 gmGetFileId(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, BlkGMAppShmTag *app,
                const char *fileName, u32 *id);
u32 gmGetFileAttr(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id, BlkGMFileAttrExTag *out);
u32 gmDeleteFile(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id);
u32 gmListFiles(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 objects, char *out, u32 *length);

/* ---- Token operations of this part ---- */
u32 GMTokenConnect(u32 slot, u8 *ident, BlkTokenConnInfoTag *conn);
u32 GMTokenDisconnect(u32 slot, u32 removed);
u32 GMTokenUpdateAccessTime(u32 slot);
u32 GMTokenGetEvent(u32 slot, u32 noCounters, u32 *events);
u32 GMTokenRaiseEvent(u32 slot, u32 events);
u32 GMTokenHandleEvent(u32 slot, u32 events);
u32 GMTokenSetOption(u32 slot, u32 option);
u32 GMTokenSetParamData(u32 slot, const u8 *data, u32 length);
u32 GMTokenResetParamData(u32 slot);
u32 GMAppCreate(u32 slot, const char *name, const u8 *adminPin, u32 adminPinLen, u32 adminRetry,
                const u8 *userPin, u32 userPinLen, u32 userRetry, u32 rights, u32 *appIndex);

KO_END_DECLS
