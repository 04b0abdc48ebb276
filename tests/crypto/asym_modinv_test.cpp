// The constant-time inversion against OpenSSL's BN_mod_inverse, over
// moduli of different shapes: edge values, every power of two below the
// modulus, and random values.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "../../src/crypto/asym/modinv.h"

// Named: the test programs are built in unity batches.
namespace modinv_test {
namespace {

struct BnDeleter {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn FromHex(const char *hex)
{
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

void ToLimbs(const BIGNUM *bn, u64 v[4])
{
    u8 b[32];
    ASSERT_EQ(BN_bn2binpad(bn, b, 32), 32);
    for (int i = 0; i < 4; ++i) {
        v[i] = 0;
        for (int j = 0; j < 8; ++j)
            v[i] |= (u64)b[31 - 8 * i - j] << (8 * j);
    }
}

struct Modulus {
    const char *name, *hex;
};

class ModInv : public ::testing::TestWithParam<Modulus> {};

TEST_P(ModInv, MatchesOpenSsl)
{
    const Bn m = FromHex(GetParam().hex);
    u64 mLimbs[4];
    ToLimbs(m.get(), mLimbs);
    const ko_asym::ModInvModulus mod = ko_asym::ModInvModulusOf(mLimbs);
    BN_CTX *bc = BN_CTX_new();

    std::vector<Bn> values;
    for (unsigned long w : {0ul, 1ul, 2ul, 3ul})
        values.emplace_back(BN_new()), BN_set_word(values.back().get(), w);
    for (unsigned long w : {1ul, 2ul}) {
        values.emplace_back(BN_dup(m.get()));
        BN_sub_word(values.back().get(), w);
    }
    values.emplace_back(BN_dup(m.get())); // (m + 1) / 2, the inverse of 2
    BN_add_word(values.back().get(), 1);
    BN_rshift1(values.back().get(), values.back().get());
    for (int k = 0; k < BN_num_bits(m.get()); ++k) {
        values.emplace_back(BN_new());
        BN_set_bit(values.back().get(), k);
        if (BN_cmp(values.back().get(), m.get()) >= 0)
            values.pop_back();
    }
    for (int i = 0; i < 20000; ++i) {
        values.emplace_back(BN_new());
        BN_rand_range(values.back().get(), m.get());
    }

    Bn want(BN_new());
    for (const Bn &a : values) {
        u64 in[4], got[4], expect[4];
        ToLimbs(a.get(), in);
        if (BN_is_zero(a.get()))
            BN_zero(want.get());
        else
            ASSERT_NE(BN_mod_inverse(want.get(), a.get(), m.get(), bc), nullptr);
        ToLimbs(want.get(), expect);
        ko_asym::ModInv256(got, in, mod);
        ASSERT_EQ(std::vector<u64>(got, got + 4), std::vector<u64>(expect, expect + 4))
            << "inverse of " << BN_bn2hex(a.get());
        ko_asym::ModInv256(in, in, mod); // in place
        ASSERT_EQ(std::vector<u64>(in, in + 4), std::vector<u64>(expect, expect + 4));
    }
    BN_CTX_free(bc);
}

// The SM2 field and group order (both just below 2^256), and the prime
// 2^255 - 19, whose top limb is not full.
INSTANTIATE_TEST_SUITE_P(
    Moduli, ModInv,
    ::testing::Values(
        Modulus{"Sm2P", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"},
        Modulus{"Sm2N", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"},
        Modulus{"P25519", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED"}),
    [](const ::testing::TestParamInfo<Modulus> &info) { return std::string(info.param.name); });

} // namespace
} // namespace modinv_test
