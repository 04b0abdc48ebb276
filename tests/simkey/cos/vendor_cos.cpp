// "vendor" card OS: framework, device commands, PINs and test controls.
#include "vendor_cos.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace simkey {
namespace vcos {
namespace {

// Acts as a smart card's command processor with its state held in memory. Each APDU is routed by
// class, instruction and, for one instruction, a leading tag byte to a handler that returns data
// with a status word. PIN proofs, PIN changes and key writes use up a challenge fetched earlier in
// the session. A command set to need confirmation returns an owed answer whose work runs once the
// button outcome is known, and a configured fault alters the answer last. A separate text
// interface lets tests change settings, PINs, files, confirmations and faults.
bool AllZero(const Bytes &b, size_t from)
{
    // A start at or past the end leaves nothing to look at and gives true, so the callers check
    // the length as well.
    for (size_t i = from; i < b.size(); ++i)
        if (b[i])
            return false;
    return true;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

std::string Hex4(uint16_t v)
{
    // Four hex digits and the terminator take five bytes, so nothing is cut; 0x3F prints as 003F.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

} // namespace

// The identity has to be stored before the reset runs, because FactoryReset derives the vendor ID,
// serial number and chip serial from it.
VendorCos::VendorCos(const KeyIdentity &id) : id_(id) { FactoryReset(); }

VendorCos::~VendorCos() = default;

// The order matters: ResetPins converts the default PINs with the chip serial, so the settings and
// the serial must be in place before it runs. PowerCycle comes last and ends the session that the
// old state belonged to.
void VendorCos::FactoryReset()
{
    s_ = Settings{};
    // A vendor ID of zero falls back to 0x2F3C, while a product ID of zero is kept as it is.
    s_.card_vid = id_.vid ? id_.vid : 0x2F3C;
    s_.card_pid = id_.pid;
    // The chip serial is the first 8 of the 32 SHA-256 bytes of the identity's serial, so one
    // identity gives the same chip serial after each reset, and with it the same converted default
    // PINs. It is taken from the identity even when the printed serial below falls back to the
    // built-in text.
    Bytes h = HashBy(EVP_sha256(), Bytes(id_.serial.begin(), id_.serial.end()));
    s_.chip_sn.assign(h.begin(), h.begin() + 8);
    s_.serial = id_.serial.empty() ? "SIMKEY0000000001" : id_.serial;
    if (s_.serial.size() > 32)
        s_.serial.resize(32);
    bool ok = true;
    s_.auth_key = HexToBytes("407269C2C00616003BC165B759A6D2B7", ok);
    s_.keywrite_const = HexToBytes("53696D4B65794B5731", ok); // "SimKeyKW1"
    // This is a copy: changing auth-key later through Control leaves the device key alone.
    s_.default_devkey = s_.auth_key;
    s_.protect_info = HexToBytes("00010010"
                                 "0000000000000000000000000000",
                                 ok);
    files_.clear();
    app_data_.clear();
    app_data_[0x868E] = Zeros(128);
    confirm_.clear();
    // After a reset this is the one command that waits for the button. MaybeConfirm runs a name
    // that is not in this map at once.
    confirm_["signex"] = Confirm{true, 0x908C};
    faults_.clear();
    written_keys_.clear();
    usage_.clear();
    lang_ = 0;
    charset_ = 0;
    card_param_ = 0;
    protect_data_.clear();
    ResetPins();
    Format();
    PowerCycle();
}

// Stored PINs keep the chip serial they were converted with. After a test sets chip-sn, the PINs
// must be set again or the card formatted before a host using the new serial can prove them.
Bytes VendorCos::ConvertPin(const std::string &pin) const
{
    // What the host's PIN conversion produces: SM3(PIN || chip serial) cut in
    // two halves, the second enciphered under the first with SM4.
    Bytes buf(pin.begin(), pin.end());
    buf.insert(buf.end(), s_.chip_sn.begin(), s_.chip_sn.end());
    Bytes h = HashBy(EVP_sm3(), buf);
    // SM3 gives 32 bytes, so each half is 16: one SM4 key and one SM4 block. The 16-byte result
    // also serves as the two-key triple DES key in Verify, ChangePin and Unblock.
    return Sm4Ecb(true, Bytes(h.begin(), h.begin() + 16), Bytes(h.begin() + 16, h.end()));
}

// References 1 and 2 start with the same user PIN and 3 with the administrator PIN, all converted;
// 4 holds the device key as raw bytes. Clearing the map ends any Pin reference a caller still
// holds, so entries must be looked up again afterwards.
void VendorCos::ResetPins()
{
    pins_.clear();
    uint8_t m = s_.pin_max;
    pins_[1] = Pin{ConvertPin(s_.default_user_pin), m, m, 0};
    pins_[2] = Pin{ConvertPin(s_.default_user_pin), m, m, 0};
    pins_[3] = Pin{ConvertPin(s_.default_admin_pin), m, m, 0};
    pins_[4] = Pin{s_.default_devkey, m, m, 0};
}

Bytes VendorCos::Atr() const { return MakeAtr({'S', 'i', 'm', 'K', 'e', 'y', 'V', 0x01}); }

// Ends the session but leaves files, PIN values, try counters and settings alone, so a blocked PIN
// is still blocked after a power cycle. State that must not outlive a session has to be cleared
// here.
void VendorCos::PowerCycle()
{
    challenge_.clear();
    selected_ = 0;
    has_selected_ = false;
    user_verified_ = admin_verified_ = dev_authenticated_ = ext_authenticated_ = false;
    pending_signature_.clear();
    has_pending_signature_ = false;
    sign_parts_ = SignParts{};
    md_.reset();
    cipher_.reset();
    mac_ = false;
    sm2dec_.stage = 0;
    sm2dec_.gathered.clear();
    sm2dec_.c3.reset();
    agree_ = Agree{};
    import_ = Import{};
    temp_key_.reset();
    shown_.clear();
}

// Alters a finished answer if a fault is set for the command's name. The kind of fault changes the
// data and the status word is replaced separately, so one fault can do both.
CardAnswer VendorCos::ApplyFault(const std::string &name, CardAnswer ans)
{
    auto it = faults_.find(name);
    if (it == faults_.end())
        return ans;
    // A copy is needed because the entry may be erased on the next line while its fields are still
    // used below.
    Fault f = it->second;
    // A positive count is used up by one per answer: count=2 alters two answers and then the fault
    // is gone. A count of zero skips the countdown and stays until it is cleared or replaced.
    if (f.count > 0 && --it->second.count == 0)
        faults_.erase(it);
    if (f.kind == "short") {
        // This fault only cuts; asking for more bytes than the answer has leaves it unchanged.
        if (ans.data.size() > f.n)
            ans.data.resize(f.n);
    } else if (f.kind == "pad") {
        ans.data.resize(ans.data.size() + f.n, 0xA5);
    } else if (f.kind == "len") {
        // A length field inside the answer that runs past its end.
        if (name == "serial" && ans.data.size() >= 2) {
            // The serial answer is the tag, one length byte and the text. The length now claims
            // 255 bytes while at most 32 follow.
            ans.data[1] = 0xFF;
        } else if ((name == "devsig" || name == "genkey" || name.rfind("agree", 0) == 0) &&
                   ans.data.size() >= 3) {
            // In these answers the length takes two bytes after the first one, so both are raised
            // and it claims 65535.
            ans.data[1] = 0xFF;
            ans.data[2] = 0xFF;
        } else if (!ans.data.empty()) {
            // Answers of other commands lose their last byte instead, so whatever length they
            // state no longer matches.
            ans.data.pop_back();
        }
    } else if (f.kind == "data") {
        ans.data = f.data;
    }
    // Zero means that the status word stays as the command produced it.
    if (f.sw)
        ans.sw = f.sw;
    return ans;
}

// Runs the command now, or holds it back in an owed answer when confirmation is on for its name.
// The held work runs only on Pressed, so a refusal or an expiry changes nothing on the card.
// Whatever run needs must be captured by value, since the original command may be gone by then.
CardResult VendorCos::MaybeConfirm(const std::string &name, std::function<CardAnswer()> run)
{
    auto it = confirm_.find(name);
    if (it == confirm_.end() || !it->second.on)
        return run();
    CardResult r;
    OwedAnswer owed;
    owed.interim_sw = it->second.interim;
    owed.resolve = [run](ButtonOutcome o) -> CardAnswer {
        switch (o) {
        case ButtonOutcome::Pressed:
            return run();
        case ButtonOutcome::Refused:
            return Sw(0x6FF8);
        default:
            return Sw(0x6FF9);
        }
    };
    // The copy of the resolver has to be taken before owed is moved into the result below.
    if (it->second.second) {
        owed.then = std::make_shared<OwedAnswer>();
        owed.then->interim_sw = it->second.second;
        owed.then->resolve = owed.resolve;
    }
    r.owed = std::move(owed);
    return r;
}

CardResult VendorCos::Process(const Apdu &a, const Bytes &raw, const CommandContext &cc)
{
    Ctx c{a, raw, cc, ""};
    CardResult r = Dispatch(c);
    // Dispatch or a handler it calls fills in the name. Without one there is no fault to look up,
    // as with an unknown instruction.
    if (c.name.empty())
        return r;
    if (!r.owed)
        return ApplyFault(c.name, std::move(r.answer));
    // The fault is applied when the owed answer resolves, so its count is used up then and not
    // when the command arrives. Refused and expired outcomes pass through it too. The lambda keeps
    // a pointer to this card, which must outlive the owed answer.
    auto inner = std::move(r.owed->resolve);
    std::string name = c.name;
    r.owed->resolve = [this, inner, name](ButtonOutcome o) { return ApplyFault(name, inner(o)); };
    return r;
}

// The name is set before the handler runs, so that a fault can also replace the handler's error
// answers. Commands that may wait for the button are wrapped in a lambda and passed to
// MaybeConfirm.
CardResult VendorCos::Dispatch(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.cla == 0x00) {
        switch (a.ins) {
        case 0x84:
            c.name = "challenge";
            return Challenge(c);
        case 0x82:
            c.name = "devauth";
            return Verify(c);
        case 0xA4:
        case 0x44:
        case 0xDC:
            return FileCommand(c);
        default:
            return Sw(0x6D00);
        }
    }
    if (a.cla == 0x84) {
        if (a.ins == 0xD4) {
            c.name = "keywrite";
            // Capturing a by value copies the whole command, although a is a reference here. The
            // lambda also owns the raw bytes and the context, and it builds a fresh Ctx from them
            // when it runs.
            auto run = [this, a, raw = c.raw, cc = c.cc]() {
                Ctx inner{a, raw, cc, "keywrite"};
                return WriteKey(inner);
            };
            return MaybeConfirm("keywrite", run);
        }
        if (a.ins == 0x12) {
            c.name = "change-devkey";
            return ChangeDevKey(c);
        }
        return Sw(0x6D00);
    }
    if (a.cla != 0x80)
        return Sw(0x6E00);
    switch (a.ins) {
    case 0x33:
        return Vendor33(c);
    case 0x36:
        c.name = "lang";
        return Language(c);
    case 0xFB:
        c.name = "devsig";
        return DevSignature(c);
    case 0x82: {
        c.name = "verify";
        // With confirmation on, no check in Verify runs before the press. A refused or expired
        // button therefore costs no try and leaves the challenge unused.
        auto run = [this, a, raw = c.raw, cc = c.cc]() {
            Ctx inner{a, raw, cc, "verify"};
            return Verify(inner);
        };
        return MaybeConfirm("verify", run);
    }
    case 0x24: {
        c.name = "change";
        auto run = [this, a, raw = c.raw, cc = c.cc]() {
            Ctx inner{a, raw, cc, "change"};
            return ChangePin(inner);
        };
        return MaybeConfirm("change", run);
    }
    case 0x12:
        c.name = "change-devkey";
        return ChangeDevKey(c);
    case 0x2C: {
        c.name = "unblock";
        auto run = [this, a, raw = c.raw, cc = c.cc]() {
            Ctx inner{a, raw, cc, "unblock"};
            return Unblock(inner);
        };
        return MaybeConfirm("unblock", run);
    }
    case 0xB0:
    case 0xD6:
    case 0xE0:
    case 0x0E:
    case 0x30:
        return FileCommand(c);
    case 0x46:
        c.name = "genkey";
        return KeyGen(c);
    case 0x37:
        return KeyMisc(c);
    case 0xFA:
        c.name = "import";
        return ImportEnvelope(c);
    case 0x47:
        c.name = "attest";
        return Attestation(c);
    case 0x39:
        c.name = "delete-objects";
        return DeleteObjects(c);
    case 0x38:
        return Sign(c);
    case 0x8A:
        c.name = "decrypt";
        return RsaDecrypt(c);
    case 0x34:
        c.name = "sm2dec";
        return Sm2DecryptPart(c);
    case 0xCC:
        // One instruction serves two families: P1 06 to 08 are hash steps and other P1 values go
        // to the symmetric cipher commands.
        if (c.a.p1 >= 0x06 && c.a.p1 <= 0x08) {
            c.name = "hash";
            return HashCmd(c);
        }
        c.name = "symm";
        return SymmCmd(c);
    case 0x83:
    case 0x85:
    case 0x87:
        c.name = a.ins == 0x83 ? "agree-data" : a.ins == 0x85 ? "agree-data-key" : "agree-key";
        return Agreement(c);
    default:
        return Sw(0x6D00);
    }
}

// 80 33 00 00 Lc tag L data: the vendor's own commands.
CardResult VendorCos::Vendor33(Ctx &c)
{
    const Bytes &d = c.a.data;
    if (c.a.p1 != 0 || c.a.p2 != 0)
        return Sw(0x6A86);
    // L counts the bytes after the tag and L itself, so 86 08 with eight bytes makes 10 in all.
    // With this checked once, the cases below need only look at the total size.
    if (d.size() < 2 || d[1] != d.size() - 2)
        return Sw(0x6700);
    uint8_t tag = d[0];
    switch (tag) {
    case 0xFA: { // the key's device certificate for an attestation
        c.name = "devcert";
        if (d.size() != 3 || d[2] > 1)
            return Sw(0x6700);
        return CardAnswer{DeviceCertificate(d[2] == 1), 0x9000};
    }
    case 0xBD: { // card-OS version
        c.name = "version";
        if (d.size() != 4)
            return Sw(0x6700);
        return CardAnswer{{0xBD, 0x02, uint8_t(s_.version >> 8), uint8_t(s_.version)}, 0x9000};
    }
    case 0xBB: { // device parameters
        c.name = "params";
        // The request carries as many zero bytes as the answer has value bytes. Version 516 takes
        // 10, which is 12 bytes with tag and length; version 517 takes 11, for one more parameter
        // at the end.
        size_t l = s_.version > 516 ? 11 : 10;
        if (d.size() != l + 2 || !AllZero(d, 2))
            return Sw(0x6700);
        Bytes ans{0xBB, uint8_t(l)};
        Put16(ans, s_.max_read);
        Put16(ans, s_.max_write);
        ans.push_back(s_.param_byte6);
        Bytes v = s_.cos_version;
        // Padding or cutting the copy to three bytes keeps the fields after it in place, whatever
        // length a test gave cos-version.
        v.resize(3, 0);
        ans.insert(ans.end(), v.begin(), v.end());
        ans.push_back(s_.cos_flags);
        // Three settings share one byte: with sm2_c1c3c2 and usage_word on and envelope off it is
        // 01 | 00 | 80 = 81.
        ans.push_back(
            uint8_t((s_.sm2_c1c3c2 ? 1 : 0) | (s_.envelope ? 2 : 0) | (s_.usage_word ? 0x80 : 0)));
        if (l == 11)
            ans.push_back(s_.cos_param);
        return CardAnswer{ans, 0x9000};
    }
    case 0xB3: { // second parameter block
        c.name = "params2";
        if (d.size() != 10 || !AllZero(d, 2))
            return Sw(0x6700);
        Bytes ans{0xB3, 0x08};
        // Both 32-bit values go out as their upper half and then their lower half, which makes up
        // the 8 bytes announced.
        Put16(ans, s_.cos_value >> 16);
        Put16(ans, s_.cos_value);
        Put16(ans, s_.cos_space >> 16);
        Put16(ans, s_.cos_space);
        return CardAnswer{ans, 0x9000};
    }
    case 0xB6: { // chip information
        c.name = "chip";
        if (!AllZero(d, 2))
            return Sw(0x6700);
        // The size of the request picks the form: 28 value bytes make 30 and 20 make 22. Other
        // sizes are refused.
        bool long_form = d.size() == 30, short_form = d.size() == 22;
        if (!long_form && !short_form)
            return Sw(0x6700);
        // The long form exists from version 512 on, and a test can switch it off. The short form
        // still works in both cases.
        if (long_form && (s_.version < 512 || s_.chip_long_refused))
            return Sw(0x6A80);
        Bytes ans{0xB6, d[1]};
        Put16(ans, s_.card_vid);
        Put16(ans, s_.card_pid);
        ans.insert(ans.end(), s_.chip_sn.begin(), s_.chip_sn.end());
        // Tag, length, the two IDs and the chip serial take 2 + 2 + 2 + 8 = 14 bytes. Zeros fill
        // the rest up to 22 or 30, to agree with the length byte copied from the request.
        ans.resize(d.size(), 0);
        return CardAnswer{ans, 0x9000};
    }
    case 0xD1: { // card serial number
        c.name = "serial";
        if (d.size() != 14 || !AllZero(d, 2))
            return Sw(0x6700);
        // The request has a fixed size of 12 zero bytes, but the answer states the serial's own
        // length, which may be up to 32.
        Bytes ans{0xD1, uint8_t(s_.serial.size())};
        ans.insert(ans.end(), s_.serial.begin(), s_.serial.end());
        return CardAnswer{ans, 0x9000};
    }
    case 0xE1: // card parameter
        c.name = "getparam";
        if (d.size() != 3 || d[2] != 0)
            return Sw(0x6700);
        if (!Secure(c))
            return Sw(0x6982);
        return CardAnswer{{0xE1, 0x01, card_param_}, 0x9000};
    case 0xE0: {
        c.name = "setparam";
        if (d.size() != 3)
            return Sw(0x6700);
        // This check comes before the confirmation, so a command refused here never waits for the
        // button.
        if (!Secure(c))
            return Sw(0x6982);
        uint8_t v = d[2];
        return MaybeConfirm("setparam", [this, v]() {
            card_param_ = v;
            return Sw(0x9000);
        });
    }
    case 0xD7: { // application data record
        c.name = "appdata";
        if (d.size() != 8 || d[4] || d[5])
            return Sw(0x6700);
        // The length asked for is an upper limit. The 128-byte record present after a reset gives
        // 64 bytes when 64 are asked for, and 128 when 256 are.
        uint16_t t = Get16(d, 2), len = Get16(d, 6);
        if (len > 256)
            return Sw(0x6700);
        auto it = app_data_.find(t);
        if (it == app_data_.end())
            return Sw(0x6A88);
        // The record as the card keeps it, never longer than asked for.
        Bytes ans = it->second;
        if (ans.size() > len)
            ans.resize(len);
        return CardAnswer{ans, 0x9000};
    }
    case 0xD5: // UI configuration word
        c.name = "uicfg";
        if (d.size() != 4 || d[2] || d[3])
            return Sw(0x6700);
        return CardAnswer{{0xD5, 0x02, uint8_t(s_.ui_word >> 8), uint8_t(s_.ui_word)}, 0x9000};
    case 0xD6: { // protection key information
        c.name = "protkey";
        if (d.size() != 26 || !AllZero(d, 2))
            return Sw(0x6700);
        Bytes ans{0xD6, uint8_t(s_.protect_info.size())};
        ans.insert(ans.end(), s_.protect_info.begin(), s_.protect_info.end());
        return CardAnswer{ans, 0x9000};
    }
    case 0xD2: { // protection key update
        c.name = "protkey-update";
        if (!Secure(c))
            return Sw(0x6982);
        // The tag and length are dropped, and the rest is copied because the store may happen only
        // after the button.
        Bytes data(d.begin() + 2, d.end());
        return MaybeConfirm("protkey-update", [this, data]() {
            protect_data_ = data;
            return Sw(0x9000);
        });
    }
    case 0xD4: { // time-out of signing with the text shown on the key
        c.name = "signtimeout";
        if (d.size() != 4)
            return Sw(0x6700);
        if (!Secure(c))
            return Sw(0x6982);
        uint16_t t = Get16(d, 2);
        return MaybeConfirm("signtimeout", [this, t]() {
            sign_timeout_ = t;
            return Sw(0x9000);
        });
    }
    case 0x88: { // format
        c.name = "format";
        if (!Secure(c))
            return Sw(0x6982);
        // 3E5D formats (optionally setting the user PIN), 3E5F formats
        // setting nothing, 3E5E is the issuer's preparation that precedes a
        // 3E5D and leaves the files as they are.
        if (d.size() < 4 || d[2] != 0x3E || d[3] < 0x5D || d[3] > 0x5F)
            return Sw(0x6A80);
        const uint8_t kind = d[3];
        if (kind != 0x5D && d.size() != 4)
            return Sw(0x6700);
        // The preparation step can wait for the button like the others, but its work is empty.
        if (kind == 0x5E)
            return MaybeConfirm("format", []() { return Sw(0x9000); });
        Bytes change;
        if (d.size() != 4) {
            // An optional PIN change follows the four fixed bytes as a two-byte length and a
            // complete command. A command of 25 bytes, 5 of header and 20 of data, makes 31 in
            // all.
            if (d.size() < 6 || Get16(d, 4) != d.size() - 6)
                return Sw(0x6700);
            change.assign(d.begin() + 6, d.end());
            Apdu inner;
            // The embedded command is checked before anything is erased, so a malformed one is
            // refused with the card still intact.
            if (!ParseApdu(change, inner) || inner.cla != 0x80 || inner.ins != 0x24 ||
                inner.p1 != 0 || inner.p2 != 1 || inner.data.size() != 20)
                return Sw(0x6A80);
        }
        CommandContext cc = c.cc;
        return MaybeConfirm("format", [this, change, cc]() {
            Bytes chal = challenge_;
            Format();
            ResetPins();
            if (change.empty())
                return Sw(0x9000);
            // The new user PIN arrives as a change from the initial one, under
            // the challenge the host fetched before the format.
            challenge_ = chal;
            Apdu inner;
            // The same bytes were parsed successfully before the confirmation, so the result is
            // not checked again.
            ParseApdu(change, inner);
            Ctx ic{inner, change, cc, "format"};
            // The reset has just put the initial user PIN back, so that is the old PIN the change
            // must be made from. If the change fails the answer is 6A80, but the format has
            // already happened and the initial PIN stays.
            CardAnswer r = ChangePin(ic);
            return r.sw == 0x9000 ? Sw(0x9000) : Sw(0x6A80);
        });
    }
    case 0xB9: { // PIN information
        // This has to be tested first: an ordinary request can also have six bytes, but its last
        // two are zero.
        if (d.size() == 6 && d[4] == 0x0A && d[5] == 0x01) {
            c.name = "pininfo-ex";
            return Sw(0x9000);
        }
        c.name = "pininfo";
        return PinInfo(d);
    }
    case 0x86: // external authentication
        c.name = "extauth";
        return ExternalAuth(d);
    default:
        return Sw(0x6A86);
    }
}

// Reports the try counters for one PIN. Reading them needs no challenge and uses up no try.
CardAnswer VendorCos::PinInfo(const Bytes &d)
{
    // The long form adds the PIN's flags and a zero byte. It applies from version 512 on, and on
    // older versions for two product IDs under vendor 2F3C.
    bool long_form = s_.version >= 512 ||
                     (s_.card_vid == 0x2F3C && (s_.card_pid == 0xD015 || s_.card_pid == 0xD016));
    size_t l = long_form ? 6 : 4;
    if (d.size() != l + 2)
        return Sw(0x6700);
    uint8_t t = d[2];
    // Tag 84 stands for the device key in slot 4 and needs 1A as its next byte; other values are
    // the slot number itself, followed by zero.
    int ref = t == 0x84 ? 4 : t;
    uint8_t follow = t == 0x84 ? 0x1A : 0x00;
    if (d[3] != follow || !AllZero(d, 4))
        return Sw(0x6A80);
    auto it = pins_.find(ref);
    if (it == pins_.end())
        return Sw(0x6A88);
    const Pin &p = it->second;
    // A blocked PIN is reported through the status word, not as an answer with a count of zero.
    if (p.left == 0)
        return Sw(0x6983);
    // Both counters share one byte: a maximum of 10 with 7 tries left gives A7. Neither may exceed
    // 15, which is why Control caps them there.
    Bytes ans{0xB9, uint8_t(l), t, 0, 0, uint8_t((p.max << 4) | (p.left & 0x0F))};
    if (long_form) {
        ans.push_back(p.flags);
        ans.push_back(0);
    }
    return CardAnswer{ans, 0x9000};
}

CardAnswer VendorCos::Challenge(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.p1 || a.p2 || !a.data.empty() || !a.has_le)
        return Sw(0x6700);
    if (a.le > 2048)
        return Sw(0x6700);
    // A new challenge replaces the previous one, and its length has to suit the command that
    // follows: at least 16 bytes for a PIN proof, at least 8 for a PIN change or unblock, exactly
    // 8 for external authentication and exactly 4 for a key write.
    challenge_ = crypto::Random(a.le);
    return CardAnswer{challenge_, 0x9000};
}

// Takes one try and puts what is left in the low digit: with 3 left the answer is 63C2. The last
// wrong try gives 63C0, and later attempts meet the 6983 check before they get here.
CardAnswer VendorCos::WrongPin(Pin &p)
{
    if (p.left > 0)
        --p.left;
    return Sw(static_cast<uint16_t>(0x63C0 | (p.left & 0x0F)));
}

// 80 82 00 ref 08 proof (3DES), 80 82 00 ref 20 proof (SM4), 00 82 00 04 Lc key.
CardAnswer VendorCos::Verify(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p1 != 0)
        return Sw(0x6A86);
    // The work goes on with a copy, since the stored challenge is dropped even when a later check
    // refuses the command. The host has to fetch a new one for each attempt.
    Bytes chal = challenge_;
    challenge_.clear(); // one proof per challenge
    if (a.cla == 0x00) {
        if (a.p2 != 4 || a.data.empty())
            return Sw(0x6A86);
        Pin &p = pins_[4];
        if (p.left == 0)
            return Sw(0x6983);
        // The device key itself is compared, length included, so this branch needs no challenge.
        if (a.data != p.value)
            return WrongPin(p);
        p.left = p.max;
        dev_authenticated_ = true;
        return Sw(0x9000);
    }
    int ref = a.p2;
    if (ref < 1 || ref > 3)
        return Sw(0x6A88);
    if (a.data.size() != 8 && a.data.size() != 0x20)
        return Sw(0x6700);
    // Both kinds of proof read the first 16 bytes of the challenge, so a shorter one cannot be
    // used.
    if (chal.size() < 16)
        return Sw(0x6985);
    // Slots 1 to 4 are filled by ResetPins, so the index finds an existing entry. Reference 2 has
    // its own try counter but sets neither of the verified flags below.
    Pin &p = pins_[ref];
    if (p.left == 0)
        return Sw(0x6983);
    bool ok;
    if (a.data.size() == 8) {
        // The PIN enciphers challenge bytes 8 to 15 followed by their complement, where 3C becomes
        // C3. The 16-byte result is a one-time key, and the proof is challenge bytes 0 to 7
        // enciphered under it.
        Bytes blk(chal.begin() + 8, chal.begin() + 16);
        for (int i = 0; i < 8; ++i)
            blk.push_back(static_cast<uint8_t>(~chal[8 + i]));
        Bytes k = Tdes2Ecb(true, p.value, blk);
        Bytes m = Tdes2Ecb(true, k, Bytes(chal.begin(), chal.begin() + 8));
        ok = m == a.data;
    } else {
        // This proof is deciphered, not recomputed: the first 16 of its 32 plain bytes must equal
        // the first 16 of the challenge.
        Bytes plain = Sm4Ecb(false, p.value, a.data);
        ok = plain.size() == 32 && std::equal(chal.begin(), chal.begin() + 16, plain.begin());
    }
    // A failed proof also ends what the PIN had opened.
    if (ref == 1)
        user_verified_ = ok;
    else if (ref == 3)
        admin_verified_ = ok;
    if (!ok)
        return WrongPin(p);
    // A correct proof gives back the full number of tries, so only wrong ones in a row lead to a
    // block.
    p.left = p.max;
    return Sw(0x9000);
}

