/* Keys into containers: a private key an application gives in clear goes
 * to the token as an envelope (never in clear), a key pair is generated in
 * the container its templates name, an enveloped key pair is imported. An
 * operation that fails part way takes back what it made: the key pair it
 * generated or imported, and (through the caller) a container made for it. */
#include <string.h>

#include <vector>

#include "ko/cipher.h"
#include "ko/der.h"
#include "ko/platform_pkcs.h"
#include "ko/rsa.h"
#include "ko/sm2.h"
#include "ko/wipe.h"
#include "pklib/pklib_cnt_guard.h"
#include "pklib/pklib_internal.h"
#include "pklib/pklib_store.h"

using namespace ko::pklib;

namespace {

using Bytes = std::vector<u8>;

// Key family codes handed to the token's key generation calls and to the platform hooks.
constexpr u32 kFamilyRsa = 1, kFamilySm2 = 2;
// Values of m_u4WrapAlgId. The FAT envelope has one for each family, the GM envelope uses
// kEnvUnderSignKey for both.
constexpr u32 kEnvTempRsa = 1, kEnvTempSm2 = 0, kEnvUnderSignKey = 8;
// Takes the place in m_u4KeyKind that SizeCode fills with 0, 1 or 2 for RSA.
constexpr u32 kSizeSm2 = 128;
constexpr u32 kProtectTemp = 0, kProtectSignKey = 2;
// The key lengths that go with these cipher ids are 24 bytes for 3DES and 16 for SM4.
constexpr u32 kSymm3Des = 4, kSymmSm4 = 0x400;
constexpr u32 kUseLimitImportKey = 7;
constexpr u32 kDerRoom = 4096;
// 65537 in big-endian order, padded to four bytes to match the length given to KoRsaEnc.
constexpr u8 kExponent65537[4] = {0x00, 0x01, 0x00, 0x01};
constexpr u32 kMaxIdOrLabel = 256, kMaxCurveName = 32;

/* A value of the blob right-aligned into a field; false when absent (or
 * optional and absent) or too long. */
bool RightAligned(const u8 *blob, u32 length, u32 type, u8 *field, u32 fieldLen, bool optional)
{
    // Will point into the blob itself; nothing is copied until the length is known to fit.
    const u8 *v = nullptr;
    u32 at = 0;
    // An absent optional value leaves the field untouched, so it reads as zero only because
    // AttrsToKey cleared the key first.
    if (AttrBlobLocate(blob, length, type, &v, &at) != KO_R_OK)
        return optional;
    u32 n = 0;
    // With no destination the call only reports the length of the value found above.
    AttrBlobFind(blob, length, type, nullptr, &n);
    // Zeros are dropped only until the value fits: 33 bytes that start with 00 become 32 for a
    // 32-byte field, while a 32-byte value with a leading zero is kept whole.
    while (n > fieldLen && *v == 0) { // leading zero bytes do not count
        ++v;
        --n;
    }
    if (n > fieldLen)
        return false;
    // A short value gets zeros in front, which keeps the big-endian number the same: 31 bytes in a
    // 32-byte field leave field[0] zero and start at field[1].
    memset(field, 0, fieldLen);
    memcpy(field + fieldLen - n, v, n);
    return true;
}

/* The key length of an RSA blob: CKA_MODULUS_BITS or the modulus length,
 * up to a multiple of 256 bits; 1024, 2048 or 4096. */
bool RsaKeyLength(const u8 *blob, u32 length, u32 *keyLen)
{
    u32 bits = 0;
    // The modulus is looked at only when the blob has no bit count.
    if (AttrBlobGetWord(blob, length, CKA_MODULUS_BITS, &bits) != KO_R_OK) {
        u32 n = 0;
        if (AttrBlobFind(blob, length, CKA_MODULUS, nullptr, &n) != KO_R_OK)
            return false;
        bits = n * 8;
    }
    // 2041 bits round up to 2048 and pass; 1025 round up to 1280 and are refused below. A count so
    // large that the addition wraps comes out as 0 and is refused too.
    bits = (bits + 255) / 256 * 256;
    if (bits != 1024 && bits != 2048 && bits != 4096)
        return false;
    *keyLen = bits / 8;
    return true;
}

// A missing key type and an unknown one give the same error. Both SM2 type values lead to the one
// SM2 family.
u32 KeyFamily(const u8 *blob, u32 length, u32 *family)
{
    u32 keyType = 0;
    if (AttrBlobGetWord(blob, length, CKA_KEY_TYPE, &keyType) != KO_R_OK)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    if (keyType == CKK_RSA)
        *family = kFamilyRsa;
    else if (keyType == CKK_SM2 || keyType == CKK_SM2_ALT)
        *family = kFamilySm2;
    else
        return KO_FAIL(CKR_FUNCTION_FAILED);
    return KO_R_OK;
}

// Shared by the private and public entry points. withPrivate decides whether the private values
// are required; on failure the key may be partly filled, so the caller must not use it and must
// still wipe it.
u32 AttrsToKey(const u8 *blob, u32 length, bool withPrivate, BlkAsymKeyTag *key)
{
    // Optional values that are absent and the unused front of short ones rely on this zeroing.
    memset(key, 0, sizeof *key);
    u32 family = 0;
    KO_TRY(KeyFamily(blob, length, &family));
    if (family == kFamilySm2) {
        key->m_u4AlgId = KO_ASYM_SM2;
        key->m_u4ModLen = 32;
        // The scalar is looked for in either mode, but its absence matters only when a private key
        // is asked for.
        const bool d = RightAligned(blob, length, CKA_SM2_D, key->m_u1Sm2D, 32, false);
        if (withPrivate && !d)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        const bool x = RightAligned(blob, length, CKA_SM2_X, key->m_u1Sm2X, 32, false),
                   y = RightAligned(blob, length, CKA_SM2_Y, key->m_u1Sm2Y, 32, false);
        // Both coordinates must be there. If either is missing, the pair is computed again from
        // the scalar, which a public key request cannot do.
        if (x && y)
            return KO_R_OK;
        // The point of a private key that came without it.
        if (!withPrivate || KoSm2ExportPubKey(key->m_u1Sm2D, key->m_u1Sm2X, key->m_u1Sm2Y) != 0)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        return KO_R_OK;
    }
    u32 keyLen = 0;
    if (!RsaKeyLength(blob, length, &keyLen))
        return KO_FAIL(CKR_FUNCTION_FAILED);
    key->m_u4AlgId = KO_ASYM_RSA;
    key->m_u4ModLen = keyLen;
    // Capacity going in, actual length coming out; an exponent of length zero is refused.
    u32 eLen = sizeof key->m_u1E;
    if (AttrBlobFind(blob, length, CKA_PUBLIC_EXPONENT, key->m_u1E, &eLen) != KO_R_OK || eLen == 0)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    key->m_u4ELen = eLen;
    if (!RightAligned(blob, length, CKA_MODULUS, key->m_u1N, keyLen, false))
        return KO_FAIL(CKR_FUNCTION_FAILED);
    if (!withPrivate)
        return KO_R_OK;
    // The primes and the other CRT values are half as long as the modulus: 128 bytes each for a
    // 2048-bit key.
    const u32 half = keyLen / 2;
    // Only the private exponent may be missing, since the CRT values are enough for the private
    // operation; it then stays zero. The chain stops at the first value that is missing or too
    // long.
    const bool ok = RightAligned(blob, length, CKA_PRIVATE_EXPONENT, key->m_u1D, keyLen, true) &&
                    RightAligned(blob, length, CKA_PRIME_1, key->m_u1P, half, false) &&
                    RightAligned(blob, length, CKA_PRIME_2, key->m_u1Q, half, false) &&
                    RightAligned(blob, length, CKA_EXPONENT_1, key->m_u1Dp, half, false) &&
                    RightAligned(blob, length, CKA_EXPONENT_2, key->m_u1Dq, half, false) &&
                    RightAligned(blob, length, CKA_COEFFICIENT, key->m_u1QInv, half, false);
    return ok ? KO_R_OK : KO_FAIL(CKR_FUNCTION_FAILED);
}

/* The envelope of an imported private key and what goes with it. */
struct Envelope {
    // Holds pointers into wrapped and protectedKey once Point has run, so neither vector may be
    // resized and the envelope may not be copied for use elsewhere until the import is done.
    BlkEnvelopedKeyTag record{};
    u32 protectType = kProtectTemp;
    // Set on the GM path only; it decides whether keyRecord is passed to the import call.
    bool withKeyRecord = false;
    Bytes wrapped, protectedKey;
    BlkPubKeyTag keyRecord{};
};

// Takes the modulus length in bytes: 128, 256 and 512 stand for 1024, 2048 and 4096 bits. Another
// length leaves *code unset.
u32 SizeCode(u32 keyLen, u32 *code)
{
    switch (keyLen) {
    case 128:
        *code = 0;
        return KO_R_OK;
    case 256:
        *code = 1;
        return KO_R_OK;
    case 512:
        *code = 2;
        return KO_R_OK;
    default:
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    }
}

/* The DER private key padded to the block and enciphered under a fresh
 * symmetric key, which is wrapped with PKCS#1 v1.5 for an RSA public key. */
u32 SealRsa(const BlkAsymKeyTag &key, u32 symmAlg, u32 symmLen, u32 block,
            const BlkPubKeyTag &wrapKey, Envelope *env)
{
    // The 16 spare bytes leave room for the padding, which adds between one byte and a full block.
    // The size is fixed here because the wipe below holds the buffer's address, which a
    // reallocation would change.
    Bytes der(kDerRoom + 16);
    ko::WipeOnExit wipeDer(der.data(), der.size());
    u32 derLen = kDerRoom;
    KO_TRY(KoDerEncodePriKey(&key, der.data(), &derLen));
    u32 padded = (u32)der.size();
    // Pads in place. A DER length of 1190 becomes 1192 with 8-byte blocks and 1200 with 16-byte
    // blocks; a length that is already a multiple grows by a whole block.
    KO_TRY(KoPadding(der.data(), derLen, KO_PAD_PKCS5, block, der.data(), &padded));
    // Sized for the longest key in use, the 24 bytes of 3DES; SM4 fills 16. symmLen must not
    // exceed it.
    u8 symm[24];
    ko::WipeOnExit wipeSymm(symm, sizeof symm);
    KO_TRY(KoGetRand(symm, symmLen));
    env->protectedKey.assign(padded, 0);
    u32 outLen = padded;
    KO_TRY(KoSymmEncEcb(symmAlg, symm, der.data(), padded, env->protectedKey.data(), &outLen));
    const u32 modLen = wrapKey.m_u4ModLen;
    // The length comes from a record the token filled in, so it is held to the size of the modulus
    // field before it sizes buffers and the RSA operation.
    if (modLen == 0 || modLen > sizeof wrapKey.m_u1N)
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    Bytes blockBuf(modLen);
    ko::WipeOnExit wipeBlock(blockBuf.data(), blockBuf.size());
    u32 blockLen = modLen;
    // For a 1024-bit wrapping key and a 24-byte symmetric key, the 128-byte block has 3 fixed
    // bytes and 101 bytes of random nonzero padding.
    KO_TRY(KoPadding(symm, symmLen, KO_PAD_PKCS1_TYPE2, modLen, blockBuf.data(), &blockLen));
    env->wrapped.assign(modLen, 0);
    // The exponent in wrapKey is not read: the wrapping key has to be one with exponent 65537.
    KO_TRY(
        KoRsaEnc(modLen, wrapKey.m_u1N, kExponent65537, 4, blockBuf.data(), env->wrapped.data()));
    return KO_R_OK;
}

// Asks for the output size with a null buffer first, then encrypts. The final resize cuts the
// result to the length the second call reports.
u32 Sm2Encrypt(const BlkPubKeyTag &to, const u8 *data, u32 length, Bytes *out)
{
    u32 n = 0;
    KO_TRY(KoSm2Enc(to.m_u1Sm2X, to.m_u1Sm2Y, data, length, nullptr, &n));
    out->assign(n, 0);
    KO_TRY(KoSm2Enc(to.m_u1Sm2X, to.m_u1Sm2Y, data, length, out->data(), &n));
    out->resize(n);
    return KO_R_OK;
}

/* FAT: under a temporary key pair the token makes for this import. */
u32 SealForFat(u64 slot, const BlkAsymKeyTag &key, Envelope *env)
{
    // The imported key's algorithm also decides the algorithm of the temporary pair.
    const bool rsa = key.m_u4AlgId == KO_ASYM_RSA;
    BlkPubKeyTag tempPub;
    memset(&tempPub, 0, sizeof tempPub);
    // The temporary pair has a fixed size, 1024-bit RSA or 256-bit SM2, whatever the size of the
    // imported key: it wraps only a 24-byte symmetric key or encrypts 96 bytes directly.
    KO_TRY(XSlotGenTempAsymKey2(static_cast<u32>(slot), rsa ? kFamilyRsa : kFamilySm2,
                                rsa ? 1024 : 256, &tempPub));
    env->protectType = kProtectTemp;
    if (rsa) {
        u32 code = 0;
        KO_TRY(SizeCode(key.m_u4ModLen, &code));
        KO_TRY(SealRsa(key, kSymm3Des, 24, 8, tempPub, env));
        env->record.m_u4WrapAlgId = kEnvTempRsa;
        env->record.m_u4KeyKind = code;
        return KO_R_OK;
    }
    // X, Y and the scalar, 32 bytes each in this order. They are encrypted directly with SM2,
    // without a symmetric key, so env->wrapped stays empty and Point hands over a null pointer
    // with length 0.
    u8 parts[96];
    ko::WipeOnExit wipe(parts, sizeof parts);
    memcpy(parts, key.m_u1Sm2X, 32);
    memcpy(parts + 32, key.m_u1Sm2Y, 32);
    memcpy(parts + 64, key.m_u1Sm2D, 32);
    KO_TRY(Sm2Encrypt(tempPub, parts, sizeof parts, &env->protectedKey));
    env->record.m_u4WrapAlgId = kEnvTempSm2;
    env->record.m_u4KeyKind = kSizeSm2;
    return KO_R_OK;
}

/* GM: under the container's signature key pair, made first when the
 * container has none of the key's algorithm (generated reports that). */
u32 SealForGm(u32 cnt, const BlkAsymKeyTag &key, Envelope *env, bool *generated)
{
    const bool rsa = key.m_u4AlgId == KO_ASYM_RSA;
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    const BlkCntKeyAttrTag &sign = attr.m_blkSignKey;
    // Either half of the pair is enough for it to count as present.
    const bool haveSign = (sign.m_u4ExistFlag & (KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY)) != 0;
    // The type is 0 for RSA and 1 for SM2. A signature pair of the other algorithm cannot be used
    // to wrap, so it is treated like a missing one.
    if (!haveSign || sign.m_u4KeyType != (rsa ? 0u : 1u)) {
        KO_TRY(XSlotCntGenKey(cnt, 2, rsa ? kFamilyRsa : kFamilySm2, rsa ? 1024 : 256,
                              kUseLimitImportKey));
        *generated = true;
    }
    // Read only after the step above, so that a pair just generated is the one used for wrapping.
    BlkPubKeyTag signPub;
    KO_TRY(PKLibReadPubKey(cnt, 2, &signPub));
    env->protectType = kProtectSignKey;
    env->withKeyRecord = true;
    // Copies just the size of the smaller record. This relies on BlkAsymKeyTag starting with the
    // same fields as BlkPubKeyTag and holding its private values after them; moving a field in
    // either would put wrong or secret bytes in the record.
    memcpy(&env->keyRecord, &key, sizeof env->keyRecord); // the public part only
    env->record.m_u4WrapAlgId = kEnvUnderSignKey;
    if (rsa) {
        KO_TRY(SizeCode(key.m_u4ModLen, &env->record.m_u4KeyKind));
        return SealRsa(key, kSymmSm4, 16, 16, signPub, env);
    }
    env->record.m_u4KeyKind = kSizeSm2;
    // Two layers here, unlike the FAT form: a fresh SM4 key enciphers the scalar, and SM2 under
    // the signature key encrypts that SM4 key. Only the scalar goes in, since the public point
    // travels in keyRecord.
    u8 symm[16];
    ko::WipeOnExit wipe(symm, sizeof symm);
    KO_TRY(KoGetRand(symm, sizeof symm));
    // The 32-byte scalar is exactly two SM4 blocks, so no padding is added and the output has the
    // same length.
    env->protectedKey.assign(32, 0);
    u32 n = 32;
    KO_TRY(KoSymmEncEcb(kSymmSm4, symm, key.m_u1Sm2D, 32, env->protectedKey.data(), &n));
    KO_TRY(Sm2Encrypt(signPub, symm, sizeof symm, &env->wrapped));
    return KO_R_OK;
}

// Has to run after sealing is complete, because it takes the addresses and sizes the vectors have
// at that moment.
void Point(Envelope *env)
{
    env->record.m_pu1WrappedKey = env->wrapped.empty() ? nullptr : env->wrapped.data();
    env->record.m_u4WrappedKeyLen = (u32)env->wrapped.size();
    env->record.m_pu1EncPriKey = env->protectedKey.data();
    env->record.m_u4EncPriKeyLen = (u32)env->protectedKey.size();
}

/* Takes back a key pair this operation put into a key spec. */
void DropKeyPair(u32 cnt, u32 keySpec) { XSlotCntDelete(cnt, 0x20u | keySpec); }

/* The private template (filtered) followed by the new public key's records,
 * in a buffer of the given room. */
u32 WithPublicRecords(const u8 *blob, u32 length, u32 room, const BlkPubKeyTag &key, Bytes *out)
{
    // The filter below is not told how much room there is, so the unfiltered length is checked
    // against the buffer first.
    if (length > room)
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    out->assign(room, 0);
    // Running end of the written data: the filter sets it, the append moves it on within room, and
    // the buffer is then cut to it.
    u32 at = 0;
    PKLibFilterAttributes(out->data(), &at, blob, length, PKLIB_FILTER_PRIVATE);
    KO_TRY(PKLibAppendPublicKey(out->data(), room, &at, &key));
    out->resize(at);
    return KO_R_OK;
}

u32 AppOfTemplate(u64 slot, u32 *app) { return PKLibObjectApp(slot, app); }

} // namespace

