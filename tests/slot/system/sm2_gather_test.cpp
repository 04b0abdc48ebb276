// SM2 decryptions in parts on both models over both transports,
// ciphertexts made by OpenSSL. Whatever the thread left behind for the key
// pair (parts, a part refused at the bound, a size query or a short buffer
// at the last part never followed), its next whole decryption and its next
// decryption in parts give their own plaintext, in one call and in the
// two-call form, whatever the length of the first part. A ciphertext whose
// C2 holds a point, or a whole other ciphertext, where a part begins gives
// its own message however it is cut. A length told before the card decides
// is the caller's own, or after parts given up the longest ciphertext's the
// card may get; asked again, or at a short buffer, it keeps the parts for
// the call with room.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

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

// SM2 encryption (C1 || C3 || C2) with a chosen k, by OpenSSL's curve and
// SM3: so that C2 holds chosen bytes at a chosen offset, the message there
// is those bytes xor the key stream of that k.
class ChosenK {
public:
    explicit ChosenK(EVP_PKEY *pub) : group_(EC_GROUP_new_by_curve_name(NID_sm2))
    {
        u8 point[65];
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
        own_.assign(point + 1, point + 65);
        pub_ = EC_POINT_new(group_);
        EC_POINT_oct2point(group_, pub_, point, n, nullptr);
        BN_rand_range(k_, EC_GROUP_get0_order(group_));
    }
    ~ChosenK()
    {
        EC_POINT_free(pub_);
        BN_free(k_);
        EC_GROUP_free(group_);
    }
    // The curve's base point and the key pair's own, X || Y.
    Bytes G() const { return Xy(EC_GROUP_get0_generator(group_)); }
    const Bytes &Own() const { return own_; }

    // A message of the length whose ciphertext's C2 holds `held` at `at`.
    Bytes Message(size_t length, size_t at, const Bytes &held, u32 seed) const
    {
        Bytes m = Pattern(length, seed);
        const Bytes t = Stream(length);
        for (size_t i = 0; i < held.size(); ++i)
            m[at + i] = held[i] ^ t[at + i];
        return m;
    }
    Bytes Encrypt(const Bytes &m) const
    {
        EC_POINT *c1 = EC_POINT_new(group_);
        EC_POINT_mul(group_, c1, k_, nullptr, nullptr, nullptr);
        Bytes c = Xy(c1);
        EC_POINT_free(c1);
        const Bytes s = Shared(), t = Stream(m.size());
        Bytes hashed(s.begin(), s.begin() + 32);
        hashed.insert(hashed.end(), m.begin(), m.end());
        hashed.insert(hashed.end(), s.begin() + 32, s.end());
        const Bytes c3 = Sm3(hashed);
        c.insert(c.end(), c3.begin(), c3.end());
        for (size_t i = 0; i < m.size(); ++i)
            c.push_back(m[i] ^ t[i]);
        return c;
    }

private:
    EC_GROUP *group_;
    EC_POINT *pub_ = nullptr;
    BIGNUM *k_ = BN_new();
    Bytes own_;

