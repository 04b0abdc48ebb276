/* MD5, SHA-1, SHA-256 and SHA-384/512 over libcrypto's low-level contexts,
 * which expose the chaining words and the bit count that the mid-value
 * export and import need. */
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <string.h>

#include "common/bytes.h"
#include "hash_ctx.h"
#include "ko/hash.h"
#include "ko/wipe.h"

// Runs MD5, SHA-1 and the SHA-2 hashes inside the caller's own context blocks, which are
// reinterpreted in place as libcrypto structures; the checks here make sure they fit. Init, Update
// and Final hand on to the library. The SetIv and GetIv functions go past its API and access
// chaining words, bit count and fill level directly, little-endian for MD5 and big-endian for the
// others. The ExportMid functions at the end reuse GetIv at positions where it would otherwise
// refuse.
static_assert(sizeof(MD5_CTX) <= sizeof(BlkMd5CtxTag), "MD5 state does not fit");
static_assert(sizeof(SHA_CTX) <= sizeof(BlkSha1CtxTag), "SHA-1 state does not fit");
static_assert(sizeof(SHA256_CTX) <= sizeof(BlkSha256CtxTag), "SHA-256 state does not fit");
static_assert(sizeof(SHA512_CTX) <= sizeof(BlkSha512CtxTag), "SHA-512 state does not fit");
// The SHA-512 structure holds 64-bit words and so can need a stricter alignment than the 32-bit
// ones above.
static_assert(alignof(SHA512_CTX) <= alignof(BlkSha512CtxTag), "SHA-512 state alignment");

namespace {

// These casts copy nothing: what is changed through the library pointer changes the caller's
// context.
inline MD5_CTX *Md5(BlkMd5CtxTag *c) { return reinterpret_cast<MD5_CTX *>(c); }
inline SHA_CTX *Sha1(BlkSha1CtxTag *c) { return reinterpret_cast<SHA_CTX *>(c); }
inline SHA256_CTX *Sha256(BlkSha256CtxTag *c) { return reinterpret_cast<SHA256_CTX *>(c); }
inline SHA512_CTX *Sha512(BlkSha512CtxTag *c) { return reinterpret_cast<SHA512_CTX *>(c); }

/* 32-bit-word families count bits in two words, low first. */
inline u64 BitCount(u32 lo, u32 hi) { return (u64)hi << 32 | lo; }

} // namespace

