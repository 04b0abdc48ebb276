/*
 * Runs a set of simulated USB keys behind two interfaces: text commands that create and steer
 * keys, and USB-style calls that list, open, claim and transfer. Text commands change a key's
 * settings and fault records, which later transfers act on. Each attachment gets a new instance
 * number, and the USB calls find a key by it through Plugged, so a number from before an unplug
 * leads to a no-device error. Claims are stored per instance and interface and go away with the
 * attachment. The generation counter rises on every plug and unplug, which lets List answer
 * briefly when nothing has changed.
 */
#include "bus.h"

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "wire.h"

namespace simkey {
namespace {

// Thrown by the parsers and by DoText for input they reject; Bus::Text turns its message into the
// "err" reply.
struct BadCommand : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The words after a command, held in two ways: sorted into pairs and flags for lookup by name, and
// in rest untouched for commands that pass them on.
struct Args {
    std::map<std::string, std::string> kv;
    std::vector<std::string> flags; // words without '='
    std::vector<std::string> rest;  // everything after the command, in order

    bool Has(const std::string &k) const { return kv.count(k) != 0; }
    std::string Get(const std::string &k, const std::string &def = "") const
    {
        auto it = kv.find(k);
        return it == kv.end() ? def : it->second;
    }
    bool Flag(const std::string &f) const
    {
        return std::find(flags.begin(), flags.end(), f) != flags.end();
    }
};

// Splits at the first '=', so a=b=c gives key a with value b=c. When a key is repeated the last
// value wins in kv, while rest keeps both words.
Args Parse(const std::vector<std::string> &words, size_t from)
{
    Args a;
    for (size_t i = from; i < words.size(); ++i) {
        a.rest.push_back(words[i]);
        size_t eq = words[i].find('=');
        if (eq == std::string::npos)
            a.flags.push_back(words[i]);
        else
            a.kv[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return a;
}

// The whole string has to be a number: strtoul stops at the first character it cannot use, and
// anything left there is rejected. The empty string is tested first because strtoul would read it
// as 0 with nothing left over.
unsigned long Number(const std::string &s, int base, const char *what)
{
    if (s.empty())
        throw BadCommand(std::string("missing ") + what);
    char *end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    if (*end != '\0')
        throw BadCommand(std::string("bad ") + what + " " + s);
    return v;
}

unsigned long Hex(const std::string &s, const char *what) { return Number(s, 16, what); }
// Base 0 lets the prefix choose the base: 16 and 0x10 are the same value, but 010 is 8.
unsigned long Int(const std::string &s, const char *what) { return Number(s, 0, what); }

// Spaces and colons are dropped before the length check, so 3B:00 gives two bytes. Text commands
// are split at whitespace, so there the colon is the separator that can be used.
Bytes HexBytes(const std::string &s)
{
    std::string h;
    for (char c : s)
        if (c != ' ' && c != ':')
            h += c;
    if (h.size() % 2)
        throw BadCommand("odd hex length");
    Bytes b;
    for (size_t i = 0; i < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(Hex(h.substr(i, 2), "hex")));
    return b;
}

// Takes a name or a negative number from -99 to -1. A word that is neither is read by strtol as 0,
// which falls in the rejected range, so success cannot be injected as an error.
int UsbError(const std::string &s)
{
    static const std::map<std::string, int> names = {
        {"timeout", LIBUSB_ERROR_TIMEOUT},   {"io", LIBUSB_ERROR_IO},
        {"pipe", LIBUSB_ERROR_PIPE},         {"no-device", LIBUSB_ERROR_NO_DEVICE},
        {"overflow", LIBUSB_ERROR_OVERFLOW}, {"access", LIBUSB_ERROR_ACCESS},
        {"busy", LIBUSB_ERROR_BUSY},         {"not-found", LIBUSB_ERROR_NOT_FOUND},
        {"other", LIBUSB_ERROR_OTHER},       {"interrupted", LIBUSB_ERROR_INTERRUPTED}};
    auto it = names.find(s);
    if (it != names.end())
        return it->second;
    long v = std::strtol(s.c_str(), nullptr, 0);
    if (v >= 0 || v < -99)
        throw BadCommand("bad libusb error " + s);
    return static_cast<int>(v);
}

Dir ParseDir(const std::string &s)
{
    if (s == "in")
        return Dir::In;
    if (s == "out")
        return Dir::Out;
    if (s == "any" || s.empty())
        return Dir::Any;
    throw BadCommand("bad dir " + s);
}

XferKind ParseKind(const std::string &s)
{
    if (s == "control")
        return XferKind::Control;
    if (s == "bulk")
        return XferKind::Bulk;
    if (s == "any" || s.empty())
        return XferKind::Any;
    throw BadCommand("bad kind " + s);
}

// Keeps the order given, and repeated names too. An empty item, as in hid,,ccid, is rejected as a
// bad interface, while a trailing comma adds nothing.
std::vector<IfaceKind> ParseIfaces(const std::string &s)
{
    std::vector<IfaceKind> out;
    std::stringstream ss(s);
    std::string w;
    while (std::getline(ss, w, ',')) {
        if (w == "hid")
            out.push_back(IfaceKind::Hid);
        else if (w == "ccid")
            out.push_back(IfaceKind::Ccid);
        else if (w == "ccid1")
            out.push_back(IfaceKind::CcidOneEndpoint);
        else if (w == "msc")
            out.push_back(IfaceKind::MassStorage);
        else if (w == "vendor")
            out.push_back(IfaceKind::Vendor);
        else
            throw BadCommand("bad interface " + w);
    }
    if (out.empty())
        throw BadCommand("no interfaces");
    return out;
}

std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> w;
    std::stringstream ss(line);
    std::string x;
    while (ss >> x)
        w.push_back(x);
    return w;
}

} // namespace

// Every reply starts with "ok" or "err". Standard exceptions end here, so a bad command becomes a
// reply and does not reach the caller.
std::string Bus::Text(const std::string &line)
{
    try {
        return DoText(Words(line));
    } catch (const std::exception &e) {
        return std::string("err ") + e.what();
    }
}

// Handles commands in three stages: those that need no key, then plug, which may create one, then
// those that act on one chosen key. A new command has to be placed after the key lookup if it uses
// key or s.
std::string Bus::DoText(const std::vector<std::string> &words)
{
    if (words.empty())
        throw BadCommand("empty command");
    const std::string &cmd = words[0];
    if (cmd == "ping")
        return "ok pong";
    if (cmd == "shutdown") {
        shutdown_ = true;
        return "ok";
    }
    // Unplugged keys are listed too, with plugged=0, because they stay known and can be plugged
    // again.
    if (cmd == "list") {
        std::string out = "ok";
        for (auto &k : keys_) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "\n%s vid=%04x pid=%04x plugged=%d bus=%u address=%u",
                          k->serial().c_str(), k->options().vid, k->options().pid,
                          k->plugged ? 1 : 0, k->options().bus, k->address);
            out += buf;
        }
        return out;
    }

