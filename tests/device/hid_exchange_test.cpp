// HID exchange loops over a scripted key: vendor status polling, GET
// RESPONSE, retries and time limits, the transport key exchange and
// encipherment, and the GM card OS's 64-byte fragments.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/rsa.h"

namespace {

using Bytes = std::vector<u8>;

// A key behind two feature-report functions. Replies are scripted, or made
// by a handler from the last request.
struct FakeKey {
    std::vector<Bytes> sent;                   // SET_REPORT payloads
    std::deque<std::pair<u32, Bytes>> replies; // GET_REPORT: result and bytes
    std::function<void(const Bytes &)> onSend; // may queue replies
    u32 setFailures = 0;                       // SET_REPORT failures to give first
    std::vector<u32> sleeps;
    // Milliseconds on the fake clock. Only FakeSleep moves it, so time limits of seconds are
    // tested without waiting.
    u32 now = 0;
};
// The key of the running test. The feature-report and clock functions are plain functions that
// find it here; SetUp sets it and TearDown clears it.
FakeKey *g_key;

void FakeSleep(u32 ms)
{
    g_key->sleeps.push_back(ms);
    g_key->now += ms;
}
u32 FakeTick() { return g_key->now; }

// A scripted failure returns before anything is recorded, so the sent list holds only reports that
// went through. The handler runs inside the send, which means its reply is already queued when the
// exchange code reads.
u32 FakeSet(u64, u8 *buffer, u16 length, u32 *)
{
    if (g_key->setFailures) {
        --g_key->setFailures;
        return KO_R_DRV_FEATURE_XFER;
    }
    g_key->sent.emplace_back(buffer, buffer + length);
    if (g_key->onSend)
        g_key->onSend(g_key->sent.back());
    return 0;
}

// An empty queue reads as a timeout, as from a key that has nothing to say. A scripted error is
// used up by one read and leaves the buffer untouched; otherwise the copy is cut to the caller's
// length.
u32 FakeGet(u64, u8 *buffer, u16 length, u32 *received)
{
    if (g_key->replies.empty())
        return KO_R_DRV_FEATURE_TMO;
    auto reply = g_key->replies.front();
    g_key->replies.pop_front();
    if (reply.first)
        return reply.first;
    u32 n = (u32)reply.second.size() < length ? (u32)reply.second.size() : length;
    memcpy(buffer, reply.second.data(), n);
    if (received)
        *received = n;
    return 0;
}

// Vendor frame of a type and data.
Bytes Frame(u8 type, const Bytes &data)
{
    // The full frame size is allocated first because the builder pads beyond the data; the vector
    // is then cut to the size it returns.
    Bytes f(KO_HID_FRAME_SIZE);
    f[2] = type;
    if (!data.empty())
        memcpy(f.data() + 3, data.data(), data.size());
    f.resize(HidOrvexFrameBuild(f.data(), (u16)data.size()));
    return f;
}

// The wait kind, value and status land in frame bytes 5, 6 and 7. Five data bytes and the header
// make exactly 8, so there is no padding.
Bytes Status(u8 kind, u8 value, u8 status) { return Frame(0, {0, 0, kind, value, status}); }

class HidExchange : public ::testing::Test {
protected:
    FakeKey key;
    BlkHidConnTag conn{};

