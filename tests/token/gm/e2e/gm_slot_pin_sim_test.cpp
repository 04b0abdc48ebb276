// The slot service's PIN operations on the simulated GM key: the same
// verify, cache and change rows as on a FAT key, the device PIN (type 5)
// that only this model has, and the label.
#include "gm_sim_fixture.h"
#include "ui_test_support.h"

namespace {

using gmtest::GmSim;

// Adds nothing to the fixture; the separate name gives these tests their own suite, which is run
// once for each kind of key.
class GmSlotPinSim : public GmSim {};
INSTANTIATE_TEST_SUITE_P(Keys, GmSlotPinSim, ::testing::ValuesIn(gmtest::KeyKinds()),
                         gmtest::KeyName);

// Points into the string without copying, so the string has to outlive the call that takes the
// pointer; L gives the matching length, without the terminator.
const u8 *B(const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); }
u32 L(const std::string &s) { return static_cast<u32>(s.size()); }

struct Row {
    const char *what;
    u32 type;
    // The loop swaps these two words for the application's real PINs; other text is sent as it
    // stands.
    std::string pin; // "user" / "admin": the application's PINs
    u32 rv;
    u32 left; // user PIN tries afterwards
};

TEST_P(GmSlotPinSim, VerifyRows)
{
    const u32 slot = PlugOne();
    // The rows share one slot, so their order matters: the wrong PIN takes the count from 6 to 5,
    // and the right PIN in the next row brings it back to 6.
    const Row rows[] = {
        {"right user PIN", 1, "user", 0, 6},
        {"wrong user PIN", 1, "000000", 0xE06163C5u, 5},
        {"card form of the user PIN", 17, "user", 0, 6},
        {"administrator PIN", 2, "admin", 0, 6},
        {"device PIN on a GM key", 5, "12345678", 0, 6},
        {"PIN longer than the card's field", 1, std::string(65, '1'), 0xE0603004u, 6},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string pin = r.pin == "user" ? UserPin() : r.pin == "admin" ? AdminPin() : r.pin;
        EXPECT_EQ(SlotVerifyPin(slot, r.type, B(pin), L(pin)), r.rv);
        u32 left = 0;
        // Reads type 1 whatever type the row verified, so the administrator, device and overlong
        // rows also show that the user PIN's count stays at 6.
        EXPECT_EQ(SlotGetPinInfo(slot, 1, nullptr, &left, nullptr), 0u);
        EXPECT_EQ(left, r.left);
    }
}

TEST_P(GmSlotPinSim, BlockedPinReportsNoTriesLeft)
{
    const u32 slot = PlugOne();
    const std::string user = UserPin();
    ASSERT_EQ(SlotVerifyPin(slot, 1, B(user), L(user)), 0u);
    ASSERT_EQ(Cos("pin app=" + DefaultApp() + " which=user left=0").substr(0, 2), "ok");
    // The PIN is the one accepted above, so the refusal comes from the spent tries and not from a
    // mismatch.
    EXPECT_EQ(SlotVerifyPin(slot, 1, B(user), L(user)), 0xE0616983u);
    // Starts at a nonzero value so that a call which never writes the count cannot pass as 0.
    u32 left = 99;
    EXPECT_EQ(SlotGetPinInfo(slot, 1, nullptr, &left, nullptr), 0u);
    EXPECT_EQ(left, 0u);
}

TEST_P(GmSlotPinSim, CacheAndChange)
{
    const u32 slot = PlugOne();
    const std::string user = UserPin(), next = "246813";
    // Nothing has been verified on this slot yet; the same code is expected again once the cache
    // is cleared and once the PIN is changed.
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0xE060300Du);
    ASSERT_EQ(SlotVerifyPin(slot, 1, B(user), L(user)), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0u);
    EXPECT_EQ(SlotCachePinClr(slot, 1), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0xE060300Du);
    // A change forgets the cached PIN; the new one verifies.
    ASSERT_EQ(SlotVerifyPin(slot, 1, B(user), L(user)), 0u);
    EXPECT_EQ(SlotChangePin(slot, 1, B(user), L(user), B(next), L(next)), 0u);
    EXPECT_EQ(SlotCachePinVerifyEx(slot, 1), 0xE060300Du);
    EXPECT_EQ(SlotVerifyPin(slot, 1, B(next), L(next)), 0u);
}

TEST_P(GmSlotPinSim, LabelWithinItsLimits)
{
    const u32 slot = PlugOne();
    const std::string atMax(plat.u4LabelMaxLen, 'L');
    EXPECT_EQ(SlotChangeLabel(slot, atMax.c_str()), 0u);
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    // The label is read by its reported length, and the expected text is cut to that length too.
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), atMax.substr(0, info.u4LabelLen));
    EXPECT_EQ(SlotChangeLabel(slot, (atMax + "L").c_str()), 0xE0603004u);
    EXPECT_EQ(SlotChangeLabel(slot, nullptr), 0xE0603004u);
}

TEST_P(GmSlotPinSim, LabelFromTheDialog)
{
    const u32 slot = PlugOne();
    const std::string dump = "/tmp/ko-gm-ui-" + serial + "-";
    // The answer is scripted before the dialog call, which runs on this same thread.
    kotest::ScriptServer prompt(kotest::MainSessionName(productId), {"label:Typed Label"}, dump);
    ASSERT_TRUE(prompt.Ready()) << prompt.Why();
    EXPECT_EQ(SlotUiChangeLabel(slot), 0u);
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "Typed Label");
    prompt.Kill();
    // Deletes the file named by the dump prefix plus 0.
    unlink((dump + "0").c_str());
}

} // namespace
