// The card commands each everyday operation sends, and its time: a report,
// not a Google Benchmark. With a real key every command is a USB round trip
// of several milliseconds, so the count is what a user waits for.
//
// For a simulated FAT key and a simulated GM key in turn, each with a
// container holding an SM2 key pair and its certificate, every interface
// runs its operations in processes of its own (the installed libraries,
// loaded as applications load them):
//   slot     the slot forwarders: token information, verify PIN, list the
//            containers with their certificate flags, read a certificate,
//            sign a hash;
//   pkcs11   C_GetTokenInfo, login (C_OpenSession, C_Login), C_FindObjects
//            over all objects, C_Sign (SM2 with SM3);
//   skf      SKF_GetDevInfo, SKF_VerifyPIN, SKF_ECCSignData;
//   bridge   "koKeyEnum", "koKeyVerifyPin", "koKeySign".
// Each interface starts with the key pulled out and plugged in again and a
// runtime directory of its own (nothing shared from before): the first
// process's first round is the cold figure, its later rounds the warm one;
// then a second process runs the same while the first still holds the key's
// image. The count is the simulated key's own (answers it gave, busy polls
// not counted); the commands are the key's trace of them.
//
// Options: -r N warm rounds (default 5), -k fat|gm one key only, -i slot|
// pkcs11|skf|bridge one interface only, -v every
// round's commands. The exit status is 1 when an operation failed. Where a
// second process's first call sent more than a warm call (it rebuilt the
// image: the first process had not touched it for 800 ms, as on a loaded
// machine), a note says so.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_simkey.h"
#include "cert_oracle.h"
#include "key_oracle.h"
#include "ko/base64.h"
#include "ko/p11_vendor.h"
#include "ko/slot.h"
#include "ko/slot_binder.h"
#include "p11_client.h"
#include "skf_client.h"
#include "ui_test_support.h"

namespace {

const std::string kPin = "12345678";
constexpr u32 kProductId = 0x53544444u; // names the prompt server's session
constexpr const char *kCnt = "CountSigner";
constexpr u32 kSm3 = 0x80000006u;

struct KeyKind {
    const char *name;
    uint16_t pid;
    const char *plug, *serial;
};
const KeyKind kKeys[] = {{"FAT", 0xC025, "ifaces=hid cos=vendor", "CCOUNTFAT"},
                         {"GM", 0xC101, "ifaces=hid cos=gm", "CCOUNTGM"}};

std::string Dn(const KeyKind &k) { return std::string("CN=Count Signer ") + k.name; }

// One operation's figures in one round, as a child reports them.
struct Row {
    std::string iface, op;
    int process = 0, round = 0;
    long cmds = 0;
    double us = 0;
    bool ok = false;
    std::string trace;
};

// What a child process measures: the key's answers before and after each
// operation, and the commands it saw.
class Counter {
public:
    Counter(const std::string &socket, const KeyKind &key, int fd, int process)
        : ctl_(socket), key_(key), fd_(fd), process_(process)
    {}

    // Called by the first process between its rounds and the end of the
    // second process: one cheap call of the interface now and then (one the
    // image answers, so that no command of it is counted for the second
    // process), so that the key's image counts as in use (an image untouched
    // for 800 ms is rebuilt by the next process that connects).
    void Hold(const std::function<bool()> &keepAlive)
    {
        if (holdFd_ < 0)
            return;
        if (write(heldFd_, "h", 1) != 1)
            return;
        struct pollfd p = {holdFd_, POLLIN, 0};
        while (poll(&p, 1, 200) == 0)
            keepAlive();
    }
    // The first process: tells the parent through `held` that its rounds
    // are done, then holds until `hold` is closed.
    void SetHold(int held, int hold)
    {
        heldFd_ = held;
        holdFd_ = hold;
    }

