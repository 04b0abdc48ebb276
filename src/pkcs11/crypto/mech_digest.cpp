/* Hashing in the host: the digest operation, HMAC (MD5 and SHA-1, RFC 2104)
 * and the SSL 3.0 MACs, all over the cryptography library's hash and HMAC
 * contexts. The token is not involved. */
#include <string.h>

#include "crypto/mech_ops.h"
#include "global/p11_global.h"
#include "ko/hash.h"
#include "ko/runtime.h"

namespace {

struct DigestRow {
    CK_MECHANISM_TYPE mechanism;
    u32 hashId;
    u64 length;
};
constexpr DigestRow kDigests[] = {
    {CKM_MD5, KO_HASH_MD5, 16},           {CKM_SHA_1, KO_HASH_SHA1, 20},
    {CKM_SHA256, KO_HASH_SHA256, 32},     {CKM_SHA384, KO_HASH_SHA384, 48},
    {CKM_SHA512, KO_HASH_SHA512, 64},     {CKM_SM3, KO_HASH_SM3, 32},
    {CKM_SSF33_CBC_PAD, KO_HASH_SM3, 32}, /* 0x80000003: SM3 when digesting */
};

// Linear search by mechanism. Null means there is no host hash for it, as for CKM_MD2, which has
// no row.
const DigestRow *DigestOf(CK_MECHANISM_TYPE mechanism)
{
    for (const DigestRow &r : kDigests) {
        if (r.mechanism == mechanism)
            return &r;
    }
    return nullptr;
}

u32 Len32(CK_ULONG n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n); }

CK_RV DigestInitOp(P11DigestContext *ctx, CK_MECHANISM_TYPE mechanism)
{
    const DigestRow *row = DigestOf(mechanism);
    if (!row)
        return KO_FAIL(CKR_MECHANISM_INVALID);
    // The new hash is created before the old one is released, so a failed start leaves the
    // context's state as it was.
    BlkHashCtxTag *hash = nullptr;
    KO_TRY(KoHashInit(&hash, nullptr, row->hashId));
    if (ctx->state.hash)
        KoHashRelease(ctx->state.hash);
    ctx->state.hash = hash;
    ctx->state.digestMechanism = mechanism;
    ctx->state.digestLen = row->length;
    return CKR_OK;
}

CK_RV DigestUpdateOp(P11DigestContext *ctx, const u8 *in, CK_ULONG inLen)
{
    if (!ctx->state.hash)
        return KO_FAIL(CKR_OPERATION_NOT_INITIALIZED);
    while (inLen) { // the library takes 32-bit lengths
        // An input of 0x140000000 bytes goes in as 0xFFFFFFFF and then 0x40000001. With length 0
        // the loop is not entered and in is not read.
        const u32 n = Len32(inLen);
        KO_TRY(KoHashUpdate(ctx->state.hash, in, n));
        in += n;
        inLen -= n;
    }
    return CKR_OK;
}

// A null out asks for the length. That query and the short-buffer answer return before the hash is
// touched, so the caller can try again: for SHA-256 with *outLen 20, *outLen becomes 32, the
// result is CKR_BUFFER_TOO_SMALL and the data fed so far still counts.
CK_RV DigestFinalOp(P11DigestContext *ctx, u8 *out, CK_ULONG *outLen)
{
    const u64 length = ctx->state.digestLen;
    if (!out) {
        *outLen = length;
        return CKR_OK;
    }
    if (*outLen < length) {
        *outLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!ctx->state.hash)
        return KO_FAIL(CKR_OPERATION_NOT_INITIALIZED);
    KO_TRY(KoHashFinal(ctx->state.hash, out));
    *outLen = length;
    return CKR_OK;
}

CK_RV DigestOp(P11DigestContext *ctx, const u8 *in, CK_ULONG inLen, u8 *out, CK_ULONG *outLen)
{
    // Feeding the input before this check would hash it twice when the caller repeats the call
    // with a large enough buffer.
    if (!out || *outLen < ctx->state.digestLen)
        return DigestFinalOp(ctx, out, outLen); // the length, nothing fed
    KO_TRY(DigestUpdateOp(ctx, in, inLen));
    return DigestFinalOp(ctx, out, outLen);
}

const P11DigestOps kDigestOps = {DigestInitOp, DigestOp, DigestUpdateOp, DigestFinalOp};

// ---- HMAC ----

BlkHmacCtxTag *&Hmac(const P11OpCall &c) { return c.Sign()->digest.state.hmac; }

