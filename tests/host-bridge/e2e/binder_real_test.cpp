// The binder against the installed libKoTokenCore: binding and unbinding,
// two binders of one process sharing the library, the monitor thread's
// device events, and unbinding while calls run.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

class BinderReal : public BridgeSim {};

TEST_F(BinderReal, BindsTheInstalledLibrary)
{
    const std::string serial = Plug(kFat);
    Bind();
    ASSERT_EQ(Slots().size(), 1u);
    EXPECT_NE(SlotOf(serial), 0u);
    Unbind();
    u32 ids[32], n = 32;
    EXPECT_EQ(XSlotList(1, ids, &n), KO_R_SLOT_NOT_BOUND);
    // And again from the start.
    Bind();
    EXPECT_NE(SlotOf(serial), 0u);
}

// The deliverable's binder and this program's share one loaded library; each
// counts its own users, and the library's start and stop are counted too.
TEST_F(BinderReal, TwoBindersInOneProcess)
{
    const std::string serial = Plug(kGm);
    Deliverable bridge;
    ASSERT_TRUE(bridge.Loaded());
    const auto init =
        bridge.Get<u32 (*)(const char *, u32, PFN_SlotDevEventCallback)>("XSlotLibInit");
    const auto final = bridge.Get<u32 (*)()>("XSlotLibFinal");
    const auto list = bridge.Get<u32 (*)(u32, u32 *, u32 *)>("XSlotList");
    ASSERT_TRUE(init && final && list);
    ASSERT_NE(reinterpret_cast<void *>(list), reinterpret_cast<void *>(&XSlotList));
    auto count = [](u32 (*fn)(u32, u32 *, u32 *)) {
        u32 ids[32], n = 32;
        const u32 rv = fn(1, ids, &n);
        return rv == 0 ? static_cast<int>(n) : -static_cast<int>(rv & 0xFFFF);
    };
    const int notBound = -static_cast<int>(KO_R_SLOT_NOT_BOUND & 0xFFFF);

    Bind();
    ASSERT_EQ(init(kTokenCore.c_str(), 0, nullptr), 0u);
    ASSERT_EQ(init(kTokenCore.c_str(), 0, nullptr), 0u);
    EXPECT_EQ(count(XSlotList), 1);
    EXPECT_EQ(count(list), 1);
    // This program lets go: the other binder still reaches the key.
    Unbind();
    EXPECT_EQ(count(XSlotList), notBound);
    EXPECT_EQ(count(list), 1);
    EXPECT_EQ(final(), 0u);
    EXPECT_EQ(count(list), 1);
    // Bound again here while the other binder holds the library.
    Bind();
    EXPECT_NE(SlotOf(serial), 0u);
    EXPECT_EQ(final(), 0u);
    EXPECT_EQ(count(list), notBound);
    EXPECT_NE(SlotOf(serial), 0u);
    EXPECT_EQ(final(), 0u); // nothing left to drop there
}

// Device events as the monitor thread delivers them.
class Events {
public:
    static Events &Get()
    {
        static Events e;
        return e;
    }
    static void Callback(u32 slot, u32 event)
    {
        std::lock_guard<std::mutex> l(Get().lock_);
        Get().seen_.emplace_back(slot, event);
        Get().threads_.push_back(std::this_thread::get_id());
    }
    std::vector<u32> Kinds()
    {
        std::lock_guard<std::mutex> l(lock_);
        std::vector<u32> kinds;
        for (const auto &e : seen_)
            if (e.second == KO_EVENT_INSERTED || e.second == KO_EVENT_REMOVED)
                kinds.push_back(e.second);
        return kinds;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> l(lock_);
        return threads_;
    }
    // Waits until n insertions and removals were delivered.
    bool WaitFor(size_t n)
    {
        for (int i = 0; i < 3000; ++i) {
            if (Kinds().size() >= n)
                return true;
            usleep(10000);
        }
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<u32, u32>> seen_;
    std::vector<std::thread::id> threads_;
};

TEST_F(BinderReal, MonitorThreadDeliversInsertAndRemoveOnceEach)
{
    ASSERT_EQ(XSlotLibInit(kTokenCore.c_str(), 4, Events::Callback), 0u);
    bound_ = true;
    const std::string serial = Plug(kFat);
    ASSERT_TRUE(Events::Get().WaitFor(1));
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    ASSERT_TRUE(Events::Get().WaitFor(2));
    // A repeated event of the first key would come before this one.
    ASSERT_TRUE(Ok("plug serial=" + serial));
    ASSERT_TRUE(Events::Get().WaitFor(3));
    EXPECT_EQ(Events::Get().Kinds(),
              (std::vector<u32>{KO_EVENT_INSERTED, KO_EVENT_REMOVED, KO_EVENT_INSERTED}));
    for (const std::thread::id &t : Events::Get().Threads())
        EXPECT_NE(t, std::this_thread::get_id()) << "delivered on the monitor thread";
    Unbind(); // stops the monitor thread
}

// Calls of another thread keep running into the last unbinding: each one
// either reaches the library or is refused as unbound, never a stopped or
// unloaded library.
TEST_F(BinderReal, UnbindWhileCallsRun)
{
    const std::string serial = Plug(kFat);
    Bind();
    const u32 slot = SlotOf(serial);
    ASSERT_NE(slot, 0u);
    std::atomic<int> answered{0}, other{0};
    std::atomic<bool> refused{false};
    std::thread caller([&] {
        while (!refused) {
            BlkTokenInfoTag info;
            memset(&info, 0, sizeof info);
            info.u4Size = sizeof info;
            info.u4Version = 2;
            const u32 rv = XSlotGetTokenInfo(slot, &info);
            if (rv == 0)
                ++answered;
            else if (rv == KO_R_SLOT_NOT_BOUND)
                refused = true;
            else
                ++other;
        }
    });
    while (answered.load() < 3)
        usleep(1000);
    Unbind();
    caller.join();
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(other.load(), 0);
}

} // namespace
} // namespace bridgetest
