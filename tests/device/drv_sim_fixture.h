// The real driver against a simulated key of the test's own: the
// simulator's programs where the test environment does not name them, the
// driver ended after every test that started it, and the start parameters
// that take every HID and CCID key.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "ko/driver.h"
#include "simkey_harness.h"

// Named: a unity build puts the test files that include this side by side.
namespace drvsim {

// Every key on both transports. The product id names the driver's shared
// objects: the suite's own top byte and this process's id keep drivers of
// other test processes apart.
inline BlkDrvInitParamTag EveryKey(u32 suiteByte)
{
    BlkDrvInitParamTag param{};
    param.m_u4ProductId = (suiteByte << 24) | ((u32)getpid() & 0xFFFFFF);
    param.m_u4TypeMask = 0x3;
    param.m_hidInclude.m_u4Count = 1;
    param.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
    param.m_ccidInclude = param.m_hidInclude;
    return param;
}

class DriverSimTest : public simkey::SimkeyTest {
protected:
    bool started = false; // set once the test started the driver

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(0u, DrvFinal());
        }
        SimkeyTest::TearDown();
    }
    // The slots of the keys that came since the last look (none when the
    // look failed).
    static std::vector<u32> Inserted()
    {
        u32 rem[32], ins[32], nr = 32, ni = 32;
        const u32 r = DrvPollSlotEvent(rem, &nr, ins, &ni);
        EXPECT_EQ(0u, r);
        return r ? std::vector<u32>() : std::vector<u32>(ins, ins + ni);
    }
};

} // namespace drvsim

#ifdef KO_DRV_PEER
#include "peer_process.h"

namespace drvsim {

// Another process running the driver (tests/device/helpers/drv_peer.cpp).
class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("drv_peer", KO_DRV_PEER) {}
};

} // namespace drvsim
#endif
