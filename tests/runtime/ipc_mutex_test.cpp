// Named and nameless mutexes, across real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "ipc_peer_util.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

// The characters are copied into the returned string, so the result outlives the local buffer that
// the path is built in.
std::string MutexPath(const std::string &name)
{
    char buffer[4096] = {0};
    return FileName2Path(name.c_str(), KO_IPC_KIND_MUTEX, buffer, sizeof(buffer));
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the entry itself, so a link that points nowhere still counts as present. A
    // failure for whatever reason reads as absent.
    return lstat(path.c_str(), &st) == 0;
}

// A small shared memory block the helper processes count or report into,
// closed when the test ends.
struct SharedBlock {
    explicit SharedBlock(const char *tag) : name(UniqueName(tag)) {}
    ~SharedBlock()
    {
        if (shm != nullptr) {
            EXPECT_EQ(KoShareMemClose(shm), 0u);
        }
    }
    bool Open()
    {
        // If the second call fails after the first gave a handle, shm stays set and the destructor
        // still closes it. The 64 bytes hold sixteen u32 values: one counter, or one count
        // followed by up to 15 ids.
        return KoShareMemOpen(name.c_str(), 64, &shm) == 0 && KoShareMemGetData(shm, &base) == 0;
    }
    const std::string name;
    void *shm = nullptr, *base = nullptr;
};

TEST(IpcMutex, NamelessIsRecursiveInProcess)
{
    void *mtx = nullptr;
    // Seeded with a value that is neither 0 nor 1, so the check below shows that the call wrote
    // it.
    u32 created = 7;
    ASSERT_EQ(KoMutexCreateEx(nullptr, &created, &mtx), 0u);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u);
    // A zero time-out leaves no room to wait, so success means that the owner is let in again at
    // once. Two levels are now held, which is why two releases follow.
    EXPECT_EQ(KoMutexWait(mtx, 0), 0u);
    u32 fromOther = 0;
    // Recursion belongs to the thread, not the process, so this one is turned away. The join comes
    // before fromOther is read.
    std::thread([&] { fromOther = KoMutexWait(mtx, 0); }).join();
    EXPECT_EQ(fromOther, KO_R_TIMEOUT);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
}

// A forked child opens its parent's mutex anew and takes it. The handle it
// inherited carries the parent's locks, not the child's: giving it up
// leaves the child's hold in force, and the parent waits for the child.
TEST(IpcMutex, ForkedChildGivingUpAnInheritedHandleKeepsItsHold)
{
    const std::string name = UniqueName("mx");
    void *parents = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &parents), 0u);
    // One pipe for each direction: held carries the child's word that it has the mutex, release
    // the test's word that it may let go.
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    kotest::ForkedChild child([&]() -> std::string {
        // The child drops the ends it does not use. If it kept release[1], its own copy would stop
        // the later read from ever seeing the end of the pipe.
        close(held[0]);
        close(release[1]);
        void *own = nullptr;
        if (KoMutexCreate(name.c_str(), &own) != 0 || KoMutexWait(own, KO_WAIT_INFINITE) != 0)
            return "the child could not take the mutex";
        // The order matters: the inherited handle goes only after the child's own lock is in
        // force, and the word to the test is sent only after that. The parent's try therefore
        // meets a lock that has already outlived the close.
        if (KoMutexDestroy(parents) != 0)
            return "the inherited handle was not given up";
        char c = 'h';
        if (write(held[1], &c, 1) != 1)
            return "no word to the test";
        // Returns when the parent writes or closes its end. Either way the child goes on to
        // release, so the result is not looked at.
        const ssize_t n = read(release[0], &c, 1);
        (void)n;
        if (KoMutexRelease(own) != 0 || KoMutexDestroy(own) != 0)
            return "the child's own handle did not let go";
        return "";
    });
    // With the parent's copy of the write end closed, a child that fails early ends the pipe, and
    // the read below returns 0 instead of blocking forever.
    close(held[1]);
    close(release[0]);
    char c = 0;
    const bool taken = read(held[0], &c, 1) == 1;
    close(held[0]);
    EXPECT_TRUE(taken);
    // A child that never took the mutex leaves it free, and a try would then lock it here and say
    // nothing about the child's hold.
    if (taken) {
        EXPECT_EQ(KoMutexWait(parents, 0), KO_R_TIMEOUT);
    }
    EXPECT_EQ(write(release[1], &c, 1), 1);
    close(release[1]);
    EXPECT_EQ(child.Report(), "");
    EXPECT_EQ(KoMutexWait(parents, KO_WAIT_INFINITE), 0u);
    EXPECT_EQ(KoMutexRelease(parents), 0u);
    EXPECT_EQ(KoMutexDestroy(parents), 0u);
}

