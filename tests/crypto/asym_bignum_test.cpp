// Byte-string big-number arithmetic: worked cases and OpenSSL BN as oracle.
#include <gtest/gtest.h>

#include <ko/bignum.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

Bytes Rand(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

BIGNUM *Bn(const Bytes &b) { return BN_bin2bn(b.data(), (int)b.size(), nullptr); }

Bytes Out(const BIGNUM *bn, size_t width) {
    Bytes b(width);
    EXPECT_GE(BN_bn2binpad(bn, b.data(), (int)width), 0);
    return b;
}

TEST(AsymBignum, WorkedCases) {
    u8 carry = 9, out[8] = {0};
    const u8 ffff[] = {0xFF, 0xFF}, one2[] = {0x00, 0x01}, ff2[] = {0x00, 0xFF}, one1[] = {0x01};
    ASSERT_EQ(KoBnAdd(ffff, 2, one2, 2, &carry, out), 0u);
    EXPECT_EQ(carry, 1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x00, 0x00}));
    ASSERT_EQ(KoBnAdd(ff2, 2, one1, 1, &carry, out), 0u);
    EXPECT_EQ(carry, 0);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x01, 0x00}));

    u8 borrow = 9;
    const u8 two2[] = {0x00, 0x02};
    ASSERT_EQ(KoBnSub(one2, 2, two2, 2, &borrow, out), 0u);
    EXPECT_EQ(borrow, 1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xFF, 0xFF}));

    const u8 x0100[] = {0x01, 0x00};
    u8 prod[6];
    ASSERT_EQ(KoBnMulNum(x0100, 2, 2, prod), 0u);
    EXPECT_EQ(Bytes(prod, prod + 6), (Bytes{0, 0, 0, 0, 0x02, 0x00}));

    const u8 ten[] = {0x00, 0x0A};
    u8 quo[2], rem[4];
    ASSERT_EQ(KoBnDivNum(ten, 2, 3, quo, rem), 0u);
    EXPECT_EQ(Bytes(quo, quo + 2), (Bytes{0x00, 0x03}));
    EXPECT_EQ(Bytes(rem, rem + 4), (Bytes{0, 0, 0, 1}));

    const u8 three[] = {3}, seven[] = {7}, two[] = {2}, four[] = {4};
    u8 inv[1];
    ASSERT_EQ(KoBnInvMod(three, 1, seven, 1, inv), 0u);
    EXPECT_EQ(inv[0], 5);
    EXPECT_EQ(KoBnInvMod(two, 1, four, 1, inv), 0xE0600003u);

    const u8 zero2[] = {0, 0};
    EXPECT_EQ(KoBnMod(ten, 2, zero2, 2, out), 0xE0600007u);
    EXPECT_EQ(KoBnExpMod(zero2, 2, three, 1, seven, 1, out), 0xE0600007u);
    const u8 zeroExp[] = {0};
    ASSERT_EQ(KoBnExpMod(three, 1, zeroExp, 1, seven, 1, out), 0u);
    EXPECT_EQ(out[0], 1);

    const u8 five2[] = {0x00, 0x05}, five1[] = {0x05};
    EXPECT_EQ(KoBnCmp(five2, 2, five1, 1), 0);
    EXPECT_EQ(KoBnCmp(five2, 2, nullptr, 0), 1);
    EXPECT_EQ(KoBnCmp(nullptr, 0, five2, 2), -1);
    EXPECT_EQ(KoBnCmp(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(KoBnIsZero(nullptr, 4), 1u);
    EXPECT_EQ(KoBnIsZero(zero2, 2), 1u);
    EXPECT_EQ(KoBnIsZero(five2, 2), 0u);
}

TEST(AsymBignum, RefusedArguments) {
    u8 out[600], flag;
    const u8 a[] = {1};
    std::vector<u8> big(513, 1);
    EXPECT_EQ(KoBnAdd(a, 0, a, 1, &flag, out), 0xE0600007u);
    EXPECT_EQ(KoBnAdd(a, 1, a, 1, nullptr, out), 0xE0600007u);
    EXPECT_EQ(KoBnMul(big.data(), 513, a, 1, out), 0xE0600007u);
    const u8 zero[] = {0};
    EXPECT_EQ(KoBnDiv(a, 1, zero, 1, out, out + 1), 0xE0600007u);
    EXPECT_EQ(KoBnInvMod(zero, 1, a, 1, out), 0xE0600007u);
    EXPECT_EQ(KoBnGCD(a, a, 0, out, out, out), 0xE0600007u);
}

TEST(AsymBignum, GcdCoefficientsAreInverses) {
    const u8 a[] = {0x00, 0x0F}, b[] = {0x00, 0x1A};  // 15, 26
    u8 x[2], y[2], g[2];
    ASSERT_EQ(KoBnGCD(a, b, 2, x, y, g), 0u);
    EXPECT_EQ(Bytes(g, g + 2), (Bytes{0, 1}));
    EXPECT_EQ((15 * (x[0] * 256 + x[1])) % 26, 1);
    EXPECT_EQ((26 * (y[0] * 256 + y[1])) % 15, 1);
    const u8 c[] = {0x00, 0x0C};  // gcd(15, 12) = 3
    EXPECT_EQ(KoBnGCD(a, c, 2, x, y, g), 0xE0600003u);
}

TEST(AsymBignum, SubModWrapsIntoRange) {
    const u8 a[] = {3}, b[] = {5}, n[] = {7};
    u8 out[1];
    ASSERT_EQ(KoBnSubMod(a, 1, b, 1, n, 1, out), 0u);
    EXPECT_EQ(out[0], 5);  // (3 - 5) mod 7
}

// Random operands of mixed widths against OpenSSL's BN.
TEST(AsymBignum, RandomOperandsMatchOpenSsl) {
    BN_CTX *ctx = BN_CTX_new();
    for (int round = 0; round < 60; ++round) {
        size_t al = 1 + (size_t)(Rand(2)[0] % 96), bl = 1 + (size_t)(Rand(2)[0] % 96);
        if (round % 10 == 0) al = 512, bl = 256;
        Bytes a = Rand(al), b = Rand(bl), n = Rand(bl);
        n[bl - 1] |= 1;  // odd modulus keeps the inverse interesting
        if (n[0] == 0) n[0] = 1;
        if (b[0] == 0) b[0] = 1;
        BIGNUM *A = Bn(a), *B = Bn(b), *N = Bn(n), *R = BN_new(), *R2 = BN_new();
        size_t w = std::max(al, bl);
        Bytes out(al + bl + 8);
        u8 flag;

        ASSERT_EQ(KoBnAdd(a.data(), (u32)al, b.data(), (u32)bl, &flag, out.data()), 0u);
        BN_add(R, A, B);
        EXPECT_EQ(flag, BN_num_bytes(R) > (int)w ? 1 : 0);
        BN_mask_bits(R, (int)(8 * w));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w), Out(R, w));

        ASSERT_EQ(KoBnSub(a.data(), (u32)al, b.data(), (u32)bl, &flag, out.data()), 0u);
        BN_sub(R, A, B);
        EXPECT_EQ(flag, BN_is_negative(R) ? 1 : 0);
        if (BN_is_negative(R)) {
            BN_zero(R2);
            BN_set_bit(R2, (int)(8 * w));
            BN_add(R, R, R2);
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w), Out(R, w));

        ASSERT_EQ(KoBnMul(a.data(), (u32)al, b.data(), (u32)bl, out.data()), 0u);
        BN_mul(R, A, B, ctx);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + al + bl), Out(R, al + bl));

        Bytes q(al), r(bl);
        ASSERT_EQ(KoBnDiv(a.data(), (u32)al, b.data(), (u32)bl, q.data(), r.data()), 0u);
        BN_div(R, R2, A, B, ctx);
        EXPECT_EQ(q, Out(R, al));
        EXPECT_EQ(r, Out(R2, bl));

        Bytes m(bl);
        ASSERT_EQ(KoBnMulMod(a.data(), (u32)al, b.data(), (u32)bl, n.data(), (u32)bl, m.data()), 0u);
        BN_mod_mul(R, A, B, N, ctx);
        EXPECT_EQ(m, Out(R, bl));

        ASSERT_EQ(KoBnAddMod(a.data(), (u32)al, b.data(), (u32)bl, n.data(), (u32)bl, m.data()), 0u);
        BN_mod_add(R, A, B, N, ctx);
        EXPECT_EQ(m, Out(R, bl));

        if (al <= 64) {
            ASSERT_EQ(KoBnExpMod(b.data(), (u32)bl, a.data(), (u32)al, n.data(), (u32)bl, m.data()), 0u);
            BN_mod_exp(R, B, A, N, ctx);
            EXPECT_EQ(m, Out(R, bl));
        }

        u32 rv = KoBnInvMod(a.data(), (u32)al, n.data(), (u32)bl, m.data());
        if (BN_mod_inverse(R, A, N, ctx) != nullptr) {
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
        for (size_t i = 0; i < w; ++i) EXPECT_EQ(out[i], ax[i] ^ bx[i]);

        EXPECT_EQ(KoBnCmp(a.data(), (u32)al, b.data(), (u32)bl), BN_cmp(A, B));
        BN_free(A), BN_free(B), BN_free(N), BN_free(R), BN_free(R2);
    }
    BN_CTX_free(ctx);
}

}  // namespace
