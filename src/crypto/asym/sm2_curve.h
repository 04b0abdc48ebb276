// Point arithmetic on the SM2 curve over a 4x64-bit Montgomery field of our
// own: constant-time products for secret scalars, a fixed-base table for
// multiples of the generator, a variable-time double product for
// verification (public inputs only). Points travel as X||Y, 32 bytes each.
#pragma once

#include <ko/base.h>

namespace ko_asym {

// Which field code runs: the product with mulx/adx (and lookups with AVX2)
// where the processor has them, else the portable one; where it also has
// AVX-512 IFMA, products of a variable point run on vectors (Ifma). Tests
// force one path or another.
enum class Sm2Path { Auto, Portable, Mulx, Ifma };
// false (and nothing changes) when the processor lacks the path.
bool Sm2UsePath(Sm2Path path);
bool Sm2MulxAvailable();
bool Sm2IfmaAvailable();

// Coordinates below p and on the curve.
bool Sm2OnCurve(const u8 XY[64]);
// k G, constant time in k; false when the product is the point at infinity.
bool Sm2MulBase(const u8 k[32], u8 XY[64]);
// k P, constant time in k; false when P is not on the curve or the product
// is the point at infinity.
bool Sm2MulPoint(const u8 k[32], const u8 P[64], u8 XY[64]);
// s G + t P in variable time, for public values only; false as above.
bool Sm2MulDouble(const u8 s[32], const u8 t[32], const u8 P[64], u8 XY[64]);
// Whether the x coordinate of s G + t P is one of count candidates (32
// bytes each), in variable time; -1 for P off the curve or the point at
// infinity. Spares the inversion of a full product. P is a public key:
// the comb of a key used again and again is made and used, as for
// Sm2MulKey.
int Sm2MatchDouble(const u8 s[32], const u8 t[32], const u8 P[64], const u8 *xs, int count);
// k_i G for count scalars (32 bytes each, at most kSm2BatchMax) with one
// shared inversion, constant time in the scalars; false when a product is
// the point at infinity.
bool Sm2MulBaseBatch(const u8 *ks, u8 *XYs, int count);
// A fresh nonce k in [1, n - 1] from the private random generator, and
// k G; each is handed out once, and a forked child never gets one its
// parent made. false when the generator fails.
bool Sm2DrawNonce(u8 k[32], u8 kG[64]);
// a b mod n, the group order, for a and b below n; constant time.
void Sm2OrderMul(const u8 a[32], const u8 b[32], u8 out[32]);
// k < n; constant time.
bool Sm2BelowOrder(const u8 k[32]);
// Whether d is an SM2 private key: 1 <= d <= n - 2; constant time.
bool Sm2KeyUsable(const u8 d[32]);
// The SM2 signature r||s of the value e with the key d, u = (1 + d)^-1 mod
// n, a nonce from the pool; KO_R_OK or KO_R_RANDOM_FAILED.
u32 Sm2SignDigest(const u8 d[32], const u8 u[32], const u8 e[32], u8 rs[64]);
// k P for the public key P of a recipient, as Sm2MulPoint. A key used
// again and again gets a comb of its own (kept for a few recent keys, made
// on a key's second use), which spares the doublings: the products and
// verifications with the key after that cost about a third.
bool Sm2MulKey(const u8 k[32], const u8 P[64], u8 XY[64]);
// Whether a comb of P is kept (for the tests).
bool Sm2KeyCombKept(const u8 P[64]);
// P + Q; 0 when either is off the curve, 1 for the point at infinity
// (nothing written), 2 with the sum in XY.
int Sm2AddPoints(const u8 P[64], const u8 Q[64], u8 XY[64]);

// ---- Shared between the field paths ----

// 32 big-endian bytes to four little-endian 64-bit limbs, and back.
inline void Sm2LimbsFromBytes(u64 r[4], const u8 *b)
{
    for (int i = 0; i < 4; ++i) {
        u64 v = 0;
        for (int j = 0; j < 8; ++j)
            v = (v << 8) | b[8 * (3 - i) + j];
        r[i] = v;
    }
}
inline void Sm2LimbsToBytes(u8 *b, const u64 a[4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            b[8 * (3 - i) + j] = (u8)(a[i] >> (56 - 8 * j));
}

constexpr int kSm2BatchMax = 32;

struct Sm2Affine {
    u64 x[4], y[4]; // Montgomery form
};
// Fixed-base windows of six bits: win[i][j] = (j + 1) 2^(6 i) G.
constexpr int kSm2CombWindows = 43;
constexpr int kSm2CombEntries = 32;
// Odd multiples G, 3G, ..., 127G for the verification's double product.
constexpr int kSm2OddG = 64;
// The comb of a point B: w[i][j] = (j + 1) 2^(6 i) B.
struct Sm2Comb {
    Sm2Affine w[kSm2CombWindows][kSm2CombEntries];
};
struct Sm2Tables {
    Sm2Comb comb;
    Sm2Affine oddG[kSm2OddG];
};
const Sm2Tables &Sm2GetTables();
// Frees the tables; the next use builds them again. Only when nothing uses
// them any more (the library being unloaded).
void Sm2ReleaseTables();
// Frees the Za cache of recently used keys, likewise.
void Sm2ReleaseZas();

enum class Sm2FieldOp { Mul, Sqr, Add, Sub, Half, Inv, Triple };
struct Sm2Ops {
    bool (*onCurve)(const u8 *XY);
    bool (*mulBase)(const u8 *k, u8 *XY);
    bool (*mulPoint)(const u8 *k, const u8 *P, u8 *XY);
    bool (*mulDouble)(const u8 *s, const u8 *t, const u8 *P, u8 *XY);
    int (*add)(const u8 *P, const u8 *Q, u8 *XY);
    void (*buildTables)(Sm2Tables *tables);
    int (*matchDouble)(const u8 *s, const u8 *t, const u8 *P, const u8 *xs, int count);
    // One field operation on fully reduced limbs, for the tests: the
    // Montgomery product and square, sum, difference, half, inverse (of the
    // value a R^-1: R^2 / a; zero for zero) and triple.
    void (*field)(Sm2FieldOp op, u64 *r, const u64 *a, const u64 *b);
    bool (*mulBaseBatch)(const u8 *ks, u8 *XYs, int count);
    // The comb of B (false when B is off the curve); k B from it, constant
    // time in k; whether the x of s G + t P is a candidate, from P's comb.
    bool (*buildComb)(const u8 *B, Sm2Comb *comb);
    bool (*mulComb)(const u8 *k, const Sm2Comb *comb, u8 *XY);
    int (*matchComb)(const u8 *s, const u8 *t, const Sm2Comb *combP, const u8 *xs, int count);
};
const Sm2Ops *Sm2PortableOps();
const Sm2Ops *Sm2MulxOps(); // nullptr where the path is not built
const Sm2Ops *Sm2IfmaOps(); // likewise; call only where Sm2IfmaAvailable()

} // namespace ko_asym
