// The certificate, signing and cipher commands as request and result tables
// on a FAT and a GM key, with OpenSSL as the other side: it verifies what
// the key signed, enciphers what the key deciphers, and signs what the
// bridge verifies.
#include <openssl/ecdsa.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "cert_oracle.h"
#include "command_fixture.h"
#include "ko/hash.h"
#include "sm2_message_lengths.h"
#include "sm2_oracle.h"

namespace bridgetest {
namespace {

// Each test puts certificates with these subjects on the simulated key, sends text commands
// through Run and compares the result strings. A result is either eight hex digits, or
// "00000000---" followed by a payload. The commands pick their certificate, and with it the key,
// by DN, so the subjects decide which container a row reaches. Tests that use a private key first
// make the key pairs, then log in, and hand the public key from the certificate to OpenSSL for the
// opposite operation.
const Dn kAlice = {{"C", "CN"}, {"O", "Harbor Test"}, {"CN", "Alice Example"}};
const Dn kBob = {{"C", "CN"}, {"O", "Harbor Test"}, {"CN", "Bob Example"}};
const Dn kVera = {{"O", "Harbor Test"}, {"CN", "Vera Verifier"}};

Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    // The buffer starts at OpenSSL's largest digest size and is cut to the length reported in n,
    // so an SHA-1 result ends up as 20 bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// OpenSSL's signature over the data: RSA PKCS#1 v1.5, SM2 as r || s with
// the default signer id.
Bytes OpenSslSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    // Points at the context that belongs to c once the init call has filled it in, so it is not
    // freed separately.
    EVP_PKEY_CTX *pc = nullptr;
    Bytes sig;
    size_t n = 0;
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    // The signer id has to be set after the init and before any data goes in, because SM2 hashes
    // it ahead of the message. RSA skips that step through the short circuit. The first
    // EVP_DigestSign call has no output buffer and only asks for the size.
    if (EVP_DigestSignInit(c, &pc, md, nullptr, key) == 1 &&
        (!sm2 || EVP_PKEY_CTX_set1_id(pc, kotest::kSm2DefaultId.data(),
                                      kotest::kSm2DefaultId.size()) == 1) &&
        EVP_DigestSign(c, nullptr, &n, data.data(), data.size()) == 1) {
        sig.resize(n);
        // The size asked for is an upper bound. A DER-coded SM2 signature varies in length with
        // its two integers, so the buffer is cut again to what was really written. A failure
        // leaves it empty, which callers take as "no signature".
        if (EVP_DigestSign(c, sig.data(), &n, data.data(), data.size()) == 1)
            sig.resize(n);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(c);
    if (!sm2 || sig.empty())
        return sig;
    // d2i_ECDSA_SIG moves the pointer it is given, hence the copy of sig.data().
    const u8 *p = sig.data();
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    Bytes rs(64);
    // Each number is padded on the left to 32 bytes. An r that needs only 31 bytes gets one
    // leading zero, so s still starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
    ECDSA_SIG_free(s);
    return rs;
}

// A bare PKCS#1 v1.5 signature block over a value, checked by OpenSSL.
bool RsaVerifiesValue(const BlkPubKeyTag &pub, const Bytes &value, const Bytes &sig)
{
    EVP_PKEY *key = kotest::PublicKey(pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    // No digest algorithm is set on the context, so OpenSSL compares the value with the bare
    // content of the padded block and expects no DigestInfo around it. That is what the 36-byte
    // MD5 and SHA-1 pair needs.
    const bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify(c, sig.data(), sig.size(), value.data(), value.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(key);
    return ok;
}

// An SM2 signature r || s over a digest as it is (no Za), checked by OpenSSL.
bool Sm2VerifiesDigest(const BlkPubKeyTag &pub, const Bytes &digest, const Bytes &sig)
{
    // The fixed offsets below read exactly 64 bytes. The marker that PayloadBytes returns for a
    // failed command is turned away here too.
    if (sig.size() != 64)
        return false;
    ECDSA_SIG *s = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them as
    // well.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
    // with OPENSSL_free. EVP_PKEY_verify wants this DER form, not r || s.
    u8 *der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_PKEY *key = kotest::PublicKey(pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok =
        n > 0 && c && EVP_PKEY_verify_init(c) == 1 &&
        EVP_PKEY_verify(c, der, static_cast<size_t>(n), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(key);
    OPENSSL_free(der);
    return ok;
}

std::string Code(u32 rv)
{
    // Eight digits and the NUL. The upper-case format matches the result strings, so 0xE0600008
    // becomes "E0600008".
    char text[9];
    snprintf(text, sizeof text, "%08X", rv);
    return text;
}

// The payload of a success, or a marker that fails every comparison.
Bytes PayloadBytes(const std::string &result)
{
    // The prefix is 11 characters long, the same 11 that are cut off below. For a failure the
    // marker keeps the code readable, for instance "<E0600008>".
    if (result.rfind("00000000---", 0) != 0)
        return B("<" + result + ">");
    return FromBase64(result.substr(11));
}

// Accepts any code that starts with E06, for cases where the exact code is not pinned down. The
// length check keeps out a result that carries a payload.
bool BridgeFailure(const std::string &result)
{
    return result.size() == 8 && result.rfind("E06", 0) == 0 && result != "00000000";
}

// Key generation on a FAT key opens a window: these tests hold a scripted
// prompt server.
class CertCommandsWithPrompt : public CommandSim {
protected:
    void SetUp() override
    {
        // An ASSERT that fails inside the base SetUp only returns from that function, so the
        // failure has to be looked for here before going on.
        CommandSim::SetUp();
        if (HasFatalFailure())
            return;
        KeyWindows();
        // A FAT key shows data that is no DER element on its display and
        // signs once its button is pressed.
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
        // Read as DER, "p" would be a tag and "a" (0x61) a length of 97, but only 28 of the 30
        // bytes follow. The text is therefore no complete element and takes the display and button
        // path set up above.
        data = B("pay 100 to Bob, reference 7731");
    }
    u32 RsaBits() const { return Fat() ? 1024 : 2048; }
    std::string MediaId()
    {
        // The service is offered 32 of the 33 zeroed bytes, and the string is built from the
        // length it returns. CertificatesByDn expects this value from "koKeyGetSnByCert".
        u8 id[33] = {0};
        u32 n = sizeof id - 1;
        EXPECT_EQ(XSlotGetMediaId(slot, id, &n), 0u);
        return std::string(reinterpret_cast<char *>(id), n);
    }
    // Logs in through the bridge's own command. TokenKeyPair has by then verified the PIN directly
    // at the slot service, so this also covers the path a client of the bridge takes.
    std::string Login()
    {
        return Run("koKeyVerifyPin", {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kUserPin}});
    }
    Bytes data;
};

INSTANTIATE_TEST_SUITE_P(Keys, CertCommandsWithPrompt, ::testing::Values(kFat, kGm), KindName);

TEST_P(CertCommandsWithPrompt, SignVerifiedByOpenSsl)
{
    // Before any key pair was generated in the process, no DN means slot 0,
    // container 0, key spec 0: the slot service refuses.
    const std::string none =
        Run("koKeySign", {{"HashAlg", "0x80000003"}, {"InputMsg", Base64(data)}});
    // The second condition rules out codes of the form E06000xx, such as E0600007 for a missing
    // member. A missing CertDn must get past the bridge's own checks and be refused further down,
    // unlike an empty one, which SignFailures expects to end in E0600008.
    EXPECT_TRUE(BridgeFailure(none) && none.rfind("E06000", 0) != 0) << none;

    BlkPubKeyTag rsa, sm2;
    // Key spec 2 is the signature key and 1 the encryption key. The last argument receives the
    // public key parsed from the certificate, so the checks below use the same certificate that
    // the DN finds.
    TokenKeyPair(slot, "rsa", 2, KO_ASYM_RSA, RsaBits(), kAlice, &rsa);
    TokenKeyPair(slot, "sm2", 2, KO_ASYM_SM2, 256, kBob, &sm2);
    ASSERT_EQ(Login(), Succeeded());
    // A DN may name only some of the subject's components: the last row leaves out C. Each DN here
    // fits just one of the two certificates, whereas "O=Harbor Test" alone would fit both.
    const struct {
        const char *dn, *hash;
        const BlkPubKeyTag *pub;
        const EVP_MD *(*md)();
    } rows[] = {
        {"CN=Alice Example", "0x80000002", &rsa, EVP_sha1},
        {"CN=Alice Example", "0x80000003", &rsa, EVP_sha256},
        {"O=Harbor Test,CN=Bob Example", "0x80000006", &sm2, EVP_sm3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.dn) + " " + r.hash);
        const std::string result =
            Run("koKeySign", {{"CertDn", r.dn}, {"HashAlg", r.hash}, {"InputMsg", Base64(data)}});
        const Bytes sig = PayloadBytes(result);
        EXPECT_TRUE(kotest::VerifiesData(*r.pub, r.md(), data, sig)) << result;
        // One flipped bit in the data must make the same signature fail, which shows that the
        // check above really depends on the message.
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_FALSE(kotest::VerifiesData(*r.pub, r.md(), other, sig));
    }
    // The TLS 1.0 form: the MD5 and SHA-1 digests side by side, signed as
    // they are.
    Bytes both = Digest(EVP_md5(), data);
    // The order matters: 16 bytes of MD5 first, then 20 bytes of SHA-1, 36 in total.
    const Bytes sha1 = Digest(EVP_sha1(), data);
    both.insert(both.end(), sha1.begin(), sha1.end());
    const std::string result = Run(
        "koKeySign",
        {{"CertDn", "CN=Alice Example"}, {"HashAlg", "0x80000007"}, {"InputMsg", Base64(data)}});
    EXPECT_TRUE(RsaVerifiesValue(rsa, both, PayloadBytes(result))) << result;
}

// Data of every length around one hash block, the empty data included,
// signed through the slot service's hash object and through "koKeySign":
// OpenSSL verifies each signature over the data itself (SM2 with Za of the
// default signer id).
TEST_P(CertCommandsWithPrompt, SignsDataOfEveryLength)
{
    BlkPubKeyTag rsa, sm2;
    const u32 rsaCnt = TokenKeyPair(slot, "rsa", 2, KO_ASYM_RSA, RsaBits(), kAlice, &rsa);
    const u32 sm2Cnt = TokenKeyPair(slot, "sm2", 2, KO_ASYM_SM2, 256, kBob, &sm2);
    ASSERT_EQ(Login(), Succeeded());
    const struct {
        const char *dn, *hashText;
        u32 cnt, hashAlg;
        const BlkPubKeyTag *pub;
        const EVP_MD *(*md)();
    } keys[] = {
        {"CN=Bob Example", "0x80000006", sm2Cnt, KO_HASH_SM3, &sm2, EVP_sm3},
        {"CN=Alice Example", "0x80000003", rsaCnt, KO_HASH_SHA256, &rsa, EVP_sha256},
    };
    for (const auto &k : keys) {
        // SHA-256 and SM3 both work in blocks of 64 bytes, so 63, 64 and 65 lie just below, on and
        // just above the block boundary.
        for (const size_t length : {0, 1, 63, 64, 65}) {
            SCOPED_TRACE(std::string(k.dn) + " length " + std::to_string(length));
            Bytes message(length);
            for (size_t i = 0; i < length; ++i)
                message[i] = static_cast<u8>('a' + i % 26);
            u32 hash = 0;
            // Every length gets a hash object of its own, so no state carries over from the
            // previous message.
            ASSERT_EQ(XSlotHashInit(slot, k.hashAlg, &hash), 0u);
            u8 sig[1024];
            // Holds the capacity going in and the real signature length coming out; the check
            // below takes only that many bytes.
            u32 sigLen = sizeof sig;
            EXPECT_EQ(XSlotHashData(hash, message.data(), static_cast<u32>(length), 1), 0u);
            EXPECT_EQ(XSlotCntSignHash(k.cnt, 2, hash, sig, &sigLen), 0u);
            // The two calls before this use EXPECT and not ASSERT, so the hash object is released
            // even when signing fails.
            XSlotHashRelease(hash);
            EXPECT_TRUE(kotest::VerifiesData(*k.pub, k.md(), message, Bytes(sig, sig + sigLen)));
            // The same message goes through the text command. For length 0 InputMsg is present but
            // empty and must still be signed, while "koKeyHash" answers E0600007 to empty data.
            const std::string result =
                Run("koKeySign",
                    {{"CertDn", k.dn}, {"HashAlg", k.hashText}, {"InputMsg", Base64(message)}});
            EXPECT_TRUE(kotest::VerifiesData(*k.pub, k.md(), message, PayloadBytes(result)))
                << result;
        }
    }
    // A digest set from outside is still signed as it is, without Za.
    const Bytes digest = Digest(EVP_sm3(), B("signed elsewhere"));
    u32 hash = 0;
    ASSERT_EQ(XSlotHashInit(slot, KO_HASH_SM3, &hash), 0u);
    u8 sig[1024];
    u32 sigLen = sizeof sig;
    // No length is passed, so the digest must have the size that belongs to the object's
    // algorithm: 32 bytes for SM3.
    EXPECT_EQ(XSlotHashSetValue(hash, digest.data()), 0u);
    EXPECT_EQ(XSlotCntSignHash(sm2Cnt, 2, hash, sig, &sigLen), 0u);
    XSlotHashRelease(hash);
    // VerifiesData would hash the message and mix in Za. Here the signature has to match the bare
    // digest, hence the other checker.
    EXPECT_TRUE(Sm2VerifiesDigest(sm2, digest, Bytes(sig, sig + sigLen)));
}

TEST_P(CertCommandsWithPrompt, SignFailures)
{
    TokenKeyPair(slot, "sm2", 2, KO_ASYM_SM2, 256, kBob);
    ASSERT_EQ(Login(), Succeeded());
    const std::string msg = Base64(data);
    // A hash the slot service does not know: its own answer.
    u32 hash = 0;
    // The expected code is fetched from the slot service itself, so the rows below check that the
    // bridge passes it on unchanged.
    const std::string unknownHash = Code(XSlotHashInit(slot, 0x8000FFFF, &hash));
    EXPECT_NE(unknownHash, "00000000");
    // E0600008 means that no certificate fits the DN, and "CN=Bob" shows that the start of a value
    // is not enough. E0600007 stands for a missing member. E0600003 is bad Base64: "abc" is not a
    // multiple of four characters, "ab$d" has a character outside the alphabet and "a=bc" has
    // padding in the middle.
    const struct {
        Members members;
        std::string result;
    } rows[] = {
        {{{"CertDn", ""}, {"HashAlg", "0x80000006"}, {"InputMsg", msg}}, "E0600008"},
        {{{"CertDn", "CN=Bob"}, {"HashAlg", "0x80000006"}, {"InputMsg", msg}}, "E0600008"},
        {{{"CertDn", "CN=Bob Example"}, {"InputMsg", msg}}, "E0600007"},
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x80000006"}}, "E0600007"},
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x80000006"}, {"InputMsg", "abc"}},
         "E0600003"},
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x80000006"}, {"InputMsg", "ab$d"}},
         "E0600003"},
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x80000006"}, {"InputMsg", "a=bc"}},
         "E0600003"},
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x8000FFFF"}, {"InputMsg", msg}}, unknownHash},
        // No number at all reaches the slot service as 0xFFFFFFFF.
        {{{"CertDn", "CN=Bob Example"}, {"HashAlg", "x"}, {"InputMsg", msg}}, unknownHash},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Run("koKeySign", r.members), r.result) << Request("koKeySign", r.members);
    // The key pulled out: its certificate is no longer found.
    ASSERT_TRUE(Ok("unplug serial=" + serial));
    // The same DN and hash reached the signing key before the unplug, so only the missing key can
    // account for the change.
    EXPECT_EQ(Run("koKeySign",
                  {{"CertDn", "CN=Bob Example"}, {"HashAlg", "0x80000006"}, {"InputMsg", msg}}),
              "E0600008");
    EXPECT_EQ(Run("koKeyAsymDec", {{"CertDn", "CN=Bob Example"}, {"InputMsg", msg}}), "E0600008");
}

TEST_P(CertCommandsWithPrompt, CertificatesByDn)
{
    // With no certificate on the key the list is a success with an empty payload, not an error.
    EXPECT_EQ(Run("koKeyEnumCert"), Succeeded());
    // One container holds a signature and an encryption certificate with
    // the same subject, another a signature certificate.
    const u32 both = CertOnly(slot, "both", 2, kAlice);
    // The container already exists, so CertOnly finds it by name and adds the second certificate
    // beside the first instead of creating another container.
    CertOnly(slot, "both", 1, kAlice);
    CertOnly(slot, "bob", 2, kBob);
    Bytes sigCert(4096), encCert(4096);
    u32 n = static_cast<u32>(sigCert.size());
    ASSERT_EQ(XSlotCntReadCert(both, 2, sigCert.data(), &n), 0u);
    sigCert.resize(n);
    n = static_cast<u32>(encCert.size());
    ASSERT_EQ(XSlotCntReadCert(both, 1, encCert.data(), &n), 0u);
    encCert.resize(n);
    // CertOnly makes a fresh key each time, so the two differ despite their equal subjects. If
    // they were equal, the CertUsage rows below could not tell which one was returned.
    ASSERT_NE(sigCert, encCert);

    const std::string alice = "C=CN,O=Harbor Test,CN=Alice Example";
    const std::string bob = "C=CN,O=Harbor Test,CN=Bob Example";
    // The list names Alice twice, once for each certificate, with "||" between entries. CertUsage
    // 0 selects the encryption certificate and 1 the signature certificate, and "x" gives the
    // signature one too. "O=Harbor Test" fits every certificate on the key, but with usage 0 only
    // one encryption certificate is left to return.
    const struct {
        const char *type;
        Members members;
        std::string result;
    } rows[] = {
        {"koKeyEnumCert", {}, Succeeded(alice + "||" + alice + "||" + bob)},
        {"koKeyGetSnByCert", {{"CertDn", "CN=Bob Example"}}, Succeeded(MediaId())},
        {"koKeyGetSnByCert", {{"CertDn", "CN=Carol Example"}}, "E0600008"},
        {"koKeyGetSnByCert", {{"CertDn", ""}}, "E0600008"},
        {"koKeyGetSnByCert", {}, "E0600007"},
        {"koKeyReadCert",
         {{"CertDn", "CN=Alice Example"}, {"CertUsage", "0"}},
         Succeeded(Base64(encCert))},
        {"koKeyReadCert",
         {{"CertDn", "CN=Alice Example"}, {"CertUsage", "1"}},
         Succeeded(Base64(sigCert))},
        {"koKeyReadCert",
         {{"CertDn", "CN=Alice Example"}, {"CertUsage", "x"}},
         Succeeded(Base64(sigCert))},
        {"koKeyReadCert",
         {{"CertDn", "O=Harbor Test"}, {"CertUsage", "0"}},
         Succeeded(Base64(encCert))},
        {"koKeyReadCert", {{"CertDn", "CN=Alice Example"}}, "E0600007"},
        {"koKeyReadCert", {{"CertUsage", "1"}}, "E0600007"},
        {"koKeyReadCert", {{"CertDn", "CN=Alice"}, {"CertUsage", "1"}}, "E0600008"},
        {"koKeySelectCertByDlg", {}, "E060800B"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Run(r.type, r.members), r.result) << Request(r.type, r.members);
}

TEST_P(CertCommandsWithPrompt, DecipherOpenSslCiphertexts)
{
    BlkPubKeyTag rsa, sm2;
    // Key spec 1 this time: "koKeyAsymDec" works with the encryption key of the container.
    TokenKeyPair(slot, "rsa", 1, KO_ASYM_RSA, RsaBits(), kAlice, &rsa);
    TokenKeyPair(slot, "sm2", 1, KO_ASYM_SM2, 256, kBob, &sm2);
    ASSERT_EQ(Login(), Succeeded());
    const Bytes plain = B("session secret 0412");
    Secret("plain text", plain);
    const struct {
        const char *name, *dn;
        const BlkPubKeyTag *pub;
    } keys[] = {{"rsa", "CN=Alice Example", &rsa}, {"sm2", "CN=Bob Example", &sm2}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.name);
        EVP_PKEY *pub = kotest::PublicKey(*k.pub);
        const bool isSm2 = k.pub == &sm2;
        const Bytes cipher =
            isSm2 ? kotest::Sm2Encrypt(pub, plain) : kotest::RsaPkcs1Encrypt(pub, plain);
        // Freed before the ASSERT below, which would otherwise leave the test with the key still
        // allocated.
        EVP_PKEY_free(pub);
        ASSERT_FALSE(cipher.empty());
        EXPECT_EQ(Run("koKeyAsymDec", {{"CertDn", k.dn}, {"InputMsg", Base64(cipher)}}),
                  Succeeded(Base64(plain)));
        Bytes damaged = cipher;
        // One flipped bit is enough to spoil the ciphertext. BridgeFailure then accepts any E06
        // code, as the two algorithms need not report the damage alike.
        damaged[isSm2 ? 70 : 5] ^= 1;
        const std::string bad =
            Run("koKeyAsymDec", {{"CertDn", k.dn}, {"InputMsg", Base64(damaged)}});
        EXPECT_TRUE(BridgeFailure(bad)) << bad;
        // The key's own encipherment opens the same way.
        const std::string enc =
            Run("koKeyAsymEnc", {{"CertDn", k.dn}, {"InputMsg", Base64(plain)}});
        // Has to be an ASSERT: substr(11) below throws on a plain eight-character failure code.
        ASSERT_EQ(enc.rfind(Succeeded(), 0), 0u) << enc;
        EXPECT_EQ(Run("koKeyAsymDec", {{"CertDn", k.dn}, {"InputMsg", enc.substr(11)}}),
                  Succeeded(Base64(plain)));
    }
    // "###=" has a valid length but invalid characters, so it fails as Base64. The rows with an
    // unknown or empty DN carry valid Base64, which leaves the certificate lookup as the cause of
    // their code.
    const struct {
        const char *type;
        Members members;
        std::string result;
    } rows[] = {
        {"koKeyAsymEnc", {{"InputMsg", Base64(plain)}}, "E0600007"},
        {"koKeyAsymEnc", {{"CertDn", "CN=Bob Example"}}, "E0600007"},
        {"koKeyAsymEnc", {{"CertDn", "CN=Nobody"}, {"InputMsg", Base64(plain)}}, "E0600008"},
        {"koKeyAsymDec", {{"CertDn", "CN=Bob Example"}, {"InputMsg", "###="}}, "E0600003"},
        {"koKeyAsymDec", {{"CertDn", ""}, {"InputMsg", Base64(plain)}}, "E0600008"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Run(r.type, r.members), r.result) << Request(r.type, r.members);
}

// Messages at the cards' length limits: the FAT key deciphers every one,
// whether its card writes 2 or 4 KiB in one command; the GM key's card
// holds a message of at most 1,928 bytes and a longer one is refused with
// the code below.
using DecipherLimits = CertCommandsWithPrompt;

// The alias shares the fixture but gives the test a suite name of its own, so it can run with
// kFatWide as well without repeating the other tests on that card.
INSTANTIATE_TEST_SUITE_P(Cards, DecipherLimits, ::testing::Values(kFat, kFatWide, kGm), KindName);

TEST_P(DecipherLimits, DecipherAtTheCardsLengthLimits)
{
    const std::string kGmTooLong = "E0602000"; // the GM card layer's "bad argument"
    BlkPubKeyTag sm2;
    TokenKeyPair(slot, "sm2", 1, KO_ASYM_SM2, 256, kBob, &sm2);
    ASSERT_EQ(Login(), Succeeded());
    EVP_PKEY *pub = kotest::PublicKey(sm2);
    for (const auto &m : kotest::Sm2BoundaryMessages()) {
        SCOPED_TRACE(std::to_string(m.length) + " bytes, near " + m.near);
        Bytes plain(m.length);
        // Fresh random content for each message, so a plain text left over from an earlier round
        // cannot pass for the right answer.
        RAND_bytes(plain.data(), static_cast<int>(plain.size()));
        Secret("plain text of " + std::to_string(m.length) + " bytes", plain);
        const Bytes cipher = kotest::Sm2Encrypt(pub, plain);
        const std::string result =
            Run("koKeyAsymDec", {{"CertDn", "CN=Bob Example"}, {"InputMsg", Base64(cipher)}});
        // The comparison is strict: a message of exactly the longest length must still be
        // deciphered on the GM key, and the next byte brings the refusal.
        if (!Fat() && m.length > kotest::kGmLongestSm2Message)
            EXPECT_EQ(result, kGmTooLong);
        else
            EXPECT_EQ(result, Succeeded(Base64(plain)));
    }
    // The loop uses only EXPECT, so this is reached even when some lengths fail.
    EVP_PKEY_free(pub);
}

// Hashing and signature verification run in software; they touch no key.
TEST_P(CertCommandsWithPrompt, HashAndVerifySignatures)
{
    // The last row repeats SM3 with an upper-case "0X", which must be read as the same number.
    const struct {
        const char *hash;
        const EVP_MD *(*md)();
    } hashes[] = {{"0x80000001", EVP_md5},    {"0x80000002", EVP_sha1}, {"0x80000003", EVP_sha256},
                  {"0x80000005", EVP_sha512}, {"0x80000006", EVP_sm3},  {"0X80000006", EVP_sm3}};
    for (const auto &h : hashes)
        EXPECT_EQ(Run("koKeyHash", {{"HashAlg", h.hash}, {"InputMsg", Base64(data)}}),
                  Succeeded(Base64(Digest(h.md(), data))))
            << h.hash;
    // The software hash takes no empty data.
    EXPECT_EQ(Run("koKeyHash", {{"HashAlg", "0x80000003"}, {"InputMsg", ""}}), "E0600007");
    EXPECT_TRUE(
        BridgeFailure(Run("koKeyHash", {{"HashAlg", "0x8000FFFF"}, {"InputMsg", Base64(data)}})));
    // A single character cannot be Base64, so this fails while decoding. An empty InputMsg, by
    // contrast, gets the same code as a missing one.
    EXPECT_EQ(Run("koKeyHash", {{"HashAlg", "0x80000003"}, {"InputMsg", "a"}}), "E0600003");
    EXPECT_EQ(Run("koKeyHash", {{"InputMsg", Base64(data)}}), "E0600007");
    EXPECT_EQ(Run("koKeyHash", {{"HashAlg", "0x80000003"}}), "E0600007");

    EVP_PKEY *rsaKey = EVP_RSA_gen(2048);
    EVP_PKEY *sm2Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // Only the RSA certificate is stored on the key below. The SM2 one reaches the bridge solely
    // through CertData, so its DN would find nothing.
    const Bytes rsaCert = CertFor(rsaKey, kVera);
    const Bytes sm2Cert = CertFor(sm2Key, kAlice);
    // One certificate on the key, found by its DN (the other one logs in).
    CertOnly(slot, "other", 2, kBob);
    u32 cnt = 0;
    // CertOnly would make its own key and drop it. This certificate must belong to rsaKey, whose
    // private half signs below, so the container is filled by hand.
    ASSERT_EQ(XSlotCntCreate(slot, "vera", &cnt), 0u);
    ASSERT_EQ(XSlotCntWriteCert(cnt, 2, rsaCert.data(), static_cast<u32>(rsaCert.size())), 0u);
    const struct {
        const char *name;
        EVP_PKEY *key;
        const Bytes *cert;
        const char *hash;
        const EVP_MD *(*md)();
    } signers[] = {
        {"rsa sha1", rsaKey, &rsaCert, "0x80000002", EVP_sha1},
        {"rsa sha256", rsaKey, &rsaCert, "0x80000003", EVP_sha256},
        {"sm2 sm3", sm2Key, &sm2Cert, "0x80000006", EVP_sm3},
    };
    for (const auto &s : signers) {
        SCOPED_TRACE(s.name);
        const Bytes sig = OpenSslSign(s.key, s.md(), data);
        ASSERT_FALSE(sig.empty());
        Bytes bad = sig;
        // The middle byte is 32 of 64 for SM2, the first byte of s, and 128 of 256 for RSA. The
        // length stays valid, so the signature is judged by its value.
        bad[sig.size() / 2] ^= 1;
        Bytes otherData = data;
        otherData.back() ^= 1;
        const std::string cert = Base64(*s.cert);
        // E0600006 means the check ran and the signature did not fit, whether through a changed
        // signature, changed data or the wrong hash. E0600003 and E0600007 mark input that could
        // not be decoded or was absent. An empty expected result stands for any E06 code.
        const struct {
            Members members;
            std::string result;
        } rows[] = {
            {{{"CertData", cert},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(sig)},
              {"HashAlg", s.hash}},
             Succeeded()},
            {{{"CertData", cert},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(bad)},
              {"HashAlg", s.hash}},
             "E0600006"},
            {{{"CertData", cert},
              {"InputMsg", Base64(otherData)},
              {"Signature", Base64(sig)},
              {"HashAlg", s.hash}},
             "E0600006"},
            {{{"CertData", cert},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(sig)},
              {"HashAlg", "0x80000001"}},
             "E0600006"},
            // The certificate handed in wins over the DN.
            {{{"CertDn", "CN=Nobody"},
              {"CertData", cert},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(sig)},
              {"HashAlg", s.hash}},
             Succeeded()},
            {{{"CertData", "abc"},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(sig)},
              {"HashAlg", s.hash}},
             "E0600003"},
            {{{"CertData", cert},
              {"InputMsg", Base64(data)},
              {"Signature", "*"},
              {"HashAlg", s.hash}},
             "E0600003"},
            {{{"CertData", cert}, {"InputMsg", Base64(data)}, {"HashAlg", s.hash}}, "E0600007"},
            {{{"CertData", cert}, {"Signature", Base64(sig)}, {"HashAlg", s.hash}}, "E0600007"},
            {{{"CertData", cert}, {"InputMsg", Base64(data)}, {"Signature", Base64(sig)}},
             "E0600007"},
            // Neither: the empty DN names no certificate.
            {{{"InputMsg", Base64(data)}, {"Signature", Base64(sig)}, {"HashAlg", s.hash}},
             "E0600008"},
            {{{"CertData", Base64(B("not a certificate"))},
              {"InputMsg", Base64(data)},
              {"Signature", Base64(sig)},
              {"HashAlg", s.hash}},
             ""},
        };
        for (const auto &r : rows) {
            const std::string result = Run("koVerifySignature", r.members);
            if (r.result.empty())
                EXPECT_TRUE(BridgeFailure(result)) << result;
            else
                EXPECT_EQ(result, r.result) << Request("koVerifySignature", r.members);
        }
    }
    // The certificate read from the key by its DN.
    const Bytes sig = OpenSslSign(rsaKey, EVP_sha256(), data);
    // CertData is absent here, so the bridge has to fetch the certificate from the container
    // "vera" before it can verify.
    EXPECT_EQ(Run("koVerifySignature", {{"CertDn", "CN=Vera Verifier"},
                                        {"InputMsg", Base64(data)},
                                        {"Signature", Base64(sig)},
                                        {"HashAlg", "0x80000003"}}),
              Succeeded());
    // An empty CertData counts as none, and the DN is used. The hash is deliberately SHA-1 for a
    // signature made with SHA-256: E0600006 shows that the certificate was found and the check
    // ran, as a failed lookup would give E0600008.
    EXPECT_EQ(Run("koVerifySignature", {{"CertDn", "CN=Vera Verifier"},
                                        {"CertData", ""},
                                        {"InputMsg", Base64(data)},
                                        {"Signature", Base64(sig)},
                                        {"HashAlg", "0x80000002"}}),
              "E0600006");
    EVP_PKEY_free(rsaKey);
    EVP_PKEY_free(sm2Key);
}

} // namespace
} // namespace bridgetest
