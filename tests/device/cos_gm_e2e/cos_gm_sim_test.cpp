// The GM command layer end to end: the real driver, the stand-in libusb and
// the simulated key's GM card OS, on the GM HID frame (2F3C:C101) and on
// CCID (2F3C:3125). OpenSSL computes what the card must accept (device
// authentication, PIN blocks and MACs) and checks what the card produces.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/asn1.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include "ko/sm2.h"

#include <string>
#include <vector>

#include "ko/cos_gm.h"
#include "drv_sim_fixture.h"
#include "sm2_oracle.h"

namespace {

using Bytes = std::vector<u8>;

// One row per transport the suite runs on. The rows hold pointers to string literals, so copies
// made by the test framework stay valid.
struct Kind {
    const char *name;
    u16 pid;
    // Goes into the plug options as text, so the CCID row yields "ifaces=ccid cos=gm".
    const char *ifaces;
};

// Runs one SM4 operation in a single call for the other helpers, in either direction. The input
// has to be whole 16-byte blocks, because padding is switched off and the results of the OpenSSL
// calls are not looked at.
Bytes Sm4(const EVP_CIPHER *c, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc = true)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, so an empty vector is passed on as a null pointer.
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
    // With padding left on, a 16-byte input would come out as 32 bytes and no longer match what
    // the card computes. The setting belongs after the init call, once the context has its cipher.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One spare block covers the most that the update and final calls can write together.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the spare block off again, so callers can compare whole vectors and count back from
    // end().
    out.resize(n + m);
    return out;
}
// The form used for device authentication data, PIN proofs, PIN blocks and wrapped private keys,
// which are already padded to whole blocks by their callers.
Bytes Sm4Ecb(const Bytes &key, const Bytes &in) { return Sm4(EVP_sm4_ecb(), key, {}, in); }

// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, over SM4; 4 bytes.
Bytes Mac(const Bytes &key, const Bytes &iv, Bytes data)
{
    // The 80 byte is added even when the data already fills its last block: 16 bytes become 32,
    // while 23 bytes become 32 as well. Without it, messages that differ in trailing zeros would
    // share a MAC.
    data.push_back(0x80);
    while (data.size() % 16)
        data.push_back(0);
    // The callers pass the card's 8-byte random number, extended with zeros to 16, as the IV. That
    // ties the MAC to the last number drawn.
    Bytes c = Sm4(EVP_sm4_cbc(), key, iv, data);
    // The MAC is the first 4 bytes of the last cipher block, hence end - 16 to end - 12.
    return Bytes(c.end() - 16, c.end() - 12);
}

// A PIN's key is the first 16 of the 20 bytes of its SHA-1 digest. Verification, PIN change and
// unblocking all build on it, so the card must derive the same bytes from the PIN it stores.
Bytes PinKey(const std::string &pin)
{
    u8 d[20];
    SHA1((const u8 *)pin.data(), pin.size(), d);
    return Bytes(d, d + 16);
}

// The PIN block: length as u16 low byte first, the PIN, 80, zeros to 16.
Bytes PinBlock(const std::string &pin)
{
    // "24681357" gives 08 00, the eight digits, 80 and five zeros, which is 16 bytes. A PIN of 13
    // characters still fits one block and one of 14 needs a second. The length goes into one byte,
    // so a PIN must stay below 256 characters.
    Bytes b = {(u8)pin.size(), 0};
    b.insert(b.end(), pin.begin(), pin.end());
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
    return b;
}

// Each byte is widened before the shift, because a top byte of 80 or more would otherwise be
// shifted into the sign bit of an int. The bytes 00 00 00 10 read as 16.
u32 Be32Of(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The first argument is taken by value and extended, so the caller's vector stays as it was.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- OpenSSL as the oracle for keys made on the card ----

Bytes Unhex(const char *h)
{
    Bytes b;
    // Steps by pairs and stops at the terminator, so a trailing single digit is dropped and not
    // read past.
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        char t[3] = {h[i], h[i + 1], 0};
        b.push_back((u8)strtoul(t, nullptr, 16));
    }
    return b;
}

// The signer id for both sides of the SM2 checks. Za hashes it on the host and Sm2Verifies hands
// it to OpenSSL, so the two must use the same text or no signature will verify.
const char *kId = "1234567812345678";

// ZA of GB/T 32918 for an id and a public point, with SM3.
Bytes Za(const std::string &id, const u8 *x, const u8 *y)
{
    // The id's length is given in bits, high byte first: 16 characters are 128 bits, so the
    // message starts with 00 80.
    Bytes m = {(u8)((id.size() * 8) >> 8), (u8)(id.size() * 8)};
    m.insert(m.end(), id.begin(), id.end());
    // The curve constants stand between the id and the public point. Their order is fixed by the
    // standard, and a swap would change the digest without any error.
    for (const char *h : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"})
        m = Cat(m, Unhex(h));
    // Both coordinates are read as full 32-byte big-endian fields, so a coordinate with leading
    // zeros must arrive padded.
    m.insert(m.end(), x, x + 32);
    m.insert(m.end(), y, y + 32);
    u8 d[32];
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), d, &n, EVP_sm3(), nullptr);
    return Bytes(d, d + 32);
}

// The digest without ZA. Callers that need a signature digest put ZA in front of the message
// themselves, as in Sm3(Cat(Za(...), msg)).
Bytes Sm3(const Bytes &m)
{
    u8 d[32];
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), d, &n, EVP_sm3(), nullptr);
    return Bytes(d, d + 32);
}

using kotest::Sm2Encrypt;
using kotest::Sm2Public;

// Builds an OpenSSL public key from the big-endian modulus and exponent that the card exports. The
// caller owns the result and releases it with EVP_PKEY_free; it stays null if OpenSSL rejects the
// numbers.
EVP_PKEY *RsaPublic(const u8 *n, u32 len, const u8 *e, u32 elen)
{
    BIGNUM *bn = BN_bin2bn(n, (int)len, nullptr), *be = BN_bin2bn(e, (int)elen, nullptr);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    // The builder keeps a pointer to the number until the parameter array is made, so bn and be
    // may be freed only after OSSL_PARAM_BLD_to_param.
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM *ps = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, ps);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(ps);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return k;
}

// OpenSSL's SM2 verification of r||s over a message with the id's ZA.
bool Sm2Verifies(EVP_PKEY *k, const Bytes &rs, const Bytes &msg, const char *id)
{
    // The card returns r and s as two bare 32-byte numbers, while OpenSSL's verifier takes the DER
    // form, so the pair is re-encoded first.
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, which is why freeing sig is enough and neither
    // is freed by itself.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    u8 *der = nullptr;
    // A null der makes OpenSSL allocate the buffer, which is released with OPENSSL_free below.
    int dl = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(k, nullptr);
    // The id has to be in place before the message is hashed, because ZA goes into the digest
    // ahead of the message.
    EVP_PKEY_CTX_set1_id(pc, id, strlen(id));
    // The digest context only borrows pc. It is therefore freed separately, after the digest
    // context that refers to it.
    EVP_MD_CTX_set_pkey_ctx(m, pc);
    // The verify call runs only if the init succeeded, and its result must be exactly 1, since
    // OpenSSL also reports errors with values other than 1.
    bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, k) == 1 &&
              EVP_DigestVerify(m, der, dl, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pc);
    OPENSSL_free(der);
    return ok;
}

// OpenSSL's SM2 encryption, as X ‖ Y ‖ HASH ‖ cipher (C1 C3 C2).

const char *kUser = "12345678";
// Both PINs are eight characters long, because application creation copies exactly 8 bytes of each
// into its record.
const char *kAdmin = "88888888";

// Fixture that brings up one simulated GM key and the real driver for each test and transport.
// SetUp plugs the key, starts the driver and lets Connect find the slot; MakeApp then
// authenticates the device, creates an application and opens it. The tests pass slot and app to
// the command layer and use Verify to gain the PIN rights they need. Several helpers draw a random
// number from the card, and the card checks the next proof against the last one drawn, so no other
// draw may come between.
class GmSim : public drvsim::DriverSimTest, public ::testing::WithParamInterface<Kind> {
protected:
    BlkDrvInitParamTag param = drvsim::EveryKey(0x6E);
    // Filled by Connect, and again after a replug.
    u32 slot = 0;
    // Addresses the simulated key in each control command, and is also the serial number the card
    // must report.
    std::string serial = "GM0001";
    // Stays 0 until OpenApp stores the id that the card assigns.
    u32 app = 0;

