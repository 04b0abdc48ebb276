/* SM3 (GB/T 32905 / GM/T 0004) with a fully unrolled compression function
 * and the GM/T 0003 key derivation function over it. Where the CPU has them,
 * vector engines (sm3_x86_64.inc) take over the compression. */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/bytes.h"
#include "hash_ctx.h"
#include "ko/hash.h"
#include "ko/wipe.h"
#include "sm3_fast.h"

namespace {

using ko::LoadBe32;
using ko::Rotl32;
using ko::StoreBe32;

// Compresses 64-byte blocks into eight 32-bit words, through a function pointer chosen by CPU
// support and shared by the whole process. Update buffers a partial block and passes runs of full
// ones to that pointer in a single call, Final pads and writes 32 bytes, and mrSm3_KDF builds keys
// of any length from repeated digests of one prefix. A context records completed blocks and
// buffered bytes separately; the message length is always blocks times 64 plus the buffer length,
// which stays below 64 between calls. SelectEngine may swap the pointer at run time, as the
// engines share the same state format.
const u32 kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Arguments are evaluated twice, so they must be free of side effects, and n must lie between 1
// and 31, since shifting a 32-bit value by 32 is undefined.
#define SM3_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
// P0 is applied to the new E in each round, P1 only in the message expansion.
#define SM3_P0(x) ((x) ^ SM3_ROTL((x), 9) ^ SM3_ROTL((x), 17))
#define SM3_P1(x) ((x) ^ SM3_ROTL((x), 15) ^ SM3_ROTL((x), 23))
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Majority of the three bits; used from round 16 on, where the plain XOR form ends.
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Chooses y where x is 1 and z where x is 0, without needing the complement of x.
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

/* One round. The caller rotates the variable names instead of moving values:
 * the new A is written into D, the new E into H. TJ is T_j <<< j. */
#define SM3_R(A, B, C, D, E, F, G, H, TJ, Wi, Wj, FF, GG)                                          \
    do {                                                                                           \
        const u32 A12 = SM3_ROTL(A, 12);                                                           \
        const u32 SS1 = SM3_ROTL(A12 + E + (TJ), 7);                                               \
        const u32 TT1 = FF(A, B, C) + D + (SS1 ^ A12) + (Wj);                                      \
        const u32 TT2 = GG(E, F, G) + H + SS1 + (Wi);                                              \
        B = SM3_ROTL(B, 9);                                                                        \
        D = TT1;                                                                                   \
        F = SM3_ROTL(F, 19);                                                                       \
        H = SM3_P0(TT2);                                                                           \
    } while (0)

/* Message expansion of W[j] for j >= 16 into a 16-word ring. */
#define SM3_EXPAND(W0, W7, W13, W3, W10)                                                           \
    (W0 = SM3_P1(W0 ^ W7 ^ SM3_ROTL(W13, 15)) ^ SM3_ROTL(W3, 7) ^ W10)

} // namespace

