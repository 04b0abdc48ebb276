// Several processes share two simulated keys (one FAT key on the vendor card
// OS, one GM key on the GM card OS) through the slot service with both token
// models installed. Each process loops a fixed number of rounds over both
// keys: verify the user PIN, sign (hash object + sign), read the certificate,
// list the containers. Every signature is checked by OpenSSL against the
// public key noted when the key was prepared and every certificate is
// compared byte for byte with the one written.
//
//   phase a: both keys stay plugged;
//   phase b: the parent pulls one of the keys out and plugs it in again at
//            random moments; the processes list the slots again and go on.
//            The pulling ends when the first process starts its last quarter
//            of rounds (its last round at the latest); each process waits for
//            every key to be back before its last round and lists the slots
//            again first, as an application does on an insertion event, so
//            that its last round, with both keys plugged, must succeed.
//
// Reported per phase: operations per second of each process, the slowest /
// fastest ratio, the wait for the key (time blocked in the slot's
// cross-process lock, see KeyWait below) and every failure by result code.
// The run fails on a crash, a hang (watchdog), a success with wrong data, any
// failure in phase a and any failure in phase b whose code is not one of the
// documented removal codes; the speed figures never fail it.
//
//   slot_stress [-p processes] [-r rounds] [-P a|b|ab] [-k fat|gm|either]
//               [-w watchdog seconds]
//
// -k names the key phase b pulls out (default fat; either: one of the two,
// chosen at random each time, so that at most one is out at a time).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_simkey.h"
#include "key_oracle.h"
#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "stress_support.h"
#include "test_model.h"
#include "ui_test_support.h"

namespace {

using Bytes = std::vector<u8>;

using stress::AtomicLoad;
using stress::AtomicStore;
using stress::NowNs;
using stress::Percentile;

// The wait for the key: the XSlot path has no finer hook than the slot's
// transaction, and every transaction (and every slot listing) gets the key
// through DrvLock, the cross-process device mutex. The program is linked with
// --wrap=DrvLock, so the slot service's calls land here; the time blocked in
// them is summed per operation.
u64 g_keyWaitNs = 0;

} // namespace

extern "C" u32 __real_DrvLock(u32 slot, u32 timeoutMs);
extern "C" u32 __wrap_DrvLock(u32 slot, u32 timeoutMs)
{
    const u64 t0 = NowNs();
    const u32 rv = __real_DrvLock(slot, timeoutMs);
    g_keyWaitNs += NowNs() - t0;
    return rv;
}

