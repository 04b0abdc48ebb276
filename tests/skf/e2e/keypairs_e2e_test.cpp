// Key pairs through the installed library: made on the key, their public
// keys exported and checked by OpenSSL, signatures of every signing function
// verified by OpenSSL, private-key decryption of what OpenSSL enciphered,
// and an SM2 pair enveloped by OpenSSL imported and put to use.
#include <openssl/rand.h>

#include "skf_fixture.h"
#include "skf_key_oracle.h"
#include "sm2_message_lengths.h"

namespace skfe2e {
namespace {

const std::string kDefaultId = "1234567812345678";
// The DigestInfo prefix of SHA-256 (RFC 8017).
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

class KeyPairTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    // A new container in an application of its own, the user logged in.
    HCONTAINER NewContainer(const std::string &app, DEVHANDLE *dev = nullptr)
    {
        EXPECT_TRUE(Process::Get().PromptReady()); // the key shows its progress window
        app_ = PlugWithApp(GetParam(), app, dev);
        return app_ ? AnotherContainer("SkfKeys") : nullptr;
    }
    HCONTAINER AnotherContainer(const std::string &name)
    {
        HCONTAINER c = nullptr;
        EXPECT_EQ(f->CreateContainer(app_, Text(name), &c), SAR_OK);
        return c;
    }
    HAPPLICATION app_ = nullptr;
    template <class Blob>
    Blob Export(HCONTAINER c, BOOL sign)
    {
        Blob b;
        memset(&b, 0, sizeof b);
        ULONG n = sizeof b;
        EXPECT_EQ(f->ExportPublicKey(c, sign, reinterpret_cast<BYTE *>(&b), &n), SAR_OK);
        EXPECT_EQ(n, sizeof b);
        return b;
    }
    ECCPUBLICKEYBLOB ExportEcc(HCONTAINER c, BOOL sign)
    {
        return Export<ECCPUBLICKEYBLOB>(c, sign);
    }
    RSAPUBLICKEYBLOB ExportRsa(HCONTAINER c, BOOL sign)
    {
        return Export<RSAPUBLICKEYBLOB>(c, sign);
    }
    Bytes RsaSignData(HCONTAINER c, const Bytes &data)
    {
        ULONG n = 0;
        EXPECT_EQ(f->RSASignData(c, const_cast<u8 *>(data.data()), (ULONG)data.size(), nullptr, &n),
                  SAR_OK);
        Bytes sig(n);
        EXPECT_EQ(
            f->RSASignData(c, const_cast<u8 *>(data.data()), (ULONG)data.size(), sig.data(), &n),
            SAR_OK);
        sig.resize(n);
        return sig;
    }
};

TEST_P(KeyPairTest, GeneratedPublicKeysAreExportedAsOpenSslReadsThem)
{
    HCONTAINER c = NewContainer("SkfGen");
    ASSERT_NE(c, nullptr);
    ULONG n = 0;
    EXPECT_EQ(f->ExportPublicKey(c, TRUE, nullptr, &n), SAR_KEYNOTFOUNTERR);

    ECCPUBLICKEYBLOB made;
    EXPECT_EQ(f->GenECCKeyPair(c, 0x20101, &made), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->GenECCKeyPair(c, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->Ex_GenECCKeyPair(c, 3, SGD_SM2_1, &made), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->GenECCKeyPair(c, SGD_SM2_1, &made), SAR_OK);
    EXPECT_EQ(made.BitLen, 256u);
    PKey sign = Sm2Key(made);
    ASSERT_TRUE(sign);
    EXPECT_TRUE(PublicCheck(sign.get()));
    // 0x20800 is one of the accepted ids; the exchange pair.
    ECCPUBLICKEYBLOB exch;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, 0x20800, &exch), SAR_OK);
    EXPECT_NE(PointOf(exch), PointOf(made));

    // Only a flag of exactly 1 is the signature pair.
    const struct {
        BOOL flag;
        const ECCPUBLICKEYBLOB *want;
    } flags[] = {{TRUE, &made}, {FALSE, &exch}, {2, &exch}, {0x101, &made}};
    for (const auto &fl : flags) {
        n = 0;
        ASSERT_EQ(f->ExportPublicKey(c, fl.flag, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, sizeof(ECCPUBLICKEYBLOB));
        const ECCPUBLICKEYBLOB got = ExportEcc(c, fl.flag);
        EXPECT_EQ(memcmp(&got, fl.want, sizeof got), 0) << "flag " << fl.flag;
    }
    ECCPUBLICKEYBLOB out;
    n = sizeof out - 1;
    EXPECT_EQ(f->ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&out), &n),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f->ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&out), nullptr),
              SAR_INVALIDPARAMERR);
}

