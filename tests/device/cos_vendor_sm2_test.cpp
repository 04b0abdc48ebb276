// SM2 decryption of the vendor command layer over a card that answers 80 34
// by its rules: at any maximum write a card may report, over either road,
// every command stays within the card's write and the road, no part is sent
// so that the card waits for more, an end carries at least 32 bytes, and a
// length no command layout can carry is refused before anything is sent. A
// stream given across calls goes on only for the caller that began it and
// only while the card holds it; once refused it stays refused, unsent,
// until the caller's last call.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "cos_vendor_script.h"
#include "../common/forked_child.h"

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
// piece of another length ends it with the key id; a middle is whole
// blocks and an end at least 32 bytes, both only after a first part; no
// command is longer than the card's write. Its plaintext answers carry
// 0x5A bytes. A command or answer the road cannot carry fails as the
// driver fails it.
class PartCard : public ScriptLink {
public:
    u32 part = 0, write = 0;
    u32 gathered = 0;
    u8 gatheringKind = 0;
    bool streaming = false;
    std::string fault;
    std::vector<std::pair<u8, u32>> commands; // kind, data length
    // What the road's limits and the card's count of decryptions answer.
    u32 limitsResult = 0, ticketResult = 0;
    // The card's answer to the next command instead of its plaintext: a
    // status word, or (cut) a plaintext shorter than the one due.
    u32 refuseNext = 0;
    bool cutNext = false;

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
        if (n > write)
            return Fail("command longer than the card's write");
        if (refuseNext) {
            const u32 rv = refuseNext;
            refuseNext = 0;
            streaming = false;
            gathered = 0;
            return rv;
        }
        u32 answer = n;
        if (kind == 1 || kind == 3) {
            if (gathered && gatheringKind != kind)
                return Fail("a part of another kind before a part ended");
            if (n == part) {
                gathered += n;
                gatheringKind = kind;
                answer = 0;
            } else {
                if (gathered + n < 2 + 96 || (kind == 3 && gathered + n == 2 + 96))
                    return Fail("a part too short");
                answer = gathered + n - 2 - 96;
                gathered = 0;
                if (kind == 1 && answer % 64 != 0)
                    return Fail("a first part with a broken block");
                streaming = kind == 1;
            }
        } else if (!streaming) {
            return Fail("a middle or an end without a first part");
        } else if (kind == 0 && n % 64 != 0) {
            return Fail("middle part not whole blocks");
        } else if (kind == 2) {
            if (n < 32)
                return Fail("an end shorter than 32 bytes");
            streaming = false;
        }
        if (answer > secureAnswer)
            return KO_R_CARD_MALFORMED;
        if (answer > *respLen)
            return KO_R_BUFFER_TOO_SMALL;
        if (cutNext && answer) {
            cutNext = false;
            answer -= 1;
        }
        memset(resp, 0x5A, answer);
        *respLen = answer;
        return 0;
    }
    u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) override
    {
        return limitsResult ? limitsResult : ScriptLink::Limits(way, maxApdu, maxAnswer);
    }
    u32 StreamTicket(bool begin, u64 *t) override
    {
        return ticketResult ? ticketResult : ScriptLink::StreamTicket(begin, t);
    }

private:
    u32 Fail(const char *why)
    {
        if (fault.empty())
            fault = why;
        return KO_R_DRV_TRANSPORT;
    }
};

// Maximum writes from the smallest a card reports to the largest a u16
// holds: below a block, around the first part (98 bytes), part sizes where
// a short whole ciphertext with its key id would fill a piece, and where
// the road narrows what the card takes.
const u16 kWrites[] = {1,   63,   64,   65,   97,   98,   127,  128,  150,  191,  192,
                       256, 1000, 2046, 2048, 3070, 3072, 4094, 4096, 4160, 8192, 65535};

