// The vendor command set through the real driver, the stand-in libusb and the
// simulated key's vendor card OS, over a HID key (2F3C:C025) and a CCID key
// (2F3C:8025). Cryptography made on the card is checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/device/cos_vendor/cos_driver_link.h"
#include "key_oracle.h"
#include "ko/cos_vendor.h"
#include "vendor_card_fixture.h"

namespace {

using Bytes = std::vector<u8>;

// Shorthand for the two layer codes the tests compare with most often. Neither comes from a card
// status word; those arrive as 0xE061 in the upper half and the status word in the lower, so 6A88
// reads as 0xE0616A88.
const u32 kMalformed = KO_R_COS_MALFORMED, kTooSmall = KO_R_COS_TOO_SMALL;
// Names the simulated key in the fixture and in the control commands (trace, press, refuse,
// expire), so they must all use this one string.
const char kSerial[] = "VK0001";

// One kind of key the whole suite runs against. The name becomes the suffix of the test name, so
// it must be unique and made of letters, digits or underscores. The options are appended to the
// plug command.
struct KeyKind {
    const char *name;
    u16 pid;
    const char *options;
};

// Fixture for one plugged key. SetUp plugs it without connecting, so a test can still change the
// card's settings; Start applies those and connects, and has to come before calls that use slot.
// Tests that work with private keys call Login after Start.
class CosVendorSim : public vendorcard::VendorCardTest,
                     public ::testing::WithParamInterface<KeyKind> {
protected:
    CosVendorSim() : VendorCardTest(kSerial) {}

    void SetUp() override
    {
        VendorCardTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // key would be plugged into a half-built environment.
        if (HasFatalFailure())
            return;
        param = drvsim::EveryKey(0x5D);
        std::string opts = std::string("cos=vendor ") + GetParam().options;
        // For the CCID kind the options come out as "cos=vendor ifaces=ccid"; for the HID kind
        // nothing follows "cos=vendor ".
        ASSERT_TRUE(ctl().Plug(kSerial, GetParam().pid, opts));
    }
    // The hook table and the maker values are set without a slot, so they outlive the key. They
    // are withdrawn here because a test that replaced them would otherwise pass them on to the
    // next one.
    void TearDown() override
    {
        CosSetFatHooks(nullptr);
        CosSetMakerValues(nullptr, nullptr);
        VendorCardTest::TearDown();
    }
    // Card settings first (they are read when the record is loaded).
    void Start(const std::string &cardSettings = "")
    {
        // A refused setting ends Start before Connect. The caller goes on after that, since a
        // fatal assertion returns from the function it stands in and no further.
        if (!cardSettings.empty()) {
            ASSERT_TRUE(Cos("set " + cardSettings)) << cardSettings;
        }
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    void Fault(const std::string &spec) { ASSERT_TRUE(Cos("fault " + spec)); }
    // The record as it is, nothing loaded.
    BlkFatCardInfoTag *Raw()
    {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; when the
        // lookup fails the caller gets a null pointer. The pointer refers to the record in place,
        // so clearing a flag through it changes what later calls find.
        void *p = nullptr;
        u32 size = 0;
        EXPECT_EQ(0u, DrvGet(slot, DRV_TAG_CARD_INFO, &p, &size));
        return static_cast<BlkFatCardInfoTag *>(p);
    }
    BlkFatCardInfoTag *Info()
    {
        // Starts as null so that a failed load shows up as a null result, which a test can check
        // before it reads fields. Unlike Raw, this may send commands to the card.
        BlkFatCardInfoTag *ci = nullptr;
        EXPECT_EQ(0u, CosLoadCardInfo(slot, &ci));
        return ci;
    }
};

// ---- OpenSSL helpers ----

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Turns the public half of a key record into an OpenSSL key, so the card's results are checked by
// an independent implementation. Whatever is not RSA is taken as SM2. An empty result means
// OpenSSL did not accept the values.
Pkey OsslKey(const BlkAsymKeyTag &k)
{
    // The builder keeps references to the numbers, strings and point bytes pushed into it until
    // OSSL_PARAM_BLD_to_param copies them. That is why n, e and point live outside the branches
    // and are released after the conversion.
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    Bytes point;
    if (k.m_u4AlgId == KO_ASYM_RSA) {
        n = BN_bin2bn(k.m_u1N, (int)k.m_u4ModLen, nullptr);
        e = BN_bin2bn(k.m_u1E, (int)k.m_u4ELen, nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    } else {
        // 04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes, X before Y.
        point.push_back(4);
        point.insert(point.end(), k.m_u1Sm2X, k.m_u1Sm2X + 32);
        point.insert(point.end(), k.m_u1Sm2Y, k.m_u1Sm2Y + 32);
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
    // Stays null when the context is missing or its initialisation fails, and the function then
    // returns an empty pointer.
    EVP_PKEY *pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(pkey);
}

// The buffer starts at the largest digest size OpenSSL has and is cut to what was written, for
// example from 64 to 32 bytes for SHA256 or SM3.
Bytes Digest(const char *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
    out.resize(n);
    return out;
}

// Takes the finished 32-byte digest, not the message. Setting SHA-256 on the context makes OpenSSL
// expect the DigestInfo wrapping inside the PKCS #1 block; it does not hash again. The result is
// compared with 1 because errors may come back as negative values.
bool RsaVerifySha256(EVP_PKEY *k, const Bytes &hash, const Bytes &sig)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// The card signs e as given: r || s checked as an SM2 signature of digest e.
bool Sm2VerifyDigest(EVP_PKEY *k, const Bytes &e, const Bytes &rs)
{
    // The two halves are read at fixed offsets 0 and 32, so any other length has to be turned away
    // before the reads below.
    if (rs.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the output, which therefore goes back through
    // OPENSSL_free. The DER form is needed because EVP_PKEY_verify does not take raw r || s.
    unsigned char *der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    // No digest or user id is set on the context, so the 32 bytes go in as e itself. Verifying
    // through a digest interface would mix in the id and the public key and would reject what the
    // card signs.
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_verify(c, der, (size_t)derLen, e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

// For SM2 the result is DER and has to go through Sm2Raw before the card can take it; an RSA
// result is sent as it is.
Bytes Encrypt(EVP_PKEY *k, const Bytes &msg, bool rsa) { return kotest::EvpEncrypt(k, msg, rsa); }

// OpenSSL's SM2 ciphertext is DER {x, y, C3, C2}; the card takes C1 || C3 || C2.
Bytes Sm2Raw(const Bytes &der)
{
    // The DER fields already stand in the order the card wants, so they are copied in turn and
    // only x and y change their length. The result is 64 + 32 + message bytes with no 04 in front:
    // a message of 640 bytes gives 736.
    size_t i = 0;
    // Reads a DER length and moves the position past it. Below 0x80 the byte is the length;
    // otherwise its low seven bits say how many big-endian length bytes follow, so 82 01 2C gives
    // 1 * 256 + 44 = 300.
    auto len = [&](size_t &at) {
        size_t n = der[at++];
        if (n & 0x80) {
            size_t k = n & 0x7F;
            n = 0;
            while (k--)
                n = n << 8 | der[at++];
        }
        return n;
    };
    Bytes out;
    // Index 0 holds the tag of the outer sequence. Its length is read just to step over it, which
    // leaves i at the tag of x.
    i = 1;
    len(i);
    for (int field = 0; field < 4; ++field) {
        ++i; // tag
        size_t n = len(i);
        Bytes v(der.begin() + (long)i, der.begin() + (long)(i + n));
        i += n;
        // x and y are DER integers, whose length varies: a set top bit adds a 00 in front (33
        // bytes) and leading zeros are dropped (31 bytes or fewer). Both are brought to exactly 32
        // bytes, or everything after them would shift. C3 and C2 are byte strings and stay as they
        // are.
        if (field < 2) {
            while (v.size() > 32 && v[0] == 0)
                v.erase(v.begin());
            v.insert(v.begin(), 32 - v.size(), 0);
        }
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Used with ECB ciphers, which need no IV, hence the null. Padding is switched off, so the input
// must be a whole number of cipher blocks and the output has the same length.
Bytes Cipher(const char *name, const Bytes &key, const Bytes &in)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n1, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
    out.resize((size_t)(n1 + n2));
    EVP_CIPHER_CTX_free(c);
    return out;
}

// Repeatable test data: seed 3 gives 3, 10, 17 and so on. As 7 is odd, 256 neighbouring bytes all
// differ, so lost or swapped bytes show up in a comparison.
Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(i * 7 + seed);
    return b;
}

// ---- Device and PIN commands ----

TEST_P(CosVendorSim, DeviceInformationAndSerial)
{
    // These settings come back in the checks below: eight chip bytes, a serial number of nine
    // characters and the word 0x0102.
    Start("chip-sn=0102030405060708 card-serial=SER-12345 ui-word=0102");
    BlkFatCardInfoTag *ci = Info();
    ASSERT_NE(nullptr, ci);
    EXPECT_EQ(517, ci->m_u2CosVersion);
    EXPECT_EQ(0x800, ci->m_u2MaxRead);
    EXPECT_EQ(0x800, ci->m_u2MaxWrite);
    EXPECT_EQ(5u, ci->m_u4Param12);
    EXPECT_EQ(1u, ci->m_u4Param11Bit0);
    EXPECT_EQ(1u, ci->m_u4Param2Read);
    EXPECT_EQ(1u, ci->m_u4Param2A);
    EXPECT_EQ(0x30000u, ci->m_u4Param2B);
    u8 info24[24];
    ASSERT_EQ(0u, CosGetCosInfo(slot, info24));
    // The 24 bytes are compared with the record from offset 12 on, which ties this check to the
    // layout of BlkFatCardInfoTag: a field added or moved before that point breaks it.
    EXPECT_EQ(0, memcmp(info24, reinterpret_cast<u8 *>(ci) + 12, 24));

    u16 vid = 0, pid = 0;
    ASSERT_EQ(0u, CosGetVidPid(slot, &vid, &pid));
    EXPECT_EQ(0x2F3C, vid);
    EXPECT_EQ(GetParam().pid, pid);
    u8 chip[8];
    // Four is too little for the eight chip bytes. The failing call writes the needed size into n,
    // and the next call passes that value straight back as its capacity.
    u32 n = 4;
    EXPECT_EQ(kTooSmall, CosGetChipSn(slot, chip, &n));
    EXPECT_EQ(8u, n);
    ASSERT_EQ(0u, CosGetChipSn(slot, chip, &n));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(chip, chip + 8));

    // Serial number: two calls, then from the record.
    n = 0;
    // A null buffer is a size question and succeeds, while a buffer that is too short gives an
    // error. Both report the nine bytes needed.
    ASSERT_EQ(0u, CosGetSerialNumber(slot, nullptr, &n));
    EXPECT_EQ(9u, n);
    u8 sn[64];
    n = 5;
    EXPECT_EQ(kTooSmall, CosGetSerialNumber(slot, sn, &n));
    EXPECT_EQ(9u, n);
    n = sizeof sn;
    ASSERT_EQ(0u, CosGetSerialNumber(slot, sn, &n));
    EXPECT_EQ("SER-12345", std::string((char *)sn, n));
    EXPECT_TRUE(Info()->m_u4Flags & KO_COS_INFO_SN);
    n = sizeof sn;
    ASSERT_EQ(0u, PlatformFatGetSn(slot, sn, &n));
    EXPECT_EQ("SER-12345", std::string((char *)sn, n));

    u32 word = 0;
    ASSERT_EQ(0u, CosGetUiConfig(slot, &word));
    EXPECT_EQ(0x0102u, word);

    // Starts at a value that is neither 0 nor 1, so the check shows that the call wrote it. A
    // missing tag is success with found at 0, not an error.
    u32 found = 9;
    u8 app[128];
    ASSERT_EQ(0u, CosGetAppData(slot, 0x868E, 128, &found, app));
    EXPECT_EQ(1u, found);
    ASSERT_EQ(0u, CosGetAppData(slot, 0x1234, 16, &found, app));
    EXPECT_EQ(0u, found);

    u16 pk[2] = {};
    u8 pk14[14];
    ASSERT_EQ(0u, CosGetProtectKeyInfo(slot, pk, pk14));
    EXPECT_EQ(1, pk[0]);
    EXPECT_EQ(0x10, pk[1]);
    u8 protectData[3] = {1, 2, 3};
    BlkCosDataTag d{3, protectData};
    BlkCosProtectKeyTag key{7, {}, {}};
    EXPECT_EQ(0u, CosUpdateProtectKey(slot, &d, &key));

    u8 atr[64];
    n = 2;
    // CosReset reports a short buffer with a different code from the kTooSmall of the calls above,
    // so a caller has to know both.
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL, CosReset(slot, atr, &n));
    n = sizeof atr;
    ASSERT_EQ(0u, CosReset(slot, atr, &n));
    // 3B is the first byte of an answer to reset in the direct convention of ISO 7816-3.
    EXPECT_EQ(0x3B, atr[0]);
}

TEST_P(CosVendorSim, CardParameterIsCachedAfterItIsSet)
{
    Start();
    // Filled with 0xFF so that the expected 0 must have been written by the call.
    u8 v = 0xFF;
    ASSERT_EQ(0u, CosGetParam(slot, &v));
    EXPECT_EQ(0, v);
    ASSERT_EQ(0u, CosSetParam(slot, 0x5A));
    ASSERT_TRUE(Cos("set param=11")); // the card changes; the cache answers
    ASSERT_EQ(0u, CosGetParam(slot, &v));
    EXPECT_EQ(0x5A, v);
    // Secured commands go through entry 1 of the hook table only.
    PlatformFatHooks empty{};
    // The size is filled in and the other members stay zero, so the table is accepted but has no
    // entry to send through. Both calls then fail with KO_R_COS_NO_HOOK rather than fall back to a
    // plain command.
    empty.m_u8Size = sizeof empty;
    CosSetFatHooks(&empty);
    EXPECT_EQ(KO_R_COS_NO_HOOK, CosSetParam(slot, 1));
    u8 sn[64];
    u32 n = sizeof sn;
    EXPECT_EQ(KO_R_COS_NO_HOOK, CosGetSerialNumber(slot, sn, &n));
}

TEST_P(CosVendorSim, PinInformationIncludingABlockedPin)
{
    Start();
    struct {
        const char *set;
        u8 type;
        u32 rc, remaining, maximum, flags;
    } cases[] = {
        {"pin ref=1 max=10 left=7 flags=1", 1, 0, 7, 10, 1},
        {"pin ref=3 max=6 left=6", 3, 0, 6, 6, 0},
        {"pin ref=4 max=15 left=2", 4, 0, 2, 15, 0},
        // Blocked: success, no tries left, the maximum as the caller had it.
        {"pin ref=1 left=0", 1, 0, 0, 99, 99},
    };
    // The rows run in order on one card. The last one changes just the tries left on reference 1,
    // whose maximum of 10 dates from the first row; the expected 99 shows that the call does not
    // write the maximum or the flags of a blocked PIN.
    for (auto &c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(Cos(c.set));
        u32 remaining = 99, maximum = 99, flags = 99;
        EXPECT_EQ(c.rc, CosGetPinInfo(slot, c.type, &remaining, &maximum, &flags));
        EXPECT_EQ(c.remaining, remaining);
        EXPECT_EQ(c.maximum, maximum);
        EXPECT_EQ(c.flags, flags);
    }
    // The short form reports the tries left as its return value. Reference 1 is still blocked by
    // the last row, hence 0.
    EXPECT_EQ(0u, CosGetPinInfoEx(slot, 1));
    u32 r = 0, m = 0;
    // Reference 9 is unknown to the card, and its status word 6A88 is passed on in the lower half
    // of the result. The flags pointer may be null.
    EXPECT_EQ(0xE0616A88u, CosGetPinInfo(slot, 9, &r, &m, nullptr));
}

TEST_P(CosVendorSim, CardOsVersionsChooseTheCommandForms)
{
    struct {
        u16 version;
        bool refreshReloads;
    } cases[] = {{511, false}, {516, false}, {517, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(Cos("set version=" + std::to_string(c.version)));
        // The first round connects. Later rounds keep the connection and drop the stored record
        // instead, because the version in it would otherwise hide the one just set on the card;
        // CosGetCosVersion then builds a new record.
        if (!started) {
            Start();
        } else {
            ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0));
            u16 v;
            ASSERT_EQ(0u, CosGetCosVersion(slot, 513, &v));
        }
        u16 v = 0;
        ASSERT_EQ(0u, CosGetCosVersion(slot, 513, &v));
        EXPECT_EQ(c.version, v);
        // The card answers only the form its version calls for.
        ASSERT_NE(nullptr, Info());
        u16 vid, pid;
        ASSERT_EQ(0u, CosGetVidPid(slot, &vid, &pid));
        u32 rem = 0, max = 0;
        ASSERT_EQ(0u, CosGetPinInfo(slot, 1, &rem, &max, nullptr));
        EXPECT_EQ(10u, max);
        ASSERT_EQ(0u, CosRefreshCardInfo(slot));
        EXPECT_EQ(c.refreshReloads, !(Info()->m_u4Flags & KO_COS_INFO_PARAMS) || c.refreshReloads);
    }
    // The long chip form refused: once more 8 bytes shorter.
    ASSERT_TRUE(Cos("set chip-long=refuse"));
    // While this flag is set the record answers for the chip data. Clearing it makes CosGetVidPid
    // ask the card again and so meet the refusal.
    Info()->m_u4Flags &= ~KO_COS_INFO_CHIP;
    u16 vid = 0, pid = 0;
    EXPECT_EQ(0u, CosGetVidPid(slot, &vid, &pid));
    EXPECT_EQ(0x2F3C, vid);
}

TEST_P(CosVendorSim, LanguageAndCharacterSet)
{
    // The lists differ on purpose: value 1 is a valid language but not a valid character set, so
    // the card turns it down below with 6A80.
    Start("langs=0,1,2 charsets=0,2");
    ASSERT_EQ(0u, CosSetLangId(slot, 2));
    ASSERT_EQ(0u, CosSetCharSet(slot, 2));
    u32 lang = 9, cs = 9;
    ASSERT_EQ(0u, CosGetLangId(slot, &lang));
    ASSERT_EQ(0u, CosGetCharSet(slot, &cs));
    EXPECT_EQ(2u, lang);
    EXPECT_EQ(2u, cs);
    EXPECT_EQ(0xE0616A80u, CosSetCharSet(slot, 1));
    u32 list[8], count = 0;
    ASSERT_EQ(0u, CosGetLangIdList(slot, nullptr, &count));
    EXPECT_EQ(3u, count);
    // The count goes in as the room in entries, not bytes, and comes back as the number there are.
    // Room for two of three languages is an error that still reports 3.
    count = 2;
    EXPECT_EQ(kTooSmall, CosGetLangIdList(slot, list, &count));
    EXPECT_EQ(3u, count);
    count = 8;
    ASSERT_EQ(0u, CosGetCharSetList(slot, list, &count));
    EXPECT_EQ((std::vector<u32>{0, 2}), std::vector<u32>(list, list + count));
}

TEST_P(CosVendorSim, MakerKeyCommandsNeedTheDeploymentValues)
{
    Start();
    // Without maker values the call ends with KO_R_NOT_FOUND. This holds in any test order because
    // TearDown takes the values back.
    EXPECT_EQ(KO_R_NOT_FOUND, CosExternalAuthDefault(slot));
    // The simulated card's settings stand for a deployment's values.
    const u8 authKey[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                            0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
    const u8 kwConst[9] = {'S', 'i', 'm', 'K', 'e', 'y', 'K', 'W', '1'};
    CosSetMakerValues(authKey, kwConst);
    EXPECT_EQ(0u, CosExternalAuthDefault(slot));
    const u8 attr[3] = {1, 2, 3};
    const u8 key16[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0u, CosWriteKey(slot, 0, 0, attr, 3, key16, 16));
    EXPECT_EQ(0u, CosWriteKey(slot, 2, 1, attr, 3, key16, 16));
    // Asks the simulated card for the key under the id and type of the second write. A position of
    // 0 means that the answer starts with "ok ", so the card did store it.
    EXPECT_EQ(0u, CosAnswer("written-key id=02 type=01").find("ok "));
    // Now the card expects another key than the layer holds. Its status 6300 is handed on, in
    // contrast to the KO_R_NOT_FOUND for values that were not set.
    ASSERT_TRUE(Cos("set auth-key=00000000000000000000000000000000"));
    EXPECT_EQ(0xE0616300u, CosExternalAuthDefault(slot));
}

// ---- Files ----

TEST_P(CosVendorSim, FilesAreReadAndWrittenInPiecesTheCardTakes)
{
    // The limits are uneven so that the pieces do not line up: 5000 bytes need at least eight
    // writes of up to 700 bytes and at least three reads of up to 2048.
    Start("max-read=2048 max-write=700");
    ASSERT_EQ(0u, CosCreateFile(slot, 0x4001, 0, 6000, 0, 0, 0));
    ASSERT_EQ(0u, CosSelectFile(slot, 0x4001));
    Bytes data = Pattern(5000, 3);
    // The data covers offsets 100 to 5099 of the 6000, so an error in adding the start offset to
    // the piece offsets would show.
    ASSERT_EQ(0u, CosUpdateBinary(slot, data.data(), 100, (u32)data.size()));
    Bytes back(5000);
    ASSERT_EQ(0u, CosReadBinary(slot, 100, 5000, back.data()));
    EXPECT_EQ(data, back);
    EXPECT_EQ(0u, CosReadBinary(slot, 0, 0, nullptr));
    // An offset has 16 bits in the command, so 0x10000 cannot be expressed. The layer refuses it
    // with its own code, as it does a read of 0x10000 bytes.
    EXPECT_EQ(KO_R_COS_BAD_ARG, CosUpdateBinary(slot, data.data(), 0x10000, 1));
    EXPECT_EQ(KO_R_COS_BAD_ARG, CosReadBinary(slot, 0, 0x10000, back.data()));
    // 5900 + 200 goes past the 6000 bytes of the file. Both values are valid for the layer, so the
    // refusal, 6B00, comes from the card.
    EXPECT_EQ(0xE0616B00u, CosReadBinary(slot, 5900, 200, back.data()));
    EXPECT_EQ(0u, CosActivateFile(slot, 0x4001));
    // After this command the file can no longer be selected: the next line gets 6A82, file not
    // found.
    EXPECT_EQ(0u, CosCommand0EById(slot, 0x4001));
    EXPECT_EQ(0xE0616A82u, CosSelectFile(slot, 0x4001));
    u8 a[2] = {1, 2}, b[3] = {3, 4, 5};
    EXPECT_EQ(0u, CosInstruction30(slot, 0x1234, a, 2, b, 3));
    EXPECT_EQ(0u, CosCommand0E(slot));
    EXPECT_EQ(0u, CosCreatePse(slot));
    EXPECT_EQ(0u, CosInitRecordFile(slot));
}

// The offsets (P1 P2) of the commands the card saw since the last look whose
// trace entry starts with head ("sm:" for a protected command).
std::vector<u32> Offsets(const std::string &trace, const std::string &head)
{
    std::vector<u32> at;
    // The reply opens with a status word, so the text is cut at the first space and the rest is
    // split at the commas.
    std::stringstream in(trace.substr(trace.find(' ') == std::string::npos ? 0 : trace.find(' ')));
    std::string item;
    while (std::getline(in, item, ',')) {
        while (!item.empty() && item.front() == ' ')
            item.erase(item.begin());
        // An entry must be the head plus exactly four hex digits, so "80D6" followed by "0C6F"
        // gives 0x0C6F. A protected entry starts with "sm:" and so does not match the plain head.
        if (item.size() == head.size() + 4 && item.rfind(head, 0) == 0)
            at.push_back((u32)strtoul(item.c_str() + head.size(), nullptr, 16));
    }
    return at;
}

// Upper case, since the result is compared as text with the card's answer to the read command.
std::string Hex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (u8 v : b) {
        s.push_back(d[v >> 4]);
        s.push_back(d[v & 15]);
    }
    return s;
}

// A card that takes 8 KiB per command, more than one exchange carries (a
// CCID message holds an APDU of 3,190 bytes, a protected one less): a file
// is written plainly and under secure messaging (as key files are), and read
// back, each in the fewest commands the road allows, every one but the last
// as long as one exchange carries.
TEST_P(CosVendorSim, CardMaximumsBeyondWhatOneExchangeCarries)
{
    const u32 cardMax = 8192;
    Start("max-read=8192 max-write=8192");
    ASSERT_EQ(cardMax, Info()->m_u2MaxWrite);
    ASSERT_EQ(0u, CosCreateFile(slot, 0x4002, 0, 9000, 0, 0, 0));
    ASSERT_EQ(0u, CosSelectFile(slot, 0x4002));
    const std::string trace = "trace serial=" + std::string(kSerial);
    // Reading the trace also empties it. This first look throws away the commands sent so far, so
    // that the first count below covers nothing but the writes.
    ctl().Command(trace);
    struct WayCase {
        const char *name;
        u32 encType;
        const char *head; // the write command as the card's trace shows it
    } ways[] = {{"plain", KO_ENC_PLAIN, "80D6"}, {"secure", KO_ENC_SM_SM2, "sm:80D6"}};
    u8 seed = 1;
    for (const WayCase &w : ways) {
        u32 maxApdu = 0, maxAnswer = 0;
        ASSERT_EQ(0u, DrvGetApduLimits(slot, w.encType, &maxApdu, &maxAnswer));
        // 80 D6 offset, 00 and a two-byte Lc ahead of the data.
        const u32 piece = std::min(cardMax, maxApdu - 7);
        // The 7 is 80 D6, two offset bytes, 00 and two length bytes. With an APDU limit of 3190 a
        // piece is min(8192, 3183) = 3183, so 4000 bytes take two commands and 8192 take three, at
        // offsets 0, 3183 and 6366.
        for (u32 n : {4000u, cardMax}) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(n));
            // The seed changes with each write, so data left in the file by an earlier round
            // cannot pass for the new data.
            const Bytes data = Pattern(n, seed++);
            ko::cosv::DriverLink l(slot);
            const ko::cosv::Way way =
                w.encType == KO_ENC_PLAIN ? ko::cosv::Way::kPlain : ko::cosv::Way::kSecure;
            ASSERT_EQ(0u, ko::cosv::UpdateBinary(l, way, data.data(), 0, n));
            // Looks at the file through the control channel, so a write is judged without relying
            // on the layer's own read.
            EXPECT_EQ("ok " + Hex(data), CosAnswer("read fid=4002 length=" + std::to_string(n)));
            const std::vector<u32> writes = Offsets(ctl().Command(trace), w.head);
            // The division rounds up. If the layer cut the pieces smaller than the road allows,
            // the data would still be right but this count would not.
            ASSERT_EQ((n + piece - 1) / piece, writes.size());
            for (size_t i = 0; i < writes.size(); ++i)
                EXPECT_EQ(i * piece, writes[i]) << i;

            Bytes back(n);
            ASSERT_EQ(0u, CosReadBinary(slot, 0, n, back.data()));
            EXPECT_EQ(data, back);
            // The read is sent plainly whichever way the data was written, so the limits are asked
            // for again for plain commands. This overwrites maxApdu, but piece has already been
            // worked out from the old value.
            ASSERT_EQ(0u, DrvGetApduLimits(slot, KO_ENC_PLAIN, &maxApdu, &maxAnswer));
            const u32 readPiece = std::min(cardMax, maxAnswer);
            const std::vector<u32> reads = Offsets(ctl().Command(trace), "80B0");
            ASSERT_EQ((n + readPiece - 1) / readPiece, reads.size());
            for (size_t i = 0; i < reads.size(); ++i)
                EXPECT_EQ(i * readPiece, reads[i]) << i;
        }
    }
}

// ---- Keys, signing and decryption ----

struct GenCase {
    // One kind of key pair with the files it goes into. The selector tells CosReadPubKey what to
    // read: the modulus length in bytes for RSA (1024 / 8 = 128, 2048 / 8 = 256) and 32 for SM2.
    const char *name;
    u8 code;
    u16 priv, pub;
    u32 selector;
};

TEST_P(CosVendorSim, GeneratedKeysSignAndDecryptAsOpenSslChecks)
{
    Start();
    Login();
    const GenCase cases[] = {{"rsa1024", 0x10, 0x9000, 0x8000, 128},
                             {"rsa2048", 0x30, 0x9001, 0x8001, 256},
                             {"sm2", 0x01, 0x9002, 0x8002, 32}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlkAsymKeyTag gen{};
        ASSERT_EQ(0u, CosGenKeyPair(slot, c.priv, c.pub, c.code, 0, &gen));
        BlkAsymKeyTag pub{};
        // CosReadPubKey takes no file id and reads the file selected last, so this selection has
        // to come directly before it.
        ASSERT_EQ(0u, CosSelectFile(slot, c.pub));
        ASSERT_EQ(0u, CosReadPubKey(slot, c.selector, &pub));
        ASSERT_EQ(gen.m_u4AlgId, pub.m_u4AlgId);
        ASSERT_EQ(gen.m_u4ModLen, pub.m_u4ModLen);
        // Compares the first 1036 bytes of the two records, a length that depends on the layout of
        // BlkAsymKeyTag and must change with it.
        EXPECT_EQ(0, memcmp(&gen, &pub, 8 + 4 + 512 + 512));
        // The public file comes first here, while CosGenKeyPair takes the private file first.
        EXPECT_EQ(0u, CosCheckKeyPair(slot, c.pub, c.priv));
        Pkey k = OsslKey(pub);
        ASSERT_TRUE(k);
        const bool rsa = pub.m_u4AlgId == KO_ASYM_RSA;
        // Both digests have 32 bytes. The algorithm passed to CosSign must match the key: 1 goes
        // with RSA and SHA256, 6 with SM2 and SM3.
        Bytes hash = Digest(rsa ? "SHA256" : "SM3", Pattern(100, c.code));
        u8 sig[512];
        u32 n = 0;
        ASSERT_EQ(0u,
                  CosSign(slot, c.priv, rsa ? 1 : 6, hash.data(), (u8)hash.size(), nullptr, &n));
        // The 512 is an upper bound and not the length to come: an RSA 1024 signature has 128
        // bytes and an SM2 one 64.
        EXPECT_EQ(512u, n); // a size query does not sign
        n = 10;
        EXPECT_EQ(kTooSmall,
                  CosSign(slot, c.priv, rsa ? 1 : 6, hash.data(), (u8)hash.size(), sig, &n));
        n = sizeof sig;
        ASSERT_EQ(0u, CosSign(slot, c.priv, rsa ? 1 : 6, hash.data(), (u8)hash.size(), sig, &n));
        Bytes s(sig, sig + n);
        EXPECT_TRUE(rsa ? RsaVerifySha256(k.get(), hash, s) : Sm2VerifyDigest(k.get(), hash, s));

        // An RSA message has to fit into one modulus with its padding, 128 bytes for the smallest
        // key here. SM2 has no such limit, so a longer message is used.
        Bytes msg = Pattern(rsa ? 40 : 300, 9);
        Bytes ct = Encrypt(k.get(), msg, rsa);
        ASSERT_FALSE(ct.empty());
        Bytes plain(1024);
        n = (u32)plain.size();
        if (rsa) {
            ASSERT_EQ(0u, CosDecrypt(slot, c.priv, ct.data(), (u32)ct.size(), plain.data(), &n));
        } else {
            Bytes raw = Sm2Raw(ct);
            BlkCosSm2DecStateTag st{};
            u32 need = 0;
            ASSERT_EQ(0u, CosAsymDecrypt(slot, c.priv, 1, &st, raw.data(), (u32)raw.size(), nullptr,
                                         &need));
            // C1 takes 64 bytes and C3 32, so the plain text is 96 bytes shorter than the input:
            // 396 - 96 = 300. The size question leaves the state as it was, and the same state
            // serves the real call.
            EXPECT_EQ(raw.size() - 96, need);
            ASSERT_EQ(0u, CosAsymDecrypt(slot, c.priv, 1, &st, raw.data(), (u32)raw.size(),
                                         plain.data(), &n));
        }
        plain.resize(n);
        EXPECT_EQ(msg, plain);
    }
    // A private key file cannot be read.
    Bytes out(16);
    ASSERT_EQ(0u, CosSelectFile(slot, 0x9000));
    // The refusal, 6982, comes although the test has logged in, so a login does not open the
    // private file for reading.
    EXPECT_EQ(0xE0616982u, CosReadBinary(slot, 0, 16, out.data()));
}

TEST_P(CosVendorSim, Sm2DecryptionInPiecesAsDataArrives)
{
    Start("max-write=256");
    Login();
    BlkAsymKeyTag pub{};
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9003, 0x8003, 0x01, 0, &pub));
    Pkey k = OsslKey(pub);
    // 96 + 640 bytes: a first part, a middle one, and the final one.
    Bytes msg = Pattern(640, 1);
    Bytes raw = Sm2Raw(Encrypt(k.get(), msg, false));
    ASSERT_EQ(736u, raw.size());
    BlkCosSm2DecStateTag st{};
    Bytes plain;
    // Each call but the last holds back 32 bytes; the parts in between are whole
    // 64-byte blocks.
    const u32 cuts[] = {96 + 32 + 256, 256, 96};
    // The cuts add up: 384 + 256 + 96 = 736. Of the first 384 bytes 96 are C1 and C3 and 32 are
    // held back, which leaves 256 to decrypt; the second call again yields 256, and the last one
    // 32 + 96 = 128, together 640.
    const u8 *p = raw.data();
    for (size_t i = 0; i < 3; ++i) {
        u8 out[1024];
        u32 n = sizeof out;
        // The third argument is 1 for the last call alone. The state in st carries the held bytes
        // from call to call, so one ciphertext must keep the same st throughout.
        ASSERT_EQ(0u, CosAsymDecrypt(slot, 0x9003, i == 2, &st, p, cuts[i], out, &n)) << i;
        plain.insert(plain.end(), out, out + n);
        p += cuts[i];
    }
    EXPECT_EQ(msg, plain);
    // The final call resets the state, so it can serve for another ciphertext.
    EXPECT_EQ(0u, st.m_u4Started);
    // Part rules checked before anything is sent.
    u8 out[64];
    u32 n = sizeof out;
    EXPECT_EQ(KO_R_COS_NO_LAYOUT, CosDecryptPart(slot, 0x9003, 0, raw.data(), 100, out, &n));
    EXPECT_EQ(KO_R_COS_BAD_ARG, CosDecryptPart(slot, 0x9003, 4, raw.data(), 64, out, &n));
}

