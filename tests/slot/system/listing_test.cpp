// Listings of several threads of one process while keys arrive: a listing
// names a key only once its slot record is made, and a listing that waits
// for another thread's record goes on in a child forked from a signal
// handler inside that wait.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../../../src/device/drv_internal.h"
#include "cert_oracle.h"
#include "forked_child.h"
#include "key_holder.h"
#include "ko/hash.h"
#include "system_fixture.h"
#include "thread_syscall.h"
#include "threads_caught_up.h"

// Named: a unity build puts the test files side by side.
namespace listing {

using namespace systest;

// The key of the fixture is plugged in, not listed: the test's own listings
// connect it.
class SystemListing : public SystemSim {
protected:
    SystemListing() { listInSetUp = false; }

    // The slot the next key placed gets: the first free record of the
    // shared device table.
    static u32 NextFreeSlot()
    {
        for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
            const BlkDrvDevInfoTag *rec = DrvGetDevInfo(i);
            if (rec && !(rec->m_u4Flags & KO_DRV_FLAG_IN_USE))
                return i + 1;
        }
        return 0;
    }
    static u32 TokenInfoOf(u32 slot)
    {
        BlkTokenInfoTag info{};
        info.u4Size = sizeof info;
        info.u4Version = 2;
        return XSlotGetTokenInfo(slot, &info);
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemListing, ::testing::ValuesIn(kKeyKinds), KindName);

std::string Hex(u32 v)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Threads list in a loop, and ask each slot a listing names for the first
// time for its token information at once, while keys are plugged in one
// after another: whichever thread's listing connects a key, no other
// thread's listing names it before its record is made.
TEST_P(SystemListing, EverySlotAListingNamesAnswersAtOnce)
{
    constexpr u32 kThreads = 6, kKeys = 10;
    std::atomic<bool> stop{false};
    std::atomic<u32> lastListed[kThreads] = {};
    std::mutex faultLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(faultLock);
        faults.push_back(what);
    };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Listing in a tight loop keeps a listing of this thread close
            // behind the one that connects a key.
            bool answered[33] = {};
            while (!stop) {
                u32 slots[32], n = 32;
                const u32 listed = XSlotList(1, slots, &n);
                if (listed != 0)
                    fault("listing " + Hex(listed));
                for (u32 i = 0; listed == 0 && i < n; ++i) {
                    if (answered[slots[i]])
                        continue;
                    const u32 rv = TokenInfoOf(slots[i]);
                    answered[slots[i]] = rv == 0;
                    if (rv != 0)
                        fault("slot " + std::to_string(slots[i]) +
                              " listed, its token information " + Hex(rv));
                }
                lastListed[t] = listed == 0 ? n : 0;
            }
        });
    }
    // Every thread has listed all keys plugged so far.
    // No assertion ends the test while they run: their end would end the
    // process.
    bool allListed = kotest::EveryThreadReached(lastListed, 1u), plugged = true;
    for (u32 k = 1; plugged && allListed && k < kKeys; ++k) {
        plugged = Ok("plug serial=" + serial + "-" + std::to_string(k) + " " + GetParam().plug);
        allListed = plugged && kotest::EveryThreadReached(lastListed, k + 1);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(plugged) << "a key could not be plugged in";
    EXPECT_TRUE(allListed) << "the threads did not all list every key";
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// Set in the handler: the child's id in the parent.
volatile sig_atomic_t g_child = 0;
int g_forkedFd = -1;

// Forks; the parent's side tells the signalling thread (write is all a
// handler may call here).
void ForkInHandler(int)
{
    const int e = errno;
    const pid_t child = fork();
    if (child != 0) {
        g_child = child;
        const char c = 1;
        if (write(g_forkedFd, &c, 1) != 1)
            g_child = -1;
    }
    errno = e;
}

// The child's own slot service lists the key and signs with it; OpenSSL
// verifies the signature. Empty when all went well.
std::string ListAndSignInChild(const KeyKind &kind, const BlkPlatCfgTag &plat,
                               const std::string &pin)
{
    if (u32 rv = XSlotLibInit(); rv != 0)
        return "XSlotLibInit " + Hex(rv);
    u32 slots[32], n = 32;
    if (u32 rv = XSlotList(1, slots, &n); rv != 0 || n != 1)
        return "listing " + Hex(rv) + ", " + std::to_string(n) + " slots";
    u32 app = slots[0];
    if (kind.model == kGm) {
        if (u32 rv = XSlotAppOpen(slots[0], plat.szDefAppName, &app); rv != 0)
            return "XSlotAppOpen " + Hex(rv);
    }
    if (u32 rv = XSlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()); rv != 0)
        return "XSlotVerifyPin " + Hex(rv);
    u32 cnt = 0;
    if (u32 rv = XSlotCntCreate(app, "forked", &cnt); rv != 0)
        return "XSlotCntCreate " + Hex(rv);
    if (u32 rv = XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0); rv != 0)
        return "XSlotCntGenKey " + Hex(rv);
    const Bytes data = {0x30, 0x03, 0x0C, 0x01, 'c'};
    const u32 hash = kotest::HashObject(slots[0], KO_HASH_SM3, data);
    u32 rv = 0;
    const Bytes sig = kotest::SignHashObject(cnt, 2, hash, &rv);
    XSlotHashRelease(hash);
    if (rv != 0)
        return "signing " + Hex(rv);
    if (!kotest::VerifiesData(kotest::ReadPub(cnt, 2), EVP_sm3(), data, sig))
        return "the signature does not verify";
    if (u32 rv = XSlotLibFinal(); rv != 0)
        return "XSlotLibFinal " + Hex(rv);
    return "";
}

