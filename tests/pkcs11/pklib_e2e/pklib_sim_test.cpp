// PKLib over the real slot service and token models with simulated keys:
// key-object handles made from the token's own object ids and parsed back
// on both models, and the key operations through them, checked by OpenSSL.
#include <openssl/evp.h>

#include "cert_oracle.h"
#include "ko/pklib.h"
#include "sm2_oracle.h"
#include "system_fixture.h"

namespace {

using namespace systest;

class PKLibSim : public SystemSim {
protected:
    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(PKLib_Initialize(), 0u);
    }
    void TearDown() override
    {
        PKLib_Finalize();
        SystemSim::TearDown();
    }
    u32 Type()
    {
        u32 type = 0;
        EXPECT_EQ(PKLibGetTokenType(slot, &type), 0u);
        return type;
    }
    // The three handles of a key pair, from the ids the token keeps for it.
    struct Handles {
        u64 pub = 0, pri = 0, cert = 0;
        u32 pubId = 0, priId = 0, certId = 0;
    };
    Handles HandlesOf(u32 cnt, u32 spec)
    {
        Handles h;
        EXPECT_EQ(XSlotObjectGetKeyPairId(cnt, spec, &h.pubId, &h.priId, &h.certId), 0u);
        const u32 type = Type();
        EXPECT_EQ(
            PKLibMakeKeyObjectHandle(type, CKO_PUBLIC_KEY, h.pubId, h.priId, h.certId, &h.pub), 0u);
        EXPECT_EQ(
            PKLibMakeKeyObjectHandle(type, CKO_PRIVATE_KEY, h.pubId, h.priId, h.certId, &h.pri),
            0u);
        EXPECT_EQ(
            PKLibMakeKeyObjectHandle(type, CKO_CERTIFICATE, h.pubId, h.priId, h.certId, &h.cert),
            0u);
        return h;
    }
    // The login through PKLib (the product's hook), and the application it
    // resolved, which the slot service's own open agrees with.
    u32 LoginApp()
    {
        const std::string pin = UserPin();
        EXPECT_EQ(PKLib_VerifyPin(slot, B(pin), L(pin), CKU_USER), 0u);
        u32 app = 0;
        EXPECT_EQ(PKLibOpenApp(slot, plat.szDefAppName, &app), 0u);
        if (Fat()) {
            EXPECT_EQ(app, slot);
        }
        return app;
    }
};

TEST_P(PKLibSim, KeyObjectHandlesRoundTrip)
{
    KeyWindows();
    const u32 app = LoginApp();
    const u32 cnt = Cnt(app, "p11-handles");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0), 0u);
    const Handles h = HandlesOf(cnt, 2);
    const u32 type = Type();
    EXPECT_EQ(type, Fat() ? 1u : 2u);
    const struct {
        u64 handle;
        u32 cls, id;
    } objects[] = {{h.pub, CKO_PUBLIC_KEY, h.pubId},
                   {h.pri, CKO_PRIVATE_KEY, h.priId},
                   {h.cert, CKO_CERTIFICATE, h.certId}};
    for (const auto &o : objects) {
        SCOPED_TRACE(o.cls);
        if (Fat()) {
            EXPECT_EQ(o.handle >> 24, o.cls); // class in the top byte
        } else {
            EXPECT_EQ(o.handle, o.id); // the token's own id
        }
        u32 cls = 99, id = 0, priv = 9, owner = 0;
        ASSERT_EQ(PKLibParseObjectHandle(slot, type, o.handle, &cls, &id, &priv, &owner), 0u);
        EXPECT_EQ(cls, o.cls);
        EXPECT_EQ(id, Fat() ? (o.id & 0xFFFFFFu) : o.id);
        EXPECT_EQ(owner, app);
        u32 spec = 0, container = 0, cls2 = 0, app2 = 0;
        ASSERT_EQ(PKLibGetObjectContainer(slot, o.handle, &spec, &container, &cls2, &app2), 0u);
        EXPECT_EQ(spec, 2u);
        EXPECT_EQ(container, cnt);
        EXPECT_EQ(cls2, o.cls);
    }
}