    void SetUp() override
    {
        g_key = &key;
        // The clock must be replaced before a test sends anything, or busy waits would really
        // sleep.
        drv::SetClock(FakeSleep, FakeTick);
        conn.m_u4TokenType = 1;
        conn.m_funSetFeature = FakeSet;
        conn.m_funGetFeature = FakeGet;
    }
    void TearDown() override
    {
        // The real clock goes back first, because the fake functions dereference g_key.
        drv::SetClock(nullptr, nullptr);
        g_key = nullptr;
    }
    void Reply(const Bytes &frame) { key.replies.push_back({0, frame}); }
    // Gives the answer out on success and also for results 0xE061xxxx, which carry a card status
    // word and may come with data. For other failures the output is emptied, so an old answer
    // cannot pass for a new one.
    u32 Send(u32 encType, const Bytes &apdu, Bytes *out = nullptr)
    {
        u8 buf[KO_DRV_RECV_SIZE];
        u32 len = sizeof buf;
        u32 r = HidCommandOrvexCos(&conn, encType, apdu.data(), (u32)apdu.size(), buf, &len);
        if (out)
            out->assign(buf, buf + (r == 0 || (r >> 16) == 0xE061 ? len : 0));
        return r;
    }
};

TEST_F(HidExchange, PlainApduAndAnswer)
{
    Reply(Frame(4, {0x01, 0x02, 0x90, 0x00}));
    Bytes out;
    ASSERT_EQ(0u, Send(0, {0x80, 0x33, 0x00, 0x00, 0x00}, &out));
    EXPECT_EQ((Bytes{0x01, 0x02}), out);
    ASSERT_EQ(1u, key.sent.size());
    // Report id 1, no pad, type 4, then the APDU unchanged: 3 + 5 bytes fill the 8-byte frame.
    EXPECT_EQ((Bytes{1, 0, 4, 0x80, 0x33, 0, 0, 0}), key.sent[0]);
}

TEST_F(HidExchange, BusyStatusWaitsAsTheKeySays)
{
    Reply(Status(2, 3, 0x60)); // kind 2: value seconds + 100 ms
    Reply(Status(3, 4, 0x60)); // kind 3: value x 5 ms
    // This status causes another read without a pause, which is why only two sleeps are recorded
    // for three status frames.
    Reply(Status(0, 0x86, 0x00));
    Reply(Frame(4, {0x90, 0x00}));
    ASSERT_EQ(0u, Send(0, {0, 0xA4, 0, 0}));
    // 3 x 1000 + 100 gives 3100 ms, and 4 x 5 gives 20 ms.
    EXPECT_EQ((std::vector<u32>{3100, 20}), key.sleeps);
}

TEST_F(HidExchange, KeyErrorInStatusFrame)
{
    Reply(Status(0, 0x12, 0x00));
    // The key's error code 0x12 is reported as if it were the status word 9012.
    EXPECT_EQ(0xE0619012u, Send(0, {0, 0xA4, 0, 0}));
}

TEST_F(HidExchange, DataReadyTurnsTheRequestIntoGetResponse)
{
    Reply(Status(0, 0, 0xC0));
    Reply(Frame(4, {0xAB, 0x90, 0x00}));
    Bytes out;
    ASSERT_EQ(0u, Send(0, {0, 0xB0, 0, 0, 0x10}, &out));
    ASSERT_EQ(2u, key.sent.size());
    // The second request is GET RESPONSE (INS C0), not a repeat of the read command; the answer
    // comes from the reply to it.
    EXPECT_EQ((Bytes{1, 0, 4, 0x00, 0xC0, 0x00, 0x00, 0x00}), key.sent[1]);
    EXPECT_EQ(Bytes{0xAB}, out);
}

TEST_F(HidExchange, WaitCommandIsNotSentAndEndsAtItsLimit)
{
    for (int i = 0; i < 100; ++i)
        Reply(Status(3, 200, 0x60)); // 1 s per busy report
    // Four FF bytes mark a wait command; the time limit in milliseconds follows in the machine's
    // byte order.
    Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    u32 ms = 3000;
    memcpy(wait.data() + 4, &ms, 4);
    EXPECT_EQ(KO_R_CARD_BUSY_TIMEOUT, Send(0, wait));
    EXPECT_TRUE(key.sent.empty());
    // After three sleeps the clock stands at 3000, which does not yet pass the limit; the fourth
    // brings it to 4000.
    EXPECT_EQ(4u, key.sleeps.size()); // the 4th second passes the limit
}

TEST_F(HidExchange, ReadTimeoutsAreRetriedElevenTimes)
{
    // Eleven timeouts are followed by a good twelfth read. Twelve timeouts in a row, below, end
    // the exchange with the timeout itself.
    for (int i = 0; i < 11; ++i)
        key.replies.push_back({KO_R_DRV_FEATURE_TMO, {}});
    Reply(Frame(4, {0x90, 0x00}));
    EXPECT_EQ(0u, Send(0, {0, 0xA4, 0, 0}));
    for (int i = 0; i < 12; ++i)
        key.replies.push_back({KO_R_DRV_FEATURE_TMO, {}});
    EXPECT_EQ(KO_R_DRV_FEATURE_TMO, Send(0, {0, 0xA4, 0, 0}));
}

TEST_F(HidExchange, SendIsTriedFourTimes)
{
    key.setFailures = 3;
    Reply(Frame(4, {0x90, 0x00}));
    EXPECT_EQ(0u, Send(0, {0, 0xA4, 0, 0}));
    // The counter has run down to 0 in the first half. With four failures no attempt gets through,
    // so no reply is queued for this send.
    key.setFailures = 4;
    EXPECT_EQ(KO_R_DRV_FEATURE_XFER, Send(0, {0, 0xA4, 0, 0}));
}

TEST_F(HidExchange, StatusFrameTooShortIsMalformed)
{
    // The frame is still a valid 8 bytes long; it is the pad count of 3 that shows it holds only
    // two data bytes.
    Bytes f = Frame(0, {0, 0}); // status frame without wait kind, value, status
    Reply(f);
    EXPECT_EQ(KO_R_CARD_MALFORMED, Send(0, {0, 0xA4, 0, 0}));
}

// The key's side of the transport encipherment: it answers a key exchange
// with the session under the host's modulus and then serves enciphered
// frames, echoing the APDU's last byte.
class CipherKey {
public:
    u32 sid = 0x0A0B0C0D;
    u8 skey[16];
    int exchanges = 0;
    // Status word put into the enciphered replies; a test changes it between commands.
    u16 nextSw = 0x9000;
    Bytes lastApdu;

