// The cryptographic calls of the installed module, each beside a baseline
// timed in the same run, pair by pair in alternating order (the median of
// the iterations' ratios, so that the load of a shared machine falls on both
// alike):
//   BM_Digest/<mech>/<bytes>   C_DigestInit and C_Digest of SHA-256 beside
//                              the same calls on the same data to SoftHSMv2
//                              (a token of its own in this run's directory);
//                              SoftHSMv2 has no SM3, so that row times only
//                              this module;
//   BM_EncryptAesCbc/<bytes>   C_EncryptInit and C_Encrypt AES-128-CBC with
//                              the same session key value in both modules;
//   BM_Sign/<key>              C_SignInit and C_Sign (SM2 with SM3,
//                              SHA256-RSA-PKCS with RSA-2048) on a key of the
//                              simulated key, beside the slot-service calls
//                              that sign the same data with the same key:
//                              hash object, SlotCntSignHash, release;
//   BM_SignWithPolicy/<key>    the same C_SignInit and C_Sign beside the
//                              same slot calls with the check of the cached
//                              user PIN in front (SlotCachePinVerifyEx),
//                              which this product's signing policy makes
//                              before every signature: what the module adds
//                              beyond the card work its policy asks for.
// Sizes 64 B, 4 KiB and 1 MiB. At the end the ratios are printed as a table.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../../src/runtime/log/shm_logger.h"
#include "bench_args.h"
#include "bench_simkey.h"
#include "ko/asym.h"
#include "ko/p11_vendor.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "p11_client.h"
#include "ui_test_support.h"

