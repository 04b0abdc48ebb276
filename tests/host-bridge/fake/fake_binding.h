// The stand-in library as the binder's tests load it, and the process of its
// own each such test runs in: a failed load stays failed for the process.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "fake_slot.h"
#include "ko/slot_binder.h"

namespace fakebinding {

// The failed expectations of this process's test on the error output: a
// death test's child reports none otherwise, the death test shows that
// output.
inline void PrintFailures()
{
    const ::testing::TestResult *result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                    part.line_number(), part.message());
    }
}

// Runs body in a child process; its failed expectations fail the test.
template <class F>
void InOwnProcess(F body)
{
    EXPECT_EXIT(
        {
            body();
            PrintFailures();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The stand-in of one build, loaded by the test first so that its state
// outlives the binder's unloading.
struct Fake {
    explicit Fake(const char *path = KO_FAKE_SLOT) : path(path)
    {
        handle = dlopen(path, RTLD_NOW);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto control = handle
                           ? reinterpret_cast<PFN_FakeSlotControl>(dlsym(handle, "FakeSlotControl"))
                           : nullptr;
        state = control ? control() : nullptr;
        EXPECT_NE(state, nullptr);
    }
    const char *path;
    void *handle = nullptr;
    FakeSlotState *state = nullptr;
};

inline u32 ListCount(u32 *count)
{
    u32 ids[32];
    *count = 32;
    return XSlotList(1, ids, count);
}

inline void OnEvent(u32, u32) {}

// A forwarded call (a random byte) on a thread of its own, returned once the
// call is inside the stand-in, which holds it there until released.
inline std::thread CallHeldInside(Fake &fake, u8 &byte)
{
    std::thread call([&byte] { EXPECT_EQ(XSlotGenRand(1, &byte, 1), 0u); });
    while (fake.state->inside.load() == 0)
        usleep(1000);
    return call;
}

} // namespace fakebinding
