// Start-up reference counting, atomics, the spin lock and heap blocks.
#include <gtest/gtest.h>
#include <string.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <thread>
#include <vector>

#include "../../src/runtime/log/logger.h"
#include "ko/runtime.h"

// The logger belongs to the whole process, so the opening assertion stops the test if an earlier
// start was never released. Two starts need two releases: the first release leaves one start
// outstanding and the logger in place, and the second removes it.
TEST(CoreStartup, ReferenceCountKeepsLoggerUntilLastRelease)
{
    ASSERT_EQ(KoLogProcessLogger(), nullptr);
    EXPECT_EQ(KoCommonLibInit(), 0u);
    EXPECT_EQ(KoCommonLibInit(), 0u);
    EXPECT_EQ(KoCommonLibRelease(), 0u);
    EXPECT_NE(KoLogProcessLogger(), nullptr);
    EXPECT_EQ(KoCommonLibRelease(), 0u);
    EXPECT_EQ(KoLogProcessLogger(), nullptr);
    // A release with no start left to undo reports 0xFFFFFFFF. It must not push the count below
    // zero, or the next start would no longer be the one that creates the logger.
    EXPECT_EQ(KoCommonLibRelease(), 0xFFFFFFFFu);
    // A stopped runtime can be started again.
    EXPECT_EQ(KoCommonLibInit(), 0u);
    EXPECT_NE(KoLogProcessLogger(), nullptr);
    EXPECT_EQ(KoCommonLibRelease(), 0u);
    EXPECT_EQ(KoLogProcessLogger(), nullptr);
}

TEST(CoreStartup, ConcurrentStartsSeeTheLogger)
{
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Each thread looks for the logger as soon as its own start returns. A start that came
            // back while another thread was still creating the logger would show up in missing.
            KoCommonLibInit();
            if (!KoLogProcessLogger())
                ++missing;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(missing.load(), 0);
    // Four releases balance the four starts. The logger must then be gone and a fifth release
    // refused, which shows that no start was lost or counted twice.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(KoCommonLibRelease(), 0u);
    EXPECT_EQ(KoLogProcessLogger(), nullptr);
    EXPECT_EQ(KoCommonLibRelease(), 0xFFFFFFFFu);
}

TEST(CoreAtomics, OperationsReturnTheDocumentedValues)
{
    volatile u32 w = 5;
    // The expected value comes before the new one. KoAtomicCAS32 returns a success flag, while
    // KoAtomicCASVal32 returns the value found in the word, so its caller sees a swap by comparing
    // that with the expected value.
    EXPECT_EQ(KoAtomicCAS32(&w, 4, 9), 0u);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(KoAtomicCAS32(&w, 5, 9), 1u);
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(KoAtomicCASVal32(&w, 1, 2), 9u); // no swap
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(KoAtomicCASVal32(&w, 9, 2), 9u); // swap
    EXPECT_EQ(w, 2u);
    // Add and subtract return the value from before the change: 2 comes back while the word
    // becomes 5.
    EXPECT_EQ(KoAtomicAdd32(&w, 3), 2u);
    EXPECT_EQ(w, 5u);
    // Taking 6 from 5 wraps around modulo 2^32, leaving 0xFFFFFFFF.
    EXPECT_EQ(KoAtomicSub32(&w, 6), 5u);
    EXPECT_EQ(w, 0xFFFFFFFFu);
}

TEST(CoreAtomics, NullWordsReturnZero)
{
    EXPECT_EQ(KoAtomicCAS32(nullptr, 0, 1), 0u);
    EXPECT_EQ(KoAtomicCASVal32(nullptr, 0, 1), 0u);
    EXPECT_EQ(KoAtomicAdd32(nullptr, 1), 0u);
    EXPECT_EQ(KoAtomicSub32(nullptr, 1), 0u);
    EXPECT_EQ(KoAtomicReleaseLock(nullptr), 0u);
}

TEST(CoreAtomics, SpinLockExcludesAndReleaseOfFreeLockFails)
{
    volatile u32 lock = 0;
    // The lock word is 0 when free and 1 when held. Releasing a free lock returns 0 and leaves the
    // word as it was.
    EXPECT_EQ(KoAtomicReleaseLock(&lock), 0u);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KoAtomicGetLock(&lock), 1u);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(KoAtomicReleaseLock(&lock), 1u);
    EXPECT_EQ(lock, 0u);

    int counter = 0; // plain int: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                KoAtomicGetLock(&lock);
                // The increment is split around a yield to invite another thread in. Without the
                // lock, two threads could both read 7 and both write 8, and the total would fall
                // short of 4 * 25 = 100.
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                KoAtomicReleaseLock(&lock);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 100);
}

