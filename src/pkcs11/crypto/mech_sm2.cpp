/* SM2: signatures over an SM3 hash object of the slot service, made and
 * checked on the token (DER SEQUENCE { r, s } at the interface, r || s
 * towards the token), and encryption and decryption on the token, in one
 * part or in parts gathered for one token call at the last. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/mech_ops.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "ko/slot_records.h"
#include "ko/wipe.h"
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
    // Callers bound the gather far below this; a sum that would wrap is
    // refused before anything is read.
    constexpr u64 kMost = UINT64_MAX >> 2;
    if (ctx->inputLen > kMost || length > kMost - ctx->inputLen)
        return KO_FAIL(CKR_DATA_LEN_RANGE);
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

/* The parts of a multi-part operation are kept here and the one token
 * operation runs at the last call: encryption puts the hash of the whole
 * plaintext before the data, and a decryption gives back nothing before the
 * token has checked the hash (C3) of the whole ciphertext. A part yields no
 * output; a call without an output buffer only asks that length and keeps
 * nothing. */
CK_RV Gather(const P11OpData &d, P11CipherContext *ctx)
{
    if (d.outLen)
        *d.outLen = 0;
    if (!d.out)
        return CKR_OK;
    return Append(ctx, d.in, d.inLen);
}

constexpr u64 kSm2Overhead = 96; /* C1 and C3 of an SM2 ciphertext */

/* The length of what was gathered and a part together, without wrapping:
 * a sum past 2^64 is as long as no bound takes. */
u64 Joined(u64 gathered, u64 part)
{
    return part > UINT64_MAX - gathered ? UINT64_MAX : gathered + part;
}

/* Whether the token takes an SM2 ciphertext of that length for decryption;
 * its kind is asked only of one longer than the shorter bound, and once in
 * an operation. */
CK_RV TokenTakes(const P11OpCall &c, u64 length)
{
    u32 type = PKLIB_TOKEN_GM;
    if (length > KO_SM2_GATHER_MAX_GM && length <= KO_SM2_GATHER_MAX_FAT) {
        P11CipherContext *ctx = c.Cipher();
        if (!ctx->tokenType)
            KO_TRY(PKLibGetTokenType(c.slot, &ctx->tokenType));
        type = ctx->tokenType;
    }
    if (length > KoSm2GatherMax(type))
        return KO_FAIL(CKR_ENCRYPTED_DATA_LEN_RANGE);
    return CKR_OK;
}

/* A whole message enciphered with the key pair's public key: refused when
 * longer than a gather may be, before the token is asked. Its ciphertext is
 * the message and C1 and C3, so a length query and a short buffer are
 * answered without the token. With a job the token call of a key whose
 * place is known is left to the entry point. */
