// Operations on the key record, dispatched by key algorithm.
#include <ko/asym.h>

#include <ko/hash.h>
#include <ko/out_buffer.h>
#include <ko/pkcs1.h>
#include <ko/ecc.h>
#include <ko/rsa.h>
#include <ko/sm2.h>
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <cstring>

#include "asym_util.h"
#include "rsa_private.h"

namespace {

// The flag tells only that an id belongs to the curve family. Whether the curve can be used is
// decided by KoEccInit, through CurveCtx.
bool IsCurveId(u32 id) { return (id & KO_ASYM_ECC_FLAG) != 0; }

// Modulus lengths in bytes, for 1024, 2048 and 4096 bits. The largest is also the size of the
// block buffers below.
bool RsaLenOk(u32 k) { return k == 128 || k == 256 || k == 512; }

// A curve context for a key's id, released at the end of the scope.
class CurveCtx {
public:
    // A failure is kept in rv_ instead of thrown, so each user checks status() before calling
    // get().
    explicit CurveCtx(u32 id) { rv_ = KoEccInit(id, &ctx_); }
    ~CurveCtx() { KoEccRelease(&ctx_); }
    // A copy would hold the same context pointer and release it a second time.
    CurveCtx(const CurveCtx &) = delete;
    CurveCtx &operator=(const CurveCtx &) = delete;
    u32 status() const { return rv_; }
    BlkEccCtxTag *get() const { return ctx_; }

private:
    BlkEccCtxTag *ctx_ = nullptr;
    u32 rv_;
};

// X||Y of a curve key record.
void JoinPoint(const BlkAsymKeyTag *key, u32 L, u8 *XY)
{
    memcpy(XY, key->m_u1EccX, L);
    memcpy(XY + L, key->m_u1EccY, L);
}

} // namespace

