/* Object-to-container mapping by name: CKA_LABEL is the container name,
 * CKA_ID the name followed by "#1" (signature key pair, key spec 2) or "#2"
 * (exchange key pair, key spec 1). The product's hooks forward here. */
#pragma once

#include "ko/base.h"

KO_BEGIN_DECLS
/* The container name with the suffix of the key spec. */
u32 CfcaBuildCkaId(const char *cntName, u32 keySpec, u8 *ckaId, u32 *length);
/* The key spec from the suffix of CKA_ID. */
u32 CfcaParseCkaId(const u8 *blob, u32 length, u32 *keySpec);
/* The container named by CKA_LABEL, made when there is none. */
u32 CfcaFindOrCreateCnt(u32 app, const u8 *blob, u32 length, u32 *cnt);
u32 CfcaFindCntForKeyPair(u32 app, const u8 *blob, u32 length, u32 *cnt, u32 *keySpec);
/* The first existing container whose whole name begins the label. */
u32 CfcaFindCntByLabel(u32 app, const u8 *blob, u32 length, u32 *cnt);
/* 0 when two templates name the same key pair. */
u32 CfcaKeyPairMatch(const u8 *blobA, u32 lengthA, const u8 *blobB, u32 lengthB);
KO_END_DECLS
