/* Slots, tokens, mechanisms and slot events. */
#include <string.h>
#include <time.h>

#include "crypto/mech_table.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "session/sess_session.h"

namespace {

// Slot IDs start at 1 and the slot table at 0, so an ID that passes here belongs to table index ID
// - 1.
bool ValidSlot(CK_SLOT_ID slotID) { return slotID >= 1 && slotID <= P11_SLOT_COUNT; }

/* Major version in the high byte, minor in the low one. */
CK_VERSION VersionOf(u16 word)
{
    // The second cast keeps just the low byte: 0x0102 becomes major 1, minor 2.
    return {static_cast<CK_BYTE>(word >> 8), static_cast<CK_BYTE>(word)};
}

/* The local time as "%X" text, a NUL after it, the rest blank. */
void FillUtcTime(CK_UTF8CHAR *field)
{
    char text[16] = {};
    const time_t now = time(nullptr);
    struct tm local;
    // On failure the field is left as it is, so the caller must have blanked it beforehand, as
    // C_GetTokenInfo does.
    if (!localtime_r(&now, &local))
        return;
    // strftime returns 0 if the text does not fit, and otherwise a length without the NUL. For
    // "14:05:09" n is 8, nine bytes are copied, and the rest of the field keeps its blanks.
    const size_t n = strftime(text, sizeof text, "%X", &local);
    if (n > 0 && n < sizeof text)
        memcpy(field, text, n + 1);
}

/* One scan of the slot table for a pending insertion or removal. */
bool TakeEvent(CK_SLOT_ID_PTR pSlot)
{
    // The caller must hold the module mutex, since the event words are read and reset here. The
    // scan starts at the front, so with several slots pending the lowest index is reported first
    // and the others wait for later calls.
    for (u32 i = 0; i < P11_SLOT_COUNT; ++i) {
        P11SlotEntry &e = g_P11SlotTable[i];
        if (e.eventWord != 0) {
            *pSlot = e.slotId;
            // Resetting the word makes an event count once: the next scan passes this slot until
            // something new is raised.
            e.eventWord = 0;
            return true;
        }
    }
    return false;
}

// Sleeps, lets the slot service look for changes and then scans the table, until an event turns up
// or the module ends. The mutex is held only for the scan, so that other calls can run while a
// blocking waiter sleeps.
CK_RV P11WaitForSlotEvent(CK_SLOT_ID_PTR pSlot, bool blocking)
{
    P11WaiterState.store(P11_WAITER_WAITING);
    // An exiting process waits for the calls in flight: a waiter leaves.
    while (P11IsInitialized() && !KoCommonLibEnded()) {
        // The sleep comes before the first scan, so a non-blocking call also goes through one
        // round of it before it answers.
        KoOsSleep(100);
        // The library may have ended during the sleep; the slot service must not be called after
        // that.
        if (KoCommonLibEnded())
            break;
        // Only to run the slot service's change detection, which raises the
        // device-event callback for changed slots (room for every slot, so
        // that the listing itself does not fail).
        u64 list[P11_SLOT_COUNT] = {};
        u64 count = P11_SLOT_COUNT;
        PKLib_ListSlot(1, list, &count);
        P11MutexLock();
        // The loop condition was tested without the mutex, so the module may have been finalised
        // since. Only this test under the mutex makes sure that the table is still in use when
        // TakeEvent reads it.
        if (!P11IsInitialized()) {
            P11MutexUnlock();
            break;
        }
        const bool found = TakeEvent(pSlot);
        P11MutexUnlock();
        // A non-blocking call leaves after its first scan with either result, whereas a blocking
        // one goes round again when nothing was found.
        if (found || !blocking) {
            P11WaiterState.store(P11_WAITER_NONE);
            return found ? CKR_OK : CKR_NO_EVENT;
        }
    }
    // Reached when the module was finalised or the library ended, not after a normal answer. The
    // separate state lets others tell a waiter that has left from one that is still waiting.
    P11WaiterState.store(P11_WAITER_LEFT);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

} // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    P11_ENTER("C_GetSlotList");
    P11_VALUE("tokenPresent", tokenPresent);
    // The null check for pulCount comes only after the lock, so this log line needs its own.
    if (pulCount)
        P11_VALUE("count", *pulCount);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_RV rv = p11_.Lock(false);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    if (!pulCount) {
        P11_ERROR("Argument invalid");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    // The slots are listed into a local array first, so their number is known before the caller's
    // buffer is judged or written.
    u64 list[P11_SLOT_COUNT] = {};
    u64 count = P11_SLOT_COUNT;
    rv = PKLib_ListSlot(tokenPresent, list, &count);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // The count comes from the slot service and bounds the loops below, so it must not exceed the
    // array.
    if (count > P11_SLOT_COUNT)
        count = P11_SLOT_COUNT;
    // The IDs are noted in the slot table because TakeEvent reports an event by the entry's
    // slotId. The range test guards the index ID - 1.
    for (u64 i = 0; i < count; ++i) {
        if (list[i] >= 1 && list[i] <= P11_SLOT_COUNT)
            g_P11SlotTable[list[i] - 1].slotId = list[i];
    }
    // A null list is a size query: only the count is returned.
    if (!pSlotList) {
        *pulCount = count;
        P11_LEAVE(CKR_OK);
    }
    // The needed count is returned with the error and the list stays untouched. With room for 1
    // and two slots found, the caller gets 2 and can call again.
    if (*pulCount < count) {
        *pulCount = count;
        P11_LEAVE(CKR_BUFFER_TOO_SMALL);
    }
    for (u64 i = 0; i < count; ++i)
        pSlotList[i] = list[i];
    *pulCount = count;
    P11_LEAVE(CKR_OK);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    P11_ENTER("C_GetSlotInfo");
    P11_VALUE("slotID", slotID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pInfo)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!ValidSlot(slotID))
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    CK_RV rv = p11_.LockSlot(slotID);
    // The service fills a local copy, so the caller's structure is written only on success.
    CK_SLOT_INFO info;
    memset(&info, 0, sizeof info);
    if (rv == CKR_OK)
        rv = PKLib_GetSlotInfo(slotID, &info);
    if (rv == CKR_OK) {
        memset(pInfo, 0, sizeof *pInfo);
        memcpy(pInfo->slotDescription, info.slotDescription, sizeof pInfo->slotDescription);
        memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof pInfo->manufacturerID);
        pInfo->flags = info.flags;
        pInfo->hardwareVersion = info.hardwareVersion;
        pInfo->firmwareVersion = info.firmwareVersion;
    }
    P11_LEAVE(rv);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    P11_ENTER("C_GetTokenInfo");
    P11_VALUE("slotID", slotID);
    if (!pInfo) {
        P11_ERROR("pInfo being null");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!ValidSlot(slotID))
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    p11_.Watch(slotID);
    P11SlotEntry *entry = nullptr;
    CK_RV rv = p11_.LockSlot(slotID, &entry);
    PKLibTokenInfo info;
    memset(&info, 0, sizeof info);
    if (rv == CKR_OK)
        rv = PKLib_GetTokenInfo(slotID, &info);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    u64 rwCount = 0, count = 0;
    // The session counts come from the slot entry and not from the token, so they have to be read
    // while the slot is locked.
    SessCount(entry, &rwCount, &count);
    // PKCS#11 text fields are padded with blanks and have no terminating NUL. The numeric fields
    // are filled with blanks as well, but each of them is assigned below.
    memset(pInfo, ' ', sizeof *pInfo);
    memcpy(pInfo->label, info.label, sizeof pInfo->label);
    memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof pInfo->manufacturerID);
    memcpy(pInfo->model, info.manufacturerID, sizeof pInfo->model);
    memcpy(pInfo->serialNumber, info.serialNumber, sizeof pInfo->serialNumber);
    pInfo->flags = info.flags;
    pInfo->ulMaxSessionCount = 0xFFFF;
    pInfo->ulSessionCount = count;
    pInfo->ulMaxRwSessionCount = 0xFFFF;
    pInfo->ulRwSessionCount = rwCount;
    pInfo->ulMaxPinLen = info.maxPinLen;
    pInfo->ulMinPinLen = info.minPinLen;
    pInfo->ulTotalPublicMemory = info.totalPublicMemory;
    pInfo->ulFreePublicMemory = info.freePublicMemory;
    pInfo->ulTotalPrivateMemory = info.totalPrivateMemory;
    pInfo->ulFreePrivateMemory = info.freePrivateMemory;
    pInfo->hardwareVersion = VersionOf(info.hardwareVersion);
    pInfo->firmwareVersion = VersionOf(info.firmwareVersion);
    FillUtcTime(pInfo->utcTime);
    P11_LEAVE(CKR_OK);
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    P11_ENTER("C_WaitForSlotEvent");
    P11_VALUE("flags", flags);
    // The result is carried in a variable rather than left early, so that the slot ID is logged on
    // each path where the pointer allows it. Any flags value other than exactly CKF_DONT_BLOCK
    // makes the wait a blocking one.
    CK_RV rv;
    if (!P11_INITIALIZED())
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    else if (!pSlot)
        rv = CKR_ARGUMENTS_BAD;
    else
        rv = P11WaitForSlotEvent(pSlot, flags != CKF_DONT_BLOCK);
    if (pSlot)
        P11_VALUE("slotID", *pSlot);
    P11_LEAVE(rv);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount)
{
    P11_ENTER("C_GetMechanismList");
    P11_VALUE("slotID", slotID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pulCount)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!ValidSlot(slotID))
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    // The mechanism table is the same for all slots; the slot matters only in that locking it must
    // succeed.
    const CK_RV rv = p11_.LockSlot(slotID);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // The caller's room has to be saved before *pulCount is overwritten with the number of rows. A
    // size query and a buffer that is too small both leave the needed count behind.
    const CK_ULONG room = *pulCount;
    const u64 rows = P11MechanismTable.count;
    *pulCount = rows;
    if (!pMechanismList)
        P11_LEAVE(CKR_OK);
    if (room < rows)
        P11_LEAVE(CKR_BUFFER_TOO_SMALL);
    for (u64 i = 0; i < rows; ++i)
        pMechanismList[i] = P11MechanismTable.rows[i].type;
    P11_LEAVE(CKR_OK);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    P11_ENTER("C_GetMechanismInfo");
    P11_VALUE("slotID", slotID);
    P11_VALUE("mech type", type);
    if (!pInfo)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!ValidSlot(slotID))
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    const CK_RV rv = p11_.LockSlot(slotID);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // The row comes from the same module-wide table by its type; a type without a row is refused
    // and pInfo stays unwritten.
    const P11MechanismRow *row = mechFindRow(type);
    if (!row) {
        P11_ERROR("Mechanism invalid");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    pInfo->ulMinKeySize = row->ulMinKeySize;
    pInfo->ulMaxKeySize = row->ulMaxKeySize;
    pInfo->flags = row->flags;
    P11_LEAVE(CKR_OK);
}

} // extern "C"
