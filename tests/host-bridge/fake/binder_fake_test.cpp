// The binder, the control API's binding and the key lookups where the
// library or the slot service fails in ways a real key cannot show: the
// stand-in library fills the table through the same two exports. Each test
// runs in a process of its own: a failed load stays failed for the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "fake_binding.h"
#include "host_internal.h"

namespace {

using namespace fakebinding;

constexpr u32 kFailure = 0xE0601234u;

TEST(BinderFake, MissingLibraryOrEntryPointFailsForGood)
{
    const struct {
        const char *what, *path;
    } rows[] = {
        {"no file", "/nonexistent/libKoTokenCore.so"},
        {"no SlotGetFunction", KO_FAKE_SLOT_NO_GET_FUNCTION},
        {"no SlotGetFunctionList", KO_FAKE_SLOT_NO_GET_LIST},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        InOwnProcess([&] {
            Fake good;
            u32 count = 0;
            EXPECT_EQ(XSlotLibInit(r.path, 0, nullptr), KO_R_NOT_FOUND);
            EXPECT_EQ(ListCount(&count), KO_R_SLOT_NOT_BOUND);
            // The process does not load again, even a good library.
            EXPECT_EQ(XSlotLibInit(good.path, 0, nullptr), KO_R_SLOT_NO_ENTRY);
            EXPECT_EQ(good.state->initCalls.load(), 0u);
            EXPECT_EQ(ListCount(&count), KO_R_SLOT_NOT_BOUND);
            EXPECT_EQ(XSlotLibFinal(), 0u);
        });
    }
}

TEST(BinderFake, TableTheLibraryRefusedIsForgotten)
{
    InOwnProcess([] {
        Fake fake;
        fake.state->getListResult = kFailure;
        u32 count = 0;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), kFailure);
        // The entry it wrote before failing is not called.
        EXPECT_EQ(ListCount(&count), KO_R_SLOT_NOT_BOUND);
        fake.state->getListResult = 0;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), KO_R_SLOT_NO_ENTRY);
    });
}

TEST(BinderFake, FailedStartIsTriedAgain)
{
    InOwnProcess([] {
        Fake fake;
        fake.state->initResult = kFailure;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), kFailure);
        // Loaded, not started: no reference to drop.
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 0u);
        fake.state->initResult = 0;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        EXPECT_EQ(fake.state->initCalls.load(), 2u);
        u32 count = 0;
        EXPECT_EQ(ListCount(&count), 0u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
        EXPECT_EQ(ListCount(&count), KO_R_SLOT_NOT_BOUND);
    });
}

TEST(BinderFake, EmptyStartOrStopEntry)
{
    InOwnProcess([] {
        Fake fake;
        fake.state->emptyInit = true;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), KO_R_SLOT_NO_ENTRY);
    });
    InOwnProcess([] {
        Fake fake;
        fake.state->emptyFinal = true;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        EXPECT_EQ(XSlotLibFinal(), KO_R_SLOT_NO_ENTRY);
        u32 count = 0;
        EXPECT_EQ(ListCount(&count), 0u); // still bound
    });
}

TEST(BinderFake, FailedCallbackRegistrationStopsTheLibraryAgain)
{
    InOwnProcess([] {
        Fake fake;
        fake.state->regResult = kFailure;
        EXPECT_EQ(XSlotLibInit(fake.path, 4, OnEvent), kFailure);
        EXPECT_EQ(fake.state->initCalls.load(), 1u);
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
        EXPECT_EQ(fake.state->unregCalls.load(), 1u);
        EXPECT_EQ(XSlotLibFinal(), 0u); // nothing held
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
    });
}

TEST(BinderFake, FailedStopKeepsTheReference)
{
    InOwnProcess([] {
        Fake fake;
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        fake.state->finalResult = kFailure;
        EXPECT_EQ(XSlotLibFinal(), kFailure);
        u32 count = 0;
        EXPECT_EQ(ListCount(&count), 0u);
        fake.state->finalResult = 0;
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 2u);
        EXPECT_EQ(ListCount(&count), KO_R_SLOT_NOT_BOUND);
    });
}

