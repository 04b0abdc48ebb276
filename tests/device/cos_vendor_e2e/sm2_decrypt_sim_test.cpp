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

// ---- Streams across calls ----

class Sm2Stream : public Sm2Card, public ::testing::WithParamInterface<const Road *> {
protected:
    void SetUp() override
    {
        Sm2Card::SetUp();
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
// its key stream), another process's decryption - the stream's next call is
// refused before anything is sent, and its state is reset; the decryption
// that began meanwhile is unharmed.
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

// A stream belongs to the thread that began it: another thread of the
// process continuing it is refused, whichever began it.
TEST_P(Sm2Stream, AnotherThreadContinuingIsRefused)
{
    const Bytes msg = Pattern(640, 5);
    const Bytes c = kotest::Sm2Encrypt(key1.get(), msg);
    for (bool beginHere : {true, false}) {
        SCOPED_TRACE(beginHere ? "begun here, continued there" : "begun there, continued here");
        BlkCosSm2DecStateTag st{};
        Bytes got;
        u32 first = 1, next = 1;
        auto begin = [&] { first = Step(slot, kKey1, &st, 0, c.data(), kFirst, &got); };
        auto carryOn = [&] { next = Step(slot, kKey1, &st, 0, c.data() + kFirst, 256, &got); };
        if (beginHere) {
            begin();
            std::thread(carryOn).join();
        } else {
            std::thread(begin).join();
            carryOn();
        }
        ASSERT_EQ(0u, first);
        EXPECT_EQ(KO_R_COS_STREAM_LOST, next);
        EXPECT_EQ(0u, st.m_u4Started);
        EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 256), got);
    }
}

const Road *const kRoads[] = {&kHid, &kCcid};
INSTANTIATE_TEST_SUITE_P(Roads, Sm2Stream, ::testing::ValuesIn(kRoads),
                         [](const auto &info) { return std::string(info.param->name); });

} // namespace
} // namespace sm2_decrypt_sim
