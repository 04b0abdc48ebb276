/* Transactions: every slot operation holds the slot's cross-process device
 * mutex while it works on the slot record and the token; SlotLock keeps one
 * open across calls. */
#include "ko/driver.h"
#include "slot_frame.h"

namespace {

bool BadSlot(u32 slot) { return slot == 0 || slot > KO_SLOT_MAX; }

/* The slot record is the driver's per-process blob; it is only touched under
 * the slot's device mutex, so a removal on another thread waits for us. */
u32 FetchRecord(u32 slot, BlkSlotTag **rec)
{
    u32 size = 0;
    return DrvGet(slot, DRV_TAG_SLOT_RECORD, rec, &size);
}

} // namespace

namespace ko::slot {

u32 BeginOnRecord(u32 u4SlotId, u32 u4CheckEvent, BlkSlotTag **pblkSlot, u32 u4TimeoutMs,
                  bool anyConnection)
{
    KO_OP_REFUSE_ENDED();
    if (!pblkSlot)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *pblkSlot = nullptr;
    if (BadSlot(u4SlotId))
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    if (DrvLock(u4SlotId, u4TimeoutMs) != KO_R_OK)
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    BlkSlotTag *rec = nullptr;
    const u32 got = FetchRecord(u4SlotId, &rec);
    if (got != KO_R_OK || !rec) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "SlotTransactionBegin getMemSlot Failed!!! u4SlotId = 0x%08X u4Result = 0x%08X",
                u4SlotId, got);
        DrvUnlock(u4SlotId);
        return KO_R_SLOT_BAD_SLOT;
    }
    // A listing may have connected a key plugged in to this slot before the
    // removal of the one the record is for was handled: the record's model
    // would send its commands to the other key, with the former key's state.
    // The removal handling takes it without asking its model for events.
    const bool current = DrvCheckSlotRecord(u4SlotId) == KO_R_OK;
    if (!current && !anyConnection) {
        DrvUnlock(u4SlotId);
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    }
    if (u4CheckEvent == 1 && current) {
        u32 flags = 0;
        const u32 rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenGetEvent, u4SlotId, 0, &flags);
        if (rv != KO_R_OK) {
            DrvUnlock(u4SlotId);
            return KO_FAIL(rv);
        }
        if (flags != 0) {
            rec->m_u4EventFlag |= flags;
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "SlotTransactionBegin u4SlotId = %08X u4EventFlag = %08X "
                    "pblkSlot->m_u4EventFlag = %08X u4SlotLockCount = %08X",
                    u4SlotId, flags, rec->m_u4EventFlag, rec->u4SlotLockCount);
            // Only so the model refreshes what it caches; delivery is SlotGetEvent's.
            KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenHandleEvent, u4SlotId, flags);
        }
    }
    rec->u4SlotLockCount += 1;
    *pblkSlot = rec;
    return KO_R_OK;
}

} // namespace ko::slot

extern "C" {

u32 SlotTransactionBegin(u32 u4SlotId, u32 u4CheckEvent, BlkSlotTag **pblkSlot, u32 u4TimeoutMs)
{
    return ko::slot::BeginOnRecord(u4SlotId, u4CheckEvent, pblkSlot, u4TimeoutMs, false);
}

u32 SlotTransactionBeginDefault(u32 u4SlotId, BlkSlotTag **pblkSlot)
{
    return SlotTransactionBegin(u4SlotId, 1, pblkSlot, KO_WAIT_INFINITE);
}

u32 SlotTransactionEnd(BlkSlotTag *pblkSlot)
{
    if (!pblkSlot)
        return KO_R_OK;
    const u32 slot = pblkSlot->u4SlotId;
    KO_CALL_ENTRY(pblkSlot->blkTokenOps, pfnTokenUpdateAccessTime, slot);
    if (pblkSlot->u4SlotLockCount > 0) {
        pblkSlot->u4SlotLockCount -= 1;
        DrvUnlock(slot);
    }
    return KO_R_OK;
}

u32 SlotLock(u32 u4SlotId) { return SlotLockTimeout(u4SlotId, KO_WAIT_INFINITE); }

u32 SlotLockTimeout(u32 u4SlotId, u32 u4TimeoutMs)
{
    KO_OP_ENTER("SlotLockTimeout", "u4SlotId", u4SlotId);
    BlkSlotTag *rec = nullptr;
    // Left open on purpose: SlotUnlock closes it.
    return KO_OP_LEAVE(SlotTransactionBegin(u4SlotId, 1, &rec, u4TimeoutMs));
}

u32 SlotUnlock(u32 u4SlotId)
{
    KO_OP_ENTER("SlotUnlock", "u4SlotId", u4SlotId);
    if (BadSlot(u4SlotId))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_SLOT));
    // Taken (recursively, when this thread holds the lock) so that an unlock
    // from a thread that never locked cannot close another thread's
    // transaction: it waits for that one and then finds nothing open.
    if (DrvLock(u4SlotId, KO_WAIT_INFINITE) != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_SLOT));
    BlkSlotTag *rec = nullptr;
    const u32 rv = FetchRecord(u4SlotId, &rec);
    if (rv == KO_R_OK)
        SlotTransactionEnd(rec);
    DrvUnlock(u4SlotId);
    return KO_OP_LEAVE(rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv));
}