    void Measure(const char *iface, const char *op, int round, const std::function<bool()> &fn)
    {
        ctl_.Command(std::string("trace serial=") + key_.serial); // forget earlier commands
        const long before = ctl_.StatusValue(key_.serial, "answers");
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = fn();
        const auto t1 = std::chrono::steady_clock::now();
        const long after = ctl_.StatusValue(key_.serial, "answers");
        std::string trace = ctl_.Command(std::string("trace serial=") + key_.serial);
        trace = trace.size() > 3 ? trace.substr(3) : "";
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        dprintf(fd_, "%s\t%s\t%d\t%d\t%ld\t%.1f\t%d\t%s\n", iface, op, process_, round,
                after - before, us, ok ? 1 : 0, trace.c_str());
    }

private:
    simkey::Control ctl_;
    const KeyKind &key_;
    int fd_, process_;
    int heldFd_ = -1, holdFd_ = -1;
};

// --- the slot forwarders ---------------------------------------------------

bool SlotOnly(u32 *slot)
{
    u32 slots[8], n = 8;
    if (XSlotList(1, slots, &n) != 0 || n != 1)
        return false;
    *slot = slots[0];
    return true;
}

bool SlotSign(u32 slot, u32 cnt)
{
    u8 digest[32], sig[256];
    for (u32 i = 0; i < sizeof digest; ++i)
        digest[i] = static_cast<u8>(0x5A ^ i);
    u32 hash = 0, len = sizeof sig;
    bool ok = XSlotHashInit(slot, kSm3, &hash) == 0 && XSlotHashSetValue(hash, digest) == 0 &&
              XSlotCntSignHash(cnt, 2, hash, sig, &len) == 0;
    if (hash)
        ok = XSlotHashRelease(hash) == 0 && ok;
    return ok;
}

void RunSlot(Counter &c, int rounds)
{
    u32 slot = 0, cnt = 0;
    c.Measure("slot", "start (XSlotLibInit, XSlotList)", 0,
              [&] { return XSlotLibInit(KO_BENCH_MODULE, 0, nullptr) == 0 && SlotOnly(&slot); });
    for (int r = 0; r < rounds; ++r) {
        c.Measure("slot", "token information", r, [&] {
            BlkTokenInfoTag info;
            memset(&info, 0, sizeof info);
            info.u4Size = sizeof info;
            info.u4Version = 2;
            return XSlotGetTokenInfo(slot, &info) == 0;
        });
        c.Measure("slot", "verify PIN", r, [&] {
            return XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kPin.data()),
                                  static_cast<u32>(kPin.size())) == 0;
        });
        c.Measure("slot", "list containers and certificates", r, [&] {
            u32 list[64], n = 64;
            if (XSlotCntList(slot, list, &n) != 0)
                return false;
            cnt = 0;
            for (u32 i = 0; i < n; ++i) {
                BlkCntAttrTag attr;
                if (XSlotCntGetInfo(list[i], &attr) != 0)
                    return false;
                cnt = list[i];
            }
            return cnt != 0;
        });
        c.Measure("slot", "read a certificate", r, [&] {
            u8 der[4096];
            u32 len = sizeof der;
            return XSlotCntReadCert(cnt, 2, der, &len) == 0 && len > 0;
        });
        c.Measure("slot", "sign a hash", r, [&] { return SlotSign(slot, cnt); });
    }
    c.Hold([&] {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        return XSlotGetTokenInfo(slot, &info) == 0;
    });
    XSlotLibFinal();
}

// --- PKCS#11 ---------------------------------------------------------------

