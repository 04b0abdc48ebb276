// The product k P of a variable point on AVX-512 IFMA, where the processor
// has it; everything else runs the mulx path. This file includes the
// field and point code once more, under a namespace of its own, for the
// table of multiples and the last conversion.
//
// A single product cannot use vectors the usual way, several operations
// side by side. Here the lanes hold the independent field products of one
// step of the point formulas instead: four lanes of 52-bit limbs. One
// 4-lane product takes longer than one mulx product (about 19 against 14
// ns), but a doubling needs only three steps of products where the scalar
// code runs eight products one after another, and an addition five steps
// where it runs sixteen.
//
// Field values: five 52-bit limbs, lowest first, in Montgomery form with
// R = 2^260. Between operations they are below 2p (some below 4p, as noted)
// with every limb below 2^52, which is what the multiply-adds read. Sums
// and differences are not reduced, only folded back below 2p where a
// product takes them (FoldNorm); differences add a multiple of 16p whose
// limbs are large enough that no limb goes negative.
//
// Constant time in k as the mulx path: the windows' digits only pick
// masks, and every table entry is read for every window.
#include "sm2_curve.h"

#if defined(__x86_64__)
#define KO_SM2_NS ifma
#define KO_SM2_MULX
#include "sm2_curve_impl.h"

namespace ko_asym {
namespace ifma {
namespace {

typedef __m256i V;

struct F {
    V l[5];
};

constexpr u64 kMask52 = (1ull << 52) - 1;
// p in 52-bit limbs.
constexpr u64 kP52[5] = {0xFFFFFFFFFFFFFull, 0xFF00000000FFFull, 0xFFFFFFFFFFFFFull,
                         0xFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFull};
// 16p with 2^52 borrowed into every limb below the top, which leaves each
// of them above any normalised limb, and the top one above the top limb of
// any value below 4p: a value less a normalised one plus this (or less a
// multiple of one plus as many of this) has no negative limb.
constexpr u64 kBias[5] = {0x1FFFFFFFFFFFF0ull, 0x1F00000000FFFEull, 0x1FFFFFFFFFFFFEull,
                          0x1FFFFFFFFFFFFEull, 0xFFFFFFFEFFFFEull};

#define KO_INL inline __attribute__((always_inline))

KO_INL V Bc(u64 x) { return _mm256_set1_epi64x((long long)x); }
KO_INL V Add64(V a, V b) { return _mm256_add_epi64(a, b); }
KO_INL V Sub64(V a, V b) { return _mm256_sub_epi64(a, b); }
KO_INL V Shl(V a, int k) { return _mm256_slli_epi64(a, k); }

// Lane selectors: SEL picks the source lane of each lane for a permute;
// LANES marks the lanes a blend takes from its second operand.
#define SEL(a, b, c, d) ((a) | ((b) << 2) | ((c) << 4) | ((d) << 6))
#define LANES(a, b, c, d) ((a)*3 | (b)*12 | (c)*48 | (d)*192)

template <int kSel>
KO_INL F Perm(const F &a)
{
    F r;
    for (int j = 0; j < 5; ++j)
        r.l[j] = _mm256_permute4x64_epi64(a.l[j], kSel);
    return r;
}
template <int kLanes>
KO_INL F Blend(const F &a, const F &b)
{
    F r;
    for (int j = 0; j < 5; ++j)
        r.l[j] = _mm256_blend_epi32(a.l[j], b.l[j], kLanes);
    return r;
}

// r = a b / 2^260 mod p, below 2p for a b below 2^260 p (for example both
// below 4p). The whole product is summed first; a reduction round then
// adds m p for m = the current limb (-p^-1 = 1 mod 2^52). p's lowest limb
// is 2^52 - 1, so that the round's part of it, carry included, is just
// m + (limb >> 52): one multiply-add lies between one round's m and the
// next.
KO_INL void MontMul(F &r, const F &a, const F &b)
{
    const V mask = Bc(kMask52), p1 = Bc(kP52[1]), p2 = Bc(kP52[2]), p3 = Bc(kP52[3]),
            p4 = Bc(kP52[4]);
    const V z = _mm256_setzero_si256();
    V lo[10], hi[10];
    for (int k = 0; k < 10; ++k)
        lo[k] = hi[k] = z;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i)
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
            lo[i + j] = _mm256_madd52lo_epu64(lo[i + j], a.l[j], b.l[i]);
            hi[i + j + 1] = _mm256_madd52hi_epu64(hi[i + j + 1], a.l[j], b.l[i]);
        }
    V c[10];
    for (int k = 0; k < 10; ++k)
        c[k] = Add64(lo[k], hi[k]);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        const V m = _mm256_and_si256(c[i], mask);
        c[i + 1] = Add64(c[i + 1], Add64(m, _mm256_srli_epi64(c[i], 52)));
        c[i + 1] = _mm256_madd52lo_epu64(c[i + 1], p1, m);
        c[i + 2] = _mm256_madd52hi_epu64(c[i + 2], p1, m);
        c[i + 2] = _mm256_madd52lo_epu64(c[i + 2], p2, m);
        c[i + 3] = _mm256_madd52hi_epu64(c[i + 3], p2, m);
        c[i + 3] = _mm256_madd52lo_epu64(c[i + 3], p3, m);
        c[i + 4] = _mm256_madd52hi_epu64(c[i + 4], p3, m);
        c[i + 4] = _mm256_madd52lo_epu64(c[i + 4], p4, m);
        c[i + 5] = _mm256_madd52hi_epu64(c[i + 5], p4, m);
    }
    for (int j = 0; j < 4; ++j) {
        c[6 + j] = Add64(c[6 + j], _mm256_srli_epi64(c[5 + j], 52));
        r.l[j] = _mm256_and_si256(c[5 + j], mask);
    }
    r.l[4] = c[9];
}

