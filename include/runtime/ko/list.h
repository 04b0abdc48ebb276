/* A singly linked list of element pointers with optional copy, free and
 * compare callbacks, and a growable byte array that keeps two zero bytes
 * after its content. Neither locks. */
#pragma once
#include <stddef.h>

#include "ko/base.h"

/* Makes the stored element from the one passed to an add; null refuses the add. */
typedef void *(*PFN_KoListNew)(void *element);
/* Called for each element that leaves the list. */
typedef void (*PFN_KoListFree)(void *element);
/* 0: the element matches the key; > 0: the element sorts after the key. */
typedef i32 (*PFN_KoListCompare)(const void *element, const void *key);
/* Visitor of KoListTravel; non-zero stops the walk and is returned. */
typedef i32 (*PFN_KoListVisit)(void *element, void *user);

typedef struct BlkListNodeTag {
    void *pElement;
    struct BlkListNodeTag *pNext;
} BlkListNodeTag;

typedef struct BlkListTag {
    u32 u4Count;
    BlkListNodeTag *pHead;
    PFN_KoListNew pfnNew;
    PFN_KoListFree pfnFree;
    PFN_KoListCompare pfnCompare;
} BlkListTag;

typedef struct BlkArrayTag {
    u8 *pData;      /* capacity + 2 bytes; null until the first append */
    u32 u4Capacity; /* usable bytes */
    u32 u4Size;     /* bytes of content */
    u32 u4Step;     /* last growth amount, at most 4096 */
    u32 u4Count;    /* appends not yet removed */
} BlkArrayTag;

#ifdef __cplusplus
static_assert(sizeof(BlkArrayTag) == 24, "array handle is 24 bytes");
static_assert(offsetof(BlkArrayTag, u4Count) == 20, "element count at 20");
#endif

KO_BEGIN_DECLS
KO_API u32 KoListInit(BlkListTag **list, PFN_KoListNew copy, PFN_KoListFree release,
                      PFN_KoListCompare compare);
KO_API u32 KoListSetFunNew(BlkListTag *list, PFN_KoListNew copy);
KO_API u32 KoListSetFunFree(BlkListTag *list, PFN_KoListFree release);
KO_API u32 KoListSetFunCompare(BlkListTag *list, PFN_KoListCompare compare);
KO_API u32 KoListAdd(BlkListTag *list, void *element);
KO_API u32 KoListAddTail(BlkListTag *list, void *element);
KO_API u32 KoListAddAscend(BlkListTag *list, void *element);
KO_API u32 KoListFind(BlkListTag *list, const void *key, void **element);
KO_API u32 KoListGetNext(BlkListTag *list, const void *current, void **element);
KO_API u32 KoListTravel(BlkListTag *list, PFN_KoListVisit visitor, void *user);
KO_API u32 KoListUpdate(BlkListTag *list, void *element);
KO_API u32 KoListDelete(BlkListTag *list, const void *key);
KO_API u32 KoListDeleteAll(BlkListTag *list, const void *key, PFN_KoListCompare compare);
KO_API u32 KoListMerge(BlkListTag *source, BlkListTag *destination);
KO_API u32 KoListGenNewId(BlkListTag *list, u32 *id);
KO_API u32 KoListRelease(BlkListTag *list);

KO_API u32 KoArrayInit(BlkArrayTag **array);
KO_API u32 KoArrayAssureInit(BlkArrayTag **array);
KO_API u32 KoArrayAppend(BlkArrayTag *array, const void *data, u32 length);
KO_API u8 *KoArrayGetData(BlkArrayTag *array);
KO_API u32 KoArrayGetSize(BlkArrayTag *array);
KO_API u32 KoArrayGetCount(BlkArrayTag *array);
KO_API u32 KoArrayRemoveData(BlkArrayTag *array, u32 offset, u32 length);
KO_API u32 KoArrayRemoveElement(BlkArrayTag *array, const void *element, u32 length);
KO_API u32 KoArrayRemoveHead(BlkArrayTag *array, void *out, u32 length);
KO_API u32 KoArrayClear(BlkArrayTag *array);
KO_API u32 KoArrayRelease(BlkArrayTag *array);
KO_API u32 KoArrayReleaseEx(BlkArrayTag **array);
KO_END_DECLS
