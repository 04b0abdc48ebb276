// What the SKF signing functions add to the slot-service signature under
// them (a simulated GM key, the installed library loaded as applications
// load it, the user logged in):
//   BM_PairedEccSign      SKF_ECCSignData of a 32-byte digest beside the
//       slot calls of one SM2 signature through the slot function table the
//       same library exports (hash object made, digest set, XSlotCntSignHash,
//       object released);
//   BM_PairedRsaSign      SKF_RSASignData of a SHA-256 DigestInfo with an
//       RSA-2048 key beside the same slot calls for SHA-256.
//   BM_PairedEccSignChecked, BM_PairedRsaSignChecked  the same, the slot
//       side also doing the token work the SKF function asks for besides the
//       signature (the cached PIN verified on the token, the token
//       information the signing policy reads, for RSA the container's
//       attributes): what the interface's own code adds;
//   BM_SkfEccSign, BM_SlotEccSign, BM_SkfRsaSign, BM_SlotRsaSign  each alone.
// The paired runs take one of each per iteration, in alternating order,
// timed apart; each run gives the median of the iterations' ratios, and the
// medians of the runs are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "skf_bench_gm.h"
#include "skf_client.h"
#include "ui_test_support.h"

namespace {

constexpr u32 kProductId = 0x53544444u; // names the prompt server's session
constexpr u32 kSm3 = 0x80000006u, kSha256 = 0x80000003u;
const u8 kSha256Info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

SkfApi *g_f = nullptr;
BlkSlotFunTag g_table;
DEVHANDLE g_dev = nullptr;
HCONTAINER g_sm2 = nullptr, g_rsa = nullptr;
u32 g_slot = 0, g_slotApp = 0, g_slotSm2 = 0, g_slotRsa = 0;
u8 g_digest[32];
u8 g_info[51];
bool g_ready = false;

bool SkfEcc()
{
    ECCSIGNATUREBLOB sig;
    return g_f->ECCSignData(g_sm2, g_digest, 32, &sig) == SAR_OK;
}

bool SkfRsa()
{
    u8 sig[256];
    ULONG n = sizeof sig;
    return g_f->RSASignData(g_rsa, g_info, sizeof g_info, sig, &n) == SAR_OK && n == 256;
}

// One signature through the slot calls the SKF function makes.
bool SlotSign(u32 cnt, u32 hashId)
{
    u32 h = 0;
    u8 sig[256];
    u32 n = sizeof sig;
    bool ok = g_table.pfnSlotHashInit(g_slot, hashId, &h) == 0 &&
              g_table.pfnSlotHashSetValue(h, g_digest) == 0 &&
              g_table.pfnSlotCntSignHash(cnt, 2, h, sig, &n) == 0;
    if (h)
        ok = g_table.pfnSlotHashRelease(h) == 0 && ok;
    return ok;
}
bool SlotEcc() { return SlotSign(g_slotSm2, kSm3); }
bool SlotRsa() { return SlotSign(g_slotRsa, kSha256); }

// The same with the token work the SKF function asks for besides: the
// platform policy's reading of the token information and the verification
// of the cached PIN on the token (and for RSA the container's attributes).
bool SlotSignWithChecks(u32 cnt, u32 hashId, bool attributes)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = 2;
    BlkCntAttrTag attr;
    return (!attributes || g_table.pfnSlotCntGetInfo(cnt, &attr) == 0) &&
           g_table.pfnSlotGetTokenInfo(g_slot, &info) == 0 &&
           g_table.pfnSlotCachePinVerifyEx(g_slotApp, 1) == 0 && SlotSign(cnt, hashId);
}
bool SlotEccChecked() { return SlotSignWithChecks(g_slotSm2, kSm3, false); }
bool SlotRsaChecked() { return SlotSignWithChecks(g_slotRsa, kSha256, true); }

void Rounds(benchmark::State &state, bool (*round)())
{
    RunRounds(state, g_ready, "no library or key", round);
}

std::map<std::string, std::vector<double>> g_ratios;

void Paired(benchmark::State &state, const char *what, bool (*skf)(), bool (*slot)())
{
    if (!g_ready)
        state.SkipWithError("no library or key");
    KeepRatio(state, g_ratios, what, PairedMedianRatio(state, skf, slot));
}

