// The shared-memory log ring: the queue on a private buffer, and the real ring
// with writers and viewers in separate processes. The real ring is shared by
// every process on the machine (other test binaries log into it meanwhile),
// so those tests look only at their own records; tests that act as the one
// consumer take a lock so that they do not take each other's records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "../../src/runtime/log/lockfree_queue.h"
#include "../../src/runtime/log/shm_logger.h"
#include "ipc_peer_util.h"
#include "ko/ipc.h"
#include "ko/log_viewer.h"
#include "ko/runtime.h"

namespace {

using kotest::Peer;

tagBlkLogItem Record(u32 line, const char *text = "")
{
    tagBlkLogItem r;
    memset(&r, 0, sizeof(r));
    r.u4Level = KO_LOG_INFO;
    r.u4Line = line;
    r.u4ProcessId = static_cast<u32>(getpid());
    KoStrCopy(r.szText, sizeof(r.szText), text);
    return r;
}

class LogRingSmallQueue : public ::testing::Test {
protected:
    static constexpr u32 kSlots = 8;
    void SetUp() override
    {
        length = CLockfreeArrayQueue::CalcBufferLen(kSlots);
        buffer.assign(length, 0xEE);
        ASSERT_TRUE(queue.Initialize(buffer.data(), length, kSlots, false));
    }
    u32 length = 0;
    std::vector<u8> buffer;
    CLockfreeArrayQueue queue;
};

TEST(LogRingQueue, InitializeRefusesBadGeometry)
{
    EXPECT_EQ(CLockfreeArrayQueue::CalcBufferLen(32768), 167772225u);
    EXPECT_EQ(CLockfreeArrayQueue::CalcBufferLen(0), 0u);
    std::vector<u8> buffer(CLockfreeArrayQueue::CalcBufferLen(4));
    CLockfreeArrayQueue q;
    const u32 len4 = CLockfreeArrayQueue::CalcBufferLen(4);
    EXPECT_FALSE(q.Initialize(buffer.data(), CLockfreeArrayQueue::CalcBufferLen(3), 3, false));
    EXPECT_FALSE(q.Initialize(buffer.data(), len4 - 1, 4, false));
    EXPECT_FALSE(q.Initialize(nullptr, len4, 4, false));
    EXPECT_FALSE(q.Initialize(buffer.data(), len4, 0, false));
    // An existing buffer must carry the same capacity, and is left untouched.
    buffer.assign(len4, 0x11);
    buffer[0] = 8;
    buffer[1] = buffer[2] = buffer[3] = 0;
    EXPECT_FALSE(q.Initialize(buffer.data(), len4, 4, true));
    EXPECT_EQ(buffer[4], 0x11);
    buffer[0] = 4;
    EXPECT_TRUE(q.Initialize(buffer.data(), len4, 4, true));
    EXPECT_FALSE(q.Initialize(buffer.data(), len4, 4, true)); // already attached
    q.Finalize();
    EXPECT_FALSE(q.IsAttached());
    tagBlkLogItem r = Record(1);
    EXPECT_EQ(q.Push(r), 1);
    u32 n = 1;
    EXPECT_EQ(q.Pop(&r, &n), 1);
}

TEST_F(LogRingSmallQueue, HoldsCapacityLessOneAndPopsInOrder)
{
    EXPECT_EQ(buffer[64], 0); // a new buffer is zero-filled
    for (u32 i = 0; i < kSlots - 1; ++i)
        ASSERT_EQ(queue.Push(Record(i)), 0) << i;
    tagBlkLogItem extra = Record(99);
    EXPECT_EQ(queue.Push(extra), -1);
    EXPECT_EQ(queue.Count(), kSlots - 1);
    tagBlkLogItem out[10];
    u32 n = 3;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 3u);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(out[i].u4Line, i);
    n = 10;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(out[3].u4Line, 6u);
    n = 10;
    EXPECT_EQ(queue.Pop(out, &n), -1);
    EXPECT_EQ(n, 0u);
    n = 0;
    EXPECT_EQ(queue.Pop(out, &n), 1);
    n = 5;
    EXPECT_EQ(queue.Pop(nullptr, &n), 1);
    EXPECT_EQ(n, 0u);
}

