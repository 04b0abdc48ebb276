// Containers, key pairs, certificates and key operations of the FAT model on
// the simulated key, through the slot's token operation table, with OpenSSL
// as the independent side.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>

#include "fat_cnt.h"
#include "fat_sim_fixture.h"
#include "skey_test_support.h"
#include "key_oracle.h"
#include "ko/ui_midware.h"
#include "sm2_oracle.h"

namespace {

using namespace fattest;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Hex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

Pkey OsslKey(const BlkAsymKeyTag &k) { return Pkey(kotest::PublicKey(k)); }

// RSA PKCS#1 v1.5 over a digest, or SM2 r||s over e.
bool VerifyDigest(EVP_PKEY *k, const EVP_MD *md, const Bytes &digest, const Bytes &sig)
{
    Bytes der = sig;
    const bool sm2 = EVP_PKEY_is_a(k, "SM2");
    if (sm2) {
        if (sig.size() != 64)
            return false;
        ECDSA_SIG *s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr),
                       BN_bin2bn(sig.data() + 32, 32, nullptr));
        unsigned char *p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = EVP_PKEY_verify_init(c) == 1;
    if (!sm2)
        ok = ok && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
             (!md || EVP_PKEY_CTX_set_signature_md(c, md) == 1);
    ok = ok && EVP_PKEY_verify(c, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// SM3(Za || message) of the default user id, computed here from the curve.
Bytes Sm2E(const BlkAsymKeyTag &k, const Bytes &msg, const std::string &id = "1234567812345678")
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *a = BN_new(), *b = BN_new(), *p = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    Bytes z{static_cast<u8>((id.size() * 8) >> 8), static_cast<u8>(id.size() * 8)};
    z.insert(z.end(), id.begin(), id.end());
    for (BIGNUM *v : {a, b, x, y}) {
        u8 buf[32];
        BN_bn2binpad(v, buf, 32);
        z.insert(z.end(), buf, buf + 32);
    }
    z.insert(z.end(), k.m_u1Sm2X, k.m_u1Sm2X + 32);
    z.insert(z.end(), k.m_u1Sm2Y, k.m_u1Sm2Y + 32);
    for (BIGNUM *v : {a, b, p, x, y})
        BN_free(v);
    EC_GROUP_free(g);
    Bytes za = Digest(EVP_sm3(), z);
    za.insert(za.end(), msg.begin(), msg.end());
    return Digest(EVP_sm3(), za);
}

std::string HexOf(const Bytes &b)
{
    std::string s;
    char h[3];
    for (u8 c : b) {
        snprintf(h, sizeof h, "%02X", c);
        s += h;
    }
    return s;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the second process answers to its certificate read of these bytes.
std::string PeerCertAnswer(const Bytes &cert)
{
    u32 h = 2166136261u;
    for (u8 c : cert)
        h = (h ^ c) * 16777619u;
    char want[40];
    snprintf(want, sizeof want, "00000000 %zu %08X", cert.size(), h);
    return want;
}

Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(seed + i * 7);
    return b;
}

class FatCnt : public FatSim {
protected:
    // Key generation and erasing open a confirmation window: the scripted
    // prompt server keeps each open until the key decides.
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        StartPrompt(std::vector<std::string>(40, "hang"));
        ASSERT_EQ(Login(), 0u);
    }
    u32 Find(const char *name, u32 *index)
    {
        return Ops([&](TokenOps &t) { return t.pfnTokenCntFind(slot, 255, name, index); });
    }
    std::vector<u32> List()
    {
        u32 ids[16], n = 16;
        EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntList(slot, 0, ids, &n); }), 0u);
        return std::vector<u32>(ids, ids + n);
    }
    BlkCntAttrTag Attr(u32 cnt)
    {
        BlkCntAttrTag a{};
        EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntGetInfo(slot, 0, cnt, &a); }), 0u);
        return a;
    }
    Bytes Sign(u32 cnt, u32 spec, u32 hashId, const Bytes &value, u32 *rv = nullptr)
    {
        u8 sig[512];
        u32 n = sizeof sig;
        const u32 r = Ops([&](TokenOps &t) {
            return t.pfnTokenCntSignHash(slot, 0, cnt, spec, hashId, value.data(),
                                         (u32)value.size(), 0, sig, &n);
        });
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        return r ? Bytes{} : Bytes(sig, sig + n);
    }
    u32 WriteCert(u32 cnt, u32 spec, const Bytes &cert)
    {
        return Ops([&](TokenOps &t) {
            return t.pfnTokenCntWriteCert(slot, 0, cnt, spec, cert.data(), (u32)cert.size());
        });
    }
    Bytes ReadCert(u32 cnt, u32 spec, u32 *rv = nullptr)
    {
        Bytes out(16384);
        u32 n = (u32)out.size();
        const u32 r = Ops(
            [&](TokenOps &t) { return t.pfnTokenCntReadCert(slot, 0, cnt, spec, out.data(), &n); });
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        out.resize(r ? 0 : n);
        return out;
    }
};

// Once the image is warm, an operation sends the key only the commands it
// needs itself: the PIN check the card must see, the private-key use;
// nothing the image or the card layer already holds (the directory walks,
// the serial number of a dialog's device list).
TEST_P(FatCnt, WarmOperationsSendOnlyTheirOwnCommands)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("counted", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    ASSERT_EQ(WriteCert(cnt, 2, Pattern(700, 5)), 0u);
    const Bytes digest = Pattern(32, 9);
    struct Case {
        const char *what;
        std::function<u32()> run;
        long commands;
    } cases[] = {
        {"verify PIN (challenge, verify)", [&] { return Login(); }, 2},
        {"list containers", [&] { return List().empty() ? 1u : 0u; }, 0},
        {"container attributes", [&] { return Attr(cnt), 0u; }, 0},
        {"read certificate", [&] { return ReadCert(cnt, 2).size() == 700 ? 0u : 1u; }, 0},
        {"find container",
         [&] {
             u32 i = 0;
             return Find("counted", &i);
         },
         0},
        {"sign (the key's sign command)",
         [&] { return Sign(cnt, 2, 0x80000006u, digest).empty() ? 1u : 0u; }, 1},
        {"dialog configuration (its device list names the serial)",
         [&] {
             BlkTokenUiCfgTag ui{};
             return Ops([&](TokenOps &t) { return t.pfnTokenUiGetConfig(slot, 0, 1, &ui); });
         },
         0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            const long before = ctl().StatusValue(serial, "answers");
            ASSERT_EQ(c.run(), 0u) << c.what;
            // The first round warms what the image and caches hold.
            if (round == 1) {
                EXPECT_EQ(ctl().StatusValue(serial, "answers") - before, c.commands) << c.what;
            }
        }
    }
}

