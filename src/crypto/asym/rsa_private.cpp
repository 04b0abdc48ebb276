// The RSA private operation: CRT exponentiation of a blinded input, checked
// by the public exponent, with the per-key numbers cached across calls.
#include "common/process_cache.h"
#include "rsa_private.h"

#include <ko/fork.h>
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "asym_util.h"

namespace ko_asym {
namespace {

constexpr u32 kMaxHalf = 256;
constexpr size_t kCapacity = 16;
// A blinding pair is squared on every use and drawn afresh after this many
// uses, as OpenSSL does.
constexpr u32 kBlindingUses = 32;

// Everything one key needs on every call. Shared between callers through a
// reference count; the numbers are read-only once built, except the blinding
// pair, which its own mutex guards.
struct KeyEntry {
    std::atomic<int> refs{1};
    u32 k = 0;
    bool derived = false; // exponent derived from the parts, no public half given
    u32 e = 0;
    u8 n[512];
    u8 secret[5 * kMaxHalf]; // p, q, dp, dq, qinv as given: the lookup key
    BIGNUM *bn = nullptr, *be = nullptr;
    BIGNUM *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qinvR = nullptr;
    BN_MONT_CTX *montN = nullptr, *montP = nullptr, *montQ = nullptr;
    std::mutex blindMutex;
    BIGNUM *aR = nullptr, *aiR = nullptr; // r^e and r^-1, Montgomery form mod n
    u32 uses = 0;

    ~KeyEntry()
    {
        ko::Wipe(secret, sizeof secret);
        for (BIGNUM *b : {bn, be, p, q, dp, dq, qinvR, aR, aiR})
            BN_clear_free(b);
        // A Montgomery context holds its modulus and clears it when freed.
        for (BN_MONT_CTX *m : {montN, montP, montQ})
            BN_MONT_CTX_free(m);
    }
};

void Release(KeyEntry *en)
{
    if (en != nullptr && en->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete en;
}

// One reference to an entry, given back when it goes out of scope.
struct EntryRelease {
    void operator()(KeyEntry *en) const { Release(en); }
};
using EntryRef = std::unique_ptr<KeyEntry, EntryRelease>;

u32 ExponentValue(const RsaPrivateKey &key)
{
    u32 v = 0;
    for (u32 i = 0; i < key.eLen; ++i)
        v = (v << 8) | key.e[i];
    return v;
}

// The entry holds exactly this key: same size and public half (or both
// derived), and the same secret parts, compared without early exit.
bool Matches(const KeyEntry *en, const RsaPrivateKey &key, u32 e)
{
    const u32 h = key.k / 2;
    if (en->k != key.k || en->derived != (key.n == nullptr))
        return false;
    if (!en->derived && (en->e != e || memcmp(en->n, key.n, key.k) != 0))
        return false;
    int diff = 0;
    const u8 *parts[] = {key.p, key.q, key.dp, key.dq, key.qinv};
    for (u32 i = 0; i < 5; ++i)
        diff |= CRYPTO_memcmp(en->secret + i * h, parts[i], h);
    return diff == 0;
}

// Keys used recently, bounded; least recently used goes first. Lookups and
// inserts are serialised; the work on an entry runs outside the lock.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache &) = delete;
    KeyCache &operator=(const KeyCache &) = delete;
    // The cache's own references; an entry still in use goes with its call.
    ~KeyCache()
    {
        for (KeyEntry *en : slots_)
            Release(en);
    }
    KeyEntry *Find(const RsaPrivateKey &key, u32 e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return FindLocked(key, e);
    }

    // Publishes a freshly built entry, or hands back the one another thread
    // published for the same key meanwhile. Takes over the caller's
    // reference to fresh and returns one reference to the entry to use.
    KeyEntry *Insert(KeyEntry *fresh, const RsaPrivateKey &key, u32 e)
    {
        KeyEntry *evicted = nullptr, *use;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            use = FindLocked(key, e);
            if (use == nullptr) {
                size_t slot = 0;
                for (size_t i = 0; i < kCapacity; ++i) {
                    if (slots_[i] == nullptr) {
                        slot = i;
                        break;
                    }
                    if (ticks_[i] < ticks_[slot])
                        slot = i;
                }
                evicted = slots_[slot];
                fresh->refs.fetch_add(1, std::memory_order_relaxed); // the cache's own
                slots_[slot] = fresh;
                ticks_[slot] = ++clock_;
                use = fresh;
                fresh = nullptr;
            }
        }
        // An evicted entry's numbers go once the last call using it is done.
        Release(evicted);
        Release(fresh);
        return use;
    }

private:
    KeyEntry *FindLocked(const RsaPrivateKey &key, u32 e)
    {
        for (size_t i = 0; i < kCapacity; ++i) {
            KeyEntry *en = slots_[i];
            if (en != nullptr && Matches(en, key, e)) {
                en->refs.fetch_add(1, std::memory_order_relaxed);
                ticks_[i] = ++clock_;
                return en;
            }
        }
        return nullptr;
    }

