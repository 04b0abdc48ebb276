/* The control API's frame: its function list, its start and stop, and the
 * binding of libKoTokenCore from the install directory. */
#include <string.h>

#include "ctrl_dn_cache.h"
#include "host_internal.h"
#include "ko/build_config.h"
#include "ko/runtime.h"
#include "ko/slot_binder.h"

namespace {

const BlkCtrlFuncListTag s_blkCtrlFuncList = {KO_CTRL_FUNC_LIST_SIZE,
#define KO_CTRL_FUNC_ENTRY(n, name, params) name,
                                              KO_CTRL_FUNCS(KO_CTRL_FUNC_ENTRY)
#undef KO_CTRL_FUNC_ENTRY
};

u32 sv_u4RefCount = 0;

} // namespace

extern "C" {

KO_API u32 KoCtrlGetFuncList(BlkCtrlFuncListTag *pblkList)
{
    if (!pblkList)
        return KO_R_INVALID_ARG;
    // The caller's size word says how much room its block has.
    const u32 room = pblkList->u4Size;
    memset(pblkList, 0, room);
    const u32 n = room < KO_CTRL_FUNC_LIST_SIZE ? room : KO_CTRL_FUNC_LIST_SIZE;
    memcpy(pblkList, &s_blkCtrlFuncList, n);
    pblkList->u4Size = n;
    return KO_R_OK;
}

KO_API u32 KoCtrlInit(void)
{
    sv_u4RefCount += 1;
    KoCommonLibInit();
    KO_TRY(LoadSlotApi());
    ko::host::DnCacheWatch();
    return KO_R_OK;
}

KO_API u32 KoCtrlRelease(void)
{
    if (sv_u4RefCount == 0)
        return KO_R_OK;
    sv_u4RefCount -= 1;
    if (sv_u4RefCount != 0)
        return KO_R_OK;
    ko::host::DnCacheUnwatch();
    KO_TRY(FreeSlotApi());
    const u32 rv = KoCommonLibRelease();
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

void KoCtrlReleaseAll(void)
{
    while (sv_u4RefCount != 0 && KoCtrlRelease() == KO_R_OK) {
    }
}

KO_API u32 LoadSlotApi(void)
{
    return XSlotLibInit(KO_INSTALL_DIR "libKoTokenCore.so", 0, nullptr);
}

KO_API u32 FreeSlotApi(void) { return XSlotLibFinal(); }

} // extern "C"
