// The SM2 curve's own field code on each field path, against OpenSSL: point
// products and sums, invalid points and signatures, and signatures and
// ciphertexts crossing between it and OpenSSL's EVP over many random keys.
#include <gtest/gtest.h>

#include <ko/asym.h>
#include <ko/ecc.h>
#include <ko/sm2.h>

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../src/crypto/asym/sm2_curve.h"
#include "../common/sm2_oracle.h"
#include "asym_test_util.h"

namespace {

using namespace asym_test;
using ko_asym::Sm2Path;

// The whole suite again on one path: KO_TEST_SM2_PATH=portable or mulx (see
// the build file), so that every SM2 test also runs on the portable field and
// on the mulx path where the processor would take the IFMA one.
class PathFromEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *p = getenv("KO_TEST_SM2_PATH");
        if (p != nullptr && std::string(p) == "portable")
            ko_asym::Sm2UsePath(Sm2Path::Portable);
        else if (p != nullptr && std::string(p) == "mulx")
            ko_asym::Sm2UsePath(Sm2Path::Mulx);
    }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PathFromEnvironment);

const char kN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
const char kP[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";

// OpenSSL's product k1 G + k2 P (either part may be left out) as X||Y;
// empty at infinity.
Bytes SslMul(const Bytes *k1, const Bytes *k2, const Bytes *P)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *bc = BN_CTX_new();
    EC_POINT *R = EC_POINT_new(g), *Q = EC_POINT_new(g);
    BIGNUM *a = k1 ? BN_bin2bn(k1->data(), 32, nullptr) : nullptr;
    BIGNUM *b = k2 ? BN_bin2bn(k2->data(), 32, nullptr) : nullptr;
    Bytes out;
    if (P != nullptr) {
        BIGNUM *x = BN_bin2bn(P->data(), 32, nullptr), *y = BN_bin2bn(P->data() + 32, 32, nullptr);
        EC_POINT_set_affine_coordinates(g, Q, x, y, bc);
        BN_free(x);
        BN_free(y);
    }
    if (EC_POINT_mul(g, R, a, P ? Q : nullptr, b, bc) == 1 && !EC_POINT_is_at_infinity(g, R)) {
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(g, R, x, y, bc);
        out.assign(64, 0);
        BN_bn2binpad(x, out.data(), 32);
        BN_bn2binpad(y, out.data() + 32, 32);
        BN_free(x);
        BN_free(y);
    }
    BN_free(a);
    BN_free(b);
    EC_POINT_free(R);
    EC_POINT_free(Q);
    BN_CTX_free(bc);
    EC_GROUP_free(g);
    return out;
}

Bytes Ours(bool ok, const u8 *xy) { return ok ? Bytes(xy, xy + 64) : Bytes(); }

// n + delta as 32 bytes (delta small, may be negative).
Bytes NPlus(int delta)
{
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, kN);
    if (delta >= 0)
        BN_add_word(n, (BN_ULONG)delta);
    else
        BN_sub_word(n, (BN_ULONG)-delta);
    Bytes out(32);
    BN_bn2binpad(n, out.data(), 32);
    BN_free(n);
    return out;
}

Bytes Small(u8 v)
{
    Bytes k(32, 0);
    k[31] = v;
    return k;
}

Bytes RandomPoint()
{
    const Bytes k = RandBytes(32);
    return SslMul(&k, nullptr, nullptr);
}

