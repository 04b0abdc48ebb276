// The per-connection buffer of a message: it grows with the bytes that
// arrive, whatever a frame announces, is kept from one message to the next
// and given back between messages only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "message_assembler.h"

namespace {

using ko::ws::kMaxMessage;
using ko::ws::MessageAssembler;
using Step = MessageAssembler::Step;

TEST(MessageAssembler, KeepsItsRoomForTheNextMessage)
{
    MessageAssembler assembler;
    const std::string text(40000, 'a');
    ASSERT_EQ(assembler.Add(text.data(), text.size(), true), Step::Complete);
    const char *first = assembler.message();
    const size_t room = assembler.room();
    ASSERT_EQ(assembler.Add(text.data(), text.size(), true), Step::Complete);
    EXPECT_EQ(assembler.message(), first);
    EXPECT_EQ(assembler.room(), room);
    EXPECT_EQ(std::string(assembler.message(), assembler.length()), text);
}

// A pending message holds at most twice the bytes that have arrived, or
// those and the head start, however much its frames announce; and it is
// moved a few times only, however small its pieces.
TEST(MessageAssembler, RoomFollowsTheBytesThatArrived)
{
    // The piece's frame announces the rest of the message.
    constexpr size_t kRestOfFrame = SIZE_MAX - 1;
    const struct {
        const char *what;
        size_t bytes;
        size_t piece;
        size_t announced;
        bool completes;
    } sendings[] = {
        {"15 bytes of a frame announcing the limit", 15, 15, kMaxMessage - 15, false},
        {"a byte of a frame announcing the most a header can", 1, 1, SIZE_MAX, false},
        {"a 64 KiB frame read in 1000-byte pieces", 65536, 1000, kRestOfFrame, true},
        {"256 KiB in 100-byte fragments, nothing announced", 256u << 10, 100, 0, true},
        {"a frame of the whole limit read in 64 KiB pieces", kMaxMessage, 65536, kRestOfFrame,
         true},
    };
    for (const auto &s : sendings) {
        SCOPED_TRACE(s.what);
        MessageAssembler assembler;
        std::string text(s.bytes, '\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        size_t moves = 0;
        const char *at = nullptr;
        for (size_t arrived = 0; arrived < s.bytes;) {
            const size_t n = std::min(s.piece, s.bytes - arrived);
            const size_t rest = s.bytes - arrived - n;
            const bool last = s.completes && rest == 0;
            const Step step = assembler.Add(text.data() + arrived, n, last,
                                            s.announced == kRestOfFrame ? rest : s.announced);
            arrived += n;
            ASSERT_EQ(step, last ? Step::Complete : Step::Pending);
            ASSERT_LE(assembler.room(),
                      std::max(2 * arrived, arrived + MessageAssembler::kHeadStart) + 1);
            moves += at != nullptr && assembler.message() != at;
            at = assembler.message();
        }
        EXPECT_LE(moves, 24u); // doubling: about log2 of the message
        if (s.completes) {
            EXPECT_EQ(std::string(assembler.message(), assembler.length()), text);
            EXPECT_EQ(assembler.message()[s.bytes], '\0');
        }
    }
}

TEST(MessageAssembler, AnOversizeMessageHoldsNoRoom)
{
    MessageAssembler assembler(1000);
    ASSERT_EQ(assembler.Add(std::string(600, 'x').data(), 600, false), Step::Pending);
    ASSERT_EQ(assembler.Add(std::string(600, 'y').data(), 600, false), Step::Pending);
    EXPECT_EQ(assembler.room(), 0u);
    EXPECT_EQ(assembler.pending(), 0u);
    ASSERT_EQ(assembler.Add("z", 1, true), Step::Oversize);
    ASSERT_EQ(assembler.Add("{}", 2, true), Step::Complete);
    EXPECT_STREQ(assembler.message(), "{}");
}

TEST(MessageAssembler, RoomOfALongMessageGoesBackWhenTheNextStarts)
{
    MessageAssembler assembler;
    const std::string longText(MessageAssembler::kKeptRoom + 1, 'c');
    ASSERT_EQ(assembler.Add(longText.data(), longText.size(), true), Step::Complete);
    ASSERT_GT(assembler.room(), MessageAssembler::kKeptRoom);
    ASSERT_EQ(assembler.Add("{}", 2, true), Step::Complete);
    EXPECT_LT(assembler.room(), 64u);
    EXPECT_STREQ(assembler.message(), "{}");
}

TEST(MessageAssembler, ReleaseKeepsAMessageBeingCollected)
{
    MessageAssembler assembler;
    ASSERT_EQ(assembler.Add("{\"a\":", 5, false), Step::Pending);
    assembler.Release(); // the connection idles in the middle of a message
    EXPECT_EQ(assembler.pending(), 5u);
    ASSERT_EQ(assembler.Add("1}", 2, true), Step::Complete);
    EXPECT_STREQ(assembler.message(), "{\"a\":1}");
    assembler.Release(); // between messages: the room goes back
    EXPECT_EQ(assembler.room(), 0u);
    ASSERT_EQ(assembler.Add("{}", 2, true), Step::Complete);
    EXPECT_STREQ(assembler.message(), "{}");
}

} // namespace
