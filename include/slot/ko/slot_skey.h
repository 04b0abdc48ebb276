/* Session-key records that callers hand to the session-key operations and
 * that the token models read. Binary interface: little-endian words. */
#pragma once
#include "ko/base.h"

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

/* u4WrapType of BlkSKeyWrapParamTag. */
#define KO_SKEY_WRAP_PLAIN 1u    /* plain key bytes, held under the slot */
#define KO_SKEY_WRAP_CNT_KEY 2u  /* wrapped under a container key pair */
#define KO_SKEY_WRAP_BY_TOKEN 3u /* wrapped in a form the token unwraps itself */

/* u4BlockMode of BlkSKeyOpParamTag (and the GM mode word). CFB and OFB feed
 * back whole blocks (CFB-128 for SM4 and AES, CFB-64 for DES and 3DES) and
 * run where the key's value is held in the host (a FAT key's session keys
 * made or imported in plain); a key that only a card holds answers them
 * with 0xE0603001 (not supported). */
#define KO_SKEY_MODE_ECB 0u
#define KO_SKEY_MODE_CBC 1u
#define KO_SKEY_MODE_CFB 2u
#define KO_SKEY_MODE_MAC 4u
#define KO_SKEY_MODE_OFB 8u

/* Application and container fields of a key held under the slot. */
#define KO_SKEY_NO_APP 0xFFu
#define KO_SKEY_NO_CNT 0xFFFFu

/* Room asked of a caller for a key wrapped under an SM2 key: the model and the
 * slot service agree on the larger of their two figures. The ciphertext itself
 * (C1 64, C3 32, C2) is 96 bytes longer than the key. */
#define KO_SKEY_SM2_WRAP_ROOM 114u

/* Description of a key to import or find (256 bytes, caller-owned, read
 * only): {0, 256, wrap type, key spec, algorithm, mode, zeros}; the slot
 * service copies at most its first 256 bytes, as many as u4Size says. */
typedef struct BlkSKeyWrapParamTag {
    u32 u4First;
    u32 u4Size;
    u32 u4WrapType;
    u32 u4KeySpec;   /* key pair that unwraps (wrap type 2) */
    u32 u4SymmAlgId; /* of the session key */
    u32 u4Mode;      /* block mode the key serves */
    u8 au1Rest[232];
} BlkSKeyWrapParamTag;

/* Parameters of one cipher or MAC operation with a session key (84 bytes,
 * caller-owned, read only); the IV is read only as far as u4IvLen says. */
typedef struct BlkSKeyOpParamTag {
    u32 u4SymmAlgId;
    u32 u4Encrypt;     /* 1 encrypt or MAC (GM: any non-zero), else decrypt */
    u32 u4BlockMode;   /* KO_SKEY_MODE_*: 0, 1, 2, 4 or 8 */
    u32 u4PaddingMode; /* 0 none, 1 PKCS#5 */
    u32 u4IvLen;
    u8 au1Iv[64];
} BlkSKeyOpParamTag;

/* The front ends' names of the same two records. */
typedef BlkSKeyOpParamTag BlkSKeyParamTag;
typedef BlkSKeyWrapParamTag BlkSKeyImportTag;

#ifdef __cplusplus
static_assert(sizeof(BlkSKeyWrapParamTag) == 256, "session-key description");
static_assert(offsetof(BlkSKeyWrapParamTag, u4Size) == 4, "record size");
static_assert(offsetof(BlkSKeyWrapParamTag, u4WrapType) == 8, "wrap type");
static_assert(offsetof(BlkSKeyWrapParamTag, u4KeySpec) == 12, "key spec");
static_assert(offsetof(BlkSKeyWrapParamTag, u4SymmAlgId) == 16, "algorithm");
static_assert(offsetof(BlkSKeyWrapParamTag, u4Mode) == 20, "mode");
static_assert(sizeof(BlkSKeyOpParamTag) == 84, "operation parameters");
static_assert(offsetof(BlkSKeyOpParamTag, u4Encrypt) == 4, "direction");
static_assert(offsetof(BlkSKeyOpParamTag, u4BlockMode) == 8, "block mode");
static_assert(offsetof(BlkSKeyOpParamTag, u4PaddingMode) == 12, "padding");
static_assert(offsetof(BlkSKeyOpParamTag, u4IvLen) == 16, "IV length");
static_assert(offsetof(BlkSKeyOpParamTag, au1Iv) == 20, "IV");
#endif