class Sm2Field : public ::testing::TestWithParam<Sm2Path> {
protected:
    void SetUp() override
    {
        if (!ko_asym::Sm2UsePath(GetParam()))
            GTEST_SKIP() << "the processor lacks this path";
    }
    void TearDown() override
    {
        const char *p = getenv("KO_TEST_SM2_PATH");
        const std::string path = p != nullptr ? p : "";
        ko_asym::Sm2UsePath(path == "portable" ? Sm2Path::Portable
                            : path == "mulx"   ? Sm2Path::Mulx
                                               : Sm2Path::Auto);
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sm2Field,
                         ::testing::Values(Sm2Path::Portable, Sm2Path::Mulx, Sm2Path::Ifma),
                         [](const auto &info) {
                             return std::string(info.param == Sm2Path::Portable ? "Portable"
                                                : info.param == Sm2Path::Mulx   ? "Mulx"
                                                                                : "Ifma");
                         });

// Each field operation of both paths against OpenSSL's modular arithmetic,
// over values at the edges of the carries and reductions and random ones.
TEST(Sm2FieldOps, MatchOpenSslOnEveryPath)
{
    BN_CTX *bc = BN_CTX_new();
    BIGNUM *p = nullptr, *rInv = BN_new(), *two = BN_new();
    BN_hex2bn(&p, kP);
    BN_one(rInv);
    BN_lshift(rInv, rInv, 256);
    BN_mod_inverse(rInv, rInv, p, bc);
    BN_set_word(two, 2);
    BIGNUM *half = BN_mod_inverse(nullptr, two, p, bc);
    BIGNUM *r2 = BN_new(); // R^2 mod p
    BN_mod_inverse(r2, rInv, p, bc);
    BN_mod_sqr(r2, r2, p, bc);
    auto toBn = [](const u64 *v) {
        u8 b[32];
        for (int i = 0; i < 32; ++i)
            b[31 - i] = (u8)(v[i / 8] >> (8 * (i % 8)));
        return BN_bin2bn(b, 32, nullptr);
    };
    auto toLimbs = [](const BIGNUM *bn, u64 *v) {
        u8 b[32];
        BN_bn2binpad(bn, b, 32);
        for (int i = 0; i < 4; ++i) {
            v[i] = 0;
            for (int j = 0; j < 8; ++j)
                v[i] |= (u64)b[31 - 8 * i - j] << (8 * j);
        }
    };
    // Edge values: 0, 1, 2, p - 1, p - 2, (p - 1) / 2, (p + 1) / 2, powers of
    // two at the limbs and the shape of p, limbs of all ones below p (whose
    // products and reductions carry at every limb), 2^256 - 1 reduced.
    std::vector<std::vector<u64>> values;
    const char *edges[] = {"0",       "1",       "2",      "-1",     "-2",     "h-",
                           "h+",      "2^64",    "2^96",   "2^128",  "2^192",  "2^224",
                           "2^255",   "p-2^224", "p-2^96", "p-2^32", "2^64-1", "2^128-1",
                           "2^192-1", "2^255-1", "2^256-1"};
    for (const char *e : edges) {
        BIGNUM *v = BN_new();
        const std::string s(e);
        if (s.size() > 2 && s.compare(s.size() - 2, 2, "-1") == 0 && s.rfind("2^", 0) == 0) {
            BN_one(v);
            BN_lshift(v, v, std::stoi(s.substr(2)));
            BN_sub_word(v, 1);
            BN_nnmod(v, v, p, bc);
        } else if (s == "-1" || s == "-2") {
            BN_copy(v, p);
            BN_sub_word(v, s == "-1" ? 1 : 2);
        } else if (s == "h-" || s == "h+") {
            BN_rshift1(v, p);
            if (s == "h+")
                BN_add_word(v, 1);
        } else if (s.rfind("2^", 0) == 0) {
            BN_one(v);
            BN_lshift(v, v, std::stoi(s.substr(2)));
        } else if (s.rfind("p-2^", 0) == 0) {
            BIGNUM *t = BN_new();
            BN_one(t);
            BN_lshift(t, t, std::stoi(s.substr(4)));
            BN_sub(v, p, t);
            BN_free(t);
        } else {
            BN_set_word(v, std::stoul(s));
        }
        std::vector<u64> limbs(4);
        toLimbs(v, limbs.data());
        values.push_back(limbs);
        BN_free(v);
    }
    for (int i = 0; i < 24; ++i) {
        BIGNUM *v = BN_new();
        BN_rand_range(v, p);
        std::vector<u64> limbs(4);
        toLimbs(v, limbs.data());
        values.push_back(limbs);
        BN_free(v);
    }
    using ko_asym::Sm2FieldOp;
    std::vector<const ko_asym::Sm2Ops *> paths = {ko_asym::Sm2PortableOps()};
    if (ko_asym::Sm2MulxAvailable())
        paths.push_back(ko_asym::Sm2MulxOps());
    BIGNUM *want = BN_new();
    for (const ko_asym::Sm2Ops *ops : paths) {
        SCOPED_TRACE(ops == ko_asym::Sm2PortableOps() ? "portable" : "mulx");
        for (const auto &a : values) {
            for (const auto &b : values) {
                BIGNUM *ba = toBn(a.data()), *bb = toBn(b.data());
                const struct {
                    Sm2FieldOp op;
                    const char *name;
                } fieldOps[] = {{Sm2FieldOp::Mul, "mul"},      {Sm2FieldOp::Sqr, "sqr"},
                                {Sm2FieldOp::Add, "add"},      {Sm2FieldOp::Sub, "sub"},
                                {Sm2FieldOp::Half, "half"},    {Sm2FieldOp::Inv, "inv"},
                                {Sm2FieldOp::Triple, "triple"}};
                for (const auto &o : fieldOps) {
                    switch (o.op) {
                    case Sm2FieldOp::Mul:
                        BN_mod_mul(want, ba, bb, p, bc);
                        BN_mod_mul(want, want, rInv, p, bc);
                        break;
                    case Sm2FieldOp::Sqr:
                        BN_mod_mul(want, ba, ba, p, bc);
                        BN_mod_mul(want, want, rInv, p, bc);
                        break;
                    case Sm2FieldOp::Add:
                        BN_mod_add(want, ba, bb, p, bc);
                        break;
                    case Sm2FieldOp::Sub:
                        BN_mod_sub(want, ba, bb, p, bc);
                        break;
                    case Sm2FieldOp::Half:
                        BN_mod_mul(want, ba, half, p, bc);
                        break;
                    case Sm2FieldOp::Inv: // of a R^-1 in Montgomery form: R^2 / a
                        if (BN_is_zero(ba)) {
                            BN_zero(want);
                        } else {
                            BN_mod_inverse(want, ba, p, bc);
                            BN_mod_mul(want, want, r2, p, bc);
                        }
                        break;
                    case Sm2FieldOp::Triple:
                        BN_mod_add(want, ba, ba, p, bc);
                        BN_mod_add(want, want, ba, p, bc);
                        break;
                    }
                    u64 got[4], expect[4];
                    ops->field(o.op, got, a.data(), b.data());
                    toLimbs(want, expect);
                    ASSERT_EQ(std::vector<u64>(got, got + 4), std::vector<u64>(expect, expect + 4))
                        << o.name << " of " << BN_bn2hex(ba) << ", " << BN_bn2hex(bb);
                    // The result in place of an operand.
                    u64 inPlace[4];
                    memcpy(inPlace, a.data(), 32);
                    ops->field(o.op, inPlace, inPlace, b.data());
                    ASSERT_EQ(std::vector<u64>(inPlace, inPlace + 4),
                              std::vector<u64>(got, got + 4))
                        << o.name << " in place";
                }
                BN_free(ba);
                BN_free(bb);
            }
        }
    }
    BN_free(want);
    BN_free(p);
    BN_free(rInv);
    BN_free(two);
    BN_free(half);
    BN_free(r2);
    BN_CTX_free(bc);
}

TEST_P(Sm2Field, ProductsMatchOpenSsl)
{
    // Edge scalars (0 and n give infinity) and random ones, including above n;
    // 64 and 2^248 leave the lowest and the top windows zero, from which the
    // fixed-base and the variable-base products start. Five-bit windows of
    // 16 each, the largest table entry, and of 17 each, -15 with a carry
    // into every next window.
    Bytes topByte(32, 0);
    topByte[0] = 1;
    auto windows = [](unsigned w) {
        Bytes k(32, 0);
        for (int bit = 0; bit + 5 <= 256; bit += 5)
            for (int b = 0; b < 5; ++b)
                if ((w >> b) & 1)
                    k[31 - (bit + b) / 8] |= (u8)(1u << ((bit + b) % 8));
        return k;
    };
    std::vector<Bytes> scalars = {Small(0),        Small(1),   Small(2),    Small(31),
                                  Small(32),       Small(33),  Small(64),   NPlus(-1),
                                  NPlus(-2),       NPlus(0),   NPlus(1),    topByte,
                                  Bytes(32, 0xFF), NPlus(-32), windows(16), windows(17)};
    for (int i = 0; i < 40; ++i)
        scalars.push_back(RandBytes(32));
    const Bytes P = RandomPoint();
    u8 xy[64];
    for (const Bytes &k : scalars) {
        SCOPED_TRACE(crypto_test::ToHex(k));
        EXPECT_EQ(Ours(ko_asym::Sm2MulBase(k.data(), xy), xy), SslMul(&k, nullptr, nullptr));
        EXPECT_EQ(Ours(ko_asym::Sm2MulPoint(k.data(), P.data(), xy), xy), SslMul(nullptr, &k, &P));
        const Bytes t = RandBytes(32);
        EXPECT_EQ(Ours(ko_asym::Sm2MulDouble(k.data(), t.data(), P.data(), xy), xy),
                  SslMul(&k, &t, &P));
    }
    // s G + t P cancelling out (P = G, t = n - s), and meeting itself (s = t).
    const Bytes G = SslMul(&scalars[1], nullptr, nullptr);
    const Bytes s = Small(5), t = NPlus(-5), s2 = Small(10);
    EXPECT_FALSE(ko_asym::Sm2MulDouble(s.data(), t.data(), G.data(), xy));
    EXPECT_EQ(ko_asym::Sm2MatchDouble(s.data(), t.data(), G.data(), G.data(), 1), -1);
    // The comparison of x alone, against each of its candidates.
    const Bytes u = RandBytes(32), v = RandBytes(32), R = SslMul(&u, &v, &P);
    Bytes other(R.begin(), R.begin() + 32);
    other[31] ^= 1;
    const Bytes x(R.begin(), R.begin() + 32), pBytes = Hex(kP);
    const struct {
        std::vector<Bytes> candidates;
        int expected;
    } matches[] = {{{x}, 1}, {{other}, 0}, {{other, x}, 1}, {{pBytes, other}, 0}};
    for (const auto &m : matches) {
        Bytes joined;
        for (const Bytes &c : m.candidates)
            joined.insert(joined.end(), c.begin(), c.end());
        EXPECT_EQ(ko_asym::Sm2MatchDouble(u.data(), v.data(), P.data(), joined.data(),
                                          (int)m.candidates.size()),
                  m.expected);
    }
    EXPECT_EQ(Ours(ko_asym::Sm2MulDouble(s.data(), s.data(), G.data(), xy), xy),
              SslMul(&s2, nullptr, nullptr));
}

// Double products whose running sum passes through infinity or meets the
// point it adds, which the verification's variable-time additions branch on.
TEST_P(Sm2Field, DoubleProductsThroughInfinity)
{
    const Bytes one = Small(1), minus1 = NPlus(-1), three = Small(3);
    const Bytes G = SslMul(&one, nullptr, nullptr), negG = SslMul(&minus1, nullptr, nullptr);
    const Bytes G3 = SslMul(&three, nullptr, nullptr);
    BN_CTX *bc = BN_CTX_new();
    BIGNUM *bx = BN_bin2bn(RandBytes(32).data(), 32, nullptr), *n = nullptr;
    BN_hex2bn(&n, kN);
    BN_rshift1(bx, bx); // below n
    // x = 1 mod 256: the last digit of x in either window form is 1, so
    // that x G + (n + 2 - x) G meets G at its last addition.
    BN_rshift(bx, bx, 8);
    BN_lshift(bx, bx, 8);
    BN_add_word(bx, 1);
    Bytes x(32), x1(32), x3(32), nMinusX(32), n2MinusX(32);
    BN_bn2binpad(bx, x.data(), 32);
    BN_add_word(bx, 1);
    BN_bn2binpad(bx, x1.data(), 32);
    BN_sub_word(bx, 1);
    BN_mul_word(bx, 3);
    BN_nnmod(bx, bx, n, bc);
    BN_bn2binpad(bx, x3.data(), 32);
    BN_bin2bn(x.data(), 32, bx);
    BN_sub(bx, n, bx);
    BN_bn2binpad(bx, nMinusX.data(), 32);
    BN_add_word(bx, 2);
    BN_bn2binpad(bx, n2MinusX.data(), 32);
    BN_free(bx);
    BN_free(n);
    BN_CTX_free(bc);
    const struct {
        const char *what;
        Bytes s, t, P;
    } cases[] = {
        {"x G + x G", x, x, G},
        {"(x + 1) G - x G", x1, x, negG},
        {"x G - x G", x, x, negG},
        {"x G + (n - x) G", x, nMinusX, G},
        {"3x G + x (3G)", x3, x, G3},
        {"0 G + x P", Small(0), x, G3},
        {"x G + 0 P", x, Small(0), G3},
        {"x G + (n - 1) G", x, NPlus(-1), G},
        {"G + (n - 1) G", one, NPlus(-1), G},
        {"x G + (n + 2 - x) G", x, n2MinusX, G},
        {"(n + 2 - x) G + x G", n2MinusX, x, G},
    };
    u8 xy[64];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes want = SslMul(&c.s, &c.t, &c.P);
        EXPECT_EQ(Ours(ko_asym::Sm2MulDouble(c.s.data(), c.t.data(), c.P.data(), xy), xy), want);
        if (!want.empty())
            EXPECT_EQ(ko_asym::Sm2MatchDouble(c.s.data(), c.t.data(), c.P.data(), want.data(), 1),
                      1);
        else
            EXPECT_EQ(ko_asym::Sm2MatchDouble(c.s.data(), c.t.data(), c.P.data(), G.data(), 1), -1);
    }
}