namespace {

constexpr u32 kMaxProcs = 8;
constexpr u32 kMaxSamples = 1u << 14;
constexpr u32 kMaxCodes = 32;
// connect, verify PIN, sign, read certificate, list containers; and a
// connect that failed while neither key moved (no removal to blame).
constexpr u32 kSteps = 6, kQuietConnect = 5;
const char *const kStepNames[kSteps] = {"connect", "verify", "sign",
                                        "cert",    "list",   "connect with no key moved"};
const char kCntName[] = "stress";

// The two keys: how they are plugged, which token type the driver gives them
// and what the container holds.
struct KeyKind {
    const char *name;
    const char *plug;
    u32 tokenType; // 1 FAT, 2 GM
    u32 alg, bits, hashAlg;
    const char *mdName;
};
const KeyKind kKeys[2] = {
    {"FAT", "pid=2001 ifaces=hid cos=vendor", 1, KO_ASYM_RSA, 2048, KO_HASH_SHA256, "SHA256"},
    {"GM", "pid=c101 ifaces=hid cos=gm", 2, KO_ASYM_SM2, 256, KO_HASH_SM3, "SM3"},
};

// What the parent noted when it prepared a key.
struct KeyNote {
    u32 pubLen, certLen;
    u8 pub[1024]; // SubjectPublicKeyInfo
    u8 cert[4096];
};

struct CodeCount {
    u32 code, count, steps, keys; // a bit per step and per key (1 FAT, 2 GM) it came from
};

// One process's results, in a file the parent and the workers map.
struct Worker {
    stress::Progress p;
    u32 ops, wrong, absent, reconnects;
    u32 nCodes, codeOverflow;
    CodeCount codes[kMaxCodes];
    u32 nSamples;
    u64 waitNs[kMaxSamples];
};

struct Shared {
    stress::Phase phase;
    KeyNote keys[2];
    char appName[33];
    char serials[2][32];
    u8 pin[64];
    u32 pinLen;
    Worker w[kMaxProcs];
};

// Result codes a process may meet when a key is pulled out, the steps and
// keys they may come from and what they mean. Any other failure is a fault.
constexpr u32 kAnyStep = (1u << kQuietConnect) - 1, kConnect = 1u << 0;
constexpr u32 kAnyKey = 3, kFat = 1;
struct Documented {
    u32 code, steps, keys;
    const char *meaning;
};
const Documented kRemovalCodes[] = {
    {0xE0603000u, kAnyStep, kAnyKey,
     "slot gone: the key was removed (no slot record or device mutex)"},
    {0xE0601001u, kAnyStep, kAnyKey, "device gone: the slot has no device, the key was removed"},
    {0xE0601008u, kAnyStep, kAnyKey, "transport failure: the key went away during an exchange"},
    {0xE060100Bu, kAnyStep, kAnyKey,
     "feature-report transfer failed: the key went away during a HID exchange"},
    {0xE061FFFFu, kAnyStep, kAnyKey,
     "secure-messaging session not negotiated: the key went away during the negotiation"},
    {0xE0603001u, kConnect, kAnyKey,
     "slot listing: a key plugged in could not be connected (it went away during the "
     "connect); the listing drops it and a later one finds it"},
    {0xE060310Au, kConnect, kFat,
     "FAT container lookup: \"not found\" because the directory could not be read (the key "
     "went away during the search, which skips unreadable entries)"},
    {0xE0603007u, kAnyStep, kAnyKey, "cancelled (also a wait ended by a removal)"},
};

// The meaning of a documented code, or null when the code (or a step or key
// it came from) is not documented.
const char *Meaning(const CodeCount &c)
{
    for (const Documented &d : kRemovalCodes)
        if (d.code == c.code && (c.steps & ~d.steps) == 0 && (c.keys & ~d.keys) == 0)
            return d.meaning;
    return nullptr;
}

std::string Names(u32 bits, const char *const *names, u32 count)
{
    std::string s;
    for (u32 i = 0; i < count; ++i)
        if (bits & (1u << i))
            s += std::string(s.empty() ? "" : ",") + names[i];
    return s;
}
const char *const kKeyNames[2] = {"FAT", "GM"};

// ---------------------------------------------------------------- OpenSSL side

struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// OpenSSL's verdict on a signature over the data (SM2: r||s, Za of the
// default identity in front as the key computes it).
bool Verifies(EVP_PKEY *key, const char *mdName, const Bytes &data, const u8 *sig, u32 sigLen)
{
    Bytes der(sig, sig + sigLen);
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (sm2) {
        if (sigLen != 64)
            return false;
        ECDSA_SIG *s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
        u8 *p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_MD *md = EVP_MD_fetch(nullptr, mdName, nullptr);
    int ok = EVP_DigestVerifyInit(c, &pc, md, nullptr, key);
    if (ok == 1 && sm2)
        ok = EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16) > 0 ? 1 : 0;
    if (ok == 1)
        ok = EVP_DigestVerify(c, der.data(), der.size(), data.data(), data.size());
    EVP_MD_free(md);
    EVP_MD_CTX_free(c);
    return ok == 1;
}

// A certificate for the key's public key, issued by a throw-away P-256 key.
Bytes IssueCert(EVP_PKEY *subject, const char *cn)
{
    PKey issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!issuer)
        return {};
    X509 *x = X509_new();
    X509_set_version(x, 2);
    u8 serial[8];
    RAND_priv_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME *name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const u8 *)cn, -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_NAME *iname = X509_NAME_new();
    X509_NAME_add_entry_by_txt(iname, "CN", MBSTRING_ASC, (const u8 *)"stress issuer", -1, -1, 0);
    X509_set_issuer_name(x, iname);
    X509_set_pubkey(x, subject);
    Bytes der;
    if (X509_sign(x, issuer.get(), EVP_sha256()) > 0) {
        u8 *p = nullptr;
        const int n = i2d_X509(x, &p);
        if (n > 0)
            der.assign(p, p + n);
        OPENSSL_free(p);
    }
    X509_NAME_free(name);
    X509_NAME_free(iname);
    X509_free(x);
    return der;
}

