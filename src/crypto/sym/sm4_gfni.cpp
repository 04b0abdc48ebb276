/* SM4 on 8 or 16 blocks at a time with GFNI: the S-box is an inversion in
 * GF(2^8) between two affine maps, so one GF2P8AFFINEQB (the input map moved
 * into the AES field) and one GF2P8AFFINEINVQB (inversion, then the output map
 * moved back) give it for every byte of a vector, with no table lookups: the
 * time depends on neither key nor data. Blocks are held transposed (one vector
 * per word of the state) so a round is the same few instructions on all of
 * them. Each function carries its own target, so the rest of the build stays
 * portable and the engine is chosen at run time. */
#include <immintrin.h>
#include <string.h>

#include "ko/wipe.h"
#include "sm4_fast.h"

/* GCC 12's own AVX-512 intrinsics start from an undefined vector and trip
 * this warning inside its headers. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ko {
namespace sm4 {
namespace {

/* The SM4 S-box as A*inv(A*x + C) + C over x^8+x^7+x^6+x^5+x^4+x^2+1, with
 * the field mapped onto the AES field (x^8+x^4+x^3+x+1) where the inversion
 * instruction works. Rows are in the instruction's order (byte 7 - i gives
 * output bit i). */
constexpr long long kInMatrix = 0x4C287DB91A22505DLL;
constexpr int kInConst = 0x3E;
constexpr long long kOutMatrix = (long long)0xF3AB34A974A6B589ULL;
constexpr int kOutConst = 0xD3;

#define KO_AVX2 __attribute__((target("avx2,gfni"), always_inline)) inline
#define KO_AVX512 __attribute__((target("avx512f,avx512bw,gfni"), always_inline)) inline

/* ---- 256-bit lanes: 8 blocks per set ---- */

struct V2 {
    __m256i w[4];
};

KO_AVX2 __m256i Bswap32x8(__m256i v)
{
    const __m256i m = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                       1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, m);
}

/* 4x4 transpose of 32-bit words inside each 128-bit lane. */
KO_AVX2 void Transpose(__m256i &a, __m256i &b, __m256i &c, __m256i &d)
{
    __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
    __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t1);
    b = _mm256_unpackhi_epi64(t0, t1);
    c = _mm256_unpacklo_epi64(t2, t3);
    d = _mm256_unpackhi_epi64(t2, t3);
}

/* The round function T = L(tau(a)) in two parts, T = w ^ t, so that callers
 * can fold other words into w before t is ready:
 * L(s) = s ^ rotl(s,2) ^ rotl(s,10) ^ rotl(s,18) ^ rotl(s,24)
 *      = (s ^ rotl(s,24)) ^ rotl(s ^ rotl(s,8) ^ rotl(s,16), 2). */
KO_AVX2 void TauParts(__m256i a, const __m256i (&rot)[3], __m256i &w, __m256i &t)
{
    __m256i s = _mm256_gf2p8affine_epi64_epi8(a, _mm256_set1_epi64x(kInMatrix), kInConst);
    s = _mm256_gf2p8affineinv_epi64_epi8(s, _mm256_set1_epi64x(kOutMatrix), kOutConst);
    __m256i s8 = _mm256_shuffle_epi8(s, rot[0]), s16 = _mm256_shuffle_epi8(s, rot[1]);
    w = _mm256_xor_si256(s, _mm256_shuffle_epi8(s, rot[2]));
    t = _mm256_xor_si256(_mm256_xor_si256(s, s8), s16);
    t = _mm256_or_si256(_mm256_slli_epi32(t, 2), _mm256_srli_epi32(t, 30));
}

