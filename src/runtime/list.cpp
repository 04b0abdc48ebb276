// Lists of element pointers and growable byte arrays.
#include "ko/list.h"

#include <stdlib.h>
#include <string.h>

#include "ko/runtime.h"

namespace {

// Singly linked lists of element pointers and growable byte arrays, behind a C interface. A list's
// callbacks decide ownership: with a copy callback it stores what that returns, otherwise the
// caller's pointer, and removal hands the element to the release callback if there is one. Adds
// build their node in MakeNode and deletions end in RemoveNode, which keep links, count and
// callbacks in step; only a moving merge unlinks nodes itself. Arrays grow on append, keep two
// zero bytes after the content and shrink through Cut. Nothing here locks a list or an array, so
// callers sharing one must serialise their calls.
constexpr u32 kMaxIdDraws = 0xF00000;
// Ids are 24 bits wide; 0 and the mask itself are not handed out, which leaves 1 to 0xFFFFFE.
constexpr u32 kIdMask = 0xFFFFFF;
// Caps the growth step, not the growth: a longer append still grows the buffer by its own length.
constexpr u32 kMaxStep = 4096;

// A compare passed in overrides the list's own; with neither, only the identical pointer matches.
// The callback gets the stored element first and the key second.
bool Matches(const BlkListTag *list, PFN_KoListCompare compare, const void *element,
             const void *key)
{
    if (!compare)
        compare = list->pfnCompare;
    return compare ? compare(element, key) == 0 : element == key;
}

// The stored element and its node; null when either cannot be made.
BlkListNodeTag *MakeNode(BlkListTag *list, void *element)
{
    void *stored = element;
    if (list->pfnNew) {
        stored = list->pfnNew(element);
        // Null from the copy callback means failure, so a list that copies cannot store a null
        // element.
        if (!stored)
            return nullptr;
    }
    BlkListNodeTag *node = nullptr;
    if (KoMemAlloc(&node, nullptr, sizeof(*node)) != KO_R_OK) {
        if (list->pfnNew)
            free(stored);
        return nullptr;
    }
    // pNext is not set here, and KoListAddTail links the node as it is: both rely on KoMemAlloc
    // returning zeroed memory.
    node->pElement = stored;
    return node;
}

void FreeElement(BlkListTag *list, void *element)
{
    if (list->pfnFree)
        list->pfnFree(element);
}

// Unlinks node (after prev, or the head) and frees it with its element.
void RemoveNode(BlkListTag *list, BlkListNodeTag *prev, BlkListNodeTag *node)
{
    // prev must be the node directly before this one, since a singly linked node cannot find its
    // predecessor.
    if (prev)
        prev->pNext = node->pNext;
    else
        list->pHead = node->pNext;
    FreeElement(list, node->pElement);
    KoMemFree(&node);
    list->u4Count -= 1;
}

// No tail pointer is kept, so each append at the end walks the whole list.
BlkListNodeTag *Tail(BlkListTag *list)
{
    BlkListNodeTag *node = list->pHead;
    while (node && node->pNext)
        node = node->pNext;
    return node;
}

} // namespace

extern "C" {

KO_API u32 KoListInit(BlkListTag **list, PFN_KoListNew copy, PFN_KoListFree release,
                      PFN_KoListCompare compare)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListTag *l = nullptr;
    if (KoMemAlloc(&l, nullptr, sizeof(*l)) != KO_R_OK)
        return KO_R_NO_MEMORY;
    // Head and count are left as allocated, which again counts on zeroed memory for an empty list.
    l->pfnNew = copy;
    l->pfnFree = release;
    l->pfnCompare = compare;
    *list = l;
    return KO_R_OK;
}

// Affects later calls only. Elements already stored stay as they are, so a change on a filled list
// mixes copies with callers' pointers.
KO_API u32 KoListSetFunNew(BlkListTag *list, PFN_KoListNew copy)
{
    if (!list)
        return KO_R_INVALID_ARG;
    list->pfnNew = copy;
    return KO_R_OK;
}

