// GM session keys and SM2 key agreement through the XSlot forwarders against
// the simulated GM key: cipher and MAC results against OpenSSL, keys made
// under and imported to container keys, agreement in both roles against an
// independent computation, the operations' edge cases, and no key bytes in
// the log.
#include "gm_sim_fixture.h"
#include "skey_test_support.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"

namespace {

using gmtest::GmSim;
using kotest::Bytes;
using kotest::Crypt;
using kotest::OpParam;
using kotest::Pattern;
using kotest::WrapParam;

constexpr u32 kSm4 = 0x400;

struct CipherCase {
    const char *what;
    u32 mode, padding;
    bool encrypt;
    size_t length;
    std::vector<size_t> pieces; // update sizes before the rest
};

class GmSKeySim : public GmSim {
protected:
    u32 slot = 0;
    void SetUp() override
    {
        GmSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = PlugOne();
        ASSERT_NE(slot, 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(XSlotLibFinal(), 0u);
        GmSim::TearDown();
    }
    // A container made on the card with an SM2 exchange key: its handle and
    // that key's public point.
    u32 MakeCnt(const std::string &name, Bytes *pub)
    {
        EXPECT_EQ(Cos("cnt app=" + DefaultApp() + " name=" + name + " exch=sm2").substr(0, 2),
                  "ok");
        u32 id = 0;
        BlkAsymKeyTag key{};
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                            BlkGMAppNodeTag *node = nullptr;
                            BlkGMAppShmTag *app = nullptr;
                            KO_TRY(gmGetAppInfo(ctx, 0, &node, &app));
                            BlkGMCntNodeTag *cn = nullptr;
                            BlkGMCntShmTag *rec = nullptr;
                            KO_TRY(gmOpenCnt(ctx, app, name.c_str(), &cn, &rec));
                            id = cn->u4CntId;
                            KO_TRY(gmGetCnt(ctx, app, id, &rec));
                            return gmReadCntPubKey(ctx, 0, id, rec, 1, &key);
                        }),
                  0u);
        pub->assign(key.m_u1Sm2X, key.m_u1Sm2X + 64);
        return slot | id << 16;
    }
    void Login()
    {
        const std::string pin = UserPin();
        ASSERT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                         (u32)pin.size());
                        }),
                  0u);
    }
    // A plain key under the slot.
    u64 ImportPlain(const Bytes &key, u32 mode)
    {
        const BlkSKeyWrapParamTag p = WrapParam(1, 0, kSm4, mode);
        u64 h = 0;
        EXPECT_EQ(XSlotSKeyImport(slot, &p, key.data(), (u32)key.size(), &h), 0u);
        return h;
    }
    Bytes Run(u64 h, const BlkSKeyOpParamTag &p, const Bytes &in, std::vector<size_t> pieces)
    {
        return kotest::RunSKey(h, p, in, pieces);
    }
    Bytes EcbBlock(u64 h, const Bytes &block)
    {
        return Run(h, OpParam(kSm4, true, 0, 0), block, {});
    }
    // Each case under a plain key imported for it equals OpenSSL's result.
    void CiphersEqualOpenSsl(const Bytes &key, const Bytes &iv,
                             const std::vector<CipherCase> &cases)
    {
        for (const CipherCase &c : cases) {
            SCOPED_TRACE(c.what);
            const u64 h = ImportPlain(key, c.mode);
            EXPECT_EQ((u32)h, 0xFFFFFF00u | slot);
            Bytes in = Pattern(c.length, 3), want;
            if (c.mode == 4) {
                want = kotest::CbcMac(kSm4, key, iv, in);
            } else if (c.encrypt) {
                want = Crypt(kSm4, c.mode, true, c.padding, key, iv, in);
            } else { // decrypt what OpenSSL enciphered
                want = in;
                in = Crypt(kSm4, c.mode, true, c.padding, key, iv, in);
            }
            EXPECT_EQ(Run(h, OpParam(kSm4, c.encrypt, c.mode, c.padding, iv), in, c.pieces), want);
            EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
        }
    }
};

