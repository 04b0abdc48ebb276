// SM2 key agreement (GM/T 0003 part 3) between a sponsor A and a responder
// B, without the optional confirmation hashes.
#include <ko/sm2.h>

#include <ko/runtime.h>
#include <ko/wipe.h>

#include <cstdlib>
#include <cstring>

#include "ecc_internal.h"

using namespace ko_asym;

namespace {

// The tag words are written into an agreement as the last step of a successful
// KoSm2AgtSponsorInit, and KoSm2AgtSponsorGenSKey refuses a block whose head or tail differs.
constexpr u32 kTagHead = 0x41475458; // bytes 58 54 47 41
constexpr u32 kTagTail = 0x54544741; // bytes 41 47 54 54

// What the sponsor keeps between its two steps: its own ZA and t = d + x̄ r mod n. With t stored,
// the ephemeral private key is no longer needed, so KoSm2AgtSponsorInit can clear it.
struct BlkSm2AgreementTag {
    u32 u4TagHead;
    u8 u1Za[32];
    u8 u1T[32];
    u32 u4TagTail;
};
// 4 + 32 + 32 + 4 = 72: the byte arrays end at offset 68, a multiple of 4, so no padding is put
// in.
static_assert(sizeof(BlkSm2AgreementTag) == 72, "agreement context size");
static_assert(offsetof(BlkSm2AgreementTag, u1Za) == 4, "u1Za");
static_assert(offsetof(BlkSm2AgreementTag, u1T) == 36, "u1T");
static_assert(offsetof(BlkSm2AgreementTag, u4TagTail) == 68, "u4TagTail");

// Null counts as "not an SM2 key", so callers may pass pointers on unchecked.
bool IsSm2Key(const BlkAsymKeyTag *k) { return k != nullptr && k->m_u4AlgId == KO_ASYM_SM2; }

// Null and "" both select the default ID. Both parties must end up with the same ID for each side,
// or their ZA and ZB, and so their keys, differ.
const char *IdOrDefault(const char *id)
{
    return id == nullptr || id[0] == 0 ? KO_SM2_DEFAULT_USER_ID : id;
}

// x̄ = 2^127 + (x mod 2^127) as a 32-byte scalar.
void XBar(const u8 *X, u8 out[32])
{
    // X is big-endian, so its low 128 bits are bytes 16 to 31 and bit 127 is the top bit of byte
    // 16. Setting that bit gives the same result whether or not it was set: a byte 16 of 0x12
    // becomes 0x92, and 0x92 stays 0x92.
    memset(out, 0, 16);
    memcpy(out + 16, X + 16, 16);
    out[16] |= 0x80;
}

void JoinXY(const BlkAsymKeyTag *k, u8 XY[64])
{
    memcpy(XY, k->m_u1Sm2X, 32);
    memcpy(XY + 32, k->m_u1Sm2Y, 32);
}

// t * (P + x̄(R) R) for the peer's static point P and ephemeral point R; the
// ephemeral point must be a valid point of the curve.
u32 SharedPoint(const u8 t[32], const BlkAsymKeyTag *peerStatic, const BlkAsymKeyTag *peerEphemeral,
                u8 out[64])
{
    Sm2Ctx sm2;
    u32 rv = sm2.status();
    if (rv != KO_R_OK)
        return rv;
    BlkEccCtxTag *ctx = sm2.get();
    u8 P[64], R[64], xbar[32], T[64];
    JoinXY(peerStatic, P);
    JoinXY(peerEphemeral, R);
    XBar(R, xbar);
    // R comes from the other party, so it is checked before any product is made with it. The
    // curve's cofactor is 1, which is why t is used without a further factor.
    rv = KoEccPointCheck(ctx, R, 64);
    if (rv == KO_R_OK)
        rv = KoEccPointMul(ctx, xbar, R, T);
    if (rv == KO_R_OK)
        rv = KoEccPointAdd(ctx, P, T, T);
    // A sum at infinity comes out as zeros, which the multiplication refuses.
    if (rv == KO_R_OK)
        rv = KoEccPointMul(ctx, t, T, out);
    return rv;
}

// key = KDF(x || y || ZA || ZB, keyLen).
u32 DeriveKey(const u8 V[64], const u8 za[32], const u8 zb[32], u32 keyLen, u8 *key)
{
    // A's hash goes before B's whichever side is calling; swapping them on one side would give the
    // parties different keys.
    u8 z[128];
    memcpy(z, V, 64);
    memcpy(z + 64, za, 32);
    memcpy(z + 96, zb, 32);
    // For keyLen 0 the KDF is skipped and the call succeeds with key untouched.
    u32 rv = keyLen == 0 ? 0 : mrSm3_KDF(z, sizeof z, 1, keyLen, key);
    ko::Wipe(z, sizeof z);
    return rv == 0 ? KO_R_OK : KO_R_NO_MEMORY;
}

// Takes d from the static key and both the public point and private scalar from the ephemeral
// pair, so that pair must still hold its private half.
u32 ComputeT(const u8 *d, const BlkAsymKeyTag *ephemeral, u8 t[32])
{
    BlkBnInstanceTag inst;
    u32 rv = mrBnInstanceInit(&inst, 64);
    if (rv != KO_R_OK)
        return rv;
    u8 XY[64];
    JoinXY(ephemeral, XY);
    rv = mrSM2AgtCalcT(&inst, d, XY, ephemeral->m_u1Sm2D, t);
    // An error recorded in the instance counts as a failure even when the call itself returned
    // KO_R_OK.
    if (rv == KO_R_OK && inst.u4Error != 0)
        rv = inst.u4Error;
    mrBnInstanceFinal(&inst);
    return rv;
}

} // namespace

