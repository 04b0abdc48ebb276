// The key manager's slot API layer without a loaded library.
#include <gtest/gtest.h>

#include "ko/manager_slot_api.h"
#include "ko/slot.h"

namespace {

TEST(ManagerSlotApi, NothingLoaded)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Set after the memset, which would otherwise clear it.
    info.u4Size = sizeof info;
    EXPECT_EQ(SlotGetTokenInfo(1, &info), 0xE060001Du);
    u8 id[64];
    u32 length = sizeof id;
    // The length goes in as the room in the buffer.
    EXPECT_EQ(SlotGetMediaId(1, id, &length), 0xE060001Du);
    EXPECT_EQ(SlotCachePinVerify(1), 0xE060001Du);
    EXPECT_EQ(SlotCntWritePubKey(0x00010001, 2, nullptr), 0xE060001Du);
}

TEST(ManagerSlotApi, UnloadableLibrary)
{
    EXPECT_NE(SlotLibInitA("/nonexistent/libKoTokenCore.so", [](u32, u32) {}), 0u);
    // A failed load must leave the layer as it was, answering with the same code as before any
    // load.
    EXPECT_EQ(SlotUiSetLang(1), 0xE060001Du) << "still nothing loaded";
}

} // namespace
