// The software operations on keys given as blobs, through the installed
// library with a connected device, checked against OpenSSL.
#include <openssl/rand.h>

#include "skf_fixture.h"
#include "skf_key_oracle.h"

namespace skfe2e {
namespace {

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// An n of 0 gives true, which the callers below rely on: a 2048-bit key fills its fields, so the
// padding to check is 256 - 256 = 0 bytes.
bool AllZero(const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i])
            return false;
    }
    return true;
}

// OpenSSL's RSA private key of a private blob's numbers.
PKey RsaPrivate(const RSAPRIVATEKEYBLOB &b)
{
    const size_t k = b.BitLen / 8, h = k / 2;
    // Here size is the width of the blob's field and n the length of the number at its end. With
    // 1024 bits, k is 128 and h is 64, so the modulus takes the last 128 of 256 bytes and each
    // prime the last 64 of 128.
    const struct {
        const char *name;
        const u8 *field;
        size_t size, n;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, b.Modulus, 256, k},
        {OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, 4, 4},
        {OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, 256, k},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, 128, h},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, 128, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, 128, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, 128, h},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, 128, h},
    };
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM *> bns;
    for (const auto &p : parts) {
        bns.push_back(BN_bin2bn(p.field + p.size - p.n, (int)p.n, nullptr));
        OSSL_PARAM_BLD_push_BN(bld, p.name, bns.back());
    }
    // The builder refers to the pushed BIGNUMs until this call copies them out, so they may be
    // freed only after it.
    OSSL_PARAM *ps = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(c);
    // If the numbers make no key, key stays null and the caller's ASSERT_TRUE(key) reports it.
    EVP_PKEY_fromdata(c, &key, EVP_PKEY_KEYPAIR, ps);
    EVP_PKEY_CTX_free(c);
    OSSL_PARAM_free(ps);
    OSSL_PARAM_BLD_free(bld);
    // These include the private exponent and the primes, so they are wiped as they are freed.
    for (BIGNUM *bn : bns)
        BN_clear_free(bn);
    return PKey(key);
}

// Without padding the input must be as long as the modulus and, as a number, below it. A failure
// gives an empty result, which cannot equal the k bytes a caller compares it with.
Bytes RsaRaw(EVP_PKEY *k, const Bytes &in, bool priv)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = in.size();
    Bytes out(n);
    const int ok = priv ? (EVP_PKEY_decrypt_init(c) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
                           EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) == 1)
                        : (EVP_PKEY_encrypt_init(c) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
                           EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size()) == 1);
    EVP_PKEY_CTX_free(c);
    return ok ? out : Bytes();
}

class ExtTest : public SkfTest {};

