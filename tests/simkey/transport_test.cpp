// Card side of the transports and of the APDU layer, seen through libusb:
// vendor HID frames, GM HID frames, CCID; answers owed until the button;
// split answers; envelopes; injected USB faults.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace simkey::test {
namespace {

// Runs every TransportTest case once for each of three kinds of host link (vendor HID, GM HID,
// CCID) against a simulated key, then looks at each link's own frame bytes in three smaller
// fixtures. A fixture plugs a key through the control channel and opens a Host on it. Tests then
// drive the card with Send, which joins split answers and returns the status word apart, or
// Transmit, which returns the raw answer with its status word at the end. Faults, button actions
// and settings go in through ctl() before the exchange they affect, and its counters are read
// afterwards.
class TransportTest : public UsbTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // A fatal assertion in the base SetUp ends only that function, so without this check the
        // code below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        Plug("K1", PlugOptions(GetParam()));
        host_ = OpenHost("K1", GetParam());
        ASSERT_TRUE(host_);
    }
    void TearDown() override
    {
        // The Host was opened on the fixture's libusb context, so it is let go before the base
        // class tears down.
        host_.reset();
        UsbTest::TearDown();
    }

    // Sends, joins continuations, expects 90 00 and returns the data.
    Bytes Ok(const Bytes &apdu)
    {
        Bytes data;
        uint16_t sw = 0;
        // gtest's ASSERT macros cannot be used in a function that returns a value. A failure here
        // is recorded, and the caller still gets whatever data there is to compare.
        EXPECT_EQ(host_->Send(apdu, data, sw), 0);
        EXPECT_EQ(sw, 0x9000);
        return data;
    }

    // Owned per test. A test that pulls the key out and plugs it in again must reset this and open
    // a new Host.
    std::unique_ptr<Host> host_;
};

// The last argument turns the kind into the test name suffix, so a failure shows which link it was
// on. gtest needs these suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(All, TransportTest,
                         ::testing::Values(Kind::HidVendor, Kind::HidGm, Kind::Ccid),
                         [](const auto &info) { return std::string(KindName(info.param)); });

TEST_P(TransportTest, AnswersToResetAndEchoesShortAndExtendedCommands)
{
    Bytes atr;
    // An empty command stands for the reset: the answer is the ATR, with no status word behind it.
    ASSERT_EQ(host_->Transmit({}, atr), 0);
    ASSERT_GE(atr.size(), 4u);
    EXPECT_EQ(atr[0], 0x3B);
    // TCK is chosen so that the XOR of all bytes from the second one through TCK itself is 0. The
    // first byte, 3B, is not part of the sum, so the loop starts at 1.
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    EXPECT_EQ(tck, 0) << "TCK";
    // The lengths include no data at all and both sides of 255, the largest length a one-byte Lc
    // can state; 256 and up need the extended form.
    for (size_t n : {0, 1, 5, 6, 60, 61, 62, 128, 250, 255, 256, 300, 1038, 3000}) {
        SCOPED_TRACE(n);
        Bytes want = Pattern(n, static_cast<uint8_t>(n));
        EXPECT_EQ(Ok(Echo(want)), want);
    }
}

TEST_P(TransportTest, LongAnswersArriveWhole)
{
    // 4,000 bytes exceed one vendor frame (split with 6A A6), span many GM
    // reports and are chained over CCID.
    for (uint32_t n : {100u, 2990u, 4000u}) {
        SCOPED_TRACE(n);
        // The data field is the wanted answer length as four bytes, high byte first: 4000 is
        // 0x0FA0 and goes out as 00 00 0F A0.
        Bytes data = Ok({0x80, 0xEE, 0x03, 0x00, 0x04, uint8_t(n >> 24), uint8_t(n >> 16),
                         uint8_t(n >> 8), uint8_t(n)});
        // Fatal, because the loop below indexes up to n. The card counts upwards and wraps at 256,
        // so byte 300 must be 44; a lost or doubled part shifts the pattern.
        ASSERT_EQ(data.size(), n);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(data[i], static_cast<uint8_t>(i));
    }
}

