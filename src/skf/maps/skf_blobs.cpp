/* GM/T 0016 blobs to the system's key record and SM2 ciphertext, and the
 * device information records. Blob numbers are right-aligned in their
 * fields, record numbers left-aligned. */
#include <stddef.h>
#include <string.h>

#include "maps/skf_maps.h"

namespace {

/* The last n bytes of a field, to the front of the record's field. */
void TakeRight(u8 *dst, const u8 *field, u32 fieldSize, u32 n)
{
    // With n = 128 in a 256-byte field this copies bytes 128 to 255. The caller must have bounded
    // n by fieldSize, or the start would fall before the field.
    memcpy(dst, field + fieldSize - n, n);
}

u32 RsaFromBlob(const void *blob, u32 isPrivate, BlkAsymKeyTag *key)
{
    // The private blob begins with the public one.
    const RSAPUBLICKEYBLOB *pub = static_cast<const RSAPUBLICKEYBLOB *>(blob);
    const u32 n = pub->BitLen / 8;
    // Only moduli the fields hold, with whole halves for the primes.
    if (n == 0 || n > sizeof pub->Modulus || n % 2)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // Writing starts only after the length checks, so a refused blob leaves the record zeroed.
    key->m_u4AlgId = KO_ASYM_RSA;
    key->m_u4ModLen = n;
    // Exponents below 2^24 travel (65537 among them).
    key->m_u4ELen = 3;
    // Leading zeros count in the length: 65537, held as 00 01 00 01, travels as 01 00 01.
    TakeRight(key->m_u1E, pub->PublicExponent, sizeof pub->PublicExponent, 3);
    TakeRight(key->m_u1N, pub->Modulus, sizeof pub->Modulus, n);
    if (!isPrivate)
        return KO_R_OK;
    // Nothing in the blob tells a public one from a private one, so isPrivate must be right: a
    // public blob would be read past its end here.
    const RSAPRIVATEKEYBLOB *pri = static_cast<const RSAPRIVATEKEYBLOB *>(blob);
    TakeRight(key->m_u1D, pri->PrivateExponent, sizeof pri->PrivateExponent, n);
    // The five CRT numbers are half as long as the modulus: for 2048 bits n is 256 and each takes
    // 128 bytes.
    TakeRight(key->m_u1P, pri->Prime1, sizeof pri->Prime1, n / 2);
    TakeRight(key->m_u1Q, pri->Prime2, sizeof pri->Prime2, n / 2);
    TakeRight(key->m_u1Dp, pri->Prime1Exponent, sizeof pri->Prime1Exponent, n / 2);
    TakeRight(key->m_u1Dq, pri->Prime2Exponent, sizeof pri->Prime2Exponent, n / 2);
    TakeRight(key->m_u1QInv, pri->Coefficient, sizeof pri->Coefficient, n / 2);
    return KO_R_OK;
}

u32 Sm2FromBlob(const void *blob, u32 isPrivate, BlkAsymKeyTag *key)
{
    u32 bits = 0;
    // Both SM2 blobs begin with BitLen, so it can be read before the blob's type is chosen.
    memcpy(&bits, blob, sizeof bits);
    const u32 n = bits / 8;
    // The record's X field sets the limit for Y and D as well.
    if (n == 0 || n > sizeof key->m_u1Sm2X)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    key->m_u4AlgId = KO_ASYM_SM2;
    key->m_u4ModLen = n;
    if (isPrivate) {
        // The public point is not in the blob.
        const ECCPRIVATEKEYBLOB *pri = static_cast<const ECCPRIVATEKEYBLOB *>(blob);
        TakeRight(key->m_u1Sm2D, pri->PrivateKey, sizeof pri->PrivateKey, n);
        return KO_R_OK;
    }
    const ECCPUBLICKEYBLOB *pub = static_cast<const ECCPUBLICKEYBLOB *>(blob);
    TakeRight(key->m_u1Sm2X, pub->XCoordinate, sizeof pub->XCoordinate, n);
    TakeRight(key->m_u1Sm2Y, pub->YCoordinate, sizeof pub->YCoordinate, n);
    return KO_R_OK;
}

/* A text field of the token information, with its stored length. */
void CopyText(char *dst, u32 room, const char *src, u32 length)
{
    // Clipped to room; after a shorter text the zeros laid down by the caller's memset remain.
    memcpy(dst, src, length < room ? length : room);
}

} // namespace

