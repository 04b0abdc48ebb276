/* Device events: the ring the slot service's insert/remove detection fills
 * through callback 5, the waits that empty it and their cancellation. */
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "frame/skf_frame.h"
#include "ko/fork.h"
#include "ko/ipc.h"
#include "ko/runtime.h"
#include "skf_impl.h"

namespace {

constexpr u32 kRingSize = 128;
constexpr u32 kNameSize = 16; /* "KOTOKEN" + eight digits + NUL */

struct EventEntry {
    u32 slot;
    u32 event; /* 0 free, 1 inserted, 2 removed */
};

struct EventRing {
    u32 waiters;
    u32 cancels;
    EventEntry entries[kRingSize];
    u32 read;  /* next entry to deliver */
    u32 write; /* last entry written */
};

EventRing g_ring;
std::atomic<void *> g_ringMutex{nullptr};
/* Removals seen per slot; a device record remembers the count it was
 * connected at. */
std::atomic<u32> g_removals[KO_SLOT_MAX + 1];

/* The waiters of a forked child's parent do not wait in the child. */
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    memset(&g_ring, 0, sizeof g_ring);
    g_ringMutex.store(nullptr);
    for (auto &count : g_removals)
        count.store(0);
});

/* The ring's mutex, held in scope. */
class RingLock {
public:
    RingLock() : mutex_(g_ringMutex.load())
    {
        held_ = mutex_ && KoMutexWait(mutex_, KO_WAIT_INFINITE) == KO_R_OK;
    }
    ~RingLock()
    {
        if (held_)
            KoMutexRelease(mutex_);
    }
    RingLock(const RingLock &) = delete;
    RingLock &operator=(const RingLock &) = delete;
    bool Held() const { return held_; }

private:
    void *mutex_;
    bool held_ = false;
};

void Record(u32 slot, u32 event)
{
    u32 w = g_ring.write;
    if (g_ring.entries[w].event != 0) {
        const u32 next = (w + 1) % kRingSize;
        if (next == g_ring.read) // full: the oldest goes
            g_ring.read = (g_ring.read + 1) % kRingSize;
        w = next;
    }
    g_ring.entries[w] = {slot, event};
    g_ring.write = w;
}

enum class Step { Event, Cancelled, Empty };

/* One look at the ring: a cancellation for this waiter, an event, or none. */
Step TakeOne(EventEntry *out)
{
    RingLock lock;
    if (!lock.Held()) {
        --g_ring.waiters;
        return Step::Cancelled;
    }
    if (g_ring.cancels != 0) {
        --g_ring.cancels;
        --g_ring.waiters;
        return Step::Cancelled;
    }
    EventEntry &e = g_ring.entries[g_ring.read];
    if (e.event == 0)
        return Step::Empty;
    *out = e;
    e.event = 0;
    if (g_ring.read != g_ring.write)
        g_ring.read = (g_ring.read + 1) % kRingSize;
    --g_ring.waiters;
    return Step::Event;
}

/* The slot service's insert/remove detection; it may call back into
 * SkfDevEventRecord on this thread. */
void DetectChanges()
{
    u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
    XSlotList(1, slots, &count);
}

} // namespace

extern "C" {

u32 SkfEventRingInit(void)
{
    memset(&g_ring, 0, sizeof g_ring);
    if (g_ringMutex.load())
        return KO_R_OK;
    void *mutex = nullptr;
    KO_TRY(KoMutexCreate(nullptr, &mutex));
    g_ringMutex.store(mutex);
    return KO_R_OK;
}

void SkfEventRingRelease(void)
{
    if (void *mutex = g_ringMutex.exchange(nullptr))
        KoMutexDestroy(mutex);
}

u32 SkfSlotRemovals(u32 slot) { return slot <= KO_SLOT_MAX ? g_removals[slot].load() : 0u; }

void SkfDevEventRecord(u32 slot, u32 event)
{
    if (event == KO_EVENT_REMOVED && slot <= KO_SLOT_MAX) {
        g_removals[slot].fetch_add(1);
        SkfHoldsWake(); // a hold ends with its key
    }
    if (event != KO_EVENT_INSERTED && event != KO_EVENT_REMOVED)
        return;
    RingLock lock;
    if (lock.Held())
        Record(slot, event);
}

u32 KoSKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent)
{
    SKF_CALL("KoSKF_WaitForDevEvent");
    SKF_RUN({
        KO_TRY(SkfGlobalInit());
        const PlatformSkfHooksTag &hooks = *PlatformSkfGetHooks();
        if (hooks.pfnWaitForDevEvent) {
            const u32 rv = hooks.pfnWaitForDevEvent(szDevName, pulDevNameLen, pulEvent);
            if (rv != KO_R_OK)
                return KO_FAIL(rv);
        }
        if (!pulEvent || !pulDevNameLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        if (!szDevName) {
            *pulDevNameLen = kNameSize;
            *pulEvent = 0;
            return KO_R_OK;
        }
        if (*pulDevNameLen < kNameSize)
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        {
            RingLock lock;
            if (!lock.Held())
                return KO_FAIL(SAR_NOT_EVENTERR);
            ++g_ring.waiters;
        }
        // No time-out: an event or a cancellation ends the wait. Neither
        // the SKF mutex nor the ring's is held while it sleeps.
        EventEntry e{};
        for (;;) {
            Step step = TakeOne(&e);
            if (step == Step::Empty) {
                DetectChanges();
                step = TakeOne(&e);
            }
            if (step == Step::Cancelled)
                return KO_FAIL(SAR_NOT_EVENTERR);
            if (step == Step::Event)
                break;
            // An exiting process waits for the calls in flight: a waiter
            // leaves.
            if (KoCommonLibEnded()) {
                RingLock lock;
                if (lock.Held())
                    --g_ring.waiters;
                return KO_FAIL(SAR_NOTINITIALIZEERR);
            }
            KoOsSleep(10);
        }
        snprintf(szDevName, *pulDevNameLen, "KOTOKEN%08x", e.slot);
        *pulDevNameLen = (ULONG)strlen(szDevName) + 1;
        *pulEvent = e.event;
        return KO_R_OK;
    });
}

u32 KoSKF_CancelWaitForDevEvent(void)
{
    SKF_CALL("KoSKF_CancelWaitForDevEvent");
    SKF_RUN({
        KO_TRY(SkfGlobalInit());
        RingLock lock;
        if (!lock.Held())
            return KO_FAIL(KO_R_INVALID_ARG);
        // Each cancellation ends one call that waits now; one while nobody
        // waits, or more than there are waiters, is dropped.
        if (g_ring.waiters > g_ring.cancels)
            ++g_ring.cancels;
        return KO_R_OK;
    });
}

} // extern "C"
