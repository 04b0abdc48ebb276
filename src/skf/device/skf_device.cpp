/* Devices: the names of the keys the slot service sees, connecting (an SKF
 * device handle for a slot id; nothing is opened on the key), device
 * information, label, raw commands, random numbers, and holding the key's
 * slot across calls. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "frame/skf_frame.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

// Turns key names into slot ids and device handles into slot-service calls. Listing, connecting
// and state queries work from names and a fresh slot listing, so they need no handle; the
// remaining exported calls look up the device record and pass its slot id on. That lookup takes
// the SKF mutex through the call's flag, and the record may be used only until the call ends.
constexpr char kPrefix[] = "KOTOKEN";
constexpr u32 kPrefixLen = 7;
constexpr u32 kNameLen = 15; /* prefix and eight hexadecimal digits */
// Fifteen characters and a NUL, so consecutive names in a list are already NUL-separated.
constexpr u32 kNameStride = 16;
constexpr u32 kLabelMax = 32;
constexpr u32 kTransmitWaitMs = 3000;

/* "KOTOKEN" (exactly so) and eight hexadecimal digits: the slot id they
 * give, big-endian. */
bool ParseName(const char *name, u32 *slot)
{
    if (!name || strncmp(name, kPrefix, kPrefixLen) != 0)
        return false;
    u32 value = 0;
    // A name that is too short fails here at its NUL, which is no hexadecimal digit, so nothing
    // past the terminator is read. Characters after the fifteenth are not looked at; a caller that
    // minds them must check the length itself.
    for (u32 i = kPrefixLen; i < kNameLen; ++i) {
        const unsigned char c = (unsigned char)name[i];
        if (!isxdigit(c))
            return false;
        // Each digit shifts the earlier ones up four bits: "0000001F" gives 1, then 1 << 4 | 15 =
        // 31. Eight digits just fill the 32 bits.
        value = value << 4 | (u32)(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    *slot = value;
    return true;
}

/* The slots the slot service lists with a key (running its detection). */
u32 ListSlots(u32 flag, u32 *slots, u32 *count)
{
    *count = KO_SLOT_MAX;
    KO_TRY(XSlotList(flag, slots, count));
    // Callers walk arrays of KO_SLOT_MAX entries by this count, so it must not exceed them.
    if (*count > KO_SLOT_MAX)
        *count = KO_SLOT_MAX;
    return KO_R_OK;
}

bool Listed(u32 slot, const u32 *slots, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if (slots[i] == slot)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

u32 SkfReadTokenInfo(u32 slot, BlkTokenInfoTag *info)
{
    // The size and version are set after the clearing and before the call, as the record goes to
    // the slot service with them filled in.
    memset(info, 0, sizeof *info);
    info->u4Size = sizeof *info;
    info->u4Version = 2;
    KO_TRY(XSlotGetTokenInfo(slot, info));
    return KO_R_OK;
}

// Gives a list of NUL-terminated names closed by one more NUL: two keys need 2 * 16 + 1 = 33
// bytes, no key needs 0. The closing NUL comes from clearing the buffer, which covers the whole
// size the caller states, so that size must be truthful.
u32 KoSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize)
{
    SKF_CALL("KoSKF_EnumDev");
    // A return inside the body leaves the lambda, not the function; Run then still maps the result
    // and releases the mutex.
    SKF_RUN({
        KO_TRY(SkfGlobalInit());
        if (!pulSize)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 slots[KO_SLOT_MAX], count = 0;
        KO_TRY(ListSlots(bPresent != 0 ? 1 : 0, slots, &count));
        const u32 size = count ? count * kNameStride + 1 : 0;
        if (!szNameList) {
            *pulSize = size;
            return KO_R_OK;
        }
        if (*pulSize < size) {
            *pulSize = size;
            // The needed size has been stored by now, so the caller can retry. Each call lists the
            // slots anew, and the size may differ from an earlier answer.
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        }
        memset(szNameList, 0, *pulSize);
        for (u32 i = 0; i < count; ++i)
            snprintf(szNameList + kNameStride * i, kNameStride, "KOTOKEN%08X", slots[i]);
        *pulSize = size;
        return KO_R_OK;
    });
}

// The length test makes the name exactly 15 characters, since ParseName alone would accept a
// longer one. The record starts with handle 0, and SkfNewDevHandle writes the real one before it
// is handed out.
u32 KoSKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev)
{
    SKF_CALL("KoSKF_ConnectDev");
    SKF_ARG("szName = %s", szName ? szName : "NULL");
    SKF_RUN({
        KO_TRY(SkfGlobalInit());
        u32 slot = 0;
        if (!phDev || !szName || strnlen(szName, kNameLen + 1) != kNameLen ||
            !ParseName(szName, &slot))
            return KO_FAIL(SAR_INVALIDPARAMERR);
        // Read before the listing: a removal after it makes the handle stale.
        SkfDevRecord rec = {0, slot, SkfSlotRemovals(slot)};
        u32 slots[KO_SLOT_MAX], count = 0;
        KO_TRY(ListSlots(1, slots, &count));
        if (!Listed(slot, slots, count))
            return KO_FAIL(SAR_KO_DEVICE_NOT_PRESENT);
        KO_TRY(SkfNewDevHandle(&rec));
        *phDev = ko::skf::ToHandle(rec.hHandle);
        return KO_R_OK;
    });
}

// Uses the lookup that also finds a device whose key was pulled out; the ordinary one would refuse
// it and its records could not be closed.
u32 KoSKF_DisConnectDev(DEVHANDLE hDev)
{
    SKF_CALL_H("KoSKF_DisConnectDev", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(SkfFindDevHandleAny(ko::skf::H(hDev), &d, skf_.Flag()));
        KO_TRY(SkfCloseDevHandle(d->hHandle));
        return KO_R_OK;
    });
}

