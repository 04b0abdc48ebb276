/* The in-memory form of an object: a list of attribute records, one per
 * type, reached through a small holder the object refers to. */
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

/* A new record holding a copy of the value; null when out of memory. */
AttrRecord *AttrRecordNew(u64 type, const void *value, u64 length);
bool AttrListFind(const AttrList *list, u64 type, AttrRecord **record);
/* Frees every record, node and the holder; a null list is accepted. */
void AttrListFree(AttrList *list);
/* A boolean attribute's first value byte; missing reads as the fallback. */
bool ObjGetBoolAttr(const AttrList *list, u64 type, bool fallback);
bool ObjIsPrivate(const AttrList *list);
/* Frees an object's attribute list (the session objects of a session). */
void ObjFree(AttrList *list);
