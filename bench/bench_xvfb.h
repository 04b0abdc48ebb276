// What the benchmarks of windows share: an X server of their own with a
// connection that sees top-level windows mapped and unmapped, the wait for
// such an event, and the times' median and spread as counters.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "xvfb_display.h"

namespace kobench {

class XvfbBench {
public:
    XvfbBench()
    {
        if (!xvfb_.Ready())
            return;
        d_ = XOpenDisplay(nullptr);
        if (d_)
            XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    }
    ~XvfbBench()
    {
        if (d_)
            XCloseDisplay(d_);
    }
    XvfbBench(const XvfbBench &) = delete;
    XvfbBench &operator=(const XvfbBench &) = delete;

    bool Ready() const { return d_ != nullptr; }

    // Waits for a top-level window to be mapped (MapNotify) or unmapped
    // (UnmapNotify).
    bool WaitEvent(int type, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == type)
                    return true;
            }
            usleep(200);
        }
        return false;
    }

private:
    kotest::XvfbDisplay xvfb_;
    Display *d_ = nullptr;
};

// Median, least and most of the times in milliseconds.
inline void ReportTimes(benchmark::State &state, std::vector<double> v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    state.counters["median_ms"] = v[v.size() / 2];
    state.counters["min_ms"] = v.front();
    state.counters["max_ms"] = v.back();
}

} // namespace kobench
