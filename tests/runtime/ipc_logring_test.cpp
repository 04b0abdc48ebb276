// The shared-memory log ring: the queue on a private buffer, and the real ring
// with writers and viewers in separate processes. Each test of the real ring
// uses the ring of a runtime directory of its own: the user's ring is shared
// by every process of the user (other tests, other runs, other sessions),
// which would fill it, count as its viewers and take its records meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../src/runtime/log/lockfree_queue.h"
#include "../../src/runtime/log/shm_logger.h"
#include "../common/log_ring_setup.h"
#include "../common/private_dev_shm.h"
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

// The coarse monotonic milliseconds the ring's claims are stamped with.
u64 CoarseMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// The texts of the records one Pop takes (at most max).
std::vector<std::string> PopTextsOf(CLockfreeArrayQueue &queue, u32 max)
{
    std::vector<std::string> texts;
    std::vector<tagBlkLogItem> out(max);
    u32 n = max;
    if (queue.Pop(out.data(), &n) == 0)
        for (u32 i = 0; i < n; ++i)
            texts.push_back(out[i].szText);
    return texts;
}

// A writer that claimed the first slot and has not published it yet: the
// slot's state as a claim leaves it in the record's reserved bytes (a 64-bit
// stamp: position 0, state 1 claimed / 2 published, and the writer, as
// ClaimStamp makes it; 4 bytes on, the coarse monotonic milliseconds of the
// claim). The ring's clock stands still from the start of each test (at
// base) and moves only when the test moves it: a test waits for no time,
// and a loaded machine's delays change nothing.
class LogRingStalledWriter : public LogRingSmallQueue {
protected:
    void SetUp() override
    {
        LogRingSmallQueue::SetUp();
        Freeze();
    }
    void TearDown() override
    {
        CLockfreeArrayQueue::ClockAt(0);
        CLockfreeArrayQueue::NamespaceAs(0);
    }
    void Freeze()
    {
        base = CoarseMs();
        CLockfreeArrayQueue::ClockAt(base);
    }
    // The ring's clock ms after base.
    void Later(u32 ms) { CLockfreeArrayQueue::ClockAt(base + ms); }
    BlkLockfreeQueueTag *Head() { return reinterpret_cast<BlkLockfreeQueueTag *>(buffer.data()); }
    u8 *FirstSlot() { return buffer.data() + sizeof(BlkLockfreeQueueTag); }
    u8 *State() { return FirstSlot() + offsetof(tagBlkLogItem, abReserved); }
    // The stamp of a claim of the first slot by thread tid, of the PID
    // namespace whose /proc entry has inode ns (0: this process's).
    u64 ClaimBy(pid_t tid, u64 ns = 0)
    {
        CLockfreeArrayQueue::NamespaceAs(ns);
        const u64 claim = queue.ClaimStamp(0, static_cast<u32>(tid));
        CLockfreeArrayQueue::NamespaceAs(0);
        return claim;
    }
    u64 Self() { return ClaimBy(static_cast<pid_t>(syscall(SYS_gettid))); }
    // The first slot claimed (claim: its stamp) at base - ago.
    void ClaimFirstSlot(u64 claim, u32 agoMs = 0)
    {
        Head()->u4Reserve = 1;
        const u32 since = static_cast<u32>(base - agoMs);
        memcpy(State(), &claim, 8);
        memcpy(State() + 12, &since, 4);
    }
    // What the stalled writer does when it comes back: its record, then the
    // published stamp.
    void FinishFirstSlot(const char *text)
    {
        const tagBlkLogItem r = Record(1, text);
        memcpy(FirstSlot(), &r, offsetof(tagBlkLogItem, abReserved));
        __atomic_store_n(reinterpret_cast<u64 *>(State()), u64{2} << 32, __ATOMIC_SEQ_CST);
    }
    std::vector<std::string> PopTexts() { return PopTextsOf(queue, kSlots); }
    u64 base = 0;
};

TEST_F(LogRingStalledWriter, OthersWriteOnAndTheViewerWaitsForTheRecord)
{
    ClaimFirstSlot(Self());
    for (u32 i = 0; i < kSlots - 2; ++i)
        EXPECT_EQ(queue.Push(Record(2, "next")), 0) << "a writer waited for another";
    EXPECT_EQ(queue.Push(Record(2, "full")), -1);
    EXPECT_TRUE(PopTexts().empty()) << "a record behind an unfinished one was handed out";
    FinishFirstSlot("slow");
    const std::vector<std::string> texts = PopTexts();
    ASSERT_EQ(texts.size(), kSlots - 1);
    EXPECT_EQ(texts[0], "slow");
    EXPECT_EQ(texts[1], "next");
}

// A discard (a writer finding the ring full with nobody listening) stops at
// a record still being written: neither it nor what follows may be taken
// as read while its writer may still be copying.
TEST_F(LogRingStalledWriter, DiscardStopsAtAnUnfinishedRecord)
{
    ClaimFirstSlot(Self());
    for (u32 i = 0; i < kSlots - 2; ++i)
        ASSERT_EQ(queue.Push(Record(2, "next")), 0);
    EXPECT_TRUE(queue.Discard(kSlots));
    EXPECT_EQ(queue.Count(), kSlots - 1) << "a discard passed an unfinished record";
    FinishFirstSlot("slow");
    EXPECT_TRUE(queue.Discard(2));
    const std::vector<std::string> texts = PopTexts();
    EXPECT_EQ(texts.size(), kSlots - 3);
    EXPECT_EQ(queue.Push(Record(2, "after")), 0);
}

