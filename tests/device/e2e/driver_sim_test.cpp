// The driver against the simulated key, through the stand-in libusb: keys of
// every kind found and shared by several processes, the slot lock, driver
// values across processes, and APDUs plain, enciphered and under secure
// messaging, with follow-up answers, lost sessions, bad negotiations,
// removal during a transfer and the key-button wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drv_internal.h"
#include "drv_sim_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// Two uppercase digits a byte with nothing between them, so {0x80, 0xEE} gives "80EE", the form
// the peer's send command takes.
std::string Hex(const Bytes &b)
{
    std::string s;
    char t[3];
    for (u8 c : b) {
        snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

using drvsim::Peer;

// SetUp leaves the driver stopped, so each test chooses whether keys are plugged in before or
// after Start. Most helpers report a failed driver call with EXPECT and let the test go on; Send
// hands the result back for the test to judge.
class DriverSim : public drvsim::DriverSimTest {
protected:
    // The same id must reach every peer of a test, because it names the shared objects. The low 24
    // bits are this process's id, so a peer cannot work it out for itself and is told it through
    // productHex.
    BlkDrvInitParamTag param = drvsim::EveryKey(0x5E);
    char productHex[16];

    void SetUp() override
    {
        DriverSimTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be looked for here.
        if (HasFatalFailure())
            return;
        snprintf(productHex, sizeof productHex, "%08X", param.m_u4ProductId);
    }
    // The driver counts as started only after DrvInit gave 0, so TearDown calls DrvFinal for no
    // driver that failed to start. A failed ASSERT here leaves Start, not the test that called it.
    void Start()
    {
        ASSERT_EQ(0u, DrvInit(&param));
        started = true;
    }
    std::string PeerInit(Peer &p) { return p.Do(std::string("init ") + productHex + " 3"); }
    struct Events {
        std::vector<u32> removed, inserted;
    };
    // Takes the events out of the driver: what one call returned, the next does not return again.
    // Tests that expect a single report must therefore keep the result. The counts go in as the
    // arrays' room, 32 each, and come back as the number filled.
    Events Poll()
    {
        Events e;
        u32 rem[32], ins[32], nr = 32, ni = 32;
        EXPECT_EQ(0u, DrvPollSlotEvent(rem, &nr, ins, &ni));
        e.removed.assign(rem, rem + nr);
        e.inserted.assign(ins, ins + ni);
        return e;
    }
    u32 Get32(u32 slot, u32 tag)
    {
        u32 v = 0, size = 4;
        EXPECT_EQ(0u, DrvGet(slot, tag, &v, &size));
        return v;
    }
    // Slot number of the key with this vendor/product id.
    u32 SlotOf(u32 id)
    {
        u32 s[32], n = 0;
        DrvGetSlotList(1, s, &n);
        for (u32 i = 0; i < n; ++i)
            if (Get32(s[i], DRV_TAG_VID_PID) == id)
                return s[i];
        // Slot numbers start at 1, so 0 can stand for a key that was not found.
        return 0;
    }
    // The length goes in as the buffer's room and comes back as the answer's length. That can be
    // more than the room, as when 4000 comes back for a room of 10, so the copy to the caller
    // stops at the smaller of the two.
    u32 Send(u32 slot, u32 encType, const Bytes &apdu, Bytes *out = nullptr, u32 cap = 8192)
    {
        Bytes buf(cap);
        u32 len = cap;
        u32 r = DrvSendApdu(slot, encType, apdu.data(), (u32)apdu.size(), buf.data(), &len);
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min(len, cap));
        return r;
    }
    // Up to 255 data bytes get a one-byte length, and 0 bytes still get a length byte of 00.
    // Longer data takes the extended form, a zero and two length bytes: 600 is written 00 02 58.
    static Bytes Echo(const Bytes &data)
    {
        Bytes a = {0x80, 0xEE, 0x00, 0x00};
        if (data.size() <= 255) {
            a.push_back((u8)data.size());
        } else {
            a.push_back(0);
            a.push_back((u8)(data.size() >> 8));
            a.push_back((u8)data.size());
        }
        a.insert(a.end(), data.begin(), data.end());
        return a;
    }
    // The step of 13 is odd, so the values repeat only after 256 bytes and a lost or shifted byte
    // shows in the comparison. Pattern(3) is 01 0E 1B.
    static Bytes Pattern(size_t n, u8 seed = 1)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = (u8)(i * 13 + seed);
        return b;
    }
    // The wait pseudo-command: four FF bytes, then the limit in milliseconds as the host stores a
    // u32. On a little-endian host Wait(300) ends in 2C 01 00 00.
    static Bytes Wait(u32 ms)
    {
        Bytes w = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
        memcpy(w.data() + 4, &ms, 4);
        return w;
    }
    // The pointer starts null, so a slot for which the driver hands out no record counts as having
    // no session.
    bool SessionValid(u32 slot)
    {
        BlkDrvSlotTag *s = nullptr;
        DrvGetSlot(slot, &s, nullptr);
        return s && drv::SmIsValid(s);
    }
};

