// Slot discovery and hot plug: keys that left are disconnected, keys that
// arrived are placed in the shared table (reusing another process's record
// for the same device, so every process agrees on the slot number) and
// connected; slot lists, status, disconnect and answer to reset.
#include <linux/futex.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "drv_internal.h"
#include "ko/fork.h"
#include "ko/ipc.h"

using drv::g;

namespace {

bool Connected(const BlkDrvSlotTag *s) { return s->m_hConn && s->m_hDevMutex; }

bool SamePath(const char *a, const char *b) { return strncasecmp(a, b, KO_DRV_PATH_SIZE) == 0; }

// Path each slot's connection was made for, to tell its record apart from a
// record another process reused meanwhile.
char g_connPath[KO_DRV_SLOT_COUNT][KO_DRV_PATH_SIZE];

// A forked child has none of its parent's connections.
[[maybe_unused]] const bool g_forkHandled =
    ko::AtForkChild([] { memset(g_connPath, 0, sizeof g_connPath); });

} // namespace

extern "C" u64 OsGetLastWakeTime(void) { return 1; }

extern "C" u32 OsCheckSleepResume(u64 *lastWake)
{
    if (!lastWake)
        return 0;
    u64 now = OsGetLastWakeTime(), stored = *lastWake;
    u32 resumed = 0;
    if (stored == 0) {
        DRV_LOGE("OsCheckSleepResume(): false. *pu64LastWakeTime=0");
    } else if (stored == now) {
    } else if (now == 1) {
        DRV_LOGE("OsCheckSleepResume(): false. *pu64LastWakeTime=0x%08llx, u64Time=0x%08llx",
                 (unsigned long long)stored, (unsigned long long)now);
    } else {
        DRV_LOGI("OsCheckSleepResume(): true. *pu64LastWakeTime=0x%08llx, u64Time=0x%08llx",
                 (unsigned long long)stored, (unsigned long long)now);
        resumed = 1;
    }
    *lastWake = now;
    return resumed;
}

extern "C" u32 DrvConnectSlot(u32 slot, u32 tokenType)
{
    BlkDrvSlotTag *s;
    BlkDrvDevInfoTag *dev;
    u32 r = DrvGetSlot(slot, &s, &dev);
    if (r == 0 && !dev)
        r = KO_R_DRV_NOT_STARTED;
    if (r)
        return KO_FAIL(r);
    const u32 idx = slot - 1;
    BlkDrvTypeOpsTag ops;
    r = DrvGetTypeOps(dev->m_u4DevType, &ops);
    if (r)
        return KO_FAIL(r);
    // A connection left over for another device is dropped first.
    if (s->m_hConn &&
        (g.connType[idx] != dev->m_u4DevType || !SamePath(g_connPath[idx], dev->m_szPath))) {
        BlkDrvTypeOpsTag old;
        if (drv::SlotOps(s, &old) == 0)
            drv::DisconnectSlot(s, nullptr, &old, false);
    }
    bool madeConn = false;
    if (!s->m_hConn) {
        void *conn = nullptr;
        r = ops.m_funConnect(dev->m_szPath, tokenType, &conn);
        if (r)
            return KO_FAIL(r);
        drv::SetConn(s, conn);
        s->m_u4TokenType = tokenType;
        g.connType[idx] = dev->m_u4DevType;
        memcpy(g_connPath[idx], dev->m_szPath, KO_DRV_PATH_SIZE);
        g_connPath[idx][KO_DRV_PATH_SIZE - 1] = 0;
        madeConn = true;
    }
    if (!s->m_hDevMutex) {
        void *mutex = nullptr;
        r = drv::CreateDevMutex(idx, &mutex);
        if (r || !mutex) {
            DRV_LOGW("Connect()-> u4Result = %08X m_hDevMutex = %p", r, mutex);
            if (madeConn)
                drv::DisconnectSlot(s, nullptr, &ops, false);
            return KO_FAIL(r ? r : KO_R_DRV_NO_MEMORY);
        }
        s->m_hDevMutex = mutex;
    }
    s->m_u4SlotId = slot;
    return 0;
}