// Limbs below 2^52 but the top one, by one carry pass.
KO_INL void Norm(F &r)
{
    const V mask = Bc(kMask52);
    for (int j = 0; j < 4; ++j) {
        r.l[j + 1] = Add64(r.l[j + 1], _mm256_srli_epi64(r.l[j], 52));
        r.l[j] = _mm256_and_si256(r.l[j], mask);
    }
}

// The bits from 256 up (read off the top limb before the carry pass, which
// adds little to them) folded back in as 2^256 = 2^224 + 2^96 - 2^64 + 1
// mod p, then one carry pass: below 2p for any value below 2^270.
KO_INL void FoldNorm(F &r)
{
    const V q = _mm256_srli_epi64(r.l[4], 48);
    r.l[4] = Add64(_mm256_and_si256(r.l[4], Bc((1ull << 48) - 1)), Shl(q, 16));
    r.l[0] = Add64(r.l[0], q);
    r.l[1] = Add64(r.l[1], Sub64(Shl(q, 44), Shl(q, 12)));
    Norm(r);
}

// The state between doublings: (Y, Y, M), (Y, Z, M), X in every lane, M
// in every lane, with M = 3 (X - Z^2)(X + Z^2) made ahead by the doubling
// before.
struct DblState {
    F a1, a2, xb, mb;
};