template <int K>
KO_AVX2 void CryptAvx2(const u32 rk[32], const u8 *in, u8 *out)
{
    /* Byte shuffles rotating each word left by 8, 16 and 24 bits. */
    const __m256i rot[3] = {_mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                             3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14),
                            _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                             2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13),
                            _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                             1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)};
    V2 x[K];
    for (int k = 0; k < K; k++) {
        for (int i = 0; i < 4; i++)
            x[k].w[i] = Bswap32x8(_mm256_loadu_si256((const __m256i *)(in + 128 * k + 32 * i)));
        Transpose(x[k].w[0], x[k].w[1], x[k].w[2], x[k].w[3]);
    }
    /* Round i makes X[i+4] = X[i] ^ T(a) with a = X[i+1] ^ X[i+2] ^ X[i+3] ^
     * rk[i]. The next round's input is formed as (X[i] ^ X[i+2] ^ X[i+3] ^
     * rk[i+1]) ^ T(a), its first part known early, so the chain from one
     * S-box to the next is the S-box, L and one XOR. */
    __m256i a[K];
    for (int k = 0; k < K; k++)
        a[k] = _mm256_xor_si256(_mm256_xor_si256(x[k].w[1], x[k].w[2]),
                                _mm256_xor_si256(x[k].w[3], _mm256_set1_epi32((int)rk[0])));
    for (int r = 0; r < 32; r += 4) {
        for (int j = 0; j < 4; j++) {
            /* After the last round this input (read with rk[0]) goes unused. */
            const __m256i next = _mm256_set1_epi32((int)rk[(r + j + 1) & 31]);
            for (int k = 0; k < K; k++) {
                __m256i q = _mm256_xor_si256(_mm256_xor_si256(x[k].w[j], x[k].w[(j + 2) & 3]),
                                             _mm256_xor_si256(x[k].w[(j + 3) & 3], next));
                __m256i w, t;
                TauParts(a[k], rot, w, t);
                x[k].w[j] = _mm256_xor_si256(_mm256_xor_si256(x[k].w[j], w), t);
                a[k] = _mm256_xor_si256(_mm256_xor_si256(q, w), t);
            }
        }
    }
    for (int k = 0; k < K; k++) {
        /* The output words come in reverse order. */
        Transpose(x[k].w[3], x[k].w[2], x[k].w[1], x[k].w[0]);
        for (int i = 0; i < 4; i++)
            _mm256_storeu_si256((__m256i *)(out + 128 * k + 32 * i), Bswap32x8(x[k].w[3 - i]));
    }
}

/* ---- 512-bit lanes: 16 blocks per set ---- */

struct V5 {
    __m512i w[4];
};

KO_AVX512 __m512i Bcast128(const u8 *p)
{
    return _mm512_broadcast_i32x4(_mm_load_si128((const __m128i *)p));
}

KO_AVX512 void Transpose(__m512i &a, __m512i &b, __m512i &c, __m512i &d)
{
    __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
    __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
    a = _mm512_unpacklo_epi64(t0, t1);
    b = _mm512_unpackhi_epi64(t0, t1);
    c = _mm512_unpacklo_epi64(t2, t3);
    d = _mm512_unpackhi_epi64(t2, t3);
}

KO_AVX512 void TauParts(__m512i a, __m512i r8, __m512i r16, __m512i &s, __m512i &s24, __m512i &t)
{
    s = _mm512_gf2p8affine_epi64_epi8(a, _mm512_set1_epi64(kInMatrix), kInConst);
    s = _mm512_gf2p8affineinv_epi64_epi8(s, _mm512_set1_epi64(kOutMatrix), kOutConst);
    __m512i s8 = _mm512_shuffle_epi8(s, r8), s16 = _mm512_shuffle_epi8(s, r16);
    /* s ^ s8 ^ s16 rotated by 2; T = s ^ rotl(s,24) ^ t */
    t = _mm512_rol_epi32(_mm512_ternarylogic_epi32(s, s8, s16, 0x96), 2);
    s24 = _mm512_rol_epi32(s, 24);
}

/* K sets of 16 blocks; with `blocks` below 16 (K = 1) only that many are
 * read and written, through masks, and the other lanes run on zeros. */