    void SetUp() override
    {
        DriverSimTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure must
        // be asked for here before going on.
        if (HasFatalFailure())
            return;
        // The key is plugged before the driver starts, so the first poll in Connect has a device
        // to find.
        ASSERT_TRUE(ctl().Plug(serial, GetParam().pid,
                               std::string("ifaces=") + GetParam().ifaces + " cos=gm"));
        ASSERT_EQ(0u, DrvInit(&param));
        // Reached only when DrvInit succeeded, because the assertion above leaves the function
        // otherwise.
        started = true;
        Connect();
    }
    void Connect()
    {
        // nr and ni go in as the room in the two arrays. The poll comes before the list call, so
        // that the driver has taken in the plug event when the slots are listed.
        u32 rem[32], ins[32], nr = 32, ni = 32;
        ASSERT_EQ(0u, DrvPollSlotEvent(rem, &nr, ins, &ni));
        u32 s[32], n = 0;
        ASSERT_EQ(0u, DrvGetSlotList(1, s, &n));
        // The tests run with a single key, so any other count means a stale or missing slot.
        ASSERT_EQ(1u, n);
        slot = s[0];
    }
    // Sends a setting or fault to the simulated card OS of this key. Where a test checks the
    // reply, it compares the first two characters with "ok" and ignores the rest.
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }

    // Draws the challenge for the proof that follows. It returns a value, so it can use only the
    // non-fatal EXPECT; after a failure the test goes on with zeros and the proof is refused.
    Bytes Random(u32 n)
    {
        Bytes r(n);
        EXPECT_EQ(0u, GMCosGenRandom(slot, r.data(), n));
        return r;
    }
    // The card's default device key.
    static Bytes DefaultDevKey()
    {
        const char *k = "1234567812345678";
        return Bytes(k, k + 16);
    }
    // Proves knowledge of the device key by enciphering the card's random number. The default
    // argument fits a fresh key; after a key change the caller must pass the new one.
    void DevAuth(const Bytes &k = DefaultDevKey())
    {
        BlkGMDevInfoTag info;
        // The card information is read before the random number is drawn, which leaves the number
        // as the last thing asked for before the authentication.
        ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
        Bytes r = Random(8);
        // Eight random bytes and eight zeros make the single SM4 block.
        r.resize(16, 0);
        Bytes data = Sm4Ecb(k, r);
        // The command layer is given the card's version byte along with the data, as the key
        // change and the standard ECC import are too.
        u8 ver = info.au1HwVersion[0];
        ASSERT_EQ(0u, GMCosDevAuth(slot, 1024, data.data(), 16, &ver));
    }
    // A new application with the two PINs, opened; app is its id.
    void MakeApp(const char *name = "APP1")
    {
        // Creating an application follows device authentication under the default key, so this
        // helper does not work once a test has changed that key.
        DevAuth();
        BlkGMAppCreateTag rec{};
        strcpy(rec.m_szAppName, name);
        memcpy(rec.m_u1AdminPin, kAdmin, 8);
        memcpy(rec.m_u1UserPin, kUser, 8);
        rec.m_u4AdminPinRetry = 10;
        // The PIN test counts from this value: six tries for the user PIN.
        rec.m_u4UserPinRetry = 6;
        rec.m_u4CreateFileRights = 0xFF;
        ASSERT_EQ(0u, GMCosAppCreate(slot, &rec));
        OpenApp(name);
    }
    void OpenApp(const char *name)
    {
        // Used by itself when the application already exists, for instance after a replug, to
        // obtain its id again.
        BlkGMAppOpenInfoTag info;
        ASSERT_EQ(0u, GMCosAppOpen(slot, (const u8 *)name, (u32)strlen(name), &info));
        app = info.m_u2AppId;
    }
    // Proves the PIN without sending it: a random number is enciphered under the PIN's key. The
    // result is returned and not asserted, so tests can also expect a refusal. Each call draws a
    // new number, which replaces one that a test may have drawn for its own proof.
    u32 Verify(u32 type, const std::string &pin)
    {
        Bytes r = Random(8);
        // The same shape as a PIN block with the random number in the PIN's place: 08 00, eight
        // bytes, 80 and five zeros.
        Bytes p = Cat(Bytes{0x08, 0x00}, r);
        p.push_back(0x80);
        p.resize(16, 0);
        Bytes data = Sm4Ecb(PinKey(pin), p);
        return GMCosVerifyPin(slot, app, type, data.data(), 16);
    }
    // Reads the remaining tries without spending one. The start value of 99 is no count the tests
    // expect, so an output left unset shows up as a mismatch.
    u32 Left(u32 type)
    {
        u32 left = 99, maxi = 0, def = 0;
        EXPECT_EQ(0u, GMCosGetPinInfo(slot, app, type, &left, &maxi, &def));
        return left;
    }
    // Waits for the answer the key owes (the wait pseudo-command).
    u32 WaitOwed()
    {
        // Four FF bytes and a time in milliseconds in host byte order; 5000 is 88 13 00 00 on a
        // little-endian machine. The test must trigger the event first: it runs on this same
        // thread, so nothing could press the sensor during the wait.
        u8 w[8] = {0xFF, 0xFF, 0xFF, 0xFF};
        u32 ms = 5000;
        memcpy(w + 4, &ms, 4);
        u8 resp[4096];
        u32 len = sizeof resp;
        return DrvSendApdu(slot, KO_ENC_PLAIN, w, 8, resp, &len);
    }
    // The wait after a protected command: the owed answer comes deciphered.
    u32 WaitOwedProtected(Bytes *answer)
    {
        u8 w[8] = {0xFF, 0xFF, 0xFF, 0xFF};
        u32 ms = 5000;
        memcpy(w + 4, &ms, 4);
        u8 resp[4096];
        u32 len = sizeof resp;
        const u32 r = DrvSendApdu(slot, KO_ENC_SM_SM2, w, 8, resp, &len);
        // On an error the length is taken as 0, so the caller gets an empty answer and not stale
        // buffer bytes.
        answer->assign(resp, resp + (r ? 0 : len));
        return r;
    }
};

const Kind kKinds[] = {{"hid", 0xC101, "hid"}, {"ccid", 0x3125, "ccid"}};

// The row's name becomes the suffix of each test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Transports, GmSim, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

// ---- Device ----

TEST_P(GmSim, DeviceInformationRandomAndQueries)
{
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    EXPECT_STREQ("SimKey", info.szManufacturer);
    EXPECT_EQ(256u, (u32)info.u2MaxBufferSize);
    u8 sn[64];
    u32 n = sizeof sn;
    ASSERT_EQ(0u, GMCosGetDevSn(slot, sn, &n));
    // The length the call returned bounds the string, so no terminator is relied on.
    EXPECT_EQ(serial, std::string((char *)sn, n));

    // More than the card gives per request: several rounds, plain and secure.
    Bytes r(600), s(300);
    // At 256 bytes per request, 600 bytes take rounds of 256, 256 and 88, and the 300 below take
    // 256 and 44.
    ASSERT_EQ(0u, GMCosGenRandom(slot, r.data(), (u32)r.size()));
    ASSERT_EQ(0u, GMCosGenRandomSm(slot, s.data(), (u32)s.size()));
    EXPECT_NE(Bytes(600, 0), r);

    ASSERT_EQ(0u, GMCosSetLabel(slot, (const u8 *)"My GM key", 9));
    ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0)); // read again
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    EXPECT_STREQ("My GM key", info.szLabel);

    u8 sn2[33];
    u32 m = 0;
    // Here the room is an argument of its own and m is purely an output, unlike the calls where
    // one variable carries both.
    ASSERT_EQ(0u, GMCos_Ex_ReadSn(slot, 33, sn2, &m));
    EXPECT_EQ(serial, std::string((char *)sn2, m));
    ASSERT_EQ(0u, GMCos_Ex_SetMediaId(slot, (const u8 *)"media-1", 7));
    ASSERT_EQ(0u, GMCos_Ex_SetParamData(slot, (const u8 *)"\x01\x02\x03", 3));
    ASSERT_EQ(0u, GMCos_Ex_ResetParamData(slot));

    u8 atr[64];
    n = sizeof atr;
    ASSERT_EQ(0u, GMCosReset(slot, atr, &n));
    // 3B is the first byte of an ATR in the direct convention, so this shows that a real ATR came
    // back.
    EXPECT_EQ(0x3B, atr[0]);
    u16 vid = 0, pid = 0;
    ASSERT_EQ(0u, GMCosGetVidPid(slot, &vid, &pid));
    EXPECT_EQ(0x2F3C, vid);
    EXPECT_EQ(GetParam().pid, pid);
}

// A card that gives 8 KiB of random bytes per request, more than one answer
// carries on either transport: the rounds ask no more than comes back.
TEST_P(GmSim, RandomFromACardThatGivesMoreThanOneAnswerCarries)
{
    ASSERT_EQ("ok", Cos("set random-max=8192").substr(0, 2));
    ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0)); // read again
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    // The raised limit has to show in the card information first; otherwise the requests below
    // would still be cut to the old 256 bytes and prove nothing.
    ASSERT_EQ(8192u, (u32)info.u2MaxBufferSize);
    // Longer than the 8192 bytes of one request, so the last bytes come from a later round. The
    // zero fill lets the checks below notice a tail that was not written.
    Bytes r(10000, 0), s(10000, 0);
    ASSERT_EQ(0u, GMCosGenRandom(slot, r.data(), (u32)r.size()));
    ASSERT_EQ(0u, GMCosGenRandomSm(slot, s.data(), (u32)s.size()));
    // The last bytes came too (a zero run of 64 bytes is no random outcome).
    EXPECT_NE(Bytes(64, 0), Bytes(r.end() - 64, r.end()));
    EXPECT_NE(Bytes(64, 0), Bytes(s.end() - 64, s.end()));
}

// Replaces the device key twice, once in the plain form and once in the protected one. After each
// change it authenticates under the new key, since a success code alone would not show which key
// the card holds.
TEST_P(GmSim, DeviceAuthenticationAndKeyChange)
{
    DevAuth();
    // A wrong authentication is refused by the card.
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    u8 ver = info.au1HwVersion[0];
    Random(8);
    u8 wrong[16] = {};
    // Errors from the card are 0xE0610000 with the status word in the low half; 6982 is the
    // refusal for a security condition that is not met. A random number was drawn just before, so
    // the wrong data is what the card objects to and not a missing challenge.
    EXPECT_EQ(0xE0616982u, GMCosDevAuth(slot, 1024, wrong, 16, &ver));

    // Authenticates again after the refusal, so that the key change does not start from a failed
    // authentication.
    DevAuth();
    const Bytes newKey((const u8 *)"ABCDEFGHIJKLMNOP", (const u8 *)"ABCDEFGHIJKLMNOP" + 16);
    ASSERT_EQ(0u, GMCosChangeDevAuthKey(slot, 1024, newKey.data(), 16));
    DevAuth(newKey);

    // The protected form: the new key enciphered under the current one and
    // a MAC with the last random number.
    const Bytes third((const u8 *)"0123456789abcdef", (const u8 *)"0123456789abcdef" + 16);
    Bytes r = Random(8);
    r.resize(16, 0);
    Bytes enc = Sm4Ecb(newKey, third);
    const u8 p2 = ver >= 2 ? 0x00 : 0x02;
    // The header the MAC covers must match the command that is sent, byte for byte: class 84,
    // instruction 12, P1, P2, then the length in three bytes. Here that length is 16 + 4 = 20, so
    // the last byte is 14 in hex.
    Bytes cmd = {0x84, 0x12, 0x00, p2, 0x00, 0x00, (u8)(enc.size() + 4)};
    // The MAC runs over header and ciphertext under the current key, not the new one, with the
    // padded random number as IV.
    Bytes mac = Mac(newKey, r, Cat(cmd, enc));
    Bytes data = Cat(enc, mac);
    ASSERT_EQ(0u, GMCosChangeDevAuthKeyEx(slot, 1024, data.data(), (u32)data.size(), &ver));
    DevAuth(third);
}

