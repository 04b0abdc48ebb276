// Big-number arithmetic on big-endian byte strings over OpenSSL's BIGNUM.
#include <ko/bignum.h>

#include <openssl/rand.h>

#include <algorithm>

#include "asym_util.h"

using ko_asym::BnFrame;

namespace {

// Records the first failure of an instance; later failures keep the first.
void SetError(BlkBnInstanceTag *inst, u32 code)
{
    // The instance may be null: BigNew, Bin2Big and BigGetRand pass on what the caller gave them
    // without a check, and the failure then goes unrecorded.
    if (inst != nullptr && inst->u4Error == 0)
        inst->u4Error = code;
}

// Loads up to four operands into numbers of one frame; false (and the
// instance's error set) when memory runs out.
bool Load(BlkBnInstanceTag *inst, BnFrame &frame, const u8 *bytes, u32 len, BIGNUM **out)
{
    *out = frame.get();
    // A length of 0 loads the number 0. The cast to int holds for calls from the Ko layer below,
    // which caps each length at KO_BN_MAX_BYTES first.
    if (*out == nullptr || BN_bin2bn(bytes, (int)len, *out) == nullptr) {
        SetError(inst, KO_R_NO_MEMORY);
        return false;
    }
    return true;
}

// The number belongs to the frame, so a caller must neither free it nor keep it after the frame
// ends.
BIGNUM *Get(BlkBnInstanceTag *inst, BnFrame &frame)
{
    BIGNUM *b = frame.get();
    if (b == nullptr)
        SetError(inst, KO_R_NO_MEMORY);
    return b;
}

void Store(BlkBnInstanceTag *inst, const BIGNUM *big, u32 len, u8 *out)
{
    // With no bytes to write, even a non-zero number raises no error here.
    if (len == 0)
        return;
    if (BN_bn2binpad(big, out, (int)len) < 0) {
        // Widths are chosen so that results fit; a miss is an internal fault.
        memset(out, 0, len);
        SetError(inst, KO_R_GENERAL);
    }
}

// A borrowed view of one input; the bytes only have to stay valid until ModularOp has loaded them.
struct Operand {
    const u8 *bytes;
    u32 len;
};

// The modular calls: loads a, b (when given) and n, runs op(result, a, b, n,
// ctx) and writes the result as n length bytes. A failed load returns
// onLoadFailure; a failed op sets the instance's error and returns 0.
template <typename Op>
u32 ModularOp(BlkBnInstanceTag *inst, Operand a, const Operand *b, Operand n, u8 *out,
              u32 onLoadFailure, Op op)
{
    // The frame is opened before the first load, so each early return below releases the numbers
    // taken so far.
    BnFrame f(inst->pCtx);
    BIGNUM *x, *y = nullptr, *m, *r;
    // The chain stops at the first failure, so op runs only with all its numbers set. Without b, y
    // stays null, and op must not read it; the lambda in mrBnMod leaves that parameter unnamed.
    if (!Load(inst, f, a.bytes, a.len, &x) ||
        (b != nullptr && !Load(inst, f, b->bytes, b->len, &y)) ||
        !Load(inst, f, n.bytes, n.len, &m) || (r = Get(inst, f)) == nullptr)
        return onLoadFailure;
    // A zero modulus is one way for op to fail. The return value is then still 0, so a direct
    // caller has to look at u4Error, as InFreshInstance does.
    if (!op(r, x, y, m, inst->pCtx)) {
        SetError(inst, KO_R_BAD_DATA);
        return 0;
    }
    // op leaves a result below n, so the width of n is enough whatever the lengths of a and b.
    Store(inst, r, n.len, out);
    return 0;
}

} // namespace

