/* Operations on keys the caller gives as blobs, in the library with its own
 * cryptography: no token command is sent, the device handle is only looked
 * up. Private values are read in the caller's blob, never copied. */
#include <string.h>

#include <vector>

#include "frame/skf_frame.h"
#include "ko/rsa.h"
#include "ko/sm2.h"
#include "maps/skf_blob_readers.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

// Serves the SKF calls that verify, sign, encrypt, decrypt or do raw RSA with a key the caller
// passes in a blob, and the one that generates an RSA pair into such a blob. Each call checks its
// arguments, looks up the device handle, finds the numbers inside the blob's fixed-width fields
// and hands their addresses to a Ko or Skf routine that does the arithmetic. No state is kept
// between calls. The order of checks differs: the raw RSA calls and ECC decryption answer a size
// query before the handle is looked up.
constexpr u32 kSm2Len = 32;
// SM2 values sit right-aligned in wider blob fields, so a 32-byte number starts at offset 64 - 32
// = 32.
constexpr u32 kSm2Field = 64;

/* The RSA numbers of a public blob whose BitLen is 1024 or 2048. */
struct RsaPublic {
    // Counted in bytes, since it is compared with ulSignLen: 128 for a 1024-bit key, 256 for a
    // 2048-bit one.
    u32 modLen;
    // The struct owns nothing: n and e are addresses the blob reader hands back, so keep the blob
    // alive while they are used.
    const u8 *n;
    // Carries no length of its own; both users pass 4 bytes to the library.
    const u8 *e;
};

u32 RsaPublicOf(const RSAPUBLICKEYBLOB &blob, RsaPublic *out)
{
    KO_TRY(SkfRsaPublicFromBlob(&blob, &out->modLen, &out->n, &out->e));
    return KO_R_OK;
}

/* Checks and room of the two raw RSA operations: a null output asks the
 * length alone (answered at once, before any lookup). */
bool RsaRawSizeQuery(BYTE *out, ULONG inputLen, ULONG *outLen)
{
    // With a buffer present *outLen stays as the caller set it, because it is still needed as the
    // capacity to check.
    if (out)
        return false;
    *outLen = inputLen;
    // True means the query is answered and the caller must return success. outLen is written
    // unchecked, so RsaRawArgsOk has to run first.
    return true;
}

// The raw library calls get no input length, so this exact match is what guarantees a full block
// to read: 128 bytes for 1024 bits, 256 for 2048.
bool RsaRawArgsOk(ULONG bitLen, const BYTE *in, ULONG inputLen, const ULONG *outLen)
{
    return (bitLen == 1024 || bitLen == 2048) && in && outLen && inputLen == bitLen / 8;
}

// e is used as the 32-byte SM2 digest itself and has no length argument, so callers must supply 32
// readable bytes.
u32 Sm2VerifyBlob(const ECCPUBLICKEYBLOB &pub, const u8 *e, const ECCSIGNATUREBLOB &sig)
{
    return SkfEccVerifyBlob(&pub, e, &sig);
}

} // namespace

extern "C" {

// The handle is looked up before the pointers are tested, so a bad handle is reported first. A
// signature of the wrong length, such as 256 bytes under a 1024-bit key, counts as a bad signature
// and not as a bad parameter.
u32 KoSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    BYTE *pbSignature, ULONG ulSignLen)
{
    SKF_CALL_H("KoSKF_RSAVerify", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pRSAPubKeyBlob || !pbData || !pbSignature || ulDataLen == 0 || ulSignLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        RsaPublic k;
        KO_TRY(RsaPublicOf(*pRSAPubKeyBlob, &k));
        // Only a signature of the modulus' length is read.
        if (ulSignLen != k.modLen)
            return KO_FAIL(KO_R_BAD_SIGNATURE);
        KO_TRY(KoRsaVerify(k.modLen, k.n, k.e, 4, pbData, ulDataLen, pbSignature, ulSignLen));
        return KO_R_OK;
    });
}