TEST(IpcMutex, TwoProcessesExcludeEachOther)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string mutexName = UniqueName("mx");
    SharedBlock block("counter");
    ASSERT_TRUE(block.Open());
    const u32 rounds = 400;
    Peer a, b;
    ASSERT_TRUE(
        a.Start("ipc_peer", {"mutex-count", mutexName, block.name, std::to_string(rounds)}));
    ASSERT_TRUE(
        b.Start("ipc_peer", {"mutex-count", mutexName, block.name, std::to_string(rounds)}));
    EXPECT_EQ(a.Wait(30000), 0);
    EXPECT_EQ(b.Wait(30000), 0);
    // Each peer adds 400, so 800 is due. A smaller sum would mean that both had read the same
    // value and one had overwritten the other's increment.
    EXPECT_EQ(*static_cast<volatile u32 *>(block.base), 2 * rounds);
    // Both users have ended by now, and the last one to let go takes the file with it.
    EXPECT_FALSE(Exists(MutexPath(mutexName)));
}

TEST(IpcMutex, OwnerReleasesAsOftenAsItLocked)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("rec");
    Peer holder;
    // The holder locks three levels deep. The loop below takes it from 3 to 1 and finds the mutex
    // still held before each release; only the third release, after the loop, brings it to 0.
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name, "3"}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    void *mtx = nullptr;
    u32 created = 9;
    ASSERT_EQ(KoMutexCreateEx(name.c_str(), &created, &mtx), 0u);
    EXPECT_EQ(created, 0u); // joined the holder's file
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
        holder.Send("release");
        // Reading the answer before the next try makes sure that the release has already happened
        // in the other process.
        EXPECT_EQ(holder.ReadLine(), "released 00000000");
    }
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
    holder.Send("release");
    EXPECT_EQ(holder.ReadLine(), "released 00000000");
    EXPECT_EQ(KoMutexWait(mtx, 2000), 0u);
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_TRUE(Exists(MutexPath(name))); // the holder still uses it
    holder.Stop();
}

TEST(IpcMutex, ReleaseByAnotherThreadLeavesTheOwner)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("own");
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    ASSERT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u);
    u32 fromOther = 0;
    // The call comes from a thread that does not own the lock, so it must be refused and must
    // leave the owner's level as it was.
    std::thread([&] { fromOther = KoMutexRelease(mtx); }).join();
    EXPECT_EQ(fromOther, KO_R_NOT_OWNER);
    Peer tryer;
    ASSERT_TRUE(tryer.Start("ipc_peer", {"mutex-try", name, "0"}));
    // The result a peer prints when its time runs out: the lock survived the refused release.
    EXPECT_EQ(tryer.ReadLine(), "result E060000B");
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    // One lock was taken, so one release uses it up. The second peer then gets the mutex at once,
    // although this handle is still open.
    EXPECT_EQ(KoMutexRelease(mtx), KO_R_NOT_OWNER); // no longer owned
    Peer second;
    ASSERT_TRUE(second.Start("ipc_peer", {"mutex-try", name, "0"}));
    EXPECT_EQ(second.ReadLine(), "result 00000000");
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
}

TEST(IpcMutex, KilledOwnerHandsTheLockOn)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("kill");
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    void *mtx = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &mtx), 0u);
    EXPECT_EQ(KoMutexWait(mtx, 0), KO_R_TIMEOUT);
    std::thread killer([&] {
        // Gives the main thread time to block in its wait, so that the kill arrives while it is
        // waiting and not before.
        usleep(100 * 1000);
        holder.Kill();
    });
    EXPECT_EQ(KoMutexWait(mtx, KO_WAIT_INFINITE), 0u); // blocks until the holder is gone
    killer.join();
    EXPECT_EQ(KoMutexRelease(mtx), 0u);
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    // The killed holder could not clean up after itself, so the last living user removes the file.
    EXPECT_FALSE(Exists(MutexPath(name)));
}