// The vendor id is in the high half and the product id given to Plug in the low half: 0x2F3CC025
// is the key plugged as 0xC025.
const u32 kVendorHid = 0x2F3CC025u, kGmHid = 0x2F3CC101u, kCcidFat = 0x2F3C8025u,
          kCcidGm = 0x2F3C3125u;

// One key for each pairing of transport and token type. A failed ASSERT returns only from this
// function; the test goes on but is already marked as failed.
void PlugAllKinds(simkey::Control &ctl)
{
    ASSERT_TRUE(ctl.Plug("HV", 0xC025));
    ASSERT_TRUE(ctl.Plug("HG", 0xC101));
    ASSERT_TRUE(ctl.Plug("CF", 0x8025, "ifaces=ccid"));
    ASSERT_TRUE(ctl.Plug("CG", 0x3125, "ifaces=ccid"));
}

// ---- Discovery shared by processes ----

TEST_F(DriverSim, KeysOfEveryKindGetOneSlotInEveryProcess)
{
    // All four keys are there before the driver starts, so the first poll must report them
    // together.
    PlugAllKinds(ctl());
    Start();
    Events e = Poll();
    ASSERT_EQ(4u, e.inserted.size());
    // The device type follows the transport, 1 for HID and 2 for CCID. The token type is
    // independent of it: each value occurs once on either transport.
    struct {
        u32 id, devType, tokenType;
    } expect[] = {{kVendorHid, 1, 1}, {kGmHid, 1, 2}, {kCcidFat, 2, 1}, {kCcidGm, 2, 2}};
    std::string ids = "00000000";
    for (auto &x : expect) {
        u32 slot = SlotOf(x.id);
        ASSERT_NE(0u, slot) << std::hex << x.id;
        // DrvGetDevInfo counts entries from 0 and slots count from 1, so slot 1 is entry 0.
        EXPECT_EQ(x.devType, DrvGetDevInfo(slot - 1)->m_u4DevType);
        EXPECT_EQ(x.tokenType, Get32(slot, DRV_TAG_TOKEN_TYPE));
        char t[32];
        snprintf(t, sizeof t, " %u:%08X", slot, x.id);
        ids += t;
    }
    std::map<u32, u32> byId;
    Peer a, b;
    for (Peer *p : {&a, &b}) {
        ASSERT_EQ("00000000", PeerInit(*p));
        std::string polled = p->Do("poll");
        EXPECT_EQ(0u, polled.find("00000000 R I ")) << polled;
    }
    // The same key has the same slot number in all three processes.
    std::string mine;
    {
        std::ostringstream o;
        // Built in the shape of the peer's ids answer, status first and then slot:id pairs in list
        // order, so that one string comparison covers slots, ids and their order.
        o << "00000000";
        u32 s[32], n = 0;
        DrvGetSlotList(1, s, &n);
        for (u32 i = 0; i < n; ++i) {
            char t[32];
            snprintf(t, sizeof t, " %u:%08X", s[i], Get32(s[i], DRV_TAG_VID_PID));
            o << t;
        }
        mine = o.str();
    }
    EXPECT_EQ(mine, a.Do("ids"));
    EXPECT_EQ(mine, b.Do("ids"));
    // And the same card: a command counter the card keeps grows with both.
    u32 slot = SlotOf(kVendorHid);
    Bytes count = {0x80, 0xEE, 0x04, 0x00, 0x00};
    Bytes out;
    ASSERT_EQ(0u, Send(slot, 0, count, &out));
    std::string peerAnswer = a.Do("send " + std::to_string(slot) + " 0 " + Hex(count));
    ASSERT_EQ(0u, peerAnswer.find("00000000 "));
    // The first nine characters are the eight status digits and a space; the rest is the counter
    // in hex. Greater is enough, as the test does not depend on how many commands the card counted
    // in between.
    EXPECT_GT(std::stoul(peerAnswer.substr(9), nullptr, 16), std::stoul(Hex(out), nullptr, 16));
}

