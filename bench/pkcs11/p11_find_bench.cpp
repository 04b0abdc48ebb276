// A full object listing of the installed module over a key with 8
// containers, each with an SM2 key pair and a certificate (24 objects after
// the login), with the key's image warm, beside the slot-service reads the
// listing makes underneath:
//   BM_FindAll<Fat|Gm>     C_FindObjectsInit (no template), C_FindObjects,
//                          C_FindObjectsFinal;
//   BM_SlotReads<Fat|Gm>   the same slot-service calls in the same order
//                          through the slot function table the same module
//                          exports: the listing (token information,
//                          containers, key-pair ids, certificate files, stored
//                          objects), then per object its read (token
//                          information, container, public key, certificate);
//   BM_Paired<Fat|Gm>      one of each per iteration, alternating, timed
//                          apart; the median of the iterations' ratios.
// At the end the medians, the slot calls per listing and the paired ratios
// are printed.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "cert_oracle.h"
#include "ko/slot.h"
#include "p11_client.h"
#include "ui_test_support.h"

namespace {

constexpr int kContainers = 8;
constexpr u32 kAsymSm2 = 2;
constexpr const char *kApp = "VorelAppNetBankV2";
constexpr u32 kProductId = 0x53544444u; // names the prompt server's session

CK_FUNCTION_LIST_PTR g_f;
BlkSlotFunTag g_table;
CK_UTF8CHAR g_pin[] = "12345678";

struct Key {
    const char *name = nullptr;
    bool gm = false;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    u32 app = 0;
    std::vector<u32> cnts;
    long slotCalls = 0; // per listing, counted by the baseline
};
Key MakeKey(const char *name, bool gm)
{
    Key k;
    k.name = name;
    k.gm = gm;
    return k;
}
Key g_keys[2] = {MakeKey("Fat", false), MakeKey("Gm", true)};
std::map<std::string, std::vector<double>> g_ratios;

// A certificate for a container (what it certifies does not matter here,
// only that it is one to read and parse). Each container's has a subject
// of its own: writing a certificate removes older ones of the same issuer
// and subject from the other containers, and the containers with them.
std::vector<u8> Certificate(const std::string &subject)
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const std::vector<u8> der = kotest::SelfSignedCert(k, subject.c_str(), 42);
    EVP_PKEY_free(k);
    return der;
}

bool Prepare(Key &k)
{
    const u32 slot = static_cast<u32>(k.slot);
    u32 rv = 0;
    if (k.gm && (rv = g_table.pfnSlotAppOpen(slot, kApp, &k.app)) != 0) {
        fprintf(stderr, "%s key: application %08X\n", k.name, rv);
        return false;
    }
    if (!k.gm)
        k.app = slot;
    if ((rv = g_table.pfnSlotVerifyPin(k.app, 1, g_pin, 8)) != 0) {
        fprintf(stderr, "%s key: PIN %08X\n", k.name, rv);
        return false;
    }
    for (int i = 0; i < kContainers; ++i) {
        u32 cnt = 0, rv = 0;
        const std::string name = "bench" + std::to_string(i);
        const std::vector<u8> cert = Certificate(name);
        if ((rv = g_table.pfnSlotCntCreate(k.app, name.c_str(), &cnt)) != 0 ||
            (rv = g_table.pfnSlotCntGenKey(cnt, 2, kAsymSm2, 256, 0)) != 0 ||
            (rv = g_table.pfnSlotCntWriteCert(cnt, 2, cert.data(), (u32)cert.size())) != 0) {
            fprintf(stderr, "%s key: container %d: %08X\n", k.name, i, rv);
            return false;
        }
        k.cnts.push_back(cnt);
    }
    return g_f->C_OpenSession(k.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &k.session) == CKR_OK &&
           g_f->C_Login(k.session, CKU_USER, g_pin, 8) == CKR_OK;
}

bool FindAll(Key &k)
{
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    const bool ok = g_f->C_FindObjectsInit(k.session, nullptr, 0) == CKR_OK &&
                    g_f->C_FindObjects(k.session, found, 64, &n) == CKR_OK &&
                    g_f->C_FindObjectsFinal(k.session) == CKR_OK && n == 3 * kContainers;
    if (getenv("FIND_DEBUG")) {
        fprintf(stderr, "found %lu\n", n);
        for (CK_ULONG i = 0; i < n; ++i) {
            char label[80] = {};
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label}, {CKA_CLASS, &cls, sizeof cls}};
            g_f->C_GetAttributeValue(k.session, found[i], a, 2);
            fprintf(stderr, "  %08lX %s %lu\n", found[i], label, cls);
        }
        u32 list[256], count = 256;
        fprintf(stderr, "list %08X %u\n", g_table.pfnSlotCntList(k.app, list, &count), count);
        for (u32 i = 0; i < count && i < 12; ++i)
            fprintf(stderr, "  cnt %08X\n", list[i]);
        for (u32 c : k.cnts)
            fprintf(stderr, "  made %08X\n", c);
    }
    return ok;
}

