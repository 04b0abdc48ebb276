/* The choice between the field paths and the operations behind it. */
#include "sm9_internal.h"

#include <atomic>
#include <cpuid.h>

namespace ko {
namespace sm9 {

// Routes the point, pairing and Gt operations through a table of function pointers, either the
// mulx one or the portable one. The first operation to find g_ops empty probes the processor and
// stores the matching table; later ones just load it. Sm9UsePath replaces the stored table at run
// time, and the mulx table is installed only after the probe has found both BMI2 and ADX. The
// probe itself runs once and its answer is kept.
bool Sm9MulxAvailable()
{
    /* CPUID leaf 7: BMI2 (mulx) is bit 8 of EBX, ADX bit 19. */
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // The call returns 0 when the processor has no leaf 7, and the && then keeps the zeroed
        // registers from being consulted.
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 8)) != 0 &&
               (b & (1u << 19)) != 0;
    }();
    return have;
}

namespace {

std::atomic<const Sm9Ops *> g_ops{nullptr};

const Sm9Ops *Ops()
{
    const Sm9Ops *ops = g_ops.load(std::memory_order_acquire);
    // Threads that meet here at the same time compute the same pointer, so a repeated store does
    // no harm and no lock is needed.
    if (ops == nullptr) {
        ops = Sm9MulxAvailable() ? &mulx::kOps : &portable::kOps;
        g_ops.store(ops, std::memory_order_release);
    }
    return ops;
}

} // namespace

bool Sm9UsePath(Sm9Path path)
{
    switch (path) {
    case Sm9Path::Auto:
        g_ops.store(Sm9MulxAvailable() ? &mulx::kOps : &portable::kOps);
        return true;
    case Sm9Path::Portable:
        g_ops.store(&portable::kOps);
        return true;
    case Sm9Path::Mulx:
        // A refusal leaves the earlier choice in place; running mulx code on such a processor
        // would raise an illegal instruction.
        if (!Sm9MulxAvailable())
            return false;
        g_ops.store(&mulx::kOps);
        return true;
    }
    return false;
}

// Each forwarder loads the table anew, so a switch of path takes effect from the next call.
const G1Aff &G1Generator() { return Ops()->g1Generator(); }
const G2Aff &G2Generator() { return Ops()->g2Generator(); }
bool G1Decode(G1Aff &p, const u8 in[64]) { return Ops()->g1Decode(p, in); }
void G1Encode(u8 out[64], const G1Aff &p) { Ops()->g1Encode(out, p); }
bool G2Decode(G2Aff &p, const u8 in[128]) { return Ops()->g2Decode(p, in); }
void G2Encode(u8 out[128], const G2Aff &p) { Ops()->g2Encode(out, p); }
bool G1OnCurve(const G1Aff &p) { return Ops()->g1OnCurve(p); }
bool G2OnCurve(const G2Aff &p) { return Ops()->g2OnCurve(p); }
bool G1Mul(G1Aff &r, const G1Aff &p, const u8 k[32]) { return Ops()->g1Mul(r, p, k); }
bool G2Mul(G2Aff &r, const G2Aff &p, const u8 k[32]) { return Ops()->g2Mul(r, p, k); }
bool G1Add(G1Aff &r, const G1Aff &a, const G1Aff &b) { return Ops()->g1Add(r, a, b); }
bool G2Add(G2Aff &r, const G2Aff &a, const G2Aff &b) { return Ops()->g2Add(r, a, b); }
bool Pairing(Fp12 &r, const G1Aff &p, const G2Aff &q) { return Ops()->pairing(r, p, q); }
bool MillerLoop(Fp12 &f, const G1Aff &p, const G2Aff &q) { return Ops()->millerLoop(f, p, q); }
void FinalExp(Fp12 &r, const Fp12 &f) { Ops()->finalExp(r, f); }
bool GtMember(const Fp12 &w) { return Ops()->gtMember(w); }
void GtPow(Fp12 &r, const Fp12 &g, const u8 k[32]) { Ops()->gtPow(r, g, k); }
void Fp12Frob(Fp12 &r, const Fp12 &x) { Ops()->fp12Frob(r, x); }
void GtEncode(u8 out[384], const Fp12 &w) { Ops()->gtEncode(out, w); }
void GtPowPublic(Fp12 &r, const Fp12 &g, const u8 k[32]) { Ops()->gtPowPublic(r, g, k); }

} // namespace sm9
} // namespace ko
