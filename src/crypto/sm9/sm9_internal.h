/* Internal interface of the SM9 stack: curve points, the R-ate pairing, the
 * group GT, the SM3/KDF functions of the stack and the test seam. Nothing
 * here is exported from a deliverable. */
#pragma once

#include <ko/base.h>

#include "sm9_ops.h"

/* ---- SM3 and KDF of the SM9 stack ---- */

struct BlkSm9Sm3StateTag {
    u32 V[8];      /* chaining words */
    u32 bitCount;  /* bits hashed in whole blocks */
    u32 blockUsed; /* bytes waiting in block (0..63) */
    u8 block[64];
};

KO_BEGIN_DECLS
void SM3_init(BlkSm9Sm3StateTag *state);
void SM3_process(BlkSm9Sm3StateTag *state, const u8 *data, u32 length);
void SM3_done(BlkSm9Sm3StateTag *state, u8 digest[32]);
void SM3_256(const u8 *data, u32 length, u8 digest[32]);
void SM3_compress(BlkSm9Sm3StateTag *state);
void BigEndian(const u8 *input, u32 count, u8 *output);
void BiToW(const u32 *bi, u32 *w);
void WToW1(const u32 *w, u32 *w1);
void CF(const u32 *w, const u32 *w1, u32 *v);
void SM3_KDF(const u8 *z, u32 zLength, u32 klen, u8 *out);

#ifdef KO_SM9_TEST_SEAM
/* Test seam: the next random scalar drawn on this thread is `r` (32 bytes,
 * big-endian) instead of one from the generator. Known-answer tests only:
 * compiled only into builds with the test suites, never into a release. */
void KoSm9TestInjectRandom(const u8 r[32]);
#endif
KO_END_DECLS

namespace ko {
namespace sm9 {

const G1Aff &G1Generator();
const G2Aff &G2Generator();

/* Decoders accept only points of the group: coordinates below q, on the
 * curve, and (G2) of order N. E(Fq) has prime order N, so a point of E is a
 * point of G1. */
bool G1Decode(G1Aff &p, const u8 in[64]);
void G1Encode(u8 out[64], const G1Aff &p);
bool G2Decode(G2Aff &p, const u8 in[128]);
void G2Encode(u8 out[128], const G2Aff &p);
bool G1OnCurve(const G1Aff &p);
bool G2OnCurve(const G2Aff &p);

/* Scalars are 32-byte big-endian integers. The multiplications run in
 * constant time for any scalar below N; they return false when the result
 * is the point at infinity. */
bool G1Mul(G1Aff &r, const G1Aff &p, const u8 k[32]);
bool G2Mul(G2Aff &r, const G2Aff &p, const u8 k[32]);
/* Sums of public points; false at infinity. */
bool G1Add(G1Aff &r, const G1Aff &a, const G1Aff &b);
bool G2Add(G2Aff &r, const G2Aff &a, const G2Aff &b);

/* e(P, Q), the R-ate pairing; false when the Miller value is zero. */
bool Pairing(Fp12 &r, const G1Aff &p, const G2Aff &q);
/* The Miller loop alone and the final exponentiation alone (tests). */
bool MillerLoop(Fp12 &f, const G1Aff &p, const G2Aff &q);
void FinalExp(Fp12 &r, const Fp12 &f);
/* w lies in GT (w^N = 1, w != 0). */
bool GtMember(const Fp12 &w);
/* r = g^k for g in GT, in constant time over k. */
void GtPow(Fp12 &r, const Fp12 &g, const u8 k[32]);
/* The same for a public k, in variable time. */
void GtPowPublic(Fp12 &r, const Fp12 &g, const u8 k[32]);
/* The q-power Frobenius map. */
void Fp12Frob(Fp12 &r, const Fp12 &x);
void GtEncode(u8 out[384], const Fp12 &w);

} // namespace sm9
} // namespace ko
