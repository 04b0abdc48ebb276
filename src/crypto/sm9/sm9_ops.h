/* The point and pairing operations as one table per field path, and the
 * choice between the paths: the mulx/adx product where the processor has
 * those instructions, else the portable one. Tests force either path. */
#pragma once

#include "sm9_field.h"

namespace ko {
namespace sm9 {

struct G1Aff {
    Fp x, y;
};
struct G2Aff {
    Fp2 x, y;
};

/* What each operation does: see sm9_internal.h. */
struct Sm9Ops {
    const G1Aff &(*g1Generator)();
    const G2Aff &(*g2Generator)();
    bool (*g1Decode)(G1Aff &p, const u8 in[64]);
    void (*g1Encode)(u8 out[64], const G1Aff &p);
    bool (*g2Decode)(G2Aff &p, const u8 in[128]);
    void (*g2Encode)(u8 out[128], const G2Aff &p);
    bool (*g1OnCurve)(const G1Aff &p);
    bool (*g2OnCurve)(const G2Aff &p);
    bool (*g1Mul)(G1Aff &r, const G1Aff &p, const u8 k[32]);
    bool (*g2Mul)(G2Aff &r, const G2Aff &p, const u8 k[32]);
    bool (*g1Add)(G1Aff &r, const G1Aff &a, const G1Aff &b);
    bool (*g2Add)(G2Aff &r, const G2Aff &a, const G2Aff &b);
    bool (*pairing)(Fp12 &r, const G1Aff &p, const G2Aff &q);
    bool (*millerLoop)(Fp12 &f, const G1Aff &p, const G2Aff &q);
    void (*finalExp)(Fp12 &r, const Fp12 &f);
    bool (*gtMember)(const Fp12 &w);
    void (*gtPow)(Fp12 &r, const Fp12 &g, const u8 k[32]);
    void (*fp12Frob)(Fp12 &r, const Fp12 &x);
    void (*gtEncode)(u8 out[384], const Fp12 &w);
    void (*gtPowPublic)(Fp12 &r, const Fp12 &g, const u8 k[32]);
};

namespace portable {
extern const Sm9Ops kOps;
}
namespace mulx {
extern const Sm9Ops kOps;
}

enum class Sm9Path { Auto, Portable, Mulx };
/* false (and nothing changes) when the processor lacks the path. */
bool Sm9UsePath(Sm9Path path);
bool Sm9MulxAvailable();

} // namespace sm9
} // namespace ko
