// Session keys through the installed library: wrapped by OpenSSL to a
// container's SM2 or RSA exchange key and imported, made on the key under an
// outside key and opened by OpenSSL, drawn by the library, and exported by
// handle; each checked by enciphering with it against OpenSSL.
#include <openssl/rand.h>

#include "key_oracle.h"
#include "skey_test_support.h"
#include "skf_fixture.h"
#include "sm2_oracle.h"

namespace skfe2e {
namespace {

using kotest::Crypt;
using kotest::Pattern;

constexpr ULONG kSm4Ecb = 0x401, kSm4Cbc = 0x402, kDes3Ecb = 0x80000401;

// The slot form X || Y || HASH || C as an ECCCIPHERBLOB (numbers
// right-aligned in their 64-byte fields).
Bytes CipherBlob(const Bytes &raw)
{
    const size_t c = raw.size() - 96;
    Bytes b(164 + c, 0);
    memcpy(b.data() + 32, raw.data(), 32);
    memcpy(b.data() + 96, raw.data() + 32, 32);
    memcpy(b.data() + 128, raw.data() + 64, 32);
    const ULONG len = (ULONG)c;
    memcpy(b.data() + 160, &len, 4);
    memcpy(b.data() + 164, raw.data() + 96, c);
    return b;
}
// And back.
Bytes RawOf(const ECCCIPHERBLOB *b)
{
    const u8 *p = reinterpret_cast<const u8 *>(b);
    Bytes raw(p + 32, p + 64);
    raw.insert(raw.end(), p + 96, p + 160);
    raw.insert(raw.end(), p + 164, p + 164 + b->CipherLen);
    return raw;
}

RSAPUBLICKEYBLOB RsaBlob(const BlkPubKeyTag &k)
{
    RSAPUBLICKEYBLOB b;
    memset(&b, 0, sizeof b);
    b.AlgID = SGD_RSA;
    b.BitLen = k.m_u4ModLen * 8;
    memcpy(b.Modulus + sizeof b.Modulus - k.m_u4ModLen, k.m_u1N, k.m_u4ModLen);
    memcpy(b.PublicExponent + 4 - k.m_u4ELen, k.m_u1E, k.m_u4ELen);
    return b;
}
ECCPUBLICKEYBLOB EccBlob(const BlkPubKeyTag &k)
{
    ECCPUBLICKEYBLOB b;
    memset(&b, 0, sizeof b);
    b.BitLen = 256;
    memcpy(b.XCoordinate + 32, k.m_u1Sm2X, 32);
    memcpy(b.YCoordinate + 32, k.m_u1Sm2Y, 32);
    return b;
}

class SessionKeyTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    std::string devName, appName;

    void SetUp() override
    {
        SkfTest::SetUp();
        if (HasFatalFailure())
            return;
        appName = "SkfSKey";
        app = PlugWithApp(GetParam(), appName, &dev, &devName);
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(Process::Get().PromptReady()); // the slot service shows its progress
    }

    // A container with an exchange key pair made on the key through the
    // slot function table (the interface's generation is not this part's),
    // and the pair's public key.
    HCONTAINER ContainerWithKey(const std::string &name, u32 algId, u32 bits, BlkPubKeyTag *pub)
    {
        HCONTAINER cnt = nullptr;
        EXPECT_EQ(f->CreateContainer(app, Text(name), &cnt), SAR_OK);
        const BlkSlotFunTag t = SlotTable();
        u32 slotApp = 0, slotCnt = 0;
        u32 rv = t.pfnSlotAppOpen(SlotOf(devName), appName.c_str(), &slotApp);
        if (rv == 0)
            rv = t.pfnSlotCntFind(slotApp, name.c_str(), &slotCnt);
        if (rv == 0)
            rv = t.pfnSlotCntGenKey(slotCnt, 1, algId, bits, algId == 1 ? 7 : 5);
        if (rv == 0)
            rv = t.pfnSlotCntReadPubKey2(slotCnt, 1, pub);
        if (slotApp)
            t.pfnSlotAppClose(slotApp);
        EXPECT_EQ(rv, 0u);
        return rv == 0 ? cnt : nullptr;
    }

