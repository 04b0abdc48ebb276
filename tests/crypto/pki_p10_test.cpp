// PKCS#10 requests: requests made here pass `openssl req -verify`, and
// openssl's requests parse and verify here.
#include <gtest/gtest.h>

#include <algorithm>

#include <ko/der.h>
#include <ko/pkcs10.h>
#include <ko/runtime.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;

class P10 : public ::testing::TestWithParam<Kind> {};

// An SM2 signature also covers the signer's identifier, so openssl must be given the same one to
// verify it. Other kinds add nothing to the command.
const char *Vfy(Kind k) { return k == Kind::Sm2 ? " -vfyopt distid:1234567812345678" : ""; }

// `openssl req -verify` on r.der in the folder. The verdict is its message:
// OpenSSL 3.0 ends with status 0 when the signature does not verify.
bool OpensslVerifies(const Scratch &s, Kind kind)
{
    // The log grows with each command in the folder. Only the text added by this run is searched,
    // or the "verify OK" of an earlier run would count for a request altered since.
    const std::string before = s.Log();
    const int rc =
        s.Sh(std::string("openssl req -inform DER -in r.der -noout -verify") + Vfy(kind));
    const std::string said = s.Log().substr(before.size());
    return rc == 0 && said.find("verify OK") != std::string::npos &&
           said.find("verify failure") == std::string::npos;
}

// The AlgorithmIdentifier { OID, NULL } of a signature, as libcrypto writes it.
Bytes AlgorithmWithNull(const char *oid)
{
    X509_ALGOR *alg = X509_ALGOR_new();
    // The new object passes to alg, which frees it.
    X509_ALGOR_set0(alg, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr);
    u8 *der = nullptr;
    const int n = i2d_X509_ALGOR(alg, &der);
    // A failed encoding gives an empty result, which the caller checks before it compares
    // anything.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_ALGOR_free(alg);
    return out;
}

// The elements of a DER SEQUENCE, as encoded.
std::vector<Bytes> Elements(const Bytes &der)
{
    const unsigned char *p = der.data(), *end = der.data() + der.size();
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the header and sets bit 0x80 in its result on error. The second
    // test demands that the outer element ends exactly where the input does, so trailing bytes
    // give an empty list.
    if (ASN1_get_object(&p, &len, &tag, &cls, (long)der.size()) & 0x80 || p + len != end)
        return {};
    std::vector<Bytes> out;
    while (p < end) {
        // The start is kept before the header is read, so each element is stored with its tag and
        // length and can be compared with a whole encoding.
        const unsigned char *start = p;
        if (ASN1_get_object(&p, &len, &tag, &cls, (long)(end - p)) & 0x80)
            return {};
        p += len;
        out.emplace_back(start, p);
    }
    return out;
}

// Request info, signature and request, made the way the host bridge makes
// them with the token signing in between.
Bytes MakeRequest(const BlkAsymKeyTag &key, const BlkAsymKeyTag *temp, const char *dn, u32 hash)
{
    // Each length is asked for with a null output first, then the same call is repeated with a
    // buffer of that size.
    u32 len = 0;
    EXPECT_EQ(KoP10GenRequestInfo(&key, temp, dn, nullptr, &len), KO_R_OK);
    Bytes info(len);
    EXPECT_EQ(KoP10GenRequestInfo(&key, temp, dn, info.data(), &len), KO_R_OK);
    u8 sig[512];
    u32 sigLen = sizeof sig;
    // The signature covers the exact bytes of info, and the same bytes go into the request below.
    // Building the info anew in between would risk a signature over other bytes.
    EXPECT_EQ(KoAsymSignMsg(&key, hash, info.data(), (u32)info.size(), sig, &sigLen), KO_R_OK);
    u32 reqLen = 0;
    // KoP10GenRequest takes no signature length, so sigLen goes no further than the signing call.
    EXPECT_EQ(KoP10GenRequest(info.data(), (u32)info.size(), sig, hash, nullptr, &reqLen), KO_R_OK);
    Bytes req(reqLen);
    EXPECT_EQ(KoP10GenRequest(info.data(), (u32)info.size(), sig, hash, req.data(), &reqLen),
              KO_R_OK);
    return req;
}

