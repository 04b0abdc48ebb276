// The token's mechanisms through the installed module on both token models:
// key pairs generated with the standard's defaults and usable at once, RSA
// and SM2 signatures checked by OpenSSL and OpenSSL's checked by the token,
// RSA and SM2 encryption across the module, the token and OpenSSL, secret
// keys generated, wrapped and unwrapped, and a generation that fails
// leaving no container behind.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <set>

#include "cert_oracle.h"
#include "module_fixture.h"
#include "sm2_oracle.h"

namespace {

using namespace p11e2e;

// The module's vendor values.
constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009, CKM_SM2_SM3 = 0x10004,
                            CKM_SM2_ENCRYPT = 0x10001, CKM_SM2_WITH_SM3 = 0x80000002;
// Each holds one coordinate of the public point; Sm2Of below takes them only when both are 32
// bytes long.
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002, CKA_SM2_Y = 0x10003;

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// A negative padding leaves the context as it is, which is what a key other than RSA needs and
// means PKCS#1 v1.5 for RSA. The first call gives an upper bound for the length, the second the
// real one. A failed decryption returns an empty vector, which then differs from the expected
// plaintext.
Bytes PkeyDecrypt(EVP_PKEY *key, const Bytes &in, int padding = -1)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(c);
    if (padding >= 0)
        EVP_PKEY_CTX_set_rsa_padding(c, padding);
    size_t n = 0;
    EVP_PKEY_decrypt(c, nullptr, &n, in.data(), in.size());
    Bytes out(n);
    const int ok = EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(c);
    out.resize(ok == 1 ? n : 0);
    return out;
}

// The counterpart of PkeyDecrypt, with the same meaning of padding. With RSA_NO_PADDING the input
// must be as long as the modulus and, read as a number, smaller than it.
Bytes PkeyEncrypt(EVP_PKEY *key, const Bytes &in, int padding = -1)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(c);
    if (padding >= 0)
        EVP_PKEY_CTX_set_rsa_padding(c, padding);
    size_t n = 0;
    EVP_PKEY_encrypt(c, nullptr, &n, in.data(), in.size());
    Bytes out(n);
    EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(c);
    out.resize(n);
    return out;
}

// Makes a DER signature as another SM2 signer would. The key context pc belongs to the digest
// context and goes with it, so it is not freed on its own.
Bytes Sm2Sign(EVP_PKEY *key, const Bytes &data)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pc = nullptr;
    EVP_DigestSignInit(c, &pc, EVP_sm3(), nullptr, key);
    // The id is hashed together with the public key before the message, so it has to be set after
    // the init that creates pc and before any data. Signer and verifier must use the same id or
    // the signature does not verify.
    EVP_PKEY_CTX_set1_id(pc, kotest::kSm2DefaultId.data(), kotest::kSm2DefaultId.size());
    size_t n = 0;
    EVP_DigestSign(c, nullptr, &n, data.data(), data.size());
    Bytes sig(n);
    EVP_DigestSign(c, sig.data(), &n, data.data(), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(c);
    return sig;
}

// Without pad the number takes its shortest form; with pad it is filled with zeros on the left to
// that length. EVP_PKEY_get_bn_param allocates the number, so it is freed here.
Bytes BnBytes(EVP_PKEY *k, const char *name, size_t pad = 0)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes b(pad ? pad : (size_t)BN_num_bytes(bn));
    BN_bn2binpad(bn, b.data(), (int)b.size());
    BN_free(bn);
    return b;
}