    Bytes NewKey(size_t n)
    {
        Bytes k(n);
        EXPECT_EQ(RAND_bytes(k.data(), (int)n), 1);
        Secret("session key", k);
        return k;
    }

    // The key behind the handle enciphers as OpenSSL does with `key`.
    void ExpectKey(HANDLE h, u32 osslAlg, u32 osslMode, const Bytes &key)
    {
        Bytes data = Pattern(32, 0x4B), iv = Pattern(16, 1);
        BLOCKCIPHERPARAM p;
        memset(&p, 0, sizeof p);
        if (osslMode) {
            memcpy(p.IV, iv.data(), 16);
            p.IVLen = osslAlg == 0x400 ? 16 : 8;
            iv.resize(p.IVLen);
        }
        ASSERT_EQ(f->EncryptInit(h, p), SAR_OK);
        Bytes out(64);
        ULONG len = (ULONG)out.size();
        ASSERT_EQ(f->Encrypt(h, data.data(), (ULONG)data.size(), out.data(), &len), SAR_OK);
        out.resize(len);
        EXPECT_EQ(out, Crypt(osslAlg, osslMode, true, false, key, iv, data));
    }

    // What an export by handle under an outside RSA key carries.
    Bytes ExportedUnderRsa(HANDLE h, const kotest::OutsideKey &outside)
    {
        RSAPUBLICKEYBLOB blob = RsaBlob(outside.Pub());
        Bytes out(256);
        ULONG len = (ULONG)out.size();
        EXPECT_EQ(f->Ex_RSAExportSessionKeyByHandle(h, &blob, out.data(), &len), SAR_OK);
        EXPECT_EQ(len, 128u);
        out.resize(len);
        return outside.Open(out);
    }
};

// OpenSSL wraps a key to the container's exchange key; the token unwraps
// it; on a FAT token the library learns the value and exports it again.
TEST_P(SessionKeyTest, KeysWrappedByOpenSslImportUnderTheContainerKey)
{
    const struct {
        const char *what;
        u32 algId, bits;
    } pairs[] = {{"SM2", 2, 256}, {"RSA", 1, 1024}};
    const kotest::OutsideKey outside(false);
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.what);
        BlkPubKeyTag pub;
        memset(&pub, 0, sizeof pub);
        HCONTAINER cnt =
            ContainerWithKey(std::string("SkfImp") + pair.what, pair.algId, pair.bits, &pub);
        ASSERT_NE(cnt, nullptr);
        EVP_PKEY *k = kotest::PublicKey(pub);
        ASSERT_NE(k, nullptr);
        const struct {
            ULONG algId;
            u32 osslAlg, osslMode;
            size_t keyLen;
        } keys[] = {{kSm4Ecb, 0x400, 0, 16}, {kSm4Cbc, 0x400, 1, 16}, {kDes3Ecb, 0x4, 0, 24}};
        for (const auto &c : keys) {
            SCOPED_TRACE(c.algId);
            const Bytes key = NewKey(c.keyLen);
            Bytes wrapped = pair.algId == 2 ? CipherBlob(kotest::Sm2Encrypt(k, key))
                                            : kotest::RsaPkcs1Encrypt(k, key);
            ASSERT_FALSE(wrapped.empty());
            HANDLE h = nullptr;
            ASSERT_EQ(f->ImportSessionKey(cnt, c.algId, wrapped.data(), (ULONG)wrapped.size(), &h),
                      SAR_OK);
            ExpectKey(h, c.osslAlg, c.osslMode, key);
            if (GetParam().model == kFat) {
                EXPECT_EQ(ExportedUnderRsa(h, outside), key);
            } else {
                RSAPUBLICKEYBLOB blob = RsaBlob(outside.Pub());
                Bytes out(128);
                ULONG len = (ULONG)out.size();
                EXPECT_EQ(f->Ex_RSAExportSessionKeyByHandle(h, &blob, out.data(), &len),
                          SAR_NOTSUPPORTYETERR)
                    << "a GM token keeps the value to itself";
            }
            EXPECT_EQ(f->CloseHandle(h), SAR_OK);
        }
        EVP_PKEY_free(k);
    }
}

