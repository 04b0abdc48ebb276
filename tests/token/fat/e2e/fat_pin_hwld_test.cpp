// The customer whose keys share one cached user PIN among processes: its
// record in the key's shared image is tried before the product's own cache,
// even with that cache switched off, and a PIN verified from it asks
// nothing; an empty or expired record leaves the question to the dialog.
#include "fat_sim_fixture.h"
#include "ko/pin_cache.h"
#include "ko/slot_ui.h"

namespace {

using fattest::FatSim;
using fattest::kKeyKinds;

constexpr u32 kHwld = u32('H') << 24 | u32('W') << 16 | u32('L') << 8 | u32('D');
constexpr u32 kNoCache = 0xE060300Du;
constexpr u32 kShared = 2;
const std::string kUser = "12345678";

u32 g_place = kShared;
u32 g_dialogs = 0;

// Policy: the PIN cache first.
u32 CacheFirst(u32, u32, u32 *first, u32 *second, u32 *third)
{
    *first = 1;
    *second = 0;
    if (third)
        *third = 0;
    return 0;
}

// The PIN entry hook stands for the dialog: it counts, then the user types
// the right PIN. No prompt server runs, so the customer's one session name,
// shared by both key kinds, is never contended.
u32 CountingDialog(u32 handle, u32 type, u32)
{
    ++g_dialogs;
    return SlotVerifyPin(handle, type, reinterpret_cast<const u8 *>(kUser.data()),
                         static_cast<u32>(kUser.size()));
}

class FatPinHwld : public FatSim {
protected:
    FatPinHwld() { product = kHwld; }

    void SetUp() override
    {
        g_place = kShared;
        g_dialogs = 0;
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        slottest::SetPlatformOverride([](BlkPlatCfgTag &c) { c.u4PinCachePlace = g_place; });
        PlatformSlotHooksTag hooks = *SlotHooks();
        hooks.pfnGetCfgByType = CacheFirst;
        hooks.pfnUiVerifyPinWithFp = CountingDialog;
        ASSERT_EQ(SlotSetPlatformSlotHooks(&hooks), 0u);
    }
    void TearDown() override
    {
        SlotSetPlatformSlotHooks(&PlatformSlotHooks);
        FatSim::TearDown();
        slottest::SetPlatformOverride(nullptr);
    }
    u32 UiVerify()
    {
        const u32 mode[2] = {0, 1};
        return SlotUiVerifyPin(slot, 1, mode);
    }
    u32 Left()
    {
        u32 left = 99;
        EXPECT_EQ(SlotGetPinInfo(slot, 1, nullptr, &left, nullptr), 0u);
        return left;
    }
    // The cache's answer while every USB transfer of the key fails.
    u32 CacheWithoutCard()
    {
        EXPECT_TRUE(Ok("fault serial=" + serial + " xfer error=io count=0"));
        const u32 rv = SlotCachePinVerifyEx(slot, 1);
        EXPECT_TRUE(Ok("fault serial=" + serial + " clear"));
        return rv;
    }
    // The user PIN verified, which caches it in the shared record.
    void CacheShared()
    {
        g_place = kShared;
        ASSERT_EQ(SlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kUser.data()),
                                static_cast<u32>(kUser.size())),
                  0u);
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, FatPinHwld, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(FatPinHwld, SharedRecordVerifiesWithoutADialog)
{
    CacheShared();
    // The product's own cache off: only the customer's step can find the PIN.
    g_place = 0;
    ASSERT_EQ(Cos("pin ref=1 left=4").substr(0, 2), "ok");
    EXPECT_EQ(UiVerify(), 0u);
    EXPECT_EQ(g_dialogs, 0u);
    // Verified on the card: the counter set down is restored.
    EXPECT_EQ(Left(), 10u);
}

TEST_P(FatPinHwld, EmptyOrExpiredRecordLeavesItToTheDialog)
{
    struct Case {
        const char *what;
        bool expired; // else nothing cached
    };
    const Case cases[] = {{"nothing cached", false}, {"record expired", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_dialogs = 0;
        g_place = kShared;
        ASSERT_EQ(SlotCachePinClr(slot, 1), 0u);
        if (c.expired) {
            CacheShared();
            // Expired one second after the clock's start: long ago.
            ASSERT_EQ(InTransaction([&](BlkSlotTag &rec) {
                          BlkCachePinTag r{};
                          KO_TRY(rec.blkTokenOps.pfnTokenCachePinGet(slot, 0, 1, kShared, &r));
                          if (r.u4Len == 0)
                              return KO_R_GENERAL;
                          r.u4Expiry = 1;
                          return rec.blkTokenOps.pfnTokenCachePinSet(slot, 0, 1, &r);
                      }),
                      0u);
        }
        g_place = 0;
        EXPECT_EQ(CacheWithoutCard(), kNoCache);
        EXPECT_EQ(UiVerify(), 0u);
        EXPECT_EQ(g_dialogs, 1u);
    }
}

} // namespace
