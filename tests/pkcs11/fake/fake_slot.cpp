// The forwarders: each records its call, may be failed, then runs the fake's
// behaviour for it (fake_keys.cpp) or, where the fake has none, succeeds.
#include "fake_slot.h"

#include <string.h>

namespace {

// Calls that only release something: never failed, so that a failure is
// always one the code under test must recover from.
bool IsCleanup(const char *name)
{
    static const char *const kCleanup[] = {
        "SlotUnlock",   "SlotSKeyDestroy",         "SlotHashRelease",
        "SlotAppClose", "SlotRegDevEventCallback", "SlotLibFinal"};
    for (const char *c : kCleanup)
        if (strcmp(c, name) == 0)
            return true;
    return false;
}

} // namespace

namespace fake {

bool Enter(const char *name, u32 *rv)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> l(s.m);
    s.calls.push_back(name);
    if (IsCleanup(name))
        return false;
    ++s.counted;
    if (s.failAt != 0 && s.counted == s.failAt) {
        *rv = s.failCode;
        return true;
    }
    return false;
}

} // namespace fake

// Behaviour the fake leaves out: success without output.
#define FAKE_WEAK_1(name, params)                                                                  \
    extern "C" __attribute__((weak)) u32 FakeImpl_##name params { return 0; }
#define FAKE_WEAK_0(name, params)
#define FAKE_WEAK(n, name, fwd, params, args) FAKE_WEAK_##fwd(name, params)
KO_SLOT_OPS(FAKE_WEAK)
#undef FAKE_WEAK

#define FAKE_DECLARE_1(name, params) extern "C" u32 FakeImpl_##name params;
#define FAKE_DECLARE_0(name, params)
#define FAKE_DECLARE(n, name, fwd, params, args) FAKE_DECLARE_##fwd(name, params)
KO_SLOT_OPS(FAKE_DECLARE)
#undef FAKE_DECLARE

#define FAKE_FORWARD_1(name, params, args)                                                         \
    extern "C" u32 X##name params                                                                  \
    {                                                                                              \
        u32 rv = 0;                                                                                \
        if (fake::Enter(#name, &rv))                                                               \
            return rv;                                                                             \
        return FakeImpl_##name args;                                                               \
    }
#define FAKE_FORWARD_0(name, params, args)
#define FAKE_FORWARD(n, name, fwd, params, args) FAKE_FORWARD_##fwd(name, params, args)
KO_SLOT_OPS(FAKE_FORWARD)
#undef FAKE_FORWARD
