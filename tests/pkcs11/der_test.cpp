// The module's DER reader and writer and the pieces built on them: length
// forms, unsigned INTEGERs, the SM2 signature forms, PKCS#8 RSA and DSA keys
// (read back by OpenSSL), and the RSA hash selection from DigestInfos.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto/mech_rsa.h"
#include "ko/runtime.h"
#include "misc/p11_der.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one of the module's wrap functions in encode mode and moves its heap buffer into a vector.
// The caller of a wrap function owns that buffer, hence the free. When the wrap fails the result
// is empty; a test that wants the code passes rv.
Bytes Wrap(CK_RV (*wrap)(u32, u8 **, u64 *, const u8 *, u64), const Bytes &content,
           CK_RV *rv = nullptr)
{
    u8 *out = nullptr;
    u64 n = 0;
    const CK_RV r = wrap(P11_DER_ENCODE, &out, &n, content.data(), content.size());
    if (rv)
        *rv = r;
    Bytes b(out, out + (r == CKR_OK ? n : 0));
    free(out);
    return b;
}

// The min clamps the count, so a result shorter than the expected header compares unequal instead
// of being read past its end.
Bytes Head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

TEST(Der, LengthForms)
{
    // The sizes sit on both sides of the switches between length forms: 127 is the last that fits
    // the single byte, 128 needs 81 80, 255 still fits one length byte, 256 needs 82 01 00 and
    // 65536 needs 83 01 00 00.
    struct Case {
        size_t content;
        Bytes head;
    } cases[] = {{127, {0x30, 0x7F}},
                 {128, {0x30, 0x81, 0x80}},
                 {255, {0x30, 0x81, 0xFF}},
                 {256, {0x30, 0x82, 0x01, 0x00}},
                 {65536, {0x30, 0x83, 0x01, 0x00, 0x00}}};
    for (const Case &c : cases) {
        const Bytes der = Wrap(derWrapSequence, Bytes(c.content, 0xAB));
        EXPECT_EQ(Head(der, c.head.size()), c.head) << c.content;
        EXPECT_EQ(der.size(), c.head.size() + c.content);
        u64 n = 0;
        // The length-only mode works without content or an output buffer, and must agree with the
        // real encoding: for 128 bytes of content that is 3 + 128 = 131.
        EXPECT_EQ(derWrapSequence(P11_DER_LENGTH_ONLY, nullptr, &n, nullptr, c.content), CKR_OK);
        EXPECT_EQ(n, der.size());
        const u8 *content = nullptr;
        u64 len = 0, total = 0;
        ASSERT_EQ(derParseSequence(der.data(), der.size(), &content, &len, &total), CKR_OK);
        EXPECT_EQ(len, c.content);
        EXPECT_EQ(total, der.size());
        // One byte short of the element: refused, nothing read past it.
        EXPECT_EQ(derParseSequence(der.data(), der.size() - 1, &content, &len, &total),
                  CKR_FUNCTION_FAILED);
    }
    // 16777216 is 2^24, the first length that needs four length bytes, one more than the writer
    // gives. Asking for the length alone avoids having to allocate such a content.
    u64 n = 0;
    EXPECT_EQ(derWrapSequence(P11_DER_LENGTH_ONLY, nullptr, &n, nullptr, 16777216),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(derWrapSequence(P11_DER_ENCODE, nullptr, &n, nullptr, 0), CKR_ARGUMENTS_BAD);
    // The reader takes a non-minimal long form, not 0x80 or four length bytes.
    const Bytes nonMinimal{0x02, 0x81, 0x05, 1, 2, 3, 4, 5};
    const u8 *content = nullptr;
    u64 len = 0;
    EXPECT_EQ(derParseInteger(nonMinimal.data(), nonMinimal.size(), &content, &len, nullptr),
              CKR_OK);
    // The length comes from the 0x05 after 0x81, so the content is the five bytes that follow the
    // three header bytes.
    EXPECT_EQ(len, 5u);
    // In order: four length bytes, the indefinite form, a tag that is not INTEGER, a tag with no
    // length, an INTEGER with no content, and no input at all.
    for (const Bytes &bad : {Bytes{0x02, 0x84, 0, 0, 0, 1, 1}, Bytes{0x02, 0x80, 1, 0, 0},
                             Bytes{0x04, 0x01, 0x00}, Bytes{0x02}, Bytes{0x02, 0x00}, Bytes{}}) {
        EXPECT_EQ(derParseInteger(bad.data(), bad.size(), &content, &len, nullptr),
                  CKR_FUNCTION_FAILED);
    }
}

TEST(Der, UnsignedIntegers)
{
    // A DER INTEGER is signed, so a first byte of 0x80 needs a zero before it and the content
    // grows to 33 bytes (0x21). With 0x7F in front the top bit is clear and the content stays at
    // 32 bytes (0x20).
    Bytes v(32, 0x11);
    v[0] = 0x80;
    u8 *out = nullptr;
    u64 n = 0;
    ASSERT_EQ(derEncodeUnsignedInteger(P11_DER_ENCODE, &out, &n, v.data(), v.size()), CKR_OK);
    Bytes der(out, out + n);
    free(out);
    EXPECT_EQ(Head(der, 3), (Bytes{0x02, 0x21, 0x00}));
    EXPECT_EQ(Bytes(der.begin() + 3, der.end()), v);
    v[0] = 0x7F;
    ASSERT_EQ(derEncodeUnsignedInteger(P11_DER_ENCODE, &out, &n, v.data(), v.size()), CKR_OK);
    der.assign(out, out + n);
    free(out);
    EXPECT_EQ(Head(der, 2), (Bytes{0x02, 0x20}));
    ASSERT_EQ(derEncodeUnsignedInteger(P11_DER_LENGTH_ONLY, nullptr, &n, v.data(), 32), CKR_OK);
    // The length query leaves room for a sign byte, 2 + 33 = 35, although this value starts with
    // 0x7F and its header above announces only 32 content bytes. Callers must take the length the
    // encoding returns, not the queried one.
    EXPECT_EQ(n, 35u);
}

/* r || s of two 32-byte halves with the given leading bytes. */
Bytes RawSig(uint8_t r0, uint8_t r1, uint8_t s0)
{
    // The filler 0x5A is non-zero and has its top bit clear, so the three given bytes alone decide
    // how long the two INTEGERs become.
    Bytes raw(64, 0x5A);
    raw[0] = r0;
    raw[1] = r1;
    raw[32] = s0;
    return raw;
}

TEST(Der, Sm2SignaturesBothWays)
{
    // Two plain halves take 2 + 2 * (2 + 32) = 70 bytes. A half with its top bit set adds a sign
    // byte, giving 71 or 72. A leading zero byte is dropped, giving 69, unless the next byte has
    // its top bit set (0x84) and needs a zero again, which makes 70.
    struct Case {
        Bytes raw;
        size_t derLen;
    } cases[] = {{RawSig(0x12, 0x34, 0x12), 70},
                 {RawSig(0x92, 0x34, 0x12), 71},
                 {RawSig(0x92, 0x34, 0x92), 72},
                 {RawSig(0x00, 0x34, 0x12), 69},  // r below 2^248: one byte shorter
                 {RawSig(0x00, 0x84, 0x12), 70}}; // and a sign byte again
    for (const Case &c : cases) {
        CK_ULONG n = 0;
        ASSERT_EQ(sm2RawSigToDer(c.raw.data(), 64, nullptr, &n), CKR_OK);
        Bytes der(n);
        // The 71 and 72 byte forms are tried with a buffer exactly one byte short, the others with
        // a length of zero.
        n = c.derLen - 1;
        if (c.derLen <= 70)
            n = 0; // any short buffer
        EXPECT_EQ(sm2RawSigToDer(c.raw.data(), 64, der.data(), &n), CKR_BUFFER_TOO_SMALL);
        // The refused call may have changed n, so the full size is set again. The resize after the
        // call then cuts the buffer to what was written, as the queried size can be larger than
        // the encoding.
        n = der.size();
        ASSERT_EQ(sm2RawSigToDer(c.raw.data(), 64, der.data(), &n), CKR_OK);
        der.resize(n);
        EXPECT_EQ(der.size(), c.derLen);
        // OpenSSL reads it as a strict DER ECDSA-Sig-Value.
        const uint8_t *p = der.data();
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
        ASSERT_NE(sig, nullptr);
        uint8_t r[32], s[32];
        // The padded form puts back the leading zeros that DER dropped, so r and s can be compared
        // with the 32-byte halves of the input.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), r, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), s, 32);
        ECDSA_SIG_free(sig);
        EXPECT_EQ(Bytes(r, r + 32), Head(c.raw, 32));
        EXPECT_EQ(Bytes(s, s + 32), Bytes(c.raw.begin() + 32, c.raw.end()));
        // And back to r || s for the token, halves at their places.
        u8 back[128];
        u64 backLen = 0;
        ASSERT_EQ(sm2DerSigToRaw(der.data(), der.size(), back, sizeof back, &backLen), CKR_OK);
        EXPECT_EQ(Bytes(back, back + backLen), c.raw);
    }
}

TEST(Der, MalformedSm2SignaturesAreRefused)
{
    // Both halves start with 0x92, so the layout is fixed and the edits below hit known places:
    // SEQUENCE header at 0, header of r at 2, its 33 bytes from 4, tag of s at 37.
    Bytes der(72);
    CK_ULONG n = der.size();
    ASSERT_EQ(sm2RawSigToDer(RawSig(0x92, 1, 0x92).data(), 64, der.data(), &n), CKR_OK);
    der.resize(n);
    u8 raw[128];
    u64 rawLen = 0;
    Bytes notSeq = der;
    notSeq[0] = 0x31;
    EXPECT_EQ(sm2DerSigToRaw(notSeq.data(), notSeq.size(), raw, 128, &rawLen), CKR_FUNCTION_FAILED);
    Bytes cut(der.begin(), der.end() - 1); // the SEQUENCE runs past the signature
    EXPECT_EQ(sm2DerSigToRaw(cut.data(), cut.size(), raw, 128, &rawLen), CKR_DATA_INVALID);
    Bytes longR = der;
    // Byte 3 is the length of r. It goes from 33 to 127, past the end of the 72-byte signature.
    longR[3] = 0x7F; // r claims more than the SEQUENCE holds
    EXPECT_EQ(sm2DerSigToRaw(longR.data(), longR.size(), raw, 128, &rawLen), CKR_DATA_INVALID);
    Bytes sTag = der;
    // 2 + 2 + 33 = 37 skips the SEQUENCE header, the header of r and its content. The lengths
    // still add up, so the wrong tag is the one fault.
    sTag[2 + 2 + 33] = 0x04;
    EXPECT_EQ(sm2DerSigToRaw(sTag.data(), sTag.size(), raw, 128, &rawLen), CKR_FUNCTION_FAILED);
    // Halves larger than the token takes.
    Bytes big(200, 0x11);
    u8 *seq = nullptr;
    u64 seqLen = 0;
    Bytes ints;
    // Two INTEGERs of 80 bytes make a well-formed SEQUENCE with 2 * 82 = 164 content bytes. The
    // refusal is therefore about size, as two halves of 80 cannot fit the 128-byte output, and has
    // its own return code.
    for (int i = 0; i < 2; ++i) {
        u8 *one = nullptr;
        u64 oneLen = 0;
        ASSERT_EQ(derWrapInteger(P11_DER_ENCODE, &one, &oneLen, big.data(), 80), CKR_OK);
        ints.insert(ints.end(), one, one + oneLen);
        free(one);
    }
    ASSERT_EQ(derWrapSequence(P11_DER_ENCODE, &seq, &seqLen, ints.data(), ints.size()), CKR_OK);
    EXPECT_EQ(sm2DerSigToRaw(seq, seqLen, raw, 128, &rawLen), CKR_BUFFER_TOO_SMALL);
    free(seq);
    EXPECT_EQ(sm2DerSigToRaw(nullptr, 0, raw, 128, &rawLen), CKR_FUNCTION_FAILED);
}

// Gives the shortest big-endian form, without leading zeros; the comparison with the parsed
// attributes below depends on that.
Bytes Num(const BIGNUM *bn)
{
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    return b;
}

TEST(Der, RsaPrivateKeyInfoRoundTripsThroughOpenSsl)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024);
    ASSERT_NE(key, nullptr);
    // The names follow the order of the fields in a PKCS#1 RSAPrivateKey, and the attribute types
    // further down follow the same order, so one index means the same number in all the arrays.
    const char *names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The entries of numbers point into these vectors and own nothing, so the vectors must stay
    // unchanged until the key is built.
    Bytes values[8];
    P11DerNumber numbers[8];
    for (int i = 0; i < 8; ++i) {
        BIGNUM *bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, names[i], &bn), 1);
        values[i] = Num(bn);
        BN_free(bn);
        numbers[i] = {values[i].data(), values[i].size()};
    }
    u8 *info = nullptr;
    u64 infoLen = 0;
    ASSERT_EQ(derBuildRsaPrivateKeyInfo(P11_DER_ENCODE, &info, &infoLen, numbers), CKR_OK);
    // OpenSSL reads the PKCS#8 form as the same key.
    const uint8_t *p = info;
    EVP_PKEY *back = d2i_AutoPrivateKey(nullptr, &p, (long)infoLen);
    ASSERT_NE(back, nullptr);
    // EVP_PKEY_eq compares the public parts. The private numbers are compared one by one through
    // the module's own reader below.
    EXPECT_EQ(EVP_PKEY_eq(key, back), 1);
    EVP_PKEY_free(back);
    // And the module's reader gives the eight components.
    P11DerKeyAttrs attrs{};
    ASSERT_EQ(derParseRsaPrivateKeyInfo(info, infoLen, &attrs), CKR_OK);
    ASSERT_EQ(attrs.count, 8u);
    const u64 types[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                          CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    for (int i = 0; i < 8; ++i) {
        AttrRecord *r = attrs.records[i];
        EXPECT_EQ(r->type, types[i]);
        Bytes v((u8 *)r->pValue, (u8 *)r->pValue + r->valueLen);
        // An INTEGER may carry a zero sign byte that the values from OpenSSL lack. It is stripped
        // before comparing, but one byte is kept so that the loop cannot empty the vector.
        while (v.size() > 1 && v[0] == 0)
            v.erase(v.begin());
        EXPECT_EQ(v, values[i]) << i;
    }
    derFreeKeyAttrs(&attrs);
    // Every cut of the key is refused without reading past it.
    for (u64 n = 0; n < infoLen; n += 7) {
        // Tries the lengths 0, 7, 14 and so on below the full one. A refused parse must report no
        // records, since the loop frees none.
        P11DerKeyAttrs partial{};
        EXPECT_NE(derParseRsaPrivateKeyInfo(info, n, &partial), CKR_OK) << n;
        EXPECT_EQ(partial.count, 0u);
    }
    // An id-dsa key is not an RSA key.
    const P11DerNumber one{values[1].data(), values[1].size()};
    u8 *dsa = nullptr;
    u64 dsaLen = 0;
    // The public exponent serves for all four DSA numbers. Building and parsing are expected to
    // look at the form alone, so the numbers need not make a working key.
    ASSERT_EQ(derBuildDsaPrivateKeyInfo(P11_DER_ENCODE, &dsa, &dsaLen, one, one, one, one), CKR_OK);
    P11DerKeyAttrs none{};
    EXPECT_EQ(derParseRsaPrivateKeyInfo(dsa, dsaLen, &none), CKR_FUNCTION_FAILED);
    P11DerKeyAttrs dsaAttrs{};
    ASSERT_EQ(derParseDsaPrivateKeyInfo(dsa, dsaLen, &dsaAttrs), CKR_OK);
    EXPECT_EQ(dsaAttrs.count, 4u);
    derFreeKeyAttrs(&dsaAttrs);
    EXPECT_EQ(derParseDsaPrivateKeyInfo(info, infoLen, &none), CKR_FUNCTION_FAILED);
    free(dsa);
    KoMemSafeClear(info, (u32)infoLen);
    free(info);
    EVP_PKEY_free(key);
}

