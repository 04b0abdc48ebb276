// The FAT model against the simulated key (vendor card OS, HID and CCID):
// connect through SlotList, the token information record, a second process
// sharing the image and its change counters, and formatting with the key's
// button.
#include "fat_sim_fixture.h"

namespace {

using namespace fattest;

TEST_P(FatSim, ConnectsAndReportsTokenInformation)
{
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(info.u4Size, 588u);
    EXPECT_EQ(info.u4Version, 2u);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "SimKey");
    EXPECT_EQ(info.u4TokenParam, 8u);
    EXPECT_EQ(info.u4MaxPinLen, 16u);
    EXPECT_EQ(info.u4MinPinLen, 6u);
    EXPECT_EQ(info.u4UserPinMax, 10u);
    EXPECT_EQ(info.u4UserPinRemain, 10u);
    // Area 1 holds the token record (one cluster) and the container table (four).
    EXPECT_EQ(info.u4FreeSpace1, (128u - 5) * 256);
    EXPECT_EQ(info.u4FreeSpace2, 128u * 256);
    EXPECT_EQ(info.u4FreeSpace, info.u4FreeSpace1 + info.u4FreeSpace2);
    EXPECT_EQ(info.u4TotalSpace1, 128u * 256 + 16 * 1024);
    EXPECT_EQ(info.u4TotalSpace2, 128u * 256);
    EXPECT_EQ(info.u4TotalSpace, 0x30000u);
    // The PIN is still the initial one (the card's flag, version above 0x1FF).
    EXPECT_EQ(info.u4Flags & 0x80400u, 0x80400u);
    EXPECT_EQ(info.u2Vid, 0x2F3C);
    EXPECT_EQ(info.u2Pid, GetParam().pid);
    EXPECT_EQ(info.u4ImageType, 1u);
    EXPECT_EQ(info.u4HasApp, 1u);
    EXPECT_EQ(info.u4AlgSymCap, 0x73605u);
    EXPECT_EQ(info.u4Reserved1, 8u);
    EXPECT_EQ(info.u4Reserved2, 0xFFFFFFFFu);
    EXPECT_GT(info.u4SerialNumberLen, 0u);
    EXPECT_NE(std::string(info.szDevPath).find("Vid_2f3c"), std::string::npos);

    // The older form: 392 bytes, version 0, nothing written beyond.
    const BlkTokenInfoTag old = Info(392);
    EXPECT_EQ(old.u4Size, 392u);
    EXPECT_EQ(old.u4Version, 0u);
    EXPECT_EQ(std::string(old.szLabel, old.u4LabelLen), "SimKey");
    EXPECT_EQ(old.u4HasApp, 0x5A5A5A5Au);
}

TEST_P(FatSim, SecondProcessSharesTheImage)
{
    slottest::WideReuseWindow reuse; // the peer reuses the image
    Peer peer;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    Info(); // loads the token record into the image
    // The card's label changes behind the image: a peer that reuses the image
    // still reads the cached record.
    SetCardLabel("Rebuilt");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 8), "00000000");
    const std::string peerSlot = listed.substr(9);
    EXPECT_EQ(peer.Do("info " + peerSlot), "00000000 SimKey 10");

    // A change in one process is an event bit once in the other.
    u32 bits = 0;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(peer.Do("raise " + peerSlot + " 10"), "00000000");
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0x10u);
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x20), 0u);
    // The raising process sees its own change too.
    EXPECT_EQ(peer.Do("event " + peerSlot), "00000000 30");
    EXPECT_EQ(peer.Do("event " + peerSlot), "00000000 0");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

TEST_P(FatSim, ImageOlderThanTheWindowIsRebuiltKeepingCounters)
{
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x10), 0u);
    u32 bits = 0;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    Peer peer;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    Info();
    SetCardLabel("Rebuilt");
    usleep(900 * 1000);
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 8), "00000000");
    const std::string peerSlot = listed.substr(9);
    // Rebuilt from the card: the new label shows in both processes.
    EXPECT_EQ(peer.Do("info " + peerSlot), "00000000 Rebuilt 10");
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "Rebuilt");
    // The counters survived the rebuild: no stale event, and a new change
    // still counts past this process's snapshot.
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(peer.Do("raise " + peerSlot + " 20"), "00000000");
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0x20u);
}

// A header whose area 1 is no whole number of clusters: the tail is unused
// and the key stays formatted with its data, instead of looking unformatted
// and inviting a format that would wipe it.
TEST_P(FatSim, AreaWithATailStaysFormatted)
{
    // Area 1 of 128 clusters of 256 bytes shrinks to 127 and 100 bytes.
    const u32 s1 = 127 * 256 + 100;
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", s1 & 0xFF, (s1 >> 8) & 0xFF, (s1 >> 16) & 0xFF,
             s1 >> 24);
    ASSERT_EQ(Cos(std::string("file fid=2F3C offset=61 hex=") + hex).substr(0, 2), "ok");
    ASSERT_TRUE(Reconnect());
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "SimKey");
    EXPECT_EQ(info.u4FreeSpace1, (127u - 5) * 256);
    EXPECT_EQ(info.u4FreeSpace2, 128u * 256);
    // Area 2 now begins with cluster 127: a file there reads back after a
    // replug.
    const Bytes data(600, 0x3C);
    ASSERT_EQ(OnImage([&](fat::Volume &v) -> u32 {
                  KO_TRY(v.Create(0x3000, 600, 2, nullptr, 0));
                  return v.Write(0, 600, data.data());
              }),
              0u);
    EXPECT_EQ(CardFile("1000", 10, 4), "ok 7F000000");
    ASSERT_TRUE(Reconnect());
    Bytes back(600);
    EXPECT_EQ(OnImage([&](fat::Volume &v) -> u32 {
                  KO_TRY(v.Select(0x3000, nullptr, 0, 2, nullptr));
                  return v.Read(0, 600, back.data());
              }),
              0u);
    EXPECT_EQ(back, data);
}

struct PressCase {
    const char *button;
    u32 rv;
    bool formatted;
};

TEST_P(FatSim, FormatAsksForTheButton)
{
    const PressCase cases[] = {
        {"refuse", KO_R_SLOT_CANCELLED, false},
        {"expire", 0xE0603008u, false},
        {"press", 0, true},
    };
    ASSERT_EQ(Cos("confirm format=9083"), "ok");
    StartPrompt({"hang", "hang", "hang"}); // the window stays until the key decides
    for (const PressCase &c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_EQ(Cos("pin ref=1 left=5").substr(0, 2), "ok");
        ASSERT_EQ(Cos("file fid=2F3C hex=4142 offset=30000").substr(0, 2), "ok");
        const std::string before = CardFile("2F3C", 0, 2000);
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + c.button + " after-polls=2"));
        EXPECT_EQ(Format(), c.rv);
        const std::string pins = Cos("pins");
        if (c.formatted) {
            EXPECT_NE(pins.find("1:10/10"), std::string::npos) << pins;
            EXPECT_EQ(CardFile("2F3C", 30000, 2).substr(0, 2), "ok");
            EXPECT_EQ(CardFile("2F3C", 30000, 2).find("4142"), std::string::npos);
        } else {
            EXPECT_NE(pins.find("1:5/10"), std::string::npos) << pins;
            EXPECT_EQ(CardFile("2F3C", 0, 2000), before);
        }
    }
    // The image follows the fresh card.
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "SimKey");
    EXPECT_EQ(info.u4UserPinRemain, 10u);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatSim, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
