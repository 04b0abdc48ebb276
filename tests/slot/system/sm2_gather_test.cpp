// SM2 decryptions in parts on both models over both transports,
// ciphertexts made by OpenSSL. Everything a thread gives for a key pair
// until its last call is one ciphertext: parts it gave up (or a stream
// refused at the bound) make its next decryption fail with the card's (or
// the bound's) refusal, or give the message of what it gave when that is
// one ciphertext, never another message; one card decryption per last
// call (two with the retry in the other part order); and the decryption
// after it is right. A length asked is the ciphertext's own, and asked
// again, or at a short buffer, it keeps the parts for the call with room.
// The library's last stop, and a last call refused for its arguments, end
// the parts too.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "key_oracle.h"
#include "ko/slot_records.h"
#include "sm2_oracle.h"
#include "step_worker.h"
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kShort = 0xE0600005u;
constexpr u32 kBadArg = 0xE0603004u;
constexpr u32 kTooLong = 0xE0602000u;
constexpr u32 kRefused = 0xE0616A80u; // the card: it does not decipher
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
enum class Left { Parts, Whole, RefusedPart, SizeQuery, ShortBuffer };

class SystemSm2Gather : public SystemSim {
protected:
    u32 app = 0, cnt = 0;
    EVP_PKEY *pub = nullptr;
    u32 seed = 0;

    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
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
    // length told should be `told`: the plaintext length of all the thread
    // gave since its last ended decryption.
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
    // refusal is all it can give then); `given` bytes were given before.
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

    // The thread begins a decryption of a 400-byte message (496 bytes of
    // ciphertext) and gives it up; answers how many bytes it left given.
    size_t Abandon(Left left)
    {
        const Message m = Make(400);
        EXPECT_EQ(Part(m.cipher.data(), 200, false), 0u);
        if (left == Left::RefusedPart) {
            const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
            const Bytes past(bound, 0x3C);
            EXPECT_EQ(Part(past.data(), past.size(), false), kTooLong);
            return 0;
        }
        if (left == Left::Whole) {
            EXPECT_EQ(Part(m.cipher.data() + 200, m.cipher.size() - 200, false), 0u);
            return m.cipher.size();
        }
        EXPECT_EQ(Part(m.cipher.data() + 200, 56, false), 0u);
        if (left == Left::SizeQuery || left == Left::ShortBuffer) {
            Bytes out(399);
            u32 n = (u32)out.size();
            EXPECT_EQ(XSlotCntDec(cnt, 1, 1, m.cipher.data() + 256, (u32)m.cipher.size() - 256,
                                  left == Left::SizeQuery ? nullptr : out.data(), &n),
                      left == Left::SizeQuery ? 0u : kShort);
            EXPECT_EQ(n, 400u);
        }
        return 256;
    }

    // The library stopped and started again as the binder's last user and
    // a new one do it, the key connected and the user logged in again; the
    // container keeps its handle.
    void Restart()
    {
        ASSERT_EQ(XSlotLibFinal(), 0u);
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_EQ(ListOne(), slot);
        ASSERT_EQ(OpenApp(), app);
        ASSERT_EQ(Login(app), 0u);
        u32 again = 0;
        ASSERT_EQ(XSlotCntFind(app, "parts", &again), 0u);
        ASSERT_EQ(again, cnt);
    }

