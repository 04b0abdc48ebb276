// Byte-string helpers and a libcrypto cipher oracle shared by the cryptography tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ko/base.h>

#include <random>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<u8>;

// Supplies byte-string conversions, test data and a cipher reference for the cryptography tests.
// Hex input is read in pairs, so a trailing odd digit is dropped, and a pair that does not start
// with a hex digit makes std::stoul throw.
inline Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string ToHex(const u8 *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first, so 0x1F becomes "1f".
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Reproducible filler from a seed.
inline Bytes RandomBytes(size_t n, unsigned seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform.
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (u8)g();
    return b;
}

// Fresh bytes from libcrypto's generator.
inline Bytes RandBytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// One-shot libcrypto cipher by EVP name, with or without PKCS#5 padding.
inline Bytes Evp(const char *name, bool encrypt, bool pad, const Bytes &key, const Bytes &iv,
                 const Bytes &in)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    // EXPECT_NE does not stop the function, so a missing cipher has to return here.
    if (c == nullptr)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(
        EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr),
        1);
    EVP_CIPHER_CTX_set_padding(ctx, pad);
    // Leaves room for the padding block that encryption may add.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
    // Writes behind the first n bytes; without padding it fails unless the input of a block mode
    // fills whole blocks.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    out.resize(n + m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

} // namespace crypto_test
