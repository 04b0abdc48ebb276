// The readers of the blobs applications hand the key functions: where the
// SM2 numbers sit for each BitLen, which RSA blobs are taken, an envelope's
// parts and the lengths that refuse it, and SM2 verification of OpenSSL's
// signatures through a public blob.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stddef.h>
#include <string.h>

#include <vector>

#include "ko/base.h"
#include "maps/skf_blob_readers.h"

namespace {

using Bytes = std::vector<u8>;

// The expected offset is 64 - BitLen / 8, the start of a number right-aligned in a 64-byte field:
// 384 bits take 48 bytes, so it starts at 16. The refused rows cover a length below 256, one that
// is not whole bytes, and ones past the field. 0xFFFFFFF8 is a multiple of 8, so only a range
// check can refuse it.
TEST(SkfBlobReaders, Sm2NumberOffsetFollowsBitLen)
{
    const struct {
        u32 bitLen;
        u32 rv, at;
    } rows[] = {
        {256, KO_R_OK, 32},
        {512, KO_R_OK, 0},
        {384, KO_R_OK, 16},
        {0, SAR_INVALIDPARAMERR, 0},
        {248, SAR_INVALIDPARAMERR, 0},
        {257, SAR_INVALIDPARAMERR, 0},
        {520, SAR_INVALIDPARAMERR, 0},
        {0xFFFFFFF8u, SAR_INVALIDPARAMERR, 0},
    };
    for (const auto &r : rows) {
        // No row expects 99, so a success that leaves the output unwritten fails the comparison
        // below.
        u32 at = 99;
        EXPECT_EQ(SkfEccNumberOffset(r.bitLen, &at), r.rv) << r.bitLen;
        if (r.rv == KO_R_OK) {
            EXPECT_EQ(at, r.at) << r.bitLen;
        }
    }
}

TEST(SkfBlobReaders, RsaPublicBlobsOfTwoLengths)
{
    RSAPUBLICKEYBLOB b;
    memset(&b, 0, sizeof b);
    for (u32 bits : {1024u, 2048u, 0u, 1536u, 4096u}) {
        b.BitLen = bits;
        u32 k = 0;
        const u8 *n = nullptr, *e = nullptr;
        const u32 rv = SkfRsaPublicFromBlob(&b, &k, &n, &e);
        if (bits == 1024 || bits == 2048) {
            EXPECT_EQ(rv, KO_R_OK);
            EXPECT_EQ(k, bits / 8);
            // The modulus is right-aligned in 256 bytes: 1024 bits start at Modulus + 128, 2048
            // bits at Modulus itself. The pointers returned lead into the caller's blob, so they
            // last only as long as it does.
            EXPECT_EQ(n, b.Modulus + 256 - bits / 8);
            EXPECT_EQ(e, b.PublicExponent);
        } else {
            EXPECT_EQ(rv, SAR_INVALIDPARAMERR) << bits;
        }
    }
}

// An envelope of a cipher length, as bytes with exactly that cipher.
Bytes EnvelopeBytes(u32 cipherLen, u32 bits, u32 stated)
{
    // Adding the two offsets gives the size up to the first cipher byte, so the buffer ends
    // exactly where the cipher does and a stated length one larger already overruns it.
    Bytes b(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) +
            cipherLen);
    ENVELOPEDKEYBLOB *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(b.data());
    env->ulBits = bits;
    // Each byte holds its own index, so a value that ends where the field ends has 63 as its last
    // byte, whatever its length.
    for (u32 i = 0; i < 64; ++i)
        env->cbEncryptedPriKey[i] = (u8)i;
    // The stated length is kept apart from the real one so that a row can make the blob lie about
    // its size, as with 17 stated over 16 bytes.
    env->ECCCipherBlob.CipherLen = stated;
    env->ECCCipherBlob.HASH[0] = 0xAB;
    u8 *cipher = b.data() + b.size() - cipherLen;
    for (u32 i = 0; i < cipherLen; ++i)
        cipher[i] = (u8)(0xC0 + i);
    return b;
}

