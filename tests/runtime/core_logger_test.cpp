// Logging calls, log records and the daily log file sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared_places.h"
#include "test_file_lock.h"
#include "../../src/runtime/log/logger.h"
#include "ko/runtime.h"

namespace {

// Asks the logger for the name instead of building it, so the tests look at the very file the
// logger writes.
std::string DailyName()
{
    char name[96];
    EXPECT_EQ(NamespaceLogToFile::GetLogName(name, sizeof(name)), 1u);
    return name;
}

// A missing file gives -1, which keeps it apart from an empty one.
long long FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<tagBlkLogItem> RecordsFrom(const std::string &path, long long offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::vector<tagBlkLogItem> out;
    tagBlkLogItem r;
    // Only whole records are kept: an incomplete one at the end makes the read fail and is
    // dropped. A file that cannot be opened gives an empty list.
    while (in.read(reinterpret_cast<char *>(&r), sizeof(r)))
        out.push_back(r);
    return out;
}

// A started runtime whose process logger writes the daily file.
class CoreLogger : public ::testing::Test {
protected:
    // The process logger exists only after KoCommonLibInit, so that call comes first. The file
    // size is taken last, as the mark that separates this test's records from older ones.
    void SetUp() override
    {
        ASSERT_EQ(KoCommonLibInit(), 0u);
        ASSERT_NE(KoLogProcessLogger(), nullptr);
        EXPECT_EQ(KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}),
                  KO_LOG_SINK_FILE);
        name_ = DailyName();
        start_ = FileSize(name_);
        if (start_ < 0)
            start_ = 0;
    }
    void TearDown() override { EXPECT_EQ(KoCommonLibRelease(), 0u); }

    std::vector<tagBlkLogItem> NewRecords() const
    {
        // A file that did not exist yet gets a 4096-byte header before its first record, so
        // reading starts behind it. In an existing file the header already lies before start_.
        const long long from = start_ == 0 ? 4096 : start_;
        return RecordsFrom(name_, from);
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the
    // whole time the runtime is up.
    DailyFileLock lock_;
    std::string name_;
    long long start_ = 0;
};

// The wall clock as the logger reads it, in 100 ns units since 1601. time()
// reads a coarser clock that can still show the previous second for a tick
// after gettimeofday() has moved on, so it cannot bound a record's time.
u64 NowSince1601()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // 11644473600 is the number of seconds from 1601 to 1970. For example, 1 second and 5
    // microseconds after 1970 give 116444736010000050.
    return (static_cast<u64>(tv.tv_sec) + 11644473600ull) * 10000000ull +
           static_cast<u64>(tv.tv_usec) * 10ull;
}

} // namespace

TEST_F(CoreLogger, ResultRecordCarriesItsFields)
{
    // The two clock readings enclose the call, so the record's time must lie between them whatever
    // the machine's speed.
    const u64 before = NowSince1601();
    KoLogEx(2, "src/device/drv.cpp", 10, "u4Result = %08X", 0xE0600007u);
    const u64 after = NowSince1601();
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 1u);
    const tagBlkLogItem &r = recs[0];
    // Copies: the record is packed, so its u64 fields are not aligned.
    const u64 t1 = r.u8Time, t2 = r.u8TimeCopy;
    const u32 level = r.u4Level, line = r.u4Line, pid = r.u4ProcessId, tid = r.u4ThreadId;
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(line, 10u);
    EXPECT_STREQ(r.szText, "u4Result = E0600007");
    EXPECT_STREQ(r.szSrcPath, "src/device/drv.cpp");
    EXPECT_EQ(pid, static_cast<u32>(getpid()));
    // The record keeps only the low 32 bits of the pthread handle.
    EXPECT_EQ(tid, static_cast<u32>(static_cast<u64>(pthread_self())));
    EXPECT_EQ(t1, t2);
    EXPECT_GE(t1, before);
    EXPECT_LE(t1, after);
    EXPECT_EQ(KoMemCmpValue(r.abReserved, 0, sizeof(r.abReserved)), 0u);
    // The text has 19 characters and its NUL is at index 19. The rest of the field must be zero,
    // so no leftover memory reaches the file.
    EXPECT_EQ(KoMemCmpValue(r.szText + 20, 0, KO_LOG_TEXT_SIZE - 20), 0u);
}

