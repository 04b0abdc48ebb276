// Fingerprints through the installed library on the simulated GM key and its
// sensor: enrolled while the scripted prompt server shows the finger's
// window, listed, verified with the tries the key reports, deleted; a FAT
// key has none.
#include "skf_fixture.h"

namespace skfe2e {
namespace {

class FingerTest : public SkfTest {
protected:
    HAPPLICATION app = nullptr;
    std::string serial;

    // A GM key with an application, the user logged in, and its button
    // pressing itself (the finger waits run through the key's window).
    void Start(const KeyKind &kind)
    {
        app = PlugWithApp(kind, "SkfFp");
        ASSERT_NE(app, nullptr);
        serial = plugged_.back();
        KeyWindows(serial);
    }
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    std::vector<int> Listed(ULONG type = USER_TYPE)
    {
        BYTE list[12];
        memset(list, 0xA5, sizeof list);
        EXPECT_EQ(f->Ex_FpEnum(app, type, list), SAR_OK);
        EXPECT_EQ(list[10], 0xA5) << "only ten bytes are written";
        std::vector<int> out;
        for (int i = 0; i < 10; ++i) {
            EXPECT_LE(list[i], 1);
            if (list[i])
                out.push_back(i);
        }
        return out;
    }
    BYTE Has(ULONG type)
    {
        BOOL has = 0x5A5A5A00;
        EXPECT_EQ(f->Ex_HasFingerprint(app, type, &has), SAR_OK);
        EXPECT_EQ((ULONG)has & 0xFFFFFF00u, 0x5A5A5A00u) << "only the first byte is written";
        return (BYTE)has;
    }
};

TEST_F(FingerTest, EnrolListVerifyAndDeleteOnTheGmKey)
{
    Start(kGmHid);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Has(USER_TYPE), 0);
    for (BYTE index : {2, 5}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(f->Ex_FpRegister(app, USER_TYPE, index), SAR_OK);
    }
    EXPECT_EQ(Listed(), (std::vector<int>{2, 5}));
    EXPECT_EQ(Has(USER_TYPE), 1);
    EXPECT_EQ(Has(ADMIN_TYPE), 0);

    ULONG max = 0, left = 0;
    ASSERT_EQ(f->Ex_FpGetInfo(app, USER_TYPE, &max, &left), SAR_OK);
    EXPECT_GT(max, 2u);
    EXPECT_EQ(left, max);

    // A finger the key recognises; then none it does: the tries left come
    // back with the wrong-PIN code.
    ULONG retry = 99;
    ASSERT_EQ(Cos("fp finger=5").substr(0, 2), "ok");
    EXPECT_EQ(f->Ex_FpVerify(app, USER_TYPE, 5, &retry), SAR_OK);
    EXPECT_EQ(retry, max);
    ASSERT_EQ(Cos("fp finger=none").substr(0, 2), "ok");
    EXPECT_EQ(f->Ex_FpVerify(app, USER_TYPE, 1, &retry), SAR_PIN_INCORRECT);
    EXPECT_GT(retry, 0u);
    EXPECT_LT(retry, max);

    // No tries left: the finger the key would recognise is blocked.
    ASSERT_EQ(Cos("fp app=SkfFp ref=1 left=0").substr(0, 2), "ok");
    ASSERT_EQ(Cos("fp finger=5").substr(0, 2), "ok");
    EXPECT_EQ(f->Ex_FpVerify(app, USER_TYPE, 5, &retry), SAR_PIN_LOCKED);
    ASSERT_EQ(Cos("fp app=SkfFp ref=1 left=" + std::to_string(max)).substr(0, 2), "ok");

    EXPECT_EQ(f->Ex_FpUnregister(app, USER_TYPE, 2), SAR_OK);
    EXPECT_EQ(Listed(), (std::vector<int>{5}));
    EXPECT_EQ(f->Ex_FpUnregister(app, USER_TYPE, 255), SAR_OK) << "255 deletes every finger";
    EXPECT_EQ(Listed(), (std::vector<int>{}));
    EXPECT_EQ(Has(USER_TYPE), 0);
}

TEST_F(FingerTest, ArgumentsAreCheckedInTheirOrder)
{
    Start(kGmHid);
    ASSERT_FALSE(HasFatalFailure());
    ULONG a = 0, b = 0;
    BYTE list[10];
    const struct {
        const char *what;
        ULONG rv, want;
    } rows[] = {
        {"register index 10", f->Ex_FpRegister(app, USER_TYPE, 10), SAR_INVALIDPARAMERR},
        {"register type 2", f->Ex_FpRegister(app, 2, 1), SAR_USER_TYPE_INVALID},
        {"unregister index 10", f->Ex_FpUnregister(app, USER_TYPE, 10), SAR_INVALIDPARAMERR},
        {"unregister index 254", f->Ex_FpUnregister(app, USER_TYPE, 254), SAR_INVALIDPARAMERR},
        {"unregister type 2", f->Ex_FpUnregister(app, 2, 1), SAR_USER_TYPE_INVALID},
        {"has: no output, bad type", f->Ex_HasFingerprint(app, 2, nullptr), SAR_INVALIDPARAMERR},
        {"has: bad type", f->Ex_HasFingerprint(app, 2, (BOOL *)&a), SAR_USER_TYPE_INVALID},
        {"enum: no output", f->Ex_FpEnum(app, USER_TYPE, nullptr), SAR_INVALIDPARAMERR},
        {"enum: bad type", f->Ex_FpEnum(app, 2, list), SAR_USER_TYPE_INVALID},
        {"info: no maximum", f->Ex_FpGetInfo(app, USER_TYPE, nullptr, &b), SAR_INVALIDPARAMERR},
        {"info: bad type", f->Ex_FpGetInfo(app, 3, &a, &b), SAR_USER_TYPE_INVALID},
        {"verify: no count", f->Ex_FpVerify(app, USER_TYPE, 1, nullptr), SAR_INVALIDPARAMERR},
        {"verify: bad type", f->Ex_FpVerify(app, 2, 1, &a), SAR_USER_TYPE_INVALID},
        {"verify: not an application", f->Ex_FpVerify(nullptr, USER_TYPE, 1, &a),
         SAR_INVALIDHANDLEERR},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.rv, r.want) << r.what;
}

TEST_F(FingerTest, FatKeyHasNoFingerprints)
{
    app = PlugWithApp(kFatHid, "SkfFp");
    ASSERT_NE(app, nullptr);
    BOOL has = 0;
    EXPECT_EQ(f->Ex_FpRegister(app, USER_TYPE, 1), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(f->Ex_HasFingerprint(app, USER_TYPE, &has), SAR_NOTSUPPORTYETERR);
}

} // namespace
} // namespace skfe2e