// OpenSSL is the reference: the generated blob is rebuilt as an OpenSSL key, checked for
// consistency, and its raw result compared with the library's for the same input.
TEST_F(ExtTest, GeneratedRsaKeyAndRawOperations)
{
    DEVHANDLE dev = PlugAndConnect(kGmHid);
    ASSERT_NE(dev, nullptr);
    RSAPRIVATEKEYBLOB blob;
    EXPECT_EQ(f->GenExtRSAKey(dev, 4096, &blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->GenExtRSAKey(dev, 1024, nullptr), SAR_INVALIDPARAMERR);
    for (ULONG bits : {1024u, 2048u}) {
        // The fill makes the zero checks below meaningful: leading zeros can only come from the
        // library.
        memset(&blob, 0xEE, sizeof blob);
        ASSERT_EQ(f->GenExtRSAKey(dev, bits, &blob), SAR_OK);
        EXPECT_EQ(blob.AlgID, SGD_RSA);
        EXPECT_EQ(blob.BitLen, bits);
        const size_t k = bits / 8, h = k / 2;
        // Right-aligned in zeroed fields.
        EXPECT_TRUE(AllZero(blob.Modulus, 256 - k));
        EXPECT_TRUE(AllZero(blob.PrivateExponent, 256 - k));
        EXPECT_TRUE(AllZero(blob.Prime1, 128 - h));
        EXPECT_TRUE(AllZero(blob.Coefficient, 128 - h));
        // The exponent is big-endian in four bytes: 00 01 00 01 is 65537.
        EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
        PKey key = RsaPrivate(blob);
        ASSERT_TRUE(key);
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_pairwise_check(c), 1) << bits;
        EVP_PKEY_CTX_free(c);

        // Raw operations both ways equal OpenSSL's.
        Bytes in = Random(k);
        // A modulus of full length starts with a byte of at least 0x80, while the input now starts
        // with at most 0x3F.
        in[0] &= 0x3F; // below the modulus
        ULONG n = 0;
        RSAPUBLICKEYBLOB pub;
        // The private blob begins with the same fields as the public one (algorithm, bit length,
        // modulus, public exponent), so its first bytes are the public key.
        memcpy(&pub, &blob, sizeof pub);
        ASSERT_EQ(f->ExtRSAPubKeyOperation(dev, &pub, in.data(), (ULONG)k, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, k);
        Bytes enc(k);
        // The size query left n at k, which now serves as the buffer's capacity.
        ASSERT_EQ(f->ExtRSAPubKeyOperation(dev, &pub, in.data(), (ULONG)k, enc.data(), &n), SAR_OK);
        EXPECT_EQ(enc, RsaRaw(key.get(), in, false));
        Bytes dec(k);
        n = (ULONG)k;
        ASSERT_EQ(f->ExtRSAPriKeyOperation(dev, &blob, enc.data(), (ULONG)k, dec.data(), &n),
                  SAR_OK);
        EXPECT_EQ(dec, in);
        // One byte short is answered here with the invalid-parameter code, not
        // SAR_BUFFER_TOO_SMALL.
        n = (ULONG)k - 1;
        EXPECT_EQ(f->ExtRSAPriKeyOperation(dev, &blob, enc.data(), (ULONG)k, dec.data(), &n),
                  SAR_INVALIDPARAMERR);
        n = (ULONG)k;
        // The input must have the modulus's exact length; here the output buffer is large enough.
        EXPECT_EQ(f->ExtRSAPubKeyOperation(dev, &pub, in.data(), (ULONG)k - 1, enc.data(), &n),
                  SAR_INVALIDPARAMERR);
    }
    RSAPUBLICKEYBLOB odd;
    memset(&odd, 0, sizeof odd);
    odd.BitLen = 1536;
    // 1536 / 8 = 192, so both buffers fit the stated bit length and a length mismatch is not what
    // gets refused.
    Bytes in(192), out(192);
    ULONG n = 192;
    EXPECT_EQ(f->ExtRSAPubKeyOperation(dev, &odd, in.data(), 192, out.data(), &n),
              SAR_INVALIDPARAMERR);
}

TEST_F(ExtTest, Sm2WithBlobKeys)
{
    DEVHANDLE dev = PlugAndConnect(kFatHid);
    ASSERT_NE(dev, nullptr);
    Sm2Pair pair;
    ECCPUBLICKEYBLOB pub = pair.Blob();
    ECCPRIVATEKEYBLOB pri = pair.PrivateBlob();
    Process::Get().Secret("blob private key", pair.Private());

    // A signature OpenSSL verifies; the library's own check agrees.
    Bytes e = Random(32);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(f->ExtECCSign(dev, &pri, e.data(), 32, &sig), SAR_OK);
    // Each signature number is 32 bytes at the end of a 64-byte field, so the first 32 must be
    // zero.
    EXPECT_TRUE(AllZero(sig.r, 32));
    EXPECT_TRUE(Sm2VerifyDigest(pair.key.get(), e, sig));
    EXPECT_EQ(f->ExtECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
    ECCPRIVATEKEYBLOB wide = pri;
    // The key's number is unchanged; the bit length alone causes the refusal.
    wide.BitLen = 512;
    EXPECT_EQ(f->ExtECCSign(dev, &wide, e.data(), 32, &sig), SAR_INVALIDPARAMERR);

    // Encryption of 16 bytes that OpenSSL decrypts.
    const Bytes plain = Random(16);
    Process::Get().Secret("plain text", plain);
    // SM2 enciphers to as many bytes as the plain text has, so room for 16 is enough; the point
    // and the hash have fields of their own.
    CipherBlob blob(16);
    ASSERT_EQ(f->ExtECCEncrypt(dev, &pub, const_cast<u8 *>(plain.data()), 16, blob.Get()), SAR_OK);
    EXPECT_EQ(blob.Get()->CipherLen, 16u);
    EXPECT_EQ(Sm2Decrypt(pair.key.get(), blob.Raw()), plain);
    EXPECT_EQ(f->ExtECCEncrypt(dev, &pub, const_cast<u8 *>(plain.data()), 0, blob.Get()),
              SAR_INVALIDPARAMERR);

    // Decryption of what OpenSSL enciphered, two-call.
    const Bytes secret = Random(45);
    Process::Get().Secret("plain text", secret);
    CipherBlob theirs(kotest::Sm2Encrypt(pair.key.get(), secret));
    ULONG n = 0;
    ASSERT_EQ(f->ExtECCDecrypt(dev, &pri, theirs.Get(), nullptr, &n), SAR_OK);
    EXPECT_EQ(n, secret.size());
    Bytes out(n);
    // 44 bytes of room for 45 bytes of text.
    n = (ULONG)secret.size() - 1;
    EXPECT_EQ(f->ExtECCDecrypt(dev, &pri, theirs.Get(), out.data(), &n), SAR_INVALIDPARAMERR);
    // The capacity is set anew because the refused call was given a short one.
    n = (ULONG)out.size();
    ASSERT_EQ(f->ExtECCDecrypt(dev, &pri, theirs.Get(), out.data(), &n), SAR_OK);
    out.resize(n);
    EXPECT_EQ(out, secret);
    // A changed ciphertext does not decrypt.
    theirs.Get()->Cipher[3] ^= 0x40;
    // 64 bytes are more than the 45 needed, so a short buffer cannot be the reason for the
    // failure. SM2's hash over the plain text exposes the flipped bit; the exact error code is
    // left open.
    n = 64;
    out.assign(64, 0);
    EXPECT_NE(f->ExtECCDecrypt(dev, &pri, theirs.Get(), out.data(), &n), SAR_OK);
}

} // namespace
} // namespace skfe2e
