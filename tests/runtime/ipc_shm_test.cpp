// Named shared memory, across real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "ipc_peer_util.h"
#include "../../src/runtime/ipc/linux_ipc.h"
#include "ko/ipc.h"

namespace {

using kotest::Peer;
using kotest::UniqueName;

// Gives the path of the file that backs a named segment, so tests can check its size and existence
// without using the handle API. The result is a std::string built before the local buffer goes
// away, so nothing returned points into that buffer.
std::string ShmPath(const std::string &name)
{
    char buffer[4096] = {0};
    return FileName2Path(name.c_str(), KO_IPC_KIND_SHM, buffer, sizeof(buffer));
}

// Returns -1 when lstat fails, which the tests read as "the file is gone". An existing file gives
// 0 or more, so an empty file is not mistaken for a missing one.
off_t FileSize(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(IpcShareMem, TwoProcessesSeeEachOthersWrites)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("seg");
    Peer writer;
    ASSERT_TRUE(writer.Start("ipc_peer", {"shm-write", name, "100", "0", "hello"}));
    // The helper's line orders the two processes: the open below must find the segment already
    // created and filled.
    ASSERT_EQ(writer.ReadLine(), "written");
    void *shm = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    u32 size = 0;
    EXPECT_EQ(KoShareMemGetSize(shm, &size), 0u);
    EXPECT_EQ(size, 100u);
    char text[6] = {0};
    // Six bytes take in the terminator of "hello" as well as its letters.
    EXPECT_EQ(KoShareMemRead(shm, 0, text, 6), 0u);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(KoShareMemWrite(shm, 50, "world", 6), 0u);
    Peer reader;
    // This peer looks at offset 50, where the write just above put "world".
    ASSERT_TRUE(reader.Start("ipc_peer", {"shm-read", name, "0", "50"}));
    EXPECT_EQ(reader.ReadLine(), "text world");
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    writer.Stop();
}

TEST(IpcShareMem, BoundsOfCopies)
{
    const std::string name = UniqueName("bounds");
    void *shm = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    // The end of the copy is held against the size of 100: 90 + 20 = 110 is refused, 90 + 10 = 100
    // just fits. An empty copy may start at 100 but not at 101. In the wrapping case 0xFFFFFFF0 +
    // 0x20 becomes 0x10 in 32 bits, so a bounds check on the plain sum would let it through.
    struct Case {
        u32 offset, length, expected;
    } cases[] = {
        {90, 20, KO_R_NO_MEMORY},
        {90, 10, 0},
        {100, 0, 0},
        {101, 0, KO_R_NO_MEMORY},
        {0xFFFFFFF0u, 0x20, KO_R_NO_MEMORY},
        {0, 100, 0},
    };
    char buffer[128] = {0};
    for (const auto &c : cases) {
        EXPECT_EQ(KoShareMemRead(shm, c.offset, buffer, c.length), c.expected)
            << c.offset << "+" << c.length;
        EXPECT_EQ(KoShareMemWrite(shm, c.offset, buffer, c.length), c.expected);
    }
    EXPECT_EQ(KoShareMemRead(shm, 0, nullptr, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    // Closing the last handle removes the backing file.
    EXPECT_EQ(FileSize(ShmPath(name)), -1);
}

TEST(IpcShareMem, OpenWithoutSizeNeedsALiveSegment)
{
    const std::string name = UniqueName("nosize");
    void *shm = nullptr;
    // Size 0 only joins: with no live segment there is no size to take over, and none is created.
    EXPECT_EQ(KoShareMemOpen(name.c_str(), 0, &shm), KO_R_NO_SUCH_OBJECT);
    void *first = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 64, &first), 0u);
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 0, &shm), 0u);
    u32 size = 0;
    EXPECT_EQ(KoShareMemGetSize(shm, &size), 0u);
    EXPECT_EQ(size, 64u); // the first open in the process decides
    EXPECT_EQ(KoShareMemClose(first), 0u);
    EXPECT_GT(FileSize(ShmPath(name)), 0); // the second handle still uses it
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    EXPECT_EQ(FileSize(ShmPath(name)), -1);
}

TEST(IpcShareMem, SegmentOfAKilledProcessIsTakenOverZeroed)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("stale");
    Peer writer;
    ASSERT_TRUE(writer.Start("ipc_peer", {"shm-write", name, "100", "10", "secret"}));
    ASSERT_EQ(writer.ReadLine(), "written");
    writer.Kill();
    ASSERT_EQ(FileSize(ShmPath(name)), 100); // left behind
    void *shm = nullptr;
    // The file still has its 100 bytes, but its only user is dead, so a join with size 0 finds no
    // live segment. Only an open with a size takes the file over.
    EXPECT_EQ(KoShareMemOpen(name.c_str(), 0, &shm), KO_R_NO_SUCH_OBJECT);
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    u8 content[100];
    // The 0xAA fill proves that the zeros come from the read and not from an untouched buffer.
    memset(content, 0xAA, sizeof(content));
    EXPECT_EQ(KoShareMemRead(shm, 0, content, sizeof(content)), 0u);
    for (u8 b : content)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(KoShareMemClose(shm), 0u);
}