TEST(CoreMemory, AllocCopiesOrZeroes)
{
    const u8 init[5] = {1, 2, 3, 4, 5};
    u8 *p = nullptr;
    ASSERT_EQ(KoMemAlloc(&p, init, 3), 0u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, init, 3), 0);
    // The address of the pointer is passed so that the call can null it, which is what the
    // repeated call relies on.
    KoMemFree(&p);
    EXPECT_EQ(p, nullptr);
    KoMemFree(&p); // second call sees null
    EXPECT_EQ(p, nullptr);
    KoMemFree(static_cast<void **>(nullptr));

    // With no source the block is filled with zeros instead of copied bytes.
    ASSERT_EQ(KoMemAlloc(&p, nullptr, 64), 0u);
    EXPECT_EQ(KoMemCmpValue(p, 0, 64), 0u);
    KoMemFree(&p);

    EXPECT_EQ(KoMemAlloc(static_cast<void **>(nullptr), nullptr, 4), KO_R_INVALID_ARG);
}

TEST(CoreMemory, ReallocKeepsLargeEnoughBlocksAndZeroesGrownOnes)
{
    u8 *p = nullptr;
    u32 size = 0;
    ASSERT_EQ(KoMemRealloc(&p, &size, 16), 0u); // null pointer: fresh zero block
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(KoMemCmpValue(p, 0, 16), 0u);
    for (u32 i = 0; i < 16; ++i)
        p[i] = static_cast<u8>(i + 1);

    // Going from 16 down to 8 keeps the same block and only lowers the recorded size, so all 16
    // bytes can still be read and are unchanged.
    u8 *before = p;
    ASSERT_EQ(KoMemRealloc(&p, &size, 8), 0u);
    EXPECT_EQ(p, before);
    EXPECT_EQ(size, 8u);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], i + 1);

    // Growing from 8 to 32 yields zeros throughout, unlike the C library's realloc. A caller that
    // still needs the old bytes has to copy them before this call.
    ASSERT_EQ(KoMemRealloc(&p, &size, 32), 0u);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(KoMemCmpValue(p, 0, 32), 0u);
    KoMemFree(&p);

    EXPECT_EQ(KoMemRealloc(&p, &size, 0), KO_R_INVALID_ARG);
    EXPECT_EQ(KoMemRealloc(&p, nullptr, 4), KO_R_INVALID_ARG);
    EXPECT_EQ(KoMemRealloc(static_cast<void **>(nullptr), &size, 4), KO_R_INVALID_ARG);
}

TEST(CoreMemory, ReallocWipesTheBlockItGivesBack)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "looks into a freed block, which only the address sanitizer keeps aside";
#else
    // The old block may have held a secret: what the heap gets back reads as
    // zeros. The sanitizer keeps freed blocks in quarantine, untouched apart
    // from its own bookkeeping in the first 16 bytes.
    u8 *p = nullptr;
    u32 size = 0;
    ASSERT_EQ(KoMemRealloc(&p, &size, 256), 0u);
    memset(p, 0xA5, 256);
    u8 *old = p;
    ASSERT_EQ(KoMemRealloc(&p, &size, 4096), 0u);
    // The old address is examined below as freed memory, so the test must stop if the block did
    // not move.
    ASSERT_NE(p, old);
    // Reading freed memory would make the sanitizer report an error, so the region is opened just
    // for the comparison and closed again before the result is asserted. The 240 bytes are the 256
    // of the old block less the first 16.
    __asan_unpoison_memory_region(old, 256);
    const u32 left = KoMemCmpValue(old + 16, 0, 240);
    __asan_poison_memory_region(old, 256);
    EXPECT_EQ(left, 0u) << "the old content is still in freed memory";
    KoMemFree(&p);
#endif
}

TEST(CoreMemory, SafeClearWipes)
{
    // An odd size of 33 would expose a wipe that works in whole words and forgets the last byte.
    // The call with length 0 must leave the secret as it is.
    u8 secret[33];
    memset(secret, 0xA5, sizeof(secret));
    KoMemSafeClear(secret, 0);
    EXPECT_EQ(secret[0], 0xA5);
    KoMemSafeClear(secret, sizeof(secret));
    EXPECT_EQ(KoMemCmpValue(secret, 0, sizeof(secret)), 0u);
    KoMemSafeClear(nullptr, 4);
}

TEST(CoreMemory, SleepWaitsAtLeastTheTime)
{
    const u64 start = KoOsGetTickCount64();
    EXPECT_EQ(KoOsSleep(30), 0u);
    EXPECT_GE(KoOsGetTickCount64() - start, 29u);
    // These calls have no result to check; the test passes if each of them returns when given
    // null.
    KoCriticalSectionCreate(nullptr);
    KoCriticalSectionEnter(nullptr);
    KoCriticalSectionLeave(nullptr);
    KoCriticalSectionDestory(nullptr);
}