// A signature whose point R has its x in [n, p): the verification must also
// accept x = (r - e) mod n + n. Built backwards: R chosen, s and t random,
// P = t^-1 (R - s G), r = t - s, e = r - x.
TEST_P(Sm2Field, VerifiesAnXAboveTheOrder)
{
    EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *bc = BN_CTX_new();
    BIGNUM *n = nullptr, *x = BN_new(), *s = BN_new(), *t = BN_new(), *r = BN_new(), *e = BN_new(),
           *k = BN_new(), *px = BN_new(), *py = BN_new();
    BN_hex2bn(&n, kN);
    EC_POINT *R = EC_POINT_new(g), *Q = EC_POINT_new(g);
    // The first x above n with a point on the curve.
    BN_copy(x, n);
    while (EC_POINT_set_compressed_coordinates(g, R, x, 0, bc) != 1)
        BN_add_word(x, 1);
    do {
        BN_rand_range(s, n);
        BN_rand_range(t, n);
        BN_mod_sub(r, t, s, n, bc);
    } while (BN_is_zero(s) || BN_is_zero(t) || BN_is_zero(r));
    BN_mod_sub(e, r, x, n, bc);
    BN_sub(k, n, s);
    EC_POINT_mul(g, Q, k, R, BN_value_one(), bc); // R - s G
    BN_mod_inverse(k, t, n, bc);
    EC_POINT_mul(g, Q, nullptr, Q, k, bc);
    EC_POINT_get_affine_coordinates(g, Q, px, py, bc);
    u8 X[32], Y[32], rb[32], sb[32], eb[32];
    BN_bn2binpad(px, X, 32);
    BN_bn2binpad(py, Y, 32);
    BN_bn2binpad(r, rb, 32);
    BN_bn2binpad(s, sb, 32);
    BN_bn2binpad(e, eb, 32);
    EXPECT_EQ(KoSm2Verify(X, Y, eb, rb, sb), 0u);
    eb[31] ^= 1;
    EXPECT_EQ(KoSm2Verify(X, Y, eb, rb, sb), KO_R_BAD_SIGNATURE);
    for (BIGNUM *b : {n, x, s, t, r, e, k, px, py})
        BN_free(b);
    EC_POINT_free(R);
    EC_POINT_free(Q);
    BN_CTX_free(bc);
    EC_GROUP_free(g);
}