TEST(IpcShareMem, FileGrowsToTheLargestSize)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("grow");
    Peer small;
    ASSERT_TRUE(small.Start("ipc_peer", {"shm-write", name, "100", "0", "x"}));
    ASSERT_EQ(small.ReadLine(), "written");
    void *shm = nullptr;
    // The peer is still running, so this open joins a live segment and keeps its content. Had the
    // peer been killed first, the takeover would have zeroed the "x" checked below.
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 5000, &shm), 0u);
    EXPECT_EQ(FileSize(ShmPath(name)), 5000);
    // Bytes 4990 to 4993 lie beyond the peer's 100, so this write lands in the part added by
    // growing.
    EXPECT_EQ(KoShareMemWrite(shm, 4990, "end", 4), 0u);
    char first[2] = {0};
    EXPECT_EQ(KoShareMemRead(shm, 0, first, 2), 0u);
    EXPECT_STREQ(first, "x"); // joining kept the content
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    small.Stop();
}

TEST(IpcShareMem, SecondOpenInTheProcessNeverMapsLessThanAsked)
{
    const std::string name = UniqueName("resize");
    void *first = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &first), 0u);
    // With 100 bytes already mapped, 101 is refused even though it would fit the same memory page:
    // the size asked for at the first open counts, not the page. The requests for 50 and 0 share
    // the existing mapping.
    const struct {
        u32 size, expected;
    } cases[] = {{4096, KO_R_OPEN_FAILED}, {101, KO_R_OPEN_FAILED}, {100, 0}, {50, 0}, {0, 0}};
    for (const auto &c : cases) {
        void *again = nullptr;
        ASSERT_EQ(KoShareMemOpen(name.c_str(), c.size, &again), c.expected) << c.size;
        if (c.expected != 0)
            continue;
        u32 size = 0;
        EXPECT_EQ(KoShareMemGetSize(again, &size), 0u);
        EXPECT_GE(size, c.size);
        EXPECT_EQ(KoShareMemClose(again), 0u);
    }
    EXPECT_EQ(KoShareMemClose(first), 0u);
    EXPECT_EQ(FileSize(ShmPath(name)), -1); // the refused opens left no reference behind
}

TEST(IpcShareMem, LockIsRecursiveForItsOwnerAndExcludesOthers)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = UniqueName("lock");
    Peer holder;
    // The helper takes the lock two levels deep, so it needs two unlocks before others can get it.
    ASSERT_TRUE(holder.Start("ipc_peer", {"shm-lock", name, "100", "2"}));
    ASSERT_EQ(holder.ReadLine(), "locked");
    void *shm = nullptr;
    ASSERT_EQ(KoShareMemOpen(name.c_str(), 100, &shm), 0u);
    EXPECT_EQ(KoShareMemLockTimeout(shm, 0), KO_R_TIMEOUT);
    holder.Send("unlock");
    EXPECT_EQ(holder.ReadLine(), "unlocked 00000000");
    // One of the two levels is still held, so the attempt must time out again.
    EXPECT_EQ(KoShareMemLockTimeout(shm, 0), KO_R_TIMEOUT);
    holder.Send("unlock");
    EXPECT_EQ(holder.ReadLine(), "unlocked 00000000");
    EXPECT_EQ(KoShareMemLockTimeout(shm, 1000), 0u);
    // The owner may copy while holding it; others in the process may not unlock it.
    EXPECT_EQ(KoShareMemWrite(shm, 0, "abc", 3), 0u);
    u32 fromOther = 0;
    // Ownership belongs to the thread, not the process or the handle, so the same handle fails
    // here. The join comes before fromOther is read, so the two threads never touch it at once.
    std::thread([&] { fromOther = KoShareMemUnlock(shm); }).join();
    EXPECT_EQ(fromOther, KO_R_NOT_OWNER);
    Peer tryer;
    ASSERT_TRUE(tryer.Start("ipc_peer", {"shm-trylock", name, "100"}));
    EXPECT_EQ(tryer.ReadLine(), "result E060000B");
    EXPECT_EQ(KoShareMemUnlock(shm), 0u);
    // The lock was taken once and is already released, so the caller no longer owns it.
    EXPECT_EQ(KoShareMemUnlock(shm), KO_R_NOT_OWNER);
    EXPECT_EQ(KoShareMemClose(shm), 0u);
    holder.Stop();
}

TEST(IpcShareMem, WrongHandleKind)
{
    // A block that is no handle, aligned to 8 so that a check may read leading fields from it as
    // from a real one. Each call must refuse it with an error code instead of using its bytes as
    // pointers.
    alignas(8) unsigned char junk[64] = {5};
    void *base = nullptr;
    u32 size = 0;
    char buffer[4];
    EXPECT_EQ(KoShareMemGetData(junk, &base), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemGetSize(junk, &size), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemLock(junk), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemUnlock(junk), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemRead(junk, 0, buffer, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemWrite(junk, 0, buffer, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemClose(junk), KO_R_INVALID_ARG);
    EXPECT_EQ(KoShareMemOpen("x", 10, nullptr), KO_R_INVALID_ARG);
    void *shm = nullptr;
    // An empty name is refused even though the size and the out pointer are valid.
    EXPECT_EQ(KoShareMemOpen("", 10, &shm), KO_R_INVALID_ARG);
}

} // namespace
