// RSA: generation, completion, bare operations and PKCS#1 v1.5 blocks,
// with OpenSSL as the independent oracle.
#include <gtest/gtest.h>

#include <ko/asym.h>
#include <ko/hash.h>
#include <ko/rsa.h>
#include <ko/runtime.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "asym_test_util.h"

namespace {

using namespace asym_test;

// Checks the RSA entry points by comparing them with OpenSSL or by feeding them hand-built blocks.
// The fixture makes one 2048-bit and one 1024-bit OpenSSL key for the whole suite, and tests copy
// them into key records, so a record can be changed without touching the shared keys. Malformed
// signatures come from running the raw private operation over a chosen block, which leaves the
// padding check as the thing under test. The tests outside the fixture bring their own moduli, a
// fixed prime pair or an ephemeral host key.
class AsymRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ssl2048_ = GenOpenSslRsa(2048);
        ssl1024_ = GenOpenSslRsa(1024);
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(ssl2048_);
        EVP_PKEY_free(ssl1024_);
    }
    static EVP_PKEY *ssl2048_;
    static EVP_PKEY *ssl1024_;
};
EVP_PKEY *AsymRsa::ssl2048_ = nullptr;
EVP_PKEY *AsymRsa::ssl1024_ = nullptr;

// Signs an arbitrary k-byte block with the raw private operation.
Bytes RawSign(const BlkAsymKeyTag &key, const Bytes &block)
{
    // KoRsaDec adds no padding, so the caller decides every byte of the block, malformed ones
    // included. The block must be as long as the modulus and, read as a number, below it; a
    // leading 00 byte ensures the latter. A failed call is recorded, but the buffer is still
    // returned.
    Bytes sig(key.m_u4ModLen);
    EXPECT_EQ(KoRsaDec(key.m_u4ModLen, key.m_u1P, key.m_u1Q, key.m_u1Dp, key.m_u1Dq, key.m_u1QInv,
                       block.data(), sig.data()),
              0u);
    return sig;
}

TEST_F(AsymRsa, GeneratedKeyIsConsistentAndLoadsInOpenSsl)
{
    BlkAsymKeyTag key;
    // Apart from the algorithm and the modulus length the record starts as zeros, so the parts
    // checked below were written by the generation.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = KO_ASYM_RSA;
    key.m_u4ModLen = 256;
    ASSERT_EQ(KoAsymGenKeyPair(&key), 0u);
    EXPECT_EQ(key.m_u4ELen, 4u);
    // 65537 is stored big-endian and padded to four bytes: 00 01 00 01.
    EXPECT_EQ(Bytes(key.m_u1E, key.m_u1E + 4), (Bytes{0, 1, 0, 1}));
    // The top bit is set, so the modulus has the full 2048 bits and not one fewer.
    EXPECT_GE(key.m_u1N[0], 0x80);

    // OpenSSL accepts every part of the key.
    EVP_PKEY *pkey = PkeyFromRsaRecord(key, true);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_CTX *chk = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_check(chk), 1);
    EVP_PKEY_CTX_free(chk);

    Bytes msg = RandBytes(100);
    u8 sig[256];
    u32 sigLen = sizeof sig;
    ASSERT_EQ(KoAsymSignMsg(&key, KO_HASH_SHA256, msg.data(), (u32)msg.size(), sig, &sigLen), 0u);
    // PKCS#1 v1.5 signing has no random part, so two correct implementations give identical bytes
    // for the same key and message.
    EXPECT_EQ(Bytes(sig, sig + sigLen), EvpSign(pkey, EVP_sha256(), msg));
    Bytes theirs = EvpSign(pkey, EVP_sha1(), msg);
    EXPECT_EQ(KoAsymVerifySignatureMsg(&key, 0, KO_HASH_SHA1, msg.data(), (u32)msg.size(),
                                       theirs.data(), (u32)theirs.size()),
              0u);
    EVP_PKEY_free(pkey);

    // Raw round trip.
    Bytes in = RandBytes(256);
    // The modulus starts with 0x80 or more, so a first byte of 0x12 keeps the input below it. A
    // larger input would come back reduced modulo n and differ from what went in.
    in[0] = 0x12;
    Bytes ct(256), pt(256);
    ASSERT_EQ(KoRsaEnc(256, key.m_u1N, key.m_u1E, 4, in.data(), ct.data()), 0u);
    ASSERT_EQ(KoRsaDec(256, key.m_u1P, key.m_u1Q, key.m_u1Dp, key.m_u1Dq, key.m_u1QInv, ct.data(),
                       pt.data()),
              0u);
    EXPECT_EQ(pt, in);
    // The same ciphertext again, this time through n and d instead of the CRT parts, so both forms
    // of the private key are exercised.
    ASSERT_EQ(KoRsaDecD(256, key.m_u1N, key.m_u1D, ct.data(), pt.data()), 0u);
    EXPECT_EQ(pt, in);
}

