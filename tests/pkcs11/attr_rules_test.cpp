// The template rules: what a new object's template must and may hold by
// class and key type, what C_SetAttributeValue may change, what a sensitive
// key withholds, and the stored form of an attribute list.
#include <stdlib.h>

#include "attribute/attr_list.h"
#include "p11_fixture.h"
#include "p11_template.h"

namespace {

using p11test::Bytes;
using p11test::Counting;
using p11test::P11Test;
using p11test::Tmpl;

// Gives no certificate type, so creation falls back to X.509; tests append a type when they want
// another.
Tmpl Cert()
{
    Tmpl t;
    t.Class(CKO_CERTIFICATE).Raw(CKA_SUBJECT, Counting(9)).Raw(CKA_VALUE, Counting(40));
    return t;
}

// The exponent bytes 1, 0, 1 are 65537. Callers pass their own modulus to try a leading zero byte.
Tmpl RsaPublic(const Bytes &modulus = Counting(128, 0x80))
{
    Tmpl t;
    t.Class(CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, modulus);
    t.Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    return t;
}

// Well formed but not a working key: the private parts are filler, and creation accepts them. It
// is sensitive from the start, which the withholding test relies on.
Tmpl RsaPrivate()
{
    Tmpl t;
    t.Class(CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_SENSITIVE, true);
    t.Raw(CKA_MODULUS, Counting(128, 0x80)).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    for (CK_ATTRIBUTE_TYPE c : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
        t.Raw(c, Counting(64, 0x90));
    return t;
}

// Leaves out CKA_PRIVATE, without which creation is refused as inconsistent, so a test that wants
// a usable key has to add it. A dLen other than 32 makes a malformed one.
Tmpl Sm2Private(size_t dLen = 32)
{
    Tmpl t;
    t.Class(CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Raw(CKA_SM2_D, Counting(dLen, 0x30));
    return t;
}

// Sets no sensitive flag, so the value can be read back unless the test adds one. The length is
// not checked against the type here, which lets tests build wrong sizes.
Tmpl Secret(CK_KEY_TYPE type, size_t valueLen)
{
    Tmpl t;
    t.Class(CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Raw(CKA_VALUE, Counting(valueLen));
    return t;
}

// Gives each test a session already logged in as the user, and wraps object creation and attribute
// reading so that the tests can compare plain return codes and bytes.
class RulesTest : public P11Test {
protected:
    CK_SESSION_HANDLE h = 0;
    void SetUp() override
    {
        P11Test::SetUp();
        Start();
        h = Open();
        // Login needs the open session. If this fails, the test body is skipped, since the
        // assertion is fatal.
        ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
    }
    // Returns the code instead of asserting it, so refused templates can be tested too. The handle
    // is optional and starts from 0.
    CK_RV Create(Tmpl &t, CK_OBJECT_HANDLE *obj = nullptr)
    {
        CK_OBJECT_HANDLE o = 0;
        const CK_RV rv = C_CreateObject(h, t.data(), t.size(), &o);
        if (obj)
            *obj = o;
        return rv;
    }
    // Reads in two steps: a null pointer asks for the length, then a buffer of that size takes the
    // value. An empty result can mean an empty value, an unavailable one or an expected error, and
    // the code check in here tells the error apart.
    Bytes Get(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, CK_RV want = CKR_OK)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(h, obj, &a, 1), want) << std::hex << type;
        // The unavailable marker is the largest CK_ULONG, so it must never be used as a buffer
        // size.
        if (want != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(C_GetAttributeValue(h, obj, &a, 1), CKR_OK);
        return v;
    }
};

TEST_F(RulesTest, CreationTemplatesByClassAndKeyType)
{
    struct Case {
        const char *name;
        Tmpl tmpl;
        CK_RV rv;
    };
    Tmpl noClass, privNoType, hw, unknownKey, shortClass, noValue, unknownType, vendorData,
        objectId, lengthNoValue;
    noClass.Str(CKA_LABEL, "x");
    privNoType.Class(CKO_PRIVATE_KEY).Bool(CKA_PRIVATE, true);
    hw.Class(CKO_HW_FEATURE).Ulong(CKA_KEY_TYPE, 0);
    unknownKey.Class(CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, 0x99);
    // CK_ULONG has 8 bytes on 64-bit Linux, so a 4-byte class is treated as no class at all and
    // the answer is incomplete, not invalid.
    shortClass.Raw(CKA_CLASS, {1, 0, 0, 0});
    noValue.Class(CKO_CERTIFICATE).Raw(CKA_SUBJECT, Counting(4));
    unknownType.Class(CKO_DATA).Ulong(CKA_KEY_GEN_MECHANISM, 0);
    vendorData.Class(CKO_DATA).Str(0x80000123, "vendor");
    objectId.Class(CKO_DATA).Raw(CKA_OBJECT_ID, {6, 1, 42});
    lengthNoValue.Class(CKO_DATA).Str(CKA_LABEL, "abcde");
    // Index 1 is the label, as the class was added first. Its length stays 5 while the pointer
    // becomes null.
    lengthNoValue.data()[1].pValue = nullptr;
    Tmpl wtls = Cert(), vendorCert, otherCertSubject = Cert();
    wtls.Ulong(CKA_CERTIFICATE_TYPE, CKC_WTLS);
    vendorCert.Class(CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, 0x80000001).Raw(CKA_VALUE, {1});
    // The subject inherited from Cert() is what makes this one fail; the vendor certificate above
    // has the same type without a subject and is accepted.
    otherCertSubject.Ulong(CKA_CERTIFICATE_TYPE, 0x80000001);
    Tmpl rsaNoExp;
    rsaNoExp.Class(CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Raw(CKA_MODULUS, Counting(128));
    // The first stays without CKA_PRIVATE, and the other two get it, so that each is refused only
    // for its D length or its bit count.
    Tmpl sm2NotPrivate = Sm2Private(), sm2Short = Sm2Private(31), sm2Bits = Sm2Private();
    sm2Short.Bool(CKA_PRIVATE, true);
    sm2Bits.Bool(CKA_PRIVATE, true).Ulong(CKA_SM2_BITS, 255);
    Tmpl sm2Ok = Sm2Private();
    sm2Ok.Bool(CKA_PRIVATE, true).Ulong(CKA_SM2_BITS, 256);
    // A DES3 key has 24 bytes, so 16 is too short. The other sizes are valid for their types,
    // leaving the added attributes to decide those cases.
    Tmpl des3Short = Secret(CKK_DES3, 16), aesLen = Secret(CKK_AES, 16),
         desEven = Secret(CKK_DES, 8), genericLen = Secret(CKK_GENERIC_SECRET, 10),
         generic = Secret(CKK_GENERIC_SECRET, 10), local = Secret(CKK_AES, 32);
    // Disagrees with the 16 bytes of the value, hence inconsistent.
    aesLen.Ulong(CKA_VALUE_LEN, 20);
    // Agrees with the value and is still refused, because a generic secret's template may not
    // state the length.
    genericLen.Ulong(CKA_VALUE_LEN, 10);
    // Where a key came from is for the token to record, so a template that claims it is refused;
    // the same goes for never extractable below.
    local.Bool(CKA_LOCAL, true);
    Tmpl neverExtractable = RsaPrivate();
    neverExtractable.Bool(CKA_NEVER_EXTRACTABLE, true);
    Case cases[] = {
        {"no class", noClass, CKR_TEMPLATE_INCOMPLETE},
        {"class of 4 bytes", shortClass, CKR_TEMPLATE_INCOMPLETE},
        {"private key without key type", privNoType, CKR_TEMPLATE_INCOMPLETE},
        {"hardware feature", hw, CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown key type", unknownKey, CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate without type is X.509", Cert(), CKR_OK},
        {"certificate without value", noValue, CKR_TEMPLATE_INCOMPLETE},
        {"WTLS certificate", wtls, CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor certificate type", vendorCert, CKR_OK},
        {"vendor certificate with subject", otherCertSubject, CKR_TEMPLATE_INCONSISTENT},
        {"key generation mechanism", unknownType, CKR_ATTRIBUTE_TYPE_INVALID},
        {"vendor attribute", vendorData, CKR_OK},
        {"object id", objectId, CKR_OK},
        {"length without value", lengthNoValue, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA public without exponent", rsaNoExp, CKR_TEMPLATE_INCOMPLETE},
        {"RSA public", RsaPublic(), CKR_OK},
        {"RSA private", RsaPrivate(), CKR_OK},
        {"RSA private never extractable", neverExtractable, CKR_ATTRIBUTE_READ_ONLY},
        {"SM2 private not private", sm2NotPrivate, CKR_TEMPLATE_INCONSISTENT},
        {"SM2 private 31-byte D", sm2Short, CKR_ATTRIBUTE_VALUE_INVALID},
        {"SM2 bits 255", sm2Bits, CKR_ATTRIBUTE_VALUE_INVALID},
        {"SM2 private", sm2Ok, CKR_OK},
        {"DES3 with 16 bytes", des3Short, CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES length 20", aesLen, CKR_TEMPLATE_INCONSISTENT},
        {"DES of even parity", desEven, CKR_OK},
        {"generic secret with length", genericLen, CKR_ATTRIBUTE_READ_ONLY},
        {"generic secret", generic, CKR_OK},
        {"local flag", local, CKR_ATTRIBUTE_READ_ONLY},
    };
    // Each row is an independent creation, and a failed expectation does not stop the rows after
    // it.
    for (Case &c : cases)
        EXPECT_EQ(Create(c.tmpl), c.rv) << c.name;
}

TEST_F(RulesTest, DefaultsUnderTheTemplate)
{
    Tmpl data;
    data.Class(CKO_DATA).Str(CKA_VALUE, "payload");
    CK_OBJECT_HANDLE d = 0;
    ASSERT_EQ(Create(data, &d), CKR_OK);
    // Attributes the template left out read as empty with CKR_OK, not as an unknown type.
    EXPECT_EQ(Get(d, CKA_LABEL), Bytes{});
    EXPECT_EQ(Get(d, CKA_APPLICATION), Bytes{});
    EXPECT_EQ(Get(d, CKA_TOKEN), Bytes{0});
    EXPECT_EQ(Get(d, CKA_MODIFIABLE), Bytes{1});
    Tmpl labelled;
    labelled.Class(CKO_DATA).Str(CKA_LABEL, "mine");
    ASSERT_EQ(Create(labelled, &d), CKR_OK);
    EXPECT_EQ(Get(d, CKA_LABEL), (Bytes{'m', 'i', 'n', 'e'}));
    // Numbers lose their leading zero bytes.
    Bytes modulus = Counting(256, 0x80);
    // The modulus goes in with 257 bytes and has to come back with 256.
    modulus.insert(modulus.begin(), 0x00);
    Tmpl pub = RsaPublic(modulus);
    ASSERT_EQ(Create(pub, &d), CKR_OK);
    EXPECT_EQ(Get(d, CKA_MODULUS), Counting(256, 0x80));
    EXPECT_EQ(Get(d, CKA_VERIFY), Bytes{1});
    // An RSA public key made without usage flags may verify but not encrypt.
    EXPECT_EQ(Get(d, CKA_ENCRYPT), Bytes{0});
}

TEST_F(RulesTest, WhatSetAttributeValueMayChange)
{
    CK_OBJECT_HANDLE cert = 0, key = 0, fixed = 0;
    Tmpl c = Cert(), k = Secret(CKK_AES, 16), f;
    k.Bool(CKA_SENSITIVE, true);
    // The modifiable flag can be turned off at creation; after that even a label, which the
    // certificate lets through, is refused.
    f.Class(CKO_DATA).Bool(CKA_MODIFIABLE, false);
    ASSERT_EQ(Create(c, &cert), CKR_OK);
    ASSERT_EQ(Create(k, &key), CKR_OK);
    ASSERT_EQ(Create(f, &fixed), CKR_OK);
    struct Case {
        const char *name;
        CK_OBJECT_HANDLE obj;
        Tmpl change;
        CK_RV rv;
    };
    // The rows run in order on three shared objects, so accepted changes add up and the checks
    // below read what they left. The protection flags move one way: sensitive may be restated but
    // not cleared, and extractable may be cleared but not set.
    Case cases[] = {
        {"certificate subject", cert, Tmpl().Raw(CKA_SUBJECT, {1}), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate value", cert, Tmpl().Raw(CKA_VALUE, {1}), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate type", cert, Tmpl().Ulong(CKA_CERTIFICATE_TYPE, 0), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate id", cert, Tmpl().Str(CKA_ID, "c#1"), CKR_OK},
        {"certificate label", cert, Tmpl().Str(CKA_LABEL, "c"), CKR_OK},
        {"token flag", cert, Tmpl().Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_READ_ONLY},
        {"less sensitive", key, Tmpl().Bool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
        {"still sensitive", key, Tmpl().Bool(CKA_SENSITIVE, true), CKR_OK},
        {"encrypt flag", key, Tmpl().Bool(CKA_ENCRYPT, false), CKR_OK},
        {"local flag", key, Tmpl().Bool(CKA_LOCAL, true), CKR_ATTRIBUTE_READ_ONLY},
        {"extractable again", key, Tmpl().Bool(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"not extractable", key, Tmpl().Bool(CKA_EXTRACTABLE, false), CKR_OK},
        {"not modifiable", fixed, Tmpl().Str(CKA_LABEL, "x"), CKR_ATTRIBUTE_READ_ONLY},
    };
    for (Case &cs : cases)
        EXPECT_EQ(C_SetAttributeValue(h, cs.obj, cs.change.data(), cs.change.size()), cs.rv)
            << cs.name;
    // Reads the values back, since a return of CKR_OK alone would not show that the change was
    // stored.
    EXPECT_EQ(Get(cert, CKA_ID), (Bytes{'c', '#', '1'}));
    // Turning extractable off in the table does not raise this flag.
    EXPECT_EQ(Get(key, CKA_NEVER_EXTRACTABLE), Bytes{0});
    EXPECT_EQ(Get(key, CKA_ENCRYPT), Bytes{0});
    // A refused template changes nothing, not even its accepted part.
    Tmpl mixed;
    // The allowed label comes before the refused subject, so an implementation that applied
    // entries one by one would already have changed it by the time it refused.
    mixed.Str(CKA_LABEL, "changed").Raw(CKA_SUBJECT, {2});
    EXPECT_EQ(C_SetAttributeValue(h, cert, mixed.data(), mixed.size()), CKR_ATTRIBUTE_READ_ONLY);
    // The label is still the one set by the accepted row in the table.
    EXPECT_EQ(Get(cert, CKA_LABEL), Bytes{'c'});
}

TEST_F(RulesTest, SensitiveKeysWithholdTheirSecrets)
{
    CK_OBJECT_HANDLE secret = 0, rsa = 0, sm2 = 0, open = 0;
    // The last key is built like the first but without the sensitive flag, to show that it is the
    // flag which hides the value.
    Tmpl s = Secret(CKK_AES, 16), r = RsaPrivate(), m = Sm2Private(), o = Secret(CKK_AES, 16);
    s.Bool(CKA_SENSITIVE, true).Str(CKA_LABEL, "aes");
    // CKA_PRIVATE is there only because an SM2 private key cannot be created without it.
    m.Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
    ASSERT_EQ(Create(s, &secret), CKR_OK);
    ASSERT_EQ(Create(r, &rsa), CKR_OK);
    ASSERT_EQ(Create(m, &sm2), CKR_OK);
    ASSERT_EQ(Create(o, &open), CKR_OK);
    // The expected code is checked inside Get, so its empty result is dropped.
    Get(secret, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    // Withholding works per attribute: the label of the same key, like the RSA modulus below,
    // stays readable.
    EXPECT_EQ(Get(secret, CKA_LABEL), (Bytes{'a', 'e', 's'}));
    Get(rsa, CKA_PRIME_1, CKR_ATTRIBUTE_SENSITIVE);
    Get(rsa, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Get(rsa, CKA_MODULUS), Counting(128, 0x80));
    Get(sm2, CKA_SM2_D, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(Get(open, CKA_VALUE), Counting(16));
}

// ---- The stored form ----

AttrList *ListOf(Tmpl &t)
{
    // The caller owns the list and has to free it. A failed add is reported, but the list is still
    // returned.
    AttrList *l = AttrListNew();
    EXPECT_EQ(AttrListAddTemplate(l, t.data(), t.size()), CKR_OK);
    return l;
}

TEST(AttrBlob, RecordsOfTheStoredForm)
{
    Tmpl t;
    // The label is set first and the class last, so the class record comes first in the blob.
    t.Str(CKA_LABEL, "ab").Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    AttrList *l = ListOf(t);
    u8 *blob = nullptr;
    u64 len = 0;
    ASSERT_EQ(ObjSerializeAttributes(&blob, &len, l), CKR_OK);
    // The head of the list (the last one set) first; the class as 4 bytes.
    const Bytes want = {0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};
    // A record is a 4-byte type, a 4-byte length and the value, numbers in little-endian order.
    // The class takes 8 + 4 bytes and the label 8 + 2, which makes 22.
    EXPECT_EQ(Bytes(blob, blob + len), want);
    AttrList *back = nullptr;
    ASSERT_EQ(ObjParseAttributes(&back, blob, len), CKR_OK);
    CK_ULONG cls = 0;
    // Reading the class as a CK_ULONG shows that the 4 stored bytes are widened again on parsing.
    ASSERT_TRUE(AttrListGetUlong(back, CKA_CLASS, &cls));
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    EXPECT_EQ(AttrListSize(back), AttrListSize(l));
    // The blob is plain heap memory for free(), while lists go back through AttrListFree.
    free(blob);
    AttrListFree(back);
    AttrListFree(l);
}

TEST(AttrBlob, DamagedBlobsAreRefused)
{
    // Every record needs its 8-byte header before any value. Five leftover bytes cannot hold one,
    // and a length of 9 with two bytes left runs past the end. Both fail the whole blob, even
    // after a good first record.
    struct Case {
        const char *name;
        Bytes blob;
        CK_RV rv;
    } cases[] = {
        {"empty", {}, CKR_OK},
        {"last record empty", {3, 0, 0, 0, 0, 0, 0, 0}, CKR_OK},
        {"five bytes over", {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"value past the end", {3, 0, 0, 0, 9, 0, 0, 0, 'a', 'b'}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"huge length", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of 2 bytes", {0, 0, 0, 0, 2, 0, 0, 0, 1, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"the last of a type wins",
         {3, 0, 0, 0, 1, 0, 0, 0, 'a', 3, 0, 0, 0, 1, 0, 0, 0, 'b'},
         CKR_OK},
    };
    for (const Case &c : cases) {
        AttrList *l = nullptr;
        EXPECT_EQ(ObjParseAttributes(&l, c.blob.data(), c.blob.size()), c.rv) << c.name;
        if (c.rv == CKR_OK) {
            // An empty blob is valid too and has to yield a list, not null.
            ASSERT_NE(l, nullptr);
            AttrRecord *r = nullptr;
            // A one-byte label occurs only in the row with two labels; the earlier record holds
            // 'a', so finding 'b' proves that the later one replaced it.
            if (AttrListFind(l, CKA_LABEL, &r) && r->valueLen == 1) {
                EXPECT_EQ(static_cast<u8 *>(r->pValue)[0], 'b') << c.name;
            }
        } else {
            EXPECT_EQ(l, nullptr) << c.name;
        }
        // Refused rows arrive here with a null list.
        AttrListFree(l);
    }
}

TEST(AttrBlob, EveryListComesBackWhole)
{
    // Lists of each kind of value: numbers, flags, empty and long byte
    // strings, vendor types.
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_SM2).Ulong(CKA_MODULUS_BITS, 2048);
    // The empty id has to survive as a record of length 0, and the 512-byte modulus needs more
    // than one byte of its length field.
    t.Bool(CKA_TOKEN, true).Raw(CKA_ID, {}).Raw(CKA_MODULUS, Counting(512));
    t.Str(0x80001234, "vendor").Ulong(CKA_SM2_BITS, 256);
    AttrList *l = ListOf(t);
    u8 *blob = nullptr;
    u64 len = 0;
    ASSERT_EQ(ObjSerializeAttributes(&blob, &len, l), CKR_OK);
    AttrList *back = nullptr;
    ASSERT_EQ(ObjParseAttributes(&back, blob, len), CKR_OK);
    // Compares with the original template instead of the blob, so neither record order nor the
    // stored width of numbers matters.
    EXPECT_TRUE(AttrListMatch(t.data(), t.size(), back));
    // A template value one byte longer does not match.
    Tmpl longer;
    longer.Raw(CKA_MODULUS, Counting(513));
    EXPECT_FALSE(AttrListMatch(longer.data(), longer.size(), back));
    free(blob);
    AttrListFree(back);
    AttrListFree(l);
    AttrList *empty = AttrListNew();
    // An empty list has no stored form and is answered with CKR_HOST_MEMORY, although parsing an
    // empty blob succeeds.
    EXPECT_EQ(ObjSerializeAttributes(&blob, &len, empty), CKR_HOST_MEMORY);
    AttrListFree(empty);
}

TEST(AttrTemplate, ClassAndSubtype)
{
    CK_ULONG cls = 0, sub = 0;
    Tmpl cert, key, none;
    cert.Class(CKO_CERTIFICATE);
    // The key type stands before the class on purpose: the lookup must not depend on the order of
    // the entries.
    key.Ulong(CKA_KEY_TYPE, CKK_AES).Class(CKO_SECRET_KEY);
    ASSERT_EQ(AttrTemplateGetClass(cert.data(), cert.size(), &cls, &sub), CKR_OK);
    // The subtype is the certificate type for certificates and the key type for keys; a
    // certificate that names none counts as X.509.
    EXPECT_EQ(sub, CKC_X_509);
    ASSERT_EQ(AttrTemplateGetClass(key.data(), key.size(), &cls, &sub), CKR_OK);
    EXPECT_EQ(cls, CKO_SECRET_KEY);
    EXPECT_EQ(sub, CKK_AES);
    EXPECT_EQ(AttrTemplateGetClass(none.data(), 0, &cls, &sub), CKR_TEMPLATE_INCOMPLETE);
}

} // namespace
