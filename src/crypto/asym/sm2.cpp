// SM2 keys, signatures and the user-id digest Za on the SM2 curve.
#include <ko/sm2.h>

#include <ko/fork.h>
#include <ko/runtime.h>

#include <cstring>

#include "common/process_cache.h"
#include "ecc_internal.h"
#include "sm2_curve.h"

using namespace ko_asym;

namespace {

// Za of recently used SM2 public keys and user ids: a key signs and is
// verified again and again, and its Za, a public value, costs a point check
// and five SM3 blocks. A point found here has passed the check before.
constexpr u32 kZaIdMax = 32;
// 97 bytes at fixed places: the id length at 0, the id padded to 32 bytes from 1, X from 33 and Y
// from 65.
constexpr size_t kZaKeyLen = 1 + kZaIdMax + 64;
using ZaCache = RecentCache<kZaKeyLen, 32, 8>;

ko_crypto::ProcessCache<ZaCache> g_zas;

// A forked child starts this cache empty: a thread of the parent may have
// held its lock at the fork.
[[maybe_unused]] const bool g_zasForkHandled = ko::AtForkChild([] { ko::Renew(g_zas); });

ZaCache &Zas() { return g_zas.Get(); }

// The cache's key for an id and a point; false for an id too long to keep.
bool ZaKey(const u8 *userId, u32 userIdLen, const u8 *X, const u8 *Y, u8 key[kZaKeyLen])
{
    // A longer id gets no key, so its Za is computed afresh on each call.
    if (userIdLen > kZaIdMax)
        return false;
    // The bytes behind a short id must be the same every time, or stack leftovers would make equal
    // ids miss each other.
    memset(key, 0, kZaKeyLen);
    // The length keeps apart ids that the padding would make equal, such as "A" and "A" followed
    // by a zero byte.
    key[0] = (u8)userIdLen;
    if (userIdLen != 0)
        memcpy(key + 1, userId, userIdLen);
    memcpy(key + 1 + kZaIdMax, X, 32);
    memcpy(key + 1 + kZaIdMax + 32, Y, 32);
    return true;
}

// The fallback value false turns a failed lookup into a miss, and the caller then computes Za
// itself.
bool ZaCached(const u8 key[kZaKeyLen], u8 za[32])
{
    return ko::GuardOr(false, __FILE__, __LINE__, [&] { return Zas().Get(key, za); });
}

} // namespace

namespace ko_asym {

// Forms the digest e that is signed: SM3(Za, message) with the default user id, or plain
// SM3(message) when either coordinate is null. If Za fails, e is left unwritten.
u32 Sm2SignData(BlkEccCtxTag *ctx, const u8 *X, const u8 *Y, const u8 *message, u32 messageLen,
                u8 *e)
{
    BlkSm3CtxTag sm3;
    mrSm3_Init(&sm3);
    if (X != nullptr && Y != nullptr) {
        u8 za[32];
        // The id length is a literal here while KoSm2GetZa measures the same string; both must
        // agree, or the two paths give different Za values.
        u32 rv = mrSM2GetZa(ctx, (const u8 *)KO_SM2_DEFAULT_USER_ID, 16, X, Y, za);
        if (rv != KO_R_OK)
            return rv;
        mrSm3_Update(&sm3, za, 32);
    }
    mrSm3_Update(&sm3, message, messageLen);
    mrSm3_Final(&sm3, e);
    return KO_R_OK;
}

} // namespace ko_asym