// The new callback also releases elements added before the change, so it must suit those too.
KO_API u32 KoListSetFunFree(BlkListTag *list, PFN_KoListFree release)
{
    if (!list)
        return KO_R_INVALID_ARG;
    list->pfnFree = release;
    return KO_R_OK;
}

KO_API u32 KoListSetFunCompare(BlkListTag *list, PFN_KoListCompare compare)
{
    if (!list)
        return KO_R_INVALID_ARG;
    list->pfnCompare = compare;
    return KO_R_OK;
}

KO_API u32 KoListAdd(BlkListTag *list, void *element)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *node = MakeNode(list, element);
    if (!node)
        return KO_R_NO_MEMORY;
    node->pNext = list->pHead;
    list->pHead = node;
    list->u4Count += 1;
    return KO_R_OK;
}

KO_API u32 KoListAddTail(BlkListTag *list, void *element)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *node = MakeNode(list, element);
    if (!node)
        return KO_R_NO_MEMORY;
    BlkListNodeTag *tail = Tail(list);
    if (tail)
        tail->pNext = node;
    else
        list->pHead = node;
    list->u4Count += 1;
    return KO_R_OK;
}

// Expects a list already in ascending order, as the walk stops at the first greater element.
// Without a compare callback the element simply goes to the head.
KO_API u32 KoListAddAscend(BlkListTag *list, void *element)
{
    if (!list || !element)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *node = MakeNode(list, element);
    if (!node)
        return KO_R_NO_MEMORY;
    const PFN_KoListCompare compare = list->pfnCompare;
    // Compares the stored element, which may be a copy. Adding 20 to 10, 20, 30 passes the head,
    // stops before 30 and lands after the existing 20.
    if (!list->pHead || !compare || compare(list->pHead->pElement, node->pElement) > 0) {
        node->pNext = list->pHead;
        list->pHead = node;
    } else {
        // After the last of the leading run that does not sort after it:
        // equal elements keep their insertion order.
        BlkListNodeTag *at = list->pHead;
        while (at->pNext && compare(at->pNext->pElement, node->pElement) <= 0)
            at = at->pNext;
        node->pNext = at->pNext;
        at->pNext = node;
    }
    list->u4Count += 1;
    return KO_R_OK;
}

// Hands out the stored pointer of the first match, not a copy: it is good only while the list
// keeps that element. When nothing matches, the output is left untouched.
KO_API u32 KoListFind(BlkListTag *list, const void *key, void **element)
{
    if (!list || !element)
        return KO_R_INVALID_ARG;
    for (BlkListNodeTag *node = list->pHead; node; node = node->pNext) {
        if (Matches(list, nullptr, node->pElement, key)) {
            *element = node->pElement;
            return KO_R_OK;
        }
    }
    return KO_R_NOT_FOUND;
}

// The cursor is the element pointer itself, looked up by identity from the head on each call.
// Stepping through a list thus needs distinct pointers, and current must still be in it.
KO_API u32 KoListGetNext(BlkListTag *list, const void *current, void **element)
{
    if (!list || !element)
        return KO_R_INVALID_ARG;
    *element = nullptr;
    if (!list->pHead)
        return KO_R_END_OF_LIST;
    if (!current) {
        *element = list->pHead->pElement;
        return KO_R_OK;
    }
    for (BlkListNodeTag *node = list->pHead; node; node = node->pNext) {
        if (node->pElement == current) {
            if (!node->pNext)
                return KO_R_END_OF_LIST;
            *element = node->pNext->pElement;
            return KO_R_OK;
        }
    }
    return KO_R_NOT_FOUND;
}

