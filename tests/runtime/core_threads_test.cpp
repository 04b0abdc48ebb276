// Worker threads: cooperative stop, cancellation fallback and handle states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>

#include "forked_child.h"

#include "ko/runtime.h"

namespace {

struct Worker {
    BlkThreadTag *handle = nullptr; // filled by KoThreadBegin before the thread starts
    std::atomic<u32> setState{0xFFFFFFFFu};
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<int> loops{0};
};

u32 PollingProc(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    // The handle is usable at once: its thread id is there before we run.
    w->setState = KoThreadSetState(w->handle, KO_THREAD_RUNNING);
    w->started = true;
    while (!KoThreadShouldExit(w->handle)) {
        ++w->loops;
        KoOsSleep(10);
    }
    w->returned = true;
    return 7;
}

// Never polls: blocks in a read nobody answers (a cancellation point).
// No address-taken locals here: this GCC's AddressSanitizer leaves the stack
// redzones of frames removed by a cancellation poisoned and then trips over
// them when the thread exits.
int g_pipe[2];
char g_byte;
u32 BlockedProc(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    w->started = true;
    (void)read(g_pipe[0], &g_byte, 1);
    w->returned = true;
    return 0;
}

u32 ReturnProc(void *arg) { return static_cast<u32>(reinterpret_cast<uintptr_t>(arg)); }

} // namespace

TEST(CoreThreads, CooperativeStopIsPrompt)
{
    Worker w;
    ASSERT_EQ(KoThreadBegin(PollingProc, &w, &w.handle), 0u);
    BlkThreadTag *h = w.handle;
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->u8ThreadId, 0u);
    while (!w.started)
        KoOsSleep(1);
    EXPECT_EQ(w.setState, 0u);
    EXPECT_EQ(KoThreadGetState(h), KO_THREAD_RUNNING);

    const u64 start = KoOsGetTickCount64();
    EXPECT_EQ(KoThreadEnd(h), 0u);
    const u64 took = KoOsGetTickCount64() - start;
    EXPECT_TRUE(w.returned);
    EXPECT_LT(took, 1000u) << "a polling thread must not wait for the cancel fallback";
}

TEST(CoreThreads, NonPollingThreadIsCancelledAfterThirtyChecks)
{
    ASSERT_EQ(pipe(g_pipe), 0);
    Worker w;
    BlkThreadTag *h = nullptr;
    ASSERT_EQ(KoThreadBegin(BlockedProc, &w, &h), 0u);
    while (!w.started)
        KoOsSleep(1);
    const u64 start = KoOsGetTickCount64();
    EXPECT_EQ(KoThreadEnd(h), 0u);
    const u64 took = KoOsGetTickCount64() - start;
    EXPECT_FALSE(w.returned); // ended by cancellation, not by returning
    EXPECT_GE(took, 2800u);
    EXPECT_LT(took, 6000u);
    close(g_pipe[0]);
    close(g_pipe[1]);
}

TEST(CoreThreads, EndedThreadIsSeenAsNotRunning)
{
    const u64 t = LinuxBeginthreadex(ReturnProc, reinterpret_cast<void *>(uintptr_t{42}));
    ASSERT_NE(t, 0u);
    // The bound (about a minute) only keeps a thread that never ends from
    // hanging the suite.
    for (int i = 0; i < 30000 && LinuxThreadIsRunning(t); ++i)
        KoOsSleep(2);
    EXPECT_EQ(LinuxThreadIsRunning(t), 0u);
    u32 exitValue = 0;
    EXPECT_EQ(LinuxWaitThreadToExit(t, &exitValue), 0u);
    EXPECT_EQ(exitValue, 42u);
}

