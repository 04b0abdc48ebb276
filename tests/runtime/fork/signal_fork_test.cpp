// Children forked from a signal handler, at whatever instruction of the
// runtime the signal lands: while it sweeps the records that ended
// processes left, while it attaches a copy to the process's registry, and
// while it logs. The handler runs on an alternate stack; its child goes on
// with what the interrupted thread was doing, then reports and ends. Each
// round runs in a process of its own, whose hang fails the test with its
// stacks. Built without the sanitizers (tests/runtime/CMakeLists.txt).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "forked_child.h"
#include "registry_record.h"
#include "../ipc_peer_util.h"

#include "ko/runtime.h"
#include "../../../src/runtime/ipc/ipc_internal.h"

namespace {

// How long the child forked from the handler may take at most before it is
// taken for hung, far beyond what it needs; and the round's process, which
// waits for it, and prints a hung child's stacks (gdb, up to 120 s).
constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kRoundBound = std::chrono::seconds(200);

// Set by the handler, in both processes; the child is told apart by its id.
volatile sig_atomic_t g_signalled = 0;
volatile pid_t g_child = -1;

void ForkHere(int)
{
    const int e = errno;
    g_child = fork();
    g_signalled = 1;
    errno = e;
}

u64 NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
}

// How many descriptors of this process lead into dir (the directory too).
int DescriptorsUnder(const std::string &dir)
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t got = readlink(link, target, sizeof target - 1);
        if (got <= 0)
            continue;
        target[got] = '\0';
        const bool under = strncmp(target, dir.c_str(), dir.size()) == 0 &&
                           (target[dir.size()] == '\0' || target[dir.size()] == '/');
        n += under;
    }
    return n;
}

// Waits for the report of a child on fd up to kBound; a child that has not
// ended by then has its stacks printed and is killed. Empty when it exited
// with nothing to say.
std::string ChildReport(pid_t pid, int fd)
{
    std::string said;
    int status = 0;
    const bool hung = kotest::ReadReportAndReap(pid, fd, kBound, said, status);
    if (hung)
        return "the child forked from the handler had not ended in time: " + said;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child forked from the handler ended with status " + std::to_string(status) +
               ": " + said;
    return said;
}

// What a round does over and over until the signal has come (step), what
// its child checks once it has finished the step it was in (inChild), and
// what the round's process checks after its child ended (after).
struct Work {
    std::function<void()> step;
    std::function<std::string()> inChild;
    std::function<std::string()> after;
};

// One round, in the round's process: the signal is set to come at a random
// point of a step (a step is timed first), and its handler forks.
std::string SignalForkRound(const Work &work, u32 seed)
{
    static char altStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = sizeof altStack;
    struct sigaction onAlarm {};
    onAlarm.sa_handler = ForkHere;
    onAlarm.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&onAlarm.sa_mask);
    if (sigaltstack(&stack, nullptr) != 0 || sigaction(SIGALRM, &onAlarm, nullptr) != 0)
        return "no handler";
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t round = getpid();
    const u64 before = NowUs();
    work.step();
    const u64 stepUs = NowUs() - before;
    std::mt19937 random(seed);
    const u64 delayUs = 1 + random() % (stepUs + 1);
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(delayUs / 1000000u);
    timer.it_value.tv_usec = static_cast<suseconds_t>(delayUs % 1000000u);
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0)
        return "no timer";
    while (!g_signalled)
        work.step();
    if (getpid() != round) {
        // The child, its thread's step over.
        close(report[0]);
        const std::string failed = work.inChild();
        if (!failed.empty() && write(report[1], failed.data(), failed.size()) < 0)
            _exit(2);
        _exit(failed.empty() ? 0 : 1);
    }
    close(report[1]);
    const pid_t child = g_child;
    if (child < 0) {
        close(report[0]);
        return "fork failed in the handler";
    }
    const std::string childSaid = ChildReport(child, report[0]);
    const std::string after = work.after();
    return childSaid + (childSaid.empty() || after.empty() ? "" : "; ") + after;
}

// Runs rounds, each in a process of its own, and stops at the first that
// fails. The round's process makes its work (make) after its fork.
void RunRounds(int rounds, const std::function<Work()> &make)
{
    std::random_device seeds;
    for (int i = 0; i < rounds; ++i) {
        const u32 seed = seeds();
        const std::string failed =
            kotest::ForkedChild([&] { return SignalForkRound(make(), seed); }).Report(kRoundBound);
        ASSERT_EQ(failed, "") << "round " << i << " of " << rounds << ", seed " << seed;
    }
}

// A record of a running process (this test's), judged by its id: the
// sweep locks it, maps it, takes its spin word, reads /proc and lets it go.
bool PlantRunningRecord(const std::string &dir, int i)
{
    BlkSHDataTag r;
    memset(&r, 0, sizeof r);
    r.u4Magic = KO_SHDATA_MAGIC;
    r.u4State = 1;
    r.u4Count = 1;
    r.u8Table = 0x7F0000001000ull;
    r.u4Pid = static_cast<u32>(getpid());
    r.u4Stamp = 0x1234;
    r.u4PidNs = kotest::PidNamespaceOf();
    const std::string path =
        dir + "/" + kotest::RegistryRecordName("left" + std::to_string(i), getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    return close(fd) == 0 && written;
}

std::string Counted(const char *what, int n)
{
    return n == 0 ? "" : std::string(what) + ": " + std::to_string(n);
}

} // namespace