// The slot-service calls of one listing, in the module's order.
class SlotReads {
public:
    explicit SlotReads(Key &k) : k_(k), slot_(static_cast<u32>(k.slot)) {}
    bool Run()
    {
        calls_ = 0;
        Call(g_table.pfnSlotLock(slot_)); // the entry point's slot lock
        List();
        for (u32 cnt : k_.cnts)
            for (u32 kind : {2u, 1u, 3u})
                Read(cnt, kind);
        Call(g_table.pfnSlotUnlock(slot_));
        Call(g_table.pfnSlotLock(slot_)); // C_FindObjectsFinal
        Call(g_table.pfnSlotUnlock(slot_));
        k_.slotCalls = calls_;
        if (getenv("FIND_DEBUG"))
            fprintf(stderr, "baseline %d after %ld\n", ok_, firstBad_);
        return ok_;
    }

private:
    void Call(u32 rv)
    {
        ++calls_;
        if (ok_ && rv != 0)
            firstBad_ = calls_;
        ok_ = ok_ && rv == 0;
    }
    void Info()
    {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        Call(g_table.pfnSlotGetTokenInfo(slot_, &info));
    }
    void CntInfo(u32 cnt)
    {
        BlkCntAttrTag attr;
        Call(g_table.pfnSlotCntGetInfo(cnt, &attr));
    }
    void Cert(u32 cnt)
    {
        u32 length = 0;
        Call(g_table.pfnSlotCntReadCert(cnt, 2, nullptr, &length));
        std::vector<u8> der(length);
        Call(g_table.pfnSlotCntReadCert(cnt, 2, der.data(), &length));
    }
    void PubKey(u32 cnt)
    {
        BlkPubKeyTag key;
        Call(g_table.pfnSlotCntReadPubKey2(cnt, 2, &key));
    }
    void List()
    {
        Call(g_table.pfnSlotLock(slot_));
        Info();
        u32 list[256], count = 256;
        Call(g_table.pfnSlotCntList(k_.app, list, &count));
        for (u32 cnt : k_.cnts) {
            CntInfo(cnt);
            for (int part = 0; part < 3; ++part) {
                u32 a = 0, b = 0, c = 0;
                Call(g_table.pfnSlotObjectGetKeyPairId(cnt, 2, &a, &b, &c));
            }
        }
        for (size_t i = 0; i < k_.cnts.size(); ++i) {
            u32 file = 0;
            ++calls_; // the certificate file of a container without key spec: absent
            g_table.pfnSlotFileFindEx(k_.app, ("bench" + std::to_string(i) + "Cert0").c_str(),
                                      &file);
        }
        for (EnBool privateList : {0u, 1u, 1u}) {
            u32 ids[512], n = 512;
            Call(g_table.pfnSlotObjectList(k_.app, privateList, ids, &n));
            Call(g_table.pfnSlotObjectFilter(k_.app, privateList ? 0x8000u : 0u, ids, &n));
        }
        Call(g_table.pfnSlotUnlock(slot_));
    }
    // One object's read: 2 public key, 1 certificate, 3 private key.
    void Read(u32 cnt, u32 kind)
    {
        Call(g_table.pfnSlotLock(slot_));
        Info();
        u32 pub = 0, pri = 0, certId = 0, type = 0, id = 0, app = 0, c = 0, spec = 0;
        Call(g_table.pfnSlotObjectGetKeyPairId(cnt, 2, &pub, &pri, &certId));
        if (k_.gm)
            Call(g_table.pfnSlotObjectParseHandle(slot_, pub, &type, &id, &app));
        Call(g_table.pfnSlotObjectGetCntHandle(k_.app, kind == 2 ? pub : pri, &c, &spec));
        CntInfo(cnt);
        if (kind == 1) {
            Cert(cnt);
        } else {
            if (kind == 2)
                PubKey(cnt);
            CntInfo(cnt); // the key usage of the certificate
            Cert(cnt);
            if (kind == 3)
                PubKey(cnt);
        }
        Call(g_table.pfnSlotUnlock(slot_));
    }
    Key &k_;
    u32 slot_;
    long calls_ = 0, firstBad_ = 0;
    bool ok_ = true;
};

bool Baseline(Key &k) { return SlotReads(k).Run(); }

void Rounds(benchmark::State &state, Key &k, bool (*round)(Key &))
{
    RunRounds(state, !k.cnts.empty(), "no module or key", [&] { return round(k); });
    state.counters["slot calls"] = (double)k.slotCalls;
}

void Paired(benchmark::State &state, Key &k)
{
    if (k.cnts.empty())
        state.SkipWithError("no module or key");
    using Clock = std::chrono::steady_clock;
    std::vector<double> pairs;
    bool moduleFirst = true;
    for (auto _ : state) {
        bool ok = true;
        Clock::duration took[2]{};
        for (int i = 0; i < 2; ++i) {
            const bool isModule = (i == 0) == moduleFirst;
            const auto t0 = Clock::now();
            ok = (isModule ? FindAll(k) : Baseline(k)) && ok;
            took[isModule ? 0 : 1] = Clock::now() - t0;
        }
        moduleFirst = !moduleFirst;
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
        if (took[1].count() > 0)
            pairs.push_back((double)took[0].count() / (double)took[1].count());
    }
    if (!pairs.empty()) {
        std::nth_element(pairs.begin(), pairs.begin() + pairs.size() / 2, pairs.end());
        const double ratio = pairs[pairs.size() / 2];
        state.counters["module/slots"] = ratio;
        g_ratios[k.name].push_back(ratio);
    }
}