TEST(BinderFake, ReferenceCount)
{
    InOwnProcess([] {
        Fake fake;
        EXPECT_EQ(XSlotLibFinal(), 0u); // before any init: nothing to drop
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        EXPECT_EQ(fake.state->initCalls.load(), 1u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 0u);
        u32 count = 0;
        EXPECT_EQ(ListCount(&count), 0u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
        // Loaded again from the start afterwards.
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        EXPECT_EQ(fake.state->initCalls.load(), 2u);
        EXPECT_EQ(XSlotLibFinal(), 0u);
    });
}

TEST(BinderFake, LastStopWaitsForRunningCallsAndRefusesNewOnes)
{
    InOwnProcess([] {
        Fake fake;
        ASSERT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        u8 byte = 0;
        std::thread call = CallHeldInside(fake, byte);
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            EXPECT_EQ(XSlotLibFinal(), 0u);
            stopped = true;
        });
        // Once closed, new calls are refused while the running one goes on.
        u32 count = 0;
        while (ListCount(&count) != KO_R_SLOT_NOT_BOUND)
            usleep(1000);
        EXPECT_FALSE(stopped.load());
        EXPECT_EQ(fake.state->finalCalls.load(), 0u);
        fake.state->release = 1;
        call.join();
        stop.join();
        EXPECT_EQ(fake.state->finalCalls.load(), 1u);
        EXPECT_EQ(fake.state->finalWhileInside.load(), 0u);
    });
}

// The JSON host over a library that cannot be started: every command, the
// quit command included, is unknown; the next request binds from the start.
std::string Reply(const char *request)
{
    u32 size = 0;
    if (KoStdDataStreamIn(request, 0, &size) != 0)
        return "<no reply>";
    std::string text(size, '\0');
    KoStdDataStreamOut(&text[0], size);
    text.resize(size - 1);
    return text;
}

TEST(HostFake, UnboundControlApiAnswersUnknownUntilItBinds)
{
    InOwnProcess([] {
        Fake fake;
        fake.state->initResult = kFailure;
        // The host's own binding finds the stand-in loaded.
        EXPECT_EQ(XSlotLibInit(fake.path, 0, nullptr), kFailure);
        const char *quit = "{\"Type\":\"koNativeHostQuit\",\"TabID\":\"9\"}";
        EXPECT_EQ(Reply(quit), "{\"StringResult\":\"E0600008\",\"TabID\":\"\","
                               "\"Type\":\"koNativeHostQuit\"}");
        EXPECT_EQ(Reply("{\"Type\":\"koKeyNew\",\"KeySn\":\"K\",\"TabID\":\"1\"}"),
                  "{\"StringResult\":\"E0600008\",\"TabID\":\"\",\"Type\":\"koKeyNew\"}");
        EXPECT_EQ(KoStdCtrlFuncs()->u4Size, 0u);
        EXPECT_EQ(fake.state->initCalls.load(), 3u);
        fake.state->initResult = 0;
        EXPECT_EQ(Reply(quit), "{\"StringResult\":\"00000001\",\"TabID\":\"\","
                               "\"Type\":\"koNativeHostQuit\"}");
        EXPECT_EQ(KoStdCtrlFuncs()->u4Size, 180u);
        EXPECT_EQ(Reply("{\"Type\":\"koKeyNew\",\"KeySn\":\"K\",\"TabID\":\"1\"}"),
                  "{\"StringResult\":\"00000000---K\",\"TabID\":\"1\",\"Type\":\"koKeyNew\"}");
        EXPECT_EQ(fake.state->initCalls.load(), 4u);
    });
}