TEST_P(TransportTest, StatusWordsPassThrough)
{
    // The card answers with the status its data field names, 6A 82 for the first case. Send must
    // return 0 for all of them: a card status is a result of the exchange, not a transport error.
    for (uint16_t sw : {0x6A82, 0x6FF2, 0x6FFB, 0x9093, 0x63C3}) {
        Bytes data;
        uint16_t got = 0;
        ASSERT_EQ(
            host_->Send({0x80, 0xEE, 0x02, 0x00, 0x02, uint8_t(sw >> 8), uint8_t(sw)}, data, got),
            0);
        EXPECT_EQ(got, sw);
    }
    Bytes data;
    uint16_t sw = 0;
    // An instruction the card does not know gets 6D 00 from the card itself, again with a
    // successful transfer.
    ASSERT_EQ(host_->Send({0x80, 0x10, 0x00, 0x00}, data, sw), 0);
    EXPECT_EQ(sw, 0x6D00);
}

TEST_P(TransportTest, OwedAnswerIsBusyUntilTheButtonDecides)
{
    struct Case {
        const char *action;
        uint16_t sw;
    };
    for (const Case &c : {Case{"press", 0x9000}, Case{"refuse", 0x6FF8}, Case{"expire", 0x6FF9}}) {
        SCOPED_TRACE(c.action);
        // Transmit does not return while the key reports busy, so the button has to be worked from
        // a second thread. That thread first waits until the key owes an answer; a button command
        // sent earlier would be armed for later and not decide a waiting answer.
        std::thread user([&] {
            if (WaitOwedOnKey("K1"))
                ctl().Command(std::string(c.action) + " serial=K1");
        });
        Bytes answer;
        ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x02, 0xCA, 0xFE}, answer), 0);
        user.join();
        // At least one busy reply shows that the answer was really held back and not given at
        // once.
        EXPECT_GE(host_->busy_seen(), 1);
        ASSERT_GE(answer.size(), 2u);
        // The status word is the last two bytes, high byte first: 6F F8 becomes 0x6FF8.
        EXPECT_EQ((answer[answer.size() - 2] << 8) | answer.back(), c.sw);
        if (c.sw == 0x9000) {
            EXPECT_EQ(answer, (Bytes{0xCA, 0xFE, 0x90, 0x00}));
        }
    }
}

TEST_P(TransportTest, InterimStatusThenTheWaitCommandCollectsTheAnswer)
{
    Bytes answer;
    // With 93 as the fourth header byte the card replies 90 93 at once, so Transmit returns
    // without any press; the real answer stays owed.
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x93, 0x01, 0x42}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x90, 0x93}));
    // No press within the wait: the host gives up on the busy key.
    EXPECT_EQ(host_->WaitOwed(30, answer), kBusyTimeout);
    // The wait that ran out did not use up the owed answer: after the press, a second wait still
    // collects 42 90 00.
    ASSERT_TRUE(ctl().Press("K1"));
    ASSERT_EQ(host_->WaitOwed(2000, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x42, 0x90, 0x00}));
}

TEST_P(TransportTest, KeyGivesUpAfterItsOwnConfirmationTimeout)
{
    // Nobody presses here, so the key itself ends the wait. The result is the same 6F F9 as for an
    // explicit expire, and the transfer still counts as successful.
    ASSERT_TRUE(ctl().Button("K1", "timeout=40"));
    Bytes answer;
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x42}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x6F, 0xF9}));
}

TEST_P(TransportTest, PressAfterPollsAndPressArmedBeforehand)
{
    // The key presses its own button after three polls, so no second thread is needed, and the
    // host must have seen at least those three busy replies.
    ASSERT_TRUE(ctl().Button("K1", "after-polls=3"));
    Bytes answer;
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x11}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x11, 0x90, 0x00}));
    EXPECT_GE(host_->busy_seen(), 3);
    // Polls no longer press the button, which leaves the refusal below to decide the next command.
    ASSERT_TRUE(ctl().Button("K1", "after-polls=0"));
    // No answer is owed at this moment, so the refusal is kept and applied to the next command
    // that needs the button. The reply text tells this case apart.
    EXPECT_EQ(ctl().Command("refuse serial=K1"), "ok armed");
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x11}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x6F, 0xF8}));
}

