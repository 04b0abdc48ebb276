// The real KoPromptUI under an X server of the test's own, driven with
// xdotool: what is typed reaches the caller, cancel, the new-PIN refusals,
// the confirmation countdown, one dialog at a time, configured texts, and
// one screenshot per dialog kind under the build tree.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ko/slot.h"
#include "ko/slot_config.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

using kotest::Cfg;

std::string Field(const u8 *f) { return reinterpret_cast<const char *>(f); }

// The configured text of an item in the prompt server's language.
std::string Configured(u32 item)
{
    const u8 *blob = g_pu1ConfigProjStd;
    const u32 len = (u32)blob[0] << 24 | (u32)blob[1] << 16 | (u32)blob[2] << 8 | blob[3];
    KoCfgUse *store = nullptr;
    if (KoCfgInit(blob + 4, len, &store) != KO_R_OK)
        return "";
    KoCfgSetLangId(store, KO_LANG_ZH_CN);
    char text[1024] = {};
    u32 size = sizeof text;
    KoCfgGetString(store, item, text, &size);
    KoCfgRelease(store);
    return text;
}

class UiGtk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb_.Ready());
        productId_ = kotest::UniqueProductId(0x40 + salt_++);
        UiMidwareInit(0, productId_, nullptr);
    }
    void TearDown() override
    {
        // The server this test's dialogs started is ended by the pid it reports.
        const u32 pid = kotest::WaitServerPid(kotest::MainSessionName(productId_), 10);
        UiMidwareFinal();
        kotest::EndProcess(static_cast<pid_t>(pid));
    }
    // Saves a screenshot of the window and checks that it is not blank.
    void Shot(const std::string &window, const std::string &kind)
    {
        const std::string path = std::string(KO_TEST_ARTIFACTS) + "/" + kind + ".ppm";
        EXPECT_GT(kotest::Capture(window, path), 8u) << kind;
    }
    // The dialog's result; a dialog that does not end in time is ended with
    // its server, so that a failing test fails instead of hanging.
    template <class T>
    T Await(std::future<T> &f)
    {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "dialog did not end";
            kotest::EndProcess(
                static_cast<pid_t>(kotest::ServerPidOf(kotest::MainSessionName(productId_))));
        }
        return f.get();
    }
    // The one prompt window; when none comes, the server is ended so that the
    // pending client call returns and the test fails without hanging.
    std::string Window()
    {
        const std::string w = kotest::WaitWindow(20000);
        if (w.empty()) {
            ADD_FAILURE() << "no prompt window";
            kotest::EndProcess(
                static_cast<pid_t>(kotest::ServerPidOf(kotest::MainSessionName(productId_))));
        }
        return w;
    }
    static int salt_;
    kotest::XvfbDisplay xvfb_;
    u32 productId_ = 0;
};
int UiGtk::salt_ = 0;

TEST_F(UiGtk, TypedPinReachesTheCallerWithConfiguredTitle)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(kotest::WindowName(w), Configured(0x0021007A));
    kotest::Type("13579a");
    usleep(200 * 1000);
    Shot(w, "verify");
    kotest::Key("Return");
    ASSERT_EQ(Await(result), KO_R_OK);
    EXPECT_EQ(Field(pin), "13579a");
    EXPECT_EQ(kotest::U32At(pin, 33), 6u);
    EXPECT_TRUE(kotest::WaitNoWindow());
}

} // namespace

namespace {

TEST_F(UiGtk, CancelGivesTheCancelledCode)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    kotest::Type("123456");
    kotest::Click(w, 250, 175); // the Cancel button
    EXPECT_EQ(Await(result), KO_R_SLOT_CANCELLED);
    EXPECT_EQ(KoMemCmpValue(pin, 0, sizeof pin), 0u);
}

// Old, new and confirmation as typed; refused ones keep the dialog open.
struct NewPinCase {
    const char *oldPin;
    const char *newPin;
    const char *confirm;
    bool refused;
};

const NewPinCase kNewPinCases[] = {
    {"abc123", "abc123", "abc123", true},  // the same as the old one
    {"abc123", "k3y9m2", "k3y9m3", true},  // confirmation differs
    {"abc123", "k3y9m2", "k3y9m22", true}, // a prefix of the confirmation
    {"abc123", "123456", "123456", false}, // weak, but the shipped settings let it through
    {"abc123", "k3y9m2", "k3y9m2", false},
};

