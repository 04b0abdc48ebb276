/* The slot library's start and stop, and the slot records: keys found by the
 * driver's change detection are connected through their token model, keys
 * gone are torn down, and both are reported as device events. */
#include <string.h>

#include <atomic>

#include "ko/driver.h"
#include "ko/fork.h"
#include "ko/pin_cache.h"
#include "ko/runtime.h"
#include "slot_cnt_common.h"
#include "slot_sm2_gather.h"

namespace {

std::atomic<u32> g_u4SlotLibInitCount{0};

// A forked child's slot service is not started: its first SlotLibInit
// starts its own UI client and driver, and its last SlotLibFinal stops
// those, never the parent's.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { g_u4SlotLibInitCount.store(0); });

/* Size of one hash object of a slot's hash-object list. */
constexpr u32 kHashObjectSize = 2456;

void *HashObjectCopy(void *element)
{
    void *copy = nullptr;
    if (KoMemAlloc(&copy, element, kHashObjectSize) != KO_R_OK)
        return nullptr;
    return copy;
}

void HashObjectFree(void *element) { SlotHashObjFree(element); }

/* Hash objects are told apart by their first word, the hash id. */
i32 HashObjectCompare(const void *element, const void *key)
{
    u32 a, b;
    memcpy(&a, element, 4);
    memcpy(&b, key, 4);
    return a < b ? -1 : a > b ? 1 : 0;
}

bool IsTransferFailure(u32 rv)
{
    return rv == 0xE0601008u || rv == 0xE0601009u || rv == 0xE060100Bu || rv == 0xE060100Cu ||
           rv == 0xE060100Du;
}

u32 SlotRecordClear(BlkSlotTag *rec)
{
    if (!rec->hHashList)
        return KO_R_OK;
    KO_TRY(KoListRelease(rec->hHashList));
    rec->hHashList = nullptr;
    return KO_R_OK;
}

u32 ConnectToken(u32 slot, BlkSlotTag &rec, u32 driverType, u32 *modelType)
{
    u8 ident[16];
    u32 rv = KO_R_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        memset(ident, 0, sizeof ident);
        rv = KO_CALL_ENTRY(rec.blkTokenOps, pfnTokenConnect, slot, ident, &rec.blkConnInfo);
        if (attempt == 1 || rv == KO_R_OK)
            break;
        if (IsTransferFailure(rv)) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "HandleSlotEventInsert()->TokenConnect: u4SlotId = 0x%08X TokenType = 0x%08X "
                    "return 0x%08X, sleep and try again",
                    slot, driverType, rv);
            KoOsSleep(200);
        } else if ((rv & 0xFFFFu) == 0x6FFAu) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "HandleSlotEventInsert()->TokenConnect: u4SlotId = 0x%08X TokenType = 0x%08X "
                    "return 0x%08X, try again",
                    slot, driverType, rv);
        } else {
            break;
        }
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "HandleSlotEventInsert()->TokenConnect: u4SlotId = 0x%08X TokenType = 0x%08X return "
            "0x%08X",
            slot, driverType, rv);
    memcpy(modelType, ident + 4, 4);
    return rv;
}

void SetTokenLanguage(u32 slot, TokenOps &ops)
{
    u32 language = 0;
    u32 rv = KoOsGetLanguage(&language);
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(ops, pfnTokenSetLangId, slot, language <= 2 ? language : 1u);
    if (rv != KO_R_OK)
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "HandleSlotEventInsert()->Failed to set language, error code: 0x%08X.", rv);
    else
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "HandleSlotEventInsert()->Succeeded to set language.");
}