// Gives each test a plugged token of the model given as parameter and one session, h, on which the
// user is logged in. The helpers below work on that session, so an operation that a test leaves
// open there can affect its next call.
class CryptoTest : public ModuleTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    std::string serial;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
    // Zero until App() is first called; TearDown uses that to see whether there is something to
    // close.
    u32 app = 0;

    void SetUp() override
    {
        ModuleTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so the failure has to
        // be looked up here before going on.
        if (HasFatalFailure())
            return;
        serial = std::string("KO") + GetParam().name;
        ASSERT_TRUE(Plug(serial, GetParam()));
        KeyWindows(serial);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        slot = SlotOf(serial);
        ASSERT_NE(slot, 0u);
        h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    }
    void TearDown() override
    {
        // On the GM model App() opened an application that has to be closed. On the other one app
        // is just the slot number, and there is nothing to give back.
        if (app && GetParam().model == kGm)
            Table().pfnSlotAppClose(app);
        ModuleTest::TearDown();
    }
    bool Gm() const { return GetParam().model == kGm; }
    // Gives the handle that the slot table's container calls take. It is made at first use and
    // kept, so repeated calls open the application once.
    u32 App()
    {
        if (!app) {
            if (Gm())
                EXPECT_EQ(Table().pfnSlotAppOpen((u32)slot, kDefaultApp, &app), 0u);
            else
                app = (u32)slot;
        }
        return app;
    }
    // Lists the token's containers below the PKCS#11 layer, straight from the slot table. The
    // first call asks for the size; two spare zero bytes keep the list terminated even when it is
    // empty. A set makes comparisons independent of the order.
    std::set<std::string> Containers()
    {
        u32 size = 0;
        EXPECT_EQ(Table().pfnSlotCntListName(App(), nullptr, &size), 0u);
        std::vector<char> names(size + 2);
        size = (u32)names.size();
        EXPECT_EQ(Table().pfnSlotCntListName(App(), names.data(), &size), 0u);
        std::set<std::string> all;
        // The names stand one after another, each ended by a zero, and an empty name ends the
        // list: "A", 0, "B", 0, 0 gives A and B. The check against size stops the walk when that
        // empty name is absent.
        for (const char *p = names.data(); p < names.data() + size && *p; p += strlen(p) + 1)
            all.insert(p);
        return all;
    }

    // The templates come by value so that tests can write them inline and C_GenerateKeyPair still
    // gets non-const arrays. The attributes hold pointers only, so the values behind them must
    // live until the call returns.
    CK_RV GenPair(CK_MECHANISM_TYPE mech, std::vector<CK_ATTRIBUTE> pub,
                  std::vector<CK_ATTRIBUTE> pri, CK_OBJECT_HANDLE *pubKey, CK_OBJECT_HANDLE *priKey)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        return f->C_GenerateKeyPair(h, &m, pub.data(), pub.size(), pri.data(), pri.size(), pubKey,
                                    priKey);
    }
    // Asks for the length with a null pValue, then reads into a buffer of that length. An
    // unavailable attribute gives an empty vector; it must be sorted out before the allocation,
    // since CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG.
    Bytes Get(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(f->C_GetAttributeValue(h, o, &a, 1), CKR_OK) << std::hex << type;
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return v;
    }
    // Rebuilds the public key for OpenSSL from what the module reports, so a check with it covers
    // the public attributes as well as the signature. The caller frees the key.
    EVP_PKEY *RsaOf(CK_OBJECT_HANDLE pub)
    {
        const Bytes n = Get(pub, CKA_MODULUS), e = Get(pub, CKA_PUBLIC_EXPONENT);
        return kotest::RsaPublic(n.data(), (u32)n.size(), e.data(), (u32)e.size());
    }
    // Returns null when either coordinate is not 32 bytes long, so callers assert the result
    // before using it. The caller owns the key.
    EVP_PKEY *Sm2Of(CK_OBJECT_HANDLE pub)
    {
        const Bytes x = Get(pub, CKA_SM2_X), y = Get(pub, CKA_SM2_Y);
        return x.size() == 32 && y.size() == 32 ? kotest::Sm2Public(x.data(), y.data()) : nullptr;
    }
    using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;
    // An SM2 exchange pair the token makes, its public half also as OpenSSL's.
    void ExchangePair(CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *pri, PkeyPtr *openssl)
    {
        CK_BBOOL yes = CK_TRUE;
        // Asking for CKA_DECRYPT and not CKA_SIGN on the private key is what makes this an
        // exchange pair. The ASSERTs leave only this helper, which is why the tests call it inside
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(GenPair(CKM_SM2_KEY_PAIR_GEN, {{CKA_TOKEN, &yes, 1}, {CKA_ENCRYPT, &yes, 1}},
                          {{CKA_DECRYPT, &yes, 1}}, pub, pri),
                  CKR_OK);
        openssl->reset(Sm2Of(*pub));
        ASSERT_NE(openssl->get(), nullptr);
    }
    // Signs the way the standard describes, with a length query first, which must leave the
    // operation running. The query may announce more than is written: for SM2 it says 72 while the
    // signature may have 70 bytes, so sig is cut to the final n. If C_Sign itself fails, sig ends
    // up empty.
    CK_RV Sign(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data, Bytes *sig)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_RV rv = f->C_SignInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG n = 0;
        if ((rv = f->C_Sign(h, (uint8_t *)data.data(), data.size(), nullptr, &n)) != CKR_OK)
            return rv;
        sig->resize(n);
        rv = f->C_Sign(h, (uint8_t *)data.data(), data.size(), sig->data(), &n);
        sig->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    // The code can come from the init or from the check itself, so a test that expects a refusal
    // sees it whichever step makes it.
    CK_RV Verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data, const Bytes &sig)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_RV rv = f->C_VerifyInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        return f->C_Verify(h, (uint8_t *)data.data(), data.size(), (uint8_t *)sig.data(),
                           sig.size());
    }
    using CryptFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    // C_Encrypt and C_Decrypt have the same signature, as have their init calls, so one routine
    // serves both directions. It asks for the length, then runs the operation and trims the output
    // to the length that came back, or to nothing on failure.
    CK_RV Crypt(InitFn init, CryptFn crypt, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
                const Bytes &in, Bytes *out)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_RV rv = init(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        CK_ULONG n = 0;
        if ((rv = crypt(h, (uint8_t *)in.data(), in.size(), nullptr, &n)) != CKR_OK)
            return rv;
        out->resize(n);
        rv = crypt(h, (uint8_t *)in.data(), in.size(), out->data(), &n);
        out->resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    CK_RV Encrypt(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes &in, Bytes *out)
    {
        return Crypt(f->C_EncryptInit, f->C_Encrypt, m, k, in, out);
    }
    CK_RV Decrypt(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes &in, Bytes *out)
    {
        return Crypt(f->C_DecryptInit, f->C_Decrypt, m, k, in, out);
    }

    /* A multi-part operation with the parts ending at the cuts. Each part
     * asks its length first and gets a buffer of that length; parts are
     * gathered for the last call and give nothing back. The last call is
     * asked its length, refused one byte less, then given it. */
    using UpdateFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using FinalFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
    // The cuts are ascending end offsets into the input, and the last should be its size: {1, 300}
    // sends one byte and then 299. Any unexpected code from a step is returned at once, leaving
    // the operation as that step left it.
    CK_RV Parts(InitFn init, UpdateFn update, FinalFn final, CK_OBJECT_HANDLE k, const Bytes &in,
                const std::vector<size_t> &cuts, Bytes *out, size_t *lastLen = nullptr)
    {
        CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
        CK_RV rv = init(h, &m, k);
        if (rv != CKR_OK)
            return rv;
        out->clear();
        size_t from = 0;
        for (size_t cut : cuts) {
            uint8_t *part = (uint8_t *)in.data() + from;
            // The 99 is there to be overwritten: the length query has to write 0, not just leave n
            // alone.
            CK_ULONG n = 99;
            if ((rv = update(h, part, cut - from, nullptr, &n)) != CKR_OK)
                return rv;
            EXPECT_EQ(n, 0u);
            // One byte more than announced keeps data() non-null when n is 0. A null pointer would
            // turn the real update into another length query, and the part would not be taken.
            Bytes piece(n + 1);
            if ((rv = update(h, part, cut - from, piece.data(), &n)) != CKR_OK)
                return rv;
            EXPECT_EQ(n, 0u);
            out->insert(out->end(), piece.begin(), piece.begin() + n);
            from = cut;
        }
        CK_ULONG n = 0;
        if ((rv = final(h, nullptr, &n)) != CKR_OK)
            return rv;
        Bytes last(n);
        if (n) {
            CK_ULONG less = n - 1; // too short: the length again, the operation kept
            EXPECT_EQ(final(h, last.data(), &less), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(less, n);
        }
        // n still holds the announced length because the short attempt used its own variable. That
        // the call succeeds shows that the refusal did not end the operation.
        rv = final(h, last.data(), &n);
        if (rv == CKR_OK)
            out->insert(out->end(), last.begin(), last.begin() + n);
        if (lastLen)
            *lastLen = rv == CKR_OK ? n : 0;
        return rv;
    }

    /* A key pair of OpenSSL's written into a new container's exchange key
     * spec, so that both sides hold the private key; its two objects. */
    void KnownPair(EVP_PKEY *key, const char *name, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *pri)
    {
        // The pair goes in through the slot table, not through PKCS#11, and the module then has to
        // show it as objects.
        ASSERT_NO_FATAL_FAILURE(WriteSm2Pair(Table(), App(), key, name));
        // The id is the container's name and the suffix of the exchange key, so "Known" becomes
        // "Known#2". Both halves share it and differ in their class.
        const std::string id = std::string(name) + "#2";
        *pub = One(CKO_PUBLIC_KEY, id);
        *pri = One(CKO_PRIVATE_KEY, id);
    }
    // Finds the object with this class and id and expects exactly one. Room for two handles makes
    // a duplicate show as n = 2 instead of passing unseen. The search is ended even when nothing
    // matched, as a session can run one search at a time; the result is then 0.
    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, const std::string &id)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<char *>(id.data()), id.size()}};
        EXPECT_EQ(f->C_FindObjectsInit(h, t, 2), CKR_OK);
        CK_OBJECT_HANDLE o[2] = {};
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(h, o, 2, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        EXPECT_EQ(n, 1u) << id;
        return o[0];
    }
};

