/* Session keys: set in plain, drawn by the library, found, imported under a
 * container key, made on the key and exported under an outside public key.
 * A record keeps the key's value only where the library learns it (a plain
 * key, a drawn key, a key a FAT token deciphered); the list wipes a record
 * when it leaves, and every copy made here is wiped on the way out. No key
 * value is logged. */
#include <string.h>

#include "frame/skf_frame.h"
#include "keys/skf_skey.h"
#include "ko/cipher.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

constexpr u32 kKeyMax = sizeof(((SkfKeyRecord *)nullptr)->au1Key);
constexpr u32 kExchangeSpec = 1;
/* Room of a value the FAT token deciphers. */
constexpr u32 kDecryptedRoom = 256;
/* The slot SM2 ciphertext: X, Y and HASH before the enciphered key. */
constexpr u32 kSm2Overhead = 96;

/* A record below a container, with its handles and slot. */
void BelowContainer(const SkfCntRecord &c, SkfKeyRecord *k)
{
    k->hDev = c.hDev;
    k->hApp = c.hApp;
    k->hCnt = c.hHandle;
    k->u4SlotId = c.u4SlotId;
}

/* Adds the record and hands out its handle; a slot session key made for it
 * is destroyed again when the record cannot be added. */
u32 AddKey(SkfKeyRecord *k, HANDLE *phKey)
{
    const u32 rv = SkfNewKeyHandle(k);
    if (rv != KO_R_OK) {
        if (k->u8SKeyHandle)
            XSlotSKeyDestroy(k->u8SKeyHandle);
        return KO_FAIL(rv);
    }
    *phKey = ko::skf::ToHandle(k->hHandle);
    return KO_R_OK;
}

/* The keys made under a container: the container's record, a zeroed key
 * record the body fills (wiped on the way out: the list keeps its own
 * copy), then the record below the container, added. */
template <class F>
u32 AddKeyUnder(ko::skf::Call &call, HCONTAINER hContainer, HANDLE *phKey, F &&fill)
{
    SkfCntRecord *c = nullptr;
    KO_TRY(call.Cnt(hContainer, &c));
    SkfKeyRecord k;
    ko::WipeOnExit wipe(&k, sizeof k);
    memset(&k, 0, sizeof k);
    KO_TRY(fill(*c, &k));
    BelowContainer(*c, &k);
    return AddKey(&k, phKey);
}

BlkSKeyImportTag ImportBlock(u32 wrapType, u32 keySpec, u32 cipher, u32 mode)
{
    BlkSKeyImportTag b;
    memset(&b, 0, sizeof b);
    b.u4Size = sizeof b;
    b.u4WrapType = wrapType;
    b.u4KeySpec = keySpec;
    b.u4SymmAlgId = cipher;
    b.u4Mode = mode;
    return b;
}

/* The product's check of a key to unwrap or find (hook 6), when it has one. */
u32 CheckSessionKey(const SkfCntRecord &c, const BlkSKeyImportTag &block)
{
    const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
    if (!hooks.pfnCheckSessionKey)
        return KO_R_OK;
    KO_TRY(hooks.pfnCheckSessionKey(c.u4SlotId, c.u4AppHandle, c.u4CntHandle, &block));
    return KO_R_OK;
}

/* What unwrapping or finding a key under the container's exchange key
 * starts with: the container's attributes read, the key's cipher and mode,
 * its description, and the product's check of it. */
u32 UnderExchangeKey(const SkfCntRecord &c, ULONG algId, SkfKeyRecord *k, BlkSKeyImportTag *block)
{
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(XSlotCntGetInfo(c.u4CntHandle, &attr));
    KO_TRY(SkfParseSymmAlgId(algId, &k->u4CipherId, &k->u4Mode));
    *block = ImportBlock(KO_SKEY_WRAP_CNT_KEY, kExchangeSpec, k->u4CipherId, k->u4Mode);
    KO_TRY(CheckSessionKey(c, *block));
    return KO_R_OK;
}

/* The value a FAT token deciphers with the container's exchange key: the
 * library keeps it for the export by handle. */
