/* FAT session keys and SM2 key agreement (table entries 94, 96 to 104 and
 * 113), and the routines around the per-process session-key table. */
#pragma once

#include "ko/fat_token.h"

KO_BEGIN_DECLS

/* Slot of key id 1..16 in use for that application and container (and,
 * unless u4AlgId is KO_FAT_SKEY_ANY_ALG, that algorithm). */
#define KO_FAT_SKEY_ANY_ALG 0xFFFFFFFFu
u32 fatSKeyGetSlot(BlkFatTokenCtxTag *ctx, u32 u4KeyId, u32 u4AppId, u32 u4CntId, u32 u4AlgId,
                   FatSKeySlot **ppSlot);
/* Wraps a key under an RSA or SM2 public key. */
u32 fatSKeyWrap(const BlkPubKeyTag *pblkKey, const u8 *pu1Key, u32 u4KeyLen, u8 *pu1Out,
                u32 *pu4OutLen);
/* Frees every slot of the table, key bytes wiped: at disconnect. */
void fatSKeyDropAll(BlkFatTokenCtxTag *ctx);

u32 FatSKeyCreate(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4SymmAlgId, u32 u4KeyKind,
                  const BlkPubKeyTag *pblkWrapKey, u8 *pu1Wrapped, u32 *pu4WrappedLen,
                  u32 *pu4KeyId);
u32 FatSKeyExport(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u32 u4SymmAlgId,
                  const BlkPubKeyTag *pblkWrapKey, u8 *pu1Out, u32 *pu4OutLen);
u32 FatSKeyImport(u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkParam,
                  const u8 *pu1Data, u32 u4DataLen, u32 *pu4KeyId);
u32 FatSKeyFind(u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkParam,
                u32 *pu4KeyId);
u32 FatSKeyDestroy(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId);
u32 FatSKeyOperationInit(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId,
                         const BlkSKeyOpParamTag *pblkParam);
u32 FatSKeyOperationUpdate(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, const u8 *pu1In,
                           u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
u32 FatSKeyOperationFinal(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u8 *pu1Out,
                          u32 *pu4OutLen);
u32 FatSm2KeyAgreeGenData(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4SymmAlgId,
                          u32 u4KeyKind, const u8 *pu1IdA, u32 u4IdALen,
                          BlkAsymKeyTag *pblkTempPubKey, u32 *pu4AgrId);
u32 FatSm2KeyAgreeGenDataAndKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                                u32 u4SymmAlgId, u32 u4KeyKind, const u8 *pu1IdA, u32 u4IdALen,
                                const u8 *pu1IdB, u32 u4IdBLen, const BlkPubKeyTag *pblkSponsorKey,
                                const BlkPubKeyTag *pblkSponsorTempKey,
                                BlkAsymKeyTag *pblkTempPubKey, u32 *pu4KeyId);
u32 FatSm2KeyAgreeGenKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4AgrId, const u8 *pu1IdB,
                         u32 u4IdBLen, const BlkPubKeyTag *pblkResponderKey,
                         const BlkPubKeyTag *pblkResponderTempKey, u32 *pu4KeyId);

KO_END_DECLS
