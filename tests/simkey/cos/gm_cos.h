// "gm" card OS: the national-standard (GM) command set of the simulated key.
//
// Card state (applications, PINs, files, fingerprints, containers, keys) lives
// as long as the key; a power cycle drops only what a real card forgets:
// opened applications, security states, the last random number, session keys
// and running streams. See tests/simkey/README.md, "GM card OS".
#pragma once

#include "card_os.h"
#include "crypto.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace simkey::gm {

// Bounds-checked big-endian reader over command data.
class Reader {
public:
    explicit Reader(const Bytes &b, size_t pos = 0) : b_(b), pos_(pos) {}
    bool ok() const { return ok_; }
    bool done() const { return ok_ && pos_ == b_.size(); }
    size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    Bytes Take(size_t n);

private:
    const Bytes &b_;
    size_t pos_;
    bool ok_ = true;
};

void PutU16(Bytes &b, uint32_t v);
void PutU32(Bytes &b, uint32_t v);
// SM2 decryption of C1 (X||Y) || C3 || C2 under a private key.
bool Sm2DecryptC1C3C2(EVP_PKEY *key, const Bytes &c, Bytes &plain);
// Hexadecimal text of the test controls; false on an odd or bad digit.
bool ParseHex(const std::string &s, Bytes &out);

struct Pin {
    std::string value;
    uint8_t max = 10, left = 10;
    bool is_default = true;
};

struct FileEntry {
    Bytes data;
    uint32_t read_rights = 0xFF, write_rights = 0xFF;
};

struct Finger {
    uint8_t index = 0;
    std::array<uint8_t, 16> name{}, alias{};
};

struct FingerSet {
    std::vector<Finger> fingers;
    uint16_t max = 5, left = 5;
    Bytes record; // the 24-byte record handed out by the last verification
};

struct KeyPair {
    crypto::PKey key; // private key, never leaves the card
    bool rsa = false;
    uint32_t bits = 0;
};

struct Container {
    uint16_t id = 0;
    std::string name;
    std::optional<KeyPair> sign, exch; // signature and exchange key pairs
    Bytes sign_cert, exch_cert;
    std::map<uint8_t, Bytes> objects;
    bool open = false;
};

struct Application {
    uint16_t id = 0;
    std::string name;
    Pin admin, user;
    uint32_t create_rights = 0x11;
    uint8_t opt1 = 0, opt2 = 0;
    uint16_t opt_value = 0;
    std::map<std::string, FileEntry> files; // by name, in name order
    std::vector<Container> containers;
    std::array<FingerSet, 2> fingers; // by PIN reference: 0 administrator, 1 user
    // Volatile: dropped at close, clear-secure-state and power cycle.
    bool open = false, user_ok = false, admin_ok = false;
};

// Symmetric session key and its running stream.
struct SessionKey {
    Bytes key;
    uint32_t code = 0; // card algorithm code
    uint16_t app = 0, cnt = 0;
    // Stream state
    int op = 0; // 0 none, 1 encrypt, 2 decrypt, 3 MAC
    Bytes iv, pending;
    bool padding = false;
    EVP_CIPHER_CTX *ctx = nullptr;
    ~SessionKey();
};

// An injected answer fault for one command.
struct Fault {
    enum Kind { Truncate, Drop, Append, Replace, Status } kind = Truncate;
    size_t n = 0;
    Bytes bytes;
    uint16_t sw = 0x9000;
    int count = 0; // 0: until cleared
};

class GmCos : public CardOs {
public:
    explicit GmCos(const KeyIdentity &id);
    ~GmCos() override;

    Bytes Atr() const override;
    void PowerCycle() override;
    CardResult Process(const Apdu &a, const Bytes &raw, const CommandContext &ctx) override;
    std::string Control(const std::vector<std::string> &args) override;

private:
    CardResult Dispatch(const Apdu &a, const Bytes &raw, const CommandContext &ctx);
    std::string CommandName(const Apdu &a) const;

    // Device (80 02/04/10/12/3B 02/50, 33 D0/D1/E0/E1/E2/E3)
    CardAnswer DevInfo(const Apdu &a, const Bytes &raw);
    CardAnswer SetLabel(const Apdu &a);
    CardAnswer Random(const Apdu &a, const Bytes &raw);
    CardAnswer DevAuth(const Apdu &a);
    CardAnswer ChangeDevKey(const Apdu &a, const Bytes &raw);
    CardAnswer RemoteAuthParam(const Apdu &a, const Bytes &raw);
    CardAnswer Vendor33(const Apdu &a, const Bytes &raw, const CommandContext &ctx);

