// The GM/T 0016 key, signature and cipher blobs as OpenSSL meets them, so
// that what the interface makes is checked by an implementation not ours.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "key_oracle.h"
#include "ko/skf.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"

namespace skfe2e {

using Bytes = std::vector<u8>;

struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline Bytes Right(const u8 *field, size_t fieldSize, size_t n)
{
    return Bytes(field + fieldSize - n, field + fieldSize);
}

// X || Y of a 256-bit blob.
inline Bytes PointOf(const ECCPUBLICKEYBLOB &b)
{
    Bytes xy = Right(b.XCoordinate, 64, 32);
    const Bytes y = Right(b.YCoordinate, 64, 32);
    xy.insert(xy.end(), y.begin(), y.end());
    return xy;
}

inline PKey Sm2Key(const ECCPUBLICKEYBLOB &b)
{
    const Bytes xy = PointOf(b);
    return PKey(kotest::Sm2Public(xy.data(), xy.data() + 32));
}

inline PKey RsaKey(const RSAPUBLICKEYBLOB &b)
{
    return PKey(
        kotest::RsaPublic(b.Modulus + 256 - b.BitLen / 8, b.BitLen / 8, b.PublicExponent, 4));
}

// OpenSSL's own check of a public key (the point on the curve, the modulus).
inline bool PublicCheck(EVP_PKEY *k)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    const bool ok = c && EVP_PKEY_public_check(c) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// A new SM2 key pair of OpenSSL, its private value and its public blob.
struct Sm2Pair {
    PKey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    Bytes Private() const
    {
        BIGNUM *d = nullptr;
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
        Bytes out(32);
        BN_bn2binpad(d, out.data(), 32);
        BN_clear_free(d);
        return out;
    }
    Bytes Point() const
    {
        u8 pt[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
        return Bytes(pt + 1, pt + 65);
    }
    ECCPUBLICKEYBLOB Blob() const
    {
        ECCPUBLICKEYBLOB b;
        memset(&b, 0, sizeof b);
        b.BitLen = 256;
        const Bytes xy = Point();
        memcpy(b.XCoordinate + 32, xy.data(), 32);
        memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
        return b;
    }
    ECCPRIVATEKEYBLOB PrivateBlob() const
    {
        ECCPRIVATEKEYBLOB b;
        memset(&b, 0, sizeof b);
        b.BitLen = 256;
        const Bytes d = Private();
        memcpy(b.PrivateKey + 32, d.data(), 32);
        return b;
    }
};

// r and s as the DER SEQUENCE OpenSSL verifies, and back.
inline Bytes SigDer(const ECCSIGNATUREBLOB &s)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(s.r + 32, 32, nullptr), BN_bin2bn(s.s + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

inline ECCSIGNATUREBLOB SigBlob(const Bytes &der)
{
    ECCSIGNATUREBLOB b;
    memset(&b, 0, sizeof b);
    const u8 *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (sig) {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), b.r + 32, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), b.s + 32, 32);
        ECDSA_SIG_free(sig);
    }
    return b;
}

// SM2 over a prepared digest e (no Za added).
inline bool Sm2VerifyDigest(EVP_PKEY *k, const Bytes &e, const ECCSIGNATUREBLOB &s)
{
    const Bytes der = SigDer(s);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    const bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

inline ECCSIGNATUREBLOB Sm2SignDigest(EVP_PKEY *k, const Bytes &e)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    Bytes der;
    if (c && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, nullptr, &n, e.data(), e.size()) == 1) {
        der.resize(n);
        EVP_PKEY_sign(c, der.data(), &n, e.data(), e.size());
        der.resize(n);
    }
    EVP_PKEY_CTX_free(c);
    return SigBlob(der);
}

// SM2 over a message with Za of the identity, all in OpenSSL.
inline bool Sm2VerifyMessage(EVP_PKEY *k, const std::string &id, const Bytes &m,
                             const ECCSIGNATUREBLOB &s)
{
    const Bytes der = SigDer(s);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_CTX_set1_id(c, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, c);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, k) == 1 &&
                    EVP_DigestVerify(md, der.data(), der.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(c);
    return ok;
}

