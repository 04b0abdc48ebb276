// FAT session keys through the XSlot forwarders against the simulated
// vendor key: card ciphers and MACs against OpenSSL, three-key 3DES in
// software, keys made and exported under outside keys, the 16-slot table
// filled and freed, the hold-back rules, and no key bytes in the log.
#include "fat_hooks.h"
#include "fat_sim_fixture.h"
#include "skey_test_support.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"

namespace {

using namespace fattest;
using kotest::Crypt;
using kotest::OpParam;
using kotest::Pattern;
using kotest::WrapParam;

constexpr u32 kSm4 = 0x400, kAes128 = 0x8, kDes2 = 0x2, kDes3 = 0x4;

class FatSKeySim : public FatSim {
protected:
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(XSlotLibInit(), 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(XSlotLibFinal(), 0u);
        FatSim::TearDown();
    }
    // No container: the keys a caller makes for itself.
    u32 Handle() const { return slot | 0xFFFF0000u; }
    u64 ImportPlain(u32 alg, const Bytes &key)
    {
        const BlkSKeyWrapParamTag p = WrapParam(1, 0, alg, 0);
        u64 h = 0;
        EXPECT_EQ(XSlotSKeyImport(slot, &p, key.data(), (u32)key.size(), &h), 0u);
        return h;
    }
    Bytes Run(u64 h, const BlkSKeyOpParamTag &p, const Bytes &in, std::vector<size_t> pieces)
    {
        return kotest::RunSKey(h, p, in, pieces);
    }
    Bytes Ecb(u64 h, u32 alg, const Bytes &in) { return Run(h, OpParam(alg, true, 0, 0), in, {}); }
    // A container with an SM2 exchange key made through the model's own
    // entries; false while the model has no containers.
    bool MakeSm2Cnt(u32 *handle, Bytes *pub)
    {
        u32 index = 0;
        BlkAsymKeyTag k{};
        bool built = true;
        const u32 rv = InTransaction([&](BlkSlotTag &rec) -> u32 {
            TokenOps &ops = rec.blkTokenOps;
            if (!ops.pfnTokenCntCreate || !ops.pfnTokenCntGenKey || !ops.pfnTokenCntReadPubKey) {
                built = false;
                return 0;
            }
            KO_TRY(ops.pfnTokenCntCreate(slot, 0, "skey", &index));
            KO_TRY(ops.pfnTokenCntGenKey(slot, 0, index, 1, 2, 256, 0));
            return ops.pfnTokenCntReadPubKey(slot, 0, index, 1, &k);
        });
        EXPECT_EQ(rv, 0u);
        *handle = slot | index << 16;
        pub->assign(k.m_u1Sm2X, k.m_u1Sm2X + 64);
        return built && rv == 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, FatSKeySim, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

struct CipherCase {
    const char *what;
    u32 alg, mode, padding;
    bool encrypt;
    size_t length;
    std::vector<size_t> pieces;
};

// Plain keys of several algorithms: ECB, CBC and MAC on the card (three-key
// 3DES in software), whole and in pieces, equal OpenSSL's results.
TEST_P(FatSKeySim, PlainKeyCiphersEqualOpenSsl)
{
    const CipherCase cases[] = {
        {"sm4 ecb", kSm4, 0, 0, true, 48, {}},
        {"sm4 ecb decrypt", kSm4, 0, 0, false, 32, {5, 20}},
        {"sm4 cbc encrypt padded", kSm4, 1, 1, true, 37, {20, 12}},
        {"sm4 cbc decrypt padded", kSm4, 1, 1, false, 37, {16}},
        {"sm4 mac", kSm4, 4, 0, true, 64, {7, 30}},
        {"aes-128 cbc encrypt padded, whole blocks", kAes128, 1, 1, true, 32, {}},
        {"two-key 3des ecb decrypt padded", kDes2, 0, 1, false, 21, {3}},
        {"two-key 3des mac", kDes2, 4, 0, true, 24, {}},
        {"three-key 3des cbc padded, software", kDes3, 1, 1, true, 30, {9}},
        {"three-key 3des cbc decrypt, software", kDes3, 1, 1, false, 30, {}},
    };
    for (const CipherCase &c : cases) {
        SCOPED_TRACE(c.what);
        u32 keyLen = 0;
        ASSERT_EQ(SlotGetSymKeyLen(c.alg, &keyLen), 0u);
        const Bytes key = Pattern(keyLen, 0x31);
        const Bytes iv =
            c.mode == 0 ? Bytes{} : Pattern(c.alg == kSm4 || c.alg == kAes128 ? 16 : 8, 0x70);
        const u64 h = ImportPlain(c.alg, key);
        Bytes in = Pattern(c.length, 3), want;
        if (c.mode == 4) {
            want = kotest::CbcMac(c.alg, key, iv, in);
        } else if (c.encrypt) {
            want = Crypt(c.alg, c.mode, true, c.padding, key, iv, in);
        } else {
            want = in;
            in = Crypt(c.alg, c.mode, true, c.padding, key, iv, in);
        }
        EXPECT_EQ(Run(h, OpParam(c.alg, c.encrypt, c.mode, c.padding, iv), in, c.pieces), want);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
}

// With a held three-key 3DES key no card command is sent: a card that
// refuses every cipher command does not stop it, but stops SM4.
TEST_P(FatSKeySim, ThreeKey3DesRunsWithoutTheCard)
{
    ASSERT_EQ(Cos("fault cmd=symm sw=6F00 count=0").substr(0, 2), "ok");
    const Bytes key = Pattern(24, 0x52), in = Pattern(40, 1);
    const u64 h = ImportPlain(kDes3, key);
    EXPECT_EQ(Ecb(h, kDes3, in), Crypt(kDes3, 0, true, false, key, {}, in));
    const u64 sm4 = ImportPlain(kSm4, Pattern(16, 1));
    const BlkSKeyOpParamTag p = OpParam(kSm4, true, 0, 0);
    EXPECT_EQ(XSlotSKeyOperationInit(sm4, &p), 0xE0616F00u);
}

// Keys made here and wrapped under an outside SM2 or RSA key open to the
// key the card then uses; exporting again gives the same key.
TEST_P(FatSKeySim, CreatedKeysWrapAndExport)
{
    u64 bare = 0;
    ASSERT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, nullptr, nullptr, nullptr, &bare), 0u);
    EXPECT_EQ((u32)bare, Handle());
    EXPECT_EQ(bare >> 32, 2u) << "the first slot after the one kept for the card";
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "sm2" : "rsa");
        const kotest::OutsideKey outside(sm2);
        const u32 room = sm2 ? 16 + 114 : 128;
        const u32 need = sm2 ? 16 + 96 : 128;
        u8 wrapped[256];
        u32 len = room - 1;
        u64 h = 0;
        EXPECT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, &outside.Pub(), wrapped, &len, &h),
                  0xE060300Cu);
        len = sizeof wrapped;
        ASSERT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, &outside.Pub(), wrapped, &len, &h), 0u);
        EXPECT_EQ(len, need);
        const Bytes key = outside.Open(Bytes(wrapped, wrapped + len));
        ASSERT_EQ(key.size(), 16u);
        const Bytes block = Pattern(32, 4);
        EXPECT_EQ(Ecb(h, kSm4, block), Crypt(kSm4, 0, true, false, key, {}, block));
        len = sizeof wrapped;
        ASSERT_EQ(XSlotSKeyExport(h, kSm4, &outside.Pub(), wrapped, &len), 0u);
        EXPECT_EQ(outside.Open(Bytes(wrapped, wrapped + len)), key);
        // The algorithm names the key: another one finds no such key.
        len = sizeof wrapped;
        EXPECT_EQ(XSlotSKeyExport(h, kAes128, &outside.Pub(), wrapped, &len), 0xE0603107u);
    }
}

