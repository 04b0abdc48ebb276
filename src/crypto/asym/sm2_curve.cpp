// The portable field path, the choice between the paths and the shared
// fixed-base tables.
#include "sm2_curve.h"

#include <ko/runtime.h>

#include <atomic>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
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
    // CPUID leaf 7: BMI2 (mulx) is bit 8 of EBX, ADX bit 19.
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return Sm2MulxOps() != nullptr && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
               (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
    }();
    return have;
#else
    return false;
#endif
}

namespace {

std::atomic<const Sm2Ops *> g_ops{nullptr};

const Sm2Ops *Ops()
{
    const Sm2Ops *ops = g_ops.load(std::memory_order_acquire);
    if (ops == nullptr) {
        ops = Sm2MulxAvailable() ? Sm2MulxOps() : Sm2PortableOps();
        g_ops.store(ops, std::memory_order_release);
    }
    return ops;
}

} // namespace

bool Sm2UsePath(Sm2Path path)
{
    switch (path) {
    case Sm2Path::Auto:
        g_ops.store(Sm2MulxAvailable() ? Sm2MulxOps() : Sm2PortableOps());
        return true;
    case Sm2Path::Portable:
        g_ops.store(Sm2PortableOps());
        return true;
    case Sm2Path::Mulx:
        if (!Sm2MulxAvailable())
            return false;
        g_ops.store(Sm2MulxOps());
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

void Sm2ReleaseTables() { g_tables.Release(); }

bool Sm2OnCurve(const u8 XY[64]) { return Ops()->onCurve(XY); }
bool Sm2MulBase(const u8 k[32], u8 XY[64]) { return Ops()->mulBase(k, XY); }
bool Sm2MulPoint(const u8 k[32], const u8 P[64], u8 XY[64]) { return Ops()->mulPoint(k, P, XY); }
bool Sm2MulDouble(const u8 s[32], const u8 t[32], const u8 P[64], u8 XY[64])
{
    return Ops()->mulDouble(s, t, P, XY);
}
int Sm2MatchDouble(const u8 s[32], const u8 t[32], const u8 P[64], const u8 *xs, int count)
{
    return Ops()->matchDouble(s, t, P, xs, count);
}
int Sm2AddPoints(const u8 P[64], const u8 Q[64], u8 XY[64]) { return Ops()->add(P, Q, XY); }
bool Sm2MulBaseBatch(const u8 *ks, u8 *XYs, int count)
{
    return Ops()->mulBaseBatch(ks, XYs, count);
}

} // namespace ko_asym
