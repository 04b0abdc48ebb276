// One thread holding a key with SKF_LockDev while other threads of the
// process use the interface: a call on the held key waits for SKF_UnlockDev
// and then succeeds, the holder's own calls go on meanwhile, and a call on
// another key is not held up. A deadlock ends the run through a watchdog
// instead of hanging it. The suite also runs under ThreadSanitizer.
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "skf_fixture.h"

namespace skfe2e {
namespace {

// Ends the process when a test does not finish within a generous bound
// (the threads it would have to join are stuck for good then).
class Watchdog {
public:
    explicit Watchdog(const char *what) : what_(what), thread_([this] { Watch(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(120), [this] { return done_; })) {
            fprintf(stderr, "deadlock: %s did not finish\n", what_);
            fflush(stderr);
            _Exit(70);
        }
    }
    const char *what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Waits until a thread of this process sleeps in a lock wait (a futex or a
// file-record lock), which is where a call on a held key parks it.
void AwaitParked(pid_t tid)
{
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    for (;;) {
        std::ifstream stat(dir + "stat"), call(dir + "syscall");
        std::string line;
        std::getline(stat, line);
        long number = -1;
        call >> number;
        const size_t close = line.rfind(')');
        const char state =
            close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
        if (state == 'S' && (number == SYS_futex || number == SYS_fcntl))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class LockThreadsTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {};

const KeyKind &OtherKind(const KeyKind &kind) { return kind.model == kFat ? kGmHid : kFatHid; }

TEST_P(LockThreadsTest, ACallOnAHeldKeyWaitsForTheUnlockAndOtherKeysGoOn)
{
    DEVHANDLE held = PlugAndConnect(GetParam());
    DEVHANDLE other = PlugAndConnect(OtherKind(GetParam()));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(other, nullptr);
    Watchdog watchdog("a call on a key another thread holds");

    ASSERT_EQ(f->LockDev(held, 2000), SAR_OK);
    std::atomic<pid_t> waiterTid{0};
    std::atomic<bool> done{false};
    std::atomic<ULONG> waiterRv{0xFFFFFFFF};
    std::thread waiter([&] {
        DEVINFO info;
        waiterTid = (pid_t)syscall(SYS_gettid);
        waiterRv = f->GetDevInfo(held, &info);
        done = true;
    });
    while (!waiterTid)
        std::this_thread::yield();
    AwaitParked(waiterTid);

    // Another key, on a third thread, while the first one is held.
    ULONG otherRv[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    std::thread free([&] {
        DEVINFO info;
        u8 random[16];
        otherRv[0] = f->GetDevInfo(other, &info);
        otherRv[1] = f->GenRandom(other, random, sizeof random);
    });
    free.join();
    EXPECT_EQ(otherRv[0], SAR_OK);
    EXPECT_EQ(otherRv[1], SAR_OK);

    // The holder's own calls go on.
    DEVINFO info;
    u8 random[16];
    EXPECT_EQ(f->GetDevInfo(held, &info), SAR_OK);
    EXPECT_EQ(f->GenRandom(held, random, sizeof random), SAR_OK);
    EXPECT_FALSE(done) << "a call on a held key finished before the unlock";
    EXPECT_EQ(f->UnlockDev(held), SAR_OK);

    waiter.join();
    EXPECT_EQ(waiterRv, SAR_OK);
    // And the key is free again for every thread.
    EXPECT_EQ(f->GetDevInfo(held, &info), SAR_OK);
}

TEST_P(LockThreadsTest, LockingAKeyAnotherThreadHoldsEndsWithItsTimeOut)
{
    DEVHANDLE held = PlugAndConnect(GetParam());
    ASSERT_NE(held, nullptr);
    Watchdog watchdog("SKF_LockDev on a key another thread holds");

    ASSERT_EQ(f->LockDev(held, 2000), SAR_OK);
    ULONG second = SAR_OK;
    std::thread locker([&] { second = f->LockDev(held, 300); });
    locker.join();
    EXPECT_NE(second, SAR_OK);
    // The refused lock left nothing behind: the holder goes on and unlocks,
    // and then another thread locks and unlocks.
    DEVINFO info;
    EXPECT_EQ(f->GetDevInfo(held, &info), SAR_OK);
    EXPECT_EQ(f->UnlockDev(held), SAR_OK);
    ULONG rv[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    std::thread next([&] {
        rv[0] = f->LockDev(held, 2000);
        rv[1] = f->UnlockDev(held);
    });
    next.join();
    EXPECT_EQ(rv[0], SAR_OK);
    EXPECT_EQ(rv[1], SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, LockThreadsTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