// Fifteen keys fill key ids 2 to 16; the next fails; a destroyed one frees
// its slot; keys wrapped for the card itself need hooks this product lacks;
// the table is gone once the slot library has stopped.
TEST_P(FatSKeySim, TableFillsAndFrees)
{
    std::vector<u64> made;
    for (u32 i = 0; i < 15; ++i) {
        u64 h = 0;
        ASSERT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, nullptr, nullptr, nullptr, &h), 0u);
        EXPECT_EQ(h >> 32, i + 2);
        made.push_back(h);
    }
    u64 h = 0;
    EXPECT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, nullptr, nullptr, nullptr, &h), 0xE0603108u);
    const Bytes key = Pattern(16, 1);
    const BlkSKeyWrapParamTag plain = WrapParam(1, 0, kSm4, 0);
    EXPECT_EQ(XSlotSKeyImport(slot, &plain, key.data(), 16, &h), 0xE0603108u);
    // Destroying a key wipes its slot, key bytes included.
    auto slotBytes = [&](u32 index) {
        Bytes copy;
        EXPECT_EQ(InTransaction([&](BlkSlotTag &) {
                      BlkFatTokenCtxTag *ctx = nullptr;
                      KO_TRY(fatGetFormattedContext(slot, &ctx));
                      const u8 *p = reinterpret_cast<const u8 *>(&ctx->m_ablkSKey[index]);
                      copy.assign(p, p + sizeof(FatSKeySlot));
                      return 0u;
                  }),
                  0u);
        return copy;
    };
    EXPECT_NE(slotBytes(4), Bytes(sizeof(FatSKeySlot), 0));
    ASSERT_EQ(XSlotSKeyDestroy(made[3]), 0u);
    EXPECT_EQ(slotBytes(4), Bytes(sizeof(FatSKeySlot), 0));
    const BlkSKeyOpParamTag p = OpParam(kSm4, true, 0, 0);
    EXPECT_EQ(XSlotSKeyOperationInit(made[3], &p), 0xE0603107u);
    ASSERT_EQ(XSlotSKeyImport(slot, &plain, key.data(), 16, &h), 0u);
    EXPECT_EQ(h, (u64)5 << 32 | (0xFFFFFF00u | slot));

    const BlkSKeyWrapParamTag byCard = WrapParam(3, 1, kSm4, 0);
    EXPECT_EQ(XSlotSKeyImport(Handle(), &byCard, key.data(), 16, &h), 0xE0600003u);
    EXPECT_EQ(XSlotSKeyFind(Handle(), &byCard, &h), 0xE0600003u);
    EXPECT_EQ(XSlotSKeyDestroy((u64)17 << 32 | Handle()), 0xE0603005u);

    EXPECT_EQ(XSlotLibFinal(), 0u);
    EXPECT_EQ(SlotLibFinal(), 0u);
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(XSlotLibInit(), 0u);
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(XSlotSKeyOperationInit(made[0], &p), 0xE0603107u);
}