// 80 24 00 ref 14 e MAC: the new PIN under a key made from the old one.
CardAnswer VendorCos::ChangePin(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    Bytes chal = challenge_;
    challenge_.clear();
    if (a.p1 != 0 || a.p2 < 1 || a.p2 > 3)
        return Sw(0x6A86);
    if (a.data.size() != 20)
        return Sw(0x6700);
    if (chal.size() < 8)
        return Sw(0x6985);
    Pin &p = pins_[a.p2];
    if (p.left == 0)
        return Sw(0x6983);
    // The old PIN enciphers the challenge's first 8 bytes followed by their complement, giving a
    // key for this change alone. The MAC and the new PIN both use it, so a matching MAC shows that
    // the sender knew the old PIN.
    Bytes c8(chal.begin(), chal.begin() + 8), dblk = c8;
    for (int i = 0; i < 8; ++i)
        dblk.push_back(static_cast<uint8_t>(~c8[i]));
    Bytes k = Tdes2Ecb(true, p.value, dblk);
    Bytes e(a.data.begin(), a.data.begin() + 16);
    Bytes mac = RetailMac(k, c8, e);
    // The data is 16 enciphered bytes and then the first 4 bytes of the MAC. A mismatch costs a
    // try like a wrong PIN and leaves the old value in place.
    if (!std::equal(mac.begin(), mac.begin() + 4, a.data.begin() + 16))
        return WrongPin(p);
    // What arrives is the new PIN already converted to its 16 bytes, so it is stored without
    // another ConvertPin.
    p.value = Tdes2Ecb(false, k, e);
    p.left = p.max;
    // Bit 0 marks a value replaced by a card command. ResetPins starts again from zero, and the
    // long form of PinInfo shows the flags.
    p.flags |= 1;
    return Sw(0x9000);
}

