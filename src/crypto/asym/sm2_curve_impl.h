// The SM2 field and point code, included once per field path inside a
// namespace of its own (KO_SM2_NS); KO_SM2_MULX selects the mulx/adx
// product. Values are four little-endian 64-bit limbs in Montgomery form
// (R = 2^256), always fully reduced, so that zero and equality are plain
// limb comparisons.
//
// Secret scalars: no branch and no table index depends on them; the only
// data-dependent branch in the constant-time additions is taken when both
// inputs are the same point, which a scalar below the group order reaches
// only through the last fixed-base window of a few special scalars.
#ifndef KO_SM2_NS
#error "define KO_SM2_NS before including this file"
#endif

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <x86intrin.h>
#endif

#include <ko/runtime.h>

#include "modinv.h"
#include "sm2_curve.h"

namespace ko_asym {
namespace KO_SM2_NS {
namespace {

typedef unsigned __int128 u128;

// Carry chains: adc/sbb (adcx where built for it) on x86-64, plain C
// elsewhere; compilers do poorly with 128-bit sums for this.
#if defined(__x86_64__)
inline unsigned char AddC(unsigned char c, u64 a, u64 b, u64 *r)
{
    unsigned long long t;
#ifdef KO_SM2_MULX
    c = _addcarryx_u64(c, a, b, &t);
#else
    c = _addcarry_u64(c, a, b, &t);
#endif
    *r = t;
    return c;
}
inline unsigned char SubB(unsigned char c, u64 a, u64 b, u64 *r)
{
    unsigned long long t;
    c = _subborrow_u64(c, a, b, &t);
    *r = t;
    return c;
}
#else
inline unsigned char AddC(unsigned char c, u64 a, u64 b, u64 *r)
{
    const u128 x = (u128)a + b + c;
    *r = (u64)x;
    return (unsigned char)(x >> 64);
}
inline unsigned char SubB(unsigned char c, u64 a, u64 b, u64 *r)
{
    const u128 x = (u128)a - b - c;
    *r = (u64)x;
    return (unsigned char)((x >> 64) & 1);
}
#endif

inline u64 MulLoHi(u64 a, u64 b, u64 *hi)
{
#ifdef KO_SM2_MULX
    unsigned long long h;
    const u64 lo = _mulx_u64(a, b, &h);
    *hi = h;
    return lo;
#else
    const u128 p = (u128)a * b;
    *hi = (u64)(p >> 64);
    return (u64)p;
#endif
}

constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull,
                       0xFFFFFFFEFFFFFFFFull};
// R mod p, the Montgomery form of one.
const u64 kOne[4] = {0x0000000000000001ull, 0x00000000FFFFFFFFull, 0, 0x0000000100000000ull};
// R^2 mod p, for conversion into Montgomery form.
const u64 kR2[4] = {0x0000000200000003ull, 0x00000002FFFFFFFFull, 0x0000000100000001ull,
                    0x0000000400000002ull};
// b in Montgomery form (b R mod p).
const u64 kBMont[4] = {0x90D230632BC0DD42ull, 0x71CF379AE9B537ABull, 0x527981505EA51C3Cull,
                       0x240FE188BA20E2C8ull};

#ifdef KO_SM2_MULX
// 2^256 - p: the sums add it to test for at least p. Its limbs 1 and 3
// are read from memory, which costs none of the arithmetic units that a
// constant moved into a register would.
const u64 kPComp[4] = {1, 0xFFFFFFFFull, 0, 0x100000000ull};
#endif

inline u64 MaskIf(u64 bit) { return 0 - bit; }
inline u64 EqMask(u64 a, u64 b)
{
    const u64 x = a ^ b;
    return ((x | (0 - x)) >> 63) - 1;
}

inline void Copy(u64 r[4], const u64 a[4]) { memcpy(r, a, 32); }
inline void Select(u64 r[4], const u64 a[4], u64 mask) // r = mask ? a : r
{
    for (int i = 0; i < 4; ++i)
        r[i] = (a[i] & mask) | (r[i] & ~mask);
}
// out = entry index - 1 of a table of count entries of kWords words each
// (all zero for index 0), reading every entry alike: constant time in
// index. Two words at a time where the processor has SSE2, the mask of each
// entry from a vector comparison of the index (below 2^31) with a running
// count in every 32-bit lane, which spares a scalar mask and its move into
// a vector register per entry.
#if defined(KO_SM2_MULX)
// The same with 256-bit lanes: the mulx path runs only where the processor
// also has AVX2.
template <int kWords>
__attribute__((target("avx2"))) void LookupWide(u64 *out, const u64 *table, int count, u64 index)
{
    static_assert(kWords % 4 == 0, "whole 256-bit lanes");
    __m256i acc[kWords / 4];
    for (int w = 0; w < kWords / 4; ++w)
        acc[w] = _mm256_setzero_si256();
    const __m256i want = _mm256_set1_epi32((int)index), one = _mm256_set1_epi32(1);
    __m256i at = one;
    for (int j = 0; j < count; ++j) {
        const __m256i m = _mm256_cmpeq_epi32(at, want);
        at = _mm256_add_epi32(at, one);
        const __m256i *e = reinterpret_cast<const __m256i *>(table + (size_t)j * kWords);
        for (int w = 0; w < kWords / 4; ++w)
            acc[w] = _mm256_or_si256(acc[w], _mm256_and_si256(_mm256_loadu_si256(e + w), m));
    }
    for (int w = 0; w < kWords / 4; ++w)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out) + w, acc[w]);
}
#endif

template <int kWords>
inline void Lookup(u64 *out, const u64 *table, int count, u64 index)
{
#if defined(KO_SM2_MULX)
    LookupWide<kWords>(out, table, count, index);
#elif defined(__SSE2__)
    static_assert(kWords % 2 == 0, "whole 128-bit lanes");
    __m128i acc[kWords / 2];
    for (int w = 0; w < kWords / 2; ++w)
        acc[w] = _mm_setzero_si128();
    const __m128i want = _mm_set1_epi32((int)index), one = _mm_set1_epi32(1);
    __m128i at = one;
    for (int j = 0; j < count; ++j) {
        const __m128i m = _mm_cmpeq_epi32(at, want);
        at = _mm_add_epi32(at, one);
        const __m128i *e = reinterpret_cast<const __m128i *>(table + (size_t)j * kWords);
        for (int w = 0; w < kWords / 2; ++w)
            acc[w] = _mm_or_si128(acc[w], _mm_and_si128(_mm_loadu_si128(e + w), m));
    }
    for (int w = 0; w < kWords / 2; ++w)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out) + w, acc[w]);
#else
    for (int w = 0; w < kWords; ++w)
        out[w] = 0;
    for (int j = 0; j < count; ++j) {
        const u64 m = EqMask(index, (u64)j + 1);
        for (int w = 0; w < kWords; ++w)
            out[w] |= table[(size_t)j * kWords + w] & m;
    }
#endif
}

inline u64 IsZeroMask(const u64 a[4]) { return EqMask(a[0] | a[1] | a[2] | a[3], 0); }
inline bool Equal(const u64 a[4], const u64 b[4])
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// r = t mod p for t = t[0..3] + hi 2^256 < 2p.
inline void ReduceOnce(u64 r[4], const u64 t[4], u64 hi)
{
    u64 s[4];
    unsigned char bw = SubB(0, t[0], kP[0], &s[0]);
    bw = SubB(bw, t[1], kP[1], &s[1]);
    bw = SubB(bw, t[2], kP[2], &s[2]);
    bw = SubB(bw, t[3], kP[3], &s[3]);
    const u64 keep = MaskIf((u64)bw & ~hi & 1); // t < p: keep t
    for (int i = 0; i < 4; ++i)
        r[i] = (t[i] & keep) | (s[i] & ~keep);
}