u32 SlotGetTokenInfo(u32 u4SlotId, BlkTokenInfoTag *pblkInfo)
{
    KO_OP_ENTER("SlotGetTokenInfo", "u4SlotId", u4SlotId);
    ko::slot::Transaction t;
    u32 rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pblkInfo)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // The caller's size word is its room: the model fills a whole record of
    // ours, and no more than that room reaches the caller.
    u32 room = 0, version = 0;
    memcpy(&room, &pblkInfo->u4Size, sizeof room);
    memcpy(&version, &pblkInfo->u4Version, sizeof version);
    if (room < KO_TOKEN_INFO_OLD_SIZE)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (room > KO_TOKEN_INFO_SIZE)
        room = KO_TOKEN_INFO_SIZE;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = room;
    info.u4Version = version;
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenGetInfo, u4SlotId, &info);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    u32 filled = info.u4Size >= KO_TOKEN_INFO_OLD_SIZE && info.u4Size <= room ? info.u4Size : room;
    if (filled < KO_TOKEN_INFO_SIZE) {
        // Cut to the older form, which is the first 392 bytes of the new one.
        filled = KO_TOKEN_INFO_OLD_SIZE;
        info.u4Size = filled;
        info.u4Version = 0;
    }
    memcpy(pblkInfo, &info, filled);
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotGetIdViaHandle(u64 hHandle, u32 u4HandleType, u32 u4IdType, u32 *pu4Id)
{
    ko::slot::OpLog opLog_(__FILE__, __LINE__, "SlotGetIdViaHandle");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "hHandle=0x%08x,u4HandleType=%d,u4IdType=%d",
            (unsigned)hHandle, (int)u4HandleType, (int)u4IdType);
    if (!pu4Id || u4HandleType > 1)
        return KO_OP_LEAVE(KO_FAIL(KO_R_INVALID_ARG));
    const u32 handle = (u32)hHandle;
    const u32 slot = KO_HANDLE_SLOT(handle);
    ko::slot::Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (u4IdType == 0) {
        *pu4Id = slot;
    } else if (u4IdType == 1) {
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenAppGetId, slot, KO_HANDLE_APP(handle), pu4Id);
    } else if (u4IdType == 2 && u4HandleType == 1) {
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCntGetId, slot, KO_HANDLE_APP(handle),
                           KO_HANDLE_CNT(handle), pu4Id);
    } else {
        rv = KO_FAIL(KO_R_INVALID_ARG);
    }
    return KO_OP_LEAVE(rv);
}

u32 SlotGetSymKeyLen(u32 u4AlgId, u32 *pu4KeyLen)
{
    u32 length;
    switch (u4AlgId) {
    case 0x1:
        length = 8;
        break;
    case 0x2:
    case 0x8:
    case 0x100:
    case 0x200:
    case 0x400:
        length = 16;
        break;
    case 0x4:
    case 0x10:
        length = 24;
        break;
    case 0x20:
        length = 32;
        break;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    if (pu4KeyLen)
        *pu4KeyLen = length;
    return KO_R_OK;
}

} // extern "C"