TEST_P(KeyPairTest, RsaPairsOfBothLengths)
{
    HCONTAINER c = NewContainer("SkfRsaGen");
    ASSERT_NE(c, nullptr);
    RSAPUBLICKEYBLOB b;
    EXPECT_EQ(f->GenRSAKeyPair(c, 4096, &b), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->GenRSAKeyPair(c, 1024, nullptr), SAR_INVALIDPARAMERR);
    const struct {
        ULONG spec, bits;
        BOOL flag;
    } cases[] = {{2, 1024, TRUE}, {1, 2048, FALSE}};
    for (const auto &k : cases) {
        memset(&b, 0, sizeof b);
        ASSERT_EQ(f->Ex_GenRSAKeyPair(c, k.spec, k.bits, &b), SAR_OK) << k.bits;
        EXPECT_EQ(b.AlgID, SGD_RSA);
        EXPECT_EQ(b.BitLen, k.bits);
        PKey key = RsaKey(b);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), (int)k.bits);
        EXPECT_TRUE(PublicCheck(key.get()));
        // The size is the blob's whatever the modulus.
        ULONG n = 0;
        ASSERT_EQ(f->ExportPublicKey(c, k.flag, nullptr, &n), SAR_OK);
        EXPECT_EQ(n, sizeof(RSAPUBLICKEYBLOB));
        const RSAPUBLICKEYBLOB got = ExportRsa(c, k.flag);
        EXPECT_EQ(memcmp(&got, &b, sizeof b), 0);
    }
}

