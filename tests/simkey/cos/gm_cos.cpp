// "gm" card OS: framework, device, applications, PINs, files, fingerprints
// and the test controls. Keys and cryptography are in gm_cos_keys.cpp.
#include "gm_cos.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace simkey::gm {

// Reading past the end clears ok_ and yields 0, and later reads then fail as well. A handler can
// therefore read a whole record first and test done() once before it uses the values.
uint8_t Reader::U8()
{
    if (!ok_ || pos_ + 1 > b_.size())
        return ok_ = false, 0;
    return b_[pos_++];
}
uint16_t Reader::U16()
{
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Bytes 12 34 give 0x1234; U32 follows the same pattern with two U16 reads.
    uint16_t h = U8();
    return static_cast<uint16_t>(h << 8 | U8());
}
uint32_t Reader::U32()
{
    uint32_t h = U16();
    return h << 16 | U16();
}
Bytes Reader::Take(size_t n)
{
    // Compares n with the bytes left instead of adding it to pos_, so a large n cannot wrap round.
    // A failed Take returns an empty buffer and leaves the position where it was.
    if (!ok_ || n > b_.size() - pos_)
        return ok_ = false, Bytes{};
    Bytes out(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return out;
}

// Writes the high byte first and drops everything above 16 bits: 0x12345 is appended as 23 45.
void PutU16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void PutU32(Bytes &b, uint32_t v)
{
    PutU16(b, v >> 16);
    PutU16(b, v & 0xFFFF);
}

// Frees the cipher context if one was made and wipes the key with OPENSSL_cleanse, a call that the
// optimiser does not remove as a dead store.
SessionKey::~SessionKey()
{
    if (ctx)
        EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
}

// CBC-MAC with SM4: the data is padded with 80 and zeros to whole blocks, each block is XORed into
// the running value and enciphered, and the first four bytes of the last result are the MAC. The
// 80 is added even to full blocks, so 16 bytes grow to 32. When enciphering fails the result is
// empty, which is why callers test for a size of 4 before they compare.
Bytes Sm4Mac(const Bytes &key, const Bytes &iv16, const Bytes &data)
{
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 16)
        padded.push_back(0);
    // The IV is brought to one block: a longer one is cut and a shorter one filled with zeros, so
    // an 8-byte random number becomes those 8 bytes and 8 zeros.
    Bytes h(iv16.begin(), iv16.begin() + std::min<size_t>(16, iv16.size()));
    h.resize(16, 0);
    for (size_t off = 0; off < padded.size(); off += 16) {
        for (size_t i = 0; i < 16; ++i)
            h[i] ^= padded[off + i];
        Bytes out;
        if (!crypto::Ecb(crypto::Cipher::Sm4Ecb, true, key, h, out))
            return {};
        h = out;
    }
    h.resize(4);
    return h;
}

