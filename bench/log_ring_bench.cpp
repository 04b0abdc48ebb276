// The log ring with 1, 4 and 8 processes writing flat out at once: records
// per second per process and the p50 and p99 cost of one record, each
// process timing every record it writes. The baseline is the single
// process's median record in the same run; the summary prints each p99
// against it.
//
// Then the cost of one record with one writer: the push alone, and the
// whole logging call a failing step makes; and what a new process pays per
// record on its first lap of the ring against its later laps (the first
// store into each page of the shared mapping, once per process).
//
// The ring is one of the bench's own (a memory file of the real ring's size
// shared by the forked writers), so the user's real ring and whoever else
// writes into it stay out of the figures. Nobody reads: a full ring drops
// its oldest records as the logger does without a viewer.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "../src/runtime/log/lockfree_queue.h"
#include "../src/runtime/log/log_format.h"
#include "../src/runtime/log/shm_logger.h"
#include "bench_args.h"
#include "ko/runtime.h"

namespace {

constexpr u32 kRecordsPerProcess = 100000;
constexpr u32 kMaxWriters = 8;

struct WriterResult {
    double seconds;
    double p50Ns, p99Ns;
};

// Shared with the forked writers: the start line and what each measured.
struct Shared {
    volatile u32 ready;
    volatile u32 go;
    WriterResult results[kMaxWriters];
};

u64 NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

class Ring {
public:
    Ring()
    {
        m_length = CLockfreeArrayQueue::CalcBufferLen(KO_LOG_RING_SLOTS);
        m_fd = memfd_create("ko-log-ring-bench", MFD_CLOEXEC);
        if (m_fd < 0 || ftruncate(m_fd, m_length) != 0)
            return;
        void *map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (map == MAP_FAILED)
            return;
        m_map = map;
#ifdef MADV_POPULATE_WRITE
        madvise(map, m_length, MADV_POPULATE_WRITE);
#endif
        m_ok = m_queue.Initialize(map, m_length, KO_LOG_RING_SLOTS, false) &&
               m_queue.WriteThrough(m_fd);
    }
    ~Ring()
    {
        m_queue.Finalize();
        if (m_map)
            munmap(m_map, m_length);
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_ok; }
    void *map() const { return m_map; }
    u32 length() const { return m_length; }
    int fd() const { return m_fd; }
    // Steady state: every page of the ring touched once by this process.
    // A process's first store into each page of a shared mapping costs
    // microseconds on some virtual machines (the host fills in its own
    // page tables then), whatever the ring does; a long-lived process pays
    // it once per page, on its first lap.
    void MapIn()
    {
        const long page = sysconf(_SC_PAGESIZE);
        u8 *base = static_cast<u8 *>(m_map);
        for (u32 at = 0; at < m_length; at += static_cast<u32>(page))
            __atomic_fetch_add(reinterpret_cast<u32 *>(base + at), 0u, __ATOMIC_RELAXED);
    }
    // As the logger does without a viewer: a full ring drops the oldest.
    void Write(const tagBlkLogItem &record)
    {
        while (m_queue.Push(record) == -1)
            m_queue.Discard(4096);
    }

private:
    CLockfreeArrayQueue m_queue;
    void *m_map = nullptr;
    u32 m_length = 0;
    int m_fd = -1;
    bool m_ok = false;
};

Ring *g_ring;

tagBlkLogItem TypicalRecord()
{
    tagBlkLogItem r;
    memset(&r, 0, sizeof r);
    r.u4Level = KO_LOG_INFO;
    r.u4ProcessId = static_cast<u32>(getpid());
    r.u4Line = 321;
    KoStrCopy(r.szSrcPath, sizeof r.szSrcPath, "src/token/gm/gm_container.cpp");
    KoStrCopy(r.szText, sizeof r.szText,
              "GmContainerOpen: container 2 of application 1, u4Result = 00000000");
    r.u8Time = r.u8TimeCopy = 0x01DA000000000000ull;
    return r;
}

void WriterMain(Shared *shared, u32 index)
{
    tagBlkLogItem record = TypicalRecord();
    record.u4ProcessId = static_cast<u32>(getpid());
    std::vector<u32> costs(kRecordsPerProcess);
    g_ring->MapIn();
    __atomic_add_fetch(&shared->ready, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&shared->go, __ATOMIC_ACQUIRE) == 0)
        sched_yield();
    const u64 start = NowNs();
    u64 before = start;
    for (u32 i = 0; i < kRecordsPerProcess; ++i) {
        record.u4Line = i;
        g_ring->Write(record);
        const u64 after = NowNs();
        costs[i] = static_cast<u32>(std::min<u64>(after - before, 0xFFFFFFFFu));
        before = after;
    }
    WriterResult &r = shared->results[index];
    r.seconds = static_cast<double>(before - start) / 1e9;
    std::sort(costs.begin(), costs.end());
    r.p50Ns = costs[costs.size() / 2];
    r.p99Ns = costs[costs.size() * 99 / 100];
}