    CipherKey()
    {
        for (int i = 0; i < 16; ++i)
            skey[i] = (u8)(0x31 * i + 1);
    }
    // Installs the handler that answers each request by its frame type. It holds references to
    // this object and to the key, so both must live until the last command has been sent.
    void Serve(FakeKey &key)
    {
        key.onSend = [this, &key](const Bytes &req) {
            if (req[2] == KO_HID_FT_KEYEXCH) {
                ++exchanges;
                // The last 20 bytes of the 128-byte block carry the secret: the session id at 108
                // to 111 and the session key at 112 to 127. The filler stops at 108 to leave them
                // room.
                u8 block[128] = {0x00, 0x02};
                for (int i = 2; i < 108; ++i)
                    block[i] = 0x5A;
                memcpy(block + 108, &sid, 4);
                memcpy(block + 112, skey, 16);
                // The public exponent 65537, high byte first.
                static const u8 e[4] = {0, 1, 0, 1};
                Bytes data(129);
                // The modulus starts at request byte 4, behind the 3-byte header and one leading
                // data byte. The reply has the same shape, so the result goes in at offset 1 of
                // 129 bytes.
                ASSERT_EQ(0u, KoRsaEnc(128, req.data() + 4, e, 4, block, data.data() + 1));
                key.replies.push_back({0, Frame(KO_HID_FT_KEYEXCH, data)});
            } else if (req[2] == KO_HID_FT_CIPHER) {
                ASSERT_EQ(0, memcmp(req.data() + 4, &sid, 4));
                // Data length without header and pad; 5 of those bytes are the padding count and
                // session id. An 8-byte APDU comes in a 16-byte frame: 16 - 3 - 0 = 13, of which 8
                // are enciphered.
                u32 d = (u32)req.size() - 3 - req[1];
                Bytes plain(d - 5);
                u32 pl = (u32)plain.size();
                ASSERT_EQ(0u, KoSymmDecEcb(2, skey, req.data() + 8, pl, plain.data(), &pl));
                // The padding is dropped by the count in byte 3, so the recorded APDU can be
                // compared with what the host was given.
                plain.resize(plain.size() - req[3]);
                lastApdu = plain;
                Bytes reply(KO_HID_FRAME_SIZE);
                reply[2] = KO_HID_FT_CIPHER;
                // Three plain bytes, the echo and the status word, are placed where the
                // encipherment expects them and grow to one block of 8.
                reply[8] = plain.back();
                reply[9] = (u8)(nextSw >> 8);
                reply[10] = (u8)nextSw;
                BlkHidConnTag k{};
                k.m_u4SessionId = sid;
                memcpy(k.m_u1SessionKey, skey, 16);
                u16 dl = HidOrvexFrameEncrypt(&k, reply.data(), 3);
                reply.resize(HidOrvexFrameBuild(reply.data(), dl));
                key.replies.push_back({0, reply});
            } else {
                key.replies.push_back({0, Frame(4, {0x90, 0x00})});
            }
        };
    }
};

TEST_F(HidExchange, EncipheredCommandAfterKeyExchange)
{
    CipherKey card;
    card.Serve(key);
    Bytes apdu = {0x80, 0x20, 0x00, 0x00, 0x03, 0x31, 0x32, 0x33};
    Bytes out;
    ASSERT_EQ(0u, Send(1, apdu, &out));
    // The first enciphered command runs the key exchange on its own; the caller sees only the
    // command's answer.
    EXPECT_EQ(1, card.exchanges);
    EXPECT_EQ(card.sid, conn.m_u4SessionId);
    EXPECT_EQ(apdu, card.lastApdu);
    EXPECT_EQ(Bytes{0x33}, out);
    EXPECT_EQ(KO_HID_FT_KEYEXCH, key.sent[0][2]);
    // 129 data bytes and the header make 132, rounded up to 136, which is 17 x 8.
    EXPECT_EQ(17, key.sent[0][0]) << "129 data bytes go in report 17";
    ASSERT_EQ(0u, Send(1, apdu, &out));
    EXPECT_EQ(1, card.exchanges) << "the session is kept";
}

TEST_F(HidExchange, SessionLostAnswerStartsANewKeyExchange)
{
    CipherKey card;
    card.Serve(key);
    card.nextSw = 0x6FFB;
    // Status word 6FFB ends the session on the host's side. The command is not repeated by itself:
    // the caller gets the error, and the next enciphered command makes the new exchange.
    EXPECT_EQ(KO_R_CARD_SESSION_LOST, Send(1, {0x80, 0x20, 0, 0, 1, 7}));
    EXPECT_EQ(0u, conn.m_u4SessionId);
    EXPECT_EQ(Bytes(16, 0), Bytes(conn.m_u1SessionKey, conn.m_u1SessionKey + 16))
        << "the dropped session's key is wiped";
    card.nextSw = 0x9000;
    EXPECT_EQ(0u, Send(1, {0x80, 0x20, 0, 0, 1, 7}));
    EXPECT_EQ(2, card.exchanges);
}

TEST_F(HidExchange, FailedKeyExchangeFallsBackToPlainForGood)
{
    key.onSend = [this](const Bytes &req) {
        if (req[2] == KO_HID_FT_KEYEXCH)
            key.replies.push_back({0, Frame(4, {0x6D, 0x00})}); // wrong frame type
        else
            key.replies.push_back({0, Frame(4, {0x90, 0x00})});
    };
    // The caller asked for encipherment but still gets success: when the exchange fails, the
    // command goes out as a plain type 4 frame.
    EXPECT_EQ(0u, Send(1, {0x80, 0x20, 0, 0}));
    // This flag is what stops later commands from trying the exchange again.
    EXPECT_EQ(1u, conn.m_u4KeyExchFailed);
    EXPECT_EQ(KO_HID_FT_APDU, key.sent.back()[2]);
    size_t before = key.sent.size();
    EXPECT_EQ(0u, Send(1, {0x80, 0x20, 0, 0}));
    EXPECT_EQ(before + 1, key.sent.size()) << "no second key exchange";
}

// A failed exchange delivers no data: the length the caller gave as
// capacity must not come back as the length of an answer, or the APDU path
// takes the failure for a too-long answer.
TEST_F(HidExchange, FailuresDeliverNoData)
{
    // Starts from a good answer and spoils only the header. The frame is enlarged to the 272 bytes
    // that id 34 stands for, so the pad rule is what refuses it.
    Bytes badPad = Frame(4, {0x90, 0x00});
    badPad[0] = 34;
    badPad[1] = 8;
    badPad.resize(272);
    struct {
        const char *what;
        std::pair<u32, Bytes> reply;
        u32 result;
    } cases[] = {
        {"key error in a status frame", {0, Status(0, 0x12, 0x00)}, 0xE0619012u},
        {"malformed reply", {0, badPad}, KO_R_CARD_MALFORMED},
        {"read failure", {KO_R_DRV_FEATURE_XFER, {}}, KO_R_DRV_FEATURE_XFER},
        {"key-exchange reply to a command",
         {0, Frame(0x20, Bytes(129, 0x33))},
         KO_R_CARD_MALFORMED},
        {"reply of an unknown type",
         {0, Frame(0x30, {1, 2, 3, 0x90, 0x00})},
         KO_R_CARD_SESSION_LOST},
    };
    Bytes apdu = {0, 0xB0, 0, 0, 0x10};
    for (auto &c : cases) {
        // A failed exchange may leave replies unread; they must not reach the next case.
        key.replies.clear();
        key.replies.push_back(c.reply);
        u8 buf[KO_DRV_RECV_SIZE];
        u32 len = sizeof buf;
        EXPECT_EQ(c.result, HidCommandOrvexCos(&conn, 0, apdu.data(), 5, buf, &len)) << c.what;
        EXPECT_EQ(0u, len) << c.what;
    }

    // Through the APDU path with a small buffer: the key's error, not a
    // request for a larger buffer.
    static BlkHidConnTag *s_conn;
    // The lambda below has to convert to a plain function pointer, so it cannot capture and
    // reaches the connection through a static.
    s_conn = &conn;
    BlkDrvParamCtxTag ctx = {[](void *, u32 enc, const u8 *a, u32 n, u8 *r, u32 *rl) {
                                 return HidCommandOrvexCos(s_conn, enc, a, n, r, rl);
                             },
                             0, &conn, 0};
    key.replies.clear();
    Reply(Status(0, 0x12, 0x00));
    // The buffer is deliberately small: if the failure left its capacity of 16 in the length, the
    // APDU path could mistake the error for a long answer.
    u8 small[16];
    u32 len = sizeof small;
    EXPECT_EQ(0xE0619012u, ParamSendApdu(&ctx, apdu.data(), 5, small, &len));
    EXPECT_EQ(0u, len);
}

TEST_F(HidExchange, ApduLongerThanTheFrameIsRefused)
{
    // One byte over the limit is refused before a report is sent.
    Bytes big(KO_HID_MAX_APDU + 1, 0x11);
    EXPECT_EQ(KO_R_DRV_BAD_ARG, Send(0, big));
    EXPECT_TRUE(key.sent.empty());
}

// ---- GM frames ----

Bytes GmReport(u8 ctl, const Bytes &data)
{
    // Reports have a fixed size whatever they carry: id, control byte, data length, up to 61 data
    // bytes, and zeros to the end.
    Bytes r(KO_GM_REPORT_SIZE);
    r[0] = KO_GM_REPORT_ID;
    r[1] = ctl;
    r[2] = (u8)data.size();
    if (!data.empty())
        memcpy(r.data() + 3, data.data(), data.size());
    return r;
}

class GmExchange : public HidExchange {
protected:
    void SetUp() override
    {
        // The base fixture sets token type 1, so the GM type has to be written after it.
        HidExchange::SetUp();
        conn.m_u4TokenType = 2;
    }
    // Unlike Send, this gives the answer out only on result 0; tests that expect data with another
    // status word call HidFeatureGMCos directly.
    u32 SendGm(const Bytes &apdu, Bytes *out = nullptr, u32 encType = 0)
    {
        u8 buf[KO_DRV_RECV_SIZE];
        u32 len = sizeof buf;
        u32 r = HidFeatureGMCos(&conn, encType, apdu.data(), (u32)apdu.size(), buf, &len);
        if (out && r == 0)
            out->assign(buf, buf + len);
        return r;
    }
};

TEST_F(GmExchange, LongCommandIsCutIntoNumberedFragments)
{
    Bytes apdu(200);
    for (size_t i = 0; i < apdu.size(); ++i)
        apdu[i] = (u8)i;
    Reply(GmReport(0x00, {0x90, 0x00}));
    ASSERT_EQ(0u, SendGm(apdu));
    ASSERT_EQ(4u, key.sent.size());
    // The high nibble 2 means that more fragments follow and 0 marks the last one; the low nibble
    // is the fragment's number. 200 bytes make three fragments of 61 and one of 17.
    const u8 ctl[4] = {0x20, 0x21, 0x22, 0x03};
    const u8 len[4] = {61, 61, 61, 17};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(KO_GM_REPORT_SIZE, key.sent[i].size());
        EXPECT_EQ(0x21, key.sent[i][0]);
        EXPECT_EQ(ctl[i], key.sent[i][1]);
        EXPECT_EQ(len[i], key.sent[i][2]);
        EXPECT_EQ(apdu[61 * i], key.sent[i][3]);
    }
}