TEST_P(FatCnt, ContainersAreFoundByTheirWholeName)
{
    u32 abc = 0, ab = 0, i = 0;
    ASSERT_EQ(Create("abc", &abc), 0u);
    ASSERT_EQ(Create("ab", &ab), 0u);
    EXPECT_EQ(abc, 1u);
    EXPECT_EQ(ab, 2u);
    struct Case {
        const char *name;
        u32 rv, index;
    } finds[] = {
        {"ab", 0, 2}, {"abc", 0, 1}, {"a", KO_R_FAT_NO_CNT, 0}, {"abcd", KO_R_FAT_NO_CNT, 0}};
    for (const Case &c : finds) {
        SCOPED_TRACE(c.name);
        i = 0;
        EXPECT_EQ(Find(c.name, &i), c.rv);
        EXPECT_EQ(i, c.index);
    }
    EXPECT_EQ(Create("ab", &i), KO_R_FAT_EXISTS);
    EXPECT_EQ(List(), (std::vector<u32>{1, 2}));
    const BlkCntAttrTag a = Attr(1);
    EXPECT_STREQ(a.m_szName, "abc");
    EXPECT_EQ(a.m_u4NameLen, 3u);
    EXPECT_EQ(a.m_u4CntIndex, 1u);
    EXPECT_EQ(a.m_blkSignKey.m_u4ExistFlag, 0u);

    // Names listed with their NULs and a final one: "abc\0ab\0\0" is 8 bytes.
    for (u32 room : {8u, 7u}) {
        char names[16];
        u32 n = room;
        const u32 rv = Ops([&](TokenOps &t) { return t.pfnTokenCntListName(slot, 0, names, &n); });
        EXPECT_EQ(rv, room == 8 ? 0u : KO_R_FAT_LIST_SMALL) << room;
        if (rv == 0) {
            EXPECT_EQ(std::string(names, n), std::string("abc\0ab\0\0", 8));
        }
    }

    // Deleting everything frees the record for the same name.
    ASSERT_EQ(Delete(1, 0x33), 0u);
    EXPECT_EQ(List(), (std::vector<u32>{2}));
    EXPECT_EQ(Find("abc", &i), KO_R_FAT_NO_CNT);
    ASSERT_EQ(Create("abc", &i), 0u);
    EXPECT_EQ(i, 1u);

    // Eight records: the ninth container finds none free.
    for (int k = 3; k <= 8; ++k)
        ASSERT_EQ(Create(("c" + std::to_string(k)).c_str(), &i), 0u);
    EXPECT_EQ(Create("c9", &i), KO_R_FAT_NO_FREE_ID);

    // Indexes and applications out of range.
    struct Bad {
        u32 app, cnt, rv;
    } bad[] = {{0, 0, KO_R_FAT_BAD_CNT}, {0, 9, KO_R_FAT_BAD_CNT}, {1, 1, KO_R_SLOT_BAD_HANDLE}};
    for (const Bad &b : bad) {
        BlkCntAttrTag attr;
        EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntGetInfo(slot, b.app, b.cnt, &attr); }),
                  b.rv);
    }
}

// Generated pairs land in key files 0x8000 + i (public) and 0x9000 + i
// (private), and sign for OpenSSL. The product's new-key-usage setting puts
// every new pair in the signature half of the index space.
TEST_P(FatCnt, GeneratedKeysSignInTheirFiles)
{
    struct Case {
        const char *name;
        u32 spec, alg, bits, index;
        u32 hash;
        const EVP_MD *(*md)();
    } cases[] = {
        {"rsa1024-exchange", 1, 1, 1024, 0, 0x80000002u, EVP_sha1},
        {"rsa2048-signature", 2, 1, 2048, 1, 0x80000003u, EVP_sha256},
        {"sm2-signature", 2, 2, 256, 2, 0x80000006u, EVP_sm3},
    };
    u32 cnt = 0;
    ASSERT_EQ(Create("keys", &cnt), 0u);
    u32 other = 0;
    ASSERT_EQ(Create("other", &other), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 target = c.alg == 2 ? other : cnt;
        ASSERT_EQ(GenKey(target, c.spec, c.alg, c.bits), 0u);
        const BlkAsymKeyTag pub = PubKey(target, c.spec);
        EXPECT_EQ(pub.m_u4ModLen, c.alg == 2 ? 32u : c.bits / 8);
        // The public file holds the public key: RSA 02 len 00 n e, SM2 00 0100 01 X Y.
        char fid[8];
        snprintf(fid, sizeof fid, "%04X", 0x8000 + c.index);
        const Bytes file = Hex(CardFile(fid, 0, 4 + 2 * pub.m_u4ModLen).substr(3));
        if (c.alg == 1) {
            EXPECT_EQ(file[0], 0x02);
            EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 4 + pub.m_u4ModLen),
                      Bytes(pub.m_u1N, pub.m_u1N + pub.m_u4ModLen));
        } else {
            EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 36),
                      Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32));
        }
        snprintf(fid, sizeof fid, "%04X", 0x9000 + c.index);
        EXPECT_EQ(CardFile(fid, 0, 4), "err private key file");
        const BlkCntAttrTag a = Attr(target);
        const BlkCntKeyAttrTag &ka = c.spec == 2 ? a.m_blkSignKey : a.m_blkExchKey;
        EXPECT_EQ(ka.m_u4ExistFlag, KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY);
        EXPECT_EQ(ka.m_u4KeyBits, c.bits);

        const Bytes msg = Pattern(100, 3);
        const Bytes value = c.alg == 2 ? Sm2E(pub, msg) : Digest(c.md(), msg);
        const Bytes sig = Sign(target, c.spec, c.hash, value);
        Pkey k = OsslKey(pub);
        EXPECT_TRUE(VerifyDigest(k.get(), c.md(), value, sig));
        // The model's own verification agrees, and rejects a changed value.
        Bytes wrong = value;
        wrong[0] ^= 1;
        for (const Bytes *v : {&value, static_cast<const Bytes *>(&wrong)}) {
            const u32 rv = Ops([&](TokenOps &t) {
                return t.pfnTokenVerifySignHash(slot, &pub, c.hash, v->data(), (u32)v->size(),
                                                sig.data(), (u32)sig.size());
            });
            EXPECT_EQ(rv == 0, v == &value);
        }
        u32 match = 0;
        EXPECT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenCntCheckKeypairMatch(slot, 0, target, c.spec, &match);
                  }),
                  0u);
        EXPECT_EQ(match, 1u);
    }
    // A caller-prepared value (a DER DigestInfo) is signed as it is.
    const Bytes info =
        Hex("3031300D060960864801650304020105000420") + Digest(EVP_sha256(), Pattern(9, 9));
    const BlkAsymKeyTag rsa = PubKey(cnt, 2);
    Pkey rk = OsslKey(rsa);
    EXPECT_TRUE(VerifyDigest(rk.get(), nullptr, info, Sign(cnt, 2, 0x800000FFu, info)));
    // A hash the key's algorithm does not take is refused before the card.
    u32 rv = 0;
    Sign(other, 2, 0x80000002u, Bytes(20, 1), &rv);
    EXPECT_EQ(rv, KO_R_SLOT_BAD_ARG);
    // No key in the exchange half of "other".
    PubKey(other, 1, &rv);
    EXPECT_EQ(rv, KO_R_FAT_NO_KEY);
}

