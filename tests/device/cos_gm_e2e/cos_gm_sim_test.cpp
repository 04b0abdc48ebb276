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

#include <string>
#include <vector>

#include "ko/cos_gm.h"
#include "simkey_harness.h"

namespace {

using Bytes = std::vector<u8>;

struct Kind {
    const char *name;
    u16 pid;
    const char *ifaces;
};

Bytes Sm4(const EVP_CIPHER *c, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc = true)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}
Bytes Sm4Ecb(const Bytes &key, const Bytes &in) { return Sm4(EVP_sm4_ecb(), key, {}, in); }

// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, over SM4; 4 bytes.
Bytes Mac(const Bytes &key, const Bytes &iv, Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 16)
        data.push_back(0);
    Bytes c = Sm4(EVP_sm4_cbc(), key, iv, data);
    return Bytes(c.end() - 16, c.end() - 12);
}

Bytes PinKey(const std::string &pin)
{
    u8 d[20];
    SHA1((const u8 *)pin.data(), pin.size(), d);
    return Bytes(d, d + 16);
}

// The PIN block: length as u16 low byte first, the PIN, 80, zeros to 16.
Bytes PinBlock(const std::string &pin)
{
    Bytes b = {(u8)pin.size(), 0};
    b.insert(b.end(), pin.begin(), pin.end());
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
    return b;
}

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char *kUser = "12345678";
const char *kAdmin = "88888888";

class GmSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<Kind> {
protected:
    BlkDrvInitParamTag param{};
    bool started = false;
    u32 slot = 0;
    std::string serial = "GM0001";
    u32 app = 0;

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        param.m_u4ProductId = 0x6E000000u | ((u32)getpid() & 0xFFFFFF);
        param.m_u4TypeMask = 0x3;
        param.m_hidInclude.m_u4Count = 1;
        param.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
        param.m_ccidInclude = param.m_hidInclude;
        ASSERT_TRUE(ctl().Plug(serial, GetParam().pid,
                               std::string("ifaces=") + GetParam().ifaces + " cos=gm"));
        ASSERT_EQ(0u, DrvInit(&param));
        started = true;
        Connect();
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(0u, DrvFinal());
        }
        SimkeyTest::TearDown();
    }
    void Connect()
    {
        u32 rem[32], ins[32], nr = 32, ni = 32;
        ASSERT_EQ(0u, DrvPollSlotEvent(rem, &nr, ins, &ni));
        u32 s[32], n = 0;
        ASSERT_EQ(0u, DrvGetSlotList(1, s, &n));
        ASSERT_EQ(1u, n);
        slot = s[0];
    }
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }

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
    void DevAuth(const Bytes &k = DefaultDevKey())
    {
        BlkGMDevInfoTag info;
        ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
        Bytes r = Random(8);
        r.resize(16, 0);
        Bytes data = Sm4Ecb(k, r);
        u8 ver = info.m_u1HwVersion[0];
        ASSERT_EQ(0u, GMCosDevAuth(slot, 1024, data.data(), 16, &ver));
    }
    // A new application with the two PINs, opened; app is its id.
    void MakeApp(const char *name = "APP1")
    {
        DevAuth();
        BlkGMAppCreateTag rec{};
        strcpy(rec.m_szAppName, name);
        memcpy(rec.m_u1AdminPin, kAdmin, 8);
        memcpy(rec.m_u1UserPin, kUser, 8);
        rec.m_u4AdminPinRetry = 10;
        rec.m_u4UserPinRetry = 6;
        rec.m_u4CreateFileRights = 0xFF;
        ASSERT_EQ(0u, GMCosAppCreate(slot, &rec));
        OpenApp(name);
    }
    void OpenApp(const char *name)
    {
        BlkGMAppOpenInfoTag info;
        ASSERT_EQ(0u, GMCosAppOpen(slot, (const u8 *)name, (u32)strlen(name), &info));
        app = info.m_u2AppId;
    }
    u32 Verify(u32 type, const std::string &pin)
    {
        Bytes r = Random(8);
        Bytes p = Cat(Bytes{0x08, 0x00}, r);
        p.push_back(0x80);
        p.resize(16, 0);
        Bytes data = Sm4Ecb(PinKey(pin), p);
        return GMCosVerifyPin(slot, app, type, data.data(), 16);
    }
    u32 Left(u32 type)
    {
        u32 left = 99, maxi = 0, def = 0;
        EXPECT_EQ(0u, GMCosGetPinInfo(slot, app, type, &left, &maxi, &def));
        return left;
    }
    // Waits for the answer the key owes (the wait pseudo-command).
    u32 WaitOwed()
    {
        u8 w[8] = {0xFF, 0xFF, 0xFF, 0xFF};
        u32 ms = 5000;
        memcpy(w + 4, &ms, 4);
        u8 resp[4096];
        u32 len = sizeof resp;
        return DrvSendApdu(slot, KO_ENC_PLAIN, w, 8, resp, &len);
    }
};

