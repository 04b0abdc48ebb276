/*
 * Wraps OpenSSL's EVP, BIGNUM and ECDSA_SIG calls behind functions that take and return plain byte
 * vectors. The RSA raw and PKCS#1 encryption calls share one helper, and both public-key builders
 * go through FromData. SM2 results leave OpenSSL as DER and are turned into fixed-width fields
 * here, because the key's protocol places values at fixed offsets. Failure shows as false, a null
 * key or an empty vector, never as an exception raised by this code, so callers have to test each
 * result.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace simkey::crypto {
namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using PCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The buffer starts at the largest digest size and is cut to what was written: 20 bytes for SHA-1,
// 32 for SM3. An empty result means failure.
Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr))
        return {};
    out.resize(n);
    return out;
}

// Reads one number out of a key as big-endian bytes, padded on the left with zeros to len. A
// missing parameter or a number too big for len gives an empty vector.
Bytes BnParam(EVP_PKEY *key, const char *name, size_t len)
{
    // OpenSSL allocates the number because bn starts out null, so it has to be freed here.
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        return {};
    Bytes out(len);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0)
        out.clear();
    BN_free(bn);
    return out;
}

// Builds a public key from the collected parameters. The builder stays the caller's to free, while
// the parameter array made from it is freed here. If a step fails, key is still null and so is the
// result.
PKey FromData(const char *type, OSSL_PARAM_BLD *bld)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    return PKey(key);
}

// Does one RSA operation with the given padding: signing for the private side, encryption for the
// public side. No digest is set on the context, so the input goes into the padding as it is,
// without a DigestInfo around it.
bool RsaOp(EVP_PKEY *key, bool priv, int padding, const Bytes &in, Bytes &out)
{
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return false;
    int ok = priv ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
    if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return false;
    size_t n = 0;
    if (priv) {
        // The first call with a null output only asks for the buffer size; the second does the
        // work and sets n to the length really written.
        if (EVP_PKEY_sign(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
            return false;
        out.resize(n);
        if (EVP_PKEY_sign(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0)
            return false;
    } else {
        if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) <= 0)
            return false;
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) <= 0)
            return false;
    }
    out.resize(n);
    return true;
}

// Minimal DER reader for the SM2 ciphertext SEQUENCE.
bool DerNext(const Bytes &b, size_t &pos, uint8_t tag, Bytes &value)
{
    // Reads one element with the expected tag at pos and moves pos past it, so repeated calls walk
    // through a SEQUENCE. On false, pos may already have moved.
    if (pos + 2 > b.size() || b[pos] != tag)
        return false;
    size_t len = b[pos + 1];
    pos += 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 04 means two bytes,
    // giving 0x0104 = 260. A count of zero (indefinite length) or above two is refused.
    if (len & 0x80) {
        size_t k = len & 0x7F;
        if (k == 0 || k > 2 || pos + k > b.size())
            return false;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = (len << 8) | b[pos++];
    }
    if (pos + len > b.size())
        return false;
    value.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
    pos += len;
    return true;
}

// Brings a DER INTEGER to exactly 32 bytes. DER puts a 00 in front when the top bit is set, making
// 33 bytes, and drops needless leading zeros, making 31 or fewer; the first is trimmed and the
// second padded. A larger number gives an empty vector.
Bytes Fixed32(const Bytes &integer)
{
    Bytes v = integer;
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    if (v.size() > 32)
        return {};
    Bytes out(32 - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

} // namespace

Bytes Sha1(const Bytes &data) { return Digest(EVP_sha1(), data); }
Bytes Sm3(const Bytes &data) { return Digest(EVP_sm3(), data); }

// An empty result for a nonzero n means the generator failed.
Bytes Random(size_t n)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        b.clear();
    return b;
}

Bytes RandomNonZero(size_t n)
{
    Bytes b = Random(n);
    for (uint8_t &v : b)
        while (v == 0)
            RAND_bytes(&v, 1);
    return b;
}

PKey LoadPrivatePem(const std::string &pem)
{
    // The BIO reads straight from the string's memory, so pem must outlive it; it is freed before
    // returning.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return PKey(key);
}

Bytes RsaModulus(EVP_PKEY *key)
{
    // The key size is the modulus length in bytes, 128 for a 1024-bit key, so leading zeros are
    // kept.
    return BnParam(key, OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(EVP_PKEY_get_size(key)));
}

PKey RsaPublicFromModulus(const Bytes &n, uint32_t e)
{
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM *be = BN_new();
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    PKey key;
    // The builder keeps pointers to the two numbers until FromData turns it into parameters, so
    // they may be freed only after that call.
    if (bn && be && bld && BN_set_word(be, e) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be))
        key = FromData("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

// Without padding the block must be as long as the modulus and, read as a number, smaller than it.
// A block that starts with 00 meets the second condition for a modulus without leading zero bytes.
bool RsaRawPrivate(EVP_PKEY *key, const Bytes &block, Bytes &out)
{
    return RsaOp(key, true, RSA_NO_PADDING, block, out);
}
bool RsaRawPublic(EVP_PKEY *key, const Bytes &block, Bytes &out)
{
    return RsaOp(key, false, RSA_NO_PADDING, block, out);
}
bool RsaPkcs1Encrypt(EVP_PKEY *pub, const Bytes &msg, Bytes &out)
{
    return RsaOp(pub, false, RSA_PKCS1_PADDING, msg, out);
}

// Takes the finished 20-byte digest, not the message. Since SHA-1 is set on the context, OpenSSL
// puts the DigestInfo in front before padding.
bool RsaSignSha1(EVP_PKEY *key, const Bytes &digest, Bytes &sig)
{
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) <= 0)
        return false;
    sig.resize(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) <= 0)
        return false;
    sig.resize(n);
    return true;
}

bool RsaVerifySha1(EVP_PKEY *pub, const Bytes &digest, const Bytes &sig)
{
    PCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    // Verification returns 1 for a match, 0 for a mismatch and a negative value for errors, so the
    // test is for exactly 1.
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

Bytes Sm2Point(EVP_PKEY *key)
{
    Bytes x = BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    Bytes y = BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (x.empty() || y.empty())
        return {};
    x.insert(x.end(), y.begin(), y.end());
    return x;
}

PKey Sm2PublicFromPoint(const Bytes &xy)
{
    if (xy.size() != 64)
        return nullptr;
    // 04 marks an uncompressed point, the form OpenSSL expects for the encoded X and Y; Sm2Point
    // returns them without this byte.
    Bytes pub{0x04};
    pub.insert(pub.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    PKey key;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()))
        key = FromData("SM2", bld);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

bool Sm2SignDigest(EVP_PKEY *key, const Bytes &e, Bytes &rs)
{
    // EVP_PKEY_sign on an SM2 key signs the given value as e: no Z is mixed in.
    PCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, e.data(), e.size()) <= 0)
        return false;
    // A DER signature varies in length, since r and s are stored without leading zeros. The buffer
    // has the maximum size, and n then holds the real length used for parsing.
    Bytes der(n);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &n, e.data(), e.size()) <= 0)
        return false;
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    if (!sig)
        return false;
    rs.assign(64, 0);
    // Each half is padded to 32 bytes, so s starts at offset 32 even when r is short.
    bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) == 32 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

bool Sm2VerifyDigest(EVP_PKEY *pub, const Bytes &e, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM *s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    // Once set0 succeeds, sig owns r and s, and freeing sig frees them too. On the failure path
    // they still belong to this function and are freed one by one.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char *der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0)
        return false;
    PCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), e.data(), e.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

bool Sm2Encrypt(EVP_PKEY *pub, const Bytes &msg, Bytes &c1c3c2)
{
    PCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) <= 0)
        return false;
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, msg.data(), msg.size()) <= 0)
        return false;
    // The size query may give an upper bound, so the buffer is cut to the real length before
    // parsing.
    der.resize(n);
    // SM2Ciphertext ::= SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING
    // }
    size_t pos = 0;
    Bytes seq, x, y, c3, c2;
    if (!DerNext(der, pos, 0x30, seq))
        return false;
    pos = 0;
    if (!DerNext(seq, pos, 0x02, x) || !DerNext(seq, pos, 0x02, y) ||
        !DerNext(seq, pos, 0x04, c3) || !DerNext(seq, pos, 0x04, c2))
        return false;
    x = Fixed32(x);
    y = Fixed32(y);
    // SM2 encryption keeps the message length, so C2 must be as long as msg, and C3 is a 32-byte
    // SM3 hash. A 20-byte message thus gives 64 + 32 + 20 = 116 bytes.
    if (x.empty() || y.empty() || c3.size() != 32 || c2.size() != msg.size())
        return false;
    c1c3c2 = x;
    c1c3c2.insert(c1c3c2.end(), y.begin(), y.end());
    c1c3c2.insert(c1c3c2.end(), c3.begin(), c3.end());
    c1c3c2.insert(c1c3c2.end(), c2.begin(), c2.end());
    return true;
}

bool Ecb(Cipher c, bool encrypt, const Bytes &key, const Bytes &in, Bytes &out)
{
    const EVP_CIPHER *cipher = c == Cipher::Sm4Ecb        ? EVP_sm4_ecb()
                               : c == Cipher::Des3Ede3Ecb ? EVP_des_ede3_ecb()
                                                          : EVP_des_ede_ecb();
    // Checked up front because OpenSSL takes only a pointer to the key and would read past a short
    // one.
    if (key.size() != KeySize(c) || in.size() % BlockSize(c) != 0)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // OpenSSL may ask for up to one block more room than the input; the vector is cut to the bytes
    // written at the end, or emptied on failure.
    out.resize(in.size() + BlockSize(c));
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

} // namespace simkey::crypto