// What is left of a doubling once RB = (X Y^2, Y^4, (Y Z)^2) and M^2 (mm,
// every lane) are known: X3 = M^2 - 8 X Y^2, Y3 = M (4 X Y^2 - X3) - 8 Y^4,
// Z3 = 2 Y Z (from lane 1 of ra), and the next doubling's M, in one step
// of products: M (S - X3) beside (X3 + Z3^2)(X3 - Z3^2).
KO_INL void DblFinish(const F &rb, const F &mm, const F &mb, const F &ra, DblState *s)
{
    const F b0 = Perm<SEL(0, 0, 0, 0)>(rb), b1 = Perm<SEL(1, 1, 1, 1)>(rb),
            b2 = Perm<SEL(2, 2, 2, 2)>(rb);
    const V lane2 = _mm256_set_epi64x(0, -1, 0, 0);
    F x3, cb, xp, z3;
    for (int j = 0; j < 5; ++j) {
        const V bias = Bc(kBias[j]);
        x3.l[j] = Add64(mm.l[j], Sub64(Shl(bias, 3), Shl(b0.l[j], 3)));
        const V d = Sub64(Add64(Add64(Shl(b0.l[j], 3), Shl(b0.l[j], 2)), bias), mm.l[j]);
        const V xm = Sub64(Add64(x3.l[j], Shl(bias, 2)), Shl(b2.l[j], 2));
        cb.l[j] = _mm256_blendv_epi8(d, xm, lane2);
        xp.l[j] = Add64(x3.l[j], Shl(b2.l[j], 2));
        z3.l[j] = Shl(ra.l[j], 1);
    }
    FoldNorm(x3);
    FoldNorm(cb); // S - X3, S - X3, X3 - Z3^2
    FoldNorm(xp);
    Norm(z3); // below 4p
    const F ca = Blend<LANES(0, 0, 1, 0)>(mb, xp);
    F rc;
    MontMul(rc, ca, cb); // Y3 + 8 Y^4 twice, w = (X3 + Z3^2)(X3 - Z3^2)
    F a1;
    for (int j = 0; j < 5; ++j) {
        const V y3 = Sub64(Add64(rc.l[j], Shl(Bc(kBias[j]), 3)), Shl(b1.l[j], 3));
        const V m3 = Add64(rc.l[j], Shl(rc.l[j], 1));
        a1.l[j] = _mm256_blendv_epi8(y3, m3, lane2);
    }
    FoldNorm(a1); // Y3, Y3, 3 w
    s->a1 = a1;
    s->a2 = Blend<LANES(0, 1, 0, 0)>(a1, z3);
    s->xb = x3;
    s->mb = Perm<SEL(2, 2, 2, 2)>(a1);
}

// One doubling from the state: Y^2, Y Z and M^2, then X Y^2, Y^4 and
// (Y Z)^2, then the finish.
KO_INL void DblStep(DblState *s)
{
    F ra, rb;
    MontMul(ra, s->a1, s->a2);
    const F bb = Perm<SEL(0, 0, 1, 0)>(ra); // u, u, t, u
    const F ba = Blend<LANES(1, 0, 0, 0)>(bb, s->xb);
    MontMul(rb, ba, bb);
    DblFinish(rb, Perm<SEL(2, 2, 2, 2)>(ra), s->mb, ra, s);
}

// The first doubling of a point P = (X, Y, Z, -) that has no M yet: Y^2,
// Y Z and Z^2; then X Y^2, Y^4, (Y Z)^2 and (X + Z^2)(X - Z^2); M^2; the
// finish.
KO_INL void DblFirst(const F &p, DblState *s)
{
    F ra, rb, mm;
    MontMul(ra, Perm<SEL(1, 1, 2, 2)>(p), Perm<SEL(1, 2, 2, 2)>(p)); // u, t, zz
    const F xb = Perm<SEL(0, 0, 0, 0)>(p), zzb = Perm<SEL(2, 2, 2, 2)>(ra);
    F xp, xm;
    for (int j = 0; j < 5; ++j) {
        xp.l[j] = Add64(xb.l[j], zzb.l[j]);
        xm.l[j] = Sub64(Add64(xb.l[j], Bc(kBias[j])), zzb.l[j]);
    }
    Norm(xp); // below 4p
    FoldNorm(xm);
    const F u = Perm<SEL(0, 0, 1, 0)>(ra);
    const F bb = Blend<LANES(0, 0, 0, 1)>(u, xm);
    const F ba = Blend<LANES(0, 0, 0, 1)>(Blend<LANES(1, 0, 0, 0)>(u, xb), xp);
    MontMul(rb, ba, bb); // X Y^2, Y^4, t^2, w
    F m3;
    for (int j = 0; j < 5; ++j)
        m3.l[j] = Add64(rb.l[j], Shl(rb.l[j], 1));
    FoldNorm(m3);
    const F mb = Perm<SEL(3, 3, 3, 3)>(m3);
    MontMul(mm, mb, mb);
    DblFinish(rb, mm, mb, ra, s);
}

