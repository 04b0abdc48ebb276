// The slot service against the simulated key with the test token model:
// keys of every kind found and lost through SlotList, connect retries,
// transactions and the slot lock, events within and across processes, keys
// pulled out mid-operation, the session gate, and the binder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../src/device/drv_internal.h"
#include "ko/driver.h"
#include "ko/runtime.h"
#include "peer_process.h"
#include "simkey_harness.h"
#include "test_model.h"
#include "thread_syscall.h"

namespace {

using Clock = std::chrono::steady_clock;
using slottest::ModelCounters;
using slottest::ModelScript;

long MsSince(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Events as callback index 4 receives them, from any thread.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<u32, u32>> calls;
    void Add(u32 slot, u32 bit)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back({slot, bit});
    }
    std::vector<std::pair<u32, u32>> Take()
    {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(calls, {});
    }
    bool WaitFor(std::pair<u32, u32> call, int ms)
    {
        for (auto t0 = Clock::now(); MsSince(t0) < ms;) {
            {
                std::lock_guard<std::mutex> hold(lock);
                for (const auto &c : calls) {
                    if (c == call)
                        return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};
Recorder g_events;
void OnEvent(u32 slot, u32 bit) { g_events.Add(slot, bit); }

// Another process running the slot service (helpers/slot_peer.cpp).
class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("slot_peer", KO_SLOT_PEER) {}
};

class SlotSimBase : public simkey::SimkeyTest {
protected:
    u32 productId = 0;
    std::string events;
    char productHex[16] = {};

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        productId = 0x5C000000u | ((u32)getpid() & 0xFFFFFF);
        snprintf(productHex, sizeof productHex, "%08X", productId);
        events = sim_.dir() + "/events";
        slottest::ResetModel();
        slottest::InstallModel(productId, events);
        g_events.Take();
        ASSERT_EQ(SlotRegDevEventCallback(4, 1, OnEvent), 0u);
    }
    void TearDown() override
    {
        SlotRegDevEventCallback(4, 0, nullptr);
        SimkeyTest::TearDown();
    }
    void Plug(const std::string &serial, const std::string &options)
    {
        ASSERT_EQ(ctl().Command("plug serial=" + serial + " " + options).substr(0, 2), "ok");
    }
    std::vector<u32> List(u32 flag = 1, u32 *rv = nullptr)
    {
        u32 slots[32], n = 99;
        const u32 r = SlotList(flag, slots, &n);
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        return std::vector<u32>(slots, slots + (r == 0 ? n : 0));
    }
    // Reads the slot record under the slot's lock.
    BlkSlotTag Record(u32 slot)
    {
        BlkSlotTag copy{};
        EXPECT_EQ(DrvLock(slot, 2000), 0u);
        BlkSlotTag *rec = nullptr;
        u32 size = 0;
        if (DrvGet(slot, DRV_TAG_SLOT_RECORD, &rec, &size) == 0 && rec)
            copy = *rec;
        DrvUnlock(slot);
        return copy;
    }
    static u32 TokenInfo(u32 slot)
    {
        BlkTokenInfoTag info{};
        info.u4Size = sizeof info;
        info.u4Version = 2;
        return SlotGetTokenInfo(slot, &info);
    }
};

// The slot library started for the test.
class SlotSim : public SlotSimBase {
protected:
    void SetUp() override
    {
        SlotSimBase::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(SlotLibInit(), 0u);
    }
    void TearDown() override
    {
        if (sim_.running()) // else the set-up ended before it started the slot service
            EXPECT_EQ(SlotLibFinal(), 0u);
        SlotSimBase::TearDown();
    }
    u32 PlugOne(const std::string &options = "pid=2001 ifaces=hid")
    {
        Plug("K1", options);
        const std::vector<u32> slots = List();
        EXPECT_EQ(slots.size(), 1u);
        return slots.empty() ? 0 : slots[0];
    }
};

struct KindCase {
    const char *name;
    const char *plug;
    u32 tokenType;
};

class EveryKind : public SlotSim, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EveryKind, PlugListInfoAndUnplug)
{
    Plug("K1", GetParam().plug);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    const u32 slot = slots[0];
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x1}}));
    EXPECT_EQ(List(), slots); // nothing new the second time
    EXPECT_TRUE(g_events.Take().empty());
    EXPECT_EQ(ModelCounters().connects.load(), 1u);

    const BlkSlotTag rec = Record(slot);
    EXPECT_EQ(rec.u4SlotId, slot);
    EXPECT_EQ(rec.u4TokenType, GetParam().tokenType);
    EXPECT_EQ(rec.u4SlotLockCount, 0u);
    EXPECT_EQ(rec.blkConnInfo.u4ChipSnLen, 7u);

    BlkSlotInfoTag info;
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(SlotGetInfo(slot, &info), 0u);
    EXPECT_EQ(info.u4State & 1u, 1u); // a token is present
    EXPECT_NE(info.u4DevFlags & KO_DRV_FLAG_IN_USE, 0u);
    EXPECT_GT(strnlen(info.szDevPath, sizeof info.szDevPath), 0u);
    EXPECT_EQ(SlotGetInfo(slot, nullptr), 0xE0603004u);
    EXPECT_EQ(TokenInfo(slot), 0u);

    ASSERT_TRUE(ctl().Unplug("K1"));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x2}}));
    EXPECT_EQ(ModelCounters().removedDisconnects.load(), 1u);
    EXPECT_EQ(SlotGetInfo(slot, &info), 0xE0603000u);
    EXPECT_EQ(TokenInfo(slot), 0xE0603000u);
    EXPECT_EQ(List(0).size(), 32u); // every slot number, whatever is plugged
}

