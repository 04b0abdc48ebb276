/* Hash algorithms by id, piecewise hash contexts with chaining-value export
 * and import, DigestInfo prefixes, HMAC, and the per-family primitives. */
#pragma once

#include "ko/base.h"

/* Hash algorithm ids (u4HashAlgId). */
#define KO_HASH_MD5 0x80000001u
#define KO_HASH_SHA1 0x80000002u
#define KO_HASH_SHA256 0x80000003u
#define KO_HASH_SHA384 0x80000004u
#define KO_HASH_SHA512 0x80000005u
#define KO_HASH_SM3 0x80000006u
#define KO_HASH_MD5_SHA1 0x80000007u /* sizes only: callers hash MD5 and SHA-1 themselves */
#define KO_HASH_RIPEMD160 0x80000008u
#define KO_HASH_SHA3_224 0x80000009u
#define KO_HASH_SHA3_256 0x8000000Au
#define KO_HASH_SHA3_384 0x8000000Bu
#define KO_HASH_SHA3_512 0x8000000Cu
#define KO_HASH_KECCAK224 0x8000000Du
#define KO_HASH_KECCAK256 0x8000000Eu
#define KO_HASH_KECCAK384 0x8000000Fu
#define KO_HASH_KECCAK512 0x80000010u
#define KO_HASH_VALUE 0x800000FFu /* caller-given value, no hashing */

#define KO_HASH_MAX_VALUE_LEN 716u /* longest value a KO_HASH_VALUE context stores */
#define KO_HASH_MAX_DIGEST_LEN 64u
#define KO_HASH_MAX_STATE_LEN 200u /* longest mid value (SHA-3 / Keccak state) */
#define KO_HASH_MAX_OID_LEN 19u    /* longest DigestInfo prefix */

/* Contexts are heap objects reached only through these handles. */
typedef struct BlkHashCtxTag BlkHashCtxTag;
typedef struct BlkHmacCtxTag BlkHmacCtxTag;

/* ---- Primitive contexts (caller-owned records) ---- */

/* MD5, SHA-1, SHA-256 and SHA-384/512 keep the state of the libcrypto
 * implementation underneath; the records only reserve room for it. */
typedef struct BlkMd5CtxTag {
    u64 m_au8Opaque[12];
} BlkMd5CtxTag;

typedef struct BlkSha1CtxTag {
    u64 m_au8Opaque[12];
} BlkSha1CtxTag;

typedef struct BlkSha256CtxTag {
    u64 m_au8Opaque[14];
} BlkSha256CtxTag;

typedef struct BlkSha512CtxTag { /* SHA-384 and SHA-512 */
    u64 m_au8Opaque[27];
} BlkSha512CtxTag;

typedef struct BlkSm3CtxTag {
    u8 m_abBuffer[64];
    u32 m_u4BufLen; /* bytes waiting in the buffer */
    u32 m_u4Blocks; /* whole 64-byte blocks compressed */
    u32 m_au4V[8];  /* chaining words */
} BlkSm3CtxTag;

typedef struct BlkRmd160CtxTag {
    u32 m_u4CountLo; /* bytes hashed, low and high words */
    u32 m_u4CountHi;
    u32 m_au4State[5];
    u8 m_abBuffer[64];
} BlkRmd160CtxTag;

typedef struct BlkSha3CtxTag {
    u64 m_u8Count;      /* bytes absorbed */
    u64 m_au8Lanes[25]; /* lane (x, y) at index x + 5y */
    u32 m_u4Rate;       /* 200 - 2 * digest length */
    u32 m_u4DigestLen;
    u32 m_u4Domain; /* 0x06 SHA-3, 0x01 Keccak */
    u32 m_u4Pad;
} BlkSha3CtxTag;

KO_BEGIN_DECLS

/* ---- Id-based hashing ---- */
KO_API u32 KoHashInit(BlkHashCtxTag **ctx, const u8 *startValue, u32 hashAlgId);
KO_API u32 KoHashUpdate(BlkHashCtxTag *ctx, const u8 *data, u32 length);
KO_API u32 KoHashFinal(BlkHashCtxTag *ctx, u8 *digest);
KO_API u32 KoHashRelease(BlkHashCtxTag *ctx);
KO_API u32 KoHashGetAlgId(const BlkHashCtxTag *ctx, u32 *hashAlgId);
KO_API u32 KoHashGetInfo(const BlkHashCtxTag *ctx, u32 *blockSize, u32 *stateSize, u32 *digestSize);
KO_API u32 KoHashGetParam(u32 hashAlgId, u32 *blockSize, u32 *stateSize, u32 *digestSize);
/* One-shot digest; returns the digest length, 0 on failure. */
KO_API u32 KoHashData(u32 hashAlgId, const u8 *data, u32 length, u8 *digest);
/* Exports the chaining value of the whole blocks fed; for hashing ids
 * *ioLength (when given) receives the processed byte count. Bytes of an
 * unfinished block are not in the value: MD5, SHA-1, SHA-2 and RIPEMD-160
 * count them and go on as if they had been zeros, SM3 counts whole blocks
 * and drops them, SHA-3 and Keccak keep them in the state. */
KO_API u32 KoHashGetMidValue(BlkHashCtxTag *ctx, u8 *value, u32 *ioLength);
KO_API u32 KoHashSetMidValue(BlkHashCtxTag *ctx, const u8 *value, u32 count);
/* DigestInfo prefix of PKCS#1 v1.5; returns its length, 0 when the id has none. */
KO_API u32 KoHashGetOid(u32 hashAlgId, u8 *prefix);

