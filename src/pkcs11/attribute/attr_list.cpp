/* Attribute lists: records, templates, copies, merges and comparisons. */
#include "attribute/attr_list.h"

#include <stdlib.h>
#include <string.h>

#include "global/p11_global.h"
#include "ko/runtime.h"

namespace {

// Returns 0 for a match, as memcmp does, so that P11ListFind can look a record up by a pointer to
// its type.
int CmpType(const void *key, const void *item)
{
    const u64 type = *static_cast<const u64 *>(key);
    return static_cast<const AttrRecord *>(item)->type == type ? 0 : 1;
}

void FreeRecord(void *item)
{
    // The bytes are wiped before the block goes back to the heap. The cast to u32 loses nothing
    // for records from AttrRecordNew, which refuses longer values.
    auto *rec = static_cast<AttrRecord *>(item);
    if (rec && rec->valueLen) // values may be key components
        KoMemSafeClear(rec->pValue, static_cast<u32>(rec->valueLen));
    free(rec);
}

AttrRecord *RecordOf(const P11ListNode *node) { return static_cast<AttrRecord *>(node->item); }

// Lengths are compared first, which keeps memcmp inside the record's value. Two empty values are
// equal without a memcmp, since an empty record has a null pValue.
bool SameValue(const AttrRecord *a, const void *value, u64 length)
{
    return a->valueLen == length && (length == 0 || memcmp(a->pValue, value, length) == 0);
}

struct Range {
    u64 lo, hi;
};
// Both ends of a range belong to it: 0x10C is accepted and 0x10D is not, as the next range starts
// at 0x110.
constexpr Range kKnownTypes[] = {
    {0x0, 0x3},     {0x10, 0x12},   {0x80, 0x82},       {0x100, 0x10C},
    {0x110, 0x111}, {0x120, 0x128}, {0x130, 0x132},     {0x160, 0x165},
    {0x170, 0x170}, {0x180, 0x181}, {0x10001, 0x10005},
};

// A type listed here must arrive in a template with exactly sizeof(CK_ULONG) bytes;
// AttrListAddTemplate turns other sizes away.
constexpr u64 kUlongTypes[] = {
    CKA_CLASS,           CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,
    CKA_MODULUS_BITS,    CKA_PRIME_BITS,       CKA_SUB_PRIME_BITS,
    CKA_VALUE_BITS,      CKA_VALUE_LEN,        CKA_KEY_GEN_MECHANISM,
    CKA_HW_FEATURE_TYPE, CKA_SM2_BITS,
};

} // namespace

AttrList *AttrListNew(void) { return static_cast<AttrList *>(calloc(1, sizeof(AttrList))); }

AttrRecord *AttrRecordNew(u64 type, const void *value, u64 length)
{
    // The limit keeps the length within the u32 that FreeRecord wipes with, and keeps the size sum
    // below from wrapping.
    if (length > 0xFFFFFFFFu)
        return nullptr;
    auto *rec = static_cast<AttrRecord *>(calloc(1, sizeof(AttrRecord) + length));
    if (!rec)
        return nullptr;
    rec->type = type;
    rec->valueLen = length;
    // With a length but no value the bytes stay zero from calloc, so a caller can reserve space
    // and fill it later.
    if (length) {
        rec->pValue = rec + 1;
        if (value)
            memcpy(rec->pValue, value, length);
    }
    return rec;
}

// The record handed out still belongs to the list and is gone once its type is set again or
// dropped. The output stays untouched when nothing is found; a null output just asks whether the
// type is present.
bool AttrListFind(const AttrList *list, u64 type, AttrRecord **record)
{
    if (!list)
        return false;
    P11ListNode *node = P11ListFind(list->head, &type, CmpType);
    if (!node)
        return false;
    if (record)
        *record = RecordOf(node);
    return true;
}