extern "C" {

// All fields are set even when the context cannot be allocated, so mrBnInstanceFinal may follow a
// failed init. The size limit is only recorded; the calls below do not read it.
KO_API u32 mrBnInstanceInit(BlkBnInstanceTag *instance, u32 u4MaxBytes)
{
    if (instance == nullptr)
        return KO_R_INVALID_ARG;
    instance->pCtx = BN_CTX_new();
    instance->u4MaxBytes = u4MaxBytes;
    instance->u4Error = 0;
    return instance->pCtx != nullptr ? KO_R_OK : KO_R_NO_MEMORY;
}

KO_API void mrBnInstanceFinal(BlkBnInstanceTag *instance)
{
    if (instance == nullptr)
        return;
    // BN_CTX_free accepts null, and the pointer is cleared afterwards, so a second call on the
    // same instance is harmless.
    BN_CTX_free(instance->pCtx);
    instance->pCtx = nullptr;
}

// The caller owns the number, which belongs to no frame, and returns it through BigFree.
KO_API BIGNUM *BigNew(BlkBnInstanceTag *instance)
{
    BIGNUM *b = BN_new();
    if (b == nullptr)
        SetError(instance, KO_R_NO_MEMORY);
    return b;
}

KO_API void Bin2Big(BlkBnInstanceTag *instance, const u8 *bytes, u32 length, BIGNUM *big)
{
    if (big == nullptr)
        return;
    // There is no return value, so a failed load shows only in the instance's u4Error, and not at
    // all with a null instance.
    if (BN_bin2bn(bytes, (int)length, big) == nullptr)
        SetError(instance, KO_R_NO_MEMORY);
}

KO_API u32 Big2Bin(BlkBnInstanceTag *instance, const BIGNUM *big, u32 length, u8 *bytes)
{
    if (big == nullptr || bytes == nullptr)
        return 0;
    // The value is padded on the left: 5 with length 4 becomes 00 00 00 05. The number 256 does
    // not fit length 1, so the byte is zeroed and 0 is returned. Unlike Store, this records no
    // error.
    if (BN_bn2binpad(big, bytes, (int)length) < 0) {
        memset(bytes, 0, length);
        return 0;
    }
    return length;
}

KO_API void Big2BinWithTruncation(BlkBnInstanceTag *instance, const BIGNUM *big, u32 length,
                                  u8 *bytes)
{
    if (bytes == nullptr || length == 0)
        return;
    // Zeroing comes first so that a null number or a failed copy leaves zeros and not the old
    // contents of the buffer.
    memset(bytes, 0, length);
    if (big == nullptr)
        return;
    u32 n = (u32)BN_num_bytes(big);
    if (n <= length) {
        BN_bn2binpad(big, bytes, (int)length);
        return;
    }
    // The low bytes of a longer number, without an allocation that could
    // fail or throw: big mod 2^(8 * length).
    BIGNUM *low = BN_dup(big);
    if (low == nullptr)
        return;
    // For 0x012345 and length 2 the mask keeps 16 bits, 0x2345, and the bytes are 23 45.
    if (BN_mask_bits(low, (int)(8 * length)) == 1)
        BN_bn2binpad(low, bytes, (int)length);
    BN_clear_free(low);
}

KO_API void BigFree(BIGNUM **big)
{
    if (big == nullptr || *big == nullptr)
        return;
    // The digits are wiped before the memory goes back. Clearing the caller's pointer afterwards
    // turns a second BigFree into a no-op.
    BN_clear_free(*big);
    *big = nullptr;
}

KO_API void BigGetRand(BlkBnInstanceTag *instance, const BIGNUM *bound, BIGNUM *big)
{
    if (bound == nullptr || big == nullptr)
        return;
    // BN_priv_rand_range needs a positive bound. Any other bound gives 0 with no error recorded; a
    // positive one gives a number in [0, bound).
    if (BN_is_zero(bound) || BN_is_negative(bound)) {
        BN_zero(big);
        return;
    }
    if (BN_priv_rand_range(big, bound) != 1)
        SetError(instance, KO_R_RANDOM_FAILED);
}

KO_API u32 mrBnIsZero(const u8 *bytes, u32 length)
{
    // The loop collects all bytes instead of stopping at the first non-zero one, so the number of
    // steps depends on the length alone. An empty string counts as zero.
    u8 acc = 0;
    for (u32 i = 0; i < length; ++i)
        acc |= bytes[i];
    return acc == 0 ? 1u : 0u;
}

KO_API u32 mrBnGetRealLen(BlkBnInstanceTag *instance, const BIGNUM *big)
{
    if (big == nullptr)
        return 0;
    // Bits are rounded up to bytes: 256 has 9 bits, (9 + 7) / 8 = 2. Zero has no bits and gives
    // length 0.
    return (u32)((BN_num_bits(big) + 7) / 8);
}

KO_API u32 mrBnAdd(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out)
{
    BnFrame f(instance->pCtx);
    BIGNUM *x, *y;
    if (!Load(instance, f, a, aLen, &x) || !Load(instance, f, b, bLen, &y))
        return 0;
    u32 width = std::max(aLen, bLen);
    if (!BN_add(x, x, y)) {
        SetError(instance, KO_R_NO_MEMORY);
        return 0;
    }
    // The sum of two numbers of this width has at most one bit more. FF + 01 at width 1 is 0100:
    // the carry is 1 and out receives 00.
    u32 carry = (u32)BN_num_bytes(x) > width ? 1u : 0u;
    Big2BinWithTruncation(instance, x, width, out);
    return carry;
}

KO_API u32 mrBnSub(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out)
{
    BnFrame f(instance->pCtx);
    BIGNUM *x, *y;
    if (!Load(instance, f, a, aLen, &x) || !Load(instance, f, b, bLen, &y))
        return 0;
    u32 width = std::max(aLen, bLen);
    u32 borrow = 0;
    // BN_bn2binpad writes the magnitude and drops the sign, so the difference must not be
    // negative. With 03 - 05 at width 1, x becomes 3 + 256 = 259, the result is 254 (FE) and the
    // borrow is 1.
    if (BN_cmp(x, y) < 0) {
        // Wrap around at the width: a + 256^width - b.
        BIGNUM *wrap = f.get();
        if (wrap == nullptr || !BN_set_word(wrap, 1) || !BN_lshift(wrap, wrap, (int)(8 * width)))
            return 2;
        if (!BN_add(x, x, wrap))
            return 2;
        borrow = 1;
    }
    if (!BN_sub(x, x, y)) {
        SetError(instance, KO_R_NO_MEMORY);
        return borrow;
    }
    Store(instance, x, width, out);
    return borrow;
}

KO_API u32 mrBnMul(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out)
{
    BnFrame f(instance->pCtx);
    BIGNUM *x, *y;
    if (!Load(instance, f, a, aLen, &x) || !Load(instance, f, b, bLen, &y))
        return 0;
    if (!BN_mul(x, x, y, instance->pCtx)) {
        SetError(instance, KO_R_NO_MEMORY);
        return 0;
    }
    // A product never needs more than the two lengths together: FF * FF = FE01. The caller's out
    // must hold aLen + bLen bytes even when the top ones are zero.
    Store(instance, x, aLen + bLen, out);
    return 0;
}

KO_API u32 mrBnDiv(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *quotient, u8 *remainder)
{
    BnFrame f(instance->pCtx);
    BIGNUM *x, *y, *q, *r;
    if (!Load(instance, f, a, aLen, &x) || !Load(instance, f, b, bLen, &y))
        return 0;
    if ((q = Get(instance, f)) == nullptr || (r = Get(instance, f)) == nullptr)
        return 0;
    // The quotient is no larger than a and the remainder is below b, which sets the two widths.
    // 0100 / 07 gives quotient 00 24 and remainder 04, since 36 * 7 + 4 = 256. A zero divisor
    // fails here.
    if (!BN_div(q, r, x, y, instance->pCtx)) {
        SetError(instance, KO_R_BAD_DATA);
        return 0;
    }
    Store(instance, q, aLen, quotient);
    Store(instance, r, bLen, remainder);
    return 0;
}

KO_API u32 mrBnMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *n, u32 nLen,
                   u8 *out)
{
    return ModularOp(instance, {a, aLen}, nullptr, {n, nLen}, out, 0,
                     [](BIGNUM *r, const BIGNUM *x, const BIGNUM *, const BIGNUM *m, BN_CTX *c) {
                         // BN_nnmod takes one operand where ModularOp passes two, hence the
                         // wrapper.
                         return BN_nnmod(r, x, m, c);
                     });
}