TEST_P(Sm2Field, SumsAndInfinity)
{
    const Bytes a = RandBytes(32), b = RandBytes(32), one = Small(1), two = Small(2);
    const Bytes G = SslMul(&one, nullptr, nullptr), minus1 = NPlus(-1);
    const Bytes P = SslMul(&a, nullptr, nullptr), Q = SslMul(&b, nullptr, nullptr);
    u8 xy[64];
    ASSERT_EQ(ko_asym::Sm2AddPoints(P.data(), Q.data(), xy), 2);
    EXPECT_EQ(Bytes(xy, xy + 64), SslMul(&a, &b, &G));
    ASSERT_EQ(ko_asym::Sm2AddPoints(P.data(), P.data(), xy), 2);
    EXPECT_EQ(Bytes(xy, xy + 64), SslMul(nullptr, &two, &P));
    const Bytes negP = SslMul(nullptr, &minus1, &P);
    EXPECT_EQ(ko_asym::Sm2AddPoints(P.data(), negP.data(), xy), 1);
}

// Points a peer may send that are no points of the curve.
TEST_P(Sm2Field, InvalidPointsAreRefused)
{
    const Bytes P = RandomPoint();
    Bytes yPlus1 = P;
    yPlus1[63] ^= 1;
    Bytes xAtP = Hex(kP);
    xAtP.insert(xAtP.end(), P.begin() + 32, P.end());
    Bytes yAtP(P.begin(), P.begin() + 32);
    const Bytes pb = Hex(kP);
    yAtP.insert(yAtP.end(), pb.begin(), pb.end());
    // y + p in place of y does not fit 32 bytes; x + p with the same y.
    const struct {
        const char *what;
        Bytes xy;
    } cases[] = {{"y changed", yPlus1},
                 {"x = p", xAtP},
                 {"y = p", yAtP},
                 {"zeros (infinity)", Bytes(64, 0)},
                 {"all ones", Bytes(64, 0xFF)}};
    const Bytes k = RandBytes(32);
    u8 xy[64];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(ko_asym::Sm2OnCurve(c.xy.data()));
        EXPECT_FALSE(ko_asym::Sm2MulPoint(k.data(), c.xy.data(), xy));
        EXPECT_FALSE(ko_asym::Sm2MulDouble(k.data(), k.data(), c.xy.data(), xy));
        EXPECT_EQ(ko_asym::Sm2AddPoints(P.data(), c.xy.data(), xy), 0);
        EXPECT_EQ(KoSm2Verify(c.xy.data(), c.xy.data() + 32, k.data(), k.data(), k.data()),
                  KO_R_INVALID_ARG);
        u32 len = 64;
        Bytes ct = c.xy;
        ct.resize(64 + 32 + 5, 0x11);
        EXPECT_EQ(KoSm2Dec(k.data(), ct.data(), (u32)ct.size(), xy, &len), KO_R_BAD_DATA);
        EXPECT_NE(KoSm2Enc(c.xy.data(), c.xy.data() + 32, k.data(), 5, xy, &len), 0u);
    }
    EXPECT_TRUE(ko_asym::Sm2OnCurve(P.data()));
}

