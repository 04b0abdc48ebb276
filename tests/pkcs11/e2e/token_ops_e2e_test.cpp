// Token keys and objects of the installed module under what a desktop does
// to a key: what a signature asks of the card beside the slot service's own
// calls for it, a key pulled out between the initialisation and the
// signature, and a key pulled out in the middle of writing an object, after
// each command of the write in turn.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "cert_oracle.h"
#include "module_fixture.h"

namespace {

using namespace p11e2e;

constexpr CK_MECHANISM_TYPE CKM_SM2_SM3 = 0x10004; // the vendor's SM2 signature over SM3

// The DER subject of a DER certificate.
Bytes SubjectOf(const Bytes &cert)
{
    const unsigned char *p = cert.data();
    X509 *x = d2i_X509(nullptr, &p, (long)cert.size());
    unsigned char *out = nullptr;
    const int n = x ? i2d_X509_NAME(X509_get_subject_name(x), &out) : 0;
    Bytes subject(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(x);
    return subject;
}

class TokenOpsTest : public UserSessionTest {
protected:
    // A container with a signature key pair made by the slot service.
    u32 NewKeyPair(const char *name, u32 alg, u32 bits)
    {
        u32 cnt = 0;
        EXPECT_EQ(Table().pfnSlotCntCreate(App(), name, &cnt), 0u);
        EXPECT_EQ(Table().pfnSlotCntGenKey(cnt, 2, alg, bits, 0), 0u);
        return cnt;
    }
};

// C_Sign asks the card no more than the slot service's own calls for one
// signature do: the signing policy's check of the cached user PIN (which
// this product's configuration asks for before every signature), the hash
// object, the signature. The key's object and the place of its pair are
// read at C_SignInit, from the slot service's image of the token.
TEST_P(TokenOpsTest, SigningAsksTheCardNoMoreThanTheSlotCalls)
{
    struct Case {
        const char *name;
        u32 alg, bits, slotHash;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {"RSA-2048", KO_ASYM_RSA, 2048, 0x80000003u, CKM_SHA256_RSA_PKCS},
        {"SM2", KO_ASYM_SM2, 256, 0x80000006u, CKM_SM2_SM3},
    };
    const Bytes data = Text("sixty-four bytes of a statement to be signed, or thereabouts.....");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("Cost") + c.name;
        const u32 cnt = NewKeyPair(name.c_str(), c.alg, c.bits);
        const CK_OBJECT_HANDLE key = One(h, CKO_PRIVATE_KEY, name + "#1");
        // The slot calls.
        long before = Answers();
        u32 hash = 0;
        u8 sig[512];
        u32 n = sizeof sig;
        Table().pfnSlotCachePinVerifyEx((u32)slot, 1); // its result is not used
        ASSERT_EQ(Table().pfnSlotHashInit((u32)slot, c.slotHash, &hash), 0u);
        ASSERT_EQ(Table().pfnSlotHashData(hash, data.data(), data.size(), 1), 0u);
        ASSERT_EQ(Table().pfnSlotCntSignHash(cnt, 2, hash, sig, &n), 0u);
        ASSERT_EQ(Table().pfnSlotHashRelease(hash), 0u);
        const long slotCalls = Answers() - before;
        // The module: the initialisation, then a length query and the
        // signature.
        before = Answers();
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(h, &m, key), CKR_OK);
        const long init = Answers() - before;
        before = Answers();
        CK_ULONG length = 0;
        ASSERT_EQ(f->C_Sign(h, const_cast<u8 *>(data.data()), data.size(), nullptr, &length),
                  CKR_OK);
        EXPECT_EQ(Answers(), before); // a length query asks the card nothing
        ASSERT_EQ(f->C_Sign(h, const_cast<u8 *>(data.data()), data.size(), sig, &length), CKR_OK);
        const long sign = Answers() - before;
        RecordProperty(name + " slot calls", (int)slotCalls);
        RecordProperty(name + " C_SignInit", (int)init);
        RecordProperty(name + " C_Sign", (int)sign);
        printf("%s: slot calls %ld answers, C_SignInit %ld, C_Sign %ld\n", c.name, slotCalls, init,
               sign);
        EXPECT_LE(sign, slotCalls) << "C_Sign asks the card more than the slot calls";
    }
}