// Without the new-key-usage setting the key spec picks its half of the
// sixteen key-pair indexes: signature pairs below 8, exchange pairs above.
TEST_P(FatCnt, KeySpecsTakeTheirHalfOfTheIndexes)
{
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.u4NewKeyUsage = 0; });
    u32 cnt = 0;
    ASSERT_EQ(Create("halves", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 1, 2, 256), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    struct Case {
        u32 spec;
        const char *file;
    } cases[] = {{1, "8008"}, {2, "8000"}};
    for (const Case &c : cases) {
        const BlkAsymKeyTag pub = PubKey(cnt, c.spec);
        EXPECT_EQ(CardFile(c.file, 4, 32).substr(3), HexOf(Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32)))
            << c.file;
    }
    // A new exchange pair replaces the old one in its half; the freed index
    // is taken again.
    ASSERT_EQ(GenKey(cnt, 1, 2, 256), 0u);
    const BlkAsymKeyTag again = PubKey(cnt, 1);
    const std::string kept = HexOf(Bytes(again.m_u1Sm2X, again.m_u1Sm2X + 32));
    EXPECT_EQ(CardFile("8008", 4, 32).substr(3), kept);
    // A generation refused at the key keeps the old pair, and its index is
    // not handed to another container.
    ASSERT_EQ(Cos("confirm genkey=908B"), "ok");
    ASSERT_TRUE(Ok("button serial=" + serial + " mode=refuse after-polls=1"));
    EXPECT_EQ(GenKey(cnt, 1, 2, 256), KO_R_SLOT_CANCELLED);
    ASSERT_EQ(Cos("confirm genkey=none"), "ok");
    u32 other = 0;
    ASSERT_EQ(Create("other", &other), 0u);
    ASSERT_EQ(GenKey(other, 1, 2, 256), 0u);
    EXPECT_EQ(CardFile("8008", 4, 32).substr(3), kept);
    const BlkAsymKeyTag still = PubKey(cnt, 1);
    EXPECT_EQ(HexOf(Bytes(still.m_u1Sm2X, still.m_u1Sm2X + 32)), kept);
}

// A card with the usage word (and not one of the vendor's own keys) keeps
// one index space for both key specs, and answers a key's usage.
TEST_P(FatCnt, UsageWordCardsShareTheIndexes)
{
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.u4NewKeyUsage = 0; });
    ASSERT_EQ(Cos("set usage-word=1"), "ok");
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    ASSERT_TRUE(Reconnect());
    u32 cnt = 0;
    ASSERT_EQ(Create("shared", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 1, 2, 256), 0u);
    const BlkAsymKeyTag pub = PubKey(cnt, 1);
    EXPECT_EQ(CardFile("8000", 4, 32).substr(3), HexOf(Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32)));
    u32 usage = 0xFFFFFFFFu;
    EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntGetKeyUsage(slot, 0, cnt, 1, &usage); }),
              0u);
    EXPECT_NE(usage, 0xFFFFFFFFu);
}

// Public keys are read from the card once and then served from the image;
// a generated key is never read back.
TEST_P(FatCnt, PublicKeysAreReadOnce)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("cached", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    const std::string noReads = "fault cmd=read sw=6A82 count=0";
    ASSERT_EQ(Cos(noReads), "ok");
    const BlkAsymKeyTag pub = PubKey(cnt, 2);
    ASSERT_EQ(Cos("fault clear"), "ok");
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntWriteAsymKey(slot, 0, cnt, 1, &pub, 0); }),
              0u);
    ASSERT_EQ(Cos(noReads), "ok");
    u32 rv = 0;
    PubKey(cnt, 1, &rv);
    EXPECT_EQ(rv, 0xE0616A82u); // a written key is read from its file
    ASSERT_EQ(Cos("fault clear"), "ok");
    PubKey(cnt, 1);
    ASSERT_EQ(Cos(noReads), "ok");
    const BlkAsymKeyTag again = PubKey(cnt, 1);
    EXPECT_EQ(Bytes(again.m_u1Sm2X, again.m_u1Sm2X + 32), Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32));
    ASSERT_EQ(Cos("fault clear"), "ok");
}

// Deleting a container erases its key files and certificate blocks on the
// card and frees its index; a public key alone goes with its whole pair.
TEST_P(FatCnt, DeletingErasesKeysAndFreesTheirIndex)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("gone", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    ASSERT_EQ(WriteCert(cnt, 2, Pattern(900, 3)), 0u);
    EXPECT_NE(CardFile("8000", 0, 4), "ok 00000000");
    ASSERT_EQ(Delete(cnt, 0x33), 0u);
    EXPECT_EQ(CardFile("8000", 0, 4), "ok 00000000");
    EXPECT_EQ(CardFile("5555", 0, 4), "ok 00000000");
    EXPECT_TRUE(List().empty());
    u32 next = 0;
    ASSERT_EQ(Create("next", &next), 0u);
    ASSERT_EQ(GenKey(next, 2, 2, 256), 0u);
    const BlkAsymKeyTag pub = PubKey(next, 2);
    EXPECT_EQ(CardFile("8000", 4, 32).substr(3), HexOf(Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32)));

    ASSERT_EQ(
        Ops([&](TokenOps &t) { return t.pfnTokenCntWriteAsymKey(slot, 0, next, 1, &pub, 0); }), 0u);
    EXPECT_EQ(Attr(next).m_blkExchKey.m_u4ExistFlag, KO_CNT_HAS_PUBKEY);
    ASSERT_EQ(Delete(next, 0x1001), 0u);
    EXPECT_EQ(Attr(next).m_blkExchKey.m_u4ExistFlag, 0u);
    EXPECT_EQ(Attr(next).m_blkSignKey.m_u4ExistFlag, KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY);
}

// What each delete flag leaves of an exchange pair and its certificate.
TEST_P(FatCnt, DeleteFlagsTable)
{
    constexpr u32 kPub = KO_CNT_HAS_PUBKEY, kPri = KO_CNT_HAS_PRIKEY, kCert = KO_CNT_HAS_CERT;
    struct Case {
        const char *name;
        u32 before; // halves written (generated when both), certificate
        u32 flags, after;
    } cases[] = {
        {"certificate only", kPub | kPri | kCert, 0x11, kPub | kPri},
        {"key pair only", kPub | kPri | kCert, 0x21, kCert},
        {"everything of the key pair", kPub | kPri | kCert, 0x31, 0},
        {"public half of a pair", kPub | kPri, 0x1001, kPri},
        {"private half of a pair", kPub | kPri, 0x2001, kPub},
        {"public key alone", kPub, 0x1001, 0},
        {"private key alone", kPri, 0x2001, 0},
        {"private key alone with a certificate", kPri | kCert, 0x2001, kCert},
        {"the other spec", kPub | kPri | kCert, 0x32, kPub | kPri | kCert},
    };
    BlkAsymKeyTag key{};
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenTempAsymKey(slot, 2, 256, &key); }), 0u);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 cnt = 0;
        ASSERT_EQ(Create(("flags" + std::to_string(round++)).c_str(), &cnt), 0u);
        if ((c.before & (kPub | kPri)) == (kPub | kPri)) {
            ASSERT_EQ(GenKey(cnt, 1, 2, 256), 0u);
        } else {
            ASSERT_EQ(Ops([&](TokenOps &t) {
                          return t.pfnTokenCntWriteAsymKey(slot, 0, cnt, 1, &key,
                                                           (c.before & kPri) ? 1 : 0);
                      }),
                      0u);
        }
        if (c.before & kCert) {
            ASSERT_EQ(WriteCert(cnt, 1, Pattern(300, 5)), 0u);
        }
        ASSERT_EQ(Attr(cnt).m_blkExchKey.m_u4ExistFlag, c.before);
        ASSERT_EQ(Delete(cnt, c.flags), 0u);
        EXPECT_EQ(Attr(cnt).m_blkExchKey.m_u4ExistFlag, c.after);
        u32 rv = 0;
        ReadCert(cnt, 1, &rv);
        EXPECT_EQ(rv == 0, (c.after & kCert) != 0);
        ASSERT_EQ(Delete(cnt, 0x33), 0u);
    }
}