TEST_F(UiGtk, ChangePinRefusesWhatThePinRulesRefuse)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    bool shot = false;
    for (const NewPinCase &c : kNewPinCases) {
        SCOPED_TRACE(std::string(c.newPin) + "/" + c.confirm);
        u8 oldPin[UI_PIN_FIELD] = {}, newPin[UI_PIN_FIELD] = {};
        auto result =
            std::async(std::launch::async, [&] { return UiChangePin(&cfg, 1, oldPin, newPin); });
        const std::string w = Window();
        ASSERT_FALSE(w.empty());
        kotest::Type(c.oldPin);
        kotest::Key("Tab");
        kotest::Type(c.newPin);
        kotest::Key("Tab");
        kotest::Type(c.confirm);
        if (!shot) {
            usleep(200 * 1000);
            Shot(w, "changepin");
            shot = true;
        }
        kotest::Key("Return");
        if (c.refused) {
            EXPECT_EQ(result.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
            EXPECT_EQ(kotest::PromptWindows().size(), 1u);
            // New and confirmation were emptied, the focus is on the new PIN.
            kotest::Type("q7w8e9");
            kotest::Key("Tab");
            kotest::Type("q7w8e9");
            kotest::Key("Return");
        }
        ASSERT_EQ(Await(result), KO_R_OK);
        EXPECT_EQ(Field(oldPin), c.oldPin);
        EXPECT_EQ(Field(newPin), c.refused ? "q7w8e9" : c.newPin);
        EXPECT_TRUE(kotest::WaitNoWindow());
    }
}

TEST_F(UiGtk, NewPinDialogRefusesAMismatch)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiGetPin(&cfg, pin); });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    kotest::Type("p@ssw0rd!");
    kotest::Key("Tab");
    kotest::Type("p@ssw0rd?"); // '?' is not in the rule: the confirmation reads p@ssw0rd
    kotest::Key("Return");
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
    Shot(w, "getpinconfirm");
    kotest::Type("p@ssw0rd");                     // both emptied, focus back on the first
    kotest::Key("Left Left Left Left space End"); // one space between two characters is kept
    kotest::Key("Tab");
    kotest::Type("p@ss");
    kotest::Key("space"); // a space at the end is refused
    kotest::Type("w0rd");
    kotest::Key("Left Left Left Left space");
    kotest::Key("Return");
    ASSERT_EQ(Await(result), KO_R_OK);
    EXPECT_EQ(Field(pin), "p@ss w0rd");
}

TEST_F(UiGtk, UnblockAndChangeLabelHandBackWhatWasTyped)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 so[UI_PIN_FIELD] = {}, user[UI_PIN_FIELD] = {}, label[UI_LABEL_FIELD] = {};
    auto unblock = std::async(std::launch::async, [&] { return UiUnblockPin(&cfg, so, user); });
    std::string w = Window();
    ASSERT_FALSE(w.empty());
    kotest::Type("admin12");
    kotest::Key("Tab");
    kotest::Type("user345");
    usleep(200 * 1000);
    Shot(w, "unblock");
    kotest::Key("Return");
    ASSERT_EQ(Await(unblock), KO_R_OK);
    EXPECT_EQ(Field(so), "admin12");
    EXPECT_EQ(Field(user), "user345");
    ASSERT_TRUE(kotest::WaitNoWindow());

    auto change =
        std::async(std::launch::async, [&] { return UiChangeLabelWithPin(&cfg, so, label); });
    w = Window();
    ASSERT_FALSE(w.empty());
    kotest::Type(" MyKey?"); // a leading space is refused
    kotest::Key("Left Left Left Left space");
    kotest::Key("Tab");
    kotest::Type("654321");
    usleep(200 * 1000);
    Shot(w, "changelabel");
    kotest::Key("Return");
    ASSERT_EQ(Await(change), KO_R_OK);
    EXPECT_EQ(Field(label), "My Key?");
    EXPECT_EQ(Field(so), "654321");
}

TEST_F(UiGtk, MessageBoxYesAnswersTheFirstButton)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 msg[UI_MSG_RECORD] = {};
    kotest::PutU32At(msg, 0, 0xE06163C3);
    auto result = std::async(std::launch::async, [&] { return UiPrompt(&cfg, msg); });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    usleep(200 * 1000);
    Shot(w, "message");
    kotest::Click(w, 110, 84); // Yes
    EXPECT_EQ(Await(result), UI_PROMPT_BUTTON1);
}