/* Fills the record under the slot's mutex and stores it in the driver. */
u32 InsertLocked(u32 slot, BlkSlotTag &rec, bool *connected)
{
    u32 driverType = 0, size = sizeof driverType;
    KO_TRY(DrvGet(slot, DRV_TAG_TOKEN_TYPE, &driverType, &size));
    rec.blkTokenOps.u4Size = KO_TOKEN_OPS_SIZE;
    rec.blkTokenOps.u4Version = KO_TOKEN_OPS_VERSION;
    KO_TRY(TokenLoadOps(driverType, &rec.blkTokenOps));

    u32 modelType = 0;
    const u32 rv = ConnectToken(slot, rec, driverType, &modelType);
    *connected = rv == KO_R_OK;
    if (rv != KO_R_OK || modelType != driverType)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);

    u32 flags = 0;
    if (KO_CALL_ENTRY(rec.blkTokenOps, pfnTokenGetEvent, slot, 1, &flags) == KO_R_OK &&
        flags == KO_EVENT_RESUMED) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s->got device sleep resume event, flag=0x%08x",
                "HandleSlotEventInsert", flags);
        KO_CALL_ENTRY(rec.blkTokenOps, pfnTokenHandleEvent, slot, KO_EVENT_RESUMED);
    }
    rec.u4TokenType = modelType;
    SetTokenLanguage(slot, rec.blkTokenOps);
    KO_TRY(DrvSet(slot, DRV_TAG_SLOT_RECORD, &rec, sizeof rec));
    KO_CALL_ENTRY(rec.blkTokenOps, pfnTokenUpdateAccessTime, slot);
    return KO_R_OK;
}

/* Makes the record of a key the driver connected; the driver forgets a key
 * whose record cannot be made. Its insertion is told by the caller. */
u32 HandleSlotEventInsert(u32 slot)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s enter", "HandleSlotEventInsert");
    BlkSlotTag rec;
    memset(&rec, 0, sizeof rec);
    rec.u4SlotId = slot;
    bool locked = false, connected = false;
    u32 rv = KoListInit(&rec.hHashList, HashObjectCopy, HashObjectFree, HashObjectCompare);
    if (rv == KO_R_OK) {
        rv = DrvLock(slot, KO_WAIT_INFINITE);
        locked = rv == KO_R_OK;
    }
    if (rv == KO_R_OK)
        rv = InsertLocked(slot, rec, &connected);
    if (rv != KO_R_OK && connected) {
        // The model connected but the slot cannot be kept: let it release
        // what it holds for the slot, or its image outlives the slot.
        KO_CALL_ENTRY(rec.blkTokenOps, pfnTokenDisconnect, slot, 0);
    }
    if (locked)
        DrvUnlock(slot);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        SlotRecordClear(&rec);
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s leave, ret = 0x%08X", "HandleSlotEventInsert",
                rv);
        DrvDisconnect(slot); // the driver forgets the device
        return rv;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s leave, ret = 0x%08X", "HandleSlotEventInsert", 0u);
    return KO_R_OK;
}

/* Lets the model of a type release what it holds for the slot. */
void DisconnectAs(u32 type, u32 slot, u32 removed)
{
    TokenOps ops;
    memset(&ops, 0, sizeof ops);
    ops.u4Size = KO_TOKEN_OPS_SIZE;
    ops.u4Version = KO_TOKEN_OPS_VERSION;
    if (TokenLoadOps(type, &ops) == KO_R_OK && ops.pfnTokenDisconnect)
        ops.pfnTokenDisconnect(slot, removed);
}

u32 HandleSlotEventRemove(u32 slot, u32 report, u32 removed)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "HandleSlotEventRemove->enter u4SlotId = 0x%08X",
            slot);
    BlkSlotTag *rec = nullptr;
    u32 levels = 0; // mutex levels this thread holds on the slot, released below
    const u32 rv = ko::slot::BeginOnRecord(slot, 1, &rec, KO_WAIT_INFINITE, true);
    if (rv == KO_R_OK) {
        SlotRecordClear(rec);
        // No cached PIN outlives the slot here; a key pulled out takes the
        // shared records with it.
        SlotCachePinForget(rec, removed ? 1 : 0);
        KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenDisconnect, slot, removed);
        // Ours and those of a SlotLock this thread still holds: with the
        // record gone no SlotUnlock could release them, and the key's mutex
        // would stay taken for every process.
        levels = rec->u4SlotLockCount;
    } else {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "HandleSlotEventRemove->SlotTransactionBegin u4Result = 0x%08X", rv);
        if (DrvLock(slot, KO_WAIT_INFINITE) == KO_R_OK)
            levels = 1;
        u32 size = 0;
        if (DrvGet(slot, DRV_TAG_SLOT_RECORD, &rec, &size) == KO_R_OK && rec)
            SlotRecordClear(rec);
        u32 type = 0;
        size = sizeof type;
        const u32 got = DrvGet(slot, DRV_TAG_TOKEN_TYPE, &type, &size);
        if (got == KO_R_OK) {
            DisconnectAs(type, slot, removed);
        } else {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "HandleSlotEventRemove->DrvGet:DRV_TAG_TOKEN_TYPE, u4Result = 0x%08X", got);
            DisconnectAs(KO_TOKEN_FAT, slot, removed);
            DisconnectAs(KO_TOKEN_GM, slot, removed);
        }
    }
    DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0);
    DrvSet(slot, DRV_TAG_SLOT_RECORD, nullptr, 0);
    for (u32 i = 0; i < levels; ++i)
        DrvUnlock(slot);
    if (report)
        SlotCallRegisterdCallBack(slot, KO_EVENT_REMOVED);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "HandleSlotEventRemove->leave u4SlotId = 0x%08X",
            slot);
    return KO_R_OK;
}

