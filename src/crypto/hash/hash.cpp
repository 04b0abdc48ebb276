/* Hashing by algorithm id: contexts, one-shot digests, chaining-value export
 * and import, and the PKCS#1 v1.5 DigestInfo prefixes. */
#include <stdlib.h>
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

struct HashInfo;

/* What a hashing family does, one row per family: start a state, absorb
 * bytes, finish, load and save a chaining value; and the bytes of the state
 * area it uses. */
struct FamilyOps {
    u32 stateBytes;
    void (*start)(BlkHashCtxTag *ctx, const HashInfo *h);
    void (*absorb)(BlkHashCtxTag *ctx, const u8 *data, u32 length);
    void (*finish)(BlkHashCtxTag *ctx, u8 *digest);
    void (*load)(BlkHashCtxTag *ctx, const HashInfo *h, const u8 *value, u32 count);
    u32 (*save)(BlkHashCtxTag *ctx, u8 *value, u32 *count);
};

struct HashInfo {
    u32 id;
    Family family;
    u32 block;
    u32 state;
    u32 digest;
    const u8 *oid;
    u32 oidLen;
    const FamilyOps *ops; /* null for the ids that do not hash */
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

/* The rows of the families whose contexts hash. */
#define KO_HASH_OPS(name, member, init, update, final, setIv, getIv)                               \
    const FamilyOps name = {                                                                       \
        sizeof(BlkHashCtxTag::u.member),                                                           \
        [](BlkHashCtxTag *c, const HashInfo *) { init(&c->u.member); },                            \
        [](BlkHashCtxTag *c, const u8 *d, u32 n) { update(&c->u.member, d, n); },                  \
        [](BlkHashCtxTag *c, u8 *out) { final(&c->u.member, out); },                               \
        [](BlkHashCtxTag *c, const HashInfo *, const u8 *v, u32 n) { setIv(&c->u.member, v, n); }, \
        [](BlkHashCtxTag *c, u8 *v, u32 *n) { return getIv(&c->u.member, v, n); },                 \
    }
KO_HASH_OPS(kOpsMd5, m_md5, mrMd5_Init, mrMd5_Update, mrMd5_Final, mrMd5_SetIv,
            ko_hash::Md5ExportMid);
KO_HASH_OPS(kOpsSha1, m_sha1, mrSha_Init, mrSha_Update, mrSha_Final, mrSha_SetIv,
            ko_hash::Sha1ExportMid);
KO_HASH_OPS(kOpsSha256, m_sha256, mrSha256_Init, mrSha256_Update, mrSha256_Final, mrSha256_SetIv,
            ko_hash::Sha256ExportMid);
KO_HASH_OPS(kOpsSha384, m_sha512, mrSha384_Init, mrSha384_Update, mrSha384_Final, mrSha384_SetIv,
            ko_hash::Sha512ExportMid);
KO_HASH_OPS(kOpsSha512, m_sha512, mrSha512_Init, mrSha512_Update, mrSha512_Final, mrSha512_SetIv,
            ko_hash::Sha512ExportMid);
KO_HASH_OPS(kOpsSm3, m_sm3, mrSm3_Init, mrSm3_Update, mrSm3_Final, mrSm3_SetIv,
            ko_hash::Sm3ExportMid);
KO_HASH_OPS(kOpsRmd160, m_rmd160, ripemd160_Init, ripemd160_Update, ripemd160_Final,
            ripemd160_SetIv, ko_hash::Rmd160ExportMid);
#undef KO_HASH_OPS

/* SHA-3 and Keccak share the sponge; rate, digest length and domain byte
 * come from the id, also when a chaining value is loaded. */
void SpongeStart(BlkHashCtxTag *c, const HashInfo *h);
const FamilyOps kOpsSponge = {
    sizeof(BlkSha3CtxTag),
    SpongeStart,
    [](BlkHashCtxTag *c, const u8 *d, u32 n) { mrSha3_Update(&c->u.m_sha3, d, n); },
    [](BlkHashCtxTag *c, u8 *out) { mrSha3_Final(&c->u.m_sha3, out); },
    [](BlkHashCtxTag *c, const HashInfo *h, const u8 *v, u32 n) {
        SpongeStart(c, h);
        mrSha3_SetIv(&c->u.m_sha3, v, n);
    },
    [](BlkHashCtxTag *c, u8 *v, u32 *n) { return mrSha3_GetIv(&c->u.m_sha3, v, n); },
};

const HashInfo kHashes[] = {
    {KO_HASH_MD5, kMd5, 64, 16, 16, kOidMd5, sizeof kOidMd5, &kOpsMd5},
    {KO_HASH_SHA1, kSha1, 64, 20, 20, kOidSha1, sizeof kOidSha1, &kOpsSha1},
    {KO_HASH_SHA256, kSha256, 64, 32, 32, kOidSha256, sizeof kOidSha256, &kOpsSha256},
    {KO_HASH_SHA384, kSha384, 128, 64, 48, kOidSha384, sizeof kOidSha384, &kOpsSha384},
    {KO_HASH_SHA512, kSha512, 128, 64, 64, kOidSha512, sizeof kOidSha512, &kOpsSha512},
    {KO_HASH_SM3, kSm3, 64, 32, 32, kOidSm3, sizeof kOidSm3, &kOpsSm3},
    {KO_HASH_MD5_SHA1, kMd5Sha1, 64, 36, 36, nullptr, 0, nullptr},
    {KO_HASH_RIPEMD160, kRmd160, 64, 20, 20, nullptr, 0, &kOpsRmd160},
    {KO_HASH_SHA3_224, kSha3, 144, 200, 28, kOidSha3_224, sizeof kOidSha3_224, &kOpsSponge},
    {KO_HASH_SHA3_256, kSha3, 136, 200, 32, kOidSha3_256, sizeof kOidSha3_256, &kOpsSponge},
    {KO_HASH_SHA3_384, kSha3, 104, 200, 48, kOidSha3_384, sizeof kOidSha3_384, &kOpsSponge},
    {KO_HASH_SHA3_512, kSha3, 72, 200, 64, kOidSha3_512, sizeof kOidSha3_512, &kOpsSponge},
    {KO_HASH_KECCAK224, kKeccak, 144, 200, 28, nullptr, 0, &kOpsSponge},
    {KO_HASH_KECCAK256, kKeccak, 136, 200, 32, nullptr, 0, &kOpsSponge},
    {KO_HASH_KECCAK384, kKeccak, 104, 200, 48, nullptr, 0, &kOpsSponge},
    {KO_HASH_KECCAK512, kKeccak, 72, 200, 64, nullptr, 0, &kOpsSponge},
    {KO_HASH_VALUE, kValue, 64, 0, 0, nullptr, 0, nullptr},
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
inline bool IsHashing(const HashInfo *h) { return h != nullptr && h->ops != nullptr; }

/* Bytes of the state area an id's context uses: only these are cleared at
 * init and wiped at release. */
u32 StateBytes(const HashInfo *h)
{
    if (h->ops != nullptr)
        return h->ops->stateBytes;
    return h->family == kValue ? sizeof(BlkHashValueTag) : sizeof(BlkHashCtxTag::u);
}

void SpongeStart(BlkHashCtxTag *c, const HashInfo *h)
{
    mrSha3_Init(&c->u.m_sha3, h->family == kKeccak, h->digest);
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
    /* Only the header and the id's own state are cleared: the rest of the
     * state area is never read for this id. */
    BlkHashCtxTag *c = static_cast<BlkHashCtxTag *>(malloc(sizeof(BlkHashCtxTag)));
    if (c == nullptr)
        return KO_FAIL(KO_R_NO_MEMORY);
    c->m_u4AlgId = hashAlgId;
    c->m_u4Pad = 0;
    memset(&c->u, 0, StateBytes(h));
    if (IsHashing(h)) {
        if (startValue != nullptr)
            h->ops->load(c, h, startValue, 0);
        else
            h->ops->start(c, h);
    }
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
    h->ops->absorb(ctx, data, length);
    return KO_R_OK;
}

u32 KoHashFinal(BlkHashCtxTag *ctx, u8 *digest)
{
    if (ctx == nullptr || digest == nullptr)
        return KO_R_INVALID_ARG;
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    if (!IsHashing(h))
        return KO_R_INVALID_ARG;
    h->ops->finish(ctx, digest);
    return KO_R_OK;
}

u32 KoHashRelease(BlkHashCtxTag *ctx)
{
    if (ctx == nullptr)
        return KO_R_INVALID_ARG;
    /* An HMAC's contexts hold key-derived chaining values: wipe the state
     * the id used (nothing else was written) before freeing. */
    const HashInfo *h = FindHash(ctx->m_u4AlgId);
    KoMemSafeClear(&ctx->u, h != nullptr ? StateBytes(h) : (u32)sizeof ctx->u);
    free(ctx);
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
    h->ops->start(&ctx, h);
    h->ops->absorb(&ctx, data, length);
    h->ops->finish(&ctx, digest);
    /* The state may be key-derived (HMAC keys longer than a block); the id
     * wrote only its own part of the union. */
    ko::Wipe(&ctx.u, StateBytes(h));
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
    /* A chaining value describes whole blocks only. Pending bytes are not
     * in it: the slot service reads an unfinished hash at any point and the
     * context goes on from the exported value (see the family exports). */
    u32 count = 0;
    if (!h->ops->save(ctx, value, &count))
        return KO_FAIL(KO_R_GENERAL);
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
    h->ops->load(ctx, h, value, count);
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
