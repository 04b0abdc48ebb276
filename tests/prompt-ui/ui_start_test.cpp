// Finding, starting, restarting and ending the prompt server: found by its
// main session, started once from the install directory when none answers,
// started again on the next request after it died in the middle of a dialog,
// and ended when its X server or its runtime directory has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "../runtime/namespace_peer.h"
#include "log_ring_consumer.h"
#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_client.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

BlkTokenUiCfgTag SyncCfg()
{
    BlkTokenUiCfgTag c;
    memset(&c, 0, sizeof c);
    c.u4SlotId = 1;
    c.u4UserPinMin = 6;
    c.u4UserPinMax = 16;
    return c;
}

// Runs the words as a program (the first found on PATH when it has no
// slash); its pid.
pid_t Spawn(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The build's KoPromptUI in a pid namespace of its own (as in a container or a sandbox),
// sharing this test's runtime directory, /dev/shm and display; the process
// is unshare's, which ends with the server.
pid_t StartProgramInPidNamespace(const std::string &mainName)
{
    std::vector<std::string> words = kotest::UnshareInto(kotest::Namespace::Pid);
    for (const char *word : {KO_TEST_PROMPT_UI, mainName.c_str(), "--sync"})
        words.push_back(word);
    return Spawn(std::move(words));
}

// The scheduling group the kernel gives the process ("" without one).
std::string AutogroupOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/autogroup");
    std::string group;
    in >> group;
    return group;
}

// The real server started by the client: ended by the pid it reports.
struct StartedServer {
    u32 pid = 0;
    ~StartedServer() { kotest::EndProcess(static_cast<pid_t>(pid)); }
};