u32 DecipherOnFat(const SkfCntRecord &c, const u8 *wrapped, u32 length, SkfKeyRecord *k)
{
    u8 value[kDecryptedRoom];
    ko::WipeOnExit wipe(value, sizeof value);
    u32 n = sizeof value;
    KO_TRY(SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_DECRYPT));
    KO_TRY(XSlotCntDec(c.u4CntHandle, kExchangeSpec, 1, wrapped, length, value, &n));
    if (n > kKeyMax)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    memcpy(k->au1Key, value, n);
    k->u4KeyLen = n;
    return KO_R_OK;
}

/* The key's value, PKCS#1 type 2 padded and enciphered with the raw RSA
 * public-key operation of the blob's key. */
u32 RsaWrapValue(const SkfKeyRecord &k, const RSAPUBLICKEYBLOB &pub, u8 *out)
{
    const u32 n = pub.BitLen / 8;
    u8 block[sizeof pub.Modulus];
    ko::WipeOnExit wipe(block, sizeof block);
    u32 len = n;
    KO_TRY(KoPadding(k.au1Key, k.u4KeyLen, KO_PAD_PKCS1_TYPE2, n, block, &len));
    if (len != n)
        return KO_FAIL(SAR_FAIL);
    KO_TRY(KoRsaEnc(n, pub.Modulus + sizeof pub.Modulus - n, pub.PublicExponent,
                    sizeof pub.PublicExponent, block, out));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SkfSymmBlockSize(u32 cipherId, u32 *blockSize)
{
    u32 checked = 0, keyLen = 0;
    KO_TRY(SkfCheckSymmAlgId(cipherId, &checked));
    KO_TRY(KoSymmGetInfo(checked, blockSize, &keyLen));
    return KO_R_OK;
}

u32 SkfSymmKeyOf(u32 sgdId, u32 *cipherId, u32 *mode, u32 *keyLen)
{
    u32 keyCipher = 0, block = 0;
    KO_TRY(SkfParseSymmKeyAlgId(sgdId, &keyCipher, nullptr));
    KO_TRY(KoSymmGetInfo(keyCipher, &block, keyLen));
    if (*keyLen == 0 || *keyLen > kKeyMax)
        return KO_FAIL(SAR_NOTSUPPORTYETERR);
    KO_TRY(SkfParseSymmAlgId(sgdId, cipherId, mode));
    return KO_R_OK;
}

u32 KoSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)
{
    SKF_CALL_H("KoSKF_SetSymmKey", "hDev", hDev);
    SKF_ARG("ulAlgId = %d", (int)ulAlgID);
    SKF_RUN({
        if (!phKey || !pbKey)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        SkfKeyRecord k;
        ko::WipeOnExit wipe(&k, sizeof k);
        memset(&k, 0, sizeof k);
        KO_TRY(SkfSymmKeyOf(ulAlgID, &k.u4CipherId, &k.u4Mode, &k.u4KeyLen));
        k.hDev = d->hHandle;
        k.u4SlotId = d->u4SlotId;
        memcpy(k.au1Key, pbKey, k.u4KeyLen);
        const SkfSoftCipherCfg &soft = *SkfGetSoftCipherCfg();
        k.u4SoftCipher =
            ulAlgID == soft.u4AlgId && k.u4Mode == SKF_MODE_ECB && soft.u4SoftCipher == 1 ? 1 : 0;
        // The slot holds the key too: decryption and MAC run there.
        const BlkSKeyImportTag block = ImportBlock(KO_SKEY_WRAP_PLAIN, 0, k.u4CipherId, k.u4Mode);
        KO_TRY(XSlotSKeyImport(d->u4SlotId, &block, pbKey, k.u4KeyLen, &k.u8SKeyHandle));
        return AddKey(&k, phKey);
    });
}

