// Event delivery order, and the routines the token models share: image
// names, the reuse test and the key-record copies.
#include <gtest/gtest.h>
#include <string.h>

#include <utility>
#include <vector>

#include "ko/runtime.h"
#include "ko/slot.h"

namespace {

// Runs the event dispatcher and the shared token helpers and compares what they leave behind. For
// delivery, two callbacks append to one global log, tagging each entry with the index they are
// registered at, and the tests read the log back as a whole or per callback. Both the log and the
// registrations outlive a test, so the fixture clears the log and registers before each test and
// unregisters after it. The helper tests prefill their buffers with patterns so that missing or
// excess writes show.
std::vector<std::pair<int, u32>> g_calls; // (callback, bit)
void CallbackA(u32 slot, u32 bit) { g_calls.push_back({2, bit}); }
void CallbackB(u32 slot, u32 bit) { g_calls.push_back({5, bit}); }

class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        // The higher index is registered first on purpose: delivery in order of registration would
        // then differ from delivery by index.
        ASSERT_EQ(SlotRegDevEventCallback(5, 1, CallbackB), 0u);
        ASSERT_EQ(SlotRegDevEventCallback(2, 1, CallbackA), 0u);
    }
    void TearDown() override
    {
        SlotRegDevEventCallback(2, 0, nullptr);
        SlotRegDevEventCallback(5, 0, nullptr);
    }
    // Keeps the entries in log order, since the tests compare the sequence of bits and not just
    // the set.
    static std::vector<u32> BitsOf(int callback)
    {
        std::vector<u32> bits;
        for (const auto &c : g_calls) {
            if (c.first == callback)
                bits.push_back(c.second);
        }
        return bits;
    }
};

TEST_F(Delivery, OneBitPerCallInOrder)
{
    // Bit 0x2 or 0x1 suppresses the other bits, with 0x2 sent first if both are set. Otherwise
    // bits go from low to high, except that 0x400 precedes 0x200. For example 0x610 is 0x400 +
    // 0x200 + 0x10 and arrives as 0x10, 0x400, 0x200.
    const struct {
        u32 word;
        std::vector<u32> bits;
    } cases[] = {
        {0x3, {0x2, 0x1}}, // removed and inserted in one go
        {0x412, {0x2}},    // removal stands for the rest
        {0x11, {0x1}},     // so does insertion
        {0x610, {0x10, 0x400, 0x200}},
        {0x7FC, {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200}},
        {0x1800, {}}, // nothing above 0x400 is delivered
        {0x0, {}},
    };
    for (const auto &c : cases) {
        g_calls.clear();
        EXPECT_EQ(SlotCallRegisterdCallBack(3, c.word), 0u);
        EXPECT_EQ(BitsOf(2), c.bits) << std::hex << c.word;
        EXPECT_EQ(BitsOf(5), c.bits) << std::hex << c.word;
    }
}

TEST_F(Delivery, LowerIndexReceivesAllItsCallsFirst)
{
    SlotCallRegisterdCallBack(1, 0x30);
    // The callbacks form the outer loop and the bits the inner one: index 2 has seen both bits
    // before index 5 sees the first.
    const std::vector<std::pair<int, u32>> want = {{2, 0x10}, {2, 0x20}, {5, 0x10}, {5, 0x20}};
    EXPECT_EQ(g_calls, want);
}

TEST_F(Delivery, RegistrationBoundsAndClearing)
{
    EXPECT_EQ(SlotRegDevEventCallback(0, 1, CallbackA), 0xE0603004u);
    EXPECT_EQ(SlotRegDevEventCallback(9, 1, CallbackA), 0xE0603004u);
    EXPECT_EQ(SlotRegDevEventCallback(5, 0, CallbackB), 0u); // the callback argument is ignored
    // With index 5 cleared the event must still reach index 2, so an empty entry does not end the
    // walk.
    SlotCallRegisterdCallBack(1, 0x10);
    EXPECT_TRUE(BitsOf(5).empty());
    EXPECT_EQ(BitsOf(2), std::vector<u32>{0x10});
}