void BM_SkfEccSign(benchmark::State &s) { Rounds(s, SkfEcc); }
void BM_SlotEccSign(benchmark::State &s) { Rounds(s, SlotEcc); }
void BM_SkfRsaSign(benchmark::State &s) { Rounds(s, SkfRsa); }
void BM_SlotRsaSign(benchmark::State &s) { Rounds(s, SlotRsa); }
void BM_PairedEccSign(benchmark::State &s) { Paired(s, "SKF_ECCSignData (SM2)", SkfEcc, SlotEcc); }
void BM_PairedRsaSign(benchmark::State &s)
{
    Paired(s, "SKF_RSASignData (RSA-2048)", SkfRsa, SlotRsa);
}
BENCHMARK(BM_SkfEccSign);
BENCHMARK(BM_SlotEccSign);
BENCHMARK(BM_SkfRsaSign);
BENCHMARK(BM_SlotRsaSign);
void BM_PairedEccSignChecked(benchmark::State &s)
{
    Paired(s, "SKF_ECCSignData (SM2) over the same token work", SkfEcc, SlotEccChecked);
}
void BM_PairedRsaSignChecked(benchmark::State &s)
{
    Paired(s, "SKF_RSASignData (RSA-2048) over the same token work", SkfRsa, SlotRsaChecked);
}
BENCHMARK(BM_PairedEccSign);
BENCHMARK(BM_PairedRsaSign);
BENCHMARK(BM_PairedEccSignChecked);
BENCHMARK(BM_PairedRsaSignChecked);

// An application with an SM2 and an RSA-2048 container, both made through
// the interface, and the same containers through the slot function table.
bool Prepare(SkfClient &client)
{
    g_f = &client.api;
    char app[] = "SkfSignBench", sm2[] = "BenchSm2", rsa[] = "BenchRsa";
    HAPPLICATION created = nullptr;
    ECCPUBLICKEYBLOB eccPub;
    RSAPUBLICKEYBLOB rsaPub;
    if (!OpenGmApp(client, app, &g_table, &g_dev, &g_slot, &created) ||
        g_f->CreateContainer(created, sm2, &g_sm2) != SAR_OK ||
        g_f->CreateContainer(created, rsa, &g_rsa) != SAR_OK ||
        g_f->GenECCKeyPair(g_sm2, SGD_SM2_1, &eccPub) != SAR_OK ||
        g_f->GenRSAKeyPair(g_rsa, 2048, &rsaPub) != SAR_OK)
        return false;
    for (u32 i = 0; i < sizeof g_digest; ++i)
        g_digest[i] = (u8)(0x31 * i + 7);
    memcpy(g_info, kSha256Info, sizeof kSha256Info);
    memcpy(g_info + sizeof kSha256Info, g_digest, sizeof g_digest);
    return g_table.pfnSlotAppOpen(g_slot, app, &g_slotApp) == 0 &&
           g_table.pfnSlotCntFind(g_slotApp, sm2, &g_slotSm2) == 0 &&
           g_table.pfnSlotCntFind(g_slotApp, rsa, &g_slotRsa) == 0 && SkfEcc() && SlotEcc() &&
           SkfRsa() && SlotRsa() && SlotEccChecked() && SlotRsaChecked();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    InitInterleaved(&argc, &argv, 9);
    BenchRuntimeDir dir("ko-skf-sign-bench");
    simkey::Harness sim;
    SkfClient client{};
    // The progress windows of key generation stay up until the key answers.
    KoCommonLibInit();
    kotest::ScriptServer prompt(kotest::MainSessionName(kProductId),
                                std::vector<std::string>(8, "hang"));
    if (dir.Ok() && prompt.Ready() && StartGmKey(sim, "SKFSIGN", client) && Prepare(client))
        g_ready = true;
    else
        fprintf(stderr, "library or key not ready: %s\n", client.error);
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *alg : {"Ecc", "Rsa"}) {
        const double skf = reporter.Median(std::string("BM_Skf") + alg + "Sign"),
                     slot = reporter.Median(std::string("BM_Slot") + alg + "Sign");
        if (slot > 0)
            printf("median real time, %s signature: slot calls %.1f us, SKF %.1f us\n", alg,
                   slot * 1e6, skf * 1e6);
    }
    for (const auto &[what, ratios] : g_ratios)
        printf("paired rounds, %s: SKF takes %.3f of the time of the slot calls under it "
               "(median of %zu runs)\n",
               what.c_str(), Median(ratios), ratios.size());
    CloseGmKey(g_table, g_slotApp, g_dev, client, sim);
    prompt.Kill();
    KoCommonLibRelease();
    benchmark::Shutdown();
    return g_ready ? 0 : 1;
}
