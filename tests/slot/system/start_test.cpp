// Starting the slot service, a key plugged in and pulled out, seen by this
// process's callback and by a second process.
#include "system_fixture.h"

namespace {

using namespace systest;

INSTANTIATE_TEST_SUITE_P(Keys, SystemSim, ::testing::ValuesIn(kKeyKinds), KindName);

TEST_P(SystemSim, InsertAndRemoveReachTheCallbackOnceEach)
{
    EXPECT_EQ(EventLog::Get().Count(slot, KO_EVENT_INSERTED), 1u);
    Peer peer;
    ASSERT_EQ(peer.Do("init " + std::string(productHex)), "00000000");
    EXPECT_EQ(peer.Do("xlist"), "00000000 " + std::to_string(slot));

    ASSERT_TRUE(Unplug());
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(EventLog::Get().Count(slot, KO_EVENT_REMOVED), 1u);
    EXPECT_EQ(peer.Do("xlist"), "00000000");

    ASSERT_TRUE(Replug());
    const u32 again = ListOne();
    ASSERT_NE(again, 0u);
    EXPECT_EQ(EventLog::Get().Count(again, KO_EVENT_INSERTED), again == slot ? 2u : 1u);
    EXPECT_TRUE(List().size() == 1); // a second listing reports nothing new
    EXPECT_EQ(EventLog::Get().Seen().size(), 3u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

} // namespace