// These are not const because the pValue of a CK_ATTRIBUTE is a plain void pointer.
CK_BBOOL kTrue = CK_TRUE;
CK_ULONG kBits1024 = 1024, kBits2048 = 2048;
// The public exponent 65537 as a big-endian number, the form PKCS#11 uses for big integers.
CK_BYTE kF4[] = {1, 0, 1};

TEST_P(CryptoTest, RsaPairsWithDefaultsSignAtOnce)
{
    const Bytes data = Text("statement to sign");
    // Four pairs are made, each size with and without a label. Without one the module picks the
    // label, so the test reads it back instead of knowing it beforehand.
    for (CK_ULONG *bits : {&kBits1024, &kBits2048}) {
        for (bool label : {false, true}) {
            SCOPED_TRACE(std::to_string(*bits) + (label ? " with a label" : " defaults"));
            std::vector<CK_ATTRIBUTE> pub = {{CKA_MODULUS_BITS, bits, sizeof *bits},
                                             {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4}};
            std::string name = "X" + std::to_string(*bits);
            if (label)
                pub.push_back({CKA_LABEL, name.data(), name.size()});
            CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
            ASSERT_EQ(
                GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, {{CKA_SIGN, &kTrue, 1}}, &pubKey, &priKey),
                CKR_OK);
            const Bytes lab = Get(pubKey, CKA_LABEL);
            // Applications match the two halves of a pair by their attributes, so label and id
            // must be the same on both objects.
            EXPECT_EQ(Get(priKey, CKA_LABEL), lab);
            if (label) {
                EXPECT_EQ(lab, Text(name));
            }
            // The naming scheme's id: the label and the signature suffix.
            Bytes id = lab;
            // For the label "X1024" the expected id is "X1024#1".
            id.push_back('#');
            id.push_back('1');
            EXPECT_EQ(Get(pubKey, CKA_ID), id);
            EXPECT_EQ(Get(priKey, CKA_ID), id);
            EXPECT_EQ(Get(pubKey, CKA_MODULUS).size(), *bits / 8);
            Bytes sig;
            // The pair is used straight after its generation, with no new login or search in
            // between. OpenSSL checks the signature with the public key read from the object, then
            // the module checks it itself.
            ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, priKey, data, &sig), CKR_OK);
            EVP_PKEY *k = RsaOf(pubKey);
            EXPECT_TRUE(kotest::VerifiesData(k, EVP_sha256(), data, sig));
            EVP_PKEY_free(k);
            EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, pubKey, data, sig), CKR_OK);
        }
    }
}

TEST_P(CryptoTest, Sm2PairsWithDefaultsSignAtOnce)
{
    const Bytes data = Text("statement to sign");
    for (bool label : {false, true}) {
        SCOPED_TRACE(label ? "with a label" : "defaults");
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &kTrue, 1}};
        std::string name = "S";
        if (label)
            pub.push_back({CKA_LABEL, name.data(), name.size()});
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        ASSERT_EQ(GenPair(CKM_SM2_KEY_PAIR_GEN, pub, {{CKA_SIGN, &kTrue, 1}}, &pubKey, &priKey),
                  CKR_OK);
        EVP_PKEY *k = Sm2Of(pubKey);
        ASSERT_NE(k, nullptr);
        {
            // A client's order: an attribute read between the init and a
            // signature into a large buffer without a length query.
            CK_MECHANISM m{CKM_SM2_SM3, nullptr, 0};
            // The attribute read between init and signature must not disturb the running
            // operation. Its own result is ignored, since only the signature that follows counts.
            ASSERT_EQ(f->C_SignInit(h, &m, priKey), CKR_OK);
            CK_BBOOL always = 0;
            CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &always, 1};
            f->C_GetAttributeValue(h, priKey, &a, 1);
            Bytes sig(1024);
            CK_ULONG n = sig.size();
            ASSERT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), sig.data(), &n), CKR_OK);
            sig.resize(n);
            // The module returns DER, while the checker is given r || s, hence the conversion.
            EXPECT_TRUE(kotest::VerifiesData(k, EVP_sm3(), data, DerToRaw(sig)));
        }
        for (CK_MECHANISM_TYPE mech : {CKM_SM2_SM3, CKM_SM2_WITH_SM3}) {
            Bytes sig;
            ASSERT_EQ(Sign(mech, priKey, data, &sig), CKR_OK);
            // Two halves of 31 bytes give 2 + 2 * (2 + 31) = 68, and two halves that need a sign
            // byte give 2 + 2 * (2 + 33) = 72. The length changes from one signature to the next,
            // so a range is checked.
            EXPECT_GE(sig.size(), 68u);
            EXPECT_LE(sig.size(), 72u);
            EXPECT_TRUE(kotest::VerifiesData(k, EVP_sm3(), data, DerToRaw(sig)));
            EXPECT_EQ(Verify(mech, pubKey, data, sig), CKR_OK);
        }
        EVP_PKEY_free(k);
    }
}