// The ciphertext lengths worth trying at a write: a block and the key id
// either side of each bound (the shortest ciphertexts, the part size, the
// longest command and answer of the road), and one long one.
std::set<u32> LengthsNear(u16 w, const Road &road)
{
    const u32 part = w & ~63u;
    std::vector<u32> bounds = {97 + 66, part, w};
    if (w > 2048) {
        bounds.push_back(road.apdu - 9);
        bounds.push_back(road.answer + 96);
    }
    std::set<u32> lengths;
    for (u32 b : bounds)
        for (u32 l = b > 66 ? b - 66 : 97; l <= b + 66; ++l)
            lengths.insert(l < 97 ? 97 : l);
    // Where a piece more is needed, and the most a whole part may hold.
    for (u32 b : {part * 2, (w / 64u) * 192})
        for (u32 l = b > 3 ? b - 3 : 97; l <= b + 3; ++l)
            lengths.insert(l < 97 ? 97 : l);
    if (w >= 256)
        lengths.insert(65536 + 96);
    return lengths;
}

// A whole ciphertext in one call: decrypted with every command within the
// card's rules, or refused with nothing sent. Cards that write at least
// 192 bytes take every length; one that writes less refuses a few short
// messages (the test below says which); a card below a block takes none.
TEST(CosVendorSm2, EveryWriteAndRoadTakesEveryLengthOrRefusesUnsent)
{
    for (const Road &road : kRoads) {
        for (u16 w : kWrites) {
            SCOPED_TRACE(std::string(road.name) + " write " + std::to_string(w));
            for (u32 length : LengthsNear(w, road)) {
                PartCard card;
                card.secureApdu = road.apdu;
                card.secureAnswer = road.answer;
                card.MaxWrite(w);
                const Bytes cipher(length, 0x11);
                Bytes out(length, 0xEE);
                u32 n = length;
                BlkCosSm2DecStateTag st{};
                const u32 rv =
                    AsymDecrypt(card, 0x9000, 1, &st, cipher.data(), length, out.data(), &n);
                ASSERT_EQ("", card.fault) << "length " << length;
                const bool refusable = w < 96 || (w < 192 && length <= 127);
                if (rv != 0) {
                    ASSERT_TRUE(refusable) << "length " << length << ": " << std::hex << rv;
                    ASSERT_EQ(KO_R_COS_NO_LAYOUT, rv) << "length " << length;
                    ASSERT_TRUE(card.commands.empty()) << "length " << length;
                    ASSERT_EQ(Bytes(length, 0xEE), out);
                    continue;
                }
                ASSERT_EQ(length - 96, n) << "length " << length;
                ASSERT_EQ(Bytes(n, 0x5A), Bytes(out.begin(), out.begin() + n));
            }
        }
    }
    // The one length a 150-byte write cannot carry.
    PartCard card;
    card.MaxWrite(150);
    const Bytes cipher(126, 0x11);
    u32 n = 126;
    Bytes out(n);
    BlkCosSm2DecStateTag st{};
    EXPECT_EQ(KO_R_COS_NO_LAYOUT,
              AsymDecrypt(card, 0x9000, 1, &st, cipher.data(), 126, out.data(), &n));
    EXPECT_TRUE(card.commands.empty());
}

