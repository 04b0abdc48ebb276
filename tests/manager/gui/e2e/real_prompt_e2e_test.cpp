// "Verify PIN" from the main window answered in the real KoPromptUI: no
// scripted server runs, so the slot service starts the prompt server of the
// build tree on the test's X server; xdotool types the PIN into its dialog
// and confirms its message, and the key verifies the PIN. Screenshots of
// the dialog, the message and the main window are kept under the build tree.
// A prompt server the manager started leaves no zombie behind.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include "manager_fixture.h"

namespace mgrtest {
namespace {

class RealPromptE2e : public ManagerE2e {
protected:
    void TearDown() override
    {
        // The prompt server the dialog started, ended by the pid it reports.
        const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(kProductId));
        ManagerE2e::TearDown();
        if (pid)
            kotest::EndProcess(static_cast<pid_t>(pid));
    }

    // Waits for a focused prompt window other than not_, running the main
    // window's loop meanwhile; 0 when the action ended without one.
    Window WaitPrompt(kotest::WindowWatch &watch, Window not_ = 0)
    {
        return watch.WaitFocused(
            [&] {
                while (gtk_events_pending())
                    gtk_main_iteration_do(FALSE);
                return !window_->Busy();
            },
            not_);
    }
    // Saves a prompt window once it is drawn.
    void Keep(kotest::WindowWatch &watch, Window w, const std::string &name)
    {
        const std::string id = std::to_string(w);
        watch.WaitDrawn(id);
        EXPECT_GT(kotest::Capture(id, std::string(KO_TEST_ARTIFACTS) + "/" + name + ".ppm"), 8u)
            << name;
    }
};

TEST_F(RealPromptE2e, VerifyPinTypedIntoTheRealDialog)
{
    PlugGm("KOGMUI01", {});
    // Three attempts used up before: the right PIN gives them back.
    ASSERT_TRUE(Ok("cos serial=KOGMUI01 pin app=" + kApp + " which=user left=7"));
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    Select(0);
    Buttons();

    kotest::WindowWatch watch;
    Click(W("BUTTON_VERIFY_USER_PASSWORD"));
    ASSERT_TRUE(PumpUntil([&] { return window_->Busy(); }, 10000));
    const Window dialog = WaitPrompt(watch);
    ASSERT_NE(dialog, 0u) << "no PIN dialog";
    const kotest::WindowImage before = kotest::Grab(std::to_string(dialog));
    kotest::Type(kUserPin);
    watch.Until([&] { return kotest::Grab(std::to_string(dialog)).px != before.px; },
                [] { return false; });
    Keep(watch, dialog, "real_prompt_verify_pin");
    kotest::Key("Return");

    // The result in a message of the prompt server, confirmed with Return.
    const Window message = WaitPrompt(watch, dialog);
    ASSERT_NE(message, 0u) << "no result message";
    Keep(watch, message, "real_prompt_verify_result");
    kotest::Key("Return");

    ASSERT_TRUE(PumpUntil([&] { return !window_->Busy(); }));
    EXPECT_TRUE(watch.WaitNoneShown());
    EXPECT_EQ(UserLeft("KOGMUI01"), 10);
    Shot(window_->GetWindow(), "main_window_after_real_prompt");
}

// The session's server holds it but answers nobody yet (stopped, as a
// loaded machine or a debugger can hold it): "Verify PIN" finds no answer
// and starts the prompt server of the build tree, through a process of its
// own that holds the server while the start lasts; the server waits for the
// one holding the session. Once that one answers (the dialog goes to it),
// the started one leaves to it (status 7), and neither it nor the process
// that started it is left a zombie of the manager.
TEST_F(ManagerE2e, AStartedServerThatLeavesToAnotherIsReaped)
{
    PlugGm("KOGMUI02", {});
    // Attempts used up before: the PIN the dialog gives back gives them back.
    ASSERT_TRUE(Ok("cos serial=KOGMUI02 pin app=" + kApp + " which=user left=7"));
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    Select(0);
    Buttons();
    Prompts({"pin:" + kUserPin, "button:0"});
    const pid_t holder = prompt_->Pid();
    ASSERT_EQ(kill(holder, SIGSTOP), 0);

    Click(W("BUTTON_VERIFY_USER_PASSWORD"));
    // The started server by a descriptor of its own: it is not this
    // process's child, and its number may go to another once it is reaped.
    std::vector<int> started;
    const bool oneStarted = PumpUntil([&] {
        for (const kotest::ChildProcess &starter : kotest::ChildrenOf())
            for (const kotest::ChildProcess &c : kotest::ChildrenOf(starter.pid))
                if (c.name == "KoPromptUI" && c.state != 'Z')
                    started.push_back(static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0)));
        return !started.empty();
    });
    kill(holder, SIGCONT);
    ASSERT_TRUE(oneStarted) << "no prompt server started";
    ASSERT_TRUE(PumpUntil([&] { return !window_->Busy(); }));
    EXPECT_EQ(UserLeft("KOGMUI02"), 10) << "the dialog did not go to the server holding it";

    // Every server started has left, and nothing is a zombie of the manager.
    for (const int server : started) {
        pollfd ended = {server, POLLIN, 0};
        EXPECT_TRUE(server >= 0 && PumpUntil([&] { return poll(&ended, 1, 0) == 1; }))
            << "a started server is still there";
        if (server >= 0)
            close(server);
    }
    for (const kotest::ChildProcess &c : kotest::ChildrenOf())
        EXPECT_NE(c.state, 'Z') << c.name << " " << c.pid << " was not reaped";
}

} // namespace
} // namespace mgrtest
