// Threads of one application connecting to devices while keys are plugged
// in: a device SKF_ConnectDev's listing names has its record, so the call
// on its handle right after answers, whichever thread's listing found the
// key first.
#include <atomic>
#include <mutex>
#include <thread>

#include "skf_fixture.h"
#include "threads_caught_up.h"

namespace skfe2e {
// Named: a unity build puts the test files side by side.
namespace listing {

class ListingTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {};

std::string DeviceName(size_t slot)
{
    char name[16];
    snprintf(name, sizeof name, "KOTOKEN%08X", (unsigned)slot);
    return name;
}

TEST_P(ListingTest, EveryDeviceAListingNamesAnswersAtOnce)
{
    constexpr size_t kThreads = 6, kKeys = 8;
    // The process's device table is its own: keys take slots in the order
    // they are plugged in, after those listed now.
    const size_t before = ListDevices().size();
    std::atomic<bool> stop{false};
    std::atomic<size_t> lastListed[kThreads] = {};
    std::mutex faultLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string &what, ULONG rv) {
        char code[16];
        snprintf(code, sizeof code, " %08lX", (unsigned long)rv);
        std::lock_guard<std::mutex> hold(faultLock);
        faults.push_back(what + code);
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Connecting (a listing of its own) to the device the next key
            // becomes, over and over until it is listed: a listing of this
            // thread stays close behind the one that connects the key.
            for (size_t next = before + 1; !stop;) {
                const std::string name = DeviceName(next);
                DEVHANDLE h = nullptr;
                const ULONG rv = f->ConnectDev(Text(name), &h);
                if (rv == SAR_KO_DEVICE_NOT_PRESENT)
                    continue;
                if (rv != SAR_OK) {
                    fault(name + ": SKF_ConnectDev", rv);
                    break;
                }
                DEVINFO info;
                if (ULONG got = f->GetDevInfo(h, &info))
                    fault(name + " listed, SKF_GetDevInfo", got);
                f->DisConnectDev(h);
                lastListed[t] = next++;
            }
        });
    }
    // Every thread has listed all keys plugged so far.
    bool allListed = true;
    for (size_t k = 1; allListed && k <= kKeys; ++k) {
        Plug(GetParam());
        allListed = kotest::EveryThreadReached(lastListed, before + k);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(allListed) << "the threads did not all list every key";
    EXPECT_EQ(faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Models, ListingTest, ::testing::Values(kFatHid, kGmCcid), KindName);

} // namespace listing
} // namespace skfe2e