// The table belongs to the process: another process sharing the key does
// not know a key made here.
TEST_P(FatSKeySim, KeysStayInTheirProcess)
{
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, nullptr, nullptr, nullptr, &h), 0u);
    const BlkSKeyOpParamTag p = OpParam(kSm4, true, 0, 0);
    Peer peer;
    char text[32];
    snprintf(text, sizeof text, "%08X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + text), "00000000");
    ASSERT_EQ(peer.Do("list").substr(0, 8), "00000000");
    snprintf(text, sizeof text, "%llX", (unsigned long long)h);
    EXPECT_EQ(peer.Do(std::string("skey-init ") + text), "E0603107");
    EXPECT_EQ(XSlotSKeyOperationInit(h, &p), 0u);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// The hold-back rules of the card path, and the output size rules.
TEST_P(FatSKeySim, HoldBackRules)
{
    const Bytes key = Pattern(16, 0x66);
    const u64 h = ImportPlain(kSm4, key);
    u8 out[64];
    u32 len = sizeof out;
    // 20 bytes in ECB without padding: 16 out, 4 kept; the final refuses them.
    const BlkSKeyOpParamTag enc = OpParam(kSm4, true, 0, 0);
    ASSERT_EQ(XSlotSKeyOperationInit(h, &enc), 0u);
    const Bytes data = Pattern(20, 9);
    u32 need = 0;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20, nullptr, &need), 0u);
    EXPECT_EQ(need, 16u);
    len = 15;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20, out, &len), 0xE060300Cu);
    EXPECT_EQ(len, 16u);
    len = sizeof out;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 20, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len),
              Crypt(kSm4, 0, true, false, key, {}, Bytes(data.begin(), data.begin() + 16)));
    len = 0;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h, data.data(), 0, out, &len), 0u);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    EXPECT_EQ(XSlotSKeyOperationFinal(h, out, &len), 0xE0603004u);

    // 32 bytes deciphered with padding: 16 out, the last block kept; the
    // final strips the padding.
    const Bytes plain = Pattern(20, 2);
    const Bytes cipher = Crypt(kSm4, 0, true, true, key, {}, plain);
    ASSERT_EQ(cipher.size(), 32u);
    const BlkSKeyOpParamTag dec = OpParam(kSm4, false, 0, 1);
    EXPECT_EQ(XSlotSKeyOperationInit(h, &dec), 0u) << "still running: init changes nothing";
    len = sizeof out;
    EXPECT_EQ(XSlotSKeyOperationFinal(h, out, &len), 0xE0603004u);
    ASSERT_EQ(XSlotSKeyDestroy(h), 0u);
    const u64 h2 = ImportPlain(kSm4, key);
    ASSERT_EQ(XSlotSKeyOperationInit(h2, &dec), 0u);
    len = sizeof out;
    EXPECT_EQ(XSlotSKeyOperationUpdate(h2, cipher.data(), 32, out, &len), 0u);
    EXPECT_EQ(len, 16u);
    u32 last = sizeof out - len;
    EXPECT_EQ(XSlotSKeyOperationFinal(h2, out + len, &last), 0u);
    EXPECT_EQ(Bytes(out, out + len + last), plain);

    const BlkSKeyOpParamTag bad[] = {OpParam(kSm4, true, 6, 0), OpParam(kSm4, true, 3, 0),
                                     OpParam(kSm4, true, 5, 0), OpParam(kSm4, true, 0, 2)};
    for (const BlkSKeyOpParamTag &b : bad)
        EXPECT_EQ(XSlotSKeyOperationInit(h2, &b), 0xE0603004u) << b.u4BlockMode;
    // An IV said to be longer than the record holds is not read.
    BlkSKeyOpParamTag longIv = OpParam(kSm4, true, 1, 0, Pattern(16, 1));
    longIv.u4IvLen = 65;
    EXPECT_EQ(XSlotSKeyOperationInit(h2, &longIv), 0xE0603004u);
}