u32 slotDetectChange()
{
    u32 removedSlots[KO_SLOT_MAX], insertedSlots[KO_SLOT_MAX];
    u32 removedCount = KO_SLOT_MAX, insertedCount = KO_SLOT_MAX;
    KO_TRY(DrvPollSlotEvent(removedSlots, &removedCount, insertedSlots, &insertedCount));
    // Other threads' listings wait until each inserted key's record is made
    // or given up; each is told here, however this ends, and before any
    // callback runs: a callback may wait for a thread that waits for them.
    struct Reports {
        const u32 *slots;
        u32 count, told = 0;
        void TellAll()
        {
            for (; told < count; ++told)
                DrvInsertHandled(slots[told]);
        }
        ~Reports() { TellAll(); }
    } reports{insertedSlots, insertedCount};
    if (removedCount == 0 && insertedCount == 0)
        return KO_R_OK;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s u4RemoveCount = %08X u4InsertCount = %08X",
            "slotDetectChange", removedCount, insertedCount);
    for (u32 i = 0; i < removedCount; ++i)
        HandleSlotEventRemove(removedSlots[i], 0, 1);
    u32 rv = KO_R_OK;
    bool made[KO_SLOT_MAX] = {};
    for (u32 i = 0; i < insertedCount; ++i) {
        rv = HandleSlotEventInsert(insertedSlots[i]);
        made[i] = rv == KO_R_OK;
    }
    reports.TellAll();
    for (u32 i = 0; i < removedCount; ++i)
        SlotCallRegisterdCallBack(removedSlots[i], KO_EVENT_REMOVED);
    for (u32 i = 0; i < insertedCount; ++i) {
        if (made[i])
            SlotCallRegisterdCallBack(insertedSlots[i], KO_EVENT_INSERTED);
    }
    return rv; // a last key that failed to connect fails this listing
}

/* The session gate of the product, or 0xE0600003 when it has none. */
u32 CheckSession()
{
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    return KO_CALL_ENTRY(hooks, pfnCheckSession);
}

} // namespace

