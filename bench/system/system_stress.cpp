// Every way into the product at once on a FAT and a GM simulated key, with
// one key pulled out and plugged in again at random moments:
//
//   ws1, ws2  WebSocket clients of the installed KoWsGateway: "koKeyVerifyPin"
//             and "koKeySign" by the certificate's DN;
//   p11       a PKCS#11 client of libKoTokenCore (dlopen): finds the
//             certificates and the private key, logs in and signs;
//   skf       an SKF client of libKoTokenCore (dlopen): verifies the PIN,
//             signs and reads a file it wrote before the run;
//   manager   the key manager's model over the device manager, refreshing
//             every key it lists and reading its certificates.
//
// Each client is a process of its own and loops a fixed number of rounds over
// both keys. Every signature is checked by OpenSSL against the public key
// noted when the key was prepared; every certificate and file read is
// compared byte for byte with what was written. The pulling ends when the
// first client starts its last quarter of rounds; every client waits for both
// keys to be back before its last round, which must succeed.
//
// Reported: operations per second of each client, the slowest / fastest
// ratio, the wait for the key (the time one operation took from the call to
// its answer; a front end's calls show no finer point) as p50/p99/max, and
// every failure by client, key and code. The run fails on a crash, a hang
// (watchdog), a success with wrong data, a failure while no key was pulled
// out, or a failure whose code is not one a front end documents for a key
// that went away; the speed figures never fail it.
//
//   system_stress [-r rounds] [-k fat|gm|either|none] [-w watchdog seconds]
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bench_simkey.h"
#include "cert_oracle.h"
#include "key_oracle.h"
#include "ko/device_manager.h"
#include "ko/hash.h"
#include "ko/main_tool_manager.h"
#include "ko/model_classes.h"
#include "ko/slot.h"
#include "ko/slot_binder.h"
#include "p11_client.h"
#include "skf_client.h"
#include "stress_support.h"
#include "ui_test_support.h"
#include "ws_client.h"

namespace {

using Bytes = std::vector<u8>;

// The built-in configuration's product id (it names the prompt server's main
// session) and the user PIN every key starts with.
constexpr u32 kProductId = 0x53544444u;
const char kPin[] = "12345678";
constexpr int kGatewayPort = 8666;

using stress::AtomicLoad;
using stress::AtomicStore;
using stress::NowNs;
using stress::Percentile;

// ---------------------------------------------------------------- the keys

struct KeyKind {
    const char *name, *plug, *dn;
    u32 alg, bits;
    const char *hashText; // the bridge's hash id
    const EVP_MD *(*md)();
};
// The FAT key shows what it signs and waits for its button: the simulated
// button is pressed after a poll, as a user would.
const KeyKind kKeys[2] = {
    {"FAT", "pid=c025 ifaces=hid cos=vendor", "CN=Stress Signer FAT", KO_ASYM_RSA, 1024,
     "0x80000003", EVP_sha256},
    {"GM", "pid=c101 ifaces=hid cos=gm", "CN=Stress Signer GM", KO_ASYM_SM2, 256, "0x80000006",
     EVP_sm3},
};
const char kCntName[] = "stress";
const char kFileName[] = "stressfile";

struct KeyNote {
    char serial[16];
    BlkPubKeyTag pub;
    u32 certLen;
    u8 cert[4096];
};

// ---------------------------------------------------------------- clients

enum Role { kWs1, kWs2, kP11, kSkf, kManager, kRoles };
const char *const kRoleNames[kRoles] = {"ws1", "ws2", "p11", "skf", "manager"};

constexpr u32 kMaxSamples = 1u << 14;
constexpr u32 kMaxCodes = 32;

struct CodeCount {
    u32 code, count, keys;
    char what[24];
};

struct Worker {
    stress::Progress p;
    u32 ops, wrong, reconnects;
    u32 nCodes, codeOverflow;
    CodeCount codes[kMaxCodes];
    u32 nSamples;
    u64 latNs[kMaxSamples];
    char error[160];
};

struct Shared {
    stress::Phase phase;
    KeyNote keys[2];
    u8 file[2][200]; // what the SKF client wrote on each key
    Worker w[kRoles];
};

// Codes a front end answers when the key it works on went away (or came
// back as a new device). Anything else is a fault.
struct Documented {
    u32 role; // kRoles: every front end over the slot codes (bridge, manager)
    u32 code;
    const char *meaning;
};
const Documented kRemovalCodes[] = {
    {kRoles, 0xE0603000u, "slot gone: the key was removed"},
    {kRoles, 0xE0601001u, "device gone: the slot has no device"},
    {kRoles, 0xE0601008u, "transport failure: the key went away during an exchange"},
    {kRoles, 0xE060100Bu, "HID transfer failed: the key went away during an exchange"},
    {kRoles, 0xE061FFFFu, "secure messaging not negotiated: the key went away meanwhile"},
    {kRoles, 0xE0603001u, "a key plugged in could not be connected (it went away)"},
    {kRoles, 0xE0603007u, "cancelled: a wait ended by the removal"},
    {kRoles, 0xE060300Du,
     "no verified PIN: the key came back as a new device, its login went with the removal"},
    {kWs1, 0xE0600008u, "no plugged key holds a certificate with the DN (its key is out)"},
    {kManager, 0xE0600008u, "the key is no longer listed: its removal event came first"},
    {kP11, 0x32u, "CKR_DEVICE_REMOVED"},
    {kP11, 0xE0u, "CKR_TOKEN_NOT_PRESENT"},
    {kP11, 0x30u, "CKR_DEVICE_ERROR"},
    {kP11, 0xB3u, "CKR_SESSION_HANDLE_INVALID: the session closed with the removal"},
    {kP11, 0xB0u, "CKR_SESSION_CLOSED"},
    {kP11, 0x03u, "CKR_SLOT_ID_INVALID: the slot went with the key"},
    {kP11, 0x101u, "CKR_USER_NOT_LOGGED_IN: the login went with the removal"},
    {kSkf, 0x0A000023u, "SAR_DEVICE_REMOVED"},
    {kSkf, 0x0A000001u,
     "SAR_FAIL: the interface's word for a slot code it has no own for (device gone, "
     "transport failure)"},
    {kSkf, 0x0A000003u, "SAR_NOTSUPPORTYETERR: a key plugged in could not be connected"},
    {kSkf, 0x0A000005u, "SAR_INVALIDHANDLEERR: the handle went with the key"},
};

// A front end's documented code for a key that went away. PKCS#11 hands a
// slot-service code without a standard meaning on as the vendor-defined
// 0x80000000 with the code's low half.
const char *Meaning(u32 role, u32 code)
{
    const u32 from = role == kWs2 ? (u32)kWs1 : role;
    for (const Documented &d : kRemovalCodes) {
        const bool slotCode = d.role == kRoles && role != kP11 && role != kSkf;
        if (d.code == code && (d.role == from || slotCode))
            return d.meaning;
        if (role == kP11 && d.role == kRoles && (code >> 16) == 0x8000u &&
            (d.code & 0xFFFFu) == (code & 0xFFFFu))
            return d.meaning;
    }
    return nullptr;
}

// OpenSSL's verdict on a signature over data: SM2 as r||s or DER with the
// default identity, RSA PKCS #1 v1.5.
bool Verifies(const BlkPubKeyTag &pub, const EVP_MD *md, const Bytes &data, Bytes sig)
{
    if (pub.m_u4AlgId == KO_ASYM_SM2 && sig.size() != 64) {
        const u8 *p = sig.data();
        ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)sig.size());
        if (!s || p != sig.data() + sig.size()) {
            ECDSA_SIG_free(s);
            return false;
        }
        sig.assign(64, 0);
        BN_bn2binpad(ECDSA_SIG_get0_r(s), sig.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), sig.data() + 32, 32);
        ECDSA_SIG_free(s);
    }
    return kotest::VerifiesData(pub, md, data, sig);
}

