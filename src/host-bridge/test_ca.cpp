/* The built-in test certificate authority: answers a PKCS#10 request with a
 * signature certificate and, for a request carrying a wrap key, a fresh
 * encryption key pair enveloped for that key with its certificate. Its own
 * key is made for each request and never leaves the process. */
#include <string.h>

#include <openssl/crypto.h>

#include <string>

#include "host_internal.h"
#include "ko/cert.h"
#include "ko/cipher.h"
#include "ko/der.h"
#include "ko/pkcs10.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "wiped.h"

namespace {

// Issues certificates for one request at a time. KoCtrlIssueCert parses the request, installs a
// new authority key through KoCaSetParam, builds the signature certificate, and for a request with
// a wrap key has KoGMEnvelopData seal a new encryption pair before certifying that too. The
// authority's key sits in the shared g_blkCaInfo, so both KoCertConstruct calls must fall between
// KoCaSetParam and ForgetCaPrivateKey. KoGMEnvelopData can also be called on its own: it picks the
// RSA or SM2 envelope by the wrap key's algorithm.
const char kIssuerDn[] = "OU=Harborline Vorelin Key Systems Ltd,CN=Test Root Authority";
static_assert(sizeof kIssuerDn - 1 == 60, "issuer DN length");

/* Key usages of an issued certificate. */
constexpr u32 kUsageEncryption = 1, kUsageSignature = 2, kUsageBoth = 3;

using KeyPair = ko::host::Wiped<BlkAsymKeyTag>;

/* A fresh key pair of the algorithm and size of a public key. */
u32 FreshPairLike(const BlkAsymKeyTag &like, KeyPair *pair)
{
    // Only the algorithm and length are taken over; the rest of the pair is still zero from the
    // Wiped constructor until KoAsymGenKeyPair fills it.
    pair->value.m_u4AlgId = like.m_u4AlgId;
    pair->value.m_u4ModLen = like.m_u4ModLen;
    KO_TRY(KoAsymGenKeyPair(&pair->value));
    return KO_R_OK;
}

/* Leaves the authority's public part and issuer set but not its private key. */
void ForgetCaPrivateKey()
{
    BlkAsymKeyTag &key = g_blkCaInfo.m_blkKey;
    if (key.m_u4AlgId == KO_ASYM_RSA) {
        // Relies on the field order of BlkAsymKeyTag: all from m_u1D to the end of the record is
        // cleared. A public field moved behind m_u1D would be lost, and a secret one placed before
        // it would stay.
        const size_t from = offsetof(BlkAsymKeyTag, m_u1D);
        OPENSSL_cleanse(reinterpret_cast<u8 *>(&key) + from, sizeof key - from);
    } else if (key.m_u4AlgId == KO_ASYM_SM2) {
        OPENSSL_cleanse(key.m_u1Sm2D, sizeof key.m_u1Sm2D);
    } else {
        OPENSSL_cleanse(key.m_u1EccD, sizeof key.m_u1EccD);
    }
}

u32 EnvelopRsa(const BlkAsymKeyTag *wrapKey, u32 symmAlg, const BlkAsymKeyTag *keyPair,
               const u8 *sessionKey, u32 keySize, u32 blockSize, u8 *encSymmKey, u32 *encSymmKeyLen,
               std::string &encPri)
{
    const u32 modLen = wrapKey->m_u4ModLen;
    // The lengths drive reads from the fixed arrays m_u1N and m_u1E, so they are checked before
    // use. encSymmKey must have room for modLen bytes, the size of the RSA result.
    if (modLen == 0 || modLen > sizeof wrapKey->m_u1N || wrapKey->m_u4ELen > sizeof wrapKey->m_u1E)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The encoding may take 1280 bytes; the other 256 leave room for the padding, which is added
    // in place.
    u8 der[1280 + 256];
    u32 derLen = 1280;
    u32 rv = KoDerEncodePriKey(keyPair, der, &derLen);
    u32 paddedLen = 0;
    // This first call has no output buffer and only yields the padded length. With 16-byte blocks,
    // 1190 bytes become 1200, while a full 1200 become 1216, as PKCS#5 padding adds at least one
    // byte.
    if (rv == KO_R_OK)
        rv = KoPadding(der, derLen, KO_PAD_PKCS5, blockSize, nullptr, &paddedLen);
    if (rv == KO_R_OK && paddedLen > sizeof der)
        rv = KO_R_BUFFER_TOO_SMALL;
    if (rv == KO_R_OK)
        rv = KoPadding(der, derLen, KO_PAD_PKCS5, blockSize, der, &paddedLen);
    if (rv == KO_R_OK) {
        encPri.assign(paddedLen, '\0');
        u32 outLen = paddedLen;
        rv = KoSymmEncEcb(symmAlg, sessionKey, der, paddedLen, reinterpret_cast<u8 *>(&encPri[0]),
                          &outLen);
    }
    // der holds the private key in plain form, so it is wiped before rv is looked at, on success
    // and failure alike.
    OPENSSL_cleanse(der, sizeof der);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    u8 block[512];
    u32 blockLen = modLen;
    // Widens the session key to the full modulus length, as the RSA operation takes a whole block:
    // a 16-byte key under a 256-byte modulus becomes 256 bytes.
    KO_TRY(KoPadding(sessionKey, keySize, KO_PAD_PKCS1_TYPE2, modLen, block, &blockLen));
    rv = KoRsaEnc(modLen, wrapKey->m_u1N, wrapKey->m_u1E, wrapKey->m_u4ELen, block, encSymmKey);
    OPENSSL_cleanse(block, sizeof block);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *encSymmKeyLen = modLen;
    return KO_R_OK;
}

u32 EnvelopSm2(const BlkAsymKeyTag *wrapKey, u32 symmAlg, const BlkAsymKeyTag *keyPair,
               const u8 *sessionKey, u32 keySize, u8 *encSymmKey, u32 *encSymmKeyLen,
               std::string &encPri)
{
    // The layout below has fixed 32-byte SM2 fields, so a pair of another algorithm cannot be
    // carried. EnvelopRsa has no such check, since it encodes the pair as DER.
    if (keyPair->m_u4AlgId != KO_ASYM_SM2)
        return KO_FAIL(KO_R_INVALID_ARG);
    // 96 bytes in three parts: the encrypted private value at 0, then X at 32 and Y at 64, both in
    // the clear. The private value is encrypted without padding, so its length stays 32.
    encPri.assign(96, '\0');
    u8 *out = reinterpret_cast<u8 *>(&encPri[0]);
    u32 outLen = 32;
    KO_TRY(KoSymmEncEcb(symmAlg, sessionKey, keyPair->m_u1Sm2D, 32, out, &outLen));
    memcpy(out + 32, keyPair->m_u1Sm2X, 32);
    memcpy(out + 64, keyPair->m_u1Sm2Y, 32);
    KO_TRY(KoSm2Enc(wrapKey->m_u1Sm2X, wrapKey->m_u1Sm2Y, sessionKey, keySize, encSymmKey,
                    encSymmKeyLen));
    return KO_R_OK;
}

/* The DN behind the first "CN=" value gets " enc". */
std::string EncryptionDn(const std::string &dn)
{
    const size_t cn = dn.find("CN=");
    if (cn == std::string::npos)
        return dn + " enc";
    // Searching from the CN onwards skips commas of earlier parts: "O=A,CN=Bob,C=X" becomes
    // "O=A,CN=Bob enc,C=X". With no comma behind the CN, the suffix goes at the end of the DN.
    const size_t comma = dn.find(',', cn);
    if (comma == std::string::npos)
        return dn + " enc";
    return dn.substr(0, comma) + " enc" + dn.substr(comma);
}

} // namespace

