// Keeps a slot's shared image young while another process connects the key.
// A process reuses an image only when it was touched within the reuse window
// (800 ms); starting a peer and reading the key's information can take longer
// than that on a loaded machine, so a test that needs the peer to reuse the
// image stamps it until the peer has connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ko/slot.h"

namespace slottest {

class ImageStamper {
public:
    explicit ImageStamper(u32 slot) : slot_(slot), thread_([this] { Loop(); }) {}
    ImageStamper(const ImageStamper &) = delete;
    ImageStamper &operator=(const ImageStamper &) = delete;
    ~ImageStamper()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> g(lock_);
        while (!stop_) {
            g.unlock();
            // Beginning a transaction stamps the image, as every slot call does.
            BlkSlotTag *rec = nullptr;
            if (SlotTransactionBegin(slot_, 0, &rec, 5000) == 0)
                SlotTransactionEnd(rec);
            g.lock();
            wake_.wait_for(g, std::chrono::milliseconds(100), [this] { return stop_; });
        }
    }

    const u32 slot_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace slottest