KO_API u32 mrBnAddMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out)
{
    const Operand y{b, bLen};
    // BN_mod_add reduces by itself, so a and b may be larger than n.
    return ModularOp(instance, {a, aLen}, &y, {n, nLen}, out, 0, BN_mod_add);
}

KO_API u32 mrBnSubMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out)
{
    // The one modular call that reports a missing work buffer.
    const Operand y{b, bLen};
    // InFreshInstance returns a non-zero result of its function as it is, so through KoBnSubMod a
    // failed load shows up as this value and not as the recorded code. A negative difference
    // wraps: 3 - 5 mod 7 is 5.
    return ModularOp(instance, {a, aLen}, &y, {n, nLen}, out, 0xFFFFFFFFu, BN_mod_sub);
}

KO_API u32 mrBnMulMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                      const u8 *n, u32 nLen, u8 *out)
{
    const Operand y{b, bLen};
    return ModularOp(instance, {a, aLen}, &y, {n, nLen}, out, 0, BN_mod_mul);
}

KO_API u32 mrBnExpMod(BlkBnInstanceTag *instance, const u8 *base, u32 baseLen, const u8 *exponent,
                      u32 exponentLen, const u8 *n, u32 nLen, u8 *out)
{
    const Operand e{exponent, exponentLen};
    return ModularOp(instance, {base, baseLen}, &e, {n, nLen}, out, 0,
                     [](BIGNUM *r, const BIGNUM *x, const BIGNUM *y, const BIGNUM *m, BN_CTX *c) {
                         // For example 3^5 mod 7 = 243 mod 7 = 5.
                         return BN_mod_exp(r, x, y, m, c);
                     });
}