// The message lengths a whole decryption refuses at each write below 192
// bytes, on either road (the figures README.md gives): from 95 to 191 bytes
// the 30-byte message and, at exactly 128, the 31-byte one (a ciphertext of
// 126 bytes with its key id fills a piece of the part size, and one of 127
// does not fit one command; a stream needs an end of 32); at 94 the 30-byte
// one and every 64th from 159; from 64 to 93 more; below 64 every one.
TEST(CosVendorSm2, MessageLengthsRefusedAtEachSmallWrite)
{
    const std::set<u32> at94 = {30, 159, 223, 287, 351, 415, 479, 543, 607, 671};
    enum Refused { kExactly, kMoreThan, kEvery };
    // Writes (every one from..to, or only the two ends), the message lengths
    // tried (periods of 64 past the shortest refused) and those refused.
    struct {
        u16 from, to;
        bool ends;
        u32 longest;
        Refused how;
        std::set<u32> refused;
    } rows[] = {
        {1, 63, true, 300, kEvery, {}},
        {64, 93, true, 700, kMoreThan, at94},
        {94, 94, false, 700, kExactly, at94},
        {95, 127, false, 260, kExactly, {30}},
        {128, 128, false, 260, kExactly, {30, 31}},
        {129, 191, false, 260, kExactly, {30}},
        {192, 256, true, 260, kExactly, {}},
    };
    for (const Road &road : kRoads) {
        for (const auto &row : rows) {
            for (u32 w = row.from; w <= row.to; w = row.ends && w < row.to ? row.to : w + 1) {
                SCOPED_TRACE(std::string(road.name) + " write " + std::to_string(w));
                std::set<u32> refused;
                for (u32 m = 1; m <= row.longest; ++m) {
                    PartCard card;
                    card.secureApdu = road.apdu;
                    card.secureAnswer = road.answer;
                    card.MaxWrite((u16)w);
                    const Bytes cipher(m + 96, 0x11);
                    Bytes out(m);
                    u32 n = m;
                    BlkCosSm2DecStateTag st{};
                    const u32 rv =
                        AsymDecrypt(card, 0x9000, 1, &st, cipher.data(), m + 96, out.data(), &n);
                    ASSERT_EQ("", card.fault) << "message " << m;
                    if (rv == 0)
                        continue;
                    ASSERT_EQ(KO_R_COS_NO_LAYOUT, rv) << "message " << m;
                    ASSERT_TRUE(card.commands.empty()) << "message " << m;
                    refused.insert(m);
                }
                if (row.how == kEvery) {
                    EXPECT_EQ(row.longest, refused.size());
                } else if (row.how == kMoreThan) {
                    EXPECT_TRUE(std::includes(refused.begin(), refused.end(), row.refused.begin(),
                                              row.refused.end()));
                    EXPECT_GT(refused.size(), row.refused.size());
                } else {
                    EXPECT_EQ(row.refused, refused);
                }
            }
        }
    }
}

// Each kind of part a caller gives CosDecryptPart, at every write: sent
// within the card's rules, or refused unsent where no layout carries it.
TEST(CosVendorSm2, EveryPartKindAtEveryWrite)
{
    for (u16 w : kWrites) {
        SCOPED_TRACE("write " + std::to_string(w));
        const u32 whole = (w / 64u) * 192;
        struct Kind {
            u8 kind;
            std::vector<u32> lengths;
        };
        std::vector<Kind> kinds = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
        for (u32 b = 64; b <= 64 * 70; b += 64) {
            kinds[0].lengths.push_back(b);
            kinds[1].lengths.push_back(96 + b - 64);
        }
        for (u32 l = 32; l <= 200; ++l)
            kinds[2].lengths.push_back(l);
        for (u32 l : {4000u, 4001u, 4095u})
            kinds[2].lengths.push_back(l);
        const u32 part = w & ~63u, command = w < 4073 ? w : 4073;
        for (u32 b : {130u, part, command, whole})
            for (u32 l = b > 33 ? b - 33 : 97; l <= b + 3 && l <= whole; ++l)
                if (l >= 97)
                    kinds[3].lengths.push_back(l);
        for (const Kind &k : kinds) {
            for (u32 length : k.lengths) {
                PartCard card;
                card.MaxWrite(w);
                // A middle or an end goes on a stream a first part began.
                const Bytes head(96, 0x33);
                Bytes got;
                if (k.kind == 0 || k.kind == 2) {
                    if (DecryptPart(card, 0x9000, 1, head.data(), 96, &got) != 0)
                        continue; // no first part fits this card: covered below
                    card.commands.clear();
                }
                const Bytes part(length, 0x22);
                got.clear();
                const u32 rv = DecryptPart(card, 0x9000, k.kind, part.data(), length, &got);
                ASSERT_EQ("", card.fault) << "kind " << (int)k.kind << " length " << length;
                if (rv != 0) {
                    ASSERT_EQ(KO_R_COS_NO_LAYOUT, rv)
                        << "kind " << (int)k.kind << " length " << length;
                    ASSERT_TRUE(card.commands.empty());
                    ASSERT_TRUE(w < 192) << "kind " << (int)k.kind << " length " << length;
                    continue;
                }
                const u32 plain = k.kind == 1 || k.kind == 3 ? length - 96 : length;
                ASSERT_EQ(plain, got.size()) << "kind " << (int)k.kind << " length " << length;
            }
        }
    }
}

