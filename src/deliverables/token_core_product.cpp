/* libKoTokenCore's product layer: the root hook table with the two token
 * models' table fillers. The slot library cannot name the models (they are
 * built on it), so the library that carries both installs the table when it
 * is loaded, before any caller can reach SlotLibInit. */
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "ko/p11_vendor.h"
#include "ko/platform_skf.h"
#include "ko/runtime.h"
#include "ko/slot.h"

namespace {

const PlatformCfgHooksTag kProductRootHooks = {
    sizeof(PlatformCfgHooksTag), GetPlatCfg, PlatformFatTokenOpsInit,
    PlatformGMTokenOpsInit,      nullptr,
};

struct InstallOnLoad {
    InstallOnLoad() { SlotSetPlatformCfgHooks(&kProductRootHooks); }
    // Unloaded (or the process ending) with no caller holding the library
    // started: its process-wide crypto tables go with it, so that loading
    // and unloading it again and again leaves nothing behind. While a
    // caller still holds it started, its threads may still be inside.
    ~InstallOnLoad()
    {
        if (KoCommonLibUsers() == 0)
            KoCryptoReleaseCaches();
    }
} g_installOnLoad;

/* The library is unloaded (dlclose) with callers still holding it started,
 * as callers that leave without a word do: what they started goes, front
 * ends first, so that no thread, mapping or descriptor of it stays behind.
 * In an exiting process this runs after the library's objects are gone; the
 * runtime ended the library before that, and nothing is done here then. */
__attribute__((destructor)) void EndOnUnload()
{
    if (KoCommonLibEnded())
        return;
    C_Finalize(nullptr);
    SkfGlobalRelease();
    SlotLibFinalAll();
    KoCommonLibEnd();
}

} // namespace