TEST_F(DriverSim, PlugAndUnplugAreReportedOncePerProcess)
{
    Start();
    Peer peer;
    ASSERT_EQ("00000000", PeerInit(peer));
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    EXPECT_EQ(std::vector<u32>{1}, Poll().inserted);
    EXPECT_EQ("00000000 R I 1", peer.Do("poll"));
    // Both processes were told of the same key, so one process's poll does not use up the other's
    // event. A second poll in either finds nothing new.
    EXPECT_TRUE(Poll().inserted.empty());
    EXPECT_EQ("00000000 R I", peer.Do("poll"));

    ASSERT_TRUE(ctl().Unplug("K1"));
    // The status is asked for before any poll: it must already say absent, and asking must not
    // swallow the removal that the next poll reports.
    u32 status = 0;
    ASSERT_EQ(0u, DrvGetSlotStatus(1, &status));
    EXPECT_EQ(KO_DRV_SLOT_ABSENT, status);
    EXPECT_EQ(std::vector<u32>{1}, Poll().removed);
    EXPECT_EQ("00000000 R 1 I", peer.Do("poll"));
    EXPECT_TRUE(Poll().removed.empty());
    EXPECT_EQ("00000000 R I", peer.Do("poll"));

    // The key that comes back gets the freed slot 1 again and must count as a new insertion,
    // although slot and key are the same as before.
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    EXPECT_EQ(std::vector<u32>{1}, Poll().inserted);
    EXPECT_EQ("00000000 R I 1", peer.Do("poll"));
}

// The table has 32 slots. The second poll shows that the key left over is not reported late
// either.
TEST_F(DriverSim, ThirtyThirdKeyIsDropped)
{
    for (int i = 0; i < 33; ++i)
        ASSERT_TRUE(ctl().Plug("K" + std::to_string(i), 0xC025));
    Start();
    Events e = Poll();
    EXPECT_EQ(32u, e.inserted.size());
    EXPECT_TRUE(Poll().inserted.empty());
}

TEST_F(DriverSim, TableLeftByAKilledProcessStillAdmitsKeys)
{
    Start(); // keeps the table alive while the other process dies
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(ctl().Plug("K" + std::to_string(i), 0xC025));
    {
        Peer peer;
        ASSERT_EQ("00000000", PeerInit(peer));
        // The peer's poll is the first to see the 32 keys; this process does not poll until they
        // are gone. Slot number 32 in the answer shows that the table is full.
        std::string polled = peer.Do("poll");
        EXPECT_NE(std::string::npos, polled.find(" 32")) << polled;
        peer.Kill();
    }
    for (u32 i = 0; i < 32; ++i)
        EXPECT_TRUE(DrvGetDevInfo(i)->m_u4Flags & KO_DRV_FLAG_IN_USE);
    // Every entry now belongs to a key that is gone, and the process that polled them in is dead.
    // One poll here must clear them and still find room for the new key, in slot 1.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(ctl().Unplug("K" + std::to_string(i)));
    ASSERT_TRUE(ctl().Plug("NEW", 0xC101));
    Events e = Poll();
    ASSERT_EQ(std::vector<u32>{1}, e.inserted);
    EXPECT_EQ(kGmHid, Get32(1, DRV_TAG_VID_PID));
    // Starts at 1 because entry 0 now belongs to the new key.
    for (u32 i = 1; i < 32; ++i)
        EXPECT_FALSE(DrvGetDevInfo(i)->m_u4Flags & KO_DRV_FLAG_IN_USE) << i;
}

