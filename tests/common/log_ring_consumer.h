// The test process as the log ring's consumer: attaches (one consuming test
// at a time across processes), drops what was there, and hands back this
// process's records written meanwhile.
#pragma once

#include <unistd.h>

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
    }
    ~RingConsumer()
    {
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
    std::vector<tagBlkLogItem> Mine()
    {
        std::vector<tagBlkLogItem> out, batch(256);
        for (int idle = 0; idle < 20;) {
            const u32 n = KoLogViewerGet(batch.data(), static_cast<u32>(batch.size()));
            for (u32 i = 0; i < n; ++i)
                if (batch[i].u4ProcessId == static_cast<u32>(getpid()))
                    out.push_back(batch[i]);
            idle = n ? 0 : idle + 1;
            if (!n)
                usleep(1000);
        }
        return out;
    }

private:
    void *mtx_ = nullptr;
    bool connected_ = false;
};

} // namespace kotest
