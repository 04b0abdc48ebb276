/* PINs through PKLib: verification through the product's hook, change with
 * the configured length limits, and the unblock C_InitPIN uses. */
#include "ko/platform_pkcs.h"
#include "pklib/pklib_internal.h"

using namespace ko::pklib;

namespace {

/* The configured length range of a slot PIN type (user 1, administrator 2). */
void PinLengthRange(u32 slotPinType, u32 *minLen, u32 *maxLen)
{
    *minLen = *maxLen = 0;
    BlkPlatCfgTag *cfg = nullptr;
    // Without a configuration, or for another PIN type, the range stays 0 to 0, and
    // PKLib_UpdatePin then turns down every new PIN that is not empty.
    if (PlatCfg(&cfg) != KO_R_OK)
        return;
    if (slotPinType == 1) {
        *minLen = cfg->u4UserPinMinLen;
        *maxLen = cfg->u4UserPinMaxLen;
    } else if (slotPinType == 2) {
        *minLen = cfg->u4SoPinMinLen;
        *maxLen = cfg->u4SoPinMaxLen;
    }
}

/* The application a user type logs in to. */
u32 LoginApp(u64 slot, u64 userType, u32 *pinType, u32 *app)
{
    // Two steps: the login target supplies the PIN type and the application name, then that name
    // is opened. The buffer takes 32 characters and a terminator.
    char name[33] = {};
    u32 nameLength = sizeof name;
    KO_TRY(PKLibGetLoginTarget(slot, userType, pinType, name, &nameLength));
    KO_TRY(PKLibOpenApp(slot, name, app));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PKLib_VerifyPin(u64 slot, const u8 *pin, u64 pinLen, u64 userType)
{
    PKLIB_ENTER("PKLib_VerifyPin");
    u32 pinType = 0xFFFFFFFFu, app = 0;
    u32 rv = PK_STEP(LoginApp(slot, userType, &pinType, &app));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // The hook receives the user type, not the PIN type found by LoginApp; a product without this
    // hook gets KO_R_SLOT_EMPTY_ENTRY.
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (!hooks.pfnVerifyPin)
        PKLIB_LEAVE(KO_FAIL(KO_R_SLOT_EMPTY_ENTRY));
    PKLIB_LEAVE(hooks.pfnVerifyPin(static_cast<u32>(slot), app, userType, pin,
                                   static_cast<u32>(pinLen & 0xFF)));
}

u32 PKLibGetPinType(u64 slot, u64 userType, u32 *pinType)
{
    // The start value marks "no PIN type": if the lookup succeeds but leaves it alone, the user
    // type is reported as invalid. *pinType is written only on success.
    u32 type = 0xFFFFFFFFu;
    KO_TRY(PKLibGetLoginTarget(slot, userType, &type, nullptr, nullptr));
    if (type == 0xFFFFFFFFu)
        return KO_FAIL(CKR_USER_TYPE_INVALID);
    *pinType = type;
    return KO_R_OK;
}

u32 PKLib_UpdatePin(u64 slot, u64 userType, const u8 *oldPin, u64 oldLen, const u8 *newPin,
                    u64 newLen)
{
    PKLIB_ENTER("PKLib_UpdatePin");
    // The lock is taken before the application is opened and covers the change itself.
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u32 pinType = 0xFFFFFFFFu, app = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(LoginApp(slot, userType, &pinType, &app));
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    // The slot's PIN type is derived from the user type here; the one LoginApp returns is not used
    // for the change. Any other user type becomes 0.
    const u32 slotPinType = userType == CKU_USER ? 1u : (userType == CKU_SO ? 2u : 0u);
    const u32 oldLength = static_cast<u32>(oldLen & 0xFF),
              newLength = static_cast<u32>(newLen & 0xFF);
    if (oldLength == 0 && newLength == 0) // the change-PIN dialog asks for both
        PKLIB_LEAVE(PK_STEP(XSlotUiChangePin(app, slotPinType)));
    u32 minLen = 0, maxLen = 0;
    PinLengthRange(slotPinType, &minLen, &maxLen);
    // This check comes after the dialog branch, so lengths entered in the dialog are not measured
    // here.
    if (newLength < minLen || newLength > maxLen)
        PKLIB_LEAVE(KO_FAIL(CKR_PIN_LEN_RANGE));
    PKLIB_LEAVE(PK_STEP(XSlotChangePin(app, slotPinType, oldPin, oldLength, newPin, newLength)));
}

u32 PKLib_UnblockPin(u64 slot, const u8 *soPin, u64 soLen, const u8 *newPin, u64 newLen)
{
    PKLIB_ENTER("PKLib_UnblockPin");
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    // Unblocking addresses the slot itself, so no application is looked up or opened first.
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotUnblockPin(static_cast<u32>(slot), soPin, static_cast<u32>(soLen & 0xFF),
                                     newPin, static_cast<u32>(newLen & 0xFF)));
    PKLIB_LEAVE(rv);
}

} // extern "C"