TEST_P(KeyPairTest, Sm2SignaturesVerifyInOpenSsl)
{
    DEVHANDLE dev = nullptr;
    HCONTAINER c = NewContainer("SkfSm2Sign", &dev);
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(f->GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    PKey key = Sm2Key(pub);
    const Bytes xy = PointOf(pub);
    const Bytes message = {'s', 'k', 'f', ' ', 's', 'i', 'g', 'n', 'e', 'd'};

    // SKF_ECCSignData on SM3(Za || M), for the default and a given identity.
    for (const std::string &id : {kDefaultId, std::string("alice@example.org")}) {
        Bytes e = Sm2Digest(id, xy, message);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(f->ECCSignData(c, e.data(), 32, &sig), SAR_OK);
        EXPECT_TRUE(Sm2VerifyMessage(key.get(), id, message, sig)) << id;
        // The library checks it too, and refuses it for other data.
        EXPECT_EQ(f->ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
        e[0] ^= 1;
        EXPECT_EQ(f->ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_FAIL);
    }
    Bytes e = Random(33);
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(f->ECCSignData(c, e.data(), 31, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ECCSignData(c, e.data(), 33, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ECCSignData(c, e.data(), 32, nullptr), SAR_INVALIDPARAMERR);

    // SKF_ECCSignHash on a digest object with the caller's Za, or without a
    // public key (the slot service then adds the default identity's Za).
    for (const std::string &id : {kDefaultId, std::string("bob"), std::string()}) {
        HANDLE h = nullptr;
        ASSERT_EQ(f->DigestInit(dev, SGD_SM3, id.empty() ? nullptr : &pub,
                                (unsigned char *)id.data(), (ULONG)id.size(), &h),
                  SAR_OK);
        ASSERT_EQ(f->DigestUpdate(h, const_cast<u8 *>(message.data()), (ULONG)message.size()),
                  SAR_OK);
        u8 digest[32];
        ULONG n = sizeof digest;
        ASSERT_EQ(f->DigestFinal(h, digest, &n), SAR_OK);
        ASSERT_EQ(f->ECCSignHash(c, TRUE, h, &sig), SAR_OK);
        EXPECT_TRUE(Sm2VerifyMessage(key.get(), id.empty() ? kDefaultId : id, message, sig)) << id;
        EXPECT_EQ(f->ECCSignHash(c, TRUE, h, nullptr), SAR_INVALIDPARAMERR);
        EXPECT_EQ(f->CloseHandle(h), SAR_OK);
    }

    // SKF_SignData: SM3 of the data alone, two-call.
    ULONG n = 0;
    ASSERT_EQ(f->SignData(0x20201, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          nullptr, &n),
              SAR_OK);
    EXPECT_EQ(n, sizeof(ECCSIGNATUREBLOB));
    n = sizeof sig - 1;
    EXPECT_EQ(f->SignData(0x20201, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          reinterpret_cast<BYTE *>(&sig), &n),
              SAR_BUFFER_TOO_SMALL);
    n = sizeof sig;
    ASSERT_EQ(f->SignData(0x20201, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          reinterpret_cast<BYTE *>(&sig), &n),
              SAR_OK);
    // The slot service hashes the default identity's Za in front of the data.
    EXPECT_TRUE(Sm2VerifyMessage(key.get(), kDefaultId, message, sig));
    EXPECT_EQ(f->SignData(0x10004, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          nullptr, &n),
              SAR_INVALIDPARAMERR);
}

// A digest object that was never finished holds no digest: of Za (32 bytes)
// and 300 bytes of message, the whole blocks cover all but the last 12.
// Neither signing call signs it, and the caller's buffer stays as it was;
// once finished, the same object signs SM3(Za || M).
TEST_P(KeyPairTest, UnfinishedDigestObjectsAreNotSigned)
{
    DEVHANDLE dev = nullptr;
    HCONTAINER c = NewContainer("SkfOpenHash", &dev);
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(f->GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    PKey key = Sm2Key(pub);
    const Bytes message = Random(300);
    const struct {
        const char *what;
        bool callersZa;
        size_t fed; // message bytes fed before the signing call
    } cases[] = {
        {"the caller's Za and 300 bytes", true, 300},
        {"the caller's Za alone, still pending", true, 0},
        {"no public key, 300 bytes", false, 300},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        HANDLE h = nullptr;
        ASSERT_EQ(f->DigestInit(dev, SGD_SM3, k.callersZa ? &pub : nullptr,
                                (unsigned char *)kDefaultId.data(), (ULONG)kDefaultId.size(), &h),
                  SAR_OK);
        if (k.fed) {
            ASSERT_EQ(f->DigestUpdate(h, const_cast<u8 *>(message.data()), (ULONG)k.fed), SAR_OK);
        }
        ECCSIGNATUREBLOB sig;
        memset(&sig, 0xA5, sizeof sig);
        const ECCSIGNATUREBLOB untouched = sig;
        EXPECT_EQ(f->ECCSignHash(c, TRUE, h, &sig), SAR_FAIL);
        EXPECT_EQ(memcmp(&sig, &untouched, sizeof sig), 0) << "no signature written";
        // The rest of the message, the final call, and then a signature.
        if (k.fed < message.size()) {
            ASSERT_EQ(f->DigestUpdate(h, const_cast<u8 *>(message.data()) + k.fed,
                                      (ULONG)(message.size() - k.fed)),
                      SAR_OK);
        }
        u8 digest[32];
        ULONG n = sizeof digest;
        ASSERT_EQ(f->DigestFinal(h, digest, &n), SAR_OK);
        if (k.callersZa) {
            EXPECT_EQ(Bytes(digest, digest + n), Sm2Digest(kDefaultId, PointOf(pub), message));
        }
        ASSERT_EQ(f->ECCSignHash(c, TRUE, h, &sig), SAR_OK);
        EXPECT_TRUE(Sm2VerifyMessage(key.get(), kDefaultId, message, sig));
        EXPECT_EQ(f->CloseHandle(h), SAR_OK);
    }

    // The RSA call, asked for the size and for the signature, the same.
    HCONTAINER rsa = AnotherContainer("SkfOpenRsa");
    ASSERT_NE(rsa, nullptr);
    RSAPUBLICKEYBLOB rsaPub;
    ASSERT_EQ(f->GenRSAKeyPair(rsa, 1024, &rsaPub), SAR_OK);
    HANDLE h = nullptr;
    ASSERT_EQ(f->DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
    ASSERT_EQ(f->DigestUpdate(h, const_cast<u8 *>(message.data()), (ULONG)message.size()), SAR_OK);
    ULONG n = 0;
    EXPECT_EQ(f->RSASignHash(rsa, TRUE, h, nullptr, &n), SAR_FAIL);
    Bytes out(128, 0xA5);
    n = (ULONG)out.size();
    EXPECT_EQ(f->RSASignHash(rsa, TRUE, h, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(out, Bytes(128, 0xA5)) << "no signature written";
    EXPECT_EQ(f->CloseHandle(h), SAR_OK);
}

TEST_P(KeyPairTest, VerificationOfOpenSslSignatures)
{
    DEVHANDLE dev = PlugAndConnect(GetParam());
    ASSERT_NE(dev, nullptr);
    Sm2Pair pair;
    ECCPUBLICKEYBLOB pub = pair.Blob();
    Bytes e = Random(32);
    ECCSIGNATUREBLOB sig = Sm2SignDigest(pair.key.get(), e);
    EXPECT_EQ(f->ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(f->ExtECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(f->ECCVerify(dev, &pub, e.data(), 31, &sig), SAR_INVALIDPARAMERR);
    // A wrong signature: SAR_FAIL here, the vendor's code from the Ext form.
    ECCSIGNATUREBLOB bad = sig;
    bad.s[63] ^= 1;
    EXPECT_EQ(f->ECCVerify(dev, &pub, e.data(), 32, &bad), SAR_FAIL);
    EXPECT_EQ(f->ExtECCVerify(dev, &pub, e.data(), 32, &bad), SAR_KO_SIGNATURE_INVALID);
    // A point off the curve verifies nothing.
    ECCPUBLICKEYBLOB off = pub;
    off.YCoordinate[63] ^= 1;
    EXPECT_EQ(f->ECCVerify(dev, &off, e.data(), 32, &sig), SAR_FAIL);
    EXPECT_EQ(f->ExtECCVerify(dev, &off, e.data(), 32, &sig), SAR_KO_SIGNATURE_INVALID);
    // A BitLen that would put the numbers outside their fields.
    ECCPUBLICKEYBLOB wide = pub;
    wide.BitLen = 1024;
    EXPECT_EQ(f->ECCVerify(dev, &wide, e.data(), 32, &sig), SAR_INVALIDPARAMERR);

    // RSA: OpenSSL's PKCS#1 v1.5 signature of a SHA-256 DigestInfo.
    PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    RSAPUBLICKEYBLOB rpub;
    memset(&rpub, 0, sizeof rpub);
    rpub.AlgID = SGD_RSA;
    rpub.BitLen = 2048;
    BIGNUM *nbn = nullptr, *ebn = nullptr;
    EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &nbn);
    EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &ebn);
    BN_bn2binpad(nbn, rpub.Modulus, 256);
    BN_bn2binpad(ebn, rpub.PublicExponent, 4);
    BN_free(nbn);
    BN_free(ebn);
    const Bytes message = Random(100);
    Bytes info = Cat(kSha256Info, Digest(EVP_sha256(), message));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    size_t sn = 256;
    Bytes rsig(sn);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, rsig.data(), &sn, info.data(), info.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(f->RSAVerify(dev, &rpub, info.data(), (ULONG)info.size(), rsig.data(), 256), SAR_OK);
    info.back() ^= 1;
    EXPECT_EQ(f->RSAVerify(dev, &rpub, info.data(), (ULONG)info.size(), rsig.data(), 256),
              SAR_FAIL);
    EXPECT_EQ(f->RSAVerify(dev, &rpub, info.data(), 0, rsig.data(), 256), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->RSAVerify(dev, &rpub, info.data(), (ULONG)info.size(), rsig.data(), 255),
              SAR_FAIL);
}

TEST_P(KeyPairTest, RsaSignaturesVerifyInOpenSsl)
{
    DEVHANDLE dev = nullptr;
    HCONTAINER c = NewContainer("SkfRsaSign", &dev);
    ASSERT_NE(c, nullptr);
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(f->GenRSAKeyPair(c, 1024, &pub), SAR_OK);
    PKey key = RsaKey(pub);
    const Bytes message = Random(77);
    const Bytes sha = Digest(EVP_sha256(), message);

    // With its DigestInfo the digest is signed as SHA-256; 20 bare bytes
    // (and any length but 32 and 36) as a raw value.
    const struct {
        Bytes data, inside;
    } cases[] = {
        {Cat(kSha256Info, sha), Cat(kSha256Info, sha)},
        {Bytes(sha.begin(), sha.begin() + 20), Bytes(sha.begin(), sha.begin() + 20)},
        {Bytes(64, 0x5A), Bytes(64, 0x5A)},
    };
    for (const auto &k : cases) {
        const Bytes sig = RsaSignData(c, k.data);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_EQ(RsaRecover(key.get(), sig), k.inside) << k.data.size() << " bytes";
    }
    Bytes tooLong(118, 1);
    ULONG n = 128;
    Bytes sig(128);
    EXPECT_EQ(f->RSASignData(c, tooLong.data(), 118, sig.data(), &n), SAR_INVALIDPARAMERR);
    // A raw value longer than the slot service's hash object holds is
    // refused rather than signed as zeros.
    EXPECT_EQ(f->RSASignData(c, tooLong.data(), 65, sig.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->RSASignData(c, tooLong.data(), 0, sig.data(), &n), SAR_INVALIDPARAMERR);
    n = 127;
    const Bytes info = Cat(kSha256Info, sha);
    EXPECT_EQ(f->RSASignData(c, const_cast<u8 *>(info.data()), (ULONG)info.size(), sig.data(), &n),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);

    // SKF_SignData hashes in the slot service: RSA with SHA-1 and SHA-256.
    const struct {
        ULONG alg;
        const EVP_MD *md;
    } algs[] = {{0x10002, EVP_sha1()}, {0x10004, EVP_sha256()}};
    for (const auto &a : algs) {
        n = 0;
        ASSERT_EQ(f->SignData(a.alg, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                              nullptr, &n),
                  SAR_OK);
        EXPECT_EQ(n, 128u);
        Bytes s(n);
        ASSERT_EQ(f->SignData(a.alg, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                              s.data(), &n),
                  SAR_OK);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, a.md, nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md, s.data(), s.size(), message.data(), message.size()), 1)
            << std::hex << a.alg;
        EVP_MD_CTX_free(md);
    }
    EXPECT_EQ(f->SignData(0x10001, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          nullptr, &n),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->SignData(0x20201, c, const_cast<u8 *>(message.data()), (ULONG)message.size(),
                          nullptr, &n),
              SAR_INVALIDPARAMERR);

    // SKF_RSASignHash on a SHA-256 digest object, two-call.
    HANDLE h = nullptr;
    ASSERT_EQ(f->DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
    ASSERT_EQ(f->DigestUpdate(h, const_cast<u8 *>(message.data()), (ULONG)message.size()), SAR_OK);
    u8 digest[32];
    n = sizeof digest;
    ASSERT_EQ(f->DigestFinal(h, digest, &n), SAR_OK);
    n = 0;
    ASSERT_EQ(f->RSASignHash(c, TRUE, h, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 128u);
    Bytes hs(n);
    ASSERT_EQ(f->RSASignHash(c, TRUE, h, hs.data(), &n), SAR_OK);
    EXPECT_EQ(RsaRecover(key.get(), hs), Cat(kSha256Info, sha));
    EXPECT_EQ(f->RSASignHash(c, TRUE, h, hs.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CloseHandle(h), SAR_OK);
}

TEST_P(KeyPairTest, DecryptionOfOpenSslCiphertexts)
{
    HCONTAINER c = NewContainer("SkfDecrypt");
    ASSERT_NE(c, nullptr);
    HCONTAINER rc = AnotherContainer("SkfRsaKeys");
    ASSERT_NE(rc, nullptr);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, SGD_SM2_3, &ecc), SAR_OK);
    RSAPUBLICKEYBLOB rsa;
    ASSERT_EQ(f->Ex_GenRSAKeyPair(rc, 2, 1024, &rsa), SAR_OK);
    const Bytes secret = Random(40);
    Secret("decrypted text", secret);

    // SM2 to the exchange key.
    PKey ek = Sm2Key(ecc);
    CipherBlob blob(kotest::Sm2Encrypt(ek.get(), secret));
    ULONG n = 0;
    ASSERT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), nullptr, &n), SAR_OK);
    EXPECT_EQ(n, secret.size());
    Bytes out(n);
    ASSERT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_OK);
    out.resize(n);
    EXPECT_EQ(out, secret);
    // A buffer a byte short is answered from the lengths, the key not asked.
    const long answers = ctl().StatusValue(plugged_.back(), "answers");
    n = (ULONG)secret.size() - 1;
    EXPECT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, secret.size());
    EXPECT_EQ(ctl().StatusValue(plugged_.back(), "answers"), answers);
    EXPECT_EQ(f->ECCDecrypt(c, TRUE, blob.Get(), out.data(), &n), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(f->ECCDecrypt(rc, TRUE, blob.Get(), out.data(), &n), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(f->ECCDecrypt(c, FALSE, nullptr, out.data(), &n), SAR_INVALIDPARAMERR);
    // A changed ciphertext is refused.
    blob.Get()->Cipher[0] ^= 1;
    n = (ULONG)out.size();
    EXPECT_NE(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_OK);

    // RSA PKCS#1 v1.5 to the signature key.
    PKey rk = RsaKey(rsa);
    Bytes in = kotest::RsaPkcs1Encrypt(rk.get(), secret);
    ASSERT_EQ(in.size(), 128u);
    n = 0;
    ASSERT_EQ(f->RSADecrypt(rc, TRUE, in.data(), 128, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, secret.size());
    n = 10;
    out.assign(128, 0);
    EXPECT_EQ(f->RSADecrypt(rc, TRUE, in.data(), 128, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, secret.size());
    n = 128;
    ASSERT_EQ(f->RSADecrypt(rc, TRUE, in.data(), 128, out.data(), &n), SAR_OK);
    out.resize(n);
    EXPECT_EQ(out, secret);
    Bytes wide(256, 1);
    EXPECT_EQ(f->RSADecrypt(rc, TRUE, wide.data(), 256, out.data(), &n), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(f->RSADecrypt(c, FALSE, in.data(), 128, out.data(), &n), SAR_KEYINFOTYPEERR);
    EXPECT_EQ(f->RSADecrypt(rc, FALSE, in.data(), 128, out.data(), &n), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(f->RSADecrypt(rc, TRUE, in.data(), 100, out.data(), &n), SAR_INVALIDPARAMERR);
    n = 128;
    EXPECT_EQ(f->Ex_RSAPrvKeyDecrypt(c, in.data(), 128, out.data(), &n), SAR_KEYINFOTYPEERR);
}

// An ENVELOPEDKEYBLOB as a CA's tool makes it with OpenSSL: with a
// symmetric algorithm, the private value enciphered under a fresh key that
// is SM2-enciphered to the protecting key; with algorithm 0, the pair itself
// (X || Y || d) SM2-enciphered to it.
class Envelope {
public:
    Envelope(EVP_PKEY *protect, const Sm2Pair &pair, ULONG symAlg)
    {
        const Bytes d = pair.Private();
        Bytes cipher;
        bytes_.assign(sizeof(ENVELOPEDKEYBLOB) + 96, 0);
        ENVELOPEDKEYBLOB *env = Get();
        env->Version = 1;
        env->ulSymmAlgID = symAlg;
        env->ulBits = 256;
        if (symAlg) {
            key_ = Random(16);
            cipher = kotest::Sm2Encrypt(protect, key_);
            EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
            int len = 0;
            EVP_EncryptInit_ex(x, EVP_sm4_ecb(), nullptr, key_.data(), nullptr);
            EVP_CIPHER_CTX_set_padding(x, 0);
            EVP_EncryptUpdate(x, env->cbEncryptedPriKey + 32, &len, d.data(), 32);
            EVP_CIPHER_CTX_free(x);
        } else {
            Bytes xyd = pair.Point();
            xyd.insert(xyd.end(), d.begin(), d.end());
            cipher = kotest::Sm2Encrypt(protect, xyd);
        }
        env->PubKey = pair.Blob();
        ECCCIPHERBLOB *cb = &env->ECCCipherBlob;
        memcpy(cb->XCoordinate + 32, cipher.data(), 32);
        memcpy(cb->YCoordinate + 32, cipher.data() + 32, 32);
        memcpy(cb->HASH, cipher.data() + 64, 32);
        cb->CipherLen = (ULONG)(cipher.size() - 96);
        memcpy(cb->Cipher, cipher.data() + 96, cb->CipherLen);
    }
    ENVELOPEDKEYBLOB *Get() { return reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes_.data()); }
    const Bytes &Key() const { return key_; }

private:
    Bytes bytes_, key_;
};

/* OpenSSL's SM2 ciphertexts of short and long messages. The FAT key's card
 * streams a decryption, so every length deciphers; the GM key takes a
 * ciphertext in one command, which holds a message of at most 1,928 bytes. */
TEST_P(KeyPairTest, Sm2DecryptionOfLongCiphertexts)
{
    constexpr size_t kGmLongest = 1928;
    HCONTAINER c = NewContainer("SkfLongDecrypt");
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, SGD_SM2_3, &ecc), SAR_OK);
    PKey ek = Sm2Key(ecc);
    for (size_t size : {1ul, kGmLongest, kGmLongest + 1, 4296ul, 16384ul, 65536ul}) {
        SCOPED_TRACE(size);
        const Bytes secret = Random(size);
        CipherBlob blob(kotest::Sm2Encrypt(ek.get(), secret));
        ULONG n = 0;
        ASSERT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), nullptr, &n), SAR_OK);
        ASSERT_EQ(n, size);
        Bytes out(n);
        const ULONG rv = f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n);
        if (GetParam().model == kGm && size > kGmLongest) {
            EXPECT_NE(rv, SAR_OK);
            continue;
        }
        ASSERT_EQ(rv, SAR_OK);
        out.resize(n);
        EXPECT_EQ(out, secret);
    }
}

/* Messages at the cards' length limits, each given an output buffer of its
 * ciphertext's length: the FAT key deciphers every one, whether its card
 * writes 2 or 4 KiB in one command; the GM key's card holds a message of at
 * most 1,928 bytes and a longer one is refused with the code below, as a
 * ciphertext the card cannot read. */
using Sm2LengthLimitTest = KeyPairTest;

TEST_P(Sm2LengthLimitTest, Sm2DecryptionAtTheCardsLengthLimits)
{
    constexpr ULONG kGmTooLong = SAR_FAIL;
    HCONTAINER c = NewContainer("SkfLimits");
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, SGD_SM2_3, &ecc), SAR_OK);
    PKey ek = Sm2Key(ecc);
    for (const auto &m : kotest::Sm2BoundaryMessages()) {
        SCOPED_TRACE(std::to_string(m.length) + " bytes, near " + m.near);
        const Bytes secret = Random(m.length);
        CipherBlob blob(kotest::Sm2Encrypt(ek.get(), secret));
        Bytes out(m.length + kotest::kSm2CipherOverhead);
        ULONG n = (ULONG)out.size();
        const ULONG rv = f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n);
        if (GetParam().model == kGm && m.length > kotest::kGmLongestSm2Message) {
            EXPECT_EQ(rv, kGmTooLong);
            continue;
        }
        EXPECT_EQ(rv, SAR_OK);
        out.resize(rv == SAR_OK ? n : 0);
        EXPECT_EQ(out, secret);
    }
}

