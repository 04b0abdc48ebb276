// "koKeySign" by a certificate's DN remembers the key pair it found. These
// tests change the keys under it the ways a desktop does (a key pulled out
// and put back, both keys back in the other order, a certificate replaced
// through the slot service as another program would, one imported through
// the bridge) and check every signature under the key of the certificate
// that carries the DN at that moment, and under no other.
#include "cert_oracle.h"
#include "command_fixture.h"

namespace bridgetest {
namespace {

constexpr u32 kDeleteCert = 0x10;

class SignCacheWithPrompt : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        serials[0] = Plug(kGm);
        serials[1] = Plug(kFat);
        Bind();
        ASSERT_TRUE(bridge.Loaded());
        KeyWindows(); // the FAT key's window while it generates
        LoginBoth();
    }
    void TearDown() override
    {
        bridge.Release();
        BridgeSim::TearDown();
    }
    std::string Run(const std::string &type, const Members &members)
    {
        return ResultOf(bridge.Reply(Request(type, members)));
    }
    // The user PIN of both keys, verified through the bridge so that its
    // signing finds it cached.
    void LoginBoth()
    {
        for (const std::string &s : serials)
            ASSERT_EQ(Run("koKeyVerifyPin", {{"KeySn", s}, {"PinType", "1"}, {"Pin", kUserPin}}),
                      Succeeded())
                << s;
    }
    // The signature of the data by DN, or nothing with the failure code.
    Bytes Sign(const std::string &dn, std::string *code = nullptr)
    {
        const std::string result = Run(
            "koKeySign", {{"CertDn", dn}, {"HashAlg", "0x80000006"}, {"InputMsg", Base64(data)}});
        if (code)
            *code = result.substr(0, 8);
        if (result.rfind("00000000---", 0) != 0)
            return {};
        return FromBase64(result.substr(11));
    }
    bool SignedBy(const Bytes &sig, const BlkPubKeyTag &pub)
    {
        return kotest::VerifiesData(pub, EVP_sm3(), data, sig);
    }
    void Replug(const std::string &serial) { ASSERT_TRUE(Ok("plug serial=" + serial)); }

    std::string serials[2];
    Deliverable bridge;
    // One DER element: neither key shows it on a display.
    const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x2A};
};

