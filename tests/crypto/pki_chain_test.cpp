// Certificates and signed data shaped as they come from outside: chains that
// mix curves, unique identifiers before the extensions, certificates-only
// bundles and ECDSA signatures whose r and s are both a byte short. openssl
// makes or checks each input.
#include <gtest/gtest.h>

#include <ko/cert.h>
#include <ko/der.h>
#include <ko/ecc.h>
#include <ko/pkcs7.h>
#include <ko/runtime.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::Text;

// Keeps openssl's names and the library's ids for one curve side by side, so a test can drive both
// from the same value. L is the size of a coordinate in bytes.
struct Curve {
    const char *name; // openssl's group name
    u32 alg;
    u32 L;
    const char *md; // digest option that goes with it
    u32 hashId;
};

const Curve kP256{"prime256v1", KO_ASYM_SECP256R1, 32, "-sha256", 0x80000003u};
const Curve kP384{"secp384r1", KO_ASYM_SECP384R1, 48, "-sha384", 0x80000004u};
// 521 bits need 66 bytes, since 65 bytes hold just 520.
const Curve kP521{"secp521r1", KO_ASYM_SECP521R1, 66, "-sha512", 0x80000005u};

// The public half of an EC key as the library's record.
BlkAsymKeyTag EcRecord(EVP_PKEY *pkey, const Curve &c)
{
    BlkAsymKeyTag rec;
    // Clears the whole record first, so the fields not set below are zero rather than stack
    // contents.
    memset(&rec, 0, sizeof rec);
    rec.m_u4AlgId = c.alg;
    rec.m_u4ModLen = c.L;
    // Expects the uncompressed form: one format octet, then X, then Y. For P-256 that is 65 bytes,
    // with X at offset 1 and Y at offset 33.
    u8 pub[1 + 2 * 256];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
    memcpy(rec.m_u1EccX, pub + 1, c.L);
    memcpy(rec.m_u1EccY, pub + 1 + c.L, c.L);
    return rec;
}

// Gives null both when the file can't be opened and when it holds no readable key, so callers
// assert on the result. The caller frees the key.
EVP_PKEY *ReadKey(const Scratch &s, const std::string &name)
{
    FILE *f = fopen(s.Path(name).c_str(), "r");
    EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    return k;
}

// Takes over a buffer that the library allocated: the bytes are copied and the buffer is freed. p
// is a copy of the caller's pointer, so the caller's own variable is not cleared and must not be
// used again.
Bytes Take(u8 *p, u32 n)
{
    Bytes b(p, p + n);
    KoMemFree(reinterpret_cast<void **>(&p));
    return b;
}

// ---- Small DER helpers for editing certificates ----

struct Tlv {
    // Offsets count from the beginning of the vector, so start + head is the first content octet
    // and start + head + len is where the next element begins.
    size_t start, head, len; // element at start: head octets, then len content octets
};

// Reads the header of the element at offset at. It expects a complete element with a one-octet tag
// and a definite length, as the certificates and bundles here have.
Tlv ReadTlv(const Bytes &b, size_t at)
{
    size_t p = at + 1;
    size_t len = b[p++];
    if (len & 0x80) {
        // In the long form the low seven bits say how many length octets follow, most significant
        // first. For 30 82 01 2C, n is 2, len becomes 300 and head is 4.
        const size_t n = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = len << 8 | b[p++];
    }
    return Tlv{at, p - at, len};
}

