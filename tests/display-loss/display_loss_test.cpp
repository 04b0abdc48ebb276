// Many threads of a program find its display gone at the same moment: the
// loss is logged once, and the program ends at once with the status of a
// lost display. Before, each thread that got to log before the first one
// ended the program logged it again.
#include <gtest/gtest.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "display_loss.h"
#include "log_ring_consumer.h"
#include "log_ring_setup.h"

extern char **environ;

namespace {

// The end of a started program: its wait status, or -1 when it still runs
// after the bound (which only keeps a hung build from hanging the suite;
// the program is killed then).
int WaitStatus(pid_t pid, int boundMs = 120000)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p = {fd, POLLIN, 0};
    if (fd >= 0 && poll(&p, 1, boundMs) != 1)
        kill(pid, SIGKILL);
    if (fd >= 0)
        close(fd);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        return -1;
    return status;
}

// The test's own runtime directory, with a log ring that only this test
// reads: the race program logs there.
class DisplayLossRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/ko-loss-run-XXXXXX"; // 0700, as a runtime directory must be
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_TRUE(kotest::MakeLogRing(dir_));
        const char *given = getenv("XDG_RUNTIME_DIR");
        saved_ = given ? given : "";
        had_ = given != nullptr;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ring_ = std::make_unique<kotest::RingConsumer>(kotest::RingConsumer::Keep::Everyone);
        ASSERT_TRUE(ring_->Connected());
    }
    void TearDown() override
    {
        ring_.reset();
        if (had_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        if (!dir_.empty())
            nftw(
                dir_.c_str(),
                [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    std::string dir_, saved_;
    bool had_ = false;
    std::unique_ptr<kotest::RingConsumer> ring_;
};

TEST_F(DisplayLossRace, ThreadsFindingTheLossTogetherLogItOnce)
{
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        char *argv[] = {const_cast<char *>(KO_TEST_DISPLAY_LOSS_RACE), const_cast<char *>("8"),
                        nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        const int status = WaitStatus(pid);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kDisplayLostStatus)
            << "wait status " << status;
        const char *const lost = "race lost its display, quit";
        int lines = 0;
        for (const tagBlkLogItem &r : ring_->Of(pid, lost))
            lines += strstr(r.szText, lost) != nullptr;
        EXPECT_EQ(lines, 1);
    }
}

} // namespace