    std::mutex mutex_;
    KeyEntry *slots_[kCapacity] = {};
    u64 ticks_[kCapacity] = {};
    u64 clock_ = 0;
};

ko_crypto::ProcessCache<KeyCache> g_keys;

// A forked child starts this cache empty: a thread of the parent may have
// held its lock at the fork.
[[maybe_unused]] const bool g_keysForkHandled = ko::AtForkChild([] { ko::Renew(g_keys); });

KeyCache &Cache() { return g_keys.Get(); }

// The public exponent of a key given by its CRT parts alone. e dp = 1 mod
// (p - 1), so dp^-1 mod (p - 1) is e itself for any e below p - 1, and the
// same number must invert dq mod (q - 1). Every key of this system has an
// exponent of at most 4 bytes; parts that yield a wider one, or none, do
// not belong together (a damaged dp or dq), and a check with whatever
// exponent they imply would pass a wrong result.
u32 DeriveExponent(BN_CTX *ctx, KeyEntry *en)
{
    BnFrame f(ctx);
    BIGNUM *p1 = f.get(), *q1 = f.get(), *ep = f.get(), *t = f.get();
    if (t == nullptr)
        return KO_R_NO_MEMORY;
    for (BIGNUM *b : {p1, q1, ep, t})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    if (!BN_sub(p1, en->p, BN_value_one()) || !BN_sub(q1, en->q, BN_value_one()))
        return KO_R_NO_MEMORY;
    if (BN_mod_inverse(ep, en->dp, p1, ctx) == nullptr) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    if (BN_num_bits(ep) > 32)
        return KO_R_BAD_DATA;
    if (!BN_mod_mul(t, en->dq, ep, q1, ctx))
        return KO_R_NO_MEMORY;
    if (!BN_is_one(t))
        return KO_R_BAD_DATA;
    en->e = (u32)BN_get_word(ep);
    return BN_set_word(en->be, en->e) ? KO_R_OK : KO_R_NO_MEMORY;
}

// A fresh blinding pair: r from the private generator, A = r^e, Ai = r^-1.
u32 NewBlinding(BN_CTX *ctx, KeyEntry *en)
{
    BnFrame f(ctx);
    BIGNUM *r = f.get(), *a = f.get(), *ai = f.get();
    if (ai == nullptr)
        return KO_R_NO_MEMORY;
    for (BIGNUM *b : {r, a, ai})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    for (int tries = 0;; ++tries) {
        if (tries == 8) // r sharing a factor with n eight times: no RSA modulus
            return KO_R_BAD_DATA;
        if (BN_priv_rand_range(r, en->bn) != 1)
            return KO_R_RANDOM_FAILED;
        if (BN_is_zero(r))
            continue;
        if (BN_mod_inverse(ai, r, en->bn, ctx) != nullptr)
            break;
        ERR_clear_error();
    }
    if (!BN_mod_exp_mont(a, r, en->be, en->bn, ctx, en->montN) ||
        !BN_to_montgomery(en->aR, a, en->montN, ctx) ||
        !BN_to_montgomery(en->aiR, ai, en->montN, ctx))
        return KO_R_NO_MEMORY;
    en->uses = 0;
    return KO_R_OK;
}

u32 BuildEntry(BN_CTX *ctx, const RsaPrivateKey &key, u32 e, KeyEntry **out)
{
    const u32 k = key.k, h = k / 2;
    EntryRef ref(new (std::nothrow) KeyEntry);
    KeyEntry *en = ref.get();
    if (en == nullptr)
        return KO_R_NO_MEMORY;
    en->k = k;
    en->derived = key.n == nullptr;
    const u8 *parts[] = {key.p, key.q, key.dp, key.dq, key.qinv};
    for (u32 i = 0; i < 5; ++i)
        memcpy(en->secret + i * h, parts[i], h);
    for (BIGNUM **b :
         {&en->bn, &en->be, &en->p, &en->q, &en->dp, &en->dq, &en->qinvR, &en->aR, &en->aiR})
        if ((*b = BN_new()) == nullptr)
            return KO_R_NO_MEMORY;
    for (BIGNUM *b : {en->p, en->q, en->dp, en->dq, en->qinvR, en->aR, en->aiR})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    if (!BN_bin2bn(key.p, (int)h, en->p) || !BN_bin2bn(key.q, (int)h, en->q) ||
        !BN_bin2bn(key.dp, (int)h, en->dp) || !BN_bin2bn(key.dq, (int)h, en->dq))
        return KO_R_NO_MEMORY;
    if (!BN_is_odd(en->p) || !BN_is_odd(en->q) || BN_is_one(en->p) || BN_is_one(en->q))
        return KO_R_BAD_DATA;
    en->montP = BN_MONT_CTX_new();
    en->montQ = BN_MONT_CTX_new();
    en->montN = BN_MONT_CTX_new();
    if (en->montP == nullptr || en->montQ == nullptr || en->montN == nullptr ||
        !BN_MONT_CTX_set(en->montP, en->p, ctx) || !BN_MONT_CTX_set(en->montQ, en->q, ctx))
        return KO_R_NO_MEMORY;
    if (en->derived) {
        if (!BN_mul(en->bn, en->p, en->q, ctx))
            return KO_R_NO_MEMORY;
        KO_TRY(DeriveExponent(ctx, en));
        memset(en->n, 0, sizeof en->n);
    } else {
        memcpy(en->n, key.n, k);
        en->e = e;
        if (!BN_bin2bn(key.n, (int)k, en->bn) || !BN_set_word(en->be, e))
            return KO_R_NO_MEMORY;
    }
    if (!BN_is_odd(en->bn) || BN_is_one(en->bn) || BN_is_zero(en->be))
        return KO_R_BAD_DATA;
    if (!BN_MONT_CTX_set(en->montN, en->bn, ctx))
        return KO_R_NO_MEMORY;
    // qinv in Montgomery form mod p: one Montgomery product applies it.
    {
        BnFrame f(ctx);
        BIGNUM *qi = f.get();
        if (qi == nullptr)
            return KO_R_NO_MEMORY;
        BN_set_flags(qi, BN_FLG_CONSTTIME);
        if (!BN_bin2bn(key.qinv, (int)h, qi) || !BN_nnmod(qi, qi, en->p, ctx) ||
            !BN_to_montgomery(en->qinvR, qi, en->montP, ctx))
            return KO_R_NO_MEMORY;
    }
    KO_TRY(NewBlinding(ctx, en));
    *out = ref.release();
    return KO_R_OK;
}

// The blinding pair for one use, copied out: the stored pair squared (or
// drawn afresh every kBlindingUses uses).
u32 TakeBlinding(BN_CTX *ctx, KeyEntry *en, BIGNUM *aR, BIGNUM *aiR)
{
    std::lock_guard<std::mutex> lock(en->blindMutex);
    if (en->uses >= kBlindingUses) {
        KO_TRY(NewBlinding(ctx, en));
    } else if (en->uses > 0) {
        if (!BN_mod_mul_montgomery(en->aR, en->aR, en->aR, en->montN, ctx) ||
            !BN_mod_mul_montgomery(en->aiR, en->aiR, en->aiR, en->montN, ctx))
            return KO_R_NO_MEMORY;
    }
    ++en->uses;
    if (!BN_copy(aR, en->aR) || !BN_copy(aiR, en->aiR))
        return KO_R_NO_MEMORY;
    return KO_R_OK;
}

u32 PrivateOp(BN_CTX *ctx, const KeyEntry *en, BIGNUM *aR, BIGNUM *aiR, const u8 *input, u8 *output)
{
    BnFrame f(ctx);
    BIGNUM *c = f.get(), *cp = f.get(), *cq = f.get(), *m1 = f.get(), *m2 = f.get();
    BIGNUM *t = f.get(), *s = f.get(), *v = f.get();
    if (v == nullptr)
        return KO_R_NO_MEMORY;
    for (BIGNUM *b : {cp, cq, m1, m2, t})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    const int k = (int)en->k;
    if (!BN_bin2bn(input, k, c) || (BN_ucmp(c, en->bn) >= 0 && !BN_nnmod(c, c, en->bn, ctx)))
        return KO_R_NO_MEMORY;
    // c = input * r^e mod n.
    if (!BN_mod_mul_montgomery(c, c, aR, en->montN, ctx))
        return KO_R_NO_MEMORY;
    // m1 = c^dp mod p, m2 = c^dq mod q, interleaved where the processor allows.
    if (!BN_nnmod(cp, c, en->p, ctx) || !BN_nnmod(cq, c, en->q, ctx) ||
        !BN_mod_exp_mont_consttime_x2(m1, cp, en->dp, en->p, en->montP, m2, cq, en->dq, en->q,
                                      en->montQ, ctx))
        return KO_R_BAD_DATA;
    // s = m2 + q ((m1 - m2) qinv mod p).
    if (!BN_nnmod(t, m2, en->p, ctx) || !BN_mod_sub(m1, m1, t, en->p, ctx) ||
        !BN_mod_mul_montgomery(m1, m1, en->qinvR, en->montP, ctx) || !BN_mul(t, m1, en->q, ctx) ||
        !BN_add(s, t, m2))
        return KO_R_NO_MEMORY;
    // The result must map back onto the blinded input under the public
    // exponent; otherwise nothing leaves this function.
    if (!BN_mod_exp_mont(v, s, en->be, en->bn, ctx, en->montN))
        return KO_R_NO_MEMORY;
    if (BN_cmp(v, c) != 0)
        return KO_FAIL(KO_R_BAD_DATA);
    // Unblind: s * r^-1 mod n.
    if ((BN_ucmp(s, en->bn) >= 0 && !BN_nnmod(s, s, en->bn, ctx)) ||
        !BN_mod_mul_montgomery(s, s, aiR, en->montN, ctx))
        return KO_R_NO_MEMORY;
    if (BN_bn2binpad(s, output, k) < 0)
        return KO_R_BAD_DATA;
    return KO_R_OK;
}

u32 Run(BN_CTX *ctx, const RsaPrivateKey &key, const u8 *input, u8 *output)
{
    if (key.k == 0 || key.k > 2 * kMaxHalf || (key.k & 1) != 0 ||
        (key.n != nullptr && (key.e == nullptr || key.eLen < 1 || key.eLen > 4)))
        return KO_R_INVALID_ARG;
    const u32 e = key.n != nullptr ? ExponentValue(key) : 0;
    KeyEntry *en = key.transient ? nullptr : Cache().Find(key, e);
    if (en == nullptr) {
        KeyEntry *fresh = nullptr;
        KO_TRY(BuildEntry(ctx, key, e, &fresh));
        en = key.transient ? fresh : Cache().Insert(fresh, key, e);
    }
    EntryRef ref(en);
    BnFrame f(ctx);
    BIGNUM *aR = f.get(), *aiR = f.get();
    if (aiR == nullptr)
        return KO_R_NO_MEMORY;
    BN_set_flags(aR, BN_FLG_CONSTTIME);
    BN_set_flags(aiR, BN_FLG_CONSTTIME);
    KO_TRY(TakeBlinding(ctx, en, aR, aiR));
    return PrivateOp(ctx, en, aR, aiR, input, output);
}

} // namespace

void RsaReleaseKeyCache() { g_keys.Release(); }

u32 RsaPrivateOp(BN_CTX *ctx, const RsaPrivateKey &key, const u8 *input, u8 *output)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return Run(ctx, key, input, output); });
}

} // namespace ko_asym
