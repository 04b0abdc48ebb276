/* The binder: a process-wide copy of the slot function table, filled in
 * process, and the XSlot* forwarders that call through it. */
#include <atomic>

#include "ko/runtime.h"
#include "slot_frame.h"

namespace {

BlkSlotFunTag gs_blkSlotFunList;
std::atomic<u32> gs_u4Bound{0}; // the table's size word, published once it is filled
u32 gs_u4LibRefCount = 0;
volatile u32 gs_u4LibIsHandling = 0;
BlkThreadTag *gs_hMonitorThread = nullptr;

/* Calls in flight, so that the last XSlotLibFinal never stops the slot
 * library under a running call; a thread's own calls (a callback that
 * finalises) are not waited for. */
std::atomic<u32> gs_u4InFlight{0};
thread_local u32 tl_u4Depth = 0;

class CallScope {
public:
    CallScope()
    {
        gs_u4InFlight.fetch_add(1);
        ++tl_u4Depth;
    }
    ~CallScope()
    {
        --tl_u4Depth;
        gs_u4InFlight.fetch_sub(1);
    }
};

void WaitCallsDone()
{
    while (gs_u4InFlight.load() > tl_u4Depth)
        KoOsSleep(1);
}

void SlotLibGetLock()
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            ">>>>>_SlotLibGetLock called enter, gs_u4LibIsHandling=%d, &gs_u4LibIsHandling=%p",
            (int)gs_u4LibIsHandling, (void *)&gs_u4LibIsHandling);
    while (KoAtomicCASVal32(&gs_u4LibIsHandling, 0, 1) != 0)
        KoOsSleep(10);
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, ">>>>>_SlotLibGetLock called");
}

void SlotLibReleaseLock()
{
    KoAtomicCASVal32(&gs_u4LibIsHandling, 1, 0);
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "<<<<<_SlotLibReleaseLock called");
}

template <class Fn>
struct Forward {
    Fn BlkSlotFunTag::*entry;

    template <class... A>
    u32 operator()(A... args) const
    {
        CallScope scope;
        return ko::slot::CallThrough(gs_u4Bound.load() != 0, gs_blkSlotFunList, entry, args...);
    }
};

} // namespace

extern "C" {

#define KO_XSLOT_DEFINE_0(name, params, args)
#define KO_XSLOT_DEFINE_1(name, params, args)                                                      \
    u32 X##name params { return Forward<PFN_##name>{&BlkSlotFunTag::pfn##name} args; }
#define KO_XSLOT_DEFINE(n, name, fwd, params, args) KO_XSLOT_DEFINE_##fwd(name, params, args)
KO_SLOT_OPS(KO_XSLOT_DEFINE)
#undef KO_XSLOT_DEFINE

u32 XSlotUiVerifyPinDefaultMode(u32 u4AppHandle, u32 u4PinType, u32 u4Value)
{
    const u32 record[2] = {0, u4Value}; // default verification mode
    return Forward<PFN_SlotUiVerifyPin>{&BlkSlotFunTag::pfnSlotUiVerifyPin}(
        u4AppHandle, u4PinType, static_cast<const u32 *>(record));
}

u32 XSlotLibInit(void)
{
    KoCommonLibInit();
    SlotLibGetLock();
    if (gs_u4Bound.load() == 0) {
        gs_blkSlotFunList.u4Version = KO_SLOT_FUN_VERSION;
        gs_blkSlotFunList.u4Size = KO_SLOT_FUN_SIZE;
        const u32 rv = SlotGetFunctionList(&gs_blkSlotFunList);
        if (rv != KO_R_OK) {
            KO_LOG_RESULT(rv);
            SlotLibReleaseLock();
            KoCommonLibRelease(); // no binder reference holds it
            return rv;
        }
        gs_u4Bound.store(gs_blkSlotFunList.u4Size);
    }
    if (gs_u4LibRefCount != 0) {
        gs_u4LibRefCount += 1;
        SlotLibReleaseLock();
        return KO_R_OK;
    }
    const u32 rv =
        gs_blkSlotFunList.pfnSlotLibInit ? gs_blkSlotFunList.pfnSlotLibInit() : KO_R_SLOT_NO_ENTRY;
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "XSlotLibInit()->Failed to call SlotLibInit, error code: 0x%x!", rv);
        SlotLibReleaseLock();
        KoCommonLibRelease(); // no binder reference holds it
        return rv;
    }
    gs_hMonitorThread = nullptr; // the in-process binder runs no monitor
    gs_u4LibRefCount += 1;
    SlotLibReleaseLock();
    return KO_R_OK;
}

u32 XSlotLibFinal(void)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter");
    SlotLibGetLock();
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 1");
    u32 rv = KO_R_OK;
    bool dropped = false; // only a dropped reference gives back its runtime reference
    if (gs_u4LibRefCount != 0) {
        dropped = true;
        gs_u4LibRefCount -= 1;
        if (gs_u4LibRefCount == 0) {
            if (gs_hMonitorThread) {
                KoThreadEnd(gs_hMonitorThread);
                gs_hMonitorThread = nullptr;
            }
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 2");
            WaitCallsDone();
            rv = gs_blkSlotFunList.pfnSlotLibFinal ? gs_blkSlotFunList.pfnSlotLibFinal()
                                                   : KO_R_SLOT_NO_ENTRY;
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 3");
            if (rv == KO_R_OK) {
                gs_u4Bound.store(0);
                gs_blkSlotFunList.u4Size = 0;
            } else {
                gs_u4LibRefCount += 1;
                dropped = false;
            }
        }
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 4");
    SlotLibReleaseLock();
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 5");
    if (dropped)
        KoCommonLibRelease();
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 6");
    return rv;
}

/* The argument is the starter's thread-handle variable (KoThreadBegin sets it
 * before the thread runs). */
u32 ThreadMonitorProc(void *argument)
{
    BlkThreadTag *self = *static_cast<BlkThreadTag **>(argument);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "ThreadMonitorProc enter");
    KoThreadSetState(self, KO_THREAD_RUNNING);
    u32 rv = KO_R_OK;
    while (!KoThreadShouldExit(self)) {
        u32 slots[KO_SLOT_MAX], count = 0;
        rv = XSlotList(1, slots, &count);
        for (u32 i = 0; rv == KO_R_OK && i < count; ++i)
            XSlotGetEvent(slots[i], nullptr);
        KoOsSleep(200);
    }
    KoThreadSetState(self, KO_THREAD_ENDED);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "ThreadMonitorProc leave(u4Result=0x%08x)", rv);
    return KO_R_OK;
}

} // extern "C"