// A whole ciphertext in one final call, of any length: in one command while
// it fits one, streamed in parts beyond (the card's answer to one command
// must fit one answer). Parts of the default size and small ones.
TEST_P(CosVendorSim, Sm2DecryptionOfAnyLengthInOneCall)
{
    Start();
    Login();
    BlkAsymKeyTag pub{};
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9003, 0x8003, 0x01, 0, &pub));
    Pkey k = OsslKey(pub);
    for (const char *parts : {"max-write=2048", "max-write=256"}) {
        SCOPED_TRACE(parts);
        ASSERT_TRUE(Cos(std::string("set ") + parts));
        // Setting the card does not touch the record the layer has already loaded. It is dropped
        // here, or the second round would still cut its parts by the old maximum.
        ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0)); // read again
        u16 v = 0;
        ASSERT_EQ(0u, CosGetCosVersion(slot, 513, &v));
        // The sizes sit on the edges of the two settings once the 96 bytes of C1 and C3 are added:
        // 160 gives 256 and 161 gives 257, 1952 gives 2048 and 1953 gives 2049.
        for (u32 size : {1u, 160u, 161u, 1952u, 1953u, 4200u, 16384u, 65536u}) {
            SCOPED_TRACE(size);
            const Bytes msg = Pattern(size, static_cast<u8>(size));
            const Bytes raw = Sm2Raw(Encrypt(k.get(), msg, false));
            BlkCosSm2DecStateTag st{};
            u32 n = 0;
            ASSERT_EQ(
                0u, CosAsymDecrypt(slot, 0x9003, 1, &st, raw.data(), (u32)raw.size(), nullptr, &n));
            ASSERT_EQ(size, n);
            // The buffer has exactly the size that was reported, so an answer that was too low
            // would make the next call fail.
            Bytes plain(n);
            ASSERT_EQ(0u, CosAsymDecrypt(slot, 0x9003, 1, &st, raw.data(), (u32)raw.size(),
                                         plain.data(), &n));
            plain.resize(n);
            EXPECT_EQ(msg, plain);
            EXPECT_EQ(0u, st.m_u4Started);
        }
    }
}

