// Certificate parsing against certificates that openssl makes (req -x509 and
// x509 -req) for RSA-2048, P-256 and SM2 with SM3, with libcrypto reading the
// same certificates as the oracle.
#include <gtest/gtest.h>

#include <ko/cert.h>
#include <ko/der.h>

#include <openssl/x509v3.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;

// Validity times come out as local time, so the zone is fixed before each test to keep the
// expected texts stable.
class CertParse : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { UseUtc(); }
};

// openssl's digest option for a key kind.
// SM2 signs with the default user id, which openssl needs spelled out.
const char *Md(Kind k)
{
    return k == Kind::Sm2 ? "-sm3 -sigopt distid:1234567812345678" : "-sha256";
}
// openssl x509 -req also checks the request's own signature, which for SM2 needs the id again,
// apart from the one for signing. The spaces separate the options when the command is put
// together.
const char *Vfy(Kind k) { return k == Kind::Sm2 ? " -vfyopt distid:1234567812345678 " : " "; }

TEST_P(CertParse, OpenSslSelfSignedReadsAsLibcryptoReadsIt)
{
    const Kind kind = GetParam();
    Scratch s;
    KeyPair kp;
    Generate(kind, kp);
    s.WriteKey("k.pem", kp.pkey);
    // 12000 days ends past 2049, so notAfter is a GeneralizedTime.
    ASSERT_EQ(s.Sh(std::string("openssl req -x509 -key k.pem ") + Md(kind) +
                   " -days 12000 -subj '/CN=Test " + Name(kind) +
                   "/O=Ko Org/C=CN' -addext keyUsage=critical,digitalSignature,keyEncipherment"
                   " -outform DER -out c.der"),
              0)
        << s.Log();
    const Bytes der = s.Read("c.der");
    X509 *x = ParseX509(der);
    ASSERT_NE(x, nullptr);

    BlkCertInfoTag info{};
    // The level is an input and must be set before the parse. The tests here use 2 wherever they
    // read the signature fields.
    info.m_u4Level = 2;
    ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), &kp.rec, 1, &info), KO_R_OK);

    EXPECT_EQ(Bytes(info.m_pu1Subject, info.m_pu1Subject + info.m_u4SubjectLen),
              NameDer(X509_get_subject_name(x)));
    EXPECT_EQ(Bytes(info.m_pu1Issuer, info.m_pu1Issuer + info.m_u4IssuerLen),
              NameDer(X509_get_issuer_name(x)));
    char dn[256];
    u32 dnLen = sizeof dn;
    ASSERT_EQ(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, dn, &dnLen), KO_R_OK);
    // The text keeps the order of the encoding, CN first, and does not reverse it as RFC 2253
    // does.
    EXPECT_EQ(std::string(dn), std::string("CN=Test ") + Name(kind) + ",O=Ko Org,C=CN");

    u8 sn[64];
    u32 snLen = sizeof sn;
    ASSERT_EQ(KoCertParseSn(info.m_pu1SerialNumber, info.m_u4SerialNumberLen, sn, &snLen), KO_R_OK);
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x);
    BIGNUM *bn = ASN1_INTEGER_to_BN(serial, nullptr);
    Bytes want(BN_num_bytes(bn));
    BN_bn2bin(bn, want.data());
    BN_free(bn);
    Bytes got(sn, sn + snLen);
    // A positive INTEGER whose top bit is set gets a leading zero byte: 00 A1 B2 here against
    // libcrypto's A1 B2. The size check makes sure that only such an extra byte is dropped.
    if (got.size() > want.size() && got[0] == 0)
        got.erase(got.begin()); // the encoding keeps a sign byte
    EXPECT_EQ(got, want);

    // Fourteen digits, from year to second, and the terminating zero fit in 16.
    char nb[16], na[16];
    u32 nbLen = sizeof nb, naLen = sizeof na;
    ASSERT_EQ(KoCertParseValidity(info.m_pu1Validity, info.m_u4ValidityLen, nb, &nbLen, na, &naLen),
              KO_R_OK);
    EXPECT_EQ(std::string(nb), TimeText(X509_get0_notBefore(x)));
    EXPECT_EQ(std::string(na), TimeText(X509_get0_notAfter(x)));
    // With the digits in a fixed order from year to second, comparing the strings compares the
    // times.
    EXPECT_GT(std::string(na), std::string("2050"));

    u32 usage = 0;
    ASSERT_NE(info.m_pu1Extensions, nullptr);
    ASSERT_EQ(KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage), KO_R_OK);
    // Bit n of the result is bit n of the standard's KeyUsage list, so the two usages give 5.
    // libcrypto's masks differ: digitalSignature is 0x80 there, hence the separate check below.
    EXPECT_EQ(usage, 0x1u | 0x4u); // bit 0 digitalSignature, bit 2 keyEncipherment
    EXPECT_EQ(X509_get_key_usage(x), (u32)(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));

    EXPECT_TRUE(SamePublic(info.m_blkPubKey, kp.rec));
    EXPECT_EQ(info.m_u4SignAlgId, kp.rec.m_u4AlgId);
    EXPECT_EQ(info.m_u4SignHashAlgId, HashOf(kind));
    // For the curve keys the parser gives r and s as 32 bytes each, not the DER sequence stored in
    // the certificate. For RSA-2048 it is the 256-byte signature.
    EXPECT_EQ(info.m_u4SignatureLen, kind == Kind::Rsa ? 256u : 64u);

    // Without the issuer key the parse still works (ECDSA takes the
    // subject's curve), and another key does not verify.
    BlkCertInfoTag bare{};
    bare.m_u4Level = 2;
    EXPECT_EQ(KoCertParse(der.data(), (u32)der.size(), nullptr, 0, &bare), KO_R_OK);
    EXPECT_EQ(bare.m_u4SignatureLen, info.m_u4SignatureLen);
    KeyPair other;
    Generate(kind, other);
    // The other key is of the same kind, so what fails is the signature check and not a mismatch
    // of algorithms.
    EXPECT_NE(KoCertParse(der.data(), (u32)der.size(), &other.rec, 1, &bare), KO_R_OK);

    // One byte more fails; KoCertGetParam takes the size from the header.
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_EQ(KoCertParse(longer.data(), (u32)longer.size(), nullptr, 0, &bare), KO_R_BAD_DATA);
    char text[16];
    u32 textLen = sizeof text;
    // No length is passed, so the trailing byte goes unnoticed here although KoCertParse refuses
    // it. Parameter 1 gives the end of validity as text.
    ASSERT_EQ(KoCertGetParam(longer.data(), 1, text, &textLen), KO_R_OK);
    EXPECT_EQ(std::string(text), std::string(na));
    u32 alg = 0, algLen = 4;
    // Parameter 2 gives a number and not text, so algLen is the four bytes of a u32.
    ASSERT_EQ(KoCertGetParam(der.data(), 2, &alg, &algLen), KO_R_OK);
    EXPECT_EQ(alg, kp.rec.m_u4AlgId);
    X509_free(x);
}

