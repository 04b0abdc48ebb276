// SM2 decryptions in parts that a thread gives up, on both models over both
// transports, ciphertexts made by OpenSSL: whatever the thread left behind
// for the key pair (parts, a part refused at the bound, a size query or a
// short buffer at the last part never followed), its next whole decryption
// and its next decryption in parts give their own plaintext, in one call
// and in the two-call form, whatever the length of the first part (the
// latest part start that holds a C1 begins the ciphertext). No caller is
// ever told a plaintext length other than its own, and a length asked again
// or a short buffer keeps the parts for the call with room.
#include <openssl/evp.h>

#include "key_oracle.h"
#include "ko/slot_records.h"
#include "sm2_oracle.h"
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kShort = 0xE0600005u;
constexpr u32 kTooLong = 0xE0602000u;
constexpr u8 kUntouched = 0xA5;

Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
    return b;
}

// What the thread leaves behind before the decryption under test.
enum class Left { Parts, RefusedPart, SizeQuery, ShortBuffer };

class SystemSm2Gather : public SystemSim {
protected:
    u32 cnt = 0;
    EVP_PKEY *pub = nullptr;
    u32 seed = 0;

    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        u32 app = 0;
        ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
        cnt = Cnt(app, "parts");
        ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
        pub = kotest::PublicKey(Pub(cnt, 1));
        ASSERT_NE(pub, nullptr);
    }
    void TearDown() override
    {
        EVP_PKEY_free(pub);
        SystemSim::TearDown();
    }

    struct Message {
        Bytes plain, cipher;
    };
    Message Make(size_t length)
    {
        Message m;
        m.plain = Pattern(length, ++seed);
        m.cipher = kotest::Sm2Encrypt(pub, m.plain);
        return m;
    }

    // A part, its size asked first in the two-call form (nothing back).
    u32 Part(const u8 *in, size_t length, bool twoCall)
    {
        u32 n = 77;
        if (twoCall) {
            const u32 rv = XSlotCntDec(cnt, 1, 0, in, (u32)length, nullptr, &n);
            if (rv != 0)
                return rv;
            EXPECT_EQ(n, 0u);
        }
        Bytes out(1, kUntouched);
        n = 1;
        const u32 rv = XSlotCntDec(cnt, 1, 0, in, (u32)length, out.data(), &n);
        EXPECT_EQ(out[0], kUntouched) << "a part gave back bytes";
        return rv;
    }

    struct Outcome {
        u32 rv = 0;
        Bytes plain;
        int foreign = 0; // lengths answered that were not the caller's
        u32 part = 0;    // the first part's failure
    };
    // The last call as callers make it: in one call with room for its own
    // plaintext, again with that room when told it is short; or a size
    // query first, then a buffer of whatever length it was told.
    Outcome Last(const u8 *in, size_t length, size_t own, bool twoCall)
    {
        Outcome o;
        u32 room = (u32)own;
        if (twoCall) {
            u32 asked = 0;
            o.rv = XSlotCntDec(cnt, 1, 1, in, (u32)length, nullptr, &asked);
            if (o.rv != 0)
                return o;
            o.foreign += asked != own;
            room = asked;
        }
        for (int call = 0; call < 3; ++call) {
            Bytes out(room + 1, kUntouched);
            u32 n = room;
            o.rv = XSlotCntDec(cnt, 1, 1, in, (u32)length, out.data(), &n);
            if (o.rv == 0) {
                out.resize(n);
                o.plain = out;
                return o;
            }
            if (o.rv != kShort)
                return o;
            o.foreign += n != own;
            if (twoCall)
                room = n;
        }
        return o;
    }

    // Parts then the last call, which is made even when a part failed (a
    // refusal is all it can give then).
    Outcome InParts(const Message &m, std::vector<size_t> cuts, bool twoCall)
    {
        size_t from = 0;
        u32 part = 0;
        for (size_t to : cuts) {
            const u32 rv = Part(m.cipher.data() + from, to - from, twoCall);
            part = part ? part : rv;
            from = to;
        }
        Outcome o = Last(m.cipher.data() + from, m.cipher.size() - from, m.plain.size(), twoCall);
        o.part = part;
        return o;
    }

    // The thread begins a decryption of a 400-byte message and gives it up.
    void Abandon(Left left)
    {
        const Message m = Make(400);
        ASSERT_EQ(Part(m.cipher.data(), 200, false), 0u);
        if (left == Left::RefusedPart) {
            const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
            const Bytes past(bound, 0x3C);
            ASSERT_EQ(Part(past.data(), past.size(), false), kTooLong);
            return;
        }
        ASSERT_EQ(Part(m.cipher.data() + 200, 56, false), 0u);
        if (left == Left::SizeQuery || left == Left::ShortBuffer) {
            Bytes out(399);
            u32 n = (u32)out.size();
            ASSERT_EQ(XSlotCntDec(cnt, 1, 1, m.cipher.data() + 256, (u32)m.cipher.size() - 256,
                                  left == Left::SizeQuery ? nullptr : out.data(), &n),
                      left == Left::SizeQuery ? 0u : kShort);
            ASSERT_EQ(n, 400u);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemSm2Gather, ::testing::ValuesIn(kKeyKinds), KindName);

TEST_P(SystemSm2Gather, AGivenUpDecryptionLeavesTheNextOneRight)
{
    const struct {
        const char *name;
        Left left;
    } lefts[] = {{"parts given up", Left::Parts},
                 {"a part refused at the bound", Left::RefusedPart},
                 {"a size query at the last part", Left::SizeQuery},
                 {"a short buffer at the last part", Left::ShortBuffer}};
    const struct {
        const char *name;
        std::vector<size_t> cuts;
    } nexts[] = {{"whole", {}},
                 {"in parts, the first holding C1", {100, 250}},
                 {"in parts, a first of 1 byte", {1, 150}},
                 {"in parts, a first of 32 bytes", {32, 150}},
                 {"in parts, a first of 63 bytes", {63, 150}},
                 {"in parts, a first of 64 bytes", {64, 150}},
                 {"in parts of 1, 62 and 1 bytes", {1, 63, 64, 200}},
                 {"the first part short, the last holding the rest", {40}}};
    for (const auto &l : lefts)
        for (const auto &x : nexts)
            for (bool twoCall : {false, true}) {
                SCOPED_TRACE(std::string(l.name) + ", then " + x.name +
                             (twoCall ? " in two calls" : " in one call"));
                ASSERT_NO_FATAL_FAILURE(Abandon(l.left));
                const Message m = Make(200);
                const Outcome o = InParts(m, x.cuts, twoCall);
                EXPECT_EQ(o.part, 0u);
                EXPECT_EQ(o.rv, 0u);
                EXPECT_EQ(o.plain, m.plain);
                EXPECT_EQ(o.foreign, 0) << "told a length not its own";
            }
}

// The case: 256 bytes of a 400-byte message's ciphertext given up,
// then a 200-byte message whose first part is 63 bytes; the last call with
// room for 200 bytes gives them, and the card gets one decryption.
TEST_P(SystemSm2Gather, AFirstPartShorterThanC1AfterAGivenUpGather)
{
    ASSERT_NO_FATAL_FAILURE(Abandon(Left::Parts));
    const Message m = Make(200);
    ASSERT_EQ(Part(m.cipher.data(), 63, false), 0u);
    ASSERT_EQ(Part(m.cipher.data() + 63, 100, false), 0u);
    Bytes out(200, kUntouched);
    u32 n = (u32)out.size();
    ASSERT_EQ(
        XSlotCntDec(cnt, 1, 1, m.cipher.data() + 163, (u32)m.cipher.size() - 163, out.data(), &n),
        0u);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(out, m.plain);
}

// A length asked again keeps the operation: a size query asked twice, a
// buffer a byte short after it, each answered with the caller's length
// (0xE0600005 for the short buffer), the parts kept; the call with room
// gets the plaintext. So after a decryption given up too.
TEST_P(SystemSm2Gather, ALengthAskedAgainKeepsTheParts)
{
    for (bool givenUp : {false, true}) {
        SCOPED_TRACE(givenUp ? "after parts given up" : "alone");
        if (givenUp) {
            ASSERT_NO_FATAL_FAILURE(Abandon(Left::Parts));
        }
        const Message m = Make(700);
        ASSERT_EQ(m.cipher.size(), 796u);
        for (size_t at = 0; at < 600; at += 300)
            ASSERT_EQ(Part(m.cipher.data() + at, 300, false), 0u);
        const u8 *last = m.cipher.data() + 600;
        const u32 lastLen = (u32)m.cipher.size() - 600;
        for (int asked = 0; asked < 2; ++asked) {
            u32 n = 0;
            EXPECT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, nullptr, &n), 0u);
            EXPECT_EQ(n, 700u);
        }
        for (int asked = 0; asked < 2; ++asked) {
            Bytes out(699, kUntouched);
            u32 n = (u32)out.size();
            EXPECT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, out.data(), &n), kShort);
            EXPECT_EQ(n, 700u);
            EXPECT_EQ(out, Bytes(699, kUntouched));
        }
        Bytes out(700, kUntouched);
        u32 n = (u32)out.size();
        ASSERT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, out.data(), &n), 0u);
        EXPECT_EQ(n, 700u);
        EXPECT_EQ(out, m.plain);
        // That ended the gather: its last part alone is no ciphertext.
        n = (u32)out.size();
        EXPECT_NE(XSlotCntDec(cnt, 1, 1, last, lastLen, out.data(), &n), 0u);
    }
}