std::string Base64(const Bytes &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<u8 *>(&out[0]), data.data(), (int)data.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

Bytes Unbase64(const std::string &text)
{
    Bytes out(text.size() * 3 / 4 + 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const u8 *>(text.data()), (int)text.size());
    if (n < 0)
        return {};
    size_t len = (size_t)n;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    return out;
}

// One client's loop; the front ends fill in Connect and Round.
class Client {
public:
    Client(Shared *sh, u32 role, u32 rounds)
        : sh_(sh), me_(&sh->w[role]), role_(role), rounds_(rounds)
    {}
    virtual ~Client() = default;

    int Run()
    {
        if (!Setup()) {
            fprintf(stderr, "%s: not set up: %s\n", kRoleNames[role_], me_->error);
            return 3;
        }
        // The keys were plugged before the client started, but a front end
        // may learn of them from its own monitor a moment later.
        const u64 until = NowNs() + 60 * 1000000000ull;
        for (u32 k = 0; k < 2; ++k)
            while ((stale_[k] = Connect(k) != 0) && NowNs() < until)
                usleep(10000);
        if (stale_[0] || stale_[1]) {
            fprintf(stderr, "%s: keys not found: %s\n", kRoleNames[role_], me_->error);
            return 4;
        }
        stress::RunRounds(
            me_->p, sh_->phase, rounds_, [&](u32 k, u32 r) { return OneRound(k, r); },
            [&] { stale_[0] = stale_[1] = true; });
        Teardown();
        AtomicStore(&me_->p.done, 1);
        return 0;
    }

protected:
    virtual bool Setup() = 0;
    virtual void Teardown() {}
    // Finds key k afresh (after a removal); 0 or the front end's code.
    virtual u32 Connect(u32 k) = 0;
    // One round's operations on key k through Op; false when one failed.
    virtual bool Round(u32 k, const Bytes &data) = 0;

    // Runs one timed operation; false on failure (recorded, the key's
    // handles are taken afresh next round).
    template <class F>
    bool Op(u32 k, const char *what, F &&body)
    {
        const u64 t0 = NowNs();
        const u32 rv = body();
        if (me_->nSamples < kMaxSamples)
            me_->latNs[me_->nSamples++] = NowNs() - t0;
        Beat();
        if (rv == 0) {
            me_->ops += 1;
            return true;
        }
        Record(rv, k, what);
        stale_[k] = true;
        return false;
    }
    // right, or a success with wrong data counted and told.
    bool Expect(u32 k, bool right, const std::string &what)
    {
        if (right)
            return true;
        me_->wrong += 1;
        stale_[k] = true;
        fprintf(stderr, "%s, %s key: %s returned success with wrong data\n", kRoleNames[role_],
                kKeys[k].name, what.c_str());
        return false;
    }
    void Error(const std::string &text)
    {
        snprintf(me_->error, sizeof me_->error, "%s", text.c_str());
    }
    const KeyNote &Note(u32 k) const { return sh_->keys[k]; }
    void Beat() { stress::Beat(me_->p); }

    Shared *sh_;
    Worker *me_;

private:
    bool OneRound(u32 k, u32 round)
    {
        if (stale_[k]) {
            const u32 rv = Connect(k);
            Beat();
            if (rv) {
                Record(rv, k, "connect");
                usleep(2000); // the key may be out: let the parent plug it in again
                return false;
            }
            stale_[k] = false;
            me_->reconnects += 1;
        }
        char text[80];
        const int n = snprintf(text, sizeof text, "%s round %u key %s", kRoleNames[role_], round,
                               kKeys[k].name);
        return Round(k, Bytes(text, text + n));
    }
    void Record(u32 code, u32 k, const char *what)
    {
        for (u32 i = 0; i < me_->nCodes; ++i)
            if (me_->codes[i].code == code && strcmp(me_->codes[i].what, what) == 0) {
                me_->codes[i].count += 1;
                me_->codes[i].keys |= 1u << k;
                return;
            }
        if (me_->nCodes == kMaxCodes) {
            me_->codeOverflow += 1;
            return;
        }
        CodeCount &c = me_->codes[me_->nCodes++];
        c = CodeCount{code, 1, 1u << k, {}};
        snprintf(c.what, sizeof c.what, "%s", what);
    }

    u32 role_, rounds_;
    bool stale_[2] = {true, true};
};

// ---- WebSocket: the gateway and the host bridge behind it ----

// The value of a member of the reply (a flat JSON object of strings).
std::string Member(const std::string &reply, const std::string &name)
{
    const std::string key = "\"" + name + "\":\"";
    const size_t at = reply.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return reply.substr(from, reply.find('"', from) - from);
}

class WsClient : public Client {
public:
    using Client::Client;

protected:
    bool Setup() override
    {
        try {
            ws_ = std::make_unique<wsbench::Client>(kGatewayPort);
        } catch (const std::exception &e) {
            Error(e.what());
            return false;
        }
        return true;
    }
    // The bridge finds keys by serial and DN on every command: nothing to
    // open, but the PIN is verified again after a removal.
    u32 Connect(u32 k) override { return Command("koKeyVerifyPin", Login(k), nullptr); }

    bool Round(u32 k, const Bytes &data) override
    {
        std::string sig;
        if (!Op(k, "koKeySign", [&] {
                return Command("koKeySign",
                               std::string(",\"CertDn\":\"") + kKeys[k].dn + "\",\"HashAlg\":\"" +
                                   kKeys[k].hashText + "\",\"InputMsg\":\"" + Base64(data) + "\"",
                               &sig);
            }))
            return false;
        return Expect(k, Verifies(Note(k).pub, kKeys[k].md(), data, Unbase64(sig)), "koKeySign");
    }

private:
    std::string Login(u32 k)
    {
        return std::string(",\"KeySn\":\"") + Note(k).serial + "\",\"PinType\":\"1\",\"Pin\":\"" +
               kPin + "\"";
    }
    // One request; 0 or the bridge's result code. payload gets what follows
    // the code in the result ("00000000---<payload>").
    u32 Command(const char *type, const std::string &members, std::string *payload)
    {
        const std::string request =
            std::string("{\"Type\":\"") + type + "\",\"TabID\":\"1\"" + members + "}";
        ws_->RoundTrip(request); // a closed connection throws: the process ends, a fault
        const std::string result = Member(ws_->reply(), "StringResult");
        if (result.size() < 8)
            return 0xFFFFFFFFu;
        const u32 code = (u32)strtoul(result.substr(0, 8).c_str(), nullptr, 16);
        if (code == 0 && payload)
            *payload = result.size() > 11 ? result.substr(11) : "";
        return code == 0 && result.compare(0, 8, "00000000") != 0 ? 0xFFFFFFFFu : code;
    }
    std::unique_ptr<wsbench::Client> ws_;
};

// ---- PKCS#11 ----

class Pkcs11Client : public Client {
public:
    using Client::Client;

protected:
    bool Setup() override
    {
        if (P11ClientLoad(&p11_, KO_STRESS_MODULE) != 0) {
            Error(p11_.error);
            return false;
        }
        f_ = p11_.functions;
        if (f_->C_Initialize(nullptr) != CKR_OK) {
            Error("C_Initialize failed");
            return false;
        }
        return true;
    }
    void Teardown() override
    {
        f_->C_Finalize(nullptr);
        P11ClientUnload(&p11_);
    }
    u32 Connect(u32 k) override
    {
        if (session_[k]) {
            f_->C_CloseSession(session_[k]);
            session_[k] = 0;
        }
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        CK_RV rv = f_->C_GetSlotList(CK_TRUE, slots, &n);
        if (rv != CKR_OK)
            return (u32)rv;
        const std::string serial = Note(k).serial;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO info;
            if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK)
                continue;
            std::string s(reinterpret_cast<char *>(info.serialNumber), sizeof info.serialNumber);
            s.erase(s.find_last_not_of(' ') + 1);
            if (s != serial)
                continue;
            rv = f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session_[k]);
            if (rv == CKR_OK) {
                rv = f_->C_Login(session_[k], CKU_USER, (CK_UTF8CHAR_PTR)kPin, strlen(kPin));
                if (rv == CKR_USER_ALREADY_LOGGED_IN)
                    rv = CKR_OK;
            }
            return (u32)rv;
        }
        return (u32)CKR_TOKEN_NOT_PRESENT;
    }

    bool Round(u32 k, const Bytes &data) override
    {
        const CK_SESSION_HANDLE h = session_[k];
        std::vector<CK_OBJECT_HANDLE> certs, keys;
        if (!Op(k, "C_FindObjects(cert)", [&] { return Find(h, CKO_CERTIFICATE, &certs); }))
            return false;
        if (!Expect(k, certs.size() == 1,
                    "the certificate search (" + std::to_string(certs.size()) + " found)"))
            return false;
        Bytes value;
        if (!Op(k, "C_GetAttributeValue", [&] { return Value(h, certs[0], &value); }))
            return false;
        const KeyNote &note = Note(k);
        if (!Expect(k, value == Bytes(note.cert, note.cert + note.certLen), "a certificate read"))
            return false;
        if (!Op(k, "C_FindObjects(key)", [&] { return Find(h, CKO_PRIVATE_KEY, &keys); }))
            return false;
        if (!Expect(k, keys.size() == 1,
                    "the private key search (" + std::to_string(keys.size()) + " found)"))
            return false;
        Bytes sig(512);
        if (!Op(k, "C_Sign", [&] {
                CK_MECHANISM m{k == 0 ? CKM_SHA256_RSA_PKCS : 0x10004 /* SM2 with SM3 */, nullptr,
                               0};
                CK_RV rv = f_->C_SignInit(h, &m, keys[0]);
                CK_ULONG n = sig.size();
                if (rv == CKR_OK)
                    rv = f_->C_Sign(h, const_cast<u8 *>(data.data()), data.size(), sig.data(), &n);
                if (rv == CKR_OK)
                    sig.resize(n);
                return (u32)rv;
            }))
            return false;
        return Expect(k, Verifies(note.pub, kKeys[k].md(), data, sig), "C_Sign");
    }