// r and s outside [1, n - 1], and r + s = n, on a valid key and value.
TEST_P(Sm2Field, SignatureRangesAreChecked)
{
    u8 d[32], X[32], Y[32], r[32], s[32];
    ASSERT_EQ(KoSm2GenKey(d, X, Y), 0u);
    const Bytes e = RandBytes(32);
    ASSERT_EQ(KoSm2Sign(d, e.data(), r, s), 0u);
    ASSERT_EQ(KoSm2Verify(X, Y, e.data(), r, s), 0u);
    const Bytes R(r, r + 32), S(s, s + 32);
    BIGNUM *n = nullptr, *rb = BN_bin2bn(r, 32, nullptr);
    BN_hex2bn(&n, kN);
    BN_sub(rb, n, rb);
    Bytes nMinusR(32);
    BN_bn2binpad(rb, nMinusR.data(), 32);
    BN_free(n);
    BN_free(rb);
    const struct {
        const char *what;
        Bytes r, s;
    } cases[] = {{"r = 0", Small(0), S},
                 {"s = 0", R, Small(0)},
                 {"r = n", NPlus(0), S},
                 {"s = n", R, NPlus(0)},
                 {"r = n + 1", NPlus(1), S},
                 {"s = 2^256 - 1", R, Bytes(32, 0xFF)},
                 {"r + s = n", R, nMinusR},
                 {"s + 1", R, [&] {
                      Bytes t = S;
                      t[31] ^= 1;
                      return t;
                  }()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KoSm2Verify(X, Y, e.data(), c.r.data(), c.s.data()), KO_R_BAD_SIGNATURE);
    }
}

