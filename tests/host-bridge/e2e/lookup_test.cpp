// The control API's lookups with a FAT and a GM key plugged: a key by its
// serial, a key pair by a subset of its certificate's subject, a key pair by
// its public key.
#include "bridge_fixture.h"

namespace bridgetest {
namespace {

const Dn kAlice = {{"C", "CN"}, {"O", "Harbor Test"}, {"OU", "Unit"}, {"CN", "Alice Example"}};
const Dn kBob = {{"C", "CN"}, {"O", "Harbor Test"}, {"CN", "Bob Example"}};
const Dn kCarol = {{"CN", "Carol Example"}};

struct Found {
    u32 rv = 0, slot = 0, cnt = 0, spec = 0;
};

Found ByDn(const char *dn)
{
    Found f;
    f.rv = CtrlKeyPairTraverse(CtrlKeyPairCmpDn, const_cast<char *>(dn), &f.slot, &f.cnt, &f.spec);
    return f;
}

Found ByKey(BlkPubKeyTag key)
{
    Found f;
    f.rv = CtrlKeyPairTraverse(CtrlKeyPairCmpPubKey, &key, &f.slot, &f.cnt, &f.spec);
    return f;
}

class LookupSim : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        fatSerial = Plug(kFat);
        gmSerial = Plug(kGm);
        Bind();
        fat = SlotOf(fatSerial);
        gm = SlotOf(gmSerial);
        ASSERT_NE(fat, 0u);
        ASSERT_NE(gm, 0u);
    }
    std::string fatSerial, gmSerial;
    u32 fat = 0, gm = 0;
};

TEST_F(LookupSim, KeyBySerial)
{
    u32 slot = 0;
    EXPECT_EQ(CtrlFindSlotBySn(fatSerial.c_str(), &slot), 0u);
    EXPECT_EQ(slot, fat);
    EXPECT_EQ(CtrlFindSlotBySn(gmSerial.c_str(), &slot), 0u);
    EXPECT_EQ(slot, gm);
    EXPECT_EQ(CtrlFindSlotBySn((gmSerial + "X").c_str(), &slot), KO_R_NOT_FOUND);
    EXPECT_EQ(CtrlFindSlotBySn(gmSerial.substr(1).c_str(), &slot), KO_R_NOT_FOUND);
    EXPECT_EQ(CtrlFindSlotBySn("", &slot), KO_R_NOT_FOUND);
}

TEST_F(LookupSim, KeyPairByDnOnEitherKey)
{
    const u32 alice = CertOnly(fat, "alice", 2, kAlice);
    const u32 bob = TokenKeyPair(gm, "bob", 2, KO_ASYM_SM2, 256, kBob);
    Found f = ByDn("CN=Bob Example");
    EXPECT_EQ(f.rv, 0u);
    EXPECT_EQ(f.slot, gm);
    EXPECT_EQ(f.cnt, bob);
    EXPECT_EQ(f.spec, 2u);
    f = ByDn("O=Harbor Test,CN=Alice Example");
    EXPECT_EQ(f.rv, 0u);
    EXPECT_EQ(f.slot, fat);
    EXPECT_EQ(f.cnt, alice);
    // Both match: the first in slot order.
    f = ByDn("O=Harbor Test");
    EXPECT_EQ(f.rv, 0u);
    EXPECT_EQ(f.slot, Slots().front());
    EXPECT_EQ(ByDn("CN=Dave Example").rv, KO_R_NOT_FOUND);

    char dn[4096];
    u32 size = sizeof dn;
    EXPECT_EQ(CtrlGetKeyPairDn(bob, 2, dn, &size), 0u);
    EXPECT_STREQ(dn, "C=CN,O=Harbor Test,CN=Bob Example");
}

