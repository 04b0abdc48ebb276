// "vendor" card OS: the card behind the FAT keys (file system keyed by file
// id, key files, PINs with challenge proofs, signing with the key's button,
// decryption, hash and cipher streams, SM2 key agreement, device commands).
//
// All of its cryptography runs on OpenSSL (EVP, with BN/EC for the SM2 point
// arithmetic). The behaviour where the command set leaves the card free is
// described in tests/simkey/README.md ("Vendor card OS").
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_os.h"
#include "crypto.h"

namespace simkey {
namespace vcos {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Card PIN references: 1 user, 2 derived, 3 administrator, 4 device key.
struct Pin {
    Bytes value; // converted (16 bytes) for 1..3; the raw key for 4
    uint8_t max = 10, left = 10;
    uint8_t flags = 0; // bit 0: changed from the initial value
};

struct CardFile {
    uint16_t id = 0;
    uint8_t kind = 0; // 4 directory, 5 record file, 6 public key, 7 private key, else binary
    // Access conditions as the create command set them: a non-zero a guards
    // reading (and the use of a private key), a non-zero b or c writing;
    // either asks for the verified user PIN.
    uint8_t a = 0, b = 0, c = 0;
    Bytes data;
    std::map<uint8_t, Bytes> records;
};

// How a command waits for the key's button.
struct Confirm {
    bool on = false;
    uint16_t interim = 0; // 0: busy at once; else this status word first
    uint16_t second = 0;  // not 0: the first press is answered with it, then a second press
};

// One armed answer fault.
struct Fault {
    std::string kind; // short, pad, len, data, sw
    size_t n = 0;
    Bytes data;
    uint16_t sw = 0;
    int count = 1; // 0: until cleared
};

struct Settings {
    uint16_t version = 517;
    uint16_t max_read = 0x800, max_write = 0x800;
    uint8_t param_byte6 = 0;
    Bytes cos_version{0x01, 0x05, 0x11};
    uint8_t cos_flags = 0x02; // bit 1: the key can confirm on the device
    bool sm2_c1c3c2 = true;   // byte 11 bit 0
    bool envelope = false;    // byte 11 bit 1
    bool usage_word = false;  // byte 11 bit 7: key generation takes a usage word
    uint8_t cos_param = 5;    // byte 12
    uint32_t cos_value = 0x00000001, cos_space = 0x00030000;
    uint16_t card_vid = 0x2F3C, card_pid = 0xC025;
    Bytes chip_sn;      // 8 bytes
    std::string serial; // card serial number text
    uint16_t ui_word = 0;
    bool chip_long_refused = false; // answer 6A 80 to the long chip-information form
    Bytes auth_key;                 // 16-byte default card-OS key
    Bytes keywrite_const;           // 9-byte constant behind the second transport key
    bool require_sm = true;         // commands carrying secrets only inside secure messaging
    bool require_pin = true;        // the files' access conditions hold (0: anyone may)
    bool sign_empty = false;        // confirmed signature fetched with 80 38 03
    bool host_layout = false;       // the format leaves the FAT layout to the host
    std::string default_user_pin = "12345678", default_admin_pin = "12345678";
    Bytes default_devkey; // 16 bytes
    uint8_t pin_max = 10;
    std::vector<uint8_t> langs{0, 1, 2}, charsets{0, 1, 2};
    Bytes protect_info; // answer bytes 2.. of D6
};

class VendorCos : public CardOs {
public:
    explicit VendorCos(const KeyIdentity &id);
    ~VendorCos() override;

    Bytes Atr() const override;
    void PowerCycle() override;
    CardResult Process(const Apdu &a, const Bytes &raw, const CommandContext &ctx) override;
    std::string Control(const std::vector<std::string> &args) override;

    // Shared between the source files of this card OS.
    struct Ctx {
        const Apdu &a;
        const Bytes &raw;
        const CommandContext &cc;
        std::string name; // command name (faults, confirmation)
    };
    // Envelope import: the protecting private key file x, the key files y
    // (public) and z (private), the wrapped symmetric key and the enciphered
    // private key (gathered over three parts for kind 2).
    struct Import {
        bool open = false;
        uint8_t form = 0; // 1: the private part is SM2-enciphered
        uint8_t cipher = 0, kind = 0;
        uint16_t x = 0, y = 0, z = 0;
        Bytes key, blob;
    };

private:
    // Framework.
    CardResult Dispatch(Ctx &c);
    CardResult Vendor33(Ctx &c);
    CardAnswer ApplyFault(const std::string &name, CardAnswer ans);
    CardResult MaybeConfirm(const std::string &name, std::function<CardAnswer()> run);
    void FactoryReset();
    void ResetPins();
    Bytes ConvertPin(const std::string &pin) const;

    // Device and PIN commands.
    CardAnswer Challenge(Ctx &c);
    CardAnswer PinInfo(const Bytes &d);
    CardAnswer Verify(Ctx &c);
    CardAnswer ChangePin(Ctx &c);
    CardAnswer ChangeDevKey(Ctx &c);
    CardAnswer Unblock(Ctx &c);
    CardAnswer WrongPin(Pin &p);
    CardAnswer ExternalAuth(const Bytes &d);
    CardAnswer WriteKey(Ctx &c);
    CardAnswer Language(Ctx &c);
    CardAnswer DevSignature(Ctx &c);

