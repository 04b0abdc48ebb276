// Conversions between the key record and OpenSSL keys for the asymmetric tests.
#pragma once

#include <ko/asym.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_test_util.h"

namespace asym_test {

using crypto_test::Bytes;
using crypto_test::RandBytes;

// Converts asymmetric keys and signatures between fixed-width big-endian byte fields and OpenSSL
// objects, so the same key can be used from either form. Values written to fields are
// right-aligned and padded with leading zeros, and readers rely on that alignment. RSA keys go
// through the key record, EC keys through raw d and X||Y with L bytes per number. Functions
// returning an EVP_PKEY hand ownership to the caller, who releases it with EVP_PKEY_free.
inline Bytes Hex(const std::string &hex) { return crypto_test::FromHex(hex); }

// Fills exactly width bytes, zeros first: 65537 in a 4-byte field becomes 00 01 00 01.
inline void PutBn(const BIGNUM *bn, u8 *field, int width) { BN_bn2binpad(bn, field, width); }

inline BIGNUM *GetBnParam(const EVP_PKEY *pkey, const char *name)
{
    // Starting from null makes OpenSSL allocate the number, so the caller owns the result and must
    // free it.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    return bn;
}

// OpenSSL RSA key to the record.
inline BlkAsymKeyTag RsaRecordFromPkey(const EVP_PKEY *pkey)
{
    BlkAsymKeyTag key;
    // Clears the record first, so bytes behind a value shorter than its field are zero.
    memset(&key, 0, sizeof key);
    BIGNUM *n = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
    // The modulus length sets the other widths: a 2048-bit key gives k = 256, and 128 bytes for
    // each prime, CRT exponent and coefficient.
    int k = BN_num_bytes(n);
    key.m_u4AlgId = KO_ASYM_RSA;
    key.m_u4ModLen = (u32)k;
    // The exponent takes four bytes whatever its value, matching the width in the table below.
    key.m_u4ELen = 4;
    struct {
        const char *name;
        u8 *field;
        int width;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, key.m_u1N, k},
                 {OSSL_PKEY_PARAM_RSA_E, key.m_u1E, 4},
                 {OSSL_PKEY_PARAM_RSA_D, key.m_u1D, k},
                 {OSSL_PKEY_PARAM_RSA_FACTOR1, key.m_u1P, k / 2},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, key.m_u1Q, k / 2},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.m_u1Dp, k / 2},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.m_u1Dq, k / 2},
                 {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.m_u1QInv, k / 2}};
    for (auto &p : parts) {
        BIGNUM *bn = GetBnParam(pkey, p.name);
        PutBn(bn, p.field, p.width);
        // Most of these numbers are private, so each copy is wiped as it is freed.
        BN_clear_free(bn);
    }
    BN_free(n);
    return key;
}

// The record to an OpenSSL RSA key (private when withPrivate).
inline EVP_PKEY *PkeyFromRsaRecord(const BlkAsymKeyTag &key, bool withPrivate)
{
    int k = (int)key.m_u4ModLen;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM *> owned;
    auto push = [&](const char *name, const u8 *p, int len) {
        BIGNUM *bn = BN_bin2bn(p, len, nullptr);
        // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param runs, so
        // the numbers are collected here and freed at the end.
        owned.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, name, bn);
    };
    push(OSSL_PKEY_PARAM_RSA_N, key.m_u1N, k);
    push(OSSL_PKEY_PARAM_RSA_E, key.m_u1E, (int)key.m_u4ELen);
    if (withPrivate) {
        push(OSSL_PKEY_PARAM_RSA_D, key.m_u1D, k);
        push(OSSL_PKEY_PARAM_RSA_FACTOR1, key.m_u1P, k / 2);
        push(OSSL_PKEY_PARAM_RSA_FACTOR2, key.m_u1Q, k / 2);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.m_u1Dp, k / 2);
        push(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.m_u1Dq, k / 2);
        push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.m_u1QInv, k / 2);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // The selection must match what was pushed: a key pair with the private parts, otherwise just
    // n and e.
    EVP_PKEY_fromdata(ctx, &pkey, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : owned)
        BN_clear_free(bn);
    return pkey;
}

