// SM2 with OpenSSL as the independent side of tests: a public key from its
// point, and encryption and decryption in the raw form the cards and the
// host use, X || Y || HASH || C (C1 || C3 || C2).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kotest {

inline EVP_PKEY *Sm2Public(const uint8_t *x, const uint8_t *y)
{
    std::vector<uint8_t> pt = {0x04};
    pt.insert(pt.end(), x, x + 32);
    pt.insert(pt.end(), y, y + 32);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    OSSL_PARAM *ps = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, ps);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(ps);
    OSSL_PARAM_BLD_free(b);
    return k;
}

inline std::vector<uint8_t> Sm2Encrypt(EVP_PKEY *k, const std::vector<uint8_t> &plain)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_encrypt_init(c);
    size_t n = 0;
    EVP_PKEY_encrypt(c, nullptr, &n, plain.data(), plain.size());
    std::vector<uint8_t> der(n);
    EVP_PKEY_encrypt(c, der.data(), &n, plain.data(), plain.size());
    EVP_PKEY_CTX_free(c);
    // OpenSSL gives SEQUENCE { x, y, hash, cipher }; the raw form joins them.
    const uint8_t *p = der.data();
    STACK_OF(ASN1_TYPE) *sk = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, (long)n);
    std::vector<uint8_t> out;
    for (int i = 0; i < 2; ++i) {
        BIGNUM *bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(sk, i)->value.integer, nullptr);
        uint8_t v[32];
        BN_bn2binpad(bn, v, 32);
        out.insert(out.end(), v, v + 32);
        BN_free(bn);
    }
    for (int i = 2; i < 4; ++i) {
        const ASN1_STRING *s = sk_ASN1_TYPE_value(sk, i)->value.octet_string;
        out.insert(out.end(), ASN1_STRING_get0_data(s),
                   ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    }
    sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
    return out;
}

/* OpenSSL's SEQUENCE { x, y, hash, cipher } of a raw ciphertext. */
inline std::vector<uint8_t> Sm2RawToDer(const std::vector<uint8_t> &raw)
{
    if (raw.size() < 96)
        return {};
    BIGNUM *x = BN_bin2bn(raw.data(), 32, nullptr), *y = BN_bin2bn(raw.data() + 32, 32, nullptr);
    ASN1_INTEGER *ax = BN_to_ASN1_INTEGER(x, nullptr), *ay = BN_to_ASN1_INTEGER(y, nullptr);
    ASN1_OCTET_STRING *hash = ASN1_OCTET_STRING_new(), *c = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(hash, raw.data() + 64, 32);
    ASN1_OCTET_STRING_set(c, raw.data() + 96, (int)raw.size() - 96);
    STACK_OF(ASN1_TYPE) *sk = sk_ASN1_TYPE_new_null();
    const std::pair<int, void *> parts[] = {{V_ASN1_INTEGER, ax},
                                            {V_ASN1_INTEGER, ay},
                                            {V_ASN1_OCTET_STRING, hash},
                                            {V_ASN1_OCTET_STRING, c}};
    for (const auto &[type, value] : parts) {
        ASN1_TYPE *t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, type, value);
        sk_ASN1_TYPE_push(sk, t);
    }
    uint8_t *p = nullptr;
    const int n = i2d_ASN1_SEQUENCE_ANY(sk, &p);
    std::vector<uint8_t> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
    BN_free(x);
    BN_free(y);
    return der;
}

/* The plaintext of a raw ciphertext under OpenSSL's private key; empty
 * when it does not decipher. */
inline std::vector<uint8_t> Sm2Decrypt(EVP_PKEY *k, const std::vector<uint8_t> &raw)
{
    const std::vector<uint8_t> der = Sm2RawToDer(raw);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_decrypt_init(c);
    size_t n = 0;
    EVP_PKEY_decrypt(c, nullptr, &n, der.data(), der.size());
    std::vector<uint8_t> out(n);
    const int ok = EVP_PKEY_decrypt(c, out.data(), &n, der.data(), der.size());
    EVP_PKEY_CTX_free(c);
    out.resize(ok == 1 ? n : 0);
    return out;
}

} // namespace kotest