TEST_P(TransportTest, A61SplitIsFetchedWithGetResponse)
{
    ASSERT_TRUE(ctl().Fault("K1", "split mode=61 chunk=16 count=1"));
    Bytes want = Pattern(21);
    Bytes answer;
    // Transmit is used here to see the raw parts. 21 bytes in chunks of 16: first only 61 10,
    // meaning 16 bytes are ready, then 16 bytes with 61 05, since 21 - 16 = 5, then the last 5
    // with 90 00.
    ASSERT_EQ(host_->Transmit(Echo(want), answer), 0);
    EXPECT_EQ(answer, (Bytes{0x61, 0x10}));
    ASSERT_EQ(host_->Transmit({0x00, 0xC0, 0x00, 0x00, 0x10}, answer), 0);
    EXPECT_EQ(answer, Cat(Bytes(want.begin(), want.begin() + 16), {0x61, 0x05}));
    ASSERT_EQ(host_->Transmit({0x00, 0xC0, 0x00, 0x00, 0x05}, answer), 0);
    EXPECT_EQ(answer, Cat(Bytes(want.begin() + 16, want.end()), {0x90, 0x00}));
    // count=1: the next answer comes whole.
    EXPECT_EQ(Ok(Echo(want)), want);
}

TEST_P(TransportTest, A6AA6SplitIsFetchedPartByPart)
{
    // Without a count the fault stays on, so it splits both echoes below: the one that Send joins
    // by itself and the one fetched by hand.
    ASSERT_TRUE(ctl().Fault("K1", "split mode=6aa6 chunk=100"));
    Bytes want = Pattern(250);
    EXPECT_EQ(Ok(Echo(want)), want);
    Bytes answer;
    ASSERT_EQ(host_->Transmit(Echo(want), answer), 0);
    // The first part carries data only where the transport delivers data with
    // a status other than 90 00 (the vendor frame).
    size_t first = GetParam() == Kind::HidVendor ? 100 : 0;
    EXPECT_EQ(answer,
              Cat(Bytes(want.begin(), want.begin() + static_cast<long>(first)), {0x6A, 0xA6}));
    Bytes rest;
    // Each part that ends in 6A A6 has another behind it. On the vendor link 100 of the 250 bytes
    // came with the first part, so the loop gathers 150; on the other links it gathers all 250.
    while (answer.size() >= 2 && answer[answer.size() - 2] == 0x6A && answer.back() == 0xA6) {
        ASSERT_EQ(host_->Transmit({0x00, 0xA6, 0x00, 0x00, 0x08}, answer), 0);
        rest.insert(rest.end(), answer.begin(), answer.end() - 2);
    }
    // An answer too short to hold a status word counts as 0 here, so the check fails without
    // reading outside the buffer.
    EXPECT_EQ(answer.size() >= 2 ? (answer[answer.size() - 2] << 8 | answer.back()) : 0, 0x9000);
    EXPECT_EQ(Cat(Bytes(want.begin(), want.begin() + static_cast<long>(first)), rest), want);
}

TEST_P(TransportTest, EnvelopesCarryAnExtendedCommand)
{
    Bytes want = Pattern(293);
    Bytes apdu = Echo(want); // 7 + 293 = 300 bytes
    ASSERT_EQ(apdu.size(), 300u);
    Bytes answer;
    // The 300 bytes go out as pieces of 255 and 45. The card only stores them and confirms each
    // with 90 00.
    for (size_t pos = 0; pos < apdu.size(); pos += 255) {
        size_t n = std::min<size_t>(255, apdu.size() - pos);
        Bytes piece = Cat({0x00, 0xC2, 0x00, 0x00, static_cast<uint8_t>(n)},
                          Bytes(apdu.begin() + static_cast<long>(pos),
                                apdu.begin() + static_cast<long>(pos + n)));
        ASSERT_EQ(host_->Transmit(piece, answer), 0);
        EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
    }
    // The empty envelope marks the end: only now does the card run the joined command, and its
    // answer comes back in place of the plain 90 00.
    ASSERT_EQ(host_->Transmit({0x00, 0xC2, 0x00, 0x00, 0x00}, answer), 0);
    EXPECT_EQ(answer, Cat(want, {0x90, 0x00}));
}

