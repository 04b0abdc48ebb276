// Objects of the installed module on both token models: containers, key
// pairs and certificates made through the slot service (as another
// interface would) appear as objects with their default attributes; objects
// written through the module read back byte-equal and survive a replug;
// private objects stay hidden until the user logs in; deleting the last
// part of a container removes it.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <utility>

#include "cert_oracle.h"
#include "forked_child.h"
#include "module_fixture.h"

namespace {

using namespace p11e2e;

constexpr CK_KEY_TYPE kKeySm2 = 0x10001;
constexpr CK_ATTRIBUTE_TYPE kSm2X = 0x10002, kSm2Y = 0x10003;

Bytes Der(X509 *x)
{
    unsigned char *p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return b;
}

// Serial number (its DER INTEGER), subject and issuer of a certificate.
struct CertParts {
    Bytes serial, subject, issuer;
    explicit CertParts(const Bytes &der)
    {
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, (long)der.size());
        unsigned char *out = nullptr;
        int n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &out);
        serial.assign(out, out + n);
        OPENSSL_free(out);
        out = nullptr;
        n = i2d_X509_NAME(X509_get_subject_name(x), &out);
        subject.assign(out, out + n);
        OPENSSL_free(out);
        out = nullptr;
        n = i2d_X509_NAME(X509_get_issuer_name(x), &out);
        issuer.assign(out, out + n);
        OPENSSL_free(out);
        X509_free(x);
    }
};

class ObjectsTest : public PluggedKeyTest {
protected:
    u32 NewCnt(const char *name)
    {
        u32 cnt = 0;
        EXPECT_EQ(Table().pfnSlotCntCreate(App(), name, &cnt), 0u);
        return cnt;
    }
    BlkPubKeyTag GenKey(u32 cnt, u32 keySpec, u32 alg, u32 bits)
    {
        EXPECT_EQ(Table().pfnSlotCntGenKey(cnt, keySpec, alg, bits, 0), 0u);
        BlkPubKeyTag key;
        memset(&key, 0, sizeof key);
        EXPECT_EQ(Table().pfnSlotCntReadPubKey2(cnt, keySpec, &key), 0u);
        return key;
    }
    // A certificate over the token's key, issued by a test authority.
    Bytes CertOver(const BlkPubKeyTag &key, const char *cn, long serialNumber)
    {
        EVP_PKEY *subject = kotest::PublicKey(key);
        EVP_PKEY *ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serialNumber);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME *name = X509_NAME_new(), *issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, (const unsigned char *)"Test CA", -1,
                                   -1, 0);
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, issuer);
        X509_set_pubkey(x, subject);
        X509_sign(x, ca, EVP_sha256());
        const Bytes der = Der(x);
        X509_NAME_free(name);
        X509_NAME_free(issuer);
        X509_free(x);
        EVP_PKEY_free(ca);
        EVP_PKEY_free(subject);
        return der;
    }
    bool CntExists(const char *name)
    {
        u32 cnt = 0;
        return Table().pfnSlotCntFind(App(), name, &cnt) == 0;
    }

    Bytes Get(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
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
    CK_ULONG Ulong(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes v = Get(h, o, type);
        CK_ULONG u = 0;
        if (v.size() == sizeof u)
            memcpy(&u, v.data(), sizeof u);
        return u;
    }
};

TEST_P(ObjectsTest, TokensAskForTheLogin)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    const CK_FLAGS want =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    EXPECT_EQ(info.flags & want, want);
}

