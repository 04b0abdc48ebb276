// A process that dies holding a key (the slot's device mutex and the
// interface's claim, in an exchange that waits for the key's button) and the
// process that takes the key next. The kernel lets go of a dead process's
// claim when its files close, which can come after its lock went; the
// simulated key keeps such a claim for a number of claims (fault
// dead-claim), so that every run meets it whatever the timing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drv_internal.h"
#include "drv_sim_fixture.h"

namespace {

using Bytes = std::vector<u8>;

struct Transport {
    const char *name;
    u16 pid;
    const char *options;
};

const Bytes kEcho = {0x80, 0xEE, 0x00, 0x00, 0x02, 0x12, 0x34};
// Answered only once the key's button decides.
const char kHeldEcho[] = "80EE010002ABCD";

using drvsim::Peer;

class ClaimSim : public drvsim::DriverSimTest, public ::testing::WithParamInterface<Transport> {
protected:
    BlkDrvInitParamTag param = drvsim::EveryKey(0x5A);
    std::string init;

    void SetUp() override
    {
        DriverSimTest::SetUp();
        if (HasFatalFailure())
            return;
        char productHex[16];
        snprintf(productHex, sizeof productHex, "%08X", param.m_u4ProductId);
        init = std::string("init ") + productHex + " 3";
        ASSERT_TRUE(ctl().Plug("K1", GetParam().pid, GetParam().options));
        ASSERT_EQ(0u, DrvInit(&param));
        started = true;
        ASSERT_EQ(std::vector<u32>{1}, Inserted());
    }

    long BusyClaims() { return ctl().StatusValue("K1", "busy-claims"); }

    u32 Send(Bytes *out = nullptr)
    {
        Bytes buf(64);
        u32 len = (u32)buf.size();
        const u32 r = DrvSendApdu(1, 0, kEcho.data(), (u32)kEcho.size(), buf.data(), &len);
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min<u32>(len, (u32)buf.size()));
        return r;
    }

    // The peer takes the slot's device mutex and sends a command the key
    // holds until its button decides: it holds the claim until it dies.
    void HoldTheKey(Peer &peer)
    {
        ASSERT_EQ("00000000", peer.Do(init));
        ASSERT_EQ("00000000 R I 1", peer.Do("poll"));
        ASSERT_EQ("00000000", peer.Do("lock 1 60000"));
        ASSERT_TRUE(peer.Send(std::string("send 1 0 ") + kHeldEcho));
        // The bound only turns a hang into a failure.
        bool owed = false;
        for (int i = 0; i < 60000 && !(owed = ctl().StatusValue("K1", "owed") == 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(owed);
    }
};

// The usual case: the process that waits for the slot's mutex gets it when
// the other dies, and its first claim meets the dead one, which it waits out.
TEST_P(ClaimSim, ProcessWaitingForTheKeyGetsItOnceTheDeadClaimGoes)
{
    ASSERT_TRUE(ctl().Fault("K1", "dead-claim count=3"));
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(HoldTheKey(peer));
    const long before = BusyClaims();
    u32 locked = 0, sent = 0;
    Bytes out;
    std::thread taker([&] {
        locked = DrvLock(1, KO_WAIT_INFINITE);
        sent = Send(&out);
        if (locked == 0)
            DrvUnlock(1);
    });
    peer.Kill(); // returns once the peer is gone
    taker.join();
    EXPECT_EQ(0u, locked);
    EXPECT_EQ(0u, sent);
    EXPECT_EQ((Bytes{0x12, 0x34}), out);
    EXPECT_GE(BusyClaims() - before, 3);
}

// A claim that stays busy fails as it always did, after the wait when the
// lock was just taken, at once otherwise (no lock, a lock let go, or a later
// exchange of the same hold); once it goes, the key is there again.
TEST_P(ClaimSim, ClaimThatStaysBusyStillFails)
{
    ASSERT_TRUE(ctl().Fault("K1", "dead-claim count=0"));
    {
        Peer peer;
        ASSERT_NO_FATAL_FAILURE(HoldTheKey(peer));
        peer.Kill();
    }
    struct Hold {
        const char *name;
        bool lock, letGoFirst, waits;
    };
    const Hold holds[] = {
        {"no lock", false, false, false},
        {"lock taken and let go", true, true, false},
        {"lock held", true, false, true},
    };
    for (const Hold &h : holds) {
        SCOPED_TRACE(h.name);
        if (h.lock) {
            ASSERT_EQ(0u, DrvLock(1, KO_WAIT_INFINITE));
        }
        if (h.letGoFirst) {
            ASSERT_EQ(0u, DrvUnlock(1));
        }
        long before = BusyClaims();
        EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, Send());
        if (h.waits) {
            EXPECT_GT(BusyClaims() - before, 1);
        } else {
            EXPECT_EQ(1, BusyClaims() - before);
        }
        if (h.lock && !h.letGoFirst) {
            before = BusyClaims();
            EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, Send());
            EXPECT_EQ(1, BusyClaims() - before) << "the hold's second exchange";
            ASSERT_EQ(0u, DrvUnlock(1));
        }
    }
    ASSERT_TRUE(ctl().Fault("K1", "clear"));
    Bytes out;
    EXPECT_EQ(0u, Send(&out));
    EXPECT_EQ((Bytes{0x12, 0x34}), out);
}

// A process that takes the key as it exits (after the library's end mark)
// does not wait for a busy claim: the exchange ends at once.
TEST_P(ClaimSim, NoWaitOnceTheLibraryEnded)
{
    ASSERT_TRUE(ctl().Fault("K1", "dead-claim count=0"));
    {
        Peer holder;
        ASSERT_NO_FATAL_FAILURE(HoldTheKey(holder));
        holder.Kill();
    }
    Peer exiting;
    ASSERT_EQ("00000000", exiting.Do(init));
    ASSERT_EQ("00000000 R I 1", exiting.Do("poll"));
    ASSERT_EQ("ok", exiting.Do("at-exit 1 80EE0000021234"));
    const long before = BusyClaims();
    EXPECT_EQ("E060100E", exiting.Do("exit")); // KO_R_DRV_ENDED
    EXPECT_EQ(1, BusyClaims() - before);
}

const Transport kTransports[] = {
    {"vendor_hid", 0xC025, ""},
    {"gm_hid", 0xC101, ""},
    {"ccid", 0x8025, "ifaces=ccid"},
};
INSTANTIATE_TEST_SUITE_P(Transports, ClaimSim, ::testing::ValuesIn(kTransports),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
