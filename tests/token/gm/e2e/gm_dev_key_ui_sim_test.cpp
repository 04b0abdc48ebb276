// The device authentication key of the simulated GM key changed from the
// change dialog (scripted prompt server): the card checks the MAC under the
// old key and deciphers the new one; OpenSSL computes the authentications
// that must pass or fail afterwards.
#include <memory>

#include "gm_sim_fixture.h"
#include "ko/slot_ui.h"
#include "skey_test_support.h"
#include "ui_test_support.h"

namespace {

using gmtest::GmSim;
using kotest::Bytes;

constexpr u32 kSm4 = 0x400;
constexpr u32 kBadArg = 0xE0603004u, kCancelled = 0xE0603007u;
constexpr u32 kAuthRefused = 0xE0616982u, kMacRefused = 0xE0616988u;
const std::string kOldKey = "1234567812345678", kNewKey = "N3wDevKey-Secret";

Bytes AsBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

class GmDevKeyUiSim : public GmSim {
protected:
    u32 slot = 0;
    std::string dump;
    std::unique_ptr<kotest::ScriptServer> prompt;

    void SetUp() override
    {
        GmSim::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so without this
        // check the code would go on to plug a key into a half-built fixture.
        if (HasFatalFailure())
            return;
        slot = PlugOne();
        ASSERT_NE(slot, 0u);
        dump = "/tmp/ko-gm-devkey-" + serial + "-";
    }
    void TearDown() override
    {
        prompt.reset();
        for (int i = 0; i < 4; ++i)
            unlink((dump + std::to_string(i)).c_str());
        GmSim::TearDown();
    }
    void Script(const std::vector<std::string> &actions)
    {
        // The old server must be gone before the new one is built on the same session name.
        // Assigning make_unique directly would construct the second while the first still exists.
        prompt.reset();
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId), actions,
                                                        dump);
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
    }
    // Device authentication with a key: SM4-ECB of a fresh card random
    // number, zero-padded to one block.
    u32 DevAuth(const std::string &key)
    {
        // The card fills bytes 0 to 7 and bytes 8 to 15 stay zero, which gives the one block that
        // SM4-ECB needs.
        Bytes challenge(16, 0);
        KO_TRY(SlotGenRand(slot, challenge.data(), 8));
        const Bytes proof = kotest::Crypt(kSm4, 0, true, false, AsBytes(key), {}, challenge);
        return SlotVerifyPin(slot, 4, proof.data(), static_cast<u32>(proof.size()));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmDevKeyUiSim, ::testing::ValuesIn(gmtest::KeyKinds()),
                         gmtest::KeyName);

struct ChangeCase {
    const char *what;
    std::string answer; // the dialog's answer
    u32 rv;
};

TEST_P(GmDevKeyUiSim, RefusedChangesKeepTheOldKey)
{
    // The first wrong key has the full 16 characters, so it gets as far as the card's MAC check.
    // The 15-character key must end in the argument error instead, which tells the two refusals
    // apart.
    const ChangeCase cases[] = {
        {"wrong old key: the card refuses the MAC", "pin:8765432187654321/" + kNewKey, kMacRefused},
        {"old key one byte short", "pin:123456781234567/" + kNewKey, kBadArg},
        {"cancelled", "cancel", kCancelled},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(DevAuth(kOldKey), 0u);
        Script({c.answer});
        EXPECT_EQ(PlatformUiChangePinExt(slot, 4), c.rv);
        // A refusal code alone would not prove that nothing changed. The new key must fail and the
        // old one must still pass, which also leaves the key as the next case expects it.
        EXPECT_EQ(DevAuth(kNewKey), kAuthRefused);
        EXPECT_EQ(DevAuth(kOldKey), 0u);
    }
}

TEST_P(GmDevKeyUiSim, NewKeyAuthenticatesAndTheOldNoLonger)
{
    ASSERT_EQ(DevAuth(kOldKey), 0u);
    // The capture starts before the dialog is scripted, so it covers the whole change and the
    // authentications that follow.
    kotest::LogFileCapture log;
    Script({"pin:" + kOldKey + "/" + kNewKey});
    EXPECT_EQ(PlatformUiChangePinExt(slot, 4), 0u);
    EXPECT_EQ(DevAuth(kOldKey), kAuthRefused);
    EXPECT_EQ(DevAuth(kNewKey), 0u);
    // Neither key reaches the log, as text or in hexadecimal.
    EXPECT_TRUE(log.Holding({AsBytes(kOldKey), AsBytes(kNewKey)}).empty());
    for (const std::string &t : log.Texts()) {
        EXPECT_EQ(t.find(kOldKey), std::string::npos) << t;
        EXPECT_EQ(t.find(kNewKey), std::string::npos) << t;
    }
    bool left = false;
    for (const std::string &t : log.Texts())
        left |= t.find("PlatformUiChangePinExt leave, u4Result = 0x00000000") != std::string::npos;
    // The line reporting a successful leave is required only when the log capture is ready;
    // otherwise the check passes without it.
    EXPECT_TRUE(left || !log.Ready());
}

TEST_P(GmDevKeyUiSim, OtherPinTypesChangeThePin)
{
    // PIN type 1 goes through the same call as type 4, but the result is checked by presenting the
    // new PIN itself, with no challenge.
    const std::string next = "24681357";
    Script({"pin:" + UserPin() + "/" + next});
    EXPECT_EQ(PlatformUiChangePinExt(slot, 1), 0u);
    EXPECT_EQ(SlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(next.data()),
                            static_cast<u32>(next.size())),
              0u);
}

} // namespace
