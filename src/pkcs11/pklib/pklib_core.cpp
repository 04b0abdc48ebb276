/* PKLib: start and stop, slots and their information, the slot lock, token
 * initialisation, label and random data. */
#include <string.h>

#include "ko/fork.h"
#include "ko/platform_pkcs.h"
#include "ko/wipe.h"
#include "pklib/pklib_apps.h"
#include "pklib/pklib_internal.h"

namespace {

/* The slot whose lock this thread took through PKLib_LockSlot, and how
 * many takes are open. A PKLib operation that runs inside them (an entry
 * point holds the lock for its whole call) needs no transaction of its
 * own: a nested take would only count up and down again. */
thread_local u64 t_lockedSlot = 0;
thread_local u32 t_lockDepth = 0;

void NoteTaken(u64 slot)
{
    if (t_lockDepth == 0)
        t_lockedSlot = slot;
    if (slot == t_lockedSlot)
        ++t_lockDepth;
}

void NoteGiven(u64 slot)
{
    if (t_lockDepth != 0 && slot == t_lockedSlot)
        --t_lockDepth;
}

bool HeldHere(u64 slot) { return t_lockDepth != 0 && slot == t_lockedSlot; }

} // namespace

namespace ko::pklib {

u32 ReadTokenInfo(u64 slot, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof *info);
    info->u4Size = sizeof *info;
    info->u4Version = 2;
    return XSlotGetTokenInfo(static_cast<u32>(slot), info);
}

u32 PlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = nullptr;
    const PlatformCfgHooksTag *root = SlotCfgHooks();
    if (!root || !root->pfnGetPlatCfg)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    const u32 rv = root->pfnGetPlatCfg(cfg);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (!*cfg)
        return KO_FAIL(CKR_GENERAL_ERROR);
    return KO_R_OK;
}

void CopyPadded(char *field, u32 fieldSize, const char *text, u32 textLen)
{
    memset(field, ' ', fieldSize);
    if (textLen)
        KoMemCopy(field, fieldSize, text, textLen); // too long: the field is zeroed
}

namespace {

u32 g_initialized = 0;

// A forked child's bridge is not started (its binding to the slot service
// is the parent's).
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { g_initialized = 0; });

void CopyText(char *field, u32 fieldSize, const char *text)
{
    CopyPadded(field, fieldSize, text, KoStrnlen(text, 0xFFFF));
}

/* A length within the record's field, or one past it (which no field of
 * that size takes, so the copy leaves the field zeroed). */
u32 Bounded(u32 length, u32 field) { return length <= field ? length : field + 1; }

} // namespace
} // namespace ko::pklib

using namespace ko::pklib;

extern "C" {

u32 PKLib_Initialize(void)
{
    PKLIB_ENTER("PKLib_Initialize");
    if (g_initialized)
        PKLIB_LEAVE(KO_R_OK);
    u32 rv = PK_STEP(AppListsCreate());
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotLibInit());
    if (rv != KO_R_OK)
        AppListsRelease();
    else
        g_initialized = 1;
    PKLIB_LEAVE(rv);
}

