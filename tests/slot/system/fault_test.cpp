// Faults on the way to the card, on both models: the key pulled out once the
// card has processed each command of an operation in turn, answers cut short
// and wrong status words. An interrupted operation fails with a key-gone code
// and leaves every other container, certificate and file as it was; a
// corrupted answer never passes for success with wrong data, and the slot
// keeps working after it.
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>

#include "cert_oracle.h"
#include "ko/asym.h"
#include "ko/hash.h"
#include "system_fixture.h"

namespace {

using namespace systest;

// What an operation may give when the key goes away under it: the driver's
// "not connected" and transport failures, no slot record, or a wait ended by
// the removal.
const std::set<u32> kKeyGone = {0xE0601001u, 0xE0601008u, 0xE060100Bu, 0xE0603000u, 0xE0603007u};

constexpr u32 kSignSpec = 2;

// File contents: varied bytes, since the driver logs card data in hexadecimal
// and a run of one digit would look like a PIN to the suite's log scan.
Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(seed + i * 7);
    return b;
}

// A certificate of its own subject over a fresh key.
Bytes SelfSignedCert(const char *cn)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    const Bytes der = kotest::SelfSignedCert(key, cn);
    EVP_PKEY_free(key);
    return der;
}

// One stored thing as read back through the slot service.
struct Item {
    u32 rv = 0;
    Bytes data;
    bool operator==(const Item &o) const { return rv == o.rv && data == o.data; }
};
using Snapshot = std::map<std::string, Item>;