TEST_F(CoreLogger, LongPathKeepsItsEndAndLongTextIsCut)
{
    // The path repeats the alphabet so that a cut in the wrong place shows. Its last 127
    // characters are kept, from index 73, a 'v', because the file name is at the end.
    std::string path(200, 'p');
    for (size_t i = 0; i < path.size(); ++i)
        path[i] = static_cast<char>('a' + i % 26);
    const std::string text(5000, 't');
    KoLogEx(1, path.c_str(), 3, "%s", text.c_str());
    KO_LOG_RESULT(0xE0600015u);
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(std::string(recs[0].szSrcPath), path.substr(200 - 127));
    EXPECT_EQ(std::string(recs[0].szText), text.substr(0, 4096));
    // Relative to the source tree (a compiler cache may hand the compiler
    // a path relative to the build directory instead).
    const std::string src = recs[1].szSrcPath;
    const std::string tail = "tests/runtime/core_logger_test.cpp";
    EXPECT_NE(src.front(), '/') << src;
    EXPECT_EQ(src.substr(src.size() >= tail.size() ? src.size() - tail.size() : 0), tail) << src;
    EXPECT_STREQ(recs[1].szText, "u4Result = E0600015");
    // The unary plus makes a copy, since the macro would otherwise bind a reference to a field of
    // a packed record.
    EXPECT_EQ(+recs[1].u4Level, 2u);
}

TEST_F(CoreLogger, ByteArraysAreSplitIntoHexRecords)
{
    std::vector<u8> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i * 7);
    // 5000 bytes are 10000 hex digits, split at 4096 per record into 4096, 4096 and 1808. The call
    // with length 0 still writes one empty record and the null pointer writes none, hence four.
    KoLogByteArrayEx(1, "x.cpp", 1, data.data(), static_cast<u32>(data.size()));
    KoLogByteArrayEx(1, "x.cpp", 2, data.data(), 0);
    KoLogByteArrayEx(1, "x.cpp", 3, nullptr, 16);
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 4u);
    const size_t lens[] = {4096, 4096, 1808, 0};
    std::string all;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(strlen(recs[i].szText), lens[i]);
        all += recs[i].szText;
    }
    // Two digits for each byte and one place for the terminator. The joined records must equal
    // this single conversion, so no digit is lost at a record boundary.
    std::vector<char> hex(2 * data.size() + 1);
    KoHex2Asc(data.data(), static_cast<u32>(data.size()), hex.data());
    EXPECT_EQ(all, std::string(hex.data()));
}

TEST_F(CoreLogger, WideTextIsLoggedAsGbk)
{
    KoLogExW(3, "w.cpp", 4, L"%ls %d", L"中文", 42);
    // A null format writes no record, so of the three calls only the first leaves one.
    KoLogExW(3, "w.cpp", 5, nullptr);
    KoLogExW(3, "w.cpp", 6, L"\U0001F600"); // no GBK form: dropped
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].szText, "\xD6\xD0\xCE\xC4 42");
    EXPECT_EQ(+recs[0].u4Level, 3u);
}

TEST_F(CoreLogger, ConcurrentRecordsStayWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread passes its own number both as the line and in the text, so a record
            // mixed from two calls would contradict itself.
            for (int i = 0; i < 20; ++i)
                KoLogEx(1, "mt.cpp", static_cast<u32>(t), "thread %d record %d", t, i);
        });
    for (auto &th : threads)
        th.join();
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 80u);
    int perThread[4] = {0};
    for (const auto &r : recs) {
        const u32 line = r.u4Line;
        // The line is used as an index into perThread below, so a damaged value has to stop the
        // test here.
        ASSERT_LT(line, 4u);
        // Searching backwards from position 0 only tests the beginning of the text. The order
        // between threads is left open.
        EXPECT_EQ(std::string(r.szText).rfind("thread " + std::to_string(line) + " record ", 0),
                  0u);
        ++perThread[line];
    }
    for (int n : perThread)
        EXPECT_EQ(n, 20);
}

// The logger keeps its process id between records: a forked child's records
// must still carry the child's own.
TEST_F(CoreLogger, ForkedChildRecordsCarryTheChildsProcessId)
{
    // Logging before the fork makes the logger keep the parent's id, which the child then
    // inherits. Without this record the child might simply look up its own.
    KoLogEx(1, "fork.cpp", 1, "parent before");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KoLogEx(1, "fork.cpp", 2, "child");
        // Leaves without running TearDown or the rest of the test program in the child.
        _exit(0);
    }
    int status = 0;
    // Waiting also fixes the order of the records, which the loop below relies on: parent, child,
    // parent.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    KoLogEx(1, "fork.cpp", 3, "parent after");
    auto recs = NewRecords();
    ASSERT_EQ(recs.size(), 3u);
    const u32 expected[] = {static_cast<u32>(getpid()), static_cast<u32>(child),
                            static_cast<u32>(getpid())};
    for (u32 i = 0; i < 3; ++i) {
        const u32 line = recs[i].u4Line, pid = recs[i].u4ProcessId;
        EXPECT_EQ(line, i + 1);
        EXPECT_EQ(pid, expected[i]) << recs[i].szText;
    }
}