TEST_F(AsymRsa, GenerationRefusesOtherSizes)
{
    // One row for each of the eight outputs; 1536 and 8192 bits are both refused by their size.
    u8 buf[8][512];
    EXPECT_EQ(KoRsaGen(1536, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7]),
              0xE0600007u);
    EXPECT_EQ(KoRsaGen(8192, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7]),
              0xE0600007u);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = KO_ASYM_RSA;
    // 192 bytes, and lengths whose bit count wraps onto 1024 or 2048 bits.
    for (u32 modLen : {192u, 0x20000080u, 0x20000100u}) {
        // 0x20000080 * 8 is 0x100000400, which 32 bits cut to 0x400 = 1024; 0x20000100 * 8 is
        // likewise cut to 0x800 = 2048. The length therefore has to be judged before, or without,
        // a 32-bit multiplication.
        key.m_u4ModLen = modLen;
        EXPECT_EQ(KoAsymGenKeyPair(&key), 0xE0600007u) << std::hex << modLen;
    }
}

// OpenSSL 3.0 has no SM3 DigestInfo: sign the GM/T DigestInfo (OID
// 1.2.156.10197.1.401) with OpenSSL's raw PKCS#1 type-1 signing instead.
Bytes Sm3InfoSign(EVP_PKEY *pkey, const Bytes &msg)
{
    // These 18 bytes end in 04 20, the header of a 32-byte octet string. The outer length 0x30 =
    // 48 counts the 16 prefix bytes after it plus the 32 digest bytes, 50 bytes in all.
    Bytes info = Hex("3030300C06082A811CCF5501831105000420");
    unsigned int dlen = 32;
    info.resize(18 + 32);
    EVP_Digest(msg.data(), msg.size(), info.data() + 18, &dlen, EVP_sm3(), nullptr);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // On input this is the room in the buffer, enough for a 4096-bit key; on success OpenSSL
    // replaces it with the real signature length.
    size_t len = 512;
    Bytes sig(len);
    // No digest is set on the context, so OpenSSL pads the input as it stands, with its default
    // PKCS#1 v1.5 padding. A failure gives an empty result, which the caller asserts against.
    if (EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &len, info.data(), info.size()) != 1)
        len = 0;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

// PKCS#1 v1.5 signatures equal OpenSSL's byte for byte, for several hashes.
TEST_F(AsymRsa, SignaturesEqualOpenSsl)
{
    struct Case {
        u32 id;
        const EVP_MD *md;
    } cases[] = {{KO_HASH_SHA256, EVP_sha256()}, {KO_HASH_SHA1, EVP_sha1()},
                 {KO_HASH_SHA512, EVP_sha512()}, {KO_HASH_SM3, EVP_sm3()},
                 {KO_HASH_MD5, EVP_md5()},       {KO_HASH_SHA3_256, EVP_sha3_256()}};
    for (EVP_PKEY *pkey : {ssl2048_, ssl1024_}) {
        BlkAsymKeyTag key = RsaRecordFromPkey(pkey);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.id);
            Bytes msg = RandBytes(77);
            Bytes expected = EvpSign(pkey, c.md, msg);
            // Replaces whatever EvpSign gave for SM3, before the check for an empty result.
            if (c.id == KO_HASH_SM3)
                expected = Sm3InfoSign(pkey, msg);
            ASSERT_FALSE(expected.empty());
            Bytes sig(key.m_u4ModLen);
            u32 len = (u32)sig.size();
            ASSERT_EQ(KoRsaSignMsg(&key, c.id, msg.data(), (u32)msg.size(), sig.data(), &len), 0u);
            EXPECT_EQ(sig, expected);
            // Digest form, and verification through the record and KoRsaVerify.
            u8 digest[64];
            // The 64-byte buffer holds the longest digest in the table, SHA-512; the returned
            // length is needed below because KoRsaVerify is given no hash id.
            u32 dlen = KoHashData(c.id, msg.data(), (u32)msg.size(), digest);
            Bytes sig2(key.m_u4ModLen);
            ASSERT_EQ(KoRsaSign(&key, c.id, digest, sig2.data(), &len), 0u);
            EXPECT_EQ(sig2, expected);
            EXPECT_EQ(
                KoAsymVerifySignature(&key, c.id, digest, expected.data(), (u32)expected.size()),
                0u);
            // The bare digest is passed here although the block holds a whole DigestInfo;
            // KoRsaVerify accepts either form.
            EXPECT_EQ(KoRsaVerify(key.m_u4ModLen, key.m_u1N, key.m_u1E, 4, digest, dlen,
                                  expected.data(), (u32)expected.size()),
                      0u);
            // A damaged block fails in the padding check, a wrong digest in the comparison.
            digest[0] ^= 1;
            EXPECT_EQ(
                KoAsymVerifySignature(&key, c.id, digest, expected.data(), (u32)expected.size()),
                0xE0600006u);
            // Restores the digest so that the signature is the one thing wrong in the next check.
            digest[0] ^= 1;
            expected[10] ^= 1;
            EXPECT_NE(
                KoAsymVerifySignature(&key, c.id, digest, expected.data(), (u32)expected.size()),
                0u);
        }
    }
}