const Kind kKinds[] = {{"hid", 0xC101, "hid"}, {"ccid", 0x3125, "ccid"}};

INSTANTIATE_TEST_SUITE_P(Transports, GmSim, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

// ---- Device ----

TEST_P(GmSim, DeviceInformationRandomAndQueries)
{
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    EXPECT_STREQ("SimKey", info.m_szManufacturer);
    EXPECT_EQ(256u, (u32)info.m_u2MaxRandom);
    u8 sn[64];
    u32 n = sizeof sn;
    ASSERT_EQ(0u, GMCosGetDevSn(slot, sn, &n));
    EXPECT_EQ(serial, std::string((char *)sn, n));

    // More than the card gives per request: several rounds, plain and secure.
    Bytes r(600), s(300);
    ASSERT_EQ(0u, GMCosGenRandom(slot, r.data(), (u32)r.size()));
    ASSERT_EQ(0u, GMCosGenRandomSm(slot, s.data(), (u32)s.size()));
    EXPECT_NE(Bytes(600, 0), r);

    ASSERT_EQ(0u, GMCosSetLabel(slot, (const u8 *)"My GM key", 9));
    ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_CARD_INFO, nullptr, 0)); // read again
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    EXPECT_STREQ("My GM key", info.m_szLabel);

    u8 sn2[33];
    u32 m = 0;
    ASSERT_EQ(0u, GMCos_Ex_ReadSn(slot, 33, sn2, &m));
    EXPECT_EQ(serial, std::string((char *)sn2, m));
    ASSERT_EQ(0u, GMCos_Ex_SetMediaId(slot, (const u8 *)"media-1", 7));
    ASSERT_EQ(0u, GMCos_Ex_SetParamData(slot, (const u8 *)"\x01\x02\x03", 3));
    ASSERT_EQ(0u, GMCos_Ex_ResetParamData(slot));

    u8 atr[64];
    n = sizeof atr;
    ASSERT_EQ(0u, GMCosReset(slot, atr, &n));
    EXPECT_EQ(0x3B, atr[0]);
    u16 vid = 0, pid = 0;
    ASSERT_EQ(0u, GMCosGetVidPid(slot, &vid, &pid));
    EXPECT_EQ(0x2F3C, vid);
    EXPECT_EQ(GetParam().pid, pid);
}

TEST_P(GmSim, DeviceAuthenticationAndKeyChange)
{
    DevAuth();
    // A wrong authentication is refused by the card.
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(slot, &info));
    u8 ver = info.m_u1HwVersion[0];
    Random(8);
    u8 wrong[16] = {};
    EXPECT_EQ(0xE0616982u, GMCosDevAuth(slot, 1024, wrong, 16, &ver));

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
    Bytes cmd = {0x84, 0x12, 0x00, p2, 0x00, 0x00, (u8)(enc.size() + 4)};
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
    EXPECT_EQ(std::string("APP1\0\0", 6), std::string((char *)list, n));
    EXPECT_EQ(6u, Left(KO_GM_PIN_USER));

    // Wrong PINs count down, the right one restores the count.
    EXPECT_EQ(0xE06163C5u, Verify(KO_GM_PIN_USER, "00000000"));
    EXPECT_EQ(5u, Left(KO_GM_PIN_USER));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    EXPECT_EQ(6u, Left(KO_GM_PIN_USER));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_ADMIN, kAdmin));

    // Change: the card checks the MAC under the old PIN.
    Bytes block = Sm4Ecb(PinKey(kUser), PinBlock("24681357"));
    ASSERT_EQ(0u, GMCosChangePin(slot, app, KO_GM_PIN_USER, (const u8 *)kUser, 8, block.data(),
                                 (u32)block.size()));
    EXPECT_EQ(0xE06163C5u, Verify(KO_GM_PIN_USER, kUser));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "24681357"));
    // A change that names a wrong old PIN fails its MAC and costs a try.
    block = Sm4Ecb(PinKey("99999999"), PinBlock("11112222"));
    EXPECT_EQ(0xE06163C5u, GMCosChangePin(slot, app, KO_GM_PIN_USER, (const u8 *)"99999999", 8,
                                          block.data(), (u32)block.size()));

    // Blocked after the last try, even for the right PIN.
    for (u32 left = 4; left > 0; --left)
        EXPECT_EQ(0xE06163C0u | left, Verify(KO_GM_PIN_USER, "00000000"));
    EXPECT_EQ(0xE0616983u, Verify(KO_GM_PIN_USER, "00000000"));
    EXPECT_EQ(0xE0616983u, Verify(KO_GM_PIN_USER, "24681357"));

    // Unblock with the administrator PIN's key.
    Bytes r = Random(8);
    r.resize(16, 0);
    Bytes ub = Sm4Ecb(PinKey(kAdmin), PinBlock("13572468"));
    Bytes cmd = {0x84,           0x1A,   0x00, 0x00, 0x00, 0x00, (u8)(2 + ub.size() + 4),
                 (u8)(app >> 8), (u8)app};
    Bytes data = Cat(ub, Mac(PinKey(kAdmin), r, Cat(cmd, ub)));
    ASSERT_EQ(0u, GMCosUnblockPin(slot, app, data.data(), (u32)data.size()));
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "13572468"));

    // Applications survive unplug and plug of the same key.
    ASSERT_TRUE(ctl().Unplug(serial));
    u32 rem[32], ins[32], nr = 32, ni = 32;
    DrvPollSlotEvent(rem, &nr, ins, &ni);
    ASSERT_TRUE(ctl().Plug(serial, GetParam().pid));
    Connect();
    n = sizeof list;
    ASSERT_EQ(0u, GMCosAppEnum(slot, list, &n));
    EXPECT_EQ(std::string("APP1\0\0", 6), std::string((char *)list, n));
    OpenApp("APP1");
    EXPECT_EQ(0u, Verify(KO_GM_PIN_USER, "13572468"));

    ASSERT_EQ(0u, GMCosClearSecureState(slot, app));
    ASSERT_EQ(0u, GMCosAppClose(slot, app));
    DevAuth();
    ASSERT_EQ(0u, GMCosAppDelete(slot, (const u8 *)"APP1", 4));
    n = sizeof list;
    ASSERT_EQ(0u, GMCosAppEnum(slot, list, &n));
    EXPECT_EQ(1u, n);
}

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
    ASSERT_EQ(0u, GMCosFileRead(slot, app, &fn, 2, 0, 7, nullptr, &n));
    EXPECT_EQ(7u, n);
    n = sizeof out;
    ASSERT_EQ(0u, GMCosFileRead(slot, app, &fn, 2, 0, 7, out, &n));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 1, 2, 3}), Bytes(out, out + n));
    EXPECT_EQ(0xE0616B00u, GMCosFileWrite(slot, app, &fn, 2, 0x10010, data.data(), 1));

    FILEATTRIBUTE got;
    ASSERT_EQ(0u, GMCosFileGetInfo(slot, app, (const u8 *)"F1", 2, &got));
    EXPECT_EQ(0x10010u, (u32)got.FileSize);
    EXPECT_EQ(0x10u, (u32)got.WriteRights);
    n = sizeof out;
    ASSERT_EQ(0u, GMCosFileEnum(slot, app, out, &n));
    EXPECT_EQ(std::string("F1\0\0", 4), std::string((char *)out, n));
    ASSERT_EQ(0u, GMCosFileDelete(slot, app, (const u8 *)"F1", 2));
    EXPECT_EQ(0xE0616A82u, GMCosFileGetInfo(slot, app, (const u8 *)"F1", 2, &got));
}