// 512-bit products, row by row, the carries left to the compiler.
inline void Mul512(u64 t[8], const u64 a[4], const u64 b[4])
{
    u64 h0, h1, h2, h3, l0, l1, l2, l3;
    unsigned char c;
    t[0] = MulLoHi(a[0], b[0], &h0);
    l1 = MulLoHi(a[1], b[0], &h1);
    l2 = MulLoHi(a[2], b[0], &h2);
    l3 = MulLoHi(a[3], b[0], &h3);
    c = AddC(0, h0, l1, &t[1]);
    c = AddC(c, h1, l2, &t[2]);
    c = AddC(c, h2, l3, &t[3]);
    t[4] = h3 + c;
    for (int i = 1; i < 4; ++i) {
        l0 = MulLoHi(a[0], b[i], &h0);
        l1 = MulLoHi(a[1], b[i], &h1);
        l2 = MulLoHi(a[2], b[i], &h2);
        l3 = MulLoHi(a[3], b[i], &h3);
        c = AddC(0, t[i], l0, &t[i]);
        c = AddC(c, t[i + 1], l1, &t[i + 1]);
        c = AddC(c, t[i + 2], l2, &t[i + 2]);
        c = AddC(c, t[i + 3], l3, &t[i + 3]);
        t[i + 4] = c;
        c = AddC(0, t[i + 1], h0, &t[i + 1]);
        c = AddC(c, t[i + 2], h1, &t[i + 2]);
        c = AddC(c, t[i + 3], h2, &t[i + 3]);
        AddC(c, t[i + 4], h3, &t[i + 4]); // the row's sum fits five limbs
    }
}

// Montgomery reduction t R^-1 mod p of t < p^2, by the shape of p: with
// m = t[i] (-p^-1 = 1 mod 2^64), adding m p 2^(64 i) clears t[i] and adds
// m (2^192 - 2^160 - 2^32 + 1) at limb i + 1, which needs no product.
inline void Reduce(u64 r[4], u64 t[8])
{
    u64 top = 0;
    for (int i = 0; i < 4; ++i) {
        const u64 m = t[i], lo = m << 32, hi = m >> 32;
        u64 d0, d1, d2;
        unsigned char bw = SubB(0, m, lo, &d0);
        bw = SubB(bw, 0, hi, &d1);
        bw = SubB(bw, 0, lo, &d2);
        const u64 d3 = m - hi - bw; // the difference is positive
        unsigned char c = AddC(0, t[i + 1], d0, &t[i + 1]);
        c = AddC(c, t[i + 2], d1, &t[i + 2]);
        c = AddC(c, t[i + 3], d2, &t[i + 3]);
        c = AddC(c, t[i + 4], d3, &t[i + 4]);
        for (int j = i + 5; j < 8; ++j)
            c = AddC(c, t[j], 0, &t[j]);
        top += c;
    }
    ReduceOnce(r, t + 4, top);
}

#ifdef KO_SM2_MULX
// The mulx path's product, square and reduction, each in one block of
// registers. The 512-bit product lands in r8..r15; the reduction then clears
// one low limb per round: with m = t[i] (-p^-1 = 1 mod 2^64), t + m p 2^(64 i)
// has t[i] = 0 and adds d = m (2^192 - 2^160 - 2^32 + 1) at limb i + 1. The
// four limbs of d, [m, 0, 0, m] - [m << 32, m >> 32, m << 32, m >> 32], hang
// on m alone: one chain of shift, sub and sbb makes them, one chain of adds
// puts them into t, and the next round's m is the first of those sums, three
// steps after this one's, so the rounds overlap.
//
// A round's carry out of limb i + 4 belongs at limb i + 5, the next round's
// top limb: it is kept (as 0 or -1, by sbb) in m's register, spent by then,
// and folded into the next round's d3 (d3 <= 2^64 - 2^32, so d3 + 1 still
// fits). The last round's carry is bit 256 of the result (below 2p), kept
// in r8 the same way. Last, the result less p where it is at least p, by
// cmov: it is exactly when adding 2^256 - p carries past that bit or the
// bit is set (never both), that is when r8 plus that carry is not zero.
//
// Results stay fully reduced. Less p only where bit 256 is set (a value
// below 2^256, not p) saved about 2% of a product with a point, before the
// sums and the zero tests paid for such values; leaving out this last step
// altogether, which no representation allows, bounds the gain at about 11%.
// Nor was making the sum with d + 2^256 - p beside the sum with d, to take
// the less-p result without a second carry chain, any faster.
//
// Scratch: rax (m << 32), rbx (m >> 32), rdx (d3), the operands D1 and D2
// (an operand pointer spent by then and one more; both early-clobbered, so
// that no input shares their registers), and M's own register for d0.
#define KO_SM2_REDUCE_ROUND(M, W1, W2, W3, W4, D1, D2, CARRY_IN, CARRY_OUT)                        \
    "movq %%" M ", %%rax\n\t"                                                                      \
    "shlq $32, %%rax\n\t"                                                                          \
    "movq %%" M ", %%rbx\n\t"                                                                      \
    "shrq $32, %%rbx\n\t"                                                                          \
    "movq %%" M ", %%rdx\n\t" CARRY_IN "xorl %k[" D1 "], %k[" D1 "]\n\t"                           \
    "xorl %k[" D2 "], %k[" D2 "]\n\t"                                                              \
    "subq %%rax, %%" M "\n\t"                                                                      \
    "sbbq %%rbx, %[" D1 "]\n\t"                                                                    \
    "sbbq %%rax, %[" D2 "]\n\t"                                                                    \
    "sbbq %%rbx, %%rdx\n\t"                                                                        \
    "addq %%" M ", %%" W1 "\n\t"                                                                   \
    "adcq %[" D1 "], %%" W2 "\n\t"                                                                 \
    "adcq %[" D2 "], %%" W3 "\n\t"                                                                 \
    "adcq %%rdx, %%" W4 "\n\t" CARRY_OUT
// The carry as 0 or -1 in M; the previous round's added to d3.
#define KO_SM2_KEEP_CARRY(M) "sbbq %%" M ", %%" M "\n\t"
#define KO_SM2_ADD_CARRY(PREV) "subq %%" PREV ", %%rdx\n\t"
// Product in r8..r15 to the reduced value at [r]; uses rax, rbx, rdx and the
// operands named D1 and D2.
#define KO_SM2_REDUCE_STORE(D1, D2)                                                                \
    KO_SM2_REDUCE_ROUND("r8", "r9", "r10", "r11", "r12", D1, D2, "", KO_SM2_KEEP_CARRY("r8"))      \
    KO_SM2_REDUCE_ROUND("r9", "r10", "r11", "r12", "r13", D1, D2, KO_SM2_ADD_CARRY("r8"),          \
                        KO_SM2_KEEP_CARRY("r9"))                                                   \
    KO_SM2_REDUCE_ROUND("r10", "r11", "r12", "r13", "r14", D1, D2, KO_SM2_ADD_CARRY("r9"),         \
                        KO_SM2_KEEP_CARRY("r10"))                                                  \
    KO_SM2_REDUCE_ROUND("r11", "r12", "r13", "r14", "r15", D1, D2, KO_SM2_ADD_CARRY("r10"),        \
                        KO_SM2_KEEP_CARRY("r8"))                                                   \
    KO_SM2_FINAL_STORE
// The reduced value in r12..r15, with bit 256 as 0 or -1 in r8, less p
// where it is at least p, stored at [r]; uses rax, rbx, rdx, r9..r11.
#define KO_SM2_FINAL_STORE                                                                         \
    "movq %%r12, %%rax\n\t"                                                                        \
    "movq %%r13, %%rbx\n\t"                                                                        \
    "movq %%r14, %%rdx\n\t"                                                                        \
    "movq %%r15, %%r9\n\t"                                                                         \
    "movl $0xFFFFFFFF, %%r10d\n\t"                                                                 \
    "movabsq $0x100000000, %%r11\n\t"                                                              \
    "addq $1, %%rax\n\t"                                                                           \
    "adcq %%r10, %%rbx\n\t"                                                                        \
    "adcq $0, %%rdx\n\t"                                                                           \
    "adcq %%r11, %%r9\n\t"                                                                         \
    "adcq $0, %%r8\n\t"                                                                            \
    "cmovnzq %%rax, %%r12\n\t"                                                                     \
    "cmovnzq %%rbx, %%r13\n\t"                                                                     \
    "cmovnzq %%rdx, %%r14\n\t"                                                                     \
    "cmovnzq %%r9, %%r15\n\t"                                                                      \
    "movq %%r12, 0(%[r])\n\t"                                                                      \
    "movq %%r13, 8(%[r])\n\t"                                                                      \
    "movq %%r14, 16(%[r])\n\t"                                                                     \
    "movq %%r15, 24(%[r])\n\t"

