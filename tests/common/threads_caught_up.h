// Waits until each of a test's threads has got as far as a point: every
// thread publishes how far it got in a counter of its own.
#pragma once

#include <chrono>
#include <thread>

namespace kotest {

// Until every counter reads at least n (true), or a minute has passed
// (false): the bound only turns a hang into a failure.
template <class Counters, class Value>
bool EveryThreadReached(const Counters &counters, Value n)
{
    for (int waited = 0; waited < 60000; ++waited) {
        bool behind = false;
        for (const auto &c : counters)
            behind = behind || c.load() < n;
        if (!behind)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace kotest