KO_API u32 KoListTravel(BlkListTag *list, PFN_KoListVisit visitor, void *user)
{
    if (!list || !visitor)
        return KO_R_INVALID_ARG;
    for (BlkListNodeTag *node = list->pHead; node; node = node->pNext) {
        // The visitor must not delete the element it is given: the node's pNext is read after it
        // returns.
        const i32 rc = visitor(node->pElement, user);
        if (rc != 0)
            return static_cast<u32>(rc);
    }
    return KO_R_OK;
}

// Replaces the first match in place, keeping its position, or appends when there is none.
KO_API u32 KoListUpdate(BlkListTag *list, void *element)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *prev = nullptr;
    for (BlkListNodeTag *node = list->pHead; node; prev = node, node = node->pNext) {
        if (!Matches(list, nullptr, node->pElement, element))
            continue;
        void *stored = element;
        // Copied before the old element is released, because the caller may pass in that very
        // element.
        if (list->pfnNew)
            stored = list->pfnNew(element);
        if (!stored) {
            // The matched entry is dropped here, so after this error the old element is no longer
            // in the list.
            RemoveNode(list, prev, node);
            return KO_R_NO_MEMORY;
        }
        // Without a copy callback (and always with pointer matching) the
        // match can be the very element passed in: it stays, nothing is freed.
        if (stored != node->pElement)
            FreeElement(list, node->pElement);
        node->pElement = stored;
        return KO_R_OK;
    }
    return KoListAddTail(list, element);
}

KO_API u32 KoListDelete(BlkListTag *list, const void *key)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *prev = nullptr;
    for (BlkListNodeTag *node = list->pHead; node; prev = node, node = node->pNext) {
        if (Matches(list, nullptr, node->pElement, key)) {
            RemoveNode(list, prev, node);
            return KO_R_OK;
        }
    }
    return KO_R_NOT_FOUND;
}

// A null key removes everything, and finding no match is still success. The key must not be an
// element that the release callback frees here, since later comparisons read it again.
KO_API u32 KoListDeleteAll(BlkListTag *list, const void *key, PFN_KoListCompare compare)
{
    if (!list)
        return KO_R_INVALID_ARG;
    BlkListNodeTag *prev = nullptr;
    BlkListNodeTag *node = list->pHead;
    while (node) {
        // Saved first, because RemoveNode frees the node.
        BlkListNodeTag *next = node->pNext;
        if (!key || Matches(list, compare, node->pElement, key)) {
            RemoveNode(list, prev, node);
        } else {
            // Moves on only past a node that stays, so prev remains the direct predecessor after a
            // removal.
            prev = node;
        }
        node = next;
    }
    return KO_R_OK;
}

// With a copy callback the destination stores copies and the source keeps its
// elements. Without one the destination would store the source's own
// pointers, so each element moves: it leaves the source (not freed) once the
// destination holds it, and only one list ever owns it.
KO_API u32 KoListMerge(BlkListTag *source, BlkListTag *destination)
{
    // Merging a list into itself is refused: the moving loop would unlink the very nodes it had
    // just matched.
    if (!source || !destination || source == destination)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (destination->pfnNew) {
        for (BlkListNodeTag *node = source->pHead; node; node = node->pNext)
            KO_TRY(KoListUpdate(destination, node->pElement));
        return KO_R_OK;
    }
    while (BlkListNodeTag *node = source->pHead) {
        // Stored before it is unlinked, so a failed update leaves this element in the source;
        // those moved earlier stay moved.
        KO_TRY(KoListUpdate(destination, node->pElement));
        source->pHead = node->pNext;
        source->u4Count -= 1;
        KoMemFree(&node);
    }
    return KO_R_OK;
}

