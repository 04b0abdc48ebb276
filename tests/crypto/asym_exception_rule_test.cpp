// No exception crosses an exported entry: an allocation that fails inside
// one gives the no-memory code and the process goes on.
#include <gtest/gtest.h>

#include <ko/sm2.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "asym_test_util.h"

namespace {
std::atomic<bool> g_failAllocations{false};
} // namespace

// Every allocation of this test program goes through here (all the plain
// forms, so that each new meets its own delete), so a test can make
// operator new fail while an entry runs.
void *operator new(std::size_t n)
{
    if (g_failAllocations.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return operator new(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using asym_test::Bytes;

// Fails every allocation of its scope.
struct FailingAllocations {
    FailingAllocations() { g_failAllocations = true; }
    ~FailingAllocations() { g_failAllocations = false; }
};

TEST(CryptoExceptionRule, AllocationFailureInEntryGivesNoMemory)
{
    u8 d[32], X[32], Y[32];
    ASSERT_EQ(KoSm2GenKey(d, X, Y), 0u);
    const Bytes msg = asym_test::RandBytes(40);
    Bytes ct(msg.size() + 96), pt(msg.size());
    u32 ctLen = (u32)ct.size();
    ASSERT_EQ(KoSm2Enc(X, Y, msg.data(), (u32)msg.size(), ct.data(), &ctLen), 0u);

    // Both orders of the ciphertext reach an allocation inside the entry.
    Bytes c123(ct.begin(), ct.begin() + 64);
    c123.insert(c123.end(), ct.begin() + 96, ct.end());
    c123.insert(c123.end(), ct.begin() + 64, ct.begin() + 96);
    for (const Bytes *in : {&ct, &c123}) {
        u32 ptLen = (u32)pt.size();
        u32 rv;
        {
            FailingAllocations failing;
            rv = KoSm2Dec(d, in->data(), (u32)in->size(), pt.data(), &ptLen);
        }
        EXPECT_EQ(rv, 0xE0600002u);
        ptLen = (u32)pt.size();
        ASSERT_EQ(KoSm2Dec(d, in->data(), (u32)in->size(), pt.data(), &ptLen), 0u);
        EXPECT_EQ(pt, msg);
    }
}

} // namespace
