/* Converters from the system's key records and SM2 ciphertexts to the
 * GM/T 0016 blobs: the GM model uses them where a card command wants a
 * blob, the SKF interface for its callers. They answer with the SKF codes. */
#pragma once

#include "ko/asym.h"
#include "ko/base.h"
#include "ko/cos_gm.h"

#define KO_SKF_R_BAD_ALG 0x0A000003u /* unknown symmetric algorithm */
#define KO_SKF_R_BAD_ARG 0x0A000006u /* bad argument */

/* The GM/T 0016 key blobs that cos_gm.h does not hold. */
#ifndef KO_GM0016_KEY_BLOBS
#define KO_GM0016_KEY_BLOBS
#pragma pack(push, 1)
typedef struct RSAPUBLICKEYBLOB {
    u32 AlgID;
    u32 BitLen;
    u8 Modulus[256];
    u8 PublicExponent[4];
} RSAPUBLICKEYBLOB;

typedef struct RSAPRIVATEKEYBLOB {
    u32 AlgID;
    u32 BitLen;
    u8 Modulus[256];
    u8 PublicExponent[4];
    u8 PrivateExponent[256];
    u8 Prime1[128];
    u8 Prime2[128];
    u8 Prime1Exponent[128];
    u8 Prime2Exponent[128];
    u8 Coefficient[128];
} RSAPRIVATEKEYBLOB;

typedef struct ECCPRIVATEKEYBLOB {
    u32 BitLen;
    u8 PrivateKey[64];
} ECCPRIVATEKEYBLOB;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
static_assert(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268, "private exponent");
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "coefficient");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
#endif
#endif

KO_BEGIN_DECLS

/* Accepts 1, 2, 4, 0x100, 0x200 and 0x400 (written to out when given). */
u32 SkfCheckSymmAlgId(u32 algId, u32 *out);
/* SM2 ciphertext X (32) || Y (32) || HASH (32) || cipher into an
 * ECCCIPHERBLOB with room for the cipher after CipherLen. */
u32 SkfEccCipherToBlob(const u8 *sm2Cipher, u32 length, ECCCIPHERBLOB *out);
/* algClass 0x10000 (RSA) or 0x20100 (SM2); isPrivate selects the private
 * blob. Numbers are right-aligned in their fields. */
u32 SkfAsymKeyToBlob(const BlkAsymKeyTag *key, u32 algClass, u32 isPrivate, void *blob);

KO_END_DECLS