// ---- Applications and PINs ----

TEST_P(GmSim, PinFlows)
{
    MakeApp();
    u8 list[256];
    u32 n = sizeof list;
    ASSERT_EQ(0u, GMCosAppEnum(slot, list, &n));
    // Names come as a list with a zero after each and one more at the end. The explicit length 6
    // is needed because the literal itself contains zeros.
    EXPECT_EQ(std::string("APP1\0\0", 6), std::string((char *)list, n));
    EXPECT_EQ(6u, Left(KO_GM_PIN_USER));

    // Wrong PINs count down, the right one restores the count.
    EXPECT_EQ(0xE06163C5u, Verify(KO_GM_PIN_USER, "00000000"));
    // In 63C5 the last digit is the number of tries left, so the status word and this query must
    // agree.
    EXPECT_EQ(5u, Left(KO_GM_PIN_USER));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    EXPECT_EQ(6u, Left(KO_GM_PIN_USER));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_ADMIN, kAdmin));

    // Change: the card checks the MAC under the old PIN.
    Bytes block = Sm4Ecb(PinKey(kUser), PinBlock("24681357"));
    // The old PIN goes to the library in the clear, which computes the MAC from it; the new PIN
    // travels enciphered under the old PIN's key.
    ASSERT_EQ(0u, GMCosChangePin(slot, app, KO_GM_PIN_USER, (const u8 *)kUser, 8, block.data(),
                                 (u32)block.size()));
    EXPECT_EQ(0xE06163C5u, Verify(KO_GM_PIN_USER, kUser));
    // The old PIN tried above took the count from 6 to 5; this success puts it back to 6.
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "24681357"));
    // A change that names a wrong old PIN fails its MAC and costs a try.
    block = Sm4Ecb(PinKey("99999999"), PinBlock("11112222"));
    // One try goes here as well, which leaves five for the loop below.
    EXPECT_EQ(0xE06163C5u, GMCosChangePin(slot, app, KO_GM_PIN_USER, (const u8 *)"99999999", 8,
                                          block.data(), (u32)block.size()));

    // Blocked after the last try, even for the right PIN.
    for (u32 left = 4; left > 0; --left)
        EXPECT_EQ(0xE06163C0u | left, Verify(KO_GM_PIN_USER, "00000000"));
    // The loop used up four tries and saw 63C4 down to 63C1. This wrong PIN spends the last one,
    // and the card answers 6983 for a blocked PIN and not 63C0.
    EXPECT_EQ(0xE0616983u, Verify(KO_GM_PIN_USER, "00000000"));
    EXPECT_EQ(0xE0616983u, Verify(KO_GM_PIN_USER, "24681357"));

    // Unblock with the administrator PIN's key.
    Bytes r = Random(8);
    r.resize(16, 0);
    Bytes ub = Sm4Ecb(PinKey(kAdmin), PinBlock("13572468"));
    // The length is 2 bytes of application id, 16 of ciphertext and 4 of MAC, which is 22. The id
    // follows the header with its high byte first.
    Bytes cmd = {0x84,           0x1A,   0x00, 0x00, 0x00, 0x00, (u8)(2 + ub.size() + 4),
                 (u8)(app >> 8), (u8)app};
    // The MAC covers the header and the application id too, but only ciphertext and MAC are handed
    // over; the id is passed to the call as an argument.
    Bytes data = Cat(ub, Mac(PinKey(kAdmin), r, Cat(cmd, ub)));
    ASSERT_EQ(0u, GMCosUnblockPin(slot, app, data.data(), (u32)data.size()));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "13572468"));

    // Applications survive unplug and plug of the same key.
    ASSERT_TRUE(ctl().Unplug(serial));
    // Polls once between unplug and plug, so that the removal is seen as an event of its own
    // before the key returns.
    u32 rem[32], ins[32], nr = 32, ni = 32;
    DrvPollSlotEvent(rem, &nr, ins, &ni);
    ASSERT_TRUE(ctl().Plug(serial, GetParam().pid));
    // The slot number is looked up afresh, as the old one belongs to the removed device.
    Connect();
    n = sizeof list;
    ASSERT_EQ(0u, GMCosAppEnum(slot, list, &n));
    EXPECT_EQ(std::string("APP1\0\0", 6), std::string((char *)list, n));
    OpenApp("APP1");
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "13572468"));

    ASSERT_EQ(0u, GMCosClearSecureState(slot, app));
    ASSERT_EQ(0u, GMCosAppClose(slot, app));
    // Deleting an application is preceded by device authentication, just as creating one is.
    DevAuth();
    ASSERT_EQ(0u, GMCosAppDelete(slot, (const u8 *)"APP1", 4));
    n = sizeof list;
    ASSERT_EQ(0u, GMCosAppEnum(slot, list, &n));
    // An empty list is the closing zero alone, so its length is 1 and not 0.
    EXPECT_EQ(1u, n);
}

// Reads PIN information in two vendor forms with no application created. Both must report the same
// maximum and the same count of tries left.
TEST_P(GmSim, PinInformationForms)
{
    u32 maxi = 0, left = 0, flag = 0, a = 0, b = 0;
    u8 c = 0, d = 0;
    ASSERT_EQ(0u, GMCos_Ex_GetPinInfo(slot, 0, &maxi, &left, &flag));
    EXPECT_EQ(10u, maxi);
    EXPECT_EQ(10u, left);
    ASSERT_EQ(0u, GMCos_Ex_GetPinInfoShort(slot, 0, &a, &b, &c, &d));
    EXPECT_EQ(10u, a);
    EXPECT_EQ(10u, b);
}

// ---- Files ----

TEST_P(GmSim, Files)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    FILEATTRIBUTE fa{};
    strcpy(fa.FileName, "F1");
    // Just above 64 KiB, so valid offsets exist that do not fit in 16 bits.
    fa.FileSize = 0x10010;
    fa.ReadRights = 0xFF;
    fa.WriteRights = 0x10;
    ASSERT_EQ(0u, GMCosFileCreate(slot, app, 0, fa));
    BlkGMFileNameTag fn = {(const u8 *)"F1"};
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A 24-bit offset: P2 carries bits 16 to 23.
    ASSERT_EQ(0u, GMCosFileWrite(slot, app, &fn, 2, 0x10004, data.data(), (u16)data.size()));
    ASSERT_EQ(0u, GMCosFileWrite(slot, app, &fn, 2, 4, data.data(), 3));
    u8 out[64];
    u32 n = sizeof out;
    ASSERT_EQ(0u, GMCosFileRead(slot, app, &fn, 2, 0x10004, 9, out, &n));
    EXPECT_EQ(data, Bytes(out, out + n));
    n = 0;
    // A null output asks for the length only: the call succeeds and sets n to 7 although n went in
    // as 0.
    ASSERT_EQ(0u, GMCosFileRead(slot, app, &fn, 2, 0, 7, nullptr, &n));
    EXPECT_EQ(7u, n);
    n = sizeof out;
    ASSERT_EQ(0u, GMCosFileRead(slot, app, &fn, 2, 0, 7, out, &n));
    // The write at offset 4 put 1, 2, 3 into bytes 4 to 6; bytes 0 to 3 were not written and read
    // as zero.
    EXPECT_EQ((Bytes{0, 0, 0, 0, 1, 2, 3}), Bytes(out, out + n));
    // The offset equals the file size, the first position outside, so even one byte is refused.
    EXPECT_EQ(0xE0616B00u, GMCosFileWrite(slot, app, &fn, 2, 0x10010, data.data(), 1));

    FILEATTRIBUTE got;
    ASSERT_EQ(0u, GMCosFileGetInfo(slot, app, (const u8 *)"F1", 2, &got));
    EXPECT_EQ(0x10010u, (u32)got.FileSize);
    EXPECT_EQ(0x10u, (u32)got.WriteRights);
    n = sizeof out;
    ASSERT_EQ(0u, GMCosFileEnum(slot, app, out, &n));
    EXPECT_EQ(std::string("F1\0\0", 4), std::string((char *)out, n));
    ASSERT_EQ(0u, GMCosFileDelete(slot, app, (const u8 *)"F1", 2));
    // After the deletion the card answers 6A82, file not found, which shows that the file is
    // really gone.
    EXPECT_EQ(0xE0616A82u, GMCosFileGetInfo(slot, app, (const u8 *)"F1", 2, &got));
}

// ---- Fingerprints ----

