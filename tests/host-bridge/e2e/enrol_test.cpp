// Enrolment through the deliverable on both simulated keys: key generation,
// request information, PKCS#10 request, the test authority and the import,
// with OpenSSL checking every request, certificate, envelope and signature.
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "bridge_fixture.h"
#include "command_fixture.h"
#include "cert_oracle.h"
#include "cnt_test_support.h"
#include "log_ring_consumer.h"
#include "ko/der.h"
#include "ko/hash.h"

namespace bridgetest {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Inside this unnamed namespace the name hides bridgetest::Request of the fixture header; unlike
// that one it writes no TabID. Members go in unescaped and in the given order, and a test leaves
// one out by not listing it.
std::string Request(const std::string &type, const Members &members)
{
    std::string text = "{\"Type\":\"" + type + "\"";
    for (const auto &m : members)
        text += ",\"" + m.first + "\":\"" + m.second + "\"";
    return text + "}";
}

// The "StringResult" of a reply.
std::string Result(const std::string &reply)
{
    // The value runs from behind the marker to the next quote, so a result must hold no escaped
    // quote. A reply without the marker comes back inside a text that equals no expected code, and
    // a failing EXPECT_EQ then prints the whole reply.
    const std::string marker = "\"StringResult\":\"";
    const size_t at = reply.find(marker);
    if (at == std::string::npos)
        return "<no result in " + reply + ">";
    const size_t from = at + marker.size();
    return reply.substr(from, reply.find('"', from) - from);
}

// Empty parts are kept, since their position carries meaning: "X||||||" gives X and three empty
// strings. A text without the separator gives one part, the whole text.
std::vector<std::string> Split(const std::string &text, const std::string &sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Pkey NewKey(bool sm2, int bits = 1024)
{
    return Pkey(sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                EVP_PKEY_free);
}

// The key's public form as the bridge carries it: RSAPublicKey or 04 || X || Y.
Bytes PublicDer(EVP_PKEY *key)
{
    unsigned char *p = nullptr;
    const int n = i2d_PublicKey(key, &p);
    Bytes out(p, p + std::max(n, 0));
    OPENSSL_free(p);
    return out;
}

Cert ParseCert(const Bytes &der)
{
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::string NameText(const X509_NAME *name)
{
    std::string text;
    // Entries come in encoded order as short name and raw value, joined by commas without
    // escaping, so the text can be compared with the DN string a request was made from.
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
        if (i)
            text += ',';
        text += OBJ_nid2sn(nid);
        text += '=';
        text.append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                    static_cast<size_t>(ASN1_STRING_length(v)));
    }
    return text;
}

Bytes CertPublicDer(X509 *cert) { return PublicDer(X509_get0_pubkey(cert)); }

// A DER signature (ECDSA-Sig-Value for SM2 with the default user id) over data.
bool VerifiesDer(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const unsigned char *sig,
                 size_t sigLen)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_DigestVerifyInit(c, &pc, md, nullptr, key);
    // In SM2 the user id enters the digest ahead of the data, so it must be set between the init
    // and EVP_DigestVerify. pc belongs to c and is freed with it.
    if (EVP_PKEY_is_a(key, "SM2"))
        EVP_PKEY_CTX_set1_id(pc, kotest::kSm2DefaultId.data(), kotest::kSm2DefaultId.size());
    const int ok = EVP_DigestVerify(c, sig, sigLen, data.data(), data.size());
    EVP_MD_CTX_free(c);
    // A wrong signature gives 0 and other failures can give a negative value, so only exactly 1
    // counts as verified.
    return ok == 1;
}

const EVP_MD *DigestOf(EVP_PKEY *key)
{
    // The digest follows from the key type alone, not from the AlgorithmIdentifier of a request or
    // certificate. RequestVerifies and CertVerifies therefore say nothing about that identifier.
    return EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256();
}

// The elements of a DER SEQUENCE, as encoded; empty when it does not parse
// or has bytes left over.
std::vector<Bytes> Children(const Bytes &der)
{
    const unsigned char *p = der.data(), *end = der.data() + der.size();
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets 0x80 on a parse error and otherwise leaves p at the content. For 30 03
    // 02 01 2A it leaves p at offset 2 with len 3, and 2 + 3 meets the end at 5; a sixth byte
    // would make them differ and the answer empty.
    if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80 ||
        p + len != end)
        return {};
    std::vector<Bytes> out;
    while (p < end) {
        const unsigned char *start = p;
        if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(end - p)) & 0x80)
            return {};
        p += len;
        out.emplace_back(start, p);
    }
    return out;
}

// OpenSSL's verdict on a PKCS#10 request signed by its own key, read element
// by element: the temporary-key attribute of a pair request is not an X.509
// Attribute (it has no SET of values), so d2i_X509_REQ refuses those.
bool RequestVerifies(const Bytes &der, std::string *subject = nullptr)
{
    // top holds the request information, the signature algorithm and the signature; info holds
    // version, subject, public key and then the attributes.
    const std::vector<Bytes> top = Children(der);
    if (top.size() != 3)
        return false;
    const std::vector<Bytes> info = Children(top[0]);
    if (info.size() < 3)
        return false;
    const unsigned char *p = info[2].data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(info[2].size())), EVP_PKEY_free);
    p = info[1].data();
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(info[1].size()));
    // The subject is handed out before the signature is judged, so it is filled in for a request
    // that fails to verify as well.
    if (subject && name)
        *subject = NameText(name);
    X509_NAME_free(name);
    p = top[2].data();
    ASN1_BIT_STRING *sig = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(top[2].size()));
    // The signature is checked over top[0] exactly as encoded, header included, because a
    // re-encoded copy could differ in its bytes. A key or signature that did not parse gives false
    // before either is used.
    const bool ok = key && sig &&
                    VerifiesDer(key.get(), DigestOf(key.get()), top[0], ASN1_STRING_get0_data(sig),
                                static_cast<size_t>(ASN1_STRING_length(sig)));
    ASN1_BIT_STRING_free(sig);
    return ok;
}

// The openssl program's verdict on a single-key request (`openssl req
// -verify`, which reads the signature's AlgorithmIdentifier as well). Its
// message is the verdict: OpenSSL 3.0 ends with status 0 either way.
bool OpensslReqVerifies(const Bytes &der, bool sm2)
{
    // mkstemp replaces the six X in place, so path must be a writable array.
    char path[] = "/tmp/ko-bridge-p10-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    std::string said;
    // The initial -1 makes a short write or a failed popen count as not verified, since the return
    // below asks for status 0.
    int status = -1;
    if (written) {
        // For SM2 the program must be told the user id as distid, just as VerifiesDer sets it in
        // the library. 2>&1 brings the error stream into the pipe, so the verdict is read on
        // whichever stream it is printed.
        const std::string cmd = std::string("openssl req -inform DER -in ") + path +
                                " -noout -verify" +
                                (sm2 ? " -vfyopt distid:" + kotest::kSm2DefaultId : "") + " 2>&1";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p))
                said += buf;
            status = pclose(p);
        }
    }
    unlink(path);
    return status == 0 && said.find("verify OK") != std::string::npos &&
           said.find("verify failure") == std::string::npos;
}