// The pending reply is the asking thread's: another thread's fetch is
// refused and handed nothing, and a later request of another thread
// replaces it, so that the first thread's fetch is refused, never handed
// the other's reply.
TEST(HostFake, APendingReplyGoesOnlyToTheThreadThatAskedForIt)
{
    InOwnProcess([] {
        Fake fake;
        const auto ask = [](const char *serial) {
            const std::string request =
                std::string("{\"Type\":\"koKeyNew\",\"KeySn\":\"") + serial + "\",\"TabID\":\"1\"}";
            u32 size = 0;
            EXPECT_EQ(KoStdDataStreamIn(request.c_str(), 0, &size), 0u) << serial;
            return size;
        };
        // What a fetch into a large buffer answered, and what it was handed.
        const auto fetch = [] {
            std::string got(256, '#');
            const u32 rv = KoStdDataStreamOut(&got[0], static_cast<u32>(got.size()));
            got.resize(got.find_first_of(std::string(1, '\0') + "#"));
            return std::make_pair(rv, got);
        };
        const auto replyTo = [](const char *serial) {
            return std::make_pair(0u, std::string("{\"StringResult\":\"00000000---") + serial +
                                          "\",\"TabID\":\"1\",\"Type\":\"koKeyNew\"}");
        };
        const std::pair<u32, std::string> refused{KO_R_NOT_FOUND, ""};

        // Asked here, fetched by another thread, then here.
        ask("HERE");
        std::pair<u32, std::string> otherGot;
        std::thread([&] { otherGot = fetch(); }).join();
        EXPECT_EQ(otherGot, refused);
        EXPECT_EQ(fetch(), replyTo("HERE"));

        // Asked by another thread, then here before it fetches.
        std::pair<u32, std::string> first;
        std::thread([&] {
            ask("OTHER");
            std::thread([&] { ask("THIRD"); }).join();
            first = fetch();
        }).join();
        EXPECT_EQ(first, refused);
        EXPECT_EQ(fetch(), refused) << "the third thread's reply is its own";

        // Abandoned: the same thread's next request replaces its reply.
        ask("ONE");
        ask("TWO");
        EXPECT_EQ(fetch(), replyTo("TWO"));
        EXPECT_EQ(fetch(), refused);
    });
}

TEST(LookupFake, SlotServiceFailures)
{
    InOwnProcess([] {
        Fake fake;
        ASSERT_EQ(XSlotLibInit(fake.path, 0, nullptr), 0u);
        FakeSlotState &s = *fake.state;
        s.slotCount = 2;
        s.slots[0] = 1;
        s.slots[1] = 2;
        strcpy(s.serial[1], "FIRST");
        strcpy(s.serial[2], "SECOND");
        u32 slot = 0;
        EXPECT_EQ(CtrlFindSlotBySn("SECOND", &slot), 0u);
        EXPECT_EQ(slot, 2u);
        // The last slot unreadable: its failure instead of "not found".
        s.tokenInfoResult[2] = kFailure;
        EXPECT_EQ(CtrlFindSlotBySn("OTHER", &slot), kFailure);
        EXPECT_EQ(CtrlFindSlotBySn("FIRST", &slot), 0u);
        EXPECT_EQ(slot, 1u);
        // An earlier one unreadable: skipped.
        s.tokenInfoResult[2] = 0;
        s.tokenInfoResult[1] = kFailure;
        EXPECT_EQ(CtrlFindSlotBySn("OTHER", &slot), KO_R_NOT_FOUND);
        EXPECT_EQ(CtrlFindSlotBySn("SECOND", &slot), 0u);
        EXPECT_EQ(CtrlFindSlotBySn(nullptr, &slot), KO_R_INVALID_ARG);
        // A slot whose containers cannot be listed is skipped.
        s.cntListResult[1] = kFailure;
        u32 seen = 0, cnt = 0, spec = 0;
        auto firstOfSlot2 = [](u32 h, u32, void *n) -> u32 {
            ++*static_cast<u32 *>(n);
            return (h & 0xFF) == 2 ? 0u : KO_R_NOT_FOUND;
        };
        EXPECT_EQ(CtrlKeyPairTraverse(firstOfSlot2, &seen, &slot, &cnt, &spec), 0u);
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(cnt, 2u | 1u << 16);
        EXPECT_EQ(spec, 2u);
        // Listing the slots fails: its code, for both lookups.
        s.listResult = kFailure;
        EXPECT_EQ(CtrlFindSlotBySn("FIRST", &slot), kFailure);
        EXPECT_EQ(CtrlKeyPairTraverse(firstOfSlot2, &seen, &slot, &cnt, &spec), kFailure);
        EXPECT_EQ(XSlotLibFinal(), 0u);
    });
}

} // namespace