void RunPkcs11(Counter &c, int rounds)
{
    P11Client client{};
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    c.Measure("pkcs11", "start (C_Initialize, C_GetSlotList)", 0, [&] {
        if (P11ClientLoad(&client, KO_BENCH_MODULE) != 0 ||
            client.functions->C_Initialize(nullptr) != CKR_OK)
            return false;
        f = client.functions;
        CK_ULONG n = 1;
        return f->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n == 1;
    });
    if (!f)
        return;
    CK_UTF8CHAR pin[16];
    memcpy(pin, kPin.data(), kPin.size());
    for (int r = 0; r < rounds; ++r) {
        CK_SESSION_HANDLE s = 0;
        CK_OBJECT_HANDLE key = 0;
        c.Measure("pkcs11", "C_GetTokenInfo", r, [&] {
            CK_TOKEN_INFO info;
            return f->C_GetTokenInfo(slot, &info) == CKR_OK;
        });
        c.Measure("pkcs11", "login (C_OpenSession, C_Login)", r, [&] {
            return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK &&
                   f->C_Login(s, CKU_USER, pin, static_cast<CK_ULONG>(kPin.size())) == CKR_OK;
        });
        c.Measure("pkcs11", "C_FindObjects over all objects", r, [&] {
            CK_OBJECT_HANDLE found[64];
            CK_ULONG n = 0;
            if (f->C_FindObjectsInit(s, nullptr, 0) != CKR_OK ||
                f->C_FindObjects(s, found, 64, &n) != CKR_OK || f->C_FindObjectsFinal(s) != CKR_OK)
                return false;
            for (CK_ULONG i = 0; i < n; ++i) {
                CK_OBJECT_CLASS cls = 0;
                CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
                if (f->C_GetAttributeValue(s, found[i], &a, 1) == CKR_OK && cls == CKO_PRIVATE_KEY)
                    key = found[i];
            }
            return key != 0;
        });
        c.Measure("pkcs11", "C_Sign (SM2 with SM3)", r, [&] {
            CK_MECHANISM m = {CKM_SM2_SM3, nullptr, 0};
            CK_BYTE data[64] = "pay 100.00 to 6222 0001", sig[256];
            CK_ULONG len = sizeof sig;
            return f->C_SignInit(s, &m, key) == CKR_OK &&
                   f->C_Sign(s, data, sizeof data, sig, &len) == CKR_OK;
        });
        f->C_Logout(s);
        f->C_CloseSession(s);
    }
    c.Hold([&] {
        CK_TOKEN_INFO info;
        return f->C_GetTokenInfo(slot, &info) == CKR_OK;
    });
    f->C_Finalize(nullptr);
    P11ClientUnload(&client);
}

// --- SKF -------------------------------------------------------------------

void RunSkf(Counter &c, int rounds)
{
    SkfClient client{};
    SkfApi *f = nullptr;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cnt = nullptr;
    c.Measure("skf", "start (EnumDev, ConnectDev, OpenApplication, OpenContainer)", 0, [&] {
        if (SkfClientLoad(&client, KO_BENCH_MODULE) != 0)
            return false;
        f = &client.api;
        char names[256] = {}, apps[256] = {};
        ULONG size = sizeof names, appSize = sizeof apps;
        char cntName[32];
        snprintf(cntName, sizeof cntName, "%s", kCnt);
        return f->EnumDev(TRUE, names, &size) == SAR_OK && f->ConnectDev(names, &dev) == SAR_OK &&
               f->EnumApplication(dev, apps, &appSize) == SAR_OK &&
               f->OpenApplication(dev, apps, &app) == SAR_OK &&
               f->OpenContainer(app, cntName, &cnt) == SAR_OK;
    });
    if (!cnt)
        return;
    char pin[16];
    snprintf(pin, sizeof pin, "%s", kPin.c_str());
    u8 digest[32];
    for (u32 i = 0; i < sizeof digest; ++i)
        digest[i] = static_cast<u8>(0xA5 ^ i);
    for (int r = 0; r < rounds; ++r) {
        c.Measure("skf", "SKF_GetDevInfo", r, [&] {
            DEVINFO info;
            return f->GetDevInfo(dev, &info) == SAR_OK;
        });
        c.Measure("skf", "SKF_VerifyPIN", r, [&] {
            ULONG retry = 0;
            return f->VerifyPIN(app, USER_TYPE, pin, &retry) == SAR_OK;
        });
        c.Measure("skf", "SKF_ECCSignData", r, [&] {
            ECCSIGNATUREBLOB sig;
            return f->ECCSignData(cnt, digest, sizeof digest, &sig) == SAR_OK;
        });
    }
    c.Hold([&] {
        DEVINFO info;
        return f->GetDevInfo(dev, &info) == SAR_OK;
    });
    f->CloseContainer(cnt);
    f->CloseApplication(app);
    f->DisConnectDev(dev);
    SkfClientUnload(&client);
}

// --- the host bridge -------------------------------------------------------

using StreamIn = u32 (*)(const char *, u32, u32 *);
using StreamOut = u32 (*)(void *, u32);

std::string Base64(const std::string &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    out.resize(KoBase64Encode(reinterpret_cast<const u8 *>(data.data()),
                              static_cast<u32>(data.size()), &out[0],
                              static_cast<u32>(out.size())));
    return out;
}

