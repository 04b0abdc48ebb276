// The slot API under its own names inside the key manager: each function
// forwards to the binder's XSlot* forwarder of the same name.
#include "ko/manager_slot_api.h"
#include "ko/slot_binder.h"
#include "ko/slot_records.h"

namespace {
constexpr u32 kManagerCallbackIndex = 4;
} // namespace

KO_BEGIN_DECLS

u32 SlotLibInitA(const char *szPath, PFN_SlotDevEventCallback pfnCallback)
{
    const u32 rv = XSlotLibInit(szPath, kManagerCallbackIndex, pfnCallback);
    if (rv != KO_R_OK)
        XSlotRegDevEventCallback(kManagerCallbackIndex, 0, nullptr);
    return rv;
}

u32 SlotLibFinal(void)
{
    XSlotRegDevEventCallback(kManagerCallbackIndex, 0, nullptr);
    return XSlotLibFinal();
}

#define KO_MGR_FORWARD_0(name, params, args)
#define KO_MGR_FORWARD_1(name, params, args)                                                       \
    u32 name params { return X##name args; }
#define KO_MGR_FORWARD(n, name, fwd, params, args) KO_MGR_FORWARD_##fwd(name, params, args)
KO_SLOT_OPS(KO_MGR_FORWARD)
#undef KO_MGR_FORWARD

// Older forms, mapped onto the newer operations.
u32 SlotCachePinVerify(u32 u4AppHandle) { return XSlotCachePinVerifyEx(u4AppHandle, 1); }

KO_END_DECLS
