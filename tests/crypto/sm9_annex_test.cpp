// SM9 against the worked examples of GM/T 0044-2016 (signature, key
// exchange, key encapsulation and encryption annexes), with the annex random
// values injected through the test seam.
#include <gtest/gtest.h>

#include <ko/sm9.h>

#include "../../src/crypto/sm9/sm9_internal.h"
#include "crypto_test_util.h"

#include <cstring>

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

namespace {

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}
// The constants are upper case, so the expected side is folded to the lower case that ToHex gives.
#define EXPECT_HEX(bytes, len, hex) EXPECT_EQ(ToHex((bytes), (len)), Lower(hex))

const char *kKs = "000130E78459D78545CB54C587E02CF480CE0B66340F319F348A1D5B1F2DC5F4";
// A point of the larger group: 128 bytes, two 32-byte halves for x and then two for y. Signing has
// its master public key here and the user key in the 64-byte group; encryption has them the other
// way round, as kPpube and kDeB show.
const char *kPpubs = "9F64080B3084F733E48AFF4B41B565011CE0711C5E392CFB0AB1B6791B94C408"
                     "29DBA116152D1F786CE843ED24A3B573414D2177386A92DD8F14D65696EA5E32"
                     "69850938ABEA0112B57329F447E3A0CBAD3E2FDB1A77F335E89E1408D0EF1C25"
                     "41E00A53DDA532DA1A7CE027B7A46F741006E85F5CDFF0730E75C05FB4E3216D";
const char *kDsA = "A5702F05CF1315305E2D6EB64B0DEB923DB1A0BCF0CAFF90523AC8754AA69820"
                   "78559A844411F9825C109F5EE3F52D720DD01785392A727BB1556952B2B013D3";
const char *kG = "4E378FB5561CD0668F906B731AC58FEE25738EDF09CADC7A29C0ABC0177AEA6D"
                 "28B3404A61908F5D6198815C99AF1990C8AF38655930058C28C21BB539CE0000"
                 "38BFFE40A22D529A0C66124B2C308DAC9229912656F62B4FACFCED408E02380F"
                 "A01F2C8BEE81769609462C69C96AA923FD863E209D3CE26DD889B55E2E3873DB"
                 "67E0E0C2EED7A6993DCE28FE9AA2EF56834307860839677F96685F2B44D0911F"
                 "5A1AE172102EFD95DF7338DBC577C66D8D6C15E0A0158C7507228EFB078F42A6"
                 "1604A3FCFA9783E667CE9FCB1062C2A5C6685C316DDA62DE0548BAA6BA30038B"
                 "93634F44FA13AF76169F3CC8FBEA880ADAFF8475D5FD28A75DEB83C44362B439"
                 "B3129A75D31D17194675A1BC56947920898FBF390A5BF5D931CE6CBB3340F66D"
                 "4C744E69C4A2E1C8ED72F796D151A17CE2325B943260FC460B9F73CB57C9014B"
                 "84B87422330D7936EABA1109FA5A7A7181EE16F2438B0AEB2F38FD5F7554E57A"
                 "AAB9F06A4EEBA4323A7833DB202E4E35639D93FA3305AF73F0F071D7D284FCFB";
// The random value for signing. The annex's h and s come out only if this value is used, so it
// must be injected before the call that signs.
const char *kSignR = "00033C8616B06704813203DFD00965022ED15975C662337AED648835DC4B1CBE";
const char *kH = "823C4B21E4BD2DFE1ED92C606653E996668563152FC33F55D7BFBB9BD9705ADB";
const char *kS = "73BF96923CE58B6AD0E13E9643A406D8EB98417C50EF1B29CEF9ADB48B6D598C"
                 "856712F1C2E0968AB7769F42A99586AED139D5B8B3E15891827CC2ACED9BAA05";

const char *kKe = "0001EDEE3778F441F8DEA3D9FA0ACC4E07EE36C93F9A08618AF4AD85CEDE1C22";
const char *kPpube = "787ED7B8A51F3AB84E0A66003F32DA5C720B17ECA7137D39ABC66E3C80A892FF"
                     "769DE61791E5ADC4B9FF85A31354900B202871279A8C49DC3F220F644C57A7B1";