TEST(ImageName, NamesByTypeInUpperCaseHex)
{
    const u8 sn[] = {0x01, 0xAB};
    char name[64];
    ASSERT_EQ(TokenGetShmName(1, sn, 2, name, sizeof name), 0u);
    EXPECT_STREQ(name, "FATTOKEN_630_01AB");
    ASSERT_EQ(TokenGetShmName(2, sn, 2, name, sizeof name), 0u);
    EXPECT_STREQ(name, "GMTOKEN_630_01AB");
    // On an unknown type the whole buffer is zeroed, not just its first byte; the fill of x makes
    // each byte left alone visible.
    memset(name, 'x', sizeof name);
    EXPECT_EQ(TokenGetShmName(3, sn, 2, name, sizeof name), 0xE0600013u);
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '\0'));
    // A name cut to fit would name another card's image.
    EXPECT_NE(TokenGetShmName(1, sn, 2, name, 10), 0u);
}

TEST(ReuseTest, RecentStaleNeverStampedAndClockBack)
{
    // The check reads the clock itself, a little later than this. The age of 700 therefore leaves
    // slack below the limit, while 801 can only grow older and stays stale.
    const u64 now = KoOsGetTickCount64();
    EXPECT_EQ(tokenCheckLastAccessTime(now), 1u);
    EXPECT_EQ(tokenCheckLastAccessTime(now - 700), 1u);
    EXPECT_EQ(tokenCheckLastAccessTime(now - 801), 0u);
    EXPECT_EQ(tokenCheckLastAccessTime(now + 60000), 1u); // the clock went back
    if (now > 799) {
        EXPECT_EQ(tokenCheckLastAccessTime(~0ull), 0u);
    }
}

TEST(ReuseTest, StampingKeepsAFutureTickAndRecordsThePid)
{
    u64 tick = ~0ull, pid = 0;
    tokenUpdateLastAccessTime(&tick, &pid);
    EXPECT_NE(tick, ~0ull);
    EXPECT_EQ(pid, (u64)getpid());
    // The stamp lies 100 seconds ahead, further than the clock moves during the test, so an
    // unchanged value shows that stamping never turns a tick back.
    u64 future = tick + 100000;
    tokenUpdateLastAccessTime(&future, &pid);
    EXPECT_EQ(future, tick + 100000);
    u64 wake = 0;
    EXPECT_EQ(tokenCheckSleepResume(&wake), 0u);
    EXPECT_EQ(wake, 1u);
}

TEST(KeyRecords, CopiesOnlyTheFieldsOfTheAlgorithm)
{
    BlkPubKeyTag sm2;
    memset(&sm2, 0x5A, sizeof sm2);
    sm2.m_u4AlgId = 2;
    sm2.m_u4ModLen = 32;
    BlkAsymKeyTag out;
    memset(&out, 0xEE, sizeof out);
    TokenConvertKeyBlob(&sm2, &out);
    const u8 *b = reinterpret_cast<const u8 *>(&out);
    EXPECT_EQ(out.m_u4AlgId, 2u);
    EXPECT_EQ(out.m_u4ModLen, 32u);
    // Bytes 0 to 7 hold the algorithm and length, and 8 to 71 the 64 bytes of the SM2 point. The
    // rest must be zero: 0xEE would be an uncleared target, 0x5A copying beyond the point.
    for (u32 i = 8; i < sizeof out; ++i)
        ASSERT_EQ(b[i], i < 72 ? 0x5A : 0x00) << "byte " << i;

    BlkPubKeyTag rsa;
    memset(&rsa, 0x33, sizeof rsa);
    // m_u4ModLen keeps the meaningless 0x33333333, so the copy must go by the algorithm and not by
    // the stated length.
    rsa.m_u4AlgId = 1;
    BlkPubKeyTag copy;
    memset(&copy, 0xEE, sizeof copy);
    TokenCopyKeyBlob(&rsa, &copy);
    EXPECT_EQ(memcmp(&copy, &rsa, sizeof copy), 0); // RSA fills the whole public record
}

} // namespace