// ---- Slot lock and values across processes ----

TEST_F(DriverSim, SlotLockExcludesAnotherProcess)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    Start();
    Poll();
    Peer peer;
    ASSERT_EQ("00000000", PeerInit(peer));
    peer.Do("poll");
    ASSERT_EQ(0u, DrvLock(1, KO_WAIT_INFINITE));
    // A limit of 0 gives up at once, while 300 must really wait. The check below asks for only 250
    // ms of it, to leave room for timer differences.
    EXPECT_EQ("E060000B", peer.Do("lock 1 0"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ("E060000B", peer.Do("lock 1 300"));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    ASSERT_EQ(0u, DrvUnlock(1));
    // The roles change: the peer holds the lock and this process is refused, so the exclusion is
    // shown in both directions.
    EXPECT_EQ("00000000", peer.Do("lock 1 0"));
    EXPECT_EQ(KO_R_TIMEOUT, DrvLock(1, 0));
    EXPECT_EQ("00000000", peer.Do("unlock 1"));
    EXPECT_EQ(0u, DrvLock(1, 0));
    EXPECT_EQ(0u, DrvUnlock(1));
}

TEST_F(DriverSim, EnvelopeFlagSetInOneProcessIsSeenInAnother)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    Start();
    Poll();
    Peer peer;
    ASSERT_EQ("00000000", PeerInit(peer));
    peer.Do("poll");
    // The flag has to be clear first, or finding it set later would not prove that the peer's call
    // set it.
    EXPECT_EQ(0u, Get32(1, DRV_TAG_DEV_FLAGS) & KO_DRV_FLAG_ENVELOPE);
    EXPECT_EQ("00000000", peer.Do("envelope 1"));
    EXPECT_EQ(KO_DRV_FLAG_ENVELOPE, Get32(1, DRV_TAG_DEV_FLAGS) & KO_DRV_FLAG_ENVELOPE);
    // Extended-length commands now travel in envelopes.
    Bytes data = Pattern(600), out;
    // 600 bytes are more than a one-byte length can state, so Echo uses the extended form, the one
    // the flag changes.
    ASSERT_EQ(0u, Send(1, 0, Echo(data), &out));
    EXPECT_EQ(data, out);
}

// ---- APDUs ----

struct PathCase {
    const char *name;
    u16 pid;
    const char *options;
    // 0 is plain, 1 the enciphered frame, and 2 to 4 are secure messaging: two RSA forms and SM2.
    u32 encType;
    u32 result; // 0: the echo comes back
};

class Paths : public DriverSim, public ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, EchoGoesThrough)
{
    const PathCase &c = GetParam();
    ASSERT_TRUE(ctl().Plug("K1", c.pid, c.options));
    Start();
    ASSERT_EQ(std::vector<u32>{1}, Poll().inserted);
    // The sizes cover no data, part of a cipher block, a whole SM4 block (16 bytes, two 3DES
    // blocks), a short length and, with 1000, an extended one. A refused type must be refused at
    // every size.
    for (size_t n : {0u, 1u, 5u, 16u, 200u, 1000u}) {
        Bytes data = Pattern(n, (u8)n), out;
        u32 r = Send(1, c.encType, Echo(data), &out);
        ASSERT_EQ(c.result, r) << n;
        if (r == 0) {
            EXPECT_EQ(data, out) << n;
        }
    }
    // Only types 2 and up negotiate a session, so only they are expected to leave one behind.
    if (c.result == 0 && c.encType >= 2) {
        EXPECT_TRUE(SessionValid(1));
    }
}

