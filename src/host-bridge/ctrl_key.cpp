/* The control functions of the key and PIN family: list the keys by media
 * id, format a key, read its PIN counters, and verify, change and unblock
 * PINs, typed by the caller or asked in the prompt dialog. */
#include <string.h>

#include <vector>

#include "ctrl_dn_cache.h"
#include "host_internal.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/slot_device.h"

namespace {

/* Room of a media id and its NUL. */
constexpr u32 kMediaIdRoom = 33;
/* Token records with this image type need the administrator PIN before a
 * format. */
constexpr u32 kImageTypeAdminFormat = 2;
/* The PIN dialog's entry-mode record: default verification, the web policy. */
constexpr u32 kUiVerifyMode[2] = {0, 4};

const u8 *Bytes(const char *text) { return reinterpret_cast<const u8 *>(text); }
u32 Length(const char *text) { return static_cast<u32>(strlen(text)); }

/* The media ids of the present keys as a NUL-separated list. */
u32 ListUsbKeys(char *pszList, u32 *pu4Size)
{
    std::vector<char> items;
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX, listing = KO_R_OK;
    // No slot list: the list is empty, as with no key present. A key that
    // does not connect yet is left out, the others are listed.
    if (ko::host::ListPresentSlots(slots, &count, &listing) != KO_R_OK)
        count = 0;
    for (u32 i = 0; i < count && i < KO_SLOT_MAX; ++i) {
        u8 id[kMediaIdRoom] = {0};
        u32 length = kMediaIdRoom;
        if (XSlotGetMediaId(slots[i], id, &length) != KO_R_OK)
            continue; // a key whose media id cannot be read is left out
        if (length >= kMediaIdRoom)
            length = kMediaIdRoom - 1;
        id[length] = 0;
        items.insert(items.end(), id, id + strlen(reinterpret_cast<char *>(id)) + 1);
    }
    items.push_back('\0');
    KO_TRY(KoGetReturnData(items.data(), static_cast<u32>(items.size()), pszList, pu4Size));
    return KO_R_OK;
}

} // namespace

extern "C" {

KO_API u32 KoCtrlListUsbKey(char *pszList, u32 *pu4Size)
{
    if (!pu4Size)
        return KO_FAIL(KO_R_INVALID_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 { return ListUsbKeys(pszList, pu4Size); });
}

KO_API u32 KoCtrlFormatUsbKey(const char *pszSerial)
{
    const ko::host::DnCacheDropScope drop;
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = 2;
    KO_TRY(XSlotGetTokenInfo(slot, &info));
    if (info.u4ImageType == kImageTypeAdminFormat)
        KO_TRY(XSlotUiVerifyPin(slot, 2, kUiVerifyMode));
    BlkInitTokenParamTag init;
    memset(&init, 0, sizeof init);
    KO_TRY(XSlotInitToken(slot, &init));
    return KO_R_OK;
}

KO_API u32 KoCtrlGetPinInfo(const char *pszSerial, u32 u4PinType, u32 *pu4MaxRetry,
                            u32 *pu4RetryLeft, u32 *pu4IsDefault)
{
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    KO_TRY(XSlotGetPinInfo(slot, u4PinType, pu4MaxRetry, pu4RetryLeft, pu4IsDefault));
    return KO_R_OK;
}

KO_API u32 KoCtrlVerifyPin(const char *pszSerial, u32 u4PinType, const char *pszPin)
{
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    if (pszPin)
        KO_TRY(XSlotVerifyPin(slot, u4PinType, Bytes(pszPin), Length(pszPin)));
    else
        KO_TRY(XSlotUiVerifyPin(slot, u4PinType, kUiVerifyMode));
    return KO_R_OK;
}

KO_API u32 KoCtrlChangePin(const char *pszSerial, u32 u4PinType, const char *pszPin,
                           const char *pszNewPin)
{
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    if (!pszPin || !pszNewPin) {
        KO_TRY(XSlotUiChangePin(slot, u4PinType));
        return KO_R_OK;
    }
    if (strcmp(pszPin, pszNewPin) == 0)
        return KO_R_BAD_DATA; // nothing to change: the key is not asked
    KO_TRY(XSlotChangePin(slot, u4PinType, Bytes(pszPin), Length(pszPin), Bytes(pszNewPin),
                          Length(pszNewPin)));
    return KO_R_OK;
}

KO_API u32 KoCtrlUnblockPin(const char *pszSerial, const char *pszSoPin, const char *pszNewPin)
{
    u32 slot = 0;
    KO_TRY(CtrlFindSlotBySn(pszSerial, &slot));
    if (!pszSoPin || !pszNewPin)
        KO_TRY(XSlotUiUnblockPin(slot));
    else
        KO_TRY(XSlotUnblockPin(slot, Bytes(pszSoPin), Length(pszSoPin), Bytes(pszNewPin),
                               Length(pszNewPin)));
    return KO_R_OK;
}

} // extern "C"
