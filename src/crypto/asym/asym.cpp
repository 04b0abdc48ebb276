// Operations on the key record, dispatched by key algorithm.
#include <ko/asym.h>

#include <ko/hash.h>
#include <ko/rsa.h>
#include <ko/runtime.h>

#include <cstring>

#include "asym_util.h"

using ko_asym::ScopedWipe;

namespace {

u32 Fail(u32 code) {
    KO_LOG_RESULT(code);
    return code;
}

bool IsCurveId(u32 id) { return (id & KO_ASYM_ECC_FLAG) != 0; }

// Two-call output size check: 0 to go on, a result code to return now
// (0 for a size query).
u32 CheckRoom(u8 *out, u32 *outLen, u32 needed, bool *done) {
    *done = false;
    if (out == nullptr) {
        if (outLen != nullptr) *outLen = needed;
        *done = true;
        return KO_R_OK;
    }
    if (outLen != nullptr && *outLen < needed) {
        *outLen = needed;
        *done = true;
        return Fail(KO_R_BUFFER_TOO_SMALL);
    }
    return KO_R_OK;
}

bool RsaLenOk(u32 k) { return k == 128 || k == 256 || k == 512; }

}  // namespace

extern "C" {

KO_API u32 KoAsymGenKeyPair(BlkAsymKeyTag *key) {
    if (key == nullptr) return Fail(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 bits = key->m_u4ModLen * 8;
        if (bits != 1024 && bits != 2048 && bits != 4096) return Fail(KO_R_INVALID_ARG);
        key->m_u4ELen = 4;
        u32 rv = KoRsaGen(bits, key->m_u1N, key->m_u1E, key->m_u1D, key->m_u1P, key->m_u1Q, key->m_u1Dp,
                          key->m_u1Dq, key->m_u1QInv);
        if (rv != KO_R_OK) return Fail(KO_R_GENERAL);
        return KO_R_OK;
    }
    return Fail(KO_R_UNSUPPORTED);
}

KO_API u32 KoAsymSign(const BlkAsymKeyTag *key, const u8 *value, u8 *signature, u32 *signatureLen) {
    if (key == nullptr || value == nullptr || (signature == nullptr && signatureLen == nullptr))
        return Fail(KO_R_INVALID_ARG);
    bool done;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (!RsaLenOk(k)) return Fail(KO_R_INVALID_ARG);
        u32 rv = CheckRoom(signature, signatureLen, k, &done);
        if (done) return rv;
        rv = KoRsaDec(k, key->m_u1P, key->m_u1Q, key->m_u1Dp, key->m_u1Dq, key->m_u1QInv, value, signature);
        if (rv != KO_R_OK) return Fail(rv);
        if (signatureLen != nullptr) *signatureLen = k;
        return KO_R_OK;
    }
    return Fail(KO_R_UNSUPPORTED);
}

KO_API u32 KoAsymSignMsg(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *message, u32 messageLen,
                         u8 *signature, u32 *signatureLen) {
    if (key == nullptr || signatureLen == nullptr) return Fail(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u8 block[512];
        u32 rv = KoRsaGenSignData(key->m_u4ModLen, u4HashAlgId, message, messageLen, block, nullptr);
        if (rv != KO_R_OK) return Fail(rv);
        rv = KoAsymSign(key, block, signature, signatureLen);
        if (rv != KO_R_OK) KO_LOG_RESULT(rv);
        return rv;
    }
    return Fail(KO_R_UNSUPPORTED);
}

