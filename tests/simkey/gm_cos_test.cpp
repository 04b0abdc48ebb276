// The "gm" card OS driven through the simulated key with hand-written
// command bytes, on the GM HID frame (2F3C:C101) and on CCID (2F3C:3125).
// Expected values come from OpenSSL directly, never from the card's code.
#include "fixture.h"
#include "gm_test_util.h"
#include "sm2_oracle.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <thread>

namespace simkey::test {
namespace {

class GmCosTest : public GmCardTest {};

INSTANTIATE_TEST_SUITE_P(All, GmCosTest, ::testing::Values(Kind::HidGm, Kind::Ccid),
                         [](const auto &info) { return std::string(KindName(info.param)); });

TEST_P(GmCosTest, DeviceInformationLabelAndRandom)
{
    Answer info = Plain("80 04 00 00 00 00 00");
    ASSERT_EQ(info.sw, 0x9000);
    ASSERT_EQ(info.data.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info.data[164])), "G1");
    EXPECT_EQ(info.data[196], 2);                           // hardware version major byte (default)
    EXPECT_EQ((info.data[224] << 8) | info.data[225], 256); // random limit, big-endian

    EXPECT_EQ(Plain("80 02 00 00 00 00 05 " + ToHex(Bytes{'L', 'a', 'b', 'e', 'l'})).sw, 0x9000);
    ASSERT_EQ(ctl().Command("cos serial=G1 set version=1 random-max=16"), "ok");
    info = Plain("80 04 00 00 00 00 00");
    ASSERT_EQ(info.data.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info.data[132]), 6),
              std::string("Label\0", 6));
    EXPECT_EQ(info.data[196], 1);
    EXPECT_EQ((info.data[224] << 8) | info.data[225], 16);

    struct Case {
        const char *apdu;
        uint16_t sw;
        size_t n;
    };
    for (const Case &c :
         {Case{"80 50 00 00 00 00 08", 0x9000, 8},
          Case{"80 50 00 00 00 08 00", 0x9000, 16}, // capped at the card's limit
          Case{"80 50 00 00 00 00 00", 0x6700, 0}, Case{"80 50 00 00 08", 0x6700, 0},
          Case{"80 04 00 00 00 00 01 00", 0x6700, 0}}) {
        SCOPED_TRACE(c.apdu);
        Answer r = Plain(c.apdu);
        EXPECT_EQ(r.sw, c.sw);
        EXPECT_EQ(r.data.size(), c.n);
    }
    EXPECT_EQ(Plain("80 02 00 00 00 00 21 " + ToHex(Bytes(33, 'x'))).sw, 0x6700);
    // Instructions, classes and sub-commands outside the set.
    EXPECT_EQ(Plain("80 FE 00 00").sw, 0x6D00);
    EXPECT_EQ(Plain("00 04 00 00 00 00 00").sw, 0x6E00);
    EXPECT_EQ(Plain("80 33 00 00 01 99").sw, 0x6A86);
}

