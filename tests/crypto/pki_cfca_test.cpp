// CFCA key envelopes: the RSA form opens with `openssl pkeyutl -decrypt`
// and 3DES, the SM2 form with SM2 decryption, and the SM2 key-pair
// envelope reader keeps C2 within its buffer.
#include <gtest/gtest.h>

#include <algorithm>

#include <ko/cfca.h>
#include <ko/cipher.h>
#include <ko/der.h>
#include <ko/runtime.h>
#include <ko/sm2.h>

#include "pki_test_util.h"

namespace {

using namespace pki_test;
using crypto_test::FromHex;

// Holds copies of what the decoder returned, so tests can compare values without tracking its
// buffers. An empty key means that no encrypted session key came back, as in the SM2 form.
struct Envelope {
    u32 keyAlg = 0, symm = 0;
    Bytes key, priv;
};

// The decoder allocates ek and epk; their bytes are copied into out and both buffers are released
// here, so callers own nothing but the vectors.
u32 Decode(const Bytes &env, Envelope *out)
{
    u8 *ek = nullptr, *epk = nullptr;
    u32 ekLen = 0, epkLen = 0;
    const u32 rv = KoCfcaEnvelopDataDecode(env.data(), (u32)env.size(), &out->keyAlg, &out->symm,
                                           &ek, &ekLen, &epk, &epkLen);
    if (rv == KO_R_OK) {
        // Without a session key, ek stays null and out->key keeps whatever it held before, so a
        // test that checks for an empty key needs a fresh Envelope.
        if (ek)
            out->key.assign(ek, ek + ekLen);
        out->priv.assign(epk, epk + epkLen);
    }
    // Runs on success and failure alike. Both pointers start as null, so nothing indeterminate is
    // passed on when the decoder stops early.
    KoMemFree(reinterpret_cast<void **>(&ek));
    KoMemFree(reinterpret_cast<void **>(&epk));
    return rv;
}

// Returns the envelope by value and the status through rv, so a test of a refusal can ignore the
// bytes and look at rv alone.
Bytes Make(const BlkAsymKeyTag &recipient, u32 symm, const BlkAsymKeyTag &carried, u32 *rv)
{
    u8 *env = nullptr;
    u32 len = 0;
    *rv = KoCfcaEnvelopData(&recipient, symm, &carried, &env, &len);
    // With a null env the range is empty whatever len holds, which gives an empty vector.
    Bytes out(env, env + (env ? len : 0));
    KoMemFree(reinterpret_cast<void **>(&env));
    return out;
}

TEST(Cfca, RsaEnvelopeOpensWithOpensslPkeyutl)
{
    KeyPair recipient, carried;
    Generate(Kind::Rsa, recipient, 2048);
    Generate(Kind::Rsa, carried, 1024);
    u32 rv = 0;
    const Bytes env = Make(recipient.rec, KO_SYMM_3DES_3KEY, carried.rec, &rv);
    ASSERT_EQ(rv, KO_R_OK);
    // SEQUENCE { 1, rsaEncryption, 1.3.6.1.4.1.4929.1.7, key, private key }
    const Bytes head = FromHex("020101"
                               "06092a864886f70d010101"
                               "06092b06010401a6410107");
    // Searching for the run of bytes avoids parsing the outer SEQUENCE, whose length octets depend
    // on the size of the keys.
    EXPECT_NE(std::search(env.begin(), env.end(), head.begin(), head.end()), env.end());
    Envelope e;
    ASSERT_EQ(Decode(env, &e), KO_R_OK);
    EXPECT_EQ(e.keyAlg, KO_ASYM_RSA);
    EXPECT_EQ(e.symm, KO_SYMM_3DES_3KEY);
    // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes.
    ASSERT_EQ(e.key.size(), 256u);
    EXPECT_EQ(e.priv.size() % 8, 0u);

    Scratch s;
    s.WriteKey("r.pem", recipient.pkey);
    s.Write("ek.bin", e.key);
    ASSERT_EQ(s.Sh("openssl pkeyutl -decrypt -inkey r.pem -in ek.bin -out sk.bin"), 0) << s.Log();
    const Bytes session = s.Read("sk.bin");
    // Three-key 3DES takes three 8-byte keys, hence 24 bytes.
    ASSERT_EQ(session.size(), 24u);
    const Bytes plain = crypto_test::Evp("DES-EDE3-ECB", false, true, session, {}, e.priv);
    u8 want[4096];
    // Goes in as the room in want and comes back as the length written.
    u32 wantLen = sizeof want;
    ASSERT_EQ(KoDerEncodePriKey(&carried.rec, want, &wantLen), KO_R_OK);
    EXPECT_EQ(plain, Bytes(want, want + wantLen));

    // The same RSA recipient with SM4 is refused. The returned bytes are dropped because rv
    // carries the result.
    Make(recipient.rec, KO_SYMM_SM4, carried.rec, &rv);
    EXPECT_EQ(rv, KO_R_BAD_DATA);
}

TEST(Cfca, Sm2EnvelopeDecryptsToTheCarriedKey)
{
    KeyPair recipient, carried;
    Generate(Kind::Sm2, recipient);
    Generate(Kind::Sm2, carried);
    u32 rv = 0;
    const Bytes env = Make(recipient.rec, 0, carried.rec, &rv);
    ASSERT_EQ(rv, KO_R_OK);
    Envelope e;
    ASSERT_EQ(Decode(env, &e), KO_R_OK);
    EXPECT_EQ(e.keyAlg, KO_ASYM_SM2);
    EXPECT_EQ(e.symm, 0u);
    EXPECT_TRUE(e.key.empty());
    // 64 bytes of point, 32 bytes of hash and as many bytes as the plaintext: 64 + 32 + 96 = 192.
    ASSERT_EQ(e.priv.size(), 192u);
    u8 plain[256];
    u32 plainLen = sizeof plain;
    ASSERT_EQ(KoSm2Dec(recipient.rec.m_u1Sm2D, e.priv.data(), (u32)e.priv.size(), plain, &plainLen),
              KO_R_OK);
    EXPECT_EQ(Bytes(plain, plain + plainLen),
              Bytes(carried.rec.m_u1Sm2X, carried.rec.m_u1Sm2X + 96));

    // Exactly one element: two in a row are refused.
    Bytes two = env;
    two.insert(two.end(), env.begin(), env.end());
    EXPECT_NE(Decode(two, &e), KO_R_OK);
}

// The SM2 key-pair envelope: seven DER elements one after the other.
Bytes KeyPairEnvelope(u32 c2Len)
{
    Bytes out;
    // Appends one element: tag, then length, then content. n counts the header octets written so
    // far, so the length lands right after the tag.
    auto put = [&](u8 tag, const Bytes &content) {
        u8 hdr[8];
        u32 n = KoBerEncodeTag(tag, hdr);
        n += KoBerEncodeLen((u32)content.size(), hdr + n);
        out.insert(out.end(), hdr, hdr + n);
        out.insert(out.end(), content.begin(), content.end());
    };
    // x has a leading zero octet and y has none, so the reader meets a 33-byte and a 32-byte
    // coordinate. Distinct fill bytes show where each part ends up.
    Bytes x(33, 0xA1), y(32, 0xB2), c3(32, 0xC3), c2(c2Len, 0xD4), pub(66, 0xE5), d(32, 0xF6);
    x[0] = 0;
    // A BIT STRING starts with its count of unused bits, here 0; the 4 after it marks an
    // uncompressed point. That leaves 64 bytes of coordinates.
    pub[0] = 0;
    pub[1] = 4;
    put(0x06, FromHex("2a811ccf5501822d"));
    put(0x02, x);
    put(0x02, y);
    put(0x04, c3);
    put(0x04, c2);
    put(0x03, pub);
    put(0x04, d);
    return out;
}

TEST(Cfca, Sm2KeyPairEnvelopeReordersAndBoundsC2)
{
    // 416 is the largest C2 that fits, 417 fits after trimming, and 418 is the first even length
    // past the limit.
    for (u32 c2Len : {32u, 416u, 417u, 418u}) {
        const Bytes env = KeyPairEnvelope(c2Len);
        u32 alg = 0, cipherLen = 0, pubLen = 0, privLen = 0;
        u8 *cipher = nullptr, *pub = nullptr, *priv = nullptr;
        const u32 rv = KoCfcaSm2EnvelopDataDecode(env.data(), (u32)env.size(), &alg, &cipher,
                                                  &cipherLen, &pub, &pubLen, &priv, &privLen);
        // An odd C2 loses its first byte, so 417 becomes 416 and fits.
        if (c2Len > 417) {
            EXPECT_EQ(rv, KO_R_BAD_DATA) << c2Len;
            continue;
        }
        ASSERT_EQ(rv, KO_R_OK) << c2Len;
        // Clears the lowest bit: 417 becomes 416, while 32 and 416 stay as they are. The largest
        // output is then 96 + 416 = 512 bytes.
        const u32 c2 = c2Len & ~1u;
        EXPECT_EQ(alg, KO_ASYM_SM2);
        ASSERT_EQ(cipherLen, 96 + c2);
        // The envelope lists C3 before C2, but the output is point, C2, C3. These checks pin that
        // order and the removal of x's leading zero.
        EXPECT_EQ(Bytes(cipher, cipher + 32), Bytes(32, 0xA1));
        EXPECT_EQ(Bytes(cipher + 64, cipher + 64 + c2), Bytes(c2, 0xD4));
        EXPECT_EQ(Bytes(cipher + 64 + c2, cipher + 96 + c2), Bytes(32, 0xC3));
        EXPECT_EQ(pubLen, 64u);
        EXPECT_EQ(Bytes(pub, pub + 64), Bytes(64, 0xE5));
        EXPECT_EQ(privLen, 32u);
        KoMemFree(reinterpret_cast<void **>(&cipher));
        KoMemFree(reinterpret_cast<void **>(&pub));
        KoMemFree(reinterpret_cast<void **>(&priv));
    }
}

} // namespace
