/* Symmetric ciphers by algorithm id: one-shot ECB/CBC over whole blocks, the
 * 4-byte CBC MAC, the streaming cipher context, and the per-family primitives. */
#pragma once

#include "ko/base.h"

/* Symmetric algorithm ids (u4SymmAlgId), one bit per algorithm. */
#define KO_SYMM_DES 0x0001u       /* 8-byte key */
#define KO_SYMM_3DES_2KEY 0x0002u /* 16-byte key K1 K2, K3 = K1 */
#define KO_SYMM_3DES_3KEY 0x0004u /* 24-byte key K1 K2 K3 */
#define KO_SYMM_AES128 0x0008u
#define KO_SYMM_AES192 0x0010u
#define KO_SYMM_AES256 0x0020u
#define KO_SYMM_SSF33 0x0100u /* outside implementation only */
#define KO_SYMM_SM1 0x0200u   /* outside implementation only */
#define KO_SYMM_SM4 0x0400u
#define KO_SYMM_RC4 0x0800u     /* 16-byte key, stream */
#define KO_SYMM_RC4_40 0x1000u  /* known to the size tables only */
#define KO_SYMM_RC2_128 0x2000u /* 16-byte key */
#define KO_SYMM_RC2_64 0x4000u  /* 8-byte key */
#define KO_SYMM_RC2_40 0x8000u  /* 5-byte key */

/* Streaming cipher modes. CFB and OFB feed back whole blocks (CFB-128 for
 * 16-byte blocks, CFB-64 for 8-byte ones); without padding their last block
 * may be short, its output as long as its input. */
#define KO_SYMM_MODE_ECB 0u
#define KO_SYMM_MODE_CBC 1u
#define KO_SYMM_MODE_CFB 2u
#define KO_SYMM_MODE_OFB 8u

/* Capability flag of an outside implementation: it also does CBC. */
#define KO_SYMM_EXT_CBC 0x1u

/* Outside SSF33 / SM1 implementation: (id, CBC flag, encrypt flag 1/0, key,
 * IV or null, input, input length, output, in/out output length). */
typedef u32 (*PFN_KoSymmExtCipher)(u32 algId, u32 cbc, u32 encrypt, const u8 *key, const u8 *iv,
                                   const u8 *in, u32 inLen, u8 *out, u32 *ioOutLen);

typedef struct BlkSymmExtImplTag {
    u32 m_u4AlgId;
    u32 m_u4Flags;
    PFN_KoSymmExtCipher m_pfnCipher;
} BlkSymmExtImplTag;

/* RC4 state: x, y and the permutation. */
typedef struct BlkRc4StateTag {
    u32 m_u4X;
    u32 m_u4Y;
    u32 m_au4S[256];
} BlkRc4StateTag;

/* Streaming cipher context; callers hold it as a handle. */
typedef struct BlkSymmCipherCtxTag BlkSymmCipherCtxTag;

KO_BEGIN_DECLS

/* ---- Dispatch by id (result codes). Keys are the id's key size, IVs its
 * block size. Output as long as the input; it may be the input buffer. ---- */
KO_API u32 KoSymmEncEcb(u32 algId, const u8 *key, const u8 *in, u32 length, u8 *out, u32 *ioLength);
KO_API u32 KoSymmDecEcb(u32 algId, const u8 *key, const u8 *in, u32 length, u8 *out, u32 *ioLength);
KO_API u32 KoSymmEncCbc(u32 algId, const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                        u32 *ioLength);
KO_API u32 KoSymmDecCbc(u32 algId, const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                        u32 *ioLength);
KO_API u32 KoSymmGetInfo(u32 algId, u32 *blockSize, u32 *keySize);
/* ISO/IEC 9797-1 padding method 2 CBC MAC, first 4 bytes. */
KO_API u32 KoSymmMac(u32 algId, const u8 *key, const u8 *iv, const u8 *data, u32 length, u8 *out,
                     u32 *ioLength);
KO_API u32 KoSymmSetExternImpl(u32 algId, u32 flags, PFN_KoSymmExtCipher callback);

/* ---- Primitives (1 success, 0 failure unless said otherwise) ---- */
/* type 1 DES, 2 two-key 3DES, other three-key 3DES; null IV = zero IV. */
KO_API u32 mrDesEncDec(const u8 *key, u32 type, const u8 *iv, const u8 *in, u32 length, u8 *out,
                       u64 *outLength, u32 cbc, u32 decrypt);
KO_API u32 Des_Encrypt(const u8 *key, u32 keyLen, const u8 *in, u32 length, u8 *out);
KO_API u32 Des_Decrypt(const u8 *key, u32 keyLen, const u8 *in, u32 length, u8 *out);
/* code 5/6/7: AES-128/192/256. */
KO_API u32 mrAesEncDec(const u8 *key, u32 code, const u8 *iv, const u8 *in, u32 length, u8 *out,
                       u64 *outLength, u32 cbc, u32 decrypt);
KO_API u32 mrSM4EncDec(const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                       u64 *outLength, u32 cbc, u32 decrypt);
KO_API void KoRc4Setup(BlkRc4StateTag *state, const u8 *key, u32 keyLen);
KO_API void KoRc4Crypt(BlkRc4StateTag *state, u8 *buffer, u32 length);
/* RC2 (result codes): expanded key of 64 words, one 16-bit subkey each. */
KO_API u32 KoRC2SetKey(const u8 *key, i32 keyLen, u32 *expandedKey);
KO_API u32 KoRC2EncEcb(const u32 *expandedKey, const u8 *in, u32 length, u8 *out);
KO_API u32 KoRC2DecEcb(const u32 *expandedKey, const u8 *in, u32 length, u8 *out);
KO_API u32 KoRC2EncCbc(const u32 *expandedKey, const u8 *in, u32 length, const u8 *iv, u8 *out);
KO_API u32 KoRC2DecCbc(const u32 *expandedKey, const u8 *in, u32 length, const u8 *iv, u8 *out);
KO_API u32 mrAddPkcs5Padding(u8 *buffer, u32 length, u32 blockSize, u64 *outLength);
KO_API u32 mrRemovePkcs5Padding(const u8 *data, u32 length, u32 blockSize, u64 *outLength);

/* ---- Streaming cipher (result codes) ---- */
KO_API u32 KoSymmCipherInit(u32 callerWord, u32 algId, u32 blockSize, const u8 *key, u32 keyLen,
                            const u8 *iv, u32 ivLen, u32 mode, u32 padding,
                            BlkSymmCipherCtxTag **ctx);
KO_API u32 KoSymmCipherUpdate(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength,
                              const u8 *in, u32 inLen);
KO_API u32 KoSymmCipherFinal(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength);
KO_API u32 KoSymCipherEncryptFinal(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength);
KO_API u32 KoSymCipherDecryptFinal(BlkSymmCipherCtxTag *ctx, u8 *out, u32 *ioLength);
KO_API u32 KoSymCipherEncryptGetOutLen(BlkSymmCipherCtxTag *ctx, u32 *outLength, u64 inLen,
                                       u32 final);
KO_API u32 KoSymCipherDecryptGetOutLen(BlkSymmCipherCtxTag *ctx, u32 *outLength, u64 inLen,
                                       u32 final);
KO_API u32 KoSymmCipherOperation(BlkSymmCipherCtxTag *ctx, u32 encrypt, u8 *out, u32 *ioLength,
                                 const u8 *in, u32 inLen);
KO_API u32 KoSymmCipherRelease(BlkSymmCipherCtxTag *ctx);

KO_END_DECLS
