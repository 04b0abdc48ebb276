// Password-based keys and PKCS#12 files: PBKDF2 against the RFC 6070 and
// RFC 7914 vectors, the PKCS#12 derivation against libcrypto, and files
// from `openssl pkcs12 -export` (default and -legacy) opened here.
#include <gtest/gtest.h>

#include <algorithm>

#include <ko/der.h>
#include <ko/pkcs12.h>

#include <openssl/pkcs12.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;
using crypto_test::Text;

// Hands child over to parent and returns parent, so calls can be nested. The tests free only the
// root of a tree, and a child must not be freed or added a second time.
BlkBerNodeTag *Add(BlkBerNodeTag *parent, BlkBerNodeTag *child)
{
    EXPECT_EQ(KoBerTreeAddChild(parent, child), KO_R_OK);
    return parent;
}

// Children are added in list order, which is their order in the encoding. Each one must be a node
// of its own, since it becomes part of the new tree.
BlkBerNodeTag *Seq(std::initializer_list<BlkBerNodeTag *> kids)
{
    BlkBerNodeTag *s = nullptr;
    KoDerTreeNewSequence(&s);
    for (BlkBerNodeTag *k : kids)
        Add(s, k);
    return s;
}

BlkBerNodeTag *Oid(const char *oid)
{
    BlkBerNodeTag *n = nullptr;
    KoDerTreeNewOid(oid, &n);
    return n;
}

BlkBerNodeTag *Octets(const Bytes &b)
{
    BlkBerNodeTag *n = nullptr;
    KoDerTreeNewOctString(b.data(), (u32)b.size(), &n);
    return n;
}

// Used for the iteration counts and the stated key length.
BlkBerNodeTag *Int(u32 v)
{
    BlkBerNodeTag *n = nullptr;
    KoDerTreeNewInteger(v, &n);
    return n;
}

// PBES2 AlgorithmIdentifier; prf null leaves the PRF out, keyLen 0 too.
BlkBerNodeTag *Pbes2(const std::string &salt, u32 iterations, u32 keyLen, const char *prf,
                     const char *cipher, u32 ivLen)
{
    // The order is fixed by the PBKDF2 parameters: salt, count, then the optional key length and
    // the optional PRF. The two options are added in that order or left out.
    BlkBerNodeTag *kdfParams = Seq({Octets(Text(salt)), Int(iterations)});
    if (keyLen)
        Add(kdfParams, Int(keyLen));
    if (prf) {
        BlkBerNodeTag *nul = nullptr;
        KoDerTreeNewNull(&nul);
        Add(kdfParams, Seq({Oid(prf), nul}));
    }
    // Two nested pairs: the PBES2 OID with its parameters, and in those the derivation function
    // beside the cipher. The cipher's parameter is an IV of ivLen bytes of 0x11, so its length can
    // be checked apart from the key.
    return Seq(
        {Oid("1.2.840.113549.1.5.13"), Seq({Seq({Oid("1.2.840.113549.1.5.12"), kdfParams}),
                                            Seq({Oid(cipher), Octets(Bytes(ivLen, 0x11))})})});
}