// Takes a finished digest of exactly 32 bytes and passes the verifier's own error code through,
// unlike KoSKF_ExtECCVerify, which folds each verification failure into one code.
u32 KoSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature)
{
    SKF_CALL_H("KoSKF_ECCVerify", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pECCPubKeyBlob || !pbData || !pSignature || ulDataLen != 32)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(Sm2VerifyBlob(*pECCPubKeyBlob, pbData, *pSignature));
        return KO_R_OK;
    });
}

// Accepts data of any non-zero length: 20 bytes become e with 12 zero bytes after them, and of 40
// bytes the first 32 are used. KoSKF_ExtECCSign builds e the same way, so the two must change
// together.
u32 KoSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                       ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    SKF_CALL_H("KoSKF_ExtECCVerify", "hDev", hDev);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pECCPubKeyBlob || !pbData || !pSignature || pECCPubKeyBlob->BitLen != 256 ||
            ulDataLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        // Shorter data is the start of e, zero-filled.
        u8 e[kSm2Len] = {};
        memcpy(e, pbData, ulDataLen < kSm2Len ? ulDataLen : kSm2Len);
        if (Sm2VerifyBlob(*pECCPubKeyBlob, e, *pSignature) != KO_R_OK)
            return KO_FAIL(SAR_KO_SIGNATURE_INVALID);
        return KO_R_OK;
    });
}

// The signature blob is cleared only once the arguments pass, so a rejected call leaves it
// untouched. Clearing also zeroes the leading 32 bytes of r and s, which the signer, writing from
// offset 32, does not fill.
u32 KoSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    SKF_CALL_H("KoSKF_ExtECCSign", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pECCPriKeyBlob || !pbData || !pSignature || pECCPriKeyBlob->BitLen != 256 ||
            ulDataLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u8 e[kSm2Len] = {};
        memcpy(e, pbData, ulDataLen < kSm2Len ? ulDataLen : kSm2Len);
        memset(pSignature, 0, sizeof *pSignature);
        KO_TRY(KoSm2Sign(pECCPriKeyBlob->PrivateKey + kSm2Field - kSm2Len, e,
                         pSignature->r + kSm2Field - kSm2Len, pSignature->s + kSm2Field - kSm2Len));
        return KO_R_OK;
    });
}

// The ciphertext is the plaintext plus 96 bytes: 64 for the point C1 and 32 for the hash C3, so 16
// bytes give 112. The upper limit on the length keeps that sum within 32 bits. The caller's blob
// is written only after encryption succeeded with the expected length.
u32 KoSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                        ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText)
{
    SKF_CALL_H("KoSKF_ExtECCEncrypt", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pECCPubKeyBlob || !pbPlainText || !pCipherText || pECCPubKeyBlob->BitLen != 256 ||
            ulPlainTextLen == 0 || ulPlainTextLen > 0xFFFFFFFFu - 96)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        std::vector<u8> out;
        try {
            out.resize((size_t)ulPlainTextLen + 96);
        } catch (const std::bad_alloc &) {
            // Turns the exception into a return code, so that it does not leave a function with C
            // linkage.
            return KO_FAIL(SAR_MEMORYERR);
        }
        u32 n = (u32)out.size();
        KO_TRY(KoSm2Enc(pECCPubKeyBlob->XCoordinate + 32, pECCPubKeyBlob->YCoordinate + 32,
                        pbPlainText, ulPlainTextLen, out.data(), &n));
        if (n != ulPlainTextLen + 96)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        // The library's order is C1 C3 C2: the slot form the blob writer reads.
        KO_TRY(SkfEccCipherToBlob(out.data(), n, pCipherText));
        return KO_R_OK;
    });
}

// Capacity is checked against CipherLen before anything is deciphered, and a short buffer is
// refused without reporting the needed size. The blob is then flattened in two passes, one for the
// length and one for the bytes. *pulPlainTextLen gets the real length only on success.
u32 KoSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                        PECCCIPHERBLOB pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    SKF_CALL_H("KoSKF_ExtECCDecrypt", "hDev", hDev);
    SKF_RUN({
        if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen || pECCPriKeyBlob->BitLen != 256)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        if (!pbPlainText) {
            *pulPlainTextLen = pCipherText->CipherLen;
            // No key is needed for this answer, as SM2 plaintext is as long as C2.
            return KO_R_OK;
        }
        if (*pulPlainTextLen < pCipherText->CipherLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        u32 n = 0;
        KO_TRY(SkfEccCipherFromBlob(pCipherText, nullptr, &n));
        std::vector<u8> in;
        try {
            in.resize(n);
        } catch (const std::bad_alloc &) {
            return KO_FAIL(SAR_MEMORYERR);
        }
        KO_TRY(SkfEccCipherFromBlob(pCipherText, in.data(), &n));
        u32 out = *pulPlainTextLen;
        KO_TRY(KoSm2Dec(pECCPriKeyBlob->PrivateKey + kSm2Field - kSm2Len, in.data(), n, pbPlainText,
                        &out));
        *pulPlainTextLen = out;
        return KO_R_OK;
    });
}

