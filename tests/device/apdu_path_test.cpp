// The plain APDU path over a scripted transmit operation: envelopes for
// extended-length APDUs, 6A A6 and 61 xx follow-ups, the caller's capacity.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "drv_internal.h"

namespace {

using Bytes = std::vector<u8>;

// One scripted reply: the bytes Transmit copies out and the result code it returns with them, so a
// reply can carry data and a failing status at once.
struct Answer {
    Bytes data;
    u32 result;
};

// Each Transmit call records its command in sent and takes one answer from the front, so the
// answers must be queued in the order of the exchanges, and the size of sent counts them.
struct Script {
    std::vector<Bytes> sent;
    std::deque<Answer> answers;
    // Not owned: it points into the test's own table, which has to outlive the calls.
    const Answer *forever = nullptr; // answered once the list is used up
};
// Transmit is a plain function and ignores its context argument, so it finds the script here.
// SetUp points this at the running test's script before the test body starts.
Script *g_script;

// Once no answer is left, this returns KO_R_DRV_TRANSPORT and leaves resp and respLen alone, so an
// exchange the test did not plan for ends in a transport failure.
u32 Transmit(void *, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    g_script->sent.emplace_back(apdu, apdu + len);
    // A key that keeps answering the same; the fake gives up in the end.
    if (g_script->answers.empty() && g_script->forever && g_script->sent.size() < 5000)
        g_script->answers.push_back(*g_script->forever);
    if (g_script->answers.empty())
        return KO_R_DRV_TRANSPORT;
    Answer a = g_script->answers.front();
    g_script->answers.pop_front();
    // On entry *respLen is the room at resp; on return it is the number of bytes placed there.
    EXPECT_GE(*respLen, a.data.size());
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!a.data.empty())
        memcpy(resp, a.data.data(), a.data.size());
    *respLen = (u32)a.data.size();
    return a.result;
}

// GoogleTest builds a new fixture object for each test, so neither queued answers nor recorded
// commands carry over from one test to the next.
class ParamSend : public ::testing::Test {
protected:
    Script script;
    BlkDrvParamCtxTag ctx{Transmit, 0, (void *)1, 0};
    void SetUp() override { g_script = &script; }
    // Inside the fixture this name hides the struct Answer, so a test that needs the type has to
    // write "struct Answer".
    void Answer(Bytes data, u32 result) { script.answers.push_back({std::move(data), result}); }
};

TEST_F(ParamSend, ExtendedApduGoesInEnvelopesWhenTheKeyNeedsThem)
{
    Bytes apdu(300);
    apdu[0] = 0x80;
    apdu[1] = 0x30;
    apdu[4] = 0x00; // extended length
    apdu[5] = 0x01;
    apdu[6] = 0x27;
    for (size_t i = 7; i < apdu.size(); ++i)
        apdu[i] = (u8)i;
    ctx.m_u4Envelope = 1;
    // The 300 bytes travel as 255 + 45, then an envelope without data collects the reply. That
    // makes three exchanges, and only the last one answers with data.
    Answer({}, 0);
    Answer({}, 0);
    Answer({0x55}, 0);
    u8 out[8];
    u32 len = sizeof out;
    ASSERT_EQ(0u, ParamSendApdu(&ctx, apdu.data(), (u32)apdu.size(), out, &len));
    ASSERT_EQ(3u, script.sent.size());
    EXPECT_EQ((Bytes{0x00, 0xC2, 0x00, 0x00, 0xFF}),
              Bytes(script.sent[0].begin(), script.sent[0].begin() + 5));
    EXPECT_EQ(Bytes(apdu.begin(), apdu.begin() + 255),
              Bytes(script.sent[0].begin() + 5, script.sent[0].end()));
    EXPECT_EQ(5u + 45u, script.sent[1].size());
    EXPECT_EQ(45, script.sent[1][4]);
    EXPECT_EQ(Bytes(apdu.begin() + 255, apdu.end()),
              Bytes(script.sent[1].begin() + 5, script.sent[1].end()));
    EXPECT_EQ((Bytes{0x00, 0xC2, 0x00, 0x00, 0x00}), script.sent[2]);
    EXPECT_EQ(1u, len);
    EXPECT_EQ(0x55, out[0]);

    // Emptying the script makes the count below start at zero. With m_u4Envelope off, the same 300
    // bytes go out unchanged in one exchange, and null output pointers are accepted.
    script = {};
    ctx.m_u4Envelope = 0;
    Answer({}, 0);
    ASSERT_EQ(0u, ParamSendApdu(&ctx, apdu.data(), (u32)apdu.size(), nullptr, nullptr));
    ASSERT_EQ(1u, script.sent.size());
    EXPECT_EQ(apdu, script.sent[0]);
}

TEST_F(ParamSend, FailedEnvelopeEndsTheCommand)
{
    // 600 bytes would need envelopes of 255, 255 and 90. The second one fails, so its status comes
    // back and the third is not sent.
    Bytes apdu(600, 0x11);
    apdu[4] = 0;
    ctx.m_u4Envelope = 1;
    Answer({}, 0);
    Answer({}, 0xE0616700u);
    EXPECT_EQ(0xE0616700u, ParamSendApdu(&ctx, apdu.data(), (u32)apdu.size(), nullptr, nullptr));
    EXPECT_EQ(2u, script.sent.size());
}

