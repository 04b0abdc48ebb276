// The mechanisms the module computes in the host, through the C_* calls
// over the fake slot service: block ciphers, digests, HMAC and SSL3 MACs
// against OpenSSL and the published vectors, RSA public-key encryption,
// multi-part results equal to single-part ones over a table of split
// points, and the rows of the mechanism table that are listed but refused.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <functional>

#include "p11_fixture.h"
#include "p11_template.h"

namespace {

using p11test::Bytes;
using p11test::P11Test;
using p11test::Tmpl;

// Runs ciphers, digests, MACs and RSA encryption through the C_* calls and compares the results
// with OpenSSL or with fixed vectors. Small helpers make the data, cut it into parts and work out
// the expected answer apart from the module. The fixture opens and logs in one session, h, on
// which a test's keys and operations live, so an operation left active makes the next
// initialisation of its kind fail. Later tests look at that state itself: which calls keep an
// operation, which end it, and whether the slot lock was taken.
Bytes Hex(const std::string &h)
{
    Bytes b;
    // Stops before an unpaired last digit, which is ignored; an empty string gives no bytes.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

// The terminating zero is not included: "abc" gives three bytes.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Random(size_t n)
{
    Bytes b(n);
    // An empty vector's data() may be null, so RAND_bytes is not called for a length of 0.
    if (n)
        RAND_bytes(b.data(), (int)n);
    return b;
}

/* Ways of cutting data into update calls: the first parts' lengths, the
 * rest goes last. */
std::vector<std::vector<size_t>> Splits(size_t block)
{
    // The empty entry sends all data in one update. With a block of 16 the others start with 1,
    // 15, 16 or 17 bytes, with 1, 1 and 16, with 53 and 2, with 7, or with 31 and 17, so the cuts
    // fall before, on and after block boundaries.
    return {{},
            {1},
            {block - 1},
            {block},
            {block + 1},
            {1, 1, block},
            {3 * block + 5, 2},
            {0x7},
            {2 * block - 1, block + 1}};
}

std::vector<Bytes> Cut(const Bytes &data, const std::vector<size_t> &firsts)
{
    std::vector<Bytes> parts;
    size_t at = 0;
    for (size_t n : firsts) {
        // Cuts a part down to what is left, so short data works with every split: 8 bytes under
        // {29, 2} give one part of 8, and the second length becomes 0.
        n = std::min(n, data.size() - at);
        // Empty parts are dropped because some update calls, C_DigestUpdate and C_VerifyUpdate
        // among them, refuse a length of 0 and end the operation.
        if (n == 0)
            continue;
        parts.emplace_back(data.begin() + at, data.begin() + at + n);
        at += n;
    }
    if (at < data.size())
        parts.emplace_back(data.begin() + at, data.end());
    return parts;
}

// ---- Block ciphers ----

struct CipherCase {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    // The length in bytes of the key the module gets; OpenSslCipher may have to widen it.
    size_t keyLen;
    size_t block;
    // cbc decides whether an IV is passed at all; pad marks the rows that take lengths which are
    // not whole blocks.
    bool cbc, pad;
    // A function that is called on use, because OpenSSL hands out its cipher objects through
    // calls.
    const EVP_CIPHER *(*evp)();
};

// Both DES ciphers read 24 key bytes whatever length the module's key has, hence the widening in
// OpenSslCipher.
const EVP_CIPHER *Des3Ecb() { return EVP_des_ede3_ecb(); }
const EVP_CIPHER *Des3Cbc() { return EVP_des_ede3_cbc(); }

// CKM_DES3_ECB stands here twice, so that one mechanism runs with a two-key and a three-key value.
// Key length and block size together tell OpenSslCipher what to widen: 16 and 8 is two-key DES, 16
// and 16 is AES-128.
const CipherCase kCiphers[] = {
    // Single DES is DES-EDE3 with three equal keys (OpenSSL keeps DES in
    // its legacy provider).
    {"DesEcb", CKM_DES_ECB, CKK_DES, 8, 8, false, false, Des3Ecb},
    {"DesCbc", CKM_DES_CBC, CKK_DES, 8, 8, true, false, Des3Cbc},
    {"DesCbcPad", CKM_DES_CBC_PAD, CKK_DES, 8, 8, true, true, Des3Cbc},
    {"Des2Ecb", CKM_DES3_ECB, CKK_DES2, 16, 8, false, false, Des3Ecb},
    {"Des3Ecb", CKM_DES3_ECB, CKK_DES3, 24, 8, false, false, Des3Ecb},
    {"Des3Cbc", CKM_DES3_CBC, CKK_DES3, 24, 8, true, false, Des3Cbc},
    {"Des3CbcPad", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, true, true, Des3Cbc},
    {"Aes128Ecb", CKM_AES_ECB, CKK_AES, 16, 16, false, false, EVP_aes_128_ecb},
    {"Aes192Cbc", CKM_AES_CBC, CKK_AES, 24, 16, true, false, EVP_aes_192_cbc},
    {"Aes256CbcPad", CKM_AES_CBC_PAD, CKK_AES, 32, 16, true, true, EVP_aes_256_cbc},
    {"Aes128CbcPad", CKM_AES_CBC_PAD, CKK_AES, 16, 16, true, true, EVP_aes_128_cbc},
};

/* OpenSSL's answer: the key widened to three DES keys where needed. */
Bytes OpenSslCipher(const CipherCase &c, const Bytes &key, const Bytes &iv, const Bytes &in,
                    bool encrypt)
{
    Bytes k = key;
    // The bytes are taken from key and not from k, since growing k may invalidate iterators into
    // it. Two inserts of 8 make 24.
    if (c.keyLen == 8) { // K K K
        k.insert(k.end(), key.begin(), key.end());
        k.insert(k.end(), key.begin(), key.end());
    }
    // The block size has to be tested too: an AES-128 key also has 16 bytes and must stay as it
    // is.
    if (c.keyLen == 16 && c.block == 8) // K1 K2 K1
        k.insert(k.end(), key.begin(), key.begin() + 8);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(x, c.evp(), nullptr, k.data(), c.cbc ? iv.data() : nullptr, encrypt);
    // Set after the initialisation, once the context has its cipher. With padding off, a
    // decryption leaves the padding bytes in its output, which CipherLengthRules uses to look at
    // them.
    EVP_CIPHER_CTX_set_padding(x, c.pad ? 1 : 0);
    // Padding adds at most one block, 16 bytes for AES, so 32 bytes more than the input are
    // enough.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(x, out.data(), &n, in.data(), (int)in.size());
    // Writes behind the n bytes of the update; the sum n + m is the true length.
    EVP_CipherFinal_ex(x, out.data() + n, &m);
    EVP_CIPHER_CTX_free(x);
    out.resize(n + m);
    return out;
}

class MechHostTest : public P11Test {
protected:
    // Opened and logged in anew for each test by SetUp; the helpers below and the tests' lambdas
    // use it without being given it.
    CK_SESSION_HANDLE h = 0;

    void SetUp() override
    {
        // The base fixture comes first, then Start, since Open and Login already make calls into
        // the module.
        P11Test::SetUp();
        Start();
        h = Open();
        // A fatal failure here keeps the test body from running on a session without a login.
        ASSERT_EQ(Login(h, CKU_USER, fake::Key{}.userPin), CKR_OK);
    }
    CK_OBJECT_HANDLE Secret(CK_KEY_TYPE type, const Bytes &value)
    {
        // Makes a session object with all four uses allowed, so a refusal in a test comes from the
        // mechanism, the key type or the order of calls and not from a missing permission.
        Tmpl t;
        t.Class(CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Raw(CKA_VALUE, value);
        t.Bool(CKA_TOKEN, false).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
        t.Bool(CKA_SIGN, true).Bool(CKA_VERIFY, true);
        CK_OBJECT_HANDLE o = 0;
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
        return o;
    }

    using Init = std::function<CK_RV()>;
    using Update = std::function<CK_RV(const Bytes &, uint8_t *, CK_ULONG *)>;
    using Final = std::function<CK_RV(uint8_t *, CK_ULONG *)>;

    /* Multi-part with length queries before each step, as applications do. */
    Bytes Parts(const Init &init, const Update &update, const Final &final,
                const std::vector<Bytes> &parts)
    {
        EXPECT_EQ(init(), CKR_OK);
        Bytes out;
        for (const Bytes &p : parts) {
            CK_ULONG n = 0;
            // The query must not consume the part: the same bytes are sent again below, and data
            // taken twice would show in the result.
            EXPECT_EQ(update(p, nullptr, &n), CKR_OK);
            // The extra byte keeps the buffer from being empty. One byte into an AES block gives n
            // = 0, and the null data() of an empty vector would turn the second call into another
            // query, so the part would never be processed.
            Bytes chunk(n + 1);
            n = chunk.size();
            EXPECT_EQ(update(p, chunk.data(), &n), CKR_OK);
            // Takes only the n bytes the call reported, not the spare one.
            out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
        CK_ULONG n = 0;
        EXPECT_EQ(final(nullptr, &n), CKR_OK);
        // A query that answers 0 has already ended the operation, so another final would return
        // CKR_OPERATION_NOT_INITIALIZED.
        if (n) {
            Bytes last(n);
            EXPECT_EQ(final(last.data(), &n), CKR_OK);
            out.insert(out.end(), last.begin(), last.begin() + n);
        }
        return out;
    }
};

TEST_F(MechHostTest, CiphersEqualOpenSslInOneAndManyParts)
{
    for (const CipherCase &c : kCiphers) {
        SCOPED_TRACE(c.name);
        const Bytes key = Random(c.keyLen), iv = Random(c.block);
        const CK_OBJECT_HANDLE k = Secret(c.keyType, key);
        // The mechanism points at iv and does not copy it, so iv must outlive each initialisation
        // made in this pass. ECB rows pass no parameter.
        CK_MECHANISM m{c.mechanism, c.cbc ? (void *)iv.data() : nullptr,
                       c.cbc ? (CK_ULONG)iv.size() : 0};
        for (size_t len : {c.block, 5 * c.block, 5 * c.block + 3, (size_t)1000}) {
            // Unpadded rows take whole blocks only. 1000 bytes are 125 DES blocks and stay in, but
            // 62.5 AES blocks, so the unpadded AES rows skip them; 5 * block + 3 is skipped for
            // both.
            if (!c.pad && len % c.block)
                continue;
            SCOPED_TRACE(len);
            const Bytes plain = Random(len);
            const Bytes expected = OpenSslCipher(c, key, iv, plain, true);
            ASSERT_EQ(C_EncryptInit(h, &m, k), CKR_OK);
            CK_ULONG n = 0;
            ASSERT_EQ(C_Encrypt(h, (uint8_t *)plain.data(), len, nullptr, &n), CKR_OK);
            Bytes single(n);
            ASSERT_EQ(C_Encrypt(h, (uint8_t *)plain.data(), len, single.data(), &n), CKR_OK);
            single.resize(n);
            EXPECT_EQ(single, expected);
            for (const auto &split : Splits(c.block)) {
                const auto parts = Cut(plain, split);
                // The initialisation is passed as a lambda, so each split starts a fresh operation
                // with the same key and IV and has to reach the same ciphertext.
                EXPECT_EQ(Parts([&] { return C_EncryptInit(h, &m, k); },
                                [&](const Bytes &p, uint8_t *o, CK_ULONG *ol) {
                                    return C_EncryptUpdate(h, (uint8_t *)p.data(), p.size(), o, ol);
                                },
                                [&](uint8_t *o, CK_ULONG *ol) { return C_EncryptFinal(h, o, ol); },
                                parts),
                          expected);
                // Decryption starts from OpenSSL's ciphertext and not from the module's, so a
                // mistake made alike in both directions would still be seen.
                EXPECT_EQ(Parts([&] { return C_DecryptInit(h, &m, k); },
                                [&](const Bytes &p, uint8_t *o, CK_ULONG *ol) {
                                    return C_DecryptUpdate(h, (uint8_t *)p.data(), p.size(), o, ol);
                                },
                                [&](uint8_t *o, CK_ULONG *ol) { return C_DecryptFinal(h, o, ol); },
                                Cut(expected, split)),
                          plain);
            }
            ASSERT_EQ(C_DecryptInit(h, &m, k), CKR_OK);
            // The ciphertext's length is room enough, as the plain text is never longer; the
            // resize below drops what the padding took.
            n = expected.size();
            Bytes back(n);
            ASSERT_EQ(C_Decrypt(h, (uint8_t *)expected.data(), expected.size(), back.data(), &n),
                      CKR_OK);
            back.resize(n);
            EXPECT_EQ(back, plain);
        }
    }
}

TEST_F(MechHostTest, CipherLengthRules)
{
    const Bytes key = Random(24), zero(8, 0);
    const CK_OBJECT_HANDLE des3 = Secret(CKK_DES3, key);
    // Sixteen bytes with padding: 24 bytes, the last block eight 08 bytes.
    CK_MECHANISM pad{CKM_DES3_CBC_PAD, (void *)zero.data(), 8};
    ASSERT_EQ(C_EncryptInit(h, &pad, des3), CKR_OK);
    // One byte short on purpose. The refused call writes the needed 24 into n, and the retry
    // passes that n as its buffer length.
    Bytes plain = Random(16), out(23);
    CK_ULONG n = out.size();
    EXPECT_EQ(C_Encrypt(h, plain.data(), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 24u);
    out.resize(24);
    ASSERT_EQ(C_Encrypt(h, plain.data(), 16, out.data(), &n), CKR_OK); // still active
    // The same cipher with padding off, so that OpenSSL returns all 24 bytes and the last eight
    // can be compared.
    const CipherCase c3{"", CKM_DES3_CBC, CKK_DES3, 24, 8, true, false, Des3Cbc};
    const Bytes raw = OpenSslCipher(c3, key, zero, out, false);
    EXPECT_EQ(Bytes(raw.begin() + 16, raw.end()), Bytes(8, 8));
    // Lengths that are not whole blocks.
    const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Random(16));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(h, &ecb, aes), CKR_OK);
    Bytes twenty = Random(20);
    n = 32;
    Bytes buf(32);
    EXPECT_EQ(C_Encrypt(h, twenty.data(), 20, buf.data(), &n), CKR_DATA_LEN_RANGE);
    // Sixteen bytes would be a valid length, but the refusal above has already ended the
    // operation.
    EXPECT_EQ(C_Encrypt(h, twenty.data(), 16, buf.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    const CK_OBJECT_HANDLE des = Secret(CKK_DES, Random(8));
    CK_MECHANISM cbc{CKM_DES_CBC, nullptr, 0}; // no parameter: a zero IV
    ASSERT_EQ(C_DecryptInit(h, &cbc, des), CKR_OK);
    n = 16;
    // Decryption has a length error of its own; the encryption above answered CKR_DATA_LEN_RANGE.
    EXPECT_EQ(C_Decrypt(h, twenty.data(), 12, buf.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // Final with five bytes pending: not a whole block.
    CK_MECHANISM despad{CKM_DES_CBC_PAD, (void *)zero.data(), 8};
    ASSERT_EQ(C_DecryptInit(h, &despad, des), CKR_OK);
    n = buf.size();
    ASSERT_EQ(C_DecryptUpdate(h, twenty.data(), 5, buf.data(), &n), CKR_OK);
    // Five bytes do not fill a DES block of eight, so the update succeeds and gives nothing out.
    EXPECT_EQ(n, 0u);
    n = buf.size();
    EXPECT_EQ(C_DecryptFinal(h, buf.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
    // A length query of a final with nothing left answers 0 and ends it.
    ASSERT_EQ(C_EncryptInit(h, &ecb, aes), CKR_OK);
    n = buf.size();
    ASSERT_EQ(C_EncryptUpdate(h, twenty.data(), 16, buf.data(), &n), CKR_OK);
    // A mark that is not 0, so that reading 0 afterwards proves the call wrote the length.
    n = 99;
    EXPECT_EQ(C_EncryptFinal(h, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(C_EncryptFinal(h, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
    // A DES key under an AES mechanism: accepted at initialisation, refused
    // when the key is read.
    ASSERT_EQ(C_EncryptInit(h, &ecb, des), CKR_OK);
    n = 16;
    EXPECT_EQ(C_Encrypt(h, twenty.data(), 16, buf.data(), &n), CKR_FUNCTION_FAILED);
    // A two-key triple DES key is K1 K2 K1.
    const Bytes k12 = Random(16);
    // Widened here by hand, so the module's own handling of a two-key value is compared with a key
    // that spells out all 24 bytes.
    Bytes k121 = k12;
    k121.insert(k121.end(), k12.begin(), k12.begin() + 8);
    const CK_OBJECT_HANDLE des2 = Secret(CKK_DES2, k12), des3b = Secret(CKK_DES3, k121);
    CK_MECHANISM des3ecb{CKM_DES3_ECB, nullptr, 0};
    Bytes a(16), b(16);
    // The pairs hold pointers to a and b, so both encryptions of the same 16 bytes land in the
    // outer buffers for the comparison.
    for (auto [key2, out2] : {std::make_pair(des2, &a), std::make_pair(des3b, &b)}) {
        ASSERT_EQ(C_EncryptInit(h, &des3ecb, key2), CKR_OK);
        n = 16;
        ASSERT_EQ(C_Encrypt(h, twenty.data(), 16, out2->data(), &n), CKR_OK);
    }
    EXPECT_EQ(a, b);
}

TEST_F(MechHostTest, ListedButRefusedRows)
{
    const CK_OBJECT_HANDLE scb2 = Secret(CKK_SCB2, Random(32));
    const Bytes iv(16, 0), data = Random(32);
    Bytes out(64);
    CK_ULONG n = out.size();
    // SCB2 has no cipher: the host's library refuses cipher id 0.
    for (CK_MECHANISM_TYPE t : {CKM_SCB2_ECB, CKM_SCB2_CBC}) {
        // The IV goes with the CBC mechanism only; ECB gets a null parameter of length 0.
        CK_MECHANISM m{t, t == CKM_SCB2_CBC ? (void *)iv.data() : nullptr,
                       t == CKM_SCB2_CBC ? 16ul : 0ul};
        // The initialisation is accepted, and the refusal comes only when data is given. That
        // failure ends the operation, or the next mechanism could not start.
        ASSERT_EQ(C_EncryptInit(h, &m, scb2), CKR_OK);
        n = out.size();
        EXPECT_EQ(C_Encrypt(h, (uint8_t *)data.data(), 32, out.data(), &n), 0x80000007u);
    }
    CK_MECHANISM md2{CKM_MD2, nullptr, 0};
    EXPECT_EQ(C_DigestInit(h, &md2), CKR_MECHANISM_INVALID);
    const CK_OBJECT_HANDLE generic = Secret(CKK_GENERIC_SECRET, Random(20));
    for (CK_MECHANISM_TYPE t : {CKM_SHA256_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_MD2_HMAC}) {
        CK_MECHANISM m{t, nullptr, 0};
        // Refused at once, so no operation stays behind and the loop can go on with the same
        // session.
        EXPECT_EQ(C_SignInit(h, &m, generic), CKR_MECHANISM_INVALID) << t;
    }
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // The same mechanism starts with a generic secret (see CallOrder), so it is the DES key type
    // that is refused. A wrong key for a cipher is noticed later, as CipherLengthRules shows.
    EXPECT_EQ(C_SignInit(h, &hmac, Secret(CKK_DES, Random(8))), CKR_KEY_TYPE_INCONSISTENT);
    // An HMAC mechanism may start an encryption, which then has no member.
    ASSERT_EQ(C_EncryptInit(h, &hmac, generic), CKR_OK);
    n = out.size();
    EXPECT_EQ(C_Encrypt(h, (uint8_t *)data.data(), 16, out.data(), &n), CKR_MECHANISM_INVALID);
    CK_MECHANISM derive{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(C_DeriveKey(h, &derive, generic, nullptr, 0, &made), CKR_FUNCTION_NOT_SUPPORTED);
    CK_MECHANISM unknown{0x12345, nullptr, 0};
    // A number the module does not know fails at the initialisation, unlike the SCB2 mechanisms
    // above.
    EXPECT_EQ(C_EncryptInit(h, &unknown, generic), CKR_MECHANISM_INVALID);
}

// ---- Digests ----

struct DigestCase {
    CK_MECHANISM_TYPE mechanism;
    // Also gives the digest's size, from which the test derives its short buffer.
    const EVP_MD *(*md)();
    const char *abc; /* the published digest of "abc" */
};

// SM3 stands here under two mechanism numbers, the second in the vendor range; both must give the
// same digest.
const DigestCase kDigests[] = {
    {CKM_MD5, EVP_md5, "900150983cd24fb0d6963f7d28e17f72"},
    {CKM_SHA_1, EVP_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA256, EVP_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CKM_SHA384, EVP_sha384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {CKM_SHA512, EVP_sha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {CKM_SM3, EVP_sm3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {0x80000003, EVP_sm3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
};

Bytes OpenSslDigest(const EVP_MD *md, const Bytes &data)
{
    // Room for the longest digest, cut down afterwards to the n bytes written, so results can be
    // compared as whole vectors.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

TEST_F(MechHostTest, DigestsMeetVectorsAndOpenSslInOneAndManyParts)
{
    for (const DigestCase &c : kDigests) {
        SCOPED_TRACE(c.mechanism);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        Bytes abc = Text("abc"), out(64);
        ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
        // One byte less than the digest, 31 for SHA-256. The refusal raises n to the full size,
        // and the retry depends on both that and the operation being kept.
        CK_ULONG n = EVP_MD_get_size(c.md()) - 1;
        EXPECT_EQ(C_Digest(h, abc.data(), 3, out.data(), &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, (CK_ULONG)EVP_MD_get_size(c.md()));
        ASSERT_EQ(C_Digest(h, abc.data(), 3, out.data(), &n), CKR_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Hex(c.abc));
        const Bytes data = Random(1000);
        // 64 is the block of MD5, SHA-1, SHA-256 and SM3. SHA-384 and SHA-512 use 128 bytes; for
        // them the split that starts with 127 ends one byte before the boundary.
        for (const auto &split : Splits(64)) {
            ASSERT_EQ(C_DigestInit(h, &m), CKR_OK);
            for (const Bytes &p : Cut(data, split))
                ASSERT_EQ(C_DigestUpdate(h, (uint8_t *)p.data(), p.size()), CKR_OK);
            // The last digest's length is still in n and out has room for the longest, so n is set
            // to the whole buffer before each final.
            n = out.size();
            ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), OpenSslDigest(c.md(), data));
        }
    }
    // An update, then a single-part call: refused.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    Bytes abc = Text("abc"), out(32);
    CK_ULONG n = 32;
    ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(h, abc.data(), 3), CKR_OK);
    EXPECT_EQ(C_Digest(h, abc.data(), 3, out.data(), &n), CKR_OPERATION_ACTIVE);
}

TEST_F(MechHostTest, DigestKeyFeedsASecretValueOnly)
{
    const Bytes value = Random(24);
    const CK_OBJECT_HANDLE key = Secret(CKK_DES3, value);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(C_DigestKey(h, key), CKR_OK);
    Bytes out(32);
    CK_ULONG n = 32;
    ASSERT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OK);
    // The value is random, its parity bits too, so the digest must be taken over the 24 bytes
    // exactly as they were given.
    EXPECT_EQ(out, OpenSslDigest(EVP_sha256(), value));
    Tmpl data;
    // This object has a CKA_VALUE as well, so the refusal must come from its class and not from a
    // missing value.
    data.Class(CKO_DATA).Bool(CKA_TOKEN, false).Str(CKA_VALUE, "not a key");
    CK_OBJECT_HANDLE obj = 0;
    ASSERT_EQ(C_CreateObject(h, data.data(), data.size(), &obj), CKR_OK);
    ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
    EXPECT_EQ(C_DigestKey(h, obj), CKR_KEY_INDIGESTIBLE);
    // The refused key has ended the digest, though no data had been added.
    EXPECT_EQ(C_DigestFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

// ---- MACs ----

TEST_F(MechHostTest, HmacMeetsTheRfcVectorsInOneAndManyParts)
{
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD *(*md)();
        Bytes key, data;
        const char *mac;
    } cases[] = {
        // RFC 2104 (MD5) and RFC 2202 (SHA-1), first and second test cases.
        {CKM_MD5_HMAC, EVP_md5, Bytes(16, 0x0b), Text("Hi There"),
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, EVP_md5, Text("Jefe"), Text("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_SHA_1_HMAC, EVP_sha1, Bytes(20, 0x0b), Text("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, EVP_sha1, Text("Jefe"), Text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const Case &c : cases) {
        const CK_OBJECT_HANDLE k = Secret(CKK_GENERIC_SECRET, c.key);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // Sized for SHA-1; an MD5 result fills 16 of the 20 bytes, so n decides how much is
        // compared.
        Bytes mac(20);
        ASSERT_EQ(C_SignInit(h, &m, k), CKR_OK);
        CK_ULONG n = 0;
        // The query keeps the operation, and the n it sets is the room offered to the second call.
        ASSERT_EQ(C_Sign(h, (uint8_t *)c.data.data(), c.data.size(), nullptr, &n), CKR_OK);
        ASSERT_EQ(C_Sign(h, (uint8_t *)c.data.data(), c.data.size(), mac.data(), &n), CKR_OK);
        EXPECT_EQ(Bytes(mac.begin(), mac.begin() + n), Hex(c.mac));
        // The vectors' texts have 8 and 28 bytes, less than one block; 300 bytes make the splits
        // cross several blocks of 64.
        const Bytes data = Random(300);
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned en = 0;
        HMAC(c.md(), c.key.data(), (int)c.key.size(), data.data(), data.size(), expected.data(),
             &en);
        expected.resize(en);
        for (const auto &split : Splits(64)) {
            ASSERT_EQ(C_SignInit(h, &m, k), CKR_OK);
            for (const Bytes &p : Cut(data, split))
                ASSERT_EQ(C_SignUpdate(h, (uint8_t *)p.data(), p.size()), CKR_OK);
            n = mac.size();
            ASSERT_EQ(C_SignFinal(h, mac.data(), &n), CKR_OK);
            EXPECT_EQ(Bytes(mac.begin(), mac.begin() + n), expected);
            ASSERT_EQ(C_VerifyInit(h, &m, k), CKR_OK);
            for (const Bytes &p : Cut(data, split))
                ASSERT_EQ(C_VerifyUpdate(h, (uint8_t *)p.data(), p.size()), CKR_OK);
            // The MAC to verify is OpenSSL's, so verification is tested apart from the module's
            // own signing.
            EXPECT_EQ(C_VerifyFinal(h, expected.data(), expected.size()), CKR_OK);
        }
        ASSERT_EQ(C_VerifyInit(h, &m, k), CKR_OK);
        // One byte short is a length error, found apart from the content; the flipped bit below
        // has the right length and gives CKR_SIGNATURE_INVALID. Each C_Verify ends its operation,
        // hence the new initialisation before the next.
        EXPECT_EQ(C_Verify(h, (uint8_t *)data.data(), data.size(), expected.data(), en - 1),
                  CKR_SIGNATURE_LEN_RANGE);
        Bytes wrong = expected;
        wrong[0] ^= 1;
        ASSERT_EQ(C_VerifyInit(h, &m, k), CKR_OK);
        EXPECT_EQ(C_Verify(h, (uint8_t *)data.data(), data.size(), wrong.data(), en),
                  CKR_SIGNATURE_INVALID);
    }
}

Bytes Ssl3Mac(const EVP_MD *md, size_t padLen, const Bytes &key, const Bytes &data, size_t len)
{
    // The inner hash covers key, padLen bytes of 0x36 and the data; the outer one covers key,
    // padLen bytes of 0x5C and the inner hash. Unlike HMAC, the pad follows the key and is not
    // combined with it.
    Bytes inner = key;
    inner.insert(inner.end(), padLen, 0x36);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes outer = key;
    outer.insert(outer.end(), padLen, 0x5C);
    const Bytes id = OpenSslDigest(md, inner);
    outer.insert(outer.end(), id.begin(), id.end());
    Bytes mac = OpenSslDigest(md, outer);
    // Keeps the leading len bytes: the test takes 8 of MD5's 16 or SHA-1's 20.
    mac.resize(len);
    return mac;
}

TEST_F(MechHostTest, Ssl3MacsInOneAndManyParts)
{
    const Bytes key = Random(20), data = Random(200);
    const CK_OBJECT_HANDLE k = Secret(CKK_GENERIC_SECRET, key);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD *(*md)();
        // pad is the number of filler bytes in Ssl3Mac; most is the digest's length and the
        // longest MAC that may be asked for.
        size_t pad, most;
    } cases[] = {{CKM_SSL3_MD5_MAC, EVP_md5, 48, 16}, {CKM_SSL3_SHA1_MAC, EVP_sha1, 40, 20}};
    for (const Case &c : cases) {
        // 17 for MD5 and 21 for SHA-1, one more than the digest can give; refused at the
        // initialisation, so no operation is left.
        CK_ULONG tooLong = c.most + 1;
        CK_MECHANISM bad{c.mechanism, &tooLong, sizeof tooLong};
        EXPECT_EQ(C_SignInit(h, &bad, k), CKR_MECHANISM_PARAM_INVALID);
        // The mechanism parameter is the wanted MAC length, passed by pointer, so len must stay in
        // place while m is used.
        CK_ULONG len = 8;
        CK_MECHANISM m{c.mechanism, &len, sizeof len};
        const Bytes expected = Ssl3Mac(c.md(), c.pad, key, data, 8);
        ASSERT_EQ(C_SignInit(h, &m, k), CKR_OK);
        Bytes mac(8);
        // One byte short; the refusal sets n to 8, with which the next call succeeds.
        CK_ULONG n = 7;
        EXPECT_EQ(C_Sign(h, (uint8_t *)data.data(), data.size(), mac.data(), &n),
                  CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(C_Sign(h, (uint8_t *)data.data(), data.size(), mac.data(), &n), CKR_OK);
        EXPECT_EQ(mac, expected);
        for (const auto &split : Splits(64)) {
            ASSERT_EQ(C_SignInit(h, &m, k), CKR_OK);
            for (const Bytes &p : Cut(data, split))
                ASSERT_EQ(C_SignUpdate(h, (uint8_t *)p.data(), p.size()), CKR_OK);
            n = 8;
            ASSERT_EQ(C_SignFinal(h, mac.data(), &n), CKR_OK);
            EXPECT_EQ(mac, expected);
        }
        ASSERT_EQ(C_VerifyInit(h, &m, k), CKR_OK);
        EXPECT_EQ(C_Verify(h, (uint8_t *)data.data(), data.size(), (uint8_t *)expected.data(), 8),
                  CKR_OK);
    }
}

// ---- The state machine and the end of an operation ----

TEST_F(MechHostTest, CallOrder)
{
    const CK_OBJECT_HANDLE k = Secret(CKK_GENERIC_SECRET, Random(16));
    CK_MECHANISM m{CKM_SHA_1_HMAC, nullptr, 0};
    Bytes data = Random(16), out(64);
    CK_ULONG n = out.size();
    EXPECT_EQ(C_Sign(h, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(C_SignInit(h, &m, k), CKR_OK);
    // The refused second initialisation must not disturb the first, which the calls below still
    // use to sign.
    EXPECT_EQ(C_SignInit(h, &m, k), CKR_OPERATION_ACTIVE);
    // A length of 0 adds nothing and marks nothing.
    EXPECT_EQ(C_SignUpdate(h, data.data(), 0), CKR_OK);
    n = 0;
    EXPECT_EQ(C_Sign(h, data.data(), 16, nullptr, &n), CKR_OK); // still active after a query
    n = out.size();
    // Accepted as a single-part call even after the update of length 0; with real data before it,
    // the answer would be CKR_OPERATION_ACTIVE, as the cipher below shows.
    EXPECT_EQ(C_Sign(h, data.data(), 16, out.data(), &n), CKR_OK);
    EXPECT_EQ(C_Sign(h, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // An update, then a single-part call, for ciphers.
    const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Random(16));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(h, &ecb, aes), CKR_OK);
    n = out.size();
    ASSERT_EQ(C_EncryptUpdate(h, data.data(), 16, out.data(), &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(C_Encrypt(h, data.data(), 16, out.data(), &n), CKR_OPERATION_ACTIVE);
    // A key that may not sign.
    Tmpl t;
    // Like the keys Secret makes, but without the right to sign. The signature above has ended, so
    // the refusal is about the key and not about an active operation.
    t.Class(CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Raw(CKA_VALUE, Random(16));
    t.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, false).Bool(CKA_VERIFY, false);
    CK_OBJECT_HANDLE noSign = 0;
    ASSERT_EQ(C_CreateObject(h, t.data(), t.size(), &noSign), CKR_OK);
    EXPECT_EQ(C_SignInit(h, &m, noSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

/* Every data call against the rules that end an operation: a length query
 * and a short buffer keep it, any other failure ends it (also one found
 * before the session was). */
TEST_F(MechHostTest, WhenEachCallEndsItsOperation)
{
    const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Random(16));
    const CK_OBJECT_HANDLE mac = Secret(CKK_GENERIC_SECRET, Random(16));
    // Neither direction gives an IV, so both use the same one and sealed can be decrypted through
    // decInit.
    CK_MECHANISM pad{CKM_AES_CBC_PAD, nullptr, 0}, hmac{CKM_MD5_HMAC, nullptr, 0},
        sha{CKM_SHA_1, nullptr, 0};
    Bytes data = Random(32), out(64);
    auto encInit = [&] { return C_EncryptInit(h, &pad, aes); };
    auto decInit = [&] { return C_DecryptInit(h, &pad, aes); };
    auto signInit = [&] { return C_SignInit(h, &hmac, mac); };
    auto verifyInit = [&] { return C_VerifyInit(h, &hmac, mac); };
    auto digestInit = [&] { return C_DigestInit(h, &sha); };
    // 32 bytes are two whole blocks, so the padding adds a third: 48.
    Bytes sealed(48);
    CK_ULONG sealedLen = sealed.size();
    ASSERT_EQ(encInit(), CKR_OK);
    ASSERT_EQ(C_Encrypt(h, data.data(), 32, sealed.data(), &sealedLen), CKR_OK);
    // Is the operation still there? A second initialisation says so.
    struct Case {
        const char *name;
        // Also serves as the probe at the end: it succeeds only if no operation of its kind is
        // active.
        std::function<CK_RV()> init;
        // Left empty, it skips the query and short-buffer half of the loop.
        std::function<CK_RV(uint8_t *out, CK_ULONG *n)> call; /* out null: query */
        // Taken off the queried length to get a buffer that is too small: 20 - 1 = 19 for C_Digest
        // with SHA-1.
        CK_ULONG shortBy;                                     /* 0: no output */
        // Must fail for a reason other than a short buffer, since that one keeps the operation.
        std::function<CK_RV()> failing;
    };
    CK_ULONG n = 0;
    const Case cases[] = {
        {"C_Encrypt", encInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_Encrypt(h, data.data(), 32, o, l); }, 1,
         [&] { return C_Encrypt(h, data.data(), 0, out.data(), &n); }},
        {"C_EncryptUpdate", encInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_EncryptUpdate(h, data.data(), 32, o, l); }, 1,
         [&] { return C_EncryptUpdate(h, nullptr, 32, out.data(), &n); }},
        {"C_EncryptFinal",
         [&] {
             // Five bytes stay pending, which the final pads to a block: the query answers 16 and
             // a buffer of 15 is too short.
             CK_ULONG m = out.size();
             encInit();
             return C_EncryptUpdate(h, data.data(), 5, out.data(), &m);
         },
         [&](uint8_t *o, CK_ULONG *l) { return C_EncryptFinal(h, o, l); }, 1,
         [&] { return C_EncryptFinal(h, out.data(), nullptr); }},
        {"C_Decrypt", decInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_Decrypt(h, sealed.data(), 48, o, l); }, 1,
         [&] { return C_Decrypt(h, data.data(), 31, out.data(), &n); }},
        {"C_DecryptUpdate", decInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_DecryptUpdate(h, sealed.data(), 48, o, l); }, 1,
         [&] { return C_DecryptUpdate(h, data.data(), 0, out.data(), &n); }},
        {"C_DecryptFinal",
         [&] {
             CK_ULONG m = out.size();
             decInit();
             // data is random and not a ciphertext, so its final cannot be counted on to find
             // valid padding. This case therefore has no call and tests only the missing length
             // pointer.
             return C_DecryptUpdate(h, data.data(), 16, out.data(), &m);
         },
         nullptr, 0, [&] { return C_DecryptFinal(h, out.data(), nullptr); }},
        {"C_Digest", digestInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_Digest(h, data.data(), 32, o, l); }, 1,
         [&] { return C_Digest(h, nullptr, 32, out.data(), &n); }},
        {"C_DigestUpdate", digestInit, nullptr, 0,
         [&] { return C_DigestUpdate(h, data.data(), 0); }},
        {"C_DigestFinal", digestInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_DigestFinal(h, o, l); }, 1,
         [&] { return C_DigestFinal(h, out.data(), nullptr); }},
        {"C_DigestKey", digestInit, nullptr, 0, [&] { return C_DigestKey(h, 0); }},
        {"C_Sign", signInit,
         [&](uint8_t *o, CK_ULONG *l) { return C_Sign(h, data.data(), 32, o, l); }, 1,
         [&] { return C_Sign(h, data.data(), 0, out.data(), &n); }},
        {"C_SignUpdate", signInit, nullptr, 0, [&] { return C_SignUpdate(h, nullptr, 3); }},
        {"C_SignFinal", signInit, [&](uint8_t *o, CK_ULONG *l) { return C_SignFinal(h, o, l); }, 1,
         [&] { return C_SignFinal(h, out.data(), nullptr); }},
        {"C_Verify", verifyInit, nullptr, 0,
         [&] { return C_Verify(h, data.data(), 32, data.data(), 16); }},
        {"C_VerifyUpdate", verifyInit, nullptr, 0,
         [&] { return C_VerifyUpdate(h, data.data(), 0); }},
        {"C_VerifyFinal", verifyInit, nullptr, 0, [&] { return C_VerifyFinal(h, data.data(), 3); }},
    };
    // A final without a length pointer ends any operation.
    auto endAll = [&] {
        // The results are ignored, since for most of these calls no such operation is active.
        // C_VerifyFinal has no length pointer and gets a null signature instead.
        C_EncryptFinal(h, out.data(), nullptr);
        C_DecryptFinal(h, out.data(), nullptr);
        C_DigestFinal(h, out.data(), nullptr);
        C_SignFinal(h, out.data(), nullptr);
        C_VerifyFinal(h, nullptr, 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.call) {
            ASSERT_EQ(c.init(), CKR_OK);
            CK_ULONG need = 0;
            ASSERT_EQ(c.call(nullptr, &need), CKR_OK);
            // Follows the query, so a changed output length needs no change in the table.
            CK_ULONG shortLen = need - c.shortBy;
            ASSERT_EQ(c.call(out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(shortLen, need);
            CK_ULONG room = out.size();
            EXPECT_EQ(c.call(out.data(), &room), CKR_OK); // still active
            // A successful C_EncryptUpdate or C_DecryptUpdate leaves its operation active, and the
            // initialisation below would then be refused.
            endAll();
        }
        ASSERT_EQ(c.init(), CKR_OK);
        EXPECT_NE(c.failing(), CKR_OK);
        // Ended: a new initialisation is accepted.
        EXPECT_EQ(c.init(), CKR_OK);
        // The probe has itself started an operation, which must not reach the next case.
        endAll();
    }
}

// ---- RSA public keys ----

/* A session RSA public key may hold a modulus or an exponent of no bytes
 * (stored without a value). The initialisations that may compute with the
 * numbers in the host refuse it, as the operations refuse a key without
 * them; a key with both numbers encrypts in the host for OpenSSL. */
TEST_F(MechHostTest, RsaPublicKeyNeedsBothNumbersToEncryptOrVerify)
{
    EVP_PKEY *rsa = EVP_RSA_gen(1024);
    ASSERT_NE(rsa, nullptr);
    // Given a null pointer, OpenSSL allocates the number, so it is freed here. The bytes are
    // big-endian without leading zeros: an exponent of 65537 gives 01 00 01.
    auto number = [&](const char *name) {
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(rsa, name, &bn);
        Bytes b(BN_num_bytes(bn));
        BN_bn2bin(bn, b.data());
        BN_free(bn);
        return b;
    };
    const Bytes n = number("n"), e = number("e");
    auto publicKey = [&](const Bytes &modulus, const Bytes &exponent) {
        Tmpl t;
        t.Class(CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false);
        t.Raw(CKA_MODULUS, modulus).Raw(CKA_PUBLIC_EXPONENT, exponent);
        t.Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Bool(CKA_VERIFY_RECOVER, true);
        CK_OBJECT_HANDLE o = 0;
        // Creation must succeed for the empty numbers too; the test is about the refusal that
        // comes later.
        EXPECT_EQ(C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
        return o;
    };
    const struct {
        const char *name;
        Bytes modulus, exponent;
    } empty[] = {{"both empty", {}, {}}, {"modulus empty", {}, e}, {"exponent empty", n, {}}};
    const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA1_RSA_PKCS};
    for (const auto &c : empty) {
        SCOPED_TRACE(c.name);
        const CK_OBJECT_HANDLE key = publicKey(c.modulus, c.exponent);
        for (CK_MECHANISM_TYPE t : mechanisms) {
            CK_MECHANISM m{t, nullptr, 0};
            // Three mechanisms by three initialisations for each incomplete key. None may leave an
            // operation active, or the C_EncryptInit with the complete key below would fail.
            EXPECT_EQ(C_EncryptInit(h, &m, key), CKR_GENERAL_ERROR) << t;
            EXPECT_EQ(C_VerifyInit(h, &m, key), CKR_GENERAL_ERROR) << t;
            EXPECT_EQ(C_VerifyRecoverInit(h, &m, key), CKR_GENERAL_ERROR) << t;
        }
    }
    const CK_OBJECT_HANDLE key = publicKey(n, e);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(h, &pkcs, key), CKR_OK);
    const Bytes one = {0x5A};
    // The ciphertext is as long as the modulus, 128 bytes for 1024 bits.
    Bytes sealed(n.size());
    CK_ULONG length = sealed.size();
    ASSERT_EQ(C_Encrypt(h, (uint8_t *)one.data(), 1, sealed.data(), &length), CKR_OK);
    sealed.resize(length);
    // Only OpenSSL holds the private half. Its default RSA padding is the one of CKM_RSA_PKCS, so
    // none is set.
    EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(rsa, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(x), 1);
    Bytes opened(n.size());
    size_t openedLen = opened.size();
    // That padding contains random bytes, so two ciphertexts of one text differ; the test has to
    // decrypt and compare the plain byte.
    EXPECT_EQ(EVP_PKEY_decrypt(x, opened.data(), &openedLen, sealed.data(), sealed.size()), 1);
    opened.resize(openedLen);
    EXPECT_EQ(opened, one);
    EVP_PKEY_CTX_free(x);
    EVP_PKEY_free(rsa);
}

/* Digests and DES/AES with a session key run in the host: none of their
 * calls takes the token's slot lock, while a call that asks the token does. */
TEST_F(MechHostTest, HostWorkLeavesTheTokenUnlocked)
{
    auto locks = [] {
        long n = 0;
        // Goes by the text the fake service records for each call, and counts the entries that
        // contain "Lock" with a capital L.
        for (const std::string &c : fake::S().calls)
            n += c.find("Lock") != std::string::npos;
        return n;
    };
    // Created before the record is cleared, so whatever calls this takes are not counted against
    // the host work.
    const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Random(16));
    const Bytes data = Random(40), iv(16, 0);
    fake::S().calls.clear();
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0}, cbc{CKM_AES_CBC_PAD, (void *)iv.data(), 16};
    Bytes out(64);
    CK_ULONG n = out.size();
    ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(C_Digest(h, (uint8_t *)data.data(), data.size(), out.data(), &n), CKR_OK);
    n = out.size();
    ASSERT_EQ(C_EncryptInit(h, &cbc, aes), CKR_OK);
    ASSERT_EQ(C_Encrypt(h, (uint8_t *)data.data(), data.size(), out.data(), &n), CKR_OK);
    ASSERT_EQ(C_DecryptInit(h, &cbc, aes), CKR_OK);
    // 40 bytes were padded to 48, and that n is the input length of the decryption, which runs in
    // parts so that both kinds of call are covered.
    Bytes plain(64);
    CK_ULONG m = plain.size();
    ASSERT_EQ(C_DecryptUpdate(h, out.data(), n, plain.data(), &m), CKR_OK);
    // The update changed m to what it wrote, so the full room is restored. The final overwrites
    // the update's output, as only the locks matter here.
    m = plain.size();
    ASSERT_EQ(C_DecryptFinal(h, plain.data(), &m), CKR_OK);
    EXPECT_EQ(locks(), 0) << ::testing::PrintToString(fake::S().calls);
    uint8_t r[8];
    // The counter-check: a call that asks the token does raise the count, so the 0 above is not
    // merely a record that never sees locks.
    ASSERT_EQ(C_GenerateRandom(h, r, sizeof r), CKR_OK);
    EXPECT_GT(locks(), 0);
    // The locks taken for the random bytes must have been given back when the call returns.
    EXPECT_EQ(fake::LocksHeld(), 0);
}

} // namespace
