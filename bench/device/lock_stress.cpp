// Contention for one key: several processes send back-to-back short APDUs to
// the same simulated key, each under DrvLock/DrvUnlock of its slot, for a few
// seconds. Prints each process's rate, the slowest/fastest ratio and the
// spread of the time spent waiting for the slot lock.
//
//   lock_stress [-p processes] [-s seconds] [-t lock time-out ms]
//
// Without -t the lock is waited for without limit (as the slot service does);
// with it, every wait uses that time-out and time-outs are counted.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ko/driver.h"
#include "ko/ipc.h"
#include "bench_simkey.h"

namespace {

const u8 kEcho[] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
constexpr u32 kMaxSamples = 1u << 19;

// One process's results, in memory shared with the parent.
struct Share {
    u32 ready;    // driver started and the key found
    u32 failed;   // an exchange or a lock call failed
    u32 timeouts; // waits that ended with the time-out code
    u32 count;    // exchanges done inside the measured window
    u64 waitNs[kMaxSamples];
};

u64 NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// Waits for the go byte on the pipe, then runs until the end time.
int Child(Share *out, u32 productId, int goFd, u32 seconds, u32 timeoutMs)
{
    BlkDrvInitParamTag p{};
    p.m_u4ProductId = productId;
    p.m_u4TypeMask = 0x1;
    p.m_hidInclude.m_u4Count = 1;
    p.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
    if (DrvInit(&p) != 0)
        return 2;
    u32 rem[32], ins[32], nr = 32, ni = 32;
    if (DrvPollSlotEvent(rem, &nr, ins, &ni) != 0 || ni != 1)
        return 3;
    const u32 slot = ins[0];
    u8 answer[64];
    u32 len = sizeof answer;
    if (DrvSendApdu(slot, 0, kEcho, sizeof kEcho, answer, &len) != 0)
        return 4;
    out->ready = 1;
    char go = 0;
    if (read(goFd, &go, 1) != 1)
        return 5;
    const u64 end = NowNs() + (u64)seconds * 1000000000ull;
    u32 n = 0;
    for (;;) {
        const u64 t0 = NowNs();
        if (t0 >= end)
            break;
        const u32 r = DrvLock(slot, timeoutMs);
        const u64 t1 = NowNs();
        if (r == KO_R_TIMEOUT) {
            out->timeouts += 1;
            continue;
        }
        if (r != 0) {
            out->failed += 1;
            break;
        }
        len = sizeof answer;
        const u32 x = DrvSendApdu(slot, 0, kEcho, sizeof kEcho, answer, &len);
        DrvUnlock(slot);
        if (x != 0 || len != 4) {
            out->failed += 1;
            break;
        }
        if (n < kMaxSamples)
            out->waitNs[n] = t1 - t0;
        ++n;
    }
    out->count = n;
    DrvFinal();
    return 0;
}

// Mean time of one lock and unlock of a named mutex nobody else uses.
double UncontendedNs(u32 timeoutMs)
{
    const std::string name = "lock_stress." + std::to_string(getpid());
    void *mtx = nullptr;
    if (KoMutexCreate(name.c_str(), &mtx) != 0)
        return 0;
    const u32 rounds = 20000;
    const u64 t0 = NowNs();
    for (u32 i = 0; i < rounds; ++i) {
        KoMutexWait(mtx, timeoutMs);
        KoMutexRelease(mtx);
    }
    const double ns = (double)(NowNs() - t0) / rounds;
    KoMutexDestroy(mtx);
    return ns;
}

double Percentile(std::vector<u64> &v, double q)
{
    if (v.empty())
        return 0;
    size_t i = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return (double)v[i] / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    u32 procs = 4, seconds = 3, timeoutMs = KO_WAIT_INFINITE;
    for (int opt; (opt = getopt(argc, argv, "p:s:t:")) != -1;) {
        if (opt == 'p')
            procs = (u32)atoi(optarg);
        else if (opt == 's')
            seconds = (u32)atoi(optarg);
        else if (opt == 't')
            timeoutMs = (u32)atoi(optarg);
        else {
            fprintf(stderr, "usage: %s [-p processes] [-s seconds] [-t time-out ms]\n", argv[0]);
            return 1;
        }
    }
    if (procs < 2 || procs > 16 || seconds < 1) {
        fprintf(stderr, "2 to 16 processes, at least 1 second\n");
        return 1;
    }
    simkey::Harness sim;
    if (!StartBenchSimkey(sim))
        return 1;
    sim.ctl().Plug("LS", 0xC025);

    const size_t bytes = sizeof(Share) * procs;
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    Share *shares = static_cast<Share *>(mem);
    int go[2];
    if (pipe(go) != 0) {
        perror("pipe");
        return 1;
    }
    // One product id for all, so that every process names the same device mutex.
    const u32 productId = 0x5D000000u | ((u32)getpid() & 0xFFFFFF);
    std::vector<pid_t> kids;
    for (u32 i = 0; i < procs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            _exit(Child(&shares[i], productId, go[0], seconds, timeoutMs));
        }
        if (pid < 0) {
            perror("fork");
            break;
        }
        kids.push_back(pid);
    }
    close(go[0]);
    const u64 deadline = NowNs() + 30000000000ull;
    for (u32 i = 0; i < kids.size(); ++i)
        while (!__atomic_load_n(&shares[i].ready, __ATOMIC_ACQUIRE) && NowNs() < deadline)
            usleep(1000);
    bool allReady = kids.size() == procs;
    for (u32 i = 0; i < kids.size(); ++i)
        allReady = allReady && shares[i].ready;
    if (allReady) {
        const char start[16] = {0};
        if (write(go[1], start, procs) != (ssize_t)procs)
            allReady = false;
    }
    close(go[1]);
    int failures = 0;
    for (pid_t pid : kids) {
        int status = 0;
        if (!allReady)
            kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "process %d ended with status %d\n", (int)pid, status);
            ++failures;
        }
    }
    sim.Stop();
    if (!allReady || failures) {
        fprintf(stderr, "not every process could use the key\n");
        return 1;
    }

    printf("%u processes, one key, %u s, lock time-out %s\n", procs, seconds,
           timeoutMs == KO_WAIT_INFINITE ? "none" : std::to_string(timeoutMs).c_str());
    std::vector<u64> all;
    double slowest = 1e300, fastest = 0, worstP99 = 0, total = 0;
    u32 failed = 0, timeouts = 0;
    for (u32 i = 0; i < procs; ++i) {
        const Share &s = shares[i];
        const u32 kept = std::min(s.count, kMaxSamples);
        std::vector<u64> mine(s.waitNs, s.waitNs + kept);
        all.insert(all.end(), mine.begin(), mine.end());
        const double rate = (double)s.count / seconds;
        const double p99 = Percentile(mine, 0.99);
        total += rate;
        slowest = std::min(slowest, rate);
        fastest = std::max(fastest, rate);
        worstP99 = std::max(worstP99, p99);
        failed += s.failed;
        timeouts += s.timeouts;
        printf("  process %u: %8.0f APDU/s, wait p50 %7.3f ms, p99 %7.3f ms\n", i + 1, rate,
               Percentile(mine, 0.5), p99);
    }
    printf("all processes: %.0f APDU/s; slowest/fastest rate: %.3f\n", total,
           fastest > 0 ? slowest / fastest : 0.0);
    printf("lock wait, all processes: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
           "(worst process p99 %.3f ms)\n",
           Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0), worstP99);
    if (timeouts)
        printf("time-outs: %u\n", timeouts);
    printf("one lock and unlock without contention: %.2f us\n", UncontendedNs(timeoutMs) / 1000);
    munmap(mem, bytes);
    if (failed) {
        fprintf(stderr, "%u processes saw a failed lock or exchange\n", failed);
        return 1;
    }
    return 0;
}