// Sign here and verify with EVP and the reverse; encrypt here and decrypt
// with EVP and the reverse; over many random keys and messages.
TEST_P(Sm2Field, CrossChecksWithEvp)
{
    for (int i = 0; i < 24; ++i) {
        Bytes d, XY;
        EVP_PKEY *priv = GenOpenSslEc("SM2", 32, &d, &XY);
        ASSERT_NE(priv, nullptr);
        u8 X[32], Y[32];
        ASSERT_EQ(KoSm2ExportPubKey(d.data(), X, Y), 0u);
        ASSERT_EQ(Bytes(X, X + 32), Bytes(XY.begin(), XY.begin() + 32));
        ASSERT_EQ(Bytes(Y, Y + 32), Bytes(XY.begin() + 32, XY.end()));
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof key);
        key.m_u4AlgId = KO_ASYM_SM2;
        key.m_u4ModLen = 32;
        memcpy(key.m_u1Sm2D, d.data(), 32);
        memcpy(key.m_u1Sm2X, X, 32);
        memcpy(key.m_u1Sm2Y, Y, 32);
        const Bytes msg = RandBytes(1 + (size_t)i * 13);

        // Signatures (default id on both sides).
        u8 rs[64];
        u32 rsLen = 0;
        ASSERT_EQ(KoSm2SignMsg(d.data(), msg.data(), (u32)msg.size(), rs, &rsLen), 0u);
        EVP_MD_CTX *m = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(priv, nullptr);
        EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(m, pc);
        const Bytes der = RsToDer(rs, 32);
        EXPECT_EQ(EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, priv), 1);
        EXPECT_EQ(EVP_DigestVerify(m, der.data(), der.size(), msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(pc);

        m = EVP_MD_CTX_new();
        pc = EVP_PKEY_CTX_new(priv, nullptr);
        EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(m, pc);
        u8 sig[80];
        size_t sigLen = sizeof sig;
        ASSERT_EQ(EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, priv), 1);
        ASSERT_EQ(EVP_DigestSign(m, sig, &sigLen, msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(m);
        EVP_PKEY_CTX_free(pc);
        const Bytes theirs = DerToRs(Bytes(sig, sig + sigLen), 32);
        EXPECT_EQ(KoAsymVerifySignatureMsg(&key, 1, KO_HASH_SM3, msg.data(), (u32)msg.size(),
                                           theirs.data(), 64),
                  0u);

        // Ciphertexts, C1 || C3 || C2 here and OpenSSL's DER there.
        Bytes ct(msg.size() + 96);
        u32 ctLen = (u32)ct.size();
        ASSERT_EQ(KoSm2EncWithMode(X, Y, msg.data(), (u32)msg.size(), ct.data(), &ctLen,
                                   KO_SM2_MODE_C1C3C2),
                  0u);
        STACK_OF(ASN1_TYPE) *sk = sk_ASN1_TYPE_new_null();
        for (int part = 0; part < 4; ++part) {
            ASN1_TYPE *t = ASN1_TYPE_new();
            if (part < 2) {
                BIGNUM *bn = BN_bin2bn(ct.data() + 32 * part, 32, nullptr);
                ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
                BN_free(bn);
            } else {
                ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
                if (part == 2)
                    ASN1_OCTET_STRING_set(os, ct.data() + 64, 32);
                else
                    ASN1_OCTET_STRING_set(os, ct.data() + 96, (int)msg.size());
                ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, os);
            }
            sk_ASN1_TYPE_push(sk, t);
        }
        u8 *encoded = nullptr;
        const int encLen = i2d_ASN1_SEQUENCE_ANY(sk, &encoded);
        sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
        EVP_PKEY_CTX *dc = EVP_PKEY_CTX_new(priv, nullptr);
        Bytes plain(msg.size() + 16);
        size_t plainLen = plain.size();
        EXPECT_EQ(EVP_PKEY_decrypt_init(dc), 1);
        EXPECT_EQ(EVP_PKEY_decrypt(dc, plain.data(), &plainLen, encoded, (size_t)encLen), 1);
        plain.resize(plainLen);
        EXPECT_EQ(plain, msg);
        EVP_PKEY_CTX_free(dc);
        OPENSSL_free(encoded);

        const Bytes theirCt = kotest::Sm2Encrypt(priv, msg);
        Bytes back(msg.size());
        u32 backLen = (u32)back.size();
        ASSERT_EQ(KoSm2DecWithMode(d.data(), theirCt.data(), (u32)theirCt.size(), back.data(),
                                   &backLen, KO_SM2_MODE_C1C3C2),
                  0u);
        EXPECT_EQ(back, msg);
        EVP_PKEY_free(priv);
    }
}

// k_i G for a batch sharing one inversion, against OpenSSL one by one, at
// the batch's sizes and edge scalars; a size out of range is refused.
TEST_P(Sm2Field, BatchProductsMatchOpenSsl)
{
    for (int count : {1, 2, 16, ko_asym::kSm2BatchMax}) {
        SCOPED_TRACE(count);
        std::vector<Bytes> ks;
        for (int i = 0; i < count; ++i)
            ks.push_back(i == 0 ? Small(1) : i == 1 ? NPlus(-1) : RandBytes(32));
        Bytes joined;
        for (const Bytes &k : ks)
            joined.insert(joined.end(), k.begin(), k.end());
        Bytes XYs((size_t)count * 64);
        ASSERT_TRUE(ko_asym::Sm2MulBaseBatch(joined.data(), XYs.data(), count));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(Bytes(XYs.begin() + 64 * i, XYs.begin() + 64 * (i + 1)),
                      SslMul(&ks[(size_t)i], nullptr, nullptr))
                << i;
    }
    Bytes big((size_t)(ko_asym::kSm2BatchMax + 1) * 32, 1), out(big.size() * 2);
    EXPECT_FALSE(ko_asym::Sm2MulBaseBatch(big.data(), out.data(), 0));
    EXPECT_FALSE(ko_asym::Sm2MulBaseBatch(big.data(), out.data(), ko_asym::kSm2BatchMax + 1));
}