INSTANTIATE_TEST_SUITE_P(Keys, EveryKind,
                         ::testing::Values(KindCase{"VendorHid", "pid=2001 ifaces=hid", 1},
                                           KindCase{"GmHid", "pid=2100 ifaces=hid", 2},
                                           KindCase{"Ccid", "pid=2001 ifaces=ccid", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SlotSim, ConnectRetriesAsTable)
{
    const struct {
        std::vector<u32> results; // scripted connect results before the real one
        u32 want;
        u32 connects;
        long minMs, maxMs; // of the pause between attempts (one attempt: the listing)
    } cases[] = {
        {{0xE060100Du}, 0, 2, 190, 5000}, // transfer failure: pause, retry
        {{0xE0601008u, 0xE060100Bu}, 0xE0603001u, 2, 190, 5000},
        {{0xE0616FFAu}, 0, 2, 0, 150}, // 6FFA: at once
        {{0xE0616FFAu, 0xE0616FFAu}, 0xE0603001u, 2, 0, 5000},
        {{0xE0616982u}, 0xE0603001u, 1, 0, 5000}, // anything else: no retry
    };
    int k = 0;
    for (const auto &c : cases) {
        slottest::ResetModel();
        ModelScript().connectResults.assign(c.results.begin(), c.results.end());
        const std::string serial = "R" + std::to_string(k++);
        Plug(serial, "pid=2001 ifaces=hid");
        const auto t0 = Clock::now();
        u32 rv = 0;
        const std::vector<u32> slots = List(1, &rv);
        const long ms = MsSince(t0);
        EXPECT_EQ(rv, c.want) << serial;
        EXPECT_EQ(ModelCounters().connects.load(), c.connects) << serial;
        EXPECT_GE(ms, c.minMs) << serial;
        // The pause is timed between the two attempts: the listing around
        // them (USB exchanges) takes what the machine's load makes it take.
        const auto &counters = ModelCounters();
        const long pauseMs =
            c.connects == 2 ? (counters.lastConnectUs.load() - counters.prevConnectUs.load()) / 1000
                            : ms;
        EXPECT_GE(pauseMs, c.minMs) << serial;
        EXPECT_LE(pauseMs, c.maxMs) << serial;
        if (c.want != 0) {
            u32 left[32], n = 32;
            EXPECT_EQ(DrvGetSlotList(1, left, &n), 0u);
            EXPECT_EQ(n, 0u) << serial << ": the driver kept a key that failed to connect";
            EXPECT_TRUE(g_events.Take().empty()) << serial;
        } else {
            EXPECT_EQ(slots.size(), 1u) << serial;
        }
        ASSERT_TRUE(ctl().Unplug(serial));
        List(1, &rv);
        g_events.Take();
    }
}

TEST_F(SlotSim, RefusedKeysAreNotConnected)
{
    // The model claims another type, so it lets go of the slot again.
    ModelScript().reportedType = 2;
    Plug("K1", "pid=2001 ifaces=hid");
    u32 rv = 0;
    List(1, &rv);
    EXPECT_EQ(rv, 0xE0603001u);
    EXPECT_EQ(ModelCounters().disconnects.load(), 1u);
    ASSERT_TRUE(ctl().Unplug("K1"));
    List(1, &rv);

    // A special device (token type 4) has no model.
    slottest::ResetModel();
    Plug("K2", "vid=1234 pid=abcd ifaces=hid");
    List(1, &rv);
    EXPECT_EQ(rv, 0xE0603004u);
    EXPECT_EQ(ModelCounters().connects.load(), 0u);
}

TEST_F(SlotSim, LockCountsTransactionsAndPendingEventsWaitForGetEvent)
{
    const u32 slot = PlugOne();
    g_events.Take();
    ASSERT_EQ(SlotLock(slot), 0u);
    EXPECT_EQ(Record(slot).u4SlotLockCount, 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TokenInfo(slot), 0u);
    EXPECT_EQ(Record(slot).u4SlotLockCount, 1u);
    ASSERT_EQ(SlotUnlock(slot), 0u);
    EXPECT_EQ(Record(slot).u4SlotLockCount, 0u);
    const u32 stamps = ModelCounters().stamps.load();
    EXPECT_EQ(SlotUnlock(slot), 0u); // nothing open: only stamps the access time
    EXPECT_EQ(Record(slot).u4SlotLockCount, 0u);
    EXPECT_EQ(ModelCounters().stamps.load(), stamps + 1);

    // Found by an ordinary operation, delivered only by SlotGetEvent.
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x10), 0u);
    EXPECT_EQ(TokenInfo(slot), 0u);
    EXPECT_EQ(Record(slot).m_u4EventFlag, 0x10u);
    EXPECT_NE(ModelCounters().handledBits.load() & 0x10u, 0u);
    EXPECT_TRUE(g_events.Take().empty());
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x400), 0u);
    u32 bits = 0;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0x410u);
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x10}, {slot, 0x400}}));
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_TRUE(g_events.Take().empty());
    // A null output still clears and delivers.
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x8), 0u);
    ASSERT_EQ(SlotGetEvent(slot, nullptr), 0u);
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x8}}));
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0u);
}

