// The real KoPromptUI and its X server: started where no display can be
// opened it says so on standard error and in the log and ends with the
// status of a lost display; its X server going away ends it at once, the
// loss logged once however many of its threads find it at the same moment
// (the watch on the connection, the loop of a dialog on the screen).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "display_loss.h"
#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "log_ring_consumer.h"
#include "ui_test_support.h"
#include "without_display.h"
#include "xvfb_display.h"

namespace {

// How long a program that should end is given: ample room for a loaded
// machine; one that ends as it should ends long before.
constexpr int kEndBoundMs = 120 * 1000;

// The build's KoPromptUI started as a client starts it, on the display of
// the environment; its standard error goes to the file given.
pid_t StartProgram(const std::string &mainName, const std::string &errFile)
{
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0)
        return -1;
    const pid_t pid = kotest::StartPromptUi(mainName, err);
    close(err);
    return pid;
}

// The threads that wrote the records holding the text, for a failure's
// message.
std::string Writers(const std::vector<tagBlkLogItem> &records, const char *text)
{
    std::string out = "written by threads";
    for (const tagBlkLogItem &r : records)
        if (strstr(r.szText, text))
            out += " " + std::to_string(r.u4ThreadId);
    return out;
}

// The exit status of a process that ended, or -1.
int ExitStatus(pid_t pid)
{
    int status = 0;
    if (!kotest::WaitExit(pid, kEndBoundMs, &status)) {
        kotest::EndProcess(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class UiDisplayLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.Ready());
        ring_ = std::make_unique<kotest::RingConsumer>(kotest::RingConsumer::Keep::Everyone);
        ASSERT_TRUE(ring_->Connected());
        const char *d = getenv("DISPLAY");
        hadDisplay_ = d != nullptr;
        display_ = d ? d : "";
    }
    void TearDown() override
    {
        if (hadDisplay_)
            setenv("DISPLAY", display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        unlink(errFile_.c_str());
        ring_.reset();
    }
    // What the programs log goes to a ring of the test's own, which it reads.
    kotest::OwnRuntimeDir runtime_{"/tmp", kotest::OwnRuntimeDir::Ring::Own};
    std::unique_ptr<kotest::RingConsumer> ring_;
    const std::string errFile_ = "/tmp/ko-ui-stderr-" + std::to_string(getpid());
    bool hadDisplay_ = false;
    std::string display_;
};

// Without DISPLAY, or with one no X server answers: the one line the user
// of a terminal sees, the log's account, and the status of a lost display
// (so that a client's dialog fails as when the display went).
TEST_F(UiDisplayLoss, WithoutADisplayItSaysSoAndEnds)
{
    nodisplay::ExpectEndsWithoutADisplay(
        "KoPromptUI", "UI server could not open its display, not started", errFile_, *ring_,
        [&] {
            return StartProgram(kotest::MainSessionName(kotest::UniqueProductId(0x60)), errFile_);
        },
        ExitStatus);
}

// The X server ends, round after round, while the server waits for a client
// and while it shows a dialog: the program ends with the status of a lost
// display and has logged the loss exactly once.
TEST_F(UiDisplayLoss, ItsDisplayLossIsLoggedOnce)
{
    const u32 id = kotest::UniqueProductId(0x61);
    const std::string name = kotest::MainSessionName(id);
    UiMidwareInit(0, id, nullptr);
    for (int round = 0; round < 40; ++round) {
        const bool dialog = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (dialog ? ", a dialog shown" : ", idle"));
        auto xvfb = std::make_unique<kotest::XvfbDisplay>();
        ASSERT_TRUE(xvfb->Ready()) << xvfb->Why();
        const pid_t server = StartProgram(name, errFile_);
        ASSERT_GT(server, 0);
        if (kotest::WaitServerPid(name) != static_cast<u32>(server)) {
            kotest::EndProcess(server);
            FAIL() << "the server did not answer";
        }
        tagBlkUiParam *block = nullptr;
        if (dialog) {
            kotest::WindowWatch watch;
            BlkTokenUiCfgTag cfg = kotest::Cfg(1);
            u8 body[UI_BODY_SIZE] = {};
            u32 rv = UiConfirmBegin(&cfg, body, &block);
            if (rv == KO_R_OK)
                rv = UiConfirmUpdate(block, body);
            EXPECT_EQ(rv, KO_R_OK);
            EXPECT_NE(watch.WaitShown([&] { return rv != KO_R_OK; }), 0u) << "no dialog";
        }
        xvfb.reset(); // the X server ends
        EXPECT_EQ(ExitStatus(server), kDisplayLostStatus);
        if (block)
            UiConfirmEnd(&block);
        const char *const lost = "UI server lost its display, quit";
        const std::vector<tagBlkLogItem> log = ring_->Of(server, lost);
        EXPECT_EQ(nodisplay::Lines(log, lost), 1) << Writers(log, lost);
    }
    UiMidwareFinal();
}

} // namespace