    Args a = Parse(words, 1);
    if (cmd == "plug") {
        std::string serial = a.Get("serial");
        if (serial.empty())
            throw BadCommand("plug needs serial=");
        // Plugging a known serial reuses the existing key, so options such as pid or ifaces in the
        // command are not read. It also keeps serials unique, which the lookup further down relies
        // on.
        for (auto &k : keys_) {
            if (k->serial() != serial)
                continue;
            // A known key comes back with its card; a new address marks the new attachment.
            if (k->plugged)
                throw BadCommand("key " + serial + " is plugged already");
            Plug(*k);
            return "ok " + k->Status();
        }
        KeyOptions o;
        o.serial = serial;
        // The pid is required for a new key: a missing one reaches Hex as an empty string and is
        // refused. Options that are left out keep the KeyOptions defaults, unless a default is
        // given here.
        o.pid = static_cast<uint16_t>(Hex(a.Get("pid"), "pid"));
        if (a.Has("vid"))
            o.vid = static_cast<uint16_t>(Hex(a.Get("vid"), "vid"));
        if (a.Has("ifaces"))
            o.ifaces = ParseIfaces(a.Get("ifaces"));
        std::string frame = a.Get("frame", "auto");
        o.frame = frame == "vendor" ? FrameChoice::Vendor
                  : frame == "gm"   ? FrameChoice::Gm
                                    : FrameChoice::Auto;
        // An unknown word has become Auto above, so it has to be caught here before the key is
        // made.
        if (frame != "auto" && frame != "vendor" && frame != "gm")
            throw BadCommand("bad frame " + frame);
        o.cos = a.Get("cos", "test");
        o.bus = static_cast<uint8_t>(Int(a.Get("bus", "1"), "bus"));
        if (o.bus == 0)
            throw BadCommand("bus numbers start at 1");
        if (a.Has("atr"))
            o.atr = HexBytes(a.Get("atr"));
        if (a.Has("product"))
            o.product = a.Get("product");
        if (a.Flag("bad-descriptor"))
            o.flags |= kDevBadDescriptor;
        if (a.Flag("bad-config"))
            o.flags |= kDevBadConfig;
        // A USB string descriptor has a one-byte length and takes two bytes per character after a
        // two-byte header: 126 characters need 254 bytes, 127 would need 256.
        if (serial.size() > 126 || o.product.size() > 126)
            throw BadCommand("text too long");
        // The key is added after all options have been parsed, so a rejected command leaves the
        // list of keys as it was.
        keys_.push_back(std::make_unique<SimKey>(o));
        Plug(*keys_.back());
        return "ok " + keys_.back()->Status();
    }

