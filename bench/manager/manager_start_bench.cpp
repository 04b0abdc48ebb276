// Time from the start of KoKeyManager to its main window mapped, with a FAT
// and a GM key plugged, warm (an untimed start first); the baseline in the
// same run is a process start that maps no window (/bin/true to its end).
// Median and spread as counters. KO_BENCH_KEY_MANAGER_PROGRAM names another
// build of the program (with its res/ beside it) to time instead, for
// before-and-after pairs in the same conditions. With
// KO_BENCH_KEY_MANAGER_BASELINE naming a second build, every iteration times
// both, one start right after the other (which goes first alternates), and
// the counters add the baseline's median and the median of the per-pair
// ratios: on a loaded machine the pairs see the same load, the runs of two
// separate benchmark processes do not.
#include "simkey_harness.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t Launch(const char *program)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", KO_BENCH_SIMKEY_LIB, 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execl(program, program, (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void End(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void BM_ProcessStartBaseline(benchmark::State &state)
{
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const pid_t pid = Launch("/bin/true");
        waitpid(pid, nullptr, 0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    kobench::ReportTimes(state, times);
}

void BM_StartToMainWindowMapped(benchmark::State &state)
{
    char dir[] = "/tmp/ko-mgr-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no runtime directory");
        return;
    }
    setenv("XDG_RUNTIME_DIR", dir, 1);
    simkey::Harness sim;
    kobench::XvfbBench x;
    if (!sim.Start() || !x.Ready()) {
        state.SkipWithError("no key daemon or X server");
        return;
    }
    sim.ctl().Command("plug serial=KOFATB01 pid=c025 ifaces=hid cos=vendor");
    sim.ctl().Command("plug serial=KOGMB02 pid=3125 ifaces=ccid cos=gm");
    const char *other = getenv("KO_BENCH_KEY_MANAGER_PROGRAM");
    const char *program = other && *other ? other : KO_BENCH_KEY_MANAGER;
    const char *baseline = getenv("KO_BENCH_KEY_MANAGER_BASELINE");
    if (baseline && !*baseline)
        baseline = nullptr;
    auto once = [&](const char *which) -> double {
        const auto t0 = Clock::now();
        const pid_t pid = Launch(which);
        const bool mapped = x.WaitEvent(MapNotify, 60000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        End(pid);
        return mapped ? ms : -1;
    };
    // Warm: libraries and fonts in the page cache.
    once(program);
    if (baseline)
        once(baseline);
    std::vector<double> times, baseTimes, ratios;
    for (auto _ : state) {
        double base = 0;
        const bool baseFirst = baseline && times.size() % 2 == 0;
        if (baseFirst)
            base = once(baseline);
        const double ms = once(program);
        if (baseline && !baseFirst)
            base = once(baseline);
        if (ms < 0 || base < 0) {
            state.SkipWithError("window not mapped");
            break;
        }
        times.push_back(ms);
        if (baseline) {
            baseTimes.push_back(base);
            ratios.push_back(ms / base);
        }
        state.SetIterationTime(ms / 1000.0);
    }
    kobench::ReportTimes(state, times);
    if (!baseTimes.empty()) {
        std::sort(baseTimes.begin(), baseTimes.end());
        std::sort(ratios.begin(), ratios.end());
        state.counters["base_median_ms"] = baseTimes[baseTimes.size() / 2];
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
    }
    sim.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_ProcessStartBaseline)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToMainWindowMapped)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