// 80 12 00 08 10 key, or 84 12 00 08 Lc key for other lengths.
CardAnswer VendorCos::ChangeDevKey(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    if (a.p1 != 0 || a.p2 != 0x08)
        return Sw(0x6A86);
    // Class 80 takes exactly 16 bytes and class 84 any other length above zero, so 16 bytes under
    // class 84 are refused too.
    if (a.data.empty() || (a.cla == 0x80) != (a.data.size() == 16))
        return Sw(0x6700);
    // The old device key must have been verified earlier in this session; PowerCycle takes that
    // right away.
    if (!dev_authenticated_)
        return Sw(0x6982);
    pins_[4].value = a.data;
    pins_[4].left = pins_[4].max;
    pins_[4].flags |= 1;
    return Sw(0x9000);
}

// 80 2C 83 81 14 e MAC: a new user PIN under the administrator PIN.
CardAnswer VendorCos::Unblock(Ctx &c)
{
    const Apdu &a = c.a;
    if (!Secure(c))
        return Sw(0x6982);
    Bytes chal = challenge_;
    challenge_.clear();
    if (a.p1 != 0x83 || a.p2 != 0x81)
        return Sw(0x6A86);
    if (a.data.size() != 20)
        return Sw(0x6700);
    if (chal.size() < 8)
        return Sw(0x6985);
    Pin &admin = pins_[3];
    if (admin.left == 0)
        return Sw(0x6983);
    // The administrator PIN's value is used directly as the key, both for the MAC and for the new
    // user PIN, without the derived key of ChangePin. A wrong MAC costs an administrator try.
    Bytes e(a.data.begin(), a.data.begin() + 16);
    Bytes mac = RetailMac(admin.value, Bytes(chal.begin(), chal.begin() + 8), e);
    if (!std::equal(mac.begin(), mac.begin() + 4, a.data.begin() + 16))
        return WrongPin(admin);
    admin.left = admin.max;
    // The user PIN's own counter is not looked at, because a blocked PIN is just what this command
    // has to reopen.
    Pin &user = pins_[1];
    user.value = Tdes2Ecb(false, admin.value, e);
    user.left = user.max;
    user.flags |= 1;
    return Sw(0x9000);
}