// The AlgorithmIdentifier { OID, NULL } as libcrypto writes it.
Bytes AlgorithmWithNull(const char *oid)
{
    X509_ALGOR *alg = X509_ALGOR_new();
    // alg takes ownership of the new object identifier, so X509_ALGOR_free releases both.
    X509_ALGOR_set0(alg, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr);
    unsigned char *der = nullptr;
    const int n = i2d_X509_ALGOR(alg, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    X509_ALGOR_free(alg);
    return out;
}

// OpenSSL's verdict on a certificate under an issuer key.
bool CertVerifies(X509 *cert, EVP_PKEY *issuer)
{
    unsigned char *tbs = nullptr;
    const int n = i2d_re_X509_tbs(cert, &tbs);
    const Bytes body(tbs, tbs + std::max(n, 0));
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING *sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    return VerifiesDer(issuer, DigestOf(issuer), body, ASN1_STRING_get0_data(sig),
                       static_cast<size_t>(ASN1_STRING_length(sig)));
}

// The request information signed by OpenSSL: raw r || s for SM2 (as a key
// answers), PKCS#1 v1.5 for RSA.
Bytes SignInfo(EVP_PKEY *key, const Bytes &info)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_DigestSignInit(c, &pc, DigestOf(key), nullptr, key);
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (sm2)
        EVP_PKEY_CTX_set1_id(pc, kotest::kSm2DefaultId.data(), kotest::kSm2DefaultId.size());
    size_t n = 0;
    // The first call only asks for the largest signature size; the second signs and sets n to the
    // real one. The DER form of an SM2 signature varies in length with r and s, hence the resize.
    EVP_DigestSign(c, nullptr, &n, info.data(), info.size());
    Bytes sig(n);
    EVP_DigestSign(c, sig.data(), &n, info.data(), info.size());
    sig.resize(n);
    EVP_MD_CTX_free(c);
    if (!sm2)
        return sig;
    const unsigned char *p = sig.data();
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    Bytes rs(64);
    // Both numbers are padded with leading zeros to 32 bytes. An r of 31 significant bytes still
    // fills its half, so s starts at offset 32 in any case.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
    ECDSA_SIG_free(s);
    return rs;
}

// SM4-ECB without padding.
Bytes Sm4EcbDecrypt(const Bytes &key, const Bytes &in)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    // With padding off the data comes back whole, and OpenEnvelope judges what padding there is.
    // The input must then be a multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// SM2 decryption of C1 (x || y) || C3 || C2 with OpenSSL (which takes DER).
Bytes Sm2Decrypt(EVP_PKEY *key, const Bytes &raw)
{
    // x and y take 32 bytes each and the digest C3 another 32, so a shorter input cannot be split.
    // The 96 leading bytes are followed by C2.
    if (raw.size() < 96)
        return {};
    STACK_OF(ASN1_TYPE) *sk = sk_ASN1_TYPE_new_null();
    for (int i = 0; i < 4; ++i) {
        ASN1_TYPE *t = ASN1_TYPE_new();
        if (i < 2) {
            // Read as an unsigned number, a coordinate with its top bit set becomes a positive
            // INTEGER, for which the encoder adds a zero byte. The 32 bytes copied straight into
            // the DER would read as negative.
            BIGNUM *bn = BN_bin2bn(raw.data() + 32 * i, 32, nullptr);
            ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
            BN_free(bn);
        } else {
            ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
            if (i == 2)
                ASN1_OCTET_STRING_set(s, raw.data() + 64, 32);
            else
                ASN1_OCTET_STRING_set(s, raw.data() + 96, static_cast<int>(raw.size() - 96));
            ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        }
        sk_ASN1_TYPE_push(sk, t);
    }
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_SEQUENCE_ANY(sk, &der);
    sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(c);
    size_t len = 0;
    EVP_PKEY_decrypt(c, nullptr, &len, der, static_cast<size_t>(n));
    Bytes out(len);
    // The length asked for first can exceed the plain text, so the len of this second call decides
    // the final size. A refused decryption gives an empty result.
    if (EVP_PKEY_decrypt(c, out.data(), &len, der, static_cast<size_t>(n)) != 1)
        len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    return out;
}

Bytes RsaDecrypt(EVP_PKEY *key, const Bytes &in)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    size_t len = in.size();
    Bytes out(len);
    if (EVP_PKEY_decrypt(c, out.data(), &len, in.data(), in.size()) != 1)
        len = 0;
    out.resize(len);
    EVP_PKEY_CTX_free(c);
    return out;
}

// The public key (as the bridge carries it) of the pair an envelope holds,
// opened with the wrap key's private half.
// The secrets met on the way go to *secrets when given.
Bytes OpenEnvelope(EVP_PKEY *wrapKey, const Bytes &encSymmKey, const Bytes &encPriKey,
                   std::vector<Bytes> *secrets = nullptr)
{
    std::vector<Bytes> met;
    // With no list given a local one takes its place, so the steps below can record without
    // asking. An envelope that opens adds two entries: the session key, then the private key.
    if (!secrets)
        secrets = &met;
    const bool sm2 = EVP_PKEY_is_a(wrapKey, "SM2");
    const Bytes session = sm2 ? Sm2Decrypt(wrapKey, encSymmKey) : RsaDecrypt(wrapKey, encSymmKey);
    // An SM4 key has 16 bytes. A failed decryption arrives here empty and ends the attempt.
    if (session.size() != 16)
        return {};
    secrets->push_back(session);
    if (encPriKey.size() == 96) { // an SM2 pair: d enciphered, then its point in clear
        const Bytes d = Sm4EcbDecrypt(session, Bytes(encPriKey.begin(), encPriKey.begin() + 32));
        secrets->push_back(d);
        BIGNUM *bd = BN_bin2bn(d.data(), 32, nullptr);
        EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
        EC_POINT *q = EC_POINT_new(g);
        // The point is computed from d and compared with the 64 clear bytes, which proves that the
        // two halves belong together. Offset 1 skips the leading 04, so bytes 1 to 64 of point
        // meet bytes 32 to 95 of the block.
        EC_POINT_mul(g, q, bd, nullptr, nullptr, nullptr);
        Bytes point(65);
        EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, nullptr);
        EC_POINT_free(q);
        EC_GROUP_free(g);
        BN_free(bd);
        if (!std::equal(point.begin() + 1, point.end(), encPriKey.begin() + 32))
            return {};
        return point;
    }
    Bytes der = Sm4EcbDecrypt(session, encPriKey);
    // The RSA key is DER padded to 16-byte blocks, with the padding length, 1 to 16, in the last
    // byte: 0x05 there drops five bytes. Another value means that the block did not decipher
    // properly.
    if (der.empty() || der.back() == 0 || der.back() > 16)
        return {};
    der.resize(der.size() - der.back());
    secrets->push_back(der);
    const unsigned char *p = der.data();
    EVP_PKEY *pair = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!pair)
        return {};
    const Bytes pub = PublicDer(pair);
    EVP_PKEY_free(pair);
    return pub;
}