// Making room: another process reads no further into the ring than the chunk
// of the room it makes. The commit position left behind by a writer that
// published late is moved over the records needed only, and over the rest
// of the chunk it mapped in for them: every slot's state further on lies in
// a page that process may never have touched, and taking those in costs far
// more than the record (the whole ring, a second, on a loaded virtual
// machine). Here those pages are unreadable. The process that wrote the
// slots moves the position on over all of them, so that writers publishing
// in order carry it on again.
TEST(LogRingQueue, MakingRoomReadsOnlyChunksItNeedsOrWrote)
{
    constexpr u32 kSlots = 128; // over two chunks
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const u32 length = CLockfreeArrayQueue::CalcBufferLen(kSlots);
    const size_t mapped = (length + page - 1) / page * page;
    ASSERT_GT(mapped, 2 * CLockfreeArrayQueue::kMapInChunk);
    void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    u8 *buffer = static_cast<u8 *>(map);
    CLockfreeArrayQueue queue;
    ASSERT_TRUE(queue.Initialize(buffer, length, kSlots, false));
    // The first slot claimed by a writer still at work: the others publish
    // theirs and the commit position stays at it.
    u8 *state = buffer + sizeof(BlkLockfreeQueueTag) + offsetof(tagBlkLogItem, abReserved);
    const u64 claimed = queue.ClaimStamp(0, static_cast<u32>(syscall(SYS_gettid)));
    const u32 since = static_cast<u32>(CoarseMs());
    auto *head = reinterpret_cast<BlkLockfreeQueueTag *>(buffer);
    head->u4Reserve = 1;
    memcpy(state, &claimed, 8);
    memcpy(state + 12, &since, 4);
    for (u32 i = 1; i < kSlots - 1; ++i)
        ASSERT_EQ(queue.Push(Record(i, "later")), 0);
    const tagBlkLogItem first = Record(0, "first");
    memcpy(buffer + sizeof(BlkLockfreeQueueTag), &first, offsetof(tagBlkLogItem, abReserved));
    __atomic_store_n(reinterpret_cast<u64 *>(state), u64{2} << 32, __ATOMIC_SEQ_CST);
    ASSERT_EQ(head->u4Commit, 0u);

    // Room for two, in the first chunk: the chunks after it are out of
    // reach. The slots whose state lies in the first chunk are walked.
    const size_t cut = CLockfreeArrayQueue::kMapInChunk;
    u32 inFirstChunk = 0;
    while (sizeof(BlkLockfreeQueueTag) + inFirstChunk * KO_LOG_RECORD_SIZE +
               offsetof(tagBlkLogItem, abReserved) + 8 <=
           cut)
        ++inFirstChunk;
    CLockfreeArrayQueue other; // attached, nothing written
    ASSERT_TRUE(other.Initialize(buffer, length, kSlots, true));
    ASSERT_EQ(mprotect(buffer + cut, mapped - cut, PROT_NONE), 0);
    EXPECT_TRUE(other.Discard(2));
    EXPECT_EQ(head->u4Read, 2u);
    EXPECT_EQ(head->u4Commit, inFirstChunk);
    ASSERT_EQ(mprotect(buffer + cut, mapped - cut, PROT_READ | PROT_WRITE), 0);

    // Room for more than is readable: the writer of the slots walks on.
    const u32 more = inFirstChunk + 10;
    EXPECT_TRUE(queue.Discard(more));
    EXPECT_EQ(head->u4Read, 2 + more);
    EXPECT_EQ(head->u4Commit, kSlots - 1) << "the writer left the position behind";

    // The reader takes the rest in order.
    std::vector<tagBlkLogItem> out(kSlots);
    u32 n = kSlots;
    ASSERT_EQ(other.Pop(out.data(), &n), 0);
    ASSERT_EQ(n, kSlots - 1 - 2 - more);
    for (u32 i = 0; i < n; ++i)
        EXPECT_EQ(out[i].u4Line, i + 2 + more);
    other.Finalize();
    queue.Finalize();
    munmap(map, mapped);
}

// Processes in the states a writer's process can be found in: there (here
// asleep, waiting on a pipe), stopped, ended and not reaped, ended and
// reaped. They end and are reaped with the object.
class WriterProcesses {
public:
    WriterProcesses()
    {
        int hold[2];
        if (pipe(hold) != 0)
            return;
        m_hold = hold[1];
        waiting = fork();
        if (waiting == 0) {
            close(hold[1]);
            char c;
            while (read(hold[0], &c, 1) != 0) {
            }
            _exit(0);
        }
        close(hold[0]);
        stopped = fork();
        if (stopped == 0) {
            raise(SIGSTOP);
            _exit(0);
        }
        int status = 0;
        if (stopped < 0 || waitpid(stopped, &status, WUNTRACED) != stopped || !WIFSTOPPED(status))
            return;
        unreaped = fork();
        if (unreaped == 0)
            _exit(0);
        siginfo_t info;
        if (unreaped < 0 ||
            waitid(P_PID, static_cast<id_t>(unreaped), &info, WEXITED | WNOWAIT) != 0)
            return;
        gone = fork();
        if (gone == 0)
            _exit(0);
        m_ready = waiting > 0 && gone > 0 && waitpid(gone, nullptr, 0) == gone;
    }
    ~WriterProcesses()
    {
        if (m_hold >= 0)
            close(m_hold);
        if (stopped > 0)
            kill(stopped, SIGKILL);
        for (pid_t p : {waiting, stopped, unreaped})
            if (p > 0)
                waitpid(p, nullptr, 0);
    }
    bool Ready() const { return m_ready; }
    pid_t waiting = -1, stopped = -1, unreaped = -1, gone = -1;

private:
    int m_hold = -1;
    bool m_ready = false;
};

// This process's PID namespace, as the ring tells namespaces apart: the
// inode of its /proc entry.
u64 PidNamespaceInode()
{
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<u64>(st.st_ino) : 0;
}