TEST_P(CryptoTest, RsaSignaturesOfEveryHashVerifyInOpenSsl)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      {{CKA_MODULUS_BITS, &kBits2048, sizeof kBits2048},
                       {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4}},
                      {{CKA_SIGN, &kTrue, 1}}, &pub, &pri),
              CKR_OK);
    EVP_PKEY *k = RsaOf(pub);
    // 300 bytes is longer than one block of any of these hashes, so the data spans several blocks.
    const Bytes data = Random(300);
    struct Case {
        CK_MECHANISM_TYPE mech;
        const EVP_MD *(*md)();
    } cases[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1},
                 {CKM_SHA256_RSA_PKCS, EVP_sha256},
                 {CKM_SHA384_RSA_PKCS, EVP_sha384},
                 {CKM_SHA512_RSA_PKCS, EVP_sha512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mech);
        Bytes sig;
        ASSERT_EQ(Sign(c.mech, pri, data, &sig), CKR_OK);
        EXPECT_TRUE(kotest::VerifiesData(k, c.md(), data, sig));
        // In parts: one hash object fed by every update.
        CK_MECHANISM m{c.mech, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(h, &m, pri), CKR_OK);
        // The parts are 77, 77, 77 and 69 bytes. They do not line up with the hash blocks, so the
        // hash has to carry a remainder from one update to the next.
        for (size_t at = 0; at < data.size(); at += 77)
            ASSERT_EQ(f->C_SignUpdate(h, (uint8_t *)data.data() + at,
                                      std::min<size_t>(77, data.size() - at)),
                      CKR_OK);
        Bytes parts(256);
        CK_ULONG n = parts.size();
        ASSERT_EQ(f->C_SignFinal(h, parts.data(), &n), CKR_OK);
        EXPECT_EQ(parts, sig); // PKCS#1 v1.5 is deterministic
        EXPECT_EQ(Verify(c.mech, pub, data, sig), CKR_OK);
        Bytes bad = sig;
        // A changed bit keeps the length right, so the check itself must fail. The signature cut
        // by one byte below gets the length error instead.
        bad[10] ^= 1;
        EXPECT_EQ(Verify(c.mech, pub, data, bad), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(Verify(c.mech, pub, data, Bytes(sig.begin(), sig.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
    }
    // CKM_RSA_PKCS over a DigestInfo, a 36-byte MD5 || SHA-1 value and raw
    // data.
    Bytes digest(32);
    unsigned dn = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &dn, EVP_sha256(), nullptr);
    Bytes info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Prefix and digest make 19 + 32 = 51 bytes. CKM_RSA_PKCS adds just the padding, so signing
    // this must give a signature that OpenSSL accepts as SHA-256 over data.
    info.insert(info.end(), digest.begin(), digest.end());
    Bytes sig;
    ASSERT_EQ(Sign(CKM_RSA_PKCS, pri, info, &sig), CKR_OK);
    EXPECT_TRUE(kotest::VerifiesData(k, EVP_sha256(), data, sig));
    EXPECT_EQ(Verify(CKM_RSA_PKCS, pub, info, sig), CKR_OK);
    // 16 bytes of MD5 and 20 of SHA-1 make 36, the value that older TLS versions sign without a
    // DigestInfo.
    Bytes both(36);
    EVP_Digest(data.data(), data.size(), both.data(), &dn, EVP_md5(), nullptr);
    EVP_Digest(data.data(), data.size(), both.data() + 16, &dn, EVP_sha1(), nullptr);
    ASSERT_EQ(Sign(CKM_RSA_PKCS, pri, both, &sig), CKR_OK);
    EVP_PKEY_CTX *vc = EVP_PKEY_CTX_new(k, nullptr); // the bare 36 bytes in a type 1 block
    EVP_PKEY_verify_init(vc);
    // With padding set but no digest, OpenSSL compares the recovered bytes with the input as they
    // are and looks for no DigestInfo.
    EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_verify(vc, sig.data(), sig.size(), both.data(), both.size()), 1);
    EVP_PKEY_CTX_free(vc);
    // 20 bytes are neither a DigestInfo nor the 36-byte pair, so no hash can be picked for them.
    EXPECT_EQ(Sign(CKM_RSA_PKCS, pri, Bytes(20, 1), &sig), CKR_MECHANISM_INVALID);
    EXPECT_EQ(Sign(CKM_MD2_RSA_PKCS, pri, data, &sig), CKR_MECHANISM_INVALID);
    // Length query, short buffer, success, then the operation is gone.
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(h, &m, pri), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    // One byte short of the 256 of a 2048-bit key. The call must give the needed length again and
    // keep the operation, as the next C_Sign continues it without a new init; the one after that
    // finds it finished.
    n = 255;
    Bytes out(256);
    EXPECT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    ASSERT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), out.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(f->C_SignInit(h, &m, pri), CKR_OK);
    // Empty data is refused although the pointer and the output buffer are there.
    EXPECT_EQ(f->C_Sign(h, (uint8_t *)data.data(), 0, out.data(), &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SignInit(h, &m, pri), CKR_OK); // the bad call ended it
    EVP_PKEY_free(k);
}

