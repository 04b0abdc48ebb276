// The slot frame's own cost beside the exchange it wraps, with the simulated
// key and the test token model (one echo APDU per token operation):
//   BM_DriverExchange   DrvSendApdu of the echo APDU alone;
//   BM_SlotOperation    XSlotGetTokenInfo: forwarder, transaction with its
//                       event check, the model's echo, access stamp, logging;
//   BM_LockedOperation  the same inside SlotLock (the mutex already held);
//   BM_SlotGetEvent     event collection on an idle slot (no exchange).
// At the end the frame's share is printed as operation time / exchange time.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "ko/driver.h"
#include "test_model.h"

namespace {

simkey::Harness *g_sim;
u32 g_slot;

void Require(benchmark::State &state)
{
    if (g_slot == 0)
        state.SkipWithError("simulated key not available");
}

void BM_DriverExchange(benchmark::State &state)
{
    Require(state);
    u8 out[16];
    for (auto _ : state) {
        u32 len = sizeof out;
        if (DrvSendApdu(g_slot, KO_ENC_PLAIN, slottest::kEchoApdu, sizeof slottest::kEchoApdu, out,
                        &len) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_DriverExchange);

void Operations(benchmark::State &state)
{
    BlkTokenInfoTag info{};
    for (auto _ : state) {
        info.u4Size = sizeof info;
        info.u4Version = 2;
        if (XSlotGetTokenInfo(g_slot, &info) != 0) {
            state.SkipWithError("operation failed");
            break;
        }
    }
}

void BM_SlotOperation(benchmark::State &state)
{
    Require(state);
    Operations(state);
}
BENCHMARK(BM_SlotOperation);

void BM_LockedOperation(benchmark::State &state)
{
    Require(state);
    XSlotLock(g_slot);
    Operations(state);
    XSlotUnlock(g_slot);
}
BENCHMARK(BM_LockedOperation);

void BM_SlotGetEvent(benchmark::State &state)
{
    Require(state);
    for (auto _ : state) {
        u32 bits = 0;
        if (XSlotGetEvent(g_slot, &bits) != 0) {
            state.SkipWithError("event collection failed");
            break;
        }
    }
}
BENCHMARK(BM_SlotGetEvent);

} // namespace

int main(int argc, char **argv)
{
    InitInterleaved(&argc, &argv, 9);
    simkey::Harness sim;
    if (StartBenchSimkey(sim) && sim.ctl().Plug("B1", 0x2001, "ifaces=hid")) {
        g_sim = &sim;
        char events[512];
        snprintf(events, sizeof events, "%s/events", sim.dir().c_str());
        slottest::InstallModel(0x5A000000u | ((u32)getpid() & 0xFFFFFF), events);
        u32 slots[32], n = 0;
        if (XSlotLibInit() == 0 && XSlotList(1, slots, &n) == 0 && n == 1)
            g_slot = slots[0];
    }
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = reporter.Median("BM_DriverExchange");
    if (raw > 0) {
        printf("\nmedian real time: exchange %.1f us\n", raw * 1e6);
        for (const char *name : {"BM_SlotOperation", "BM_LockedOperation", "BM_SlotGetEvent"})
            printf("%-20s %8.1f us  %.3f of the exchange\n", name, reporter.Median(name) * 1e6,
                   reporter.Median(name) / raw);
    }
    if (g_slot)
        XSlotLibFinal();
    benchmark::Shutdown();
    return 0;
}
