// Every SM3 compression engine this CPU can run (the portable one and the
// vector ones) against the GB/T 32905 examples, the portable engine and
// libcrypto's EVP_sm3, through both the raw compression and the hash calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "../../src/crypto/hash/sm3_fast.h"
#include "crypto_test_util.h"
#include "ko/hash.h"

using namespace crypto_test;
using ko::sm3::Engine;

namespace {

struct EngineCase {
    Engine engine;
    ko::sm3::CompressFn fn;
    bool (*available)();
    const char *name;
};
bool Always() { return true; }
const EngineCase kEngines[] = {
    {Engine::Portable, ko::sm3::CompressPortable, Always, "portable"},
    {Engine::Avx2, ko::sm3::CompressAvx2, ko::sm3::HasAvx2, "avx2"},
    {Engine::Avx512, ko::sm3::CompressAvx512, ko::sm3::HasAvx512, "avx512"},
};

const u32 kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                    0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Puts the best engine back whatever a test did.
class Sm3Engines : public ::testing::Test {
protected:
    void TearDown() override { ko::sm3::SelectEngine(ko::sm3::BestEngine()); }
};

Bytes EvpSm3(const Bytes &in)
{
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr);
    return out;
}

Bytes Sm3(const Bytes &in)
{
    BlkSm3CtxTag ctx;
    mrSm3_Init(&ctx);
    mrSm3_Update(&ctx, in.data(), (u32)in.size());
    Bytes out(32);
    mrSm3_Final(&ctx, out.data());
    return out;
}

// The message fed in chunks whose sizes come from the seed (0 to 150 bytes,
// so buffered tails, whole blocks and several blocks per call all occur).
Bytes Sm3Chunked(const Bytes &in, unsigned seed)
{
    std::mt19937 g(seed);
    BlkSm3CtxTag ctx;
    mrSm3_Init(&ctx);
    size_t off = 0;
    while (off < in.size()) {
        size_t n = std::min<size_t>(g() % 151, in.size() - off);
        mrSm3_Update(&ctx, in.data() + off, (u32)n);
        off += n;
    }
    Bytes out(32);
    mrSm3_Final(&ctx, out.data());
    return out;
}

// A short message padded into one block by hand, run through `fn` alone.
std::string OneBlockDigest(ko::sm3::CompressFn fn, const std::string &msg)
{
    u8 block[64] = {0};
    memcpy(block, msg.data(), msg.size());
    block[msg.size()] = 0x80;
    const u64 bits = (u64)msg.size() * 8;
    for (int i = 0; i < 8; i++)
        block[63 - i] = (u8)(bits >> (8 * i));
    u32 v[8];
    memcpy(v, kIv, sizeof v);
    fn(v, block, 1);
    u8 digest[32];
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 4; b++)
            digest[4 * i + b] = (u8)(v[i] >> (24 - 8 * b));
    return ToHex(digest, 32);
}

} // namespace

