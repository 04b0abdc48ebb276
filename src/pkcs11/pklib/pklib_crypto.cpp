/* Keys on the token (sign, decrypt, encrypt, verify, public key), the slot
 * service's hash objects, and symmetric ciphers: SSF33 through a session key
 * of the token, the others in the host's cryptography library. */
#include <string.h>

#include "ko/cipher.h"
#include "ko/platform_pkcs.h"
#include "ko/wipe.h"
#include "pklib/pklib_internal.h"

using namespace ko::pklib;

namespace {

/* Lengths cross the slot service as u32. */
u32 Len32(u64 length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(length); }

/* A key object's container and key spec, through its handle. */
struct KeyRef : PKLibKeyPlace {
    KeyRef() : PKLibKeyPlace{} {}
    u32 Resolve(u64 slot, u64 handle)
    {
        return PKLibGetObjectContainer(slot, handle, &keySpec, &container, &objectClass, &app);
    }
};

/* The slot lock, then the key object's container: the first steps of every
 * key operation that locks. */
u32 LockKey(SlotLockScope &lock, KeyRef &key, u64 slot, u64 handle)
{
    KO_TRY(lock.Take());
    KO_TRY(key.Resolve(slot, handle));
    return KO_R_OK;
}

/* A container's public- or private-key cipher with the caller's length as
 * capacity; a too-small answer gives the needed length back with
 * CKR_BUFFER_TOO_SMALL. */
using CntCipherFn = u32 (*)(u32, u32, u32, const u8 *, u32, u8 *, u32 *);
u32 CntCipher(CntCipherFn cipher, const PKLibKeyPlace &key, u32 finalFlag, const u8 *in, u64 inLen,
              u8 *out, u64 *outLen)
{
    u32 length = Len32(*outLen);
    const u32 rv = cipher(key.container, key.keySpec, finalFlag, in, Len32(inLen), out, &length);
    if (rv == KO_R_OK || rv == KO_R_BUFFER_TOO_SMALL)
        *outLen = length;
    if (rv == KO_R_BUFFER_TOO_SMALL)
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

struct HashRow {
    u64 mechanism;
    u32 hashId;
};
constexpr HashRow kHashRows[] = {
    {CKM_MD5, 0x80000001u},
    {CKM_SHA_1, 0x80000002u},
    {CKM_SHA256, 0x80000003u},
    {CKM_SHA384, 0x80000004u},
    {CKM_SHA512, 0x80000005u},
    {CKM_SM3, 0x80000006u},
    {CKM_SSF33_CBC_PAD, 0x80000006u}, /* 0x80000003: SM3 when digesting */
    {CKM_MD5_SHA1_DIGEST, 0x80000007u},
};

/* The session key of the token path, destroyed on every exit. */
class SessionKey {
public:
    ~SessionKey()
    {
        if (made_)
            XSlotSKeyDestroy(handle_);
    }
    u32 Import(u32 slot, const BlkSKeyWrapParamTag &description, const u8 *key, u32 keyLen)
    {
        const u32 rv = XSlotSKeyImport(slot, &description, key, keyLen, &handle_);
        made_ = rv == KO_R_OK;
        return rv;
    }
    u64 Handle() const { return handle_; }

private:
    u64 handle_ = 0;
    bool made_ = false;
};

/* SSF33: the key goes to the token as a plain session key and the blocks
 * are computed there. */
u32 TokenCipher(u64 slot, u32 direction, u32 cbc, const u8 *key, u64 keyLen, const u8 *iv,
                u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen)
{
    BlkSKeyWrapParamTag description;
    memset(&description, 0, sizeof description);
    description.u4First = 1;
    description.u4Size = 0x100;
    description.u4WrapType = 1;
    description.u4SymmAlgId = 0x100;
    description.u4Mode = cbc;
    SessionKey sessionKey;
    KO_TRY(sessionKey.Import(static_cast<u32>(slot), description, key, Len32(keyLen)));

    BlkSKeyOpParamTag param;
    memset(&param, 0, sizeof param);
    param.u4SymmAlgId = 0x100;
    param.u4Encrypt = direction;
    param.u4BlockMode = cbc;
    param.u4PaddingMode = 0;
    param.u4IvLen = Len32(ivLen < sizeof param.au1Iv ? ivLen : sizeof param.au1Iv);
    if (iv && param.u4IvLen)
        memcpy(param.au1Iv, iv, param.u4IvLen);
    KO_TRY(XSlotSKeyOperationInit(sessionKey.Handle(), &param));
    // Each step may produce up to the input length.
    u32 first = Len32(inLen);
    KO_TRY(XSlotSKeyOperationUpdate(sessionKey.Handle(), in, Len32(inLen), out, &first));
    if (first > inLen)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 last = Len32(inLen - first);
    KO_TRY(XSlotSKeyOperationFinal(sessionKey.Handle(), out + first, &last));
    *outLen = static_cast<u64>(first) + last;
    return KO_R_OK;
}

/* DES family and AES in the host's cryptography library; every other
 * family has cipher id 0, which the library refuses. */
u32 HostCipher(u32 direction, u32 cipherId, u32 cbc, const u8 *key, const u8 *iv, u64 ivLen,
               u8 *out, u64 *outLen, const u8 *in, u64 inLen)
{
    u32 length = Len32(inLen);
    u32 rv;
    if (cbc) {
        u32 block = 0;
        if (KoSymmGetInfo(cipherId, &block, nullptr) == KO_R_OK && (!iv || ivLen < block))
            return KO_FAIL(KO_R_INVALID_ARG); // the IV must hold a whole block
        rv = direction ? KoSymmEncCbc(cipherId, key, iv, in, Len32(inLen), out, &length)
                       : KoSymmDecCbc(cipherId, key, iv, in, Len32(inLen), out, &length);
    } else {
        rv = direction ? KoSymmEncEcb(cipherId, key, in, Len32(inLen), out, &length)
                       : KoSymmDecEcb(cipherId, key, in, Len32(inLen), out, &length);
    }
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *outLen = length;
    return KO_R_OK;
}

u32 CipherId(u32 family, u64 keyLen)
{
    if (family == PKLIB_FAMILY_AES)
        return keyLen == 16 ? 0x8u : keyLen == 24 ? 0x10u : keyLen == 32 ? 0x20u : 0u;
    if (family == PKLIB_FAMILY_DES)
        return keyLen == 8 ? 0x1u : keyLen == 16 ? 0x2u : keyLen == 24 ? 0x4u : 0u;
    return 0;
}

u32 Cipher(u32 direction, u64 slot, u32 family, u32 modeIndex, const u8 *key, u64 keyLen,
           const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen)
{
    if (!outLen || (inLen && (!in || !out)))
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    const u32 cbc = modeIndex == 2 ? 1u : 0u;
    if (family == PKLIB_FAMILY_SSF33) {
        SlotLockScope lock(slot);
        KO_TRY(lock.Take());
        return TokenCipher(slot, direction, cbc, key, keyLen, iv, ivLen, out, outLen, in, inLen);
    }
    // DES, 3DES and AES never reach the token: no slot lock.
    return HostCipher(direction, CipherId(family, keyLen), cbc, key, iv, ivLen, out, outLen, in,
                      inLen);
}

/* Private-key decryption with the slot lock held: the container's record,
 * the decryption policy (not for a length query), the token's answer. */
u32 DecryptLocked(u64 slot, const PKLibKeyPlace &key, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                  u32 finalFlag)
{
    BlkCntAttrTag record;
    memset(&record, 0, sizeof record);
    u32 rv = PK_STEP(XSlotCntGetInfo(key.container, &record));
    if (rv == KO_R_OK && out) { // a length query needs no policy
        const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
        rv = hooks.pfnPrepareDecrypt
                 ? PK_STEP(hooks.pfnPrepareDecrypt(static_cast<u32>(slot), key.app))
                 : KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    }
    if (rv != KO_R_OK)
        return rv;
    return CntCipher(XSlotCntDec, key, finalFlag, in, inLen, out, outLen);
}

/* Verification with the slot lock held: the pair's public key, then the
 * token's check of the hash object's value. */
u32 VerifyLocked(u64 slot, const PKLibKeyPlace &key, u64 hashHandle, const u8 *signature,
                 u64 signatureLen)
{
    BlkPubKeyTag publicKey;
    memset(&publicKey, 0, sizeof publicKey);
    const u32 rv = PK_STEP(XSlotCntReadPubKey2(key.container, key.keySpec, &publicKey));
    if (rv != KO_R_OK)
        return rv;
    return PK_STEP(XSlotVerifySignHash2(static_cast<u32>(slot), &publicKey,
                                        static_cast<u32>(hashHandle), signature,
                                        Len32(signatureLen)));
}

/* The slot lock and the key's place (the one given, or resolved from the
 * handle under the lock), then the step with the lock held. */
template <typename Step>
u32 OnLockedKey(u64 slot, const PKLibKeyPlace *given, u64 handle, Step step)
{
    SlotLockScope lock(slot);
    KeyRef key;
    const u32 rv = given ? PK_STEP(lock.Take()) : LockKey(lock, key, slot, handle);
    if (rv != KO_R_OK)
        return rv;
    return step(given ? *given : key);
}

} // namespace

extern "C" {

u32 PKLib_HashMechToSlot(u64 mechanism, u32 *hashId)
{
    for (const HashRow &r : kHashRows) {
        if (r.mechanism == mechanism) {
            *hashId = r.hashId;
            return KO_R_OK;
        }
    }
    *hashId = 0;
    return CKR_MECHANISM_INVALID;
}

u32 PKLib_PriKeySign(u64 digestMech, u64 ignored, u64 slot, u64 keyHandle, u64 hashHandle,
                     u8 *signature, u64 *signatureLen)
{
    PKLIB_ENTER("PKLib_PriKeySign");
    if (!signatureLen)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    KeyRef key;
    u32 rv = PK_STEP(key.Resolve(slot, keyHandle));
    // Before the policy asks anything of the card: the token's answer to
    // the length of this signature, and the container's record.
    u32 length = Len32(*signatureLen);
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotCntSignHash(key.container, key.keySpec, static_cast<u32>(hashHandle),
                                      nullptr, &length));
    BlkCntAttrTag record;
    memset(&record, 0, sizeof record);
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotCntGetInfo(key.container, &record));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    PKLIB_LEAVE(PKLibPriKeySignAt(digestMech, slot, &key, hashHandle, signature, signatureLen));
}