const char *kDeB = "94736ACD2C8C8796CC4785E938301A139A059D3537B6414140B2D31EECF41683"
                   "115BAE85F5D8BC6C3DBD9E5342979ACCCF3C2F4F28420B1CB4F8C0B59A19B158"
                   "7AA5E47570DA7600CD760A0CF7BEAF71C447F3844753FE74FA7BA92CA7D3B55F"
                   "27538A62E7F7BFB51DCE08704796D94C9D56734F119EA44732B50E31CDEB75C1";

// In a call such as KoSm9TestInjectRandom(B(kSignR).data()) the temporary lives to the end of that
// statement, so the pointer is good for the call and no longer.
Bytes B(const char *hex) { return FromHex(hex); }

class Sm9Annex : public ::testing::Test {
protected:
    // Initialises again before each test, as one of them calls KoSm9Release. A fatal failure here
    // skips the test body.
    void SetUp() override { ASSERT_EQ(KoSm9Init(), 0u); }
};

TEST_F(Sm9Annex, SigningKeysAndPairingValue)
{
    Bytes ks = B(kKs), ppubs(128), dsa(64);
    ASSERT_EQ(KoSM9GenMasterSignKey(ks.data(), ppubs.data()), 0u);
    EXPECT_HEX(ppubs.data(), 128, kPpubs);
    // The first argument is 1 for signing, 2 for key exchange and 3 for encapsulation and
    // encryption. It goes into the user key, so KoSM9Verify has to be given the same 1 or a valid
    // signature would be refused.
    ASSERT_EQ(KoSM9GenUserSignKey(1, ks.data(), "Alice", dsa.data()), 0u);
    EXPECT_HEX(dsa.data(), 64, kDsA);

    using namespace ko::sm9;
    G2Aff pub;
    ASSERT_TRUE(G2Decode(pub, ppubs.data()));
    Fp12 g;
    ASSERT_TRUE(Pairing(g, G1Generator(), pub));
    u8 enc[384];
    GtEncode(enc, g);
    EXPECT_HEX(enc, 384, kG);
    EXPECT_TRUE(GtMember(g));
}

TEST_F(Sm9Annex, SignatureWithAnnexRandom)
{
    Bytes ppubs = B(kPpubs), dsa = B(kDsA), h(32), s(64);
    const std::string m = "Chinese IBS standard";
    KoSm9TestInjectRandom(B(kSignR).data());
    ASSERT_EQ(KoSM9Sign(ppubs.data(), dsa.data(), (const u8 *)m.data(), (i32)m.size(), h.data(),
                        s.data()),
              0u);
    EXPECT_HEX(h.data(), 32, kH);
    EXPECT_HEX(s.data(), 64, kS);
    // Verifies the annex's own signature, not the one just made, so a mistake shared by signing
    // and verifying cannot hide here.
    Bytes ah = B(kH), as = B(kS);
    EXPECT_EQ(KoSM9Verify(1, ppubs.data(), "Alice", (const u8 *)m.data(), (i32)m.size(), ah.data(),
                          as.data()),
              0u);
}

// Signing computes w one way under a key it has not seen (a pairing of
// [r]P1), another the second time (g kept), and a third from the kept g:
// the annex answer each time.
TEST_F(Sm9Annex, SignatureSameUnderEveryCacheState)
{
    // Drops what earlier tests left, so the first pass meets a key not seen before. No new
    // KoSm9Init follows: KoSM9Sign has to work from the released state.
    ASSERT_EQ(KoSm9Release(), 0u);
    Bytes ppubs = B(kPpubs), dsa = B(kDsA);
    const std::string m = "Chinese IBS standard";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // New buffers and a new injection in each pass, so a right answer left from the pass
        // before cannot hide a failure, and no pass relies on the random value still being set.
        Bytes h(32), s(64);
        KoSm9TestInjectRandom(B(kSignR).data());
        ASSERT_EQ(KoSM9Sign(ppubs.data(), dsa.data(), (const u8 *)m.data(), (i32)m.size(), h.data(),
                            s.data()),
                  0u);
        EXPECT_HEX(h.data(), 32, kH);
        EXPECT_HEX(s.data(), 64, kS);
    }
}