extern "C" {

// An SM2 key may come without its point, which is then computed; an RSA key needs its primes and
// CRT values. The result holds secrets that the caller has to wipe.
u32 PKLibAttrsToPrivateKey(const u8 *blob, u32 length, BlkAsymKeyTag *key)
{
    return AttrsToKey(blob, length, true, key);
}

// Needs both SM2 coordinates, or the RSA modulus and exponent; nothing is derived from a private
// value.
u32 PKLibAttrsToPublicKey(const u8 *blob, u32 length, BlkAsymKeyTag *key)
{
    return AttrsToKey(blob, length, false, key);
}

// Seals the key, imports the envelope into the container, then stores the filtered attributes as
// the private object. With update set only the attributes are stored and no key material is read
// from the blob.
u32 PKLibWritePrivateKeyObject(u64 slot, u32 app, u32 cnt, u32 keySpec, const u8 *blob, u32 length,
                               bool update)
{
    // At least one byte, so that data() gives a usable pointer for an empty template too.
    Bytes filtered(length ? length : 1);
    u32 filteredLen = 0;
    PKLibFilterAttributes(filtered.data(), &filteredLen, blob, length, PKLIB_FILTER_PRIVATE);
    if (update)
        return PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_PRIVATE, filtered.data(),
                                       filteredLen, nullptr, 0, true);
    BlkAsymKeyTag key;
    // Covers the early returns; the normal path wipes sooner, right after sealing.
    ko::WipeOnExit wipeKey(&key, sizeof key);
    if (PKLibAttrsToPrivateKey(blob, length, &key) != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "Error: %d", 1);
        return KO_FAIL(CKR_MECHANISM_INVALID);
    }
    u32 tokenType = 0;
    KO_TRY(PKLibGetTokenType(slot, &tokenType));
    Envelope env;
    // Becomes true when SealForGm made a signature pair, which then has to be taken back if a
    // later step fails.
    bool generated = false;
    // From here on errors are kept in rv instead of returned at once, so that they reach the
    // cleanup at the end. Any token type other than GM takes the FAT form.
    u32 rv = tokenType == PKLIB_TOKEN_GM ? SealForGm(cnt, key, &env, &generated)
                                         : SealForFat(slot, key, &env);
    ko::Wipe(&key, sizeof key); // only the envelope goes on
    if (rv == KO_R_OK) {
        Point(&env);
        // Comes before the import and only once the envelope is ready, so a key that cannot be
        // sealed never gets as far as the PIN step.
        rv = XSlotUiVerifyPinDefaultMode(app, 1, 8);
    }
    if (rv == KO_R_OK) {
        // Null on FAT, where the import gets the envelope alone.
        BlkPubKeyTag *record = env.withKeyRecord ? &env.keyRecord : nullptr;
        rv = XSlotCntEnvImportAsymKey2(cnt, keySpec, env.protectType, &env.record, record);
        if (rv == KO_R_OK)
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "...........%s: 0x%08X", "Import ulflag",
                    keySpec);
        else
            generated = generated && keySpec != 2; // the import may have used the pair
    }
    // Remembered separately because rv is reused by the store below: the cleanup must know whether
    // the key pair reached the container, not just that something failed.
    const bool imported = rv == KO_R_OK;
    if (rv == KO_R_OK)
        rv = PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_PRIVATE, filtered.data(),
                                     filteredLen, nullptr, 0, true);
    // Example: with keySpec 1 on a GM token that needed a new signature pair, a failed store drops
    // the imported pair in 1 and then the generated pair in 2. The error returned is that of the
    // failed step, not of the cleanup.
    if (rv != KO_R_OK) {
        if (imported)
            DropKeyPair(cnt, keySpec);
        if (generated && keySpec != 2)
            DropKeyPair(cnt, 2);
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

// Checks the templates, picks a container through the platform hook, generates the pair there,
// stores a public and a private object for it and returns their handles. The slot lock is held
// from before the token type is read until the return.
u32 PKLib_GenerateKeyPair(u64 keyType, u64 slot, const PKLibObjectDesc *publicKey,
                          const PKLibObjectDesc *privateKey, u64 *publicHandle, u64 *privateHandle)
{
    PKLIB_ENTER("PKLib_GenerateKeyPair");
    if (keyType != CKK_RSA && keyType != CKK_SM2 && keyType != CKK_SM2_ALT)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    // A null blob is accepted only with length zero. The length limits also keep the later
    // conversions to u32 and the buffer sizes within bounds.
    if (!publicKey || !privateKey || !publicHandle || !privateHandle ||
        publicKey->length > PKLIB_READ_ROOM || privateKey->length > PKLIB_READ_ROOM ||
        (!publicKey->blob && publicKey->length) || (!privateKey->blob && privateKey->length))
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    const u8 *pubBlob = publicKey->blob, *priBlob = privateKey->blob;
    const u32 pubLen = static_cast<u32>(publicKey->length),
              priLen = static_cast<u32>(privateKey->length);
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    // Optional, and run before the lock is taken: templates that do not match are refused without
    // touching the token.
    if (hooks.pfnKeyPairMatch) {
        const u32 rv = hooks.pfnKeyPairMatch(pubBlob, pubLen, priBlob, priLen);
        if (rv != KO_R_OK)
            PKLIB_LEAVE(KO_FAIL(rv));
    }
    // Declared outside the lambda, so the lock outlives the container guard and the rollback
    // inside it.
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u32 tokenType = 0, app = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(PKLibGetTokenType(slot, &tokenType));
    if (rv == KO_R_OK)
        rv = PK_STEP(AppOfTemplate(slot, &app));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!hooks.pfnFindCntForKeyPair)
            return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
        // The order matters: Before ahead of the hook that picks the container, Found straight
        // after it, Keep only when both handles exist. A return in between leaves the guard
        // without its Keep.
        NewCntGuard guard(app);
        KO_TRY(guard.Before());
        u32 cnt = 0, keySpec = 0;
        KO_TRY(hooks.pfnFindCntForKeyPair(static_cast<u32>(slot), app, pubBlob, pubLen, &cnt,
                                          &keySpec));
        guard.Found(cnt);
        const bool sm2 = keyType != CKK_RSA;
        // Fixed for SM2. For RSA the count must be in the public template; the private one is not
        // consulted.
        u32 bits = 256;
        if (!sm2 && AttrBlobGetWord(pubBlob, pubLen, CKA_MODULUS_BITS, &bits) != KO_R_OK)
            return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
        const u32 family = sm2 ? kFamilySm2 : kFamilyRsa;
        // Stays 0 when the platform has no hook for it.
        u32 useLimit = 0;
        if (hooks.pfnGetGenKeyMode)
            KO_TRY(hooks.pfnGetGenKeyMode(static_cast<u32>(slot), app, cnt, keySpec, family, bits,
                                          &useLimit));
        KO_TRY(XSlotCntGenKey(cnt, keySpec, family, bits, useLimit));
        // From here a failure takes the new pair back.
        u32 r = KO_R_OK;
        // Failures below go into r rather than through KO_TRY, because an early return would skip
        // DropKeyPair and leave the pair in the container without its objects.
        BlkPubKeyTag pub;
        Bytes pubStored(pubLen ? pubLen : 1), priStored;
        u32 pubStoredLen = 0;
        // Generation does not hand the public key back, so it is read from the container; the
        // private object needs its records.
        r = PKLibReadPubKey(cnt, keySpec, &pub);
        if (r == KO_R_OK) {
            PKLibFilterAttributes(pubStored.data(), &pubStoredLen, pubBlob, pubLen,
                                  PKLIB_FILTER_PUBLIC);
            r = WithPublicRecords(priBlob, priLen, priLen + PKLIB_KEY_ROOM, pub, &priStored);
        }
        if (r == KO_R_OK)
            r = PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_PUBLIC, pubStored.data(),
                                        pubStoredLen, nullptr, 0, true);
        if (r == KO_R_OK)
            r = PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_PRIVATE, priStored.data(),
                                        (u32)priStored.size(), nullptr, 0, true);
        // The handles come last, after both objects are stored. *publicHandle may already be
        // written when the private one fails, so neither counts unless the call returns KO_R_OK.
        if (r == KO_R_OK)
            r = PKLibKeyPartHandle(tokenType, cnt, keySpec, PKLIB_KIND_PUBLIC, publicHandle);
        if (r == KO_R_OK)
            r = PKLibKeyPartHandle(tokenType, cnt, keySpec, PKLIB_KIND_PRIVATE, privateHandle);
        // The single rollback point for everything after generation.
        if (r != KO_R_OK) {
            DropKeyPair(cnt, keySpec);
            return KO_FAIL(r);
        }
        guard.Keep();
        return KO_R_OK;
    });
    PKLIB_LEAVE(rv);
}