extern "C" {

// Encrypts the pair under a random session key and that key under wrapKey. On success *encPriKey
// is a new block the caller releases with KoMemFree; on failure it and its length are left unset.
u32 KoGMEnvelopData(const BlkAsymKeyTag *wrapKey, u32 symmAlg, const BlkAsymKeyTag *keyPair,
                    u8 *encSymmKey, u32 *encSymmKeyLen, u8 **encPriKey, u32 *encPriKeyLen)
{
    if (!wrapKey || !keyPair || !encSymmKey || !encSymmKeyLen || !encPriKey || !encPriKeyLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 blockSize = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(symmAlg, &blockSize, &keySize));
    u8 sessionKey[64];
    if (keySize == 0 || keySize > sizeof sessionKey)
        return KO_FAIL(KO_R_INVALID_ARG);
    std::string encPri;
    u32 rv = KoGetRand(sessionKey, keySize);
    if (rv == KO_R_OK) {
        if (wrapKey->m_u4AlgId == KO_ASYM_RSA)
            rv = EnvelopRsa(wrapKey, symmAlg, keyPair, sessionKey, keySize, blockSize, encSymmKey,
                            encSymmKeyLen, encPri);
        else if (wrapKey->m_u4AlgId == KO_ASYM_SM2)
            rv = EnvelopSm2(wrapKey, symmAlg, keyPair, sessionKey, keySize, encSymmKey,
                            encSymmKeyLen, encPri);
        else
            rv = KO_R_INVALID_ARG;
    }
    // Wiped before rv is checked, so a failed envelope leaves no session key on the stack either.
    // encPri needs no wipe: it holds ciphertext and, for SM2, the public point.
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    u8 *block = nullptr;
    KO_TRY(KoMemAlloc(&block, nullptr, static_cast<u32>(encPri.size())));
    memcpy(block, encPri.data(), encPri.size());
    *encPriKey = block;
    *encPriKeyLen = static_cast<u32>(encPri.size());
    return KO_R_OK;
}

KO_API u32 KoCtrlIssueCert(const u8 *pu1P10, u32 u4P10Len, u8 *pu1SignCert, u32 *pu4SignCertSize,
                           u8 *pu1EncSymmKey, u32 *pu4EncSymmKeySize, u8 *pu1EncPriKey,
                           u32 *pu4EncPriKeySize, u8 *pu1EncCert, u32 *pu4EncCertSize)
{
    if (!pu1P10 || !pu4SignCertSize)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkAsymKeyTag subjectKey, wrapKey;
    memset(&subjectKey, 0, sizeof subjectKey);
    memset(&wrapKey, 0, sizeof wrapKey);
    char dn[kKoDnRoom] = {0};
    u32 dnLen = sizeof dn;
    KO_TRY(KoP10ParseRequest(pu1P10, u4P10Len, &subjectKey, &wrapKey, dn, &dnLen));
    // wrapKey was zeroed before parsing, so an algorithm still 0 means the request carried no wrap
    // key. Only now is it known whether the three encryption lengths are required.
    const bool withPair = wrapKey.m_u4AlgId != 0;
    if (withPair && (!pu4EncSymmKeySize || !pu4EncPriKeySize || !pu4EncCertSize))
        return KO_FAIL(KO_R_INVALID_ARG);
    {
        // The inner block ends the local pair's life early: its destructor wipes it before the
        // first certificate is built.
        KeyPair ca;
        KO_TRY(FreshPairLike(subjectKey, &ca));
        KO_TRY(KoCaSetParam(&ca.value, kIssuerDn, sizeof kIssuerDn - 1));
    }
    // From here errors travel in rv instead of returning through KO_TRY, so that
    // ForgetCaPrivateKey below is reached. Without an encryption pair the one certificate has to
    // serve both usages.
    u32 rv = KoCertConstruct(&subjectKey, dn, static_cast<u32>(strlen(dn)),
                             withPair ? kUsageSignature : kUsageBoth, pu1SignCert, pu4SignCertSize);
    // Zero lengths tell the caller that no encryption pair was made; in this case the length
    // pointers may be null.
    if (rv == KO_R_OK && !withPair) {
        if (pu4EncSymmKeySize)
            *pu4EncSymmKeySize = 0;
        if (pu4EncPriKeySize)
            *pu4EncPriKeySize = 0;
        if (pu4EncCertSize)
            *pu4EncCertSize = 0;
    }
    if (rv == KO_R_OK && withPair) {
        // The encryption pair is its own, never the authority's.
        KeyPair enc;
        // The pair follows the subject key's algorithm, not the wrap key's, so an SM2 wrap key
        // with an RSA subject key ends in KO_R_INVALID_ARG from EnvelopSm2.
        rv = FreshPairLike(subjectKey, &enc);
        // Despite its name this buffer receives the session key already encrypted for the wrap
        // key, never the plain one.
        u8 sessionKey[512];
        u32 sessionKeyLen = sizeof sessionKey;
        u8 *encPri = nullptr;
        u32 encPriLen = 0;
        if (rv == KO_R_OK)
            rv = KoGMEnvelopData(&wrapKey, KO_SYMM_SM4, &enc.value, sessionKey, &sessionKeyLen,
                                 &encPri, &encPriLen);
        if (rv == KO_R_OK)
            rv = KoGetReturnData(sessionKey, sessionKeyLen, pu1EncSymmKey, pu4EncSymmKeySize);
        if (rv == KO_R_OK)
            rv = KoGetReturnData(encPri, encPriLen, pu1EncPriKey, pu4EncPriKeySize);
        // Runs after a failed step too; encPri is then null or a block that still has to be freed.
        KoMemFree(&encPri);
        if (rv == KO_R_OK) {
            const std::string encDn = EncryptionDn(dn);
            rv = KoCertConstruct(&enc.value, encDn.c_str(), static_cast<u32>(encDn.size()),
                                 kUsageEncryption, pu1EncCert, pu4EncCertSize);
        }
    }
    ForgetCaPrivateKey();
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

} // extern "C"