// An enveloped pair: the card stores it in the files given and the layer
// hands back the public key it answers.
TEST_P(CosVendorSim, EnvelopeImportAnswersThePublicKey)
{
    Start();
    Login();
    BlkAsymKeyTag wrapPub{}, carried{};
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9004, 0x8004, 0x10, 0, &wrapPub));
    // With 0 for both files the pair is not put into files of this test, and its private value
    // comes back in the record. That lets the host wrap a key whose two halves it knows.
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0, 0, 0x01, 0, &carried));
    Pkey wrap = OsslKey(wrapPub);
    const Bytes sym = Pattern(16, 0x33);
    const Bytes wrapped = Encrypt(wrap.get(), sym, true);
    // The private value of 32 bytes is two SM4 blocks, so it needs no padding. Its key, sym,
    // travels beside it, encrypted for the RSA key in file 0x9004.
    const Bytes enc = Cipher("SM4-ECB", sym, Bytes(carried.m_u1Sm2D, carried.m_u1Sm2D + 32));
    const BlkCosEnvelopeTag env{8,          0x80,           wrapped.data(), (u32)wrapped.size(),
                                enc.data(), (u32)enc.size()};
    BlkAsymKeyTag answered{};
    // The first file holds the key that unwraps, then come the public and the private target. That
    // is the reverse of the order in CosGenKeyPair.
    ASSERT_EQ(0u, CosImportEnvKeyPair(slot, 0x9004, 0x8005, 0x9005, &env, nullptr, &answered));
    EXPECT_EQ(answered.m_u4AlgId, (u32)KO_ASYM_SM2);
    EXPECT_EQ(Bytes(answered.m_u1Sm2X, answered.m_u1Sm2X + 32),
              Bytes(carried.m_u1Sm2X, carried.m_u1Sm2X + 32));
    // The private key sits in the private file: it signs for the carried key.
    Pkey k = OsslKey(carried);
    // The check uses the public key known before the import, so a card that stored another private
    // key would fail it even if it answered the right public one.
    const Bytes e = Digest("SM3", Pattern(20, 1));
    u8 sig[128];
    u32 n = sizeof sig;
    ASSERT_EQ(0u, CosSign(slot, 0x9005, 6, e.data(), (u8)e.size(), sig, &n));
    EXPECT_TRUE(Sm2VerifyDigest(k.get(), e, Bytes(sig, sig + n)));
}