void RunBridge(Counter &c, const KeyKind &key, int rounds)
{
    StreamIn in = nullptr;
    StreamOut out = nullptr;
    c.Measure("bridge", "start (dlopen)", 0, [&] {
        void *bridge = dlopen(KO_BENCH_BRIDGE, RTLD_NOW);
        if (!bridge)
            return false;
        in = reinterpret_cast<StreamIn>(dlsym(bridge, "KoStdDataStreamIn"));
        out = reinterpret_cast<StreamOut>(dlsym(bridge, "KoStdDataStreamOut"));
        return in && out;
    });
    if (!in)
        return;
    // The reply's result string.
    auto run = [&](const std::string &request) {
        u32 size = 0;
        if (in(request.c_str(), static_cast<u32>(request.size()), &size) != 0)
            return std::string();
        std::string reply(size, '\0');
        out(&reply[0], size);
        const size_t at = reply.find("\"StringResult\":\"");
        return at == std::string::npos ? std::string()
                                       : reply.substr(at + 16, reply.find('"', at + 16) - at - 16);
    };
    std::string serial;
    const std::string sign = R"({"Type":"koKeySign","TabID":"1","CertDn":")" + Dn(key) +
                             R"(","HashAlg":"0x80000006","InputMsg":")" +
                             Base64("pay 100.00 to 6222 0001") + "\"}";
    for (int r = 0; r < rounds; ++r) {
        c.Measure("bridge", "koKeyEnum", r, [&] {
            const std::string result = run(R"({"Type":"koKeyEnum","TabID":"1"})");
            if (result.rfind("00000000---", 0) != 0)
                return false;
            serial = result.substr(11);
            return !serial.empty();
        });
        c.Measure("bridge", "koKeyVerifyPin", r, [&] {
            return run(R"({"Type":"koKeyVerifyPin","TabID":"1","KeySn":")" + serial +
                       R"(","PinType":"1","Pin":")" + kPin + "\"}")
                       .rfind("00000000", 0) == 0;
        });
        c.Measure("bridge", "koKeySign", r, [&] { return run(sign).rfind("00000000---", 0) == 0; });
    }
    c.Hold([&] { return run(R"({"Type":"koKeyEnum","TabID":"1"})").rfind("00000000", 0) == 0; });
}

// --- the processes ---------------------------------------------------------

// The key's container: an SM2 key pair with a certificate for it. FAT keys
// make key pairs after the button is pressed: the key presses it itself.
bool PrepareKey(const KeyKind &key)
{
    u32 slot = 0, cnt = 0;
    if (XSlotLibInit(KO_BENCH_MODULE, 0, nullptr) != 0 || !SlotOnly(&slot))
        return false;
    u32 rv = XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kPin.data()),
                            static_cast<u32>(kPin.size()));
    if (rv == 0)
        rv = XSlotCntCreate(slot, kCnt, &cnt);
    if (rv == 0)
        rv = XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0);
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    if (rv == 0)
        rv = XSlotCntReadPubKey2(cnt, 2, &pub);
    if (rv == 0) {
        EVP_PKEY *k = kotest::PublicKey(pub);
        const std::vector<uint8_t> cert = kotest::IssuedCert(k, {{"CN", Dn(key).substr(3)}});
        EVP_PKEY_free(k);
        rv = XSlotCntWriteCert(cnt, 2, cert.data(), static_cast<u32>(cert.size()));
    }
    if (rv)
        fprintf(stderr, "%s key: container not prepared: %08X\n", key.name, rv);
    XSlotLibFinal();
    return rv == 0;
}

// Runs `fn` in a child process (no library of this parent's is loaded
// there); its rows go to `fd`. The child ends with _exit: the daemon belongs
// to the parent.
pid_t Spawn(const std::function<void()> &fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        fflush(nullptr);
        _exit(0);
    }
    return pid;
}

