// A process-wide cache object made on first use and freed only when the
// library is unloaded: late callers at exit still find it, and an unload
// (which nothing may overlap) leaves nothing behind.
#pragma once
#include <atomic>
#include <mutex>

namespace ko_crypto {

template <class T>
class ProcessCache {
public:
    T &Get()
    {
        T *p = p_.load(std::memory_order_acquire);
        if (p != nullptr)
            return *p;
        std::lock_guard<std::mutex> lock(lock_);
        p = p_.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new T;
            p_.store(p, std::memory_order_release);
        }
        return *p;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(lock_);
        delete p_.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<T *> p_{nullptr};
    std::mutex lock_;
};

} // namespace ko_crypto