// When an unpublished slot is passed over: what became of its writer (a
// thread; here the only thread of a process, or this one), and how long ago
// it claimed the slot. A writer at work (this thread) is waited for however
// long it is descheduled; one gone is passed over, and so are, in the end,
// one stopped, one asleep far longer than a page fault takes and one that
// cannot be told: of another PID namespace, also one whose inode is this
// one's modulo the ring's table of namespaces and modulo 1023 (a hash into a
// 10-bit tag would give it this one's tag), or where neither side can tell
// its namespace.
TEST_F(LogRingStalledWriter, UnfinishedSlotIsPassedOverOnlyWhenItsWriterIsGone)
{
    WriterProcesses processes;
    ASSERT_TRUE(processes.Ready());
    Freeze(); // claims from now on are younger than these processes
    const u64 here = PidNamespaceInode();
    ASSERT_NE(here, 0u);
    const u64 other = here + 1, alike = here + 1023 * CLockfreeArrayQueue::kNamespaces;
    const u64 none = UINT64_MAX; // as without /proc
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const struct {
        const char *writer;
        pid_t tid;
        u64 ns;      // the writer's PID namespace (0: this one)
        u32 agoMs;   // how old the claim is when the next record comes
        u32 laterMs; // how much later the reader looks
        bool passedOver;
        u64 readerNs; // the reader's (0: this one)
    } cases[] = {
        {"this thread", self, 0, 0, 0, false, 0},
        {"this thread, descheduled long", self, 0, 0, 5000, false, 0},
        {"this thread, descheduled longer", self, 0, 0, 600000, false, 0},
        {"a process waiting", processes.waiting, 0, 0, 5000, false, 0},
        {"a process asleep for long (frozen)", processes.waiting, 0, 0, 21000, true, 0},
        {"a process gone, just now", processes.gone, 0, 0, 0, false, 0},
        {"a process gone", processes.gone, 0, 0, 300, true, 0},
        {"a process ended, not reaped", processes.unreaped, 0, 0, 300, true, 0},
        {"a process stopped", processes.stopped, 0, 0, 500, false, 0},
        {"a process stopped for long", processes.stopped, 0, 0, 2100, true, 0},
        {"a number given again since", processes.waiting, 0, 60000, 0, true, 0},
        {"another namespace's number", self, other, 0, 300, false, 0},
        {"another namespace's number of none here", processes.gone, other, 0, 300, false, 0},
        {"another namespace's number, for long", self, other, 0, 2100, true, 0},
        {"one equal to this one modulo 1023, a number of none here", processes.gone, alike, 0, 300,
         false, 0},
        {"one equal to this one modulo 1023, for long", self, alike, 0, 2100, true, 0},
        {"no namespace told (no /proc) on either side", processes.gone, none, 0, 300, false, none},
        {"no namespace told on either side, for long", self, none, 0, 2100, true, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.writer);
        queue.Finalize();
        LogRingSmallQueue::SetUp();
        Later(0);
        ClaimFirstSlot(ClaimBy(c.tid, c.ns), c.agoMs);
        ASSERT_EQ(queue.Push(Record(2, "next")), 0);
        Later(c.laterMs);
        // Passed over, the slot is not handed out: the record after it is.
        CLockfreeArrayQueue::NamespaceAs(c.readerNs);
        EXPECT_EQ(PopTexts(),
                  c.passedOver ? std::vector<std::string>{"next"} : std::vector<std::string>{});
        EXPECT_TRUE(PopTexts().empty());
        CLockfreeArrayQueue::NamespaceAs(0);
    }
}

// Slots a thread claims at once (here every claim takes four): the reader
// passes over those not used yet without waiting for them, and the thread,
// finding the next one passed over, claims anew.
class LogRingBlocks : public LogRingStalledWriter {
protected:
    static constexpr u32 kBlock = 4;
    void SetUp() override
    {
        LogRingStalledWriter::SetUp();
        CLockfreeArrayQueue::ForceBlock(kBlock);
    }
    void TearDown() override
    {
        CLockfreeArrayQueue::ForceBlock(0);
        LogRingStalledWriter::TearDown();
    }
    using Texts = std::vector<std::string>;
};

TEST_F(LogRingBlocks, UnusedSlotsArePassedOverAndTheirWriterClaimsAnew)
{
    ASSERT_EQ(queue.Push(Record(1, "a")), 0);
    EXPECT_EQ(Head()->u4Reserve, kBlock);
    std::thread([this] { EXPECT_EQ(queue.Push(Record(2, "other")), 0); }).join();
    EXPECT_EQ(Head()->u4Reserve, kSlots - 1) << "the other thread's claim (the room left)";
    ASSERT_EQ(queue.Push(Record(3, "b")), 0);
    EXPECT_EQ(Head()->u4Reserve, kSlots - 1) << "a record of the block claimed again";
    EXPECT_EQ(PopTexts(), (Texts{"a", "b", "other"}));
    // Its next slot was passed over: a new claim, across the ring's end.
    ASSERT_EQ(queue.Push(Record(4, "c")), 0);
    EXPECT_EQ(Head()->u4Reserve, kSlots - 1 + kBlock);
    ASSERT_EQ(queue.Push(Record(5, "d")), 0);
    EXPECT_EQ(PopTexts(), (Texts{"c", "d"}));
    EXPECT_TRUE(PopTexts().empty());
}

// A writer that died between claiming several slots and stamping them holds
// the reader back once, for the bound of a slot claimed and never stamped,
// not once per slot.
TEST_F(LogRingBlocks, UnstampedClaimOfSeveralSlotsIsWaitedForOnce)
{
    Head()->u4Reserve = kBlock; // stamps of a new ring: zero
    ASSERT_EQ(queue.Push(Record(2, "next")), 0);
    EXPECT_TRUE(PopTexts().empty());
    Later(1900);
    EXPECT_TRUE(PopTexts().empty());
    Later(2100);
    EXPECT_EQ(PopTexts(), (Texts{"next"}));
}

