// Applications, containers, keys, certificates, signing and decryption
// through the XSlot forwarders on the simulated GM key, with OpenSSL as the
// independent side.
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "allocated_bytes.h"
#include "cert_oracle.h"
#include "cnt_test_support.h"
#include "envelope_test_support.h"
#include "gm_sim_fixture.h"
#include "ko/hash.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "skey_test_support.h"

namespace {

using Bytes = std::vector<u8>;
using gmtest::GmSim;

struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey OsslKey(const BlkPubKeyTag &k) { return PKey(kotest::PublicKey(k)); }

class GmXSlot : public GmSim {
protected:
    u32 slot = 0, app = 0;
    void SetUp() override
    {
        GmSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = PlugOne();
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(XSlotAppOpen(slot, DefaultApp().c_str(), &app), 0u);
        const std::string pin = UserPin();
        ASSERT_EQ(XSlotVerifyPin(app, 1, (const u8 *)pin.data(), (u32)pin.size()), 0u);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        GmSim::TearDown();
    }
    u32 Cnt(const char *name)
    {
        u32 h = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &h), 0u);
        return h;
    }
    BlkPubKeyTag Pub(u32 h, u32 spec) { return kotest::ReadPub(h, spec); }
    Bytes SignData(u32 cnt, u32 spec, u32 alg, const Bytes &data)
    {
        const u32 hash = kotest::HashObject(slot, alg, data);
        const Bytes sig = kotest::SignHashObject(cnt, spec, hash);
        XSlotHashRelease(hash);
        return sig;
    }
    Bytes Dec(u32 cnt, u32 spec, const Bytes &in, u32 *rv)
    {
        u32 len = 0;
        *rv = XSlotCntDec(cnt, spec, 1, in.data(), (u32)in.size(), nullptr, &len);
        Bytes out(len);
        if (*rv == 0)
            *rv = XSlotCntDec(cnt, spec, 1, in.data(), (u32)in.size(), out.data(), &len);
        out.resize(*rv == 0 ? len : 0);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmXSlot, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

TEST_P(GmXSlot, ApplicationsCreateListOpenDelete)
{
    // The key creates an application only for an authenticated device.
    ASSERT_EQ(InTxn(slot, [&](const TokenOps &o,
                              BlkGMTokenCtxTag *) { return gmtest::AuthenticateDevice(slot, o); }),
              0u);
    const std::string so = AdminPin(), user = UserPin();
    u32 made = 0, opened = 0;
    ASSERT_EQ(XSlotAppCreate(slot, "Second", (const u8 *)so.data(), (u32)so.size(), 10,
                             (const u8 *)user.data(), (u32)user.size(), 10, 0xFF, &made),
              0u);
    u32 len = 0;
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    std::vector<char> list(len);
    ASSERT_EQ(XSlotAppEnum(slot, list.data(), &len), 0u);
    const std::string names(list.data(), len);
    EXPECT_NE(names.find(DefaultApp() + '\0'), std::string::npos);
    EXPECT_NE(names.find(std::string("Second") + '\0'), std::string::npos);
    ASSERT_EQ(XSlotAppOpen(slot, "Second", &opened), 0u);
    EXPECT_EQ(opened, made);
    for (const std::string &name : {std::string("Second"), DefaultApp()}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(XSlotAppDelete(slot, name.c_str()), 0u);
        EXPECT_NE(XSlotAppOpen(slot, name.c_str(), &opened), 0u);
    }
    len = 0;
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_LE(len, 2u);
}

TEST_P(GmXSlot, ContainersCreateListDelete)
{
    const u32 a = Cnt("alpha"), b = Cnt("beta");
    u32 n = 0;
    ASSERT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    ASSERT_EQ(n, 2u);
    u32 handles[2] = {};
    ASSERT_EQ(XSlotCntList(app, handles, &n), 0u);
    EXPECT_EQ(std::vector<u32>(handles, handles + 2), (std::vector<u32>{a, b}));
    u32 len = 0;
    ASSERT_EQ(XSlotCntListName(app, nullptr, &len), 0u);
    std::string names(len, '?');
    ASSERT_EQ(XSlotCntListName(app, &names[0], &len), 0u);
    EXPECT_EQ(names, std::string("alpha\0beta\0\0", 12));
    ASSERT_EQ(XSlotCntDelete(a, 0x33), 0u);
    u32 h = 0;
    EXPECT_NE(XSlotCntFind(app, "alpha", &h), 0u);
    ASSERT_EQ(XSlotCntFind(app, "beta", &h), 0u);
    EXPECT_EQ(h, b);
    n = 0;
    ASSERT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    EXPECT_EQ(n, 1u);
}

// Keys generated on the key: the public key read back, a certificate over
// it written and read, and its signatures over hash objects verified.
TEST_P(GmXSlot, GeneratedKeysCertificatesAndSignatures)
{
    struct Case {
        const char *name;
        u32 alg, bits, hash;
        const EVP_MD *(*md)();
    } cases[] = {
        {"rsa2048", KO_ASYM_RSA, 2048, KO_HASH_SHA256, EVP_sha256},
        {"sm2", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3},
    };
    const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 h = Cnt(c.name);
        ASSERT_EQ(XSlotCntGenKey(h, 2, c.alg, c.bits, 0), 0u);
        const BlkPubKeyTag pub = Pub(h, 2);
        EXPECT_EQ(pub.m_u4AlgId, c.alg);
        PKey k = OsslKey(pub);
        ASSERT_TRUE(k);
        EXPECT_EQ(EVP_PKEY_get_bits(k.get()), (int)c.bits);
        const Bytes sig = SignData(h, 2, c.hash, data);
        EXPECT_TRUE(kotest::VerifiesData(k.get(), c.md(), data, sig));
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_FALSE(kotest::VerifiesData(k.get(), c.md(), other, sig));

        const Bytes cert = kotest::SelfSignedCert(k.get(), c.name);
        ASSERT_EQ(XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size()), 0u);
        u32 len = 0;
        ASSERT_EQ(XSlotCntReadCert(h, 2, nullptr, &len), 0u);
        Bytes back(len);
        ASSERT_EQ(XSlotCntReadCert(h, 2, back.data(), &len), 0u);
        back.resize(len);
        EXPECT_EQ(back, cert);
    }
}