    Bytes Xy(const EC_POINT *p) const
    {
        u8 oct[65];
        EC_POINT_point2oct(group_, p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr);
        return Bytes(oct + 1, oct + 65);
    }
    static Bytes Sm3(const Bytes &data)
    {
        Bytes d(32);
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sm3(), nullptr);
        return d;
    }
    // k times the public point, x2 || y2.
    Bytes Shared() const
    {
        EC_POINT *s = EC_POINT_new(group_);
        EC_POINT_mul(group_, s, nullptr, pub_, k_, nullptr);
        Bytes xy = Xy(s);
        EC_POINT_free(s);
        return xy;
    }
    // KDF(x2 || y2, n): SM3 of x2 || y2 || counter, the counter from 1.
    Bytes Stream(size_t n) const
    {
        Bytes t;
        const Bytes s = Shared();
        for (u32 ct = 1; t.size() < n; ++ct) {
            Bytes in = s;
            for (int shift = 24; shift >= 0; shift -= 8)
                in.push_back((u8)(ct >> shift));
            const Bytes d = Sm3(in);
            t.insert(t.end(), d.begin(), d.end());
        }
        t.resize(n);
        return t;
    }
};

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
    // plaintext, again with the room it is told when told it is short; or a
    // size query first, then a buffer of whatever length it was told. Every
    // length told should be `told`: its own, or after parts given up the
    // longest ciphertext the card may be given.
    Outcome Last(const u8 *in, size_t length, size_t own, size_t told, bool twoCall)
    {
        Outcome o;
        u32 room = (u32)own;
        if (twoCall) {
            u32 asked = 0;
            o.rv = XSlotCntDec(cnt, 1, 1, in, (u32)length, nullptr, &asked);
            if (o.rv != 0)
                return o;
            o.foreign += asked != told;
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
            o.foreign += n != told;
            room = n;
        }
        return o;
    }

    // Parts then the last call, which is made even when a part failed (a
    // refusal is all it can give then).
    Outcome InParts(const Message &m, std::vector<size_t> cuts, bool twoCall, size_t given = 0)
    {
        size_t from = 0;
        u32 part = 0;
        for (size_t to : cuts) {
            const u32 rv = Part(m.cipher.data() + from, to - from, twoCall);
            part = part ? part : rv;
            from = to;
        }
        Outcome o = Last(m.cipher.data() + from, m.cipher.size() - from, m.plain.size(),
                         m.plain.size() + given, twoCall);
        o.part = part;
        return o;
    }

    // The card's SM2 decryptions since the last look: on a FAT key the
    // command that ends one (80 34, kind 2 or 3), on a GM key its one
    // command (80 33 ED, protected; its extended form shows no sub-command).
    size_t Decryptions()
    {
        const std::string t = ctl().Command("trace serial=" + serial);
        size_t n = 0;
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find_first_of(", ", at);
            if (end == std::string::npos)
                end = t.size();
            std::string head = t.substr(at, end - at);
            const size_t colon = head.rfind(':');
            if (colon != std::string::npos)
                head = head.substr(colon + 1);
            n += Fat() ? head == "80340200" || head == "80340300"
                       : head == "80330000" || head == "80330000.ED";
            at = end + 1;
        }
        return n;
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
                // What was given up is told as part of the longest
                // ciphertext the card may get, unless it was refused.
                const Outcome o =
                    InParts(m, x.cuts, twoCall, l.left == Left::RefusedPart ? 0 : 256);
                EXPECT_EQ(o.part, 0u);
                EXPECT_EQ(o.rv, 0u);
                EXPECT_EQ(o.plain, m.plain);
                EXPECT_EQ(o.foreign, 0) << "told a length not its own";
            }
}

// 256 bytes of a 400-byte message's ciphertext given up, then a 200-byte
// message whose first part is 63 bytes. Which ciphertext the last call
// ends only the card can tell, so the call with room for 200 bytes is told
// the longer one's length (the given-up bytes too) and the card gets
// nothing; with that room it gets its 200 bytes, after the card refused the
// longer ciphertext in both part orders: three decryptions in all.
TEST_P(SystemSm2Gather, AFirstPartShorterThanC1AfterAGivenUpGather)
{
    ASSERT_NO_FATAL_FAILURE(Abandon(Left::Parts));
    const Message m = Make(200);
    ASSERT_EQ(Part(m.cipher.data(), 63, false), 0u);
    ASSERT_EQ(Part(m.cipher.data() + 63, 100, false), 0u);
    Decryptions();
    Bytes out(456, kUntouched);
    u32 n = 200;
    ASSERT_EQ(
        XSlotCntDec(cnt, 1, 1, m.cipher.data() + 163, (u32)m.cipher.size() - 163, out.data(), &n),
        kShort);
    EXPECT_EQ(n, 456u);
    EXPECT_EQ(Decryptions(), 0u);
    ASSERT_EQ(
        XSlotCntDec(cnt, 1, 1, m.cipher.data() + 163, (u32)m.cipher.size() - 163, out.data(), &n),
        0u);
    EXPECT_EQ(Decryptions(), 3u);
    out.resize(n);
    EXPECT_EQ(out, m.plain);
}