// What the forked processes report back, in memory shared with them; null
// (the row skipped) without the bench's ring or the memory.
template <class T>
T *SharedWithChildren(benchmark::State &state)
{
    if (!g_ring || !g_ring->ok()) {
        state.SkipWithError("no ring");
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        state.SkipWithError("no shared page");
        return nullptr;
    }
    return static_cast<T *>(map);
}

// Per configuration: each repetition's median over its writers.
std::map<int, std::vector<WriterResult>> g_runs;

void BM_LogRingWriters(benchmark::State &state)
{
    const u32 writers = static_cast<u32>(state.range(0));
    Shared *shared = SharedWithChildren<Shared>(state);
    if (!shared)
        return;
    for (auto _ : state) {
        memset(shared, 0, sizeof *shared);
        std::vector<pid_t> children;
        for (u32 w = 0; w < writers; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                // A writer waits for the start line: not for ever when the
                // bench is gone.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                WriterMain(shared, w);
                _exit(0);
            }
            if (pid > 0)
                children.push_back(pid);
        }
        while (__atomic_load_n(&shared->ready, __ATOMIC_SEQ_CST) != children.size())
            sched_yield();
        __atomic_store_n(&shared->go, 1u, __ATOMIC_RELEASE);
        bool failed = children.size() != writers;
        for (pid_t pid : children) {
            int status = 0;
            failed |=
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        if (failed) {
            state.SkipWithError("a writer failed");
            break;
        }
        std::vector<double> seconds, p50, p99;
        for (u32 w = 0; w < writers; ++w) {
            seconds.push_back(shared->results[w].seconds);
            p50.push_back(shared->results[w].p50Ns);
            p99.push_back(shared->results[w].p99Ns);
        }
        const WriterResult run = {MedianValue(seconds), MedianValue(p50), MedianValue(p99)};
        g_runs[static_cast<int>(writers)].push_back(run);
        state.SetIterationTime(run.seconds);
        state.counters["records_per_s_per_process"] = kRecordsPerProcess / run.seconds;
        state.counters["p50_ns"] = run.p50Ns;
        state.counters["p99_ns"] = run.p99Ns;
    }
    munmap(shared, sizeof(Shared));
}
BENCHMARK(BM_LogRingWriters)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("processes")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A new process, as every program that logs starts: its own attachment to
// the ring (forked, so none of the parent's page tables for the shared
// mapping), then two laps of the ring, each record timed.
struct LapCosts {
    double firstNs, laterNs;
};
std::vector<LapCosts> g_laps;

double LapNs(CLockfreeArrayQueue &queue, const tagBlkLogItem &record)
{
    const u64 start = NowNs();
    for (u32 i = 0; i < KO_LOG_RING_SLOTS; ++i) {
        while (queue.Push(record) == -1)
            queue.Discard(4096);
    }
    return static_cast<double>(NowNs() - start) / KO_LOG_RING_SLOTS;
}

