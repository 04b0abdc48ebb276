// The test process as the log ring's consumer: attaches (one consuming test
// at a time across processes), drops what was there, and hands back this
// process's records written meanwhile. The ring is shared by every process of
// the user and drops records while it is full, so a thread drains it for as
// long as the consumer lives: a busy machine cannot fill it under the test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ko/ipc.h"
#include "ko/log_viewer.h"

namespace kotest {

class RingConsumer {
public:
    RingConsumer()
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
    std::vector<tagBlkLogItem> Mine()
    {
        std::unique_lock<std::mutex> lock(m_);
        // Two runs: the first may have begun before the call.
        const unsigned long asked = idleRuns_;
        done_.wait(lock, [&] { return !drain_.joinable() || idleRuns_ >= asked + 2; });
        std::vector<tagBlkLogItem> out;
        out.swap(mine_);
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
                    if (batch[i].u4ProcessId == static_cast<u32>(getpid()))
                        mine_.push_back(batch[i]);
                idle = n ? 0 : idle + 1;
                if (idle == 20) { // 20 empty polls in a row: one idle run
                    idle = 0;
                    ++idleRuns_;
                    done_.notify_all();
                }
            }
            if (!n)
                usleep(1000);
        }
    }

    void *mtx_ = nullptr;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable done_;
    std::vector<tagBlkLogItem> mine_;
    unsigned long idleRuns_ = 0;
    std::thread drain_;
};

} // namespace kotest
