// Named and private events, across real processes.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "ipc_peer_util.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

// A lookup with no semaphore count and no IPC_CREAT never makes a set, so probing changes nothing.
// Every semget failure reads as absent.
bool SetExists(const std::string &name)
{
    return semget(static_cast<key_t>(UnixUserName2Key(KO_IPC_KEY_EVENT, name.c_str())), 0, 0) >= 0;
}

TEST(IpcEvent, AutoResetAndSetTwiceCountsOnce)
{
    const std::string name = UniqueName("ev");
    void *ev = nullptr;
    u32 created = 0;
    ASSERT_EQ(KoEventCreateEx(name.c_str(), &created, &ev), 0u);
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(KoEventWait(ev, 0), KO_R_TIMEOUT); // a new event is clear
    EXPECT_EQ(KoEventSet(ev), 0u);
    // The event is a flag, not a counter: two sets leave one signal, which the first wait below
    // takes and the second misses.
    EXPECT_EQ(KoEventSet(ev), 0u);
    EXPECT_EQ(KoEventWait(ev, 0), 0u);
    EXPECT_EQ(KoEventWait(ev, 0), KO_R_TIMEOUT);
    EXPECT_EQ(KoEventSet(ev), 0u);
    // Withdraws the signal just set; without this the wait that follows would return 0.
    EXPECT_EQ(KoEventReset(ev), 0u);
    EXPECT_EQ(KoEventWait(ev, 20), KO_R_TIMEOUT);
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_FALSE(SetExists(name)); // the last close removes the set
}

TEST(IpcEvent, OneSetWakesExactlyOneOfTwoProcesses)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("wake");
    void *ev = nullptr;
    ASSERT_EQ(KoEventCreate(name.c_str(), &ev), 0u);
    Peer a, b;
    ASSERT_TRUE(a.Start("ipc_peer", {"event-wait", name, "20000"}));
    ASSERT_TRUE(b.Start("ipc_peer", {"event-wait", name, "20000"}));
    ASSERT_EQ(a.ReadLine(), "waiting");
    ASSERT_EQ(b.ReadLine(), "waiting");
    // The reports may come before the peers block; the pause gives both time to be inside the wait
    // when the signal comes.
    usleep(50 * 1000);
    ASSERT_EQ(KoEventSet(ev), 0u);
    // Exactly one of them takes the signal; the bound only keeps a lost
    // signal from hanging the suite.
    Peer *woken = nullptr, *other = nullptr;
    for (const u64 end = kotest::NowMs() + 60000; !woken && kotest::NowMs() < end;) {
        // Either peer may win, so each gets a short read in turn; an unbounded read of the loser
        // would hang.
        if (a.ReadLine(10) == "woke")
            woken = &a, other = &b;
        else if (b.ReadLine(10) == "woke")
            woken = &b, other = &a;
    }
    ASSERT_NE(woken, nullptr);
    // Has to come before the second set, after which a wake of this peer is expected.
    EXPECT_EQ(other->ReadLine(200), "") << "a single set woke both";
    ASSERT_EQ(KoEventSet(ev), 0u);
    EXPECT_EQ(other->ReadLine(), "woke");
    // Both peers must have exited before the close below, so that it is the last one and has to
    // remove the set.
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_FALSE(SetExists(name));
}

TEST(IpcEvent, OpenNeedsAName)
{
    void *ev = nullptr;
    EXPECT_EQ(KoEventOpen("", &ev), KO_R_NOT_FOUND);
    EXPECT_EQ(KoEventOpen(nullptr, &ev), KO_R_NOT_FOUND);
    // A name nobody created gives another code than no name at all.
    EXPECT_EQ(KoEventOpen(UniqueName("none").c_str(), &ev), KO_R_OPEN_FAILED);
    EXPECT_EQ(KoEventOpen("x", nullptr), KO_R_INVALID_ARG);
}

