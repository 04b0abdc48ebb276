// UI block protection: key derivation, seed bytes and authentication blocks.
#include <gtest/gtest.h>

#include <ko/cipher.h>
#include <ko/hash.h>
#include <ko/uiprotect.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "../../src/crypto/asym/ui_protect_internal.h"
#include "../../src/crypto/asym/ui_protect_settings.h"

namespace {

using Bytes = std::vector<u8>;

// Checks the UI protection functions from the outside and against values rebuilt from their parts.
// A seed is turned into a 24-byte triple DES key, which must be the same on both sides, and an
// authentication block carries such data together with an enciphered record. Tests cover exact
// sizes one byte either side of the limit, damaged blocks and the age window, the last with
// explicit times instead of waiting.
Bytes Seed(u8 base)
{
    Bytes s(20);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (u8)(base + i);
    return s;
}

Bytes DeriveKey(const Bytes &seed)
{
    // Offers more room than needed, to show that the length is lowered to the 24 bytes actually
    // produced.
    Bytes key(32, 0);
    u32 len = (u32)key.size();
    EXPECT_TRUE(
        SafeCommunication::TripleDes168GenKey(seed.data(), (u32)seed.size(), key.data(), &len));
    EXPECT_EQ(len, 24u);
    key.resize(24);
    return key;
}

TEST(AsymUiProtect, KeyDerivation)
{
    // Both ends derive the same key from one seed; bytes after 16 do not count.
    Bytes s = Seed(1), t = s;
    // Index 17 lies beyond the first 16 bytes, so the key must not change.
    t[17] ^= 0xFF;
    EXPECT_EQ(DeriveKey(s), DeriveKey(t));
    EXPECT_NE(DeriveKey(Seed(1)), DeriveKey(Seed(2)));

    // The construction, recomputed from its parts.
    const KoUiProtectSettings &cfg = KoUiProtectGetSettings();
    // The hash below uses a fixed length of 13, so the configured text must have exactly that
    // length.
    EXPECT_EQ(strlen(cfg.keyText), 13u);
    u8 a[20], b[20], d[20], mix[60];
    KoHashData(KO_HASH_SHA1, s.data(), 16, a);
    KoHashData(KO_HASH_SHA1, reinterpret_cast<const u8 *>(cfg.keyText), 13, b);
    // Fills 60 bytes as 16 + 14 + 16 + 14, where b + 6 selects the last 14 bytes of the 20-byte
    // SHA-1 digest.
    memcpy(mix, a, 16), memcpy(mix + 16, b + 6, 14), memcpy(mix + 30, a, 16),
        memcpy(mix + 46, b + 6, 14);
    KoHashData(KO_HASH_SHA1, mix, 60, d);
    Bytes want(d, d + 20);
    // A SHA-1 digest is four bytes short of a 24-byte key, so bytes 12 to 15 of the seed's digest
    // complete it.
    want.insert(want.end(), a + 12, a + 16);
    EXPECT_EQ(DeriveKey(s), want);

    u8 key[24];
    // One byte too little room must fail, as must a 15-byte or null seed.
    u32 len = 23;
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(s.data(), 16, key, &len));
    len = 24;
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(s.data(), 15, key, &len));
    EXPECT_FALSE(SafeCommunication::TripleDes168GenKey(nullptr, 16, key, &len));
}

TEST(AsymUiProtect, SeedBytesNever255)
{
    // With 255 equally likely values, 8192 bytes hold about 32 of each, so a missing 0 or 254 by
    // chance is practically impossible.
    Bytes buf(8192);
    ASSERT_TRUE(SafeCommunication::GenRand(buf.data(), (u32)buf.size()));
    int seen[256] = {0};
    for (u8 v : buf)
        ++seen[v];
    EXPECT_EQ(seen[255], 0);
    EXPECT_GT(seen[254], 0);
    EXPECT_GT(seen[0], 0);
    EXPECT_FALSE(SafeCommunication::GenRand(nullptr, 4));
}