const std::string kIssuer = "OU=Harborline Vorelin Key Systems Ltd,CN=Test Root Authority";

// ---- The test authority in this process: its key is readable here ----

// A request over a key made here, built by the control functions.
Bytes MakeRequest(EVP_PKEY *key, EVP_PKEY *wrap, const char *dn)
{
    // A wrap key makes this a pair request, type 5; without one the type is 2 and the wrap key
    // goes in as an empty buffer. Failures are reported with EXPECT, because gtest's ASSERT works
    // only in functions returning void.
    const Bytes sign = PublicDer(key), wrapDer = wrap ? PublicDer(wrap) : Bytes();
    Bytes info(20480), p10(20480);
    u32 size = 20480;
    EXPECT_EQ(KoCtrlConstructCertRequestInfo(wrap ? 5 : 2, dn, sign.data(), (u32)sign.size(),
                                             wrapDer.data(), (u32)wrapDer.size(), info.data(),
                                             &size),
              0u);
    info.resize(size);
    const Bytes sig = SignInfo(key, info);
    // size is both capacity and result, so it must be raised again after the first call has set it
    // to the length of info.
    size = 20480;
    // Must name the digest SignInfo used, which DigestOf chose by the same key type. Otherwise the
    // request would announce an algorithm its signature was not made with.
    const u32 hash = EVP_PKEY_is_a(key, "SM2") ? KO_HASH_SM3 : KO_HASH_SHA256;
    EXPECT_EQ(KoCtrlConstructP10(info.data(), (u32)info.size(), sig.data(), (u32)sig.size(), hash,
                                 p10.data(), &size),
              0u);
    p10.resize(size);
    return p10;
}

// The outcome of one KoCtrlIssueCert call: the signing certificate, the wrapped session key, the
// enciphered private key and the encryption certificate. The last three are empty for a request
// without a wrap key.
struct Issued {
    u32 rv = 0;
    Bytes sign, symm, pri, enc;
};

Issued Issue(const Bytes &p10)
{
    Issued out;
    out.sign.resize(10240), out.symm.resize(1024), out.pri.resize(10240), out.enc.resize(10240);
    u32 a = 10240, b = 1024, c = 10240, d = 10240;
    out.rv = KoCtrlIssueCert(p10.data(), (u32)p10.size(), out.sign.data(), &a, out.symm.data(), &b,
                             out.pri.data(), &c, out.enc.data(), &d);
    // After a success each size is the length written. The buffers mean something only when rv is
    // 0, so look at rv first.
    out.sign.resize(a), out.symm.resize(b), out.pri.resize(c), out.enc.resize(d);
    return out;
}

// g_blkCaInfo holds the key of the latest issue, so a certificate has to be checked before the
// next call of Issue replaces it.
Pkey CaPublicKey() { return Pkey(kotest::PublicKey(g_blkCaInfo.m_blkKey), EVP_PKEY_free); }

bool CaPrivateKeyForgotten()
{
    const BlkAsymKeyTag &k = g_blkCaInfo.m_blkKey;
    // For RSA everything from m_u1D to the end of the tag must be zero, for SM2 just the array
    // m_u1Sm2D. A member added to the tag behind m_u1D therefore falls under the RSA check, even a
    // public one.
    const u8 *from = k.m_u4AlgId == KO_ASYM_RSA ? k.m_u1D : k.m_u1Sm2D;
    const u8 *end = k.m_u4AlgId == KO_ASYM_RSA ? reinterpret_cast<const u8 *>(&k) + sizeof k
                                               : k.m_u1Sm2D + sizeof k.m_u1Sm2D;
    return std::all_of(from, end, [](u8 b) { return b == 0; });
}

TEST(TestAuthority, SingleRequestGetsOneCertificateFromAFreshAuthority)
{
    for (bool sm2 : {true, false}) {
        SCOPED_TRACE(sm2 ? "SM2" : "RSA");
        Pkey key = NewKey(sm2);
        const Bytes p10 = MakeRequest(key.get(), nullptr, "C=CN,O=Harbor Test,CN=Alice Example");
        ASSERT_TRUE(RequestVerifies(p10));
        EXPECT_TRUE(OpensslReqVerifies(p10, sm2));
        const Issued first = Issue(p10);
        ASSERT_EQ(first.rv, 0u);
        EXPECT_TRUE(first.symm.empty() && first.pri.empty() && first.enc.empty());
        Cert cert = ParseCert(first.sign);
        ASSERT_TRUE(cert);
        EXPECT_EQ(NameText(X509_get_subject_name(cert.get())),
                  "C=CN,O=Harbor Test,CN=Alice Example");
        EXPECT_EQ(NameText(X509_get_issuer_name(cert.get())), kIssuer);
        EXPECT_EQ(CertPublicDer(cert.get()), PublicDer(key.get()));
        Pkey ca = CaPublicKey();
        EXPECT_TRUE(CertVerifies(cert.get(), ca.get()));
        EXPECT_TRUE(CaPrivateKeyForgotten());
        // The next request gets another authority key under the same name.
        const Issued second = Issue(p10);
        ASSERT_EQ(second.rv, 0u);
        // The key in g_blkCaInfo has changed by now, so the first certificate must fail under it
        // while the second passes. An authority key used twice would show up here.
        EXPECT_FALSE(CertVerifies(cert.get(), CaPublicKey().get()));
        EXPECT_TRUE(CertVerifies(ParseCert(second.sign).get(), CaPublicKey().get()));
    }
}

// A secret as the log might show it: hexadecimal either case, Base64, raw.
std::vector<std::string> LogForms(const Bytes &secret)
{
    std::string upper, lower;
    for (u8 b : secret) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        upper += two;
        snprintf(two, sizeof two, "%02x", b);
        lower += two;
    }
    // Only the start of each form is searched for, so a log line that cuts the secret short is
    // still caught. 16 hexadecimal digits or 8 raw bytes cover the first 8 bytes of the secret, 12
    // Base64 characters the first 9.
    const std::string raw(secret.begin(), secret.end());
    return {upper.substr(0, 16), lower.substr(0, 16), Base64(secret).substr(0, 12),
            raw.substr(0, 8)};
}