TEST_P(CertParse, CaIssuedByOpensslX509ReqVerifiesWithTheCaKey)
{
    const Kind kind = GetParam();
    Scratch s;
    KeyPair ca, leaf;
    Generate(kind, ca);
    Generate(kind, leaf);
    s.WriteKey("ca.pem", ca.pkey);
    s.WriteKey("leaf.pem", leaf.pkey);
    s.Write("ext.cnf", crypto_test::Text("keyUsage=keyAgreement\n"));
    const std::string md = Md(kind);
    ASSERT_EQ(s.Sh("openssl req -x509 -key ca.pem " + md +
                   " -days 30 -subj '/CN=Ko CA' -out ca.crt && "
                   "openssl req -new -key leaf.pem " +
                   md +
                   " -subj '/CN=leaf/OU=unit' -out leaf.csr && "
                   "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.pem " +
                   md + Vfy(kind) +
                   " -days 9000 -set_serial 0x00ff01 -outform DER -out v1.der && "
                   "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.pem " +
                   md + Vfy(kind) +
                   " -days 9000 -set_serial 0x00ff01 -extfile ext.cnf -outform DER -out "
                   "leaf.der"),
              0)
        << s.Log();
    // Without extensions openssl writes a version 1 certificate, which has
    // no [0] version element and is refused.
    const Bytes v1 = s.Read("v1.der");
    // Starts from zeros, without an issuer key, so the refusal cannot come from a signature check.
    BlkCertInfoTag v1Info{};
    EXPECT_EQ(KoCertParse(v1.data(), (u32)v1.size(), nullptr, 0, &v1Info), KO_R_BAD_DATA);
    const Bytes der = s.Read("leaf.der");
    BlkCertInfoTag info{};
    info.m_u4Level = 1;
    // The signature is checked with the CA's key, and the key read out must be the leaf's; the
    // last check swaps in the leaf's key and has to fail.
    ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), &ca.rec, 1, &info), KO_R_OK);
    EXPECT_TRUE(SamePublic(info.m_blkPubKey, leaf.rec));
    char dn[128];
    u32 dnLen = sizeof dn;
    ASSERT_EQ(KoCertParseDn(info.m_pu1Issuer, info.m_u4IssuerLen, dn, &dnLen), KO_R_OK);
    EXPECT_STREQ(dn, "CN=Ko CA");
    u8 sn[8];
    u32 snLen = sizeof sn;
    ASSERT_EQ(KoCertParseSn(info.m_pu1SerialNumber, info.m_u4SerialNumberLen, sn, &snLen), KO_R_OK);
    // The serial is 0xFF01. Its top bit is set, so DER puts 00 in front, and KoCertParseSn keeps
    // that byte.
    EXPECT_EQ(Bytes(sn, sn + snLen), FromHex("00ff01"));
    u32 usage = 0;
    ASSERT_EQ(KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage), KO_R_OK);
    // keyAgreement is bit 4 of KeyUsage: 1 << 4 = 0x10.
    EXPECT_EQ(usage, 0x10u);
    EXPECT_NE(KoCertParse(der.data(), (u32)der.size(), &leaf.rec, 1, &info), KO_R_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CertParse, ::testing::Values(Kind::Rsa, Kind::P256, Kind::Sm2),
                         [](const auto &i) { return std::string(Name(i.param)); });