// A forked child leaves its parent's block alone: its record goes into a
// claim of its own, and the parent goes on in its block, also when it comes
// back to it after a pause (here the child's claim filled the ring: the
// block's slots are the only room left).
TEST_F(LogRingBlocks, ForkedChildClaimsItsOwn)
{
    for (const u32 pauseMs : {0u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "the parent's pause: " << pauseMs << " ms");
        Later(0);
        void *map =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        CLockfreeArrayQueue shared;
        ASSERT_TRUE(shared.Initialize(map, length, kSlots, false));
        ASSERT_EQ(shared.Push(Record(1, "parent 1")), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(shared.Push(Record(2, "child")) == 0 ? 0 : 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        Later(pauseMs);
        EXPECT_EQ(shared.Push(Record(3, "parent 2")), 0);
        Texts texts;
        tagBlkLogItem out[kSlots];
        u32 n = kSlots;
        if (shared.Pop(out, &n) == 0)
            for (u32 i = 0; i < n; ++i)
                texts.push_back(out[i].szText);
        EXPECT_EQ(texts, (Texts{"parent 1", "parent 2", "child"}));
        shared.Finalize();
        munmap(map, length);
    }
}

// A thread back at its block after the block's unused slots were passed over
// and, a lap later, one of them claimed by another writer: it claims anew
// and leaves that claim as it is, so that the reader judges it by its own
// writer (here gone, passed over in the end) and not by the thread.
TEST_F(LogRingBlocks, WriterBackToItsBlockLeavesAnotherClaimAlone)
{
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    ASSERT_EQ(queue.Push(Record(1, "a")), 0); // slots 1 to 3 its own
    EXPECT_EQ(PopTexts(), (Texts{"a"}));      // and passed over
    // Slot 1 claimed a lap on, at position 9, by the writer gone.
    u8 *state = FirstSlot() + KO_LOG_RECORD_SIZE + offsetof(tagBlkLogItem, abReserved);
    const u64 claimed = queue.ClaimStamp(kSlots + 1, static_cast<u32>(gone));
    const u32 since = static_cast<u32>(base);
    memcpy(state, &claimed, 8);
    memcpy(state + 12, &since, 4);
    Head()->u4Read = Head()->u4Commit = kSlots + 1;
    Head()->u4Reserve = kSlots + 2;
    ASSERT_EQ(queue.Push(Record(2, "b")), 0);
    u64 stampAfter = 0;
    u32 sinceAfter = 0;
    memcpy(&stampAfter, state, 8);
    memcpy(&sinceAfter, state + 12, 4);
    EXPECT_EQ(stampAfter, claimed) << "the claim was made over";
    EXPECT_EQ(sinceAfter, since) << "the claim's time was made over";
    Later(300);
    EXPECT_EQ(PopTexts(), (Texts{"b"}));
}

// A writer held up right after it reserved a block, while it marks the slots
// taken ahead (here it waits on a pipe), has claimed the block's first slot
// already: a reader knows whose it is and waits for it, instead of passing
// over a slot reserved and claimed by nobody after two seconds.
TEST_F(LogRingBlocks, WriterMarkingItsBlockIsWaitedFor)
{
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    u8 *ring = static_cast<u8 *>(map);
    CLockfreeArrayQueue shared;
    ASSERT_TRUE(shared.Initialize(map, length, kSlots, false));
    int told[2], hold[2];
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(told[0]);
        close(hold[1]);
        CLockfreeArrayQueue::ClockAt(0); // its claim is younger than itself
        CLockfreeArrayQueue::PauseInClaim(told[1], hold[0]);
        _exit(shared.Push(Record(1, "slow")) == 0 ? 0 : 1);
    }
    close(told[1]);
    close(hold[0]);
    char byte = 0;
    ASSERT_EQ(read(told[0], &byte, 1), 1); // descheduled there
    Freeze();
    tagBlkLogItem out[kSlots];
    u32 n = kSlots;
    EXPECT_EQ(shared.Pop(out, &n), -1);
    Later(5000);
    n = kSlots;
    EXPECT_EQ(shared.Pop(out, &n), -1);
    u64 stamp = 0;
    memcpy(&stamp, ring + sizeof(BlkLockfreeQueueTag) + offsetof(tagBlkLogItem, abReserved), 8);
    EXPECT_EQ(stamp, shared.ClaimStamp(0, static_cast<u32>(child)))
        << "the slot is no longer claimed by its writer";
    close(hold[1]); // it runs again
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reinterpret_cast<BlkLockfreeQueueTag *>(ring)->u4Reserve, kBlock)
        << "the record went into a claim of its own";
    n = kSlots;
    ASSERT_EQ(shared.Pop(out, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(out[0].szText, "slow");
    close(told[0]);
    shared.Finalize();
    munmap(map, length);
}

// Making room steps over a block's published records by its first slot
// alone: the others' stamps, a lap old in a real ring, are not read. Here
// their pages are unreadable. A record still being written ahead of the
// block holds the commit position back until the room is made, as in a
// busy ring.
TEST(LogRingQueue, MakingRoomStepsOverABlocksRecords)
{
    constexpr u32 kSlots = 16, kBlock = 8;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const u32 length = CLockfreeArrayQueue::CalcBufferLen(kSlots);
    const size_t mapped = (length + page - 1) / page * page;
    void *map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    u8 *buffer = static_cast<u8 *>(map);
    CLockfreeArrayQueue queue;
    ASSERT_TRUE(queue.Initialize(buffer, length, kSlots, false));
    auto stateOf = [&](u32 slot) {
        return buffer + sizeof(BlkLockfreeQueueTag) + slot * KO_LOG_RECORD_SIZE +
               offsetof(tagBlkLogItem, abReserved);
    };
    auto *head = reinterpret_cast<BlkLockfreeQueueTag *>(buffer);
    // Slot 0 claimed by a writer of this process at work.
    head->u4Reserve = 1;
    const u64 claimed = queue.ClaimStamp(0, static_cast<u32>(syscall(SYS_gettid)));
    memcpy(stateOf(0), &claimed, 8);
    CLockfreeArrayQueue::ForceBlock(kBlock);
    for (u32 i = 1; i < kBlock; ++i)
        ASSERT_EQ(queue.Push(Record(i, "in a block")), 0);
    CLockfreeArrayQueue::ForceBlock(0);
    ASSERT_EQ(head->u4Reserve, 1 + kBlock);
    const tagBlkLogItem first = Record(0, "first");
    memcpy(buffer + sizeof(BlkLockfreeQueueTag), &first, offsetof(tagBlkLogItem, abReserved));
    __atomic_store_n(reinterpret_cast<u64 *>(stateOf(0)), u64{2} << 32, __ATOMIC_SEQ_CST);
    ASSERT_EQ(head->u4Commit, 0u);
    // The pages of slot 2's to slot 7's state, short of slot 1's (the
    // block's first) and slot 8's (taken ahead).
    const size_t from = (reinterpret_cast<size_t>(stateOf(1)) / page + 1) * page;
    const size_t to = reinterpret_cast<size_t>(stateOf(kBlock)) / page * page;
    ASSERT_LE(reinterpret_cast<size_t>(stateOf(2)), from + page);
    ASSERT_GT(to, reinterpret_cast<size_t>(stateOf(kBlock - 1)));
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(from), to - from, PROT_NONE), 0);
    EXPECT_TRUE(queue.Discard(kBlock - 1));
    EXPECT_EQ(head->u4Read, kBlock - 1);
    ASSERT_EQ(mprotect(reinterpret_cast<void *>(from), to - from, PROT_READ | PROT_WRITE), 0);
    tagBlkLogItem out[kSlots];
    u32 n = kSlots;
    ASSERT_EQ(queue.Pop(out, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].u4Line, kBlock - 1);
    queue.Finalize();
    munmap(map, mapped);
}

