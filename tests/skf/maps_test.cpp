// The SKF interface's maps row by row: SGD ids to slot ciphers and modes,
// wrap codes, sign algorithms, capability words, PIN types and digests; the
// blobs to the key record and back with keys OpenSSL made; the SM2 cipher
// blob; and the device information in both layouts.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string.h>

#include <vector>

#include "maps/skf_maps.h"
#include "sm2_oracle.h"

namespace {

using Bytes = std::vector<u8>;

// Both parsers read the same id and report the same cipher code, but they number modes separately.
// The low byte picks the mode: 0x402 gives 1 from both, while 0x410 gives 4 from SkfParseSymmAlgId
// and 8 from SkfParseSymmKeyAlgId.
TEST(SkfSymmIds, EachFamilyAndModeRow)
{
    const struct {
        // mode is what SkfParseSymmAlgId must give and keyMode what SkfParseSymmKeyAlgId must
        // give; they differ just in the rows 0x210 and 0x410.
        u32 sgd, cipher, mode, keyMode;
    } rows[] = {
        {0x001, 2, 0, 0},      {0x101, 0x200, 0, 0},  {0x102, 0x200, 1, 1},  {0x201, 0x100, 0, 0},
        {0x210, 0x100, 4, 8},  {0x401, 0x400, 0, 0},  {0x402, 0x400, 1, 1},  {0x404, 0x400, 2, 2},
        {0x408, 0x400, 8, 8},  {0x410, 0x400, 4, 8},  {0x80000101, 1, 0, 0}, {0x80000202, 2, 1, 1},
        {0x80000401, 4, 0, 0}, {0xF1000001, 1, 0, 0}, {0xF2000002, 4, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.sgd);
        // 99 is no mode of the table, so a first call that returned 0 without storing a mode would
        // fail the comparison.
        u32 cipher = 0, mode = 99;
        ASSERT_EQ(SkfParseSymmAlgId(r.sgd, &cipher, &mode), 0u);
        EXPECT_EQ(cipher, r.cipher);
        EXPECT_EQ(mode, r.mode);
        ASSERT_EQ(SkfParseSymmKeyAlgId(r.sgd, &cipher, &mode), 0u);
        EXPECT_EQ(cipher, r.cipher);
        EXPECT_EQ(mode, r.keyMode);
    }
    // Unknown modes and families; outputs may be null.
    for (u32 bad : {0x403u, 0x800u, 0x420u, 0x80000801u, 0xF3000001u, 0x00010001u})
        EXPECT_EQ(SkfParseSymmAlgId(bad, nullptr, nullptr), SAR_NOTSUPPORTYETERR) << bad;
    // A good id with the same null outputs succeeds, which shows that the refusals above come from
    // the ids and not from the null pointers.
    EXPECT_EQ(SkfParseSymmAlgId(0x401, nullptr, nullptr), 0u);
}

// The family gives the low bits of the code and a mode byte of 2 sets the top bit: 0x401 becomes 8
// and 0x402 becomes 0x80000008, just as 0x80002001 and 0x80002002 become 7 and 0x80000007.
TEST(SkfWrapIds, EachRow)
{
    const struct {
        u32 sgd, code;
    } rows[] = {{0x101, 4},      {0x201, 3},
                {0x401, 8},      {0x402, 0x80000008},
                {0x80000201, 2}, {0x80000401, 1},
                {0x80000801, 5}, {0x80001001, 6},
                {0x80002001, 7}, {0x80002002, 0x80000007}};
    for (const auto &r : rows) {
        u32 code = 0;
        ASSERT_EQ(SkfParseWrapAlgId(r.sgd, &code), 0u) << r.sgd;
        EXPECT_EQ(code, r.code) << r.sgd;
    }
    // 0x404 belongs to a family that wraps in modes 1 and 2, so here it is the mode that is
    // refused; the other two fail by their family.
    for (u32 bad : {0x404u, 0x800u, 0x80004001u})
        EXPECT_EQ(SkfParseWrapAlgId(bad, nullptr), SAR_NOTSUPPORTYETERR) << bad;
}

// The upper part of the word gives the key type and the low digit the hash: 0x20202 is type 2 with
// hash 0x80000002. The hash codes for 1, 2 and 4 are those SkfMapDigestAlg gives for the same
// numbers.
TEST(SkfSignAlgs, EachRow)
{
    const struct {
        u32 word, type, hash;
    } rows[] = {{0x10001, 1, 0x80000006}, {0x10002, 1, 0x80000002}, {0x10004, 1, 0x80000003},
                {0x20201, 2, 0x80000006}, {0x20202, 2, 0x80000002}, {0x20204, 2, 0x80000003}};
    for (const auto &r : rows) {
        u32 type = 0, hash = 0;
        ASSERT_EQ(SkfParseSignAlg(r.word, &type, &hash), 0u) << r.word;
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(hash, r.hash);
    }
    // Each word has one wrong part: 0x20101 and 0x20401 end in a known hash digit under an unknown
    // upper part, and 0x10008 has a known upper part with an unknown hash digit.
    for (u32 bad : {0x20101u, 0x10008u, 0x20401u})
        EXPECT_EQ(SkfParseSignAlg(bad, nullptr, nullptr), SAR_NOTSUPPORTYETERR) << bad;
}

// In the symmetric word bits 0 to 3 are modes and the higher bits are ciphers. A cipher brings the
// ECB bit 0x01 with it, and mode bits 0, 1, 2 and 3 become 0x02, 0x04, 0x10 and 0x08, so the last
// two swap order. 1 << 18 with bits 0 and 2 is thus 0x400 + 0x01 + 0x02 + 0x10 = 0x413.
TEST(SkfCapabilities, EachBit)
{
    const struct {
        u32 word, sgd;
    } symm[] = {
        {0, 0},
        {1u << 18, 0x401},                             // SMS4, ECB only
        {1u << 18 | 1u << 0 | 1u << 2, 0x413},         // with CBC and MAC
        {1u << 16 | 0xF, 0x21F},                       // SSF33, every mode
        {1u << 17 | 1u << 1, 0x105},                   // SM1 with CFB
        {1u << 8 | 1u << 3, 0x80000109},               // vendor DES with OFB
        {1u << 9 | 1u << 10, 0x80000601},              // two vendor families, ECB
        {1u << 16 | 1u << 17 | 1u << 18 | 0xF, 0x71F}, // all three standard ciphers
    };
    for (const auto &r : symm)
        EXPECT_EQ(SkfSymmCapToSgd(r.word), r.sgd) << std::hex << r.word;
    // The results of the single bits are ORed, so 0xF gives 0x10000 | 0x20300 | 0x20400 | 0x20800
    // = 0x30F00. An unknown bit adds nothing and is no error.
    const struct {
        u32 word, sgd;
    } asym[] = {{1, 0x10000}, {2, 0x20300}, {4, 0x20400}, {8, 0x20800}, {0xF, 0x30F00}, {0x10, 0}};
    for (const auto &r : asym)
        EXPECT_EQ(SkfAsymCapToSgd(r.word), r.sgd) << r.word;
    // The bits are not copied straight across: 0x20 turns into 1, and 8 and 0x10 each move up one
    // place. 0x3F gives 2 + 4 + 0x10 + 0x20 + 1 = 0x37, with bit 0 dropped.
    const struct {
        u32 word, sgd;
    } hash[] = {{2, 2}, {4, 4}, {8, 0x10}, {0x10, 0x20}, {0x20, 1}, {0x3F, 0x37}, {1, 0}};
    for (const auto &r : hash)
        EXPECT_EQ(SkfHashCapToSgd(r.word), r.sgd) << r.word;
}

TEST(SkfPinTypesAndDigests, EachRow)
{
    u32 t = 0;
    ASSERT_EQ(SkfMapPinType(ADMIN_TYPE, &t), 0u);
    EXPECT_EQ(t, 2u);
    ASSERT_EQ(SkfMapPinType(USER_TYPE, &t), 0u);
    EXPECT_EQ(t, 1u);
    for (u32 bad : {2u, 4u, 6u, 0xFFFFFFFFu})
        EXPECT_EQ(SkfMapPinType(bad, &t), SAR_USER_TYPE_INVALID) << bad;
    const struct {
        u32 alg, hash;
    } rows[] = {
        {1, 0x80000006}, {2, 0x80000002}, {4, 0x80000003}, {16, 0x80000004}, {32, 0x80000005}};
    for (const auto &r : rows) {
        ASSERT_EQ(SkfMapDigestAlg(r.alg, &t), 0u);
        EXPECT_EQ(t, r.hash);
    }
    // 3 is the ids 1 and 2 together: the argument is a single id and not a mask. Unlike the cipher
    // and signature parsers, this map answers a bad id with SAR_INVALIDPARAMERR.
    for (u32 bad : {0u, 3u, 8u, 64u})
        EXPECT_EQ(SkfMapDigestAlg(bad, &t), SAR_INVALIDPARAMERR) << bad;
}

// ---- Blobs ----

Bytes BnBytes(EVP_PKEY *k, const char *name, size_t pad)
{
    // A null pointer makes OpenSSL allocate the number, so this function owns it and must free it.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes out(pad);
    // The padding keeps a fixed width when a random value starts with zero bytes; without it the
    // offsets in the blobs would shift for some keys.
    BN_bn2binpad(bn, out.data(), (int)pad);
    BN_free(bn);
    return out;
}

// Blob fields hold big-endian numbers at their right end with zeros before them: a 128-byte
// modulus in a 256-byte field starts at offset 128. v must not be longer than size, or the
// subtraction wraps round.
void PutRight(u8 *field, size_t size, const Bytes &v)
{
    memset(field, 0, size);
    memcpy(field + size - v.size(), v.data(), v.size());
}

// The key record keeps its numbers at the start of each field, so expected values are compared
// from offset 0.
Bytes Left(const u8 *field, size_t n) { return Bytes(field, field + n); }

class SkfRsaBlob : public ::testing::TestWithParam<u32> {};

// A private blob of an OpenSSL key: the record holds its numbers
// left-aligned, and the record gives the same blob back.
TEST_P(SkfRsaBlob, PrivateBlobToRecordAndBack)
{
    const u32 bits = GetParam(), n = bits / 8;
    EVP_PKEY *k = EVP_RSA_gen(bits);
    ASSERT_NE(k, nullptr);
    RSAPRIVATEKEYBLOB blob;
    // The blob is later compared as a whole with memcmp, so its unused bytes must have a known
    // value too.
    memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = bits;
    const Bytes mod = BnBytes(k, OSSL_PKEY_PARAM_RSA_N, n),
                d = BnBytes(k, OSSL_PKEY_PARAM_RSA_D, n);
    // The order of these five values must match fields and recFields below, since the three arrays
    // are walked with one index.
    const Bytes halves[5] = {BnBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2),
                             BnBytes(k, OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2),
                             BnBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, n / 2),
                             BnBytes(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, n / 2),
                             BnBytes(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n / 2)};
    EVP_PKEY_free(k);
    PutRight(blob.Modulus, sizeof blob.Modulus, mod);
    PutRight(blob.PublicExponent, 4, {0x00, 0x01, 0x00, 0x01});
    PutRight(blob.PrivateExponent, sizeof blob.PrivateExponent, d);
    u8 *fields[5] = {blob.Prime1, blob.Prime2, blob.Prime1Exponent, blob.Prime2Exponent,
                     blob.Coefficient};
    for (int i = 0; i < 5; ++i)
        PutRight(fields[i], 128, halves[i]);

    BlkAsymKeyTag key;
    // The non-zero fill makes leftovers visible, so the zero checks further down prove that the
    // conversion clears the record.
    memset(&key, 0xA5, sizeof key);
    ASSERT_EQ(SkfAsymKeyFromBlob(&blob, SKF_BLOB_RSA, 1, &key), 0u);
    EXPECT_EQ(key.m_u4AlgId, KO_ASYM_RSA);
    EXPECT_EQ(key.m_u4ModLen, n);
    // The four exponent bytes 00 01 00 01 lose their leading zero and become 01 00 01, hence a
    // length of 3 and a zero in the fourth byte.
    EXPECT_EQ(key.m_u4ELen, 3u);
    EXPECT_EQ(Left(key.m_u1E, 4), (Bytes{0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Left(key.m_u1N, n), mod);
    EXPECT_EQ(Left(key.m_u1D, n), d);
    const u8 *recFields[5] = {key.m_u1P, key.m_u1Q, key.m_u1Dp, key.m_u1Dq, key.m_u1QInv};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Left(recFields[i], n / 2), halves[i]) << i;
    // The rest of the record is zero: it was cleared first.
    EXPECT_EQ(key.m_u1N[n], 0);
    EXPECT_EQ(key.m_u1QInv[255], 0);

    // back is not cleared here, so the full comparison holds only if SkfAsymKeyToBlob writes every
    // byte, the zeros before each number included.
    RSAPRIVATEKEYBLOB back;
    ASSERT_EQ(SkfAsymKeyToBlob(&key, SKF_BLOB_RSA, 1, &back), 0u);
    EXPECT_EQ(memcmp(&back, &blob, sizeof blob), 0);
    // The public half alone.
    BlkAsymKeyTag pub;
    // The private blob can be passed as a public one because it begins with the same fields; the
    // memcmp below relies on that as well.
    ASSERT_EQ(SkfAsymKeyFromBlob(&blob, SKF_BLOB_RSA, 0, &pub), 0u);
    EXPECT_EQ(Left(pub.m_u1N, n), mod);
    EXPECT_EQ(pub.m_u1D[0], 0);
    RSAPUBLICKEYBLOB pubBack;
    ASSERT_EQ(SkfAsymKeyToBlob(&pub, SKF_BLOB_RSA, 0, &pubBack), 0u);
    EXPECT_EQ(memcmp(&pubBack, &blob, sizeof pubBack), 0);
}