CK_RV HmacSign(const P11OpCall &c, const P11OpData &d)
{
    const u64 macLen = c.Sign()->digest.state.macLen;
    if (!d.out) {
        *d.outLen = macLen;
        return CKR_OK;
    }
    if (*d.outLen < macLen) {
        *d.outLen = macLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The MAC goes to a local buffer first, so d.out is written only once the produced length is
    // known to cover macLen.
    u8 mac[256];
    u32 produced = sizeof mac;
    if (KoHmacOperation(Hmac(c), d.in, Len32(d.inLen), mac, &produced) != KO_R_OK)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    if (produced < macLen)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    memcpy(d.out, mac, macLen);
    *d.outLen = macLen;
    return CKR_OK;
}

CK_RV HmacUpdate(const P11OpCall &c, const P11OpData &d)
{
    return KoHmacUpdate(Hmac(c), d.in, Len32(d.inLen));
}

CK_RV HmacSignFinal(const P11OpCall &c, const P11OpData &d)
{
    if (!d.outLen)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    const u64 macLen = c.Sign()->digest.state.macLen;
    if (!d.out) {
        *d.outLen = macLen;
        return CKR_OK;
    }
    if (*d.outLen < macLen) {
        *d.outLen = macLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    // n carries the capacity in and the produced length out. The check above has made sure that
    // the capacity is at least macLen.
    u32 n = Len32(*d.outLen);
    KO_TRY(KoHmacFinal(Hmac(c), d.out, &n));
    *d.outLen = n;
    return CKR_OK;
}

/* Equal lengths and bytes (compared in constant time). */
CK_RV Compare(const u8 *mac, u64 macLen, const u8 *sig, CK_ULONG sigLen)
{
    if (sigLen != macLen)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    // The differences are ORed together and the loop runs to its end, so its time does not tell
    // where the first wrong byte is. The lengths must match first, because the loop reads macLen
    // bytes of sig.
    u8 diff = 0;
    for (u64 i = 0; i < macLen; ++i)
        diff |= mac[i] ^ sig[i];
    return diff ? KO_FAIL(CKR_SIGNATURE_INVALID) : CKR_OK;
}

// Shared by both ways to verify: the single call feeds its data here, while the final call passes
// null because HmacUpdate has fed it already. The comparison uses the full produced length, so a
// shortened signature ends in CKR_SIGNATURE_LEN_RANGE.
CK_RV HmacVerifyData(const P11OpCall &c, const u8 *in, CK_ULONG inLen, const P11OpData &d)
{
    if (in && inLen)
        KO_TRY(KoHmacUpdate(Hmac(c), in, Len32(inLen)));
    u8 mac[256];
    u32 produced = sizeof mac;
    KO_TRY(KoHmacFinal(Hmac(c), mac, &produced));
    return Compare(mac, produced, d.sig, d.sigLen);
}

CK_RV HmacVerify(const P11OpCall &c, const P11OpData &d)
{
    return HmacVerifyData(c, d.in, d.inLen, d);
}

CK_RV HmacVerifyFinal(const P11OpCall &c, const P11OpData &d)
{
    return HmacVerifyData(c, nullptr, 0, d);
}

// ---- SSL 3.0 MAC ----

u64 PadLen(CK_MECHANISM_TYPE mechanism) { return mechanism == CKM_SSL3_MD5_MAC ? 48 : 40; }

// The MAC length L, read back from the stored mechanism parameter. ssl3MacCheck has limited it to
// 4..16 or 4..20 at the initialisation; a parameter of another size gives 0.
CK_ULONG MacLenOf(const P11SignContext *ctx)
{
    CK_ULONG length = 0;
    if (ctx->param && ctx->paramLen == sizeof length)
        memcpy(&length, ctx->param, sizeof length);
    return length;
}

/* hash(K || pad): the first half of the inner or the outer digest. */
CK_RV FeedKeyAndPad(const P11OpCall &c, u8 padByte)
{
    const u8 *k = nullptr;
    u64 kLen = 0;
    if (!mechAttr(c.key, CKA_VALUE, &k, &kLen))
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT); // no MAC without the key's value
    P11DigestContext *digest = &c.Sign()->digest;
    u8 pad[48];
    // The buffer has the longer, MD5 size. PadLen then feeds 48 bytes of it for MD5 and 40 for
    // SHA-1.
    memset(pad, padByte, sizeof pad);
    KO_TRY(DigestUpdateOp(digest, k, kLen));
    return DigestUpdateOp(digest, pad, PadLen(c.mechanism));
}

/* Ends the inner digest, runs the outer one and cuts the MAC to L. */
CK_RV Ssl3Finish(const P11OpCall &c, u8 *mac, u64 *macLen)
{
    P11DigestContext *digest = &c.Sign()->digest;
    const CK_MECHANISM_TYPE hash = digest->state.digestMechanism;
    u8 inner[64];
    CK_ULONG innerLen = sizeof inner;
    KO_TRY(DigestFinalOp(digest, inner, &innerLen));
    // The outer pass needs a hash with nothing in it, so the context's hash is replaced by a fresh
    // one of the same mechanism. The result is hash(K || 0x5C pad || inner).
    mechDigestEnd(digest);
    KO_TRY(mechDigestStart(digest, hash));
    KO_TRY(FeedKeyAndPad(c, 0x5C));
    KO_TRY(DigestUpdateOp(digest, inner, innerLen));
    // 64 is the size of the callers' mac buffers and the longest digest in kDigests, that of
    // SHA-512.
    CK_ULONG outerLen = 64;
    KO_TRY(DigestFinalOp(digest, mac, &outerLen));
    *macLen = outerLen;
    return CKR_OK;
}

/* The MAC of the data fed (and of in, when given), digest ended after. */
CK_RV Ssl3Mac(const P11OpCall &c, const u8 *in, CK_ULONG inLen, bool fresh, u8 *mac, u64 *macLen)
{
    P11DigestContext *digest = &c.Sign()->digest;
    CK_RV rv = CKR_OK;
    // fresh says that the key and the 0x36 pad, which must precede the data, are not in the digest
    // yet.
    if (fresh)
        rv = FeedKeyAndPad(c, 0x36);
    if (rv == CKR_OK && in && inLen)
        rv = DigestUpdateOp(digest, in, inLen);
    if (rv == CKR_OK)
        rv = Ssl3Finish(c, mac, macLen);
    // Reached on success and on failure. A later attempt to feed this digest then gets
    // CKR_OPERATION_NOT_INITIALIZED instead of continuing a spent MAC.
    mechDigestEnd(digest);
    return rv;
}

CK_RV Ssl3LengthCheck(const P11OpCall &c, const P11OpData &d, CK_ULONG length)
{
    if (!d.out) {
        *d.outLen = length;
        return CKR_OK;
    }
    if (*d.outLen < length) {
        *d.outLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    return CKR_OK;
}

CK_RV Ssl3Sign(const P11OpCall &c, const P11OpData &d, bool single)
{
    const CK_ULONG length = MacLenOf(c.Sign());
    // A length query or a short buffer has to be answered before Ssl3Mac, which ends the digest
    // and so cannot be repeated for the same data.
    if (!d.out || *d.outLen < length)
        return Ssl3LengthCheck(c, d, length);
    u8 mac[64];
    u64 macLen = 0;
    // A final call with no update before it still has to feed the key and the pad, which gives the
    // MAC of empty data.
    const bool fresh = single || !c.Sign()->updated;
    KO_TRY(Ssl3Mac(c, single ? d.in : nullptr, single ? d.inLen : 0, fresh, mac, &macLen));
    if (macLen < length)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    // Only the first L bytes go out: with MD5 and L = 8, the caller gets 8 of the 16 bytes.
    memcpy(d.out, mac, length);
    *d.outLen = length;
    return CKR_OK;
}

CK_RV Ssl3MacSign(const P11OpCall &c, const P11OpData &d) { return Ssl3Sign(c, d, true); }
CK_RV Ssl3MacSignFinal(const P11OpCall &c, const P11OpData &d) { return Ssl3Sign(c, d, false); }

// updated is set here because it also records that the key and the pad are in the digest, where
// they must go once, ahead of the first data. If a feed fails the digest is ended, so the
// operation cannot go on with data missing.
CK_RV Ssl3MacUpdate(const P11OpCall &c, const P11OpData &d)
{
    P11SignContext *ctx = c.Sign();
    CK_RV rv = CKR_OK;
    if (!ctx->updated) {
        rv = FeedKeyAndPad(c, 0x36);
        if (rv == CKR_OK)
            ctx->updated = 1;
    }
    if (rv == CKR_OK)
        rv = DigestUpdateOp(&ctx->digest, d.in, d.inLen);
    if (rv != CKR_OK)
        mechDigestEnd(&ctx->digest);
    return rv;
}

CK_RV Ssl3Verify(const P11OpCall &c, const P11OpData &d, bool single)
{
    const CK_ULONG length = MacLenOf(c.Sign());
    u8 mac[64];
    u64 macLen = 0;
    const bool fresh = single || !c.Sign()->updated;
    KO_TRY(Ssl3Mac(c, single ? d.in : nullptr, single ? d.inLen : 0, fresh, mac, &macLen));
    if (macLen < length)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    // Only the first L bytes count, so sigLen must be L and not the full digest length.
    return Compare(mac, length, d.sig, d.sigLen);
}

CK_RV Ssl3MacVerify(const P11OpCall &c, const P11OpData &d) { return Ssl3Verify(c, d, true); }
CK_RV Ssl3MacVerifyFinal(const P11OpCall &c, const P11OpData &d) { return Ssl3Verify(c, d, false); }

// Signing and verifying do not come through here: SignVerifyInit calls ssl3MacCheck and starts the
// digest itself.
CK_RV Ssl3Init(const P11OpCall &, const CK_MECHANISM *) { return CKR_OK; }

} // namespace

CK_RV mechGetDigestOps(CK_MECHANISM_TYPE type, const P11DigestOps **ops)
{
    if (!DigestOf(type))
        return CKR_MECHANISM_INVALID;
    *ops = &kDigestOps;
    return CKR_OK;
}

CK_RV mechDigestStart(P11DigestContext *ctx, CK_MECHANISM_TYPE mechanism)
{
    return DigestInitOp(ctx, mechanism);
}

// Drops the hash only; digestMechanism and digestLen stay. The pointer is cleared, so a second
// call does nothing.
void mechDigestEnd(P11DigestContext *ctx)
{
    if (ctx->state.hash)
        KoHashRelease(ctx->state.hash);
    ctx->state.hash = nullptr;
}

// Of the mechanisms that mechIsHmac lists, only CKM_MD5_HMAC and CKM_SHA_1_HMAC pass, without a
// parameter and with a generic secret key. The context's old HMAC is released only after the new
// one is set up, so a failure on the way leaves it in place.
CK_RV hmacInit(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    u32 hashId = 0;
    if (mechanism->mechanism == CKM_MD5_HMAC)
        hashId = KO_HASH_MD5;
    else if (mechanism->mechanism == CKM_SHA_1_HMAC)
        hashId = KO_HASH_SHA1;
    else
        return KO_FAIL(CKR_MECHANISM_INVALID);
    if (mechanism->ulParameterLen) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    CK_ULONG type = 0;
    if (!mechAttrUlong(call.key, CKA_KEY_TYPE, &type) || type != CKK_GENERIC_SECRET) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    const u8 *k = nullptr;
    u64 kLen = 0;
    if (!mechAttr(call.key, CKA_VALUE, &k, &kLen))
        return CKR_OK; // no context: the members fail in the library
    if (call.kind != kP11OpSign && call.kind != kP11OpVerify)
        return CKR_OK; // a cipher context has no room for one, nor a member to use it
    P11DigestState &state = call.Sign()->digest.state;
    BlkHmacCtxTag *hmac = nullptr;
    if (KoHmacInit(hashId, nullptr, k, static_cast<u32>(kLen), &hmac) != KO_R_OK) {
        if (hmac)
            KoHmacRelease(hmac);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    u32 block = 0, stateSize = 0, digestSize = 0;
    KoHashGetParam(hashId, &block, &stateSize, &digestSize);
    if (state.hmac)
        KoHmacRelease(state.hmac);
    state.hmac = hmac;
    // The full digest size, 16 for MD5 and 20 for SHA-1, which HmacSign and HmacSignFinal report
    // as the MAC length.
    state.macLen = digestSize;
    return CKR_OK;
}

CK_RV ssl3MacCheck(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    const u64 most = mechanism->mechanism == CKM_SSL3_MD5_MAC ? 16 : 20;
    CK_ULONG length = 0;
    if (mechanism->ulParameterLen != sizeof(CK_ULONG) || !mechanism->pParameter) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    memcpy(&length, mechanism->pParameter, sizeof length);
    // For MD5, 4 and 16 pass while 3 and 17 are refused. The upper bound keeps L within the digest
    // that Ssl3Sign cuts it from.
    if (length < 4 || length > most) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    CK_ULONG objectClass = 0, type = 0;
    if (!mechAttrUlong(call.key, CKA_CLASS, &objectClass) || objectClass != CKO_SECRET_KEY ||
        !mechAttrUlong(call.key, CKA_KEY_TYPE, &type) || type != CKK_GENERIC_SECRET) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    return CKR_OK;
}

// Signing and verifying share HmacUpdate, since both just feed data. A null member makes the
// dispatcher answer CKR_MECHANISM_INVALID, so an encryption started with an HMAC mechanism fails
// at its first data call.
const keyAlgFuncPtr s_HmacMechOps = {
    0xF0,     hmacInit,   nullptr,       nullptr,    nullptr,    nullptr,         nullptr, nullptr,
    HmacSign, HmacUpdate, HmacSignFinal, HmacVerify, HmacUpdate, HmacVerifyFinal, nullptr, nullptr,
};

const keyAlgFuncPtr s_Ssl3MacMechOps = {
    0xF0,
    Ssl3Init,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Ssl3MacSign,
    Ssl3MacUpdate,
    Ssl3MacSignFinal,
    Ssl3MacVerify,
    Ssl3MacUpdate,
    Ssl3MacVerifyFinal,
    nullptr,
    nullptr,
};