// 80 33 00 00 0A 86 08 E(challenge) under the default card-OS key.
CardAnswer VendorCos::ExternalAuth(const Bytes &d)
{
    Bytes chal = challenge_;
    challenge_.clear();
    if (d.size() != 10)
        return Sw(0x6700);
    // The challenge is enciphered as a single 8-byte block, so it must have exactly that length
    // and not merely reach it.
    if (chal.size() != 8)
        return Sw(0x6985);
    Bytes want = Tdes2Ecb(true, s_.auth_key, chal);
    if (!std::equal(want.begin(), want.end(), d.begin() + 2)) {
        // A failed attempt also withdraws an earlier success. There is no try counter here.
        ext_authenticated_ = false;
        return Sw(0x6300);
    }
    ext_authenticated_ = true;
    return Sw(0x9000);
}

// 84 D4 00 00 Lc E(block) MAC4 after a 4-byte challenge.
CardAnswer VendorCos::WriteKey(Ctx &c)
{
    const Apdu &a = c.a;
    Bytes chal = challenge_;
    challenge_.clear();
    if (a.p1 || a.p2)
        return Sw(0x6A86);
    // The smallest command has two 8-byte blocks, one of header and one of key, plus 4 MAC bytes.
    // Testing for 20 first keeps the subtraction from wrapping. The MAC covers a one-byte length,
    // so the extended form is refused.
    if (a.data.size() < 20 || (a.data.size() - 4) % 8 != 0 || a.extended)
        return Sw(0x6700);
    if (chal.size() != 4)
        return Sw(0x6985);
    Bytes iv = chal;
    // The four challenge bytes are filled up with zeros to the 8 bytes of a triple DES block and
    // start the MAC.
    iv.resize(8, 0);
    Bytes cipher(a.data.begin(), a.data.end() - 4);
    // The MAC covers the header, the length byte and the enciphered blocks. That length includes
    // the 4 MAC bytes themselves: 20 for the smallest command.
    Bytes macd{a.cla, a.ins, a.p1, a.p2, uint8_t(a.data.size())};
    macd.insert(macd.end(), cipher.begin(), cipher.end());
    Bytes md5 = HashBy(EVP_md5(), s_.keywrite_const);
    // The command does not say which key protects it, so both are tried and the one whose MAC
    // matches also deciphers the block. If neither matches the answer is 6988.
    for (int which = 0; which < 2; ++which) {
        const Bytes &key = which == 0 ? s_.auth_key : md5;
        Bytes mac = RetailMac(key, iv, macd);
        if (!std::equal(mac.begin(), mac.begin() + 4, a.data.end() - 4))
            continue;
        Bytes blk = Tdes2Ecb(false, key, cipher);
        size_t keylen = blk.size() - 8;
        uint8_t kid = blk[1], type = blk[2];
        bool default_key = kid == 0 && (type & 0x7F) == 0;
        // The first byte counts everything after it: a 16-byte key behind the 8-byte header makes
        // 24, so it must be 23. The third byte needs its top bit set. Number 0 with type 0 is
        // accepted only under auth_key, and other keys only under the one made from
        // keywrite_const.
        if (blk[0] != keylen + 7 || !(type & 0x80) || default_key != (which == 0))
            return Sw(0x6A80);
        // Number and type without its top bit form the index: 12 and 85 give 1205. A second write
        // to the same pair replaces the first.
        written_keys_[static_cast<uint16_t>(kid << 8 | (type & 0x7F))] =
            Bytes(blk.begin() + 8, blk.end());
        return Sw(0x9000);
    }
    return Sw(0x6988);
}

