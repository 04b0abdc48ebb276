// The SM9 field paths: the mulx/adx Montgomery product against the portable
// one on edge operands, the operations on both paths alike, the generator
// tables against the general multiplication, and the variable-time power in
// GT against the constant-time one. The whole SM9 suite
// runs once more on the portable path: KO_TEST_SM9_PATH=portable (see the
// build file).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "../../src/crypto/sm9/sm9_internal.h"
#include "../../src/crypto/sm9/sm9_scalar.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ko::sm9;

namespace {

// Applies the environment variable before the first test runs, so one binary can run the suite on
// the default path or on the portable one.
class PathFromEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *p = getenv("KO_TEST_SM9_PATH");
        if (p != nullptr && std::string(p) == "portable")
            Sm9UsePath(Sm9Path::Portable);
    }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PathFromEnvironment);

// Tests that switch the path call this afterwards. It reads the variable again instead of simply
// choosing Auto; otherwise the rest of a portable run would quietly move to another path.
void RestorePath()
{
    const char *p = getenv("KO_TEST_SM9_PATH");
    Sm9UsePath(p != nullptr && std::string(p) == "portable" ? Sm9Path::Portable : Sm9Path::Auto);
}

// Limbs are given least significant first, so d holds the top 64 bits.
Fp Limbs(u64 a, u64 b, u64 c, u64 d) { return Fp{{a, b, c, d}}; }

/* m - k for a small k */
Fp Below(const Fp &m, u64 k)
{
    Fp r = m;
    unsigned char bw = 0;
    // The borrow passes through bw from one limb to the next, so the limbs must be handled from
    // lowest to highest. k must not exceed m, because a borrow out of the top limb is dropped.
    r.v[0] = sbb(r.v[0], k, bw);
    for (int i = 1; i < 4; ++i)
        r.v[i] = sbb(r.v[i], 0, bw);
    return r;
}

/* Operands that stress the carry chains: 0, 1, the largest values, all-ones
 * limbs below the top one, and random values below the modulus. */
std::vector<Fp> EdgeOperands(const Fp &m)
{
    const u64 ones = ~(u64)0;
    std::vector<Fp> v = {Limbs(0, 0, 0, 0),
                         Limbs(1, 0, 0, 0),
                         Below(m, 1),
                         Below(m, 2),
                         kOne,
                         Limbs(ones, ones, ones, 0),
                         Limbs(ones, 0, ones, 0x7FFFFFFFFFFFFFFFULL),
                         Limbs(0, 0, 0, m.v[3] - 1),
                         Limbs(ones, ones, ones, m.v[3] - 1)};
    for (int i = 0; i < 24; ++i) {
        Fp r;
        RAND_bytes((u8 *)r.v, sizeof r.v);
        // A top limb strictly below that of the modulus keeps the whole value below it, whatever
        // the lower limbs hold. The fixed operands ending in m.v[3] - 1 rely on the same fact.
        r.v[3] %= m.v[3];
        v.push_back(r);
    }
    return v;
}

template <const Fp *M, u64 MInv>
void CompareProducts()
{
    // Nine fixed and 24 random operands give 33 * 33 = 1089 ordered pairs for a modulus. Comparing
    // raw limbs demands the same representative from both products, not just congruent ones.
    const std::vector<Fp> ops = EdgeOperands(*M);
    for (const Fp &a : ops)
        for (const Fp &b : ops) {
            Fp x, y;
            mod_mont_mul<M, MInv>(x, a, b);
            mod_mont_mul_mulx<M, MInv>(y, a, b);
            ASSERT_EQ(memcmp(x.v, y.v, sizeof x.v), 0);
            /* aliased output */
            Fp z = a;
            // Output and first operand are the same object here, so the routine must not store a
            // limb of the result while it still needs that limb of the input.
            mod_mont_mul_mulx<M, MInv>(z, z, b);
            ASSERT_EQ(memcmp(x.v, z.v, sizeof x.v), 0);
        }
}

TEST(Sm9Paths, MulxProductMatchesPortable)
{
    // The test calls the mulx routine directly, without going through path selection, and on a
    // processor lacking the instructions that would end in an illegal-instruction fault.
    if (!Sm9MulxAvailable())
        GTEST_SKIP() << "the processor lacks mulx/adx";
    CompareProducts<&kQ, kQInv>();
    CompareProducts<&kN, kNInv>();
}

