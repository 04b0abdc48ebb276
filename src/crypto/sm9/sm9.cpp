/* The SM9 operations: master and user keys, signatures, encryption in the
 * stream and SM4 variants, key encapsulation and key exchange, with the
 * exported functions over them.
 *
 * Every point and key that comes from the caller is decoded with a group
 * check before use; every random scalar is drawn from the private OpenSSL
 * generator in [1, N-1]. Scalars modulo N are handled with OpenSSL's
 * BIGNUM, secrets with its constant-time flag. */
#include <ko/base.h>
#include <ko/cipher.h>
#include <ko/fork.h>
#include <ko/sm9.h>

#include "sm9_internal.h"
#include "sm9_scalar.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <mutex>
#include <string.h>
#include <vector>

using namespace ko::sm9;

namespace {

// Byte buffer for KDF inputs, derived keys and padded text. The vector does not wipe itself on
// destruction, so the functions that put secrets in one call OPENSSL_cleanse on it first.
typedef std::vector<u8> Bytes;

// The group order N, big-endian: BN_bin2bn reads it in that order, and InRange subtracts from
// index 31, the least significant byte, upwards.
const u8 kOrderN[32] = {0xB6, 0x40, 0x00, 0x00, 0x02, 0xA3, 0xA6, 0xF1, 0xD6, 0x03, 0xAB,
                        0x4F, 0xF5, 0x8E, 0xC7, 0x44, 0x49, 0xF2, 0x93, 0x4B, 0x18, 0xEA,
                        0x8B, 0xEE, 0xE5, 0x6E, 0xE1, 0x9C, 0xD6, 0x9E, 0xCF, 0x25};

#ifdef KO_SM9_TEST_SEAM
// One-shot flag and value for the next DrawScalar on this thread. Both are thread-local, so a
// scalar injected on one thread cannot be consumed by a call running on another.
thread_local bool t_injected = false;
thread_local u8 t_inject[32];
#endif

/* ---- scalars modulo N ---- */

struct BnCtx {
    // Both allocations can fail, so callers test ok() before they use either member.
    BN_CTX *ctx = BN_CTX_secure_new();
    BIGNUM *n = BN_bin2bn(kOrderN, 32, nullptr);
    ~BnCtx()
    {
        BN_free(n);
        BN_CTX_free(ctx);
    }
    bool ok() const { return ctx && n; }
};

// Owner of one BIGNUM that may hold a secret: it is allocated with BN_secure_new, flagged for the
// constant-time code paths and cleared when freed. Copying is deleted because two owners would
// free the same number twice.
struct Bn {
    BIGNUM *b = BN_secure_new();
    Bn() { BN_set_flags(b, BN_FLG_CONSTTIME); }
    ~Bn() { BN_clear_free(b); }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
};

/* Clears a buffer that held a secret on every way out of a scope. */
struct Wiper {
    u8 *p;
    size_t n;
    ~Wiper() { OPENSSL_cleanse(p, n); }
};

// ORs every byte together instead of stopping at the first nonzero one, so the running time does
// not tell where a secret scalar has its first nonzero byte.
bool IsZero(const u8 *p, size_t n)
{
    u8 acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

/* True when 1 <= k <= N - 1; k may be secret, so no early exit: the
 * borrow of k - N over all 32 bytes says whether k is below N. */
bool InRange(const u8 k[32])
{
    // Schoolbook subtraction from the last byte to the first, where bit 31 of the wrapped
    // difference is the borrow. For k = N each byte gives 0 and no borrow remains, so k is
    // refused. For k = N - 1 the last byte gives 0x24 - 0x25, a borrow that runs through the equal
    // bytes above it to the end, so k is accepted.
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i)
        borrow = ((unsigned)k[i] - kOrderN[i] - borrow) >> 31 & 1;
    return (borrow & !IsZero(k, 32)) != 0;
}

// Pads with leading zeros to exactly 32 bytes, so a small value keeps its fixed width. A number
// that needs more than 32 bytes makes BN_bn2binpad return -1, and the result is false.
bool BnTo32(const BIGNUM *b, u8 out[32]) { return BN_bn2binpad(b, out, 32) == 32; }

/* A random scalar in [1, N-1], or the one a test injected. */
u32 DrawScalar(u8 out[32])
{
#ifdef KO_SM9_TEST_SEAM
    // The injected bytes are used once, as they are and without a range check, so a test can also
    // feed 0 or a value at or above N.
    if (t_injected) {
        memcpy(out, t_inject, 32);
        OPENSSL_cleanse(t_inject, 32);
        t_injected = false;
        return KO_SM9_OK;
    }
#endif
    // BN_priv_rand_range(r, N - 1) yields 0 to N - 2, and adding one moves that to 1 to N - 1.
    // Zero is thus excluded without a retry loop.
    BnCtx c;
    Bn r, nm1;
    if (!c.ok() || !BN_sub(nm1.b, c.n, BN_value_one()) || !BN_priv_rand_range(r.b, nm1.b) ||
        !BN_add(r.b, r.b, BN_value_one()) || !BnTo32(r.b, out))
        return KO_FAIL(KO_SM9_NO_MEMORY);
    return KO_SM9_OK;
}

/* A scalar given by the caller (master key, rA, rB), reduced modulo N in
 * constant time; a value that reduces to 0 has no use and is refused. */
u32 ReduceScalar(const u8 in[32], u8 out[32])
{
    // The zero test is made on the reduced value, so an input of N is refused like 0, while N + 5
    // passes and comes out as 5. The local copy is wiped before the result is acted on, but out
    // has been written in either case and stays the caller's to clear.
    Fp k;
    sn_from_bytes(k, in);
    sn_to_bytes(out, k);
    const bool zero = fp_is_zero(k);
    OPENSSL_cleanse(&k, sizeof k);
    if (zero)
        return KO_FAIL(KO_SM9_H_RANGE);
    return KO_SM9_OK;
}

/* H1 and H2: h = (KDF(prefix || Z, 40) mod (N - 1)) + 1. */
u32 HashToRange(u8 prefix, const u8 *z1, size_t n1, const u8 *z2, size_t n2, u8 h[32])
{
    // Layout is prefix, first part, second part. For H1 with a two-byte identity that is 1 + 2 + 1
    // = 4 bytes, the last one being hid. The copies are skipped for empty parts, so a null pointer
    // with length 0 never reaches memcpy.
    Bytes in(1 + n1 + n2);
    in[0] = prefix;
    if (n1)
        memcpy(in.data() + 1, z1, n1);
    if (n2)
        memcpy(in.data() + 1 + n1, z2, n2);
    u8 ha[40];
    SM3_KDF(in.data(), (u32)in.size(), sizeof ha, ha);
    // The 40 hash bytes are 320 bits against a 256-bit modulus, which makes the bias of the
    // reduction negligible. A remainder of 0 becomes 1 and the largest, N - 2, becomes N - 1, so h
    // is in [1, N-1] and passes InRange.
    BnCtx c;
    Bn x, nm1;
    if (!c.ok() || !BN_bin2bn(ha, sizeof ha, x.b) || !BN_sub(nm1.b, c.n, BN_value_one()) ||
        !BN_nnmod(x.b, x.b, nm1.b, c.ctx) || !BN_add(x.b, x.b, BN_value_one()) || !BnTo32(x.b, h))
        return KO_FAIL(KO_SM9_NO_MEMORY);
    return KO_SM9_OK;
}

// Prefix 0x01 here and 0x02 in SM9_H2 keep the two hash functions apart: the same bytes fed to
// both give unrelated scalars.
u32 SM9_H1(const char *id, u32 idLen, u8 hid, u8 h[32])
{
    return HashToRange(0x01, (const u8 *)id, idLen, &hid, 1, h);
}

// w must be the GtEncode form of the pairing value. Signer and verifier hash these exact 384
// bytes, so any change in that encoding would break verification.
u32 SM9_H2(const u8 *m, size_t mLen, const u8 w[384], u8 h[32])
{
    return HashToRange(0x02, m, mLen, w, 384, h);
}

/* t2 = s * (h1 + s)^-1 mod N, the scalar of a user key; s is the master
 * secret, so every step runs in constant time. */
u32 UserKeyScalar(const u8 master[32], const char *id, u32 idLen, u8 hid, u8 t2[32])
{
    // Worked with a toy order of 7, h1 = 2 and s = 3: h1 + s = 5, its inverse is 3, and 3 * 3 = 9
    // = 2 mod 7. The check is 5 * 2 = 10 = 3 = s, the relation that makes a user key pair up with
    // the master public key.
    u8 h1[32];
    KO_TRY(SM9_H1(id, idLen, hid, h1));
    Fp s, t1, inv;
    sn_from_bytes(s, master); /* a master key at or above N acts as its residue, as in [s]P */
    sn_from_bytes(t1, h1);
    sn_add(t1, t1, s);
    /* h1 + s = 0 mod N leaves no key for this identity under this master key */
    const bool noKey = fp_is_zero(s) || fp_is_zero(t1);
    // The inversion also runs when no key exists. noKey is looked at only after s, t1 and inv have
    // been wiped, so the refusal leaves none of them on the stack. t2 has been written by then and
    // must not be used on failure.
    sn_inv(inv, t1);
    sn_mul(inv, inv, s);
    sn_to_bytes(t2, inv);
    OPENSSL_cleanse(&s, sizeof s);
    OPENSSL_cleanse(&t1, sizeof t1);
    OPENSSL_cleanse(&inv, sizeof inv);
    if (noKey)
        return KO_FAIL(KO_SM9_H_RANGE);
    return KO_SM9_OK;
}

/* (a - b) mod N in constant time: a is the signing nonce. */
u32 SubModN(const u8 a[32], const u8 b[32], u8 out[32])
{
    Fp x, y;
    sn_from_bytes(x, a);
    sn_from_bytes(y, b);
    sn_sub(x, x, y);
    sn_to_bytes(out, x);
    // x held the nonce and then the difference, so it is wiped; y is the hash h, which is
    // published in the signature. out is secret too, since out + h gives back the nonce, and the
    // caller clears it.
    OPENSSL_cleanse(&x, sizeof x);
    return KO_SM9_OK;
}

/* QB = [H1(ID || hid)]P1 + Ppub-e */
u32 UserPoint(G1Aff &q, const char *id, u32 idLen, u8 hid, const G1Aff &ppube)
{
    // QB equals [h1 + s]P1 for master secret s, and the user key is [s / (h1 + s)]P2. Pairing the
    // two cancels h1 + s and leaves e(Ppub-e, P2), which is why a sender needs just the identity
    // and the master public key.
    u8 h1[32];
    KO_TRY(SM9_H1(id, idLen, hid, h1));
    G1Aff t;
    if (!G1Mul(t, G1Generator(), h1) || !G1Add(q, t, ppube))
        return KO_FAIL(KO_SM9_POINT_NOT_G1);
    return KO_SM9_OK;
}

/* A pairing value checked as every one that is used: 5 when the Miller
 * value is zero, 4 when it is not in GT. */
u32 PairChecked(Fp12 &r, const G1Aff &p, const G2Aff &q)
{
    if (!Pairing(r, p, q))
        return KO_FAIL(KO_SM9_PAIRING_FAILED);
    return KO_SM9_OK;
}

u32 MemberChecked(const Fp12 &w) { return GtMember(w) ? KO_SM9_OK : KO_FAIL(KO_SM9_NOT_IN_GT); }

/* The pairing value of a master public key (e(P1, Ppub-s) for signing,
 * e(Ppub-e, P2) for encryption) is the same for every call with that key,
 * so the last few are kept: a repeated key costs no pairing, no subgroup
 * check and no membership test. Keyed on the exact encoding; public data.
 * Signing under a key it has not seen does without that value (see
 * SM9_Sign) and only marks the key as seen. */
struct MasterPairingEntry {
    // A slot counts only while used is true. With hasValue false the key has merely been seen and
    // value must not be read. keyLen is 128 for signing keys and 64 for encryption keys, which
    // share this table, so the length is part of the match.
    bool used;
    bool hasValue;
    u32 keyLen;
    u8 key[128];
    Fp12 value;
};
// Guards g_cache and g_cacheNext. No pairing is computed while it is held: callers look up,
// compute without the lock and then store.
std::mutex g_cacheMutex;
MasterPairingEntry g_cache[4];
// Counts the insertions; modulo 4 it names the next slot to overwrite. Replacement is therefore by
// age of insertion, and a hit does not keep an entry longer.
unsigned g_cacheNext = 0;

// A forked child keeps the entries; a lock a thread of the parent held at
// the fork is let go.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { ko::Renew(g_cacheMutex); });

// The three answers of a lookup: no entry, an entry without a pairing value, and an entry with
// one. SM9_Sign takes a different route for each.
enum CacheState { kKeyNew, kKeySeen, kKeyValue };

// The caller must hold g_cacheMutex, and may use the returned pointer only while holding it, since
// another thread's CachePut can reuse the slot.
MasterPairingEntry *CacheFind(const u8 *key, u32 keyLen)
{
    for (MasterPairingEntry &e : g_cache)
        if (e.used && e.keyLen == keyLen && memcmp(e.key, key, keyLen) == 0)
            return &e;
    return nullptr;
}

// Copies the value out under the lock, so a later eviction does not affect the caller. out is
// written only when kKeyValue is returned.
CacheState CacheLookup(const u8 *key, u32 keyLen, Fp12 &out)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    const MasterPairingEntry *e = CacheFind(key, keyLen);
    if (e == nullptr)
        return kKeyNew;
    if (!e->hasValue)
        return kKeySeen;
    out = e->value;
    return kKeyValue;
}

