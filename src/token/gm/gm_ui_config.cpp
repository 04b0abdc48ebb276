// The UI configuration of a GM slot for one dialog: the platform's UI mode
// and length limits, and the device information a product hook may add.
#include <string.h>

#include "gm_ops.h"
#include "ko/runtime.h"
#include "ko/ui_midware.h"

namespace {

// The product's device-information area; the standard hook table has none.
u32 FillDevInfo(u32 slot, u32 pinType, u32 selector, BlkTokenUiCfgTag *out)
{
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    if (!hooks.pfnUiDevInfo)
        return GM_R_BAD_ARG;
    u8 area[UI_DEVINFO_MAX] = {};
    u32 len = sizeof area;
    KO_TRY(hooks.pfnUiDevInfo(slot, pinType, selector, area, &len));
    if (len > sizeof area)
        return KO_FAIL(GM_R_BAD_ARG);
    memcpy(out->abDevInfo, area, len);
    out->u2DevInfoLen = (u16)len;
    return KO_R_OK;
}

} // namespace

extern "C" u32 GMTokenUiGetConfig(u32 slot, u32 pinType, u32 selector, BlkTokenUiCfgTag *out)
{
    if (pinType > 255)
        return KO_FAIL(GM_R_BAD_INDEX);
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    u8 param[256] = {};
    const u32 rv = GMTokenGetParam(slot, param);
    if (rv != KO_R_OK && rv != GM_R_NOT_SUPPORTED) // the model keeps no UI parameters
        return KO_FAIL(rv);
    UiCfgInitFromPlatform(slot, plat, out);
    out->u2DevInfoLen = UI_DEVINFO_MAX;
    const u32 dev = FillDevInfo(slot, pinType, selector, out);
    if (dev != KO_R_OK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "GMTokenUiGetConfig TokenUiGetDevInfo error(u4Result = 0x%08X), igonre!! "
                "u4SlotId = %d",
                dev, slot);
        memset(out->abDevInfo, 0, sizeof out->abDevInfo);
        out->u2DevInfoLen = 0;
    }
    return KO_R_OK;
}
