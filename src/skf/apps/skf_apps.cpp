/* Applications: named PIN-protected areas of a key. Each operation is one
 * slot-service call; opening or creating one adds an application record. */
#include <string.h>

#include "apps/skf_apps.h"
#include "frame/skf_frame.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

// The same limit bounds the check on a caller's name and the copy into the record; if the copy's
// were smaller, an accepted name would be cut in the record.
constexpr u32 kAppNameMax = 32;

// Changes only the pointer type, without a copy: the slot calls take a PIN as bytes with a
// separate length.
const u8 *Bytes(const char *pin) { return reinterpret_cast<const u8 *>(pin); }

/* An application record for a slot application handle just opened; the
 * slot application is closed again when no record can hold it. */
u32 AddAppRecord(const SkfDevRecord &d, const char *name, u32 slotApp, HAPPLICATION *out)
{
    SkfAppRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.hDev = d.hHandle;
    rec.u4SlotId = d.u4SlotId;
    // Unused bytes of the 32 are zero-filled ("ABC" gives 3 characters and 29 zeros), but 32
    // characters get no terminator, so a name that long relies on the memset for its closing zero.
    strncpy(rec.szName, name, kAppNameMax);
    rec.u4AppHandle = slotApp;
    // This must fill in rec.hHandle, which is read below. The status is kept rather than returned
    // at once, because a failure has to close slotApp first.
    const u32 rv = SkfNewAppHandle(&rec);
    if (rv != KO_R_OK) {
        XSlotAppClose(slotApp);
        return KO_FAIL(rv);
    }
    *out = ko::skf::ToHandle(rec.hHandle);
    SKF_ARG("*phApplication = %08X", (unsigned)rec.hHandle);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                            DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                            DWORD dwCreateFileRights, HAPPLICATION *phApplication)
{
    SKF_CALL_H("KoSKF_CreateApplication", "hDev", hDev);
    SKF_ARG("szAppName = %s", szAppName ? szAppName : "");
    // The administrator PIN's format is checked first, then the user PIN's, so a bad PIN is
    // reported ahead of a bad name or handle. A platform hook, when set, takes the place of
    // XSlotAppCreate and has to deliver the slot handle in app as well, since AddAppRecord stores
    // it either way.
    SKF_RUN({
        KO_TRY(SkfCheckPinFormat(ADMIN_TYPE, szAdminPin));
        KO_TRY(SkfCheckPinFormat(USER_TYPE, szUserPin));
        if (!phApplication || !SkfRightsOk(dwCreateFileRights) ||
            !ko::skf::TextOk(szAppName, kAppNameMax) || !szAppName[0])
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 adminLen = 0, userLen = 0;
        KO_TRY(SkfPinLength(szAdminPin, &adminLen));
        KO_TRY(SkfPinLength(szUserPin, &userLen));
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
        u32 app = 0;
        KO_TRY(hooks.pfnAppCreate
                   ? hooks.pfnAppCreate(d->u4SlotId, szAppName, Bytes(szAdminPin), adminLen,
                                        dwAdminPinRetryCount, Bytes(szUserPin), userLen,
                                        dwUserPinRetryCount, dwCreateFileRights, &app)
                   : XSlotAppCreate(d->u4SlotId, szAppName, Bytes(szAdminPin), adminLen,
                                    dwAdminPinRetryCount, Bytes(szUserPin), userLen,
                                    dwUserPinRetryCount, dwCreateFileRights, &app));
        KO_TRY(AddAppRecord(*d, szAppName, app, phApplication));
        return KO_R_OK;
    });
}

u32 KoSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication)
{
    SKF_CALL_H("KoSKF_OpenApplication", "hDev", hDev);
    SKF_RUN({
        if (!phApplication || !ko::skf::TextOk(szAppName, kAppNameMax) || !szAppName[0])
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SKF_ARG("szAppName = %s", szAppName);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        u32 app = 0;
        KO_TRY(XSlotAppOpen(d->u4SlotId, szAppName, &app));
        KO_TRY(AddAppRecord(*d, szAppName, app, phApplication));
        return KO_R_OK;
    });
}

u32 KoSKF_CloseApplication(HAPPLICATION hApplication)
{
    SKF_CALL_H("KoSKF_CloseApplication", "hApplication", hApplication);
    // The slot application is closed before its record: if the slot call fails, the record stays
    // and hApplication can still be looked up.
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        KO_TRY(XSlotAppClose(a->u4AppHandle));
        KO_TRY(SkfCloseAppHandle(a->hHandle));
        return KO_R_OK;
    });
}

u32 KoSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    SKF_CALL_H("KoSKF_DeleteApplication", "hDev", hDev);
    // Records are closed only after the key has deleted the application, so a refused deletion
    // leaves open handles alone. The slot id goes with the name because another key may have an
    // application of the same name.
    SKF_RUN({
        if (!ko::skf::TextOk(szAppName, kAppNameMax) || !szAppName[0])
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SKF_ARG("szAppName = %s", szAppName);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        KO_TRY(XSlotAppDelete(d->u4SlotId, szAppName));
        // Every record of this process open on it goes, with what is below.
        KO_TRY(SkfCloseAppsByName(d->u4SlotId, szAppName));
        return KO_R_OK;
    });
}

u32 KoSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize)
{
    SKF_CALL_H("KoSKF_EnumApplication", "hDev", hDev);
    // Here szAppName receives the list instead of naming an application, so it gets no name check
    // and a null one is passed on; only pulSize is required.
    SKF_RUN({
        if (!pulSize)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        KO_TRY(XSlotAppEnum(d->u4SlotId, szAppName, pulSize));
        return KO_R_OK;
    });
}

} // extern "C"
