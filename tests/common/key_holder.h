// A second process that holds a key's transaction, as another application
// would: it takes the key's device mutex (the test's own runtime opens it
// by the name the driver gives it) and keeps it until told to let go. And
// the wait of a thread of the test process for it, seen in the system.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "forked_child.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace kotest {

class KeyHolder {
public:
    // The device mutex of a slot: the product id and the slot's index.
    KeyHolder(u32 productId, u32 slot)
    {
        int held[2];
        if (pipe(held) != 0 || pipe(release_) != 0)
            return;
        char name[64];
        snprintf(name, sizeof name, "KoDevMutex_%08X_%02u", productId, slot - 1);
        // The steps run in the child before the constructor goes on.
        child_ = std::make_unique<ForkedChild>([&]() -> std::string {
            close(held[0]);
            close(release_[1]);
            void *mutex = nullptr;
            if (KoMutexCreate(name, &mutex) != 0 || KoMutexWait(mutex, KO_WAIT_INFINITE) != 0)
                return "the holder could not take the key's mutex";
            char c = 'h';
            if (write(held[1], &c, 1) != 1)
                return "no word to the test";
            const ssize_t n = read(release_[0], &c, 1);
            (void)n;
            KoMutexRelease(mutex);
            return "";
        });
        close(held[1]);
        close(release_[0]);
        char c = 0;
        held_ = read(held[0], &c, 1) == 1;
        close(held[0]);
    }
    ~KeyHolder() { LetGo(); }
    KeyHolder(const KeyHolder &) = delete;
    KeyHolder &operator=(const KeyHolder &) = delete;

    bool Held() const { return held_; }
    // Tells the holder to let go (by a byte: a child the test forks meanwhile
    // holds a copy of the pipe) and answers its report.
    std::string LetGo()
    {
        if (!child_)
            return "no holder";
        if (release_[1] >= 0) {
            const char c = 'r';
            const ssize_t n = write(release_[1], &c, 1);
            (void)n;
            close(release_[1]);
            release_[1] = -1;
        }
        return child_->Report();
    }

private:
    int release_[2] = {-1, -1};
    bool held_ = false;
    std::unique_ptr<ForkedChild> child_;
};

// Whether a lock request of this process waits in the system: a thread of
// it is blocked in fcntl.
inline bool ThisProcessWaitsForALock()
{
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(getpid()) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos)
            return true;
    }
    return false;
}

// Until a thread of this process waits for a lock (up to half a minute).
inline bool WaitUntilThisProcessWaitsForALock()
{
    for (int i = 0; i < 30000; ++i) {
        if (ThisProcessWaitsForALock())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// What became of a fork made while another thread of this process was
// inside a call on a key that another process held: the call's result, and
// what went wrong around it (empty when nothing did).
template <class Result>
struct ForkedDuringCall {
    Result call{};
    std::string failed;
};

// Holds the key in another process, starts the call on a thread of this
// one, forks the child's steps once that thread waits for the key, lets the
// key go and collects the call's result and the child's report. Nothing
// returns early while the key is held: every wait ends once it is let go.
template <class Result>
ForkedDuringCall<Result>
ForkWhileACallWaitsForTheKey(u32 productId, u32 slot, const std::function<Result()> &call,
                             const std::function<std::string()> &childSteps)
{
    ForkedDuringCall<Result> r;
    KeyHolder holder(productId, slot);
    std::future<Result> waiting;
    std::unique_ptr<ForkedChild> child;
    if (!holder.Held()) {
        r.failed = "the key was not held; ";
    } else {
        waiting = std::async(std::launch::async, call);
        if (WaitUntilThisProcessWaitsForALock())
            child = std::make_unique<ForkedChild>(childSteps);
        else
            r.failed = "the call did not wait for the key; ";
    }
    const std::string letGo = holder.LetGo();
    if (!letGo.empty())
        r.failed += "holder: " + letGo + "; ";
    if (waiting.valid())
        r.call = waiting.get();
    if (child) {
        const std::string report = child->Report();
        if (!report.empty())
            r.failed += "child: " + report;
    }
    return r;
}

} // namespace kotest
