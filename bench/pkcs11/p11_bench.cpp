// What the PKCS#11 module adds to the slot service, per round of the calls
// an application makes first (a simulated FAT key, the installed module):
//   BM_ModuleRound     C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_Login
//                      (and C_CloseSession, which ends the login);
//   BM_SlotCallsRound  the slot-service calls those make underneath, in the
//                      same order, through the slot function table the same
//                      module exports: list; lock, token information, unlock;
//                      token information twice (the login's application and
//                      its PIN rule) and the PIN verification.
//   BM_PairedRounds    one of each per iteration, in alternating order, timed
//                      apart, so that the load of a shared machine falls on
//                      both alike; each run gives the median of the
//                      iterations' ratios.
// At the end the median of the paired ratios is printed.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "ko/slot.h"
#include "p11_client.h"

namespace {

CK_FUNCTION_LIST_PTR g_f;
BlkSlotFunTag g_table;
CK_SLOT_ID g_slot;
CK_UTF8CHAR g_pin[] = "12345678";

bool ModuleRound()
{
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE h = 0;
    return g_f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n == 1 &&
           g_f->C_GetTokenInfo(g_slot, &info) == CKR_OK &&
           g_f->C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) ==
               CKR_OK &&
           g_f->C_Login(h, CKU_USER, g_pin, 8) == CKR_OK && g_f->C_CloseSession(h) == CKR_OK;
}

bool SlotCallsRound()
{
    const u32 slot = static_cast<u32>(g_slot);
    u32 slots[32], n = 32;
    BlkTokenInfoTag info;
    bool ok = g_table.pfnSlotList(1, slots, &n) == 0 && n == 1;
    ok = ok && g_table.pfnSlotLock(slot) == 0;
    for (int i = 0; ok && i < 3; ++i) {
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        ok = g_table.pfnSlotGetTokenInfo(slot, &info) == 0;
        if (i == 0)
            ok = g_table.pfnSlotUnlock(slot) == 0 && ok;
    }
    return ok && g_table.pfnSlotVerifyPin(slot, 1, g_pin, 8) == 0;
}

void Rounds(benchmark::State &state, bool (*round)())
{
    RunRounds(state, g_slot != 0, "no module or key", round);
}
void BM_ModuleRound(benchmark::State &state) { Rounds(state, ModuleRound); }
BENCHMARK(BM_ModuleRound);
void BM_SlotCallsRound(benchmark::State &state) { Rounds(state, SlotCallsRound); }
BENCHMARK(BM_SlotCallsRound);

std::vector<double> g_ratios;

void BM_PairedRounds(benchmark::State &state)
{
    if (!g_slot)
        state.SkipWithError("no module or key");
    const double ratio = PairedMedianRatio(state, ModuleRound, SlotCallsRound);
    if (ratio > 0) {
        state.counters["module/slots"] = ratio;
        g_ratios.push_back(ratio);
    }
}
BENCHMARK(BM_PairedRounds);

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    InitInterleaved(&argc, &argv, 9);
    BenchRuntimeDir dir("ko-p11-bench");
    simkey::Harness sim;
    P11Client client{};
    if (dir.Ok() && StartBenchSimkey(sim) &&
        sim.ctl().Plug("P11BENCH", 0xC025, "ifaces=hid cos=vendor") &&
        P11ClientLoad(&client, KO_BENCH_MODULE) == 0 &&
        client.functions->C_Initialize(nullptr) == CKR_OK) {
        g_f = client.functions;
        auto getList = reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(
            P11ClientSymbol(&client, "SlotGetFunctionList"));
        g_table.u4Size = sizeof g_table;
        g_table.u4Version = KO_SLOT_FUN_VERSION;
        CK_SLOT_ID slots[4];
        CK_ULONG n = 4;
        if (getList && getList(&g_table) == 0 && g_f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK &&
            n == 1)
            g_slot = slots[0];
    } else {
        fprintf(stderr, "module: %s\n", client.error);
    }
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.Median("BM_SlotCallsRound");
    if (base > 0)
        printf("\nmedian real time: slot calls %.1f us, module %.1f us\n", base * 1e6,
               reporter.Median("BM_ModuleRound") * 1e6);
    if (!g_ratios.empty()) {
        std::sort(g_ratios.begin(), g_ratios.end());
        printf("paired rounds: the module takes %.3f of the time of the slot calls under it "
               "(median of %zu runs, %.3f to %.3f)\n",
               g_ratios[g_ratios.size() / 2], g_ratios.size(), g_ratios.front(), g_ratios.back());
    }
    if (g_f)
        g_f->C_Finalize(nullptr);
    sim.Stop();
    benchmark::Shutdown();
    return 0;
}