TEST_F(SlotSim, TwoProcessesShareLocksAndEvents)
{
    const u32 slot = PlugOne();
    g_events.Take();
    Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex + " " + events), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));

    // Bounded by its time-out against the other process's lock.
    ASSERT_EQ(peer.Do("lock " + std::to_string(slot) + " 1000"), "00000000");
    auto t0 = Clock::now();
    EXPECT_EQ(SlotLockTimeout(slot, 100), 0xE0603000u);
    const long waited = MsSince(t0);
    EXPECT_GE(waited, 90);
    EXPECT_LT(waited, 2000);
    ASSERT_EQ(peer.Do("unlock " + std::to_string(slot)), "00000000");
    ASSERT_EQ(SlotLockTimeout(slot, 1000), 0u);
    ASSERT_EQ(SlotUnlock(slot), 0u);

    // Changes made in one process are events in the other, in delivery order.
    ASSERT_EQ(peer.Do("raise " + std::to_string(slot) + " 610"), "00000000");
    u32 bits = 0;
    ASSERT_EQ(SlotGetEvent(slot, &bits), 0u);
    EXPECT_EQ(bits, 0x610u);
    EXPECT_EQ(g_events.Take(),
              (std::vector<std::pair<u32, u32>>{{slot, 0x10}, {slot, 0x400}, {slot, 0x200}}));
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x10), 0u);
    // The raiser finds its own change too.
    EXPECT_EQ(peer.Do("event " + std::to_string(slot)), "00000000 610");

    // Both see the key go.
    ASSERT_TRUE(ctl().Unplug("K1"));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(peer.Do("list"), "00000000");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

TEST_F(SlotSim, KeyPulledOutMidOperationIsRemovedOnce)
{
    const u32 slot = PlugOne();
    g_events.Take();
    // The operation is held inside the model while the key goes, and goes on
    // to the card once it is gone.
    ModelScript().holdOps = true;
    u32 opResult = 0;
    std::thread op([&] { opResult = TokenInfo(slot); });
    const bool held = slottest::WaitOpsHeld(1);
    const bool unplugged = ctl().Unplug("K1");
    ModelScript().holdOps = false;
    if (!held || !unplugged)
        op.join();
    ASSERT_TRUE(held) << "the operation never reached the model";
    ASSERT_TRUE(unplugged);
    // Two listers race for the removal, as a caller and a monitor thread do.
    std::vector<u32> seenA, seenB;
    std::thread other([&] { seenB = List(); });
    seenA = List();
    other.join();
    op.join();
    EXPECT_NE(opResult, 0u) << "the operation did not notice the key was gone";
    EXPECT_NE(opResult, 0xE0603000u); // it had its slot; the exchange failed
    EXPECT_TRUE(seenA.empty());
    EXPECT_TRUE(seenB.empty());
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x2}}));
    EXPECT_EQ(ModelCounters().disconnects.load(), 1u);
    EXPECT_EQ(TokenInfo(slot), 0xE0603000u);
}