KO_API u32 mrBnInvMod(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *n, u32 nLen,
                      u8 *out)
{
    BnFrame f(instance->pCtx);
    BIGNUM *x, *m, *r;
    if (!Load(instance, f, a, aLen, &x) || !Load(instance, f, n, nLen, &m) ||
        (r = Get(instance, f)) == nullptr)
        return 0;
    // The value 7 means that there is no inverse, as for 4 mod 6, which share the factor 2. The
    // OpenSSL error queue is emptied so that this outcome does not surface in a later, unrelated
    // call.
    if (BN_is_zero(m) || BN_mod_inverse(r, x, m, instance->pCtx) == nullptr) {
        ERR_clear_error();
        return 7;
    }
    Store(instance, r, nLen, out);
    return 0;
}

KO_API u32 mrBnGCD(BlkBnInstanceTag *instance, const u8 *a, const u8 *b, u32 length, u8 *x, u8 *y,
                   u8 *g)
{
    BnFrame f(instance->pCtx);
    BIGNUM *ba, *bb, *gcd, *cx, *cy;
    if (!Load(instance, f, a, length, &ba) || !Load(instance, f, b, length, &bb) ||
        (gcd = Get(instance, f)) == nullptr || (cx = Get(instance, f)) == nullptr ||
        (cy = Get(instance, f)) == nullptr)
        return 0;
    if (!BN_gcd(gcd, ba, bb, instance->pCtx)) {
        SetError(instance, KO_R_NO_MEMORY);
        return 0;
    }
    // Operands with a common factor leave x, y and g untouched. Two zeros also end here, because
    // their gcd is 0.
    if (!BN_is_one(gcd))
        return 7;
    // An operand of 0 or 1 has no inverse modulo it: there the pair is
    // (1, 0) or (0, 1), which still gives a x + b y = 1.
    if (BN_is_zero(bb) || BN_is_one(ba)) {
        BN_one(cx);
        BN_zero(cy);
    } else if (BN_is_zero(ba) || BN_is_one(bb)) {
        BN_zero(cx);
        BN_one(cy);
    } else {
        // These are two separate inverses, each non-negative, and not signed coefficients. For a =
        // 3 and b = 5, x = 2 and y = 2: 3 * 2 + 5 * 2 = 16, which is 1 modulo 3 and modulo 5 but
        // not 1 itself.
        if (BN_mod_inverse(cx, ba, bb, instance->pCtx) == nullptr ||
            BN_mod_inverse(cy, bb, ba, instance->pCtx) == nullptr) {
            ERR_clear_error();
            SetError(instance, KO_R_NO_MEMORY);
            return 0;
        }
    }
    Store(instance, cx, length, x);
    Store(instance, cy, length, y);
    Store(instance, gcd, length, g);
    return 0;
}

KO_API u32 mrBnXor(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen,
                   u8 *out)
{
    u32 width = std::max(aLen, bLen);
    // Works back from the last byte so that the shorter operand is right-aligned
    // and out may alias either input.
    for (u32 i = 0; i < width; ++i) {
        // Bytes past the start of the shorter operand count as 0: 12 34 xor 0F gives 12 3B.
        u8 va = i < aLen ? a[aLen - 1 - i] : 0;
        u8 vb = i < bLen ? b[bLen - 1 - i] : 0;
        out[width - 1 - i] = (u8)(va ^ vb);
    }
    return 0;
}