// One time node of the given tag and text, as text (or the error).
std::string TimeOf(u32 tag, const char *value, u32 *rv)
{
    BlkBerNodeTag *node = nullptr;
    KoBerTreeNew(tag, (u32)strlen(value), reinterpret_cast<const u8 *>(value), &node);
    // Zeroed, so that the return value is a proper string even when the parse fails and writes
    // nothing.
    char out[16] = {};
    u32 len = sizeof out;
    *rv = X509ParseTime(node, out, &len);
    KoBerTreeFree(node);
    return out;
}

TEST(CertTime, UtcAndGeneralizedTimeBecomeLocalText)
{
    UseUtc();
    // The rows cover the two-digit year's turning point (49 is 2049, 50 is 1950) and a UTCTime
    // without seconds, which gets 00. Refused are a fraction of a second, a missing Z, a letter
    // among the digits and a tag that is no time.
    struct Case {
        u32 tag;
        const char *in;
        u32 rv;
        const char *out;
    } cases[] = {
        {KO_BER_UTC_TIME, "491231235959Z", KO_R_OK, "20491231235959"},
        {KO_BER_UTC_TIME, "500101000000Z", KO_R_OK, "19500101000000"},
        {KO_BER_UTC_TIME, "2612110830Z", KO_R_OK, "20261211083000"},
        {KO_BER_GENERALIZED_TIME, "20561211083000Z", KO_R_OK, "20561211083000"},
        {KO_BER_GENERALIZED_TIME, "20561211083000.5Z", KO_R_BAD_DATA, ""},
        {KO_BER_UTC_TIME, "2612110830", KO_R_BAD_DATA, ""},
        {KO_BER_UTC_TIME, "26121108a000Z", KO_R_BAD_DATA, ""},
        {KO_BER_OCTET_STRING, "491231235959Z", KO_R_BAD_DATA, ""},
    };
    for (const Case &c : cases) {
        u32 rv = 0;
        const std::string got = TimeOf(c.tag, c.in, &rv);
        EXPECT_EQ(rv, c.rv) << c.in;
        // After a failure only the error code counts; the text is not compared.
        if (c.rv == KO_R_OK) {
            EXPECT_EQ(got, c.out) << c.in;
        }
    }
    // In a UTC+8 zone the last second of 2049 is already 2050 locally.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the changed TZ.
    tzset();
    u32 rv = 0;
    // POSIX zone offsets count westward, so "CST-8" lies eight hours east of UTC: 23:59:59 on 31
    // December becomes 07:59:59 on 1 January.
    EXPECT_EQ(TimeOf(KO_BER_UTC_TIME, "491231235959Z", &rv), "20500101075959");
    // TZ belongs to the whole process, so it is put back for the tests that follow.
    UseUtc();
}

