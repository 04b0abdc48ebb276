// Containers, keys, certificates, signing and the container ciphers through
// the XSlot forwarders on the simulated FAT key, with OpenSSL as the
// independent side.
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>

#include "cert_oracle.h"
#include "cnt_test_support.h"
#include "fat_sim_fixture.h"
#include "skey_test_support.h"
#include "ko/hash.h"
#include "key_oracle.h"
#include "sm2_oracle.h"

namespace {

using namespace fattest;

EVP_PKEY *OsslKey(const BlkPubKeyTag &k) { return kotest::PublicKey(k); }

class FatXSlot : public FatSim {
protected:
    u32 app = 0;
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        StartPrompt(std::vector<std::string>(40, "hang"));
        ASSERT_EQ(XSlotLibInit(), 0u);
        app = slot; // application 0
        ASSERT_EQ(Login(), 0u);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        FatSim::TearDown();
    }
    u32 Cnt(const char *name)
    {
        u32 h = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &h), 0u);
        return h;
    }
    BlkPubKeyTag Pub(u32 h, u32 spec) { return kotest::ReadPub(h, spec); }
    u32 HashOf(u32 alg, const Bytes &data) { return kotest::HashObject(slot, alg, data); }
    Bytes Sign(u32 cnt, u32 spec, u32 hash, u32 *rv = nullptr)
    {
        return kotest::SignHashObject(cnt, spec, hash, rv);
    }
};

TEST_P(FatXSlot, ContainersCreateFindListDelete)
{
    const u32 a = Cnt("alpha"), b = Cnt("beta");
    u32 h = 0;
    ASSERT_EQ(XSlotCntFind(app, "beta", &h), 0u);
    EXPECT_EQ(h, b);
    EXPECT_NE(XSlotCntFind(app, "bet", &h), 0u);
    u32 n = 0;
    ASSERT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);
    u32 handles[2] = {};
    n = 1;
    EXPECT_EQ(XSlotCntList(app, handles, &n), 0xE0600005u);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(XSlotCntList(app, handles, &n), 0u);
    EXPECT_EQ(std::vector<u32>(handles, handles + 2), (std::vector<u32>{a, b}));
    u32 len = 0;
    ASSERT_EQ(XSlotCntListName(app, nullptr, &len), 0u);
    std::string names(len, '?');
    ASSERT_EQ(XSlotCntListName(app, &names[0], &len), 0u);
    EXPECT_EQ(names, std::string("alpha\0beta\0\0", 12));
    ASSERT_EQ(XSlotCntDelete(a, 0x33), 0u);
    EXPECT_NE(XSlotCntFind(app, "alpha", &h), 0u);
    n = 0;
    ASSERT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    EXPECT_EQ(n, 1u);
}

TEST_P(FatXSlot, GeneratedKeysSignHashObjectsForOpenSsl)
{
    struct Case {
        const char *name;
        u32 alg, bits, hash;
        const EVP_MD *(*md)();
    } cases[] = {
        {"rsa1024 sha1", KO_ASYM_RSA, 1024, KO_HASH_SHA1, EVP_sha1},
        {"rsa2048 sha256", KO_ASYM_RSA, 2048, KO_HASH_SHA256, EVP_sha256},
        {"sm2 sm3", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3},
    };
    // One DER element: signed as a plain digest, Za in front for SM2.
    const Bytes data = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x07};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 h = Cnt(c.name);
        ASSERT_EQ(XSlotCntGenKey(h, 2, c.alg, c.bits, 0), 0u);
        const BlkPubKeyTag pub = Pub(h, 2);
        EVP_PKEY *k = OsslKey(pub);
        const u32 obj = HashOf(c.hash, data);
        const Bytes sig = Sign(h, 2, obj);
        EXPECT_TRUE(kotest::VerifiesData(k, c.md(), data, sig));
        Bytes bad = sig;
        bad[3] ^= 1;
        for (const Bytes *s : {&sig, static_cast<const Bytes *>(&bad)}) {
            const u32 v = HashOf(c.hash, data);
            EXPECT_EQ(XSlotVerifySignHash2(slot, &pub, v, s->data(), (u32)s->size()) == 0,
                      s == &sig);
            EXPECT_EQ(kotest::VerifiesData(k, c.md(), data, *s), s == &sig);
            XSlotHashRelease(v);
        }
        XSlotHashRelease(obj);
        EVP_PKEY_free(k);
    }
}

