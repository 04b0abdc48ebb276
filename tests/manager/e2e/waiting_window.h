// The key manager's model with what a window adds for a waiting caller: the
// tree refresh wakes whoever waits for the model to reach a state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ko/main_tool_manager.h"

namespace mgrtest {

class WaitingWindow : public vorelin::CMainToolManager {
public:
    explicit WaitingWindow(vorelin::IConfig *config) : CMainToolManager(config) {}

    u32 RefreshDeviceTree() override
    {
        std::lock_guard<std::mutex> lock(signal_);
        ++changes_;
        changed_.notify_all();
        return 0;
    }

    // Waits until the check, run under the model's lock, holds (a minute at
    // most: the bound only keeps a broken build from hanging).
    bool WaitUntil(const std::function<bool()> &check)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            u32 seen;
            {
                std::lock_guard<std::mutex> lock(signal_);
                seen = changes_;
            }
            Lock(0xFFFFFFFF);
            const bool ok = check();
            Unlock();
            if (ok)
                return true;
            std::unique_lock<std::mutex> lock(signal_);
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; }))
                return false;
        }
    }

private:
    std::mutex signal_;
    std::condition_variable changed_;
    u32 changes_ = 0;
};

} // namespace mgrtest
