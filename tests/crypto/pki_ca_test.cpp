// The test certificate authority: what it issues passes `openssl verify`
// against its self-issued certificate, with the layout it promises.
#include <gtest/gtest.h>

#include <ko/cert.h>
#include <ko/der.h>

#include <openssl/x509v3.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;

const char kCaName[] = "CN=Ko Test CA,O=Ko Org,C=CN";

// KoCaSetParam keeps the issuer in the global g_blkCaInfo, so one test's CA would still be set in
// the next. All zeros is the state in which KoCertConstruct answers KO_R_NOT_READY.
class Ca : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { memset(&g_blkCaInfo, 0, sizeof g_blkCaInfo); }
    void TearDown() override { memset(&g_blkCaInfo, 0, sizeof g_blkCaInfo); }
};

Bytes Issue(const BlkAsymKeyTag &key, const char *dn, u32 type)
{
    // An elliptic-curve signature's DER varies by a byte or two from one
    // signing to the next, so the size query gives an estimate only.
    u32 len = 0;
    EXPECT_EQ(KoCertConstruct(&key, dn, 0, type, nullptr, &len), KO_R_OK);
    Bytes out(len + 8);
    // On input len is the room, here the estimate plus 8; on return it is the real size, to which
    // the buffer is cut.
    len = (u32)out.size();
    EXPECT_EQ(KoCertConstruct(&key, dn, 0, type, out.data(), &len), KO_R_OK);
    out.resize(len);
    return out;
}

