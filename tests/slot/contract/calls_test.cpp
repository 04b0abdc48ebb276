// The calls, codes, callback order and configuration offsets the front ends
// may rely on, against what is built; the feedback modes of session keys
// (CFB, OFB) against OpenSSL where the key is held in the host, refused where
// only a card holds it; the PIN cache by PIN type; the format request's SO
// PIN kept from the token model.
#include <mutex>
#include <utility>
#include <vector>

#include "contract_fixture.h"
#include "ko/hash.h"
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "ko/slot_device.h"
#include "skey_test_support.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"

namespace {

using namespace contract;
using kotest::Crypt;
using kotest::Pattern;

constexpr u32 kBadArg = 0xE0603004u, kUnsupported = 0xE0603001u, kTooSmall = 0xE0600005u,
              kNoCache = 0xE060300Du;
constexpr u32 kSm4 = 0x400, kDes3 = 0x2;

class ContractCalls : public ContractSim {};

INSTANTIATE_TEST_SUITE_P(Keys, ContractCalls, ::testing::ValuesIn(systest::kKeyKinds),
                         systest::KindName);

TEST_P(ContractCalls, ResultCodesOfTheContract)
{
    KeyWaits();
    const u32 app = OpenApp();
    // A wrong PIN: 63Cx with the tries left.
    const u32 left = PinLeft(app);
    const std::string wrong = "00000000";
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(wrong), L(wrong)), 0xE06163C0u | (left - 1));
    ASSERT_EQ(Login(app), 0u);

    const u32 cnt = Sm2Cnt(app, "codes");
    EXPECT_EQ(XSlotCntDelete(cnt, 0x1003), kBadArg);
    u32 sigLen = 0;
    const u32 h = HashOf(KO_HASH_SM3, Pattern(10, 1));
    EXPECT_EQ(XSlotCntSignHash(cnt, 2, h, nullptr, &sigLen), 0u);
    EXPECT_EQ(sigLen, 64u);
    XSlotHashRelease(h);
    // Encryption into too little room: 0xE0600005 and the length needed.
    const Bytes plain = Pattern(20, 2);
    u8 out[8];
    u32 outLen = sizeof out;
    EXPECT_EQ(XSlotCntEnc(cnt, 2, 1, plain.data(), (u32)plain.size(), out, &outLen), kTooSmall);
    EXPECT_EQ(outLen, (u32)plain.size() + 96);

    u32 file = 0, again = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "twice", 8, 0x10, 0x10, &file), 0u);
    EXPECT_EQ(XSlotFileCreateViaNameEx(app, "twice", 8, 0x10, 0x10, &again), 0xE060310Cu);
    EXPECT_NE(XSlotFileFindEx(app, "absent", &again), 0u);
    EXPECT_EQ(XSlotFileDelete(app, file), 0u);

    u32 id = 0;
    EXPECT_EQ(XSlotObjectCreate(app, 5, 16, &id), kBadArg);
    u32 type = 0, objectId = 0, objectApp = 0;
    const u32 parsed = XSlotObjectParseHandle(slot, 0x10000001u, &type, &objectId, &objectApp);
    if (Fat()) {
        EXPECT_EQ(parsed, kUnsupported);
    }
    EXPECT_EQ(XSlotRegDevEventCallback(0, 1, nullptr), kBadArg);
    EXPECT_EQ(XSlotRegDevEventCallback(9, 1, nullptr), kBadArg);
}

// The PIN cache by PIN type: 1 the user PIN, 6 the finger's record first
// (a key without fingers answers from the user PIN), the administrator PIN
// never cached.
TEST_P(ContractCalls, PinCacheByPinType)
{
    KeyWaits();
    const u32 app = OpenApp();
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), kNoCache);
    ASSERT_EQ(Login(app), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 6), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 2), kBadArg);
    EXPECT_EQ(XSlotCachePinClr(app, 2), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), 0u) << "clearing the SO PIN forgets no user PIN";
    EXPECT_EQ(XSlotCachePinClr(app, 99), kBadArg);
    EXPECT_EQ(XSlotCachePinClr(app, 1), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 1), kNoCache);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 6), kNoCache);
}

// Callbacks in index order; for each, removal before insertion, and the
// other kinds only without either, in their fixed order.
std::mutex g_seenLock;
std::vector<std::pair<u32, u32>> g_seen;
template <u32 Index>
void Record(u32, u32 bit)
{
    std::lock_guard<std::mutex> l(g_seenLock);
    g_seen.emplace_back(Index, bit);
}

