// Device events through the installed library: waits that see insertions
// and removals, cancellations, the ring's overflow, and the library's set-up
// when the first calls of several threads come at once.
#include <thread>

#include "log_ring_consumer.h"
#include "skf_fixture.h"

namespace skfe2e {
namespace {

class EventTest : public SkfTest {};

TEST_F(EventTest, SizeQueryAndShortBuffer)
{
    ULONG len = 0, event = 7;
    ASSERT_EQ(f->WaitForDevEvent(nullptr, &len, &event), SAR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(event, 0u);
    char name[16];
    len = 15;
    EXPECT_EQ(f->WaitForDevEvent(name, &len, &event), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 15u);
    len = 16;
    EXPECT_EQ(f->WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
}

class EventModelTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(EventModelTest, PlugAndUnplugAreSeenOnceEach)
{
    DrainEvents();
    auto inserted = StartWait();
    const std::string serial = Plug(GetParam());
    const Waited in = inserted.get();
    ASSERT_EQ(in.rv, SAR_OK);
    EXPECT_EQ(in.event, DEV_EVENT_INSERTED);
    EXPECT_EQ(in.nameLen, 16u);
    const u32 slot = SlotOf(in.name);
    EXPECT_EQ(in.name, DevName(slot, true)); // lower-case digits
    std::string listed;
    ASSERT_NE(Connect(serial, &listed), nullptr);
    EXPECT_EQ(SlotOf(listed), slot);

    auto removed = StartWait();
    ASSERT_TRUE(Unplug(serial));
    const Waited out = removed.get();
    ASSERT_EQ(out.rv, SAR_OK);
    EXPECT_EQ(out.event, DEV_EVENT_REMOVED);
    EXPECT_EQ(out.name, in.name);

    // Each was delivered once: nothing is left to wait for.
    auto after = StartWait();
    EXPECT_EQ(CancelUntilDone(after).rv, SAR_NOT_EVENTERR);
}

INSTANTIATE_TEST_SUITE_P(Models, EventModelTest, ::testing::Values(kFatHid, kGmHid), KindName);

TEST_F(EventTest, CancellationEndsEachWaiterOnce)
{
    DrainEvents();
    auto first = StartWait();
    auto second = StartWait();
    auto ready = [](std::future<Waited> &w) {
        return w.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    };
    while (!ready(first) || !ready(second))
        f->CancelWaitForDevEvent();
    EXPECT_EQ(first.get().rv, SAR_NOT_EVENTERR);
    EXPECT_EQ(second.get().rv, SAR_NOT_EVENTERR);

    // Cancellations while nobody waits are dropped: the next wait ends with
    // the event it waits for.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f->CancelWaitForDevEvent(), SAR_OK);
    auto waiting = StartWait();
    Plug(kGmHid);
    const Waited w = waiting.get();
    EXPECT_EQ(w.rv, SAR_OK);
    EXPECT_EQ(w.event, DEV_EVENT_INSERTED);
}

// 130 events with nobody waiting: the ring keeps the last 128, and a waiter
// gets them oldest first. Key A comes in first and goes last; key B comes
// and goes 64 times between, so the two oldest events (A in, B in) are the
// ones lost.
TEST_F(EventTest, TheRingKeepsTheLast128)
{
    DrainEvents();
    const std::string a = Plug(kFatHid);
    ASSERT_EQ(ListDevices().size(), 1u);
    std::string aName;
    ASSERT_NE(Connect(a, &aName), nullptr);
    f->DisConnectDev(devices_.back());
    devices_.clear();
    const std::string b = Plug(kFatHid);
    for (int i = 0; i < 64; ++i) {
        if (i) {
            ASSERT_TRUE(Replug(b));
        }
        ASSERT_EQ(ListDevices().size(), 2u);
        ASSERT_TRUE(Unplug(b));
        ASSERT_EQ(ListDevices().size(), 1u);
    }
    ASSERT_TRUE(Unplug(a));
    ASSERT_TRUE(ListDevices().empty());

    std::vector<Waited> got;
    for (int i = 0; i < 128; ++i)
        got.push_back(StartWait().get());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].rv, SAR_OK) << i;
        // B out, B in, ..., B in, B out, then A out.
        const bool out = i % 2 == 0 || i == got.size() - 1;
        EXPECT_EQ(got[i].event, out ? DEV_EVENT_REMOVED : DEV_EVENT_INSERTED) << i;
    }
    EXPECT_NE(SlotOf(got.front().name), SlotOf(aName));
    EXPECT_EQ(SlotOf(got.back().name), SlotOf(aName));
    auto after = StartWait();
    EXPECT_EQ(CancelUntilDone(after).rv, SAR_NOT_EVENTERR);
}

// The first calls of several threads at once set the library up once.
TEST(SkfFirstCalls, SetUpOnce)
{
    Process &p = Process::Get();
    ASSERT_TRUE(p.Ready()) << p.Error();
    KoCommonLibInit(); // the test's own runtime reads the log ring
    {
        kotest::RingConsumer ring;
        ASSERT_TRUE(ring.Connected());
        SkfApi *f = &p.Api();
        std::vector<std::thread> threads;
        std::vector<ULONG> results(8, 0xFFFFFFFFu);
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([f, &results, i] {
                ULONG size = 0;
                results[i] = f->EnumDev(TRUE, nullptr, &size);
            });
        for (std::thread &t : threads)
            t.join();
        for (ULONG rv : results)
            EXPECT_EQ(rv, SAR_OK);
        // Once per process: when another test of this process ran first it
        // is set up already. Run alone, its set-up record is awaited: the
        // ring holds back what follows another process's unpublished
        // record (its writer stopped or killed) for up to seconds.
        const bool alone = ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
        size_t setUps = 0;
        for (const tagBlkLogItem &r : alone ? ring.Of(getpid(), "SkfGlobalInit") : ring.Mine())
            setUps += strncmp(r.szText, "SkfGlobalInit", sizeof r.szText) == 0;
        EXPECT_LE(setUps, 1u);
        if (alone) {
            EXPECT_EQ(setUps, 1u);
        }
    }
    KoCommonLibRelease();
}

} // namespace
} // namespace skfe2e
