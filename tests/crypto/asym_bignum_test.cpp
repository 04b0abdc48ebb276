// Byte-string big-number arithmetic: worked cases and OpenSSL BN as oracle.
#include <gtest/gtest.h>

#include <ko/bignum.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "crypto_test_util.h"

namespace {

using crypto_test::Bytes;
using crypto_test::RandBytes;

// Checks the KoBn byte-string arithmetic in two ways: small cases with literal results and refusal
// codes, then 60 rounds of random operands compared with OpenSSL's BN. Operands are big-endian
// byte strings with explicit lengths, and results have a fixed width set by those lengths. Bn
// turns such a string into a BIGNUM that the caller frees, and Out writes a BIGNUM back at the
// expected width, so leading zeros take part in each comparison.
BIGNUM *Bn(const Bytes &b) { return BN_bin2bn(b.data(), (int)b.size(), nullptr); }

// BN_bn2binpad pads on the left and returns -1 when the value needs more than width bytes, which
// fails the check here. It writes the magnitude only, so a negative number has to be wrapped into
// range before it comes here.
Bytes Out(const BIGNUM *bn, size_t width)
{
    Bytes b(width);
    EXPECT_GE(BN_bn2binpad(bn, b.data(), (int)width), 0);
    return b;
}

// The worked cases: operation, operands, expected result code, output and flag.
TEST(AsymBignum, WorkedCases)
{
    enum Op { Add, Sub, MulNum, DivNum, InvMod, Mod, ExpMod };
    struct Case {
        const char *name;
        Op op;
        Bytes a, b, n;
        u32 rv;
        Bytes out; // for DivNum: quotient then remainder
        int flag;  // carry / borrow, -1 when none
    } cases[] = {
        {"add FFFF+0001", Add, {0xFF, 0xFF}, {0x00, 0x01}, {}, 0, {0x00, 0x00}, 1},
        {"add 00FF+01", Add, {0x00, 0xFF}, {0x01}, {}, 0, {0x01, 0x00}, 0},
        {"sub 0001-0002", Sub, {0x00, 0x01}, {0x00, 0x02}, {}, 0, {0xFF, 0xFF}, 1},
        {"mulnum 0100*2", MulNum, {0x01, 0x00}, {2}, {}, 0, {0, 0, 0, 0, 0x02, 0x00}, -1},
        {"divnum 000A/3", DivNum, {0x00, 0x0A}, {3}, {}, 0, {0x00, 0x03, 0, 0, 0, 1}, -1},
        {"invmod 3 mod 7", InvMod, {3}, {}, {7}, 0, {5}, -1},
        {"invmod 2 mod 4", InvMod, {2}, {}, {4}, 0xE0600003u, {}, -1},
        {"mod by zero", Mod, {0x00, 0x0A}, {}, {0, 0}, 0xE0600007u, {}, -1},
        {"expmod zero base", ExpMod, {0, 0}, {3}, {7}, 0xE0600007u, {}, -1},
        {"expmod zero exponent", ExpMod, {3}, {0}, {7}, 0, {1}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag starts at 0xAA, neither 0 nor 1, so an add or subtract that leaves it unwritten
        // fails the comparison below.
        u8 out[16] = {0}, flag = 0xAA;
        u32 width = 0, rv = 0;
        const u32 al = (u32)c.a.size(), bl = (u32)c.b.size(), nl = (u32)c.n.size();
        switch (c.op) {
        case Add:
            rv = KoBnAdd(c.a.data(), al, c.b.data(), bl, &flag, out), width = std::max(al, bl);
            break;
        case Sub:
            rv = KoBnSub(c.a.data(), al, c.b.data(), bl, &flag, out), width = std::max(al, bl);
            break;
        case MulNum:
            // The small factor is a number, not a byte string, and the product is four bytes wider
            // than the operand: 0x0100 * 2 fills six bytes, 00 00 00 00 02 00.
            rv = KoBnMulNum(c.a.data(), al, c.b[0], out), width = al + 4;
            break;
        case DivNum:
            // The quotient takes al bytes and the four-byte remainder follows it directly, so one
            // comparison covers both: 10 / 3 gives 00 03, then 00 00 00 01.
            rv = KoBnDivNum(c.a.data(), al, c.b[0], out, out + al), width = al + 4;
            break;
        case InvMod:
            rv = KoBnInvMod(c.a.data(), al, c.n.data(), nl, out), width = nl;
            break;
        case Mod:
            rv = KoBnMod(c.a.data(), al, c.n.data(), nl, out), width = nl;
            break;
        case ExpMod:
            rv = KoBnExpMod(c.a.data(), al, c.b.data(), bl, c.n.data(), nl, out), width = nl;
            break;
        }
        EXPECT_EQ(rv, c.rv);
        // A refused call has no result to compare; its empty expected output stands for that.
        if (rv != 0)
            continue;
        EXPECT_EQ(Bytes(out, out + width), c.out);
        if (c.flag >= 0) {
            EXPECT_EQ(flag, c.flag);
        }
    }
}

TEST(AsymBignum, CompareAndZero)
{
    const u8 five2[] = {0x00, 0x05}, five1[] = {0x05}, zero2[] = {0, 0};
    // Values are compared, not lengths: 00 05 equals 05. A null operand of length 0 counts as
    // zero.
    EXPECT_EQ(KoBnCmp(five2, 2, five1, 1), 0);
    EXPECT_EQ(KoBnCmp(five2, 2, nullptr, 0), 1);
    EXPECT_EQ(KoBnCmp(nullptr, 0, five2, 2), -1);
    EXPECT_EQ(KoBnCmp(nullptr, 0, nullptr, 0), 0);
    // A null pointer reads as zero even with a length of 4.
    EXPECT_EQ(KoBnIsZero(nullptr, 4), 1u);
    EXPECT_EQ(KoBnIsZero(zero2, 2), 1u);
    EXPECT_EQ(KoBnIsZero(five2, 2), 0u);
}

TEST(AsymBignum, RefusedArguments)
{
    u8 out[600], flag;
    const u8 a[] = {1};
    // One byte more than the 512-byte operands that the random rounds multiply successfully.
    std::vector<u8> big(513, 1);
    EXPECT_EQ(KoBnAdd(a, 0, a, 1, &flag, out), 0xE0600007u);
    EXPECT_EQ(KoBnAdd(a, 1, a, 1, nullptr, out), 0xE0600007u);
    EXPECT_EQ(KoBnMul(big.data(), 513, a, 1, out), 0xE0600007u);
    const u8 zero[] = {0};
    EXPECT_EQ(KoBnDiv(a, 1, zero, 1, out, out + 1), 0xE0600007u);
    EXPECT_EQ(KoBnInvMod(zero, 1, a, 1, out), 0xE0600007u);
    EXPECT_EQ(KoBnGCD(a, a, 0, out, out, out), 0xE0600007u);
}

TEST(AsymBignum, GcdCoefficientsAreInverses)
{
    const u8 a[] = {0x00, 0x0F}, b[] = {0x00, 0x1A}; // 15, 26
    u8 x[2], y[2], g[2];
    ASSERT_EQ(KoBnGCD(a, b, 2, x, y, g), 0u);
    EXPECT_EQ(Bytes(g, g + 2), (Bytes{0, 1}));
    // 15 * 7 = 105 = 4 * 26 + 1 and 26 * 11 = 286 = 19 * 15 + 1, so x = 7 and y = 11 pass. Each is
    // an inverse modulo the other operand; they are not the signed pair with 15x + 26y = 1.
    EXPECT_EQ((15 * (x[0] * 256 + x[1])) % 26, 1);
    EXPECT_EQ((26 * (y[0] * 256 + y[1])) % 15, 1);
    // Operands of 1: the pair (1, 0) or (0, 1).
    const u8 one[] = {0x00, 0x01};
    ASSERT_EQ(KoBnGCD(one, b, 2, x, y, g), 0u);
    EXPECT_EQ(Bytes(x, x + 2), (Bytes{0, 1}));
    EXPECT_EQ(Bytes(y, y + 2), (Bytes{0, 0}));
    ASSERT_EQ(KoBnGCD(b, one, 2, x, y, g), 0u);
    EXPECT_EQ(Bytes(x, x + 2), (Bytes{0, 0}));
    EXPECT_EQ(Bytes(y, y + 2), (Bytes{0, 1}));
    const u8 c[] = {0x00, 0x0C}; // gcd(15, 12) = 3
    // With a common factor of 3 neither inverse exists, so the call fails instead of returning the
    // divisor.
    EXPECT_EQ(KoBnGCD(a, c, 2, x, y, g), 0xE0600003u);
}

TEST(AsymBignum, SubModWrapsIntoRange)
{
    const u8 a[] = {3}, b[] = {5}, n[] = {7};
    u8 out[1];
    ASSERT_EQ(KoBnSubMod(a, 1, b, 1, n, 1, out), 0u);
    EXPECT_EQ(out[0], 5); // (3 - 5) mod 7
}

// Random operands of mixed widths against OpenSSL's BN.
TEST(AsymBignum, RandomOperandsMatchOpenSsl)
{
    BN_CTX *ctx = BN_CTX_new();
    for (int round = 0; round < 60; ++round) {
        // Lengths run from 1 to 96 bytes and are drawn separately, so either operand may be the
        // longer one.
        size_t al = 1 + (size_t)(RandBytes(2)[0] % 96), bl = 1 + (size_t)(RandBytes(2)[0] % 96);
        if (round % 10 == 0)
            al = 512, bl = 256;
        Bytes a = RandBytes(al), b = RandBytes(bl), n = RandBytes(bl);
        n[bl - 1] |= 1; // odd modulus keeps the inverse interesting
        // A non-zero first byte keeps n at its full width; the same step on b below also keeps the
        // divisor from being zero, which KoBnDiv refuses. Operand a is left as drawn and may be
        // zero.
        if (n[0] == 0)
            n[0] = 1;
        if (b[0] == 0)
            b[0] = 1;
        BIGNUM *A = Bn(a), *B = Bn(b), *N = Bn(n), *R = BN_new(), *R2 = BN_new();
        size_t w = std::max(al, bl);
        Bytes out(al + bl + 8);
        u8 flag;

        ASSERT_EQ(KoBnAdd(a.data(), (u32)al, b.data(), (u32)bl, &flag, out.data()), 0u);
        BN_add(R, A, B);
        // The carry is set when the sum outgrows the wider operand: with w = 1, FF + 01 = 01 00
        // takes two bytes, so the flag is 1 and the output is 00.
        EXPECT_EQ(flag, BN_num_bytes(R) > (int)w ? 1 : 0);
        // When the sum is already short enough BN_mask_bits may report failure and leave it
        // unchanged, so its result is not checked.
        BN_mask_bits(R, (int)(8 * w));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w), Out(R, w));

        ASSERT_EQ(KoBnSub(a.data(), (u32)al, b.data(), (u32)bl, &flag, out.data()), 0u);
        BN_sub(R, A, B);
        EXPECT_EQ(flag, BN_is_negative(R) ? 1 : 0);
        // KoBnSub wraps modulo 2^(8w) where BN keeps a sign. Adding 2^(8w) brings the two
        // together: for w = 2, 1 - 2 = -1 becomes FF FF.
        if (BN_is_negative(R)) {
            BN_zero(R2);
            BN_set_bit(R2, (int)(8 * w));
            BN_add(R, R, R2);
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w), Out(R, w));

