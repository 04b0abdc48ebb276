// DER tree constructors, X.509 names from text and the algorithm OID listing.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "asn1_internal.h"
#include "der_internal.h"
#include "ko/der_tree.h"

namespace ko {
namespace asn1 {

namespace {

// X.509 name attributes 2.5.4.n (gs_pblkAttrTypes).
const AttrType gs_pblkAttrTypes[] = {
    {3, "CN", "CN", "commonName"},
    {4, "SN", "SN", "surname"},
    {5, "SERIALNUMBER", "serialNumber", "serialNumber"},
    {6, "C", "C", "countryName"},
    {7, "L", "L", "localityName"},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "O", "organizationName"},
    {11, "OU", "OU", "organizationalUnitName"},
    {12, "T", "title", "title"},
    {13, "Description", "description", "description"},
    {14, "searchGuide", "searchGuide", "searchGuide"},
    {15, "businessCategory", "businessCategory", "businessCategory"},
    {16, "postalAddress", "postalAddress", "postalAddress"},
    {17, "PostalCode", "postalCode", "postalCode"},
    {18, "POBox", "postOfficeBox", "postOfficeBox"},
    {20, "Phone", "telephoneNumber", "telephoneNumber"},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", "initials"},
    {46, "dnQualifier", "dnQualifier", "dnQualifier"},
    {54, "dmdName", "dmdName", "dmdName"},
    {65, "pseudonym", "pseudonym", "pseudonym"},
    {72, "role", "role", "role"},
};

} // namespace

// Returns null for a number without a row, such as 19, and MakeX509Name then falls back to the
// dotted form.
const AttrType *AttrByNumber(u8 n)
{
    for (const AttrType &a : gs_pblkAttrTypes)
        if (a.n == n)
            return &a;
    return nullptr;
}

// All three spellings lead to the same row: "S", "ST" and "stateOrProvinceName" each give 8. The
// comparison is case-sensitive, so "cn" finds nothing. "SN" is surname here, while the serial
// number answers to "SERIALNUMBER" or "serialNumber". The type must not be null.
const AttrType *AttrByName(const char *type)
{
    for (const AttrType &a : gs_pblkAttrTypes)
        if (strcmp(type, a.alternative) == 0 || strcmp(type, a.printed) == 0 ||
            strcmp(type, a.longName) == 0)
            return &a;
    return nullptr;
}

} // namespace asn1
} // namespace ko