bool Reap(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<Row> ParseRows(const std::string &text)
{
    std::vector<Row> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> f;
        size_t p = at;
        while (p <= end) {
            size_t tab = text.find('\t', p);
            if (tab == std::string::npos || tab > end)
                tab = end;
            f.push_back(text.substr(p, tab - p));
            p = tab + 1;
        }
        if (f.size() == 8) {
            Row r;
            r.iface = f[0];
            r.op = f[1];
            r.process = atoi(f[2].c_str());
            r.round = atoi(f[3].c_str());
            r.cmds = atol(f[4].c_str());
            r.us = atof(f[5].c_str());
            r.ok = f[6] == "1";
            r.trace = f[7];
            rows.push_back(r);
        }
        at = end + 1;
    }
    return rows;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// A runtime directory of its own (nothing shared with earlier processes) with
// a prompt server in it: the progress window of key generation and the
// window that asks for the key's button stay up until the key answers (the
// key presses its button itself).
class RuntimeDir {
public:
    RuntimeDir()
    {
        char dir[] = "/tmp/ko-command-count-XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
        prompt_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId),
                                                         std::vector<std::string>(256, "hang"));
    }
    ~RuntimeDir()
    {
        prompt_.reset();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;
    bool Ok() const { return prompt_ && prompt_->Ready(); }

private:
    std::string dir_;
    std::unique_ptr<kotest::ScriptServer> prompt_;
};