TEST_P(TransportTest, TimedOutReadLeavesTheAnswerForTheNextRead)
{
    // Two failing reads: the first hits Transmit's own read, the second the raw read below. The
    // third read must then get the same answer, which shows that a failed read does not consume
    // it.
    ASSERT_TRUE(ctl().Fault("K1", "xfer error=timeout dir=in count=2"));
    Bytes answer;
    EXPECT_EQ(host_->Transmit(Echo({7, 8}), answer), LIBUSB_ERROR_TIMEOUT);
    Bytes raw;
    if (GetParam() == Kind::Ccid) {
        EXPECT_EQ(host_->BulkIn(raw), LIBUSB_ERROR_TIMEOUT);
        ASSERT_EQ(host_->BulkIn(raw), 0);
        ASSERT_GE(raw.size(), 14u);
        // A CCID message has a 10-byte header, so the 4 answer bytes start at offset 10 and the
        // whole is at least 14 bytes long.
        EXPECT_EQ(Bytes(raw.begin() + 10, raw.end()), (Bytes{7, 8, 0x90, 0x00}));
    } else {
        uint8_t id = GetParam() == Kind::HidGm ? 0x21 : 51;
        EXPECT_EQ(host_->GetReport(id, GetParam() == Kind::HidGm ? 64 : 3344, raw),
                  LIBUSB_ERROR_TIMEOUT);
        ASSERT_EQ(host_->GetReport(id, GetParam() == Kind::HidGm ? 64 : 3344, raw), 0);
        // Both HID frame forms put three bytes ahead of the data, so the answer is at offsets 3 to
        // 6. What follows is filling and is not compared.
        EXPECT_EQ(Bytes(raw.begin() + 3, raw.begin() + 7), (Bytes{7, 8, 0x90, 0x00}));
    }
    // A fresh exchange shows that host and key are in step again and no stale answer is left over.
    EXPECT_EQ(Ok(Echo({9})), Bytes{9});
}

TEST_P(TransportTest, InjectedErrorsSurfaceAsLibusbErrors)
{
    struct Case {
        const char *spec;
        int rc;
    };
    for (const Case &c :
         {Case{"error=timeout dir=out", LIBUSB_ERROR_TIMEOUT},
          Case{"error=pipe", LIBUSB_ERROR_PIPE}, Case{"error=io dir=in", LIBUSB_ERROR_IO}}) {
        SCOPED_TRACE(c.spec);
        // No count is given, and each of these faults is spent on one transfer: the next round and
        // the plain echo after the loop run without clearing anything.
        ASSERT_TRUE(ctl().Fault("K1", std::string("xfer ") + c.spec));
        Bytes answer;
        EXPECT_EQ(host_->Transmit(Echo({1}), answer), c.rc);
    }
    EXPECT_EQ(Ok(Echo({1})), Bytes{1});
}

TEST_P(TransportTest, KeyPulledOutDuringAnExchange)
{
    libusb_hotplug_callback_handle cb;
    int left = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context *, libusb_device *, libusb_hotplug_event, void *u) {
                      // The comma expression counts the event and returns 0, which keeps the
                      // callback registered; libusb drops a callback that returns 1.
                      return ++*static_cast<int *>(u), 0;
                  },
                  &left, &cb),
              0);
    // The command goes out; the key is gone when its answer is read.
    ASSERT_TRUE(ctl().Fault("K1", "unplug dir=in"));
    Bytes answer;
    EXPECT_EQ(host_->Transmit(Echo({1, 2}), answer), LIBUSB_ERROR_NO_DEVICE);
    // The control side knows of the removal at once, while the callback runs only when this
    // process handles events, hence PumpEvents before the count is checked.
    EXPECT_EQ(ctl().StatusValue("K1", "plugged"), 0);
    PumpEvents();
    EXPECT_EQ(left, 1);
    EXPECT_EQ(host_->Transmit(Echo({1, 2}), answer), LIBUSB_ERROR_NO_DEVICE);
    // The callback holds a pointer to the local counter, so it is removed before that goes out of
    // scope.
    libusb_hotplug_deregister_callback(ctx_, cb);
}