// Without a display the real server serves its sessions and shows nothing.
class NoDisplay {
public:
    NoDisplay()
    {
        const char *d = getenv("DISPLAY");
        saved_ = d ? d : "";
        had_ = d != nullptr;
        unsetenv("DISPLAY");
    }
    ~NoDisplay()
    {
        if (had_)
            setenv("DISPLAY", saved_.c_str(), 1);
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(UiStart, ARunningServerIsNotStartedAgain)
{
    const u32 id = kotest::UniqueProductId(0x10);
    const std::string name = kotest::MainSessionName(id);
    kotest::ScriptServer server(name, {"pin:123456"});
    ASSERT_TRUE(server.Ready()) << server.Why();
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_OK);
    EXPECT_EQ(kotest::ServerPidOf(name), static_cast<u32>(server.Pid()));
    UiMidwareFinal();
}

// A confirmation window shown and ended at once (no one needs to answer it).
u32 ShowAndEndWindow()
{
    BlkTokenUiCfgTag cfg = SyncCfg();
    cfg.u4AsyncMode = 1;
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    u32 rv = UiConfirmBegin(&cfg, body, &block);
    if (rv == KO_R_OK)
        rv = UiConfirmUpdate(block, body);
    const u32 ended = block ? UiConfirmEnd(&block) : KO_R_OK;
    return rv != KO_R_OK ? rv : ended;
}

TEST(UiStart, NoServerMeansOneStartFromTheInstallDirectory)
{
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    const u32 id = kotest::UniqueProductId(0x11);
    const std::string name = kotest::MainSessionName(id);
    ASSERT_EQ(kotest::ServerPidOf(name, 100), 0u);
    UiMidwareInit(0, id, nullptr);
    EXPECT_EQ(kotest::ServerPidOf(name, 100), 0u); // not started by the library's start
    EXPECT_EQ(ShowAndEndWindow(), KO_R_OK);
    StartedServer started;
    started.pid = kotest::WaitServerPid(name);
    ASSERT_NE(started.pid, 0u);
    EXPECT_EQ(kotest::ExeOf(started.pid), KO_TEST_PROMPT_UI);
    // Out of the application's process group (what its terminal sends it is
    // not the shared server's), but in its session, and so in its scheduling
    // group: a new one can go without a processor for minutes under load.
    const pid_t server = static_cast<pid_t>(started.pid);
    EXPECT_NE(getpgid(server), getpgrp());
    EXPECT_EQ(getsid(server), getsid(0));
    EXPECT_EQ(AutogroupOf(server), AutogroupOf(getpid()));
    EXPECT_EQ(ShowAndEndWindow(), KO_R_OK);
    EXPECT_EQ(kotest::ServerPidOf(name), started.pid);
    UiMidwareFinal();
}

// A server that is slow to reach its own code (held before its main, as a
// busy machine holds a program that is still loading) uses none of the
// start's attempts: the client still waits for it after more attempts than
// a start has, and the dialog is shown once the server runs.
TEST(UiStart, AServerSlowToRunIsWaitedFor)
{
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    kotest::OwnRuntimeDir runtime("/tmp", kotest::OwnRuntimeDir::Ring::Own);
    ASSERT_TRUE(runtime.Ready());
    KoCommonLibInit(); // the client's attempts are read from its log
    kotest::RingConsumer ring;
    ASSERT_TRUE(ring.Connected());
    const std::string fifo = std::string(getenv("XDG_RUNTIME_DIR")) + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // For the server the client starts: the environment is copied at the
    // start, and left as it is until the call has returned.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", KO_TEST_START_HOLD, 1);
    setenv("KO_TEST_START_HOLD", fifo.c_str(), 1);
    const u32 id = kotest::UniqueProductId(0x1F);
    const std::string name = kotest::MainSessionName(id);
    UiMidwareInit(0, id, nullptr);
    auto shown = std::async(std::launch::async, ShowAndEndWindow);
    // Held once the server has opened the FIFO.
    int hold = -1;
    while (hold < 0 && shown.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        hold = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hold, 0) << "the server was never held";
    // More attempts go by while it is held than a whole start makes: a look
    // before it, one by the start itself, ten on the main session and ten
    // on the interaction.
    constexpr int kStartsAttempts = 1 + 1 + 10 + 10;
    int attempts = 0;
    while (attempts <= kStartsAttempts + 2 &&
           shown.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        for (const tagBlkLogItem &r : ring.Mine())
            attempts += strstr(r.szText, "Failed to call KoCommConnect") != nullptr;
    const bool waiting = shown.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    close(hold);
    EXPECT_TRUE(waiting) << "given up after " << attempts << " attempts";
    EXPECT_EQ(shown.get(), KO_R_OK);
    unsetenv("KO_TEST_START_HOLD");
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    StartedServer started;
    started.pid = kotest::ServerPidOf(name);
    EXPECT_NE(started.pid, 0u);
    UiMidwareFinal();
    KoCommonLibRelease();
}

// Started where no dialog can be shown, the program serves nothing, so that
// a later client with a display starts one that works; the dialog of a
// client without a display fails at once instead of waiting for a server,
// the client telling that the server could not be started.
TEST(UiStart, AProgramWithoutADisplayServesNothing)
{
    NoDisplay noDisplay;
    const u32 id = kotest::UniqueProductId(0x15);
    const std::string name = kotest::MainSessionName(id);
    const pid_t direct = kotest::StartPromptUi(name);
    int status = 0;
    ASSERT_EQ(waitpid(direct, &status, 0), direct);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_SLOT_UI_FAILED);
    EXPECT_EQ(UiFailureLast(), KO_UI_FAIL_NOT_STARTED);
    EXPECT_EQ(kotest::ServerPidOf(name, 100), 0u);
    UiMidwareFinal();
}

// A server left by an earlier run whose X server has gone: the first dialog
// of a new client (on another X server) is shown and answered, the leftover
// having made way at once.
TEST(UiStart, ALeftoverServerWhoseDisplayIsGoneMakesWayAtTheFirstDialog)
{
    const u32 id = kotest::UniqueProductId(0x16);
    const std::string name = kotest::MainSessionName(id);
    pid_t leftover = -1;
    {
        kotest::XvfbDisplay earlier;
        ASSERT_TRUE(earlier.Ready());
        leftover = kotest::StartPromptUi(name);
        ASSERT_EQ(kotest::WaitServerPid(name), static_cast<u32>(leftover));
    }
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    kotest::WindowWatch watch;
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const Window w = watch.WaitFocused(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    StartedServer started;
    started.pid = kotest::ServerPidOf(name);
    if (w) {
        kotest::Type("246810");
        kotest::Key("Return");
    } else {
        ADD_FAILURE() << "no prompt window";
        kotest::EndProcess(static_cast<pid_t>(started.pid));
    }
    EXPECT_EQ(result.get(), KO_R_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(pin), "246810");
    EXPECT_NE(started.pid, static_cast<u32>(leftover));
    int status = 0;
    EXPECT_EQ(waitpid(leftover, &status, 0), leftover); // it has ended
    UiMidwareFinal();
}

TEST(UiStart, ServerKilledMidDialogFailsThenTheNextRequestRestartsIt)
{
    NoDisplay noDisplay;
    const u32 id = kotest::UniqueProductId(0x12);
    const std::string name = kotest::MainSessionName(id);
    kotest::DumpFiles dumps("killed");
    kotest::ScriptServer server(name, {"hang"}, dumps.Prefix());
    ASSERT_TRUE(server.Ready()) << server.Why();
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    std::thread killer([&] {
        // Killed once the dialog is open.
        EXPECT_TRUE(kotest::WaitForFile(dumps.Of(0)));
        server.Kill();
    });
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_SLOT_UI_FAILED);
    EXPECT_EQ(UiFailureLast(), KO_UI_FAIL_OTHER); // it had taken the dialog
    killer.join();
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    EXPECT_EQ(ShowAndEndWindow(), KO_R_OK);
    StartedServer started;
    started.pid = kotest::WaitServerPid(name);
    ASSERT_NE(started.pid, 0u);
    EXPECT_EQ(kotest::ExeOf(started.pid), KO_TEST_PROMPT_UI);
    UiMidwareFinal();
}

TEST(UiStart, AsynchronousDialogOfAKilledServerFailsTheWait)
{
    const u32 id = kotest::UniqueProductId(0x13);
    const std::string name = kotest::MainSessionName(id);
    kotest::ScriptServer server(name, {"hang"});
    ASSERT_TRUE(server.Ready()) << server.Why();
    UiMidwareInit(0, id, nullptr);
    BlkTokenUiCfgTag cfg = SyncCfg();
    cfg.u4AsyncMode = 1;
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    ASSERT_EQ(UiConfirmBegin(&cfg, body, &block), KO_R_OK);
    ASSERT_EQ(UiConfirmUpdate(block, body), KO_R_OK);
    server.Kill();
    EXPECT_EQ(UiShowPrompting(1, block, nullptr, nullptr, nullptr, nullptr), KO_R_SLOT_UI_FAILED);
    // Terminating answers true whatever its exchange gave: the block is freed.
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
    EXPECT_EQ(block, nullptr);
    UiMidwareFinal();
}

// A server the client started serves on after the library has stopped
// (other clients may use it): the stop leaves no process of the start
// behind, and the server's end, whenever it comes, leaves no zombie of this
// process, which no longer has the library to reap it.
TEST(UiStart, AServerOutlivingTheLibraryLeavesNoZombie)
{
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    const u32 id = kotest::UniqueProductId(0x1E);
    const std::string name = kotest::MainSessionName(id);
    const std::set<pid_t> before = kotest::ChildPids();
    UiMidwareInit(0, id, nullptr);
    ASSERT_EQ(ShowAndEndWindow(), KO_R_OK);
    StartedServer started;
    started.pid = kotest::WaitServerPid(name);
    ASSERT_NE(started.pid, 0u);
    UiMidwareFinal();
    EXPECT_EQ(kotest::ChildPids(), before) << "the stop left a child behind";
    // Its end is waited for by its descriptor, whoever its parent is.
    const int server = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
    ASSERT_GE(server, 0);
    ASSERT_EQ(kotest::ServerPidOf(name), started.pid) << "the server did not serve on";
    ASSERT_EQ(kill(static_cast<pid_t>(started.pid), SIGKILL), 0);
    pollfd ended = {server, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60 * 1000), 1) << "the server did not end";
    close(server);
    for (const kotest::ChildProcess &c : kotest::ChildrenOf())
        EXPECT_NE(c.state, 'Z') << c.name << " " << c.pid << " is a zombie of this process";
    // Ended: not to be signalled again by a number that may be reused.
    started.pid = 0;
}