TEST_P(ContractCalls, CallbacksInIndexAndBitOrder)
{
    ASSERT_EQ(XSlotRegDevEventCallback(kCallbackIndex, 0, nullptr), 0u);
    ASSERT_EQ(XSlotRegDevEventCallback(5, 1, Record<5>), 0u); // SKF
    ASSERT_EQ(XSlotRegDevEventCallback(2, 1, Record<2>), 0u); // PKCS#11
    ASSERT_EQ(XSlotRegDevEventCallback(8, 1, Record<8>), 0u);
    ASSERT_EQ(XSlotRegDevEventCallback(8, 0, Record<8>), 0u); // cleared again
    const u32 changes[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};
    const struct {
        u32 bits;
        std::vector<u32> each;
    } cases[] = {
        {0x7FC, std::vector<u32>(std::begin(changes), std::end(changes))},
        {0x3 | 0x7FC, {2, 1}},
        {0x1 | 0x10, {1}},
        {0x2 | 0x10, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        {
            std::lock_guard<std::mutex> l(g_seenLock);
            g_seen.clear();
        }
        SlotCallRegisterdCallBack(slot, c.bits);
        std::vector<std::pair<u32, u32>> want;
        for (u32 index : {2u, 5u})
            for (u32 bit : c.each)
                want.emplace_back(index, bit);
        std::lock_guard<std::mutex> l(g_seenLock);
        EXPECT_EQ(g_seen, want);
    }
    XSlotRegDevEventCallback(2, 0, nullptr);
    XSlotRegDevEventCallback(5, 0, nullptr);
    XSlotRegDevEventCallback(kCallbackIndex, 1, systest::EventLog::Callback);
}

// CFB and OFB: run in the host for a key whose value the host holds (a FAT
// key's plain session key), matching OpenSSL, also for a short last block;
// refused as not supported where only a card holds the key.
TEST_P(ContractCalls, FeedbackModesWhereTheKeyIsHeldInTheHost)
{
    KeyWaits();
    const Bytes iv16 = Pattern(16, 0x61), iv8 = Pattern(8, 0x62);
    const struct {
        u32 alg, keyLen;
        const Bytes &iv;
    } ciphers[] = {{kSm4, 16, iv16}, {kDes3, 16, iv8}};
    for (const auto &c : ciphers) {
        for (u32 mode : {2u, 8u}) {
            SCOPED_TRACE(std::to_string(c.alg) + " mode " + std::to_string(mode));
            const Bytes key = Pattern(c.keyLen, (u8)(mode + c.alg));
            const BlkSKeyImportTag d = kotest::WrapParam(1, 0, c.alg, mode);
            u64 h = 0;
            const u32 imported = XSlotSKeyImport(slot, &d, key.data(), c.keyLen, &h);
            if (!Fat()) {
                EXPECT_EQ(imported, kUnsupported);
                continue;
            }
            ASSERT_EQ(imported, 0u);
            for (u32 pad : {0u, 1u}) {
                SCOPED_TRACE(pad ? "padded" : "unpadded");
                for (bool encrypt : {true, false}) {
                    // 37 bytes: whole blocks across two updates, then a short one.
                    const Bytes plain = Pattern(37, 0x11);
                    Bytes padded = plain;
                    const size_t b = c.iv.size();
                    if (pad)
                        padded.insert(padded.end(), b - plain.size() % b,
                                      (u8)(b - plain.size() % b));
                    const Bytes cipher = Crypt(c.alg, mode, true, false, key, c.iv, padded);
                    const Bytes &in = encrypt ? plain : cipher;
                    const BlkSKeyParamTag p = kotest::OpParam(c.alg, encrypt, mode, pad, c.iv);
                    EXPECT_EQ(kotest::RunSKey(h, p, in, {13}), encrypt ? cipher : plain);
                }
            }
            EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
        }
    }
    if (!Fat())
        return;
    // A FAT key agreed on the card: the card alone holds it.
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    const u32 cnt = Cnt(app, "agreed");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
    kotest::Sm2Party sponsor;
    const BlkPubKeyTag pa = kotest::PointKey(sponsor.Public()),
                       ra = kotest::PointKey(sponsor.Temp());
    BlkPubKeyTag rb{};
    const Bytes idA = {'a'}, idB = {'b'};
    u64 agreed = 0;
    ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, idA.data(), 1, idB.data(), 1, &pa, &ra,
                                            &rb, &agreed),
              0u);
    const BlkSKeyParamTag cfb = kotest::OpParam(kSm4, true, 2, 0, iv16);
    EXPECT_EQ(XSlotSKeyOperationInit(agreed, &cfb), kUnsupported);
    EXPECT_EQ(XSlotSKeyDestroy(agreed), 0u);
}