TEST_P(GmSim, FingerprintEnrolVerifyListDelete)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    BlkGMFpInfoTag recs[2];
    u32 count = 2;
    // count goes in as the number of records there is room for. PIN reference 0xFF asks for all
    // references, and the record for reference 1 comes second.
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 0xFF, 0, recs, &count));
    EXPECT_EQ(0, recs[0].m_u1Count);
    EXPECT_EQ(1, recs[1].m_u1PinRef);

    // Enrolment waits for the finger; the test presses the sensor.
    BlkGMFpEnrollTag rec{};
    memcpy(rec.m_u1Name, "thumb", 5);
    rec.m_u2Param1 = 0x78;
    rec.m_u2WaitSeconds = 30;
    // The call does not block: 90E0 says that an answer is owed, and WaitOwed collects it once the
    // sensor has been pressed. Index 0xFF names no place; the listing below shows that the card
    // chose index 0.
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpEnroll(slot, app, 1, 0xFF, &rec));
    ASSERT_TRUE(ctl().Press(serial));
    EXPECT_EQ(0u, WaitOwed());
    // A refused enrolment leaves nothing.
    rec.m_u4HasParam2 = 1;
    rec.m_u2Param2 = 0x78;
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpEnroll(slot, app, 1, 5, &rec));
    ASSERT_TRUE(ctl().Refuse(serial));
    WaitOwed();

    // The refused enrolment named index 5, so a count of one finger at index 0 shows that it left
    // no entry.
    count = 1;
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 1, 0, recs, &count));
    ASSERT_EQ(1u, count);
    ASSERT_EQ(1, recs[0].m_u1Count);
    EXPECT_EQ(0, recs[0].m_entries[0].m_u1Index);

    ASSERT_EQ(0u, GMCos_Ex_FpSetAlias(slot, app, 1, 0, (const u8 *)"left thumb", 10));
    count = 1;
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 1, 1, recs, &count));
    EXPECT_EQ(std::string("left thumb"), std::string((char *)recs[0].m_entries[0].m_u1Alias));

    // Verification with the enrolled finger on the sensor.
    ASSERT_EQ("ok", Cos("fp finger=0").substr(0, 2));
    // The finger set above is the one enrolled at index 0, so the press that follows must give a
    // match.
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpVerify(slot, app, 1, 1));
    ASSERT_TRUE(ctl().Press(serial));
    EXPECT_EQ(0u, WaitOwed());
    u32 left = 0, maxi = 0, flag = 0;
    ASSERT_EQ(0u, GMCos_Ex_FpGetStatus(slot, app, 1, 1, &left, &maxi, &flag));
    EXPECT_EQ(5u, maxi);
    EXPECT_EQ(5u, left);
    EXPECT_EQ(2u, flag);
    // The card without the first form: the second is sent.
    ASSERT_EQ("ok", Cos("fp form2=0").substr(0, 2));
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpVerify(slot, app, 1, 1));
    ASSERT_TRUE(ctl().Expire(serial));
    WaitOwed();
    EXPECT_EQ(0u, GMCos_Ex_FpCancel(slot));

    EXPECT_EQ(0u, GMCos_Ex_FpDelete(slot, app, 1, 0));
    // Deleting an empty index is an error here, in contrast to object deletion, where a missing
    // object counts as deleted.
    EXPECT_EQ(0xE0616A83u, GMCos_Ex_FpDelete(slot, app, 1, 0));
    count = 2;
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 0xFF, 0, recs, &count));
    EXPECT_EQ(0, recs[0].m_u1Count);
}

// The record a pressed verification hands back proves the finger to a later
// verification without the sensor: its first 8 bytes and an HMAC-SHA-256
// under the record of the last random number.
TEST_P(GmSim, FingerprintRecordVerifiesWithoutTheSensor)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    BlkGMFpEnrollTag rec{};
    memcpy(rec.m_u1Name, "thumb", 5);
    rec.m_u2Param1 = 0x78;
    rec.m_u2WaitSeconds = 30;
    ASSERT_EQ(0xE06190E0u, GMCos_Ex_FpEnroll(slot, app, 1, 0xFF, &rec));
    ASSERT_TRUE(ctl().Press(serial));
    Bytes a;
    // The enrolment succeeds without data, while the verification further down returns a record
    // through the same kind of wait.
    ASSERT_EQ(0u, WaitOwedProtected(&a));
    EXPECT_TRUE(a.empty());

    ASSERT_EQ("ok", Cos("fp finger=0").substr(0, 2));
    ASSERT_EQ(0xE06190E0u, GMCos_Ex_FpVerify(slot, app, 1, 1));
    ASSERT_TRUE(ctl().Press(serial));
    ASSERT_EQ(0u, WaitOwedProtected(&a));
    // Three leading bytes and a 24-byte record make 27.
    ASSERT_EQ(27u, a.size()); // matched, tries left, the record
    EXPECT_EQ(0, a[0]);
    const Bytes record(a.begin() + 3, a.end());

    u8 rnd[16];
    // No other random number may be drawn until the proof is sent, because the card computes its
    // MAC over this one.
    ASSERT_EQ(0u, GMCosGenRandom(slot, rnd, sizeof rnd));
    u8 mac[32];
    size_t macLen = 0;
    // The whole 24-byte record is the HMAC key, although the proof reveals just its first 8 bytes.
    // The call returns null on failure.
    ASSERT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, record.data(),
                                 record.size(), rnd, sizeof rnd, mac, sizeof mac, &macLen));
    u8 proof[24];
    memcpy(proof, record.data(), 8);
    // The proof takes 16 of the 32 MAC bytes, which fills it to 8 + 16 = 24.
    memcpy(proof + 8, mac, 16);
    EXPECT_EQ(0u, GMCos_Ex_FpVerifyEx(slot, app, 1, 0x80000003u, proof, sizeof proof));
    // A wrong MAC does not match (and costs a try).
    proof[23] ^= 1;
    // The random number is not drawn again, so the flipped last MAC byte is the only difference
    // from the proof accepted above.
    EXPECT_EQ(KO_R_GMCOS_FP_NO_MATCH,
              GMCos_Ex_FpVerifyEx(slot, app, 1, 0x80000003u, proof, sizeof proof));
    // A refused or expired verification gives the card's codes.
    ASSERT_EQ(0xE06190E0u, GMCos_Ex_FpVerify(slot, app, 1, 1));
    ASSERT_TRUE(ctl().Refuse(serial));
    // A refused press gives 6FF8 and an expired wait gives 6FF9, so the caller can tell the two
    // apart.
    EXPECT_EQ(0xE0616FF8u, WaitOwedProtected(&a));
    ASSERT_EQ(0xE06190E0u, GMCos_Ex_FpVerify(slot, app, 1, 1));
    ASSERT_TRUE(ctl().Expire(serial));
    EXPECT_EQ(0xE0616FF9u, WaitOwedProtected(&a));
}

// ---- Containers, keys, signing, decryption, session keys ----

TEST_P(GmSim, ContainersCertificatesObjects)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0, again = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"C1", 2, &cnt));
    // Creating an existing name opens it.
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"C1", 2, &again));
    EXPECT_EQ(cnt, again);
    u8 list[128];
    u32 n = sizeof list;
    ASSERT_EQ(0u, GMCosCntEnum(slot, app, list, &n));
    EXPECT_EQ(std::string("C1\0\0", 4), std::string((char *)list, n));
    const Bytes cert(700, 0x30);
    // Key and certificate usage 2 is the signature side and 1 the exchange side. The container
    // information below therefore shows a signature certificate and no exchange certificate.
    ASSERT_EQ(0u, GMCosImportCertificate(slot, app, cnt, 2, cert.data(), (u32)cert.size()));
    Bytes out(1024);
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCosExportCertificate(slot, app, cnt, 2, out.data(), &n));
    EXPECT_EQ(cert, Bytes(out.begin(), out.begin() + n));
    BlkGMCntInfoTag info;
    ASSERT_EQ(0u, GMCosCntGetInfo(slot, app, (const u8 *)"C1", 2, &info));
    EXPECT_EQ(1, info.m_u1HasSignCert);
    EXPECT_EQ(0, info.m_u1HasExchCert);

    ASSERT_EQ(0u, GMCos_Ex_ObjCreate(slot, app, cnt, 1, 64, 0xFF, 0xFF, 0xFF));
    const Bytes obj = {1, 2, 3, 4, 5};
    ASSERT_EQ(0u, GMCos_Ex_ObjWrite(slot, app, cnt, 1, obj.data(), (u32)obj.size()));
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCos_Ex_ObjRead(slot, app, cnt, 1, 5, out.data(), &n));
    EXPECT_EQ(obj, Bytes(out.begin(), out.begin() + n));
    u32 sizes[7] = {};
    // The test checks that the answer is accepted, not the seven sizes it carries.
    ASSERT_EQ(0u, GMCos_Ex_AttrFileGetFileSize(slot, app, cnt, sizes, sizes + 1, sizes + 2,
                                               sizes + 3, sizes + 4, sizes + 5, sizes + 6));
    ASSERT_EQ(0u, GMCos_Ex_ObjDelete(slot, app, cnt, 1, 0));
    ASSERT_EQ(0u, GMCos_Ex_ObjDelete(slot, app, cnt, 1, 0)); // gone counts as deleted
    ASSERT_EQ(0u, GMCosCntClose(slot, app, cnt));
    ASSERT_EQ(0u, GMCosCntDelete(slot, app, (const u8 *)"C1", 2));
    n = sizeof list;
    ASSERT_EQ(0u, GMCosCntEnum(slot, app, list, &n));
    EXPECT_EQ(1u, n);

    // A certificate length beyond the answer is refused.
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"C2", 2, &cnt));
    ASSERT_EQ(0u, GMCosImportCertificate(slot, app, cnt, 1, cert.data(), 10));
    // The replaced answer states a length of 0xFF, 255 bytes, but just two bytes follow it.
    // Copying by the stated length would read past the answer.
    ASSERT_EQ("ok", Cos("fault cmd=4e replace=000000FF3030").substr(0, 2));
    n = (u32)out.size();
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosExportCertificate(slot, app, cnt, 1, out.data(), &n));
}

