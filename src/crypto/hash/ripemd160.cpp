/* RIPEMD-160 (ISO/IEC 10118-3). */
#include <string.h>

#include "common/bytes.h"
#include "hash_ctx.h"
#include "ko/hash.h"
#include "ko/wipe.h"

namespace {

// Hashes a byte stream in 64-byte blocks into five 32-bit words and writes them out as a 20-byte
// digest. Update fills up a partly used buffer first, then compresses full blocks straight from
// the caller's data and keeps the tail; Final pads, appends the bit length and wipes the context.
// No fill level is stored: the low six bits of the byte count give it, so count and buffer must
// change together. The state can be taken out and loaded again, at a block boundary or, through
// Rmd160ExportMid, inside a block.
const u8 kRl[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                    10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                    2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                    14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
const u8 kRr[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                    0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                    11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                    9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
// Rotation for step j of the left line. The entries of both rotation tables lie between 5 and 15,
// so a shift by zero does not occur.
const u8 kSl[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                    11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                    14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                    8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
const u8 kSr[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                    12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                    12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                    12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// Indexed by j / 16, one constant for sixteen steps; the right line has its zero in the last group
// instead of the first.
const u32 kKl[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
const u32 kKr[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};
const u32 kIv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

inline u32 F(int j, u32 x, u32 y, u32 z)
{
    switch (j) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

} // namespace

/* Compression of one 64-byte block into the five state words. */
static void ripemd160_process(u32 h[5], const u8 *block)
{
    u32 X[16];
    for (int i = 0; i < 16; i++)
        X[i] = ko::LoadLe32(block + 4 * i);
    u32 al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    // Both lines start from the same chaining words and meet again only in the additions after the
    // loop.
    u32 ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; j++) {
        int g = j / 16;
        // Must be complete before the words move along, because it reads al and el, which the
        // following lines overwrite.
        u32 t = ko::Rotl32(al + F(g, bl, cl, dl) + X[kRl[j]] + kKl[g], kSl[j]) + el;
        al = el;
        el = dl;
        dl = ko::Rotl32(cl, 10);
        cl = bl;
        bl = t;
        t = ko::Rotl32(ar + F(4 - g, br, cr, dr) + X[kRr[j]] + kKr[g], kSr[j]) + er;
        ar = er;
        er = dr;
        dr = ko::Rotl32(cr, 10);
        cr = br;
        br = t;
    }
    // Each sum reads the old value of the next state word, and the old h[0] is still needed for
    // h[4], so the new h[0] waits in t.
    u32 t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

extern "C" {

void ripemd160_Init(BlkRmd160CtxTag *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->m_au4State, kIv, sizeof kIv);
}

void ripemd160_Update(BlkRmd160CtxTag *ctx, const u8 *data, u32 length)
{
    if (length == 0)
        return;
    // Taken before the count moves, since the old count says where the buffered bytes end.
    u32 used = ctx->m_u4CountLo & 63;
    u32 lo = ctx->m_u4CountLo + length;
    // A sum below the old value means the low word wrapped, so one is carried into the high word.
    if (lo < ctx->m_u4CountLo)
        ctx->m_u4CountHi++;
    ctx->m_u4CountLo = lo;
    if (used != 0) {
        u32 take = 64 - used;
        if (length < take) {
            memcpy(ctx->m_abBuffer + used, data, length);
            return;
        }
        memcpy(ctx->m_abBuffer + used, data, take);
        ripemd160_process(ctx->m_au4State, ctx->m_abBuffer);
        data += take;
        length -= take;
    }
    while (length >= 64) {
        ripemd160_process(ctx->m_au4State, data);
        data += 64;
        length -= 64;
    }
    if (length != 0)
        memcpy(ctx->m_abBuffer, data, length);
}

void ripemd160_Final(BlkRmd160CtxTag *ctx, u8 *digest)
{
    u32 used = ctx->m_u4CountLo & 63;
    u64 bits = (((u64)ctx->m_u4CountHi << 32) | ctx->m_u4CountLo) * 8;
    ctx->m_abBuffer[used++] = 0x80;
    // The length occupies bytes 56 to 63. With 55 pending bytes the marker brings used to 56 and
    // one block is enough; with 56 it reaches 57 and the length moves to a second block.
    if (used > 56) {
        memset(ctx->m_abBuffer + used, 0, 64 - used);
        ripemd160_process(ctx->m_au4State, ctx->m_abBuffer);
        used = 0;
    }
    memset(ctx->m_abBuffer + used, 0, 56 - used);
    ko::StoreLe64(ctx->m_abBuffer + 56, bits);
    ripemd160_process(ctx->m_au4State, ctx->m_abBuffer);
    for (int i = 0; i < 5; i++)
        ko::StoreLe32(digest + 4 * i, ctx->m_au4State[i]);
    ko::Wipe(ctx, sizeof *ctx);
}

void ripemd160_SetIv(BlkRmd160CtxTag *ctx, const u8 *value, u32 count)
{
    memset(ctx, 0, sizeof *ctx);
    // Sets the buffer position too: a count of 70 continues at byte 6, with zeros in the buffer
    // for the six bytes before it.
    ctx->m_u4CountLo = count;
    for (int i = 0; i < 5; i++)
        ctx->m_au4State[i] = ko::LoadLe32(value + 4 * i);
}

u32 ripemd160_GetIv(BlkRmd160CtxTag *ctx, u8 *value, u32 *count)
{
    // Inside a block the five words do not cover the buffered bytes, so the export is refused and
    // value stays untouched.
    if ((ctx->m_u4CountLo & 63) != 0)
        return 0;
    for (int i = 0; i < 5; i++)
        ko::StoreLe32(value + 4 * i, ctx->m_au4State[i]);
    if (count)
        *count = ctx->m_u4CountLo;
    return 1;
}

void ripemd160(const u8 *data, u32 length, u8 *digest)
{
    BlkRmd160CtxTag ctx;
    ripemd160_Init(&ctx);
    ripemd160_Update(&ctx, data, length);
    ripemd160_Final(&ctx, digest);
}

} // extern "C"

namespace ko_hash {

/* The byte count gives the buffer position, so zeroing the pending bytes is
 * all it takes to go on as if they had been zeros. */
u32 Rmd160ExportMid(BlkRmd160CtxTag *ctx, u8 *value, u32 *count)
{
    // After 70 bytes this yields the words for the first 64 together with a count of 70, from
    // which ripemd160_SetIv resumes at the same position over the same zeroed buffer.
    for (int i = 0; i < 5; i++)
        ko::StoreLe32(value + 4 * i, ctx->m_au4State[i]);
    if (count)
        *count = ctx->m_u4CountLo;
    ko::Wipe(ctx->m_abBuffer, sizeof ctx->m_abBuffer);
    return 1;
}

} // namespace ko_hash
