/* The control functions of the certificate, signing and cipher family: a
 * key pair is found by the subject DN of its certificate; signing and the
 * ciphers run on the key, hashing and signature verification in software. */
#include <string.h>

#include <vector>

#include "ctrl_dn_cache.h"
#include "ctrl_last_key_pair.h"
#include "host_internal.h"
#include "ko/cert.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "ko/slot.h"

/* No certificate-selection dialog exists. */
#define KO_R_HOST_NO_CERT_DIALOG 0xE060800Bu

KO_BEGIN_DECLS
u32 CtrlDnTraverse(u32 u4CntHandle, u32 u4KeySpec, void *pArray);
KO_END_DECLS

namespace {

using ko::host::KeyPairRef;

/* Room of a certificate's subject DN text. */
constexpr u32 kDnTextRoom = 4096;
constexpr u32 kMd5Size = 16;
constexpr u32 kSha1Size = 20;
/* The hash object's data type when it holds a value set from outside. */
constexpr u32 kHashDataValue = 2;
constexpr u32 kUserPin = 1;
constexpr u32 kSignatureSpec = 2;
constexpr u32 kEncryptionSpec = 1;

/* The first key pair whose certificate subject holds every RDN of dn. */
u32 FindKeyPair(const char *pszDn, KeyPairRef *keyPair)
{
    KO_TRY(CtrlKeyPairTraverse(CtrlKeyPairCmpDn, const_cast<char *>(pszDn), &keyPair->slotId,
                               &keyPair->cntHandle, &keyPair->keySpec));
    return KO_R_OK;
}

/* A hash object of the slot service, released when it goes. */
class SlotHash {
public:
    ~SlotHash()
    {
        if (handle_)
            XSlotHashRelease(handle_);
    }
    u32 Init(u32 slot, u32 alg) { return XSlotHashInit(slot, alg, &handle_); }
    u32 Handle() const { return handle_; }

private:
    u32 handle_ = 0;
};

/* One digest through a temporary hash object on the slot. */
u32 SlotDigest(u32 slot, u32 alg, const u8 *data, u32 length, u8 *digest, u32 size)
{
    SlotHash hash;
    KO_TRY(hash.Init(slot, alg));
    KO_TRY(XSlotHashData(hash.Handle(), data, length, 1));
    u32 got = size;
    KO_TRY(XSlotHashGetValue(hash.Handle(), digest, &got));
    if (got != size)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

/* Signs with one key pair: the slot service's hash object of the data, the
 * signature's size, the user PIN where the key hashes, the signature. */
u32 SignWith(const KeyPairRef &keyPair, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length,
             u8 *pu1Signature, u32 *pu4Size)
{
    SlotHash hash;
    KO_TRY(hash.Init(keyPair.slotId, u4HashAlg));
    if (u4HashAlg != KO_HASH_MD5_SHA1) {
        KO_TRY(XSlotHashData(hash.Handle(), pu1Data, u4Length, 1));
    } else {
        // The TLS 1.0 form: MD5 and SHA-1 of the data side by side.
        u8 value[kMd5Size + kSha1Size];
        KO_TRY(SlotDigest(keyPair.slotId, KO_HASH_MD5, pu1Data, u4Length, value, kMd5Size));
        KO_TRY(SlotDigest(keyPair.slotId, KO_HASH_SHA1, pu1Data, u4Length, value + kMd5Size,
                          kSha1Size));
        KO_TRY(XSlotHashSetValue(hash.Handle(), value));
    }
    KO_TRY(XSlotCntSignHash(keyPair.cntHandle, keyPair.keySpec, hash.Handle(), nullptr, pu4Size));
    if (!pu1Signature)
        return KO_R_OK;
    u32 dataType = kHashDataValue;
    XSlotHashGetDataType(hash.Handle(), &dataType);
    // Signing data the key hashed itself needs the user PIN from the cache.
    if (dataType != kHashDataValue)
        KO_TRY(XSlotCachePinVerifyEx(keyPair.slotId, kUserPin));
    KO_TRY(
        XSlotCntSignHash(keyPair.cntHandle, keyPair.keySpec, hash.Handle(), pu1Signature, pu4Size));
    return KO_R_OK;
}

/* The key pair of dn by reading the certificates, remembered with its
 * certificate's key for the next signature. */
u32 FindAndRemember(const std::string &dn, KeyPairRef *keyPair)
{
    const unsigned generation = ko::host::DnCacheGeneration();
    KO_TRY(FindKeyPair(dn.c_str(), keyPair));
    ko::host::DnCacheEntry entry;
    entry.keyPair = *keyPair;
    std::vector<u8> cert;
    std::vector<BlkCertInfoTag> info(1);
    memset(info.data(), 0, sizeof info[0]);
    info[0].m_u4Level = 2;
    if (CtrlReadKeyPairCert(keyPair->cntHandle, keyPair->keySpec, &cert) == KO_R_OK &&
        KoCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 0, info.data()) ==
            KO_R_OK) {
        entry.certKey = info[0].m_blkPubKey;
        ko::host::DnCacheStore(dn, entry, generation);
    }
    return KO_R_OK;
}

/* Signs with the key pair remembered for dn, when there is one that still
 * holds the key of the certificate that matched (the key keeps it at hand).
 * False when the key pair has to be found again: none remembered, or the
 * keys changed before or while it signed (its signature is not handed out
 * then: it may be another key's). */
bool SignRemembered(const std::string &dn, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length,
                    u8 *pu1Signature, u32 *pu4Size, u32 *result)
{
    const unsigned generation = ko::host::DnCacheGeneration();
    ko::host::DnCacheEntry cached;
    if (!ko::host::DnCacheFind(dn, &cached) ||
        CtrlKeyPairCmpPubKey(cached.keyPair.cntHandle, cached.keyPair.keySpec, &cached.certKey) !=
            KO_R_OK)
        return false;
    *result = SignWith(cached.keyPair, u4HashAlg, pu1Data, u4Length, pu1Signature, pu4Size);
    // A failure may be the key's own answer, or its being gone: only a
    // listing tells.
    const bool changed = *result == KO_R_OK
                             ? ko::host::DnCacheGeneration() != generation
                             : ko::host::DnCacheKeysChanged(generation, cached.keyPair.slotId);
    if (changed)
        ko::host::DnCacheDrop();
    return !changed;
}

u32 SignData(const char *pszDn, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length, u8 *pu1Signature,
             u32 *pu4Size)
{
    KeyPairRef keyPair = ko::host::LastKeyPair();
    if (pszDn) {
        const std::string dn(pszDn);
        const u32 room = *pu4Size;
        u32 rv = KO_R_OK;
        if (SignRemembered(dn, u4HashAlg, pu1Data, u4Length, pu1Signature, pu4Size, &rv))
            return rv;
        *pu4Size = room;
        KO_TRY(FindAndRemember(dn, &keyPair));
    }
    return SignWith(keyPair, u4HashAlg, pu1Data, u4Length, pu1Signature, pu4Size);
}

/* Enciphers or deciphers data with the key pair of a DN on its key. */
u32 WithKeyPair(PFN_SlotCntEnc cipher, const char *pszDn, const u8 *pu1Data, u32 u4Length,
                u8 *pu1Out, u32 *pu4Size)
{
    if (!pszDn || !pu1Data || !pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    KeyPairRef keyPair;
    KO_TRY(FindKeyPair(pszDn, &keyPair));
    KO_TRY(cipher(keyPair.cntHandle, keyPair.keySpec, 1, pu1Data, u4Length, pu1Out, pu4Size));
    return KO_R_OK;
}

/* The subject DNs of the key pairs' certificates, each with its NUL. */
u32 ListCerts(char *pszList, u32 *pu4Size)
{
    std::vector<char> items;
    CtrlKeyPairTraverse(CtrlDnTraverse, &items, nullptr, nullptr, nullptr);
    items.push_back('\0');
    KO_TRY(KoGetReturnData(items.data(), static_cast<u32>(items.size()), pszList, pu4Size));
    return KO_R_OK;
}

u32 VerifySignature(const u8 *pu1Cert, u32 u4CertLen, u32 u4HashAlg, const u8 *pu1Data,
                    u32 u4Length, const u8 *pu1Signature, u32 u4SignatureLen)
{
    std::vector<BlkCertInfoTag> info(1);
    memset(info.data(), 0, sizeof info[0]);
    info[0].m_u4Level = 2;
    KO_TRY(KoCertParse(pu1Cert, u4CertLen, nullptr, 0, info.data()));
    // 1: an SM2 key hashes the signer-identity digest first.
    if (KoAsymVerifySignatureMsg(&info[0].m_blkPubKey, 1, u4HashAlg, pu1Data, u4Length,
                                 pu1Signature, u4SignatureLen) != KO_R_OK)
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    return KO_R_OK;
}

} // namespace

extern "C" {

/* A visitor that collects the subject DN of every key pair's certificate
 * and declines each, so that the walk goes on. */
u32 CtrlDnTraverse(u32 u4CntHandle, u32 u4KeySpec, void *pArray)
{
    auto &items = *static_cast<std::vector<char> *>(pArray);
    std::vector<char> dn(kDnTextRoom, '\0');
    u32 size = kDnTextRoom;
    const u32 rv = CtrlGetKeyPairDn(u4CntHandle, u4KeySpec, dn.data(), &size);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv); // no readable certificate: left out
        return KO_R_NOT_FOUND;
    }
    items.insert(items.end(), dn.data(), dn.data() + strnlen(dn.data(), kDnTextRoom - 1));
    items.push_back('\0');
    return KO_R_NOT_FOUND;
}