// A decryption that passes the bound in parts shorter than C1: such a part
// may begin a new ciphertext, so it is taken; the decryption's first part
// of 64 bytes or more once past the bound is refused, and so is its last
// call. A new decryption with a short first part goes through right after.
TEST_P(SystemSm2Gather, ShortPartsPastTheBoundAreRefusedOnceJudged)
{
    const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
    const Message big = Make(bound + 200);
    u32 at = bound - 20;
    ASSERT_EQ(Part(big.cipher.data(), at, false), 0u);
    // Past the bound in parts of 32 bytes: each may begin a new ciphertext.
    for (int i = 0; i < 3; ++i, at += 32)
        EXPECT_EQ(Part(big.cipher.data() + at, 32, false), 0u);
    EXPECT_EQ(Part(big.cipher.data() + at, 64, false), kTooLong);
    at += 64;
    Bytes out(big.plain.size());
    u32 n = (u32)out.size();
    EXPECT_EQ(
        XSlotCntDec(cnt, 1, 1, big.cipher.data() + at, (u32)big.cipher.size() - at, out.data(), &n),
        kTooLong);
    // Refused at a part of 64 bytes or more, then a short first part.
    ASSERT_EQ(Part(big.cipher.data(), bound - 20, false), 0u);
    EXPECT_EQ(Part(big.cipher.data() + bound - 20, 100, false), kTooLong);
    const Message m = Make(150);
    const Outcome o = InParts(m, {20, 90}, false);
    EXPECT_EQ(o.part, 0u);
    EXPECT_EQ(o.rv, 0u);
    EXPECT_EQ(o.plain, m.plain);
}

} // namespace
