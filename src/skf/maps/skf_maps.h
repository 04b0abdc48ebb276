/* Pure translations between what the SKF functions speak (GM/T 0006
 * algorithm ids, GM/T 0016 blobs and records) and what the slot service and
 * the cryptography library speak (their cipher, hash and key-algorithm ids,
 * the key record, the token information). None touches a token or takes a
 * lock; each answers 0 or an SKF code, and an output pointer may be null
 * (that output is then skipped). The blob converters the GM token model
 * also uses (SkfAsymKeyToBlob, SkfEccCipherToBlob, SkfCheckSymmAlgId) are
 * the model's (ko/gm_blobs.h). */
#pragma once

#include "ko/asym.h"
#include "ko/gm_blobs.h"
#include "ko/skf.h"
#include "ko/slot.h"

/* Slot cipher ids and mode codes. */
#define SKF_CIPHER_DES 0x1u
#define SKF_CIPHER_3DES_2KEY 0x2u
#define SKF_CIPHER_3DES_3KEY 0x4u
#define SKF_CIPHER_SSF33 0x100u
#define SKF_CIPHER_SM1 0x200u
#define SKF_CIPHER_SM4 0x400u
#define SKF_MODE_ECB 0u
#define SKF_MODE_CBC 1u
#define SKF_MODE_CFB 2u
#define SKF_MODE_OFB 8u
#define SKF_MODE_MAC 4u

/* Blob algorithm classes of the key converters. */
#define SKF_BLOB_RSA 0x10000u
#define SKF_BLOB_SM2 0x20100u

KO_BEGIN_DECLS

/* SGD id -> slot cipher id (bits 8-31) and mode code (low byte). The key
 * form reads MAC as OFB: it serves where only the cipher matters. */
u32 SkfParseSymmAlgId(u32 sgdId, u32 *cipherId, u32 *mode);
u32 SkfParseSymmKeyAlgId(u32 sgdId, u32 *cipherId, u32 *mode);
/* SGD id -> the wrap code of an enveloped private key (CBC sets bit 31). */
u32 SkfParseWrapAlgId(u32 sgdId, u32 *wrapCode);
/* Sign algorithm word -> key type (1 RSA, 2 SM2) and slot hash id. */
u32 SkfParseSignAlg(u32 signAlg, u32 *keyType, u32 *hashId);

/* Capability words of the token information -> the DEVINFO bit sets. */
u32 SkfSymmCapToSgd(u32 word);
u32 SkfAsymCapToSgd(u32 word);
u32 SkfHashCapToSgd(u32 word);

/* Blob -> key record (zeroed whole first): 0x10000 RSA or 0x20100 SM2,
 * public or private. */
u32 SkfAsymKeyFromBlob(const void *blob, u32 algClass, u32 isPrivate, BlkAsymKeyTag *key);
/* ECCCIPHERBLOB -> the slot form X || Y || HASH || C, two-call form. */
u32 SkfEccCipherFromBlob(const ECCCIPHERBLOB *blob, u8 *out, u32 *ioLength);

/* The same for a blob given as bytes of a length (outside input): its own
 * CipherLen must stay inside them. */
u32 SkfEccCipherFromBytes(const u8 *blob, u32 length, u8 *out, u32 *ioLength);

/* The token information as the standard's device information, and the
 * packed record in its aligned form. */
u32 SkfDevInfoFromToken(const BlkTokenInfoTag *info, DEVINFO *out);
u32 SkfDevInfoToP0(const DEVINFO *in, DEVINFO_P0 *out);

/* SKF PIN type (0 administrator, 1 user) -> slot PIN type; else
 * SAR_USER_TYPE_INVALID. */
u32 SkfMapPinType(u32 skfPinType, u32 *slotPinType);
/* Digest algorithm (SGD_SM3, SGD_SHA1, SGD_SHA256, 16, 32) -> slot hash id;
 * else SAR_INVALIDPARAMERR. */
u32 SkfMapDigestAlg(u32 sgdHash, u32 *hashId);

KO_END_DECLS