// The places a mutex's waiting line has handed out, as its file counts them:
// tells the test that a peer has joined the line. The descriptor stays open
// while the test holds the mutex (closing one drops the process's locks), and
// is closed however the test ends.
class LineCounter {
public:
    // Opens without creating, so the mutex must already exist: build this only after someone has
    // made it, and check Opened(). O_CLOEXEC keeps the descriptor out of the helper programs
    // started later.
    explicit LineCounter(const std::string &mutexName)
        : fd_(open(MutexPath(mutexName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW))
    {}
    ~LineCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    LineCounter(const LineCounter &) = delete;
    LineCounter &operator=(const LineCounter &) = delete;

    bool Opened() const { return fd_ >= 0; }

    u32 Taken() const
    {
        u8 raw[2] = {0, 0};
        // pread leaves the file position alone, so each poll reads the first two bytes afresh. A
        // short or failed read counts as 0 places.
        if (pread(fd_, raw, 2, 0) != 2)
            return 0;
        // Low byte first: the bytes 0x2C 0x01 give 44 + 256 = 300.
        return static_cast<u32>(raw[0] | raw[1] << 8);
    }

    bool WaitTaken(u32 places) const
    {
        const u64 end = kotest::NowMs() + 10000;
        // Polls about once a millisecond for up to ten seconds. The match is exact, so a count
        // that has run past the wanted place ends in false.
        while (Taken() != places) {
            if (kotest::NowMs() > end)
                return false;
            usleep(1000);
        }
        return true;
    }

private:
    int fd_;
};

// The ids the mutex-line peers wrote, in the order they had the mutex.
std::vector<u32> LineOrder(void *base)
{
    // Other processes write this memory, so the reads are volatile.
    const volatile u32 *list = static_cast<const volatile u32 *>(base);
    const u32 n = list[0];
    // The first value is the count and the ids follow: 3, 1, 2, 3 gives {1, 2, 3}. The cap of 15
    // keeps a wrong count from reading past the 64-byte block.
    return std::vector<u32>(list + 1, list + 1 + std::min(n, 15u));
}

TEST(IpcMutex, WaitersGetTheMutexInOrderOfArrival)
{
    KO_REQUIRE_HELPER("ipc_peer");
    // The order must hold for waits without end and for waits with a time-out alike.
    for (const u32 timeout : {KO_WAIT_INFINITE, 20000u}) {
        SCOPED_TRACE(timeout);
        const std::string name = UniqueName("line");
        SharedBlock block("order");
        ASSERT_TRUE(block.Open());
        Peer holder;
        ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
        ASSERT_EQ(holder.ReadLine(), "locked");
        LineCounter line(name);
        ASSERT_TRUE(line.Opened());
        // The count need not start at 0, so places are measured from here.
        const u32 first = line.Taken();
        Peer waiters[3];
        for (u32 i = 0; i < 3; ++i) {
            ASSERT_TRUE(
                waiters[i].Start("ipc_peer", {"mutex-line", name, block.name, std::to_string(i + 1),
                                              std::to_string(timeout)}));
            ASSERT_EQ(waiters[i].ReadLine(), "ready");
            // The next waiter starts only once this one has its place; "ready" alone does not
            // prove that. With first at 1, the loop waits for 2, 3 and 4, which fixes the order of
            // arrival.
            ASSERT_TRUE(line.WaitTaken(first + i + 1)) << "waiter " << i + 1 << " not in line";
        }
        holder.Send("release");
        EXPECT_EQ(holder.ReadLine(), "released 00000000");
        for (Peer &w : waiters)
            EXPECT_EQ(w.ReadLine(), "result 00000000");
        EXPECT_EQ(LineOrder(block.base), (std::vector<u32>{1, 2, 3}));
        holder.Stop();
    }
}

// A waiter ahead in line that times out or dies must not hold up the next.
TEST(IpcMutex, WaiterLeavingTheLineDoesNotBlockTheNext)
{
    KO_REQUIRE_HELPER("ipc_peer");
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "timed out");
        const std::string name = UniqueName("leave");
        SharedBlock block("order");
        ASSERT_TRUE(block.Open());
        Peer holder;
        ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
        ASSERT_EQ(holder.ReadLine(), "locked");
        LineCounter line(name);
        ASSERT_TRUE(line.Opened());
        const u32 first = line.Taken();
        Peer ahead, behind;
        // This waiter either gives up by itself after 300 or waits with the largest u32 value, so
        // that it is still in line when it is killed.
        ASSERT_TRUE(ahead.Start(
            "ipc_peer", {"mutex-line", name, block.name, "1", killed ? "4294967295" : "300"}));
        ASSERT_EQ(ahead.ReadLine(), "ready");
        ASSERT_TRUE(line.WaitTaken(first + 1));
        ASSERT_TRUE(behind.Start("ipc_peer", {"mutex-line", name, block.name, "2", "4294967295"}));
        ASSERT_EQ(behind.ReadLine(), "ready");
        // Both places must be handed out before the first waiter leaves, or there would be no gap
        // in the line to step over.
        ASSERT_TRUE(line.WaitTaken(first + 2));
        if (killed)
            ahead.Kill();
        else
            EXPECT_EQ(ahead.ReadLine(), "result E060000B");
        holder.Send("release");
        EXPECT_EQ(holder.ReadLine(), "released 00000000");
        EXPECT_EQ(behind.ReadLine(), "result 00000000");
        // Only the second waiter ever had the mutex; the one that left wrote no id.
        EXPECT_EQ(LineOrder(block.base), (std::vector<u32>{2}));
        holder.Stop();
    }
}