namespace {

// The e-mail attribute lies outside 2.5.4 and so has no row in the table. KoDerTreeNewSubject uses
// this OID for the type "E".
const char kEmailOid[] = "1.2.840.113549.1.9.1";

// Shared by the constructors that take a C string. The content is the text up to its NUL, which is
// not stored, and no check is made that the characters suit the tag.
u32 NewPrimitiveText(u32 tag, const char *text, BlkBerNodeTag **out)
{
    if (!text)
        return KO_FAIL(KO_R_INVALID_ARG);
    const size_t n = strlen(text);
    // Node lengths are 32 bits wide, so a longer text is refused before the cast could truncate
    // its length.
    if (n > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    return KoDerTreeNew(tag, reinterpret_cast<const u8 *>(text), (u32)n, out);
}

} // namespace

// ---- Node constructors ----

KO_API u32 DerTreeNew(u32 tag, BlkBerNodeTag **out)
{
    // Makes a node without content, either a container to be filled through KoBerTreeAddChild or
    // an element that is complete when empty, such as NULL. *out is cleared before the work
    // starts, so a failure doesn't leave a stale pointer behind.
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    KO_TRY(KoBerTreeNew(tag, 0, nullptr, out));
    return KO_R_OK;
}

KO_API u32 KoDerTreeNewSet(BlkBerNodeTag **out) { return DerTreeNew(KO_BER_SET, out); }

KO_API u32 KoDerTreeNewSequence(BlkBerNodeTag **out) { return DerTreeNew(KO_BER_SEQUENCE, out); }

KO_API u32 KoDerTreeNewNull(BlkBerNodeTag **out) { return DerTreeNew(KO_BER_NULL, out); }

KO_API u32 KoDerTreeNew(u32 tag, const u8 *data, u32 length, BlkBerNodeTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    // Null data gives an empty node and length is ignored. Constructors for which a null pointer
    // with a nonzero length is a caller's mistake, such as KoDerTreeNewOctString, test for it
    // before they call here.
    if (!data)
        return DerTreeNew(tag, out);
    // A constructed node gets its content from the children attached later.
    if (ko::asn1::TagIsConstructed(tag) && length)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(KoBerTreeNew(tag, length, data, out));
    return KO_R_OK;
}

KO_API u32 KoDerTreeNewOctString(const u8 *data, u32 length, BlkBerNodeTag **out)
{
    // Null with length 0 is a valid empty string. Null with a length must be refused here, because
    // KoDerTreeNew would quietly build an empty node from it.
    if (!data && length)
        return KO_FAIL(KO_R_INVALID_ARG);
    return KoDerTreeNew(KO_BER_OCTET_STRING, data, length, out);
}

// The length is explicit, so the text needs no terminating NUL. The bytes are stored as given,
// without a check that they are valid UTF-8.
KO_API u32 KoDerTreeNewUtf8(const char *text, u32 length, BlkBerNodeTag **out)
{
    if (!text && length)
        return KO_FAIL(KO_R_INVALID_ARG);
    return KoDerTreeNew(KO_BER_UTF8_STRING, reinterpret_cast<const u8 *>(text), length, out);
}

KO_API u32 KoDerTreeNewPrintableString(const char *text, BlkBerNodeTag **out)
{
    return NewPrimitiveText(KO_BER_PRINTABLE_STRING, text, out);
}

// The caller supplies the time already in its ASN.1 text form, for example "250131120000Z".
// Nothing is parsed or converted here.
KO_API u32 KoDerTreeNewUtc(const char *text, BlkBerNodeTag **out)
{
    return NewPrimitiveText(KO_BER_UTC_TIME, text, out);
}

// As with KoDerTreeNewUtc the text is stored unchanged, but GeneralizedTime has a four-digit year,
// for example "20500131120000Z".
KO_API u32 KoDerTreeNewGeneralizedTime(const char *text, BlkBerNodeTag **out)
{
    return NewPrimitiveText(KO_BER_GENERALIZED_TIME, text, out);
}

KO_API u32 KoDerTreeNewBitString(const u8 *data, u32 length, BlkBerNodeTag **out)
{
    // The content is one byte longer than the data, so a length of 0xFFFFFFFF is refused before
    // length + 1 can wrap to 0.
    if (!out || (!data && length) || length == 0xFFFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    BlkBerNodeTag *node = nullptr;
    // The node is created with its final length but no data, and the buffer is attached
    // afterwards. This writes the prefix byte and the data straight into one allocation, with no
    // temporary copy.
    KO_TRY(KoBerTreeNew(KO_BER_BIT_STRING, length + 1, nullptr, &node));
    node->m_pu1Data = static_cast<u8 *>(malloc(length + 1));
    if (!node->m_pu1Data) {
        KoBerTreeFree(node);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    // The leading byte is the number of unused bits. It is always 0 here, so the data is taken as
    // whole bytes, and empty data gives the single content byte 00.
    node->m_pu1Data[0] = 0;
    if (length)
        memcpy(node->m_pu1Data + 1, data, length);
    *out = node;
    return KO_R_OK;
}

// Takes an unsigned big-endian number of any width and stores it in the shortest form DER allows.
// 00 00 7F becomes 7F, 00 80 stays 00 80, and an empty or all-zero input becomes a single 00.
KO_API u32 KoDerTreeNewBigInt(const u8 *data, u32 length, BlkBerNodeTag **out)
{
    if (!out || (!data && length))
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    // DER forbids redundant leading zeros, so all of them go first. A sign byte is put back below
    // if the remaining number needs one.
    while (length && *data == 0) {
        ++data;
        --length;
    }
    // An INTEGER needs at least one content byte, so zero can't be left empty after the stripping.
    if (length == 0) {
        static const u8 zero = 0;
        KO_TRY(KoBerTreeNew(KO_BER_INTEGER, 1, &zero, out));
        return KO_R_OK;
    }
    // With the top bit clear the bytes already read as a positive number and can be used
    // unchanged.
    if (!(data[0] & 0x80u)) {
        KO_TRY(KoBerTreeNew(KO_BER_INTEGER, length, data, out));
        return KO_R_OK;
    }
    // Guards length + 1 against wrapping to 0 in the allocation below.
    if (length == 0xFFFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkBerNodeTag *node = nullptr;
    KO_TRY(KoBerTreeNew(KO_BER_INTEGER, length + 1, nullptr, &node));
    node->m_pu1Data = static_cast<u8 *>(malloc(length + 1));
    if (!node->m_pu1Data) {
        KoBerTreeFree(node);
        return KO_FAIL(KO_R_NO_MEMORY);
    }
    // INTEGER is two's complement, so without this 00 a number such as 80 would be read back as
    // -128.
    node->m_pu1Data[0] = 0;
    memcpy(node->m_pu1Data + 1, data, length);
    *out = node;
    return KO_R_OK;
}

KO_API u32 KoDerTreeNewInteger(u32 value, BlkBerNodeTag **out)
{
    // Spells the value out in big-endian order and leaves the trimming to KoDerTreeNewBigInt. 256
    // goes in as 00 00 00 01 00 and is stored as 01 00; 128 is stored as 00 80.
    const u8 be[5] = {0, (u8)(value >> 24), (u8)(value >> 16), (u8)(value >> 8), (u8)value};
    return KoDerTreeNewBigInt(be, sizeof be, out);
}

KO_API u32 KoDerTreeNewOid(const char *oid, BlkBerNodeTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    u8 tlv[KO_DER_OID_TLV_MAX];
    u32 len = sizeof tlv;
    KO_TRY(KoDerOidStr2Hex(oid, tlv, &len));
    // KoDerOidStr2Hex produces a whole element, while the node wants only the content. Skipping
    // two bytes removes the tag and a one-byte length, the form DER uses for content below 128
    // bytes.
    KO_TRY(KoBerTreeNew(KO_BER_OID, len - 2, tlv + 2, out));
    return KO_R_OK;
}

// Builds SEQUENCE { OID, parameter }, with NULL in place of a null parameter. On success the
// parameter belongs to the new tree. On failure it stays with the caller, who must free it.
KO_API u32 KoDerTreeNewSequenceOid(const char *oid, BlkBerNodeTag *parameter, BlkBerNodeTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    BlkBerNodeTag *seq = nullptr, *oidNode = nullptr, *param = parameter;
    KO_TRY(KoDerTreeNewSequence(&seq));
    u32 rv = KoDerTreeNewOid(oid, &oidNode);
    // From here on param differs from parameter only if the NULL node was made in this function.
    // The cleanup below uses that difference to decide whether it may free param.
    if (rv == KO_R_OK && !param)
        rv = KoDerTreeNewNull(&param);
    if (rv == KO_R_OK)
        rv = KoBerTreeAddChild(seq, oidNode);
    if (rv != KO_R_OK) {
        KoBerTreeFree(oidNode);
        if (param != parameter)
            KoBerTreeFree(param);
        KoBerTreeFree(seq);
        return KO_FAIL(rv);
    }
    // oidNode is part of seq by now and is released with it, so this failure path must not free it
    // separately.
    rv = KoBerTreeAddChild(seq, param);
    if (rv != KO_R_OK) {
        if (param != parameter)
            KoBerTreeFree(param);
        KoBerTreeFree(seq);
        return KO_FAIL(rv);
    }
    *out = seq;
    return KO_R_OK;
}

KO_API u32 KoDerTreeNewSignOid(u32 keyAlgId, u32 hashId, BlkBerNodeTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    // RSA is the one key type whose OID also depends on the hash. In the other branch hashId is
    // not used.
    if (keyAlgId == 1) {
        static const char *const kRsa[] = {
            "1.2.840.113549.1.1.4",  "1.2.840.113549.1.1.5",  "1.2.840.113549.1.1.11",
            "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.156.10197.1.504",
        };
        const char *oid = nullptr;
        if (hashId == 0)
            oid = "1.2.840.113549.1.1.1";
        else if (hashId >= 0x80000001u && hashId <= 0x80000006u)
            oid = kRsa[hashId - 0x80000001u];
        else
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(KoDerTreeNewSequenceOid(oid, nullptr, out));
        return KO_R_OK;
    }
    // CurveOid doesn't cover SM2, so key id 2 gets its curve OID here. An id that gives no curve
    // is refused.
    const char *curve = (keyAlgId == 2) ? "1.2.156.10197.1.301" : ko::asn1::CurveOid(keyAlgId);
    if (!curve)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkBerNodeTag *param = nullptr;
    KO_TRY(KoDerTreeNewOid(curve, &param));
    u32 rv = KoDerTreeNewSequenceOid("1.2.840.10045.2.1", param, out);
    if (rv != KO_R_OK) {
        // A failed KoDerTreeNewSequenceOid leaves the parameter with its caller, so it is released
        // here. After success it is part of *out.
        KoBerTreeFree(param);
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

// Builds one relative name, SET { SEQUENCE { OID, UTF8String } }. The value becomes a UTF8String
// whatever the attribute type. An unknown type name gives KO_R_INVALID_ARG, which
// KoDerTreeNewSubjectSequence relies on to skip the item.
KO_API u32 KoDerTreeNewSubject(const char *typeName, u32 valueLen, const u8 *value,
                               BlkBerNodeTag **out)
{
    if (!typeName || !out || (!value && valueLen))
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    char oid[KO_DER_OID_TEXT_SIZE];
    const ko::asn1::AttrType *attr = ko::asn1::AttrByName(typeName);
    if (attr) {
        snprintf(oid, sizeof oid, "2.5.4.%u", (unsigned)attr->n);
    } else if (strcasecmp(typeName, "E") == 0) {
        // sizeof counts the terminating NUL, so the copy is a complete C string.
        memcpy(oid, kEmailOid, sizeof kEmailOid);
    } else if (strlen(typeName) > 4 && strncasecmp(typeName, "OID.", 4) == 0) {
        // The comparison with >= leaves room for the NUL that the copy below includes. The digits
        // themselves are checked later, when KoDerTreeNewOid converts them.
        if (strlen(typeName + 4) >= sizeof oid)
            return KO_FAIL(KO_R_BAD_DATA);
        memcpy(oid, typeName + 4, strlen(typeName + 4) + 1);
    } else {
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    BlkBerNodeTag *oidNode = nullptr, *valueNode = nullptr, *node = nullptr;
    KO_TRY(KoDerTreeNewOid(oid, &oidNode));
    u32 rv = KoDerTreeNewUtf8(reinterpret_cast<const char *>(value), valueLen, &valueNode);
    // The order of the arguments is the order in the SEQUENCE, type first and value second. Once
    // merged, both nodes are reached through node and are no longer freed on their own.
    if (rv == KO_R_OK)
        rv = KoBerTreeMerge(KO_BER_SEQUENCE, oidNode, valueNode, &node);
    if (rv != KO_R_OK) {
        KoBerTreeFree(oidNode);
        KoBerTreeFree(valueNode);
        return KO_FAIL(rv);
    }
    // Replaces node with a SET that holds it. If that fails, node still points to the SEQUENCE, so
    // freeing it releases the type and the value too.
    rv = KoDerTreeNewParent(KO_BER_SET, &node);
    if (rv != KO_R_OK) {
        KoBerTreeFree(node);
        return KO_FAIL(rv);
    }
    *out = node;
    return KO_R_OK;
}

// Turns text such as "CN=a,O=b" into a Name with one SET per item, in the order of the text. Empty
// text gives an empty SEQUENCE, not an error.
KO_API u32 KoDerTreeNewSubjectSequence(const char *dn, u32 dnLen, BlkBerNodeTag **out)
{
    if (!out || (!dn && dnLen))
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // The text stops at its first NUL, as a C string would.
        const std::string text(dn ? dn : "", dn ? strnlen(dn, dnLen) : 0);
        BlkBerNodeTag *name = nullptr;
        KO_TRY(KoDerTreeNewSequence(&name));
        size_t cursor = 0;
        while (cursor < text.size()) {
            const size_t eq = text.find('=', cursor);
            if (eq == std::string::npos)
                break; // an item without "=" ends the name
            // The value runs to the next comma or to the end of the text and may be empty.
            // Searching from eq + 1 lets it contain further "=" signs: "CN=a=b" gives the value
            // "a=b".
            size_t end = text.find(',', eq + 1);
            if (end == std::string::npos)
                end = text.size();
            const std::string type = text.substr(cursor, eq - cursor);
            const std::string value = text.substr(eq + 1, end - eq - 1);
            // Advanced before the item is built, so that the continue below moves on instead of
            // looping on the same item. After the last item the cursor passes text.size(), which
            // ends the loop.
            cursor = end + 1;
            BlkBerNodeTag *rdn = nullptr;
            u32 rv = KoDerTreeNewSubject(type.c_str(), (u32)value.size(),
                                         reinterpret_cast<const u8 *>(value.data()), &rdn);
            if (rv == KO_R_INVALID_ARG || rv == KO_R_BAD_DATA)
                continue; // a type this library does not know is left out
            // After a successful add, name owns rdn. If the add fails, rdn is still separate and
            // both are freed. If KoDerTreeNewSubject itself failed, rdn is null.
            if (rv == KO_R_OK)
                rv = KoBerTreeAddChild(name, rdn);
            if (rv != KO_R_OK) {
                KoBerTreeFree(rdn);
                KoBerTreeFree(name);
                return KO_FAIL(rv);
            }
        }
        *out = name;
        return KO_R_OK;
    });
}

// Wraps *node in a new constructed node and stores the parent in its place. On failure *node is
// unchanged and still the caller's, and only the new parent is freed.
KO_API u32 KoDerTreeNewParent(u32 tag, BlkBerNodeTag **node)
{
    if (!node || !*node || !ko::asn1::TagIsConstructed(tag))
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkBerNodeTag *parent = nullptr;
    KO_TRY(DerTreeNew(tag, &parent));
    u32 rv = KoBerTreeAddChild(parent, *node);
    if (rv != KO_R_OK) {
        KoBerTreeFree(parent);
        return KO_FAIL(rv);
    }
    *node = parent;
    return KO_R_OK;
}

// The parameters come as second, first, but the children are placed first, then second. On success
// *first holds the parent and *second is cleared, so the caller has a single pointer left to free.
// On failure neither pointer changes.
KO_API u32 KoDerTreeNewParent2(u32 tag, BlkBerNodeTag **second, BlkBerNodeTag **first)
{
    if (!second || !first || !*second || !*first || !ko::asn1::TagIsConstructed(tag))
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkBerNodeTag *parent = nullptr;
    KO_TRY(KoBerTreeMerge(tag, *first, *second, &parent));
    *first = parent;
    *second = nullptr;
    return KO_R_OK;
}

// Clears the caller's pointer after freeing, so a repeated call doesn't free the same tree twice.
KO_API void KoDerTreeFree(BlkBerNodeTag **node)
{
    if (!node)
        return;
    KoBerTreeFree(*node);
    *node = nullptr;
}

// ---- Algorithm OID listing ----

namespace {

// One entry of the listing that KoBuildAlgOidList writes. An OID may appear under more than one
// name, as RSA_digestedData and RSA_hashedData do.
struct AlgOidRow {
    const char *name;
    const char *oid;
};

// g_pblkAlgOid: algorithm and attribute OIDs under their common short names.
const AlgOidRow g_pblkAlgOid[] = {
    {"RSA", "1.2.840.113549"},
    {"PKCS", "1.2.840.113549.1"},
    {"RSA_HASH", "1.2.840.113549.2"},
    {"RSA_ENCRYPT", "1.2.840.113549.3"},
    {"PKCS_1", "1.2.840.113549.1.1"},
    {"PKCS_2", "1.2.840.113549.1.2"},
    {"PKCS_3", "1.2.840.113549.1.3"},
    {"PKCS_4", "1.2.840.113549.1.4"},
    {"PKCS_5", "1.2.840.113549.1.5"},
    {"PKCS_6", "1.2.840.113549.1.6"},
    {"PKCS_7", "1.2.840.113549.1.7"},
    {"PKCS_8", "1.2.840.113549.1.8"},
    {"PKCS_9", "1.2.840.113549.1.9"},
    {"PKCS_10", "1.2.840.113549.1.10"},
    {"PKCS_12", "1.2.840.113549.1.12"},
    {"RSA_RSA", "1.2.840.113549.1.1.1"},
    {"RSA_MD2RSA", "1.2.840.113549.1.1.2"},
    {"RSA_MD4RSA", "1.2.840.113549.1.1.3"},
    {"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
    {"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
    {"RSA_SETOAEP_RSA", "1.2.840.113549.1.1.6"},
    {"RSAES_OAEP", "1.2.840.113549.1.1.7"},
    {"RSA_MGF1", "1.2.840.113549.1.1.8"},
    {"RSA_PSPECIFIED", "1.2.840.113549.1.1.9"},
    {"RSA_SSA_PSS", "1.2.840.113549.1.1.10"},
    {"RSA_SHA256RSA", "1.2.840.113549.1.1.11"},
    {"RSA_SHA384RSA", "1.2.840.113549.1.1.12"},
    {"RSA_SHA512RSA", "1.2.840.113549.1.1.13"},
    {"RSA_DH", "1.2.840.113549.1.3.1"},
    {"PKCS_5_PBKDF2", "1.2.840.113549.1.5.12"},
    {"PKCS_5_PBES2", "1.2.840.113549.1.5.13"},
    {"RSA_data", "1.2.840.113549.1.7.1"},
    {"RSA_signedData", "1.2.840.113549.1.7.2"},
    {"RSA_envelopedData", "1.2.840.113549.1.7.3"},
    {"RSA_signEnvData", "1.2.840.113549.1.7.4"},
    {"RSA_digestedData", "1.2.840.113549.1.7.5"},
    {"RSA_hashedData", "1.2.840.113549.1.7.5"},
    {"RSA_encryptedData", "1.2.840.113549.1.7.6"},
    {"RSA_emailAddr", "1.2.840.113549.1.9.1"},
    {"RSA_unstructName", "1.2.840.113549.1.9.2"},
    {"RSA_contentType", "1.2.840.113549.1.9.3"},
    {"RSA_messageDigest", "1.2.840.113549.1.9.4"},
    {"RSA_signingTime", "1.2.840.113549.1.9.5"},
    {"RSA_counterSign", "1.2.840.113549.1.9.6"},
    {"RSA_challengePwd", "1.2.840.113549.1.9.7"},
    {"RSA_unstructAddr", "1.2.840.113549.1.9.8"},
    {"RSA_extCertAttrs", "1.2.840.113549.1.9.9"},
    {"RSA_certExtensions", "1.2.840.113549.1.9.14"},
    {"RSA_SMIMECapabilities", "1.2.840.113549.1.9.15"},
    {"RSA_preferSignedData", "1.2.840.113549.1.9.15.1"},
    {"TIMESTAMP_TOKEN", "1.2.840.113549.1.9.16.1.4"},
    {"RSA_SMIMEalg", "1.2.840.113549.1.9.16.3"},
    {"RSA_SMIMEalgESDH", "1.2.840.113549.1.9.16.3.5"},
    {"RSA_SMIMEalgCMS3DESwrap", "1.2.840.113549.1.9.16.3.6"},
    {"RSA_SMIMEalgCMSRC2wrap", "1.2.840.113549.1.9.16.3.7"},
    {"PKCS_9_friendlyName", "1.2.840.113549.1.9.20"},
    {"PKCS_9_localKeyId", "1.2.840.113549.1.9.21"},
    {"PKCS_12_pbeWithSHA1And128BitRC4", "1.2.840.113549.1.12.1.1"},
    {"PKCS_12_pbeWithSHA1And40BitRC4", "1.2.840.113549.1.12.1.2"},
    {"PKCS_12_pbeWithSHA1And3KeyDES", "1.2.840.113549.1.12.1.3"},
    {"PKCS_12_pbeWithSHA1And2KeyDES", "1.2.840.113549.1.12.1.4"},
    {"PKCS_12_pbeWithSHA1And128BitRC2", "1.2.840.113549.1.12.1.5"},
    {"PKCS_12_pbeWithSHA1And40BitRC2", "1.2.840.113549.1.12.1.6"},
    {"PKCS_12_keyBag", "1.2.840.113549.1.12.10.1.1"},
    {"PKCS_12_pkcs8ShroudedKeyBag", "1.2.840.113549.1.12.10.1.2"},
    {"PKCS_12_certBag", "1.2.840.113549.1.12.10.1.3"},
    {"RSA_MD2", "1.2.840.113549.2.2"},
    {"RSA_MD4", "1.2.840.113549.2.4"},
    {"RSA_MD5", "1.2.840.113549.2.5"},
    {"RSA_HMACSHA1", "1.2.840.113549.2.7"},
    {"RSA_RC2CBC", "1.2.840.113549.3.2"},
    {"RSA_RC4", "1.2.840.113549.3.4"},
    {"RSA_DES_EDE3_CBC", "1.2.840.113549.3.7"},
    {"RSA_RC5_CBCPad", "1.2.840.113549.3.9"},
    {"ANSI_X942", "1.2.840.10046"},
    {"ANSI_X942_DH", "1.2.840.10046.2.1"},
    {"X957", "1.2.840.10040"},
    {"X957_DSA", "1.2.840.10040.4.1"},
    {"X957_SHA1DSA", "1.2.840.10040.4.3"},
    {"ECC_PUBLIC_KEY", "1.2.840.10045.2.1"},
    {"ECC_CURVE_P192", "1.2.840.10045.3.1.1"},
    {"ECC_CURVE_P224", "1.3.132.0.33"},
    {"ECC_CURVE_P256", "1.2.840.10045.3.1.7"},
    {"ECC_CURVE_P384", "1.3.132.0.34"},
    {"ECC_CURVE_P521", "1.3.132.0.35"},
    {"ECC_CURVE_SECP192K1", "1.3.132.0.31"},
    {"ECC_CURVE_SECP224K1", "1.3.132.0.32"},
    {"ECC_CURVE_SECP256K1", "1.3.132.0.10"},
    {"ECDSA_SHA1", "1.2.840.10045.4.1"},
    {"ECDSA_SPECIFIED", "1.2.840.10045.4.3"},
    {"ECDSA_SHA256", "1.2.840.10045.4.3.2"},
    {"ECDSA_SHA384", "1.2.840.10045.4.3.3"},
    {"ECDSA_SHA512", "1.2.840.10045.4.3.4"},
    {"NIST_AES128_ECB", "2.16.840.1.101.3.4.1.1"},
    {"NIST_AES128_CBC", "2.16.840.1.101.3.4.1.2"},
    {"NIST_AES192_ECB", "2.16.840.1.101.3.4.1.21"},
    {"NIST_AES192_CBC", "2.16.840.1.101.3.4.1.22"},
    {"NIST_AES256_ECB", "2.16.840.1.101.3.4.1.41"},
    {"NIST_AES256_CBC", "2.16.840.1.101.3.4.1.42"},
    {"NIST_AES128_WRAP", "2.16.840.1.101.3.4.1.5"},
    {"NIST_AES192_WRAP", "2.16.840.1.101.3.4.1.25"},
    {"NIST_AES256_WRAP", "2.16.840.1.101.3.4.1.45"},
    {"DS", "2.5"},
    {"DSALG", "2.5.8"},
    {"DSALG_CRPT", "2.5.8.1"},
    {"DSALG_HASH", "2.5.8.2"},
    {"DSALG_SIGN", "2.5.8.3"},
    {"DSALG_RSA", "2.5.8.1.1"},
    {"OIW", "1.3.14"},
    {"OIWSEC", "1.3.14.3.2"},
    {"OIWSEC_md4RSA", "1.3.14.3.2.2"},
    {"OIWSEC_md5RSA", "1.3.14.3.2.3"},
    {"OIWSEC_md4RSA2", "1.3.14.3.2.4"},
    {"OIWSEC_desECB", "1.3.14.3.2.6"},
    {"OIWSEC_desCBC", "1.3.14.3.2.7"},
    {"OIWSEC_desOFB", "1.3.14.3.2.8"},
    {"OIWSEC_desCFB", "1.3.14.3.2.9"},
    {"OIWSEC_desMAC", "1.3.14.3.2.10"},
    {"OIWSEC_rsaSign", "1.3.14.3.2.11"},
    {"OIWSEC_dsa", "1.3.14.3.2.12"},
    {"OIWSEC_shaDSA", "1.3.14.3.2.13"},
    {"OIWSEC_mdc2RSA", "1.3.14.3.2.14"},
    {"OIWSEC_shaRSA", "1.3.14.3.2.15"},
    {"OIWSEC_dhCommMod", "1.3.14.3.2.16"},
    {"OIWSEC_desEDE", "1.3.14.3.2.17"},
    {"OIWSEC_sha", "1.3.14.3.2.18"},
    {"OIWSEC_mdc2", "1.3.14.3.2.19"},
    {"OIWSEC_dsaComm", "1.3.14.3.2.20"},
    {"OIWSEC_dsaCommSHA", "1.3.14.3.2.21"},
    {"OIWSEC_rsaXchg", "1.3.14.3.2.22"},
    {"OIWSEC_keyHashSeal", "1.3.14.3.2.23"},
    {"OIWSEC_md2RSASign", "1.3.14.3.2.24"},
    {"OIWSEC_md5RSASign", "1.3.14.3.2.25"},
    {"OIWSEC_sha1", "1.3.14.3.2.26"},
    {"OIWSEC_dsaSHA1", "1.3.14.3.2.27"},
    {"OIWSEC_dsaCommSHA1", "1.3.14.3.2.28"},
    {"OIWSEC_sha1RSASign", "1.3.14.3.2.29"},
    {"OIWDIR", "1.3.14.7.2"},
    {"OIWDIR_CRPT", "1.3.14.7.2.1"},
    {"OIWDIR_HASH", "1.3.14.7.2.2"},
    {"OIWDIR_SIGN", "1.3.14.7.2.3"},
    {"OIWDIR_md2", "1.3.14.7.2.2.1"},
    {"OIWDIR_md2RSA", "1.3.14.7.2.3.1"},
    {"INFOSEC", "2.16.840.1.101.2.1"},
    {"INFOSEC_sdnsSignature", "2.16.840.1.101.2.1.1.1"},
    {"INFOSEC_mosaicSignature", "2.16.840.1.101.2.1.1.2"},
    {"INFOSEC_sdnsConfidentiality", "2.16.840.1.101.2.1.1.3"},
    {"INFOSEC_mosaicConfidentiality", "2.16.840.1.101.2.1.1.4"},
    {"INFOSEC_sdnsIntegrity", "2.16.840.1.101.2.1.1.5"},
    {"INFOSEC_mosaicIntegrity", "2.16.840.1.101.2.1.1.6"},
    {"INFOSEC_sdnsKeyManagement", "2.16.840.1.101.2.1.1.9"},
    {"INFOSEC_mosaicKeyManagement", "2.16.840.1.101.2.1.1.10"},
    {"NIST_sha256", "2.16.840.1.101.3.4.2.1"},
    {"NIST_sha384", "2.16.840.1.101.3.4.2.2"},
    {"NIST_sha512", "2.16.840.1.101.3.4.2.3"},
    {"SM2", "1.2.156.10197.1.301"},
    {"SM3", "1.2.156.10197.1.401"},
    {"SM2_SM3", "1.2.156.10197.1.501"},
    {"RSA_SM2", "1.2.156.10197.1.504"},
    {"", ""},
};

} // namespace

// Writes the table as source text in fixed columns: the name at 0, the dotted OID at 48 and the
// encoded bytes as a quoted string at 96. An existing file is overwritten, and a failure midway
// leaves the lines written so far.
KO_API u32 KoBuildAlgOidList(const char *path)
{
    if (!path)
        return KO_FAIL(KO_R_INVALID_ARG);
    FILE *f = fopen(path, "w");
    if (!f)
        return KO_FAIL(KO_R_OPEN_FAILED);
    u32 rv = KO_R_OK;
    // The loop has no row count and stops at the first row whose name begins with a NUL, so the
    // table must keep such a row at its end.
    for (const AlgOidRow *row = g_pblkAlgOid; row->name[0]; ++row) {
        u8 tlv[KO_DER_OID_TLV_MAX];
        u32 tlvLen = sizeof tlv;
        rv = KoDerOidStr2Hex(row->oid, tlv, &tlvLen);
        if (rv != KO_R_OK)
            break;
        char line[256];
        memset(line, ' ', sizeof line);
        int n = snprintf(line, 48, "{\"%s\",", row->name);
        // snprintf ends its text with a NUL inside the padded line. It is turned back into a space
        // so that the file holds no NUL: {"RSA", is 7 characters long, so line[7] is restored.
        if (n > 0 && n < 48)
            line[n] = ' ';
        n = snprintf(line + 48, 48, "\"%s\",", row->oid);
        if (n > 0 && n < 48)
            line[48 + n] = ' ';
        line[96] = '"';
        char code[4 * KO_DER_OID_TLV_MAX + 1];
        const u32 codeLen = KoHex2Code(tlv, tlvLen, code);
        u32 end = 97;
        // The 3 covers the closing characters added after the code. With 97 bytes already used,
        // the encoded text may take up to 156 of the 256.
        if (end + codeLen + 3 > sizeof line) {
            rv = KO_FAIL(KO_R_BAD_DATA);
            break;
        }
        memcpy(line + end, code, codeLen);
        end += codeLen;
        memcpy(line + end, "\"},", 3);
        end += 3;
        // The line isn't NUL-terminated, so it is written by its counted length. The line end is
        // always CR LF.
        if (fwrite(line, 1, end, f) != end || fwrite("\r\n", 1, 2, f) != 2) {
            rv = KO_FAIL(KO_R_SHORT_WRITE);
            break;
        }
    }
    // Buffered data may reach the disk only in fclose, so its failure counts as a short write. An
    // earlier error is kept, and the file is closed on that path as well.
    if (fclose(f) != 0 && rv == KO_R_OK)
        rv = KO_FAIL(KO_R_SHORT_WRITE);
    return rv;
}
