/* The template rules every class shares, the dispatch to the class rules,
 * what C_GetAttributeValue may give out, and the build of a new object's
 * list from a caller's template. */
#include <string.h>

#include "attribute/attr_list.h"
#include "global/p11_global.h"
#include "object/obj_rules.h"

namespace {

/* Classes that get the common defaults and fail every check. */
bool IsRefusedClass(CK_ULONG objectClass)
{
    // PKCS#11 defines these classes, but no set of class rules covers them here. RulesOf pairs
    // them with NoDefaults and RefuseAll.
    return objectClass == CKO_HW_FEATURE || objectClass == CKO_DOMAIN_PARAMETERS ||
           objectClass == CKO_VENDOR_DEFINED;
}

// AttrListCheckAll calls this once per record, so a template fails on its first record, whatever
// its type.
CK_RV RefuseAll(AttrList *, AttrRecord *, CK_ULONG, u32)
{
    P11_ERROR_NUMBER(9);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV NoDefaults(AttrList *, CK_ULONG, u32) { return CKR_OK; }

// The class tables are asked first and fill in the rules themselves. On false the rules are not to
// be used, so a caller has to return before it touches them.
bool RulesOf(CK_ULONG objectClass, CK_ULONG subtype, ObjClassRules *rules)
{
    if (ObjDataCertRules(objectClass, subtype, rules) || ObjKeyRules(objectClass, subtype, rules))
        return true;
    if (IsRefusedClass(objectClass)) {
        *rules = {NoDefaults, RefuseAll, nullptr};
        return true;
    }
    P11_ERROR_NUMBER(9);
    return false;
}

// AttrListSetDefaults passes the number of rows by hand, so a row added or removed here needs that
// 4 changed too.
constexpr ObjDefault kCommonDefaults[] = {
    {CKA_TOKEN, ObjDefault::kFalse, 0},
    {CKA_PRIVATE, ObjDefault::kFalse, 0},
    {CKA_MODIFIABLE, ObjDefault::kTrue, 0},
    {CKA_LABEL, ObjDefault::kEmpty, 0},
};

} // namespace

// Stops at the first row that cannot be set and leaves the earlier rows in the list. Whatever code
// the setter gave, the caller sees CKR_HOST_MEMORY.
CK_RV ObjSetDefaults(AttrList *list, const ObjDefault *rows, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        const ObjDefault &d = rows[i];
        CK_RV rv;
        switch (d.kind) {
        case ObjDefault::kFalse:
        case ObjDefault::kTrue:
            rv = AttrListSetBool(list, d.type, d.kind == ObjDefault::kTrue);
            break;
        case ObjDefault::kUlong:
            rv = AttrListSetUlong(list, d.type, d.value);
            break;
        // Any other kind, kEmpty included, is set with a null value of length 0.
        default:
            rv = AttrListSetValue(list, d.type, nullptr, 0);
            break;
        }
        if (rv != CKR_OK) {
            P11_ERROR_NUMBER(1);
            return CKR_HOST_MEMORY;
        }
    }
    return CKR_OK;
}