u32 KoSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey)
{
    SKF_CALL_H("KoSKF_Ex_GenerateKey", "hContainer", hContainer);
    SKF_ARG("ulAlgId = %d", (int)ulAlgId);
    SKF_RUN({
        if (!phSessionKey)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        return AddKeyUnder(
            skf_, hContainer, phSessionKey, [&](const SkfCntRecord &c, SkfKeyRecord *k) -> u32 {
                KO_TRY(SkfSymmKeyOf(ulAlgId, &k->u4CipherId, &k->u4Mode, &k->u4KeyLen));
                // Only the library holds this key: no slot session key is made.
                KO_TRY(KoGetRand(k->au1Key, k->u4KeyLen));
                return KO_R_OK;
            });
    });
}

u32 KoSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey)
{
    if (!phSessionKey) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s enter", "KoSKF_Ex_GetSessionKey");
        return SAR_INVALIDPARAMERR;
    }
    SKF_CALL_H("KoSKF_Ex_GetSessionKey", "hContainer", hContainer);
    SKF_ARG("ulAlgId = %d", (int)ulAlgId);
    SKF_RUN({
        return AddKeyUnder(skf_, hContainer, phSessionKey,
                           [&](const SkfCntRecord &c, SkfKeyRecord *k) -> u32 {
                               BlkSKeyImportTag block;
                               KO_TRY(UnderExchangeKey(c, ulAlgId, k, &block));
                               KO_TRY(XSlotSKeyFind(c.u4CntHandle, &block, &k->u8SKeyHandle));
                               return KO_R_OK;
                           });
    });
}

u32 KoSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                           ULONG ulWrapedLen, HANDLE *phKey)
{
    SKF_CALL_H("KoSKF_ImportSessionKey", "hContainer", hContainer);
    SKF_ARG("ulAlgId = %08X", ulAlgId);
    SKF_ARG("ulWrapedLen = 0x%08X", ulWrapedLen);
    SKF_RUN({
        if (!pbWrapedData || !ulWrapedLen || !phKey)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        return AddKeyUnder(
            skf_, hContainer, phKey, [&](const SkfCntRecord &c, SkfKeyRecord *k) -> u32 {
                BlkSKeyImportTag block;
                KO_TRY(UnderExchangeKey(c, ulAlgId, k, &block));
                u8 *converted = nullptr;
                u32 convertedLen = 0;
                KO_TRY(KO_CALL_ENTRY(*PlatformSkfGetHooks(), pfnConvertWrappedKey, c.u4SlotId,
                                     c.u4AppHandle, c.u4CntHandle, &block, pbWrapedData,
                                     ulWrapedLen, &converted, &convertedLen));
                BlkTokenInfoTag info;
                u32 rv = SkfReadTokenInfo(c.u4SlotId, &info);
                if (rv == KO_R_OK && info.u4ImageType == KO_TOKEN_FAT)
                    rv = DecipherOnFat(c, converted, convertedLen, k);
                if (rv == KO_R_OK)
                    rv = SkfCachePinVerify(c.u4SlotId, c.u4AppHandle, KO_SKF_OP_DECRYPT);
                // The token unwraps the key itself.
                if (rv == KO_R_OK)
                    rv = XSlotSKeyImport(c.u4CntHandle, &block, converted, convertedLen,
                                         &k->u8SKeyHandle);
                KoMemSafeClear(converted, convertedLen);
                KoMemFree(&converted);
                KO_TRY(rv);
                return KO_R_OK;
            });
    });
}