TEST_P(PKLibSim, SignVerifyAndDecryptThroughKeyHandles)
{
    KeyWindows();
    const u32 app = LoginApp();
    const u32 cnt = Cnt(app, "p11-keys");
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
    const Handles sign = HandlesOf(cnt, 2), exch = HandlesOf(cnt, 1);

    // The public key as PKLib reads it is the container's.
    const BlkPubKeyTag pub = Pub(cnt, 2);
    u8 x[32], y[32];
    u64 xl = sizeof x, yl = sizeof y;
    ASSERT_EQ(PKLibReadEccPublicKey(slot, sign.pub, x, &xl, y, &yl), 0u);
    EXPECT_EQ(Bytes(x, x + xl), Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32));
    EXPECT_EQ(Bytes(y, y + yl), Bytes(pub.m_u1Sm2Y, pub.m_u1Sm2Y + 32));

    // SM2 with SM3 over a hash object of the slot service. One DER element:
    // signed as a plain digest, never shown on the key.
    const Bytes data = {0x30, 0x0B, 0x0C, 0x09, 'p', 'k', 'l', 'i', 'b', ' ', 's', 'i', 'g'};
    u64 hash = 0;
    ASSERT_EQ(PKLibHashInit(slot, CKM_SM3, &hash), 0u);
    ASSERT_EQ(PKLibHashUpdate(hash, data.data(), data.size()), 0u);
    ASSERT_EQ(PKLibHashFinal(hash, nullptr, nullptr), 0u);
    u64 len = 0;
    ASSERT_EQ(PKLib_PriKeySign(CKM_SM3, 0, slot, sign.pri, hash, nullptr, &len), 0u);
    ASSERT_EQ(len, 64u);
    Bytes sig(len);
    u32 rv = PKLib_PriKeySign(CKM_SM3, 0, slot, sign.pri, hash, sig.data(), &len);
    if (rv == 0x60606001u) {
        // The product's policy: the initial user PIN must be changed first.
        const std::string next = "24681357", old = UserPin();
        ASSERT_EQ(PKLib_UpdatePin(slot, CKU_USER, B(old), L(old), B(next), L(next)), 0u);
        rv = PKLib_PriKeySign(CKM_SM3, 0, slot, sign.pri, hash, sig.data(), &len);
    }
    ASSERT_EQ(rv, 0u);
    EXPECT_TRUE(kotest::VerifiesData(pub, EVP_sm3(), data, sig));
    EXPECT_EQ(PKLib_Verify(0, slot, sign.pub, hash, sig.data(), sig.size()), 0u);
    sig[7] ^= 1;
    EXPECT_NE(PKLib_Verify(0, slot, sign.pub, hash, sig.data(), sig.size()), 0u);
    EXPECT_EQ(PKLibHashRelease(hash), 0u);

    // Encrypted to the exchange key by OpenSSL, decrypted on the token.
    const BlkPubKeyTag epub = Pub(cnt, 1);
    EVP_PKEY *k = kotest::Sm2Public(epub.m_u1Sm2X, epub.m_u1Sm2Y);
    const Bytes plain = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y', '!'};
    const Bytes cipher = kotest::Sm2Encrypt(k, plain);
    EVP_PKEY_free(k);
    u64 outLen = 0;
    ASSERT_EQ(PKLib_PriKeyDec(slot, exch.pri, nullptr, &outLen, cipher.data(), cipher.size(), 1),
              0u);
    ASSERT_GE(outLen, plain.size());
    Bytes out(outLen);
    u64 shortLen = plain.size() - 1;
    EXPECT_EQ(
        PKLib_PriKeyDec(slot, exch.pri, out.data(), &shortLen, cipher.data(), cipher.size(), 1),
        CKR_BUFFER_TOO_SMALL);
    EXPECT_GE(shortLen, plain.size());
    ASSERT_EQ(PKLib_PriKeyDec(slot, exch.pri, out.data(), &outLen, cipher.data(), cipher.size(), 1),
              0u);
    out.resize(outLen);
    EXPECT_EQ(out, plain);
    // And the other way: encrypted by the token's public-key operation.
    Bytes wrapped(plain.size() + 200);
    u64 wlen = wrapped.size();
    ASSERT_EQ(PKLib_PubKeyEnc(slot, exch.pub, wrapped.data(), &wlen, plain.data(), plain.size(), 1),
              0u);
    wrapped.resize(wlen);
    outLen = out.size() + 64;
    out.assign(outLen, 0);
    ASSERT_EQ(
        PKLib_PriKeyDec(slot, exch.pri, out.data(), &outLen, wrapped.data(), wrapped.size(), 1),
        0u);
    out.resize(outLen);
    EXPECT_EQ(out, plain);
}

TEST_P(PKLibSim, HostCiphersGiveTheStandardsAnswers)
{
    // FIPS-197 C.1 (AES-128) and the DES vector of FIPS 81 (ECB).
    const u8 aesKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const u8 aesIn[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Bytes aesOut = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                          0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    const u8 desKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const u8 desIn[8] = {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74}; // "Now is t"
    const Bytes desOut = {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15};
    Bytes out(16);
    u64 len = 0;
    ASSERT_EQ(PKLib_Encrypt(slot, 0, PKLIB_FAMILY_AES, 0, aesKey, 16, nullptr, 0, out.data(), &len,
                            aesIn, 16),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), aesOut);
    ASSERT_EQ(PKLib_Decrypt(slot, 0, PKLIB_FAMILY_AES, 0, aesKey, 16, nullptr, 0, out.data(), &len,
                            aesOut.data(), 16),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(aesIn, aesIn + 16));
    ASSERT_EQ(PKLib_Encrypt(slot, 0, PKLIB_FAMILY_DES, 0, desKey, 8, nullptr, 0, out.data(), &len,
                            desIn, 8),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), desOut);
}

INSTANTIATE_TEST_SUITE_P(Keys, PKLibSim, ::testing::ValuesIn(kKeyKinds), KindName);

} // namespace