// Software encryption, decryption on the card, and OpenSSL ciphertexts.
TEST_P(FatCnt, EncryptionAndDecryptionRoundTrip)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("crypt", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 1, 1, 2048), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    auto enc = [&](u32 spec, const Bytes &in, u32 final, u32 raw, Bytes *out) {
        u32 n = 0;
        u32 rv = Ops([&](TokenOps &t) {
            return t.pfnTokenCntEnc(slot, 0, cnt, spec, final, raw, in.data(), (u32)in.size(),
                                    nullptr, &n);
        });
        if (rv)
            return rv;
        out->assign(n, 0);
        rv = Ops([&](TokenOps &t) {
            return t.pfnTokenCntEnc(slot, 0, cnt, spec, final, raw, in.data(), (u32)in.size(),
                                    out->data(), &n);
        });
        out->resize(n);
        return rv;
    };
    auto dec = [&](u32 spec, const Bytes &in, Bytes *out) {
        out->assign(in.size() + 64, 0);
        u32 n = (u32)out->size();
        const u32 rv = Ops([&](TokenOps &t) {
            return t.pfnTokenCntDec(slot, 0, cnt, spec, 1, in.data(), (u32)in.size(), out->data(),
                                    &n);
        });
        out->resize(n);
        return rv;
    };
    const Bytes msg = Pattern(10, 5);
    Bytes ct, plain;
    for (u32 spec : {1u, 2u}) {
        SCOPED_TRACE(spec);
        ASSERT_EQ(enc(spec, msg, 1, 0, &ct), 0u);
        EXPECT_EQ(ct.size(), spec == 1 ? 256u : 106u);
        ASSERT_EQ(dec(spec, ct, &plain), 0u);
        EXPECT_EQ(plain, msg);
    }
    // A buffer one byte short of the SM2 answer gets the needed length.
    u8 small[105];
    u32 n = sizeof small;
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntEnc(slot, 0, cnt, 2, 1, 0, msg.data(), 10, small, &n);
              }),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 106u);
    // A stream: 64 bytes, then 5 final ones (37 bytes of output). This card
    // wants C1 || C3 || C2, which a stream cannot give: the final call fails.
    Bytes first, last;
    const Bytes longer = Pattern(69, 9);
    EXPECT_EQ(enc(2, Bytes(5, 1), 0, 0, &first), KO_R_INVALID_ARG);
    ASSERT_EQ(enc(2, Bytes(longer.begin(), longer.begin() + 64), 0, 0, &first), 0u);
    EXPECT_EQ(first.size(), 128u);
    n = 0;
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntEnc(slot, 0, cnt, 2, 1, 0, longer.data() + 64, 5, nullptr,
                                          &n);
              }),
              0u);
    EXPECT_EQ(n, 37u);
    EXPECT_EQ(enc(2, Bytes(longer.begin() + 64, longer.end()), 1, 0, &last), 0xE0600019u);
    // Raw RSA: a block of the modulus length as it is.
    Bytes rawOut;
    EXPECT_EQ(enc(1, Bytes(255, 1), 1, 1, &rawOut), KO_R_SLOT_BAD_ARG);

    // OpenSSL's ciphertexts: RSA PKCS#1 v1.5 and SM2 (C1 || C3 || C2).
    Pkey rsa = OsslKey(PubKey(cnt, 1)), sm2 = OsslKey(PubKey(cnt, 2));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    size_t len = 256;
    Bytes rsaCt(256);
    ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(c, rsaCt.data(), &len, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(c);
    ASSERT_EQ(dec(1, rsaCt, &plain), 0u);
    EXPECT_EQ(plain, msg);
    ASSERT_EQ(dec(2, kotest::Sm2Encrypt(sm2.get(), msg), &plain), 0u);
    EXPECT_EQ(plain, msg);
}

// A key written in halves: the public key written after the private key
// joins it, and the pair signs.
TEST_P(FatCnt, HalvesWrittenApartFormOnePair)
{
    u32 src = 0, cnt = 0;
    ASSERT_EQ(Create("source", &src), 0u);
    ASSERT_EQ(Create("halves", &cnt), 0u);
    BlkAsymKeyTag key{};
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenTempAsymKey(slot, 2, 256, &key); }), 0u);
    ASSERT_EQ(key.m_u4AlgId, (u32)KO_ASYM_SM2);
    for (u32 priv : {1u, 0u}) {
        ASSERT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenCntWriteAsymKey(slot, 0, cnt, 2, &key, priv);
                  }),
                  0u);
    }
    const BlkCntAttrTag a = Attr(cnt);
    EXPECT_EQ(a.m_blkSignKey.m_u4ExistFlag, KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY);
    const BlkAsymKeyTag pub = PubKey(cnt, 2);
    EXPECT_EQ(Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32), Bytes(key.m_u1Sm2X, key.m_u1Sm2X + 32));
    const Bytes e = Sm2E(pub, Pattern(40, 1));
    Pkey k = OsslKey(pub);
    EXPECT_TRUE(VerifyDigest(k.get(), EVP_sm3(), e, Sign(cnt, 2, 0x80000006u, e)));
    u32 match = 0;
    EXPECT_EQ(
        Ops([&](TokenOps &t) { return t.pfnTokenCntCheckKeypairMatch(slot, 0, cnt, 2, &match); }),
        0u);
    EXPECT_EQ(match, 1u);
}

// An SM2 pair enveloped for the container's RSA exchange key: the card
// answers the public key, and the pair signs.
TEST_P(FatCnt, EnvelopedKeyImportsAndSigns)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("envelope", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 1, 1, 2048), 0u);
    Pkey wrap = OsslKey(PubKey(cnt, 1));
    BlkAsymKeyTag carried{};
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenTempAsymKey(slot, 2, 256, &carried); }),
              0u);
    const Bytes sym = Pattern(16, 0x40);
    Bytes wrapped(256);
    size_t len = wrapped.size();
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(wrap.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(c, wrapped.data(), &len, sym.data(), sym.size()), 1);
    EVP_PKEY_CTX_free(c);
    Bytes encD = kotest::Crypt(0x400, 0, true, false, sym, {},
                               Bytes(carried.m_u1Sm2D, carried.m_u1Sm2D + 32));
    BlkEnvelopedKeyTag env{8, 128, wrapped.data(), 256, encD.data(), 32, 0};
    BlkAsymKeyTag answered{};
    // No signature pair yet to protect with.
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntEnvImportAsymKey(slot, 0, cnt, 2, 2, &env, &answered);
              }),
              KO_R_FAT_NO_PROTECT_KEY);
    ASSERT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntEnvImportAsymKey(slot, 0, cnt, 2, 1, &env, &answered);
              }),
              0u);
    EXPECT_EQ(Bytes(answered.m_u1Sm2X, answered.m_u1Sm2X + 32),
              Bytes(carried.m_u1Sm2X, carried.m_u1Sm2X + 32));
    const BlkAsymKeyTag pub = PubKey(cnt, 2);
    const Bytes e = Sm2E(pub, Pattern(33, 2));
    Pkey k = OsslKey(carried);
    EXPECT_TRUE(VerifyDigest(k.get(), EVP_sm3(), e, Sign(cnt, 2, 0x80000006u, e)));
}