KO_API int mrBnCmp(BlkBnInstanceTag *instance, const u8 *a, u32 aLen, const u8 *b, u32 bLen)
{
    // Compare by value: skip leading zero bytes, then longer is larger.
    while (aLen > 0 && *a == 0) {
        ++a;
        --aLen;
    }
    while (bLen > 0 && *b == 0) {
        ++b;
        --bLen;
    }
    if (aLen != bLen)
        return aLen < bLen ? -1 : 1;
    // With equal lengths, byte order from the top is numeric order. Two zeros have no bytes left
    // here and compare equal without a memcmp.
    int c = aLen == 0 ? 0 : memcmp(a, b, aLen);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Upper layer.

namespace {

bool Given(const u8 *p, u32 len) { return p != nullptr && len != 0; }
bool InRange(u32 len) { return len <= KO_BN_MAX_BYTES; }

// Runs one lower-layer call in a fresh instance; maps the instance's failure.
template <typename F>
u32 RunInInstance(F &&fn)
{
    // The failure may come from creating the instance, from fn itself or from the recorded
    // u4Error; fn's own code wins over the recorded one.
    KO_TRY(ko_asym::InFreshInstance(fn));
    return KO_R_OK;
}

u32 Refuse() { return KO_FAIL(KO_R_INVALID_ARG); }

// Big-endian, so that the KoBn...Num calls can pass the value on as an ordinary four-byte operand.
void U32Bytes(u32 v, u8 out[4])
{
    out[0] = (u8)(v >> 24);
    out[1] = (u8)(v >> 16);
    out[2] = (u8)(v >> 8);
    out[3] = (u8)v;
}

} // namespace

extern "C" {

KO_API u32 KoBnAdd(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *carry, u8 *out)
{
    if (!Given(a, aLen) || !Given(b, bLen) || carry == nullptr || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen))
        return Refuse();
    // out must hold the longer of the two lengths, and carry is set to 0 or 1.
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        *carry = (u8)mrBnAdd(inst, a, aLen, b, bLen, out);
        return KO_R_OK;
    });
}

KO_API u32 KoBnAddNum(const u8 *a, u32 aLen, u32 u4Value, u8 *carry, u8 *out)
{
    u8 v[4];
    U32Bytes(u4Value, v);
    // The value counts as four bytes, so out needs max(aLen, 4) bytes even for a one-byte a.
    return KoBnAdd(a, aLen, v, 4, carry, out);
}

KO_API u32 KoBnSub(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *borrow, u8 *out)
{
    if (!Given(a, aLen) || !Given(b, bLen) || borrow == nullptr || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen))
        return Refuse();
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        *borrow = (u8)mrBnSub(inst, a, aLen, b, bLen, out);
        return KO_R_OK;
    });
}

KO_API u32 KoBnSubNum(const u8 *a, u32 aLen, u32 u4Value, u8 *borrow, u8 *out)
{
    u8 v[4];
    U32Bytes(u4Value, v);
    // As with KoBnAddNum, the output is never narrower than four bytes.
    return KoBnSub(a, aLen, v, 4, borrow, out);
}

KO_API u32 KoBnMul(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *out)
{
    if (!Given(a, aLen) || !Given(b, bLen) || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen))
        return Refuse();
    return RunInInstance(
        [&](BlkBnInstanceTag *inst) { return mrBnMul(inst, a, aLen, b, bLen, out); });
}

KO_API u32 KoBnMulNum(const u8 *a, u32 aLen, u32 u4Value, u8 *out)
{
    u8 v[4];
    U32Bytes(u4Value, v);
    // out receives aLen + 4 bytes.
    return KoBnMul(a, aLen, v, 4, out);
}

KO_API u32 KoBnDiv(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *quotient, u8 *remainder)
{
    if (!Given(a, aLen) || !Given(b, bLen) || quotient == nullptr || remainder == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen) || mrBnIsZero(b, bLen))
        return Refuse();
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        return mrBnDiv(inst, a, aLen, b, bLen, quotient, remainder);
    });
}

KO_API u32 KoBnDivNum(const u8 *a, u32 aLen, u32 u4Value, u8 *quotient, u8 *remainder)
{
    u8 v[4];
    U32Bytes(u4Value, v);
    // The remainder is always written as four bytes. A u4Value of 0 is refused by the divisor
    // check in KoBnDiv.
    return KoBnDiv(a, aLen, v, 4, quotient, remainder);
}

KO_API u32 KoBnMod(const u8 *a, u32 aLen, const u8 *n, u32 nLen, u8 *out)
{
    if (!Given(a, aLen) || !Given(n, nLen) || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(nLen) || mrBnIsZero(n, nLen))
        return Refuse();
    return RunInInstance(
        [&](BlkBnInstanceTag *inst) { return mrBnMod(inst, a, aLen, n, nLen, out); });
}

} // extern "C"