// The state as a point (X, Y, Z, -).
KO_INL F StateToPoint(const DblState &s)
{
    const F y = Perm<SEL(0, 0, 0, 0)>(s.a1), z = Perm<SEL(1, 1, 1, 1)>(s.a2);
    return Blend<LANES(0, 0, 1, 0)>(Blend<LANES(0, 1, 0, 0)>(s.xb, y), z);
}

// p + q for p = (X1, Y1, Z1, -) with Z1 below 4p and q = (X2, Y2, Z2, -),
// neither the other nor its negative: Z1^2, Z2^2, Y1 Z2 and Y2 Z1; U1, U2,
// S1 and S2; (2H)^2, r^2 and Z1 Z2; J, V and Z1 Z2 H; r (V - X3) and S1 J.
// Where p (pInf) or q (qInf) is the point at infinity the other comes out.
KO_INL F AddPoints(const F &p, const F &q, V pInf, V qInf)
{
    const F p1 = Perm<SEL(2, 2, 1, 1)>(p), qz = Perm<SEL(2, 2, 2, 1)>(q);
    const F pz = Perm<SEL(2, 2, 2, 2)>(p);
    F r1, r2, r3, r4, r5;
    MontMul(r1, Blend<LANES(0, 1, 0, 1)>(p1, qz), Blend<LANES(0, 1, 1, 0)>(pz, qz));
    const F a2 = Blend<LANES(1, 0, 0, 0)>(Blend<LANES(0, 1, 0, 0)>(r1, Perm<SEL(0, 0, 0, 0)>(q)),
                                          Perm<SEL(0, 0, 0, 0)>(p));
    MontMul(r2, a2, Perm<SEL(1, 0, 1, 0)>(r1)); // U1, U2, S1, S2
    const F u1 = Perm<SEL(0, 0, 0, 0)>(r2), u2 = Perm<SEL(1, 1, 1, 1)>(r2),
            s1 = Perm<SEL(2, 2, 2, 2)>(r2), s2 = Perm<SEL(3, 3, 3, 3)>(r2);
    F h, rr, h2;
    for (int j = 0; j < 5; ++j) {
        const V bias = Bc(kBias[j]);
        h.l[j] = Sub64(Add64(u2.l[j], bias), u1.l[j]);
        rr.l[j] = Shl(Sub64(Add64(s2.l[j], bias), s1.l[j]), 1);
    }
    FoldNorm(h);
    FoldNorm(rr);
    for (int j = 0; j < 5; ++j)
        h2.l[j] = Shl(h.l[j], 1);
    Norm(h2); // below 4p
    const F a3 = Blend<LANES(0, 0, 1, 0)>(Blend<LANES(0, 1, 0, 0)>(h2, rr), pz);
    const F b3 = Blend<LANES(0, 0, 1, 0)>(Blend<LANES(0, 1, 0, 0)>(h2, rr), qz);
    MontMul(r3, a3, b3); // I, r^2, Z1 Z2
    const F a4 = Blend<LANES(0, 0, 1, 0)>(Blend<LANES(0, 1, 0, 0)>(h, u1), r3);
    const F b4 = Blend<LANES(0, 0, 1, 0)>(Perm<SEL(0, 0, 0, 0)>(r3), h);
    MontMul(r4, a4, b4); // J, V, Z1 Z2 H
    const F r2b = Perm<SEL(1, 1, 1, 1)>(r3), jb = Perm<SEL(0, 0, 0, 0)>(r4),
            vb = Perm<SEL(1, 1, 1, 1)>(r4);
    F x3, vx, z3;
    for (int j = 0; j < 5; ++j) {
        const V bias = Bc(kBias[j]);
        x3.l[j] =
            Sub64(Add64(r2b.l[j], Add64(bias, Shl(bias, 1))), Add64(jb.l[j], Shl(vb.l[j], 1)));
        z3.l[j] = Shl(r4.l[j], 1);
    }
    FoldNorm(x3);
    for (int j = 0; j < 5; ++j)
        vx.l[j] = Sub64(Add64(vb.l[j], Bc(kBias[j])), x3.l[j]);
    FoldNorm(vx);
    Norm(z3); // below 4p
    MontMul(r5, Blend<LANES(0, 1, 0, 0)>(rr, s1), Blend<LANES(0, 1, 0, 0)>(vx, jb));
    F y3;
    const F sj = Perm<SEL(1, 1, 1, 1)>(r5);
    for (int j = 0; j < 5; ++j)
        y3.l[j] = Sub64(Add64(r5.l[j], Shl(Bc(kBias[j]), 1)), Shl(sj.l[j], 1));
    FoldNorm(y3);
    const F out =
        Blend<LANES(0, 0, 1, 0)>(Blend<LANES(0, 1, 0, 0)>(x3, Perm<SEL(0, 0, 0, 0)>(y3)), z3);
    // q at infinity: p; else p at infinity: q.
    const V useP = qInf, useQ = _mm256_andnot_si256(qInf, pInf),
            useOut = _mm256_andnot_si256(_mm256_or_si256(pInf, qInf), Bc(~0ull));
    F r;
    for (int j = 0; j < 5; ++j)
        r.l[j] = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(out.l[j], useOut), _mm256_and_si256(p.l[j], useP)),
            _mm256_and_si256(q.l[j], useQ));
    return r;
}