// Generates RSA keys on the card and lets OpenSSL judge them: it verifies a signature made with
// the 2048-bit signature key and encrypts a secret for the 1024-bit exchange key.
TEST_P(GmSim, RsaKeysSignAndDecryptUnderOpenSsl)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"R1", 2, &cnt));
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCosGenRsaKeyPair(slot, app, cnt, 2048, &gen));
    BlkPubKeyTag pub;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 2, &pub));
    ASSERT_EQ(256u, pub.m_u4ModLen);
    // The key returned by generation and the one exported later must be the same, as callers may
    // use either.
    EXPECT_EQ(0, memcmp(gen.m_u1N, pub.m_u1N, 256));

    // PKCS#1 v1.5 block of the SHA-256 DigestInfo, signed on the card.
    const std::string msg = "message signed on the card";
    u8 h[32];
    SHA256((const u8 *)msg.data(), msg.size(), h);
    // The 19 fixed bytes and the 32-byte hash make a DigestInfo of 51 bytes.
    Bytes di = Cat(Unhex("3031300D060960864801650304020105000420"), Bytes(h, h + 32));
    Bytes block = {0x00, 0x01};
    // The size includes the leading 00 01, so it is 256 - 51 - 1 = 204 and adds 202 bytes of FF.
    // The 00 separator and the 51 bytes then complete 256.
    block.resize(256 - di.size() - 1, 0xFF);
    block.push_back(0x00);
    block = Cat(block, di);
    Bytes sig(256);
    u32 n = (u32)sig.size();
    ASSERT_EQ(0u,
              GMCosRsaSignData(slot, app, cnt, 1, 0x80000003u, block.data(), 256, sig.data(), &n));
    ASSERT_EQ(256u, n);
    EVP_PKEY *k = RsaPublic(pub.m_u1N, 256, pub.m_u1E, pub.m_u4ELen);
    ASSERT_NE(nullptr, k);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, k));
    // OpenSSL hashes the message by itself, so a match also proves that the block built above was
    // right.
    EXPECT_EQ(1, EVP_DigestVerify(m, sig.data(), n, (const u8 *)msg.data(), msg.size()));
    EVP_MD_CTX_free(m);
    EVP_PKEY_free(k);

    // An exchange key: OpenSSL encrypts, the card's private operation decrypts.
    ASSERT_EQ(0u, GMCos_Ex_GenRsaKeyPair(slot, app, cnt, 1, 1024, &gen));
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &pub));
    ASSERT_EQ(128u, pub.m_u4ModLen);
    k = RsaPublic(pub.m_u1N, 128, pub.m_u1E, pub.m_u4ELen);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes ct(128);
    size_t cl = ct.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(c, ct.data(), &cl, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    Bytes pt(256);
    n = (u32)pt.size();
    // The card does the bare private operation and returns the full 128-byte block, with the
    // padding still in it.
    ASSERT_EQ(0u, GMCos_Ex_RsaPriKeyOperation(slot, app, cnt, 1, ct.data(), 128, pt.data(), &n));
    ASSERT_EQ(128u, n);
    EXPECT_EQ(0x02, pt[1]);
    // The secret is the last 6 of the 128 bytes, so it starts at 122. Byte 1 holds 02, the mark of
    // an encryption block.
    EXPECT_EQ(secret, Bytes(pt.begin() + 122, pt.begin() + 128));
}

// Covers SM2 on one container: signature, digest with ZA, import of an enveloped key pair,
// decryption and key agreement as responder. Later parts use the keys of earlier ones: the
// signature key unwraps the exchange key, and that key then serves decryption and agreement.
TEST_P(GmSim, Sm2SignDecryptDigestEnvelopeAndAgreement)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"S1", 2, &cnt));
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCosGenEccKeyPair(slot, app, cnt, 256, &gen));
    BlkPubKeyTag sp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 2, &sp));
    ASSERT_EQ((u32)KO_ASYM_SM2, sp.m_u4AlgId);

    // e = SM3(ZA ‖ M) with the id "1234567812345678"; OpenSSL verifies.
    const std::string ms = "SM2 message";
    const Bytes msg(ms.begin(), ms.end());
    const Bytes e = Sm3(Cat(Za(kId, sp.m_u1Sm2X, sp.m_u1Sm2Y), msg));
    Bytes rs(64);
    u32 n = (u32)rs.size();
    // The card signs the 32-byte digest as given, so ZA has to be worked into e on the host
    // beforehand.
    ASSERT_EQ(0u, GMCosEccSignData(slot, app, cnt, 1, nullptr, 0, e.data(), 32, rs.data(), &n));
    ASSERT_EQ(64u, n);
    EVP_PKEY *k = Sm2Public(sp.m_u1Sm2X, sp.m_u1Sm2Y);
    ASSERT_NE(nullptr, k);
    EXPECT_TRUE(Sm2Verifies(k, rs, msg, kId));
    // The same through the vendor form.
    n = (u32)rs.size();
    ASSERT_EQ(0u,
              GMCos_Ex_EccSignData(slot, app, cnt, 2, 0, nullptr, 0, e.data(), 32, rs.data(), &n));
    EXPECT_TRUE(Sm2Verifies(k, rs, msg, kId));

    // The card's digest with ZA equals OpenSSL's.
    ASSERT_EQ(0u, GMCosDigestInit(slot, 0x80000006u, &sp, (const u8 *)kId, 16));
    u8 dg[64];
    n = sizeof dg;
    ASSERT_EQ(0u, GMCosDigest(slot, msg.data(), (u32)msg.size(), dg, &n));
    EXPECT_EQ(e, Bytes(dg, dg + n));

    // An SM2-enveloped exchange key pair made with OpenSSL: session key under
    // the signature key, the private scalar under the session key.
    EVP_PKEY *d2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *dbn = nullptr;
    EVP_PKEY_get_bn_param(d2, OSSL_PKEY_PARAM_PRIV_KEY, &dbn);
    u8 d[32], pt[65];
    // Pads to 32 bytes. A scalar with a leading zero byte would otherwise be written short and
    // shifted.
    BN_bn2binpad(dbn, d, 32);
    BN_clear_free(dbn);
    size_t ptl = 0;
    // The point comes as 04, X, Y in 65 bytes, which is why X is read at pt + 1 and Y at pt + 33.
    EVP_PKEY_get_octet_string_param(d2, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptl);
    Bytes sk(16);
    RAND_bytes(sk.data(), 16);
    Bytes wrapped = Sm2Encrypt(k, sk); // X Y HASH cipher
    // The blob's ciphertext runs past the end of the struct, so 16 more bytes are allocated. The
    // vector starts as zeros, which the unused upper halves of the coordinates depend on.
    std::vector<u8> envBuf(sizeof(ENVELOPEDKEYBLOB) + 16);
    ENVELOPEDKEYBLOB &env = *reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
    env.Version = 1;
    env.ulSymmAlgID = 0x401;
    env.ulBits = 256;
    Bytes encD = Sm4Ecb(sk, Bytes(d, d + 32));
    // The enciphered scalar sits at the start of its field, whereas the coordinates below are
    // aligned to the right.
    memcpy(env.cbEncryptedPriKey, encD.data(), 32);
    env.PubKey.BitLen = 256;
    // Coordinates occupy 64-byte fields with the number in the low end, so 32-byte values go in at
    // offset 32.
    memcpy(env.PubKey.XCoordinate + 32, pt + 1, 32);
    memcpy(env.PubKey.YCoordinate + 32, pt + 33, 32);
    // The wrapped key is cut at 0, 32, 64 and 96 into X, Y, hash and ciphertext, in that order.
    memcpy(env.ECCCipherBlob.XCoordinate + 32, wrapped.data(), 32);
    memcpy(env.ECCCipherBlob.YCoordinate + 32, wrapped.data() + 32, 32);
    memcpy(env.ECCCipherBlob.HASH, wrapped.data() + 64, 32);
    env.ECCCipherBlob.CipherLen = 16;
    memcpy(env.ECCCipherBlob.Cipher, wrapped.data() + 96, 16);
    ASSERT_EQ(0u, GMCos_Ex_ImportEccKeyPairEnv(slot, app, cnt, 2, 1, &env));
    BlkPubKeyTag xp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
    EXPECT_EQ(0, memcmp(xp.m_u1Sm2X, pt + 1, 32));
    const Bytes e2 = Sm3(Cat(Za(kId, pt + 1, pt + 33), msg));
    n = (u32)rs.size();
    // Signing with the imported key proves that the private scalar arrived intact. Comparing the
    // public point alone would not show that.
    ASSERT_EQ(0u,
              GMCos_Ex_EccSignData(slot, app, cnt, 1, 0, nullptr, 0, e2.data(), 32, rs.data(), &n));
    EXPECT_TRUE(Sm2Verifies(d2, rs, msg, kId));

    // OpenSSL encrypts under the imported exchange key; the card decrypts.
    const Bytes plain = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
    Bytes ct = Sm2Encrypt(d2, plain);
    Bytes out(256);
    n = (u32)out.size();
    ASSERT_EQ(
        0u, GMCos_Ex_EccDecrypt(slot, app, cnt, 1, 32, ct.data(), (u32)ct.size(), out.data(), &n));
    EXPECT_EQ(plain, Bytes(out.begin(), out.begin() + n));

    // Key agreement: the project's initiator against the card as responder.
    BlkAsymKeyTag hostKey{}, hostEph{}, cardPub{}, cardEph{};
    hostKey.m_u4AlgId = KO_ASYM_SM2;
    hostKey.m_u4ModLen = 32;
    ASSERT_EQ(0u, KoSm2GenKey(hostKey.m_u1Sm2D, hostKey.m_u1Sm2X, hostKey.m_u1Sm2Y));
    void *agt = nullptr;
    // Creates the host's ephemeral key and the state that the second step needs; agt must live
    // until KoSm2AgtSponsorFinal.
    ASSERT_EQ(0u, KoSm2AgtSponsorInit("initiator", &hostKey, &hostEph, &agt));
    BlkPubKeyTag hp{}, he{};
    // Copies the leading part of the key pair as a public key, which relies on the two structs
    // sharing their layout. The private scalar is then cleared, so it does not go along to the
    // card call.
    memcpy(&hp, &hostKey, sizeof hp);
    memset(hp.m_u1Sm2D, 0, 32);
    memcpy(&he, &hostEph, sizeof he);
    memset(he.m_u1Sm2D, 0, 32);
    he.m_u4AlgId = KO_ASYM_SM2;
    he.m_u4ModLen = 32;
    const char *idB = "responder";
    // The first id is the card's own and the second that of the other party. Both texts happen to
    // be 9 bytes long.
    BlkGMAgreementParamTag ap{1024, 0, &hp, &he, (const u8 *)idB, 9, (const u8 *)"initiator", 9};
    u32 keyId = 0;
    ASSERT_EQ(0u, GMCosGenerateAgreementDataAndKeyWithEcc(slot, app, cnt, &ap, &keyId, &cardEph));
    cardPub.m_u4AlgId = KO_ASYM_SM2;
    cardPub.m_u4ModLen = 32;
    memcpy(cardPub.m_u1Sm2X, xp.m_u1Sm2X, 32);
    memcpy(cardPub.m_u1Sm2Y, xp.m_u1Sm2Y, 32);
    u8 agreed[16];
    // The host needs the card's ephemeral key for its half, so this step can come only after the
    // card's call.
    ASSERT_EQ(0u, KoSm2AgtSponsorGenSKey(agt, idB, &cardPub, &cardEph, 16, agreed));
    KoSm2AgtSponsorFinal(&agt);
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    cp.m_u4Mode = 0;
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, keyId, &cp));
    const Bytes zeros(16, 0);
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCosEncrypt(slot, app, cnt, keyId, zeros.data(), 16, out.data(), &n));
    // The card's key is known just by its id, so the two sides are compared by enciphering a zero
    // block under each key.
    EXPECT_EQ(Sm4Ecb(Bytes(agreed, agreed + 16), zeros), Bytes(out.begin(), out.begin() + n));
    EVP_PKEY_free(d2);
    EVP_PKEY_free(k);
}

