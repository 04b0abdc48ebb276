/* The class rules of data objects, certificates and keys, as the attribute
 * layer dispatches to them: defaults, the check of one attribute for an
 * operation, the attributes a list must have, and what a sensitive key
 * withholds. */
#pragma once

#include "attribute/attr_list.h"

/* The rule set of one class and subtype. */
struct ObjClassRules {
    CK_RV (*defaults)(AttrList *list, CK_ULONG subtype, u32 mode);
    CK_RV (*check)(AttrList *list, AttrRecord *record, CK_ULONG subtype, u32 mode);
    CK_RV (*required)(AttrList *list, CK_ULONG subtype, u32 mode);
};

/* The rules of data objects and certificates; false for another class. */
bool ObjDataCertRules(CK_ULONG objectClass, CK_ULONG subtype, ObjClassRules *rules);
/* The rules of public, private and secret keys; false for another class or
 * a key type without rules. */
bool ObjKeyRules(CK_ULONG objectClass, CK_ULONG keyType, ObjClassRules *rules);
/* Whether a key whose sensitive flag is set (or missing) gives this
 * attribute out: its secret components are withheld. */
bool keySensitiveReadable(u64 type, CK_ULONG objectClass, CK_ULONG keyType);

/* Shared by the rule sets: the records of a list of defaults. */
struct ObjDefault {
    u64 type;
    enum Kind : u8 { kEmpty, kFalse, kTrue, kUlong } kind;
    CK_ULONG value;
};
CK_RV ObjSetDefaults(AttrList *list, const ObjDefault *rows, u32 count);
/* CKR_TEMPLATE_INCOMPLETE when the list lacks one of the types. */
CK_RV ObjRequire(const AttrList *list, const u64 *types, u32 count);
/* Leading zero bytes of a number removed in place. */
void ObjStripLeadingZeros(AttrRecord *record);