// A small whole ciphertext is one kind 3 command; one whose key id would
// fill a piece of the part size, or whose command or answer the road cannot
// carry, streams within the call, its first part carrying as many blocks as
// one command takes.
TEST(CosVendorSm2, WholeInOneCommandWhereTheCardAndTheRoadAllow)
{
    std::vector<u8> streamed16(17, 0);
    streamed16.front() = 1;
    streamed16.back() = 2;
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
        {4096, 1000, 1097, {1, 2}},
        {4096, 1000, 2200, {1, 0, 2}},
        {256, 4109, 4096 + 96, streamed16},
        {150, 4109, 127, {3}},
        {150, 4109, 149, {1, 2}},
        {100, 4109, 97, {3}},
        {100, 4109, 160, {1, 2}},
        {64, 4109, 100, {3, 3}}, // a piece of 64, then 36 with the key id
        {64, 4109, 96 + 64, {1, 1, 2}},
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

// ---- Streams across calls ----

// A stream of 96 + 64 + 32 + 64 bytes: its first call (C1 || C3, a block,
// 32 held back) and its last (the held 32 and 64 more, one end).
struct StreamSteps {
    ScriptLink &l;
    BlkCosSm2DecStateTag &st;
    Bytes cipher = Bytes(96 + 64 + 32 + 64, 3);
    Bytes out = Bytes(256);
    u32 n = 0;

    u32 Call(u32 final, u32 at, u32 length, u16 keyId = 0x9000)
    {
        n = (u32)out.size();
        return AsymDecrypt(l, keyId, final, &st, cipher.data() + at, length, out.data(), &n);
    }
    u32 First() { return Call(0, 0, 192); }
    u32 Last(u16 keyId = 0x9000) { return Call(1, 192, 64, keyId); }
    // The answer to a first call: C1 || C3 and a block go in one command.
    void AnswerFirst() { l.Answer(Bytes(64, 1)); }
};

bool Zero(const BlkCosSm2DecStateTag &st)
{
    return Bytes(sizeof st, 0) == Bytes((const u8 *)&st, (const u8 *)&st + sizeof st);
}

// A stream whose first call went through.
class Sm2StreamBegun : public ::testing::Test {
protected:
    ScriptLink l;
    BlkCosSm2DecStateTag st{};
    StreamSteps s{l, st};

    void SetUp() override
    {
        l.Loaded();
        s.AnswerFirst();
        ASSERT_EQ(0u, s.First());
    }
};

// A stream's later call goes to the card only while no decryption began on
// it since, with its key; otherwise nothing is sent, the state is reset and
// the caller learns the stream is lost.
TEST(CosVendorSm2, StreamGoesOnOnlyWhileTheCardHoldsIt)
{
    struct Case {
        const char *name;
        void (*meanwhile)(ScriptLink &);
        u16 keyId;
        u32 result;
    } cases[] = {
        {"nothing in between", [](ScriptLink &) {}, 0x9000, 0},
        {"another decryption began", [](ScriptLink &l) { ++l.ticket; }, 0x9000,
         KO_R_COS_STREAM_LOST},
        {"another key", [](ScriptLink &) {}, 0x9001, KO_R_COS_STREAM_LOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        l.Loaded();
        BlkCosSm2DecStateTag st{};
        StreamSteps s{l, st};
        s.AnswerFirst();
        ASSERT_EQ(0u, s.First());
        ASSERT_EQ(64u, s.n);
        c.meanwhile(l);
        const size_t sent = l.sent.size();
        l.Answer(Bytes(96, 2)); // the held 32 and the new 64 end it in one part
        EXPECT_EQ(c.result, s.Last(c.keyId));
        EXPECT_EQ(sent + (c.result ? 0 : 1), l.sent.size());
        if (!c.result) {
            EXPECT_EQ(96u, s.n);
        }
        EXPECT_TRUE(Zero(st));
    }
}

// Once a stream is refused, every later call of its caller is refused with
// nothing sent, a size query too, until the caller's last call ends it
// (another thread's whole decryption meanwhile is its own); then the state
// begins a new stream.
TEST_F(Sm2StreamBegun, ARefusedStreamStaysRefusedUntilItsLastCall)
{
    ++l.ticket; // the card began another decryption
    const size_t sent = l.sent.size();
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 192, 64));
    // Its next parts, given as a stream's first or later ones.
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 0, 192));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 192, 64));
    u32 asked = 0;
    EXPECT_EQ(KO_R_COS_STREAM_LOST,
              AsymDecrypt(l, 0x9000, 0, &st, s.cipher.data(), 192, nullptr, &asked));
    // Another thread's whole decryption is its own, whatever the state.
    l.Answer(Bytes(204, 9));
    u32 whole = 1;
    std::thread([&] {
        Bytes cipher(300, 4), out(300);
        u32 n = (u32)out.size();
        whole = AsymDecrypt(l, 0x9000, 1, &st, cipher.data(), 300, out.data(), &n);
    }).join();
    EXPECT_EQ(0u, whole);
    EXPECT_EQ(sent + 1, l.sent.size());
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 192, 64));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Last());
    EXPECT_EQ(sent + 1, l.sent.size());
    EXPECT_TRUE(Zero(st));
    // A failed call ends a stream the same way: a card error, then parts.
    s.AnswerFirst();
    ASSERT_EQ(0u, s.First());
    l.Answer({}, KO_R_CARD(0x6A80));
    EXPECT_EQ(KO_R_CARD(0x6A80), s.Call(0, 192, 64));
    const size_t failed = l.sent.size();
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 0, 192));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Last());
    EXPECT_EQ(failed, l.sent.size());
    // A first call that fails before anything is sent, the same: its blocks
    // broken, or too short to begin a ciphertext (its next calls are no
    // new stream's first).
    for (u32 length : {150u, 96u, 40u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(KO_R_COS_NO_LAYOUT, s.Call(0, 0, length));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 150, 64));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Call(0, 0, 192));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Last());
        EXPECT_EQ(failed, l.sent.size());
        EXPECT_TRUE(Zero(st));
    }
    // Ended: the same state begins anew.
    s.AnswerFirst();
    EXPECT_EQ(0u, s.First());
    l.Answer(Bytes(96, 2));
    EXPECT_EQ(0u, s.Last());
    EXPECT_TRUE(Zero(st));
}

