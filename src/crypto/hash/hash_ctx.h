/* The hash context record behind BlkHashCtxTag handles. */
#pragma once

#include <stddef.h>

#include "ko/hash.h"

struct BlkHashValueTag {
    u32 m_u4Len;
    u8 m_abValue[KO_HASH_MAX_VALUE_LEN];
};

struct BlkHashCtxTag {
    u32 m_u4AlgId;
    u32 m_u4Pad; /* keeps the state area 8-byte aligned for the 64-bit families */
    union {
        u8 m_abRaw[720];
        BlkMd5CtxTag m_md5;
        BlkSha1CtxTag m_sha1;
        BlkSha256CtxTag m_sha256;
        BlkSha512CtxTag m_sha512;
        BlkSm3CtxTag m_sm3;
        BlkRmd160CtxTag m_rmd160;
        BlkSha3CtxTag m_sha3;
        BlkHashValueTag m_value;
    } u;
};

static_assert(offsetof(BlkHashCtxTag, m_u4AlgId) == 0, "id first");
static_assert(offsetof(BlkHashCtxTag, u) == 8, "state area at 8");
static_assert(sizeof(BlkHashCtxTag) == 728, "id, pad and a 720-byte state area");
static_assert(sizeof(BlkHashValueTag) == 720, "value record fills the state area");