// The shared record is cleared only while it still describes the device this
// slot's connection was made for.
u32 drv::DisconnectSlot(BlkDrvSlotTag *s, BlkDrvDevInfoTag *dev, const BlkDrvTypeOpsTag *ops,
                        bool freeRecord)
{
    const u32 idx = (u32)(s - g.slots);
    const bool ownRecord =
        dev && g.connType[idx] == dev->m_u4DevType && SamePath(g_connPath[idx], dev->m_szPath);
    u32 r = 0;
    void *conn = nullptr;
    // The session ends with the connection; its key is wiped now, or by a
    // running exchange when it lets go of the connection.
    SmClearValid(s);
    if (DetachConn(s, ops->m_funDisconnect, &conn)) {
        r = ops->m_funDisconnect(conn);
        if (r)
            DRV_LOGE("drvDisconnect(): m_funDisconnect return error(0x%08x). Just ignore.", r);
        WipeSession(s);
    } else if (!conn) {
        WipeSession(s);
    }
    if (freeRecord && ownRecord)
        __atomic_and_fetch(&dev->m_u4Flags, ~(KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT),
                           __ATOMIC_SEQ_CST);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 HandleDevInsert(const char *path, const char *keyName, u32 id, u32 devType)
{
    if (!path)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    KO_TRY(DrvFilterDevice(path, id, devType));
    drv::TableHold lock;
    KO_TRY(lock.Result());
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
        if (SamePath(g.records[i].m_szPath, path) && Connected(&g.slots[i])) {
            // Listed and connected here: the record is in use, even when a
            // process that had not yet seen the key freed it as stale.
            __atomic_or_fetch(&g.records[i].m_u4Flags, KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT,
                              __ATOMIC_SEQ_CST);
            return 0;
        }
    }
    if (!KoOsProcRunInActiveSession()) {
        DRV_LOGI("ListCallbackCheckExist()->KoOsProcRunInActiveSession false");
        return 0;
    }
    DRV_LOGI("HandleDevInsert()->devType: %d, Dev path: %s pszDriverKeyName = %s", (int)devType,
             path, keyName ? keyName : "");

    // The record another process made for this device wins (one in use over
    // a freed one); otherwise the first free record.
    int match = -1, freeMatch = -1, candidate = -1;
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
        const BlkDrvDevInfoTag &rec = g.records[i];
        const bool inUse = rec.m_u4Flags & KO_DRV_FLAG_IN_USE;
        if (rec.m_u4DevType == devType && SamePath(rec.m_szPath, path)) {
            if (inUse && match < 0)
                match = (int)i;
            else if (!inUse && freeMatch < 0)
                freeMatch = (int)i;
        }
        if (!inUse && candidate < 0)
            candidate = (int)i;
    }
    if (match < 0)
        match = freeMatch;

    int idx;
    bool wasInUse = false;
    if (match >= 0) {
        idx = match;
        DRV_LOGI("HandleDevInsert()-> use old index (%08X)", (u32)idx);
        BlkDrvDevInfoTag &rec = g.records[idx];
        wasInUse = rec.m_u4Flags & KO_DRV_FLAG_IN_USE;
        __atomic_or_fetch(&rec.m_u4Flags, KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT,
                          __ATOMIC_SEQ_CST);
    } else if (candidate >= 0) {
        idx = candidate;
        BlkDrvDevInfoTag &rec = g.records[idx];
        KoStrCopy(rec.m_szPath, sizeof rec.m_szPath, path);
        memset(rec.m_szKeyName, 0, sizeof rec.m_szKeyName);
        if (keyName)
            KoStrCopy(rec.m_szKeyName, sizeof rec.m_szKeyName, keyName);
        rec.m_u4DevType = devType;
        rec.m_u4Id = id;
        __atomic_or_fetch(&rec.m_u4Flags, KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT,
                          __ATOMIC_SEQ_CST);
    } else {
        DRV_LOGI("HandleDevInsert() leave");
        return 0;
    }

    BlkDrvSlotTag *s = &g.slots[idx];
    const u32 r = DrvConnectSlot((u32)idx + 1, DrvTokenTypeFromId(id));
    if (r) {
        KO_LOG_RESULT(r);
        // A record other processes use stays theirs.
        if (!wasInUse)
            __atomic_and_fetch(&g.records[idx].m_u4Flags,
                               ~(KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT), __ATOMIC_SEQ_CST);
        s->m_u4SlotId = 0;
        s->m_u8LastWake = 0;
    } else {
        s->m_u8LastWake = OsGetLastWakeTime();
        if (g.insertedCount < KO_DRV_SLOT_COUNT)
            g.inserted[g.insertedCount++] = (u32)idx + 1;
    }
    DRV_LOGI("HandleDevInsert() leave");
    return 0;
}

extern "C" u32 DrvEnumDevices(u32 *inserted, u32 *count)
{
    g.insertedCount = 0;
    for (u32 type : drv::kTypeOrder) {
        if (!(g.typeMask & type))
            continue;
        BlkDrvTypeOpsTag ops;
        KO_TRY(DrvGetTypeOps(type, &ops));
        // A transport that cannot list leaves the others to list theirs.
        const u32 r = ops.m_funEnumerate(HandleDevInsert);
        if (r)
            KO_LOG_RESULT(r);
    }
    KO_TRY(KoGetReturnCount(g.inserted, g.insertedCount, inserted, count, sizeof(u32)));
    return 0;
}