TEST(IpcEvent, SetOfAKilledCreatorIsReplacedNotOpened)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("left");
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"event-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "holding 1");
    // The killed peer cannot close its handle, and System V semaphore sets outlive their
    // processes.
    holder.Kill();
    ASSERT_TRUE(SetExists(name)); // left behind with no users
    void *ev = nullptr;
    EXPECT_EQ(KoEventOpen(name.c_str(), &ev), KO_R_OPEN_FAILED);
    u32 created = 0;
    ASSERT_EQ(KoEventCreateEx(name.c_str(), &created, &ev), 0u);
    // Reported as created although the key was already taken: a set without users counts as dead,
    // so one close removes it again.
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_FALSE(SetExists(name));
}

TEST(IpcEvent, ASecondUserKeepsTheSetAlive)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("keep");
    void *ev = nullptr;
    ASSERT_EQ(KoEventCreate(name.c_str(), &ev), 0u);
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"event-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "holding 0");
    // The holder has reported by now; closing earlier could make this the last close and remove
    // the set.
    EXPECT_EQ(KoEventClose(ev), 0u);
    EXPECT_TRUE(SetExists(name));
    void *again = nullptr;
    EXPECT_EQ(KoEventOpen(name.c_str(), &again), 0u);
    EXPECT_EQ(KoEventClose(again), 0u);
    holder.Stop();
}

// Another process opens and closes the event all the time while this one
// holds it: its closes never remove the set under this process, whose
// signals all land (a server's heartbeat over such a set would otherwise
// stop for good).
TEST(IpcEvent, ACloseNeverRemovesTheSetFromUnderAnotherUser)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("churn");
    Peer churn;
    ASSERT_TRUE(churn.Start("ipc_peer", {"event-churn", name, "16000"}));
    ASSERT_EQ(churn.ReadLine(), "churning");
    u32 rounds = 0, lost = 0;
    for (bool done = false; !done; ++rounds) {
        // The read may wait a moment, so only rounds 0, 64, 128 and so on pay for it and the
        // others keep racing the peer.
        if (rounds % 64 == 0)
            done = churn.ReadLine(1) == "done";
        void *ev = nullptr;
        // Open fails while nobody holds the set, so create is tried next. If both fail, the round
        // is skipped and adds nothing to lost.
        if (KoEventOpen(name.c_str(), &ev) != 0 && KoEventCreate(name.c_str(), &ev) != 0)
            continue;
        // The handle is held throughout, so a failing set means the peer's close took the set
        // away.
        for (int i = 0; i < 10; ++i)
            lost += KoEventSet(ev) != 0;
        EXPECT_EQ(KoEventClose(ev), 0u);
    }
    EXPECT_EQ(churn.Wait(), 0);
    EXPECT_EQ(lost, 0u) << "in " << rounds << " rounds";
    EXPECT_FALSE(SetExists(name)); // the last close still removes it
}

TEST(IpcEvent, PrivateEvent)
{
    void *ev = nullptr;
    u32 created = 0;
    ASSERT_EQ(KoEventCreateEx(nullptr, &created, &ev), 0u);
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(KoEventSet(ev), 0u);
    // Returns at once because the signal is already there; a lost one would hang the test here.
    EXPECT_EQ(KoEventWait(ev, KO_WAIT_INFINITE), 0u);
    EXPECT_EQ(KoEventWait(ev, 0), KO_R_TIMEOUT);
    EXPECT_EQ(KoEventClose(ev), 0u);
}

TEST(IpcEvent, WrongHandleKind)
{
    // Aligned and large enough to be examined as a handle, but with contents no event carries.
    // Null is told apart by its own code.
    alignas(8) unsigned char junk[32] = {9};
    EXPECT_EQ(KoEventSet(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoEventReset(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoEventWait(junk, 0), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoEventClose(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoEventSet(nullptr), KO_R_INVALID_ARG);
}

} // namespace