// Type 1 goes through on the vendor HID key alone; on the others the driver must answer
// KO_R_DRV_BAD_ARG.
const PathCase kPaths[] = {
    {"vendor_plain", 0xC025, "", 0, 0},
    {"vendor_enciphered_frame", 0xC025, "", 1, 0},
    {"vendor_sm_rsa_v2", 0xC025, "", 2, 0},
    {"vendor_sm_rsa_v3", 0xC025, "", 3, 0},
    {"vendor_sm_sm2", 0xC025, "", 4, 0},
    {"gm_plain", 0xC101, "", 0, 0},
    {"gm_sm_rsa_v2", 0xC101, "", 2, 0},
    {"gm_sm_rsa_v3", 0xC101, "", 3, 0},
    {"gm_sm_sm2", 0xC101, "", 4, 0},
    {"gm_enciphered_frame_refused", 0xC101, "", 1, KO_R_DRV_BAD_ARG},
    {"ccid_plain", 0x8025, "ifaces=ccid", 0, 0},
    {"ccid_sm_rsa_v2", 0x8025, "ifaces=ccid", 2, 0},
    {"ccid_sm_sm2", 0x3125, "ifaces=ccid", 4, 0},
    {"ccid_enciphered_refused", 0x8025, "ifaces=ccid", 1, KO_R_DRV_BAD_ARG},
};
INSTANTIATE_TEST_SUITE_P(AllTransports, Paths, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverSim, RsaFirstFormWithTheLargerMakerKey)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    // Set before the first protected command, since that is when the session is negotiated with
    // the maker key.
    ASSERT_TRUE(ctl().Config("K1", "maker-rsa=2048"));
    Start();
    Poll();
    Bytes data = Pattern(40), out;
    ASSERT_EQ(0u, Send(1, 2, Echo(data), &out));
    EXPECT_EQ(data, out);
}

struct SplitCase {
    const char *mode;
    u16 pid;
    const char *options;
    u32 encType;
};

class Splits : public DriverSim, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Splits, AnswerInPartsIsJoined)
{
    const SplitCase &c = GetParam();
    ASSERT_TRUE(ctl().Plug("K1", c.pid, c.options));
    // 300 bytes in chunks of 50 make six parts, which the driver has to join within one call.
    ASSERT_TRUE(ctl().Fault("K1", std::string("split mode=") + c.mode + " chunk=50"));
    Start();
    Poll();
    Bytes n = {0x00, 0x00, 0x01, 0x2C}; // 300 bytes
    Bytes out;
    ASSERT_EQ(0u, Send(1, c.encType, {0x80, 0xEE, 0x03, 0x00, 0x04, n[0], n[1], n[2], n[3]}, &out));
    ASSERT_EQ(300u, out.size());
    for (u32 i = 0; i < 300; ++i)
        ASSERT_EQ((u8)i, out[i]);
}

// One case splits an answer under secure messaging (type 4), so joining is also tried on a
// protected exchange.
const SplitCase kSplits[] = {
    {"61", 0xC025, "", 0},   {"6aa6", 0xC025, "", 0},          {"61", 0xC101, "", 0},
    {"6aa6", 0xC101, "", 4}, {"61", 0x8025, "ifaces=ccid", 0}, {"6aa6", 0x8025, "ifaces=ccid", 0},
};
INSTANTIATE_TEST_SUITE_P(Modes, Splits, ::testing::ValuesIn(kSplits));

TEST_F(DriverSim, LongAnswersAndTheCallersCapacity)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    ASSERT_TRUE(ctl().Plug("K2", 0xC101));
    Start();
    Poll();
    for (u32 slot : {1u, 2u}) {
        Bytes n = {0x00, 0x00, 0x0F, 0xA0}; // 4000 bytes
        Bytes cmd = {0x80, 0xEE, 0x03, 0x00, 0x04, n[0], n[1], n[2], n[3]}, out;
        ASSERT_EQ(0u, Send(slot, 0, cmd, &out));
        ASSERT_EQ(4000u, out.size());
        // Each answer byte is the low byte of its index: 3999 is 0x0F9F, so the last one is 0x9F.
        EXPECT_EQ((u8)3999, out[3999]);
        // The buffer is larger than the room stated to the driver, 10 bytes, and filled with EE. A
        // write past the stated room would then show at small[10] without harming the test's own
        // memory.
        Bytes small(100, 0xEE);
        u32 len = 10;
        EXPECT_EQ(KO_R_BUFFER_TOO_SMALL,
                  DrvSendApdu(slot, 0, cmd.data(), (u32)cmd.size(), small.data(), &len));
        // The call that fails still gives the full length, so a caller can learn how much room to
        // bring.
        EXPECT_EQ(4000u, len);
        EXPECT_EQ(0xEE, small[10]);
    }
}