    // Everything else addresses one key: serial=, or the only key there is.
    SimKey *key = nullptr;
    if (a.Has("serial")) {
        for (auto &k : keys_)
            if (k->serial() == a.Get("serial"))
                key = k.get();
        if (!key)
            throw BadCommand("no key " + a.Get("serial"));
    } else if (keys_.size() == 1) {
        key = keys_[0].get();
    } else {
        throw BadCommand(cmd + " needs serial=");
    }

    if (cmd == "unplug") {
        if (!key->plugged)
            throw BadCommand("key " + key->serial() + " is not plugged");
        // The key stays in keys_ with its card, which is what lets a later plug with the same
        // serial bring it back.
        Unplug(*key);
        return "ok";
    }
    if (cmd == "status")
        return "ok " + key->Status();
    // Reading the trace also empties it, so two trace commands around an operation show just what
    // that operation sent.
    if (cmd == "trace")
        return "ok " + key->layer().TakeTrace();
    if (cmd == "press" || cmd == "refuse" || cmd == "expire") {
        ButtonOutcome o = cmd == "press"    ? ButtonOutcome::Pressed
                          : cmd == "refuse" ? ButtonOutcome::Refused
                                            : ButtonOutcome::Expired;
        // "owed" means an answer was waiting for the button; "armed" means the outcome is kept for
        // the next answer that will wait.
        return key->layer().Button(o) ? "ok owed" : "ok armed";
    }
    KeySettings &s = key->settings;
    if (cmd == "button") {
        if (a.Has("mode")) {
            std::string m = a.Get("mode");
            if (m == "manual")
                s.button_mode = ButtonMode::Manual;
            else if (m == "press")
                s.button_mode = ButtonMode::Press;
            else if (m == "refuse")
                s.button_mode = ButtonMode::Refuse;
            else if (m == "expire")
                s.button_mode = ButtonMode::Expire;
            else
                throw BadCommand("bad mode " + m);
        }
        // Both values can be set without a mode. 0 switches the automatic press or the timeout
        // off, and the timeout is in milliseconds.
        if (a.Has("after-polls"))
            s.press_after_polls = static_cast<uint32_t>(Int(a.Get("after-polls"), "after-polls"));
        if (a.Has("timeout"))
            s.button_timeout_ms = static_cast<uint32_t>(Int(a.Get("timeout"), "timeout"));
        return "ok";
    }
    if (cmd == "config") {
        // The pairs come from a map, so they are applied in alphabetical order and not as typed.
        // Those applied before an unknown name stay in effect although the reply is an error.
        for (auto &[k, v] : a.kv) {
            if (k == "serial")
                continue;
            if (k == "busy-kind")
                s.busy_kind = static_cast<uint8_t>(Int(v, k.c_str()));
            else if (k == "busy-value")
                s.busy_value = static_cast<uint8_t>(Int(v, k.c_str()));
            else if (k == "data-ready")
                s.data_ready = Int(v, k.c_str()) != 0;
            else if (k == "gm-busy") {
                if (v != "c3" && v != "c4")
                    throw BadCommand("bad gm-busy " + v);
                s.gm_busy_c4 = v == "c4";
            } else if (k == "ccid-busy-delay")
                s.ccid_busy_delay_ms = static_cast<uint32_t>(Int(v, k.c_str()));
            else if (k == "ccid-chunk")
                s.ccid_chunk = static_cast<uint32_t>(Int(v, k.c_str()));
            else if (k == "max-sessions")
                s.max_sessions = static_cast<uint32_t>(Int(v, k.c_str()));
            else if (k == "unknown-session-sw")
                s.unknown_session_sw = static_cast<uint16_t>(Hex(v, k.c_str()));
            else if (k == "maker-rsa") {
                s.maker_rsa_bits = static_cast<int>(Int(v, k.c_str()));
                if (s.maker_rsa_bits != 1024 && s.maker_rsa_bits != 2048)
                    throw BadCommand("maker-rsa is 1024 or 2048");
            } else
                throw BadCommand("unknown setting " + k);
        }
        return "ok";
    }
    if (cmd == "fault") {
        if (a.flags.empty())
            throw BadCommand("fault needs a kind");
        // The kind is the first word without '=', so serial= may stand before or after it.
        const std::string &kind = a.flags[0];
        if (kind == "clear") {
            key->xfer_fault = XferFault{};
            key->unplug_fault = UnplugFault{};
            key->open_fault = OpenFault{};
            key->dead_claim_fault = DeadClaimFault{};
            // Resetting the fault affects clients that leave later; claims already left behind by
            // dead clients have to be removed separately.
            DropDeadClaims(key->instance);
            // Values that are not faults in themselves, such as split_chunk and
            // unknown_session_sw, are left as they are.
            s.sm_refuse_count = 0;
            s.negotiation_fault = NegotiationFault::None;
            s.split = SplitMode::None;
            s.split_count = 0;
            s.answer_fault = AnswerFault::None;
            return "ok";
        }
        if (kind == "xfer") {
            // Built in a local and stored once complete, so a bad word leaves the earlier fault in
            // place, and a good command replaces it entirely instead of merging with it.
            XferFault f;
            f.on = true;
            if (a.Has("error"))
                f.error = UsbError(a.Get("error"));
            f.dir = ParseDir(a.Get("dir"));
            f.kind = ParseKind(a.Get("kind"));
            f.count = static_cast<int>(Int(a.Get("count", "1"), "count"));
            f.skip = static_cast<int>(Int(a.Get("skip", "0"), "skip"));
            f.delay_ms = static_cast<uint32_t>(Int(a.Get("delay", "0"), "delay"));
            key->xfer_fault = f;
            return "ok";
        }
        if (kind == "open") {
            OpenFault f;
            if (a.Has("error"))
                f.error = UsbError(a.Get("error"));
            long count = static_cast<long>(Int(a.Get("count", "0"), "count"));
            // count=3 is stored as 3, while 0 or no count at all is stored as -1.
            f.count = count == 0 ? -1 : static_cast<int>(count);
            key->open_fault = f;
            return "ok";
        }
        // Takes effect when a client goes away while holding a claim on this key: ClientGone then
        // keeps the claim, and count says how many claims by others are refused before it is
        // freed. 0 keeps it until the fault is cleared or the key is unplugged.
        if (kind == "dead-claim") {
            DeadClaimFault f;
            f.on = true;
            f.count = static_cast<int>(Int(a.Get("count", "1"), "count"));
            key->dead_claim_fault = f;
            return "ok";
        }
        if (kind == "unplug") {
            UnplugFault f;
            f.on = true;
            f.dir = ParseDir(a.Get("dir"));
            f.kind = ParseKind(a.Get("kind"));
            f.skip = static_cast<int>(Int(a.Get("skip", "0"), "skip"));
            key->unplug_fault = f;
            return "ok";
        }
        if (kind == "answer") {
            // Each test adds 0 or 1, so the sum is 1 exactly when one effect is named. Two at once
            // would leave it unclear which one to apply.
            int effects = a.Has("cut") + a.Has("sw") + a.Flag("unplug");
            if (effects != 1)
                throw BadCommand("answer needs one of cut=, sw=, unplug");
            if (a.Has("cut")) {
                s.answer_fault = AnswerFault::Cut;
                s.answer_cut = static_cast<size_t>(Int(a.Get("cut"), "cut"));
            } else if (a.Has("sw")) {
                s.answer_fault = AnswerFault::Sw;
                s.answer_sw = static_cast<uint16_t>(Hex(a.Get("sw"), "sw"));
            } else {
                s.answer_fault = AnswerFault::Unplug;
            }
            s.answer_skip = static_cast<int>(Int(a.Get("skip", "0"), "skip"));
            // For cut and sw a count of 0 keeps the fault on for every answer after the skipped
            // ones. Unplug happens once regardless.
            s.answer_count = static_cast<int>(Int(a.Get("count", "1"), "count"));
            return "ok";
        }
        if (kind == "lose-session") {
            key->LoseSessions();
            // The status word replaces the unknown-session-sw setting and stays in force after
            // this command.
            if (a.Has("sw"))
                s.unknown_session_sw = static_cast<uint16_t>(Hex(a.Get("sw"), "sw"));
            return "ok";
        }
        if (kind == "sm-refuse") {
            // There is no default status: without sw= the command is refused before the count is
            // touched.
            s.sm_refuse_sw = static_cast<uint16_t>(Hex(a.Get("sw"), "sw"));
            s.sm_refuse_count = static_cast<int>(Int(a.Get("count", "1"), "count"));
            return "ok";
        }
        if (kind == "split") {
            std::string m = a.Get("mode");
            if (m == "61")
                s.split = SplitMode::Get61;
            else if (m == "6aa6" || m == "6AA6")
                s.split = SplitMode::Fetch6AA6;
            else if (m == "none")
                s.split = SplitMode::None;
            else
                throw BadCommand("bad split mode " + m);
            s.split_chunk = static_cast<uint32_t>(Int(a.Get("chunk", "64"), "chunk"));
            if (s.split_chunk == 0)
                throw BadCommand("chunk must be at least 1");
            // 0 means no limit. With a count of 2, two requested splits are made and then the mode
            // goes back to none.
            s.split_count = static_cast<int>(Int(a.Get("count", "0"), "count"));
            std::string fd = a.Get("first-data", "auto");
            // -1 leaves the choice to the transport, and Finish then puts data in the first answer
            // just for vendor HID. 0 forces it off and any other number on.
            s.split_first_data = fd == "auto" ? -1 : static_cast<int>(Int(fd, "first-data"));
            return "ok";
        }
        if (kind == "negotiation") {
            std::string m = a.Get("mode");
            if (m == "bad-maker-sig")
                s.negotiation_fault = NegotiationFault::BadMakerSig;
            else if (m == "bad-card-sig")
                s.negotiation_fault = NegotiationFault::BadCardSig;
            else if (m == "card-sig-tail")
                s.negotiation_fault = NegotiationFault::CardSigTail;
            else if (m == "short")
                s.negotiation_fault = NegotiationFault::Short;
            else if (m == "long")
                s.negotiation_fault = NegotiationFault::Long;
            else
                throw BadCommand("bad negotiation fault " + m);
            s.negotiation_fault_count = static_cast<int>(Int(a.Get("count", "1"), "count"));
            return "ok";
        }
        throw BadCommand("unknown fault " + kind);
    }
    if (cmd == "cos") {
        std::vector<std::string> rest;
        // The words go to the card in the order typed, without serial=, which served to choose the
        // key.
        for (const std::string &w : a.rest)
            if (w.rfind("serial=", 0) != 0)
                rest.push_back(w);
        return key->cos().Control(rest);
    }
    throw BadCommand("unknown command " + cmd);
}