TEST(TestAuthority, PairRequestGetsItsOwnEncryptionPair)
{
    KoCommonLibInit();
    std::vector<Bytes> secrets;
    kotest::RingConsumer ring;
    ASSERT_TRUE(ring.Connected());
    // The wrap key is of the subject key's algorithm, as a generated pair gives it.
    const struct {
        // encDn is the subject expected on the encryption certificate: " enc" goes on the CN,
        // whether it stands first, in the middle or last, and on the OU in the row that has no CN.
        bool sm2;
        const char *dn, *encDn;
    } rows[] = {
        {true, "C=CN,CN=Bob Example,O=Harbor Test", "C=CN,CN=Bob Example enc,O=Harbor Test"},
        {true, "C=CN,O=Harbor Test,CN=Bob Example", "C=CN,O=Harbor Test,CN=Bob Example enc"},
        {false, "O=Harbor Test,OU=Unit", "O=Harbor Test,OU=Unit enc"},
        {false, "CN=Carol,OU=A,OU=B", "CN=Carol enc,OU=A,OU=B"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.dn);
        Pkey key = NewKey(r.sm2), wrap = NewKey(r.sm2);
        const Issued got = Issue(MakeRequest(key.get(), wrap.get(), r.dn));
        ASSERT_EQ(got.rv, 0u);
        Cert sign = ParseCert(got.sign), enc = ParseCert(got.enc);
        ASSERT_TRUE(sign && enc);
        Pkey ca = CaPublicKey();
        EXPECT_TRUE(CertVerifies(sign.get(), ca.get()));
        EXPECT_TRUE(CertVerifies(enc.get(), ca.get()));
        EXPECT_EQ(NameText(X509_get_subject_name(enc.get())), r.encDn);
        // X509_get_key_usage answers with all bits set when there is no key usage extension.
        // Masking two bits and demanding exactly one thus checks that the extension is there and
        // that it leaves key encipherment out.
        EXPECT_EQ(X509_get_key_usage(sign.get()) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT),
                  static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
        EXPECT_TRUE(X509_get_key_usage(enc.get()) & KU_KEY_ENCIPHERMENT);
        // SM2 adds x, y and a digest, 96 bytes, to the 16-byte session key, 112 in all. Under RSA
        // it is one block of the 1024-bit wrap key, 1024 / 8 = 128.
        EXPECT_EQ(got.symm.size(), r.sm2 ? 16u + 96u : 128u);
        if (r.sm2) {
            EXPECT_EQ(got.pri.size(), 96u);
        }
        // The envelope holds the pair of the encryption certificate, and
        // that pair is neither the subject's nor the authority's.
        const Bytes encPub = OpenEnvelope(wrap.get(), got.symm, got.pri, &secrets);
        // An envelope that does not open gives an empty result and fails here. The two EXPECT_NE
        // after it would pass on an empty value, so they depend on this line.
        EXPECT_EQ(encPub, CertPublicDer(enc.get()));
        EXPECT_NE(encPub, PublicDer(key.get()));
        EXPECT_NE(encPub, PublicDer(ca.get()));
        EXPECT_TRUE(CaPrivateKeyForgotten());
    }
    // A refused request logs its failing steps: none of them shows a secret.
    Pkey key = NewKey(true), wrap = NewKey(true);
    Bytes bad = MakeRequest(key.get(), wrap.get(), "CN=Eve");
    // The third byte from the end lies in the signature value, the last field of a request.
    // Flipping one bit there leaves the DER lengths intact, so the request still parses and gets
    // as far as the signature check.
    bad[bad.size() - 3] ^= 1;
    EXPECT_NE(Issue(bad).rv, 0u);
    const std::vector<tagBlkLogItem> records = ring.Mine();
    // Without this the search below would pass on an empty list. The count of 8 does the same for
    // the secrets: four rows, each opening one envelope that records a session key and a private
    // key.
    EXPECT_FALSE(records.empty());
    ASSERT_EQ(secrets.size(), 8u);
    for (const tagBlkLogItem &r : records) {
        // strnlen stops at the end of the field, so a record that fills szText without a
        // terminating zero is read no further.
        const std::string text(r.szText, strnlen(r.szText, sizeof r.szText));
        for (const Bytes &secret : secrets)
            for (const std::string &form : LogForms(secret))
                EXPECT_EQ(text.find(form), std::string::npos) << text;
    }
    KoCommonLibRelease();
}

TEST(TestAuthority, RefusesBadRequests)
{
    Pkey key = NewKey(true);
    Bytes p10 = MakeRequest(key.get(), nullptr, "CN=Alice");
    Bytes tampered = p10;
    tampered[tampered.size() - 3] ^= 0x01; // inside the signature
    EXPECT_EQ(Issue(tampered).rv, KO_R_BAD_SIGNATURE);
    EXPECT_NE(Issue(Bytes(p10.begin(), p10.end() - 5)).rv, 0u);
    EXPECT_NE(Issue(Bytes{0x30, 0x00}).rv, 0u);
    u32 size = 10;
    u8 small[10];
    u32 zero = 0;
    // A single request yields no envelope, so those outputs are null with size 0, and the code is
    // about the ten bytes given for the certificate.
    EXPECT_EQ(KoCtrlIssueCert(p10.data(), (u32)p10.size(), small, &size, nullptr, &zero, nullptr,
                              &zero, nullptr, &zero),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(KoCtrlIssueCert(nullptr, 0, small, &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
              KO_R_INVALID_ARG);
}

// ---- The commands against the keys ----

class EnrolSimWithPrompt : public BridgeSim {
protected:
    void SetUp() override
    {
        // A failed ASSERT in BridgeSim::SetUp ends only that function, so its outcome is asked for
        // before going on. In serials and slots alike index 0 is the FAT key and 1 the GM key, an
        // order the tests rely on.
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        serials[0] = Plug(kFat);
        serials[1] = Plug(kGm);
        Bind();
        for (int i = 0; i < 2; ++i) {
            slots[i] = SlotOf(serials[i]);
            ASSERT_NE(slots[i], 0u);
        }
        ASSERT_TRUE(bridge.Loaded());
    }
    void TearDown() override
    {
        bridge.Release();
        BridgeSim::TearDown();
    }
    std::string Run(const std::string &type, const Members &members)
    {
        return Result(bridge.Reply(Request(type, members)));
    }
    void Login(u32 slot)
    {
        ASSERT_EQ(XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kUserPin.data()),
                                 static_cast<u32>(kUserPin.size())),
                  0u);
    }
    std::vector<u32> Containers(u32 slot)
    {
        // n goes in as the room in handles and comes out as the number of containers. A failed
        // listing and a key without containers both give an empty vector.
        u32 handles[64], n = 64;
        if (XSlotCntList(slot, handles, &n) != 0)
            return {};
        return std::vector<u32>(handles, handles + n);
    }
    // The container that appeared since `before`.
    u32 NewContainer(u32 slot, const std::vector<u32> &before)
    {
        // Works by difference, so before has to be taken ahead of the command that adds the
        // container. The answer is the first handle not in it, or 0 when nothing was added.
        for (u32 h : Containers(slot))
            if (std::find(before.begin(), before.end(), h) == before.end())
                return h;
        return 0;
    }
    // spec 2 is the signature side of a container and 1 the encryption side; the round trip reads
    // the signing certificate back under 2 and the encryption certificate under 1.
    Bytes ReadCert(u32 cnt, u32 spec) { return SlotCert(cnt, spec); }
    Bytes TokenDecrypt(u32 cnt, u32 spec, const Bytes &in)
    {
        // The first call has no output buffer and only sets len; the second deciphers into that
        // many bytes, and the resize follows the real length. Either call failing gives an empty
        // result.
        u32 len = 0;
        if (XSlotCntDec(cnt, spec, 1, in.data(), (u32)in.size(), nullptr, &len) != 0)
            return {};
        Bytes out(len);
        if (XSlotCntDec(cnt, spec, 1, in.data(), (u32)in.size(), out.data(), &len) != 0)
            return {};
        out.resize(len);
        return out;
    }

    std::string serials[2];
    u32 slots[2] = {0, 0};
    Deliverable bridge;
};