TEST_F(Sm9Annex, EncryptionKeys)
{
    Bytes ke = B(kKe), ppube(64), deb(128);
    ASSERT_EQ(KoSM9GenMasterEncKey(ke.data(), ppube.data()), 0u);
    EXPECT_HEX(ppube.data(), 64, kPpube);
    ASSERT_EQ(KoSM9GenUserEncKey(3, ke.data(), "Bob", deb.data()), 0u);
    EXPECT_HEX(deb.data(), 128, kDeB);
}

TEST_F(Sm9Annex, KeyEncapsulation)
{
    Bytes ppube = B(kPpube), deb = B(kDeB), c(64), k(32), k2(32);
    KoSm9TestInjectRandom(
        B("000074015F8489C01EF4270456F9E6475BFB602BDE7F33FD482AB4E3684A6722").data());
    // Encapsulation gives a 64-byte c to send and the 32-byte key k to keep. Decapsulation below
    // sees only c, Bob's name and his private key, and must reach the same k.
    ASSERT_EQ(KoSM9KeyEncap(3, ppube.data(), "Bob", 32, c.data(), k.data()), 0u);
    EXPECT_HEX(c.data(), 64,
               "1EDEE2C3F465914491DE44CEFB2CB434AB02C308D9DC5E2067B4FED5AAAC8A0F"
               "1C9B4C435ECA35AB83BB734174C0F78FDE81A53374AFF3B3602BBC5E37BE9A4C");
    EXPECT_HEX(k.data(), 32, "4FF5CF86D2AD40C8F4BAC98D76ABDBDE0C0E2F0A829D3F911EF5B2BCE0695480");
    ASSERT_EQ(KoSM9KeyDecap("Bob", deb.data(), c.data(), 32, k2.data()), 0u);
    EXPECT_EQ(k, k2);
}

TEST_F(Sm9Annex, EncryptionBothVariants)
{
    // These 64 bytes are the C1 part alone. It comes from the random value, Bob's name and the
    // public key, so it is the same for both values of encType.
    const char *c1c3Prefix = "2445471164490618E1EE20528FF1D545B0F14C8BCAA44544F03DAB5DAC07D8FF"
                             "42FFCA97D57CDDC05EA405F2E586FEB3A6930715532B8000759F13059ED59AC0";
    // What follows C1 is 32 bytes of C3 and then C2. The message has 20 bytes: type 0 gives a C2
    // of 20, so 116 bytes in all, while type 1 pads to whole 16-byte blocks, so C2 has 32 and the
    // total is 128.
    struct Case {
        i32 encType;
        const char *c3c2;
    } cases[] = {
        {0, "BA672387BCD6DE5016A158A52BB2E7FC429197BCAB70B25AFEE37A2B9DB9F367"
            "1B5F5B0E951489682F3E64E1378CDD5DA9513B1C"},
        {1, "FD3C98DD92C44C68332675A370CCEEDE31E0C5CD209C257601149D12B394A2BE"
            "E05B6FAC6F11B965268C994F00DBA7A8BB00FD60583546CBDF4649250863F10A"},
    };
    Bytes ppube = B(kPpube), deb = B(kDeB);
    const std::string m = "Chinese IBE standard";
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.encType);
        Bytes c(256);
        i32 cLen = 0;
        KoSm9TestInjectRandom(
            B("0000AAC0541779C8FC45E3E2CB25C12B5D2576B2129AE8BB5EE2CBE5EC9E785C").data());
        ASSERT_EQ(KoSM9Enc(3, ppube.data(), "Bob", (const u8 *)m.data(), (i32)m.size(), cs.encType,
                           0, nullptr, 16, 32, c.data(), &cLen),
                  0u);
        EXPECT_EQ(ToHex(c.data(), (size_t)cLen), Lower(std::string(c1c3Prefix) + cs.c3c2));
        Bytes out(256);
        i32 mLen = 0;
        // The type and the lengths 16 and 32 must be those used to encrypt, as the ciphertext does
        // not carry them.
        ASSERT_EQ(KoSM9Dec(deb.data(), "Bob", c.data(), cLen, cs.encType, 0, nullptr, 16, 32,
                           out.data(), &mLen),
                  0u);
        EXPECT_EQ(std::string(out.begin(), out.begin() + mLen), m);
    }
}

