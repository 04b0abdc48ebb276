// A key pulled out and plugged in again while another process still holds
// its image: the card closed every application at power-off, so the
// applications are opened on the card again rather than taken from the
// shared records as they were.
#include "gm_sim_fixture.h"

namespace {

using gmtest::GmSim;

class GmReplug : public GmSim {};

INSTANTIATE_TEST_SUITE_P(Keys, GmReplug, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

TEST_P(GmReplug, ApplicationOpensOnTheCardAgainAfterAReplug)
{
    const u32 slot = PlugOne();
    slottest::WideReuseWindow reuse; // the peer reuses the image
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    ASSERT_EQ(peer.Do("opens " + std::to_string(slot)), "00000000 2");

    ASSERT_TRUE(ctl().Unplug(serial));
    u32 slots[32], n = 32;
    EXPECT_EQ(SlotList(1, slots, &n), 0u);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(ctl().Command("plug serial=" + serial).substr(0, 2), "ok");
    // The other process has not noticed the removal and keeps the image in use.
    peer.Do("opens " + std::to_string(slot));
    n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 1u);

    u32 app = 0;
    ASSERT_EQ(SlotAppOpen(slots[0], DefaultApp().c_str(), &app), 0u);
    const std::string pin = UserPin();
    EXPECT_EQ(SlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()), 0u);
    EXPECT_EQ(SlotAppClose(app), 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// The first process to connect the key plugged in again never held it
// before, and the only one that did has not noticed the removal: nobody
// marked the records stale, and the image is young.
TEST_P(GmReplug, ApplicationOpensOnTheCardAgainForAProcessThatNeverHeldTheKey)
{
    ASSERT_EQ(ctl().Command("plug serial=" + serial + " " + GetParam().plug).substr(0, 2), "ok");
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 9), "00000000 ");
    const std::string slot = listed.substr(9);
    ASSERT_EQ(peer.Do("opens " + slot), "00000000 1");

    ASSERT_TRUE(ctl().Unplug(serial));
    ASSERT_EQ(ctl().Command("plug serial=" + serial).substr(0, 2), "ok");
    // However long this process takes to connect, the image counts as used
    // a moment ago.
    ASSERT_EQ(peer.Do("young " + slot), "00000000");

    u32 slots[32], n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 1u);
    u32 app = 0;
    ASSERT_EQ(SlotAppOpen(slots[0], DefaultApp().c_str(), &app), 0u);
    const std::string pin = UserPin();
    EXPECT_EQ(SlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()), 0u);
    EXPECT_EQ(SlotAppClose(app), 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

} // namespace