// The key derived from the seed deciphers what the other side enciphered.
TEST(AsymUiProtect, BothSidesShareTheBodyKey)
{
    Bytes seed(16, 0);
    ASSERT_TRUE(SafeCommunication::GenRand(seed.data(), 16));
    // 3104 bytes are 388 whole 8-byte blocks, so ECB needs no padding.
    Bytes body(3104);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (u8)(i * 7);
    Bytes client = DeriveKey(seed), server = DeriveKey(seed);
    Bytes enc(body.size()), dec(body.size());
    u32 len = (u32)enc.size();
    ASSERT_EQ(KoSymmEncEcb(KO_SYMM_3DES_3KEY, client.data(), body.data(), 3104, enc.data(), &len),
              0u);
    ASSERT_EQ(KoSymmDecEcb(KO_SYMM_3DES_3KEY, server.data(), enc.data(), 3104, dec.data(), &len),
              0u);
    EXPECT_EQ(dec, body);
}

TEST(AsymUiProtect, AuthenticationBlock)
{
    Bytes data(16);
    ASSERT_TRUE(SafeCommunication::GenRand(data.data(), 16));
    // A null output buffer asks only for the size: 8 + 16 + 8 + 48 = 80 for 16 bytes of data.
    u32 size = 0;
    ASSERT_TRUE(SafeCommunication::SetAuthenticationParam(data.data(), 16, nullptr, &size));
    EXPECT_EQ(size, 80u);
    Bytes block(80);
    size = 79;
    EXPECT_FALSE(SafeCommunication::SetAuthenticationParam(data.data(), 16, block.data(), &size));
    size = 80;
    ASSERT_TRUE(SafeCommunication::SetAuthenticationParam(data.data(), 16, block.data(), &size));
    // The block is a tag and length, the data at offset 8, a second tag and length at 24, then the
    // 48-byte record at 32.
    u32 tag1, n, tag2, m;
    memcpy(&tag1, block.data(), 4), memcpy(&n, block.data() + 4, 4);
    memcpy(&tag2, block.data() + 24, 4), memcpy(&m, block.data() + 28, 4);
    EXPECT_EQ(tag1, 17u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(tag2, 34u);
    EXPECT_EQ(m, 48u);
    EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 24), data);
    EXPECT_TRUE(SafeCommunication::VerifyAuthenticationParam(block.data(), 80));
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(block.data(), 79));
    EXPECT_FALSE(SafeCommunication::SetAuthenticationParam(data.data(), 15, nullptr, &size));

    // Damaged record (its marker no longer deciphers) or damaged data (another key).
    Bytes bad = block;
    // Offset 32 is the first byte of the enciphered record.
    bad[16 + 16] ^= 1;
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(bad.data(), 80));
    bad = block;
    // Offset 8 is the first data byte; the record itself stays intact.
    bad[8] ^= 1;
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(bad.data(), 80));
    // An oversized record length.
    bad = block;
    // 56 is one cipher block more than 48, and the buffer grows to 32 + 56 = 88 so that the length
    // field still agrees with it.
    u32 big = 56;
    memcpy(bad.data() + 28, &big, 4);
    bad.resize(88);
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(bad.data(), 88));
}

// Blocks older than 120 seconds, or from the future, are refused.
TEST(AsymUiProtect, AuthenticationBlockAge)
{
    Bytes data(20, 0x33);
    // Read once and used for both building and checking, so a clock tick during the loop cannot
    // shift an age across the limit.
    const time_t now = time(nullptr);
    struct Case {
        time_t madeAgo;
        // 120 and 121 pin the limit to the second; -5 makes a block stamped five seconds ahead.
        bool valid;
    } cases[] = {{0, true}, {60, true}, {120, true}, {121, false}, {3600, false}, {-5, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.madeAgo);
        // Twenty data bytes instead of sixteen make the block 84 bytes long.
        Bytes block(84);
        u32 size = 84;
        ASSERT_TRUE(
            ko_uiprotect::BuildAuthBlockAt(data.data(), 20, block.data(), &size, now - c.madeAgo));
        EXPECT_EQ(ko_uiprotect::VerifyAuthBlockAt(block.data(), 84, now), c.valid);
    }
}

} // namespace