// The product interleaves the rounds of the reduction with its rows: the
// round for limb i follows the row that adds a b_i at limb i, so that its
// chain overlaps the next row's products, where after the whole product
// the four rounds ran one after another (about 3% of a product with a
// point). Six limbs at most are live then, which leaves the round two
// registers of scratch (D1, D2) that the rows do not use yet.
//
// A round's carry out of limb i + 4 starts limb i + 5, the next row's top
// (0 or 1 in the fresh TOP; below the bound of a b + m p that the rows and
// rounds so far reach, none of them carries further). A row's own last
// carry, left on the carry flag, goes into its top limb first thing in the
// next round, with that round's fresh top as the zero. The last round's
// carry is bit 256 (as 0 or -1 in r8, for KO_SM2_FINAL_STORE).
#define KO_SM2_MUL_ROUND(M, W1, W2, W3, W4, D1, D2, START, CARRY_OUT)                              \
    START "movq %%" M ", %%rax\n\t"                                                                \
          "shlq $32, %%rax\n\t"                                                                    \
          "movq %%" M ", %%rbx\n\t"                                                                \
          "shrq $32, %%rbx\n\t"                                                                    \
          "movq %%" M ", %%rdx\n\t"                                                                \
          "xorl %%" D1 "d, %%" D1 "d\n\t"                                                          \
          "xorl %%" D2 "d, %%" D2 "d\n\t"                                                          \
          "subq %%rax, %%" M "\n\t"                                                                \
          "sbbq %%rbx, %%" D1 "\n\t"                                                               \
          "sbbq %%rax, %%" D2 "\n\t"                                                               \
          "sbbq %%rbx, %%rdx\n\t"                                                                  \
          "addq %%" M ", %%" W1 "\n\t"                                                             \
          "adcq %%" D1 ", %%" W2 "\n\t"                                                            \
          "adcq %%" D2 ", %%" W3 "\n\t"                                                            \
          "adcq %%rdx, %%" W4 "\n\t" CARRY_OUT
// The previous row's carry into its top limb W4; TOP zeroed for this round.
#define KO_SM2_ROW_CARRY(TOP, W4) "movl $0, %%" TOP "d\n\tadcq %%" TOP ", %%" W4 "\n\t"
#define KO_SM2_TOP_CARRY(TOP) "adcq $0, %%" TOP "\n\t"
// Limbs L0..L3 and top T += a b_i, the low halves on the carry flag (adcx)
// and the high halves on the overflow flag (adox); the xor clears both.
#define KO_SM2_MUL_ROW(OFF, L0, L1, L2, L3, T)                                                     \
    "movq " OFF "(%[b]), %%rdx\n\t"                                                                \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "mulxq 0(%[a]), %%rax, %%rbx\n\t"                                                              \
    "adcxq %%rax, %%" L0 "\n\t"                                                                    \
    "adoxq %%rbx, %%" L1 "\n\t"                                                                    \
    "mulxq 8(%[a]), %%rax, %%rbx\n\t"                                                              \
    "adcxq %%rax, %%" L1 "\n\t"                                                                    \
    "adoxq %%rbx, %%" L2 "\n\t"                                                                    \
    "mulxq 16(%[a]), %%rax, %%rbx\n\t"                                                             \
    "adcxq %%rax, %%" L2 "\n\t"                                                                    \
    "adoxq %%rbx, %%" L3 "\n\t"                                                                    \
    "mulxq 24(%[a]), %%rax, %%rbx\n\t"                                                             \
    "adcxq %%rax, %%" L3 "\n\t"                                                                    \
    "adoxq %%rbx, %%" T "\n\t"

// r = a b R^-1 mod p: rows of mulx, each followed by a round of the
// reduction.
__attribute__((always_inline)) inline void MulAsm(u64 r[4], const u64 a[4], const u64 b[4])
{
    // clang-format off
    __asm__ volatile("movq 0(%[b]), %%rdx\n\t"
                     "mulxq 0(%[a]), %%r8, %%r9\n\t"
                     "mulxq 8(%[a]), %%rax, %%r10\n\t"
                     "addq %%rax, %%r9\n\t"
                     "mulxq 16(%[a]), %%rax, %%r11\n\t"
                     "adcq %%rax, %%r10\n\t"
                     "mulxq 24(%[a]), %%rax, %%r12\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "adcq $0, %%r12\n\t"
                     KO_SM2_MUL_ROUND("r8", "r9", "r10", "r11", "r12", "r14", "r15",
                                      "movl $0, %%r13d\n\t", KO_SM2_TOP_CARRY("r13"))
                     KO_SM2_MUL_ROW("8", "r9", "r10", "r11", "r12", "r13")
                     KO_SM2_MUL_ROUND("r9", "r10", "r11", "r12", "r13", "r15", "r8",
                                      KO_SM2_ROW_CARRY("r14", "r13"), KO_SM2_TOP_CARRY("r14"))
                     KO_SM2_MUL_ROW("16", "r10", "r11", "r12", "r13", "r14")
                     KO_SM2_MUL_ROUND("r10", "r11", "r12", "r13", "r14", "r8", "r9",
                                      KO_SM2_ROW_CARRY("r15", "r14"), KO_SM2_TOP_CARRY("r15"))
                     KO_SM2_MUL_ROW("24", "r11", "r12", "r13", "r14", "r15")
                     KO_SM2_MUL_ROUND("r11", "r12", "r13", "r14", "r15", "r9", "r10",
                                      KO_SM2_ROW_CARRY("r8", "r15"), KO_SM2_KEEP_CARRY("r8"))
                     KO_SM2_FINAL_STORE
                     :
                     : [a] "r"(a), [b] "r"(b), [r] "r"(r)
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                       "cc", "memory");
    // clang-format on
}
#undef KO_SM2_MUL_ROUND
#undef KO_SM2_ROW_CARRY
#undef KO_SM2_TOP_CARRY
#undef KO_SM2_MUL_ROW

// r = a^2 R^-1 mod p: the six cross products once, doubled, plus the
// four squares (ten mulx against sixteen).
__attribute__((always_inline)) inline void SqrAsm(u64 r[4], const u64 a[4])
{
    u64 scratch;
    __asm__ volatile("movq 0(%[a]), %%rdx\n\t"
                     "mulxq 8(%[a]), %%r9, %%r10\n\t"
                     "mulxq 16(%[a]), %%rax, %%r11\n\t"
                     "mulxq 24(%[a]), %%rbx, %%r12\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq %%rbx, %%r11\n\t"
                     "adcq $0, %%r12\n\t"
                     "movq 8(%[a]), %%rdx\n\t"
                     "mulxq 16(%[a]), %%rax, %%rbx\n\t"
                     "mulxq 24(%[a]), %%r14, %%r13\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq %%rbx, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "addq %%r14, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "movq 16(%[a]), %%rdx\n\t"
                     "mulxq 24(%[a]), %%rax, %%r14\n\t"
                     "addq %%rax, %%r13\n\t"
                     "adcq $0, %%r14\n\t"
                     "xorl %%r15d, %%r15d\n\t"
                     "addq %%r9, %%r9\n\t"
                     "adcq %%r10, %%r10\n\t"
                     "adcq %%r11, %%r11\n\t"
                     "adcq %%r12, %%r12\n\t"
                     "adcq %%r13, %%r13\n\t"
                     "adcq %%r14, %%r14\n\t"
                     "adcq $0, %%r15\n\t"
                     "movq 0(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%r8, %%rax\n\t"
                     "addq %%rax, %%r9\n\t"
                     "movq 8(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcq %%rax, %%r10\n\t"
                     "adcq %%rbx, %%r11\n\t"
                     "movq 16(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "adcq %%rbx, %%r13\n\t"
                     "movq 24(%[a]), %%rdx\n\t"
                     "mulxq %%rdx, %%rax, %%rbx\n\t"
                     "adcq %%rax, %%r14\n\t"
                     "adcq %%rbx, %%r15\n\t" KO_SM2_REDUCE_STORE("a", "s")
                     : [a] "+&r"(a), [s] "=&r"(scratch)
                     : [r] "r"(r)
                     : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                       "cc", "memory");
}
#undef KO_SM2_REDUCE_ROUND
#undef KO_SM2_KEEP_CARRY
#undef KO_SM2_ADD_CARRY
#undef KO_SM2_REDUCE_STORE
#undef KO_SM2_FINAL_STORE
#endif