// Imports an enveloped pair into key spec 1 through the platform hook, then builds both objects:
// the private one from the template, the public one from a fixed attribute list. Only the private
// handle is returned.
u32 PKLibImportKeyPair(u64 slot, u64 keyType, u64 unwrappingKey, const u8 *tmpl, u64 tmplLen,
                       const u8 *wrapped, u64 wrappedLen, u64 *handle)
{
    PKLIB_ENTER("PKLibImportKeyPair");
    u32 family = 0;
    // CKK_SM2_ALT, which PKLib_GenerateKeyPair accepts, is refused here as an inconsistent key
    // type.
    if (keyType == CKK_RSA)
        family = kFamilyRsa;
    else if (keyType == CKK_SM2)
        family = kFamilySm2;
    else
        PKLIB_LEAVE(KO_FAIL(CKR_KEY_TYPE_INCONSISTENT));
    // The template limit is the same room WithPublicRecords gets later; the public key's records
    // have to fit into what the template leaves of it.
    if (!handle || (!tmpl && tmplLen) || (!wrapped && wrappedLen) || tmplLen > PKLIB_KEY_ROOM ||
        wrappedLen > 0xFFFFFFFFu)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    const u32 length = static_cast<u32>(tmplLen);
    BlkPlatCfgTag *cfg = nullptr;
    u32 rv = PlatCfg(&cfg);
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // What the public key's attributes take from the template is checked
    // before anything goes to the token.
    u32 idLen = 0, labelLen = 0, curveLen = 0;
    // Only the lengths are fetched. Id and label are required, the curve just for SM2, so curveLen
    // stays 0 for RSA.
    if (AttrBlobFind(tmpl, length, CKA_ID, nullptr, &idLen) != KO_R_OK ||
        AttrBlobFind(tmpl, length, CKA_LABEL, nullptr, &labelLen) != KO_R_OK ||
        (family == kFamilySm2 &&
         AttrBlobFind(tmpl, length, CKA_SM2_CURVE, nullptr, &curveLen) != KO_R_OK))
        PKLIB_LEAVE(KO_FAIL(CKR_FUNCTION_FAILED));
    if (idLen > kMaxIdOrLabel || labelLen > kMaxIdOrLabel || curveLen > kMaxCurveName)
        PKLIB_LEAVE(KO_FAIL(CKR_TEMPLATE_INCONSISTENT));
    SlotLockScope lock(slot);
    rv = PK_STEP(lock.Take());
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // unwrapSpec starts at 1, so a call without an unwrapping key ends up with protectSpec 1.
        u32 tokenType = 0, app = 0, unwrapSpec = 1;
        KO_TRY(PKLibGetTokenType(slot, &tokenType));
        if (unwrappingKey) {
            // The unwrapping key supplies its key spec and application. Its container is not asked
            // for, because the hook below chooses the one the new pair goes into.
            KO_TRY(
                PKLibGetObjectContainer(slot, unwrappingKey, &unwrapSpec, nullptr, nullptr, &app));
        } else {
            KO_TRY(AppOfTemplate(slot, &app));
        }
        const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
        // Both hooks are needed, so both are checked before the first is called: the search must
        // not run when the import could not follow.
        if (!hooks.pfnFindCntByLabel || !hooks.pfnEnvImportKeyPair)
            return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
        u32 cnt = 0;
        KO_TRY(hooks.pfnFindCntByLabel(static_cast<u32>(slot), app, unwrappingKey, tmpl, length,
                                       &cnt));
        const u32 protectSpec = unwrapSpec == 1 ? 1 : 2;
        if (hooks.pfnPrepareImport)
            KO_TRY(hooks.pfnPrepareImport(static_cast<u32>(slot), app));
        KO_TRY(hooks.pfnEnvImportKeyPair(static_cast<u32>(slot), app, cnt, family, 1, protectSpec,
                                         wrapped, static_cast<u32>(wrappedLen)));
        // The imported pair's objects; a failure takes the pair back.
        BlkPubKeyTag pub;
        Bytes priStored;
        // As in generation, errors are collected in r from here on so that they pass through the
        // rollback.
        u32 r = PKLibReadPubKey(cnt, 1, &pub);
        if (r == KO_R_OK)
            r = WithPublicRecords(tmpl, length, PKLIB_KEY_ROOM, pub, &priStored);
        if (r == KO_R_OK)
            r = PKLibStoreKeyPairObject(app, cnt, 1, PKLIB_KIND_PRIVATE, priStored.data(),
                                        (u32)priStored.size(), nullptr, 0, false);
        if (r == KO_R_OK) {
            // These point into the caller's template, not to copies. The results need no check,
            // since the lookups before the lock already found the values that will be used.
            const u8 *id = nullptr, *label = nullptr, *curve = nullptr;
            AttrBlobLocate(tmpl, length, CKA_ID, &id, nullptr);
            AttrBlobLocate(tmpl, length, CKA_LABEL, &label, nullptr);
            AttrBlobLocate(tmpl, length, CKA_SM2_CURVE, &curve, nullptr);
            // The items below hold the addresses of these variables, so they have to live until
            // the blob is built.
            const u32 cls = CKO_PUBLIC_KEY, keyTypeWord = family == kFamilySm2 ? CKK_SM2 : CKK_RSA;
            const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            const PKLibAttrItem items[] = {
                {CKA_CLASS, &cls, 4},         {CKA_KEY_TYPE, &keyTypeWord, 4},
                {CKA_TOKEN, &yes, 1},         {CKA_PRIVATE, &no, 1},
                {CKA_VERIFY, &yes, 1},        {CKA_ID, id, idLen},
                {CKA_LABEL, label, labelLen}, {CKA_ENCRYPT, &yes, 1},
                {CKA_WRAP, &yes, 1},          {CKA_SM2_CURVE, curve, curveLen},
            };
            // The curve is the last item, so a count of 9 leaves it out for RSA. A new item for
            // both families has to go before it and raise both counts.
            const u32 count = family == kFamilySm2 ? 10 : 9;
            u32 pubLen = 0;
            Bytes pubStored;
            // The first call only measures; the second fills a buffer of exactly that size.
            r = PKLibBuildAttrBlob(items, count, nullptr, &pubLen);
            if (r == KO_R_OK) {
                pubStored.assign(pubLen, 0);
                r = PKLibBuildAttrBlob(items, count, pubStored.data(), &pubLen);
            }
            if (r == KO_R_OK)
                r = PKLibStoreKeyPairObject(app, cnt, 1, PKLIB_KIND_PUBLIC, pubStored.data(),
                                            pubLen, nullptr, 0, true);
        }
        if (r == KO_R_OK)
            r = PKLibKeyPartHandle(tokenType, cnt, 1, PKLIB_KIND_PRIVATE, handle);
        // Reached with the pair already in the container, so any failure in reading, storing or
        // making the handle removes it again from key spec 1.
        if (r != KO_R_OK) {
            DropKeyPair(cnt, 1);
            return KO_FAIL(r);
        }
        return KO_R_OK;
    });
    PKLIB_LEAVE(rv);
}

} // extern "C"