TEST_F(GmExchange, ReplyInThreeFragmentsIsJoined)
{
    // 130 bytes split into 61, 61 and 8; the status word sits at the end of the last fragment and
    // is not part of the answer.
    Bytes msg(130);
    for (size_t i = 0; i < 128; ++i)
        msg[i] = (u8)(i ^ 0x5C);
    msg[128] = 0x90;
    msg[129] = 0x00;
    Reply(GmReport(0x20, Bytes(msg.begin(), msg.begin() + 61)));
    Reply(GmReport(0x21, Bytes(msg.begin() + 61, msg.begin() + 122)));
    Reply(GmReport(0x02, Bytes(msg.begin() + 122, msg.end())));
    Bytes out;
    ASSERT_EQ(0u, SendGm({0x80, 0xCA, 0, 0}, &out));
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 128), out);
}

TEST_F(GmExchange, DataComesWithAnyStatusWord)
{
    Reply(GmReport(0x00, {0x07, 0x08, 0x61, 0x10}));
    Bytes out;
    u8 buf[16];
    u32 len = sizeof buf;
    Bytes apdu = {0x00, 0xC0, 0, 0, 0x10};
    // Status word 6110 is returned as 0xE0616110, and the two bytes before it still reach the
    // buffer.
    EXPECT_EQ(0xE0616110u, HidFeatureGMCos(&conn, 0, apdu.data(), 5, buf, &len));
    EXPECT_EQ((Bytes{0x07, 0x08}), Bytes(buf, buf + len)) << "a part of an answer";
}