TEST_F(Sm3Engines, StandardExamplesOnEveryEngine)
{
    const std::string abcd16 = "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd";
    for (const EngineCase &e : kEngines) {
        if (!e.available()) {
            std::printf("SM3 engine %s: not on this CPU\n", e.name);
            continue;
        }
        SCOPED_TRACE(e.name);
        EXPECT_EQ(OneBlockDigest(e.fn, "abc"),
                  "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
        // The 64-byte example takes two blocks (message, then padding): one call.
        u8 blocks[128] = {0};
        memcpy(blocks, abcd16.data(), 64);
        blocks[64] = 0x80;
        blocks[126] = 0x02; // 512 bits
        u32 v[8];
        memcpy(v, kIv, sizeof v);
        e.fn(v, blocks, 2);
        u8 digest[32];
        for (int i = 0; i < 8; i++)
            for (int b = 0; b < 4; b++)
                digest[4 * i + b] = (u8)(v[i] >> (24 - 8 * b));
        EXPECT_EQ(ToHex(digest, 32),
                  "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    }
}

// Raw compression from a random chaining value over 1 to 12 blocks in one
// call: the vector engines carry the next block's expansion across blocks and
// must stop cleanly after the last one, however many there are.
TEST_F(Sm3Engines, CompressionMatchesPortableForEveryBlockCount)
{
    unsigned seed = 11;
    for (const EngineCase &e : kEngines) {
        if (!e.available())
            continue;
        SCOPED_TRACE(e.name);
        for (size_t blocks = 1; blocks <= 12; blocks++) {
            Bytes in = RandomBytes(blocks * 64, seed++);
            Bytes iv = RandomBytes(32, seed++);
            u32 want[8], got[8];
            memcpy(want, iv.data(), 32);
            memcpy(got, iv.data(), 32);
            ko::sm3::CompressPortable(want, in.data(), blocks);
            e.fn(got, in.data(), blocks);
            EXPECT_EQ(0, memcmp(want, got, sizeof want)) << blocks;
        }
    }
}

// The vector engines read the next block ahead while the current one runs,
// out of sight of the address sanitizer: the input here ends right before an
// unreadable page, so a read past the last block faults. No blocks leaves the
// chaining value as it was.
TEST_F(Sm3Engines, NoEngineReadsPastTheLastBlock)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    u8 *map = static_cast<u8 *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(0, mprotect(map + page, page, PROT_NONE));
    const Bytes fill = RandomBytes(page, 77);
    memcpy(map, fill.data(), page);
    for (const EngineCase &e : kEngines) {
        if (!e.available())
            continue;
        SCOPED_TRACE(e.name);
        for (size_t blocks : {0u, 1u, 2u, 3u, 7u}) {
            const u8 *in = map + page - 64 * blocks;
            u32 want[8], got[8];
            memcpy(want, kIv, sizeof want);
            memcpy(got, kIv, sizeof got);
            ko::sm3::CompressPortable(want, in, blocks);
            e.fn(got, in, blocks);
            EXPECT_EQ(0, memcmp(want, got, sizeof want)) << blocks;
        }
    }
    munmap(map, 2 * page);
}

TEST_F(Sm3Engines, EveryEngineAgreesWithLibcrypto)
{
    unsigned seed = 101;
    for (const EngineCase &e : kEngines) {
        if (!ko::sm3::SelectEngine(e.engine))
            continue;
        SCOPED_TRACE(e.name);
        // Every length around the block edges up to 20 blocks, then a few
        // long ones.
        for (size_t n = 0; n <= 20 * 64 + 1; n += (n % 64 < 2 || n % 64 > 61) ? 1 : 13) {
            Bytes in = RandomBytes(n, seed++);
            EXPECT_EQ(ToHex(Sm3(in)), ToHex(EvpSm3(in))) << n;
        }
        for (size_t n : {4095u, 16384u, 16447u, 100000u}) {
            Bytes in = RandomBytes(n, seed++);
            const std::string want = ToHex(EvpSm3(in));
            EXPECT_EQ(ToHex(Sm3(in)), want) << n;
            EXPECT_EQ(ToHex(Sm3Chunked(in, seed++)), want) << n;
        }
    }
}

TEST_F(Sm3Engines, StreamingSplitsAgreeWithLibcrypto)
{
    unsigned seed = 500;
    for (const EngineCase &e : kEngines) {
        if (!ko::sm3::SelectEngine(e.engine))
            continue;
        SCOPED_TRACE(e.name);
        for (size_t n : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 500u, 1000u, 3001u}) {
            Bytes in = RandomBytes(n, seed++);
            EXPECT_EQ(ToHex(Sm3Chunked(in, seed++)), ToHex(EvpSm3(in))) << n;
        }
    }
}

TEST_F(Sm3Engines, UnavailableEngineIsRefused)
{
    for (const EngineCase &e : kEngines)
        EXPECT_EQ(ko::sm3::SelectEngine(e.engine), e.available()) << e.name;
}
