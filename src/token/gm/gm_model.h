/* Internal functions of the GM token model, shared by its source files. */
#pragma once

#include "gm_records.h"
#include "ko/gm_token.h"
#include "ko/slot.h"
#include "ko/slot_config.h"

KO_BEGIN_DECLS

/* ---- Context and shared image ---- */
/* The slot's context; KO_R_DRV_NOT_CONNECTED once its image was taken over
 * for a later insertion of the key (gmImageTakenOver). */
u32 gmGetContext(u32 slot, BlkGMTokenCtxTag **out);
/* The slot's context whoever holds its image now (for letting go of it). */
u32 gmGetContextAny(u32 slot, BlkGMTokenCtxTag **out);
/* 1 when the image the context maps was rebuilt for another insertion of
 * the key, under another slot number. */
int gmImageTakenOver(const BlkGMTokenCtxTag *ctx);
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
/* Drops the application's fingerprint list record from the image. */
void gmDropFpList(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec);

/* ---- Containers ---- */
/* Key objects of a container half by type, as object ids and the TLV
 * cache number them. */
#define GM_OBJ_CERT 1u
#define GM_OBJ_PUB 2u
#define GM_OBJ_PRI 3u
/* The card's own kind of a key object in the container's object store:
 * exchange public key 1, private key 2, certificate 3; the signature half
 * counts on from 4. Card commands take this kind, never the type. */
static inline u32 gmObjCardKind(u32 keySpec, u32 type)
{
    const u32 exch = type == GM_OBJ_CERT ? 3u : type == GM_OBJ_PUB ? 1u : 2u;
    return keySpec == 2 ? exch + 3u : exch;
}
/* Drops every cached item of a container: both certificates and the key
 * objects of both halves. */
void gmDropCntCache(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId);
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
/* Adds a file the card holds to the list under a new id. */
u32 gmAddFile(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, const FILEATTRIBUTE *attr, u32 *id);
u32 gmGetFileAttr(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id, BlkGMFileAttrExTag *out);
u32 gmDeleteFile(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id);
u32 gmListFiles(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 objects, char *out, u32 *length);
/* Writes length bytes at offset of a card file in commands of piece bytes,
 * the rest (possibly none) in one last command; the first failure is
 * returned. */
u32 gmWriteFileInPieces(u32 slot, u32 appId, const char *name, u32 nameLen, u32 offset,
                        const u8 *data, u32 length, u32 piece);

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

/* ---- Files and stored objects (operation table entries) ---- */
u32 GMFileDelete(u32 slot, u32 app, u32 handle);
u32 GMFileFindEx(u32 slot, u32 app, const char *name, u32 *handle);
u32 GMFileGetAttrEx(u32 slot, u32 app, u32 handle, void *attr);
u32 GMFileRead(u32 slot, u32 app, u32 handle, u8 *buffer, u32 offset, u32 length);
u32 GMFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 length);
u32 GMFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights,
                          u32 writeRights, u32 *handle);
u32 GMFileEnumName(u32 slot, u32 app, char *buffer, u32 *length);
u32 GMFileGetName(u32 slot, u32 app, u32 handle, u8 *buffer, u32 *length);
u32 GMObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count);
u32 GMObjectFilter(u32 slot, u32 app, u32 type, u32 *ids, u32 *count);
u32 GMObjectRead(u32 slot, u32 app, u32 id, u8 *buffer, u32 *length);
u32 GMObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 length);
u32 GMObjectCreate(u32 slot, u32 app, u32 type, u32 size, u32 *id);
u32 GMObjectDelete(u32 slot, u32 app, u32 id);
u32 GMObjectGetKeyPairId(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *pub, u32 *pri, u32 *cert);
u32 GMObjectGetCntHandle(u32 slot, u32 app, u32 id, u32 *cnt, u32 *keySpec);

/* Object ids: container id, key spec and card object kind of a key object
 * (types 1 to 3), or the card file name of a data object (types 0 and 4,
 * name null or nameSize at least 18). */
u32 gmParseObjectId(u32 id, u32 *cnt, u32 *keySpec, u32 *kind, char *name, u32 nameSize);
/* The id of a data-object file from its name as the card lists it: the
 * type comes from the 8 digits after the prefix (a short name takes
 * *lastType, the type of the name before it), the number from the next 4.
 * Answers false for a name that is no object name. */
int gmObjectIdFromName(const char *name, u32 length, u32 appIndex, u32 isPrivate, u32 *lastType,
                       u32 *id);

KO_END_DECLS
