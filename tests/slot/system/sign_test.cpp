// Hash objects and signatures through the slot service: digests against
// OpenSSL, SM2 with SM3 and the user digest Za, RSA-2048 with SHA-256, the
// slot's own verification, and signing with the data shown on the key.
#include "cert_oracle.h"
#include "ko/hash.h"
#include "system_fixture.h"

namespace {

using namespace systest;

std::string Hex(const Bytes &b)
{
    std::string s;
    char h[3];
    for (u8 c : b) {
        snprintf(h, sizeof h, "%02X", c);
        s += h;
    }
    return s;
}

Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

struct SignKey {
    const char *name;
    u32 spec, alg, bits, hash;
    const EVP_MD *(*md)();
};
const SignKey kSignKeys[] = {
    {"sm2 sm3", 2, KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3},
    {"rsa2048 sha256", 1, KO_ASYM_RSA, 2048, KO_HASH_SHA256, EVP_sha256},
};

TEST_P(SystemSim, SignHashVerifiedByOpenSslAndTheSlot)
{
    KeyWindows();
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    // One DER element: signed as a plain digest, never shown on the key.
    const Bytes data = {0x30, 0x0B, 0x0C, 0x09, 's', 'y', 's', 't', 'e', 'm', ' ', 'o', 'k'};
    for (const SignKey &k : kSignKeys) {
        SCOPED_TRACE(k.name);
        const u32 cnt = Cnt(app, k.name);
        ASSERT_EQ(XSlotCntGenKey(cnt, k.spec, k.alg, k.bits, 0), 0u);
        const BlkPubKeyTag pub = Pub(cnt, k.spec);

        // The hash object's digest is OpenSSL's.
        const u32 obj = HashOf(k.hash, data);
        Bytes value(64);
        u32 len = (u32)value.size();
        ASSERT_EQ(XSlotHashGetValue(obj, value.data(), &len), 0u);
        value.resize(len);
        EXPECT_EQ(value, Digest(k.md(), data));

        u32 len0 = 0;
        ASSERT_EQ(XSlotCntSignHash(cnt, k.spec, obj, nullptr, &len0), 0u);
        EXPECT_EQ(len0, k.alg == KO_ASYM_SM2 ? 64u : 256u);
        u32 rv = 0;
        const Bytes sig = Sign(cnt, k.spec, obj, &rv);
        ASSERT_EQ(rv, 0u);
        EXPECT_TRUE(kotest::VerifiesData(pub, k.md(), data, sig));
        // The key of the other half signs nothing.
        EXPECT_EQ(Sign(cnt, 3 - k.spec, obj, &rv).size(), 0u);
        EXPECT_EQ(rv, 0xE0603006u);
        XSlotHashRelease(obj);

        Bytes bad = sig;
        bad[5] ^= 1;
        const struct {
            const char *what;
            const Bytes *sig;
            bool good;
        } checks[] = {{"the signature", &sig, true}, {"a damaged one", &bad, false}};
        for (const auto &c : checks) {
            SCOPED_TRACE(c.what);
            const u32 v = HashOf(k.hash, data);
            EXPECT_EQ(XSlotVerifySignHash2(slot, &pub, v, c.sig->data(), (u32)c.sig->size()) == 0,
                      c.good);
            EXPECT_EQ(kotest::VerifiesData(pub, k.md(), data, *c.sig), c.good);
            XSlotHashRelease(v);
        }
    }
}

// Hash objects hashed on the key itself, fed in pieces that do not fill
// whole blocks: a FAT card hashes, a GM key has no such operation.
TEST_P(SystemSim, HashObjectsOnTheKey)
{
    Bytes data(177);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (u8)(i * 7 + 1);
    const struct {
        const char *name;
        u32 alg;
        const EVP_MD *(*md)();
    } hashes[] = {{"sha256", 3, EVP_sha256}, {"sm3", 6, EVP_sm3}};
    for (const auto &c : hashes) {
        SCOPED_TRACE(c.name);
        u32 h = 0;
        const u32 rv = XSlotHashInit(slot, c.alg, &h);
        ASSERT_EQ(rv, Fat() ? 0u : KO_R_SLOT_UNSUPPORTED);
        if (rv)
            continue;
        for (const auto &piece :
             {std::make_pair(0, 100), std::make_pair(100, 30), std::make_pair(130, 47)}) {
            const bool last = piece.first + piece.second == (int)data.size();
            ASSERT_EQ(XSlotHashData(h, data.data() + piece.first, (u32)piece.second, last), 0u);
        }
        Bytes value(64);
        u32 len = (u32)value.size();
        ASSERT_EQ(XSlotHashGetValue(h, value.data(), &len), 0u);
        value.resize(len);
        EXPECT_EQ(value, Digest(c.md(), data));
        EXPECT_EQ(XSlotHashData(h, data.data(), 1, 1), 0xE060300Bu); // finished
        EXPECT_EQ(XSlotHashRelease(h), 0u);
    }
}

// Structured sign data: a FAT key shows it in its display and signs once its
// button is pressed, with the confirmation window on the screen meanwhile; a
// GM key's signature key has no display use and signs the data plainly.
TEST_P(SystemSim, DisplaySigningWaitsForTheButton)
{
    KeyWindows();
    const u32 app = OpenApp();
    ASSERT_EQ(Login(app), 0u);
    const std::string text = "<T><D><M><k>Amount:</k><v>100</v></M><M><k>Payee:</k>"
                             "<v>Alice</v></M></D></T>";
    const Bytes xml(text.begin(), text.end());
    const struct Press {
        const char *button;
        u32 fat, gm;
    } presses[] = {
        {"press", 0, 0},
        {"refuse", KO_R_SLOT_CANCELLED, 0},
        {"expire", 0xE0603008u, 0},
    };
    for (const SignKey &k : kSignKeys) {
        SCOPED_TRACE(k.name);
        const u32 cnt = Cnt(app, k.name);
        ASSERT_EQ(XSlotCntGenKey(cnt, k.spec, k.alg, k.bits, 0), 0u);
        const BlkPubKeyTag pub = Pub(cnt, k.spec);
        for (const Press &p : presses) {
            SCOPED_TRACE(p.button);
            const int before = Windows();
            ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + p.button + " after-polls=1"));
            const u32 h = HashOf(k.hash, xml);
            u32 rv = 0;
            const Bytes sig = Sign(cnt, k.spec, h, &rv);
            EXPECT_EQ(rv, Fat() ? p.fat : p.gm);
            if (rv == 0) {
                EXPECT_TRUE(kotest::VerifiesData(pub, k.md(), xml, sig));
                const u32 v = HashOf(k.hash, xml);
                EXPECT_EQ(XSlotVerifySignHash2(slot, &pub, v, sig.data(), (u32)sig.size()), 0u);
                XSlotHashRelease(v);
            }
            EXPECT_EQ(Windows(), Fat() ? before + 1 : before);
            if (Fat()) {
                EXPECT_EQ(Cos("shown"), "ok " + Hex(xml));
                EXPECT_EQ((u32)Shown(before).blkHeader.enUiCmdType, (u32)UI_CMD_CONFIRM);
            }
            XSlotHashRelease(h);
        }
    }
}

} // namespace