private:
    u32 Find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, std::vector<CK_OBJECT_HANDLE> *out)
    {
        out->clear();
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        CK_RV rv = f_->C_FindObjectsInit(h, &a, 1);
        if (rv != CKR_OK)
            return (u32)rv;
        for (;;) {
            CK_OBJECT_HANDLE got[8];
            CK_ULONG n = 0;
            rv = f_->C_FindObjects(h, got, 8, &n);
            if (rv != CKR_OK || n == 0)
                break;
            out->insert(out->end(), got, got + n);
        }
        const CK_RV end = f_->C_FindObjectsFinal(h);
        return (u32)(rv != CKR_OK ? rv : end);
    }
    u32 Value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, Bytes *out)
    {
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        CK_RV rv = f_->C_GetAttributeValue(h, o, &a, 1);
        if (rv != CKR_OK)
            return (u32)rv;
        out->assign(a.ulValueLen, 0);
        a.pValue = out->data();
        return (u32)f_->C_GetAttributeValue(h, o, &a, 1);
    }

    P11Client p11_{};
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SESSION_HANDLE session_[2] = {0, 0};
};

// ---- SKF ----

class SkfStressClient : public Client {
public:
    using Client::Client;

protected:
    bool Setup() override
    {
        if (SkfClientLoad(&skf_, KO_STRESS_MODULE) != 0) {
            Error(skf_.error);
            return false;
        }
        f_ = &skf_.api;
        // Before the run: a file of random bytes on each key, read back in
        // every round.
        for (u32 k = 0; k < 2; ++k) {
            u32 rv = Connect(k);
            RAND_priv_bytes(sh_->file[k], sizeof sh_->file[k]);
            if (rv == 0)
                rv = f_->CreateFile(app_[k], const_cast<char *>(kFileName), sizeof sh_->file[k],
                                    SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
            if (rv == 0)
                rv = f_->WriteFile(app_[k], const_cast<char *>(kFileName), 0, sh_->file[k],
                                   sizeof sh_->file[k]);
            if (rv) {
                Error(std::string(kKeys[k].name) + " file not written: " + std::to_string(rv));
                return false;
            }
        }
        return true;
    }
    void Teardown() override
    {
        for (u32 k = 0; k < 2; ++k)
            Close(k);
    }
    u32 Connect(u32 k) override
    {
        Close(k);
        char names[256] = {};
        ULONG size = sizeof names;
        u32 rv = f_->EnumDev(TRUE, names, &size);
        if (rv)
            return rv;
        for (const char *p = names; *p && p < names + sizeof names; p += strlen(p) + 1) {
            DEVHANDLE dev = nullptr;
            if (f_->ConnectDev(const_cast<char *>(p), &dev) != SAR_OK)
                continue;
            DEVINFO info;
            memset(&info, 0, sizeof info);
            if (f_->GetDevInfo(dev, &info) == SAR_OK &&
                strncmp(info.SerialNumber, Note(k).serial, sizeof info.SerialNumber) == 0) {
                dev_[k] = dev;
                return OpenApp(k);
            }
            f_->DisConnectDev(dev);
        }
        return SAR_DEVICE_REMOVED;
    }

    bool Round(u32 k, const Bytes &data) override
    {
        ULONG retry = 0;
        if (!Op(k, "SKF_VerifyPIN", [&] {
                return f_->VerifyPIN(app_[k], USER_TYPE, const_cast<char *>(kPin), &retry);
            }))
            return false;
        Bytes sig;
        if (!Op(k, k == 0 ? "SKF_RSASignData" : "SKF_ECCSignData",
                [&] { return Sign(k, data, &sig); }))
            return false;
        if (!Expect(k, Verifies(Note(k).pub, kKeys[k].md(), data, sig), "a signature"))
            return false;
        u8 got[sizeof sh_->file[0] + 16];
        ULONG gotLen = sizeof got;
        if (!Op(k, "SKF_ReadFile", [&] {
                return f_->ReadFile(app_[k], const_cast<char *>(kFileName), 0, sizeof sh_->file[k],
                                    got, &gotLen);
            }))
            return false;
        return Expect(k, gotLen == sizeof sh_->file[k] && memcmp(got, sh_->file[k], gotLen) == 0,
                      "a file read");
    }

private:
    u32 OpenApp(u32 k)
    {
        char names[256] = {};
        ULONG size = sizeof names;
        u32 rv = f_->EnumApplication(dev_[k], names, &size);
        if (rv == 0)
            rv = f_->OpenApplication(dev_[k], names, &app_[k]);
        ULONG retry = 0;
        if (rv == 0)
            rv = f_->VerifyPIN(app_[k], USER_TYPE, const_cast<char *>(kPin), &retry);
        if (rv == 0)
            rv = f_->OpenContainer(app_[k], const_cast<char *>(kCntName), &cnt_[k]);
        return rv;
    }
    void Close(u32 k)
    {
        if (cnt_[k])
            f_->CloseContainer(cnt_[k]);
        if (app_[k])
            f_->CloseApplication(app_[k]);
        if (dev_[k])
            f_->DisConnectDev(dev_[k]);
        cnt_[k] = app_[k] = dev_[k] = nullptr;
    }
    // RSA: a SHA-256 DigestInfo; SM2: the digest with the signer's identity
    // made by the interface, the signature as r and s.
    u32 Sign(u32 k, const Bytes &data, Bytes *sig)
    {
        if (k == 0) {
            static const u8 kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
            Bytes info(kInfo, kInfo + sizeof kInfo);
            info.resize(info.size() + 32);
            SHA256(data.data(), data.size(), info.data() + sizeof kInfo);
            sig->assign(512, 0);
            ULONG n = (ULONG)sig->size();
            const u32 rv =
                f_->RSASignData(cnt_[k], info.data(), (ULONG)info.size(), sig->data(), &n);
            sig->resize(rv == 0 ? n : 0);
            return rv;
        }
        ECCPUBLICKEYBLOB pub;
        ULONG pubLen = sizeof pub;
        u32 rv = f_->ExportPublicKey(cnt_[k], TRUE, reinterpret_cast<BYTE *>(&pub), &pubLen);
        HANDLE hash = nullptr;
        if (rv == 0)
            rv = f_->DigestInit(dev_[k], SGD_SM3, &pub, (BYTE *)"1234567812345678", 16, &hash);
        BYTE digest[32];
        ULONG digestLen = sizeof digest;
        if (rv == 0)
            rv = f_->Digest(hash, const_cast<u8 *>(data.data()), (ULONG)data.size(), digest,
                            &digestLen);
        if (hash)
            f_->CloseHandle(hash);
        ECCSIGNATUREBLOB blob;
        memset(&blob, 0, sizeof blob);
        if (rv == 0)
            rv = f_->ECCSignData(cnt_[k], digest, digestLen, &blob);
        sig->clear();
        if (rv == 0) {
            sig->insert(sig->end(), blob.r + 32, blob.r + 64);
            sig->insert(sig->end(), blob.s + 32, blob.s + 64);
        }
        return rv;
    }

    SkfClient skf_{};
    SkfApi *f_ = nullptr;
    DEVHANDLE dev_[2] = {};
    HAPPLICATION app_[2] = {};
    HCONTAINER cnt_[2] = {};
};

// ---- the key manager's model ----

using namespace vorelin;

// The model as a window holds it, without the window: the tree refresh is
// nothing to draw.
class ModelWindow : public CMainToolManager {
public:
    explicit ModelWindow(IConfig *config) : CMainToolManager(config) {}
    u32 RefreshDeviceTree() override { return 0; }
    u32 RefreshButtons() override { return 0; }