// For callers that need the value itself: a key that is merely marked as seen counts as a miss
// here.
bool CacheGet(const u8 *key, u32 keyLen, Fp12 &out)
{
    return CacheLookup(key, keyLen, out) == kKeyValue;
}

/* Stores the key's value, or (value null) marks the key as seen. */
void CachePut(const u8 *key, u32 keyLen, const Fp12 *value)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    MasterPairingEntry *e = CacheFind(key, keyLen);
    // A new key takes over the next slot in turn: the fifth distinct key has counter 4, and 4 % 4
    // = 0 replaces the first. hasValue is reset so that the evicted key's pairing value is never
    // returned for the new key.
    if (e == nullptr) {
        e = &g_cache[g_cacheNext++ % 4];
        e->used = true;
        e->hasValue = false;
        e->keyLen = keyLen;
        memcpy(e->key, key, keyLen);
    }
    // A null value leaves an existing one in place, so marking a key as seen cannot undo a store
    // by another thread. Two threads that computed the same key simply write the same value twice.
    if (value != nullptr) {
        e->value = *value;
        e->hasValue = true;
    }
}

// Zeroing clears used in every slot, which turns each later lookup into a miss. g_cacheNext keeps
// counting, which only affects which slot is filled first.
void CacheClear()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    memset(g_cache, 0, sizeof g_cache);
}

