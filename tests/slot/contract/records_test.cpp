// Every record the front ends hand the slot service, at its stated size,
// through the forwarders on both models: the operation succeeds (or gives the
// model's stated refusal) and touches no byte beyond the record.
#include <openssl/rand.h>

#include "contract_fixture.h"
#include "envelope_test_support.h"
#include "ko/hash.h"
#include "cert_oracle.h"
#include "key_oracle.h"
#include "ko/slot_device.h"
#include "ko/slot_ui.h"
#include "skey_test_support.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"

namespace {

using namespace contract;
using kotest::Crypt;

constexpr u32 kBadArg = 0xE0603004u, kUnsupported = 0xE0603001u, kTooSmall = 0xE0600005u;
constexpr u32 kSm4 = 0x400;

class ContractRecords : public ContractSim {};

INSTANTIATE_TEST_SUITE_P(Keys, ContractRecords, ::testing::ValuesIn(systest::kKeyKinds),
                         systest::KindName);

TEST_P(ContractRecords, TokenInformationInBothForms)
{
    Sized full(KO_TOKEN_INFO_SIZE);
    full.PutU32(0, KO_TOKEN_INFO_SIZE);
    full.PutU32(4, 2);
    ASSERT_EQ(XSlotGetTokenInfo(slot, full.As<BlkTokenInfoTag>()), 0u);
    EXPECT_EQ(full.U32(0), KO_TOKEN_INFO_SIZE);
    EXPECT_EQ(full.U32(4), 2u);
    EXPECT_EQ(full.U32(584), Fat() ? 1u : 2u); // token type
    const u32 labelLen = full.U32(40), snLen = full.U32(76);
    EXPECT_GT(labelLen, 0u);
    EXPECT_LE(labelLen, 32u);
    EXPECT_GT(snLen, 0u);
    EXPECT_LE(snLen, 32u);
    EXPECT_LE(full.U32(84), full.U32(88)); // PIN length limits

    // The older form: 392 bytes, whatever the model would write.
    Sized old(KO_TOKEN_INFO_OLD_SIZE);
    old.PutU32(0, KO_TOKEN_INFO_OLD_SIZE);
    ASSERT_EQ(XSlotGetTokenInfo(slot, old.As<BlkTokenInfoTag>()), 0u);
    EXPECT_EQ(old.U32(0), KO_TOKEN_INFO_OLD_SIZE);
    EXPECT_EQ(old.U32(4), 0u);
    EXPECT_EQ(memcmp(old.data() + 8, full.data() + 8, 36), 0) << "the label";
    // Less room than the older form is no token information record.
    Sized tiny(64);
    tiny.PutU32(0, 64);
    EXPECT_EQ(XSlotGetTokenInfo(slot, tiny.As<BlkTokenInfoTag>()), kBadArg);

    // The serial as text, in the 51 bytes callers give.
    Sized media(51);
    u32 len = 51;
    ASSERT_EQ(XSlotGetMediaId(slot, media.data(), &len), 0u);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(memchr(media.data(), 0, len), nullptr);
    // The slot list: 32 slot ids.
    Sized list(32 * 4);
    u32 count = 32;
    ASSERT_EQ(XSlotList(1, list.As<u32>(), &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list.U32(0), slot);
    EXPECT_EQ(XSlotList(1, nullptr, &count), kBadArg);
    // The parameter block: 512 bytes, flag 0.
    Sized param(512);
    len = 512;
    const u32 rv = XSlotGetParamEx(slot, 0, param.data(), &len, 0);
    EXPECT_EQ(rv, Fat() ? 0u : kUnsupported);
}

TEST_P(ContractRecords, ContainerKeyRecordsStayWithinTheirBytes)
{
    KeyWaits();
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    const u32 cnt = Sm2Cnt(app, "contract");

    Sized attr(132);
    ASSERT_EQ(XSlotCntGetInfo(cnt, attr.As<BlkCntAttrTag>()), 0u);
    EXPECT_EQ(attr.Text(0, 65), "contract");
    EXPECT_EQ(attr.U32(68), 8u);
    EXPECT_EQ(attr.U32(76) & 3u, 3u); // public and private key of key spec 2
    EXPECT_EQ(attr.U32(80), 1u);      // SM2
    EXPECT_EQ(attr.U32(84), 256u);
    EXPECT_EQ(attr.U32(104) & 3u, 0u); // no exchange pair

    Sized handles(32 * 4);
    u32 count = 32;
    ASSERT_EQ(XSlotCntList(app, handles.As<u32>(), &count), 0u);
    ASSERT_GE(count, 1u);

    Sized pub(sizeof(BlkPubKeyTag), 0x77);
    ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, pub.As<BlkPubKeyTag>()), 0u);
    EXPECT_EQ(pub.U32(0), (u32)KO_ASYM_SM2);
    EXPECT_EQ(pub.U32(4), 32u);
    const BlkPubKeyTag &key = *pub.As<BlkPubKeyTag>();

