// Containers on the default application: created, given RSA-2048 and SM2 key
// pairs, certificates written and read back, listed, deleted, and still there
// after the key was pulled out and plugged in again; a deleted key half stays
// deleted.
#include "cert_oracle.h"
#include "key_oracle.h"
#include "sm2_oracle.h"
#include "system_fixture.h"

namespace {

using namespace systest;

std::string Names(u32 app)
{
    u32 len = 0;
    EXPECT_EQ(XSlotCntListName(app, nullptr, &len), 0u);
    std::string all(len, '?');
    if (len) {
        EXPECT_EQ(XSlotCntListName(app, &all[0], &len), 0u);
    }
    return all;
}

std::vector<u32> Handles(u32 app)
{
    u32 n = 0;
    EXPECT_EQ(XSlotCntList(app, nullptr, &n), 0u);
    std::vector<u32> h(n);
    if (n) {
        EXPECT_EQ(XSlotCntList(app, h.data(), &n), 0u);
    }
    h.resize(n);
    return h;
}

Bytes ReadCert(u32 cnt, u32 spec, u32 *rv)
{
    u32 len = 0;
    *rv = XSlotCntReadCert(cnt, spec, nullptr, &len);
    if (*rv)
        return {};
    Bytes cert(len);
    *rv = XSlotCntReadCert(cnt, spec, cert.data(), &len);
    cert.resize(*rv == 0 ? len : 0);
    return cert;
}

struct KeyCase {
    const char *name;
    u32 spec, alg, bits;
    size_t comment; // makes the certificate span several of the card's blocks
};
const KeyCase kKeys[] = {
    {"rsa2048", 1, KO_ASYM_RSA, 2048, 0},
    {"sm2", 2, KO_ASYM_SM2, 256, 2500},
};

TEST_P(SystemSim, ContainersKeysAndCertificates)
{
    KeyWindows();
    u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    std::vector<u32> made;
    std::vector<Bytes> certs;
    for (const KeyCase &k : kKeys) {
        SCOPED_TRACE(k.name);
        const u32 cnt = Cnt(app, k.name);
        made.push_back(cnt);
        // A taken name: the FAT model refuses it, the GM model opens the
        // container of that name.
        u32 other = 0;
        EXPECT_EQ(XSlotCntCreate(app, k.name, &other), Fat() ? 0xE0603109u : 0u);
        if (!Fat()) {
            EXPECT_EQ(other, cnt);
        }
        ASSERT_EQ(XSlotCntGenKey(cnt, k.spec, k.alg, k.bits, 0), 0u);
        const BlkPubKeyTag pub = Pub(cnt, k.spec);
        EXPECT_EQ(pub.m_u4AlgId, k.alg);
        EVP_PKEY *key = kotest::PublicKey(pub);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key), (int)k.bits);
        certs.push_back(kotest::SelfSignedCert(key, k.name, 7, k.comment));
        ASSERT_FALSE(certs.back().empty());
        ASSERT_EQ(XSlotCntWriteCert(cnt, k.spec, certs.back().data(), (u32)certs.back().size()),
                  0u);
        u32 rv = 0;
        EXPECT_EQ(ReadCert(cnt, k.spec, &rv), certs.back());
        EXPECT_EQ(rv, 0u);
        const u32 size = (u32)certs.back().size();
        Bytes room(size);
        u32 len = size - 1;
        EXPECT_EQ(XSlotCntReadCert(cnt, k.spec, room.data(), &len), KO_R_SLOT_TOO_SMALL);
        EXPECT_EQ(len, size);
        // A second certificate for the same key pair: the FAT model wants
        // the first removed, the GM card replaces it.
        const Bytes second = kotest::SelfSignedCert(key, k.name, 8);
        EXPECT_EQ(XSlotCntWriteCert(cnt, k.spec, second.data(), (u32)second.size()),
                  Fat() ? 0xE0603109u : 0u);
        EXPECT_EQ(ReadCert(cnt, k.spec, &rv), Fat() ? certs.back() : second);
        if (!Fat())
            certs.back() = second;
        // The other half of the container has no certificate.
        EXPECT_TRUE(ReadCert(cnt, 3 - k.spec, &rv).empty());
        EXPECT_EQ(rv, 0xE0603106u);
        EVP_PKEY_free(key);
    }
    EXPECT_EQ(Handles(app), made);
    EXPECT_EQ(Names(app), std::string("rsa2048\0sm2\0\0", 13));
    u32 found = 0;
    ASSERT_EQ(XSlotCntFind(app, "sm2", &found), 0u);
    EXPECT_EQ(found, made[1]);
    EXPECT_NE(XSlotCntFind(app, "sm", &found), 0u);

    ASSERT_EQ(XSlotCntDelete(made[0], 0x33), 0u);
    EXPECT_NE(XSlotCntFind(app, "rsa2048", &found), 0u);
    EXPECT_EQ(Names(app), std::string("sm2\0\0", 5));

    // What stays on the card is what the next connect finds.
    ASSERT_TRUE(Unplug());
    EXPECT_TRUE(List().empty());
    ASSERT_TRUE(Replug());
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    app = OpenApp();
    EXPECT_EQ(Names(app), std::string("sm2\0\0", 5));
    ASSERT_EQ(XSlotCntFind(app, "sm2", &found), 0u);
    u32 rv = 0;
    EXPECT_EQ(ReadCert(found, 2, &rv), certs[1]);
    const BlkPubKeyTag pub = Pub(found, 2);
    EXPECT_EQ(pub.m_u4AlgId, (u32)KO_ASYM_SM2);
    EXPECT_EQ(Handles(app).size(), 1u);
}

