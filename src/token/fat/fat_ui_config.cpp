/* The card parameter byte and the UI configuration of a slot's dialogs:
 * asynchronous mode, client flag, the device-information list and the PIN
 * and label limits. */
#include <string.h>

#include "fat_hooks.h"
#include "ko/runtime.h"
#include "ko/ui_midware.h"

using namespace fat;

extern "C" {

u32 FatTokenGetParam(u32 u4SlotId, void *pvParam)
{
    if (!pvParam)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 value = 0;
    /* A card without the parameter command counts as value 1. */
    const u32 card = CosGetParam(u4SlotId, &value) == KO_R_OK ? value : 1u;
    memcpy(static_cast<u8 *>(pvParam) + 8, &card, 4);
    return KO_R_OK;
}

u32 FatTokenUiGetConfig(u32 u4SlotId, u32 u4AppIndex, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg)
{
    if (u4AppIndex != 0 && u4AppIndex != 255)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    if (!pblkCfg)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    u32 param[3] = {};
    KO_TRY(FatTokenGetParam(u4SlotId, param));
    UiCfgInitFromPlatform(u4SlotId, plat, pblkCfg);
    pblkCfg->u4ClientFlagSwitch = param[2] ? 1 : 0;
    u16 length = UI_DEVINFO_MAX;
    const FatHookTable &hooks = Hooks();
    const u32 rv = hooks.pfnGetDevInfo ? hooks.pfnGetDevInfo(u4SlotId, u4AppIndex, u4Kind,
                                                             pblkCfg->abDevInfo, &length)
                                       : KO_R_SLOT_BAD_ARG;
    if (rv != KO_R_OK || length > UI_DEVINFO_MAX) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "FatTokenUiGetConfigTokenUiGetDevInfo error(u4Result = 0x%08X), igonre!! u4SlotId "
                "= %d",
                rv, static_cast<int>(u4SlotId));
        length = 0;
    }
    pblkCfg->u2DevInfoLen = length;
    return KO_R_OK;
}

} // extern "C"
