// Time from UiViewShow of an asynchronous PIN dialog to its window being
// mapped, with the prompt server already running (warm) and, once, with the
// server started by that show (cold). Median and spread as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a top-level window of the prompt server to be mapped (or unmapped).
bool WaitMapEvent(Display *d, int type, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == type)
                return true;
        }
        usleep(200);
    }
    return false;
}

// One show: milliseconds until mapped, then the dialog is ended and gone.
double ShowOnce(Display *d)
{
    tagBlkUiParam b = kotest::AsyncRequest(UI_KIND_VERIFY_PIN);
    UiViewPrepare(&b);
    const auto t0 = Clock::now();
    if (!UiViewShow(&b))
        return -1;
    if (!WaitMapEvent(d, MapNotify, 20000))
        return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    UiViewEnd(&b);
    WaitMapEvent(d, UnmapNotify, 5000);
    return ms;
}

void Report(benchmark::State &state, std::vector<double> v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    state.counters["median_ms"] = v[v.size() / 2];
    state.counters["min_ms"] = v.front();
    state.counters["max_ms"] = v.back();
}

void BM_UiViewShowToMapped(benchmark::State &state, bool cold)
{
    kotest::XvfbDisplay xvfb;
    if (!xvfb.Ready()) {
        state.SkipWithError("no X server");
        return;
    }
    Display *d = XOpenDisplay(nullptr);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    static u32 salt = 0;
    const u32 id = kotest::UniqueProductId(0xB0 + salt++);
    UiMidwareInit(0, id, nullptr);
    std::vector<double> times;
    if (!cold) {
        ShowOnce(d); // starts the server
    }
    for (auto _ : state) {
        const double ms = ShowOnce(d);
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
    Report(state, times);
    const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(id));
    UiMidwareFinal();
    kotest::EndProcess(static_cast<pid_t>(pid));
    XCloseDisplay(d);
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
