// The two-call output rule: size query, short buffer, exact fit, failure.
#include <gtest/gtest.h>

#include "ko/out_buffer.h"

namespace {

// In all five cases the length ends as 5, written or not, so a caller can allocate that much and
// call again.
TEST(OutBuffer, TwoCallRule)
{
    const u8 src[5] = {1, 2, 3, 4, 5};
    struct {
        const char *name;
        bool withBuffer;
        u32 cap;
        u32 tooSmall;
        u32 wantRv;
        u32 wantLen;
        bool written;
    } const cases[] = {
        {"size query", false, 0, KO_R_BUFFER_TOO_SMALL, 0, 5, false},
        {"short", true, 4, KO_R_BUFFER_TOO_SMALL, KO_R_BUFFER_TOO_SMALL, 5, false},
        {"short with a layer's own code", true, 4, 0xE0602002u, 0xE0602002u, 5, false},
        {"exact", true, 5, KO_R_BUFFER_TOO_SMALL, 0, 5, true},
        {"larger", true, 64, KO_R_BUFFER_TOO_SMALL, 0, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u8 buf[64] = {0};
        // The length goes in as the capacity and comes back as the size needed.
        u32 len = c.cap;
        ko::OutBuffer out(c.withBuffer ? buf : nullptr, &len, c.tooSmall);
        EXPECT_EQ(out.Give(src, sizeof src), c.wantRv);
        EXPECT_EQ(len, c.wantLen);
        // The buffer starts as zeros and the source begins with 1, so the first byte tells whether
        // anything was copied.
        EXPECT_EQ(buf[0] == 1, c.written);
    }
}

TEST(OutBuffer, RoomThenCommitAndFailureLeavesLength)
{
    u8 buf[8];
    u32 len = sizeof buf;
    ko::OutBuffer out(buf, &len);
    // Starting from 1 proves that the 0 below was set by Room.
    u32 rv = 1;
    ASSERT_TRUE(out.Room(6, &rv));
    EXPECT_EQ(rv, 0u);
    // A producer that fails after Room commits nothing: the length stays.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(out.Commit(3), 0u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(out.Commit(9), KO_R_INVALID_ARG);
    EXPECT_EQ(len, 3u);

    ko::OutBuffer noLen(buf, nullptr);
    EXPECT_EQ(noLen.Give(buf, 1), KO_R_INVALID_ARG);
    u32 big = 8;
    ko::OutBuffer huge(nullptr, &big);
    // This length is 2^32; cut to 32 bits it would become 0 and seem to fit.
    EXPECT_EQ(huge.Give(nullptr, 0x100000000ull), KO_R_INVALID_ARG);
}

} // namespace