TEST_P(GmCosTest, DeviceAuthenticationGuardsApplicationsAndKeyChange)
{
    Bytes rec = AppRecord("APP1", "admin123", 5, "user1234", 3, 0x11);
    EXPECT_EQ(Secure("80 20 00 00 00 00 50 " + ToHex(rec)).sw, 0x6982);
    // Commands that carry secrets are refused in plain.
    EXPECT_EQ(Plain("80 20 00 00 00 00 50 " + ToHex(rec)).sw, 0x6982);
    // Wrong authentication data, then the right one.
    Secure("80 50 00 00 00 00 08");
    EXPECT_EQ(Secure("80 10 00 00 00 00 10 " + ToHex(Bytes(16, 0))).sw, 0x6982);
    ASSERT_TRUE(DeviceAuth(kDefaultDevKey));
    // P2 by version byte: 02 is SM1 for version 2, which this card lacks.
    Secure("80 50 00 00 00 00 08");
    EXPECT_EQ(Secure("80 10 00 02 00 00 10 " + ToHex(Bytes(16, 0))).sw, 0x6A86);
    ASSERT_TRUE(DeviceAuth(kDefaultDevKey));
    EXPECT_EQ(Secure("80 20 00 00 00 00 50 " + ToHex(rec)).sw, 0x9000);
    EXPECT_EQ(Secure("80 20 00 00 00 00 50 " + ToHex(rec)).sw, 0x6A89);
    // Plain 16-byte key change; the old key no longer authenticates.
    Bytes newkey = Hx("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Secure("80 12 00 FF 00 00 10 " + ToHex(newkey)).sw, 0x9000);
    EXPECT_FALSE(DeviceAuth(kDefaultDevKey));
    ASSERT_TRUE(DeviceAuth(newkey));
    // Enciphered key change: SM4-ECB under the current key and a MAC.
    Bytes key3 = Hx("0F0E0D0C0B0A09080706050403020100");
    Bytes rnd = Secure("80 50 00 00 00 00 08").data;
    Bytes apdu = Cat(Hx("84 12 00 00 00 00 14"), Sm4Ecb(newkey, key3));
    Bytes iv = rnd;
    iv.resize(16, 0);
    EXPECT_EQ(Secure(ToHex(Cat(apdu, Sm4CbcMac(newkey, iv, apdu)))).sw, 0x9000);
    EXPECT_TRUE(DeviceAuth(key3));
    // Delete needs the authentication too; it survives only until power-off.
    Replug();
    EXPECT_EQ(Plain("80 24 00 00 00 00 04 " + ToHex(Bytes{'A', 'P', 'P', '1'})).sw, 0x6982);
    ASSERT_TRUE(DeviceAuth(key3));
    EXPECT_EQ(Plain("80 24 00 00 00 00 04 " + ToHex(Bytes{'A', 'P', 'P', '1'})).sw, 0x9000);
    EXPECT_EQ(Plain("80 22 00 00 00 00 00").sw, 0x6A88);
}

// An application's own administrator PIN also grants its deletion (the
// format a key manager runs after that PIN alone); its user PIN, another
// application's administrator PIN or a closed application do not.
TEST_P(GmCosTest, AdministratorPinGrantsDeletingItsApplication)
{
    ASSERT_TRUE(DeviceAuth(kDefaultDevKey));
    for (const char *name : {"ONE", "TWO"})
        ASSERT_EQ(Secure("80 20 00 00 00 00 50 " +
                         ToHex(AppRecord(name, "admin123", 5, "user1234", 3, 0x11)))
                      .sw,
                  0x9000);
    Replug();
    const auto del = [&](const std::string &name) {
        return Plain("80 24 00 00 00 00 " + ToHex(Bytes{uint8_t(name.size())}) +
                     ToHex(Bytes(name.begin(), name.end())))
            .sw;
    };
    const uint16_t one = OpenApp("ONE"), two = OpenApp("TWO");
    ASSERT_NE(one, 0);
    ASSERT_NE(two, 0);
    EXPECT_EQ(del("ONE"), 0x6982);
    ASSERT_EQ(VerifyPin(one, 1, "user1234"), 0x9000);
    EXPECT_EQ(del("ONE"), 0x6982);
    EXPECT_EQ(VerifyPin(one, 2, "wrong999"), 0x63C4);
    EXPECT_EQ(del("ONE"), 0x6982);
    ASSERT_EQ(VerifyPin(two, 2, "admin123"), 0x9000);
    EXPECT_EQ(del("ONE"), 0x6982);
    // Closing forgets the verification.
    ASSERT_EQ(Plain("80 28 00 00 00 00 02 " + Id(two)).sw, 0x9000);
    EXPECT_EQ(del("TWO"), 0x6982);
    ASSERT_EQ(VerifyPin(one, 2, "admin123"), 0x9000);
    EXPECT_EQ(del("ONE"), 0x9000);
    EXPECT_EQ(OpenApp("ONE"), 0);
    EXPECT_NE(OpenApp("TWO"), 0);
}

// What the GM token model relies on at insertion: an absent application
// answers 6A88 to an open and 6A8B to a delete; the vendor create (under
// secure messaging) needs no device authentication, the standard one does;
// PIN mode and verification mode stand at 226 and 228, 0 unless set.
TEST_P(GmCosTest, AbsentApplicationsVendorCreateAndPinModes)
{
    const std::string name = ToHex(Bytes{'N', 'O', 'N', 'E'});
    EXPECT_EQ(Plain("80 26 00 00 00 00 04 " + name).sw, 0x6A88);
    ASSERT_TRUE(DeviceAuth(kDefaultDevKey));
    EXPECT_EQ(Plain("80 24 00 00 00 00 04 " + name).sw, 0x6A8B);
    Replug(); // drops the device authentication
    EXPECT_EQ(Secure("80 20 00 00 00 00 50 " +
                     ToHex(AppRecord("STD", "admin123", 5, "user1234", 3, 0x11)))
                  .sw,
              0x6982);
    EXPECT_EQ(Secure("80 33 00 00 5A E4 58 " +
                     ToHex(Cat(AppRecord("VND", "admin123", 5, "user1234", 3, 0x11), Bytes(8, 0))))
                  .sw,
              0x9000);
    EXPECT_NE(OpenApp("VND"), 0);

    Answer info = Plain("80 04 00 00 00 00 00");
    ASSERT_EQ(info.data.size(), 288u);
    EXPECT_EQ((info.data[226] << 8) | info.data[227], 0);
    EXPECT_EQ((info.data[228] << 8) | info.data[229], 0);
    ASSERT_EQ(ctl().Command("cos serial=G1 set pin-mode=3 verify-mode=5"), "ok");
    info = Plain("80 04 00 00 00 00 00");
    ASSERT_EQ(info.data.size(), 288u);
    EXPECT_EQ((info.data[226] << 8) | info.data[227], 3);
    EXPECT_EQ((info.data[228] << 8) | info.data[229], 5);
}

TEST_P(GmCosTest, ApplicationsPinsRetryCountersBlockingAndUnblock)
{
    ASSERT_TRUE(DeviceAuth(kDefaultDevKey));
    ASSERT_EQ(Secure("80 20 00 00 00 00 50 " +
                     ToHex(AppRecord("APP1", "admin123", 5, "user1234", 3, 0x11)))
                  .sw,
              0x9000);
    ASSERT_EQ(Secure("80 33 00 00 5A E4 58 " +
                     ToHex(Cat(AppRecord("APP2", "adm", 2, "usr", 2, 0xFF), Bytes(8, 0))))
                  .sw,
              0x9000);
    Answer list = Plain("80 22 00 00 00 00 00");
    ASSERT_EQ(list.sw, 0x9000);
    EXPECT_EQ(list.data, Cat(Bytes{'A', 'P', 'P', '1', 0, 'A', 'P', 'P', '2', 0}, Bytes{0}));

    uint16_t app = OpenApp("APP1");
    ASSERT_NE(app, 0);
    std::string a = ToHex(Bytes{uint8_t(app >> 8), uint8_t(app)});
    EXPECT_EQ(Plain("80 14 00 01 00 00 02 " + a).data, (Bytes{3, 3, 1}));
    EXPECT_EQ(Plain("80 14 00 00 00 00 02 " + a).data, (Bytes{5, 5, 1}));
    EXPECT_EQ(Plain("80 14 00 01 00 00 02 00 63").sw, 0x6A82); // unknown application

    // Wrong PINs count down, then block; the right one is refused when blocked.
    EXPECT_EQ(VerifyPin(app, 1, "wrong"), 0x63C2);
    EXPECT_EQ(VerifyPin(app, 1, "wrong"), 0x63C1);
    EXPECT_EQ(VerifyPin(app, 1, "user1234"), 0x9000);
    EXPECT_EQ(Plain("80 14 00 01 00 00 02 " + a).data, (Bytes{3, 3, 1}));
    for (uint16_t sw : {0x63C2, 0x63C1, 0x6983, 0x6983})
        EXPECT_EQ(VerifyPin(app, 1, "wrong"), sw);
    EXPECT_EQ(VerifyPin(app, 1, "user1234"), 0x6983);
    // Verify without a random number first.
    EXPECT_EQ(Secure("80 18 00 00 00 00 12 " + a + ToHex(Bytes(16, 0))).sw, 0x6985);

    // Unblock under the administrator PIN's key with the MAC; a wrong
    // administrator PIN costs an administrator try.
    EXPECT_EQ(Unblock(app, "bad-admin", "newuser1"), 0x63C4);
    EXPECT_EQ(Unblock(app, "admin123", "newuser1"), 0x9000);
    EXPECT_EQ(Plain("80 14 00 00 00 00 02 " + a).data, (Bytes{5, 5, 1}));
    EXPECT_EQ(VerifyPin(app, 1, "newuser1"), 0x9000);

    // Change: a MAC under SHA-1 of the old PIN with the last random as IV.
    EXPECT_EQ(ChangePin(app, 1, "not-the-pin", "abcdef"), 0x63C2);
    EXPECT_EQ(ChangePin(app, 1, "newuser1", "abcdef"), 0x9000);
    EXPECT_EQ(Plain("80 14 00 01 00 00 02 " + a).data, (Bytes{3, 3, 0}));
    EXPECT_EQ(ChangePin(app, 2, "admin123", "0123456789abc"), 0x9000); // exactly one block
    EXPECT_EQ(VerifyPin(app, 2, "0123456789abc"), 0x9000);

    // Applications and PINs survive unplug and plug; opened state does not.
    Replug();
    EXPECT_EQ(Plain("80 14 00 01 00 00 02 " + a).sw, 0x6A82);
    ASSERT_EQ(OpenApp("APP1"), app);
    EXPECT_EQ(VerifyPin(app, 1, "abcdef"), 0x9000);
    EXPECT_EQ(Plain("80 1C 00 00 00 00 02 " + a).sw, 0x9000);
    EXPECT_EQ(Plain("80 28 00 00 00 00 02 " + a).sw, 0x9000);
    EXPECT_EQ(Plain("80 28 00 00 00 00 02 " + a).sw, 0x6A82);

    // Exact bytes: the verify command has Lc 12 and PIN type P2 00/01 only.
    ASSERT_EQ(OpenApp("APP1"), app);
    EXPECT_EQ(Secure("80 18 00 02 00 00 12 " + a + ToHex(Bytes(16, 0))).sw, 0x6700);
    EXPECT_EQ(Secure("80 18 00 01 00 00 11 " + a + ToHex(Bytes(15, 0))).sw, 0x6700);
}

TEST_P(GmCosTest, StartStateFromControlsAndDevicePin)
{
    ASSERT_EQ(ctl().Command("cos serial=G1 app name=PRE admin=aaaaaa user=uuuuuu user-left=1"),
              "ok id=1");
    uint16_t app = OpenApp("PRE");
    ASSERT_EQ(app, 1);
    EXPECT_EQ(VerifyPin(app, 1, "bad"), 0x6983);
    EXPECT_EQ(ctl().Command("cos serial=G1 pin app=PRE which=user"), "ok max=10 left=0 default=1");
    // Device-level PIN (E1/E2/E3).
    EXPECT_EQ(Secure("80 33 00 00 00 00 06 E3 04 00 00 00 00").data, (Bytes{10, 10, 10, 10, 1}));
    Bytes rnd = Secure("80 50 00 00 00 00 08").data;
    Bytes blk = rnd;
    blk.resize(16, 0);
    EXPECT_EQ(Secure("80 33 00 00 00 00 12 E1 10 " + ToHex(Sm4Ecb(PinKey("12345678"), blk))).sw,
              0x9000);
}

TEST_P(GmCosTest, FilesWithRightsAnd24BitOffsets)
{
    ASSERT_EQ(ctl().Command("cos serial=G1 app name=F admin=aaaaaa user=uuuuuu"), "ok id=1");
    uint16_t app = OpenApp("F");
    ASSERT_EQ(app, 1);
    auto create = [&](const std::string &name, uint32_t size, uint32_t rd, uint32_t wr,
                      bool longname) {
        Bytes field(longname ? 64 : 32, 0);
        std::memcpy(field.data(), name.data(), name.size());
        Bytes d = field;
        for (uint32_t v : {size, rd, wr})
            d.insert(d.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        return Plain("80 30 00 01 00 00 " + ToHex(Bytes{uint8_t(d.size())}) + ToHex(d)).sw;
    };
    // Create rights 0x11: administrator or user.
    EXPECT_EQ(create("big", 0x20000, 0xFF, 0x10, false), 0x6982);
    ASSERT_EQ(VerifyPin(app, 1, "uuuuuu"), 0x9000);
    EXPECT_EQ(create("big", 0x20000, 0xFF, 0x10, false), 0x9000);
    EXPECT_EQ(create("secret", 16, 0x01, 0x01, true), 0x9000);
    EXPECT_EQ(create("big", 1, 0xFF, 0xFF, false), 0x6A89);
    Answer list = Plain("80 34 00 01 00 00 00");
    EXPECT_EQ(list.data, (Bytes{'b', 'i', 'g', 0, 's', 'e', 'c', 'r', 'e', 't', 0, 0}));
    EXPECT_EQ(Plain("80 36 00 01 00 00 03 626967").data, Hx("00 02 00 00 00 00 00 FF 00 00 00 10"));

    // Write at 0x012345: P2 01, offset bytes 23 45.
    Bytes payload = Hx("DEADBEEF01");
    EXPECT_EQ(Plain("80 3A 00 01 00 00 10 0001 2345 0003 626967 0005 " + ToHex(payload)).sw,
              0x9000);
    Answer r = Plain("80 38 00 01 00 00 0B 0001 2343 0008 0003 626967");
    EXPECT_EQ(r.data, Cat(Bytes{0, 0}, Cat(payload, Bytes{0})));
    // Reads stop at the end of the file; writes past it and reads beyond it fail.
    EXPECT_EQ(Plain("80 38 00 01 00 00 0B 0001 FFFE 0010 0003 626967").data.size(), 2u);
    EXPECT_EQ(Plain("80 3A 00 01 00 00 0D 0001 FFFF 0003 626967 0002 AAAA").sw, 0x6B00);
    EXPECT_EQ(Plain("80 38 00 02 00 00 0B 0001 0001 0001 0003 626967").sw, 0x6B00);
    // The secret file needs the administrator.
    EXPECT_EQ(Plain("80 38 00 00 00 00 0E 0001 0000 0004 0006 736563726574").sw, 0x6982);
    ASSERT_EQ(VerifyPin(app, 2, "aaaaaa"), 0x9000);
    EXPECT_EQ(Plain("80 38 00 00 00 00 0E 0001 0000 0004 0006 736563726574").data, Bytes(4, 0));
    EXPECT_EQ(Plain("80 32 00 01 00 00 06 736563726574").sw, 0x9000);
    EXPECT_EQ(Plain("80 36 00 01 00 00 06 736563726574").sw, 0x6A82);
    // Inconsistent inner lengths.
    EXPECT_EQ(Plain("80 38 00 00 00 00 0B 0001 0000 0004 0009 626967").sw, 0x6700);
}

TEST_P(GmCosTest, FingerprintEnrolVerifyListDelete)
{
    ASSERT_EQ(ctl().Command("cos serial=G1 app name=FP admin=aaaaaa user=uuuuuu"), "ok id=1");
    uint16_t app = OpenApp("FP");
    ASSERT_EQ(VerifyPin(app, 1, "uuuuuu"), 0x9000);
    EXPECT_EQ(Secure("80 57 00 01 03 0001 01").sw, 0x6A83); // nothing enrolled

    // Enrolment waits for the finger with the configured 90Ex status.
    ASSERT_EQ(ctl().Command("cos serial=G1 fp wait-sw=90E3"), "ok");
    Bytes name(16, 0);
    std::memcpy(name.data(), "thumb", 5);
    Answer r = SecureOwed("80 57 02 01 18 0001 01 02 " + ToHex(name) + " 0078 001E", "press");
    EXPECT_EQ(r.interim, 0x90E3);
    EXPECT_EQ(r.sw, 0x9000);
    r = SecureOwed("80 57 02 00 1A 0001 01 05 " + ToHex(name) + " 0078 001E 0078", "refuse");
    EXPECT_EQ(r.sw, 0x6FF8);
    r = SecureOwed("80 57 02 00 1A 0001 01 05 " + ToHex(name) + " 0078 001E 0078", "press");
    EXPECT_EQ(r.sw, 0x9000);
    Bytes alias(16, 0);
    std::memcpy(alias.data(), "left", 4);
    EXPECT_EQ(Plain("80 57 0B 01 14 0001 01 05 " + ToHex(alias)).sw, 0x9000);

    // Lists: with aliases (17-byte entries), without (1-byte entries), both references.
    // A fingerprint is listed under the name it was enrolled with until renamed.
    EXPECT_EQ(Secure("80 57 00 81 03 0001 01").data,
              Cat(Cat(Bytes{0x23, 0x01, 0x02}, name), Cat(Bytes{0x05}, alias)));
    EXPECT_EQ(Secure("80 57 00 01 03 0001 01").data, (Bytes{0x03, 0x01, 0x02, 0x05}));
    EXPECT_EQ(Secure("80 57 00 00 02 0001").data, (Bytes{0x01, 0x00, 0x03, 0x01, 0x02, 0x05}));
    EXPECT_EQ(Secure("80 57 01 00 04 0001 01 00").data, (Bytes{0, 5, 0, 5, 1}));

    // Verification: an unknown finger costs a try, a known one restores them
    // and hands out the record for the later record-based verification.
    ASSERT_EQ(ctl().Command("cos serial=G1 fp finger=none"), "ok");
    r = SecureOwed("80 57 03 02 05 0001 01 00 00", "press");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, (Bytes{1, 0, 4}));
    ASSERT_EQ(ctl().Command("cos serial=G1 fp finger=5"), "ok");
    r = SecureOwed("80 57 03 02 05 0001 01 00 00", "press");
    ASSERT_EQ(r.data.size(), 27u);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 3), (Bytes{0, 0, 5}));
    Bytes rec(r.data.begin() + 3, r.data.end());
    // Record-based verification: HMAC-SHA-256 over 16 card random bytes.
    Bytes rnd = Secure("80 50 00 00 00 00 10").data;
    unsigned char mac[32];
    unsigned int ml = 0;
    HMAC(EVP_sha256(), rec.data(), 24, rnd.data(), 16, mac, &ml);
    Bytes proof = Cat(Bytes(rec.begin(), rec.begin() + 8), Bytes(mac, mac + 16));
    EXPECT_EQ(Secure("80 57 0D 00 1C 0001 01 03 " + ToHex(proof)).sw, 0x9000);
    Secure("80 50 00 00 00 00 10");
    proof[20] ^= 1;
    EXPECT_EQ(Secure("80 57 0D 00 1C 0001 01 03 " + ToHex(proof)).sw, 0x6A8C);
    // First form refused when configured: the host falls back to 03 01.
    ASSERT_EQ(ctl().Command("cos serial=G1 fp form2=0"), "ok");
    EXPECT_EQ(Secure("80 57 03 02 05 0001 01 00 00").sw, 0x6A86);
    r = SecureOwed("80 57 03 01 03 0001 01", "expire");
    EXPECT_EQ(r.sw, 0x6FF9);
    EXPECT_EQ(Plain("80 57 05 00 00").sw, 0x9000);

    // Delete one, then all.
    EXPECT_EQ(Secure("80 57 04 01 04 0001 01 02").sw, 0x9000);
    EXPECT_EQ(Secure("80 57 04 01 04 0001 01 02").sw, 0x6A83);
    EXPECT_EQ(Secure("80 57 04 00 03 0001 01").sw, 0x9000);
    EXPECT_EQ(Secure("80 57 00 80 02 0001").sw, 0x6A83);
}