TEST_F(DriverSim, LostSessionIsRenegotiatedOnce)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    Start();
    Poll();
    Bytes data = Pattern(20), out;
    for (u32 enc : {2u, 3u, 4u}) {
        ASSERT_EQ(0u, Send(1, enc, Echo(data), &out)) << enc;
        ASSERT_TRUE(ctl().Fault("K1", "lose-session"));
        // The caller does not notice the loss: the same call negotiates again, repeats the command
        // and returns the echo.
        ASSERT_EQ(0u, Send(1, enc, Echo(data), &out)) << enc;
        EXPECT_EQ(data, out);
        ASSERT_TRUE(ctl().Fault("K1", "lose-session sw=6FFF"));
        ASSERT_EQ(0u, Send(1, enc, Echo(data), &out)) << enc;
    }
    // Refused twice as a lost session: one renegotiation, then the refusal
    // ends the call.
    ASSERT_TRUE(ctl().Fault("K1", "sm-refuse sw=6FFF count=2"));
    EXPECT_EQ(KO_R_CARD_SM_REFUSED, Send(1, 4, Echo(data), &out));
    ASSERT_TRUE(ctl().Fault("K1", "sm-refuse sw=6FFF count=1"));
    EXPECT_EQ(0u, Send(1, 4, Echo(data), &out));
    // Any other refusal is the card's answer: the session stays.
    ASSERT_TRUE(ctl().Fault("K1", "sm-refuse sw=6A82 count=1"));
    // The card's status words are in the low 16 bits: 0xE0610000 with 6A82 gives 0xE0616A82.
    EXPECT_EQ(0xE0616A82u, Send(1, 4, Echo(data), &out));
    EXPECT_TRUE(SessionValid(1));
    EXPECT_EQ(0u, Send(1, 4, Echo(data), &out));
}

struct NegotiationCase {
    u32 encType;
    const char *mode;
};

class BadNegotiation : public DriverSim, public ::testing::WithParamInterface<NegotiationCase> {};

// The fault spoils one negotiation only (count=1). The first call must fail and leave no session;
// the second shows that nothing of the failed attempt stands in the way.
TEST_P(BadNegotiation, EndsWithoutSession)
{
    const NegotiationCase &c = GetParam();
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    ASSERT_TRUE(ctl().Fault("K1", std::string("negotiation mode=") + c.mode + " count=1"));
    Start();
    Poll();
    Bytes data = Pattern(8), out;
    EXPECT_EQ(KO_R_SM_NEGOTIATION, Send(1, c.encType, Echo(data), &out));
    EXPECT_FALSE(SessionValid(1));
    EXPECT_EQ(0u, Send(1, c.encType, Echo(data), &out)) << "the next call negotiates afresh";
    EXPECT_EQ(data, out);
}

const NegotiationCase kNegotiations[] = {
    {2, "bad-maker-sig"}, {3, "bad-maker-sig"}, {4, "bad-maker-sig"},
    {2, "bad-card-sig"},  {3, "bad-card-sig"},  {4, "bad-card-sig"},
    {4, "short"},         {4, "long"},          {3, "short"},
};
INSTANTIATE_TEST_SUITE_P(Faults, BadNegotiation, ::testing::ValuesIn(kNegotiations));
// A transcript signature whose DigestInfo does not end the type-1 block.
const NegotiationCase kTranscriptTails[] = {{2, "card-sig-tail"}, {3, "card-sig-tail"}};
// Only the two RSA forms are listed, since an SM2 signature has no such block.
INSTANTIATE_TEST_SUITE_P(TranscriptTail, BadNegotiation, ::testing::ValuesIn(kTranscriptTails));

TEST_F(DriverSim, AnswerToReset)
{
    PlugAllKinds(ctl());
    Start();
    Poll();
    for (u32 slot = 1; slot <= 4; ++slot) {
        u8 atr[64];
        u32 len = sizeof atr;
        ASSERT_EQ(0u, DrvGetAtr(slot, atr, &len)) << slot;
        // The text is built with the returned length because the ATR is raw bytes without a
        // closing zero.
        EXPECT_NE(std::string::npos, std::string((char *)atr, len).find("SimKey")) << slot;
    }
}