TEST_F(LogRingSmallQueue, PositionsWrapAround)
{
    tagBlkLogItem out[8];
    for (u32 round = 0; round < 5; ++round) {
        for (u32 i = 0; i < 5; ++i)
            ASSERT_EQ(queue.Push(Record(round * 10 + i)), 0);
        u32 n = 8;
        ASSERT_EQ(queue.Pop(out, &n), 0);
        ASSERT_EQ(n, 5u);
        for (u32 i = 0; i < 5; ++i)
            EXPECT_EQ(out[i].u4Line, round * 10 + i);
    }
}

// Pushes records of long and short texts through every slot twice and checks
// that each comes out whole, byte for byte: also from a slot that held a
// longer text before, and a text that fills its field keeps its terminator.
void ExpectRecordsComeOutWhole(CLockfreeArrayQueue &queue, u32 slots)
{
    const std::string longText(KO_LOG_TEXT_SIZE - 1, 'x');
    const std::string texts[] = {longText, "short", "", longText.substr(0, 1000), "a"};
    for (u32 round = 0; round < 2 * slots; ++round) {
        tagBlkLogItem in = Record(round, texts[round % 5].c_str());
        KoStrCopy(in.szSrcPath, sizeof(in.szSrcPath), "src/where.cpp");
        in.u8Time = in.u8TimeCopy = 0x0123456789ABCDEFull + round;
        ASSERT_EQ(queue.Push(in), 0);
        tagBlkLogItem out;
        memset(&out, 0xA5, sizeof(out));
        u32 n = 1;
        ASSERT_EQ(queue.Pop(&out, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0) << round;
    }
}

TEST_F(LogRingSmallQueue, RecordsComeOutWholeFromReusedSlots)
{
    ExpectRecordsComeOutWhole(queue, kSlots);
}

// A small ring in a file of its own, mapped, whose records are written
// through the file's descriptor as the producers of the real ring do.
class LogRingFileQueue : public ::testing::Test {
protected:
    static constexpr u32 kSlots = 8;
    void SetUp() override
    {
        length = CLockfreeArrayQueue::CalcBufferLen(kSlots);
        fd = memfd_create("kotest-ring", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, length), 0);
        void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        mapping = static_cast<u8 *>(map);
        memset(mapping, 0xEE, length);
        ASSERT_TRUE(queue.Initialize(mapping, length, kSlots, false));
        ASSERT_TRUE(queue.WriteThrough(fd));
    }
    void TearDown() override
    {
        queue.Finalize();
        if (mapping)
            munmap(mapping, length);
        if (fd >= 0)
            close(fd);
    }
    u32 length = 0;
    int fd = -1;
    u8 *mapping = nullptr;
    CLockfreeArrayQueue queue;
};

TEST_F(LogRingFileQueue, RecordsWrittenThroughTheDescriptorComeOutWhole)
{
    ExpectRecordsComeOutWhole(queue, kSlots);
}

// Code that closes descriptors it does not own can hand the ring's number to
// another file: records then go through the mapping and the other file is
// never written.
TEST_F(LogRingFileQueue, DescriptorReusedByAnotherFileIsNotWritten)
{
    ASSERT_EQ(close(fd), 0);
    const int other = memfd_create("kotest-other", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    if (other != fd) {
        ASSERT_EQ(dup2(other, fd), fd);
        close(other);
    }
    ASSERT_EQ(ftruncate(fd, length), 0);
    ExpectRecordsComeOutWhole(queue, kSlots);
    std::vector<u8> content(length);
    ASSERT_EQ(pread(fd, content.data(), length, 0), static_cast<ssize_t>(length));
    EXPECT_EQ(KoMemCmpValue(content.data(), 0, length), 0u) << "a record went into another file";
    // The same after the number was closed and not reused.
    ASSERT_EQ(close(fd), 0);
    fd = -1;
    ExpectRecordsComeOutWhole(queue, kSlots);
}

// Records go through the mapping; a file cut short under it (pages past
// its end would fault the writer) is found by the occasional check and no
// longer written.
TEST_F(LogRingFileQueue, FileCutShortIsNoLongerWritten)
{
    tagBlkLogItem record;
    memset(&record, 0, sizeof record);
    record.u4ProcessId = static_cast<u32>(getpid());
    EXPECT_EQ(queue.Push(record), 0);
    ASSERT_EQ(ftruncate(fd, length / 2), 0);
    // The check runs at most every few tens of milliseconds.
    i32 rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i) {
        usleep(5000);
        rc = queue.Push(record);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(queue.Push(record), 1);
}

TEST_F(LogRingFileQueue, DescriptorOfAnotherSizeIsRefused)
{
    CLockfreeArrayQueue other;
    std::vector<u8> buffer(length, 0);
    ASSERT_TRUE(other.Initialize(buffer.data(), length, kSlots, false));
    const int small = memfd_create("kotest-small", MFD_CLOEXEC);
    ASSERT_GE(small, 0);
    ASSERT_EQ(ftruncate(small, length - 1), 0);
    EXPECT_FALSE(other.WriteThrough(small));
    EXPECT_FALSE(other.WriteThrough(-1));
    close(small);
    CLockfreeArrayQueue detached;
    EXPECT_FALSE(detached.WriteThrough(fd));
}

TEST_F(LogRingSmallQueue, DiscardDropsTheOldest)
{
    for (u32 i = 0; i < 6; ++i)
        ASSERT_EQ(queue.Push(Record(i)), 0);
    EXPECT_TRUE(queue.Discard(4));
    tagBlkLogItem out[8];
    u32 n = 8;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0].u4Line, 4u);
    EXPECT_TRUE(queue.Discard(100)); // nothing to move
}