// Turns DER into the PEM files given to openssl verify. A failed ASSERT leaves only this helper,
// not the test that called it, which then goes on without the file.
void WritePem(const Scratch &s, const std::string &name, const Bytes &der)
{
    X509 *x = ParseX509(der);
    ASSERT_NE(x, nullptr);
    FILE *f = fopen(s.Path(name).c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
}

TEST_P(Ca, IssuedCertificatesPassOpensslVerify)
{
    const Kind kind = GetParam();
    KeyPair ca, leaf;
    Generate(kind, ca);
    Generate(kind, leaf);
    // Has to come before Issue, which signs as the CA set here. The next certificate is
    // self-issued because it repeats this key and name.
    ASSERT_EQ(KoCaSetParam(&ca.rec, kCaName, sizeof kCaName - 1), KO_R_OK);
    const Bytes caCert = Issue(ca.rec, kCaName, 3);
    const Bytes sign = Issue(leaf.rec, "CN=Zhang San,O=Ko Org,C=CN", 2);
    const Bytes enc = Issue(leaf.rec, "CN=Zhang San enc,O=Ko Org,C=CN", 1);
    Scratch s;
    WritePem(s, "ca.pem", caCert);
    WritePem(s, "sign.pem", sign);
    WritePem(s, "enc.pem", enc);
    // An SM2 signature also covers the signer's id, so the verifier has to be given the same id
    // that was used for signing.
    const std::string vfy = kind == Kind::Sm2 ? " -vfyopt distid:1234567812345678" : "";
    // The self-issued certificate's key usage has no keyCertSign, so a
    // strict verifier does not take it as a CA ...
    EXPECT_NE(s.Sh("openssl verify" + vfy + " -CAfile ca.pem sign.pem"), 0);
    // ... while the issued signatures verify under a CA certificate of the
    // same key and name.
    s.WriteKey("cakey.pem", ca.pkey);
    const std::string md = kind == Kind::Sm2 ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    // The subject repeats kCaName's attributes in the same order, because openssl finds the issuer
    // of sign.pem and enc.pem by name.
    ASSERT_EQ(s.Sh("openssl req -x509 -key cakey.pem" + md +
                   " -days 1 -subj '/CN=Ko Test CA/O=Ko Org/C=CN' -out ca2.pem"),
              0)
        << s.Log();
    EXPECT_EQ(s.Sh("openssl verify" + vfy + " -CAfile ca2.pem sign.pem enc.pem"), 0) << s.Log();
    // With -partial_chain a trusted certificate may end the chain without being a root CA, so
    // ca.pem can serve as its own anchor.
    EXPECT_EQ(s.Sh("openssl verify" + vfy + " -partial_chain -CAfile ca.pem ca.pem"), 0) << s.Log();

    // Read back: v3, the key usage by type, the signature algorithm.
    X509 *x = ParseX509(sign);
    ASSERT_NE(x, nullptr);
    // The field counts from 0, so 2 means version 3.
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(X509_get_key_usage(x), (u32)(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    EXPECT_NE(X509_get0_subject_key_id(x), nullptr);
    // RFC 5280: UTCTime now, GeneralizedTime for the date 30 years on.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x)), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x)), V_ASN1_GENERALIZEDTIME);
    X509_free(x);
    x = ParseX509(enc);
    EXPECT_EQ(X509_get_key_usage(x), (u32)(KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    X509_free(x);

    BlkCertInfoTag info{};
    info.m_u4Level = 2;
    // The CA's key goes in to check the signature, while the public key read out must be the
    // leaf's.
    ASSERT_EQ(KoCertParse(sign.data(), (u32)sign.size(), &ca.rec, 1, &info), KO_R_OK);
    EXPECT_EQ(info.m_u4SignAlgId, ca.rec.m_u4AlgId);
    EXPECT_EQ(info.m_u4SignHashAlgId, HashOf(kind));
    EXPECT_TRUE(SamePublic(info.m_blkPubKey, leaf.rec));
}

TEST_P(Ca, IssuedUnderAnOpensslCaCertificateVerifies)
{
    // KoCertConstructEx takes the issuer name from a given CA certificate.
    const Kind kind = GetParam();
    KeyPair ca, leaf;
    Generate(kind, ca);
    Generate(kind, leaf);
    Scratch s;
    s.WriteKey("cakey.pem", ca.pkey);
    const std::string md = kind == Kind::Sm2 ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    ASSERT_EQ(s.Sh("openssl req -x509 -key cakey.pem" + md +
                   " -days 1 -subj '/CN=Outside CA/O=Ko' -outform DER -out ca.der && "
                   "openssl x509 -inform DER -in ca.der -out ca.pem"),
              0)
        << s.Log();
    const Bytes caDer = s.Read("ca.der");
    u8 name[256];
    u32 nameLen = sizeof name;
    ASSERT_EQ(KoCertEncodeDn("CN=leaf,O=Ko", name, &nameLen), KO_R_OK);
    u8 out[4096];
    u32 outLen = sizeof out;
    // KoCaSetParam is not called in this test, so the issuer can only come from the arguments. The
    // subject is passed as an encoded name here, not as text as in KoCertConstruct.
    ASSERT_EQ(KoCertConstructEx(&ca.rec, caDer.data(), (u32)caDer.size(), &leaf.rec, name, nameLen,
                                2, out, &outLen),
              KO_R_OK);
    WritePem(s, "leaf.pem", Bytes(out, out + outLen));
    const std::string vfy = kind == Kind::Sm2 ? " -vfyopt distid:1234567812345678" : "";
    EXPECT_EQ(s.Sh("openssl verify" + vfy + " -CAfile ca.pem leaf.pem"), 0) << s.Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ca, ::testing::Values(Kind::Rsa, Kind::P256, Kind::Sm2),
                         [](const auto &i) { return std::string(Name(i.param)); });

// A plain TEST_F on the parameterized fixture: it runs once, outside the key kinds, and must not
// call GetParam().
TEST_F(Ca, SettingsAndSerials)
{
    KeyPair ca, leaf;
    Generate(Kind::P256, ca);
    Generate(Kind::P256, leaf);
    u8 out[2048];
    u32 len = sizeof out;
    EXPECT_EQ(KoCertConstruct(&leaf.rec, "CN=a", 0, 2, out, &len), KO_R_NOT_READY);

    // Only the first ten characters, "CN=Ko Test", are passed. The setter takes them, yet issuing
    // still answers KO_R_NOT_READY: an accepted setting is not always enough to issue.
    ASSERT_EQ(KoCaSetParam(&ca.rec, kCaName, 10), KO_R_OK);
    EXPECT_EQ(g_blkCaInfo.m_u4IssuerLen, 10u);
    len = sizeof out;
    EXPECT_EQ(KoCertConstruct(&leaf.rec, "CN=a", 0, 2, out, &len), KO_R_NOT_READY);

    const std::string n256(256, 'a'), n257(257, 'a');
    // 256 is the longest issuer the setter takes; 257 is refused below.
    EXPECT_EQ(KoCaSetParam(&ca.rec, n256.c_str(), 256), KO_R_OK);
    len = sizeof out;
    EXPECT_EQ(KoCertConstruct(&leaf.rec, "CN=a", 0, 2, out, &len), KO_R_NOT_READY);
    EXPECT_EQ(KoCaSetParam(&ca.rec, n257.c_str(), 257), KO_R_INVALID_ARG);
    EXPECT_EQ(g_blkCaInfo.m_u4IssuerLen, 256u); // the failed call changed nothing

    ASSERT_EQ(KoCaSetParam(&ca.rec, kCaName, sizeof kCaName - 1), KO_R_OK);
    const Bytes a = Issue(leaf.rec, "CN=same", 0);
    const Bytes b = Issue(leaf.rec, "CN=same", 3);
    BlkCertInfoTag ia{}, ib{};
    ASSERT_EQ(KoCertParse(a.data(), (u32)a.size(), nullptr, 0, &ia), KO_R_OK);
    ASSERT_EQ(KoCertParse(b.data(), (u32)b.size(), nullptr, 0, &ib), KO_R_OK);
    // Same key and subject but types 0 and 3: the serial must not depend on the type or change
    // from one call to the next.
    EXPECT_EQ(Bytes(ia.m_pu1SerialNumber, ia.m_pu1SerialNumber + ia.m_u4SerialNumberLen),
              Bytes(ib.m_pu1SerialNumber, ib.m_pu1SerialNumber + ib.m_u4SerialNumberLen));
    X509 *x = ParseX509(a);
    // Type 0 carries the usages of types 1 and 2 together.
    EXPECT_EQ(X509_get_key_usage(x), (u32)(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                           KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    X509_free(x);

    // The output's room is checked.
    len = 10;
    EXPECT_EQ(KoCertConstruct(&leaf.rec, "CN=same", 0, 0, out, &len), KO_R_BUFFER_TOO_SMALL);
    // The failed call reports the needed size. It may differ slightly from a's, because the ECDSA
    // signature's DER length varies.
    EXPECT_NEAR(len, a.size(), 2);
}

} // namespace
