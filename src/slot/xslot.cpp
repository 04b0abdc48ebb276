/* The binder: a process-wide copy of the slot function table, filled in
 * process, and the XSlot* forwarders that call through it. */
#include "ko/fork.h"
#include "ko/runtime.h"
#include "ko/xslot_forward.h"
#include "slot_frame.h"

namespace {

using ko::xslot::Binding;
using ko::xslot::Forward;

/* The gate opens once the table is filled and closes with the last final. */
Binding gs_binding;
u32 gs_u4LibRefCount = 0;
volatile u32 gs_u4LibIsHandling = 0;
BlkThreadTag *gs_hMonitorThread = nullptr;

[[maybe_unused]] const bool gs_forkHandled = ko::AtForkChild([] {
    ko::xslot::ForgetInChild(&gs_u4LibIsHandling, gs_u4LibRefCount, gs_binding, gs_hMonitorThread);
});

} // namespace

extern "C" {

#define KO_XSLOT_DEFINE_0(name, params, args)
#define KO_XSLOT_DEFINE_1(name, params, args)                                                      \
    u32 X##name params { return Forward<PFN_##name>{gs_binding, &BlkSlotFunTag::pfn##name} args; }
#define KO_XSLOT_DEFINE(n, name, fwd, params, args) KO_XSLOT_DEFINE_##fwd(name, params, args)
KO_SLOT_OPS(KO_XSLOT_DEFINE)
#undef KO_XSLOT_DEFINE

u32 XSlotUiVerifyPinDefaultMode(u32 u4AppHandle, u32 u4PinType, u32 u4Value)
{
    const u32 record[2] = {0, u4Value}; // default verification mode
    return Forward<PFN_SlotUiVerifyPin>{gs_binding, &BlkSlotFunTag::pfnSlotUiVerifyPin}(
        u4AppHandle, u4PinType, static_cast<const u32 *>(record));
}

u32 XSlotLibInit(void)
{
    KoCommonLibInit();
    ko::xslot::SpinLock(&gs_u4LibIsHandling);
    BlkSlotFunTag &table = gs_binding.table;
    if (!gs_binding.gate.IsOpen()) {
        table.u4Version = KO_SLOT_FUN_VERSION;
        table.u4Size = KO_SLOT_FUN_SIZE;
        const u32 rv = SlotGetFunctionList(&table);
        if (rv != KO_R_OK) {
            KO_LOG_RESULT(rv);
            ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
            KoCommonLibRelease(); // no binder reference holds it
            return rv;
        }
        gs_binding.gate.Open();
    }
    if (gs_u4LibRefCount != 0) {
        gs_u4LibRefCount += 1;
        ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
        return KO_R_OK;
    }
    const u32 rv = table.pfnSlotLibInit ? table.pfnSlotLibInit() : KO_R_SLOT_NO_ENTRY;
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "XSlotLibInit()->Failed to call SlotLibInit, error code: 0x%x!", rv);
        ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
        KoCommonLibRelease(); // no binder reference holds it
        return rv;
    }
    gs_hMonitorThread = nullptr; // the in-process binder runs no monitor
    gs_u4LibRefCount += 1;
    ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
    return KO_R_OK;
}

u32 XSlotLibFinal(void)
{
    return ko::xslot::DropReference(&gs_u4LibIsHandling, gs_u4LibRefCount, gs_binding,
                                    gs_hMonitorThread, [] {});
}

/* The argument is the starter's thread-handle variable (KoThreadBegin sets it
 * before the thread runs). */
u32 ThreadMonitorProc(void *argument)
{
    return ko::xslot::RunMonitor(*static_cast<BlkThreadTag **>(argument), XSlotList, XSlotGetEvent);
}

} // extern "C"