// Its container deleted by another application of the slot service
// between C_SignInit and C_Sign: the operation kept the key from its
// initialisation, and the signature fails all the same; the operation is
// over, and a new initialisation finds no key to sign with.
TEST_P(TokenOpsTest, ContainerDeletedByAnotherApplicationBetweenInitAndSign)
{
    const u32 cnt = NewKeyPair("Taken", KO_ASYM_RSA, 2048);
    const CK_OBJECT_HANDLE key = One(h, CKO_PRIVATE_KEY, "Taken#1");
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(h, &m, key), CKR_OK);
    ASSERT_EQ(Table().pfnSlotCntDelete(cnt, 0x33), 0u);
    u8 data[20] = {1}, sig[512];
    CK_ULONG n = sizeof sig;
    EXPECT_NE(f->C_Sign(h, data, sizeof data, sig, &n), CKR_OK);
    n = sizeof sig;
    EXPECT_EQ(f->C_Sign(h, data, sizeof data, sig, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_NE(f->C_SignInit(h, &m, key), CKR_OK);
}

// Pulled out between C_SignInit and C_Sign: the signature fails with the
// standard code and nothing of the session is left; in again, the key
// signs in a new session.
TEST_P(TokenOpsTest, KeyPulledOutBetweenInitAndSign)
{
    NewKeyPair("Pulled", KO_ASYM_SM2, 256);
    CloseApp();
    const CK_OBJECT_HANDLE key = One(h, CKO_PRIVATE_KEY, "Pulled#1");
    CK_MECHANISM m{CKM_SM2_SM3, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(h, &m, key), CKR_OK);
    ASSERT_TRUE(Unplug(serial));
    u8 data[20] = {1}, sig[128];
    CK_ULONG n = sizeof sig;
    const CK_RV rv = f->C_Sign(h, data, sizeof data, sig, &n);
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
    n = sizeof sig;
    EXPECT_EQ(f->C_Sign(h, data, sizeof data, sig, &n), CKR_SESSION_HANDLE_INVALID);
    ASSERT_TRUE(Ok("plug serial=" + serial));
    slot = SlotOf(serial);
    ASSERT_NE(slot, 0u);
    h = Open(slot);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    const CK_OBJECT_HANDLE again = One(h, CKO_PRIVATE_KEY, "Pulled#1");
    ASSERT_EQ(f->C_SignInit(h, &m, again), CKR_OK);
    n = sizeof sig;
    EXPECT_EQ(f->C_Sign(h, data, sizeof data, sig, &n), CKR_OK);
}

// Pulled out after each card command in turn of a signature on a key just
// plugged in, whose key pair C_SignInit reads from the card (the object's
// handle is the one it had before, which a FAT key's objects keep across a
// replug): every failure is one a pulled key gives, never a general error.
class PulledSignTest : public TokenOpsTest {};

TEST_P(PulledSignTest, KeyPulledOutAtEachCommandOfASignature)
{
    NewKeyPair("Each", KO_ASYM_RSA, 1024);
    CloseApp();
    const CK_OBJECT_HANDLE key = One(h, CKO_PRIVATE_KEY, "Each#1");
    const CK_RV removal[] = {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT,
                             CKR_DEVICE_ERROR};
    const Bytes data = Text("a statement to be signed");
    int pulled = 0;
    for (int skip = 0;; ++skip) {
        SCOPED_TRACE("pulled out after command " + std::to_string(skip + 1));
        ASSERT_LT(skip, 200) << "the signature never ends";
        // A fresh start of the key: nothing of its key pair is held yet.
        if (ctl().StatusValue(serial, "plugged") == 1) {
            ASSERT_TRUE(Unplug(serial));
        }
        ASSERT_TRUE(Ok("plug serial=" + serial));
        slot = SlotOf(serial);
        ASSERT_NE(slot, 0u);
        h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        ASSERT_TRUE(ctl().Fault(serial, "answer unplug skip=" + std::to_string(skip)));
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        u8 sig[512];
        CK_ULONG n = sizeof sig;
        CK_RV rv = f->C_SignInit(h, &m, key);
        if (rv == CKR_OK)
            rv = f->C_Sign(h, const_cast<u8 *>(data.data()), data.size(), sig, &n);
        const bool out = ctl().StatusValue(serial, "plugged") == 0;
        ASSERT_TRUE(ctl().Fault(serial, "clear"));
        if (!out) {
            // The signature ended before the chosen command: done.
            ASSERT_EQ(rv, CKR_OK);
            break;
        }
        ++pulled;
        if (rv != CKR_OK) {
            EXPECT_NE(std::find(std::begin(removal), std::end(removal), rv), std::end(removal))
                << std::hex << rv;
        }
    }
    EXPECT_GT(pulled, 0);
}

// Every object of the token as the module shows it: per class and id (and
// label for objects without one), the answer and value of each attribute of
// a fixed list.
using Snapshot = std::map<std::tuple<CK_ULONG, Bytes, Bytes>, std::vector<std::pair<CK_RV, Bytes>>>;

class PulledWriteTest : public TokenOpsTest {
protected:
    Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV *rv)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        *rv = f->C_GetAttributeValue(s, o, &a, 1);
        if (*rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        *rv = f->C_GetAttributeValue(s, o, &a, 1);
        return v;
    }
    Snapshot Take(CK_SESSION_HANDLE s)
    {
        static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,
                                                   CKA_TOKEN,
                                                   CKA_PRIVATE,
                                                   CKA_LABEL,
                                                   CKA_ID,
                                                   CKA_VALUE,
                                                   CKA_SUBJECT,
                                                   CKA_ISSUER,
                                                   CKA_KEY_TYPE,
                                                   CKA_MODULUS,
                                                   CKA_PUBLIC_EXPONENT,
                                                   CKA_SIGN,
                                                   CKA_DECRYPT,
                                                   CKA_APPLICATION,
                                                   0x10002,
                                                   0x10003};
        Snapshot snap;
        for (CK_OBJECT_HANDLE o : Find(s)) {
            std::vector<std::pair<CK_RV, Bytes>> values;
            for (CK_ATTRIBUTE_TYPE t : kTypes) {
                CK_RV rv = CKR_OK;
                Bytes v = Attr(s, o, t, &rv);
                values.emplace_back(rv, v);
            }
            CK_ULONG cls = 0;
            memcpy(&cls, values[0].second.data(), std::min(sizeof cls, values[0].second.size()));
            snap[{cls, values[4].second, values[3].second}] = values;
        }
        return snap;
    }
    // The key in again and a logged-in session on it.
    CK_SESSION_HANDLE Replug()
    {
        EXPECT_TRUE(Ok("plug serial=" + serial));
        slot = SlotOf(serial);
        EXPECT_NE(slot, 0u);
        const CK_SESSION_HANDLE s = Open(slot);
        EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
        return s;
    }
};