TEST(CertParts, SerialBytesAndOidTable)
{
    // A complete INTEGER: tag 02, length 3, then the content. Only the content is returned, with
    // its leading zero.
    const Bytes sn = FromHex("020300a1b2");
    u8 out[8];
    u32 len = sizeof out;
    ASSERT_EQ(KoCertParseSn(sn.data(), (u32)sn.size(), out, &len), KO_R_OK);
    EXPECT_EQ(Bytes(out, out + len), FromHex("00a1b2"));
    // Well formed, but tagged as an OCTET STRING, so only the tag can cause the refusal.
    const Bytes notInt = FromHex("0403010203");
    len = sizeof out;
    EXPECT_EQ(KoCertParseSn(notInt.data(), (u32)notInt.size(), out, &len), KO_R_BAD_DATA);

    // The pair picks the OID: key 1 with hash 0 gives the bare RSA algorithm, key 1 with a hash
    // gives a signature algorithm, and key 0 gives the OID of the hash itself. Not every pair has
    // one: key 2 with 0x80000001 is refused.
    struct Case {
        u32 key, hash, rv;
        const char *oid;
    } cases[] = {
        {1, 0, 0, "1.2.840.113549.1.1.1"},
        {1, 0x80000003u, 0, "1.2.840.113549.1.1.11"},
        {1, 0x80000006u, 0, "1.2.156.10197.1.504"},
        {2, 0x80000006u, 0, "1.2.156.10197.1.501"},
        {2, 0x80000001u, KO_R_INVALID_ARG, ""},
        {0x103, 0x80000003u, 0, "1.2.840.10045.4.3.2"},
        {0x103, 0x80000005u, 0, "1.2.840.10045.4.3.4"},
        {0, 0x80000003u, 0, "2.16.840.1.101.3.4.2.1"},
        {0, 0x80000006u, 0, "1.2.156.10197.1.401"},
    };
    for (const Case &c : cases) {
        // KoAlgId2StrOid is given no length, so the caller has to provide a buffer of this size.
        char text[KO_CERT_OID_TEXT_SIZE] = {};
        EXPECT_EQ(KoAlgId2StrOid(c.key, c.hash, text), c.rv) << c.key << " " << c.hash;
        if (c.rv == 0) {
            EXPECT_STREQ(text, c.oid);
        }
    }
}

