// Helpers the driver's files share: the device-table lock, connections in
// use by exchanges, the session-key-valid bit, the clock of the exchange
// loops, the transport of a slot, and the wait pseudo-command that both the
// HID and the CCID exchanges recognise.
#include <pthread.h>

#include <unordered_map>

#include "drv_internal.h"
#include "ko/fork.h"
#include "ko/ipc.h"

namespace drv {

u32 TableLock()
{
    if (!g.table)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    KO_TRY(KoShareMemLock(g.table));
    return 0;
}

void TableUnlock()
{
    if (g.table)
        KoShareMemUnlock(g.table);
}

// ---- Connections in use by exchanges ----

namespace {
struct ConnUse {
    u32 users;
    u32 (*disconnect)(void *); // set when the slot let go of it meanwhile
    BlkDrvSlotTag *slot;       // whose session dies with the connection
};
// A plain mutex: unlike std::mutex its use cannot throw, so releasing a
// connection is safe in destructors and on every failure path.
pthread_mutex_t g_connMutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<void *, ConnUse> g_connUse;

// The exchanges of a forked child's parent do not run in the child.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    g_connMutex = PTHREAD_MUTEX_INITIALIZER;
    ko::Renew(g_connUse);
});

class ConnLock {
public:
    ConnLock() { pthread_mutex_lock(&g_connMutex); }
    ~ConnLock() { pthread_mutex_unlock(&g_connMutex); }
    ConnLock(const ConnLock &) = delete;
    ConnLock &operator=(const ConnLock &) = delete;
};
} // namespace

void *AcquireConn(BlkDrvSlotTag *slot)
{
    ConnLock lock;
    void *conn = slot->m_hConn;
    const size_t idx = (size_t)(slot - g.slots);
    if (conn && idx < KO_DRV_SLOT_COUNT && HoldsLock(idx) &&
        __atomic_load_n(&g.lockGen[idx], __ATOMIC_RELAXED) != g.connGen[idx])
        return nullptr;
    if (conn)
        ++g_connUse[conn].users;
    return conn;
}

void ReleaseConn(void *conn)
{
    u32 (*disconnect)(void *) = nullptr;
    BlkDrvSlotTag *slot = nullptr;
    {
        ConnLock lock;
        auto it = g_connUse.find(conn);
        if (it == g_connUse.end())
            return;
        if (--it->second.users == 0) {
            disconnect = it->second.disconnect;
            slot = it->second.slot;
            g_connUse.erase(it);
        }
    }
    if (disconnect) {
        disconnect(conn);
        // The slot's device mutex is still held by this exchange's caller,
        // so no newer session can exist yet.
        if (slot)
            WipeSession(slot);
    }
}

void SetConn(BlkDrvSlotTag *slot, void *conn)
{
    ConnLock lock;
    slot->m_hConn = conn;
    const size_t idx = (size_t)(slot - g.slots);
    if (idx < KO_DRV_SLOT_COUNT)
        ++g.connGen[idx];
}

uintptr_t ThreadTag()
{
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

u32 ConnGeneration(const BlkDrvSlotTag *slot)
{
    ConnLock lock;
    return g.connGen[slot - g.slots];
}

bool DetachConn(BlkDrvSlotTag *slot, u32 (*disconnect)(void *), void **conn)
{
    ConnLock lock;
    *conn = slot->m_hConn;
    slot->m_hConn = nullptr;
    if (!*conn)
        return false;
    auto it = g_connUse.find(*conn);
    if (it != g_connUse.end() && it->second.users > 0) {
        it->second.disconnect = disconnect;
        it->second.slot = slot;
        return false;
    }
    return true;
}

// ---- Session-key-valid bit ----

void SmClearValid(BlkDrvSlotTag *slot)
{
    __atomic_and_fetch(&slot->m_sm.m_u4Flags, ~KO_SM_FLAG_KEY_VALID, __ATOMIC_SEQ_CST);
}

void SmSetValid(BlkDrvSlotTag *slot)
{
    __atomic_or_fetch(&slot->m_sm.m_u4Flags, KO_SM_FLAG_KEY_VALID, __ATOMIC_SEQ_CST);
}

bool SmIsValid(const BlkDrvSlotTag *slot)
{
    return __atomic_load_n(&slot->m_sm.m_u4Flags, __ATOMIC_SEQ_CST) & KO_SM_FLAG_KEY_VALID;
}

void WipeSession(BlkDrvSlotTag *slot)
{
    SmClearValid(slot);
    KoMemSafeClear(&slot->m_sm.m_u4SessionId, sizeof slot->m_sm.m_u4SessionId);
    KoMemSafeClear(slot->m_sm.m_u1SessionKey, sizeof slot->m_sm.m_u1SessionKey);
}

// ---- Clock ----

namespace {
void DefaultSleep(u32 ms) { KoOsSleep(ms); }
u32 DefaultTick() { return KoOsGetTickCount(); }
SleepFn g_sleep = DefaultSleep;
TickFn g_tick = DefaultTick;
} // namespace

void SetClock(SleepFn sleepFn, TickFn tickFn)
{
    g_sleep = sleepFn ? sleepFn : DefaultSleep;
    g_tick = tickFn ? tickFn : DefaultTick;
}

void Sleep(u32 ms) { g_sleep(ms); }
u32 Tick() { return g_tick(); }

u32 BusyWait(u32 ms)
{
    // The real clock sleeps on the end mark itself: a key that asks for
    // minutes keeps no exiting process waiting.
    if (g_sleep == DefaultSleep)
        return KoCommonLibWaitUnlessEnded(ms) ? KO_R_DRV_ENDED : 0u;
    if (const u32 ended = StillWaiting())
        return ended;
    if (ms)
        g_sleep(ms);
    return StillWaiting();
}

// ---- A claim right after the device mutex was taken ----

namespace {
thread_local bool t_claimMayWait = false;
} // namespace

void ArmClaimWait() { t_claimMayWait = true; }
void DisarmClaimWait() { t_claimMayWait = false; }

bool TakeClaimWait()
{
    const bool armed = t_claimMayWait;
    t_claimMayWait = false;
    return armed;
}

u32 SlotOps(const BlkDrvSlotTag *s, BlkDrvTypeOpsTag *ops)
{
    KO_TRY(DrvGetTypeOps(g.connType[s - g.slots], ops));
    return 0;
}

} // namespace drv

extern "C" EnBool DrvIsWaitCommand(const u8 *apdu, u32 apduLen, u32 *waitMs)
{
    if (!apdu || apduLen != 8 || apdu[0] != 0xFF || apdu[1] != 0xFF || apdu[2] != 0xFF ||
        apdu[3] != 0xFF)
        return 0;
    if (waitMs)
        memcpy(waitMs, apdu + 4, 4);
    return 1;
}