void RandScalar(u8 k[32])
{
    RAND_bytes(k, 32);
    // The first byte is at most 0x7F while that of N is 0xB6, so no reduction is needed.
    k[0] &= 0x7F; /* below N */
}

/* The same answers from both paths: pairing, power, decoders and tests. */
TEST(Sm9Paths, OperationsAgreeAcrossPaths)
{
    if (!Sm9MulxAvailable())
        GTEST_SKIP() << "the processor lacks mulx/adx";
    u8 k[32], e[32];
    // Both scalars are drawn once, outside the loop, so the two paths work on identical inputs.
    RandScalar(k);
    RandScalar(e);
    // Holds w at 0, q at 384, p at 512 and g at 576, 960 bytes for a path. Comparing encodings
    // avoids depending on how a point is held in memory.
    u8 out[2][384 + 128 + 64 + 384];
    bool flags[2][3];
    const Sm9Path paths[2] = {Sm9Path::Portable, Sm9Path::Mulx};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Sm9UsePath(paths[i]));
        G2Aff q;
        G1Aff p;
        ASSERT_TRUE(G2Mul(q, G2Generator(), k));
        ASSERT_TRUE(G1Mul(p, G1Generator(), e));
        Fp12 g, w;
        ASSERT_TRUE(Pairing(g, p, q));
        GtPow(w, g, k);
        GtEncode(out[i], w);
        G2Encode(out[i] + 384, q);
        G1Encode(out[i] + 512, p);
        GtEncode(out[i] + 576, g);
        u8 enc[128];
        G2Encode(enc, q);
        G2Aff back;
        flags[i][0] = G2Decode(back, enc);
        flags[i][1] = GtMember(w);
        // Overwrites p with its own multiple to cover aliased arguments, so it has to come after p
        // has been encoded.
        flags[i][2] = G1Mul(p, p, k);
    }
    RestorePath();
    EXPECT_EQ(memcmp(out[0], out[1], sizeof out[0]), 0);
    EXPECT_EQ(memcmp(flags[0], flags[1], sizeof flags[0]), 0);
    // Equal flags could also mean that both paths fail alike, so the first set must be true; the
    // comparison above extends that to the second.
    EXPECT_TRUE(flags[0][0] && flags[0][1] && flags[0][2]);
}

void ScalarBytes(u8 out[32], const Fp &a) { sn_to_bytes(out, a); }

Fp ScalarOf(const u8 in[32])
{
    Fp r;
    sn_from_bytes(r, in);
    return r;
}

/* [k]G from the generator's table equals [k/2]([2]G) from the general
 * multiplication, for scalars that reach the table's corners: single
 * windows, zero windows, the largest top window, N - 1. */
template <class Aff, class MulFn, class AddFn>
void CombAgainstGeneral(const Aff &gen, MulFn mul, AddFn add, bool (*eq)(const Aff &, const Aff &))
{
    // The scalar with top limb 0xB000000000000000 has the highest leading hex digit possible below
    // N, which begins with 0xB6. The 0xF0 pattern alternates full and zero digits.
    std::vector<Fp> ks = {Limbs(1, 0, 0, 0),
                          Limbs(2, 0, 0, 0),
                          Limbs(15, 0, 0, 0),
                          Limbs(16, 0, 0, 0),
                          Limbs(0xF0F0F0F0F0F0F0F0ULL, 0, 0xFFFFFFFFFFFFFFFFULL, 0),
                          Limbs(0, 0, 0, 0xB000000000000000ULL),
                          Limbs(0, 0, 0, 0x1000000000000000ULL),
                          Below(kN, 1),
                          Below(kN, 2)};
    for (int i = 0; i < 6; ++i) {
        u8 b[32];
        RandScalar(b);
        ks.push_back(ScalarOf(b));
    }
    Aff twice;
    ASSERT_TRUE(add(twice, gen, gen));
    Fp half, two = Limbs(2, 0, 0, 0);
    // The inverse of 2 modulo N is (N + 1) / 2. For k = 1 the general side computes [(N + 1) /
    // 2]([2]G) = [N + 1]G = G, and for k = 2 it is 1 * [2]G.
    sn_inv(half, two);
    for (const Fp &k : ks) {
        u8 kb[32], hb[32];
        ScalarBytes(kb, k);
        Fp kh;
        sn_mul(kh, k, half);
        ScalarBytes(hb, kh);
        Aff viaTable, viaGeneral;
        // The base selects the method: gen is served from the table, while its double is an
        // ordinary point and takes the general route.
        ASSERT_TRUE(mul(viaTable, gen, kb));
        ASSERT_TRUE(mul(viaGeneral, twice, hb));
        EXPECT_TRUE(eq(viaTable, viaGeneral));
    }
}

