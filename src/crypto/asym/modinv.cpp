// Constant-time modular inversion by safegcd (Bernstein and Yang, "Fast
// constant-time gcd computation and modular inversion", 2019), in the
// variant with delta starting at 1/2, whose bound for 256-bit inputs is 590
// divsteps: ten batches of 59.
//
// Values are five signed 62-bit limbs: the lower four in [0, 2^62), the
// top one signed. Each batch runs 59 divsteps on the low 64 bits of f and g
// alone, which yields a 2x2 matrix (scaled by 2^62); the full f and g, and
// the Bezout coefficients d and e (kept in (-2m, m) by adding multiples of
// m), then go through that matrix once.
#include "modinv.h"

namespace ko_asym {
namespace {

typedef __int128 i128;

constexpr u64 kMask62 = ~0ull >> 2;
constexpr int kBatches = 10;

struct Signed62 {
    i64 v[5];
};

// [u v; q r] with f' 2^62 = u f + v g and g' 2^62 = q f + r g.
struct Trans {
    i64 u, v, q, r;
};

// 59 divsteps on the low bits of f (odd) and g from zeta = -(delta + 1/2),
// by masks alone; the new zeta. The matrix starts at 8 = 2^(62 - 59) so
// that it comes out scaled by 2^62, one limb's shift.
i64 Divsteps59(i64 zeta, u64 f, u64 g, Trans *t)
{
    u64 u = 8, v = 0, q = 0, r = 8;
    for (int i = 3; i < 62; ++i) {
        // Where g is odd: g += f, or g -= f with f and g swapped where
        // delta > 0 (zeta < 0); then g halves (the other row doubles).
        u64 c1 = (u64)(zeta >> 63);
        const u64 c2 = 0 - (g & 1);
        const u64 x = (f ^ c1) - c1, y = (u ^ c1) - c1, z = (v ^ c1) - c1;
        g += x & c2;
        q += y & c2;
        r += z & c2;
        c1 &= c2;
        zeta = (zeta ^ (i64)c1) - 1;
        f += g & c1;
        u += q & c1;
        v += r & c1;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t->u = (i64)u;
    t->v = (i64)v;
    t->q = (i64)q;
    t->r = (i64)r;
    return zeta;
}

// [f, g] = t [f, g] / 2^62, exact.
void UpdateFg(Signed62 *f, Signed62 *g, const Trans &t)
{
    i128 cf = (i128)t.u * f->v[0] + (i128)t.v * g->v[0];
    i128 cg = (i128)t.q * f->v[0] + (i128)t.r * g->v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        cf += (i128)t.u * f->v[i] + (i128)t.v * g->v[i];
        cg += (i128)t.q * f->v[i] + (i128)t.r * g->v[i];
        f->v[i - 1] = (i64)((u64)cf & kMask62);
        g->v[i - 1] = (i64)((u64)cg & kMask62);
        cf >>= 62;
        cg >>= 62;
    }
    f->v[4] = (i64)cf;
    g->v[4] = (i64)cg;
}

// [d, e] = (t [d, e] + m [md, me]) / 2^62, with md and me chosen so that
// the division is exact and d and e stay in (-2m, m).
void UpdateDe(Signed62 *d, Signed62 *e, const Trans &t, const ModInvModulus &mod)
{
    const i64 sd = d->v[4] >> 63, se = e->v[4] >> 63;
    // Plus [u, q] where d is negative and [v, r] where e is.
    i64 md = (t.u & sd) + (t.v & se);
    i64 me = (t.q & sd) + (t.r & se);
    i128 cd = (i128)t.u * d->v[0] + (i128)t.v * e->v[0];
    i128 ce = (i128)t.q * d->v[0] + (i128)t.r * e->v[0];
    // Less what makes the low 62 bits of the sums zero.
    md -= (i64)((mod.mInv62 * (u64)cd + (u64)md) & kMask62);
    me -= (i64)((mod.mInv62 * (u64)ce + (u64)me) & kMask62);
    cd += (i128)mod.m[0] * md;
    ce += (i128)mod.m[0] * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        cd += (i128)t.u * d->v[i] + (i128)t.v * e->v[i] + (i128)mod.m[i] * md;
        ce += (i128)t.q * d->v[i] + (i128)t.r * e->v[i] + (i128)mod.m[i] * me;
        d->v[i - 1] = (i64)((u64)cd & kMask62);
        e->v[i - 1] = (i64)((u64)ce & kMask62);
        cd >>= 62;
        ce >>= 62;
    }
    d->v[4] = (i64)cd;
    e->v[4] = (i64)ce;
}

// Limbs back into [0, 2^62) below a signed top.
void Carry(Signed62 *a)
{
    for (int i = 0; i < 4; ++i) {
        a->v[i + 1] += a->v[i] >> 62;
        a->v[i] &= (i64)kMask62;
    }
}

void AddModulusIfNegative(Signed62 *a, const ModInvModulus &mod)
{
    const i64 neg = a->v[4] >> 63;
    for (int i = 0; i < 5; ++i)
        a->v[i] += mod.m[i] & neg;
    Carry(a);
}

} // namespace

void ModInv256(u64 r[4], const u64 a[4], const ModInvModulus &mod)
{
    Signed62 d = {{0, 0, 0, 0, 0}}, e = {{1, 0, 0, 0, 0}};
    Signed62 f = {{mod.m[0], mod.m[1], mod.m[2], mod.m[3], mod.m[4]}};
    Signed62 g = {{(i64)(a[0] & kMask62), (i64)(((a[0] >> 62) | (a[1] << 2)) & kMask62),
                   (i64)(((a[1] >> 60) | (a[2] << 4)) & kMask62),
                   (i64)(((a[2] >> 58) | (a[3] << 6)) & kMask62), (i64)(a[3] >> 56)}};
    i64 zeta = -1; // delta = 1/2
    for (int i = 0; i < kBatches; ++i) {
        Trans t;
        zeta = Divsteps59(zeta, (u64)f.v[0], (u64)g.v[0], &t);
        UpdateDe(&d, &e, t, mod);
        UpdateFg(&f, &g, t);
    }
    // Now g = 0 and f = +-gcd = +-1 (f = +-m and d = 0 for a = 0), with
    // d f = a^-1: d, in (-2m, m), into [0, m) and negated where f is.
    AddModulusIfNegative(&d, mod);
    const i64 fNeg = f.v[4] >> 63;
    for (int i = 0; i < 5; ++i)
        d.v[i] = (d.v[i] ^ fNeg) - fNeg;
    Carry(&d);
    AddModulusIfNegative(&d, mod);
    const u64 *w = reinterpret_cast<const u64 *>(d.v);
    r[0] = w[0] | (w[1] << 62);
    r[1] = (w[1] >> 2) | (w[2] << 60);
    r[2] = (w[2] >> 4) | (w[3] << 58);
    r[3] = (w[3] >> 6) | (w[4] << 56);
}

} // namespace ko_asym
