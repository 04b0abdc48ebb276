// The exported SM9 functions on fresh keys: round trips, the result code of
// every refused input, the encodings of the generators, and the rule that
// decryption hands out nothing before its MAC matches.
#include <gtest/gtest.h>

#include <ko/sm9.h>

#include "../../src/crypto/sm9/sm9_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// The group order N as 32 big-endian bytes. It serves as the smallest out-of-range value, both for
// the h of a signature and for a master private key.
const u8 kN[32] = {0xB6, 0x40, 0x00, 0x00, 0x02, 0xA3, 0xA6, 0xF1, 0xD6, 0x03, 0xAB,
                   0x4F, 0xF5, 0x8E, 0xC7, 0x44, 0x49, 0xF2, 0x93, 0x4B, 0x18, 0xEA,
                   0x8B, 0xEE, 0xE5, 0x6E, 0xE1, 0x9C, 0xD6, 0x9E, 0xCF, 0x25};

// One set of master and user keys for the whole suite (key generation is
// not what most cases test).
class Sm9Ops : public ::testing::Test {
protected:
    // Runs once before the first case, so the cases share one key set. The library has to be
    // initialised before the first key is generated.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(KoSm9Init(), 0u);
        // The vectors start zero-filled, and for a master private key that matters: all zeros asks
        // the generator to draw a random key and write it back into the buffer.
        ks = Bytes(32);
        ke = Bytes(32);
        ppubs = Bytes(128);
        ppube = Bytes(64);
        dsa = Bytes(64);
        deb = Bytes(128);
        dea2 = Bytes(128);
        deb2 = Bytes(128);
        ASSERT_EQ(KoSM9GenMasterSignKey(ks.data(), ppubs.data()), 0u);
        ASSERT_EQ(KoSM9GenMasterEncKey(ke.data(), ppube.data()), 0u);
        // The first argument is the hid, which separates the key families used here: 1 for
        // signing, 3 for encryption and encapsulation, 2 for key exchange. Keys made under one hid
        // do not match work done under another.
        ASSERT_EQ(KoSM9GenUserSignKey(1, ks.data(), "alice@example", dsa.data()), 0u);
        ASSERT_EQ(KoSM9GenUserEncKey(3, ke.data(), "bob@example", deb.data()), 0u);
        ASSERT_EQ(KoSM9GenUserEncKey(2, ke.data(), "alice@example", dea2.data()), 0u);
        ASSERT_EQ(KoSM9GenUserEncKey(2, ke.data(), "bob@example", deb2.data()), 0u);
    }
    // Shared by the cases, so a case that needs a damaged key copies it first, as badPub and
    // badDeb do. Changing one in place would upset the cases that run later.
    static Bytes ks, ke, ppubs, ppube, dsa, deb, dea2, deb2;
};
Bytes Sm9Ops::ks, Sm9Ops::ke, Sm9Ops::ppubs, Sm9Ops::ppube, Sm9Ops::dsa, Sm9Ops::deb, Sm9Ops::dea2,
    Sm9Ops::deb2;

TEST_F(Sm9Ops, MasterKeys)
{
    // a zero private key is replaced by a random one the caller gets back
    EXPECT_NE(ks, Bytes(32));
    Bytes again(128);
    Bytes ks2 = ks;
    // The key is no longer zero, so it is used as given and must lead to the public key computed
    // at setup.
    ASSERT_EQ(KoSM9GenMasterSignKey(ks2.data(), again.data()), 0u);
    EXPECT_EQ(again, ppubs);
    // the private key 1 gives the generators themselves
    Bytes one(32);
    // Keys are big-endian, so setting the last byte makes the value 1.
    one[31] = 1;
    u8 p2[128], p1[64], g2[128], g1[64];
    ASSERT_EQ(KoSM9GenMasterSignKey(one.data(), p2), 0u);
    ASSERT_EQ(KoSM9GenMasterEncKey(one.data(), p1), 0u);
    ko::sm9::G2Encode(g2, ko::sm9::G2Generator());
    ko::sm9::G1Encode(g1, ko::sm9::G1Generator());
    EXPECT_EQ(0, memcmp(p2, g2, 128));
    EXPECT_EQ(0, memcmp(p1, g1, 64));
    // N itself (and anything at or above it that reduces to 0) has no public key
    Bytes n(kN, kN + 32);
    // N is not the all-zero value that requests a random key, so it is refused with a code instead
    // of being replaced.
    EXPECT_EQ(KoSM9GenMasterSignKey(n.data(), p2), KO_SM9_H_RANGE);
    // Init twice leaves a usable state; Release succeeds
    EXPECT_EQ(KoSm9Init(), 0u);
    EXPECT_EQ(KoSm9Init(), 0u);
    EXPECT_EQ(KoSm9Release(), 0u);
    // The release above must be followed by an initialisation, because the suite setup will not
    // run again for the remaining cases.
    EXPECT_EQ(KoSm9Init(), 0u);
}