// The other side of the agreements below, checked first against the
// example of GB/T 32918.3 (its test curve): both roles reach the key.
TEST(Sm2AgreeOracle, StandardExample)
{
    const kotest::Sm2Party a(kotest::Sm2Party::TestCurve(),
                             "6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE",
                             "83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
    const kotest::Sm2Party b(kotest::Sm2Party::TestCurve(),
                             "5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53",
                             "33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
    const std::string alice = "ALICE123@YAHOO.COM", bill = "BILL456@YAHOO.COM";
    const Bytes idA(alice.begin(), alice.end()), idB(bill.begin(), bill.end());
    EXPECT_EQ(kotest::Hex(a.Z(idA, a.Public())),
              "E4D1D0C3CA4C7F11BC8FF8CB3F4C02A78F108FA098E51A668487240F75E20F31");
    EXPECT_EQ(kotest::Hex(b.Temp()).substr(0, 64),
              "1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5");
    const char *k = "55B0AC62A6B927BA23703832C853DED4";
    EXPECT_EQ(kotest::Hex(a.Agree(true, idA, idB, b.Public(), b.Temp(), 16)), k);
    EXPECT_EQ(kotest::Hex(b.Agree(false, idB, idA, a.Public(), a.Temp(), 16)), k);
}

INSTANTIATE_TEST_SUITE_P(Keys, GmSKeySim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

// A plain key on the slot: ECB, CBC and MAC, whole and in pieces, equal
// OpenSSL's results.
TEST_P(GmSKeySim, PlainKeyCiphersEqualOpenSsl)
{
    CiphersEqualOpenSsl(Pattern(16, 0x11), Pattern(16, 0x90),
                        {
                            {"ecb encrypt", 0, 0, true, 48, {}},
                            {"ecb encrypt padded, one block", 0, 1, true, 16, {}},
                            {"ecb decrypt", 0, 0, false, 32, {5, 20}},
                            {"cbc encrypt padded", 1, 1, true, 37, {20, 12}},
                            {"cbc decrypt padded", 1, 1, false, 37, {16}},
                            {"mac", 4, 0, true, 64, {7, 30}},
                        });
}

// A card whose buffer holds more than one exchange with the key carries:
// streams longer than one command still equal OpenSSL's results, in one
// update and in updates that leave a part block behind.
using GmWideBufferSKeySim = GmSKeySim;
INSTANTIATE_TEST_SUITE_P(Keys, GmWideBufferSKeySim, ::testing::ValuesIn(gmtest::WideBufferKinds()),
                         gmtest::KeyName);

TEST_P(GmWideBufferSKeySim, LongStreamsEqualOpenSsl)
{
    CiphersEqualOpenSsl(Pattern(16, 0x3C), Pattern(16, 0xA5),
                        {
                            {"ecb encrypt", 0, 0, true, 10000, {}},
                            {"cbc encrypt padded", 1, 1, true, 9001, {5000}},
                            {"cbc decrypt", 1, 0, false, 10000, {3, 8000}},
                            {"mac", 4, 0, true, 10000, {7000}},
                        });
}

// The hold-back rule: the last block waits for the final; a decryption left
// with a part block fails and ends the operation.
TEST_P(GmSKeySim, UpdatesHoldBackTheLastBlock)
{
    const Bytes key = Pattern(16, 0x21);
    const u64 h = ImportPlain(key, 0);
    const BlkSKeyOpParamTag enc = OpParam(kSm4, true, 0, 0);
    ASSERT_EQ(XSlotSKeyOperationInit(h, &enc), 0u);
    u8 out[64];
    const struct {
        u32 in, out;
    } steps[] = {{20, 16}, {12, 0}, {16, 16}};
    const Bytes data = Pattern(48, 1);
    u32 small = 15;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20, out, &small), 0xE060300Cu);
    EXPECT_EQ(small, 16u);
    u32 at = 0;
    for (const auto &s : steps) {
        u32 len = sizeof out;
        EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data() + at, s.in, out, &len), 0u);
        EXPECT_EQ(len, s.out) << at;
        at += s.in;
    }
    small = 8;
    EXPECT_EQ(XSlotSKeyOperationFinal(h, out, &small), 0xE0600005u);
    EXPECT_EQ(small, 16u);

    const BlkSKeyOpParamTag dec = OpParam(kSm4, false, 0, 0);
    ASSERT_EQ(XSlotSKeyOperationInit(h, &dec), 0u);
    u32 len = sizeof out;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 15, out, &len), 0u);
    EXPECT_EQ(len, 0u);
    {
        kotest::LogFileCapture log;
        len = sizeof out;
        EXPECT_EQ(XSlotSKeyOperationFinal(h, out, &len), 0xE0603004u);
        bool logged = false;
        for (const std::string &t : log.Texts())
            logged |= t.find("Decrypt InValid Data, Data Len is 15") != std::string::npos;
        EXPECT_TRUE(logged || !log.Ready());
    }
    // The operation ended: a new one starts cleanly.
    EXPECT_EQ(EcbBlock(h, Pattern(16, 5)), Crypt(kSm4, 0, true, false, key, {}, Pattern(16, 5)));
}

