// Token objects over the fake slot service's object store: key pairs and
// certificates of containers as objects with their default attributes,
// stored attributes over them, creation into containers by name and key
// spec, removal, and failures that leave nothing behind.
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>

#include "attribute/attr_list.h"
#include "cert_oracle.h"
#include "ko/platform_pkcs.h"
#include "p11_fixture.h"
#include "p11_template.h"
#include "pklib/pklib_mapping.h"
#include "pklib/pklib_store.h"

namespace {

using p11test::Bytes;
using p11test::Counting;
using p11test::P11Test;
using p11test::Tmpl;

// A certificate of a fresh key, with the key usage named (or none).
Bytes CertFor(const char *cn, const char *usage = nullptr, long serial = 0x1234)
{
    // A new key on each call means that certificates differ even under the same name. They are put
    // beside container keys they do not belong to, so nothing here relies on the two matching.
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes der = kotest::SelfSignedCert(k, cn, serial);
    if (usage) {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
        const unsigned char *in = der.data();
        X509 *x = d2i_X509(nullptr, &in, (long)der.size());
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
        // Position -1 appends. The certificate takes its own copy of the extension, so e is freed
        // here.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
        // The extension lies in the signed part, so the certificate needs a new signature before
        // it is encoded again.
        X509_sign(x, k, EVP_sha256());
        unsigned char *p = nullptr;
        // With a null p, OpenSSL allocates the output. The bytes are copied into der before that
        // buffer is freed.
        const int n = i2d_X509(x, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
    }
    EVP_PKEY_free(k);
    return der;
}

// The DER serial number and subject of a certificate, by OpenSSL.
Bytes CertPartDer(const Bytes &cert, bool serial)
{
    const unsigned char *p = cert.data();
    X509 *x = d2i_X509(nullptr, &p, (long)cert.size());
    unsigned char *out = nullptr;
    // The result is the whole DER element, with tag and length: serial 0x1234 gives 02 02 12 34.
    // The getters return pointers into x, so only x and the output buffer are freed.
    const int n = serial ? i2d_ASN1_INTEGER(X509_get_serialNumber(x), &out)
                         : i2d_X509_NAME(X509_get_subject_name(x), &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    return der;
}
Bytes SerialDer(const Bytes &cert) { return CertPartDer(cert, true); }
Bytes SubjectDer(const Bytes &cert) { return CertPartDer(cert, false); }

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Fixture run once for each token type given at the instantiation below. It starts the library
// with one key and opens a session without a login, so a test that needs private objects calls
// LoginUser first.
class StoreTest : public P11Test, public ::testing::WithParamInterface<u32> {
protected:
    CK_SESSION_HANDLE h = 0;
    // Points at the fake's own record of the key. Tests use it to look at what the library wrote
    // and to change the token behind the library's back.
    fake::Key *key = nullptr;

    void SetUp() override
    {
        P11Test::SetUp();
        fake::Key k;
        k.tokenType = GetParam();
        Start({k});
        // Taken only after Start, when the fake has the key. Changes to the local k would no
        // longer reach it.
        key = fake::KeyAt(1);
        h = Open();
    }
    void LoginUser() { ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK); }
    // Null when no container has that name, which is how tests prove a creation or a removal. The
    // pointer is good only until that container is erased.
    fake::Cnt *CntNamed(const std::string &name)
    {
        for (auto &c : key->cnts)
            if (c.second.name == name)
                return &c.second;
        return nullptr;
    }
    // Runs one complete search. An empty template is passed as null with count 0 and matches
    // whatever the session may see. At most 64 handles are returned, and the final call is needed
    // before the session can start another search.
    std::vector<CK_OBJECT_HANDLE> Find(Tmpl t = Tmpl())
    {
        EXPECT_EQ(C_FindObjectsInit(h, t.size() ? t.data() : nullptr, t.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all(64);
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjects(h, all.data(), all.size(), &n), CKR_OK);
        all.resize(n);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // Stops nothing when the count is wrong: the test is marked as failed and goes on with the
    // first match, or with handle 0 when there is none.
    CK_OBJECT_HANDLE One(Tmpl t)
    {
        const auto found = Find(t);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? 0 : found[0];
    }
    // Asks for the length with a null pointer, then reads into a buffer of that size. An attribute
    // reported as unavailable comes back as an empty value.
    Bytes Get(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(h, obj, &a, 1), CKR_OK) << std::hex << type;
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(C_GetAttributeValue(h, obj, &a, 1), CKR_OK);
        return v;
    }
    CK_ULONG Ulong(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes v = Get(obj, type);
        CK_ULONG u = 0;
        // A value of another size is not copied and gives 0. The copy avoids reading the bytes
        // through a pointer that may not be aligned.
        if (v.size() == sizeof u)
            memcpy(&u, v.data(), sizeof u);
        return u;
    }
    static Tmpl OfClass(CK_OBJECT_CLASS c, const std::string &id = "")
    {
        Tmpl t;
        t.Class(c);
        if (!id.empty())
            t.Str(CKA_ID, id);
        return t;
    }
    static Tmpl CertTemplate(const std::string &label, const std::string &id, const Bytes &cert)
    {
        Tmpl t;
        t.Class(CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, id);
        // The subject is taken from the certificate itself, so the template cannot contradict its
        // own value.
        t.Raw(CKA_SUBJECT, SubjectDer(cert)).Raw(CKA_VALUE, cert);
        return t;
    }
};

TEST_P(StoreTest, ContainerKeysShowWithTheirDefaultSets)
{
    const u32 index = fake::AddCnt(1, "Bank", 2, 1); // SM2 signature, RSA exchange
    const Bytes signCert = CertFor("signer"), exchCert = CertFor("exchanger");
    // Key specs and id suffixes run in opposite directions: spec 2, the signature key, is Bank#1,
    // and spec 1, the exchange key, is Bank#2. The lookups below depend on this.
    key->cnts[index].spec[2].hasCert = true;
    key->cnts[index].spec[2].cert = signCert;
    key->cnts[index].spec[1].hasCert = true;
    key->cnts[index].spec[1].cert = exchCert;
    // Before the login: public keys and certificates only.
    EXPECT_EQ(Find().size(), 4u);
    EXPECT_TRUE(Find(OfClass(CKO_PRIVATE_KEY)).empty());
    LoginUser();
    // The login adds the two private keys to the two public keys and two certificates seen before.
    EXPECT_EQ(Find().size(), 6u);

    const CK_OBJECT_HANDLE signPub = One(OfClass(CKO_PUBLIC_KEY, "Bank#1")),
                           exchPub = One(OfClass(CKO_PUBLIC_KEY, "Bank#2")),
                           signPri = One(OfClass(CKO_PRIVATE_KEY, "Bank#1")),
                           exchPri = One(OfClass(CKO_PRIVATE_KEY, "Bank#2")),
                           cert = One(OfClass(CKO_CERTIFICATE, "Bank#1"));
    EXPECT_EQ(Get(signPub, CKA_LABEL), Text("Bank"));
    EXPECT_EQ(Ulong(signPub, CKA_KEY_TYPE), CKK_SM2);
    EXPECT_EQ(Get(signPub, CKA_SM2_CURVE), Text("ChinaSM2Curve"));
    const fake::CntKey &sign = key->cnts[index].spec[2], &exch = key->cnts[index].spec[1];
    EXPECT_EQ(Get(signPub, CKA_SM2_X), Bytes(sign.pub.m_u1Sm2X, sign.pub.m_u1Sm2X + 32));
    // The private key object shows the public point too, read from the same public record of the
    // container.
    EXPECT_EQ(Get(signPri, CKA_SM2_Y), Bytes(sign.pub.m_u1Sm2Y, sign.pub.m_u1Sm2Y + 32));
    EXPECT_EQ(Ulong(exchPub, CKA_KEY_TYPE), CKK_RSA);
    // 128 bytes are a modulus of 1024 bits.
    EXPECT_EQ(Get(exchPub, CKA_MODULUS), Bytes(exch.pub.m_u1N, exch.pub.m_u1N + 128));
    // The exponent 65537 as a big-endian number without leading zeros.
    EXPECT_EQ(Get(exchPri, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    EXPECT_EQ(Get(exchPri, CKA_SENSITIVE), Bytes{1});
    EXPECT_EQ(Get(exchPri, CKA_PRIVATE), Bytes{1});
    // The certificate as the certificate holds its parts.
    EXPECT_EQ(Ulong(cert, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(Get(cert, CKA_VALUE), signCert);
    EXPECT_EQ(Get(cert, CKA_SERIAL_NUMBER), SerialDer(signCert));
    EXPECT_EQ(Get(cert, CKA_SUBJECT), SubjectDer(signCert));
    // The certificate is self-signed, so its issuer equals its subject.
    EXPECT_EQ(Get(cert, CKA_ISSUER), SubjectDer(signCert));
}

TEST_P(StoreTest, KeyUsageOfDualCertificatesRestrictsTheKeys)
{
    const u32 index = fake::AddCnt(1, "Dual", 1, 1);
    key->cnts[index].spec[1].hasCert = true;
    key->cnts[index].spec[1].cert = CertFor("enc", "keyEncipherment");
    key->cnts[index].spec[2].hasCert = true;
    key->cnts[index].spec[2].cert = CertFor("sig", "digitalSignature,nonRepudiation");
    LoginUser();
    const CK_OBJECT_HANDLE exch = One(OfClass(CKO_PRIVATE_KEY, "Dual#2")),
                           sign = One(OfClass(CKO_PRIVATE_KEY, "Dual#1"));
    // The exchange certificate allows key encipherment only, so its key may decrypt but not sign.
    // The signature certificate gives the reverse for the other key.
    EXPECT_EQ(Get(exch, CKA_SIGN), Bytes{0});
    EXPECT_EQ(Get(exch, CKA_DECRYPT), Bytes{1});
    EXPECT_EQ(Get(sign, CKA_SIGN), Bytes{1});
    EXPECT_EQ(Get(sign, CKA_DECRYPT), Bytes{0});
    // One certificate alone restricts nothing.
    key->cnts[index].spec[2].hasCert = false;
    // The handle is the one found earlier, so the usage is worked out from the container as it is
    // now. The remaining certificate still names key encipherment only, yet signing is allowed
    // again.
    EXPECT_EQ(Get(exch, CKA_SIGN), Bytes{1});
}

TEST_P(StoreTest, CertificatesGoIntoTheContainerTheirIdNames)
{
    LoginUser();
    const Bytes cert = CertFor("new one");
    // No container called Fresh exists yet. The part of the id before the # names the one to make,
    // and #1 puts the certificate at key spec 2.
    Tmpl t = CertTemplate("Fresh", "Fresh#1", cert);
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(C_CreateObject(h, t.data(), t.size(), &made), CKR_OK);
    fake::Cnt *c = CntNamed("Fresh");
    ASSERT_NE(c, nullptr); // made for it
    EXPECT_EQ(c->spec[2].cert, cert);
    // The index is the kind of object: 1 for the certificate's attributes, 2 for the public key's
    // and 3 for the private key's.
    EXPECT_TRUE(c->spec[2].hasStored[1]);
    EXPECT_EQ(Get(made, CKA_VALUE), cert);
    EXPECT_EQ(Get(made, CKA_SUBJECT), SubjectDer(cert));
    // The key spec is taken: a second certificate is refused.
    EXPECT_EQ(C_CreateObject(h, t.data(), t.size(), &made), CKR_FUNCTION_FAILED);
    // The container exists, but #3 stands for no key spec, so the id itself is refused.
    Tmpl bad = CertTemplate("Fresh", "Fresh#3", cert);
    EXPECT_EQ(C_CreateObject(h, bad.data(), bad.size(), &made), CKR_FUNCTION_FAILED);
    // A certificate replaced in the container shows its new value.
    const Bytes other = CertFor("replaced");
    // Written straight into the fake. The same handle must then show the new bytes, which proves
    // that the value is read from the container and not from the stored attributes.
    c->spec[2].cert = other;
    EXPECT_EQ(Get(made, CKA_VALUE), other);
    // The attributes change; the certificate in the container does not.
    Tmpl id;
    id.Str(CKA_LABEL, "Renamed label");
    ASSERT_EQ(C_SetAttributeValue(h, made, id.data(), id.size()), CKR_OK);
    EXPECT_EQ(Get(made, CKA_LABEL), Text("Renamed label"));
    EXPECT_EQ(c->spec[2].cert, other);
}

TEST_P(StoreTest, StoredAttributesAndTheirDamage)
{
    const u32 index = fake::AddCnt(1, "Stored", 2, 0);
    LoginUser();
    // The container has a signature key and no exchange key, so exactly one public key is there to
    // be found.
    const CK_OBJECT_HANDLE pub = One(OfClass(CKO_PUBLIC_KEY));
    Tmpl label;
    label.Str(CKA_LABEL, "a label of its own");
    ASSERT_EQ(C_SetAttributeValue(h, pub, label.data(), label.size()), CKR_OK);
    // A reference into the fake, so the checks see what the library stores and the damage done
    // below reaches the library.
    fake::CntKey &k = key->cnts[index].spec[2];
    ASSERT_TRUE(k.hasStored[2]);
    EXPECT_EQ(Get(pub, CKA_LABEL), Text("a label of its own"));
    // The point is not stored; it comes from the container.
    EXPECT_EQ(Get(pub, CKA_SM2_X), Bytes(k.pub.m_u1Sm2X, k.pub.m_u1Sm2X + 32));
    // A stored blob that does not hold together: the default set again.
    k.stored[2].resize(k.stored[2].size() - 3);
    // Three bytes short, a record claims more than is left. The damage causes no error for the
    // caller; the label falls back to the container's name.
    EXPECT_EQ(Get(pub, CKA_LABEL), Text("Stored"));
    // Type word 3 is the label. The length bytes FF FF FF 7F read as 0x7FFFFFFF, low byte first,
    // while a single byte of value follows. A reader that trusted the length would run far past
    // the end.
    k.stored[2] = {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'x'};
    EXPECT_EQ(Get(pub, CKA_LABEL), Text("Stored"));
    // A card that refuses the attributes (6A80) leaves the defaults.
    key->refuseWrites = true;
    // The caller gets CKR_OK although the card refused the write. The damaged attributes from
    // before are gone as well, so the defaults apply.
    ASSERT_EQ(C_SetAttributeValue(h, pub, label.data(), label.size()), CKR_OK);
    EXPECT_FALSE(k.hasStored[2]);
    EXPECT_EQ(Get(pub, CKA_LABEL), Text("Stored"));
}

TEST_P(StoreTest, DataObjectsOnTheToken)
{
    LoginUser();
    Tmpl pub, priv;
    pub.Class(CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "open").Str(CKA_VALUE, "1");
    priv.Class(CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Str(CKA_LABEL, "closed");
    CK_OBJECT_HANDLE p = 0, q = 0;
    ASSERT_EQ(C_CreateObject(h, pub.data(), pub.size(), &p), CKR_OK);
    ASSERT_EQ(C_CreateObject(h, priv.data(), priv.size(), &q), CKR_OK);
    Tmpl value;
    value.Str(CKA_VALUE, "a longer value than before");
    // The object was created without a value, so this write makes it grow. The handle must survive
    // that.
    ASSERT_EQ(C_SetAttributeValue(h, q, value.data(), value.size()), CKR_OK);
    EXPECT_EQ(Get(q, CKA_VALUE), Text("a longer value than before")); // same handle
    EXPECT_EQ(Get(q, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Find(OfClass(CKO_DATA)).size(), 2u);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    // After the logout the private object is hidden from the search but not deleted; the destroy
    // below still finds it.
    EXPECT_EQ(Find(OfClass(CKO_DATA)), std::vector<CK_OBJECT_HANDLE>{p});
    // The private object can be destroyed only by a session that may see it, so the user logs in
    // again.
    LoginUser();
    ASSERT_EQ(C_DestroyObject(h, q), CKR_OK);
    ASSERT_EQ(C_DestroyObject(h, p), CKR_OK);
    EXPECT_TRUE(key->data.empty());
}

TEST_P(StoreTest, DeletingTheLastPartRemovesTheContainer)
{
    const u32 index = fake::AddCnt(1, "Gone", 2, 0);
    key->cnts[index].spec[2].hasCert = true;
    key->cnts[index].spec[2].cert = CertFor("gone");
    LoginUser();
    ASSERT_EQ(Find().size(), 3u);
    // The private key first: a GM key's goes with its public key.
    const auto priv = Find(OfClass(CKO_PRIVATE_KEY));
    ASSERT_EQ(priv.size(), 1u);
    ASSERT_EQ(C_DestroyObject(h, priv[0]), CKR_OK);
    const auto parts = Find();
    // Three parts less the private key leave the public key and the certificate. On token type 2
    // the public key goes along with it, so only the certificate is left.
    ASSERT_EQ(parts.size(), GetParam() == 2u ? 1u : 2u);
    for (size_t i = 0; i < parts.size(); ++i) {
        // The container has to outlast each part but the last; a delete that removed it early
        // would take the remaining parts with it.
        EXPECT_NE(CntNamed("Gone"), nullptr) << i;
        ASSERT_EQ(C_DestroyObject(h, parts[i]), CKR_OK) << i;
    }
    EXPECT_EQ(CntNamed("Gone"), nullptr);
    EXPECT_TRUE(Find().empty());
}

TEST_P(StoreTest, ClearPrivateKeyGoesInAsAnEnvelope)
{
    LoginUser();
    fake::S().dialogResult = 0; // the PIN dialog of the import answers
    Tmpl t;
    t.Class(CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    t.Bool(CKA_PRIVATE, true).Str(CKA_LABEL, "Imported").Str(CKA_ID, "Imported#2");
    t.Raw(CKA_MODULUS, Counting(128, 0x81)).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    // The private exponent is as long as the modulus, 128 bytes. The primes and the values derived
    // from them are half of that, 64 bytes.
    for (CK_ATTRIBUTE_TYPE c : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
        t.Raw(c, Counting(c == CKA_PRIVATE_EXPONENT ? 128 : 64, 0x33));
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(C_CreateObject(h, t.data(), t.size(), &made), CKR_OK);
    fake::Cnt *c = CntNamed("Imported");
    ASSERT_NE(c, nullptr);
    // The suffix #2 leads to key spec 1, the exchange key.
    EXPECT_TRUE(c->spec[1].pri);
    // Stored without its secret parts.
    const Bytes &stored = c->spec[1].stored[3];
    AttrList *list = nullptr;
    // The stored bytes are parsed back by the library, so the check is on attributes and not on
    // raw offsets. The list belongs to the test, which frees it below.
    ASSERT_EQ(ObjParseAttributes(&list, stored.data(), stored.size()), CKR_OK);
    EXPECT_FALSE(AttrListFind(list, CKA_PRIME_1, nullptr));
    // Finding the modulus shows that the list is filled, so the missing prime was really left out.
    EXPECT_TRUE(AttrListFind(list, CKA_MODULUS, nullptr));
    AttrListFree(list);
    EXPECT_EQ(Get(made, CKA_LABEL), Text("Imported"));
    // Comparing the whole vector also fails when a second dialog is shown.
    EXPECT_EQ(fake::S().dialogs, std::vector<std::string>{"verify 1 8"});
}

// A creation that fails at any slot call leaves no container, key or stored
// attributes behind.
TEST_P(StoreTest, FailedCreationsLeaveNothingBehind)
{
    LoginUser();
    fake::S().dialogResult = 0;
    Tmpl cert = CertTemplate("Half", "Half#1", CertFor("half"));
    Tmpl pri;
    // An SM2 key given by its private value alone. Id Half#2 puts it at key spec 1, while the
    // certificate above goes to spec 2 of a container with the same name.
    pri.Class(CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
    pri.Bool(CKA_PRIVATE, true).Str(CKA_LABEL, "Half").Str(CKA_ID, "Half#2");
    pri.Raw(CKA_SM2_D, Counting(32, 0x11));
    for (Tmpl *t : {&cert, &pri}) {
        // With 0 no call fails. This first run must succeed and gives the number of slot calls to
        // go through.
        fake::FailAt(0);
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(C_CreateObject(h, t->data(), t->size(), &made), CKR_OK);
        // Read before the destroy, so that only the calls of the creation are counted.
        const long calls = fake::Counted();
        ASSERT_EQ(C_DestroyObject(h, made), CKR_OK);
        // The runs that follow have to start from a token without containers, or a leftover would
        // look like one of their own.
        key->cnts.clear();
        fake::S().calls.clear();
        // Fails the first call, then the second, and so on: a creation of 12 calls is run 12
        // times, and each run breaks at a different point.
        for (long k = 1; k <= calls; ++k) {
            SCOPED_TRACE(k);
            fake::FailAt(k);
            const CK_RV rv = C_CreateObject(h, t->data(), t->size(), &made);
            // Switched off before the checks and the cleanup, so the injected failure cannot reach
            // beyond the creation.
            fake::FailAt(0);
            // A failure the operation does without (a delete of what may not
            // be there) leaves a whole object.
            if (rv != CKR_OK) {
                // Keys and stored attributes live inside the container's record, so an empty map
                // covers them too. On failure the slot calls are printed, to show where the
                // cleanup stopped short.
                EXPECT_TRUE(key->cnts.empty()) << ::testing::PrintToString(fake::S().calls);
            }
            key->cnts.clear();
            fake::S().calls.clear();
        }
    }
}

TEST_P(StoreTest, ListingMoreThanTheRoomIsRefused)
{
    // 250 data objects and 10 public keys: more than the caller's room.
    for (u32 i = 0; i < 250; ++i)
        key->data[0x8000 | i] = fake::DataObject{0, Bytes{3, 0, 0, 0, 0, 0, 0, 0}};
    // Each container has a signature key only and so adds one public and one private key.
    for (u32 i = 0; i < 10; ++i)
        fake::AddCnt(1, "c" + std::to_string(i), 2, 0);
    // Room for 256 handles against 250 + 10 = 260 public objects.
    u64 handles[256], n = 256;
    EXPECT_EQ(PKLib_ListObject(1, handles, &n, 0xFFFFFFFF, PKLIB_LIST_PUBLIC), CKR_ARGUMENTS_BAD);
    // The refusal leaves the count as it was, so a caller cannot learn the needed size from it.
    EXPECT_EQ(n, 256u);
    n = 256;
    EXPECT_EQ(PKLib_ListObject(1, handles, &n, 0xFFFFFFFF, PKLIB_LIST_PRIVATE), 0u);
    // The data objects do not count here: only the ten private keys are listed, however many
    // public objects there are.
    EXPECT_EQ(n, 10u);
    // More than 256 objects of one kind.
    for (u32 i = 250; i < 300; ++i)
        key->data[0x8000 | i] = fake::DataObject{0, Bytes{3, 0, 0, 0, 0, 0, 0, 0}};
    n = 256;
    EXPECT_EQ(PKLib_ListObject(1, handles, &n, 0xFFFFFFFF, PKLIB_LIST_PRIVATE), 0u);
    EXPECT_EQ(PKLib_ListObject(1, handles, &n, 0xFFFFFFFF, PKLIB_LIST_ALL), KO_R_BUFFER_TOO_SMALL);
    // The refused listings must have released the slot lock on their way out, just as the
    // successful ones did.
    EXPECT_EQ(fake::LocksHeld(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModels, StoreTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<u32> &i) {
                             // Type 1 and type 2 appear under these names in the test output, so a
                             // failure shows which token type it belongs to.
                             return i.param == 1 ? "Fat" : "Gm";
                         });

// ---- Blobs, filters and the naming scheme ----

Bytes BlobOf(Tmpl t)
{
    // Uses the library's own serializer, so the blobs have the format that the store reads. The
    // serializer allocates its output; it is copied and then freed along with the list.
    AttrList *l = AttrListNew();
    EXPECT_EQ(AttrListAddTemplate(l, t.data(), t.size()), CKR_OK);
    u8 *blob = nullptr;
    u64 len = 0;
    EXPECT_EQ(ObjSerializeAttributes(&blob, &len, l), CKR_OK);
    Bytes out(blob, blob + len);
    free(blob);
    AttrListFree(l);
    return out;
}

std::vector<u32> TypesOf(const Bytes &blob)
{
    std::vector<u32> types;
    u32 at = 0, type = 0, n = 0;
    const u8 *v = nullptr;
    // AttrBlobNext moves the position forward and returns false when there is no further whole
    // record.
    while (AttrBlobNext(blob.data(), (u32)blob.size(), &at, &type, &v, &n))
        types.push_back(type);
    // Sorted, so that comparisons do not depend on the order of the records in the blob.
    std::sort(types.begin(), types.end());
    return types;
}

TEST(StoreBlobs, FiltersKeepWhatEachPartStores)
{
    Tmpl t;
    t.Ulong(CKA_MODULUS_BITS, 2048).Str(CKA_LABEL, "x").Raw(CKA_MODULUS, Counting(4));
    t.Raw(CKA_PUBLIC_EXPONENT, {3}).Raw(CKA_PRIME_1, {5}).Raw(CKA_VALUE, {6});
    t.Raw(CKA_SM2_D, {7}).Raw(CKA_SM2_X, {8});
    const Bytes blob = BlobOf(t);
    // Filtering only drops records, so a buffer as large as the input is enough.
    Bytes out(blob.size());
    u32 n = 0;
    // Kind 2 is the public key. Its modulus, exponent and point are dropped here because the
    // container supplies them when they are read.
    ASSERT_EQ(PKLibFilterAttributes(out.data(), &n, blob.data(), blob.size(), 2), 0u);
    out.resize(n);
    EXPECT_EQ(TypesOf(out), (std::vector<u32>{CKA_LABEL, CKA_MODULUS_BITS}));
    out.assign(blob.size(), 0);
    // Kind 3 is the private key. The public parts stay, while the prime, the value and the SM2
    // private number are dropped.
    ASSERT_EQ(PKLibFilterAttributes(out.data(), &n, blob.data(), blob.size(), 3), 0u);
    out.resize(n);
    EXPECT_EQ(TypesOf(out), (std::vector<u32>{CKA_LABEL, CKA_MODULUS, CKA_MODULUS_BITS,
                                              CKA_PUBLIC_EXPONENT, CKA_SM2_X}));
    const Bytes onlyValue = BlobOf(Tmpl().Raw(CKA_VALUE, {1, 2}));
    out.assign(onlyValue.size(), 0);
    // Kind 1 is the certificate, whose value lives in the container. Dropping the only record is a
    // success with length 0, not an error.
    ASSERT_EQ(PKLibFilterAttributes(out.data(), &n, onlyValue.data(), onlyValue.size(), 1), 0u);
    EXPECT_EQ(n, 0u);
    // Readers stop at a record that runs past the end.
    Bytes cut = blob;
    // One missing byte makes the last record run past the end, and the blob as a whole then counts
    // as invalid.
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(AttrBlobValid(cut.data(), cut.size()));
    u32 len = 0;
    EXPECT_EQ(AttrBlobFind(cut.data(), cut.size(), CKA_MODULUS_BITS, nullptr, &len),
              CKR_FUNCTION_FAILED);
    // The first of two records of a type is the one found.
    const Bytes twice = {3, 0, 0, 0, 1, 0, 0, 0, 'a', 3, 0, 0, 0, 1, 0, 0, 0, 'b'};
    u8 v = 0;
    len = 1;
    ASSERT_EQ(AttrBlobFind(twice.data(), twice.size(), CKA_LABEL, &v, &len), 0u);
    EXPECT_EQ(v, 'a');
    // The copy rule of the store.
    u8 buf[5];
    len = 5;
    // With a null buffer the call only reports the length.
    EXPECT_EQ(PKLibCopyOut(nullptr, &len, twice.data(), 5), 0u);
    EXPECT_EQ(len, 5u);
    len = 4;
    // One byte short: the call fails and replaces the 4 with the 5 that are needed.
    EXPECT_EQ(PKLibCopyOut(buf, &len, twice.data(), 5), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    len = 5;
    EXPECT_EQ(PKLibCopyOut(buf, &len, twice.data(), 5), 0u);
}

TEST(StoreNaming, IdsLabelsAndTheirKeySpecs)
{
    // Only #1 and #2 are valid endings, for key specs 2 and 1. The # is required, but the name
    // before it may be empty, and a refused id gives key spec 0.
    struct Case {
        const char *id;
        u32 rv, keySpec;
    } cases[] = {
        {"Cnt#1", 0, 2},
        {"Cnt#2", 0, 1},
        {"Cnt#3", CKR_FUNCTION_FAILED, 0},
        {"Cnt1", CKR_FUNCTION_FAILED, 0},
        {"1", CKR_FUNCTION_FAILED, 0},
        {"#1", 0, 2},
    };
    for (const Case &c : cases) {
        const Bytes blob = BlobOf(Tmpl().Str(CKA_ID, c.id));
        u32 spec = 0;
        EXPECT_EQ(CfcaParseCkaId(blob.data(), blob.size(), &spec), c.rv) << c.id;
        EXPECT_EQ(spec, c.keySpec) << c.id;
    }
    u8 id[16];
    u32 len = sizeof id;
    // The reverse of the parse: key spec 2 becomes the suffix #1. The length comes back as 4, with
    // no NUL counted.
    ASSERT_EQ(CfcaBuildCkaId("AB", 2, id, &len), 0u);
    EXPECT_EQ(Bytes(id, id + len), Text("AB#1"));
    len = sizeof id;
    // Key spec 0 has no suffix, so no id can be built for it.
    EXPECT_EQ(CfcaBuildCkaId("AB", 0, id, &len), CKR_OBJECT_HANDLE_INVALID);
    char name[65];
    PKLibObjectFileName("AB", name);
    EXPECT_STREQ(name, "ABCert0");
    PKLibPublicFileName("AB", name);
    EXPECT_STREQ(name, "ABCertA0");

    const Bytes a = BlobOf(Tmpl().Str(CKA_LABEL, "K").Str(CKA_ID, "K#1"));
    const Bytes b = BlobOf(Tmpl().Str(CKA_LABEL, "K").Str(CKA_ID, "K#2"));
    const Bytes noId = BlobOf(Tmpl().Str(CKA_LABEL, "K"));
    // Keys pair up only when the whole id agrees, suffix included. K#1 and K#2 share a container
    // and a label and still do not match, and a missing id has an error of its own.
    EXPECT_EQ(CfcaKeyPairMatch(a.data(), a.size(), a.data(), a.size()), 0u);
    EXPECT_EQ(CfcaKeyPairMatch(a.data(), a.size(), b.data(), b.size()), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(CfcaKeyPairMatch(a.data(), a.size(), noId.data(), noId.size()),
              CKR_TEMPLATE_INCOMPLETE);
}

// The envelope blob of a GM token, field by field.
Bytes Envelope(u16 version, u32 keyAlg, u32 symm, u32 l1, u32 l2, int lengthSkew = 0)
{
    Bytes b;
    // Writes the lowest byte first: 0x10007 in four bytes becomes 07 00 01 00.
    auto put = [&b](u32 v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(u8(v >> (8 * i)));
    };
    // The fixed fields take 2 + 4 + 4 + 4 + 4 = 18 bytes, and the two sections come on top.
    // Sections of 128 and 300 bytes give 446 in total.
    put(version, 2);
    put(keyAlg, 4);
    put(symm, 4);
    put(l1, 4);
    b.resize(b.size() + l1, 0x5A);
    // The skew changes the length word but not the bytes after it: with a skew of 1 the word says
    // 301 and 300 bytes follow.
    put(l2 + lengthSkew, 4);
    // A different fill from the first section, so a test can tell which of them a byte came from.
    b.resize(b.size() + l2, 0xA5);
    return b;
}

TEST_F(P11Test, GmEnvelopeBlobChecks)
{
    fake::Key k;
    k.tokenType = 2;
    Start({k});
    const u32 cnt = fake::AddCnt(1, "Env", 2, 0);
    // The application is in the low 16 bits and the container above them. The shift binds tighter
    // than the |, so no brackets are needed.
    const u32 handle = fake::AppOf(*fake::KeyAt(1)) | cnt << 16;
    // After the 18-byte row, each refused case differs from the good RSA row in one respect only,
    // so its code can be put down to that field. The two accepted rows show that the first section
    // is 128 bytes for RSA and 112 for SM2.
    struct Case {
        const char *name;
        Bytes blob;
        u32 rv;
    } cases[] = {
        {"18 bytes", Bytes(18, 1), CKR_WRAPPED_KEY_LEN_RANGE},
        {"version 2", Envelope(2, 1, 0x10007, 128, 300), CKR_WRAPPED_KEY_INVALID},
        {"length words disagree", Envelope(1, 1, 0x10007, 128, 300, 1), CKR_WRAPPED_KEY_LEN_RANGE},
        {"RSA session key of 100", Envelope(1, 1, 0x10007, 100, 300), CKR_WRAPPED_KEY_INVALID},
        {"other key algorithm", Envelope(1, 3, 0x10007, 128, 300), CKR_WRAPPED_KEY_INVALID},
        {"other cipher", Envelope(1, 1, 0x10008, 128, 300), CKR_WRAPPED_KEY_INVALID},
        {"RSA", Envelope(1, 1, 0x10007, 128, 300), 0},
        {"SM2", Envelope(1, 0x10001, 0x10007, 112, 96), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlatformPkcsEnvImportKeyPair(1, 0x101, handle, 1, 1, 2, c.blob.data(),
                                               (u32)c.blob.size()),
                  c.rv)
            << c.name;
    Bytes truncated = Envelope(1, 1, 0x10007, 128, 300);
    // The header up to the first length word is 14 bytes. With the 128-byte section and two bytes
    // of the second length word the blob ends at 144, before that word can be read.
    truncated.resize(14 + 128 + 2); // the second length word cut
    EXPECT_EQ(
        PlatformPkcsEnvImportKeyPair(1, 0x101, handle, 1, 1, 2, truncated.data(), truncated.size()),
        CKR_WRAPPED_KEY_LEN_RANGE);
}

TEST_F(P11Test, EnvelopedKeyPairImportOnGm)
{
    fake::Key k;
    k.tokenType = 2;
    Start({k});
    fake::Key &key = *fake::KeyAt(1);
    // Only a signature key is there, so the exchange place that Dest#2 names is free for the
    // import.
    const u32 index = fake::AddCnt(1, "Dest", 2, 0);
    Tmpl t;
    t.Class(CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
    t.Str(CKA_LABEL, "Dest").Str(CKA_ID, "Dest#2").Str(CKA_SM2_CURVE, "ChinaSM2Curve");
    const Bytes blob = BlobOf(t), envelope = Envelope(1, 0x10001, 0x10007, 112, 96);
    u64 handle = 0;
    ASSERT_EQ(PKLibImportKeyPair(1, CKK_SM2, 0, blob.data(), blob.size(), envelope.data(),
                                 envelope.size(), &handle),
              0u);
    const fake::CntKey &exch = key.cnts[index].spec[1];
    EXPECT_TRUE(exch.pri);
    // One import stores attributes for both halves of the pair, public and private.
    EXPECT_TRUE(exch.hasStored[2] && exch.hasStored[3]);
    // The point of the envelope went with the key.
    EXPECT_EQ(Bytes(exch.pub.m_u1Sm2X, exch.pub.m_u1Sm2X + 32), Bytes(32, 0xA5));
    // The returned handle is that of the private key part, kind 3, at key spec 1 of this
    // container.
    EXPECT_EQ(handle, fake::KeyPartId(2, 3, 1, index));
    // No container of that name; a template without the curve name.
    const Bytes other = BlobOf(Tmpl(t).Str(CKA_LABEL, "Nowhere"));
    // The id still says Dest#2, so it is the label that chooses the container.
    EXPECT_EQ(PKLibImportKeyPair(1, CKK_SM2, 0, other.data(), other.size(), envelope.data(),
                                 envelope.size(), &handle),
              CKR_DEVICE_ERROR);
    Tmpl noCurve;
    noCurve.Class(CKO_PRIVATE_KEY).Str(CKA_LABEL, "Dest").Str(CKA_ID, "Dest#2");
    const Bytes bare = BlobOf(noCurve);
    // Clears the key imported above. Without this the check for an untouched container would see
    // the old key.
    key.cnts[index].spec[1] = fake::CntKey();
    EXPECT_EQ(PKLibImportKeyPair(1, CKK_SM2, 0, bare.data(), bare.size(), envelope.data(),
                                 envelope.size(), &handle),
              CKR_FUNCTION_FAILED);
    EXPECT_FALSE(key.cnts[index].spec[1].pri); // refused before anything was written
    // Template and envelope are the ones that worked before, so the refusal is due to the key type
    // alone.
    EXPECT_EQ(PKLibImportKeyPair(1, 0x99, 0, blob.data(), blob.size(), envelope.data(),
                                 envelope.size(), &handle),
              CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(P11Test, UseLimitOfGeneratedKeyPairs)
{
    Start();
    // Neither container holds a key yet. The handles below carry the container's number in the
    // upper 16 bits, above application 1.
    const u32 named = fake::AddCnt(1, "@2 named", 0, 0), plain = fake::AddCnt(1, "plain", 0, 0);
    u32 limit = 0;
    EXPECT_EQ(PlatformPkcsGetGenKeyMode(1, 1, 1 | named << 16, 2, 1, 2048, &limit), 0u);
    EXPECT_EQ(limit, 7u);
    fake::S().param0.assign(512, 0);
    fake::S().param0[5] = 1;
    // The same request as before. Only byte 5 of param0 has changed, and the limit goes from 7 to
    // 6.
    EXPECT_EQ(PlatformPkcsGetGenKeyMode(1, 1, 1 | named << 16, 2, 1, 2048, &limit), 0u);
    EXPECT_EQ(limit, 6u);
    // A container with another name, key type and key length gets the same limit while that byte
    // is set.
    EXPECT_EQ(PlatformPkcsGetGenKeyMode(1, 1, 1 | plain << 16, 2, 2, 256, &limit), 0u);
    EXPECT_EQ(limit, 6u);
}

} // namespace
