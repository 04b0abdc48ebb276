// OpenSSL as the independent side for signatures and certificates that a
// key produced: raw signatures checked over the data itself (SM2 r || s with
// Za of the user id in front, RSA PKCS#1 v1.5), and self-signed certificates
// over a key's public half.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "key_oracle.h"

namespace kotest {

// The default SM2 user id of GM/T 0009.
inline const std::string kSm2DefaultId = "1234567812345678";

// OpenSSL's verdict on a signature over the data; SM2 signatures are r || s.
inline bool VerifiesData(EVP_PKEY *key, const EVP_MD *md, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &sig, const std::string &id = kSm2DefaultId)
{
    if (!key)
        return false;
    std::vector<uint8_t> der = sig;
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (sm2) {
        if (sig.size() != 64)
            return false;
        ECDSA_SIG *s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr),
                       BN_bin2bn(sig.data() + 32, 32, nullptr));
        uint8_t *p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_DigestVerifyInit(c, &pc, md, nullptr, key);
    if (sm2)
        EVP_PKEY_CTX_set1_id(pc, id.data(), id.size());
    const int ok = EVP_DigestVerify(c, der.data(), der.size(), data.data(), data.size());
    EVP_MD_CTX_free(c);
    return ok == 1;
}

// The same for a key record (BlkAsymKeyTag or BlkPubKeyTag).
template <class KeyRecord>
inline bool VerifiesData(const KeyRecord &pub, const EVP_MD *md, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &sig, const std::string &id = kSm2DefaultId)
{
    EVP_PKEY *k = PublicKey(pub);
    const bool ok = VerifiesData(k, md, data, sig, id);
    EVP_PKEY_free(k);
    return ok;
}

// A version-3 certificate shell with a serial and an hour of validity.
inline X509 *NewCertShell(long serial)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    return x;
}

// The DER form of a certificate; empty when it cannot be encoded.
inline std::vector<uint8_t> CertDer(X509 *x)
{
    uint8_t *p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<uint8_t> der;
    if (n > 0)
        der.assign(p, p + n);
    OPENSSL_free(p);
    return der;
}

// A DER certificate over the key, signed by itself (SM3 for SM2 keys, else
// SHA-256); a public-only key makes a certificate with a bad signature, which
// is enough for storage tests. A comment of `comment` characters makes it
// as large as a test needs.
inline std::vector<uint8_t> SelfSignedCert(EVP_PKEY *key, const char *cn, long serial = 7,
                                           size_t comment = 0)
{
    X509 *x = NewCertShell(serial);
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (comment) {
        ASN1_IA5STRING *text = ASN1_IA5STRING_new();
        const std::string body(comment, 'c');
        ASN1_STRING_set(text, body.data(), (int)body.size());
        X509_add1_ext_i2d(x, NID_netscape_comment, text, 0, X509V3_ADD_DEFAULT);
        ASN1_IA5STRING_free(text);
    }
    X509_sign(x, key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256());
    const std::vector<uint8_t> der = CertDer(x);
    X509_NAME_free(name);
    X509_free(x);
    return der;
}

// A DER certificate for a public key with the given subject (components
// such as "C", "O", "OU", "CN" in the given order), signed by a throwaway
// P-256 issuer.
inline std::vector<uint8_t> IssuedCert(EVP_PKEY *subject,
                                       const std::vector<std::pair<std::string, std::string>> &dn)
{
    EVP_PKEY *issuer = EVP_EC_gen("P-256");
    X509 *x = NewCertShell(11);
    X509_NAME *name = X509_NAME_new();
    for (const auto &[type, value] : dn)
        X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                   0);
    X509_NAME *issuerName = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Bridge Test Issuer"), -1,
                               -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuerName);
    X509_set_pubkey(x, subject);
    X509_sign(x, issuer, EVP_sha256());
    const std::vector<uint8_t> der = CertDer(x);
    X509_NAME_free(name);
    X509_NAME_free(issuerName);
    X509_free(x);
    EVP_PKEY_free(issuer);
    return der;
}

} // namespace kotest