CardAnswer VendorCos::Language(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.p1 == 0x02 && (a.p2 == 0x01 || a.p2 == 0x02)) {
        if (a.data.size() != 1)
            return Sw(0x6700);
        // Only values from the configured list can be chosen; P2 02 means the language and 01 the
        // character set.
        const auto &list = a.p2 == 0x02 ? s_.langs : s_.charsets;
        if (std::find(list.begin(), list.end(), a.data[0]) == list.end())
            return Sw(0x6A80);
        (a.p2 == 0x02 ? lang_ : charset_) = a.data[0];
        return Sw(0x9000);
    }
    if (a.p1 == 0x03 && a.p2 >= 1 && a.p2 <= 3) {
        if (!a.data.empty() || !a.has_le || a.extended)
            return Sw(0x6700);
        // The character set comes first, although its P2 is the lower one and the language list is
        // tested first above.
        if (a.p2 == 3)
            return CardAnswer{{charset_, lang_}, 0x9000};
        const auto &list = a.p2 == 0x02 ? s_.langs : s_.charsets;
        return CardAnswer{Bytes(list.begin(), list.end()), 0x9000};
    }
    // Display font: 06 01 reads it, 06 00 writes one byte, 16 or 24 dots.
    if (a.p1 == 0x06 && a.p2 == 0x01) {
        if (!a.data.empty() || !a.has_le)
            return Sw(0x6700);
        return CardAnswer{{font_}, 0x9000};
    }
    if (a.p1 == 0x06 && a.p2 == 0x00) {
        if (a.data.size() != 1)
            return Sw(0x6700);
        if (a.data[0] != 16 && a.data[0] != 24)
            return Sw(0x6A80);
        font_ = a.data[0];
        return Sw(0x9000);
    }
    return Sw(0x6A86);
}

