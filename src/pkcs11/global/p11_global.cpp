/* Library state, the slot table, the library mutex and the device-event
 * callback. */
#include "global/p11_global.h"

#include <pthread.h>
#include <string.h>

#include <mutex>

#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "session/sess_session.h"

P11SlotEntry g_P11SlotTable[P11_SLOT_COUNT + 1];
std::atomic<u32> P11WaiterState{P11_WAITER_NONE};

namespace {

std::atomic<u64> g_initialized{0}; // bit 0: C_Initialize succeeded
std::atomic<void *> g_mutex{nullptr};
std::mutex g_mutexCreation;

/* How many holds of the library mutex this thread has. A thread that ends
 * with holds left (it left a call by a long jump, or was cancelled in one)
 * gives them back as it ends: no other thread's call could ever take the
 * mutex again. The key's value, set at a thread's first hold, points at its
 * count, so that its destructor reaches it without a first touch of this
 * library's thread-local storage (which allocates). In a forked child the
 * forking thread's holds are of the parent's mutex: the calls it was in
 * count them down as they leave, and release nothing. */
thread_local u32 t_holds = 0; // the count, and kKeyed once the key points at it
constexpr u32 kKeyed = 0x80000000u;
pthread_key_t g_holdsKey;
const bool g_holdsKeyMade =
    pthread_key_create(&g_holdsKey, [](void *count) {
        u32 &holds = *static_cast<u32 *>(count);
        void *m = g_mutex.load();
        if (!m || (holds & ~kKeyed) == 0)
            return;
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "a thread ended holding the library mutex %u time(s): given back", holds & ~kKeyed);
        for (; (holds & ~kKeyed) > 0; --holds)
            KoMutexRelease(m);
    }) == 0;

/* The mutex goes with the module's image: nothing can call in while an
 * application unloads the module, and no thread that ends later runs the
 * key's destructor. */
struct MutexOfTheImage {
    ~MutexOfTheImage()
    {
        if (g_holdsKeyMade)
            pthread_key_delete(g_holdsKey);
        if (void *m = g_mutex.exchange(nullptr))
            KoMutexDestroy(m);
    }
} g_mutexOfTheImage;

/* A forked child starts uninitialised, as the standard has it: every call
 * but C_Initialize and C_GetFunctionList answers
 * CKR_CRYPTOKI_NOT_INITIALIZED until the child's own C_Initialize starts a
 * fresh module with a library mutex of its own (another thread of the
 * parent may have held the old one). The parent's sessions, cached PINs and
 * slot entries are given up unclosed: their handles and hash objects belong
 * to the parent's slot service. */
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    g_initialized.store(0);
    g_mutex.store(nullptr);
    ko::Renew(g_mutexCreation);
    memset(g_P11SlotTable, 0, sizeof g_P11SlotTable);
    P11WaiterState.store(P11_WAITER_NONE);
});

void StoreListedSlots(const u64 *list, u64 count)
{
    for (u64 i = 0; i < count && i < P11_SLOT_COUNT; ++i) {
        if (list[i] >= 1 && list[i] <= P11_SLOT_COUNT)
            g_P11SlotTable[list[i] - 1].slotId = list[i];
    }
}

} // namespace

bool P11IsInitialized(void) { return (g_initialized.load() & 1u) != 0; }

void P11SetInitialized(bool on)
{
    if (on)
        g_initialized.fetch_or(1u);
    else
        g_initialized.fetch_and(~u64(1));
}

CK_RV P11MutexCreate(void)
{
    std::lock_guard<std::mutex> guard(g_mutexCreation);
    if (g_mutex.load())
        return CKR_OK;
    void *handle = nullptr;
    if (KoMutexCreate(nullptr, &handle) != KO_R_OK || !handle)
        return CKR_MUTEX_BAD;
    g_mutex.store(handle);
    return CKR_OK;
}

CK_RV P11MutexLock(void)
{
    void *m = g_mutex.load();
    if (!m || KoMutexWait(m, KO_WAIT_INFINITE) != KO_R_OK)
        return CKR_OK;
    u32 *holds = &t_holds;
    __asm__("" : "+r"(holds)); // one look-up of the thread's storage, kept
    u32 now = *holds + 1;
    if (!(now & kKeyed) && g_holdsKeyMade && pthread_setspecific(g_holdsKey, holds) == 0)
        now |= kKeyed;
    *holds = now;
    return CKR_OK;
}

