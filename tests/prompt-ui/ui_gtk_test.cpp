// The real KoPromptUI under an X server of the test's own, driven with
// xdotool: what is typed reaches the caller, cancel, the new-PIN refusals,
// the confirmation countdown, one dialog at a time, configured texts, and
// one screenshot per dialog kind under the build tree.
#include <gtest/gtest.h>

#include <algorithm>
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

template <class T>
bool Returned(std::future<T> &call)
{
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class UiGtk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb_.Ready()) << xvfb_.Why();
        watch_ = std::make_unique<kotest::WindowWatch>();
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
    void EndServer()
    {
        kotest::EndProcess(
            static_cast<pid_t>(kotest::ServerPidOf(kotest::MainSessionName(productId_))));
    }
    // Saves a screenshot of the window and checks that it is not blank. A
    // loaded X server may map a window well before it draws it.
    void Shot(const std::string &window, const std::string &kind)
    {
        WaitDrawn(window);
        const std::string path = std::string(KO_TEST_ARTIFACTS) + "/" + kind + ".ppm";
        EXPECT_GT(kotest::Capture(window, path), 8u) << kind;
    }
    // Types into the window, then waits until the window shows it.
    void TypeSeen(const std::string &window, const std::string &text)
    {
        const kotest::WindowImage before = kotest::Grab(window);
        kotest::Type(text);
        watch_->Until([&] { return kotest::Grab(window).px != before.px; }, [] { return false; });
    }
    // The dialog's result. The bound only keeps a broken build from hanging:
    // a dialog that does not end is ended with its server, and the test fails.
    template <class T>
    T Await(std::future<T> &f)
    {
        if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "dialog did not end";
            EndServer();
        }
        return f.get();
    }
    // The prompt window of the pending dialog call (other than not), once it
    // holds the keyboard focus; "" when the call returned without one.
    template <class T>
    std::string Window(std::future<T> &call, ::Window not_ = 0)
    {
        const ::Window w = watch_->WaitFocused([&] { return Returned(call); }, not_);
        if (!w) {
            ADD_FAILURE() << (Returned(call) ? "the dialog call returned without a window"
                                             : "no prompt window");
            EndServer();
            return "";
        }
        return std::to_string(w);
    }
    bool WaitNoWindow() { return watch_->WaitNoneShown(); }
    void WaitDrawn(const std::string &window) { watch_->WaitDrawn(window); }
    static int salt_;
    kotest::XvfbDisplay xvfb_;
    std::unique_ptr<kotest::WindowWatch> watch_;
    u32 productId_ = 0;
};
int UiGtk::salt_ = 0;

TEST_F(UiGtk, TypedPinReachesTheCallerWithConfiguredTitle)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const std::string w = Window(result);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(kotest::WindowName(w), Configured(0x0021007A));
    TypeSeen(w, "13579a");
    Shot(w, "verify");
    kotest::Key("Return");
    ASSERT_EQ(Await(result), KO_R_OK);
    EXPECT_EQ(Field(pin), "13579a");
    EXPECT_EQ(kotest::U32At(pin, 33), 6u);
    EXPECT_TRUE(WaitNoWindow());
}

} // namespace

