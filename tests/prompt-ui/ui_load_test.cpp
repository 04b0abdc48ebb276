// The real KoPromptUI on a loaded machine: dialogs shown and ended in a loop
// on two CPUs kept busy, every way a dialog can end (terminated before or
// after it appeared, answered, closed by the window manager, replaced by the
// next dialog of its interaction). Every dialog must end its GTK loop, so that
// the next one appears.
#include <gtest/gtest.h>

#include <future>

#include "cpu_load.h"
#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

enum class Ending { TerminatedAtOnce, TerminatedWhenShown, Answered, Closed, Replaced };

const Ending kEndings[] = {Ending::TerminatedAtOnce, Ending::TerminatedWhenShown, Ending::Answered,
                           Ending::Closed, Ending::Replaced};

constexpr int kRounds = 30;

class UiLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(load_.Ready());
        ASSERT_TRUE(xvfb_.Ready()) << xvfb_.Why();
        watch_ = std::make_unique<kotest::WindowWatch>();
        productId_ = kotest::UniqueProductId(0x60);
        UiMidwareInit(0, productId_, nullptr);
    }
    void TearDown() override
    {
        EndServer();
        UiMidwareFinal();
    }
    void EndServer()
    {
        kotest::EndProcess(
            static_cast<pid_t>(kotest::ServerPidOf(kotest::MainSessionName(productId_))));
    }
    // A client call that does not return is ended with the server, so that
    // the test fails instead of hanging.
    template <class T>
    T Await(std::future<T> &f)
    {
        if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "a client call did not return";
            EndServer();
        }
        return f.get();
    }
    template <class F>
    auto Call(F &&f)
    {
        auto future = std::async(std::launch::async, std::forward<F>(f));
        return Await(future);
    }
    // An asynchronous PIN dialog of this thread's interaction.
    static tagBlkUiParam AsyncVerify() { return kotest::AsyncRequest(UI_KIND_VERIFY_PIN); }
    bool Show(tagBlkUiParam *b)
    {
        return Call([b] { return UiViewPrepare(b) && UiViewShow(b); });
    }
    bool End(tagBlkUiParam *b)
    {
        return Call([b] { return UiViewEnd(b) != 0; });
    }
    void Round(Ending ending);

    kotest::TwoLoadedCpus load_;
    kotest::XvfbDisplay xvfb_;
    std::unique_ptr<kotest::WindowWatch> watch_;
    u32 productId_ = 0;
};

void UiLoad::Round(Ending ending)
{
    switch (ending) {
    case Ending::TerminatedAtOnce: {
        tagBlkUiParam b = AsyncVerify();
        ASSERT_TRUE(Show(&b));
        EXPECT_TRUE(End(&b));
        break;
    }
    case Ending::TerminatedWhenShown: {
        tagBlkUiParam b = AsyncVerify();
        ASSERT_TRUE(Show(&b));
        EXPECT_NE(watch_->WaitShown([] { return false; }), 0u);
        EXPECT_TRUE(End(&b));
        break;
    }
    case Ending::Answered:
    case Ending::Closed: {
        const BlkTokenUiCfgTag cfg = kotest::Cfg();
        u8 pin[UI_PIN_FIELD] = {};
        auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
        const auto returned = [&] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const Window w = watch_->WaitFocused(returned);
        ASSERT_NE(w, 0u) << "no prompt window";
        if (ending == Ending::Answered) {
            kotest::Type("135790");
            kotest::Key("Return");
            EXPECT_EQ(Await(result), KO_R_OK);
            EXPECT_STREQ(reinterpret_cast<const char *>(pin), "135790");
        } else {
            watch_->Close(w);
            EXPECT_EQ(Await(result), KO_R_SLOT_CANCELLED);
        }
        break;
    }
    case Ending::Replaced: {
        // Both blocks belong to this thread's interaction: the second
        // replaces the first, which leaves the screen.
        tagBlkUiParam first = AsyncVerify(), second = AsyncVerify();
        ASSERT_TRUE(Show(&first));
        const Window shown = watch_->WaitShown([] { return false; });
        EXPECT_NE(shown, 0u);
        ASSERT_TRUE(Show(&second));
        EXPECT_TRUE(watch_->Until(
            [&] {
                const auto now = watch_->Shown();
                return now.size() == 1 && now[0] != shown;
            },
            [] { return false; }));
        EXPECT_TRUE(End(&second));
        break;
    }
    }
    EXPECT_TRUE(watch_->WaitNoneShown());
}

TEST_F(UiLoad, DialogsShownAndEndedInALoopAlwaysLeaveTheScreen)
{
    for (int i = 0; i < kRounds && !HasFailure(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Round(kEndings[i % (sizeof kEndings / sizeof kEndings[0])]);
    }
}

} // namespace