// Paths a transport lists, gathered through its enumerate operation; used
// under the table lock only.
static std::vector<std::string> *g_listed;

static u32 CollectListed(const char *path, const char *, u32, u32)
{
    if (path)
        g_listed->emplace_back(path);
    return 0;
}

// Records of devices that are no longer listed are freed, so that a table
// left behind by processes that ended (or were killed) still admits keys.
// Only records this process can judge are touched: a transport of its own,
// a device its filters admit, and no connection of its own on the slot.
void drv::SweepStaleRecords()
{
    for (u32 type : {KO_DRV_TYPE_HID, KO_DRV_TYPE_CCID}) {
        BlkDrvTypeOpsTag ops;
        if (!(g.typeMask & type) || DrvGetTypeOps(type, &ops) != 0)
            continue;
        std::vector<std::string> listed;
        g_listed = &listed;
        u32 r = ops.m_funEnumerate(CollectListed);
        g_listed = nullptr;
        if (r)
            continue;
        for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
            BlkDrvDevInfoTag &rec = g.records[i];
            if (!(rec.m_u4Flags & KO_DRV_FLAG_IN_USE) || rec.m_u4DevType != type ||
                g.slots[i].m_hConn || DrvFilterDevice(rec.m_szPath, rec.m_u4Id, type) != 0)
                continue;
            bool found = false;
            for (const std::string &p : listed)
                found = found || SamePath(p.c_str(), rec.m_szPath);
            if (!found) {
                DRV_LOGI("Free the record of a device no longer present, index %u: %s", i,
                         rec.m_szPath);
                __atomic_and_fetch(&rec.m_u4Flags, ~(KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT),
                                   __ATOMIC_SEQ_CST);
            }
        }
    }
}

static u32 PollSlotEvent(u32 *removed, u32 *removedCount, u32 *inserted, u32 *insertedCount)
{
    if (!g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    drv::TableHold lock;
    KO_TRY(lock.Result());
    u32 gone[KO_DRV_SLOT_COUNT], nGone = 0;
    const bool active = KoOsProcRunInActiveSession() != 0;
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
        BlkDrvSlotTag *s = &g.slots[i];
        if (!Connected(s))
            continue;
        BlkDrvTypeOpsTag ops;
        KO_TRY(drv::SlotOps(s, &ops));
        if (!active || ops.m_funIsPresent(s->m_hConn) != 0) {
            drv::DisconnectSlot(s, &g.records[i], &ops, true);
            gone[nGone++] = i + 1;
        } else if (OsCheckSleepResume(&s->m_u8LastWake)) {
            drv::SmClearValid(s);
        }
    }
    KO_TRY(KoGetReturnCount(gone, nGone, removed, removedCount, sizeof(u32)));
    u32 found[KO_DRV_SLOT_COUNT], nFound = KO_DRV_SLOT_COUNT;
    if (active) {
        drv::SweepStaleRecords();
        KO_TRY(DrvEnumDevices(found, &nFound));
    } else {
        nFound = 0;
    }
    KO_TRY(KoGetReturnCount(found, nFound, inserted, insertedCount, sizeof(u32)));
    // Connected, so listed from now on, yet without the slot service's
    // record until the caller has made it.
    for (u32 i = 0; i < nFound; ++i)
        __atomic_store_n(&g.inserting[found[i] - 1], drv::ThreadTag(), __ATOMIC_SEQ_CST);
    return 0;
}

extern "C" u32 DrvPollSlotEvent(u32 *removed, u32 *removedCount, u32 *inserted, u32 *insertedCount)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return PollSlotEvent(removed, removedCount, inserted, insertedCount); });
}