// Wraps content in a tag and the shortest DER length: 200 bytes give 81 C8 and 300 give 82 01 2C.
// Two length octets are the most it writes, so content must stay below 65536 bytes; the bundle of
// about 36 KB fits.
Bytes Element(u8 tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back((u8)n);
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, (u8)n});
    } else {
        out.insert(out.end(), {0x82, (u8)(n >> 8), (u8)n});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// ---- A chain whose issuer uses another curve ----

struct ChainCase {
    Curve leaf, issuer;
};

class MixedCurveChain : public ::testing::TestWithParam<ChainCase> {
protected:
    void SetUp() override { UseUtc(); }
};

TEST_P(MixedCurveChain, LeafParsesWithoutAndVerifiesWithItsIssuersKey)
{
    const ChainCase c = GetParam();
    Scratch s;
    // Extensions make the certificate a version 3 one.
    s.Write("ext.cnf", Text("keyUsage=digitalSignature\n"));
    // The commands are joined with &&, so the first failure stops the chain and shows in the
    // status. openssl verify runs before the DER export, so a later failure in the library can't
    // be blamed on a bad chain.
    ASSERT_EQ(s.Sh(std::string("openssl ecparam -genkey -noout -name ") + c.issuer.name +
                   " -out ca.pem && openssl ecparam -genkey -noout -name " + c.leaf.name +
                   " -out leaf.pem && openssl req -x509 -key ca.pem " + c.issuer.md +
                   " -days 10 -subj /CN=Root -out ca.crt && openssl req -new -key leaf.pem "
                   "-subj /CN=Leaf -out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.crt "
                   "-CAkey ca.pem " +
                   c.issuer.md +
                   " -days 10 -extfile ext.cnf -out leaf.crt && openssl verify -CAfile ca.crt "
                   "leaf.crt && "
                   "openssl x509 -in leaf.crt -outform DER -out leaf.der"),
              0)
        << s.Log();
    EVP_PKEY *ca = ReadKey(s, "ca.pem");
    EVP_PKEY *leaf = ReadKey(s, "leaf.pem");
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(leaf, nullptr);
    // Two records from the two keys: caRec is the key that signed the leaf, leafRec the key that
    // the leaf carries.
    const BlkAsymKeyTag caRec = EcRecord(ca, c.issuer);
    const BlkAsymKeyTag leafRec = EcRecord(leaf, c.leaf);
    const Bytes der = s.Read("leaf.der");

    // Without the issuer's key the signature has the issuer's size.
    BlkCertInfoTag bare{};
    bare.m_u4Level = 2;
    ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), nullptr, 0, &bare), KO_R_OK);
    // The signature is r and s, each padded to the issuer's coordinate size. A P-256 leaf under a
    // P-384 issuer must give 96 bytes; sizing it by the leaf's own key would give 64.
    EXPECT_EQ(bare.m_u4SignatureLen, 2 * c.issuer.L);
    EXPECT_EQ(bare.m_u4SignAlgId, c.issuer.alg);
    EXPECT_EQ(bare.m_u4SignHashAlgId, c.issuer.hashId);
    EXPECT_TRUE(SamePublic(bare.m_blkPubKey, leafRec));
    // That signature verifies under the issuer's key as it stands.
    const u8 *tbs = der.data() + ReadTlv(der, 0).head;
    // The signature covers this element with its own header, hence t.head + t.len as the message
    // length below.
    const Tlv t = ReadTlv(der, (size_t)(tbs - der.data()));
    EXPECT_EQ(KoAsymVerifySignatureMsg(&caRec, 0, bare.m_u4SignHashAlgId, tbs,
                                       (u32)(t.head + t.len), bare.m_u1Signature,
                                       bare.m_u4SignatureLen),
              KO_R_OK);

    BlkCertInfoTag info{};
    info.m_u4Level = 2;
    // The same parse, now with the issuer's key. Repeating it with the leaf's key has to fail,
    // which shows that a key passed in is really used to check the signature.
    EXPECT_EQ(KoCertParse(der.data(), (u32)der.size(), &caRec, 0, &info), KO_R_OK);
    EXPECT_EQ(info.m_u4SignatureLen, 2 * c.issuer.L);
    // The leaf's own key is not its issuer.
    EXPECT_NE(KoCertParse(der.data(), (u32)der.size(), &leafRec, 0, &info), KO_R_OK);
    // algLen goes in as the room available for the answer. The id returned must be that of the
    // signature, so it is compared with the issuer's curve and not the leaf's.
    u32 alg = 0, algLen = sizeof alg;
    ASSERT_EQ(KoCertGetParam(der.data(), 2, &alg, &algLen), KO_R_OK);
    EXPECT_EQ(alg, c.issuer.alg);
    EVP_PKEY_free(ca);
    EVP_PKEY_free(leaf);
}

// Every pair mixes two curves, and the issuer's is the larger in some and the smaller in others,
// so the signature is both longer and shorter than the leaf's key size would suggest.
INSTANTIATE_TEST_SUITE_P(Curves, MixedCurveChain,
                         ::testing::Values(ChainCase{kP256, kP384}, ChainCase{kP384, kP256},
                                           ChainCase{kP256, kP521}, ChainCase{kP521, kP384}),
                         [](const auto &i) {
                             // Builds names such as prime256v1_under_secp384r1. googletest accepts
                             // letters, digits and underscores here, and these curve names contain
                             // nothing else.
                             return std::string(i.param.leaf.name) + "_under_" +
                                    i.param.issuer.name;
                         });