TEST_P(CryptoTest, RsaEncryptionAcrossModuleTokenAndOpenSsl)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      {{CKA_MODULUS_BITS, &kBits2048, sizeof kBits2048},
                       {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4},
                       {CKA_ENCRYPT, &kTrue, 1}},
                      {{CKA_DECRYPT, &kTrue, 1}}, &pub, &pri),
              CKR_OK);
    // Only deciphering asked: the exchange key pair's id.
    Bytes id = Get(pub, CKA_LABEL);
    id.push_back('#');
    id.push_back('2');
    EXPECT_EQ(Get(pub, CKA_ID), id);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus holds at most 245. The
    // 246 bytes tried below are the first length too many.
    const Bytes secret = Random(245);
    Bytes sealed, opened;
    ASSERT_EQ(Encrypt(CKM_RSA_PKCS, pub, secret, &sealed), CKR_OK);
    EXPECT_EQ(sealed.size(), 256u);
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, pri, sealed, &opened), CKR_OK);
    EXPECT_EQ(opened, secret);
    EXPECT_EQ(Encrypt(CKM_RSA_PKCS, pub, Random(246), &sealed), CKR_DATA_LEN_RANGE);
    // OpenSSL's ciphertext for the token.
    EVP_PKEY *k = RsaOf(pub);
    // PkeyEncrypt without a padding argument uses OpenSSL's default for RSA, PKCS#1 v1.5, which
    // matches CKM_RSA_PKCS.
    ASSERT_EQ(Decrypt(CKM_RSA_PKCS, pri, PkeyEncrypt(k, Text("from OpenSSL")), &opened), CKR_OK);
    EXPECT_EQ(opened, Text("from OpenSSL"));
    // Raw decryption gives the whole block back (the slot service leaves
    // padding it does not find alone).
    Bytes raw = Random(256);
    // The leading zero keeps the block below the modulus, as unpadded RSA requires. The 0x7F after
    // it is neither block type 1 nor 2, so no layer can take the random bytes for padding and
    // strip them.
    raw[0] = 0;
    raw[1] = 0x7F;
    ASSERT_EQ(Decrypt(CKM_RSA_X_509, pri, PkeyEncrypt(k, raw, RSA_NO_PADDING), &opened), CKR_OK);
    EXPECT_EQ(opened, raw);
    EVP_PKEY_free(k);
    // The module's ciphertext for OpenSSL: a session public key of an
    // OpenSSL key pair, raw and padded.
    EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
    // The template below points into n and e, and the private template further down uses them
    // again, so both stay alive to the end of the test.
    Bytes n = BnBytes(own, OSSL_PKEY_PARAM_RSA_N), e = BnBytes(own, OSSL_PKEY_PARAM_RSA_E);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                        {CKA_KEY_TYPE, &rsa, sizeof rsa},
                        {CKA_TOKEN, &no, 1},
                        {CKA_ENCRYPT, &kTrue, 1},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    CK_OBJECT_HANDLE session = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 6, &session), CKR_OK);
    ASSERT_EQ(Encrypt(CKM_RSA_PKCS, session, secret, &sealed), CKR_OK);
    EXPECT_EQ(PkeyDecrypt(own, sealed), secret);
    // CKM_RSA_X_509 fills a short input with zeros on the left up to the modulus size: 246 zeros
    // and the 10 bytes given. Unpadded decryption by OpenSSL shows that block.
    ASSERT_EQ(Encrypt(CKM_RSA_X_509, session, Bytes(10, 0x5A), &sealed), CKR_OK);
    Bytes block(246, 0);
    block.insert(block.end(), 10, 0x5A);
    EXPECT_EQ(PkeyDecrypt(own, sealed, RSA_NO_PADDING), block);
    // Multi-part RSA is refused, and a session key deciphers nothing.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    // The init accepts the mechanism, since it cannot know yet whether the data will come in
    // parts. The refusal is due at the first update.
    ASSERT_EQ(f->C_EncryptInit(h, &m, session), CKR_OK);
    CK_ULONG len = 256;
    Bytes out(256);
    EXPECT_EQ(f->C_EncryptUpdate(h, (uint8_t *)secret.data(), 10, out.data(), &len),
              CKR_MECHANISM_INVALID);
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    // A session private key: the token holds no private half of it.
    const char *names[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                       CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // The template entries point into these vectors. The array has a fixed size, so the pointers
    // stay valid while pt grows.
    Bytes parts[6];
    std::vector<CK_ATTRIBUTE> pt = {{CKA_CLASS, &priClass, sizeof priClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_TOKEN, &no, 1},
                                    {CKA_DECRYPT, &kTrue, 1},
                                    {CKA_MODULUS, n.data(), n.size()},
                                    {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
    for (int i = 0; i < 6; ++i) {
        parts[i] = BnBytes(own, names[i]);
        pt.push_back({types[i], parts[i].data(), parts[i].size()});
    }
    CK_OBJECT_HANDLE sessionPri = 0;
    // Creating the private key object works; what is refused is using it, at the decryption below.
    ASSERT_EQ(f->C_CreateObject(h, pt.data(), pt.size(), &sessionPri), CKR_OK);
    // This starts a new encryption on the session whose multi-part one was refused above, so that
    // refusal must not have left the session blocked.
    ASSERT_EQ(Encrypt(CKM_RSA_PKCS, session, secret, &sealed), CKR_OK);
    EXPECT_EQ(Decrypt(CKM_RSA_PKCS, sessionPri, sealed, &opened), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EVP_PKEY_free(own);
}

TEST_P(CryptoTest, Sm2AgainstOpenSsl)
{
    EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(own, nullptr);
    // An ASSERT returns from the middle of the test, so the keys are held by owners that free them
    // on any way out.
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> ownFree(own, EVP_PKEY_free);
    // The token signs with a signature key pair it made itself (the GM card
    // signs with no other); the written pair checks OpenSSL's signatures.
    CK_OBJECT_HANDLE signPub = 0, signPri = 0;
    ASSERT_EQ(GenPair(CKM_SM2_KEY_PAIR_GEN, {{CKA_TOKEN, &kTrue, 1}}, {{CKA_SIGN, &kTrue, 1}},
                      &signPub, &signPri),
              CKR_OK);
    EVP_PKEY *signKey = Sm2Of(signPub);
    ASSERT_NE(signKey, nullptr);
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> signFree(signKey, EVP_PKEY_free);
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(KnownPair(own, "Known", &pub, &pri));
    const Bytes data = Random(200);
    // The token's signatures verify in OpenSSL, OpenSSL's on the token.
    Bytes sig;
    ASSERT_EQ(Sign(CKM_SM2_SM3, signPri, data, &sig), CKR_OK);
    EXPECT_TRUE(kotest::VerifiesData(signKey, EVP_sm3(), data, DerToRaw(sig)));
    EXPECT_EQ(Verify(CKM_SM2_SM3, signPub, data, sig), CKR_OK);
    // SM2 signatures contain a random number, so signing the same data eight times gives different
    // values of r and s. That lets the DER lengths vary with sign bytes and dropped zeros.
    for (int i = 0; i < 8; ++i) {
        const Bytes theirs = Sm2Sign(own, data);
        EXPECT_EQ(Verify(CKM_SM2_SM3, pub, data, theirs), CKR_OK) << i;
    }
    Bytes bad = Sm2Sign(own, data);
    // The third byte from the end lies inside s, so the DER stays well formed and the signature is
    // merely wrong. The change of the first byte below breaks the SEQUENCE tag, and the parsing
    // fails with another code.
    bad[bad.size() - 3] ^= 1;
    EXPECT_EQ(Verify(CKM_SM2_SM3, pub, data, bad), CKR_SIGNATURE_INVALID);
    bad[0] = 0x31;
    EXPECT_EQ(Verify(CKM_SM2_SM3, pub, data, bad), CKR_FUNCTION_FAILED);
    // Announced length, short buffer.
    CK_MECHANISM m{CKM_SM2_SM3, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(h, &m, signPri), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), nullptr, &n), CKR_OK);
    // The query cannot know the signature yet, so it announces the longest DER form, 2 + 2 * (2 +
    // 33) = 72.
    EXPECT_EQ(n, 72u);
    n = 71;
    Bytes out(72);
    // 71 bytes are refused even when the signature would turn out shorter, because the buffer is
    // measured against the announced 72.
    EXPECT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 72u);
    ASSERT_EQ(f->C_Sign(h, (uint8_t *)data.data(), data.size(), out.data(), &n), CKR_OK);
    // In parts: one hash object, one signature.
    ASSERT_EQ(f->C_SignInit(h, &m, signPri), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(h, (uint8_t *)data.data(), 100), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(h, (uint8_t *)data.data() + 100, 100), CKR_OK);
    // n was overwritten by the one-call signature above, so the full buffer size is set again
    // before the final call.
    n = out.size();
    ASSERT_EQ(f->C_SignFinal(h, out.data(), &n), CKR_OK);
    out.resize(n);
    EXPECT_TRUE(kotest::VerifiesData(signKey, EVP_sm3(), data, DerToRaw(out)));
    // The init is expected to pass; the mechanism is refused at the C_SignRecover that follows.
    EXPECT_EQ(f->C_SignRecoverInit(h, &m, signPri), CKR_OK);
    n = 72;
    EXPECT_EQ(f->C_SignRecover(h, (uint8_t *)data.data(), 32, out.data(), &n),
              CKR_MECHANISM_INVALID);
    // Encryption: the module's for OpenSSL; OpenSSL's and the module's
    // deciphered by an exchange key pair the token made.
    const Bytes secret = Random(100);
    Bytes sealed, opened;
    ASSERT_EQ(Encrypt(CKM_SM2_ENCRYPT, pub, secret, &sealed), CKR_OK);
    // The ciphertext is raw, not DER: 64 bytes of C1 and 32 bytes of C3 come on top of data as
    // long as the message.
    ASSERT_EQ(sealed.size(), secret.size() + 96);
    EXPECT_EQ(kotest::Sm2Decrypt(own, sealed), secret);
    CK_OBJECT_HANDLE exchPub = 0, exchPri = 0;
    PkeyPtr exchKey(nullptr, EVP_PKEY_free);
    ASSERT_NO_FATAL_FAILURE(ExchangePair(&exchPub, &exchPri, &exchKey));
    EVP_PKEY *exch = exchKey.get();
    ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, exchPri, kotest::Sm2Encrypt(exch, secret), &opened), CKR_OK);
    EXPECT_EQ(opened, secret);
    // Encrypted under the same exchange pair, so the module's own ciphertext is deciphered by the
    // token as well as OpenSSL's.
    ASSERT_EQ(Encrypt(CKM_SM2_ENCRYPT, exchPub, secret, &sealed), CKR_OK);
    ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, exchPri, sealed, &opened), CKR_OK);
    EXPECT_EQ(opened, secret);
}