// Thousands of records left in the runtime directory: each step attaches
// the round's process anew, which sweeps them all (and detaches). The
// child goes on with the sweep it was forked in, and keeps no descriptor of
// any record, nor of the directory, once it is over; the parent none once
// detached.
TEST(SignalFork, AChildForkedAnywhereInTheSweepEndsItAndTheParentGoesOn)
{
    constexpr int kRecords = 2000;
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(PlantRunningRecord(rt.Path(), i));
    const std::string dir = rt.Path();
    RunRounds(30, [&] {
        kotest::ScopedRuntimeDirVar::Set(dir.c_str());
        Work w;
        w.step = [] {
            alignas(8) static char candidate[64];
            BlkSHDataTag *registry = nullptr;
            if (SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(candidate), &registry))
                SHDataDeinit(registry, nullptr);
        };
        w.inChild = [dir] { return Counted("descriptors in the child", DescriptorsUnder(dir)); };
        w.after = [dir] { return Counted("descriptors in the parent", DescriptorsUnder(dir)); };
        return w;
    });
}

// A copy of the runtime attached throughout, and another attached and
// detached over and over. The child keeps no descriptor of the parent's
// record; the parent's copies count right, the last detach removing it.
TEST(SignalFork, AChildForkedAnywhereInAnAttachmentEndsAndTheParentsCountHolds)
{
    kotest::TempRuntimeDir rt;
    ASSERT_TRUE(rt.Made());
    const std::string dir = rt.Path();
    RunRounds(200, [&] {
        kotest::ScopedRuntimeDirVar::Set(dir.c_str());
        alignas(8) static char kept[64], attached[64];
        static BlkSHDataTag *first = nullptr;
        static const BlkSHFileDataTag *table = nullptr;
        static int faults = 0;
        table = SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(kept), &first);
        Work w;
        w.step = [] {
            BlkSHDataTag *registry = nullptr;
            const BlkSHFileDataTag *found =
                SHDataInit(reinterpret_cast<BlkSHFileDataTag *>(attached), &registry);
            u8 last = 1;
            const bool detached = !registry || SHDataDeinit(registry, &last) == 0;
            if (!found || found != table || !detached || last != 0)
                ++faults;
        };
        w.inChild = [dir] { return Counted("descriptors in the child", DescriptorsUnder(dir)); };
        w.after = [dir] {
            u8 last = 0;
            const bool detached = first && SHDataDeinit(first, &last) == 0 && last == 1;
            return std::string(table ? "" : "not attached; ") +
                   (detached ? "" : "the last detach did not remove the record; ") +
                   Counted("attachments that went wrong", faults) +
                   Counted("; descriptors in the parent", DescriptorsUnder(dir));
        };
        return w;
    });
}

// Logging over and over; after the fork, the child's logger can be stopped
// and started again (no read of a thread it does not have is left
// counted), and so can the parent's.
Work LoggingWork()
{
    Work w;
    w.step = [] {
        static u32 n = 0;
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "record %u of a round, %s", ++n,
                "with some text to format");
    };
    const auto restarts = [] {
        KoLogFinal();
        KoLogInit();
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "after the fork");
        KoLogFinal();
        return std::string();
    };
    w.inChild = restarts;
    w.after = restarts;
    return w;
}

// Logging with the logger started, while another thread logs as well: the
// fork waits for that thread's record, never for its own thread's. The
// child's logger can be stopped and started again (no read of the thread it
// does not have is left counted), and so can the parent's.
TEST(SignalFork, AChildForkedAnywhereInLoggingEndsAndBothCanRestartTheLogger)
{
    RunRounds(100, [] {
        KoLogInit();
        // The round's signal goes to the first thread: the other one is
        // made with it blocked.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::thread([] {
            for (;;)
                KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "the other thread's record");
        }).detach();
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        return LoggingWork();
    });
}

// Logging in a process with more threads than a fixed number of places for
// readers: 300 threads have logged and stay, then the thread the signal
// comes to logs over and over, with another thread beside it. The fork
// waits for that other thread's record only, whichever place each got.
TEST(SignalFork, AChildForkedAnywhereInLoggingAmongThreeHundredThreads)
{
    constexpr int kStaying = 300;
    std::random_device seeds;
    for (int i = 0; i < 30; ++i) {
        const u32 seed = seeds();
        const std::string failed =
            kotest::ForkedChild([&] {
                KoLogInit();
                // Only the round's thread takes the signal.
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
                static sem_t logged;
                sem_init(&logged, 0, 0);
                pthread_attr_t small;
                pthread_attr_init(&small);
                pthread_attr_setstacksize(&small, 256 * 1024);
                for (int t = 0; t < kStaying; ++t) {
                    pthread_t staying;
                    if (pthread_create(
                            &staying, &small,
                            [](void *) -> void * {
                                KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "a staying thread");
                                sem_post(&logged);
                                for (;;)
                                    pause();
                            },
                            nullptr) != 0)
                        return std::string("no thread");
                }
                for (int t = 0; t < kStaying; ++t)
                    while (sem_wait(&logged) != 0) {
                    }
                std::thread([] {
                    for (;;)
                        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "the other thread's record");
                }).detach();
                const Work w = LoggingWork();
                std::string said;
                std::thread round([&] {
                    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
                    said = SignalForkRound(w, seed);
                });
                round.join();
                return said;
            }).Report(kRoundBound);
        ASSERT_EQ(failed, "") << "round " << i << ", seed " << seed;
    }
}