// Tests presence only; the value of a found record is not looked at here.
CK_RV ObjRequire(const AttrList *list, const u64 *types, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if (!AttrListFind(list, types[i], nullptr)) {
            P11_ERROR_NUMBER(48);
            return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    return CKR_OK;
}

// Works in place, without a new allocation. The bytes 00 00 01 02 with length 4 become 01 02 with
// length 2, and a value of zeros alone ends with length 0.
void ObjStripLeadingZeros(AttrRecord *record)
{
    u8 *v = static_cast<u8 *>(record->pValue);
    u64 skip = 0;
    while (skip < record->valueLen && v[skip] == 0)
        ++skip;
    if (skip == 0)
        return;
    record->valueLen -= skip;
    // Source and target overlap whenever more bytes remain than were skipped, so this has to be
    // memmove.
    if (record->valueLen)
        memmove(v, v + skip, record->valueLen);
    // Zeroes the tail that the shorter length no longer covers, so no second copy of the last
    // value bytes stays there.
    memset(v + record->valueLen, 0, skip);
}

CK_RV AttrCheckCommon(AttrList *, AttrRecord *record, u32 mode)
{
    if (!record) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    switch (record->type) {
    case CKA_CLASS:
        // The class can be named only while an object comes into being from a template. Copying is
        // not in this mask, so a copy cannot change the class.
        if (mode & (P11_MODE_CREATE | P11_MODE_GENERATE | P11_MODE_DERIVE | P11_MODE_UNWRAP))
            return CKR_OK;
        P11_ERROR_NUMBER(7);
        return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
        // Unlike the class, these three may also be given for a copy.
        if (mode & (P11_MODE_COPY | P11_MODE_CREATE | P11_MODE_GENERATE | P11_MODE_DERIVE |
                    P11_MODE_UNWRAP))
            return CKR_OK;
        P11_ERROR_NUMBER(7);
        return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LABEL:
    case CKA_VALUE:
        return CKR_OK;
    default:
        // Types from 0x80000000 up are the range PKCS#11 leaves to vendors; they pass without a
        // look at their value.
        if (record->type > 0x7FFFFFFFu)
            return CKR_OK;
        P11_ERROR_NUMBER(49);
        return CKR_TEMPLATE_INCONSISTENT;
    }
}

CK_RV AttrCheckClassGiven(const AttrList *list, u32 mode)
{
    // The mode is compared as a whole here, not tested as a mask as in AttrCheckCommon.
    if (mode == P11_MODE_CREATE && !AttrListFind(list, CKA_CLASS, nullptr))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// The common rows go in before those of the class. If the class is unknown, the list already holds
// the common rows when the error comes back, so the caller should discard it.
CK_RV AttrListSetDefaults(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode)
{
    if (!list) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    if (ObjSetDefaults(list, kCommonDefaults, 4) != CKR_OK) {
        P11_ERROR_NUMBER(172);
        return CKR_HOST_MEMORY;
    }
    ObjClassRules rules;
    if (!RulesOf(objectClass, subtype, &rules))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return rules.defaults(list, subtype, mode);
}

CK_RV AttrListCheckAll(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode)
{
    if (!list) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    ObjClassRules rules;
    if (!RulesOf(objectClass, subtype, &rules)) {
        P11_ERROR_NUMBER(140);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // A rule may put a record at the head; the walk goes on behind it.
    for (P11ListNode *n = list->head; n; n = n->next) {
        // The next pointer is read after the rule returns, so a rule must leave the node of its
        // record in the list.
        const CK_RV rv = rules.check(list, static_cast<AttrRecord *>(n->item), subtype, mode);
        if (rv != CKR_OK) {
            P11_ERROR_NUMBER(140);
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV AttrListCheckRequired(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode)
{
    if (!list) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    ObjClassRules rules;
    if (!RulesOf(objectClass, subtype, &rules))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A class without a required function, such as the refused ones, demands nothing.
    return rules.required ? rules.required(list, subtype, mode) : CKR_OK;
}

bool AttrIsReadable(const AttrList *list, u64 type)
{
    CK_ULONG objectClass = 0, keyType = 0;
    AttrListGetClass(list, &objectClass, &keyType);
    // Only private and secret keys can hold something back; public keys, certificates and data
    // objects are readable throughout.
    if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_SECRET_KEY)
        return true;
    // A key that does not say it is not sensitive is taken as sensitive:
    // its secret components stay in, the rest of it is readable.
    if (!ObjGetBoolAttr(list, CKA_SENSITIVE, true))
        return true;
    return keySensitiveReadable(type, objectClass, keyType);
}

// Each step runs only while rv is CKR_OK, so the first error falls through to the clean-up at the
// end. The caller owns the list in out on success and gets null on failure.
CK_RV ObjBuildFromTemplate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, u32 mode, CK_ULONG objectClass,
                           CK_ULONG subtype, AttrList **out)
{
    *out = nullptr;
    AttrList *defaults = AttrListNew(), *given = AttrListNew();
    CK_RV rv = defaults && given ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK && (rv = AttrListSetDefaults(defaults, objectClass, subtype, mode)) != CKR_OK)
        P11_ERROR_NUMBER(172);
    if (rv == CKR_OK)
        rv = AttrListAddTemplate(given, tmpl, count);
    if (rv == CKR_OK && mode != P11_MODE_UNWRAP &&
        (rv = AttrListCheckAll(given, objectClass, subtype, mode)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    // The required attributes are looked for in the caller's list before the merge, because
    // afterwards a default could stand in for one the caller left out.
    if (rv == CKR_OK && (rv = AttrListCheckRequired(given, objectClass, subtype, mode)) != CKR_OK)
        P11_ERROR_NUMBER(166);
    if (rv == CKR_OK && (rv = AttrListMerge(defaults, &given)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    // Runs on success and on failure alike. The merge got the address of this pointer, so what is
    // freed is whatever the merge left in it.
    AttrListFree(given);
    if (rv != CKR_OK) {
        AttrListFree(defaults);
        return rv;
    }
    *out = defaults;
    return CKR_OK;
}