namespace {

constexpr u32 kProductId = 0x53544444u; // names the prompt server's session
constexpr u32 kSlotSha256 = 0x80000003u, kSlotSm3 = 0x80000006u;
constexpr CK_ULONG kSizes[] = {64, 4096, 1 << 20};
CK_UTF8CHAR g_pin[] = "12345678";

// A module as the benchmark uses it: a logged-in session and an AES-128
// session key.
struct Module {
    const char *name;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE aes = 0;
};
Module g_ours{"module"}, g_softhsm{"SoftHSMv2"};

BlkSlotFunTag g_table;
CK_SLOT_ID g_slot;

// A key pair of the simulated key.
struct SignKey {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    u32 alg, bits, slotHash;
    u32 cnt = 0;
    CK_OBJECT_HANDLE priKey = 0;
};
SignKey g_keys[] = {{"SM2", CKM_SM2_SM3, KO_ASYM_SM2, 256, kSlotSm3},
                    {"RSA-2048", CKM_SHA256_RSA_PKCS, KO_ASYM_RSA, 2048, kSlotSha256}};

const std::vector<CK_BYTE> &Data()
{
    static std::vector<CK_BYTE> data = [] {
        std::vector<CK_BYTE> d(kSizes[2]);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<CK_BYTE>(i * 131 + 7);
        return d;
    }();
    return data;
}
std::vector<CK_BYTE> g_out(kSizes[2] + 64);

bool Digest(const Module &m, CK_MECHANISM_TYPE mech, CK_ULONG size)
{
    CK_MECHANISM mechanism{mech, nullptr, 0};
    CK_ULONG n = g_out.size();
    return m.f->C_DigestInit(m.session, &mechanism) == CKR_OK &&
           m.f->C_Digest(m.session, const_cast<CK_BYTE *>(Data().data()), size, g_out.data(), &n) ==
               CKR_OK &&
           n == 32;
}

bool Encrypt(const Module &m, CK_ULONG size)
{
    CK_BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
    CK_ULONG n = g_out.size();
    return m.f->C_EncryptInit(m.session, &mechanism, m.aes) == CKR_OK &&
           m.f->C_Encrypt(m.session, const_cast<CK_BYTE *>(Data().data()), size, g_out.data(),
                          &n) == CKR_OK &&
           n == size;
}

bool ModuleSign(const SignKey &k)
{
    CK_MECHANISM mechanism{k.mechanism, nullptr, 0};
    CK_BYTE sig[512];
    CK_ULONG n = sizeof sig;
    return g_ours.f->C_SignInit(g_ours.session, &mechanism, k.priKey) == CKR_OK &&
           g_ours.f->C_Sign(g_ours.session, const_cast<CK_BYTE *>(Data().data()), kSizes[0], sig,
                            &n) == CKR_OK;
}

bool SlotSign(const SignKey &k, bool policy = false)
{
    if (policy)
        g_table.pfnSlotCachePinVerifyEx(static_cast<u32>(g_slot), 1); // its result is not used
    u32 hash = 0;
    u8 sig[512];
    u32 n = sizeof sig;
    bool ok = g_table.pfnSlotHashInit(static_cast<u32>(g_slot), k.slotHash, &hash) == 0 &&
              g_table.pfnSlotHashData(hash, Data().data(), kSizes[0], 1) == 0 &&
              g_table.pfnSlotCntSignHash(k.cnt, 2, hash, sig, &n) == 0;
    if (hash)
        ok = g_table.pfnSlotHashRelease(hash) == 0 && ok;
    return ok;
}

std::map<std::string, std::vector<double>> g_ratios; // per row, one a run
std::map<CK_ULONG, std::vector<double>> g_sm3;       // seconds a call, one a run

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool g_failed = false; // a row that could not run: the program fails

void Fail(benchmark::State &state, const char *why)
{
    g_failed = true;
    state.SkipWithError(why);
}

void Record(benchmark::State &state, const std::string &row, double ratio)
{
    g_failed = g_failed || ratio <= 0;
    if (ratio > 0) {
        state.counters["ratio"] = ratio;
        g_ratios[row].push_back(ratio);
    }
}

std::string Row(const char *what, CK_ULONG size)
{
    return std::string(what) + " " +
           (size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
            : size >= 1024    ? std::to_string(size >> 10) + " KiB"
                              : std::to_string(size) + " B");
}

void BM_DigestSha256(benchmark::State &state)
{
    const CK_ULONG size = state.range(0);
    if (!g_ours.session || !g_softhsm.session)
        Fail(state, "no module or SoftHSMv2 session");
    const double ratio = PairedMedianRatio(
        state, [size] { return Digest(g_ours, CKM_SHA256, size); },
        [size] { return Digest(g_softhsm, CKM_SHA256, size); });
    state.SetBytesProcessed(state.iterations() * size * 2);
    Record(state, Row("C_Digest SHA-256", size), ratio);
}
BENCHMARK(BM_DigestSha256)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseRealTime();

void BM_DigestSm3(benchmark::State &state)
{
    const CK_ULONG size = state.range(0);
    if (!g_ours.session)
        Fail(state, "no module session");
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!Digest(g_ours, CKM_SM3, size)) {
            Fail(state, "a call failed");
            return;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (state.iterations() > 0)
        g_sm3[size].push_back(took.count() / (double)state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DigestSm3)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseRealTime();

void BM_EncryptAesCbc(benchmark::State &state)
{
    const CK_ULONG size = state.range(0);
    if (!g_ours.aes || !g_softhsm.aes)
        Fail(state, "no AES key in the module or SoftHSMv2");
    const double ratio = PairedMedianRatio(
        state, [size] { return Encrypt(g_ours, size); },
        [size] { return Encrypt(g_softhsm, size); });
    state.SetBytesProcessed(state.iterations() * size * 2);
    Record(state, Row("C_Encrypt AES-128-CBC", size), ratio);
}
BENCHMARK(BM_EncryptAesCbc)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseRealTime();

void BM_Sign(benchmark::State &state)
{
    const SignKey &k = g_keys[state.range(0)];
    if (!k.priKey)
        Fail(state, "no key");
    const double ratio = PairedMedianRatio(
        state, [&k] { return ModuleSign(k); }, [&k] { return SlotSign(k); });
    Record(state, std::string("C_Sign ") + k.name, ratio);
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->UseRealTime();

void BM_SignWithPolicy(benchmark::State &state)
{
    const SignKey &k = g_keys[state.range(0)];
    if (!k.priKey)
        Fail(state, "no key");
    const double ratio = PairedMedianRatio(
        state, [&k] { return ModuleSign(k); }, [&k] { return SlotSign(k, true); });
    Record(state, std::string("C_Sign ") + k.name + " (policy)", ratio);
}
BENCHMARK(BM_SignWithPolicy)->Arg(0)->Arg(1)->UseRealTime();

// ---- Setting up ----

bool OpenSession(Module &m, CK_SLOT_ID slot)
{
    if (m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &m.session) != CKR_OK ||
        m.f->C_Login(m.session, CKU_USER, g_pin, 8) != CKR_OK) {
        fprintf(stderr, "%s: no session\n", m.name);
        return false;
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_VALUE, value, sizeof value}};
    const CK_RV rv = m.f->C_CreateObject(m.session, t, 5, &m.aes);
    if (rv != CKR_OK)
        fprintf(stderr, "%s: AES key %08lX\n", m.name, rv);
    return rv == CKR_OK;
}

// SoftHSMv2 with a configuration and a token of its own under dir.
bool StartSoftHsm(P11Client &client, const std::string &dir)
{
    const std::string conf = dir + "/softhsm2.conf", tokens = dir + "/softhsm-tokens";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f || mkdir(tokens.c_str(), 0700) != 0) {
        if (f)
            fclose(f);
        return false;
    }
    fprintf(f, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
            tokens.c_str());
    fclose(f);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    if (system("softhsm2-util --init-token --free --label p11bench --so-pin 87654321 "
               "--pin 12345678 >/dev/null") != 0 ||
        P11ClientLoad(&client, SOFTHSM_MODULE) != 0 ||
        client.functions->C_Initialize(nullptr) != CKR_OK) {
        fprintf(stderr, "SoftHSMv2: %s\n", client.error);
        return false;
    }
    g_softhsm.f = client.functions;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (g_softhsm.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK)
        return false;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (g_softhsm.f->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            (info.flags & CKF_TOKEN_INITIALIZED))
            return OpenSession(g_softhsm, slots[i]);
    }
    return false;
}