TEST(CertParts, NonMinimalLengthIsRefused)
{
    Scratch s;
    KeyPair kp;
    Generate(Kind::P256, kp);
    s.WriteKey("k.pem", kp.pkey);
    ASSERT_EQ(s.Sh("openssl req -x509 -key k.pem -days 1 -subj /CN=x -outform DER -out c.der"), 0);
    Bytes der = s.Read("c.der");
    // Re-encode the outer length in a longer form: the parts' pointers would be off.
    ASSERT_EQ(der[1], 0x82);
    // 30 82 hh ll becomes 30 83 00 hh ll: the same length value in one more byte. DER allows only
    // the shortest form. The body, from offset 4 on, is unchanged, so nothing else can cause the
    // refusal.
    Bytes longer = {0x30, 0x83, 0x00, der[2], der[3]};
    longer.insert(longer.end(), der.begin() + 4, der.end());
    BlkCertInfoTag info{};
    EXPECT_EQ(KoCertParse(longer.data(), (u32)longer.size(), nullptr, 0, &info), KO_R_BAD_DATA);
}

// libcrypto's one-line RFC 2253 text of a name's attributes, each value
// as libcrypto prints it ("#" and hexadecimal for a value that is no
// string), in the name's own order and with this library's separator.
std::string Rfc2253Values(const X509_NAME *name)
{
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        BIO *b = BIO_new(BIO_s_mem());
        ASN1_STRING_print_ex(b, X509_NAME_ENTRY_get_data(e), ASN1_STRFLGS_RFC2253);
        char *p = nullptr;
        // p points into the BIO's own memory, so the text has to be copied before BIO_free.
        const long n = BIO_get_mem_data(b, &p);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        // Other attributes get "?=" for a name, which is enough because the caller compares only
        // what follows the last "#" or "=".
        text += std::string(text.empty() ? "" : ",") + (nid == NID_commonName ? "CN=" : "?=") +
                std::string(p, (size_t)n);
        BIO_free(b);
    }
    return text;
}

struct RealWorldCase {
    const char *what;
    bool emptySubject;        // names only in a critical subjectAltName
    bool uniqueId;            // x500UniqueIdentifier, a BIT STRING, in the subject
    std::vector<u8> keyUsage; // key-usage BIT STRING content as written, or none
    const char *subjectText;  // what KoCertParseDn gives
};