namespace {
// The lower-layer call is a template argument, so addition, subtraction and multiplication share
// one set of checks and cannot drift apart.
template <u32 (*Op)(BlkBnInstanceTag *, const u8 *, u32, const u8 *, u32, const u8 *, u32, u8 *)>
u32 ModOp(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out)
{
    if (!Given(a, aLen) || !Given(b, bLen) || !Given(n, nLen) || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen) || !InRange(nLen) || mrBnIsZero(n, nLen))
        return Refuse();
    return RunInInstance(
        [&](BlkBnInstanceTag *inst) { return Op(inst, a, aLen, b, bLen, n, nLen, out); });
}
} // namespace

extern "C" {

KO_API u32 KoBnAddMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out)
{
    return ModOp<mrBnAddMod>(a, aLen, b, bLen, n, nLen, out);
}

KO_API u32 KoBnSubMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out)
{
    return ModOp<mrBnSubMod>(a, aLen, b, bLen, n, nLen, out);
}

KO_API u32 KoBnMulMod(const u8 *a, u32 aLen, const u8 *b, u32 bLen, const u8 *n, u32 nLen, u8 *out)
{
    return ModOp<mrBnMulMod>(a, aLen, b, bLen, n, nLen, out);
}

KO_API u32 KoBnExpMod(const u8 *base, u32 baseLen, const u8 *exponent, u32 exponentLen, const u8 *n,
                      u32 nLen, u8 *out)
{
    if (!Given(base, baseLen) || !Given(exponent, exponentLen) || !Given(n, nLen) || out == nullptr)
        return Refuse();
    if (!InRange(baseLen) || !InRange(exponentLen) || !InRange(nLen))
        return Refuse();
    // A base of all zeros is refused, while an exponent of all zeros is let through and gives 1
    // mod n.
    if (mrBnIsZero(base, baseLen) || mrBnIsZero(n, nLen))
        return Refuse();
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        return mrBnExpMod(inst, base, baseLen, exponent, exponentLen, n, nLen, out);
    });
}

KO_API u32 KoBnInvMod(const u8 *a, u32 aLen, const u8 *n, u32 nLen, u8 *out)
{
    if (!Given(a, aLen) || !Given(n, nLen) || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(nLen) || mrBnIsZero(a, aLen) || mrBnIsZero(n, nLen))
        return Refuse();
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        // The 7 of mrBnInvMod becomes KO_R_BAD_DATA. A memory failure returns 0 there and is
        // picked up afterwards from u4Error.
        return mrBnInvMod(inst, a, aLen, n, nLen, out) == 0 ? KO_R_OK : KO_R_BAD_DATA;
    });
}

KO_API u32 KoBnGCD(const u8 *a, const u8 *b, u32 length, u8 *x, u8 *y, u8 *g)
{
    if (a == nullptr || b == nullptr || length == 0 || x == nullptr || y == nullptr || g == nullptr)
        return Refuse();
    if (!InRange(length))
        return Refuse();
    return RunInInstance([&](BlkBnInstanceTag *inst) {
        // A zero operand is allowed here, since the gcd of 0 and 1 is 1; only a pair that is not
        // coprime becomes KO_R_BAD_DATA.
        return mrBnGCD(inst, a, b, length, x, y, g) == 0 ? KO_R_OK : KO_R_BAD_DATA;
    });
}

KO_API u32 KoBnXor(const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *out)
{
    if (!Given(a, aLen) || !Given(b, bLen) || out == nullptr)
        return Refuse();
    if (!InRange(aLen) || !InRange(bLen))
        return Refuse();
    // No instance is needed: mrBnXor works on the bytes alone and never touches that argument.
    return mrBnXor(nullptr, a, aLen, b, bLen, out);
}

KO_API u32 KoBnIsZero(const u8 *a, u32 aLen)
{
    if (a == nullptr || aLen == 0)
        return 1;
    return mrBnIsZero(a, aLen);
}

KO_API int KoBnCmp(const u8 *a, u32 aLen, const u8 *b, u32 bLen)
{
    // A missing operand ranks below any given one, even below a zero: nothing against the single
    // byte 00 gives -1, although KoBnIsZero reports 1 for both.
    bool ga = Given(a, aLen), gb = Given(b, bLen);
    if (ga && gb)
        return mrBnCmp(nullptr, a, aLen, b, bLen);
    if (ga)
        return 1;
    if (gb)
        return -1;
    return 0;
}

} // extern "C"
