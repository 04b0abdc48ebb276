// Hash layer: public known-answer vectors, libcrypto as an independent oracle,
// chaining-value export/import, and the id table's sizes and prefixes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "ko/hash.h"

namespace {

using namespace crypto_test;

// Asks the id table for one size and passes null for the outputs it does not need. If the call
// fails, the result stays 0.
u32 DigestLen(u32 id)
{
    u32 d = 0;
    EXPECT_EQ(KoHashGetParam(id, nullptr, nullptr, &d), 0u);
    return d;
}

// Digest through a context, fed in the given piece sizes (0 = rest).
Bytes CtxDigest(u32 id, const Bytes &msg, size_t piece = 0)
{
    // An empty message skips the loop and goes straight from init to final. That matters because
    // KoHashData returns 0 for zero length, so the context is the way to get an empty message's
    // digest.
    BlkHashCtxTag *ctx = nullptr;
    EXPECT_EQ(KoHashInit(&ctx, nullptr, id), 0u);
    size_t off = 0;
    while (off < msg.size()) {
        // The last piece is whatever remains: 4099 bytes in pieces of 7 make 585 full updates and
        // one of 4.
        size_t n = piece ? std::min(piece, msg.size() - off) : msg.size() - off;
        EXPECT_EQ(KoHashUpdate(ctx, msg.data() + off, (u32)n), 0u);
        off += n;
    }
    Bytes out(DigestLen(id));
    EXPECT_EQ(KoHashFinal(ctx, out.data()), 0u);
    KoHashRelease(ctx);
    return out;
}

// The ids that can really hash. KO_HASH_MD5_SHA1 and KO_HASH_VALUE are left out because their
// contexts refuse updates.
const u32 kHashingIds[] = {
    KO_HASH_MD5,      KO_HASH_SHA1,      KO_HASH_SHA256,    KO_HASH_SHA384,    KO_HASH_SHA512,
    KO_HASH_SM3,      KO_HASH_RIPEMD160, KO_HASH_SHA3_224,  KO_HASH_SHA3_256,  KO_HASH_SHA3_384,
    KO_HASH_SHA3_512, KO_HASH_KECCAK224, KO_HASH_KECCAK256, KO_HASH_KECCAK384, KO_HASH_KECCAK512};

// Gives libcrypto's name for an id, or null for the four Keccak ids. Callers must test for null
// and then skip the comparison or use another reference.
const char *OpensslName(u32 id)
{
    switch (id) {
    case KO_HASH_MD5:
        return "MD5";
    case KO_HASH_SHA1:
        return "SHA1";
    case KO_HASH_SHA256:
        return "SHA256";
    case KO_HASH_SHA384:
        return "SHA384";
    case KO_HASH_SHA512:
        return "SHA512";
    case KO_HASH_SM3:
        return "SM3";
    case KO_HASH_RIPEMD160:
        return "RIPEMD160";
    case KO_HASH_SHA3_224:
        return "SHA3-224";
    case KO_HASH_SHA3_256:
        return "SHA3-256";
    case KO_HASH_SHA3_384:
        return "SHA3-384";
    case KO_HASH_SHA3_512:
        return "SHA3-512";
    default:
        return nullptr;
    }
}

Bytes OpensslDigest(const char *name, const Bytes &msg)
{
    // The fetch returns null when no loaded provider offers the algorithm; the empty result tells
    // the caller so. A fetched digest is a reference of its own and has to be freed.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        return {};
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr), 1);
    EVP_MD_free(md);
    return out;
}

// The digest is hex text as ToHex prints it, and half its length serves as the expected digest
// size.
struct Vector {
    u32 id;
    std::string msg;
    std::string digest;
};