TEST_F(EnrolSimWithPrompt, GenKeyPairRows)
{
    KeyWindows();
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(serials[k]);
        const u32 slot = slots[k];
        Login(slot);
        // CertType decides algorithm and shape: 2 and 5 give SM2, 0 and 3 give RSA, and 5 and 3
        // are the pair types. KeyLimit 1 and 3 are accepted here, while 0 is among the refused
        // values further down.
        const struct {
            const char *certType, *keyLimit;
            bool sm2, pair;
        } rows[] = {
            {"2", "1", true, false},
            {"5", "3", true, true},
            {"3", "1", false, true},
            {"0", "1", false, false},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.certType);
            const std::vector<u32> before = Containers(slot);
            const std::string res =
                Run("koKeyGenKeyPair",
                    {{"KeySn", serials[k]}, {"CertType", r.certType}, {"KeyLimit", r.keyLimit}});
            ASSERT_EQ(res.substr(0, 11), "00000000---") << res;
            // The code has 8 characters and the dashes 3, so the payload starts at 11.
            const std::vector<std::string> parts = Split(res.substr(11), "||");
            ASSERT_EQ(parts.size(), 2u);
            const u32 cnt = NewContainer(slot, before);
            ASSERT_NE(cnt, 0u);
            EXPECT_EQ(Containers(slot).size(), before.size() + 1); // earlier ones stay
            const BlkPubKeyTag pub = kotest::ReadPub(cnt, 2);
            Pkey key(kotest::PublicKey(pub), EVP_PKEY_free);
            EXPECT_EQ(FromBase64(parts[0]), PublicDer(key.get()));
            // A pair type repeats the signing public key as the wrap key: generation adds one
            // container, and the encryption pair comes later with koKeyImportCert. The single
            // types leave the second part empty but keep the separator.
            EXPECT_EQ(parts[1], r.pair ? parts[0] : "");
            EXPECT_EQ(pub.m_u4AlgId, r.sm2 ? KO_ASYM_SM2 : KO_ASYM_RSA);
        }
        const std::vector<u32> before = Containers(slot);
        // E0600007 answers a missing member and a value out of range alike, such as CertType 6 or
        // KeyLimit 0. E0600008 answers a serial that no plugged key has.
        const struct {
            Members members;
            const char *result;
        } failures[] = {
            {{{"KeySn", serials[k]}, {"CertType", "6"}, {"KeyLimit", "1"}}, "E0600007"},
            {{{"KeySn", serials[k]}, {"CertType", "2"}, {"KeyLimit", "0"}}, "E0600007"},
            {{{"KeySn", serials[k] + "X"}, {"CertType", "2"}, {"KeyLimit", "1"}}, "E0600008"},
            {{{"CertType", "2"}, {"KeyLimit", "1"}}, "E0600007"},
            {{{"KeySn", serials[k]}, {"KeyLimit", "1"}}, "E0600007"},
            {{{"KeySn", serials[k]}, {"CertType", "2"}}, "E0600007"},
        };
        for (const auto &f : failures)
            EXPECT_EQ(Run("koKeyGenKeyPair", f.members), f.result) << Request("", f.members);
        EXPECT_EQ(Containers(slot), before) << "a refused generation leaves the key alone";
    }
}

TEST_F(EnrolSimWithPrompt, GenKeyPairAsksForTheUncachedPin)
{
    // The GM key opens no window of its own: the only dialog is the PIN's.
    const u32 slot = slots[1];
    // There is no Login in this test: with the cache empty the command has to ask for the PIN.
    ASSERT_EQ(XSlotCachePinClr(slot, 1), 0u);
    const Members gen = {{"KeySn", serials[1]}, {"CertType", "2"}, {"KeyLimit", "1"}};
    {
        // The first dialog is cancelled, the second answered.
        kotest::ScriptServer prompt(kotest::MainSessionName(kProductId),
                                    {"cancel", "pin:" + kUserPin});
        ASSERT_TRUE(prompt.Ready()) << prompt.Why();
        const std::vector<u32> before = Containers(slot);
        // The code for a cancelled dialog is left open; what counts is that it is no success and
        // that no container is left behind.
        EXPECT_NE(Run("koKeyGenKeyPair", gen).substr(0, 8), "00000000");
        EXPECT_EQ(Containers(slot), before);
        EXPECT_EQ(Run("koKeyGenKeyPair", gen).substr(0, 11), "00000000---");
    }
    // Cached now: no dialog (the server that would answer is gone).
    EXPECT_EQ(Run("koKeyGenKeyPair", gen).substr(0, 11), "00000000---");
}