KO_API u32 KoAsymVerifySignature(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *digest,
                                 const u8 *signature, u32 signatureLen) {
    if (key == nullptr || digest == nullptr || signature == nullptr || signatureLen == 0)
        return Fail(KO_R_INVALID_ARG);
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (signatureLen != k) return Fail(KO_R_INVALID_ARG);
        u8 block[1024] = {0};
        u32 blockLen = sizeof block;
        u32 rv = KoAsymEnc(key, signature, signatureLen, block, &blockLen);
        if (rv != KO_R_OK) return Fail(rv);
        u8 content[1024];
        u32 contentLen = 0;
        rv = KoPaddingRemove(block, k, KO_PAD_PKCS1_TYPE1, k, content, &contentLen);
        if (rv != KO_R_OK) return Fail(rv);
        // Expected: DigestInfo prefix and the digest it declares, or the bare
        // 36-byte MD5||SHA-1 value.
        u8 expected[160] = {0};
        u32 expectedLen;
        if (u4HashAlgId == KO_HASH_MD5_SHA1) {
            memcpy(expected, digest, 36);
            expectedLen = 36;
        } else {
            u32 prefixLen = KoHashGetOid(u4HashAlgId, expected);
            if (prefixLen == 0) return Fail(KO_R_INVALID_ARG);
            u32 digestLen = expected[prefixLen - 1];
            memcpy(expected + prefixLen, digest, digestLen);
            expectedLen = prefixLen + digestLen;
        }
        if (contentLen != expectedLen || CRYPTO_memcmp(content, expected, expectedLen) != 0)
            return Fail(KO_R_BAD_SIGNATURE);
        return KO_R_OK;
    }
    return Fail(KO_R_UNSUPPORTED);
}

KO_API u32 KoAsymVerifySignatureMsg(const BlkAsymKeyTag *key, u32 u4WithZa, u32 u4HashAlgId,
                                    const u8 *message, u32 messageLen, const u8 *signature,
                                    u32 signatureLen) {
    if (key == nullptr || message == nullptr || messageLen == 0) return Fail(KO_R_INVALID_ARG);
    u8 digest[KO_HASH_MAX_DIGEST_LEN];
    if (u4HashAlgId == KO_HASH_MD5_SHA1) {
        if (KoHashData(KO_HASH_MD5, message, messageLen, digest) != 16 ||
            KoHashData(KO_HASH_SHA1, message, messageLen, digest + 16) != 20)
            return Fail(KO_R_INVALID_ARG);
    } else if (KoHashData(u4HashAlgId, message, messageLen, digest) == 0) {
        return Fail(KO_R_INVALID_ARG);
    }
    u32 rv = KoAsymVerifySignature(key, u4HashAlgId, digest, signature, signatureLen);
    if (rv != KO_R_OK) KO_LOG_RESULT(rv);
    return rv;
}

KO_API u32 KoAsymEnc(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen) {
    if (key == nullptr || input == nullptr || outputLen == nullptr) return Fail(KO_R_INVALID_ARG);
    bool done;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (inputLen != k || !RsaLenOk(k)) return Fail(KO_R_INVALID_ARG);
        u32 rv = CheckRoom(output, outputLen, k, &done);
        if (done) return rv;
        rv = KoRsaEnc(k, key->m_u1N, key->m_u1E, key->m_u4ELen, input, output);
        if (rv != KO_R_OK) return Fail(rv);
        *outputLen = k;
        return KO_R_OK;
    }
    return Fail(KO_R_UNSUPPORTED);
}

KO_API u32 KoAsymDec(const BlkAsymKeyTag *key, const u8 *input, u32 inputLen, u8 *output, u32 *outputLen) {
    if (key == nullptr || input == nullptr || outputLen == nullptr) return Fail(KO_R_INVALID_ARG);
    bool done;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        u32 k = key->m_u4ModLen;
        if (inputLen != k || !RsaLenOk(k)) return Fail(KO_R_INVALID_ARG);
        u32 rv = CheckRoom(output, outputLen, k, &done);
        if (done) return rv;
        rv = KoRsaDec(k, key->m_u1P, key->m_u1Q, key->m_u1Dp, key->m_u1Dq, key->m_u1QInv, input, output);
        if (rv != KO_R_OK) return Fail(rv);
        *outputLen = k;
        return KO_R_OK;
    }
    return Fail(KO_R_UNSUPPORTED);
}

}  // extern "C"