// What counts as the same subject: any subset of the RDNs in any order;
// spaces around '=' do not matter, spaces after ',' do; only "OID." and
// "oid." are dropped from attribute types.
TEST_F(LookupSim, DnSubsetRules)
{
    CertOnly(fat, "alice", 2, kAlice);
    const struct {
        const char *dn;
        u32 rv;
    } rows[] = {
        {"CN=Alice Example", 0},
        {"CN = Alice Example", 0},
        {"CN=Alice Example,OU=Unit,O=Harbor Test,C=CN", 0},
        {"OU=Unit,C=CN", 0},
        {"OID.CN=Alice Example", 0},
        {"oid.CN=Alice Example", 0},
        {"Oid.CN=Alice Example", KO_R_NOT_FOUND},
        {"CN=Alice", KO_R_NOT_FOUND},                        // only the start of the certificate's
        {"CN=Alice Example, O=Harbor Test", KO_R_NOT_FOUND}, // the space stays
        {"CN=alice example", KO_R_NOT_FOUND},
        {"CN=Alice Example,O=Other", KO_R_NOT_FOUND},
        {"", KO_R_NOT_FOUND},
        {",", KO_R_NOT_FOUND},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ByDn(r.dn).rv, r.rv) << '"' << r.dn << '"';
    const std::string tooLong(5000, 'a');
    EXPECT_EQ(ByDn(tooLong.c_str()).rv, KO_R_NOT_FOUND);
}

TEST_F(LookupSim, SignatureKeyBeforeEncryptionKey)
{
    const u32 cnt = TokenKeyPair(gm, "both", 2, KO_ASYM_SM2, 256, kBob);
    TokenKeyPair(gm, "both", 1, KO_ASYM_SM2, 256, kBob);
    const Found f = ByDn("CN=Bob Example");
    EXPECT_EQ(f.rv, 0u);
    EXPECT_EQ(f.cnt, cnt);
    EXPECT_EQ(f.spec, 2u);
}

void ExpectFound(const char *what, const BlkPubKeyTag &key, u32 slot, u32 cnt, u32 spec)
{
    const Found f = ByKey(key);
    EXPECT_EQ(f.rv, 0u) << what;
    EXPECT_EQ(f.slot, slot) << what;
    EXPECT_EQ(f.cnt, cnt) << what;
    EXPECT_EQ(f.spec, spec) << what;
}

TEST_F(LookupSim, KeyPairByPublicKey)
{
    BlkPubKeyTag sm2Key, rsaKey;
    CertOnly(fat, "decoy", 2, kAlice);
    const u32 sm2 = TokenKeyPair(gm, "sm2", 2, KO_ASYM_SM2, 256, kBob, &sm2Key);
    // The certificate has 01 00 01, the key keeps the exponent in four bytes.
    // (A certificate with the subject of another container's would make the
    // product remove that container.)
    const u32 rsa = TokenKeyPair(gm, "rsa", 1, KO_ASYM_RSA, 1024, kCarol, &rsaKey);
    ASSERT_EQ(rsaKey.m_u4ELen, 3u);
    ExpectFound("SM2", sm2Key, gm, sm2, 2);
    ExpectFound("RSA", rsaKey, gm, rsa, 1);
    BlkPubKeyTag other = sm2Key;
    other.m_u1Sm2Y[5] ^= 1;
    EXPECT_EQ(ByKey(other).rv, KO_R_NOT_FOUND);
}

// A FAT key opens its window while it generates the key pair.
class LookupSimWithPrompt : public LookupSim {};

TEST_F(LookupSimWithPrompt, KeyPairByPublicKeyOnFat)
{
    KeyWindows();
    BlkPubKeyTag fatKey, gmKey;
    const u32 onFat = TokenKeyPair(fat, "fat", 2, KO_ASYM_SM2, 256, kAlice, &fatKey);
    const u32 onGm = TokenKeyPair(gm, "gm", 2, KO_ASYM_SM2, 256, kBob, &gmKey);
    ExpectFound("FAT", fatKey, fat, onFat, 2);
    ExpectFound("GM", gmKey, gm, onGm, 2);
}

TEST_F(LookupSim, NothingWithoutKeys)
{
    CertOnly(fat, "alice", 2, kAlice);
    ASSERT_TRUE(Ok("unplug serial=" + fatSerial));
    ASSERT_TRUE(Ok("unplug serial=" + gmSerial));
    EXPECT_TRUE(Slots().empty());
    u32 slot = 0;
    EXPECT_EQ(CtrlFindSlotBySn(fatSerial.c_str(), &slot), KO_R_NOT_FOUND);
    EXPECT_EQ(ByDn("CN=Alice Example").rv, KO_R_NOT_FOUND);
}

} // namespace
} // namespace bridgetest