// A key one thread's listing is still connecting is listed to another thread
// only once its record is made, or not at all when the connect fails: a
// call on a slot a listing handed out finds its record. The second listing
// is looked at when it has returned, or waits for the first.
TEST_F(SlotSim, AListingWaitsForTheKeyAnotherThreadIsConnecting)
{
    const struct {
        const char *serial;
        u32 connectResult; // after the hold
        u32 firstListing;
        size_t listed;
    } cases[] = {
        {"W1", 0, 0, 1},
        {"W2", 0xE0616982u, 0xE0603001u, 0},
    };
    for (const auto &c : cases) {
        slottest::ResetModel();
        g_events.Take();
        ModelScript().connectResults.assign({c.connectResult});
        ModelScript().holdConnects = true;
        Plug(c.serial, "pid=2001 ifaces=hid");
        std::vector<u32> first, second;
        u32 firstResult = 0;
        std::thread connecting([&] { first = List(1, &firstResult); });
        const bool held = slottest::WaitConnectsHeld(1);
        std::atomic<bool> returned{false};
        std::atomic<long> otherTid{0};
        bool connectHeldOnReturn = false;
        u32 infoResult = 0;
        std::thread other([&] {
            otherTid = kotest::ThisThreadId();
            second = List();
            connectHeldOnReturn = ModelScript().holdConnects.load();
            returned = true;
            if (!second.empty())
                infoResult = TokenInfo(second[0]);
        });
        while (held && !returned && !kotest::WaitsOnFutex(otherTid, &drv::g.insertsReported))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ModelScript().holdConnects = false;
        connecting.join();
        other.join();
        ASSERT_TRUE(held) << c.serial << ": the connect never reached the model";
        EXPECT_FALSE(connectHeldOnReturn)
            << c.serial << ": listed while another thread was still connecting the key";
        EXPECT_EQ(firstResult, c.firstListing) << c.serial;
        EXPECT_EQ(second.size(), c.listed) << c.serial;
        EXPECT_EQ(infoResult, 0u) << c.serial << ": a listed slot without its record";
        EXPECT_EQ(g_events.Take().size(), c.listed) << c.serial; // one insertion, or none
        ASSERT_TRUE(ctl().Unplug(c.serial));
        List(1, &firstResult);
    }
}

TEST_F(SlotSim, RemovalWhileThisThreadHoldsTheLockFreesTheMutex)
{
    const u32 slot = PlugOne();
    ASSERT_EQ(SlotLock(slot), 0u);
    ASSERT_TRUE(ctl().Unplug("K1"));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(SlotUnlock(slot), 0xE0601004u) << "no record is left to unlock";
    u32 other = 1;
    std::thread t([&] {
        other = DrvLock(slot, 500);
        if (other == 0)
            DrvUnlock(slot);
    });
    t.join();
    EXPECT_EQ(other, 0u) << "the removed slot's mutex is still held";
}