/* A key its operation read at the initialisation: the key pair and its
 * container were found then, and the signature call below makes the
 * token's own checks of the pair and of the hash object, so neither is
 * asked again first. */
u32 PKLibPriKeySignAt(u64 digestMech, u64 slot, const PKLibKeyPlace *key, u64 hashHandle,
                      u8 *signature, u64 *signatureLen)
{
    PKLIB_ENTER("PKLibPriKeySignAt");
    if (!signatureLen || !key)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    u32 length = Len32(*signatureLen);
    u32 hashId = 0;
    PKLib_HashMechToSlot(digestMech, &hashId); // unknown: hash id 0, signed all the same
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (!hooks.pfnCntSignHash)
        PKLIB_LEAVE(KO_FAIL(KO_R_SLOT_EMPTY_ENTRY));
    const u32 rv =
        PK_STEP(hooks.pfnCntSignHash(static_cast<u32>(slot), key->app, key->container, key->keySpec,
                                     hashId, static_cast<u32>(hashHandle), signature, &length));
    if (rv == KO_R_OK)
        *signatureLen = length;
    PKLIB_LEAVE(rv);
}

u32 PKLib_PriKeyDec(u64 slot, u64 keyHandle, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                    u32 finalFlag)
{
    PKLIB_ENTER("PKLib_PriKeyDec");
    if (!outLen)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    PKLIB_LEAVE(OnLockedKey(slot, nullptr, keyHandle, [&](const PKLibKeyPlace &key) {
        return DecryptLocked(slot, key, out, outLen, in, inLen, finalFlag);
    }));
}

