// The SM9 tower and pairing: ring laws of Fq12 on random elements, the
// Frobenius map, the cyclotomic squaring, bilinearity and non-degeneracy of
// the pairing, GT membership, and the group checks of the point decoders.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "../../src/crypto/sm9/sm9_internal.h"
#include "../../src/crypto/sm9/sm9_scalar.h"

#include <cstring>
#include <string>
#include <vector>

using namespace ko::sm9;

namespace {

Fp RandFp()
{
    u8 b[32];
    RAND_bytes(b, sizeof b);
    b[0] &= 0x7F; /* below q */
    Fp r;
    EXPECT_TRUE(fp_from_bytes(r, b));
    return r;
}

Fp12 RandFp12()
{
    Fp12 x;
    Fp *c = &x.a.a.a;
    for (int i = 0; i < 12; ++i)
        c[i] = RandFp();
    return x;
}

void RandScalar(u8 k[32])
{
    RAND_bytes(k, 32);
    k[0] &= 0x7F; /* below N */
}

/* x^((q^6 - 1)(q^2 + 1)): an element of the cyclotomic subgroup */
Fp12 Cyclotomic(const Fp12 &x)
{
    Fp12 inv, f, t;
    fp12_inv(inv, x);
    fp12_conj(f, x);
    fp12_mul(f, f, inv);
    Fp12Frob(t, f);
    Fp12Frob(t, t);
    fp12_mul(f, f, t);
    return f;
}

TEST(Sm9Field, Fp12RingLaws)
{
    for (int i = 0; i < 4; ++i) {
        Fp12 x = RandFp12(), y = RandFp12(), t, u, one;
        fp12_one(one);
        fp12_inv(t, x);
        fp12_mul(t, t, x);
        EXPECT_TRUE(fp12_eq(t, one)) << "x * x^-1";
        fp12_sqr(t, x);
        fp12_mul(u, x, x);
        EXPECT_TRUE(fp12_eq(t, u)) << "x^2";
        fp12_mul(t, x, y);
        fp12_mul(u, y, x);
        EXPECT_TRUE(fp12_eq(t, u)) << "commutative";
        /* the Frobenius map is multiplicative and of order 12 */
        Fp12 fx, fy, fxy;
        Fp12Frob(fx, x);
        Fp12Frob(fy, y);
        fp12_mul(t, x, y);
        Fp12Frob(fxy, t);
        fp12_mul(u, fx, fy);
        EXPECT_TRUE(fp12_eq(fxy, u)) << "frob(xy)";
        t = x;
        for (int k = 0; k < 12; ++k)
            Fp12Frob(t, t);
        EXPECT_TRUE(fp12_eq(t, x)) << "frob^12";
        /* six Frobenius steps are the conjugation */
        t = x;
        for (int k = 0; k < 6; ++k)
            Fp12Frob(t, t);
        fp12_conj(u, x);
        EXPECT_TRUE(fp12_eq(t, u)) << "frob^6 = conj";
    }
}

TEST(Sm9Field, CyclotomicSquaringAndInverse)
{
    Fp12 c = Cyclotomic(RandFp12()), a, b, one;
    fp12_cyc_sqr(a, c);
    fp12_sqr(b, c);
    EXPECT_TRUE(fp12_eq(a, b));
    fp12_conj(a, c); /* the inverse of a unitary element is its conjugate */
    fp12_mul(a, a, c);
    fp12_one(one);
    EXPECT_TRUE(fp12_eq(a, one));
}

TEST(Sm9Field, GtEncodingOfOne)
{
    Fp12 one;
    fp12_one(one);
    u8 enc[384], want[384] = {0};
    want[383] = 1;
    GtEncode(enc, one);
    EXPECT_EQ(0, memcmp(enc, want, sizeof enc));
}

TEST(Sm9Pairing, BilinearAndNonDegenerate)
{
    Fp12 e, ea, eb, t, one;
    fp12_one(one);
    ASSERT_TRUE(Pairing(e, G1Generator(), G2Generator()));
    EXPECT_FALSE(fp12_eq(e, one));
    EXPECT_TRUE(GtMember(e));
    u8 a[32], b[32];
    RandScalar(a);
    RandScalar(b);
    G1Aff pa;
    G2Aff qb;
    ASSERT_TRUE(G1Mul(pa, G1Generator(), a));
    ASSERT_TRUE(G2Mul(qb, G2Generator(), b));
    /* e(aP, bQ) = e(P, Q)^(ab) = (e(aP, Q))^b */
    ASSERT_TRUE(Pairing(ea, pa, G2Generator()));
    GtPow(t, e, a);
    EXPECT_TRUE(fp12_eq(ea, t));
    ASSERT_TRUE(Pairing(eb, pa, qb));
    GtPow(t, ea, b);
    EXPECT_TRUE(fp12_eq(eb, t));
    EXPECT_TRUE(GtMember(eb));
}

TEST(Sm9Pairing, MembershipRefusesOutsiders)
{
    Fp12 x = RandFp12(), zero;
    EXPECT_FALSE(GtMember(x));
    /* in the cyclotomic subgroup but not of order N */
    EXPECT_FALSE(GtMember(Cyclotomic(x)));
    memset(&zero, 0, sizeof zero);
    EXPECT_FALSE(GtMember(zero));
}

/* x^e by square and multiply over the general product: any element, any
 * exponent (the definition the membership test stands for). */
Fp12 PowAny(const Fp12 &x, const Fp &e)
{
    Fp12 acc;
    fp12_one(acc);
    for (int i = 255; i >= 0; --i) {
        fp12_sqr(acc, acc);
        if ((e.v[i / 64] >> (i % 64)) & 1)
            fp12_mul(acc, acc, x);
    }
    return acc;
}

/* [e]P by double and add over the complete addition; false at infinity. */
bool MulAny(G2Aff &r, const G2Aff &p, const Fp &e)
{
    bool inf = true;
    for (int i = 255; i >= 0; --i) {
        if (!inf)
            inf = !G2Add(r, r, r);
        if ((e.v[i / 64] >> (i % 64)) & 1) {
            if (inf) {
                r = p;
                inf = false;
            } else {
                inf = !G2Add(r, r, p);
            }
        }
    }
    return !inf;
}

/* x = 1 + u: a point of the twist outside the order-N subgroup */
G2Aff OffSubgroupPoint(u8 enc[128])
{
    const char *hex = "0000000000000000000000000000000000000000000000000000000000000001"
                      "0000000000000000000000000000000000000000000000000000000000000001"
                      "231BF6749AC68A2223472AFBD4341831D08572CF445EA350ACF8D3B903D69B91"
                      "1EBD2E84018FA77C3FC8399D45D9DC3C87862881CC21539326F6E078A8F3E5E7";
    for (int i = 0; i < 128; ++i)
        enc[i] = (u8)std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
    G2Aff q;
    fp_from_bytes(q.x.b, enc);
    fp_from_bytes(q.x.a, enc + 32);
    fp_from_bytes(q.y.b, enc + 64);
    fp_from_bytes(q.y.a, enc + 96);
    return q;
}

/* Elements whose order divides only the cofactor, alone and times a member:
 * the membership tests take one power by t, and must still refuse every
 * element with a part outside the order-N subgroup. */
TEST(Sm9Pairing, MembershipRefusesCofactorParts)
{
    Fp12 z = PowAny(Cyclotomic(RandFp12()), kN), g, gz;
    ASSERT_FALSE(fp12_is_one(z));
    ASSERT_TRUE(Pairing(g, G1Generator(), G2Generator()));
    fp12_mul(gz, g, z);
    EXPECT_TRUE(fp12_is_one(PowAny(g, kN)));
    EXPECT_TRUE(GtMember(g));
    EXPECT_FALSE(GtMember(z));
    EXPECT_FALSE(GtMember(gz));

    u8 enc[128];
    G2Aff off = OffSubgroupPoint(enc), c, d, n;
    ASSERT_TRUE(MulAny(c, off, kN)); /* order dividing the cofactor */
    ASSERT_TRUE(G2Add(d, c, G2Generator()));
    EXPECT_FALSE(MulAny(n, G2Generator(), kN));
    G2Aff back;
    for (const G2Aff *p : {&c, &d}) {
        ASSERT_TRUE(G2OnCurve(*p));
        G2Encode(enc, *p);
        EXPECT_FALSE(G2Decode(back, enc));
    }
    G2Encode(enc, G2Generator());
    EXPECT_TRUE(G2Decode(back, enc));
}

TEST(Sm9Points, DecodersCheckTheGroup)
{
    u8 g1[64], g2[128];
    G1Encode(g1, G1Generator());
    G2Encode(g2, G2Generator());
    G1Aff p;
    G2Aff q;
    EXPECT_TRUE(G1Decode(p, g1));
    EXPECT_TRUE(G2Decode(q, g2));
    u8 bad1[64], bad2[128];
    memcpy(bad1, g1, 64);
    bad1[63] ^= 1; /* off the curve */
    EXPECT_FALSE(G1Decode(p, bad1));
    memset(bad1, 0xFF, 64); /* coordinates not below q */
    EXPECT_FALSE(G1Decode(p, bad1));
    memcpy(bad2, g2, 128);
    bad2[127] ^= 1;
    EXPECT_FALSE(G2Decode(q, bad2));
    /* x = 1 + u: a point of the twist outside the order-N subgroup */
    const char *hex = "0000000000000000000000000000000000000000000000000000000000000001"
                      "0000000000000000000000000000000000000000000000000000000000000001"
                      "231BF6749AC68A2223472AFBD4341831D08572CF445EA350ACF8D3B903D69B91"
                      "1EBD2E84018FA77C3FC8399D45D9DC3C87862881CC21539326F6E078A8F3E5E7";
    u8 off[128];
    for (int i = 0; i < 128; ++i)
        off[i] = (u8)std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
    EXPECT_FALSE(G2Decode(q, off));
    fp_from_bytes(q.x.b, off);
    fp_from_bytes(q.x.a, off + 32);
    fp_from_bytes(q.y.b, off + 64);
    fp_from_bytes(q.y.a, off + 96);
    EXPECT_TRUE(G2OnCurve(q)); /* refused for its order, not its curve */
}

} // namespace

