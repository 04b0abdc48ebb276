// Scalars modulo the SM9 group order against OpenSSL's BIGNUM: the
// constant-time subtraction that makes a signature's l = r - h, the sum,
// product and inverse of user-key extraction, and the reduction of values at
// or above N, on edge values and random ones.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include "../../src/crypto/sm9/sm9_internal.h"
#include "../../src/crypto/sm9/sm9_scalar.h"

#include <string>
#include <vector>

using namespace ko::sm9;

namespace {

typedef std::vector<u8> Bytes;

// Recomputes with BIGNUM what Ours gets from the sn_ functions. Both take the same operation
// letters and 32-byte big-endian operands, so results can be compared byte for byte.
struct BnOracle {
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n = BN_new();
    BnOracle()
    {
        u8 nb[32];
        sn_to_bytes(nb, kN);
        BN_bin2bn(nb, 32, n);
    }
    ~BnOracle()
    {
        BN_free(n);
        BN_CTX_free(ctx);
    }
    // op: '+', '-', '*', 'i' (inverse of a), 'r' (a mod N)
    Bytes Do(char op, const Bytes &a, const Bytes &b)
    {
        BIGNUM *x = BN_bin2bn(a.data(), 32, nullptr), *y = BN_bin2bn(b.data(), 32, nullptr),
               *r = BN_new();
        // Operands may be N or larger, so they are reduced first. Ours gets the same effect when
        // sn_from_bytes loads them.
        BN_nnmod(x, x, n, ctx);
        BN_nnmod(y, y, n, ctx);
        switch (op) {
        case '+':
            BN_mod_add(r, x, y, n, ctx);
            break;
        case '-':
            BN_mod_sub(r, x, y, n, ctx);
            break;
        case '*':
            BN_mod_mul(r, x, y, n, ctx);
            break;
        case 'i':
            // Zero has no inverse and BN_mod_inverse fails on it, also when the operand was N
            // before reduction. The expected answer is then set to 0, which sn_inv must return as
            // well.
            if (!BN_mod_inverse(r, x, n, ctx))
                BN_zero(r);
            break;
        default:
            BN_copy(r, x);
        }
        Bytes out(32);
        // Pads with leading zeros to 32 bytes; a plain conversion would shorten small results such
        // as 1.
        BN_bn2binpad(r, out.data(), 32);
        BN_free(x);
        BN_free(y);
        BN_free(r);
        return out;
    }
};

Bytes Ours(char op, const Bytes &a, const Bytes &b)
{
    Fp x, y, r;
    sn_from_bytes(x, a.data());
    sn_from_bytes(y, b.data());
    switch (op) {
    case '+':
        sn_add(r, x, y);
        break;
    case '-':
        sn_sub(r, x, y);
        break;
    case '*':
        sn_mul(r, x, y);
        break;
    case 'i':
        sn_inv(r, x);
        break;
    // Nothing is left to do for 'r', because loading has already reduced the value: N + 1 arrives
    // as 1.
    default:
        r = x;
    }
    Bytes out(32);
    sn_to_bytes(out.data(), r);
    return out;
}

Bytes Hex(const std::string &h)
{
    Bytes b(32);
    for (size_t i = 0; i < 32; ++i)
        b[i] = (u8)std::stoul(h.substr(2 * i, 2), nullptr, 16);
    return b;
}

const std::string kNHex = "B640000002A3A6F1D603AB4FF58EC74449F2934B18EA8BEEE56EE19CD69ECF25";
const std::string kNm1 = "B640000002A3A6F1D603AB4FF58EC74449F2934B18EA8BEEE56EE19CD69ECF24";
const std::string kZero(64, '0');
const std::string kOne = std::string(63, '0') + "1";
// The largest 32-byte value, 2^256 - 1, is still below 2N, so subtracting N once is enough to
// reduce any input.
const std::string kMax(64, 'F');

TEST(Sm9Scalar, EdgeValuesAgreeWithBignum)
{
    BnOracle bn;
    const std::string values[] = {
        kZero,
        kOne,
        kNm1,
        kNHex,
        kMax,
        "0000000000000000000000000000000000000000000000000000000000000002",
        "B640000002A3A6F1D603AB4FF58EC74449F2934B18EA8BEEE56EE19CD69ECF26",
        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"};
    for (const auto &a : values) {
        for (const auto &b : values) {
            // The operations with one operand ignore b and are simply repeated. Eight values
            // squared times five operations make 320 comparisons.
            for (char op : {'+', '-', '*', 'i', 'r'}) {
                ASSERT_EQ(Ours(op, Hex(a), Hex(b)), bn.Do(op, Hex(a), Hex(b)))
                    << op << " " << a << " " << b;
            }
        }
    }
}

TEST(Sm9Scalar, RandomValuesOnBothSidesOfEachOther)
{
    BnOracle bn;
    // Count how often r is below h. The byte vectors have equal length and are big-endian, so
    // their lexicographic order is the numeric one. A subtraction borrows in the first case and
    // not in the second.
    int below = 0, above = 0;
    for (int i = 0; i < 2000; ++i) {
        Bytes r(32), h(32);
        RAND_bytes(r.data(), 32);
        RAND_bytes(h.data(), 32);
        // The mask leaves a first byte of at most 0xB5, under the 0xB6 that N begins with.
        r[0] &= 0xB5; // mostly below N, as a drawn nonce and a hash are
        h[0] &= 0xB5;
        (Ours('r', r, h) < Ours('r', h, r) ? below : above)++;
        for (char op : {'+', '-', '*'})
            ASSERT_EQ(Ours(op, r, h), bn.Do(op, r, h)) << op << " round " << i;
        // Inverses are checked in one round out of eight, 250 of the 2000.
        if (i % 8 == 0) {
            ASSERT_EQ(Ours('i', r, h), bn.Do('i', r, h)) << "inverse, round " << i;
        }
    }
    EXPECT_GT(below, 100); // both r < h and r >= h were exercised
    EXPECT_GT(above, 100);
}

} // namespace