// Gives the key a fresh address and instance, resets it, and marks it plugged. The address counter
// moves on even when a key returns, so a replug normally shows a new address, as with a real
// device.
void Bus::Plug(SimKey &k)
{
    uint8_t &next = next_address_[k.options().bus];
    if (next == 0)
        next = 2; // address 1 belongs to the root hub
    for (int tries = 0; tries < 127; ++tries) {
        uint8_t candidate = next;
        // Addresses run from 2 to 127 and then start again at 2: after 126 comes 127, then 2. The
        // 127 tries are enough to see all 126 of them.
        next = static_cast<uint8_t>(next >= 127 ? 2 : next + 1);
        bool used = std::any_of(keys_.begin(), keys_.end(), [&](const std::unique_ptr<SimKey> &o) {
            // Addresses are unique per bus and among plugged keys; the key being plugged is left
            // out, so its own old address does not count as taken.
            return o.get() != &k && o->plugged && o->options().bus == k.options().bus &&
                   o->address == candidate;
        });
        if (!used) {
            k.address = candidate;
            break;
        }
    }
    k.instance = next_instance_++;
    // Ports cycle from 1 to 15: instance 15 gets port 15 and instance 16 gets port 1 again.
    k.port = static_cast<uint8_t>(1 + (k.instance - 1) % 15);
    k.PowerCycle();
    k.plugged = true;
    ++generation_;
}

