// DER forms of the key record against libcrypto: RSA, P-256 and SM2 keys
// written here equal OpenSSL's DER, and OpenSSL's DER reads to the same
// values.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string.h>

#include "asym_test_util.h"
#include "ko/der.h"

namespace {

using asym_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

// Passes a null pointer so that i2d_PUBKEY allocates the buffer itself, which is why it must go
// back through OPENSSL_free. On failure the length is zero or negative and the copy becomes an
// empty range, so a caller's comparison fails instead of reading bad memory.
Bytes I2dPubkey(EVP_PKEY *pkey)
{
    u8 *der = nullptr;
    const int len = i2d_PUBKEY(pkey, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Same allocate, copy and free pattern for encoders that share the i2d signature. i2d_PrivateKey
// and i2d_PublicKey give the key's own structure, without the algorithm header that i2d_PUBKEY
// puts around it.
Bytes I2d(int (*fn)(const EVP_PKEY *, unsigned char **), EVP_PKEY *pkey)
{
    u8 *der = nullptr;
    const int len = fn(pkey, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Flattens in two passes: a null buffer asks for the size, then the second call writes into a
// buffer of that size. The node stays the caller's to free.
Bytes Flat(const BlkBerNodeTag *node)
{
    u32 len = 0;
    EXPECT_EQ(KoBerTreeFlat(node, nullptr, &len), KO_R_OK);
    Bytes out(len);
    EXPECT_EQ(KoBerTreeFlat(node, out.data(), &len), KO_R_OK);
    return out;
}

// SubjectPublicKeyInfo built the way the certificate code builds it.
Bytes BuildSpki(const BlkAsymKeyTag &key)
{
    BlkBerNodeTag *alg = nullptr, *pub = nullptr;
    // The algorithm header comes from the id alone, the key node from the whole record.
    EXPECT_EQ(KoDerTreeNewSignOid(key.m_u4AlgId, 0, &alg), KO_R_OK);
    EXPECT_EQ(KoDerTreeNewPubKey(&key, &pub), KO_R_OK);
    // For RSA the key node is the bare RSAPublicKey structure, so it has to be flattened and put
    // inside a BIT STRING. A curve key's node goes into the parent as it is.
    if (key.m_u4AlgId == KO_ASYM_RSA) {
        const Bytes rsa = Flat(pub);
        // The flat copy in rsa is taken before this free, and pub is then reused for the wrapping
        // node.
        KoDerTreeFree(&pub);
        EXPECT_EQ(KoDerTreeNewBitString(rsa.data(), (u32)rsa.size(), &pub), KO_R_OK);
    }
    // The key node is passed before the algorithm node, yet the algorithm comes first in the DER.
    // After the call alg is the root of the whole tree, so it is the one flattened and freed.
    EXPECT_EQ(KoDerTreeNewParent2(KO_BER_SEQUENCE, &pub, &alg), KO_R_OK);
    Bytes out = Flat(alg);
    KoDerTreeFree(&alg);
    return out;
}

// Size query, then the real encoding. The buffer is cut to the length the second call reports, so
// a first answer that is merely an upper bound would still give the exact bytes.
Bytes EncodePub(const BlkAsymKeyTag &key)
{
    u32 len = 0;
    EXPECT_EQ(KoDerEncodePubKey(&key, nullptr, &len), KO_R_OK);
    Bytes out(len);
    EXPECT_EQ(KoDerEncodePubKey(&key, out.data(), &len), KO_R_OK);
    out.resize(len);
    return out;
}

// Works like EncodePub on the private form. It suits RSA and SM2 records; for a P-256 id the size
// query itself is refused, as the tests below check.
Bytes EncodePri(const BlkAsymKeyTag &key)
{
    u32 len = 0;
    EXPECT_EQ(KoDerEncodePriKey(&key, nullptr, &len), KO_R_OK);
    Bytes out(len);
    EXPECT_EQ(KoDerEncodePriKey(&key, out.data(), &len), KO_R_OK);
    out.resize(len);
    return out;
}

class DerRsaKeys : public ::testing::TestWithParam<int> {};

TEST_P(DerRsaKeys, MatchOpenssl)
{
    EVP_PKEY *pkey = asym_test::GenOpenSslRsa(GetParam());
    ASSERT_NE(pkey, nullptr);
    const BlkAsymKeyTag key = asym_test::RsaRecordFromPkey(pkey);

    // RSAPrivateKey and RSAPublicKey of PKCS#1, and the SubjectPublicKeyInfo.
    const Bytes priv = I2d(i2d_PrivateKey, pkey);
    const Bytes pub = I2d(i2d_PublicKey, pkey);
    EXPECT_EQ(ToHex(EncodePri(key)), ToHex(priv));
    EXPECT_EQ(ToHex(EncodePub(key)), ToHex(pub));
    const Bytes spki = I2dPubkey(pkey);
    EXPECT_EQ(ToHex(BuildSpki(key)), ToHex(spki));

    // OpenSSL's DER reads back to the same record.
    static BlkAsymKeyTag back;
    // The record is static and so survives from one key size to the next; clearing it keeps values
    // of an earlier run out of the comparisons.
    memset(&back, 0, sizeof back);
    ASSERT_EQ(KoDerDecodePriKey(priv.data(), (u32)priv.size(), &back), KO_R_OK);
    EXPECT_EQ(back.m_u4AlgId, KO_ASYM_RSA);
    EXPECT_EQ(back.m_u4ModLen, key.m_u4ModLen);
    // The exponent 65537 is 01 00 01, held in three bytes from the start of the field.
    EXPECT_EQ(back.m_u4ELen, 3u);
    EXPECT_EQ(ToHex(back.m_u1E, 3), "010001");
    // The primes and CRT values take half the modulus length: a 2048-bit key has L = 256 and H =
    // 128. Comparing full widths also checks that a value with leading zero bytes is padded alike
    // in both records.
    const u32 L = key.m_u4ModLen, H = L / 2;
    EXPECT_EQ(memcmp(back.m_u1N, key.m_u1N, L), 0);
    EXPECT_EQ(memcmp(back.m_u1D, key.m_u1D, L), 0);
    EXPECT_EQ(memcmp(back.m_u1P, key.m_u1P, H), 0);
    EXPECT_EQ(memcmp(back.m_u1Q, key.m_u1Q, H), 0);
    EXPECT_EQ(memcmp(back.m_u1Dp, key.m_u1Dp, H), 0);
    EXPECT_EQ(memcmp(back.m_u1Dq, key.m_u1Dq, H), 0);
    EXPECT_EQ(memcmp(back.m_u1QInv, key.m_u1QInv, H), 0);

    ASSERT_EQ(KoDerDecodePubKey(pub.data(), (u32)pub.size(), &back), KO_R_OK);
    EXPECT_EQ(back.m_u4ModLen, L);
    EXPECT_EQ(memcmp(back.m_u1N, key.m_u1N, L), 0);
    // The SubjectPublicKeyInfo is read twice, once straight from its bytes and once from a tree
    // parsed beforehand; both must give the same modulus.
    ASSERT_EQ(KoDerGetPubKeyViaSequence(spki.data(), (u32)spki.size(), &back), KO_R_OK);
    EXPECT_EQ(back.m_u4AlgId, KO_ASYM_RSA);
    EXPECT_EQ(memcmp(back.m_u1N, key.m_u1N, L), 0);
    BlkBerNodeTag *tree = nullptr;
    ASSERT_EQ(KoBerTreeDeflat(spki.data(), (u32)spki.size(), &tree), KO_R_OK);
    ASSERT_EQ(KoDerTreeGetPublicKey(tree, &back), KO_R_OK);
    EXPECT_EQ(memcmp(back.m_u1N, key.m_u1N, L), 0);
    KoDerTreeFree(&tree);
    EVP_PKEY_free(pkey);
}

// The sizes reach different DER length forms. With its leading 00 the modulus has 129, 257 or 513
// content bytes, written as 81 81, 82 01 01 and 82 02 01.
INSTANTIATE_TEST_SUITE_P(Sizes, DerRsaKeys, ::testing::Values(1024, 2048, 4096));

// Pairs libcrypto's group name with the library's id for the same curve; the two must agree or the
// algorithm headers differ.
struct EcCase {
    const char *group;
    u32 alg;
};

// X || Y of a curve record (SM2 keeps them apart from the other curves).
std::string Point(const BlkAsymKeyTag &k)
{
    // SM2 coordinates are read at a fixed 32 bytes, the others at m_u4ModLen, so a wrongly decoded
    // length also shows up as a different string.
    if (k.m_u4AlgId == KO_ASYM_SM2)
        return ToHex(k.m_u1Sm2X, 32) + ToHex(k.m_u1Sm2Y, 32);
    return ToHex(k.m_u1EccX, k.m_u4ModLen) + ToHex(k.m_u1EccY, k.m_u4ModLen);
}

class DerEcKeys : public ::testing::TestWithParam<EcCase> {};

TEST_P(DerEcKeys, MatchOpenssl)
{
    const EcCase c = GetParam();
    Bytes d, XY;
    EVP_PKEY *pkey = asym_test::GenOpenSslEc(c.group, 32, &d, &XY);
    ASSERT_NE(pkey, nullptr);
    static BlkAsymKeyTag key;
    // The two curves fill different fields of this static record, so leftovers of the previous
    // case have to go first.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = c.alg;
    key.m_u4ModLen = 32;
    if (c.alg != KO_ASYM_SM2) {
        memcpy(key.m_u1EccX, XY.data(), 32);
        memcpy(key.m_u1EccY, XY.data() + 32, 32);
    } else {
        memcpy(key.m_u1Sm2X, XY.data(), 32);
        memcpy(key.m_u1Sm2Y, XY.data() + 32, 32);
        // The private value is set for SM2 alone, because that is the curve whose private form is
        // encoded below.
        memcpy(key.m_u1Sm2D, d.data(), 32);
    }

    // SubjectPublicKeyInfo equals i2d_PUBKEY; the public form is its point.
    const Bytes spki = I2dPubkey(pkey);
    EXPECT_EQ(ToHex(BuildSpki(key)), ToHex(spki));
    const Bytes point = EncodePub(key);
    // 65 bytes are the 04 marker plus two 32-byte coordinates. In the SubjectPublicKeyInfo the
    // point is the tail of the BIT STRING, hence the comparison with the last 65 bytes.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(ToHex(point), ToHex(Bytes(spki.end() - 65, spki.end())));

    static BlkAsymKeyTag back;
    // Here the curve has to be recognised from the algorithm header, since no id is passed in.
    ASSERT_EQ(KoDerGetPubKeyViaSequence(spki.data(), (u32)spki.size(), &back), KO_R_OK);
    EXPECT_EQ(back.m_u4AlgId, c.alg);
    EXPECT_EQ(back.m_u4ModLen, 32u);
    EXPECT_EQ(Point(back), ToHex(XY));
    BlkBerNodeTag *tree = nullptr;
    ASSERT_EQ(KoBerTreeDeflat(spki.data(), (u32)spki.size(), &tree), KO_R_OK);
    ASSERT_EQ(KoDerTreeGetPublicKey(tree, &back), KO_R_OK);
    EXPECT_EQ(back.m_u4AlgId, c.alg);
    EXPECT_EQ(Point(back), ToHex(XY));
    KoDerTreeFree(&tree);
    // A bare point does not say which curve it belongs to, so this call takes the id from the
    // caller.
    ASSERT_EQ(KoDerDecodePubKeyEx(point.data(), 65, c.alg, &back), KO_R_OK);
    EXPECT_EQ(Point(back), ToHex(XY));

    if (c.alg == KO_ASYM_SM2) {
        // The private form is the bare INTEGER d.
        BIGNUM *bn = BN_bin2bn(d.data(), 32, nullptr);
        // DER integers are signed and minimal: a d with its top bit set gains a leading 00 and has
        // 33 content bytes, while leading zero bytes are dropped. The library has to follow the
        // same rule to match.
        ASN1_INTEGER *ai = BN_to_ASN1_INTEGER(bn, nullptr);
        u8 *der = nullptr;
        const int len = i2d_ASN1_INTEGER(ai, &der);
        EXPECT_EQ(ToHex(EncodePri(key)), ToHex(der, (size_t)len));
        // back still holds the public key read above; after clearing, the SM2 id can only come
        // from decoding the INTEGER.
        memset(&back, 0, sizeof back);
        ASSERT_EQ(KoDerDecodePriKey(der, (u32)len, &back), KO_R_OK);
        EXPECT_EQ(back.m_u4AlgId, KO_ASYM_SM2);
        EXPECT_EQ(ToHex(back.m_u1Sm2D, 32), ToHex(d));
        OPENSSL_free(der);
        ASN1_INTEGER_free(ai);
        BN_free(bn);
    } else {
        u32 len = 0;
        EXPECT_EQ(KoDerEncodePriKey(&key, nullptr, &len), KO_R_INVALID_ARG);
    }
    EVP_PKEY_free(pkey);
}

INSTANTIATE_TEST_SUITE_P(Curves, DerEcKeys,
                         ::testing::Values(EcCase{"SM2", KO_ASYM_SM2},
                                           EcCase{"prime256v1", KO_ASYM_SECP256R1}));

TEST(DerKeys, WorkedEdges)
{
    static BlkAsymKeyTag key;
    Bytes point(65, 0x11);
    point[0] = 0x04;
    // With no id given, a 65-byte input that starts with 04 is taken as an SM2 point.
    ASSERT_EQ(KoDerDecodePubKey(point.data(), 65, &key), KO_R_OK);
    EXPECT_EQ(key.m_u4AlgId, KO_ASYM_SM2);
    EXPECT_EQ(key.m_u4ModLen, 32u);
    // 30 is the SEQUENCE tag, and the next byte 11 then reads as a length of 17, which leads to no
    // RSA key.
    point[0] = 0x30;
    EXPECT_EQ(KoDerDecodePubKey(point.data(), 65, &key), KO_R_BAD_DATA);
    EXPECT_EQ(KoDerDecodePubKey(point.data(), 0, &key), KO_R_INVALID_ARG);

    // A 129-byte modulus INTEGER (leading 00) gives m_u4ModLen 128.
    Bytes rsa = FromHex("30818902818100");
    // The outer length 89 is 137: four bytes of INTEGER header and leading 00, 128 of modulus and
    // five of exponent. C5 has its top bit set, which is why the 00 is needed.
    rsa.insert(rsa.end(), 128, 0xC5);
    const Bytes e = FromHex("0203010001");
    rsa.insert(rsa.end(), e.begin(), e.end());
    ASSERT_EQ(KoDerDecodePubKey(rsa.data(), (u32)rsa.size(), &key), KO_R_OK);
    EXPECT_EQ(key.m_u4ModLen, 128u);
    EXPECT_EQ(key.m_u4ELen, 3u);
    // One byte short, the announced 137 bytes run past the end of the input.
    EXPECT_EQ(KoDerDecodePubKey(rsa.data(), (u32)rsa.size() - 1, &key), KO_R_BAD_DATA);

    Bytes p256(97, 0x22);
    p256[0] = 0x04;
    // The length must fit the curve: 97 is 1 + 2 * 48, right for P-384 and wrong for P-256, which
    // takes 65.
    EXPECT_EQ(KoDerDecodePubKeyEx(p256.data(), 97, KO_ASYM_SECP256R1, &key), KO_R_BAD_DATA);
    EXPECT_EQ(KoDerDecodePubKeyEx(p256.data(), 97, KO_ASYM_SECP384R1, &key), KO_R_OK);
    EXPECT_EQ(key.m_u4ModLen, 48u);
    EXPECT_EQ(KoDerDecodePubKeyEx(p256.data(), 65, KO_ASYM_SECP256R1, &key), KO_R_OK);
    EXPECT_EQ(KoDerDecodePubKeyEx(p256.data(), 65, 0x107, &key), KO_R_BAD_DATA);

    // SM2 d beginning with 00 12: an INTEGER of 31 content bytes.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = KO_ASYM_SM2;
    key.m_u4ModLen = 32;
    memset(key.m_u1Sm2D, 0x34, 32);
    key.m_u1Sm2D[0] = 0x00;
    key.m_u1Sm2D[1] = 0x12;
    // Dropping the leading 00 leaves 31 bytes, and 12 has its top bit clear, so no sign byte is
    // added: 02 1f plus 31 bytes makes 33.
    const Bytes d = EncodePri(key);
    EXPECT_EQ(ToHex(Bytes(d.begin(), d.begin() + 3)), "021f12");
    EXPECT_EQ(d.size(), 33u);
    key.m_u4AlgId = KO_ASYM_SECP256R1;
    u32 len = 0;
    EXPECT_EQ(KoDerEncodePriKey(&key, nullptr, &len), KO_R_INVALID_ARG);
    key.m_u4AlgId = 7;
    // For this id the public encoder reports success with length 0, so a caller has to look at the
    // length as well as the code.
    EXPECT_EQ(KoDerEncodePubKey(&key, nullptr, &len), KO_R_OK);
    EXPECT_EQ(len, 0u);

    // Private key components longer than their fields fail.
    const Bytes tooLongD = FromHex("3010020100020101020101020500FFFFFFFF");
    memset(&key, 0, sizeof key);
    // The input holds version 0, n = 1, e = 1 and a d of four value bytes behind a 00 sign byte,
    // much longer than the one-byte modulus.
    EXPECT_NE(KoDerDecodePriKey(tooLongD.data(), (u32)tooLongD.size(), &key), KO_R_OK);
    EXPECT_EQ(KoDerDecodePriKey(FromHex("0400").data(), 2, &key), KO_R_BAD_DATA);
}

TEST(DerKeys, SpkiWhoseAlgorithmDisagreesWithItsKey)
{
    // rsaEncryption, but the BIT STRING holds 04 || X || Y.
    Bytes spki = FromHex("3053300d06092a864886f70d01010105000342000411");
    // The BIT STRING's 66 content bytes are the 00 unused-bits byte, 04, 11 and these 63.
    spki.insert(spki.end(), 63, 0x33);
    static BlkAsymKeyTag key;
    BlkBerNodeTag *tree = nullptr;
    // The nesting and lengths are valid, so parsing succeeds and the mismatch appears when the key
    // is extracted.
    ASSERT_EQ(KoBerTreeDeflat(spki.data(), (u32)spki.size(), &tree), KO_R_OK);
    EXPECT_EQ(KoDerTreeGetPublicKey(tree, &key), KO_R_BAD_DATA);
    KoDerTreeFree(&tree);
    EXPECT_EQ(KoDerGetPubKeyViaSequence(spki.data(), (u32)spki.size(), &key), KO_R_BAD_DATA);
}

// The signature value of OpenSSL-signed certificates in the library's form.
TEST(DerKeys, CertificateSignatures)
{
    for (const char *group : {"prime256v1", "SM2"}) {
        Bytes d, XY;
        EVP_PKEY *pkey = asym_test::GenOpenSslEc(group, 32, &d, &XY);
        X509 *x = X509_new();
        X509_set_version(x, 2);
        X509_set_pubkey(x, pkey);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const u8 *)"sig", -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        // The signature covers the fields set above, so signing comes last. SM2 is paired with
        // SM3, P-256 with SHA-256.
        ASSERT_GT(X509_sign(x, pkey, std::string(group) == "SM2" ? EVP_sm3() : EVP_sha256()), 0);
        const ASN1_BIT_STRING *sig = nullptr;
        X509_get0_signature(&sig, nullptr, x);
        // sig points into the certificate, so its bytes are copied for the comparisons.
        const Bytes sigDer(sig->data, sig->data + sig->length);
        u8 *der = nullptr;
        const int len = i2d_X509(x, &der);
        BlkBerNodeTag *tree = nullptr;
        ASSERT_EQ(KoBerTreeDeflat(der, (u32)len, &tree), KO_R_OK);
        // A certificate is a SEQUENCE of the signed body, the algorithm and the signature value,
        // so the third child is the BIT STRING.
        const BlkBerNodeTag *bits = tree->m_pChild->m_pNext->m_pNext;
        const u32 alg = std::string(group) == "SM2" ? KO_ASYM_SM2 : KO_ASYM_SECP256R1;
        u8 rs[64];
        // Goes in as the buffer's capacity and comes back as the bytes written: r and s at 32
        // bytes each.
        u32 rsLen = sizeof rs;
        ASSERT_EQ(KoDerTreeGetSignature(bits, alg, rs, &rsLen), KO_R_OK) << group;
        ASSERT_EQ(rsLen, 64u);
        EXPECT_EQ(ToHex(rs, 64), ToHex(asym_test::DerToRs(sigDer, 32))) << group;
        // RSA form: the content as it stands.
        u8 raw[128];
        // 128 bytes are enough, as a DER signature with 32-byte values has at most 2 + 2 * (2 +
        // 33) = 72.
        u32 rawLen = sizeof raw;
        ASSERT_EQ(KoDerTreeGetSignature(bits, KO_ASYM_RSA, raw, &rawLen), KO_R_OK);
        EXPECT_EQ(ToHex(raw, rawLen), ToHex(sigDer));
        KoDerTreeFree(&tree);
        OPENSSL_free(der);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
}

} // namespace