// A started decryption ends with a final call of any size: the size answer
// is exact and a buffer of that size takes the whole rest. Parts of the
// default size, and small ones that split the rest.
class CosVendorSimFinal : public CosVendorSim {
protected:
    // Shared body of the two tests below; the caller must have run Start with the part size it
    // wants. One key pair serves all the rounds, and each round has its own message and state.
    void EveryFinalSize()
    {
        Login();
        BlkAsymKeyTag pub{};
        ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9003, 0x8003, 0x01, 0, &pub));
        Pkey k = OsslKey(pub);
        for (u32 fin = 0; fin <= 200; ++fin) {
            SCOPED_TRACE(fin);
            // A first call of C1, C3, one block and 32 held bytes; then fin bytes.
            Bytes msg = Pattern(96 + fin, static_cast<u8>(fin));
            // The first call takes 192 bytes: 96 of C1 and C3, a 64-byte block and 32 held back.
            // For fin = 10 the message has 106 bytes, of which 64 come out at once and 10 + 32 =
            // 42 at the end.
            Bytes raw = Sm2Raw(Encrypt(k.get(), msg, false));
            ASSERT_EQ(192u + fin, raw.size());
            BlkCosSm2DecStateTag st{};
            u8 out[512];
            u32 n = sizeof out;
            ASSERT_EQ(0u, CosAsymDecrypt(slot, 0x9003, 0, &st, raw.data(), 192, out, &n));
            Bytes plain(out, out + n);
            u32 need = 0;
            // This size question comes in the middle of a started decryption and must count the
            // held bytes without using them up. With fin = 0 no input is left, yet 32 bytes are
            // still owed.
            ASSERT_EQ(0u,
                      CosAsymDecrypt(slot, 0x9003, 1, &st, raw.data() + 192, fin, nullptr, &need));
            ASSERT_EQ(fin + 32, need);
            // Offers exactly the reported size, although out is larger, so a call that asks for
            // more room than it announced is caught.
            n = need;
            ASSERT_EQ(0u, CosAsymDecrypt(slot, 0x9003, 1, &st, raw.data() + 192, fin, out, &n));
            plain.insert(plain.end(), out, out + n);
            ASSERT_EQ(msg, plain);
        }
    }
};