// e = SM3(Za || m), Za by the independent oracle.
inline Bytes Sm2Digest(const std::string &id, const Bytes &xy, const Bytes &m)
{
    kotest::Sm2Party party;
    Bytes in = party.Z(Bytes(id.begin(), id.end()), xy);
    in.insert(in.end(), m.begin(), m.end());
    return kotest::Sm2Party::Sm3(in);
}

inline Bytes Digest(const EVP_MD *md, const Bytes &m)
{
    Bytes out(EVP_MD_size(md));
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
    return out;
}

// The bytes inside a PKCS#1 v1.5 type-1 block of an RSA signature.
inline Bytes RsaRecover(EVP_PKEY *k, const Bytes &sig)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    Bytes out;
    if (c && EVP_PKEY_verify_recover_init(c) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_verify_recover(c, nullptr, &n, sig.data(), sig.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_verify_recover(c, out.data(), &n, sig.data(), sig.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// An ECCCIPHERBLOB of a raw SM2 ciphertext (C1 C3 C2), with the room its
// cipher needs.
class CipherBlob {
public:
    explicit CipherBlob(const Bytes &raw) : bytes_(sizeof(ECCCIPHERBLOB) + raw.size(), 0)
    {
        ECCCIPHERBLOB *b = Get();
        memcpy(b->XCoordinate + 32, raw.data(), 32);
        memcpy(b->YCoordinate + 32, raw.data() + 32, 32);
        memcpy(b->HASH, raw.data() + 64, 32);
        b->CipherLen = (ULONG)(raw.size() - 96);
        memcpy(b->Cipher, raw.data() + 96, raw.size() - 96);
    }
    explicit CipherBlob(size_t cipherLen) : bytes_(sizeof(ECCCIPHERBLOB) + cipherLen, 0) {}
    ECCCIPHERBLOB *Get() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes_.data()); }
    // Back to the raw form in OpenSSL's reading: C1 || C3 || C2.
    Bytes Raw()
    {
        const ECCCIPHERBLOB *b = Get();
        Bytes out = Right(b->XCoordinate, 64, 32);
        const Bytes y = Right(b->YCoordinate, 64, 32);
        out.insert(out.end(), y.begin(), y.end());
        out.insert(out.end(), b->HASH, b->HASH + 32);
        out.insert(out.end(), b->Cipher, b->Cipher + b->CipherLen);
        return out;
    }

private:
    Bytes bytes_;
};

// SM2 decryption by OpenSSL of a raw ciphertext (C1 C3 C2).
inline Bytes Sm2Decrypt(EVP_PKEY *k, const Bytes &raw)
{
    // OpenSSL reads SEQUENCE { x, y, hash, cipher }.
    auto integer = [](const u8 *v) {
        BIGNUM *bn = BN_bin2bn(v, 32, nullptr);
        ASN1_INTEGER *i = BN_to_ASN1_INTEGER(bn, nullptr);
        BN_free(bn);
        return i;
    };
    STACK_OF(ASN1_TYPE) *sk = sk_ASN1_TYPE_new_null();
    for (int i = 0; i < 4; ++i) {
        ASN1_TYPE *t = ASN1_TYPE_new();
        if (i < 2) {
            ASN1_TYPE_set(t, V_ASN1_INTEGER, integer(raw.data() + 32 * i));
        } else {
            ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
            if (i == 2)
                ASN1_OCTET_STRING_set(s, raw.data() + 64, 32);
            else
                ASN1_OCTET_STRING_set(s, raw.data() + 96, (int)(raw.size() - 96));
            ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        }
        sk_ASN1_TYPE_push(sk, t);
    }
    unsigned char *der = nullptr;
    const int derLen = i2d_ASN1_SEQUENCE_ANY(sk, &der);
    sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    Bytes out;
    if (c && derLen > 0 && EVP_PKEY_decrypt_init(c) == 1 &&
        EVP_PKEY_decrypt(c, nullptr, &n, der, (size_t)derLen) == 1) {
        out.resize(n);
        if (EVP_PKEY_decrypt(c, out.data(), &n, der, (size_t)derLen) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    return out;
}

} // namespace skfe2e
