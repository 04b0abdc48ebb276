// The simulated key's own cryptography, over OpenSSL's EVP and BN.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simkey {

using Bytes = std::vector<uint8_t>;

namespace crypto {

struct PKeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

enum class Cipher { Des3Ecb, Des3Ede3Ecb, Sm4Ecb };
inline size_t BlockSize(Cipher c) { return c == Cipher::Sm4Ecb ? 16 : 8; }
inline size_t KeySize(Cipher c) { return c == Cipher::Des3Ede3Ecb ? 24 : 16; }

Bytes Sha1(const Bytes &data);
Bytes Sm3(const Bytes &data);
Bytes Random(size_t n);
// Random bytes none of which is zero (PKCS#1 type 2 padding).
Bytes RandomNonZero(size_t n);

PKey LoadPrivatePem(const std::string &pem);

// RSA
Bytes RsaModulus(EVP_PKEY *key); // big-endian, key size bytes
PKey RsaPublicFromModulus(const Bytes &n, uint32_t e = 65537);
bool RsaRawPrivate(EVP_PKEY *key, const Bytes &block, Bytes &out);
bool RsaRawPublic(EVP_PKEY *key, const Bytes &block, Bytes &out);
bool RsaPkcs1Encrypt(EVP_PKEY *pub, const Bytes &msg, Bytes &out);
bool RsaSignSha1(EVP_PKEY *key, const Bytes &digest, Bytes &sig);
bool RsaVerifySha1(EVP_PKEY *pub, const Bytes &digest, const Bytes &sig);

// SM2 (points and signatures as X||Y and r||s, 32 bytes each half)
Bytes Sm2Point(EVP_PKEY *key);
PKey Sm2PublicFromPoint(const Bytes &xy);
bool Sm2SignDigest(EVP_PKEY *key, const Bytes &e, Bytes &rs);
bool Sm2VerifyDigest(EVP_PKEY *pub, const Bytes &e, const Bytes &rs);
// Ciphertext as C1 (X||Y) || C3 || C2.
bool Sm2Encrypt(EVP_PKEY *pub, const Bytes &msg, Bytes &c1c3c2);

// ECB without padding; the input must be whole blocks.
bool Ecb(Cipher c, bool encrypt, const Bytes &key, const Bytes &in, Bytes &out);

} // namespace crypto
} // namespace simkey
