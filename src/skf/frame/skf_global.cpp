/* Set-up and tear-down of the SKF interface, the SKF mutex, the result
 * mapping and the frame of every call. */
#include <string.h>

#include <mutex>

#include "frame/skf_frame.h"
#include "frame/skf_state.h"
#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/runtime.h"

namespace ko::skf {
State g_state;
} // namespace ko::skf

namespace {

using ko::skf::g_state;

/* The first calls of two threads set up once. */
std::mutex g_setUp;
/* Whether this interface holds a reference on the slot service's binding. */
bool g_bound = false;
SkfSoftCipherCfg g_softCipher = {sizeof(SkfSoftCipherCfg), 0, 0};

/* A forked child starts with the interface not set up: a call on a handle
 * of the parent's fails as before any set-up, and the first device call
 * sets up afresh, over the child's own slot service. The parent's records
 * and mutex are given up, not released (their slot objects are the
 * parent's). */
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    ko::Renew(g_state);
    ko::Renew(g_setUp);
    g_bound = false;
});

/* Slot-service codes with an SKF meaning; every other code that is not
 * already an SKF code becomes SAR_FAIL. */
struct ErrorRow {
    u32 first, last, skf;
};
constexpr ErrorRow kErrorMap[] = {
    {0xE0616983u, 0xE0616983u, SAR_PIN_LOCKED},
    {0xE06163C0u, 0xE06163C0u, SAR_PIN_LOCKED},
    {0xE06163C1u, 0xE06163CFu, SAR_PIN_INCORRECT},
    {0xE0603001u, 0xE0603001u, SAR_NOTSUPPORTYETERR},
    {0xE0603005u, 0xE0603005u, SAR_INVALIDHANDLEERR},
    {0xE0603004u, 0xE0603004u, SAR_INVALIDPARAMERR},
    {0xE0601000u, 0xE0601000u, SAR_NOTINITIALIZEERR},
    {0xE0603002u, 0xE0603002u, SAR_MEMORYERR},
    {0xE0603008u, 0xE0603008u, SAR_TIMEOUTERR},
    {0xE0600004u, 0xE0600004u, SAR_INDATALENERR},
    {0xE0600003u, 0xE0600003u, SAR_INDATAERR},
    {0xE0600005u, 0xE0600005u, SAR_BUFFER_TOO_SMALL},
    // The slot service's own word for a caller's buffer too small (a
    // certificate read): the caller is told the same as for the other.
    {0xE060300Cu, 0xE060300Cu, SAR_BUFFER_TOO_SMALL},
};

u32 MapCode(u32 code)
{
    if (code == KO_R_OK || (code >> 24) == 0x0Au)
        return code;
    for (const ErrorRow &row : kErrorMap) {
        if (code >= row.first && code <= row.last)
            return row.skf;
    }
    return SAR_FAIL;
}

/* The tear-down when the library's image goes, if it was set up: run by
 * the runtime's end mark, after the calls in flight have left (so that an
 * SKF_WaitForDevEvent waiter is answered as the library ends, not by a
 * ring already gone) and before the slot service's objects go. */
void ReleaseAtEnd()
{
    if (g_bound || g_state.mutex.load())
        SkfGlobalRelease();
}
[[maybe_unused]] const bool g_releaseAtEnd = KoCommonLibAtEnd(ReleaseAtEnd) == 0;

u32 ReadSoftCipherCfg()
{
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    if (!plat)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    g_softCipher.u4Size = sizeof g_softCipher;
    g_softCipher.u4AlgId = plat->u4DevAuthSetting; /* configuration item 0x00140030 */
    g_softCipher.u4SoftCipher = (g_softCipher.u4AlgId & 0x300u) == 0 ? 1u : 0u;
    return KO_R_OK;
}

