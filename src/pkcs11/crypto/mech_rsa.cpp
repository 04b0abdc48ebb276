/* RSA: public-key encryption and verify-recover in the host from the key
 * object's modulus and exponent; signing, decryption and verification on
 * the token through PKLib, with the hash in a hash object of the slot
 * service. */
#include <string.h>

#include <initializer_list>

#include "crypto/mech_rsa.h"
#include "global/p11_global.h"
#include "ko/asym.h"
#include "ko/pklib.h"
#include "ko/runtime.h"

namespace {

// Checks an RSA key and mechanism at initialisation, then serves each call through the operation
// table at the end. Signing and verification share one path: ChooseHash settles the digest,
// FeedOrSet puts the digest or the data into the hash object whose handle the sign context keeps,
// and only then is the token asked to sign or check. Updates feed that same object, so the handle
// has to stay in the context until the final call. Encryption and verify-recover bypass it: they
// copy the key's public numbers into a record and work on a local block. Encryption and decryption
// take a whole message in one call.
constexpr CK_MECHANISM_TYPE kNoHash = 0xFFFFFFFFu;
constexpr u32 kRawBlock = 0x80000000u; /* the slot service's "no padding removal" bit */

/* DigestInfo prefixes up to and including the OCTET STRING header. */
struct DigestInfoRow {
    CK_MECHANISM_TYPE digest;
    u8 prefix[19];
    // Bytes of prefix in use; shorter rows leave zeros at the end of the array, which must not be
    // compared.
    u64 prefixLen;
};
// The last used byte of a prefix is the digest's length, which rsaParseDigestInfo reads from
// there, so a new row must end with that byte. The SHA-256 row ends in 0x20: 32 digest bytes
// follow its 19.
constexpr DigestInfoRow kDigestInfo[] = {
    {CKM_MD5,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10},
     18},
    {CKM_SHA_1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
     15},
    {CKM_SHA256,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19},
    {CKM_SHA384,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19},
    {CKM_SHA512,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19},
};

