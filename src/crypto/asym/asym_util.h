// Small helpers shared by the asymmetric code: scoped OpenSSL objects and
// byte conversions. Internal to the cryptography library.
#pragma once

#include <ko/base.h>
#include <ko/bignum.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstring>
#include <initializer_list>
#include <memory>

namespace ko_asym {

// Runs fn inside a fresh big-number instance sized for 4096-bit numbers; a
// memory failure recorded in the instance turns a success into its code.
template <typename F>
u32 InFreshInstance(F &&fn)
{
    BlkBnInstanceTag inst;
    u32 rv = mrBnInstanceInit(&inst, KO_BN_MAX_BYTES);
    if (rv != KO_R_OK)
        return rv;
    rv = fn(&inst);
    if (rv == KO_R_OK && inst.u4Error != 0)
        rv = inst.u4Error;
    mrBnInstanceFinal(&inst);
    return rv;
}

// BN_CTX frame: every BIGNUM taken from it is released with the frame.
class BnFrame {
public:
    explicit BnFrame(BN_CTX *ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~BnFrame() { BN_CTX_end(ctx_); }
    BnFrame(const BnFrame &) = delete;
    BnFrame &operator=(const BnFrame &) = delete;
    // Null when the context ran out of memory (later gets are null too).
    BIGNUM *get() { return BN_CTX_get(ctx_); }

private:
    BN_CTX *ctx_;
};

struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
struct MontFree {
    void operator()(BN_MONT_CTX *m) const { BN_MONT_CTX_free(m); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using MontPtr = std::unique_ptr<BN_MONT_CTX, MontFree>;

// Big-endian bytes to a number; false when OpenSSL fails (memory).
inline bool ToBn(const u8 *bytes, u32 length, BIGNUM *out)
{
    return BN_bin2bn(bytes, (int)length, out) != nullptr;
}

// A number as exactly length bytes, right-aligned; false when it does not fit.
inline bool FromBn(const BIGNUM *bn, u32 length, u8 *out)
{
    return BN_bn2binpad(bn, out, (int)length) >= 0;
}

} // namespace ko_asym