// A slot still claimed for the previous lap (its writer came back after a
// stall of seconds, found it passed over and may be copying into it still)
// is not claimed again: the new record goes into the next slot, at once.
TEST_F(LogRingStalledWriter, SlotClaimedForAnEarlierLapIsNotClaimedAgain)
{
    Head()->u4Reserve = Head()->u4Read = Head()->u4Commit = kSlots;
    const u64 claimedLapBefore = u64{1} << 32; // position 0
    memcpy(State(), &claimedLapBefore, 8);
    ASSERT_EQ(queue.Push(Record(2, "next")), 0);
    EXPECT_EQ(Head()->u4Reserve, kSlots + 2);
    u64 stamp = 0;
    memcpy(&stamp, State(), 8);
    EXPECT_EQ(stamp, (u64{3} << 32) | kSlots) << "not passed over for this lap";
    EXPECT_EQ(PopTexts(), std::vector<std::string>{"next"});
}

// A small ring in memory shared with the test's forked children.
class SharedTestRing {
public:
    static constexpr u32 kSlots = 8;
    SharedTestRing()
    {
        void *map =
            mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        m_map = static_cast<u8 *>(map);
        m_made = queue.Initialize(m_map, m_length, kSlots, false);
    }
    ~SharedTestRing()
    {
        queue.Finalize();
        if (m_map)
            munmap(m_map, m_length);
    }
    SharedTestRing(const SharedTestRing &) = delete;
    SharedTestRing &operator=(const SharedTestRing &) = delete;
    bool Made() const { return m_made; }
    const BlkLockfreeQueueTag *Head() const
    {
        return reinterpret_cast<const BlkLockfreeQueueTag *>(m_map);
    }
    const u8 *Slot(u32 index) const
    {
        return m_map + sizeof(BlkLockfreeQueueTag) + size_t{index} * KO_LOG_RECORD_SIZE;
    }
    std::vector<std::string> PopTexts() { return PopTextsOf(queue, kSlots); }

    CLockfreeArrayQueue queue;

private:
    const u32 m_length = CLockfreeArrayQueue::CalcBufferLen(kSlots);
    u8 *m_map = nullptr;
    bool m_made = false;
};

// The state letter /proc shows for thread tid of process pid (0: none).
char ShownThreadState(pid_t pid, pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
             static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char *at = strrchr(text, ')');
    return at && at[1] == ' ' ? at[2] : 0;
}

// Waits until the thread shows the state (false: it ended first, or never
// got there within a bound that only a hang reaches).
bool AwaitThreadState(pid_t pid, pid_t tid, char state)
{
    const u64 giveUp = kotest::NowMs() + 60000;
    for (char now; (now = ShownThreadState(pid, tid)) != state;) {
        if (now == 0 || kotest::NowMs() > giveUp)
            return false;
        sched_yield();
    }
    return true;
}