// A stream belongs to the thread that began it. Another thread giving the
// same state a part is refused, unsent; its last or only call is a whole
// decryption of its own, never the stream's end. The owner's stream goes on
// untouched by the refusals, and is lost only when a whole decryption
// really began on the card.
TEST_F(Sm2StreamBegun, AnotherThreadNeitherContinuesNorEndsTheStream)
{
    const BlkCosSm2DecStateTag begun = st;
    const size_t sent = l.sent.size();
    u32 part = 0, again = 0;
    std::thread([&] {
        part = s.Call(0, 192, 64);
        again = s.Call(0, 0, 192);
    }).join();
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part);
    EXPECT_EQ(KO_R_COS_STREAM_LOST, again);
    EXPECT_EQ(sent, l.sent.size());
    EXPECT_EQ(0, memcmp(&begun, &st, sizeof st));
    // A whole decryption from another thread: its own, in one command.
    u32 whole = 1, wholeLen = 0;
    l.Answer(Bytes(204, 9));
    std::thread([&] {
        Bytes cipher(300, 4), out(300);
        wholeLen = (u32)out.size();
        whole = AsymDecrypt(l, 0x9000, 1, &st, cipher.data(), 300, out.data(), &wholeLen);
    }).join();
    EXPECT_EQ(0u, whole);
    EXPECT_EQ(204u, wholeLen);
    ASSERT_EQ(sent + 1, l.sent.size());
    EXPECT_EQ(0x03, l.sent.back()[2]);
    EXPECT_EQ(0, memcmp(&begun, &st, sizeof st));
    // The card began that decryption: the stream is gone for its owner.
    EXPECT_EQ(KO_R_COS_STREAM_LOST, s.Last());
    EXPECT_EQ(sent + 1, l.sent.size());
    EXPECT_TRUE(Zero(st));
}

