/* Key values across wrapping: what a key gives to be wrapped (a secret
 * key's value, an RSA private key as PKCS#8) and the value a key made from
 * unwrapped bytes gets. */
#include "crypto/mech_keyvalue.h"

#include <stdlib.h>
#include <string.h>

#include "global/p11_global.h"
#include "ko/runtime.h"
#include "misc/p11_der.h"
#include "object/obj_rules.h"

namespace {

// Defaults for a key that came in from outside: it was not made here, and it cannot be vouched for
// as always sensitive or never extractable. Nothing is overwritten, so a CKA_SENSITIVE or
// CKA_EXTRACTABLE already on the list stands.
CK_RV Flags(AttrList *list)
{
    struct Flag {
        u64 type;
        bool value;
    };
    static const Flag kFlags[] = {{CKA_LOCAL, false},
                                  {CKA_ALWAYS_SENSITIVE, false},
                                  {CKA_SENSITIVE, false},
                                  {CKA_EXTRACTABLE, true},
                                  {CKA_NEVER_EXTRACTABLE, false}};
    for (const Flag &f : kFlags) {
        if (mechSetBoolAttr(list, f.type, f.value, false) != CKR_OK) {
            P11_ERROR_NUMBER(84);
            return KO_FAIL(CKR_HOST_MEMORY);
        }
    }
    return CKR_OK;
}

// Types whose length comes from the template or the data. Both ranges include their ends; 0x13 to
// 0x15 lie outside and are handled by FixedLength.
bool IsGeneric(CK_ULONG type)
{
    return (type >= 0x10 && type <= 0x12) || (type >= 0x16 && type <= 0x19);
}

/* The value's bytes: the first ones, or the last ones of a raw block. */
const u8 *Take(const u8 *data, u64 length, u64 n, u32 raw)
{
    // Needs n <= length, which the caller checks first; a larger n would point before the buffer.
    // With length 256 and n = 16 a raw block yields data + 240, its last 16 bytes.
    return raw ? data + length - n : data;
}

// Lengths that the type alone decides. CKK_DES2 is not among them and is refused, in line with
// skeyGetWrapValue, which does not give such a key out either.
CK_RV FixedLength(CK_ULONG type, u64 *n)
{
    switch (type) {
    case CKK_DES:
    case CKK_CDMF:
        *n = 8;
        return CKR_OK;
    case CKK_DES3:
        *n = 24;
        return CKR_OK;
    case CKK_SSF33:
        *n = 16;
        return CKR_OK;
    case CKK_SCB2:
        *n = 32;
        return CKR_OK;
    default:
        P11_ERROR_NUMBER(62);
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    }
}

} // namespace

CK_RV mechSetBoolAttr(AttrList *list, u64 type, bool value, bool overwrite)
{
    // Presence alone counts: an attribute that is already there keeps its value, even the opposite
    // one, and the call still reports success.
    if (!overwrite && AttrListFind(list, type, nullptr))
        return CKR_OK;
    return AttrListSetBool(list, type, value);
}