// Uses one session key for encryption in one step and in parts, for decryption and for a short
// buffer. It then checks the lengths of session keys wrapped under a public key.
TEST_P(GmSim, SessionKeysAndStreams)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"K1", 2, &cnt));
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCosGenEccKeyPair(slot, app, cnt, 256, &gen));

    const Bytes key = Unhex("0123456789ABCDEFFEDCBA9876543210");
    u32 id = 0;
    ASSERT_EQ(0u, GMCosSetSymKey(slot, app, cnt, 1024, 1, key.data(), 16, &id));
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    cp.m_u4Mode = 1;
    cp.m_u4IvLen = 16;
    memset(cp.m_u1Iv, 0x11, 16);
    cp.m_u4Padding = 1;
    const Bytes data(40, 0x5A);
    Bytes out(128);
    // The card's SM4-CBC with padding equals OpenSSL's, in one step and in parts.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), cp.m_u1Iv);
    Bytes ref(64);
    int a = 0, b = 0;
    EVP_EncryptUpdate(ctx, ref.data(), &a, data.data(), (int)data.size());
    EVP_EncryptFinal_ex(ctx, ref.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    // 40 bytes are padded to 48: the update gives 32 and the final call 16.
    ref.resize(a + b);
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, id, &cp));
    u32 n = (u32)out.size();
    ASSERT_EQ(0u, GMCosEncrypt(slot, app, cnt, id, data.data(), (u32)data.size(), out.data(), &n));
    EXPECT_EQ(ref, Bytes(out.begin(), out.begin() + n));
    // Each message needs its own init, which takes the chaining back to the IV.
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, id, &cp));
    Bytes parts;
    n = (u32)out.size();
    // 20 is not a multiple of the block size, so the card must carry bytes over to the next part.
    // Since n is both room and result, it is set anew before each call; leaving the last result in
    // it would shrink the buffer.
    ASSERT_EQ(0u, GMCosEncryptUpdate(slot, app, cnt, id, data.data(), 20, out.data(), &n));
    parts = Cat(parts, Bytes(out.begin(), out.begin() + n));
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCosEncryptUpdate(slot, app, cnt, id, data.data() + 20, 20, out.data(), &n));
    parts = Cat(parts, Bytes(out.begin(), out.begin() + n));
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCosEncryptFinal(slot, app, cnt, id, nullptr, 0, out.data(), &n));
    parts = Cat(parts, Bytes(out.begin(), out.begin() + n));
    EXPECT_EQ(ref, parts);
    ASSERT_EQ(0u, GMCosDecryptInit(slot, app, cnt, id, &cp));
    n = (u32)out.size();
    ASSERT_EQ(0u, GMCosDecrypt(slot, app, cnt, id, ref.data(), (u32)ref.size(), out.data(), &n));
    EXPECT_EQ(data, Bytes(out.begin(), out.begin() + n));
    // A too-small output gives the size code and the needed length.
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, id, &cp));
    n = 8;
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL,
              GMCosEncrypt(slot, app, cnt, id, data.data(), 40, out.data(), &n));
    // The needed length counts the padding: 40 bytes of data become 48.
    EXPECT_EQ(48u, n);
    ASSERT_EQ(0u, GMCosDestroySessionKey(slot, app, cnt, id));

    // Session keys wrapped under an outside key: the ECC blob's lengths.
    BlkPubKeyTag sp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 2, &sp));
    std::vector<u8> blob(sizeof(ECCCIPHERBLOB) + 64);
    u32 bl = (u32)blob.size();
    ASSERT_EQ(0u, GMCosEccGenExportSessionKey(slot, app, cnt, 1024, 0, &sp, &id,
                                              (ECCCIPHERBLOB *)blob.data(), &bl));
    // 64 + 64 for the coordinates, 32 for the hash, 4 for the length and 16 for the wrapped key
    // make 180.
    EXPECT_EQ(180u, bl);
    u8 ex[200];
    // Room for the fixed fields and one byte of ciphertext, 164 + 1, so the call must refuse and
    // report 180.
    bl = 165;
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL, GMCosEccExportSessionKey(slot, app, cnt, id, &sp, ex, &bl));
    EXPECT_EQ(180u, bl);
    bl = sizeof ex;
    ASSERT_EQ(0u, GMCosEccExportSessionKey(slot, app, cnt, id, &sp, ex, &bl));
    EXPECT_EQ(180u, bl);
    // The length field lies behind the coordinates and the hash, at 64 + 64 + 32 = 160, and is
    // stored high byte first.
    EXPECT_EQ(16u, Be32Of(ex + 160));
    // Encryption under an outside key answers the same blob form.
    bl = sizeof ex;
    ASSERT_EQ(0u, GMCosExtEccEncrypt(slot, &sp, key.data(), 16, ex, &bl));
    EXPECT_EQ(180u, bl);
}