// In a forked child the parent's stream is no stream of the child's: a
// part is refused unsent, and a last call is a whole decryption.
TEST_F(Sm2StreamBegun, AForkedChildDoesNotGoOnWithItsParentsStream)
{
    const std::string report = kotest::RunForkedChild([&]() -> std::string {
        const size_t sent = l.sent.size();
        if (s.Call(0, 192, 64) != KO_R_COS_STREAM_LOST || l.sent.size() != sent)
            return "a part of the parent's stream went on";
        l.Answer(Bytes(204, 9));
        Bytes cipher(300, 4), out(300);
        u32 n = (u32)out.size();
        if (AsymDecrypt(l, 0x9000, 1, &st, cipher.data(), 300, out.data(), &n) != 0 || n != 204 ||
            l.sent.back()[2] != 0x03)
            return "a last call was not a whole decryption";
        return "";
    });
    EXPECT_EQ("", report);
    l.Answer(Bytes(96, 2));
    EXPECT_EQ(0u, s.Last());
}

// CosDecryptPart's middles and ends go on the calling thread's own stream
// on that card, begun by its first part, only while the card holds it; a
// refused stream's later parts are refused unsent until its end.
TEST(CosVendorSm2, PartsGoOnOnlyTheCallersOwnStream)
{
    PartCard card;
    card.MaxWrite(2048);
    const Bytes head(96, 1), block(64, 2), end(40, 3);
    Bytes got;
    auto part = [&](u8 kind, const Bytes &data) {
        got.clear();
        return DecryptPart(card, 0x9000, kind, data.data(), (u32)data.size(), &got);
    };
    // No first part in this thread: nothing to go on with.
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, block));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part(2, end));
    EXPECT_TRUE(card.commands.empty());

    // Uninterrupted.
    ASSERT_EQ(0u, part(1, head));
    ASSERT_EQ(0u, part(0, block));
    ASSERT_EQ(0u, part(2, end));
    EXPECT_EQ(40u, got.size());
    EXPECT_EQ(3u, card.commands.size());

    // Another thread's middle, and a whole decryption in between.
    ASSERT_EQ(0u, part(1, head));
    u32 other = 0;
    std::thread([&] {
        Bytes mine;
        other = DecryptPart(card, 0x9000, 0, block.data(), 64, &mine);
    }).join();
    EXPECT_EQ(KO_R_COS_STREAM_LOST, other);
    ASSERT_EQ(0u, part(0, block));
    card.streaming = false;
    ASSERT_EQ(0u, part(3, Bytes(200, 4)));
    size_t sent = card.commands.size();
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, block));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, block));
    EXPECT_EQ(KO_R_COS_STREAM_LOST, part(2, end));
    EXPECT_EQ(sent, card.commands.size());
    // Ended: a first part begins anew.
    ASSERT_EQ(0u, part(1, head));
    ASSERT_EQ(0u, part(2, end));
}