        ASSERT_EQ(KoBnMul(a.data(), (u32)al, b.data(), (u32)bl, out.data()), 0u);
        BN_mul(R, A, B, ctx);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + al + bl), Out(R, al + bl));

        // The quotient is as wide as the dividend and the remainder as wide as the divisor.
        Bytes q(al), r(bl);
        ASSERT_EQ(KoBnDiv(a.data(), (u32)al, b.data(), (u32)bl, q.data(), r.data()), 0u);
        BN_div(R, R2, A, B, ctx);
        EXPECT_EQ(q, Out(R, al));
        EXPECT_EQ(r, Out(R2, bl));

        Bytes m(bl);
        ASSERT_EQ(KoBnMulMod(a.data(), (u32)al, b.data(), (u32)bl, n.data(), (u32)bl, m.data()),
                  0u);
        BN_mod_mul(R, A, B, N, ctx);
        EXPECT_EQ(m, Out(R, bl));

        ASSERT_EQ(KoBnAddMod(a.data(), (u32)al, b.data(), (u32)bl, n.data(), (u32)bl, m.data()),
                  0u);
        BN_mod_add(R, A, B, N, ctx);
        EXPECT_EQ(m, Out(R, bl));

        // The roles are swapped here: b is the base, since its first byte is non-zero and
        // KoBnExpMod refuses a zero base, and a is the exponent. The rounds with a 512-byte a skip
        // this check.
        if (al <= 64) {
            ASSERT_EQ(KoBnExpMod(b.data(), (u32)bl, a.data(), (u32)al, n.data(), (u32)bl, m.data()),
                      0u);
            BN_mod_exp(R, B, A, N, ctx);
            EXPECT_EQ(m, Out(R, bl));
        }

        // An odd modulus can still share a factor such as 3 with a, so OpenSSL decides below
        // whether an inverse or a refusal is expected.
        u32 rv = KoBnInvMod(a.data(), (u32)al, n.data(), (u32)bl, m.data());
        if (BN_is_zero(A)) {
            // A zero operand is refused before any arithmetic (one byte of
            // zero comes up about once in 25,000 rounds).
            EXPECT_EQ(rv, 0xE0600007u);
        } else if (BN_mod_inverse(R, A, N, ctx) != nullptr) {
            ASSERT_EQ(rv, 0u);
            EXPECT_EQ(m, Out(R, bl));
        } else {
            EXPECT_EQ(rv, 0xE0600003u);
        }

        ASSERT_EQ(KoBnXor(a.data(), (u32)al, b.data(), (u32)bl, out.data()), 0u);
        // Right-aligned XOR equals XOR of the values.
        Bytes ax(w, 0), bx(w, 0);
        std::copy(a.begin(), a.end(), ax.begin() + (w - al));
        std::copy(b.begin(), b.end(), bx.begin() + (w - bl));
        for (size_t i = 0; i < w; ++i)
            EXPECT_EQ(out[i], ax[i] ^ bx[i]);

        EXPECT_EQ(KoBnCmp(a.data(), (u32)al, b.data(), (u32)bl), BN_cmp(A, B));
        BN_free(A), BN_free(B), BN_free(N), BN_free(R), BN_free(R2);
    }
    BN_CTX_free(ctx);
}

} // namespace