    // The listed key of the serial, or null.
    ICryptDevice *DeviceOf(const char *serial)
    {
        Lock(0xFFFFFFFF);
        ICryptDevice *found = nullptr;
        for (u32 i = 0; i < m_u4KeyCount && !found; ++i) {
            char sn[64] = {};
            ICryptDevice *d = m_blkKeys[i].m_pDevice;
            if (d && d->GetSn(sn, sizeof sn) == 0 && strcmp(sn, serial) == 0) {
                found = d;
                found->AddRef();
            }
        }
        Unlock();
        return found;
    }
    // The certificates of the key's record: 0 when exactly the noted one, 1
    // when others, 0xE0600008 when the key is no longer listed, or the code
    // of a certificate's failed read.
    u32 listedCerts = 0; // how many the record held at the last look

    u32 Lists(ICryptDevice *device, const KeyNote &note)
    {
        Lock(0xFFFFFFFF);
        u32 rv = 0xE0600008u;
        for (u32 i = 0; i < m_u4KeyCount; ++i)
            if (m_blkKeys[i].m_pDevice == device) {
                u32 n = 0, read = 0;
                bool same = false;
                for (const BlkCertEntryTag &e : m_blkKeys[i].m_blkCerts) {
                    u8 der[4096];
                    u32 len = sizeof der;
                    if (!e.m_pCert)
                        continue;
                    n += 1;
                    read = e.m_pCert->GetCertData(der, &len);
                    same = read == 0 && len == note.certLen && memcmp(der, note.cert, len) == 0;
                }
                // A certificate read that failed is a failure, not wrong data.
                rv = n == 1 && read != 0 ? read : n == 1 && same ? 0 : 1;
                listedCerts = n;
            }
        Unlock();
        return rv;
    }
};

// A refresh as the program makes one: the key object reads its applications
// and certificates again, then the model rebuilds the key's record from it.
class ManagerClient : public Client {
public:
    using Client::Client;
    ~ManagerClient() override { Teardown(); }

protected:
    bool Setup() override
    {
        setlocale(LC_ALL, "C.UTF-8"); // names become wide characters in the user's locale
        config_ = IManagerFactory::GetInstance()->CreateConfig(1);
        manager_ = new CDeviceManager(config_);
        manager_->AddRef();
        window_ = new ModelWindow(config_);
        window_->AddRef();
        if (manager_->RegisterEventHandler(window_) != 0 || manager_->Init(KO_STRESS_MODULE) != 0) {
            Error("device manager not started");
            return false;
        }
        return true;
    }
    void Teardown() override
    {
        if (!manager_)
            return;
        for (ICryptDevice *&d : device_)
            if (d) {
                d->Release();
                d = nullptr;
            }
        manager_->Final();
        manager_->UnregisterAllHandler();
        window_->Release();
        manager_->Release();
        config_->Release();
        manager_ = nullptr;
    }
    // The model learns of a removal and an insertion from the events its
    // monitor thread delivers: until they came, it lists no key or the one
    // pulled out, whose refresh fails. A window waits for the events too.
    u32 Connect(u32 k) override
    {
        if (device_[k])
            device_[k]->Release();
        const u64 until = NowNs() + 30 * 1000000000ull;
        u32 rv = 0xE0603000u;
        for (;;) {
            device_[k] = window_->DeviceOf(Note(k).serial);
            rv = device_[k] ? device_[k]->RefreshData() : 0xE0603000u;
            if (rv == 0 || NowNs() > until)
                return rv;
            if (device_[k])
                device_[k]->Release();
            device_[k] = nullptr;
            Beat();
            usleep(5000);
        }
    }
    bool Round(u32 k, const Bytes &) override
    {
        u32 code = 0;
        if (RoundOn(k, &code))
            return true;
        // "Slot gone" or "no longer listed": the object is of the key's
        // former insertion (a refresh on it could still succeed just before
        // the slot service or the model handled the removal). A window shows
        // the key's new object once the events came: the round runs again,
        // once, on the object the model lists then.
        if ((code != 0xE0603000u && code != 0xE0600008u) || Connect(k) != 0)
            return false;
        me_->reconnects += 1;
        return RoundOn(k, &code);
    }