namespace {

constexpr uint16_t kOk = 0x9000;

CardAnswer Data(Bytes d) { return CardAnswer{std::move(d), kOk}; }

// The PIN's key is the first 16 of the 20 SHA-1 bytes, the key size of SM4. The host has to derive
// it the same way, or PIN proofs and MACs will not match.
Bytes PinKey(const std::string &pin)
{
    Bytes k = crypto::Sha1(Bytes(pin.begin(), pin.end()));
    k.resize(16);
    return k;
}

// Cuts a fixed-width field at its first NUL. A field filled to the end has none and is taken
// whole.
std::string Str(const Bytes &b)
{
    std::string s(b.begin(), b.end());
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

// Extended form with data (00 Lc-hi Lc-lo).
bool Ext(const Apdu &a) { return a.extended && !a.data.empty(); }
// Extended form without data: exactly CLA INS P1 P2 00 00 00 or with Le bytes.
bool ExtNoData(const Bytes &raw) { return raw.size() == 7 && raw[4] == 0; }

// Status 63Cx carries the tries left in its low four bits: 3 left gives 0x63C3. AppCreate accepts
// at most 15 tries, which just fits.
uint16_t Retry(uint8_t left) { return static_cast<uint16_t>(0x63C0 | (left & 0x0F)); }

// Splits each word at its first "=", so data=a=b gives the key data and the value a=b. A bare word
// gets an empty value and still counts as present, and a repeated key keeps its last value. from
// skips the command name.
std::map<std::string, std::string> Words(const std::vector<std::string> &args, size_t from)
{
    std::map<std::string, std::string> m;
    for (size_t i = from; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        if (eq == std::string::npos)
            m[args[i]] = "";
        else
            m[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return m;
}

} // namespace

// Each pair of digits makes one byte, so "90e0" gives 90 E0, and an empty string gives no bytes
// and succeeds. An odd length fails before out is touched; a bad pair fails after out was cleared.
bool ParseHex(const std::string &s, Bytes &out)
{
    if (s.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char *end = nullptr;
        std::string h = s.substr(i, 2);
        unsigned long v = std::strtoul(h.c_str(), &end, 16);
        if (!end || *end)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

GmCos::GmCos(const KeyIdentity &id) : id_(id)
{
    // Test default of the device authentication key (the GM/T 0016 sample key).
    const char *k = "1234567812345678";
    dev_key_.assign(k, k + 16);
    // The device PIN is held as text and as the derived key. DevicePin works with the key alone,
    // so whoever sets the text has to renew the key too.
    device_pin_.value = "12345678";
    device_pin_key_ = PinKey(device_pin_.value);
}

GmCos::~GmCos()
{
    if (md_)
        EVP_MD_CTX_free(md_);
}

Bytes GmCos::Atr() const { return MakeAtr({'S', 'i', 'm', 'K', 'e', 'y', 'G', 'M'}); }

// Drops what lasts only while the card has power: open and verified states, the random number,
// device authentication, the remote unblock pair, sessions, agreements and the running digest.
// Applications, files, PIN values and try counters stay, so a power cycle gives no fresh tries.
// Test settings, faults and held commands stay as well.
void GmCos::PowerCycle()
{
    for (Application &app : apps_) {
        app.open = app.user_ok = app.admin_ok = false;
        for (Container &c : app.containers)
            c.open = false;
    }
    last_random_.clear();
    dev_authed_ = false;
    remote_nonce_.clear();
    remote_key_.reset();
    sessions_.clear();
    agreements_.clear();
    device_pin_ok_ = false;
    if (md_) {
        EVP_MD_CTX_free(md_);
        md_ = nullptr;
    }
}

// The pointer leads into apps_, so it holds until an application is added or removed. Passing
// false for must_be_open finds closed applications too.
Application *GmCos::AppById(uint16_t id, bool must_be_open)
{
    for (Application &a : apps_)
        if (a.id == id && (a.open || !must_be_open))
            return &a;
    return nullptr;
}

Application *GmCos::AppByName(const std::string &name)
{
    for (Application &a : apps_)
        if (a.name == name)
            return &a;
    return nullptr;
}

Container *GmCos::Cnt(Application &app, uint16_t id)
{
    for (Container &c : app.containers)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Hands out the last random number and clears it, so one number serves one command and an old
// proof cannot be sent again. At most n bytes come back: after 16 random bytes, TakeRandom(8)
// gives the first 8 and the rest is lost. An empty result means that none was outstanding.
Bytes GmCos::TakeRandom(size_t n)
{
    Bytes r = last_random_;
    last_random_.clear();
    if (r.size() > n)
        r.resize(n);
    return r;
}

// Builds the key under which faults_ and confirm_ are searched. Instructions 33 and 57 multiplex
// many commands, so their sub-command is added, as in 33.d0 or 57.02; others give the bare code,
// such as 18. The hex digits are lower case.
std::string GmCos::CommandName(const Apdu &a) const
{
    char buf[16];
    if (a.ins == 0x33 && !a.data.empty())
        std::snprintf(buf, sizeof buf, "33.%02x", a.data[0]);
    else if (a.ins == 0x57)
        std::snprintf(buf, sizeof buf, "57.%02x", a.p1);
    else
        std::snprintf(buf, sizeof buf, "%02x", a.ins);
    return buf;
}

// Alters a finished answer if a fault is set for this command name. Truncate, Drop and Append
// change the data and keep the status word, while Replace and Status overwrite both.
void GmCos::ApplyFault(const std::string &name, CardAnswer &ans)
{
    auto it = faults_.find(name);
    if (it == faults_.end())
        return;
    Fault &f = it->second;
    switch (f.kind) {
    case Fault::Truncate:
        if (ans.data.size() > f.n)
            ans.data.resize(f.n);
        break;
    case Fault::Drop:
        ans.data.resize(ans.data.size() > f.n ? ans.data.size() - f.n : 0);
        break;
    case Fault::Append:
        ans.data.insert(ans.data.end(), f.n, 0xA5);
        break;
    case Fault::Replace:
        ans.data = f.bytes;
        ans.sw = kOk;
        break;
    case Fault::Status:
        // The data is overwritten too: a fault set without data= has empty bytes, so the answer is
        // the status word alone.
        ans.data = f.bytes;
        ans.sw = f.sw;
        break;
    }
    // A count of 0 keeps the fault until it is cleared, while a count of 2 alters two answers and
    // then removes the entry. f refers into the map, so the erase has to come last.
    if (f.count > 0 && --f.count == 0)
        faults_.erase(it);
}

// Runs a command and lets a fault alter its answer. A command marked busy is not run yet: it
// yields an owed answer that runs it after the button press. Where Dispatch itself owes an answer,
// no fault is applied, since there is no final answer to alter.
CardResult GmCos::Process(const Apdu &a, const Bytes &raw, const CommandContext &ctx)
{
    const std::string name = CommandName(a);
    if (auto held = confirm_.find(name); held != confirm_.end() && held->second) {
        // The command runs once the button is pressed.
        CardResult result;
        OwedAnswer owed;
        // The command, its bytes and the context are captured by value because the references end
        // with this call, while the button comes later. A refusal gives 6FF8 and an expiry 6FF9;
        // in both cases the command has not run.
        owed.resolve = [this, a, raw, ctx, name](ButtonOutcome o) -> CardAnswer {
            if (o != ButtonOutcome::Pressed)
                return Sw(o == ButtonOutcome::Refused ? 0x6FF8 : 0x6FF9);
            CardResult r = Dispatch(a, raw, ctx);
            ApplyFault(name, r.answer);
            return r.answer;
        };
        result.owed = std::move(owed);
        return result;
    }
    CardResult r = Dispatch(a, raw, ctx);
    if (!r.owed)
        ApplyFault(CommandName(a), r.answer);
    return r;
}

// Checks run from the outside in: class byte, secure messaging, the class for MAC-protected
// commands, then the instruction. raw goes along to handlers that test the exact length bytes or
// compute a MAC over the header.
CardResult GmCos::Dispatch(const Apdu &a, const Bytes &raw, const CommandContext &ctx)
{
    if (a.cla != 0x80 && a.cla != 0x84)
        return Sw(0x6E00);
    // Commands that carry PINs, keys or authentication data come only under
    // secure messaging (the 80 57 alias and cancel commands excepted).
    static const uint8_t kSecure[] = {0x10, 0x12, 0x16, 0x18, 0x1A, 0x20, 0x56, 0x58,
                                      0x5A, 0x72, 0x74, 0x78, 0x88, 0xA0, 0xA2};
    bool needs_sm = std::find(std::begin(kSecure), std::end(kSecure), a.ins) != std::end(kSecure);
    if (a.ins == 0x3B)
        needs_sm = true;
    if (a.ins == 0x57)
        needs_sm = a.p1 != 0x05 && a.p1 != 0x0B;
    if (a.ins == 0x33 && !a.data.empty()) {
        uint8_t sub = a.data[0];
        needs_sm = sub == 0xD0 || sub == 0xE0 || sub == 0xE4 || sub == 0xED || sub == 0xEF ||
                   sub == 0xF7 || sub == 0xE1 || sub == 0xE2;
    }
    if (needs_sm && require_sm_ && !ctx.secure)
        return Sw(0x6982);
    // CLA 84 marks the MAC-protected commands, and only those.
    bool mac_ins = a.ins == 0x16 || a.ins == 0x1A || (a.ins == 0x12 && a.p2 != 0xFF);
    // Examples: 80 12 with P2 FF passes as the plain key change and 84 12 with P2 02 as the
    // protected one, while 80 16 and 84 18 are refused.
    if ((a.cla == 0x84) != mac_ins)
        return Sw(0x6E00);

    switch (a.ins) {
    case 0x02:
        return SetLabel(a);
    case 0x04:
        return DevInfo(a, raw);
    case 0x10:
        return DevAuth(a);
    case 0x12:
        return ChangeDevKey(a, raw);
    case 0x14:
    case 0x1C:
    case 0x28:
        return AppById(a);
    case 0x16:
        return ChangePin(a, raw);
    case 0x18:
        return VerifyPin(a);
    case 0x1A:
        return UnblockPin(a, raw);
    case 0x20:
        // 0x50 is 80 bytes, the size of the record that AppCreate takes apart. The vendor form E4
        // reaches the same function with a record cut from its own data.
        if (!Ext(a) || a.p1 || a.p2 || a.data.size() != 0x50)
            return Sw(0x6700);
        return AppCreate(a.data, true);
    case 0x22:
        return AppEnum(a, raw);
    case 0x24:
    case 0x26:
        return AppByName(a);
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x36:
    case 0x38:
    case 0x3A:
        return Files(a, raw);
    case 0x3B:
        if (a.p1 == 0x02)
            return RemoteAuthParam(a, raw);
        if (a.p1 == 0x03)
            return UnblockRemote(a);
        return Sw(0x6A86);
    case 0x33:
        return Vendor33(a, raw, ctx);
    case 0x40:
    case 0x42:
    case 0x44:
    case 0x46:
    case 0x48:
    case 0x4A:
        return Containers(a);
    case 0x4C:
    case 0x4E:
        return Certificates(a);
    case 0x50:
        return Random(a, raw);
    case 0x54:
    case 0x70:
        return KeyGen(a);
    case 0x56:
        return ImportRsa(a);
    case 0x57:
        return Fingerprint(a, raw);
    case 0x58:
        return RsaSign(a);
    case 0x5A:
    case 0x5C:
    case 0x78:
    case 0x80:
    case 0xA0:
    case 0xA2:
    case 0xC4:
        return SessionKeys(a);
    case 0x5E:
    case 0x76:
        return ExtVerify(a);
    case 0x72:
        return ImportEcc(a);
    case 0x74:
        return EccSign(a);
    case 0x7A:
        return ExtEccEncrypt(a);
    case 0x82:
    case 0x84:
    case 0x86:
        return Agreement(a);
    case 0x88:
        return ExportPublic(a);
    case 0xA4:
    case 0xA6:
    case 0xA8:
    case 0xAA:
    case 0xAC:
    case 0xAE:
    case 0xB0:
    case 0xB2:
    case 0xBC:
    case 0xBE:
    case 0xC0:
    case 0xC2:
        return Streams(a);
    case 0xB4:
    case 0xB6:
    case 0xB8:
    case 0xBA:
        return Digest(a);
    default:
        return Sw(0x6D00);
    }
}

// ---------------------------------------------------------------- device

CardAnswer GmCos::DevInfo(const Apdu &a, const Bytes &raw)
{
    if (a.p1 || a.p2 || !ExtNoData(raw))
        return Sw(0x6700);
    // A fixed record of 288 bytes. The text fields follow each other after a 4-byte head: 4+64=68,
    // +64=132, +32=164, +32=196. Starting from zeros pads short texts; a text that fills its room
    // has no terminator.
    Bytes d(288, 0);
    auto text = [&](size_t off, size_t room, const std::string &s) {
        std::memcpy(d.data() + off, s.data(), std::min(room, s.size()));
    };
    auto u32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            d[off + i] = uint8_t(v >> (24 - 8 * i));
    };
    auto u16 = [&](size_t off, uint16_t v) {
        d[off] = uint8_t(v >> 8);
        d[off + 1] = uint8_t(v);
    };
    d[0] = 1; // version 1.0
    text(4, 64, manufacturer_);
    text(68, 64, issuer_);
    text(132, 32, label_);
    // The device's serial is its media id: a stored one replaces the USB serial.
    text(164, 32, media_id_.empty() ? id_.serial : std::string(media_id_.begin(), media_id_.end()));
    d[196] = version_;
    d[197] = 0;
    d[198] = 1;
    d[199] = 0;
    u32(200, 0x00000401 | 0x00000402 | 0x00000404 | 0x00000408 | 0x00000410); // SM4 modes
    u32(204, 0x00010000 | 0x00020100 | 0x00020200 | 0x00020400);              // RSA, SM2
    u32(208, 0x00000001 | 0x00000002 | 0x00000004);                           // SM3, SHA-1/256
    u32(212, 0x00000401);                                                     // SM4 ECB
    size_t used = 0;
    for (const Application &app : apps_)
        for (const auto &f : app.files)
            used += f.second.data.size();
    u32(216, 0x00080000);
    // Free space is 0x80000 less the contents of all files, so one file of 4096 bytes leaves
    // 520192. The subtraction is unsigned, so a larger total is reported as 0 instead of wrapping.
    u32(220, static_cast<uint32_t>(used > 0x80000 ? 0 : 0x80000 - used));
    u16(224, random_max_);
    u16(226, pin_mode_);    // PIN mode
    u16(228, verify_mode_); // verification mode
    u16(232, 0);
    // Patches from the devinfo control go in last and so win over the computed fields. Offsets
    // beyond the record are passed over.
    for (const auto &p : devinfo_patch_)
        if (p.first < d.size())
            d[p.first] = p.second;
    return Data(d);
}

CardAnswer GmCos::SetLabel(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a) || a.data.size() > 32)
        return Sw(0x6700);
    label_.assign(a.data.begin(), a.data.end());
    return Sw(kOk);
}

CardAnswer GmCos::Random(const Apdu &a, const Bytes &raw)
{
    if (a.p1 || a.p2 || raw.size() != 7 || raw[4] != 0)
        return Sw(0x6700);
    // The last two bytes hold the wanted length, high byte first: 01 00 asks for 256. Zero is
    // refused.
    size_t want = (size_t(raw[5]) << 8) | raw[6];
    if (want == 0)
        return Sw(0x6700);
    // Never more than the card's limit per command; the host asks again.
    Bytes r = crypto::Random(std::min<size_t>(want, random_max_));
    // Kept for the next command that calls TakeRandom. Another Random replaces it, so a proof has
    // to use the latest number.
    last_random_ = r;
    return Data(r);
}

// Device authentication: the host enciphers the last random number (zero
// padded to one block) under the device key.
CardAnswer GmCos::DevAuth(const Apdu &a)
{
    if (a.p1 || !Ext(a))
        return Sw(0x6700);
    // The P2 that selects SM4 depends on the version: 02 below version 2, and 00 from version 2
    // on.
    uint8_t sm4_p2 = version_ >= 2 ? 0x00 : 0x02;
    if (a.p2 != sm4_p2)
        return Sw(0x6A86); // SM1 and SSF33 are not in this card
    Bytes rnd = TakeRandom(16);
    if (rnd.empty())
        return Sw(0x6985);
    // The number was taken before the comparison, so each attempt needs a fresh Random. In the
    // condition below, the length test comes first and keeps the 16-byte comparison inside the
    // data. A wrong proof also ends an authentication that stood before.
    rnd.resize(16, 0);
    Bytes expect;
    if (a.data.size() != 16 || !crypto::Ecb(crypto::Cipher::Sm4Ecb, true, dev_key_, rnd, expect) ||
        CRYPTO_memcmp(expect.data(), a.data.data(), 16) != 0) {
        dev_authed_ = false;
        return Sw(0x6982);
    }
    dev_authed_ = true;
    return Sw(kOk);
}

namespace {
// Declared ahead of its definition beside the PIN commands, because ChangeDevKey unpacks the same
// layout.
bool UnpackPinBlock(const Bytes &key, const Bytes &cipher, std::string &pin);
} // namespace

CardAnswer GmCos::ChangeDevKey(const Apdu &a, const Bytes &raw)
{
    if (a.p1 || !Ext(a))
        return Sw(0x6700);
    if (!dev_authed_)
        return Sw(0x6982);
    if (a.cla == 0x80) { // 80 12 00 FF: a plain 16-byte key
        if (a.data.size() != 16)
            return Sw(0x6700);
        dev_key_ = a.data;
        return Sw(kOk);
    }
    uint8_t sm4_p2 = version_ >= 2 ? 0x00 : 0x02;
    if (a.p2 != sm4_p2 && a.p2 != 0x02)
        return Sw(0x6A86);
    // New key SM4-ECB under the current key, then a MAC under the current key
    // over header and ciphertext with the last random number as IV.
    if (a.data.size() < 20 || (a.data.size() - 4) % 16)
        return Sw(0x6700);
    // raw starts at CLA, so dropping its last four bytes leaves header, length bytes and
    // ciphertext. The MAC thus binds the command as well as the new key.
    Bytes body(raw.begin(), raw.end() - 4);
    Bytes iv = TakeRandom(8);
    iv.resize(16, 0);
    Bytes mac = Sm4Mac(dev_key_, iv, body);
    if (mac.size() != 4 || CRYPTO_memcmp(mac.data(), raw.data() + raw.size() - 4, 4) != 0)
        return Sw(0x6988);
    // The data size tells the two forms apart. A bare key is one block, 20 bytes with the MAC; the
    // padded layout needs 2+16+1=19 bytes and so at least two blocks, 36 with the MAC.
    Bytes cipher(a.data.begin(), a.data.end() - 4), plain;
    if (cipher.size() == 16) { // one block: the bare new key
        if (!crypto::Ecb(crypto::Cipher::Sm4Ecb, false, dev_key_, cipher, plain))
            return Sw(0x6988);
        dev_key_ = plain;
        return Sw(kOk);
    }
    // Longer: u16 length low byte first, the key, 80, zeros (the PIN block's
    // layout); this card's key is 16 bytes.
    std::string key;
    if (!UnpackPinBlock(dev_key_, cipher, key))
        return Sw(0x6A80);
    if (key.size() != 16) {
        OPENSSL_cleanse(&key[0], key.size());
        return Sw(0x6A80);
    }
    dev_key_.assign(key.begin(), key.end());
    OPENSSL_cleanse(&key[0], key.size());
    return Sw(kOk);
}

// 80 3B 02 00 Lc C0 00 04 A 00 00 C1 len chal -> C0 n data C1 00 84 word X||Y r||s
CardAnswer GmCos::RemoteAuthParam(const Apdu &a, const Bytes &raw)
{
    // The short form without Le: five header bytes and then the data, nothing behind it.
    if (a.p2 || a.extended || raw.size() != 5 + a.data.size())
        return Sw(0x6700);
    Reader r(a.data);
    if (r.U8() != 0xC0 || r.U16() != 4)
        return Sw(0x6A80);
    uint16_t appid = r.U16();
    // The C0 field has four bytes: the application id and two more, which are read to advance the
    // position and then ignored.
    r.U16();
    if (r.U8() != 0xC1)
        return Sw(0x6A80);
    Bytes chal = r.Take(r.U16());
    if (!r.done())
        return Sw(0x6700);
    if (!AppById(appid))
        return Sw(0x6A82);
    remote_nonce_ = crypto::Random(16);
    Bytes out{0xC0};
    PutU16(out, 16);
    out.insert(out.end(), remote_nonce_.begin(), remote_nonce_.end());
    // The C1 field has 0x84 = 132 bytes: a 4-byte word, the 64-byte point and the 64-byte
    // signature. The point's length is checked below, before this fixed length goes out.
    out.insert(out.end(), {0xC1, 0x00, 0x84});
    PutU32(out, 256);
    // The card's own SM2 key stands in for the authorisation key pair.
    crypto::PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Bytes pt = crypto::Sm2Point(k.get()), sig;
    // The signature covers the card's nonce followed by the host's challenge, hashed with SM3.
    Bytes msg = remote_nonce_;
    msg.insert(msg.end(), chal.begin(), chal.end());
    if (pt.size() != 64 || !crypto::Sm2SignDigest(k.get(), crypto::Sm3(msg), sig))
        return Sw(0x6F00);
    out.insert(out.end(), pt.begin(), pt.end());
    out.insert(out.end(), sig.begin(), sig.end());
    // Key and nonce stay until UnblockRemote takes them, a power cycle drops them or another call
    // replaces them.
    remote_key_ = std::move(k); // the host enciphers the new PIN under its point
    return Data(out);
}

CardAnswer GmCos::Vendor33(const Apdu &a, const Bytes &raw, const CommandContext &)
{
    if (a.p1 || a.p2 || a.data.empty())
        return Sw(0x6700);
    uint8_t sub = a.data[0];
    switch (sub) {
    case 0xD0: { // media id
        // Sub-command, length byte, then the data: the length has to equal the total less 2, so D0
        // 03 is followed by exactly three bytes.
        if (a.extended || a.data.size() < 2 || a.data[1] != a.data.size() - 2)
            return Sw(0x6700);
        media_id_.assign(a.data.begin() + 2, a.data.end());
        return Sw(kOk);
    }
    case 0xD1: { // vendor serial: D1 n, n zero bytes -> D1 m serial
        if (a.extended || a.data.size() < 2 || a.data[1] != a.data.size() - 2)
            return Sw(0x6700);
        // The length asked for caps the answer: with a 10-character serial, a request for 4
        // returns the first 4, and a request for 32 returns all 10.
        size_t m = std::min<size_t>(a.data[1], id_.serial.size());
        Bytes out{0xD1, uint8_t(m)};
        out.insert(out.end(), id_.serial.begin(), id_.serial.begin() + m);
        return Data(out);
    }
    case 0xE0: { // parameter block: ext E0 l data; E0 00 resets
        if (!a.extended || a.data.size() < 2 || a.data[1] != a.data.size() - 2)
            return Sw(0x6700);
        params_.assign(a.data.begin() + 2, a.data.end());
        return Sw(kOk);
    }
    case 0xE1:
    case 0xE2:
        return DevicePin(sub, a.data);
    case 0xE3: { // PIN information E3 04 00 00 00 ref
        if (a.data.size() != 6 || a.data[1] != 4 || a.data[2] || a.data[3] || a.data[4])
            return Sw(0x6700);
        if (a.data[5] != 0)
            return Sw(0x6A88);
        const Pin &p = device_pin_;
        return Data({p.max, p.left, p.max, p.left, uint8_t(p.is_default ? 1 : 0)});
    }
    case 0xE4: { // vendor application create: E4 58 rec(80) a4 b4
        // 0x5A is 90 bytes: the sub-command, the length byte and 0x58 = 88 bytes of data. The
        // first 80 are the record for AppCreate; the last 8 are not looked at.
        if (a.extended || a.data.size() != 0x5A || a.data[1] != 0x58)
            return Sw(0x6700);
        // The vendor form is the issuer's own, protected by secure messaging
        // alone: it needs no device authentication.
        return AppCreate(Bytes(a.data.begin() + 2, a.data.begin() + 2 + 0x50), false);
    }
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xE8:
    case 0xE9:
    case 0xEB:
    case 0xEC:
        return Objects(sub, a.extended ? a.data : a.data);
    case 0xEA:
        return KeyGenVendor(a.data);
    case 0xED:
        return PrivateOp(a.data);
    case 0xEF:
        return ImportEnveloped(a.data);
    case 0xF7:
        return ImportSessionVendor(a.data);
    default:
        (void)raw;
        return Sw(0x6A86);
    }
}

// Device-level PIN (PIN type 5): E1 10 block16 verifies, E2 14 block MAC4 changes.
CardAnswer GmCos::DevicePin(uint8_t sub, const Bytes &d)
{
    Pin &p = device_pin_;
    // Taken before the checks, so a blocked or malformed attempt uses up the random number as
    // well. Verify and change share one try counter, and a success in either refills it.
    Bytes rnd_or_iv = TakeRandom(8);
    if (p.left == 0)
        return Sw(0x6983);
    Bytes key = device_pin_key_;
    if (sub == 0xE1) {
        if (d.size() != 18 || d[1] != 0x10)
            return Sw(0x6700);
        Bytes rnd = rnd_or_iv;
        if (rnd.size() != 8)
            return Sw(0x6985);
        // The proof block is 8 random bytes and 8 zeros, enciphered under the PIN key. VerifyPin
        // uses another layout, with a length in front and an 80 behind.
        rnd.resize(16, 0);
        Bytes expect;
        crypto::Ecb(crypto::Cipher::Sm4Ecb, true, key, rnd, expect);
        if (expect.size() != 16 || CRYPTO_memcmp(expect.data(), d.data() + 2, 16) != 0) {
            // left is above 0 here because a blocked PIN returned earlier, so the counter cannot
            // wrap. The last wrong try answers 6983 at once, not 63C0.
            --p.left;
            return Sw(p.left ? Retry(p.left) : 0x6983);
        }
        p.left = p.max;
        device_pin_ok_ = true;
        return Sw(kOk);
    }
    // E2 14 enc(new PIN key, 16) MAC4 over the ciphertext
    if (d.size() != 22 || d[1] != 0x14)
        return Sw(0x6700);
    Bytes cipher(d.begin() + 2, d.begin() + 18);
    Bytes iv = rnd_or_iv;
    if (iv.size() != 8)
        return Sw(0x6985);
    iv.resize(16, 0);
    // The 22 bytes are a 2-byte head, 16 of ciphertext and 4 of MAC. Unlike in ChangePin, the MAC
    // covers the ciphertext alone and not the command header.
    Bytes mac = Sm4Mac(key, iv, cipher);
    if (mac.size() != 4 || CRYPTO_memcmp(mac.data(), d.data() + 18, 4) != 0) {
        --p.left;
        return Sw(p.left ? Retry(p.left) : 0x6983);
    }
    Bytes newkey;
    crypto::Ecb(crypto::Cipher::Sm4Ecb, false, key, cipher, newkey);
    // The card keeps only the PIN key of the new PIN.
    device_pin_key_ = newkey;
    p.left = p.max;
    p.is_default = false;
    return Sw(kOk);
}

// ---------------------------------------------------------- applications

CardAnswer GmCos::AppCreate(const Bytes &rec, bool needs_dev_auth)
{
    // Command 20 passes true and the vendor form E4 passes false. The dev-auth-checks control can
    // switch the demand off for both.
    if (needs_dev_auth && dev_auth_checks_ && !dev_authed_)
        return Sw(0x6982);
    // The reads below follow the record: 32+16+4+16+4+4+1+1+2 = 80 bytes. done() is tested after
    // them, so a record of another length is refused before anything is stored.
    Reader r(rec);
    std::string name = Str(r.Take(32));
    Bytes admin = r.Take(16);
    uint32_t admin_retry = r.U32();
    Bytes user = r.Take(16);
    uint32_t user_retry = r.U32();
    uint32_t rights = r.U32();
    uint8_t o1 = r.U8(), o2 = r.U8();
    uint16_t ov = r.U16();
    std::string admin_pin = Str(admin), user_pin = Str(user);
    if (!r.done() || name.empty() || admin_pin.empty() || user_pin.empty() || admin_retry == 0 ||
        admin_retry > 15 || user_retry == 0 || user_retry > 15)
        return Sw(0x6A80);
    if (AppByName(name))
        return Sw(0x6A89);
    if (apps_.size() >= max_apps_)
        return Sw(0x6A84);
    Application app;
    // Ids come from a running counter and not from the position in apps_, so deleting an
    // application leaves the ids of the others unchanged.
    app.id = next_app_id_++;
    app.name = name;
    app.admin.value = admin_pin;
    app.admin.max = app.admin.left = uint8_t(admin_retry);
    app.user.value = user_pin;
    app.user.max = app.user.left = uint8_t(user_retry);
    app.create_rights = rights;
    app.opt1 = o1;
    app.opt2 = o2;
    app.opt_value = ov;
    apps_.push_back(std::move(app));
    return Sw(kOk);
}

CardAnswer GmCos::AppEnum(const Apdu &a, const Bytes &raw)
{
    if (a.p1 || a.p2 || !ExtNoData(raw))
        return Sw(0x6700);
    if (apps_.empty())
        return Sw(0x6A88);
    // Each name ends with a NUL and one more closes the list: AB and C give 41 42 00 43 00 00.
    // Without applications the answer is 6A88 and not an empty list.
    Bytes out;
    for (const Application &app : apps_) {
        out.insert(out.end(), app.name.begin(), app.name.end());
        out.push_back(0);
    }
    out.push_back(0);
    return Data(out);
}

// 80 24 (delete) and 80 26 (open), extended, the name.
CardAnswer GmCos::AppByName(const Apdu &a)
{
    if (a.p1 || a.p2 || !Ext(a) || a.data.size() > 255)
        return Sw(0x6700);
    std::string name(a.data.begin(), a.data.end());
    Application *app = AppByName(name);
    if (!app) // no such application: 6A8B for a delete, 6A88 for an open
        return Sw(a.ins == 0x24 ? 0x6A8B : 0x6A88);
    if (a.ins == 0x24) {
        // The device key or the application's own administrator PIN
        // grants its deletion.
        if (dev_auth_checks_ && !dev_authed_ && !app->admin_ok)
            return Sw(0x6982);
        // All sessions go, including those made under other applications, so a host has to set up
        // its keys again after a delete.
        sessions_.clear();
        // The pointer's distance from the start of apps_ gives the position to erase. Afterwards
        // app and other pointers into apps_ must not be used.
        apps_.erase(apps_.begin() + (app - apps_.data()));
        return Sw(kOk);
    }
    app->open = true;
    Bytes out;
    // The answer has 12 bytes: rights 4, the two try limits 1 each, option value 2, id 2 and the
    // two options 1 each. The host needs the id, since later commands name the application by it.
    PutU32(out, app->create_rights);
    out.push_back(app->admin.max);
    out.push_back(app->user.max);
    PutU16(out, app->opt_value);
    PutU16(out, app->id);
    out.push_back(app->opt1);
    out.push_back(app->opt2);
    return Data(out);
}

// 80 14 (PIN information), 80 1C (clear security state), 80 28 (close):
// extended with the application id alone.
CardAnswer GmCos::AppById(const Apdu &a)
{
    if (a.p1 || !Ext(a) || a.data.size() != 2)
        return Sw(0x6700);
    if (a.ins != 0x14 && a.p2)
        return Sw(0x6A86);
    // For the PIN information P2 picks the PIN, 0 the administrator's and 1 the user's. The other
    // two commands take no P2.
    if (a.ins == 0x14 && a.p2 > 1)
        return Sw(0x6A86);
    uint16_t id = uint16_t(a.data[0] << 8 | a.data[1]);
    Application *app = AppById(id);
    if (!app)
        return Sw(0x6A82);
    switch (a.ins) {
    case 0x14: {
        const Pin &p = a.p2 ? app->user : app->admin;
        return Data({p.max, p.left, uint8_t(p.is_default ? 1 : 0)});
    }
    case 0x1C:
        app->user_ok = app->admin_ok = false;
        return Sw(kOk);
    default:
        // Reached for 28, the remaining instruction that Dispatch sends here. Closing drops both
        // verified states and closes the containers too, so opening the application again does not
        // bring a login back.
        app->open = app->user_ok = app->admin_ok = false;
        for (Container &c : app->containers)
            c.open = false;
        return Sw(kOk);
    }
}

// 80 18 00 P2 00 00 12 A SM4-ECB(PIN key, 08 00 rnd8 80 00..)
CardAnswer GmCos::VerifyPin(const Apdu &a)
{
    if (a.p1 || a.p2 > 1 || !Ext(a) || a.data.size() != 0x12)
        return Sw(0x6700);
    Application *app = AppById(uint16_t(a.data[0] << 8 | a.data[1]));
    if (!app)
        return Sw(0x6A82);
    Pin &p = a.p2 ? app->user : app->admin;
    Bytes rnd = TakeRandom(8); // any PIN command uses up the random number
    if (p.left == 0)
        return Sw(0x6983);
    if (rnd.size() != 8)
        return Sw(0x6985);
    // One block: the length 8 as 08 00, the 8 random bytes, 80 and five zeros, 2+8+1+5=16. It has
    // the layout that UnpackPinBlock reads, with the random number in place of a PIN.
    Bytes block{0x08, 0x00};
    block.insert(block.end(), rnd.begin(), rnd.end());
    block.push_back(0x80);
    block.resize(16, 0);
    Bytes expect;
    crypto::Ecb(crypto::Cipher::Sm4Ecb, true, PinKey(p.value), block, expect);
    // A reference to the flag of the chosen PIN, so success and failure change the same one. A
    // wrong proof clears a verification that stood before and costs a try.
    bool &state = a.p2 ? app->user_ok : app->admin_ok;
    if (expect.size() != 16 || CRYPTO_memcmp(expect.data(), a.data.data() + 2, 16) != 0) {
        state = false;
        --p.left;
        return Sw(p.left ? Retry(p.left) : 0x6983);
    }
    p.left = p.max;
    state = true;
    return Sw(kOk);
}

namespace {
// Block: u16 length low byte first, PIN, 80, zeros to a whole number of blocks.
bool UnpackPinBlock(const Bytes &key, const Bytes &cipher, std::string &pin)
{
    Bytes plain;
    if (cipher.empty() || cipher.size() % 16 ||
        !crypto::Ecb(crypto::Cipher::Sm4Ecb, false, key, cipher, plain))
        return false;
    // A six-character PIN reads 06 00, the PIN, 80 and seven zeros. Testing n + 3 against the size
    // keeps the index of the 80 inside the buffer, so one block holds at most 13 characters.
    size_t n = plain[0] | size_t(plain[1]) << 8;
    if (n == 0 || n + 3 > plain.size() || plain[2 + n] != 0x80)
        return false;
    // Everything behind the 80 has to be zero, so a block deciphered under a wrong key is unlikely
    // to pass. pin is written after all checks and stays untouched on failure.
    for (size_t i = 3 + n; i < plain.size(); ++i)
        if (plain[i])
            return false;
    pin.assign(plain.begin() + 2, plain.begin() + 2 + n);
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}
} // namespace

// 84 16 00 P2 00 00 Lc A enc(new PIN block) MAC4; the MAC key is the old
// PIN's key and its IV the last random number.
CardAnswer GmCos::ChangePin(const Apdu &a, const Bytes &raw)
{
    // The data is the 2-byte id, whole cipher blocks and a 4-byte MAC, so the smallest size is 22
    // and the size less 6 divides by 16.
    if (a.p1 || a.p2 > 1 || !Ext(a) || a.data.size() < 2 + 16 + 4 || (a.data.size() - 6) % 16)
        return Sw(0x6700);
    Application *app = AppById(uint16_t(a.data[0] << 8 | a.data[1]));
    if (!app)
        return Sw(0x6A82);
    Pin &p = a.p2 ? app->user : app->admin;
    Bytes iv = TakeRandom(8);
    if (p.left == 0)
        return Sw(0x6983);
    if (iv.size() != 8)
        return Sw(0x6985);
    iv.resize(16, 0);
    Bytes key = PinKey(p.value);
    Bytes mac = Sm4Mac(key, iv, Bytes(raw.begin(), raw.end() - 4));
    // The MAC is the proof of the old PIN. A wrong one costs a try and clears the verified state,
    // just as a failed VerifyPin does.
    if (mac.size() != 4 || CRYPTO_memcmp(mac.data(), raw.data() + raw.size() - 4, 4) != 0) {
        --p.left;
        (a.p2 ? app->user_ok : app->admin_ok) = false;
        return Sw(p.left ? Retry(p.left) : 0x6983);
    }
    std::string pin;
    // The MAC was right, so a block that does not unpack is an error in the data and costs no try.
    // The old PIN stays in force.
    if (!UnpackPinBlock(key, Bytes(a.data.begin() + 2, a.data.end() - 4), pin))
        return Sw(0x6A80);
    p.value = pin;
    p.left = p.max;
    p.is_default = false;
    return Sw(kOk);
}

// 84 1A 00 00 ext A enc(new user PIN block, admin PIN key) MAC4.
CardAnswer GmCos::UnblockPin(const Apdu &a, const Bytes &raw)
{
    if (a.p1 || a.p2 || !Ext(a) || a.data.size() < 2 + 16 + 4 || (a.data.size() - 6) % 16)
        return Sw(0x6700);
    Application *app = AppById(uint16_t(a.data[0] << 8 | a.data[1]));
    if (!app)
        return Sw(0x6A82);
    // The administrator PIN protects this command: its key makes the MAC and enciphers the new
    // user PIN, and a wrong MAC lowers its counter, not the user's. The user's counter is not
    // tested, since a blocked user PIN is the case this command serves.
    Pin &admin = app->admin;
    Bytes iv = TakeRandom(8);
    if (admin.left == 0)
        return Sw(0x6983);
    if (iv.size() != 8)
        return Sw(0x6985);
    iv.resize(16, 0);
    Bytes key = PinKey(admin.value);
    Bytes mac = Sm4Mac(key, iv, Bytes(raw.begin(), raw.end() - 4));
    if (mac.size() != 4 || CRYPTO_memcmp(mac.data(), raw.data() + raw.size() - 4, 4) != 0) {
        --admin.left;
        return Sw(admin.left ? Retry(admin.left) : 0x6983);
    }
    std::string pin;
    if (!UnpackPinBlock(key, Bytes(a.data.begin() + 2, a.data.end() - 4), pin))
        return Sw(0x6A80);
    // Success refills both counters: the administrator's because the PIN was proved, the user's
    // because the PIN is new.
    admin.left = admin.max;
    app->user.value = pin;
    app->user.left = app->user.max;
    app->user.is_default = false;
    return Sw(kOk);
}

// 80 3B 03 hash ext C0 00 04 A 00 00 C1 l1 auth C2 l2 block. The
// authorisation is SM3(nonce of the last 80 3B 02); the block is the new user
// PIN enciphered with SM2 (C1 || C3 || C2) under the point that answer gave.
CardAnswer GmCos::UnblockRemote(const Apdu &a)
{
    if (!Ext(a))
        return Sw(0x6700);
    Reader r(a.data);
    if (r.U8() != 0xC0 || r.U16() != 4)
        return Sw(0x6A80);
    uint16_t appid = r.U16();
    r.U16();
    if (r.U8() != 0xC1)
        return Sw(0x6A80);
    Bytes auth = r.Take(r.U16());
    if (r.U8() != 0xC2)
        return Sw(0x6A80);
    Bytes block = r.Take(r.U16());
    if (!r.done())
        return Sw(0x6700);
    Application *app = AppById(appid);
    if (!app)
        return Sw(0x6A82);
    // Nonce and key are taken out before the authorisation is checked, so a wrong one uses them up
    // and the host has to send 3B 02 again. A malformed request or an unknown application returned
    // earlier and leaves them in place.
    Bytes nonce = remote_nonce_;
    crypto::PKey key = std::move(remote_key_);
    remote_nonce_.clear();
    if (nonce.empty() || !key)
        return Sw(0x6985);
    Bytes expect = crypto::Sm3(nonce);
    if (auth.size() != expect.size() || CRYPTO_memcmp(auth.data(), expect.data(), auth.size()))
        return Sw(0x6982);
    Bytes plain;
    std::string pin;
    // A PIN of 1 to 64 bytes is accepted. A failed decryption, an empty result or a longer one
    // leaves pin empty, and all three end in 6A80 after the plaintext is wiped.
    if (Sm2DecryptC1C3C2(key.get(), block, plain) && !plain.empty() && plain.size() <= 64)
        pin.assign(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    if (pin.empty())
        return Sw(0x6A80);
    app->user.value = pin;
    app->user.left = app->user.max;
    app->user.is_default = false;
    return Sw(kOk);
}

// ----------------------------------------------------------------- files

namespace {
bool RightsOk(uint32_t rights, const Application &app)
{
    // 0xFF opens access to everyone. Otherwise bit 0x10 stands for a verified user and 0x01 for a
    // verified administrator, so 0x11 lets either in and 0 nobody.
    if (rights == 0xFF)
        return true;
    return ((rights & 0x10) && app.user_ok) || ((rights & 0x01) && app.admin_ok);
}
} // namespace

CardAnswer GmCos::Files(const Apdu &a, const Bytes &raw)
{
    // Instructions 30 to 36 carry the application id in P1 and P2. 38 and 3A need P2 for the top
    // byte of the offset, so their id is the first field of the data.
    bool by_p1p2 = a.ins <= 0x36;
    uint16_t appid = 0;
    Reader r(a.data);
    if (by_p1p2) {
        appid = uint16_t(a.p1 << 8 | a.p2);
    } else {
        if (a.p1 || !Ext(a))
            return Sw(0x6700);
        appid = r.U16();
    }
    if (a.ins == 0x34) {
        if (!ExtNoData(raw))
            return Sw(0x6700);
    } else if (!Ext(a)) {
        return Sw(0x6700);
    }
    Application *app = AppById(appid);
    if (!app)
        return Sw(0x6A82);
    switch (a.ins) {
    case 0x30: {
        // The name field is followed by three 4-byte numbers, so 32+12 gives 0x2C and 64+12 gives
        // 0x4C. In the long form just the first 32 bytes may hold the name; the rest has to be
        // zero.
        size_t namelen = a.data.size() == 0x2C ? 32 : a.data.size() == 0x4C ? 64 : 0;
        if (!namelen)
            return Sw(0x6700);
        Bytes field = r.Take(namelen);
        std::string name = Str(Bytes(field.begin(), field.begin() + 32));
        if (namelen == 64 &&
            std::any_of(field.begin() + 32, field.end(), [](uint8_t b) { return b; }))
            return Sw(0x6A80);
        uint32_t size = r.U32(), rd = r.U32(), wr = r.U32();
        if (!r.done() || name.empty())
            return Sw(0x6A80);
        if (!RightsOk(app->create_rights, *app))
            return Sw(0x6982);
        if (app->files.count(name))
            return Sw(0x6A89);
        // The limit matches the 24-bit offset that read and write can express.
        if (size > 0xFFFFFF)
            return Sw(0x6A84);
        FileEntry f;
        f.data.assign(size, 0);
        f.read_rights = rd;
        f.write_rights = wr;
        app->files[name] = std::move(f);
        return Sw(kOk);
    }
    case 0x32:
    case 0x36: {
        std::string name(a.data.begin(), a.data.end());
        auto it = app->files.find(name);
        if (it == app->files.end())
            return Sw(0x6A82);
        if (a.ins == 0x32) {
            // Deleting asks for the application's create rights and not for the file's own write
            // rights.
            if (!RightsOk(app->create_rights, *app))
                return Sw(0x6982);
            app->files.erase(it);
            return Sw(kOk);
        }
        Bytes out;
        PutU32(out, static_cast<uint32_t>(it->second.data.size()));
        PutU32(out, it->second.read_rights);
        PutU32(out, it->second.write_rights);
        return Data(out);
    }
    case 0x34: {
        Bytes out;
        // Same list form as AppEnum, but without files the answer is a single NUL with 9000 and
        // not an error.
        for (const auto &f : app->files) {
            out.insert(out.end(), f.first.begin(), f.first.end());
            out.push_back(0);
        }
        out.push_back(0);
        return Data(out);
    }
    case 0x38: {
        // P2 holds bits 16 to 23 of the offset: P2 01 with the bytes 02 03 gives 0x010203.
        uint32_t off = uint32_t(a.p2) << 16 | r.U16();
        uint16_t cnt = r.U16();
        Bytes name = r.Take(r.U16());
        if (!r.done())
            return Sw(0x6700);
        auto it = app->files.find(std::string(name.begin(), name.end()));
        if (it == app->files.end())
            return Sw(0x6A82);
        if (!RightsOk(it->second.read_rights, *app))
            return Sw(0x6982);
        const Bytes &d = it->second.data;
        if (off > d.size())
            return Sw(0x6B00);
        // A read past the end is shortened: offset 90 and count 20 in a 100-byte file return 10
        // bytes. An offset equal to the size returns none with 9000; a larger one was refused
        // above.
        size_t n = std::min<size_t>(cnt, d.size() - off);
        return Data(Bytes(d.begin() + off, d.begin() + off + n));
    }
    default: { // 0x3A write
        uint32_t off = uint32_t(a.p2) << 16 | r.U16();
        Bytes name = r.Take(r.U16());
        Bytes data = r.Take(r.U16());
        if (!r.done())
            return Sw(0x6700);
        auto it = app->files.find(std::string(name.begin(), name.end()));
        if (it == app->files.end())
            return Sw(0x6A82);
        if (!RightsOk(it->second.write_rights, *app))
            return Sw(0x6982);
        Bytes &d = it->second.data;
        // A write is done whole or not at all and does not enlarge the file. The offset is tested
        // first, which keeps the subtraction from wrapping.
        if (off > d.size() || data.size() > d.size() - off)
            return Sw(0x6B00);
        std::copy(data.begin(), data.end(), d.begin() + off);
        return Sw(kOk);
    }
    }
}

// ---------------------------------------------------------- fingerprints

CardResult GmCos::Fingerprint(const Apdu &a, const Bytes &raw)
{
    if (a.extended)
        return Sw(0x6700);
    // All forms are short with Lc equal to the data sent.
    if (raw.size() != 5 + a.data.size() && !(a.p1 == 0x05 && raw.size() == 5))
        return Sw(0x6700);
    if (a.p1 == 0x05) { // cancel
        if (a.p2 || !a.data.empty())
            return Sw(0x6700);
        return Sw(kOk);
    }
    Reader r(a.data);
    uint16_t appid = r.U16();
    Application *app = AppById(appid);
    // Reference 0 is the administrator's set of fingers and 1 the user's. The result is null for
    // an unknown application as well as for a bad reference, so the cases below test app
    // separately to answer 6A82 or 6A86.
    auto fpset = [&](uint8_t ref) -> FingerSet * {
        return app && ref <= 1 ? &app->fingers[ref] : nullptr;
    };
    switch (a.p1) {
    case 0x00: { // list: P2 bit 0 reference given, bit 7 aliases
        bool with_ref = a.p2 & 1, alias = a.p2 & 0x80;
        if ((a.p2 & 0x7E) || a.data.size() != (with_ref ? 3u : 2u))
            return Sw(0x6700);
        if (!app)
            return Sw(0x6A82);
        std::vector<uint8_t> refs;
        if (with_ref)
            refs.push_back(r.U8());
        else
            refs = {0, 1};
        Bytes out;
        size_t total = 0;
        for (uint8_t ref : refs) {
            FingerSet *fs = fpset(ref);
            if (!fs)
                return Sw(0x6A86);
            Bytes entries;
            for (const Finger &f : fs->fingers) {
                entries.push_back(f.index);
                if (alias)
                    entries.insert(entries.end(), f.alias.begin(), f.alias.end());
            }
            total += fs->fingers.size();
            // The length byte counts the reference and the entries: fingers 0 and 3 without
            // aliases under reference 1 give 03 01 00 03. With aliases an entry has 17 bytes, and
            // ten of them give 171, which still fits one byte.
            out.push_back(uint8_t(entries.size() + 1));
            out.push_back(ref);
            out.insert(out.end(), entries.begin(), entries.end());
        }
        if (total == 0)
            return Sw(0x6A83);
        return Data(out);
    }
    case 0x01: { // status: A ref 00|03 -> max u16, left u16, flag
        if (a.p2 || a.data.size() != 4)
            return Sw(0x6700);
        uint8_t ref = r.U8(), check = r.U8();
        if (check != 0 && check != 3)
            return Sw(0x6A80);
        FingerSet *fs = fpset(ref);
        if (!app)
            return Sw(0x6A82);
        if (!fs)
            return Sw(0x6A86);
        Bytes out;
        PutU16(out, fs->max);
        PutU16(out, fs->left);
        out.push_back(fs->fingers.empty() ? 0 : 1);
        return Data(out);
    }
    case 0x02: { // enrol: A ref idx name16 p1 wait [p2]
        if ((a.p2 == 0 && a.data.size() != 0x1A) || (a.p2 == 1 && a.data.size() != 0x18) ||
            a.p2 > 1)
            return Sw(0x6700);
        uint8_t ref = r.U8(), idx = r.U8();
        Bytes name = r.Take(16);
        if (!app)
            return Sw(0x6A82);
        FingerSet *fs = fpset(ref);
        if (!fs)
            return Sw(0x6A86);
        if (!(ref ? app->user_ok : app->admin_ok) && pin_checks_)
            return Sw(0x6982);
        // FF lets the card choose the lowest free index of 0 to 9. With all ten taken the loop
        // ends at 10, which the next test refuses with 6A84.
        if (idx == 0xFF) {
            for (idx = 0; idx < 10; ++idx)
                if (std::none_of(fs->fingers.begin(), fs->fingers.end(),
                                 [&](const Finger &f) { return f.index == idx; }))
                    break;
        }
        if (idx >= 10)
            return Sw(0x6A84);
        if (std::any_of(fs->fingers.begin(), fs->fingers.end(),
                        [&](const Finger &f) { return f.index == idx; }))
            return Sw(0x6A89);
        Finger f;
        f.index = idx;
        std::copy(name.begin(), name.end(), f.name.begin());
        // The enrolment's 16 bytes are the fingerprint's alias until renamed.
        std::copy(name.begin(), name.end(), f.alias.begin());
        // The id is kept and not the pointer, since apps_ may move its elements or lose this
        // application before the button is pressed. resolve looks the application up again, and
        // the finger is added on a press alone.
        uint16_t app_id = app->id;
        CardResult res;
        OwedAnswer owed;
        owed.interim_sw = fp_wait_sw_;
        owed.resolve = [this, app_id, ref, f](ButtonOutcome o) {
            if (o == ButtonOutcome::Refused)
                return Sw(0x6FF8);
            if (o == ButtonOutcome::Expired)
                return Sw(0x6FF9);
            Application *ap = AppById(app_id, false);
            if (!ap)
                return Sw(0x6A82);
            ap->fingers[ref].fingers.push_back(f);
            return Sw(kOk);
        };
        res.owed = std::move(owed);
        return res;
    }
    case 0x03: { // verify: 03 02 05 A ref 00 00 (record wanted) or 03 01 03 A ref
        bool form2 = a.p2 == 2;
        if ((form2 && a.data.size() != 5) || (a.p2 == 1 && a.data.size() != 3) || a.p2 == 0 ||
            a.p2 > 2)
            return Sw(0x6700);
        if (form2 && !fp_form2_)
            return Sw(0x6A86);
        uint8_t ref = r.U8();
        if (!app)
            return Sw(0x6A82);
        FingerSet *fs = fpset(ref);
        if (!fs)
            return Sw(0x6A86);
        if (fs->fingers.empty())
            return Sw(0x6A83);
        if (fs->left == 0)
            return Sw(0x6983);
        uint16_t app_id = app->id;
        CardResult res;
        OwedAnswer owed;
        owed.interim_sw = fp_wait_sw_;
        owed.resolve = [this, app_id, ref, form2](ButtonOutcome o) {
            if (o == ButtonOutcome::Refused)
                return Sw(0x6FF8);
            if (o == ButtonOutcome::Expired)
                return Sw(0x6FF9);
            Application *ap = AppById(app_id, false);
            if (!ap)
                return Sw(0x6A82);
            FingerSet &s = ap->fingers[ref];
            bool match = std::any_of(s.fingers.begin(), s.fingers.end(),
                                     [&](const Finger &f) { return f.index == fp_finger_; });
            Bytes out;
            // A finger that does not match is a completed command with status 9000: the data
            // starts with 1, followed by the tries left. A match gives 0, refills the counter and
            // marks the PIN behind the reference as verified.
            if (!match) {
                if (s.left)
                    --s.left;
                out.push_back(1);
                PutU16(out, s.left);
                return Data(out);
            }
            s.left = s.max;
            (ref ? ap->user_ok : ap->admin_ok) = true;
            out.push_back(0);
            PutU16(out, s.left);
            if (form2) {
                // A form 2 match also returns 24 fresh random bytes. Sub-command 0D later proves
                // knowledge of this record, and the next such match replaces it.
                s.record = crypto::Random(24);
                out.insert(out.end(), s.record.begin(), s.record.end());
            }
            return Data(out);
        };
        res.owed = std::move(owed);
        return res;
    }
    case 0x04: { // delete: 04 00 03 A ref, 04 01 04 A ref idx
        if ((a.p2 == 0 && a.data.size() != 3) || (a.p2 == 1 && a.data.size() != 4) || a.p2 > 1)
            return Sw(0x6700);
        uint8_t ref = r.U8();
        if (!app)
            return Sw(0x6A82);
        FingerSet *fs = fpset(ref);
        if (!fs)
            return Sw(0x6A86);
        if (!(ref ? app->user_ok : app->admin_ok) && pin_checks_)
            return Sw(0x6982);
        // P2 0 removes every finger of the set, while P2 1 removes the one with the given index.
        if (a.p2 == 0) {
            fs->fingers.clear();
            return Sw(kOk);
        }
        uint8_t idx = r.U8();
        auto it = std::find_if(fs->fingers.begin(), fs->fingers.end(),
                               [&](const Finger &f) { return f.index == idx; });
        if (it == fs->fingers.end())
            return Sw(0x6A83);
        fs->fingers.erase(it);
        return Sw(kOk);
    }
    case 0x0B: { // alias: 0B 01 14 A ref idx alias16
        if (a.p2 != 1 || a.data.size() != 0x14)
            return Sw(0x6700);
        uint8_t ref = r.U8(), idx = r.U8();
        Bytes alias = r.Take(16);
        if (!app)
            return Sw(0x6A82);
        FingerSet *fs = fpset(ref);
        if (!fs)
            return Sw(0x6A86);
        auto it = std::find_if(fs->fingers.begin(), fs->fingers.end(),
                               [&](const Finger &f) { return f.index == idx; });
        if (it == fs->fingers.end())
            return Sw(0x6A83);
        std::copy(alias.begin(), alias.end(), it->alias.begin());
        return Sw(kOk);
    }
    case 0x0D: { // verify against the record: 0D 00 1C A ref hash rec24
        if (a.p2 || a.data.size() != 0x1C)
            return Sw(0x6700);
        uint8_t ref = r.U8(), hash = r.U8();
        Bytes rec = r.Take(24);
        if (!app)
            return Sw(0x6A82);
        FingerSet *fs = fpset(ref);
        if (!fs)
            return Sw(0x6A86);
        if (hash != 3)
            return Sw(0x6A80);
        if (fs->left == 0)
            return Sw(0x6300);
        // TakeRandom cuts longer numbers to 16 bytes and a shorter one fails the size test below,
        // so the host should ask for at least 16 before this command. The random number is used up
        // whatever the outcome.
        Bytes rnd = TakeRandom(16);
        if (fs->record.size() != 24 || rnd.size() != 16 ||
            CRYPTO_memcmp(rec.data(), fs->record.data(), 8) != 0)
            return Sw(0x6A83);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int maclen = 0;
        HMAC(EVP_sha256(), fs->record.data(), 24, rnd.data(), rnd.size(), mac, &maclen);
        // The 24 bytes sent are the first 8 of the stored record, compared above to recognise it,
        // and the first 16 of an HMAC-SHA256 over the random number keyed with the whole record. A
        // wrong record costs no try; a wrong HMAC does.
        if (maclen < 16 || CRYPTO_memcmp(mac, rec.data() + 8, 16) != 0) {
            --fs->left;
            return Sw(0x6A8C);
        }
        fs->left = fs->max;
        (ref ? app->user_ok : app->admin_ok) = true;
        return Sw(kOk);
    }
    default:
        return Sw(0x6A86);
    }
}

// -------------------------------------------------------------- controls

std::string GmCos::Control(const std::vector<std::string> &args)
{
    if (args.empty())
        return "err empty";
    const std::string &cmd = args[0];
    auto w = Words(args, 1);
    // A missing key gives the default, while a value that does not start with a number gives 0.
    // Base 16 is passed for status words and rights, so rights=11 means 0x11.
    auto num = [&](const std::string &k, unsigned long def, int base = 10) {
        auto it = w.find(k);
        return it == w.end() ? def : std::strtoul(it->second.c_str(), nullptr, base);
    };
    if (cmd == "set") {
        if (w.count("version"))
            version_ = uint8_t(num("version", 2));
        if (w.count("random-max")) {
            random_max_ = uint16_t(num("random-max", 256));
            if (random_max_ == 0)
                return "err random-max";
        }
        if (w.count("dev-key") && (!ParseHex(w["dev-key"], dev_key_) || dev_key_.size() != 16))
            return "err dev-key";
        if (w.count("label"))
            label_ = w["label"];
        if (w.count("max-apps"))
            max_apps_ = num("max-apps", 8);
        if (w.count("pin-checks"))
            pin_checks_ = num("pin-checks", 1) != 0;
        if (w.count("dev-auth-checks"))
            dev_auth_checks_ = num("dev-auth-checks", 1) != 0;
        if (w.count("require-sm"))
            require_sm_ = num("require-sm", 1) != 0;
        if (w.count("pin-mode"))
            pin_mode_ = uint16_t(num("pin-mode", 0));
        if (w.count("verify-mode"))
            verify_mode_ = uint16_t(num("verify-mode", 0));
        if (w.count("device-pin")) {
            // Text and key are set together because DevicePin checks against the key.
            device_pin_.value = w["device-pin"];
            device_pin_key_ = PinKey(device_pin_.value);
        }
        return "ok";
    }
    if (cmd == "confirm") { // confirm <command name>=busy|none ...
        for (const auto &[k, v] : w) {
            if (v != "busy" && v != "none")
                return "err confirm " + k + "=busy|none";
            // The name is stored as typed, so it has to be written in the lower-case form that
            // CommandName builds, such as 33.d0. With none, Process runs the command at once
            // again.
            confirm_[k] = v == "busy";
        }
        return "ok";
    }
    if (cmd == "devinfo") { // devinfo off=N hex=... patches the record
        Bytes b;
        if (!w.count("off") || !ParseHex(w["hex"], b))
            return "err devinfo off= hex=";
        // Each byte gets its own entry: off=196 with hex=0203 sets bytes 196 and 197. Later
        // patches add to earlier ones and replace those at the same offset.
        size_t off = num("off", 0);
        for (size_t i = 0; i < b.size(); ++i)
            devinfo_patch_[off + i] = b[i];
        return "ok";
    }
    if (cmd ==
        "app") { // app name= admin= user= [admin-retry= user-retry= admin-left= user-left= rights=]
        if (!w.count("name") || !w.count("admin") || !w.count("user"))
            return "err app name= admin= user=";
        Application *app = AppByName(w["name"]);
        if (!app) {
            // The pointer is taken after the insertion, since growing apps_ may move its elements.
            // This route sets up an application without the limit or the rights that AppCreate
            // checks; for a known name it changes the existing one and keeps its id and files.
            apps_.emplace_back();
            app = &apps_.back();
            app->id = next_app_id_++;
            app->name = w["name"];
        }
        app->admin.value = w["admin"];
        app->user.value = w["user"];
        app->admin.max = uint8_t(num("admin-retry", 10));
        app->user.max = uint8_t(num("user-retry", 10));
        // The tries left default to the limits set just above, so naming admin-retry=3 alone gives
        // 3 of 3.
        app->admin.left = uint8_t(num("admin-left", app->admin.max));
        app->user.left = uint8_t(num("user-left", app->user.max));
        app->create_rights = uint32_t(num("rights", 0x11, 16));
        std::ostringstream os;
        os << "ok id=" << app->id;
        return os.str();
    }
    if (cmd == "cnt")
        return ControlContainer(w);
    if (cmd == "file")
        return ControlFile(w);
    if (cmd == "pin") { // pin app=NAME which=user|admin [left=N]
        Application *app = AppByName(w["app"]);
        if (!app)
            return "err no such application";
        // Any value of which other than admin selects the user PIN.
        Pin &p = w["which"] == "admin" ? app->admin : app->user;
        if (w.count("left"))
            p.left = uint8_t(num("left", 0));
        std::ostringstream os;
        os << "ok max=" << int(p.max) << " left=" << int(p.left)
           << " default=" << (p.is_default ? 1 : 0);
        return os.str();
    }
    if (cmd == "fp") { // fp [wait-sw=90Ex] [finger=N|none] [form2=0|1] [app= ref= max= left=] [list
                       // app= ref=]
        if (w.count("wait-sw")) {
            unsigned long sw = num("wait-sw", 0x90E0, 16);
            if (sw < 0x90E0 || sw > 0x90EA)
                return "err wait-sw 90E0..90EA";
            fp_wait_sw_ = uint16_t(sw);
        }
        if (w.count("finger"))
            fp_finger_ = w["finger"] == "none" ? -1 : int(num("finger", 0));
        if (w.count("form2"))
            fp_form2_ = num("form2", 1) != 0;
        if (w.count("app")) {
            Application *app = AppByName(w["app"]);
            uint8_t ref = uint8_t(num("ref", 1));
            if (!app || ref > 1)
                return "err app/ref";
            FingerSet &fs = app->fingers[ref];
            if (w.count("max"))
                fs.max = uint16_t(num("max", 5));
            if (w.count("left"))
                fs.left = uint16_t(num("left", 5));
            std::ostringstream os;
            os << "ok count=" << fs.fingers.size() << " max=" << fs.max << " left=" << fs.left;
            for (const Finger &f : fs.fingers)
                os << " " << int(f.index);
            return os.str();
        }
        return "ok";
    }
    if (cmd == "fault") { // fault cmd=NAME truncate=N|drop=N|append=N|replace=HEX|sw=HHHH
                          // [data=HEX] [count=N]
        if (w.count("clear")) {
            faults_.clear();
            return "ok";
        }
        if (!w.count("cmd"))
            return "err fault cmd=";
        // One fault has one kind: of several given, the first in the order truncate, drop, append,
        // replace, sw counts.
        Fault f;
        if (w.count("truncate"))
            f.kind = Fault::Truncate, f.n = num("truncate", 0);
        else if (w.count("drop"))
            f.kind = Fault::Drop, f.n = num("drop", 1);
        else if (w.count("append"))
            f.kind = Fault::Append, f.n = num("append", 1);
        else if (w.count("replace")) {
            f.kind = Fault::Replace;
            if (!ParseHex(w["replace"], f.bytes))
                return "err replace";
        } else if (w.count("sw")) {
            f.kind = Fault::Status;
            f.sw = uint16_t(num("sw", 0x6F00, 16));
            if (w.count("data") && !ParseHex(w["data"], f.bytes))
                return "err data";
        } else
            return "err fault kind";
        // Without count= the value is 0, with which ApplyFault keeps the fault until fault clear.
        f.count = int(num("count", 0));
        std::string name = w["cmd"];
        // Lower case, because CommandName prints its hex digits that way. A second fault for the
        // same command replaces the first.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        faults_[name] = f;
        return "ok";
    }
    if (cmd == "state") {
        std::ostringstream os;
        os << "ok apps=" << apps_.size() << " dev-authed=" << dev_authed_
           << " sessions=" << sessions_.size() << " label=" << label_;
        // The applications whose user PIN (u) or administrator PIN (a) stands verified.
        os << " verified=";
        // User verified in application 1 and both PINs in application 2 print as 1u,2ua, with a
        // comma behind each entry.
        for (const Application &a : apps_)
            if (a.user_ok || a.admin_ok)
                os << a.id << (a.user_ok ? "u" : "") << (a.admin_ok ? "a" : "") << ",";
        return os.str();
    }
    return "err unknown gm control " + cmd;
}

// file app=N name=F [size=N] [read=HEX] [write=HEX] [delete=1]
std::string GmCos::ControlFile(std::map<std::string, std::string> &w)
{
    Application *app = AppByName(w["app"]);
    const std::string name = w["name"];
    if (!app || name.empty() || name.size() > 32)
        return "err file app= name=";
    if (w.count("delete"))
        return app->files.erase(name) ? "ok" : "err no file";
    FileEntry f;
    // Without size= the text is empty and converts to 0, which gives an empty file. Storing under
    // an existing name replaces the file with its contents, and no access rights are asked.
    f.data.assign(std::strtoul(w["size"].c_str(), nullptr, 10), 0);
    if (w.count("read"))
        f.read_rights = uint32_t(std::strtoul(w["read"].c_str(), nullptr, 16));
    if (w.count("write"))
        f.write_rights = uint32_t(std::strtoul(w["write"].c_str(), nullptr, 16));
    app->files[name] = std::move(f);
    return "ok";
}

} // namespace simkey::gm

namespace simkey {
using GmCardOs = gm::GmCos;
// The alias gives the macro one plain identifier for a class that lives in the nested namespace.
SIMKEY_REGISTER_CARD_OS("gm", GmCardOs);
} // namespace simkey