// ---------------------------------------------------------------- slot side

// The slot, application and container of a key as this process knows them.
struct KeyHandle {
    u32 slot = 0, app = 0, cnt = 0;
    bool stale = true;
};

// Finds the application and the container of a key on its slot.
u32 Open(const KeyKind &kind, const Shared &sh, KeyHandle &h)
{
    h.app = h.slot; // the FAT key's application 0
    if (kind.tokenType == 2) {
        const u32 rv = XSlotAppOpen(h.slot, sh.appName, &h.app);
        if (rv)
            return rv;
    }
    const u32 rv = XSlotCntFind(h.app, kCntName, &h.cnt);
    if (rv == 0)
        h.stale = false;
    return rv;
}

// Lists the slots again and finds both keys by their token types. A listing
// takes in every removal and insertion this process has not seen yet, so the
// handles of both keys are taken afresh. Returns 0 or the first failure;
// present tells whether the key k is plugged.
u32 Connect(const Shared &sh, KeyHandle keys[2], u32 k, bool *present)
{
    *present = false;
    for (u32 i = 0; i < 2; ++i) {
        keys[i].stale = true;
        keys[i].slot = 0;
    }
    u32 slots[32], n = 32;
    const u32 rv = XSlotList(1, slots, &n);
    if (rv)
        return rv;
    for (u32 i = 0; i < n; ++i) {
        u32 type = 0, size = sizeof type;
        if (DrvGet(slots[i], DRV_TAG_TOKEN_TYPE, &type, &size) != 0)
            continue;
        for (u32 j = 0; j < 2; ++j)
            if (type == kKeys[j].tokenType)
                keys[j].slot = slots[i];
    }
    *present = keys[k].slot != 0;
    u32 mine = 0;
    for (u32 j = 0; j < 2; ++j)
        if (keys[j].slot) {
            const u32 r = Open(kKeys[j], sh, keys[j]);
            if (j == k)
                mine = r; // the other key tries again on its own turn
        }
    return mine;
}

class WorkerRun {
public:
    WorkerRun(Shared *sh, u32 index, u32 rounds)
        : sh_(sh), me_(&sh->w[index]), index_(index), rounds_(rounds),
          ctl_(getenv("SIMKEY_SOCKET") ? getenv("SIMKEY_SOCKET") : "")
    {}

    int Run()
    {
        for (u32 k = 0; k < 2; ++k) {
            const u8 *p = sh_->keys[k].pub;
            pub_[k].reset(d2i_PUBKEY(nullptr, &p, sh_->keys[k].pubLen));
            if (!pub_[k])
                return 3;
        }
        if (XSlotLibInit() != 0)
            return 4;
        bool present = false;
        if (Connect(*sh_, keys_, 0, &present) != 0 || keys_[0].stale || keys_[1].stale)
            return 5;
        stress::RunRounds(
            me_->p, sh_->phase, rounds_, [&](u32 k, u32 r) { return Round(k, r); },
            [&] { keys_[0].stale = keys_[1].stale = true; });
        XSlotLibFinal();
        AtomicStore(&me_->p.done, 1);
        return 0;
    }

private:
    Shared *sh_;
    Worker *me_;
    u32 index_, rounds_;
    PKey pub_[2];
    KeyHandle keys_[2];
    simkey::Control ctl_;
    bool quiet_ = false; // the failing connect saw neither key move

    // Which instance of each key is plugged, as the simulated key's daemon
    // tells it ("-1" for a key that is out).
    std::string Presence()
    {
        std::string p;
        for (u32 k = 0; k < 2; ++k) {
            const bool in = ctl_.StatusValue(sh_->serials[k], "plugged") == 1;
            p += std::to_string(in ? ctl_.StatusValue(sh_->serials[k], "instance") : -1) + " ";
        }
        return p;
    }

    void Beat() { stress::Beat(me_->p); }

    // Runs one step with its key wait measured; false on failure (recorded).
    template <class F>
    bool Step(u32 step, u32 key, KeyHandle &h, F &&body)
    {
        g_keyWaitNs = 0;
        const u32 rv = body();
        if (me_->nSamples < kMaxSamples)
            me_->waitNs[me_->nSamples++] = g_keyWaitNs;
        Beat();
        if (rv == 0) {
            if (step != 0)
                me_->ops += 1;
            return true;
        }
        Record(rv, quiet_ ? kQuietConnect : step, key);
        quiet_ = false;
        h.stale = true;
        return false;
    }