// Products with a recipient's key, on its first uses and through the comb
// made for it after that: the edge scalars (0 and n give infinity) and
// random ones against OpenSSL; a key off the curve is refused each time and
// never kept.
// The IFMA product against the mulx one, which the tests above check
// against OpenSSL, over many points and scalars: random ones, ones with
// long runs of zero or one bits (zero windows, largest digits), and small
// ones (a sum at infinity until the last windows).
TEST(Sm2IfmaPath, ProductsMatchTheMulxPath)
{
    if (!ko_asym::Sm2IfmaAvailable())
        GTEST_SKIP() << "the processor lacks AVX-512 IFMA";
    const ko_asym::Sm2Ops *ifma = ko_asym::Sm2IfmaOps(), *mulx = ko_asym::Sm2MulxOps();
    for (int i = 0; i < 1000; ++i) {
        Bytes k = RandBytes(32);
        switch (i % 4) {
        case 1: // runs of equal bytes
            for (int b = 0; b < 32; ++b)
                if ((k[b] & 3) != 0)
                    k[b] = (k[b] & 4) != 0 ? 0xFF : 0x00;
            break;
        case 2: // small
            std::fill(k.begin(), k.begin() + 30, 0);
            break;
        default:
            break;
        }
        k[0] &= 0x7F; // below n
        u8 P[64], a[64], b[64];
        const Bytes seed = RandBytes(32);
        ASSERT_TRUE(mulx->mulBase(seed.data(), P));
        const bool okA = ifma->mulPoint(k.data(), P, a), okB = mulx->mulPoint(k.data(), P, b);
        ASSERT_EQ(okA, okB) << crypto_test::ToHex(k);
        if (okA) {
            ASSERT_EQ(Bytes(a, a + 64), Bytes(b, b + 64)) << crypto_test::ToHex(k);
        }
    }
}

TEST_P(Sm2Field, KeyProductsThroughTheKeysCombMatchOpenSsl)
{
    const Bytes P = RandomPoint();
    const Bytes ks[] = {Small(1),        Small(2), NPlus(-1),     NPlus(0),     NPlus(1),
                        Bytes(32, 0xFF), Small(0), RandBytes(32), RandBytes(32)};
    EXPECT_FALSE(ko_asym::Sm2KeyCombKept(P.data()));
    for (int round = 0; round < 2; ++round) {
        for (const Bytes &k : ks) {
            u8 xy[64];
            const bool ok = ko_asym::Sm2MulKey(k.data(), P.data(), xy);
            EXPECT_EQ(Ours(ok, xy), SslMul(nullptr, &k, &P))
                << "round " << round << " k " << crypto_test::ToHex(k);
        }
        EXPECT_TRUE(ko_asym::Sm2KeyCombKept(P.data()));
    }
    Bytes bad = P;
    bad[63] ^= 1;
    for (int i = 0; i < 3; ++i) {
        u8 xy[64];
        EXPECT_FALSE(ko_asym::Sm2MulKey(ks[0].data(), bad.data(), xy));
    }
    EXPECT_FALSE(ko_asym::Sm2KeyCombKept(bad.data()));
}

// More keys than combs are kept, used in turn: each product is its own
// key's.
TEST_P(Sm2Field, KeysInTurnEachGetTheirOwnProducts)
{
    std::vector<Bytes> keys;
    for (int i = 0; i < 6; ++i)
        keys.push_back(RandomPoint());
    for (int round = 0; round < 3; ++round)
        for (const Bytes &P : keys) {
            const Bytes k = RandBytes(32);
            u8 xy[64];
            const bool ok = ko_asym::Sm2MulKey(k.data(), P.data(), xy);
            EXPECT_EQ(Ours(ok, xy), SslMul(nullptr, &k, &P)) << "round " << round;
        }
}

// The verification's x test through a key's comb: the x of s G + t P
// matches, a neighbour does not, and s G + t P at infinity is -1.
TEST_P(Sm2Field, VerificationThroughTheKeysComb)
{
    BIGNUM *n = nullptr, *c = BN_new();
    BN_hex2bn(&n, kN);
    BN_rand_range(c, n);
    Bytes cb(32);
    BN_bn2binpad(c, cb.data(), 32);
    const Bytes P = SslMul(&cb, nullptr, nullptr); // P = c G
    BN_sub(c, n, c);
    Bytes minusC(32);
    BN_bn2binpad(c, minusC.data(), 32);
    BN_free(c);
    BN_free(n);
    u8 xy[64];
    ko_asym::Sm2MulKey(Small(1).data(), P.data(), xy);
    ko_asym::Sm2MulKey(Small(1).data(), P.data(), xy);
    ASSERT_TRUE(ko_asym::Sm2KeyCombKept(P.data()));
    const struct {
        Bytes s, t;
    } cases[] = {{Small(1), Small(1)},
                 {NPlus(-1), Small(1)},
                 {Small(0), RandBytes(32)},
                 {RandBytes(32), NPlus(-1)},
                 {RandBytes(32), RandBytes(32)}};
    for (const auto &cs : cases) {
        SCOPED_TRACE(crypto_test::ToHex(cs.s) + " " + crypto_test::ToHex(cs.t));
        const Bytes R = SslMul(&cs.s, &cs.t, &P);
        ASSERT_EQ(R.size(), 64u);
        Bytes x(R.begin(), R.begin() + 32), other = x;
        other[31] ^= 1;
        EXPECT_EQ(ko_asym::Sm2MatchDouble(cs.s.data(), cs.t.data(), P.data(), x.data(), 1), 1);
        EXPECT_EQ(ko_asym::Sm2MatchDouble(cs.s.data(), cs.t.data(), P.data(), other.data(), 1), 0);
    }
    EXPECT_EQ(ko_asym::Sm2MatchDouble(minusC.data(), Small(1).data(), P.data(), minusC.data(), 1),
              -1);
}