// The portable product is kept out of line: inlined into every point
// formula its code grows past the instruction cache and runs slower. The
// mulx blocks are short enough to inline, which spares the calls and the
// round trips of each result through memory.
#ifdef KO_SM2_MULX
#define KO_SM2_FIELD_INLINE __attribute__((always_inline)) inline
#else
#define KO_SM2_FIELD_INLINE __attribute__((noinline))
#endif
KO_SM2_FIELD_INLINE void Mul(u64 r[4], const u64 a[4], const u64 b[4])
{
#ifdef KO_SM2_MULX
    MulAsm(r, a, b);
#else
    u64 t[8];
    Mul512(t, a, b);
    Reduce(r, t);
#endif
}
KO_SM2_FIELD_INLINE void Sqr(u64 r[4], const u64 a[4])
{
#ifdef KO_SM2_MULX
    SqrAsm(r, a);
#else
    Mul(r, a, a);
#endif
}

#ifdef KO_SM2_MULX
// The sum and difference in registers, the correction by cmov or mask: the
// compiler's carry handling for these costs about twice as much.
//
// t (with its carry in c, below 2p) to t mod p: t - p = t + (2^256 - p),
// kept where that carries past the top word (with t's own carry).
#define KO_SM2_SUM_REDUCE                                                                          \
    "adcq $0, %[c]\n\t"                                                                            \
    "movq %[t0], %[s0]\n\t"                                                                        \
    "movq %[t1], %[s1]\n\t"                                                                        \
    "movq %[t2], %[s2]\n\t"                                                                        \
    "movq %[t3], %[s3]\n\t"                                                                        \
    "addq $1, %[s0]\n\t"                                                                           \
    "adcq %[k1], %[s1]\n\t"                                                                        \
    "adcq $0, %[s2]\n\t"                                                                           \
    "adcq %[k3], %[s3]\n\t"                                                                        \
    "adcq $0, %[c]\n\t" /* and sets the zero flag */                                               \
    "cmovnzq %[s0], %[t0]\n\t"                                                                     \
    "cmovnzq %[s1], %[t1]\n\t"                                                                     \
    "cmovnzq %[s2], %[t2]\n\t"                                                                     \
    "cmovnzq %[s3], %[t3]\n\t"
#define KO_SM2_SUM_OPERANDS                                                                        \
    [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [s0] "=&r"(s0),                \
        [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c)
#define KO_SM2_SUM_CONSTANTS [k1] "m"(kPComp[1]), [k3] "m"(kPComp[3])
// a into t0..t3; b added (carry in c); t0..t3 stored at r.
#define KO_SM2_SUM_LOAD                                                                            \
    "movq 0(%[a]), %[t0]\n\t"                                                                      \
    "movq 8(%[a]), %[t1]\n\t"                                                                      \
    "movq 16(%[a]), %[t2]\n\t"                                                                     \
    "movq 24(%[a]), %[t3]\n\t"
#define KO_SM2_SUM_ADD(B)                                                                          \
    "xorl %k[c], %k[c]\n\t"                                                                        \
    "addq 0(%[" B "]), %[t0]\n\t"                                                                  \
    "adcq 8(%[" B "]), %[t1]\n\t"                                                                  \
    "adcq 16(%[" B "]), %[t2]\n\t"                                                                 \
    "adcq 24(%[" B "]), %[t3]\n\t"
#define KO_SM2_SUM_DOUBLE                                                                          \
    "xorl %k[c], %k[c]\n\t"                                                                        \
    "addq %[t0], %[t0]\n\t"                                                                        \
    "adcq %[t1], %[t1]\n\t"                                                                        \
    "adcq %[t2], %[t2]\n\t"                                                                        \
    "adcq %[t3], %[t3]\n\t"
#define KO_SM2_SUM_STORE                                                                           \
    "movq %[t0], 0(%[r])\n\t"                                                                      \
    "movq %[t1], 8(%[r])\n\t"                                                                      \
    "movq %[t2], 16(%[r])\n\t"                                                                     \
    "movq %[t3], 24(%[r])\n\t"

inline void Add(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t0, t1, t2, t3, s0, s1, s2, s3, c;
    __asm__ volatile(KO_SM2_SUM_LOAD KO_SM2_SUM_ADD("b") KO_SM2_SUM_REDUCE KO_SM2_SUM_STORE
:KO_SM2_SUM_OPERANDS
                     : [a] "r"(a), [b] "r"(b), [r] "r"(r), KO_SM2_SUM_CONSTANTS
                     : "cc", "memory");
}

// r = 3 a: the double and then the sum in one block, which spares a trip
// of the double through memory (the tripling lies on a doubling's longest
// chain).
inline void Triple(u64 r[4], const u64 a[4])
{
    u64 t0, t1, t2, t3, s0, s1, s2, s3, c;
    // clang-format off
    __asm__ volatile(KO_SM2_SUM_LOAD KO_SM2_SUM_DOUBLE KO_SM2_SUM_REDUCE
                     KO_SM2_SUM_ADD("a") KO_SM2_SUM_REDUCE KO_SM2_SUM_STORE
                     : KO_SM2_SUM_OPERANDS
                     : [a] "r"(a), [r] "r"(r), KO_SM2_SUM_CONSTANTS
                     : "cc", "memory");
    // clang-format on
}
#undef KO_SM2_SUM_REDUCE
#undef KO_SM2_SUM_LOAD
#undef KO_SM2_SUM_ADD
#undef KO_SM2_SUM_DOUBLE
#undef KO_SM2_SUM_STORE
#undef KO_SM2_SUM_OPERANDS
#undef KO_SM2_SUM_CONSTANTS

inline void Sub(u64 r[4], const u64 a[4], const u64 b[4])
{
    // t = a - b, plus p where that borrowed (p's limbs 0 and 2 are all
    // ones: the borrow mask itself).
    u64 t0, t1, t2, t3, m, x1, x3;
    __asm__ volatile("movq 0(%[a]), %[t0]\n\t"
                     "movq 8(%[a]), %[t1]\n\t"
                     "movq 16(%[a]), %[t2]\n\t"
                     "movq 24(%[a]), %[t3]\n\t"
                     "movq %[p1], %[x1]\n\t"
                     "movq %[p3], %[x3]\n\t"
                     "subq 0(%[b]), %[t0]\n\t"
                     "sbbq 8(%[b]), %[t1]\n\t"
                     "sbbq 16(%[b]), %[t2]\n\t"
                     "sbbq 24(%[b]), %[t3]\n\t"
                     "sbbq %[m], %[m]\n\t"
                     "andq %[m], %[x1]\n\t"
                     "andq %[m], %[x3]\n\t"
                     "addq %[m], %[t0]\n\t"
                     "adcq %[x1], %[t1]\n\t"
                     "adcq %[m], %[t2]\n\t"
                     "adcq %[x3], %[t3]\n\t"
                     "movq %[t0], 0(%[r])\n\t"
                     "movq %[t1], 8(%[r])\n\t"
                     "movq %[t2], 16(%[r])\n\t"
                     "movq %[t3], 24(%[r])\n\t"
                     : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
                       [x1] "=&r"(x1), [x3] "=&r"(x3)
                     : [a] "r"(a), [b] "r"(b), [r] "r"(r), [p1] "m"(kP[1]), [p3] "m"(kP[3])
                     : "cc", "memory");
}
#else
inline void Add(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[4];
    unsigned char c = AddC(0, a[0], b[0], &t[0]);
    c = AddC(c, a[1], b[1], &t[1]);
    c = AddC(c, a[2], b[2], &t[2]);
    c = AddC(c, a[3], b[3], &t[3]);
    ReduceOnce(r, t, c);
}

inline void Sub(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[4];
    unsigned char bw = SubB(0, a[0], b[0], &t[0]);
    bw = SubB(bw, a[1], b[1], &t[1]);
    bw = SubB(bw, a[2], b[2], &t[2]);
    bw = SubB(bw, a[3], b[3], &t[3]);
    const u64 mask = MaskIf(bw);
    unsigned char c = AddC(0, t[0], kP[0] & mask, &r[0]);
    c = AddC(c, t[1], kP[1] & mask, &r[1]);
    c = AddC(c, t[2], kP[2] & mask, &r[2]);
    AddC(c, t[3], kP[3] & mask, &r[3]);
}

inline void Triple(u64 r[4], const u64 a[4])
{
    u64 t[4];
    Add(t, a, a);
    Add(r, t, a);
}

#endif

inline void Neg(u64 r[4], const u64 a[4])
{
    const u64 zero[4] = {0, 0, 0, 0};
    Sub(r, zero, a);
}

// a / 2 mod p: a + p where a is odd, then shifted down (the sum's carry
// becomes the top bit).
inline void Half(u64 r[4], const u64 a[4])
{
    const u64 mask = MaskIf(a[0] & 1);
    u64 t[4];
    unsigned char c = AddC(0, a[0], kP[0] & mask, &t[0]);
    c = AddC(c, a[1], kP[1] & mask, &t[1]);
    c = AddC(c, a[2], kP[2] & mask, &t[2]);
    c = AddC(c, a[3], kP[3] & mask, &t[3]);
    r[0] = (t[0] >> 1) | (t[1] << 63);
    r[1] = (t[1] >> 1) | (t[2] << 63);
    r[2] = (t[2] >> 1) | (t[3] << 63);
    r[3] = (t[3] >> 1) | ((u64)c << 63);
}

// R^3 mod p: the plain inverse of a R times it, through the product's R^-1,
// is a^-1 R.
const u64 kR3[4] = {0x0000001200000016ull, 0x0000000EFFFFFFF8ull, 0x0000000A0000000Cull,
                    0x0000001B00000009ull};
constexpr ModInvModulus kPInv = ModInvModulusOf(kP);

// Montgomery inverse: R^2 / a for a (the value a R^-1); zero for zero.
void Inv(u64 r[4], const u64 a[4])
{
    u64 t[4];
    ModInv256(t, a, kPInv);
    Mul(r, t, kR3);
}

void FromBytes(u64 r[4], const u8 *b) { Sm2LimbsFromBytes(r, b); }
void ToBytes(u8 *b, const u64 a[4]) { Sm2LimbsToBytes(b, a); }

// a < p as integers (public values only).
bool BelowP(const u64 a[4])
{
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = (u128)a[i] - kP[i] - borrow;
        borrow = (u64)(d >> 64) & 1;
    }
    return borrow != 0;
}