std::string Hex(u32 v)
{
    char b[12];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

class FaultSim : public SystemSim {
protected:
    u32 app = 0;
    std::string pin;                        // the user PIN the card holds now
    std::string otherPin;                   // the one it may hold after a torn change
    std::vector<std::string> keptCnts;      // containers that must survive
    std::map<std::string, Bytes> keptFiles; // files that must survive
    std::map<std::string, Bytes> certs;     // certificate of each container, by name
    Snapshot before;

    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        // Key generation shows a wait window: a prompt server that keeps it.
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId),
                                                        std::vector<std::string>{"hang"});
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
        pin = UserPin();
        ASSERT_TRUE(Connect());
        for (const char *name : {"keep-a", "keep-b"}) {
            ASSERT_EQ(MakeCnt(name), 0u) << name;
            keptCnts.push_back(name);
        }
        for (const auto &f : {std::make_pair("keep-1", Pattern(300, 0x15)),
                              std::make_pair("keep-2", Pattern(90, 0x2B))}) {
            ASSERT_EQ(MakeFile(f.first, f.second), 0u) << f.first;
            keptFiles[f.first] = f.second;
        }
        before = Snap();
        for (const auto &i : before)
            ASSERT_EQ(i.second.rv, 0u) << i.first;
    }

    // Opens the application and logs the user in (again after a replug).
    bool Connect()
    {
        app = OpenApp();
        if (app == 0)
            return false;
        if (Login() == 0)
            return true;
        if (otherPin.empty())
            return false;
        std::swap(pin, otherPin);
        return Login() == 0;
    }
    u32 Login() { return XSlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()); }
    bool Reconnect()
    {
        if (!Replug())
            return false;
        slot = ListOne();
        return slot != 0 && Connect();
    }
    bool Plugged() { return ctl().StatusValue(serial, "plugged") == 1; }
    long Answers() { return ctl().StatusValue(serial, "answers"); }
    bool Arm(const std::string &effect, long skip)
    {
        return Ok("fault serial=" + serial + " answer skip=" + std::to_string(skip) + " " + effect);
    }
    bool Disarm() { return Ok("fault serial=" + serial + " clear"); }

    u32 Find(const char *name)
    {
        u32 h = 0;
        return XSlotCntFind(app, name, &h) == 0 ? h : 0;
    }
    const Bytes &CertOf(const std::string &name)
    {
        Bytes &c = certs[name];
        if (c.empty())
            c = SelfSignedCert(("fault " + name).c_str());
        return c;
    }
    u32 MakeCnt(const char *name)
    {
        u32 h = 0;
        u32 rv = XSlotCntCreate(app, name, &h);
        if (rv == 0)
            rv = XSlotCntGenKey(h, kSignSpec, KO_ASYM_SM2, 256, 0);
        // Subjects differ: a certificate replaces the ones of its subject.
        const Bytes &cert = CertOf(name);
        return rv ? rv : XSlotCntWriteCert(h, kSignSpec, cert.data(), (u32)cert.size());
    }
    u32 MakeFile(const char *name, const Bytes &data)
    {
        u32 h = 0;
        const u32 rv = XSlotFileCreateViaNameEx(app, name, (u32)data.size(), 0xFF, 0xFF, &h);
        return rv ? rv : XSlotFileWrite(app, h, data.data(), 0, (u32)data.size());
    }
    Item ReadCert(u32 h)
    {
        Item i;
        u32 len = 0;
        i.rv = XSlotCntReadCert(h, kSignSpec, nullptr, &len);
        if (i.rv == 0) {
            i.data.resize(len);
            i.rv = XSlotCntReadCert(h, kSignSpec, i.data.data(), &len);
            i.data.resize(i.rv == 0 ? len : 0);
        }
        return i;
    }
    Item ReadFile(const char *name, u32 size)
    {
        Item i;
        u32 h = 0;
        i.rv = XSlotFileFindEx(app, name, &h);
        if (i.rv == 0) {
            i.data.resize(size);
            i.rv = XSlotFileRead(app, h, i.data.data(), 0, size);
        }
        return i;
    }
    BlkPubKeyTag PubKey(u32 h, u32 *rv)
    {
        BlkPubKeyTag k{};
        *rv = XSlotCntReadPubKey2(h, kSignSpec, &k);
        return k;
    }

    // Every kept container (listed, its public key, its certificate) and
    // kept file, read through the slot service.
    Snapshot Snap()
    {
        Snapshot s;
        u32 len = 0;
        Item names;
        names.rv = XSlotCntListName(app, nullptr, &len);
        std::string list(len, '\0');
        if (names.rv == 0 && len)
            names.rv = XSlotCntListName(app, &list[0], &len);
        for (const std::string &c : keptCnts) {
            const bool listed = list.find(c + '\0') != std::string::npos;
            s["listed " + c] = Item{names.rv, Bytes{(u8)listed}};
            u32 h = 0;
            Item found{XSlotCntFind(app, c.c_str(), &h), {}};
            s["found " + c] = found;
            if (found.rv)
                continue;
            Item pub;
            const BlkPubKeyTag k = PubKey(h, &pub.rv);
            pub.data.assign((const u8 *)&k, (const u8 *)&k + sizeof k);
            s["public key " + c] = pub;
            s["certificate " + c] = ReadCert(h);
        }
        for (const auto &f : keptFiles)
            s["file " + f.first] = ReadFile(f.first.c_str(), (u32)f.second.size());
        return s;
    }
    void ExpectKept(const std::string &when)
    {
        const Snapshot now = Snap();
        for (const auto &i : before) {
            auto it = now.find(i.first);
            ASSERT_NE(it, now.end()) << when << ": " << i.first << " not read back";
            EXPECT_EQ(Hex(it->second.rv), Hex(i.second.rv)) << when << ": " << i.first;
            EXPECT_TRUE(it->second.data == i.second.data) << when << ": " << i.first;
        }
        for (const auto &f : keptFiles)
            EXPECT_EQ(now.at("file " + f.first).data, f.second) << when;
        for (const std::string &c : keptCnts)
            EXPECT_EQ(now.at("certificate " + c).data, CertOf(c)) << when;
    }

    // The same once the models have forgotten their images of the card: a
    // key plugged in again within KO_TOKEN_REUSE_MS reuses the image, which
    // could hide what a torn write did to the card itself.
    void ExpectKeptOnCard(const std::string &when)
    {
        if (Plugged()) {
            ASSERT_TRUE(Unplug());
        }
        EXPECT_TRUE(List().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(KO_TOKEN_REUSE_MS + 50));
        ASSERT_TRUE(Reconnect()) << when;
        ExpectKept(when + ", read again from the card");
    }

    // One path: its operation, undone after each round so that every round
    // starts from the same card.
    struct Path {
        const char *name;
        std::function<void()> prepare; // before each round, never interrupted
        std::function<u32()> run;      // the operation under test
        std::function<void()> check;   // after a success: its result is right
        std::function<void()> tidy;    // after each round, never interrupted
        // The card's answer decides: once the card has taken the operation,
        // a key pulled out during what the host records afterwards still
        // leaves a success (a new PIN stands).
        bool cardDecides = false;
    };
    std::vector<Path> Paths()
    {
        const Bytes fileData = Pattern(700, 3);
        const std::string newPin = "24681357";
        // One DER element: signed as a plain digest, without the key's display.
        const Bytes message = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x07};
        auto removeCnt = [this](const char *name) {
            if (const u32 h = Find(name)) {
                EXPECT_EQ(Hex(XSlotCntDelete(h, 0x33)), Hex(0)) << "removing " << name;
            }
        };
        auto removeFile = [this](const char *name) {
            u32 h = 0;
            if (XSlotFileFindEx(app, name, &h) == 0) {
                EXPECT_EQ(Hex(XSlotFileDelete(app, h)), Hex(0)) << "removing " << name;
            }
        };
        auto lastSig = std::make_shared<Bytes>();
        return {
            {"create container, generate key, write certificate", [] {},
             [this] { return MakeCnt("new"); },
             [this] {
                 const u32 h = Find("new");
                 ASSERT_NE(h, 0u);
                 EXPECT_EQ(ReadCert(h).data, CertOf("new"));
             },
             [=] { removeCnt("new"); }},
            {"write a file", [] {}, [=] { return MakeFile("new", fileData); },
             [=] { EXPECT_EQ(ReadFile("new", (u32)fileData.size()).data, fileData); },
             [=] { removeFile("new"); }},
            {"delete a container",
             [this] {
                 if (!Find("victim")) {
                     ASSERT_EQ(Hex(MakeCnt("victim")), Hex(0));
                 }
             },
             [this] {
                 const u32 h = Find("victim");
                 return h ? XSlotCntDelete(h, 0x33) : 0xFFFFFFFFu;
             },
             [this] { EXPECT_EQ(Find("victim"), 0u); }, [] {}},
            {"sign", [] {},
             [=]() -> u32 {
                 const u32 h = Find("keep-a");
                 u32 hash = 0;
                 const u32 init = XSlotHashInit(slot, KO_HASH_SM3, &hash);
                 if (init)
                     return init;
                 u32 len = 128;
                 lastSig->assign(len, 0);
                 u32 rv = XSlotHashData(hash, message.data(), (u32)message.size(), 1);
                 if (rv == 0)
                     rv = XSlotCntSignHash(h, kSignSpec, hash, lastSig->data(), &len);
                 XSlotHashRelease(hash);
                 lastSig->resize(rv == 0 ? len : 0);
                 return rv;
             },
             [=] {
                 u32 rv = 0;
                 const BlkPubKeyTag k = PubKey(Find("keep-a"), &rv);
                 ASSERT_EQ(rv, 0u);
                 EXPECT_TRUE(kotest::VerifiesData(k, EVP_sm3(), message, *lastSig));
             },
             [] {}},
            {"verify PIN", [] {}, [this] { return Login(); }, [] {}, [] {}},
            {"change PIN", [=] { otherPin = newPin; },
             [=] {
                 return XSlotChangePin(app, 1, (const u8 *)pin.data(), (u32)pin.size(),
                                       (const u8 *)newPin.data(), (u32)newPin.size());
             },
             [=] {
                 std::swap(pin, otherPin);
                 EXPECT_EQ(Hex(Login()), Hex(0)) << "the new PIN does not work";
             },
             [=] {
                 // Whichever PIN the card holds now, go back to the first one.
                 const std::string first = UserPin();
                 if (Login() != 0)
                     std::swap(pin, otherPin);
                 ASSERT_EQ(Hex(Login()), Hex(0)) << "neither PIN works";
                 otherPin.clear();
                 if (pin != first) {
                     ASSERT_EQ(Hex(XSlotChangePin(app, 1, (const u8 *)pin.data(), (u32)pin.size(),
                                                  (const u8 *)first.data(), (u32)first.size())),
                               Hex(0));
                     pin = first;
                     ASSERT_EQ(Hex(Login()), Hex(0));
                 }
             },
             true},
        };
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, FaultSim, ::testing::ValuesIn(kKeyKinds), KindName);