namespace {

TEST_F(UiGtk, CancelGivesTheCancelledCode)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const std::string w = Window(result);
    ASSERT_FALSE(w.empty());
    TypeSeen(w, "123456");
    kotest::Click(w, 250, 175); // the Cancel button
    EXPECT_EQ(Await(result), KO_R_SLOT_CANCELLED);
    EXPECT_EQ(KoMemCmpValue(pin, 0, sizeof pin), 0u);
    EXPECT_TRUE(WaitNoWindow());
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

// Whether a new-PIN dialog's error line (360 x 36 at x 20, y top) shows a text.
bool ErrorShown(const std::string &window, int top)
{
    const kotest::WindowImage img = kotest::Grab(window);
    if (img.width < 380 || img.height < top + 36)
        return false;
    for (int y = top; y < top + 36; ++y)
        for (int x = 20; x < 380; ++x)
            if (img.At(x, y) != img.At(20, top))
                return true;
    return false;
}

TEST_F(UiGtk, ChangePinRefusesWhatThePinRulesRefuse)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    bool shot = false;
    for (const NewPinCase &c : kNewPinCases) {
        SCOPED_TRACE(std::string(c.newPin) + "/" + c.confirm);
        u8 oldPin[UI_PIN_FIELD] = {}, newPin[UI_PIN_FIELD] = {};
        auto result =
            std::async(std::launch::async, [&] { return UiChangePin(&cfg, 1, oldPin, newPin); });
        const std::string w = Window(result);
        ASSERT_FALSE(w.empty());
        kotest::Type(c.oldPin);
        kotest::Key("Tab");
        kotest::Type(c.newPin);
        kotest::Key("Tab");
        TypeSeen(w, c.confirm);
        if (!shot) {
            Shot(w, "changepin");
            shot = true;
        }
        kotest::Key("Return");
        if (c.refused) {
            // The refusal: the dialog stays and explains; the call goes on.
            EXPECT_TRUE(watch_->Until([&] { return ErrorShown(w, 198); },
                                      [&] { return Returned(result); }));
            EXPECT_FALSE(Returned(result));
            // New and confirmation were emptied, the focus is on the new PIN.
            kotest::Type("q7w8e9");
            kotest::Key("Tab");
            kotest::Type("q7w8e9");
            kotest::Key("Return");
        }
        ASSERT_EQ(Await(result), KO_R_OK);
        EXPECT_EQ(Field(oldPin), c.oldPin);
        EXPECT_EQ(Field(newPin), c.refused ? "q7w8e9" : c.newPin);
        EXPECT_TRUE(WaitNoWindow());
    }
}

TEST_F(UiGtk, NewPinDialogRefusesAMismatch)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiGetPin(&cfg, pin); });
    const std::string w = Window(result);
    ASSERT_FALSE(w.empty());
    kotest::Type("p@ssw0rd!");
    kotest::Key("Tab");
    kotest::Type("p@ssw0rd?"); // '?' is not in the rule: the confirmation reads p@ssw0rd
    kotest::Key("Return");
    EXPECT_TRUE(
        watch_->Until([&] { return ErrorShown(w, 162); }, [&] { return Returned(result); }));
    EXPECT_FALSE(Returned(result));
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
    std::string w = Window(unblock);
    ASSERT_FALSE(w.empty());
    kotest::Type("admin12");
    kotest::Key("Tab");
    TypeSeen(w, "user345");
    Shot(w, "unblock");
    kotest::Key("Return");
    ASSERT_EQ(Await(unblock), KO_R_OK);
    EXPECT_EQ(Field(so), "admin12");
    EXPECT_EQ(Field(user), "user345");
    ASSERT_TRUE(WaitNoWindow());

    auto change =
        std::async(std::launch::async, [&] { return UiChangeLabelWithPin(&cfg, so, label); });
    w = Window(change);
    ASSERT_FALSE(w.empty());
    kotest::Type(" MyKey?"); // a leading space is refused
    kotest::Key("Left Left Left Left space");
    kotest::Key("Tab");
    TypeSeen(w, "654321");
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
    const std::string w = Window(result);
    ASSERT_FALSE(w.empty());
    WaitDrawn(w);
    Shot(w, "message");
    kotest::Click(w, 110, 84); // Yes
    EXPECT_EQ(Await(result), UI_PROMPT_BUTTON1);
}

// Stands in for the key, polled as a card is: reports the button pressed
// once the test has pressed it.
struct KeyButton {
    static std::atomic<bool> pressed;
    static u32 Poll(u32, tagBlkUiParam *, void *, u32 *, u32 *repeat)
    {
        usleep(100 * 1000); // the card's own wait between two answers
        *repeat = pressed.load() ? 0 : 1;
        return KO_R_OK;
    }
};
std::atomic<bool> KeyButton::pressed{false};