u32 SetUp(void **mutex)
{
    KO_TRY(XSlotLibInit());
    g_bound = true;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfGlobalInit");
    SkfListsRelease();
    KO_TRY(SkfListsCreate());
    KO_TRY(KoMutexCreate(nullptr, mutex));
    KO_TRY(SkfEventRingInit());
    KO_TRY(XSlotRegDevEventCallback(5, 1, SkfDevEventRecord));
    KO_TRY(ReadSoftCipherCfg());
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SkfGlobalInit(void)
{
    if (g_state.mutex.load())
        return KO_R_OK;
    std::lock_guard<std::mutex> serial(g_setUp);
    if (g_state.mutex.load())
        return KO_R_OK;
    void *mutex = nullptr;
    const u32 rv = SetUp(&mutex);
    if (rv != KO_R_OK) {
        if (mutex)
            KoMutexDestroy(mutex);
        SkfGlobalRelease();
        return rv;
    }
    g_state.mutex.store(mutex);
    return KO_R_OK;
}

void SkfGlobalRelease(void)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfGlobalRelease enter 1");
    XSlotRegDevEventCallback(5, 0, nullptr);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfGlobalRelease enter 2");
    SkfEventRingRelease();
    SkfListsRelease();
    if (void *mutex = g_state.mutex.exchange(nullptr))
        KoMutexDestroy(mutex);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfGlobalRelease enter 3");
    if (g_bound) {
        g_bound = false;
        XSlotLibFinal();
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SkfGlobalRelease leave");
}

const SkfSoftCipherCfg *SkfGetSoftCipherCfg(void) { return &g_softCipher; }

u32 SkfLock(u32 *flag)
{
    if (!flag)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    if (*flag)
        return KO_R_OK;
    void *mutex = g_state.mutex.load();
    if (!mutex)
        return KO_FAIL(KO_R_INVALID_ARG); // nothing set up yet: no handle exists
    KO_TRY(KoMutexWait(mutex, KO_WAIT_INFINITE));
    *flag = 1;
    SkfLockLevelChanged(1);
    return KO_R_OK;
}

void SkfUnlock(u32 *flag)
{
    if (!flag || !*flag)
        return;
    if (void *mutex = g_state.mutex.load())
        KoMutexRelease(mutex);
    *flag = 0;
    SkfLockLevelChanged(-1);
}

u32 SkfMapError(const char *function, u32 code, u32 *flag)
{
    SkfUnlock(flag);
    const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
    if (hooks.pfnMapError) {
        u32 rewritten = code;
        if (hooks.pfnMapError(function, code, &rewritten) == 1)
            return rewritten;
    }
    return MapCode(code);
}

u32 SkfCheckPinFormat(u32 skfPinType, const char *pin)
{
    const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
    if (!hooks.pfnCheckPin)
        return KO_R_OK;
    const u32 rv = hooks.pfnCheckPin(skfPinType, pin);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 SkfPinLength(const char *pin, u32 *length)
{
    constexpr u32 kPinMax = 64;
    if (!pin) {
        *length = 0;
        return KO_R_OK;
    }
    const size_t n = strnlen(pin, kPinMax + 1);
    if (n > kPinMax)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    *length = (u32)n;
    return KO_R_OK;
}

u32 SkfCachePinVerify(u32 slot, u32 app, u32 opClass)
{
    return KO_CALL_ENTRY(*PlatformSkfGetHooks(), pfnCachePinVerify, slot, app, opClass);
}

} // extern "C"

namespace ko::skf {

Call::Call(const char *file, u32 line, const char *name) : file_(file), name_(name)
{
    KoLogEx(KO_LOG_INFO, file, line, "%s enter", name);
}

Call::Call(const char *file, u32 line, const char *name, const char *handleName, u64 handle)
    : file_(file), name_(name)
{
    KoLogEx(KO_LOG_INFO, file, line, "%s enter, %s = 0x%016llX", name, handleName,
            (unsigned long long)handle);
}

u32 Call::Leave(u32 line, u32 code)
{
    u32 mapped = SkfMapError(name_, code, &flag_);
    // A call the exit let go (a button or dialog it waited for) failed
    // because the library ended.
    if (mapped != KO_R_OK && KoCommonLibEnded())
        mapped = SAR_NOTINITIALIZEERR;
    KoLogEx(mapped == KO_R_OK ? KO_LOG_INFO : KO_LOG_WARN, file_, line, "%s leave, ret = 0x%08X",
            name_, mapped);
    return mapped;
}

u32 Call::CntInfo(const void *h, SkfCntRecord **r, BlkCntAttrTag *attr)
{
    KO_TRY(Cnt(h, r));
    memset(attr, 0, sizeof *attr);
    KO_TRY(XSlotCntGetInfo((*r)->u4CntHandle, attr));
    return KO_R_OK;
}

u32 NotYet(const char *file, u32 line, const char *name)
{
    Call call(file, line, name);
    return call.Leave(line, KO_FAIL(SAR_NOTSUPPORTYETERR));
}

} // namespace ko::skf