// The decoder reports just true or false; this wrapper and DecodeG2Key turn that into the error
// code for their group. CheckSignature and SM9_Dec call G1Decode directly because they report a
// different code for the same failure.
u32 DecodeG1Key(G1Aff &p, const u8 in[64])
{
    return G1Decode(p, in) ? KO_SM9_OK : KO_FAIL(KO_SM9_POINT_NOT_G1);
}

u32 DecodeG2Key(G2Aff &p, const u8 in[128])
{
    return G2Decode(p, in) ? KO_SM9_OK : KO_FAIL(KO_SM9_BAD_G2_POINT);
}

/* A master signing key: an encoding found in the cache passed the whole
 * test (subgroup included) when it went in, so only its coordinates are
 * read again. */
u32 DecodeSignKey(G2Aff &p, const u8 in[128])
{
    // Any state but kKeyNew proves an earlier full check, because entries are stored only after
    // DecodeG1Key or DecodeG2Key succeeded. The 32-byte coordinates are read in the order x.b,
    // x.a, y.b, y.a. If the entry is evicted before this lookup, the full decode below takes over.
    Fp12 unused;
    if (CacheLookup(in, 128, unused) != kKeyNew && fp_from_bytes(p.x.b, in) &&
        fp_from_bytes(p.x.a, in + 32) && fp_from_bytes(p.y.b, in + 64) &&
        fp_from_bytes(p.y.a, in + 96))
        return KO_SM9_OK;
    return DecodeG2Key(p, in);
}

/* g = e(P1, Ppub-s), checked (8, 5, 4). */
u32 SignMasterPairing(const u8 ppubs[128], Fp12 &g)
{
    // A hit returns before any decoding. On a miss the value is stored only after decode, pairing
    // and membership test have all passed, so a rejected key never gets into the cache.
    if (CacheGet(ppubs, 128, g))
        return KO_SM9_OK;
    G2Aff pub;
    KO_TRY(DecodeSignKey(pub, ppubs));
    KO_TRY(PairChecked(g, G1Generator(), pub));
    KO_TRY(MemberChecked(g));
    CachePut(ppubs, 128, &g);
    return KO_SM9_OK;
}

/* g = e(Ppub-e, P2), checked (0x12, 5, 4). */
u32 EncMasterPairing(const u8 ppube[64], Fp12 &g)
{
    // Unlike signing, encryption has no shortcut for a new key: the first use computes g and
    // stores it at once, without passing through the seen state.
    if (CacheGet(ppube, 64, g))
        return KO_SM9_OK;
    G1Aff pub;
    KO_TRY(DecodeG1Key(pub, ppube));
    KO_TRY(PairChecked(g, pub, G2Generator()));
    KO_TRY(MemberChecked(g));
    CachePut(ppube, 64, &g);
    return KO_SM9_OK;
}

bool AllZero(const u8 *p, size_t n) { return IsZero(p, n); }

/* SM3(zero block when asked || C2 || K2) */
void EncMac(bool zeroBlock, const u8 *k2, u32 k2Len, const u8 *c2, u32 c2Len, u8 mac[32])
{
    // C2 goes in before K2, and the optional 16 zero bytes before both. SM9_Enc and SM9_Dec must
    // pass the same zeroBlock, derived in both from encType and mode, or the MACs differ.
    BlkSm9Sm3StateTag s;
    SM3_init(&s);
    if (zeroBlock) {
        const u8 z[16] = {0};
        SM3_process(&s, z, sizeof z);
    }
    SM3_process(&s, c2, c2Len);
    SM3_process(&s, k2, k2Len);
    SM3_done(&s, mac);
}

// A null identity counts as empty. The length stops at the first zero byte, so the exported
// functions cannot carry an identity with embedded zeros; the internal ones take an explicit
// length.
u32 IdLen(const char *id) { return id ? (u32)strlen(id) : 0; }

// Borrowed pointers to the transcript of one key exchange; nothing is copied, so the buffers must
// outlive the call. Both sides must fill it alike: ida, ra and g1 belong to the initiator and idb,
// rb and g2 to the responder, whichever side is computing.
struct KeyExParts {
    const char *ida;
    u32 idaLen;
    const char *idb;
    u32 idbLen;
    const u8 *ra, *rb, *g1, *g2, *g3;
};

/* KDF(IDA || IDB || RA || RB || g1 || g2 || g3, klen) */
void KeyExKdf(const KeyExParts &p, u32 klen, u8 *out)
{
    Bytes z;
    // The exact final size is reserved up front: 64 + 64 for the points and 3 * 384 for the
    // pairing values. Without that, growth would move the data and leave copies of the secret g
    // values in freed memory that the cleanse at the end does not reach.
    z.reserve(p.idaLen + p.idbLen + 128 + 3 * 384);
    z.insert(z.end(), (const u8 *)p.ida, (const u8 *)p.ida + p.idaLen);
    z.insert(z.end(), (const u8 *)p.idb, (const u8 *)p.idb + p.idbLen);
    z.insert(z.end(), p.ra, p.ra + 64);
    z.insert(z.end(), p.rb, p.rb + 64);
    z.insert(z.end(), p.g1, p.g1 + 384);
    z.insert(z.end(), p.g2, p.g2 + 384);
    z.insert(z.end(), p.g3, p.g3 + 384);
    SM3_KDF(z.data(), (u32)z.size(), klen, out);
    OPENSSL_cleanse(z.data(), z.size());
}

/* SM3(prefix || g1 || SM3(g2 || g3 || IDA || IDB || RA || RB)) */
void KeyExHash(u8 prefix, const KeyExParts &p, u8 out[32])
{
    BlkSm9Sm3StateTag s;
    u8 inner[32];
    // The inner hash covers g2, g3, the identities and the points, while g1 enters only the outer
    // one. The prefix, 0x82 for SB and 0x83 for SA, keeps one side's confirmation from being
    // replayed as the other's.
    SM3_init(&s);
    SM3_process(&s, p.g2, 384);
    SM3_process(&s, p.g3, 384);
    SM3_process(&s, (const u8 *)p.ida, p.idaLen);
    SM3_process(&s, (const u8 *)p.idb, p.idbLen);
    SM3_process(&s, p.ra, 64);
    SM3_process(&s, p.rb, 64);
    SM3_done(&s, inner);
    SM3_init(&s);
    SM3_process(&s, &prefix, 1);
    SM3_process(&s, p.g1, 384);
    SM3_process(&s, inner, 32);
    SM3_done(&s, out);
    OPENSSL_cleanse(inner, sizeof inner);
}

} // namespace

/* ---- internal operations ---- */

#ifdef KO_SM9_TEST_SEAM
extern "C" void KoSm9TestInjectRandom(const u8 r[32])
{
    memcpy(t_inject, r, 32);
    t_injected = true;
}
#endif

// Self-test of the built-in generators. P1 is checked against the curve equation; P2 is encoded
// and decoded again so that it passes through the same group check as a key from outside.
extern "C" u32 SM9_Init(void)
{
    if (!G1OnCurve(G1Generator()))
        return KO_FAIL(KO_SM9_BAD_P1);
    u8 enc[128];
    G2Aff p2;
    G2Encode(enc, G2Generator());
    if (!G2Decode(p2, enc))
        return KO_FAIL(KO_SM9_BAD_G2_POINT);
    return KO_SM9_OK;
}

/* The curve constants are built in; what the state holds between calls is
 * the cache of master pairing values. */
extern "C" void SM9_Free(void) { CacheClear(); }