u32 PKLib_Finalize(void)
{
    PKLIB_ENTER("PKLib_Finalize");
    if (g_initialized) {
        PKLib_UnregSlotEvent();
        AppListsRelease();
        XSlotLibFinal();
        g_initialized = 0;
    }
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_RegSlotEvent(PFN_SlotDevEventCallback callback)
{
    PKLIB_ENTER("PKLib_RegSlotEvent");
    PKLIB_LEAVE(PK_STEP(XSlotRegDevEventCallback(2, 1, callback)));
}

u32 PKLib_UnregSlotEvent(void)
{
    PKLIB_ENTER("PKLib_UnregSlotEvent");
    PKLIB_LEAVE(PK_STEP(XSlotRegDevEventCallback(2, 0, nullptr)));
}

u32 PKLib_ListSlot(u8 tokenPresent, u64 *slotList, u64 *count)
{
    PKLIB_ENTER("PKLib_ListSlot");
    if (!count)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    // The slot service writes up to 32 ids whatever room it is told of.
    u32 local[35] = {};
    u32 n = static_cast<u32>(*count < 35 ? *count : 35);
    const u32 rv = XSlotList(tokenPresent != 0 ? 1u : 0u, local, &n);
    if (rv == KO_R_BUFFER_TOO_SMALL) {
        *count = n;
        PKLIB_LEAVE(KO_FAIL(CKR_BUFFER_TOO_SMALL));
    }
    if (rv != KO_R_OK)
        PKLIB_LEAVE(KO_FAIL(rv));
    if (n > 35)
        n = 35;
    if (slotList && n > *count) {
        *count = n;
        PKLIB_LEAVE(KO_FAIL(CKR_BUFFER_TOO_SMALL));
    }
    if (slotList) {
        for (u32 i = 0; i < n; ++i)
            slotList[i] = local[i];
    }
    *count = n;
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_ConnectSlot(u64 slot)
{
    PKLIB_ENTER("PKLib_ConnectSlot");
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    if (rv == KO_R_OK) {
        BlkSlotInfoTag info;
        memset(&info, 0, sizeof info);
        rv = PK_STEP(XSlotGetInfo(static_cast<u32>(slot), &info));
    }
    PKLIB_LEAVE(rv);
}

u32 PKLib_DisconnectSlot(u64 slot)
{
    PKLIB_ENTER("PKLib_DisconnectSlot");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "...........%s: 0x%08X", "slot", (unsigned)slot);
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_GetSlotInfo(u64 slot, CK_SLOT_INFO *out)
{
    PKLIB_ENTER("PKLib_GetSlotInfo");
    if (!out)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    BlkSlotInfoTag info;
    memset(&info, 0, sizeof info);
    u32 rv = PK_STEP(lock.Take());
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotGetInfo(static_cast<u32>(slot), &info));
    // The slot service keeps no record of a slot without a key and answers
    // it as a bad slot: for a slot id it lists, that is a slot without token.
    if (rv == KO_R_SLOT_BAD_SLOT && slot >= 1 && slot <= KO_SLOT_MAX)
        rv = KO_R_OK;
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "...........%s: 0x%08X", "SlotState:", info.u4State);
    BlkPlatCfgTag *cfg = nullptr;
    if ((rv = PlatCfg(&cfg)) != KO_R_OK)
        PKLIB_LEAVE(rv);
    out->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (info.u4State & 1u)
        out->flags |= CKF_TOKEN_PRESENT;
    CopyText(reinterpret_cast<char *>(out->slotDescription), sizeof out->slotDescription,
             cfg->szP11TokenDesc);
    CopyText(reinterpret_cast<char *>(out->manufacturerID), sizeof out->manufacturerID,
             cfg->szShortManufacturer);
    out->hardwareVersion = {0, 0};
    out->firmwareVersion = {0, 0};
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_GetTokenInfo(u64 slot, PKLibTokenInfo *out)
{
    PKLIB_ENTER("PKLib_GetTokenInfo");
    if (!out)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    BlkTokenInfoTag info;
    if ((rv = PK_STEP(ReadTokenInfo(slot, &info))) != KO_R_OK)
        PKLIB_LEAVE(rv);
    BlkPlatCfgTag *cfg = nullptr;
    if ((rv = PlatCfg(&cfg)) != KO_R_OK)
        PKLIB_LEAVE(rv);
    out->flags = info.u4Flags;
    CopyPadded(out->label, sizeof out->label, info.szLabel, Bounded(info.u4LabelLen, 32));
    CopyText(out->manufacturerID, sizeof out->manufacturerID, cfg->szShortManufacturer);
    CopyPadded(out->serialNumber, sizeof out->serialNumber, info.szSerialNumber,
               Bounded(info.u4SerialNumberLen, 32));
    out->maxPinLen = static_cast<u8>(info.u4MaxPinLen);
    out->minPinLen = static_cast<u8>(info.u4MinPinLen);
    out->word100 = info.u4TotalSpace;
    out->word104 = info.u4FreeSpace;
    out->hardwareVersion = 1;
    out->firmwareVersion = 1;
    out->totalPublicMemory = info.u4TotalSpace1;
    out->totalPrivateMemory = info.u4TotalSpace2;
    out->freePublicMemory = info.u4FreeSpace1;
    out->freePrivateMemory = info.u4FreeSpace2;
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLib_GetLibInfo(PKLibLibInfo *out)
{
    if (!out)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    out->versionMajor = 1;
    out->versionMinor = 2;
    CopyText(out->manufacturerID, sizeof out->manufacturerID, cfg->szShortManufacturer);
    CopyText(out->libraryDescription, sizeof out->libraryDescription, cfg->szP11LibDesc);
    return KO_R_OK;
}

u32 PKLib_SetTokenInfo(u64 slot, u64 mode, const char *label, u64 maxLen)
{
    PKLIB_ENTER("PKLib_SetTokenInfo");
    if (mode != 1 || !label)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    // Read no further than one past the maximum: an unterminated label fails.
    const u32 bound = maxLen < 0xFFFF ? static_cast<u32>(maxLen) + 1 : 0x10000u;
    if (KoStrnlen(label, bound) > maxLen)
        PKLIB_LEAVE(KO_FAIL(CKR_DATA_LEN_RANGE));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotChangeLabel(static_cast<u32>(slot), label));
    PKLIB_LEAVE(rv);
}

u32 PKLib_InitToken(u64 slot, const PKLibInitTokenArgs *args)
{
    PKLIB_ENTER("PKLib_InitToken");
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    if (rv != KO_R_OK)
        PKLIB_LEAVE(rv);
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (!hooks.pfnInitToken)
        PKLIB_LEAVE(KO_FAIL(KO_R_SLOT_EMPTY_ENTRY));
    BlkInitTokenParamTag record;
    memset(&record, 0, sizeof record);
    ko::WipeOnExit wipe(&record, sizeof record); // carries the SO PIN
    rv = PK_STEP(hooks.pfnInitToken(static_cast<u32>(slot), args, &record));
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotInitToken(static_cast<u32>(slot), &record));
    PKLIB_LEAVE(rv);
}