void drv::ReportInsertion(u32 idx, bool anyThread)
{
    // A mark another thread set since (the key failed and a listing there
    // connected it again) stays that thread's to clear.
    uintptr_t owner =
        anyThread ? __atomic_load_n(&g.inserting[idx], __ATOMIC_SEQ_CST) : drv::ThreadTag();
    if (owner == 0 || !__atomic_compare_exchange_n(&g.inserting[idx], &owner, uintptr_t{0}, false,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    // Waiters are not counted (a fork from a signal handler in a wait would
    // leave the child's count wrong); a report is one per key connected.
    __atomic_add_fetch(&g.insertsReported, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &g.insertsReported, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

extern "C" void DrvInsertHandled(u32 slot)
{
    if (slot - 1u < KO_DRV_SLOT_COUNT)
        drv::ReportInsertion(slot - 1u, false);
}

// The slot numbers a listing names in a mode (DrvGetSlotList's rule); under
// the table lock.
static u32 CollectSlots(u32 mode, u32 *slots)
{
    u32 n = 0;
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT; ++i) {
        if (mode != 1 || ((g.records[i].m_u4Flags & KO_DRV_FLAG_IN_USE) && Connected(&g.slots[i])))
            slots[n++] = i + 1;
    }
    return n;
}

extern "C" u32 DrvGetSlotList(u32 mode, u32 *slots, u32 *count)
{
    if (!g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    if (!slots || !count)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    drv::TableHold lock;
    KO_TRY(lock.Result());
    *count = CollectSlots(mode, slots);
    return 0;
}

// Whether a slot of the list waits for the record a thread other than self
// is making; the marks alone tell it, so nothing is left to count in a
// forked child.
static bool RecordsAwaited(const u32 *slots, u32 n, uintptr_t self)
{
    for (u32 i = 0; i < n; ++i) {
        const uintptr_t owner = __atomic_load_n(&g.inserting[slots[i] - 1], __ATOMIC_SEQ_CST);
        if (owner != 0 && owner != self)
            return true;
    }
    return false;
}

extern "C" u32 DrvGetRecordedSlotList(u32 mode, u32 *slots, u32 *count)
{
    if (!slots || !count)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    const uintptr_t self = drv::ThreadTag();
    bool mayWait = true;
    for (u32 i = 0; i < KO_DRV_SLOT_COUNT && mayWait; ++i)
        mayWait = !drv::HoldsLock(i);
    for (;;) {
        // Also where a wait in progress when a signal handler forked ends in
        // the child: its driver is not started.
        if (!g.started)
            return KO_FAIL(KO_R_DRV_NOT_STARTED);
        u32 listed[KO_DRV_SLOT_COUNT], n, seen;
        {
            drv::TableHold lock;
            KO_TRY(lock.Result());
            // The word is read before the marks: a report after this read
            // changes it, and the wait below returns at once.
            seen = __atomic_load_n(&g.insertsReported, __ATOMIC_SEQ_CST);
            n = CollectSlots(mode, listed);
            if (!mayWait || !RecordsAwaited(listed, n, self)) {
                memcpy(slots, listed, n * sizeof(u32));
                *count = n;
                return 0;
            }
        }
        syscall(SYS_futex, &g.insertsReported, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

extern "C" u32 DrvGetSlotStatus(u32 slot, u32 *status)
{
    if (!g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    if (!status)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    drv::TableHold lock;
    KO_TRY(lock.Result());
    *status = KO_DRV_SLOT_ABSENT;
    // A slot number outside 1 to 32 is simply absent.
    if (slot - 1u >= KO_DRV_SLOT_COUNT)
        return 0;
    BlkDrvSlotTag *s = &g.slots[slot - 1];
    if (Connected(s)) {
        BlkDrvTypeOpsTag ops;
        KO_TRY(drv::SlotOps(s, &ops));
        if (ops.m_funIsPresent(s->m_hConn) == 0)
            *status = KO_DRV_SLOT_PRESENT;
    }
    return 0;
}

extern "C" u32 DrvDisconnect(u32 slot)
{
    drv::TableHold lock;
    KO_TRY(lock.Result());
    BlkDrvSlotTag *s;
    BlkDrvDevInfoTag *dev;
    KO_TRY(DrvGetSlot(slot, &s, &dev));
    if (!s->m_hConn)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    BlkDrvTypeOpsTag ops;
    KO_TRY(drv::SlotOps(s, &ops));
    // The record stays in use while the key is there: other processes may be
    // using it, and a later listing finds it again by its path.
    const bool present = ops.m_funIsPresent(s->m_hConn) == 0;
    KO_TRY(drv::DisconnectSlot(s, dev, &ops, !present));
    return 0;
}

extern "C" u32 DrvGetAtr(u32 slot, u8 *atr, u32 *atrLen)
{
    BlkDrvSlotTag *s;
    KO_TRY(DrvGetSlot(slot, &s, nullptr));
    if (atr && !atrLen)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        drv::ConnHold hold(s);
        if (!hold.Get())
            return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
        BlkDrvTypeOpsTag ops;
        KO_TRY(drv::SlotOps(s, &ops));
        KO_TRY(ops.m_funPowerOn(hold.Get(), atr, atrLen));
        return 0;
    });
}