TEST_F(LogRingSmallQueue, ConsumerCounters)
{
    EXPECT_EQ(queue.GetConsumerListeningCount(), 0u);
    EXPECT_FALSE(queue.SubConsumerListeningCount()); // stops at 0
    EXPECT_TRUE(queue.AddConsumerListeningCount());
    EXPECT_TRUE(queue.AddConsumerListeningCount());
    EXPECT_EQ(queue.GetConsumerListeningCount(), 2u);
    EXPECT_TRUE(queue.ResetConsumerListeningCount());
    EXPECT_EQ(queue.GetConsumerListeningCount(), 0u);
    EXPECT_TRUE(queue.AddConsumerHeartbeatCount());
    EXPECT_EQ(queue.GetConsumerHeartbeatCount(), 1u);
    // The counters lie in the shared header where a viewer reads them.
    const auto *h = reinterpret_cast<const BlkLockfreeQueueTag *>(buffer.data());
    EXPECT_EQ(h->u4Capacity, kSlots);
    EXPECT_EQ(h->u4Heartbeat, 1u);
}

// A producer that reserved the first slot and has not committed yet.
class LogRingStalledWriter : public LogRingSmallQueue {
protected:
    BlkLockfreeQueueTag *Head() { return reinterpret_cast<BlkLockfreeQueueTag *>(buffer.data()); }
    u8 *FirstSlot() { return buffer.data() + sizeof(BlkLockfreeQueueTag); }
    void ReserveFirstSlotFor(u32 pid)
    {
        Head()->u4Reserve = 1;
        memcpy(FirstSlot() + offsetof(tagBlkLogItem, u4ProcessId), &pid, 4);
    }
};

TEST_F(LogRingStalledWriter, LiveWriterIsWaitedForPastTheShortPatience)
{
    ReserveFirstSlotFor(static_cast<u32>(getpid()));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        usleep(300 * 1000); // descheduled well past the 100 ms patience
        tagBlkLogItem r = Record(1, "slow");
        // As a writer does: its id word stays as the reservation left it.
        const size_t pidAt = offsetof(tagBlkLogItem, u4ProcessId);
        memcpy(FirstSlot(), &r, pidAt);
        memcpy(FirstSlot() + pidAt + 4, reinterpret_cast<const u8 *>(&r) + pidAt + 4,
               sizeof(r) - pidAt - 4);
        written = true;
        KoAtomicCAS32(&Head()->u4Commit, 0, 1);
    });
    EXPECT_EQ(queue.Push(Record(2, "next")), 0);
    EXPECT_TRUE(written) << "a live writer's slot was published before it was written";
    writer.join();
    tagBlkLogItem out[8];
    u32 n = 8;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(out[0].szText, "slow");
    EXPECT_STREQ(out[1].szText, "next");
}

