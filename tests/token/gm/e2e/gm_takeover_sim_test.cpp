// A key pulled out while a transaction works on it, and a key plugged in
// meanwhile: under a new slot number while another process still works on
// the image under the old one (the image changes hands only between that
// process's transactions, and from then on the process leaves it alone), or
// under the same slot number in the process whose transaction is running
// (none of that transaction's commands reaches the new key, nor those of a
// transaction begun before the slot service handled the removal).
#include <algorithm>
#include <thread>

#include "gm_sim_fixture.h"

namespace {

using gmtest::GmSim;

class GmTakeover : public GmSim {
protected:
    std::vector<u32> Listed(u32 *rv)
    {
        u32 slots[32], n = 32;
        *rv = SlotList(1, slots, &n);
        return std::vector<u32>(slots, slots + (*rv == 0 ? n : 0));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmTakeover, ::testing::ValuesIn(gmtest::KeyKinds()),
                         gmtest::KeyName);

TEST_P(GmTakeover, ImageChangesHandsOnlyBetweenTheFormerSlotsTransactions)
{
    // Only the other process holds the key at first.
    ASSERT_EQ(ctl().Command("plug serial=" + serial + " " + GetParam().plug).substr(0, 2), "ok");
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 9), "00000000 ");
    const std::string former = listed.substr(9);
    ASSERT_EQ(peer.Do("opens " + former), "00000000 1");

    // Pulled out; another key takes a slot before it comes back, so that it
    // comes back under a slot number of its own.
    ASSERT_TRUE(ctl().Unplug(serial));
    const std::string other = serial + "B";
    ASSERT_EQ(ctl().Command("plug serial=" + other + " " + GetParam().plug).substr(0, 2), "ok");
    u32 rv = 0;
    const std::vector<u32> before = Listed(&rv);
    ASSERT_EQ(rv, 0u);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(ctl().Command("plug serial=" + serial).substr(0, 2), "ok");

    // The other process has not noticed and is inside a transaction of the
    // former slot: the key's new insertion cannot take the image meanwhile.
    ASSERT_EQ(peer.Do("lock " + former + " 0"), "00000000");
    std::vector<u32> during = Listed(&rv);
    EXPECT_NE(rv, 0u);
    EXPECT_EQ(peer.Do("owner " + former), "00000000 " + former);
    ASSERT_EQ(peer.Do("unlock " + former), "00000000");

    // Between its transactions it can.
    std::vector<u32> after = Listed(&rv);
    ASSERT_EQ(rv, 0u);
    ASSERT_EQ(after.size(), 2u);
    const u32 slot = after[0] == before[0] ? after[1] : after[0];
    EXPECT_NE(std::to_string(slot), former);
    // The other process's slot has no device any more: it answers so
    // instead of reading or writing the image of the new insertion.
    const std::string gone = "E0601001";
    EXPECT_EQ(peer.Do("owner " + former).substr(0, 8), gone);
    EXPECT_EQ(peer.Do("opens " + former).substr(0, 8), gone);
    EXPECT_EQ(peer.Do("cntfind " + former + " nobody").substr(0, 8), gone);

    // This process opens the default application and logs in; the other
    // one then notices the removal and lets go of its former slot, leaving
    // the records of the new insertion as they are.
    u32 app = 0;
    ASSERT_EQ(SlotAppOpen(slot, DefaultApp().c_str(), &app), 0u);
    const std::string pin = UserPin();
    ASSERT_EQ(SlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()), 0u);
    BlkGMAppShmTag mine{};
    auto record = [&](BlkGMAppShmTag *out) {
        return InTxn(slot, [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
            BlkGMAppShmTag *rec = _gmFindAppShmInfo(ctx, DefaultApp().c_str());
            if (!rec)
                return GM_R_NOT_CACHED;
            memcpy(out, rec, sizeof *out);
            return 0;
        });
    };
    ASSERT_EQ(record(&mine), 0u);
    const std::string seen = peer.Do("list") + " ";
    EXPECT_EQ(seen.substr(0, 8), "00000000");
    EXPECT_NE(seen.find(" " + std::to_string(slot) + " "), std::string::npos);
    BlkGMAppShmTag now{};
    ASSERT_EQ(record(&now), 0u);
    // A packed record: the flags read through a copy.
    u32 flags = 0;
    memcpy(&flags, &now.u4Flags, 4);
    EXPECT_EQ(flags & 4u, 0u) << "marked stale by a process of the former insertion";
    EXPECT_EQ(memcmp(now.au1PinCache1, mine.au1PinCache1, sizeof now.au1PinCache1), 0);
    EXPECT_EQ(SlotAppClose(app), 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
    ASSERT_TRUE(ctl().Unplug(other));
}

TEST_P(GmTakeover, TransactionsCommandsNeverReachAKeyPluggedInMeanwhile)
{
    const u32 slot = PlugOne();
    u8 random[8] = {};
    // A transaction is running when the key goes and another one comes;
    // this process's listing of the keys puts the new one in the free slot.
    ASSERT_EQ(SlotLock(slot), 0u);
    ASSERT_TRUE(ctl().Unplug(serial));
    const std::string other = serial + "B";
    ASSERT_EQ(ctl().Command("plug serial=" + other + " " + GetParam().plug).substr(0, 2), "ok");
    u32 removed[32], nRemoved = 32, inserted[32], nInserted = 32;
    ASSERT_EQ(DrvPollSlotEvent(removed, &nRemoved, inserted, &nInserted), 0u);
    ASSERT_EQ(std::vector<u32>(removed, removed + nRemoved), std::vector<u32>{slot});
    ASSERT_EQ(std::vector<u32>(inserted, inserted + nInserted), std::vector<u32>{slot});

    // Another thread's commands are not the running transaction's: a
    // listing reads the new key while it runs.
    u32 otherThread = 1;
    std::thread([&] {
        u8 r[8];
        otherThread = GMCosGenRandom(slot, r, sizeof r);
    }).join();
    EXPECT_EQ(otherThread, 0u);

    // The running transaction's next command finds its key gone (the key
    // it began on cannot answer: any answer would be the new key's).
    EXPECT_EQ(GMCosGenRandom(slot, random, sizeof random), KO_R_DRV_NOT_CONNECTED);
    EXPECT_EQ(SlotUnlock(slot), 0u);

    // A transaction begun after the change, while the slot service has not
    // handled the removal yet, is refused: the slot's record, and the image
    // its model works on, are still the former key's.
    BlkSlotTag *rec = nullptr;
    EXPECT_EQ(SlotTransactionBegin(slot, 0, &rec, 5000), KO_R_SLOT_BAD_SLOT);
    EXPECT_EQ(rec, nullptr);
    BlkTokenInfoTag info = {};
    info.u4Size = sizeof info;
    EXPECT_EQ(SlotGetTokenInfo(slot, &info), KO_R_SLOT_BAD_SLOT);
    ASSERT_TRUE(ctl().Unplug(other));
}

} // namespace