void Bus::Unplug(SimKey &k)
{
    k.plugged = false;
    k.PowerCycle();
    // Claims are keyed by instance, and this one will not be used by the next attachment, so they
    // would otherwise stay in the map. erase returns the next iterator, which keeps the loop
    // valid.
    for (auto it = claims_.begin(); it != claims_.end();)
        it = it->first.first == k.instance ? claims_.erase(it) : std::next(it);
    ++generation_;
}

SimKey *Bus::Plugged(uint32_t instance)
{
    for (auto &k : keys_)
        if (k->plugged && k->instance == instance)
            return k.get();
    return nullptr;
}

// Writes the generation, then 0 if the caller already has it, or 1 followed by a count and one
// record per plugged key. The reader depends on this field order.
Bytes Bus::List(uint64_t known)
{
    Writer w;
    w.U64(generation_);
    if (known == generation_) {
        w.U8(0);
        return w.bytes();
    }
    w.U8(1);
    uint32_t n = 0;
    // The count uses the same plugged test as the loop below; if the two differed, the reader
    // would lose its place.
    for (auto &k : keys_)
        n += k->plugged ? 1 : 0;
    w.U32(n);
    for (auto &k : keys_) {
        if (!k->plugged)
            continue;
        w.U32(k->instance);
        w.U8(k->options().bus);
        w.U8(k->address);
        w.U8(k->port);
        w.U8(k->options().flags);
        w.Blob(k->device_descriptor());
        w.Blob(k->config_descriptor());
        // No count is written before the strings, so the reader has to know how many there are.
        for (const std::string &s : k->strings)
            w.Str(s);
    }
    return w.bytes();
}

