// Two processes on one key: the second reuses the key's shared image, sees
// a label change through its callback once, waits for the lock the first
// holds, and both find the key again after it was pulled out and plugged in.
#include "system_fixture.h"

namespace {

using namespace systest;

class SystemTwoProcesses : public SystemSim {
protected:
    std::unique_ptr<Peer> second; // started once the simulated key runs
    std::string slotText;
    std::string Do(const std::string &cmd) { return second->Do(cmd); }
    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        StartPrompt(std::vector<std::string>(8, "hang"));
        PressEverything();
        slotText = std::to_string(slot);
        second = std::make_unique<Peer>();
        ASSERT_EQ(Do("init " + std::string(productHex)), "00000000");
        ASSERT_EQ(Do("xlist"), "00000000 " + slotText);
    }
    void TearDown() override
    {
        if (second)
            second->Do("final");
        second.reset();
        SystemSim::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemTwoProcesses, ::testing::ValuesIn(kKeyKinds), KindName);

// A container made here is found by the other process while every USB
// transfer of the key fails: from the shared image, not from the card.
TEST_P(SystemTwoProcesses, SecondProcessReusesTheKeysImage)
{
    const std::string opened = Do("xappopen " + slotText + " " + plat.szDefAppName);
    ASSERT_EQ(opened.substr(0, 9), "00000000 ");
    const std::string peerApp = opened.substr(9);
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    const u32 cnt = Cnt(app, "shared");
    ASSERT_NE(cnt, 0u);
    ASSERT_TRUE(Ok("fault serial=" + serial + " xfer error=io count=0"));
    const std::string found = Do("xcntfind " + peerApp + " shared");
    const std::string absent = Do("xcntfind " + peerApp + " never-made");
    u8 rnd[8];
    const u32 cardAsked = XSlotGenRand(slot, rnd, sizeof rnd); // the card is out of reach
    ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
    EXPECT_EQ(found, "00000000 " + std::to_string(cnt));
    EXPECT_NE(absent.substr(0, 8), "00000000");
    EXPECT_NE(cardAsked, 0u);
}

// A label written here is a token change (0x10) for the other process's
// callback, delivered once however often it polls.
TEST_P(SystemTwoProcesses, LabelChangeReachesTheOtherCallbackOnce)
{
    ASSERT_EQ(Do("callback"), "00000000");
    ASSERT_EQ(Login(OpenApp()), 0u);
    ASSERT_EQ(XSlotChangeLabel(slot, "system-label"), 0u);
    std::string seen;
    // Polled until it arrives; the bound only keeps a lost event from
    // hanging the suite.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen != "00000000 1" && std::chrono::steady_clock::now() < end) {
        Do("events " + slotText);
        seen = Do("seen " + slotText + " 10");
        if (seen != "00000000 1")
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, "00000000 1");
    for (int i = 0; i < 3; ++i)
        Do("events " + slotText);
    EXPECT_EQ(Do("seen " + slotText + " 10"), "00000000 1");
    BlkTokenInfoTag info{};
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "system-label");
}

// The lock one process holds makes the other's wait time out; once it is
// released the other takes it.
TEST_P(SystemTwoProcesses, LockTimeoutWaitsForTheOtherProcess)
{
    ASSERT_EQ(XSlotLockTimeout(slot, 1000), 0u);
    const std::string timedOut = Do("xlock " + slotText + " 200");
    EXPECT_EQ(timedOut, "E0603000"); // the device mutex was not obtained
    ASSERT_EQ(XSlotUnlock(slot), 0u);
    EXPECT_EQ(Do("xlock " + slotText + " 2000"), "00000000");
    // Now this process waits for the other.
    EXPECT_EQ(XSlotLockTimeout(slot, 200), 0xE0603000u);
    EXPECT_EQ(Do("xunlock " + slotText), "00000000");
    EXPECT_EQ(XSlotLockTimeout(slot, 2000), 0u);
    EXPECT_EQ(XSlotUnlock(slot), 0u);
}

// The key pulled out and plugged in again while neither process used it:
// the next operation meets the removal, as nothing told the process yet, and
// the next listing finds the key again; both processes carry on with it.
TEST_P(SystemTwoProcesses, KeyPluggedInAgainUnnoticedIsFoundByTheNextListing)
{
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    ASSERT_NE(Cnt(app, "replug"), 0u);
    ASSERT_EQ(Do("xappopen " + slotText + " " + plat.szDefAppName).substr(0, 8), "00000000");

    ASSERT_TRUE(Unplug());
    ASSERT_TRUE(Replug());
    EXPECT_EQ(Login(app), 0xE0601001u); // the device this process knew is gone

    const std::vector<u32> listed = List();
    ASSERT_EQ(listed.size(), 1u);
    slot = listed[0];
    const u32 again = OpenApp();
    EXPECT_EQ(Login(again), 0u);
    u32 cnt = 0;
    EXPECT_EQ(XSlotCntFind(again, "replug", &cnt), 0u);

    slotText = std::to_string(slot);
    ASSERT_EQ(Do("xlist"), "00000000 " + slotText);
    const std::string opened = Do("xappopen " + slotText + " " + plat.szDefAppName);
    ASSERT_EQ(opened.substr(0, 9), "00000000 ");
    EXPECT_EQ(Do("xcntfind " + opened.substr(9) + " replug").substr(0, 8), "00000000");
}

} // namespace
