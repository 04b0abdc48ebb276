// The RSA private operation under blinding and its result check: damaged
// keys give no signature, the per-key cache never mixes keys, and results
// stay OpenSSL's.
#include <gtest/gtest.h>

#include <ko/asym.h>
#include <ko/hash.h>
#include <ko/rsa.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <thread>
#include <vector>

#include "asym_test_util.h"

namespace {

using namespace asym_test;

EVP_PKEY *GenRsaWithExponent(int bits, u64 e)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *be = BN_new();
    BN_set_word(be, e);
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, be) != 1 || EVP_PKEY_generate(ctx, &pkey) != 1)
        pkey = nullptr;
    BN_free(be);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

Bytes SignMsg(const BlkAsymKeyTag &key, const Bytes &msg, u32 *rv)
{
    Bytes sig(key.m_u4ModLen, 0xAA);
    u32 len = (u32)sig.size();
    *rv = KoAsymSignMsg(&key, KO_HASH_SHA256, msg.data(), (u32)msg.size(), sig.data(), &len);
    return sig;
}

class AsymRsaPrivate : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (int i = 0; i < 2; ++i) {
            pkeys_[i] = GenOpenSslRsa(1024);
            keys_[i] = RsaRecordFromPkey(pkeys_[i]);
        }
    }
    static void TearDownTestSuite()
    {
        for (EVP_PKEY *p : pkeys_)
            EVP_PKEY_free(p);
    }
    static EVP_PKEY *pkeys_[2];
    static BlkAsymKeyTag keys_[2];
};
EVP_PKEY *AsymRsaPrivate::pkeys_[2];
BlkAsymKeyTag AsymRsaPrivate::keys_[2];

// A record whose parts do not belong together (a damaged CRT part, or the
// public half of another key) yields no signature and no decryption, and
// leaves the output as it was; the intact keys, used before and after,
// still sign exactly as OpenSSL does.
TEST_F(AsymRsaPrivate, DamagedKeyPartsReleaseNothing)
{
    const BlkAsymKeyTag &a = keys_[0], &b = keys_[1];
    struct Case {
        const char *name;
        void (*damage)(BlkAsymKeyTag *, const BlkAsymKeyTag &);
    } cases[] = {
        {"dp", [](BlkAsymKeyTag *k, const BlkAsymKeyTag &) { k->m_u1Dp[40] ^= 0x04; }},
        {"dq", [](BlkAsymKeyTag *k, const BlkAsymKeyTag &) { k->m_u1Dq[63] ^= 0x02; }},
        {"qinv", [](BlkAsymKeyTag *k, const BlkAsymKeyTag &) { k->m_u1QInv[5] ^= 0x80; }},
        {"p and q swapped",
         [](BlkAsymKeyTag *k, const BlkAsymKeyTag &) {
             std::swap(k->m_u1P, k->m_u1Q);
             std::swap(k->m_u1Dp, k->m_u1Dq);
         }},
        {"exponent", [](BlkAsymKeyTag *k, const BlkAsymKeyTag &) { k->m_u1E[3] = 3; }},
        // Same n and e as the intact key, the CRT parts of another key.
        {"other key's parts",
         [](BlkAsymKeyTag *k, const BlkAsymKeyTag &o) {
             memcpy(k->m_u1P, o.m_u1P, 64);
             memcpy(k->m_u1Q, o.m_u1Q, 64);
             memcpy(k->m_u1Dp, o.m_u1Dp, 64);
             memcpy(k->m_u1Dq, o.m_u1Dq, 64);
             memcpy(k->m_u1QInv, o.m_u1QInv, 64);
         }},
        // The CRT parts of the intact key under another key's public half.
        {"other key's n",
         [](BlkAsymKeyTag *k, const BlkAsymKeyTag &o) { memcpy(k->m_u1N, o.m_u1N, 128); }},
    };
    const Bytes msg = RandBytes(33);
    const Bytes expected = EvpSign(pkeys_[0], EVP_sha256(), msg);
    u32 rv;
    ASSERT_EQ(SignMsg(a, msg, &rv), expected);
    ASSERT_EQ(rv, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlkAsymKeyTag bad = a;
        c.damage(&bad, b);
        const Bytes untouched(128, 0xAA);
        EXPECT_EQ(SignMsg(bad, msg, &rv), untouched);
        EXPECT_EQ(rv, 0xE0600003u);
        Bytes out(128, 0xAA);
        u32 len = 128;
        EXPECT_EQ(KoAsymDec(&bad, expected.data(), 128, out.data(), &len), 0xE0600003u);
        EXPECT_EQ(out, untouched);
        // The intact key is not disturbed by the damaged one's visit.
        EXPECT_EQ(SignMsg(a, msg, &rv), expected);
        EXPECT_EQ(rv, 0u);
    }
    // The raw CRT entry has no public half: damaged parts are refused there
    // too, through the exponent the parts imply.
    BlkAsymKeyTag bad = a;
    bad.m_u1Dp[10] ^= 0x10;
    Bytes block(128, 0), out(128, 0xAA);
    block[1] = 1;
    EXPECT_EQ(KoRsaDec(128, bad.m_u1P, bad.m_u1Q, bad.m_u1Dp, bad.m_u1Dq, bad.m_u1QInv,
                       block.data(), out.data()),
              0xE0600003u);
    EXPECT_EQ(out, Bytes(128, 0xAA));
}