    // Verification with a public record of 1,036 bytes.
    const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 'c', 't'};
    u32 rv = 0;
    const Bytes sig = Sign(cnt, 2, HashOf(KO_HASH_SM3, data), &rv);
    ASSERT_EQ(rv, 0u);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(kotest::VerifiesData(key, EVP_sm3(), data, sig));
    Bytes bad = sig;
    bad[7] ^= 1;
    EXPECT_EQ(XSlotVerifySignHash2(slot, &key, HashOf(KO_HASH_SM3, data), sig.data(), 64), 0u);
    EXPECT_EQ(XSlotVerifySignHash2(slot, &key, HashOf(KO_HASH_SM3, data), bad.data(), 64),
              0xE060300Eu);

    // An SM2 pair made outside, imported in a 40-byte envelope under the
    // container's signature key, with its public record of 1,036 bytes.
    EVP_PKEY *protect = kotest::PublicKey(key);
    Bytes skey(16);
    ASSERT_EQ(RAND_priv_bytes(skey.data(), 16), 1);
    Secret("contract envelope key", skey);
    const kotest::Sm2Envelope envelope(protect, skey);
    EVP_PKEY_free(protect);
    Secret("contract imported private key", envelope.Private());
    Sized env(sizeof(BlkEnvKeyTag));
    BlkEnvKeyTag &e = *env.As<BlkEnvKeyTag>();
    e = envelope.Record();
    Sized imported(sizeof(BlkPubKeyTag));
    BlkPubKeyTag &ip = *imported.As<BlkPubKeyTag>();
    ip = kotest::PointKey(envelope.Point());
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(cnt, 1, 2, &e, &ip), 0u);
    EXPECT_EQ(Bytes(ip.m_u1Sm2X, ip.m_u1Sm2X + 64), envelope.Point());
    Sized read(sizeof(BlkPubKeyTag));
    ASSERT_EQ(XSlotCntReadPubKey2(cnt, 1, read.As<BlkPubKeyTag>()), 0u);
    EXPECT_EQ(Bytes(read.data() + 8, read.data() + 72), envelope.Point());

    // A temporary key pair: the FAT model makes one, the GM model has none.
    Sized temp(sizeof(BlkPubKeyTag));
    rv = XSlotGenTempAsymKey2(slot, KO_ASYM_SM2, 256, temp.As<BlkPubKeyTag>());
    if (Fat()) {
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(temp.U32(0), (u32)KO_ASYM_SM2);
    } else {
        EXPECT_EQ(rv, 0xE0600013u);
    }
}

TEST_P(ContractRecords, AgreementPointsAreOnlyTheirOwnBytes)
{
    KeyWaits();
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    const u32 cnt = Cnt(app, "agree");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
    const BlkPubKeyTag own = Pub(cnt, 1);
    const Bytes ownPoint(own.m_u1Sm2X, own.m_u1Sm2X + 64);
    const Bytes idA = {'a'}, idB = {'b', 'b'};
    auto point = [](const Bytes &xy, Sized &out) {
        BlkPubKeyTag &k = *out.As<BlkPubKeyTag>();
        k.m_u4AlgId = KO_ASYM_SM2;
        k.m_u4ModLen = 32;
        memcpy(k.m_u1Sm2X, xy.data(), 64);
    };
    const Bytes block = kotest::Pattern(16, 3);
    auto ecb = [&](u64 h) {
        Sized op(sizeof(BlkSKeyParamTag));
        *op.As<BlkSKeyParamTag>() = kotest::OpParam(kSm4, true, 0, 0);
        return kotest::RunSKey(h, *op.As<BlkSKeyParamTag>(), block);
    };
    {
        SCOPED_TRACE("the key responds");
        kotest::Sm2Party sponsor;
        Sized pa(sizeof(BlkPubKeyTag)), ra(sizeof(BlkPubKeyTag)), rb(sizeof(BlkPubKeyTag));
        point(sponsor.Public(), pa);
        point(sponsor.Temp(), ra);
        u64 h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, idA.data(), 1, idB.data(), 2,
                                                pa.As<BlkPubKeyTag>(), ra.As<BlkPubKeyTag>(),
                                                rb.As<BlkPubKeyTag>(), &h),
                  0u);
        const Bytes key =
            sponsor.Agree(true, idA, idB, ownPoint, Bytes(rb.data() + 8, rb.data() + 72), 16);
        Secret("contract agreed key", key);
        EXPECT_EQ(ecb(h), Crypt(kSm4, 0, true, false, key, {}, block));
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
    {
        SCOPED_TRACE("the key sponsors");
        kotest::Sm2Party responder;
        Sized ra(sizeof(BlkPubKeyTag)), pb(sizeof(BlkPubKeyTag)), rb(sizeof(BlkPubKeyTag));
        u64 agreement = 0, h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenData(cnt, 1, kSm4, 0, idA.data(), 1, ra.As<BlkPubKeyTag>(),
                                          &agreement),
                  0u);
        point(responder.Public(), pb);
        point(responder.Temp(), rb);
        ASSERT_EQ(XSlotSm2KeyAgreeGenKey(agreement, idB.data(), 2, pb.As<BlkPubKeyTag>(),
                                         rb.As<BlkPubKeyTag>(), &h),
                  0u);
        const Bytes key =
            responder.Agree(false, idB, idA, ownPoint, Bytes(ra.data() + 8, ra.data() + 72), 16);
        Secret("contract agreed key", key);
        EXPECT_EQ(ecb(h), Crypt(kSm4, 0, true, false, key, {}, block));
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
}