// Certificates that issuers write and libcrypto reads, made with libcrypto:
// an empty subject with the names in subjectAltName (RFC 5280, 4.1.2.6), a
// BIT STRING value in a name, a key usage with trailing zero bytes. Each is
// read as libcrypto reads it.
TEST(CertParse, RealWorldCertificatesReadAsLibcryptoReadsThem)
{
    // A plain TEST does not run the fixture's SetUp, so the zone is set here.
    UseUtc();
    const RealWorldCase cases[] = {
        {"empty subject", true, false, {}, ""},
        {"BIT STRING in the subject", false, true, {}, "CN=Bits,OID.2.5.4.45=#03020780"},
        {"key usage with trailing zero bytes", false, false, {0xA0, 0x00, 0x00}, "CN=Usage"},
        {"key usage with an empty last byte", false, false, {0x86, 0x00}, "CN=Usage"},
    };
    KeyPair kp;
    Generate(Kind::P256, kp);
    for (const RealWorldCase &c : cases) {
        SCOPED_TRACE(c.what);
        X509 *x = X509_new();
        // 2 means version 3, which extensions require; this parser refuses a version 1
        // certificate.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME *issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, (const u8 *)"Issuer", -1, -1, 0);
        X509_set_issuer_name(x, issuer);
        X509_NAME *subject = X509_NAME_new();
        if (!c.emptySubject) {
            const char *cn = c.uniqueId ? "Bits" : "Usage";
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const u8 *)cn, -1, -1, 0);
        }
        if (c.uniqueId) {
            const u8 bits[] = {0x80}; // one bit: the BIT STRING 03 02 07 80
            // A BIT STRING is no text type, so its expected value is "#" and the hexadecimal of
            // the whole element, tag and length included: #03020780.
            X509_NAME_add_entry_by_NID(subject, NID_x500UniqueIdentifier, V_ASN1_BIT_STRING, bits,
                                       sizeof bits, -1, 0);
        }
        X509_set_subject_name(x, subject);
        X509_set_pubkey(x, kp.pkey);
        if (c.emptySubject) {
            X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                      "critical,DNS:key.example.com");
            X509_add_ext(x, san, -1);
            X509_EXTENSION_free(san);
        }
        if (!c.keyUsage.empty()) {
            // Written byte for byte: no unused bits, trailing zero bytes kept.
            ASN1_BIT_STRING *ku = ASN1_BIT_STRING_new();
            ASN1_BIT_STRING_set(ku, const_cast<u8 *>(c.keyUsage.data()), (int)c.keyUsage.size());
            // Without this flag libcrypto drops trailing zero bytes and counts the unused bits
            // itself: A0 00 00 would be written as 05 A0 instead of 00 A0 00 00.
            ku->flags = ASN1_STRING_FLAG_BITS_LEFT;
            X509_add1_ext_i2d(x, NID_key_usage, ku, 1, X509V3_ADD_DEFAULT);
            ASN1_BIT_STRING_free(ku);
        }
        // Signing comes last because the signature covers the names, the key and the extensions
        // set above.
        ASSERT_GT(X509_sign(x, kp.pkey, EVP_sha256()), 0);
        u8 *p = nullptr;
        // With a null p, i2d_X509 allocates the buffer itself; it is copied into der and then
        // released with OPENSSL_free.
        const int n = i2d_X509(x, &p);
        const Bytes der(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
        X509_NAME_free(issuer);
        X509_NAME_free(subject);

        // libcrypto reads it back: the oracle.
        X509 *theirs = ParseX509(der);
        ASSERT_NE(theirs, nullptr);
        BlkCertInfoTag info{};
        info.m_u4Level = 2;
        ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), &kp.rec, 0, &info), KO_R_OK);
        EXPECT_EQ(Bytes(info.m_pu1Subject, info.m_pu1Subject + info.m_u4SubjectLen),
                  NameDer(X509_get_subject_name(theirs)));
        // The size includes the terminating zero, so an empty subject needs 1 byte and not 0. The
        // string is filled with 'x' so that a missing terminator shows, and the terminator is
        // removed before the comparison.
        u32 len = 0;
        ASSERT_EQ(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, nullptr, &len), KO_R_OK);
        std::string dn(len, 'x');
        ASSERT_EQ(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, &dn[0], &len), KO_R_OK);
        ASSERT_EQ(len, dn.size());
        ASSERT_EQ(dn.back(), '\0');
        dn.pop_back();
        EXPECT_EQ(dn, c.subjectText);
        // The values as libcrypto prints them.
        const std::string values = Rfc2253Values(X509_get_subject_name(theirs));
        // "CN=Bits,?=#03020780" is cut to "03020780" on both sides. In an empty text nothing is
        // found, and npos + 1 wraps to 0, so the whole empty string is compared.
        EXPECT_EQ(values.substr(values.find_last_of("#=") + 1),
                  dn.substr(dn.find_last_of("#=") + 1));

        if (!c.keyUsage.empty()) {
            ASSERT_NE(info.m_pu1Extensions, nullptr);
            // A start value that differs from the expected usages, so an output never written
            // would fail the comparison.
            u32 usage = 0xDEAD;
            ASSERT_EQ(KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage),
                      KO_R_OK);
            EXPECT_EQ(usage, KeyUsageOf(theirs));
            // Two readers that both found no usage would agree as well, so zero is ruled out
            // separately.
            EXPECT_NE(usage, 0u);
        }
        X509_free(theirs);
    }
}

} // namespace
