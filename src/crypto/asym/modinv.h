// Inversion modulo an odd 256-bit modulus by Bernstein and Yang's safegcd
// (divsteps in batches on 62-bit limbs), constant time in the value: the
// same steps run for every input. About twice as fast as a Fermat power,
// whose 255 squares run one after another.
#pragma once

#include <ko/base.h>

namespace ko_asym {

struct ModInvModulus {
    i64 m[5];   // the modulus in five 62-bit limbs, lowest first
    u64 mInv62; // m^-1 mod 2^62
};

// The constants for an odd modulus m (four little-endian 64-bit limbs).
constexpr ModInvModulus ModInvModulusOf(const u64 (&m)[4])
{
    constexpr u64 kMask = ~0ull >> 2;
    ModInvModulus out{{(i64)(m[0] & kMask), (i64)(((m[0] >> 62) | (m[1] << 2)) & kMask),
                       (i64)(((m[1] >> 60) | (m[2] << 4)) & kMask),
                       (i64)(((m[2] >> 58) | (m[3] << 6)) & kMask), (i64)(m[3] >> 56)},
                      0};
    // Newton's iteration doubles the correct low bits: 3 -> 6 -> ... -> 96.
    u64 inv = m[0];
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m[0] * inv;
    out.mInv62 = inv & kMask;
    return out;
}

// r = a^-1 mod m for a below m (zero for zero), as four little-endian
// 64-bit limbs; r may be a. Constant time in a.
void ModInv256(u64 r[4], const u64 a[4], const ModInvModulus &mod);

} // namespace ko_asym