TEST_F(AsymRsa, CompletionMatchesOpenSsl)
{
    for (EVP_PKEY *pkey : {ssl2048_, ssl1024_}) {
        BlkAsymKeyTag ref = RsaRecordFromPkey(pkey);
        BlkAsymKeyTag key;
        // The length argument is that of the modulus in bytes, and each prime takes half of it:
        // 256 and 128 for the 2048-bit key.
        ASSERT_EQ(KoRsaPQGetKey(65537, ref.m_u1P, ref.m_u1Q, ref.m_u4ModLen, &key), 0u);
        u32 k = ref.m_u4ModLen, h = k / 2;
        EXPECT_EQ(key.m_u4AlgId, 1u);
        EXPECT_EQ(key.m_u4ModLen, k);
        EXPECT_EQ(key.m_u4ELen, 4u);
        EXPECT_EQ(Bytes(key.m_u1N, key.m_u1N + k), Bytes(ref.m_u1N, ref.m_u1N + k));
        // dp is the inverse of e modulo p-1, so it is the same whichever valid d a library picks;
        // dq likewise. These parts can be compared byte for byte, while d needs the arithmetic
        // below. The order of p and q matters, as qinv depends on it.
        EXPECT_EQ(Bytes(key.m_u1Dp, key.m_u1Dp + h), Bytes(ref.m_u1Dp, ref.m_u1Dp + h));
        EXPECT_EQ(Bytes(key.m_u1Dq, key.m_u1Dq + h), Bytes(ref.m_u1Dq, ref.m_u1Dq + h));
        EXPECT_EQ(Bytes(key.m_u1QInv, key.m_u1QInv + h), Bytes(ref.m_u1QInv, ref.m_u1QInv + h));
        // d = e^-1 mod (p-1)(q-1) agrees with OpenSSL's d modulo lcm(p-1, q-1).
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *p = BN_bin2bn(ref.m_u1P, (int)h, nullptr),
               *q = BN_bin2bn(ref.m_u1Q, (int)h, nullptr);
        BIGNUM *d1 = BN_bin2bn(key.m_u1D, (int)k, nullptr),
               *d2 = BN_bin2bn(ref.m_u1D, (int)k, nullptr);
        BIGNUM *g = BN_new(), *l = BN_new(), *rem = BN_new();
        BN_sub_word(p, 1);
        BN_sub_word(q, 1);
        BN_gcd(g, p, q, ctx);
        BN_mul(l, p, q, ctx);
        // lcm(a, b) = a * b / gcd(a, b). With p = 5, q = 11 and e = 3 the product is 40 and the
        // lcm 20: d is 27 modulo the one and 7 modulo the other, both valid, and 27 - 7 is a
        // multiple of 20.
        BN_div(l, nullptr, l, g, ctx);
        BN_sub(d1, d1, d2);
        // The difference is negative when OpenSSL's d is the larger; BN_nnmod still gives a
        // remainder from 0 to l - 1.
        BN_nnmod(rem, d1, l, ctx);
        EXPECT_TRUE(BN_is_zero(rem));
        for (BIGNUM *b : {p, q, d1, d2, g, l, rem})
            BN_free(b);
        BN_CTX_free(ctx);
        // A block signed with the completed record verifies with n and e.
        Bytes msg = RandBytes(20);
        Bytes sig(k);
        u32 len = k;
        ASSERT_EQ(KoRsaSignMsg(&key, KO_HASH_SHA256, msg.data(), 20, sig.data(), &len), 0u);
        EXPECT_TRUE(EvpVerify(pkey, EVP_sha256(), msg, sig));
    }
}