// ---------------------------------------------------------------------------
// Test controls: `simkeyctl cos serial=S <words>`.

namespace {

// Splits the words at their first equals sign, so a=b=c gives a the value b=c, and a word without
// one becomes a flag. When a key is repeated the last value counts.
struct Words {
    std::map<std::string, std::string> kv;
    std::vector<std::string> flags;
    explicit Words(const std::vector<std::string> &args, size_t from)
    {
        for (size_t i = from; i < args.size(); ++i) {
            auto eq = args[i].find('=');
            if (eq == std::string::npos)
                flags.push_back(args[i]);
            else
                kv[args[i].substr(0, eq)] = args[i].substr(eq + 1);
        }
    }
};

// Reads a whole number or throws. std::stoul stops quietly at the first character it cannot use,
// so the count of characters read is compared with the length to refuse input such as 12x.
unsigned long Num(const std::string &v, int base = 10)
{
    size_t used = 0;
    unsigned long n = std::stoul(v, &used, base);
    if (used != v.size())
        throw std::invalid_argument(v);
    return n;
}

Bytes HexArg(const std::string &v)
{
    bool ok = true;
    Bytes b = HexToBytes(v, ok);
    if (!ok)
        throw std::invalid_argument("bad hex " + v);
    return b;
}

// Turns 1,2 into two bytes and an empty text into an empty list. A trailing comma leaves an empty
// last part, which makes Num throw.
std::vector<uint8_t> ByteList(const std::string &v)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos <= v.size() && !v.empty()) {
        size_t comma = v.find(',', pos);
        std::string part =
            v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        out.push_back(static_cast<uint8_t>(Num(part)));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

} // namespace