    void Record(u32 code, u32 step, u32 key)
    {
        for (u32 i = 0; i < me_->nCodes; ++i)
            if (me_->codes[i].code == code) {
                me_->codes[i].count += 1;
                me_->codes[i].steps |= 1u << step;
                me_->codes[i].keys |= 1u << key;
                return;
            }
        if (me_->nCodes == kMaxCodes) {
            me_->codeOverflow += 1;
            return;
        }
        me_->codes[me_->nCodes++] = CodeCount{code, 1, 1u << step, 1u << key};
    }

    void Wrong(const KeyKind &kind, const char *what)
    {
        me_->wrong += 1;
        fprintf(stderr, "process %u, %s key: %s returned success with wrong data\n", index_ + 1,
                kind.name, what);
    }

    // One round on one key; true when every step succeeded.
    bool Round(u32 k, u32 round)
    {
        const KeyKind &kind = kKeys[k];
        KeyHandle &h = keys_[k];
        if (h.stale) {
            bool present = false;
            const bool ok = Step(0, k, h, [&] {
                const std::string before = Presence();
                const u32 rv = Connect(*sh_, keys_, k, &present);
                quiet_ = rv != 0 && before.find('-') == std::string::npos && Presence() == before;
                return rv;
            });
            if (!ok)
                return false;
            if (!present) {
                me_->absent += 1;
                h.stale = true;
                usleep(2000); // the key is out: let the parent plug it in again
                return false;
            }
            me_->reconnects += 1;
        }
        if (!Step(1, k, h, [&] { return XSlotVerifyPin(h.app, 1, sh_->pin, sh_->pinLen); }))
            return false;

        char text[64];
        const int n =
            snprintf(text, sizeof text, "process %u round %u key %s", index_ + 1, round, kind.name);
        const Bytes data(text, text + n);
        u8 sig[512];
        u32 sigLen = sizeof sig;
        if (!Step(2, k, h, [&] {
                u32 hash = 0;
                u32 rv = XSlotHashInit(h.slot, kind.hashAlg, &hash);
                if (rv)
                    return rv;
                rv = XSlotHashData(hash, data.data(), (u32)data.size(), 1);
                if (rv == 0)
                    rv = XSlotCntSignHash(h.cnt, 2, hash, sig, &sigLen);
                XSlotHashRelease(hash);
                return rv;
            }))
            return false;
        if (!Verifies(pub_[k].get(), kind.mdName, data, sig, sigLen)) {
            Wrong(kind, "a signature");
            return false;
        }

        u8 cert[8192];
        u32 certLen = sizeof cert;
        if (!Step(3, k, h, [&] { return XSlotCntReadCert(h.cnt, 2, cert, &certLen); }))
            return false;
        const KeyNote &note = sh_->keys[k];
        if (certLen != note.certLen || memcmp(cert, note.cert, certLen) != 0) {
            Wrong(kind, "a certificate read");
            return false;
        }

        u32 handles[16], count = 16;
        if (!Step(4, k, h, [&] { return XSlotCntList(h.app, handles, &count); }))
            return false;
        if (count != 1 || handles[0] != h.cnt) {
            Wrong(kind, "a container list");
            return false;
        }
        return true;
    }
};

int WorkerMain(const char *path, u32 index, u32 rounds, u32 productId)
{
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        return 2;
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED || index >= kMaxProcs)
        return 2;
    slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
    WorkerRun run(static_cast<Shared *>(mem), index, rounds);
    return run.Run();
}

// ---------------------------------------------------------------- parent