TEST_P(CosVendorSimFinal, DefaultParts)
{
    Start();
    EveryFinalSize();
}

TEST_P(CosVendorSimFinal, SmallParts)
{
    Start("max-write=256");
    EveryFinalSize();
}

// What the user does at the key and what the host gets for it. The action is sent as a control
// command, so it must be spelled as the simulator expects.
struct ButtonCase {
    const char *name;
    const char *action; // press, refuse, expire
    u32 waitResult;
};

TEST_P(CosVendorSim, SigningWaitsForTheButton)
{
    Start();
    Login();
    BlkAsymKeyTag pub{};
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9004, 0x8004, 0x01, 0, &pub));
    Pkey k = OsslKey(pub);
    // In this mode CosSign itself waits for the button, so the decision has to come from a second
    // thread.
    ASSERT_TRUE(Cos("confirm sign=busy"));
    const ButtonCase cases[] = {{"pressed", "press", 0},
                                {"refused", "refuse", 0xE0616FF8u},
                                {"expired", "expire", 0xE0616FF9u}};
    Bytes hash = Digest("SM3", Pattern(50, 4));
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The button is decided once the key owes the signature, while the
        // host polls for it.
        std::atomic<bool> decided{false};
        // Waits up to 60000 rounds of at least 1 ms for the key to owe a signature, then acts in
        // any case so that the signing call is not left hanging. The flag is set before the
        // command: the other way round, CosSign could return while it was still false.
        std::thread button([&] {
            for (int i = 0; i < 60000 && ctl().StatusValue(kSerial, "owed") != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            decided = true;
            ctl().Command(std::string(c.action) + " serial=" + kSerial);
        });
        u8 sig[128];
        u32 n = sizeof sig;
        u32 r = CosSign(slot, 0x9004, 6, hash.data(), 32, sig, &n);
        // Has to be read before the join. Afterwards the thread has run to its end and the flag
        // would be true even if CosSign had returned too early.
        const bool waited = decided.load();
        button.join();
        EXPECT_TRUE(waited) << "the signature returned before the button was decided";
        EXPECT_EQ(c.waitResult, r);
        if (r == 0) {
            EXPECT_TRUE(Sm2VerifyDigest(k.get(), hash, Bytes(sig, sig + n)));
        }
    }
    // The key first says "confirm on the key" (90 93) and owes the signature:
    // the wait sent through the secure entry hands back its outcome.
    ASSERT_TRUE(Cos("confirm sign=9093"));
    // Here CosSign returns at once with 9093, so the button can be worked from this thread before
    // the wait is sent.
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("interim, ") + c.name);
        u8 sig[128];
        u32 n = sizeof sig;
        ASSERT_EQ(0xE0619093u, CosSign(slot, 0x9004, 6, hash.data(), 32, sig, &n));
        ASSERT_TRUE(ctl().Command(std::string(c.action) + " serial=" + kSerial).rfind("ok", 0) ==
                    0);
        // The wait pseudo-command has eight bytes: four FF, then the time limit in milliseconds as
        // a 32-bit number in the host's own byte order.
        u8 wait[8] = {0xFF, 0xFF, 0xFF, 0xFF};
        const u32 ms = 5000;
        memcpy(wait + 4, &ms, 4);
        // The signing call used n as well, so the capacity is set again before each use.
        n = sizeof sig;
        const u32 r = CosGetFatHooks()->m_pfnSendSecureApdu(slot, wait, 8, sig, &n);
        EXPECT_EQ(c.waitResult, r);
        if (r == 0)
            EXPECT_TRUE(Sm2VerifyDigest(k.get(), hash, Bytes(sig, sig + n)));
        else
            EXPECT_EQ(0u, n);
    }
    ASSERT_TRUE(Cos("confirm sign=none"));
    // The display form: the key first says "confirm on the key" (90 8C); the
    // FAT model then polls with the wait pseudo-command through entry 1,
    // which ends at its own limit when nobody presses.
    const std::string text = "Pay 100.00 to ACME";
    u8 sig[128];
    u32 n = sizeof sig;
    // Unlike CosSign in busy mode, this call does not wait: 908C means that the text has been
    // handed over and the decision is still open.
    ASSERT_EQ(0xE061908Cu, CosSignEx(slot, 0x9004, 6, 1, hash.data(), 32, -1, 0,
                                     (const u8 *)text.data(), (u16)text.size(), sig, &n));
    u8 wait[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A short limit of 300 ms. The bound of 3 seconds below leaves room for a slow machine and
    // still shows that the limit in the command was used and not a longer one.
    u32 ms = 300;
    memcpy(wait + 4, &ms, 4);
    n = sizeof sig;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KO_R_CARD_BUSY_TIMEOUT,
              CosGetFatHooks()->m_pfnSendSecureApdu(slot, wait, 8, sig, &n));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Nobody pressed, so the request is still open; it is withdrawn before the next one is made.
    // The second CosSignEx is cancelled for the same reason.
    EXPECT_EQ(0u, CosCancelSign(slot));
    EXPECT_EQ(0u, CosSignControl(slot, 300));
    n = sizeof sig;
    EXPECT_EQ(0xE061908Cu,
              CosSignEx(slot, 0x9004, 6, 1, hash.data(), 32, 5, 1, (const u8 *)"x", 1, sig, &n));
    EXPECT_EQ(0u, CosCancelSign(slot));

    // A signature kept by the card for the fetch command.
    ASSERT_TRUE(Cos("set sign-empty=1"));
    ASSERT_TRUE(Cos("confirm sign=none"));
    n = sizeof sig;
    // Success with a length of 0 means that the signature is still on the card. A caller has to
    // look at n as well as the return code and then call CosGetSignature.
    ASSERT_EQ(0u, CosSign(slot, 0x9004, 6, hash.data(), 32, sig, &n));
    EXPECT_EQ(0u, n);
    n = sizeof sig;
    ASSERT_EQ(0u, CosGetSignature(slot, sig, &n));
    EXPECT_TRUE(Sm2VerifyDigest(k.get(), hash, Bytes(sig, sig + n)));
}

