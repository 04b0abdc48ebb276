// Children forked while other threads of the parent attach runtime copies
// to the process's registry record and detach them. Built without the
// sanitizers (tests/runtime/CMakeLists.txt): a child forked while another
// thread allocates could wait for ever on the sanitizers' allocator locks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry_record.h"

#include "ko/runtime.h"
#include "../../../src/runtime/ipc/ipc_internal.h"

namespace {

// The file of this process's record.
bool OwnRecord(struct stat *file)
{
    char exe[256] = {};
    GetExecutableName(exe, sizeof exe);
    return kotest::OwnRecordFile(exe, file);
}

// Attaches a copy and detaches it again, over and over, until told to stop;
// counts what went wrong. The test process's own copy stays attached, so
// each attachment finds its table and none removes the record.
void AttachAndDetach(const std::atomic<bool> &stop, std::atomic<u32> &faults)
{
    alignas(8) char candidate[64] = {};
    while (!stop.load(std::memory_order_relaxed)) {
        BlkSHDataTag *registry = nullptr;
        const BlkSHFileDataTag *table =
            SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(candidate), &registry);
        u8 last = 1;
        if (!table || table == reinterpret_cast<BlkSHFileDataTag *>(candidate) ||
            SHDataDeinit(registry, &last) != 0 || last != 0)
            ++faults;
    }
}

} // namespace

// A child closes its copies of the descriptors that hold the parent's
// record locks, exactly those: none that a thread of the parent closed
// just before the fork, whose number the forking thread may have been given
// again (here, for the pipe it makes right before each fork), and none left
// open, however many attachments there are at once.
TEST(ForkedRegistry, AChildClosesOnlyItsCopiesOfTheRecordLocks)
{
    constexpr int kAttachers = 4; // with the process's own, more than four at once
    constexpr int kForks = 4000;
    struct stat record;
    ASSERT_TRUE(OwnRecord(&record));
    ASSERT_EQ(kotest::DescriptorsOf(record), 1) << "the process's own copy";
    std::atomic<bool> stop{false};
    std::atomic<u32> faults{0};
    std::vector<std::thread> attachers;
    for (int i = 0; i < kAttachers; ++i)
        attachers.emplace_back(AttachAndDetach, std::cref(stop), std::ref(faults));
    int lostPipe = 0, keptLocks = 0, otherEnd = 0;
    for (int round = 0; round < kForks; ++round) {
        int p[2];
        if (pipe(p) != 0) {
            ADD_FAILURE() << "no pipe";
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            char c = 'x';
            const bool piped = write(p[1], &c, 1) == 1 && read(p[0], &c, 1) == 1;
            _exit(!piped ? 1 : kotest::DescriptorsOf(record) != 0 ? 2 : 0);
        }
        close(p[0]);
        close(p[1]);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "not forked, or not waited for";
            break;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        lostPipe += code == 1;
        keptLocks += code == 2;
        otherEnd += code != 0 && code != 1 && code != 2;
    }
    stop = true;
    for (auto &t : attachers)
        t.join();
    EXPECT_EQ(lostPipe, 0) << "children whose own pipe was closed, of " << kForks;
    EXPECT_EQ(keptLocks, 0) << "children that kept a copy of a record lock, of " << kForks;
    EXPECT_EQ(otherEnd, 0);
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(kotest::DescriptorsOf(record), 1) << "every detached copy's closed";
}
