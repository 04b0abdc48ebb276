// The key manager's libcrypto functions bound on first use: a program linked
// as KoKeyManager is (the jumps of late_crypto.cpp, no libcrypto on the link
// line) starts without libcrypto, loads it at the first call and passes the
// arguments through, from several threads at once too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool CryptoLoaded()
{
    void *h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

std::string Sha256Hex(const std::string &text)
{
    SHA256_CTX ctx;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, text.data(), text.size());
    SHA256_Final(digest, &ctx);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// base^exp mod m through BN_mod_exp (five arguments) and BN_bn2binpad.
uint64_t BnModExp(uint64_t base, uint64_t exp, uint64_t m)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *b = BN_new(), *e = BN_new(), *n = BN_new(), *r = BN_new();
    BN_set_word(b, base);
    BN_set_word(e, exp);
    BN_set_word(n, m);
    uint64_t out = UINT64_MAX;
    if (BN_mod_exp(r, b, e, n, ctx) == 1) {
        unsigned char bytes[8];
        if (BN_bn2binpad(r, bytes, sizeof bytes) == 8) {
            out = 0;
            for (unsigned char c : bytes)
                out = out << 8 | c;
        }
    }
    BN_free(r);
    BN_free(n);
    BN_free(e);
    BN_free(b);
    BN_CTX_free(ctx);
    return out;
}

uint64_t PlainModExp(uint64_t base, uint64_t exp, uint64_t m)
{
    unsigned __int128 r = 1, b = base % m;
    for (; exp; exp >>= 1, b = b * b % m)
        if (exp & 1)
            r = r * b % m;
    return static_cast<uint64_t>(r);
}

// FIPS 180-2's examples.
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// First in the file: ctest runs each test in a process of its own, and a
// whole run keeps this order.
TEST(LateCrypto, LibcryptoLoadsAtTheFirstCall)
{
    EXPECT_FALSE(CryptoLoaded()) << "libcrypto was loaded at start";
    EXPECT_EQ(Sha256Hex("abc"), kAbc);
    EXPECT_TRUE(CryptoLoaded());
    EXPECT_EQ(Sha256Hex(""), kEmpty);
}

TEST(LateCrypto, ArgumentsReachLibcrypto)
{
    const struct {
        uint64_t base, exp, mod;
    } cases[] = {
        {3, 200, 1000003},
        {0xFFFFFFFBu, 0x123456789ull, 0xFFFFFFFFFFFFFFC5ull}, // the largest 64-bit prime
        {7, 0, 13},
        {12345, 1, 97},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BnModExp(c.base, c.exp, c.mod), PlainModExp(c.base, c.exp, c.mod))
            << c.base << "^" << c.exp << " mod " << c.mod;
}

TEST(LateCrypto, ThreadsCallingAtOnceAllGetTheFunctions)
{
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (size_t i = 0; i < good.size(); ++i)
        threads.emplace_back([&good, i] {
            good[i] = Sha256Hex("abc") == kAbc &&
                      BnModExp(3 + i, 1000 + i, 1000003) == PlainModExp(3 + i, 1000 + i, 1000003);
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < good.size(); ++i)
        EXPECT_TRUE(good[i]) << "thread " << i;
}

} // namespace
