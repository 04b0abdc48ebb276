// Certificates whose header claims more than the caller has are refused as
// malformed data, key-usage extensions that are not DER are read as
// libcrypto reads them, and no read leaves the caller's bytes (each input
// sits in a heap block of exactly its size, so the address sanitizer sees
// any read past it).
#include <gtest/gtest.h>

#include <ko/cert.h>
#include <ko/pkcs7.h>
#include <ko/runtime.h>

#include <openssl/x509v3.h>

#include <memory>

#include "../../src/crypto/pki/pki_util.h"
#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::Text;

struct Heap {
    std::unique_ptr<u8[]> p;
    u32 n;
    Heap(const Bytes &b, size_t len) : p(new u8[len ? len : 1]), n((u32)len)
    {
        memcpy(p.get(), b.data(), len);
    }
};

Bytes Cert(const Scratch &s, KeyPair &kp)
{
    Generate(Kind::P256, kp);
    s.WriteKey("k.pem", kp.pkey);
    EXPECT_EQ(s.Sh("openssl req -x509 -key k.pem -sha256 -days 10 -subj /CN=Bounds "
                   "-outform DER -out c.der"),
              0)
        << s.Log();
    return s.Read("c.der");
}

TEST(CertBounds, ClaimBeyondTheGivenBytesIsBadData)
{
    UseUtc();
    Scratch s;
    KeyPair kp;
    const Bytes der = Cert(s, kp);
    ASSERT_GT(der.size(), 200u);
    // Whole, with a trailing byte, cut in the body, cut in the header.
    struct {
        size_t len;
        u32 result;
    } cases[] = {
        {der.size(), KO_R_OK}, {der.size() + 1, KO_R_OK}, {der.size() - 1, KO_R_BAD_DATA},
        {100, KO_R_BAD_DATA},  {4, KO_R_BAD_DATA},        {3, KO_R_BAD_DATA},
        {2, KO_R_BAD_DATA},    {1, KO_R_BAD_DATA},
    };
    Bytes padded = der;
    padded.push_back(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Heap h(padded, c.len);
        char text[16];
        u32 textLen = sizeof text;
        EXPECT_EQ(ko::pki::CertGetParam(h.p.get(), h.n, 1, text, &textLen), c.result);
        u8 *p7 = nullptr;
        u32 p7Len = 0;
        const u32 rv = ko::pki::P7EncodeSignedData(kp.rec.m_u4AlgId, 0x80000003u, nullptr, 0,
                                                   h.p.get(), h.n, nullptr, 0, &p7, &p7Len);
        EXPECT_EQ(rv, c.result);
        EXPECT_EQ(rv == KO_R_OK, p7 != nullptr);
        if (p7)
            KoMemFree(reinterpret_cast<void **>(&p7));
    }
    char text[16];
    u32 textLen = sizeof text;
    EXPECT_EQ(ko::pki::CertGetParam(der.data(), 0, 1, text, &textLen), KO_R_INVALID_ARG);
}

TEST(CertBounds, ExportedCallsReadOnlyTheCertificatesOwnHeader)
{
    UseUtc();
    Scratch s;
    KeyPair kp;
    const Bytes der = Cert(s, kp);
    // The whole certificate in a block of its size: nothing past it is read.
    Heap h(der, der.size());
    char text[16];
    u32 textLen = sizeof text;
    EXPECT_EQ(KoCertGetParam(h.p.get(), 0, text, &textLen), KO_R_OK);
    u8 *p7 = nullptr;
    u32 p7Len = 0;
    ASSERT_EQ(KoP7EncodeSignedData(kp.rec.m_u4AlgId, 0x80000003u, nullptr, 0, h.p.get(), nullptr, 0,
                                   &p7, &p7Len),
              KO_R_OK);
    KoMemFree(reinterpret_cast<void **>(&p7));
    // A header that is no certificate's is refused from its first bytes.
    struct {
        Bytes head;
    } bad[] = {{{0x31, 0x03, 0x02, 0x01, 0x00}},
               {{0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00}},
               {{0x30, 0x80, 0x00, 0x00}}};
    for (const auto &b : bad) {
        Heap hb(b.head, b.head.size());
        textLen = sizeof text;
        EXPECT_NE(KoCertGetParam(hb.p.get(), 0, text, &textLen), KO_R_OK);
    }
}

// openssl writes whatever key-usage bytes it is given; libcrypto reads the
// first two bytes and reads past trailing zero bytes and further bits, and
// so does this library.
TEST(CertBounds, KeyUsageWithTrailingBytesReadsAsLibcrypto)
{
    UseUtc();
    struct {
        const char *ext; // DER of the BIT STRING
        u32 usage;
    } cases[] = {
        {"DER:03:02:05:A0", 0x05},        {"DER:03:03:07:80:80", 0x101},
        {"DER:03:04:05:A0:00:00", 0x05},  {"DER:03:05:01:86:00:00:00", 0x61},
        {"DER:03:04:07:80:80:00", 0x101}, {"DER:03:04:00:80:80:80", 0x101},
        {"DER:03:04:00:00:00:00", 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        Scratch s;
        KeyPair kp;
        Generate(Kind::P256, kp);
        s.WriteKey("k.pem", kp.pkey);
        ASSERT_EQ(s.Sh(std::string("openssl req -x509 -key k.pem -sha256 -days 10 -subj /CN=KU "
                                   "-addext 2.5.29.15=critical,") +
                       c.ext + " -outform DER -out c.der"),
                  0)
            << s.Log();
        const Bytes der = s.Read("c.der");
        X509 *x = ParseX509(der);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_KUSAGE);
        const u32 theirs = KeyUsageOf(x);
        X509_free(x);
        BlkCertInfoTag info{};
        info.m_u4Level = 1;
        ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), &kp.rec, 0, &info), KO_R_OK);
        ASSERT_NE(info.m_pu1Extensions, nullptr);
        u32 usage = 0xDEAD;
        ASSERT_EQ(KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage),
                  KO_R_OK);
        EXPECT_EQ(usage, theirs);
        EXPECT_EQ(usage, c.usage);
    }
}

} // namespace