// RSA-4096 pairs are made on the key, read back and given a certificate,
// and they decrypt there (below); the model signs only with RSA keys whose
// block fits its 2,048-bit padding buffers and refuses longer ones cleanly.
TEST_P(GmXSlot, Rsa4096KeysAreMadeAndReadButNotSignedByTheModel)
{
    const u32 h = Cnt("rsa4096");
    const Bytes data = {'f', 'o', 'u', 'r', ' ', 'k', 'i', 'l', 'o', 'b', 'i', 't'};
    for (u32 spec : {2u, 1u}) {
        SCOPED_TRACE(spec);
        ASSERT_EQ(XSlotCntGenKey(h, spec, KO_ASYM_RSA, 4096, 0), 0u);
        const BlkPubKeyTag pub = Pub(h, spec);
        EXPECT_EQ(pub.m_u4ModLen, 512u);
        PKey k = OsslKey(pub);
        ASSERT_TRUE(k);
        EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 4096);
        const Bytes cert = kotest::SelfSignedCert(k.get(), "four kilobit");
        ASSERT_EQ(XSlotCntWriteCert(h, spec, cert.data(), (u32)cert.size()), 0u);
        u32 len = 0;
        ASSERT_EQ(XSlotCntReadCert(h, spec, nullptr, &len), 0u);
        Bytes back(len);
        ASSERT_EQ(XSlotCntReadCert(h, spec, back.data(), &len), 0u);
        EXPECT_EQ(back, cert);
        u32 hash = 0;
        ASSERT_EQ(XSlotHashInit(slot, KO_HASH_SHA256, &hash), 0u);
        ASSERT_EQ(XSlotHashData(hash, data.data(), (u32)data.size(), 1), 0u);
        Bytes sig(512);
        len = (u32)sig.size();
        EXPECT_EQ(XSlotCntSignHash(h, spec, hash, sig.data(), &len), 0xE0603001u);
        XSlotHashRelease(hash);
    }
}