TEST_P(FatXSlot, CertificatesStayAfterAReplug)
{
    const u32 r = Cnt("rsa"), s = Cnt("sm2");
    ASSERT_EQ(XSlotCntGenKey(r, 1, KO_ASYM_RSA, 1024, 0), 0u);
    ASSERT_EQ(XSlotCntGenKey(s, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *rk = OsslKey(Pub(r, 1)), *sk = OsslKey(Pub(s, 2));
    const Bytes rc = kotest::SelfSignedCert(rk, "rsa user"),
                sc = kotest::SelfSignedCert(sk, "sm2 user");
    ASSERT_EQ(XSlotCntWriteCert(r, 1, rc.data(), (u32)rc.size()), 0u);
    ASSERT_EQ(XSlotCntWriteCert(s, 2, sc.data(), (u32)sc.size()), 0u);
    EVP_PKEY_free(rk);
    EVP_PKEY_free(sk);
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    u32 slots[32], n = 32;
    XSlotList(1, slots, &n);
    ASSERT_TRUE(Ok("plug serial=" + serial + " " + std::string(GetParam().plug)));
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    app = slot;
    // Certificates are read without the user PIN.
    const struct {
        const char *name;
        u32 spec;
        const Bytes *cert;
    } checks[] = {{"rsa", 1, &rc}, {"sm2", 2, &sc}};
    for (const auto &c : checks) {
        u32 h = 0;
        ASSERT_EQ(XSlotCntFind(app, c.name, &h), 0u);
        u32 len = 0;
        ASSERT_EQ(XSlotCntReadCert(h, c.spec, nullptr, &len), 0u);
        Bytes back(len);
        ASSERT_EQ(XSlotCntReadCert(h, c.spec, back.data(), &len), 0u);
        EXPECT_EQ(back, *c.cert) << c.name;
        EXPECT_EQ(XSlotCntReadCert(h, 3 - c.spec, nullptr, &len), 0xE0603106u) << c.name;
    }
}

// After a replug the card has forgotten the user PIN: every use of a private
// key and every change to key files and certificates is refused by the card
// and leaves the key as it was, until the user logs in again.
TEST_P(FatXSlot, PrivateKeyUseAndChangesWaitForTheUserPin)
{
    const u32 r = Cnt("rsa");
    ASSERT_EQ(XSlotCntGenKey(r, 2, KO_ASYM_RSA, 1024, 0), 0u);
    const BlkPubKeyTag pub = Pub(r, 2);
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    u32 slots[32], n = 32;
    XSlotList(1, slots, &n);
    ASSERT_TRUE(Ok("plug serial=" + serial + " " + std::string(GetParam().plug)));
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    app = slot;
    u32 h = 0;
    ASSERT_EQ(XSlotCntFind(app, "rsa", &h), 0u);
    const Bytes data = {'n', 'o', ' ', 'p', 'i', 'n'};
    EVP_PKEY *k = OsslKey(pub);
    const Bytes cert = kotest::SelfSignedCert(k, "no pin");
    constexpr u32 kNeedsPin = 0xE0616982u;
    const u32 hash = HashOf(KO_HASH_SHA256, data);
    u32 rv = 0;
    EXPECT_TRUE(Sign(h, 2, hash, &rv).empty());
    EXPECT_EQ(rv, kNeedsPin) << "sign";
    XSlotHashRelease(hash);
    EXPECT_EQ(XSlotCntGenKey(h, 2, KO_ASYM_RSA, 1024, 0), kNeedsPin) << "replace key";
    EXPECT_EQ(XSlotCntGenKey(h, 1, KO_ASYM_SM2, 256, 0), kNeedsPin) << "new key";
    EXPECT_EQ(XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size()), kNeedsPin) << "cert";
    // Nothing changed: the same key, no certificate.
    BlkPubKeyTag same{};
    ASSERT_EQ(XSlotCntReadPubKey2(h, 2, &same), 0u);
    EXPECT_EQ(memcmp(&same, &pub, sizeof pub), 0);
    u32 len = 0;
    EXPECT_EQ(XSlotCntReadCert(h, 2, nullptr, &len), 0xE0603106u);

    ASSERT_EQ(Login(), 0u);
    const u32 again = HashOf(KO_HASH_SHA256, data);
    const Bytes sig = Sign(h, 2, again);
    XSlotHashRelease(again);
    EXPECT_TRUE(kotest::VerifiesData(k, EVP_sha256(), data, sig));
    EXPECT_EQ(XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size()), 0u);
    EVP_PKEY_free(k);
}