inline EVP_PKEY *GenOpenSslRsa(int bits)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The parameter points at bits instead of copying it, so bits must stay alive until the
    // parameters are set.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("bits", (unsigned *)&bits), OSSL_PARAM_END};
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_generate(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// One-shot EVP signature (PKCS#1 v1.5 for RSA) of a message.
inline Bytes EvpSign(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &msg)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    size_t len = 0;
    Bytes sig;
    // The first EvP_DigestSign call has no output buffer and reports the largest possible size;
    // the second signs and stores the real length.
    if (EVP_DigestSignInit(mctx, nullptr, md, nullptr, pkey) == 1 &&
        EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()) == 1) {
        sig.resize(len);
        // A DER-encoded ECDSA signature can be shorter than the reported maximum, so the buffer is
        // trimmed. Any failure yields an empty result.
        if (EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()) == 1)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(mctx);
    return sig;
}

inline bool EvpVerify(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &msg, const Bytes &sig)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    // Only a return of 1 means a match; both 0 for a mismatch and negative error codes become
    // false.
    bool ok = EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, pkey) == 1 &&
              EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    return ok;
}

inline u32 FieldLen(const char *group)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(OBJ_sn2nid(group));
    // Rounds the field size in bits up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
    u32 F = (u32)(EC_GROUP_get_degree(g) + 7) / 8;
    EC_GROUP_free(g);
    return F;
}

// An OpenSSL EC key (group by name) from X||Y and, when given, d.
inline EVP_PKEY *EcPkeyFromRaw(const char *group, const u8 *d, const u8 *XY, u32 L)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // OpenSSL's coordinates are field-sized (secp224k1: 28 bytes, not 29).
    const u32 F = FieldLen(group);
    // Builds the uncompressed point encoding, the byte 04 followed by X and Y at field width.
    Bytes pub(1 + 2 * F);
    pub[0] = 0x04;
    // Skips the L - F padding bytes before each coordinate. With L = 29 and F = 28, X is read from
    // offset 1 and Y from offset 30. L must be at least F, because the subtraction is unsigned.
    memcpy(pub.data() + 1, XY + (L - F), F);
    memcpy(pub.data() + 1 + F, XY + L + (L - F), F);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    BIGNUM *priv = nullptr;
    if (d != nullptr) {
        // The scalar is read at the full L bytes, not F, because a group order can be longer than
        // the field: that of secp224k1 needs 29 bytes.
        priv = BN_bin2bn(d, (int)L, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    // OpenSSL treats SM2 as a key type of its own, so the context name depends on the group.
    const bool sm2 = std::string(group) == "SM2";
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "EC", nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Can be freed only after the parameters were built from it; a null pointer is accepted when
    // no d was given.
    BN_clear_free(priv);
    return pkey;
}

// An OpenSSL EC key pair (group by name) and its raw d and X||Y.
inline EVP_PKEY *GenOpenSslEc(const char *group, u32 L, Bytes *d, Bytes *XY)
{
    EVP_PKEY *pkey = nullptr;
    const bool sm2 = std::string(group) == "SM2";
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "EC", nullptr);
    EVP_PKEY_keygen_init(ctx);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char *)group, 0),
        OSSL_PARAM_END};
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_generate(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM *priv = GetBnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    // Both output vectors are resized here, so whatever they held before is replaced.
    d->assign(L, 0);
    BN_bn2binpad(priv, d->data(), (int)L);
    BN_clear_free(priv);
    u8 pub[1 + 2 * 256];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    // Takes off the leading format byte and halves the rest: a 65-byte P-256 point gives F = 32.
    const u32 F = (u32)(len - 1) / 2;
    XY->assign(2 * L, 0);
    // Right-aligns each coordinate in its L-byte half, the layout EcPkeyFromRaw reads back.
    memcpy(XY->data() + (L - F), pub + 1, F);
    memcpy(XY->data() + L + (L - F), pub + 1 + F, F);
    return pkey;
}

// DER ECDSA-Sig-Value to r||s and back.
inline Bytes DerToRs(const Bytes &der, u32 L)
{
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets this separate variable.
    const u8 *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    // Starts as zeros, so input that does not parse returns 2 * L zero bytes.
    Bytes rs(2 * L);
    if (sig != nullptr) {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), (int)L);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + L, (int)L);
    }
    ECDSA_SIG_free(sig);
    return rs;
}

inline Bytes RsToDer(const u8 *rs, u32 L)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so they are released with it and not
    // separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, (int)L, nullptr), BN_bin2bn(rs + L, (int)L, nullptr));
    // A null output pointer makes i2d_ECDSA_SIG allocate the buffer, which is copied and then
    // released with OPENSSL_free.
    u8 *out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    Bytes der(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
    return der;
}

} // namespace asym_test