TEST(CoreLoggerLifecycle, NothingIsLoggedWhileStopped)
{
    DailyFileLock lock;
    const std::string name = DailyName();
    const long long before = FileSize(name);
    // No runtime has been started here, and the calls below must return quietly without a logger.
    ASSERT_EQ(KoLogProcessLogger(), nullptr);
    KoLogEx(2, "a.cpp", 1, "u4Result = %08X", 1u);
    KoLogByteArrayEx(2, "a.cpp", 1, reinterpret_cast<const u8 *>("ab"), 2);
    KoLogExW(2, "a.cpp", 1, L"x");
    // This also holds when the day's file does not exist, since both sizes are then -1.
    EXPECT_EQ(FileSize(name), before);
    KoLogEx(2, "a.cpp", 1, nullptr);
}

// The day's file of a process without a runtime directory, in /tmp.
using CoreLoggerFile = kotest::SharedPlaces;

TEST_F(CoreLoggerFile, DayFileStartsWithZeroHeader)
{
    DailyFileLock lock;
    const std::string name = DailyName();
    // Without an existing file, the first record has to create it and its header.
    unlink(name.c_str());
    CKoLogger logger(tagBlkLogParam{KO_LOG_SINK_FILE});
    EXPECT_EQ(logger.Log(1, "f.cpp", 1, "first"), 1u);
    // The header takes 4096 bytes and each record 5120. The second record adds only its own 5120,
    // so the header is written once.
    EXPECT_EQ(FileSize(name), 4096 + 5120);
    EXPECT_EQ(logger.Log(1, "f.cpp", 2, "second"), 1u);
    EXPECT_EQ(FileSize(name), 4096 + 2 * 5120);

    // Mode 3 writes the same file and format.
    CKoLogger formatted(tagBlkLogParam{KO_LOG_SINK_FILE_FMT});
    EXPECT_EQ(formatted.Log(3, "f.cpp", 3, "third"), 1u);
    EXPECT_EQ(FileSize(name), 4096 + 3 * 5120);

    std::ifstream in(name, std::ios::binary);
    std::vector<char> header(4096);
    in.read(header.data(), header.size());
    EXPECT_EQ(KoMemCmpValue(header.data(), 0, 4096), 0u);
    auto recs = RecordsFrom(name, 4096);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_STREQ(recs[0].szText, "first");
    EXPECT_STREQ(recs[2].szText, "third");
    EXPECT_EQ(+recs[2].u4Level, 3u);

    // Any other mode drops records.
    CKoLogger dropping(tagBlkLogParam{7});
    EXPECT_EQ(dropping.Log(1, "f.cpp", 4, "lost"), 0u);
    EXPECT_EQ(FileSize(name), 4096 + 3 * 5120);
    // Initialize switches the same object to a working mode, so dropping depends on the current
    // mode and is not permanent.
    EXPECT_EQ(dropping.Initialize(tagBlkLogParam{2}), 2u);
    EXPECT_EQ(dropping.Log(1, "f.cpp", 5, "kept"), 1u);
    EXPECT_EQ(FileSize(name), 4096 + 4 * 5120);
    unlink(name.c_str());
}

TEST_F(CoreLoggerFile, LogNameNeedsRoomForItsNul)
{
    char name[96];
    ASSERT_EQ(NamespaceLogToFile::GetLogName(name, sizeof(name)), 1u);
    const std::string dir = "/tmp/KoLog." + std::to_string(geteuid()) + "/";
    // The date in the name is always eight digits, so any example date gives the right length.
    EXPECT_EQ(strlen(name), dir.size() + strlen("KoLog-20240101.dat"));
    EXPECT_EQ(strncmp(name, dir.c_str(), dir.size()), 0);
    // Exactly the name and its NUL. One byte less must give 0 rather than a shortened name.
    std::vector<char> small(strlen(name) + 1);
    EXPECT_EQ(NamespaceLogToFile::GetLogName(small.data(), static_cast<u32>(small.size())), 1u);
    EXPECT_EQ(NamespaceLogToFile::GetLogName(small.data(), static_cast<u32>(small.size() - 1)), 0u);
}

namespace {

// Threads that log while another stops and starts the runtime (a PKCS#11
// waiter against C_Finalize) never write through a logger being deleted.
TEST(CoreLoggerLifecycle, StoppingWhileOtherThreadsLogIsSafe)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            const u8 bytes[4] = {1, 2, 3, 4};
            // The writers do not care whether the runtime is up: between a release and the next
            // start their calls find no logger and do nothing.
            while (!stop.load()) {
                KoLogEx(KO_LOG_INFO, "w.cpp", 1, "writer %d", 1);
                KoLogByteArrayEx(KO_LOG_INFO, "w.cpp", 2, bytes, sizeof bytes);
            }
        });
    }
    // Many short cycles give the deletion of the logger many chances to meet a call in progress.
    // The test passes by finishing without a crash.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(KoCommonLibInit(), 0u);
        ASSERT_EQ(KoCommonLibRelease(), 0u);
    }
    // Set only after the last release, so the writers keep logging through all the cycles. They
    // are joined before the function ends because they use its local flag by reference.
    stop = true;
    for (std::thread &w : writers)
        w.join();
    EXPECT_EQ(KoLogProcessLogger(), nullptr);
}

} // namespace