    // A decryption that must be right: its own plaintext, its own length
    // told, one card decryption.
    void ExpectRight(const std::vector<size_t> &cuts, bool twoCall)
    {
        const Message m = Make(200);
        Decryptions();
        const Outcome o = InParts(m, cuts, twoCall);
        EXPECT_EQ(o.part, 0u);
        EXPECT_EQ(o.rv, 0u);
        EXPECT_EQ(o.plain, m.plain);
        EXPECT_EQ(o.foreign, 0) << "told a length not its own";
        EXPECT_EQ(Decryptions(), 1u);
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemSm2Gather, ::testing::ValuesIn(kKeyKinds), KindName);

// Whatever the thread left behind, its next decryption ends it: given-up
// parts and the new ciphertext go to the card as one, which refuses them
// (one decryption, and one in the other part order), a stream refused at
// the bound is refused up to its last call with nothing sent; and the
// decryption after that gives its plaintext, however each is cut.
TEST_P(SystemSm2Gather, AGivenUpDecryptionEndsWithTheNextOne)
{
    const struct {
        const char *name;
        Left left;
    } lefts[] = {{"parts given up", Left::Parts},
                 {"a whole ciphertext given as parts", Left::Whole},
                 {"a part refused at the bound", Left::RefusedPart},
                 {"a size query at the last part", Left::SizeQuery},
                 {"a short buffer at the last part", Left::ShortBuffer}};
    const struct {
        const char *name;
        std::vector<size_t> cuts;
    } nexts[] = {{"whole", {}},
                 {"in parts, the first holding C1", {100, 250}},
                 {"in parts, a first of 1 byte", {1, 150}},
                 {"in parts, a first of 63 bytes", {63, 150}},
                 {"in parts of 1, 62 and 1 bytes", {1, 63, 64, 200}},
                 {"the first part short, the last holding the rest", {40}}};
    for (const auto &l : lefts)
        for (const auto &x : nexts)
            for (bool twoCall : {false, true}) {
                SCOPED_TRACE(std::string(l.name) + ", then " + x.name +
                             (twoCall ? " in two calls" : " in one call"));
                const size_t given = Abandon(l.left);
                ASSERT_FALSE(HasFailure());
                Decryptions();
                const Message m = Make(200);
                const Outcome o = InParts(m, x.cuts, twoCall, given);
                const bool refused = l.left == Left::RefusedPart;
                EXPECT_EQ(o.part, refused && !x.cuts.empty() ? kTooLong : 0u);
                EXPECT_EQ(o.rv, refused ? kTooLong : kRefused);
                EXPECT_TRUE(o.plain.empty());
                EXPECT_EQ(o.foreign, 0) << "told a length not of what was given";
                EXPECT_EQ(Decryptions(), refused ? 0u : 2u);
                ExpectRight(x.cuts, twoCall);
            }
}

// What ends a decryption in parts before the card is asked: the library's
// last stop (whichever thread gave the parts; a new start does not bring
// them back), and a last call refused for its arguments. The decryption
// after it gives its own plaintext at its first call.
TEST_P(SystemSm2Gather, TheLibrarysStopOrARefusedLastCallEndsTheParts)
{
    const Bytes c = Make(50).cipher;
    Bytes out(600);
    u32 n = (u32)out.size();
    const struct {
        const char *name;
        bool otherThread; // the parts given, and the decryption after, there
        std::function<void()> end;
    } ends[] = {
        {"the library stopped and started", false, [&] { Restart(); }},
        {"the library stopped and started while another thread gave parts", true,
         [&] { Restart(); }},
        {"a last call with no input and a length", false,
         [&] {
             EXPECT_EQ(XSlotCntDec(cnt, 1, 1, nullptr, (u32)c.size(), out.data(), &n), kBadArg);
         }},
        {"a last call with the final flag 0x101", false,
         [&] {
             EXPECT_EQ(XSlotCntDec(cnt, 1, 0x101, c.data(), (u32)c.size(), out.data(), &n),
                       kBadArg);
         }},
        {"a last call with no length pointer", false,
         [&] {
             EXPECT_EQ(XSlotCntDec(cnt, 1, 1, c.data(), (u32)c.size(), out.data(), nullptr),
                       kBadArg);
         }},
    };
    kotest::StepWorker other;
    for (const auto &e : ends)
        for (bool twoCall : {false, true}) {
            const std::string row =
                std::string(e.name) + (twoCall ? ", then whole in two calls" : ", then whole");
            SCOPED_TRACE(row);
            auto onItsThread = [&](const std::function<void()> &step) {
                if (!e.otherThread)
                    return step();
                other.Run([&] {
                    SCOPED_TRACE(row); // a trace is the thread's own
                    step();
                });
            };
            onItsThread([&] { Abandon(Left::Parts); });
            ASSERT_FALSE(HasFailure());
            e.end();
            ASSERT_FALSE(HasFailure());
            onItsThread([&] { ExpectRight({}, twoCall); });
        }
}

// Given-up parts that, with the new decryption, are one ciphertext: Z's
// first 196 bytes, then Y, where Z was made so that its C2 from offset 100
// on is Y. What the caller gave is Z, so the last call gives Z's message
// (never Y's), its length told; after it Y alone gives Y's.
TEST_P(SystemSm2Gather, GivenUpPartsAndTheNextThatAreOneCiphertextGiveItsMessage)
{
    ChosenK chosen(pub);
    const Message y = Make(200);
    ASSERT_EQ(y.cipher.size(), 296u);
    Message z;
    z.plain = chosen.Message(396, 100, y.cipher, ++seed);
    z.cipher = chosen.Encrypt(z.plain);
    ASSERT_EQ(Bytes(z.cipher.begin() + 196, z.cipher.end()), y.cipher);
    for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, std::vector<size_t>{100, 250}})
        for (bool twoCall : {false, true}) {
            SCOPED_TRACE(std::string(cuts.empty() ? "Y whole" : "Y in parts") +
                         (twoCall ? " in two calls" : " in one call"));
            ASSERT_EQ(Part(z.cipher.data(), 150, false), 0u);
            ASSERT_EQ(Part(z.cipher.data() + 150, 46, false), 0u);
            const Outcome o = InParts(y, cuts, twoCall, 196);
            EXPECT_EQ(o.part, 0u);
            EXPECT_EQ(o.rv, 0u);
            EXPECT_EQ(o.plain, z.plain);
            EXPECT_EQ(o.foreign, 0);
            const Outcome again = InParts(y, cuts, twoCall);
            EXPECT_EQ(again.rv, 0u);
            EXPECT_EQ(again.plain, y.plain);
        }
}