TEST_F(Sm9Annex, KeyExchange)
{
    // The exchange example has a master key of its own, so kPpube and kDeB do not apply and both
    // user keys are made here.
    Bytes ke = B("0002E65B0762D042F51F0D23542B13ED8CFA2E9A0E7206361E013A283905E31F");
    Bytes ppube(64), deA(128), deB(128);
    ASSERT_EQ(KoSM9GenMasterEncKey(ke.data(), ppube.data()), 0u);
    EXPECT_HEX(ppube.data(), 64,
               "9174542668E8F14AB273C0945C3690C66E5DD09678B86F734C4350567ED06283"
               "54E598C6BF749A3DACC9FFFEDD9DB6866C50457CFC7AA2A4AD65C3168FF74210");
    ASSERT_EQ(KoSM9GenUserEncKey(2, ke.data(), "Alice", deA.data()), 0u);
    ASSERT_EQ(KoSM9GenUserEncKey(2, ke.data(), "Bob", deB.data()), 0u);

    Bytes rA = B("00005879DD1D51E175946F23B1B41E93BA31C584AE59A426EC1046A4D03B06C8");
    Bytes rB = B("00018B98C44BEF9F8537FB7D071B2C928B3BC65BD3D69E1EEE213564905634FE");
    // g1, g2 and g3 are B's state between its two steps, 384 bytes each, written by B1 and read by
    // B2. RA, RB, SB and SA are what travels between the sides.
    Bytes RA(64), RB(64), SB(32), SA(32), g1(384), g2(384), g3(384), skA(16), skB(16);
    // A starts with Bob's name, not his key, to make RA. The calls must run as A1, B1, A2, B2,
    // since each later one takes output of the one before.
    ASSERT_EQ(KoSM9KeyExA1(2, ppube.data(), "Bob", rA.data(), RA.data()), 0u);
    EXPECT_HEX(RA.data(), 64,
               "7CBA5B19069EE66AA79D490413D11846B9BA76DD22567F809CF23B6D964BB265"
               "A9760C99CB6F706343FED05637085864958D6C90902ABA7D405FBEDF7B781599");
    ASSERT_EQ(KoSM9KeyExB1(2, ppube.data(), "Alice", RA.data(), "Bob", deB.data(), 16, rB.data(),
                           RB.data(), SB.data(), g1.data(), g2.data(), g3.data(), skB.data()),
              0u);
    EXPECT_HEX(SB.data(), 32, "3BB4BCEE8139C960B4D6566DB1E0D5F0B2767680E5E1BF934103E6C66E40FFEE");
    EXPECT_HEX(skB.data(), 16, "C5C13A8F59A97CDEAE64F16A2272A9E7");
    ASSERT_EQ(KoSM9KeyExA2(ppube.data(), "Alice", deA.data(), rA.data(), RA.data(), "Bob",
                           RB.data(), SB.data(), 16, skA.data(), SA.data()),
              0u);
    EXPECT_HEX(SA.data(), 32, "195D1B7256BA7E0E67C71202A25F8C94FF8241702C2F55D613AE1C6B98215172");
    EXPECT_EQ(skA, skB);
    // B2 has no key output: its return value is the only word on whether SA fits B's saved values.
    // skB was already written by B1, before this confirmation.
    EXPECT_EQ(KoSM9KeyExB2("Alice", "Bob", g1.data(), g2.data(), g3.data(), RA.data(), RB.data(),
                           SA.data()),
              0u);
}

} // namespace
