// Host cost of signing a prepared hash object on the simulated FAT key:
//   BM_RawSign_<key>    the card's sign command alone (CosSign with the
//                       container's key file and sign code);
//   BM_SlotSign_<key>   XSlotCntSignHash of the same digest: forwarder,
//                       transaction, hash object, FAT model and driver.
// Both send the same command to the same key, interleaved in one run, so the
// ratio slot / raw is the host's share on top of the card's exchange.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "fat_cnt.h"
#include "fat_rules.h"
#include "ko/cos_vendor.h"
#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/hash.h"
#include "test_model.h"
#include "ui_test_support.h"

namespace {

struct Key {
    const char *name;
    u32 alg, bits, hashAlg, digestLen;
    u32 cnt = 0, hash = 0; // container and hash object handles
    u16 file = 0;          // private key file on the card
    u8 code = 0;           // sign code of the key and hash
    bool ready = false;
};

Key g_keys[] = {{"sm2", KO_ASYM_SM2, 256, KO_HASH_SM3, 32},
                {"rsa2048", KO_ASYM_RSA, 2048, KO_HASH_SHA256, 32}};
u32 g_slot;
const u8 kDigest[32] = {0x66, 0xC7, 0xF0, 0xF4, 0x62, 0xEE, 0xED, 0xD9, 0xD1, 0xF2, 0xD4,
                        0x6B, 0xDC, 0x10, 0xE4, 0xE2, 0x41, 0x67, 0xC4, 0x87, 0x5C, 0xF2,
                        0xF7, 0xA2, 0x29, 0x7D, 0xA0, 0x2B, 0x8F, 0x4B, 0xA8, 0xE0};

// The container's key file and sign code as the model resolves them, read
// once inside a transaction so the raw side sends the very same command.
bool Resolve(Key &k)
{
    BlkSlotTag *rec = nullptr;
    if (SlotTransactionBegin(g_slot, 0, &rec, KO_WAIT_INFINITE) != 0)
        return false;
    u8 alg = 0;
    const bool ok = fatCntGetKeyFile(g_slot, 0, KO_HANDLE_CNT(k.cnt), 2, &k.file, &alg) == 0 &&
                    fatSignHashCode(alg, k.hashAlg, &k.code) == 0;
    SlotTransactionEnd(rec);
    return ok;
}

bool Prepare(Key &k)
{
    u32 rv = XSlotCntCreate(g_slot, k.name, &k.cnt);
    if (rv == 0)
        rv = XSlotCntGenKey(k.cnt, 2, k.alg, k.bits, 0);
    if (rv == 0)
        rv = XSlotHashInit(g_slot, k.hashAlg, &k.hash);
    if (rv == 0)
        rv = XSlotHashSetValue(k.hash, kDigest);
    if (rv == 0 && !Resolve(k))
        rv = 1;
    if (rv)
        fprintf(stderr, "%s container not prepared: %08X (cnt %08X)\n", k.name, rv, k.cnt);
    return rv == 0;
}

void BM_RawSign(benchmark::State &state, Key *k)
{
    if (!k->ready) {
        state.SkipWithError("simulated key not available");
        return;
    }
    u8 sig[512];
    for (auto _ : state) {
        u32 len = sizeof sig;
        if (CosSign(g_slot, k->file, k->code, kDigest, (u8)k->digestLen, sig, &len) != 0 ||
            len == 0) {
            state.SkipWithError("card sign failed");
            break;
        }
    }
}

void BM_SlotSign(benchmark::State &state, Key *k)
{
    if (!k->ready) {
        state.SkipWithError("simulated key not available");
        return;
    }
    u8 sig[512];
    for (auto _ : state) {
        u32 len = sizeof sig;
        if (XSlotCntSignHash(k->cnt, 2, k->hash, sig, &len) != 0 || len == 0) {
            state.SkipWithError("sign failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(BM_RawSign, sm2, &g_keys[0]);
BENCHMARK_CAPTURE(BM_SlotSign, sm2, &g_keys[0]);
BENCHMARK_CAPTURE(BM_RawSign, rsa2048, &g_keys[1]);
BENCHMARK_CAPTURE(BM_SlotSign, rsa2048, &g_keys[1]);

} // namespace

int main(int argc, char **argv)
{
    InitInterleaved(&argc, &argv, 9);
    simkey::Harness sim;
    std::unique_ptr<kotest::ScriptServer> prompt;
    const std::string serial = "SIGN" + std::to_string(getpid());
    if (StartBenchSimkey(sim) && sim.ctl().Plug(serial, 0x2001, "ifaces=hid cos=vendor")) {
        const u32 product = 0x5B000000u | ((u32)getpid() & 0xFFFFFF);
        slottest::InstallPlatform(product, PlatformFatTokenOpsInit, nullptr);
        // Making a key shows a confirmation window the card never waits on:
        // a scripted prompt server receives it and leaves it open.
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(product),
                                                        std::vector<std::string>(8, "hang"));
        u32 slots[32], n = 0;
        if (XSlotLibInit() == 0 && XSlotList(1, slots, &n) == 0 && n == 1) {
            g_slot = slots[0];
            for (Key &k : g_keys)
                k.ready = Prepare(k);
        }
    }
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nmedian real time per signature\n");
    for (const Key &k : g_keys) {
        const std::string tag = std::string("/") + k.name;
        const double raw = reporter.Median("BM_RawSign" + tag);
        const double op = reporter.Median("BM_SlotSign" + tag);
        if (raw > 0 && op > 0)
            printf("%-8s raw %8.1f us  slot %8.1f us  ratio %.3f (target <= 1.200)\n", k.name,
                   raw * 1e6, op * 1e6, op / raw);
    }
    if (g_slot)
        XSlotLibFinal();
    prompt.reset();
    benchmark::Shutdown();
    return 0;
}
