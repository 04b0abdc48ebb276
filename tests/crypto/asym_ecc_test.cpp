// Curve table, contexts, points and ECDSA, checked against OpenSSL.
#include <gtest/gtest.h>

#include <ko/asym.h>
#include <ko/ecc.h>
#include <ko/hash.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "asym_test_util.h"

namespace {

using namespace asym_test;

// Checks the curve table, contexts, point arithmetic, preparation of the value to sign, ECDSA and
// the key record calls, mostly against OpenSSL. Each CurveCase ties a curve id to OpenSSL's group
// name and the expected sizes, and the table and signature tests loop over them. A context is
// created from an id or from explicit parameters, used for keys, points and signatures, then
// released; ScopedCtx does this for the id form. Points are raw X || Y and signatures raw r || s,
// each half L bytes, so signatures are converted to or from DER when they cross to OpenSSL.
struct CurveCase {
    u32 id;
    const char *name; // OpenSSL's group name
    u32 L;
    u32 bits;
};
// L is the bit length rounded up to bytes: 521 bits take 66. secp224k1 has a 224-bit field but a
// 225-bit order, hence 225 bits and 29 bytes, with a leading zero byte in its coordinates.
const CurveCase kCurves[] = {
    {0x002, "SM2", 32, 256},        {0x101, "prime192v1", 24, 192}, {0x102, "secp224r1", 28, 224},
    {0x103, "prime256v1", 32, 256}, {0x104, "secp384r1", 48, 384},  {0x105, "secp521r1", 66, 521},
    {0x111, "secp192k1", 24, 192},  {0x112, "secp224k1", 29, 225},  {0x113, "secp256k1", 32, 256},
};

// Owns a context for one scope, so it is released even when a failed ASSERT leaves the test early.
// The constructor cannot report failure itself; rv holds the result of KoEccInit.
class ScopedCtx {
public:
    explicit ScopedCtx(u32 id) { rv = KoEccInit(id, &ctx); }
    ~ScopedCtx() { KoEccRelease(&ctx); }
    BlkEccCtxTag *ctx = nullptr;
    u32 rv;
};

// Upper-case digits padded to 2 * L characters, the form the table's texts are compared in. The
// opposite direction, text to bytes, is asym_test::Hex, which the tests call with its qualifier.
std::string Hex(const BIGNUM *bn, u32 L)
{
    Bytes b(L);
    BN_bn2binpad(bn, b.data(), (int)L);
    static const char *k = "0123456789ABCDEF";
    std::string s;
    for (u8 v : b)
        s += k[v >> 4], s += k[v & 15];
    return s;
}

// The table's parameters are OpenSSL's named curves.
TEST(AsymEcc, TableEqualsOpenSslCurves)
{
    for (const CurveCase &c : kCurves) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KoEccGetModLen(c.id), c.L);
        EXPECT_EQ(KoEccGetModBitLen(c.id), c.bits);
        ScopedCtx s(c.id);
        ASSERT_EQ(s.rv, 0u);
        BlkEccCurveParamTag param;
        u32 id = 0;
        ASSERT_EQ(KoEccGetCurveParam(s.ctx, &id, &param), 0u);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(param.u2ModLen, c.L);
        EXPECT_EQ(param.u2BitLen, c.bits);
        EXPECT_EQ(param.u2FieldType, 1);
        EXPECT_EQ(param.u1Cofactor, 1);

        EC_GROUP *g = EC_GROUP_new_by_curve_name(OBJ_sn2nid(c.name));
        ASSERT_NE(g, nullptr);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        EC_GROUP_get_curve(g, p, a, b, nullptr);
        EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
        EXPECT_EQ(param.szP, Hex(p, c.L));
        EXPECT_EQ(param.szA, Hex(a, c.L));
        EXPECT_EQ(param.szB, Hex(b, c.L));
        EXPECT_EQ(param.szGx, Hex(x, c.L));
        EXPECT_EQ(param.szGy, Hex(y, c.L));
        // The order is padded to L bytes as well; for secp224k1 it is the one value that needs the
        // 29th byte.
        EXPECT_EQ(param.szN, Hex(EC_GROUP_get0_order(g), c.L));
        EXPECT_EQ(strlen(param.szP), 2 * c.L);
        for (BIGNUM *v : {p, a, b, x, y})
            BN_free(v);
        EC_GROUP_free(g);
    }
    EXPECT_EQ(KoEccGetModLen(0x106), 0u);
    EXPECT_EQ(KoEccGetModBitLen(0x106), 0u);
    // A marker that is never dereferenced: a refused KoEccInit must leave the caller's pointer as
    // it was.
    BlkEccCtxTag *ctx = reinterpret_cast<BlkEccCtxTag *>(0x1234);
    EXPECT_EQ(KoEccInit(0x106, &ctx), 0xE0600013u);
    EXPECT_EQ(ctx, reinterpret_cast<BlkEccCtxTag *>(0x1234));
}