// ---- Hash and cipher streams ----

TEST_P(CosVendorSim, CardHashesAndCiphersEqualOpenSsl)
{
    Start("max-write=1000");
    struct {
        const char *md;
        u8 code;
    } hashes[] = {{"SHA1", 0xC1}, {"SHA256", 0xC2}, {"SM3", 0xC5}};
    Bytes data = Pattern(2500, 5); // three pieces
    for (auto &h : hashes) {
        SCOPED_TRACE(h.md);
        ASSERT_EQ(0u, CosHashInit(slot, h.code, nullptr, 0));
        u8 out[64];
        u32 n = sizeof out;
        // The cut at 1200 bytes is not a block boundary (18 * 64 + 48), so the 48 bytes left over
        // must be carried into the final call for the digest to match.
        ASSERT_EQ(0u, CosHashUpdate(slot, h.code, data.data(), 1200, out, &n));
        n = sizeof out;
        ASSERT_EQ(0u, CosHashFinal(slot, h.code, data.data() + 1200, 1300, out, &n));
        EXPECT_EQ(Digest(h.md, data), Bytes(out, out + n));
    }
    struct {
        const char *cipher;
        u8 code;
        size_t keyLen;
    } ciphers[] = {{"SM4-ECB", 8, 16}, {"AES-128-ECB", 5, 16}, {"DES-EDE-ECB", 0, 16}};
    Bytes plain = Pattern(32 + 2400, 2); // the final call in three pieces
    // The plain text has 2432 bytes, a multiple of both the 16-byte and the 8-byte blocks used
    // here, so neither side needs padding. Output of the update call and of the final call is
    // joined before the comparison.
    for (auto &c : ciphers) {
        SCOPED_TRACE(c.cipher);
        Bytes key = Pattern(c.keyLen, 11);
        ASSERT_EQ(0u, CosSymmInit(slot, c.code, 0, key.data(), (u32)key.size(), 0, nullptr, 0));
        u8 out[2600];
        u32 n = sizeof out;
        ASSERT_EQ(0u, CosSymmUpdate(slot, c.code, plain.data(), 32, out, &n));
        Bytes got(out, out + n);
        n = sizeof out;
        ASSERT_EQ(0u, CosSymmFinal(slot, c.code, plain.data() + 32, 2400, out, &n));
        got.insert(got.end(), out, out + n);
        EXPECT_EQ(Cipher(c.cipher, key, plain), got);
    }
}