CK_RV AttrListSet(AttrList *list, AttrRecord *record)
{
    if (!list || !record) {
        // The record is freed here too, so a caller must not free or use it after a failed call.
        FreeRecord(record);
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    // The old record goes before the new one is inserted. If the insert then fails, the list holds
    // no record of this type.
    if (P11ListNode *old = P11ListFind(list->head, &record->type, CmpType))
        list->head = P11ListRemove(old, FreeRecord);
    P11ListNode *head = P11ListInsert(list->head, record, nullptr);
    if (!head) {
        FreeRecord(record);
        return CKR_HOST_MEMORY;
    }
    list->head = head;
    return CKR_OK;
}

CK_RV AttrListSetValue(AttrList *list, u64 type, const void *value, u64 length)
{
    // The value is copied before the old record is removed, so it may point into the very record
    // being replaced.
    AttrRecord *rec = AttrRecordNew(type, value, length);
    if (!rec)
        return CKR_HOST_MEMORY;
    return AttrListSet(list, rec);
}

CK_RV AttrListSetUlong(AttrList *list, u64 type, CK_ULONG value)
{
    return AttrListSetValue(list, type, &value, sizeof value);
}

CK_RV AttrListSetBool(AttrList *list, u64 type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return AttrListSetValue(list, type, &b, sizeof b);
}

bool AttrListGetUlong(const AttrList *list, u64 type, CK_ULONG *value)
{
    AttrRecord *rec = nullptr;
    if (!AttrListFind(list, type, &rec) || rec->valueLen != sizeof(CK_ULONG))
        return false;
    memcpy(value, rec->pValue, sizeof *value);
    return true;
}

bool AttrTypeIsKnown(u64 type)
{
    // Types from 0x80000000 up are the vendor-defined range of PKCS #11 and pass without a table
    // entry.
    if (type > 0x7FFFFFFFu)
        return true;
    for (const Range &r : kKnownTypes) {
        if (type >= r.lo && type <= r.hi)
            return true;
    }
    return false;
}

bool AttrTypeIsUlong(u64 type)
{
    for (u64 t : kUlongTypes) {
        if (t == type)
            return true;
    }
    return false;
}

CK_RV AttrListAddTemplate(AttrList *list, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    if (!list || (!tmpl && count)) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    // A type given twice ends up with its last value, because AttrListSet replaces the earlier
    // record.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        if (!AttrTypeIsKnown(a.type)) {
            P11_ERROR_NUMBER(183);
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // Nothing is read that the caller did not give: a length without a
        // value, or a number of another size, is no value.
        if ((a.ulValueLen && !a.pValue) ||
            (AttrTypeIsUlong(a.type) && a.ulValueLen != sizeof(CK_ULONG)))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        AttrRecord *rec = AttrRecordNew(a.type, a.pValue, a.ulValueLen);
        if (!rec) {
            P11_ERROR_NUMBER(0);
            return CKR_HOST_MEMORY;
        }
        // No free on failure: AttrListSet has already disposed of the record.
        const CK_RV rv = AttrListSet(list, rec);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV AttrListCopy(AttrList *destination, const AttrList *source)
{
    if (!destination || !source) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    // Records go in at the head, so a source in the order A, B arrives as B, A. Types the
    // destination already has are replaced; after a failure the records copied so far remain.
    for (const P11ListNode *n = source->head; n; n = n->next) {
        const AttrRecord *r = RecordOf(n);
        const CK_RV rv = AttrListSetValue(destination, r->type, r->pValue, r->valueLen);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV AttrListMerge(AttrList *destination, AttrList **source)
{
    if (!destination || !source || !*source) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    AttrList *from = *source;
    CK_RV rv = CKR_OK;
    // Source and destination must be different lists, because the source holder is freed at the
    // end. A failure stops the loop; the records not yet moved are freed with the holder, so the
    // source is used up either way.
    while (from->head && rv == CKR_OK) {
        P11ListNode *node = from->head;
        AttrRecord *rec = RecordOf(node);
        from->head = P11ListRemove(node, nullptr); // the record moves on
        rv = AttrListSet(destination, rec);
    }
    if (rv != CKR_OK)
        P11_ERROR_NUMBER(178);
    AttrListFree(from);
    *source = nullptr;
    return rv;
}

void AttrListFree(AttrList *list)
{
    if (!list)
        return;
    P11ListFreeAll(list->head, FreeRecord);
    free(list);
}

void AttrListDropUnchanged(const AttrList *object, AttrList *tmpl)
{
    if (!object || !tmpl)
        return;
    P11ListNode *n = tmpl->head;
    while (n) {
        // The successor is read first, because the removal below takes the node out of the list.
        P11ListNode *next = n->next;
        const AttrRecord *t = RecordOf(n);
        AttrRecord *o = nullptr;
        if (AttrListFind(object, t->type, &o) && SameValue(o, t->pValue, t->valueLen))
            tmpl->head = P11ListRemove(n, FreeRecord);
        n = next;
    }
}

bool AttrListMatch(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const AttrList *list)
{
    // An empty template matches even a null list, so this test comes before the pointer checks.
    if (count == 0)
        return true;
    if (!tmpl || !list)
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        AttrRecord *r = nullptr;
        if (!AttrListFind(list, tmpl[i].type, &r))
            return false;
        // SameValue would otherwise pass the null pointer to memcmp when the lengths agree.
        if (tmpl[i].ulValueLen && !tmpl[i].pValue)
            return false;
        if (!SameValue(r, tmpl[i].pValue, tmpl[i].ulValueLen))
            return false;
    }
    return true;
}

u64 AttrListSize(const AttrList *list)
{
    u64 size = 0;
    if (list) {
        // A list with one CK_BBOOL and one CK_ULONG counts (1 + 24) + (8 + 24) = 57 bytes.
        for (const P11ListNode *n = list->head; n; n = n->next)
            size += RecordOf(n)->valueLen + sizeof(AttrRecord);
    }
    return size;
}

bool AttrListGetClass(const AttrList *list, CK_ULONG *objectClass, CK_ULONG *subtype)
{
    CK_ULONG cls = P11_CLASS_NONE, sub = P11_CLASS_NONE;
    bool found = false;
    if (list) {
        // The later of the two subtype attributes in list order wins.
        for (const P11ListNode *n = list->head; n; n = n->next) {
            const AttrRecord *r = RecordOf(n);
            // A record of another size is passed over as if absent, so a CKA_CLASS of 4 bytes
            // leaves the result false.
            if (r->valueLen != sizeof(CK_ULONG))
                continue;
            if (r->type == CKA_CLASS) {
                memcpy(&cls, r->pValue, sizeof cls);
                found = true;
            } else if (r->type == CKA_CERTIFICATE_TYPE || r->type == CKA_KEY_TYPE) {
                memcpy(&sub, r->pValue, sizeof sub);
            }
        }
    }
    // Outputs are written even when the result is false, holding P11_CLASS_NONE for what was not
    // found. Either may be null.
    if (objectClass)
        *objectClass = cls;
    if (subtype)
        *subtype = sub;
    return found;
}

CK_RV AttrTemplateGetClass(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ULONG *objectClass,
                           CK_ULONG *subtype)
{
    CK_ULONG cls = P11_CLASS_NONE, sub = P11_CLASS_NONE;
    bool haveClass = false, haveSub = false;
    for (CK_ULONG i = 0; tmpl && i < count; ++i) {
        const CK_ATTRIBUTE &a = tmpl[i];
        // An entry without a value or of another size counts as not given. Among repeated usable
        // entries the last one wins, as in AttrListAddTemplate.
        if (!a.pValue || a.ulValueLen != sizeof(CK_ULONG))
            continue;
        if (a.type == CKA_CLASS) {
            memcpy(&cls, a.pValue, sizeof cls);
            haveClass = true;
        } else if (a.type == CKA_CERTIFICATE_TYPE || a.type == CKA_KEY_TYPE) {
            memcpy(&sub, a.pValue, sizeof sub);
            haveSub = true;
        }
    }
    *objectClass = cls;
    *subtype = sub;
    // Both outputs are already set here, also on the failing path, so neither pointer may be null.
    // A key class without CKA_KEY_TYPE falls through to CKR_TEMPLATE_INCOMPLETE.
    if (haveClass && haveSub)
        return CKR_OK;
    if (haveClass && cls == CKO_CERTIFICATE) {
        *subtype = CKC_X_509;
        return CKR_OK;
    }
    // Data objects need no subtype, so it stays P11_CLASS_NONE unless the template carried one.
    if (haveClass && cls == CKO_DATA)
        return CKR_OK;
    P11_ERROR_NUMBER(48);
    return CKR_TEMPLATE_INCOMPLETE;
}

bool ObjGetBoolAttr(const AttrList *list, u64 type, bool fallback)
{
    AttrRecord *rec = nullptr;
    // An empty value has no first byte to read and counts as missing.
    if (!AttrListFind(list, type, &rec) || rec->valueLen == 0)
        return fallback;
    return static_cast<const u8 *>(rec->pValue)[0] != 0;
}

// A missing CKA_PRIVATE reads as false, and so does a null list, since AttrListFind finds nothing
// in it.
bool ObjIsPrivate(const AttrList *list) { return ObjGetBoolAttr(list, CKA_PRIVATE, false); }

bool ObjIsToken(const AttrList *list) { return ObjGetBoolAttr(list, CKA_TOKEN, false); }

// Unlike the two above, a missing attribute means true here: an object is modifiable unless it
// says otherwise.
bool ObjIsModifiable(const AttrList *list) { return ObjGetBoolAttr(list, CKA_MODIFIABLE, true); }

void ObjFree(AttrList *list) { AttrListFree(list); }