// The key pulled out once the card has processed command n of the
// operation, for every n until the operation completes.
TEST_P(FaultSim, KeyPulledOutAfterEachCommandKeepsEverythingElse)
{
    for (Path &p : Paths()) {
        SCOPED_TRACE(p.name);
        bool completed = false;
        for (long n = 0; n < 400 && !completed; ++n) {
            const std::string when =
                std::string(p.name) + ", unplugged at answer " + std::to_string(n);
            p.prepare();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(Arm("unplug", n));
            const u32 rv = p.run();
            completed = Plugged();
            ASSERT_TRUE(Disarm());
            if (completed) {
                ASSERT_EQ(Hex(rv), Hex(0)) << when;
                p.check();
            } else {
                EXPECT_TRUE(kKeyGone.count(rv) == 1 || (rv == 0 && p.cardDecides))
                    << when << ": " << Hex(rv);
                ASSERT_TRUE(Reconnect()) << when;
                ExpectKept(when);
            }
            p.tidy();
            ASSERT_FALSE(HasFatalFailure()) << when;
        }
        EXPECT_TRUE(completed);
        ExpectKeptOnCard(p.name);
    }
}

// The token information read from the card (a PIN change, even to the same
// PIN, leaves the image's copy of the token record to be read again) with
// the key pulled out after each command in turn: a failure with a key-gone
// code, or the right record, never a key that looks unformatted.
TEST_P(FaultSim, TokenInformationOfAKeyPulledOutIsNoBlankKey)
{
    const u32 kind = Fat() ? KO_TOKEN_FAT : KO_TOKEN_GM;
    bool completed = false;
    for (long n = 0; n < 50 && !completed; ++n) {
        const std::string when = "unplugged at answer " + std::to_string(n);
        // Plugged in again once the image is too old to be reused: the
        // token record is read from the card again.
        if (Plugged()) {
            ASSERT_TRUE(Unplug());
        }
        EXPECT_TRUE(List().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(KO_TOKEN_REUSE_MS + 50));
        ASSERT_TRUE(Replug());
        slot = ListOne();
        ASSERT_NE(slot, 0u);
        ASSERT_TRUE(Arm("unplug", n));
        u32 rv = 0;
        const BlkTokenInfoTag info = TokenInfo(&rv);
        completed = Plugged();
        ASSERT_TRUE(Disarm());
        if (rv == 0)
            EXPECT_EQ(info.u4ImageType, kind) << when << ": listed as unformatted";
        else
            EXPECT_EQ(kKeyGone.count(rv), 1u) << when << ": " << Hex(rv);
    }
    EXPECT_TRUE(completed);
}

