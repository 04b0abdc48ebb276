// The real KoKeyManager program: one instance per user, a second start
// brings the first window to the screen centre and ends, and instances of
// two users (here: two private runtime directories, the user's IPC
// namespace, as the machine has no second login to run as) do not see
// each other; its X server going away while a dialog of the real prompt
// server is open ends it at once, with the dialog's server, and started
// where no display can be opened it says so and ends the same way.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "manager_fixture.h"
#include "registry_record.h"

#include "../../../../src/runtime/ipc/ipc_internal.h"
#include "../../../runtime/namespace_peer.h"
#include "display_loss.h"
#include "log_ring_consumer.h"
#include "log_ring_setup.h"
#include "manager_app.h"
#include "without_display.h"

extern "C" const char *__lsan_default_suppressions();

namespace mgrtest {
namespace {

// Until done() holds. The program runs in a process of its own: what it
// shows is read from the X server (window lists, images) or by a program
// started for it, each look costing the machine what the program under test
// needs to get on; a look every 50 ms leaves it that.
bool Await(const std::function<bool()> &done, int boundMs = 60000)
{
    return PumpUntil(done, boundMs, 50);
}

class ProgramE2e : public ManagerE2e {
protected:
    void TearDown() override
    {
        for (pid_t p : started_)
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        for (const std::string &d : otherDirs_) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
        ManagerE2e::TearDown();
    }
    // Starts the program with the runtime directory given (the test's own
    // when empty), its standard error into the file given (when one is), on
    // the display given (the environment's when empty). The caches GTK and
    // its libraries keep for the process's life are no leaks of its own.
    pid_t Launch(const std::string &runtimeDir = "", const std::string &errFile = "",
                 const std::string &display = "")
    {
        // The environment is made before the fork: the child of a process
        // whose other threads may allocate does not allocate before its exec.
        std::vector<std::string> set = {"LSAN_OPTIONS=suppressions=" + LeakSuppressions()};
        if (!runtimeDir.empty())
            set.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        if (!display.empty())
            set.push_back("DISPLAY=" + display);
        std::vector<char *> env;
        for (char **e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string &v : set)
                replaced = replaced || strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
            if (!replaced)
                env.push_back(*e);
        }
        for (std::string &v : set)
            env.push_back(&v[0]);
        env.push_back(nullptr);
        char *argv[] = {const_cast<char *>(KO_TEST_KEY_MANAGER), nullptr};
        const int err = errFile.empty()
                            ? -1
                            : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = fork();
        if (pid == 0) {
            if (err >= 0)
                dup2(err, 2);
            execve(KO_TEST_KEY_MANAGER, argv, env.data());
            _exit(127);
        }
        if (err >= 0)
            close(err);
        started_.push_back(pid);
        return pid;
    }
    // The log ring of the test's runtime directory, with a consumer keeping
    // the records of the programs the test starts (the directory has no
    // ring of its own before, and the user's shared one has other readers).
    std::unique_ptr<kotest::RingConsumer> OwnRing()
    {
        if (!kotest::MakeLogRing(runtimeDir_) &&
            access((runtimeDir_ + KO_LOG_RING_NAME).c_str(), F_OK) != 0)
            return nullptr;
        auto ring = std::make_unique<kotest::RingConsumer>(kotest::RingConsumer::Keep::Everyone);
        return ring->Connected() ? std::move(ring) : nullptr;
    }
    // The visible top-level window of a process, of that title when one is
    // given ("" on time-out).
    std::string WindowOf(pid_t pid, int boundMs = 60000, const std::string &title = "")
    {
        const std::string named = title.empty() ? "" : " --all --name '^" + title + "$'";
        std::string id;
        Await(
            [&] {
                id = kotest::Run("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                 named + " 2>/dev/null | head -1");
                return !id.empty();
            },
            boundMs);
        return id;
    }
    // A file of the suppressions this test program's own leak check takes.
    std::string LeakSuppressions()
    {
        const std::string file = runtimeDir_ + "/lsan.supp";
        if (access(file.c_str(), F_OK) != 0) {
            FILE *f = fopen(file.c_str(), "w");
            if (f) {
                fputs(__lsan_default_suppressions(), f);
                fclose(f);
            }
        }
        return file;
    }
    std::pair<int, int> Position(const std::string &window)
    {
        const std::string g = kotest::Run("xdotool getwindowgeometry " + window);
        int x = -1, y = -1;
        const size_t at = g.find("Position: ");
        if (at != std::string::npos)
            sscanf(g.c_str() + at + 10, "%d,%d", &x, &y);
        return {x, y};
    }
    // Waits for a process to end; its exit status, or -1 on time-out.
    int Exited(pid_t pid, int boundMs = 60000)
    {
        int status = 0;
        const bool ended = Await([&] { return waitpid(pid, &status, WNOHANG) == pid; }, boundMs);
        if (!ended)
            return -1;
        for (pid_t &p : started_)
            if (p == pid)
                p = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::vector<pid_t> started_;
    std::vector<std::string> otherDirs_;
};

TEST_F(ProgramE2e, ASecondStartBringsTheFirstForwardAndEnds)
{
    PlugFat("KOFAT0101");
    PlugGm("KOGM0101", {});
    const pid_t first = Launch();
    const std::string window = WindowOf(first);
    ASSERT_FALSE(window.empty());
    // The screenshot of the program as it starts, once it is drawn.
    EXPECT_TRUE(Await([&] { return kotest::Drawn(window); }));
    EXPECT_GT(kotest::Capture(window, std::string(KO_TEST_ARTIFACTS) + "/program_main_window.ppm"),
              8u);

    kotest::Run("xdotool windowmove " + window + " 5 5");
    ASSERT_TRUE(Await([&] { return Position(window) == std::make_pair(5, 5); }, 10000));
    const pid_t second = Launch();
    EXPECT_EQ(Exited(second), 0);
    // Centred on the 1024 x 768 screen (the window keeps its natural size).
    const std::string g = kotest::Run("xdotool getwindowgeometry " + window);
    int w = 0, h = 0;
    sscanf(g.c_str() + g.find("Geometry: ") + 10, "%dx%d", &w, &h);
    EXPECT_TRUE(Await(
        [&] { return Position(window) == std::make_pair((1024 - w) / 2, (768 - h) / 2); }, 10000))
        << Position(window).first << "," << Position(window).second << " " << g;
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance ended";
}

TEST_F(ProgramE2e, TwoUsersInstancesDoNotSeeEachOther)
{
    const pid_t first = Launch();
    ASSERT_FALSE(WindowOf(first).empty());
    char dir[] = "/tmp/ko-mgr-other-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    otherDirs_.push_back(dir);
    const pid_t other = Launch(dir);
    EXPECT_FALSE(WindowOf(other).empty()) << "the other user's start found an instance";
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
}

TEST_F(ProgramE2e, AStartAfterTheFirstWasKilledRuns)
{
    const pid_t first = Launch();
    ASSERT_FALSE(WindowOf(first).empty());
    kill(first, SIGKILL);
    EXPECT_EQ(Exited(first), 128 + SIGKILL);
    const pid_t next = Launch();
    EXPECT_FALSE(WindowOf(next).empty()) << "a dead instance's marker was left behind";
}

// The program's run ends the thread that waits for a second start's
// activation before it returns: the thread reads the application object,
// which ends with the program's main function, and waits on the activation
// event, which the object closes right after the run. Here the run is the
// real one in this process, and the window is closed once that thread waits.
TEST_F(ProgramE2e, RunEndsTheActivationWaitBeforeItReturns)
{
    vorelin::SetMainToolManagerCreator(&CMainToolManagerStd::Make);
    CManagerToolApp app;
    app.LoadMgrCfgFile();
    EnBool existed = 0;
    ASSERT_EQ(app.IsInstanceExisted(existed), 0u) << "an instance runs already";
    ASSERT_EQ(app.SetInstanceExisted(0), 1u);
    // The activation event, as a second start opens it: how many wait on it.
    vorelin::IConfig *config = vorelin::IManagerFactory::GetInstance()->CreateConfig(0);
    ASSERT_NE(config, nullptr);
    char base[128];
    ASSERT_TRUE(KoManagerInstanceBase(config->GetU4(0x0004000E, 0u), base, sizeof base));
    config->Release();
    void *event = nullptr;
    ASSERT_EQ(KoEventOpen((std::string(base) + "_Man_Event").c_str(), &event), KO_R_OK);
    struct Watch {
        int set;
        int ticks = 0;
        bool waited = false;
    } watch{static_cast<BlkEventTag *>(event)->i4SetId};
    auto waiting = [](int set) { return semctl(set, 0, GETNCNT); };
    // Once the thread waits (or after a minute), the window is closed as the
    // user closes it, which ends the run's GTK loop.
    g_timeout_add(
        20,
        [](gpointer p) -> gboolean {
            auto *w = static_cast<Watch *>(p);
            w->waited = semctl(w->set, 0, GETNCNT) > 0;
            if (!w->waited && ++w->ticks < 3000)
                return TRUE;
            vorelin::IMainToolManager *m =
                vorelin::IManagerFactory::GetInstance()->GetSingletonMainToolManager(nullptr);
            if (auto *window = dynamic_cast<CMainToolManagerStd *>(m))
                window->DoDestroy();
            if (m)
                m->Release();
            return FALSE;
        },
        &watch);
    EXPECT_EQ(app.Run(), 1u);
    EXPECT_TRUE(watch.waited) << "the activation thread never waited";
    EXPECT_EQ(waiting(watch.set), 0) << "the activation thread outlived the run";
    app.Release();
    KoEventClose(event);
}

// Started without DISPLAY, or with one that no X server answers, it ends at
// once as when its X server goes (the middleware it started meanwhile may
// still be starting), after saying on standard error which display it could
// not open, as GTK's start did, and logging that it could not open one.
TEST_F(ProgramE2e, WithoutAnXServerItSaysSoAndEndsAsWithALostOne)
{
    PlugGm("KOGMXL02", {});
    const auto ring = OwnRing();
    ASSERT_NE(ring, nullptr);
    const std::string errFile = runtimeDir_ + "/manager.stderr";
    nodisplay::ExpectEndsWithoutADisplay(
        "KoKeyManager", "KoKeyManager could not open its display, quit", errFile, *ring,
        [&] { return Launch("", errFile); }, [&](pid_t pid) { return Exited(pid); });
}

// Ended without an X server, ten times in a row, with and without a
// runtime directory: no run's registry record (registry_record.h) outlives
// the next start. The end removes it; the middleware's copy of the runtime,
// still starting in another thread at that moment, may make it again before
// the process is gone, and the user's next program removes what an ended
// one left. In /dev/shm only its own records are looked at: the machine's
// other users run the same programs.
TEST_F(ProgramE2e, EndingWithoutItsDisplayLeavesNoRegistryRecord)
{
    char dir[] = "/tmp/ko-mgr-records-XXXXXX"; // 0700, as a runtime directory must be
    ASSERT_NE(mkdtemp(dir), nullptr);
    otherDirs_.push_back(dir);
    const std::string display = getenv("DISPLAY");
    const std::string runtimeDir = getenv("XDG_RUNTIME_DIR");
    unsetenv("DISPLAY");
    std::vector<std::string> left;
    for (const bool inRuntimeDir : {true, false}) {
        std::string before; // the record of the run before
        for (int round = 0; round <= 10; ++round) {
            SCOPED_TRACE((inRuntimeDir ? "runtime directory, round " : "/dev/shm, round ") +
                         std::to_string(round));
            if (!inRuntimeDir)
                unsetenv("XDG_RUNTIME_DIR");
            const pid_t manager = inRuntimeDir ? Launch(dir) : Launch();
            setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            EXPECT_EQ(Exited(manager), kDisplayLostStatus);
            if (!before.empty() && access(before.c_str(), F_OK) == 0) {
                ADD_FAILURE() << before << " outlived the next start";
                left.push_back(before);
            }
            before = (inRuntimeDir ? std::string(dir) : std::string("/dev/shm")) + "/" +
                     kotest::RegistryRecordName("KoKeyManager", manager);
        }
        // The last run's, should it be left, is this test's to remove.
        if (!inRuntimeDir && access(before.c_str(), F_OK) == 0)
            left.push_back(before);
    }
    setenv("DISPLAY", display.c_str(), 1);
    for (const std::string &record : left)
        unlink(record.c_str());
}

// The title the program gives its own window that says no dialog can be
// shown, in the language it reads.
std::string NoticeTitle()
{
    u32 language = 0;
    KoOsGetLanguage(&language);
    vorelin::IConfig *config = vorelin::IManagerFactory::GetInstance()->CreateConfig(language);
    if (!config)
        return "";
    const std::string title = config->GetString(0x0021009C, "");
    config->Release();
    return title;
}

// Whether the window is the only visible one of the process.
bool OnlyWindow(pid_t pid, const std::string &window)
{
    return kotest::Run("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                       " 2>/dev/null") == window;
}

// What the program logs when it shows that window.
constexpr const char *kNoticeLine = "No prompt window could be shown";
// The last line a program that ends as it should logs: its library unloaded.
constexpr const char *kLastLine = "XSlotLibFinal enter 6";

// Whether a rectangle of a window shows more than its background.
bool Shows(const std::string &window, int x, int y, int w, int h)
{
    const kotest::WindowImage img = kotest::Grab(window);
    std::set<unsigned long> seen;
    for (int j = y; j < y + h && j < img.height; ++j)
        for (int i = x; i < x + w && i < img.width; ++i)
            seen.insert(img.At(i, j));
    return seen.size() > 2;
}

// The pixels of a rectangle of a window.
std::vector<unsigned long> Area(const std::string &window, int x, int y, int w, int h)
{
    const kotest::WindowImage img = kotest::Grab(window);
    std::vector<unsigned long> px;
    for (int j = y; j < y + h && j < img.height; ++j)
        for (int i = x; i < x + w && i < img.width; ++i)
            px.push_back(img.At(i, j));
    return px;
}

// Places in the main window (its layout is fixed): the tree's rows and the
// action buttons.
constexpr int kTreeX = 40, kTreeWidth = 200;
constexpr int kRowY[2] = {134, 156}; // the key, its certificate
constexpr int kButtonX = 384, kButtonHalfHeight = 10;

// A dialog of the manager that calls the key: the row selected for it and
// the button that opens it.
struct KeyDialog {
    const char *name;
    int row;
    int buttonY;
};
std::ostream &operator<<(std::ostream &os, const KeyDialog &d) { return os << d.name; }

const KeyDialog kKeyDialogs[] = {
    {"verify_pin", 0, 138},
    {"change_pin", 0, 170},
    {"delete_cert", 1, 330},
};

class DisplayLossE2e : public ProgramE2e, public ::testing::WithParamInterface<KeyDialog> {
protected:
    // Whether the process has ended (it is left to be reaped).
    static bool Ended(pid_t pid)
    {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }
    // Opens the dialog from the program's window; what did not come when it
    // failed, with the window captured as it was then, else empty.
    std::string OpenDialog(kotest::WindowWatch &watch, pid_t manager, const std::string &window,
                           const KeyDialog &d, kotest::RingConsumer &ring)
    {
        // What the screen and the program's prompt client showed then.
        const auto failed = [&](const std::string &what) {
            kotest::Capture(window, std::string(KO_TEST_ARTIFACTS) + "/display_loss_failed_" +
                                        d.name + ".ppm");
            std::string seen;
            std::istringstream windows(
                kotest::Run("xdotool search --onlyvisible --name '' 2>/dev/null"));
            for (std::string w; std::getline(windows, w);)
                seen += "\n  window " + w + " \"" + kotest::WindowName(w) + "\"";
            // A line repeated by each attempt is told once, with its count.
            std::string last;
            int times = 0;
            const auto flush = [&] {
                if (times > 0)
                    seen +=
                        "\n  log " + last + (times > 1 ? " (" + std::to_string(times) + "x)" : "");
            };
            for (const tagBlkLogItem &r : ring.Of(manager)) {
                if (!strstr(r.szSrcPath, "/ui/") && !strstr(r.szText, "UI server"))
                    continue;
                if (last == r.szText) {
                    ++times;
                    continue;
                }
                flush();
                last = r.szText;
                times = 1;
            }
            flush();
            return what + (Ended(manager) ? " (the program had ended)" : "") + seen;
        };
        // The certificate's row is there once the key's data are read (the
        // buttons follow the selection in the same turn).
        if (!Await([&] { return Shows(window, kTreeX, kRowY[1] - 6, kTreeWidth, 12); }))
            return failed("no certificate row");
        const auto button = [&] {
            return Area(window, kButtonX - 60, d.buttonY - kButtonHalfHeight, 120,
                        2 * kButtonHalfHeight);
        };
        if (d.row != 0) {
            // Its button turns sensitive when the row is selected.
            const auto before = button();
            kotest::Click(window, kTreeX + kTreeWidth / 2, kRowY[d.row]);
            if (!Await([&] { return button() != before; }))
                return failed("the button did not follow the row's selection");
        }
        kotest::Click(window, kButtonX, d.buttonY);
        const Window dialog = watch.WaitShown([&] { return Ended(manager); });
        dialog_ = dialog ? std::to_string(dialog) : "";
        return dialog ? "" : failed("no dialog after the button's click");
    }
    std::string dialog_;
};

// Ended while each dialog that calls the key is open, many times: whatever
// the program's threads do at that moment (one is in the call to the key and
// its prompt), it ends with the status of a lost display, having logged the
// loss once, and nothing it started stays behind (the dialog's server ends
// with its display too).
TEST_P(DisplayLossE2e, EndsWithItsDisplayWhileADialogIsOpen)
{
    const KeyDialog &d = GetParam();
    // What the program started is handed to this process when it ends, so
    // that it can be waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto ring = OwnRing();
    ASSERT_NE(ring, nullptr);
    PlugGm("KOGMXL01",
           IssuedCert("Alice Example", "KoOrvex Test CA", "20260115120000Z", "20360115120000Z"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::set<pid_t> own = kotest::ChildPids();
        auto display = std::make_unique<kotest::XvfbDisplay>();
        ASSERT_TRUE(display->Ready()) << display->Why();
        // A client of the X server throughout: one whose last client leaves
        // starts anew, and drops a client that connects meanwhile.
        auto watch = std::make_unique<kotest::WindowWatch>();
        const pid_t manager = Launch();
        const std::string window = WindowOf(manager);
        ASSERT_FALSE(window.empty())
            << (Ended(manager) ? "ended with " + std::to_string(Exited(manager))
                               : "no window, running");
        if (round == 0)
            kotest::Capture(window, std::string(KO_TEST_ARTIFACTS) + "/display_loss_main_window_" +
                                        d.name + ".ppm");
        ASSERT_EQ(OpenDialog(*watch, manager, window, d, *ring), "");
        if (round == 0) {
            Await([&] { return kotest::Drawn(dialog_); });
            kotest::Capture(dialog_, std::string(KO_TEST_ARTIFACTS) + "/display_loss_dialog_" +
                                         d.name + ".ppm");
        }
        watch.reset();
        display.reset(); // the X server ends
        EXPECT_EQ(Exited(manager), kDisplayLostStatus);
        const char *const lost = "KoKeyManager lost its display, quit";
        const std::vector<tagBlkLogItem> log = ring->Of(manager, lost);
        EXPECT_EQ(nodisplay::Lines(log, lost), 1);
        EXPECT_EQ(nodisplay::Lines(log, "could not open its display"), 0);
        // Everything the program started that is still there (now this
        // process's child) ends by itself.
        for (;;) {
            std::set<pid_t> left;
            for (pid_t p : kotest::ChildPids())
                if (!own.count(p))
                    left.insert(p);
            if (left.empty())
                break;
            for (pid_t p : left) {
                const std::string exe = kotest::ExeOf(static_cast<u32>(p));
                if (!kotest::WaitExit(p, 60000)) {
                    ADD_FAILURE() << "left behind: " << p << " " << exe;
                    kotest::EndProcess(p);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeyDialogs, DisplayLossE2e, ::testing::ValuesIn(kKeyDialogs),
                         [](const auto &info) { return std::string(info.param.name); });

// The session's prompt server runs in an IPC namespace of its own (a
// sandbox that keeps the user's runtime directory), where no dialog of this
// program's can reach it: "Verify PIN" is answered by a window of the
// program's own that tells the user so, and why (how long that took is
// kept as the test's property "told_after_ms").
TEST_F(ProgramE2e, VerifyPinWithItsServerOutOfReachTellsTheUserWhy)
{
    KO_REQUIRE_NAMESPACE(kotest::Namespace::Ipc);
    PlugGm("KOGMNS01", {});
    const auto ring = OwnRing();
    ASSERT_NE(ring, nullptr);
    kotest::ScriptServer sandboxed(kotest::MainSessionName(kProductId), {"pin:" + kUserPin}, "",
                                   kotest::UnshareInto(kotest::Namespace::Ipc));
    ASSERT_TRUE(sandboxed.Ready()) << sandboxed.Why();
    const std::string title = NoticeTitle();
    ASSERT_FALSE(title.empty());

    const pid_t manager = Launch();
    const std::string window = WindowOf(manager);
    ASSERT_FALSE(window.empty());
    // The key's row is selected once it is shown (the buttons follow it).
    ASSERT_TRUE(Await([&] { return Shows(window, kTreeX, kRowY[0] - 6, kTreeWidth, 12); }));
    const auto clicked = std::chrono::steady_clock::now();
    kotest::Click(window, kButtonX, kKeyDialogs[0].buttonY);
    const std::string notice = WindowOf(manager, 60000, title);
    const auto took = std::chrono::steady_clock::now() - clicked;
    ASSERT_FALSE(notice.empty()) << "the user was told nothing";
    RecordProperty(
        "told_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(Await([&] { return kotest::Drawn(notice); }));
    kotest::Capture(notice, std::string(KO_TEST_ARTIFACTS) + "/no_prompt_window_notice.ppm");
    // The reason it gives is the one that holds.
    const std::vector<tagBlkLogItem> log = ring->Of(manager);
    EXPECT_EQ(nodisplay::Lines(log, "its server runs in another IPC namespace"), 1);
}

// A dialog of "Verify PIN" on the screen when something befalls it: what
// the user's prompt server answers to the requests in their order (the
// last one is on the screen, until it is ended), how many clicks of the
// button it takes (each once the last one's action is over), the command
// of the request on the screen and, for a message, its code; then the key
// is pulled, or the prompt server ends.
struct UpDialog {
    const char *name;
    std::vector<std::string> answers;
    int clicks;
    u32 command;
    u32 code;
    bool pullKey;
};
std::ostream &operator<<(std::ostream &os, const UpDialog &d) { return os << d.name; }

const UpDialog kUpDialogs[] = {
    {"key_pulled_at_the_pin_dialog", {"hang"}, 1, UI_CMD_VERIFY_PIN, 0, true},
    // The PIN verified once is not asked again: only the success message.
    {"key_pulled_at_the_success_message",
     {"pin:" + kUserPin, "button:1", "hang"},
     2,
     UI_CMD_MESSAGE,
     0,
     true},
    // An answer the middleware cannot take (a PIN longer than its field)
    // ends the dialog with the UI failure, which the server is asked to
    // show, and shows ("UI error!"): then it ends while that is up.
    {"server_ended_at_its_own_ui_error",
     {"pin:" + std::string(40, '7'), "hang"},
     1,
     UI_CMD_MESSAGE,
     0xE060300A,
     false},
};

class UpDialogE2e : public ProgramE2e, public ::testing::WithParamInterface<UpDialog> {};

// A dialog that ends for any reason but that no dialog can be shown (the
// key pulled ends it as cancelled; a server that shows its own error has
// told the user) brings no window of the program's own: once the action is
// over, the main window is the program's only one, a pulled key's row has
// gone, and closing the window ends the program with 0.
TEST_P(UpDialogE2e, BringsNoNoticeAndTheWindowCloses)
{
    const UpDialog &d = GetParam();
    const auto ring = OwnRing();
    ASSERT_NE(ring, nullptr);
    PlugGm("KOGMUP01", {});
    kotest::DumpFiles dumps(d.name);
    kotest::ScriptServer server(kotest::MainSessionName(kProductId), d.answers, dumps.Prefix());
    ASSERT_TRUE(server.Ready()) << server.Why();
    const pid_t manager = Launch();
    const std::string window = WindowOf(manager);
    ASSERT_FALSE(window.empty());
    const auto onlyMain = [&] { return OnlyWindow(manager, window); };
    const auto keyRow = [&] { return Shows(window, kTreeX, kRowY[0] - 6, kTreeWidth, 12); };
    ASSERT_TRUE(Await(keyRow));
    const int up = static_cast<int>(d.answers.size()) - 1;
    for (int click = 0; click < d.clicks; ++click) {
        // The busy window the last click brought up has gone.
        ASSERT_TRUE(Await(onlyMain));
        kotest::Click(window, kButtonX, kKeyDialogs[0].buttonY);
        ASSERT_TRUE(Await(
            [&] { return access(dumps.Of(click == d.clicks - 1 ? up : 0).c_str(), F_OK) == 0; }));
    }
    // The request on the screen is the one meant.
    std::vector<u8> request(UI_BLOCK_SIZE);
    FILE *f = fopen(dumps.Of(up).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(request.data(), 1, request.size(), f), request.size());
    fclose(f);
    const tagBlkUiParam *block = reinterpret_cast<const tagBlkUiParam *>(request.data());
    EXPECT_EQ(block->blkHeader.enUiCmdType, d.command);
    if (d.code) {
        EXPECT_EQ(block->unUiData.blkMsg.u4MsgId, d.code);
    }
    if (d.pullKey) {
        ASSERT_TRUE(Ok("unplug serial=KOGMUP01"));
    } else {
        server.Kill();
    }
    EXPECT_TRUE(Await(onlyMain)) << "a window besides the main one stays";
    if (d.pullKey) {
        EXPECT_TRUE(Await([&] { return !keyRow(); })) << "the pulled key is still listed";
    }
    kotest::WindowWatch watch;
    watch.Close(static_cast<Window>(std::stoul(window)));
    EXPECT_EQ(Exited(manager), 0);
    const std::vector<tagBlkLogItem> log = ring->Of(manager, kLastLine);
    EXPECT_EQ(nodisplay::Lines(log, kNoticeLine), 0);
}

INSTANTIATE_TEST_SUITE_P(VerifyPin, UpDialogE2e, ::testing::ValuesIn(kUpDialogs),
                         [](const auto &info) { return std::string(info.param.name); });

// The processes below a process, its children's children among them.
std::vector<kotest::ChildProcess> Descendants(pid_t root)
{
    std::vector<kotest::ChildProcess> all = kotest::ChildrenOf(root);
    for (size_t i = 0; i < all.size(); ++i)
        for (const kotest::ChildProcess &c : kotest::ChildrenOf(all[i].pid))
            all.push_back(c);
    return all;
}

// The program's X server answers no client that connects after its start,
// so the KoPromptUI started for "Verify PIN" starts and never serves: the
// user is told so in a window of the program's own once the start's
// attempts are over (ten main-session and ten interaction attempts, 500 ms
// apart: the time taken grows with the machine's load, and is the test's
// property "told_after_ms"), and once; the server started for it is not
// left running (what the program leaves is this process's, which is its
// subreaper).
TEST_F(ProgramE2e, APromptServerThatNeverServesIsToldOnceAndEnded)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::set<pid_t> own = kotest::ChildPids();
    PlugGm("KOGMNA01", {});
    const auto ring = OwnRing();
    ASSERT_NE(ring, nullptr);
    const std::string title = NoticeTitle();
    ASSERT_FALSE(title.empty());
    kotest::StallingDisplay display;
    ASSERT_FALSE(display.Name().empty());
    const pid_t manager = Launch("", "", display.Name());
    const std::string window = WindowOf(manager);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(Await([&] { return Shows(window, kTreeX, kRowY[0] - 6, kTreeWidth, 12); }));
    ASSERT_TRUE(display.Stall());
    const auto clicked = std::chrono::steady_clock::now();
    kotest::Click(window, kButtonX, kKeyDialogs[0].buttonY);
    const std::string notice = WindowOf(manager, 120000, title);
    const auto took = std::chrono::steady_clock::now() - clicked;
    ASSERT_FALSE(notice.empty()) << "the user was told nothing";
    RecordProperty(
        "told_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const auto servers = [&] {
        std::vector<pid_t> found;
        for (const kotest::ChildProcess &c : Descendants(getpid()))
            if (!own.count(c.pid) && c.state != 'Z' &&
                kotest::ExeOf(static_cast<u32>(c.pid)) == KO_TEST_BIN "/KoPromptUI")
                found.push_back(c.pid);
        return found;
    };
    const std::vector<pid_t> left = servers();
    EXPECT_TRUE(left.empty()) << left.size() << " server(s) left running";
    for (pid_t p : left)
        kotest::EndProcess(p);
    // Told once: with the notice closed the program has no other window,
    // and ends as it should when its main window is closed.
    kotest::WindowWatch watch;
    watch.Close(static_cast<Window>(std::stoul(notice)));
    EXPECT_TRUE(Await([&] { return OnlyWindow(manager, window); }));
    watch.Close(static_cast<Window>(std::stoul(window)));
    EXPECT_EQ(Exited(manager), 0);
    const std::vector<tagBlkLogItem> log = ring->Of(manager, kLastLine);
    EXPECT_EQ(nodisplay::Lines(log, kNoticeLine), 1);
    EXPECT_EQ(nodisplay::Lines(log, "no server answers"), 1);
    // Told once the last of the attempts had failed, not before.
    const auto first = [&](const char *text) {
        return std::find_if(log.begin(), log.end(), [&](const tagBlkLogItem &r) {
            return strstr(r.szText, text) != nullptr;
        });
    };
    const auto lastAttempt = first("Connect server(0 time(s) to retry), UI server is NOT");
    EXPECT_NE(lastAttempt, log.end());
    EXPECT_LT(lastAttempt, first(kNoticeLine));
}

} // namespace
} // namespace mgrtest