// With these the caller hands over a finished digest or block, so nothing is hashed and no updates
// are taken.
bool IsRaw(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

bool IsHashAndSign(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD2_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
           m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

/* Exponent and modulus from the key; false when either is missing or empty
 * (an empty value is stored without bytes, as a null pointer). */
bool PublicRecord(const AttrList *key, u64 modLen, BlkAsymKeyTag *record)
{
    const u8 *e, *n;
    u64 eLen, nLen;
    if (!mechAttr(key, CKA_PUBLIC_EXPONENT, &e, &eLen) || !mechAttr(key, CKA_MODULUS, &n, &nLen))
        return false;
    if (eLen == 0 || nLen == 0)
        return false;
    // The record's arrays are fixed, so both lengths are checked before the copies. modLen is the
    // length the caller sized its buffers by and must be the modulus's real one.
    if (eLen > sizeof record->m_u1E || nLen > sizeof record->m_u1N || modLen != nLen)
        return false;
    memset(record, 0, sizeof *record);
    record->m_u4AlgId = KO_ASYM_RSA;
    record->m_u4ModLen = static_cast<u32>(nLen);
    record->m_u4ELen = static_cast<u32>(eLen);
    memcpy(record->m_u1E, e, eLen);
    memcpy(record->m_u1N, n, nLen);
    return true;
}

/* The hash handed to the token and, for the raw mechanisms, the value. */
struct HashChoice {
    CK_MECHANISM_TYPE mechanism = kNoHash;
    // Room for the longest digest in the table, 64 bytes; set only when valueLen is not 0.
    u8 value[64];
    u64 valueLen = 0;
};

// A hash-and-sign mechanism yields just its digest mechanism, as the data is still to be hashed.
// For a raw one the data itself tells the digest: 36 bytes are taken as MD5 and SHA-1 joined (16 +
// 20), other lengths go to the DigestInfo parser. No table row gives 36 bytes in all (they give
// 34, 35, 51, 67 and 83), so the two forms cannot be confused.
void ChooseHash(CK_MECHANISM_TYPE mechanism, const u8 *data, u64 length, HashChoice *choice)
{
    if (!IsRaw(mechanism)) {
        CK_MECHANISM digest{};
        if (mechGetDigestMech(mechanism, &digest) == CKR_OK)
            choice->mechanism = digest.mechanism;
        return;
    }
    if (length == 36) {
        choice->mechanism = CKM_MD5_SHA1_DIGEST;
        memcpy(choice->value, data, 36);
        choice->valueLen = 36;
        return;
    }
    rsaParseDigestInfo(data, length, &choice->mechanism, choice->value, &choice->valueLen);
}

u64 ModulusLen(const AttrList *key) { return rsaGetModulusLen(key); }

// Brings the hash object to its finished state before the token uses it. After updates the object
// already exists and is continued; a single-part call makes it here. A final call passes null
// data, which ends the hash with nothing added.
CK_RV FeedOrSet(const P11OpCall &c, const HashChoice &choice, const u8 *data, u64 length)
{
    P11SignContext *ctx = c.Sign();
    if (!ctx->tokenHash) {
        u64 handle = 0;
        KO_TRY(PKLibHashInit(c.slot, choice.mechanism, &handle));
        ctx->tokenHash = handle;
    }
    if (IsRaw(c.mechanism))
        return PKLibHashSetValue(ctx->tokenHash, choice.value);
    // The data and the end of the hash in one slot call.
    return PKLibHashLast(ctx->tokenHash, data, data ? length : 0);
}

CK_RV SignData(const P11OpCall &c, const u8 *data, u64 length, u8 *sig, CK_ULONG *sigLen)
{
    const u64 modLen = ModulusLen(c.key);
    if (modLen == 0)
        return KO_FAIL(CKR_GENERAL_ERROR);
    // A length query returns before the hash is touched, so a multi-part signature can still be
    // finished by the next call. The short-buffer answer below keeps to the same order.
    if (!sig) {
        *sigLen = modLen;
        return CKR_OK;
    }
    HashChoice choice;
    ChooseHash(c.mechanism, data, length, &choice);
    // A recognised digest counts with its own length, not that of the data around it. A whole
    // 256-byte type 1 block holding a SHA-256 DigestInfo counts as 32, and 32 + 11 fits a 256-byte
    // modulus, where 256 + 11 would be refused.
    const u64 remaining = IsRaw(c.mechanism) && choice.valueLen ? choice.valueLen : length;
    if (c.mechanism == CKM_RSA_PKCS && remaining + 11 > modLen) {
        P11_ERROR_NUMBER(109);
        P11_ERROR("check io param err");
        return KO_FAIL(CKR_DATA_LEN_RANGE);
    }
    if (*sigLen < modLen) {
        *sigLen = modLen;
        P11_ERROR("check io param err");
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_GENERAL_ERROR);
    KO_TRY(FeedOrSet(c, choice, data, length));
    // The token call takes a u64 length, so the caller's CK_ULONG goes through a local and is
    // written back only on success.
    u64 produced = *sigLen;
    KO_TRY(mechTokenSign(c, choice.mechanism, sig, &produced));
    *sigLen = produced;
    return CKR_OK;
}

// The signature's length is checked first, so one of the wrong size never reaches the hash object
// or the token.
CK_RV VerifyData(const P11OpCall &c, const u8 *data, u64 length, const u8 *sig, u64 sigLen)
{
    const u64 modLen = ModulusLen(c.key);
    if (modLen == 0)
        return KO_FAIL(CKR_GENERAL_ERROR);
    if (sigLen != modLen)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    HashChoice choice;
    ChooseHash(c.mechanism, data, length, &choice);
    KO_TRY(FeedOrSet(c, choice, data, length));
    return mechVerifyAnswer(mechTokenVerify(c, choice.mechanism, sig, sigLen));
}

CK_RV RsaEncrypt(const P11OpCall &c, const P11OpData &d)
{
    const u8 *e, *n;
    u64 eLen, nLen;
    if (!mechAttr(c.key, CKA_PUBLIC_EXPONENT, &e, &eLen) ||
        !mechAttr(c.key, CKA_MODULUS, &n, &nLen))
        return KO_FAIL(CKR_GENERAL_ERROR);
    const u64 modLen = nLen;
    if (c.mechanism == CKM_RSA_X_509) {
        if (d.inLen > modLen)
            return KO_FAIL(CKR_DATA_LEN_RANGE);
    } else if (c.mechanism == CKM_RSA_PKCS) {
        if (d.inLen + 11 > modLen)
            return KO_FAIL(CKR_DATA_LEN_RANGE);
    } else if (!IsHashAndSign(c.mechanism)) {
        return KO_FAIL(CKR_MECHANISM_INVALID);
    }
    // Reached with no buffer or one too short, so mechCopyOut only reports modLen and never reads
    // the null data.
    if (!d.out || *d.outLen < modLen)
        return mechCopyOut(d.out, d.outLen, nullptr, modLen);
    BlkAsymKeyTag record;
    // The 512-byte limit protects block below, which is filled up to modLen.
    if (!PublicRecord(c.key, modLen, &record) || modLen > 512)
        return KO_FAIL(CKR_GENERAL_ERROR);
    u8 block[512];
    memset(block, 0, sizeof block);
    if (c.mechanism == CKM_RSA_X_509) {
        // Right-aligned behind zeros, so the block has the same value as the input read as a
        // big-endian number: 20 bytes under a 256-byte modulus start at offset 236.
        memcpy(block + modLen - d.inLen, d.in, d.inLen);
    } else {
        u32 padded = static_cast<u32>(modLen);
        KO_TRY(KoPadding(d.in, static_cast<u32>(d.inLen), KO_PAD_PKCS1_TYPE2,
                         static_cast<u32>(modLen), block, &padded));
    }
    // KoAsymEnc takes a 32-bit length. A plain cast would turn a buffer length of 0x100000000 into
    // 0, so larger values are held at the 32-bit maximum.
    u32 produced = static_cast<u32>(*d.outLen > 0xFFFFFFFFu ? 0xFFFFFFFFu : *d.outLen);
    const u32 rv = KoAsymEnc(&record, block, static_cast<u32>(modLen), d.out, &produced);
    // The block holds the plaintext, so it is cleared before the result is looked at, on failure
    // too.
    KoMemSafeClear(block, sizeof block);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *d.outLen = produced;
    return CKR_OK;
}

CK_RV RsaDecrypt(const P11OpCall &c, const P11OpData &d)
{
    // A session key has no private half on the token (the module keeps no
    // RSA private arithmetic of its own).
    if (!mechIsTokenKey(c.key))
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    u8 plain[1024];
    u64 produced = sizeof plain;
    // CKM_RSA_X_509 asks the slot service for the block as the token gives
    // it; otherwise it removes PKCS#1 type 2 padding itself and refuses a
    // raw block that has none.
    const u32 last = c.mechanism == CKM_RSA_X_509 ? kRawBlock | 1u : 1u;
    // A length query runs the token as well, because the length of the plaintext is known only
    // once the padding is off.
    KO_TRY(mechTokenDecrypt(c, plain, &produced, d.in, d.inLen, last));
    const u8 *result = plain;
    u64 resultLen = produced;
    CK_RV rv = CKR_OK;
    // As many bytes out as in means the padding is still there: 256 in and 256 out is a whole
    // block, while a shorter result has already been stripped.
    if (produced == d.inLen && c.mechanism == CKM_RSA_PKCS)
        rv = rsaRemoveType2(plain, produced, &result, &resultLen);
    if (rv == CKR_OK)
        rv = mechCopyOut(d.out, d.outLen, result, resultLen);
    // result points into plain, so the wipe has to follow the copy; a padding error also comes
    // through here.
    KoMemSafeClear(plain, sizeof plain);
    return rv;
}

CK_RV RsaSign(const P11OpCall &c, const P11OpData &d)
{
    return SignData(c, d.in, d.inLen, d.out, d.outLen);
}

CK_RV RsaSignFinal(const P11OpCall &c, const P11OpData &d)
{
    return SignData(c, nullptr, 0, d.out, d.outLen);
}

CK_RV RsaUpdate(const P11OpCall &c, const P11OpData &d)
{
    if (!IsHashAndSign(c.mechanism))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    P11SignContext *ctx = c.Sign();
    // The first part creates the hash object; later parts and the final call find its handle in
    // the context. Signing and verification both use this member.
    if (!ctx->tokenHash) {
        CK_MECHANISM digest{};
        KO_TRY(mechGetDigestMech(c.mechanism, &digest));
        u64 handle = 0;
        KO_TRY(PKLibHashInit(c.slot, digest.mechanism, &handle));
        ctx->tokenHash = handle;
    }
    return PKLibHashUpdate(ctx->tokenHash, d.in, d.inLen);
}

CK_RV RsaVerify(const P11OpCall &c, const P11OpData &d)
{
    return VerifyData(c, d.in, d.inLen, d.sig, d.sigLen);
}

CK_RV RsaVerifyFinal(const P11OpCall &c, const P11OpData &d)
{
    return VerifyData(c, nullptr, 0, d.sig, d.sigLen);
}

CK_RV RsaVerifyRecover(const P11OpCall &c, const P11OpData &d)
{
    // The signature arrives as the call's input.
    const u64 modLen = ModulusLen(c.key);
    if (modLen == 0)
        return KO_FAIL(CKR_GENERAL_ERROR);
    if (d.inLen != modLen)
        return KO_FAIL(CKR_SIGNATURE_LEN_RANGE);
    BlkAsymKeyTag record;
    if (!PublicRecord(c.key, modLen, &record))
        return KO_FAIL(CKR_GENERAL_ERROR);
    // Hash-and-sign mechanisms are unpadded like CKM_RSA_PKCS. The caller gets what the padding
    // enclosed, and no digest is compared here.
    const bool unpad = c.mechanism == CKM_RSA_PKCS || IsHashAndSign(c.mechanism);
    if (!unpad && c.mechanism != CKM_RSA_X_509)
        return KO_FAIL(CKR_MECHANISM_INVALID);
    u8 block[1024];
    u32 produced = sizeof block;
    // The public-key operation turns the signature back into its padded block. A failure here, or
    // in removing the padding, is reported as an invalid signature.
    if (KoAsymEnc(&record, d.in, static_cast<u32>(d.inLen), block, &produced) != KO_R_OK)
        return KO_FAIL(CKR_SIGNATURE_INVALID);
    if (!unpad)
        return mechCopyOut(d.out, d.outLen, block, produced);
    u8 data[1024];
    u32 dataLen = sizeof data;
    if (KoPaddingRemove(block, produced, KO_PAD_PKCS1_TYPE1, static_cast<u32>(modLen), data,
                        &dataLen) != KO_R_OK)
        return KO_FAIL(CKR_SIGNATURE_INVALID);
    return mechCopyOut(d.out, d.outLen, data, dataLen);
}

CK_RV RsaSignRecover(const P11OpCall &c, const P11OpData &d)
{
    return SignData(c, d.in, d.inLen, d.out, d.outLen);
}

} // namespace

u64 rsaGetModulusLen(const AttrList *key)
{
    const u8 *n;
    u64 nLen;
    if (mechAttr(key, CKA_MODULUS, &n, &nLen) && nLen)
        return nLen;
    CK_ULONG bits = 0;
    // Used when the modulus is absent or empty: 2048 bits give 256 bytes.
    if (mechAttrUlong(key, CKA_MODULUS_BITS, &bits))
        return bits / 8;
    return 0;
}

bool rsaParseDigestInfo(const u8 *data, u64 length, CK_MECHANISM_TYPE *digest, u8 *value,
                        u64 *valueLen)
{
    u8 content[512];
    // If the padding does not come off, the data stays as it is and matches no row, since none
    // adds up to 128, 256 or 512 bytes.
    if (length == 128 || length == 256 || length == 512) {
        u32 n = sizeof content;
        if (KoPaddingRemove(data, static_cast<u32>(length), KO_PAD_PKCS1_TYPE1,
                            static_cast<u32>(length), content, &n) == KO_R_OK) {
            data = content;
            length = n;
        }
    }
    for (const DigestInfoRow &r : kDigestInfo) {
        const u64 digestLen = r.prefix[r.prefixLen - 1];
        // The total must match exactly, so trailing bytes rule a row out; comparing the length
        // first also keeps memcmp within the data. SHA-256 needs 19 + 32 = 51 bytes.
        if (length == r.prefixLen + digestLen && memcmp(data, r.prefix, r.prefixLen) == 0) {
            *digest = r.digest;
            memcpy(value, data + r.prefixLen, digestLen);
            *valueLen = digestLen;
            return true;
        }
    }
    *digest = kNoHash;
    *valueLen = 0;
    return false;
}

// Copies nothing: the result points into block, which must outlive it. In 00 02 AA BB 00 7F the
// separator is at index 4, so the data starts at index 5 and is 1 byte long.
CK_RV rsaRemoveType2(const u8 *block, u64 length, const u8 **data, u64 *dataLen)
{
    // The length test comes first; it also keeps length - 1 below from wrapping.
    if (length < 2 || block[0] != 0x00 || block[1] != 0x02)
        return KO_FAIL(CKR_DATA_INVALID);
    u64 i = 2;
    while (i < length && block[i] != 0)
        ++i;
    if (i >= length - 1) // no separator, or nothing after it
        return KO_FAIL(CKR_DATA_INVALID);
    *data = block + i + 1;
    *dataLen = length - i - 1;
    return CKR_OK;
}

CK_RV rsaCheckPublicNumbers(const AttrList *key)
{
    for (const u64 type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
        const u8 *value = nullptr;
        u64 length = 0;
        // Only a number that is present but empty is refused here. A missing one passes and fails
        // later, when an operation needs it.
        if (mechAttr(key, type, &value, &length) && length == 0) {
            P11_ERROR("Public key number empty");
            return KO_FAIL(CKR_GENERAL_ERROR);
        }
    }
    return CKR_OK;
}

CK_RV rsaInit(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    if (mechanism->ulParameterLen) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    CK_ULONG type = 0;
    // A key without a readable CKA_KEY_TYPE is refused like one of another type.
    if (!mechAttrUlong(call.key, CKA_KEY_TYPE, &type) || type != CKK_RSA) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    switch (call.kind) {
    case kP11OpEncrypt:
    case kP11OpVerify:
        return rsaCheckPublicNumbers(call.key);
    case kP11OpDecrypt:
    case kP11OpSign:
        return CKR_OK;
    default:
        return KO_FAIL(CKR_GENERAL_ERROR);
    }
}

// The entries are positional and must follow the member order of keyAlgFuncPtr. The mechRefuse
// entries are the update and final steps of encryption and decryption; RsaUpdate stands in both
// the sign and the verify slot.
const keyAlgFuncPtr s_RsaMechOps = {
    0x3F3,      rsaInit,        RsaEncrypt,     mechRefuse,       mechRefuse,   RsaDecrypt,
    mechRefuse, mechRefuse,     RsaSign,        RsaUpdate,        RsaSignFinal, RsaVerify,
    RsaUpdate,  RsaVerifyFinal, RsaSignRecover, RsaVerifyRecover,
};
