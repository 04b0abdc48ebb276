/* SM2: signatures over an SM3 hash object of the slot service, made and
 * checked on the token (DER SEQUENCE { r, s } at the interface, r || s
 * towards the token), and encryption and decryption on the token, in one
 * part or in parts: streamed to a token that takes a decryption as it comes,
 * otherwise gathered for the last call. */
#include <stdlib.h>
#include <string.h>

#include "crypto/mech_ops.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/wipe.h"
#include "ko/runtime.h"
#include "misc/p11_der.h"

namespace {

constexpr CK_ULONG kSigAnnounced = 72; /* the longest DER form of two 32-byte values */
constexpr u64 kRawRoom = 128;

CK_MECHANISM_TYPE HashOf(CK_MECHANISM_TYPE sign)
{
    if (sign == CKM_SM2_SM3)
        return CKM_SM3;
    if (sign == CKM_SSF33_CBC) // 0x80000002 when signing
        return CKM_SSF33_CBC_PAD;
    return 0xFFFFFFFFu;
}

bool IsSignMech(CK_MECHANISM_TYPE m) { return m == CKM_SM2_SM3 || m == CKM_SSF33_CBC; }
bool IsCipherMech(CK_MECHANISM_TYPE m) { return m == CKM_SM2_ENCRYPT || m == CKM_SM2_ENCRYPT_ALT; }

/* The hash object of the operation, made on first use, fed with data;
 * the last data ends the hash in the same slot call. */
CK_RV Feed(const P11OpCall &c, const u8 *data, u64 length, bool last = false)
{
    P11SignContext *ctx = c.Sign();
    if (!ctx->tokenHash) {
        u64 handle = 0;
        KO_TRY(PKLibHashInit(c.slot, HashOf(c.mechanism), &handle));
        ctx->tokenHash = handle;
    }
    if (last)
        return PKLibHashLast(ctx->tokenHash, data, data ? length : 0);
    if (data && length)
        KO_TRY(PKLibHashUpdate(ctx->tokenHash, data, length));
    return CKR_OK;
}

CK_RV SignData(const P11OpCall &c, const u8 *data, u64 length, u8 *sig, CK_ULONG *sigLen)
{
    if (!sig) {
        *sigLen = kSigAnnounced;
        return CKR_OK;
    }
    if (*sigLen < kSigAnnounced) {
        *sigLen = kSigAnnounced;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_GENERAL_ERROR);
    KO_TRY(Feed(c, data, length, true));
    u8 raw[kRawRoom];
    u64 rawLen = sizeof raw;
    KO_TRY(mechTokenSign(c, HashOf(c.mechanism), raw, &rawLen));
    return sm2RawSigToDer(raw, rawLen, sig, sigLen);
}

CK_RV VerifyData(const P11OpCall &c, const u8 *data, u64 length, const u8 *sig, u64 sigLen)
{
    if (!IsSignMech(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    u8 x[32], y[32];
    u64 xLen = sizeof x, yLen = sizeof y;
    KO_TRY(PKLibReadEccPublicKey(c.slot, c.keyHandle, x, &xLen, y, &yLen));
    KO_TRY(Feed(c, data, length, true));
    u8 raw[kRawRoom];
    u64 rawLen = 0;
    KO_TRY(sm2DerSigToRaw(sig, sigLen, raw, sizeof raw, &rawLen));
    return mechVerifyAnswer(mechTokenVerify(c, HashOf(c.mechanism), raw, rawLen));
}

CK_RV Sm2Sign(const P11OpCall &c, const P11OpData &d)
{
    return SignData(c, d.in, d.inLen, d.out, d.outLen);
}
CK_RV Sm2SignFinal(const P11OpCall &c, const P11OpData &d)
{
    return SignData(c, nullptr, 0, d.out, d.outLen);
}
CK_RV Sm2Update(const P11OpCall &c, const P11OpData &d) { return Feed(c, d.in, d.inLen); }
CK_RV Sm2Verify(const P11OpCall &c, const P11OpData &d)
{
    return VerifyData(c, d.in, d.inLen, d.sig, d.sigLen);
}
CK_RV Sm2VerifyFinal(const P11OpCall &c, const P11OpData &d)
{
    return VerifyData(c, nullptr, 0, d.sig, d.sigLen);
}

// ---- Encryption and decryption ----

using TokenCipherFn = CK_RV (*)(const P11OpCall &, u8 *, u64 *, const u8 *, u64, u32);

/* The buffered input of a multi-part operation. */
void DropInput(P11CipherContext *ctx)
{
    if (ctx->input) {
        ko::Wipe(ctx->input, ctx->inputCap);
        free(ctx->input);
    }
    ctx->input = nullptr;
    ctx->inputLen = 0;
    ctx->inputCap = 0;
}

/* Appends a part; the buffer grows by doubling, and the bytes it held are
 * cleared before it is freed (they may be plaintext). */
CK_RV Append(P11CipherContext *ctx, const u8 *part, u64 length)
{
    if (ctx->inputLen + length > ctx->inputCap || !ctx->input) {
        u64 capacity = ctx->inputCap ? ctx->inputCap : 256;
        while (capacity < ctx->inputLen + length)
            capacity *= 2;
        u8 *buffer = static_cast<u8 *>(malloc(capacity));
        if (!buffer)
            return KO_FAIL(CKR_HOST_MEMORY);
        const u64 kept = ctx->inputLen;
        if (kept)
            memcpy(buffer, ctx->input, kept);
        DropInput(ctx);
        ctx->input = buffer;
        ctx->inputLen = kept;
        ctx->inputCap = capacity;
    }
    if (length)
        memcpy(ctx->input + ctx->inputLen, part, length);
    ctx->inputLen += length;
    return CKR_OK;
}

CK_RV Single(const P11OpCall &c, const P11OpData &d, TokenCipherFn cipher)
{
    if (!IsCipherMech(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    u64 length = *d.outLen;
    const CK_RV rv = cipher(c, d.out, &length, d.in, d.inLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *d.outLen = length;
    return rv;
}

/* The parts of a message the token takes in one piece only (the GM key's
 * decryption; encryption on either key, whose one-call form puts the hash of
 * the whole plaintext before the data) are kept here and the one operation
 * runs at the last call. A part yields no output; a call without an output
 * buffer only asks that length and keeps nothing. */
CK_RV Gather(const P11OpData &d, P11CipherContext *ctx)
{
    if (d.outLen)
        *d.outLen = 0;
    if (!d.out)
        return CKR_OK;
    return Append(ctx, d.in, d.inLen);
}

/* Whether the token of the call takes a decryption in parts: the FAT key's
 * card streams one and carries its state between calls; the GM key's takes
 * a ciphertext in one piece. Asked once per operation. */
bool Streams(const P11OpCall &c)
{
    P11TokenStream &s = c.Cipher()->stream;
    if (!s.decided) {
        u32 type = 0;
        s.streams = PKLibGetTokenType(c.slot, &type) == KO_R_OK && type == PKLIB_TOKEN_FAT;
        s.decided = 1;
    }
    return s.streams;
}

constexpr u64 kDecryptChunk = 128; /* the tail a streamed decryption keeps back */
constexpr u64 kSm2Overhead = 96;   /* C1 and C3 of an SM2 ciphertext */

/* The most plaintext the token can give back once it has taken `more`
 * ciphertext bytes beyond the stream's: what the ciphertext holds past its
 * overhead, less what it gave back already. */
u64 Bound(const P11TokenStream &s, u64 more)
{
    const u64 taken = s.sent + more;
    return taken > kSm2Overhead + s.given ? taken - kSm2Overhead - s.given : 0;
}

void CloseStream(P11CipherContext *ctx)
{
    ctx->stream.open = 0;
    ctx->stream.sent = 0;
    ctx->stream.given = 0;
}

/* A stream the token holds is ended with a last call and nothing more: its
 * check value fails on the token, which then forgets the stream, so the
 * key's next decryption starts afresh. */
void AbandonStream(const P11OpCall &c)
{
    P11CipherContext *ctx = c.Cipher();
    if (!ctx->stream.open)
        return;
    CloseStream(ctx);
    u64 length = 0;
    mechTokenDecrypt(c, nullptr, &length, nullptr, 0, 1);
}

/* A decryption the token streams: the first part is kept; each later one
 * sends all whole chunks of what is kept and what came, less a tail of up to
 * a chunk that waits for the last call. A call's output is bounded before
 * anything is sent, so a length query or a short buffer commits nothing. */
CK_RV StreamUpdate(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    P11TokenStream &s = ctx->stream;
    const u64 total = ctx->inputLen + d.inLen;
    const u64 tail = total % kDecryptChunk ? total % kDecryptChunk : kDecryptChunk;
    const u64 send = (ctx->input || s.open) ? total - tail : 0;
    if (send == 0)
        return Gather(d, ctx);
    const u64 bound = Bound(s, send);
    if (!d.out) {
        *d.outLen = static_cast<CK_ULONG>(bound);
        return CKR_OK;
    }
    if (*d.outLen < bound) {
        *d.outLen = static_cast<CK_ULONG>(bound);
        return CKR_BUFFER_TOO_SMALL;
    }
    KO_TRY(Append(ctx, d.in, d.inLen));
    u64 length = *d.outLen;
    s.slot = c.slot;
    s.open = 1; // from here the token may hold the stream, whatever it answers
    const CK_RV rv = mechTokenDecrypt(c, d.out, &length, ctx->input, send, 0);
    if (rv != CKR_OK) {
        AbandonStream(c);
        DropInput(ctx);
        *d.outLen = 0;
        return rv;
    }
    s.sent += send;
    s.given += length;
    memmove(ctx->input, ctx->input + send, tail);
    ctx->inputLen = tail;
    *d.outLen = static_cast<CK_ULONG>(length);
    return CKR_OK;
}

CK_RV StreamFinal(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    const u64 bound = Bound(ctx->stream, ctx->inputLen);
    if (!d.out || *d.outLen < bound) {
        *d.outLen = static_cast<CK_ULONG>(bound);
        return d.out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    u64 length = *d.outLen;
    // The last call ends the stream on the token whatever it answers.
    const CK_RV rv = mechTokenDecrypt(c, d.out, &length, ctx->input, ctx->inputLen, 1);
    CloseStream(ctx);
    DropInput(ctx);
    *d.outLen = rv == CKR_OK ? static_cast<CK_ULONG>(length) : 0;
    return rv;
}

CK_RV Update(const P11OpCall &c, const P11OpData &d, TokenCipherFn cipher)
{
    P11CipherContext *ctx = c.Cipher();
    if (!IsCipherMech(c.mechanism)) {
        // Nothing is buffered for other mechanisms: the (empty) buffer goes
        // to the token as it is.
        u64 length = d.outLen ? *d.outLen : 0;
        const CK_RV rv = cipher(c, d.out, &length, ctx->input, 0, 0);
        const CK_RV result = cipher == mechTokenEncrypt ? CKR_OK : rv;
        // The caller reads as many bytes as the length says came back.
        if (d.outLen)
            *d.outLen = rv == result && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                            ? static_cast<CK_ULONG>(length)
                            : 0;
        return result;
    }
    if (cipher == mechTokenDecrypt && d.outLen && Streams(c))
        return StreamUpdate(c, d);
    return Gather(d, ctx);
}

CK_RV Final(const P11OpCall &c, const P11OpData &d, TokenCipherFn cipher)
{
    P11CipherContext *ctx = c.Cipher();
    if (ctx->stream.open)
        return StreamFinal(c, d);
    u64 length = *d.outLen;
    const CK_RV rv = cipher(c, d.out, &length, ctx->input, ctx->inputLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *d.outLen = length;
    if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) || (rv == CKR_OK && d.out))
        DropInput(ctx);
    return rv;
}

CK_RV Sm2Encrypt(const P11OpCall &c, const P11OpData &d) { return Single(c, d, mechTokenEncrypt); }

CK_RV Sm2Decrypt(const P11OpCall &c, const P11OpData &d)
{
    // A session key has no private half on the token.
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (!IsCipherMech(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    if (!d.out) {
        *d.outLen = d.inLen;
        return CKR_OK;
    }
    return Single(c, d, mechTokenDecrypt);
}

CK_RV Sm2EncryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    return Update(c, d, mechTokenEncrypt);
}
CK_RV Sm2DecryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    return Update(c, d, mechTokenDecrypt);
}
CK_RV Sm2EncryptFinal(const P11OpCall &c, const P11OpData &d)
{
    return Final(c, d, mechTokenEncrypt);
}
CK_RV Sm2DecryptFinal(const P11OpCall &c, const P11OpData &d)
{
    if (!c.Cipher()->input && c.mechanism == CKM_SM2_ENCRYPT)
        return KO_FAIL(CKR_HOST_MEMORY);
    return Final(c, d, mechTokenDecrypt);
}

} // namespace

CK_RV sm2Init(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    P11CipherContext *cipher =
        call.kind == kP11OpEncrypt || call.kind == kP11OpDecrypt ? call.Cipher() : nullptr;
    if (cipher && cipher->inputLen == 0)
        DropInput(cipher); // a leftover of an earlier operation is forgotten
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    const bool sm2Type = (m >= CKM_SM2_ENCRYPT && m <= CKM_SM2_SM3) || m == CKM_SM2_KEY_PAIR_GEN;
    if (mechanism->ulParameterLen) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    CK_ULONG type = 0;
    if (!mechAttrUlong(call.key, CKA_KEY_TYPE, &type) ||
        type != (sm2Type ? CKK_SM2 : CKK_SM2_ALT)) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    switch (call.kind) {
    case kP11OpEncrypt:
    case kP11OpDecrypt:
    case kP11OpSign:
    case kP11OpVerify:
        return CKR_OK;
    default:
        return KO_FAIL(CKR_GENERAL_ERROR);
    }
}

void sm2EndDecryptStream(P11CipherContext *ctx)
{
    if (!ctx->stream.open)
        return;
    P11OpCall call{ctx->stream.slot, nullptr,        ctx,           nullptr,
                   ctx->key,         ctx->mechanism, kP11OpDecrypt, &ctx->held};
    AbandonStream(call);
}

const keyAlgFuncPtr s_Sm2MechOps = {
    0x3F3,           sm2Init,        Sm2Encrypt,       Sm2EncryptUpdate,
    Sm2EncryptFinal, Sm2Decrypt,     Sm2DecryptUpdate, Sm2DecryptFinal,
    Sm2Sign,         Sm2Update,      Sm2SignFinal,     Sm2Verify,
    Sm2Update,       Sm2VerifyFinal, mechRefuse,       mechRefuse,
};
