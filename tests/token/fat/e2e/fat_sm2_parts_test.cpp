// SM2 decryptions given to the slot service in parts (final flag 0) on the
// simulated FAT key, over HID and CCID, ciphertexts made by OpenSSL: a part
// gives back nothing and sends the card nothing, however callers
// interleave - two threads on one key pair or on two, another process's
// parts, whole decryptions from another thread or process between them -
// and every part may come in the two-call form; the last part gives exactly
// the caller's plaintext, or a clear error, never other bytes. A gather
// longer than the key takes is refused at the part that passes the bound,
// and so is every part after it up to and including the last, with nothing
// kept.
#include <functional>

#include "allocated_bytes.h"
#include "cnt_test_support.h"
#include "fat_sim_fixture.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "step_worker.h"

// Named: a unity build puts other files' helpers beside these.
namespace fat_sm2_parts {
namespace {

using namespace fattest;

constexpr u8 kUntouched = 0xA5;
constexpr u32 kTooLong = 0xE0602000u;

std::string Hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

Bytes Pattern(size_t n, u32 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
    return b;
}

// One decryption: its container, ciphertext, plaintext and the ends of its
// parts (the last at the ciphertext's end).
struct Decryption {
    u32 cnt = 0;
    Bytes plain, cipher;
    std::vector<size_t> cuts;
    size_t parts = 0;
};

class FatSm2Parts : public FatSim {
protected:
    u32 app = 0, a = 0, b = 0;
    EVP_PKEY *ka = nullptr, *kb = nullptr;

    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        StartPrompt(std::vector<std::string>(40, "hang"));
        ASSERT_EQ(XSlotLibInit(), 0u);
        app = slot;
        ASSERT_EQ(Login(), 0u);
        ASSERT_EQ(XSlotCntCreate(app, "a", &a), 0u);
        ASSERT_EQ(XSlotCntCreate(app, "b", &b), 0u);
        ASSERT_EQ(XSlotCntGenKey(a, 1, KO_ASYM_SM2, 256, 0), 0u);
        ASSERT_EQ(XSlotCntGenKey(b, 1, KO_ASYM_SM2, 256, 0), 0u);
        ka = kotest::PublicKey(kotest::ReadPub(a, 1));
        kb = kotest::PublicKey(kotest::ReadPub(b, 1));
        // The slot service reads a key pair's public key from the card once;
        // the card's count of answers is steady from here.
        const Bytes some(200, 1);
        for (u32 cnt : {a, b}) {
            u32 n = 0;
            ASSERT_EQ(XSlotCntDec(cnt, 1, 1, some.data(), (u32)some.size(), nullptr, &n), 0u);
        }
    }
    void TearDown() override
    {
        EVP_PKEY_free(ka);
        EVP_PKEY_free(kb);
        XSlotLibFinal();
        FatSim::TearDown();
    }
    long Answers() { return ctl().StatusValue(serial, "answers"); }
    // The card's decryption commands (80 34) since the last look.
    size_t Decryptions()
    {
        const std::string t = ctl().Command("trace serial=" + serial);
        size_t n = 0;
        for (size_t at = t.find("8034"); at != std::string::npos; at = t.find("8034", at + 4))
            if (at == 0 || t[at - 1] == ':' || t[at - 1] == ' ')
                ++n;
        return n;
    }

    Decryption Make(u32 cnt, size_t length, u32 seed, std::vector<size_t> cuts)
    {
        Decryption d;
        d.cnt = cnt;
        d.plain = Pattern(length, seed);
        d.cipher = kotest::Sm2Encrypt(cnt == a ? ka : kb, d.plain);
        d.cuts = std::move(cuts);
        d.cuts.push_back(d.cipher.size());
        return d;
    }