TEST(RsaHashSelection, DigestInfosAndBlocks)
{
    // Pairs OpenSSL's digest with the mechanism the module must recognise from the DigestInfo that
    // OpenSSL encodes for it.
    struct Case {
        const EVP_MD *(*md)();
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {{EVP_md5, CKM_MD5},
                 {EVP_sha1, CKM_SHA_1},
                 {EVP_sha256, CKM_SHA256},
                 {EVP_sha384, CKM_SHA384},
                 {EVP_sha512, CKM_SHA512}};
    for (const Case &c : cases) {
        // OpenSSL's DigestInfo of a digest.
        Bytes digest(EVP_MD_get_size(c.md()), 0x42);
        X509_SIG *sig = X509_SIG_new();
        X509_ALGOR *alg = nullptr;
        ASN1_OCTET_STRING *value = nullptr;
        X509_SIG_getm(sig, &alg, &value);
        X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(c.md())), V_ASN1_NULL, nullptr);
        ASN1_OCTET_STRING_set(value, digest.data(), (int)digest.size());
        uint8_t *p = nullptr;
        // With p null, i2d allocates the output itself, so it is released with OPENSSL_free after
        // the copy.
        const int n = i2d_X509_SIG(sig, &p);
        const Bytes info(p, p + n);
        OPENSSL_free(p);
        X509_SIG_free(sig);
        CK_MECHANISM_TYPE found = 0;
        // 64 bytes hold the longest digest of the table, SHA-512.
        u8 got[64];
        u64 gotLen = 0;
        ASSERT_TRUE(rsaParseDigestInfo(info.data(), info.size(), &found, got, &gotLen));
        EXPECT_EQ(found, c.mechanism);
        EXPECT_EQ(Bytes(got, got + gotLen), digest);
        // Inside a PKCS#1 type 1 block of 256 bytes.
        Bytes block(256, 0xFF);
        // The block is 00 01, a run of FF, 00 and the DigestInfo at its end. For SHA-256 the
        // DigestInfo has 19 + 32 = 51 bytes, so it starts at 205 and the zero separator is at 204.
        block[0] = 0;
        block[1] = 1;
        block[256 - info.size() - 1] = 0;
        memcpy(block.data() + 256 - info.size(), info.data(), info.size());
        ASSERT_TRUE(rsaParseDigestInfo(block.data(), block.size(), &found, got, &gotLen));
        EXPECT_EQ(found, c.mechanism);
        // One byte more or less: no row.
        Bytes longer = info;
        longer.push_back(0);
        EXPECT_FALSE(rsaParseDigestInfo(longer.data(), longer.size(), &found, got, &gotLen));
        // found still held the mechanism of the previous call; a failed parse must overwrite it so
        // that no stale match is used.
        EXPECT_EQ(found, 0xFFFFFFFFu);
    }
    // 20 bytes is the length of a SHA-1 digest, but a bare value without the DigestInfo around it
    // must not be matched by length.
    const Bytes raw(20, 0x33);
    CK_MECHANISM_TYPE found = 0;
    u8 got[64];
    u64 gotLen = 0;
    EXPECT_FALSE(rsaParseDigestInfo(raw.data(), raw.size(), &found, got, &gotLen));
}

TEST(RsaHashSelection, Type2Padding)
{
    // The separator at index 100 ends the padding, so the data is what follows it: 128 - 101 = 27
    // bytes.
    Bytes block(128, 0x77);
    block[0] = 0;
    block[1] = 2;
    block[100] = 0;
    const u8 *data = nullptr;
    u64 n = 0;
    ASSERT_EQ(rsaRemoveType2(block.data(), block.size(), &data, &n), CKR_OK);
    EXPECT_EQ(n, 27u);
    // Type 1 is the signature padding; removing encryption padding must not accept it, even with a
    // separator in place.
    Bytes one = block;
    one[1] = 1;
    EXPECT_EQ(rsaRemoveType2(one.data(), one.size(), &data, &n), CKR_DATA_INVALID);
    Bytes noSep(128, 0x77);
    noSep[0] = 0;
    noSep[1] = 2;
    EXPECT_EQ(rsaRemoveType2(noSep.data(), noSep.size(), &data, &n), CKR_DATA_INVALID);
    noSep[127] = 0; // a separator in the last byte leaves nothing
    EXPECT_EQ(rsaRemoveType2(noSep.data(), noSep.size(), &data, &n), CKR_DATA_INVALID);
}

} // namespace