TEST_P(ContractRecords, SessionKeyFileAndFingerprintRecords)
{
    KeyWaits();
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);

    // A plain session key: the 256-byte description, the 84-byte parameters.
    const Bytes key = kotest::Pattern(16, 0x31), iv = kotest::Pattern(16, 0x52);
    Sized desc(sizeof(BlkSKeyImportTag));
    BlkSKeyImportTag &d = *desc.As<BlkSKeyImportTag>();
    d.u4Size = 256;
    d.u4WrapType = 1;
    d.u4SymmAlgId = kSm4;
    d.u4Mode = 1;
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyImport(slot, &d, key.data(), 16, &h), 0u);
    EXPECT_EQ((u32)h, 0xFFFFFF00u | slot);
    Sized op(sizeof(BlkSKeyParamTag));
    *op.As<BlkSKeyParamTag>() = kotest::OpParam(kSm4, true, 1, 1, iv);
    const Bytes plain = kotest::Pattern(21, 9);
    EXPECT_EQ(kotest::RunSKey(h, *op.As<BlkSKeyParamTag>(), plain),
              Crypt(kSm4, 1, true, true, key, iv, plain));
    EXPECT_EQ(XSlotSKeyDestroy(h), 0u);

    // Extended file attributes: the whole 176-byte record.
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "cfile", 20, 0x10, 0x10, &file), 0u);
    Sized fattr(sizeof(BlkFileAttrExTag));
    ASSERT_EQ(XSlotFileGetAttrEx(app, file, fattr.As<BlkFileAttrExTag>()), 0u);
    EXPECT_EQ(fattr.Text(0, 32), "cfile");
    EXPECT_EQ(fattr.U32(36), 20u);
    EXPECT_EQ(XSlotFileDelete(app, file), 0u);

    // The fingerprint alias list: 233 bytes; less room is refused first.
    Sized fp(sizeof(BlkFpEnumInfoTag));
    fp.PutU32(4, sizeof(BlkFpEnumInfoTag));
    EXPECT_EQ(XSlotFpEnumAlias(app, 6, fp.As<BlkFpEnumInfoTag>()), Fat() ? kUnsupported : 0u);
    if (!Fat()) {
        EXPECT_EQ(fp.U32(4), 233u);
        EXPECT_EQ(fp.data()[12], 0u); // none registered
    }
    Sized shortFp(232);
    shortFp.PutU32(4, 232);
    EXPECT_EQ(XSlotFpEnumAlias(app, 6, shortFp.As<BlkFpEnumInfoTag>()), kTooSmall);

    // Application information: 49 bytes, the name at 8 (GM); a FAT key
    // keeps none.
    Sized info(49);
    const u32 rv = XSlotAppGetInfo(app, info.As<BlkAppInfoTag>());
    if (Fat()) {
        EXPECT_NE(rv, 0u);
    } else {
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(info.Text(8, 32), std::string(plat.szDefAppName));
    }
}

// The remote-unblock record is 40 bytes and read within them; a record of
// another shape (no hash id in its second word) is refused before any of its
// words is taken for a pointer.
TEST_P(ContractRecords, RemoteUnblockRecordIsReadWithinItsSize)
{
    const u8 auth[16] = {0x30, 0x0E};
    const u8 challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string pin = "13572468";
    Sized rec(sizeof(BlkRemoteAuthTag));
    BlkRemoteAuthTag &r = *rec.As<BlkRemoteAuthTag>();
    // The FAT product signs remote commands with RSA: SHA-256; the GM card with SM3.
    const u32 hash = Fat() ? 0x80000003u : 0x80000006u;
    r = {Fat() ? 0u : 1u, hash, auth, sizeof auth, challenge, sizeof challenge};
    KeyWaits(); // the FAT key's window around its command
    const u32 app = OpenApp();
    // FAT: the product has no remote command builder; GM: no authorisation
    // parameters were asked of the key first.
    EXPECT_EQ(XSlotUnblockPinRemote(app, &r, 1, B(pin), L(pin)), Fat() ? 0xE0600003u : 0xE0603107u);
    r.u4HashAlgId = 0;
    EXPECT_EQ(XSlotUnblockPinRemote(app, &r, 1, B(pin), L(pin)), kBadArg);
    r.u4HashAlgId = hash;
    r.pu1AuthData = nullptr;
    EXPECT_EQ(XSlotUnblockPinRemote(app, &r, 1, B(pin), L(pin)), kBadArg);
}