TEST_F(EnrolSimWithPrompt, RequestCommandRows)
{
    Pkey sm2 = NewKey(true), rsa = NewKey(false), wrap = NewKey(true);
    const std::string sm2Pub = Base64(PublicDer(sm2.get())), rsaPub = Base64(PublicDer(rsa.get()));
    const std::string wrapPub = Base64(PublicDer(wrap.get()));
    const std::string dn = "C=CN,O=Harbor Test,CN=Alice Example";
    // PubKeyWrap is sent even when wrapText is empty, because an absent member is refused with
    // E0600007 while an empty one is accepted for the single types.
    auto info = [&](const char *type, const std::string &sign, const std::string &wrapText) {
        return Run(
            "koConstructCertReqInfo",
            {{"CertType", type}, {"CertDn", dn}, {"PubKeySign", sign}, {"PubKeyWrap", wrapText}});
    };
    const std::string single = info("2", sm2Pub, "");
    ASSERT_EQ(single.substr(0, 11), "00000000---");
    // Types outside the pair types ignore the wrap key.
    EXPECT_EQ(info("9", sm2Pub, "AAAA"), single);
    EXPECT_EQ(info("0", sm2Pub, wrapPub), single);
    const std::string pair = info("5", sm2Pub, wrapPub);
    ASSERT_EQ(pair.substr(0, 11), "00000000---");
    EXPECT_NE(pair, single);
    BlkAsymKeyTag none;
    // The expected text is computed: the decoder gets the same empty input and its code is printed
    // as eight hexadecimal digits, which fill code[9] together with the closing zero. The row thus
    // follows the decoder if its code changes.
    const std::string emptyKeyCode = [&] {
        char code[9];
        snprintf(code, sizeof code, "%08X",
                 KoDerDecodePubKey(reinterpret_cast<const u8 *>(""), 0, &none));
        return std::string(code);
    }();
    EXPECT_EQ(info("5", sm2Pub, ""), emptyKeyCode); // the decoder's code
    // E0600003 answers text that is not Base64, as with "A=" below, whose length is no multiple of
    // four. "AAAA" is proper Base64 but decodes to three zero bytes and no key, so that row only
    // excludes success.
    EXPECT_EQ(info("2", "@@@@", ""), "E0600003");
    // Larger than the reply may carry.
    EXPECT_EQ(Run("koConstructCertReqInfo", {{"CertType", "2"},
                                             {"CertDn", "CN=" + std::string(21000, 'a')},
                                             {"PubKeySign", sm2Pub},
                                             {"PubKeyWrap", ""}}),
              "E0600005");
    EXPECT_EQ(info("5", sm2Pub, "A="), "E0600003");
    EXPECT_NE(info("2", "AAAA", "").substr(0, 8), "00000000");
    // PubKeyWrap is absent here, not empty, and it is demanded although type 2 makes no use of it.
    EXPECT_EQ(
        Run("koConstructCertReqInfo", {{"CertType", "2"}, {"CertDn", dn}, {"PubKeySign", sm2Pub}}),
        "E0600007");
    EXPECT_EQ(Run("koConstructCertReqInfo",
                  {{"CertType", "2"}, {"PubKeySign", sm2Pub}, {"PubKeyWrap", ""}}),
              "E0600007");

    // The request around OpenSSL's signature verifies in OpenSSL, for both algorithms.
    for (EVP_PKEY *key : {sm2.get(), rsa.get()}) {
        const bool isSm2 = EVP_PKEY_is_a(key, "SM2");
        SCOPED_TRACE(isSm2 ? "SM2" : "RSA");
        const std::string res = info(isSm2 ? "2" : "0", Base64(PublicDer(key)), "");
        ASSERT_EQ(res.substr(0, 11), "00000000---");
        const Bytes reqInfo = FromBase64(res.substr(11));
        const Bytes sig = SignInfo(key, reqInfo);
        // Must match the digest SignInfo used: 0x80000006 goes with SM3 and 0x80000003 with
        // SHA-256.
        const std::string hash = isSm2 ? "0x80000006" : "0x80000003";
        const std::string p10 =
            Run("koConstructP10",
                {{"CertReqInfo", Base64(reqInfo)}, {"Signature", Base64(sig)}, {"HashAlg", hash}});
        ASSERT_EQ(p10.substr(0, 11), "00000000---");
        const Bytes request = FromBase64(p10.substr(11));
        std::string subject;
        EXPECT_TRUE(RequestVerifies(request, &subject));
        EXPECT_EQ(subject, dn);
        EXPECT_TRUE(OpensslReqVerifies(request, isSm2));
        // The signature's identifier carries NULL parameters, SM2's as RSA's.
        const std::vector<Bytes> parts = Children(request);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[1],
                  AlgorithmWithNull(isSm2 ? "1.2.156.10197.1.501" : "1.2.840.113549.1.1.11"));
        // The test authority takes it and certifies the request's key.
        const std::string issued = Run("koIssueCert", {{"P10", p10.substr(11)}});
        ASSERT_EQ(issued.substr(0, 11), "00000000---") << issued;
        Cert cert = ParseCert(FromBase64(Split(issued.substr(11), "||")[0]));
        ASSERT_TRUE(cert);
        EXPECT_EQ(CertPublicDer(cert.get()), PublicDer(key));
        Bytes bad = sig;
        // Byte 5 lies in r for SM2 and in the one signature number for RSA. koConstructP10 does
        // not check the signature and builds the request all the same; the two verifiers and
        // koIssueCert are the ones to refuse it.
        bad[5] ^= 1;
        const std::string badP10 =
            Run("koConstructP10",
                {{"CertReqInfo", Base64(reqInfo)}, {"Signature", Base64(bad)}, {"HashAlg", hash}});
        ASSERT_EQ(badP10.substr(0, 11), "00000000---");
        EXPECT_FALSE(RequestVerifies(FromBase64(badP10.substr(11))));
        EXPECT_FALSE(OpensslReqVerifies(FromBase64(badP10.substr(11)), isSm2));
        EXPECT_NE(Run("koIssueCert", {{"P10", badP10.substr(11)}}).substr(0, 8), "00000000");
        EXPECT_EQ(Run("koConstructP10",
                      {{"CertReqInfo", "%%"}, {"Signature", Base64(sig)}, {"HashAlg", hash}}),
                  "E0600003");
        EXPECT_EQ(Run("koConstructP10",
                      {{"CertReqInfo", Base64(reqInfo)}, {"Signature", "%%"}, {"HashAlg", hash}}),
                  "E0600003");
        EXPECT_EQ(Run("koConstructP10", {{"CertReqInfo", Base64(reqInfo)}, {"HashAlg", hash}}),
                  "E0600007");
        EXPECT_NE(Run("koConstructP10", {{"CertReqInfo", Base64(reqInfo)},
                                         {"Signature", Base64(sig)},
                                         {"HashAlg", "0x12345678"}})
                      .substr(0, 8),
                  "00000000");
    }
}

