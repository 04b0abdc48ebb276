// Application creation: the creation record (wiped on every path), the
// vendor command for the configured default application, then the open.
#include <string.h>

#include "gm_model.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

// Creates an application on the card and leaves it open in this process. Arguments and existing
// entries are checked first, then one creation record is filled from the arguments and the cached
// device parameters. That record goes out through either the vendor or the standard command, and
// gmOpenApp then builds the node and the shared record.
constexpr u32 kPinField = 16;
constexpr u32 kAppExists = 0xE0603109u;

// A PIN that does not fit its field, or that would leave it all zero, is
// refused rather than sent as zeros.
bool PinFits(const u8 *pin, u32 len)
{
    if (!pin || len == 0 || len > kPinField)
        return false;
    for (u32 i = 0; i < len; ++i)
        if (pin[i])
            return true;
    return false;
}

// All ones in the device cache becomes 0 in the creation record; other values pass and are
// narrowed by the caller's cast.
u32 Limit(u32 v) { return v == 0xFFFFFFFFu ? 0u : v; }

bool UsesVendorCommand(const BlkGMTokenCtxTag *ctx, const BlkPlatCfgTag *plat, const char *name)
{
    // Option 1 forces the vendor command for every name; otherwise the name must equal the
    // configured default, which itself must end within 32 characters.
    if (ctx->u4Option == 1)
        return true;
    return plat->u4UseDefaultApp == 1 && name[0] && strnlen(plat->szDefAppName, 33) <= 32 &&
           strncmp(plat->szDefAppName, name, 33) == 0;
}

} // namespace

extern "C" u32 GMAppCreate(u32 slot, const char *name, const u8 *adminPin, u32 adminPinLen,
                           u32 adminRetry, const u8 *userPin, u32 userPinLen, u32 userRetry,
                           u32 rights, u32 *appIndex)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    if (!name || !name[0] || strnlen(name, 33) > 32 || !PinFits(adminPin, adminPinLen) ||
        !PinFits(userPin, userPinLen))
        return KO_FAIL(GM_R_BAD_ARG);
    // Only an application known to this process and present in the shared image is caught here;
    // for others the card's answer to the creation command decides.
    if (gmFindApp(ctx, name, nullptr, nullptr) == KO_R_OK && _gmFindAppShmInfo(ctx, name))
        return kAppExists;
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    BlkGMAppCreateTag rec;
    // Set up before the PINs are copied in, so that each early return below wipes them.
    ko::WipeOnExit wipe(&rec, sizeof rec);
    memset(&rec, 0, sizeof rec);
    memcpy(rec.m_szAppName, name, strnlen(name, 32));
    memcpy(rec.m_u1AdminPin, adminPin, adminPinLen);
    rec.m_u4AdminPinRetry = adminRetry;
    memcpy(rec.m_u1UserPin, userPin, userPinLen);
    rec.m_u4UserPinRetry = userRetry;
    rec.m_u4CreateFileRights = rights;
    rec.m_u1Option76 = (u8)Limit(dev->u4AppCreateParam1);
    rec.m_u1Option77 = (u8)Limit(dev->u4AppCreateParam2);
    rec.m_u2Option78 = (u16)Limit(dev->u4AppCreateParam3);
    if (UsesVendorCommand(ctx, plat, name)) {
        BlkGMHooksTag hooks;
        KO_TRY(gmGetHooks(&hooks));
        u32 first = 0, second = 0;
        KO_TRY(KO_CALL_ENTRY(hooks, pfnGetAppCreateParam, slot, name, &first, &second));
        KO_TRY(GMCos_Ex_AppCreate(slot, &rec, first, second));
    } else {
        KO_TRY(GMCosAppCreate(slot, &rec));
    }
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *shm = nullptr;
    const u32 rv = gmOpenApp(ctx, name, &node, &shm);
    if (rv != KO_R_OK) {
        // gmOpenApp clears only a record it claimed itself. One that was already there under this
        // name survives its failure and is cleared here.
        BlkGMAppShmTag *left = _gmFindAppShmInfo(ctx, name);
        if (left)
            KoMemSafeClear(left, sizeof *left);
        return KO_FAIL(rv);
    }
    if (appIndex)
        *appIndex = node->u4Index;
    return KO_R_OK;
}
