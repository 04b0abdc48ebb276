// Block ciphers by id: FIPS 197, GB/T 32907, FIPS 46-3/81, RFC 2268 and
// RFC 6229 vectors, libcrypto as an oracle for ECB/CBC in both directions,
// the ISO/IEC 9797-1 MACs, and the dispatcher's argument and size rules.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "ko/cipher.h"

namespace {

using namespace crypto_test;

// Compares ciphers, RC4 and MACs, chosen by id, with published vectors and with libcrypto. Op
// selects one of four dispatcher calls; Crypt sends the result to a separate buffer, RunInPlace
// writes it over the input. The expected bytes come from the vector table, from EVP by name, or
// from OsslDes and OsslRc2. Later tests pin return codes, reported lengths and the hook for
// outside implementations, whose registration is shared state that the test clears itself.
enum Op { kEncEcb, kDecEcb, kEncCbc, kDecCbc };

// The output has exactly the input's size because these calls add no padding. Failures are
// recorded with EXPECT, since gtest's ASSERT cannot be used in a function that returns a value.
// ECB ignores iv, so it may be empty.
Bytes Crypt(Op op, u32 id, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    Bytes out(in.size());
    u32 len = (u32)out.size();
    u32 rc = 0;
    switch (op) {
    case kEncEcb:
        rc = KoSymmEncEcb(id, key.data(), in.data(), (u32)in.size(), out.data(), &len);
        break;
    case kDecEcb:
        rc = KoSymmDecEcb(id, key.data(), in.data(), (u32)in.size(), out.data(), &len);
        break;
    case kEncCbc:
        rc = KoSymmEncCbc(id, key.data(), iv.data(), in.data(), (u32)in.size(), out.data(), &len);
        break;
    case kDecCbc:
        rc = KoSymmDecCbc(id, key.data(), iv.data(), in.data(), (u32)in.size(), out.data(), &len);
        break;
    }
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(len, in.size());
    return out;
}

// The same operation with the output buffer being the input buffer.
Bytes RunInPlace(Op op, u32 id, const Bytes &key, const Bytes &iv, Bytes buf)
{
    // buf is a by-value copy, so the caller's input survives. len serves twice: its value is the
    // input length, its address takes the output length.
    u32 len = (u32)buf.size();
    u32 rc = 0;
    switch (op) {
    case kEncEcb:
        rc = KoSymmEncEcb(id, key.data(), buf.data(), len, buf.data(), &len);
        break;
    case kDecEcb:
        rc = KoSymmDecEcb(id, key.data(), buf.data(), len, buf.data(), &len);
        break;
    case kEncCbc:
        rc = KoSymmEncCbc(id, key.data(), iv.data(), buf.data(), len, buf.data(), &len);
        break;
    case kDecCbc:
        rc = KoSymmDecCbc(id, key.data(), iv.data(), buf.data(), len, buf.data(), &len);
        break;
    }
    EXPECT_EQ(rc, 0u);
    return buf;
}

// Single DES through libcrypto's low-level calls (EVP keeps it in the legacy provider).
Bytes OsslDes(bool cbc, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    DES_key_schedule ks;
    // The unchecked variant skips the parity and weak-key tests, which random keys would mostly
    // fail: all eight bytes would need odd parity.
    DES_set_key_unchecked((const_DES_cblock *)key.data(), &ks);
    Bytes out(in.size());
    if (cbc) {
        DES_cblock ivec;
        // DES_ncbc_encrypt stores the last ciphertext block back through its IV argument, so it
        // gets a copy and not the caller's const bytes.
        memcpy(ivec, iv.data(), 8);
        DES_ncbc_encrypt(in.data(), out.data(), (long)in.size(), &ks, &ivec,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
    } else {
        // DES_ecb_encrypt handles one 8-byte block per call, so in must be a multiple of 8 long:
        // with 12 bytes the step at i = 8 would read 4 bytes past the end.
        for (size_t i = 0; i < in.size(); i += 8)
            DES_ecb_encrypt((const_DES_cblock *)(in.data() + i), (DES_cblock *)(out.data() + i),
                            &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }
    return out;
}

Bytes OsslRc2(bool cbc, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    RC2_KEY ks;
    // The last argument is RC2's effective key length in bits, separate from the byte count. Here
    // 5 bytes give 40 and 16 give 128; another value would change the key schedule.
    RC2_set_key(&ks, (int)key.size(), key.data(), (int)key.size() * 8);
    Bytes out(in.size());
    if (cbc) {
        Bytes ivec = iv;
        RC2_cbc_encrypt(in.data(), out.data(), (long)in.size(), &ks, ivec.data(),
                        encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    } else {
        for (size_t i = 0; i < in.size(); i += 8)
            RC2_ecb_encrypt(in.data() + i, out.data() + i, &ks,
                            encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    }
    return out;
}

// One single-block vector in lower-case hex, as the test compares it directly with ToHex output.
// key must have the length the id calls for, because the dispatcher receives a key pointer without
// a length.
struct Kat {
    u32 id;
    std::string key, plain, cipher;
};

// FIPS 197 appendix C, GB/T 32907 example 1, FIPS 81 / the classic DES
// example, RFC 2268 section 5 (effective bits = 8 x key length).
const Kat kKats[] = {
    {KO_SYMM_AES128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {KO_SYMM_AES192, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {KO_SYMM_AES256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {KO_SYMM_SM4, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
    {KO_SYMM_DES, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {KO_SYMM_RC2_64, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
    {KO_SYMM_RC2_64, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
    {KO_SYMM_RC2_128, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
};

TEST(SymmVectors, PublicKnownAnswers)
{
    for (const Kat &k : kKats) {
        SCOPED_TRACE(k.cipher);
        Bytes key = FromHex(k.key), pt = FromHex(k.plain), ct = FromHex(k.cipher);
        EXPECT_EQ(ToHex(Crypt(kEncEcb, k.id, key, {}, pt)), k.cipher);
        EXPECT_EQ(ToHex(Crypt(kDecEcb, k.id, key, {}, ct)), k.plain);
    }
}

TEST(SymmVectors, AesCbcSp80038a)
{
    Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    // Two blocks: the first depends on the IV, the second on the first ciphertext block, so both
    // parts of the chaining are covered.
    Bytes pt = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::string ct = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
    EXPECT_EQ(ToHex(Crypt(kEncCbc, KO_SYMM_AES128, key, iv, pt)), ct);
    EXPECT_EQ(ToHex(Crypt(kDecCbc, KO_SYMM_AES128, key, iv, FromHex(ct))), ToHex(pt));
}

TEST(SymmVectors, Sm4MillionEncryptions)
{
    // GB/T 32907 example 2: the plaintext encrypted 1,000,000 times. CBC over
    // zero blocks with the plaintext as IV iterates the block encryption.
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    // With zero plaintext, C1 = E(0 xor IV) = E(P) and C2 = E(0 xor C1) = E(E(P)), so block
    // 1,000,000 holds the answer. The 16,000,000 bytes fit the u32 length.
    Bytes zeros(16 * 1000000, 0);
    u32 len = (u32)zeros.size();
    // key.data() is passed as key and again as IV, since this example's plaintext equals its key.
    // Writing over the input saves a second large buffer.
    ASSERT_EQ(
        KoSymmEncCbc(KO_SYMM_SM4, key.data(), key.data(), zeros.data(), len, zeros.data(), &len),
        0u);
    EXPECT_EQ(ToHex(Bytes(zeros.end() - 16, zeros.end())), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(SymmVectors, Rc4Rfc6229)
{
    struct {
        std::string key, stream0;
    } cases[] = {{"0102030405", "b2396305f03dc027ccc3524a0a1118a8"},
                 {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97"}};
    for (const auto &c : cases) {
        Bytes key = FromHex(c.key);
        BlkRc4StateTag st;
        KoRc4Setup(&st, key.data(), (u32)key.size());
        // Encrypting zeros exposes the keystream itself, as 0 xor k = k.
        Bytes buf(16, 0);
        KoRc4Crypt(&st, buf.data(), 16);
        EXPECT_EQ(ToHex(buf), c.stream0);
    }
    // Through the dispatcher (16-byte key): a fresh keystream per call, so
    // applying it twice restores the data; split calls of the primitive keep x, y.
    Bytes key = FromHex("0102030405060708090a0b0c0d0e0f10");
    Bytes data = RandomBytes(1000, 5);
    Bytes once = Crypt(kEncEcb, KO_SYMM_RC4, key, {}, data);
    Bytes stream0 = FromHex(cases[1].stream0);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(once[i], data[i] ^ stream0[i]);
    EXPECT_EQ(Crypt(kEncEcb, KO_SYMM_RC4, key, {}, once), data);
    RC4_KEY ref;
    RC4_set_key(&ref, 16, key.data());
    Bytes expect(data.size());
    RC4(&ref, data.size(), data.data(), expect.data());
    BlkRc4StateTag st;
    KoRc4Setup(&st, key.data(), 16);
    Bytes pieces = data;
    // 333 + 667 make up the 1000 bytes. If the second call restarted the keystream, the bytes from
    // offset 333 on would differ from the one-call reference.
    KoRc4Crypt(&st, pieces.data(), 333);
    KoRc4Crypt(&st, pieces.data() + 333, 667);
    EXPECT_EQ(pieces, expect);
}

// Every cipher against libcrypto, both modes, both directions, also in place.
TEST(SymmOracle, EcbAndCbcAgreeWithLibcrypto)
{
    struct Case {
        u32 id;
        const char *ecb, *cbc; /* EVP names; null = low-level call */
    } cases[] = {
        {KO_SYMM_AES128, "AES-128-ECB", "AES-128-CBC"},
        {KO_SYMM_AES192, "AES-192-ECB", "AES-192-CBC"},
        {KO_SYMM_AES256, "AES-256-ECB", "AES-256-CBC"},
        {KO_SYMM_SM4, "SM4-ECB", "SM4-CBC"},
        {KO_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC"},
        {KO_SYMM_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC"},
        {KO_SYMM_DES, nullptr, nullptr},
        {KO_SYMM_RC2_128, nullptr, nullptr},
        {KO_SYMM_RC2_64, nullptr, nullptr},
        {KO_SYMM_RC2_40, nullptr, nullptr},
    };
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        u32 block = 0, keyLen = 0;
        ASSERT_EQ(KoSymmGetInfo(c.id, &block, &keyLen), 0u);
        // The counts sit on and just past 4 and 32, so code that takes blocks in groups meets
        // whole groups, a group plus one block, and short runs alone.
        for (u32 blocks : {1u, 2u, 3u, 4u, 5u, 9u, 32u, 33u, 64u}) {
            Bytes key = RandomBytes(keyLen, seed++), iv = RandomBytes(block, seed++);
            Bytes pt = RandomBytes(blocks * block, seed++);
            Bytes ecb, cbc;
            // The ECB name decides for both modes, so a row needs both names or neither. A
            // nameless row that is not DES is compared with RC2.
            if (c.ecb) {
                ecb = Evp(c.ecb, true, false, key, {}, pt);
                cbc = Evp(c.cbc, true, false, key, iv, pt);
            } else if (c.id == KO_SYMM_DES) {
                ecb = OsslDes(false, true, key, iv, pt);
                cbc = OsslDes(true, true, key, iv, pt);
            } else {
                ecb = OsslRc2(false, true, key, iv, pt);
                cbc = OsslRc2(true, true, key, iv, pt);
            }
            EXPECT_EQ(ToHex(Crypt(kEncEcb, c.id, key, iv, pt)), ToHex(ecb)) << blocks;
            EXPECT_EQ(ToHex(Crypt(kEncCbc, c.id, key, iv, pt)), ToHex(cbc)) << blocks;
            EXPECT_EQ(ToHex(Crypt(kDecEcb, c.id, key, iv, ecb)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(Crypt(kDecCbc, c.id, key, iv, cbc)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(RunInPlace(kEncCbc, c.id, key, iv, pt)), ToHex(cbc)) << blocks;
            // CBC decryption in place is the delicate case: each ciphertext block is needed to
            // recover the next plaintext block, so it must be saved before the output overwrites
            // it.
            EXPECT_EQ(ToHex(RunInPlace(kDecCbc, c.id, key, iv, cbc)), ToHex(pt)) << blocks;
            EXPECT_EQ(ToHex(RunInPlace(kDecEcb, c.id, key, iv, ecb)), ToHex(pt)) << blocks;
        }
    }
}

TEST(SymmOracle, TripleDesWithEqualKeysIsDes)
{
    // Triple DES computes E(K3, D(K2, E(K1, x))). With equal keys the inner decryption undoes the
    // first encryption, and a single DES encryption is left.
    Bytes k1 = FromHex("0123456789abcdef");
    Bytes pt = RandomBytes(40, 9), iv = RandomBytes(8, 10);
    Bytes des = Crypt(kEncCbc, KO_SYMM_DES, k1, iv, pt);
    Bytes two = k1;
    two.insert(two.end(), k1.begin(), k1.end());
    Bytes three = two;
    three.insert(three.end(), k1.begin(), k1.end());
    EXPECT_EQ(Crypt(kEncCbc, KO_SYMM_3DES_2KEY, two, iv, pt), des);
    EXPECT_EQ(Crypt(kEncCbc, KO_SYMM_3DES_3KEY, three, iv, pt), des);
}

TEST(SymmOracle, Rc2FortyBitsReadsFiveKeyBytes)
{
    // Both keys begin with the same five bytes. The seven more in longer must not influence the
    // result, or the two ciphertexts would differ.
    Bytes key = FromHex("0102030405"), longer = FromHex("0102030405ffeeddccbbaa99");
    Bytes pt = RandomBytes(16, 11);
    EXPECT_EQ(Crypt(kEncEcb, KO_SYMM_RC2_40, longer, {}, pt),
              Crypt(kEncEcb, KO_SYMM_RC2_40, key, {}, pt));
    EXPECT_EQ(Crypt(kEncEcb, KO_SYMM_RC2_40, key, {}, pt), OsslRc2(false, true, key, {}, pt));
}

TEST(SymmPrimitives, DirectCalls)
{
    // The return conventions differ in this test: the mr and Des_ calls give 1 for success and 0
    // for refusal, while the KoRC2 calls give 0 for success and an error code otherwise.
    Bytes key = FromHex("0123456789abcdeffedcba9876543210"),
          pt = FromHex("0123456789abcdeffedcba9876543210");
    Bytes out(16);
    u64 n = 0;
    // The last two arguments select CBC and decryption. Both are 0, so this is ECB encryption and
    // the IV may be null.
    ASSERT_EQ(mrSM4EncDec(key.data(), nullptr, pt.data(), 16, out.data(), &n, 0, 0), 1u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ToHex(out), "681edf34d206965e86b3e94f536e4246");
    EXPECT_EQ(mrSM4EncDec(key.data(), nullptr, pt.data(), 15, out.data(), &n, 0, 0), 0u);
    EXPECT_EQ(mrSM4EncDec(key.data(), nullptr, pt.data(), 0, out.data(), &n, 0, 0), 0u);
    EXPECT_EQ(mrDesEncDec(key.data(), 1, nullptr, pt.data(), 12, out.data(), &n, 0, 0), 0u);
    // A short DES key is zero-extended.
    Bytes k6 = FromHex("0123456789ab"), k8 = FromHex("0123456789ab0000");
    Bytes a(8), b(8);
    ASSERT_EQ(Des_Encrypt(k6.data(), 6, pt.data(), 8, a.data()), 1u);
    ASSERT_EQ(Des_Encrypt(k8.data(), 8, pt.data(), 8, b.data()), 1u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(Des_Decrypt(k8.data(), 8, a.data(), 8, a.data()), 1u);
    EXPECT_EQ(a, Bytes(pt.begin(), pt.begin() + 8));

    u32 xkey[64];
    EXPECT_EQ(KoRC2SetKey(key.data(), 0, xkey), KO_R_INVALID_ARG);
    EXPECT_EQ(KoRC2SetKey(nullptr, 8, xkey), KO_R_INVALID_ARG);
    ASSERT_EQ(KoRC2SetKey(key.data(), 8, xkey), 0u);
    EXPECT_EQ(KoRC2EncEcb(xkey, pt.data(), 12, out.data()), KO_R_INVALID_ARG);

    u8 buf[32] = {1, 2, 3};
    // 3 bytes in blocks of 8 need 5 more, each holding the value 5. n receives the padded length.
    ASSERT_EQ(mrAddPkcs5Padding(buf, 3, 8, &n), 1u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(buf[7], 5);
    ASSERT_EQ(mrRemovePkcs5Padding(buf, 8, 8, &n), 1u);
    EXPECT_EQ(n, 3u);
    // Data that already fills its last block gets a whole extra one: 16 bytes grow to 32, filling
    // buf exactly.
    ASSERT_EQ(mrAddPkcs5Padding(buf, 16, 16, &n), 1u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(buf[31], 16);
    buf[7] = 9;
    EXPECT_EQ(mrRemovePkcs5Padding(buf, 8, 8, &n), 0u);
    buf[7] = 0; // a zero padding byte is not PKCS#5 padding
    EXPECT_EQ(mrRemovePkcs5Padding(buf, 8, 8, &n), 0u);
    // The last byte now announces 5 padding bytes, positions 3 to 7, but position 4 will hold 4,
    // so checking the end alone is not enough.
    buf[7] = 5;
    buf[4] = 4;
    EXPECT_EQ(mrRemovePkcs5Padding(buf, 8, 8, &n), 0u);
    EXPECT_EQ(mrRemovePkcs5Padding(buf, 7, 8, &n), 0u);
}

TEST(SymmDispatch, SizeAndArgumentRules)
{
    // Writing the ids as numbers pins the values themselves as well as the sizes. A block size of
    // 1 marks a cipher that works byte by byte.
    struct Row {
        u32 id, block, key;
    } rows[] = {{0x1, 8, 8},    {0x2, 8, 16},    {0x4, 8, 24},    {0x8, 16, 16},   {0x10, 16, 24},
                {0x20, 16, 32}, {0x100, 16, 16}, {0x200, 16, 16}, {0x400, 16, 16}, {0x800, 1, 16},
                {0x1000, 1, 5}, {0x2000, 8, 16}, {0x4000, 8, 8},  {0x8000, 8, 5}};
    for (const Row &r : rows) {
        u32 b = 0, k = 0;
        ASSERT_EQ(KoSymmGetInfo(r.id, &b, &k), 0u) << r.id;
        EXPECT_EQ(b, r.block);
        EXPECT_EQ(k, r.key);
    }
    EXPECT_EQ(KoSymmGetInfo(0x40, nullptr, nullptr), KO_R_INVALID_ARG);

    Bytes key(32, 1), data(32, 2), out(32);
    u32 len = 32;
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), data.data(), 15, out.data(), &len),
              KO_R_TOO_SMALL);
    len = 0;
    // A null output turns the call into a size question: it succeeds although len is 0 and sets
    // len to the 32 bytes needed.
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), data.data(), 32, nullptr, &len), 0u);
    EXPECT_EQ(len, 32u);
    // Too little room is refused, but len still reports the need. That leaves 32 for the calls
    // below, so their refusals are not due to capacity.
    len = 16;
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), data.data(), 32, out.data(), &len),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, nullptr, data.data(), 32, out.data(), &len),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), data.data(), 0, out.data(), &len),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), data.data(), 32, out.data(), nullptr),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmEncEcb(0x40, key.data(), data.data(), 32, out.data(), &len), KO_R_INVALID_ARG);

    // RC4 with a 5-byte key is only known to the size tables.
    len = 0;
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_RC4_40, key.data(), data.data(), 5, nullptr, &len), 0u);
    EXPECT_EQ(len, 5u);
    len = 32;
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_RC4_40, key.data(), data.data(), 5, out.data(), &len),
              KO_R_INVALID_ARG);
    // RC4 refuses an IV.
    EXPECT_EQ(KoSymmEncCbc(KO_SYMM_RC4, key.data(), key.data(), data.data(), 32, out.data(), &len),
              0xFFFFFFFFu);
}

u32 g_extCalls = 0, g_extEncrypt = 99;
// A toy cipher that inverts each byte, so both directions are the same. It leaves key and IV
// unread and notes the direction flag.
u32 ExtCipher(u32 id, u32 cbc, u32 encrypt, const u8 *, const u8 *, const u8 *in, u32 inLen,
              u8 *out, u32 *ioLen)
{
    g_extCalls++;
    g_extEncrypt = encrypt;
    for (u32 i = 0; i < inLen; i++)
        out[i] = in[i] ^ 0xFF;
    *ioLen = inLen;
    return 0;
}

TEST(SymmDispatch, OutsideImplementations)
{
    g_extCalls = 0; // a repeated run starts afresh
    Bytes key(16, 1), data(16, 2), out(16);
    u32 len = 16;
    EXPECT_EQ(KoSymmEncEcb(KO_SYMM_SM1, key.data(), data.data(), 16, out.data(), &len),
              KO_R_UNSUPPORTED);
    EXPECT_EQ(KoSymmSetExternImpl(KO_SYMM_SM4, 0, ExtCipher), KO_R_INVALID_ARG);
    ASSERT_EQ(KoSymmSetExternImpl(KO_SYMM_SSF33, 0, ExtCipher), 0u);
    len = 16;
    ASSERT_EQ(KoSymmEncEcb(KO_SYMM_SSF33, key.data(), data.data(), 16, out.data(), &len), 0u);
    EXPECT_EQ(g_extCalls, 1u);
    EXPECT_EQ(g_extEncrypt, 1u);
    EXPECT_EQ(out[0], 0xFD);
    // ECB and CBC are registered separately: with flag 0 alone, a CBC call finds no
    // implementation.
    EXPECT_EQ(
        KoSymmEncCbc(KO_SYMM_SSF33, key.data(), key.data(), data.data(), 16, out.data(), &len),
        KO_R_UNSUPPORTED);
    ASSERT_EQ(KoSymmSetExternImpl(KO_SYMM_SSF33, KO_SYMM_EXT_CBC, ExtCipher), 0u);
    ASSERT_EQ(
        KoSymmDecCbc(KO_SYMM_SSF33, key.data(), key.data(), data.data(), 16, out.data(), &len), 0u);
    EXPECT_EQ(g_extEncrypt, 0u);
    // Registration takes no context, so it would outlive this test body; both slots are set back
    // to null to keep ExtCipher out of later tests.
    KoSymmSetExternImpl(KO_SYMM_SSF33, KO_SYMM_EXT_CBC, nullptr);
    KoSymmSetExternImpl(KO_SYMM_SSF33, 0, nullptr);
}

// ISO/IEC 9797-1 padding method 2; the oracle is libcrypto CBC over the padded
// data (MAC algorithm 1), plus the output transformation for algorithm 3.
Bytes Pad2(Bytes d, size_t unit)
{
    // The 0x80 marker is added without condition, so whole blocks grow too. For a unit of 8, 5
    // bytes become 8 (80 00 00 added) and 8 become 16.
    d.push_back(0x80);
    while (d.size() % unit)
        d.push_back(0);
    return d;
}

Bytes Mac(u32 id, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    // Room for 8 bytes is offered, so the reported length has to drop to 4 and cannot just repeat
    // the capacity.
    u8 out[8] = {0};
    u32 len = 8;
    EXPECT_EQ(KoSymmMac(id, key.data(), iv.data(), data.data(), (u32)data.size(), out, &len), 0u);
    EXPECT_EQ(len, 4u);
    return Bytes(out, out + 4);
}

TEST(SymmMac, Iso9797Algorithms)
{
    unsigned seed = 100;
    for (size_t n : {1, 5, 7, 8, 9, 15, 16, 17, 31, 32, 100}) {
        SCOPED_TRACE(n);
        Bytes data = RandomBytes(n, seed++);
        Bytes k16 = RandomBytes(16, seed++), k24 = RandomBytes(24, seed++),
              iv16 = RandomBytes(16, seed++);
        Bytes iv8(iv16.begin(), iv16.begin() + 8), k8(k16.begin(), k16.begin() + 8);
        // Takes the first 4 bytes of the last cipher block, not the last 4 of the text: of 32
        // bytes with unit 16, bytes 16 to 19.
        auto last4 = [](const Bytes &c, size_t unit) {
            return Bytes(c.end() - unit, c.end() - unit + 4);
        };

        EXPECT_EQ(Mac(KO_SYMM_SM4, k16, iv16, data),
                  last4(Evp("SM4-CBC", true, false, k16, iv16, Pad2(data, 16)), 16));
        EXPECT_EQ(Mac(KO_SYMM_AES128, k16, iv16, data),
                  last4(Evp("AES-128-CBC", true, false, k16, iv16, Pad2(data, 16)), 16));
        EXPECT_EQ(Mac(KO_SYMM_DES, k8, iv8, data),
                  last4(OsslDes(true, true, k8, iv8, Pad2(data, 8)), 8));
        EXPECT_EQ(Mac(KO_SYMM_3DES_3KEY, k24, iv8, data),
                  last4(Evp("DES-EDE3-CBC", true, false, k24, iv8, Pad2(data, 8)), 8));
        // Algorithm 3: single-DES chaining under K1, then D_K2 and E_K1 of the last block.
        Bytes chained = OsslDes(true, true, k8, iv8, Pad2(data, 8));
        Bytes h(chained.end() - 8, chained.end());
        Bytes k2(k16.begin() + 8, k16.end());
        h = OsslDes(false, false, k2, {}, h);
        h = OsslDes(false, true, k8, {}, h);
        // For the two-key id the MAC is not CBC under triple DES: K1 and K2 are the key's halves,
        // and K2 enters at the last block alone.
        EXPECT_EQ(Mac(KO_SYMM_3DES_2KEY, k16, iv8, data), Bytes(h.begin(), h.begin() + 4));
    }
}

TEST(SymmMac, ArgumentRules)
{
    Bytes key(16, 3), iv(16, 0), data(8, 4);
    u8 out[4];
    // One byte short of the 4-byte MAC. The refusal sets len to 4, which the next calls rely on as
    // their capacity.
    u32 len = 3;
    EXPECT_EQ(KoSymmMac(KO_SYMM_3DES_2KEY, key.data(), iv.data(), data.data(), 8, out, &len),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(KoSymmMac(KO_SYMM_3DES_2KEY, key.data(), iv.data(), data.data(), 0, out, &len),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmMac(KO_SYMM_3DES_2KEY, key.data(), nullptr, data.data(), 8, out, &len),
              KO_R_INVALID_ARG);
    // Unlike the cipher calls, a null output is an error here and not a size question.
    EXPECT_EQ(KoSymmMac(KO_SYMM_3DES_2KEY, key.data(), iv.data(), data.data(), 8, nullptr, &len),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmMac(0x40, key.data(), iv.data(), data.data(), 8, out, &len), KO_R_INVALID_ARG);
    // A length whose working buffer (length + 16) does not fit a u32 cannot
    // get one; nothing of the data is read.
    len = 4;
    // 0xFFFFFFF8 + 16 is 2^32 + 8, which 32-bit arithmetic would cut to 8, a buffer far too small
    // for the stated length.
    EXPECT_EQ(KoSymmMac(KO_SYMM_SM4, key.data(), iv.data(), data.data(), 0xFFFFFFF8u, out, &len),
              KO_R_NO_MEMORY);
}

} // namespace
