/* Scalars modulo the group order N in constant time: the signing nonce and
 * the master secret pass through these, so nothing here branches on a value
 * or takes a time that depends on one (BIGNUM's modular add, subtract and
 * multiply do, by the size of their operands and results).
 *
 * Values are plain (not Montgomery) residues below N in four little-endian
 * limbs; products go through the Montgomery form and back. */
#pragma once

#include "sm9_field.h"

namespace ko {
namespace sm9 {

static const Fp kN = {
    {0xe56ee19cd69ecf25ULL, 0x49f2934b18ea8beeULL, 0xd603ab4ff58ec744ULL, 0xb640000002a3a6f1ULL}};
static const u64 kNInv = 0x1d02662351974b53ULL; /* -N^-1 mod 2^64 */
static const Fp kNR = {{0x1a911e63296130dbULL, 0xb60d6cb4e7157411ULL, 0x29fc54b00a7138bbULL,
                        0x49bffffffd5c590eULL}}; /* 2^256 mod N */
static const Fp kNR2 = {{0x7598cd79cd750c35ULL, 0xe4a08110bb6daeabULL, 0xbfee4bae7d78a1f9ULL,
                         0x8894f5d163695d0eULL}}; /* 2^512 mod N */

/* Any 256-bit value modulo N: 2N exceeds 2^256, so one conditional
 * subtraction reduces it. */
static inline void sn_from_bytes(Fp &r, const u8 in[32])
{
    Fp x;
    load_be256(x.v, in);
    mod_reduce_once<&kN>(r, x.v, 0);
}

static inline void sn_to_bytes(u8 out[32], const Fp &a) { store_be256(out, a.v); }

static inline void sn_add(Fp &r, const Fp &a, const Fp &b) { mod_add<&kN>(r, a, b); }
static inline void sn_sub(Fp &r, const Fp &a, const Fp &b) { mod_sub<&kN>(r, a, b); }

static inline void sn_mul(Fp &r, const Fp &a, const Fp &b)
{
    Fp t;
    mod_mont_mul<&kN, kNInv>(t, a, b);    /* a b / R */
    mod_mont_mul<&kN, kNInv>(r, t, kNR2); /* a b */
}

/* a^-1 = a^(N-2) (N is prime); the exponent is public, the base is not.
 * The inverse of 0 comes out as 0. */
static inline void sn_inv(Fp &r, const Fp &a)
{
    static const u64 kNm2[4] = {0xe56ee19cd69ecf23ULL, 0x49f2934b18ea8beeULL, 0xd603ab4ff58ec744ULL,
                                0xb640000002a3a6f1ULL};
    static const Fp plainOne = {{1, 0, 0, 0}};
    Fp base, acc = kNR;
    mod_mont_mul<&kN, kNInv>(base, a, kNR2);
    for (int i = 255; i >= 0; --i) {
        mod_mont_mul<&kN, kNInv>(acc, acc, acc);
        if ((kNm2[i / 64] >> (i % 64)) & 1)
            mod_mont_mul<&kN, kNInv>(acc, acc, base);
    }
    mod_mont_mul<&kN, kNInv>(r, acc, plainOne);
}

} // namespace sm9
} // namespace ko