// The platform record where the front ends read it.
TEST_P(ContractCalls, PlatformRecordOffsets)
{
    BlkPlatCfgTag *rec = nullptr;
    ASSERT_EQ(GetPlatCfg(&rec), 0u);
    const u8 *raw = reinterpret_cast<const u8 *>(rec);
    KoCfgUse *store = nullptr;
    const u32 bodyLen = (u32)g_pu1ConfigProjStd[0] << 24 | (u32)g_pu1ConfigProjStd[1] << 16 |
                        (u32)g_pu1ConfigProjStd[2] << 8 | g_pu1ConfigProjStd[3];
    ASSERT_EQ(KoCfgInit(g_pu1ConfigProjStd + 4, bodyLen, &store), 0u);
    ASSERT_EQ(KoCfgSetLangId(store, 1), 0u); // English: the texts front ends read
    const struct {
        u32 item, at;
    } words[] = {{0x00020010u, 4}, {0x00020011u, 8}, {0x00020013u, 80}, {0x00020014u, 84}};
    for (const auto &w : words) {
        u32 v = 0, at = 0;
        ASSERT_EQ(KoCfgGetU4(store, w.item, &v), 0u);
        memcpy(&at, raw + w.at, 4);
        EXPECT_EQ(at, v) << w.at;
    }
    const struct {
        u32 item, at;
    } texts[] = {
        {0x00110031u, 2436}, {0x00010006u, 2620}, {0x0011002Du, 2653}, {0x0011002Eu, 2686}};
    for (const auto &t : texts) {
        char text[128] = {};
        u32 n = sizeof text;
        ASSERT_EQ(KoCfgGetString(store, t.item, text, &n), 0u);
        EXPECT_STREQ(reinterpret_cast<const char *>(raw + t.at), text) << t.at;
    }
    u8 value[64] = {};
    u32 n = sizeof value, at = 0;
    ASSERT_EQ(KoCfgGetValue(store, 0x0010002Fu, value, &n), 0u);
    memcpy(&at, raw + 2784, 4);
    EXPECT_EQ(at, n);
    EXPECT_EQ(memcmp(raw + 2719, value, n), 0);
    KoCfgRelease(store);
}

// The slot function table as a caller of the stated size receives it.
TEST_P(ContractCalls, FunctionTableOfTheStatedSize)
{
    Sized table(KO_SLOT_FUN_SIZE, 0xAB);
    table.PutU32(0, KO_SLOT_FUN_SIZE);
    ASSERT_EQ(SlotGetFunctionList(table.As<BlkSlotFunTag>()), 0u);
    EXPECT_EQ(table.U32(4), 0x00060300u);
    void *first = nullptr;
    memcpy(&first, table.data() + 8, sizeof first);
    EXPECT_EQ(first, reinterpret_cast<void *>(&SlotLibInit));
    // No room for the header: refused, nothing written.
    Sized tiny(4, 0xCD);
    tiny.PutU32(0, 4);
    EXPECT_EQ(SlotGetFunctionList(tiny.As<BlkSlotFunTag>()), kBadArg);
    EXPECT_EQ(tiny.U32(0), 4u);
}

// A format request carries the caller's SO PIN at 76: the token model is
// handed the request without it, so it can never become the user PIN.
BlkInitTokenParamTag g_seenInit;
decltype(TokenOps::pfnTokenInit) g_realInit[3];

template <u32 Type>
u32 SeenInit(u32 slotId, const BlkInitTokenParamTag *p)
{
    memcpy(&g_seenInit, p, sizeof g_seenInit);
    return g_realInit[Type](slotId, p);
}

template <u32 Type>
u32 RecordingFiller(TokenOps *t)
{
    KO_TRY(Type == KO_TOKEN_FAT ? PlatformFatTokenOpsInit(t) : PlatformGMTokenOpsInit(t));
    g_realInit[Type] = t->pfnTokenInit;
    t->pfnTokenInit = SeenInit<Type>;
    return KO_R_OK;
}

class ContractInit : public ContractSim {
protected:
    void BeforeList() override
    {
        slottest::InstallPlatform(productId, RecordingFiller<KO_TOKEN_FAT>,
                                  RecordingFiller<KO_TOKEN_GM>);
        if (!Fat()) { // the GM card otherwise wants device authentication first
            ASSERT_EQ(Cos("set dev-auth-checks=0").substr(0, 2), "ok");
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, ContractInit, ::testing::ValuesIn(systest::kKeyKinds),
                         systest::KindName);

TEST_P(ContractInit, SoPinNeverReachesTheTokenModel)
{
    KeyWaits();
    const std::string so = "87654321", label = "contract";
    Sized req(sizeof(BlkInitTokenParamTag));
    BlkInitTokenParamTag &p = *req.As<BlkInitTokenParamTag>();
    memcpy(p.szLabel, label.data(), label.size());
    p.u4LabelLen = (u32)label.size();
    memcpy(p.au1Pin, so.data(), so.size());
    p.u4PinLen = (u32)so.size();
    p.u1UserPinRetry = 6;
    memset(&g_seenInit, 0x5A, sizeof g_seenInit);
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    EXPECT_EQ(std::string(g_seenInit.szLabel, g_seenInit.u4LabelLen), label);
    EXPECT_EQ(g_seenInit.u4PinLen, 0u);
    EXPECT_EQ(Bytes(g_seenInit.au1Pin, g_seenInit.au1Pin + 64), Bytes(64, 0));
    EXPECT_EQ(g_seenInit.u1UserPinRetry, 6);
    // The caller's record is read only.
    EXPECT_EQ(std::string((const char *)p.au1Pin, p.u4PinLen), so);
    // The key keeps the product's default user PIN, not the SO PIN.
    const u32 app = OpenApp();
    EXPECT_EQ(Login(app), 0u);
    // An all-zero request: as the host bridge and the token manager send it.
    Sized zero(sizeof(BlkInitTokenParamTag));
    EXPECT_EQ(XSlotInitToken(slot, zero.As<BlkInitTokenParamTag>()), 0u);
}

} // namespace
