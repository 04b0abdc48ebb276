// The pieces a PKCS#10 request is made of and read by, as C calls:
// SubjectPublicKeyInfo, the temporary-key attributes, AlgorithmIdentifier
// { OID, NULL } and the request's parts. libcrypto's encodings and openssl's
// requests are the oracle.
#include <gtest/gtest.h>

#include <ko/der.h>
#include <ko/pkcs10.h>

#include <openssl/x509.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;

// Writes a node and all below it as DER, header included. The first call gets a null buffer and
// only reports the size, the second fills a buffer of exactly that size. The checks are EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes Flat(const BlkBerNodeTag *node)
{
    u32 n = 0;
    EXPECT_EQ(KoBerTreeFlat(node, nullptr, &n), KO_R_OK);
    Bytes b(n);
    EXPECT_EQ(KoBerTreeFlat(node, b.data(), &n), KO_R_OK);
    return b;
}

// Owns one tree and frees it at the end of the scope. Calls that build a tree are given the
// address of p, so a Node takes one result in its life; a refused call leaves p null, and the
// destructor then runs on null.
struct Node {
    BlkBerNodeTag *p = nullptr;
    Node() = default;
    explicit Node(const Bytes &der)
    {
        EXPECT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &p), KO_R_OK);
    }
    ~Node() { KoBerTreeFree(p); }
};

class P10Pieces : public ::testing::TestWithParam<Kind> {};

TEST_P(P10Pieces, PubKeyInfoIsLibcryptosSubjectPublicKeyInfo)
{
    KeyPair kp;
    Generate(GetParam(), kp);
    Node spki;
    ASSERT_EQ(MakePubKeyInfo(&kp.rec, 0, &spki.p), KO_R_OK);
    u8 *der = nullptr;
    // With a null der, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free after the
    // compare.
    const int n = i2d_PUBKEY(kp.pkey, &der);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Flat(spki.p), Bytes(der, der + n));
    OPENSSL_free(der);
}