/* ---- HMAC ---- */
KO_API u32 KoHmacInit(u32 hashAlgId, const u8 *startValue, const u8 *key, u32 keyLen,
                      BlkHmacCtxTag **ctx);
KO_API u32 KoHmacUpdate(BlkHmacCtxTag *ctx, const u8 *data, u32 length);
KO_API u32 KoHmacFinal(BlkHmacCtxTag *ctx, u8 *out, u32 *ioLength);
KO_API u32 KoHmacOperation(BlkHmacCtxTag *ctx, const u8 *data, u32 length, u8 *out, u32 *ioLength);
KO_API u32 KoHmacRelease(BlkHmacCtxTag *ctx);
KO_API u32 KoHmac(u32 hashAlgId, const u8 *key, u32 keyLen, const u8 *data, u32 dataLen, u8 *out,
                  u32 *ioLength);

/* ---- Primitives ----
 * SetIv loads a chaining value (the mid-value byte format of the id) and a
 * processed byte count and empties the block buffer. GetIv exports them and
 * returns 1, or returns 0 and leaves the context as it was when part of a
 * block is pending. */
KO_API void mrMd5_Init(BlkMd5CtxTag *ctx);
KO_API void mrMd5_Update(BlkMd5CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrMd5_Final(BlkMd5CtxTag *ctx, u8 *digest);
KO_API void mrMd5_SetIv(BlkMd5CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 mrMd5_GetIv(BlkMd5CtxTag *ctx, u8 *value, u32 *count);

KO_API void mrSha_Init(BlkSha1CtxTag *ctx);
KO_API void mrSha_Update(BlkSha1CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSha_Final(BlkSha1CtxTag *ctx, u8 *digest);
KO_API void mrSha_SetIv(BlkSha1CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 mrSha_GetIv(BlkSha1CtxTag *ctx, u8 *value, u32 *count);

KO_API void mrSha256_Init(BlkSha256CtxTag *ctx);
KO_API void mrSha256_Update(BlkSha256CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSha256_Final(BlkSha256CtxTag *ctx, u8 *digest);
KO_API void mrSha256_SetIv(BlkSha256CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 mrSha256_GetIv(BlkSha256CtxTag *ctx, u8 *value, u32 *count);

KO_API void mrSha384_Init(BlkSha512CtxTag *ctx);
KO_API void mrSha384_Update(BlkSha512CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSha384_Final(BlkSha512CtxTag *ctx, u8 *digest);
KO_API void mrSha512_Init(BlkSha512CtxTag *ctx);
KO_API void mrSha512_Update(BlkSha512CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSha512_Final(BlkSha512CtxTag *ctx, u8 *digest);
/* value: eight 64-bit words, each big-endian (64 bytes); words must be 8. */
KO_API void mrSha384512_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 words, u32 count);
KO_API void mrSha384_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 count);
KO_API void mrSha512_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 mrSha384_GetIv(BlkSha512CtxTag *ctx, u8 *value, u32 *count);
KO_API u32 mrSha512_GetIv(BlkSha512CtxTag *ctx, u8 *value, u32 *count);

KO_API void mrSm3_Init(BlkSm3CtxTag *ctx);
KO_API void mrSm3_Update(BlkSm3CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSm3_Final(BlkSm3CtxTag *ctx, u8 *digest);
KO_API void mrSm3_SetIv(BlkSm3CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 mrSm3_GetIv(BlkSm3CtxTag *ctx, u8 *value, u32 *count);
/* GM/T 0003 key derivation: block i = SM3(Z || counter), counter big-endian
 * from firstCounter; returns 0, or 0xFFFFFFFF when no work memory. */
KO_API u32 mrSm3_KDF(const u8 *z, u32 zLen, u32 firstCounter, u32 keyLen, u8 *out);

KO_API void ripemd160_Init(BlkRmd160CtxTag *ctx);
KO_API void ripemd160_Update(BlkRmd160CtxTag *ctx, const u8 *data, u32 length);
KO_API void ripemd160_Final(BlkRmd160CtxTag *ctx, u8 *digest);
KO_API void ripemd160_SetIv(BlkRmd160CtxTag *ctx, const u8 *value, u32 count);
KO_API u32 ripemd160_GetIv(BlkRmd160CtxTag *ctx, u8 *value, u32 *count);
KO_API void ripemd160(const u8 *data, u32 length, u8 *digest);

/* keccakFlag 0: SHA-3 (domain 0x06); 1: original Keccak (domain 0x01). */
KO_API void mrSha3_Init(BlkSha3CtxTag *ctx, u32 keccakFlag, u32 digestLen);
KO_API void mrSha3_Update(BlkSha3CtxTag *ctx, const u8 *data, u32 length);
KO_API void mrSha3_Final(BlkSha3CtxTag *ctx, u8 *digest);
KO_API void mrSha3_SetIv(BlkSha3CtxTag *ctx, const u8 *state, u32 count);
KO_API u32 mrSha3_GetIv(BlkSha3CtxTag *ctx, u8 *state, u32 *count);

KO_END_DECLS

#ifdef __cplusplus
namespace ko {

/* Longest DER DigestInfo: prefix and digest. */
constexpr u32 kDigestInfoMax = KO_HASH_MAX_OID_LEN + KO_HASH_MAX_DIGEST_LEN;

/* Writes the DigestInfo of a digest (the id's prefix followed by as many
 * digest bytes as the prefix declares) and returns its length; 0 for an id
 * without a prefix. out holds kDigestInfoMax bytes. */
u32 DigestInfo(u32 hashAlgId, const u8 *digest, u8 *out);

} // namespace ko
#endif