TEST_P(P10, RequestMadeHerePassesOpensslAndParsesBack)
{
    const Kind kind = GetParam();
    KeyPair kp;
    Generate(kind, kp);
    const Bytes req = MakeRequest(kp.rec, nullptr, "CN=Zhang San,O=Ko Org,C=CN", HashOf(kind));
    Scratch s;
    s.Write("r.der", req);
    EXPECT_TRUE(OpensslVerifies(s, kind)) << s.Log();

    BlkAsymKeyTag subject, temp;
    char dn[128];
    u32 dnLen = sizeof dn;
    // dnLen goes in as the room in dn and comes back as the length of the name.
    ASSERT_EQ(KoP10ParseRequest(req.data(), (u32)req.size(), &subject, &temp, dn, &dnLen), KO_R_OK);
    EXPECT_STREQ(dn, "CN=Zhang San,O=Ko Org,C=CN");
    EXPECT_TRUE(SamePublic(subject, kp.rec));
    // An algorithm of 0 is how the parser reports a request without a temporary key.
    EXPECT_EQ(temp.m_u4AlgId, 0u);

    // A changed signature byte no longer verifies; the key and name are
    // written all the same.
    Bytes bad = req;
    // The signature is the last element, so the third byte from the end lies inside it. Flipping
    // one bit there keeps every tag and length, and the request still parses but fails on the
    // signature.
    bad[bad.size() - 3] ^= 1;
    s.Write("r.der", bad);
    EXPECT_FALSE(OpensslVerifies(s, kind)) << s.Log();
    // The earlier call wrote the name's length here, so the full room is stated again.
    dnLen = sizeof dn;
    EXPECT_NE(KoP10ParseRequest(bad.data(), (u32)bad.size(), &subject, &temp, dn, &dnLen), KO_R_OK);
    EXPECT_TRUE(SamePublic(subject, kp.rec));
}

TEST_P(P10, OpensslRequestParsesAndVerifies)
{
    const Kind kind = GetParam();
    KeyPair kp;
    Generate(kind, kp);
    Scratch s;
    s.WriteKey("k.pem", kp.pkey);
    const std::string md = kind == Kind::Sm2 ? " -sm3 -sigopt distid:1234567812345678" : " -sha256";
    ASSERT_EQ(s.Sh("openssl req -new -key k.pem" + md +
                   " -subj '/C=CN/O=Ko Org/CN=from openssl' -outform DER -out r.der"),
              0)
        << s.Log();
    const Bytes req = s.Read("r.der");
    BlkAsymKeyTag subject;
    u32 dnLen = 0;
    // Neither a temporary key nor a name buffer is asked for. The call still succeeds and reports
    // the length the name needs.
    ASSERT_EQ(KoP10ParseRequest(req.data(), (u32)req.size(), &subject, nullptr, nullptr, &dnLen),
              KO_R_OK);
    std::string dn(dnLen, '\0');
    ASSERT_EQ(KoP10ParseRequest(req.data(), (u32)req.size(), &subject, nullptr, &dn[0], &dnLen),
              KO_R_OK);
    // The parts come out in the order they have in the request, here C first. Comparing through
    // c_str() stops at the terminator, so it does not matter whether dnLen counts it.
    EXPECT_STREQ(dn.c_str(), "C=CN,O=Ko Org,CN=from openssl");
    EXPECT_TRUE(SamePublic(subject, kp.rec));
}

INSTANTIATE_TEST_SUITE_P(Kinds, P10, ::testing::Values(Kind::Rsa, Kind::P256, Kind::Sm2),
                         [](const auto &i) { return std::string(Name(i.param)); });

// Every signature identifier a request gets carries NULL parameters, the
// elliptic-curve and SM2 ones as well as RSA's, whichever way the request is
// made: around a signature made elsewhere, or from a builder record.
TEST(P10Layout, SignatureIdentifierHasNullParameters)
{
    KeyPair rsa, p256, sm2;
    Generate(Kind::Rsa, rsa);
    Generate(Kind::P256, p256);
    Generate(Kind::Sm2, sm2);
    // The identifier depends on the key as well as the hash: 0x80000003 gives
    // 1.2.840.113549.1.1.11 with RSA but 1.2.840.10045.4.3.2 with P-256, and 0x80000006 differs
    // between RSA and SM2 in the same way. The rows refer to the key pairs above, which must
    // outlive them.
    const struct {
        const KeyPair &key;
        u32 hash;
        const char *oid;
    } rows[] = {
        {rsa, 0x80000001u, "1.2.840.113549.1.1.4"},  {rsa, 0x80000002u, "1.2.840.113549.1.1.5"},
        {rsa, 0x80000003u, "1.2.840.113549.1.1.11"}, {rsa, 0x80000004u, "1.2.840.113549.1.1.12"},
        {rsa, 0x80000005u, "1.2.840.113549.1.1.13"}, {rsa, 0x80000006u, "1.2.156.10197.1.504"},
        {sm2, 0x80000006u, "1.2.156.10197.1.501"},   {p256, 0x80000002u, "1.2.840.10045.4.1"},
        {p256, 0x80000003u, "1.2.840.10045.4.3.2"},  {p256, 0x80000004u, "1.2.840.10045.4.3.3"},
        {p256, 0x80000005u, "1.2.840.10045.4.3.4"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.oid);
        const Bytes want = AlgorithmWithNull(r.oid);
        ASSERT_FALSE(want.empty());
        u8 info[2048];
        u32 len = sizeof info;
        ASSERT_EQ(KoP10GenRequestInfo(&r.key.rec, nullptr, "CN=a", info, &len), KO_R_OK);
        // Not a real signature: building a request does not verify it, and only the identifier is
        // compared.
        const u8 sig[512] = {1};
        u8 req[4096];
        u32 reqLen = sizeof req;
        ASSERT_EQ(KoP10GenRequest(info, len, sig, r.hash, req, &reqLen), KO_R_OK);
        // A request has three elements: the info, the signature identifier and the signature.
        // Index 1 is the identifier.
        std::vector<Bytes> parts = Elements(Bytes(req, req + reqLen));
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[1], want);

        BlkP10RequestTag *record = nullptr;
        // The second way to the same identifier. The record goes from KoMemAlloc straight to the
        // setters, and KoP10Release ends its life.
        ASSERT_EQ(KoMemAlloc(reinterpret_cast<void **>(&record), nullptr, sizeof *record), KO_R_OK);
        ASSERT_EQ(KoP10SetSubjectName(record, "CN=a"), KO_R_OK);
        ASSERT_EQ(KoP10SetPublicKey(record, &r.key.rec), KO_R_OK);
        ASSERT_EQ(KoP10SetSignature(record, sig, r.hash), KO_R_OK);
        // reqLen holds the size of the first request by now, so the room is stated again.
        reqLen = sizeof req;
        ASSERT_EQ(KoP10GetRequest(record, req, &reqLen), KO_R_OK);
        KoP10Release(record);
        parts = Elements(Bytes(req, req + reqLen));
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[1], want);
    }
}