// How long a server that should end is given to do so: the watchdog's
// period (shortened for the scripted server) and ample room for a loaded
// machine; a server that ends as it should ends long before.
constexpr int kEndBoundMs = 60 * 1000;
constexpr const char *kKeepAliveMs = "200";

// Servers started at once for one main session, as clients that found none
// start them: one serves it, and each other one leaves, saying so by its
// status, once that one answers.
TEST(UiStart, ServersStartedAtOnceLeaveTheSessionToOne)
{
    const u32 id = kotest::UniqueProductId(0x1A);
    const std::string name = kotest::MainSessionName(id);
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    std::vector<pid_t> started;
    for (int i = 0; i < 4; ++i)
        started.push_back(kotest::StartPromptUi(name));
    const u32 serving = kotest::WaitServerPid(name);
    int left = 0;
    for (pid_t pid : started) {
        if (static_cast<u32>(pid) == serving)
            continue;
        int status = 0;
        if (!kotest::WaitExit(pid, kEndBoundMs, &status)) {
            ADD_FAILURE() << "a second server still runs";
            kotest::EndProcess(pid);
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == UI_SERVER_EXIT_ANOTHER_SERVES);
        ++left;
    }
    EXPECT_EQ(left, 3);
    EXPECT_EQ(kotest::ServerPidOf(name), serving);
    kotest::EndProcess(static_cast<pid_t>(serving));
}

