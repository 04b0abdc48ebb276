/* The asymmetric key record and the operations that dispatch on it.
 *
 * Every asymmetric key (RSA, SM2, another prime curve; public or private)
 * travels as one fixed-layout record, BlkAsymKeyTag. Its first 1036 bytes
 * are the public-key blob BlkPubKeyTag. Numbers are big-endian byte strings,
 * left-aligned in their fields; words are little-endian (host order). */
#pragma once

#include <ko/base.h>

/* Key algorithm ids (m_u4AlgId). */
#define KO_ASYM_RSA 0x00000001u
#define KO_ASYM_SM2 0x00000002u
#define KO_ASYM_SECP192R1 0x00000101u
#define KO_ASYM_SECP224R1 0x00000102u
#define KO_ASYM_SECP256R1 0x00000103u
#define KO_ASYM_SECP384R1 0x00000104u
#define KO_ASYM_SECP521R1 0x00000105u
#define KO_ASYM_SECP192K1 0x00000111u
#define KO_ASYM_SECP224K1 0x00000112u
#define KO_ASYM_SECP256K1 0x00000113u
#define KO_ASYM_ECC_FLAG 0x00000100u   /* set in every curve id */
#define KO_ASYM_ECC_CUSTOM 0x000001FFu /* curve context from explicit parameters */

#ifdef __cplusplus
#define KO_ASYM_STATIC_ASSERT static_assert
#else
#define KO_ASYM_STATIC_ASSERT _Static_assert
#endif

/* 2828-byte key record. */
typedef struct BlkAsymKeyTag {
    u32 m_u4AlgId;
    u32 m_u4ModLen; /* RSA: modulus bytes; curves: coordinate bytes */
    union {
        struct {
            u32 m_u4ELen;
            u8 m_u1E[512];
            u8 m_u1N[512];
            u8 m_u1D[512];
            u8 m_u1P[256];
            u8 m_u1Q[256];
            u8 m_u1Dp[256];
            u8 m_u1Dq[256];
            u8 m_u1QInv[256];
        };
        struct {
            u8 m_u1Sm2X[32];
            u8 m_u1Sm2Y[32];
            u8 m_u1Sm2D[32];
        };
        struct {
            u8 m_u1EccX[256];
            u8 m_u1EccY[256];
            u8 m_u1EccD[256];
        };
    };
} BlkAsymKeyTag;

/* The first 1036 bytes of BlkAsymKeyTag: every public part, and for the
 * curves also the private scalar fields (unused in a public key). */
typedef struct BlkPubKeyTag {
    u32 m_u4AlgId;
    u32 m_u4ModLen;
    union {
        struct {
            u32 m_u4ELen;
            u8 m_u1E[512];
            u8 m_u1N[512];
        };
        struct {
            u8 m_u1Sm2X[32];
            u8 m_u1Sm2Y[32];
            u8 m_u1Sm2D[32];
        };
        struct {
            u8 m_u1EccX[256];
            u8 m_u1EccY[256];
            u8 m_u1EccD[256];
        };
    };
} BlkPubKeyTag;

KO_ASYM_STATIC_ASSERT(sizeof(BlkAsymKeyTag) == 2828, "BlkAsymKeyTag size");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u4AlgId) == 0, "m_u4AlgId");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u4ModLen) == 4, "m_u4ModLen");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u4ELen) == 8, "m_u4ELen");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1E) == 12, "m_u1E");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1N) == 524, "m_u1N");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1D) == 1036, "m_u1D");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1P) == 1548, "m_u1P");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Q) == 1804, "m_u1Q");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Dp) == 2060, "m_u1Dp");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Dq) == 2316, "m_u1Dq");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1QInv) == 2572, "m_u1QInv");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Sm2X) == 8, "m_u1Sm2X");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Sm2Y) == 40, "m_u1Sm2Y");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1Sm2D) == 72, "m_u1Sm2D");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1EccX) == 8, "m_u1EccX");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1EccY) == 264, "m_u1EccY");
KO_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, m_u1EccD) == 520, "m_u1EccD");
KO_ASYM_STATIC_ASSERT(sizeof(BlkPubKeyTag) == 1036, "BlkPubKeyTag size");
KO_ASYM_STATIC_ASSERT(offsetof(BlkPubKeyTag, m_u1N) == 524, "BlkPubKeyTag m_u1N");
KO_ASYM_STATIC_ASSERT(offsetof(BlkPubKeyTag, m_u1E) == 12, "BlkPubKeyTag m_u1E");
KO_ASYM_STATIC_ASSERT(offsetof(BlkPubKeyTag, m_u1EccD) == 520, "BlkPubKeyTag m_u1EccD");
KO_ASYM_STATIC_ASSERT(offsetof(BlkPubKeyTag, m_u1Sm2D) == 72, "BlkPubKeyTag m_u1Sm2D");

KO_BEGIN_DECLS

/* The caller sets m_u4AlgId (and for RSA m_u4ModLen: 128, 256 or 512). */
KO_API u32 KoAsymGenKeyPair(BlkAsymKeyTag *key);
/* Signs a prepared value: RSA a padded m_u4ModLen-byte block, SM2 the digest
 * e, another curve the value to sign of the curve's length. Two-call output. */
KO_API u32 KoAsymSign(const BlkAsymKeyTag *key, const u8 *value, u8 *signature, u32 *signatureLen);
KO_API u32 KoAsymSignMsg(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *message,
                         u32 messageLen, u8 *signature, u32 *signatureLen);
/* 0 when it verifies, 0xE0600006 when not. */
KO_API u32 KoAsymVerifySignature(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *digest,
                                 const u8 *signature, u32 signatureLen);
KO_API u32 KoAsymVerifySignatureMsg(const BlkAsymKeyTag *key, u32 u4WithZa, u32 u4HashAlgId,
                                    const u8 *message, u32 messageLen, const u8 *signature,
                                    u32 signatureLen);
/* RSA: bare public-key operation (inputLen = m_u4ModLen); SM2: C1||C3||C2. */
KO_API u32 KoAsymEnc(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output,
                     u32 *outputLen);
/* RSA: bare private-key operation, padding left in place; SM2: decryption. */
KO_API u32 KoAsymDec(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output,
                     u32 *outputLen);
/* Frees the process-wide tables and caches of this copy of the crypto
 * library (the SM2 tables, the curves, the per-key caches, secrets wiped).
 * Only when no call into it can run any more: its library is being
 * unloaded. A later call builds them again. */
void KoCryptoReleaseCaches(void);

KO_END_DECLS