KO_API u32 KoCtrlGetSnByCert(const char *pszDn, char *pszSerial, u32 *pu4Size)
{
    if (!pszDn || !pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    KeyPairRef keyPair;
    KO_TRY(FindKeyPair(pszDn, &keyPair));
    // Room for the NUL behind the id.
    u32 room = *pu4Size ? *pu4Size - 1 : 0;
    const u32 rv = XSlotGetMediaId(keyPair.slotId, reinterpret_cast<u8 *>(pszSerial), &room);
    if (rv == KO_R_OK && pszSerial)
        pszSerial[room] = '\0';
    // The size, written or needed, counts the NUL.
    if (rv == KO_R_OK || rv == KO_R_BUFFER_TOO_SMALL)
        *pu4Size = room + 1;
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoCtrlListCert(char *pszList, u32 *pu4Size)
{
    if (!pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 { return ListCerts(pszList, pu4Size); });
}

KO_API u32 KoCtrlSelectCertByDlg(char *, u32 *) { return KO_FAIL(KO_R_HOST_NO_CERT_DIALOG); }

KO_API u32 KoCtrlReadCert(const char *pszDn, u32 u4SignatureUsage, u8 *pu1Cert, u32 *pu4Size)
{
    if (!pszDn || !pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    KeyPairRef keyPair;
    KO_TRY(FindKeyPair(pszDn, &keyPair));
    // The container's certificate of the wanted use, when its subject also
    // matches.
    const u32 preferred = u4SignatureUsage ? kSignatureSpec : kEncryptionSpec;
    if (keyPair.keySpec != preferred &&
        CtrlKeyPairCmpDn(keyPair.cntHandle, preferred, const_cast<char *>(pszDn)) == KO_R_OK)
        keyPair.keySpec = preferred;
    KO_TRY(XSlotCntReadCert(keyPair.cntHandle, keyPair.keySpec, pu1Cert, pu4Size));
    return KO_R_OK;
}

KO_API u32 KoCtrlSignData(const char *pszDn, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length,
                          u8 *pu1Signature, u32 *pu4Size)
{
    if (!pu1Data || !pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    return SignData(pszDn, u4HashAlg, pu1Data, u4Length, pu1Signature, pu4Size);
}

KO_API u32 KoCtrlHash(u32 u4HashAlg, const u8 *pu1Data, u32 u4Length, u8 *pu1Digest, u32 *pu4Size)
{
    if (!pu1Data || !pu4Size || !pu1Digest)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 block = 0, state = 0, digestSize = 0;
    KO_TRY(KoHashGetParam(u4HashAlg, &block, &state, &digestSize));
    // The caller's capacity is checked before anything is written.
    if (*pu4Size < digestSize) {
        *pu4Size = digestSize;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    const u32 n = KoHashData(u4HashAlg, pu1Data, u4Length, pu1Digest);
    if (n == 0 || n != digestSize) {
        *pu4Size = 0;
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    *pu4Size = n;
    return KO_R_OK;
}

KO_API u32 KoCtrlAsymEnc(const char *pszDn, const u8 *pu1Data, u32 u4Length, u8 *pu1Out,
                         u32 *pu4Size)
{
    return WithKeyPair(XSlotCntEnc, pszDn, pu1Data, u4Length, pu1Out, pu4Size);
}

KO_API u32 KoCtrlAsymDec(const char *pszDn, const u8 *pu1Data, u32 u4Length, u8 *pu1Out,
                         u32 *pu4Size)
{
    return WithKeyPair(XSlotCntDec, pszDn, pu1Data, u4Length, pu1Out, pu4Size);
}

KO_API u32 KoCtrlVerifySignature(const u8 *pu1Cert, u32 u4CertLen, u32 u4HashAlg, const u8 *pu1Data,
                                 u32 u4Length, const u8 *pu1Signature, u32 u4SignatureLen)
{
    if (!pu1Cert || !pu1Data || !pu1Signature)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        return VerifySignature(pu1Cert, u4CertLen, u4HashAlg, pu1Data, u4Length, pu1Signature,
                               u4SignatureLen);
    });
}

} // extern "C"