// Makes the container, its signature key pair and certificate on one key and
// notes the public key and the certificate.
bool Prepare(const KeyKind &kind, Shared &sh, KeyNote &note)
{
    KeyHandle h;
    u32 slots[32], n = 32;
    u32 rv = XSlotList(1, slots, &n);
    for (u32 i = 0; rv == 0 && i < n; ++i) {
        u32 type = 0, size = sizeof type;
        if (DrvGet(slots[i], DRV_TAG_TOKEN_TYPE, &type, &size) == 0 && type == kind.tokenType)
            h.slot = slots[i];
    }
    if (rv || !h.slot) {
        fprintf(stderr, "%s key not found (%08X)\n", kind.name, rv);
        return false;
    }
    h.app = h.slot;
    if (kind.tokenType == 2)
        rv = XSlotAppOpen(h.slot, sh.appName, &h.app);
    if (rv == 0)
        rv = XSlotVerifyPin(h.app, 1, sh.pin, sh.pinLen);
    if (rv == 0)
        rv = XSlotCntCreate(h.app, kCntName, &h.cnt);
    if (rv == 0)
        rv = XSlotCntGenKey(h.cnt, 2, kind.alg, kind.bits, 0);
    BlkPubKeyTag pub{};
    if (rv == 0)
        rv = XSlotCntReadPubKey2(h.cnt, 2, &pub);
    if (rv) {
        fprintf(stderr, "%s key not prepared: %08X\n", kind.name, rv);
        return false;
    }
    PKey key(kotest::PublicKey(pub));
    u8 *p = nullptr;
    const int pubLen = key ? i2d_PUBKEY(key.get(), &p) : 0;
    if (pubLen <= 0 || pubLen > (int)sizeof note.pub) {
        OPENSSL_free(p);
        fprintf(stderr, "%s public key unusable\n", kind.name);
        return false;
    }
    memcpy(note.pub, p, (size_t)pubLen);
    note.pubLen = (u32)pubLen;
    OPENSSL_free(p);
    const Bytes cert = IssueCert(key.get(), kind.name);
    if (cert.empty() || cert.size() > sizeof note.cert) {
        fprintf(stderr, "%s certificate not made\n", kind.name);
        return false;
    }
    rv = XSlotCntWriteCert(h.cnt, 2, cert.data(), (u32)cert.size());
    if (rv) {
        fprintf(stderr, "%s certificate not written: %08X\n", kind.name, rv);
        return false;
    }
    memcpy(note.cert, cert.data(), cert.size());
    note.certLen = (u32)cert.size();
    return true;
}

struct Options {
    u32 procs = 4, rounds = 50, watchdogS = 60;
    u32 pull = 0; // the key pulled out in phase b: 0 FAT, 1 GM, 2 either, chosen each time
    bool phaseA = true, phaseB = true;
};

struct PhaseResult {
    bool ok = true;
    u32 unplugs = 0;
};

PhaseResult RunPhase(const char *self, const Options &o, Shared *sh, const std::string &path,
                     u32 productId, bool removals, simkey::Control &ctl,
                     const std::string serials[2])
{
    PhaseResult res;
    memset(sh->w, 0, sizeof sh->w);
    AtomicStore(&sh->phase.go, 0);
    AtomicStore(&sh->phase.settled, removals ? 0 : 1);
    AtomicStore(&sh->phase.removals, 0);
    std::vector<pid_t> kids;
    char product[16];
    snprintf(product, sizeof product, "%08X", productId);
    for (u32 i = 0; i < o.procs; ++i) {
        const std::string index = std::to_string(i), rounds = std::to_string(o.rounds);
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", self, "--worker", path.c_str(), index.c_str(), rounds.c_str(),
                  product, (char *)nullptr);
            _exit(127);
        }
        if (pid < 0) {
            perror("fork");
            res.ok = false;
            break;
        }
        kids.push_back(pid);
    }
    std::vector<stress::Child> children;
    for (size_t i = 0; i < kids.size(); ++i)
        children.push_back({"process " + std::to_string(i + 1), kids[i], &sh->w[i].p});
    if (!res.ok) {
        for (pid_t pid : kids)
            kill(pid, SIGKILL);
        for (pid_t pid : kids)
            waitpid(pid, nullptr, 0);
        return res;
    }
    // A key is pulled out at random moments until the first process is
    // three quarters through (or starts its last round), so that every
    // process ends with rounds on both keys.
    stress::KeyPuller puller(ctl, {serials[0], serials[1]}, o.pull);
    res.ok = stress::Supervise(children, sh->phase, removals ? &puller : nullptr, o.rounds,
                               o.watchdogS, &res.unplugs);
    return res;
}

