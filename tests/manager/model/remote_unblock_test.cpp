// The remote unblock answer the user pastes in: which answers the reader
// takes, and that the parts it hands on are the right bytes.
#include <gtest/gtest.h>

#include <vector>

#include "remote_unblock.h"

namespace {

using namespace vorelin;
using Bytes = std::vector<u8>;

// Wraps content in a tag and the shortest definite length: 40 bytes give 28, 200 give 81 C8, 300
// give 82 01 2C. Two length bytes are the most it writes, so content must stay below 65536 bytes.
Bytes Der(u8 tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<u8>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<u8>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Takes the first part by value, so the caller's copy stays as it was and calls can be nested.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each byte equals its own offset (modulo 256), so a slice shows where it was taken from.
Bytes Counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(i);
    return b;
}

TEST(RemoteUnblock, TakesTheValueAtSixteenAndTheWholeAuthorisation)
{
    const Bytes auth(300, 0x5A);
    // The 300-byte part encodes to 304 bytes and the sequence holds 42 + 304 = 346, so both need
    // the two-byte length form.
    const Bytes in = Der(0x30, Cat(Der(0x04, Counting(40)), Der(0x04, auth)));
    RemoteUnblockParts parts{};
    ASSERT_EQ(ParseRemoteUnblock(in.data(), static_cast<u32>(in.size()), &parts), 0u);
    EXPECT_EQ(Bytes(parts.value, parts.value + parts.valueLen),
              Bytes({16, 17, 18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(Bytes(parts.auth, parts.auth + parts.authLen), auth);
}

TEST(RemoteUnblock, RefusesWhatIsNotTheAnswer)
{
    // 24 bytes is the shortest value that still has 8 bytes at offset 16; the case with 23 falls
    // one short.
    const Bytes value = Counting(24), auth(8, 1);
    const Bytes good = Der(0x30, Cat(Der(0x04, value), Der(0x04, auth)));
    const struct {
        const char *what;
        Bytes in;
    } cases[] = {
        {"nothing", {}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"a set, not a sequence", Der(0x31, Cat(Der(0x04, value), Der(0x04, auth)))},
        {"a value too short for its 8 bytes at 16",
         Der(0x30, Cat(Der(0x04, Counting(23)), Der(0x04, auth)))},
        {"no authorisation", Der(0x30, Der(0x04, value))},
        {"authorisation not an octet string", Der(0x30, Cat(Der(0x04, value), Der(0x02, auth)))},
        {"a part longer than 1024 bytes",
         Der(0x30, Cat(Der(0x04, value), Der(0x04, Bytes(1025, 0))))},
        {"an inner length past the sequence",
         Cat(Bytes{0x30, 0x1C}, Cat(Der(0x04, value), Bytes{0x04, 0x7F, 1, 2}))},
    };
    for (const auto &c : cases) {
        RemoteUnblockParts parts{};
        // For the empty case the pointer may be null as well as the length zero.
        EXPECT_NE(ParseRemoteUnblock(c.in.data(), static_cast<u32>(c.in.size()), &parts), 0u)
            << c.what;
    }
}

} // namespace