u32 KoSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    // The null test must come first, since BitLen is read from the blob in the same condition.
    if (!pRSAPubKeyBlob || !RsaRawArgsOk(pRSAPubKeyBlob->BitLen, pbInput, ulInputLen, pulOutputLen))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    if (RsaRawSizeQuery(pbOutput, ulInputLen, pulOutputLen))
        return KO_R_OK;
    SKF_CALL_H("KoSKF_ExtRSAPubKeyOperation", "hDev", hDev);
    // The input is exactly one modulus long, so comparing the capacity with ulInputLen also covers
    // the output. A short buffer is an invalid parameter and leaves the length unchanged.
    SKF_RUN({
        if (*pulOutputLen < ulInputLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        RsaPublic k;
        KO_TRY(RsaPublicOf(*pRSAPubKeyBlob, &k));
        KO_TRY(KoRsaEnc(k.modLen, k.n, k.e, 4, pbInput, pbOutput));
        *pulOutputLen = k.modLen;
        return KO_R_OK;
    });
}

// Works from the two primes, their exponents and the coefficient; the blob's modulus and private
// exponent are not passed on. Each number is half a modulus, right-aligned: for 1024 bits k = 128
// and h = 64, so it starts 64 bytes before its field's end. The offsets take all five fields to be
// as wide as Prime1.
u32 KoSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    if (!pRSAPriKeyBlob || !RsaRawArgsOk(pRSAPriKeyBlob->BitLen, pbInput, ulInputLen, pulOutputLen))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    if (RsaRawSizeQuery(pbOutput, ulInputLen, pulOutputLen))
        return KO_R_OK;
    SKF_CALL_H("KoSKF_ExtRSAPriKeyOperation", "hDev", hDev);
    SKF_RUN({
        if (*pulOutputLen < ulInputLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        const RSAPRIVATEKEYBLOB &b = *pRSAPriKeyBlob;
        const u32 k = b.BitLen / 8, h = k / 2, f = sizeof b.Prime1;
        KO_TRY(KoRsaDec(k, b.Prime1 + f - h, b.Prime2 + f - h, b.Prime1Exponent + f - h,
                        b.Prime2Exponent + f - h, b.Coefficient + f - h, pbInput, pbOutput));
        *pulOutputLen = k;
        return KO_R_OK;
    });
}

// Generates straight into the caller's blob, private numbers included. It is zeroed first so the
// bytes before each right-aligned number are zero: for 1024 bits the modulus and private exponent
// fill the last 128 bytes of their fields, the primes the last 64. If generation fails, the old
// content is already gone, so use the blob only on success.
u32 KoSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob)
{
    if ((ulBitsLen != 1024 && ulBitsLen != 2048) || !pBlob)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    SKF_CALL_H("KoSKF_GenExtRSAKey", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        RSAPRIVATEKEYBLOB &b = *pBlob;
        memset(&b, 0, sizeof b);
        b.AlgID = SGD_RSA;
        b.BitLen = ulBitsLen;
        const u32 k = ulBitsLen / 8, h = k / 2, f = sizeof b.Prime1, F = sizeof b.Modulus;
        KO_TRY(KoRsaGen(ulBitsLen, b.Modulus + F - k, b.PublicExponent, b.PrivateExponent + F - k,
                        b.Prime1 + f - h, b.Prime2 + f - h, b.Prime1Exponent + f - h,
                        b.Prime2Exponent + f - h, b.Coefficient + f - h));
        return KO_R_OK;
    });
}

} // extern "C"