// The key image carries n and e as well: a damaged dp there gives no
// signature either (dp of a 1024-bit image: after the 32-byte head, n, p, q).
TEST(AsymRsaPrivateImage, DamagedImageSignsNothing)
{
    u8 image[KO_RSA_IMAGE_SIZE(128)];
    BlkBnInstanceTag inst;
    ASSERT_EQ(mrBnInstanceInit(&inst, 512), 0u);
    ASSERT_EQ(mrRsaGenKeyPair(&inst, 1024, image), 0u);
    u8 digest[32] = {1, 2, 3}, sig[128];
    u32 len = sizeof sig;
    EXPECT_EQ(mrRsaSign(&inst, image, 2, digest, sig, &len), 1u);
    image[32 + 128 + 64 + 64 + 7] ^= 0x01;
    memset(sig, 0xAA, sizeof sig);
    len = sizeof sig;
    EXPECT_EQ(mrRsaSign(&inst, image, 2, digest, sig, &len), 0u);
    EXPECT_EQ(Bytes(sig, sig + sizeof sig), Bytes(128, 0xAA));
    mrBnInstanceFinal(&inst);
}

// The raw CRT entry finds the public exponent in dp and dq for any
// exponent of up to 4 bytes, and agrees with the record path; wider
// exponents, which no record can carry, are refused there.
TEST(AsymRsaPrivateExponent, RawEntryDerivesTheExponent)
{
    struct Case {
        u64 e;
        u32 expected;
    } cases[] = {{3, 0}, {65537, 0}, {4294967291u, 0}, {0x10000000Full, 0xE0600003u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.e);
        EVP_PKEY *pkey = GenRsaWithExponent(1024, c.e);
        ASSERT_NE(pkey, nullptr);
        BlkAsymKeyTag key = RsaRecordFromPkey(pkey);
        Bytes in = RandBytes(128), ct(128), raw(128, 0xAA), viaRecord(128);
        in[0] = 0x01;
        // x^e mod n by OpenSSL, then back with our private operation.
        BIGNUM *n = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_N), *e = BN_new(), *x = BN_new();
        BN_CTX *bc = BN_CTX_new();
        BN_set_word(e, c.e);
        BN_bin2bn(in.data(), 128, x);
        ASSERT_TRUE(BN_mod_exp(x, x, e, n, bc));
        BN_bn2binpad(x, ct.data(), 128);
        BN_free(n);
        BN_free(e);
        BN_free(x);
        BN_CTX_free(bc);
        EXPECT_EQ(KoRsaDec(128, key.m_u1P, key.m_u1Q, key.m_u1Dp, key.m_u1Dq, key.m_u1QInv,
                           ct.data(), raw.data()),
                  c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(raw, in);
            u32 len = 128;
            ASSERT_EQ(KoAsymDec(&key, ct.data(), 128, viaRecord.data(), &len), 0u);
            EXPECT_EQ(viaRecord, in);
        } else {
            EXPECT_EQ(raw, Bytes(128, 0xAA));
        }
        EVP_PKEY_free(pkey);
    }
}

// More keys than the cache keeps, used over and over from several threads,
// through the record and the raw entry alike: every signature is OpenSSL's
// (blinded results equal the unblinded ones), and one key used far more
// often than its blinding pair lasts keeps signing correctly.
TEST(AsymRsaPrivateCache, ManyKeysAndThreads)
{
    constexpr int kKeys = 20, kThreads = 4, kRounds = 3;
    struct Key {
        BlkAsymKeyTag rec;
        Bytes msg, expected, block;
    };
    std::vector<Key> keys(kKeys);
    for (Key &k : keys) {
        EVP_PKEY *pkey = GenOpenSslRsa(1024);
        ASSERT_NE(pkey, nullptr);
        k.rec = RsaRecordFromPkey(pkey);
        k.msg = RandBytes(20);
        k.expected = EvpSign(pkey, EVP_sha256(), k.msg);
        k.block.resize(128);
        ASSERT_EQ(KoRsaGenSignData(128, KO_HASH_SHA256, k.msg.data(), (u32)k.msg.size(),
                                   k.block.data(), nullptr),
                  0u);
        EVP_PKEY_free(pkey);
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = 0; i < kKeys; ++i) {
                    // Each thread walks the keys from its own starting point,
                    // and comes back to the first key every time.
                    for (const Key *k : {&keys[(i + t * 7) % kKeys], &keys[0]}) {
                        u32 rv;
                        if (SignMsg(k->rec, k->msg, &rv) != k->expected || rv != 0)
                            ++wrong[t];
                        Bytes raw(128);
                        const BlkAsymKeyTag &r = k->rec;
                        if (KoRsaDec(128, r.m_u1P, r.m_u1Q, r.m_u1Dp, r.m_u1Dq, r.m_u1QInv,
                                     k->block.data(), raw.data()) != 0 ||
                            raw != k->expected)
                            ++wrong[t];
                    }
                }
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