// Answers are corrupted above the transport: the HID keys of both models
// cover it.
class CorruptSim : public FaultSim {};
const KeyKind kHidKinds[] = {kKeyKinds[0], kKeyKinds[2]};
INSTANTIATE_TEST_SUITE_P(Keys, CorruptSim, ::testing::ValuesIn(kHidKinds), KindName);

// Each answer of the operation in turn cut short or given a wrong status
// word: a failure, or a success whose result is right; the slot works on.
TEST_P(CorruptSim, CorruptedAnswersNeverPassForSuccess)
{
    for (Path &p : Paths()) {
        SCOPED_TRACE(p.name);
        p.prepare();
        const long start = Answers();
        ASSERT_EQ(Hex(p.run()), Hex(0));
        const long count = Answers() - start;
        p.check();
        p.tidy();
        ASSERT_GT(count, 0);
        for (long n = 0; n < count; ++n) {
            for (const char *effect : {"cut=0", "cut=5", "sw=6A82"}) {
                const std::string when =
                    std::string(p.name) + ", answer " + std::to_string(n) + " " + effect;
                p.prepare();
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_TRUE(Arm(effect, n));
                const u32 rv = p.run();
                ASSERT_TRUE(Disarm());
                if (rv == 0)
                    p.check();
                p.tidy();
                ASSERT_FALSE(HasFatalFailure()) << when;
                EXPECT_EQ(Hex(Login()), Hex(0)) << when;
                ExpectKept(when);
            }
        }
    }
    ExpectKeptOnCard("after every corrupted answer");
}

} // namespace