u32 PKLibPriKeyDecAt(u64 slot, const PKLibKeyPlace *key, u8 *out, u64 *outLen, const u8 *in,
                     u64 inLen, u32 finalFlag)
{
    PKLIB_ENTER("PKLibPriKeyDecAt");
    if (!outLen || !key)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    PKLIB_LEAVE(OnLockedKey(slot, key, 0, [&](const PKLibKeyPlace &at) {
        return DecryptLocked(slot, at, out, outLen, in, inLen, finalFlag);
    }));
}

/* Encryption takes the slot lock only to find the key: the slot service
 * holds the token itself while it reads the public key, and enciphers a
 * long SM2 message after it let the token go, which it could not do under
 * a lock held here. */
u32 PKLib_PubKeyEnc(u64 slot, u64 keyHandle, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                    u32 finalFlag)
{
    PKLIB_ENTER("PKLib_PubKeyEnc");
    if (!outLen)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    KeyRef key;
    {
        SlotLockScope lock(slot);
        const u32 rv = LockKey(lock, key, slot, keyHandle);
        if (rv != KO_R_OK)
            PKLIB_LEAVE(rv);
    }
    PKLIB_LEAVE(CntCipher(XSlotCntEnc, key, finalFlag, in, inLen, out, outLen));
}

u32 PKLibPubKeyEncAt(u64 slot, const PKLibKeyPlace *key, u8 *out, u64 *outLen, const u8 *in,
                     u64 inLen, u32 finalFlag)
{
    PKLIB_ENTER("PKLibPubKeyEncAt");
    (void)slot; // the place names the slot's container
    if (!outLen || !key)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    PKLIB_LEAVE(CntCipher(XSlotCntEnc, *key, finalFlag, in, inLen, out, outLen));
}

u32 PKLib_Verify(u64 ignored, u64 slot, u64 keyHandle, u64 hashHandle, const u8 *signature,
                 u64 signatureLen)
{
    PKLIB_ENTER("PKLib_Verify");
    PKLIB_LEAVE(OnLockedKey(slot, nullptr, keyHandle, [&](const PKLibKeyPlace &key) {
        return VerifyLocked(slot, key, hashHandle, signature, signatureLen);
    }));
}