// A first part refused for any reason still begins the calling thread's
// stream: the one it left open ends, and the refused one's middle and end
// are refused with nothing sent, never deciphered on the stream before it,
// up to its end; a first part after that begins anew. So does an empty
// one, which there is nothing to send for.
TEST(CosVendorSm2, ARefusedFirstPartEndsTheStreamBeforeIt)
{
    struct Case {
        const char *name;
        u32 length;
        void (*meanwhile)(PartCard &);
        u32 result;
    } cases[] = {
        {"C1 || C3, a block and a byte", 161, [](PartCard &) {}, KO_R_COS_NO_LAYOUT},
        {"shorter than C1 || C3", 64, [](PartCard &) {}, KO_R_COS_NO_LAYOUT},
        {"no command layout: the road carries less than a block", 160,
         [](PartCard &c) { c.secureApdu = 60; }, KO_R_COS_NO_LAYOUT},
        {"the road's limits unknown", 160, [](PartCard &c) { c.limitsResult = KO_R_DRV_TRANSPORT; },
         KO_R_DRV_TRANSPORT},
        {"the card's count of decryptions unknown", 160,
         [](PartCard &c) { c.ticketResult = KO_R_DRV_NOT_CONNECTED; }, KO_R_DRV_NOT_CONNECTED},
        {"empty", 0, [](PartCard &) {}, 0},
    };
    for (u16 w : {4096, 150}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(w) + ": " + c.name);
            PartCard card;
            card.MaxWrite(w);
            const Bytes a(96 + 64 + 64 + 40, 0xA1), b(96 + 64 + 64 + 40, 0xB2);
            Bytes got;
            auto part = [&](u8 kind, const Bytes &text, u32 from, u32 to) {
                got.clear();
                return DecryptPart(card, 0x9000, kind, text.data() + from, to - from, &got);
            };
            ASSERT_EQ(0u, part(1, a, 0, 160)); // the stream left open
            const size_t sent = card.commands.size();
            const PartCard before = card;
            c.meanwhile(card);
            EXPECT_EQ(c.result, part(1, b, 0, c.length));
            EXPECT_TRUE(got.empty());
            card.secureApdu = before.secureApdu;
            card.limitsResult = card.ticketResult = 0;
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, b, c.length, c.length + 64));
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, a, 160, 224));
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(2, b, c.length + 64, (u32)b.size()));
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(sent, card.commands.size());
            // Ended: what the thread gives next is a new stream's first part.
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, a, 160, 224));
            EXPECT_EQ(sent, card.commands.size());
            ASSERT_EQ(0u, part(1, b, 0, 160));
            ASSERT_EQ(0u, part(0, b, 160, 224));
            ASSERT_EQ(0u, part(2, b, 224, (u32)b.size()));
            EXPECT_EQ(40u, got.size());
            EXPECT_EQ("", card.fault);
        }
    }
}

// A middle or an end refused for its length ends the stream too: the
// stream's next pieces are refused unsent (the end closes it at once).
TEST(CosVendorSm2, ARefusedMiddleOrEndEndsItsStream)
{
    for (u8 kind : {0, 2}) {
        SCOPED_TRACE((int)kind);
        PartCard card;
        card.MaxWrite(2048);
        const Bytes c(96 + 64 + 64 + 40, 0xC3);
        Bytes got;
        ASSERT_EQ(0u, DecryptPart(card, 0x9000, 1, c.data(), 160, &got));
        const size_t sent = card.commands.size();
        EXPECT_EQ(KO_R_COS_NO_LAYOUT,
                  DecryptPart(card, 0x9000, kind, c.data() + 160, kind ? 31 : 63, &got));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, DecryptPart(card, 0x9000, 0, c.data() + 160, 64, &got));
        EXPECT_EQ(KO_R_COS_STREAM_LOST, DecryptPart(card, 0x9000, 2, c.data() + 224, 40, &got));
        EXPECT_EQ(sent, card.commands.size());
    }
}