/* SM2 in parts gives what one call gives, for every split. Encryption and
 * decryption are gathered for one token call at the end on both keys, so
 * their parts give nothing back. Each part is sent as the standard's two
 * calls (length, then data). */
TEST_P(CryptoTest, Sm2InPartsEqualsOneCall)
{
    // Encryption under a pair OpenSSL also holds; decryption by an exchange
    // pair the token made.
    EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(own, nullptr);
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> ownFree(own, EVP_PKEY_free);
    // Encryption needs the public half of the written pair only, as OpenSSL does the deciphering.
    // Decryption uses the private half of the pair that the token made.
    CK_OBJECT_HANDLE pub = 0, unused = 0, exchPub = 0, pri = 0;
    ASSERT_NO_FATAL_FAILURE(KnownPair(own, "Parts", &pub, &unused));
    PkeyPtr exchKey(nullptr, EVP_PKEY_free);
    ASSERT_NO_FATAL_FAILURE(ExchangePair(&exchPub, &pri, &exchKey));
    EVP_PKEY *exch = exchKey.get();
    const Bytes secret = Random(300);
    // The ciphertext for the decryption in parts comes from OpenSSL, so a fault in the module's
    // encryption cannot hide one in its decryption.
    const Bytes theirs = kotest::Sm2Encrypt(exch, secret);
    Bytes one;
    ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, pri, theirs, &one), CKR_OK);
    ASSERT_EQ(one, secret);
    // The cuts end at the 300 bytes of the message. They cover one single part, a first part of
    // one byte, parts at and next to multiples of 64, and a last part of one byte.
    const std::vector<std::vector<size_t>> splits = {
        {300}, {1, 300}, {63, 64, 300}, {64, 128, 192, 256, 300}, {128, 299, 300}, {150, 300},
    };
    for (const auto &cuts : splits) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        Bytes sealed, opened;
        ASSERT_EQ(Parts(f->C_EncryptInit, f->C_EncryptUpdate, f->C_EncryptFinal, pub, secret, cuts,
                        &sealed),
                  CKR_OK);
        EXPECT_EQ(sealed.size(), secret.size() + 96);
        EXPECT_EQ(kotest::Sm2Decrypt(own, sealed), secret);
        std::vector<size_t> cipherCuts;
        // The ciphertext is 96 bytes longer than the message, so the last cut moves with it: {150,
        // 300} becomes {150, 396}.
        for (size_t cut : cuts)
            cipherCuts.push_back(cut + (cut == cuts.back() ? 96 : 0));
        ASSERT_EQ(Parts(f->C_DecryptInit, f->C_DecryptUpdate, f->C_DecryptFinal, pri, theirs,
                        cipherCuts, &opened),
                  CKR_OK);
        EXPECT_EQ(opened, one);
    }
}

/* OpenSSL's SM2 ciphertexts of short and long messages, deciphered in one
 * call and in parts of many cuts (gathered for one token call at the last).
 * The FAT key's card takes a long ciphertext in parts within that call, so
 * every length deciphers either way; the GM key takes a ciphertext in one
 * command, so it deciphers the short one and refuses the long ones, in one
 * call and in parts alike. */
TEST_P(CryptoTest, Sm2DecryptionOfLongCiphertexts)
{
    CK_OBJECT_HANDLE exchPub = 0, pri = 0;
    PkeyPtr exchKey(nullptr, EVP_PKEY_free);
    ASSERT_NO_FATAL_FAILURE(ExchangePair(&exchPub, &pri, &exchKey));
    EVP_PKEY *exch = exchKey.get();
    for (size_t size : {1ul, 4296ul, 16384ul, 65536ul}) {
        SCOPED_TRACE(size);
        const Bytes secret = Random(size);
        const Bytes sealed = kotest::Sm2Encrypt(exch, secret);
        const size_t n = sealed.size();
        ASSERT_EQ(n, size + 96);
        // The one-byte message gives 97 bytes of ciphertext, which both models take. The next size
        // already gives 4392, too much for the GM key.
        const bool fits = !Gm() || size == 1;
        Bytes opened;
        if (!fits) {
            EXPECT_NE(Decrypt(CKM_SM2_ENCRYPT, pri, sealed, &opened), CKR_OK);
            // Two halves are enough here. Since the parts are gathered for one token call,
            // splitting must not get a long ciphertext past the limit.
            EXPECT_NE(Parts(f->C_DecryptInit, f->C_DecryptUpdate, f->C_DecryptFinal, pri, sealed,
                            {n / 2, n}, &opened),
                      CKR_OK);
            continue;
        }
        ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, pri, sealed, &opened), CKR_OK);
        EXPECT_EQ(opened, secret);
        // Cuts at the ends, inside C1 and C3, at the token's chunks, and
        // parts of odd sizes all through.
        std::vector<std::vector<size_t>> splits = {{n},           {1, n},     {64, 96, 97, n},
                                                   {128, 256, n}, {n / 3, n}, {n - 1, n}};
        std::vector<size_t> even;
        // The step changes with the position, so the cuts do not settle into a fixed grid: 1000,
        // 2006, 3010, 4010 and so on, with the end of the ciphertext added last.
        for (size_t cut = 1000; cut < n; cut += 1000 + cut % 7)
            even.push_back(cut);
        even.push_back(n);
        splits.push_back(even);
        for (auto cuts : splits) {
            // Only cuts inside the ciphertext, each past the one before.
            std::vector<size_t> kept;
            // The lists above suit long ciphertexts and have to be trimmed for the short one. With
            // n = 97, {64, 96, 97, 97} loses its duplicate and {128, 256, 97} shrinks to {97}.
            // Without this, cut - from could wrap around or a part run past the data.
            for (size_t cut : cuts)
                if (cut > (kept.empty() ? 0 : kept.back()) && cut <= n)
                    kept.push_back(cut);
            SCOPED_TRACE(::testing::PrintToString(kept));
            size_t last = 0;
            // The same ciphertext is deciphered once for each split, on the same session and key,
            // so a split that left something behind would also show in the next one.
            ASSERT_EQ(Parts(f->C_DecryptInit, f->C_DecryptUpdate, f->C_DecryptFinal, pri, sealed,
                            kept, &opened, &last),
                      CKR_OK);
            EXPECT_EQ(opened, secret);
            EXPECT_EQ(last, size); // all of it at the last call
        }
    }
}

