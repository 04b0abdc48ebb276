// An SM2 key pair made by OpenSSL, put in an envelope as the envelope import
// takes it: its private scalar enciphered (SM4, ECB) under a session key,
// the session key SM2-enciphered under the protecting public key.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "ko/slot.h"
#include "skey_test_support.h"
#include "sm2_oracle.h"

namespace kotest {

class Sm2Envelope {
public:
    Sm2Envelope(EVP_PKEY *protect, const Bytes &sessionKey)
        : pair_(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")), key_(sessionKey)
    {
        BIGNUM *d = nullptr;
        EVP_PKEY_get_bn_param(pair_, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        priv_.resize(32);
        BN_bn2binpad(d, priv_.data(), 32);
        BN_clear_free(d);
        u8 pt[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(pair_, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
        point_.assign(pt + 1, pt + 65);
        wrapped_ = Sm2Encrypt(protect, key_);
        encPri_ = Crypt(0x400, 0, true, false, key_, {}, priv_);
    }
    ~Sm2Envelope() { EVP_PKEY_free(pair_); }
    Sm2Envelope(const Sm2Envelope &) = delete;
    Sm2Envelope &operator=(const Sm2Envelope &) = delete;

    EVP_PKEY *Pair() const { return pair_; }
    const Bytes &Private() const { return priv_; }
    const Bytes &Point() const { return point_; } // X || Y
    // The envelope record; its pointers point into this object.
    BlkEnvKeyTag Record() const
    {
        BlkEnvKeyTag env;
        std::memset(&env, 0, sizeof env);
        env.m_u4WrapAlgId = 8; // SM4, ECB
        env.m_u4KeyKind = 128;
        env.m_pu1WrappedKey = wrapped_.data();
        env.m_u4WrappedKeyLen = (u32)wrapped_.size();
        env.m_pu1EncPriKey = encPri_.data();
        env.m_u4EncPriKeyLen = (u32)encPri_.size();
        return env;
    }

private:
    EVP_PKEY *pair_;
    Bytes key_, priv_, point_, wrapped_, encPri_;
};

} // namespace kotest