int32_t Bus::Open(uint32_t instance)
{
    SimKey *k = Plugged(instance);
    return k ? k->Open() : LIBUSB_ERROR_NO_DEVICE;
}

// Errors are decided in order: key gone, no such interface, held by another client. A client that
// claims an interface it already holds succeeds again.
int32_t Bus::Claim(uint32_t instance, uint8_t iface, int client)
{
    SimKey *k = Plugged(instance);
    if (!k)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!k->HasInterface(iface))
        return LIBUSB_ERROR_NOT_FOUND;
    auto key = std::make_pair(instance, iface);
    auto it = claims_.find(key);
    if (it != claims_.end() && it->second.client != client) {
        ++k->busy_claims;
        Held &held = it->second;
        // Each refusal of a dead claim uses up one of left. With 2, two attempts get busy, the
        // second also removes the claim, and the third succeeds. A live claim, or one with -1,
        // does not run out.
        if (held.dead && held.left > 0 && --held.left == 0)
            claims_.erase(it);
        return LIBUSB_ERROR_BUSY;
    }
    claims_[key] = Held{client, false, -1};
    return LIBUSB_SUCCESS;
}

// A claim held by another client is left alone, yet the result is still success as long as the key
// is plugged.
int32_t Bus::Release(uint32_t instance, uint8_t iface, int client)
{
    auto it = claims_.find(std::make_pair(instance, iface));
    if (it != claims_.end() && it->second.client == client)
        claims_.erase(it);
    return Plugged(instance) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

void Bus::ClientGone(int client)
{
    for (auto it = claims_.begin(); it != claims_.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        // A client that goes away normally loses its claims here. With the dead-claim fault on,
        // the claim stays and is marked dead, and a count of 0 is turned into -1 for no limit.
        const SimKey *k = Plugged(it->first.first);
        if (k && k->dead_claim_fault.on) {
            it->second.dead = true;
            it->second.left = k->dead_claim_fault.count > 0 ? k->dead_claim_fault.count : -1;
            ++it;
        } else {
            it = claims_.erase(it);
        }
    }
}

void Bus::DropDeadClaims(uint32_t instance)
{
    for (auto it = claims_.begin(); it != claims_.end();)
        it = it->first.first == instance && it->second.dead ? claims_.erase(it) : std::next(it);
}

UsbResult Bus::Control(uint32_t instance, uint8_t type, uint8_t request, uint16_t value,
                       uint16_t index, uint16_t length, uint32_t timeout, const Bytes &out)
{
    SimKey *k = Plugged(instance);
    if (!k)
        return UsbResult{LIBUSB_ERROR_NO_DEVICE, {}, 0};
    bool unplug = false;
    UsbResult r = k->Control(type, request, value, index, length, timeout, out, unplug);
    // The unplug is done after the transfer has produced its result, which the caller still
    // receives; later calls with this instance get a no-device error. Unplug leaves the key in
    // keys_, so k stays valid.
    if (unplug)
        Unplug(*k);
    return r;
}

UsbResult Bus::Bulk(uint32_t instance, uint8_t endpoint, uint32_t length, uint32_t timeout,
                    const Bytes &out)
{
    SimKey *k = Plugged(instance);
    if (!k)
        return UsbResult{LIBUSB_ERROR_NO_DEVICE, {}, 0};
    // The key asks to be pulled through this flag because the claims and the generation belong to
    // the bus, which has to update them as well.
    bool unplug = false;
    UsbResult r = k->Bulk(endpoint, length, timeout, out, unplug);
    if (unplug)
        Unplug(*k);
    return r;
}

} // namespace simkey