TEST_F(SlotSim, SessionGateLetsEveryKeyGo)
{
    const u32 slot = PlugOne();
    g_events.Take();
    slottest::SetSessionGate(0xE0603011u);
    u32 ids[32], n = 5;
    EXPECT_EQ(SlotList(1, ids, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(g_events.Take(), (std::vector<std::pair<u32, u32>>{{slot, 0x2}}));
    EXPECT_EQ(ModelCounters().disconnects.load(), 1u);
    EXPECT_EQ(ModelCounters().removedDisconnects.load(), 0u); // the key is still there
    EXPECT_EQ(TokenInfo(slot), 0xE0603000u);
    slottest::SetSessionGate(0, true); // no gate at all: refused the same way
    n = 5;
    EXPECT_EQ(SlotList(1, ids, &n), 0u);
    EXPECT_EQ(n, 0u);
    slottest::SetSessionGate(0);
    EXPECT_EQ(SlotList(1, nullptr, &n), 0xE0603004u);
}

TEST_F(SlotSim, IdsFromHandles)
{
    const u32 gm = PlugOne("pid=2100 ifaces=hid");
    const struct {
        u64 handle;
        u32 type, idType, want, id;
    } cases[] = {
        {gm | 0x200u, 0, 0, 0, gm},
        {gm | 0x200u, 0, 1, 0, 102},
        {gm | 0x200u | (5u << 16), 1, 2, 0, 1005},
        {gm | 0x200u, 0, 2, 0xE0600007u, 0}, // an application handle has no container
        {gm | 0x200u, 1, 3, 0xE0600007u, 0},
        {33u | 0x200u, 0, 0, 0xE0603000u, 0},
    };
    for (const auto &c : cases) {
        u32 id = 0;
        EXPECT_EQ(SlotGetIdViaHandle(c.handle, c.type, c.idType, &id), c.want)
            << std::hex << c.handle << " " << c.type << " " << c.idType;
        if (c.want == 0) {
            EXPECT_EQ(id, c.id);
        }
    }
    Plug("K2", "pid=2001 ifaces=hid"); // the FAT filler leaves the id entries empty
    std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 2u);
    const u32 fat = slots[0] == gm ? slots[1] : slots[0];
    u32 id = 0;
    EXPECT_EQ(SlotGetIdViaHandle(fat | 0x100u, 0, 1, &id), 0xE0600003u);
}

// The binder: reference counts, a final while a call runs, the monitor.
class Binder : public SlotSimBase {
protected:
    void TearDown() override
    {
        while (bound_ > 0) {
            XSlotLibFinal();
            --bound_;
        }
        SlotSimBase::TearDown();
    }
    void Bind()
    {
        ASSERT_EQ(XSlotLibInit(), 0u);
        ++bound_;
    }
    u32 Unbind()
    {
        --bound_;
        return XSlotLibFinal();
    }
    int bound_ = 0;
};

TEST_F(Binder, ReferenceCounted)
{
    u32 ids[32], n = 0;
    EXPECT_EQ(XSlotList(1, ids, &n), 0xE060001Du);
    Bind();
    Bind();
    EXPECT_EQ(XSlotList(1, ids, &n), 0u);
    EXPECT_EQ(Unbind(), 0u);
    EXPECT_EQ(XSlotList(1, ids, &n), 0u);
    EXPECT_EQ(Unbind(), 0u);
    EXPECT_EQ(XSlotList(1, ids, &n), 0xE060001Du);
    EXPECT_EQ(XSlotLibFinal(), 0u); // a third final changes nothing
    EXPECT_EQ(XSlotList(1, ids, &n), 0xE060001Du);
    Bind(); // and binding again works
    EXPECT_EQ(XSlotList(1, ids, &n), 0u);
}

TEST_F(Binder, LastFinalWaitsForARunningCall)
{
    Bind();
    Plug("K1", "pid=2001 ifaces=hid");
    u32 ids[32], n = 0;
    ASSERT_EQ(XSlotList(1, ids, &n), 0u);
    ASSERT_EQ(n, 1u);
    ModelScript().holdOps = true;
    std::atomic<bool> callDone{false};
    u32 callResult = 1;
    std::thread call([&] {
        BlkTokenInfoTag info{};
        info.u4Size = sizeof info;
        info.u4Version = 2;
        callResult = XSlotGetTokenInfo(ids[0], &info);
        callDone = true;
    });
    const bool held = slottest::WaitOpsHeld(1);
    // The call is let go a moment after the final began: a final that does
    // not wait returns while the call is still held.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ModelScript().holdOps = false;
    });
    EXPECT_TRUE(held) << "the call never reached the model";
    EXPECT_EQ(Unbind(), 0u);
    release.join();
    EXPECT_TRUE(callDone.load()) << "the slot library stopped under a running call";
    call.join();
    EXPECT_EQ(callResult, 0u);
    EXPECT_EQ(XSlotList(1, ids, &n), 0xE060001Du);
}

TEST_F(Binder, MonitorThreadDeliversEvents)
{
    Bind();
    ASSERT_EQ(XSlotRegDevEventCallback(4, 1, OnEvent), 0u);
    BlkThreadTag *monitor = nullptr;
    ASSERT_EQ(KoThreadBegin(ThreadMonitorProc, &monitor, &monitor), 0u);
    Plug("K1", "pid=2100 ifaces=hid");
    u32 slot = 0;
    for (auto t0 = Clock::now(); slot == 0 && MsSince(t0) < 60000;) {
        for (const auto &c : g_events.Take()) {
            if (c.second == 0x1)
                slot = c.first;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(slot, 0u) << "no insertion event from the monitor";
    ASSERT_EQ(slottest::RaiseEvent(slot, 0x10), 0u);
    EXPECT_TRUE(g_events.WaitFor({slot, 0x10}, 60000));
    ASSERT_TRUE(ctl().Unplug("K1"));
    EXPECT_TRUE(g_events.WaitFor({slot, 0x2}, 60000));
    EXPECT_EQ(KoThreadEnd(monitor), 0u); // also frees the handle
}

} // namespace