// A forked child whose writer holds its claim in a shared ring, at the point
// named, until released: asleep there, or spinning (running, or waiting to
// run). The writer is the child's first thread, or another one while the
// first sleeps or has ended.
class HeldWriter {
public:
    enum class First { kWrites, kSleeps, kEnds };
    HeldWriter(CLockfreeArrayQueue &queue, CLockfreeArrayQueue::Pause at, bool spin, First first,
               u32 block = 0)
    {
        int told[2], go[2];
        if (pipe(told) != 0)
            return;
        if (pipe(go) != 0) {
            close(told[0]);
            close(told[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(told[0]);
            close(go[1]);
            CLockfreeArrayQueue::ClockAt(0); // its claim is younger than itself
            CLockfreeArrayQueue::ForceBlock(block);
            CLockfreeArrayQueue::PauseInClaim(told[1], go[0], at, spin);
            s_job = Job{&queue, told[1]};
            if (first == First::kWrites)
                Write(&s_job);
            pthread_t writer;
            if (pthread_create(&writer, nullptr, Write, &s_job) != 0)
                _exit(3);
            if (first == First::kEnds)
                syscall(SYS_exit, 0); // this thread only: the process lives on
            pthread_join(writer, nullptr);
            _exit(4);
        }
        close(told[1]);
        close(go[0]);
        m_go = go[1];
        pid_t tid = 0;
        char byte = 0;
        if (m_pid > 0 && read(told[0], &tid, sizeof tid) == sizeof tid &&
            read(told[0], &byte, 1) == 1)
            m_tid = tid;
        close(told[0]);
    }
    ~HeldWriter()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Release();
        }
    }
    HeldWriter(const HeldWriter &) = delete;
    HeldWriter &operator=(const HeldWriter &) = delete;
    // Whether the writer holds its claim at the point named.
    bool Held() const { return m_tid > 0; }
    pid_t Pid() const { return m_pid; }
    pid_t Tid() const { return m_tid; }
    // Lets the writer go on; the child's exit status (0: its record stored).
    int Release()
    {
        if (m_go >= 0)
            close(m_go);
        m_go = -1;
        int status = -1;
        const bool reaped = m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid;
        m_pid = -1;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    struct Job {
        CLockfreeArrayQueue *queue;
        int told; // the writer's thread id goes there first
    };
    static void *Write(void *arg)
    {
        const Job *job = static_cast<const Job *>(arg);
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (write(job->told, &tid, sizeof tid) != sizeof tid)
            _exit(5);
        _exit(job->queue->Push(Record(1, "held")) == 0 ? 0 : 1);
    }
    static Job s_job; // the child's, where its first thread's end leaves it
    pid_t m_pid = -1, m_tid = -1;
    int m_go = -1;
};
HeldWriter::Job HeldWriter::s_job;

// A writer is judged by its own thread, not by its process's first thread:
// running (here spinning in its claim) it is waited for however long, also
// while the first thread sleeps or has ended; asleep in its claim, it is
// waited for as long as an asleep writer is, also when the first thread has
// ended (a zombie first thread is no sign of the process gone).
TEST_F(LogRingStalledWriter, WriterThreadIsJudgedNotItsProcess)
{
    using First = HeldWriter::First;
    using Texts = std::vector<std::string>;
    const struct {
        const char *process;
        First first;
        bool writerRuns;
        bool passedOverLate; // after 30 s
    } cases[] = {
        {"first thread asleep, writer running", First::kSleeps, true, false},
        {"first thread ended, writer running", First::kEnds, true, false},
        {"first thread ended, writer asleep", First::kEnds, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.process);
        SharedTestRing ring;
        ASSERT_TRUE(ring.Made());
        HeldWriter writer(ring.queue, CLockfreeArrayQueue::Pause::kBeforeRecord, c.writerRuns,
                          c.first);
        ASSERT_TRUE(writer.Held());
        ASSERT_TRUE(
            AwaitThreadState(writer.Pid(), writer.Pid(), c.first == First::kEnds ? 'Z' : 'S'));
        ASSERT_TRUE(AwaitThreadState(writer.Pid(), writer.Tid(), c.writerRuns ? 'R' : 'S'));
        Freeze(); // the claim was made before
        ASSERT_EQ(ring.queue.Push(Record(2, "next")), 0);
        Later(300);
        EXPECT_TRUE(ring.PopTexts().empty());
        Later(30000);
        EXPECT_EQ(ring.PopTexts(), c.passedOverLate ? Texts{"next"} : Texts{});
        EXPECT_EQ(writer.Release(), 0);
        EXPECT_EQ(ring.PopTexts(), c.passedOverLate ? Texts{"held"} : (Texts{"held", "next"}));
    }
}

// A writer held up for a lap of the ring (the reader passed over its
// reservation, and other records went round into its slots) before it
// claimed its first slot, between the check of that slot and the claim, or
// before it marked the rest of its block: it leaves the later lap's records
// as they are, and its own goes into a claim of its own.
TEST_F(LogRingStalledWriter, WriterHeldALapLeavesTheLaterRecordsAlone)
{
    using Pause = CLockfreeArrayQueue::Pause;
    constexpr u32 kBlock = 4;
    const struct {
        const char *where;
        Pause at;
    } cases[] = {
        {"before reading its first slot's stamp", Pause::kBeforeStamp},
        {"between the check of its first slot and its claim", Pause::kBeforeClaim},
        {"before marking the rest of its block", Pause::kBeforeMarking},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        SharedTestRing ring;
        ASSERT_TRUE(ring.Made());
        HeldWriter writer(ring.queue, c.at, false, HeldWriter::First::kWrites, kBlock);
        ASSERT_TRUE(writer.Held());
        ASSERT_TRUE(AwaitThreadState(writer.Pid(), writer.Tid(), 'S'));
        Freeze();
        // Its claim passed over as asleep, then its slots reserved and not
        // claimed.
        for (const u32 ms : {0u, 21000u, 23500u}) {
            Later(ms);
            EXPECT_TRUE(ring.PopTexts().empty());
        }
        ASSERT_EQ(ring.Head()->u4Read, kBlock);
        // A lap on, records in its first two slots, not yet read.
        std::vector<std::string> texts;
        for (u32 line = kBlock; line < kBlock + SharedTestRing::kSlots - 2; ++line) {
            texts.push_back("lap " + std::to_string(line));
            ASSERT_EQ(ring.queue.Push(Record(line, texts.back().c_str())), 0);
        }
        const std::vector<u8> before(ring.Slot(0), ring.Slot(2));
        EXPECT_EQ(writer.Release(), 0);
        EXPECT_EQ(memcmp(before.data(), ring.Slot(0), before.size()), 0)
            << "the held writer wrote into the later lap";
        texts.push_back("held");
        EXPECT_EQ(ring.PopTexts(), texts);
    }
}

// Threads of one process write flat out into a small ring while one reads:
// every record comes out once, each writer's in its order; also with every
// claim taking several slots, which the reader passes over all the time.
class LogRingWriters : public LogRingSmallQueue, public ::testing::WithParamInterface<u32> {
protected:
    void SetUp() override
    {
        LogRingSmallQueue::SetUp();
        CLockfreeArrayQueue::ForceBlock(GetParam());
    }
    void TearDown() override { CLockfreeArrayQueue::ForceBlock(0); }
};
INSTANTIATE_TEST_SUITE_P(Claims, LogRingWriters, ::testing::Values(0u, 3u));

TEST_P(LogRingWriters, WritersAndOneReaderLoseNothing)
{
    constexpr u32 kWriters = 4, kEach = 20000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; ++w)
        writers.emplace_back([this, w, &stop] {
            tagBlkLogItem r = Record(0, "");
            r.u4ThreadId = w;
            for (u32 i = 0; i < kEach && !stop; ++i) {
                r.u4Line = i;
                snprintf(r.szText, sizeof(r.szText), "w%u %u", w, i);
                while (queue.Push(r) == -1 && !stop)
                    sched_yield();
            }
        });
    std::vector<u32> next(kWriters, 0);
    u32 bad = 0, total = 0;
    tagBlkLogItem out[kSlots];
    while (total < kWriters * kEach && bad == 0) {
        u32 n = kSlots;
        if (queue.Pop(out, &n) != 0) {
            sched_yield();
            continue;
        }
        for (u32 i = 0; i < n; ++i) {
            const u32 w = out[i].u4ThreadId;
            char expected[32];
            snprintf(expected, sizeof(expected), "w%u %u", w, out[i].u4Line);
            if (w >= kWriters || out[i].u4Line != next[w] || strcmp(expected, out[i].szText) != 0) {
                ADD_FAILURE() << "writer " << w << " record " << out[i].u4Line << " \""
                              << out[i].szText << "\" after " << total + i;
                ++bad;
            } else {
                ++next[w];
            }
        }
        total += n;
    }
    stop = true;
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(bad, 0u) << "a record was lost, repeated, out of order or damaged";
    EXPECT_EQ(total, kWriters * kEach);
}