TEST_F(Sm9Ops, UserKeysDependOnHidAndIdentity)
{
    u8 k1[64], k3[64], kNul[64];
    ASSERT_EQ(KoSM9GenUserSignKey(1, ks.data(), "alice@example", k1), 0u);
    ASSERT_EQ(KoSM9GenUserSignKey(3, ks.data(), "alice@example", k3), 0u);
    EXPECT_NE(0, memcmp(k1, k3, 64));
    // Extraction involves no randomness: the same hid, master key and identity reproduce the key
    // made at setup.
    EXPECT_EQ(0, memcmp(k1, dsa.data(), 64));
    // only the low byte of hid counts; the identity ends at its NUL
    ASSERT_EQ(KoSM9GenUserSignKey(0x101, ks.data(), "alice@example\0trailer", kNul), 0u);
    // 0x101 has the low byte 0x01 and the string ends after "alice@example", so the inputs reduce
    // to those of k1.
    EXPECT_EQ(0, memcmp(k1, kNul, 64));
}

TEST_F(Sm9Ops, SignAndVerify)
{
    const std::string m = "message to be signed";
    const u8 *msg = (const u8 *)m.data();
    const i32 len = (i32)m.size();
    u8 h[32], s[64], p[128];
    ASSERT_EQ(KoSM9Sign(ppubs.data(), dsa.data(), msg, len, h, s), 0u);
    EXPECT_EQ(KoSM9Verify(1, ppubs.data(), "alice@example", msg, len, h, s), 0u);
    // Verification can be split. This step depends on hid, public key and identity but not on the
    // message, and its 128-byte result replaces hid and identity in KoSM9Verify2.
    ASSERT_EQ(KoSM9VerifyPre(1, ppubs.data(), "alice@example", p), 0u);
    EXPECT_EQ(KoSM9Verify2(ppubs.data(), p, msg, len, h, s), 0u);

    std::string other = m;
    // One bit changes and the length stays the same, so len is valid for both messages.
    other[0] ^= 1;
    u8 zeroH[32] = {0}, zeroS[64] = {0}, badS[64];
    memcpy(badS, s, 64);
    // S is x followed by y, so this changes the lowest bit of y while x stays, which moves the
    // point off the curve.
    badS[63] ^= 1;
    struct Case {
        const char *what;
        const u8 *msg, *h, *s;
        const char *id;
        u32 code;
    } cases[] = {
        {"changed message", (const u8 *)other.data(), h, s, "alice@example", KO_SM9_VERIFY_FAILED},
        {"other signer", msg, h, s, "mallory@example", KO_SM9_VERIFY_FAILED},
        {"h = N", msg, kN, s, "alice@example", KO_SM9_H_RANGE},
        {"h = 0", msg, zeroH, s, "alice@example", KO_SM9_H_RANGE},
        {"S zero", msg, h, zeroS, "alice@example", KO_SM9_S_NOT_IN_G1},
        {"S off the curve", msg, h, badS, "alice@example", KO_SM9_S_NOT_IN_G1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 whole = KoSM9Verify(1, ppubs.data(), c.id, c.msg, len, c.h, c.s);
        EXPECT_EQ(whole, c.code);
        u8 pp[128];
        // Succeeds for the wrong signer too: the step needs just an identity string, and the
        // mismatch shows up later in KoSM9Verify2.
        ASSERT_EQ(KoSM9VerifyPre(1, ppubs.data(), c.id, pp), 0u);
        // The split form must give the same code as the single call, including the range and curve
        // refusals, not merely fail as well.
        EXPECT_EQ(KoSM9Verify2(ppubs.data(), pp, c.msg, len, c.h, c.s), whole);
    }
}

TEST_F(Sm9Ops, KeysFromOutsideAreChecked)
{
    const u8 msg[4] = {1, 2, 3, 4};
    u8 h[32], s[64], out[256], c[64], k[16];
    i32 n = 0;
    Bytes badPub = ppubs;
    badPub[127] ^= 1; // off the twist
    EXPECT_EQ(KoSM9Sign(badPub.data(), dsa.data(), msg, 4, h, s), KO_SM9_BAD_G2_POINT);
    Bytes badDsa(64, 0);
    EXPECT_EQ(KoSM9Sign(ppubs.data(), badDsa.data(), msg, 4, h, s), KO_SM9_POINT_NOT_G1);
    // On the twist but outside the order-N subgroup: refused on every use,
    // never kept as a known key.
    const char *hex = "0000000000000000000000000000000000000000000000000000000000000001"
                      "0000000000000000000000000000000000000000000000000000000000000001"
                      "231BF6749AC68A2223472AFBD4341831D08572CF445EA350ACF8D3B903D69B91"
                      "1EBD2E84018FA77C3FC8399D45D9DC3C87862881CC21539326F6E078A8F3E5E7";
    Bytes offPub(128);
    // Two hex digits make one byte, so the 256 digits fill the 128 bytes of the point.
    for (int i = 0; i < 128; ++i)
        offPub[i] = (u8)std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
    // Refills h and s with a valid signature after the refused calls above, so the refusals below
    // are due to the public key. The loop presents that key twice, because a key wrongly
    // remembered in the first pass would be accepted in the second.
    ASSERT_EQ(KoSM9Sign(ppubs.data(), dsa.data(), msg, 4, h, s), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(KoSM9Sign(offPub.data(), dsa.data(), msg, 4, h, s), KO_SM9_BAD_G2_POINT);
        EXPECT_EQ(KoSM9Verify(1, offPub.data(), "alice@example", msg, 4, h, s),
                  KO_SM9_BAD_G2_POINT);
    }
    Bytes zeroPube(64, 0);
    EXPECT_EQ(KoSM9Enc(3, zeroPube.data(), "bob@example", msg, 4, 0, 0, nullptr, 16, 32, out, &n),
              KO_SM9_POINT_NOT_G1);
    EXPECT_EQ(KoSM9KeyEncap(3, zeroPube.data(), "bob@example", 16, c, k), KO_SM9_POINT_NOT_G1);
    Bytes badDeb = deb;
    badDeb[0] ^= 0x40;
    // Makes a valid c first, so that the refusal below can come from the damaged user key alone.
    ASSERT_EQ(KoSM9KeyEncap(3, ppube.data(), "bob@example", 16, c, k), 0u);
    EXPECT_EQ(KoSM9KeyDecap("bob@example", badDeb.data(), c, 16, k), KO_SM9_BAD_G2_POINT);
}

TEST_F(Sm9Ops, StreamEncryption)
{
    const u8 msg[20] = {'t', 'w', 'e', 'n', 't', 'y', ' ', 'b', 'y', 't',
                        'e', 's', ' ', 'o', 'f', ' ', 't', 'e', 'x', 't'};
    u8 c[256], m[256];
    i32 cLen = 0, mLen = 0;
    // A null output buffer asks for the length and nothing is written but cLen. Here that is 64
    // bytes of C1, 32 of C3 and 20 of C2, together 116.
    ASSERT_EQ(
        KoSM9Enc(3, ppube.data(), "bob@example", msg, 20, 0, 0, nullptr, 16, 32, nullptr, &cLen),
        0u);
    EXPECT_EQ(cLen, 116); // size query
    ASSERT_EQ(KoSM9Enc(3, ppube.data(), "bob@example", msg, 20, 0, 0, nullptr, 16, 32, c, &cLen),
              0u);
    EXPECT_EQ(cLen, 116);
    ASSERT_EQ(KoSM9Dec(deb.data(), "bob@example", c, cLen, 0, 0, nullptr, 16, 32, m, &mLen), 0u);
    ASSERT_EQ(mLen, 20);
    EXPECT_EQ(0, memcmp(m, msg, 20));
    // The stream form has no ciphertext for an empty message and reports a zero-length key. The
    // block form accepts one, because padding still gives it a block.
    EXPECT_EQ(KoSM9Enc(3, ppube.data(), "bob@example", msg, 0, 0, 0, nullptr, 16, 32, c, &cLen),
              KO_SM9_KEY_ZERO);
    // the wrong identity derives another key: the MAC fails
    EXPECT_EQ(KoSM9Dec(deb.data(), "carol@example", c, 116, 0, 0, nullptr, 16, 32, m, &mLen),
              KO_SM9_MAC_MISMATCH);
}

TEST_F(Sm9Ops, BlockEncryptionCarriesEveryByte)
{
    const u8 iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (i32 mode : {0, 1}) {
        for (i32 len : {0, 15, 16, 20, 33}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(len));
            Bytes msg(len);
            for (i32 i = 0; i < len; ++i)
                msg[i] = (u8)(i * 7 + 1);
            u8 c[256], m[256];
            // Starting at -1 shows that the length is really written when the message is empty.
            i32 cLen = 0, mLen = -1;
            ASSERT_EQ(KoSM9Enc(3, ppube.data(), "bob@example", msg.data(), len, 4, mode, iv, 16, 32,
                               c, &cLen),
                      0u);
            // Padding adds 1 to 16 bytes, so a full block gains another one: 15 bytes give 96 + 16
            // = 112, 16 give 96 + 32 = 128, and 33 give 96 + 48 = 144.
            EXPECT_EQ(cLen, 96 + (len / 16 + 1) * 16);
            ASSERT_EQ(KoSM9Dec(deb.data(), "bob@example", c, cLen, 4, mode, iv, 16, 32, m, &mLen),
                      0u);
            ASSERT_EQ(mLen, len);
            // An empty vector may return a null pointer, which must not reach memcmp.
            EXPECT_TRUE(len == 0 || memcmp(m, msg.data(), (size_t)len) == 0);
            if (mode == 1) { // the MAC input of CBC carries 16 zero bytes more
                EXPECT_EQ(KoSM9Dec(deb.data(), "bob@example", c, cLen, 4, 0, iv, 16, 32, m, &mLen),
                          KO_SM9_MAC_MISMATCH);
            }
        }
    }
}