// An RSA pair enveloped for the container's SM2 signature key: the wrapped
// key is an SM2 ciphertext that this card takes as C1 || C3 || C2 only.
TEST_P(FatCnt, EnvelopeForAnSm2KeyNeedsTheCardsOrder)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("sm2wrap", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    Pkey wrap = OsslKey(PubKey(cnt, 2));
    BlkAsymKeyTag carried{};
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenTempAsymKey(slot, 1, 1024, &carried); }),
              0u);
    ASSERT_EQ(carried.m_u4ModLen, 128u);
    const Bytes sym = Pattern(16, 0x21);
    const Bytes c1c3c2 = kotest::Sm2Encrypt(wrap.get(), sym);
    Bytes c1c2c3(c1c3c2.begin(), c1c3c2.begin() + 64);
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 96, c1c3c2.end());
    c1c2c3.insert(c1c2c3.end(), c1c3c2.begin() + 64, c1c3c2.begin() + 96);
    Bytes crt;
    for (const u8 *part :
         {carried.m_u1P, carried.m_u1Q, carried.m_u1Dp, carried.m_u1Dq, carried.m_u1QInv})
        crt.insert(crt.end(), part, part + 64);
    Bytes enc = kotest::Crypt(0x400, 0, true, false, sym, {}, crt);
    struct Case {
        const char *order;
        const Bytes *wrapped;
        u32 rv;
    } cases[] = {{"c1c2c3", &c1c2c3, 0xE0616A80u}, {"c1c3c2", &c1c3c2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        BlkEnvelopedKeyTag env{
            8, 0, c.wrapped->data(), (u32)c.wrapped->size(), enc.data(), (u32)enc.size(), 0};
        BlkAsymKeyTag answered{};
        EXPECT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenCntEnvImportAsymKey(slot, 0, cnt, 1, 2, &env, &answered);
                  }),
                  c.rv);
        if (c.rv)
            continue;
        EXPECT_EQ(Bytes(answered.m_u1N, answered.m_u1N + 128),
                  Bytes(carried.m_u1N, carried.m_u1N + 128));
        const Bytes digest = Digest(EVP_sha1(), Pattern(12, 6));
        Pkey k = OsslKey(answered);
        EXPECT_TRUE(VerifyDigest(k.get(), EVP_sha1(), digest, Sign(cnt, 1, 0x80000002u, digest)));
    }
}

TEST_P(FatCnt, CertificatesInBlocks)
{
    u32 a = 0, b = 0;
    ASSERT_EQ(Create("a", &a), 0u);
    ASSERT_EQ(Create("b", &b), 0u);
    const Bytes big = Pattern(2000, 1), small = Pattern(700, 2);
    ASSERT_EQ(WriteCert(a, 2, big), 0u);
    ASSERT_EQ(WriteCert(b, 1, small), 0u);
    EXPECT_EQ(WriteCert(a, 2, small), KO_R_FAT_EXISTS);
    EXPECT_EQ(ReadCert(a, 2), big);
    EXPECT_EQ(ReadCert(b, 1), small);
    u32 rv = 0;
    ReadCert(a, 1, &rv);
    EXPECT_EQ(rv, KO_R_FAT_CERT_RANGE);
    // Size query and a buffer one byte short.
    u32 n = 0;
    EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntReadCert(slot, 0, a, 2, nullptr, &n); }),
              0u);
    EXPECT_EQ(n, 2000u);
    Bytes shortBuf(1999);
    n = 1999;
    EXPECT_EQ(
        Ops([&](TokenOps &t) { return t.pfnTokenCntReadCert(slot, 0, a, 2, shortBuf.data(), &n); }),
        KO_R_SLOT_TOO_SMALL);
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(Attr(a).m_blkSignKey.m_u4CertLen, 2000u);
    // Deleting the certificate frees its blocks for the next one; the other
    // certificate stays.
    ASSERT_EQ(Delete(a, 0x12), 0u);
    ReadCert(a, 2, &rv);
    EXPECT_EQ(rv, KO_R_FAT_CERT_RANGE);
    EXPECT_EQ(ReadCert(b, 1), small);
    const Bytes huge = Pattern(15 * 1024 - 700, 3);
    ASSERT_EQ(WriteCert(a, 1, huge), 0u);
    EXPECT_EQ(ReadCert(a, 1), huge);
    EXPECT_EQ(WriteCert(a, 2, Bytes(10, 1)), KO_R_FAT_NO_FREE_ID);
    // A second process sees them, and after a replug so does this one.
    {
        Peer peer;
        const std::string peerSlot = PeerSlot(peer);
        ASSERT_NE(peerSlot, "");
        for (const auto &[index, cert] : {std::make_pair(b, small), std::make_pair(a, huge)})
            EXPECT_EQ(peer.Do("cert " + peerSlot + " " + std::to_string(index) + " 1"),
                      PeerCertAnswer(cert));
    }
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    ASSERT_TRUE(Ok("plug serial=" + serial));
    for (int i = 0; i < 600 && !(slot = ListOne()); ++i)
        usleep(100 * 1000);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(ReadCert(a, 1), huge);
    EXPECT_EQ(ReadCert(b, 1), small);
}

// A certificate read in part and then whole: the part read leaves every
// block it did not read whole to the card, for this process and for a
// second one sharing the image.
TEST_P(FatCnt, APartReadLeavesTheRestOfACertificateToTheCard)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("part", &cnt), 0u);
    const Bytes cert = Pattern(2500, 7); // three blocks of 1,024 bytes
    ASSERT_EQ(WriteCert(cnt, 2, cert), 0u);
    Peer peer;
    const std::string peerSlot = PeerSlot(peer);
    ASSERT_NE(peerSlot, "");
    for (u32 part : {10u, 1024u, 1100u}) {
        SCOPED_TRACE(part);
        for (bool inPeer : {true, false}) {
            // As a freshly loaded image (no certificate block in it), then the
            // first bytes only.
            Bytes head(part);
            ASSERT_EQ(OnImage([&](fat::Volume &v) -> u32 {
                          BlkFatTokenCtxTag *ctx = nullptr;
                          FatCntRecord rec;
                          KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, nullptr));
                          v.Head()->u4CertCached = 0;
                          std::memset(reinterpret_cast<u8 *>(v.Head()) + v.Geo().offCerts, 0,
                                      v.Geo().certBlocks * v.Geo().certBlockSize);
                          return v.ReadCert(rec.sign.u1CertSlot, head.data(), part);
                      }),
                      0u);
            EXPECT_EQ(head, Bytes(cert.begin(), cert.begin() + part));
            if (inPeer) {
                EXPECT_EQ(peer.Do("cert " + peerSlot + " " + std::to_string(cnt) + " 2"),
                          PeerCertAnswer(cert));
            } else {
                EXPECT_EQ(ReadCert(cnt, 2), cert);
            }
        }
    }
    EXPECT_EQ(peer.Do("final"), "00000000");
}

// Sign data for the key's display: the XML goes to the key, which shows it;
// the value is the digest the caller prepared.
struct SignCase {
    const char *name;
    u32 alg; // 1 RSA-2048, 2 SM2
    u32 hash;
    const char *userId; // SM2: empty for the default
    size_t length;      // of the sign data
};

