// Point arithmetic on the SM2 curve over a 4x64-bit Montgomery field of our
// own: constant-time products for secret scalars, a fixed-base table for
// multiples of the generator, a variable-time double product for
// verification (public inputs only). Points travel as X||Y, 32 bytes each.
#pragma once

#include <ko/base.h>

namespace ko_asym {

// Which field code runs: the product with mulx/adx where the processor has
// them, else the portable one. Tests force one path or the other.
enum class Sm2Path { Auto, Portable, Mulx };
// false (and nothing changes) when the processor lacks the path.
bool Sm2UsePath(Sm2Path path);
bool Sm2MulxAvailable();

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
// infinity. Spares the inversion of a full product.
int Sm2MatchDouble(const u8 s[32], const u8 t[32], const u8 P[64], const u8 *xs, int count);
// k_i G for count scalars (32 bytes each, at most kSm2BatchMax) with one
// shared inversion, constant time in the scalars; false when a product is
// the point at infinity.
bool Sm2MulBaseBatch(const u8 *ks, u8 *XYs, int count);
// A fresh nonce k in [1, n - 1] from the private random generator, and
// k G; each is handed out once, and a forked child never gets one its
// parent made. false when the generator fails.
bool Sm2DrawNonce(u8 k[32], u8 kG[64]);
// P + Q; 0 when either is off the curve, 1 for the point at infinity
// (nothing written), 2 with the sum in XY.
int Sm2AddPoints(const u8 P[64], const u8 Q[64], u8 XY[64]);

// ---- Shared between the field paths ----

constexpr int kSm2BatchMax = 32;

struct Sm2Affine {
    u64 x[4], y[4]; // Montgomery form
};
// Fixed-base windows of six bits: win[i][j] = (j + 1) 2^(6 i) G.
constexpr int kSm2CombWindows = 43;
constexpr int kSm2CombEntries = 32;
// Odd multiples G, 3G, ..., 127G for the verification's double product.
constexpr int kSm2OddG = 64;
struct Sm2Tables {
    Sm2Affine comb[kSm2CombWindows][kSm2CombEntries];
    Sm2Affine oddG[kSm2OddG];
};
const Sm2Tables &Sm2GetTables();
// Frees the tables; the next use builds them again. Only when nothing uses
// them any more (the library being unloaded).
void Sm2ReleaseTables();

enum class Sm2FieldOp { Mul, Sqr, Add, Sub, Half };
struct Sm2Ops {
    bool (*onCurve)(const u8 *XY);
    bool (*mulBase)(const u8 *k, u8 *XY);
    bool (*mulPoint)(const u8 *k, const u8 *P, u8 *XY);
    bool (*mulDouble)(const u8 *s, const u8 *t, const u8 *P, u8 *XY);
    int (*add)(const u8 *P, const u8 *Q, u8 *XY);
    void (*buildTables)(Sm2Tables *tables);
    int (*matchDouble)(const u8 *s, const u8 *t, const u8 *P, const u8 *xs, int count);
    // One field operation on fully reduced limbs, for the tests: the
    // Montgomery product and square, sum, difference and half.
    void (*field)(Sm2FieldOp op, u64 *r, const u64 *a, const u64 *b);
    bool (*mulBaseBatch)(const u8 *ks, u8 *XYs, int count);
};
const Sm2Ops *Sm2PortableOps();
const Sm2Ops *Sm2MulxOps(); // nullptr where the path is not built

} // namespace ko_asym