TEST_P(ObjectsTest, ContainerKeysAndCertificateAreObjects)
{
    // A GM container holds key pairs of one algorithm: the RSA pair goes to
    // a second container there.
    const bool gm = GetParam().model == kGm;
    const u32 cnt = NewCnt("Bank"), rsaCnt = gm ? NewCnt("BankRsa") : cnt;
    const BlkPubKeyTag sm2 = GenKey(cnt, 2, KO_ASYM_SM2, 256),
                       rsa = GenKey(rsaCnt, gm ? 2 : 1, KO_ASYM_RSA, 1024);
    const Bytes cert = CertOver(sm2, "Bank signer", 0x0102030405);
    ASSERT_EQ(Table().pfnSlotCntWriteCert(cnt, 2, cert.data(), (u32)cert.size()), 0u);

    const CK_SESSION_HANDLE h = Open(slot);
    // Before the login: the public keys and the certificate only.
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    EXPECT_EQ(Find(h).size(), 3u);
    EXPECT_TRUE(Find(h, {{CKA_CLASS, &priClass, sizeof priClass}}).empty());

    const CK_OBJECT_HANDLE sm2Pub = One(h, CKO_PUBLIC_KEY, "Bank#1");
    EXPECT_EQ(Ulong(h, sm2Pub, CKA_KEY_TYPE), kKeySm2);
    EXPECT_EQ(Get(h, sm2Pub, CKA_LABEL), Text("Bank"));
    EXPECT_EQ(Get(h, sm2Pub, kSm2X), Bytes(sm2.m_u1Sm2X, sm2.m_u1Sm2X + 32));
    EXPECT_EQ(Get(h, sm2Pub, kSm2Y), Bytes(sm2.m_u1Sm2Y, sm2.m_u1Sm2Y + 32));
    const std::string rsaId = gm ? "BankRsa#1" : "Bank#2";
    const CK_OBJECT_HANDLE rsaPub = One(h, CKO_PUBLIC_KEY, rsaId);
    EXPECT_EQ(Ulong(h, rsaPub, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(Get(h, rsaPub, CKA_MODULUS), Bytes(rsa.m_u1N, rsa.m_u1N + rsa.m_u4ModLen));
    EXPECT_EQ(Get(h, rsaPub, CKA_PUBLIC_EXPONENT), Bytes(rsa.m_u1E, rsa.m_u1E + rsa.m_u4ELen));
    EXPECT_EQ(Ulong(h, rsaPub, CKA_MODULUS_BITS), rsa.m_u4ModLen * 8u);

    const CK_OBJECT_HANDLE c = One(h, CKO_CERTIFICATE, "Bank#1");
    const CertParts parts(cert);
    EXPECT_EQ(Ulong(h, c, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(Get(h, c, CKA_VALUE), cert);
    EXPECT_EQ(Get(h, c, CKA_SERIAL_NUMBER), parts.serial);
    EXPECT_EQ(Get(h, c, CKA_SUBJECT), parts.subject);
    EXPECT_EQ(Get(h, c, CKA_ISSUER), parts.issuer);

    // After the login: the private keys too.
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(Find(h).size(), 5u);
    const CK_OBJECT_HANDLE sm2Pri = One(h, CKO_PRIVATE_KEY, "Bank#1"),
                           rsaPri = One(h, CKO_PRIVATE_KEY, rsaId);
    EXPECT_EQ(Get(h, sm2Pri, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Get(h, sm2Pri, CKA_SENSITIVE), Bytes{1});
    EXPECT_EQ(Get(h, rsaPri, CKA_MODULUS), Bytes(rsa.m_u1N, rsa.m_u1N + rsa.m_u4ModLen));
    CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(h, rsaPri, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(h, sm2Pri, &label, 1), CKR_USER_NOT_LOGGED_IN);
}

TEST_P(ObjectsTest, WrittenObjectsReadBackAndSurviveAReplug)
{
    const u32 cnt = NewCnt("Written");
    const BlkPubKeyTag key = GenKey(cnt, 2, KO_ASYM_SM2, 256);
    const Bytes cert = CertOver(key, "Written", 77);
    const CertParts parts(cert);
    const Bytes value = Text("a data object of the token, byte for byte");
    {
        const CK_SESSION_HANDLE h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string id = "Written#1", label = "Written", dataLabel = "note";
        CK_ATTRIBUTE certTmpl[] = {
            {CKA_CLASS, &certClass, sizeof certClass},
            {CKA_TOKEN, &yes, 1},
            {CKA_ID, id.data(), id.size()},
            {CKA_LABEL, label.data(), label.size()},
            {CKA_SUBJECT, const_cast<u8 *>(parts.subject.data()), parts.subject.size()},
            {CKA_VALUE, const_cast<u8 *>(cert.data()), cert.size()},
        };
        CK_ATTRIBUTE dataTmpl[] = {
            {CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_TOKEN, &yes, 1},
            {CKA_LABEL, dataLabel.data(), dataLabel.size()},
            {CKA_VALUE, const_cast<u8 *>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE c = 0, d = 0;
        ASSERT_EQ(f->C_CreateObject(h, certTmpl, 6, &c), CKR_OK);
        ASSERT_EQ(f->C_CreateObject(h, dataTmpl, 4, &d), CKR_OK);
        EXPECT_EQ(Get(h, c, CKA_VALUE), cert);
        EXPECT_EQ(Get(h, d, CKA_VALUE), value);
        // The certificate went into the container.
        u32 length = 0;
        ASSERT_EQ(Table().pfnSlotCntReadCert(cnt, 2, nullptr, &length), 0u);
        EXPECT_EQ(length, cert.size());
    }
    if (app && GetParam().model == kGm)
        Table().pfnSlotAppClose(app);
    app = 0;
    ASSERT_TRUE(Unplug(serial));
    ASSERT_TRUE(Ok("plug serial=" + serial));
    slot = SlotOf(serial);
    ASSERT_NE(slot, 0u);
    const CK_SESSION_HANDLE h = Open(slot);
    const CK_OBJECT_HANDLE c = One(h, CKO_CERTIFICATE, "Written#1");
    EXPECT_EQ(Get(h, c, CKA_VALUE), cert);
    EXPECT_EQ(Get(h, c, CKA_LABEL), Text("Written"));
    EXPECT_EQ(Get(h, c, CKA_SERIAL_NUMBER), Bytes{}); // given empty, kept as given
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const auto data = Find(h, {{CKA_CLASS, &dataClass, sizeof dataClass}});
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(Get(h, data[0], CKA_VALUE), value);
    EXPECT_EQ(Get(h, data[0], CKA_LABEL), Text("note"));
}

TEST_P(ObjectsTest, DeletingEveryPartRemovesTheContainer)
{
    const u32 cnt = NewCnt("Doomed");
    const BlkPubKeyTag key = GenKey(cnt, 2, KO_ASYM_SM2, 256);
    const Bytes cert = CertOver(key, "Doomed", 5);
    ASSERT_EQ(Table().pfnSlotCntWriteCert(cnt, 2, cert.data(), (u32)cert.size()), 0u);
    const CK_SESSION_HANDLE h = Open(slot);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(Find(h).size(), 3u);
    // The private key first: a GM key's goes with its public key.
    ASSERT_EQ(f->C_DestroyObject(h, One(h, CKO_PRIVATE_KEY, "Doomed#1")), CKR_OK);
    for (CK_OBJECT_HANDLE o : Find(h)) {
        EXPECT_TRUE(CntExists("Doomed"));
        ASSERT_EQ(f->C_DestroyObject(h, o), CKR_OK);
    }
    EXPECT_FALSE(CntExists("Doomed"));
    EXPECT_TRUE(Find(h).empty());
}

// What a session finds: every object's class and CKA_ID. Plain calls
// only, so that a forked child can take it too; a failing call leaves a
// row of class CK_UNAVAILABLE_INFORMATION naming it.
using Listing = std::set<std::pair<CK_ULONG, std::string>>;

Listing ListObjects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h)
{
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(h, nullptr, 0) != CKR_OK ||
        f->C_FindObjects(h, found, 64, &n) != CKR_OK)
        return {{CK_UNAVAILABLE_INFORMATION, "find"}};
    f->C_FindObjectsFinal(h);
    Listing all;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_OBJECT_CLASS cls = 0;
        char id[128] = {};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, sizeof id}};
        if (f->C_GetAttributeValue(h, found[i], t, 2) != CKR_OK)
            all.insert({CK_UNAVAILABLE_INFORMATION, "read of an object"});
        else
            all.insert({cls, std::string(id, t[1].ulValueLen)});
    }
    return all;
}

std::string Describe(const Listing &l)
{
    std::string text;
    for (const auto &o : l)
        text += " " + std::to_string(o.first) + ":" + o.second;
    return text;
}

struct HalfCase {
    const char *what;
    CK_OBJECT_CLASS half;
    CK_RV fatRv, gmRv;                // the destroy's answer
    bool fatOtherStays, gmOtherStays; // the pair's other half after it
};

// One half of a key pair the module made is destroyed while other pairs are
// on the token: what the destroy answered is what the token keeps, for the
// next initialisation of the module and for another process, both of which
// read the key afresh. A GM card keeps a key pair whole: its private key
// goes with the public key, and a public key whose private key stays is
// refused.
TEST_P(ObjectsTest, DestroyedHalfStaysSoForEveryProcess)
{
    const HalfCase cases[] = {
        {"public key", CKO_PUBLIC_KEY, CKR_OK, CKR_FUNCTION_FAILED, true, true},
        {"private key", CKO_PRIVATE_KEY, CKR_OK, CKR_OK, true, false},
    };
    const bool gm = GetParam().model == kGm;
    CK_SESSION_HANDLE h = Open(slot);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    // The token's SM2 pair of that label; its CKA_ID.
    auto makePair = [&](const std::string &label) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        CK_ATTRIBUTE pri[] = {{CKA_SIGN, &yes, 1}};
        CK_MECHANISM m{0x10009 /* SM2 key pair generation */, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        EXPECT_EQ(f->C_GenerateKeyPair(h, &m, pub, 3, pri, 1, &pubKey, &priKey), CKR_OK);
        const Bytes id = Get(h, priKey, CKA_ID);
        return std::string(id.begin(), id.end());
    };
    for (const char *label : {"Other1", "Other2"})
        makePair(label);
    // What another process finds once it has logged in.
    auto childFinds = [&](const Listing &want) -> std::string {
        if (f->C_Initialize(nullptr) != CKR_OK)
            return "C_Initialize";
        const CK_SESSION_HANDLE s = UserSessionOf(serial);
        if (!s)
            return "no session of the user on the key";
        const Listing found = ListObjects(f, s);
        f->C_Finalize(nullptr);
        return found == want ? "" : "the other process finds" + Describe(found);
    };
    int n = 0;
    for (const HalfCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = makePair("Half" + std::to_string(n++));
        const Listing before = ListObjects(f, h);
        const CK_OBJECT_CLASS other = c.half == CKO_PUBLIC_KEY ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        ASSERT_EQ(before.count({c.half, id}) + before.count({other, id}), 2u) << Describe(before);
        const CK_RV rv = f->C_DestroyObject(h, One(h, c.half, id));
        EXPECT_EQ(rv, gm ? c.gmRv : c.fatRv);
        Listing want = before;
        if (rv == CKR_OK) {
            want.erase({c.half, id});
            if (!(gm ? c.gmOtherStays : c.fatOtherStays))
                want.erase({other, id});
        }
        EXPECT_EQ(ListObjects(f, h), want);

        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(kotest::RunForkedChild([&] { return childFinds(want); }), "");
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        slot = SlotOf(serial);
        ASSERT_NE(slot, 0u);
        h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        EXPECT_EQ(ListObjects(f, h), want) << "after C_Finalize and C_Initialize";
    }
}

// A template attribute holding a number of an OpenSSL key.
Bytes KeyNumber(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    return b;
}

TEST_P(ObjectsTest, ClearRsaKeyGoesInAndSigns)
{
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    ASSERT_NE(rsa, nullptr);
    struct Part {
        CK_ATTRIBUTE_TYPE type;
        const char *name;
    } const partNames[] = {
        {CKA_MODULUS, "n"},
        {CKA_PUBLIC_EXPONENT, "e"},
        {CKA_PRIVATE_EXPONENT, "d"},
        {CKA_PRIME_1, "rsa-factor1"},
        {CKA_PRIME_2, "rsa-factor2"},
        {CKA_EXPONENT_1, "rsa-exponent1"},
        {CKA_EXPONENT_2, "rsa-exponent2"},
        {CKA_COEFFICIENT, "rsa-coefficient1"},
    };
    std::vector<Bytes> numbers;
    for (const Part &p : partNames)
        numbers.push_back(KeyNumber(rsa, p.name));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "Imported", id = "Imported#1";
    std::vector<CK_ATTRIBUTE> tmpl = {
        {CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, 1},           {CKA_PRIVATE, &yes, 1},
        {CKA_SENSITIVE, &yes, 1},       {CKA_LABEL, label.data(), label.size()},
        {CKA_ID, id.data(), id.size()},
    };
    for (size_t i = 0; i < numbers.size(); ++i)
        tmpl.push_back({partNames[i].type, numbers[i].data(), numbers[i].size()});
    const CK_SESSION_HANDLE h = Open(slot);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(f->C_CreateObject(h, tmpl.data(), tmpl.size(), &key), CKR_OK);
    EXPECT_EQ(Get(h, key, CKA_MODULUS), numbers[0]);
    EXPECT_EQ(Get(h, key, CKA_ID), Text(id));
    CK_ATTRIBUTE secret{CKA_PRIME_1, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(h, key, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

    // Signed by the token through the slot service (the module's signing
    // entry points are not there yet), checked by OpenSSL.
    u32 cnt = 0;
    ASSERT_EQ(Table().pfnSlotCntFind(App(), "Imported", &cnt), 0u);
    const Bytes data = Text("signed with an imported key");
    u32 hash = 0;
    ASSERT_EQ(Table().pfnSlotHashInit((u32)slot, 0x80000003u, &hash), 0u);
    ASSERT_EQ(Table().pfnSlotHashData(hash, data.data(), (u32)data.size(), 1), 0u);
    u32 sigLen = 0;
    ASSERT_EQ(Table().pfnSlotCntSignHash(cnt, 2, hash, nullptr, &sigLen), 0u);
    Bytes sig(sigLen);
    ASSERT_EQ(Table().pfnSlotCntSignHash(cnt, 2, hash, sig.data(), &sigLen), 0u);
    sig.resize(sigLen);
    Table().pfnSlotHashRelease(hash);
    EXPECT_TRUE(kotest::VerifiesData(rsa, EVP_sha256(), data, sig));
    EVP_PKEY_free(rsa);
}

// An SM2 key of OpenSSL as the fixed-width numbers d, x and y.
struct Sm2Numbers {
    EVP_PKEY *key = nullptr;
    Bytes d, x, y;
};

Sm2Numbers Sm2Key()
{
    Sm2Numbers k;
    k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!k.key)
        return k;
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k.key, "priv", &bn);
    k.d.resize(32);
    BN_bn2binpad(bn, k.d.data(), 32);
    BN_clear_free(bn);
    Bytes point(65);
    size_t pointLen = 0;
    EVP_PKEY_get_octet_string_param(k.key, "encoded-pub-key", point.data(), point.size(),
                                    &pointLen);
    k.x.assign(point.begin() + 1, point.begin() + 33);
    k.y.assign(point.begin() + 33, point.end());
    return k;
}

// A key whose chosen number begins with a zero byte (none: one that has no
// such number), found among random keys; about 256 draws each.
Sm2Numbers Sm2KeyWithLeadingZero(char which)
{
    for (;;) {
        Sm2Numbers k = Sm2Key();
        if (!k.key)
            return k;
        const bool d = k.d[0] == 0, x = k.x[0] == 0, y = k.y[0] == 0;
        const bool fits = which == 'd' ? d : which == 'x' ? x : which == 'y' ? y : !d && !x && !y;
        if (fits)
            return k;
        EVP_PKEY_free(k.key);
    }
}

Bytes Stripped(Bytes b)
{
    b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0; }));
    return b;
}