BlkSignDataTag MakeSignData(const SignCase &c, const BlkAsymKeyTag &pub, const Bytes &xml)
{
    BlkSignDataTag sd;
    std::memset(&sd, 0, sizeof sd);
    sd.m_u4DataType = HASH_DATA_TYPE_2G;
    sd.m_u4HashAlgId = c.hash;
    sd.m_u4HashedCount = 0xFFFFFFFFu;
    sd.m_pu1Data = xml.data();
    sd.m_u4DataLen = static_cast<u32>(xml.size());
    const std::string id = *c.userId ? c.userId : "1234567812345678";
    Bytes value;
    if (c.alg == 2) {
        sd.m_u4ZaFlag = 1;
        std::memcpy(sd.m_szUserId, c.userId, std::strlen(c.userId));
        sd.m_u4UserIdLen = static_cast<u32>(std::strlen(c.userId));
        value = Sm2E(pub, xml, id);
    } else {
        value = Digest(EVP_sha256(), xml);
    }
    std::memcpy(sd.m_au1Value, value.data(), value.size());
    sd.m_u4ValueLen = static_cast<u32>(value.size());
    std::snprintf(sd.m_szDisplay, sizeof sd.m_szDisplay, "Pay<BR>%zu", xml.size());
    return sd;
}

Bytes SignXml(size_t n)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>amount</k><v>";
    while (x.size() + 20 < n)
        x += "0123456789";
    x += "</v></M></D></T>";
    return Bytes(x.begin(), x.end());
}

// Signing with the text shown on the key: the key shows the caller's sign
// data (in one part, or in three), waits for its button, and the signature
// verifies with OpenSSL and with the model's software check.
TEST_P(FatCnt, DisplaySigningWaitsForTheButton)
{
    const SignCase cases[] = {
        {"sm2-default-id", 2, 0x80000006u, "", 300},
        {"sm2-user-id-three-parts", 2, 0x80000006u, "ALICE123", 5000},
        {"rsa-sha256", 1, 0x80000003u, "", 1921},
    };
    u32 cnt = 0;
    ASSERT_EQ(Create("display", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 1, 1, 2048), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 spec = c.alg == 2 ? 2 : 1;
        const BlkAsymKeyTag pub = PubKey(cnt, spec);
        const Bytes xml = SignXml(c.length);
        const BlkSignDataTag sd = MakeSignData(c, pub, xml);
        struct Press {
            const char *button;
            u32 rv;
        } presses[] = {{"refuse", KO_R_SLOT_CANCELLED}, {"expire", 0xE0603008u}, {"press", 0}};
        for (const Press &p : presses) {
            SCOPED_TRACE(p.button);
            ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + p.button + " after-polls=1"));
            u8 sig[512];
            u32 n = sizeof sig;
            EXPECT_EQ(Ops([&](TokenOps &t) {
                          return t.pfnTokenCntSignHash2G(slot, 0, cnt, spec, &sd, sig, &n);
                      }),
                      p.rv);
            EXPECT_EQ(Cos("shown"), "ok " + HexOf(xml));
            if (p.rv)
                continue;
            const Bytes s(sig, sig + n);
            Pkey k = OsslKey(pub);
            EXPECT_TRUE(VerifyDigest(k.get(), EVP_sha256(),
                                     Bytes(sd.m_au1Value, sd.m_au1Value + sd.m_u4ValueLen), s));
            Bytes bad = s;
            bad[5] ^= 0x10;
            struct Check {
                const Bytes *sig;
                u32 length;
                u32 rv;
            } checks[] = {
                {&s, n, 0}, {&bad, n, KO_R_BAD_SIGNATURE}, {&s, n - 1, KO_R_BAD_SIGNATURE}};
            for (const Check &ch : checks) {
                const u32 rv = Ops([&](TokenOps &t) {
                    return t.pfnTokenVerifySignData(slot, &pub, &sd, ch.sig->data(), ch.length);
                });
                EXPECT_EQ(rv == 0, ch.rv == 0) << std::hex << rv;
            }
        }
    }
}

// Device signatures of the card (80 FB) and the attestation of a container's
// public key by the key's own key (80 33 FA, 80 47).
TEST_P(FatCnt, DeviceSignatureAndAttestation)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("device", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    const BlkAsymKeyTag pub = PubKey(cnt, 2);
    const Bytes msg = Pattern(50, 7), extra = Pattern(9, 1);
    auto ds = std::make_unique<BlkDevSignatureTag>();
    std::memset(ds.get(), 0, sizeof *ds);
    ds->m_u4Param = 1;
    ds->m_u4HashAlgId = 0x80000006u;
    ds->m_pu1Data = msg.data();
    ds->m_u4DataLen = static_cast<u32>(msg.size());
    ds->m_pu1Data2 = extra.data();
    ds->m_u4Data2Len = static_cast<u32>(extra.size());
    ds->m_u4Out1Cap = ds->m_u4Out2Cap = 256;
    ds->m_u4Out3Cap = 100000; // bounded by the record's own 2,048 bytes
    ASSERT_EQ(
        Ops([&](TokenOps &t) { return t.pfnTokenCntGetDevSignature(slot, 0, cnt, 2, ds.get()); }),
        0u);
    Pkey k = OsslKey(pub);
    EXPECT_TRUE(VerifyDigest(k.get(), EVP_sm3(), Digest(EVP_sm3(), msg),
                             Bytes(ds->m_au1Out1, ds->m_au1Out1 + ds->m_u4Out1Len)));
    EXPECT_EQ(Bytes(ds->m_au1Out2, ds->m_au1Out2 + ds->m_u4Out2Len), extra);

    // Attestation: the container's key named by value, one byte changed fails.
    Bytes xy(pub.m_u1Sm2X, pub.m_u1Sm2X + 32);
    xy.insert(xy.end(), pub.m_u1Sm2Y, pub.m_u1Sm2Y + 32);
    Bytes changed = xy;
    changed[40] ^= 1;
    for (Bytes *named : {&xy, &changed}) {
        std::memset(ds.get(), 0, sizeof *ds);
        ds->m_u4Type = 1;
        ds->m_pu1Data = named->data();
        ds->m_u4DataLen = 64;
        const u32 rv = Ops(
            [&](TokenOps &t) { return t.pfnTokenCntGetDevSignature(slot, 0, cnt, 2, ds.get()); });
        EXPECT_EQ(rv, named == &xy ? 0u : KO_R_SLOT_BAD_ARG);
    }
    std::memset(ds.get(), 0, sizeof *ds);
    ds->m_u4Type = 1;
    ds->m_pu1Data = xy.data();
    ds->m_u4DataLen = 64;
    ASSERT_EQ(
        Ops([&](TokenOps &t) { return t.pfnTokenCntGetDevSignature(slot, 0, cnt, 2, ds.get()); }),
        0u);
    EXPECT_EQ(ds->m_u4HashAlgId2, 0x80000006u);
    // Output 3 holds the key's device key (00 0100 01 X Y); output 2 its
    // signature over the public key file's layout.
    BlkAsymKeyTag device{};
    device.m_u4AlgId = KO_ASYM_SM2;
    device.m_u4ModLen = 32;
    std::memcpy(device.m_u1Sm2X, ds->m_au1Out3 + 4, 32);
    std::memcpy(device.m_u1Sm2Y, ds->m_au1Out3 + 36, 32);
    Bytes layout{0x00, 0x01, 0x00, 0x01};
    layout.insert(layout.end(), xy.begin(), xy.end());
    Pkey dk = OsslKey(device);
    EXPECT_TRUE(VerifyDigest(dk.get(), EVP_sm3(), Digest(EVP_sm3(), layout),
                             Bytes(ds->m_au1Out2, ds->m_au1Out2 + ds->m_u4Out2Len)));
}