TEST_F(GmExchange, SequenceGapIsMalformed)
{
    Reply(GmReport(0x20, Bytes(61, 1)));
    // Number 1 is missing between 0 and 2. Joining the parts anyway would give an answer with a
    // hole in it.
    Reply(GmReport(0x22, Bytes(61, 2)));
    EXPECT_EQ(KO_R_CARD_MALFORMED, SendGm({0x80, 0xCA, 0, 0}));
}

TEST_F(GmExchange, BadReplies)
{
    // A control byte of C3 with one data byte is a key error, reported as 0xE06190xx; without data
    // the same control byte means busy, as the wait test below uses it.
    struct {
        const char *what;
        Bytes report;
        u32 result;
    } cases[] = {
        {"wrong report id",
         [] {
             Bytes r = GmReport(0, {0x90, 0});
             r[0] = 0x22;
             return r;
         }(),
         KO_R_CARD_MALFORMED},
        {"length above 61",
         [] {
             Bytes r = GmReport(0, {0x90, 0});
             r[2] = 62;
             return r;
         }(),
         KO_R_CARD_MALFORMED},
        {"unknown control nibble", GmReport(0x40, {0x90, 0x00}), KO_R_CARD_MALFORMED},
        {"key error code", GmReport(0xC3, {0x37}), 0xE0619037u},
        {"status word", GmReport(0x00, {0x6A, 0x82}), 0xE0616A82u},
    };
    for (auto &c : cases) {
        key.replies.clear();
        Reply(c.report);
        EXPECT_EQ(c.result, SendGm({0x80, 0xCA, 0, 0})) << c.what;
    }
}