// An absent key is a successful answer, DEV_ABSENT_STATE; only a malformed name or a failed
// listing gives an error.
u32 KoSKF_GetDevState(LPSTR szDevName, ULONG *pulDevState)
{
    SKF_CALL("KoSKF_GetDevState");
    SKF_RUN({
        KO_TRY(SkfGlobalInit());
        u32 slot = 0;
        // Only the first 15 characters are looked at.
        if (!pulDevState || !szDevName || !ParseName(szDevName, &slot))
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SKF_ARG("szDevName = %s", szDevName);
        u32 slots[KO_SLOT_MAX], count = 0;
        KO_TRY(ListSlots(1, slots, &count));
        *pulDevState = Listed(slot, slots, count) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return KO_R_OK;
    });
}

// The label may have up to 32 characters, and an empty one passes too; 33 give SAR_NAMELENERR
// before the handle is looked at.
u32 KoSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    SKF_CALL_H("KoSKF_SetLabel", "hDev", hDev);
    SKF_RUN({
        if (!ko::skf::TextOk(szLabel, kLabelMax))
            return KO_FAIL(SAR_NAMELENERR);
        SKF_ARG("szLabel = %s", szLabel);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        KO_TRY(XSlotChangeLabel(d->u4SlotId, szLabel));
        return KO_R_OK;
    });
}

u32 KoSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo)
{
    SKF_CALL_H("KoSKF_GetDevInfo", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pDevInfo)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        BlkTokenInfoTag info;
        KO_TRY(SkfReadTokenInfo(d->u4SlotId, &info));
        KO_TRY(SkfDevInfoFromToken(&info, pDevInfo));
        return KO_R_OK;
    });
}

// The nested call has its own lock flag and has released it on return, so the conversion works on
// the local copy alone.
u32 KoSKF_GetDevInfoP0(DEVHANDLE hDev, DEVINFO_P0 *pDevInfo)
{
    SKF_CALL_H("KoSKF_GetDevInfoP0", "hDev", hDev);
    SKF_RUN({
        if (!hDev || !pDevInfo)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        DEVINFO packed;
        KO_TRY(KoSKF_GetDevInfo(hDev, &packed));
        KO_TRY(SkfDevInfoToP0(&packed, pDevInfo));
        return KO_R_OK;
    });
}

// One time-out covers both waits: of 5000 ms, 2000 spent on another thread's hold leave 3000 for
// the slot lock. The hold is recorded only once the slot is locked.
u32 KoSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    SKF_CALL_H("KoSKF_LockDev", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        // The time-out covers a wait for another thread's hold as well.
        u32 waitMs = ulTimeOut;
        KO_TRY(SkfFindDevHandleWithin(ko::skf::H(hDev), &d, skf_.Flag(), &waitMs));
        KO_TRY(XSlotLockTimeout(d->u4SlotId, waitMs));
        SkfHoldTaken(d->u4SlotId);
        return KO_R_OK;
    });
}

// The recorded hold is dropped whatever XSlotUnlock answers, so a failed unlock does not keep
// other threads waiting on it.
u32 KoSKF_UnlockDev(DEVHANDLE hDev)
{
    SKF_CALL_H("KoSKF_UnlockDev", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        const u32 rv = XSlotUnlock(d->u4SlotId);
        SkfHoldReleased(d->u4SlotId);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv); // not reported: the hold may have ended with the key
        return KO_R_OK;
    });
}

// The slot is locked around the single command, waiting at most 3000 ms for it. It is unlocked
// before the result is examined, so a failed command does not leave it locked.
u32 KoSKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                   ULONG *pulDataLen)
{
    SKF_CALL_H("KoSKF_Transmit", "hDev", hDev);
    SKF_RUN({
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        if (!pbCommand || ulCommandLen == 0 || !pbData || !pulDataLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(XSlotLockTimeout(d->u4SlotId, kTransmitWaitMs));
        const u32 rv = XSlotSendApdu(d->u4SlotId, pbCommand, ulCommandLen, pbData, pulDataLen);
        XSlotUnlock(d->u4SlotId);
        return rv == KO_R_OK ? rv : KO_FAIL(rv);
    });
}

u32 KoSKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen)
{
    SKF_CALL_H("KoSKF_GenRandom", "hDev", hDev);
    SKF_RUN({
        if (!pbRandom || ulRandomLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        KO_TRY(XSlotGenRand(d->u4SlotId, pbRandom, ulRandomLen));
        return KO_R_OK;
    });
}

} // extern "C"