void ToMont(u64 r[4], const u64 a[4]) { Mul(r, a, kR2); }
void FromMont(u64 r[4], const u64 a[4])
{
    const u64 one[4] = {1, 0, 0, 0};
    Mul(r, a, one);
}

// ---- Points: Jacobian (X / Z^2, Y / Z^3), Z = 0 at infinity; a = -3 ----

struct Jac {
    u64 x[4], y[4], z[4];
};

// 2P with a = -3: M = 3 (X + Z^2)(X - Z^2), S = 4 X Y^2, X3 = M^2 - 2 S,
// Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z; four products and four squares, and
// fewer sums than the form with (Y + Z)^2. The longest chain runs from Y
// through 4 Y^2, S and X3 to Y3: it starts first, and the work off it is
// placed where it fills the chain's waits (about 5% of a product). r may
// be p.
void Dbl(Jac *r, const Jac *p)
{
    u64 y2[4], s[4], zz[4], m[4], y4[4], t[4], u[4], d[4];
    Add(y2, p->y, p->y);
    Sqr(s, y2); // 4 Y^2
    Sqr(zz, p->z);
    Mul(u, s, p->x); // S
    Add(m, p->x, zz);
    Sub(d, p->x, zz);
    Mul(m, m, d);
    Mul(t, p->y, p->z);
    Add(r->z, t, t);
    Triple(m, m);
    Add(t, u, u);
    Sqr(zz, m);
    Sqr(y4, s);
    Sub(r->x, zz, t);
    Half(y4, y4); // 8 Y^4
    Sub(t, u, r->x);
    Mul(t, t, m);
    Sub(r->y, t, y4);
}

// r = p + q for an affine q; qInf/infinity of p handled by selection.
void AddMixed(Jac *r, const Jac *p, const Sm2Affine *q, u64 qInfMask)
{
    const u64 pInf = IsZeroMask(p->z);
    u64 z1z1[4], u2[4], s2[4], h[4], hh[4], i4[4], j[4], rr[4], v[4], t[4];
    Sqr(z1z1, p->z);
    Mul(u2, q->x, z1z1);
    Mul(s2, q->y, p->z);
    Mul(s2, s2, z1z1);
    Sub(h, u2, p->x);
    Sub(rr, s2, p->y);
    if (((~pInf & ~qInfMask & IsZeroMask(h) & IsZeroMask(rr)) & 1) != 0) {
        // The same point twice.
        Dbl(r, p);
        return;
    }
    // As in Dbl, the work off the chain through X3 and Y3 fills its waits.
    Add(rr, rr, rr);
    Sqr(hh, h);
    Sqr(t, rr);
    Add(i4, hh, hh);
    Add(i4, i4, i4);
    Mul(j, h, i4);
    Mul(v, p->x, i4);
    Jac out;
    u64 w[4], zs[4];
    Add(zs, p->z, h);
    Sub(t, t, j);
    Mul(w, p->y, j);
    Sub(t, t, v);
    Sqr(zs, zs);
    Sub(out.x, t, v);
    Sub(t, v, out.x);
    Mul(t, rr, t);
    Sub(zs, zs, z1z1);
    Add(w, w, w);
    Sub(out.z, zs, hh);
    Sub(out.y, t, w);
    // p at infinity: q; q at infinity: p.
    Select(out.x, q->x, pInf);
    Select(out.y, q->y, pInf);
    Select(out.z, kOne, pInf);
    Select(out.x, p->x, qInfMask);
    Select(out.y, p->y, qInfMask);
    Select(out.z, p->z, qInfMask);
    *r = out;
}

void AddJac(Jac *r, const Jac *p, const Jac *q)
{
    const u64 pInf = IsZeroMask(p->z), qInf = IsZeroMask(q->z);
    u64 z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4], h[4], i4[4], j[4], rr[4], v[4], t[4];
    // q's part first, then p's in the order a doubling leaves them ready.
    Sqr(z2z2, q->z);
    Sqr(z1z1, p->z);
    Mul(u2, q->x, z1z1);
    Mul(s2, q->y, p->z);
    Mul(s2, s2, z1z1);
    Mul(u1, p->x, z2z2);
    Mul(s1, p->y, q->z);
    Mul(s1, s1, z2z2);
    Sub(h, u2, u1);
    Sub(rr, s2, s1);
    if (((~pInf & ~qInf & IsZeroMask(h) & IsZeroMask(rr)) & 1) != 0) {
        Dbl(r, p);
        return;
    }
    Add(rr, rr, rr);
    Add(i4, h, h);
    Sqr(t, rr);
    Sqr(i4, i4);
    Mul(j, h, i4);
    Mul(v, u1, i4);
    Jac out;
    u64 w[4], zs[4];
    Add(zs, p->z, q->z);
    Sub(t, t, j);
    Mul(w, s1, j);
    Sub(t, t, v);
    Sqr(zs, zs);
    Sub(out.x, t, v);
    Sub(t, v, out.x);
    Mul(t, rr, t);
    Sub(zs, zs, z1z1);
    Add(w, w, w);
    Sub(zs, zs, z2z2);
    Sub(out.y, t, w);
    Mul(out.z, zs, h);
    // q at infinity: p; else p at infinity: q. One pass, straight into r.
    const u64 usePQ = qInf, useQ = pInf & ~qInf, useOut = ~(pInf | qInf);
    const u64 *o = reinterpret_cast<const u64 *>(&out), *pw = reinterpret_cast<const u64 *>(p),
              *qw = reinterpret_cast<const u64 *>(q);
    u64 *rw = reinterpret_cast<u64 *>(r);
    for (int i = 0; i < 12; ++i)
        rw[i] = (o[i] & useOut) | (pw[i] & usePQ) | (qw[i] & useQ);
}