TEST_P(FatXSlot, OpenSslCiphertextsDecryptOnTheKey)
{
    const u32 r = Cnt("rsa"), s = Cnt("sm2");
    ASSERT_EQ(XSlotCntGenKey(r, 1, KO_ASYM_RSA, 1024, 0), 0u);
    ASSERT_EQ(XSlotCntGenKey(s, 1, KO_ASYM_SM2, 256, 0), 0u);
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    EVP_PKEY *rk = OsslKey(Pub(r, 1));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(rk, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    size_t n = 128;
    Bytes ct(n);
    ASSERT_EQ(EVP_PKEY_encrypt(c, ct.data(), &n, plain.data(), plain.size()), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(rk);
    u32 len = 0;
    ASSERT_EQ(XSlotCntDec(r, 1, 1, ct.data(), 128, nullptr, &len), 0u);
    Bytes back(len);
    ASSERT_EQ(XSlotCntDec(r, 1, 1, ct.data(), 128, back.data(), &len), 0u);
    EXPECT_EQ(back, plain);
    // The raw flag hands out the block as the card decrypts it.
    rk = OsslKey(Pub(r, 1));
    Bytes raw(128, 0x3C);
    raw[0] = 0x00;
    raw[1] = 0x01;
    c = EVP_PKEY_CTX_new(rk, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
    n = 128;
    ASSERT_EQ(EVP_PKEY_encrypt(c, ct.data(), &n, raw.data(), raw.size()), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(rk);
    Bytes block(128);
    len = 128;
    ASSERT_EQ(XSlotCntDec(r, 1, 0x80000000u, ct.data(), 128, block.data(), &len), 0u);
    EXPECT_EQ(block, raw);
    len = 128;
    EXPECT_EQ(XSlotCntDec(r, 1, 1, ct.data(), 128, block.data(), &len), 0xE0600003u);

    EVP_PKEY *sk = OsslKey(Pub(s, 1));
    const Bytes sct = kotest::Sm2Encrypt(sk, plain);
    EVP_PKEY_free(sk);
    len = 64;
    back.assign(64, 0);
    ASSERT_EQ(XSlotCntDec(s, 1, 1, sct.data(), (u32)sct.size(), back.data(), &len), 0u);
    back.resize(len);
    EXPECT_EQ(back, plain);
    // SlotCntEnc then SlotCntDec.
    Bytes enc(256);
    len = 256;
    ASSERT_EQ(XSlotCntEnc(s, 1, 1, plain.data(), (u32)plain.size(), enc.data(), &len), 0u);
    enc.resize(len);
    len = 64;
    back.assign(64, 0);
    ASSERT_EQ(XSlotCntDec(s, 1, 1, enc.data(), (u32)enc.size(), back.data(), &len), 0u);
    back.resize(len);
    EXPECT_EQ(back, plain);
}

// An SM2 pair carried in an envelope for the container's RSA exchange key
// signs through the slot service, and OpenSSL checks it with the pair it
// generated.
TEST_P(FatXSlot, EnvelopedSm2KeySignsForOpenSsl)
{
    const u32 h = Cnt("envelope");
    ASSERT_EQ(XSlotCntGenKey(h, 1, KO_ASYM_RSA, 2048, 0), 0u);
    EVP_PKEY *wrap = OsslKey(Pub(h, 1));
    BlkPubKeyTag carried{};
    ASSERT_EQ(XSlotGenTempAsymKey2(slot, KO_ASYM_SM2, 256, &carried), 0u);
    const Bytes sym(16, 0x5A);
    Bytes wrapped(256);
    size_t n = wrapped.size();
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(wrap, nullptr);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(c, wrapped.data(), &n, sym.data(), sym.size()), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(wrap);
    Bytes encD = kotest::Crypt(0x400, 0, true, false, sym, {},
                               Bytes(carried.m_u1Sm2D, carried.m_u1Sm2D + 32));
    const BlkEnvelopedKeyTag env{8, 128, wrapped.data(), 256, encD.data(), 32, 0};
    BlkPubKeyTag answered{};
    ASSERT_EQ(XSlotCntEnvImportAsymKey2(h, 2, 1, &env, &answered), 0u);
    EXPECT_EQ(Bytes(answered.m_u1Sm2X, answered.m_u1Sm2X + 32),
              Bytes(carried.m_u1Sm2X, carried.m_u1Sm2X + 32));
    // OpenSSL's key is built from the generated pair, not from the card.
    EVP_PKEY *k = OsslKey(carried);
    // One DER element: signed as a plain digest, with no window to confirm.
    const Bytes data = {0x30, 0x06, 0x02, 0x01, 0x09, 0x04, 0x01, 0x03};
    const u32 obj = HashOf(KO_HASH_SM3, data);
    EXPECT_TRUE(kotest::VerifiesData(k, EVP_sm3(), data, Sign(h, 2, obj)));
    XSlotHashRelease(obj);
    EVP_PKEY_free(k);
}

// A certificate written through this process is the one a second process
// reads from the card.
TEST_P(FatXSlot, CertificateWrittenHereReadsInAnotherProcess)
{
    const u32 h = Cnt("shared");
    ASSERT_EQ(XSlotCntGenKey(h, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *k = OsslKey(Pub(h, 2));
    const Bytes cert = kotest::SelfSignedCert(k, "shared user");
    EVP_PKEY_free(k);
    ASSERT_EQ(XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size()), 0u);
    Peer peer;
    char init[32];
    snprintf(init, sizeof init, "init %08X", productId);
    ASSERT_EQ(peer.Do(init), "00000000");
    const std::string listed = peer.Do("list");
    ASSERT_EQ(listed.substr(0, 9), "00000000 ");
    u32 fnv = 2166136261u;
    for (u8 b : cert)
        fnv = (fnv ^ b) * 16777619u;
    char want[40];
    snprintf(want, sizeof want, "00000000 %zu %08X", cert.size(), fnv);
    EXPECT_EQ(peer.Do("cert " + listed.substr(9) + " " + std::to_string(h >> 16) + " 2"), want);
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// SM2 ciphertexts in either part order decrypt through the slot service:
// the order the card does not take is retried in the other.
TEST_P(FatXSlot, Sm2CiphertextsDecryptInEitherOrder)
{
    const u32 h = Cnt("sm2dec");
    ASSERT_EQ(XSlotCntGenKey(h, 1, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *k = OsslKey(Pub(h, 1));
    const Bytes plain = {'o', 'r', 'd', 'e', 'r', 's', '!'};
    const Bytes c1c3c2 = kotest::Sm2Encrypt(k, plain);
    EVP_PKEY_free(k);
    Bytes c1c2c3(c1c3c2.begin(), c1c3c2.begin() + 64);
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 96, c1c3c2.end());
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
    const struct {
        const char *order;
        const Bytes *ct;
    } cases[] = {{"c1c3c2", &c1c3c2}, {"c1c2c3", &c1c2c3}};
    // The retry logs in again from the PIN cache that the login filled.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        Bytes back(64);
        u32 len = (u32)back.size();
        ASSERT_EQ(XSlotCntDec(h, 1, 1, c.ct->data(), (u32)c.ct->size(), back.data(), &len), 0u);
        back.resize(len);
        EXPECT_EQ(back, plain);
    }
}

// A full key: the housekeeping hook makes room by removing the containers
// without a certificate; without the hook the card has no free record.
TEST_P(FatXSlot, FullKeyMakesRoomOnlyThroughTheHook)
{
    const u32 kept = Cnt("c1");
    ASSERT_EQ(XSlotCntGenKey(kept, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *k = OsslKey(Pub(kept, 2));
    const Bytes cert = kotest::SelfSignedCert(k, "kept user");
    EVP_PKEY_free(k);
    ASSERT_EQ(XSlotCntWriteCert(kept, 2, cert.data(), (u32)cert.size()), 0u);
    for (const char *name : {"c2", "c3", "c4", "c5", "c6", "c7", "c8"})
        Cnt(name);
    auto names = [&] {
        u32 len = 0;
        EXPECT_EQ(XSlotCntListName(app, nullptr, &len), 0u);
        std::string all(len, '?');
        EXPECT_EQ(XSlotCntListName(app, &all[0], &len), 0u);
        return all;
    };
    const PlatformSlotHooksTag installed = *SlotHooks();
    PlatformSlotHooksTag without = installed;
    without.pfnCntCreate = nullptr;
    ASSERT_EQ(SlotSetPlatformSlotHooks(&without), 0u);
    u32 h = 0;
    EXPECT_EQ(XSlotCntCreate(app, "c9", &h), KO_R_FAT_NO_FREE_ID);
    ASSERT_EQ(SlotSetPlatformSlotHooks(&installed), 0u);
    EXPECT_EQ(names(), std::string("c1\0c2\0c3\0c4\0c5\0c6\0c7\0c8\0\0", 25));
    ASSERT_EQ(XSlotCntCreate(app, "c9", &h), 0u);
    EXPECT_EQ(names(), std::string("c1\0c9\0\0", 7));
    u32 len = 0;
    ASSERT_EQ(XSlotCntReadCert(kept, 2, nullptr, &len), 0u);
    EXPECT_EQ(len, cert.size());
}

std::mutex g_seenLock;
std::vector<u32> g_seen, g_raised;
u32 (*g_raise)(u32, u32) = nullptr;
void Record(u32, u32 flag)
{
    std::lock_guard<std::mutex> l(g_seenLock);
    g_seen.push_back(flag);
}
u32 RecordRaise(u32 slot, u32 flag)
{
    g_raised.push_back(flag);
    return g_raise(slot, flag);
}

// A certificate write raises writing, written and token-changed in that
// order; the FAT image records only the token change of the three, so that
// is what the event callback sees.
TEST_P(FatXSlot, CertificateWriteRaisesItsEvents)
{
    const u32 h = Cnt("events");
    ASSERT_EQ(XSlotCntGenKey(h, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *k = OsslKey(Pub(h, 2));
    const Bytes cert = kotest::SelfSignedCert(k, "event user");
    EVP_PKEY_free(k);
    u32 flags = 0;
    ASSERT_EQ(XSlotGetEvent(slot, &flags), 0u); // what the key generation left
    auto swapRaise = [&](u32 (*to)(u32, u32)) {
        BlkSlotTag *rec = nullptr;
        ASSERT_EQ(SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE), 0u);
        if (!g_raise)
            g_raise = rec->blkTokenOps.pfnTokenRaiseEvent;
        rec->blkTokenOps.pfnTokenRaiseEvent = to;
        SlotTransactionEnd(rec);
    };
    swapRaise(RecordRaise);
    ASSERT_EQ(XSlotRegDevEventCallback(3, 1, Record), 0u);
    g_seen.clear();
    g_raised.clear();
    ASSERT_EQ(XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size()), 0u);
    ASSERT_EQ(XSlotGetEvent(slot, &flags), 0u);
    XSlotRegDevEventCallback(3, 0, nullptr);
    swapRaise(g_raise);
    EXPECT_EQ(g_raised, (std::vector<u32>{0x80, 0x100, 0x10}));
    std::lock_guard<std::mutex> l(g_seenLock);
    EXPECT_EQ(g_seen, std::vector<u32>{0x10});
}

// A certificate replaced (the old one deleted, the new one written) with the
// key pulled out after each card command in turn: once the key is back the
// container holds the old certificate, the new one or none, never bytes that
// are neither.
TEST_P(FatXSlot, CertificateReplacedWhileThePullComesReadsOldNewOrNone)
{
    u32 h = Cnt("target");
    ASSERT_EQ(XSlotCntGenKey(h, 2, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *k = OsslKey(Pub(h, 2));
    const Bytes old = kotest::SelfSignedCert(k, "old user"),
                fresh = kotest::SelfSignedCert(k, "new user");
    EVP_PKEY_free(k);
    ASSERT_EQ(XSlotCntWriteCert(h, 2, old.data(), (u32)old.size()), 0u);
    auto replace = [&](const Bytes &cert) {
        XSlotCntDelete(h, 0x10 | 2); // there may be none to delete
        return XSlotCntWriteCert(h, 2, cert.data(), (u32)cert.size());
    };
    // The certificate as the container reads it; rv is its failure.
    auto stored = [&](u32 *rv) {
        u32 len = 0;
        *rv = XSlotCntReadCert(h, 2, nullptr, &len);
        Bytes back(len);
        if (*rv == 0)
            *rv = XSlotCntReadCert(h, 2, back.data(), &len);
        back.resize(*rv == 0 ? len : 0);
        return back;
    };
    u32 torn = 0;
    bool completed = false;
    for (long n = 0; n < 40 && !completed; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(Ok("fault serial=" + serial + " answer skip=" + std::to_string(n) + " unplug"));
        const u32 rv = replace(fresh);
        completed = Plugged();
        ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
        if (completed) {
            EXPECT_EQ(rv, 0u);
            break;
        }
        ++torn;
        EXPECT_NE(rv, 0u);
        ASSERT_TRUE(Reconnect());
        app = slot;
        ASSERT_EQ(XSlotCntFind(app, "target", &h), 0u);
        u32 got = 0;
        const Bytes now = stored(&got);
        if (got == 0)
            EXPECT_TRUE(now == old || now == fresh) << now.size() << " bytes, neither certificate";
        else
            EXPECT_EQ(got, 0xE0603106u); // no certificate
        // The next round starts from the old certificate again.
        ASSERT_EQ(replace(old), 0u);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(torn, 3u);
    u32 got = 0;
    EXPECT_EQ(stored(&got), fresh);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatXSlot, ::testing::Values(kKeyKinds[0]),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

/* A card that takes SM2 ciphertexts as C1 || C2 || C3. */
class FatXSlotC1C2C3 : public FatXSlot {
protected:
    void BeforeConnect() override { ASSERT_EQ(Cos("set sm2-order=0").substr(0, 2), "ok"); }
};

// The slot service enciphers a whole SM2 message in the host, after it let
// the token go, in the order the card's information names, as the token
// model would: on this card C1 || C2 || C3, which OpenSSL deciphers once C3
// is moved.
TEST_P(FatXSlotC1C2C3, AWholeSm2MessageComesInTheCardsOrder)
{
    EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(own, nullptr);
    const BlkAsymKeyTag record = kotest::Sm2KeyRecord(own);
    const u32 h = Cnt("order");
    ASSERT_EQ(XSlotCntWriteAsymKey(h, 1, 0, &record), 0u); // private
    ASSERT_EQ(XSlotCntWriteAsymKey(h, 1, 1, &record), 0u); // public
    const Bytes plain = {'C', '1', ' ', 'C', '2', ' ', 'C', '3'};
    Bytes c123(plain.size() + 96);
    u32 len = (u32)c123.size();
    ASSERT_EQ(XSlotCntEnc(h, 1, 1, plain.data(), (u32)plain.size(), c123.data(), &len), 0u);
    ASSERT_EQ(len, c123.size());
    Bytes c132(c123.begin(), c123.begin() + 64);
    c132.insert(c132.end(), c123.end() - 32, c123.end());
    c132.insert(c132.end(), c123.begin() + 64, c123.end() - 32);
    EXPECT_EQ(kotest::Sm2Decrypt(own, c132), plain);
    EVP_PKEY_free(own);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatXSlotC1C2C3, ::testing::Values(kKeyKinds[0]),
                         [](const ::testing::TestParamInfo<Kind> &i) { return i.param.name; });

} // namespace
