// The binder in a child forked while other threads of the process are at
// work in it. Built without the sanitizers (tests/host-bridge/CMakeLists.txt):
// their allocator takes no locks around a fork, so a child forked while a
// thread of the parent allocates could wait for ever on the lock that thread
// held; the C library's allocator takes its locks around a fork.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "fake_binding.h"
#include "forked_child.h"

namespace {

using namespace fakebinding;

// A child forked while the binder is held, its monitor thread runs and
// another thread's forwarded call is inside the library: the child holds no
// reference and has neither thread. Its first XSlotLibInit starts a service
// and a monitor of its own, and its last XSlotLibFinal stops only those,
// without waiting for the parent's call or joining the parent's monitor.
TEST(BinderFake, ForkedChildStartsAndStopsItsOwn)
{
    InOwnProcess([] {
        Fake fake;
        ASSERT_EQ(XSlotLibInit(fake.path, 4, OnEvent), 0u);
        u8 byte = 0;
        std::thread call = CallHeldInside(fake, byte);
        // The stand-in's counts come along into the child: 1 start, no stop.
        FakeSlotState *state = fake.state;
        const std::string child = kotest::RunForkedChild([&]() -> std::string {
            if (XSlotLibFinal() != 0 || state->finalCalls.load() != 0)
                return "the child dropped the parent's reference";
            if (XSlotLibInit(fake.path, 4, OnEvent) != 0 || state->initCalls.load() != 2)
                return "the child's first start did not start the library";
            u32 count = 0;
            if (ListCount(&count) != 0)
                return "the child's binding does not forward";
            if (XSlotLibFinal() != 0 || state->finalCalls.load() != 1)
                return "the child's last stop did not stop the library";
            return "";
        });
        EXPECT_EQ(child, "");
        fake.state->release = 1;
        call.join();
        EXPECT_EQ(fake.state->finalCalls.load(), 0u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
    });
}

} // namespace
