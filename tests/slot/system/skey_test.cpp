// Session keys on both models: imported in the clear, made on the key under
// an outside key and exported again, unwrapped by a container key, and
// agreed by SM2 in either role, each checked against OpenSSL.
#include <openssl/rand.h>

#include "skey_test_support.h"
#include "sm2_agree_oracle.h"
#include "sm2_oracle.h"
#include "system_fixture.h"

namespace {

using namespace systest;
using kotest::Crypt;
using kotest::OpParam;
using kotest::Pattern;
using kotest::WrapParam;

constexpr u32 kSm4 = 0x400;

class SystemSKey : public SystemSim {
protected:
    u32 app = 0, cnt = 0;
    Bytes cntPub; // X || Y of the container's SM2 exchange key

    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
        cnt = Cnt(app, "skey");
        ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
        const BlkPubKeyTag k = Pub(cnt, 1);
        cntPub.assign(k.m_u1Sm2X, k.m_u1Sm2X + 64);
    }
    Bytes NewKey(const char *what)
    {
        Bytes k(16);
        EXPECT_EQ(RAND_priv_bytes(k.data(), (int)k.size()), 1);
        Secret(what, k);
        return k;
    }
    // One operation: init, one update after its size query, the final.
    Bytes Run(u64 h, const BlkSKeyOpParamTag &p, const Bytes &in)
    {
        return kotest::RunSKey(h, p, in);
    }
    // The key behind the handle enciphers as OpenSSL does with `key`.
    void ExpectKey(u64 h, const Bytes &key)
    {
        const Bytes block = Pattern(32, 0x42);
        EXPECT_EQ(Run(h, OpParam(kSm4, true, 0, 0), block),
                  Crypt(kSm4, 0, true, false, key, {}, block));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemSKey, ::testing::ValuesIn(kKeyKinds), KindName);

TEST_P(SystemSKey, PlainKeyEnciphersAndDeciphersAsOpenSsl)
{
    const Bytes key = NewKey("plain session key"), iv = Pattern(16, 0x90);
    const BlkSKeyWrapParamTag wrap = WrapParam(1, 0, kSm4, 1);
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyImport(slot, &wrap, key.data(), (u32)key.size(), &h), 0u);
    const struct {
        const char *what;
        u32 mode, padding;
        size_t length;
    } cases[] = {{"ecb", 0, 0, 48}, {"cbc padded", 1, 1, 37}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = Pattern(c.length, 3);
        const Bytes want = Crypt(kSm4, c.mode, true, c.padding, key, iv, data);
        EXPECT_EQ(Run(h, OpParam(kSm4, true, c.mode, c.padding, iv), data), want);
        EXPECT_EQ(Run(h, OpParam(kSm4, false, c.mode, c.padding, iv), want), data);
    }
    EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
}

// Made on the key under an outside RSA or SM2 key: OpenSSL opens the
// wrapping, the key enciphers with what it opened, and the export under the
// same outside key opens to it again.
TEST_P(SystemSKey, CreatedKeyOpensWithOpenSslAndExportsAgain)
{
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "sm2" : "rsa");
        const kotest::OutsideKey outside(sm2);
        u8 wrapped[256];
        u32 len = sizeof wrapped;
        u64 h = 0;
        ASSERT_EQ(XSlotSKeyCreate(cnt, kSm4, 0, &outside.Pub(), wrapped, &len, &h), 0u);
        const Bytes key = outside.Open(Bytes(wrapped, wrapped + len));
        Secret("created session key", key);
        ASSERT_EQ(key.size(), 16u);
        ExpectKey(h, key);
        u8 blob[256];
        u32 blobLen = sizeof blob;
        ASSERT_EQ(XSlotSKeyExport(h, kSm4, &outside.Pub(), blob, &blobLen), 0u);
        Bytes again(blob, blob + blobLen);
        if (sm2 && blobLen == 164 + 16) { // the ECC cipher blob: X, Y right-aligned in 64
            again.assign(blob + 32, blob + 64);
            again.insert(again.end(), blob + 96, blob + 160);
            again.insert(again.end(), blob + 164, blob + blobLen);
        }
        EXPECT_EQ(outside.Open(again), key);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
}

TEST_P(SystemSKey, KeyWrappedByOpenSslOpensUnderTheContainerKey)
{
    const Bytes key = NewKey("imported session key");
    EVP_PKEY *k = kotest::Sm2Public(cntPub.data(), cntPub.data() + 32);
    const Bytes wrapped = kotest::Sm2Encrypt(k, key);
    EVP_PKEY_free(k);
    const BlkSKeyWrapParamTag p = WrapParam(2, 1, kSm4, 0);
    u64 h = 0;
    ASSERT_EQ(XSlotSKeyImport(cnt, &p, wrapped.data(), (u32)wrapped.size(), &h), 0u);
    ExpectKey(h, key);
    EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
}

// SM2 agreement with OpenSSL's arithmetic on the other side, the key
// sponsoring and responding.
TEST_P(SystemSKey, AgreementInEitherRoleMatchesTheOtherSide)
{
    const Bytes sponsorId = {'s', 'p', 'o', 'n', 's', 'o', 'r'}, ownId = {'o', 'w', 'n'};
    {
        SCOPED_TRACE("key responds");
        kotest::Sm2Party sponsor;
        const BlkPubKeyTag pa = kotest::PointKey(sponsor.Public()),
                           ra = kotest::PointKey(sponsor.Temp());
        BlkPubKeyTag rb{};
        u64 h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenDataAndKey(cnt, 1, kSm4, 0, sponsorId.data(),
                                                (u32)sponsorId.size(), ownId.data(),
                                                (u32)ownId.size(), &pa, &ra, &rb, &h),
                  0u);
        const Bytes key =
            sponsor.Agree(true, sponsorId, ownId, cntPub, Bytes(rb.m_u1Sm2X, rb.m_u1Sm2X + 64), 16);
        Secret("agreed session key", key);
        ExpectKey(h, key);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
    {
        SCOPED_TRACE("key sponsors");
        kotest::Sm2Party responder;
        BlkPubKeyTag ra{};
        u64 agreement = 0, h = 0;
        ASSERT_EQ(XSlotSm2KeyAgreeGenData(cnt, 1, kSm4, 0, sponsorId.data(), (u32)sponsorId.size(),
                                          &ra, &agreement),
                  0u);
        const BlkPubKeyTag pb = kotest::PointKey(responder.Public()),
                           rb = kotest::PointKey(responder.Temp());
        ASSERT_EQ(XSlotSm2KeyAgreeGenKey(agreement, ownId.data(), (u32)ownId.size(), &pb, &rb, &h),
                  0u);
        const Bytes key = responder.Agree(false, ownId, sponsorId, cntPub,
                                          Bytes(ra.m_u1Sm2X, ra.m_u1Sm2X + 64), 16);
        Secret("agreed session key", key);
        ExpectKey(h, key);
        EXPECT_EQ(XSlotSKeyDestroy(h), 0u);
    }
}

} // namespace
