// The host bridge against the real libKoTokenCore of the build's install
// directory and the simulated keys: a private IPC directory per process
// (the library's product id is fixed, so test processes must not meet),
// keys of both models, certificates with chosen subjects, and the deliverable
// libKoHostBridge loaded as the gateway loads it.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "host_internal.h"
#include "key_oracle.h"
#include "ko/build_config.h"
#include "ko/cert.h"
#include "ko/slot_binder.h"
#include "simkey_harness.h"
#include "ui_test_support.h"

namespace bridgetest {

using Bytes = std::vector<u8>;

inline const std::string kTokenCore = KO_INSTALL_DIR "libKoTokenCore.so";
inline const std::string kHostBridge = KO_INSTALL_DIR "libKoHostBridge.so";

// The two key models on HID, with product ids the built-in device list
// takes, and the user PIN both start with.
struct KeyKind {
    const char *name;
    const char *plug;
    const char *card = ""; // card settings made once it is plugged (cos set)
};
inline const KeyKind kFat = {"Fat", "pid=c025 ifaces=hid cos=vendor"};
inline const KeyKind kGm = {"Gm", "pid=c101 ifaces=hid cos=gm"};
// A FAT key whose card reads and writes 4 KiB in one command (2 KiB by
// default).
inline const KeyKind kFatWide = {"FatWide", "pid=c025 ifaces=hid cos=vendor",
                                 "max-write=4096 max-read=4096"};
inline const std::string kUserPin = "12345678";
// The product id of the built-in configuration: it names the prompt server's
// main session.
constexpr u32 kProductId = 0x53544444;

using Dn = std::vector<std::pair<std::string, std::string>>;

// A DER certificate for a public key with the given subject (components
// such as "C", "O", "OU", "CN" in the given order), signed by a throwaway
// issuer.
Bytes CertFor(EVP_PKEY *subject, const Dn &dn);

// A container's certificate as the slot service reads it (empty when none).
Bytes SlotCert(u32 cnt, u32 spec);

// The deliverable's entry points, bound by name as the gateway binds them.
class Deliverable {
public:
    Deliverable();
    ~Deliverable();
    bool Loaded() const { return in_ && out_; }
    template <class F>
    F Get(const char *name) const
    {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    // One request in, its reply text out ("<failed n>" when none is ready);
    // the reported size must be the text's length plus its NUL.
    std::string Reply(const std::string &request, u32 *size = nullptr);
    // Lets go of the control API the first request bound (the host itself
    // never does), so that the slot service stops before the keys go.
    void Release();

private:
    void *handle_ = nullptr;
    u32 (*in_)(const char *, u32, u32 *) = nullptr;
    u32 (*out_)(void *, u32) = nullptr;
};

class BridgeSim : public simkey::SimkeyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    // Plugs a key with a serial unique to this process; returns the serial.
    std::string Plug(const KeyKind &kind);
    // The binder of this test program, bound to the installed library.
    void Bind();
    void Unbind();
    std::vector<u32> Slots();
    // The slot of a serial as the slot service reports it.
    u32 SlotOf(const std::string &serial);
    // A container with a key pair of the key spec made on the key and a
    // certificate over it; certKey gets the certificate's public key. (A FAT
    // key opens a window while it generates: see KeyWindows.)
    u32 TokenKeyPair(u32 slot, const char *container, u32 spec, u32 alg, u32 bits, const Dn &dn,
                     BlkPubKeyTag *certKey = nullptr);
    // A container with only a certificate (over a key made here) in the key
    // spec: enough for what reads certificates, and no window on any key.
    u32 CertOnly(u32 slot, const char *container, u32 spec, const Dn &dn);

    // The windows a FAT key opens while it works (key generation) go to a
    // scripted prompt server and stay until the key answers. Its main session
    // is named after the built-in product id within this process's own
    // runtime directory, so tests of other processes never meet it.
    void KeyWindows();

    bool bound_ = false;
    int plugged_ = 0;
    std::unique_ptr<kotest::ScriptServer> prompt_;
};

} // namespace bridgetest