extern "C" {

u32 SkfAsymKeyFromBlob(const void *blob, u32 algClass, u32 isPrivate, BlkAsymKeyTag *key)
{
    if (!blob || !key)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // Fields the blob does not supply stay zero, and no earlier key lingers in the record, even
    // when the class or isPrivate is refused below.
    memset(key, 0, sizeof *key);
    if (algClass == SKF_BLOB_RSA && isPrivate <= 1)
        return RsaFromBlob(blob, isPrivate, key);
    if (algClass == SKF_BLOB_SM2 && isPrivate <= 1)
        return Sm2FromBlob(blob, isPrivate, key);
    return KO_FAIL(SAR_INVALIDPARAMERR);
}

u32 SkfEccCipherFromBlob(const ECCCIPHERBLOB *blob, u8 *out, u32 *ioLength)
{
    if (!blob || !ioLength)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // Keeps the sum below from wrapping: a CipherLen of 0xFFFFFFA0 plus 96 would come out as 0 and
    // pass the room test.
    if (blob->CipherLen > 0xFFFFFFFFu - 96)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    const u32 need = blob->CipherLen + 96;
    // First call of the two: a 16-byte cipher reports 112 bytes.
    if (!out) {
        *ioLength = need;
        return KO_R_OK;
    }
    if (*ioLength < need)
        return KO_FAIL(SAR_BUFFER_TOO_SMALL);
    // The 32-byte numbers sit in the right half of 64-byte fields, hence the skip of 32. HASH
    // fills its place without one.
    memcpy(out, blob->XCoordinate + 32, 32);
    memcpy(out + 32, blob->YCoordinate + 32, 32);
    memcpy(out + 64, blob->HASH, 32);
    // The cipher runs on past the fixed part of the struct, so it is reached by offset. The caller
    // vouches that CipherLen bytes are there; SkfEccCipherFromBytes checks it for raw input.
    memcpy(out + 96, reinterpret_cast<const u8 *>(blob) + offsetof(ECCCIPHERBLOB, Cipher),
           blob->CipherLen);
    *ioLength = need;
    return KO_R_OK;
}

u32 SkfEccCipherFromBytes(const u8 *blob, u32 length, u8 *out, u32 *ioLength)
{
    // Must come first: it makes CipherLen readable and keeps the subtraction below from wrapping.
    if (!blob || length < offsetof(ECCCIPHERBLOB, Cipher))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 cipherLen = 0;
    memcpy(&cipherLen, blob + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipherLen);
    if (cipherLen > length - offsetof(ECCCIPHERBLOB, Cipher))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    return SkfEccCipherFromBlob(reinterpret_cast<const ECCCIPHERBLOB *>(blob), out, ioLength);
}

u32 SkfDevInfoFromToken(const BlkTokenInfoTag *info, DEVINFO *out)
{
    if (!info || !out)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    memset(out, 0, sizeof *out);
    out->Version = {2, 0};
    CopyText(out->Manufacturer, sizeof out->Manufacturer, info->szManufacturer,
             info->u4ManufacturerLen);
    CopyText(out->Issuer, sizeof out->Issuer, info->szIssuer, info->u4IssuerLen);
    CopyText(out->Label, sizeof out->Label, info->szLabel, info->u4LabelLen);
    CopyText(out->SerialNumber, sizeof out->SerialNumber, info->szSerialNumber,
             info->u4SerialNumberLen);
    // The two version words are packed differently: hardware 0x00010002 gives {1, 2} from bits
    // 16-23 and 0-7, firmware 0x0102 gives {1, 2} from bits 8-15 and 0-7.
    out->HWVersion = {(BYTE)(info->u4HwVersion >> 16), (BYTE)info->u4HwVersion};
    out->FirmwareVersion = {(BYTE)(info->u4FwVersion >> 8), (BYTE)info->u4FwVersion};
    // A word of 0x401 has cipher bit 10 and mode bit 0, so 0x8000041F loses 0x04, 0x08 and 0x10
    // and becomes 0x80000403.
    out->AlgSymCap = SkfSymmCapToSgd(info->u4AlgSymCap);
    out->AlgAsymCap = SkfAsymCapToSgd(info->u4AlgAsymCap);
    out->AlgHashCap = SkfHashCapToSgd(info->u4AlgHashCap);
    // Read as a capability word like AlgSymCap, not as a single id.
    out->DevAuthAlgId = SkfSymmCapToSgd(info->u4DevAuthAlgId);
    out->TotalSpace = info->u4TotalSpace;
    out->FreeSpace = info->u4FreeSpace;
    out->MaxECCBufferSize = info->u4MaxEccBufferSize;
    out->MaxBufferSize = info->u4MaxBufferSize;
    return KO_R_OK;
}

u32 SkfDevInfoToP0(const DEVINFO *in, DEVINFO_P0 *out)
{
    if (!in || !out)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    // Clears the padding between members too, so no stale bytes reach the caller.
    memset(out, 0, sizeof *out);
    // Copied member by member because the two layouts differ; one memcpy of the whole record would
    // shift the fields.
    out->Version = in->Version;
    memcpy(out->Manufacturer, in->Manufacturer, sizeof out->Manufacturer);
    memcpy(out->Issuer, in->Issuer, sizeof out->Issuer);
    memcpy(out->Label, in->Label, sizeof out->Label);
    memcpy(out->SerialNumber, in->SerialNumber, sizeof out->SerialNumber);
    out->HWVersion = in->HWVersion;
    out->FirmwareVersion = in->FirmwareVersion;
    out->AlgSymCap = in->AlgSymCap;
    out->AlgAsymCap = in->AlgAsymCap;
    out->AlgHashCap = in->AlgHashCap;
    out->DevAuthAlgId = in->DevAuthAlgId;
    out->TotalSpace = in->TotalSpace;
    out->FreeSpace = in->FreeSpace;
    out->MaxECCBufferSize = in->MaxECCBufferSize;
    out->MaxBufferSize = in->MaxBufferSize;
    memcpy(out->Reserved, in->Reserved, sizeof out->Reserved);
    return KO_R_OK;
}

} // extern "C"