    // Applications and PINs
    CardAnswer AppCreate(const Bytes &rec, bool needs_dev_auth);
    CardAnswer AppEnum(const Apdu &a, const Bytes &raw);
    CardAnswer AppByName(const Apdu &a);
    CardAnswer AppById(const Apdu &a);
    CardAnswer PinInfo(const Apdu &a);
    CardAnswer VerifyPin(const Apdu &a);
    CardAnswer ChangePin(const Apdu &a, const Bytes &raw);
    CardAnswer UnblockPin(const Apdu &a, const Bytes &raw);
    CardAnswer UnblockRemote(const Apdu &a);
    CardAnswer DevicePin(uint8_t sub, const Bytes &data);

    // Files
    CardAnswer Files(const Apdu &a, const Bytes &raw);

    // Fingerprints
    CardResult Fingerprint(const Apdu &a, const Bytes &raw);

    // Containers, certificates, objects, keys, cryptography (second file)
    CardAnswer Containers(const Apdu &a);
    CardAnswer Certificates(const Apdu &a);
    CardAnswer Objects(uint8_t sub, const Bytes &data);
    CardAnswer KeyGen(const Apdu &a);
    CardAnswer KeyGenVendor(const Bytes &data);
    CardAnswer ExportPublic(const Apdu &a);
    CardAnswer ImportRsa(const Apdu &a);
    CardAnswer ImportEcc(const Apdu &a);
    CardAnswer ImportEnveloped(const Bytes &data);
    CardAnswer WriteRawKey(Application *app, uint16_t cid, uint8_t kind, Reader &r);
    CardAnswer RsaSign(const Apdu &a);
    CardAnswer EccSign(const Apdu &a);
    CardAnswer PrivateOp(const Bytes &data);
    CardAnswer ExtVerify(const Apdu &a);
    CardAnswer ExtEccEncrypt(const Apdu &a);
    CardAnswer SessionKeys(const Apdu &a);
    CardAnswer ImportSessionVendor(const Bytes &data);
    CardAnswer Streams(const Apdu &a);
    CardAnswer Digest(const Apdu &a);
    CardAnswer Agreement(const Apdu &a);

    // Test controls that lay out starting containers and files.
    std::string ControlContainer(std::map<std::string, std::string> &w);
    std::string ControlFile(std::map<std::string, std::string> &w);

    // Helpers
    Application *AppById(uint16_t id, bool must_be_open = true);
    Application *AppByName(const std::string &name);
    Container *Cnt(Application &app, uint16_t id);
    // Answers 6982 unless the user (or, where allowed, administrator) PIN is verified.
    bool UserOk(const Application &app) const { return !pin_checks_ || app.user_ok; }
    Bytes TakeRandom(size_t n); // consumes the last random number
    uint16_t NewSessionId();
    void ApplyFault(const std::string &name, CardAnswer &ans);

    KeyIdentity id_;
    // Persistent
    std::string manufacturer_ = "SimKey", issuer_ = "SimKey GM", label_ = "SimKey GM Token";
    uint8_t version_ = 2; // hardware version major byte (selects the device-auth P2 codes)
    uint16_t random_max_ = 256;
    uint16_t pin_mode_ = 0, verify_mode_ = 0; // device information 226, 228
    Bytes dev_key_;
    Bytes media_id_, params_;
    std::map<size_t, uint8_t> devinfo_patch_;
    std::vector<Application> apps_;
    uint16_t next_app_id_ = 1, next_cnt_id_ = 1;
    size_t max_apps_ = 8;
    Pin device_pin_;
    Bytes device_pin_key_; // the card keeps only the device PIN's key
    bool device_pin_ok_ = false;
    bool pin_checks_ = true, dev_auth_checks_ = true, require_sm_ = true;
    // Fingerprint sensor
    uint16_t fp_wait_sw_ = 0x90E0;
    int fp_finger_ = -1; // index the next touch matches; -1 an unknown finger
    bool fp_form2_ = true;
    std::map<std::string, Fault> faults_;
    // Commands (by CommandName) that wait for the button before they run.
    std::map<std::string, bool> confirm_;
    // Volatile
    Bytes last_random_;
    bool dev_authed_ = false;
    Bytes remote_nonce_;
    crypto::PKey remote_key_; // the key pair of the last 80 3B 02 answer
    std::map<uint16_t, std::unique_ptr<SessionKey>> sessions_;
    uint16_t next_session_ = 1;
    // Digest stream
    EVP_MD_CTX *md_ = nullptr;
    // SM2 agreements in progress: id -> ephemeral key and own id
    struct Agree {
        crypto::PKey eph;
        uint16_t app = 0, cnt = 0;
        uint32_t code = 0;
        Bytes id;
    };
    std::map<uint32_t, Agree> agreements_;
    uint32_t next_agree_ = 1;
};

// Card symmetric algorithm code -> OpenSSL cipher (nullptr: unsupported).
const EVP_CIPHER *CipherForCode(uint32_t code);
size_t KeyLenForCode(uint32_t code);

// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, SM4: first 4 bytes.
Bytes Sm4Mac(const Bytes &key, const Bytes &iv16, const Bytes &data);

} // namespace simkey::gm
