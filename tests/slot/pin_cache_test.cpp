// The PIN cache's cipher against OpenSSL: the key is SHA-1 over the
// configured key material and the slot id, the PIN is PKCS#5-padded and
// enciphered with two-key 3DES in ECB mode; and the expiry rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "ko/runtime.h"
#include "ko/slot_config.h"
#include "slot_pin.h"

namespace {

using Bytes = std::vector<u8>;

// The configuration blob starts with its body length as four big-endian bytes: 00 00 01 20 would
// mean 288 bytes from blob + 4 on.
Bytes KeyMaterial()
{
    const u8 *blob = g_pu1ConfigProjStd;
    const u32 len = (u32)blob[0] << 24 | (u32)blob[1] << 16 | (u32)blob[2] << 8 | blob[3];
    KoCfgUse *store = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(KoCfgInit(blob + 4, len, &store), 0u);
    Bytes m(64);
    u32 n = 64;
    EXPECT_EQ(KoCfgGetValue(store, 0x00000C01u, m.data(), &n), 0u);
    KoCfgRelease(store);
    m.resize(n);
    return m;
}

// What the cache must hold for a PIN on a slot, computed by OpenSSL.
Bytes Oracle(u32 slot, const std::string &pin)
{
    Bytes input = KeyMaterial();
    // The slot id is appended low byte first: slot 2 adds 02 00 00 00.
    for (int i = 0; i < 4; ++i)
        input.push_back(static_cast<u8>(slot >> (8 * i)));
    u8 key[SHA_DIGEST_LENGTH];
    SHA1(input.data(), input.size(), key);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(pin.size() + 16);
    int n = 0, m = 0;
    // Two-key 3DES takes the first 16 of the 20 digest bytes. Padding is on by default in EVP, so
    // a PIN of 8 bytes becomes 16.
    EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const u8 *>(pin.data()),
                      static_cast<int>(pin.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
}

struct Case {
    u32 slot;
    std::string pin;
};

TEST(PinCache, CipherMatchesOpenSSL)
{
    // The lengths 1, 8, 16 and 63 encipher to 8, 16, 24 and 64 bytes, the last just filling the
    // buffer.
    const Case cases[] = {{1, "1"},
                          {1, "12345678"},
                          {2, "12345678"},
                          {32, std::string(16, '\x9c')},
                          {7, std::string(63, 'p')}};
    ASSERT_EQ(KeyMaterial().size(), 16u);
    for (const Case &c : cases) {
        // Traces the length only, not the PIN.
        SCOPED_TRACE(c.pin.size());
        Bytes out(64);
        u32 n = 64;
        ASSERT_EQ(CachePinEncrypt(c.slot, reinterpret_cast<const u8 *>(c.pin.data()),
                                  static_cast<u32>(c.pin.size()), out.data(), &n),
                  0u);
        out.resize(n);
        EXPECT_EQ(out, Oracle(c.slot, c.pin));
        Bytes back(64);
        u32 m = 64;
        ASSERT_EQ(CachePinDecrypt(c.slot, out.data(), n, back.data(), &m), 0u);
        EXPECT_EQ(std::string(back.begin(), back.begin() + m), c.pin);
        // Another slot's key does not open it.
        m = 64;
        // A wrong key usually breaks the padding, but by chance it may not, so a success with a
        // different PIN also passes.
        const u32 other = CachePinDecrypt(c.slot + 1, out.data(), n, back.data(), &m);
        EXPECT_TRUE(other != 0 || std::string(back.begin(), back.begin() + m) != c.pin);
    }
    // Checks the oracle itself: the slot id must change the result.
    EXPECT_NE(Oracle(1, "12345678"), Oracle(2, "12345678"));
}

// A PIN of whole blocks gains a full padding block, 64 + 8 = 72, and the needed length is reported
// along with the error.
TEST(PinCache, SixtyFourBytesDoNotFitTheRecord)
{
    const Bytes pin(64, 0x31);
    u8 out[64];
    u32 n = sizeof out;
    EXPECT_EQ(CachePinEncrypt(1, pin.data(), 64, out, &n), 0xE0600005u);
    EXPECT_EQ(n, 72u);
}

TEST(PinCache, RecordsThatCannotBeOpened)
{
    BlkCachePinTag record{};
    u8 plain[64];
    u32 n = sizeof plain;
    // None of these is a nonzero multiple of 8 up to 64.
    const u32 lengths[] = {0, 7, 65, 0xFFFFFFFFu};
    for (u32 len : lengths) {
        record.u4Len = len;
        n = sizeof plain;
        EXPECT_NE(ko::slot::OpenCachedPin(1, record, plain, &n), 0u) << len;
    }
}

// An expiry of 0 means that the entry doesn't expire.
TEST(PinCache, Expiry)
{
    EXPECT_EQ(CachePinExpiryTime(0), 0u);
    EXPECT_EQ(CachePinIsExpired(0), 0);
    const u32 later = CachePinExpiryTime(100);
    EXPECT_GE(later, 100u);
    EXPECT_EQ(CachePinIsExpired(later), 0);
    // Lies before the moment at which later was computed, so the result doesn't depend on how fast
    // the test runs.
    EXPECT_EQ(CachePinIsExpired(later - 101), 1);
}

} // namespace
