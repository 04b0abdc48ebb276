// The harness starts a private daemon and leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixture.h"

namespace simkey::test {
namespace {

// True once the process is gone (or a zombie nobody reaps in a container).
bool Gone(pid_t pid, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string a, b, state;
        // The fields are the pid, the name in brackets and the state. A process that is gone has
        // no such file, so the read fails, which counts as gone too.
        if (!(stat >> a >> b >> state) || state == "Z")
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Harness, StopEndsTheDaemonAndRemovesItsDirectory)
{
    Harness sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    pid_t pid = sim.pid();
    // Copied, because Stop() clears the harness's own pid and paths.
    std::string dir = sim.dir();
    EXPECT_EQ(sim.ctl().Command("ping"), "ok pong");
    EXPECT_STREQ(std::getenv("SIMKEY_SOCKET"), sim.socket_path().c_str());
    std::ofstream(dir + "/events") << "a test's file"; // goes with the directory
    sim.Stop();
    EXPECT_TRUE(Gone(pid, 1000));
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(std::getenv("SIMKEY_SOCKET"), nullptr);
}

// Sets TMPDIR while it lives.
class TmpdirAs {
public:
    // Keeps whether TMPDIR was set apart from its value, so that an unset variable is unset again
    // and not left empty.
    explicit TmpdirAs(const std::string &dir)
    {
        const char *old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        // Copied before setenv, which may make the old pointer invalid.
        old_ = old ? old : "";
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirAs() { had_ ? (void)::setenv("TMPDIR", old_.c_str(), 1) : (void)::unsetenv("TMPDIR"); }

private:
    bool had_;
    std::string old_;
};

// The daemon's directory is under TMPDIR, or under /tmp when a socket's
// path under TMPDIR would be too long; private either way.
TEST(Harness, SocketDirectoryFitsWhateverTheTmpdir)
{
    char made[] = "/tmp/ko-simkey-tmpdir-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string top = made;
    std::string deep = top;
    // mkdir makes one level at a time. With a 108-byte sun_path, the 28 characters of top grow by
    // 20 a round and reach 108 after four, so no socket path below can fit.
    while (deep.size() < sizeof(sockaddr_un{}.sun_path)) {
        deep += "/long-directory-name";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const struct {
        std::string tmpdir, parent;
    } cases[] = {{top, top}, {deep, "/tmp"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpdir);
        // Declared before the harness, so TMPDIR is restored only after the harness is gone.
        TmpdirAs tmpdir(c.tmpdir);
        Harness sim;
        ASSERT_TRUE(sim.Start()) << sim.error();
        EXPECT_EQ(sim.dir().substr(0, c.parent.size() + 1), c.parent + "/");
        // No further slash: the directory lies directly under the expected parent.
        EXPECT_EQ(sim.dir().find('/', c.parent.size() + 1), std::string::npos);
        struct stat st;
        ASSERT_EQ(::stat(sim.dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(sim.ctl().Command("ping"), "ok pong");
        const std::string dir = sim.dir();
        sim.Stop();
        EXPECT_FALSE(Exists(dir));
    }
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

TEST(Harness, DaemonEndsWhenItsSocketDisappears)
{
    Harness sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    ASSERT_EQ(::unlink(sim.socket_path().c_str()), 0);
    int status = 0;
    pid_t pid = sim.pid();
    bool ended = false;
    // The daemon looks every 200 ms; the bound only keeps it from hanging.
    for (int i = 0; i < 3000 && !ended; ++i) {
        // The daemon is a child of this process, so waitpid both notices its end and reaps it. The
        // loop gives up after about 30 s.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    // The process is reaped already; WaitExit() takes ECHILD as ended, and only the clean-up of
    // the directory and the variable is left.
    sim.Stop();
}

TEST(Harness, DaemonEndsWithTheProcessThatStartedIt)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The harness has to live in a process that can die, so a child starts the daemon and sends
    // its pid back through the pipe.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process that dies without stopping its daemon.
        Harness sim;
        pid_t pid = sim.Start() ? sim.pid() : -1;
        // _exit runs no destructors, so ~Harness() does not stop the daemon and its end must come
        // from losing its parent.
        if (::write(fds[1], &pid, sizeof pid) != sizeof pid)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t daemon = -1;
    ASSERT_EQ(::read(fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(fds[0]);
    int status;
    ::waitpid(child, &status, 0);
    // The child sends -1 when the daemon did not start.
    ASSERT_GT(daemon, 0);
    // The daemon was the child's, not ours, so waitpid cannot be used and /proc is asked instead.
    EXPECT_TRUE(Gone(daemon, 2000));
}

TEST(Harness, ControlToolSpeaksToTheDaemon)
{
    Harness sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    const char *tool = std::getenv("SIMKEYCTL");
    if (!tool)
        tool = SIMKEY_DEFAULT_BIN_DIR "/simkeyctl";
    // Returns what the tool wrote to its standard output and puts its exit status in rc, or -1 if
    // it could not be run. No socket is passed on the command line; the tool inherits
    // SIMKEY_SOCKET from Start().
    auto run = [&](const std::string &args, int &rc) {
        std::string out;
        FILE *p = ::popen((std::string(tool) + " " + args).c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p))
            out += buf;
        rc = p ? WEXITSTATUS(::pclose(p)) : -1;
        return out;
    };
    int rc = -1;
    EXPECT_EQ(run("plug pid=2100 serial=K9", rc).substr(0, 3), "ok ");
    EXPECT_EQ(rc, 0);
    // Plugging the same serial twice is refused: the reason is printed on standard output and the
    // exit status is 1.
    EXPECT_EQ(run("plug pid=2100 serial=K9", rc), "err key K9 is plugged already\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(run("frobnicate", rc), "err unknown command frobnicate\n");
    // The key plugged by the tool shows up through the harness's own client, so both speak to the
    // same daemon.
    EXPECT_EQ(sim.ctl().StatusValue("K9", "plugged"), 1);
    char reply[64];
    EXPECT_EQ(simkey_command(sim.socket_path().c_str(), "unplug serial=K9", reply, sizeof reply),
              0);
    // With no socket at the path the call itself fails with -1, unlike the 0 above.
    EXPECT_EQ(simkey_command("/nonexistent/simkey.sock", "ping", reply, sizeof reply), -1);
}

// Plugs a key in its set-up without looking whether the daemon started.
class PlugsInSetUp : public SimkeyTest {
protected:
    void SetUp() override
    {
        SimkeyTest::SetUp();
        // Reached even when Start() failed: ctl() then gives the unreachable client, so this call
        // has an object to work on and no null pointer is followed.
        plugged_ = ctl().Plug("K1", 0x2100);
    }
    bool plugged_ = false;
};

TEST_F(PlugsInSetUp, BodyRunsOnceTheDaemonRuns)
{
    // The test below searches the output for this text to tell whether the body ran; change both
    // together.
    std::puts("the body runs");
    EXPECT_TRUE(plugged_);
}

// The test above where its daemon cannot start fails with the reason: no
// crash, and its body does not run.
TEST(Harness, ATestWhoseDaemonCannotStartFailsWithTheReason)
{
    char exe[4096];
    // readlink adds no terminating zero, so one byte is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    // Two different failures of Start(): no directory can be made, and the daemon ends before it
    // sends its ready byte.
    const struct {
        const char *env, *reason;
    } cases[] = {
        {"TMPDIR=/nonexistent", "cannot make a directory /nonexistent/simkey-"},
        {"SIMKEYD=/bin/false", "/bin/false ended before it listened on "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        // Runs this same test program again, limited to the one test, so that its expected failure
        // stays in another process. Standard error is joined in because the reason may appear
        // there.
        const std::string cmd = std::string("env ") + c.env + " " + exe +
                                " --gtest_filter=PlugsInSetUp.BodyRunsOnceTheDaemonRuns 2>&1";
        std::string out;
        FILE *p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        const int status = ::pclose(p);
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("[  FAILED  ] PlugsInSetUp.BodyRunsOnceTheDaemonRuns"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("the body runs"), std::string::npos) << out;
        // GoogleTest exits with 1 when a test fails; a crash would give another status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    }
}

} // namespace
} // namespace simkey::test