/* A FAT key whose card writes 128 bytes in one command: no command layout
 * carries the ciphertext of a 30- or 31-byte message, which is refused
 * unsent as a wrong input length; a ciphertext that does not decipher is
 * told apart from it, and the lengths either side decipher. */
using Sm2SmallWriteTest = KeyPairTest;

TEST_P(Sm2SmallWriteTest, ALengthNoCommandCarriesIsAWrongInputLength)
{
    HCONTAINER c = NewContainer("SkfSmallWrite");
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, SGD_SM2_3, &ecc), SAR_OK);
    PKey ek = Sm2Key(ecc);
    const struct {
        size_t length;
        bool changed;
        ULONG want;
    } cases[] = {
        {29, false, SAR_OK},   {30, false, SAR_INDATALENERR}, {31, false, SAR_INDATALENERR},
        {32, false, SAR_OK},   {200, false, SAR_OK},          {29, true, SAR_FAIL},
        {200, true, SAR_FAIL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.length) + (k.changed ? " bytes, changed" : " bytes"));
        const Bytes secret = Random(k.length);
        CipherBlob blob(kotest::Sm2Encrypt(ek.get(), secret));
        if (k.changed)
            blob.Get()->Cipher[0] ^= 1;
        Bytes out(k.length);
        ULONG n = (ULONG)out.size();
        const std::string trace = "trace serial=" + plugged_.back();
        ctl().Command(trace);
        EXPECT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), k.want);
        // The card's decryption command (80 34), protected.
        const bool asked = ctl().Command(trace).find("sm:8034") != std::string::npos;
        EXPECT_EQ(asked, k.want != SAR_INDATALENERR);
        if (k.want == SAR_OK) {
            out.resize(n);
            EXPECT_EQ(out, secret);
        }
    }
}

