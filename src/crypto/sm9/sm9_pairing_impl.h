/* Points of E(Fq) (G1) and of the twist E'(Fq2): y^2 = x^3 + 5u (G2), the
 * R-ate pairing of SM9 and the group GT. Points are kept in Jacobian
 * coordinates while computing; nothing here allocates.
 *
 * Built once per field path, each time in a namespace of its own
 * (KO_SM9_NS); KO_SM9_MULX selects the mulx/adx product. Both paths keep
 * values in the same Montgomery form, so their results mix freely. */
#include "sm9_ops.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

namespace ko {
namespace sm9 {
namespace KO_SM9_NS {
namespace {

/* ---- one set of point formulas for Fq and Fq2 ---- */

inline void f_add(Fp &r, const Fp &a, const Fp &b) { fp_add(r, a, b); }
inline void f_sub(Fp &r, const Fp &a, const Fp &b) { fp_sub(r, a, b); }
inline void f_dbl(Fp &r, const Fp &a) { fp_dbl(r, a); }
inline void f_mul(Fp &r, const Fp &a, const Fp &b) { fp_mul(r, a, b); }
inline void f_sqr(Fp &r, const Fp &a) { fp_sqr(r, a); }
inline void f_inv(Fp &r, const Fp &a) { fp_inv(r, a); }
inline void f_one(Fp &r) { fp_one(r); }
inline void f_zero(Fp &r) { fp_zero(r); }
inline u64 f_zero_mask(const Fp &a) { return fp_is_zero_mask(a); }
[[maybe_unused]] inline bool f_eq(const Fp &a, const Fp &b) { return fp_eq(a, b); }
inline void f_select(Fp &r, const Fp &a, const Fp &b, u64 m) { fp_select(r, a, b, m); }

inline void f_add(Fp2 &r, const Fp2 &a, const Fp2 &b) { fp2_add(r, a, b); }
inline void f_sub(Fp2 &r, const Fp2 &a, const Fp2 &b) { fp2_sub(r, a, b); }
inline void f_dbl(Fp2 &r, const Fp2 &a) { fp2_dbl(r, a); }
inline void f_mul(Fp2 &r, const Fp2 &a, const Fp2 &b) { fp2_mul(r, a, b); }
inline void f_sqr(Fp2 &r, const Fp2 &a) { fp2_sqr(r, a); }
inline void f_inv(Fp2 &r, const Fp2 &a) { fp2_inv(r, a); }
inline void f_one(Fp2 &r) { fp2_one(r); }
inline void f_zero(Fp2 &r) { fp2_zero(r); }
inline u64 f_zero_mask(const Fp2 &a) { return fp2_is_zero_mask(a); }
inline bool f_eq(const Fp2 &a, const Fp2 &b) { return fp2_eq(a, b); }
inline void f_select(Fp2 &r, const Fp2 &a, const Fp2 &b, u64 m) { fp2_select(r, a, b, m); }

template <class F>
struct Jac {
    F x, y, z; /* (x/z^2, y/z^3); z = 0 is the point at infinity */
};

template <class F>
inline void JacSelect(Jac<F> &r, const Jac<F> &a, const Jac<F> &b, u64 mask)
{
    f_select(r.x, a.x, b.x, mask);
    f_select(r.y, a.y, b.y, mask);
    f_select(r.z, a.z, b.z, mask);
}

template <class F>
inline void JacFromAff(Jac<F> &r, const F &x, const F &y)
{
    r.x = x;
    r.y = y;
    f_one(r.z);
}

/* r = 2p (a = 0); infinity stays infinity since z3 = 2yz. */
template <class F>
inline void JacDbl(Jac<F> &r, const Jac<F> &p)
{
    F A, B, C, D, E, t;
    f_sqr(A, p.x);
    f_sqr(B, p.y);
    f_sqr(C, B);
    f_add(D, p.x, B);
    f_sqr(D, D);
    f_sub(D, D, A);
    f_sub(D, D, C);
    f_dbl(D, D);
    f_dbl(E, A);
    f_add(E, E, A);
    F z3;
    f_mul(z3, p.y, p.z);
    f_dbl(z3, z3);
    f_sqr(t, E); /* F */
    F x3;
    f_dbl(x3, D);
    f_sub(x3, t, x3);
    F y3;
    f_sub(y3, D, x3);
    f_mul(y3, E, y3);
    f_dbl(C, C);
    f_dbl(C, C);
    f_dbl(C, C);
    f_sub(y3, y3, C);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

/* r = p + q for p != +-q and neither at infinity (the caller makes sure).
 * h (the x difference) and rr (the y difference) come back for the callers
 * that need to tell the exceptional cases apart. */
template <class F>
inline void JacAddRaw(Jac<F> &r, const Jac<F> &p, const Jac<F> &q, F *hOut = nullptr,
                      F *rOut = nullptr)
{
    F z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    f_sqr(z1z1, p.z);
    f_sqr(z2z2, q.z);
    f_mul(u1, p.x, z2z2);
    f_mul(u2, q.x, z1z1);
    f_mul(s1, p.y, q.z);
    f_mul(s1, s1, z2z2);
    f_mul(s2, q.y, p.z);
    f_mul(s2, s2, z1z1);
    f_sub(h, u2, u1);
    f_sub(rr, s2, s1);
    if (hOut)
        *hOut = h;
    if (rOut)
        *rOut = rr;
    f_dbl(i, h);
    f_sqr(i, i);
    f_mul(j, h, i);
    f_dbl(rr, rr);
    f_mul(v, u1, i);
    F x3, y3, z3;
    f_sqr(x3, rr);
    f_sub(x3, x3, j);
    f_dbl(t, v);
    f_sub(x3, x3, t);
    f_sub(y3, v, x3);
    f_mul(y3, rr, y3);
    f_mul(t, s1, j);
    f_dbl(t, t);
    f_sub(y3, y3, t);
    f_add(z3, p.z, q.z);
    f_sqr(z3, z3);
    f_sub(z3, z3, z1z1);
    f_sub(z3, z3, z2z2);
    f_mul(z3, z3, h);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

/* Complete addition for public points (branches on the exceptional cases). */
template <class F>
inline void JacAdd(Jac<F> &r, const Jac<F> &p, const Jac<F> &q)
{
    if (f_zero_mask(p.z)) {
        r = q;
        return;
    }
    if (f_zero_mask(q.z)) {
        r = p;
        return;
    }
    F h, rr;
    Jac<F> s;
    JacAddRaw(s, p, q, &h, &rr);
    if (f_zero_mask(h)) {
        if (f_zero_mask(rr))
            JacDbl(r, p);
        else
            f_zero(r.z), f_one(r.x), f_one(r.y);
        return;
    }
    r = s;
}

/* p == q for Jacobian points (public values). */
template <class F>
inline bool JacEq(const Jac<F> &p, const Jac<F> &q)
{
    const bool pInf = f_zero_mask(p.z) != 0, qInf = f_zero_mask(q.z) != 0;
    if (pInf || qInf)
        return pInf == qInf;
    F z1z1, z2z2, a, b;
    f_sqr(z1z1, p.z);
    f_sqr(z2z2, q.z);
    f_mul(a, p.x, z2z2);
    f_mul(b, q.x, z1z1);
    if (!f_eq(a, b))
        return false;
    f_mul(a, p.y, z2z2);
    f_mul(a, a, q.z);
    f_mul(b, q.y, z1z1);
    f_mul(b, b, p.z);
    return f_eq(a, b);
}

template <class F>
inline bool JacToAff(F &x, F &y, const Jac<F> &p)
{
    if (f_zero_mask(p.z))
        return false;
    F zi, zi2;
    f_inv(zi, p.z);
    f_sqr(zi2, zi);
    f_mul(x, p.x, zi2);
    f_mul(zi2, zi2, zi);
    f_mul(y, p.y, zi2);
    return true;
}

/* k*P, 4-bit fixed window, constant time for k < N: the table is read by
 * masks, every window runs the same formulas, and the exceptional cases of
 * the raw addition cannot occur (R = 16k'P with 16k' + d <= k < N). */
template <class F>
inline void JacMulCt(Jac<F> &r, const F &px, const F &py, const u8 k[32])
{
    Jac<F> table[16];
    f_one(table[0].x);
    f_one(table[0].y);
    f_zero(table[0].z);
    JacFromAff(table[1], px, py);
    for (int i = 2; i < 16; ++i) {
        if (i % 2 == 0)
            JacDbl(table[i], table[i / 2]);
        else
            JacAddRaw(table[i], table[i - 1], table[1]);
    }
    Jac<F> acc = table[0];
    for (int i = 0; i < 64; ++i) {
        const unsigned d = (k[i / 2] >> ((i % 2) ? 0 : 4)) & 0x0F;
        for (int j = 0; j < 4; ++j)
            JacDbl(acc, acc);
        Jac<F> t = table[0];
        for (unsigned e = 1; e < 16; ++e) {
            u64 m = (u64)0 - (u64)(((d ^ e) - 1) >> 31 & 1); /* d == e */
            JacSelect(t, t, table[e], m);
        }
        Jac<F> sum;
        JacAddRaw(sum, acc, t);
        const u64 accInf = f_zero_mask(acc.z);
        const u64 dZero = (u64)0 - (u64)((d - 1) >> 31 & 1);
        JacSelect(sum, sum, t, accInf);  /* 0 + T = T */
        JacSelect(acc, sum, acc, dZero); /* R + 0 = R */
    }
    r = acc;
}

/* The non-adjacent form of t = 0x600000000058F98A: t = pos - neg. */
const u64 kTNafPos = 0x800000000081020aULL, kTNafNeg = 0x2000000000280880ULL;

/* t*P on the twist over the non-adjacent form of t (public scalar). */
inline void TwistMulT(Jac<Fp2> &r, const Jac<Fp2> &p)
{
    Jac<Fp2> neg = p, acc = p;
    fp2_neg(neg.y, neg.y);
    for (int i = 62; i >= 0; --i) {
        JacDbl(acc, acc);
        if ((kTNafPos >> i) & 1)
            JacAdd(acc, acc, p);
        else if ((kTNafNeg >> i) & 1)
            JacAdd(acc, acc, neg);
    }
    r = acc;
}
/* The Miller loop runs over 6t + 2, t = 0x600000000058F98A the BN parameter. */
const u64 kLoopHi = 0x2; /* 6t + 2 = 0x2_400000000215d93e */
const u64 kLoopLo = 0x400000000215d93eULL;

struct Consts {
    G1Aff p1;
    G2Aff p2;
    Fp b1;        /* 5 */
    Fp2 b2;       /* 5u */
    Fp2 gamma[6]; /* X^i, X = u^((q-1)/6): the Frobenius of w^i */
    Fp2 twist2;   /* X^-2 */
    Fp2 twist3;   /* X^-3 */
    Fp2 unused;
};

Fp FpFromHex(const char *hex)
{
    u8 b[32];
    for (int i = 0; i < 32; ++i) {
        auto nib = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        b[i] = (u8)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
    Fp r;
    fp_from_bytes(r, b);
    return r;
}

void Fp2Pow(Fp2 &r, const Fp2 &a, const u64 e[4])
{
    Fp2 acc;
    fp2_one(acc);
    for (int i = 255; i >= 0; --i) {
        fp2_sqr(acc, acc);
        if ((e[i / 64] >> (i % 64)) & 1)
            fp2_mul(acc, acc, a);
    }
    r = acc;
}

Consts MakeConsts()
{
    Consts c;
    c.p1.x = FpFromHex("93DE051D62BF718FF5ED0704487D01D6E1E4086909DC3280E8C4E4817C66DDDD");
    c.p1.y = FpFromHex("21FE8DDA4F21E607631065125C395BBC1C1C00CBFA6024350C464CD70A3EA616");
    c.p2.x.b = FpFromHex("85AEF3D078640C98597B6027B441A01FF1DD2C190F5E93C454806C11D8806141");
    c.p2.x.a = FpFromHex("3722755292130B08D2AAB97FD34EC120EE265948D19C17ABF9B7213BAF82D65B");
    c.p2.y.b = FpFromHex("17509B092E845C1266BA0D262CBEE6ED0736A96FA347C8BD856DC76B84EBEB96");
    c.p2.y.a = FpFromHex("A7CF28D519BE3DA65F3170153D278FF247EFBA98A71A08116215BBA5C999A7C7");
    Fp one = kOne;
    fp_add(c.b1, one, one);
    fp_add(c.b1, c.b1, c.b1);
    fp_add(c.b1, c.b1, one);
    fp_zero(c.b2.a);
    c.b2.b = c.b1;
    static const u64 e6[4] = {0xa63d4486a5e2e0eaULL, 0xdafdc3372f147d24ULL, 0xf9009c8d5397cbe0ULL,
                              0x1e60000000709bd2ULL}; /* (q-1)/6 */
    Fp2 u;
    fp_zero(u.a);
    u.b = kOne;
    Fp2 X;
    Fp2Pow(X, u, e6);
    fp2_one(c.gamma[0]);
    for (int i = 1; i < 6; ++i)
        fp2_mul(c.gamma[i], c.gamma[i - 1], X);
    Fp2 xi;
    fp2_inv(xi, X);
    fp2_sqr(c.twist2, xi);
    fp2_mul(c.twist3, c.twist2, xi);
    fp2_zero(c.unused);
    return c;
}

const Consts &K()
{
    static const Consts c = MakeConsts();
    return c;
}

/* ---- Miller loop ---- */

/* A line value in the sparse shape l0 + l1*v + l2*w^2 (l0, l1, l2 in Fq2):
 * the line through points of the twist, evaluated at P and scaled by a
 * factor of Fq2 (which the final exponentiation removes). */
struct Line {
    Fp2 l0, l1, l2;
};

/* T = 2T and the tangent at T. */
inline void DblStep(Jac<Fp2> &T, Line &l, const Fp &xP, const Fp &yP)
{
    Fp2 A, B, C, D, E, F, ZZ, t;
    fp2_sqr(A, T.x);
    fp2_sqr(B, T.y);
    fp2_sqr(C, B);
    fp2_add(D, T.x, B);
    fp2_sqr(D, D);
    fp2_sub(D, D, A);
    fp2_sub(D, D, C);
    fp2_dbl(D, D);
    fp2_dbl(E, A);
    fp2_add(E, E, A);
    fp2_sqr(F, E);
    fp2_sqr(ZZ, T.z);
    /* line: l0 = E*X - 2B, l1 = Z3*ZZ*yP, l2 = -E*ZZ*xP */
    fp2_mul(l.l0, E, T.x);
    fp2_dbl(t, B);
    fp2_sub(l.l0, l.l0, t);
    Fp2 z3;
    fp2_mul(z3, T.y, T.z);
    fp2_dbl(z3, z3);
    fp2_mul(l.l1, z3, ZZ);
    fp2_mul_fp(l.l1, l.l1, yP);
    fp2_mul(l.l2, E, ZZ);
    fp2_mul_fp(l.l2, l.l2, xP);
    fp2_neg(l.l2, l.l2);
    /* point */
    Fp2 x3, y3;
    fp2_dbl(t, D);
    fp2_sub(x3, F, t);
    fp2_sub(y3, D, x3);
    fp2_mul(y3, E, y3);
    fp2_dbl(C, C);
    fp2_dbl(C, C);
    fp2_dbl(C, C);
    fp2_sub(y3, y3, C);
    T.x = x3;
    T.y = y3;
    T.z = z3;
}

/* T = T + Q (Q affine) and the line through T and Q. */
inline void AddStep(Jac<Fp2> &T, Line &l, const G2Aff &Q, const Fp &xP, const Fp &yP)
{
    Fp2 ZZ, U2, S2, H, R, HH, HHH, V, t;
    fp2_sqr(ZZ, T.z);
    fp2_mul(U2, Q.x, ZZ);
    fp2_mul(S2, Q.y, T.z);
    fp2_mul(S2, S2, ZZ);
    fp2_sub(H, U2, T.x);
    fp2_sub(R, S2, T.y);
    fp2_sqr(HH, H);
    fp2_mul(HHH, H, HH);
    fp2_mul(V, T.x, HH);
    Fp2 x3, y3, z3;
    fp2_sqr(x3, R);
    fp2_sub(x3, x3, HHH);
    fp2_dbl(t, V);
    fp2_sub(x3, x3, t);
    fp2_sub(y3, V, x3);
    fp2_mul(y3, R, y3);
    fp2_mul(t, T.y, HHH);
    fp2_sub(y3, y3, t);
    fp2_mul(z3, T.z, H);
    /* line: l0 = R*xQ - yQ*Z3, l1 = Z3*yP, l2 = -R*xP */
    fp2_mul(l.l0, R, Q.x);
    fp2_mul(t, Q.y, z3);
    fp2_sub(l.l0, l.l0, t);
    fp2_mul_fp(l.l1, z3, yP);
    fp2_mul_fp(l.l2, R, xP);
    fp2_neg(l.l2, l.l2);
    T.x = x3;
    T.y = y3;
    T.z = z3;
}

/* f = f * (l0 + l1*v + l2*w^2): the sparse product of a line value. */
inline void MulLine(Fp12 &f, const Line &l)
{
    Fp4 A;
    A.a = l.l0;
    A.b = l.l1;
    Fp4 fa, fb, fc, t;
    fp4_mul(fa, f.a, A);
    fp4_mul(fb, f.b, A);
    fp4_mul(fc, f.c, A);
    /* + l2*w^2 * (a + b*w + c*w^2) = c*l2*v + a*l2*w^2 + b*l2*v*w... */
    fp4_mul_fp2(t, f.b, l.l2); /* b*w * l2*w^2 = b*l2*v */
    fp4_mul_v(t, t);
    fp4_add(fa, fa, t);
    fp4_mul_fp2(t, f.c, l.l2); /* c*w^2 * l2*w^2 = c*l2*v*w */
    fp4_mul_v(t, t);
    fp4_add(fb, fb, t);
    fp4_mul_fp2(t, f.a, l.l2); /* a * l2*w^2 */
    fp4_add(fc, fc, t);
    f.a = fa;
    f.b = fb;
    f.c = fc;
}

/* The Frobenius map on an affine twist point. */
inline void TwistFrob(G2Aff &r, const G2Aff &p)
{
    Fp2 t;
    fp2_conj(t, p.x);
    fp2_mul(r.x, t, K().twist2);
    fp2_conj(t, p.y);
    fp2_mul(r.y, t, K().twist3);
}

/* The same map on a Jacobian point: conjugation commutes with the
 * division by z^2 and z^3. */
inline void JacFrob(Jac<Fp2> &r, const Jac<Fp2> &p)
{
    Fp2 t;
    fp2_conj(t, p.x);
    fp2_mul(r.x, t, K().twist2);
    fp2_conj(t, p.y);
    fp2_mul(r.y, t, K().twist3);
    fp2_conj(r.z, p.z);
}

/* f^t in the cyclotomic subgroup, over the non-adjacent form of t (11
 * non-zero digits instead of 14 bits; a digit -1 costs a conjugation). */
inline void CycPowT(Fp12 &r, const Fp12 &x)
{
    Fp12 inv, acc = x;
    fp12_conj(inv, x);
    for (int i = 62; i >= 0; --i) {
        fp12_cyc_sqr(acc, acc);
        if ((kTNafPos >> i) & 1)
            fp12_mul(acc, acc, x);
        else if ((kTNafNeg >> i) & 1)
            fp12_mul(acc, acc, inv);
    }
    r = acc;
}

/* Multiples of a generator from a table built once: t[i][d - 1] = d 16^i G
 * in affine form, so k G is 64 mixed additions and no doubling. */
template <class F>
struct Aff {
    F x, y;
};
template <class F>
struct Comb {
    Aff<F> t[64][15];
};

/* r = p + q, q affine, neither at infinity and p != +-q (the caller makes
 * sure). */
template <class F>
inline void JacAddAff(Jac<F> &r, const Jac<F> &p, const Aff<F> &q)
{
    F z1z1, u2, s2, h, hh, i, j, rr, v, t;
    f_sqr(z1z1, p.z);
    f_mul(u2, q.x, z1z1);
    f_mul(s2, q.y, p.z);
    f_mul(s2, s2, z1z1);
    f_sub(h, u2, p.x);
    f_sqr(hh, h);
    f_dbl(i, hh);
    f_dbl(i, i);
    f_mul(j, h, i);
    f_sub(rr, s2, p.y);
    f_dbl(rr, rr);
    f_mul(v, p.x, i);
    F x3, y3, z3;
    f_sqr(x3, rr);
    f_sub(x3, x3, j);
    f_dbl(t, v);
    f_sub(x3, x3, t);
    f_sub(y3, v, x3);
    f_mul(y3, rr, y3);
    f_mul(t, p.y, j);
    f_dbl(t, t);
    f_sub(y3, y3, t);
    f_add(z3, p.z, h);
    f_sqr(z3, z3);
    f_sub(z3, z3, z1z1);
    f_sub(z3, z3, hh);
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

template <class F>
Comb<F> *BuildComb(const F &gx, const F &gy)
{
    Comb<F> *c = new Comb<F>;
    std::unique_ptr<Jac<F>[][15]> pts(new Jac<F>[64][15]);
    std::unique_ptr<F[]> prefix(new F[64 * 15]);
    Jac<F> base;
    JacFromAff(base, gx, gy);
    for (int i = 0; i < 64; ++i) {
        pts[i][0] = base;
        for (int d = 1; d < 15; ++d) {
            if (d % 2 == 1)
                JacDbl(pts[i][d], pts[i][d / 2]);
            else
                JacAddRaw(pts[i][d], pts[i][d - 1], base);
        }
        JacDbl(base, pts[i][7]); /* 16 times the window's base */
    }
    /* every z at once: one inversion and three products a point */
    const Jac<F> *flat = &pts[0][0];
    F acc;
    f_one(acc);
    for (int n = 0; n < 64 * 15; ++n) {
        prefix[n] = acc;
        f_mul(acc, acc, flat[n].z);
    }
    f_inv(acc, acc);
    for (int n = 64 * 15 - 1; n >= 0; --n) {
        F zi, zi2;
        f_mul(zi, acc, prefix[n]);
        f_mul(acc, acc, flat[n].z);
        f_sqr(zi2, zi);
        Aff<F> &a = c->t[n / 15][n % 15];
        f_mul(a.x, flat[n].x, zi2);
        f_mul(zi2, zi2, zi);
        f_mul(a.y, flat[n].y, zi2);
    }
    return c;
}

/* k G in constant time for k < N: the table is read by masks, and the
 * exceptional cases of the mixed addition cannot occur, as the sum so far is
 * m G with m < 16^i while the entry is d 16^i G, and m + d 16^i <= k < N. */
template <class F>
inline void CombMul(Jac<F> &r, const Comb<F> &c, const u8 k[32])
{
    Jac<F> acc;
    f_one(acc.x);
    f_one(acc.y);
    f_zero(acc.z);
    for (int i = 0; i < 64; ++i) {
        const unsigned d = (k[31 - i / 2] >> ((i % 2) ? 4 : 0)) & 0x0F;
        Aff<F> t = c.t[i][0];
        for (unsigned e = 2; e < 16; ++e) {
            const u64 m = (u64)0 - (u64)(((d ^ e) - 1) >> 31 & 1); /* d == e */
            f_select(t.x, t.x, c.t[i][e - 1].x, m);
            f_select(t.y, t.y, c.t[i][e - 1].y, m);
        }
        Jac<F> sum, tj;
        JacAddAff(sum, acc, t);
        JacFromAff(tj, t.x, t.y);
        const u64 accInf = f_zero_mask(acc.z);
        const u64 dZero = (u64)0 - (u64)((d - 1) >> 31 & 1);
        JacSelect(sum, sum, tj, accInf); /* 0 + T = T */
        JacSelect(acc, sum, acc, dZero); /* R + 0 = R */
    }
    r = acc;
}

/* Built on first use (a fraction of a millisecond); never freed, for late
 * callers at exit. */
const Comb<Fp> &G1Comb()
{
    static const Comb<Fp> *c = BuildComb(K().p1.x, K().p1.y);
    return *c;
}

const Comb<Fp2> &G2Comb()
{
    static const Comb<Fp2> *c = BuildComb(K().p2.x, K().p2.y);
    return *c;
}

} // namespace

const G1Aff &G1Generator() { return K().p1; }
const G2Aff &G2Generator() { return K().p2; }

bool G1OnCurve(const G1Aff &p)
{
    Fp l, r;
    fp_sqr(l, p.y);
    fp_sqr(r, p.x);
    fp_mul(r, r, p.x);
    fp_add(r, r, K().b1);
    return fp_eq(l, r);
}

bool G2OnCurve(const G2Aff &p)
{
    Fp2 l, r;
    fp2_sqr(l, p.y);
    fp2_sqr(r, p.x);
    fp2_mul(r, r, p.x);
    fp2_add(r, r, K().b2);
    return fp2_eq(l, r);
}

bool G1Decode(G1Aff &p, const u8 in[64])
{
    return fp_from_bytes(p.x, in) && fp_from_bytes(p.y, in + 32) && G1OnCurve(p);
}

void G1Encode(u8 out[64], const G1Aff &p)
{
    fp_to_bytes(out, p.x);
    fp_to_bytes(out + 32, p.y);
}

bool G2Decode(G2Aff &p, const u8 in[128])
{
    if (!fp_from_bytes(p.x.b, in) || !fp_from_bytes(p.x.a, in + 32) ||
        !fp_from_bytes(p.y.b, in + 64) || !fp_from_bytes(p.y.a, in + 96) || !G2OnCurve(p))
        return false;
    /* The twist has points outside the order-N subgroup. The Frobenius map
     * psi of the twist gives a test with one multiplication by the 63-bit t:
     * [t+1]P + psi([t]P) + psi^2([t]P) = psi^3([2t]P). The kernel of that
     * endomorphism meets the twist's points in exactly the order-N subgroup
     * (the gcd of its degree and the twist's order is N). */
    Jac<Fp2> jp, a, lhs, rhs, t;
    JacFromAff(jp, p.x, p.y);
    TwistMulT(a, jp);
    JacAdd(lhs, a, jp);
    JacFrob(t, a);
    JacAdd(lhs, lhs, t);
    JacFrob(t, t);
    JacAdd(lhs, lhs, t);
    JacDbl(rhs, a);
    JacFrob(rhs, rhs);
    JacFrob(rhs, rhs);
    JacFrob(rhs, rhs);
    return JacEq(lhs, rhs);
}

void G2Encode(u8 out[128], const G2Aff &p)
{
    fp_to_bytes(out, p.x.b);
    fp_to_bytes(out + 32, p.x.a);
    fp_to_bytes(out + 64, p.y.b);
    fp_to_bytes(out + 96, p.y.a);
}

/* Multiples of P1 and P2 (public points; whether p is one of them is no
 * secret) come from the generator's table. */
bool G1Mul(G1Aff &r, const G1Aff &p, const u8 k[32])
{
    Jac<Fp> j;
    if (fp_eq(p.x, K().p1.x) && fp_eq(p.y, K().p1.y))
        CombMul(j, G1Comb(), k);
    else
        JacMulCt(j, p.x, p.y, k);
    return JacToAff(r.x, r.y, j);
}

bool G2Mul(G2Aff &r, const G2Aff &p, const u8 k[32])
{
    Jac<Fp2> j;
    if (fp2_eq(p.x, K().p2.x) && fp2_eq(p.y, K().p2.y))
        CombMul(j, G2Comb(), k);
    else
        JacMulCt(j, p.x, p.y, k);
    return JacToAff(r.x, r.y, j);
}

bool G1Add(G1Aff &r, const G1Aff &a, const G1Aff &b)
{
    Jac<Fp> ja, jb, s;
    JacFromAff(ja, a.x, a.y);
    JacFromAff(jb, b.x, b.y);
    JacAdd(s, ja, jb);
    return JacToAff(r.x, r.y, s);
}

bool G2Add(G2Aff &r, const G2Aff &a, const G2Aff &b)
{
    Jac<Fp2> ja, jb, s;
    JacFromAff(ja, a.x, a.y);
    JacFromAff(jb, b.x, b.y);
    JacAdd(s, ja, jb);
    return JacToAff(r.x, r.y, s);
}

void Fp12Frob(Fp12 &r, const Fp12 &x)
{
    const Consts &c = K();
    /* coefficient of w^i: a.a (0), b.a (1), c.a (2), a.b (3), b.b (4), c.b (5) */
    Fp2 t;
    fp2_conj(r.a.a, x.a.a);
    fp2_conj(t, x.b.a);
    fp2_mul(r.b.a, t, c.gamma[1]);
    fp2_conj(t, x.c.a);
    fp2_mul(r.c.a, t, c.gamma[2]);
    fp2_conj(t, x.a.b);
    fp2_mul(r.a.b, t, c.gamma[3]);
    fp2_conj(t, x.b.b);
    fp2_mul(r.b.b, t, c.gamma[4]);
    fp2_conj(t, x.c.b);
    fp2_mul(r.c.b, t, c.gamma[5]);
}

bool MillerLoop(Fp12 &f, const G1Aff &p, const G2Aff &q)
{
    Jac<Fp2> T;
    JacFromAff(T, q.x, q.y);
    Line l;
    fp12_one(f);
    for (int i = 64; i >= 0; --i) {
        const u64 bit = i >= 64 ? (kLoopHi >> (i - 64)) & 1 : (kLoopLo >> i) & 1;
        fp12_sqr(f, f);
        DblStep(T, l, p.x, p.y);
        MulLine(f, l);
        if (bit) {
            AddStep(T, l, q, p.x, p.y);
            MulLine(f, l);
        }
    }
    G2Aff q1, q2;
    TwistFrob(q1, q);
    TwistFrob(q2, q1);
    fp2_neg(q2.y, q2.y);
    AddStep(T, l, q1, p.x, p.y);
    MulLine(f, l);
    AddStep(T, l, q2, p.x, p.y);
    MulLine(f, l);
    return !fp12_is_zero(f);
}

void FinalExp(Fp12 &r, const Fp12 &f0)
{
    /* easy part: f^((q^6 - 1)(q^2 + 1)) */
    Fp12 f, t;
    fp12_inv(t, f0);
    fp12_conj(f, f0);
    fp12_mul(f, f, t);
    Fp12Frob(t, f);
    Fp12Frob(t, t);
    fp12_mul(f, f, t);
    /* hard part: (q^4 - q^2 + 1)/N = l0 + l1 q + l2 q^2 + q^3 in base q,
     * with the addition chain of Scott et al. for BN curves */
    Fp12 fx, fx2, fx3, fp1, fp2, fp3, y0, y1, y2, y3, y4, y5, y6;
    CycPowT(fx, f);
    CycPowT(fx2, fx);
    CycPowT(fx3, fx2);
    Fp12Frob(fp1, f);
    Fp12Frob(fp2, fp1);
    Fp12Frob(fp3, fp2);
    fp12_mul(y0, fp1, fp2);
    fp12_mul(y0, y0, fp3);
    fp12_conj(y1, f);
    Fp12Frob(y2, fx2);
    Fp12Frob(y2, y2);
    Fp12Frob(y3, fx);
    fp12_conj(y3, y3);
    Fp12Frob(y4, fx2);
    fp12_mul(y4, y4, fx);
    fp12_conj(y4, y4);
    fp12_conj(y5, fx2);
    Fp12Frob(y6, fx3);
    fp12_mul(y6, y6, fx3);
    fp12_conj(y6, y6);

    Fp12 t0, t1;
    fp12_cyc_sqr(t0, y6);
    fp12_mul(t0, t0, y4);
    fp12_mul(t0, t0, y5);
    fp12_mul(t1, y3, y5);
    fp12_mul(t1, t1, t0);
    fp12_mul(t0, t0, y2);
    fp12_cyc_sqr(t1, t1);
    fp12_mul(t1, t1, t0);
    fp12_cyc_sqr(t1, t1);
    fp12_mul(t0, t1, y1);
    fp12_mul(t1, t1, y0);
    fp12_cyc_sqr(t0, t0);
    fp12_mul(r, t0, t1);
}

bool Pairing(Fp12 &r, const G1Aff &p, const G2Aff &q)
{
    Fp12 f;
    if (!MillerLoop(f, p, q))
        return false;
    FinalExp(r, f);
    return true;
}

bool GtMember(const Fp12 &w)
{
    if (fp12_is_zero(w))
        return false;
    /* In the cyclotomic subgroup of order q^4 - q^2 + 1: w^(q^4) * w = w^(q^2);
     * only then is the cyclotomic squaring below valid. */
    Fp12 w2, w4, t;
    Fp12Frob(w2, w);
    Fp12Frob(w2, w2);
    Fp12Frob(w4, w2);
    Fp12Frob(w4, w4);
    fp12_mul(t, w4, w);
    if (!fp12_eq(t, w2))
        return false;
    /* w^N = 1, tested with one power by t: w^(t+1) * frob(w^t) * frob^2(w^t)
     * = frob^3(w^(2t)). Within the cyclotomic subgroup that exponent,
     * (t+1) + tq + tq^2 - 2tq^3, shares with the group order exactly the
     * factor N, so only elements of GT pass. */
    Fp12 a, l, r;
    CycPowT(a, w);
    fp12_mul(l, a, w);
    Fp12Frob(t, a);
    fp12_mul(l, l, t);
    Fp12Frob(t, t);
    fp12_mul(l, l, t);
    fp12_cyc_sqr(r, a);
    Fp12Frob(r, r);
    Fp12Frob(r, r);
    Fp12Frob(r, r);
    return fp12_eq(l, r);
}

namespace {

/* Constant-time pick of table[d] out of 16. */
inline void TableSelect(Fp12 &t, const Fp12 table[16], unsigned d)
{
    t = table[0];
    for (unsigned e = 1; e < 16; ++e) {
        const u64 m = (u64)0 - (u64)(((d ^ e) - 1) >> 31 & 1);
        fp12_select(t, t, table[e], m);
    }
}

inline unsigned Nibble(const u8 *k, int i) { return (k[i / 2] >> ((i % 2) ? 0 : 4)) & 0x0F; }

/* k = k0 + k1 * (6t^2) with k0 < 6t^2, both written in 17 bytes: 6t^2 is q
 * modulo N, so g^k = g^k0 * frob(g)^k1 for g in GT. BN_div runs in time
 * independent of the value of k. */
bool SplitScalar(const u8 k[32], u8 k0[17], u8 k1[17])
{
    static const u8 kLambda[16] = {0xd8, 0x00, 0x00, 0x00, 0x01, 0x90, 0x62, 0xed,
                                   0x00, 0x00, 0xb9, 0x8b, 0x0c, 0xb2, 0x76, 0x58};
    BN_CTX *ctx = BN_CTX_secure_new();
    BIGNUM *x = BN_secure_new(), *lam = BN_bin2bn(kLambda, 16, nullptr), *q = BN_secure_new(),
           *rem = BN_secure_new();
    bool ok = ctx && x && lam && q && rem;
    if (ok) {
        BN_set_flags(x, BN_FLG_CONSTTIME);
        BN_set_flags(q, BN_FLG_CONSTTIME);
        BN_set_flags(rem, BN_FLG_CONSTTIME);
        ok = BN_bin2bn(k, 32, x) && BN_div(q, rem, x, lam, ctx) &&
             BN_bn2binpad(rem, k0, 17) == 17 && BN_bn2binpad(q, k1, 17) == 17;
    }
    BN_clear_free(x);
    BN_free(lam);
    BN_clear_free(q);
    BN_clear_free(rem);
    BN_CTX_free(ctx);
    return ok;
}

} // namespace

void GtPow(Fp12 &r, const Fp12 &g, const u8 k[32])
{
    Fp12 table[16], t;
    fp12_one(table[0]);
    table[1] = g;
    for (int i = 2; i < 16; ++i)
        fp12_mul(table[i], table[i - 1], g);
    Fp12 acc;
    fp12_one(acc);
    u8 k0[17], k1[17];
    if (SplitScalar(k, k0, k1)) {
        Fp12 frobTable[16];
        for (int i = 0; i < 16; ++i)
            Fp12Frob(frobTable[i], table[i]);
        for (int i = 0; i < 34; ++i) {
            for (int j = 0; j < 4; ++j)
                fp12_cyc_sqr(acc, acc);
            TableSelect(t, table, Nibble(k0, i));
            fp12_mul(acc, acc, t);
            TableSelect(t, frobTable, Nibble(k1, i));
            fp12_mul(acc, acc, t);
        }
        OPENSSL_cleanse(k0, sizeof k0);
        OPENSSL_cleanse(k1, sizeof k1);
        r = acc;
        return;
    }
    /* without the split (no memory for it): 256 squarings */
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 4; ++j)
            fp12_cyc_sqr(acc, acc);
        TableSelect(t, table, Nibble(k, i));
        fp12_mul(acc, acc, t);
    }
    r = acc;
}

namespace {

/* The width-5 non-adjacent form of a 17-byte big-endian number: digits odd
 * in -15..15 or 0, least significant first; returns the digit count. */
int Wnaf5(const u8 k[17], signed char digits[140])
{
    u64 v[3] = {0, 0, 0};
    for (int i = 0; i < 17; ++i) {
        const int bit = 8 * (16 - i);
        v[bit / 64] |= (u64)k[i] << (bit % 64);
    }
    int n = 0;
    while (v[0] | v[1] | v[2]) {
        int d = 0;
        if (v[0] & 1) {
            d = (int)(v[0] & 31);
            if (d >= 16)
                d -= 32;
            /* v -= d */
            unsigned char c = 0;
            if (d > 0) {
                v[0] = sbb(v[0], (u64)d, c);
                v[1] = sbb(v[1], 0, c);
                v[2] = sbb(v[2], 0, c);
            } else {
                v[0] = adc(v[0], (u64)-d, c);
                v[1] = adc(v[1], 0, c);
                v[2] = adc(v[2], 0, c);
            }
        }
        digits[n++] = (signed char)d;
        v[0] = v[0] >> 1 | v[1] << 63;
        v[1] = v[1] >> 1 | v[2] << 63;
        v[2] >>= 1;
    }
    return n;
}

} // namespace

/* g^k for a public k (a signature's h): the same split of k as GtPow, then
 * both halves at once over their signed windows, in variable time. */
void GtPowPublic(Fp12 &r, const Fp12 &g, const u8 k[32])
{
    u8 k0[17], k1[17];
    if (!SplitScalar(k, k0, k1)) {
        GtPow(r, g, k);
        return;
    }
    /* odd powers g, g^3, ..., g^15, their inverses, and the Frobenius
     * images of both */
    Fp12 odd[2][8], inv[2][8], g2;
    odd[0][0] = g;
    fp12_cyc_sqr(g2, g);
    for (int i = 1; i < 8; ++i)
        fp12_mul(odd[0][i], odd[0][i - 1], g2);
    for (int i = 0; i < 8; ++i) {
        Fp12Frob(odd[1][i], odd[0][i]);
        fp12_conj(inv[0][i], odd[0][i]);
        fp12_conj(inv[1][i], odd[1][i]);
    }
    signed char d[2][140];
    const int n0 = Wnaf5(k0, d[0]), n1 = Wnaf5(k1, d[1]);
    const int n = n0 > n1 ? n0 : n1;
    Fp12 acc;
    fp12_one(acc);
    bool one = true;
    for (int i = n - 1; i >= 0; --i) {
        if (!one)
            fp12_cyc_sqr(acc, acc);
        for (int h = 0; h < 2; ++h) {
            const int di = i < (h ? n1 : n0) ? d[h][i] : 0;
            if (di == 0)
                continue;
            const Fp12 &t = di > 0 ? odd[h][di / 2] : inv[h][-di / 2];
            if (one)
                acc = t;
            else
                fp12_mul(acc, acc, t);
            one = false;
        }
    }
    r = acc;
}

/* The twelve Fq coefficients in the order c.b.b, c.b.a, c.a.b, c.a.a,
 * b.b.b, ..., a.a.a: C before B before A, the v part before the constant
 * part, the u coefficient before the constant. */
static const Fp *GtCoeffs(const Fp12 &w, const Fp *out[12])
{
    const Fp4 *parts[3] = {&w.c, &w.b, &w.a};
    int n = 0;
    for (const Fp4 *p : parts) {
        out[n++] = &p->b.b;
        out[n++] = &p->b.a;
        out[n++] = &p->a.b;
        out[n++] = &p->a.a;
    }
    return out[0];
}

void GtEncode(u8 out[384], const Fp12 &w)
{
    const Fp *c[12];
    GtCoeffs(w, c);
    for (int i = 0; i < 12; ++i)
        fp_to_bytes(out + 32 * i, *c[i]);
}

const Sm9Ops kOps = {G1Generator, G2Generator, G1Decode, G1Encode, G2Decode, G2Encode,   G1OnCurve,
                     G2OnCurve,   G1Mul,       G2Mul,    G1Add,    G2Add,    Pairing,    MillerLoop,
                     FinalExp,    GtMember,    GtPow,    Fp12Frob, GtEncode, GtPowPublic};

} // namespace KO_SM9_NS
} // namespace sm9
} // namespace ko