// Moves session keys in and out of the card under keys from OpenSSL, checks outside signatures and
// runs the key agreement with the card as initiator. Finally it clears the container's exchange
// key.
TEST_P(GmSim, OutsideKeysWrappedKeysMacAndInitiator)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"W1", 2, &cnt));
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCos_Ex_GenRsaKeyPair(slot, app, cnt, 1, 256, &gen)); // SM2 exchange key
    BlkPubKeyTag xp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
    EVP_PKEY *xk = Sm2Public(xp.m_u1Sm2X, xp.m_u1Sm2Y);

    // A session key wrapped by OpenSSL under the exchange key, unwrapped on
    // the card; both encrypt alike.
    const Bytes sk = Unhex("00112233445566778899AABBCCDDEEFF");
    Bytes wrapped = Sm2Encrypt(xk, sk);
    u32 id = 0;
    ASSERT_EQ(0u, GMCosImportSessionKey(slot, app, cnt, 1024, 0, wrapped.data(),
                                        (u32)wrapped.size(), &id));
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    cp.m_u4Mode = 4; // MAC
    // The IV itself is left at zero by the braces above, matching the zero IV of the reference.
    cp.m_u4IvLen = 16;
    cp.m_u4Padding = 0;
    const Bytes data(32, 0x42);
    ASSERT_EQ(0u, GMCosMacInit(slot, app, cnt, id, &cp));
    ASSERT_EQ(0u, GMCosMacUpdate(slot, app, cnt, id, data.data(), 16));
    u8 out[512];
    u32 n = sizeof out;
    ASSERT_EQ(0u, GMCosMacFinal(slot, app, cnt, id, data.data() + 16, 16, out, &n));
    Bytes cbc = Sm4(EVP_sm4_cbc(), sk, Bytes(16, 0), data);
    // The card's MAC is the whole last CBC block of the unpadded data, unlike the Mac helper,
    // which pads and keeps 4 bytes.
    EXPECT_EQ(Bytes(cbc.end() - 16, cbc.end()), Bytes(out, out + n));

    // A session key made on the card and wrapped under an OpenSSL RSA key.
    EVP_PKEY *rk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024);
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(rk, OSSL_PKEY_PARAM_RSA_N, &bn);
    BlkPubKeyTag rp{};
    rp.m_u4AlgId = KO_ASYM_RSA;
    rp.m_u4ModLen = 128;
    BN_bn2binpad(bn, rp.m_u1N, 128);
    BN_free(bn);
    rp.m_u4ELen = 3;
    // The exponent bytes are 01 00 01, which is 65537. The middle one is zero from the
    // initialisation.
    rp.m_u1E[0] = 1, rp.m_u1E[2] = 1;
    n = sizeof out;
    ASSERT_EQ(0u, GMCosRsaGenExportSessionKey(slot, app, cnt, 1024, 0, &rp, &id, out, &n));
    ASSERT_EQ(128u, n);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(rk, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    u8 key[128];
    size_t kl = sizeof key;
    ASSERT_EQ(1, EVP_PKEY_decrypt(c, key, &kl, out, n));
    EVP_PKEY_CTX_free(c);
    ASSERT_EQ(16u, kl);
    cp.m_u4Mode = 0;
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, id, &cp));
    n = sizeof out;
    ASSERT_EQ(0u, GMCosEncrypt(slot, app, cnt, id, data.data(), 16, out, &n));
    // Decrypting the wrapped key gave 16 bytes; equal ciphertexts show that they are the key the
    // card really uses.
    EXPECT_EQ(Sm4Ecb(Bytes(key, key + 16), Bytes(data.begin(), data.begin() + 16)),
              Bytes(out, out + n));
    n = sizeof out;
    ASSERT_EQ(0u, GMCosRsaExportSessionKey(slot, app, cnt, id, &rp, out, &n));
    EXPECT_EQ(128u, n);

    // Outside keys: the card checks OpenSSL's signatures.
    const Bytes msg = {'m', 's', 'g'};
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, rk);
    u8 sig[128];
    size_t sl = sizeof sig;
    ASSERT_EQ(1, EVP_DigestSign(m, sig, &sl, msg.data(), msg.size()));
    EVP_MD_CTX_free(m);
    u8 h[32];
    SHA256(msg.data(), msg.size(), h);
    // The card receives the hash and not the message, so the algorithm value must name the hash
    // that OpenSSL used for signing.
    EXPECT_EQ(0u, GMCosExtRsaVerify(slot, 0, 0x80000003u, &rp, h, 32, sig, (u32)sl));
    sig[5] ^= 1;
    EXPECT_EQ(0xE0616988u, GMCosExtRsaVerify(slot, 0, 0x80000003u, &rp, h, 32, sig, (u32)sl));
    EVP_PKEY_free(rk);

    // The card as agreement initiator, the project as responder.
    BlkAsymKeyTag eph{}, respKey{}, respEph{}, cardPub{};
    u32 agreementId = 0;
    // The initiator's part takes two calls. This one yields the card's ephemeral key and an
    // agreement id, and GMCosGenerateKeyWithEcc finishes with that id once the responder has
    // answered.
    ASSERT_EQ(0u, GMCosGenerateAgreementDataWithEcc(slot, app, cnt, 1024, 0, (const u8 *)"init", 4,
                                                    &agreementId, &eph));
    respKey.m_u4AlgId = KO_ASYM_SM2;
    respKey.m_u4ModLen = 32;
    ASSERT_EQ(0u, KoSm2GenKey(respKey.m_u1Sm2D, respKey.m_u1Sm2X, respKey.m_u1Sm2Y));
    cardPub.m_u4AlgId = KO_ASYM_SM2;
    cardPub.m_u4ModLen = 32;
    memcpy(cardPub.m_u1Sm2X, xp.m_u1Sm2X, 32);
    memcpy(cardPub.m_u1Sm2Y, xp.m_u1Sm2Y, 32);
    u8 agreed[16];
    ASSERT_EQ(0u, KoSm2AgtResponderGenSKey("init", &cardPub, &eph, "resp", &respKey, 16, &respEph,
                                           agreed));
    BlkPubKeyTag rpub{}, reph{};
    memcpy(&rpub, &respKey, sizeof rpub);
    memset(rpub.m_u1Sm2D, 0, 32);
    memcpy(&reph, &respEph, sizeof reph);
    memset(reph.m_u1Sm2D, 0, 32);
    reph.m_u4AlgId = KO_ASYM_SM2;
    reph.m_u4ModLen = 32;
    // The card's own id is left out here, since "init" was already given in the first step; only
    // the responder's id follows.
    BlkGMAgreementParamTag ap{1024, 0, &rpub, &reph, nullptr, 0, (const u8 *)"resp", 4};
    u32 keyId = 0;
    ASSERT_EQ(0u, GMCosGenerateKeyWithEcc(slot, app, cnt, agreementId, &ap, &keyId));
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, keyId, &cp));
    n = sizeof out;
    ASSERT_EQ(0u, GMCosEncrypt(slot, app, cnt, keyId, data.data(), 16, out, &n));
    EXPECT_EQ(Sm4Ecb(Bytes(agreed, agreed + 16), Bytes(data.begin(), data.begin() + 16)),
              Bytes(out, out + n));
    EVP_PKEY_free(xk);

    ASSERT_EQ(0u, GMCos_Ex_CntClearKeys(slot, app, cnt, 1, 32));
    // After clearing, the export must fail; which error comes back is left open.
    EXPECT_NE(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
}

// Brings an RSA and an SM2 exchange key pair into one container, one after the other, then checks
// an outside SM2 signature, a plain session key and the remote unblocking of the user PIN.
TEST_P(GmSim, ImportsRemoteUnblockAndOutsideEcc)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"I1", 2, &cnt));
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCosGenEccKeyPair(slot, app, cnt, 256, &gen));
    BlkPubKeyTag sp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 2, &sp));
    EVP_PKEY *sk = Sm2Public(sp.m_u1Sm2X, sp.m_u1Sm2Y);

    // An RSA key pair from OpenSSL: its DER enciphered under a session key
    // that is wrapped under the signature key.
    EVP_PKEY *rk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024);
    u8 *der = nullptr;
    int dl = i2d_PrivateKey(rk, &der);
    Bytes pri(der, der + dl);
    // The buffer holds a private key, so it is wiped as it is freed.
    OPENSSL_clear_free(der, dl);
    // Each padding byte holds the padding length, 1 to 16. A DER of 609 bytes gets 15 bytes of
    // value 15, and one of 608 gets a full block of 16, so the end can always be found.
    const u8 pad = (u8)(16 - pri.size() % 16);
    pri.resize(pri.size() + pad, pad);
    const Bytes k = Unhex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    Bytes enc = Sm4Ecb(k, pri);
    Bytes wrapped = Sm2Encrypt(sk, k);
    ASSERT_EQ(0u, GMCosImportRsaKeyPair(slot, app, cnt, 1024, 0, wrapped.data(),
                                        (u32)wrapped.size(), 1024, enc.data(), (u32)enc.size()));
    BlkPubKeyTag xp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(rk, OSSL_PKEY_PARAM_RSA_N, &bn);
    u8 mod[128];
    BN_bn2binpad(bn, mod, 128);
    BN_free(bn);
    EXPECT_EQ(0, memcmp(mod, xp.m_u1N, 128));
    EVP_PKEY_free(rk);

    // The standard ECC import, laid out by the card's version byte.
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    u8 ver = info.au1HwVersion[0];
    EVP_PKEY *d2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *dbn = nullptr;
    EVP_PKEY_get_bn_param(d2, OSSL_PKEY_PARAM_PRIV_KEY, &dbn);
    u8 d[32], pt[65];
    BN_bn2binpad(dbn, d, 32);
    BN_clear_free(dbn);
    size_t ptl = 0;
    EVP_PKEY_get_octet_string_param(d2, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptl);
    Bytes w2 = Sm2Encrypt(sk, k);
    std::vector<u8> envBuf(sizeof(ENVELOPEDKEYBLOB) + 16);
    ENVELOPEDKEYBLOB &env = *reinterpret_cast<ENVELOPEDKEYBLOB *>(envBuf.data());
    env.Version = 1;
    env.ulSymmAlgID = 0x401;
    env.ulBits = 256;
    Bytes encD = Sm4Ecb(k, Bytes(d, d + 32));
    memcpy(env.cbEncryptedPriKey, encD.data(), 32);
    env.PubKey.BitLen = 256;
    memcpy(env.PubKey.XCoordinate + 32, pt + 1, 32);
    memcpy(env.PubKey.YCoordinate + 32, pt + 33, 32);
    memcpy(env.ECCCipherBlob.XCoordinate + 32, w2.data(), 32);
    memcpy(env.ECCCipherBlob.YCoordinate + 32, w2.data() + 32, 32);
    memcpy(env.ECCCipherBlob.HASH, w2.data() + 64, 32);
    env.ECCCipherBlob.CipherLen = 16;
    memcpy(env.ECCCipherBlob.Cipher, w2.data() + 96, 16);
    ASSERT_EQ(0u, GMCosImportEccKeyPair(slot, app, cnt, 0x00020100, &env, &ver));
    // Usage 1 held the RSA key until now; the export returning the SM2 point shows that the import
    // took its place.
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
    EXPECT_EQ(0, memcmp(xp.m_u1Sm2X, pt + 1, 32));

    // The card checks an OpenSSL SM2 signature over a digest (no ZA).
    const Bytes e = Sm3(Bytes{'x', 'y', 'z'});
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(d2, nullptr);
    EVP_PKEY_sign_init(c);
    // Two 33-byte integers with their headers need at most 72 bytes.
    u8 der2[80];
    size_t l2 = sizeof der2;
    ASSERT_EQ(1, EVP_PKEY_sign(c, der2, &l2, e.data(), 32));
    EVP_PKEY_CTX_free(c);
    // The parser advances the pointer it is given, so it works on a copy.
    const u8 *q = der2;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &q, (long)l2);
    u8 rs[64];
    // r and s still belong to sig, so they are copied out before it is freed. The padding keeps
    // each at 32 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    EXPECT_EQ(0u, GMCosExtEccVerify(slot, &xp, e.data(), 32, rs));
    // Byte 40 lies in the second half, so this damages s and leaves r intact.
    rs[40] ^= 1;
    EXPECT_EQ(0xE0616988u, GMCosExtEccVerify(slot, &xp, e.data(), 32, rs));
    EVP_PKEY_free(d2);
    EVP_PKEY_free(sk);

    // A plain session key through the vendor form.
    u32 id = 0;
    ASSERT_EQ(0u, GMCos_Ex_ImportSessionKey(slot, app, cnt, 1024, 0, k.data(), 16, &id));
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    ASSERT_EQ(0u, GMCosEncryptInit(slot, app, cnt, id, &cp));
    u8 out[64];
    u32 n = sizeof out;
    ASSERT_EQ(0u, GMCosEncrypt(slot, app, cnt, id, k.data(), 16, out, &n));
    EXPECT_EQ(Sm4Ecb(k, k), Bytes(out, out + n));

    // Remote unblock: the card's nonce and point, then SM3(nonce) and the new
    // PIN SM2-enciphered (C1 || C3 || C2) under that point.
    u8 nonce[64], second[64];
    n = sizeof nonce;
    ASSERT_EQ(
        0u, GMCos_Ex_GetRemoteAuthParam(slot, app, (const u8 *)"challenge", 9, nonce, &n, second));
    ASSERT_EQ(16u, n);
    Bytes h = Sm3(Bytes(nonce, nonce + 16));
    // The second output is the point's X and Y, 32 bytes each.
    EVP_PKEY *point = Sm2Public(second, second + 32);
    ASSERT_NE(point, nullptr);
    Bytes blk = Sm2Encrypt(point, Bytes{'5', '5', '5', '5', '6', '6', '6', '6'});
    EVP_PKEY_free(point);
    ASSERT_EQ(0u, GMCos_Ex_UnblockPinRemote(slot, app, 0x80000006u, h.data(), 32, blk.data(),
                                            (u32)blk.size()));
    // The new PIN works straight away, which proves that the card deciphered it under the key of
    // the point it gave out.
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "55556666"));
}