    // The next part of a decryption, its size asked first when twoCall:
    // nothing comes back and the card gets no decryption. Answers an empty
    // text when it went so.
    std::string Part(Decryption &d, bool twoCall)
    {
        const size_t from = d.parts ? d.cuts[d.parts - 1] : 0, to = d.cuts[d.parts++];
        Decryptions();
        const u8 *in = d.cipher.data() + from;
        if (twoCall) {
            u32 asked = 77;
            const u32 rv = XSlotCntDec(d.cnt, 1, 0, in, (u32)(to - from), nullptr, &asked);
            if (rv != 0 || asked != 0)
                return "a part's size query gave " + std::to_string(rv);
        }
        Bytes out(d.cipher.size(), kUntouched);
        u32 n = (u32)out.size();
        const u32 rv = XSlotCntDec(d.cnt, 1, 0, in, (u32)(to - from), out.data(), &n);
        if (rv != 0)
            return "a part gave " + std::to_string(rv);
        if (n != 0 || out != Bytes(out.size(), kUntouched))
            return "a part gave back bytes";
        if (Decryptions() != 0)
            return "a part sent the card a decryption";
        return "";
    }
    // The last part: its size from the lengths without the card, then the
    // plaintext. Answers an empty text when that was the caller's.
    std::string Last(Decryption &d, bool twoCall, u32 *result = nullptr, size_t room = 0)
    {
        const size_t from = d.parts ? d.cuts[d.parts - 1] : 0;
        d.parts = 0;
        const u8 *in = d.cipher.data() + from;
        const u32 length = (u32)(d.cipher.size() - from);
        if (twoCall) {
            Decryptions();
            u32 asked = 0;
            const u32 rv = XSlotCntDec(d.cnt, 1, 1, in, length, nullptr, &asked);
            if (rv != 0 || asked != d.plain.size())
                return "the last part's size query gave " + std::to_string(rv);
            if (Decryptions() != 0)
                return "a size query sent the card a decryption";
        }
        Bytes out(room ? room : d.plain.size(), kUntouched);
        u32 n = (u32)out.size();
        const u32 rv = XSlotCntDec(d.cnt, 1, 1, in, length, out.data(), &n);
        if (result)
            *result = rv;
        if (rv != 0)
            return "the last part gave " + std::to_string(rv);
        out.resize(n);
        return out == d.plain ? "" : "the last part gave other bytes than the plaintext";
    }
    std::string Whole(Decryption &d)
    {
        d.parts = 0;
        return Last(d, false);
    }
};

// Callers that interleave their parts, each given in both forms: threads of
// this process on one key pair and on two, whole decryptions of another
// thread between a stream's parts, and another process's parts and whole
// decryptions among them.
TEST_P(FatSm2Parts, InterleavedCallersEachGetTheirOwnPlaintext)
{
    Peer peer;
    ASSERT_FALSE(PeerSlot(peer).empty());
    kotest::StepWorker other, third;
    auto on = [&](kotest::StepWorker &w, std::function<std::string()> step) {
        std::string r;
        w.Run([&] { r = step(); });
        return r;
    };
    auto onOther = [&](std::function<std::string()> step) { return on(other, step); };
    // The peer's parts: nothing back, the last its plaintext.
    auto peerCall = [&](u32 cnt, const Bytes &cipher, size_t from, size_t to, u32 final) {
        char head[48];
        snprintf(head, sizeof head, "cntdec %X %u ", cnt, final);
        return peer.Do(head + Hex(cipher.data() + from, to - from));
    };
    for (bool twoCall : {false, true}) {
        SCOPED_TRACE(twoCall ? "two-call form" : "one call a part");
        Decryption mine = Make(a, 700, 1, {64, 96, 300, 301});
        Decryption theirs = Make(a, 500, 2, {100, 400});
        Decryption otherKey = Make(b, 1000, 3, {500});
        Decryption whole = Make(a, 200, 4, {});
        Decryption peerWhole = Make(b, 300, 5, {});
        Decryption peerParts = Make(a, 400, 6, {96, 200});

        EXPECT_EQ("", Part(mine, twoCall));
        EXPECT_EQ("", onOther([&] { return Part(theirs, twoCall); }));
        EXPECT_EQ("", Part(otherKey, twoCall));
        EXPECT_EQ("", Part(mine, twoCall));
        EXPECT_EQ("", on(third, [&] { return Whole(whole); }));
        EXPECT_EQ("", onOther([&] { return Part(theirs, twoCall); }));
        EXPECT_EQ("00000000", peerCall(a, peerParts.cipher, 0, 96, 0));
        EXPECT_EQ("", Part(mine, twoCall));
        EXPECT_EQ("00000000 " + Hex(peerWhole.plain.data(), peerWhole.plain.size()),
                  peerCall(b, peerWhole.cipher, 0, peerWhole.cipher.size(), 1));
        EXPECT_EQ("00000000", peerCall(a, peerParts.cipher, 96, 200, 0));
        EXPECT_EQ("", Part(mine, twoCall));
        EXPECT_EQ("", onOther([&] { return Last(theirs, twoCall); }));
        EXPECT_EQ("", Last(otherKey, twoCall));
        EXPECT_EQ("00000000 " + Hex(peerParts.plain.data(), peerParts.plain.size()),
                  peerCall(a, peerParts.cipher, 200, peerParts.cipher.size(), 1));
        EXPECT_EQ("", Last(mine, twoCall));
    }
}

// A short buffer at the last part is told the plaintext's exact length and
// given none of it, the parts kept for the call that follows.
TEST_P(FatSm2Parts, AShortBufferKeepsTheParts)
{
    Decryption d = Make(a, 300, 7, {150});
    ASSERT_EQ("", Part(d, false));
    Bytes out(299, kUntouched);
    u32 n = (u32)out.size();
    EXPECT_EQ(0xE0600005u, XSlotCntDec(a, 1, 1, d.cipher.data() + 150, (u32)d.cipher.size() - 150,
                                       out.data(), &n));
    EXPECT_EQ(300u, n);
    EXPECT_EQ(Bytes(299, kUntouched), out);
    d.parts = 1;
    EXPECT_EQ("", Last(d, false));
}

// A thread that begins another decryption with the same key before the
// first ended gives the first up: all it gave is one stream, so the
// second's last part gets the card's refusal of the two together, never
// either plaintext, and that ends it. A thread that left a decryption and
// ended takes nothing of it along. Either way the next decryption is right.
TEST_P(FatSm2Parts, OverlappingAndAbandonedDecryptions)
{
    Decryption first = Make(a, 300, 8, {100, 200});
    Decryption second = Make(a, 300, 9, {100});
    ASSERT_EQ("", Part(first, true));
    ASSERT_EQ("", Part(second, true));
    u32 rv = 0;
    EXPECT_NE("", Last(second, false, &rv, 4096));
    EXPECT_EQ(0xE0616A80u, rv);
    EXPECT_EQ("", Whole(second));
    EXPECT_EQ("", Whole(first));
    {
        kotest::StepWorker leaving;
        Decryption left = Make(a, 300, 10, {200});
        leaving.Run([&] { EXPECT_EQ("", Part(left, false)); });
    }
    Decryption after = Make(a, 300, 11, {100, 200});
    EXPECT_EQ("", Part(after, false));
    EXPECT_EQ("", Part(after, false));
    EXPECT_EQ("", Last(after, false));
}

// Parts of a gigabyte: the part that takes the gather past the key's bound
// (a message of 1 MiB) is refused at once, what was gathered is let go,
// and every part after it is refused too, none kept, until the last; the
// card is asked nothing all along. Then a decryption goes through.
TEST_P(FatSm2Parts, AGatherPastTheBoundIsRefusedAndLetGo)
{
    const u32 kPart = 256 * 1024;
    const u32 bound = KO_SM2_GATHER_MAX_FAT;
    const Bytes part(kPart, 0x3C);
    const long before = Answers();
    const size_t held = kotest::AllocatedBytes();
    u64 given = 0;
    u32 refusedAt = 0, count = 0;
    size_t most = 0;
    for (; given < (1ull << 30); given += kPart, ++count) {
        u32 n = 1;
        Bytes out(1);
        const u32 rv = XSlotCntDec(a, 1, 0, part.data(), kPart, out.data(), &n);
        if (rv != 0) {
            ASSERT_EQ(kTooLong, rv);
            if (!refusedAt)
                refusedAt = count + 1;
        }
        if (count < 8)
            most = std::max(most, kotest::AllocatedBytes());
    }
    EXPECT_EQ(bound / kPart + 1, refusedAt);
    EXPECT_GT(most, held + bound - kPart); // it did gather
    EXPECT_LT(kotest::AllocatedBytes(), held + 64 * 1024);
    Bytes out(16);
    u32 n = (u32)out.size();
    EXPECT_EQ(kTooLong, XSlotCntDec(a, 1, 1, part.data(), 100, out.data(), &n));
    EXPECT_EQ(before, Answers());
    // Whole, a gather at the bound, and one just past it in its last part.
    Decryption d = Make(a, 400, 12, {100});
    EXPECT_EQ("", Whole(d));
    EXPECT_EQ("", Part(d, false));
    EXPECT_EQ("", Last(d, true));
    const Bytes longest = Pattern(bound - 96, 13);
    Bytes cipher = kotest::Sm2Encrypt(ka, longest);
    const u32 rest = (u32)cipher.size() - 1000;
    n = 0;
    ASSERT_EQ(0u, XSlotCntDec(a, 1, 0, cipher.data(), 1000, out.data(), &n));
    Bytes plain(longest.size());
    n = (u32)plain.size();
    ASSERT_EQ(0u, XSlotCntDec(a, 1, 1, cipher.data() + 1000, rest, plain.data(), &n));
    EXPECT_EQ(longest, plain);
    cipher.push_back(0);
    n = 0;
    ASSERT_EQ(0u, XSlotCntDec(a, 1, 0, cipher.data(), 1000, out.data(), &n));
    n = (u32)plain.size();
    EXPECT_EQ(kTooLong, XSlotCntDec(a, 1, 1, cipher.data() + 1000, rest + 1, plain.data(), &n));
    EXPECT_EQ("", Whole(d));
}

INSTANTIATE_TEST_SUITE_P(Keys, FatSm2Parts, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

} // namespace
} // namespace fat_sm2_parts