    // Files.
    CardAnswer FileCommand(Ctx &c);
    CardAnswer CreateFile(uint16_t id, uint8_t kind, size_t size, uint8_t a, uint8_t b, uint8_t cc);
    CardFile *Find(uint16_t id);
    void Format();
    void FatLayout();

    // Keys and cryptography.
    CardResult KeyGen(Ctx &c);
    CardAnswer KeyMisc(Ctx &c);
    CardResult Sign(Ctx &c);
    CardAnswer SignNow(uint16_t kid, uint8_t code, const Bytes &value);
    // The digest of display data the host left wholly to the key.
    Bytes DisplayDigest(uint16_t kid, uint8_t code, const Bytes &data);
    CardAnswer RsaDecrypt(Ctx &c);
    CardAnswer Sm2DecryptPart(Ctx &c);
    CardAnswer HashCmd(Ctx &c);
    CardAnswer SymmCmd(Ctx &c);
    CardAnswer Agreement(Ctx &c);
    CardResult DeleteObjects(Ctx &c);
    CardAnswer ImportEnvelope(Ctx &c);
    CardAnswer FinishImport(const Import &im);
    CardAnswer InstallPair(const Import &im, EVP_PKEY *k);
    CardAnswer Attestation(Ctx &c);
    Bytes DeviceCertificate(bool sm2) const;
    crypto::PKey PrivateKey(uint16_t fid, int &kind);
    bool UserOk() const { return !s_.require_pin || user_verified_; }
    bool MayRead(const CardFile &f) const { return !f.a || UserOk(); }
    bool MayWrite(const CardFile &f) const { return (!f.b && !f.c) || UserOk(); }
    // A private key whose file's access condition refuses its use now.
    bool KeyLocked(uint16_t fid)
    {
        const CardFile *f = Find(fid);
        return f && !MayRead(*f);
    }
    bool Secure(const Ctx &c) const { return !s_.require_sm || c.cc.secure; }

    KeyIdentity id_;
    Settings s_;
    std::map<uint16_t, CardFile> files_;
    std::map<int, Pin> pins_;
    std::map<uint16_t, Bytes> app_data_;
    std::map<std::string, Confirm> confirm_;
    std::map<std::string, Fault> faults_;
    std::map<uint16_t, Bytes> written_keys_; // key id << 8 | type -> key
    std::map<uint16_t, uint16_t> usage_;     // key file -> usage word given at generation
    Import import_;
    Bytes shown_; // the text the last display signature would have shown
    uint8_t lang_ = 0, charset_ = 0;
    uint8_t font_ = 16;
    uint8_t card_param_ = 0;
    uint16_t sign_timeout_ = 0;
    Bytes protect_data_;

    // Volatile state (lost at power-down).
    Bytes challenge_;
    crypto::PKey temp_key_; // the last temporary key pair, for envelopes under it
    uint16_t selected_ = 0;
    bool has_selected_ = false;
    bool user_verified_ = false, admin_verified_ = false, dev_authenticated_ = false;
    bool ext_authenticated_ = false;
    Bytes pending_signature_;
    bool has_pending_signature_ = false;
    // 80 38 parts of a display signature.
    struct SignParts {
        bool open = false;
        uint16_t kid = 0;
        uint8_t code = 0;
        Bytes value;
    } sign_parts_;
    // Hash stream.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_;
    uint8_t md_alg_ = 0;
    // Cipher stream.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher_;
    bool mac_ = false;
    uint8_t cipher_alg_ = 0;
    Bytes mac_key_, mac_chain_;
    size_t cipher_block_ = 0;
    // SM2 piecewise decryption.
    struct Sm2Dec {
        int stage = 0; // 0 idle, 1 gathering a first or whole part, 2 streaming
        uint8_t kind = 0;
        Bytes gathered;
        Bytes x2, y2;
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> c3;
        Bytes c3_expected;
        uint32_t counter = 1;
        Bytes pad; // unused key-stream bytes
    } sm2dec_;
    // SM2 key agreement (card as initiator) and the agreed key (key id 255).
    struct Agree {
        bool open = false;
        uint16_t kid = 0;
        uint8_t code = 0;
        Bytes id;
        crypto::PKey temp;
    } agree_;
    Bytes agreed_key_;
    uint8_t agreed_code_ = 0;
};

// Helpers (vendor_cos_crypto.cpp).
Bytes Tdes2Ecb(bool enc, const Bytes &key16, const Bytes &in);
Bytes RetailMac(const Bytes &key16, const Bytes &iv8, const Bytes &data);
Bytes Sm4Ecb(bool enc, const Bytes &key, const Bytes &in);
Bytes HashBy(const EVP_MD *md, const Bytes &data);
Bytes HexToBytes(const std::string &s, bool &ok);
std::string BytesToHex(const Bytes &b);
inline void Put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline uint16_t Get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

} // namespace vcos
} // namespace simkey
