// Signature and encryption nonces with their points k G, made a batch at a
// time: the products share one field inversion. Each thread keeps a pool of
// its own; a nonce leaves the pool when it is handed out and its copy there
// is wiped. A forked child starts a pool of its own: two processes using
// the same nonce would give away the signing key. The pool lives in a page
// the kernel hands a child zeroed (wipe on fork), which covers every kind of
// fork without asking the process id at each draw; where the kernel lacks
// that, the process id is compared instead.
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "sm2_curve.h"

namespace ko_asym {

namespace {

constexpr int kPoolSize = kSm2BatchMax;
static_assert(kPoolSize <= kSm2BatchMax, "a pool is one batch");

// Raised in every child of a fork: pools made before it are not used.
std::atomic<u32> g_forks{0};
void OnForkChild() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// 1 <= k < n, without a branch on k's bytes.
bool InRange(const u8 k[32])
{
    unsigned any = 0;
    for (int i = 0; i < 32; ++i)
        any |= k[i];
    return Sm2BelowOrder(k) & (((any + 0xFF) >> 8) != 0);
}

struct Pool {
    u8 k[kPoolSize][32];
    u8 kG[kPoolSize][64];
    int left;
    u32 generation;
    pid_t pid; // the process that made it, where the page is not wiped on fork
};

// The thread's pool page, unmapped (and wiped) when the thread ends.
struct PoolPage {
    Pool *pool = nullptr;
    bool wipedOnFork = false;
    bool failed = false;
    ~PoolPage()
    {
        if (pool == nullptr)
            return;
        ko::Wipe(pool, sizeof *pool);
        munmap(pool, Size());
    }
    static size_t Size()
    {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t unit = page > 0 ? (size_t)page : 4096;
        return (sizeof(Pool) + unit - 1) / unit * unit;
    }
    Pool *Get()
    {
        if (pool != nullptr || failed)
            return pool;
        void *p = mmap(nullptr, Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            failed = true;
            return nullptr;
        }
#ifdef MADV_WIPEONFORK
        wipedOnFork = madvise(p, Size(), MADV_WIPEONFORK) == 0;
#endif
        pool = static_cast<Pool *>(p); // zero-filled: empty
        return pool;
    }
};

thread_local PoolPage t_page;

bool Refill(Pool &pool)
{
    if (RAND_priv_bytes(&pool.k[0][0], (int)sizeof pool.k) != 1)
        return false;
    for (auto &k : pool.k)
        while (!InRange(k)) // about once in 2^32 draws
            if (RAND_priv_bytes(k, 32) != 1)
                return false;
    if (!Sm2MulBaseBatch(&pool.k[0][0], &pool.kG[0][0], kPoolSize))
        return false;
    pool.left = kPoolSize;
    return true;
}

} // namespace

bool Sm2DrawNonce(u8 k[32], u8 kG[64])
{
    // Without the fork hook a child could not be told apart: no pool then.
    static const bool forkSafe = pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
    if (!forkSafe)
        return false;
    PoolPage &page = t_page;
    Pool *pool = page.Get();
    if (pool == nullptr)
        return false;
    // The hook covers fork(); the zeroed page (or else the process id)
    // also covers a child made without it (a raw clone).
    const u32 generation = g_forks.load(std::memory_order_relaxed);
    const pid_t pid = page.wipedOnFork ? 0 : getpid();
    if (pool->generation != generation || pool->pid != pid) {
        ko::Wipe(pool, sizeof *pool);
        pool->generation = generation;
        pool->pid = pid;
    }
    if (pool->left == 0 && !Refill(*pool)) {
        ko::Wipe(pool->k, sizeof pool->k);
        pool->left = 0;
        return false;
    }
    const int i = --pool->left;
    memcpy(k, pool->k[i], 32);
    memcpy(kG, pool->kG[i], 64);
    ko::Wipe(pool->k[i], 32);
    ko::Wipe(pool->kG[i], 64);
    return true;
}

} // namespace ko_asym