TEST(AsymEcc, ExplicitParameters)
{
    BlkEccCurveParamTag param;
    {
        // The parameters are used after this scope has released the context they came from.
        ScopedCtx s(0x103);
        ASSERT_EQ(KoEccGetCurveParam(s.ctx, nullptr, &param), 0u);
    }
    BlkEccCtxTag *ctx = nullptr;
    u32 id = 0;
    // Parameters equal to a table entry are recognised, so the context reports that entry's id,
    // 0x103. KoEccGetCurveParam accepts null for whichever output is not wanted, as both forms
    // here show.
    ASSERT_EQ(KoEccInitWithCurve(&param, &ctx), 0u);
    KoEccGetCurveParam(ctx, &id, nullptr);
    EXPECT_EQ(id, 0x103u);
    KoEccRelease(&ctx);
    EXPECT_EQ(ctx, nullptr);

    // One changed digit of b: G is no longer on the curve, so the parameters
    // are refused rather than giving a context that cannot compute.
    BlkEccCurveParamTag changed = param;
    // Choosing between A and B ensures that the digit really changes, whatever it was.
    changed.szB[0] = changed.szB[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(KoEccInitWithCurve(&changed, &ctx), 0xE0600003u);
    // Lower-case texts match the table without regard to case.
    BlkEccCurveParamTag k1;
    {
        ScopedCtx s(0x113);
        ASSERT_EQ(KoEccGetCurveParam(s.ctx, nullptr, &k1), 0u);
    }
    // szA and szB are left out because a = 0 and b = 7 on secp256k1 have no letters to change.
    for (char *f : {k1.szP, k1.szGx, k1.szGy, k1.szN})
        for (char *q = f; *q; ++q)
            *q = (char)tolower(*q);
    ASSERT_EQ(KoEccInitWithCurve(&k1, &ctx), 0u);
    KoEccGetCurveParam(ctx, &id, nullptr);
    EXPECT_EQ(id, 0x113u);
    KoEccRelease(&ctx);

    // A curve outside the table: secp256k1 with another generator (2G).
    {
        ScopedCtx s(0x113);
        u8 two[32] = {0}, G[64], G2[64];
        // The scalar is 1 here, so KoEccGetPubKey returns the generator G itself, and adding G to
        // itself gives 2G.
        two[31] = 1;
        ASSERT_EQ(KoEccGetPubKey(s.ctx, two, G), 0u);
        ASSERT_EQ(KoEccPointAdd(s.ctx, G, G, G2), 0u);
        ASSERT_EQ(KoEccGetCurveParam(s.ctx, nullptr, &k1), 0u);
        static const char *kHex = "0123456789ABCDEF";
        // Each byte becomes two digits in place, 0xC6 giving C then 6. Bytes 0 to 31 of G2 are X
        // and 32 to 63 are Y; the texts keep their length of 64.
        for (int i = 0; i < 32; ++i) {
            k1.szGx[2 * i] = kHex[G2[i] >> 4], k1.szGx[2 * i + 1] = kHex[G2[i] & 15];
            k1.szGy[2 * i] = kHex[G2[32 + i] >> 4], k1.szGy[2 * i + 1] = kHex[G2[32 + i] & 15];
        }
    }
    // The group has prime order, so 2G generates all of it and the order and cofactor taken from
    // the table still hold. Only the generator differs, which is enough to miss the table and get
    // the id 0x1FF.
    ASSERT_EQ(KoEccInitWithCurve(&k1, &ctx), 0u);
    KoEccGetCurveParam(ctx, &id, nullptr);
    EXPECT_EQ(id, 0x1FFu);
    u8 d[32], XY[64], e[32], rs[64];
    ASSERT_EQ(KoEccGenKey(ctx, d, XY), 0u);
    memset(e, 0x42, 32);
    ASSERT_EQ(KoEccSign(ctx, d, e, rs), 0u);
    EXPECT_EQ(KoEccVerify(ctx, XY, e, rs), 0u);
    EXPECT_EQ(KoEccPointCheck(ctx, XY, 64), 0u);
    KoEccRelease(&ctx);

    // Fields beyond OpenSSL's 661 bits are refused as unsupported.
    BlkEccCurveParamTag huge;
    memset(&huge, 0, sizeof huge);
    huge.u2ModLen = 100;
    huge.u2BitLen = 800;
    huge.u2FieldType = 1;
    huge.u1Cofactor = 1;
    // 200 digits are 100 bytes or 800 bits, in agreement with the two lengths above. The size is
    // what gets refused, with the unsupported code and not the one for bad curve data.
    memset(huge.szP, 'F', 200);
    for (char *f : {huge.szA, huge.szB, huge.szGx, huge.szGy, huge.szN})
        strcpy(f, "03");
    EXPECT_EQ(KoEccInitWithCurve(&huge, &ctx), 0xE0600013u);

    // k1 was accepted above, so each refusal from here on comes from the one field changed. Each
    // field is restored before the next is tried.
    k1.u4Reserved = 1;
    EXPECT_EQ(KoEccInitWithCurve(&k1, &ctx), 0xE0600007u);
    k1.u4Reserved = 0;
    k1.u2ModLen = 31;
    EXPECT_EQ(KoEccInitWithCurve(&k1, &ctx), 0xE0600007u);
    k1.u2ModLen = 32;
    // G is not a hex digit. Unreadable text gives 0xE0600003, like a point off the curve, while
    // the inconsistent length above gives 0xE0600007.
    strcpy(k1.szA, "0G");
    EXPECT_EQ(KoEccInitWithCurve(&k1, &ctx), 0xE0600003u);
}

// ECDSA signatures cross-verify with OpenSSL in both directions on every curve.
TEST(AsymEcc, EcdsaCrossVerifiesWithOpenSsl)
{
    for (const CurveCase &c : kCurves) {
        // SM2 signatures follow a different scheme from ECDSA, so the curve has no place in this
        // exchange.
        if (c.id == 2)
            continue;
        SCOPED_TRACE(c.name);
        // SHA-256 is longer than the order of the 192-bit and 224-bit curves, so there both sides
        // must also cut the digest to the same leftmost bits.
        const u32 hashId = c.id == 0x105 ? KO_HASH_SHA512 : KO_HASH_SHA256;
        const EVP_MD *md = c.id == 0x105 ? EVP_sha512() : EVP_sha256();
        ScopedCtx s(c.id);
        ASSERT_EQ(s.rv, 0u);
        Bytes msg = RandBytes(61);

        // Ours, verified by OpenSSL.
        Bytes d(c.L), XY(2 * c.L), rs(2 * c.L);
        ASSERT_EQ(KoEccGenKey(s.ctx, d.data(), XY.data()), 0u);
        EVP_PKEY *pub = EcPkeyFromRaw(c.name, nullptr, XY.data(), c.L);
        ASSERT_NE(pub, nullptr);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(KoEccSignMsg(s.ctx, d.data(), hashId, msg.data(), (u32)msg.size(), rs.data()),
                      0u);
            EXPECT_TRUE(EvpVerify(pub, md, msg, RsToDer(rs.data(), c.L)));
        }
        EVP_PKEY_free(pub);

        // OpenSSL's, verified here.
        Bytes d2, XY2;
        EVP_PKEY *priv = GenOpenSslEc(c.name, c.L, &d2, &XY2);
        ASSERT_NE(priv, nullptr);
        Bytes der = EvpSign(priv, md, msg);
        Bytes rs2 = DerToRs(der, c.L);
        EXPECT_EQ(KoEccVerifySignatureMsg(s.ctx, XY2.data(), hashId, msg.data(), (u32)msg.size(),
                                          rs2.data()),
                  0u);
        // With one bit of the message flipped, the same key and signature must give 0xE0600006,
        // the code for a signature that does not match.
        msg[0] ^= 1;
        EXPECT_EQ(KoEccVerifySignatureMsg(s.ctx, XY2.data(), hashId, msg.data(), (u32)msg.size(),
                                          rs2.data()),
                  0xE0600006u);
        // The public point OpenSSL derived equals ours from the same d.
        Bytes XY3(2 * c.L);
        ASSERT_EQ(KoEccGetPubKey(s.ctx, d2.data(), XY3.data()), 0u);
        EXPECT_EQ(XY3, XY2);
        EVP_PKEY_free(priv);
    }
}