// ks is both input and output. All zero asks for a fresh key, which is written back for the caller
// to keep; any other value is used as given.
extern "C" u32 SM9_GenMasterSignKey(u8 ks[32], u8 ppubs[128])
{
    if (IsZero(ks, 32))
        KO_TRY(DrawScalar(ks));
    // Only the local copy is reduced. A ks at or above N stays unchanged in the caller's buffer,
    // and it still matches ppubs because UserKeyScalar reduces it in the same way.
    u8 k[32];
    KO_TRY(ReduceScalar(ks, k));
    G2Aff p;
    const bool ok = G2Mul(p, G2Generator(), k);
    OPENSSL_cleanse(k, sizeof k);
    if (!ok)
        return KO_FAIL(KO_SM9_H_RANGE);
    G2Encode(ppubs, p);
    return KO_SM9_OK;
}

// Same contract as SM9_GenMasterSignKey, with an all-zero ke asking for a fresh key, but the
// public key is [ke]P1 in G1 and so takes 64 bytes instead of 128.
extern "C" u32 SM9_GenMasterEncKey(u8 ke[32], u8 ppube[64])
{
    if (IsZero(ke, 32))
        KO_TRY(DrawScalar(ke));
    u8 k[32];
    KO_TRY(ReduceScalar(ke, k));
    G1Aff p;
    const bool ok = G1Mul(p, G1Generator(), k);
    OPENSSL_cleanse(k, sizeof k);
    if (!ok)
        return KO_FAIL(KO_SM9_H_RANGE);
    G1Encode(ppube, p);
    return KO_SM9_OK;
}

// Signing keys are in G1 and their master public key in G2; encryption keys are the other way
// round. Only the low byte of hid enters the hash, so 0x101 gives the same key as 0x01.
extern "C" u32 SM9_GenUserSignKey(u32 hid, const u8 ks[32], const char *id, u32 idLen, u8 dsa[64])
{
    u8 t2[32];
    KO_TRY(UserKeyScalar(ks, id, idLen, (u8)hid, t2));
    G1Aff d;
    const bool ok = G1Mul(d, G1Generator(), t2);
    // t2 is enough to rebuild the user key, so it is wiped before the result of the multiplication
    // is looked at.
    OPENSSL_cleanse(t2, sizeof t2);
    if (!ok)
        return KO_FAIL(KO_SM9_H_RANGE);
    G1Encode(dsa, d);
    return KO_SM9_OK;
}

// The result is [t2]P2 in G2, so that it can be paired with C1 or with an exchange point from G1.
// The key matches only those encryptions that use the same identity and hid.
extern "C" u32 SM9_GenUserEncKey(u32 hid, const u8 ke[32], const char *id, u32 idLen, u8 deb[128])
{
    u8 t2[32];
    KO_TRY(UserKeyScalar(ke, id, idLen, (u8)hid, t2));
    G2Aff d;
    const bool ok = G2Mul(d, G2Generator(), t2);
    OPENSSL_cleanse(t2, sizeof t2);
    if (!ok)
        return KO_FAIL(KO_SM9_H_RANGE);
    G2Encode(deb, d);
    return KO_SM9_OK;
}

/* w = g^r with g = e(P1, Ppub-s). Under a key not seen lately, w comes as
 * e([r]P1, Ppub-s), the same value by bilinearity, for one pairing instead
 * of a pairing and a power; that pairing value is tested as g would be. A
 * key seen before gets g computed and kept, and later calls only raise it
 * to r. */
extern "C" u32 SM9_Sign(const u8 ppubs[128], const u8 dsa[64], const u8 *msg, u32 msgLen, u8 h[32],
                        u8 s[64])
{
    Fp12 g, w;
    G2Aff pub;
    const CacheState state = CacheLookup(ppubs, 128, g);
    // A second signature under a key computes g and stores it; from the third on the lookup above
    // usually returns it. The public key is decoded here only for a new key, since the other two
    // states use g and not the point.
    if (state == kKeySeen)
        KO_TRY(SignMasterPairing(ppubs, g));
    else if (state == kKeyNew)
        KO_TRY(DecodeG2Key(pub, ppubs));
    G1Aff key;
    KO_TRY(DecodeG1Key(key, dsa));
    u8 r[32], hh[32], l[32], wEnc[384];
    KO_TRY(DrawScalar(r));
    u32 rv = KO_SM9_OK;
    if (state == kKeyNew) {
        G1Aff rp;
        if (G1Mul(rp, G1Generator(), r))
            rv = PairChecked(w, rp, pub);
        else
            fp12_one(w); /* r = 0: e(O, Q) = 1 */
        OPENSSL_cleanse(&rp, sizeof rp);
        if (rv == KO_SM9_OK)
            rv = MemberChecked(w);
        // The mark is set only after the key has been decoded and its pairing value tested,
        // because DecodeSignKey takes any entry as proof of an earlier check.
        if (rv == KO_SM9_OK)
            CachePut(ppubs, 128, nullptr);
    } else {
        GtPow(w, g, r);
    }
    if (rv == KO_SM9_OK) {
        GtEncode(wEnc, w);
        rv = SM9_H2(msg, msgLen, wEnc, hh);
    }
    // l = (r - h) mod N. Whoever learns r or l can work out the signing key from h and S, so both
    // are wiped before the function returns, also on failure.
    if (rv == KO_SM9_OK)
        rv = SubModN(r, hh, l);
    OPENSSL_cleanse(r, sizeof r);
    // l = 0 would make S the point at infinity. That happens only when r equals h, and it is
    // reported as an error instead of drawing a new r, so the caller may simply sign again.
    if (rv == KO_SM9_OK && IsZero(l, 32))
        rv = KO_FAIL(KO_SM9_L_ZERO);
    G1Aff sp;
    if (rv == KO_SM9_OK && !G1Mul(sp, key, l))
        rv = KO_FAIL(KO_SM9_L_ZERO);
    OPENSSL_cleanse(l, sizeof l);
    if (rv != KO_SM9_OK)
        return rv;
    // h and s are written only after every step has succeeded, so a failed call leaves the
    // caller's buffers untouched.
    memcpy(h, hh, 32);
    G1Encode(s, sp);
    return KO_SM9_OK;
}

/* P = [H1(ID || hid)]P2 + Ppub-s */
static u32 VerifyPoint(u32 hid, const u8 ppubs[128], const char *id, u32 idLen, G2Aff &sum)
{
    // A master key already in the cache is read without a new subgroup check. The sum depends only
    // on hid, master key and identity, which is why SM9_VerifyPre can hand it out for repeated
    // use.
    G2Aff pub, t;
    KO_TRY(DecodeSignKey(pub, ppubs));
    u8 h1[32];
    KO_TRY(SM9_H1(id, idLen, (u8)hid, h1));
    if (!G2Mul(t, G2Generator(), h1) || !G2Add(sum, t, pub))
        return KO_FAIL(KO_SM9_BAD_G2_POINT);
    return KO_SM9_OK;
}

/* The checks on h and S, in that order. */
static u32 CheckSignature(const u8 h[32], const u8 s[64], G1Aff &sp)
{
    if (!InRange(h))
        return KO_FAIL(KO_SM9_H_RANGE);
    if (!G1Decode(sp, s))
        return KO_FAIL(KO_SM9_S_NOT_IN_G1);
    return KO_SM9_OK;
}

/* h = H2(M || w), w = e(S, P) * e(P1, Ppub-s)^h, with S and P points of
 * their groups. */