/* The key's card answering its SM2 decryption with 10 bytes where the
 * plaintext is due: a fault of the key's, not the caller's input, so
 * SAR_FAIL on either model (the card layers' code for a malformed answer),
 * not the wrong input length that only a ciphertext length no command
 * layout carries gets. The same decryption goes through after it. */
using Sm2CardFaultTest = KeyPairTest;

TEST_P(Sm2CardFaultTest, ACutDecryptionAnswerIsAFailureNotAWrongLength)
{
    HCONTAINER c = NewContainer("SkfCutAnswer");
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(f->Ex_GenECCKeyPair(c, 1, SGD_SM2_3, &ecc), SAR_OK);
    PKey ek = Sm2Key(ecc);
    // The decryption command: 80 34 on the vendor card, 80 33 ED on the GM.
    const std::string fault = GetParam().model == kFat ? "fault cmd=sm2dec short=10 count=1"
                                                       : "fault cmd=33.ed truncate=10 count=1";
    for (size_t length : {20, 100}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const Bytes secret = Random(length);
        CipherBlob blob(kotest::Sm2Encrypt(ek.get(), secret));
        ASSERT_TRUE(Ok("cos serial=" + plugged_.back() + " " + fault));
        Bytes out(length);
        ULONG n = (ULONG)out.size();
        EXPECT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_FAIL);
        n = (ULONG)out.size();
        ASSERT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_OK);
        out.resize(n);
        EXPECT_EQ(out, secret);
    }
}

