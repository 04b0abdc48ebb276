// Public keys of the key records as OpenSSL keys, so that tests check what
// the key produced with an implementation that is not ours.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ko/asym.h"
#include "sm2_oracle.h"

namespace kotest {

inline EVP_PKEY *RsaPublic(const uint8_t *n, uint32_t nLen, const uint8_t *e, uint32_t eLen)
{
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    BIGNUM *bn = BN_bin2bn(n, (int)nLen, nullptr);
    BIGNUM *be = BN_bin2bn(e, (int)eLen, nullptr);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *ps = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, ps);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(ps);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return key;
}

// RSA or SM2 public key of a key record (BlkAsymKeyTag or BlkPubKeyTag: the
// same public fields); the caller frees it.
template <class KeyRecord>
inline EVP_PKEY *PublicKey(const KeyRecord &k)
{
    if (k.m_u4AlgId == KO_ASYM_SM2)
        return Sm2Public(k.m_u1Sm2X, k.m_u1Sm2Y);
    return RsaPublic(k.m_u1N, k.m_u4ModLen, k.m_u1E, k.m_u4ELen);
}

// The key record (X, Y and the private value) of an SM2 key pair of
// OpenSSL's, for writing it to a token; zeroed when the key has no private
// half.
inline BlkAsymKeyTag Sm2KeyRecord(EVP_PKEY *key)
{
    BlkAsymKeyTag record;
    memset(&record, 0, sizeof record);
    uint8_t point[65];
    size_t n = 0;
    BIGNUM *d = nullptr;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) !=
            1 ||
        n != sizeof point || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        return record;
    record.m_u4AlgId = KO_ASYM_SM2;
    record.m_u4ModLen = 32;
    memcpy(record.m_u1Sm2X, point + 1, 32);
    memcpy(record.m_u1Sm2Y, point + 33, 32);
    BN_bn2binpad(d, record.m_u1Sm2D, 32);
    BN_free(d);
    return record;
}

// Encryption under a public key (RSA: PKCS#1 v1.5 when asked, SM2: OpenSSL's
// DER form); empty on failure.
inline std::vector<uint8_t> EvpEncrypt(EVP_PKEY *key, const std::vector<uint8_t> &data,
                                       bool rsaPkcs1)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    std::vector<uint8_t> out;
    if (c && EVP_PKEY_encrypt_init(c) == 1 &&
        (!rsaPkcs1 || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_encrypt(c, nullptr, &n, data.data(), data.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(c, out.data(), &n, data.data(), data.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// PKCS#1 v1.5 encryption under an RSA public key; empty on failure.
inline std::vector<uint8_t> RsaPkcs1Encrypt(EVP_PKEY *key, const std::vector<uint8_t> &data)
{
    return EvpEncrypt(key, data, true);
}

} // namespace kotest
