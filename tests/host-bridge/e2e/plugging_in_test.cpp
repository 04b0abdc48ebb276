// A second key being plugged in that does not connect yet (every transfer to
// it fails, as while it starts up) makes the slot service's listing fail.
// The commands on the key already there must go on as before; a command that
// names the key not connected gets a code of the system; once that key
// answers, both keys are served.
#include <stdio.h>

#include "cert_oracle.h"
#include "command_fixture.h"

namespace bridgetest {
namespace {

class PluggingIn : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        steady = Plug(kGm);
        Bind();
        const u32 slot = SlotOf(steady);
        ASSERT_NE(slot, 0u);
        TokenKeyPair(slot, "steady", 2, KO_ASYM_SM2, 256, {{"CN", "Plug Steady"}}, &steadyKey);
        steadyId = MediaId(slot);
        ASSERT_TRUE(bridge.Loaded());
        ASSERT_EQ(Run("koKeyVerifyPin", {{"KeySn", steady}, {"PinType", "1"}, {"Pin", kUserPin}}),
                  Succeeded());
    }
    void TearDown() override
    {
        bridge.Release();
        BridgeSim::TearDown();
    }
    std::string Run(const std::string &type, const Members &members = {})
    {
        return ResultOf(bridge.Reply(Request(type, members)));
    }
    static std::string MediaId(u32 slot)
    {
        u8 id[33] = {0};
        u32 n = sizeof id - 1;
        EXPECT_EQ(XSlotGetMediaId(slot, id, &n), 0u);
        return std::string(reinterpret_cast<char *>(id), n);
    }
    // Every command of the steady key succeeds, the signature under its key.
    void SteadyKeyServed()
    {
        struct Row {
            const char *type;
            Members members;
            std::string payload; // empty: any
        } rows[] = {
            {"koKeyGetPinRetry", {{"KeySn", steady}, {"PinType", "1"}}, ""},
            {"koKeyGetSnByCert", {{"CertDn", "CN=Plug Steady"}}, steadyId},
            {"koKeyReadCert", {{"CertDn", "CN=Plug Steady"}, {"CertUsage", "1"}}, ""},
            // Twice: found by reading the certificates, then remembered.
            {"koKeySign", sign, ""},
            {"koKeySign", sign, ""},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.type);
            const std::string result = Run(r.type, r.members);
            ASSERT_EQ(result.substr(0, 11), Succeeded()) << result;
            if (!r.payload.empty()) {
                EXPECT_EQ(result.substr(11), r.payload);
            }
            if (std::string(r.type) == "koKeySign") {
                EXPECT_TRUE(kotest::VerifiesData(steadyKey, EVP_sm3(), data,
                                                 FromBase64(result.substr(11))));
            }
        }
    }

    std::string steady, steadyId;
    BlkPubKeyTag steadyKey;
    Deliverable bridge;
    const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x07};
    const Members sign = {
        {"CertDn", "CN=Plug Steady"}, {"HashAlg", "0x80000006"}, {"InputMsg", Base64(data)}};
};

TEST_F(PluggingIn, AKeyNotConnectedYetFailsNoCommandOfTheOther)
{
    const std::string late = Plug(kGm);
    ASSERT_TRUE(Ok("fault serial=" + late + " xfer error=io count=0"));
    // The listing fails while the late key does not connect.
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
    const u32 listing = XSlotList(1, slots, &count);
    ASSERT_NE(listing, 0u);
    char code[9];
    snprintf(code, sizeof code, "%08X", listing);

    EXPECT_EQ(Run("koKeyEnum"), Succeeded(steadyId));
    SteadyKeyServed();
    // What may be on the late key is not found: the listing's code says why.
    EXPECT_EQ(Run("koKeyGetPinRetry", {{"KeySn", late}, {"PinType", "1"}}), code);
    EXPECT_EQ(Run("koKeyReadCert", {{"CertDn", "CN=Plug Late"}, {"CertUsage", "1"}}), code);

    // The late key answers: both keys are served.
    ASSERT_TRUE(Ok("fault serial=" + late + " clear"));
    const std::string keys = Run("koKeyEnum");
    const u32 lateSlot = SlotOf(late);
    ASSERT_NE(lateSlot, 0u);
    const std::string lateId = MediaId(lateSlot);
    EXPECT_TRUE(keys == Succeeded(steadyId + "||" + lateId) ||
                keys == Succeeded(lateId + "||" + steadyId))
        << keys;
    EXPECT_EQ(Run("koKeyGetPinRetry", {{"KeySn", late}, {"PinType", "1"}}).substr(0, 11),
              Succeeded());
    EXPECT_EQ(Run("koKeyReadCert", {{"CertDn", "CN=Plug Late"}, {"CertUsage", "1"}}), "E0600008");
    SteadyKeyServed();
}

} // namespace
} // namespace bridgetest
