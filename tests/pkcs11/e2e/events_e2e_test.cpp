// Slot events of the installed module: keys plugged in and pulled out while
// an application waits, blocking or not, and C_Finalize under a waiter.
#include <future>
#include <thread>

#include "module_fixture.h"

namespace {

using namespace p11e2e;

// Non-blocking waits until one reports an event (each looks once).
CK_RV PollEvent(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID *slot)
{
    CK_RV rv = CKR_NO_EVENT;
    for (int i = 0; i < 100 && rv == CKR_NO_EVENT; ++i)
        rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
    return rv;
}

TEST_F(ModuleTest, WaitSeesPlugAndUnplug)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // Blocking: the waiter returns when the key comes.
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        const CK_RV rv = f->C_WaitForSlotEvent(0, &s, nullptr);
        return std::make_pair(rv, s);
    });
    ASSERT_TRUE(Plug("KOFAT0010", kFatCcid));
    const auto got = waiter.get();
    ASSERT_EQ(got.first, CKR_OK);
    const CK_SLOT_ID plugged = SlotOf("KOFAT0010");
    ASSERT_NE(plugged, 0u);
    EXPECT_EQ(got.second, plugged);

    // Not blocking: the removal, then nothing more.
    const CK_SESSION_HANDLE h = Open(plugged);
    ASSERT_TRUE(Unplug("KOFAT0010"));
    ASSERT_EQ(PollEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, plugged);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    SessionInfo(h, CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(Slots(CK_TRUE).empty());

    // In again: a GM key this time.
    ASSERT_TRUE(Plug("KOGM0011", kGmHid));
    ASSERT_EQ(PollEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, SlotOf("KOGM0011"));
}

TEST_F(ModuleTest, FinalizeReleasesABlockedWaiter)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        return f->C_WaitForSlotEvent(0, &s, nullptr);
    });
    // Whether C_Finalize comes before or after the waiter entered its loop,
    // the waiter ends with the library.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Up again, and a key is seen.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(Plug("KOGM0012", kGmCcid));
    EXPECT_EQ(Slots(CK_TRUE).size(), 1u);
}

} // namespace
