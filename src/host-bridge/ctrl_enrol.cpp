/* Enrolment on a key: a key pair generated into a new container, the
 * PKCS#10 request built around it, and the issued certificates (with an
 * enveloped encryption key pair) written back into that container. */
#include <string.h>

#include <openssl/crypto.h>

#include <vector>

#include "ctrl_last_key_pair.h"
#include "ctrl_dn_cache.h"
#include "host_internal.h"
#include "ko/cert.h"
#include "ko/cfca.h"
#include "ko/cipher.h"
#include "ko/der.h"
#include "ko/pkcs10.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "wiped.h"

using ko::host::Wiped;

namespace {

struct KeyPairParams {
    u32 certType, algId, bits, keySpec, pair;
};
const KeyPairParams pblkKeyPairParams[] = {
    {0, KO_ASYM_RSA, 1024, 2, 0}, {1, KO_ASYM_RSA, 2048, 2, 0}, {2, KO_ASYM_SM2, 256, 2, 0},
    {3, KO_ASYM_RSA, 1024, 2, 1}, {4, KO_ASYM_RSA, 2048, 2, 1}, {5, KO_ASYM_SM2, 256, 2, 1},
};

constexpr u32 kSignSpec = 2, kEncSpec = 1;
/* Delete flags of a container: its certificate of a key spec, everything. */
constexpr u32 kDeleteCert = 0x10, kDeleteAll = 0x33;
/* Token form words: the host re-envelopes the pair, or the key takes the
 * envelope as received. */
constexpr u32 kFormReEnvelope = 1, kFormAsReceived = 2;
/* Envelope record forms and key classes. */
constexpr u32 kEnvRsa = 1, kEnvSm2 = 0, kEnvUnderSignKey = 8;
constexpr u32 kKindRsa1024 = 0, kKindRsaOther = 1, kKindSm2 = 0x80;
/* An SM2 pair's enciphered private value and its public point in clear. */
constexpr u32 kSm2EncPriKeyLen = 96;

/* The user PIN must be verified: a cached one, or one asked for now. */
u32 UserPinVerified(u32 slot)
{
    const u32 rv = XSlotCachePinVerifyEx(slot, 1);
    if (rv == KO_R_OK)
        return KO_R_OK;
    if (rv != KO_R_SLOT_NO_CACHED_PIN)
        return KO_FAIL(rv);
    const u32 entryMode[2] = {0, 4};
    KO_TRY(XSlotUiVerifyPin(slot, 1, entryMode));
    return KO_R_OK;
}

/* Generates the row's key pair in the new container and encodes its public key. */
u32 GenerateInto(u32 cnt, const KeyPairParams &row, u32 keyUseLimit, u8 *der, u32 *derLen)
{
    KO_TRY(XSlotCntGenKey(cnt, row.keySpec, row.algId, row.bits, keyUseLimit));
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    KO_TRY(XSlotCntReadPubKey2(cnt, row.keySpec, &pub));
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    memcpy(&key, &pub, sizeof pub);
    KO_TRY(KoDerEncodePubKey(&key, der, derLen));
    return KO_R_OK;
}

u32 RsaKind(u32 modLen) { return modLen == 128 ? kKindRsa1024 : kKindRsaOther; }

/* A parsed certificate's subject key. */
u32 CertKey(const u8 *cert, u32 length, BlkAsymKeyTag *key)
{
    BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Level = 2;
    KO_TRY(KoCertParse(cert, length, nullptr, 0, &info));
    memcpy(key, &info.m_blkPubKey, sizeof *key);
    return KO_R_OK;
}

/* What the import hands the key: the record and, for an SM2 pair taken as
 * received, its public point. Owns the re-enveloped blocks. */
class EnvelopeForKey {
public:
    EnvelopeForKey() { memset(&record_, 0, sizeof record_), memset(&point_, 0, sizeof point_); }
    ~EnvelopeForKey()
    {
        KoMemFree(&wrapped_);
        if (encPri_)
            OPENSSL_cleanse(encPri_, encPriLen_);
        KoMemFree(&encPri_);
    }
    EnvelopeForKey(const EnvelopeForKey &) = delete;
    EnvelopeForKey &operator=(const EnvelopeForKey &) = delete;

