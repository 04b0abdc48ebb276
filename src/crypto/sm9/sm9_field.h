/* Arithmetic of the SM9 prime field and its tower Fq2, Fq4, Fq12.
 *
 * Fq elements are four 64-bit limbs (little-endian) in Montgomery form; every
 * product is a 4x4 limb Montgomery multiplication with 128-bit partial
 * products, interleaved row by row with the reduction (CIOS). Nothing here allocates, branches on
 * a value or reads a table by a value, so secrets can pass through it.
 *
 * Tower (as the SM9 standard fixes it):
 *   Fq2  = Fq[u]  / (u^2 + 2)
 *   Fq4  = Fq2[v] / (v^2 - u)
 *   Fq12 = Fq4[w] / (w^3 - v)
 * Output arguments may alias inputs everywhere. */
#pragma once

#include <ko/base.h>

#include <string.h>
#include <x86intrin.h>

namespace ko {
namespace sm9 {

typedef unsigned __int128 u128;

/* The hot primitives are inlined into every tower operation. */
#define KO_SM9_INLINE __attribute__((always_inline))

struct Fp {
    u64 v[4];
};
struct Fp2 {
    Fp a, b; /* a + b*u */
};
struct Fp4 {
    Fp2 a, b; /* a + b*v */
};
struct Fp12 {
    Fp4 a, b, c; /* a + b*w + c*w^2 */
};

/* The field prime q and the Montgomery constants (R = 2^256). */
static const Fp kQ = {
    {0xe56f9b27e351457dULL, 0x21f2934b1a7aeedbULL, 0xd603ab4ff58ec745ULL, 0xb640000002a3a6f1ULL}};
static const Fp kOne = {{0x1a9064d81caeba83ULL, 0xde0d6cb4e5851124ULL, 0x29fc54b00a7138baULL,
                         0x49bffffffd5c590eULL}}; /* R mod q: 1 in Montgomery form */
static const Fp kR2 = {
    {0x27dea312b417e2d2ULL, 0x88f8105fae1a5d3fULL, 0xe479b522d6706e7bULL, 0x2ea795a656f62fbdULL}};
static const u64 kQInv = 0x892bc42c2f2ee42bULL; /* -q^-1 mod 2^64 */

/* ---- Fq ---- */

static inline void fp_zero(Fp &r) { memset(&r, 0, sizeof r); }
static inline void fp_one(Fp &r) { r = kOne; }

static inline u64 fp_is_zero_mask(const Fp &a)
{
    u64 t = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return ((t | (0 - t)) >> 63) - 1; /* all ones when zero */
}
static inline bool fp_is_zero(const Fp &a) { return fp_is_zero_mask(a) != 0; }
static inline bool fp_eq(const Fp &a, const Fp &b)
{
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

/* r = mask ? b : a, without a branch. */
static inline void fp_select(Fp &r, const Fp &a, const Fp &b, u64 mask)
{
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
}

/* Carry chains through the x86-64 add-with-carry instructions. */
static inline u64 adc(u64 a, u64 b, unsigned char &c)
{
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    return r;
}
static inline u64 sbb(u64 a, u64 b, unsigned char &c)
{
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    return r;
}

/* Reduces (hi, t) < 2m by one conditional subtraction of the modulus m. */
template <const Fp *M>
KO_SM9_INLINE static inline void mod_reduce_once(Fp &r, const u64 t[4], u64 hi)
{
    unsigned char b = 0;
    const u64 d0 = sbb(t[0], M->v[0], b);
    const u64 d1 = sbb(t[1], M->v[1], b);
    const u64 d2 = sbb(t[2], M->v[2], b);
    const u64 d3 = sbb(t[3], M->v[3], b);
    sbb(hi, 0, b);
    /* b set: the value was below m, keep t */
    const u64 keep = 0 - (u64)b;
    r.v[0] = d0 ^ (keep & (d0 ^ t[0]));
    r.v[1] = d1 ^ (keep & (d1 ^ t[1]));
    r.v[2] = d2 ^ (keep & (d2 ^ t[2]));
    r.v[3] = d3 ^ (keep & (d3 ^ t[3]));
}

KO_SM9_INLINE static inline void fp_reduce_once(Fp &r, const u64 t[4], u64 hi)
{
    mod_reduce_once<&kQ>(r, t, hi);
}

/* a + b and a - b modulo m, for a and b below m. */
template <const Fp *M>
KO_SM9_INLINE static inline void mod_add(Fp &r, const Fp &a, const Fp &b)
{
    unsigned char c = 0;
    u64 t[4];
    t[0] = adc(a.v[0], b.v[0], c);
    t[1] = adc(a.v[1], b.v[1], c);
    t[2] = adc(a.v[2], b.v[2], c);
    t[3] = adc(a.v[3], b.v[3], c);
    mod_reduce_once<M>(r, t, c);
}

template <const Fp *M>
KO_SM9_INLINE static inline void mod_sub(Fp &r, const Fp &a, const Fp &b)
{
    unsigned char bw = 0;
    u64 t0 = sbb(a.v[0], b.v[0], bw);
    u64 t1 = sbb(a.v[1], b.v[1], bw);
    u64 t2 = sbb(a.v[2], b.v[2], bw);
    u64 t3 = sbb(a.v[3], b.v[3], bw);
    const u64 m = 0 - (u64)bw;
    unsigned char c = 0;
    r.v[0] = adc(t0, M->v[0] & m, c);
    r.v[1] = adc(t1, M->v[1] & m, c);
    r.v[2] = adc(t2, M->v[2] & m, c);
    r.v[3] = adc(t3, M->v[3] & m, c);
}

KO_SM9_INLINE static inline void fp_add(Fp &r, const Fp &a, const Fp &b) { mod_add<&kQ>(r, a, b); }
KO_SM9_INLINE static inline void fp_sub(Fp &r, const Fp &a, const Fp &b) { mod_sub<&kQ>(r, a, b); }

static inline void fp_dbl(Fp &r, const Fp &a) { fp_add(r, a, a); }
static inline void fp_neg(Fp &r, const Fp &a)
{
    Fp z;
    fp_zero(z);
    fp_sub(r, z, a);
}

/* Montgomery product modulo m (CIOS): each row adds a*b[i] and k*m with two
 * carry chains over independent 64x64 products. MInv = -m^-1 mod 2^64. */
template <const Fp *M, u64 MInv>
KO_SM9_INLINE static inline void mod_mont_mul(Fp &r, const Fp &a, const Fp &b)
{
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const u64 bi = b.v[i];
        const u128 p0 = (u128)a.v[0] * bi, p1 = (u128)a.v[1] * bi, p2 = (u128)a.v[2] * bi,
                   p3 = (u128)a.v[3] * bi;
        unsigned char c = 0;
        t0 = adc(t0, (u64)p0, c);
        t1 = adc(t1, (u64)p1, c);
        t2 = adc(t2, (u64)p2, c);
        t3 = adc(t3, (u64)p3, c);
        t4 = adc(t4, 0, c);
        t5 = c;
        c = 0;
        t1 = adc(t1, (u64)(p0 >> 64), c);
        t2 = adc(t2, (u64)(p1 >> 64), c);
        t3 = adc(t3, (u64)(p2 >> 64), c);
        t4 = adc(t4, (u64)(p3 >> 64), c);
        t5 += c;
        const u64 m = t0 * MInv;
        const u128 q0 = (u128)m * M->v[0], q1 = (u128)m * M->v[1], q2 = (u128)m * M->v[2],
                   q3 = (u128)m * M->v[3];
        c = 0;
        adc(t0, (u64)q0, c); /* the low word becomes zero; only its carry counts */
        t1 = adc(t1, (u64)q1, c);
        t2 = adc(t2, (u64)q2, c);
        t3 = adc(t3, (u64)q3, c);
        t4 = adc(t4, 0, c);
        t5 += c;
        c = 0;
        t0 = adc(t1, (u64)(q0 >> 64), c);
        t1 = adc(t2, (u64)(q1 >> 64), c);
        t2 = adc(t3, (u64)(q2 >> 64), c);
        t3 = adc(t4, (u64)(q3 >> 64), c);
        t4 = t5 + c;
    }
    const u64 t[4] = {t0, t1, t2, t3};
    mod_reduce_once<M>(r, t, t4);
}

/* The same product with mulx and two carry chains at once: the low halves of
 * each row on the carry flag (adcx), the high halves on the overflow flag
 * (adox). Six registers take turns as the five-word accumulator and its
 * carry word, so no row moves a limb. Only the field path built with
 * KO_SM9_MULX calls it, and only where the processor has the instructions
 * (chosen at run time); tests compare it with the portable product. */
template <const Fp *M, u64 MInv>
KO_SM9_INLINE static inline void mod_mont_mul_mulx(Fp &r, const Fp &a, const Fp &b)
{
    static const u64 kMInv = MInv;
    u64 r0, r1, r2, r3, r4, r5, lo, hi;
    __asm__("xorl %k[r0], %k[r0]\n\t"
            "xorl %k[r1], %k[r1]\n\t"
            "xorl %k[r2], %k[r2]\n\t"
            "xorl %k[r3], %k[r3]\n\t"
            "xorl %k[r4], %k[r4]\n\t"
            "movq 0(%[b]), %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[hi], %[r2]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "movl $0, %k[r5]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[lo], %[r5]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "movq %[r0], %%rdx\n\t"
            "imulq %[minv], %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "mulxq 8(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[hi], %[r2]\n\t"
            "mulxq 16(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 24(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[lo], %[r5]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "movq 8(%[b]), %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[hi], %[r2]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "movl $0, %k[r0]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[lo], %[r0]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "movq %[r1], %%rdx\n\t"
            "imulq %[minv], %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[hi], %[r2]\n\t"
            "mulxq 8(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 16(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 24(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[lo], %[r0]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "movq 16(%[b]), %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[hi], %[r0]\n\t"
            "movl $0, %k[r1]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[lo], %[r1]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "movq %[r2], %%rdx\n\t"
            "imulq %[minv], %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "mulxq 8(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 16(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "mulxq 24(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[hi], %[r0]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[lo], %[r1]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "movq 24(%[b]), %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 8(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[hi], %[r0]\n\t"
            "mulxq 24(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "movl $0, %k[r2]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[lo], %[r2]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            "movq %[r3], %%rdx\n\t"
            "imulq %[minv], %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 0(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 8(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "mulxq 16(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "adoxq %[hi], %[r0]\n\t"
            "mulxq 24(%[m]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "movl $0, %k[lo]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "adoxq %[lo], %[r2]\n\t"
            "adcxq %[lo], %[r2]\n\t"
            : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
              [r5] "=&r"(r5), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [a] "r"(a.v), [b] "r"(b.v), [m] "r"(M->v), [minv] "m"(kMInv)
            : "rdx", "cc", "memory");
    (void)r3;
    (void)lo;
    (void)hi;
    const u64 t[4] = {r4, r5, r0, r1};
    mod_reduce_once<M>(r, t, r2);
}

KO_SM9_INLINE static inline void fp_mul(Fp &r, const Fp &a, const Fp &b)
{
#ifdef KO_SM9_MULX
    mod_mont_mul_mulx<&kQ, kQInv>(r, a, b);
#else
    mod_mont_mul<&kQ, kQInv>(r, a, b);
#endif
}

static inline void fp_sqr(Fp &r, const Fp &a) { fp_mul(r, a, a); }

/* r = a^e for a public exponent e (four limbs). */
static inline void fp_pow(Fp &r, const Fp &a, const u64 e[4])
{
    Fp acc = kOne, base = a;
    for (int i = 255; i >= 0; --i) {
        fp_sqr(acc, acc);
        if ((e[i / 64] >> (i % 64)) & 1)
            fp_mul(acc, acc, base);
    }
    r = acc;
}

static inline void fp_inv(Fp &r, const Fp &a)
{
    static const u64 kQm2[4] = {0xe56f9b27e351457bULL, 0x21f2934b1a7aeedbULL, 0xd603ab4ff58ec745ULL,
                                0xb640000002a3a6f1ULL};
    fp_pow(r, a, kQm2);
}

/* 32 big-endian bytes to four little-endian limbs and back. */
static inline void load_be256(u64 v[4], const u8 in[32])
{
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | in[(3 - i) * 8 + j];
        v[i] = w;
    }
}

static inline void store_be256(u8 out[32], const u64 v[4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            out[(3 - i) * 8 + j] = (u8)(v[i] >> (56 - 8 * j));
}

/* Big-endian 32 bytes to Montgomery form; false when the value is not below q. */
static inline bool fp_from_bytes(Fp &r, const u8 in[32])
{
    Fp x;
    load_be256(x.v, in);
    u128 b = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = (u128)x.v[i] - kQ.v[i] - (u64)b;
        b = (d >> 64) & 1;
    }
    if (!b)
        return false;
    fp_mul(r, x, kR2);
    return true;
}

static inline void fp_to_bytes(u8 out[32], const Fp &a)
{
    static const Fp plainOne = {{1, 0, 0, 0}};
    Fp x;
    fp_mul(x, a, plainOne);
    store_be256(out, x.v);
}

/* ---- Fq2 = Fq[u]/(u^2 + 2) ---- */

static inline void fp2_zero(Fp2 &r) { memset(&r, 0, sizeof r); }
static inline void fp2_one(Fp2 &r)
{
    r.a = kOne;
    fp_zero(r.b);
}
static inline bool fp2_is_zero(const Fp2 &a) { return fp_is_zero(a.a) && fp_is_zero(a.b); }
static inline u64 fp2_is_zero_mask(const Fp2 &a)
{
    return fp_is_zero_mask(a.a) & fp_is_zero_mask(a.b);
}
static inline bool fp2_eq(const Fp2 &x, const Fp2 &y) { return fp_eq(x.a, y.a) && fp_eq(x.b, y.b); }
static inline void fp2_select(Fp2 &r, const Fp2 &x, const Fp2 &y, u64 mask)
{
    fp_select(r.a, x.a, y.a, mask);
    fp_select(r.b, x.b, y.b, mask);
}
static inline void fp2_add(Fp2 &r, const Fp2 &x, const Fp2 &y)
{
    fp_add(r.a, x.a, y.a);
    fp_add(r.b, x.b, y.b);
}
static inline void fp2_sub(Fp2 &r, const Fp2 &x, const Fp2 &y)
{
    fp_sub(r.a, x.a, y.a);
    fp_sub(r.b, x.b, y.b);
}
static inline void fp2_dbl(Fp2 &r, const Fp2 &x)
{
    fp_dbl(r.a, x.a);
    fp_dbl(r.b, x.b);
}
static inline void fp2_neg(Fp2 &r, const Fp2 &x)
{
    fp_neg(r.a, x.a);
    fp_neg(r.b, x.b);
}
static inline void fp2_conj(Fp2 &r, const Fp2 &x)
{
    r.a = x.a;
    fp_neg(r.b, x.b);
}
static inline void fp2_mul(Fp2 &r, const Fp2 &x, const Fp2 &y)
{
    Fp t0, t1, s0, s1;
    fp_mul(t0, x.a, y.a);
    fp_mul(t1, x.b, y.b);
    fp_add(s0, x.a, x.b);
    fp_add(s1, y.a, y.b);
    fp_mul(s0, s0, s1);
    fp_sub(s0, s0, t0);
    fp_sub(r.b, s0, t1);
    fp_dbl(t1, t1);
    fp_sub(r.a, t0, t1);
}
static inline void fp2_sqr(Fp2 &r, const Fp2 &x)
{
    Fp t, s0, s1;
    fp_mul(t, x.a, x.b);
    fp_add(s0, x.a, x.b);
    fp_dbl(s1, x.b);
    fp_sub(s1, x.a, s1);
    fp_mul(s0, s0, s1);
    fp_add(r.a, s0, t);
    fp_dbl(r.b, t);
}
static inline void fp2_mul_fp(Fp2 &r, const Fp2 &x, const Fp &s)
{
    fp_mul(r.a, x.a, s);
    fp_mul(r.b, x.b, s);
}
/* r = x*u = -2*x.b + x.a*u */
static inline void fp2_mul_u(Fp2 &r, const Fp2 &x)
{
    Fp t;
    fp_dbl(t, x.b);
    fp_neg(t, t);
    r.b = x.a;
    r.a = t;
}
static inline void fp2_inv(Fp2 &r, const Fp2 &x)
{
    Fp t0, t1;
    fp_sqr(t0, x.a);
    fp_sqr(t1, x.b);
    fp_dbl(t1, t1);
    fp_add(t0, t0, t1);
    fp_inv(t0, t0);
    fp_mul(r.a, x.a, t0);
    fp_mul(t1, x.b, t0);
    fp_neg(r.b, t1);
}

/* ---- Fq4 = Fq2[v]/(v^2 - u) ---- */

static inline void fp4_zero(Fp4 &r) { memset(&r, 0, sizeof r); }
static inline void fp4_one(Fp4 &r)
{
    fp2_one(r.a);
    fp2_zero(r.b);
}
static inline bool fp4_is_zero(const Fp4 &x) { return fp2_is_zero(x.a) && fp2_is_zero(x.b); }
static inline bool fp4_eq(const Fp4 &x, const Fp4 &y)
{
    return fp2_eq(x.a, y.a) && fp2_eq(x.b, y.b);
}
static inline void fp4_select(Fp4 &r, const Fp4 &x, const Fp4 &y, u64 mask)
{
    fp2_select(r.a, x.a, y.a, mask);
    fp2_select(r.b, x.b, y.b, mask);
}
static inline void fp4_add(Fp4 &r, const Fp4 &x, const Fp4 &y)
{
    fp2_add(r.a, x.a, y.a);
    fp2_add(r.b, x.b, y.b);
}
static inline void fp4_sub(Fp4 &r, const Fp4 &x, const Fp4 &y)
{
    fp2_sub(r.a, x.a, y.a);
    fp2_sub(r.b, x.b, y.b);
}
static inline void fp4_dbl(Fp4 &r, const Fp4 &x)
{
    fp2_dbl(r.a, x.a);
    fp2_dbl(r.b, x.b);
}
static inline void fp4_neg(Fp4 &r, const Fp4 &x)
{
    fp2_neg(r.a, x.a);
    fp2_neg(r.b, x.b);
}
/* The conjugation of Fq4 over Fq2: a + b*v -> a - b*v. */
static inline void fp4_conj(Fp4 &r, const Fp4 &x)
{
    r.a = x.a;
    fp2_neg(r.b, x.b);
}
static inline void fp4_mul(Fp4 &r, const Fp4 &x, const Fp4 &y)
{
    Fp2 t0, t1, s0, s1;
    fp2_mul(t0, x.a, y.a);
    fp2_mul(t1, x.b, y.b);
    fp2_add(s0, x.a, x.b);
    fp2_add(s1, y.a, y.b);
    fp2_mul(s0, s0, s1);
    fp2_sub(s0, s0, t0);
    fp2_sub(r.b, s0, t1);
    fp2_mul_u(t1, t1);
    fp2_add(r.a, t0, t1);
}
static inline void fp4_sqr(Fp4 &r, const Fp4 &x)
{
    Fp2 t, ut, s0, s1;
    fp2_mul(t, x.a, x.b);
    fp2_add(s0, x.a, x.b);
    fp2_mul_u(s1, x.b);
    fp2_add(s1, s1, x.a);
    fp2_mul(s0, s0, s1);
    fp2_mul_u(ut, t);
    fp2_sub(s0, s0, t);
    fp2_sub(r.a, s0, ut);
    fp2_dbl(r.b, t);
}
static inline void fp4_mul_fp2(Fp4 &r, const Fp4 &x, const Fp2 &s)
{
    fp2_mul(r.a, x.a, s);
    fp2_mul(r.b, x.b, s);
}
/* r = x*v = u*x.b + x.a*v */
static inline void fp4_mul_v(Fp4 &r, const Fp4 &x)
{
    Fp2 t;
    fp2_mul_u(t, x.b);
    r.b = x.a;
    r.a = t;
}
static inline void fp4_inv(Fp4 &r, const Fp4 &x)
{
    Fp2 t0, t1;
    fp2_sqr(t0, x.a);
    fp2_sqr(t1, x.b);
    fp2_mul_u(t1, t1);
    fp2_sub(t0, t0, t1);
    fp2_inv(t0, t0);
    fp2_mul(r.a, x.a, t0);
    fp2_mul(t1, x.b, t0);
    fp2_neg(r.b, t1);
}

/* ---- Fq12 = Fq4[w]/(w^3 - v) ---- */

static inline void fp12_one(Fp12 &r)
{
    memset(&r, 0, sizeof r);
    r.a.a.a = kOne;
}
static inline bool fp12_is_zero(const Fp12 &x)
{
    return fp4_is_zero(x.a) && fp4_is_zero(x.b) && fp4_is_zero(x.c);
}
static inline bool fp12_eq(const Fp12 &x, const Fp12 &y)
{
    return fp4_eq(x.a, y.a) && fp4_eq(x.b, y.b) && fp4_eq(x.c, y.c);
}
static inline bool fp12_is_one(const Fp12 &x)
{
    Fp12 one;
    fp12_one(one);
    return fp12_eq(x, one);
}
static inline void fp12_select(Fp12 &r, const Fp12 &x, const Fp12 &y, u64 mask)
{
    fp4_select(r.a, x.a, y.a, mask);
    fp4_select(r.b, x.b, y.b, mask);
    fp4_select(r.c, x.c, y.c, mask);
}

static inline void fp12_mul(Fp12 &r, const Fp12 &x, const Fp12 &y)
{
    Fp4 t0, t1, t2, s0, s1, c0, c1, c2;
    fp4_mul(t0, x.a, y.a);
    fp4_mul(t1, x.b, y.b);
    fp4_mul(t2, x.c, y.c);
    /* c0 = t0 + v*((b+c)(b'+c') - t1 - t2) */
    fp4_add(s0, x.b, x.c);
    fp4_add(s1, y.b, y.c);
    fp4_mul(s0, s0, s1);
    fp4_sub(s0, s0, t1);
    fp4_sub(s0, s0, t2);
    fp4_mul_v(s0, s0);
    fp4_add(c0, t0, s0);
    /* c1 = (a+b)(a'+b') - t0 - t1 + v*t2 */
    fp4_add(s0, x.a, x.b);
    fp4_add(s1, y.a, y.b);
    fp4_mul(s0, s0, s1);
    fp4_sub(s0, s0, t0);
    fp4_sub(s0, s0, t1);
    fp4_mul_v(s1, t2);
    fp4_add(c1, s0, s1);
    /* c2 = (a+c)(a'+c') - t0 - t2 + t1 */
    fp4_add(s0, x.a, x.c);
    fp4_add(s1, y.a, y.c);
    fp4_mul(s0, s0, s1);
    fp4_sub(s0, s0, t0);
    fp4_sub(s0, s0, t2);
    fp4_add(c2, s0, t1);
    r.a = c0;
    r.b = c1;
    r.c = c2;
}

/* Squaring of any element (Chung-Hasan SQR2). */
static inline void fp12_sqr(Fp12 &r, const Fp12 &x)
{
    Fp4 s0, s1, s2, s3, s4, t;
    fp4_sqr(s0, x.a);
    fp4_mul(s1, x.a, x.b);
    fp4_dbl(s1, s1);
    fp4_sub(t, x.a, x.b);
    fp4_add(t, t, x.c);
    fp4_sqr(s2, t);
    fp4_mul(s3, x.b, x.c);
    fp4_dbl(s3, s3);
    fp4_sqr(s4, x.c);
    /* a = s0 + v*s3; b = s1 + v*s4; c = s1 + s2 + s3 - s0 - s4 */
    Fp4 a, b, c;
    fp4_mul_v(t, s3);
    fp4_add(a, s0, t);
    fp4_mul_v(t, s4);
    fp4_add(b, s1, t);
    fp4_add(c, s1, s2);
    fp4_add(c, c, s3);
    fp4_sub(c, c, s0);
    fp4_sub(c, c, s4);
    r.a = a;
    r.b = b;
    r.c = c;
}

/* Squaring in the cyclotomic subgroup (Granger-Scott): valid only for
 * elements x with x^(q^6+1) = 1, e.g. every result of the easy part of the
 * final exponentiation and every pairing value. */
static inline void fp12_cyc_sqr(Fp12 &r, const Fp12 &x)
{
    Fp4 A, B, C, t;
    fp4_sqr(A, x.a);
    fp4_sqr(B, x.b);
    fp4_sqr(C, x.c);
    Fp4 a, b, c;
    /* a = 3A - 2*conj(x.a) */
    fp4_conj(t, x.a);
    fp4_sub(a, A, t);
    fp4_dbl(a, a);
    fp4_add(a, a, A);
    /* b = 3*v*C + 2*conj(x.b) */
    fp4_mul_v(C, C);
    fp4_conj(t, x.b);
    fp4_add(b, C, t);
    fp4_dbl(b, b);
    fp4_add(b, b, C);
    /* c = 3B - 2*conj(x.c) */
    fp4_conj(t, x.c);
    fp4_sub(c, B, t);
    fp4_dbl(c, c);
    fp4_add(c, c, B);
    r.a = a;
    r.b = b;
    r.c = c;
}

/* The q^6-power map: conj(A) - conj(B)*w + conj(C)*w^2. The inverse of a
 * cyclotomic element. */
static inline void fp12_conj(Fp12 &r, const Fp12 &x)
{
    fp4_conj(r.a, x.a);
    fp4_conj(r.b, x.b);
    fp4_neg(r.b, r.b);
    fp4_conj(r.c, x.c);
}

static inline void fp12_inv(Fp12 &r, const Fp12 &x)
{
    Fp4 t0, t1, t2, s, d;
    /* t0 = a^2 - v*b*c; t1 = v*c^2 - a*b; t2 = b^2 - a*c */
    fp4_sqr(t0, x.a);
    fp4_mul(s, x.b, x.c);
    fp4_mul_v(s, s);
    fp4_sub(t0, t0, s);
    fp4_sqr(t1, x.c);
    fp4_mul_v(t1, t1);
    fp4_mul(s, x.a, x.b);
    fp4_sub(t1, t1, s);
    fp4_sqr(t2, x.b);
    fp4_mul(s, x.a, x.c);
    fp4_sub(t2, t2, s);
    /* d = a*t0 + v*(c*t1 + b*t2) */
    fp4_mul(d, x.c, t1);
    fp4_mul(s, x.b, t2);
    fp4_add(d, d, s);
    fp4_mul_v(d, d);
    fp4_mul(s, x.a, t0);
    fp4_add(d, d, s);
    fp4_inv(d, d);
    fp4_mul(r.a, t0, d);
    fp4_mul(r.b, t1, d);
    fp4_mul(r.c, t2, d);
}

} // namespace sm9
} // namespace ko