// Hashing and random bytes on the card, and the requests this card or the
// model refuse.
TEST_P(FatCnt, CardHashRandomAndRefusals)
{
    const Bytes data = Pattern(3000, 4);
    struct Hash {
        u32 n;
        const EVP_MD *(*md)();
    } hashes[] = {{2, EVP_sha1}, {3, EVP_sha256}, {6, EVP_sm3}};
    for (const Hash &h : hashes) {
        SCOPED_TRACE(h.n);
        u8 out[64];
        u32 n = sizeof out;
        ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenHashInit(slot, h.n, nullptr, 0); }), 0u);
        ASSERT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenHashFinal(slot, h.n, data.data(), (u32)data.size(), out, &n);
                  }),
                  0u);
        EXPECT_EQ(Bytes(out, out + n), Digest(h.md(), data));
    }
    Bytes r1(40), r2(40);
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenRand(slot, r1.data(), 40); }), 0u);
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenRand(slot, r2.data(), 40); }), 0u);
    EXPECT_NE(r1, r2);

    u32 cnt = 0;
    ASSERT_EQ(Create("refusals", &cnt), 0u);
    ASSERT_EQ(GenKey(cnt, 2, 2, 256), 0u);
    u32 usage = 0;
    // Key usage needs the card's usage word.
    EXPECT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenCntGetKeyUsage(slot, 0, cnt, 2, &usage); }),
              KO_R_SLOT_UNSUPPORTED);
    // At most 16 public keys in one enciphered read.
    std::vector<u32> list{17};
    for (u32 i = 0; i < 17; ++i)
        list.insert(list.end(), {cnt, 2});
    u8 param[23] = {};
    u8 out[64];
    u32 n = sizeof out;
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntReadEncryptedPubKey(slot, 0, list.data(), param, out, &n);
              }),
              KO_R_SLOT_BAD_ARG);
    // No private key in the exchange half.
    u8 plain[64];
    n = sizeof plain;
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntDec(slot, 0, cnt, 1, 1, data.data(), 200, plain, &n);
              }),
              KO_R_FAT_NO_KEY);
    EXPECT_EQ(Ops([&](TokenOps &t) {
                  return t.pfnTokenCntDec(slot, 0, cnt, 3, 1, data.data(), 200, plain, &n);
              }),
              KO_R_SLOT_BAD_ARG);
}

// MD5 and SHA-1 have no code a card is known to take: they are hashed on
// the host (the key here refuses every hash command), and the digests are
// OpenSSL's. The hashes a card takes still go to the card.
TEST_P(FatCnt, HostHashesWhatNoCardTakes)
{
    ASSERT_EQ(Cos("fault cmd=hash sw=6D00 count=0"), "ok");
    const Bytes data = Pattern(1000, 5);
    struct Hash {
        u32 n;
        const EVP_MD *(*md)();
    } hashes[] = {{1, EVP_md5}, {2, EVP_sha1}};
    for (const Hash &c : hashes) {
        SCOPED_TRACE(c.n);
        // Through the slot service, in pieces off the block bounds.
        u32 h = 0;
        ASSERT_EQ(SlotHashInit(slot, c.n, &h), 0u);
        ASSERT_EQ(SlotHashData(h, data.data(), 100, 0), 0u);
        ASSERT_EQ(SlotHashData(h, data.data() + 100, 500, 0), 0u);
        ASSERT_EQ(SlotHashData(h, data.data() + 600, 400, 1), 0u);
        u8 value[64];
        u32 len = sizeof value;
        ASSERT_EQ(SlotHashGetValue(h, value, &len), 0u);
        EXPECT_EQ(Bytes(value, value + len), Digest(c.md(), data));
        EXPECT_EQ(SlotHashRelease(h), 0u);
        // The model's final step: a size query and a short buffer leave the
        // hash running.
        const u32 size = static_cast<u32>(EVP_MD_get_size(c.md()));
        ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenHashInit(slot, c.n, data.data(), 7); }),
                  0u);
        ASSERT_EQ(Ops([&](TokenOps &t) {
                      u32 n = 99;
                      return t.pfnTokenHashUpdate(slot, c.n, data.data() + 7, 64, value, &n);
                  }),
                  0u);
        u32 n = 0;
        EXPECT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenHashFinal(slot, c.n, data.data() + 71, 929, nullptr, &n);
                  }),
                  0u);
        EXPECT_EQ(n, size);
        n = size - 1;
        EXPECT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenHashFinal(slot, c.n, data.data() + 71, 929, value, &n);
                  }),
                  KO_R_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, size);
        n = sizeof value;
        ASSERT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenHashFinal(slot, c.n, data.data() + 71, 929, value, &n);
                  }),
                  0u);
        EXPECT_EQ(Bytes(value, value + n), Digest(c.md(), data));
    }
    u32 h = 0;
    EXPECT_NE(SlotHashInit(slot, 3, &h), 0u);
    ASSERT_EQ(Cos("fault clear"), "ok");
    ASSERT_EQ(SlotHashInit(slot, 3, &h), 0u);
    ASSERT_EQ(SlotHashData(h, data.data(), (u32)data.size(), 1), 0u);
    u8 value[64];
    u32 len = sizeof value;
    ASSERT_EQ(SlotHashGetValue(h, value, &len), 0u);
    EXPECT_EQ(Bytes(value, value + len), Digest(EVP_sha256(), data));
    EXPECT_EQ(SlotHashRelease(h), 0u);
}

