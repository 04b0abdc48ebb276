/* This build's hooks around keys and containers: the name-based mapping of
 * objects onto containers, the use limit of generated key pairs, and the
 * import of enveloped key pairs. */
#include <string.h>

#include "ko/cfca.h"
#include "ko/platform_pkcs.h"
#include "pklib/pklib_internal.h"
#include "pklib/pklib_mapping.h"
#include "pklib/pklib_store.h"

using namespace ko::pklib;

namespace {

constexpr u32 kParamBlockRoom = 512;
constexpr u32 kEnvelopeVersion = 1;
constexpr u32 kEnvelopeSymm = 0x10007;
constexpr u32 kGmKeyRsa = 1, kGmKeySm2 = 0x10001;
constexpr u32 kEnvUnderSignKey = 8, kSizeSm2 = 128;

// Assembles the word byte by byte, so it works at odd offsets such as block + 5 and on any host
// byte order. The caller must have checked that four bytes are readable at p. The bytes 01 00 01
// 00 give 0x10001.
u32 Le32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The limit used when the container name asks for none: 7 for algorithm 1, 6 for any other id.
u32 DefaultUseLimit(u32 algId) { return algId == 1 ? 7u : 6u; }

/* The use limit a container name asks for ("@1" to "@3"). */
u32 UseLimitOfName(const char *name, u32 algId)
{
    // "@1" gives 5, "@2" gives 6 and "@3" gives 7. Just the first two characters count, so "@2abc"
    // also gives 6, while "@4" falls through to the default. An empty name fails at its first
    // character and nothing behind it is read.
    if (name[0] == '@' && name[1] >= '1' && name[1] <= '3')
        return 4u + static_cast<u32>(name[1] - '0');
    return DefaultUseLimit(algId);
}

/* A CFCA envelope (FAT tokens) into the slot service's envelope record. */
u32 PlatformPkcsImportEnvelope(u32 cnt, u32 keyAlg, u32 keySpec, u32 protectingKeySpec,
                               const u8 *envelope, u32 envelopeLen)
{
    // Refused before the decoder runs, so there are no buffers to release on this return.
    if (keyAlg != 1 && keyAlg != 2)
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    u32 decodedAlg = 0, symmAlg = 0, wrappedLen = 0, protectedLen = 0;
    // Both buffers are handed to KoMemFree below whatever the decoder answers, so they must start
    // out as null.
    u8 *wrapped = nullptr, *protectedKey = nullptr;
    u32 rv = KoCfcaEnvelopDataDecode(envelope, envelopeLen, &decodedAlg, &symmAlg, &wrapped,
                                     &wrappedLen, &protectedKey, &protectedLen);
    if (rv == KO_R_OK) {
        BlkEnvelopedKeyTag record;
        memset(&record, 0, sizeof record);
        // The decoder counts bytes and the test below is in bits: 128 bytes make 1024, 256 make
        // 2048 and 512 make 4096.
        const u32 wrappedBits = wrappedLen * 8;
        // The algorithm found in the envelope must agree with the key type the caller asked for; a
        // mismatch ends in the inconsistent-type error.
        if (keyAlg == 1 && decodedAlg == 1 && symmAlg == 4 &&
            (wrappedBits == 1024 || wrappedBits == 2048 || wrappedBits == 4096)) {
            record.m_u4WrapAlgId = 1;
            record.m_u4KeyKind = wrappedBits == 1024 ? 0 : wrappedBits == 2048 ? 1 : 2;
        } else if (keyAlg == 2 && decodedAlg == 2) {
            record.m_u4WrapAlgId = 0;
            record.m_u4KeyKind = kSizeSm2;
        } else {
            rv = KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
        }
        if (rv == KO_R_OK) {
            // The record borrows the decoded buffers, so they may be freed only after the import
            // call has returned.
            record.m_pu1WrappedKey = wrapped;
            record.m_u4WrappedKeyLen = wrappedLen;
            record.m_pu1EncPriKey = protectedKey;
            record.m_u4EncPriKeyLen = protectedLen;
            rv = XSlotCntEnvImportAsymKey2(cnt, keySpec, protectingKeySpec, &record, nullptr);
        }
    }
    // Reached after a failed decode, a refused type and a failed import alike; an early return
    // above this point would leak the buffers.
    KoMemFree(&wrapped);
    KoMemFree(&protectedKey);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

/* The envelope blob of a GM token, checked field by field. */
u32 ImportGmEnvelope(u32 cnt, u32 keySpec, u32 protectingKeySpec, const u8 *blob, u32 length)
{
    // 18 is the fixed part of the blob: 2 bytes of version, then four 4-byte words (key algorithm,
    // symmetric algorithm, first length, second length). At least one byte of payload must follow.
    if (!blob || length <= 18)
        return KO_FAIL(CKR_WRAPPED_KEY_LEN_RANGE);
    const u32 version = static_cast<u32>(blob[0]) | static_cast<u32>(blob[1]) << 8;
    if (version != kEnvelopeVersion)
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    const u32 keyAlg = Le32(blob + 2), symm = Le32(blob + 6), l1 = Le32(blob + 10);
    // The bound on l1 comes first: it keeps the subtraction from wrapping and the second length
    // word inside the blob. That word must then match the rest exactly. With length 274 and l1
    // 128, it must read 128.
    if (l1 > length - 18 || length - 18 - l1 != Le32(blob + 14 + l1))
        return KO_FAIL(CKR_WRAPPED_KEY_LEN_RANGE);
    const u32 l2 = length - 18 - l1;
    const bool rsa = keyAlg == kGmKeyRsa;
    // The wrapped key of an RSA envelope must be 128, 256 or 512 bytes. An SM2 envelope needs at
    // least 64 bytes in its second part, because the public point is cut from its end.
    if ((keyAlg != kGmKeyRsa && keyAlg != kGmKeySm2) || symm != kEnvelopeSymm ||
        (rsa && l1 != 128 && l1 != 256 && l1 != 512) || (!rsa && l2 < 64))
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    BlkEnvelopedKeyTag record;
    memset(&record, 0, sizeof record);
    record.m_u4WrapAlgId = kEnvUnderSignKey;
    record.m_u4KeyKind = rsa ? (l1 == 128 ? 0 : l1 == 256 ? 1 : 2) : kSizeSm2;
    record.m_pu1WrappedKey = blob + 14;
    record.m_u4WrappedKeyLen = l1;
    record.m_pu1EncPriKey = blob + 18 + l1;
    // For SM2 the second part is the protected private key followed by the 64-byte public point:
    // an l2 of 96 leaves 32 bytes of key.
    record.m_u4EncPriKeyLen = rsa ? l2 : l2 - 64;
    BlkPubKeyTag key;
    memset(&key, 0, sizeof key);
    if (!rsa) {
        key.m_u4AlgId = KO_ASYM_SM2;
        key.m_u4ModLen = 32;
        // X and Y are the last two 32-byte fields of the blob. The l2 check above keeps both
        // inside the second part.
        memcpy(key.m_u1Sm2X, blob + length - 64, 32);
        memcpy(key.m_u1Sm2Y, blob + length - 32, 32);
    }
    KO_TRY(
        XSlotCntEnvImportAsymKey2(cnt, keySpec, protectingKeySpec, &record, rsa ? nullptr : &key));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PlatformPkcsGetCkaId(const void *keyRecord, const char *cntName, u32 keySpec, u8 *ckaId,
                         u32 *length)
{
    (void)keyRecord;
    return CfcaBuildCkaId(cntName, keySpec, ckaId, length);
}

// Applies the key-generation policy first, then picks the use limit. The container name is
// consulted only when the token's parameter block enables it; otherwise the default of the
// algorithm applies.
u32 PlatformPkcsGetGenKeyMode(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algId, u32 bits,
                              u32 *useLimit)
{
    (void)keySpec;
    (void)bits;
    KO_TRY(PlatformPkcsPrepareKeyUse(slot, app, KO_PKCS_OP_GENKEY));
    u8 block[kParamBlockRoom] = {};
    u32 blockLen = sizeof block;
    // An unreadable block is no error here: cleared, its word at offset 5 reads 0 and the default
    // limit is taken. The clearing also drops anything a failed read may have left behind.
    if (XSlotGetParamEx(slot, 0, block, &blockLen, 0) != KO_R_OK)
        memset(block, 0, sizeof block);
    if (Le32(block + 5) != 1) {
        *useLimit = DefaultUseLimit(algId);
        return KO_R_OK;
    }
    BlkCntAttrTag attr;
    // Once names are in force, a container whose attributes cannot be read fails the call instead
    // of falling back to the default.
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    char name[65];
    PKLibCntName(&attr, name);
    *useLimit = UseLimitOfName(name, algId);
    return KO_R_OK;
}

u32 PlatformPkcsFindCntForKeyPair(u32 slot, u32 app, const u8 *blob, u32 blobLen, u32 *cnt,
                                  u32 *keySpec)
{
    (void)slot;
    return CfcaFindCntForKeyPair(app, blob, blobLen, cnt, keySpec);
}

u32 PlatformPkcsFindCntForObject(u32 slot, u32 app, u32 objectClass, const u8 *blob, u32 blobLen,
                                 u32 *cnt, u32 *keySpec)
{
    (void)slot;
    (void)objectClass;
    return CfcaFindCntForKeyPair(app, blob, blobLen, cnt, keySpec);
}

u32 PlatformPkcsFindCntByLabel(u32 slot, u32 app, u64 unwrappingKey, const u8 *blob, u32 blobLen,
                               u32 *cnt)
{
    (void)slot;
    (void)unwrappingKey;
    return CfcaFindCntByLabel(app, blob, blobLen, cnt);
}

u32 PlatformPkcsKeyPairMatch(const u8 *blobA, u32 lengthA, const u8 *blobB, u32 lengthB)
{
    return CfcaKeyPairMatch(blobA, lengthA, blobB, lengthB);
}

// The token's image type picks the envelope format. A GM blob names its own key algorithm, so
// keyAlg is passed on only for the other format.
u32 PlatformPkcsEnvImportKeyPair(u32 slot, u32 app, u32 cnt, u32 keyAlg, u32 keySpec,
                                 u32 protectingKeySpec, const u8 *envelope, u32 envelopeLen)
{
    (void)app;
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    if (info.u4ImageType == PKLIB_TOKEN_GM)
        return ImportGmEnvelope(cnt, keySpec, protectingKeySpec, envelope, envelopeLen);
    return PlatformPkcsImportEnvelope(cnt, keyAlg, keySpec, protectingKeySpec, envelope,
                                      envelopeLen);
}

} // extern "C"