TEST_F(AsymRsa, CompletionRefusals)
{
    BlkAsymKeyTag ref = RsaRecordFromPkey(ssl1024_);
    BlkAsymKeyTag key;
    // Certain composites of the right size: p made even, and the odd
    // 2^511 + 1, which 3 divides.
    Bytes even(ref.m_u1P, ref.m_u1P + 64);
    // An odd prime with its low bit cleared is p - 1, which is even.
    even[63] &= 0xFE;
    Bytes odd(64, 0);
    // Sets the top and bottom bits of 512, giving 2^511 + 1. As 2 is -1 modulo 3 and 511 is odd,
    // 2^511 is also -1, and adding 1 gives a multiple of 3.
    odd[0] = 0x80;
    odd[63] = 0x01;
    BlkAsymKeyTag zero;
    memset(&zero, 0, sizeof zero);
    for (const Bytes &composite : {even, odd}) {
        // The filler shows that a refusal overwrites the whole record with zeros, rather than
        // leaving it as it was or partly filled.
        memset(&key, 0x5A, sizeof key);
        EXPECT_EQ(KoRsaPQGetKey(65537, composite.data(), ref.m_u1Q, 128, &key), 0xE0600003u);
        EXPECT_EQ(memcmp(&key, &zero, sizeof key), 0);
    }
    // A bad length gives 0xE0600007, while unusable key material of a proper length gives
    // 0xE0600003.
    EXPECT_EQ(KoRsaPQGetKey(65537, ref.m_u1P, ref.m_u1Q, 0, &key), 0xE0600007u);
    EXPECT_EQ(KoRsaPQGetKey(65537, ref.m_u1P, ref.m_u1Q, 513, &key), 0xE0600007u);
    EXPECT_EQ(KoRsaPQGetKey(0, ref.m_u1P, ref.m_u1Q, 128, &key), 0xE0600003u);
    // With p equal to q there is no inverse of q modulo p, so no CRT key exists.
    EXPECT_EQ(KoRsaPQGetKey(65537, ref.m_u1P, ref.m_u1P, 128, &key), 0xE0600003u);
}