// ---- The real ring ----

// The ring of a runtime directory of the test's own, for this process and
// the writers and viewers it starts meanwhile. It is made ahead: a process
// whose runtime directory has no ring takes the user's shared one.
class PrivateRing {
public:
    PrivateRing()
    {
        if (m_dir.Made() && kotest::MakeLogRing(m_dir.Path()))
            m_var = std::make_unique<kotest::ScopedRuntimeDirVar>(m_dir.Path().c_str());
    }
    bool Made() const { return m_var != nullptr; }

private:
    kotest::TempRuntimeDir m_dir{static_cast<uid_t>(-1), static_cast<gid_t>(-1), "/dev/shm"};
    std::unique_ptr<kotest::ScopedRuntimeDirVar> m_var;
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

// The memory the ring's file takes (a memory file system's pages).
u64 TakenBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_blocks) * 512u : ~0ull;
}

// Whether an attachment in a new runtime directory that holds the ring as a
// creator that died before stamping it leaves it (sized, nothing written)
// refuses it and leaves it as it was.
bool UnstampedRingRefused()
{
    char dir[] = "/dev/shm/ko-unstamped-XXXXXX";
    if (!mkdtemp(dir) || setenv("XDG_RUNTIME_DIR", dir, 1) != 0)
        return false;
    const std::string ring = std::string(dir) + KO_LOG_RING_NAME;
    const int fd = open(ring.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized =
        fd >= 0 && ftruncate(fd, CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS)) == 0;
    if (fd >= 0)
        close(fd);
    CKoShmLogger logger;
    if (!sized || logger.Connect(false))
        return false;
    u8 header[sizeof(BlkLockfreeQueueTag)] = {1};
    const int again = open(ring.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = again >= 0 && pread(again, header, sizeof header, 0) == sizeof header;
    if (again >= 0)
        close(again);
    const u8 zero[sizeof header] = {};
    return read && memcmp(header, zero, sizeof header) == 0;
}

// In a forked child with a /dev/shm of its own (where no ring of the user's
// is found first): the first attachment of a login, in a new runtime
// directory there, makes the ring and logs one record. Says "skip <why>"
// or "<length> <taken after attaching> <after the record> <capacity>
// <an unstamped ring refused>".
std::string FirstAttachmentInOwnDevShm()
{
    const std::string why = kotest::PrivateDevShm();
    if (!why.empty())
        return "skip " + why;
    const bool refused = UnstampedRingRefused();
    char dir[] = "/dev/shm/ko-first-XXXXXX";
    if (!mkdtemp(dir) || setenv("XDG_RUNTIME_DIR", dir, 1) != 0)
        return "no runtime directory";
    const std::string ring = std::string(dir) + KO_LOG_RING_NAME;
    CKoShmLogger logger;
    if (!logger.Connect(false))
        return "no connection";
    const u64 attached = TakenBytes(ring);
    if (!logger.SetLogItem(Record(1, "the first record")))
        return "the record was not stored";
    const u64 logged = TakenBytes(ring);
    struct stat st;
    u32 capacity = 0;
    const int fd = open(ring.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || pread(fd, &capacity, 4, 0) != 4)
        return "the ring is not in the runtime directory";
    close(fd);
    return std::to_string(st.st_size) + " " + std::to_string(attached) + " " +
           std::to_string(logged) + " " + std::to_string(capacity) + " " +
           std::to_string(refused ? 1 : 0);
}

// A ring just made reads as zeros: the first process of a login takes its
// memory as records fill it, as any other does, not the whole 160 MiB of
// it at once. One whose creator ended before it was ready is not used.
TEST(LogRing, FirstAttachmentTakesMemoryOnlyWhereRecordsGo)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        const std::string said = FirstAttachmentInOwnDevShm();
        (void)!write(pipeFds[1], said.data(), said.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (said.rfind("skip ", 0) == 0)
        GTEST_SKIP() << "no /dev/shm of the test's own: " << said.substr(5);
    unsigned long long length = 0, attached = 0, logged = 0;
    unsigned capacity = 0, refused = 0;
    ASSERT_EQ(sscanf(said.c_str(), "%llu %llu %llu %u %u", &length, &attached, &logged, &capacity,
                     &refused),
              5)
        << said;
    EXPECT_EQ(refused, 1u) << "a ring its creator did not finish was taken";
    EXPECT_EQ(length, CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS));
    EXPECT_EQ(capacity, KO_LOG_RING_SLOTS) << "the ring made is stamped ready";
    // A writer maps in a chunk of the ring at a time where its records go.
    EXPECT_LE(attached, CLockfreeArrayQueue::kMapInChunk);
    EXPECT_LE(logged, 2 * CLockfreeArrayQueue::kMapInChunk);
}

