// "koKeyVerifyPin" with an empty PIN through the deliverable, answered in the
// real KoPromptUI: the slot service starts it on an X server of the test's
// own, xdotool types the PIN, and the key verifies it. A screenshot of the
// dialog with the typed PIN is kept under the build tree.
#include <future>

#include "command_fixture.h"
#include "xvfb_display.h"

namespace bridgetest {
namespace {

class VerifyDialogGtkWithPrompt : public CommandSim {
protected:
    void TearDown() override
    {
        // The prompt server the dialog started, ended by the pid it reports.
        const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(kProductId));
        CommandSim::TearDown();
        if (pid)
            kotest::EndProcess(static_cast<pid_t>(pid));
    }
    kotest::XvfbDisplay xvfb_;
};

INSTANTIATE_TEST_SUITE_P(Keys, VerifyDialogGtkWithPrompt, ::testing::Values(kGm), KindName);

TEST_P(VerifyDialogGtkWithPrompt, TypedPinVerifiesOnTheKey)
{
    ASSERT_TRUE(xvfb_.Ready()) << xvfb_.Why();
    kotest::WindowWatch watch;
    auto reply = std::async(std::launch::async, [&] {
        return Run("koKeyVerifyPin", {{"KeySn", serial}, {"PinType", "1"}, {"Pin", ""}});
    });
    auto answered = [&] {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    const Window w = watch.WaitFocused(answered);
    ASSERT_NE(w, 0u) << (answered() ? reply.get() : "no prompt window");
    const std::string window = std::to_string(w);
    const kotest::WindowImage before = kotest::Grab(window);
    kotest::Type(kUserPin);
    watch.Until([&] { return kotest::Grab(window).px != before.px; }, [] { return false; });
    EXPECT_GT(kotest::Capture(window, std::string(KO_TEST_ARTIFACTS) + "/bridge-verify-pin.ppm"),
              8u);
    kotest::Key("Return");
    EXPECT_EQ(reply.get(), Succeeded());
    EXPECT_TRUE(watch.WaitNoneShown());
    EXPECT_EQ(Run("koKeyGetPinRetry", {{"KeySn", serial}, {"PinType", "1"}}), Succeeded("6"));
}

} // namespace
} // namespace bridgetest