// With 1024 bits the numbers fill half of their fields and the alignment matters; with 2048 bits
// they fill them.
INSTANTIATE_TEST_SUITE_P(Bits, SkfRsaBlob, ::testing::Values(1024u, 2048u));

TEST(SkfSm2Blob, PublicAndPrivateToRecordAndBack)
{
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(k, nullptr);
    const Bytes x = BnBytes(k, OSSL_PKEY_PARAM_EC_PUB_X, 32),
                y = BnBytes(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32),
                d = BnBytes(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    EVP_PKEY_free(k);
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    pub.BitLen = 256;
    PutRight(pub.XCoordinate, 64, x);
    PutRight(pub.YCoordinate, 64, y);
    BlkAsymKeyTag key;
    ASSERT_EQ(SkfAsymKeyFromBlob(&pub, SKF_BLOB_SM2, 0, &key), 0u);
    EXPECT_EQ(key.m_u4AlgId, KO_ASYM_SM2);
    EXPECT_EQ(key.m_u4ModLen, 32u);
    EXPECT_EQ(Left(key.m_u1Sm2X, 32), x);
    EXPECT_EQ(Left(key.m_u1Sm2Y, 32), y);
    ECCPUBLICKEYBLOB pubBack;
    ASSERT_EQ(SkfAsymKeyToBlob(&key, SKF_BLOB_SM2, 0, &pubBack), 0u);
    EXPECT_EQ(memcmp(&pubBack, &pub, sizeof pub), 0);

    ECCPRIVATEKEYBLOB pri;
    memset(&pri, 0, sizeof pri);
    pri.BitLen = 256;
    PutRight(pri.PrivateKey, 64, d);
    // The record still holds the public point from the first half of the test, so the zero check
    // on X shows that it is cleared on each conversion.
    ASSERT_EQ(SkfAsymKeyFromBlob(&pri, SKF_BLOB_SM2, 1, &key), 0u);
    EXPECT_EQ(Left(key.m_u1Sm2D, 32), d);
    EXPECT_EQ(key.m_u1Sm2X[0] | key.m_u1Sm2X[31], 0) << "no public point in a private blob";
    ECCPRIVATEKEYBLOB priBack;
    ASSERT_EQ(SkfAsymKeyToBlob(&key, SKF_BLOB_SM2, 1, &priBack), 0u);
    EXPECT_EQ(memcmp(&priBack, &pri, sizeof pri), 0);
}

TEST(SkfBlobs, RefusedBlobs)
{
    RSAPRIVATEKEYBLOB rsa;
    memset(&rsa, 0, sizeof rsa);
    ECCPUBLICKEYBLOB ecc;
    memset(&ecc, 0, sizeof ecc);
    BlkAsymKeyTag key;
    // Each row breaks one thing: a null blob, a length too large, a zero length, a private flag
    // other than 0 or 1, an SM2 length other than 256, and an unknown algorithm.
    const struct {
        const void *blob;
        u32 alg, isPrivate, bits;
    } rows[] = {
        {nullptr, SKF_BLOB_RSA, 0, 1024}, {&rsa, SKF_BLOB_RSA, 1, 4096}, {&rsa, SKF_BLOB_RSA, 0, 0},
        {&rsa, SKF_BLOB_RSA, 2, 1024},    {&ecc, SKF_BLOB_SM2, 0, 512},  {&ecc, 0x20200, 0, 256},
    };
    for (const auto &r : rows) {
        rsa.BitLen = r.bits;
        ecc.BitLen = r.bits;
        EXPECT_EQ(SkfAsymKeyFromBlob(r.blob, r.alg, r.isPrivate, &key), SAR_INVALIDPARAMERR)
            << r.alg << " " << r.bits;
    }
    // BitLen is still 256 from the last row, so the null record is the one bad argument.
    EXPECT_EQ(SkfAsymKeyFromBlob(&ecc, SKF_BLOB_SM2, 0, nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfEccCipherBlob, TwoCallFormAndRoundTrip)
{
    // An OpenSSL SM2 ciphertext of 16 bytes in the slot form X || Y || HASH || C.
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes slotForm = kotest::Sm2Encrypt(k, plain);
    EVP_PKEY_free(k);
    ASSERT_EQ(slotForm.size(), 112u);
    // The ciphertext runs on past the fixed fields, 64 + 64 + 32 + 4 = 164 bytes, so the blob
    // lives in a larger buffer.
    Bytes room(164 + 16 + 1);
    ECCCIPHERBLOB *blob = reinterpret_cast<ECCCIPHERBLOB *>(room.data());
    ASSERT_EQ(SkfEccCipherToBlob(slotForm.data(), (u32)slotForm.size(), blob), 0u);
    EXPECT_EQ((u32)blob->CipherLen, 16u);
    EXPECT_EQ(Bytes(blob->XCoordinate, blob->XCoordinate + 32), Bytes(32, 0));

    // A null output asks for the size, and the incoming length of 0 does not matter: 32 + 32 + 32
    // + 16 = 112.
    u32 len = 0;
    ASSERT_EQ(SkfEccCipherFromBlob(blob, nullptr, &len), 0u);
    EXPECT_EQ(len, 112u);
    // The fill shows that a call with too little room writes nothing at all, not even a part.
    Bytes out(112, 0xEE);
    len = 100;
    EXPECT_EQ(SkfEccCipherFromBlob(blob, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 100u) << "the length is not written back";
    EXPECT_EQ(out, Bytes(112, 0xEE));
    len = 112;
    ASSERT_EQ(SkfEccCipherFromBlob(blob, out.data(), &len), 0u);
    EXPECT_EQ(len, 112u);
    EXPECT_EQ(out, slotForm);
    EXPECT_EQ(SkfEccCipherFromBlob(nullptr, out.data(), &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfEccCipherFromBlob(blob, out.data(), nullptr), SAR_INVALIDPARAMERR);
}

// ---- Device information ----

template <class T>
T At(const void *record, size_t offset)
{
    // The copy allows any offset: the words of the packed layout start at 198, which is not a
    // multiple of 4, so reading through a u32 pointer would be misaligned.
    T v;
    memcpy(&v, static_cast<const u8 *>(record) + offset, sizeof v);
    return v;
}

TEST(SkfDevInfo, BothLayoutsFromTheTokenRecord)
{
    BlkTokenInfoTag token;
    memset(&token, 0, sizeof token);
    memcpy(token.szManufacturer, "Maker", 5);
    token.u4ManufacturerLen = 5;
    memcpy(token.szIssuer, std::string(64, 'I').data(), 64);
    token.u4IssuerLen = 64;
    memcpy(token.szLabel, "Label", 5);
    token.u4LabelLen = 5;
    memcpy(token.szSerialNumber, std::string(32, 'S').data(), 32);
    token.u4SerialNumberLen = 32;
    // The two versions are split differently: 0x00030002 gives the bytes 3 and 2 from its 16-bit
    // halves, while 0x00000105 gives 1 and 5 from its two low bytes.
    token.u4HwVersion = 0x00030002;
    token.u4FwVersion = 0x00000105;
    token.u4AlgSymCap = 1u << 18 | 1u << 0;
    token.u4AlgAsymCap = 3;
    token.u4AlgHashCap = 0x26;
    token.u4DevAuthAlgId = 1u << 18;
    token.u4TotalSpace = 0x80000;
    token.u4FreeSpace = 0x12345;
    token.u4MaxEccBufferSize = 0x777;
    token.u4MaxBufferSize = 0x800;

    DEVINFO packed;
    // With this fill, the terminators and the zeros of the last 64 bytes must have been written by
    // the conversion.
    memset(&packed, 0xCC, sizeof packed);
    ASSERT_EQ(SkfDevInfoFromToken(&token, &packed), 0u);
    static_assert(sizeof(DEVINFO) == 294, "packed");
    const u8 *p = reinterpret_cast<const u8 *>(&packed);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(std::string((const char *)p + 2, 6), std::string("Maker\0", 6));
    EXPECT_EQ(std::string((const char *)p + 66, 64), std::string(64, 'I'));
    EXPECT_EQ(std::string((const char *)p + 130, 6), std::string("Label\0", 6));
    EXPECT_EQ(std::string((const char *)p + 162, 32), std::string(32, 'S')); // no terminator
    EXPECT_EQ(p[194], 3);
    EXPECT_EQ(p[195], 2);
    EXPECT_EQ(p[196], 1);
    EXPECT_EQ(p[197], 5);
    // The capability words pass through the maps tested above: 0x400 + 0x01 + 0x02 = 0x403,
    // 0x10000 | 0x20300 = 0x30300, and hash word 0x26 gives 2 + 4 + 1 = 7. The sizes are copied
    // unchanged.
    const u32 words[] = {0x403, 0x30300, 0x07, 0x401, 0x80000, 0x12345, 0x777, 0x800};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(At<u32>(p, 198 + 4 * i), words[i]) << i;
    EXPECT_EQ(Bytes(p + 230, p + 294), Bytes(64, 0));

    // The aligned layout has the same first 198 bytes, then two zero bytes that bring the words to
    // offset 200. Everything after them moves by 2, so the record ends at 296 instead of 294.
    DEVINFO_P0 aligned;
    memset(&aligned, 0xCC, sizeof aligned);
    ASSERT_EQ(SkfDevInfoToP0(&packed, &aligned), 0u);
    const u8 *a = reinterpret_cast<const u8 *>(&aligned);
    EXPECT_EQ(Bytes(a, a + 198), Bytes(p, p + 198));
    EXPECT_EQ(At<u16>(a, 198), 0u) << "padding";
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(At<u32>(a, 200 + 4 * i), words[i]) << i;
    EXPECT_EQ(Bytes(a + 232, a + 296), Bytes(64, 0));
    EXPECT_EQ(SkfDevInfoFromToken(nullptr, &packed), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SkfDevInfoToP0(&packed, nullptr), SAR_INVALIDPARAMERR);
}

} // namespace