TEST(LogRing, FortyThousandPushesWithoutViewerNeverBlock)
{
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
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
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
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

// Follows the "<tag> <i>" records of writer processes as the viewer takes
// them: each writer's must come in order, whole, and none missing.
class WriterRecords {
public:
    void Expect(pid_t pid, const std::string &tag) { m_writers[static_cast<u32>(pid)] = {tag, 0}; }
    void Take(const tagBlkLogItem &r)
    {
        auto it = m_writers.find(r.u4ProcessId);
        if (it == m_writers.end())
            return; // some other process of the machine
        unsigned seq = 0;
        char tag[16] = {0};
        if (sscanf(r.szText, "%15s %u", tag, &seq) != 2)
            return; // start-up records
        Writer &w = it->second;
        if (seq < w.next || w.tag != tag || r.u4Line != 1000 + seq || r.u4Level != KO_LOG_INFO ||
            r.u8Time != r.u8TimeCopy) {
            ++disorder;
            return;
        }
        skipped += seq - w.next;
        w.next = seq + 1;
    }
    u32 Next(pid_t pid) { return m_writers[static_cast<u32>(pid)].next; }

    u32 disorder = 0, skipped = 0;

private:
    struct Writer {
        std::string tag;
        u32 next;
    };
    std::map<u32, Writer> m_writers;
};

TEST(LogRing, ViewerReadsTwoWriterProcessesInOrder)
{
    KO_REQUIRE_HELPER("ipc_peer");
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    EXPECT_EQ(KoLogViewerDiscard(0), 0u);
    const u32 perWriter = 3000;
    Peer a, b;
    ASSERT_TRUE(a.Start("ipc_peer", {"log-write", "alpha", std::to_string(perWriter)}));
    ASSERT_TRUE(b.Start("ipc_peer", {"log-write", "beta", std::to_string(perWriter)}));
    WriterRecords records;
    records.Expect(a.Pid(), "alpha");
    records.Expect(b.Pid(), "beta");
    bool complete = false;
    Drain(
        [&](const tagBlkLogItem &r) {
            records.Take(r);
            complete = records.Next(a.Pid()) == perWriter && records.Next(b.Pid()) == perWriter;
        },
        30000, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(records.disorder, 0u) << "records repeated, out of order or damaged";
    // Run with the whole suite in parallel, this also shows that writers
    // descheduled between claiming and publishing are not taken as dead.
    EXPECT_EQ(records.skipped, 0u) << "records lost";
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
}

// A writer killed half-way through a record: the other writers go on, and
// the viewer reads every record but that one and those never written.
TEST(LogRing, WriterKilledMidRecordHoldsNobodyBack)
{
    KO_REQUIRE_HELPER("ipc_peer");
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
    ASSERT_EQ(KoLogViewerConnect(), 0u);
    EXPECT_EQ(KoLogViewerDiscard(0), 0u);
    const u32 perWriter = 3000, dieAt = 1000;
    Peer doomed, b, c;
    ASSERT_TRUE(doomed.Start(
        "ipc_peer", {"log-write-die", "doomed", std::to_string(perWriter), std::to_string(dieAt)}));
    ASSERT_EQ(doomed.ReadLine(), "started");
    ASSERT_TRUE(b.Start("ipc_peer", {"log-write", "beta", std::to_string(perWriter)}));
    ASSERT_TRUE(c.Start("ipc_peer", {"log-write", "gamma", std::to_string(perWriter)}));
    const pid_t doomedPid = doomed.Pid();
    WriterRecords records;
    records.Expect(doomedPid, "doomed");
    records.Expect(b.Pid(), "beta");
    records.Expect(c.Pid(), "gamma");
    bool complete = false;
    Drain(
        [&](const tagBlkLogItem &r) {
            records.Take(r);
            complete = records.Next(doomedPid) == dieAt && records.Next(b.Pid()) == perWriter &&
                       records.Next(c.Pid()) == perWriter;
        },
        30000, &complete);
    EXPECT_TRUE(complete) << "doomed " << records.Next(doomedPid) << " beta "
                          << records.Next(b.Pid()) << " gamma " << records.Next(c.Pid());
    EXPECT_EQ(records.disorder, 0u) << "records repeated, out of order or damaged";
    EXPECT_EQ(records.skipped, 0u) << "records lost";
    EXPECT_EQ(doomed.Wait(), 128 + SIGKILL);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(c.Wait(), 0);
    // Nothing of the half-written record, nor after it, ever comes.
    std::vector<tagBlkLogItem> batch(256);
    for (u32 n; (n = KoLogViewerGet(batch.data(), static_cast<u32>(batch.size()))) != 0;)
        for (u32 i = 0; i < n; ++i)
            records.Take(batch[i]);
    EXPECT_EQ(records.Next(doomedPid), dieAt);
    EXPECT_EQ(KoLogViewerDisconnect(), 0u);
}

TEST(LogRing, ViewerGetAndDiscardSeeOwnRecords)
{
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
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
    PrivateRing ring;
    ASSERT_TRUE(ring.Made());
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
