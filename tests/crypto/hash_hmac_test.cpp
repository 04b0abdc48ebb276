// HMAC: RFC 2202 / RFC 4231 cases, libcrypto's EVP_MAC as an oracle for every
// hash it has (HMAC-SM3 and HMAC-SHA-3 included), and the two-call rules.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "ko/hash.h"

namespace {

using namespace crypto_test;

// Runs KoHmac twice: a null output asks for the size, then a buffer of exactly that size takes the
// MAC. The checks are EXPECT because gtest's fatal ASSERT needs a function that returns void.
Bytes OneShot(u32 id, const Bytes &key, const Bytes &data)
{
    u32 len = 0;
    EXPECT_EQ(KoHmac(id, key.data(), (u32)key.size(), data.data(), (u32)data.size(), nullptr, &len),
              0u);
    Bytes out(len);
    EXPECT_EQ(
        KoHmac(id, key.data(), (u32)key.size(), data.data(), (u32)data.size(), out.data(), &len),
        0u);
    return out;
}

// Feeds the data to a context `piece` bytes at a time. With data to feed, `piece` must not be 0,
// or the loop never advances.
Bytes WithContext(u32 id, const Bytes &key, const Bytes &data, size_t piece)
{
    BlkHmacCtxTag *ctx = nullptr;
    EXPECT_EQ(KoHmacInit(id, nullptr, key.empty() ? nullptr : key.data(), (u32)key.size(), &ctx),
              0u);
    if (ctx == nullptr)
        return {};
    // 28 bytes in pieces of 5 make five updates of 5 and a last one of 3. Empty data makes no
    // update, so Final directly follows Init.
    for (size_t off = 0; off < data.size(); off += piece) {
        size_t n = std::min(piece, data.size() - off);
        EXPECT_EQ(KoHmacUpdate(ctx, data.data() + off, (u32)n), 0u);
    }
    u32 len = 0;
    // Asking Final for the size must not finish the context, since the next call still has to give
    // the MAC of everything fed.
    EXPECT_EQ(KoHmacFinal(ctx, nullptr, &len), 0u);
    Bytes out(len);
    EXPECT_EQ(KoHmacFinal(ctx, out.data(), &len), 0u);
    KoHmacRelease(ctx);
    return out;
}

Bytes Oracle(const char *digest, const Bytes &key, const Bytes &data)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    // The end marker must close the list. A size of 0 makes libcrypto measure the digest name
    // itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)digest, 0),
        OSSL_PARAM_construct_end()};
    // 64 bytes hold the longest MAC here (SHA-512, SHA3-512); the resize cuts it to the written
    // length, 20 for SHA-1.
    Bytes out(64);
    size_t len = 0;
    // libcrypto needs a non-null key pointer even for an empty key.
    static const u8 none = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
    out.resize(len);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

struct RfcCase {
    Bytes key;
    Bytes data;
};

// Inputs of RFC 2202 (cases 1-7) and RFC 4231 (cases 1-4, 6, 7; case 5 is a
// truncated MAC). The 80- and 131-byte keys are longer than a 64-byte block.
std::vector<RfcCase> RfcCases()
{
    // The order matters: the table of published values picks its inputs by position, so a new case
    // belongs at the end, where it moves no existing index.
    return {
        {Bytes(20, 0x0b), Text("Hi There")},
        {Text("Jefe"), Text("what do ya want for nothing?")},
        {Bytes(20, 0xaa), Bytes(50, 0xdd)},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd)},
        {Bytes(16, 0x0b), Text("Hi There")},
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First")},
        {Bytes(80, 0xaa),
         Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")},
        {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First")},
        {Bytes(131, 0xaa),
         Text("This is a test using a larger than block-size key and a larger than "
              "block-size data. The key needs to be hashed before being used by the "
              "HMAC algorithm.")},
    };
}

