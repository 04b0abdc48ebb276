// The curve context and helpers shared by the curve, SM2 and agreement code.
#pragma once

#include <ko/ecc.h>

#include <ko/wipe.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <mutex>

#include "asym_util.h"

// Parameters of one curve with its OpenSSL group. Table curves share one
// immutable copy per process; explicit curves own theirs.
struct KoCurveData {
    u32 u4Id;
    u16 u2ModLen;
    u16 u2BitLen;
    u16 u2FieldType;
    u8 u1Cofactor;
    char szDescription[65];
    BIGNUM *p, *a, *b, *gx, *gy, *n;
    EC_GROUP *group;
    BN_MONT_CTX *montN; // Montgomery form modulo the order, for scalar products
    BIGNUM *nMinus2;    // exponent of the inversion modulo the (prime) order
};

struct BlkEccCtxTag {
    BlkBnInstanceTag inst; // the context's own big-number instance
    u32 u4CurveId;
    u32 u4ModLen;
    u16 u2BitLen;
    u16 u2FieldType;
    const KoCurveData *curve;
    KoCurveData *owned; // set for an explicit curve built for this context
    u8 u1Cofactor;
    char szDescription[65];
};

namespace ko_asym {

constexpr u32 kSm2CurveId = 2;

inline bool IsSm2(const BlkEccCtxTag *ctx) { return ctx->u4CurveId == kSm2CurveId; }
inline u32 ModLen(const BlkEccCtxTag *ctx) { return (u16)ctx->u4ModLen; }
// The SM2 curve itself, whose points our own field code computes.
bool Sm2Own(const BlkEccCtxTag *ctx);

// An SM2 curve context released at the end of the scope.
class Sm2Ctx {
public:
    Sm2Ctx() { rv_ = KoEccInit(kSm2CurveId, &ctx_); }
    ~Sm2Ctx() { KoEccRelease(&ctx_); }
    Sm2Ctx(const Sm2Ctx &) = delete;
    Sm2Ctx &operator=(const Sm2Ctx &) = delete;
    u32 status() const { return rv_; }
    BlkEccCtxTag *get() const { return ctx_; }

private:
    BlkEccCtxTag *ctx_ = nullptr;
    u32 rv_;
};

// Values of recently used keys that depend on the key alone, kept so that
// a key used again and again spares their work. Keys are compared in
// constant time; the least recently used slot gives way and is wiped.
template <size_t kKeyLen, size_t kValueLen, int kSlots>
class RecentCache {
public:
    bool Get(const u8 *key, u8 *value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot &s : slots_) {
            if (s.tick != 0 && CRYPTO_memcmp(s.key, key, kKeyLen) == 0) {
                memcpy(value, s.value, kValueLen);
                s.tick = ++clock_;
                return true;
            }
        }
        return false;
    }
    void Put(const u8 *key, const u8 *value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot *oldest = &slots_[0];
        for (Slot &s : slots_)
            if (s.tick < oldest->tick)
                oldest = &s;
        ko::Wipe(oldest, sizeof *oldest);
        memcpy(oldest->key, key, kKeyLen);
        memcpy(oldest->value, value, kValueLen);
        oldest->tick = ++clock_;
    }

private:
    struct Slot {
        u8 key[kKeyLen], value[kValueLen];
        u64 tick; // 0: empty
    };
    std::mutex mutex_;
    Slot slots_[kSlots] = {};
    u64 clock_ = 0;
};

// Points: X||Y bytes to a point on the curve (0 or 0xE0600003), and back.
u32 PointFromBytes(BlkEccCtxTag *ctx, const u8 *XY, EC_POINT *point);
u32 PointToBytes(BlkEccCtxTag *ctx, const EC_POINT *point, u8 *XY);

// A random scalar in [1, n - 1] from OpenSSL's private generator.
u32 RandScalar(BlkEccCtxTag *ctx, BIGNUM *k);

// Montgomery product modulo n of two reduced scalars: out = a * b mod n.
bool ScalarMul(BlkEccCtxTag *ctx, BIGNUM *out, const BIGNUM *a, const BIGNUM *b);

// out = a^-1 mod n for a secret a in [1, n - 1], in constant time: a^(n-2)
// with the cached Montgomery context, checked, with OpenSSL's constant-time
// inversion as the fallback for an explicit curve whose order is not prime.
bool OrderInverse(BlkEccCtxTag *ctx, BIGNUM *out, const BIGNUM *a);

// The SM2 value to sign with SM3: SM3(Za || message), Za over the default
// user id and the point X, Y; without a point, SM3 of the message alone.
u32 Sm2SignData(BlkEccCtxTag *ctx, const u8 *X, const u8 *Y, const u8 *message, u32 messageLen,
                u8 *e);

} // namespace ko_asym