TEST_P(KeyPairTest, EnvelopedSm2PairIsImportedAndDecrypts)
{
    HCONTAINER c = NewContainer("SkfEnvelope");
    ASSERT_NE(c, nullptr);
    ECCPUBLICKEYBLOB protect;
    ASSERT_EQ(f->GenECCKeyPair(c, SGD_SM2_1, &protect), SAR_OK);
    PKey pk = Sm2Key(protect);
    EXPECT_EQ(f->ImportECCKeyPair(c, nullptr), SAR_INVALIDPARAMERR);
    // The private value SM2-enciphered directly travels to a FAT key only.
    const bool fat = GetParam().model == kFat;
    const struct {
        ULONG alg;
        ULONG want;
    } cases[] = {{SGD_SMS4_ECB, SAR_OK}, {0, fat ? SAR_OK : SAR_NOTSUPPORTYETERR}};
    for (const auto &k : cases) {
        Sm2Pair pair;
        Secret("enveloped private key", pair.Private());
        Envelope env(pk.get(), pair, k.alg);
        Secret("envelope key", env.Key());
        // A cipher length no key has is refused before anything is read past it.
        ECCCIPHERBLOB *cb = &env.Get()->ECCCipherBlob;
        const ULONG cipherLen = cb->CipherLen;
        cb->CipherLen = 0x7FFFFFFF;
        EXPECT_EQ(f->ImportECCKeyPair(c, env.Get()), SAR_INVALIDPARAMERR);
        cb->CipherLen = cipherLen;
        ASSERT_EQ(f->ImportECCKeyPair(c, env.Get()), k.want) << std::hex << k.alg;
        if (k.want != SAR_OK)
            continue;
        const ECCPUBLICKEYBLOB got = ExportEcc(c, FALSE);
        EXPECT_EQ(PointOf(got), pair.Point());
        const Bytes secret = Random(24);
        Secret("decrypted text", secret);
        CipherBlob blob(kotest::Sm2Encrypt(pair.key.get(), secret));
        Bytes out(64);
        ULONG n = (ULONG)out.size();
        ASSERT_EQ(f->ECCDecrypt(c, FALSE, blob.Get(), out.data(), &n), SAR_OK);
        out.resize(n);
        EXPECT_EQ(out, secret) << std::hex << k.alg;
    }
}

