// Signing with the sign data shown on the key, through the XSlot forwarders
// on the simulated FAT key: the key shows the caller's data and waits for its
// button; OpenSSL checks the signature.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "fat_sim_fixture.h"
#include "ko/hash.h"
#include "sm2_oracle.h"

namespace {

using namespace fattest;

std::string Hex(const Bytes &b)
{
    std::string s;
    char h[3];
    for (u8 c : b) {
        snprintf(h, sizeof h, "%02X", c);
        s += h;
    }
    return s;
}

// OpenSSL's verdict on a signature over the data: SM2 r||s with the default
// user id, or an RSA PKCS#1 v1.5 block over SHA-256.
bool Verifies(const BlkAsymKeyTag &pub, const Bytes &data, const Bytes &sig)
{
    const bool sm2 = pub.m_u4AlgId == KO_ASYM_SM2;
    EVP_PKEY *key = nullptr;
    Bytes der = sig;
    if (sm2) {
        if (sig.size() != 64)
            return false;
        key = kotest::Sm2Public(pub.m_u1Sm2X, pub.m_u1Sm2Y);
        ECDSA_SIG *s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr),
                       BN_bin2bn(sig.data() + 32, 32, nullptr));
        u8 *p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    } else {
        OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
        BIGNUM *n = BN_bin2bn(pub.m_u1N, (int)pub.m_u4ModLen, nullptr);
        BIGNUM *e = BN_bin2bn(pub.m_u1E, (int)pub.m_u4ELen, nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM *ps = OSSL_PARAM_BLD_to_param(b);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, ps);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(ps);
        OSSL_PARAM_BLD_free(b);
        BN_free(n);
        BN_free(e);
    }
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_DigestVerifyInit(c, &pc, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key);
    static const char id[] = "1234567812345678";
    if (sm2)
        EVP_PKEY_CTX_set1_id(pc, id, sizeof id - 1);
    const int ok = EVP_DigestVerify(c, der.data(), der.size(), data.data(), data.size());
    EVP_MD_CTX_free(c);
    EVP_PKEY_free(key);
    return ok == 1;
}

class FatXSlotSign2G : public FatSim {
protected:
    void SetUp() override
    {
        FatSim::SetUp();
        StartPrompt(std::vector<std::string>(40, "hang"));
        ASSERT_EQ(XSlotLibInit(), 0u);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        FatSim::TearDown();
    }
};

TEST_P(FatXSlotSign2G, SignDataShownAndSignedAfterTheButton)
{
    const struct Key {
        const char *name;
        u32 spec, alg, bits, hash;
    } keys[] = {{"sm2 sm3", 2, KO_ASYM_SM2, 256, KO_HASH_SM3},
                {"rsa2048 sha256", 1, KO_ASYM_RSA, 2048, KO_HASH_SHA256}};
    const struct Press {
        const char *button;
        u32 rv;
    } presses[] = {{"press", 0}, {"refuse", KO_R_SLOT_CANCELLED}, {"expire", 0xE0603008u}};
    const std::string text = "<T><D><M><k>Amount:</k><v>100</v></M><M><k>Payee:</k>"
                             "<v>Alice</v></M></D></T>";
    const Bytes xml(text.begin(), text.end());
    u32 cnt = 0;
    ASSERT_EQ(XSlotCntCreate(slot, "display", &cnt), 0u);
    for (const Key &k : keys) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(XSlotCntGenKey(cnt, k.spec, k.alg, k.bits, 0), 0u);
        BlkAsymKeyTag pub{};
        ASSERT_EQ(XSlotCntReadPubKey2(cnt, k.spec, &pub), 0u);
        for (const Press &p : presses) {
            SCOPED_TRACE(p.button);
            ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + p.button + " after-polls=1"));
            u32 h = 0;
            ASSERT_EQ(XSlotHashInit(slot, k.hash, &h), 0u);
            ASSERT_EQ(XSlotHashData(h, xml.data(), (u32)xml.size(), 1), 0u);
            u32 type = 0;
            ASSERT_EQ(XSlotHashGetDataType(h, &type), 0u);
            EXPECT_EQ(type, (u32)HASH_DATA_TYPE_2G);
            u32 len = 0;
            ASSERT_EQ(XSlotCntSignHash(cnt, k.spec, h, nullptr, &len), 0u);
            Bytes sig(len);
            EXPECT_EQ(XSlotCntSignHash(cnt, k.spec, h, sig.data(), &len), p.rv);
            EXPECT_EQ(Cos("shown"), "ok " + Hex(xml));
            if (p.rv == 0) {
                sig.resize(len);
                EXPECT_TRUE(Verifies(pub, xml, sig));
            }
            XSlotHashRelease(h);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, FatXSlotSign2G, ::testing::Values(kKeyKinds[0]),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

} // namespace
