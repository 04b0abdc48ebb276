/* Cache of card data (certificates, stored objects) in the shared image: a
 * flat tree of u32 tag, u32 length, value (little-endian) after a u32 length
 * word. One constructed node per application (0x80000000 | application id)
 * holds one primitive node per cached item. */
#pragma once

#include "gm_records.h"

#define GM_CACHE_MAJOR(appId) (0x80000000u | ((appId)&0xFFFFu))
#define GM_CACHE_CERT(cntId, keySpec) (0x10000000u | ((keySpec)&0xFu) << 16 | ((cntId)&0xFFFFu))
#define GM_CACHE_OBJ(id, keySpec, kind)                                                            \
    (0x20000000u | ((kind)&0xFu) << 20 | ((keySpec)&0xFu) << 16 | ((id)&0xFFFFu))

KO_BEGIN_DECLS

/* The cache's header codec: 8-byte headers, tags 0x8xxxxxxx constructed. */
u8 gmCacheReadHeader(const u8 *data, u32 available, u32 *tag, u32 *valueLen, u32 *constructed);
u8 gmCacheWriteWord(u32 value, u8 *out);

/* Cores on the tree bytes (data) and their length; a put never lets the
 * tree grow past GM_CACHE_MAX. */
u32 gmCacheGet(const u8 *data, u32 length, u32 major, u32 minor, u8 *out, u32 *outLen);
u32 gmCachePut(u8 *data, u32 *length, u32 major, u32 minor, const u8 *value, u32 valueLen);
u32 gmCacheDelete(u8 *data, u32 *length, u32 major, u32 minor);

/* Objects are filed by the object type of their id (GM_OBJ_CERT, GM_OBJ_PUB,
 * GM_OBJ_PRI for the key objects of a container), never by the card's kind. */
u32 gmCacheGetCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec, u8 *out, u32 *outLen);
u32 gmCacheGetObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind, u8 *out,
                  u32 *outLen);
u32 gmCachePutCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec, const u8 *data,
                   u32 length);
u32 gmCachePutObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind, const u8 *data,
                  u32 length);
u32 gmCacheDeleteCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec);
u32 gmCacheDeleteObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind);
u32 gmCacheClearApp(BlkGMTokenCtxTag *ctx, u32 appId);
void gmCacheClear(BlkGMTokenCtxTag *ctx);

KO_END_DECLS