bool G1Eq(const G1Aff &a, const G1Aff &b) { return fp_eq(a.x, b.x) && fp_eq(a.y, b.y); }
bool G2Eq(const G2Aff &a, const G2Aff &b) { return fp2_eq(a.x, b.x) && fp2_eq(a.y, b.y); }

// Runs a test once for each path. The path is set explicitly, so the environment variable does not
// decide it, and TearDown puts the run's own choice back even after a skip.
class Sm9OnPath : public ::testing::TestWithParam<Sm9Path> {
protected:
    void SetUp() override
    {
        if (!Sm9UsePath(GetParam()))
            GTEST_SKIP() << "the processor lacks this path";
    }
    void TearDown() override { RestorePath(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sm9OnPath, ::testing::Values(Sm9Path::Portable, Sm9Path::Mulx),
                         [](const auto &info) {
                             return std::string(info.param == Sm9Path::Portable ? "Portable"
                                                                                : "Mulx");
                         });

TEST_P(Sm9OnPath, GeneratorTablesMatchGeneralMultiplication)
{
    CombAgainstGeneral(G1Generator(), G1Mul, G1Add, G1Eq);
    CombAgainstGeneral(G2Generator(), G2Mul, G2Add, G2Eq);
    /* [N - 1]P1 = -P1 */
    u8 nm1[32];
    // Checks the table against a known result instead of another multiplication: the negative of a
    // point has the same x and the negated y.
    ScalarBytes(nm1, Below(kN, 1));
    G1Aff neg;
    ASSERT_TRUE(G1Mul(neg, G1Generator(), nm1));
    Fp y;
    fp_neg(y, G1Generator().y);
    EXPECT_TRUE(fp_eq(neg.x, G1Generator().x) && fp_eq(neg.y, y));
}

TEST_P(Sm9OnPath, PublicPowerMatchesConstantTime)
{
    /* 6t^2, the split point of the exponent */
    const u8 lam[16] = {0xd8, 0x00, 0x00, 0x00, 0x01, 0x90, 0x62, 0xed,
                        0x00, 0x00, 0xb9, 0x8b, 0x0c, 0xb2, 0x76, 0x58};
    std::vector<std::vector<u8>> ks;
    auto small = [](u8 v) {
        std::vector<u8> k(32, 0);
        k[31] = v;
        return k;
    };
    ks.push_back(small(0));
    ks.push_back(small(1));
    ks.push_back(small(2));
    ks.push_back(small(31));
    std::vector<u8> l(32, 0);
    memcpy(l.data() + 16, lam, 16);
    ks.push_back(l); /* 6t^2 */
    // The last byte of 6t^2 is 0x58, so going to 0x57 and then to 0x59 needs no borrow or carry.
    // Divided by 6t^2, the three exponents give quotient and remainder (0, 6t^2 - 1), (1, 0) and
    // (1, 1).
    l[31] -= 1;
    ks.push_back(l); /* 6t^2 - 1 */
    l[31] += 2;
    ks.push_back(l); /* 6t^2 + 1 */
    std::vector<u8> n(32);
    ScalarBytes(n.data(), Below(kN, 1));
    ks.push_back(n);
    ks.push_back(std::vector<u8>(32, 0x7F)); /* long runs of ones */
    for (int i = 0; i < 4; ++i) {
        std::vector<u8> k(32);
        RandScalar(k.data());
        ks.push_back(k);
    }
    Fp12 g;
    // The pairing of the two generators supplies a base that lies in GT, the group both power
    // functions are compared on.
    ASSERT_TRUE(Pairing(g, G1Generator(), G2Generator()));
    for (const auto &k : ks) {
        Fp12 a, b;
        GtPow(a, g, k.data());
        GtPowPublic(b, g, k.data());
        EXPECT_TRUE(fp12_eq(a, b));
    }
}

} // namespace