// A container with a signing key pair made by the slot service, and the
// module's handle of its private key.
bool MakeSignKey(SignKey &k, int index)
{
    const std::string name = std::string("sign") + std::to_string(index);
    u32 rv = g_table.pfnSlotCntCreate(static_cast<u32>(g_slot), name.c_str(), &k.cnt);
    if (rv == 0)
        rv = g_table.pfnSlotCntGenKey(k.cnt, 2, k.alg, k.bits, 0);
    if (rv != 0) {
        fprintf(stderr, "%s key: %08X\n", k.name, rv);
        return false;
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = k.alg == KO_ASYM_RSA ? CKK_RSA : CKK_SM2;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_ULONG n = 0;
    const bool found = g_ours.f->C_FindObjectsInit(g_ours.session, t, 2) == CKR_OK &&
                       g_ours.f->C_FindObjects(g_ours.session, &k.priKey, 1, &n) == CKR_OK &&
                       g_ours.f->C_FindObjectsFinal(g_ours.session) == CKR_OK && n == 1;
    const char *failed = !found           ? "finding the private key"
                         : !ModuleSign(k) ? "signing through the module"
                         : !SlotSign(k)   ? "signing through the slot calls"
                                          : nullptr;
    if (failed)
        fprintf(stderr, "%s key: %s failed\n", k.name, failed);
    return !failed;
}

bool StartOurs(P11Client &client)
{
    if (P11ClientLoad(&client, KO_BENCH_MODULE) != 0 ||
        client.functions->C_Initialize(nullptr) != CKR_OK) {
        fprintf(stderr, "module: %s\n", client.error);
        return false;
    }
    g_ours.f = client.functions;
    auto getList =
        reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(P11ClientSymbol(&client, "SlotGetFunctionList"));
    g_table.u4Size = sizeof g_table;
    g_table.u4Version = KO_SLOT_FUN_VERSION;
    CK_ULONG n = 1;
    if (!getList || getList(&g_table) != 0 ||
        g_ours.f->C_GetSlotList(CK_TRUE, &g_slot, &n) != CKR_OK || n != 1 ||
        !OpenSession(g_ours, g_slot))
        return false;
    for (int i = 0; i < 2; ++i) {
        if (!MakeSignKey(g_keys[i], i))
            g_keys[i].priKey = 0;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    InitInterleaved(&argc, &argv, 9);
    BenchRuntimeDir dir("ko-p11-crypto-bench");
    simkey::Harness sim;
    P11Client ours{}, softhsm{};
    // The progress windows of key generation and the key's button prompt of
    // SM2 signing stay up until the key answers; its button is pressed at
    // once.
    KoCommonLibInit();
    kotest::ScriptServer prompt(kotest::MainSessionName(kProductId),
                                std::vector<std::string>(8, "hang"));
    if (dir.Ok() && prompt.Ready() && StartBenchSimkey(sim) &&
        sim.ctl().Plug("P11CRYPTO", 0xC025, "ifaces=hid cos=vendor") &&
        sim.ctl().Command("button serial=P11CRYPTO mode=press after-polls=1").rfind("ok", 0) == 0)
        StartOurs(ours);
    if (dir.Ok())
        StartSoftHsm(softhsm, getenv("XDG_RUNTIME_DIR"));
    // The module's log records go into the user's shared log ring. A
    // process's first store into each of the ring's pages costs tens of
    // microseconds on some virtual machines (once per process and page;
    // populating its page tables does not avoid it), and a digest writes
    // about ten records: timed during the process's first laps of the
    // ring, a row measures that instead of the call. A long-lived
    // application pays it once; two laps first, as it has.
    if (g_ours.session) {
        constexpr u32 kRecordsPerDigest = 10;
        for (u32 i = 0; i < 2 * KO_LOG_RING_SLOTS / kRecordsPerDigest; ++i)
            Digest(g_ours, CKM_SHA256, kSizes[0]);
    }
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nthis module's time over the other's (median of the runs' paired medians):\n");
    for (const auto &[row, ratios] : g_ratios)
        printf("  %-28s %s %.3f (%zu runs)\n", row.c_str(),
               row.rfind("C_Sign", 0) == 0 ? "module/slot call" : "ours/SoftHSMv2  ",
               Median(ratios), ratios.size());
    for (const auto &[size, times] : g_sm3)
        printf("  %-28s ours only        %.1f us a call\n", Row("C_Digest SM3", size).c_str(),
               Median(times) * 1e6);
    if (g_ours.f)
        g_ours.f->C_Finalize(nullptr);
    if (g_softhsm.f)
        g_softhsm.f->C_Finalize(nullptr);
    sim.Stop();
    prompt.Kill();
    KoCommonLibRelease();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
