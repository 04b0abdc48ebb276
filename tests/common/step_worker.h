// A thread of its own that runs a test's steps one at a time, each to its
// end before Run returns: for steps that must come from one other thread
// (what it began belongs to it) in an order the test sets.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kotest {

class StepWorker {
public:
    StepWorker() : thread_([this] { Loop(); }) {}
    ~StepWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            ending_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    StepWorker(const StepWorker &) = delete;
    StepWorker &operator=(const StepWorker &) = delete;

    void Run(const std::function<void()> &step)
    {
        std::unique_lock<std::mutex> lock(m_);
        step_ = &step;
        cv_.notify_all();
        cv_.wait(lock, [this] { return step_ == nullptr; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return step_ != nullptr || ending_; });
            if (step_ == nullptr)
                return;
            (*step_)();
            step_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()> *step_ = nullptr;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace kotest