TEST_P(TransportTest, AnswerFaultsHitTheChosenAnswerOnly)
{
    // skip=1: the first echo passes; the second is cut, or its status word
    // replaced; the third passes again.
    struct Case {
        const char *spec;
        Bytes data;
        uint16_t sw;
    };
    // cut keeps the given number of data bytes and leaves the status at 90 00, so cut=2 turns 1 2
    // 3 4 into 1 2. sw keeps all the data and replaces only the status.
    for (const Case &c : {Case{"cut=2", {1, 2}, 0x9000}, Case{"cut=0", {}, 0x9000},
                          Case{"sw=6A82", {1, 2, 3, 4}, 0x6A82}}) {
        SCOPED_TRACE(c.spec);
        ASSERT_TRUE(ctl().Fault("K1", std::string("answer skip=1 ") + c.spec));
        // Read anew in each round because the counter runs on across the cases. Each round adds 3:
        // an altered answer counts like the others.
        const long before = ctl().StatusValue("K1", "answers");
        EXPECT_EQ(Ok(Echo({9})), Bytes{9});
        Bytes data;
        uint16_t sw = 0;
        ASSERT_EQ(host_->Send(Echo({1, 2, 3, 4}), data, sw), 0);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(Ok(Echo({5})), Bytes{5});
        EXPECT_EQ(ctl().StatusValue("K1", "answers"), before + 3);
    }
    // A cut and a replaced status cannot be asked for together; the command is refused.
    EXPECT_FALSE(ctl().Fault("K1", "answer cut=1 sw=9000"));
}

TEST_P(TransportTest, KeyPulledOutOnceTheCardProcessedTheChosenCommand)
{
    // Two answers pass. The third command is processed by the card, but the key is gone before the
    // host can read the result, so the host cannot tell whether it ran.
    ASSERT_TRUE(ctl().Fault("K1", "answer unplug skip=2"));
    const long before = ctl().StatusValue("K1", "answers");
    EXPECT_EQ(Ok(Echo({1})), Bytes{1});
    EXPECT_EQ(Ok(Echo({2})), Bytes{2});
    Bytes data;
    uint16_t sw = 0;
    EXPECT_EQ(host_->Send(Echo({3}), data, sw), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(ctl().StatusValue("K1", "plugged"), 0);
    EXPECT_EQ(ctl().StatusValue("K1", "answers"), before + 3); // the lost answer was made
    // The old Host belongs to the insertion that ended, so it is dropped and a new one is opened
    // after the key is back.
    host_.reset();
    Plug("K1", "");
    host_ = OpenHost("K1", GetParam());
    ASSERT_TRUE(host_);
    EXPECT_EQ(Ok(Echo({4})), Bytes{4}); // one unplug only
}

TEST_P(TransportTest, OpenFailsAsOftenAsAsked)
{
    ASSERT_TRUE(ctl().Fault("K1", "open count=3"));
    libusb_device **list;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
    libusb_device_handle *h = nullptr;
    // Three attempts fail, with the access error as no other was named, and the fourth opens. The
    // list keeps its reference to the device, so the same entry can be tried again and again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_ACCESS);
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    libusb_close(h);
    // Unlike the transfer faults above, an open fault without a count does not wear off; twelve
    // failures in a row check this.
    ASSERT_TRUE(ctl().Fault("K1", "open error=io")); // until cleared
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_IO);
    ASSERT_TRUE(ctl().Fault("K1", "clear"));
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    libusb_close(h);
    libusb_free_device_list(list, 1);
}

// ---- vendor HID frame specifics ------------------------------------------------------------

class VendorHidTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        Plug("V1", "pid=2001");
        host_ = OpenHost("V1", Kind::HidVendor);
        ASSERT_TRUE(host_);
    }
    void TearDown() override
    {
        host_.reset();
        UsbTest::TearDown();
    }
    std::unique_ptr<Host> host_;
};

TEST_F(VendorHidTest, SizeCodingOfRequestAndReplyFrames)
{
    struct Case {
        size_t apdu;
        size_t size;
        uint8_t id, pad;
    };
    // A frame is three leading bytes, the APDU and padding up to the next allowed size. 5 bytes
    // fill the 8-byte frame exactly; 6 need 9, so the frame grows to 16 with 16 - 3 - 6 = 7 bytes
    // of padding. In the last case 1296 - 3 - 1038 = 255, the most the one-byte pad field can
    // state.
    const Case cases[] = {{5, 8, 1, 0}, {6, 16, 2, 7}, {270, 336, 35, 63}, {1038, 1296, 43, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.apdu);
        Bytes f = VendorFrame(0x04, Bytes(c.apdu, 0));
        EXPECT_EQ(f.size(), c.size);
        EXPECT_EQ(f[0], c.id);
        EXPECT_EQ(f[1], c.pad);
    }
    // The card's reply frames follow the same coding: an echo of n bytes comes
    // back as n + 2 data bytes.
    for (size_t n : {3, 4, 267, 268, 1000, 1100}) {
        SCOPED_TRACE(n);
        Bytes answer;
        ASSERT_EQ(host_->Transmit(Echo(Pattern(n)), answer), 0);
        const Bytes &frame = host_->received().back();
        size_t size;
        uint8_t id;
        VendorFrameSize(n + 2, size, id);
        EXPECT_EQ(frame[0], id);
        EXPECT_EQ(frame[1], size - 3 - (n + 2));
        EXPECT_EQ(frame[2], 0x04);
    }
}