// FIPS 180-4, GB/T 32905, RFC 1321, the RIPEMD-160 authors' page, FIPS 202 and
// the Keccak team's reference values.
const Vector kVectors[] = {
    {KO_HASH_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {KO_HASH_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {KO_HASH_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {KO_HASH_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {KO_HASH_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {KO_HASH_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {KO_HASH_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {KO_HASH_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {KO_HASH_SM3, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {KO_HASH_SM3, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {KO_HASH_RIPEMD160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {KO_HASH_RIPEMD160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {KO_HASH_RIPEMD160, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {KO_HASH_SHA3_224, "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    {KO_HASH_SHA3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {KO_HASH_SHA3_384, "abc",
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376"
     "d25"},
    {KO_HASH_SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39"
     "340"
     "57340b4cf408d5a56592f8274eec53f0"},
    {KO_HASH_KECCAK224, "", "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
    {KO_HASH_KECCAK256, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
    {KO_HASH_KECCAK384, "",
     "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b51591195"
     "7ff"},
    {KO_HASH_KECCAK512, "",
     "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe0671"
     "3b4"
     "35f091ef2769fb160cdab33d3670680e"},
    {KO_HASH_KECCAK256, "abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
};

TEST(HashVectors, PublicKnownAnswers)
{
    for (const auto &v : kVectors) {
        SCOPED_TRACE(std::to_string(v.id) + " \"" + v.msg + "\"");
        Bytes msg = Text(v.msg);
        EXPECT_EQ(ToHex(CtxDigest(v.id, msg)), v.digest);
        // One byte at a time sends the message through the context's handling of partial blocks,
        // which a single update may pass by.
        EXPECT_EQ(ToHex(CtxDigest(v.id, msg, 1)), v.digest);
        // Empty messages are skipped here because the one-call form returns 0 for them instead of
        // a digest.
        if (!msg.empty()) {
            Bytes out(64);
            // KoHashData returns the digest length, not a status code: 40 hex characters for SHA-1
            // mean a return of 20.
            EXPECT_EQ(KoHashData(v.id, msg.data(), (u32)msg.size(), out.data()),
                      v.digest.size() / 2);
            EXPECT_EQ(ToHex(out.data(), v.digest.size() / 2), v.digest);
        }
    }
}

TEST(HashVectors, MillionA)
{
    // FIPS 180-4 / GB/T-style long message: 1,000,000 bytes of 'a' in uneven pieces.
    Bytes msg(1000000, 'a');
    // 997 is odd and so shares no factor with a 64-byte block, which makes the piece ends drift
    // through all offsets of the block. The million bytes are 1003 full pieces and a last one of
    // 9.
    EXPECT_EQ(ToHex(CtxDigest(KO_HASH_SHA1, msg, 997)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(ToHex(CtxDigest(KO_HASH_RIPEMD160, msg, 997)),
              "52783243c1697bdbe16d37f97f68f08325dc1528");
    EXPECT_EQ(ToHex(CtxDigest(KO_HASH_SHA3_256, msg, 997)),
              "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1");
}

// Every length around the block and padding boundaries, one pass and piecewise.
TEST(HashVectors, AgreesWithLibcrypto)
{
    for (u32 id : kHashingIds) {
        const char *name = OpensslName(id);
        if (name == nullptr)
            continue;
        SCOPED_TRACE(name);
        // For 64-byte blocks 55 is the last length whose padding still fits, as 55 + 1 + 8 = 64;
        // for 128-byte blocks it is 111, as 111 + 1 + 16 = 128. The groups around 72, 104, 136 and
        // 144 surround the rates of the SHA-3 sizes.
        for (size_t len :
             {0,   1,   3,   55,  56,  63,  64,  65,  71,  72,  73,  103, 104,  105,
              111, 112, 127, 128, 129, 135, 136, 137, 143, 144, 145, 200, 1000, 4099}) {
            // Seeding with the length keeps the message the same from run to run.
            Bytes msg = RandomBytes(len, (unsigned)len);
            Bytes expect = OpensslDigest(name, msg);
            // An algorithm that libcrypto cannot supply stops the test here, instead of passing an
            // empty reference on to the comparison.
            ASSERT_FALSE(expect.empty());
            EXPECT_EQ(ToHex(CtxDigest(id, msg)), ToHex(expect)) << len;
            // 7 divides none of the block sizes, so updates straddle block ends.
            EXPECT_EQ(ToHex(CtxDigest(id, msg, 7)), ToHex(expect)) << len;
        }
    }
}

TEST(HashVectors, KeccakPaddingByte)
{
    Bytes abc = Text("abc");
    // Both ids share permutation and rate and differ in the padding byte, 01 for Keccak and 06 for
    // SHA-3.
    EXPECT_NE(ToHex(CtxDigest(KO_HASH_KECCAK256, abc)), ToHex(CtxDigest(KO_HASH_SHA3_256, abc)));
    // A Keccak-256 message of rate - 1 bytes is closed by the single byte 0x81
    // at byte 135. The same permutation input is reached from a SHA3-256
    // context at count 135 whose imported state holds 0x81 ^ 0x86 there, since
    // its own padding then adds the single byte 0x86.
    Bytes zeros(135, 0);
    Bytes keccak(32);
    // Absorbing zeros into a zero state changes nothing, so just before the permutation the Keccak
    // state is zero except for the 81 at byte 135.
    ASSERT_EQ(KoHashData(KO_HASH_KECCAK256, zeros.data(), 135, keccak.data()), 32u);
    Bytes state(200, 0);
    // The stored value is 07. Final then XORs in 86, and 07 ^ 86 = 81, the byte the Keccak padding
    // leaves there.
    state[135] = 0x81 ^ 0x86;
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_SHA3_256), 0u);
    // Count 135 leaves one free byte in the 136-byte rate, so the first and last padding bits fall
    // together in it.
    ASSERT_EQ(KoHashSetMidValue(ctx, state.data(), 135), 0u);
    Bytes viaSha3(32);
    ASSERT_EQ(KoHashFinal(ctx, viaSha3.data()), 0u);
    KoHashRelease(ctx);
    EXPECT_EQ(ToHex(viaSha3), ToHex(keccak));
}

TEST(HashTable, SizesAndPrefixes)
{
    // The oid column is the length of the DigestInfo prefix, with 0 for ids that have none.
    struct Row {
        u32 id, block, state, digest, oid;
    };
    // State and digest sizes differ where the output is a cut of the state: SHA-384 keeps 64 bytes
    // and gives 48, and the sponges keep 200 whatever they output.
    const Row rows[] = {
        {KO_HASH_MD5, 64, 16, 16, 18},        {KO_HASH_SHA1, 64, 20, 20, 15},
        {KO_HASH_SHA256, 64, 32, 32, 19},     {KO_HASH_SHA384, 128, 64, 48, 19},
        {KO_HASH_SHA512, 128, 64, 64, 19},    {KO_HASH_SM3, 64, 32, 32, 18},
        {KO_HASH_MD5_SHA1, 64, 36, 36, 0},    {KO_HASH_RIPEMD160, 64, 20, 20, 0},
        {KO_HASH_SHA3_224, 144, 200, 28, 19}, {KO_HASH_SHA3_256, 136, 200, 32, 19},
        {KO_HASH_SHA3_384, 104, 200, 48, 19}, {KO_HASH_SHA3_512, 72, 200, 64, 19},
        {KO_HASH_KECCAK224, 144, 200, 28, 0}, {KO_HASH_KECCAK256, 136, 200, 32, 0},
        {KO_HASH_KECCAK384, 104, 200, 48, 0}, {KO_HASH_KECCAK512, 72, 200, 64, 0},
        {KO_HASH_VALUE, 64, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        // Starting from 1 shows that the zeros expected for KO_HASH_VALUE were really written.
        u32 b = 1, s = 1, d = 1;
        ASSERT_EQ(KoHashGetParam(r.id, &b, &s, &d), 0u);
        EXPECT_EQ(b, r.block);
        EXPECT_EQ(s, r.state);
        EXPECT_EQ(d, r.digest);
        u8 prefix[KO_HASH_MAX_OID_LEN];
        // A null buffer asks for the length alone; the second call fills in the prefix and returns
        // the same length.
        ASSERT_EQ(KoHashGetOid(r.id, nullptr), r.oid);
        ASSERT_EQ(KoHashGetOid(r.id, prefix), r.oid);
        if (r.oid != 0) {
            // DER lengths of the whole DigestInfo: SEQUENCE covers prefix and digest.
            EXPECT_EQ(prefix[0], 0x30);
            // The outer length leaves out its own two header bytes: for SHA-256 it is 19 - 2 + 32
            // = 49, or 0x31. The largest case, 81, still fits the one-byte form.
            EXPECT_EQ(prefix[1], r.oid - 2 + r.digest);
            // The prefix ends with the OCTET STRING header, so that appending the digest completes
            // the structure.
            EXPECT_EQ(prefix[r.oid - 2], 0x04);
            EXPECT_EQ(prefix[r.oid - 1], r.digest);
        }
    }
    EXPECT_EQ(ToHex(FromHex("3031300d060960864801650304020105000420")), [] {
        u8 p[19];
        KoHashGetOid(KO_HASH_SHA256, p);
        return ToHex(p, 19);
    }());
    u8 sm3[18];
    ASSERT_EQ(KoHashGetOid(KO_HASH_SM3, sm3), 18u);
    EXPECT_EQ(ToHex(sm3, 18), "3030300c06082a811ccf550183110500"
                              "0420");
    EXPECT_EQ(KoHashGetParam(0x80000011, nullptr, nullptr, nullptr), KO_R_INVALID_ARG);
    // An unknown id gives 0 just like a known id without a prefix, so this return value cannot
    // tell the two apart; KoHashGetParam can.
    EXPECT_EQ(KoHashGetOid(0x12345678, nullptr), 0u);
}

TEST(HashCalls, ArgumentRules)
{
    u8 out[64];
    const u8 data[4] = {1, 2, 3, 4};
    // The one-call form has no separate error code: zero length, null data and ids that do not
    // hash all return 0.
    EXPECT_EQ(KoHashData(KO_HASH_SHA256, data, 0, out), 0u);
    EXPECT_EQ(KoHashData(KO_HASH_SHA256, nullptr, 4, out), 0u);
    EXPECT_EQ(KoHashData(KO_HASH_MD5_SHA1, data, 4, out), 0u);
    EXPECT_EQ(KoHashData(KO_HASH_VALUE, data, 4, out), 0u);
    EXPECT_EQ(KoHashInit(nullptr, nullptr, KO_HASH_SM3), KO_R_INVALID_ARG);

    BlkHashCtxTag *ctx = nullptr;
    EXPECT_EQ(KoHashInit(&ctx, nullptr, 0x80000000), KO_R_INVALID_ARG);
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_SM3), 0u);
    // Null data is refused even with length 0, while a valid pointer with length 0 is accepted and
    // changes nothing.
    EXPECT_EQ(KoHashUpdate(ctx, nullptr, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHashUpdate(ctx, data, 0), 0u);
    u32 id = 0;
    EXPECT_EQ(KoHashGetAlgId(ctx, &id), 0u);
    EXPECT_EQ(id, KO_HASH_SM3);
    // The refused call leaves the context usable, as the following final still yields the digest
    // of the empty message.
    EXPECT_EQ(KoHashFinal(ctx, nullptr), KO_R_INVALID_ARG);
    // Digest of the empty message needs the context form.
    ASSERT_EQ(KoHashFinal(ctx, out), 0u);
    EXPECT_EQ(ToHex(out, 32), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
    EXPECT_EQ(KoHashRelease(ctx), 0u);
    EXPECT_EQ(KoHashRelease(nullptr), KO_R_INVALID_ARG);

    // MD5 || SHA-1 only carries sizes.
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_MD5_SHA1), 0u);
    u32 b = 0, s = 0, d = 0;
    EXPECT_EQ(KoHashGetInfo(ctx, &b, &s, &d), 0u);
    // 36 is the 16 bytes of MD5 plus the 20 of SHA-1.
    EXPECT_EQ(d, 36u);
    // A context of this id can be created and queried, but feeding, finishing, export and import
    // are refused.
    EXPECT_EQ(KoHashUpdate(ctx, data, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHashFinal(ctx, out), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHashGetMidValue(ctx, out, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHashSetMidValue(ctx, out, 64), KO_R_INVALID_ARG);
    KoHashRelease(ctx);
    // With a starting value the refusal comes at init already, as this id has no chaining value to
    // set.
    EXPECT_EQ(KoHashInit(&ctx, out, KO_HASH_MD5_SHA1), KO_R_INVALID_ARG);
}

// A digest split through an exported and re-imported chaining value equals the
// one-pass digest, for every hashing id.
TEST(HashMidValue, SplitEqualsOnePass)
{
    for (u32 id : kHashingIds) {
        SCOPED_TRACE(id);
        u32 block = 0, state = 0, dlen = 0;
        ASSERT_EQ(KoHashGetParam(id, &block, &state, &dlen), 0u);
        // Three blocks and 17 bytes leave data after either cut: with 64-byte blocks the message
        // has 209 bytes and the cuts fall at 64 and 128.
        Bytes msg = RandomBytes(block * 3 + 17, id);
        Bytes whole = CtxDigest(id, msg);

        // The cuts lie on block ends because, apart from the sponges, an import takes no other
        // count.
        for (u32 cut : {block, 2 * block}) {
            BlkHashCtxTag *a = nullptr, *b = nullptr;
            ASSERT_EQ(KoHashInit(&a, nullptr, id), 0u);
            ASSERT_EQ(KoHashUpdate(a, msg.data(), cut), 0u);
            Bytes mid(state);
            u32 count = 0;
            ASSERT_EQ(KoHashGetMidValue(a, mid.data(), &count), 0u);
            // The count travels with the value. The MD5, SHA and SM3 families put the message
            // length into their padding, so a continued digest needs it to come out right.
            EXPECT_EQ(count, cut);
            // The exporting context goes on unharmed.
            ASSERT_EQ(KoHashUpdate(a, msg.data() + cut, (u32)msg.size() - cut), 0u);
            Bytes outA(dlen);
            ASSERT_EQ(KoHashFinal(a, outA.data()), 0u);
            EXPECT_EQ(ToHex(outA), ToHex(whole));

            ASSERT_EQ(KoHashInit(&b, nullptr, id), 0u);
            ASSERT_EQ(KoHashUpdate(b, msg.data(), 5), 0u); // replaced by the import
            // The import replaces both state and position; were the five stray bytes still
            // pending, they would shift what follows and change the digest.
            ASSERT_EQ(KoHashSetMidValue(b, mid.data(), count), 0u);
            ASSERT_EQ(KoHashUpdate(b, msg.data() + cut, (u32)msg.size() - cut), 0u);
            Bytes outB(dlen);
            ASSERT_EQ(KoHashFinal(b, outB.data()), 0u);
            EXPECT_EQ(ToHex(outB), ToHex(whole));
            KoHashRelease(a);
            KoHashRelease(b);
        }
    }
}

TEST(HashMidValue, KnownChainingValuesAndStartValue)
{
    // SHA-256 and SM3 mid values after no data are the standards' initial values.
    BlkHashCtxTag *ctx = nullptr;
    // Large enough for the 200-byte sponge state, and also used for the digests below.
    u8 mid[200];
    // A non-zero start shows that the export wrote the 0.
    u32 count = 99;
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_SHA256), 0u);
    ASSERT_EQ(KoHashGetMidValue(ctx, mid, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ToHex(mid, 32), "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
    KoHashRelease(ctx);
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_SM3), 0u);
    // For the hashing ids the count output is optional and may be null.
    ASSERT_EQ(KoHashGetMidValue(ctx, mid, nullptr), 0u);
    EXPECT_EQ(ToHex(mid, 32), "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e");
    KoHashRelease(ctx);
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_MD5), 0u);
    ASSERT_EQ(KoHashGetMidValue(ctx, mid, nullptr), 0u);
    // MD5 stores its words little-endian, so the first word 67452301 appears as 01 23 45 67;
    // SHA-256 and SM3 above are big-endian.
    EXPECT_EQ(ToHex(mid, 16), "0123456789abcdeffedcba9876543210");
    KoHashRelease(ctx);

    // A context started from the SHA-256 initial value with count 0 is a fresh one.
    Bytes iv = FromHex("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
    ASSERT_EQ(KoHashInit(&ctx, iv.data(), KO_HASH_SHA256), 0u);
    ASSERT_EQ(KoHashUpdate(ctx, (const u8 *)"abc", 3), 0u);
    ASSERT_EQ(KoHashFinal(ctx, mid), 0u);
    EXPECT_EQ(ToHex(mid, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    KoHashRelease(ctx);
    // A SHA-3 context started from a state keeps its id's rate and domain.
    Bytes zero(200, 0);
    // The all-zero state is where a sponge starts, so the result has to be the ordinary SHA3-384
    // digest of abc.
    ASSERT_EQ(KoHashInit(&ctx, zero.data(), KO_HASH_SHA3_384), 0u);
    ASSERT_EQ(KoHashUpdate(ctx, (const u8 *)"abc", 3), 0u);
    ASSERT_EQ(KoHashFinal(ctx, mid), 0u);
    EXPECT_EQ(ToHex(mid, 48), "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d8"
                              "8cea927ac7f539f1edf228376d25");
    KoHashRelease(ctx);
}

// A chaining value covers whole blocks; what happens to the bytes of an
// unfinished block at an export depends on the family. MD5, SHA-1, SHA-2 and
// RIPEMD-160 count them and go on as if they had been zeros, SM3 counts only
// whole blocks and drops them, the sponge carries them in its state. The
// continued digests are checked against libcrypto over the message each rule
// describes.
TEST(HashMidValue, PendingBytesAtExport)
{
    // Names what becomes of the bytes beyond the last whole block when a value is exported and the
    // same context goes on.
    enum Rule { kZeroed, kDropped, kKept };
    const struct {
        u32 id;
        Rule rule;
    } cases[] = {
        {KO_HASH_MD5, kZeroed},     {KO_HASH_SHA1, kZeroed},    {KO_HASH_SHA256, kZeroed},
        {KO_HASH_SHA384, kZeroed},  {KO_HASH_SHA512, kZeroed},  {KO_HASH_RIPEMD160, kZeroed},
        {KO_HASH_SM3, kDropped},    {KO_HASH_SHA3_224, kKept},  {KO_HASH_SHA3_256, kKept},
        {KO_HASH_SHA3_384, kKept},  {KO_HASH_SHA3_512, kKept},  {KO_HASH_KECCAK224, kKept},
        {KO_HASH_KECCAK256, kKept}, {KO_HASH_KECCAK384, kKept}, {KO_HASH_KECCAK512, kKept},
    };
    // 70 bytes make one 64-byte block with 6 pending, no whole 128-byte block, and less than the
    // smallest sponge rate of 72. So each case has pending bytes at the export.
    const u32 fed = 70;
    Bytes msg = RandomBytes(150, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        u32 block = 0, state = 0, dlen = 0;
        ASSERT_EQ(KoHashGetParam(c.id, &block, &state, &dlen), 0u);
        // Integer division rounds down to whole blocks: 70 / 64 * 64 = 64, and 70 / 128 * 128 = 0.
        const u32 whole = fed / block * block;

        BlkHashCtxTag *ctx = nullptr;
        ASSERT_EQ(KoHashInit(&ctx, nullptr, c.id), 0u);
        ASSERT_EQ(KoHashUpdate(ctx, msg.data(), fed), 0u);
        Bytes mid(state);
        u32 count = 12345;
        ASSERT_EQ(KoHashGetMidValue(ctx, mid.data(), &count), 0u);
        // SM3 reports 64 here, the others the full 70.
        EXPECT_EQ(count, c.rule == kDropped ? whole : fed);

        // The value is that of the whole blocks alone (the sponge's state
        // holds every byte).
        BlkHashCtxTag *ref = nullptr;
        ASSERT_EQ(KoHashInit(&ref, nullptr, c.id), 0u);
        // The reference is fed only what the exported value is meant to cover. For SHA-384 and
        // SHA-512 that is nothing, so their value must equal the starting one.
        const u32 refLen = c.rule == kKept ? fed : whole;
        if (refLen) {
            ASSERT_EQ(KoHashUpdate(ref, msg.data(), refLen), 0u);
        }
        Bytes refMid(state);
        ASSERT_EQ(KoHashGetMidValue(ref, refMid.data(), nullptr), 0u);
        EXPECT_EQ(ToHex(mid), ToHex(refMid));
        KoHashRelease(ref);

        // Goes on in the exporting context with the remaining 150 - 70 = 80 bytes, which shows
        // what the export did to the pending ones.
        ASSERT_EQ(KoHashUpdate(ctx, msg.data() + fed, 80), 0u);
        Bytes out(dlen);
        ASSERT_EQ(KoHashFinal(ctx, out.data()), 0u);
        KoHashRelease(ctx);

        // Builds the message the final digest should stand for. SHA-256 gets 64 bytes, 6 zeros and
        // the last 80; SM3 gets 64 and 80, in total 144; a sponge gets all 150 unchanged.
        Bytes described(msg.begin(), msg.begin() + whole);
        if (c.rule == kZeroed)
            described.resize(fed, 0);
        if (c.rule == kKept)
            described.assign(msg.begin(), msg.begin() + fed);
        described.insert(described.end(), msg.begin() + fed, msg.end());
        // An empty reference covers both an id without a libcrypto name and a digest libcrypto
        // cannot fetch; the library's own uninterrupted digest then takes its place.
        Bytes expect = OpensslName(c.id) ? OpensslDigest(OpensslName(c.id), described) : Bytes();
        if (expect.empty())
            expect = CtxDigest(c.id, described); // Keccak: not in libcrypto
        EXPECT_EQ(ToHex(out), ToHex(expect));

        // An import that ends inside a block describes bytes the value does
        // not carry and is refused; the sponge takes any count.
        BlkHashCtxTag *b = nullptr;
        ASSERT_EQ(KoHashInit(&b, nullptr, c.id), 0u);
        // 70 is a multiple of neither 64 nor 128, so the block hashes refuse it as a count.
        EXPECT_EQ(KoHashSetMidValue(b, mid.data(), fed), c.rule == kKept ? 0u : KO_R_TOO_SMALL);
        KoHashRelease(b);
    }
}

TEST(HashMidValue, CallerGivenValue)
{
    BlkHashCtxTag *ctx = nullptr;
    // For this id the initial value is not used: the digest size is still 0 afterwards, and the
    // value arrives through KoHashSetMidValue.
    ASSERT_EQ(KoHashInit(&ctx, (const u8 *)"ignored", KO_HASH_VALUE), 0u);
    u32 b = 0, s = 1, d = 1;
    ASSERT_EQ(KoHashGetInfo(ctx, &b, &s, &d), 0u);
    EXPECT_EQ(b, 64u);
    EXPECT_EQ(d, 0u);
    Bytes value = RandomBytes(717, 3);
    // Here the last argument is the length of the value, not a count of hashed bytes. 716 is the
    // longest accepted, and one more is refused.
    EXPECT_EQ(KoHashSetMidValue(ctx, value.data(), 717), KO_R_TOO_SMALL);
    ASSERT_EQ(KoHashSetMidValue(ctx, value.data(), 716), 0u);
    ASSERT_EQ(KoHashGetInfo(ctx, nullptr, &s, &d), 0u);
    // Storing the value sets both the state and the digest size to its length.
    EXPECT_EQ(s, 716u);
    EXPECT_EQ(d, 716u);
    Bytes out(716);
    u32 len = 100;
    // The length goes in as capacity and comes back as the size needed, so a caller can enlarge
    // the buffer and call again.
    EXPECT_EQ(KoHashGetMidValue(ctx, out.data(), &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 716u);
    // The length pointer is required for this id, since the value's size is not fixed by the
    // table.
    EXPECT_EQ(KoHashGetMidValue(ctx, out.data(), nullptr), KO_R_INVALID_ARG);
    len = 716;
    ASSERT_EQ(KoHashGetMidValue(ctx, out.data(), &len), 0u);
    EXPECT_EQ(Bytes(value.begin(), value.begin() + 716), out);
    u8 digest[64];
    // The context just carries a finished value, so feeding and finishing are refused even after
    // one has been set.
    EXPECT_EQ(KoHashUpdate(ctx, value.data(), 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHashFinal(ctx, digest), KO_R_INVALID_ARG);
    KoHashRelease(ctx);
}

} // namespace