// Prints a phase's figures; false when it saw a fault.
bool Report(const char *title, const Options &o, const Shared *sh, bool removals,
            const PhaseResult &res)
{
    printf("\n%s: %u processes x 2 keys (FAT RSA-2048/SHA-256, GM SM2/SM3), %u rounds", title,
           o.procs, o.rounds);
    if (removals)
        printf(", %u removals", res.unplugs);
    printf("\n");
    bool ok = res.ok;
    std::vector<u64> all;
    double slowest = 1e300, fastest = 0, worstP99 = 0;
    u32 wrong = 0;
    std::vector<CodeCount> codes;
    for (u32 i = 0; i < o.procs; ++i) {
        const Worker &w = sh->w[i];
        const double secs = w.p.endNs > w.p.startNs ? (double)(w.p.endNs - w.p.startNs) / 1e9 : 0;
        const double rate = secs > 0 ? w.ops / secs : 0;
        const std::vector<u64> mine(w.waitNs, w.waitNs + std::min(w.nSamples, kMaxSamples));
        const double p99 = Percentile(mine, 0.99);
        all.insert(all.end(), mine.begin(), mine.end());
        slowest = std::min(slowest, rate);
        fastest = std::max(fastest, rate);
        worstP99 = std::max(worstP99, p99);
        wrong += w.wrong;
        printf("  process %u: %7.1f ops/s (%u ops in %.2f s), key wait p50 %6.2f ms, p99 %6.2f "
               "ms, max %6.2f ms",
               i + 1, rate, w.ops, secs, Percentile(mine, 0.5), p99, Percentile(mine, 1.0));
        if (removals)
            printf(", %u reconnects, %u rounds found a key out", w.reconnects, w.absent);
        printf("\n");
        for (u32 c = 0; c < std::min(w.nCodes, kMaxCodes); ++c) {
            auto it = std::find_if(codes.begin(), codes.end(),
                                   [&](const CodeCount &x) { return x.code == w.codes[c].code; });
            if (it == codes.end())
                codes.push_back(w.codes[c]);
            else {
                it->count += w.codes[c].count;
                it->steps |= w.codes[c].steps;
                it->keys |= w.codes[c].keys;
            }
        }
        if (w.codeOverflow) {
            printf("  process %u: %u failures with further codes not kept\n", i + 1,
                   w.codeOverflow);
            ok = false;
        }
        if (res.ok && w.p.done && removals && !w.p.lastRoundOk) {
            printf("  process %u: its last round (both keys plugged) did not succeed\n", i + 1);
            ok = false;
        }
    }
    const double ratio = fastest > 0 ? slowest / fastest : 0;
    printf("  slowest/fastest: %.3f (target >= 0.5%s)\n", ratio,
           removals ? ", informative with removals" : "");
    printf("  key wait per operation, all processes: p50 %.2f ms, p99 %.2f ms, max %.2f ms, "
           "worst process p99 %.2f ms (target p99 <= 50 ms%s)\n",
           Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0), worstP99,
           removals ? ", informative with removals" : "");
    printf("  wrong data: %u\n", wrong);
    if (wrong)
        ok = false;
    if (codes.empty())
        printf("  failures: none\n");
    for (const CodeCount &c : codes) {
        const char *meaning = Meaning(c);
        const bool allowed = removals && meaning;
        printf("  failure %08X x %u in %s on %s: %s%s\n", c.code, c.count,
               Names(c.steps, kStepNames, kSteps).c_str(), Names(c.keys, kKeyNames, 2).c_str(),
               meaning ? meaning : "undocumented",
               allowed ? "" : (removals ? " (FAULT)" : " (FAULT: no failure allowed here)"));
        if (!allowed)
            ok = false;
    }
    return ok;
}

