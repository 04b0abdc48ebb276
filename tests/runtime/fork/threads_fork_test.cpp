// Worker threads in children forked while other threads of the parent start
// and join threads. Built without the sanitizers (tests/runtime/CMakeLists.txt):
// their allocator takes no locks around a fork, so a child forked while a
// thread of the parent allocates (every thread start and join does) could
// wait for ever on one of its locks; the C library's allocator takes its
// locks around a fork. Under the sanitizers such a fork is sound only while
// every other thread waits at a file lock (forked_child.h), which would
// leave nothing of the race this test is about.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"

#include "ko/runtime.h"

namespace {

// A started thread that waits until it is let go, then returns 5.
struct Slot {
    std::atomic<u32> go{0};
    // The thread's id while it waits and has not been let go, else 0.
    std::atomic<u64> waiting{0};
    u64 thread = 0;
};

u32 WaitForGo(void *arg)
{
    auto *slot = static_cast<Slot *>(arg);
    while (slot->go.load(std::memory_order_acquire) == 0)
        syscall(SYS_futex, reinterpret_cast<u32 *>(&slot->go), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
    return 5;
}

constexpr int kChurners = 4;
constexpr int kKept = 16;
Slot g_slots[kChurners][kKept];

// Starts threads and joins them, the oldest first, keeping kKept started
// and not yet joined, so that the record table grows and shrinks all the
// time, until told to stop. Counts what went wrong.
void Churn(Slot (&slots)[kKept], const std::atomic<bool> &stop, std::atomic<u32> &faults)
{
    auto letGoAndJoin = [&](Slot &s) {
        s.waiting.store(0, std::memory_order_seq_cst); // before it can end
        s.go.store(1, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<u32 *>(&s.go), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                0);
        u32 exitValue = 0;
        if (LinuxWaitThreadToExit(s.thread, &exitValue) != 0 || exitValue != 5)
            ++faults;
        s.thread = 0;
    };
    for (int next = 0; !stop.load(std::memory_order_relaxed); next = (next + 1) % kKept) {
        Slot &s = slots[next];
        if (s.thread != 0)
            letGoAndJoin(s);
        s.go.store(0, std::memory_order_relaxed);
        s.thread = LinuxBeginthreadex(WaitForGo, &s);
        if (s.thread == 0) {
            ++faults;
            continue;
        }
        s.waiting.store(s.thread, std::memory_order_seq_cst);
    }
    for (Slot &s : slots)
        if (s.thread != 0)
            letGoAndJoin(s);
}

// A child's steps. The parent's threads that were waiting at the fork are
// not the child's: none is judged running here. Then threads of the
// child's own each run their procedure, give their own exit value and are
// joined.
std::string ChildOwnsOnlyItsThreads()
{
    for (auto &slots : g_slots) {
        for (Slot &s : slots) {
            const u64 parents = s.waiting.load();
            if (parents != 0 && LinuxThreadIsRunning(parents) != 0)
                return "a thread of the parent is judged running in the child";
        }
    }
    constexpr int kThreads = 8;
    u64 threads[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = LinuxBeginthreadex(
            [](void *arg) -> u32 { return static_cast<u32>(reinterpret_cast<uintptr_t>(arg)); },
            reinterpret_cast<void *>(uintptr_t(i + 1)));
        if (threads[i] == 0)
            return "no thread";
    }
    for (int i = 0; i < kThreads; ++i) {
        u32 exitValue = 0;
        if (LinuxWaitThreadToExit(threads[i], &exitValue) != 0)
            return "not joined";
        if (exitValue != static_cast<u32>(i + 1))
            return "thread " + std::to_string(i) + " gave " + std::to_string(exitValue);
    }
    return "";
}

} // namespace

// Every thread start and join changes the process's record table. A child
// forked in the middle of such a change gets a table it can trust: none of
// its parent's records, whatever state they were in, and its own starts and
// joins work. Many forks, each while four threads of the parent start and
// join threads as fast as they can.
TEST(ForkedThreads, ChildForkedWhileOthersStartAndJoinHasATableOfItsOwn)
{
    std::atomic<bool> stop{false};
    std::atomic<u32> faults{0};
    std::vector<std::thread> churners;
    for (auto &slots : g_slots)
        churners.emplace_back(Churn, std::ref(slots), std::cref(stop), std::ref(faults));
    std::string failed;
    int round = 0;
    for (; round < 300 && failed.empty(); ++round) {
        kotest::ForkedChild child(ChildOwnsOnlyItsThreads);
        // A sound child ends in a moment; the bound only turns a child that
        // hangs on a broken table into a failure, with its stacks.
        failed = child.Report(std::chrono::seconds(60));
    }
    stop = true;
    for (auto &t : churners)
        t.join();
    EXPECT_EQ(failed, "") << "in round " << round;
    EXPECT_EQ(faults.load(), 0u);
}
