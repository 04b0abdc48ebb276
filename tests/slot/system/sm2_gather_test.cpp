// SM2 decryptions in parts that a thread gives up, on both models over both
// transports, ciphertexts made by OpenSSL: whatever the thread left behind
// for the key pair (parts, a part refused at the bound, a size query at
// the last part never followed), its next whole decryption and its next
// decryption in parts whose first part holds C1 give their own plaintext,
// in one call and in the two-call form. A new decryption whose first part
// is shorter than C1 cannot be told from the old one's rest: it fails with
// one clear error, and the thread's next decryption is right. No caller is
// ever told twice a plaintext length other than its own.
#include <openssl/evp.h>

#include "key_oracle.h"
#include "ko/slot_records.h"
#include "sm2_oracle.h"
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kShort = 0xE0600005u;
constexpr u32 kTooLong = 0xE0602000u;
constexpr u32 kWrongData = 0xE0616A80u;
constexpr u8 kUntouched = 0xA5;

Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
    return b;
}

// What the thread leaves behind before the decryption under test.
enum class Left { Parts, RefusedPart, SizeQuery };
// How the decryption under test is given: whole, in parts whose first holds
// C1, in parts whose first is shorter than C1.
enum class Next { Whole, Parts, ShortFirst };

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
        if (left == Left::SizeQuery) {
            u32 n = 0;
            ASSERT_EQ(XSlotCntDec(cnt, 1, 1, m.cipher.data() + 256, (u32)m.cipher.size() - 256,
                                  nullptr, &n),
                      0u);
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
                 {"a size query at the last part", Left::SizeQuery}};
    const struct {
        const char *name;
        Next next;
        std::vector<size_t> cuts;
    } nexts[] = {{"whole", Next::Whole, {}},
                 {"in parts", Next::Parts, {100, 250}},
                 {"first part shorter than C1", Next::ShortFirst, {40, 150}}};
    for (const auto &l : lefts)
        for (const auto &x : nexts)
            for (bool twoCall : {false, true}) {
                SCOPED_TRACE(std::string(l.name) + ", then " + x.name +
                             (twoCall ? " in two calls" : " in one call"));
                ASSERT_NO_FATAL_FAILURE(Abandon(l.left));
                const Message m = Make(200);
                const Outcome o = InParts(m, x.cuts, twoCall);
                EXPECT_LE(o.foreign, 1) << "told a length not its own twice";
                if (x.next != Next::ShortFirst) {
                    EXPECT_EQ(o.part, 0u);
                    EXPECT_EQ(o.rv, 0u);
                    EXPECT_EQ(o.plain, m.plain);
                    EXPECT_EQ(o.foreign, 0);
                    continue;
                }
                // Nothing tells this decryption from the one given up: a
                // refusal stands, otherwise the two do not decipher as one.
                const u32 clear = l.left == Left::RefusedPart ? kTooLong : kWrongData;
                EXPECT_EQ(o.part, clear == kTooLong ? kTooLong : 0u);
                EXPECT_EQ(o.rv, clear);
                EXPECT_TRUE(o.plain.empty());
                // That ended what the thread had gathered: a decryption
                // whose first part is short again goes through.
                const Message again = Make(150);
                const Outcome right = InParts(again, {40}, false);
                EXPECT_EQ(right.part, 0u);
                EXPECT_EQ(right.rv, 0u);
                EXPECT_EQ(right.plain, again.plain);
            }
}

} // namespace