CK_RV P11MutexUnlock(void)
{
    u32 &holds = t_holds;
    if ((holds & ~kKeyed) == 0)
        return CKR_OK;
    void *m = g_mutex.load();
    if (!m || KoMutexRelease(m) == KO_R_OK)
        --holds;
    return CKR_OK;
}

CK_RV P11MutexDestroy(void)
{
    /* Kept until the module is unloaded: a call that read the initialised
     * bit just before C_Finalize cleared it may be waiting on it now. */
    return CKR_OK;
}

CK_RV P11GetSlotEntry(CK_SLOT_ID slotId, P11SlotEntry **entry, u64 *slotIndex)
{
    if (slotId == 0 || slotId > P11_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    P11SlotEntry *e = &g_P11SlotTable[slotId - 1];
    if (slotIndex)
        *slotIndex = slotId - 1;
    if (entry)
        *entry = e;
    if (!e->connected && PKLib_ConnectSlot(slotId) == KO_R_OK) {
        e->slotId = slotId;
        e->connected = 1;
        e->eventWord = 0;
    }
    return CKR_OK;
}

void P11SlotEntryClear(P11SlotEntry *entry)
{
    if (!entry)
        return;
    SessClearCachedPin(entry);
    if (entry->connected)
        PKLib_DisconnectSlot(entry->slotId);
    if (entry->sessions)
        SessCloseAll(entry);
    memset(entry, 0, sizeof *entry);
}

CK_RV P11LibInit(void)
{
    memset(g_P11SlotTable, 0, sizeof(P11SlotEntry) * P11_SLOT_COUNT);
    if (PKLib_Initialize() != KO_R_OK)
        return CKR_GENERAL_ERROR;
    u64 list[P11_SLOT_COUNT] = {};
    u64 count = P11_SLOT_COUNT;
    if (PKLib_ListSlot(0, list, &count) != KO_R_OK) {
        PKLib_Finalize(); // the library stays uninitialised: nothing stays bound
        return CKR_GENERAL_ERROR;
    }
    StoreListedSlots(list, count);
    return CKR_OK;
}

CK_RV P11LibRelease(void)
{
    /* Sessions end while the slot service is still bound (their hash
     * objects are released there); the binding itself ends without the
     * library mutex, because the slot service's last release waits for the
     * calls in flight, and a device-event callback among them would wait for
     * that mutex. */
    P11MutexLock();
    PKLib_UnregSlotEvent();
    for (u32 i = 0; i < P11_SLOT_COUNT; ++i) {
        if (g_P11SlotTable[i].slotId == 0)
            continue;
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "P11LibRelease, call PKLib_LockSlot!");
        P11SlotEntryClear(&g_P11SlotTable[i]);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "P11LibRelease, PKLib_LockSlot exit!");
    }
    P11MutexUnlock();
    PKLib_Finalize();
    P11MutexLock();
    for (P11SlotEntry &e : g_P11SlotTable)
        P11SlotEntryClear(&e); // anything a last callback recorded
    P11MutexUnlock();
    return CKR_OK;
}

void SlotEventCallback(u32 slotId, u32 eventType)
{
    P11_VALUE("SlotEventCallback u4EventType=0x%08x", eventType);
    const bool known = slotId >= 1 && slotId <= P11_SLOT_COUNT;
    P11SlotEntry *entry = &g_P11SlotTable[known ? slotId - 1 : P11_SLOT_SPARE];
    P11MutexLock();
    if (eventType == 1) {
        entry->eventWord = 1;
        // The waiter reports the entry's slot id: a key in a slot never
        // listed before has none yet.
        if (known)
            entry->slotId = slotId;
    } else if (eventType == 2) {
        P11SlotEntryClear(entry);
        entry->eventWord = 2;
        entry->slotId = slotId;
        PKLib_ForgetSlotApps(slotId);
    }
    P11MutexUnlock();
}

bool P11SlotGone(u64 slotId)
{
    u64 list[P11_SLOT_COUNT] = {};
    u64 count = P11_SLOT_COUNT;
    if (PKLib_ListSlot(1, list, &count) != KO_R_OK) // the slots with a key
        return false;
    for (u64 i = 0; i < count && i < P11_SLOT_COUNT; ++i) {
        if (list[i] == slotId)
            return false;
    }
    return true;
}