// Affine bytes of a finite point; false at infinity.
bool ToAffineBytes(const Jac *p, u8 *XY)
{
    if (IsZeroMask(p->z) != 0)
        return false;
    u64 zi[4], zi2[4], x[4], y[4];
    Inv(zi, p->z);
    Sqr(zi2, zi);
    Mul(x, p->x, zi2);
    Mul(zi2, zi2, zi);
    Mul(y, p->y, zi2);
    FromMont(x, x);
    FromMont(y, y);
    ToBytes(XY, x);
    ToBytes(XY + 32, y);
    return true;
}

bool OnCurveMont(const u64 x[4], const u64 y[4])
{
    u64 lhs[4], rhs[4], t[4];
    Sqr(lhs, y);
    Sqr(rhs, x);
    Mul(rhs, rhs, x);
    Add(t, x, x);
    Add(t, t, x);
    Sub(rhs, rhs, t);
    Add(rhs, rhs, kBMont);
    return Equal(lhs, rhs);
}

// Affine point from public bytes: below p and on the curve.
bool LoadPoint(const u8 *XY, Jac *p)
{
    u64 x[4], y[4];
    FromBytes(x, XY);
    FromBytes(y, XY + 32);
    if (!BelowP(x) || !BelowP(y))
        return false;
    ToMont(p->x, x);
    ToMont(p->y, y);
    Copy(p->z, kOne);
    return OnCurveMont(p->x, p->y);
}

// Bits [at, at + w) of a big-endian 256-bit scalar (zero past its top).
inline unsigned Bits(const u8 *k, int at, int w)
{
    unsigned v = 0;
    for (int i = 0; i < w; ++i) {
        const int bit = at + i;
        if (bit < 256)
            v |= (unsigned)((k[31 - bit / 8] >> (bit % 8)) & 1) << i;
    }
    return v;
}

// Signed windows: k = sum d_i 2^(w i), d_i in [-(2^(w-1) - 1), 2^(w-1)],
// as magnitude and sign; branch-free in k.
void Recode(const u8 *k, int w, int windows, unsigned *mag, unsigned *neg)
{
    unsigned carry = 0;
    const int half = 1 << (w - 1);
    for (int i = 0; i < windows; ++i) {
        const int v = (int)(Bits(k, w * i, w) + carry);
        const unsigned n = (unsigned)((half - v) >> 31) & 1; // v > half
        const int d = v - (int)(n << w);
        mag[i] = (unsigned)((d ^ -(int)n) + (int)n);
        neg[i] = n;
        carry = n;
    }
}

void CondNeg(u64 y[4], unsigned neg)
{
    u64 ny[4];
    Neg(ny, y);
    Select(y, ny, MaskIf(neg & 1));
}

// k B in Jacobian form from the comb of B, constant time in k.
void MulCombJac(const u8 *k, const Sm2Comb &comb, Jac *out)
{
    unsigned mag[kSm2CombWindows], neg[kSm2CombWindows];
    Recode(k, 6, kSm2CombWindows, mag, neg);
    Jac acc;
    Sm2Affine q;
    static_assert(sizeof(Sm2Affine) == 64, "affine entries of 8 words");
    auto window = [&](int i) {
        Lookup<8>(reinterpret_cast<u64 *>(&q), reinterpret_cast<const u64 *>(comb.w[i]),
                  kSm2CombEntries, mag[i]);
        CondNeg(q.y, neg[i]);
    };
    // The first window starts the sum: Z = 0 (infinity) for a zero digit.
    window(0);
    const u64 zero[4] = {0, 0, 0, 0};
    Copy(acc.x, q.x);
    Copy(acc.y, q.y);
    Copy(acc.z, kOne);
    Select(acc.z, zero, EqMask(mag[0], 0));
    for (int i = 1; i < kSm2CombWindows; ++i) {
        window(i);
        AddMixed(&acc, &acc, &q, EqMask(mag[i], 0));
    }
    *out = acc;
    KoMemSafeClear(&q, sizeof q);
    KoMemSafeClear(&acc, sizeof acc);
    KoMemSafeClear(mag, sizeof mag);
    KoMemSafeClear(neg, sizeof neg);
}

void MulBaseJac(const u8 *k, Jac *out) { MulCombJac(k, Sm2GetTables().comb, out); }

bool MulCombImpl(const u8 *k, const Sm2Comb *comb, u8 *XY)
{
    Jac acc;
    MulCombJac(k, *comb, &acc);
    const bool ok = ToAffineBytes(&acc, XY);
    KoMemSafeClear(&acc, sizeof acc);
    return ok;
}

bool MulBaseImpl(const u8 *k, u8 *XY)
{
    Jac acc;
    MulBaseJac(k, &acc);
    const bool ok = ToAffineBytes(&acc, XY);
    KoMemSafeClear(&acc, sizeof acc);
    return ok;
}

// Width-w non-adjacent form of a public 256-bit scalar, lowest digit first
// (odd digits below 2^(w-1) in magnitude, each followed by w - 1 zeros);
// the number of digits up to the last nonzero one. A run of bits equal to
// the carry is passed one bit at a time, a digit w bits at a time.
int Wnaf(const u8 *k, int w, int *naf)
{
    u64 v[5] = {0, 0, 0, 0, 0};
    FromBytes(v, k);
    // Bits [at, at + n) for n <= 32 and at + n <= 257.
    auto bits = [&v](int at, int n) {
        const int word = at / 64, off = at % 64;
        u64 x = v[word] >> off;
        if (off + n > 64)
            x |= v[word + 1] << (64 - off);
        return (int)(x & ((1ull << n) - 1));
    };
    int len = 0, carry = 0;
    for (int bit = 0; bit < 257;) {
        if (bits(bit, 1) == carry) {
            naf[bit++] = 0;
            continue;
        }
        const int now = w < 257 - bit ? w : 257 - bit;
        int d = bits(bit, now) + carry;
        carry = (d >> (w - 1)) & 1;
        d -= carry << w;
        naf[bit] = d;
        for (int j = 1; j < now; ++j)
            naf[bit + j] = 0;
        len = bit + 1;
        bit += now;
    }
    return len;
}

// ---- Variable time, for public points only: infinity and the equal
// points by branching, no selections ----

// A point of the verification's table with Z^2 and Z^3 kept: each addition
// of it spares a square and a product.
struct JacCached {
    u64 x[4], y[4], z[4], zz[4], zzz[4];
};

void Cache(JacCached *c, const Jac *p)
{
    Copy(c->x, p->x);
    Copy(c->y, p->y);
    Copy(c->z, p->z);
    Sqr(c->zz, p->z);
    Mul(c->zzz, c->zz, p->z);
}

// The tail of an addition once the operands are known to differ in x:
// h = U2 - U1, rr = S2 - S1, zh = Z1 Z2 h / 2 (Z3 = 2 zh).
void AddTail(Jac *acc, const u64 u1[4], const u64 s1[4], u64 h[4], u64 rr[4], const u64 zh[4])
{
    u64 i4[4], j[4], v[4], t[4], w[4];
    Add(rr, rr, rr);
    Add(i4, h, h);
    Sqr(t, rr);
    Sqr(i4, i4);
    Mul(j, h, i4);
    Mul(v, u1, i4);
    Sub(t, t, j);
    Mul(w, s1, j);
    Sub(t, t, v);
    Sub(acc->x, t, v);
    Add(acc->z, zh, zh);
    Sub(t, v, acc->x);
    Mul(t, rr, t);
    Add(w, w, w);
    Sub(acc->y, t, w);
}