// RSA pairs made by OpenSSL reach the exchange slot as their DER enciphered
// with SM4-ECB (PKCS#7 padding) under a fresh key, which is enciphered with
// PKCS#1 v1.5 to the container's RSA-2048 signature key.
TEST_P(KeyPairTest, EnvelopedRsaPairsAreImportedAndDecrypt)
{
    HCONTAINER c = NewContainer("SkfRsaEnvelope");
    ASSERT_NE(c, nullptr);
    RSAPUBLICKEYBLOB protect;
    ASSERT_EQ(f->GenRSAKeyPair(c, 2048, &protect), SAR_OK);
    PKey pk = RsaKey(protect);
    Bytes bad(128, 1);
    EXPECT_EQ(f->ImportRSAKeyPair(c, SGD_SMS4_ECB, bad.data(), 129, bad.data(), 128),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ImportRSAKeyPair(c, SGD_SMS4_ECB, bad.data(), 128, bad.data(), 0),
              SAR_INVALIDPARAMERR);
    for (int bits : {1024, 2048}) {
        PKey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)bits));
        unsigned char *der = nullptr;
        const int derLen = i2d_PrivateKey(pair.get(), &der);
        ASSERT_GT(derLen, 0);
        const Bytes plainDer(der, der + derLen);
        OPENSSL_clear_free(der, (size_t)derLen);
        const Bytes sm4 = Random(16);
        Secret("envelope key", sm4);
        Bytes enc(plainDer.size() + 16);
        EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
        int n1 = 0, n2 = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(x, EVP_sm4_ecb(), nullptr, sm4.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(x, enc.data(), &n1, plainDer.data(), (int)plainDer.size()), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(x, enc.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(x);
        enc.resize((size_t)(n1 + n2));
        Bytes wrapped = kotest::RsaPkcs1Encrypt(pk.get(), sm4);
        ASSERT_EQ(wrapped.size(), 256u);
        ASSERT_EQ(f->ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), 256, enc.data(),
                                      (ULONG)enc.size()),
                  SAR_OK)
            << bits;
        const RSAPUBLICKEYBLOB got = ExportRsa(c, FALSE);
        EXPECT_EQ(got.BitLen, (ULONG)bits);
        PKey gotKey = RsaKey(got);
        EXPECT_EQ(EVP_PKEY_eq(gotKey.get(), pair.get()), 1) << bits;
        const Bytes secret = Random(20);
        Secret("decrypted text", secret);
        Bytes in = kotest::RsaPkcs1Encrypt(pair.get(), secret);
        Bytes out(256);
        ULONG n = (ULONG)out.size();
        ASSERT_EQ(f->RSADecrypt(c, FALSE, in.data(), (ULONG)in.size(), out.data(), &n), SAR_OK);
        out.resize(n);
        EXPECT_EQ(out, secret) << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, KeyPairTest, ::testing::Values(kFatHid, kGmHid), KindName);
INSTANTIATE_TEST_SUITE_P(Cards, Sm2LengthLimitTest, ::testing::Values(kFatHid, kFatHidWide, kGmHid),
                         KindName);
const KeyKind kFatHidSmallWrite{"FatHidSmallWrite", kFatHid.plug, kFat, "max-write=128"};
INSTANTIATE_TEST_SUITE_P(Cards, Sm2SmallWriteTest, ::testing::Values(kFatHidSmallWrite), KindName);
INSTANTIATE_TEST_SUITE_P(Keys, Sm2CardFaultTest,
                         ::testing::Values(kFatHid, kFatCcid, kGmHid, kGmCcid), KindName);

} // namespace
} // namespace skfe2e