// ---- SM2 key agreement and the device signature ----

TEST_P(CosVendorSim, Sm2AgreementAndDeviceSignature)
{
    Start();
    Login();
    BlkAsymKeyTag mine{};
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9005, 0x8005, 0x01, 0, &mine));
    const u8 idA[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                        '1', '2', '3', '4', '5', '6', '7', '8'};
    BlkAsymKeyTag tempA{};
    // Leaves the first half of the agreement on the card: CosSm2KeyAgreeGenKey below is given no
    // private file and builds on this call, so the order of the two matters.
    ASSERT_EQ(0u, CosSm2KeyAgreeGenData(slot, 0x9005, 8, idA, 16, &tempA));
    EXPECT_EQ((u32)KO_ASYM_SM2, tempA.m_u4AlgId);
    // OpenSSL refuses coordinates that are not on the curve, and OsslKey then returns an empty
    // pointer.
    EXPECT_TRUE(OsslKey(tempA)); // a point of the curve
    // The peer: another static key and temporary key of the card itself.
    BlkAsymKeyTag peer{}, peerTemp{};
    // The static key goes into files because the other side of the agreement names file 0x9006
    // later. The temporary key is needed just as a record.
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9006, 0x8006, 0x01, 0, &peer));
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0, 0, 0x01, 0, &peerTemp));
    EXPECT_EQ(0u, CosSm2KeyAgreeGenKey(slot, idA, 16, &peer, &peerTemp));
    BlkAsymKeyTag tempB{};
    // The same card now plays the other party in a single call: its own key is in 0x9006, and the
    // first party's static and temporary public keys are passed in.
    EXPECT_EQ(
        0u, CosSm2KeyAgreeGenDataAndKey(slot, 0x9006, 8, idA, 16, idA, 16, &mine, &tempA, &tempB));
    EXPECT_TRUE(OsslKey(tempB));

    u8 c0[512], c1[64], c2[600];
    // The lengths go in as the room in each buffer and come back as the bytes written, so the
    // struct must be filled again before another call.
    BlkCosDevSignAnsTag ans = {c0, sizeof c0, c1, sizeof c1, c2, sizeof c2};
    const u8 d1[5] = {1, 2, 3, 4, 5}, d2[4] = {9, 9, 9, 9};
    BlkCosDevSignReqTag req = {0x0001, 0, 6, 0, 0x9005, d1, 5, d2, 4};
    ASSERT_EQ(0u, CosGetDevSignature(slot, &req, &ans));
    // The card hashes d1 with SM3 itself and signs the result, which is why the digest is worked
    // out here and not passed in. d2 comes back unchanged in c1, and c2 holds the public key of
    // the signing key.
    EXPECT_TRUE(Sm2VerifyDigest(OsslKey(mine).get(), Digest("SM3", Bytes(d1, d1 + 5)),
                                Bytes(c0, c0 + ans.m_u2C0Len)));
    EXPECT_EQ((Bytes{9, 9, 9, 9}), Bytes(c1, c1 + ans.m_u2C1Len));
    BlkAsymKeyTag devKey{};
    ASSERT_EQ(0u, CosParsePubKey(c2, ans.m_u2C2Len, &devKey));
    EXPECT_EQ(0, memcmp(devKey.m_u1Sm2X, mine.m_u1Sm2X, 32));
    BlkCosDevSignAnsTag small = {c0, 10, c1, sizeof c1, c2, sizeof c2};
    EXPECT_EQ(kTooSmall, CosGetDevSignature(slot, &req, &small));
}

// ---- Malformed answers injected by the card ----

// Either the layer's code or, when the transport cannot carry the answer at
// all, the driver's.
const u32 kAnyError = 1;

// One broken answer: the fault given to the card, the name that picks the branch in the loop
// below, and the code the layer must return.
struct MalformedCase {
    const char *fault;
    const char *call;
    u32 expected;
};

