// A connect that fails while another process holds the key's image: the key
// pulled out after each card answer of a connect that rebuilds the image.
// The slot is not kept, so nothing of the image may stay mapped in this
// process; once the key stays in, the slot connects again.
#include <fstream>

#include "fat_sim_fixture.h"

namespace {

using namespace fattest;

class FatConnectFailure : public FatSim {
protected:
    // Whether this process maps a FAT token image.
    static bool MapsAnImage()
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("FATTOKEN_630_") != std::string::npos)
                return true;
        return false;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, FatConnectFailure, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(FatConnectFailure, KeepsNoImageMappedAndConnectsOnceTheKeyStaysIn)
{
    Peer peer;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    ASSERT_EQ(peer.Do("list").substr(0, 8), "00000000");

    // This process sees the key go: the image is not trusted again, and the
    // peer, which has not noticed, keeps it open.
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    u32 slots[32], n = 32;
    ASSERT_EQ(SlotList(1, slots, &n), 0u);
    ASSERT_EQ(n, 0u);
    ASSERT_FALSE(MapsAnImage());

    bool connected = false;
    for (u32 skip = 0; skip < 400 && !connected; ++skip) {
        SCOPED_TRACE("key pulled out after answer " + std::to_string(skip));
        ASSERT_TRUE(Ok("plug serial=" + serial));
        ASSERT_TRUE(
            Ok("fault serial=" + serial + " answer skip=" + std::to_string(skip) + " unplug"));
        n = 32;
        const u32 rv = SlotList(1, slots, &n);
        const bool pulled = ctl().StatusValue(serial, "plugged") == 0;
        ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
        if (rv == 0 && n == 1) {
            // Connected before the key went (or it stayed in): its image is in use.
            connected = !pulled;
            if (pulled) {
                ASSERT_EQ(SlotList(1, slots, &n), 0u);
                ASSERT_EQ(n, 0u);
            }
        }
        EXPECT_EQ(MapsAnImage(), connected);
    }
    ASSERT_TRUE(connected);
    slot = slots[0];
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), "SimKey");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

} // namespace
