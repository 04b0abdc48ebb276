// A FAT key whose card leaves the file-system layout to the host: an older
// card OS (version below 0x200) formats to bare card files, and the
// product's layout variant of the format writes the smaller geometry itself
// (400 clusters of 64 bytes, 8 key-pair slots, 32 certificate blocks of 512
// bytes). The key is then used end to end through the XSlot forwarders, with
// RSA-4096 key pairs whose results OpenSSL checks.

#include "cert_oracle.h"
#include "fat_hooks.h"
#include "fat_sim_fixture.h"
#include "fat_variants.h"
#include "key_oracle.h"
#include "ko/hash.h"
#include "ko/slot_device.h"

namespace {

using namespace fattest;

constexpr u32 kNotFormatted = 0xE0603100u;

Bytes Hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

u32 Le(const Bytes &b, size_t at, int n)
{
    u32 v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

class FatHostLayout : public FatSim {
protected:
    // An older card OS fresh from the factory: its format leaves the layout
    // to the host, so there is no file system yet.
    void BeforeConnect() override
    {
        ASSERT_EQ(Cos("set version=511 layout=host"), "ok");
        ASSERT_EQ(Cos("format"), "ok");
    }
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        FatHookTable hooks;
        memcpy(&hooks, PlatformFatHooksStd(), sizeof hooks);
        hooks.pfnSendFmtApdu = PlatformFatFormatLayout;
        CosSetFatHooks(reinterpret_cast<const PlatformFatHooks *>(&hooks));
        // Formatting and key generation wait in a confirmation window.
        StartPrompt(std::vector<std::string>(16, "hang"));
        ASSERT_EQ(XSlotLibInit(), 0u);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        CosSetFatHooks(PlatformFatHooksStd());
        FatSim::TearDown();
    }
    Bytes Card(const char *fid, u32 offset, u32 length)
    {
        const std::string s = CardFile(fid, offset, length);
        EXPECT_EQ(s.substr(0, 3), "ok ") << s;
        return Hex(s.size() > 3 ? s.substr(3) : "");
    }
    u32 HashOf(u32 alg, const Bytes &data)
    {
        u32 h = 0;
        EXPECT_EQ(XSlotHashInit(slot, alg, &h), 0u);
        EXPECT_EQ(XSlotHashData(h, data.data(), (u32)data.size(), 1), 0u);
        return h;
    }
};

TEST_P(FatHostLayout, FormatsTheSmallerGeometryAndCarriesRsa4096Keys)
{
    u32 cnt = 0;
    EXPECT_EQ(XSlotCntCreate(slot, "early", &cnt), kNotFormatted);
    BlkInitTokenParamTag plain;
    memset(&plain, 0, sizeof plain);
    ASSERT_EQ(XSlotInitToken(slot, &plain), 0u);

    // The header the host wrote.
    const Bytes h = Card("2F3C", 0, 225);
    ASSERT_EQ(h.size(), 225u);
    EXPECT_EQ(std::string(h.begin() + 41, h.begin() + 49), "KokToken");
    EXPECT_EQ(h[57], 8);               // key-pair slots
    EXPECT_EQ(h[58], 64);              // bytes of one bitmap copy
    EXPECT_EQ(Le(h, 59, 2), 832u);     // cluster table
    EXPECT_EQ(Le(h, 61, 4), 22528u);   // area 1
    EXPECT_EQ(Le(h, 65, 4), 3072u);    // area 2
    EXPECT_EQ(Le(h, 69, 2), 64u);      // cluster size
    EXPECT_EQ(Le(h, 151, 2), 0x55AAu); // formatted
    EXPECT_EQ(h[153], 8);              // certificate slots
    EXPECT_EQ(h[154], 32);             // certificate blocks
    EXPECT_EQ(Le(h, 155, 2), 512u);    // of 512 bytes
    // The token record and the container table are the first files of area
    // 1: 2 and 8 clusters.
    const BlkTokenInfoTag info = Info();
    EXPECT_EQ(info.u4TotalSpace1, 352u * 64 + 32 * 512);
    EXPECT_EQ(info.u4TotalSpace2, 3072u);
    EXPECT_EQ(info.u4FreeSpace1, (352u - 10) * 64);
    EXPECT_EQ(info.u4FreeSpace2, 3072u);
    EXPECT_EQ(info.u4TokenParam, 4u);
    EXPECT_EQ(info.u4MaxPinLen, 20u);
    EXPECT_EQ(info.u4MinPinLen, 6u);

    ASSERT_EQ(XSlotVerifyPin(slot, 1, (const u8 *)"12345678", 8), 0u);
    ASSERT_EQ(XSlotCntCreate(slot, "rsa4096", &cnt), 0u);
    // The product puts every new pair in the signature half of the eight
    // key-pair slots: key files 0x8000 and 0x8001.
    const Bytes data = {'f', 'o', 'u', 'r', ' ', 'k', 'i', 'l', 'o', 'b', 'i', 't'};
    for (u32 spec : {2u, 1u}) {
        SCOPED_TRACE(spec);
        ASSERT_EQ(XSlotCntGenKey(cnt, spec, KO_ASYM_RSA, 4096, 0), 0u);
        BlkPubKeyTag pub{};
        ASSERT_EQ(XSlotCntReadPubKey2(cnt, spec, &pub), 0u);
        ASSERT_EQ(pub.m_u4ModLen, 512u);
        const Bytes file = Card(spec == 2 ? "8000" : "8001", 0, 4 + 512);
        ASSERT_EQ(file.size(), 516u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x02, 0x02, 0x00, 0x00}));
        EXPECT_EQ(Bytes(file.begin() + 4, file.end()), Bytes(pub.m_u1N, pub.m_u1N + 512));
        // Signed on the card, checked by OpenSSL.
        const u32 obj = HashOf(KO_HASH_SHA256, data);
        Bytes sig(512);
        u32 len = (u32)sig.size();
        ASSERT_EQ(XSlotCntSignHash(cnt, spec, obj, sig.data(), &len), 0u);
        XSlotHashRelease(obj);
        EXPECT_EQ(len, 512u);
        EXPECT_TRUE(kotest::VerifiesData(pub, EVP_sha256(), data, sig));
        // An OpenSSL ciphertext under the public key opens on the card.
        EVP_PKEY *k = kotest::PublicKey(pub);
        const Bytes block = kotest::RsaPkcs1Encrypt(k, data);
        EVP_PKEY_free(k);
        ASSERT_EQ(block.size(), 512u);
        Bytes out(512);
        u32 outLen = (u32)out.size();
        ASSERT_EQ(XSlotCntDec(cnt, spec, 1, block.data(), 512, out.data(), &outLen), 0u);
        out.resize(outLen);
        EXPECT_EQ(out, data);
    }

    // A certificate over the RSA-4096 key fills several 512-byte blocks.
    BlkPubKeyTag sigPub{};
    ASSERT_EQ(XSlotCntReadPubKey2(cnt, 2, &sigPub), 0u);
    EVP_PKEY *k = kotest::PublicKey(sigPub);
    const Bytes cert = kotest::SelfSignedCert(k, "four kilobit", 7, 800);
    EVP_PKEY_free(k);
    ASSERT_GT(cert.size(), 1024u);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 2, cert.data(), (u32)cert.size()), 0u);
    u32 len = 0;
    ASSERT_EQ(XSlotCntReadCert(cnt, 2, nullptr, &len), 0u);
    Bytes back(len);
    ASSERT_EQ(XSlotCntReadCert(cnt, 2, back.data(), &len), 0u);
    EXPECT_EQ(back, cert);
    const Bytes table = Card("2F3C", 153, 72);
    EXPECT_EQ(Le(table, 8, 4), (1u << ((cert.size() + 511) / 512)) - 1); // slot 0's blocks
    EXPECT_EQ(Le(table, 12, 4), (u32)cert.size());
    EXPECT_EQ(Card("5555", 0, 16), Bytes(cert.begin(), cert.begin() + 16));

    // A file of area 2 in its 48 clusters.
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "notes", 1000, 2, &file), 0u);
    EXPECT_EQ(file & 0x80000000u, 0x80000000u);
    const Bytes text(1000, 'n');
    ASSERT_EQ(XSlotFileWrite(slot, file, text.data(), 0, (u32)text.size()), 0u);
    Bytes read(1000);
    ASSERT_EQ(XSlotFileRead(slot, file, read.data(), 0, (u32)read.size()), 0u);
    EXPECT_EQ(read, text);
    EXPECT_EQ(Info().u4FreeSpace2, 3072u - 16 * 64);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatHostLayout, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