// ---- Unique identifiers ----

struct UidCase {
    // Says which of the two optional identifiers to insert; name becomes the suffix of the test's
    // name.
    const char *name;
    bool issuerUid, subjectUid;
};

class UniqueIds : public ::testing::TestWithParam<UidCase> {};

// A certificate re-signed by its own key after the identifiers went in
// between the public key and the extensions.
TEST_P(UniqueIds, ExtensionsAfterThemAreFound)
{
    const UidCase c = GetParam();
    UseUtc();
    Scratch s;
    ASSERT_EQ(s.Sh("openssl ecparam -genkey -noout -name prime256v1 -out k.pem && "
                   "openssl req -x509 -key k.pem -sha256 -days 10 -subj /CN=Uid "
                   "-addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature "
                   "-outform DER -out c.der"),
              0)
        << s.Log();
    const Bytes orig = s.Read("c.der");
    // outer is the certificate and tbs its first element. The offsets stay valid throughout,
    // because orig is never changed and the new certificate is built in separate vectors.
    const Tlv outer = ReadTlv(orig, 0);
    const Tlv tbs = ReadTlv(orig, outer.head);
    Bytes body;
    size_t at = tbs.start + tbs.head;
    // Copies the seven fields ahead of the identifiers: version, serial number, signature
    // algorithm, issuer, validity, subject and public key. The version is present because the
    // certificate has extensions. Afterwards at points to the extensions.
    for (int i = 0; i < 7; i++) {
        const Tlv e = ReadTlv(orig, at);
        body.insert(body.end(), orig.begin() + (long)at,
                    orig.begin() + (long)(at + e.head + e.len));
        at += e.head + e.len;
    }
    // Context tag [1] in primitive form, an implicit BIT STRING: 4 content octets, of which the
    // first says that no bits are unused.
    if (c.issuerUid)
        body.insert(body.end(), {0x81, 0x04, 0x00, 0x11, 0x22, 0x33});
    // Context tag [2]. Its first content octet says that 4 bits are unused, so A5 F0 stands for 12
    // bits and the low half of F0 is padding.
    if (c.subjectUid)
        body.insert(body.end(), {0x82, 0x03, 0x04, 0xA5, 0xF0});
    // The rest of the original to-be-signed part, which is the extensions, follows unchanged.
    body.insert(body.end(), orig.begin() + (long)at,
                orig.begin() + (long)(tbs.start + tbs.head + tbs.len));
    // The body may have grown, so the SEQUENCE needs a new length. This is also exactly what gets
    // signed, header included.
    const Bytes newTbs = Element(0x30, body);

    EVP_PKEY *key = ReadKey(s, "k.pem");
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t sigLen = 0;
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // The first call, with no buffer, reports the largest size the signature can take; the second
    // one signs.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &sigLen, newTbs.data(), newTbs.size()), 1);
    Bytes sig(sigLen);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sigLen, newTbs.data(), newTbs.size()), 1);
    // A DER ECDSA signature varies in length with r and s, so the vector is cut to what was
    // written. Leftover octets would end up inside the BIT STRING.
    sig.resize(sigLen);
    EVP_MD_CTX_free(md);
    // The signature algorithm follows the to-be-signed part. It can be copied as it is, because
    // the new signature uses the same key and digest.
    const Tlv alg = ReadTlv(orig, tbs.start + tbs.head + tbs.len);
    Bytes certBody = newTbs;
    certBody.insert(certBody.end(), orig.begin() + (long)alg.start,
                    orig.begin() + (long)(alg.start + alg.head + alg.len));
    // The leading zero is the BIT STRING's count of unused bits, not part of the signature.
    Bytes bits{0x00};
    bits.insert(bits.end(), sig.begin(), sig.end());
    const Bytes bs = Element(0x03, bits);
    certBody.insert(certBody.end(), bs.begin(), bs.end());
    const Bytes der = Element(0x30, certBody);

    // libcrypto reads the identifiers, the key usage, and the signature.
    X509 *x = ParseX509(der);
    ASSERT_NE(x, nullptr);
    const ASN1_BIT_STRING *iuid = nullptr, *suid = nullptr;
    X509_get0_uids(x, &iuid, &suid);
    // Confirms that the edit gave the intended shape before the library is tried on it.
    EXPECT_EQ(iuid != nullptr, c.issuerUid);
    EXPECT_EQ(suid != nullptr, c.subjectUid);
    EXPECT_EQ(X509_verify(x, key), 1);
    const u32 want = X509_get_key_usage(x);
    EXPECT_EQ(want, (u32)(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));

    const BlkAsymKeyTag rec = EcRecord(key, kP256);
    BlkCertInfoTag info{};
    info.m_u4Level = 1;
    ASSERT_EQ(KoCertParse(der.data(), (u32)der.size(), &rec, 0, &info), KO_R_OK);
    ASSERT_NE(info.m_pu1Extensions, nullptr);
    // 0xA3 is the [3] wrapper around the extensions. Stopping at an identifier would show 0x81 or
    // 0x82 here instead.
    EXPECT_EQ(info.m_pu1Extensions[0], 0xA3);
    u32 usage = 0;
    ASSERT_EQ(KoCertParseKeyUsage(info.m_pu1Extensions, info.m_u4ExtensionsLen, &usage), KO_R_OK);
    // Bit n of the library is KeyUsage bit n; libcrypto's flags mirror the
    // first byte: digitalSignature (0) 0x80, keyCertSign (5) 0x04, cRLSign (6) 0x02.
    EXPECT_EQ(usage, 0x01u | 0x20u | 0x40u);
    X509_free(x);
    EVP_PKEY_free(key);
}

