/* Hashing by algorithm id: contexts, one-shot digests, chaining-value export
 * and import, and the PKCS#1 v1.5 DigestInfo prefixes. */
#include <string.h>

#include "common/bytes.h"
#include "hash_ctx.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

enum Family : u32 {
    kMd5,
    kSha1,
    kSha256,
    kSha384,
    kSha512,
    kSm3,
    kMd5Sha1,
    kRmd160,
    kSha3,
    kKeccak,
    kValue,
};

struct HashInfo {
    u32 id;
    Family family;
    u32 block;
    u32 state;
    u32 digest;
    const u8 *oid;
    u32 oidLen;
};

const u8 kOidMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                      0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const u8 kOidSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const u8 kOidSm3[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                      0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
/* NIST hash OIDs 2.16.840.1.101.3.4.2.n differ only in n and the digest length. */
#define KO_NIST_OID(name, total, n, dlen)                                                          \
    const u8 name[] = {0x30, total, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,                \
                       0x65, 0x03,  0x04, 0x02, n,    0x05, 0x00, 0x04, dlen}
KO_NIST_OID(kOidSha256, 0x31, 0x01, 0x20);
KO_NIST_OID(kOidSha384, 0x41, 0x02, 0x30);
KO_NIST_OID(kOidSha512, 0x51, 0x03, 0x40);
KO_NIST_OID(kOidSha3_224, 0x2D, 0x07, 0x1C);
KO_NIST_OID(kOidSha3_256, 0x31, 0x08, 0x20);
KO_NIST_OID(kOidSha3_384, 0x41, 0x09, 0x30);
KO_NIST_OID(kOidSha3_512, 0x51, 0x0A, 0x40);
#undef KO_NIST_OID

const HashInfo kHashes[] = {
    {KO_HASH_MD5, kMd5, 64, 16, 16, kOidMd5, sizeof kOidMd5},
    {KO_HASH_SHA1, kSha1, 64, 20, 20, kOidSha1, sizeof kOidSha1},
    {KO_HASH_SHA256, kSha256, 64, 32, 32, kOidSha256, sizeof kOidSha256},
    {KO_HASH_SHA384, kSha384, 128, 64, 48, kOidSha384, sizeof kOidSha384},
    {KO_HASH_SHA512, kSha512, 128, 64, 64, kOidSha512, sizeof kOidSha512},
    {KO_HASH_SM3, kSm3, 64, 32, 32, kOidSm3, sizeof kOidSm3},
    {KO_HASH_MD5_SHA1, kMd5Sha1, 64, 36, 36, nullptr, 0},
    {KO_HASH_RIPEMD160, kRmd160, 64, 20, 20, nullptr, 0},
    {KO_HASH_SHA3_224, kSha3, 144, 200, 28, kOidSha3_224, sizeof kOidSha3_224},
    {KO_HASH_SHA3_256, kSha3, 136, 200, 32, kOidSha3_256, sizeof kOidSha3_256},
    {KO_HASH_SHA3_384, kSha3, 104, 200, 48, kOidSha3_384, sizeof kOidSha3_384},
    {KO_HASH_SHA3_512, kSha3, 72, 200, 64, kOidSha3_512, sizeof kOidSha3_512},
    {KO_HASH_KECCAK224, kKeccak, 144, 200, 28, nullptr, 0},
    {KO_HASH_KECCAK256, kKeccak, 136, 200, 32, nullptr, 0},
    {KO_HASH_KECCAK384, kKeccak, 104, 200, 48, nullptr, 0},
    {KO_HASH_KECCAK512, kKeccak, 72, 200, 64, nullptr, 0},
    {KO_HASH_VALUE, kValue, 64, 0, 0, nullptr, 0},
};

const HashInfo *FindHash(u32 id)
{
    if (id >= KO_HASH_MD5 && id <= KO_HASH_KECCAK512)
        return &kHashes[id - KO_HASH_MD5];
    if (id == KO_HASH_VALUE)
        return &kHashes[sizeof kHashes / sizeof kHashes[0] - 1];
    return nullptr;
}

/* Ids whose contexts actually hash. */
inline bool IsHashing(const HashInfo *h)
{
    return h != nullptr && h->family != kMd5Sha1 && h->family != kValue;
}

void StartState(BlkHashCtxTag *ctx, const HashInfo *h)
{
    switch (h->family) {
    case kMd5:
        mrMd5_Init(&ctx->u.m_md5);
        break;
    case kSha1:
        mrSha_Init(&ctx->u.m_sha1);
        break;
    case kSha256:
        mrSha256_Init(&ctx->u.m_sha256);
        break;
    case kSha384:
        mrSha384_Init(&ctx->u.m_sha512);
        break;
    case kSha512:
        mrSha512_Init(&ctx->u.m_sha512);
        break;
    case kSm3:
        mrSm3_Init(&ctx->u.m_sm3);
        break;
    case kRmd160:
        ripemd160_Init(&ctx->u.m_rmd160);
        break;
    case kSha3:
        mrSha3_Init(&ctx->u.m_sha3, 0, h->digest);
        break;
    case kKeccak:
        mrSha3_Init(&ctx->u.m_sha3, 1, h->digest);
        break;
    case kMd5Sha1:
    case kValue:
        break;
    }
}

void Absorb(BlkHashCtxTag *ctx, const HashInfo *h, const u8 *data, u32 length)
{
    switch (h->family) {
    case kMd5:
        mrMd5_Update(&ctx->u.m_md5, data, length);
        break;
    case kSha1:
        mrSha_Update(&ctx->u.m_sha1, data, length);
        break;
    case kSha256:
        mrSha256_Update(&ctx->u.m_sha256, data, length);
        break;
    case kSha384:
        mrSha384_Update(&ctx->u.m_sha512, data, length);
        break;
    case kSha512:
        mrSha512_Update(&ctx->u.m_sha512, data, length);
        break;
    case kSm3:
        mrSm3_Update(&ctx->u.m_sm3, data, length);
        break;
    case kRmd160:
        ripemd160_Update(&ctx->u.m_rmd160, data, length);
        break;
    case kSha3:
    case kKeccak:
        mrSha3_Update(&ctx->u.m_sha3, data, length);
        break;
    case kMd5Sha1:
    case kValue:
        break;
    }
}

void Finish(BlkHashCtxTag *ctx, const HashInfo *h, u8 *digest)
{
    switch (h->family) {
    case kMd5:
        mrMd5_Final(&ctx->u.m_md5, digest);
        break;
    case kSha1:
        mrSha_Final(&ctx->u.m_sha1, digest);
        break;
    case kSha256:
        mrSha256_Final(&ctx->u.m_sha256, digest);
        break;
    case kSha384:
        mrSha384_Final(&ctx->u.m_sha512, digest);
        break;
    case kSha512:
        mrSha512_Final(&ctx->u.m_sha512, digest);
        break;
    case kSm3:
        mrSm3_Final(&ctx->u.m_sm3, digest);
        break;
    case kRmd160:
        ripemd160_Final(&ctx->u.m_rmd160, digest);
        break;
    case kSha3:
    case kKeccak:
        mrSha3_Final(&ctx->u.m_sha3, digest);
        break;
    case kMd5Sha1:
    case kValue:
        break;
    }
}

void LoadMid(BlkHashCtxTag *ctx, const HashInfo *h, const u8 *value, u32 count)
{
    switch (h->family) {
    case kMd5:
        mrMd5_SetIv(&ctx->u.m_md5, value, count);
        break;
    case kSha1:
        mrSha_SetIv(&ctx->u.m_sha1, value, count);
        break;
    case kSha256:
        mrSha256_SetIv(&ctx->u.m_sha256, value, count);
        break;
    case kSha384:
        mrSha384_SetIv(&ctx->u.m_sha512, value, count);
        break;
    case kSha512:
        mrSha512_SetIv(&ctx->u.m_sha512, value, count);
        break;
    case kSm3:
        mrSm3_SetIv(&ctx->u.m_sm3, value, count);
        break;
    case kRmd160:
        ripemd160_SetIv(&ctx->u.m_rmd160, value, count);
        break;
    case kSha3:
    case kKeccak:
        /* Rate, digest length and domain byte come from the id. */
        mrSha3_Init(&ctx->u.m_sha3, h->family == kKeccak, h->digest);
        mrSha3_SetIv(&ctx->u.m_sha3, value, count);
        break;
    case kMd5Sha1:
    case kValue:
        break;
    }
}

u32 SaveMid(BlkHashCtxTag *ctx, const HashInfo *h, u8 *value, u32 *count)
{
    switch (h->family) {
    case kMd5:
        return mrMd5_GetIv(&ctx->u.m_md5, value, count);
    case kSha1:
        return mrSha_GetIv(&ctx->u.m_sha1, value, count);
    case kSha256:
        return mrSha256_GetIv(&ctx->u.m_sha256, value, count);
    case kSha384:
        return mrSha384_GetIv(&ctx->u.m_sha512, value, count);
    case kSha512:
        return mrSha512_GetIv(&ctx->u.m_sha512, value, count);
    case kSm3:
        return mrSm3_GetIv(&ctx->u.m_sm3, value, count);
    case kRmd160:
        return ripemd160_GetIv(&ctx->u.m_rmd160, value, count);
    case kSha3:
    case kKeccak:
        return mrSha3_GetIv(&ctx->u.m_sha3, value, count);
    case kMd5Sha1:
    case kValue:
        break;
    }
    return 0;
}

} // namespace