// Covers the vendor variants and the calls that the other tests leave out: raw sending, opening a
// container by name, decryption in steps, the MAC in one call and the digest in parts.
TEST_P(GmSim, VendorFormsRawSendingAndStreamSteps)
{
    // Raw sending on both paths: the 80 04 command plain and protected.
    const u8 cmd[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    u8 out[512];
    u32 n = sizeof out;
    ASSERT_EQ(0u, GMCosSendApdu(slot, KO_GM_NO_ID, KO_GM_NO_ID, cmd, sizeof cmd, out, &n));
    EXPECT_EQ(288u, n);
    n = sizeof out;
    // The same 288 bytes as on the plain path, so the protection has been removed before the
    // answer reaches the caller.
    ASSERT_EQ(0u, GMCosSendApduSm(slot, KO_GM_NO_ID, KO_GM_NO_ID, cmd, sizeof cmd, out, &n));
    EXPECT_EQ(288u, n);

    // The vendor application form.
    DevAuth();
    BlkGMAppCreateTag rec{};
    strcpy(rec.m_szAppName, "APP2");
    memcpy(rec.m_u1AdminPin, kAdmin, 8);
    memcpy(rec.m_u1UserPin, kUser, 8);
    rec.m_u4AdminPinRetry = 5;
    rec.m_u4UserPinRetry = 5;
    rec.m_u4CreateFileRights = 0xFF;
    ASSERT_EQ(0u, GMCos_Ex_AppCreate(slot, &rec, 0, 0));
    OpenApp("APP2");
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    u32 cnt = 0, again = 0;
    ASSERT_EQ(0u, GMCosCntCreate(slot, app, (const u8 *)"V1", 2, &cnt));
    ASSERT_EQ(0u, GMCosCntOpen(slot, app, (const u8 *)"V1", 2, &again));
    EXPECT_EQ(cnt, again);
    BlkPubKeyTag gen;
    ASSERT_EQ(0u, GMCosGenEccKeyPair(slot, app, cnt, 256, &gen));
    BlkPubKeyTag sp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 2, &sp));
    EVP_PKEY *sk = Sm2Public(sp.m_u1Sm2X, sp.m_u1Sm2Y);

    // The vendor RSA import: flags 3 (usage 2) + 4 (signature key).
    EVP_PKEY *rk = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024);
    u8 *der = nullptr;
    int dl = i2d_PrivateKey(rk, &der);
    Bytes pri(der, der + dl);
    OPENSSL_clear_free(der, dl);
    const u8 pad = (u8)(16 - pri.size() % 16);
    pri.resize(pri.size() + pad, pad);
    const Bytes k = Unhex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
    Bytes enc = Sm4Ecb(k, pri);
    Bytes wrapped = Sm2Encrypt(sk, k);
    ASSERT_EQ(0u,
              GMCos_Ex_ImportRsaKeyPairEnv(slot, app, cnt, 2, 1, 1024, 0, wrapped.data(),
                                           (u32)wrapped.size(), 1024, enc.data(), (u32)enc.size()));
    BlkPubKeyTag xp;
    ASSERT_EQ(0u, GMCosExportPublicKey(slot, app, cnt, 1, &xp));
    EXPECT_EQ(128u, xp.m_u4ModLen);
    EVP_PKEY_free(rk);
    EVP_PKEY_free(sk);
    // A clear key write of a 1-bit key: the card takes the form, refuses the key.
    const u8 raw[8] = {1, 0, 0, 0, 2, 3, 4, 5};
    // The first four bytes, read low byte first, are the bit length 1. The answer 6A80 rejects the
    // data and not the command.
    EXPECT_EQ(0xE0616A80u, GMCos_Ex_WriteAsymKey(slot, app, cnt, 1, raw, sizeof raw));

    // Stream steps and the SHA-256 digest against OpenSSL.
    const Bytes key = Unhex("000102030405060708090A0B0C0D0E0F");
    u32 id = 0;
    ASSERT_EQ(0u, GMCosSetSymKey(slot, app, cnt, 1024, 0, key.data(), 16, &id));
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    const Bytes data(48, 0x33);
    const Bytes ref = Sm4Ecb(key, data);
    ASSERT_EQ(0u, GMCosDecryptInit(slot, app, cnt, id, &cp));
    Bytes got;
    n = sizeof out;
    // ECB without padding lets the parts of 32 and 16 bytes come out in full, so together they
    // must equal the 48 bytes of data.
    ASSERT_EQ(0u, GMCosDecryptUpdate(slot, app, cnt, id, ref.data(), 32, out, &n));
    got = Cat(got, Bytes(out, out + n));
    n = sizeof out;
    ASSERT_EQ(0u, GMCosDecryptFinal(slot, app, cnt, id, ref.data() + 32, 16, out, &n));
    got = Cat(got, Bytes(out, out + n));
    EXPECT_EQ(data, got);
    // The parameters are reused from the decryption, so the mode and the IV length must both be
    // changed for the MAC.
    cp.m_u4Mode = 4;
    cp.m_u4IvLen = 16;
    ASSERT_EQ(0u, GMCosMacInit(slot, app, cnt, id, &cp));
    n = sizeof out;
    ASSERT_EQ(0u, GMCosMac(slot, app, cnt, id, data.data(), 48, out, &n));
    Bytes cbc = Sm4(EVP_sm4_cbc(), key, Bytes(16, 0), data);
    EXPECT_EQ(Bytes(cbc.end() - 16, cbc.end()), Bytes(out, out + n));

    // No key or id is passed, because ZA plays a part just in the SM3 digest of a signature.
    ASSERT_EQ(0u, GMCosDigestInit(slot, 0x80000003u, nullptr, nullptr, 0));
    ASSERT_EQ(0u, GMCosDigestUpdate(slot, data.data(), 20));
    n = sizeof out;
    // The final call takes data too: 20 + 28 = 48 bytes, compared with one digest over the whole.
    ASSERT_EQ(0u, GMCosDigestFinal(slot, data.data() + 20, 28, out, &n));
    u8 h[32];
    SHA256(data.data(), data.size(), h);
    EXPECT_EQ(Bytes(h, h + 32), Bytes(out, out + n));
}

// ---- Malformed answers injected by the key ----

TEST_P(GmSim, MalformedAnswers)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    FILEATTRIBUTE fa{};
    strcpy(fa.FileName, "F1");
    fa.FileSize = 16;
    fa.ReadRights = fa.WriteRights = 0xFF;
    ASSERT_EQ(0u, GMCosFileCreate(slot, app, 0, fa));
    FILEATTRIBUTE got;
    ASSERT_EQ("ok", Cos("fault cmd=36 append=4").substr(0, 2));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosFileGetInfo(slot, app, (const u8 *)"F1", 2, &got));
    // A fault would otherwise still be active for the steps after it, so each is cleared before
    // the next is set.
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=57.00 replace=130100").substr(0, 2));
    BlkGMFpInfoTag recs[2];
    u32 count = 2;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCos_Ex_FpEnum(slot, app, 1, 0, recs, &count));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=3b replace=C000FF01").substr(0, 2));
    u8 out[256], second[64];
    u32 n = sizeof out;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED,
              GMCos_Ex_GetRemoteAuthParam(slot, app, (const u8 *)"abcd", 4, out, &n, second));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=50 append=8").substr(0, 2));
    u8 r[16];
    // The card returns 8 bytes more than the 16 asked for. The layer must refuse the answer, as
    // storing it would overrun r.
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRandom(slot, r, 16));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=50 truncate=0").substr(0, 2));
    // An empty answer brings a request loop no further, so it has to end in an error and not in
    // another round.
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRandom(slot, r, 16));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=33.d1 replace=D1FF41").substr(0, 2));
    u8 sn[33];
    u32 m = 0;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCos_Ex_ReadSn(slot, 33, sn, &m));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=14 truncate=2").substr(0, 2));
    // The caller wants none of the three values, yet the shortened answer must still be reported.
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGetPinInfo(slot, app, 1, nullptr, nullptr, nullptr));
    Cos("fault clear");
    // An answer larger than any command's answer buffer.
    ASSERT_EQ("ok", Cos("fault cmd=34 append=5000").substr(0, 2));
    n = sizeof out;
    EXPECT_NE(0u, GMCosFileEnum(slot, app, out, &n)); // refused by the driver or the layer
}

} // namespace