namespace {

// The SM9 stack's own SM3 against OpenSSL's over the lengths around the
// padding boundaries, and its KDF against the construction done by hand.
TEST(Sm9Sm3, MatchesOpenSslAndKdf)
{
    std::vector<u8> data(200);
    RAND_bytes(data.data(), (int)data.size());
    for (size_t len : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200}) {
        u8 ours[32], ref[32];
        unsigned refLen = 0;
        SM3_256(data.data(), (u32)len, ours);
        EVP_Digest(data.data(), len, ref, &refLen, EVP_sm3(), nullptr);
        EXPECT_EQ(0, memcmp(ours, ref, 32)) << len;
    }
    u8 abc[32];
    SM3_256((const u8 *)"abc", 3, abc);
    EXPECT_EQ(abc[0], 0x66);
    EXPECT_EQ(abc[31], 0xE0);
    // KDF: SM3(Z || 00000001) || SM3(Z || 00000002) ..., cut to klen
    u8 kdf[70], expect[96];
    SM3_KDF(data.data(), 40, sizeof kdf, kdf);
    for (u32 ct = 1; ct <= 3; ++ct) {
        std::vector<u8> in(data.begin(), data.begin() + 40);
        in.insert(in.end(), {0, 0, 0, (u8)ct});
        SM3_256(in.data(), (u32)in.size(), expect + 32 * (ct - 1));
    }
    EXPECT_EQ(0, memcmp(kdf, expect, sizeof kdf));
}

} // namespace