// Works through the blocks one after the other, with the state in V as the only thing carried
// between them, so zero blocks leave V unchanged. The sixteen W variables form a ring: slot n
// holds word n first, then words n + 16, n + 32 and so on. Keeping words and state in named locals
// avoids index arithmetic and moving values between rounds.
void ko::sm3::CompressPortable(u32 V[8], const u8 *p, size_t blocks)
{
    u32 A, B, C, D, E, F, G, H;
    u32 W00, W01, W02, W03, W04, W05, W06, W07, W08, W09, W10, W11, W12, W13, W14, W15;
    while (blocks--) {
        A = V[0];
        B = V[1];
        C = V[2];
        D = V[3];
        E = V[4];
        F = V[5];
        G = V[6];
        H = V[7];
        W00 = LoadBe32(p + 0);
        W01 = LoadBe32(p + 4);
        W02 = LoadBe32(p + 8);
        W03 = LoadBe32(p + 12);
        W04 = LoadBe32(p + 16);
        W05 = LoadBe32(p + 20);
        W06 = LoadBe32(p + 24);
        W07 = LoadBe32(p + 28);
        W08 = LoadBe32(p + 32);
        W09 = LoadBe32(p + 36);
        W10 = LoadBe32(p + 40);
        W11 = LoadBe32(p + 44);
        W12 = LoadBe32(p + 48);
        W13 = LoadBe32(p + 52);
        W14 = LoadBe32(p + 56);
        W15 = LoadBe32(p + 60);

        // The names shift by one place per round, so D stands first in the next line, and after
        // four rounds they are back in their original places. The word argument pair is W[j] and
        // W[j] ^ W[j + 4].
        SM3_R(A, B, C, D, E, F, G, H, 0x79CC4519u, W00, W00 ^ W04, SM3_FF0, SM3_GG0);
        // The constant is that of round 0 rotated left by one: 0x79CC4519 becomes 0xF3988A32.
        SM3_R(D, A, B, C, H, E, F, G, 0xF3988A32u, W01, W01 ^ W05, SM3_FF0, SM3_GG0);
        SM3_R(C, D, A, B, G, H, E, F, 0xE7311465u, W02, W02 ^ W06, SM3_FF0, SM3_GG0);
        SM3_R(B, C, D, A, F, G, H, E, 0xCE6228CBu, W03, W03 ^ W07, SM3_FF0, SM3_GG0);
        SM3_R(A, B, C, D, E, F, G, H, 0x9CC45197u, W04, W04 ^ W08, SM3_FF0, SM3_GG0);
        SM3_R(D, A, B, C, H, E, F, G, 0x3988A32Fu, W05, W05 ^ W09, SM3_FF0, SM3_GG0);
        SM3_R(C, D, A, B, G, H, E, F, 0x7311465Eu, W06, W06 ^ W10, SM3_FF0, SM3_GG0);
        SM3_R(B, C, D, A, F, G, H, E, 0xE6228CBCu, W07, W07 ^ W11, SM3_FF0, SM3_GG0);
        SM3_R(A, B, C, D, E, F, G, H, 0xCC451979u, W08, W08 ^ W12, SM3_FF0, SM3_GG0);
        SM3_R(D, A, B, C, H, E, F, G, 0x988A32F3u, W09, W09 ^ W13, SM3_FF0, SM3_GG0);
        SM3_R(C, D, A, B, G, H, E, F, 0x311465E7u, W10, W10 ^ W14, SM3_FF0, SM3_GG0);
        SM3_R(B, C, D, A, F, G, H, E, 0x6228CBCEu, W11, W11 ^ W15, SM3_FF0, SM3_GG0);
        // Rounds 0 to 11 get by with the message words, as round 11 needs W[15] at most. Round 12
        // needs W[16], so from here one expansion precedes each round. It overwrites W[0], which
        // nothing uses after this step.
        SM3_EXPAND(W00, W07, W13, W03, W10);
        SM3_R(A, B, C, D, E, F, G, H, 0xC451979Cu, W12, W12 ^ W00, SM3_FF0, SM3_GG0);
        SM3_EXPAND(W01, W08, W14, W04, W11);
        SM3_R(D, A, B, C, H, E, F, G, 0x88A32F39u, W13, W13 ^ W01, SM3_FF0, SM3_GG0);
        SM3_EXPAND(W02, W09, W15, W05, W12);
        SM3_R(C, D, A, B, G, H, E, F, 0x11465E73u, W14, W14 ^ W02, SM3_FF0, SM3_GG0);
        SM3_EXPAND(W03, W10, W00, W06, W13);
        SM3_R(B, C, D, A, F, G, H, E, 0x228CBCE6u, W15, W15 ^ W03, SM3_FF0, SM3_GG0);

#define SM3_R1(A, B, C, D, E, F, G, H, TJ, Wi, Wj)                                                 \
    SM3_R(A, B, C, D, E, F, G, H, TJ, Wi, Wj, SM3_FF1, SM3_GG1)
        // Round 16 begins: the majority and choice functions take over, and the base constant
        // changes to 0x7A879D8A, here rotated by 16 to 0x9D8A7A87. Slot W04 now becomes word 20,
        // computed from words 4, 11, 17, 7 and 14.
        SM3_EXPAND(W04, W11, W01, W07, W14);
        SM3_R1(A, B, C, D, E, F, G, H, 0x9D8A7A87u, W00, W00 ^ W04);
        SM3_EXPAND(W05, W12, W02, W08, W15);
        SM3_R1(D, A, B, C, H, E, F, G, 0x3B14F50Fu, W01, W01 ^ W05);
        SM3_EXPAND(W06, W13, W03, W09, W00);
        SM3_R1(C, D, A, B, G, H, E, F, 0x7629EA1Eu, W02, W02 ^ W06);
        SM3_EXPAND(W07, W14, W04, W10, W01);
        SM3_R1(B, C, D, A, F, G, H, E, 0xEC53D43Cu, W03, W03 ^ W07);
        SM3_EXPAND(W08, W15, W05, W11, W02);
        SM3_R1(A, B, C, D, E, F, G, H, 0xD8A7A879u, W04, W04 ^ W08);
        SM3_EXPAND(W09, W00, W06, W12, W03);
        SM3_R1(D, A, B, C, H, E, F, G, 0xB14F50F3u, W05, W05 ^ W09);
        SM3_EXPAND(W10, W01, W07, W13, W04);
        SM3_R1(C, D, A, B, G, H, E, F, 0x629EA1E7u, W06, W06 ^ W10);
        SM3_EXPAND(W11, W02, W08, W14, W05);
        SM3_R1(B, C, D, A, F, G, H, E, 0xC53D43CEu, W07, W07 ^ W11);
        SM3_EXPAND(W12, W03, W09, W15, W06);
        SM3_R1(A, B, C, D, E, F, G, H, 0x8A7A879Du, W08, W08 ^ W12);
        SM3_EXPAND(W13, W04, W10, W00, W07);
        SM3_R1(D, A, B, C, H, E, F, G, 0x14F50F3Bu, W09, W09 ^ W13);
        SM3_EXPAND(W14, W05, W11, W01, W08);
        SM3_R1(C, D, A, B, G, H, E, F, 0x29EA1E76u, W10, W10 ^ W14);
        SM3_EXPAND(W15, W06, W12, W02, W09);
        SM3_R1(B, C, D, A, F, G, H, E, 0x53D43CECu, W11, W11 ^ W15);
        SM3_EXPAND(W00, W07, W13, W03, W10);
        SM3_R1(A, B, C, D, E, F, G, H, 0xA7A879D8u, W12, W12 ^ W00);
        SM3_EXPAND(W01, W08, W14, W04, W11);
        SM3_R1(D, A, B, C, H, E, F, G, 0x4F50F3B1u, W13, W13 ^ W01);
        SM3_EXPAND(W02, W09, W15, W05, W12);
        SM3_R1(C, D, A, B, G, H, E, F, 0x9EA1E762u, W14, W14 ^ W02);
        SM3_EXPAND(W03, W10, W00, W06, W13);
        SM3_R1(B, C, D, A, F, G, H, E, 0x3D43CEC5u, W15, W15 ^ W03);
        SM3_EXPAND(W04, W11, W01, W07, W14);
        // Round 32: the rotation count wraps, so the base constant appears unrotated, and the
        // constants of rounds 16 to 31 return from round 48 on.
        SM3_R1(A, B, C, D, E, F, G, H, 0x7A879D8Au, W00, W00 ^ W04);
        SM3_EXPAND(W05, W12, W02, W08, W15);
        SM3_R1(D, A, B, C, H, E, F, G, 0xF50F3B14u, W01, W01 ^ W05);
        SM3_EXPAND(W06, W13, W03, W09, W00);
        SM3_R1(C, D, A, B, G, H, E, F, 0xEA1E7629u, W02, W02 ^ W06);
        SM3_EXPAND(W07, W14, W04, W10, W01);
        SM3_R1(B, C, D, A, F, G, H, E, 0xD43CEC53u, W03, W03 ^ W07);
        SM3_EXPAND(W08, W15, W05, W11, W02);
        SM3_R1(A, B, C, D, E, F, G, H, 0xA879D8A7u, W04, W04 ^ W08);
        SM3_EXPAND(W09, W00, W06, W12, W03);
        SM3_R1(D, A, B, C, H, E, F, G, 0x50F3B14Fu, W05, W05 ^ W09);
        SM3_EXPAND(W10, W01, W07, W13, W04);
        SM3_R1(C, D, A, B, G, H, E, F, 0xA1E7629Eu, W06, W06 ^ W10);
        SM3_EXPAND(W11, W02, W08, W14, W05);
        SM3_R1(B, C, D, A, F, G, H, E, 0x43CEC53Du, W07, W07 ^ W11);
        SM3_EXPAND(W12, W03, W09, W15, W06);
        SM3_R1(A, B, C, D, E, F, G, H, 0x879D8A7Au, W08, W08 ^ W12);
        SM3_EXPAND(W13, W04, W10, W00, W07);
        SM3_R1(D, A, B, C, H, E, F, G, 0x0F3B14F5u, W09, W09 ^ W13);
        SM3_EXPAND(W14, W05, W11, W01, W08);
        SM3_R1(C, D, A, B, G, H, E, F, 0x1E7629EAu, W10, W10 ^ W14);
        SM3_EXPAND(W15, W06, W12, W02, W09);
        SM3_R1(B, C, D, A, F, G, H, E, 0x3CEC53D4u, W11, W11 ^ W15);
        SM3_EXPAND(W00, W07, W13, W03, W10);
        SM3_R1(A, B, C, D, E, F, G, H, 0x79D8A7A8u, W12, W12 ^ W00);
        SM3_EXPAND(W01, W08, W14, W04, W11);
        SM3_R1(D, A, B, C, H, E, F, G, 0xF3B14F50u, W13, W13 ^ W01);
        SM3_EXPAND(W02, W09, W15, W05, W12);
        SM3_R1(C, D, A, B, G, H, E, F, 0xE7629EA1u, W14, W14 ^ W02);
        SM3_EXPAND(W03, W10, W00, W06, W13);
        SM3_R1(B, C, D, A, F, G, H, E, 0xCEC53D43u, W15, W15 ^ W03);
        SM3_EXPAND(W04, W11, W01, W07, W14);
        SM3_R1(A, B, C, D, E, F, G, H, 0x9D8A7A87u, W00, W00 ^ W04);
        SM3_EXPAND(W05, W12, W02, W08, W15);
        SM3_R1(D, A, B, C, H, E, F, G, 0x3B14F50Fu, W01, W01 ^ W05);
        SM3_EXPAND(W06, W13, W03, W09, W00);
        SM3_R1(C, D, A, B, G, H, E, F, 0x7629EA1Eu, W02, W02 ^ W06);
        SM3_EXPAND(W07, W14, W04, W10, W01);
        SM3_R1(B, C, D, A, F, G, H, E, 0xEC53D43Cu, W03, W03 ^ W07);
        SM3_EXPAND(W08, W15, W05, W11, W02);
        SM3_R1(A, B, C, D, E, F, G, H, 0xD8A7A879u, W04, W04 ^ W08);
        SM3_EXPAND(W09, W00, W06, W12, W03);
        SM3_R1(D, A, B, C, H, E, F, G, 0xB14F50F3u, W05, W05 ^ W09);
        SM3_EXPAND(W10, W01, W07, W13, W04);
        SM3_R1(C, D, A, B, G, H, E, F, 0x629EA1E7u, W06, W06 ^ W10);
        SM3_EXPAND(W11, W02, W08, W14, W05);
        SM3_R1(B, C, D, A, F, G, H, E, 0xC53D43CEu, W07, W07 ^ W11);
        SM3_EXPAND(W12, W03, W09, W15, W06);
        SM3_R1(A, B, C, D, E, F, G, H, 0x8A7A879Du, W08, W08 ^ W12);
        SM3_EXPAND(W13, W04, W10, W00, W07);
        SM3_R1(D, A, B, C, H, E, F, G, 0x14F50F3Bu, W09, W09 ^ W13);
        SM3_EXPAND(W14, W05, W11, W01, W08);
        SM3_R1(C, D, A, B, G, H, E, F, 0x29EA1E76u, W10, W10 ^ W14);
        SM3_EXPAND(W15, W06, W12, W02, W09);
        SM3_R1(B, C, D, A, F, G, H, E, 0x53D43CECu, W11, W11 ^ W15);
        SM3_EXPAND(W00, W07, W13, W03, W10);
        SM3_R1(A, B, C, D, E, F, G, H, 0xA7A879D8u, W12, W12 ^ W00);
        SM3_EXPAND(W01, W08, W14, W04, W11);
        SM3_R1(D, A, B, C, H, E, F, G, 0x4F50F3B1u, W13, W13 ^ W01);
        SM3_EXPAND(W02, W09, W15, W05, W12);
        SM3_R1(C, D, A, B, G, H, E, F, 0x9EA1E762u, W14, W14 ^ W02);
        // The last expansion yields word 67, the partner of word 63 in the final round.
        SM3_EXPAND(W03, W10, W00, W06, W13);
        SM3_R1(B, C, D, A, F, G, H, E, 0x3D43CEC5u, W15, W15 ^ W03);
#undef SM3_R1

        // 64 is a multiple of four, so the variable names are back in their original places and A
        // belongs to V[0] again. SM3 folds the old state in with XOR, not with addition.
        V[0] ^= A;
        V[1] ^= B;
        V[2] ^= C;
        V[3] ^= D;
        V[4] ^= E;
        V[5] ^= F;
        V[6] ^= G;
        V[7] ^= H;
        p += 64;
    }
}