CK_RV EncryptWhole(const P11OpCall &c, const u8 *in, u64 inLen, u8 *out, CK_ULONG *outLen)
{
    if (inLen > KO_SM2_ENCRYPT_GATHER_MAX)
        return KO_FAIL(CKR_DATA_LEN_RANGE);
    const u64 size = inLen + kSm2Overhead;
    if (!out) {
        *outLen = static_cast<CK_ULONG>(size);
        return CKR_OK;
    }
    if (*outLen < size) {
        *outLen = static_cast<CK_ULONG>(size);
        return CKR_BUFFER_TOO_SMALL;
    }
    if (c.job && mechEncryptLater(c, in, inLen, out, outLen))
        return CKR_OK;
    u64 length = *outLen;
    const CK_RV rv = mechTokenEncrypt(c, out, &length, in, inLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *outLen = static_cast<CK_ULONG>(length);
    return rv;
}

/* A whole SM2 ciphertext deciphered in one token call, the only form in
 * which the token checks C3 before it gives back plaintext, and in which
 * no other session, process or key can come between the parts. The
 * plaintext's length follows from the ciphertext's, so a length query and
 * a short buffer are answered without the token; a ciphertext with no
 * room for a message, or longer than the token takes, is refused the same
 * way. */
CK_RV DecryptWhole(const P11OpCall &c, const u8 *in, u64 inLen, u8 *out, CK_ULONG *outLen)
{
    if (inLen <= kSm2Overhead)
        return KO_FAIL(CKR_ENCRYPTED_DATA_LEN_RANGE);
    KO_TRY(TokenTakes(c, inLen));
    const u64 plain = inLen - kSm2Overhead;
    if (!out) {
        *outLen = static_cast<CK_ULONG>(plain);
        return CKR_OK;
    }
    if (*outLen < plain) {
        *outLen = static_cast<CK_ULONG>(plain);
        return CKR_BUFFER_TOO_SMALL;
    }
    u64 length = *outLen;
    const CK_RV rv = mechTokenDecrypt(c, out, &length, in, inLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *outLen = static_cast<CK_ULONG>(length);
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
    return Gather(d, ctx);
}

CK_RV Final(const P11OpCall &c, const P11OpData &d, TokenCipherFn cipher)
{
    P11CipherContext *ctx = c.Cipher();
    u64 length = *d.outLen;
    const CK_RV rv = cipher(c, d.out, &length, ctx->input, ctx->inputLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *d.outLen = length;
    if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) || (rv == CKR_OK && d.out))
        DropInput(ctx);
    return rv;
}

CK_RV Sm2Encrypt(const P11OpCall &c, const P11OpData &d)
{
    if (!IsCipherMech(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    return EncryptWhole(c, d.in, d.inLen, d.out, d.outLen);
}

CK_RV Sm2Decrypt(const P11OpCall &c, const P11OpData &d)
{
    // A session key has no private half on the token.
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (!IsCipherMech(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    return DecryptWhole(c, d.in, d.inLen, d.out, d.outLen);
}

/* A part that takes the gathered message past the bound ends the
 * encryption at once, its parts dropped, nothing of it read (a length
 * near 2^64 too: the sum is taken without wrapping). */
CK_RV Sm2EncryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    if (IsCipherMech(c.mechanism) && d.out &&
        Joined(ctx->inputLen, d.inLen) > KO_SM2_ENCRYPT_GATHER_MAX) {
        DropInput(ctx);
        return KO_FAIL(CKR_DATA_LEN_RANGE);
    }
    return Update(c, d, mechTokenEncrypt);
}
/* A part that takes the gathered ciphertext past what the token takes
 * ends the decryption at once, its parts dropped, nothing of it read. */
CK_RV Sm2DecryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    if (IsCipherMech(c.mechanism) && d.out) {
        const CK_RV rv = TokenTakes(c, Joined(ctx->inputLen, d.inLen));
        if (rv != CKR_OK) {
            DropInput(ctx);
            return rv;
        }
    }
    return Update(c, d, mechTokenDecrypt);
}
/* The gathered message, whole; it stays for the retry after a length query
 * or a short buffer, and goes with the job to the entry point. Nothing
 * gathered goes to the token as it is, which refuses an empty message. */
CK_RV Sm2EncryptFinal(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    if (!IsCipherMech(c.mechanism) || ctx->inputLen == 0)
        return Final(c, d, mechTokenEncrypt);
    const CK_RV rv = EncryptWhole(c, ctx->input, ctx->inputLen, d.out, d.outLen);
    if (c.job && c.job->pending) {
        c.job->gathered = ctx->input;
        c.job->gatheredCap = ctx->inputCap;
        ctx->input = nullptr;
        ctx->inputLen = 0;
        ctx->inputCap = 0;
    } else if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && !d.out)) {
        DropInput(ctx);
    }
    return rv;
}
/* The gathered ciphertext, whole; it stays for the retry after a length
 * query or a short buffer. Nothing gathered (only length queries came) is
 * the empty ciphertext. */
CK_RV Sm2DecryptFinal(const P11OpCall &c, const P11OpData &d)
{
    P11CipherContext *ctx = c.Cipher();
    if (!IsCipherMech(c.mechanism))
        return Final(c, d, mechTokenDecrypt);
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    const CK_RV rv = DecryptWhole(c, ctx->input, ctx->inputLen, d.out, d.outLen);
    if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && !d.out))
        DropInput(ctx);
    return rv;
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

const keyAlgFuncPtr s_Sm2MechOps = {
    0x3F3,           sm2Init,        Sm2Encrypt,       Sm2EncryptUpdate,
    Sm2EncryptFinal, Sm2Decrypt,     Sm2DecryptUpdate, Sm2DecryptFinal,
    Sm2Sign,         Sm2Update,      Sm2SignFinal,     Sm2Verify,
    Sm2Update,       Sm2VerifyFinal, mechRefuse,       mechRefuse,
};