/* A decryption in parts left before its last call, by closing its session
 * or by a part that fails, leaves the key's next decryptions whole. */
TEST_P(CryptoTest, Sm2DecryptionLeftInPartsSpoilsNothing)
{
    CK_OBJECT_HANDLE exchPub = 0, pri = 0;
    PkeyPtr exchKey(nullptr, EVP_PKEY_free);
    ASSERT_NO_FATAL_FAILURE(ExchangePair(&exchPub, &pri, &exchKey));
    EVP_PKEY *exch = exchKey.get();
    const Bytes secret = Random(1000);
    const Bytes sealed = kotest::Sm2Encrypt(exch, secret);
    CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
    // Two parts, gathered; the rest never comes.
    auto begin = [&](CK_SESSION_HANDLE s) {
        // The lambda returns nothing, which ASSERT needs. It sends 600 of the 1096 bytes and
        // leaves the operation open on the given session.
        ASSERT_EQ(f->C_DecryptInit(s, &m, pri), CKR_OK);
        Bytes out(sealed.size());
        CK_ULONG n = out.size();
        ASSERT_EQ(f->C_DecryptUpdate(s, (uint8_t *)sealed.data(), 300, out.data(), &n), CKR_OK);
        n = out.size();
        ASSERT_EQ(f->C_DecryptUpdate(s, (uint8_t *)sealed.data() + 300, 300, out.data(), &n),
                  CKR_OK);
    };
    // A second session on the same token shares the login of the first, so it can use the private
    // key without one of its own.
    const CK_SESSION_HANDLE other = Open(slot);
    ASSERT_NO_FATAL_FAILURE(begin(other));
    // Closing the session has to drop the gathered parts with it. The decryption on h that follows
    // must give the whole message and no trace of those 600 bytes.
    ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
    Bytes opened;
    ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, pri, sealed, &opened), CKR_OK);
    EXPECT_EQ(opened, secret);
    // A ciphertext the token refuses (C1 is no point): the last call finds
    // the fault and ends the operation.
    Bytes broken = sealed;
    std::fill(broken.begin(), broken.begin() + 64, 0x5A);
    ASSERT_EQ(f->C_DecryptInit(h, &m, pri), CKR_OK);
    Bytes out(sealed.size());
    CK_ULONG n = out.size();
    // Both updates succeed with the broken ciphertext because the parts are just collected. The
    // token sees them for the first time in the final call.
    ASSERT_EQ(f->C_DecryptUpdate(h, broken.data(), 300, out.data(), &n), CKR_OK);
    n = out.size();
    ASSERT_EQ(f->C_DecryptUpdate(h, broken.data() + 300, broken.size() - 300, out.data(), &n),
              CKR_OK);
    n = out.size();
    EXPECT_NE(f->C_DecryptFinal(h, out.data(), &n), CKR_OK);
    // Runs on the same session as the failed operation. Its init would be refused if the failure
    // had left that operation active, and its result would be wrong if the broken parts were still
    // held.
    ASSERT_EQ(Parts(f->C_DecryptInit, f->C_DecryptUpdate, f->C_DecryptFinal, pri, sealed,
                    {300, 600, sealed.size()}, &opened),
              CKR_OK);
    EXPECT_EQ(opened, secret);
    ASSERT_EQ(Decrypt(CKM_SM2_ENCRYPT, pri, sealed, &opened), CKR_OK);
    EXPECT_EQ(opened, secret);
}

/* Random data of any length, none included (clients ask for none to see
 * that the call works). */
TEST_P(CryptoTest, RandomOfAnyLength)
{
    for (CK_ULONG n : {0ul, 1ul, 16ul, 255ul, 256ul, 1000ul}) {
        // The extra byte stays zero as a guard against writing too far, and gives the call a valid
        // pointer when n is 0.
        Bytes r(n + 1, 0);
        EXPECT_EQ(f->C_GenerateRandom(h, r.data(), n), CKR_OK) << n;
        // The test for zeros is left out for short lengths, where a correct result can be zero by
        // chance: one byte is, once in 256 times. For 16 bytes that chance is 2^-128.
        if (n >= 16) {
            EXPECT_NE(std::count(r.begin(), r.begin() + n, 0), (long)n) << n;
        }
        EXPECT_EQ(r[n], 0) << "written past the length " << n;
    }
}

/* A mechanism of one algorithm with a key of the other is refused when the
 * operation starts, for every kind of operation. */
TEST_P(CryptoTest, InitRefusesKeyOfOtherAlgorithm)
{
    // Both pairs live on one token and session, so the key's type is what differs between a
    // refused case and the fitting ones at the end.
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, sm2Pub = 0, sm2Pri = 0;
    ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      {{CKA_MODULUS_BITS, &kBits1024, sizeof kBits1024},
                       {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4}},
                      {{CKA_SIGN, &kTrue, 1}}, &rsaPub, &rsaPri),
              CKR_OK);
    ASSERT_EQ(GenPair(CKM_SM2_KEY_PAIR_GEN, {{CKA_TOKEN, &kTrue, 1}}, {{CKA_SIGN, &kTrue, 1}},
                      &sm2Pub, &sm2Pri),
              CKR_OK);
    struct Case {
        const char *what;
        InitFn init;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
    } cases[] = {
        {"SignInit SM2 with RSA", f->C_SignInit, CKM_SM2_SM3, rsaPri},
        {"SignInit SM2 (other number) with RSA", f->C_SignInit, CKM_SM2_WITH_SM3, rsaPri},
        {"VerifyInit SM2 with RSA", f->C_VerifyInit, CKM_SM2_SM3, rsaPub},
        {"SignInit SHA256-RSA with SM2", f->C_SignInit, CKM_SHA256_RSA_PKCS, sm2Pri},
        {"SignInit RSA-PKCS with SM2", f->C_SignInit, CKM_RSA_PKCS, sm2Pri},
        {"VerifyInit SHA1-RSA with SM2", f->C_VerifyInit, CKM_SHA1_RSA_PKCS, sm2Pub},
        {"EncryptInit SM2 with RSA", f->C_EncryptInit, CKM_SM2_ENCRYPT, rsaPub},
        {"EncryptInit RSA with SM2", f->C_EncryptInit, CKM_RSA_PKCS, sm2Pub},
        {"DecryptInit SM2 with RSA", f->C_DecryptInit, CKM_SM2_ENCRYPT, rsaPri},
        {"DecryptInit RSA with SM2", f->C_DecryptInit, CKM_RSA_PKCS, sm2Pri},
    };
    for (const Case &c : cases) {
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // The mismatch must come out at the init, before any data is passed; found later, it would
        // surface as a failure of the token in the middle of an operation.
        EXPECT_EQ(c.init(h, &m, c.key), CKR_KEY_TYPE_INCONSISTENT) << c.what;
    }
    // The fitting pairs still start (and the refused ones left nothing open).
    CK_MECHANISM sm2{CKM_SM2_SM3, nullptr, 0}, rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A signature and a verification are separate operations and may be open on one session
    // together. An init that was refused but left its operation active would make these fail.
    EXPECT_EQ(f->C_SignInit(h, &sm2, sm2Pri), CKR_OK);
    EXPECT_EQ(f->C_VerifyInit(h, &rsa, rsaPub), CKR_OK);
}

