// Card side of secure messaging, checked by a host that negotiates with
// OpenSSL: the three negotiation forms, protected commands, several sessions,
// lost sessions and faulty negotiations.
#include "fixture.h"

namespace simkey::test {
namespace {

// The two RsaFirst values run the same host negotiation. They differ only in the maker-rsa setting
// that SetUp sends to the key.
enum class Form { RsaFirst1024, RsaFirst2048, RsaSecond, Sm2 };

// The result becomes part of a gtest parameter name, so it may hold only letters, digits and
// underscores.
const char *FormName(Form f)
{
    switch (f) {
    case Form::RsaFirst1024:
        return "RsaFirst1024";
    case Form::RsaFirst2048:
        return "RsaFirst2048";
    case Form::RsaSecond:
        return "RsaSecond";
    default:
        return "Sm2";
    }
}

bool Negotiate(Host &h, Form f, SmSession &s, std::string &why)
{
    switch (f) {
    case Form::RsaFirst1024:
    case Form::RsaFirst2048:
        return h.NegotiateRsaFirst(s, why);
    case Form::RsaSecond:
        return h.NegotiateRsaSecond(s, why);
    default:
        return h.NegotiateSm2(s, why);
    }
}

// Runs each test against a freshly plugged key S1 for one pair of negotiation form and interface
// kind.
class SecureMessagingTest : public UsbTest,
                            public ::testing::WithParamInterface<std::tuple<Form, Kind>> {
protected:
    Form form() const { return std::get<0>(GetParam()); }
    Kind kind() const { return std::get<1>(GetParam()); }
    void SetUp() override
    {
        UsbTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // checked here before a key is plugged.
        if (HasFatalFailure())
            return;
        Plug("S1", PlugOptions(kind()));
        // Sent before any session is negotiated. RsaFirst1024 sends nothing and relies on the
        // key's default.
        if (form() == Form::RsaFirst2048) {
            ASSERT_TRUE(ctl().Config("S1", "maker-rsa=2048"));
        }
        host_ = OpenHost("S1", kind());
        ASSERT_TRUE(host_);
    }
    void TearDown() override
    {
        // The host goes before the base class tears down what it was opened on. After a failed
        // SetUp host_ may still be null, and reset() accepts that.
        host_.reset();
        UsbTest::TearDown();
    }
    // A failed negotiation is recorded without stopping the test, and the caller then gets a
    // session that may be unusable.
    SmSession NewSession()
    {
        SmSession s;
        std::string why;
        EXPECT_TRUE(Negotiate(*host_, form(), s, why)) << why;
        return s;
    }
    // Protected echo; returns the inner status word (0 when the exchange failed).
    uint16_t ProtectedEcho(const SmSession &s, const Bytes &want, Bytes *got = nullptr)
    {
        Bytes data;
        uint16_t sw = 0;
        int rc = host_->SendProtected(s, Echo(want), data, sw);
        if (got)
            *got = data;
        if (rc == 1004)
            return sw; // refused outside the protection
        // Zero matches none of the status words the tests expect, so the caller's comparison fails
        // too.
        if (rc != 0)
            return 0;
        EXPECT_EQ(data, want);
        return sw;
    }
    std::unique_ptr<Host> host_;
};

// Four forms times three kinds gives 12 instances of every TEST_P below.
INSTANTIATE_TEST_SUITE_P(
    All, SecureMessagingTest,
    ::testing::Combine(::testing::Values(Form::RsaFirst1024, Form::RsaFirst2048, Form::RsaSecond,
                                         Form::Sm2),
                       ::testing::Values(Kind::HidVendor, Kind::HidGm, Kind::Ccid)),
    [](const auto &info) {
        return std::string(FormName(std::get<0>(info.param))) + "_" +
               KindName(std::get<1>(info.param));
    });

TEST_P(SecureMessagingTest, NegotiatesAndCarriesShortAndExtendedProtectedCommands)
{
    SmSession s = NewSession();
    EXPECT_EQ(s.sm4, form() == Form::Sm2);
    EXPECT_NE(s.id, 0u);
    // Short form; a 260-byte command whose protected form needs extended length;
    // a command that is already whole blocks (no padding).
    for (size_t n : {0, 1, 11, 200, 253, 1000}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ProtectedEcho(s, Pattern(n, 3)), 0x9000);
    }
    Bytes data;
    uint16_t sw = 0;
    // The key answers with a status word taken from the command's own data: of 63 C2 AB, the first
    // two bytes come back as status 63C2 and AB as the answer. Return code 0 with a status other
    // than 9000 shows that the protected exchange itself worked.
    ASSERT_EQ(host_->SendProtected(s, {0x80, 0xEE, 0x02, 0x00, 0x03, 0x63, 0xC2, 0xAB}, data, sw),
              0);
    EXPECT_EQ(sw, 0x63C2);
    EXPECT_EQ(data, Bytes{0xAB});
}

TEST_P(SecureMessagingTest, EachHostHasItsOwnSessionUntilTheKeyForgets)
{
    SmSession a = NewSession();
    SmSession b = NewSession();
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(ProtectedEcho(a, {1}), 0x9000);
    EXPECT_EQ(ProtectedEcho(b, {2}), 0x9000);
    // Going back to a after b shows that using one session leaves the other intact.
    EXPECT_EQ(ProtectedEcho(a, {3}), 0x9000);
    ASSERT_TRUE(ctl().Fault("S1", "lose-session"));
    EXPECT_EQ(ProtectedEcho(a, {1}), 0x6FFB);
    EXPECT_EQ(ProtectedEcho(b, {1}), 0x6FFB);
    // Only the reported status changes. Session a stays forgotten, and a new negotiation is needed
    // to go on.
    ASSERT_TRUE(ctl().Config("S1", "unknown-session-sw=6FFF"));
    EXPECT_EQ(ProtectedEcho(a, {1}), 0x6FFF);
    SmSession c = NewSession();
    EXPECT_EQ(ProtectedEcho(c, {4}), 0x9000);
}

TEST_P(SecureMessagingTest, OldestSessionIsDroppedWhenTheTableIsFull)
{
    ASSERT_TRUE(ctl().Config("S1", "max-sessions=2"));
    SmSession a = NewSession();
    SmSession b = NewSession();
    // With room for two, this use makes b the oldest, so negotiating c drops b. Without it a,
    // negotiated first, would be the one to go.
    EXPECT_EQ(ProtectedEcho(a, {1}), 0x9000); // a is now the most recent
    SmSession c = NewSession();
    EXPECT_EQ(ProtectedEcho(a, {1}), 0x9000);
    EXPECT_EQ(ProtectedEcho(b, {1}), 0x6FFB);
    EXPECT_EQ(ProtectedEcho(c, {1}), 0x9000);
}

TEST_P(SecureMessagingTest, RefusedProtectedCommandAndOwedProtectedAnswer)
{
    SmSession s = NewSession();
    // With count=1 only the first echo is refused. The second succeeds on the same session, so a
    // refusal does not end it.
    ASSERT_TRUE(ctl().Fault("S1", "sm-refuse sw=6A82 count=1"));
    EXPECT_EQ(ProtectedEcho(s, {1}), 0x6A82);
    EXPECT_EQ(ProtectedEcho(s, {1}), 0x9000);
    // The answer owed for the button comes back under the session key.
    ASSERT_TRUE(ctl().Button("S1", "after-polls=1"));
    Bytes data;
    uint16_t sw = 0;
    ASSERT_EQ(host_->SendProtected(s, {0x80, 0xEE, 0x01, 0x00, 0x02, 0x12, 0x34}, data, sw), 0);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(data, (Bytes{0x12, 0x34}));
    ASSERT_TRUE(ctl().Button("S1", "after-polls=0 mode=refuse"));
    // Calls SendProtected directly because ProtectedEcho would also demand the echoed data. Return
    // code 0 means the refusal 6FF8 arrives as an inner status.
    ASSERT_EQ(host_->SendProtected(s, {0x80, 0xEE, 0x01, 0x00, 0x02, 0x12, 0x34}, data, sw), 0);
    EXPECT_EQ(sw, 0x6FF8);
}

TEST_P(SecureMessagingTest, FaultyNegotiationAnswersAreDetected)
{
    struct Case {
        const char *mode;
        bool applies;
    };
    const bool sm2 = form() == Form::Sm2;
    // The first RSA form reads only the bytes it needs: a longer answer passes.
    const bool exact = sm2 || form() == Form::RsaSecond;
    for (const Case &c : {Case{"bad-maker-sig", true}, Case{"bad-card-sig", true},
                          Case{"short", true}, Case{"long", exact}}) {
        // Skipping must come before the fault is armed. Otherwise "long" would still be pending
        // for the RsaFirst forms and could spoil the final NewSession.
        if (!c.applies)
            continue;
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(ctl().Fault("S1", std::string("negotiation mode=") + c.mode));
        SmSession s;
        std::string why;
        EXPECT_FALSE(Negotiate(*host_, form(), s, why));
        // Only the SM2 answer size is pinned: 311 and 313 are one byte either side of 312.
        if (sm2 && std::string(c.mode) == "short") {
            EXPECT_EQ(host_->last_answer_size(), 311u);
        }
        if (sm2 && std::string(c.mode) == "long") {
            EXPECT_EQ(host_->last_answer_size(), 313u);
        }
    }
    // No fault is cleared first, so this also checks that each one is spent by the negotiation it
    // spoiled.
    SmSession s = NewSession();
    EXPECT_EQ(ProtectedEcho(s, {9}), 0x9000);
}

TEST_F(UsbTest, ProcessesNegotiateTheirOwnSessionsOnOneKey)
{
    Plug("S1", "pid=2100 ifaces=hid,ccid");
    auto host = OpenHost("S1", Kind::HidGm);
    ASSERT_TRUE(host);
    SmSession mine;
    std::string why;
    ASSERT_TRUE(host->NegotiateSm2(mine, why)) << why;
    // The probe negotiates over ccid while this host holds its session through the HID interface
    // of the same key.
    std::string out = Probe("sm2 S1 ccid 0102");
    EXPECT_NE(out.find("rc 0 sw 9000 data 0102"), std::string::npos) << out;
    Bytes data;
    uint16_t sw = 0;
    ASSERT_EQ(host->SendProtected(mine, Echo({5, 6}), data, sw), 0);
    EXPECT_EQ(sw, 0x9000);
    // One session is ours and one the probe's, which still counts after the probe has returned its
    // output.
    EXPECT_EQ(ctl().StatusValue("S1", "sessions"), 2);
    // Unplugging powers the card down: every session is gone.
    ASSERT_TRUE(ctl().Unplug("S1"));
    ASSERT_TRUE(ctl().Ok("plug serial=S1"));
    EXPECT_EQ(ctl().StatusValue("S1", "sessions"), 0);
}

} // namespace
} // namespace simkey::test