// A fully reduced Montgomery value (R = 2^256) as 16 a mod 2^260 in 52-bit
// limbs: the same value with R = 2^260, below 16p (FoldNorm takes it below
// 2p).
void ToLimbs52(u64 *l, const u64 a[4])
{
    l[0] = (a[0] << 4) & kMask52;
    l[1] = ((a[0] >> 48) | (a[1] << 16)) & kMask52;
    l[2] = ((a[1] >> 36) | (a[2] << 28)) & kMask52;
    l[3] = ((a[2] >> 24) | (a[3] << 40)) & kMask52;
    l[4] = a[3] >> 12;
}

// Back: v / 16 mod p, fully reduced, for normalised limbs l of v < 4p.
void FromLimbs52(u64 r[4], const u64 *l)
{
    u64 w[5] = {l[0] | (l[1] << 52), (l[1] >> 12) | (l[2] << 40), (l[2] >> 24) | (l[3] << 28),
                (l[3] >> 36) | (l[4] << 16), l[4] >> 48};
    // + k p with k = v mod 16 makes it divisible by 16 (p = -1 mod 16).
    const u64 k = w[0] & 15;
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)w[i] + (u128)k * kP[i];
        w[i] = (u64)acc;
        acc >>= 64;
    }
    w[4] += (u64)acc;
    u64 t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = (w[i] >> 4) | (w[i + 1] << 60);
    // v / 16 < (4p + 15p) / 16 < 2p: less p once where at least p (bit 256
    // set, or no borrow).
    const u64 top = w[4] >> 4;
    u64 d[4];
    unsigned char bw = 0;
    for (int i = 0; i < 4; ++i)
        bw = SubB(bw, t[i], kP[i], &d[i]);
    Select(t, d, MaskIf((top | (u64)(bw ^ 1)) & 1));
    Copy(r, t);
}

// A table entry in lanes: X, Y, Z, 0.
struct alignas(32) Entry {
    u64 l[5][4];
};