// An SM2 key pair made by OpenSSL, enveloped under the container's
// signature key (session key wrapped by SM2, private key under SM4-ECB),
// imported as the exchange key, then signing with it.
TEST_P(GmXSlot, EnvelopedSm2KeyPairImportsAndSigns)
{
    const u32 h = Cnt("env");
    ASSERT_EQ(XSlotCntGenKey(h, 2, KO_ASYM_SM2, 256, 0), 0u);
    const BlkPubKeyTag protect = Pub(h, 2);
    PKey protectPub = OsslKey(protect);
    const Bytes skey = {'s', 'e', 's', 's', 'i', 'o', 'n', '-',
                        'k', 'e', 'y', '-', '0', '0', '0', '2'};
    const kotest::Sm2Envelope envelope(protectPub.get(), skey);
    const BlkEnvKeyTag env = envelope.Record();
    BlkPubKeyTag pub = kotest::PointKey(envelope.Point());
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(h, 1, 2, &env, &pub), 0u);
    const BlkPubKeyTag read = Pub(h, 1);
    EXPECT_EQ(Bytes(read.m_u1Sm2X, read.m_u1Sm2X + 64), envelope.Point());
    const Bytes data = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', 'd'};
    EXPECT_TRUE(
        kotest::VerifiesData(envelope.Pair(), EVP_sm3(), data, SignData(h, 1, KO_HASH_SM3, data)));
}

// OpenSSL ciphertexts taken by the key: RSA PKCS#1 v1.5, and SM2 in both
// part orders (the other order through the one retry).
TEST_P(GmXSlot, OpenSslCiphertextsDecryptOnTheKey)
{
    const u32 r = Cnt("rsa"), r4 = Cnt("rsa4096"), s = Cnt("sm2");
    ASSERT_EQ(XSlotCntGenKey(r, 1, KO_ASYM_RSA, 2048, 0), 0u);
    ASSERT_EQ(XSlotCntGenKey(r4, 1, KO_ASYM_RSA, 4096, 0), 0u);
    ASSERT_EQ(XSlotCntGenKey(s, 1, KO_ASYM_SM2, 256, 0), 0u);
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'd', 'a', 't', 'a'};

    auto rsaEncrypt = [&](u32 cnt) {
        return kotest::RsaPkcs1Encrypt(OsslKey(Pub(cnt, 1)).get(), plain);
    };
    const Bytes rct = rsaEncrypt(r), rct4 = rsaEncrypt(r4);
    ASSERT_EQ(rct.size(), 256u);
    ASSERT_EQ(rct4.size(), 512u);

    PKey sk = OsslKey(Pub(s, 1));
    const Bytes c132 = kotest::Sm2Encrypt(sk.get(), plain);
    // C1 || C2 || C3: the digest moved behind the cipher text.
    Bytes c123(c132.begin(), c132.begin() + 64);
    c123.insert(c123.end(), c132.begin() + 96, c132.end());
    c123.insert(c123.end(), c132.begin() + 64, c132.begin() + 96);

    const struct {
        const char *name;
        u32 cnt;
        const Bytes *ct;
    } cases[] = {{"rsa", r, &rct},
                 {"rsa4096", r4, &rct4},
                 {"sm2 c1c3c2", s, &c132},
                 {"sm2 c1c2c3", s, &c123}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        u32 rv = 0;
        EXPECT_EQ(Dec(k.cnt, 1, *k.ct, &rv), plain);
        EXPECT_EQ(rv, 0u);
    }
    // A damaged SM2 cipher text fails in both orders, never a wrong plaintext.
    Bytes bad = c132;
    bad[70] ^= 1;
    u32 rv = 0;
    EXPECT_TRUE(Dec(s, 1, bad, &rv).empty());
    EXPECT_NE(rv, 0u);
}

