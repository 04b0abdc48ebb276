/* The in-memory form of an object: a list of attribute records, one per
 * type, reached through a small holder the object refers to; the rules that
 * build a list from a caller's template, check and merge it; and its stored
 * form (the attribute blob). */
#pragma once

#include "ko/p11_vendor.h"
#include "misc/p11_list.h"

/* One heap block: the head, then the value bytes the pointer points at
 * (null when the length is 0). CK_ULONG values hold 8 bytes, CK_BBOOL 1. */
struct AttrRecord {
    u64 type;
    void *pValue;
    u64 valueLen;
};
static_assert(sizeof(AttrRecord) == 24, "attribute record head");

struct AttrList {
    P11ListNode *head;
};

/* Why a list is built or changed; the class rules admit attributes by it. */
#define P11_MODE_COPY 0x1u
#define P11_MODE_CREATE 0x2u
#define P11_MODE_GENERATE 0x4u
#define P11_MODE_MODIFY 0x8u
#define P11_MODE_DERIVE 0x10u
#define P11_MODE_UNWRAP 0x20u

/* No class or subtype found. */
#define P11_CLASS_NONE 0xFFFFFFFFUL

/* A new empty list; null when out of memory. */
AttrList *AttrListNew(void);
/* A new record holding a copy of the value; null when out of memory. */
AttrRecord *AttrRecordNew(u64 type, const void *value, u64 length);
bool AttrListFind(const AttrList *list, u64 type, AttrRecord **record);
/* Replaces the first record of the same type and puts the record at the
 * head; the list owns it from then on (also when the call fails). */
CK_RV AttrListSet(AttrList *list, AttrRecord *record);
/* A copy of the value set as above. */
CK_RV AttrListSetValue(AttrList *list, u64 type, const void *value, u64 length);
CK_RV AttrListSetUlong(AttrList *list, u64 type, CK_ULONG value);
CK_RV AttrListSetBool(AttrList *list, u64 type, bool value);
/* A CK_ULONG attribute (8 value bytes); false when absent or of another
 * length. */
bool AttrListGetUlong(const AttrList *list, u64 type, CK_ULONG *value);
/* Each template attribute as a record (CKR_ATTRIBUTE_TYPE_INVALID for a type
 * a template may not carry, CKR_ATTRIBUTE_VALUE_INVALID for a value the
 * length claims but no pointer holds, or a CK_ULONG of another size).
 * Records added before a failure stay. */
CK_RV AttrListAddTemplate(AttrList *list, const CK_ATTRIBUTE *tmpl, CK_ULONG count);
/* Deep copy of every record into the destination. */
CK_RV AttrListCopy(AttrList *destination, const AttrList *source);
/* Every record of the source set into the destination; the emptied source
 * is freed and the caller's pointer cleared. */
CK_RV AttrListMerge(AttrList *destination, AttrList **source);
/* Frees every record, node and the holder; a null list is accepted. */
void AttrListFree(AttrList *list);
/* Drops from the template list every record equal (type, length, bytes) to
 * one of the object's. */
void AttrListDropUnchanged(const AttrList *object, AttrList *tmpl);
/* Every template attribute present with equal length and bytes (count 0
 * matches all). */
bool AttrListMatch(const CK_ATTRIBUTE *tmpl, CK_ULONG count, const AttrList *list);
/* The object size: value length + 24 per record. */
u64 AttrListSize(const AttrList *list);
/* CKA_CLASS and the certificate or key type; false without CKA_CLASS. */
bool AttrListGetClass(const AttrList *list, CK_ULONG *objectClass, CK_ULONG *subtype);
/* Class and subtype of a caller's template (a certificate without a type is
 * X.509); CKR_TEMPLATE_INCOMPLETE without them. */
CK_RV AttrTemplateGetClass(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ULONG *objectClass,
                           CK_ULONG *subtype);
/* The types a template may carry. */
bool AttrTypeIsKnown(u64 type);
/* The types stored as 4-byte words (8 bytes in memory). */
bool AttrTypeIsUlong(u64 type);

/* The class rules, chosen by class and subtype. */
CK_RV AttrListSetDefaults(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode);
/* Every record of the (template) list against the rule of the class; the
 * rules may strip leading zero bytes of numbers in place. */
CK_RV AttrListCheckAll(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode);
CK_RV AttrListCheckRequired(AttrList *list, CK_ULONG objectClass, CK_ULONG subtype, u32 mode);
/* The attributes every class shares. */
CK_RV AttrCheckCommon(AttrList *list, AttrRecord *record, u32 mode);
CK_RV AttrCheckClassGiven(const AttrList *list, u32 mode);
/* Whether C_GetAttributeValue may give the value out. */
bool AttrIsReadable(const AttrList *list, u64 type);

/* A new object's list: defaults of the class with the checked template over
 * them. */
CK_RV ObjBuildFromTemplate(const CK_ATTRIBUTE *tmpl, CK_ULONG count, u32 mode, CK_ULONG objectClass,
                           CK_ULONG subtype, AttrList **out);

/* The stored form: u32 type, u32 length, value, back to back, CK_ULONG
 * values as 4 bytes. The caller frees the blob with free(). */
CK_RV ObjSerializeAttributes(u8 **blob, u64 *length, const AttrList *list);
/* A blob back into a new list (the last record of a type wins);
 * CKR_ATTRIBUTE_VALUE_INVALID for a record that runs past the end, a
 * CK_ULONG that is not 4 bytes, or bytes left over. */
CK_RV ObjParseAttributes(AttrList **list, const u8 *blob, u64 length);

/* A boolean attribute's first value byte; missing reads as the fallback. */
bool ObjGetBoolAttr(const AttrList *list, u64 type, bool fallback);
bool ObjIsPrivate(const AttrList *list);
bool ObjIsToken(const AttrList *list);
bool ObjIsModifiable(const AttrList *list);
/* Frees an object's attribute list. */
void ObjFree(AttrList *list);
