// Random bytes from the process pool.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ko/runtime.h"

TEST(CoreRandom, ArgumentChecks)
{
    u8 b[4];
    EXPECT_EQ(tinyRandBytes(b, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(tinyRandBytes(nullptr, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(tinyRandBytesEx(b, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(tinyRandSeed(nullptr, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(tinyRandSeed(b, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(KoGetRand(b, 0), 0u);
    EXPECT_EQ(KoGetRand(nullptr, 4), 0u);
    KoGetRandNoZero(nullptr, 4);
    KoGetRandCount(nullptr, 10);
}

// Callers draw straight into words and records, not only byte arrays.
TEST(CoreRandom, GetRandFillsAnyBuffer)
{
    u32 words[8] = {0};
    ASSERT_EQ(KoGetRand(words, sizeof(words)), 0u);
    // 256 random bits all zero would mean nothing was drawn.
    EXPECT_NE(KoMemCmpValue(words, 0, sizeof(words)), 0u);
    struct {
        u64 id;
        u8 tail[3];
    } record = {};
    ASSERT_EQ(KoGetRand(&record, sizeof(record)), 0u);
    EXPECT_NE(KoMemCmpValue(&record, 0, sizeof(record)), 0u);
}

TEST(CoreRandom, DrawsDifferAndSeedingIsAccepted)
{
    u8 a[32], b[32];
    ASSERT_EQ(tinyRandBytes(a, sizeof(a)), 0u);
    ASSERT_EQ(tinyRandBytesEx(b, sizeof(b)), 0u);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    ASSERT_EQ(KoGetRand(a, sizeof(a)), 0u);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(tinyRandSeed(a, sizeof(a)), 0u);
}

TEST(CoreRandom, NoZeroFillHasNoZeroByte)
{
    std::vector<u8> buf(4096);
    KoGetRandNoZero(buf.data(), static_cast<u32>(buf.size()));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 0);
}

TEST(CoreRandom, PermutationOfOneToN)
{
    u8 buf[256];
    memset(buf, 0xEE, sizeof(buf));
    KoGetRandCount(buf, 10);
    std::vector<u8> got(buf, buf + 10);
    std::sort(got.begin(), got.end());
    for (u8 i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], i + 1);
    EXPECT_EQ(buf[10], 0xEE);

    memset(buf, 0xEE, sizeof(buf));
    KoGetRandCount(buf, 256); // low byte 0: nothing
    EXPECT_EQ(KoMemCmpValue(buf, 0xEE, sizeof(buf)), 0u);
    KoGetRandCount(buf, 257); // low byte 1
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 0xEE);

    KoGetRandCount(buf, 255);
    std::vector<u8> all(buf, buf + 255);
    std::sort(all.begin(), all.end());
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(all[i], i + 1);
}

TEST(CoreRandom, PermutationHasNoModuloBias)
{
    // The last place of a permutation of 1 to 129 is drawn from 129 values
    // with one random byte. Reducing the byte modulo 129 gives the two values
    // 128 and 129 half the chance of the others: 2/256 of the draws instead
    // of 2/129. A sequential likelihood-ratio test tells the two apart with
    // error chances below 1e-9 either way, after about 7000 permutations.
    const double pFair = 2.0 / 129, pBiased = 2.0 / 256;
    const double rareStep = log(pBiased / pFair), commonStep = log((1 - pBiased) / (1 - pFair));
    const double bound = log(1e9);
    double ratio = 0; // log of P(draws | biased) / P(draws | fair)
    int runs = 0;
    u8 buf[129];
    while (ratio > -bound && ratio < bound && runs < 200000) {
        KoGetRandCount(buf, sizeof(buf));
        ratio += buf[128] >= 128 ? rareStep : commonStep;
        ++runs;
    }
    EXPECT_LE(ratio, -bound) << "after " << runs << " permutations the last place favours "
                             << "the small values";
}