TEST_F(SignCacheWithPrompt, EverySignatureIsByTheKeyThatHoldsTheDnNow)
{
    BlkPubKeyTag one, two;
    TokenKeyPair(SlotOf(serials[0]), "one", 2, KO_ASYM_SM2, 256, {{"CN", "Cache One"}}, &one);
    TokenKeyPair(SlotOf(serials[1]), "two", 2, KO_ASYM_SM2, 256, {{"CN", "Cache Two"}}, &two);
    // Twice each: the second signature comes by the remembered key pair.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Bytes a = Sign("CN=Cache One"), b = Sign("CN=Cache Two");
        EXPECT_TRUE(SignedBy(a, one));
        EXPECT_FALSE(SignedBy(a, two));
        EXPECT_TRUE(SignedBy(b, two));
        EXPECT_FALSE(SignedBy(b, one));
    }

    // The GM key out: its DN is found nowhere; back in, it signs again.
    ASSERT_TRUE(Ok("unplug serial=" + serials[0]));
    std::string code;
    EXPECT_TRUE(Sign("CN=Cache One", &code).empty());
    EXPECT_EQ(code, "E0600008");
    EXPECT_TRUE(SignedBy(Sign("CN=Cache Two"), two));
    Replug(serials[0]);
    LoginBoth();
    EXPECT_TRUE(SignedBy(Sign("CN=Cache One"), one));

    // Both out, back in the other order: each DN still signs with its key.
    ASSERT_TRUE(Ok("unplug serial=" + serials[0]));
    ASSERT_TRUE(Ok("unplug serial=" + serials[1]));
    EXPECT_TRUE(Sign("CN=Cache Two", &code).empty());
    EXPECT_EQ(code, "E0600008");
    Replug(serials[1]);
    Replug(serials[0]);
    LoginBoth();
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(SignedBy(Sign("CN=Cache Two"), two));
        EXPECT_TRUE(SignedBy(Sign("CN=Cache One"), one));
    }

    // Another program moves the DN: the GM container's certificate is
    // replaced by one of another subject over the same key, and a new key
    // pair on the FAT key gets a certificate with the DN. The remembered key
    // pair would still sign, and its signature would verify under its old
    // certificate: only the key's events tell the bridge.
    // Handles carry the slot, which the keys' return may have changed.
    u32 oneCnt = 0;
    ASSERT_EQ(XSlotCntFind(SlotOf(serials[0]), "one", &oneCnt), 0u);
    ASSERT_EQ(XSlotCntDelete(oneCnt, kDeleteCert | 2), 0u);
    {
        EVP_PKEY *key = kotest::PublicKey(one);
        const Bytes renamed = CertFor(key, {{"CN", "Cache Renamed"}});
        EVP_PKEY_free(key);
        ASSERT_EQ(XSlotCntWriteCert(oneCnt, 2, renamed.data(), static_cast<u32>(renamed.size())),
                  0u);
    }
    BlkPubKeyTag moved;
    TokenKeyPair(SlotOf(serials[1]), "moved", 2, KO_ASYM_SM2, 256, {{"CN", "Cache One"}}, &moved);
    for (int round = 0; round < 2; ++round) {
        const Bytes a = Sign("CN=Cache One");
        EXPECT_TRUE(SignedBy(a, moved));
        EXPECT_FALSE(SignedBy(a, one));
        EXPECT_TRUE(SignedBy(Sign("CN=Cache Renamed"), one));
    }

    // The bridge's own import renames the moved key pair's certificate.
    {
        EVP_PKEY *key = kotest::PublicKey(moved);
        const Bytes three = CertFor(key, {{"CN", "Cache Three"}});
        EVP_PKEY_free(key);
        ASSERT_EQ(Run("koKeyImportCert", {{"SignCert", Base64(three)}}), Succeeded());
    }
    EXPECT_TRUE(Sign("CN=Cache One", &code).empty());
    EXPECT_EQ(code, "E0600008");
    EXPECT_TRUE(SignedBy(Sign("CN=Cache Three"), moved));
}

TEST_F(SignCacheWithPrompt, AKeySwappedInBetweenSignsNothingOfTheOld)
{
    // A third key with a container of the same name over another key pair,
    // taken out again before the remembered signatures.
    const std::string swap = Plug(kGm);
    BlkPubKeyTag one, other;
    TokenKeyPair(SlotOf(serials[0]), "one", 2, KO_ASYM_SM2, 256, {{"CN", "Cache One"}}, &one);
    TokenKeyPair(SlotOf(swap), "one", 2, KO_ASYM_SM2, 256, {{"CN", "Cache Swap"}}, &other);
    ASSERT_TRUE(Ok("unplug serial=" + swap));
    for (int round = 0; round < 2; ++round)
        EXPECT_TRUE(SignedBy(Sign("CN=Cache One"), one));

    // The signing key out and the third key in, with no command between:
    // the DN is nowhere, and nothing is signed by the key that came in.
    ASSERT_TRUE(Ok("unplug serial=" + serials[0]));
    Replug(swap);
    std::string code;
    for (int round = 0; round < 2; ++round) {
        const Bytes sig = Sign("CN=Cache One", &code);
        EXPECT_TRUE(sig.empty());
        EXPECT_FALSE(SignedBy(sig, other));
        EXPECT_EQ(code, "E0600008");
    }
    ASSERT_EQ(Run("koKeyVerifyPin", {{"KeySn", swap}, {"PinType", "1"}, {"Pin", kUserPin}}),
              Succeeded());
    EXPECT_TRUE(SignedBy(Sign("CN=Cache Swap"), other));
}

} // namespace
} // namespace bridgetest
