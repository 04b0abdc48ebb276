// What the first start of a login pays against any later one: a new process
// starts the runtime (which attaches its logger to the log ring, making the
// ring when there is none), logs a line and stops. The first start has a
// fresh runtime directory in /dev/shm, so it makes the ring; a later start
// finds the ring another start made. Each start is a program of its own
// (this one run again), timed from its fork to its end, with the most memory
// it held (its resident pages, those of the ring it touched among them).
// The summary prints the first start's time and memory against a later
// start's, medians of interleaved repetitions.
//
// The bench and its starts have a /dev/shm of their own: a ring of the user's
// there (made by programs without a runtime directory) would be found by
// every start, the first one too.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../src/runtime/log/shm_logger.h"
#include "../tests/common/private_dev_shm.h"
#include "bench_args.h"
#include "ko/runtime.h"

namespace {

constexpr const char *kStartArg = "--start";

u64 NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

// The started program's part.
int StartAndStop()
{
    if (KoCommonLibInit() != KO_R_OK)
        return 1;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "log_ring_start_bench: started");
    return KoCommonLibRelease() == KO_R_OK ? 0 : 1;
}

struct Start {
    double seconds;
    double maxRssMiB;
};

// One start with the runtime directory given; false when it failed.
bool RunStart(const std::string &runtimeDir, Start *out)
{
    // The environment is made before the fork.
    const std::string dirVar = "XDG_RUNTIME_DIR=" + runtimeDir;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char *>(dirVar.c_str()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, const_cast<char *>(kStartArg), nullptr};
    const u64 begin = NowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        execve(self, argv, env.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    out->seconds = static_cast<double>(NowNs() - begin) / 1e9;
    out->maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private runtime directory in /dev/shm, as a login's is on a memory file
// system; "" when none could be made.
std::string FreshRuntimeDir()
{
    char dir[] = "/dev/shm/ko-start-bench-XXXXXX"; // 0700
    return mkdtemp(dir) ? dir : "";
}

bool HasRing(const std::string &runtimeDir)
{
    struct stat st;
    return stat((runtimeDir + KO_LOG_RING_NAME).c_str(), &st) == 0;
}

std::map<std::string, std::vector<Start>> g_starts;

void Record(benchmark::State &state, const char *name, const Start &s)
{
    g_starts[name].push_back(s);
    state.SetIterationTime(s.seconds);
    state.counters["max_rss_MiB"] = s.maxRssMiB;
}

void BM_FirstStart(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string dir = FreshRuntimeDir();
        Start s{};
        const bool ok = !dir.empty() && RunStart(dir, &s) && HasRing(dir);
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
        if (!ok) {
            state.SkipWithError("a first start failed or made no ring in its directory");
            break;
        }
        Record(state, "first", s);
    }
}
BENCHMARK(BM_FirstStart)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaterStart(benchmark::State &state)
{
    const std::string dir = FreshRuntimeDir();
    Start s{};
    if (dir.empty() || !RunStart(dir, &s) || !HasRing(dir)) {
        state.SkipWithError("the ring's first start failed");
    } else {
        for (auto _ : state) {
            if (!RunStart(dir, &s)) {
                state.SkipWithError("a later start failed");
                break;
            }
            Record(state, "later", s);
        }
    }
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LaterStart)->UseManualTime()->Unit(benchmark::kMillisecond);

double MedianOf(const char *name, double Start::*field)
{
    std::vector<double> v;
    for (const Start &s : g_starts[name])
        v.push_back(s.*field);
    return MedianValue(v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], kStartArg) == 0)
        return StartAndStop();
    const std::string noPrivateShm = kotest::PrivateDevShm();
    if (!noPrivateShm.empty()) {
        fprintf(stderr, "no /dev/shm of the bench's own (%s)\n", noPrivateShm.c_str());
        return 1;
    }
    InitInterleaved(&argc, &argv, 7);
    MedianReporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double firstMs = MedianOf("first", &Start::seconds) * 1e3;
    const double laterMs = MedianOf("later", &Start::seconds) * 1e3;
    const double firstMiB = MedianOf("first", &Start::maxRssMiB);
    const double laterMiB = MedianOf("later", &Start::maxRssMiB);
    printf("\nA start of the runtime in a new process, medians of %zu and %zu starts:\n",
           g_starts["first"].size(), g_starts["later"].size());
    printf("  the first (makes the log ring): %8.1f ms %8.1f MiB\n", firstMs, firstMiB);
    printf("  a later one (finds it):         %8.1f ms %8.1f MiB\n", laterMs, laterMiB);
    printf("  first / later:                  %7.2fx %7.2fx\n",
           laterMs > 0 ? firstMs / laterMs : 0.0, laterMiB > 0 ? firstMiB / laterMiB : 0.0);
    benchmark::Shutdown();
    return 0;
}