// The card as initiator of an SM2 agreement: its first step sent straight
// to the card (the model's needs a container), the second through the
// slot service. The key the card agreed equals the responder's, enciphers
// through its card key id, and cannot be exported.
TEST_P(FatSKeySim, AgreedKeyMatchesTheResponder)
{
    const Bytes idA = {'c', 'a', 'r', 'd'}, idB = {'p', 'e', 'e', 'r', '-', 'b'};
    BlkAsymKeyTag own{}, ra{};
    ASSERT_EQ(Login(), 0u);
    ASSERT_EQ(InTransaction([&](BlkSlotTag &) {
                  KO_TRY(CosGenKeyPair(slot, 0x9000, 0x8000, 1, 0, &own));
                  return CosSm2KeyAgreeGenData(slot, 0x9000, 8, idA.data(), (u32)idA.size(), &ra);
              }),
              0u);
    kotest::Sm2Party responder;
    const BlkPubKeyTag pb = kotest::PointKey(responder.Public()),
                       rb = kotest::PointKey(responder.Temp());
    u64 h = 0;
    ASSERT_EQ(XSlotSm2KeyAgreeGenKey((u64)kSm4 << 32 | Handle(), idB.data(), (u32)idB.size(), &pb,
                                     &rb, &h),
              0u);
    EXPECT_EQ((u32)h, Handle());
    const Bytes key = responder.Agree(false, idB, idA, Bytes(own.m_u1Sm2X, own.m_u1Sm2X + 64),
                                      Bytes(ra.m_u1Sm2X, ra.m_u1Sm2X + 64), 16);
    const Bytes block = Pattern(32, 0x3C);
    EXPECT_EQ(Ecb(h, kSm4, block), Crypt(kSm4, 0, true, false, key, {}, block));
    const kotest::OutsideKey outside(true);
    u8 wrapped[256];
    u32 len = sizeof wrapped;
    EXPECT_EQ(XSlotSKeyExport(h, kSm4, &outside.Pub(), wrapped, &len), 0xE0603001u);
    // Without a container key the model's own first step stops early.
    BlkPubKeyTag temp{};
    u64 agr = 0;
    EXPECT_NE(XSlotSm2KeyAgreeGenData(slot | 0x10000u, 1, kSm4, 0, idA.data(), (u32)idA.size(),
                                      &temp, &agr),
              0u);
}