    // The round's operations on the model's object of key k; *code is the
    // failing operation's.
    bool RoundOn(u32 k, u32 *code)
    {
        ICryptDevice *d = device_[k];
        if (!Op(k, "RefreshData", [&] { return *code = d->RefreshData(); }))
            return false;
        u32 listed = 0;
        if (!Op(k, "RefreshDevice+read", [&] {
                const u32 rv = window_->RefreshDevice(d);
                listed = rv == 0 ? window_->Lists(d, Note(k)) : 0;
                return *code = rv ? rv : listed == 1 ? 0 : listed;
            }))
            return false;
        return Expect(k, listed != 1,
                      "a refresh (" + std::to_string(window_->listedCerts) +
                          " certificates listed)");
    }

private:
    IConfig *config_ = nullptr;
    CDeviceManager *manager_ = nullptr;
    ModelWindow *window_ = nullptr;
    ICryptDevice *device_[2] = {};
};

int ClientMain(const char *path, u32 role, u32 rounds)
{
    const int fd = open(path, O_RDWR);
    if (fd < 0 || role >= kRoles)
        return 2;
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED)
        return 2;
    Shared *sh = static_cast<Shared *>(mem);
    std::unique_ptr<Client> c;
    if (role == kWs1 || role == kWs2)
        c = std::make_unique<WsClient>(sh, role, rounds);
    else if (role == kP11)
        c = std::make_unique<Pkcs11Client>(sh, role, rounds);
    else if (role == kSkf)
        c = std::make_unique<SkfStressClient>(sh, role, rounds);
    else
        c = std::make_unique<ManagerClient>(sh, role, rounds);
    const int rc = c->Run();
    fflush(nullptr);
    return rc;
}