void BM_FindAllFat(benchmark::State &s) { Rounds(s, g_keys[0], FindAll); }
void BM_SlotReadsFat(benchmark::State &s) { Rounds(s, g_keys[0], Baseline); }
void BM_PairedFat(benchmark::State &s) { Paired(s, g_keys[0]); }
void BM_FindAllGm(benchmark::State &s) { Rounds(s, g_keys[1], FindAll); }
void BM_SlotReadsGm(benchmark::State &s) { Rounds(s, g_keys[1], Baseline); }
void BM_PairedGm(benchmark::State &s) { Paired(s, g_keys[1]); }
BENCHMARK(BM_FindAllFat);
BENCHMARK(BM_SlotReadsFat);
BENCHMARK(BM_PairedFat);
BENCHMARK(BM_FindAllGm);
BENCHMARK(BM_SlotReadsGm);
BENCHMARK(BM_PairedGm);

CK_SLOT_ID SlotOf(const char *serial)
{
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (g_f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK)
        return 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (g_f->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            strncmp((const char *)info.serialNumber, serial, strlen(serial)) == 0)
            return slots[i];
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The module finds libusb by the search path, not by this program's:
    // the stand-in must come first on it.
    const char *path = getenv("LD_LIBRARY_PATH");
    if (!path || strncmp(path, SIMKEY_LIB_PATH, strlen(SIMKEY_LIB_PATH)) != 0) {
        setenv("LD_LIBRARY_PATH", SIMKEY_LIB_PATH, 1);
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    InitInterleaved(&argc, &argv, 9);
    char dir[] = "/tmp/ko-p11-find-bench-XXXXXX";
    const bool haveDir = mkdtemp(dir) != nullptr;
    if (haveDir)
        setenv("XDG_RUNTIME_DIR", dir, 1);
    simkey::Harness sim;
    P11Client client{};
    // The progress windows of key generation stay up until the key answers.
    KoCommonLibInit();
    kotest::ScriptServer prompt(kotest::MainSessionName(kProductId),
                                std::vector<std::string>(64, "hang"));
    if (haveDir && prompt.Ready() && StartBenchSimkey(sim) &&
        sim.ctl().Plug("FINDFAT", 0xC025, "ifaces=hid cos=vendor") &&
        sim.ctl().Plug("FINDGM", 0x3125, "ifaces=ccid cos=gm") &&
        sim.ctl().Command("button serial=FINDFAT mode=press after-polls=1").rfind("ok", 0) == 0 &&
        P11ClientLoad(&client, KO_BENCH_MODULE) == 0 &&
        client.functions->C_Initialize(nullptr) == CKR_OK) {
        g_f = client.functions;
        auto getList = reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(
            P11ClientSymbol(&client, "SlotGetFunctionList"));
        g_table.u4Size = sizeof g_table;
        g_table.u4Version = KO_SLOT_FUN_VERSION;
        if (getList && getList(&g_table) == 0) {
            g_keys[0].slot = SlotOf("FINDFAT");
            g_keys[1].slot = SlotOf("FINDGM");
            for (Key &k : g_keys) {
                // Set up, then one listing each way to warm the key's image.
                const bool prepared = k.slot && Prepare(k);
                if (!prepared || !FindAll(k) || !Baseline(k)) {
                    fprintf(stderr, "%s key: %s failed\n", k.name,
                            !k.slot     ? "finding"
                            : !prepared ? "setting up"
                                        : "the first listing");
                    k.cnts.clear();
                }
            }
        }
    } else {
        fprintf(stderr, "module: %s\n", client.error);
    }
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Key &k : g_keys) {
        const std::string name = k.name;
        const double module = reporter.Median("BM_FindAll" + name),
                     slots = reporter.Median("BM_SlotReads" + name);
        if (module > 0 && slots > 0)
            printf("\n%s key: a listing of %d objects takes %.0f us, the %ld slot calls under it "
                   "%.0f us",
                   k.name, 3 * kContainers, module * 1e6, k.slotCalls, slots * 1e6);
        auto it = g_ratios.find(name);
        if (it != g_ratios.end() && !it->second.empty()) {
            std::vector<double> r = it->second;
            std::sort(r.begin(), r.end());
            printf("\n%s key paired: the module takes %.3f of the time of the slot calls "
                   "(median of %zu runs, %.3f to %.3f)",
                   k.name, r[r.size() / 2], r.size(), r.front(), r.back());
        }
    }
    printf("\n");
    if (g_f)
        g_f->C_Finalize(nullptr);
    sim.Stop();
    prompt.Kill();
    KoCommonLibRelease();
    if (haveDir)
        nftw(
            dir, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    benchmark::Shutdown();
    return 0;
}