// A clear SM2 private key whose d, x or y begins with a zero byte goes in
// whole at full width: the token signs with it (C_Sign and the slot
// service, OpenSSL verifies) and the point reads back as the numbers the
// object keeps, without leading zero bytes. Given, the numbers are
// fixed-width: one given without its leading zero is refused.
TEST_P(ObjectsTest, ClearSm2KeyGoesInAndSigns)
{
    constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x10004;
    const struct Case {
        char zero;    // the number with a leading zero byte, '-' none
        bool trimmed; // that number given without its leading zero bytes
    } cases[] = {{'-', false}, {'d', false}, {'x', false}, {'y', false},
                 {'d', true},  {'x', true},  {'y', true}};
    const CK_SESSION_HANDLE h = Open(slot);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    const Bytes data = Text("signed with an imported SM2 key");
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("leading zero in ") + c.zero + (c.trimmed ? ", trimmed" : ""));
        Sm2Numbers k = Sm2KeyWithLeadingZero(c.zero);
        ASSERT_NE(k.key, nullptr);
        Bytes d = k.d, x = k.x, y = k.y;
        Bytes *given = c.zero == 'd' ? &d : c.zero == 'x' ? &x : &y;
        if (c.trimmed)
            *given = Stripped(*given);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = kKeySm2;
        CK_BBOOL yes = CK_TRUE;
        const std::string label = "Sm2In" + std::to_string(++made), id = label + "#1";
        CK_ATTRIBUTE tmpl[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &yes, 1},
            {CKA_SIGN, &yes, 1},
            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
            {CKA_ID, const_cast<char *>(id.data()), id.size()},
            {0x10004, d.data(), d.size()},
            {kSm2X, x.data(), x.size()},
            {kSm2Y, y.data(), y.size()},
        };
        CK_OBJECT_HANDLE key = 0;
        const CK_RV created = f->C_CreateObject(h, tmpl, sizeof tmpl / sizeof tmpl[0], &key);
        if (c.trimmed) {
            EXPECT_EQ(created, CKR_ATTRIBUTE_VALUE_INVALID);
            EXPECT_FALSE(CntExists(label.c_str()));
            EVP_PKEY_free(k.key);
            continue;
        }
        ASSERT_EQ(created, CKR_OK);
        EXPECT_EQ(Get(h, key, kSm2X), Stripped(k.x));
        EXPECT_EQ(Get(h, key, kSm2Y), Stripped(k.y));

        CK_MECHANISM m{kSm2Sm3, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(h, &m, key), CKR_OK);
        Bytes sig(128);
        CK_ULONG sigLen = sig.size();
        ASSERT_EQ(
            f->C_Sign(h, const_cast<uint8_t *>(data.data()), data.size(), sig.data(), &sigLen),
            CKR_OK);
        sig.resize(sigLen);
        EXPECT_TRUE(kotest::VerifiesData(k.key, EVP_sm3(), data, DerToRaw(sig)));

        // The container holds the imported key, as another interface sees it.
        u32 cnt = 0;
        ASSERT_EQ(Table().pfnSlotCntFind(App(), label.c_str(), &cnt), 0u);
        BlkPubKeyTag pub;
        memset(&pub, 0, sizeof pub);
        ASSERT_EQ(Table().pfnSlotCntReadPubKey2(cnt, 2, &pub), 0u);
        EXPECT_EQ(Bytes(pub.m_u1Sm2X, pub.m_u1Sm2X + 32), k.x);
        EXPECT_EQ(Bytes(pub.m_u1Sm2Y, pub.m_u1Sm2Y + 32), k.y);
        u32 hash = 0;
        ASSERT_EQ(Table().pfnSlotHashInit((u32)slot, 0x80000006u, &hash), 0u);
        ASSERT_EQ(Table().pfnSlotHashData(hash, data.data(), (u32)data.size(), 1), 0u);
        Bytes raw(64);
        u32 rawLen = (u32)raw.size();
        ASSERT_EQ(Table().pfnSlotCntSignHash(cnt, 2, hash, raw.data(), &rawLen), 0u);
        Table().pfnSlotHashRelease(hash);
        EXPECT_TRUE(kotest::VerifiesData(k.key, EVP_sm3(), data, raw));
        EVP_PKEY_free(k.key);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ObjectsTest, ::testing::Values(kFatHid, kGmCcid), KindName);

} // namespace