u32 PKLib_GetRandom(u64 slot, u8 *buffer, u64 length)
{
    PKLIB_ENTER("PKLib_GetRandom");
    if (length > 0xFFFFFFFFu)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    if (rv == KO_R_OK)
        rv = PK_STEP(XSlotGenRand(static_cast<u32>(slot), buffer, static_cast<u32>(length)));
    PKLIB_LEAVE(rv);
}

u32 PKLibGetTokenType(u64 slot, u32 *tokenType)
{
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    *tokenType = info.u4ImageType;
    return KO_R_OK;
}

u32 PKLib_LockSlot(u64 slot)
{
    PKLIB_ENTER("PKLib_LockSlot");
    if (slot == 0 || slot > 0xFFFFFFFFu)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    const u32 rv = PK_STEP(XSlotLock(static_cast<u32>(slot)));
    if (rv == KO_R_OK)
        NoteTaken(slot);
    PKLIB_LEAVE(rv);
}

u32 PKLib_UnlockSlot(u64 slot)
{
    PKLIB_ENTER("PKLib_UnlockSlot");
    if (slot == 0 || slot > 0xFFFFFFFFu)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    NoteGiven(slot); // given back whatever the slot service answers
    PKLIB_LEAVE(PK_STEP(XSlotUnlock(static_cast<u32>(slot))));
}

u32 PKLib_LockSlotFlag(u64 slot, u32 *held)
{
    *held = 0;
    if (HeldHere(slot))
        return KO_R_OK; // inside the caller's transaction: nothing to take or give back
    const u32 rv = PKLib_LockSlot(slot);
    if (rv == KO_R_OK)
        *held = 1;
    return rv;
}

u32 PKLib_UnlockSlotFlag(u64 slot, u32 held)
{
    return held == 1 ? PKLib_UnlockSlot(slot) : KO_R_OK;
}

} // extern "C"