// A product's hooks for keys the card holds: what the card names lands in
// slot 0 (key id 1); a find keeps a slot 0 that names the same key,
// replaces one that names another, unless an operation runs in it.
u32 g_cardKeyId = 0;
u32 CardUnwrap(u32, u32, u16, const BlkSKeyWrapParamTag *, const u8 *, u32, u32 *id)
{
    *id = g_cardKeyId;
    return 0;
}
u32 CardFind(u32, u32, const BlkSKeyWrapParamTag *, u32 *id)
{
    *id = g_cardKeyId;
    return 0;
}

TEST_P(FatSKeySim, CardHeldKeysInSlotZero)
{
    FatHookTable hooks;
    memcpy(&hooks, PlatformFatHooksStd(), sizeof hooks);
    hooks.pfnSessionKey[0] = reinterpret_cast<PFN_FatHookOther>(CardUnwrap);
    hooks.pfnSessionKey[1] = reinterpret_cast<PFN_FatHookOther>(CardFind);
    CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&hooks));
    auto slotZero = [&](const std::function<void(FatSKeySlot &)> &look) {
        EXPECT_EQ(InTransaction([&](BlkSlotTag &) {
                      BlkFatTokenCtxTag *ctx = nullptr;
                      KO_TRY(fatGetFormattedContext(slot, &ctx));
                      look(ctx->m_ablkSKey[0]);
                      return 0u;
                  }),
                  0u);
    };
    const BlkSKeyWrapParamTag byCard = WrapParam(3, 1, kSm4, 0);
    const Bytes blob(48, 1);
    u64 h = 0;
    g_cardKeyId = 0x21;
    ASSERT_EQ(XSlotSKeyImport(Handle(), &byCard, blob.data(), 48, &h), 0u);
    EXPECT_EQ(h, (u64)1 << 32 | Handle());
    slotZero([](FatSKeySlot &s) {
        EXPECT_EQ(s.u4CardKeyId, 0x21u);
        EXPECT_EQ(s.u4KeyLen, 0u);
    });
    const struct {
        const char *what;
        u32 cardKeyId;
        bool running;
        u32 rv, held; // result, card key id in slot 0 afterwards
    } cases[] = {
        {"the same key", 0x21, true, 0, 0x21},
        {"another key while one runs", 0x22, true, 0xE0603005, 0x21},
        {"another key", 0x22, false, 0, 0x22},
    };
    for (const auto &c : cases) {
        slotZero([&](FatSKeySlot &s) { s.u4Flags = c.running ? 3 : 1; });
        g_cardKeyId = c.cardKeyId;
        EXPECT_EQ(XSlotSKeyFind(Handle(), &byCard, &h), c.rv) << c.what;
        slotZero([&](FatSKeySlot &s) { EXPECT_EQ(s.u4CardKeyId, c.held) << c.what; });
    }
    EXPECT_EQ(h, (u64)1 << 32 | Handle());
    const BlkSKeyWrapParamTag plain = WrapParam(1, 0, kSm4, 0);
    EXPECT_EQ(XSlotSKeyFind(slot, &plain, &h), 0xE0603004u);
    CosSetFatHooks(PlatformFatHooksStd());
}