// A length asked again keeps the operation: a size query asked twice, a
// buffer a byte short after it, each answered with the same length
// (0xE0600005 for the short buffer), the parts kept; the call with room
// gets the plaintext. So after a decryption given up too, where the length
// told is the longest ciphertext's the card may get (256 bytes given up).
TEST_P(SystemSm2Gather, ALengthAskedAgainKeepsTheParts)
{
    for (bool givenUp : {false, true}) {
        SCOPED_TRACE(givenUp ? "after parts given up" : "alone");
        if (givenUp) {
            ASSERT_NO_FATAL_FAILURE(Abandon(Left::Parts));
        }
        const Message m = Make(700);
        ASSERT_EQ(m.cipher.size(), 796u);
        const u32 told = givenUp ? 956 : 700;
        for (size_t at = 0; at < 600; at += 300)
            ASSERT_EQ(Part(m.cipher.data() + at, 300, false), 0u);
        const u8 *last = m.cipher.data() + 600;
        const u32 lastLen = (u32)m.cipher.size() - 600;
        for (int asked = 0; asked < 2; ++asked) {
            u32 n = 0;
            EXPECT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, nullptr, &n), 0u);
            EXPECT_EQ(n, told);
        }
        for (int asked = 0; asked < 2; ++asked) {
            Bytes out(told - 1, kUntouched);
            u32 n = (u32)out.size();
            EXPECT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, out.data(), &n), kShort);
            EXPECT_EQ(n, told);
            EXPECT_EQ(out, Bytes(told - 1, kUntouched));
        }
        Bytes out(told, kUntouched);
        u32 n = (u32)out.size();
        ASSERT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, out.data(), &n), 0u);
        EXPECT_EQ(n, 700u);
        out.resize(n);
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

// A part's size query gets what the part would: one that takes the gather
// past the bound is refused, and the parts stay as they were (a last call
// within the bound is still told its length); the part itself is then
// refused, and so is its last call.
TEST_P(SystemSm2Gather, APartsSizeQueryPastTheBoundIsRefused)
{
    const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
    const Message big = Make(bound + 50);
    ASSERT_EQ(Part(big.cipher.data(), 1000, true), 0u);
    ASSERT_EQ(Part(big.cipher.data() + 1000, bound - 1024, true), 0u);
    const u8 *third = big.cipher.data() + bound - 24;
    u32 n = 77;
    EXPECT_EQ(XSlotCntDec(cnt, 1, 0, third, 146, nullptr, &n), kTooLong);
    n = 0;
    EXPECT_EQ(XSlotCntDec(cnt, 1, 1, third, 20, nullptr, &n), 0u);
    EXPECT_EQ(n, bound - 4 - 96);
    EXPECT_EQ(Part(third, 146, false), kTooLong);
    Bytes out(big.plain.size());
    n = (u32)out.size();
    EXPECT_EQ(XSlotCntDec(cnt, 1, 1, third + 146, 0, out.data(), &n), kTooLong);
    const Message m = Make(150);
    const Outcome o = InParts(m, {100}, true);
    EXPECT_EQ(o.rv, 0u);
    EXPECT_EQ(o.plain, m.plain);
}

// Whoever encrypts chooses the message and k, so C2 may hold where a part
// begins the curve's base point, the key pair's own point, or a whole other
// ciphertext to the same key. The ciphertext still gives its own message
// however it is cut, and the card gets one decryption for it.
TEST_P(SystemSm2Gather, AChosenC2GivesItsOwnMessageHoweverCut)
{
    ChosenK chosen(pub);
    const Message inner = Make(50);
    ASSERT_EQ(inner.cipher.size(), 146u);
    const struct {
        const char *name;
        size_t length;
        Bytes held;
    } held[] = {{"G", 400, chosen.G()},
                {"the key's own point", 400, chosen.Own()},
                {"a ciphertext of another message", 246, inner.cipher}};
    const struct {
        const char *name;
        std::vector<size_t> cuts;
    } cuts[] = {{"whole", {}},
                {"in parts ending at 128 and 250", {128, 250}},
                {"in parts ending at 196 and 300", {196, 300}},
                {"the last call beginning at C2's offset 100", {196}}};
    for (const auto &h : held) {
        Message m;
        m.plain = chosen.Message(h.length, 100, h.held, ++seed);
        m.cipher = chosen.Encrypt(m.plain);
        ASSERT_EQ(Bytes(m.cipher.begin() + 196, m.cipher.begin() + 196 + h.held.size()), h.held);
        for (const auto &c : cuts)
            for (bool twoCall : {false, true}) {
                SCOPED_TRACE(std::string(h.name) + ", " + c.name +
                             (twoCall ? " in two calls" : " in one call"));
                Decryptions();
                const Outcome o = InParts(m, c.cuts, twoCall);
                EXPECT_EQ(o.part, 0u);
                EXPECT_EQ(o.rv, 0u);
                EXPECT_EQ(o.plain, m.plain);
                EXPECT_EQ(o.foreign, 0) << "told a length not its own";
                EXPECT_EQ(Decryptions(), 1u);
            }
    }
}

} // namespace