// One interface on one key: a fresh runtime directory, the key plugged in
// again, the first process measured and then held while the second runs.
bool RunInterface(simkey::Harness &sim, const KeyKind &key, const std::string &iface, int rounds,
                  std::vector<Row> *rows)
{
    RuntimeDir dir;
    if (!dir.Ok())
        return false;
    bool ok =
        sim.ctl().Unplug(key.serial) && sim.ctl().Ok(std::string("plug serial=") + key.serial);
    int out[2], hold[2], held[2];
    if (!ok || pipe(out) != 0 || pipe(hold) != 0 || pipe(held) != 0)
        return false;
    auto body = [&](int process) {
        Counter c(sim.socket_path(), key, out[1], process);
        if (process == 1)
            c.SetHold(held[1], hold[0]);
        if (iface == "slot")
            RunSlot(c, rounds);
        else if (iface == "pkcs11")
            RunPkcs11(c, rounds);
        else if (iface == "skf")
            RunSkf(c, rounds);
        else
            RunBridge(c, key, rounds);
    };
    const pid_t first = Spawn([&] {
        close(out[0]);
        close(hold[1]);
        close(held[0]);
        // Held with the libraries loaded and in use while the second process
        // runs, the way a second application meets the first.
        body(1);
    });
    close(hold[0]);
    close(held[1]);
    char b;
    ok = read(held[0], &b, 1) == 1;
    close(held[0]);
    if (ok) {
        const pid_t second = Spawn([&] {
            close(out[0]);
            close(hold[1]);
            body(2);
        });
        ok = Reap(second);
    }
    close(hold[1]);
    ok = Reap(first) && ok;
    close(out[1]);
    const std::vector<Row> got = ParseRows(ReadAll(out[0]));
    close(out[0]);
    rows->insert(rows->end(), got.begin(), got.end());
    return ok;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Range(long lo, long hi)
{
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

// The commands of a trace, each header once with its count, in order.
std::string Commands(const std::string &trace)
{
    std::vector<std::pair<std::string, int>> seen;
    size_t at = 0;
    while (at < trace.size()) {
        size_t end = trace.find(',', at);
        if (end == std::string::npos)
            end = trace.size();
        const std::string cmd = trace.substr(at, end - at);
        if (!seen.empty() && seen.back().first == cmd)
            ++seen.back().second;
        else
            seen.emplace_back(cmd, 1);
        at = end + 1;
    }
    std::string text;
    for (const auto &[cmd, n] : seen)
        text += (text.empty() ? "" : " ") + cmd + (n > 1 ? "x" + std::to_string(n) : "");
    return text;
}

// Prints the table; false when an operation failed.
bool Report(const KeyKind &key, const std::vector<Row> &rows, bool verbose)
{
    bool ok = true;
    printf("\n### %s key\n\n", key.name);
    printf("| interface | operation | cold cmds | cold ms | warm cmds | warm us (median) | "
           "2nd process first cmds | warm commands |\n");
    printf("|---|---|---:|---:|---:|---:|---:|---|\n");
    std::vector<std::pair<std::string, std::string>> order;
    for (const Row &r : rows)
        if (std::find(order.begin(), order.end(), std::make_pair(r.iface, r.op)) == order.end())
            order.emplace_back(r.iface, r.op);
    for (const auto &[iface, op] : order) {
        const Row *cold = nullptr, *second = nullptr, *lastWarm = nullptr;
        long lo = -1, hi = -1;
        std::vector<double> warm;
        for (const Row &r : rows) {
            if (r.iface != iface || r.op != op)
                continue;
            if (!r.ok) {
                fprintf(stderr, "%s %s %s: failed (process %d, round %d)\n", key.name,
                        iface.c_str(), op.c_str(), r.process, r.round);
                ok = false;
            }
            if (r.process == 1 && r.round == 0)
                cold = &r;
            else if (r.process == 2 && r.round == 0)
                second = &r;
            if (r.round > 0) {
                warm.push_back(r.us);
                lo = lo < 0 ? r.cmds : std::min(lo, r.cmds);
                hi = std::max(hi, r.cmds);
                lastWarm = &r;
            }
            if (verbose)
                fprintf(stderr, "%s %s p%d r%d %ld: %s\n", iface.c_str(), op.c_str(), r.process,
                        r.round, r.cmds, Commands(r.trace).c_str());
        }
        char coldMs[32] = "-";
        if (cold)
            snprintf(coldMs, sizeof coldMs, "%.1f", cold->us / 1000);
        printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", iface.c_str(), op.c_str(),
               cold ? std::to_string(cold->cmds).c_str() : "-", coldMs,
               lo < 0 ? "-" : Range(lo, hi).c_str(),
               warm.empty() ? "-" : std::to_string(static_cast<long>(Median(warm))).c_str(),
               second ? std::to_string(second->cmds).c_str() : "-",
               lastWarm ? Commands(lastWarm->trace).c_str()
                        : (cold ? Commands(cold->trace).c_str() : ""));
        // Once the first process has warmed the image, a second process's
        // first call sends no more than a warm call.
        if (second && lo >= 0 && second->cmds > hi) {
            fprintf(stderr, "%s %s %s: the second process sent %ld commands, a warm call %ld\n",
                    key.name, iface.c_str(), op.c_str(), second->cmds, hi);
        }
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    int rounds = 5;
    bool verbose = false;
    std::string only, onlyIface;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-r") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "-k") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "-i") && i + 1 < argc)
            onlyIface = argv[++i];
        else if (!strcmp(argv[i], "-v"))
            verbose = true;
    }
    KoCommonLibInit(); // the prompt servers' side
    simkey::Harness sim;
    if (!StartBenchSimkey(sim))
        return 1;
    bool ok = true;
    printf("Card commands per operation (the simulated key's count) and time per operation;\n"
           "cold: first process, first call; warm: later rounds (%d); 2nd process: its first\n"
           "call while the first process holds the key's image.\n",
           rounds);
    for (const KeyKind &key : kKeys) {
        if (!only.empty() && strcasecmp(only.c_str(), key.name) != 0)
            continue;
        std::unique_ptr<RuntimeDir> dir = std::make_unique<RuntimeDir>();
        if (!dir->Ok() || !sim.ctl().Plug(key.serial, key.pid, key.plug) ||
            !sim.ctl().Ok(std::string("button serial=") + key.serial +
                          " mode=press after-polls=1") ||
            !Reap(Spawn([&] { _exit(PrepareKey(key) ? 0 : 1); }))) {
            fprintf(stderr, "%s key not ready\n", key.name);
            sim.ctl().Unplug(key.serial);
            ok = false;
            continue;
        }
        dir.reset();
        std::vector<Row> rows;
        for (const char *iface : {"slot", "pkcs11", "skf", "bridge"})
            if ((onlyIface.empty() || onlyIface == iface) &&
                !RunInterface(sim, key, iface, rounds + 1, &rows)) {
                fprintf(stderr, "%s key: the %s processes failed\n", key.name, iface);
                ok = false;
            }
        ok = Report(key, rows, verbose) && ok;
        sim.ctl().Unplug(key.serial);
    }
    sim.Stop();
    KoCommonLibRelease();
    return ok ? 0 : 1;
}
