/* Token operations on applications, containers, keys and certificates of
 * the GM model, and the lookups they share. */
#pragma once

#include "gm_model.h"

KO_BEGIN_DECLS

/* Visits each name of a card name list (names with their NUL, ended by an
 * empty name) that lies wholly inside length bytes; a visit's failure ends
 * the walk with that result. */
typedef u32 (*PFN_gmNameVisit)(const char *name, void *user);
u32 gmWalkNames(const char *names, u32 length, PFN_gmNameVisit visit, void *user);

/* Context and application record of an application index (index above
 * 255: 0xE0603005; node not open: 0xE0603107). */
u32 gmAppOf(u32 slot, u32 appIndex, BlkGMTokenCtxTag **ctx, BlkGMAppShmTag **app);
/* The same, then the container record of a container id (0xE0603107). */
u32 gmCntOf(u32 slot, u32 appIndex, u32 cntId, BlkGMTokenCtxTag **ctx, BlkGMAppShmTag **app,
            BlkGMCntShmTag **rec);
/* Both key pairs of a container are of one algorithm: 0 or 0xE060310D. */
u32 gmCheckCntKeyAlg(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, BlkGMCntShmTag *rec, u8 isSm2,
                     u32 keySpec);
/* Enters (or replaces) the SM2 key element of an application and container. */
u32 gmSm2KeyListPut(BlkGMTokenCtxTag *ctx, u32 appIndex, u32 cntId, u32 keySpec);

u32 GMAppEnum(u32 slot, u8 *buffer, u32 *length);
u32 GMAppGetInfo(u32 slot, u32 appIndex, BlkAppInfoTag *out);
u32 GMCntGetId(u32 slot, u32 appIndex, u32 cntId, u32 *cardCntId);
u32 GMCntList(u32 slot, u32 appIndex, u32 *ids, u32 *count);
u32 GMCntListName(u32 slot, u32 appIndex, char *buffer, u32 *length);
u32 GMCntFind(u32 slot, u32 appIndex, const char *name, u32 *cntId);
u32 GMCntCreate(u32 slot, u32 appIndex, const char *name, u32 *cntId);
u32 GMCntDelete(u32 slot, u32 appIndex, u32 cntId, u32 flag);
u32 GMCntGetInfo(u32 slot, u32 appIndex, u32 cntId, BlkCntAttrTag *out);

u32 GMCntGenKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 keyType, u32 bits,
                u32 useLimit);
u32 GMCntWriteCert(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, const u8 *cert, u32 length);
u32 GMCntReadCert(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u8 *buffer, u32 *length);
u32 GMCntReadPubKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, BlkAsymKeyTag *out);
u32 GMCntWriteAsymKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, const BlkAsymKeyTag *key,
                      u32 keyPair);
u32 GMCntEnvImportAsymKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 proKeyType,
                          const BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *publicKey);
u32 GMCntEnc(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 final, u32 raw, const u8 *data,
             u32 length, u8 *out, u32 *outLength);
u32 GMCntDec(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 unused, const u8 *data, u32 length,
             u8 *out, u32 *outLength);
u32 GMCntSignHash(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 hashAlgId, const u8 *hash,
                  u32 length, u32 raw, u8 *signature, u32 *sigLength);
u32 GMTokenVerifySignHash(u32 slot, const BlkAsymKeyTag *key, u32 unused, const u8 *hash,
                          u32 length, const u8 *signature, u32 sigLength);
u32 GMTokenVerifySignData(u32 slot, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                          const u8 *signature, u32 sigLength);

KO_END_DECLS
