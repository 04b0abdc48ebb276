// The test process as the log ring's consumer: attaches (one consuming test
// at a time across processes), drops what was there, and hands back this
// process's records written meanwhile, or those of a program it started.
// The ring is shared by every process of the user and drops records while
// it is full, so a thread drains it for as long as the consumer lives: a
// busy machine cannot fill it under the test.
#pragma once

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ko/ipc.h"
#include "ko/log_viewer.h"

namespace kotest {

class RingConsumer {
public:
    // Keeps the records of every process (the programs the test starts),
    // not only this one's: see Of().
    enum class Keep { Mine, Everyone };
    explicit RingConsumer(Keep keep = Keep::Mine) : everyone_(keep == Keep::Everyone)
    {
        if (KoMutexCreate("kotest-logring-consumer", &mtx_) == 0)
            KoMutexWait(mtx_, KO_WAIT_INFINITE);
        connected_ = KoLogViewerConnect() == 0;
        KoLogViewerDiscard(0);
        if (connected_)
            drain_ = std::thread([this] { Drain(); });
    }
    ~RingConsumer()
    {
        stop_ = true;
        if (drain_.joinable())
            drain_.join();
        if (connected_)
            KoLogViewerDisconnect();
        if (mtx_) {
            KoMutexRelease(mtx_);
            KoMutexDestroy(mtx_);
        }
    }
    RingConsumer(const RingConsumer &) = delete;
    RingConsumer &operator=(const RingConsumer &) = delete;
    bool Connected() const { return connected_; }
    // This process's records since the last call, once the ring has stayed
    // empty for a while after it (records still being written are in).
    std::vector<tagBlkLogItem> Mine() { return Of(getpid()); }
    // The same for another process (kept with Keep::Everyone only). For a
    // process that has ended, awaited names a text one of its records holds:
    // the ring holds back what follows a record that a thread of an ended
    // process had begun (the process ended meanwhile) until it passes over
    // it, which takes a while, so the wait is for that record first. The
    // bound only keeps a record that never comes from hanging the test.
    std::vector<tagBlkLogItem> Of(pid_t pid, const char *awaited = nullptr, int boundMs = 120000)
    {
        if (!awaited)
            return Of(pid, std::function<bool(const tagBlkLogItem &)>(), boundMs);
        return Of(
            pid, [&](const tagBlkLogItem &r) { return strstr(r.szText, awaited) != nullptr; },
            boundMs);
    }
    // The same, awaiting a record that awaited accepts (of a process that
    // still runs, too: what it logs meanwhile is waited for).
    std::vector<tagBlkLogItem>
    Of(pid_t pid, const std::function<bool(const tagBlkLogItem &)> &awaited, int boundMs = 120000)
    {
        std::unique_lock<std::mutex> lock(m_);
        if (awaited)
            done_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
                if (!drain_.joinable())
                    return true;
                for (const tagBlkLogItem &r : kept_[static_cast<u32>(pid)])
                    if (awaited(r))
                        return true;
                return false;
            });
        // Two runs: the first may have begun before the call.
        const unsigned long asked = idleRuns_;
        done_.wait(lock, [&] { return !drain_.joinable() || idleRuns_ >= asked + 2; });
        std::vector<tagBlkLogItem> out;
        const auto it = kept_.find(static_cast<u32>(pid));
        if (it != kept_.end()) {
            out.swap(it->second);
            kept_.erase(it);
        }
        return out;
    }

private:
    void Drain()
    {
        std::vector<tagBlkLogItem> batch(256);
        for (int idle = 0; !stop_;) {
            const u32 n = KoLogViewerGet(batch.data(), static_cast<u32>(batch.size()));
            {
                std::lock_guard<std::mutex> lock(m_);
                for (u32 i = 0; i < n; ++i)
                    if (everyone_ || batch[i].u4ProcessId == static_cast<u32>(getpid()))
                        kept_[batch[i].u4ProcessId].push_back(batch[i]);
                idle = n ? 0 : idle + 1;
                if (idle == 20) { // 20 empty polls in a row: one idle run
                    idle = 0;
                    ++idleRuns_;
                    done_.notify_all();
                } else if (n && everyone_) {
                    done_.notify_all(); // an awaited record may have come
                }
            }
            if (!n)
                usleep(1000);
        }
    }

    const bool everyone_;
    void *mtx_ = nullptr;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable done_;
    std::map<u32, std::vector<tagBlkLogItem>> kept_; // by process id
    unsigned long idleRuns_ = 0;
    std::thread drain_;
};

} // namespace kotest