// A thread that holds the mutex through one handle takes it through another
// at once, even with other processes waiting in line behind it.
TEST(IpcMutex, HolderTakesItAgainThroughSecondHandle)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("twice");
    SharedBlock block("order");
    ASSERT_TRUE(block.Open());
    void *one = nullptr, *two = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &one), 0u);
    ASSERT_EQ(KoMutexCreate(name.c_str(), &two), 0u);
    LineCounter line(name);
    ASSERT_TRUE(line.Opened());
    ASSERT_EQ(KoMutexWait(one, KO_WAIT_INFINITE), 0u);
    const u32 first = line.Taken();
    Peer waiter;
    ASSERT_TRUE(waiter.Start("ipc_peer", {"mutex-line", name, block.name, "1", "4294967295"}));
    ASSERT_EQ(waiter.ReadLine(), "ready");
    ASSERT_TRUE(line.WaitTaken(first + 1));
    // Handle one is released only after this loop, so a second handle that queued behind the peer
    // would time out on the first pass and hang on the second.
    for (const u32 timeout : {2000u, KO_WAIT_INFINITE}) {
        EXPECT_EQ(KoMutexWait(two, timeout), 0u) << timeout;
        // Gives back only the level taken through this handle. The one taken through the first
        // still keeps the peer out.
        EXPECT_EQ(KoMutexRelease(two), 0u);
    }
    EXPECT_EQ(LineOrder(block.base).size(), 0u); // still ours
    EXPECT_EQ(KoMutexRelease(one), 0u);
    EXPECT_EQ(waiter.ReadLine(), "result 00000000");
    EXPECT_EQ(KoMutexDestroy(two), 0u);
    EXPECT_EQ(KoMutexDestroy(one), 0u);
}

// A handle closed while held gives the mutex back: another thread of the
// process takes it through its own handle instead of waiting forever.
TEST(IpcMutex, HandleClosedWhileHeldFreesTheMutex)
{
    const std::string name = UniqueName("closed");
    void *held = nullptr, *other = nullptr;
    ASSERT_EQ(KoMutexCreate(name.c_str(), &held), 0u);
    ASSERT_EQ(KoMutexCreate(name.c_str(), &other), 0u);
    ASSERT_EQ(KoMutexWait(held, KO_WAIT_INFINITE), 0u);
    ASSERT_EQ(KoMutexWait(held, KO_WAIT_INFINITE), 0u); // twice: both levels go
    EXPECT_EQ(KoMutexDestroy(held), 0u);
    u32 got = 0xFFFFFFFFu;
    // Needs a thread of its own: the one that locked could be let in again as the holder, which
    // would not show that the mutex is free. The limit of 500 turns a lost release into a failed
    // check instead of a hang.
    std::thread([&] {
        got = KoMutexWait(other, 500);
        if (got == 0)
            KoMutexRelease(other);
    }).join();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(KoMutexDestroy(other), 0u);
}

// Threads of this process, each with its own handle, and another process
// count under one named mutex: no increment is lost.
TEST(IpcMutex, ThreadsAndProcessesExcludeEachOther)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("mixed");
    SharedBlock block("counter");
    ASSERT_TRUE(block.Open());
    volatile u32 *counter = static_cast<volatile u32 *>(block.base);
    const u32 rounds = 300;
    Peer peer;
    ASSERT_TRUE(peer.Start("ipc_peer", {"mutex-count", name, block.name, std::to_string(rounds)}));
    u32 failures = 0;
    // Each thread opens its own handle, so the threads must exclude each other through the name
    // and not through a shared handle.
    auto count = [&] {
        void *mtx = nullptr;
        if (KoMutexCreate(name.c_str(), &mtx) != 0) {
            __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
            return;
        }
        for (u32 i = 0; i < rounds; ++i) {
            // Even rounds wait without end and odd ones with a time-out, so both ways of waiting
            // compete for the same mutex.
            if (KoMutexWait(mtx, i % 2 ? 5000 : KO_WAIT_INFINITE) != 0) {
                __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
                break;
            }
            const u32 value = *counter;
            // Yielding between the read and the write widens the gap in which a second holder
            // would make an increment disappear.
            sched_yield();
            *counter = value + 1;
            KoMutexRelease(mtx);
        }
        KoMutexDestroy(mtx);
    };
    std::thread a(count), b(count);
    a.join();
    b.join();
    EXPECT_EQ(peer.Wait(30000), 0);
    EXPECT_EQ(failures, 0u);
    // Two threads and one process, 300 rounds each: 900.
    EXPECT_EQ(*counter, 3 * rounds);
}