INSTANTIATE_TEST_SUITE_P(Shapes, UniqueIds,
                         ::testing::Values(UidCase{"IssuerOnly", true, false},
                                           UidCase{"SubjectOnly", false, true},
                                           UidCase{"Both", true, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- Certificates-only bundles ----

TEST(CertsOnlyBundle, CrlToPkcs7OutputYieldsItsCertificates)
{
    UseUtc();
    Scratch s;
    s.Write("ext.cnf", Text("keyUsage=digitalSignature\n"));
    // chain.pem lists the leaf first and the root second, and two.p7b is made from it.
    ASSERT_EQ(s.Sh("openssl ecparam -genkey -noout -name prime256v1 -out ca.pem && "
                   "openssl req -x509 -key ca.pem -sha256 -days 10 -subj /CN=Root -out ca.crt && "
                   "openssl req -newkey rsa:2048 -nodes -keyout leaf.pem -subj /CN=Leaf "
                   "-out leaf.csr && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.pem "
                   "-days 10 -extfile ext.cnf -out leaf.crt && cat leaf.crt ca.crt > chain.pem && "
                   "openssl x509 -in ca.crt -outform DER -out ca.der && "
                   "openssl x509 -in leaf.crt -outform DER -out leaf.der && "
                   "openssl crl2pkcs7 -nocrl -certfile ca.crt -outform DER -out one.p7b && "
                   "openssl crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out two.p7b"),
              0)
        << s.Log();
    const Bytes ca = s.Read("ca.der"), leaf = s.Read("leaf.der");
    // The comparison is byte for byte and depends on order, so the expected value is the leaf
    // followed by the root, with nothing between them.
    Bytes both = leaf;
    both.insert(both.end(), ca.begin(), ca.end());
    struct {
        const char *file;
        u32 count;
        Bytes certs;
    } cases[] = {{"one.p7b", 1, ca}, {"two.p7b", 2, both}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes p7 = s.Read(c.file);
        u32 type = 0;
        ASSERT_EQ(KoP7GetDataType(p7.data(), (u32)p7.size(), &type), KO_R_OK);
        EXPECT_EQ(type, KO_P7_SIGNED_DATA);
        // Sizes first, then the bytes.
        u32 certsLen = 0, count = 0, key = 9, hash = 9, sigLen = 9, contentLen = 9;
        // A null certificate buffer asks for the size, which comes back in certsLen.
        ASSERT_EQ(KoP7DecodeSignedDataEx(p7.data(), (u32)p7.size(), nullptr, &contentLen, nullptr,
                                         &certsLen, &count, &key, &hash, nullptr, &sigLen),
                  KO_R_OK);
        EXPECT_EQ(certsLen, c.certs.size());
        Bytes certs(certsLen);
        // certsLen now holds the size from the first call and serves as the capacity of certs,
        // which is exactly that large.
        ASSERT_EQ(KoP7DecodeSignedDataEx(p7.data(), (u32)p7.size(), nullptr, &contentLen,
                                         certs.data(), &certsLen, &count, &key, &hash, nullptr,
                                         &sigLen),
                  KO_R_OK);
        EXPECT_EQ(certs, c.certs);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(contentLen, 0u);
        EXPECT_EQ(sigLen, 0u);
        // No signer means that there is no key or hash algorithm to report, so both ids come back
        // as 0.
        EXPECT_EQ(key, 0u);
        EXPECT_EQ(hash, 0u);
        // The older call without a size takes its 32768-byte room.
        std::vector<u8> room(32768);
        // Cleared so that the check below can't pass on the count left by the previous call.
        count = 0;
        ASSERT_EQ(KoP7DecodeSignedData(p7.data(), (u32)p7.size(), nullptr, &contentLen, room.data(),
                                       &count, &key, &hash, nullptr, &sigLen),
                  KO_R_OK);
        // This call returns no length for the certificates, so the comparison covers as many bytes
        // as are expected.
        EXPECT_EQ(Bytes(room.begin(), room.begin() + (long)c.certs.size()), c.certs);
        EXPECT_EQ(count, c.count);
    }
}

// Certificates-only bundles as other issuers write them: the content as an
// empty [0] or an empty OCTET STRING, and bundles past 32768 bytes.
TEST(CertsOnlyBundle, EmptyContentAndLargeBundlesYieldTheirCertificates)
{
    UseUtc();
    Scratch s;
    // 72 certificates of one key: about 36 KB in all.
    ASSERT_EQ(s.Sh("openssl ecparam -genkey -noout -name prime256v1 -out k.pem && "
                   "for i in $(seq 1 72); do openssl req -x509 -key k.pem -sha256 -days 10 "
                   "-subj \"/CN=Bundle member $i/O=Ko Org/OU=Certificates only\" "
                   "-addext keyUsage=digitalSignature >> all.pem || exit 1; done && "
                   "openssl crl2pkcs7 -nocrl -certfile all.pem -outform DER -out big.p7b"),
              0)
        << s.Log();
    const Bytes big = s.Read("big.p7b");
    // The wrapping around the certificates takes fewer than 100 bytes, so this margin makes the
    // certificates alone exceed 32768 bytes.
    ASSERT_GT(big.size(), 32768u + 100);
    // The certificates as openssl wrote them: [0] of the SignedData.
    const Tlv ci = ReadTlv(big, 0);
    const Tlv oid = ReadTlv(big, ci.head);
    const Tlv wrap = ReadTlv(big, oid.start + oid.head + oid.len);
    const Tlv sd = ReadTlv(big, wrap.start + wrap.head);
    size_t at = sd.start + sd.head;
    for (int i = 0; i < 3; i++) { // version, digestAlgorithms, contentInfo
        const Tlv e = ReadTlv(big, at);
        at += e.head + e.len;
    }
    const Tlv certList = ReadTlv(big, at);
    // Makes sure that the walk stopped at the certificates before anything is judged by the slices
    // taken from there.
    ASSERT_EQ(big[at], 0xA0);
    // The content without the [0] header, which is what the decoder is expected to return.
    const Bytes allCerts(big.begin() + (long)(at + certList.head),
                         big.begin() + (long)(at + certList.head + certList.len));
    // The same element with its header, ready to be placed in a hand-built bundle.
    const Bytes certsElement(big.begin() + (long)at,
                             big.begin() + (long)(at + certList.head + certList.len));
    // The certificates lie end to end, so the header of the first one tells where it stops.
    const Bytes firstCert(allCerts.begin(), allCerts.begin() + (long)(ReadTlv(allCerts, 0).head +
                                                                      ReadTlv(allCerts, 0).len));
    const Bytes firstElement = Element(0xA0, firstCert);

    // The two identifiers differ in the last octet alone: 1 marks plain data, 2 marks signed data.
    const Bytes dataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // Builds a whole bundle from the inside out, since each DER length depends on the finished
    // content. contentAfterOid is placed right after the data identifier, and certs must already
    // carry its [0] header.
    auto bundle = [&](const Bytes &contentAfterOid, const Bytes &certs) {
        Bytes contentInfo = dataOid;
        contentInfo.insert(contentInfo.end(), contentAfterOid.begin(), contentAfterOid.end());
        // Version 1, then an empty SET of digest algorithms, as there is no signer to need one.
        Bytes body = {0x02, 0x01, 0x01, 0x31, 0x00};
        const Bytes c = Element(0x30, contentInfo);
        body.insert(body.end(), c.begin(), c.end());
        body.insert(body.end(), certs.begin(), certs.end());
        // An empty SET of signers, which is what makes this a certificates-only bundle.
        body.insert(body.end(), {0x31, 0x00});
        Bytes outer = signedOid;
        // The SignedData SEQUENCE sits inside an explicit [0], so it gets two headers.
        const Bytes w = Element(0xA0, Element(0x30, body));
        outer.insert(outer.end(), w.begin(), w.end());
        return Element(0x30, outer);
    };
    struct {
        const char *name;
        Bytes p7;
        Bytes certs;
        u32 count;
        u32 fixedRoomResult; // the call without a size has 32768 bytes
    } cases[] = {
        {"empty [0]", bundle({0xA0, 0x00}, firstElement), firstCert, 1, KO_R_OK},
        {"empty OCTET STRING", bundle({0xA0, 0x02, 0x04, 0x00}, firstElement), firstCert, 1,
         KO_R_OK},
        {"openssl, past 32 KB", big, allCerts, 72, KO_R_BUFFER_TOO_SMALL},
        {"empty OCTET STRING, past 32 KB", bundle({0xA0, 0x02, 0x04, 0x00}, certsElement), allCerts,
         72, KO_R_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u32 certsLen = 0, count = 0, key = 9, hash = 9, sigLen = 9, contentLen = 9;
        // As in the test above, this call asks for the size and the next one fills a buffer of
        // exactly that size.
        ASSERT_EQ(KoP7DecodeSignedDataEx(c.p7.data(), (u32)c.p7.size(), nullptr, &contentLen,
                                         nullptr, &certsLen, &count, &key, &hash, nullptr, &sigLen),
                  KO_R_OK);
        ASSERT_EQ(certsLen, c.certs.size());
        Bytes certs(certsLen);
        ASSERT_EQ(KoP7DecodeSignedDataEx(c.p7.data(), (u32)c.p7.size(), nullptr, &contentLen,
                                         certs.data(), &certsLen, &count, &key, &hash, nullptr,
                                         &sigLen),
                  KO_R_OK);
        EXPECT_EQ(certs, c.certs);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(contentLen, 0u);
        EXPECT_EQ(sigLen, 0u);
        std::vector<u8> room(32768);
        // Bundles past 32 KB must be refused with an error here, because the call has no argument
        // that could tell it about a larger buffer.
        EXPECT_EQ(KoP7DecodeSignedData(c.p7.data(), (u32)c.p7.size(), nullptr, &contentLen,
                                       room.data(), &count, &key, &hash, nullptr, &sigLen),
                  c.fixedRoomResult);
    }
    // Content that is not empty still needs a signer.
    const Bytes withContent = bundle({0xA0, 0x03, 0x04, 0x01, 0x41}, firstElement);
    u32 contentLen = 0, sigLen = 0;
    u8 content[4];
    // Four bytes are enough for the single content octet, so the refusal below can't come from a
    // lack of room.
    contentLen = sizeof content;
    EXPECT_EQ(KoP7DecodeSignedDataEx(withContent.data(), (u32)withContent.size(), content,
                                     &contentLen, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &sigLen),
              KO_R_INVALID_ARG);
}

// ---- ECDSA signatures with short r and s ----

BIGNUM *Bn(const Bytes &b) { return BN_bin2bn(b.data(), (int)b.size(), nullptr); }

// A key and a signature (r, s) on msg with r and s both below 2^(8L-8),
// built by hand: R = kG for the first k whose x is short, s fixed, and the
// public key recovered as Q = r^-1 (sR - eG). libcrypto checks the result.
struct ShortSig {
    EVP_PKEY *pkey = nullptr;
    BlkAsymKeyTag rec{};
    Bytes rs; // r || s, each L bytes
    // Frees the key when the test ends, also after a failed assertion. A copy of the struct would
    // free the same key twice, so MakeShortSig fills it through a reference.
    ~ShortSig() { EVP_PKEY_free(pkey); }
};

// Works backwards from the signature to the key. Verification computes (e/s)G + (r/s)Q and expects
// R, so once R and s are chosen, Q follows. No private key is ever known, and out.pkey can verify
// but not sign.
void MakeShortSig(const Curve &c, int nid, const EVP_MD *md, const Bytes &msg, ShortSig &out)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
    BN_CTX *ctx = BN_CTX_new();
    const BIGNUM *n = EC_GROUP_get0_order(g);
    u8 h[64];
    unsigned hl = 0;
    EVP_Digest(msg.data(), msg.size(), h, &hl, md, nullptr);
    // e: the leftmost bits of the hash, as many as the order has.
    BIGNUM *e = BN_bin2bn(h, (int)hl, nullptr);
    // Applies when the digest is longer than the order. With the pairs used here, 256 and 384 bits
    // on both sides, nothing is shifted.
    if ((int)hl * 8 > BN_num_bits(n))
        BN_rshift(e, e, (int)hl * 8 - BN_num_bits(n));
    EC_POINT *R = EC_POINT_new(g);
    BIGNUM *k = BN_new(), *x = BN_new(), *r = BN_new();
    // Roughly one x in 256 has a zero top byte, so the search usually ends after some hundreds of
    // tries. It is deterministic: the same curve always stops at the same k.
    for (BN_ULONG i = 2;; i++) {
        BN_set_word(k, i);
        EC_POINT_mul(g, R, k, nullptr, nullptr, ctx);
        EC_POINT_get_affine_coordinates(g, R, x, nullptr, ctx);
        BN_nnmod(r, x, n, ctx);
        // r must be non-zero because it is inverted below, and must need fewer than L bytes, so
        // that its padded form starts with a zero.
        if (!BN_is_zero(r) && BN_num_bytes(r) < (int)c.L)
            break;
    }
    // L - 1 bytes of 0x5A, so 31 bytes for P-256: non-zero, below the order and one byte short by
    // construction.
    BIGNUM *s = Bn(Bytes(c.L - 1, 0x5A));
    BIGNUM *rinv = BN_mod_inverse(nullptr, r, n, ctx);
    BIGNUM *u1 = BN_new(), *u2 = BN_new();
    BN_mod_mul(u1, s, rinv, n, ctx); // s / r
    BN_mod_mul(u2, e, rinv, n, ctx); // e / r
    // Subtracting from the order gives the negative modulo n, so the sum below can stand in for
    // the subtraction of eG.
    BN_mod_sub(u2, n, u2, n, ctx);   // -e / r
    EC_POINT *Q = EC_POINT_new(g);
    // The scalar before the point multiplies the generator, so this is u2·G + u1·R, which equals
    // (sR - eG) / r.
    EC_POINT_mul(g, Q, u2, R, u1, ctx);
    // One format octet and two coordinates of up to 66 bytes, the size for P-521.
    u8 pub[1 + 2 * 66];
    const size_t pubLen =
        EC_POINT_point2oct(g, Q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, ctx);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.name, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_fromdata_init(pc);
    // The selection asks for a public key, and the parameters hold nothing but the group and the
    // point.
    EVP_PKEY_fromdata(pc, &out.pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    out.rec = EcRecord(out.pkey, c);
    out.rs.assign(2 * c.L, 0);
    // The padded conversion keeps the leading zero. Plain BN_bn2bin would write L - 1 bytes from
    // the start of the field and shift the value by one byte.
    BN_bn2binpad(r, out.rs.data(), (int)c.L);
    BN_bn2binpad(s, out.rs.data() + c.L, (int)c.L);
    BN_free(e);
    BN_free(k);
    BN_free(x);
    BN_free(r);
    BN_free(s);
    BN_free(rinv);
    BN_free(u1);
    BN_free(u2);
    EC_POINT_free(R);
    EC_POINT_free(Q);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
}

// nid and md must describe the same curve and digest as the curve member: MakeShortSig works from
// them, while the library is given curve.alg and curve.hashId.
struct ShortSigCase {
    Curve curve;
    int nid;
    const EVP_MD *(*md)();
};

class ShortEcdsa : public ::testing::TestWithParam<ShortSigCase> {};

TEST_P(ShortEcdsa, SignedDataGivesRAndSPaddedToTheCurve)
{
    const ShortSigCase c = GetParam();
    UseUtc();
    Scratch s;
    const Bytes msg = Text("short r and s");
    ShortSig sig;
    MakeShortSig(c.curve, c.nid, c.md(), msg, sig);
    ASSERT_NE(sig.pkey, nullptr);
    // Both halves must start with a zero byte, or the test would pass without touching the padding
    // at all.
    ASSERT_EQ(sig.rs[0], 0);
    ASSERT_EQ(sig.rs[c.curve.L], 0);
    // libcrypto accepts the signature: it is a real one.
    const Bytes sigDer = asym_test::RsToDer(sig.rs.data(), c.curve.L);
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, c.md(), nullptr, sig.pkey), 1);
    ASSERT_EQ(EVP_DigestVerify(v, sigDer.data(), sigDer.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(v);
    // And so does the library at the curve's size.
    ASSERT_EQ(KoAsymVerifySignatureMsg(&sig.rec, 0, c.curve.hashId, msg.data(), (u32)msg.size(),
                                       sig.rs.data(), (u32)sig.rs.size()),
              KO_R_OK);

    // A certificate for the key from an openssl authority.
    s.Write("ext.cnf", Text("keyUsage=digitalSignature\n"));
    // The file is closed before the shell command runs, so that the key is fully written when
    // openssl opens it.
    FILE *f = fopen(s.Path("q.pem").c_str(), "w");
    PEM_write_PUBKEY(f, sig.pkey);
    fclose(f);
    // With no private key for q.pem, a certificate request can't be signed; -force_pubkey puts the
    // key straight into a certificate. The authority is on P-256 in both cases, so the P-384 case
    // has an issuer on another curve.
    ASSERT_EQ(s.Sh("openssl ecparam -genkey -noout -name prime256v1 -out ca.pem && "
                   "openssl req -x509 -key ca.pem -sha256 -days 10 -subj /CN=Root -out ca.crt && "
                   "openssl x509 -new -force_pubkey q.pem -subj /CN=Short -CA ca.crt -CAkey ca.pem "
                   "-days 10 -extfile ext.cnf -outform DER -out q.der"),
              0)
        << s.Log();
    const Bytes cert = s.Read("q.der");
    u8 *der = nullptr;
    u32 derLen = 0;
    // Takes the finished r || s together with the certificate, so the encoder needs no private
    // key. The certificate goes in as a pointer with no length.
    ASSERT_EQ(KoP7EncodeSignedData(c.curve.alg, c.curve.hashId, msg.data(), (u32)msg.size(),
                                   cert.data(), sig.rs.data(), (u32)sig.rs.size(), &der, &derLen),
              KO_R_OK);
    // Copies the result and frees the library's buffer; der is not used after this.
    const Bytes p7 = Take(der, derLen);
    s.Write("p7.der", p7);
    // openssl checks the signature and the chain up to ca.crt, then writes out the content.
    // -binary keeps it from altering line endings.
    ASSERT_EQ(s.Sh("openssl cms -verify -binary -inform DER -in p7.der -CAfile ca.crt "
                   "-out verified.txt"),
              0)
        << s.Log();
    EXPECT_EQ(s.Read("verified.txt"), msg);

    u8 content[64], out[512];
    // Both lengths go in as capacities. 512 bytes are ample for the largest signature here, 2 * 48
    // = 96.
    u32 contentLen = sizeof content, outLen = sizeof out, count = 0, key = 0, hash = 0;
    ASSERT_EQ(KoP7DecodeSignedData(p7.data(), (u32)p7.size(), content, &contentLen, nullptr, &count,
                                   &key, &hash, out, &outLen),
              KO_R_OK);
    EXPECT_EQ(hash, c.curve.hashId);
    // For P-256 this must be 64 bytes with zeros at offsets 0 and 32. Joining the bare DER
    // integers would give 62 bytes and put s in the wrong place.
    EXPECT_EQ(Bytes(out, out + outLen), sig.rs);
    // Closes the loop using nothing but what the decoder returned: content, hash id and signature.
    EXPECT_EQ(KoAsymVerifySignatureMsg(&sig.rec, 0, hash, content, contentLen, out, outLen),
              KO_R_OK);
}

INSTANTIATE_TEST_SUITE_P(Curves, ShortEcdsa,
                         ::testing::Values(ShortSigCase{kP256, NID_X9_62_prime256v1, EVP_sha256},
                                           ShortSigCase{kP384, NID_secp384r1, EVP_sha384}),
                         [](const auto &i) { return std::string(i.param.curve.name); });

} // namespace