// Runs one control command and answers with a line starting with ok or err. The helpers and the
// map's at() throw on bad or absent arguments, and the handler at the end turns that into an err
// line.
std::string VendorCos::Control(const std::vector<std::string> &args)
{
    if (args.empty())
        return "err cos command missing";
    const std::string &cmd = args[0];
    try {
        Words w(args, 1);
        if (cmd == "reset") {
            FactoryReset();
            return "ok";
        }
        if (cmd == "set") {
            // The map hands out settings in alphabetical order, not as typed. If one is refused,
            // those before it have already taken effect.
            for (const auto &[k, v] : w.kv) {
                if (k == "version") {
                    unsigned long n = Num(v);
                    if (n > 0xFFFF)
                        throw std::invalid_argument(v);
                    s_.version = static_cast<uint16_t>(n);
                } else if (k == "max-read") {
                    s_.max_read = static_cast<uint16_t>(Num(v));
                } else if (k == "max-write") {
                    s_.max_write = static_cast<uint16_t>(Num(v));
                } else if (k == "byte6") {
                    s_.param_byte6 = static_cast<uint8_t>(Num(v, 16));
                } else if (k == "cos-version") {
                    s_.cos_version = HexArg(v);
                } else if (k == "cos-flags") {
                    s_.cos_flags = static_cast<uint8_t>(Num(v, 16));
                } else if (k == "sm2-order") {
                    s_.sm2_c1c3c2 = Num(v) != 0;
                } else if (k == "envelope") {
                    s_.envelope = Num(v) != 0;
                } else if (k == "usage-word") {
                    s_.usage_word = Num(v) != 0;
                } else if (k == "cos-param") {
                    s_.cos_param = static_cast<uint8_t>(Num(v));
                } else if (k == "cos-value") {
                    s_.cos_value = static_cast<uint32_t>(Num(v, 16));
                } else if (k == "cos-space") {
                    s_.cos_space = static_cast<uint32_t>(Num(v, 16));
                } else if (k == "card-vid") {
                    s_.card_vid = static_cast<uint16_t>(Num(v, 16));
                } else if (k == "card-pid") {
                    s_.card_pid = static_cast<uint16_t>(Num(v, 16));
                } else if (k == "chip-sn") {
                    Bytes b = HexArg(v);
                    // The chip answer has a fixed layout with room for exactly 8 serial bytes.
                    if (b.size() != 8)
                        throw std::invalid_argument("chip-sn needs 8 bytes");
                    s_.chip_sn = b;
                } else if (k == "card-serial") {
                    if (v.empty() || v.size() > 32)
                        throw std::invalid_argument("card-serial of 1 to 32 characters");
                    s_.serial = v;
                } else if (k == "ui-word") {
                    s_.ui_word = static_cast<uint16_t>(Num(v, 16));
                } else if (k == "chip-long") {
                    s_.chip_long_refused = v == "refuse";
                } else if (k == "auth-key") {
                    Bytes b = HexArg(v);
                    if (b.size() != 16)
                        throw std::invalid_argument("auth-key needs 16 bytes");
                    s_.auth_key = b;
                } else if (k == "keywrite-const") {
                    Bytes b = HexArg(v);
                    if (b.size() != 9)
                        throw std::invalid_argument("keywrite-const needs 9 bytes");
                    s_.keywrite_const = b;
                } else if (k == "require-sm") {
                    s_.require_sm = Num(v) != 0;
                } else if (k == "require-pin") {
                    s_.require_pin = Num(v) != 0;
                } else if (k == "sign-empty") {
                    s_.sign_empty = Num(v) != 0;
                } else if (k == "layout") {
                    if (v != "card" && v != "host")
                        throw std::invalid_argument("layout=card|host");
                    s_.host_layout = v == "host";
                } else if (k == "langs") {
                    s_.langs = ByteList(v);
                } else if (k == "charsets") {
                    s_.charsets = ByteList(v);
                } else if (k == "lang") {
                    // Set directly, without the check against the list that the card command
                    // makes.
                    lang_ = static_cast<uint8_t>(Num(v));
                } else if (k == "charset") {
                    charset_ = static_cast<uint8_t>(Num(v));
                } else if (k == "param") {
                    card_param_ = static_cast<uint8_t>(Num(v, 16));
                } else if (k == "protect-info") {
                    s_.protect_info = HexArg(v);
                } else if (k == "default-user-pin") {
                    // The stored PINs change only when ResetPins runs, so a format must follow.
                    // The reset command would not do, as it first puts the built-in defaults back.
                    s_.default_user_pin = v;
                } else if (k == "default-admin-pin") {
                    s_.default_admin_pin = v;
                } else if (k == "default-devkey") {
                    s_.default_devkey = HexArg(v);
                    // Verify refuses empty data, so an empty device key could never be proved.
                    if (s_.default_devkey.empty())
                        throw std::invalid_argument("empty device key");
                } else {
                    return "err unknown setting " + k;
                }
            }
            return "ok";
        }
        if (cmd == "pin") {
            int ref = static_cast<int>(Num(w.kv.at("ref")));
            if (ref < 1 || ref > 4)
                return "err ref 1 to 4";
            Pin &p = pins_[ref];
            if (w.kv.count("pin"))
                p.value = ref == 4 ? Bytes(w.kv["pin"].begin(), w.kv["pin"].end())
                                   : ConvertPin(w.kv["pin"]);
            // Handled after pin=, so the raw value wins when both are given. It skips the
            // conversion, which is why it must already have the 16 bytes the ciphers need, except
            // for the device key.
            if (w.kv.count("raw")) {
                Bytes raw = HexArg(w.kv["raw"]);
                if (raw.empty() || (ref != 4 && raw.size() != 16))
                    return "err a converted PIN has 16 bytes";
                p.value = raw;
            }
            if (w.kv.count("max"))
                p.max = static_cast<uint8_t>(std::min<unsigned long>(15, Num(w.kv["max"])));
            if (w.kv.count("left"))
                p.left = static_cast<uint8_t>(std::min<unsigned long>(15, Num(w.kv["left"])));
            if (w.kv.count("flags"))
                p.flags = static_cast<uint8_t>(Num(w.kv["flags"], 16));
            char buf[96];
            std::snprintf(buf, sizeof buf, "ok ref=%d max=%u left=%u flags=%02X", ref, p.max,
                          p.left, p.flags);
            return buf;
        }
        if (cmd == "pins") {
            std::string out = "ok";
            for (const auto &[ref, p] : pins_) {
                char buf[64];
                // Tries left come before the maximum here, the reverse of what the pin command
                // prints: 3 of 10 shows as 3/10.
                std::snprintf(buf, sizeof buf, " %d:%u/%u/%02X", ref, p.left, p.max, p.flags);
                out += buf;
            }
            return out;
        }
        if (cmd == "appdata") {
            uint16_t tag = static_cast<uint16_t>(Num(w.kv.at("tag"), 16));
            if (std::find(w.flags.begin(), w.flags.end(), "absent") != w.flags.end())
                app_data_.erase(tag);
            else
                app_data_[tag] = HexArg(w.kv.at("hex"));
            return "ok";
        }
        if (cmd == "confirm") {
            for (const auto &[k, v] : w.kv) {
                // Seven is the length of the suffix, which must end the key: verify-second sets
                // the second interim status of verify. The map sorts verify before verify-second,
                // so the plain setting, which replaces the whole entry, comes first and does not
                // wipe the second one.
                const size_t dash = k.rfind("-second");
                if (dash != std::string::npos && dash + 7 == k.size()) {
                    confirm_[k.substr(0, dash)].second = static_cast<uint16_t>(Num(v, 16));
                    continue;
                }
                // With none the command runs at once, busy waits with an interim status of zero,
                // and any other value is that status in hex.
                if (v == "none")
                    confirm_[k] = Confirm{false, 0};
                else if (v == "busy")
                    confirm_[k] = Confirm{true, 0};
                else
                    confirm_[k] = Confirm{true, static_cast<uint16_t>(Num(v, 16))};
            }
            return "ok";
        }
        if (cmd == "fault") {
            if (std::find(w.flags.begin(), w.flags.end(), "clear") != w.flags.end()) {
                faults_.clear();
                return "ok";
            }
            Fault f;
            std::string name = w.kv.at("cmd");
            f.count = w.kv.count("count") ? static_cast<int>(Num(w.kv["count"])) : 1;
            // The first kind found in this order wins when several are given, but sw= can be
            // joined to any of them or stand alone.
            if (w.kv.count("short")) {
                f.kind = "short";
                f.n = Num(w.kv["short"]);
            } else if (w.kv.count("pad")) {
                f.kind = "pad";
                f.n = Num(w.kv["pad"]);
            } else if (w.kv.count("data")) {
                f.kind = "data";
                // A single dash stands for an answer without data.
                f.data = w.kv["data"] == "-" ? Bytes{} : HexArg(w.kv["data"]);
            } else if (std::find(w.flags.begin(), w.flags.end(), "len") != w.flags.end()) {
                f.kind = "len";
            }
            if (w.kv.count("sw"))
                f.sw = static_cast<uint16_t>(Num(w.kv["sw"], 16));
            if (f.kind.empty() && !f.sw)
                return "err fault needs short=, pad=, data=, len or sw=";
            faults_[name] = f;
            return "ok";
        }
        if (cmd == "format") {
            Format();
            ResetPins();
            return "ok";
        }
        if (cmd == "erase") {
            files_.clear();
            return "ok";
        }
        if (cmd == "file") {
            uint16_t fid = static_cast<uint16_t>(Num(w.kv.at("fid"), 16));
            CardFile *f = Find(fid);
            if (!f) {
                size_t size = w.kv.count("size") ? Num(w.kv["size"]) : 0;
                uint8_t kind = w.kv.count("kind") ? static_cast<uint8_t>(Num(w.kv["kind"], 16)) : 0;
                CreateFile(fid, kind, size, 0, 0, 0);
                // The pointer was null, so the file just created has to be looked up. The kind and
                // size words count only for a new file.
                f = Find(fid);
            }
            if (w.kv.count("hex")) {
                Bytes b = HexArg(w.kv["hex"]);
                size_t off = w.kv.count("offset") ? Num(w.kv["offset"]) : 0;
                // Writing past the end makes the file grow: 4 bytes at offset 8 in a file of 10
                // make it 12. A gap before the offset is filled with zeros.
                if (off + b.size() > f->data.size())
                    f->data.resize(off + b.size());
                std::copy(b.begin(), b.end(), f->data.begin() + static_cast<long>(off));
            }
            return "ok size=" + std::to_string(f->data.size());
        }
        if (cmd == "files") {
            std::string out = "ok";
            for (const auto &[id, f] : files_)
                out += " " + Hex4(id) + ":" + std::to_string(f.kind) + ":" +
                       std::to_string(f.data.size());
            return out;
        }
        if (cmd == "shown")
            return "ok " + BytesToHex(shown_);
        if (cmd == "read") {
            uint16_t fid = static_cast<uint16_t>(Num(w.kv.at("fid"), 16));
            CardFile *f = Find(fid);
            if (!f)
                return "err no file";
            if (f->kind == 7)
                return "err private key file";
            size_t off = w.kv.count("offset") ? Num(w.kv["offset"]) : 0;
            size_t n = w.kv.count("length") ? Num(w.kv["length"]) : f->data.size();
            // Testing the offset first keeps the subtraction from wrapping, and not adding the two
            // avoids an overflow. With 100 bytes and offset 90, a length of 20 is more than the 10
            // left and is refused.
            if (off > f->data.size() || n > f->data.size() - off)
                return "err outside the file";
            return "ok " + BytesToHex(Bytes(f->data.begin() + static_cast<long>(off),
                                            f->data.begin() + static_cast<long>(off + n)));
        }
        if (cmd == "state") {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "ok version=%u user=%d admin=%d dev=%d ext=%d lang=%u charset=%u "
                          "param=%02X agreed=%zu keys=%zu sign-timeout=%u",
                          s_.version, user_verified_, admin_verified_, dev_authenticated_,
                          ext_authenticated_, lang_, charset_, card_param_, agreed_key_.size(),
                          written_keys_.size(), sign_timeout_);
            return buf;
        }
        if (cmd == "written-key") {
            // Builds the same index as WriteKey, so the type must be given without its top bit:
            // id=12 type=05 finds the key written as 12 and 85.
            uint16_t k =
                static_cast<uint16_t>(Num(w.kv.at("id"), 16) << 8 | Num(w.kv.at("type"), 16));
            auto it = written_keys_.find(k);
            return it == written_keys_.end() ? "err no key" : "ok " + BytesToHex(it->second);
        }
    } catch (const std::exception &e) {
        return std::string("err bad arguments: ") + e.what();
    }
    return "err unknown cos command " + cmd;
}

} // namespace vcos

namespace {
using VendorCardOs = vcos::VendorCos;
}
SIMKEY_REGISTER_CARD_OS("vendor", VendorCardOs);

} // namespace simkey
