// The per-connection buffer of a message: kept from one message to the
// next, taken whole for what a frame announces, given back between
// messages only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "message_assembler.h"

namespace {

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

TEST(MessageAssembler, TakesTheRoomAFrameAnnouncesAtOnce)
{
    // A 64 KiB frame read in pieces: the room for all of it is taken with
    // the first piece, and the message is never moved.
    MessageAssembler assembler;
    const std::string text(65536, 'b');
    size_t at = 0;
    const char *start = nullptr;
    for (size_t piece : {1000u, 30000u, 34536u}) {
        const bool last = at + piece == text.size();
        ASSERT_EQ(assembler.Add(text.data() + at, piece, last, text.size() - at - piece),
                  last ? Step::Complete : Step::Pending);
        if (!start)
            start = assembler.message();
        EXPECT_EQ(assembler.message(), start);
        at += piece;
    }
    EXPECT_EQ(assembler.room(), text.size() + 1);
    EXPECT_EQ(std::string(assembler.message(), assembler.length()), text);
}

TEST(MessageAssembler, AnnouncedBytesBeyondTheLimitTakeNoRoom)
{
    MessageAssembler assembler(1000);
    ASSERT_EQ(assembler.Add("x", 1, false, SIZE_MAX), Step::Pending);
    EXPECT_LE(assembler.room(), 1001u);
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
