/* Application resolution: the login target of a user type and the
 * application handle of a slot (the slot itself on a FAT token, the
 * configured application opened once on a GM token). */
#include "pklib/pklib_apps.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ko/fork.h"
#include "ko/list.h"
#include "ko/platform_pkcs.h"
#include "pklib/pklib_internal.h"

namespace ko::pklib {
namespace {

#pragma pack(push, 1)
// Finds the application a login goes to and keeps the applications opened on GM tokens for reuse.
// PKLibOpenApp answers a FAT token with the slot number; for a GM token it looks up serial and
// name in g_openApps, checks a cached handle against the token, and opens the application when
// there is none or it is stale. AppListsCreate must have run before that lookup. Entries leave the
// list by slot or all together in AppListsRelease, and a handle of 0 marks an entry with nothing
// to close.
struct PKLibOpenAppEntry {
    u32 slot;
    char serial[51];
    char appName[33];
    u32 appHandle;
};
/* Application information: only reached behind hooks this build leaves
 * empty, kept so that the list has its owner. */
struct PKLibAppInfoEntry {
    u8 bytes[68];
};
#pragma pack(pop)
// 4 + 51 + 33 + 4 bytes, without padding.
static_assert(sizeof(PKLibOpenAppEntry) == 92, "open application entry");

/* The lists rely on the library mutex, except that the last release runs
 * without it (see P11LibRelease): this lock covers that one overlap. */
std::recursive_mutex g_lock;
BlkListTag *g_openApps = nullptr;
BlkListTag *g_appInfos = nullptr;

// The applications a forked child's parent opened stay the parent's: their
// handles are of the parent's slot service, and closing them would close
// them for the parent.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    // The fork copies the mutex in whatever state it was in, and the thread holding it does not
    // exist in the child.
    ko::Renew(g_lock);
    g_openApps = nullptr;
    g_appInfos = nullptr;
});

void *PKLibDupRecord(const void *element, size_t size)
{
    void *copy = malloc(size);
    if (copy)
        memcpy(copy, element, size);
    return copy;
}
void *PKLibDupOpenAppEntry(void *e) { return PKLibDupRecord(e, sizeof(PKLibOpenAppEntry)); }
void *PKLibDupAppInfoEntry(void *e) { return PKLibDupRecord(e, sizeof(PKLibAppInfoEntry)); }
void PKLibFreeRecord(void *e) { free(e); }

// Both lengths stop at room, so a field without a terminator is not read past its end. The lengths
// are compared first: "ab" and "abc" differ before memcmp runs.
bool SameText(const char *a, const char *b, u32 room)
{
    const u32 la = KoStrnlen(a, room), lb = KoStrnlen(b, room);
    return la == lb && memcmp(a, b, la) == 0;
}

// Returns 0 for a match, like the other comparers here. The slot is left out, so a token is
// recognised by serial and name even if its entry was recorded under another slot.
i32 PKLibOpenAppCmp(const void *element, const void *key)
{
    const auto *a = static_cast<const PKLibOpenAppEntry *>(element);
    const auto *b = static_cast<const PKLibOpenAppEntry *>(key);
    return SameText(a->serial, b->serial, sizeof a->serial) &&
                   SameText(a->appName, b->appName, sizeof a->appName)
               ? 0
               : 1;
}
// Here the key is a bare u32 slot number, not an entry, so this comparer fits only calls that pass
// one, as DropSlotApps does.
i32 PKLibOpenAppIsOfSlot(const void *element, const void *key)
{
    return static_cast<const PKLibOpenAppEntry *>(element)->slot == *static_cast<const u32 *>(key)
               ? 0
               : 1;
}
i32 PKLibAppInfoCmp(const void *element, const void *key)
{
    return memcmp(element, key, sizeof(PKLibAppInfoEntry)) == 0 ? 0 : 1;
}

u32 PKLibGetAppName(char *name, u32 *nameLength)
{
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    const u32 length = KoStrnlen(cfg->szDefAppName, sizeof cfg->szDefAppName - 1);
    return KoGetReturnString(cfg->szDefAppName, length, name, nameLength);
}

/* Closes (or only forgets) the cached applications of a slot. */
void DropSlotApps(u32 slot, bool close)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!g_openApps)
        return;
    // The handles are closed in a pass of their own before the entries go, because PKLibFreeRecord
    // only frees memory and closes nothing.
    if (close) {
        void *element = nullptr;
        while (KoListGetNext(g_openApps, element, &element) == KO_R_OK) {
            const auto *e = static_cast<PKLibOpenAppEntry *>(element);
            if (e->slot == slot && e->appHandle != 0)
                XSlotAppClose(e->appHandle);
        }
    }
    KoListDeleteAll(g_openApps, &slot, PKLibOpenAppIsOfSlot);
}

} // namespace

// Lists that already exist are kept, so a repeated call is harmless. If the second list fails, the
// first stays; PKLib_Initialize then calls AppListsRelease.
u32 AppListsCreate()
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!g_openApps)
        KO_TRY(KoListInit(&g_openApps, PKLibDupOpenAppEntry, PKLibFreeRecord, PKLibOpenAppCmp));
    if (!g_appInfos)
        KO_TRY(KoListInit(&g_appInfos, PKLibDupAppInfoEntry, PKLibFreeRecord, PKLibAppInfoCmp));
    return KO_R_OK;
}