void BM_NewProcessLaps(benchmark::State &state)
{
    LapCosts *costs = SharedWithChildren<LapCosts>(state);
    if (!costs)
        return;
    for (auto _ : state) {
        memset(costs, 0, sizeof *costs);
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            CLockfreeArrayQueue queue;
            if (!queue.Initialize(g_ring->map(), g_ring->length(), KO_LOG_RING_SLOTS, true) ||
                !queue.WriteThrough(g_ring->fd()))
                _exit(1);
            const tagBlkLogItem record = TypicalRecord();
            costs->firstNs = LapNs(queue, record);
            costs->laterNs = LapNs(queue, record);
            queue.Finalize();
            _exit(0);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the new process failed");
            break;
        }
        g_laps.push_back(*costs);
        state.SetIterationTime((costs->firstNs + costs->laterNs) * KO_LOG_RING_SLOTS / 1e9);
        state.counters["first_lap_ns"] = costs->firstNs;
        state.counters["later_lap_ns"] = costs->laterNs;
    }
    munmap(costs, sizeof(LapCosts));
}
BENCHMARK(BM_NewProcessLaps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One writer, one record at a time: the ring's own share (a record made
// beforehand, pushed into the bench's ring) and the whole logging call as
// every failing step makes it (formatting, the record, the clock, the
// process logger's lock, the push into the user's ring).
void BM_OneRecord_Push(benchmark::State &state)
{
    if (!g_ring || !g_ring->ok()) {
        state.SkipWithError("no ring");
        return;
    }
    tagBlkLogItem record = TypicalRecord();
    g_ring->MapIn();
    for (auto _ : state)
        g_ring->Write(record);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRecord_Push);

void BM_OneRecord_KoLogEx(benchmark::State &state)
{
    u32 code = 0xE0600001u;
    for (auto _ : state)
        KO_LOG_RESULT(code++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRecord_KoLogEx);

// The text of the commonest record alone, as every failing step makes it:
// the logger's formatter against the C library's.
size_t LoggerFormat(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t n = KoLogFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

size_t LibcFormat(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

template <size_t (*Format)(char *, size_t, const char *, ...)>
void FormatResult(benchmark::State &state)
{
    char text[KO_LOG_TEXT_SIZE];
    u32 code = 0xE0600001u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Format(text, sizeof text, "u4Result = %08X", code++));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_FormatResult_Logger(benchmark::State &state) { FormatResult<LoggerFormat>(state); }
void BM_FormatResult_Libc(benchmark::State &state) { FormatResult<LibcFormat>(state); }
BENCHMARK(BM_FormatResult_Logger);
BENCHMARK(BM_FormatResult_Libc);

} // namespace

int main(int argc, char **argv)
{
    InitInterleaved(&argc, &argv, 7);
    Ring ring;
    g_ring = &ring;
    KoLogInit(); // the process logger, attached to the user's ring
    // A lap of the user's ring first, as a long-lived process has written:
    // the first store into each page of the shared mapping costs tens of
    // microseconds on some virtual machines, once per page and process,
    // which would otherwise make up most of the logging call's figure.
    for (u32 i = 0; i < KO_LOG_RING_SLOTS; ++i)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "log_ring_bench warm-up %u", i);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto median = [](int writers, double WriterResult::*field) {
        std::vector<double> v;
        for (const WriterResult &r : g_runs[writers])
            v.push_back(r.*field);
        return MedianValue(v);
    };
    const double base = median(1, &WriterResult::p50Ns);
    printf("\nLog ring, %u records per process, medians of %zu interleaved repetitions:\n",
           kRecordsPerProcess, g_runs[1].size());
    printf("  %-10s %16s %10s %10s %18s\n", "processes", "records/s each", "p50 ns", "p99 ns",
           "p99 / 1-proc p50");
    for (int writers : {1, 4, 8}) {
        const double s = median(writers, &WriterResult::seconds);
        const double p99 = median(writers, &WriterResult::p99Ns);
        printf("  %-10d %16.0f %10.0f %10.0f %17.1fx\n", writers,
               s > 0 ? kRecordsPerProcess / s : 0.0, median(writers, &WriterResult::p50Ns), p99,
               base > 0 ? p99 / base : 0.0);
    }
    const double push = reporter.Median("BM_OneRecord_Push") * 1e9;
    const double logEx = reporter.Median("BM_OneRecord_KoLogEx") * 1e9;
    printf("\nOne record, one writer: %.0f ns through the logging call, %.0f ns of it the "
           "push (%.1fx)\n",
           logEx, push, push > 0 ? logEx / push : 0.0);
    const double logger = reporter.Median("BM_FormatResult_Logger") * 1e9;
    const double libc = reporter.Median("BM_FormatResult_Libc") * 1e9;
    printf("Its text, \"u4Result = %%08X\": %.1f ns by the logger's formatter, %.1f ns by "
           "vsnprintf (%.2fx)\n",
           logger, libc, libc > 0 ? logger / libc : 0.0);
    std::vector<double> first, later;
    for (const LapCosts &c : g_laps) {
        first.push_back(c.firstNs);
        later.push_back(c.laterNs);
    }
    const double firstNs = MedianValue(first), laterNs = MedianValue(later);
    printf("A new process: %.0f ns a record on its first lap of the ring, %.0f ns on the next "
           "(%.1fx)\n",
           firstNs, laterNs, laterNs > 0 ? firstNs / laterNs : 0.0);
    KoLogFinal();
    benchmark::Shutdown();
    return 0;
}