namespace {

// Does not test the CPU. Callers pass either the result of BestEngine or a value that SelectEngine
// has checked, since running a vector engine without support would fault.
ko::sm3::CompressFn EngineFor(ko::sm3::Engine e)
{
    switch (e) {
    case ko::sm3::Engine::Avx512:
        return ko::sm3::CompressAvx512;
    case ko::sm3::Engine::Avx2:
        return ko::sm3::CompressAvx2;
    // Takes Portable and any value outside the enumeration.
    default:
        return ko::sm3::CompressPortable;
    }
}

std::atomic<ko::sm3::CompressFn> &ActiveEngine()
{
    // A function-local static is set up on first use, once even with several threads, so hashing
    // also works from constructors of other static objects.
    static std::atomic<ko::sm3::CompressFn> fn{EngineFor(ko::sm3::BestEngine())};
    return fn;
}

/* Even a single block is worth the vector engines: they wait for no more
 * than one expansion step before the first round. */
inline void Sm3Compress(u32 V[8], const u8 *p, size_t blocks)
{
    // The pointer is read once per call, so a run of blocks stays on one engine. Relaxed order is
    // enough because no other data is published along with the pointer.
    ActiveEngine().load(std::memory_order_relaxed)(V, p, blocks);
}

} // namespace

namespace ko {
namespace sm3 {

Engine BestEngine()
{
    // Widest engine first: a CPU offering both gets the AVX-512 one.
    if (HasAvx512())
        return Engine::Avx512;
    if (HasAvx2())
        return Engine::Avx2;
    return Engine::Portable;
}

// Switches the engine for every context in the process, including those in the middle of a
// message; they carry on from their next compression. Returns false and keeps the current engine
// if the CPU lacks the one asked for, while Portable is always accepted.
bool SelectEngine(Engine e)
{
    if ((e == Engine::Avx512 && !HasAvx512()) || (e == Engine::Avx2 && !HasAvx2()))
        return false;
    ActiveEngine().store(EngineFor(e));
    return true;
}

} // namespace sm3
} // namespace ko

