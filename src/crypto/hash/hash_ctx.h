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

namespace ko_hash {
/* Mid-value export of the block families for the id layer: the chaining
 * value of the whole blocks fed so far, never refused. MD5, SHA-1, SHA-2 and
 * RIPEMD-160 count every byte fed and go on as if the pending bytes had been
 * zeros; SM3 counts the whole blocks and drops the pending bytes. */
u32 Md5ExportMid(BlkMd5CtxTag *ctx, u8 *value, u32 *count);
u32 Sha1ExportMid(BlkSha1CtxTag *ctx, u8 *value, u32 *count);
u32 Sha256ExportMid(BlkSha256CtxTag *ctx, u8 *value, u32 *count);
u32 Sha512ExportMid(BlkSha512CtxTag *ctx, u8 *value, u32 *count);
u32 Sm3ExportMid(BlkSm3CtxTag *ctx, u8 *value, u32 *count);
u32 Rmd160ExportMid(BlkRmd160CtxTag *ctx, u8 *value, u32 *count);
} // namespace ko_hash