TEST(CoreThreads, HandleStatesAndArguments)
{
    BlkThreadTag *h = nullptr;
    EXPECT_EQ(KoThreadBegin(nullptr, nullptr, &h), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadBegin(ReturnProc, nullptr, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadEnd(nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadShouldExit(nullptr), 0u);
    EXPECT_EQ(KoThreadGetState(nullptr), 0u);
    EXPECT_EQ(KoThreadSetState(nullptr, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadCloseHandle(nullptr), KO_R_INVALID_ARG);
    BlkThreadTag empty = {};
    EXPECT_EQ(KoThreadEnd(&empty), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadSetState(&empty, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadCloseHandle(&empty), KO_R_INVALID_ARG);

    ASSERT_EQ(KoThreadBegin(ReturnProc, reinterpret_cast<void *>(uintptr_t{5}), &h), 0u);
    EXPECT_EQ(KoThreadSetState(h, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoThreadSetState(h, 0), KO_R_INVALID_ARG);
    for (u32 s : {1u, 2u, 3u}) {
        EXPECT_EQ(KoThreadSetState(h, s), 0u);
        EXPECT_EQ(KoThreadGetState(h), s);
    }
    EXPECT_EQ(KoThreadShouldExit(h), 0u);
    EXPECT_EQ(KoThreadSetState(h, 2), 0u);
    EXPECT_EQ(KoThreadShouldExit(h), 1u);

    // Closing the handle leaves the thread alone; join it ourselves.
    const u64 t = h->u8ThreadId;
    EXPECT_EQ(KoThreadCloseHandle(h), 0u);
    u32 exitValue = 0;
    EXPECT_EQ(LinuxWaitThreadToExit(t, &exitValue), 0u);
    EXPECT_EQ(exitValue, 5u);
}

static_assert(sizeof(BlkThreadTag) == 24, "thread handle layout");

// A forked child's threads are given the ids of the parent's threads again
// (their stacks are the child's to reuse): a thread of the child is judged by
// its own record, not by the one the parent's thread left under that id.
// The child starts threads until one gets that id, so that the case it
// checks is always the one it means.
TEST(CoreThreads, ThreadOfAForkedChildIsNotJudgedByTheParentsRecord)
{
    const u64 ended = LinuxBeginthreadex(ReturnProc, nullptr);
    ASSERT_NE(ended, 0u);
    // Ended, its record kept until it is joined (after the fork).
    for (int i = 0; i < 30000 && LinuxThreadIsRunning(ended); ++i)
        KoOsSleep(2);
    ASSERT_EQ(LinuxThreadIsRunning(ended), 0u);
    kotest::ForkedChild child([ended]() -> std::string {
        int gate[2];
        if (pipe(gate) != 0)
            return "no pipe";
        g_pipe[0] = gate[0];
        // Every thread blocks until the gate closes, so none gives its stack
        // back before the one with the parent's id is found.
        constexpr int kMostThreads = 64;
        Worker workers[kMostThreads];
        u64 threads[kMostThreads] = {};
        int started = 0;
        std::string failed = "no thread of the child got the parent's thread id";
        while (started < kMostThreads) {
            const u64 t = LinuxBeginthreadex(BlockedProc, &workers[started]);
            if (t == 0) {
                failed = "no thread";
                break;
            }
            threads[started++] = t;
            if (t == ended) {
                failed = LinuxThreadIsRunning(t) == 1
                             ? ""
                             : "a thread of the child blocked in a read is judged ended";
                break;
            }
        }
        close(gate[1]);
        for (int i = 0; i < started; ++i) {
            u32 exitValue = 1;
            if (LinuxWaitThreadToExit(threads[i], &exitValue) != 0 || exitValue != 0)
                failed += "; not joined";
        }
        return failed;
    });
    EXPECT_EQ(child.Report(), "");
    EXPECT_EQ(LinuxWaitThreadToExit(ended, nullptr), 0u);
}

namespace {

// Waits for an event that must come; the bound only keeps a fault from
// hanging the suite.
template <typename Predicate>
bool Eventually(Predicate done)
{
    const u64 giveUp = KoOsGetTickCount64() + 120000;
    while (!done()) {
        if (KoOsGetTickCount64() > giveUp)
            return false;
        sched_yield();
    }
    return true;
}

struct OwnRun {
    std::atomic<u32> ran{0};
    u32 token = 0;
};

u32 RecordOwnRun(void *arg)
{
    auto *run = static_cast<OwnRun *>(arg);
    run->ran.store(run->token);
    return run->token;
}

} // namespace

// The C library gives a joined thread's id to the next thread started, so a
// thread started by one caller while another joins may carry the joined
// thread's id: each must keep its own record, run its own procedure, give
// its own exit value and be judged ended once it has ended.
TEST(CoreThreads, ThreadsStartedWhileOthersAreJoinedKeepTheirOwnRecords)
{
    constexpr u32 kStarters = 4;
    constexpr u32 kRounds = 4000;
    std::string failures[kStarters];
    std::thread starters[kStarters];
    for (u32 s = 0; s < kStarters; ++s) {
        starters[s] = std::thread([s, &failures] {
            std::string &failed = failures[s];
            for (u32 round = 1; round <= kRounds && failed.empty(); ++round) {
                OwnRun run;
                run.token = (s + 1) << 24 | round;
                const u64 t = LinuxBeginthreadex(RecordOwnRun, &run);
                if (t == 0) {
                    failed = "not started";
                    break;
                }
                if (!Eventually([&] { return run.ran.load() == run.token; }))
                    failed = "round " + std::to_string(round) + ": its procedure never ran";
                else if (!Eventually([&] { return LinuxThreadIsRunning(t) == 0; }))
                    failed = "round " + std::to_string(round) + ": ended, judged running";
                u32 exitValue = 0;
                if (LinuxWaitThreadToExit(t, &exitValue) != 0)
                    failed += "; not joined";
                else if (failed.empty() && exitValue != run.token)
                    failed = "round " + std::to_string(round) + ": another thread's exit value";
            }
        });
    }
    for (auto &starter : starters)
        starter.join();
    for (u32 s = 0; s < kStarters; ++s)
        EXPECT_EQ(failures[s], "") << "starter " << s;
}