TEST_F(EnrolSimWithPrompt, IssueCommandRows)
{
    Pkey key = NewKey(true), wrap = NewKey(true);
    const Bytes single = MakeRequest(key.get(), nullptr, "CN=Alice Example");
    const std::string res = Run("koIssueCert", {{"P10", Base64(single)}});
    ASSERT_EQ(res.substr(0, 11), "00000000---");
    const std::vector<std::string> parts = Split(res.substr(11), "||");
    // In order: signing certificate, wrapped session key, enciphered private key, encryption
    // certificate. A single request fills only the first, but the separators stay, so the result
    // ends in six bars and still splits into four.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1] + parts[2] + parts[3], "");
    Cert cert = ParseCert(FromBase64(parts[0]));
    ASSERT_TRUE(cert);
    EXPECT_EQ(NameText(X509_get_issuer_name(cert.get())), kIssuer);

    const std::string pair = Run(
        "koIssueCert", {{"P10", Base64(MakeRequest(key.get(), wrap.get(), "CN=Alice Example"))}});
    ASSERT_EQ(pair.substr(0, 11), "00000000---");
    const std::vector<std::string> four = Split(pair.substr(11), "||");
    ASSERT_EQ(four.size(), 4u);
    const Bytes pri = FromBase64(four[2]);
    ASSERT_EQ(pri.size(), 96u);
    Cert enc = ParseCert(FromBase64(four[3]));
    ASSERT_TRUE(enc);
    const Bytes encPub = CertPublicDer(enc.get());
    // The clear point in the block is X || Y, 64 bytes from offset 32, while the certificate's key
    // begins with 04. The comparison therefore starts one byte into encPub.
    EXPECT_TRUE(std::equal(pri.begin() + 32, pri.end(), encPub.begin() + 1));
    EXPECT_EQ(OpenEnvelope(wrap.get(), FromBase64(four[1]), pri), encPub);

    Bytes tampered = single;
    tampered[tampered.size() - 3] ^= 1;
    EXPECT_EQ(Run("koIssueCert", {{"P10", Base64(tampered)}}), "E0600006");
    EXPECT_EQ(Run("koIssueCert", {{"P10", "#"}}), "E0600003");
    EXPECT_EQ(Run("koIssueCert", {}), "E0600007");
}

TEST_F(EnrolSimWithPrompt, ImportCommandRows)
{
    KeyWindows();
    const u32 gm = slots[1], fat = slots[0];
    Login(gm);
    // A key pair on the GM key and, on the FAT key, a container whose
    // certificate has the same subject: another enrolment, which stays.
    const Dn dn = {{"CN", "Dave Example"}};
    BlkPubKeyTag pub;
    const u32 cnt = TokenKeyPair(gm, "dave", 2, KO_ASYM_SM2, 256, dn, &pub);
    const u32 other = CertOnly(fat, "dave-elsewhere", 2, dn);
    const Bytes otherCert = ReadCert(other, 2);
    const Bytes oldCert = ReadCert(cnt, 2);
    Pkey key(kotest::PublicKey(pub), EVP_PKEY_free);
    const Bytes newCert = CertFor(key.get(), dn);
    // Both certificates have the same key and subject. Were they also equal byte for byte, the
    // checks below could not tell a replaced certificate from an untouched one.
    ASSERT_NE(newCert, oldCert);

    // Refusals first: each leaves both keys as they were.
    Pkey stranger = NewKey(true);
    // These run after Login and before the PIN cache is cleared, so the codes come from the
    // members themselves. E0600003 answers text or content that cannot be read, E0600008 a
    // certificate whose key is in no container.
    const struct {
        Members members;
        const char *result;
    } refusals[] = {
        {{}, "E0600007"},
        {{{"SignCert", "**"}}, "E0600003"},
        {{{"SignCert", Base64(newCert)}, {"EncPriKey", "!"}}, "E0600003"},
        {{{"SignCert", Base64(CertFor(stranger.get(), dn))}}, "E0600008"},
        {{{"SignCert", Base64(Bytes{0x30, 0x03, 0x02, 0x01, 0x01})}}, "E0600003"},
        // An SM2 pair's block must hold its point.
        {{{"SignCert", Base64(newCert)}, {"EncSymmKey", "AAAA"}, {"EncPriKey", "AAAA"}},
         "E0600003"},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(Run("koKeyImportCert", r.members), r.result) << Request("", r.members);
        EXPECT_EQ(ReadCert(cnt, 2), oldCert);
    }
    // An envelope needs the user PIN cached.
    ASSERT_EQ(XSlotCachePinClr(gm, 1), 0u);
    // 112 and 96 bytes are the sizes of a real SM2 envelope, 64 + 32 + 16 and 32 + 64, so the
    // filler has the right lengths and the missing PIN is what stops the import. The next check
    // shows that the refusal comes before the certificate is replaced.
    EXPECT_EQ(Run("koKeyImportCert", {{"SignCert", Base64(newCert)},
                                      {"EncSymmKey", Base64(Bytes(112, 1))},
                                      {"EncPriKey", Base64(Bytes(96, 2))}}),
              "E060300D");
    EXPECT_EQ(ReadCert(cnt, 2), oldCert);

    // Only "SignCert": written into the container whose key it certifies.
    EXPECT_EQ(Run("koKeyImportCert", {{"SignCert", Base64(newCert)}}), "00000000---");
    // The PIN cache was cleared above and not filled again, so writing a certificate without an
    // envelope needs no cached PIN.
    EXPECT_EQ(ReadCert(cnt, 2), newCert);
    // The FAT container has the same subject and keeps its certificate: the import goes by the
    // public key, not by the name.
    EXPECT_EQ(ReadCert(other, 2), otherCert);

    // The FAT key opens envelopes with the host's help: that too needs the PIN.
    BlkPubKeyTag fatPub;
    const u32 fatCnt = TokenKeyPair(fat, "erin", 2, KO_ASYM_SM2, 256, {{"CN", "Erin"}}, &fatPub);
    const Bytes fatOld = ReadCert(fatCnt, 2);
    Pkey fatKey(kotest::PublicKey(fatPub), EVP_PKEY_free);
    const Bytes fatNew = CertFor(fatKey.get(), {{"CN", "Erin"}});
    ASSERT_EQ(XSlotCachePinClr(fat, 1), 0u);
    EXPECT_EQ(Run("koKeyImportCert", {{"SignCert", Base64(fatNew)},
                                      {"EncSymmKey", Base64(Bytes(112, 1))},
                                      {"EncPriKey", Base64(Bytes(96, 2))}}),
              "E060300D");
    EXPECT_EQ(ReadCert(fatCnt, 2), fatOld);

    // A key gone: its pairs are found nowhere, and no key pair is made on it.
    ASSERT_TRUE(Ok("unplug serial=" + serials[1]));
    // The FAT key is still plugged and has a container with this subject, yet the certificate
    // finds no place, because the pair that fits it was on the removed key.
    EXPECT_EQ(Run("koKeyImportCert", {{"SignCert", Base64(newCert)}}), "E0600008");
    EXPECT_EQ(Run("koKeyGenKeyPair", {{"KeySn", serials[1]}, {"CertType", "2"}, {"KeyLimit", "1"}}),
              "E0600008");
}

