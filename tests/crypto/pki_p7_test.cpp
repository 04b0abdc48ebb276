// PKCS#7 data and signed data: signed data made here verifies with
// `openssl cms -verify`, and openssl's signed data reads and verifies here.
#include <gtest/gtest.h>

#include <algorithm>

#include <ko/cert.h>
#include <ko/pkcs7.h>
#include <ko/runtime.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;
using crypto_test::Text;

// A self-signed certificate of the key, made by openssl.
Bytes SelfSigned(const Scratch &s, Kind kind, EVP_PKEY *pkey)
{
    s.WriteKey("k.pem", pkey);
    // SM2 signatures hash the signer's identifier ahead of the message, so the SM2 command names
    // it along with SM3.
    const std::string md = kind == Kind::Sm2 ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    // EXPECT, since an ASSERT can only return from a void function. After a failed command the
    // function still goes on, and reading a c.der that was never made gives empty bytes.
    EXPECT_EQ(s.Sh("openssl req -x509 -key k.pem" + md +
                   " -days 10 -subj '/CN=signer/O=Ko' -out c.pem && "
                   "openssl x509 -in c.pem -outform DER -out c.der"),
              0)
        << s.Log();
    return s.Read("c.der");
}

// Copies a buffer the library allocated and then frees it. The pointer comes by value, so
// KoMemFree gets the address of the local copy: the caller's own variable is left as it was and
// must not be read or freed again.
Bytes Take(u8 *p, u32 n)
{
    Bytes b(p, p + n);
    KoMemFree(reinterpret_cast<void **>(&p));
    return b;
}

TEST(P7Data, AbcEncodesToTheKnownBytes)
{
    const Bytes abc = Text("abc");
    u8 *der = nullptr;
    u32 derLen = 0;
    ASSERT_EQ(KoP7EncodeData(abc.data(), 3, &der, &derLen), KO_R_OK);
    const Bytes enc = Take(der, derLen);
    // 30 12 opens a sequence of 18 bytes: the 11-byte identifier 1.2.840.113549.1.7.1, then 7
    // bytes, a0 05 around the octet string 04 03 61 62 63.
    EXPECT_EQ(enc, FromHex("301206092a864886f70d010701a0050403616263"));
    u32 type = 0;
    ASSERT_EQ(KoP7GetDataType(enc.data(), (u32)enc.size(), &type), KO_R_OK);
    EXPECT_EQ(type, KO_P7_DATA);
    u8 *content = nullptr;
    u32 contentLen = 0;
    ASSERT_EQ(KoP7DecodeData(enc.data(), (u32)enc.size(), &content, &contentLen), KO_R_OK);
    EXPECT_EQ(Take(content, contentLen), abc);

    // Another content type: 1.2.840.113549.1.7.7 is none of the six.
    Bytes other = enc;
    // Byte 12 is the identifier's last byte: two bytes of sequence header, two of identifier
    // header, then nine identifier bytes at 4 to 12. The lengths stay right, so only the type
    // differs.
    other[12] = 0x07;
    EXPECT_EQ(KoP7GetDataType(other.data(), (u32)other.size(), &type), KO_R_BAD_DATA);
    // Encrypted data is not data.
    Bytes encrypted = enc;
    encrypted[12] = 0x06;
    // Take freed the old buffer but left its address here. Cleared, so that the null check below
    // shows the refused call handed nothing out.
    content = nullptr;
    EXPECT_EQ(KoP7DecodeData(encrypted.data(), (u32)encrypted.size(), &content, &contentLen),
              KO_R_BAD_DATA);
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(
        KoP7DecodeEncryptedData(encrypted.data(), (u32)encrypted.size(), "", &content, &contentLen),
        KO_R_INVALID_ARG);
}

class P7Signed : public ::testing::TestWithParam<Kind> {};

TEST_P(P7Signed, MadeHereVerifiesWithOpensslCms)
{
    const Kind kind = GetParam();
    Scratch s;
    KeyPair kp;
    Generate(kind, kp);
    const Bytes cert = SelfSigned(s, kind, kp.pkey);
    const Bytes abc = Text("abc");
    const u32 hash = HashOf(kind);
    u8 sig[512];
    u32 sigLen = sizeof sig;
    ASSERT_EQ(KoAsymSignMsg(&kp.rec, hash, abc.data(), 3, sig, &sigLen), KO_R_OK);
    u8 *der = nullptr;
    u32 derLen = 0;
    // The encoder gets a finished signature and no private key, only the algorithm id. The
    // certificate goes in without a length, so it has to be one whole DER value that carries its
    // own.
    ASSERT_EQ(KoP7EncodeSignedData(kp.rec.m_u4AlgId, hash, abc.data(), 3, cert.data(), sig, sigLen,
                                   &der, &derLen),
              KO_R_OK);
    const Bytes p7 = Take(der, derLen);
    s.Write("p7.der", p7);
    if (kind != Kind::Sm2) {
        // openssl has no GM/T 0010 content types; the others it checks.
        EXPECT_EQ(s.Sh("openssl cms -verify -inform DER -in p7.der -noverify -out out.txt"), 0)
            << s.Log();
        EXPECT_EQ(s.Read("out.txt"), abc);
    }

    u8 content[16], sigOut[512], certs[4096];
    // The length variables enter as capacities and leave as lengths used. certs has no such
    // partner in this call, so the array must be big enough for whatever the message holds.
    u32 contentLen = sizeof content, sigOutLen = sizeof sigOut, count = 0, key = 0, h = 0;
    ASSERT_EQ(KoP7DecodeSignedData(p7.data(), (u32)p7.size(), content, &contentLen, certs, &count,
                                   &key, &h, sigOut, &sigOutLen),
              KO_R_OK);
    EXPECT_EQ(Bytes(content, content + contentLen), abc);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Bytes(certs, certs + cert.size()), cert);
    EXPECT_EQ(h, hash);
    EXPECT_EQ(Bytes(sigOut, sigOut + sigOutLen), Bytes(sig, sig + sigLen));
    if (kind == Kind::Sm2) {
        EXPECT_EQ(key, KO_ASYM_SM2);
        // GM/T 0010 signedData and data identifiers.
        const Bytes gmSigned = FromHex("060a2a811ccf550601040202");
        EXPECT_NE(std::search(p7.begin(), p7.end(), gmSigned.begin(), gmSigned.end()), p7.end());
    }

    // The sized certificates output refuses a short buffer with the size.
    u32 certsLen = 10;
    // The first decode cut both lengths to what it used, 3 for the content. With full capacities
    // restored, the 10 in certsLen is the only one too small, so the error can come from nowhere
    // else.
    contentLen = sizeof content;
    sigOutLen = sizeof sigOut;
    EXPECT_EQ(KoP7DecodeSignedDataEx(p7.data(), (u32)p7.size(), content, &contentLen, certs,
                                     &certsLen, &count, &key, &h, sigOut, &sigOutLen),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(certsLen, (u32)cert.size());
}

