// Time from UiViewShow of an asynchronous PIN dialog to its window being
// mapped, with the prompt server already running (warm) and, once, with the
// server started by that show (cold). Median and spread as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"
#include "bench_xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One show: milliseconds until mapped, then the dialog is ended and gone.
double ShowOnce(kobench::XvfbBench &x)
{
    tagBlkUiParam b = kotest::AsyncRequest(UI_KIND_VERIFY_PIN);
    UiViewPrepare(&b);
    const auto t0 = Clock::now();
    if (!UiViewShow(&b))
        return -1;
    if (!x.WaitEvent(MapNotify, 20000))
        return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    UiViewEnd(&b);
    x.WaitEvent(UnmapNotify, 5000);
    return ms;
}

void BM_UiViewShowToMapped(benchmark::State &state, bool cold)
{
    kobench::XvfbBench x;
    if (!x.Ready()) {
        state.SkipWithError("no X server");
        return;
    }
    static u32 salt = 0;
    const u32 id = kotest::UniqueProductId(0xB0 + salt++);
    UiMidwareInit(0, id, nullptr);
    std::vector<double> times;
    if (!cold) {
        ShowOnce(x); // starts the server
    }
    for (auto _ : state) {
        const double ms = ShowOnce(x);
        if (ms < 0) {
            state.SkipWithError("window not mapped");
            break;
        }
        times.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        if (cold) {
            // The next round starts without a server again.
            const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(id));
            UiMidwareFinal();
            kotest::EndProcess(static_cast<pid_t>(pid));
            UiMidwareInit(0, id, nullptr);
        }
    }
    kobench::ReportTimes(state, times);
    const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(id));
    UiMidwareFinal();
    kotest::EndProcess(static_cast<pid_t>(pid));
}

BENCHMARK_CAPTURE(BM_UiViewShowToMapped, warm, false)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UiViewShowToMapped, cold, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
