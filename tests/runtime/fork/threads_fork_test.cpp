// Worker threads in children forked while other threads of the parent run,
// have ended unjoined, or start and join threads. Built without the
// sanitizers (tests/runtime/CMakeLists.txt): their allocator takes no locks
// around a fork, so a child forked while a thread of the parent allocates
// (every thread start and join does) could wait for ever on one of its
// locks; the C library's allocator takes its locks around a fork. Under the
// sanitizers such a fork is sound only while every other thread waits at a
// file lock (forked_child.h), which would leave nothing of the races these
// tests are about.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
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

namespace {

// The parent's threads whose handles a child inherits: one ended and not
// joined, one running (waiting to be let go), and the one that forks, which
// goes on in the child as the child's only thread.
struct ParentsThreads {
    BlkThreadTag *ended = nullptr;
    BlkThreadTag *running = nullptr;
    BlkThreadTag *forker = nullptr;
    Slot runningSlot;
    std::string childReport;
};

u32 ReturnNine(void *) { return 9; }

// Blocks in a read (a cancellation point) until the gate's write end closes.
u32 WaitAtGate(void *gate)
{
    char byte;
    return read(*static_cast<int *>(gate), &byte, 1) == 0 ? 6 : 0;
}

// The child's steps, on the thread that forked. The parent's threads are
// ended here, whatever state they were in: judged so at once, their ids
// neither waited for nor acted on. Then threads of the child's own are
// started, kept, until they carry the ids of the parent's ended and running
// threads; ending the parent's handles, the forking thread's own among
// them, returns at once and leaves every thread of the child running, to be
// let go and joined by its owner with its own exit value.
std::string ChildEndsNoThreadOfItsOwn(const ParentsThreads &p)
{
    const struct {
        const char *name;
        BlkThreadTag *handle;
    } parents[] = {{"ended", p.ended}, {"running", p.running}};
    std::string failed;
    for (const auto &t : parents) {
        const u64 id = t.handle->u8ThreadId;
        if (LinuxThreadIsRunning(id) != 0)
            failed += std::string("; the parent's ") + t.name + " thread is judged running";
        LinuxSetThreadExitState(id); // the child's thread that takes this id next is not cancelled
        u32 exitValue = 1;
        if (LinuxWaitThreadToExit(id, &exitValue) != ESRCH || exitValue != 0)
            failed += std::string("; the parent's ") + t.name + " thread is waited for";
    }

    int gate[2];
    if (pipe(gate) != 0)
        return "no pipe";
    constexpr int kMostThreads = 64;
    u64 threads[kMostThreads] = {};
    int started = 0;
    auto carries = [&](u64 id) {
        for (int i = 0; i < started; ++i)
            if (threads[i] == id)
                return true;
        return false;
    };
    while (started < kMostThreads &&
           !(carries(p.ended->u8ThreadId) && carries(p.running->u8ThreadId))) {
        const u64 t = LinuxBeginthreadex(WaitAtGate, &gate[0]);
        if (t == 0)
            break;
        threads[started++] = t;
    }
    for (const auto &t : parents) {
        if (!carries(t.handle->u8ThreadId))
            failed += std::string("; no thread of the child got the id of the parent's ") + t.name +
                      " thread";
        else if (LinuxThreadIsRunning(t.handle->u8ThreadId) != 1)
            failed += std::string("; the child's thread with the id of the parent's ") + t.name +
                      " thread is judged ended";
    }

    // Were the forking thread taken for the parent's thread of that handle,
    // it would be cancelled: its stack unwinds through here.
    struct FailIfUnwound {
        bool armed = true;
        ~FailIfUnwound()
        {
            if (armed) {
                fputs("the forking thread was cancelled by ending its own handle\n", stderr);
                _exit(3);
            }
        }
    } unwound;
    for (BlkThreadTag *h : {p.ended, p.running, p.forker})
        if (KoThreadEnd(h) != 0)
            failed += "; a parent's handle not ended";
    unwound.armed = false;

    close(gate[1]);
    for (int i = 0; i < started; ++i) {
        u32 exitValue = 0;
        if (LinuxWaitThreadToExit(threads[i], &exitValue) != 0 || exitValue != 6)
            failed += "; the child's thread " + std::to_string(i) + " was not left to its owner";
    }
    close(gate[0]);
    return failed.empty() ? failed : failed.substr(2);
}

u32 ForkFromHere(void *parents)
{
    auto *p = static_cast<ParentsThreads *>(parents);
    p->childReport = kotest::RunForkedChild([p] { return ChildEndsNoThreadOfItsOwn(*p); });
    return 0;
}

} // namespace

// A forked child has none of its parent's threads: the handles it inherits
// name threads that have ended, whether they had ended, were running or are
// the very thread that forked, and the ids they hold may come to be its own
// threads'.
TEST(ForkedThreads, ParentsHandlesAreEndedInTheChildAndLeaveItsOwnThreadsAlone)
{
    ParentsThreads p;
    ASSERT_EQ(KoThreadBegin(ReturnNine, nullptr, &p.ended), 0u);
    // The bound only keeps a thread that never ends from hanging the suite.
    for (int i = 0; i < 30000 && LinuxThreadIsRunning(p.ended->u8ThreadId); ++i)
        KoOsSleep(2);
    ASSERT_EQ(LinuxThreadIsRunning(p.ended->u8ThreadId), 0u);
    ASSERT_EQ(KoThreadBegin(WaitForGo, &p.runningSlot, &p.running), 0u);
    ASSERT_EQ(KoThreadBegin(ForkFromHere, &p, &p.forker), 0u);

    u32 exitValue = 1;
    EXPECT_EQ(LinuxWaitThreadToExit(p.forker->u8ThreadId, &exitValue), 0u);
    EXPECT_EQ(exitValue, 0u);
    EXPECT_EQ(KoThreadCloseHandle(p.forker), 0u);
    EXPECT_EQ(p.childReport, "");

    // The parent's own are as they were.
    EXPECT_EQ(LinuxThreadIsRunning(p.running->u8ThreadId), 1u);
    p.runningSlot.go.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<u32 *>(&p.runningSlot.go), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
    for (BlkThreadTag *h : {p.ended, p.running})
        EXPECT_EQ(KoThreadEnd(h), 0u);
}