TEST_F(LogRingStalledWriter, DeadWriterIsTakenOverAndItsSlotPublished)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child); // reaped: the id names no process
    ReserveFirstSlotFor(static_cast<u32>(child));
    EXPECT_EQ(queue.Push(Record(2, "next")), 0);
    tagBlkLogItem out[8];
    u32 n = 8;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 2u); // the dead writer's slot with whatever it holds, then ours
    EXPECT_STREQ(out[1].szText, "next");
}

// ---- The real ring ----

// Serialises the tests that consume from the ring, across test processes.
class RingConsumerLock {
public:
    RingConsumerLock()
    {
        if (KoMutexCreate("kotest-logring-consumer", &m_mtx) == 0)
            KoMutexWait(m_mtx, KO_WAIT_INFINITE);
    }
    ~RingConsumerLock()
    {
        if (m_mtx) {
            KoMutexRelease(m_mtx);
            KoMutexDestroy(m_mtx);
        }
    }

private:
    void *m_mtx = nullptr;
};

// The ring's header, read as an outside viewer would.
class RingHeader {
public:
    RingHeader()
    {
        char name[KO_LOG_RING_NAME_SIZE];
        if (!KoLogRingName(name, sizeof(name)))
            return;
        const int fd = KoLogRingOpen(name, O_RDONLY, 0);
        if (fd < 0)
            return;
        void *map = mmap(nullptr, 64, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map != MAP_FAILED)
            m_header = static_cast<const BlkLockfreeQueueTag *>(map);
    }
    ~RingHeader()
    {
        if (m_header)
            munmap(const_cast<BlkLockfreeQueueTag *>(m_header), 64);
    }
    const BlkLockfreeQueueTag *operator->() const { return m_header; }
    explicit operator bool() const { return m_header != nullptr; }

private:
    const BlkLockfreeQueueTag *m_header = nullptr;
};

TEST(LogRing, FortyThousandPushesWithoutViewerNeverBlock)
{
    RingConsumerLock lock;
    CKoShmLogger producer;
    ASSERT_TRUE(producer.Connect(false));
    RingHeader header;
    ASSERT_TRUE(header);
    EXPECT_EQ(header->u4Capacity, KO_LOG_RING_SLOTS);
    auto record = std::make_unique<tagBlkLogItem>(Record(7, "fill"));
    for (u32 i = 0; i < 40000; ++i)
        ASSERT_TRUE(producer.SetLogItem(*record)) << i;
    EXPECT_TRUE(producer.Disconnect());
    EXPECT_FALSE(producer.IsConnect());
    EXPECT_FALSE(producer.SetLogItem(*record));
}

TEST(LogRing, DeadViewerCostsOneShortWait)
{
    KO_REQUIRE_HELPER("ipc_peer");
    RingConsumerLock lock;
    Peer viewer;
    ASSERT_TRUE(viewer.Start("ipc_peer", {"log-viewer"}));
    ASSERT_EQ(viewer.ReadLine(), "connected");
    RingHeader header;
    ASSERT_TRUE(header);
    EXPECT_GE(header->u4Listening, 1u);
    viewer.Kill(); // it never says goodbye
    CKoShmLogger producer;
    ASSERT_TRUE(producer.Connect(false));
    auto record = std::make_unique<tagBlkLogItem>(Record(8, "after a dead viewer"));
    const u64 start = kotest::NowMs();
    // More than a ring's worth: the first full ring waits for a heartbeat
    // that never comes, then takes the viewer as gone.
    for (u32 i = 0; i < 40000; ++i)
        ASSERT_TRUE(producer.SetLogItem(*record)) << i;
    const u64 elapsed = kotest::NowMs() - start;
    EXPECT_EQ(header->u4Listening, 0u);
    EXPECT_LT(elapsed, 20000u) << "writers kept waiting for a dead viewer";
}

// Takes records until the predicate has seen what it needs or time runs out.
template <class F>
void Drain(F onRecord, u64 timeoutMs, bool *stop)
{
    std::vector<tagBlkLogItem> batch(256);
    const u64 deadline = kotest::NowMs() + timeoutMs;
    while (!*stop && kotest::NowMs() < deadline) {
        const u32 n = KoLogViewerGet(batch.data(), static_cast<u32>(batch.size()));
        for (u32 i = 0; i < n; ++i)
            onRecord(batch[i]);
        if (n == 0)
            usleep(1000);
    }
}