// A length asked again keeps the operation: a size query asked twice (the
// card not asked), a buffer a byte short after it (the card deciphers,
// nothing is given out), each answered with the same length (0xE0600005
// for the short buffer), the parts kept; a buffer of exactly the
// plaintext's length gets the plaintext, and that ends the gather.
TEST_P(SystemSm2Gather, ALengthAskedAgainKeepsTheParts)
{
    const Message m = Make(700);
    ASSERT_EQ(m.cipher.size(), 796u);
    for (size_t at = 0; at < 600; at += 300)
        ASSERT_EQ(Part(m.cipher.data() + at, 300, false), 0u);
    const u8 *last = m.cipher.data() + 600;
    const u32 lastLen = (u32)m.cipher.size() - 600;
    Decryptions();
    for (int asked = 0; asked < 2; ++asked) {
        u32 n = 0;
        EXPECT_EQ(XSlotCntDec(cnt, 1, 1, last, lastLen, nullptr, &n), 0u);
        EXPECT_EQ(n, 700u);
    }
    EXPECT_EQ(Decryptions(), 0u);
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

// A decryption that passes the bound, in parts of any length, is refused at
// the part that passes it, at every part after it and at its last call,
// the card never asked; a new decryption with a short first part goes
// through right after.
TEST_P(SystemSm2Gather, PartsPastTheBoundAreRefusedToTheLastCall)
{
    const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
    const Message big = Make(bound + 200);
    u32 at = bound - 20;
    ASSERT_EQ(Part(big.cipher.data(), at, false), 0u);
    Decryptions();
    for (u32 length : {32u, 1u, 64u}) {
        EXPECT_EQ(Part(big.cipher.data() + at, length, false), kTooLong) << length;
        at += length;
    }
    Bytes out(big.plain.size());
    u32 n = (u32)out.size();
    EXPECT_EQ(
        XSlotCntDec(cnt, 1, 1, big.cipher.data() + at, (u32)big.cipher.size() - at, out.data(), &n),
        kTooLong);
    EXPECT_EQ(Decryptions(), 0u);
    ExpectRight({20, 90}, false);
}

// Whatever was given up, the next decryption asks the card one ciphertext
// (and once more in the other part order): near the bound given up, not
// one decryption per place a ciphertext might begin.
TEST_P(SystemSm2Gather, WhatWasGivenUpCostsOneDecryption)
{
    const u32 bound = KoSm2GatherMax(Fat() ? 1u : 2u);
    const Message m = Make(200);
    const size_t given = bound - m.cipher.size();
    const Message filler = Make(given);
    for (size_t at = 0; at < given; at += 4096)
        ASSERT_EQ(Part(filler.cipher.data() + at, std::min<size_t>(4096, given - at), false), 0u);
    Decryptions();
    const Outcome o = InParts(m, {100}, false, given);
    EXPECT_EQ(o.rv, kRefused);
    EXPECT_EQ(Decryptions(), 2u);
    ExpectRight({100}, true);
}

// The cached user PIN is only needed for the retry in the other part order:
// a thread whose process holds none decrypts whole and in parts, and after
// parts given up its next decryption fails and the one after is right.
TEST_P(SystemSm2Gather, NoCachedPinDecryptsWholeAndInParts)
{
    ASSERT_EQ(XSlotCachePinClr(app, 1), 0u);
    for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, std::vector<size_t>{63, 150}})
        for (bool twoCall : {false, true}) {
            SCOPED_TRACE(std::string(cuts.empty() ? "whole" : "in parts") +
                         (twoCall ? " in two calls" : " in one call"));
            ExpectRight(cuts, twoCall);
            const size_t given = Abandon(Left::Parts);
            const Message m = Make(200);
            EXPECT_NE(InParts(m, cuts, twoCall, given).rv, 0u);
            ExpectRight(cuts, twoCall);
        }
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
