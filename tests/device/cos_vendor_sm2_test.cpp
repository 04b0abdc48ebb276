// SM2 decryption of the vendor command layer over a card that answers 80 34
// by its piece rule: at any maximum write a card may report, over either
// road, every command stays within the card's write and the road, no whole
// ciphertext is sent so that the card waits for more, and a stream whose
// card state may have gone is refused before anything is sent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "cos_vendor_script.h"

namespace ko {
namespace cosv {
namespace {
using Bytes = std::vector<u8>;

// What a protected 80 34 carries on each road (the driver's figures).
struct Road {
    const char *name;
    u32 apdu, answer;
};
const Road kRoads[] = {{"hid", 4080, 4109}, {"ccid", 3168, 4093}};

// The card's side of 80 34: a first or whole part longer than one command
// comes in pieces of exactly the part size (answered with nothing), the
// piece of another length ends it; other parts answer their plaintext.
// Each command is checked against the card's maximum write and the road;
// a command or answer the road cannot carry fails as the driver fails it.
class PartCard : public ScriptLink {
public:
    u32 part = 0, write = 0;
    u32 gathered = 0;
    std::string fault;
    std::vector<std::pair<u8, u32>> commands; // kind, data length

    void MaxWrite(u16 w)
    {
        Loaded(517, 0x800, w);
        write = w;
        part = w & ~63u;
    }
    u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) override
    {
        if (way != Way::kSecure || len < 5 || apdu[0] != 0x80 || apdu[1] != 0x34)
            return Fail("not a protected 80 34");
        if (len > secureApdu)
            return KO_R_DRV_BAD_ARG;
        const bool ext = apdu[4] == 0 && len > 7;
        const u32 n = ext ? (u32)(apdu[5] << 8 | apdu[6]) : apdu[4];
        if (len != (ext ? 7u : 5u) + n)
            return Fail("Lc does not match the data");
        const u8 kind = apdu[2];
        commands.emplace_back(kind, n);
        if (n > (write > 98 ? write : 98))
            return Fail("command longer than the card's write");
        u32 answer = n;
        if (kind == 1 || kind == 3) {
            if (n == part) {
                gathered += n;
                answer = 0;
            } else {
                answer = gathered + n - 2 - 96;
                gathered = 0;
            }
        } else if (kind == 0 && n % 64 != 0) {
            return Fail("middle part not whole blocks");
        }
        if (answer > secureAnswer)
            return KO_R_CARD_MALFORMED;
        if (answer > *respLen)
            return KO_R_BUFFER_TOO_SMALL;
        memset(resp, 0x5A, answer);
        *respLen = answer;
        return 0;
    }

private:
    u32 Fail(const char *why)
    {
        fault = why;
        return KO_R_DRV_TRANSPORT;
    }
};

// Maximum writes from the smallest a card reports to the largest a u16
// holds, those around the first part (98 bytes) and the part sizes where a
// whole ciphertext with its key id would fill a piece.
const u16 kWrites[] = {1,    63,   64,   97,   98,   127,  128,  191,  192,  256,
                       2046, 2048, 3070, 3072, 4094, 4096, 4160, 8192, 65535};

TEST(CosVendorSm2, EveryWriteAndRoadTakesEveryLength)
{
    for (const Road &road : kRoads) {
        for (u16 w : kWrites) {
            SCOPED_TRACE(std::string(road.name) + " write " + std::to_string(w));
            // A block and the key id either side of each bound: the shortest
            // ciphertexts, the part size and, for writes the road can
            // narrow, the longest command and answer of the road.
            const u32 part = w & ~63u;
            std::vector<u32> bounds = {97 + 66, part};
            if (w > 2048) {
                bounds.push_back(road.apdu - 9);
                bounds.push_back(road.answer + 96);
            }
            std::set<u32> lengths;
            for (u32 b : bounds)
                for (u32 l = b > 66 ? b - 66 : 97; l <= b + 66; ++l)
                    lengths.insert(l < 97 ? 97 : l);
            if (w >= 256)
                lengths.insert(65536 + 96);
            for (u32 length : lengths) {
                PartCard card;
                card.secureApdu = road.apdu;
                card.secureAnswer = road.answer;
                card.MaxWrite(w);
                const Bytes cipher(length, 0x11);
                Bytes out(length);
                u32 n = length;
                BlkCosSm2DecStateTag st{};
                ASSERT_EQ(0u,
                          AsymDecrypt(card, 0x9000, 1, &st, cipher.data(), length, out.data(), &n))
                    << "length " << length << ": " << card.fault;
                ASSERT_EQ(length - 96, n) << "length " << length;
                // An end shorter than 32 bytes only when all of C2 is.
                for (auto &c : card.commands)
                    if (c.first == 2 && c.second < 32)
                        ASSERT_LT(length - 96, 32u) << "length " << length;
            }
        }
    }
}

// A small whole ciphertext is one kind 3 command; one whose key id would
// fill a piece of the part size, or whose command or answer the road cannot
// carry, streams instead, its middle pieces no longer than the road takes.
TEST(CosVendorSm2, WholeInOneCommandWhereTheCardAndTheRoadAllow)
{
    const std::vector<u8> kStreamed16 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    struct {
        u16 write;
        u32 answer; // of the road
        u32 length;
        std::vector<u8> kinds;
    } cases[] = {
        {2048, 4109, 300, {3}},
        {2048, 4109, 2045, {3}},
        {2048, 4109, 2046, {1, 2}}, // with the key id: exactly the part size
        {2050, 4109, 2046, {1, 2}},
        {2050, 4109, 2047, {3}},
        {3072, 4109, 3070, {1, 2}},
        {4096, 4109, 4071, {3}}, // the longest command the HID road carries
        {4096, 4109, 4072, {1, 2}},
        {4096, 1000, 1096, {3}}, // plaintext of one full answer
        {4096, 1000, 1097, {1, 0, 2}},
        {256, 4109, 4096 + 96, kStreamed16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.write) + " " + std::to_string(c.length));
        PartCard card;
        card.secureAnswer = c.answer;
        card.MaxWrite(c.write);
        const Bytes cipher(c.length, 0x22);
        Bytes out(c.length);
        u32 n = c.length;
        BlkCosSm2DecStateTag st{};
        ASSERT_EQ(0u, AsymDecrypt(card, 0x9000, 1, &st, cipher.data(), c.length, out.data(), &n))
            << card.fault;
        std::vector<u8> kinds;
        for (auto &cmd : card.commands)
            kinds.push_back(cmd.first);
        EXPECT_EQ(c.kinds, kinds);
    }
}

// A card that takes a whole ciphertext for a piece answers it with nothing:
// that is not a plaintext, whatever the status word says.
TEST(CosVendorSm2, AnAnswerOfTheWrongLengthIsNoPlaintext)
{
    for (u32 answered : {0u, 203u, 205u}) {
        SCOPED_TRACE(answered);
        ScriptLink l;
        l.Loaded();
        l.Answer(Bytes(answered, 0x42));
        const Bytes cipher(300, 7);
        Bytes out(300, 0xEE);
        u32 n = (u32)out.size();
        BlkCosSm2DecStateTag st{};
        EXPECT_EQ(KO_R_COS_MALFORMED,
                  AsymDecrypt(l, 0x9000, 1, &st, cipher.data(), 300, out.data(), &n));
        EXPECT_EQ(Bytes(300, 0xEE), out);
    }
}

// A stream's later call goes to the card only while no decryption began on
// it since, from the thread that began it, with its key; otherwise nothing
// is sent, the state is reset and the caller learns the stream is lost.
TEST(CosVendorSm2, StreamGoesOnOnlyWhereItBegan)
{
    struct Case {
        const char *name;
        void (*meanwhile)(ScriptLink &);
        bool otherThread;
        u16 keyId;
        u32 result;
    } cases[] = {
        {"nothing in between", [](ScriptLink &) {}, false, 0x9000, 0},
        {"another decryption began", [](ScriptLink &l) { ++l.ticket; }, false, 0x9000,
         KO_R_COS_STREAM_LOST},
        {"another thread", [](ScriptLink &) {}, true, 0x9000, KO_R_COS_STREAM_LOST},
        {"another key", [](ScriptLink &) {}, false, 0x9001, KO_R_COS_STREAM_LOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        l.Loaded();
        l.Answer({});           // kind 1: C1 || C3
        l.Answer(Bytes(64, 1)); // kind 0
        BlkCosSm2DecStateTag st{};
        const Bytes cipher(96 + 64 + 32 + 64, 3);
        Bytes out(256);
        u32 n = (u32)out.size();
        ASSERT_EQ(0u, AsymDecrypt(l, 0x9000, 0, &st, cipher.data(), 192, out.data(), &n));
        ASSERT_EQ(64u, n);
        c.meanwhile(l);
        const size_t sent = l.sent.size();
        l.Answer(Bytes(96, 2)); // the held 32 and the new 64 end it in one part
        u32 r = 1;
        auto finish = [&] {
            n = (u32)out.size();
            r = AsymDecrypt(l, c.keyId, 1, &st, cipher.data() + 192, 64, out.data(), &n);
        };
        if (c.otherThread)
            std::thread(finish).join();
        else
            finish();
        EXPECT_EQ(c.result, r);
        if (c.result) {
            EXPECT_EQ(sent, l.sent.size());
        } else {
            EXPECT_EQ(96u, n);
            EXPECT_EQ(sent + 1, l.sent.size());
        }
        EXPECT_EQ(Bytes(sizeof st, 0), Bytes((u8 *)&st, (u8 *)&st + sizeof st));
    }
}

} // namespace
} // namespace cosv
} // namespace ko