    u32 Build(u32 slot, u32 cnt, const BlkAsymKeyTag &certKey, const u8 *encSymmKey,
              u32 encSymmKeyLen, const u8 *encPriKey, u32 encPriKeyLen);
    const BlkEnvelopedKeyTag *Record() const { return &record_; }
    BlkPubKeyTag *Point() { return withPoint_ ? &point_ : nullptr; }

private:
    u32 ReEnvelope(u32 cnt, bool rsa, const u8 *encSymmKey, u32 encSymmKeyLen, const u8 *encPriKey,
                   u32 encPriKeyLen);

    BlkEnvelopedKeyTag record_;
    BlkPubKeyTag point_;
    bool withPoint_ = false;
    u8 *wrapped_ = nullptr;
    u8 *encPri_ = nullptr;
    u32 encPriLen_ = 0;
};

u32 EnvelopeForKey::Build(u32 slot, u32 cnt, const BlkAsymKeyTag &certKey, const u8 *encSymmKey,
                          u32 encSymmKeyLen, const u8 *encPriKey, u32 encPriKeyLen)
{
    if (!encSymmKey || encSymmKeyLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    const bool rsa = certKey.m_u4AlgId == KO_ASYM_RSA;
    // An SM2 pair carries its point behind the enciphered value.
    if (!rsa && encPriKeyLen < kSm2EncPriKeyLen)
        return KO_FAIL(KO_R_BAD_DATA);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = 2;
    KO_TRY(XSlotGetTokenInfo(slot, &info));
    if (info.u4ImageType == kFormReEnvelope) {
        KO_TRY(XSlotCachePinVerifyEx(slot, 1));
        KO_TRY(ReEnvelope(cnt, rsa, encSymmKey, encSymmKeyLen, encPriKey, encPriKeyLen));
        return KO_R_OK;
    }
    if (info.u4ImageType != kFormAsReceived)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(XSlotCachePinVerifyEx(slot, 1));
    record_.m_u4WrapAlgId = kEnvUnderSignKey;
    record_.m_u4KeyKind = rsa ? RsaKind(certKey.m_u4ModLen) : kKindSm2;
    record_.m_pu1WrappedKey = encSymmKey;
    record_.m_u4WrappedKeyLen = encSymmKeyLen;
    record_.m_pu1EncPriKey = encPriKey;
    record_.m_u4EncPriKeyLen = encPriKeyLen;
    if (!rsa) {
        record_.m_u4EncPriKeyLen = 32;
        point_.m_u4AlgId = KO_ASYM_SM2;
        point_.m_u4ModLen = 32;
        memcpy(point_.m_u1Sm2X, encPriKey + 32, 32);
        memcpy(point_.m_u1Sm2Y, encPriKey + 64, 32);
        withPoint_ = true;
    }
    return KO_R_OK;
}

/* Opens the envelope with the container's signature key and wraps the pair
 * again for that key in the form the key takes. */
u32 EnvelopeForKey::ReEnvelope(u32 cnt, bool rsa, const u8 *encSymmKey, u32 encSymmKeyLen,
                               const u8 *encPriKey, u32 encPriKeyLen)
{
    Wiped<u8[32]> sessionKey;
    u32 length = sizeof sessionKey.value;
    KO_TRY(XSlotCntDec(cnt, kSignSpec, 1, encSymmKey, encSymmKeyLen, sessionKey.value, &length));
    u32 blockSize = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(KO_SYMM_SM4, &blockSize, &keySize));
    if (length != keySize)
        return KO_FAIL(KO_R_BAD_DATA);
    Wiped<BlkAsymKeyTag> pair;
    if (rsa) {
        if (encPriKeyLen == 0 || encPriKeyLen > 4096 || encPriKeyLen % blockSize)
            return KO_FAIL(KO_R_BAD_DATA);
        Wiped<u8[4096]> der;
        u32 derLen = sizeof der.value;
        KO_TRY(KoSymmDecEcb(KO_SYMM_SM4, sessionKey.value, encPriKey, encPriKeyLen, der.value,
                            &derLen));
        u32 plainLen = derLen;
        KO_TRY(KoPaddingRemove(der.value, derLen, KO_PAD_PKCS5, blockSize, der.value, &plainLen));
        KO_TRY(KoDerDecodePriKey(der.value, plainLen, &pair.value));
        if (pair.value.m_u4AlgId != KO_ASYM_RSA)
            return KO_FAIL(KO_R_BAD_DATA);
        record_.m_u4WrapAlgId = kEnvRsa;
        record_.m_u4KeyKind = RsaKind(pair.value.m_u4ModLen);
    } else {
        u32 dLen = 32;
        KO_TRY(
            KoSymmDecEcb(KO_SYMM_SM4, sessionKey.value, encPriKey, 32, pair.value.m_u1Sm2D, &dLen));
        pair.value.m_u4AlgId = KO_ASYM_SM2;
        pair.value.m_u4ModLen = 32;
        memcpy(pair.value.m_u1Sm2X, encPriKey + 32, 32);
        memcpy(pair.value.m_u1Sm2Y, encPriKey + 64, 32);
        record_.m_u4WrapAlgId = kEnvSm2;
        record_.m_u4KeyKind = kKindSm2;
    }
    BlkPubKeyTag signPub;
    memset(&signPub, 0, sizeof signPub);
    KO_TRY(XSlotCntReadPubKey2(cnt, kSignSpec, &signPub));
    BlkAsymKeyTag recipient;
    memset(&recipient, 0, sizeof recipient);
    memcpy(&recipient, &signPub, sizeof signPub);
    u8 *envelope = nullptr;
    u32 envelopeLen = 0;
    KO_TRY(KoCfcaEnvelopData(&recipient, KO_SYMM_3DES_3KEY, &pair.value, &envelope, &envelopeLen));
    u32 keyAlg = 0, symmAlg = 0, wrappedLen = 0;
    const u32 rv = KoCfcaEnvelopDataDecode(envelope, envelopeLen, &keyAlg, &symmAlg, &wrapped_,
                                           &wrappedLen, &encPri_, &encPriLen_);
    KoMemFree(&envelope);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    record_.m_pu1WrappedKey = wrapped_;
    record_.m_u4WrappedKeyLen = wrappedLen;
    record_.m_pu1EncPriKey = encPri_;
    record_.m_u4EncPriKeyLen = encPriLen_;
    return KO_R_OK;
}

/* Replaces the certificate of a key spec in the container. */
u32 WriteCertInto(u32 cnt, u32 keySpec, const u8 *cert, u32 length)
{
    XSlotCntDelete(cnt, kDeleteCert | keySpec); // there may be none to replace
    KO_TRY(XSlotCntWriteCert(cnt, keySpec, cert, length));
    return KO_R_OK;
}

} // namespace

