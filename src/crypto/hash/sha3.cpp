/* SHA-3 (FIPS 202) and the original Keccak padding over one Keccak-f[1600]
 * sponge. Input bytes are XORed into the state as they arrive, so the state
 * always describes every absorbed byte. */
#include <string.h>

#include "common/bytes.h"
#include "ko/hash.h"

namespace {

// Absorbs input into a 200-byte state of 25 lanes, permutes it whenever rate bytes have been taken
// in, and reads the digest from the first lanes after padding. Init fixes rate, digest length and
// domain byte, on which the later calls depend. There is no input buffer: the total byte count
// modulo the rate is the position of the next byte, so lanes and count together are the complete
// running state that GetIv and SetIv move.
const u64 kRoundConst[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

/* Rotation offsets of lane (x, y) at index x + 5y. */
const unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                           25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

void KeccakF1600(u64 A[25])
{
    for (int round = 0; round < 24; round++) {
        u64 C[5], D[5], B[25];
        for (int x = 0; x < 5; x++)
            C[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
        // Each column is mixed with the parity of its two neighbours; adding 4 modulo 5 steps back
        // one column without a negative index.
        for (int x = 0; x < 5; x++)
            D[x] = C[(x + 4) % 5] ^ ko::Rotl64(C[(x + 1) % 5], 1);
        for (int i = 0; i < 25; i++)
            A[i] ^= D[i % 5];
        /* rho and pi: B[y, 2x + 3y] = A[x, y] <<< r[x, y] */
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++)
                B[y + 5 * ((2 * x + 3 * y) % 5)] = ko::Rotl64(A[x + 5 * y], kRho[x + 5 * y]);
        // Reads from B only, so lanes of A that are already overwritten do not disturb the rest of
        // the row.
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++)
                A[x + 5 * y] = B[x + 5 * y] ^ (~B[(x + 1) % 5 + 5 * y] & B[(x + 2) % 5 + 5 * y]);
        A[0] ^= kRoundConst[round];
    }
}

// Lanes are filled low byte first: position 10 lands in lane 1, bits 16 to 23.
inline void XorByte(u64 *lanes, u32 pos, u8 b) { lanes[pos >> 3] ^= (u64)b << (8 * (pos & 7)); }

} // namespace

extern "C" {

void mrSha3_Init(BlkSha3CtxTag *ctx, u32 keccakFlag, u32 digestLen)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->m_u4DigestLen = digestLen;
    // A 32-byte digest leaves a rate of 136, a 64-byte one 72. The whole-lane loop in Update
    // relies on a multiple of 8, which digest lengths divisible by 4 give.
    ctx->m_u4Rate = 200 - 2 * digestLen;
    ctx->m_u4Domain = keccakFlag ? 0x01 : 0x06;
}

void mrSha3_Update(BlkSha3CtxTag *ctx, const u8 *data, u32 length)
{
    const u32 rate = ctx->m_u4Rate;
    u32 pos = (u32)(ctx->m_u8Count % rate);
    ctx->m_u8Count += length;
    while (length != 0) {
        // Shortcut for whole blocks at a block boundary, equal in effect to the byte path below
        // it.
        if (pos == 0 && length >= rate) {
            for (u32 i = 0; i < rate / 8; i++)
                ctx->m_au8Lanes[i] ^= ko::LoadLe64(data + 8 * i);
            KeccakF1600(ctx->m_au8Lanes);
            data += rate;
            length -= rate;
            continue;
        }
        XorByte(ctx->m_au8Lanes, pos++, *data++);
        length--;
        if (pos == rate) {
            KeccakF1600(ctx->m_au8Lanes);
            pos = 0;
        }
    }
}

void mrSha3_Final(BlkSha3CtxTag *ctx, u8 *digest)
{
    const u32 rate = ctx->m_u4Rate;
    u32 pos = (u32)(ctx->m_u8Count % rate);
    // When only the last byte of the rate is free, both XORs hit it and combine: 0x06 and 0x80
    // give 0x86.
    XorByte(ctx->m_au8Lanes, pos, (u8)ctx->m_u4Domain);
    XorByte(ctx->m_au8Lanes, rate - 1, 0x80);
    KeccakF1600(ctx->m_au8Lanes);
    for (u32 i = 0; i < ctx->m_u4DigestLen; i++)
        digest[i] = (u8)(ctx->m_au8Lanes[i >> 3] >> (8 * (i & 7)));
}

void mrSha3_SetIv(BlkSha3CtxTag *ctx, const u8 *state, u32 count)
{
    // Rate, digest length and domain byte are not loaded here, so mrSha3_Init must have run on
    // this context first.
    for (int i = 0; i < 25; i++)
        ctx->m_au8Lanes[i] = ko::LoadLe64(state + 8 * i);
    ctx->m_u8Count = count;
}

u32 mrSha3_GetIv(BlkSha3CtxTag *ctx, u8 *state, u32 *count)
{
    // No check for a block boundary is needed, because a partly absorbed block is already part of
    // the lanes.
    for (int i = 0; i < 25; i++)
        ko::StoreLe64(state + 8 * i, ctx->m_au8Lanes[i]);
    if (count)
        *count = (u32)ctx->m_u8Count;
    return 1;
}

} // extern "C"
