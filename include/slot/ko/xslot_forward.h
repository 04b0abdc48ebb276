/* What every binder of the slot function table shares: the forwarders' one
 * rule, the gate that lets the last XSlotLibFinal stop the slot library only
 * when no forwarded call runs, the spin lock of XSlotLibInit/XSlotLibFinal
 * and the device-event poll of a monitor thread. */
#pragma once
#include <atomic>

#include "ko/runtime.h"
#include "ko/slot.h"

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
            gate_.inFlight_.fetch_sub(1);
        }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        CallGate &gate_;
    };

    bool IsOpen() const { return open_.load() != 0; }
    void Open() { open_.store(1); }
    void Close() { open_.store(0); }
    /* Waits until the calls of other threads have left. */
    void Drain() const
    {
        while (inFlight_.load() > depth_)
            KoOsSleep(1);
    }

private:
    std::atomic<u32> open_{0};
    std::atomic<u32> inFlight_{0};
    static inline thread_local u32 depth_ = 0;
};

/* A process's slot function table and its gate. */
struct Binding {
    BlkSlotFunTag table;
    CallGate gate;
};

/* The forwarder rule: not bound 0xE060001D, an empty entry 0xE0603FFF, else
 * the table entry with the arguments unchanged. */
template <class Fn>
struct Forward {
    Binding &binding;
    Fn BlkSlotFunTag::*entry;

    template <class... A>
    u32 operator()(A... args) const
    {
        CallGate::Call call(binding.gate);
        if (!binding.gate.IsOpen())
            return KO_R_SLOT_NOT_BOUND;
        const Fn fn = binding.table.*entry;
        return fn ? fn(args...) : KO_R_SLOT_NO_ENTRY;
    }
};

/* The spin lock of XSlotLibInit and XSlotLibFinal: retried every 10 ms. */
inline void SpinLock(volatile u32 *word)
{
    while (KoAtomicCASVal32(word, 0, 1) != 0)
        KoOsSleep(10);
}
inline void SpinUnlock(volatile u32 *word) { KoAtomicCASVal32(word, 1, 0); }

/* The monitor thread's work: every 200 ms list the slots (which delivers
 * insertions and removals) and collect each slot's events, which runs the
 * registered callbacks on this thread, until asked to stop. Returns the
 * last listing's result. */
inline u32 PollDeviceEvents(BlkThreadTag *self, u32 (*list)(u32, u32 *, u32 *),
                            u32 (*collect)(u32, u32 *))
{
    u32 rv = KO_R_OK;
    while (!KoThreadShouldExit(self)) {
        u32 slots[KO_SLOT_MAX], count = KO_SLOT_MAX;
        rv = list(1, slots, &count);
        for (u32 i = 0; rv == KO_R_OK && i < count && i < KO_SLOT_MAX; ++i)
            collect(slots[i], nullptr);
        KoOsSleep(200);
    }
    return rv;
}

} // namespace ko::xslot