TEST_P(P10Pieces, TempKeyAttributesAreThoseOfTheRequestInfo)
{
    const Kind kind = GetParam();
    KeyPair sign, temp;
    Generate(Kind::Rsa, sign);
    Generate(kind, temp);
    Node attrs;
    const u32 rv = P10MakeAttributeTempKey(&temp.rec, &attrs.p);
    if (kind == Kind::P256) {
        // Only RSA and SM2 keys travel as temporary keys.
        EXPECT_EQ(rv, KO_R_BAD_DATA);
        EXPECT_EQ(attrs.p, nullptr);
        return;
    }
    ASSERT_EQ(rv, KO_R_OK);
    u32 len = 0;
    ASSERT_EQ(KoP10GenRequestInfo(&sign.rec, &temp.rec, "CN=T", nullptr, &len), KO_R_OK);
    Bytes info(len);
    ASSERT_EQ(KoP10GenRequestInfo(&sign.rec, &temp.rec, "CN=T", info.data(), &len), KO_R_OK);
    Node tree(info);
    // The attributes are the last child of the request info, so the walk along the siblings ends
    // on them however many fields come before.
    const BlkBerNodeTag *last = tree.p->m_pChild;
    while (last->m_pNext)
        last = last->m_pNext;
    const Bytes want = Flat(last);
    // 0xA0 is the constructed context tag [0]. Checking it first shows that the walk stopped at
    // the attributes and not at the key.
    EXPECT_EQ(want[0], 0xA0);
    EXPECT_EQ(Flat(attrs.p), want);
    // Types 0 and 1 must both give the same bytes as P10MakeAttributeTempKey. Type 2 is refused
    // and must leave the output null.
    for (u32 type : {0u, 1u}) {
        Node again;
        ASSERT_EQ(P10MakeAttribute(type, &temp.rec, temp.rec.m_u4ModLen, &again.p), KO_R_OK);
        EXPECT_EQ(Flat(again.p), want);
    }
    Node none;
    EXPECT_EQ(P10MakeAttribute(2, &temp.rec, temp.rec.m_u4ModLen, &none.p), KO_R_GENERAL);
    EXPECT_EQ(none.p, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, P10Pieces, ::testing::Values(Kind::Rsa, Kind::P256, Kind::Sm2),
                         [](const auto &i) { return std::string(Name(i.param)); });

TEST(P10Pieces, NullArgumentsAreRefused)
{
    KeyPair kp;
    Generate(Kind::Sm2, kp);
    BlkBerNodeTag *out = nullptr;
    EXPECT_EQ(MakePubKeyInfo(nullptr, 0, &out), KO_R_INVALID_ARG);
    EXPECT_EQ(MakePubKeyInfo(&kp.rec, 0, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(P10MakeAttributeTempKey(nullptr, &out), KO_R_INVALID_ARG);
    EXPECT_EQ(P10MakeAttributeTempKey(&kp.rec, nullptr), KO_R_INVALID_ARG);
    const BlkBerNodeTag *a = nullptr, *b = nullptr, *c = nullptr;
    // An outer SEQUENCE of 8 bytes: two empty SEQUENCEs (2 + 2) and a BIT STRING (4). KoP10Valid
    // accepts this shape, so the refusals below come from the null outputs alone.
    Node req(FromHex("30083000300003020000"));
    EXPECT_EQ(KoP10Valid(req.p, nullptr, &b, &c), KO_R_INVALID_ARG);
    u32 off = 0, len = 0;
    EXPECT_EQ(KoP10GetSignMsg(req.p, nullptr, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoP10GetSignMsg(req.p, &off, nullptr), KO_R_INVALID_ARG);
    // A null tree counts as bad data, while a null output is an invalid argument.
    EXPECT_EQ(KoP10Valid(nullptr, &a, &b, &c), KO_R_BAD_DATA);
    EXPECT_EQ(KoP10GetSignPubKey(nullptr), KO_R_BAD_DATA);
    EXPECT_EQ(KoDerOidSequence(nullptr, nullptr), 0u);
}

TEST(P10Pieces, OidSequenceIsLibcryptosAlgorithmIdentifierWithNull)
{
    for (const char *oid : {"1.2.840.113549.1.1.11", "1.2.156.10197.1.501", "1.2.840.10045.4.3.2",
                            "2.16.840.1.101.3.4.2.1", "1.2.3"}) {
        SCOPED_TRACE(oid);
        X509_ALGOR *alg = X509_ALGOR_new();
        ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
        ASSERT_NE(obj, nullptr);
        // X509_ALGOR_set0 takes ownership of obj, so X509_ALGOR_free releases both.
        X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr);
        u8 *der = nullptr;
        const int n = i2d_X509_ALGOR(alg, &der);
        const Bytes want(der, der + n);
        OPENSSL_free(der);
        X509_ALGOR_free(alg);
        EXPECT_EQ(KoDerOidSequence(oid, nullptr), (u32)n);
        // Eight spare bytes of 0xEE lie behind the expected encoding, so a write past the end
        // shows at out[n].
        Bytes out(n + 8, 0xEE);
        EXPECT_EQ(KoDerOidSequence(oid, out.data()), (u32)n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
        EXPECT_EQ(out[n], 0xEE); // nothing past it
    }
    // Not an OID, and one whose SEQUENCE would need a long length.
    std::string longOid = "1.2";
    // 268435455 is 2^28 - 1, which fills four groups of 7 bits. With one byte for "1.2" the OID
    // has 1 + 31 * 4 = 125 content bytes, 127 with its header, and the NULL brings the SEQUENCE to
    // 129, over the 127 a short length can state.
    for (int i = 0; i < 31; i++)
        longOid += ".268435455"; // four content bytes each: 125 in all
    for (const std::string &bad : {std::string("1"), std::string("x.y"), longOid})
        EXPECT_EQ(KoDerOidSequence(bad.c_str(), nullptr), 0u) << bad;
}

TEST(P10Pieces, PartsOfAnOpensslRequest)
{
    for (Kind kind : {Kind::Rsa, Kind::P256}) {
        SCOPED_TRACE(Name(kind));
        KeyPair kp;
        Generate(kind, kp);
        Scratch s;
        s.WriteKey("k.pem", kp.pkey);
        ASSERT_EQ(s.Sh("openssl req -new -key k.pem -sha256 -subj '/CN=Parts/O=Ko' "
                       "-outform DER -out r.der"),
                  0)
            << s.Log();
        const Bytes der = s.Read("r.der");
        // d2i_X509_REQ moves the pointer it is given, so it gets a copy and der stays usable.
        const u8 *p = der.data();
        X509_REQ *req = d2i_X509_REQ(nullptr, &p, (long)der.size());
        ASSERT_NE(req, nullptr);
        u8 *tbs = nullptr;
        const int tbsLen = i2d_re_X509_REQ_tbs(req, &tbs);
        const Bytes signedPart(tbs, tbs + tbsLen);
        OPENSSL_free(tbs);
        X509_REQ_free(req);

        Node tree(der);
        const BlkBerNodeTag *info = nullptr, *alg = nullptr, *sig = nullptr;
        ASSERT_EQ(KoP10Valid(tree.p, &info, &alg, &sig), KO_R_OK);
        // The outputs are nodes of the tree itself, compared by address, so they are valid only as
        // long as the tree is.
        EXPECT_EQ(info, tree.p->m_pChild);
        EXPECT_EQ(alg, info->m_pNext);
        EXPECT_EQ(sig, alg->m_pNext);
        EXPECT_EQ(KoP10GetSignPubKey(tree.p), KO_R_OK);
        u32 off = 0, len = 0;
        ASSERT_EQ(KoP10GetSignMsg(tree.p, &off, &len), KO_R_OK);
        // Checked with ASSERT because the next line forms iterators from off and len.
        ASSERT_LE(off + len, der.size());
        EXPECT_EQ(Bytes(der.begin() + off, der.begin() + off + len), signedPart);
    }
}

TEST(P10Pieces, ShapesThatAreNoRequest)
{
    // The three calls look at different depths. KoP10GetSignMsg accepts an outer SEQUENCE with one
    // child, KoP10GetSignPubKey fails on that row but passes those with two, and KoP10Valid also
    // wants the right tags and a BIT STRING signature.
    struct {
        const char *der;
        u32 valid, signPubKey, signMsg;
    } cases[] = {
        {"30083000300003020000", KO_R_OK, KO_R_OK, KO_R_OK},
        {"3000", KO_R_BAD_DATA, KO_R_BAD_DATA, KO_R_BAD_DATA},
        {"30023000", KO_R_BAD_DATA, KO_R_BAD_DATA, KO_R_OK},
        {"30083000300004020000", KO_R_BAD_DATA, KO_R_OK, KO_R_OK}, // OCTET STRING signature
        {"30083000310003020000", KO_R_BAD_DATA, KO_R_OK, KO_R_OK}, // SET algorithm
        {"31083000300003020000", KO_R_BAD_DATA, KO_R_BAD_DATA, KO_R_BAD_DATA},
        {"30063000300005 00", KO_R_BAD_DATA, KO_R_OK, KO_R_OK},
        {"3004300030 00", KO_R_BAD_DATA, KO_R_OK, KO_R_OK},
    };
    for (const auto &c : cases) {
        std::string hex = c.der;
        // Some rows hold a space, removed here so that the trace and FromHex get plain hex.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        SCOPED_TRACE(hex);
        Node tree(FromHex(hex));
        const BlkBerNodeTag *a = nullptr, *b = nullptr, *d = nullptr;
        EXPECT_EQ(KoP10Valid(tree.p, &a, &b, &d), c.valid);
        EXPECT_EQ(KoP10GetSignPubKey(tree.p), c.signPubKey);
        u32 off = 0, len = 0;
        EXPECT_EQ(KoP10GetSignMsg(tree.p, &off, &len), c.signMsg);
        if (c.signMsg == KO_R_OK) {
            // The outer header takes 2 bytes and the empty info 30 00 is 2 long, so the signed
            // part starts at 2 and its own header counts.
            EXPECT_EQ(off, 2u);
            EXPECT_EQ(len, 2u);
        }
    }
}

} // namespace
