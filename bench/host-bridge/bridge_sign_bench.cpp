// What the host bridge adds to signing on the key: the same data signed with
// the same key on the simulated GM key, interleaved in one run,
//   BM_SlotSign_<key>    the slot calls that sign data: a hash object of the
//                        data (XSlotHashInit, XSlotHashData), XSlotCntSignHash
//                        for the size and the signature, XSlotHashRelease;
//   BM_SlotSignPin_<key> the same slot calls with the check the signing
//                        steps require of data the key hashes: the hash
//                        object's data type, then the cached user PIN
//                        verified on the key (XSlotCachePinVerifyEx) before
//                        the signature, as the bridge calls them;
//   BM_BridgeSign_<key>  a "koKeySign" request through the deliverable as the
//                        gateway calls it: the JSON request and reply, Base64
//                        both ways, the key pair found by its certificate's
//                        DN, and the same slot calls.
// At the end the bridge's median time is printed as a ratio of each of the
// two baselines' (target: at most 1.15).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_simkey.h"
#include "cert_oracle.h"
#include "host_internal.h"
#include "key_oracle.h"
#include "ko/hash.h"
#include "ko/slot.h"
#include "ko/slot_binder.h"

namespace {

struct Key {
    const char *name, *dn;
    u32 alg, bits, hashAlg;
    const char *hashText;
    u32 cnt = 0;
    bool ready = false;
};

Key g_keys[] = {
    {"sm2", "CN=Bench Signer SM2", KO_ASYM_SM2, 256, KO_HASH_SM3, "0x80000006"},
    {"rsa2048", "CN=Bench Signer RSA", KO_ASYM_RSA, 2048, KO_HASH_SHA256, "0x80000003"}};
u32 g_slot = 0;
const std::string kData = "transfer 1,000.00 to account 6222 0001 0002 0003, reference 90417";
const std::string kPin = "12345678";

using StreamIn = u32 (*)(const char *, u32, u32 *);
using StreamOut = u32 (*)(void *, u32);
StreamIn g_in = nullptr;
StreamOut g_out = nullptr;

std::string Base64(const std::string &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                  reinterpret_cast<const unsigned char *>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The reply's result string of one request through the deliverable.
std::string Bridge(const std::string &request)
{
    u32 size = 0;
    if (g_in(request.c_str(), static_cast<u32>(request.size()), &size) != 0)
        return "";
    std::string reply(size, '\0');
    g_out(&reply[0], size);
    const size_t at = reply.find("\"StringResult\":\"");
    return at == std::string::npos ? "" : reply.substr(at + 16, reply.find('"', at + 16) - at - 16);
}

bool Prepare(Key &k)
{
    const std::string cn = std::string(k.dn).substr(3);
    u32 rv = XSlotCntCreate(g_slot, k.name, &k.cnt);
    if (rv == 0)
        rv = XSlotCntGenKey(k.cnt, 2, k.alg, k.bits, 0);
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    if (rv == 0)
        rv = XSlotCntReadPubKey2(k.cnt, 2, &pub);
    if (rv == 0) {
        EVP_PKEY *key = kotest::PublicKey(pub);
        const std::vector<uint8_t> cert = kotest::IssuedCert(key, {{"CN", cn}});
        EVP_PKEY_free(key);
        rv = XSlotCntWriteCert(k.cnt, 2, cert.data(), static_cast<u32>(cert.size()));
    }
    if (rv)
        fprintf(stderr, "%s key pair not prepared: %08X\n", k.name, rv);
    return rv == 0;
}

// The slot calls that sign kData with k, with the PIN check the signing
// steps require or without it.
void SlotSign(benchmark::State &state, Key *k, bool pinCheck)
{
    if (!k->ready) {
        state.SkipWithError("simulated key not available");
        return;
    }
    const u8 *data = reinterpret_cast<const u8 *>(kData.data());
    u8 sig[1024];
    for (auto _ : state) {
        u32 hash = 0, len = sizeof sig, dataType = 2;
        bool ok = XSlotHashInit(g_slot, k->hashAlg, &hash) == 0 &&
                  XSlotHashData(hash, data, static_cast<u32>(kData.size()), 1) == 0 &&
                  XSlotCntSignHash(k->cnt, 2, hash, nullptr, &len) == 0;
        if (ok && pinCheck) {
            XSlotHashGetDataType(hash, &dataType);
            ok = dataType == 2 || XSlotCachePinVerifyEx(g_slot, 1) == 0;
        }
        ok = ok && XSlotCntSignHash(k->cnt, 2, hash, sig, &len) == 0;
        if (hash)
            XSlotHashRelease(hash);
        if (!ok) {
            state.SkipWithError("sign failed");
            break;
        }
    }
}

void BM_SlotSign(benchmark::State &state, Key *k) { SlotSign(state, k, false); }
void BM_SlotSignPin(benchmark::State &state, Key *k) { SlotSign(state, k, true); }

void BM_BridgeSign(benchmark::State &state, Key *k)
{
    if (!k->ready) {
        state.SkipWithError("simulated key not available");
        return;
    }
    const std::string request = std::string(R"({"Type":"koKeySign","TabID":"1","CertDn":")") +
                                k->dn + R"(","HashAlg":")" + k->hashText + R"(","InputMsg":")" +
                                Base64(kData) + "\"}";
    for (auto _ : state) {
        if (Bridge(request).rfind("00000000---", 0) != 0) {
            state.SkipWithError("bridge sign failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(BM_SlotSign, sm2, &g_keys[0])->UseRealTime();
BENCHMARK_CAPTURE(BM_SlotSignPin, sm2, &g_keys[0])->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeSign, sm2, &g_keys[0])->UseRealTime();
BENCHMARK_CAPTURE(BM_SlotSign, rsa2048, &g_keys[1])->UseRealTime();
BENCHMARK_CAPTURE(BM_SlotSignPin, rsa2048, &g_keys[1])->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeSign, rsa2048, &g_keys[1])->UseRealTime();

bool Start()
{
    void *bridge = dlopen(KO_BENCH_BRIDGE, RTLD_NOW);
    if (!bridge) {
        fprintf(stderr, "%s\n", dlerror());
        return false;
    }
    g_in = reinterpret_cast<StreamIn>(dlsym(bridge, "KoStdDataStreamIn"));
    g_out = reinterpret_cast<StreamOut>(dlsym(bridge, "KoStdDataStreamOut"));
    u32 slots[32], n = 32;
    if (!g_in || !g_out || XSlotLibInit(KO_BENCH_MODULE, 0, nullptr) != 0 ||
        XSlotList(1, slots, &n) != 0 || n != 1)
        return false;
    g_slot = slots[0];
    if (XSlotVerifyPin(g_slot, 1, reinterpret_cast<const u8 *>(kPin.data()),
                       static_cast<u32>(kPin.size())) != 0)
        return false;
    for (Key &k : g_keys)
        k.ready = Prepare(k);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    InitInterleaved(&argc, &argv, 9);
    BenchRuntimeDir dir("ko-bridge-bench");
    simkey::Harness sim;
    if (!dir.Ok() || !StartBenchSimkey(sim) ||
        !sim.ctl().Plug("BRIDGEBENCH", 0xC101, "ifaces=hid cos=gm") || !Start())
        fprintf(stderr, "library or key not ready\n");
    // A fresh log ring costs a page fault for each record slot written the
    // first time: both roads log, so the ring is filled once before timing.
    for (int i = 0; g_keys[0].ready && i < 200; ++i)
        Bridge(std::string(R"({"Type":"koKeyHash","HashAlg":"0x80000006","InputMsg":")") +
               Base64(kData) + "\"}");
    MedianReporter reporter(true); // the key's daemon works in another process
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nmedian real time per signature of %zu bytes\n", kData.size());
    for (const Key &k : g_keys) {
        const std::string tag = std::string("/") + k.name;
        const double slot = reporter.Median("BM_SlotSign" + tag);
        const double pin = reporter.Median("BM_SlotSignPin" + tag);
        const double bridge = reporter.Median("BM_BridgeSign" + tag);
        if (slot > 0 && pin > 0 && bridge > 0)
            printf("%-8s slot calls %8.1f us  with PIN check %8.1f us  bridge %8.1f us\n"
                   "         ratio %.3f to the slot calls, %.3f to those with the PIN check "
                   "(target <= 1.150)\n",
                   k.name, slot * 1e6, pin * 1e6, bridge * 1e6, bridge / slot, bridge / pin);
    }
    if (g_slot)
        XSlotLibFinal();
    sim.Stop();
    benchmark::Shutdown();
    return 0;
}
