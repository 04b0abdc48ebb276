/* The binder over a loaded libKoTokenCore: the process's slot function
 * table, the module it came from, the reference count of its users, the
 * spin lock around loading and unloading, the optional monitor thread, and
 * the XSlot* forwarders. */
#include <dlfcn.h>
#include <string.h>

#include "ko/fork.h"
#include "ko/slot_binder.h"
#include "ko/xslot_forward.h"

namespace {

using ko::xslot::Binding;
using ko::xslot::Forward;

typedef u32 (*PFN_SlotGetFunctionList)(BlkSlotFunTag *table);

/* The table's size word is 0 until a load is tried; a failed load leaves the
 * header set and the entries empty, so the process does not load again. The
 * gate is open while the module is loaded and its table filled. */
Binding gs_binding;
void *gs_hSlotModule = nullptr;
u32 gs_u4LibRefCount = 0;
volatile u32 gs_u4LibIsHandling = 0;
BlkThreadTag *gs_hMonitorThread = nullptr;

[[maybe_unused]] const bool gs_forkHandled = ko::AtForkChild([] {
    ko::xslot::ForgetInChild(&gs_u4LibIsHandling, gs_u4LibRefCount, gs_binding, gs_hMonitorThread);
});

BlkSlotFunTag &Table() { return gs_binding.table; }

/* Forgets the module and whatever part of the table it had filled. */
void DropModule()
{
    memset(reinterpret_cast<u8 *>(&Table()) + 8, 0, sizeof(BlkSlotFunTag) - 8);
    if (gs_hSlotModule) {
        dlclose(gs_hSlotModule);
        gs_hSlotModule = nullptr;
    }
}

/* Opens the library, checks its two exports and lets it fill the table. */
u32 LoadModule(const char *path)
{
    Table().u4Size = KO_SLOT_FUN_SIZE;
    Table().u4Version = KO_SLOT_FUN_VERSION;
    gs_hSlotModule = (path && path[0]) ? dlopen(path, RTLD_NOW) : nullptr;
    if (!gs_hSlotModule) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "_SlotGetFuncList() Load library %s failed u4Result = %08x", path ? path : "(null)",
                KoOsGetLastError());
        const char *why = dlerror();
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s", why ? why : "");
        return KO_R_NOT_FOUND;
    }
    const auto getList =
        reinterpret_cast<PFN_SlotGetFunctionList>(dlsym(gs_hSlotModule, "SlotGetFunctionList"));
    if (!getList) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "_SlotGetFuncList() dlsym(SlotGetFunctionList) failed u4Result = %08x",
                KoOsGetLastError());
        DropModule();
        return KO_R_NOT_FOUND;
    }
    if (!dlsym(gs_hSlotModule, "SlotGetFunction")) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "_SlotGetFuncList() dlsym(SlotGetFunction) failed u4Result = %08x",
                KoOsGetLastError());
        DropModule();
        return KO_R_NOT_FOUND;
    }
    const u32 rv = getList(&Table());
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        DropModule(); // entries it may have written point into the closed module
        return rv;
    }
    gs_binding.gate.Open();
    return KO_R_OK;
}

/* The first user's start of the slot service, its callback and monitor. */
u32 StartService(u32 index, PFN_SlotDevEventCallback callback)
{
    const PFN_SlotLibInit init = Table().pfnSlotLibInit;
    u32 rv = init ? init() : KO_R_SLOT_NO_ENTRY;
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "XSlotLibInit()->Failed to call SlotLibInit, error code: 0x%x!", rv);
        return rv;
    }
    gs_hMonitorThread = nullptr;
    if (!callback)
        return KO_R_OK;
    rv = XSlotRegDevEventCallback(index, 1, callback);
    if (rv == KO_R_OK)
        rv = KoThreadBegin(ThreadMonitorProc, reinterpret_cast<void *>(callback),
                           &gs_hMonitorThread);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        gs_hMonitorThread = nullptr;
        XSlotRegDevEventCallback(index, 0, callback);
        const PFN_SlotLibFinal final = Table().pfnSlotLibFinal;
        if (final)
            final();
    }
    return rv;
}

} // namespace

extern "C" {

#define KO_XSLOT_DEFINE_0(name, params, args)
#define KO_XSLOT_DEFINE_1(name, params, args)                                                      \
    KO_API u32 X##name params                                                                      \
    {                                                                                              \
        return Forward<PFN_##name>{gs_binding, &BlkSlotFunTag::pfn##name} args;                    \
    }
#define KO_XSLOT_DEFINE(n, name, fwd, params, args) KO_XSLOT_DEFINE_##fwd(name, params, args)
KO_SLOT_OPS(KO_XSLOT_DEFINE)
#undef KO_XSLOT_DEFINE

KO_API u32 XSlotUiVerifyPinDefaultMode(u32 u4AppHandle, u32 u4PinType, u32 u4Value)
{
    const u32 record[2] = {0, u4Value}; // default verification mode
    return Forward<PFN_SlotUiVerifyPin>{gs_binding, &BlkSlotFunTag::pfnSlotUiVerifyPin}(
        u4AppHandle, u4PinType, static_cast<const u32 *>(record));
}

KO_API u32 XSlotLibInit(const char *szLibPath, u32 u4CallbackIndex,
                        PFN_SlotDevEventCallback pfnCallback)
{
    KoCommonLibInit();
    ko::xslot::SpinLock(&gs_u4LibIsHandling);
    u32 rv = KO_R_OK;
    if (Table().u4Size == 0) {
        rv = LoadModule(szLibPath);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
    }
    if (rv == KO_R_OK && gs_u4LibRefCount == 0)
        rv = StartService(u4CallbackIndex, pfnCallback);
    if (rv == KO_R_OK)
        gs_u4LibRefCount += 1;
    ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
    if (rv != KO_R_OK)
        KoCommonLibRelease(); // no binder reference holds it
    return rv;
}

KO_API u32 XSlotLibFinal(void)
{
    return ko::xslot::DropReference(&gs_u4LibIsHandling, gs_u4LibRefCount, gs_binding,
                                    gs_hMonitorThread, DropModule);
}

void XSlotLibFinalAll(void)
{
    for (;;) {
        ko::xslot::SpinLock(&gs_u4LibIsHandling);
        const u32 held = gs_u4LibRefCount;
        ko::xslot::SpinUnlock(&gs_u4LibIsHandling);
        if (held == 0 || XSlotLibFinal() != KO_R_OK)
            return;
    }
}

/* The argument is the callback the slot service calls; the thread finds its
 * own handle in gs_hMonitorThread (KoThreadBegin sets it before the thread
 * runs). */
u32 ThreadMonitorProc(void *)
{
    return ko::xslot::RunMonitor(gs_hMonitorThread, XSlotList, XSlotGetEvent);
}

} // extern "C"