// acc += (negated) q, q affine and finite.
void AddMixedVar(Jac *acc, const Sm2Affine *q, bool negate)
{
    if (IsZeroMask(acc->z) != 0) {
        Copy(acc->x, q->x);
        Copy(acc->y, q->y);
        if (negate)
            Neg(acc->y, acc->y);
        Copy(acc->z, kOne);
        return;
    }
    // -q's y is made first, off the chain through the sum's own values.
    u64 z1z1[4], u2[4], s2[4], h[4], rr[4], zh[4], ny[4];
    const u64 *qy = q->y;
    if (negate) {
        Neg(ny, q->y);
        qy = ny;
    }
    Sqr(z1z1, acc->z);
    Mul(s2, qy, acc->z);
    Mul(u2, q->x, z1z1);
    Mul(s2, s2, z1z1);
    Sub(h, u2, acc->x);
    Sub(rr, s2, acc->y);
    if (IsZeroMask(h) != 0) {
        if (IsZeroMask(rr) != 0)
            Dbl(acc, acc);
        else
            memset(acc->z, 0, sizeof acc->z); // q = -acc
        return;
    }
    Mul(zh, acc->z, h);
    u64 u1[4], s1[4];
    Copy(u1, acc->x);
    Copy(s1, acc->y);
    AddTail(acc, u1, s1, h, rr, zh);
}

// acc += (negated) q, q finite.
void AddCachedVar(Jac *acc, const JacCached *q, bool negate)
{
    if (IsZeroMask(acc->z) != 0) {
        Copy(acc->x, q->x);
        Copy(acc->y, q->y);
        if (negate)
            Neg(acc->y, acc->y);
        Copy(acc->z, q->z);
        return;
    }
    // As in AddMixedVar; Z1 Z2 is made early as well.
    u64 z1z1[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4], zh[4], ny[4];
    const u64 *qy = q->y;
    if (negate) {
        Neg(ny, q->y);
        qy = ny;
    }
    Sqr(z1z1, acc->z);
    Mul(s2, qy, acc->z);
    Mul(zh, acc->z, q->z);
    Mul(u2, q->x, z1z1);
    Mul(s2, s2, z1z1);
    Mul(u1, acc->x, q->zz);
    Mul(s1, acc->y, q->zzz);
    Sub(h, u2, u1);
    Sub(rr, s2, s1);
    if (IsZeroMask(h) != 0) {
        if (IsZeroMask(rr) != 0)
            Dbl(acc, acc);
        else
            memset(acc->z, 0, sizeof acc->z); // q = -acc
        return;
    }
    Mul(zh, zh, h);
    AddTail(acc, u1, s1, h, rr, zh);
}

// sum = p1 + p2 for p1 and p2 of the same Z, p1 != +-p2, and p1 again with
// the sum's Z: with C = (X1 - X2)^2, W1 = X1 C, W2 = X2 C, A1 = Y1 (W1 - W2),
// X3 = (Y1 - Y2)^2 - W1 - W2, Y3 = (Y1 - Y2)(W1 - X3) - A1, Z3 = Z (X1 - X2),
// and p1 becomes (W1, A1, Z3).
void AddCoZ(Jac *sum, Jac *p1, const Jac *p2)
{
    u64 dx[4], c[4], w1[4], w2[4], dy[4], a1[4], t[4];
    Sub(dx, p1->x, p2->x);
    Sub(dy, p1->y, p2->y);
    Sqr(c, dx);
    Mul(w1, p1->x, c);
    Mul(w2, p2->x, c);
    Sub(t, w1, w2);
    Mul(a1, p1->y, t);
    Mul(sum->z, p1->z, dx);
    Sqr(t, dy);
    Sub(t, t, w1);
    Sub(sum->x, t, w2);
    Sub(t, w1, sum->x);
    Mul(t, dy, t);
    Sub(sum->y, t, a1);
    Copy(p1->x, w1);
    Copy(p1->y, a1);
    Copy(p1->z, sum->z);
}

// An affine p (Z = 1) as the same point with Z = z.
void WithZ(Jac *out, const Jac *p, const u64 z[4])
{
    u64 zz[4];
    Sqr(zz, z);
    Mul(out->x, p->x, zz);
    Mul(zz, zz, z);
    Mul(out->y, p->y, zz);
    Copy(out->z, z);
}

// The table of a variable-base product's five-bit signed windows.
constexpr int kPointMultiples = 16;

// P, 2P, ..., 16P; false when P is not on the curve.
bool PointMultiples(const u8 *P, Jac tab[kPointMultiples])
{
    if (!LoadPoint(P, &tab[0]))
        return false;
    // Each next multiple adds P with the Z of the one before (co-Z), which
    // leaves P with the sum's Z for the next: five products and two squares
    // instead of a mixed addition's seven and four. None of 2P, ..., 15P is
    // P or -P: every point on the curve has the prime order n.
    Dbl(&tab[1], &tab[0]);
    Jac p;
    WithZ(&p, &tab[0], tab[1].z);
    for (int j = 2; j < kPointMultiples; ++j)
        AddCoZ(&tab[j], &p, &tab[j - 1]);
    return true;
}

// k P, constant time in k.
bool MulPointImpl(const u8 *k, const u8 *P, u8 *XY)
{
    constexpr int kW = 5, kWindows = 52, kEntries = kPointMultiples;
    Jac tab[kEntries];
    if (!PointMultiples(P, tab))
        return false;
    unsigned mag[kWindows], neg[kWindows];
    Recode(k, kW, kWindows, mag, neg);
    static_assert(sizeof(Jac) == 96, "Jacobian entries of 12 words");
    // The top window starts the sum (all zero, the point at infinity, for a
    // zero digit).
    Jac acc;
    Lookup<12>(reinterpret_cast<u64 *>(&acc), reinterpret_cast<const u64 *>(tab), kEntries,
               mag[kWindows - 1]);
    CondNeg(acc.y, neg[kWindows - 1]);
    for (int i = kWindows - 2; i >= 0; --i) {
        for (int d = 0; d < kW; ++d)
            Dbl(&acc, &acc);
        Jac q;
        Lookup<12>(reinterpret_cast<u64 *>(&q), reinterpret_cast<const u64 *>(tab), kEntries,
                   mag[i]);
        CondNeg(q.y, neg[i]);
        AddJac(&acc, &acc, &q);
    }
    const bool ok = ToAffineBytes(&acc, XY);
    KoMemSafeClear(&acc, sizeof acc);
    KoMemSafeClear(mag, sizeof mag);
    KoMemSafeClear(neg, sizeof neg);
    KoMemSafeClear(tab, sizeof tab);
    return ok;
}

// s G + t P in Jacobian form; false when P is not on the curve.
bool MulDoubleJac(const u8 *s, const u8 *t, const u8 *P, Jac *out)
{
    constexpr int kWp = 5, kOddP = 8;
    Jac p;
    if (!LoadPoint(P, &p))
        return false;
    // P, 3P, ..., 15P, each the one before plus 2P by a co-Z addition
    // (see MulPointImpl): none is 2P or -2P, P having the prime order n.
    JacCached odd[kOddP];
    Jac p2, cur;
    Dbl(&p2, &p);
    WithZ(&cur, &p, p2.z);
    Cache(&odd[0], &p);
    for (int i = 1; i < kOddP; ++i) {
        Jac next;
        AddCoZ(&next, &p2, &cur);
        Cache(&odd[i], &next);
        cur = next;
    }
    int nafS[260], nafT[260];
    const int ls = Wnaf(s, 8, nafS), lt = Wnaf(t, kWp, nafT);
    const Sm2Tables &tab = Sm2GetTables();
    Jac acc;
    memset(&acc, 0, sizeof acc);
    for (int i = (ls > lt ? ls : lt) - 1; i >= 0; --i) {
        if (IsZeroMask(acc.z) == 0)
            Dbl(&acc, &acc);
        const int ds = i < ls ? nafS[i] : 0, dt = i < lt ? nafT[i] : 0;
        if (ds != 0)
            AddMixedVar(&acc, &tab.oddG[(ds < 0 ? -ds : ds) / 2], ds < 0);
        if (dt != 0)
            AddCachedVar(&acc, &odd[(dt < 0 ? -dt : dt) / 2], dt < 0);
    }
    *out = acc;
    return true;
}