// SM2 decryptions in parts on a GM key, whose card takes a ciphertext of at
// most 2,024 bytes: parts up to that decrypt (the card sees only the whole
// ciphertext); the part that passes it is refused at once, what was
// gathered let go, and every part after it refused up to and including the
// last call; a gigabyte given in parts asks the card nothing.
TEST_P(GmXSlot, PartsGatherUpToWhatTheCardTakes)
{
    const u32 s = Cnt("sm2");
    ASSERT_EQ(XSlotCntGenKey(s, 1, KO_ASYM_SM2, 256, 0), 0u);
    PKey sk = OsslKey(Pub(s, 1));
    const u32 tooLong = 0xE0602000u;
    Bytes none(1);
    u32 n = 0;
    auto part = [&](const u8 *p, u32 len) {
        n = 1;
        return XSlotCntDec(s, 1, 0, p, len, none.data(), &n);
    };
    Bytes plain(KO_SM2_GATHER_MAX_GM - 96 + 1);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = (u8)(i * 5 + 3);
    // The longest the card takes, in parts.
    const Bytes longest(plain.begin(), plain.end() - 1);
    const Bytes c = kotest::Sm2Encrypt(sk.get(), longest);
    ASSERT_EQ(c.size(), KO_SM2_GATHER_MAX_GM);
    ASSERT_EQ(part(c.data(), 1000), 0u);
    EXPECT_EQ(n, 0u);
    Bytes out(longest.size());
    n = (u32)out.size();
    ASSERT_EQ(XSlotCntDec(s, 1, 1, c.data() + 1000, (u32)c.size() - 1000, out.data(), &n), 0u);
    EXPECT_EQ(out, longest);
    // One byte more: refused at the part that passes it, in one call too.
    const Bytes c1 = kotest::Sm2Encrypt(sk.get(), plain);
    const Bytes big(256 * 1024, 0x3C);
    out.resize(plain.size());
    const long before = ctl().StatusValue(serial, "answers");
    const size_t held = kotest::AllocatedBytes();
    ASSERT_EQ(part(c1.data(), 1900), 0u);
    EXPECT_EQ(part(c1.data() + 1900, (u32)c1.size() - 1900), tooLong);
    EXPECT_EQ(part(c1.data() + 20, 100), tooLong);
    EXPECT_EQ(part(c1.data() + 1, 10), tooLong);
    n = (u32)out.size();
    EXPECT_EQ(XSlotCntDec(s, 1, 1, c1.data(), 10, out.data(), &n), tooLong);
    n = (u32)out.size();
    EXPECT_EQ(XSlotCntDec(s, 1, 1, c1.data(), (u32)c1.size(), out.data(), &n), tooLong);
    // A gigabyte in parts.
    u32 refusedAt = 0;
    for (u32 i = 0; i < 4096; ++i) {
        const u32 rv = part(big.data(), (u32)big.size());
        if (rv != 0 && !refusedAt)
            refusedAt = i + 1;
        if (rv != 0) {
            EXPECT_EQ(rv, tooLong);
        }
    }
    EXPECT_EQ(refusedAt, 1u);
    n = (u32)out.size();
    EXPECT_EQ(XSlotCntDec(s, 1, 1, c1.data(), 10, out.data(), &n), tooLong);
    EXPECT_LT(kotest::AllocatedBytes(), held + 64 * 1024);
    EXPECT_EQ(ctl().StatusValue(serial, "answers"), before);
    // Then a decryption goes through.
    n = (u32)out.size();
    ASSERT_EQ(XSlotCntDec(s, 1, 1, c.data(), (u32)c.size(), out.data(), &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, longest);
}

// A container deleted here while another process has it open: the other
// gets a clean error for its old id, never the key of the container made
// next.
TEST_P(GmXSlot, ContainerDeletedUnderAnotherProcess)
{
    const u32 gone = Cnt("gone");
    ASSERT_EQ(XSlotCntGenKey(gone, 2, KO_ASYM_SM2, 256, 0), 0u);
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    const std::string found = peer.Do("cntfind " + std::to_string(slot) + " gone");
    ASSERT_EQ(found.substr(0, 9), "00000000 ");
    const std::string read = "cntpub " + std::to_string(slot) + " " + found.substr(9) + " 2";
    ASSERT_EQ(peer.Do(read).substr(0, 8), "00000000");
    ASSERT_EQ(XSlotCntDelete(gone, 0x33), 0u);
    const u32 next = Cnt("next");
    ASSERT_EQ(XSlotCntGenKey(next, 2, KO_ASYM_SM2, 256, 0), 0u);
    EXPECT_EQ(peer.Do(read).substr(0, 8), "E0603107");
    EXPECT_EQ(peer.Do("final"), "00000000");
}

} // namespace
