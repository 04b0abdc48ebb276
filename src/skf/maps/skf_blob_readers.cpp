/* Readers of the blobs an application hands the key functions. */
#include "maps/skf_blob_readers.h"

#include <stddef.h>
#include <string.h>

#include "ko/sm2.h"
#include "maps/skf_maps.h"

namespace {

constexpr u32 kSm2Len = 32, kSm2Field = 64, kRsaField = 256;
/* The longest cipher an envelope carries: an SM2 private value with its
 * public point (X || Y || d), when it travels without a symmetric key. */
constexpr u32 kEnvCipherMax = 96;

} // namespace

extern "C" {

u32 SkfEccNumberOffset(u32 bitLen, u32 *at)
{
    const u32 n = bitLen / 8;
    // The remainder test matters because the division drops bits: 260 / 8 is 32 as well. An
    // accepted 256 gives offset 32 and 512 gives offset 0, so 32 bytes read from the offset stay
    // inside the 64-byte field.
    if (!at || bitLen % 8 || n < kSm2Len || n > kSm2Field)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    *at = kSm2Field - n;
    return KO_R_OK;
}

u32 SkfEccVerifyBlob(const ECCPUBLICKEYBLOB *pub, const u8 *e, const ECCSIGNATUREBLOB *sig)
{
    if (!pub || !e || !sig)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 at = 0;
    KO_TRY(SkfEccNumberOffset(pub->BitLen, &at));
    // The signature blob states no length of its own, so the key's offset places r and s too.
    const u32 rv =
        KoSm2Verify(pub->XCoordinate + at, pub->YCoordinate + at, e, sig->r + at, sig->s + at);
    // Whatever code KoSm2Verify fails with leaves as this one; only the argument errors above keep
    // theirs.
    return rv == KO_R_OK ? rv : KO_FAIL(KO_R_BAD_SIGNATURE);
}

u32 SkfRsaPublicFromBlob(const RSAPUBLICKEYBLOB *blob, u32 *modLen, const u8 **n, const u8 **e)
{
    if (!blob || (blob->BitLen != 1024 && blob->BitLen != 2048))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // 1024 bits give k = 128, so *n points at byte 128 of the field; 2048 bits give 256 and byte
    // 0. Both pointers lead into the caller's blob, which must outlive them.
    const u32 k = blob->BitLen / 8;
    *modLen = k;
    *n = blob->Modulus + kRsaField - k;
    *e = blob->PublicExponent;
    return KO_R_OK;
}

u32 SkfEnvelopeParts(const ENVELOPEDKEYBLOB *env, u8 *cipher, u32 *cipherLen, const u8 **pri,
                     u32 *priLen)
{
    if (!env || !cipher || !cipherLen || !pri || !priLen)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    const ECCCIPHERBLOB &blob = env->ECCCipherBlob;
    if (blob.CipherLen == 0 || blob.CipherLen > kEnvCipherMax)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    const u32 n = env->ulBits / 8;
    if (n == 0 || n > sizeof env->cbEncryptedPriKey)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // *cipherLen enters as the room in cipher and leaves as CipherLen + 96. It runs before the
    // other outputs are set, so a failure leaves them untouched.
    KO_TRY(SkfEccCipherFromBlob(&blob, cipher, cipherLen));
    *pri = env->cbEncryptedPriKey + sizeof env->cbEncryptedPriKey - n;
    *priLen = n;
    return KO_R_OK;
}

u32 SkfEnvelopeFromBytes(const u8 *bytes, u32 length, u8 *cipher, u32 *cipherLen, const u8 **pri,
                         u32 *priLen)
{
    constexpr size_t kHead =
        offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher);
    if (!bytes || length < kHead)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 stated = 0;
    memcpy(&stated,
           bytes + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, CipherLen),
           sizeof stated);
    // The length test above keeps this subtraction from wrapping. Trailing bytes after the cipher
    // are accepted.
    if (stated > length - kHead)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    return SkfEnvelopeParts(reinterpret_cast<const ENVELOPEDKEYBLOB *>(bytes), cipher, cipherLen,
                            pri, priLen);
}

} // extern "C"
