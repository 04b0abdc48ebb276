// SM2 signing's arithmetic modulo the group order n on four 64-bit limbs:
// a handful of products per signature, where big numbers of general size
// would cost more in allocation and conversion than in the products.
// Constant time throughout: the nonce and the key are secret.
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <cstring>
#include <initializer_list>

#include "sm2_curve.h"

namespace ko_asym {

namespace {

typedef unsigned __int128 u128;

const u64 kN[4] = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull,
                   0xFFFFFFFEFFFFFFFFull};
// -n^-1 mod 2^64.
const u64 kN0 = 0x327F9E8872350975ull;
// R^2 mod n, R = 2^256: a Montgomery product with it undoes the R^-1.
const u64 kR2[4] = {0x901192AF7C114F20ull, 0x3464504ADE6FA2FAull, 0x620FC84C3AFFE0D4ull,
                    0x1EB5E412A22B3D3Bull};

// r = t - n where t (with its carry bit above the limbs) is at least n,
// else t.
void ReduceOnce(u64 r[4], const u64 t[4], u64 carry)
{
    u64 s[4], borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = (u128)t[i] - kN[i] - borrow;
        s[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    const u64 keep = 0 - (borrow & (carry ^ 1)); // t < n
    for (int i = 0; i < 4; ++i)
        r[i] = (t[i] & keep) | (s[i] & ~keep);
}

// a b R^-1 mod n for a, b < n.
void MontMul(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        u64 c = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 x = (u128)a[j] * b[i] + t[j] + c;
            t[j] = (u64)x;
            c = (u64)(x >> 64);
        }
        u128 x = (u128)t[4] + c;
        t[4] = (u64)x;
        t[5] = (u64)(x >> 64);
        const u64 m = t[0] * kN0;
        x = (u128)m * kN[0] + t[0];
        c = (u64)(x >> 64);
        for (int j = 1; j < 4; ++j) {
            x = (u128)m * kN[j] + t[j] + c;
            t[j - 1] = (u64)x;
            c = (u64)(x >> 64);
        }
        x = (u128)t[4] + c;
        t[3] = (u64)x;
        t[4] = t[5] + (u64)(x >> 64);
    }
    ReduceOnce(r, t, t[4]);
}

// a b mod n.
void MulMod(u64 r[4], const u64 a[4], const u64 b[4])
{
    MontMul(r, a, b);
    MontMul(r, r, kR2);
}

void AddMod(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[4], c = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = (u128)a[i] + b[i] + c;
        t[i] = (u64)x;
        c = (u64)(x >> 64);
    }
    ReduceOnce(r, t, c);
}

void SubMod(u64 r[4], const u64 a[4], const u64 b[4])
{
    u64 t[4], borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = (u128)a[i] - b[i] - borrow;
        t[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    const u64 mask = 0 - borrow;
    u64 c = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = (u128)t[i] + (kN[i] & mask) + c;
        r[i] = (u64)x;
        c = (u64)(x >> 64);
    }
}

bool IsZero(const u64 a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

} // namespace

void Sm2OrderMul(const u8 a[32], const u8 b[32], u8 out[32])
{
    u64 x[4], y[4];
    Sm2LimbsFromBytes(x, a);
    Sm2LimbsFromBytes(y, b);
    MulMod(x, x, y);
    Sm2LimbsToBytes(out, x);
    ko::Wipe(x, sizeof x);
    ko::Wipe(y, sizeof y);
}

bool Sm2BelowOrder(const u8 k[32])
{
    // Compared without a branch on k.
    u64 v[4], borrow = 0;
    Sm2LimbsFromBytes(v, k);
    for (int i = 0; i < 4; ++i) {
        const u128 x = (u128)v[i] - kN[i] - borrow;
        borrow = (u64)(x >> 64) & 1;
    }
    ko::Wipe(v, sizeof v);
    return borrow != 0;
}

bool Sm2KeyUsable(const u8 d[32])
{
    // 1 <= d and d + 1 < n, compared without a branch on d.
    u64 v[4], borrow = 0, any = 0;
    Sm2LimbsFromBytes(v, d);
    for (int i = 0; i < 4; ++i) {
        const u64 m = kN[i] - (i == 0 ? 1 : 0); // n - 1: its low limb is odd
        const u128 x = (u128)v[i] - m - borrow;
        borrow = (u64)(x >> 64) & 1;
        any |= v[i];
    }
    ko::Wipe(v, sizeof v);
    return (borrow & (u64)(any != 0)) != 0;
}

u32 Sm2SignDigest(const u8 d[32], const u8 u[32], const u8 e[32], u8 rs[64])
{
    u64 dv[4], uv[4], ev[4], k[4], x1[4], r[4], t[4], s[4];
    u8 kb[32], kG[64];
    Sm2LimbsFromBytes(dv, d);
    Sm2LimbsFromBytes(uv, u);
    Sm2LimbsFromBytes(ev, e);
    ReduceOnce(ev, ev, 0); // e < 2^256 < 2n
    u32 rv = KO_R_OK;
    for (;;) {
        if (!Sm2DrawNonce(kb, kG)) {
            rv = KO_R_RANDOM_FAILED;
            break;
        }
        Sm2LimbsFromBytes(k, kb);
        Sm2LimbsFromBytes(x1, kG);
        ReduceOnce(x1, x1, 0); // x1 < p < 2n
        // r = (e + x1) mod n; r = 0 or r + k = n: another k.
        AddMod(r, ev, x1);
        if (IsZero(r))
            continue;
        AddMod(t, r, k);
        if (IsZero(t))
            continue;
        // s = (1 + d)^-1 (k - r d) mod n.
        MulMod(t, r, dv);
        SubMod(t, k, t);
        MulMod(s, t, uv);
        if (IsZero(s))
            continue;
        Sm2LimbsToBytes(rs, r);
        Sm2LimbsToBytes(rs + 32, s);
        break;
    }
    for (u64 *w : {dv, uv, k, t, s})
        ko::Wipe(w, 32);
    ko::Wipe(kb, sizeof kb);
    return rv;
}

} // namespace ko_asym
