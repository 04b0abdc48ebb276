// Worker threads: cooperative stop, cancellation fallback and handle states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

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
        Worker w;
        const u64 t = LinuxBeginthreadex(BlockedProc, &w);
        if (t == 0)
            return "no thread";
        std::string failed;
        if (t != ended)
            failed = ""; // another id: nothing to tell apart (the stack was not reused)
        else if (LinuxThreadIsRunning(t) != 1)
            failed = "a thread of the child blocked in a read is judged ended";
        if (write(gate[1], "x", 1) != 1)
            return failed + "; no release";
        u32 exitValue = 1;
        if (LinuxWaitThreadToExit(t, &exitValue) != 0 || exitValue != 0)
            failed += "; not joined";
        return failed;
    });
    EXPECT_EQ(child.Report(), "");
    EXPECT_EQ(LinuxWaitThreadToExit(ended, nullptr), 0u);
}