TEST_P(CryptoTest, SecretKeysGeneratedWrappedAndUnwrapped)
{
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      {{CKA_MODULUS_BITS, &kBits2048, sizeof kBits2048},
                       {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4},
                       {CKA_WRAP, &kTrue, 1}},
                      {{CKA_UNWRAP, &kTrue, 1}}, &pub, &pri),
              CKR_OK);
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG sixteen = 16;
    // length is the size of the key value and block the cipher's block size, which is also the
    // length of the IV.
    struct Case {
        CK_MECHANISM_TYPE gen, cipher;
        CK_KEY_TYPE type;
        size_t length, block;
    } cases[] = {{CKM_DES3_KEY_GEN, CKM_DES3_CBC_PAD, CKK_DES3, 24, 8},
                 {CKM_AES_KEY_GEN, CKM_AES_CBC_PAD, CKK_AES, 16, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gen);
        CK_MECHANISM gen{c.gen, nullptr, 0};
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &no, 1},
                            {CKA_ENCRYPT, &kTrue, 1},
                            {CKA_DECRYPT, &kTrue, 1},
                            {CKA_VALUE_LEN, &sixteen, sizeof sixteen}};
        CK_OBJECT_HANDLE key = 0;
        // CKA_VALUE_LEN stands last in the template so that the count can leave it off. A DES3 key
        // has a fixed length of 24 bytes and takes no length, while AES needs to be told 16.
        ASSERT_EQ(f->C_GenerateKey(h, &gen, t, c.type == CKK_AES ? 4 : 3, &key), CKR_OK);
        EXPECT_EQ(Get(key, CKA_VALUE).size(), c.length);
        EXPECT_EQ(Get(key, CKA_LOCAL), Bytes{1});
        // Wrapped under the container's public key, unwrapped by the token.
        CK_MECHANISM wrapMech{CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG n = 0;
        ASSERT_EQ(f->C_WrapKey(h, &wrapMech, pub, key, nullptr, &n), CKR_OK);
        Bytes wrapped(n);
        ASSERT_EQ(f->C_WrapKey(h, &wrapMech, pub, key, wrapped.data(), &n), CKR_OK);
        // The wrapped data is the bare key value, so the template has to say what kind of key it
        // is and how long.
        CK_ULONG len = c.length;
        CK_KEY_TYPE type = c.type;
        CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_TOKEN, &no, 1},
                             {CKA_ENCRYPT, &kTrue, 1},
                             {CKA_DECRYPT, &kTrue, 1},
                             {CKA_VALUE_LEN, &len, sizeof len}};
        CK_OBJECT_HANDLE back = 0;
        ASSERT_EQ(f->C_UnwrapKey(h, &wrapMech, pri, wrapped.data(), n, ut, 6, &back), CKR_OK);
        // Comparing the values works because both are session keys whose value the module lets
        // out, as the length check on key above already relies on.
        EXPECT_EQ(Get(back, CKA_VALUE), Get(key, CKA_VALUE));
        // Both keys cipher alike.
        const Bytes iv(c.block, 0), plain = Random(40);
        Bytes a, b;
        CK_MECHANISM cm{c.cipher, (void *)iv.data(), (CK_ULONG)iv.size()};
        // The two keys encrypt the same data with the same IV, so the outputs must match byte for
        // byte.
        for (auto [k, out] : {std::make_pair(key, &a), std::make_pair(back, &b)}) {
            ASSERT_EQ(f->C_EncryptInit(h, &cm, k), CKR_OK);
            // 64 bytes are enough for both ciphers: the 40 bytes of plaintext become 48 with
            // padding, a whole extra block of 8 for DES3 and 8 bytes up to the next block for AES.
            CK_ULONG m = 64;
            out->resize(m);
            ASSERT_EQ(f->C_Encrypt(h, (uint8_t *)plain.data(), plain.size(), out->data(), &m),
                      CKR_OK);
            out->resize(m);
        }
        EXPECT_EQ(a, b);
    }
}

TEST_P(CryptoTest, FailedGenerationLeavesNoContainer)
{
    const auto before = Containers();
    // The card refuses the key generation once.
    const std::string cmd = Gm() ? "54" : "genkey";
    // The fault is set for a single command, so that the later commands, among them those that
    // clean up and list the containers, work normally again.
    ASSERT_EQ(Cos(serial, "fault cmd=" + cmd + " sw=6A80 count=1").substr(0, 2), "ok");
    std::string name = "Doomed";
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    // The label would name the new container, so a leftover would show up in the list as an extra
    // entry.
    EXPECT_NE(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      {{CKA_MODULUS_BITS, &kBits1024, sizeof kBits1024},
                       {CKA_PUBLIC_EXPONENT, kF4, sizeof kF4},
                       {CKA_LABEL, name.data(), name.size()}},
                      {{CKA_SIGN, &kTrue, 1}}, &pub, &pri),
              CKR_OK);
    // A failed call must not hand out handles; both keep the zero they started with.
    EXPECT_EQ(pub, 0u);
    EXPECT_EQ(pri, 0u);
    // Compares with the list taken before the attempt, through the slot table, so a container that
    // the module merely hides would be noticed too.
    EXPECT_EQ(Containers(), before);
}

// Runs the tests above once on each token model; where the models differ, the code asks Gm().
INSTANTIATE_TEST_SUITE_P(BothModels, CryptoTest, ::testing::Values(kFatHid, kGmCcid), KindName);

} // namespace