TEST(HmacVectors, RfcPublishedValues)
{
    struct Known {
        u32 id;
        // A position in RfcCases() counted from 0, not the RFC's own case number: 4 is the 16-byte
        // key of 0x0b, 7 the first 131-byte key.
        size_t caseIndex;
        std::string mac;
    };
    const Known known[] = {
        {KO_HASH_MD5, 4, "9294727a3638bb1c13f48ef8158bfc9d"},
        {KO_HASH_MD5, 1, "750c783e6ab0b503eaa86e310a5db738"},
        {KO_HASH_SHA1, 0, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {KO_HASH_SHA1, 1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {KO_HASH_SHA256, 0, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {KO_HASH_SHA256, 1, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {KO_HASH_SHA256, 7, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {KO_HASH_SHA384, 1,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "ab21649"},
        {KO_HASH_SHA384, 7,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3f44952"},
        {KO_HASH_SHA512, 0,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {KO_HASH_SHA512, 7,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
    };
    auto cases = RfcCases();
    for (const Known &k : known) {
        SCOPED_TRACE(k.mac);
        const RfcCase &c = cases[k.caseIndex];
        EXPECT_EQ(ToHex(OneShot(k.id, c.key, c.data)), k.mac);
        // Pieces of 5 are shorter than a block, so the context has to gather them: "Hi There"
        // arrives as 5 bytes, then 3.
        EXPECT_EQ(ToHex(WithContext(k.id, c.key, c.data, 5)), k.mac);
    }
}

TEST(HmacVectors, AgreesWithLibcryptoForEveryHash)
{
    const struct {
        u32 id;
        const char *name;
    } hashes[] = {{KO_HASH_MD5, "MD5"},
                  {KO_HASH_SHA1, "SHA1"},
                  {KO_HASH_SHA256, "SHA256"},
                  {KO_HASH_SHA384, "SHA384"},
                  {KO_HASH_SHA512, "SHA512"},
                  {KO_HASH_SM3, "SM3"},
                  {KO_HASH_RIPEMD160, "RIPEMD160"},
                  {KO_HASH_SHA3_224, "SHA3-224"},
                  {KO_HASH_SHA3_256, "SHA3-256"},
                  {KO_HASH_SHA3_384, "SHA3-384"},
                  {KO_HASH_SHA3_512, "SHA3-512"}};
    auto cases = RfcCases();
    // Keys right at and just past each block size (64, 72, 104, 128, 136, 144).
    for (size_t n : {64, 65, 72, 73, 104, 105, 128, 129, 136, 137, 144, 145})
        cases.push_back({Bytes(n, (u8)n), Text("block-size boundary")});
    for (const auto &h : hashes) {
        SCOPED_TRACE(h.name);
        for (const RfcCase &c : cases) {
            std::string expect = ToHex(Oracle(h.name, c.key, c.data));
            EXPECT_EQ(ToHex(OneShot(h.id, c.key, c.data)), expect) << c.key.size();
            // 13 divides none of the block sizes but 104, so longer data crosses block edges
            // inside a piece: the fifth one covers bytes 52 to 64 and passes a 64-byte edge by
            // one.
            EXPECT_EQ(ToHex(WithContext(h.id, c.key, c.data, 13)), expect) << c.key.size();
        }
    }
}

TEST(HmacCalls, EmptyKeyAndEmptyData)
{
    // An empty key gives pads of plain 0x36 and 0x5C; the context form accepts
    // empty data, the one-shot form refuses it.
    Bytes data = Text("x");
    EXPECT_EQ(ToHex(OneShot(KO_HASH_SHA256, {}, data)), ToHex(Oracle("SHA256", {}, data)));
    EXPECT_EQ(ToHex(WithContext(KO_HASH_SM3, {}, {}, 1)), ToHex(Oracle("SM3", {}, {})));
    // Room to spare for a 32-byte MAC, so none of the refusals below can come from the buffer's
    // size.
    u32 len = 64;
    u8 out[64];
    // Each call breaks one rule: no data bytes behind a valid pointer, a null pointer with a
    // length of 1, and no place for the length.
    EXPECT_EQ(KoHmac(KO_HASH_SHA256, nullptr, 0, data.data(), 0, out, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHmac(KO_HASH_SHA256, nullptr, 0, nullptr, 1, out, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHmac(KO_HASH_SHA256, nullptr, 0, data.data(), 1, out, nullptr), KO_R_INVALID_ARG);
}

TEST(HmacCalls, TwoCallOutputs)
{
    Bytes key = Text("key"), data = Text("data");
    u8 out[64];
    u32 len = 19;
    EXPECT_EQ(KoHmac(KO_HASH_SHA1, key.data(), 3, data.data(), 4, out, &len),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 20u);

    BlkHmacCtxTag *ctx = nullptr;
    ASSERT_EQ(KoHmacInit(KO_HASH_SHA1, nullptr, key.data(), 3, &ctx), 0u);
    // A size query through the operation call feeds nothing.
    len = 0;
    // The final comparison proves this: had the query consumed its input, the later MAC would be
    // that of "datadata" and not of "data".
    ASSERT_EQ(KoHmacOperation(ctx, data.data(), 4, nullptr, &len), 0u);
    EXPECT_EQ(len, 20u);
    len = 19;
    // A Final that lacks room must leave the context open. It also raises len from 19 to 20, which
    // the next call uses as its room.
    EXPECT_EQ(KoHmacFinal(ctx, out, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 20u);
    ASSERT_EQ(KoHmacOperation(ctx, data.data(), 4, out, &len), 0u);
    EXPECT_EQ(ToHex(Bytes(out, out + 20)), ToHex(Oracle("SHA1", key, data)));
    KoHmacRelease(ctx);
    EXPECT_EQ(KoHmacRelease(nullptr), 0u);
    EXPECT_EQ(KoHmacUpdate(nullptr, data.data(), 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHmacFinal(nullptr, out, &len), KO_R_INVALID_ARG);
}

TEST(HmacCalls, NonHashingIdsLeaveNothing)
{
    Bytes key = Text("key");
    for (u32 id : {KO_HASH_MD5_SHA1, KO_HASH_VALUE, 0x80000042u}) {
        // Null at the start of each round, so a context left behind by a failing Init would show.
        BlkHmacCtxTag *ctx = nullptr;
        EXPECT_EQ(KoHmacInit(id, nullptr, key.data(), 3, &ctx), KO_R_INVALID_ARG) << id;
        EXPECT_EQ(ctx, nullptr);
        u32 len = 64;
        u8 out[64];
        // The key doubles as data; all arguments but the id are valid, so only the id can cause
        // the refusal.
        EXPECT_EQ(KoHmac(id, key.data(), 3, key.data(), 3, out, &len), KO_R_INVALID_ARG) << id;
    }
    // SM3 and an empty key are both accepted elsewhere, so the refusal is due to the missing
    // context pointer.
    EXPECT_EQ(KoHmacInit(KO_HASH_SM3, nullptr, nullptr, 0, nullptr), KO_R_INVALID_ARG);
}

} // namespace