// Each non-null element must start with four readable bytes holding its id. The new id is not
// reserved: until an element carrying it is added, another call may return the same one.
KO_API u32 KoListGenNewId(BlkListTag *list, u32 *id)
{
    if (!list || !id)
        return KO_R_INVALID_ARG;
    // Skipped and colliding draws count too, so a crowded list ends in an error rather than an
    // endless loop.
    for (u32 draw = 0; draw < kMaxIdDraws; ++draw) {
        u8 bytes[4];
        const u32 rc = KoGetRand(bytes, sizeof(bytes));
        if (rc != KO_R_OK)
            return rc;
        u32 value;
        memcpy(&value, bytes, sizeof(value));
        value &= kIdMask;
        if (value == 0 || value == kIdMask)
            continue;
        bool used = false;
        for (BlkListNodeTag *node = list->pHead; node && !used; node = node->pNext) {
            if (!node->pElement)
                continue; // a null element carries no id
            u32 first;
            memcpy(&first, node->pElement, sizeof(first));
            // The top byte of a stored id is ignored: 0x01345678 blocks the new id 0x345678.
            used = (first & kIdMask) == value;
        }
        if (!used) {
            *id = value;
            return KO_R_OK;
        }
    }
    return KO_R_NO_FREE_ID;
}

// Releases every element through the list's callback, then the list. The caller's own pointer is
// not cleared and must not be used again.
KO_API u32 KoListRelease(BlkListTag *list)
{
    if (!list)
        return KO_R_INVALID_ARG;
    KoListDeleteAll(list, nullptr, nullptr);
    KoMemFree(&list);
    return KO_R_OK;
}

KO_API u32 KoArrayInit(BlkArrayTag **array)
{
    if (!array)
        return KO_R_INVALID_ARG;
    BlkArrayTag *a = nullptr;
    if (KoMemAlloc(&a, nullptr, sizeof(*a)) != KO_R_OK)
        return KO_R_NO_MEMORY;
    *array = a;
    return KO_R_OK;
}

// An existing array is kept with its content; a null argument falls through to KoArrayInit, which
// rejects it.
KO_API u32 KoArrayAssureInit(BlkArrayTag **array)
{
    if (array && *array)
        return KO_R_OK;
    KO_TRY(KoArrayInit(array));
    return KO_R_OK;
}

KO_API u32 KoArrayAppend(BlkArrayTag *array, const void *data, u32 length)
{
    if (!array || (!data && length != 0))
        return KO_R_INVALID_ARG;
    // Asks for room for the data and the two closing zeros, in 64 bits so that a huge length
    // cannot wrap.
    if (static_cast<u64>(array->u4Capacity) - array->u4Size < static_cast<u64>(length) + 2) {
        const u64 tenfold = static_cast<u64>(length) * 10u;
        u32 step;
        // The step is ten times the length, never below the previous step, up to the cap. A first
        // append of 5 bytes gives step and capacity 50; 409 bytes give 4090, and 410 give 4096.
        if (length > kMaxStep - 1 || tenfold > kMaxStep - 1)
            step = kMaxStep;
        else
            step = array->u4Step > tenfold ? array->u4Step : static_cast<u32>(tenfold);
        const u32 growth = step > length ? step : length;
        const u64 newCapacity = static_cast<u64>(array->u4Capacity) + growth;
        if (newCapacity + 2 > 0xFFFFFFFFu)
            return KO_R_NO_MEMORY;
        // Until this allocation succeeds the array is unchanged. The two extra bytes are not
        // counted in the capacity.
        u8 *bigger = nullptr;
        if (KoMemAlloc(&bigger, nullptr, static_cast<u32>(newCapacity + 2)) != KO_R_OK)
            return KO_R_NO_MEMORY;
        if (array->pData)
            memcpy(bigger, array->pData, array->u4Size);
        // The old buffer goes before data is copied, so data must not point into this array, and
        // pointers from KoArrayGetData go stale.
        KoMemFree(&array->pData);
        array->pData = bigger;
        array->u4Capacity = static_cast<u32>(newCapacity);
        array->u4Step = step;
    }
    if (length)
        memcpy(array->pData + array->u4Size, data, length);
    array->u4Size += length;
    array->pData[array->u4Size] = 0;
    array->pData[array->u4Size + 1] = 0;
    // Counts appends, not bytes: an empty append adds one as well.
    array->u4Count += 1;
    return KO_R_OK;
}