bool MulDoubleImpl(const u8 *s, const u8 *t, const u8 *P, u8 *XY)
{
    Jac acc;
    return MulDoubleJac(s, t, P, &acc) && ToAffineBytes(&acc, XY);
}

// Whether the x of a finite acc is one of the candidates, compared as
// X = x Z^2 without an inversion; -1 at infinity.
int MatchX(const Jac *acc, const u8 *xs, int count)
{
    if (IsZeroMask(acc->z) != 0)
        return -1;
    u64 z2[4];
    Sqr(z2, acc->z);
    for (int i = 0; i < count; ++i) {
        u64 x[4];
        FromBytes(x, xs + 32 * i);
        if (!BelowP(x))
            continue;
        ToMont(x, x);
        Mul(x, x, z2);
        if (Equal(x, acc->x))
            return 1;
    }
    return 0;
}

// Whether the x of s G + t P is one of the candidates, compared as
// X = x Z^2 without an inversion; -1 for P off the curve or the point at
// infinity.
int MatchDoubleImpl(const u8 *s, const u8 *t, const u8 *P, const u8 *xs, int count)
{
    Jac acc;
    if (!MulDoubleJac(s, t, P, &acc))
        return -1;
    return MatchX(&acc, xs, count);
}

// s G + t P from the combs of G and P: no doublings, for public scalars
// only (the digits are branched on).
int MatchCombImpl(const u8 *s, const u8 *t, const Sm2Comb *combP, const u8 *xs, int count)
{
    const Sm2Comb &combG = Sm2GetTables().comb;
    unsigned magS[kSm2CombWindows], negS[kSm2CombWindows];
    unsigned magT[kSm2CombWindows], negT[kSm2CombWindows];
    Recode(s, 6, kSm2CombWindows, magS, negS);
    Recode(t, 6, kSm2CombWindows, magT, negT);
    Jac acc;
    memset(&acc, 0, sizeof acc);
    for (int i = 0; i < kSm2CombWindows; ++i) {
        if (magS[i] != 0)
            AddMixedVar(&acc, &combG.w[i][magS[i] - 1], negS[i] != 0);
        if (magT[i] != 0)
            AddMixedVar(&acc, &combP->w[i][magT[i] - 1], negT[i] != 0);
    }
    return MatchX(&acc, xs, count);
}

bool OnCurveImpl(const u8 *XY)
{
    Jac p;
    return LoadPoint(XY, &p);
}

int AddImpl(const u8 *P, const u8 *Q, u8 *XY)
{
    Jac p, q;
    if (!LoadPoint(P, &p) || !LoadPoint(Q, &q))
        return 0;
    AddJac(&p, &p, &q);
    return ToAffineBytes(&p, XY) ? 2 : 1;
}

// Points in Jacobian form to affine with one inversion for all (none may
// be at infinity).
void BatchAffine(const Jac *in, Sm2Affine *out, int n, u64 (*scratch)[4])
{
    Copy(scratch[0], in[0].z);
    for (int i = 1; i < n; ++i)
        Mul(scratch[i], scratch[i - 1], in[i].z);
    u64 inv[4];
    Inv(inv, scratch[n - 1]);
    for (int i = n - 1; i >= 0; --i) {
        u64 zi[4], zi2[4];
        if (i > 0) {
            Mul(zi, inv, scratch[i - 1]);
            Mul(inv, inv, in[i].z);
        } else {
            Copy(zi, inv);
        }
        Sqr(zi2, zi);
        Mul(out[i].x, in[i].x, zi2);
        Mul(zi2, zi2, zi);
        Mul(out[i].y, in[i].y, zi2);
    }
}

// k_i G for n scalars of 32 bytes, with one inversion for all; false when
// a product is the point at infinity (nothing written then).
bool MulBaseBatchImpl(const u8 *ks, u8 *XYs, int n)
{
    if (n <= 0 || n > kSm2BatchMax)
        return false;
    Jac pts[kSm2BatchMax] = {}; // the first n are set; the rest zero, read by none
    Sm2Affine aff[kSm2BatchMax];
    u64 scratch[kSm2BatchMax][4];
    u64 anyInf = 0;
    for (int i = 0; i < n; ++i) {
        MulBaseJac(ks + 32 * i, &pts[i]);
        anyInf |= IsZeroMask(pts[i].z);
    }
    bool ok = anyInf == 0;
    if (ok) {
        BatchAffine(pts, aff, n, scratch);
        for (int i = 0; i < n; ++i) {
            u64 v[4];
            FromMont(v, aff[i].x);
            ToBytes(XYs + 64 * i, v);
            FromMont(v, aff[i].y);
            ToBytes(XYs + 64 * i + 32, v);
            KoMemSafeClear(v, sizeof v);
        }
    }
    KoMemSafeClear(pts, sizeof pts);
    KoMemSafeClear(aff, sizeof aff);
    KoMemSafeClear(scratch, sizeof scratch);
    return ok;
}

// The comb of a point B: w[i][j] = (j + 1) 2^(6 i) B, affine with one
// inversion for all; false when B is not on the curve.
bool BuildCombImpl(const u8 *B, Sm2Comb *comb)
{
    constexpr int kComb = kSm2CombWindows * kSm2CombEntries;
    Jac base;
    if (!LoadPoint(B, &base))
        return false;
    Jac *pts = new Jac[kComb];
    u64(*scratch)[4] = new u64[kComb][4];
    for (int i = 0; i < kSm2CombWindows; ++i) {
        Jac *row = pts + i * kSm2CombEntries;
        row[0] = base;
        Dbl(&row[1], &base);
        for (int j = 2; j < kSm2CombEntries; ++j)
            AddJac(&row[j], &row[j - 1], &base);
        // Next window's base: 2^6 times this one's = 2 (32 base).
        Dbl(&base, &row[kSm2CombEntries - 1]);
    }
    BatchAffine(pts, &comb->w[0][0], kComb, scratch);
    delete[] pts;
    delete[] scratch;
    return true;
}

void BuildTablesImpl(Sm2Tables *tables)
{
    static const u8 kG[64] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                              0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                              0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7, 0xBC,
                              0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3,
                              0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47,
                              0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    BuildCombImpl(kG, &tables->comb);
    Jac pts[kSm2OddG], g, g2;
    u64 scratch[kSm2OddG][4];
    LoadPoint(kG, &g);
    Dbl(&g2, &g);
    pts[0] = g;
    for (int i = 1; i < kSm2OddG; ++i)
        AddJac(&pts[i], &pts[i - 1], &g2);
    BatchAffine(pts, tables->oddG, kSm2OddG, scratch);
}

void FieldImpl(Sm2FieldOp op, u64 *r, const u64 *a, const u64 *b)
{
    switch (op) {
    case Sm2FieldOp::Mul:
        Mul(r, a, b);
        break;
    case Sm2FieldOp::Sqr:
        Sqr(r, a);
        break;
    case Sm2FieldOp::Add:
        Add(r, a, b);
        break;
    case Sm2FieldOp::Sub:
        Sub(r, a, b);
        break;
    case Sm2FieldOp::Half:
        Half(r, a);
        break;
    case Sm2FieldOp::Triple:
        Triple(r, a);
        break;
    case Sm2FieldOp::Inv:
        Inv(r, a);
        break;
    }
}

} // namespace

const Sm2Ops kOps = {OnCurveImpl,      MulBaseImpl,     MulPointImpl,    MulDoubleImpl,
                     AddImpl,          BuildTablesImpl, MatchDoubleImpl, FieldImpl,
                     MulBaseBatchImpl, BuildCombImpl,   MulCombImpl,     MatchCombImpl};

} // namespace KO_SM2_NS
} // namespace ko_asym
