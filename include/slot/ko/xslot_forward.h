/* What every binder of the slot function table shares: the forwarders' one
 * rule, the gate that lets the last XSlotLibFinal stop the slot library only
 * when no forwarded call runs, the spin lock of XSlotLibInit/XSlotLibFinal,
 * XSlotLibFinal itself and the monitor thread's procedure. */
#pragma once
#include <atomic>

#include "ko/runtime.h"
#include "ko/slot.h"

namespace ko::slot {

/* The forwarders' one rule: unbound, empty entry, or the call unchanged. */
template <class Fn, class... A>
u32 CallThrough(bool bound, const BlkSlotFunTag &table, Fn BlkSlotFunTag::*entry, A... args)
{
    if (!bound)
        return KO_R_SLOT_NOT_BOUND;
    const Fn fn = table.*entry;
    if (!fn)
        return KO_R_SLOT_NO_ENTRY;
    return fn(args...);
}

} // namespace ko::slot

namespace ko::xslot {

/* Whether forwarded calls may enter, and how many are inside. A call is
 * counted before it looks at the gate, so a closer that drains after closing
 * never misses one; a thread's own calls (a callback that finalises) are not
 * waited for. */
class CallGate {
public:
    class Call {
    public:
        explicit Call(CallGate &gate) : gate_(gate)
        {
            gate_.inFlight_.fetch_add(1);
            ++depth_;
        }
        ~Call()
        {
            --depth_;
            // A forked child's count starts at 0 while the forking thread's
            // own calls (a fork from a signal handler inside one) are still
            // inside: their leaving does not take it below zero.
            if (gate_.inFlight_.fetch_sub(1) == 0)
                gate_.inFlight_.fetch_add(1);
        }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        CallGate &gate_;
    };

    bool IsOpen() const { return open_.load() != 0; }
    void Open() { open_.store(1); }
    void Close() { open_.store(0); }
    /* A forked child: the calls of the parent's other threads do not run in
     * it, and would never leave. (The handler touches no thread-local
     * storage: a first touch allocates.) */
    void ForgetCallsInFlight() { inFlight_.store(0); }
    /* Waits until the calls of other threads have left (true). Once the
     * library has ended (its process exits) the exit has already waited for
     * the calls in flight: one still inside is not waited for long (false). */
    bool Drain() const
    {
        for (u32 waited = 0; inFlight_.load() > depth_; ++waited) {
            if (KoCommonLibEnded() && waited >= kEndedDrainMs)
                return false;
            KoOsSleep(1);
        }
        return true;
    }

private:
    static constexpr u32 kEndedDrainMs = 1000;
    std::atomic<u32> open_{0};
    std::atomic<u32> inFlight_{0};
    static inline thread_local u32 depth_ = 0;
};

/* A process's slot function table and its gate. */
struct Binding {
    BlkSlotFunTag table;
    CallGate gate;
};

/* A forwarder: counted in the gate while it runs, then the one rule. */
template <class Fn>
struct Forward {
    Binding &binding;
    Fn BlkSlotFunTag::*entry;

    template <class... A>
    u32 operator()(A... args) const
    {
        CallGate::Call call(binding.gate);
        return ko::slot::CallThrough(binding.gate.IsOpen(), binding.table, entry, args...);
    }
};

/* The spin lock of XSlotLibInit and XSlotLibFinal: retried every 10 ms. */
inline void SpinLock(volatile u32 *word)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            ">>>>>_SlotLibGetLock called enter, gs_u4LibIsHandling=%d, &gs_u4LibIsHandling=%p",
            (int)*word, (void *)word);
    while (KoAtomicCASVal32(word, 0, 1) != 0)
        KoOsSleep(10);
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, ">>>>>_SlotLibGetLock called");
}
inline void SpinUnlock(volatile u32 *word)
{
    KoAtomicCASVal32(word, 1, 0);
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "<<<<<_SlotLibReleaseLock called");
}

/* XSlotLibFinal of every binder: drops one reference; the last one stops the
 * monitor thread, refuses new calls, waits for the running ones of other
 * threads and runs the table's SlotLibFinal, then unload() forgets the table
 * (and the module). A failed stop keeps the reference and lets calls in
 * again. Only a dropped reference gives back its runtime reference. */
template <class Unload>
u32 DropReference(volatile u32 *lock, u32 &refCount, Binding &binding, BlkThreadTag *&monitor,
                  Unload unload)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter");
    SpinLock(lock);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 1");
    u32 rv = KO_R_OK;
    bool dropped = false;
    if (refCount != 0) {
        dropped = true;
        refCount -= 1;
        if (refCount == 0) {
            if (monitor) {
                KoThreadEnd(monitor);
                monitor = nullptr;
            }
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 2");
            binding.gate.Close();
            // A call still inside keeps the slot library up: the process
            // is exiting, and that call must find what it uses.
            const PFN_SlotLibFinal final = binding.table.pfnSlotLibFinal;
            if (!binding.gate.Drain())
                rv = KO_R_GENERAL;
            else
                rv = final ? final() : KO_R_SLOT_NO_ENTRY;
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 3");
            if (rv == KO_R_OK) {
                unload();
                binding.table.u4Size = 0;
            } else {
                binding.gate.Open();
                refCount = 1;
                dropped = false;
            }
        }
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 4");
    SpinUnlock(lock);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 5");
    if (dropped)
        KoCommonLibRelease();
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "XSlotLibFinal enter 6");
    return rv;
}

/* A binder in a forked child: no user holds a reference and no monitor
 * thread runs (the parent's users and thread stayed with the parent); the
 * table, and the module it came from, stay loaded for the child's first
 * XSlotLibInit, which starts the slot service afresh. */
inline void ForgetInChild(volatile u32 *lock, u32 &refCount, Binding &binding,
                          BlkThreadTag *&monitor)
{
    *lock = 0;
    refCount = 0;
    monitor = nullptr;
    binding.gate.ForgetCallsInFlight();
}

/* The monitor thread's procedure: every 200 ms list the slots (which
 * delivers insertions and removals) and collect each slot's events, which
 * runs the registered callbacks on this thread, until asked to stop. */
inline u32 RunMonitor(BlkThreadTag *self, u32 (*list)(u32, u32 *, u32 *),
                      u32 (*collect)(u32, u32 *))
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "ThreadMonitorProc enter");
    KoThreadSetState(self, KO_THREAD_RUNNING);
    u32 rv = KO_R_OK;
    while (!KoThreadShouldExit(self)) {
        u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
        rv = list(1, slots, &count);
        for (u32 i = 0; rv == KO_R_OK && i < count && i < KO_SLOT_MAX; ++i)
            collect(slots[i], nullptr);
        KoOsSleep(200);
    }
    KoThreadSetState(self, KO_THREAD_ENDED);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "ThreadMonitorProc leave(u4Result=0x%08x)", rv);
    return KO_R_OK;
}

} // namespace ko::xslot
