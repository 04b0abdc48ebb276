// Round trips per second of a short plain APDU and of an SM4-protected APDU:
//   *_Sim       the driver, the stand-in libusb and the simulated key;
//   Raw*_Sim    the same feature reports sent straight through libusb (the
//               transport and the key's own cost, no driver);
//   *_HostOnly  the driver over a transport that answers at once (the
//               driver's own cost per APDU), also with 4 other processes
//               of the user logging flat out meanwhile;
//   BM_Sm2Decrypt_HostOnly  a whole SM2 decryption of the vendor card
//               layer that goes as one command, over such a transport.
// At the end the driver's share of a round trip is printed.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/cos_vendor.h"
#include "bench_simkey.h"

namespace {

using Bytes = std::vector<u8>;

const Bytes kEcho = {0x80, 0xEE, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};

simkey::Harness *g_sim;

BlkDrvInitParamTag Param(u32 productId)
{
    BlkDrvInitParamTag p{};
    p.m_u4ProductId = productId;
    p.m_u4TypeMask = 0x3;
    p.m_hidInclude.m_u4Count = 1;
    p.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
    p.m_ccidInclude = p.m_hidInclude;
    return p;
}

// Driver started over the simulated keys: slot 1 vendor HID, 2 GM HID, 3 CCID.
struct SimDriver {
    bool ok = false;
    SimDriver()
    {
        BlkDrvInitParamTag p = Param(0x5B000000u | ((u32)getpid() & 0xFFFFFF));
        if (DrvInit(&p) != 0)
            return;
        u32 rem[32], ins[32], nr = 32, ni = 32;
        ok = DrvPollSlotEvent(rem, &nr, ins, &ni) == 0 && ni == 3;
    }
    ~SimDriver() { DrvFinal(); }
};
SimDriver *g_drv;

void RoundTrips(benchmark::State &state, u32 slot, u32 encType)
{
    if (!g_drv || !g_drv->ok) {
        state.SkipWithError("simulated keys not available");
        return;
    }
    u8 out[64];
    for (auto _ : state) {
        u32 len = sizeof out;
        u32 r = DrvSendApdu(slot, encType, kEcho.data(), (u32)kEcho.size(), out, &len);
        if (r != 0 || len != 4) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainApdu_Sim(benchmark::State &state) { RoundTrips(state, (u32)state.range(0), 0); }
void BM_Sm4Apdu_Sim(benchmark::State &state) { RoundTrips(state, (u32)state.range(0), 4); }
BENCHMARK(BM_PlainApdu_Sim)->Arg(1)->Arg(2)->Arg(3)->ArgName("slot");
BENCHMARK(BM_Sm4Apdu_Sim)->Arg(1)->Arg(2)->Arg(3)->ArgName("slot");

// The vendor HID exchange of one short APDU straight through libusb: open,
// claim, SET_REPORT, GET_REPORT, release, close, as the transport does.
void BM_RawVendorHid_Sim(benchmark::State &state)
{
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    libusb_device *dev = nullptr;
    if (libusb_init(&ctx) != 0) {
        state.SkipWithError("libusb_init");
        return;
    }
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idProduct == 0xC025)
            dev = list[i];
    }
    u8 request[16] = {0};
    request[2] = 4;
    memcpy(request + 3, kEcho.data(), kEcho.size());
    u16 size = HidOrvexFrameBuild(request, (u16)kEcho.size());
    std::vector<u8> reply(KO_HID_READ_SIZE);
    for (auto _ : state) {
        libusb_device_handle *h = nullptr;
        int rv = dev ? libusb_open(dev, &h) : -99;
        if (rv == 0 && libusb_kernel_driver_active(h, 0) == 1)
            libusb_detach_kernel_driver(h, 0);
        if (rv == 0 && (rv = libusb_claim_interface(h, 0)) != 0)
            libusb_close(h);
        if (rv != 0) {
            state.SkipWithError(("open/claim " + std::to_string(rv)).c_str());
            break;
        }
        libusb_control_transfer(h, 0x21, 9, 0x0300 | request[0], 0, request, size, 5000);
        reply[0] = KO_HID_READ_REPORT;
        int got = libusb_control_transfer(h, 0xA1, 1, 0x0300 | KO_HID_READ_REPORT, 0, reply.data(),
                                          KO_HID_READ_SIZE, 5000);
        libusb_release_interface(h, 0);
        libusb_close(h);
        if (got <= 0 || reply[2] != 4) {
            state.SkipWithError("exchange");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (list)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}
BENCHMARK(BM_RawVendorHid_Sim);

// ---- The driver alone, over a transport that answers at once ----

u8 g_sessionKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
Bytes g_plainAnswer = {0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
Bytes g_sm4Answer; // q || 01 02 03 04 || 90 00 || padding, under SM4

u32 NoConn(const char *, u32, void **c)
{
    *c = (void *)1;
    return 0;
}
u32 Ok() { return 0; }
u32 OkConn(void *) { return 0; }
u32 Listed(PFN_DrvInsert insert)
{
    insert("USB#Vid_2f3c&Pid_c025_BusNum_01_Address_02_Clase=03,Interface=00", nullptr, 0x2F3CC025u,
           1);
    return 0;
}
u32 Instant(void *, u32, const u8 *apdu, u32, u8 *resp, u32 *respLen)
{
    const Bytes &a = apdu[2] == 0x53 ? g_sm4Answer : g_plainAnswer;
    u32 n = apdu[2] == 0x53 ? (u32)a.size() : 4;
    memcpy(resp, a.data(), n);
    *respLen = n;
    return 0;
}
u32 NoAtr(void *, u8 *, u32 *len)
{
    *len = 0;
    return 0;
}
const BlkDrvTypeOpsTag kInstantOps = {Ok, Ok, Listed, NoConn, OkConn, OkConn, Instant, NoAtr};

// Starts the driver over a transport that answers at once, slot 1 holding
// an SM4 session; false when it runs beside the simulated keys.
bool StartInstant(benchmark::State &state, const BlkDrvTypeOpsTag *ops)
{
    if (g_drv) {
        state.SkipWithError("runs apart from the simulated keys");
        return false;
    }
    drv::SetTypeOpsOverride(1, ops);
    drv::SetTypeOpsOverride(2, ops);
    BlkDrvInitParamTag p = Param(0x5C000000u | ((u32)getpid() & 0xFFFFFF));
    p.m_u4TypeMask = 1;
    DrvInit(&p);
    u32 rem[32], ins[32], nr = 32, ni = 32;
    DrvPollSlotEvent(rem, &nr, ins, &ni);
    BlkDrvSlotTag *s;
    DrvGetSlot(1, &s, nullptr);
    s->m_sm.m_u4SessionId = 0x01020304;
    memcpy(s->m_sm.m_u1SessionKey, g_sessionKey, 16);
    s->m_sm.m_u4SessionAlg = 0x400;
    drv::SmSetValid(s);
    return true;
}

void StopInstant()
{
    DrvFinal();
    drv::SetTypeOpsOverride(1, nullptr);
    drv::SetTypeOpsOverride(2, nullptr);
}

void HostOnly(benchmark::State &state, u32 encType)
{
    if (!StartInstant(state, &kInstantOps))
        return;
    u8 out[64];
    for (auto _ : state) {
        u32 len = sizeof out;
        u32 r = DrvSendApdu(1, encType, kEcho.data(), (u32)kEcho.size(), out, &len);
        if (r != 0 || len != 4) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    StopInstant();
}

void BM_PlainApdu_HostOnly(benchmark::State &state) { HostOnly(state, 0); }
void BM_Sm4Apdu_HostOnly(benchmark::State &state) { HostOnly(state, 4); }
BENCHMARK(BM_PlainApdu_HostOnly);
BENCHMARK(BM_Sm4Apdu_HostOnly);

// A vendor card that answers at once: its version, its device parameters
// (maximum write 2,048) and, to every protected command, the protected
// answer of a 204-byte plaintext.
const u32 kSm2Plain = 204;
Bytes g_sm2Answer; // q || 204 bytes || 90 00 || padding, under SM4

u32 InstantVendor(void *, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    static const Bytes kVersion = {0xBD, 0x02, 0x02, 0x05};
    static const Bytes kParams = {0xBB, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x00,
                                  0x01, 0x05, 0x11, 0x02, 0x01, 0x05};
    static const Bytes kSecond = {0xB3, 0x08, 0, 0, 0, 1, 0, 3, 0, 0};
    const Bytes *a = nullptr;
    if (len > 5 && apdu[1] == 0x33 && apdu[2] == 0x53)
        a = &g_sm2Answer;
    else if (len > 5 && apdu[1] == 0x33)
        a = apdu[5] == 0xBD ? &kVersion : apdu[5] == 0xBB ? &kParams : &kSecond;
    *respLen = a ? (u32)a->size() : 0;
    if (a)
        memcpy(resp, a->data(), a->size());
    return 0;
}
const BlkDrvTypeOpsTag kInstantVendorOps = {Ok,     Ok,     Listed,        NoConn,
                                            OkConn, OkConn, InstantVendor, NoAtr};

// The host's cost of a whole SM2 decryption that goes as one command.
void BM_Sm2Decrypt_HostOnly(benchmark::State &state)
{
    if (!StartInstant(state, &kInstantVendorOps))
        return;
    u16 version = 0;
    CosGetCosVersion(1, 513, &version);
    const Bytes cipher(kSm2Plain + 96, 0x5A);
    u8 out[kSm2Plain];
    for (auto _ : state) {
        BlkCosSm2DecStateTag st{};
        u32 len = sizeof out;
        u32 r = CosAsymDecrypt(1, 0x9000, 1, &st, cipher.data(), (u32)cipher.size(), out, &len);
        if (r != 0 || len != kSm2Plain) {
            state.SkipWithError("decryption failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    StopInstant();
}
BENCHMARK(BM_Sm2Decrypt_HostOnly);

// A logging process runs on the processors the bench was not pinned to
// (when it was pinned), so that the driver's figure is not just its share of
// one processor.
void LeaveTheBenchsProcessors()
{
    cpu_set_t mine, others;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0)
        return;
    CPU_ZERO(&others);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n && i < CPU_SETSIZE; ++i)
        if (!CPU_ISSET(i, &mine))
            CPU_SET(i, &others);
    if (CPU_COUNT(&others) != 0)
        sched_setaffinity(0, sizeof others, &others);
}

// Other processes of the same user logging flat out into the ring every
// process shares, while the driver logs its own commands there.
class OtherLoggers {
public:
    explicit OtherLoggers(int count)
    {
        void *map =
            mmap(nullptr, sizeof(u32), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        m_stop = static_cast<u32 *>(map);
        *m_stop = 0;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                LeaveTheBenchsProcessors();
                KoCommonLibInit();
                for (u32 code = 0; __atomic_load_n(m_stop, __ATOMIC_RELAXED) == 0; ++code)
                    KO_LOG_RESULT(0xE0600000u | (code & 0xFFFF));
                KoCommonLibRelease();
                _exit(0);
            }
            if (pid > 0)
                m_children.push_back(pid);
        }
    }
    ~OtherLoggers()
    {
        if (m_stop)
            __atomic_store_n(m_stop, 1u, __ATOMIC_RELAXED);
        for (pid_t pid : m_children)
            waitpid(pid, nullptr, 0);
        if (m_stop)
            munmap(m_stop, sizeof(u32));
    }
    bool ok(int count) const { return m_stop && (int)m_children.size() == count; }

private:
    u32 *m_stop = nullptr;
    std::vector<pid_t> m_children;
};

void BM_PlainApdu_HostOnlyLogging4(benchmark::State &state)
{
    OtherLoggers others(4);
    if (!others.ok(4)) {
        state.SkipWithError("no logging processes");
        return;
    }
    HostOnly(state, 0);
}
BENCHMARK(BM_PlainApdu_HostOnlyLogging4);

// Keeps each run's time per round trip for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred && r.iterations)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    {
        u8 block[16] = {9, 0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
        g_sm4Answer.resize(16);
        u32 n = 16;
        KoSymmEncEcb(0x400, g_sessionKey, block, 16, g_sm4Answer.data(), &n);
        Bytes plain(208, 0x00);
        plain[0] = 1;
        plain[1 + kSm2Plain] = 0x90;
        g_sm2Answer.resize(plain.size());
        n = (u32)plain.size();
        KoSymmEncEcb(0x400, g_sessionKey, plain.data(), n, g_sm2Answer.data(), &n);
    }

    // The runtime stays up across the runs, as in a long-lived process, and
    // has written a lap of the log ring: a process's first store into each
    // page of the ring costs tens of microseconds on some virtual machines
    // (the host maps the page in then), which a long-lived process pays
    // once per page, not once per run.
    KoCommonLibInit();
    constexpr u32 kRingSlots = 32768; // records the user's log ring holds
    for (u32 i = 0; i < kRingSlots; ++i)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "device_bench warm-up %u", i);

    // The driver alone first, then the same over the simulated keys.
    benchmark::RunSpecifiedBenchmarks(&reporter, "HostOnly");
    {
        auto it = reporter.ns.find("BM_PlainApdu_HostOnly");
        auto loaded = reporter.ns.find("BM_PlainApdu_HostOnlyLogging4");
        if (it != reporter.ns.end() && loaded != reporter.ns.end())
            printf("\nThe driver's plain APDU: %.2f us alone, %.2f us with 4 other processes "
                   "logging (%.1fx)\n",
                   it->second / 1000, loaded->second / 1000, loaded->second / it->second);
    }
    if (getenv("DEVICE_BENCH_HOST_ONLY")) {
        KoCommonLibRelease();
        return 0;
    }
    simkey::Harness sim;
    if (!StartBenchSimkey(sim))
        return 1;
    g_sim = &sim;
    sim.ctl().Plug("BV", 0xC025);
    sim.ctl().Plug("BG", 0xC101);
    sim.ctl().Plug("BC", 0x8025, "ifaces=ccid");
    {
        SimDriver drvState;
        g_drv = &drvState;
        benchmark::RunSpecifiedBenchmarks(&reporter, "Sim");
        g_drv = nullptr;
    }
    sim.Stop();

    auto get = [&](const char *name) {
        auto it = reporter.ns.find(name);
        return it == reporter.ns.end() ? 0.0 : it->second;
    };
    double hostPlain = get("BM_PlainApdu_HostOnly"), hostSm4 = get("BM_Sm4Apdu_HostOnly");
    double simPlain = get("BM_PlainApdu_Sim/slot:1"), simSm4 = get("BM_Sm4Apdu_Sim/slot:1");
    double raw = get("BM_RawVendorHid_Sim");
    printf("\nVendor HID key, per round trip:\n");
    printf("  plain APDU: %.1f us in all, %.1f us through libusb and the key alone, "
           "%.2f us in the driver (%.1f%%)\n",
           simPlain / 1000, raw / 1000, hostPlain / 1000,
           simPlain > 0 ? 100.0 * hostPlain / simPlain : 0.0);
    printf("  SM4 APDU:   %.1f us in all, %.2f us in the driver (%.1f%%)\n", simSm4 / 1000,
           hostSm4 / 1000, simSm4 > 0 ? 100.0 * hostSm4 / simSm4 : 0.0);

    KoCommonLibRelease();
    benchmark::Shutdown();
    return 0;
}