TEST(Pbkdf2, Rfc6070AndRfc7914Vectors)
{
    struct Case {
        const char *password, *salt;
        u32 iterations;
        const char *prf;    // null: absent, which means HMAC-SHA-1
        const char *cipher; // fixes the derived length (3DES 24, AES-256 32)
        u32 keyLen, ivLen;
        const char *dk; // the vector; its first keyLen bytes are compared
    } cases[] = {
        {"password", "salt", 1, nullptr, "1.2.840.113549.3.7", 24, 8,
         "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "1.2.840.113549.2.7", "1.2.840.113549.3.7", 24, 8,
         "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, nullptr, "1.2.840.113549.3.7", 24, 8,
         "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, nullptr,
         "1.2.840.113549.3.7", 24, 8, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"passwd", "salt", 1, "1.2.840.113549.2.9", "2.16.840.1.101.3.4.1.42", 32, 16,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, "1.2.840.113549.2.9", "2.16.840.1.101.3.4.1.42", 32, 16,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case &c : cases) {
        // No key length is stated in the algorithm, so the derived length can only come from the
        // cipher. The case's keyLen is just what the test expects.
        BlkBerNodeTag *alg = Pbes2(c.salt, c.iterations, 0, c.prf, c.cipher, c.ivLen);
        u8 key[64], iv[32];
        // The two lengths go in as room and come back as the sizes used. The mode starts at 9, so
        // finding 1 afterwards shows that the call wrote it.
        u32 keyLen = sizeof key, ivLen = sizeof iv, cipher = 0, mode = 9;
        ASSERT_EQ(
            KoPKCS5_v2_PBE_keyivgen(alg, c.password, &cipher, &mode, key, &keyLen, iv, &ivLen),
            KO_R_OK)
            << c.password << " " << c.iterations;
        const Bytes dk = FromHex(c.dk);
        // The vectors do not have the ciphers' key lengths. PBKDF2 builds its output block by
        // block, so a longer key starts with the same bytes: a 20-byte vector checks the first 20
        // of 24 key bytes, and only the first 32 bytes of a 64-byte vector are used.
        const u32 n = std::min<u32>(c.keyLen, (u32)dk.size());
        EXPECT_EQ(keyLen, c.keyLen);
        EXPECT_EQ(Bytes(key, key + n), Bytes(dk.begin(), dk.begin() + n))
            << c.password << " " << c.iterations;
        EXPECT_EQ(ivLen, c.ivLen);
        EXPECT_EQ(mode, 1u);
        KoBerTreeFree(alg);
    }
}

TEST(Pbkdf2, KeyLengthIsTheCiphersAndStatedLengthMustAgree)
{
    u8 key[64], iv[32];
    u32 keyLen = sizeof key, ivLen = sizeof iv, cipher = 0, mode = 0;
    // HMAC-SHA-1 with AES-256: 32 bytes of key, not the PRF's 20.
    BlkBerNodeTag *alg = Pbes2("salt", 2, 32, "1.2.840.113549.2.7", "2.16.840.1.101.3.4.1.42", 16);
    ASSERT_EQ(KoPKCS5_v2_PBE_keyivgen(alg, "pw", &cipher, &mode, key, &keyLen, iv, &ivLen),
              KO_R_OK);
    EXPECT_EQ(keyLen, 32u);
    Bytes want(32);
    // libcrypto derives the same 32 bytes. HMAC-SHA-1 gives 20 per block, so the key needs a
    // second block and the compare covers the step between them.
    PKCS5_PBKDF2_HMAC("pw", 2, reinterpret_cast<const u8 *>("salt"), 4, 2, EVP_sha1(), 32,
                      want.data());
    EXPECT_EQ(Bytes(key, key + 32), want);
    KoBerTreeFree(alg);

    // The stated length of 20 contradicts the 32 bytes AES-256 needs. It is refused and not
    // stretched or cut to fit.
    alg = Pbes2("salt", 2, 20, "1.2.840.113549.2.7", "2.16.840.1.101.3.4.1.42", 16);
    // The room is restored, so the refusal is not about the buffer.
    keyLen = sizeof key;
    EXPECT_EQ(KoPKCS5_v2_PBE_keyivgen(alg, "pw", &cipher, &mode, key, &keyLen, iv, &ivLen),
              KO_R_BAD_DATA);
    KoBerTreeFree(alg);
}

TEST(Pkcs12Kdf, EqualsLibcryptoWithBmpPasswords)
{
    // The id selects what is derived: 1 a key, 2 an IV, 3 a MAC key. Passwords are expanded to two
    // bytes a character plus a two-byte terminator, so the 40 digits become 82 bytes, more than
    // one 64-byte hash block. The output of 70 bytes needs three SHA-256 blocks, and the one of 8
    // is cut from a single SHA-1 block.
    struct Case {
        const char *password;
        u32 hash;
        const EVP_MD *md;
        int id;
        u32 iterations, outLen;
    } cases[] = {
        {"secret", 0x80000002u, EVP_sha1(), 1, 1, 20},
        {"secret", 0x80000002u, EVP_sha1(), 2, 2048, 8},
        {"0123456789012345678901234567890123456789", 0x80000002u, EVP_sha1(), 1, 1, 20},
        {"0123456789012345678901234567890123456789", 0x80000003u, EVP_sha256(), 3, 5, 32},
        {"p\xc3\xa4sswort \xe5\xaf\x86\xe7\xa0\x81", 0x80000003u, EVP_sha256(), 1, 10, 70},
        {"", 0x80000002u, EVP_sha1(), 1, 3, 24},
    };
    const Bytes salt = FromHex("0a58cf64530d823f");
    for (const Case &c : cases) {
        Bytes got(c.outLen), want(c.outLen);
        // Passwords of different lengths all pass 0xFFFFFFFF, which has the call find the end of
        // the string itself.
        ASSERT_EQ(PKCS12_gen_key(c.password, 0xFFFFFFFFu, salt.data(), (u32)salt.size(), (u32)c.id,
                                 c.iterations, c.hash, got.data(), c.outLen),
                  KO_R_OK);
        // An empty password adds no bytes at all, which is libcrypto's null password.
        const char *pw = *c.password ? c.password : nullptr;
        // This call takes UTF-8 as the one above does, so the row with non-ASCII characters also
        // compares the two conversions. It returns 1 on success, and the cast is there because its
        // salt parameter is not const.
        ASSERT_EQ(PKCS12_key_gen_utf8(pw, pw ? (int)strlen(pw) : 0, const_cast<u8 *>(salt.data()),
                                      (int)salt.size(), c.id, (int)c.iterations, (int)c.outLen,
                                      want.data(), c.md),
                  1);
        EXPECT_EQ(got, want) << c.password << " id " << c.id;
    }
}

TEST(Pkcs12Kdf, TripleDesKeyRoomIsChecked)
{
    BlkBerNodeTag *params = Seq({Octets(FromHex("0102030405060708")), Int(2048)});
    BlkBerNodeTag *alg = Seq({Oid("1.2.840.113549.1.12.1.3"), params});
    // The scheme needs a 24-byte key and the buffer has 16. The call must refuse and still report
    // 24, so that a caller can come back with enough room.
    u8 key[16], iv[8];
    u32 keyLen = sizeof key, ivLen = sizeof iv, cipher = 0, mode = 0;
    EXPECT_EQ(KoPKCS12_PBE_keyivgen(alg, "pw", &cipher, &mode, key, &keyLen, iv, &ivLen),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(keyLen, 24u);
    KoBerTreeFree(alg);
}

// Each place an iteration count is read refuses one above the limit before
// deriving anything: a count one past the default would otherwise run
// millions of rounds and succeed.
TEST(IterationLimit, CountsAboveTheLimitAreBadData)
{
    // The smallest count that is refused, since the limit itself is still allowed.
    const u32 over = KO_P12_MAX_ITERATIONS + 1;
    u8 key[64], iv[64];
    u32 keyLen = sizeof key, ivLen = sizeof iv, cipher = 0, mode = 0;

    // The first of three places that read a count: the PBKDF2 parameters, the PKCS#12 scheme's
    // parameters and the MacData.
    BlkBerNodeTag *pbes2 =
        Pbes2("saltsalt", over, 0, "1.2.840.113549.2.9", "2.16.840.1.101.3.4.1.42", 16);
    EXPECT_EQ(KoPKCS5_v2_PBE_keyivgen(pbes2, "pw", &cipher, &mode, key, &keyLen, iv, &ivLen),
              KO_R_BAD_DATA);
    KoBerTreeFree(pbes2);

    BlkBerNodeTag *pbe = Seq(
        {Oid("1.2.840.113549.1.12.1.3"), Seq({Octets(FromHex("0102030405060708")), Int(over)})});
    // Both lengths may have been changed by the call before, so the full room is stated again.
    keyLen = sizeof key;
    ivLen = sizeof iv;
    EXPECT_EQ(KoPKCS12_PBE_keyivgen(pbe, "pw", &cipher, &mode, key, &keyLen, iv, &ivLen),
              KO_R_BAD_DATA);
    KoBerTreeFree(pbe);

    // MacData { DigestInfo { SHA-256, digest }, salt, iterations } over
    // authSafe { data, [0] { OCTET STRING } }.
    BlkBerNodeTag *nul = nullptr;
    KoDerTreeNewNull(&nul);
    BlkBerNodeTag *mac =
        Seq({Seq({Seq({Oid("2.16.840.1.101.3.4.2.1"), nul}), Octets(Bytes(32, 0))}),
             Octets(Text("macsalt1")), Int(over)});
    BlkBerNodeTag *content = Octets(Text("safe"));
    // KoDerTreeNewParent wraps the node and puts the new parent into the same pointer, so from
    // here content is the [0] element with the OCTET STRING inside.
    ASSERT_EQ(KoDerTreeNewParent(KO_BER_CONTEXT_0, &content), KO_R_OK);
    BlkBerNodeTag *authSafe = Seq({Oid("1.2.840.113549.1.7.1"), content});
    // The two trees are passed side by side and never joined, so each is freed on its own. The
    // last argument is the password's length in bytes.
    EXPECT_EQ(KoPKCS12_verify_mac(authSafe, mac, "pw", 2), KO_R_BAD_DATA);
    KoBerTreeFree(mac);
    KoBerTreeFree(authSafe);
}

// The limit is a setting: files from openssl (2048 rounds for the MAC and
// for each encryption, PBES2 or the legacy PKCS#12 schemes) open up to it.
TEST(IterationLimit, SettingDecidesWhatOpens)
{
    Scratch s;
    KeyPair kp;
    Generate(Kind::P256, kp);
    s.WriteKey("k.pem", kp.pkey);
    // Three files with 3000 rounds of encryption. With -iter alone the MAC has 3000 rounds as
    // well, but -nomaciter gives onemac.p12 a MAC of one round, so only its encryption count can
    // go over the limit.
    ASSERT_EQ(s.Sh("openssl req -x509 -key k.pem -sha256 -days 10 -subj /CN=iter -out c.pem && "
                   "openssl pkcs12 -export -iter 3000 -inkey k.pem -in c.pem -out pbes2.p12 "
                   "-passout pass:pw && "
                   "openssl pkcs12 -export -legacy -iter 3000 -inkey k.pem -in c.pem "
                   "-out legacy.p12 -passout pass:pw && "
                   "openssl pkcs12 -export -iter 3000 -nomaciter -inkey k.pem -in c.pem "
                   "-out onemac.p12 -passout pass:pw"),
              0)
        << s.Log();
    // The limit is inclusive: 3000 rounds open at 3000 and fail at 2999. The last row comes after
    // limits that refused files, so it opens only if 0 brings the default back and is not taken as
    // a limit of zero.
    struct {
        const char *file;
        u32 limit, result;
    } cases[] = {
        {"pbes2.p12", 3000, KO_R_OK},  {"pbes2.p12", 2999, KO_R_BAD_DATA},
        {"legacy.p12", 3000, KO_R_OK}, {"legacy.p12", 2999, KO_R_BAD_DATA},
        {"onemac.p12", 3000, KO_R_OK}, {"onemac.p12", 2999, KO_R_BAD_DATA},
        {"pbes2.p12", 0, KO_R_OK}, // 0 is the default again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.limit));
        // The setting belongs to no file or handle and stays in force for later calls, so it is
        // set anew for each case.
        KoPKCS12SetMaxIterations(c.limit);
        BlkAsymKeyTag key{};
        u32 certLen = 0;
        // Without a certificate buffer the call only reports the length, yet it has to open the
        // file to do so, which is enough to meet the limit.
        EXPECT_EQ(KoPfxParse(s.Path(c.file).c_str(), "pw", &key, nullptr, &certLen), c.result);
    }
    // Puts the default back, so that a low limit does not reach the tests that run after this one
    // in the same process.
    EXPECT_EQ(KoPKCS12SetMaxIterations(0), KO_P12_MAX_ITERATIONS);
}

// The MAC comparison (constant time) still refuses every MAC that differs:
// in its first or last byte, or in length.
TEST(Pkcs12Mac, AlteredMacsAreRefused)
{
    Scratch s;
    KeyPair kp;
    Generate(Kind::P256, kp);
    s.WriteKey("k.pem", kp.pkey);
    ASSERT_EQ(s.Sh("openssl req -x509 -key k.pem -sha256 -days 10 -subj /CN=mac -out c.pem && "
                   "openssl pkcs12 -export -inkey k.pem -in c.pem -out a.p12 -passout pass:pw"),
              0)
        << s.Log();
    const Bytes file = s.Read("a.p12");
    enum Change { None, First, Last, Shorter };
    for (Change change : {None, First, Last, Shorter}) {
        SCOPED_TRACE(change);
        BlkBerNodeTag *pfx = nullptr;
        // Each change works on a freshly read tree, so no alteration carries over to the next
        // turn.
        ASSERT_EQ(KoBerTreeDeflat(file.data(), (u32)file.size(), &pfx), KO_R_OK);
        // The PFX holds version, authSafe and MacData in that order, so both are reached as
        // siblings of the version.
        const BlkBerNodeTag *authSafe = pfx->m_pChild->m_pNext;
        const BlkBerNodeTag *mac = authSafe->m_pNext;
        // MacData starts with DigestInfo, which holds the algorithm and then the digest. The two
        // ASSERTs below confirm the path and make index 31 valid.
        BlkBerNodeTag *digest = mac->m_pChild->m_pChild->m_pNext;
        ASSERT_EQ(digest->m_u2Tag, KO_BER_OCTET_STRING);
        ASSERT_EQ(digest->m_u4Len, 32u);
        // One bit changes in the first or the last byte, so a compare that skips either end would
        // be caught. Shorter keeps the first 31 bytes correct and only lowers the length, which a
        // compare over the stated length alone would accept.
        if (change == First)
            digest->m_pu1Data[0] ^= 1;
        else if (change == Last)
            digest->m_pu1Data[31] ^= 0x80;
        else if (change == Shorter)
            digest->m_u4Len = 31;
        EXPECT_EQ(KoPKCS12_verify_mac(authSafe, mac, "pw", 2),
                  change == None ? KO_R_OK : KO_R_BAD_DATA);
        // The node gets back the length it was read with before the tree is freed.
        digest->m_u4Len = 32;
        KoBerTreeFree(pfx);
    }
}

// One export to open: the key's kind, and whether openssl is told to use its older encryption
// schemes.
struct PfxCase {
    Kind kind;
    bool legacy;
};

class Pfx : public ::testing::TestWithParam<PfxCase> {};

TEST_P(Pfx, OpensslExportOpensWithTheSameKeyAndCertificate)
{
    const PfxCase pc = GetParam();
    Scratch s;
    KeyPair kp;
    Generate(pc.kind, kp);
    s.WriteKey("k.pem", kp.pkey);
    // The SM2 certificate is signed with SM3 and needs the signer's identifier, as SM2 requests
    // do.
    const std::string md =
        pc.kind == Kind::Sm2 ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    // The commands are joined with &&, so one status covers the chain. c.der is the certificate as
    // openssl writes it and serves below as the expected bytes.
    ASSERT_EQ(s.Sh("openssl req -x509 -key k.pem" + md +
                   " -days 10 -subj /CN=pfx -out c.pem && "
                   "openssl x509 -in c.pem -outform DER -out c.der && "
                   "openssl pkcs12 -export " +
                   std::string(pc.legacy ? "-legacy " : "") +
                   "-inkey k.pem -in c.pem -out a.p12 -passout pass:s3cret"),
              0)
        << s.Log();
    const std::string path = s.Path("a.p12");
    BlkAsymKeyTag key{};
    u32 certLen = 0;
    // The first call has no certificate buffer and reports the length, the second fills a buffer
    // of that size.
    ASSERT_EQ(KoPfxParse(path.c_str(), "s3cret", &key, nullptr, &certLen), KO_R_OK);
    Bytes cert(certLen);
    ASSERT_EQ(KoPfxParse(path.c_str(), "s3cret", &key, cert.data(), &certLen), KO_R_OK);
    EXPECT_EQ(cert, s.Read("c.der"));
    EXPECT_TRUE(SamePublic(key, kp.rec));
    // The private part sits in a different field for each kind: m_u1D over the modulus length for
    // RSA, and 32 bytes of m_u1Sm2D or m_u1EccD for the others. It is compared here on top of the
    // public part.
    if (pc.kind == Kind::Rsa) {
        EXPECT_EQ(memcmp(key.m_u1D, kp.rec.m_u1D, key.m_u4ModLen), 0);
    } else if (pc.kind == Kind::Sm2) {
        EXPECT_EQ(memcmp(key.m_u1Sm2D, kp.rec.m_u1Sm2D, 32), 0);
    } else {
        EXPECT_EQ(memcmp(key.m_u1EccD, kp.rec.m_u1EccD, 32), 0);
    }

    // A wrong password gives the same result as an altered MAC.
    EXPECT_EQ(KoPfxParse(path.c_str(), "wrong", &key, nullptr, &certLen), KO_R_BAD_DATA);
    const std::string missing = s.Path("none.p12");
    // For a file that does not exist only failure is required, not a particular code.
    EXPECT_NE(KoPfxParse(missing.c_str(), "s3cret", &key, nullptr, &certLen), KO_R_OK);
    EXPECT_EQ(KoPfxParse(nullptr, "s3cret", &key, nullptr, &certLen), KO_R_INVALID_ARG);
}

INSTANTIATE_TEST_SUITE_P(Files, Pfx,
                         ::testing::Values(PfxCase{Kind::Rsa, false}, PfxCase{Kind::Rsa, true},
                                           PfxCase{Kind::P256, false}, PfxCase{Kind::P256, true},
                                           PfxCase{Kind::Sm2, false}),
                         [](const auto &i) {
                             // RSA and P-256 appear twice, so the suffix keeps the names apart;
                             // gtest wants them unique within a suite.
                             return std::string(Name(i.param.kind)) +
                                    (i.param.legacy ? "_legacy" : "_default");
                         });

} // namespace