TEST_P(P7Signed, CertificateOnlyHasEmptySets)
{
    const Kind kind = GetParam();
    Scratch s;
    KeyPair kp;
    Generate(kind, kp);
    const Bytes cert = SelfSigned(s, kind, kp.pkey);
    u8 *der = nullptr;
    u32 derLen = 0;
    // No content and no signature, only the certificate. A hash id is still passed in, yet the
    // decoder below has to report 0 for it.
    ASSERT_EQ(KoP7EncodeSignedData(kp.rec.m_u4AlgId, HashOf(kind), nullptr, 0, cert.data(), nullptr,
                                   0, &der, &derLen),
              KO_R_OK);
    const Bytes p7 = Take(der, derLen);
    // Starting at 9 makes the zeros below proof that the decoder wrote them; a variable left
    // untouched would fail.
    u32 count = 0, key = 9, h = 9, sigLen = 9, contentLen = 9;
    u8 certs[4096];
    ASSERT_EQ(KoP7DecodeSignedData(p7.data(), (u32)p7.size(), nullptr, &contentLen, certs, &count,
                                   &key, &h, nullptr, &sigLen),
              KO_R_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(sigLen, 0u);
    EXPECT_EQ(contentLen, 0u);
}

// The prefix turns the suite into Kinds/P7Signed, which keeps it apart from the plain TEST below
// that uses the name P7Signed.
INSTANTIATE_TEST_SUITE_P(Kinds, P7Signed, ::testing::Values(Kind::Rsa, Kind::P256, Kind::Sm2),
                         [](const auto &i) { return std::string(Name(i.param)); });

TEST(P7Signed, OpensslSignedDataReadsAndVerifies)
{
    for (Kind kind : {Kind::Rsa, Kind::P256}) {
        Scratch s;
        KeyPair kp;
        Generate(kind, kp);
        // Called for the files it leaves, k.pem and c.pem, which both commands below sign with.
        SelfSigned(s, kind, kp.pkey);
        s.Write("msg.txt", Text("message from openssl"));
        // -noattr makes the signature cover the content itself, while the second command keeps the
        // default signed attributes. -nodetach embeds the content and -binary stops line-end
        // conversion, so the text comes back byte for byte.
        ASSERT_EQ(s.Sh("openssl cms -sign -nodetach -noattr -binary -md sha256 -signer c.pem "
                       "-inkey k.pem -in msg.txt -outform DER -out p7.der && "
                       "openssl cms -sign -nodetach -binary -md sha256 -signer c.pem "
                       "-inkey k.pem -in msg.txt -outform DER -out attrs.der"),
                  0)
            << s.Log();
        const Bytes p7 = s.Read("p7.der");
        u8 content[64], sig[512];
        u32 contentLen = sizeof content, sigLen = sizeof sig, count = 0, key = 0, h = 0;
        ASSERT_EQ(KoP7DecodeSignedData(p7.data(), (u32)p7.size(), content, &contentLen, nullptr,
                                       &count, &key, &h, sig, &sigLen),
                  KO_R_OK)
            << Name(kind);
        EXPECT_EQ(Bytes(content, content + contentLen), Text("message from openssl"));
        EXPECT_EQ(h, 0x80000003u);
        // ECDSA signatures come back as r||s, like SM2's.
        const Bytes rs(sig, sig + sigLen);
        EXPECT_EQ(
            KoAsymVerifySignatureMsg(&kp.rec, 0, h, content, contentLen, rs.data(), (u32)rs.size()),
            KO_R_OK);

        // Authenticated attributes are not accepted.
        const Bytes attrs = s.Read("attrs.der");
        contentLen = sizeof content;
        sigLen = sizeof sig;
        EXPECT_EQ(KoP7DecodeSignedData(attrs.data(), (u32)attrs.size(), content, &contentLen,
                                       nullptr, &count, &key, &h, sig, &sigLen),
                  KO_R_INVALID_ARG);
    }
}

} // namespace