// The count of a container list is the room of the caller's array: a short
// array gets 0xE0600005 and the count needed, and nothing past its room.
TEST_P(FatCnt, ListKeepsToTheRoomItIsGiven)
{
    for (const char *name : {"a", "b", "c"}) {
        u32 i = 0;
        ASSERT_EQ(Create(name, &i), 0u);
    }
    struct Case {
        u32 room;
        bool array;
        u32 rv;
    } cases[] = {{0, false, 0}, {2, true, KO_R_BUFFER_TOO_SMALL}, {3, true, 0}, {8, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        u32 ids[8];
        std::fill(std::begin(ids), std::end(ids), 0xEEEEEEEEu);
        u32 n = c.room;
        EXPECT_EQ(Ops([&](TokenOps &t) {
                      return t.pfnTokenCntList(slot, 0, c.array ? ids : nullptr, &n);
                  }),
                  c.rv);
        EXPECT_EQ(n, 3u);
        for (u32 i = c.array ? c.room : 0; i < 8; ++i)
            EXPECT_EQ(ids[i], 0xEEEEEEEEu) << i;
        if (c.rv == 0 && c.array) {
            EXPECT_EQ(std::vector<u32>(ids, ids + 3), (std::vector<u32>{1, 2, 3}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, FatCnt, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

// The key pulled out at each card command of a container create and of a
// certificate write: the other containers and their certificates stay, and
// the torn one is absent or whole.
class FatCntTear : public FatCnt {};

TEST_P(FatCntTear, CreateAndCertificateWriteTornAtEachCommand)
{
    struct Kept {
        const char *name;
        u32 spec;
        Bytes cert;
    } kept[] = {{"keep1", 2, Pattern(700, 1)}, {"keep2", 1, Pattern(1500, 2)}};
    for (const Kept &k : kept) {
        u32 i = 0;
        ASSERT_EQ(Create(k.name, &i), 0u);
        ASSERT_EQ(WriteCert(i, k.spec, k.cert), 0u);
    }
    u32 target = 0;
    ASSERT_EQ(Create("target", &target), 0u);
    const Bytes data = Pattern(2000, 9);
    for (int op = 0; op < 2; ++op) {
        SCOPED_TRACE(op ? "certificate" : "create");
        u32 torn = 0;
        bool completed = false;
        for (u32 n = 0; n < 60 && !completed; ++n) {
            SCOPED_TRACE(n);
            const std::string name = "t" + std::to_string(n);
            ASSERT_TRUE(Ok("fault serial=" + serial + " unplug dir=out skip=" + std::to_string(n)));
            u32 index = 0;
            const u32 rv = op ? WriteCert(target, 2, data) : Create(name.c_str(), &index);
            ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
            if (rv == 0) {
                completed = true;
                break;
            }
            ++torn;
            ASSERT_TRUE(Reconnect());
            for (const Kept &k : kept) {
                u32 i = 0;
                ASSERT_EQ(Find(k.name, &i), 0u) << k.name;
                EXPECT_EQ(ReadCert(i, k.spec), k.cert) << k.name;
            }
            u32 i = 0;
            if (op == 0) {
                if (Find(name.c_str(), &i) == 0) {
                    ASSERT_EQ(Delete(i, 0x33), 0u);
                }
                continue;
            }
            ASSERT_EQ(Find("target", &i), 0u);
            u32 got = 0;
            const Bytes cert = ReadCert(i, 2, &got);
            EXPECT_TRUE(got == KO_R_FAT_CERT_RANGE || cert == data) << std::hex << got;
            if (got == 0) {
                ASSERT_EQ(Delete(i, 0x12), 0u);
            }
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(torn, 2u);
    }
}

// The key pulled out after each card command of a delete (the card erases
// first, then the record stops naming what it erased): afterwards a
// container's attributes say it holds a certificate or a key only when
// reading it gives it back, whole and unchanged.
TEST_P(FatCntTear, DeleteTornAtEachCommandLeavesAttributesThatAgreeWithReads)
{
    constexpr u32 kSpec = 2;
    const Bytes cert = Pattern(1500, 4);
    struct Case {
        const char *name;
        u32 flags;
    } cases[] = {{"certificate", 0x12}, {"key pair", 0x22}, {"container", 0x33}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 torn = 0;
        bool completed = false;
        for (u32 n = 0; n < 60 && !completed; ++n) {
            SCOPED_TRACE(n);
            const std::string name = std::string("torn") + std::to_string(n);
            u32 cnt = 0;
            ASSERT_EQ(Create(name.c_str(), &cnt), 0u);
            ASSERT_EQ(GenKey(cnt, kSpec, 2, 256), 0u);
            ASSERT_EQ(WriteCert(cnt, kSpec, cert), 0u);
            const BlkAsymKeyTag pub = PubKey(cnt, kSpec);
            ASSERT_TRUE(
                Ok("fault serial=" + serial + " answer skip=" + std::to_string(n) + " unplug"));
            const u32 rv = Delete(cnt, c.flags);
            completed = Plugged();
            ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
            if (completed) {
                EXPECT_EQ(rv, 0u);
            } else {
                ++torn;
                EXPECT_NE(rv, 0u);
                ASSERT_TRUE(Reconnect());
            }
            if (Find(name.c_str(), &cnt) != 0)
                continue; // the whole container went
            const BlkCntKeyAttrTag a = Attr(cnt).m_blkSignKey;
            u32 certRv = 0, keyRv = 0;
            const Bytes got = ReadCert(cnt, kSpec, &certRv);
            const BlkAsymKeyTag key = PubKey(cnt, kSpec, &keyRv);
            EXPECT_EQ((a.m_u4ExistFlag & KO_CNT_HAS_CERT) != 0, certRv == 0) << std::hex << certRv;
            if (certRv == 0) {
                EXPECT_EQ(got, cert);
                EXPECT_EQ(a.m_u4CertLen, cert.size());
            } else {
                EXPECT_EQ(certRv, KO_R_FAT_CERT_RANGE);
                EXPECT_EQ(a.m_u4CertLen, 0u);
            }
            EXPECT_EQ((a.m_u4ExistFlag & KO_CNT_HAS_PUBKEY) != 0, keyRv == 0) << std::hex << keyRv;
            if (keyRv == 0) {
                EXPECT_EQ(Bytes(key.m_u1Sm2X, key.m_u1Sm2X + 32),
                          Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32));
                EXPECT_EQ(Bytes(key.m_u1Sm2Y, key.m_u1Sm2Y + 32),
                          Bytes(pub.m_u1Sm2Y, pub.m_u1Sm2Y + 32));
            }
            // What the torn delete left can be deleted.
            EXPECT_EQ(Delete(cnt, 0x33), 0u);
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(torn, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, FatCntTear, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

// One customer keeps a tag list in block A: each certificate written adds
// its slot, key type and the start of both validity times.
class FatCntCustomer : public FatCnt {
protected:
    FatCntCustomer() { product = u32('G') << 24 | u32('X') << 16 | u32('P') << 8 | u32('L'); }
    // No window here, and so no prompt server on the product's one session
    // name that both key kinds share.
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Login(), 0u);
    }
};

Bytes SelfSignedRsaCert()
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "260102030405Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "310607080910Z");
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("tag"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, k);
    X509_sign(x, k, EVP_sha256());
    unsigned char *der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(k);
    return out;
}

TEST_P(FatCntCustomer, CertificatesAreTaggedInBlockA)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("tagged", &cnt), 0u);
    const Bytes cert = SelfSignedRsaCert();
    ASSERT_EQ(WriteCert(cnt, 2, cert), 0u);
    ASSERT_EQ(WriteCert(cnt, 1, cert), 0u);
    const Bytes list = Hex(CardFile("2F3C", 225, 128).substr(3));
    ASSERT_EQ(list.size(), 128u);
    EXPECT_EQ(list[0], 1);
    for (u32 e = 0; e < 2; ++e) {
        SCOPED_TRACE(e);
        const u8 *entry = list.data() + 1 + 19 * e;
        EXPECT_EQ(entry[0], e + 1); // certificate slot
        EXPECT_EQ(entry[1], 17);
        EXPECT_EQ(std::string(entry + 3, entry + 5), "20");
        EXPECT_EQ(std::string(entry + 11, entry + 13), "20");
    }
    EXPECT_EQ(list[1 + 38], 0); // nothing after the two entries
    EXPECT_EQ(ReadCert(cnt, 1), cert);
    // A certificate whose header claims more than was written is refused
    // before its reader runs.
    u32 other = 0;
    ASSERT_EQ(Create("claims", &other), 0u);
    Bytes cut(cert.begin(), cert.begin() + 100);
    EXPECT_EQ(WriteCert(other, 2, cut), KO_R_SLOT_BAD_ARG);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatCntCustomer, ::testing::ValuesIn(kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