TEST_P(CosVendorSim, MalformedAnswersGiveCleanErrors)
{
    Start();
    Login();
    BlkAsymKeyTag gen{};
    // These two pairs, RSA in 0x9007 and SM2 in 0x9008, are shared by the rows below that sign,
    // agree, read a file or ask for key usage.
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9007, 0x8007, 0x10, 0, &gen));
    ASSERT_EQ(0u, CosGenKeyPair(slot, 0x9008, 0x8008, 0x01, 0, &gen));
    const MalformedCase cases[] = {
        {"cmd=serial len", "serial", kMalformed},
        {"cmd=serial short=2", "serial", kMalformed},
        {"cmd=serial pad=60", "serial", kMalformed}, // beyond any serial answer
        {"cmd=pininfo short=4", "pininfo", kMalformed},
        {"cmd=chip short=10", "chip", kMalformed},
        {"cmd=params short=8", "params", kMalformed},
        {"cmd=params data=BB0B0000080000000000000005", "params", kMalformed},
        {"cmd=params2 short=6", "params", kMalformed},
        {"cmd=version short=3", "version", kMalformed},
        {"cmd=genkey len", "genkey", KO_R_GENERAL}, // RSA length outside 128 to 512
        {"cmd=genkey short=100", "genkey", kMalformed},
        {"cmd=genkey data=02FFFF00", "genkey", KO_R_GENERAL},
        {"cmd=genkey data=00FFFF01AA", "genkey", kMalformed},
        {"cmd=devsig len", "devsig", kMalformed},
        {"cmd=devsig short=2", "devsig", kMalformed},
        {"cmd=agree-data len", "agree", kMalformed},
        {"cmd=agree-data short=20", "agree", kMalformed},
        {"cmd=read short=10", "read", kMalformed},
        {"cmd=read pad=10", "read", kMalformed},
        {"cmd=read pad=5000", "read", kAnyError}, // CCID: beyond one reply
        {"cmd=keyusage short=1", "keyusage", kMalformed},
        {"cmd=lang short=1", "lang", kMalformed},
        {"cmd=uicfg short=3", "uicfg", kMalformed},
        {"cmd=sign pad=4000", "sign", kAnyError},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Fault(c.fault);
        std::string call = c.call;
        u32 r = 0;
        u8 buf[2048];
        u32 n = sizeof buf;
        BlkAsymKeyTag key{};
        if (call == "serial") {
            // With the flag set the record would answer and the fault would not be met. Raw is
            // used because Info could load data and run into the fault before the call under test
            // does.
            Raw()->m_u4Flags &= ~KO_COS_INFO_SN;
            r = CosGetSerialNumber(slot, buf, &n);
        } else if (call == "pininfo") {
            u32 a, b;
            r = CosGetPinInfo(slot, 1, &a, &b, nullptr);
        } else if (call == "chip") {
            Raw()->m_u4Flags &= ~KO_COS_INFO_CHIP;
            u16 v, p;
            r = CosGetVidPid(slot, &v, &p);
        } else if (call == "params") {
            Raw()->m_u4Flags &= ~KO_COS_INFO_PARAMS;
            BlkFatCardInfoTag *ci;
            r = CosLoadCardInfo(slot, &ci);
        } else if (call == "version") {
            // The version is read while the record is being built, so the record has to go first.
            // A failed build must leave none behind, which the next load shows by failing too.
            ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0));
            u16 v;
            r = CosGetCosVersion(slot, 513, &v);
            EXPECT_NE(0u, CosLoadCardInfo(slot, nullptr)); // no half-made record left
            // Succeeds although the fault has not been cleared yet, so it is spent by now. The
            // call also restores the record for the rows that follow.
            ASSERT_EQ(0u, CosGetCosVersion(slot, 513, &v));
        } else if (call == "genkey") {
            r = CosGenKeyPair(slot, 0, 0, 0x10, 0, &key);
        } else if (call == "devsig") {
            u8 c0[512], c1[64], c2[600];
            BlkCosDevSignAnsTag ans = {c0, sizeof c0, c1, sizeof c1, c2, sizeof c2};
            BlkCosDevSignReqTag req = {1, 0, 1, 0, 0x9007, buf, 4, buf, 4};
            r = CosGetDevSignature(slot, &req, &ans);
        } else if (call == "agree") {
            r = CosSm2KeyAgreeGenData(slot, 0x9008, 8, buf, 16, &key);
        } else if (call == "read") {
            ASSERT_EQ(0u, CosSelectFile(slot, 0x8007));
            // Asks for 64 bytes. An answer that is shorter or longer is an error as a whole; the
            // layer does not return the part that did arrive.
            r = CosReadBinary(slot, 0, 64, buf);
        } else if (call == "appdata") {
            u32 found = 7;
            r = CosGetAppData(slot, 0x868E, 128, &found, buf);
        } else if (call == "keyusage") {
            u32 a, b;
            r = CosGetKeyUsage(slot, 0x9007, &a, &b);
        } else if (call == "lang") {
            u32 v;
            r = CosGetLangId(slot, &v);
        } else if (call == "uicfg") {
            u32 v;
            r = CosGetUiConfig(slot, &v);
        } else if (call == "sign") {
            Bytes h(32, 3);
            n = 1024;
            r = CosSign(slot, 0x9007, 1, h.data(), 32, buf, &n);
        }
        // kAnyError is a mark in the table and is not compared as a code. Two results count: the
        // layer's own when the answer arrives, and the driver's when it is too long for the
        // transport.
        if (c.expected == kAnyError)
            EXPECT_TRUE(r == kMalformed || r == KO_R_CARD_MALFORMED) << std::hex << r;
        else
            EXPECT_EQ(c.expected, r);
        // Clears a fault the call may not have used up, so that it cannot hit the next row.
        ASSERT_TRUE(Cos("fault clear"));
    }
    // A record shorter than asked for is what the card keeps: the rest of
    // the capacity reads as zeros.
    ASSERT_TRUE(Cos("appdata tag=868E hex=0102030405"));
    u8 shortApp[16];
    // Filled with EE so that the zeros expected behind the five stored bytes must come from the
    // call.
    memset(shortApp, 0xEE, sizeof shortApp);
    u32 shortFound = 0;
    EXPECT_EQ(0u, CosGetAppData(slot, 0x868E, 16, &shortFound, shortApp));
    EXPECT_EQ(1u, shortFound);
    const u8 wantApp[16] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, memcmp(shortApp, wantApp, sizeof wantApp));
    // A record the card keeps empty: 90 00 without data reads as found and
    // all zeros.
    Fault("cmd=appdata short=0");
    memset(shortApp, 0xEE, sizeof shortApp);
    shortFound = 0;
    EXPECT_EQ(0u, CosGetAppData(slot, 0x868E, 16, &shortFound, shortApp));
    EXPECT_EQ(1u, shortFound);
    EXPECT_EQ(0, memcmp(shortApp, Bytes(16, 0).data(), 16));
    // A card error on application data reads as "not found".
    Fault("cmd=appdata sw=6A82");
    // Starts at 7 to show that the call writes the 0. The return code is success as well, so a
    // caller cannot tell a card error from a missing record.
    u32 found = 7;
    u8 app[16];
    EXPECT_EQ(0u, CosGetAppData(slot, 0x868E, 16, &found, app));
    EXPECT_EQ(0u, found);
}

// Every test runs once for each entry. The names end up in the test names, as in
// Keys/CosVendorSim.LanguageAndCharacterSet/hid.
const KeyKind kKinds[] = {{"hid", 0xC025, ""}, {"ccid", 0x8025, "ifaces=ccid"}};
INSTANTIATE_TEST_SUITE_P(Keys, CosVendorSim, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });
// A derived fixture is a test suite of its own for GoogleTest, so it needs its own line here; the
// one above does not cover its tests.
INSTANTIATE_TEST_SUITE_P(Keys, CosVendorSimFinal, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