TEST_F(Sm9Ops, DecryptionRefusesTamperingAndWritesNothing)
{
    // The text has 23 characters, so the terminating NUL is encrypted as the 24th byte and cLen
    // becomes 120.
    const u8 msg[24] = "a secret of some length";
    u8 c[256], m[256];
    i32 cLen = 0, mLen = 0;
    ASSERT_EQ(KoSM9Enc(3, ppube.data(), "bob@example", msg, 24, 0, 0, nullptr, 16, 32, c, &cLen),
              0u);
    // The indexes follow the layout C1 at 0 to 63, C3 at 64 to 95 and C2 from 96 on.
    struct Case {
        const char *what;
        int index; // byte flipped; -1: C1 zeroed
        u32 code;
    } cases[] = {
        {"C3", 70, KO_SM9_MAC_MISMATCH},
        {"C2", 100, KO_SM9_MAC_MISMATCH},
        {"C1 off the curve", 10, KO_SM9_C1_NOT_IN_G1},
        {"C1 zero", -1, KO_SM9_C1_NOT_IN_G1},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        u8 bad[256];
        memcpy(bad, c, (size_t)cLen);
        if (cs.index < 0)
            memset(bad, 0, 64);
        else
            bad[cs.index] ^= 1;
        // Known values go into the buffer and the length beforehand, so a write made before the
        // refusal shows up. The whole buffer is checked, not just the 24 bytes of the message.
        memset(m, 0xA5, sizeof m);
        mLen = 7;
        EXPECT_EQ(KoSM9Dec(deb.data(), "bob@example", bad, cLen, 0, 0, nullptr, 16, 32, m, &mLen),
                  cs.code);
        EXPECT_EQ(mLen, 7);
        for (u8 b : m)
            ASSERT_EQ(b, 0xA5);
    }
    EXPECT_EQ(KoSM9Dec(deb.data(), "bob@example", c, 96, 0, 0, nullptr, 16, 32, m, &mLen),
              KO_SM9_KEY_ZERO); // empty C2
    EXPECT_EQ(KoSM9Dec(deb.data(), "bob@example", c, 40, 0, 0, nullptr, 16, 32, m, &mLen),
              KO_SM9_C1_NOT_IN_G1); // too short for C1
}