extern "C" {

u32 SlotLibInit(void)
{
    KO_OP_ENTER_NAME("SlotLibInit");
    if (g_u4SlotLibInitCount.load() != 0) {
        g_u4SlotLibInitCount += 1;
        return KO_OP_LEAVE(KO_R_OK);
    }
    KoCommonLibInit();
    BlkPlatCfgTag *cfg = nullptr;
    u32 rv = KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg);
    if (rv == KO_R_OK && !cfg)
        rv = KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    if (rv == KO_R_OK) {
        const PlatformSlotHooksTag &hooks = *SlotHooks();
        u32 noUi = cfg->u4NoUi;
        if (hooks.pfnGetNoUiFlag) {
            u32 offered = noUi;
            if (hooks.pfnGetNoUiFlag(&offered) == KO_R_OK)
                noUi = offered;
        }
        UiMidwareInit(noUi, cfg->blkDrvInitParam.m_u4ProductId, nullptr);
        rv = DrvInit(&cfg->blkDrvInitParam);
        if (rv == KO_R_OK && hooks.pfnLibInit)
            rv = hooks.pfnLibInit();
    }
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        DrvFinal();
        KoCommonLibRelease(); // the reference this call took
        return KO_OP_LEAVE(rv);
    }
    g_u4SlotLibInitCount += 1;
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotLibFinal(void)
{
    KO_OP_ENTER_NAME("SlotLibFinal");
    if (g_u4SlotLibInitCount.load() == 0) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "SlotLibFinal g_u4SlotLibInitCount = 0x00!!!");
        return 0xFFFFFFFFu;
    }
    if (--g_u4SlotLibInitCount > 0)
        return KO_OP_LEAVE(KO_R_OK);
    // Decryptions in parts end with the library: nothing a thread gave
    // before the stop belongs to a ciphertext it gives after a new start.
    ko::slot::Sm2GatherEndAll();
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    if (hooks.pfnLibFinal) {
        const u32 rv = hooks.pfnLibFinal();
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
    }
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
    const u32 listed = DrvGetSlotList(1, slots, &count);
    if (listed != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(listed));
    for (u32 i = 0; i < count; ++i)
        HandleSlotEventRemove(slots[i], 0, 0);
    UiMidwareFinal();
    const u32 rv = DrvFinal();
    KoCommonLibRelease();
    return KO_OP_LEAVE(rv);
}

void SlotLibFinalAll(void)
{
    while (g_u4SlotLibInitCount.load() != 0 && SlotLibFinal() == KO_R_OK) {
    }
}

u32 SlotList(u32 u4Flag, u32 *pu4SlotIdList, u32 *pu4SlotIdCount)
{
    KO_OP_REFUSE_ENDED();
    const u32 gate = CheckSession();
    if (gate != KO_R_OK) {
        // Outside the user's session every key is let go and none is listed.
        u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
        if (DrvGetSlotList(1, slots, &count) != KO_R_OK)
            return KO_FAIL(gate);
        for (u32 i = 0; i < count; ++i) {
            HandleSlotEventRemove(slots[i], 1, 0);
            DrvDisconnect(slots[i]);
        }
        if (pu4SlotIdCount)
            *pu4SlotIdCount = 0;
        return KO_R_OK;
    }
    if (!pu4SlotIdList || !pu4SlotIdCount) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s pu4SlotIdList=0x%08x, pu4SlotIdCount=0x%08x",
                "SlotList", (unsigned)(uintptr_t)pu4SlotIdList,
                (unsigned)(uintptr_t)pu4SlotIdCount);
        return KO_R_SLOT_BAD_ARG;
    }
    *pu4SlotIdCount = 0;
    KO_TRY(slotDetectChange());
    // A key another thread's listing connected is listed once its record is
    // made: the caller's next call on the slot would find none before.
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
    KO_TRY(DrvGetRecordedSlotList(u4Flag, slots, &count));
    memcpy(pu4SlotIdList, slots, count * sizeof(u32));
    *pu4SlotIdCount = count;
    return KO_R_OK;
}

u32 SlotGetInfo(u32 u4SlotId, BlkSlotInfoTag *pblkInfo)
{
    KO_OP_ENTER("SlotGetInfo", "u4SlotId", u4SlotId);
    ko::slot::Transaction t;
    u32 rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    u32 flags = 0, size = sizeof flags;
    rv = DrvGet(u4SlotId, DRV_TAG_DEV_FLAGS, &flags, &size);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pblkInfo)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    size = sizeof pblkInfo->szDevPath;
    rv = DrvGet(u4SlotId, DRV_TAG_DEV_PATH, pblkInfo->szDevPath, &size);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The slot has a record, so a token is there: callers test bit 0.
    pblkInfo->u4State = 1;
    pblkInfo->u4DevFlags = flags;
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotLangIdToIndex(u32 u4LangId)
{
    if (u4LangId == 1028)
        return 2;
    if (u4LangId == 1033)
        return 1;
    return 0;
}

u32 SlotIndexToLangId(u8 u1Index)
{
    static const u32 kLcid[3] = {2052, 1033, 1028};
    return u1Index <= 2 ? kLcid[u1Index] : 2052u;
}

} // extern "C"