TEST(AsymEcc, ValueToSign)
{
    Bytes msg = RandBytes(40);
    u8 digest[64];
    KoHashData(KO_HASH_SHA256, msg.data(), 40, digest);
    // secp224k1 (225 bits): the leftmost 225 bits of SHA-256, as 29 bytes.
    u8 e[66];
    ASSERT_EQ(KoEccGenSignData(0x112, KO_HASH_SHA256, nullptr, nullptr, msg.data(), 40, e), 0u);
    BIGNUM *full = BN_bin2bn(digest, 32, nullptr), *want = BN_new();
    // Dropping 256 - 225 = 31 bits on the right keeps the leftmost 225. They fill 29 bytes (232
    // bits) with seven zero bits in front.
    BN_rshift(want, full, 256 - 225);
    Bytes w(29);
    BN_bn2binpad(want, w.data(), 29);
    EXPECT_EQ(Bytes(e, e + 29), w);
    BN_free(full);
    BN_free(want);
    // P-256 with SHA-1: the whole digest, left-padded to 32 bytes.
    KoHashData(KO_HASH_SHA1, msg.data(), 40, digest);
    ASSERT_EQ(KoEccGenSignData(0x103, KO_HASH_SHA1, nullptr, nullptr, msg.data(), 40, e), 0u);
    // 32 - 20 = 12 zero bytes come before the SHA-1 digest.
    EXPECT_EQ(Bytes(e, e + 12), Bytes(12, 0));
    EXPECT_EQ(Bytes(e + 12, e + 32), Bytes(digest, digest + 20));
    // P-521 with SHA-512: padded to 66 bytes.
    KoHashData(KO_HASH_SHA512, msg.data(), 40, digest);
    ASSERT_EQ(KoEccGenSignData(0x105, KO_HASH_SHA512, nullptr, nullptr, msg.data(), 40, e), 0u);
    EXPECT_EQ(Bytes(e, e + 2), Bytes(2, 0));
    EXPECT_EQ(Bytes(e + 2, e + 66), Bytes(digest, digest + 64));
    EXPECT_EQ(KoEccGenSignData(0x106, KO_HASH_SHA1, nullptr, nullptr, msg.data(), 40, e),
              0xE0600013u);
}