// A wrapped key whose blob says more than it holds, and missing arguments,
// are refused before anything is unwrapped.
TEST_P(SessionKeyTest, ImportRefusesWhatItCannotRead)
{
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    HCONTAINER cnt = ContainerWithKey("SkfBadImp", 2, 256, &pub);
    ASSERT_NE(cnt, nullptr);
    EVP_PKEY *k = kotest::PublicKey(pub);
    Bytes blob = CipherBlob(kotest::Sm2Encrypt(k, NewKey(16)));
    EVP_PKEY_free(k);
    HANDLE h = nullptr;
    EXPECT_EQ(f->ImportSessionKey(cnt, kSm4Ecb, blob.data(), 0, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportSessionKey(cnt, kSm4Ecb, nullptr, (ULONG)blob.size(), &h),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportSessionKey(cnt, kSm4Ecb, blob.data(), (ULONG)blob.size(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportSessionKey(cnt, 0x403, blob.data(), (ULONG)blob.size(), &h),
              SAR_NOTSUPPORTYETERR);
    // CipherLen past the bytes given, and a blob cut inside its header.
    const ULONG tooLong = 4096;
    Bytes lying = blob;
    memcpy(lying.data() + 160, &tooLong, 4);
    EXPECT_EQ(f->ImportSessionKey(cnt, kSm4Ecb, lying.data(), (ULONG)lying.size(), &h),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportSessionKey(cnt, kSm4Ecb, blob.data(), 100, &h), SAR_INVALIDPARAMERR);
}

// Made on the key under an outside key: OpenSSL opens what the token wrapped
// and enciphers as the key does.
TEST_P(SessionKeyTest, KeysMadeUnderAnOutsideKeyOpenWithOpenSsl)
{
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfExport"), &cnt), SAR_OK);
    const struct {
        ULONG algId;
        u32 osslAlg, osslMode;
        size_t keyLen;
    } keys[] = {{kSm4Ecb, 0x400, 0, 16}, {kSm4Cbc, 0x400, 1, 16}, {kDes3Ecb, 0x4, 0, 24}};
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        const kotest::OutsideKey outside(sm2);
        for (const auto &c : keys) {
            SCOPED_TRACE(c.algId);
            HANDLE h = nullptr;
            Bytes wrapped;
            if (sm2) {
                ECCPUBLICKEYBLOB blob = EccBlob(outside.Pub());
                Bytes room(164 + c.keyLen, 0xEE);
                auto *out = reinterpret_cast<ECCCIPHERBLOB *>(room.data());
                ASSERT_EQ(f->ECCExportSessionKey(cnt, c.algId, &blob, out, &h), SAR_OK);
                ASSERT_EQ(out->CipherLen, c.keyLen);
                wrapped = RawOf(out);
            } else {
                RSAPUBLICKEYBLOB blob = RsaBlob(outside.Pub());
                wrapped.assign(128, 0);
                ULONG len = 127;
                EXPECT_EQ(f->RSAExportSessionKey(cnt, c.algId, &blob, wrapped.data(), &len, &h),
                          SAR_INVALIDPARAMERR);
                len = 128;
                ASSERT_EQ(f->RSAExportSessionKey(cnt, c.algId, &blob, wrapped.data(), &len, &h),
                          SAR_OK);
                wrapped.resize(len);
            }
            const Bytes key = outside.Open(wrapped);
            Secret("session key", key);
            ASSERT_EQ(key.size(), c.keyLen);
            ExpectKey(h, c.osslAlg, c.osslMode, key);
            EXPECT_EQ(f->CloseHandle(h), SAR_OK);
        }
    }
}

// Keys whose value the library knows go out by handle under an outside
// RSA key (PKCS#1 type 2, opened by OpenSSL) or SM2 key; a key the library
// drew has no slot session key to encipher with.
TEST_P(SessionKeyTest, ExportByHandleCarriesTheKnownValue)
{
    const kotest::OutsideKey rsa(false), sm2(true);
    const Bytes key = NewKey(16);
    Bytes value = key;
    HANDLE plain = nullptr;
    ASSERT_EQ(f->SetSymmKey(dev, value.data(), kSm4Cbc, &plain), SAR_OK);
    EXPECT_EQ(ExportedUnderRsa(plain, rsa), key);

    RSAPUBLICKEYBLOB blob = RsaBlob(rsa.Pub());
    Bytes out(256);
    const struct {
        const char *what;
        ULONG bits;
        bool buffer;
        ULONG room, rv, len;
    } rows[] = {
        {"size of 1024 bits", 1024, false, 0, SAR_OK, 128},
        {"size of 2048 bits", 2048, false, 0, SAR_OK, 256},
        {"short buffer", 1024, true, 127, SAR_BUFFER_TOO_SMALL, 128},
        {"1536 bits", 1536, true, 256, SAR_INVALIDPARAMERR, 256},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        RSAPUBLICKEYBLOB b = blob;
        b.BitLen = r.bits;
        ULONG len = r.room;
        EXPECT_EQ(
            f->Ex_RSAExportSessionKeyByHandle(plain, &b, r.buffer ? out.data() : nullptr, &len),
            r.rv);
        EXPECT_EQ(len, r.len);
    }

    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfDrawn"), &cnt), SAR_OK);
    HANDLE drawn = nullptr;
    EXPECT_EQ(f->Ex_GenerateKey(cnt, kSm4Ecb, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->Ex_GenerateKey(cnt, kSm4Ecb, &drawn), SAR_OK);
    const Bytes drawnKey = ExportedUnderRsa(drawn, rsa);
    Secret("session key", drawnKey);
    EXPECT_EQ(drawnKey.size(), 16u);
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    EXPECT_NE(f->EncryptInit(drawn, p), SAR_OK);

    // Under SM2 the export is the software encryption of the value.
    ECCPUBLICKEYBLOB eb = EccBlob(sm2.Pub());
    Bytes room(164 + 16, 0);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(room.data());
    const ULONG rv = f->Ex_ECCExportSessionKeyByHandle(drawn, &eb, cipher);
    if (rv != SAR_NOTSUPPORTYETERR) { // the external-key encryption is another part's
        ASSERT_EQ(rv, SAR_OK);
        EXPECT_EQ(sm2.Open(RawOf(cipher)), drawnKey);
    }
    eb.BitLen = 512;
    EXPECT_EQ(f->Ex_ECCExportSessionKeyByHandle(drawn, &eb, cipher), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CloseHandle(drawn), SAR_OK);
    ULONG len = (ULONG)out.size();
    EXPECT_EQ(f->Ex_RSAExportSessionKeyByHandle(drawn, &blob, out.data(), &len),
              SAR_INVALIDHANDLEERR);
}

// Keys below a container go when it is closed; a plain key stays with its
// device until the device goes.
TEST_P(SessionKeyTest, KeysCloseWithTheirParents)
{
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfParent"), &cnt), SAR_OK);
    HANDLE drawn = nullptr, plain = nullptr;
    ASSERT_EQ(f->Ex_GenerateKey(cnt, kSm4Ecb, &drawn), SAR_OK);
    Bytes value = NewKey(16);
    ASSERT_EQ(f->SetSymmKey(dev, value.data(), kSm4Ecb, &plain), SAR_OK);
    EXPECT_EQ(f->SetSymmKey(dev, value.data(), 0x800, &plain), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(f->SetSymmKey(dev, nullptr, kSm4Ecb, &plain), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->CloseContainer(cnt), SAR_OK);
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    EXPECT_EQ(f->EncryptInit(drawn, p), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->EncryptInit(plain, p), SAR_OK);
    ASSERT_EQ(f->DisConnectDev(dev), SAR_OK);
    devices_.clear();
    EXPECT_EQ(f->EncryptInit(plain, p), SAR_INVALIDHANDLEERR);
}

// Neither model keeps keys under a container to be found again: the FAT
// model finds only keys its card holds in a form of its own, the GM model
// none.
TEST_P(SessionKeyTest, FindingAKeyUnderTheContainerIsRefused)
{
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(f->CreateContainer(app, Text("SkfFind"), &cnt), SAR_OK);
    HANDLE h = nullptr;
    EXPECT_EQ(f->Ex_GetSessionKey(cnt, kSm4Ecb, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->Ex_GetSessionKey(cnt, 0x403, &h), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(f->Ex_GetSessionKey(cnt, kSm4Ecb, &h),
              GetParam().model == kFat ? SAR_INVALIDPARAMERR : SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Models, SessionKeyTest, ::testing::Values(kFatHid, kGmHid), KindName);

} // namespace
} // namespace skfe2e