TEST_F(VendorHidTest, MalformedRequestFrameIsAnswered6700)
{
    // 272 is the right length for id 34, so only the pad count is wrong. The transfer itself
    // succeeds, and the complaint comes as an ordinary reply frame: two status bytes and 3 of
    // padding in an 8-byte frame.
    Bytes bad(272, 0);
    bad[0] = 34;
    bad[1] = 8; // more pad than an id of 34 allows
    bad[2] = 0x04;
    ASSERT_EQ(host_->SetReport(bad), 0);
    Bytes r;
    ASSERT_EQ(host_->GetReport(51, 3344, r), 0);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 5), (Bytes{1, 3, 0x04, 0x67, 0x00}));
}

TEST_F(VendorHidTest, BusyStatusFrameCarriesTheConfiguredWait)
{
    ASSERT_TRUE(ctl().Config("V1", "busy-kind=2 busy-value=3"));
    // Sent and read as raw reports, because Transmit would keep polling and not show the single
    // busy frame.
    ASSERT_EQ(host_->SetReport(VendorFrame(0x04, {0x80, 0xEE, 0x01, 0x00, 0x01, 0x01})), 0);
    Bytes r;
    ASSERT_EQ(host_->GetReport(51, 3344, r), 0);
    ASSERT_EQ(r.size(), 8u);
    // The third byte is 00 in a status frame, where an answer has 04. The configured kind and
    // value come back as the sixth and seventh bytes, ahead of the closing 60.
    EXPECT_EQ(r, (Bytes{1, 0, 0x00, 0, 0, 0x02, 0x03, 0x60}));
}

TEST_F(VendorHidTest, DataReadyStatusLeadsToGetResponse)
{
    ASSERT_TRUE(ctl().Config("V1", "data-ready=1"));
    ASSERT_TRUE(ctl().Button("V1", "after-polls=1"));
    Bytes answer;
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x77}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x77, 0x90, 0x00}));
    bool saw_ready = false;
    // The size is tested first, so the bytes at 2 and 7 are read only from 8-byte frames. A status
    // frame ending in C0 announces that the answer can be fetched; the host must have met one on
    // the way to the right result.
    for (const Bytes &f : host_->received())
        saw_ready |= f.size() == 8 && f[2] == 0 && f[7] == 0xC0;
    EXPECT_TRUE(saw_ready);
}

TEST_F(VendorHidTest, TransportEnciphermentAndLostTransportSession)
{
    ASSERT_EQ(host_->KeyExchange(), 0);
    Bytes want = Pattern(37);
    Bytes answer;
    ASSERT_EQ(host_->Transmit(Echo(want), answer), 0);
    EXPECT_EQ(answer, Cat(want, {0x90, 0x00}));
    // An enciphered frame has 24 in its third byte, a plain one 04. Without this check the test
    // would also pass if the exchange had silently stayed in the clear.
    EXPECT_EQ(host_->received().back()[2], 0x24);
    EXPECT_EQ(ctl().StatusValue("V1", "hid-sessions"), 1);
    // An owed answer comes back enciphered too.
    ASSERT_TRUE(ctl().Button("V1", "after-polls=1"));
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x55}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x55, 0x90, 0x00}));
    // The key forgets the session: a plain 6F FB, then a new exchange works.
    ASSERT_TRUE(ctl().Fault("V1", "lose-session"));
    // The transfer still succeeds; the lost session shows only in the status and in the plain
    // frame type checked below.
    ASSERT_EQ(host_->Transmit(Echo(want), answer), 0);
    EXPECT_EQ(answer, (Bytes{0x6F, 0xFB}));
    EXPECT_EQ(host_->received().back()[2], 0x04);
    ASSERT_EQ(host_->KeyExchange(), 0);
    ASSERT_EQ(host_->Transmit(Echo(want), answer), 0);
    EXPECT_EQ(answer, Cat(want, {0x90, 0x00}));
}

// ---- GM HID frame specifics -------------------------------------------------------------------

class GmHidTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        Plug("G1", "pid=2100");
        host_ = OpenHost("G1", Kind::HidGm);
        ASSERT_TRUE(host_);
    }
    void TearDown() override
    {
        host_.reset();
        UsbTest::TearDown();
    }
    std::unique_ptr<Host> host_;
};

TEST_F(GmHidTest, AnswerOf130BytesComesInThreeNumberedReports)
{
    Bytes answer;
    ASSERT_EQ(host_->Transmit(Echo(Pattern(128)), answer), 0);
    ASSERT_EQ(host_->received().size(), 3u);
    std::vector<int> seq, len;
    for (const Bytes &r : host_->received()) {
        EXPECT_EQ(r.size(), 64u);
        seq.push_back(r[1]);
        len.push_back(r[2]);
    }
    // 128 data bytes and the status make 130 = 61 + 61 + 8. The second byte of a report carries a
    // running number, plus 20 while more reports follow, so the last is 02 without that bit. Each
    // report is 64 bytes long whatever it carries.
    EXPECT_EQ(seq, (std::vector<int>{0x20, 0x21, 0x02}));
    EXPECT_EQ(len, (std::vector<int>{61, 61, 8}));
}

TEST_F(GmHidTest, PollRequestBusyFormIsAnsweredAfterEmptyReports)
{
    // Switches the key to its other way of saying busy. The host must count this form as busy too
    // and still end up with the answer.
    ASSERT_TRUE(ctl().Config("G1", "gm-busy=c4"));
    ASSERT_TRUE(ctl().Button("G1", "after-polls=2"));
    Bytes answer;
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x01, 0x00, 0x01, 0x33}, answer), 0);
    EXPECT_EQ(answer, (Bytes{0x33, 0x90, 0x00}));
    EXPECT_GE(host_->busy_seen(), 2);
}

TEST_F(GmHidTest, ResendAfterAFailedReportContinuesTheMessage)
{
    // The second of three fragments fails; the host sends the rest again,
    // numbering from 0, and the key joins it to what it has.
    ASSERT_TRUE(ctl().Fault("G1", "xfer error=timeout dir=out skip=1"));
    Bytes apdu = Echo(Pattern(150)); // 155 bytes: 61 + 61 + 33
    // Builds one report from the bytes at pos. The caller picks the number, so a resend can
    // restart it; for pos 122 of 155 the length is 33 and the more-to-come bit is off.
    auto report = [](const Bytes &a, size_t pos, uint8_t seq) {
        size_t n = std::min<size_t>(61, a.size() - pos);
        Bytes r(64, 0);
        r[0] = 0x21;
        r[1] = static_cast<uint8_t>(seq | (pos + n < a.size() ? 0x20 : 0));
        r[2] = static_cast<uint8_t>(n);
        std::copy(a.begin() + static_cast<long>(pos), a.begin() + static_cast<long>(pos + n),
                  r.begin() + 3);
        return r;
    };
    ASSERT_EQ(host_->SetReport(report(apdu, 0, 0)), 0);
    ASSERT_EQ(host_->SetReport(report(apdu, 61, 1)), LIBUSB_ERROR_TIMEOUT);
    // Only the numbering starts over, not the data: the first 61 bytes already arrived, so the
    // resend begins at 61. Sending from 0 again would put them into the command twice.
    ASSERT_EQ(host_->SetReport(report(apdu, 61, 0)), 0);
    ASSERT_EQ(host_->SetReport(report(apdu, 122, 1)), 0);
    Bytes answer;
    // The reports were sent by hand, so nothing has read the answer yet; WaitOwed does only the
    // reading half.
    ASSERT_EQ(host_->WaitOwed(1000, answer), 0);
    EXPECT_EQ(answer, Cat(Pattern(150), {0x90, 0x00}));
}

// ---- CCID specifics
// ---------------------------------------------------------------------------------

class CcidTest : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        Plug("C1", "pid=2001 ifaces=ccid");
        host_ = OpenHost("C1", Kind::Ccid);
        ASSERT_TRUE(host_);
    }
    void TearDown() override
    {
        host_.reset();
        UsbTest::TearDown();
    }
    std::unique_ptr<Host> host_;
};