extern "C" {

u32 KoHashInit(BlkHashCtxTag **ctx, const u8 *startValue, u32 hashAlgId)
{
    if (ctx == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(hashAlgId);
    if (h == nullptr || (startValue != nullptr && h->family == kMd5Sha1))
        return KO_R_INVALID_ARG;
    void *block = nullptr;
    if (KoMemAlloc(&block, nullptr, sizeof(BlkHashCtxTag)) != 0 || block == nullptr)
        return KO_R_NO_MEMORY;
    BlkHashCtxTag *c = static_cast<BlkHashCtxTag *>(block);
    c->m_u4AlgId = hashAlgId;
    if (startValue != nullptr && IsHashing(h))
        LoadMid(c, h, startValue, 0);
    else
        StartState(c, h);
    *ctx = c;
    return KO_R_OK;
}

u32 KoHashUpdate(BlkHashCtxTag *ctx, const u8 *data, u32 length)
{
    if (ctx == nullptr || data == nullptr)
        return KO_R_INVALID_ARG;
    if (length == 0)
        return KO_R_OK;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (!IsHashing(h))
        return KO_R_INVALID_ARG;
    Absorb(ctx, h, data, length);
    return KO_R_OK;
}

u32 KoHashFinal(BlkHashCtxTag *ctx, u8 *digest)
{
    if (ctx == nullptr || digest == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (!IsHashing(h))
        return KO_R_INVALID_ARG;
    Finish(ctx, h, digest);
    return KO_R_OK;
}

u32 KoHashRelease(BlkHashCtxTag *ctx)
{
    if (ctx == nullptr)
        return KO_R_INVALID_ARG;
    /* An HMAC's contexts hold key-derived chaining values: wipe before freeing. */
    KoMemSafeClear(ctx, sizeof *ctx);
    void *block = ctx;
    KoMemFree(&block);
    return KO_R_OK;
}

u32 KoHashGetAlgId(const BlkHashCtxTag *ctx, u32 *hashAlgId)
{
    if (ctx == nullptr || hashAlgId == nullptr)
        return KO_R_INVALID_ARG;
    *hashAlgId = ctx->m_u4AlgId;
    return KO_R_OK;
}

u32 KoHashGetInfo(const BlkHashCtxTag *ctx, u32 *blockSize, u32 *stateSize, u32 *digestSize)
{
    if (ctx == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (h == nullptr)
        return KO_R_INVALID_ARG;
    u32 state = h->state, digest = h->digest;
    if (h->family == kValue)
        state = digest = ctx->u.m_value.m_u4Len;
    if (blockSize)
        *blockSize = h->block;
    if (stateSize)
        *stateSize = state;
    if (digestSize)
        *digestSize = digest;
    return KO_R_OK;
}

u32 KoHashGetParam(u32 hashAlgId, u32 *blockSize, u32 *stateSize, u32 *digestSize)
{
    /* The sizes of a fresh context: a value context holds no value yet. */
    const HashInfo *h = FindHash(hashAlgId);
    if (h == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (blockSize)
        *blockSize = h->block;
    if (stateSize)
        *stateSize = h->state;
    if (digestSize)
        *digestSize = h->digest;
    return KO_R_OK;
}

u32 KoHashData(u32 hashAlgId, const u8 *data, u32 length, u8 *digest)
{
    if (length == 0 || data == nullptr || digest == nullptr)
        return 0;
    const HashInfo *h = FindHash(hashAlgId);
    if (!IsHashing(h))
        return 0;
    BlkHashCtxTag ctx;
    ctx.m_u4AlgId = hashAlgId;
    StartState(&ctx, h);
    Absorb(&ctx, h, data, length);
    Finish(&ctx, h, digest);
    /* The state may be key-derived (HMAC keys longer than a block). */
    static_assert(sizeof(BlkSha512CtxTag) <= sizeof(BlkSha3CtxTag), "largest hashing state");
    ko::Wipe(&ctx.u, sizeof(BlkSha3CtxTag));
    return h->digest;
}

u32 KoHashGetMidValue(BlkHashCtxTag *ctx, u8 *value, u32 *ioLength)
{
    if (ctx == nullptr || value == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (h == nullptr || h->family == kMd5Sha1)
        return KO_R_INVALID_ARG;
    if (h->family == kValue) {
        if (ioLength == nullptr)
            return KO_R_INVALID_ARG;
        const u32 len = ctx->u.m_value.m_u4Len;
        const u32 room = *ioLength;
        *ioLength = len;
        if (room < len)
            return KO_R_BUFFER_TOO_SMALL;
        memcpy(value, ctx->u.m_value.m_abValue, len);
        return KO_R_OK;
    }
    /* A chaining value describes whole blocks only; exporting while part of
     * a block is pending would lose those bytes silently, so it is refused
     * and the context stays as it was. */
    u32 count = 0;
    if (!SaveMid(ctx, h, value, &count))
        return KO_R_TOO_SMALL;
    if (ioLength)
        *ioLength = count;
    return KO_R_OK;
}

u32 KoHashSetMidValue(BlkHashCtxTag *ctx, const u8 *value, u32 count)
{
    if (ctx == nullptr || value == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (h == nullptr || h->family == kMd5Sha1)
        return KO_R_INVALID_ARG;
    if (h->family == kValue) {
        if (count > KO_HASH_MAX_VALUE_LEN)
            return KO_R_TOO_SMALL;
        ctx->u.m_value.m_u4Len = count;
        memcpy(ctx->u.m_value.m_abValue, value, count);
        return KO_R_OK;
    }
    /* A count inside a block would describe pending bytes the value does not
     * carry; the sponge families carry them in the state and take any count. */
    if (h->family != kSha3 && h->family != kKeccak && count % h->block != 0)
        return KO_R_TOO_SMALL;
    LoadMid(ctx, h, value, count);
    return KO_R_OK;
}

u32 KoHashGetOid(u32 hashAlgId, u8 *prefix)
{
    const HashInfo *h = FindHash(hashAlgId);
    if (h == nullptr || h->oid == nullptr)
        return 0;
    if (prefix)
        memcpy(prefix, h->oid, h->oidLen);
    return h->oidLen;
}

} // extern "C"

namespace ko {

u32 DigestInfo(u32 hashAlgId, const u8 *digest, u8 *out)
{
    const HashInfo *h = FindHash(hashAlgId);
    if (h == nullptr || h->oid == nullptr || digest == nullptr || out == nullptr)
        return 0;
    /* The prefix's last byte is the digest length it declares. */
    const u32 digestLen = h->oid[h->oidLen - 1];
    memcpy(out, h->oid, h->oidLen);
    memcpy(out + h->oidLen, digest, digestLen);
    return h->oidLen + digestLen;
}

} // namespace ko