u32 KoSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey,
                              BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey)
{
    SKF_CALL_H("KoSKF_RSAExportSessionKey", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X", ulAlgId);
    SKF_RUN({
        if (!pbData || !pPubKey || !pulDataLen || !phSessionKey ||
            *pulDataLen < pPubKey->BitLen / 8)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        return AddKeyUnder(skf_, hContainer, phSessionKey,
                           [&](const SkfCntRecord &c, SkfKeyRecord *k) -> u32 {
                               KO_TRY(SkfParseSymmAlgId(ulAlgId, &k->u4CipherId, &k->u4Mode));
                               BlkAsymKeyTag pub;
                               KO_TRY(SkfAsymKeyFromBlob(pPubKey, SKF_BLOB_RSA, 0, &pub));
                               KO_TRY(XSlotSKeyCreate(c.u4CntHandle, k->u4CipherId, k->u4Mode,
                                                      reinterpret_cast<const BlkPubKeyTag *>(&pub),
                                                      pbData, pulDataLen, &k->u8SKeyHandle));
                               return KO_R_OK;
                           });
    });
}

u32 KoSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                              PECCCIPHERBLOB pData, HANDLE *phSessionKey)
{
    SKF_CALL_H("KoSKF_ECCExportSessionKey", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X", ulAlgId);
    SKF_RUN({
        return AddKeyUnder(
            skf_, hContainer, phSessionKey, [&](const SkfCntRecord &c, SkfKeyRecord *k) -> u32 {
                u32 keyLen = 0;
                KO_TRY(SkfSymmKeyOf(ulAlgId, &k->u4CipherId, &k->u4Mode, &keyLen));
                if (!pData || !pPubKey || !phSessionKey)
                    return KO_FAIL(SAR_INVALIDPARAMERR);
                BlkAsymKeyTag pub;
                KO_TRY(SkfAsymKeyFromBlob(pPubKey, SKF_BLOB_SM2, 0, &pub));
                u8 wrapped[kKeyMax + 165];
                u32 n = keyLen + 165;
                KO_TRY(XSlotSKeyCreate(c.u4CntHandle, k->u4CipherId, k->u4Mode,
                                       reinterpret_cast<const BlkPubKeyTag *>(&pub), wrapped, &n,
                                       &k->u8SKeyHandle));
                // The caller's blob has room for the key's length: a longer answer
                // from the token is not written there.
                u32 rv =
                    n >= kSm2Overhead && n - kSm2Overhead <= keyLen ? KO_R_OK : KO_FAIL(SAR_FAIL);
                if (rv == KO_R_OK)
                    rv = SkfEccCipherToBlob(wrapped, n, pData);
                if (rv != KO_R_OK) {
                    XSlotSKeyDestroy(k->u8SKeyHandle);
                    return KO_FAIL(rv);
                }
                return KO_R_OK;
            });
    });
}

u32 KoSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey,
                                         BYTE *pbData, ULONG *pulDataLen)
{
    SKF_CALL_H("KoSKF_Ex_RSAExportSessionKeyByHandle", "hSessionKey", hSessionKey);
    SKF_RUN({
        if (!pPubKey || (pPubKey->BitLen != 1024 && pPubKey->BitLen != 2048) || !pulDataLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        const u32 n = pPubKey->BitLen / 8;
        if (!pbData) {
            *pulDataLen = n;
            return KO_R_OK;
        }
        if (*pulDataLen < n) {
            *pulDataLen = n;
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        }
        SkfKeyRecord *k = nullptr;
        KO_TRY(skf_.Key(hSessionKey, &k));
        if (k->u4KeyLen == 0)
            return KO_FAIL(SAR_NOTSUPPORTYETERR);
        KO_TRY(RsaWrapValue(*k, *pPubKey, pbData));
        *pulDataLen = n;
        return KO_R_OK;
    });
}

u32 KoSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey,
                                         PECCCIPHERBLOB pData)
{
    SKF_CALL_H("KoSKF_Ex_ECCExportSessionKeyByHandle", "hSessionKey", hSessionKey);
    SKF_RUN({
        if (!pPubKey || !pData || pPubKey->BitLen != 256)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfKeyRecord *k = nullptr;
        KO_TRY(skf_.Key(hSessionKey, &k));
        if (k->u4KeyLen == 0)
            return KO_FAIL(SAR_NOTSUPPORTYETERR);
        // Enciphered in software, as an application would with the
        // external-key function, under the key's device.
        u8 value[kKeyMax];
        ko::WipeOnExit wipe(value, sizeof value);
        memcpy(value, k->au1Key, k->u4KeyLen);
        KO_TRY(KoSKF_ExtECCEncrypt(ko::skf::ToHandle(k->hDev), pPubKey, value, k->u4KeyLen, pData));
        return KO_R_OK;
    });
}

} // extern "C"