// A key made on the card under an outside key opens to the key the card
// then enciphers with: under SM2 in the system's order X || Y || HASH || C,
// exported again as an ECC cipher blob; under RSA PKCS#1 both times.
TEST_P(GmSKeySim, CreatedKeyIsWrappedAndExported)
{
    Bytes pub;
    const u32 cnt = MakeCnt("skey", &pub);
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "sm2" : "rsa");
        const kotest::OutsideKey outside(sm2);
        const u32 need = sm2 ? 16 + 96 : 128;
        u8 wrapped[256];
        u32 len = need - 1;
        u64 h = 0;
        EXPECT_EQ(XSlotSKeyCreate(cnt, kSm4, 0, &outside.Pub(), wrapped, &len, &h), 0xE060300Cu);
        len = sizeof wrapped;
        ASSERT_EQ(XSlotSKeyCreate(cnt, kSm4, 0, &outside.Pub(), wrapped, &len, &h), 0u);
        EXPECT_EQ(len, need);
        EXPECT_EQ((u32)h, cnt);
        const Bytes key = outside.Open(Bytes(wrapped, wrapped + len));
        ASSERT_EQ(key.size(), 16u);
        const Bytes block = Pattern(16, 9);
        EXPECT_EQ(EcbBlock(h, block), Crypt(kSm4, 0, true, false, key, {}, block));

        u8 blob[256];
        u32 blobLen = sizeof blob;
        ASSERT_EQ(XSlotSKeyExport(h, kSm4, &outside.Pub(), blob, &blobLen), 0u);
        Bytes again(blob, blob + blobLen);
        if (sm2) { // X and Y right-aligned in 64 bytes, HASH, u32 length, cipher
            ASSERT_EQ(blobLen, 164u + 16);
            Bytes raw(blob + 32, blob + 64);
            raw.insert(raw.end(), blob + 96, blob + 160);
            raw.insert(raw.end(), blob + 164, blob + blobLen);
            again = raw;
        }
        EXPECT_EQ(outside.Open(again), key);
        EXPECT_EQ(XSlotSKeyExport(h, kSm4, nullptr, blob, &blobLen), 0xE0603004u);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
        const BlkSKeyOpParamTag p = OpParam(kSm4, true, 0, 0);
        EXPECT_NE(XSlotSKeyOperationInit(h, &p), 0u) << "destroyed on the card";
    }
}

// A key enciphered by OpenSSL under the container's exchange key is
// unwrapped by the card once the user is logged in.
TEST_P(GmSKeySim, WrappedImportUnderContainerKey)
{
    Bytes pub;
    const u32 cnt = MakeCnt("imp", &pub);
    const Bytes key = Pattern(16, 0x44);
    EVP_PKEY *k = kotest::Sm2Public(pub.data(), pub.data() + 32);
    const Bytes wrapped = kotest::Sm2Encrypt(k, key);
    EVP_PKEY_free(k);
    const BlkSKeyWrapParamTag p = WrapParam(2, 1, kSm4, 0);
    u64 h = 0;
    // A GM key takes no key wrapped for the token itself, makes no
    // temporary key pairs and finds no keys.
    const BlkSKeyWrapParamTag byToken = WrapParam(3, 1, kSm4, 0);
    EXPECT_EQ(XSlotSKeyImport(cnt, &byToken, wrapped.data(), (u32)wrapped.size(), &h), 0xE0603001u);
    EXPECT_EQ(XSlotSKeyFind(cnt, &byToken, &h), 0xE0603001u);
    BlkPubKeyTag temp{};
    EXPECT_EQ(XSlotGenTempAsymKey2(slot, 2, 256, &temp), 0xE0600013u);
    // Not logged in: the card's security status comes back unchanged.
    EXPECT_EQ(XSlotSKeyImport(cnt, &p, wrapped.data(), (u32)wrapped.size(), &h), 0xE0616982u);
    Login();
    ASSERT_EQ(XSlotSKeyImport(cnt, &p, wrapped.data(), (u32)wrapped.size(), &h), 0u);
    EXPECT_EQ((u32)h, cnt);
    const Bytes block = Pattern(32, 2);
    EXPECT_EQ(EcbBlock(h, block), Crypt(kSm4, 0, true, false, key, {}, block));
}