// With a container key on the card: the card as responder of an agreement,
// and a key wrapped under the container key, unwrapped by the card's
// decryption and held in the table.
TEST_P(FatSKeySim, ContainerKeyAgreesAndUnwraps)
{
    u32 cnt = 0;
    Bytes cardPub;
    // Key generation opens a confirmation window; the scripted server holds it.
    StartPrompt(std::vector<std::string>(4, "hang"));
    ASSERT_EQ(Login(), 0u);
    ASSERT_TRUE(MakeSm2Cnt(&cnt, &cardPub));
    const Bytes idA = {'s', 'p', 'o', 'n', 's', 'o', 'r'}, idB = {'c', 'a', 'r', 'd'};
    kotest::Sm2Party sponsor;
    const BlkPubKeyTag pa = kotest::PointKey(sponsor.Public()),
                       ra = kotest::PointKey(sponsor.Temp());
    BlkPubKeyTag rb{};
    u64 h = 0;
    ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, idA.data(), (u32)idA.size(),
                                            idB.data(), (u32)idB.size(), &pa, &ra, &rb, &h),
              0u);
    EXPECT_EQ((u32)h, cnt);
    const Bytes agreed =
        sponsor.Agree(true, idA, idB, cardPub, Bytes(rb.m_u1Sm2X, rb.m_u1Sm2X + 64), 16);
    const Bytes block = Pattern(16, 0x42);
    EXPECT_EQ(Ecb(h, kSm4, block), Crypt(kSm4, 0, true, false, agreed, {}, block));

    const Bytes key = Pattern(16, 0x6B);
    EVP_PKEY *k = kotest::Sm2Public(cardPub.data(), cardPub.data() + 32);
    const Bytes wrapped = kotest::Sm2Encrypt(k, key);
    EVP_PKEY_free(k);
    u8 plain[64];
    u32 plainLen = sizeof plain;
    ASSERT_EQ(XSlotCntDec(cnt, 1, 1, wrapped.data(), (u32)wrapped.size(), plain, &plainLen), 0u);
    EXPECT_EQ(Bytes(plain, plain + plainLen), key);
    const BlkSKeyWrapParamTag p = WrapParam(2, 1, kSm4, 0);
    u64 imported = 0;
    ASSERT_EQ(XSlotSKeyImport(cnt, &p, wrapped.data(), (u32)wrapped.size(), &imported), 0u);
    EXPECT_EQ((u32)imported, cnt);
    EXPECT_EQ(Ecb(imported, kSm4, block), Crypt(kSm4, 0, true, false, key, {}, block));
}

// Temporary SM2 key pairs from the card, in the current record and in the
// legacy one; RSA above 2048 bits has no legacy form.
TEST_P(FatSKeySim, TemporaryKeyPairs)
{
    BlkPubKeyTag key{};
    ASSERT_EQ(XSlotGenTempAsymKey2(slot, 2, 256, &key), 0u);
    EXPECT_EQ(key.m_u4AlgId, 2u);
    EXPECT_EQ(key.m_u4ModLen, 32u);
    EXPECT_NE(Bytes(key.m_u1Sm2X, key.m_u1Sm2X + 64), Bytes(64, 0));
    BlkAsymKey2048Tag legacy;
    memset(&legacy, 0, sizeof legacy);
    ASSERT_EQ(SlotGenTempAsymKey(slot, 2, 256, &legacy), 0u);
    EXPECT_EQ(legacy.m_u4AlgId, 2u);
    EXPECT_NE(Bytes(legacy.u.sm2.m_u1Sm2X, legacy.u.sm2.m_u1Sm2X + 64), Bytes(64, 0));
    EXPECT_EQ(SlotGenTempAsymKey(slot, 1, 4096, &legacy), 0xE0603004u);
}

// After imports, creation and ciphers the log holds no key value.
TEST_P(FatSKeySim, LogHoldsNoKeyValue)
{
    kotest::LogFileCapture log;
    if (!log.Ready())
        GTEST_SKIP() << "the daily log file cannot be written here";
    const Bytes plain = Pattern(16, 0xB7), des3 = Pattern(24, 0x4E);
    const u64 h = ImportPlain(kSm4, plain);
    EXPECT_EQ(Run(h, OpParam(kSm4, true, 1, 1, Pattern(16, 1)), Pattern(40, 8), {}).size(), 48u);
    const u64 soft = ImportPlain(kDes3, des3);
    EXPECT_EQ(Ecb(soft, kDes3, Pattern(16, 3)).size(), 16u);
    const kotest::OutsideKey outside(true);
    u8 wrapped[256];
    u32 len = sizeof wrapped;
    u64 made = 0;
    ASSERT_EQ(XSlotSKeyCreate(Handle(), kSm4, 0, &outside.Pub(), wrapped, &len, &made), 0u);
    const Bytes key = outside.Open(Bytes(wrapped, wrapped + len));
    EXPECT_EQ(Ecb(made, kSm4, Pattern(16, 5)).size(), 16u);
    EXPECT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Holding({plain, des3, key}), std::vector<std::string>{});
}

} // namespace