static u32 VerifyPoints(const u8 ppubs[128], const G1Aff &sp, const G2Aff &pp, const u8 *msg,
                        u32 msgLen, const u8 h[32])
{
    // With S = [r - h]dsA, e(S, P) is g^(r-h), and multiplying by g^h gives back the signer's w =
    // g^r. For r = 5 and h = 2 that is g^3 * g^2 = g^5. A different message or identity changes w
    // or its hash, and h2 no longer equals h.
    Fp12 g, u, t, w;
    KO_TRY(SignMasterPairing(ppubs, g));
    KO_TRY(PairChecked(u, sp, pp));
    KO_TRY(MemberChecked(u));
    // h is part of the public signature, so this power goes through GtPowPublic and not through
    // the GtPow used for secret scalars.
    GtPowPublic(t, g, h);
    fp12_mul(w, u, t);
    u8 wEnc[384], h2[32];
    GtEncode(wEnc, w);
    KO_TRY(SM9_H2(msg, msgLen, wEnc, h2));
    if (CRYPTO_memcmp(h2, h, 32) != 0)
        return KO_FAIL(KO_SM9_VERIFY_FAILED);
    return KO_SM9_OK;
}

// Computes the per-signer point once, for SM9_Verify2 to use on many signatures. hid and the
// identity are bound into p, so SM9_Verify2 takes neither: the caller must keep p together with
// the signer it stands for.
extern "C" u32 SM9_VerifyPre(u32 hid, const u8 ppubs[128], const char *id, u32 idLen, u8 p[128])
{
    G2Aff sum;
    KO_TRY(VerifyPoint(hid, ppubs, id, idLen, sum));
    G2Encode(p, sum);
    return KO_SM9_OK;
}

extern "C" u32 SM9_Verify2(const u8 ppubs[128], const u8 p[128], const u8 *msg, u32 msgLen,
                           const u8 h[32], const u8 s[64])
{
    // The range and curve tests on h and S come first, so a malformed signature is refused before
    // p is decoded or any pairing is computed.
    G1Aff sp;
    KO_TRY(CheckSignature(h, s, sp));
    G2Aff pp;
    KO_TRY(DecodeG2Key(pp, p));
    return VerifyPoints(ppubs, sp, pp, msg, msgLen, h);
}

/* P comes from our own sum of two points of G2, so it skips the subgroup
 * test that a P handed in from outside gets. */
extern "C" u32 SM9_Verify(u32 hid, const u8 ppubs[128], const char *id, u32 idLen, const u8 *msg,
                          u32 msgLen, const u8 h[32], const u8 s[64])
{
    G2Aff pp;
    KO_TRY(VerifyPoint(hid, ppubs, id, idLen, pp));
    G1Aff sp;
    KO_TRY(CheckSignature(h, s, sp));
    return VerifyPoints(ppubs, sp, pp, msg, msgLen, h);
}

/* C1 = [r]QB and w = e(Ppub-e, P2)^r, shared by encryption and encapsulation. */
static u32 EncapsulatePoint(u32 hid, const u8 ppube[64], const char *id, u32 idLen, u8 c1[64],
                            u8 wEnc[384])
{
    G1Aff pub, qb, c;
    Fp12 g, w;
    // The cached g saves the pairing, but QB still needs the point itself, hence the separate
    // decode of ppube afterwards.
    KO_TRY(EncMasterPairing(ppube, g));
    KO_TRY(DecodeG1Key(pub, ppube));
    KO_TRY(UserPoint(qb, id, idLen, (u8)hid, pub));
    u8 r[32];
    KO_TRY(DrawScalar(r));
    u32 rv = KO_SM9_OK;
    if (!G1Mul(c, qb, r))
        rv = KO_FAIL(KO_SM9_POINT_NOT_G1);
    // Both outputs are written only on success. wEnc is the shared secret from which the keys are
    // derived, while c1 is sent in the open.
    if (rv == KO_SM9_OK) {
        GtPow(w, g, r);
        GtEncode(wEnc, w);
        G1Encode(c1, c);
    }
    OPENSSL_cleanse(r, sizeof r);
    return rv;
}

// Layout is C1 at 0, w at 64 and the identity at 448. Both sides must build it from the same
// bytes. The result contains the secret w, so the caller wipes it after the KDF.
static Bytes KdfInput(const u8 c1[64], const u8 wEnc[384], const char *id, u32 idLen)
{
    Bytes z(64 + 384 + idLen);
    memcpy(z.data(), c1, 64);
    memcpy(z.data() + 64, wEnc, 384);
    if (idLen)
        memcpy(z.data() + 448, id, idLen);
    return z;
}

// Stream mode keeps the length; block mode always adds 1 to 16 bytes. 20 bytes become 32, 16 also
// become 32, and an empty message becomes 16.
static u32 C2Length(i32 msgLen, i32 encType)
{
    return encType == 0 ? (u32)msgLen : ((u32)msgLen / 16 + 1) * 16;
}

extern "C" u32 SM9_Enc(u32 hid, const u8 ppube[64], const char *id, u32 idLen, const u8 *msg,
                       i32 msgLen, i32 encType, i32 mode, const u8 *iv, i32 k1Len, i32 k2Len, u8 *c,
                       i32 *cLen)
{
    // The upper limits keep the later sums in range: a message of at most 0x10000000 bytes plus
    // padding and the 96-byte header still fits an i32.
    if (msgLen < 0 || k2Len < 0 || msgLen > 0x10000000 || k2Len > 0x10000)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    // Output is C1 (64), MAC (32), C2. With c null only the size is reported: 20 bytes give 116 in
    // stream mode and 128 in block mode. *cLen is not read as a capacity, so c must have room for
    // the reported size.
    const u32 c2Len = C2Length(msgLen, encType);
    if (c == nullptr) {
        *cLen = (i32)(c2Len + 96);
        return KO_SM9_OK;
    }
    // Stream mode takes its key length from the message and ignores k1Len, so an empty message
    // would leave no key. Block mode allows an empty message but insists on a 16-byte key.
    if (encType == 0 ? msgLen == 0 : k1Len != 16)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    u8 c1[64], wEnc[384];
    KO_TRY(EncapsulatePoint(hid, ppube, id, idLen, c1, wEnc));
    Bytes z = KdfInput(c1, wEnc, id, idLen);
    // One KDF output is split into the encryption key and then the MAC key. For 20 bytes in stream
    // mode with k2Len = 32, k has 52 bytes: 0 to 19 are XORed with the message and 20 to 51 key
    // the MAC.
    const u32 k1 = encType == 0 ? (u32)msgLen : 16;
    Bytes k(k1 + (u32)k2Len);
    SM3_KDF(z.data(), (u32)z.size(), (u32)k.size(), k.data());
    OPENSSL_cleanse(z.data(), z.size());
    // An all-zero K1 would leave a stream-mode message unencrypted in C2. It is reported as an
    // error rather than retried with a new r.
    if (AllZero(k.data(), k1)) {
        OPENSSL_cleanse(k.data(), k.size());
        return KO_FAIL(KO_SM9_KEY_ZERO);
    }
    Bytes c2(c2Len);
    if (encType == 0) {
        for (u32 i = 0; i < c2Len; ++i)
            c2[i] = msg[i] ^ k[i];
    } else {
        /* PKCS#7 padding: every byte of the message is carried */
        Bytes padded(c2Len, (u8)(c2Len - (u32)msgLen));
        if (msgLen)
            memcpy(padded.data(), msg, (size_t)msgLen);
        // A null iv stands for 16 zero bytes. The iv is not part of the output, so the receiver
        // must be given the same one.
        const u8 zeroIv[16] = {0};
        u64 outLen = 0;
        const u32 ok = mrSM4EncDec(k.data(), iv ? iv : zeroIv, padded.data(), c2Len, c2.data(),
                                   &outLen, mode != 0, 0);
        OPENSSL_cleanse(padded.data(), padded.size());
        if (!ok) {
            OPENSSL_cleanse(k.data(), k.size());
            return KO_FAIL(KO_SM9_NO_MEMORY);
        }
    }
    u8 mac[32];
    EncMac(encType != 0 && mode != 0, k.data() + k1, (u32)k2Len, c2.data(), c2Len, mac);
    OPENSSL_cleanse(k.data(), k.size());
    // c is first written here, after the last step that can fail, so an error leaves it untouched.
    memcpy(c, c1, 64);
    memcpy(c + 64, mac, 32);
    if (c2Len)
        memcpy(c + 96, c2.data(), c2Len);
    *cLen = (i32)(c2Len + 96);
    return KO_SM9_OK;
}