// ---------------------------------------------------------------- parent

// The slot of a serial, through the slot service of the loaded library.
u32 SlotOf(const char *serial)
{
    u32 ids[32], n = 32;
    if (XSlotList(1, ids, &n) != 0)
        return 0;
    for (u32 i = 0; i < n; ++i) {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        if (XSlotGetTokenInfo(ids[i], &info) == 0 &&
            std::string(info.szSerialNumber, info.u4SerialNumberLen) == serial)
            return ids[i];
    }
    return 0;
}

// The container with its signature key pair and a certificate on one key;
// notes the public key and the certificate. Runs in a process of its own
// that loads the library and lets it go again.
bool Prepare(const KeyKind &kind, KeyNote &note)
{
    const u32 slot = SlotOf(note.serial);
    u32 cnt = 0;
    u32 rv = slot ? XSlotVerifyPin(slot, 1, (const u8 *)kPin, (u32)strlen(kPin)) : 0xE0603000u;
    if (rv == 0)
        rv = XSlotCntCreate(slot, kCntName, &cnt);
    if (rv == 0)
        rv = XSlotCntGenKey(cnt, 2, kind.alg, kind.bits, 0);
    memset(&note.pub, 0, sizeof note.pub);
    if (rv == 0)
        rv = XSlotCntReadPubKey2(cnt, 2, &note.pub);
    Bytes cert;
    if (rv == 0) {
        EVP_PKEY *key = kotest::PublicKey(note.pub);
        cert = kotest::IssuedCert(key, {{"CN", std::string(kind.dn).substr(3)}});
        EVP_PKEY_free(key);
        rv = cert.empty() || cert.size() > sizeof note.cert ? 0xFFFFFFFFu : 0;
    }
    if (rv == 0)
        rv = XSlotCntWriteCert(cnt, 2, cert.data(), (u32)cert.size());
    if (rv) {
        fprintf(stderr, "%s key not prepared: %08X\n", kind.name, rv);
        return false;
    }
    memcpy(note.cert, cert.data(), cert.size());
    note.certLen = (u32)cert.size();
    return true;
}

