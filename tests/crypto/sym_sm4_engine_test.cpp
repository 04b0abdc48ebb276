// Every SM4 engine this CPU can run (the portable one and the parallel GFNI
// ones) against the GB/T 32907 example and libcrypto, over block counts that
// cover whole groups, one group plus a remainder and the remainder alone, in
// place and apart.
#include <gtest/gtest.h>

#include <vector>

#include "../../src/crypto/sym/sm4_fast.h"
#include "crypto_test_util.h"
#include "ko/cipher.h"

using namespace crypto_test;
using ko::sm4::Engine;

namespace {

struct EngineCase {
    Engine engine;
    const char *name;
};
const EngineCase kEngines[] = {
    {Engine::Portable, "portable"},
    {Engine::GfniAvx2, "gfni-avx2"},
    {Engine::GfniAvx512, "gfni-avx512"},
};

// Puts the best engine back whatever a test did.
class Sm4Engines : public ::testing::Test {
protected:
    void TearDown() override { ko::sm4::SelectEngine(ko::sm4::BestEngine()); }
};

Bytes Sm4(const Bytes &key, const Bytes &iv, const Bytes &in, bool cbc, bool decrypt)
{
    Bytes out(in.size());
    u64 n = 0;
    EXPECT_EQ(mrSM4EncDec(key.data(), iv.empty() ? nullptr : iv.data(), in.data(), (u32)in.size(),
                          out.data(), &n, cbc, decrypt),
              1u);
    EXPECT_EQ(n, in.size());
    return out;
}

Bytes Sm4InPlace(const Bytes &key, const Bytes &iv, Bytes buf, bool cbc, bool decrypt)
{
    u64 n = 0;
    EXPECT_EQ(mrSM4EncDec(key.data(), iv.data(), buf.data(), (u32)buf.size(), buf.data(), &n, cbc,
                          decrypt),
              1u);
    return buf;
}

} // namespace

TEST_F(Sm4Engines, StandardExampleOnEveryEngine)
{
    const Bytes k = FromHex("0123456789abcdeffedcba9876543210");
    for (const EngineCase &e : kEngines) {
        if (!ko::sm4::SelectEngine(e.engine)) {
            std::printf("SM4 engine %s: not on this CPU\n", e.name);
            continue;
        }
        SCOPED_TRACE(e.name);
        // The example block repeated, so every lane of a wide engine sees it.
        for (size_t blocks : {1u, 17u, 40u}) {
            Bytes pt, ct;
            for (size_t i = 0; i < blocks; i++) {
                pt.insert(pt.end(), k.begin(), k.end());
                Bytes c = FromHex("681edf34d206965e86b3e94f536e4246");
                ct.insert(ct.end(), c.begin(), c.end());
            }
            EXPECT_EQ(ToHex(Sm4(k, {}, pt, false, false)), ToHex(ct)) << blocks;
            EXPECT_EQ(ToHex(Sm4(k, {}, ct, false, true)), ToHex(pt)) << blocks;
        }
    }
}

TEST_F(Sm4Engines, EveryEngineAgreesWithLibcrypto)
{
    unsigned seed = 7;
    for (const EngineCase &e : kEngines) {
        if (!ko::sm4::SelectEngine(e.engine))
            continue;
        SCOPED_TRACE(e.name);
        // Every count up to 20 (the padded and whole passes of each engine,
        // the four-block groups and their remainders), then larger groups.
        std::vector<size_t> counts;
        for (size_t n = 1; n <= 20; n++)
            counts.push_back(n);
        for (size_t n : {31u, 32u, 33u, 63u, 64u, 65u, 100u})
            counts.push_back(n);
        for (size_t blocks : counts) {
            Bytes key = RandomBytes(16, seed++), iv = RandomBytes(16, seed++);
            Bytes pt = RandomBytes(blocks * 16, seed++);
            Bytes ecb = Evp("SM4-ECB", true, false, key, {}, pt);
            Bytes cbc = Evp("SM4-CBC", true, false, key, iv, pt);
            EXPECT_EQ(ToHex(Sm4(key, {}, pt, false, false)), ToHex(ecb)) << blocks;
            EXPECT_EQ(ToHex(Sm4(key, {}, ecb, false, true)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(Sm4(key, iv, pt, true, false)), ToHex(cbc)) << blocks;
            EXPECT_EQ(ToHex(Sm4(key, iv, cbc, true, true)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(Sm4InPlace(key, iv, cbc, true, true)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(Sm4InPlace(key, iv, pt, false, false)), ToHex(ecb)) << blocks;
            EXPECT_EQ(ToHex(Sm4InPlace(key, iv, ecb, false, true)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(Sm4InPlace(key, iv, pt, true, false)), ToHex(cbc)) << blocks;
        }
    }
}