// A thread's listing waits for the record of a key another thread
// connected (that thread waits for the key, which another process holds);
// a signal handler on the waiting thread forks. The child's wait returns,
// and its own slot service lists and signs; the parent's listing names the
// key once its record is made.
TEST_P(SystemListing, AForkFromAHandlerInTheWaitGoesOnInTheChild)
{
    KeyWindows();
    PressEverything();
    const u32 next = NextFreeSlot();
    ASSERT_NE(next, 0u);
    kotest::KeyHolder holder(productId, next);
    ASSERT_TRUE(holder.Held());
    std::vector<u32> connectingListed;
    std::thread connecting([&] { connectingListed = List(); });
    // Whatever ends the test early lets the key go and joins the thread
    // waiting for it: a joinable thread's end would end the process.
    struct Joined {
        std::thread &thread;
        kotest::KeyHolder &holder;
        ~Joined()
        {
            if (thread.joinable()) {
                holder.LetGo();
                thread.join();
            }
        }
    } joined{connecting, holder};
    ASSERT_TRUE(kotest::WaitUntilThisProcessWaitsForALock()) << "the key was not connected";

    int forked[2], report[2];
    ASSERT_EQ(pipe2(forked, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    g_forkedFd = forked[1];
    struct sigaction onSignal {};
    onSignal.sa_handler = ForkInHandler;
    onSignal.sa_flags = SA_RESTART;
    sigemptyset(&onSignal.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &onSignal, nullptr), 0);

    const pid_t parent = getpid();
    const long listingTid = kotest::ThisThreadId();
    std::string signalled;
    std::thread signaller([&] {
        bool waits = false;
        for (int i = 0; i < 60000 && !waits; ++i) {
            waits = kotest::WaitsOnFutex(listingTid, &drv::g.insertsReported) &&
                    kotest::ThreadsInTheAllocatorsWay(listingTid).empty();
            if (!waits)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!waits) {
            signalled = "the listing did not wait for the record (" +
                        kotest::ThreadsInTheAllocatorsWay(listingTid) + ")";
        } else {
            // Nothing allocates from here to the read: the fork may come at
            // any point of it.
            syscall(SYS_tgkill, parent, listingTid, SIGUSR1);
            char c = 0;
            if (read(forked[0], &c, 1) != 1)
                signalled = "no word of the fork";
        }
        signalled += holder.LetGo();
    });
    const std::vector<u32> listed = List();
    if (getpid() != parent) {
        close(report[0]);
        const std::string failed = ListAndSignInChild(GetParam(), plat, UserPin());
        if (!failed.empty() && write(report[1], failed.data(), failed.size()) < 0)
            _exit(2);
        _exit(failed.empty() ? 0 : 1);
    }
    close(report[1]);
    signaller.join();
    connecting.join();
    signal(SIGUSR1, SIG_DFL);
    close(forked[0]);
    close(forked[1]);
    ASSERT_EQ(signalled, "");
    ASSERT_GT(g_child, 0) << "no child was forked";
    std::string said;
    int status = 0;
    const bool hung =
        kotest::ReadReportAndReap(g_child, report[0], std::chrono::seconds(120), said, status);
    EXPECT_FALSE(hung) << "the child had not ended in time: its stacks are above";
    EXPECT_EQ(said, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(listed, std::vector<u32>{next});
    EXPECT_EQ(connectingListed, std::vector<u32>{next});
    EXPECT_EQ(TokenInfoOf(next), 0u);
}

} // namespace listing
