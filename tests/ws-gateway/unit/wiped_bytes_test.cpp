// The gateway's blocks of requests and replies are wiped on every way back
// to the heap: a heap that looks at each block it gets back sees only zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "wiped_bytes.h"

namespace {

struct LookingHeap {
    static inline std::vector<bool> givenBackWiped; // per block given back
    static unsigned char *Take(size_t n) { return new unsigned char[n]; }
    static void Give(unsigned char *p, size_t n)
    {
        givenBackWiped.push_back(std::all_of(p, p + n, [](unsigned char b) { return b == 0; }));
        delete[] p;
    }
};

using LookedAtBytes = ko::ws::BasicWipedBytes<LookingHeap>;

LookedAtBytes Secret(size_t n)
{
    LookedAtBytes b(n);
    memset(b.get(), 0x5a, n);
    return b;
}

TEST(WipedBytes, EveryBlockIsWipedBeforeItGoesBack)
{
    const struct {
        const char *how;
        void (*use)();
        size_t blocks;
    } ways[] = {
        {"destroyed", [] { Secret(64); }, 1},
        {"reset",
         [] {
             LookedAtBytes b = Secret(64);
             b.reset();
             EXPECT_FALSE(b);
         },
         1},
        {"replaced by a larger block",
         [] {
             LookedAtBytes b = Secret(64);
             b = Secret(70000);
         },
         2},
        {"handed on, then destroyed",
         [] {
             LookedAtBytes b = Secret(64);
             LookedAtBytes taker(std::move(b));
             EXPECT_EQ(taker.size(), 64u);
         },
         1},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.how);
        LookingHeap::givenBackWiped.clear();
        w.use();
        EXPECT_EQ(LookingHeap::givenBackWiped, std::vector<bool>(w.blocks, true));
    }
}

} // namespace