TEST_F(ParamSend, AnswerIn6AA6PartsIsJoined)
{
    // Each 6A A6 result keeps the bytes that came with it and triggers one 00 A6 00 00 08 command;
    // the result of the last part becomes the result of the whole call.
    Answer({1, 2, 3}, 0xE0616AA6u);
    Answer({4, 5}, 0xE0616AA6u);
    Answer({6}, 0);
    u8 out[16];
    u32 len = sizeof out;
    ASSERT_EQ(0u, ParamSendApdu(&ctx, Bytes{0x80, 0xB0, 0, 0, 0}.data(), 5, out, &len));
    EXPECT_EQ(6u, len);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), Bytes(out, out + len));
    ASSERT_EQ(3u, script.sent.size());
    EXPECT_EQ((Bytes{0x00, 0xA6, 0x00, 0x00, 0x08}), script.sent[1]);
    EXPECT_EQ((Bytes{0x00, 0xA6, 0x00, 0x00, 0x08}), script.sent[2]);
}

TEST_F(ParamSend, GetResponseFollows61xx)
{
    // The low byte of a 61 xx result becomes the length byte of the next 00 C0 command: 61 10 asks
    // for 16 bytes, 61 05 for 5, and together they give 21.
    Answer({}, 0xE0616110u);
    Answer(Bytes(16, 0xAA), 0xE0616105u);
    Answer(Bytes(5, 0xBB), 0);
    u8 out[64];
    u32 len = sizeof out;
    ASSERT_EQ(0u, ParamSendApdu(&ctx, Bytes{0x00, 0xA4, 0, 0}.data(), 4, out, &len));
    EXPECT_EQ(21u, len);
    ASSERT_EQ(3u, script.sent.size());
    EXPECT_EQ((Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}), script.sent[1]);
    EXPECT_EQ((Bytes{0x00, 0xC0, 0x00, 0x00, 0x05}), script.sent[2]);
}

TEST_F(ParamSend, A6ChainEndingIn61xxGoesOnWithGetResponse)
{
    Answer({1}, 0xE0616AA6u);
    Answer({2}, 0xE0616102u);
    // A card status that ends the chain is returned together with the joined data, unlike a
    // transport failure, which hands back no length.
    Answer({3, 4}, 0xE0616A82u);
    u8 out[8];
    u32 len = sizeof out;
    EXPECT_EQ(0xE0616A82u, ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, out, &len));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(out, out + len));
}

TEST_F(ParamSend, AnswerLongerThanTheCallersBuffer)
{
    // 10 + 10 bytes against a capacity of 15: the chain is still followed to its end, because the
    // full length of 20 is known only then.
    Answer(Bytes(10, 1), 0xE0616AA6u);
    Answer(Bytes(10, 2), 0);
    u8 out[32];
    memset(out, 0xEE, sizeof out);
    u32 len = 15;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL,
              ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, out, &len));
    EXPECT_EQ(20u, len) << "the needed length comes back";
    EXPECT_EQ(0xEE, out[15]) << "nothing past the capacity";
    EXPECT_EQ(2u, script.sent.size()) << "the whole answer was fetched";

    // With a null buffer the card's own status is returned rather than KO_R_BUFFER_TOO_SMALL, even
    // though 7 bytes exceed the given length of 0.
    Answer(Bytes(7, 1), 0xE0616A80u);
    len = 0;
    EXPECT_EQ(0xE0616A80u, ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, nullptr, &len));
    EXPECT_EQ(7u, len) << "a null buffer asks for the length";
}

TEST_F(ParamSend, TransportFailureInAChainIsReturned)
{
    Answer({1}, 0xE0616AA6u);
    Answer({}, KO_R_DRV_FEATURE_XFER);
    u8 out[8];
    u32 len = 1;
    EXPECT_EQ(KO_R_DRV_FEATURE_XFER,
              ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, out, &len));
}

TEST_F(ParamSend, FailedFollowUpHandsBackNoLength)
{
    // The 20 bytes joined so far already exceed the 15 bytes of room, yet the transport failure
    // decides the result, not the short buffer.
    Answer(Bytes(10, 1), 0xE0616AA6u);
    Answer(Bytes(10, 2), 0xE0616AA6u);
    Answer({}, KO_R_DRV_FEATURE_XFER);
    u8 out[15];
    u32 len = sizeof out;
    EXPECT_EQ(KO_R_DRV_FEATURE_XFER,
              ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, out, &len));
    EXPECT_EQ(0u, len) << "no length of parts that were never handed over";
}

// A key that keeps asking to be asked again ends as a malformed answer, by
// the number of follow-ups or by the size of the joined answer.
TEST_F(ParamSend, EndlessFollowUpsAreBounded)
{
    // maxSent counts the first command too: 1 + 1024 where the number of follow-ups is the limit,
    // and 17 where full parts reach the size limit much earlier. The fake's own stop at 5000
    // commands lies above both, so a missing bound would end in KO_R_DRV_TRANSPORT and fail the
    // test instead of looping forever.
    const struct Case {
        const char *what;
        struct Answer answer;
        size_t maxSent;
    } cases[] = {
        {"6A A6 without data", {{}, 0xE0616AA6u}, 1 + 1024},
        {"61 10 with 16 bytes", {Bytes(16, 1), 0xE0616110u}, 1 + 1024},
        {"6A A6 with full parts", {Bytes(KO_DRV_RECV_SIZE, 2), 0xE0616AA6u}, 17},
    };
    for (const Case &c : cases) {
        script = {};
        script.forever = &c.answer;
        u8 out[64];
        u32 len = sizeof out;
        EXPECT_EQ(KO_R_CARD_MALFORMED,
                  ParamSendApdu(&ctx, Bytes{0, 0xB0, 0, 0}.data(), 4, out, &len))
            << c.what;
        EXPECT_LE(script.sent.size(), c.maxSent) << c.what;
        EXPECT_EQ(0u, len) << c.what;
    }
}

} // namespace
