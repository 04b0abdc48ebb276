/* Keys a thread of this process holds from SKF_LockDev to SKF_UnlockDev.
 *
 * The hold keeps the key's device mutex, which every slot call on that key
 * waits for. A call on a handle keeps the SKF mutex while it works, so a
 * second thread that went into a slot call on a held key would keep the SKF
 * mutex while it waits for the holder, and the holder's next call (its
 * unlock too) would wait for the SKF mutex. Instead, a lookup that finds its
 * key held by another thread of this process lets the SKF mutex go, waits
 * here until the hold ends, and looks its handle up again. Other processes
 * still wait at the device mutex itself, as before. */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame/skf_frame.h"
#include "ko/fork.h"

namespace {

struct Hold {
    std::thread::id owner;
    u32 levels = 0;   /* SKF_LockDev calls not yet unlocked */
    u32 removals = 0; /* the slot's removal count when taken: a pulled key ends it */
};

std::mutex g_holdsMutex;
std::condition_variable g_holdsChanged;
Hold g_holds[KO_SLOT_MAX + 1];

/* The holders of a forked child's parent are not in the child. */
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    ko::Renew(g_holdsMutex);
    ko::Renew(g_holdsChanged);
    for (Hold &h : g_holds)
        h = Hold{};
});

/* SKF mutex levels this thread holds (the mutex is recursive). */
thread_local u32 t_skfLevels = 0;

bool HeldByOther(u32 slot)
{
    const Hold &h = g_holds[slot];
    return h.levels != 0 && h.owner != std::this_thread::get_id() &&
           h.removals == SkfSlotRemovals(slot);
}

} // namespace

extern "C" {

void SkfLockLevelChanged(i32 delta) { t_skfLevels += (u32)delta; }

void SkfHoldTaken(u32 slot)
{
    if (slot > KO_SLOT_MAX)
        return;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    Hold &h = g_holds[slot];
    const u32 removals = SkfSlotRemovals(slot);
    if (h.levels == 0 || h.owner != std::this_thread::get_id() || h.removals != removals) {
        h.owner = std::this_thread::get_id();
        h.levels = 0;
        h.removals = removals;
    }
    h.levels += 1;
}

void SkfHoldReleased(u32 slot)
{
    if (slot > KO_SLOT_MAX)
        return;
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    Hold &h = g_holds[slot];
    if (h.levels == 0 || h.owner != std::this_thread::get_id())
        return;
    h.levels -= 1;
    if (h.levels == 0)
        g_holdsChanged.notify_all();
}

void SkfHoldsWake(void)
{
    std::lock_guard<std::mutex> lock(g_holdsMutex);
    g_holdsChanged.notify_all();
}

u32 SkfAwaitSlot(u32 slot, u32 *flag, u32 *waitMs)
{
    // Only a lookup that took the SKF mutex first in this thread can let it
    // go: an outer level keeps records it found.
    if (slot > KO_SLOT_MAX || t_skfLevels != 1)
        return 0;
    std::unique_lock<std::mutex> lock(g_holdsMutex);
    // With its time used up, the call goes on to the device mutex's own
    // time-out, which fails at once as it would for another process's hold.
    if (!HeldByOther(slot) || (waitMs && *waitMs == 0))
        return 0;
    lock.unlock();
    SkfUnlock(flag);
    lock.lock();
    using Clock = std::chrono::steady_clock;
    const bool bounded = waitMs && *waitMs != KO_WAIT_INFINITE;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(bounded ? *waitMs : 0);
    // Woken when the hold ends; the periodic look catches a key pulled out
    // whose notice came by another path.
    while (HeldByOther(slot) && (!bounded || Clock::now() < end)) {
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(200);
        g_holdsChanged.wait_until(lock, bounded && end < next ? end : next);
    }
    if (bounded) {
        const auto used =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        *waitMs = used >= (long long)*waitMs ? 0 : *waitMs - (u32)used;
    }
    return 1;
}

} // extern "C"