TEST(LogRing, ViewerReadsTwoWriterProcessesInOrder)
{
    KO_REQUIRE_HELPER("ipc_peer");
    RingConsumerLock lock;
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    EXPECT_EQ(KoLogViewerDiscard(0), 0u);
    const u32 perWriter = 3000;
    Peer a, b;
    ASSERT_TRUE(a.Start("ipc_peer", {"log-write", "alpha", std::to_string(perWriter)}));
    ASSERT_TRUE(b.Start("ipc_peer", {"log-write", "beta", std::to_string(perWriter)}));
    std::map<u32, u32> next; // writer pid -> next expected sequence number
    next[static_cast<u32>(a.Pid())] = 0;
    next[static_cast<u32>(b.Pid())] = 0;
    u32 disorder = 0, skipped = 0;
    bool complete = false;
    Drain(
        [&](const tagBlkLogItem &r) {
            auto it = next.find(r.u4ProcessId);
            if (it == next.end())
                return; // some other process of the machine
            unsigned seq = 0;
            char tag[16] = {0};
            if (sscanf(r.szText, "%15s %u", tag, &seq) != 2)
                return; // start-up records
            const bool fromA = it->first == static_cast<u32>(a.Pid());
            if (seq < it->second || strcmp(tag, fromA ? "alpha" : "beta") != 0 ||
                r.u4Line != 1000 + seq || r.u4Level != KO_LOG_INFO || r.u8Time != r.u8TimeCopy) {
                ++disorder;
                return;
            }
            skipped += seq - it->second;
            it->second = seq + 1;
            complete = next[static_cast<u32>(a.Pid())] == perWriter &&
                       next[static_cast<u32>(b.Pid())] == perWriter;
        },
        30000, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(disorder, 0u) << "records repeated, out of order or damaged";
    // Run with the whole suite in parallel, this also shows that producers
    // descheduled between reserving and committing are not taken as dead.
    EXPECT_EQ(skipped, 0u) << "records lost";
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
}

TEST(LogRing, ViewerGetAndDiscardSeeOwnRecords)
{
    RingConsumerLock lock;
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    CKoShmLogger producer;
    ASSERT_TRUE(producer.Connect(false));
    const std::string tag = "mine-" + std::to_string(getpid());
    // Discard(0) drops what is there, our records included.
    for (u32 i = 0; i < 5; ++i)
        ASSERT_TRUE(producer.SetLogItem(Record(i, (tag + "-old").c_str())));
    EXPECT_EQ(KoLogViewerDiscard(0), 0u);
    for (u32 i = 0; i < 3; ++i)
        ASSERT_TRUE(producer.SetLogItem(Record(i, tag.c_str())));
    u32 mine = 0, old = 0;
    std::vector<tagBlkLogItem> batch(10);
    for (int round = 0; round < 100 && mine < 3; ++round) {
        const u32 n = KoLogViewerGet(batch.data(), 10);
        EXPECT_LE(n, 10u);
        for (u32 i = 0; i < n; ++i) {
            if (tag == batch[i].szText)
                ++mine;
            if (tag + "-old" == batch[i].szText)
                ++old;
        }
    }
    EXPECT_EQ(mine, 3u);
    EXPECT_EQ(old, 0u);
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
    EXPECT_EQ(KoLogViewerGet(batch.data(), 10), 0u); // not connected
}

TEST(LogRing, ViewerConnectionsAreCounted)
{
    RingConsumerLock lock;
    EXPECT_EQ(KoLogViewerDisconnect(), KO_R_GENERAL);
    EXPECT_EQ(KoLogViewerKeepAlive(), 0u);
    EXPECT_EQ(KoLogViewerDiscard(0), KO_R_UNKNOWN_SESSION);
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    RingHeader header;
    ASSERT_TRUE(header);
    const u32 beat = header->u4Heartbeat;
    EXPECT_EQ(KoLogViewerKeepAlive(), 1u);
    EXPECT_NE(header->u4Heartbeat, beat);
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
    EXPECT_EQ(KoLogViewerKeepAlive(), 1u); // still attached
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
    EXPECT_EQ(KoLogViewerKeepAlive(), 0u);
    EXPECT_EQ(KoLogViewerDisconnect(), KO_R_GENERAL);
}

} // namespace