TEST(AsymEcc, PointsAndChecks)
{
    ScopedCtx s(0x103);
    u8 one[32] = {0}, G[64], P[64], sum[64], prod[64];
    // With d = 1 the public key is the generator, which can be compared with the table's text.
    one[31] = 1;
    ASSERT_EQ(KoEccGetPubKey(s.ctx, one, G), 0u);
    BlkEccCurveParamTag param;
    KoEccGetCurveParam(s.ctx, nullptr, &param);
    EXPECT_EQ(Bytes(G, G + 32), asym_test::Hex(param.szGx));
    EXPECT_EQ(KoEccPointCheck(s.ctx, G, 64), 0u);
    // A length other than 2 * L is a bad argument (0xE0600007); a point of the right length that
    // is off the curve gives 0xE0600003 below.
    EXPECT_EQ(KoEccPointCheck(s.ctx, G, 63), 0xE0600007u);
    memcpy(P, G, 64);
    // For a given X only Y and p - Y lie on the curve, so changing the last bit of G's Y leaves
    // it.
    P[63] ^= 1;
    EXPECT_EQ(KoEccPointCheck(s.ctx, P, 64), 0xE0600003u);
    // 2G by addition and by multiplication.
    u8 two[32] = {0};
    two[31] = 2;
    // Adding a point to itself needs the doubling rule, as the ordinary slope would divide by
    // zero; multiplication by 2 gives an independent result to compare.
    ASSERT_EQ(KoEccPointAdd(s.ctx, G, G, sum), 0u);
    ASSERT_EQ(KoEccPointMul(s.ctx, two, G, prod), 0u);
    EXPECT_EQ(Bytes(sum, sum + 64), Bytes(prod, prod + 64));
    // d = 0 has no public point.
    u8 zero[32] = {0};
    // Zero times G is the point at infinity, which has no X and Y to return.
    EXPECT_EQ(KoEccGetPubKey(s.ctx, zero, P), 0xE0600003u);
}

TEST(AsymEcc, VerifyRefusals)
{
    ScopedCtx s(0x103);
    u8 d[32], XY[64], e[32], rs[64];
    ASSERT_EQ(KoEccGenKey(s.ctx, d, XY), 0u);
    memset(e, 7, 32);
    ASSERT_EQ(KoEccSign(s.ctx, d, e, rs), 0u);
    ASSERT_EQ(KoEccVerify(s.ctx, XY, e, rs), 0u);
    BlkEccCurveParamTag param;
    KoEccGetCurveParam(s.ctx, nullptr, &param);
    Bytes n = asym_test::Hex(param.szN);
    u8 bad[64];
    // r and s must lie between 1 and n - 1, so n is the first value too large. The valid s is
    // kept, leaving r as the only reason to refuse.
    memcpy(bad, n.data(), 32); // r = n
    memcpy(bad + 32, rs + 32, 32);
    EXPECT_EQ(KoEccVerify(s.ctx, XY, e, bad), 0xE0600006u);
    // Only the first half is cleared; the second still holds the valid s.
    memset(bad, 0, 32); // r = 0
    EXPECT_EQ(KoEccVerify(s.ctx, XY, e, bad), 0xE0600006u);
    memcpy(bad, rs, 32);
    memset(bad + 32, 0, 32); // s = 0
    EXPECT_EQ(KoEccVerify(s.ctx, XY, e, bad), 0xE0600006u);
    // A public key off the curve is refused as a bad argument, 0xE0600007, and not reported as a
    // signature mismatch.
    XY[63] ^= 1;
    EXPECT_EQ(KoEccVerify(s.ctx, XY, e, rs), 0xE0600007u);
}