extern "C" {

void mrSm3_Init(BlkSm3CtxTag *ctx)
{
    // The buffer itself is not cleared, since only its first m_u4BufLen bytes are ever read.
    ctx->m_u4BufLen = 0;
    ctx->m_u4Blocks = 0;
    memcpy(ctx->m_au4V, kSm3Iv, sizeof kSm3Iv);
}

void mrSm3_Update(BlkSm3CtxTag *ctx, const u8 *data, u32 length)
{
    if (length == 0)
        return;
    // Example: with 10 bytes buffered and 200 arriving, 54 complete the buffer, 128 are compressed
    // in place as two blocks, and 18 are kept. The block count rises by 3, and 3 * 64 + 18 is
    // again 210.
    u32 n = ctx->m_u4BufLen;
    if (n != 0) {
        u32 take = 64 - n;
        // Too little to fill the block, so nothing is compressed. An exact fit goes on below and
        // leaves an empty buffer.
        if (length < take) {
            memcpy(ctx->m_abBuffer + n, data, length);
            ctx->m_u4BufLen = n + length;
            return;
        }
        memcpy(ctx->m_abBuffer + n, data, take);
        Sm3Compress(ctx->m_au4V, ctx->m_abBuffer, 1);
        ctx->m_u4Blocks++;
        data += take;
        length -= take;
    }
    u32 blocks = length / 64;
    if (blocks != 0) {
        // One call for the whole run, read directly from the caller's memory without passing
        // through the buffer.
        Sm3Compress(ctx->m_au4V, data, blocks);
        ctx->m_u4Blocks += blocks;
        data += (size_t)blocks * 64;
        length -= blocks * 64;
    }
    if (length != 0)
        memcpy(ctx->m_abBuffer, data, length);
    // Also correct when nothing is left: it resets the length after a buffer that was completed
    // above.
    ctx->m_u4BufLen = length;
}

void mrSm3_Final(BlkSm3CtxTag *ctx, u8 *digest)
{
    /* The length field is 64 bits wide; computing it from the block count
     * keeps messages beyond 2^29 bytes correct as well. */
    u64 bits = ((u64)ctx->m_u4Blocks * 64 + ctx->m_u4BufLen) * 8;
    u32 n = ctx->m_u4BufLen;
    ctx->m_abBuffer[n++] = 0x80;
    // The length field starts at byte 56. From 55 buffered bytes n becomes 56 and everything fits;
    // from 56 it becomes 57, so this block is filled with zeros and the length goes into another
    // one.
    if (n > 56) {
        memset(ctx->m_abBuffer + n, 0, 64 - n);
        Sm3Compress(ctx->m_au4V, ctx->m_abBuffer, 1);
        n = 0;
    }
    memset(ctx->m_abBuffer + n, 0, 56 - n);
    ko::StoreBe64(ctx->m_abBuffer + 56, bits);
    Sm3Compress(ctx->m_au4V, ctx->m_abBuffer, 1);
    for (int i = 0; i < 8; i++)
        StoreBe32(digest + 4 * i, ctx->m_au4V[i]);
}

// Loads a state saved at a block boundary. The count is in bytes and should be a multiple of 64,
// as mrSm3_GetIv delivers it; a remainder is dropped by the division, so 100 would count as one
// block.
void mrSm3_SetIv(BlkSm3CtxTag *ctx, const u8 *value, u32 count)
{
    for (int i = 0; i < 8; i++)
        ctx->m_au4V[i] = LoadBe32(value + 4 * i);
    ctx->m_u4Blocks = count / 64;
    ctx->m_u4BufLen = 0;
}

u32 mrSm3_GetIv(BlkSm3CtxTag *ctx, u8 *value, u32 *count)
{
    // Buffered bytes are not part of the eight words, so nothing is written and 0 is returned
    // until the block is complete.
    if (ctx->m_u4BufLen != 0)
        return 0;
    for (int i = 0; i < 8; i++)
        StoreBe32(value + 4 * i, ctx->m_au4V[i]);
    if (count)
        *count = ctx->m_u4Blocks * 64;
    return 1;
}

// Output block i is the digest of Z followed by a 4-byte big-endian counter, firstCounter + i.
// With firstCounter 1 and keyLen 48, counter 1 supplies 32 bytes and the first 16 bytes of the
// digest for counter 2 complete the key. keyLen counts bytes, out must have room for that many,
// and the return value is 0 in every case.
u32 mrSm3_KDF(const u8 *z, u32 zLen, u32 firstCounter, u32 keyLen, u8 *out)
{
    if (keyLen == 0)
        return 0;
    /* Z is absorbed once; every block continues from a copy of that state. */
    BlkSm3CtxTag base;
    mrSm3_Init(&base);
    // Z may be empty, in which case the pointer is not touched.
    if (zLen != 0)
        mrSm3_Update(&base, z, zLen);
    u32 counter = firstCounter;
    u8 block[32];
    u8 ct[4];
    while (keyLen != 0) {
        // A plain copy is a full fork of the hash, since the context holds its state and buffer by
        // value; base stays untouched for the next counter.
        BlkSm3CtxTag ctx = base;
        StoreBe32(ct, counter++);
        mrSm3_Update(&ctx, ct, 4);
        mrSm3_Final(&ctx, block);
        u32 n = keyLen < 32 ? keyLen : 32;
        memcpy(out, block, n);
        out += n;
        keyLen -= n;
        // mrSm3_Final leaves the state in place, and that state equals the output block, so each
        // copy is wiped before the next round.
        ko::Wipe(&ctx, sizeof ctx);
    }
    ko::Wipe(block, sizeof block);
    ko::Wipe(&base, sizeof base);
    return 0;
}

} // extern "C"

namespace ko_hash {

/* SM3 counts whole blocks only, so the pending bytes are dropped. */
u32 Sm3ExportMid(BlkSm3CtxTag *ctx, u8 *value, u32 *count)
{
    // The length must be zero before the call below, or mrSm3_GetIv would refuse. After 70 bytes
    // the exported count is therefore 64, and later input starts a new block instead of continuing
    // at byte 6.
    ko::Wipe(ctx->m_abBuffer, sizeof ctx->m_abBuffer);
    ctx->m_u4BufLen = 0;
    return mrSm3_GetIv(ctx, value, count);
}

} // namespace ko_hash