extern "C" {

KO_API u32 KoCtrlGenKeyPair(const char *pszSerial, u32 u4CertType, u32 u4KeyUseLimit,
                            u8 *pu1SignPub, u32 *pu4SignPubSize, u8 *pu1EncPub, u32 *pu4EncPubSize)
{
    const KeyPairParams *row = nullptr;
    for (const KeyPairParams &r : pblkKeyPairParams)
        if (r.certType == u4CertType)
            row = &r;
    if (!row || u4KeyUseLimit == 0 || !pszSerial || !pu4SignPubSize)
        return KO_FAIL(KO_R_INVALID_ARG);
    const ko::host::DnCacheDropScope drop;
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    KO_TRY(UserPinVerified(slot));
    char name[128] = {0};
    KO_TRY(KoGenUuid(name, sizeof name));
    u32 cnt = 0;
    KO_TRY(XSlotCntCreate(slot, name, &cnt));
    u8 der[288];
    u32 derLen = sizeof der;
    u32 rv = GenerateInto(cnt, *row, u4KeyUseLimit, der, &derLen);
    if (rv == KO_R_OK)
        rv = KoGetReturnData(der, derLen, pu1SignPub, pu4SignPubSize);
    if (rv == KO_R_OK && pu4EncPubSize) {
        if (row->pair)
            rv = KoGetReturnData(der, derLen, pu1EncPub, pu4EncPubSize);
        else
            *pu4EncPubSize = 0;
    }
    if (rv != KO_R_OK) {
        // A failed generation leaves no empty container behind.
        XSlotCntDelete(cnt, kDeleteAll);
        return KO_FAIL(rv);
    }
    ko::host::KeyPairRef made;
    made.slotId = slot;
    made.cntHandle = cnt;
    made.keySpec = row->keySpec;
    ko::host::SetLastKeyPair(made);
    return KO_R_OK;
}

KO_API u32 KoCtrlConstructCertRequestInfo(u32 u4CertType, const char *pszDn, const u8 *pu1SignPub,
                                          u32 u4SignPubLen, const u8 *pu1WrapPub, u32 u4WrapPubLen,
                                          u8 *pu1Out, u32 *pu4Size)
{
    const bool pair = IsDoubleCert(u4CertType) != 0;
    if (!pszDn || !pu1SignPub || (pair && !pu1WrapPub))
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkAsymKeyTag signKey, wrapKey;
    memset(&signKey, 0, sizeof signKey);
    memset(&wrapKey, 0, sizeof wrapKey);
    KO_TRY(KoDerDecodePubKey(pu1SignPub, u4SignPubLen, &signKey));
    if (pair)
        KO_TRY(KoDerDecodePubKey(pu1WrapPub, u4WrapPubLen, &wrapKey));
    KO_TRY(KoP10GenRequestInfo(&signKey, pair ? &wrapKey : nullptr, pszDn, pu1Out, pu4Size));
    return KO_R_OK;
}

KO_API u32 KoCtrlConstructP10(const u8 *pu1ReqInfo, u32 u4ReqInfoLen, const u8 *pu1Signature,
                              u32 u4SignatureLen, u32 u4HashAlg, u8 *pu1Out, u32 *pu4Size)
{
    (void)u4SignatureLen; // the signature's length follows from the request's key
    if (!pu1ReqInfo || !pu1Signature || !pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(KoP10GenRequest(pu1ReqInfo, u4ReqInfoLen, pu1Signature, u4HashAlg, pu1Out, pu4Size));
    return KO_R_OK;
}

KO_API u32 KoCtrlImportCert(const u8 *pu1SignCert, u32 u4SignCertLen, const u8 *pu1EncSymmKey,
                            u32 u4EncSymmKeyLen, const u8 *pu1EncPriKey, u32 u4EncPriKeyLen,
                            const u8 *pu1EncCert, u32 u4EncCertLen)
{
    if (!pu1SignCert)
        return KO_FAIL(KO_R_INVALID_ARG);
    const ko::host::DnCacheDropScope drop;
    // Everything is checked before the key is written, so that a refused
    // import leaves the key as it was.
    BlkAsymKeyTag certKey;
    memset(&certKey, 0, sizeof certKey);
    KO_TRY(CertKey(pu1SignCert, u4SignCertLen, &certKey));
    u32 slot = 0, cnt = 0, keySpec = 0;
    KO_TRY(CtrlKeyPairTraverse(CtrlKeyPairCmpPubKey, &certKey, &slot, &cnt, &keySpec));
    const bool withPair = pu1EncPriKey != nullptr;
    const bool withEncCert = withPair && pu1EncCert != nullptr;
    if (withEncCert) {
        BlkAsymKeyTag encKey;
        KO_TRY(CertKey(pu1EncCert, u4EncCertLen, &encKey));
    }
    EnvelopeForKey envelope;
    if (withPair)
        KO_TRY(envelope.Build(slot, cnt, certKey, pu1EncSymmKey, u4EncSymmKeyLen, pu1EncPriKey,
                              u4EncPriKeyLen));
    // Only this container's own entries are replaced: a container elsewhere
    // with the same subject is another enrolment and stays. The pair goes
    // first: the key may still refuse it, and then nothing has changed.
    if (withPair)
        KO_TRY(XSlotCntEnvImportAsymKey2(cnt, kEncSpec, kSignSpec, envelope.Record(),
                                         envelope.Point()));
    KO_TRY(WriteCertInto(cnt, keySpec, pu1SignCert, u4SignCertLen));
    if (withEncCert)
        KO_TRY(WriteCertInto(cnt, kEncSpec, pu1EncCert, u4EncCertLen));
    else if (withPair)
        XSlotCntDelete(cnt, kDeleteCert | kEncSpec); // it certified the replaced pair
    return KO_R_OK;
}

} // extern "C"