// A key half deleted stays deleted for whoever reads the card next: this
// process after the key was pulled out and plugged in, and another process.
// A GM card keeps a pair whole, so deleting its public half while the
// private one is there is refused and changes nothing, and deleting the
// private half takes the pair; a FAT key deletes either half alone.
TEST_P(SystemSim, ADeletedKeyHalfStaysDeleted)
{
    u32 app = 0;
    ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
    u32 cnt = Cnt(app, "halves");
    ASSERT_EQ(XSlotCntGenKey(cnt, 1, KO_ASYM_SM2, 256, 0), 0u);
    EVP_PKEY *pub = kotest::PublicKey(Pub(cnt, 1));
    ASSERT_NE(pub, nullptr);
    const Bytes plain(40, 0x5A);
    const Bytes cipher = kotest::Sm2Encrypt(pub, plain);
    EVP_PKEY_free(pub);
    auto halves = [](u32 h) {
        BlkCntAttrTag a;
        memset(&a, 0, sizeof a);
        EXPECT_EQ(XSlotCntGetInfo(h, &a), 0u);
        return a.m_blkExchKey.m_u4ExistFlag & (KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY);
    };
    auto deciphers = [&](u32 h) {
        Bytes out(plain.size());
        u32 n = (u32)out.size();
        return XSlotCntDec(h, 1, 1, cipher.data(), (u32)cipher.size(), out.data(), &n) == 0 &&
               out == plain;
    };
    const u32 both = KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY;
    EXPECT_EQ(XSlotCntDelete(cnt, 0x1001), Fat() ? 0u : 0xE0603001u);
    EXPECT_EQ(halves(cnt), Fat() ? KO_CNT_HAS_PRIKEY : both);
    if (!Fat()) {
        EXPECT_TRUE(deciphers(cnt)); // the refusal changed nothing
    }
    ASSERT_EQ(XSlotCntDelete(cnt, 0x2001), 0u);
    EXPECT_EQ(halves(cnt), 0u);
    EXPECT_FALSE(deciphers(cnt));

    ASSERT_TRUE(Unplug());
    ASSERT_TRUE(Replug());
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    ASSERT_EQ(XSlotCntFind(app, "halves", &cnt), 0u);
    EXPECT_EQ(halves(cnt), 0u);
    EXPECT_FALSE(deciphers(cnt));
    Peer other;
    ASSERT_EQ(other.Do("init " + std::string(productHex)), "00000000");
    ASSERT_EQ(other.Do("xlist"), "00000000 " + std::to_string(slot));
    const std::string opened =
        other.Do("xappopen " + std::to_string(slot) + " " + plat.szDefAppName);
    ASSERT_EQ(opened.substr(0, 9), "00000000 ");
    const std::string found = other.Do("xcntfind " + opened.substr(9) + " halves");
    ASSERT_EQ(found.substr(0, 9), "00000000 ");
    EXPECT_EQ(other.Do("xcntinfo " + found.substr(9)), "00000000 0 0");
    other.Do("final");
}

} // namespace