TEST_F(CcidTest, ChainedAnswerIsJoined)
{
    ASSERT_TRUE(ctl().Config("C1", "ccid-chunk=100"));
    Bytes answer;
    ASSERT_EQ(host_->Transmit({0x80, 0xEE, 0x03, 0x00, 0x04, 0, 0, 0, 250}, answer), 0);
    ASSERT_EQ(answer.size(), 252u);
    std::vector<int> chain;
    for (const Bytes &m : host_->received())
        chain.push_back(m[9]);
    // The tenth header byte is the chain parameter: 01 opens a chain, 03 continues it, 02 ends it.
    // The 252 bytes come as 100, 100 and 52.
    EXPECT_EQ(chain, (std::vector<int>{0x01, 0x03, 0x02}));
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(answer[i], i);
}

// The reader takes messages of up to 3,200 bytes: an APDU of 3,190 bytes
// reaches the card, a message one byte longer fails with bad dwLength and
// the card never sees it.
TEST_F(CcidTest, MessageLongerThanTheReaderTakesReachesNoCard)
{
    ctl().Command("trace serial=C1"); // from here on
    // 3,183 data bytes and a 7-byte command header give 3,190, and the 10-byte message header
    // brings it to exactly 3,200.
    const Bytes longest = Echo(Pattern(3183, 1));
    ASSERT_EQ(longest.size(), 3190u);
    Bytes answer;
    ASSERT_EQ(host_->Transmit(longest, answer), 0);
    EXPECT_EQ(answer, Cat(Pattern(3183, 1), {0x90, 0x00}));
    ASSERT_EQ(ctl().Command("trace serial=C1"), "ok 80EE0000");

    const Bytes apdu = Echo(Pattern(3184, 1));
    const uint32_t n = static_cast<uint32_t>(apdu.size());
    // The length goes low byte first: 3191 is 0x0C77, sent as 77 0C 00 00. The 21 further on is
    // the sequence number, which the reply must repeat.
    Bytes xfr = Cat({0x6F, uint8_t(n), uint8_t(n >> 8), 0, 0, 0, 0x21, 0, 0, 0}, apdu);
    ASSERT_EQ(xfr.size(), 3201u);
    ASSERT_EQ(host_->BulkOut(xfr), 0);
    Bytes r;
    ASSERT_EQ(host_->BulkIn(r), 0);
    // 40 says the command failed, and the 01 after it is the offset of the length field in the
    // message header.
    EXPECT_EQ(r, (Bytes{0x81, 0, 0, 0, 0, 0, 0x21, 0x40, 0x01, 0x00}));
    // Reading the trace also empties it, so an empty one means that no command has reached the
    // card since the read above.
    EXPECT_EQ(ctl().Command("trace serial=C1"), "ok ");
}

TEST_F(CcidTest, BusyIs9060AndOtherMessagesGetSlotStatus)
{
    Bytes xfr = {0x6F, 6, 0, 0, 0, 0, 0x11, 0, 0, 0, 0x80, 0xEE, 0x01, 0x00, 0x01, 0x01};
    ASSERT_EQ(host_->BulkOut(xfr), 0);
    Bytes r;
    ASSERT_EQ(host_->BulkIn(r), 0);
    // Busy is sent as a normal data block whose two bytes are 90 60; the reader itself reports no
    // error.
    EXPECT_EQ(r, (Bytes{0x80, 2, 0, 0, 0, 0, 0x11, 0, 0, 0, 0x90, 0x60}));
    // A slot status request is answered although the card still owes its answer, so the two do not
    // block each other.
    ASSERT_EQ(host_->BulkOut({0x65, 0, 0, 0, 0, 0, 0x12, 0, 0, 0}), 0);
    ASSERT_EQ(host_->BulkIn(r), 0);
    EXPECT_EQ(r, (Bytes{0x81, 0, 0, 0, 0, 0, 0x12, 0x00, 0x00, 0x00}));
    ASSERT_EQ(host_->BulkOut({0x6B, 0, 0, 0, 0, 0, 0x13, 0, 0, 0}), 0); // escape: not supported
    ASSERT_EQ(host_->BulkIn(r), 0);
    EXPECT_EQ(r, (Bytes{0x81, 0, 0, 0, 0, 0, 0x13, 0x40, 0x00, 0x00}));
    // The reader speaks only when asked: the owed answer is not pushed to the host, and the read
    // runs into its timeout.
    EXPECT_EQ(host_->BulkIn(r), LIBUSB_ERROR_TIMEOUT); // nothing more to say
}

} // namespace
} // namespace simkey::test