TEST_P(GmCosTest, VendorDeviceCommandsAndRemoteUnblock)
{
    struct Case {
        const char *apdu;
        bool secure;
        uint16_t sw;
        const char *data;
    };
    for (const Case &c : {
             Case{"80 33 00 00 06 D0 04 01020304", true, 0x9000, ""},
             Case{"80 33 00 00 06 D0 04 01020304", false, 0x6982, ""}, // media id needs SM
             Case{"80 33 00 00 06 D0 05 01020304", true, 0x6700, ""},
             Case{"80 33 00 00 06 D1 04 00000000", false, 0x9000, "D1 02 4731"},
             Case{"80 33 00 00 00 00 05 E0 03 AABBCC", true, 0x9000, ""},
             Case{"80 33 00 00 00 00 02 E0 00", true, 0x9000, ""},
             Case{"80 33 00 00 06 E3 04 00 00 00 01", false, 0x6A88, ""},
             Case{"80 33 00 00 06 E3 04 00 00 00 00", false, 0x9000, "0A 0A 0A 0A 01"},
         }) {
        SCOPED_TRACE(c.apdu);
        Answer r = c.secure ? Secure(c.apdu) : Plain(c.apdu);
        EXPECT_EQ(r.sw, c.sw);
        EXPECT_EQ(r.data, Hx(c.data));
    }
    // Device PIN change: E2 14, the new PIN key under the old one, MAC over
    // the ciphertext alone.
    Bytes iv = Secure("80 50 00 00 00 00 08").data;
    iv.resize(16, 0);
    Bytes enc = Sm4Ecb(PinKey("12345678"), PinKey("87654321"));
    Bytes cmd = Cat(Hx("80 33 00 00 00 00 16 E2 14"), enc);
    EXPECT_EQ(Secure(ToHex(Cat(cmd, Sm4CbcMac(PinKey("12345678"), iv, enc)))).sw, 0x9000);
    Bytes rnd = Secure("80 50 00 00 00 00 08").data;
    rnd.resize(16, 0);
    EXPECT_EQ(Secure("80 33 00 00 00 00 12 E1 10 " + ToHex(Sm4Ecb(PinKey("87654321"), rnd))).sw,
              0x9000);

    // Remote unblock: the parameters answer, then SM3(nonce) and the new PIN.
    ASSERT_EQ(ctl().Command("cos serial=G1 app name=R admin=aaaaaa user=uuuuuu user-left=0"),
              "ok id=1");
    ASSERT_EQ(OpenApp("R"), 1);
    Answer p = Secure("80 3B 02 00 0E C0 00 04 0001 0000 C1 0004 11223344");
    ASSERT_EQ(p.sw, 0x9000);
    ASSERT_EQ(p.data.size(), 3u + 16 + 3 + 4 + 128);
    EXPECT_EQ(Bytes(p.data.begin(), p.data.begin() + 3), Hx("C0 0010"));
    EXPECT_EQ(Bytes(p.data.begin() + 19, p.data.begin() + 22), Hx("C1 0084"));
    unsigned char h[32];
    unsigned int hl = 0;
    EVP_Digest(&p.data[3], 16, h, &hl, EVP_sm3(), nullptr);
    Bytes auth(h, h + 32);
    // The new PIN SM2-enciphered under the point of the parameters answer.
    EVP_PKEY *point = kotest::Sm2Public(&p.data[26], &p.data[58]);
    ASSERT_NE(point, nullptr);
    Bytes blk = kotest::Sm2Encrypt(point, Bytes{'f', 'r', 'e', 's', 'h', '1'});
    EVP_PKEY_free(point);
    Bytes body = Cat(Cat(Hx("C0 0004 0001 0000 C1 0020"), auth),
                     Cat(Cat(Hx("C2"), Bytes{uint8_t(blk.size() >> 8), uint8_t(blk.size())}), blk));
    EXPECT_EQ(Secure("80 3B 03 03 00 " +
                     ToHex(Bytes{uint8_t(body.size() >> 8), uint8_t(body.size())}) + ToHex(body))
                  .sw,
              0x9000);
    EXPECT_EQ(VerifyPin(1, 1, "fresh1"), 0x9000);
    // The nonce is used up.
    EXPECT_EQ(Secure("80 3B 03 03 00 " +
                     ToHex(Bytes{uint8_t(body.size() >> 8), uint8_t(body.size())}) + ToHex(body))
                  .sw,
              0x6985);
}

TEST_P(GmCosTest, InjectedAnswerFaults)
{
    struct Case {
        const char *fault;
        const char *apdu;
        uint16_t sw;
        size_t n;
    };
    for (const Case &c : {Case{"cmd=04 truncate=100", "80 04 00 00 00 00 00", 0x9000, 100},
                          Case{"cmd=04 append=4000", "80 04 00 00 00 00 00", 0x9000, 4288},
                          Case{"cmd=50 drop=3", "80 50 00 00 00 00 08", 0x9000, 5},
                          Case{"cmd=22 replace=41420000FF", "80 22 00 00 00 00 00", 0x9000, 5},
                          Case{"cmd=22 sw=6A88", "80 22 00 00 00 00 00", 0x6A88, 0}}) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(ctl().Command(std::string("cos serial=G1 fault count=1 ") + c.fault), "ok");
        Answer r = Plain(c.apdu);
        EXPECT_EQ(r.sw, c.sw);
        EXPECT_EQ(r.data.size(), c.n);
    }
    // count=1 faults are gone after one use.
    EXPECT_EQ(Plain("80 04 00 00 00 00 00").data.size(), 288u);
}

} // namespace
} // namespace simkey::test
