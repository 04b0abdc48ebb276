// What the SKF interface adds to the slot-service calls it makes (a
// simulated GM key, the installed library loaded as applications load it):
//   BM_SkfDigest64 / BM_SlotDigest64    a whole digest round: SKF_DigestInit
//       (SM3), SKF_Digest of 64 bytes and SKF_CloseHandle, beside the
//       hash-object calls they make underneath through the slot function
//       table the same library exports (init, final data, value, release);
//   BM_SkfDigest64K / BM_SlotDigest64K  the same with 64 KiB;
//   BM_SkfListContainers / BM_SlotListContainers  SKF_EnumContainer in its
//       two-call form beside the slot service's container-name list.
//   BM_PairedDigest64, BM_PairedDigest64K  SKF_Digest alone beside the
//       final data and value calls under it, on hash objects made and
//       released outside the timing;
//   BM_PairedDigestRound64, BM_PairedListContainers  the whole round and the
//       listing.
//   The paired runs take one of each per iteration, in alternating order,
//   timed apart, so that the load of a shared machine falls on both alike;
//   each run gives the median of the iterations' ratios.
// At the end the medians of the paired ratios are printed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "ko/slot.h"
#include "skf_bench_gm.h"
#include "skf_client.h"

namespace {

SkfApi *g_f = nullptr;
BlkSlotFunTag g_table;
DEVHANDLE g_dev = nullptr;
HAPPLICATION g_app = nullptr;
u32 g_slot = 0, g_slotApp = 0;
std::vector<u8> g_small(64, 0x5A), g_large(64 * 1024, 0xA5);

bool SkfDigest(std::vector<u8> &data)
{
    HANDLE h = nullptr;
    u8 out[32];
    ULONG n = sizeof out;
    return g_f->DigestInit(g_dev, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK &&
           g_f->Digest(h, data.data(), (ULONG)data.size(), out, &n) == SAR_OK &&
           g_f->CloseHandle(h) == SAR_OK;
}

bool SlotDigest(std::vector<u8> &data)
{
    u32 h = 0;
    u8 out[32];
    u32 n = sizeof out;
    return g_table.pfnSlotHashInit(g_slot, 0x80000006u, &h) == 0 &&
           g_table.pfnSlotHashData(h, data.data(), (u32)data.size(), 1) == 0 &&
           g_table.pfnSlotHashGetValue(h, out, &n) == 0 && g_table.pfnSlotHashRelease(h) == 0;
}

bool SkfList()
{
    ULONG size = 0;
    char names[512];
    if (g_f->EnumContainer(g_app, nullptr, &size) != SAR_OK || size > sizeof names)
        return false;
    return g_f->EnumContainer(g_app, names, &size) == SAR_OK;
}

bool SlotList()
{
    u32 size = 0;
    char names[512];
    if (g_table.pfnSlotCntListName(g_slotApp, nullptr, &size) != 0 || size > sizeof names)
        return false;
    return g_table.pfnSlotCntListName(g_slotApp, names, &size) == 0;
}

// SKF_Digest alone, and the hash-object calls it makes, on objects made and
// released outside the timing.
HANDLE g_skfHash = nullptr;
u32 g_slotHash = 0;

TimedStep SkfDigestStep(std::vector<u8> &data)
{
    return {[] { return g_f->DigestInit(g_dev, SGD_SM3, nullptr, nullptr, 0, &g_skfHash) == 0; },
            [&data] {
                u8 out[32];
                ULONG n = sizeof out;
                return g_f->Digest(g_skfHash, data.data(), (ULONG)data.size(), out, &n) == 0;
            },
            [] { return g_f->CloseHandle(g_skfHash) == 0; }};
}

TimedStep SlotDigestStep(std::vector<u8> &data)
{
    return {[] { return g_table.pfnSlotHashInit(g_slot, 0x80000006u, &g_slotHash) == 0; },
            [&data] {
                u8 out[32];
                u32 n = sizeof out;
                return g_table.pfnSlotHashData(g_slotHash, data.data(), (u32)data.size(), 1) == 0 &&
                       g_table.pfnSlotHashGetValue(g_slotHash, out, &n) == 0;
            },
            [] { return g_table.pfnSlotHashRelease(g_slotHash) == 0; }};
}

bool SkfSmall() { return SkfDigest(g_small); }
bool SlotSmall() { return SlotDigest(g_small); }
bool SkfLarge() { return SkfDigest(g_large); }
bool SlotLarge() { return SlotDigest(g_large); }

void Rounds(benchmark::State &state, bool (*round)())
{
    RunRounds(state, g_app != nullptr, "no library or key", round);
}

std::map<std::string, std::vector<double>> g_ratios;

void BM_SkfDigest64(benchmark::State &s) { Rounds(s, SkfSmall); }
void BM_SlotDigest64(benchmark::State &s) { Rounds(s, SlotSmall); }
void BM_SkfDigest64K(benchmark::State &s) { Rounds(s, SkfLarge); }
void BM_SlotDigest64K(benchmark::State &s) { Rounds(s, SlotLarge); }
void BM_SkfListContainers(benchmark::State &s) { Rounds(s, SkfList); }
void BM_SlotListContainers(benchmark::State &s) { Rounds(s, SlotList); }
void PairedSteps(benchmark::State &state, const char *what, const TimedStep &skf,
                 const TimedStep &slot)
{
    if (!g_app)
        state.SkipWithError("no library or key");
    KeepRatio(state, g_ratios, what, PairedStepRatio(state, skf, slot));
}
void BM_PairedDigest64(benchmark::State &s)
{
    PairedSteps(s, "SKF_Digest of 64 B", SkfDigestStep(g_small), SlotDigestStep(g_small));
}
void BM_PairedDigest64K(benchmark::State &s)
{
    PairedSteps(s, "SKF_Digest of 64 KiB", SkfDigestStep(g_large), SlotDigestStep(g_large));
}
void BM_PairedDigestRound64(benchmark::State &s)
{
    PairedSteps(s, "digest round (init, digest, close) of 64 B", {nullptr, SkfSmall, nullptr},
                {nullptr, SlotSmall, nullptr});
}
void BM_PairedListContainers(benchmark::State &s)
{
    PairedSteps(s, "container listing", {nullptr, SkfList, nullptr}, {nullptr, SlotList, nullptr});
}
BENCHMARK(BM_SkfDigest64);
BENCHMARK(BM_SlotDigest64);
BENCHMARK(BM_SkfDigest64K);
BENCHMARK(BM_SlotDigest64K);
BENCHMARK(BM_SkfListContainers);
BENCHMARK(BM_SlotListContainers);
BENCHMARK(BM_PairedDigest64);
BENCHMARK(BM_PairedDigest64K);
BENCHMARK(BM_PairedDigestRound64);
BENCHMARK(BM_PairedListContainers);

// A key with an application of three containers, through both roads.
bool Prepare(SkfClient &client)
{
    g_f = &client.api;
    char app[] = "SkfBench";
    HAPPLICATION created = nullptr;
    if (!OpenGmApp(client, app, &g_table, &g_dev, &g_slot, &created))
        return false;
    for (const char *cnt : {"BenchOne", "BenchTwo", "BenchThree"}) {
        HCONTAINER h = nullptr;
        if (g_f->CreateContainer(created, (char *)cnt, &h) != SAR_OK)
            return false;
    }
    g_app = created;
    return g_table.pfnSlotAppOpen(g_slot, app, &g_slotApp) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    InitInterleaved(&argc, &argv, 9);
    BenchRuntimeDir dir("ko-skf-bench");
    simkey::Harness sim;
    SkfClient client{};
    if (!dir.Ok() || !StartGmKey(sim, "SKFBENCH", client) || !Prepare(client)) {
        fprintf(stderr, "library or key not ready: %s\n", client.error);
        g_app = nullptr;
    }
    // A fresh log ring costs a page fault for each record slot written the
    // first time: both roads log, so the ring is filled once before timing.
    for (int i = 0; g_app && i < 2500; ++i)
        SkfSmall();
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *pair : {"64", "64K"}) {
        const double skf = reporter.Median(std::string("BM_SkfDigest") + pair),
                     slot = reporter.Median(std::string("BM_SlotDigest") + pair);
        if (slot > 0)
            printf("median real time, SM3 digest of %s B: slot calls %.1f us, SKF %.1f us\n", pair,
                   slot * 1e6, skf * 1e6);
    }
    const double listSlot = reporter.Median("BM_SlotListContainers");
    if (listSlot > 0)
        printf("median real time, container listing: slot calls %.1f us, SKF %.1f us\n",
               listSlot * 1e6, reporter.Median("BM_SkfListContainers") * 1e6);
    for (auto &r : g_ratios) {
        std::vector<double> &v = r.second;
        std::sort(v.begin(), v.end());
        printf("paired rounds, %s: SKF takes %.3f of the time of the slot calls under it "
               "(median of %zu runs, %.3f to %.3f)\n",
               r.first.c_str(), v[v.size() / 2], v.size(), v.front(), v.back());
    }
    CloseGmKey(g_table, g_slotApp, g_dev, client, sim);
    benchmark::Shutdown();
    return 0;
}