// ---- Removal and the button ----

struct RemovalCase {
    const char *name;
    u16 pid;
    const char *options;
    const char *fault;
};

class Removal : public DriverSim, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, DuringATransferGivesACleanError)
{
    const RemovalCase &c = GetParam();
    ASSERT_TRUE(ctl().Plug("K1", c.pid, c.options));
    Start();
    Poll();
    // Set after the poll, so that the fault meets the transfers of the command below and not those
    // of finding the key.
    ASSERT_TRUE(ctl().Fault("K1", c.fault));
    Bytes out;
    u32 r = Send(1, 0, Echo(Pattern(100)), &out);
    EXPECT_NE(0u, r);
    // The exact code may differ with the transport and the moment of removal, so only the top
    // twelve bits are compared: 0xE060100E, for example, passes as 0xE0600000.
    EXPECT_EQ(0xE0600000u, r & 0xFFF00000u) << std::hex << r;
    Events e = Poll();
    EXPECT_EQ(std::vector<u32>{1}, e.removed);
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, Send(1, 0, Echo(Pattern(4)), &out));
    // The driver keeps running: the key plugged in again takes slot 1, and the exchange works
    // without a new DrvInit.
    ASSERT_TRUE(ctl().Plug("K1", c.pid, c.options));
    EXPECT_EQ(std::vector<u32>{1}, Poll().inserted);
    ASSERT_EQ(0u, Send(1, 0, Echo(Pattern(4)), &out));
}