// The caller's room for a piece's plaintext is checked before anything is
// sent, at each kind: a short one is told the length the piece gives
// (KO_R_COS_TOO_SMALL) with no command sent, and a middle's or an end's
// stream goes on for the same piece with room; a first part that finds no
// room begins a refused stream, as any refused first part does.
TEST(CosVendorSm2, AShortBufferAtEachPieceKindSendsNothing)
{
    for (u16 w : {4096, 150}) {
        SCOPED_TRACE(w);
        PartCard card;
        card.MaxWrite(w);
        const Bytes c(96 + 64 + 64 + 40, 0xC4), whole(200, 0xC5);
        Bytes got;
        auto part = [&](u8 kind, u32 from, u32 to, u32 room, u32 *told, const Bytes &text) {
            got.clear();
            *told = room;
            return DecryptPart(card, 0x9000, kind, text.data() + from, to - from, told, &got);
        };
        u32 told = 0;
        // A first part: C1 || C3 and a block give 64 bytes.
        EXPECT_EQ(KO_R_COS_TOO_SMALL, part(1, 0, 160, 63, &told, c));
        EXPECT_EQ(64u, told);
        EXPECT_TRUE(card.commands.empty());
        EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, 160, 224, 64, &told, c));
        EXPECT_TRUE(card.commands.empty());
        ASSERT_EQ(0u, part(1, 0, 160, 64, &told, c));
        EXPECT_EQ(64u, got.size());
        // A middle, an end (which ends the stream) and a whole part, each
        // short and then the same with room.
        const struct {
            u8 kind;
            u32 from, to, need;
            const Bytes &text;
        } rows[] = {{0, 160, 224, 64, c}, {2, 224, 264, 40, c}, {3, 0, 200, 104, whole}};
        for (const auto &row : rows) {
            SCOPED_TRACE(static_cast<int>(row.kind));
            const size_t sent = card.commands.size();
            EXPECT_EQ(KO_R_COS_TOO_SMALL,
                      part(row.kind, row.from, row.to, row.need - 1, &told, row.text));
            EXPECT_EQ(row.need, told);
            EXPECT_EQ(sent, card.commands.size());
            ASSERT_EQ(0u, part(row.kind, row.from, row.to, row.need, &told, row.text));
            EXPECT_EQ(Bytes(row.need, 0x5A), got);
            if (row.kind == 2)
                EXPECT_EQ(KO_R_COS_STREAM_LOST, part(2, 224, 264, 40, &told, c));
        }
        EXPECT_EQ("", card.fault);
    }
}

// A piece the card refuses, or answers with a plaintext of another length,
// ends its stream: the stream's later pieces are refused with nothing sent
// until a new first part; the end closes it at once.
TEST(CosVendorSm2, APieceRefusedAtTheCardEndsItsStream)
{
    const struct {
        const char *name;
        u32 refusal; // 0: the answer cut a byte short
        u32 result;
    } ways[] = {{"6A80", KO_R_CARD(0x6A80), KO_R_CARD(0x6A80)},
                {"an answer a byte short", 0, KO_R_COS_MALFORMED}};
    for (const auto &way : ways)
        for (u8 kind : {1, 0, 2}) {
            SCOPED_TRACE(std::string(way.name) + ", kind " + std::to_string(kind));
            PartCard card;
            card.MaxWrite(4096);
            const Bytes c(96 + 64 + 64 + 40, 0xC6);
            Bytes got;
            auto part = [&](u8 k, u32 from, u32 to) {
                got.clear();
                u32 room = 4096;
                return DecryptPart(card, 0x9000, k, c.data() + from, to - from, &room, &got);
            };
            if (kind != 1) {
                ASSERT_EQ(0u, part(1, 0, 160));
            }
            if (kind == 2) {
                ASSERT_EQ(0u, part(0, 160, 224));
            }
            card.refuseNext = way.refusal;
            card.cutNext = way.refusal == 0;
            const u32 from = kind == 1 ? 0 : kind == 0 ? 160 : 224;
            const u32 to = kind == 1 ? 160 : kind == 0 ? 224 : 264;
            EXPECT_EQ(way.result, part(kind, from, to));
            EXPECT_TRUE(got.empty() || way.refusal == 0);
            const size_t sent = card.commands.size();
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, 160, 224));
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(2, 224, 264));
            EXPECT_EQ(KO_R_COS_STREAM_LOST, part(0, 160, 224));
            EXPECT_EQ(sent, card.commands.size());
            card.streaming = false;
            ASSERT_EQ(0u, part(1, 0, 160));
            ASSERT_EQ(0u, part(0, 160, 224));
            ASSERT_EQ(0u, part(2, 224, 264));
            EXPECT_EQ(Bytes(40, 0x5A), got);
            EXPECT_EQ("", card.fault);
        }
}

} // namespace
} // namespace cosv
} // namespace ko