// generate → request information → sign on the key → PKCS#10 → issue →
// import → sign with the new certificate and decipher with the new pair.
TEST_F(EnrolSimWithPrompt, RoundTripOnBothKeys)
{
    KeyWindows();
    // Both kinds are pair types, so each of the four rounds, two keys times two kinds, carries an
    // envelope.
    const struct {
        const char *certType;
        bool sm2;
    } kinds[] = {{"5", true}, {"3", false}};
    for (int k = 0; k < 2; ++k) {
        for (const auto &kind : kinds) {
            SCOPED_TRACE(serials[k] + (kind.sm2 ? " SM2" : " RSA"));
            const u32 slot = slots[k];
            Login(slot);
            const std::vector<u32> before = Containers(slot);
            const std::string gen =
                Run("koKeyGenKeyPair",
                    {{"KeySn", serials[k]}, {"CertType", kind.certType}, {"KeyLimit", "1"}});
            ASSERT_EQ(gen.substr(0, 11), "00000000---") << gen;
            const std::vector<std::string> pubs = Split(gen.substr(11), "||");
            ASSERT_EQ(pubs.size(), 2u);
            const u32 cnt = NewContainer(slot, before);
            // Each round gets its own CN, from "Enrolled 05" to "Enrolled 13", because the signing
            // step near the end picks the key by CertDn and must find the one just enrolled.
            const std::string dn =
                "C=CN,O=Harbor Test,CN=Enrolled " + std::to_string(k) + kind.certType;
            const std::string info = Run("koConstructCertReqInfo", {{"CertType", kind.certType},
                                                                    {"CertDn", dn},
                                                                    {"PubKeySign", pubs[0]},
                                                                    {"PubKeyWrap", pubs[1]}});
            ASSERT_EQ(info.substr(0, 11), "00000000---");
            const Bytes reqInfo = FromBase64(info.substr(11));
            // Signed through the bridge with no DN: the key pair just generated.
            const char *hash = kind.sm2 ? "0x80000006" : "0x80000003";
            const std::string signedInfo =
                Run("koKeySign", {{"HashAlg", hash}, {"InputMsg", Base64(reqInfo)}});
            ASSERT_EQ(signedInfo.substr(0, 11), "00000000---") << signedInfo;
            const Bytes sig = FromBase64(signedInfo.substr(11));
            // Checked against the container's own key first, so a wrong key chosen by koKeySign
            // fails here and not later as a bad request.
            ASSERT_TRUE(kotest::VerifiesData(kotest::ReadPub(cnt, 2),
                                             kind.sm2 ? EVP_sm3() : EVP_sha256(), reqInfo, sig));
            const std::string p10 = Run(
                "koConstructP10",
                {{"CertReqInfo", Base64(reqInfo)}, {"Signature", Base64(sig)}, {"HashAlg", hash}});
            ASSERT_EQ(p10.substr(0, 11), "00000000---");
            std::string subject;
            ASSERT_TRUE(RequestVerifies(FromBase64(p10.substr(11)), &subject)) << p10;
            EXPECT_EQ(subject, dn);
            const std::string issued = Run("koIssueCert", {{"P10", p10.substr(11)}});
            ASSERT_EQ(issued.substr(0, 11), "00000000---");
            const std::vector<std::string> four = Split(issued.substr(11), "||");
            ASSERT_EQ(four.size(), 4u);
            Cert signCert = ParseCert(FromBase64(four[0])),
                 encCert = ParseCert(FromBase64(four[3]));
            ASSERT_TRUE(signCert && encCert);
            EXPECT_EQ(NameText(X509_get_issuer_name(signCert.get())), kIssuer);
            EXPECT_EQ(NameText(X509_get_issuer_name(encCert.get())), kIssuer);
            EXPECT_EQ(Base64(CertPublicDer(signCert.get())), pubs[0]);
            // A spoilt envelope is refused by the key, and nothing is written.
            Bytes spoilt = FromBase64(four[1]);
            // In an SM2 envelope of 112 bytes this is byte 56, inside the y coordinate; under RSA
            // it is the middle of the block. The length stays right and only the content is wrong.
            spoilt[spoilt.size() / 2] ^= 0x5A;
            EXPECT_NE(Run("koKeyImportCert", {{"SignCert", four[0]},
                                              {"EncSymmKey", Base64(spoilt)},
                                              {"EncPriKey", four[2]},
                                              {"EncCert", four[3]}}),
                      "00000000---");
            // The container is new and had no certificate, so finding both sides empty means that
            // the failed import wrote neither.
            EXPECT_TRUE(ReadCert(cnt, 2).empty());
            EXPECT_TRUE(ReadCert(cnt, 1).empty());
            // The untouched envelope goes into the same container right after the refusal, so a
            // failed import must leave that container usable.
            const std::string imported = Run("koKeyImportCert", {{"SignCert", four[0]},
                                                                 {"EncSymmKey", four[1]},
                                                                 {"EncPriKey", four[2]},
                                                                 {"EncCert", four[3]}});
            ASSERT_EQ(imported, "00000000---");
            EXPECT_EQ(ReadCert(cnt, 2), FromBase64(four[0]));
            EXPECT_EQ(ReadCert(cnt, 1), FromBase64(four[3]));
            // The encryption key in the container is the certificate's.
            Pkey encKey(kotest::PublicKey(kotest::ReadPub(cnt, 1)), EVP_PKEY_free);
            EXPECT_EQ(PublicDer(encKey.get()), CertPublicDer(encCert.get()));
            // Signing with the new certificate's key verifies under it.
            const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x2A};
            // This time CertDn is given, so the key is chosen through the imported certificate,
            // where the earlier call without it took the pair just generated.
            const std::string signedData =
                Run("koKeySign", {{"CertDn", dn}, {"HashAlg", hash}, {"InputMsg", Base64(data)}});
            ASSERT_EQ(signedData.substr(0, 11), "00000000---") << signedData;
            const Bytes signature = FromBase64(signedData.substr(11));
            EXPECT_TRUE(kotest::VerifiesData(X509_get0_pubkey(signCert.get()),
                                             kind.sm2 ? EVP_sm3() : EVP_sha256(), data, signature));
            // The imported pair deciphers what OpenSSL enciphered to its certificate.
            const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            // The key stays owned by encCert and is not freed here.
            EVP_PKEY *encPub = X509_get0_pubkey(encCert.get());
            const Bytes cipher = kind.sm2 ? kotest::Sm2Encrypt(encPub, secret)
                                          : kotest::RsaPkcs1Encrypt(encPub, secret);
            // spec 1 uses the imported private key inside the container. The public half was
            // compared above; this shows that the private half arrived intact too.
            EXPECT_EQ(TokenDecrypt(cnt, 1, cipher), secret);
        }
    }
}

} // namespace
} // namespace bridgetest