extern "C" {

/* ---- MD5 ---- */
void mrMd5_Init(BlkMd5CtxTag *ctx) { MD5_Init(Md5(ctx)); }
void mrMd5_Update(BlkMd5CtxTag *ctx, const u8 *data, u32 length)
{
    // With a zero length the library is not called, so data may then be null.
    if (length)
        MD5_Update(Md5(ctx), data, length);
}
void mrMd5_Final(BlkMd5CtxTag *ctx, u8 *digest)
{
    MD5_Final(digest, Md5(ctx));
    // Covers the whole block, including any bytes beyond the library's structure; the context
    // needs a new Init or SetIv before further use.
    ko::Wipe(ctx, sizeof *ctx);
}
void mrMd5_SetIv(BlkMd5CtxTag *ctx, const u8 *value, u32 count)
{
    MD5_CTX *c = Md5(ctx);
    // Clears the fill level num along with the rest, so loading always resumes at the start of a
    // block.
    memset(c, 0, sizeof *c);
    c->A = ko::LoadLe32(value);
    c->B = ko::LoadLe32(value + 4);
    c->C = ko::LoadLe32(value + 8);
    c->D = ko::LoadLe32(value + 12);
    // Widened before the multiplication: a count of 2^29 bytes is 2^32 bits, which gives Nl = 0
    // and Nh = 1.
    u64 bits = (u64)count * 8;
    c->Nl = (MD5_LONG)bits;
    c->Nh = (MD5_LONG)(bits >> 32);
}
u32 mrMd5_GetIv(BlkMd5CtxTag *ctx, u8 *value, u32 *count)
{
    MD5_CTX *c = Md5(ctx);
    // Bytes waiting in the library's buffer are not reflected in A to D, so the state is handed
    // out only at a block boundary; a return of 0 leaves value and count unwritten.
    if (c->num != 0)
        return 0;
    ko::StoreLe32(value, c->A);
    ko::StoreLe32(value + 4, c->B);
    ko::StoreLe32(value + 8, c->C);
    ko::StoreLe32(value + 12, c->D);
    if (count)
        *count = (u32)(BitCount(c->Nl, c->Nh) / 8);
    return 1;
}

/* ---- SHA-1 ---- */
void mrSha_Init(BlkSha1CtxTag *ctx) { SHA1_Init(Sha1(ctx)); }
void mrSha_Update(BlkSha1CtxTag *ctx, const u8 *data, u32 length)
{
    if (length)
        SHA1_Update(Sha1(ctx), data, length);
}
void mrSha_Final(BlkSha1CtxTag *ctx, u8 *digest) { SHA1_Final(digest, Sha1(ctx)); }
void mrSha_SetIv(BlkSha1CtxTag *ctx, const u8 *value, u32 count)
{
    // Same scheme as for MD5, but with five words in big-endian order.
    SHA_CTX *c = Sha1(ctx);
    memset(c, 0, sizeof *c);
    c->h0 = ko::LoadBe32(value);
    c->h1 = ko::LoadBe32(value + 4);
    c->h2 = ko::LoadBe32(value + 8);
    c->h3 = ko::LoadBe32(value + 12);
    c->h4 = ko::LoadBe32(value + 16);
    u64 bits = (u64)count * 8;
    c->Nl = (SHA_LONG)bits;
    c->Nh = (SHA_LONG)(bits >> 32);
}
u32 mrSha_GetIv(BlkSha1CtxTag *ctx, u8 *value, u32 *count)
{
    SHA_CTX *c = Sha1(ctx);
    if (c->num != 0)
        return 0;
    ko::StoreBe32(value, c->h0);
    ko::StoreBe32(value + 4, c->h1);
    ko::StoreBe32(value + 8, c->h2);
    ko::StoreBe32(value + 12, c->h3);
    ko::StoreBe32(value + 16, c->h4);
    if (count)
        *count = (u32)(BitCount(c->Nl, c->Nh) / 8);
    return 1;
}

/* ---- SHA-256 ---- */
void mrSha256_Init(BlkSha256CtxTag *ctx) { SHA256_Init(Sha256(ctx)); }
void mrSha256_Update(BlkSha256CtxTag *ctx, const u8 *data, u32 length)
{
    if (length)
        SHA256_Update(Sha256(ctx), data, length);
}
void mrSha256_Final(BlkSha256CtxTag *ctx, u8 *digest) { SHA256_Final(digest, Sha256(ctx)); }
void mrSha256_SetIv(BlkSha256CtxTag *ctx, const u8 *value, u32 count)
{
    SHA256_CTX *c = Sha256(ctx);
    memset(c, 0, sizeof *c);
    for (int i = 0; i < 8; i++)
        c->h[i] = ko::LoadBe32(value + 4 * i);
    u64 bits = (u64)count * 8;
    c->Nl = (SHA_LONG)bits;
    c->Nh = (SHA_LONG)(bits >> 32);
    // The memset cleared this field, and SHA256_Final takes the number of digest bytes to write
    // from it.
    c->md_len = SHA256_DIGEST_LENGTH;
}
u32 mrSha256_GetIv(BlkSha256CtxTag *ctx, u8 *value, u32 *count)
{
    SHA256_CTX *c = Sha256(ctx);
    if (c->num != 0)
        return 0;
    for (int i = 0; i < 8; i++)
        ko::StoreBe32(value + 4 * i, c->h[i]);
    if (count)
        *count = (u32)(BitCount(c->Nl, c->Nh) / 8);
    return 1;
}

/* ---- SHA-384 / SHA-512 ---- */
void mrSha384_Init(BlkSha512CtxTag *ctx) { SHA384_Init(Sha512(ctx)); }
void mrSha384_Update(BlkSha512CtxTag *ctx, const u8 *data, u32 length)
{
    if (length)
        SHA384_Update(Sha512(ctx), data, length);
}
void mrSha384_Final(BlkSha512CtxTag *ctx, u8 *digest) { SHA384_Final(digest, Sha512(ctx)); }
void mrSha512_Init(BlkSha512CtxTag *ctx) { SHA512_Init(Sha512(ctx)); }
void mrSha512_Update(BlkSha512CtxTag *ctx, const u8 *data, u32 length)
{
    if (length)
        SHA512_Update(Sha512(ctx), data, length);
}
void mrSha512_Final(BlkSha512CtxTag *ctx, u8 *digest) { SHA512_Final(digest, Sha512(ctx)); }

/* Loads the eight words and the bit count; the digest length the context was
 * set up with (48 or 64) is kept, so a SHA-384 context stays SHA-384. */
void mrSha384512_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 words, u32 count)
{
    SHA512_CTX *c = Sha512(ctx);
    // Read before the memset wipes it. Anything other than the SHA-384 length is taken as SHA-512.
    unsigned int mdLen =
        c->md_len == SHA384_DIGEST_LENGTH ? SHA384_DIGEST_LENGTH : SHA512_DIGEST_LENGTH;
    memset(c, 0, sizeof *c);
    // Capped at the eight words the structure has; with fewer than eight the remaining words stay
    // zero from the memset.
    for (u32 i = 0; i < words && i < 8; i++)
        c->h[i] = ko::LoadBe64(value + 8 * i);
    // The product of a 32-bit count and 8 stays below 2^35, so the high word can be zero.
    c->Nl = (SHA_LONG64)count * 8;
    c->Nh = 0;
    c->md_len = mdLen;
}
void mrSha384_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 count)
{
    // Set ahead of the call because the shared loader picks the digest length from this field,
    // which on a context without a prior Init holds nothing useful.
    Sha512(ctx)->md_len = SHA384_DIGEST_LENGTH;
    mrSha384512_SetIv(ctx, value, 8, count);
}
void mrSha512_SetIv(BlkSha512CtxTag *ctx, const u8 *value, u32 count)
{
    Sha512(ctx)->md_len = SHA512_DIGEST_LENGTH;
    mrSha384512_SetIv(ctx, value, 8, count);
}
u32 mrSha512_GetIv(BlkSha512CtxTag *ctx, u8 *value, u32 *count)
{
    SHA512_CTX *c = Sha512(ctx);
    if (c->num != 0)
        return 0;
    // All eight words are written, 64 bytes, also when called for SHA-384: its 48-byte digest is
    // cut from the full state, and resuming needs the whole of it.
    for (int i = 0; i < 8; i++)
        ko::StoreBe64(value + 8 * i, c->h[i]);
    if (count)
        *count = (u32)(c->Nl / 8);
    return 1;
}
u32 mrSha384_GetIv(BlkSha512CtxTag *ctx, u8 *value, u32 *count)
{
    return mrSha512_GetIv(ctx, value, count);
}

} // extern "C"