TEST(P10Layout, RsaRequestInfoAndSm2TemporaryKey)
{
    KeyPair rsa;
    Generate(Kind::Rsa, rsa);
    u8 info[2048];
    u32 len = sizeof info;
    ASSERT_EQ(KoP10GenRequestInfo(&rsa.rec, nullptr, "CN=a", info, &len), KO_R_OK);
    // version 0, then the name, the rsaEncryption key and empty attributes A0 00.
    EXPECT_EQ(Bytes(info + 4, info + 7), FromHex("020100"));
    const Bytes rsaAlg = FromHex("300d06092a864886f70d0101010500");
    // std::search returns the end of the range when nothing matches, so being unequal to the end
    // means found.
    EXPECT_NE(std::search(info, info + len, rsaAlg.begin(), rsaAlg.end()), info + len);
    EXPECT_EQ(Bytes(info + len - 2, info + len), FromHex("a000"));

    // A copy of the key accepted above with only the stated modulus length changed to 192 bytes,
    // so the refusal is due to m_u4ModLen.
    BlkAsymKeyTag small = rsa.rec;
    small.m_u4ModLen = 192;
    len = sizeof info;
    EXPECT_EQ(KoP10GenRequestInfo(&small, nullptr, "CN=a", info, &len), KO_R_INVALID_ARG);

    KeyPair sign, temp;
    Generate(Kind::Sm2, sign);
    Generate(Kind::Sm2, temp);
    // The sign key makes the signature, while temp only travels inside the signed info as an
    // attribute.
    const Bytes req = MakeRequest(sign.rec, &temp.rec, "CN=pair,O=Ko", 0x80000006u);
    // The signature identifier is SM2-with-SM3 with NULL parameters.
    const Bytes sm2Alg = FromHex("300c06082a811ccf550183750500");
    // The length 0c is 12: 10 bytes for the OID with its header and 2 for the NULL.
    EXPECT_NE(std::search(req.begin(), req.end(), sm2Alg.begin(), sm2Alg.end()), req.end());
    BlkAsymKeyTag subject, tempOut;
    char dn[64];
    u32 dnLen = sizeof dn;
    ASSERT_EQ(KoP10ParseRequest(req.data(), (u32)req.size(), &subject, &tempOut, dn, &dnLen),
              KO_R_OK);
    // A request carries no private scalar, so the expected key is a copy of temp.rec with that
    // field zeroed.
    EXPECT_TRUE(SamePublic(tempOut, [&] {
        BlkAsymKeyTag pub = temp.rec;
        memset(pub.m_u1Sm2D, 0, 32);
        return pub;
    }()));

    // RSA temporary key with an RSA signing key.
    KeyPair rsaTemp;
    Generate(Kind::Rsa, rsaTemp);
    const Bytes req2 = MakeRequest(rsa.rec, &rsaTemp.rec, "CN=pair", 0x80000003u);
    dnLen = sizeof dn;
    ASSERT_EQ(KoP10ParseRequest(req2.data(), (u32)req2.size(), &subject, &tempOut, dn, &dnLen),
              KO_R_OK);
    EXPECT_TRUE(SamePublic(tempOut, rsaTemp.rec));

    // SM2 with another hash has no signature identifier.
    u8 sig[64] = {1};
    u32 outLen = 0;
    len = sizeof info;
    ASSERT_EQ(KoP10GenRequestInfo(&sign.rec, nullptr, "CN=a", info, &len), KO_R_OK);
    // The same hash is accepted with RSA and P-256 keys above, so it is the pairing with SM2 that
    // is refused. The refusal comes already when the length is asked for, with no output buffer.
    EXPECT_EQ(KoP10GenRequest(info, len, sig, 0x80000003u, nullptr, &outLen), KO_R_INVALID_ARG);
}

} // namespace
