/* libKoTokenCore's product layer: the root hook table with the two token
 * models' table fillers. The slot library cannot name the models (they are
 * built on it), so the library that carries both installs the table when it
 * is loaded, before any caller can reach SlotLibInit. */
#include "ko/fat_token.h"
#include "ko/gm_token.h"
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

} // namespace