namespace ko_hash {

namespace {

/* The libcrypto contexts keep the pending bytes and their position apart
 * from the chaining words: export with the position cleared, then put it
 * back over zeroed bytes, so later input lands where it would have. */
template <class Blk, class Ctx, class ZeroPending>
u32 ExportKeepingPosition(Blk *blk, Ctx *c, u32 (*getIv)(Blk *, u8 *, u32 *), u8 *value, u32 *count,
                          ZeroPending zero)
{
    // Example with a 64-byte block: after 70 bytes num is 6. The words exported cover the first 64
    // bytes while the count says 70, because the library counts bits as they arrive, not as they
    // are compressed.
    const unsigned int pending = c->num;
    c->num = 0;
    // Its result can be ignored: with num at 0 the one refusal in these GetIv functions cannot
    // occur.
    getIv(blk, value, count);
    c->num = pending;
    // Runs after the export and leaves num alone, so in the example above 58 more bytes complete a
    // block that starts with six zeros.
    zero(c);
    return 1;
}

} // namespace

// The lambda names the buffer to be zeroed, since the library structures share the field num but
// not the type or layout of their pending data.
u32 Md5ExportMid(BlkMd5CtxTag *ctx, u8 *value, u32 *count)
{
    return ExportKeepingPosition(ctx, Md5(ctx), mrMd5_GetIv, value, count,
                                 [](MD5_CTX *c) { ko::Wipe(c->data, sizeof c->data); });
}

u32 Sha1ExportMid(BlkSha1CtxTag *ctx, u8 *value, u32 *count)
{
    return ExportKeepingPosition(ctx, Sha1(ctx), mrSha_GetIv, value, count,
                                 [](SHA_CTX *c) { ko::Wipe(c->data, sizeof c->data); });
}

u32 Sha256ExportMid(BlkSha256CtxTag *ctx, u8 *value, u32 *count)
{
    return ExportKeepingPosition(ctx, Sha256(ctx), mrSha256_GetIv, value, count,
                                 [](SHA256_CTX *c) { ko::Wipe(c->data, sizeof c->data); });
}

// Serves any context of this type, SHA-384 included, as the digest length plays no part in the
// export.
u32 Sha512ExportMid(BlkSha512CtxTag *ctx, u8 *value, u32 *count)
{
    // For SHA-512 the pending bytes sit in the union u, so the whole union is cleared.
    return ExportKeepingPosition(ctx, Sha512(ctx), mrSha512_GetIv, value, count,
                                 [](SHA512_CTX *c) { ko::Wipe(&c->u, sizeof c->u); });
}

} // namespace ko_hash
