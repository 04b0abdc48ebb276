// Signing with the sign data shown on the key, through the XSlot forwarders
// on the simulated FAT key: the key shows the caller's data and waits for its
// button; OpenSSL checks the signature.
#include <openssl/evp.h>

#include "cert_oracle.h"
#include "fat_sim_fixture.h"
#include "ko/hash.h"

namespace {

using namespace fattest;

// Signs one XML text with an SM2 and then an RSA key in the same container, once for each button
// outcome. The fixture opens the library and logs in first, since the test body uses the container
// straight away. Each round arms the button, hashes the text under a fresh handle, signs that
// handle, and compares the display with the bytes hashed. The signature is checked only after a
// press.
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

class FatXSlotSign2G : public FatSim {
protected:
    void SetUp() override
    {
        FatSim::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the login would run on a broken fixture.
        if (HasFatalFailure())
            return;
        StartPrompt(std::vector<std::string>(40, "hang"));
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_EQ(Login(), 0u);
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
        BlkPubKeyTag pub{};
        ASSERT_EQ(XSlotCntReadPubKey2(cnt, k.spec, &pub), 0u);
        for (const Press &p : presses) {
            SCOPED_TRACE(p.button);
            // The mode is set anew before each signing, because the signing call itself returns
            // the button's outcome.
            ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + p.button + " after-polls=1"));
            u32 h = 0;
            ASSERT_EQ(XSlotHashInit(slot, k.hash, &h), 0u);
            ASSERT_EQ(XSlotHashData(h, xml.data(), (u32)xml.size(), 1), 0u);
            u32 type = 0;
            ASSERT_EQ(XSlotHashGetDataType(h, &type), 0u);
            EXPECT_EQ(type, (u32)HASH_DATA_TYPE_2G);
            u32 len = 0;
            // The null buffer asks only for the length. It succeeds even in the refuse and expire
            // rounds, so the button's result is expected from the second call alone.
            ASSERT_EQ(XSlotCntSignHash(cnt, k.spec, h, nullptr, &len), 0u);
            Bytes sig(len);
            EXPECT_EQ(XSlotCntSignHash(cnt, k.spec, h, sig.data(), &len), p.rv);
            // Checked in all three rounds: refused or expired data must have been shown too.
            EXPECT_EQ(Cos("shown"), "ok " + Hex(xml));
            if (p.rv == 0) {
                sig.resize(len);
                EXPECT_TRUE(kotest::VerifiesData(
                    pub, k.hash == KO_HASH_SM3 ? EVP_sm3() : EVP_sha256(), xml, sig));
            }
            XSlotHashRelease(h);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, FatXSlotSign2G, ::testing::Values(kKeyKinds[0]),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

} // namespace