extern "C" {

// Fills the record for the algorithm in m_u4AlgId. RSA also takes m_u4ModLen as input, while a
// curve sets it here. The SM2 branch does not write it, so the caller sets the 32 that KoAsymSign,
// KoAsymEnc and KoAsymDec ask for.
KO_API u32 KoAsymGenKeyPair(BlkAsymKeyTag *key)
{
    if (key == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        // Checked as bytes: a length times 8 can wrap onto an accepted size.
        if (!RsaLenOk(key->m_u4ModLen))
            return KO_FAIL(KO_R_INVALID_ARG);
        // 256 bytes become 2048 bits. Without the check above, 0x20000080 would wrap to 1024 here
        // and pass for a small key.
        const u32 bits = key->m_u4ModLen * 8;
        key->m_u4ELen = 4;
        u32 rv = KoRsaGen(bits, key->m_u1N, key->m_u1E, key->m_u1D, key->m_u1P, key->m_u1Q,
                          key->m_u1Dp, key->m_u1Dq, key->m_u1QInv);
        // Any RSA failure is reported as KO_R_GENERAL, whereas the SM2 and curve branches pass on
        // the code they got.
        if (rv != KO_R_OK)
            return KO_FAIL(KO_R_GENERAL);
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        u32 rv = KoSm2GenKey(key->m_u1Sm2D, key->m_u1Sm2X, key->m_u1Sm2Y);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        return KO_R_OK;
    }
    if (IsCurveId(key->m_u4AlgId)) {
        CurveCtx ctx(key->m_u4AlgId);
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u32 L = KoEccGetModLen(key->m_u4AlgId);
        u8 XY[512];
        // Written before the key exists, so a failed generation still leaves the record with the
        // length of the curve.
        key->m_u4ModLen = L;
        u32 rv = KoEccGenKey(ctx.get(), key->m_u1EccD, XY);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        // KoEccGenKey returns the point as one run, X then Y. With L = 32, Y starts at byte 32.
        memcpy(key->m_u1EccX, XY, L);
        memcpy(key->m_u1EccY, XY + L, L);
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

// Signs a value that is already prepared: for RSA the complete padded block, for SM2 and the
// curves a digest. Hashing and padding belong to KoAsymSignMsg.
KO_API u32 KoAsymSign(const BlkAsymKeyTag *key, const u8 *value, u8 *signature, u32 *signatureLen)
{
    if (key == nullptr || value == nullptr || (signature == nullptr && signatureLen == nullptr))
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        if (!RsaLenOk(key->m_u4ModLen))
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(ko::RsaSignBlock(key, value, signature, signatureLen));
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (key->m_u4ModLen != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        // Without a length the buffer is taken to hold the 64 bytes.
        u32 room = 64;
        ko::OutBuffer out(signature, signatureLen != nullptr ? signatureLen : &room);
        u32 rv;
        // When Room() declines, its result is the answer for the caller and no signature is made.
        // The other OutBuffer users here follow the same order: Room, compute, Commit.
        if (!out.Room(64, &rv))
            return rv;
        // The signature is two 32-byte halves written back to back, the layout
        // KoAsymVerifySignature splits again at byte 32.
        KO_TRY(KoSm2Sign(key->m_u1Sm2D, value, out.Data(), out.Data() + 32));
        return out.Commit(64);
    }
    if (IsCurveId(key->m_u4AlgId)) {
        CurveCtx ctx(key->m_u4AlgId);
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u32 L = KoEccGetModLen(key->m_u4AlgId);
        // The length in the record must agree with the curve, because the signature size of 2 * L
        // is derived from it.
        if (key->m_u4ModLen != L)
            return KO_FAIL(KO_R_INVALID_ARG);
        ko::OutBuffer out(signature, signatureLen);
        u32 rv;
        if (!out.Room(2 * L, &rv))
            return rv;
        KO_TRY(KoEccSign(ctx.get(), key->m_u1EccD, value, out.Data()));
        return out.Commit(2 * L);
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

// Hashes the message and signs it. RSA and SM2 prepare their value here and finish in KoAsymSign,
// while for curves KoEccSignMsg does both steps.
KO_API u32 KoAsymSignMsg(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *message,
                         u32 messageLen, u8 *signature, u32 *signatureLen)
{
    if (key == nullptr || signatureLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u8 block[512];
        u32 rv =
            KoRsaGenSignData(key->m_u4ModLen, u4HashAlgId, message, messageLen, block, nullptr);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        KO_TRY(KoAsymSign(key, block, signature, signatureLen));
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (u4HashAlgId != KO_HASH_SM3 || key->m_u4ModLen != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        u8 e[32];
        // Mode 1 puts the signer's Za, derived from the public key in the record, in front of the
        // message. The record therefore needs its public half even for signing.
        if (KoSm3Hash(1, key, message, messageLen, e) != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(KoAsymSign(key, e, signature, signatureLen));
        return KO_R_OK;
    }
    if (IsCurveId(key->m_u4AlgId)) {
        CurveCtx ctx(key->m_u4AlgId);
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u32 L = key->m_u4ModLen;
        if (L != KoEccGetModLen(key->m_u4AlgId))
            return KO_FAIL(KO_R_INVALID_ARG);
        ko::OutBuffer out(signature, signatureLen);
        u32 rv;
        if (!out.Room(2 * L, &rv))
            return rv;
        KO_TRY(
            KoEccSignMsg(ctx.get(), key->m_u1EccD, u4HashAlgId, message, messageLen, out.Data()));
        return out.Commit(2 * L);
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

// Checks a signature against a finished digest. Lengths have to match exactly: the modulus for
// RSA, 64 for SM2 and 2 * L for a curve.
KO_API u32 KoAsymVerifySignature(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *digest,
                                 const u8 *signature, u32 signatureLen)
{
    if (key == nullptr || digest == nullptr || signature == nullptr || signatureLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (signatureLen != k)
            return KO_FAIL(KO_R_INVALID_ARG);
        if (!RsaLenOk(k))
            return KO_FAIL(KO_R_INVALID_ARG);
        // Expected: DigestInfo of the digest, or the bare 36-byte MD5||SHA-1.
        u8 expected[ko::kDigestInfoMax];
        // 36 is the 16 bytes of MD5 plus the 20 of SHA-1, which are used without a DigestInfo. For
        // other hashes the call below replaces it, and 0 means the hash is not supported.
        u32 expectedLen = 36;
        if (u4HashAlgId == KO_HASH_MD5_SHA1)
            memcpy(expected, digest, 36);
        else if ((expectedLen = ko::DigestInfo(u4HashAlgId, digest, expected)) == 0)
            return KO_FAIL(KO_R_INVALID_ARG);
        // The block a signature not below the modulus would give is never
        // looked at: s + n is not a signature of what s signs.
        u8 block[512];
        KO_TRY(ko::RsaSignatureBlock(k, key->m_u1N, key->m_u1E, key->m_u4ELen, signature, block));
        // Broken padding gives KO_R_BAD_DATA, while a well-formed block for another digest gives
        // KO_R_BAD_SIGNATURE further down.
        if (ko::Pkcs1Check(KO_PAD_PKCS1_TYPE1, block, k, 0) == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        // The expected content is built first and the block compared with it, so nothing from the
        // signature has to be parsed as DigestInfo.
        if (!ko::Pkcs1SignatureBlockIs(block, k, expected, expectedLen))
            return KO_FAIL(KO_R_BAD_SIGNATURE);
        return KO_R_OK;
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (signatureLen != 64 || u4HashAlgId != KO_HASH_SM3)
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(KoSm2Verify(key->m_u1Sm2X, key->m_u1Sm2Y, digest, signature, signature + 32));
        return KO_R_OK;
    }
    if (IsCurveId(key->m_u4AlgId)) {
        u32 L = KoEccGetModLen(key->m_u4AlgId);
        if (signatureLen != 2 * L || key->m_u4ModLen != L)
            return KO_FAIL(KO_R_INVALID_ARG);
        CurveCtx ctx(key->m_u4AlgId);
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u8 XY[512];
        JoinPoint(key, L, XY);
        KO_TRY(KoEccVerify(ctx.get(), XY, digest, signature));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

// Curves go to KoEccVerifySignatureMsg, which does its own hashing. For the rest the digest is
// made here and handed to KoAsymVerifySignature, which also checks the signature pointer and
// length.
KO_API u32 KoAsymVerifySignatureMsg(const BlkAsymKeyTag *key, u32 u4WithZa, u32 u4HashAlgId,
                                    const u8 *message, u32 messageLen, const u8 *signature,
                                    u32 signatureLen)
{
    if (key == nullptr || message == nullptr || messageLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (IsCurveId(key->m_u4AlgId)) {
        u32 L = KoEccGetModLen(key->m_u4AlgId);
        if (signature == nullptr || signatureLen != 2 * L || key->m_u4ModLen != L)
            return KO_FAIL(KO_R_INVALID_ARG);
        CurveCtx ctx(key->m_u4AlgId);
        if (ctx.status() != KO_R_OK)
            return KO_FAIL(ctx.status());
        u8 XY[512];
        JoinPoint(key, L, XY);
        KO_TRY(KoEccVerifySignatureMsg(ctx.get(), XY, u4HashAlgId, message, messageLen, signature));
        return KO_R_OK;
    }
    u8 digest[KO_HASH_MAX_DIGEST_LEN];
    if (u4HashAlgId == KO_HASH_SM3) {
        // Za is included only for an SM2 key with u4WithZa equal to 1, so an RSA key with SM3 gets
        // the plain hash. SM2 signatures from KoAsymSignMsg always include Za and need the 1.
        u32 mode = key->m_u4AlgId == KO_ASYM_SM2 && u4WithZa == 1 ? 1 : 0;
        if (KoSm3Hash(mode, key, message, messageLen, digest) != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
    } else if (u4HashAlgId == KO_HASH_MD5_SHA1) {
        // MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35, the order KoAsymVerifySignature copies
        // as one piece.
        if (KoHashData(KO_HASH_MD5, message, messageLen, digest) != 16 ||
            KoHashData(KO_HASH_SHA1, message, messageLen, digest + 16) != 20)
            return KO_FAIL(KO_R_INVALID_ARG);
    } else if (KoHashData(u4HashAlgId, message, messageLen, digest) == 0) {
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    KO_TRY(KoAsymVerifySignature(key, u4HashAlgId, digest, signature, signatureLen));
    return KO_R_OK;
}

// The RSA branch is the bare public-key operation: input must be a full block of k bytes, so the
// caller pads first. SM2 takes the message as it is and manages the output length itself. Curve
// keys end in KO_R_UNSUPPORTED.
KO_API u32 KoAsymEnc(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output,
                     u32 *outputLen)
{
    if (key == nullptr || input == nullptr || outputLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (inputLen != k || !RsaLenOk(k))
            return KO_FAIL(KO_R_INVALID_ARG);
        ko::OutBuffer out(output, outputLen);
        u32 rv;
        if (!out.Room(k, &rv))
            return rv;
        KO_TRY(KoRsaEnc(k, key->m_u1N, key->m_u1E, key->m_u4ELen, input, out.Data()));
        return out.Commit(k);
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (key->m_u4ModLen != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(KoSm2Enc(key->m_u1Sm2X, key->m_u1Sm2Y, input, inputLen, output, outputLen));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

// For RSA the result is the whole block of k bytes with any padding still in place, and the caller
// removes it. The length rules mirror KoAsymEnc.
KO_API u32 KoAsymDec(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output,
                     u32 *outputLen)
{
    if (key == nullptr || input == nullptr || outputLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (inputLen != k || !RsaLenOk(k))
            return KO_FAIL(KO_R_INVALID_ARG);
        ko::OutBuffer out(output, outputLen);
        u32 rv;
        if (!out.Room(k, &rv))
            return rv;
        // Takes the key record rather than single numbers, since the private operation picks the
        // fields it needs from it.
        KO_TRY(ko_asym::RsaRecordPrivateOp(key, input, out.Data()));
        return out.Commit(k);
    }
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        if (key->m_u4ModLen != 32)
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(KoSm2Dec(key->m_u1Sm2D, input, inputLen, output, outputLen));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_UNSUPPORTED);
}

} // extern "C"