u32 PKLibVerifyAt(u64 slot, const PKLibKeyPlace *key, u64 hashHandle, const u8 *signature,
                  u64 signatureLen)
{
    PKLIB_ENTER("PKLibVerifyAt");
    if (!key)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    PKLIB_LEAVE(OnLockedKey(slot, key, 0, [&](const PKLibKeyPlace &at) {
        return VerifyLocked(slot, at, hashHandle, signature, signatureLen);
    }));
}

u32 PKLibReadEccPublicKey(u64 slot, u64 keyHandle, u8 *x, u64 *xLen, u8 *y, u64 *yLen)
{
    PKLIB_ENTER("PKLibReadEccPublicKey");
    if (!x || !xLen || !y || !yLen)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    KeyRef key;
    u32 rv = LockKey(lock, key, slot, keyHandle);
    BlkPubKeyTag publicKey;
    memset(&publicKey, 0, sizeof publicKey);
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotCntReadPubKey2(key.container, key.keySpec, &publicKey));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    const u32 n = publicKey.m_u4ModLen;
    if (n > sizeof publicKey.m_u1Sm2X)
        PKLIB_LEAVE(KO_FAIL(KO_R_BAD_DATA));
    if (*xLen < n || *yLen < n) { // the lengths say how much room there is
        *xLen = *yLen = n;
        PKLIB_LEAVE(KO_FAIL(CKR_BUFFER_TOO_SMALL));
    }
    memcpy(x, publicKey.m_u1Sm2X, n);
    memcpy(y, publicKey.m_u1Sm2Y, n);
    *xLen = *yLen = n;
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLibHashInit(u64 slot, u64 digestMech, u64 *hashHandle)
{
    PKLIB_ENTER("PKLibHashInit");
    u32 hashId = 0, handle = 0;
    if (PKLib_HashMechToSlot(digestMech, &hashId) != KO_R_OK)
        PKLIB_LEAVE(KO_FAIL(CKR_MECHANISM_INVALID));
    const u32 rv = PK_STEP(XSlotHashInit(static_cast<u32>(slot), hashId, &handle));
    if (rv == KO_R_OK)
        *hashHandle = handle;
    PKLIB_LEAVE(rv);
}

u32 PKLibHashUpdate(u64 hashHandle, const u8 *data, u64 length)
{
    PKLIB_ENTER("PKLibHashUpdate");
    PKLIB_LEAVE(PK_STEP(XSlotHashData(static_cast<u32>(hashHandle), data, Len32(length), 0)));
}

u32 PKLibHashFinal(u64 hashHandle, u8 *out, u64 *length)
{
    PKLIB_ENTER("PKLibHashFinal");
    u32 rv = PK_STEP(XSlotHashData(static_cast<u32>(hashHandle), nullptr, 0, 1));
    if (rv == KO_R_OK && length) {
        u32 n = Len32(*length);
        rv = PK_STEP(XSlotHashGetValue(static_cast<u32>(hashHandle), out, &n));
        if (rv == KO_R_OK || rv == KO_R_BUFFER_TOO_SMALL)
            *length = n;
    }
    PKLIB_LEAVE(rv);
}

u32 PKLibHashLast(u64 hashHandle, const u8 *data, u64 length)
{
    PKLIB_ENTER("PKLibHashLast");
    PKLIB_LEAVE(PK_STEP(XSlotHashData(static_cast<u32>(hashHandle), data, Len32(length), 1)));
}

u32 PKLibHashSetValue(u64 hashHandle, const u8 *value)
{
    PKLIB_ENTER("PKLibHashSetValue");
    PKLIB_LEAVE(PK_STEP(XSlotHashSetValue(static_cast<u32>(hashHandle), value)));
}

u32 PKLibHashRelease(u64 hashHandle)
{
    PKLIB_ENTER("PKLibHashRelease");
    PKLIB_LEAVE(PK_STEP(XSlotHashRelease(static_cast<u32>(hashHandle))));
}

u32 PKLib_Encrypt(u64 slot, u64 ignored, u32 family, u32 modeIndex, const u8 *key, u64 keyLen,
                  const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen)
{
    PKLIB_ENTER("PKLib_Encrypt");
    PKLIB_LEAVE(Cipher(1, slot, family, modeIndex, key, keyLen, iv, ivLen, out, outLen, in, inLen));
}

u32 PKLib_Decrypt(u64 slot, u64 ignored, u32 family, u32 modeIndex, const u8 *key, u64 keyLen,
                  const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen)
{
    PKLIB_ENTER("PKLib_Decrypt");
    PKLIB_LEAVE(Cipher(0, slot, family, modeIndex, key, keyLen, iv, ivLen, out, outLen, in, inLen));
}

} // extern "C"