// Stands in for the key: reports the button pressed after a while.
struct PressAfter {
    static std::atomic<u64> until;
    static u32 Poll(u32, tagBlkUiParam *, void *, u32 *, u32 *repeat)
    {
        usleep(100 * 1000);
        *repeat = KoOsGetTickCount64() < until.load() ? 1 : 0;
        return KO_R_OK;
    }
};
std::atomic<u64> PressAfter::until{0};

TEST_F(UiGtk, ConfirmationCountsDownAndClosesOnTheKeyPress)
{
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    kotest::PutU32At(body, 0, 3);     // PIN verification confirmation with the tries left
    kotest::PutU32At(body, 12, 5);    // tries left
    kotest::PutU32At(body, 3100, 30); // countdown
    tagBlkUiParam *block = nullptr;
    ASSERT_EQ(UiConfirmBegin(&cfg, body, &block), KO_R_OK);
    ASSERT_EQ(UiConfirmUpdate(block, body), KO_R_OK);
    PressAfter::until = KoOsGetTickCount64() + 6000;
    auto wait = std::async(std::launch::async, [&] {
        return UiShowPrompting(1, block, PressAfter::Poll, nullptr, nullptr, nullptr);
    });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    usleep(300 * 1000);
    const auto first = kotest::Pixels(w);
    Shot(w, "confirm");
    usleep(2200 * 1000);
    const auto later = kotest::Pixels(w);
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, later); // the remaining seconds changed
    EXPECT_EQ(Await(wait), KO_R_OK);
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
    EXPECT_TRUE(kotest::WaitNoWindow());
}

TEST_F(UiGtk, TwoClientsDialogsAreShownOneAtATime)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 a[UI_PIN_FIELD] = {}, b[UI_PIN_FIELD] = {};
    auto ra = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, a); });
    auto rb = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, b); });
    std::string w = Window();
    ASSERT_FALSE(w.empty());
    usleep(500 * 1000);
    EXPECT_EQ(kotest::PromptWindows().size(), 1u);
    kotest::Type("first1");
    kotest::Key("Return");
    ASSERT_TRUE(kotest::WaitNoWindow(3000) || kotest::PromptWindows().size() == 1);
    w = Window();
    if (w.empty()) {
        for (auto &id : kotest::PromptWindows())
            fprintf(stderr, "window %s [%s]\n", id.c_str(), kotest::WindowName(id).c_str());
        fprintf(stderr, "a ready: %d\n",
                ra.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        fprintf(stderr, "all: %s\n", kotest::Run("xdotool search --classname KoPromptUI").c_str());
    }
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(kotest::PromptWindows().size(), 1u);
    kotest::Type("second");
    kotest::Key("Return");
    ASSERT_EQ(Await(ra), KO_R_OK);
    ASSERT_EQ(Await(rb), KO_R_OK);
    std::set<std::string> got{Field(a), Field(b)};
    EXPECT_EQ(got, (std::set<std::string>{"first1", "second"}));
}

} // namespace

namespace {

// The forced change has no Cancel: a click where Cancel would be does
// nothing, and the administrator title is shown for PIN type 2.
TEST_F(UiGtk, ForcedChangeCannotBeCancelled)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 oldPin[UI_PIN_FIELD] = {}, newPin[UI_PIN_FIELD] = {};
    auto result =
        std::async(std::launch::async, [&] { return UiChangePinForced(&cfg, 2, oldPin, newPin); });
    const std::string w = Window();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(kotest::WindowName(w), Configured(0x0021007D));
    kotest::Click(w, 250, 265); // where Cancel is in the other change dialog
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
    Shot(w, "changepin_forced");
    kotest::Click(w, 150, 107); // back into the old-PIN entry
    kotest::Type("abcd1234");   // administrator limits: 8 to 12
    kotest::Key("Tab");
    kotest::Type("k3y9m2x7");
    kotest::Key("Tab");
    kotest::Type("k3y9m2x7");
    kotest::Key("Return");
    ASSERT_EQ(Await(result), KO_R_OK);
    EXPECT_EQ(Field(oldPin), "abcd1234");
    EXPECT_EQ(Field(newPin), "k3y9m2x7");
}

} // namespace
