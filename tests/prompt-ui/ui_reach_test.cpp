// New client processes reaching the prompt server that earlier processes
// started, on a loaded machine: processes start, ask for a window and end,
// round after round, while the earlier server lives on, has objects nobody
// sees any more (its runtime directory was removed and made anew under the
// same name), or ends (its X server went). None may fail to get the window.
// The runtime directory is in memory, as a login session's is, and on disk,
// where a directory made anew can look like the one before it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "cpu_load.h"
#include "disk_temp_dir.h"
#include "ko/slot.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

constexpr int kClientsPerRound = 3;

// What became of the earlier server before a round's clients start.
enum class Earlier { LivesOn, DirectoryMadeAnew, DisplayGone };

const Earlier kRoundsInTurn[] = {
    Earlier::LivesOn,           Earlier::DirectoryMadeAnew, Earlier::LivesOn, Earlier::DisplayGone,
    Earlier::DirectoryMadeAnew, Earlier::DisplayGone,       Earlier::LivesOn};

const char *NameOf(Earlier e)
{
    switch (e) {
    case Earlier::LivesOn:
        return "the earlier server lives on";
    case Earlier::DirectoryMadeAnew:
        return "the runtime directory was made anew";
    case Earlier::DisplayGone:
        return "the earlier server's X server went";
    }
    return "";
}

// A client process (ui_dialog_client): starts, asks for one window and ends.
pid_t StartClient(u32 productId)
{
    char id[16];
    snprintf(id, sizeof id, "%X", productId);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        execl(KO_TEST_DIALOG_CLIENT, "ui_dialog_client", id, (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// Where the runtime directory lies.
enum class Place { Memory, Disk };

std::string BaseOf(Place p) { return p == Place::Memory ? "/dev/shm" : kotest::DiskTempBase(); }

class UiReach : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override
    {
        if (BaseOf(GetParam()).empty())
            GTEST_SKIP() << KO_TEST_DISK_DIR << " is not on disk";
        ASSERT_TRUE(load_.Ready());
        ASSERT_TRUE(runtime_.Ready());
        ASSERT_TRUE(NewDisplay());
    }
    void TearDown() override
    {
        // The servers the clients started, by the pids they reported.
        for (u32 pid : servers_)
            if (kotest::ExeOf(pid) == KO_TEST_PROMPT_UI)
                kotest::EndProcess(static_cast<pid_t>(pid));
    }
    // An X server for the next clients; the one before goes.
    bool NewDisplay()
    {
        auto next = std::make_unique<kotest::XvfbDisplay>();
        if (!next->Ready())
            return false;
        const std::string display = getenv("DISPLAY");
        xvfb_ = std::move(next); // ends the one before, and unsets DISPLAY
        setenv("DISPLAY", display.c_str(), 1);
        return true;
    }
    void NoteServer()
    {
        if (const u32 pid = kotest::ServerPidOf(name_))
            servers_.insert(pid);
    }

    kotest::TwoLoadedCpus load_;
    kotest::OwnRuntimeDir runtime_{BaseOf(GetParam())};
    std::unique_ptr<kotest::XvfbDisplay> xvfb_;
    const u32 productId_ = kotest::UniqueProductId(0x70);
    const std::string name_ = kotest::MainSessionName(productId_);
    std::set<u32> servers_;
};

TEST_P(UiReach, ClientsComingAndGoingAlwaysGetTheirWindow)
{
    for (Earlier earlier : kRoundsInTurn) {
        SCOPED_TRACE(NameOf(earlier));
        NoteServer();
        if (earlier == Earlier::DirectoryMadeAnew) {
            ASSERT_TRUE(runtime_.MakeAnew());
        }
        if (earlier == Earlier::DisplayGone) {
            ASSERT_TRUE(NewDisplay());
        }
        std::vector<pid_t> clients;
        for (int i = 0; i < kClientsPerRound; ++i)
            clients.push_back(StartClient(productId_));
        for (pid_t client : clients) {
            int status = 0;
            ASSERT_EQ(waitpid(client, &status, 0), client);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_NE(WEXITSTATUS(status), 1) << "the UI failure code 0xE060300A";
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
    NoteServer();
}

INSTANTIATE_TEST_SUITE_P(RuntimeDirectory, UiReach, ::testing::Values(Place::Memory, Place::Disk),
                         [](const ::testing::TestParamInfo<Place> &info) {
                             return info.param == Place::Memory ? "InMemory" : "OnDisk";
                         });

} // namespace