// Shows a press-the-key confirmation with these fields of its body (offset,
// value) and a countdown of 30 s; the wait it returns ends once KeyButton is
// pressed (no wait when the confirmation could not begin).
std::future<u32> ShowConfirmation(std::initializer_list<std::pair<size_t, u32>> fields,
                                  tagBlkUiParam **block)
{
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    for (const auto &f : fields)
        kotest::PutU32At(body, f.first, f.second);
    kotest::PutU32At(body, 3100, 30); // countdown
    *block = nullptr;
    if (UiConfirmBegin(&cfg, body, block) != KO_R_OK || UiConfirmUpdate(*block, body) != KO_R_OK)
        return {};
    KeyButton::pressed = false;
    tagBlkUiParam *shown = *block;
    return std::async(std::launch::async, [shown] {
        return UiShowPrompting(1, shown, KeyButton::Poll, nullptr, nullptr, nullptr);
    });
}

TEST_F(UiGtk, ConfirmationCountsDownAndClosesOnTheKeyPress)
{
    tagBlkUiParam *block = nullptr;
    // PIN verification confirmation with 5 tries left.
    auto wait = ShowConfirmation({{0, 3}, {12, 5}}, &block);
    ASSERT_TRUE(wait.valid());
    const std::string w = Window(wait);
    ASSERT_FALSE(w.empty());
    WaitDrawn(w);
    const auto first = kotest::Pixels(w);
    Shot(w, "confirm");
    EXPECT_FALSE(first.empty());
    // The remaining seconds change while the key has not been pressed.
    EXPECT_TRUE(
        watch_->Until([&] { return kotest::Pixels(w) != first; }, [&] { return Returned(wait); }));
    EXPECT_FALSE(Returned(wait));
    KeyButton::pressed = true;
    EXPECT_EQ(Await(wait), KO_R_OK);
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
    EXPECT_TRUE(WaitNoWindow());
}

// A close asked of the confirmation window, by the window manager's key
// binding and as a window manager sends it: the window that may not be
// closed stays until the key is pressed; the one that may ends as cancelled.
TEST_F(UiGtk, ConfirmationClosesOnlyWhenTheRequestAllowsIt)
{
    kotest::WindowManager wm;
    ASSERT_TRUE(watch_->WaitManaged([&] { return wm.Ended(); })) << "openbox did not start";
    for (const u32 closable : {0u, 1u}) {
        SCOPED_TRACE("u4Closable " + std::to_string(closable));
        tagBlkUiParam *block = nullptr;
        // Press the key's button, closable or not.
        auto wait = ShowConfirmation({{0, 7}, {4, closable}}, &block);
        ASSERT_TRUE(wait.valid());
        const std::string w = Window(wait);
        ASSERT_FALSE(w.empty());
        WaitDrawn(w);
        const ::Window id = std::stoul(w);
        kotest::Key("alt+F4");
        watch_->Close(id);
        if (closable) {
            EXPECT_EQ(Await(wait), KO_R_SLOT_CANCELLED);
        } else {
            ASSERT_TRUE(watch_->Handled(id, [&] { return Returned(wait); }))
                << "the window went without its key press";
            const auto shown = watch_->Shown();
            EXPECT_NE(std::find(shown.begin(), shown.end(), id), shown.end());
            KeyButton::pressed = true;
            EXPECT_EQ(Await(wait), KO_R_OK);
        }
        EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
        EXPECT_TRUE(WaitNoWindow());
    }
}

TEST_F(UiGtk, TwoClientsDialogsAreShownOneAtATime)
{
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 a[UI_PIN_FIELD] = {}, b[UI_PIN_FIELD] = {};
    auto ra = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, a); });
    auto rb = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, b); });
    const auto both = [&] { return Returned(ra) && Returned(rb); };
    const ::Window first = watch_->WaitFocused(both);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(watch_->Shown().size(), 1u); // the second waits while the first is open
    kotest::Type("first1");
    kotest::Key("Return");
    const ::Window second = watch_->WaitFocused(both, first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(watch_->Shown().size(), 1u);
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
    const std::string w = Window(result);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(kotest::WindowName(w), Configured(0x0021007D));
    kotest::Click(w, 250, 265);  // where Cancel is in the other change dialog: nothing happens,
    Shot(w, "changepin_forced"); // the dialog stays and takes the PINs typed next
    kotest::Click(w, 150, 107);  // back into the old-PIN entry
    kotest::Type("abcd1234");    // administrator limits: 8 to 12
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