TEST_P(PulledWriteTest, OtherObjectsStayAndTheNewOneIsWholeOrAbsent)
{
    // What is on the key before: a key pair with its certificate and a data
    // object.
    NewKeyPair("Keep", KO_ASYM_SM2, 256);
    EVP_PKEY *ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const Bytes keepCert = kotest::SelfSignedCert(ca, "Keep", 11),
                newCert = kotest::SelfSignedCert(ca, "Written", 12);
    EVP_PKEY_free(ca);
    CloseApp();
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const Bytes keepSubject = SubjectOf(keepCert), newSubject = SubjectOf(newCert);
    auto certTemplate = [&](std::string *id, std::string *label, const Bytes &der,
                            const Bytes &subject) {
        return std::vector<CK_ATTRIBUTE>{
            {CKA_CLASS, &certClass, sizeof certClass},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &yes, 1},
            {CKA_ID, id->data(), id->size()},
            {CKA_LABEL, label->data(), label->size()},
            {CKA_SUBJECT, const_cast<u8 *>(subject.data()), subject.size()},
            {CKA_VALUE, const_cast<u8 *>(der.data()), der.size()}};
    };
    auto dataTemplate = [&](std::string *label, const Bytes &value) {
        return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &dataClass, sizeof dataClass},
                                         {CKA_TOKEN, &yes, 1},
                                         {CKA_LABEL, label->data(), label->size()},
                                         {CKA_VALUE, const_cast<u8 *>(value.data()), value.size()}};
    };
    std::string keepId = "Keep#1", keepLabel = "Keep", keepData = "kept note";
    const Bytes keepValue = Text("a data object that must survive every pulled write");
    CK_OBJECT_HANDLE made = 0;
    auto t = certTemplate(&keepId, &keepLabel, keepCert, keepSubject);
    ASSERT_EQ(f->C_CreateObject(h, t.data(), t.size(), &made), CKR_OK);
    t = dataTemplate(&keepData, keepValue);
    ASSERT_EQ(f->C_CreateObject(h, t.data(), t.size(), &made), CKR_OK);
    const Snapshot before = Take(h);
    ASSERT_EQ(before.size(), 4u); // public and private key, certificate, data

    std::string newId = "Written#1", newLabel = "Written", newData = "new note";
    const Bytes newValue = Text("the data object written while the key goes");
    struct Write {
        const char *name;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_ULONG cls;
        Bytes id, label, value;
    } writes[] = {
        {"certificate", certTemplate(&newId, &newLabel, newCert, newSubject), CKO_CERTIFICATE,
         Text(newId), Text(newLabel), newCert},
        {"data object", dataTemplate(&newData, newValue), CKO_DATA, {}, Text(newData), newValue},
    };
    for (Write &w : writes) {
        SCOPED_TRACE(w.name);
        int pulled = 0, whole = 0;
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE("pulled out after command " + std::to_string(skip + 1));
            ASSERT_LT(skip, 400) << "the write never ends";
            ASSERT_TRUE(ctl().Fault(serial, "answer unplug skip=" + std::to_string(skip)));
            const CK_RV rv = f->C_CreateObject(h, w.tmpl.data(), w.tmpl.size(), &made);
            const bool out = ctl().StatusValue(serial, "plugged") == 0;
            if (!out) {
                // The write ended before the chosen command: done.
                ASSERT_TRUE(ctl().Fault(serial, "clear"));
                ASSERT_EQ(rv, CKR_OK);
                break;
            }
            ++pulled;
            EXPECT_NE(rv, CKR_OK);
            h = Replug();
            Snapshot after = Take(h);
            const auto fresh = after.find({w.cls, w.id, w.label});
            if (fresh != after.end()) {
                ++whole;
                EXPECT_EQ(fresh->second[5], std::make_pair(CKR_OK, w.value)) << "not whole";
                after.erase(fresh);
                const CK_OBJECT_HANDLE o =
                    w.cls == CKO_CERTIFICATE
                        ? One(h, CKO_CERTIFICATE, newId)
                        : Find(h, {{CKA_CLASS, &dataClass, sizeof dataClass},
                                   {CKA_LABEL, newData.data(), newData.size()}})
                              .at(0);
                EXPECT_EQ(f->C_DestroyObject(h, o), CKR_OK);
            }
            EXPECT_EQ(after, before) << "another object changed";
            if (HasFailure())
                return;
        }
        printf("%s: pulled out after each of %d commands, %d times whole\n", w.name, pulled, whole);
        EXPECT_GT(pulled, 0);
        // Written in full, it reads back; then it goes for the next write.
        Snapshot after = Take(h);
        const auto fresh = after.find({w.cls, w.id, w.label});
        ASSERT_NE(fresh, after.end());
        EXPECT_EQ(fresh->second[5], std::make_pair(CKR_OK, w.value));
        EXPECT_EQ(f->C_DestroyObject(h, made), CKR_OK);
    }
    EXPECT_EQ(Take(h), before);
}

INSTANTIATE_TEST_SUITE_P(BothModels, TokenOpsTest, ::testing::Values(kFatHid, kGmCcid), KindName);
INSTANTIATE_TEST_SUITE_P(Fat, PulledSignTest, ::testing::Values(kFatHid), KindName);
INSTANTIATE_TEST_SUITE_P(BothModels, PulledWriteTest, ::testing::Values(kFatHid, kGmCcid),
                         KindName);

} // namespace