CK_RV skeySetUnwrappedValue(AttrList *list, CK_ULONG keyType, const u8 *data, u64 length, u32 raw)
{
    CK_ULONG given = 0;
    const bool hasLen = AttrListGetUlong(list, CKA_VALUE_LEN, &given);
    u64 n = 0;
    if (IsGeneric(keyType)) {
        // A length that is absent or zero means all of the data. With 32 bytes of data, a
        // CKA_VALUE_LEN of 24 takes 24 of them, and 40 is refused.
        n = hasLen && given ? given : length;
        if (n > length) {
            P11_ERROR_NUMBER(9);
            return KO_FAIL(CKR_ATTRIBUTE_VALUE_INVALID);
        }
    } else if (keyType == CKK_AES) {
        // An AES key has to state its length, because the deciphered data may be longer than the
        // key and three sizes are possible.
        if (!hasLen) {
            P11_ERROR_NUMBER(48);
            return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
        }
        if (given != 16 && given != 24 && given != 32) {
            P11_ERROR_NUMBER(62);
            return KO_FAIL(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        n = given;
    } else {
        KO_TRY(FixedLength(keyType, &n));
        // For these two types a stated length must equal the fixed one. For the other fixed types
        // it is not compared.
        if ((keyType == CKK_SSF33 || keyType == CKK_SCB2) && hasLen && given != n) {
            P11_ERROR_NUMBER(62);
            return KO_FAIL(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        // A missing length is only traced here; the fixed one is used and the call goes on.
        if ((keyType == CKK_SSF33 || keyType == CKK_SCB2) && !hasLen)
            P11_ERROR_NUMBER(48);
    }
    // Surplus data is dropped, but a shortage is an error: an AES key of 32 bytes cannot come from
    // 16. This check also protects the pointer arithmetic in Take.
    if (n > length) { // too little plain text for the key
        P11_ERROR_NUMBER(62);
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    }
    KO_TRY(AttrListSetValue(list, CKA_VALUE, Take(data, length, n, raw), n));
    if (!hasLen && (IsGeneric(keyType) || keyType == CKK_AES))
        KO_TRY(AttrListSetUlong(list, CKA_VALUE_LEN, n));
    return Flags(list);
}

CK_RV pkeySetUnwrappedValue(AttrList *list, CK_ULONG keyType, const u8 *data, u64 length)
{
    P11DerKeyAttrs attrs{};
    CK_RV rv;
    if (keyType == CKK_RSA)
        rv = derParseRsaPrivateKeyInfo(data, length, &attrs);
    else if (keyType == CKK_DSA)
        rv = derParseDsaPrivateKeyInfo(data, length, &attrs);
    else {
        P11_ERROR_NUMBER(62);
        return KO_FAIL(CKR_WRAPPED_KEY_INVALID);
    }
    if (rv != CKR_OK) {
        P11_ERROR_NUMBER(88);
        P11_ERROR_NUMBER(4);
        return rv;
    }
    // A DER INTEGER whose top bit is set carries a leading zero byte to stay positive; the
    // attributes hold the bare number, so it is stripped first. The loop stops at the first value
    // that cannot be stored.
    for (u32 i = 0; i < attrs.count && rv == CKR_OK; ++i) {
        ObjStripLeadingZeros(attrs.records[i]);
        rv = AttrListSetValue(list, attrs.records[i]->type, attrs.records[i]->pValue,
                              attrs.records[i]->valueLen);
    }
    // Released before rv is tested, so a failure halfway through the loop frees the parsed records
    // as well.
    derFreeKeyAttrs(&attrs);
    if (rv != CKR_OK)
        return rv;
    return Flags(list);
}

// Chooses by object class. Only a secret key can be cut out of a raw block, so raw is not passed
// on for a private key.
CK_RV AttrSetUnwrappedValue(AttrList *list, CK_ULONG objectClass, CK_ULONG keyType, const u8 *data,
                            u64 length, u32 raw)
{
    if (objectClass == CKO_PRIVATE_KEY)
        return pkeySetUnwrappedValue(list, keyType, data, length);
    if (objectClass == CKO_SECRET_KEY)
        return skeySetUnwrappedValue(list, keyType, data, length, raw);
    return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
}

// Hands out a copy that the caller must free. With lengthOnly just *outLen is set and *out is left
// alone, so there is nothing to free.
CK_RV skeyGetWrapValue(const AttrList *list, CK_ULONG keyType, u8 **out, u64 *outLen,
                       bool lengthOnly)
{
    AttrRecord *value = nullptr;
    if (keyType == CKK_DES2 || !AttrListFind(list, CKA_VALUE, &value) || !value) {
        P11_ERROR_NUMBER(26);
        return KO_FAIL(CKR_KEY_NOT_WRAPPABLE);
    }
    *outLen = value->valueLen;
    if (lengthOnly)
        return CKR_OK;
    *out = static_cast<u8 *>(malloc(value->valueLen ? value->valueLen : 1));
    // An empty value still asks for one byte, so null here can only mean that memory ran out.
    if (!*out)
        return KO_FAIL(CKR_HOST_MEMORY);
    if (value->valueLen)
        memcpy(*out, value->pValue, value->valueLen);
    return CKR_OK;
}

CK_RV rsaGetWrapValue(const AttrList *list, u8 **out, u64 *outLen)
{
    // The order is that of the numbers in a PKCS#1 private key, and they are passed on by
    // position, so it must not be changed.
    static const u64 kTypes[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                  CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                  CKA_EXPONENT_2, CKA_COEFFICIENT};
    P11DerNumber numbers[8];
    for (int i = 0; i < 8; ++i) {
        AttrRecord *r = nullptr;
        // All eight numbers must be present and not empty; the CRT values are not computed from
        // the others when they are missing.
        if (!AttrListFind(list, kTypes[i], &r) || !r || r->valueLen == 0) {
            P11_ERROR_NUMBER(4);
            return KO_FAIL(CKR_FUNCTION_FAILED);
        }
        // Points into the list's own records without copying, so the list must stay unchanged
        // until the encoding is built.
        numbers[i] = {static_cast<const u8 *>(r->pValue), r->valueLen};
    }
    const CK_RV rv = derBuildRsaPrivateKeyInfo(P11_DER_ENCODE, out, outLen, numbers);
    if (rv != CKR_OK)
        P11_ERROR_NUMBER(87);
    return rv;
}

CK_RV AttrGetKeyForWrap(const AttrList *list, u8 **out, u64 *outLen)
{
    CK_ULONG objectClass = 0, keyType = 0;
    if (!AttrListGetUlong(list, CKA_CLASS, &objectClass)) {
        P11_ERROR_NUMBER(26);
        return KO_FAIL(CKR_KEY_NOT_WRAPPABLE);
    }
    AttrListGetUlong(list, CKA_KEY_TYPE, &keyType);
    if (objectClass == CKO_SECRET_KEY)
        return skeyGetWrapValue(list, keyType, out, outLen, false);
    // RSA is the one private key type with an encoding here; any other falls through to
    // CKR_KEY_NOT_WRAPPABLE, as do public keys and other classes.
    if (objectClass == CKO_PRIVATE_KEY && keyType == CKK_RSA)
        return rsaGetWrapValue(list, out, outLen);
    return KO_FAIL(CKR_KEY_NOT_WRAPPABLE);
}