// Products modulo the group order against BN_mod_mul: random values and
// the edges 0, 1, n - 1 and values whose limbs are all ones.
TEST(Sm2Order, ProductsMatchOpenSsl)
{
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, kN);
    BN_CTX *bc = BN_CTX_new();
    std::vector<Bytes> values = {
        Small(0),  Small(1),
        Small(2),  NPlus(-1),
        NPlus(-2), Hex("00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")};
    for (int i = 0; i < 300; ++i) {
        Bytes v = RandBytes(32);
        v[0] &= 0xFE; // below n
        values.push_back(v);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        for (size_t j : {i, (i * 7 + 3) % values.size(), values.size() - 1 - i}) {
            BIGNUM *a = BN_bin2bn(values[i].data(), 32, nullptr);
            BIGNUM *b = BN_bin2bn(values[j].data(), 32, nullptr);
            BIGNUM *want = BN_new();
            ASSERT_TRUE(BN_mod_mul(want, a, b, n, bc));
            Bytes expect(32);
            BN_bn2binpad(want, expect.data(), 32);
            u8 got[32];
            ko_asym::Sm2OrderMul(values[i].data(), values[j].data(), got);
            EXPECT_EQ(Bytes(got, got + 32), expect)
                << crypto_test::ToHex(values[i]) << " * " << crypto_test::ToHex(values[j]);
            BN_free(a);
            BN_free(b);
            BN_free(want);
        }
    }
    BN_CTX_free(bc);
    BN_free(n);
}

// Private keys: 1 to n - 2; 0, n - 1, n and above are no key.
TEST(Sm2Order, UsableKeys)
{
    const struct {
        Bytes d;
        bool usable;
    } cases[] = {{Small(0), false},
                 {Small(1), true},
                 {NPlus(-2), true},
                 {NPlus(-1), false},
                 {NPlus(0), false},
                 {Bytes(32, 0xFF), false},
                 {Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54000"), true}};
    for (const auto &c : cases)
        EXPECT_EQ(ko_asym::Sm2KeyUsable(c.d.data()), c.usable) << crypto_test::ToHex(c.d);
}

// Nonces drawn over several refills of the pool: each in [1, n - 1], each
// with its own point, none handed out twice.
TEST(Sm2NoncePool, EachNonceOnceWithItsPoint)
{
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, kN);
    std::set<Bytes> seen;
    for (int i = 0; i < 53; ++i) {
        u8 k[32], kG[64];
        ASSERT_TRUE(ko_asym::Sm2DrawNonce(k, kG));
        const Bytes kb(k, k + 32);
        BIGNUM *kn = BN_bin2bn(k, 32, nullptr);
        EXPECT_TRUE(!BN_is_zero(kn) && BN_cmp(kn, n) < 0) << crypto_test::ToHex(kb);
        BN_free(kn);
        EXPECT_EQ(Bytes(kG, kG + 64), SslMul(&kb, nullptr, nullptr));
        EXPECT_TRUE(seen.insert(kb).second) << "a nonce came twice";
    }
    BN_free(n);
}

// Draws of 15 nonces, written to fd or kept.
std::set<Bytes> DrawSome(int fd)
{
    std::set<Bytes> out;
    for (int i = 0; i < 15; ++i) {
        u8 k[32], kG[64];
        if (!ko_asym::Sm2DrawNonce(k, kG))
            break;
        if (fd >= 0 && write(fd, k, 32) != 32)
            break;
        out.insert(Bytes(k, k + 32));
    }
    return out;
}

// A clone of the process made without the fork handlers running, as a raw
// clone system call does.
pid_t RawClone() { return (pid_t)syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr); }
pid_t Fork() { return fork(); }

// A forked child must never sign with a nonce its parent also uses: the
// two signatures would give the key away. The parent's pool is partly used
// when it forks; both then draw what would be the rest of it. Both a fork()
// and a raw clone, which runs no fork handler.
TEST(Sm2NoncePool, ForkedChildNeverUsesTheParentsNonces)
{
    for (pid_t (*spawn)() : {Fork, RawClone}) {
        SCOPED_TRACE(spawn == Fork ? "fork" : "raw clone");
        u8 k[32], kG[64];
        ASSERT_TRUE(ko_asym::Sm2DrawNonce(k, kG));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = spawn();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            const bool ok = DrawSome(fds[1]).size() == 15;
            close(fds[1]);
            _exit(ok ? 0 : 1);
        }
        close(fds[1]);
        const std::set<Bytes> parents = DrawSome(-1);
        std::set<Bytes> childs;
        u8 buf[32];
        size_t got = 0;
        for (ssize_t n; (n = read(fds[0], buf + got, 32 - got)) > 0;) {
            got += (size_t)n;
            if (got == 32) {
                childs.insert(Bytes(buf, buf + 32));
                got = 0;
            }
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(parents.size(), 15u);
        EXPECT_EQ(childs.size(), 15u);
        for (const Bytes &c : childs)
            EXPECT_EQ(parents.count(c), 0u) << "the child drew its parent's nonce";
    }
}

} // namespace