// ---- Fingerprints ----

TEST_P(GmSim, FingerprintEnrolVerifyListDelete)
{
    MakeApp();
    ASSERT_EQ(0u, Verify(KO_GM_PIN_USER, kUser));
    BlkGMFpInfoTag recs[2];
    u32 count = 2;
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 0xFF, 0, recs, &count));
    EXPECT_EQ(0, recs[0].m_u1Count);
    EXPECT_EQ(1, recs[1].m_u1PinRef);

    // Enrolment waits for the finger; the test presses the sensor.
    BlkGMFpEnrollTag rec{};
    memcpy(rec.m_u1Name, "thumb", 5);
    rec.m_u2Param1 = 0x78;
    rec.m_u2WaitSeconds = 30;
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpEnroll(slot, app, 1, 0xFF, &rec));
    ASSERT_TRUE(ctl().Press(serial));
    EXPECT_EQ(0u, WaitOwed());
    // A refused enrolment leaves nothing.
    rec.m_u4HasParam2 = 1;
    rec.m_u2Param2 = 0x78;
    EXPECT_EQ(0xE06190E0u, GMCos_Ex_FpEnroll(slot, app, 1, 5, &rec));
    ASSERT_TRUE(ctl().Refuse(serial));
    WaitOwed();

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
    EXPECT_EQ(0xE0616A83u, GMCos_Ex_FpDelete(slot, app, 1, 0));
    count = 2;
    ASSERT_EQ(0u, GMCos_Ex_FpEnum(slot, app, 0xFF, 0, recs, &count));
    EXPECT_EQ(0, recs[0].m_u1Count);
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
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRandom(slot, r, 16));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=50 truncate=0").substr(0, 2));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRandom(slot, r, 16));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=33.d1 replace=D1FF41").substr(0, 2));
    u8 sn[33];
    u32 m = 0;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCos_Ex_ReadSn(slot, 33, sn, &m));
    Cos("fault clear");
    ASSERT_EQ("ok", Cos("fault cmd=14 truncate=2").substr(0, 2));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGetPinInfo(slot, app, 1, nullptr, nullptr, nullptr));
    Cos("fault clear");
    // An answer larger than any command's answer buffer.
    ASSERT_EQ("ok", Cos("fault cmd=34 append=5000").substr(0, 2));
    n = sizeof out;
    EXPECT_NE(0u, GMCosFileEnum(slot, app, out, &n)); // refused by the driver or the layer
}

} // namespace