// Copes with lists that were never made. PKLib_Finalize calls it before XSlotLibFinal, so the
// handles are closed while the slot service is still up.
void AppListsRelease()
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (g_openApps) {
        void *element = nullptr;
        while (KoListGetNext(g_openApps, element, &element) == KO_R_OK) {
            const auto *e = static_cast<PKLibOpenAppEntry *>(element);
            if (e->appHandle != 0)
                XSlotAppClose(e->appHandle);
        }
        KoListRelease(g_openApps);
        g_openApps = nullptr;
    }
    if (g_appInfos) {
        KoListRelease(g_appInfos);
        g_appInfos = nullptr;
    }
}

} // namespace ko::pklib

using namespace ko::pklib;

extern "C" {

// A platform hook, when set, decides alone. Otherwise only CKU_SO (0) and CKU_USER (1) pass, and
// the PIN type is the same number; the name is filled in only if both name and nameLength are
// given.
u32 PKLibGetLoginTarget(u64 slot, u64 userType, u32 *pinType, char *name, u32 *nameLength)
{
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (hooks.pfnGetLoginTarget)
        return hooks.pfnGetLoginTarget(static_cast<u32>(slot), userType, pinType, name, nameLength);
    if (userType > CKU_USER)
        return KO_FAIL(CKR_USER_TYPE_INVALID);
    *pinType = static_cast<u32>(userType);
    if (name && nameLength)
        KO_TRY(PKLibGetAppName(name, nameLength));
    return KO_R_OK;
}

// The name matters only for a GM token; a FAT token returns before it is looked at. On success the
// handle stays owned by the cache, so callers do not close it themselves.
u32 PKLibOpenApp(u64 slot, const char *name, u32 *appHandle)
{
    BlkTokenInfoTag info;
    KO_TRY(ReadTokenInfo(slot, &info));
    if (info.u4ImageType == PKLIB_TOKEN_FAT) {
        *appHandle = static_cast<u32>(slot);
        return KO_R_OK;
    }
    if (info.u4ImageType != PKLIB_TOKEN_GM)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    if (!name || !name[0])
        return KO_FAIL(CKR_USER_TYPE_INVALID);

    PKLibOpenAppEntry key;
    memset(&key, 0, sizeof key);
    key.slot = static_cast<u32>(slot);
    // One byte of the zeroed field is held back from the copy, so the serial always ends in a
    // zero. A reported length above 32 is passed on as 0.
    KoMemCopy(key.serial, sizeof key.serial - 1, info.szSerialNumber,
              info.u4SerialNumberLen <= 32 ? info.u4SerialNumberLen : 0);
    KoStrCopy(key.appName, sizeof key.appName, name);

    // Held across the lookup, the token query and the opening, so two threads cannot both miss the
    // entry and open the same application twice.
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    if (!g_openApps)
        return KO_FAIL(KO_R_SLOT_NOT_BOUND);
    void *found = nullptr;
    if (KoListFind(g_openApps, &key, &found) == KO_R_OK && found) {
        auto *entry = static_cast<PKLibOpenAppEntry *>(found);
        BlkAppInfoTag appInfo;
        memset(&appInfo, 0, sizeof appInfo);
        // A live handle is not enough: the name must match too, in case the number now stands for
        // another application.
        if (entry->appHandle != 0 && XSlotAppGetInfo(entry->appHandle, &appInfo) == KO_R_OK &&
            SameText(appInfo.m_szName, entry->appName, 32)) {
            *appHandle = entry->appHandle;
            return KO_R_OK;
        }
        entry->appHandle = 0; // the token no longer knows it
        u32 handle = 0;
        // The entry's handle is already 0 here, so if the opening fails, the closing loops skip
        // the entry and the next call tries again.
        KO_TRY(XSlotAppOpen(static_cast<u32>(slot), name, &handle));
        // The lookup ignores the slot, so it is refreshed here; DropSlotApps finds entries by this
        // field.
        entry->slot = static_cast<u32>(slot);
        entry->appHandle = handle;
        *appHandle = handle;
        return KO_R_OK;
    }
    u32 handle = 0;
    KO_TRY(XSlotAppOpen(static_cast<u32>(slot), name, &handle));
    key.appHandle = handle;
    const u32 rv = KoListAdd(g_openApps, &key);
    if (rv != KO_R_OK) {
        XSlotAppClose(handle); // uncached, it would never be closed
        return KO_FAIL(rv);
    }
    *appHandle = handle;
    return KO_R_OK;
}

u32 PKLib_CloseSlotApps(u64 slot)
{
    PKLIB_ENTER("PKLib_CloseSlotApps");
    DropSlotApps(static_cast<u32>(slot), true);
    PKLIB_LEAVE(KO_R_OK);
}

// Drops the entries without calling XSlotAppClose; the next PKLibOpenApp for the slot's token
// opens the application anew.
u32 PKLib_ForgetSlotApps(u64 slot)
{
    PKLIB_ENTER("PKLib_ForgetSlotApps");
    DropSlotApps(static_cast<u32>(slot), false);
    PKLIB_LEAVE(KO_R_OK);
}

u32 PKLibSessionEndNotify(u64 slot, u64 userType) { return KO_R_OK; }

} // extern "C"