// The key manager's remote unblock as it reaches the slot service: the slot
// id as the handle and the full form of the record (mode 0, SM3, the
// issuer's authorisation and the 8-byte value), whatever the key. A GM key
// takes it once its parameters were asked (the issuer's authorisation: SM3
// of the card's nonce) and sets the new user PIN; this product's FAT keys
// sign remote commands with RSA, where SM3 names no signature.
TEST_P(ContractRecords, RemoteUnblockInTheManagersForm)
{
    const u32 app = OpenApp();
    ASSERT_TRUE(SetUserPinLeft(0));
    const std::string pin = "24681357";
    const u8 value[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Sized nonce(64);
    u32 n = 64;
    ASSERT_EQ(XSlotGetRemoteAuthParam(slot, 1, nonce.data(), &n), Fat() ? 0xE0600003u : 0u);
    u8 auth[32] = {};
    unsigned authLen = 0;
    if (!Fat()) {
        ASSERT_EQ(n, 16u);
        ASSERT_EQ(EVP_Digest(nonce.data(), n, auth, &authLen, EVP_sm3(), nullptr), 1);
    }
    // Mode 0 still wants both of its pairs.
    Sized rec(sizeof(BlkRemoteAuthTag));
    BlkRemoteAuthTag &r = *rec.As<BlkRemoteAuthTag>();
    r = {0, 0x80000006u, auth, sizeof auth, nullptr, 0};
    EXPECT_EQ(XSlotUnblockPinRemote(slot, &r, 1, B(pin), L(pin)), kBadArg);
    r.pu1Value = value;
    r.u4ValueLen = sizeof value;
    EXPECT_EQ(XSlotUnblockPinRemote(slot, &r, 1, B(pin), L(pin)), Fat() ? kBadArg : 0u);
    if (Fat())
        return;
    u32 max = 0, left = 0;
    ASSERT_EQ(XSlotGetPinInfo(app, 1, &max, &left, nullptr), 0u);
    EXPECT_GT(max, 0u);
    EXPECT_EQ(left, max) << "unblocked";
    EXPECT_EQ(XSlotVerifyPin(app, 1, B(pin), L(pin)), 0u);
    // The card's parameters serve one unblock.
    EXPECT_EQ(XSlotUnblockPinRemote(slot, &r, 1, B(pin), L(pin)), 0xE0603107u);
}

// The prompt record (40 bytes) and the verification's two words.
TEST_P(ContractRecords, PromptAndDialogRecords)
{
    StartPrompt({"button:2", "pin:" + UserPin()});
    Sized msg(sizeof(BlkUiMsgDescTag));
    BlkUiMsgDescTag &m = *msg.As<BlkUiMsgDescTag>();
    m.u4Size = 40;
    m.u4Async = 1;
    m.u4SlotId = slot;
    m.u4Code = 0xE06163C2u;
    m.u4Param = 7;
    EXPECT_EQ(XSlotUiPrompt(KO_UI_PROMPT_DESCRIPTOR, 0, &m, 40), UI_PROMPT_BUTTON2);
    const tagBlkUiParam shown = Shown(0);
    EXPECT_EQ((u32)shown.blkHeader.enUiCmdType, (u32)UI_CMD_MESSAGE);
    EXPECT_EQ((u32)shown.unUiData.blkMsg.u4MsgId, 0xE06163C2u);
    // Fewer bytes than the record is no record: nothing of it is read.
    Sized part(39);
    EXPECT_EQ(XSlotUiPrompt(KO_UI_PROMPT_DESCRIPTOR, 0, part.data(), 39), kBadArg);
    EXPECT_EQ(XSlotUiPrompt(KO_UI_PROMPT_DESCRIPTOR, 0, nullptr, 40), kBadArg);

    const u32 app = OpenApp();
    Sized mode(8);
    mode.PutU32(4, 4);
    ASSERT_EQ(XSlotCachePinClr(app, 1), 0u);
    EXPECT_EQ(XSlotUiVerifyPin(app, 1, mode.As<u32>()), 0u);
    EXPECT_EQ((u32)Shown(1).blkHeader.enUiCmdType, (u32)UI_CMD_VERIFY_PIN);
    EXPECT_EQ(Windows(), 2);
}

} // namespace
