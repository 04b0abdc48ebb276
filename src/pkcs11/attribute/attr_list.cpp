#include "attribute/attr_list.h"

#include <stdlib.h>
#include <string.h>

#include "ko/runtime.h"

namespace {

int CmpType(const void *key, const void *item)
{
    const u64 type = *static_cast<const u64 *>(key);
    return static_cast<const AttrRecord *>(item)->type == type ? 0 : 1;
}

void FreeRecord(void *item)
{
    auto *rec = static_cast<AttrRecord *>(item);
    if (rec && rec->valueLen) // values may be key components
        KoMemSafeClear(rec->pValue, static_cast<u32>(rec->valueLen));
    free(rec);
}

} // namespace

AttrRecord *AttrRecordNew(u64 type, const void *value, u64 length)
{
    if (length > 0xFFFFFFFFu)
        return nullptr;
    auto *rec = static_cast<AttrRecord *>(calloc(1, sizeof(AttrRecord) + length));
    if (!rec)
        return nullptr;
    rec->type = type;
    rec->valueLen = length;
    if (length) {
        rec->pValue = rec + 1;
        if (value)
            memcpy(rec->pValue, value, length);
    }
    return rec;
}

bool AttrListFind(const AttrList *list, u64 type, AttrRecord **record)
{
    if (!list)
        return false;
    P11ListNode *node = P11ListFind(list->head, &type, CmpType);
    if (!node)
        return false;
    if (record)
        *record = static_cast<AttrRecord *>(node->item);
    return true;
}

void AttrListFree(AttrList *list)
{
    if (!list)
        return;
    P11ListFreeAll(list->head, FreeRecord);
    free(list);
}

bool ObjGetBoolAttr(const AttrList *list, u64 type, bool fallback)
{
    AttrRecord *rec = nullptr;
    if (!AttrListFind(list, type, &rec) || rec->valueLen == 0)
        return fallback;
    return static_cast<const u8 *>(rec->pValue)[0] != 0;
}

bool ObjIsPrivate(const AttrList *list) { return ObjGetBoolAttr(list, CKA_PRIVATE, false); }

void ObjFree(AttrList *list) { AttrListFree(list); }