int PrepareMain(const char *path)
{
    const int fd = open(path, O_RDWR);
    void *mem = fd < 0 ? MAP_FAILED
                       : mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        close(fd);
    if (mem == MAP_FAILED)
        return 2;
    Shared *sh = static_cast<Shared *>(mem);
    if (XSlotLibInit(KO_STRESS_MODULE, 0, nullptr) != 0)
        return 3;
    bool ok = true;
    for (u32 k = 0; k < 2 && ok; ++k)
        ok = Prepare(kKeys[k], sh->keys[k]);
    XSlotLibFinal();
    return ok ? 0 : 1;
}

struct Options {
    u32 rounds = 20, watchdogS = 120;
    int pull = 0; // 0 FAT, 1 GM, 2 either (chosen each time), -1 none
};

pid_t Spawn(const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool EndAndReap(pid_t pid, int *status)
{
    if (pid <= 0)
        return false;
    kill(pid, SIGTERM);
    return waitpid(pid, status, 0) == pid;
}

struct RunResult {
    bool ok = true;
    u32 unplugs = 0;
};

RunResult Drive(const std::string &self, const Options &o, Shared *sh, const std::string &path,
                simkey::Control &ctl)
{
    RunResult res;
    std::vector<stress::Child> kids;
    for (u32 r = 0; r < kRoles; ++r)
        kids.push_back(
            {kRoleNames[r],
             Spawn({self, "--client", path, std::to_string(r), std::to_string(o.rounds)}),
             &sh->w[r].p});
    const bool removals = o.pull >= 0;
    AtomicStore(&sh->phase.settled, removals ? 0 : 1);
    stress::KeyPuller puller(ctl, {sh->keys[0].serial, sh->keys[1].serial},
                             removals ? (u32)o.pull : 0);
    res.ok = stress::Supervise(kids, sh->phase, removals ? &puller : nullptr, o.rounds, o.watchdogS,
                               &res.unplugs);
    return res;
}

std::string KeyNames(u32 bits)
{
    std::string s;
    for (u32 k = 0; k < 2; ++k)
        if (bits & (1u << k))
            s += std::string(s.empty() ? "" : ",") + kKeys[k].name;
    return s;
}

bool Report(const Options &o, const Shared *sh, const RunResult &res)
{
    const bool removals = o.pull >= 0;
    printf("\n%u rounds on a FAT key (RSA-1024, SHA-256) and a GM key (SM2, SM3)", o.rounds);
    if (removals)
        printf(", the %s key pulled out %u times", o.pull < 2 ? kKeys[o.pull].name : "FAT or GM",
               res.unplugs);
    printf("\n");
    bool ok = res.ok;
    std::vector<u64> all;
    double slowest = 1e300, fastest = 0;
    u32 wrong = 0;
    for (u32 r = 0; r < kRoles; ++r) {
        const Worker &w = sh->w[r];
        const double secs = w.p.endNs > w.p.startNs ? (double)(w.p.endNs - w.p.startNs) / 1e9 : 0;
        const double rate = secs > 0 ? w.ops / secs : 0;
        const std::vector<u64> mine(w.latNs, w.latNs + std::min(w.nSamples, kMaxSamples));
        all.insert(all.end(), mine.begin(), mine.end());
        slowest = std::min(slowest, rate);
        fastest = std::max(fastest, rate);
        wrong += w.wrong;
        printf("  %-8s %7.1f ops/s (%u ops in %.2f s), wait for the key p50 %7.2f ms, p99 %7.2f "
               "ms, max %7.2f ms, %u reconnects\n",
               kRoleNames[r], rate, w.ops, secs, Percentile(mine, 0.5), Percentile(mine, 0.99),
               Percentile(mine, 1.0), w.reconnects);
        for (u32 c = 0; c < std::min(w.nCodes, kMaxCodes); ++c) {
            const CodeCount &cc = w.codes[c];
            const char *meaning = Meaning(r, cc.code);
            const bool allowed = removals && meaning;
            printf("    failure %08X x %u in %s on %s: %s%s\n", cc.code, cc.count, cc.what,
                   KeyNames(cc.keys).c_str(), meaning ? meaning : "undocumented",
                   allowed ? "" : " (FAULT)");
            ok = ok && allowed;
        }
        if (w.codeOverflow) {
            printf("    %u failures with further codes not kept (FAULT)\n", w.codeOverflow);
            ok = false;
        }
        if (res.ok && !w.p.lastRoundOk) {
            printf("    its last round (both keys plugged) did not succeed (FAULT)\n");
            ok = false;
        }
    }
    printf("  slowest/fastest client: %.3f\n", fastest > 0 ? slowest / fastest : 0);
    printf("  wait for the key, all clients: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
           Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0));
    printf("  wrong data: %u\n", wrong);
    return ok && wrong == 0;
}