// The key record dispatch with curve keys.
TEST(AsymEcc, RecordDispatch)
{
    BlkAsymKeyTag key;
    // The record starts zeroed with only the algorithm id set; generating the key fills in the
    // length, the private value and the point.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = 0x103;
    ASSERT_EQ(KoAsymGenKeyPair(&key), 0u);
    EXPECT_EQ(key.m_u4ModLen, 32u);
    ScopedCtx s(0x103);
    u8 XY[64];
    // Deriving the point again from the private value shows that both halves of the record belong
    // together.
    ASSERT_EQ(KoEccGetPubKey(s.ctx, key.m_u1EccD, XY), 0u);
    EXPECT_EQ(Bytes(XY, XY + 32), Bytes(key.m_u1EccX, key.m_u1EccX + 32));
    EXPECT_EQ(Bytes(XY + 32, XY + 64), Bytes(key.m_u1EccY, key.m_u1EccY + 32));

    Bytes msg = RandBytes(33);
    u8 sig[64];
    u32 len = 0;
    // With a null signature buffer the call only reports the length, 2 * 32 = 64. That length is
    // then passed in with the real buffer.
    ASSERT_EQ(KoAsymSignMsg(&key, KO_HASH_SHA256, msg.data(), 33, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    ASSERT_EQ(KoAsymSignMsg(&key, KO_HASH_SHA256, msg.data(), 33, sig, &len), 0u);
    EXPECT_EQ(KoAsymVerifySignatureMsg(&key, 0, KO_HASH_SHA256, msg.data(), 33, sig, 64), 0u);
    EVP_PKEY *pub = EcPkeyFromRaw("prime256v1", nullptr, XY, 32);
    EXPECT_TRUE(EvpVerify(pub, EVP_sha256(), msg, RsToDer(sig, 32)));
    EVP_PKEY_free(pub);
    // Prepared value through KoAsymSign / KoAsymVerifySignature.
    u8 e[32];
    // KoAsymSign takes the prepared value where KoAsymSignMsg takes the message, so the hashing
    // step is done here first.
    ASSERT_EQ(KoEccGenSignData(0x103, KO_HASH_SHA256, nullptr, nullptr, msg.data(), 33, e), 0u);
    len = 0;
    EXPECT_EQ(KoAsymSign(&key, e, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    len = 64;
    ASSERT_EQ(KoAsymSign(&key, e, sig, &len), 0u);
    EXPECT_EQ(KoAsymVerifySignature(&key, KO_HASH_SHA256, e, sig, 64), 0u);
    EXPECT_EQ(KoAsymVerifySignature(&key, KO_HASH_SHA256, e, sig, 63), 0xE0600007u);
    u32 outLen = 0;
    // A 0x103 key cannot encrypt through KoAsymEnc: it is refused as unsupported even when only
    // the length is asked for.
    EXPECT_EQ(KoAsymEnc(&key, msg.data(), 33, nullptr, &outLen), 0xE0600013u);

    BlkAsymKeyTag other;
    memset(&other, 0, sizeof other);
    other.m_u4AlgId = 0x106;
    EXPECT_EQ(KoAsymGenKeyPair(&other), 0xE0600013u);
    // 0x1FF marks explicit parameters outside the table, so a record holding only this id names no
    // usable curve. Signing and verifying refuse it with different codes.
    other.m_u4AlgId = 0x1FF;
    EXPECT_EQ(KoAsymSign(&other, e, sig, &len), 0xE0600013u);
    EXPECT_EQ(KoAsymVerifySignature(&other, KO_HASH_SHA256, e, sig, 64), 0xE0600007u);
    other.m_u4AlgId = 7;
    EXPECT_EQ(KoAsymGenKeyPair(&other), 0xE0600013u);
}

} // namespace
