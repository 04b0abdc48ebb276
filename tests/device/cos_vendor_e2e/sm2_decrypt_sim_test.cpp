// SM2 decryption on the vendor card through the real driver and the
// simulated key, over HID and CCID, ciphertexts made by OpenSSL: a whole
// ciphertext of every length near the card's part size and near the
// command and answer limits of the road decrypts right in one call at
// every maximum write; a stream continued across calls is refused once
// another decryption began on the card, or when another thread continues
// it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "step_worker.h"
#include "sm2_oracle.h"
#include "vendor_card_fixture.h"

// Named: a unity build puts other files' helpers beside these.
namespace sm2_decrypt_sim {
namespace {

using Bytes = std::vector<u8>;

const char kSerial[] = "VK0002";
const u16 kKey1 = 0x9003, kPub1 = 0x8003, kKey2 = 0x9004, kPub2 = 0x8004;

// A key's road and what one protected 80 34 command carries on it: the data
// of the longest command and the longest plaintext of one answer (the HID
// frame takes a 4,104-byte APDU and the protected answer buffer holds 4,112
// bytes; a CCID message takes 3,190 bytes of APDU and one answer of 4,112
// with its status word; secure messaging adds 15 bytes and SM4 blocks).
struct Road {
    const char *name;
    u16 pid;
    const char *options;
    u32 commandData;
    u32 answer;
};
const Road kHid = {"hid", 0xC025, "", 4073, 4109};
const Road kCcid = {"ccid", 0x8025, "ifaces=ccid", 3161, 4093};

Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
    return b;
}

std::string Hex(const Bytes &b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (u8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

class Sm2Card : public vendorcard::VendorCardTest {
protected:
    Pkey key1, key2;

    Sm2Card() : VendorCardTest(kSerial) {}

    void Plug(const Road &road)
    {
        param = drvsim::EveryKey(0x5B);
        ASSERT_TRUE(ctl().Plug(kSerial, road.pid, std::string("cos=vendor ") + road.options));
    }
    // The card's maximum write first: the layer reads it with the record.
    void Start(u32 maxWrite)
    {
        ASSERT_TRUE(Cos("set max-write=" + std::to_string(maxWrite)));
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlkFatCardInfoTag *ci = nullptr;
        ASSERT_EQ(0u, CosLoadCardInfo(slot, &ci));
        ASSERT_EQ(maxWrite, ci->m_u2MaxWrite);
        Login();
        key1 = Generate(kKey1, kPub1);
        key2 = Generate(kKey2, kPub2);
        ASSERT_TRUE(key1 && key2);
    }
    Pkey Generate(u16 priv, u16 pub)
    {
        BlkAsymKeyTag k{};
        EXPECT_EQ(0u, CosGenKeyPair(slot, priv, pub, 0x01, 0, &k));
        return Pkey(kotest::Sm2Public(k.m_u1Sm2X, k.m_u1Sm2Y));
    }
    // A whole decryption in one call: the size first, then the plaintext.
    u32 Whole(u16 keyId, const Bytes &cipher, Bytes *plain)
    {
        BlkCosSm2DecStateTag st{};
        u32 n = 0;
        u32 r = CosAsymDecrypt(slot, keyId, 1, &st, cipher.data(), (u32)cipher.size(), nullptr, &n);
        if (r)
            return r;
        EXPECT_EQ(cipher.size() - 96, n);
        plain->assign(n, 0xEE);
        r = CosAsymDecrypt(slot, keyId, 1, &st, cipher.data(), (u32)cipher.size(), plain->data(),
                           &n);
        plain->resize(r ? 0 : n);
        EXPECT_EQ(Bytes(sizeof st, 0), Bytes((u8 *)&st, (u8 *)&st + sizeof st));
        return r;
    }
    // One call of a stream; the output buffer holds sentinels until written.
    static u32 Step(u32 slotNo, u16 keyId, BlkCosSm2DecStateTag *st, u32 final, const u8 *data,
                    u32 length, Bytes *plain)
    {
        Bytes out(length + 32, 0xEE);
        u32 n = (u32)out.size();
        const u32 r = CosAsymDecrypt(slotNo, keyId, final, st, data, length, out.data(), &n);
        if (r == 0)
            plain->insert(plain->end(), out.begin(), out.begin() + n);
        else
            EXPECT_EQ(Bytes(out.size(), 0xEE), out) << "bytes written by a failed call";
        return r;
    }
    // The protected 80 34 commands the card saw since the last look.
    std::vector<std::string> DecryptCommands()
    {
        const std::string t = ctl().Command("trace serial=" + std::string(kSerial));
        std::vector<std::string> cmds;
        std::stringstream in(t.substr(t.find(' ') == std::string::npos ? t.size() : t.find(' ')));
        std::string item;
        while (std::getline(in, item, ',')) {
            while (!item.empty() && item.front() == ' ')
                item.erase(item.begin());
            if (item.rfind("sm:8034", 0) == 0)
                cmds.push_back(item);
        }
        return cmds;
    }
};

// ---- Every length near every limit, in one call ----

struct SweepCase {
    const Road *road;
    u32 maxWrite;
};

class Sm2DecryptSweep : public Sm2Card, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sm2DecryptSweep, EveryLengthNearEachLimitDecryptsRight)
{
    const Road &road = *GetParam().road;
    const u32 maxWrite = GetParam().maxWrite;
    Plug(road);
    Start(maxWrite);
    // The figures of the road are the driver's: the lengths below straddle
    // where it must change its layout.
    u32 apdu = 0, answer = 0;
    ASSERT_EQ(0u, DrvGetApduLimits(slot, KO_ENC_SM_SM2, &apdu, &answer));
    ASSERT_EQ(road.commandData + 7, apdu);
    ASSERT_EQ(road.answer, answer);

    // Ciphertext lengths: the part size (a whole ciphertext with its key id
    // filling it is the card's non-final piece), the longest whole
    // ciphertext whose plaintext one answer carries and, when the card takes
    // more than the road does, the longest one command carries.
    const u32 part = maxWrite & ~63u;
    std::vector<u32> bounds = {part, road.answer + 96};
    if (maxWrite > road.commandData)
        bounds.push_back(road.commandData - 2);
    std::set<u32> lengths;
    for (u32 b : bounds)
        for (u32 l = b > 300 ? b - 300 : 97; l <= b + 300; ++l)
            lengths.insert(l < 97 ? 97 : l);
    for (u32 plainLen : {1u, 16384u, 65536u})
        lengths.insert(plainLen + 96);

    for (u32 length : lengths) {
        const Bytes msg = Pattern(length - 96, length);
        const Bytes cipher = kotest::Sm2Encrypt(length % 2 ? key1.get() : key2.get(), msg);
        ASSERT_EQ(length, cipher.size());
        Bytes plain;
        ASSERT_EQ(0u, Whole(length % 2 ? kKey1 : kKey2, cipher, &plain)) << "length " << length;
        ASSERT_EQ(msg, plain) << "length " << length;
    }
}

const SweepCase kSweep[] = {{&kHid, 256},   {&kHid, 2048}, {&kHid, 3072},  {&kHid, 4096},
                            {&kHid, 8192},  {&kCcid, 256}, {&kCcid, 2048}, {&kCcid, 3072},
                            {&kCcid, 4096}, {&kCcid, 8192}};
INSTANTIATE_TEST_SUITE_P(Roads, Sm2DecryptSweep, ::testing::ValuesIn(kSweep), [](const auto &info) {
    return std::string(info.param.road->name) + "_" + std::to_string(info.param.maxWrite);
});

// ---- Every form near every boundary, small cards too ----

// A ciphertext given every way the layer takes it: whole in one call, in
// three calls of a stream, and as CosDecryptPart parts (a first, middles,
// an end; and whole, where the card takes it so). Each gives exactly the
// plaintext, or is refused with nothing sent where no command layout
// carries it: a 30-byte message on a card that writes 150 bytes.
class Sm2FormSweep : public Sm2Card, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sm2FormSweep, EveryFormNearEveryBoundary)
{
    const Road &road = *GetParam().road;
    const u32 w = GetParam().maxWrite;
    Plug(road);
    Start(w);
    const u32 part = w & ~63u, command = w < road.commandData ? w : road.commandData;
    const u32 whole = w / 64 * 192;
    std::set<u32> lengths;
    for (u32 b : {97u, 126u, 128u, 160u, 192u, 224u, part - 2, part, part + 96, command - 2,
                  command, command + 96, road.answer + 96, whole, 2 * part})
        for (u32 l = b - 2; l <= b + 2; ++l)
            if (l >= 97)
                lengths.insert(l);
    auto refused = [&](u32 r) {
        EXPECT_EQ(KO_R_COS_NO_LAYOUT, r);
        return DecryptCommands().empty();
    };
    for (u32 length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        const bool small = w < 192 && length == 126;
        const Bytes msg = Pattern(length - 96, length);
        const u16 key = length % 2 ? kKey1 : kKey2;
        const Bytes c = kotest::Sm2Encrypt(length % 2 ? key1.get() : key2.get(), msg);
        DecryptCommands();
        Bytes plain;
        const u32 r = Whole(key, c, &plain);
        if (small) {
            EXPECT_TRUE(refused(r));
        } else {
            ASSERT_EQ(0u, r);
            ASSERT_EQ(msg, plain);
        }
        if (length < 128)
            continue; // no stream carries a message shorter than an end
        // A stream: about half first (C1 || C3, blocks, 32 held), blocks,
        // the rest.
        const u32 first = 128 + (length - 128) / 128 * 64;
        const u32 middle = (length - first) / 128 * 64;
        BlkCosSm2DecStateTag st{};
        Bytes got;
        ASSERT_EQ(0u, Step(slot, key, &st, 0, c.data(), first, &got));
        if (middle) {
            ASSERT_EQ(0u, Step(slot, key, &st, 0, c.data() + first, middle, &got));
        }
        ASSERT_EQ(
            0u, Step(slot, key, &st, 1, c.data() + first + middle, length - first - middle, &got));
        ASSERT_EQ(msg, got);
        // Parts: a first of about half, middles, an end of at least 32.
        const u32 c2 = length - 96;
        const u32 head = 96 + (c2 - 32) / 128 * 64, blocks = (length - head - 32) / 128 * 64;
        Bytes parts;
        for (auto [kind, from, to] : {std::tuple<u8, u32, u32>{1, 0, head},
                                      {0, head, head + blocks},
                                      {2, head + blocks, length}}) {
            if (from == to)
                continue;
            u32 n = to - from;
            Bytes out(n);
            ASSERT_EQ(0u,
                      CosDecryptPart(slot, key, kind, c.data() + from, to - from, out.data(), &n))
                << "kind " << (int)kind;
            parts.insert(parts.end(), out.begin(), out.begin() + n);
        }
        ASSERT_EQ(msg, parts);
        if (length <= whole) {
            u32 n = length;
            Bytes out(n);
            ASSERT_EQ(0u, CosDecryptPart(slot, key, 3, c.data(), length, out.data(), &n));
            out.resize(n);
            ASSERT_EQ(msg, out);
        }
    }
}

const SweepCase kSmallAndLarge[] = {{&kHid, 150},   {&kHid, 1000}, {&kHid, 2048},  {&kHid, 4096},
                                    {&kHid, 8192},  {&kCcid, 150}, {&kCcid, 1000}, {&kCcid, 2048},
                                    {&kCcid, 4096}, {&kCcid, 8192}};
INSTANTIATE_TEST_SUITE_P(Writes, Sm2FormSweep, ::testing::ValuesIn(kSmallAndLarge),
                         [](const auto &info) {
                             return std::string(info.param.road->name) + "_" +
                                    std::to_string(info.param.maxWrite);
                         });

// ---- Streams across calls ----

class Sm2Stream : public Sm2Card, public ::testing::WithParamInterface<const Road *> {
protected:
    void SetUp() override
    {
        Sm2Card::SetUp();
        if (HasFatalFailure())
            return;
        Plug(*GetParam());
        Start(2048);
    }
    // A stream's first call: C1 || C3, 256 bytes of C2 and 32 held back.
    static const u32 kFirst = 96 + 256 + 32;
};

// A small whole decryption is one command, kind 3; a stream given in three
// calls decrypts right.
TEST_P(Sm2Stream, WholeInOneCommandAndAnUninterruptedStream)
{
    const Bytes msg = Pattern(204, 1);
    const Bytes cipher = kotest::Sm2Encrypt(key1.get(), msg);
    DecryptCommands();
    Bytes plain;
    ASSERT_EQ(0u, Whole(kKey1, cipher, &plain));
    EXPECT_EQ(msg, plain);
    EXPECT_EQ(std::vector<std::string>{"sm:80340300"}, DecryptCommands());

    const Bytes long1 = Pattern(640, 2);
    const Bytes c1 = kotest::Sm2Encrypt(key1.get(), long1);
    BlkCosSm2DecStateTag st{};
    Bytes got;
    ASSERT_EQ(0u, Step(slot, kKey1, &st, 0, c1.data(), kFirst, &got));
    ASSERT_EQ(0u, Step(slot, kKey1, &st, 0, c1.data() + kFirst, 256, &got));
    ASSERT_EQ(0u, Step(slot, kKey1, &st, 1, c1.data() + kFirst + 256, 96, &got));
    EXPECT_EQ(long1, got);
    EXPECT_EQ(0u, st.m_u4Started);
}

// Whatever began on the card after a stream's first call - a whole
// decryption, another key's stream (still open: the card would go on with
// its key stream), another process's decryption - the stream's next calls
// are refused before anything is sent, up to its last, which resets its
// state; the decryption that began meanwhile is unharmed.
TEST_P(Sm2Stream, StreamLostToAnotherDecryptionIsRefused)
{
    const Bytes msg1 = Pattern(640, 3), msg2 = Pattern(300, 4);
    const Bytes c1 = kotest::Sm2Encrypt(key1.get(), msg1);
    const Bytes c2 = kotest::Sm2Encrypt(key2.get(), msg2);
    struct Case {
        const char *name;
        std::function<void()> meanwhile;
    };
    kotest::PeerProcess peer("drv_peer", KO_DRV_PEER);
    char product[16];
    snprintf(product, sizeof product, "%08X", param.m_u4ProductId);
    ASSERT_EQ("00000000", peer.Do(std::string("init ") + product + " 3"));
    ASSERT_EQ(0u, peer.Do("poll").find("00000000"));
    BlkCosSm2DecStateTag other{};
    Bytes otherPlain;
    const Case cases[] = {
        {"a whole decryption with the same key",
         [&] {
             Bytes plain;
             ASSERT_EQ(0u, Whole(kKey1, kotest::Sm2Encrypt(key1.get(), msg2), &plain));
             EXPECT_EQ(msg2, plain);
         }},
        {"another key's stream, still open",
         [&] {
             // Its plaintext so far; it ends after the refused call below.
             other = BlkCosSm2DecStateTag{};
             otherPlain.clear();
             ASSERT_EQ(0u, Step(slot, kKey2, &other, 0, c2.data(), 96 + 128 + 32, &otherPlain));
         }},
        {"another process's decryption",
         [&] {
             std::stringstream cmd;
             cmd << "sm2dec " << slot << " " << std::hex << kKey2 << " " << Hex(c2);
             EXPECT_EQ("00000000 " + Hex(msg2), peer.Do(cmd.str()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlkCosSm2DecStateTag st{};
        Bytes got;
        ASSERT_EQ(0u, Step(slot, kKey1, &st, 0, c1.data(), kFirst, &got));
        c.meanwhile();
        DecryptCommands();
        EXPECT_EQ(KO_R_COS_STREAM_LOST, Step(slot, kKey1, &st, 0, c1.data() + kFirst, 256, &got));
        // Refused until its last call, which ends it.
        EXPECT_EQ(KO_R_COS_STREAM_LOST, Step(slot, kKey1, &st, 0, c1.data() + kFirst, 256, &got));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, Step(slot, kKey1, &st, 1, c1.data() + kFirst + 256,
                                             (u32)c1.size() - kFirst - 256, &got));
        EXPECT_TRUE(DecryptCommands().empty());
        EXPECT_EQ(Bytes(sizeof st, 0), Bytes((u8 *)&st, (u8 *)&st + sizeof st));
        EXPECT_EQ(Bytes(msg1.begin(), msg1.begin() + 256), got);
        if (other.m_u4Started) {
            ASSERT_EQ(0u, Step(slot, kKey2, &other, 1, c2.data() + 256, (u32)c2.size() - 256,
                               &otherPlain));
            EXPECT_EQ(msg2, otherPlain);
        }
    }
}

// A stream belongs to the thread that began it: another thread giving its
// state a part is refused with nothing sent, and the stream goes on for the
// thread that began it, whichever that was.
TEST_P(Sm2Stream, AnotherThreadNeitherContinuesNorEndsIt)
{
    const Bytes msg = Pattern(640, 5);
    const Bytes c = kotest::Sm2Encrypt(key1.get(), msg);
    for (bool beginHere : {true, false}) {
        SCOPED_TRACE(beginHere ? "begun here, given a part there" : "begun there, given one here");
        BlkCosSm2DecStateTag st{};
        Bytes got, theirs;
        u32 first = 1, next = 0;
        auto begin = [&] { first = Step(slot, kKey1, &st, 0, c.data(), kFirst, &got); };
        auto intrude = [&] { next = Step(slot, kKey1, &st, 0, c.data() + kFirst, 256, &theirs); };
        auto carryOn = [&] {
            ASSERT_EQ(0u, Step(slot, kKey1, &st, 0, c.data() + kFirst, 256, &got));
            ASSERT_EQ(0u, Step(slot, kKey1, &st, 1, c.data() + kFirst + 256,
                               (u32)c.size() - kFirst - 256, &got));
        };
        kotest::StepWorker there;
        if (beginHere) {
            begin();
            DecryptCommands();
            there.Run(intrude);
            EXPECT_TRUE(DecryptCommands().empty());
            carryOn();
        } else {
            there.Run(begin);
            DecryptCommands();
            intrude();
            EXPECT_TRUE(DecryptCommands().empty());
            there.Run(carryOn);
        }
        ASSERT_EQ(0u, first);
        EXPECT_EQ(KO_R_COS_STREAM_LOST, next);
        EXPECT_TRUE(theirs.empty());
        EXPECT_EQ(msg, got);
        EXPECT_EQ(0u, st.m_u4Started);
    }
}

// Callers of the stream form interleaved - two threads, each with a state
// of its own, and another process - each call in the two-call form: the
// card holds one stream, so a stream whose card stream another began is
// refused with nothing sent, and every later call of it too until its last;
// every other call gives exactly its plaintext. A stream begun anew, or one
// left for good, leaves the others right.
TEST_P(Sm2Stream, InterleavedStreamsEachGetTheirOwnOrAClearRefusal)
{
    kotest::PeerProcess peer("drv_peer", KO_DRV_PEER);
    char product[16];
    snprintf(product, sizeof product, "%08X", param.m_u4ProductId);
    ASSERT_EQ("00000000", peer.Do(std::string("init ") + product + " 3"));
    ASSERT_EQ(0u, peer.Do("poll").find("00000000"));

    // A stream: ciphertext, plaintext so far, its state and its calls (ends
    // of parts; the last at the ciphertext's end).
    struct Stream {
        u16 key;
        Bytes msg, c, got;
        BlkCosSm2DecStateTag st{};
        std::vector<u32> ends;
        size_t next = 0;
    };
    auto make = [&](u16 key, size_t n, u32 seed) {
        Stream s;
        s.key = key;
        s.msg = Pattern(n, seed);
        s.c = kotest::Sm2Encrypt(key == kKey1 ? key1.get() : key2.get(), s.msg);
        // A first call of C1 || C3, a block and 32 held; blocks; the rest.
        s.ends = {96 + 64 + 32, 96 + 64 + 32 + 128, (u32)s.c.size()};
        return s;
    };
    // One call, its size asked first: nothing is sent for the size, and a
    // refusal sends nothing at all.
    auto call = [&](Stream &s) -> u32 {
        const u32 from = s.next ? s.ends[s.next - 1] : 0, to = s.ends[s.next];
        const u32 final = s.next + 1 == s.ends.size();
        s.next = final ? 0 : s.next + 1;
        DecryptCommands();
        u32 asked = 0;
        u32 r = CosAsymDecrypt(slot, s.key, final, &s.st, s.c.data() + from, to - from, nullptr,
                               &asked);
        if (r == 0) {
            EXPECT_TRUE(DecryptCommands().empty()) << "a size query was sent";
            Bytes out(asked, 0xEE);
            r = CosAsymDecrypt(slot, s.key, final, &s.st, s.c.data() + from, to - from, out.data(),
                               &asked);
            if (r == 0)
                s.got.insert(s.got.end(), out.begin(), out.begin() + asked);
            else
                EXPECT_EQ(Bytes(out.size(), 0xEE), out) << "bytes written by a failed call";
        }
        if (r != 0) {
            EXPECT_TRUE(DecryptCommands().empty()) << "a refused call was sent";
        }
        return r;
    };
    // The peer's own stream, in three calls.
    Stream theirs = make(kKey2, 400, 20);
    std::string theirsGot;
    auto peerCall = [&]() -> std::string {
        const u32 from = theirs.next ? theirs.ends[theirs.next - 1] : 0,
                  to = theirs.ends[theirs.next];
        const u32 final = theirs.next + 1 == theirs.ends.size();
        theirs.next = final ? 0 : theirs.next + 1;
        std::stringstream cmd;
        cmd << "sm2step " << slot << " " << std::hex << kKey2 << " " << std::dec << final << " "
            << Hex(Bytes(theirs.c.begin() + from, theirs.c.begin() + to));
        const std::string a = peer.Do(cmd.str());
        if (a.rfind("00000000", 0) != 0)
            return a;
        theirsGot += a.size() > 9 ? a.substr(9) : "";
        return "";
    };
    const u32 lost = KO_R_COS_STREAM_LOST;
    Stream a = make(kKey1, 600, 21), b = make(kKey1, 500, 22), c = make(kKey2, 300, 23);
    kotest::StepWorker other;
    auto onOther = [&](Stream &s) {
        u32 rb = 1;
        other.Run([&] { rb = call(s); });
        return rb;
    };
    // Two threads on one key: the later begin takes the card.
    EXPECT_EQ(0u, call(a));
    EXPECT_EQ(0u, onOther(b));
    EXPECT_EQ(lost, call(a));
    EXPECT_EQ(0u, onOther(b));
    EXPECT_EQ(lost, call(a)); // refused until its last call, which it is
    EXPECT_EQ(0u, onOther(b));
    EXPECT_EQ(b.msg, b.got);
    // Another key, the same thread, a new stream after the refused one, and
    // another process's stream taking the card.
    a.got.clear();
    EXPECT_EQ(0u, call(a));
    EXPECT_EQ("", peerCall());
    EXPECT_EQ(lost, call(a));
    EXPECT_EQ("", peerCall());
    EXPECT_EQ(Hex(Bytes(theirs.msg.begin(), theirs.msg.begin() + 64 + 128)), theirsGot);
    EXPECT_EQ(0u, onOther(c)); // c begins: the peer's stream is gone
    EXPECT_NE("", peerCall());
    EXPECT_EQ(lost, call(a));
    EXPECT_EQ(0u, onOther(c));
    EXPECT_EQ(0u, onOther(c));
    EXPECT_EQ(c.msg, c.got);
    // One left for good after its first call; the next ones are right.
    Stream left = make(kKey1, 300, 24), after = make(kKey1, 700, 25);
    EXPECT_EQ(0u, call(left));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0u, call(after));
    EXPECT_EQ(after.msg, after.got);
}

const Road *const kRoads[] = {&kHid, &kCcid};
INSTANTIATE_TEST_SUITE_P(Roads, Sm2Stream, ::testing::ValuesIn(kRoads),
                         [](const auto &info) { return std::string(info.param->name); });

// ---- A refused first part of CosDecryptPart ----

// The thread's stream left open after its first part; then a first part of
// another ciphertext that is refused: for its length, for no command layout
// carrying it (the card's record reporting a write below a block), or empty.
// It begins the thread's stream all the same, refused: its middle and end
// are refused with nothing sent to the key, never deciphered on the stream
// left open, which is ended; after its end a first part begins anew.
class Sm2RefusedFirstPart : public Sm2Card, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sm2RefusedFirstPart, BeginsARefusedStreamNotTheOneLeftOpen)
{
    Plug(*GetParam().road);
    Start(GetParam().maxWrite);
    BlkFatCardInfoTag *ci = nullptr;
    ASSERT_EQ(0u, CosLoadCardInfo(slot, &ci));
    const Bytes msgA = Pattern(200, 31), msgB = Pattern(200, 32);
    const Bytes a = kotest::Sm2Encrypt(key1.get(), msgA), b = kotest::Sm2Encrypt(key1.get(), msgB);
    const u32 lost = KO_R_COS_STREAM_LOST;
    // A part of a ciphertext's bytes from..to; its plaintext appended.
    auto part = [&](u8 kind, const Bytes &c, u32 from, u32 to, Bytes *plain) {
        Bytes out(to - from + 1, 0xEE);
        u32 n = (u32)out.size();
        const u32 r = CosDecryptPart(slot, kKey1, kind, c.data() + from, to - from, out.data(), &n);
        if (r == 0)
            plain->insert(plain->end(), out.begin(), out.begin() + n);
        else
            EXPECT_EQ(Bytes(out.size(), 0xEE), out) << "bytes written by a refused part";
        return r;
    };
    const struct {
        const char *name;
        u32 length;
        u16 write; // the card's record meanwhile, 0 as it is
        u32 result;
    } cases[] = {
        {"C1 || C3, a block and a byte", 161, 0, KO_R_COS_NO_LAYOUT},
        {"C1 || C3 and half a block", 128, 0, KO_R_COS_NO_LAYOUT},
        {"shorter than C1 || C3", 95, 0, KO_R_COS_NO_LAYOUT},
        {"no command layout", 160, 63, KO_R_COS_NO_LAYOUT},
        {"empty", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes gotA, gotB;
        ASSERT_EQ(0u, part(1, a, 0, 160, &gotA));
        ASSERT_EQ(Bytes(msgA.begin(), msgA.begin() + 64), gotA);
        const long answers = ctl().StatusValue(kSerial, "answers");
        ASSERT_GT(answers, 0);
        const u16 write = ci->m_u2MaxWrite;
        if (c.write)
            ci->m_u2MaxWrite = c.write;
        EXPECT_EQ(c.result, part(1, b, 0, c.length, &gotB));
        ci->m_u2MaxWrite = write;
        EXPECT_EQ(lost, part(0, b, c.length, c.length + 64, &gotB));
        EXPECT_EQ(lost, part(0, a, 160, 224, &gotA));
        EXPECT_EQ(lost, part(2, b, c.length + 64, (u32)b.size(), &gotB));
        EXPECT_EQ(lost, part(0, a, 160, 224, &gotA));
        EXPECT_EQ(lost, part(2, a, 224, (u32)a.size(), &gotA));
        EXPECT_EQ(answers, ctl().StatusValue(kSerial, "answers"));
        EXPECT_TRUE(gotB.empty());
        EXPECT_EQ(64u, gotA.size());
        // Begun anew.
        gotB.clear();
        ASSERT_EQ(0u, part(1, b, 0, 160, &gotB));
        ASSERT_EQ(0u, part(0, b, 160, 224, &gotB));
        ASSERT_EQ(0u, part(2, b, 224, (u32)b.size(), &gotB));
        EXPECT_EQ(msgB, gotB);
    }
}

const SweepCase kRefusedFirst[] = {{&kHid, 4096}, {&kCcid, 150}};
INSTANTIATE_TEST_SUITE_P(Writes, Sm2RefusedFirstPart, ::testing::ValuesIn(kRefusedFirst),
                         [](const auto &info) {
                             return std::string(info.param.road->name) + "_" +
                                    std::to_string(info.param.maxWrite);
                         });

// ---- CosDecryptPart and the caller's room ----

// A piece's plaintext length follows from its kind and length: a buffer too
// short for it is told that length (KO_R_COS_TOO_SMALL) before anything goes
// to the key, at every kind; a middle's or an end's stream goes on for the
// same piece with room, and gives the right plaintext; a first part with no
// room begins a refused stream. A piece the card refuses ends its stream:
// the later pieces are refused with nothing sent until a new first part.
class Sm2PieceRoom : public Sm2Card, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sm2PieceRoom, AShortBufferSendsNothingAndARefusedPieceEndsItsStream)
{
    Plug(*GetParam().road);
    Start(GetParam().maxWrite);
    const Bytes msg = Pattern(200, 41);
    const Bytes c = kotest::Sm2Encrypt(key1.get(), msg);
    const u32 lost = KO_R_COS_STREAM_LOST;
    // A part of the ciphertext's bytes from..to with room bytes of buffer;
    // its plaintext appended, the length it was told in *told.
    Bytes got;
    u32 told = 0;
    auto part = [&](u8 kind, u32 from, u32 to, u32 room) {
        Bytes out(room + 1, 0xEE);
        told = room;
        const u32 r =
            CosDecryptPart(slot, kKey1, kind, c.data() + from, to - from, out.data(), &told);
        if (r == 0)
            got.insert(got.end(), out.begin(), out.begin() + told);
        else
            EXPECT_EQ(Bytes(out.size(), 0xEE), out) << "bytes written by a refused part";
        return r;
    };
    auto answers = [&] { return ctl().StatusValue(kSerial, "answers"); };
    long before = answers();
    // A first part with no room: nothing sent, and its stream refused.
    EXPECT_EQ(KO_R_COS_TOO_SMALL, part(1, 0, 160, 63));
    EXPECT_EQ(64u, told);
    EXPECT_EQ(lost, part(0, 160, 224, 64));
    EXPECT_EQ(before, answers());
    // Then each kind short, then with room, in the stream's order: a middle,
    // the end (the message whole), a whole part (the message again).
    ASSERT_EQ(0u, part(1, 0, 160, 64));
    const u32 end = (u32)c.size();
    const struct {
        u8 kind;
        u32 from, to, need;
        bool whole; // the message is complete after it
    } rows[] = {{0, 160, 224, 64, false}, {2, 224, end, 72, true}, {3, 0, end, 200, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        before = answers();
        EXPECT_EQ(KO_R_COS_TOO_SMALL, part(row.kind, row.from, row.to, row.need - 1));
        EXPECT_EQ(row.need, told);
        EXPECT_EQ(before, answers());
        ASSERT_EQ(0u, part(row.kind, row.from, row.to, row.need));
        if (row.whole) {
            EXPECT_EQ(msg, got);
            got.clear();
        }
    }

    // A middle the card refuses: the rest of its stream goes unsent.
    got.clear();
    ASSERT_EQ(0u, part(1, 0, 160, 64));
    ASSERT_TRUE(Cos("fault cmd=sm2dec sw=6A80"));
    EXPECT_EQ(KO_R_CARD(0x6A80), part(0, 160, 224, 64));
    before = answers();
    EXPECT_EQ(lost, part(0, 160, 224, 64));
    EXPECT_EQ(lost, part(2, 224, (u32)c.size(), 72));
    EXPECT_EQ(before, answers());
    got.clear();
    ASSERT_EQ(0u, part(1, 0, 160, 64));
    ASSERT_EQ(0u, part(0, 160, 224, 64));
    ASSERT_EQ(0u, part(2, 224, (u32)c.size(), 72));
    EXPECT_EQ(msg, got);
}

INSTANTIATE_TEST_SUITE_P(Writes, Sm2PieceRoom, ::testing::ValuesIn(kRefusedFirst),
                         [](const auto &info) {
                             return std::string(info.param.road->name) + "_" +
                                    std::to_string(info.param.maxWrite);
                         });

} // namespace
} // namespace sm2_decrypt_sim