// The HID cases fail in a control transfer, the CCID one in a bulk transfer.
const RemovalCase kRemovals[] = {
    {"vendor_on_read", 0xC025, "", "unplug dir=in kind=control"},
    {"vendor_on_write", 0xC025, "", "unplug dir=out kind=control"},
    {"gm_on_read", 0xC101, "", "unplug dir=in kind=control skip=0"},
    {"ccid_on_read", 0x8025, "ifaces=ccid", "unplug dir=in kind=bulk"},
};
INSTANTIATE_TEST_SUITE_P(Transports, Removal, ::testing::ValuesIn(kRemovals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverSim, RemovalWhileWaitingForTheButton)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    Start();
    Poll();
    u32 result = 0;
    // This command is answered only once the button decides, so Send blocks and needs a thread of
    // its own.
    std::thread t([&] { result = Send(1, 0, {0x80, 0xEE, 0x01, 0x00, 0x02, 0xAB, 0xCD}); });
    // Pulled out once the key owes its answer (the driver is polling for it).
    bool owed = false;
    for (int i = 0; i < 60000 && !(owed = ctl().StatusValue("K1", "owed") == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(owed);
    ASSERT_TRUE(ctl().Unplug("K1"));
    // Another thread notices the removal meanwhile.
    Events e = Poll();
    // The result may be read only after the join, as the other thread writes it.
    t.join();
    EXPECT_NE(0u, result);
    // The removal may show up in the first poll or only in this one, depending on timing. The two
    // lists together must hold it exactly once.
    std::vector<u32> later = Poll().removed;
    e.removed.insert(e.removed.end(), later.begin(), later.end());
    EXPECT_EQ(std::vector<u32>{1}, e.removed);
}

TEST_F(DriverSim, ButtonConfirmationWithTheWaitCommand)
{
    for (auto kind : {std::make_pair("K1", 0xC025), std::make_pair("K2", 0xC101)})
        ASSERT_TRUE(ctl().Plug(kind.first, kind.second));
    ASSERT_TRUE(ctl().Plug("K3", 0x8025, "ifaces=ccid"));
    Start();
    Poll();
    for (u32 slot = 1; slot <= 3; ++slot) {
        // Serials are derived from slot numbers, which relies on the keys getting their slots in
        // the order they were plugged in.
        std::string serial = "K" + std::to_string(slot);
        // The key first says "confirm on the key" (90 93), then owes the answer.
        Bytes out;
        // The 93 in the command's fourth byte asks for this early status; with 00 there, as in the
        // removal test, the key stays silent until the button decides.
        EXPECT_EQ(0xE0619093u, Send(slot, 0, {0x80, 0xEE, 0x01, 0x93, 0x02, 0x12, 0x34}, &out))
            << slot;
        std::thread press([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ctl().Press(serial);
        });
        // The wait ends with the press; its limit only bounds a lost one.
        u32 r = Send(slot, 0, Wait(60000), &out);
        press.join();
        EXPECT_EQ(0u, r) << slot;
        EXPECT_EQ((Bytes{0x12, 0x34}), out) << slot;

        // Nobody presses: the wait ends at its limit.
        EXPECT_EQ(0xE0619093u, Send(slot, 0, {0x80, 0xEE, 0x01, 0x93, 0x01, 0x55}, &out));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(KO_R_CARD_BUSY_TIMEOUT, Send(slot, 0, Wait(300), &out)) << slot;
        // Ten times the limit: enough for a slow machine, yet far below the 60 seconds of the wait
        // before.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        // The key still owes the answer to the command nobody confirmed. Expire decides it and the
        // last wait collects it; what it returns does not matter here.
        ctl().Expire(serial);
        Send(slot, 0, Wait(1000), &out);
    }
}

// A protected command confirmed on the button: the key answers it protected
// when the button decides, and the wait pseudo-command (sent with the same
// protection, itself never protected) hands back that answer deciphered.
TEST_F(DriverSim, ProtectedCommandConfirmedOnTheButton)
{
    for (auto kind : {std::make_pair("K1", 0xC025), std::make_pair("K2", 0xC101)})
        ASSERT_TRUE(ctl().Plug(kind.first, kind.second));
    ASSERT_TRUE(ctl().Plug("K3", 0x8025, "ifaces=ccid"));
    Start();
    Poll();
    struct {
        const char *name;
        // A pointer to the member function lets one loop body serve all three ways the button can
        // decide.
        bool (simkey::Control::*button)(const std::string &);
        u32 result;
    } outcomes[] = {{"pressed", &simkey::Control::Press, 0},
                    {"refused", &simkey::Control::Refuse, 0xE0616FF8u},
                    {"expired", &simkey::Control::Expire, 0xE0616FF9u}};
    // The secure-messaging forms each key speaks, by slot.
    const std::vector<u32> forms[] = {
        {KO_ENC_SM_SM2, KO_ENC_SM_RSA_V3}, {KO_ENC_SM_SM2}, {KO_ENC_SM_RSA_V2}};
    for (u32 slot = 1; slot <= 3; ++slot) {
        const std::string serial = "K" + std::to_string(slot);
        for (u32 enc : forms[slot - 1]) {
            for (auto &o : outcomes) {
                SCOPED_TRACE(serial + " enc " + std::to_string(enc) + " " + o.name);
                Bytes out;
                ASSERT_EQ(0xE0619093u,
                          Send(slot, enc, {0x80, 0xEE, 0x01, 0x93, 0x02, 0x12, 0x34}, &out));
                std::thread button([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    (ctl().*o.button)(serial);
                });
                const u32 r = Send(slot, enc, Wait(60000), &out); // ends with the button
                button.join();
                EXPECT_EQ(o.result, r);
                EXPECT_EQ(r ? Bytes{} : (Bytes{0x12, 0x34}), out);
                // A refusal or an expiry is an ordinary answer: 6FF8 and 6FF9 must not be taken
                // for the lost session that 6FFF reports, so the session stays.
                EXPECT_TRUE(SessionValid(slot));
            }
        }
        // Nobody decides: the wait ends at its own limit.
        Bytes out;
        ASSERT_EQ(0xE0619093u,
                  Send(slot, forms[slot - 1][0], {0x80, 0xEE, 0x01, 0x93, 0x01, 0x55}, &out));
        // The limit also holds under protection, and a wait that runs out must hand back no bytes.
        EXPECT_EQ(KO_R_CARD_BUSY_TIMEOUT, Send(slot, forms[slot - 1][0], Wait(300), &out));
        EXPECT_TRUE(out.empty());
        ctl().Expire(serial);
        Send(slot, forms[slot - 1][0], Wait(1000), &out);
    }
}

} // namespace