int ParentMain(const std::string &self, const Options &o)
{
    try {
        wsbench::PrivateLoopback(); // the gateway's fixed port is this run's alone
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    char dir[] = "/tmp/ko-system-stress-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    simkey::Harness sim;
    if (!StartBenchSimkey(sim))
        return 1;
    const std::string path = std::string(dir) + "/stress.shared";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(Shared)) != 0) {
        perror("shared file");
        return 1;
    }
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED)
        return 1;
    Shared *sh = static_cast<Shared *>(mem);
    for (u32 k = 0; k < 2; ++k) {
        snprintf(sh->keys[k].serial, sizeof sh->keys[k].serial, "S%c%u", kKeys[k].name[0],
                 (unsigned)getpid());
        const std::string serial = sh->keys[k].serial;
        if (!sim.ctl().Ok("plug serial=" + serial + " " + kKeys[k].plug) ||
            (k == 0 && !sim.ctl().Ok("button serial=" + serial + " mode=press after-polls=1"))) {
            fprintf(stderr, "the %s key could not be plugged\n", kKeys[k].name);
            return 1;
        }
    }
    // The windows a FAT key opens while it generates and signs go to a
    // scripted prompt server and stay until the key answers.
    KoCommonLibInit();
    kotest::ScriptServer prompt(kotest::MainSessionName(kProductId),
                                std::vector<std::string>(20000, "hang"));
    int rc = 1;
    int status = 0;
    if (!prompt.Ready()) {
        fprintf(stderr, "prompt server not started\n");
    } else if (waitpid(Spawn({self, "--prepare", path}), &status, 0) <= 0 || !WIFEXITED(status) ||
               WEXITSTATUS(status) != 0) {
        fprintf(stderr, "keys not prepared (status %d)\n", status);
    } else {
        const pid_t gateway = Spawn({KO_STRESS_GATEWAY});
        const RunResult res = Drive(self, o, sh, path, sim.ctl());
        int gwStatus = 0;
        const bool gatewayRan = waitpid(gateway, &gwStatus, WNOHANG) == 0;
        EndAndReap(gateway, &gwStatus);
        bool ok = Report(o, sh, res);
        if (!gatewayRan) {
            printf("  the gateway ended during the run (status %d) (FAULT)\n", gwStatus);
            ok = false;
        }
        printf("\nfailure codes allowed while a key is out:\n");
        for (const Documented &d : kRemovalCodes)
            printf("  %08X from %s: %s\n", d.code,
                   d.role == kRoles ? "the slot service (bridge, manager)" : kRoleNames[d.role],
                   d.meaning);
        printf("wait for the key: one front-end call from its start to its answer\n");
        printf("\n%s\n", ok ? "PASS" : "FAIL");
        rc = ok ? 0 : 1;
    }
    prompt.Kill();
    KoCommonLibRelease();
    sim.Stop();
    munmap(mem, sizeof(Shared));
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (!RunWithStandInLibusb(argv))
        return 1;
    if (argc == 5 && strcmp(argv[1], "--client") == 0)
        return ClientMain(argv[2], (u32)atoi(argv[3]), (u32)atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "--prepare") == 0)
        return PrepareMain(argv[2]);
    Options o;
    for (int opt; (opt = getopt(argc, argv, "r:w:k:")) != -1;) {
        if (opt == 'r')
            o.rounds = (u32)atoi(optarg);
        else if (opt == 'w')
            o.watchdogS = (u32)atoi(optarg);
        else if (opt == 'k' && stress::PullOf(optarg) >= -1)
            o.pull = stress::PullOf(optarg);
        else {
            fprintf(stderr, "usage: %s [-r rounds] [-k fat|gm|either|none] [-w watchdog seconds]\n",
                    argv[0]);
            return 2;
        }
    }
    if (o.rounds < 2 || o.rounds * 8 > kMaxSamples || o.watchdogS < 1) {
        fprintf(stderr, "2 to %u rounds, a watchdog of at least 1 s\n", kMaxSamples / 8);
        return 2;
    }
    return ParentMain("/proc/self/exe", o);
}