// A signature value s and s + n give the same block; only s is a
// signature. A fixed key and message make s + n fit in k bytes for certain.
// The public operation keeps per-modulus state between calls: more moduli
// than it keeps, used again and again from several threads, must each still
// give OpenSSL's x^e mod n.
TEST(AsymRsaFixed, PublicOperationAcrossManyModuliAndThreads)
{
    constexpr int kModuli = 40, kThreads = 4, kRounds = 3;
    constexpr u32 k = 128;
    const u8 e[3] = {0x01, 0x00, 0x01};
    struct Case {
        Bytes n, x, expected;
    };
    std::vector<Case> cases(kModuli);
    BN_CTX *bc = BN_CTX_new();
    BIGNUM *bn = BN_new(), *bx = BN_new(), *be = BN_new(), *br = BN_new();
    BN_set_word(be, 65537);
    for (Case &c : cases) {
        // A random odd number will do as modulus: the public operation never needs its factors,
        // and OpenSSL computes x^e mod n for it just the same.
        c.n = RandBytes(k);
        c.n[0] |= 0x80;
        c.n[k - 1] |= 1;
        c.x = RandBytes(k);
        // n has its top bit set and x has it clear, so x is below n.
        c.x[0] &= 0x7F;
        BN_bin2bn(c.n.data(), (int)k, bn);
        BN_bin2bn(c.x.data(), (int)k, bx);
        ASSERT_TRUE(BN_mod_exp(br, bx, be, bn, bc));
        c.expected.resize(k);
        // Padding to k bytes keeps leading zeros, without which a small result would not match the
        // fixed-length output.
        BN_bn2binpad(br, c.expected.data(), (int)k);
    }
    BN_free(bn);
    BN_free(bx);
    BN_free(be);
    BN_free(br);
    BN_CTX_free(bc);

    // One counter for each thread, so no two threads write the same element; the counters are read
    // after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = 0; i < kModuli; ++i) {
                    // Each thread walks the moduli from its own starting point.
                    const Case &c = cases[(i + t * 7) % kModuli];
                    // The starting points are 0, 7, 14 and 21, so the threads ask for different
                    // moduli at the same time while each still visits all 40 in a round.
                    Bytes out(k);
                    if (KoRsaEnc(k, c.n.data(), e, 3, c.x.data(), out.data()) != 0 ||
                        out != c.expected)
                        ++wrong[t];
                }
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(AsymRsaFixed, SignatureNotBelowModulusIsRefused)
{
    // With these primes n is about 0.74 * 2^1024, so s + n fits in 128 bytes when s is below about
    // 0.26 * 2^1024. Changing the primes, the message or the hash changes s, and the length
    // assertion below may then fail.
    const Bytes p = Hex("f92f4f9ed201bb262632df0a4a858c18589e8ca06ef9a6c22c9ec9ca2309ad59"
                        "719c537613a99da4862db1c49e3f74c093c02cdd97d350ec2b566083e1fc7b65");
    const Bytes q = Hex("c1ef64b2ad601d245f1ffaabf38c709186c4392138192e20e063860bcb4ae4e6"
                        "75fd3f0930e3f87ecb351b544fc7ffc3103c85054ef326f3dde5a3e9bf3c5a79");
    BlkAsymKeyTag key;
    ASSERT_EQ(KoRsaPQGetKey(65537, p.data(), q.data(), 128, &key), 0u);
    const u8 msg[] = {'a', 'b', 'c'};
    u8 digest[32], info[64];
    ASSERT_EQ(KoHashData(KO_HASH_SHA256, msg, sizeof msg, digest), 32u);
    const u32 plen = KoHashGetOid(KO_HASH_SHA256, info);
    // Builds the full DigestInfo, prefix then digest, to be used beside the bare digest in the
    // checks.
    memcpy(info + plen, digest, 32);
    Bytes sig(128);
    u32 len = 128;
    ASSERT_EQ(KoRsaSignMsg(&key, KO_HASH_SHA256, msg, sizeof msg, sig.data(), &len), 0u);

    // s + n, and n itself.
    BIGNUM *s = BN_bin2bn(sig.data(), 128, nullptr), *n = BN_bin2bn(key.m_u1N, 128, nullptr);
    // s + n is congruent to s, so raising it to e modulo n gives the very same block; a range
    // check on the value itself must tell them apart.
    BN_add(s, s, n);
    ASSERT_LE(BN_num_bytes(s), 128);
    Bytes above(128), modulus(key.m_u1N, key.m_u1N + 128);
    BN_bn2binpad(s, above.data(), 128);
    BN_free(s);
    BN_free(n);

    struct Case {
        const char *name;
        // A reference, so the three buffers must outlive the table.
        const Bytes &sig;
        u32 want;
    } cases[] = {{"s", sig, 0}, {"s + n", above, 0xE0600006u}, {"n", modulus, 0xE0600006u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The four calls cover a whole DigestInfo, a bare digest, a digest through the record and
        // a message through the record; all must agree on each value.
        EXPECT_EQ(KoRsaVerify(128, key.m_u1N, key.m_u1E, 4, info, plen + 32, c.sig.data(), 128),
                  c.want);
        EXPECT_EQ(KoRsaVerify(128, key.m_u1N, key.m_u1E, 4, digest, 32, c.sig.data(), 128), c.want);
        EXPECT_EQ(KoAsymVerifySignature(&key, KO_HASH_SHA256, digest, c.sig.data(), 128), c.want);
        EXPECT_EQ(
            KoAsymVerifySignatureMsg(&key, 0, KO_HASH_SHA256, msg, sizeof msg, c.sig.data(), 128),
            c.want);
    }
}

// The secure-messaging checks: a signature holds exactly the type-1 block of
// its DigestInfo; the host key of one exchange signs and deciphers.
TEST(AsymRsaFixed, WholeBlockVerificationAndTheHostKey)
{
    ko::EphemeralRsaKey host;
    ASSERT_EQ(host.Generate(), 0u);
    const u8 e[4] = {0, 1, 0, 1};
    u8 digest[20] = {1, 2, 3}, info[64];
    // 15 bytes of SHA-1 prefix and the 20-byte digest make 35.
    ASSERT_EQ(ko::DigestInfo(KO_HASH_SHA1, digest, info), 35u);
    Bytes sig(128);
    ASSERT_EQ(host.Sign(info, 35, sig.data()), 0u);
    EXPECT_EQ(ko::RsaVerifyBlock(128, host.Modulus(), e, 4, info, 35, sig.data()), 0u);

    // The same DigestInfo right after eight FF bytes, other bytes after it.
    Bytes tail(128, 0x5A);
    // The head takes 1 + 1 + 8 + 1 = 11 bytes and the DigestInfo ends at 46, leaving 82 filler
    // bytes. A check that stopped after the DigestInfo would accept this block.
    tail[0] = 0;
    tail[1] = 1;
    memset(tail.data() + 2, 0xFF, 8);
    tail[10] = 0;
    memcpy(tail.data() + 11, info, 35);
    Bytes tailSig(128);
    // Decrypt works on the raw block without looking at padding, so here it serves to sign a
    // malformed one; the leading 00 keeps the block below the modulus.
    ASSERT_EQ(host.Decrypt(tail.data(), tailSig.data()), 0u);
    EXPECT_EQ(ko::RsaVerifyBlock(128, host.Modulus(), e, 4, info, 35, tailSig.data()), 0xE0600006u);
    // Another DigestInfo, and the modulus itself as the signature.
    info[34] ^= 1;
    // Byte 34 is the last digest byte, so the signature is still well formed and differs from the
    // expected block in one bit.
    EXPECT_EQ(ko::RsaVerifyBlock(128, host.Modulus(), e, 4, info, 35, sig.data()), 0xE0600006u);
    EXPECT_EQ(ko::RsaVerifyBlock(128, host.Modulus(), e, 4, info, 35, host.Modulus()), 0xE0600006u);

    // A type-2 block under the host's modulus deciphers with its key.
    Bytes block(128), ct(128), back(128);
    u8 secret[20] = {9, 8, 7};
    ASSERT_EQ(KoPadding(secret, 20, KO_PAD_PKCS1_TYPE2, 128, block.data(), nullptr), 0u);
    ASSERT_EQ(KoRsaEnc(128, host.Modulus(), e, 4, block.data(), ct.data()), 0u);
    ASSERT_EQ(host.Decrypt(ct.data(), back.data()), 0u);
    // Decrypt leaves the padding in place, so the whole block is compared and not just the 20
    // secret bytes.
    EXPECT_EQ(back, block);
}

TEST_F(AsymRsa, BareOperationArguments)
{
    BlkAsymKeyTag key = RsaRecordFromPkey(ssl1024_);
    Bytes in = RandBytes(128), a(128), b(128);
    in[0] = 0;
    // An exponent length of 5 and a modulus length of 100 bytes are refused as arguments, with the
    // same code.
    EXPECT_EQ(KoRsaEnc(128, key.m_u1N, key.m_u1E, 5, in.data(), a.data()), 0xE0600007u);
    EXPECT_EQ(KoRsaEnc(100, key.m_u1N, key.m_u1E, 4, in.data(), a.data()), 0xE0600007u);
    ASSERT_EQ(KoRsaEnc(128, key.m_u1N, key.m_u1E, 4, in.data(), a.data()), 0u);
    // 65537 without its leading zero byte; the result must not depend on how the exponent is
    // padded.
    const u8 e3[] = {0x01, 0x00, 0x01};
    ASSERT_EQ(KoRsaEnc(128, key.m_u1N, e3, 3, in.data(), b.data()), 0u);
    EXPECT_EQ(a, b);

    u32 outLen = 0;
    EXPECT_EQ(KoAsymEnc(&key, in.data(), 127, a.data(), &outLen), 0xE0600007u);
    outLen = 0;
    // A null output asks for the size: the call succeeds and reports 128 even though the given
    // length is 0.
    EXPECT_EQ(KoAsymEnc(&key, in.data(), 128, nullptr, &outLen), 0u);
    EXPECT_EQ(outLen, 128u);
    outLen = 127;
    // One byte too little room gives 0xE0600005, and the length is set to what is needed so that
    // the caller can retry.
    EXPECT_EQ(KoAsymEnc(&key, in.data(), 128, a.data(), &outLen), 0xE0600005u);
    EXPECT_EQ(outLen, 128u);
    u32 sigLen = 0;
    EXPECT_EQ(KoAsymSign(&key, in.data(), nullptr, &sigLen), 0u);
    EXPECT_EQ(sigLen, 128u);
    // Private decryption leaves the padding to the caller.
    outLen = 128;
    // Works on the ciphertext made by the first good KoRsaEnc, so the refused calls in between
    // must have left the buffer alone.
    ASSERT_EQ(KoAsymDec(&key, a.data(), 128, b.data(), &outLen), 0u);
    EXPECT_EQ(b, in);
}

// Every byte of the type-1 block is checked.
TEST_F(AsymRsa, VerifyChecksWholeBlock)
{
    BlkAsymKeyTag key = RsaRecordFromPkey(ssl1024_);
    const u32 k = 128;
    Bytes t = RandBytes(20);
    u8 prefix[19];
    u32 plen = KoHashGetOid(KO_HASH_SHA1, prefix);
    ASSERT_EQ(plen, 15u);
    Bytes info(prefix, prefix + plen);
    info.insert(info.end(), t.begin(), t.end());
    // Same length as the DigestInfo and the same digest at the end, but random bytes where the
    // prefix belongs. A check that compared just the last 20 bytes would accept it.
    Bytes garbage = RandBytes(15);
    garbage.insert(garbage.end(), t.begin(), t.end());
    // 128 bytes less three fixed ones and a 117-byte tail leave 8 FF bytes, the least PKCS#1
    // allows; a 118-byte tail leaves 7.
    Bytes tail118 = RandBytes(k - 11), tail119 = RandBytes(k - 10);

    // 00 type FF..FF 00 tail, the FF run filling the room left.
    auto block = [&](u8 type, const Bytes &tail) {
        Bytes b(k, 0xFF);
        b[0] = 0;
        b[1] = type;
        // For the 35-byte DigestInfo the separator lands at 128 - 35 - 1 = 92, so the FF run
        // covers bytes 2 to 91.
        b[k - tail.size() - 1] = 0;
        std::copy(tail.begin(), tail.end(), b.begin() + (k - tail.size()));
        return b;
    };
    struct Case {
        const char *name;
        Bytes blk;
        Bytes expected;
        u32 want;
    } cases[] = {
        {"digestinfo", block(1, info), info, 0},
        {"bare digest with its prefix", block(1, info), t, 0},
        {"eight FF", block(1, tail118), tail118, 0},
        {"seven FF", block(1, tail119), tail119, 0xE0600006u},
        {"garbage before digest", block(1, garbage), t, 0xE0600006u},
        {"type 2", block(2, t), t, 0xE0600006u},
        {"wrong digest", block(1, info), RandBytes(20), 0xE0600006u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each signature is arithmetically right for its block, so the verdict depends on the
        // block's layout and contents alone.
        Bytes sig = RawSign(key, c.blk);
        EXPECT_EQ(KoRsaVerify(k, key.m_u1N, key.m_u1E, 4, c.expected.data(), (u32)c.expected.size(),
                              sig.data(), k),
                  c.want);
    }
    // FF run not followed by 00.
    Bytes b(k, 0xFF);
    b[0] = 0;
    b[1] = 1;
    Bytes sig = RawSign(key, b);
    // The expected value is the last 28 FF bytes of the block itself, so a comparison of the tail
    // alone would succeed; the missing separator has to cause the refusal.
    EXPECT_EQ(KoRsaVerify(k, key.m_u1N, key.m_u1E, 4, b.data() + 100, 28, sig.data(), k),
              0xE0600006u);
    // A signature length other than the modulus length is an argument error, 0xE0600007, and not
    // the bad-signature code 0xE0600006.
    EXPECT_EQ(KoRsaVerify(k, key.m_u1N, key.m_u1E, 4, t.data(), 20, sig.data(), 127), 0xE0600007u);

    BlkAsymKeyTag k2 = RsaRecordFromPkey(ssl2048_);
    Bytes s255(255);
    EXPECT_EQ(KoRsaVerify(256, k2.m_u1N, k2.m_u1E, 4, t.data(), 20, s255.data(), 255), 0xE0600007u);
    EXPECT_EQ(KoAsymVerifySignature(&k2, KO_HASH_SHA1, t.data(), s255.data(), 255), 0xE0600007u);
}

TEST_F(AsymRsa, SignDataLayout)
{
    Bytes msg = RandBytes(33);
    u8 block[128], digest[32];
    ASSERT_EQ(KoRsaGenSignData(128, KO_HASH_SM3, msg.data(), 33, block, digest), 0u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    for (int i = 2; i < 77; ++i)
        EXPECT_EQ(block[i], 0xFF) << i;
    // 128 - 3 fixed bytes - 50 bytes of DigestInfo leave 75 FF bytes, at 2 to 76, and the
    // separator at 77.
    EXPECT_EQ(block[77], 0x00);
    const Bytes sm3Prefix = Hex("3030300C06082A811CCF550183110500"
                                "0420");
    EXPECT_EQ(Bytes(block + 78, block + 96), sm3Prefix);
    EXPECT_EQ(Bytes(block + 96, block + 128), Bytes(digest, digest + 32));
    // The combined MD5 and SHA-1 value has no DigestInfo, so no such block can be built for it.
    EXPECT_EQ(KoRsaGenSignData(128, KO_HASH_MD5_SHA1, msg.data(), 33, block, nullptr), 0xE0600007u);

    BlkAsymKeyTag key = RsaRecordFromPkey(ssl1024_);
    Bytes sig = RawSign(key, Bytes(block, block + 128));
    Bytes expected(block + 78, block + 128);
    EXPECT_EQ(KoRsaVerify(128, key.m_u1N, key.m_u1E, 4, expected.data(), 50, sig.data(), 128), 0u);
}

// MD5||SHA-1 signatures carry the bare 36 bytes, without DigestInfo.
TEST_F(AsymRsa, Md5Sha1VerifiesBareValue)
{
    BlkAsymKeyTag key = RsaRecordFromPkey(ssl1024_);
    Bytes msg = RandBytes(50);
    u8 both[36];
    KoHashData(KO_HASH_MD5, msg.data(), 50, both);
    KoHashData(KO_HASH_SHA1, msg.data(), 50, both + 16);
    Bytes b(128, 0xFF);
    b[0] = 0;
    b[1] = 1;
    // The 36-byte value fills bytes 92 to 127, which puts the separator at 91.
    b[128 - 37] = 0;
    std::copy(both, both + 36, b.begin() + 92);
    Bytes sig = RawSign(key, b);
    EXPECT_EQ(KoAsymVerifySignatureMsg(&key, 0, KO_HASH_MD5_SHA1, msg.data(), 50, sig.data(), 128),
              0u);
    // Changes both halves of the hash value while the signature stays the same.
    msg[0] ^= 1;
    EXPECT_EQ(KoAsymVerifySignatureMsg(&key, 0, KO_HASH_MD5_SHA1, msg.data(), 50, sig.data(), 128),
              0xE0600006u);
}

TEST_F(AsymRsa, KeyImageOperations)
{
    u8 image[KO_RSA_IMAGE_SIZE(128)];
    BlkBnInstanceTag inst;
    ASSERT_EQ(mrBnInstanceInit(&inst, 512), 0u);
    ASSERT_EQ(mrRsaGenKeyPair(&inst, 1024, image), 0u);
    EXPECT_EQ(memcmp(image + 8, "RSA2", 4), 0);
    BlkAsymKeyTag key;
    // The parser is handed just the arrays of the key parts, so the algorithm and the lengths must
    // be filled in here for the record to be usable.
    memset(&key, 0, sizeof key);
    key.m_u4AlgId = 1;
    key.m_u4ModLen = 128;
    key.m_u4ELen = 4;
    ASSERT_EQ(mrParseRsaKeyStruct(image, key.m_u1N, key.m_u1E, key.m_u1D, key.m_u1P, key.m_u1Q,
                                  key.m_u1Dp, key.m_u1Dq, key.m_u1QInv),
              0u);
    EVP_PKEY *pkey = PkeyFromRsaRecord(key, false);

    Bytes msg = RandBytes(10);
    u8 digest[32], sig[128];
    KoHashData(KO_HASH_SHA256, msg.data(), 10, digest);
    u32 len = 0;
    // mrRsaSign, mrRsaEncrypt and mrRsaDecrypt return 1 for success and 0 for failure, the reverse
    // of the Ko calls, while the set-up calls above return 0 for success. A null output is a size
    // query here too.
    EXPECT_EQ(mrRsaSign(&inst, image, 2, digest, nullptr, &len), 1u);
    EXPECT_EQ(len, 128u);
    len = 127;
    EXPECT_EQ(mrRsaSign(&inst, image, 2, digest, sig, &len), 0u);
    len = 128;
    ASSERT_EQ(mrRsaSign(&inst, image, 2, digest, sig, &len), 1u);
    EXPECT_TRUE(EvpVerify(pkey, EVP_sha256(), msg, Bytes(sig, sig + 128)));
    // Hash id 2 goes with a SHA-256 digest, as OpenSSL's verification confirms; id 3 is refused.
    EXPECT_EQ(mrRsaSign(&inst, image, 3, digest, sig, &len), 0u);

    u8 ct[128], pt[128];
    len = 128;
    ASSERT_EQ(mrRsaEncrypt(&inst, image, msg.data(), 10, ct, &len), 1u);
    // OpenSSL decrypts our type-2 block.
    EVP_PKEY *priv = PkeyFromRsaRecord(key, true);
    EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    // Holds the room on input and the length of the unpadded message afterwards, 10 here.
    size_t plen = sizeof pt;
    ASSERT_EQ(EVP_PKEY_decrypt_init(dctx), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(dctx, pt, &plen, ct, 128), 1);
    EXPECT_EQ(Bytes(pt, pt + plen), msg);
    EVP_PKEY_CTX_free(dctx);
    len = sizeof pt;
    ASSERT_EQ(mrRsaDecrypt(&inst, image, ct, 128, pt, &len), 1u);
    EXPECT_EQ(Bytes(pt, pt + len), msg);
    EXPECT_EQ(mrRsaDecrypt(&inst, image, ct, 127, pt, &len), 0u);
    // Type-2 padding needs at least 11 bytes, so 128 - 11 = 117 is the longest message and 118 is
    // refused; the ciphertext merely serves as input bytes.
    EXPECT_EQ(mrRsaEncrypt(&inst, image, ct, 118, pt, &len), 0u);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pkey);
    mrBnInstanceFinal(&inst);
}

} // namespace