template <int K>
KO_AVX512 void CryptAvx512(const u32 rk[32], const u8 *in, u8 *out, size_t blocks = 16 * K)
{
    alignas(16) static const u8 kBswap[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
    alignas(16) static const u8 kRot8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
    alignas(16) static const u8 kRot16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
    const __m512i bswap = Bcast128(kBswap), r8 = Bcast128(kRot8), r16 = Bcast128(kRot16);
    /* Vector i holds blocks 4i..4i+3, four words each. */
    __mmask16 mask[4];
    for (int i = 0; i < 4; i++) {
        const size_t have = blocks > 4 * (size_t)i ? blocks - 4 * (size_t)i : 0;
        mask[i] = have >= 4 ? (__mmask16)0xFFFF : (__mmask16)((1u << (4 * have)) - 1);
    }
    V5 x[K];
    for (int k = 0; k < K; k++) {
        for (int i = 0; i < 4; i++)
            x[k].w[i] = _mm512_shuffle_epi8(
                _mm512_maskz_loadu_epi32(mask[i], in + 256 * k + 64 * i), bswap);
        Transpose(x[k].w[0], x[k].w[1], x[k].w[2], x[k].w[3]);
    }
    /* The rounds as in CryptAvx2: the next input is formed from words known
     * early and the two parts of T. */
    __m512i a[K];
    for (int k = 0; k < K; k++)
        a[k] = _mm512_ternarylogic_epi32(
            x[k].w[1], x[k].w[2], _mm512_xor_si512(x[k].w[3], _mm512_set1_epi32((int)rk[0])), 0x96);
    for (int r = 0; r < 32; r += 4) {
        for (int j = 0; j < 4; j++) {
            const __m512i next = _mm512_set1_epi32((int)rk[(r + j + 1) & 31]);
            for (int k = 0; k < K; k++) {
                __m512i q =
                    _mm512_ternarylogic_epi32(x[k].w[j], x[k].w[(j + 2) & 3],
                                              _mm512_xor_si512(x[k].w[(j + 3) & 3], next), 0x96);
                __m512i sv, s24, t;
                TauParts(a[k], r8, r16, sv, s24, t);
                x[k].w[j] =
                    _mm512_xor_si512(_mm512_ternarylogic_epi32(x[k].w[j], sv, s24, 0x96), t);
                a[k] = _mm512_xor_si512(_mm512_ternarylogic_epi32(q, sv, s24, 0x96), t);
            }
        }
    }
    for (int k = 0; k < K; k++) {
        Transpose(x[k].w[3], x[k].w[2], x[k].w[1], x[k].w[0]);
        for (int i = 0; i < 4; i++)
            _mm512_mask_storeu_epi32(out + 256 * k + 64 * i, mask[i],
                                     _mm512_shuffle_epi8(x[k].w[3 - i], bswap));
    }
}

#undef KO_AVX2
#undef KO_AVX512

} // namespace

/* Whole groups straight through; the last few blocks go through a zero-padded
 * copy so that they too take the constant-time path. */
__attribute__((target("avx2,gfni"))) void EcbGfniAvx2(const u32 rk[32], const u8 *in, u8 *out,
                                                      size_t blocks)
{
    for (; blocks >= 16; blocks -= 16, in += 256, out += 256)
        CryptAvx2<2>(rk, in, out);
    if (blocks >= 8) {
        CryptAvx2<1>(rk, in, out);
        blocks -= 8, in += 128, out += 128;
    }
    if (blocks) {
        alignas(32) u8 buf[128] = {0};
        memcpy(buf, in, blocks * 16);
        CryptAvx2<1>(rk, buf, buf);
        memcpy(out, buf, blocks * 16);
        ko::Wipe(buf, sizeof buf);
    }
}

__attribute__((target("avx2,avx512f,avx512bw,gfni"))) void
EcbGfniAvx512(const u32 rk[32], const u8 *in, u8 *out, size_t blocks)
{
    for (; blocks >= 32; blocks -= 32, in += 512, out += 512)
        CryptAvx512<2>(rk, in, out);
    if (blocks >= 16) {
        CryptAvx512<1>(rk, in, out);
        blocks -= 16, in += 256, out += 256;
    }
    /* The last few blocks through masked loads and stores: no padded copy
     * to make and wipe. */
    if (blocks)
        CryptAvx512<1>(rk, in, out, blocks);
}

bool HasGfniAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
}

bool HasGfniAvx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
}

} // namespace sm4
} // namespace ko
