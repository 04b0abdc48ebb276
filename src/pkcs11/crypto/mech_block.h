/* Block ciphers of the module: the cipher set of each family, the work
 * record one call builds from its context and key, and the block helpers
 * that buffer, pad and chain. */
#pragma once

#include "crypto/mech_ops.h"

#define P11_BLOCK_MAX 64u     /* the largest block, IV and pending bytes */
#define P11_BLOCK_KEY_MAX 64u /* the largest key */

/* The cipher of a family over whole blocks: direction 1 encrypts, 0
 * decrypts; mode 0 ECB, 2 CBC. */
using P11BlockCryptFn = CK_RV (*)(u64 slot, u32 mode, const u8 *key, u64 keyLen, const u8 *iv,
                                  u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                                  u32 direction);

struct P11CipherOps {
    CK_RV (*pfnGetMode)(CK_MECHANISM_TYPE type, u32 *mode, u32 *pad);
    CK_RV (*pfnGetKey)(const AttrList *key, u8 *out, u64 *outLen);
    /* Mechanism and key consistency; the operations do not run it. */
    CK_RV (*pfnCheckKey)(const CK_MECHANISM *mechanism, const AttrList *key);
    u64 (*pfnGetBlockSize)(CK_MECHANISM_TYPE type);
    P11BlockCryptFn pfnCrypt;
};

extern const P11CipherOps s_DesCipherOps;
extern const P11CipherOps s_AesCipherOps;
extern const P11CipherOps s_Ssf33CipherOps;
extern const P11CipherOps s_Scb2CipherOps;

/* What one encrypt or decrypt call works with. */
struct P11BlockWork {
    P11BlockCryptFn crypt;
    u64 block;
    u32 mode;
    u32 pad;
    u8 key[P11_BLOCK_KEY_MAX];
    u64 keyLen;
    u8 iv[P11_BLOCK_MAX];
    u64 ivLen;
    u8 pending[P11_BLOCK_MAX];
    u64 pendingLen;
};

CK_RV mechBuildCipherWork(const P11OpCall &call, P11BlockWork *work);
void mechWipeCipherWork(P11BlockWork *work);

/* Out null: a length query that changes nothing (a padded decryption
 * update with no more than a block in hand answers 0). */
CK_RV blkEncrypt(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                 u64 inLen);
CK_RV blkEncryptUpdate(u64 slot, P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                       u64 inLen);
CK_RV blkEncryptFinal(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen);
CK_RV blkDecrypt(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                 u64 inLen);
CK_RV blkDecryptUpdate(u64 slot, P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                       u64 inLen);
CK_RV blkDecryptFinal(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen);