extern "C" {

KO_API u32 mrSM2GetZa(BlkEccCtxTag *ctx, const u8 *userId, u32 userIdLen, const u8 *X, const u8 *Y,
                      u8 *za)
{
    const u32 L = ModLen(ctx);
    // 8191 bytes make 65528 bits, which still fits; 8192 would make 65536 and wrap to 0.
    if (userIdLen > 0x1FFF)
        return KO_R_INVALID_ARG; // ENTL is a 16-bit count of bits
    u8 key[kZaKeyLen];
    // The cache key names no curve, so contexts that Sm2Own turns down must bypass the cache. It
    // is asked first because ZaKey reads 32 bytes from each coordinate.
    const bool keep = Sm2Own(ctx) && ZaKey(userId, userIdLen, X, Y, key);
    if (keep && ZaCached(key, za))
        return KO_R_OK;
    // This buffer and the rows of buf have room for coordinates of up to 256 bytes, which bounds
    // L.
    u8 XY[512];
    memcpy(XY, X, L);
    memcpy(XY + L, Y, L);
    u32 rv = KoEccPointCheck(ctx, XY, 2 * L);
    if (rv != KO_R_OK)
        return rv;
    const KoCurveData *c = ctx->curve;
    u8 buf[6][256];
    const BIGNUM *nums[] = {c->a, c->b, c->gx, c->gy};
    // Padding to L bytes keeps leading zeros; a shortened number would change the hash.
    for (int i = 0; i < 4; ++i)
        if (BN_bn2binpad(nums[i], buf[i], (int)L) < 0)
            return KO_R_BAD_DATA;
    // Big-endian bit count: a 16-byte id gives 128, stored as 00 80.
    const u8 entl[2] = {(u8)((userIdLen * 8) >> 8), (u8)(userIdLen * 8)};
    BlkSm3CtxTag sm3;
    mrSm3_Init(&sm3);
    mrSm3_Update(&sm3, entl, 2);
    if (userIdLen != 0)
        mrSm3_Update(&sm3, userId, userIdLen);
    // The hash order is fixed by the SM2 standard: bit count, id, a, b, the base point, then the
    // public key.
    for (int i = 0; i < 4; ++i)
        mrSm3_Update(&sm3, buf[i], L);
    mrSm3_Update(&sm3, XY, 2 * L);
    mrSm3_Final(&sm3, za);
    if (keep)
        ko::GuardOr(0, __FILE__, __LINE__, [&] {
            // Reached only after the point check and the full hash, which is what lets a hit skip
            // both. The guard's result is dropped: za is already complete, so a failed store costs
            // only a later recomputation.
            Zas().Put(key, za);
            return 0;
        });
    return KO_R_OK;
}

KO_API u32 KoSm2GetZa(const char *userId, const u8 *X, const u8 *Y, u8 *za)
{
    if (X == nullptr || Y == nullptr || za == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A null and an empty id both select the default one, so they share its cache entry.
    if (userId == nullptr || userId[0] == 0)
        userId = KO_SM2_DEFAULT_USER_ID;
    // A known key needs no curve context.
    u8 key[kZaKeyLen];
    if (ZaKey((const u8 *)userId, (u32)strlen(userId), X, Y, key) && ZaCached(key, za))
        return KO_R_OK;
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    // On a miss this call looks the key up once more, then checks the point, computes Za and
    // stores it for later calls.
    KO_TRY(mrSM2GetZa(ctx.get(), (const u8 *)userId, (u32)strlen(userId), X, Y, za));
    return KO_R_OK;
}

// Returns the digest length, 32, or 0 for any refusal or failure, not a KO_R code. Mode 1 puts Za
// under the default id in front of the data; any other mode hashes the data alone. Empty data is
// refused.
KO_API u32 KoSm3Hash(u32 mode, const BlkAsymKeyTag *key, const u8 *data, u32 length, u8 *digest)
{
    if (length == 0 || data == nullptr || digest == nullptr)
        return 0;
    BlkSm3CtxTag sm3;
    mrSm3_Init(&sm3);
    if (mode == 1) {
        if (key == nullptr || key->m_u4AlgId != KO_ASYM_SM2 || key->m_u4ModLen != 32)
            return 0;
        u8 za[32];
        if (KoSm2GetZa(nullptr, key->m_u1Sm2X, key->m_u1Sm2Y, za) != KO_R_OK)
            return 0;
        mrSm3_Update(&sm3, za, 32);
    }
    mrSm3_Update(&sm3, data, length);
    mrSm3_Final(&sm3, digest);
    return 32;
}

KO_API u32 KoSm2GenKey(u8 *d, u8 *X, u8 *Y)
{
    if (d == nullptr || X == nullptr || Y == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u8 XY[64];
    u32 rv = KoEccGenKey(ctx.get(), d, XY);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // X and Y are written only once the key pair has been made.
    memcpy(X, XY, 32);
    memcpy(Y, XY + 32, 32);
    return KO_R_OK;
}

KO_API u32 KoSm2ExportPubKey(const u8 *d, u8 *X, u8 *Y)
{
    if (d == nullptr || X == nullptr || Y == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u8 XY[64];
    u32 rv = KoEccGetPubKey(ctx.get(), d, XY);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    memcpy(X, XY, 32);
    memcpy(Y, XY + 32, 32);
    return KO_R_OK;
}

// Signs the digest e as given, without hashing; r and s stay unwritten on failure.
KO_API u32 KoSm2Sign(const u8 *d, const u8 *e, u8 *r, u8 *s)
{
    if (d == nullptr || e == nullptr || r == nullptr || s == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u8 rs[64];
    u32 rv = KoEccSign(ctx.get(), d, e, rs);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    memcpy(r, rs, 32);
    memcpy(s, rs + 32, 32);
    return KO_R_OK;
}

// e must be formed exactly as it was for signing, Za included if it was used there.
KO_API u32 KoSm2Verify(const u8 *X, const u8 *Y, const u8 *e, const u8 *r, const u8 *s)
{
    if (X == nullptr || Y == nullptr || e == nullptr || r == nullptr || s == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u8 XY[64], rs[64];
    memcpy(XY, X, 32);
    memcpy(XY + 32, Y, 32);
    memcpy(rs, r, 32);
    memcpy(rs + 32, s, 32);
    KO_TRY(KoEccVerify(ctx.get(), XY, e, rs));
    return KO_R_OK;
}

// Takes the whole message and leaves the SM3 hashing to KoEccSignMsg. rs needs room for 64 bytes:
// rsLen is only written, on success, and never read as a capacity.
KO_API u32 KoSm2SignMsg(const u8 *d, const u8 *message, u32 messageLen, u8 *rs, u32 *rsLen)
{
    if (d == nullptr || message == nullptr || messageLen == 0 || rs == nullptr || rsLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Sm2Ctx ctx;
    if (ctx.status() != KO_R_OK)
        return KO_FAIL(ctx.status());
    u32 rv = KoEccSignMsg(ctx.get(), d, KO_HASH_SM3, message, messageLen, rs);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *rsLen = 64;
    return KO_R_OK;
}

} // extern "C"

namespace ko_asym {

void Sm2ReleaseZas() { g_zas.Release(); }

} // namespace ko_asym

namespace ko {

// A null pointer counts as no point.
bool Sm2IsPoint(const u8 *XY) { return XY != nullptr && Sm2OnCurve(XY); }

} // namespace ko