KO_API u8 *KoArrayGetData(BlkArrayTag *array) { return array ? array->pData : nullptr; }
KO_API u32 KoArrayGetSize(BlkArrayTag *array) { return array ? array->u4Size : 0; }
KO_API u32 KoArrayGetCount(BlkArrayTag *array) { return array ? array->u4Count : 0; }

namespace {

// Cuts [offset, offset + length) out of the content; the range is valid.
void Cut(BlkArrayTag *array, u32 offset, u32 length)
{
    // With size 10, offset 2 and length 3, the tail is 5: bytes 5 to 9 move to 2 to 6, then bytes
    // 7 to 11 are zeroed, old terminator included.
    const u32 tail = array->u4Size - offset - length;
    memmove(array->pData + offset, array->pData + offset + length, tail);
    // The freed tail and the two bytes after the new content read as zeros.
    memset(array->pData + array->u4Size - length, 0, length + 2);
    array->u4Size -= length;
    // One cut counts as one element whatever its length, as element boundaries are not recorded.
    if (array->u4Count)
        array->u4Count -= 1;
}

} // namespace

KO_API u32 KoArrayRemoveData(BlkArrayTag *array, u32 offset, u32 length)
{
    // Summed in 64 bits: offset 8 with length 0xFFFFFFFF would wrap to 7 in 32 bits and pass.
    if (!array || offset >= array->u4Size || static_cast<u64>(offset) + length > array->u4Size)
        return KO_R_INVALID_ARG;
    Cut(array, offset, length);
    return KO_R_OK;
}

KO_API u32 KoArrayRemoveElement(BlkArrayTag *array, const void *element, u32 length)
{
    if (!array)
        return KO_R_WRONG_HANDLE;
    if (array->u4Count == 0)
        return KO_R_NOT_FOUND;
    const u8 *at = static_cast<const u8 *>(element);
    // The element is found by address, not by content, so it must point into the array's current
    // buffer.
    if (!array->pData || at < array->pData || at >= array->pData + array->u4Size)
        return KO_R_INVALID_ARG;
    const u32 offset = static_cast<u32>(at - array->pData);
    if (static_cast<u64>(offset) + length > array->u4Size)
        return KO_R_INVALID_ARG;
    Cut(array, offset, length);
    return KO_R_OK;
}

KO_API u32 KoArrayRemoveHead(BlkArrayTag *array, void *out, u32 length)
{
    if (!array)
        return KO_R_WRONG_HANDLE;
    if (array->u4Count == 0)
        return KO_R_NOT_FOUND;
    if (!out || length > array->u4Size)
        return KO_R_INVALID_ARG;
    if (length)
        memcpy(out, array->pData, length);
    // An empty element holds no bytes to cut, so taking it only lowers the count.
    if (length == 0) {
        array->u4Count -= 1;
        return KO_R_OK;
    }
    Cut(array, 0, length);
    return KO_R_OK;
}

KO_API u32 KoArrayClear(BlkArrayTag *array)
{
    if (!array)
        return KO_R_INVALID_ARG;
    // Buffer, capacity and step are kept for reuse; the wipe covers the content and its two
    // closing zeros.
    if (array->pData)
        memset(array->pData, 0, array->u4Size + 2);
    array->u4Size = 0;
    array->u4Count = 0;
    return KO_R_OK;
}

KO_API u32 KoArrayRelease(BlkArrayTag *array)
{
    if (!array)
        return KO_R_OK;
    KoMemFree(&array->pData);
    memset(array, 0, sizeof(*array));
    KoMemFree(&array);
    return KO_R_OK;
}

// Also clears the caller's pointer, so a second call does nothing and KoArrayAssureInit can make a
// new array there.
KO_API u32 KoArrayReleaseEx(BlkArrayTag **array)
{
    if (!array)
        return KO_R_OK;
    KoArrayRelease(*array);
    *array = nullptr;
    return KO_R_OK;
}

} // extern "C"