TEST_F(Sm9Ops, KeyEncapsulation)
{
    u8 c[64], k[16], k2[16];
    ASSERT_EQ(KoSM9KeyEncap(3, ppube.data(), "bob@example", 16, c, k), 0u);
    ASSERT_EQ(KoSM9KeyDecap("bob@example", deb.data(), c, 16, k2), 0u);
    EXPECT_EQ(0, memcmp(k, k2, 16));
    // A requested key length of zero is refused on both sides, even with valid keys and a valid c.
    EXPECT_EQ(KoSM9KeyEncap(3, ppube.data(), "bob@example", 0, c, k), KO_SM9_KEY_ZERO);
    EXPECT_EQ(KoSM9KeyDecap("bob@example", deb.data(), c, 0, k2), KO_SM9_KEY_ZERO);
    u8 zero[64] = {0};
    EXPECT_EQ(KoSM9KeyDecap("bob@example", deb.data(), zero, 16, k2), KO_SM9_POINT_NOT_G1);
}

TEST_F(Sm9Ops, KeyExchange)
{
    const char *A = "alice@example", *B = "bob@example";
    u8 ra[32] = {0}, rb[32] = {0}, RA[64], RB[64], SA[32], SB[32], g1[384], g2[384], g3[384];
    u8 ska[24], skb[24];
    // The exchange runs A1, B1, A2, B2. A sends RA; B answers with RB and SB and keeps g1, g2 and
    // g3; A checks SB and makes SA; B checks SA against the kept values.
    ASSERT_EQ(KoSM9KeyExA1(2, ppube.data(), B, ra, RA), 0u);
    EXPECT_NE(0, memcmp(ra, Bytes(32).data(), 32)); // drawn and written back
    ASSERT_EQ(KoSM9KeyExB1(2, ppube.data(), A, RA, B, deb2.data(), 24, rb, RB, SB, g1, g2, g3, skb),
              0u);
    u8 badSB[32];
    memcpy(badSB, SB, 32);
    badSB[5] ^= 1;
    // A's confirmation check fails on one changed bit. The next call repeats it with the true SB,
    // so a refused attempt leaves ra and RA usable.
    EXPECT_EQ(KoSM9KeyExA2(ppube.data(), A, dea2.data(), ra, RA, B, RB, badSB, 24, ska, SA),
              KO_SM9_SB_MISMATCH);
    ASSERT_EQ(KoSM9KeyExA2(ppube.data(), A, dea2.data(), ra, RA, B, RB, SB, 24, ska, SA), 0u);
    EXPECT_EQ(0, memcmp(ska, skb, 24));
    EXPECT_EQ(KoSM9KeyExB2(A, B, g1, g2, g3, RA, RB, SA), 0u);
    SA[0] ^= 1;
    EXPECT_EQ(KoSM9KeyExB2(A, B, g1, g2, g3, RA, RB, SA), KO_SM9_SA_MISMATCH);
    u8 zero[64] = {0}, rb2[32] = {0};
    EXPECT_EQ(
        KoSM9KeyExB1(2, ppube.data(), A, zero, B, deb2.data(), 24, rb2, RB, SB, g1, g2, g3, skb),
        KO_SM9_POINT_NOT_G1);
    // A zero RB must be reported as a bad point and not as an SB mismatch, so the point check
    // comes before the comparison.
    EXPECT_EQ(KoSM9KeyExA2(ppube.data(), A, dea2.data(), ra, RA, B, zero, SB, 24, ska, SA),
              KO_SM9_POINT_NOT_G1);
}

} // namespace