TEST(IpcMutex, FileOfEndedUsersIsTakenOverNotOpened)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("stale");
    void *mtx = nullptr;
    EXPECT_EQ(KoMutexOpen(name.c_str(), &mtx), KO_R_NO_SUCH_OBJECT);
    Peer holder;
    ASSERT_TRUE(holder.Start("ipc_peer", {"mutex-hold", name}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    holder.Kill();
    ASSERT_TRUE(Exists(MutexPath(name))); // left behind
    // A file alone does not make an object: with no living user, opening is refused just as when
    // there was no file.
    EXPECT_EQ(KoMutexOpen(name.c_str(), &mtx), KO_R_NO_SUCH_OBJECT);
    u32 created = 0;
    ASSERT_EQ(KoMutexCreateEx(name.c_str(), &created, &mtx), 0u);
    EXPECT_EQ(created, 1u);
    u32 flag = 0;
    // The flag tells the maker from those who join: 1 for the handle that took over the dead file,
    // 0 for the one opened after it.
    EXPECT_EQ(UnixMtxGetFlag(mtx, &flag), 0u);
    EXPECT_EQ(flag, 1u);
    void *second = nullptr;
    EXPECT_EQ(KoMutexOpen(name.c_str(), &second), 0u);
    EXPECT_EQ(UnixMtxGetFlag(second, &flag), 0u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(KoMutexDestroy(second), 0u);
    // Closing the second handle leaves the file, since the first still uses it; the last close
    // removes it.
    EXPECT_TRUE(Exists(MutexPath(name)));
    EXPECT_EQ(KoMutexDestroy(mtx), 0u);
    EXPECT_FALSE(Exists(MutexPath(name)));
}

TEST(IpcMutex, WrongHandleKind)
{
    // Aligned so that its first bytes can be read as the fields of a handle. They match no known
    // kind, which gives another error than a null handle does.
    alignas(8) unsigned char junk[64] = {1, 2, 3, 4};
    u32 flag = 0;
    EXPECT_EQ(KoMutexWait(junk, 0), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexRelease(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexDestroy(junk), KO_R_WRONG_HANDLE);
    EXPECT_EQ(UnixMtxGetFlag(junk, &flag), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoMutexWait(nullptr, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(KoMutexCreate("x", nullptr), KO_R_INVALID_ARG);
    void *mtx = nullptr;
    EXPECT_EQ(KoMutexOpen("", &mtx), KO_R_INVALID_ARG);
}

TEST(IpcMutex, PlantedLinkIsRefused)
{
    const std::string name = UniqueName("link");
    const std::string path = MutexPath(name);
    // Beside the IPC directory: a hard link cannot cross file systems.
    const std::string ipcDir = path.substr(0, path.rfind('/'));
    // Cuts the last part off twice: for /a/b/mtx.n the directory is /a/b, and the target is made
    // in /a.
    std::string made = ipcDir.substr(0, ipcDir.rfind('/')) + "/kotest-link-target-XXXXXX";
    // mkstemp writes the final name over the X's, so it needs the string's own writable
    // characters.
    char *target = &made[0];
    const int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    // Four bytes and mode 0600 mark the target. The checks below find both unchanged, so nothing
    // was cut, added or opened up through the link.
    ASSERT_EQ(write(fd, "keep", 4), 4);
    fchmod(fd, 0600);
    close(fd);
    // First a symbolic link, then a hard one. The hard link looks like an ordinary file, so
    // refusing to follow links is not enough to catch it.
    for (int kind = 0; kind < 2; ++kind) {
        ASSERT_EQ(kind == 0 ? symlink(target, path.c_str()) : link(target, path.c_str()), 0);
        void *mtx = nullptr;
        EXPECT_NE(KoMutexCreate(name.c_str(), &mtx), 0u) << "link kind " << kind;
        EXPECT_NE(KoMutexOpen(name.c_str(), &mtx), 0u);
        struct stat st;
        ASSERT_EQ(stat(target, &st), 0);
        EXPECT_EQ(st.st_size, 4);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Removes only the link, which clears the path for the next kind; the target stays until
        // the end.
        unlink(path.c_str());
    }
    unlink(target);
}

} // namespace
