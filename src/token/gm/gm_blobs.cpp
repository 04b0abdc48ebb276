// GM/T 0016 blobs from the system's records (numbers right-aligned).
#include <stddef.h>
#include <string.h>

#include "ko/gm_blobs.h"

namespace {

// Right-aligns n bytes into a field of room bytes; false when they do not fit.
bool PutRight(u8 *field, u32 room, const u8 *src, u32 n)
{
    // This test must come first, because room - n is unsigned and would wrap for a larger n,
    // sending the copy outside the field.
    if (n > room)
        return false;
    memset(field, 0, room);
    // With n = 3 and room = 4, the bytes 01 00 01 become 00 01 00 01, which keeps the big-endian
    // value unchanged.
    memcpy(field + room - n, src, n);
    return true;
}

u32 RsaBlob(const BlkAsymKeyTag *key, u32 isPrivate, void *blob)
{
    // The checks here let the PutRight results below go unread: the exponent has at most 4 bytes,
    // and an even n of at most 256 gives halves of at most 128.
    const u32 n = key->m_u4ModLen;
    if (key->m_u4AlgId != KO_ASYM_RSA || n == 0 || n > 256 || n % 2 || key->m_u4ELen > 4)
        return KO_SKF_R_BAD_ARG;
    if (!isPrivate) {
        RSAPUBLICKEYBLOB *b = static_cast<RSAPUBLICKEYBLOB *>(blob);
        memset(b, 0, sizeof *b);
        b->AlgID = 0x10000;
        b->BitLen = n * 8;
        PutRight(b->Modulus, sizeof b->Modulus, key->m_u1N, n);
        PutRight(b->PublicExponent, 4, key->m_u1E, key->m_u4ELen);
        return KO_R_OK;
    }
    RSAPRIVATEKEYBLOB *b = static_cast<RSAPRIVATEKEYBLOB *>(blob);
    memset(b, 0, sizeof *b);
    b->AlgID = 0x10000;
    b->BitLen = n * 8;
    PutRight(b->Modulus, sizeof b->Modulus, key->m_u1N, n);
    PutRight(b->PublicExponent, 4, key->m_u1E, key->m_u4ELen);
    PutRight(b->PrivateExponent, sizeof b->PrivateExponent, key->m_u1D, n);
    PutRight(b->Prime1, 128, key->m_u1P, n / 2);
    PutRight(b->Prime2, 128, key->m_u1Q, n / 2);
    PutRight(b->Prime1Exponent, 128, key->m_u1Dp, n / 2);
    PutRight(b->Prime2Exponent, 128, key->m_u1Dq, n / 2);
    PutRight(b->Coefficient, 128, key->m_u1QInv, n / 2);
    return KO_R_OK;
}

u32 EccBlob(const BlkAsymKeyTag *key, u32 isPrivate, void *blob)
{
    // A 32-byte coordinate lands in bytes 32 to 63 of its 64-byte field, with zeros before it.
    // BitLen is then 256.
    const u32 n = key->m_u4ModLen;
    if (n == 0 || n > 32)
        return KO_SKF_R_BAD_ARG;
    if (isPrivate) {
        ECCPRIVATEKEYBLOB *b = static_cast<ECCPRIVATEKEYBLOB *>(blob);
        memset(b, 0, sizeof *b);
        b->BitLen = n * 8;
        PutRight(b->PrivateKey, 64, key->m_u1Sm2D, n);
        return KO_R_OK;
    }
    ECCPUBLICKEYBLOB *b = static_cast<ECCPUBLICKEYBLOB *>(blob);
    memset(b, 0, sizeof *b);
    b->BitLen = n * 8;
    PutRight(b->XCoordinate, 64, key->m_u1Sm2X, n);
    PutRight(b->YCoordinate, 64, key->m_u1Sm2Y, n);
    return KO_R_OK;
}

} // namespace

extern "C" u32 SkfCheckSymmAlgId(u32 algId, u32 *out)
{
    // Only these single values pass; a combination such as 3 is refused. out may be null when the
    // caller just wants the check, and it is left untouched on failure.
    switch (algId) {
    case 1:
    case 2:
    case 4:
    case 0x100:
    case 0x200:
    case 0x400:
        if (out)
            *out = algId;
        return KO_R_OK;
    default:
        return KO_SKF_R_BAD_ALG;
    }
}

extern "C" u32 SkfEccCipherToBlob(const u8 *sm2Cipher, u32 length, ECCCIPHERBLOB *out)
{
    // Shorter than X, Y and HASH there is no ciphertext to convert.
    if (!sm2Cipher || !out || length < 96)
        return KO_SKF_R_BAD_ARG;
    memset(out, 0, sizeof(ECCCIPHERBLOB));
    // For a 112-byte input, CipherLen is 16 and the caller must provide room for 16 bytes counted
    // from the Cipher field. An input of exactly 96 bytes gives CipherLen 0.
    out->CipherLen = length - 96;
    memcpy(out->XCoordinate + 32, sm2Cipher, 32);
    memcpy(out->YCoordinate + 32, sm2Cipher + 32, 32);
    memcpy(out->HASH, sm2Cipher + 64, 32);
    // The cipher runs on past the declared one-byte field into the caller's room.
    memcpy(reinterpret_cast<u8 *>(out) + offsetof(ECCCIPHERBLOB, Cipher), sm2Cipher + 96,
           length - 96);
    return KO_R_OK;
}

extern "C" u32 SkfAsymKeyToBlob(const BlkAsymKeyTag *key, u32 algClass, u32 isPrivate, void *blob)
{
    // The class and isPrivate together decide which of four structures is written, so blob must
    // point to room for that one.
    if (!key || !blob || isPrivate > 1)
        return KO_SKF_R_BAD_ARG;
    if (algClass == 0x10000)
        return RsaBlob(key, isPrivate, blob);
    if (algClass == 0x20100)
        return EccBlob(key, isPrivate, blob);
    return KO_SKF_R_BAD_ARG;
}