// A server in a pid namespace of its own and one here, for one main
// session: whichever came first serves it, and the other leaves, saying so
// by its status. Neither can judge the other's process id.
TEST(UiStart, ServersInTwoPidNamespacesLeaveTheSessionToOne)
{
    KO_REQUIRE_NAMESPACE(kotest::Namespace::Pid);
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    for (const bool insideFirst : {true, false}) {
        SCOPED_TRACE(insideFirst ? "the one inside first" : "the one here first");
        const u32 id = kotest::UniqueProductId(insideFirst ? 0x1B : 0x1C);
        const std::string name = kotest::MainSessionName(id);
        const pid_t first =
            insideFirst ? StartProgramInPidNamespace(name) : kotest::StartPromptUi(name);
        const u32 serving = kotest::WaitServerPid(name);
        ASSERT_NE(serving, 0u);
        const pid_t second =
            insideFirst ? kotest::StartPromptUi(name) : StartProgramInPidNamespace(name);
        int status = 0;
        if (kotest::WaitExit(second, kEndBoundMs, &status)) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == UI_SERVER_EXIT_ANOTHER_SERVES)
                << "status " << status;
        } else {
            ADD_FAILURE() << "a second server still runs";
            kotest::EndProcess(second);
        }
        EXPECT_EQ(kotest::ServerPidOf(name), serving);
        kotest::EndProcess(first);
    }
}

// The scripted server here, sharing this test's runtime directory.
pid_t StartScriptServer(const std::string &mainName)
{
    return Spawn({KO_TEST_SCRIPT_SERVER, mainName, "pin:123456"});
}

// A server in an IPC namespace of its own, as a sandbox may start one that
// keeps the user's runtime directory: the dialogs of clients here fail at
// once, without a server started for them, and a server started here
// anyway leaves it the session. It can only be told from here as one that
// cannot be reached, which the client tells as the failures' reason.
TEST(UiStart, AServerInAnotherIpcNamespaceFailsTheDialogsHereAtOnce)
{
    KO_REQUIRE_NAMESPACE(kotest::Namespace::Ipc);
    const u32 id = kotest::UniqueProductId(0x1D);
    const std::string name = kotest::MainSessionName(id);
    kotest::ScriptServer inside(name, {"pin:123456"}, "",
                                kotest::UnshareInto(kotest::Namespace::Ipc));
    ASSERT_TRUE(inside.Ready()) << "it never served, or served where it can be reached";
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_SLOT_UI_FAILED);
        EXPECT_EQ(UiFailureLast(), KO_UI_FAIL_UNREACHABLE);
    }
    UiMidwareFinal();
    const pid_t here = StartScriptServer(name);
    int status = 0;
    if (kotest::WaitExit(here, kEndBoundMs, &status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == UI_SERVER_EXIT_ANOTHER_SERVES)
            << "status " << status;
    } else {
        ADD_FAILURE() << "a second server still runs";
        kotest::EndProcess(here);
    }
}

// The X server goes while no dialog is shown: the prompt server on it ends
// at once instead of serving on until the next dialog finds it useless.
TEST(UiStart, AServerWhoseXServerGoesEndsAtOnce)
{
    const u32 id = kotest::UniqueProductId(0x17);
    const std::string name = kotest::MainSessionName(id);
    auto xvfb = std::make_unique<kotest::XvfbDisplay>();
    ASSERT_TRUE(xvfb->Ready()) << xvfb->Why();
    const pid_t server = kotest::StartPromptUi(name);
    ASSERT_EQ(kotest::WaitServerPid(name), static_cast<u32>(server));
    xvfb.reset();
    const bool ended = kotest::WaitExit(server, kEndBoundMs);
    EXPECT_TRUE(ended);
    if (!ended)
        kotest::EndProcess(server);
}

// The watchdog finds the main session gone from where its clients look for
// it. Its runtime directory gone, no client can ever reach it: the server
// ends. Only its shared block gone, the session is served there again.
TEST(UiStart, TheWatchdogEndsAServerWhoseRuntimeDirectoryIsGone)
{
    const u32 id = kotest::UniqueProductId(0x18);
    const std::string name = kotest::MainSessionName(id);
    kotest::OwnRuntimeDir runtime;
    ASSERT_TRUE(runtime.Ready());
    kotest::ScriptServer server(name, {"--keep-alive", kKeepAliveMs, "hang"});
    ASSERT_TRUE(server.Ready()) << server.Why();
    runtime.Remove();
    EXPECT_TRUE(server.Ends(kEndBoundMs));
}