TEST_F(GmExchange, FailuresDeliverNoData)
{
    struct {
        const char *what;
        std::pair<u32, Bytes> reply;
        u32 result;
    } cases[] = {
        {"key error code", {0, GmReport(0xC3, {0x37})}, 0xE0619037u},
        {"unknown control nibble", {0, GmReport(0x40, {0x90, 0x00})}, KO_R_CARD_MALFORMED},
        {"read failure", {KO_R_DRV_FEATURE_XFER, {}}, KO_R_DRV_FEATURE_XFER},
    };
    Bytes apdu = {0x80, 0xCA, 0, 0};
    for (auto &c : cases) {
        key.replies.clear();
        key.replies.push_back(c.reply);
        u8 buf[KO_DRV_RECV_SIZE];
        // Reset for each case, since the exchange writes 0 into it on failure.
        u32 len = sizeof buf;
        EXPECT_EQ(c.result, HidFeatureGMCos(&conn, 0, apdu.data(), 4, buf, &len)) << c.what;
        EXPECT_EQ(0u, len) << c.what;
    }
}

TEST_F(GmExchange, MessageLongerThanTheBufferIsRefused)
{
    // The sequence number has only four bits, so it wraps from 15 to 0. No fragment here is marked
    // as last, and 70 x 61 = 4270 bytes are offered, so the joining must stop by size.
    for (int i = 0; i < 70; ++i)
        Reply(GmReport((u8)(0x20 | (i & 0x0F)), Bytes(61, 0x44)));
    EXPECT_EQ(KO_R_CARD_MALFORMED, SendGm({0x80, 0xCA, 0, 0}));
    // Too long a command is the caller's mistake and gives a bad argument; too long a reply,
    // above, is the key's and counts as malformed.
    EXPECT_EQ(KO_R_DRV_BAD_ARG, SendGm(Bytes(KO_GM_MAX_MESSAGE + 1, 0)));
}

