// The portable field path, the choice between the paths and the shared
// fixed-base tables.
#include "sm2_curve.h"

#include <ko/fork.h>
#include <ko/runtime.h>

#include <atomic>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <memory>
#include <mutex>

#include "common/process_cache.h"

#define KO_SM2_NS portable
#include "sm2_curve_impl.h"
#undef KO_SM2_NS

namespace ko_asym {

const Sm2Ops *Sm2PortableOps() { return &portable::kOps; }

bool Sm2MulxAvailable()
{
#if defined(__x86_64__)
    // CPUID leaf 7: BMI2 (mulx) is bit 8 of EBX, ADX bit 19. The path's
    // table lookups use AVX2 as well, which the system must also support.
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return Sm2MulxOps() != nullptr && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
               (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0 && __builtin_cpu_supports("avx2");
    }();
    return have;
#else
    return false;
#endif
}

bool Sm2IfmaAvailable()
{
#if defined(__x86_64__)
    // The IFMA path runs the mulx path's code for everything else. Its
    // file is built for AVX-512, so nothing in it runs before the check.
    static const bool have = Sm2MulxAvailable() && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512ifma") && Sm2IfmaOps() != nullptr;
    return have;
#else
    return false;
#endif
}

namespace {

std::atomic<const Sm2Ops *> g_ops{nullptr};

const Sm2Ops *Fastest()
{
    if (Sm2IfmaAvailable())
        return Sm2IfmaOps();
    return Sm2MulxAvailable() ? Sm2MulxOps() : Sm2PortableOps();
}

const Sm2Ops *Ops()
{
    const Sm2Ops *ops = g_ops.load(std::memory_order_acquire);
    if (ops == nullptr) {
        ops = Fastest();
        g_ops.store(ops, std::memory_order_release);
    }
    return ops;
}

} // namespace

bool Sm2UsePath(Sm2Path path)
{
    switch (path) {
    case Sm2Path::Auto:
        g_ops.store(Fastest());
        return true;
    case Sm2Path::Portable:
        g_ops.store(Sm2PortableOps());
        return true;
    case Sm2Path::Mulx:
        if (!Sm2MulxAvailable())
            return false;
        g_ops.store(Sm2MulxOps());
        return true;
    case Sm2Path::Ifma:
        if (!Sm2IfmaAvailable())
            return false;
        g_ops.store(Sm2IfmaOps());
        return true;
    }
    return false;
}

namespace {

// Built once, by the portable code, on first use (about a millisecond);
// both paths read the same limbs.
struct BuiltTables {
    Sm2Tables tables;
    BuiltTables() { Sm2PortableOps()->buildTables(&tables); }
};
ko_crypto::ProcessCache<BuiltTables> g_tables;

} // namespace

const Sm2Tables &Sm2GetTables() { return g_tables.Get().tables; }

namespace {

// Combs of recently used public keys. A key seen once is only noted; on
// its second use its comb is made (about as much work as a dozen products)
// and kept, the least recently used giving way.
class KeyCombs {
public:
    // The comb of P where one is kept or P was seen before; else nullptr.
    std::shared_ptr<const Sm2Comb> Get(const u8 P[64], bool build)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++clock_;
            for (Kept &k : kept_)
                if (k.comb && memcmp(k.P, P, 64) == 0) {
                    k.tick = clock_;
                    return k.comb;
                }
            if (!build)
                return nullptr;
            Seen *hit = nullptr, *oldest = &seen_[0];
            for (Seen &s : seen_) {
                if (s.tick != 0 && memcmp(s.P, P, 64) == 0)
                    hit = &s;
                if (s.tick < oldest->tick)
                    oldest = &s;
            }
            if (hit == nullptr) {
                memcpy(oldest->P, P, 64);
                oldest->tick = clock_;
                return nullptr;
            }
            hit->tick = 0;
        }
        // Made outside the lock: other keys need not wait for it.
        auto comb = std::make_shared<Sm2Comb>();
        if (!Ops()->buildComb(P, comb.get()))
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        Kept *slot = &kept_[0];
        for (Kept &k : kept_) {
            if (k.comb && memcmp(k.P, P, 64) == 0)
                return k.comb; // another thread made it meanwhile
            if (k.tick < slot->tick)
                slot = &k;
        }
        memcpy(slot->P, P, 64);
        slot->comb = comb;
        slot->tick = ++clock_;
        return comb;
    }

private:
    struct Kept {
        u8 P[64];
        std::shared_ptr<const Sm2Comb> comb;
        u64 tick = 0;
    };
    struct Seen {
        u8 P[64];
        u64 tick = 0; // 0: empty
    };
    std::mutex mutex_;
    Kept kept_[4];
    Seen seen_[16];
    u64 clock_ = 0;
};

ko_crypto::ProcessCache<KeyCombs> g_combs;

// A forked child starts these caches empty: a thread of the parent may have
// held a lock of theirs at the fork.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    ko::Renew(g_tables);
    ko::Renew(g_combs);
});

std::shared_ptr<const Sm2Comb> KeyComb(const u8 P[64], bool build)
{
    return ko::GuardOr(std::shared_ptr<const Sm2Comb>(), __FILE__, __LINE__,
                       [&] { return g_combs.Get().Get(P, build); });
}

} // namespace

void Sm2ReleaseTables()
{
    g_tables.Release();
    g_combs.Release();
}

bool Sm2MulKey(const u8 k[32], const u8 P[64], u8 XY[64])
{
    if (const auto comb = KeyComb(P, true))
        return Ops()->mulComb(k, comb.get(), XY);
    return Ops()->mulPoint(k, P, XY);
}

bool Sm2KeyCombKept(const u8 P[64]) { return KeyComb(P, false) != nullptr; }

bool Sm2OnCurve(const u8 XY[64]) { return Ops()->onCurve(XY); }
bool Sm2MulBase(const u8 k[32], u8 XY[64]) { return Ops()->mulBase(k, XY); }
bool Sm2MulPoint(const u8 k[32], const u8 P[64], u8 XY[64]) { return Ops()->mulPoint(k, P, XY); }
bool Sm2MulDouble(const u8 s[32], const u8 t[32], const u8 P[64], u8 XY[64])
{
    return Ops()->mulDouble(s, t, P, XY);
}
int Sm2MatchDouble(const u8 s[32], const u8 t[32], const u8 P[64], const u8 *xs, int count)
{
    if (const auto comb = KeyComb(P, true))
        return Ops()->matchComb(s, t, comb.get(), xs, count);
    return Ops()->matchDouble(s, t, P, xs, count);
}
int Sm2AddPoints(const u8 P[64], const u8 Q[64], u8 XY[64]) { return Ops()->add(P, Q, XY); }
bool Sm2MulBaseBatch(const u8 *ks, u8 *XYs, int count)
{
    return Ops()->mulBaseBatch(ks, XYs, count);
}

} // namespace ko_asym