TEST(UiStart, TheWatchdogServesARemovedSessionAgainInItsPlace)
{
    const u32 id = kotest::UniqueProductId(0x19);
    const std::string name = kotest::MainSessionName(id);
    kotest::OwnRuntimeDir runtime;
    ASSERT_TRUE(runtime.Ready());
    kotest::ScriptServer server(name, {"--keep-alive", kKeepAliveMs, "pin:314159"});
    ASSERT_TRUE(server.Ready()) << server.Why();
    ASSERT_EQ(unlink(runtime.SessionBlock(name).c_str()), 0);
    // Answered again by the same server (the first attempts, made before
    // the watchdog's round, reach a block it does not see).
    constexpr int kTries = kEndBoundMs / 350; // each try takes up to 350 ms
    EXPECT_EQ(kotest::WaitServerPid(name, kTries), static_cast<u32>(server.Pid()));
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(pin), "314159");
    UiMidwareFinal();
}

} // namespace

namespace {

// A client that dies while its dialog is open frees the screen: the next
// client's dialog is shown and answered.
TEST(UiStart, AClientThatDiesMidDialogFreesItsSession)
{
    const u32 id = kotest::UniqueProductId(0x14);
    const std::string name = kotest::MainSessionName(id);
    kotest::DumpFiles dumps("dies");
    kotest::ScriptServer server(name, {"hang", "pin:222222"}, dumps.Prefix());
    ASSERT_TRUE(server.Ready()) << server.Why();
    const pid_t child = fork();
    if (child == 0) {
        UiMidwareInit(0, id, nullptr);
        const BlkTokenUiCfgTag cfg = SyncCfg();
        u8 pin[UI_PIN_FIELD] = {};
        UiVerifyPin(&cfg, 1, 0, pin); // stays open until this process dies
        _exit(0);
    }
    // The child dies once its dialog is open (it took the hanging answer).
    EXPECT_TRUE(kotest::WaitForFile(dumps.Of(0)));
    kotest::EndProcess(child);
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = SyncCfg();
    u8 pin[UI_PIN_FIELD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(pin), "222222");
    UiMidwareFinal();
}

// The X server and the scripted server a test starts say why they did not
// start, so that the test they fail for tells the reason.
TEST(UiStart, ATestFacilityThatDidNotStartSaysWhy)
{
    const char *tmp = getenv("TMPDIR");
    std::string bin = std::string(tmp && *tmp ? tmp : "/tmp") + "/ko-nox-XXXXXX";
    ASSERT_NE(mkdtemp(&bin[0]), nullptr);
    const std::string empty = bin + "/empty", failing = bin + "/failing";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(failing.c_str(), 0700), 0);
    {
        // An Xvfb that fails as a broken installation does.
        std::ofstream script(failing + "/Xvfb");
        script << "#!/bin/sh\necho 'Fatal server error: no screens found' >&2\nexit 1\n";
    }
    ASSERT_EQ(chmod((failing + "/Xvfb").c_str(), 0700), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    const struct {
        std::string path, why;
    } xservers[] = {
        {empty, "Xvfb told no display: it could not be run (exit status 127)"},
        {failing, "Xvfb told no display: it exited with status 1; its last output:\n"
                  "Fatal server error: no screens found\n"},
    };
    for (const auto &c : xservers) {
        SCOPED_TRACE(c.path);
        setenv("PATH", c.path.c_str(), 1);
        kotest::XvfbDisplay xvfb;
        setenv("PATH", path.c_str(), 1);
        EXPECT_FALSE(xvfb.Ready());
        EXPECT_EQ(xvfb.Why(), c.why);
    }
    const std::string name = kotest::MainSessionName(kotest::UniqueProductId(0x1A));
    const struct {
        std::string runner, why;
    } servers[] = {
        {empty + "/none", "the scripted server ended before serving: it could not be run "
                          "(exit status 127)"},
        {"/bin/false", "the scripted server ended before serving: it exited with status 1"},
    };
    for (const auto &c : servers) {
        SCOPED_TRACE(c.runner);
        kotest::ScriptServer server(name, {"pin:314159"}, "", {c.runner});
        EXPECT_FALSE(server.Ready());
        EXPECT_EQ(server.Why(), c.why);
    }
    unlink((failing + "/Xvfb").c_str());
    rmdir(failing.c_str());
    rmdir(empty.c_str());
    rmdir(bin.c_str());
}

} // namespace