TEST_F(GmExchange, PollRequestResendsAnEmptyReport)
{
    // Control byte C4 asks the host to wait a second and then send an empty report; the original
    // command is not sent again.
    Reply(GmReport(0xC4, {}));
    Reply(GmReport(0x00, {0x01, 0x90, 0x00}));
    Bytes out;
    ASSERT_EQ(0u, SendGm({0x80, 0xCA, 0, 0}, &out));
    EXPECT_EQ(Bytes{0x01}, out);
    EXPECT_EQ(std::vector<u32>{1000}, key.sleeps);
    ASSERT_EQ(2u, key.sent.size());
    EXPECT_EQ(GmReport(0x00, {}), key.sent[1]);
}

TEST_F(GmExchange, BusyUntilTheWaitLimit)
{
    // More busy reports than the wait can use up, so the time limit ends the loop and not an empty
    // queue.
    for (int i = 0; i < 200; ++i)
        Reply(GmReport(0xC3, {}));
    Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    u32 ms = 500;
    memcpy(wait.data() + 4, &ms, 4);
    EXPECT_EQ(KO_R_CARD_BUSY_TIMEOUT, SendGm(wait));
    EXPECT_TRUE(key.sent.empty());
    // The pauses add up on the fake clock until the 500 ms limit ends the wait at the eleventh.
    EXPECT_EQ(11u, key.sleeps.size());
}

TEST_F(GmExchange, EncipheredTransportIsRefused)
{
    // The GM exchange has no key exchange to fall back from, so encipherment type 1 is an error
    // here and not a plain send.
    EXPECT_EQ(KO_R_DRV_BAD_ARG, SendGm({0x80, 0xCA, 0, 0}, nullptr, 1));
}

} // namespace