int ParentMain(const char *self, const Options &o)
{
    simkey::Harness sim;
    if (!StartBenchSimkey(sim))
        return 1;
    const u32 productId = 0x59000000u | ((u32)getpid() & 0xFFFFFF);
    // The serials name the keys' shared images: one pair per run.
    const std::string serials[2] = {"SF" + std::to_string(getpid()),
                                    "SG" + std::to_string(getpid())};
    for (u32 k = 0; k < 2; ++k)
        if (!sim.ctl().Ok("plug serial=" + serials[k] + " " + kKeys[k].plug)) {
            fprintf(stderr, "the %s key could not be plugged\n", kKeys[k].name);
            return 1;
        }
    const std::string path = sim.dir() + "/stress.shared";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(Shared)) != 0) {
        perror("shared file");
        return 1;
    }
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    Shared *sh = static_cast<Shared *>(mem);

    slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
    // Making the FAT key pair shows a confirmation window the card never
    // waits on: a scripted prompt server takes it and leaves it open.
    kotest::ScriptServer prompt(kotest::MainSessionName(productId),
                                std::vector<std::string>(8, "hang"));
    if (XSlotLibInit() != 0) {
        fprintf(stderr, "slot library not started\n");
        return 1;
    }
    BlkPlatCfgTag *plat = nullptr;
    bool prepared = GetPlatCfg(&plat) == 0 && plat && plat->u4DefUserPinLen <= sizeof sh->pin;
    if (prepared) {
        KoStrCopy(sh->appName, sizeof sh->appName, plat->szDefAppName);
        for (u32 k = 0; k < 2; ++k)
            KoStrCopy(sh->serials[k], sizeof sh->serials[k], serials[k].c_str());
        memcpy(sh->pin, plat->u1DefUserPin, plat->u4DefUserPinLen);
        sh->pinLen = plat->u4DefUserPinLen;
        for (u32 k = 0; k < 2 && prepared; ++k)
            prepared = Prepare(kKeys[k], *sh, sh->keys[k]);
    }
    XSlotLibFinal();
    if (!prepared)
        return 1;

    bool ok = true;
    if (o.phaseA) {
        const PhaseResult r = RunPhase(self, o, sh, path, productId, false, sim.ctl(), serials);
        ok = Report("phase a (both keys plugged)", o, sh, false, r) && ok;
    }
    if (o.phaseB) {
        const PhaseResult r = RunPhase(self, o, sh, path, productId, true, sim.ctl(), serials);
        const std::string title = std::string("phase b (the ") +
                                  (o.pull < 2 ? kKeys[o.pull].name : "FAT or GM") +
                                  " key pulled out and plugged in at random moments)";
        ok = Report(title.c_str(), o, sh, true, r) && ok;
    }
    printf("\nfailure codes allowed with removals:\n");
    for (const Documented &d : kRemovalCodes)
        printf("  %08X in %s on %s: %s\n", d.code,
               d.steps == kAnyStep ? "any step" : Names(d.steps, kStepNames, kSteps).c_str(),
               Names(d.keys, kKeyNames, 2).c_str(), d.meaning);
    printf("key wait: time blocked in DrvLock (the slot's cross-process device mutex) summed "
           "over one operation\n");
    printf("\n%s\n", ok ? "PASS" : "FAIL");
    munmap(mem, sizeof(Shared));
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "--worker") == 0)
        return WorkerMain(argv[2], (u32)atoi(argv[3]), (u32)atoi(argv[4]),
                          (u32)strtoul(argv[5], nullptr, 16));
    Options o;
    for (int opt; (opt = getopt(argc, argv, "p:r:P:w:k:")) != -1;) {
        if (opt == 'p')
            o.procs = (u32)atoi(optarg);
        else if (opt == 'r')
            o.rounds = (u32)atoi(optarg);
        else if (opt == 'w')
            o.watchdogS = (u32)atoi(optarg);
        else if (opt == 'k' && stress::PullOf(optarg) >= 0)
            o.pull = (u32)stress::PullOf(optarg);
        else if (opt == 'P') {
            o.phaseA = strchr(optarg, 'a') != nullptr;
            o.phaseB = strchr(optarg, 'b') != nullptr;
        } else {
            fprintf(stderr,
                    "usage: %s [-p processes] [-r rounds] [-P a|b|ab] [-k fat|gm|either] "
                    "[-w watchdog seconds]\n",
                    argv[0]);
            return 2;
        }
    }
    if (o.procs < 1 || o.procs > kMaxProcs || o.rounds < 1 || o.rounds * 2 * kSteps > kMaxSamples ||
        o.watchdogS < 1) {
        fprintf(stderr, "1 to %u processes, 1 to %u rounds, a watchdog of at least 1 s\n",
                kMaxProcs, kMaxSamples / (2 * kSteps));
        return 2;
    }
    return ParentMain(argv[0], o);
}