bool MulPointIfmaImpl(const u8 *k, const u8 *P, u8 *XY)
{
    // Every scalar the library passes is below n. Above it the sum could
    // meet a point equal to the one added, which these formulas leave out.
    if (!Sm2BelowOrder(k))
        return MulPointImpl(k, P, XY);
    constexpr int kW = 5, kWindows = 52, kEntries = kPointMultiples;
    // P, 2P, ..., 16P as on the mulx path, then into lanes.
    Jac tab[kEntries];
    if (!PointMultiples(P, tab))
        return false;
    Entry vt[kEntries];
    for (int j = 0; j < kEntries; ++j) {
        u64 c[3][5];
        ToLimbs52(c[0], tab[j].x);
        ToLimbs52(c[1], tab[j].y);
        ToLimbs52(c[2], tab[j].z);
        F e;
        for (int i = 0; i < 5; ++i)
            e.l[i] =
                _mm256_set_epi64x(0, (long long)c[2][i], (long long)c[1][i], (long long)c[0][i]);
        FoldNorm(e);
        for (int i = 0; i < 5; ++i)
            _mm256_store_si256(reinterpret_cast<V *>(vt[j].l[i]), e.l[i]);
    }
    unsigned mag[kWindows], neg[kWindows];
    Recode(k, kW, kWindows, mag, neg);
    const V yLane = _mm256_set_epi64x(0, 0, -1, 0);
    // (mag - 1) P, negated where neg; all zero for mag = 0.
    auto lookup = [&](int w) {
        F q;
        for (int i = 0; i < 5; ++i)
            q.l[i] = _mm256_setzero_si256();
        const V want = Bc(mag[w]);
        for (int j = 0; j < kEntries; ++j) {
            const V hit = _mm256_cmpeq_epi64(want, Bc((u64)j + 1));
            for (int i = 0; i < 5; ++i)
                q.l[i] = _mm256_or_si256(
                    q.l[i], _mm256_and_si256(
                                hit, _mm256_load_si256(reinterpret_cast<const V *>(vt[j].l[i]))));
        }
        F n;
        for (int i = 0; i < 5; ++i)
            n.l[i] = Sub64(Bc(kBias[i]), q.l[i]);
        FoldNorm(n);
        const V flip = _mm256_and_si256(yLane, Sub64(_mm256_setzero_si256(), Bc(neg[w] & 1)));
        for (int i = 0; i < 5; ++i)
            q.l[i] = _mm256_blendv_epi8(q.l[i], n.l[i], flip);
        return q;
    };
    F acc = lookup(kWindows - 1);
    V accInf = _mm256_cmpeq_epi64(Bc(mag[kWindows - 1]), _mm256_setzero_si256());
    DblState s;
    for (int w = kWindows - 2; w >= 0; --w) {
        DblFirst(acc, &s);
        for (int d = 1; d < kW; ++d)
            DblStep(&s);
        const F q = lookup(w);
        const V qInf = _mm256_cmpeq_epi64(Bc(mag[w]), _mm256_setzero_si256());
        acc = AddPoints(StateToPoint(s), q, accInf, qInf);
        accInf = _mm256_and_si256(accInf, qInf);
    }
    // Back to the mulx path's form; Z = 0 where the sum is at infinity.
    for (int i = 0; i < 5; ++i)
        acc.l[i] = _mm256_andnot_si256(accInf, acc.l[i]);
    alignas(32) u64 lanes[5][4];
    for (int i = 0; i < 5; ++i)
        _mm256_store_si256(reinterpret_cast<V *>(lanes[i]), acc.l[i]);
    Jac out;
    u64 c[5];
    u64 *coords[3] = {out.x, out.y, out.z};
    for (int lane = 0; lane < 3; ++lane) {
        for (int i = 0; i < 5; ++i)
            c[i] = lanes[i][lane];
        FromLimbs52(coords[lane], c);
    }
    const bool ok = ToAffineBytes(&out, XY);
    KoMemSafeClear(&out, sizeof out);
    KoMemSafeClear(lanes, sizeof lanes);
    KoMemSafeClear(&acc, sizeof acc);
    KoMemSafeClear(&s, sizeof s);
    KoMemSafeClear(mag, sizeof mag);
    KoMemSafeClear(neg, sizeof neg);
    KoMemSafeClear(tab, sizeof tab);
    KoMemSafeClear(vt, sizeof vt);
    return ok;
}

} // namespace
} // namespace ifma
} // namespace ko_asym

const ko_asym::Sm2Ops *ko_asym::Sm2IfmaOps()
{
    // The mulx path's own code for everything but the variable-point product.
    static const Sm2Ops ops = [] {
        Sm2Ops o = *Sm2MulxOps();
        o.mulPoint = ifma::MulPointIfmaImpl;
        return o;
    }();
    return &ops;
}
#else
const ko_asym::Sm2Ops *ko_asym::Sm2IfmaOps() { return nullptr; }
#endif