TEST(SkfBlobReaders, EnvelopePartsAndTheLengthsThatRefuseIt)
{
    const struct {
        u32 cipherLen, bits, stated;
        u32 rv;
    } rows[] = {
        {16, 256, 16, KO_R_OK},
        {96, 256, 96, KO_R_OK},             // the pair itself
        {16, 512, 16, KO_R_OK},             // the whole field
        {16, 256, 0, SAR_INVALIDPARAMERR},  // no cipher
        {97, 256, 97, SAR_INVALIDPARAMERR}, // longer than anything enveloped
        {16, 256, 17, SAR_INVALIDPARAMERR}, // past the bytes given
        {16, 0, 16, SAR_INVALIDPARAMERR},   // no private value
        {16, 520, 16, SAR_INVALIDPARAMERR}, // past its field
        {16, 256, 0xFFFFFFFFu, SAR_INVALIDPARAMERR},
    };
    for (const auto &r : rows) {
        const Bytes b = EnvelopeBytes(r.cipherLen, r.bits, r.stated);
        // 192 bytes is just enough for the largest accepted envelope: 96 bytes of X, Y and HASH
        // plus a 96-byte cipher.
        u8 cipher[192];
        // The length carries the buffer's capacity in and the written size out, so it is set again
        // for each row.
        u32 cipherLen = sizeof cipher, priLen = 0;
        const u8 *pri = nullptr;
        ASSERT_EQ(SkfEnvelopeFromBytes(b.data(), (u32)b.size(), cipher, &cipherLen, &pri, &priLen),
                  r.rv)
            << r.cipherLen << " " << r.bits << " " << r.stated;
        if (r.rv != KO_R_OK)
            continue;
        // The slot form: X, Y, HASH, then the cipher; the private value is
        // the end of its field.
        EXPECT_EQ(cipherLen, 96 + r.stated);
        EXPECT_EQ(cipher[64], 0xAB);
        EXPECT_EQ(cipher[96], 0xC0);
        // For 96 bytes the last index is 191, and 0xC0 + 95 wraps to 0x1F in a byte, hence the
        // cast.
        EXPECT_EQ(cipher[95 + r.stated], (u8)(0xC0 + r.stated - 1));
        EXPECT_EQ(priLen, r.bits / 8);
        EXPECT_EQ(pri[priLen - 1], 63);
    }
    u8 cipher[192];
    u32 cipherLen = sizeof cipher, priLen = 0;
    const u8 *pri = nullptr;
    const Bytes b = EnvelopeBytes(16, 256, 16);
    // The same bytes pass in the first row above; only the size argument is cut to 100, so the
    // refusal comes from that length.
    EXPECT_EQ(SkfEnvelopeFromBytes(b.data(), 100, cipher, &cipherLen, &pri, &priLen),
              SAR_INVALIDPARAMERR);
}

TEST(SkfBlobReaders, Sm2VerificationOfOpenSslSignatures)
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(k, nullptr);
    // An uncompressed point: one format byte, then 32 bytes each of X and Y, which is why the
    // copies below start at 1 and 33.
    u8 pt[65];
    size_t ptLen = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &ptLen);
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    pub.BitLen = 256;
    // A 256-bit number fills the last 32 bytes of its 64-byte field, the offset the first test
    // expects for that BitLen.
    memcpy(pub.XCoordinate + 32, pt + 1, 32);
    memcpy(pub.YCoordinate + 32, pt + 33, 32);
    Bytes e(32, 0x5C);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    Bytes der(80);
    size_t n = der.size();
    ASSERT_EQ(EVP_PKEY_sign_init(c), 1);
    // The 32 bytes are signed as a finished digest, so the verifier must be handed the same value.
    // The call replaces n, the capacity, with the actual DER length.
    ASSERT_EQ(EVP_PKEY_sign(c, der.data(), &n, e.data(), e.size()), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const u8 *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, (long)n);
    ASSERT_NE(sig, nullptr);
    ECCSIGNATUREBLOB s;
    memset(&s, 0, sizeof s);
    // Padding to a fixed 32 bytes keeps a number with leading zero bytes aligned to the end of its
    // field. Both numbers belong to sig, so they are copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), s.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.s + 32, 32);
    ECDSA_SIG_free(sig);

    EXPECT_EQ(SkfEccVerifyBlob(&pub, e.data(), &s), KO_R_OK);
    ECCSIGNATUREBLOB bad = s;
    // Byte 40 lies in the used half of the field, 32 to 63, so the flip changes the number itself.
    bad.r[40] ^= 1;
    EXPECT_EQ(SkfEccVerifyBlob(&pub, e.data(), &bad), KO_R_BAD_SIGNATURE);
    ECCPUBLICKEYBLOB off = pub;
    // An unusable point under a valid BitLen is reported as a bad signature, while a bad BitLen or
    // a null key below is a parameter error.
    off.XCoordinate[63] ^= 1; // no longer on the curve
    EXPECT_EQ(SkfEccVerifyBlob(&off, e.data(), &s), KO_R_BAD_SIGNATURE);
    ECCPUBLICKEYBLOB wide = pub;
    wide.BitLen = 4096;
    EXPECT_EQ(SkfEccVerifyBlob(&wide, e.data(), &s), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfEccVerifyBlob(nullptr, e.data(), &s), SAR_INVALIDPARAMERR);
}

} // namespace