// SM2 agreement with the card in either role and OpenSSL's arithmetic on
// the other side: both derive the key the card then enciphers with.
TEST_P(GmSKeySim, AgreementMatchesTheOtherSide)
{
    Bytes cardPub;
    const u32 cnt = MakeCnt("agree", &cardPub);
    const Bytes sponsorId = {'A', 'l', 'i', 'c', 'e', '@', 'k', 'o'}, ownId = {'B', 'o', 'b'};
    const Bytes block = Pattern(16, 0x77);
    {
        SCOPED_TRACE("card responds");
        kotest::Sm2Party sponsor;
        const BlkPubKeyTag pa = kotest::PointKey(sponsor.Public()),
                           ra = kotest::PointKey(sponsor.Temp());
        BlkPubKeyTag rb{};
        u64 h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, sponsorId.data(),
                                                (u32)sponsorId.size(), ownId.data(),
                                                (u32)ownId.size(), &pa, &ra, &rb, &h),
                  0u);
        EXPECT_EQ((u32)h, cnt);
        const Bytes k = sponsor.Agree(true, sponsorId, ownId, cardPub,
                                      Bytes(rb.m_u1Sm2X, rb.m_u1Sm2X + 64), 16);
        EXPECT_EQ(EcbBlock(h, block), Crypt(kSm4, 0, true, false, k, {}, block));
        u64 again = 0;
        EXPECT_EQ(XSlotSKeyCreateHandle(cnt, kSm4, 0, (u32)(h >> 32), &again), 0xE0600012u);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
        // An agreed key this process never used is destroyed all the same.
        ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, sponsorId.data(),
                                                (u32)sponsorId.size(), ownId.data(),
                                                (u32)ownId.size(), &pa, &ra, &rb, &h),
                  0u);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
        EXPECT_NE(XSlotSKeyDestroy(h), 0u) << "gone from the card";
    }
    {
        SCOPED_TRACE("card sponsors");
        kotest::Sm2Party responder;
        BlkPubKeyTag ra{};
        u64 agr = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenData(cnt, 1, kSm4, 0, sponsorId.data(), (u32)sponsorId.size(),
                                          &ra, &agr),
                  0u);
        EXPECT_EQ((u32)agr, cnt);
        const BlkPubKeyTag pb = kotest::PointKey(responder.Public()),
                           rb = kotest::PointKey(responder.Temp());
        u64 h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenKey(agr, ownId.data(), (u32)ownId.size(), &pb, &rb, &h), 0u);
        EXPECT_EQ((u32)h, cnt);
        const Bytes k = responder.Agree(false, ownId, sponsorId, cardPub,
                                        Bytes(ra.m_u1Sm2X, ra.m_u1Sm2X + 64), 16);
        u64 registered = 0;
        EXPECT_EQ(XSlotSKeyCreateHandle(cnt, kSm4, 0, (u32)(h >> 32), &registered), 0u);
        EXPECT_EQ(registered, h);
        EXPECT_EQ(EcbBlock(h, block), Crypt(kSm4, 0, true, false, k, {}, block));
    }
}

// After imports, creation and ciphers the log holds no key value: neither
// the plain key nor the unwrapped one.
TEST_P(GmSKeySim, LogHoldsNoKeyValue)
{
    kotest::LogFileCapture log;
    if (!log.Ready())
        GTEST_SKIP() << "the daily log file cannot be written here";
    const Bytes plain = Pattern(16, 0xC3), wrappedKey = Pattern(16, 0x5D);
    const u64 h = ImportPlain(plain, 1);
    EXPECT_EQ(Run(h, OpParam(kSm4, true, 1, 1, Pattern(16, 1)), Pattern(40, 8), {}).size(), 48u);
    Bytes pub;
    const u32 cnt = MakeCnt("logscan", &pub);
    Login();
    EVP_PKEY *k = kotest::Sm2Public(pub.data(), pub.data() + 32);
    const Bytes wrapped = kotest::Sm2Encrypt(k, wrappedKey);
    EVP_PKEY_free(k);
    const BlkSKeyWrapParamTag p = WrapParam(2, 1, kSm4, 0);
    u64 h2 = 0;
    ASSERT_EQ(XSlotSKeyImport(cnt, &p, wrapped.data(), (u32)wrapped.size(), &h2), 0u);
    EXPECT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Holding({plain, wrappedKey}), std::vector<std::string>{});
}

} // namespace