extern "C" u32 SM9_Dec(const u8 deb[128], const char *id, u32 idLen, const u8 *c, i32 cLen,
                       i32 encType, i32 mode, const u8 *iv, i32 k1Len, i32 k2Len, u8 *m, i32 *mLen)
{
    // Two length checks with different codes: below 64 bytes there is not even a whole C1, and
    // from 64 to 95 the MAC is incomplete. After both, cLen - 96 cannot go below zero.
    if (cLen < 64 || c == nullptr)
        return KO_FAIL(KO_SM9_C1_NOT_IN_G1);
    if (cLen < 96 || k2Len < 0 || k2Len > 0x10000)
        return KO_FAIL(KO_SM9_MAC_MISMATCH);
    const u32 c2Len = (u32)cLen - 96;
    // In block mode this is an upper bound, since the padding is not known before decryption: 32
    // bytes are reported for what may be a 20-byte message. m needs the full c2Len only in stream
    // mode; block mode writes just the unpadded part.
    if (m == nullptr) {
        *mLen = (i32)c2Len;
        return KO_SM9_OK;
    }
    G1Aff c1;
    if (!G1Decode(c1, c))
        return KO_FAIL(KO_SM9_C1_NOT_IN_G1);
    if (encType == 0 ? c2Len == 0 : k1Len != 16)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    if (encType != 0 && (c2Len == 0 || c2Len % 16 != 0))
        return KO_FAIL(KO_SM9_MAC_MISMATCH);
    G2Aff key;
    KO_TRY(DecodeG2Key(key, deb));
    // C1 = [r]QB paired with the user key gives e(Ppub-e, P2)^r, the same w the sender raised from
    // g. With a wrong key or identity the derived K2 differs and the MAC check fails.
    Fp12 w;
    KO_TRY(PairChecked(w, c1, key));
    KO_TRY(MemberChecked(w));
    u8 wEnc[384];
    GtEncode(wEnc, w);
    Bytes z = KdfInput(c, wEnc, id, idLen);
    const u32 k1 = encType == 0 ? c2Len : 16;
    Bytes k(k1 + (u32)k2Len);
    SM3_KDF(z.data(), (u32)z.size(), (u32)k.size(), k.data());
    OPENSSL_cleanse(z.data(), z.size());
    OPENSSL_cleanse(wEnc, sizeof wEnc);
    if (AllZero(k.data(), k1)) {
        OPENSSL_cleanse(k.data(), k.size());
        return KO_FAIL(KO_SM9_KEY_ZERO);
    }
    const u8 *c2 = c + 96;
    u8 mac[32];
    EncMac(encType != 0 && mode != 0, k.data() + k1, (u32)k2Len, c2, c2Len, mac);
    /* nothing reaches the caller before the MAC matches */
    if (CRYPTO_memcmp(mac, c + 64, 32) != 0) {
        OPENSSL_cleanse(k.data(), k.size());
        return KO_FAIL(KO_SM9_MAC_MISMATCH);
    }
    if (encType == 0) {
        for (u32 i = 0; i < c2Len; ++i)
            m[i] = c2[i] ^ k[i];
        *mLen = (i32)c2Len;
        OPENSSL_cleanse(k.data(), k.size());
        return KO_SM9_OK;
    }
    // Decryption goes to a private buffer first, so the padding can be checked before any byte is
    // copied to m.
    Bytes plain(c2Len);
    const u8 zeroIv[16] = {0};
    u64 outLen = 0;
    const u32 ok =
        mrSM4EncDec(k.data(), iv ? iv : zeroIv, c2, c2Len, plain.data(), &outLen, mode != 0, 1);
    OPENSSL_cleanse(k.data(), k.size());
    u32 rv = KO_SM9_OK;
    // c2Len is a nonzero multiple of 16 here, so the last byte exists. A pad value of at most 16
    // also keeps both the loop below and c2Len - pad from running below zero. With c2Len = 32 and
    // pad = 12, bytes 20 to 31 must all be 12 and 20 bytes are returned.
    const u32 pad = plain[c2Len - 1];
    if (!ok)
        rv = KO_FAIL(KO_SM9_NO_MEMORY);
    else if (pad == 0 || pad > 16)
        rv = KO_FAIL(KO_SM9_MAC_MISMATCH);
    for (u32 i = 0; rv == KO_SM9_OK && i < pad; ++i)
        if (plain[c2Len - 1 - i] != pad)
            rv = KO_FAIL(KO_SM9_MAC_MISMATCH);
    if (rv == KO_SM9_OK) {
        memcpy(m, plain.data(), c2Len - pad);
        *mLen = (i32)(c2Len - pad);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rv;
}

extern "C" u32 SM9_KeyEncap(u32 hid, const u8 ppube[64], const char *id, u32 idLen, i32 klen,
                            u8 cOut[64], u8 *k)
{
    // Refused before any work: a length of zero leaves no key, and a negative one would turn into
    // a huge size in the cast to u32.
    if (klen <= 0)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    u8 c1[64], wEnc[384];
    KO_TRY(EncapsulatePoint(hid, ppube, id, idLen, c1, wEnc));
    Bytes z = KdfInput(c1, wEnc, id, idLen);
    // The key is derived straight into the caller's buffer. If it comes out all zero the call
    // fails and cOut is not written, so k is valid only together with KO_SM9_OK.
    SM3_KDF(z.data(), (u32)z.size(), (u32)klen, k);
    OPENSSL_cleanse(z.data(), z.size());
    if (AllZero(k, (size_t)klen))
        return KO_FAIL(KO_SM9_KEY_ZERO);
    memcpy(cOut, c1, 64);
    return KO_SM9_OK;
}

// Rebuilds the w of SM9_KeyEncap by pairing the received point with the user key. There is no MAC
// here, so a wrong identity or key still returns KO_SM9_OK with a different k; a mismatch shows
// only when the key is used.
extern "C" u32 SM9_KeyDecap(const char *id, u32 idLen, const u8 deb[128], const u8 cIn[64],
                            i32 klen, u8 *k)
{
    G1Aff c;
    if (!G1Decode(c, cIn))
        return KO_FAIL(KO_SM9_POINT_NOT_G1);
    if (klen <= 0)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    G2Aff key;
    KO_TRY(DecodeG2Key(key, deb));
    Fp12 w;
    KO_TRY(PairChecked(w, c, key));
    KO_TRY(MemberChecked(w));
    u8 wEnc[384];
    GtEncode(wEnc, w);
    Bytes z = KdfInput(cIn, wEnc, id, idLen);
    SM3_KDF(z.data(), (u32)z.size(), (u32)klen, k);
    OPENSSL_cleanse(z.data(), z.size());
    if (AllZero(k, (size_t)klen))
        return KO_FAIL(KO_SM9_KEY_ZERO);
    return KO_SM9_OK;
}

// First step of the initiator: RA = [ra]QB for the responder's identity. An all-zero ra is
// replaced by a random scalar and written back; the caller must keep it secret and hand the same
// value to SM9_KeyEx_A2.
extern "C" u32 SM9_KeyEx_A1(u32 hid, const u8 ppube[64], const char *idb, u32 idbLen, u8 ra[32],
                            u8 RA[64])
{
    G1Aff pub, qb, R;
    KO_TRY(DecodeG1Key(pub, ppube));
    KO_TRY(UserPoint(qb, idb, idbLen, (u8)hid, pub));
    if (IsZero(ra, 32))
        KO_TRY(DrawScalar(ra));
    u8 r[32];
    KO_TRY(ReduceScalar(ra, r));
    const bool ok = G1Mul(R, qb, r);
    OPENSSL_cleanse(r, sizeof r);
    if (!ok)
        return KO_FAIL(KO_SM9_POINT_NOT_G1);
    G1Encode(RA, R);
    return KO_SM9_OK;
}

// The responder's whole computation: it answers with RB and SB, derives its key and returns g1 to
// g3, which SM9_KeyEx_B2 needs to check SA. The key is not confirmed by the other side until that
// check has passed.
extern "C" u32 SM9_KeyEx_B1(u32 hid, const u8 ppube[64], const char *ida, u32 idaLen,
                            const u8 RA[64], const char *idb, u32 idbLen, const u8 deb[128],
                            i32 klen, u8 rb[32], u8 RB[64], u8 SB[32], u8 g1[384], u8 g2[384],
                            u8 g3[384], u8 *skb)
{
    if (klen < 0)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    G1Aff pub, qa, R, ra;
    G2Aff key;
    KO_TRY(DecodeG1Key(pub, ppube));
    KO_TRY(DecodeG2Key(key, deb));
    KO_TRY(UserPoint(qa, ida, idaLen, (u8)hid, pub));
    if (IsZero(rb, 32))
        KO_TRY(DrawScalar(rb));
    u8 r[32];
    KO_TRY(ReduceScalar(rb, r));
    // The transcript uses this local encoding of RB. The caller's RB is filled before RA is
    // decoded, so it may have been written even though the call fails.
    u8 rbEnc[64];
    u32 rv = KO_SM9_OK;
    if (!G1Mul(R, qa, r))
        rv = KO_FAIL(KO_SM9_POINT_NOT_G1);
    if (rv == KO_SM9_OK) {
        G1Encode(rbEnc, R);
        memcpy(RB, rbEnc, 64);
        if (!G1Decode(ra, RA))
            rv = KO_FAIL(KO_SM9_POINT_NOT_G1);
    }
    // e1 = e(RA, deB) equals g^rA, e2 = g^rB and e3 = e1^rB = g^(rA*rB), where g = e(Ppub-e, P2).
    // The initiator reaches the same three values from its own secrets. From here on rv carries
    // the first error, so that r is wiped on a single path.
    Fp12 e1, e0, e2, e3;
    if (rv == KO_SM9_OK)
        rv = PairChecked(e1, ra, key);
    if (rv == KO_SM9_OK)
        rv = EncMasterPairing(ppube, e0);
    if (rv == KO_SM9_OK)
        rv = MemberChecked(e1);
    if (rv == KO_SM9_OK) {
        GtPow(e2, e0, r);
        GtPow(e3, e1, r);
    }
    OPENSSL_cleanse(r, sizeof r);
    if (rv != KO_SM9_OK)
        return rv;
    u8 b1[384], b2[384], b3[384];
    GtEncode(b1, e1);
    GtEncode(b2, e2);
    GtEncode(b3, e3);
    const KeyExParts parts = {ida, idaLen, idb, idbLen, RA, rbEnc, b1, b2, b3};
    KeyExKdf(parts, (u32)klen, skb);
    KeyExHash(0x82, parts, SB);
    // These values are the secret input of the KDF. The local copies are wiped, but the caller's
    // must be kept private until SM9_KeyEx_B2 has run and cleared afterwards.
    memcpy(g1, b1, 384);
    memcpy(g2, b2, 384);
    memcpy(g3, b3, 384);
    OPENSSL_cleanse(b1, sizeof b1);
    OPENSSL_cleanse(b2, sizeof b2);
    OPENSSL_cleanse(b3, sizeof b3);
    return KO_SM9_OK;
}

// The initiator's second step. ra and RA must be the pair from SM9_KeyEx_A1: RA enters just the
// hashes here and is not recomputed from ra, so a mismatched pair shows up as an SB mismatch.
extern "C" u32 SM9_KeyEx_A2(const u8 ppube[64], const char *ida, u32 idaLen, const u8 dea[128],
                            const u8 ra[32], const u8 RA[64], const char *idb, u32 idbLen,
                            const u8 RB[64], const u8 SB[32], i32 klen, u8 *ska, u8 SA[32])
{
    G1Aff rb, pub;
    if (!G1Decode(rb, RB))
        return KO_FAIL(KO_SM9_POINT_NOT_G1);
    if (klen < 0)
        return KO_FAIL(KO_SM9_KEY_ZERO);
    G2Aff key;
    KO_TRY(DecodeG1Key(pub, ppube));
    KO_TRY(DecodeG2Key(key, dea));
    u8 r[32];
    KO_TRY(ReduceScalar(ra, r));
    // Mirror image of the responder: e1 = g^rA comes from the initiator's own scalar, e2 = e(RB,
    // deA) = g^rB from the received point, and e3 = e2^rA. The numbering follows the transcript
    // and not the order of computation, so both sides hash the same sequence.
    Fp12 e0, e2, e1, e3;
    u32 rv = EncMasterPairing(ppube, e0);
    if (rv == KO_SM9_OK)
        rv = PairChecked(e2, rb, key);
    if (rv == KO_SM9_OK)
        rv = MemberChecked(e2);
    if (rv == KO_SM9_OK) {
        GtPow(e1, e0, r);
        GtPow(e3, e2, r);
    }
    OPENSSL_cleanse(r, sizeof r);
    if (rv != KO_SM9_OK)
        return rv;
    u8 b1[384], b2[384], b3[384], s1[32];
    GtEncode(b1, e1);
    GtEncode(b2, e2);
    GtEncode(b3, e3);
    const KeyExParts parts = {ida, idaLen, idb, idbLen, RA, RB, b1, b2, b3};
    // SB is checked before the key is derived, so on a mismatch neither ska nor SA is written and
    // the initiator sends no confirmation.
    KeyExHash(0x82, parts, s1);
    if (CRYPTO_memcmp(s1, SB, 32) != 0)
        rv = KO_FAIL(KO_SM9_SB_MISMATCH);
    if (rv == KO_SM9_OK) {
        KeyExKdf(parts, (u32)klen, ska);
        KeyExHash(0x83, parts, SA);
    }
    OPENSSL_cleanse(b1, sizeof b1);
    OPENSSL_cleanse(b2, sizeof b2);
    OPENSSL_cleanse(b3, sizeof b3);
    return rv;
}

// The responder's last step recomputes SA from the values kept from SM9_KeyEx_B1, using hashes
// alone. It returns no key: skb was already delivered by SM9_KeyEx_B1 and should go into use only
// once this call succeeds.
extern "C" u32 SM9_KeyEx_B2(const char *ida, u32 idaLen, const char *idb, u32 idbLen,
                            const u8 g1[384], const u8 g2[384], const u8 g3[384], const u8 RA[64],
                            const u8 RB[64], const u8 SA[32])
{
    const KeyExParts parts = {ida, idaLen, idb, idbLen, RA, RB, g1, g2, g3};
    u8 s2[32];
    KeyExHash(0x83, parts, s2);
    if (CRYPTO_memcmp(s2, SA, 32) != 0)
        return KO_FAIL(KO_SM9_SA_MISMATCH);
    return KO_SM9_OK;
}

/* ---- exported functions ---- */

#define SM9_GUARD(body) ko::GuardOr(KO_SM9_NO_MEMORY, __FILE__, __LINE__, [&]() -> u32 body)

// Empties the cache before the self-test, so it can be called again at any time; later calls
// recompute the pairing values they need.
extern "C" KO_API u32 KoSm9Init(void)
{
    SM9_Free();
    return SM9_GUARD({ return SM9_Init(); });
}

extern "C" KO_API u32 KoSm9Release(void)
{
    SM9_Free();
    return KO_SM9_OK;
}

extern "C" KO_API u32 KoSM9GenMasterSignKey(u8 ks[32], u8 ppubs[128])
{
    return SM9_GUARD({ return SM9_GenMasterSignKey(ks, ppubs); });
}

extern "C" KO_API u32 KoSM9GenUserSignKey(u32 hid, const u8 ks[32], const char *ida, u8 dsa[64])
{
    return SM9_GUARD({ return SM9_GenUserSignKey(hid, ks, ida, IdLen(ida), dsa); });
}

extern "C" KO_API u32 KoSM9GenMasterEncKey(u8 ke[32], u8 ppube[64])
{
    return SM9_GUARD({ return SM9_GenMasterEncKey(ke, ppube); });
}

extern "C" KO_API u32 KoSM9GenUserEncKey(u32 hid, const u8 ke[32], const char *idb, u8 deb[128])
{
    return SM9_GUARD({ return SM9_GenUserEncKey(hid, ke, idb, IdLen(idb), deb); });
}

extern "C" KO_API u32 KoSM9Sign(const u8 ppubs[128], const u8 dsa[64], const u8 *msg, i32 msgLen,
                                u8 h[32], u8 s[64])
{
    // The check must come before the cast: -1 would become 4294967295 as u32 and the hash would
    // read far past the message.
    if (msgLen < 0)
        return KO_FAIL(KO_SM9_NO_MEMORY);
    // The hash helpers allocate vectors, which can throw. The body therefore runs as a lambda
    // inside the guard, which is given KO_SM9_NO_MEMORY as its fallback result.
    return SM9_GUARD({ return SM9_Sign(ppubs, dsa, msg, (u32)msgLen, h, s); });
}

extern "C" KO_API u32 KoSM9VerifyPre(u32 hid, const u8 ppubs[128], const char *ida, u8 p[128])
{
    return SM9_GUARD({ return SM9_VerifyPre(hid, ppubs, ida, IdLen(ida), p); });
}

extern "C" KO_API u32 KoSM9Verify2(const u8 ppubs[128], const u8 p[128], const u8 *msg, i32 msgLen,
                                   const u8 h[32], const u8 s[64])
{
    if (msgLen < 0)
        return KO_FAIL(KO_SM9_VERIFY_FAILED);
    return SM9_GUARD({ return SM9_Verify2(ppubs, p, msg, (u32)msgLen, h, s); });
}

extern "C" KO_API u32 KoSM9Verify(u32 hid, const u8 ppubs[128], const char *ida, const u8 *msg,
                                  i32 msgLen, const u8 h[32], const u8 s[64])
{
    if (msgLen < 0)
        return KO_FAIL(KO_SM9_VERIFY_FAILED);
    return SM9_GUARD({ return SM9_Verify(hid, ppubs, ida, IdLen(ida), msg, (u32)msgLen, h, s); });
}

extern "C" KO_API u32 KoSM9Enc(u32 hid, const u8 ppube[64], const char *idb, const u8 *msg,
                               i32 msgLen, i32 encType, i32 mode, const u8 *iv, i32 k1Len,
                               i32 k2Len, u8 *c, i32 *cLen)
{
    // No length test is needed at this level: SM9_Enc takes signed lengths and refuses negative
    // ones itself, as SM9_Dec does for cLen and k2Len.
    return SM9_GUARD({
        return SM9_Enc(hid, ppube, idb, IdLen(idb), msg, msgLen, encType, mode, iv, k1Len, k2Len, c,
                       cLen);
    });
}

extern "C" KO_API u32 KoSM9Dec(const u8 deb[128], const char *idb, const u8 *c, i32 cLen,
                               i32 encType, i32 mode, const u8 *iv, i32 k1Len, i32 k2Len, u8 *m,
                               i32 *mLen)
{
    return SM9_GUARD({
        return SM9_Dec(deb, idb, IdLen(idb), c, cLen, encType, mode, iv, k1Len, k2Len, m, mLen);
    });
}

extern "C" KO_API u32 KoSM9KeyEncap(u32 hid, const u8 ppube[64], const char *idb, i32 klen,
                                    u8 c[64], u8 *k)
{
    return SM9_GUARD({ return SM9_KeyEncap(hid, ppube, idb, IdLen(idb), klen, c, k); });
}

extern "C" KO_API u32 KoSM9KeyDecap(const char *idb, const u8 deb[128], const u8 c[64], i32 klen,
                                    u8 *k)
{
    return SM9_GUARD({ return SM9_KeyDecap(idb, IdLen(idb), deb, c, klen, k); });
}

extern "C" KO_API u32 KoSM9KeyExA1(u32 hid, const u8 ppube[64], const char *idb, u8 ra[32],
                                   u8 RA[64])
{
    return SM9_GUARD({ return SM9_KeyEx_A1(hid, ppube, idb, IdLen(idb), ra, RA); });
}

extern "C" KO_API u32 KoSM9KeyExB1(u32 hid, const u8 ppube[64], const char *ida, const u8 RA[64],
                                   const char *idb, const u8 deb[128], i32 klen, u8 rb[32],
                                   u8 RB[64], u8 SB[32], u8 g1[384], u8 g2[384], u8 g3[384],
                                   u8 *skb)
{
    return SM9_GUARD({
        return SM9_KeyEx_B1(hid, ppube, ida, IdLen(ida), RA, idb, IdLen(idb), deb, klen, rb, RB, SB,
                            g1, g2, g3, skb);
    });
}

extern "C" KO_API u32 KoSM9KeyExA2(const u8 ppube[64], const char *ida, const u8 dea[128],
                                   const u8 ra[32], const u8 RA[64], const char *idb,
                                   const u8 RB[64], const u8 SB[32], i32 klen, u8 *ska, u8 SA[32])
{
    return SM9_GUARD({
        return SM9_KeyEx_A2(ppube, ida, IdLen(ida), dea, ra, RA, idb, IdLen(idb), RB, SB, klen, ska,
                            SA);
    });
}

extern "C" KO_API u32 KoSM9KeyExB2(const char *ida, const char *idb, const u8 g1[384],
                                   const u8 g2[384], const u8 g3[384], const u8 RA[64],
                                   const u8 RB[64], const u8 SA[32])
{
    return SM9_GUARD(
        { return SM9_KeyEx_B2(ida, IdLen(ida), idb, IdLen(idb), g1, g2, g3, RA, RB, SA); });
}