extern "C" {

KO_API u32 mrSM2AgtCalcT(BlkBnInstanceTag *instance, const u8 *d, const u8 *ephemeralXY,
                         const u8 *r, u8 *t)
{
    // The SM2 order n.
    static const u8 kN[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                              0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
    u8 xbar[32], prod[32];
    XBar(ephemeralXY, xbar);
    // t = (d + x̄ r) mod n; the scalars go through Montgomery products.
    BN_CTX *bc = instance->pCtx;
    BnFrame f(bc);
    BIGNUM *n = f.get(), *bx = f.get(), *br = f.get(), *bd = f.get(), *bt = f.get();
    // Once one BN_CTX_get in a frame fails the later ones fail too, so testing the last covers all
    // five.
    if (bt == nullptr)
        return KO_R_NO_MEMORY;
    // r, d and t are secret; n and x̄ are public and need no flag.
    for (BIGNUM *b : {br, bd, bt})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    BN_bin2bn(kN, 32, n);
    BN_bin2bn(xbar, 32, bx);
    BN_bin2bn(r, 32, br);
    BN_bin2bn(d, 32, bd);
    MontPtr mont(BN_MONT_CTX_new());
    if (!mont || !BN_MONT_CTX_set(mont.get(), n, bc))
        return KO_R_NO_MEMORY;
    // Only r is converted: bt = r R, and the Montgomery product x̄ (r R) R^-1 is already the plain
    // x̄ r mod n. r and d are reduced first because BN_mod_add_quick needs both operands below n;
    // x̄ is below 2^128 and needs no reduction.
    if (!BN_nnmod(br, br, n, bc) || !BN_nnmod(bd, bd, n, bc) ||
        !BN_to_montgomery(bt, br, mont.get(), bc) ||
        !BN_mod_mul_montgomery(bt, bx, bt, mont.get(), bc) || !BN_mod_add_quick(bt, bt, bd, n))
        return KO_R_NO_MEMORY;
    // Padded to 32 bytes, so a small t keeps its leading zeros.
    BN_bn2binpad(bt, prod, 32);
    memcpy(t, prod, 32);
    ko::Wipe(prod, sizeof prod);
    return KO_R_OK;
}

KO_API u32 KoSm2AgtSponsorInit(const char *userIdA, const BlkAsymKeyTag *keyA,
                               BlkAsymKeyTag *ephemeralA, void **agreement)
{
    BlkSm2AgreementTag *agt =
        static_cast<BlkSm2AgreementTag *>(calloc(1, sizeof(BlkSm2AgreementTag)));
    if (agt == nullptr)
        return KO_FAIL(KO_R_NO_MEMORY);
    u32 rv = KO_R_OK;
    if (!IsSm2Key(keyA) || ephemeralA == nullptr || agreement == nullptr)
        rv = KO_R_INVALID_ARG;
    // From here on a failure leaves the caller's handle null.
    if (rv == KO_R_OK)
        *agreement = nullptr;
    if (rv == KO_R_OK)
        rv = KoSm2GetZa(IdOrDefault(userIdA), keyA->m_u1Sm2X, keyA->m_u1Sm2Y, agt->u1Za);
    if (rv == KO_R_OK) {
        // An algorithm ID of 0 asks for a fresh pair; an SM2 pair supplied by the caller is used
        // as it is, and other algorithms are refused.
        if (ephemeralA->m_u4AlgId == 0) {
            memset(ephemeralA, 0, sizeof *ephemeralA);
            ephemeralA->m_u4AlgId = KO_ASYM_SM2;
            ephemeralA->m_u4ModLen = 32;
            rv = KoAsymGenKeyPair(ephemeralA);
        } else if (ephemeralA->m_u4AlgId != KO_ASYM_SM2) {
            rv = KO_R_INVALID_ARG;
        }
    }
    if (rv == KO_R_OK)
        rv = ComputeT(keyA->m_u1Sm2D, ephemeralA, agt->u1T);
    if (rv != KO_R_OK) {
        ko::Wipe(agt, sizeof *agt);
        free(agt);
        return KO_FAIL(rv);
    }
    // t has taken the scalar's place. A pair supplied by the caller loses its private half too, so
    // only the public point remains to be sent to B.
    ko::Wipe(ephemeralA->m_u1Sm2D, sizeof ephemeralA->m_u1Sm2D);
    agt->u4TagHead = kTagHead;
    agt->u4TagTail = kTagTail;
    *agreement = agt;
    return KO_R_OK;
}

// The responder needs no stored agreement, since A's ephemeral point is already at hand. Both
// sides reach the same point: PA + x̄A RA = tA G, so V = tB tA G, and the sponsor's U = tA tB G.
KO_API u32 KoSm2AgtResponderGenSKey(const char *userIdA, const BlkAsymKeyTag *keyA,
                                    const BlkAsymKeyTag *ephemeralA, const char *userIdB,
                                    const BlkAsymKeyTag *keyB, u32 keyLen,
                                    BlkAsymKeyTag *ephemeralB, u8 *key)
{
    if (!IsSm2Key(keyA) || !IsSm2Key(ephemeralA) || !IsSm2Key(keyB) || ephemeralB == nullptr ||
        key == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Unlike the sponsor's, this ephemeral pair is made anew on each call; whatever the caller had
    // in it is discarded.
    memset(ephemeralB, 0, sizeof *ephemeralB);
    u8 za[32], zb[32], t[32], V[64];
    // These clear t and V on each return path below.
    ko::WipeOnExit wipeT(t, sizeof t), wipeV(V, sizeof V);
    u32 rv = KoSm2GetZa(IdOrDefault(userIdA), keyA->m_u1Sm2X, keyA->m_u1Sm2Y, za);
    if (rv == KO_R_OK)
        rv = KoSm2GetZa(IdOrDefault(userIdB), keyB->m_u1Sm2X, keyB->m_u1Sm2Y, zb);
    if (rv == KO_R_OK) {
        ephemeralB->m_u4AlgId = KO_ASYM_SM2;
        ephemeralB->m_u4ModLen = 32;
        rv = KoAsymGenKeyPair(ephemeralB);
    }
    if (rv == KO_R_OK)
        rv = ComputeT(keyB->m_u1Sm2D, ephemeralB, t);
    if (rv == KO_R_OK)
        rv = SharedPoint(t, keyA, ephemeralA, V);
    if (rv == KO_R_OK)
        rv = DeriveKey(V, za, zb, keyLen, key);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Reads the agreement without changing or freeing it; KoSm2AgtSponsorFinal must still be called
// afterwards, also when this fails.
KO_API u32 KoSm2AgtSponsorGenSKey(void *agreement, const char *userIdB, const BlkAsymKeyTag *keyB,
                                  const BlkAsymKeyTag *ephemeralB, u32 keyLen, u8 *key)
{
    BlkSm2AgreementTag *agt = static_cast<BlkSm2AgreementTag *>(agreement);
    // The null test has to come before the tags are read.
    if (agt == nullptr || agt->u4TagHead != kTagHead || agt->u4TagTail != kTagTail ||
        !IsSm2Key(keyB) || ephemeralB == nullptr || key == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 zb[32], U[64];
    ko::WipeOnExit wipeU(U, sizeof U);
    u32 rv = KoSm2GetZa(IdOrDefault(userIdB), keyB->m_u1Sm2X, keyB->m_u1Sm2Y, zb);
    if (rv == KO_R_OK)
        rv = SharedPoint(agt->u1T, keyB, ephemeralB, U);
    if (rv == KO_R_OK)
        rv = DeriveKey(U, agt->u1Za, zb, keyLen, key);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Takes the handle's address so that it can be nulled; a second call with the same variable then
// does nothing and returns KO_R_OK.
KO_API u32 KoSm2AgtSponsorFinal(void **agreement)
{
    if (agreement == nullptr || *agreement == nullptr)
        return KO_R_OK;
    // The size comes from the type, as the handle is a void pointer; the wipe must precede free
    // because the block holds t.
    ko::Wipe(*agreement, sizeof(BlkSm2AgreementTag));
    free(*agreement);
    *agreement = nullptr;
    return KO_R_OK;
}

} // extern "C"
