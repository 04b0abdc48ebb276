/* Objects: handles, creation by the session's state, copies, destruction,
 * attribute reads and changes, and the gathering of a search. */
#include "object/obj_object.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ko/pklib.h"
#include "ko/runtime.h"

namespace {

/* NSS asks every certificate for its e-mail; none is an empty one. */
constexpr CK_ATTRIBUTE_TYPE kCkaNssEmail = 0xCE534352UL;
/* A source the copy cannot find by this code is an invalid handle. */
constexpr CK_RV kSourceNotFound = 0x15;
// The highest number a session object can get. Appending stops once this number is in use, and
// from then on only gaps below it are filled.
constexpr u64 kObjectNumberMax = 0xFFFE;

P11Session *SessionOf(const P11ListNode *n) { return static_cast<P11Session *>(n->item); }

// The list nodes hold untyped items. An entry of a session's objects list is a P11SessionObject,
// while an entry of the slot's sessions list is a P11Session and goes through SessionOf.
P11SessionObject *ObjectOf(const P11ListNode *n)
{
    return static_cast<P11SessionObject *>(n->item);
}

/* The session object of a number in any session of the slot, and the
 * session that owns it. Numbers are unique within a slot. */
P11Session *OwnerOf(const P11SlotEntry *entry, u64 number, AttrList **list)
{
    for (const P11ListNode *s = entry->sessions; s; s = s->next) {
        for (const P11ListNode *o = SessionOf(s)->objects; o; o = o->next) {
            if (ObjectOf(o)->number == number) {
                // The attribute list handed out still belongs to the object, so it is valid only
                // while that object stays in its session. When no object has the number, *list is
                // left as the caller set it.
                if (list)
                    *list = ObjectOf(o)->attrs;
                return SessionOf(s);
            }
        }
    }
    return nullptr;
}

/* A number no session object of the slot has: above the largest while
 * there is room, else the lowest free one. */
bool NewObjectNumber(const P11SlotEntry *entry, u64 *number)
{
    std::vector<u64> used;
    for (const P11ListNode *s = entry->sessions; s; s = s->next) {
        for (const P11ListNode *o = SessionOf(s)->objects; o; o = o->next)
            used.push_back(ObjectOf(o)->number);
    }
    // The numbers come in session by session and so in no order. Both back() as the largest and
    // the gap search below depend on the sort.
    std::sort(used.begin(), used.end());
    if (used.empty() || used.back() < kObjectNumberMax) {
        *number = used.empty() ? 1 : used.back() + 1;
        return true;
    }
    // Walks the sorted numbers beside a counter from 1 and stops at the first mismatch. With 1, 2,
    // 4 and 0xFFFE in use, the counter reaches 3, meets 4 and gives 3.
    u64 candidate = 1;
    for (u64 n : used) {
        if (n != candidate)
            break;
        ++candidate;
    }
    *number = candidate;
    // With every number from 1 to 0xFFFE taken, the loop runs to its end and leaves 0xFFFF, which
    // fails this test, so the caller learns that the slot is full.
    return candidate < kObjectNumberMax;
}

// Reads one stored object through a scratch buffer and parses it into a new attribute list, which
// the caller then has to free. The optional place is passed on to the library read, which fills it
// in.
CK_RV ObjReadTokenObject(AttrList **list, u64 slotId, CK_OBJECT_HANDLE handle,
                         PKLibKeyPlace *place = nullptr)
{
    *list = nullptr;
    u8 *buffer = static_cast<u8 *>(malloc(P11_TOKEN_OBJECT_ROOM));
    if (!buffer)
        return CKR_HOST_MEMORY;
    // Goes in as the size of the buffer and is then used as the length of the data to parse.
    u64 length = P11_TOKEN_OBJECT_ROOM;
    CK_RV rv = PKLibReadObjectPlaced(slotId, handle, buffer, &length, place);
    if (rv == CKR_OK)
        rv = ObjParseAttributes(list, buffer, length);
    // The stored form can hold key values, so the whole buffer is wiped before it is freed, also
    // after a failed read or parse.
    KoMemSafeClear(buffer, P11_TOKEN_OBJECT_ROOM);
    free(buffer);
    return rv;
}

// Logs a text and a number and hands back the given code, so that a state check can log and refuse
// in a single return statement.
CK_RV Refuse(const char *text, int number, CK_RV rv)
{
    P11_ERROR(text);
    P11_ERROR_NUMBER(number);
    return rv;
}

// Turns the list into its stored form and has the library create the object from it. The list
// stays with the caller, and the handle is written only on success.
CK_RV ObjCreateTokenObject(CK_OBJECT_HANDLE *handle, u64 slotId, const AttrList *list,
                           CK_ULONG objectClass)
{
    u8 *blob = nullptr;
    u64 length = 0;
    CK_RV rv = ObjSerializeAttributes(&blob, &length, list);
    if (rv != CKR_OK)
        return rv;
    const PKLibObjectDesc object = {objectClass, blob, length};
    u64 made = 0;
    rv = PKLib_CreateObject(slotId, &made, &object);
    // The serialized copy may contain key values, so it is wiped before the memory is released,
    // whether or not the creation worked.
    KoMemSafeClear(blob, static_cast<u32>(length));
    free(blob);
    if (rv == CKR_OK)
        *handle = made;
    return rv;
}

// Takes over the list only on success. On every failure the list still belongs to the caller, and
// ObjCreate relies on this when it frees the list after an error.
CK_RV ObjCreateSessionObject(CK_OBJECT_HANDLE *handle, P11Session *session, AttrList *list)
{
    u64 number = 0;
    if (!NewObjectNumber(session->entry, &number))
        return CKR_SESSION_COUNT;
    auto *obj = static_cast<P11SessionObject *>(calloc(1, sizeof(P11SessionObject)));
    if (!obj)
        return CKR_HOST_MEMORY;
    obj->number = number;
    obj->attrs = list;
    // The insert returns the head of the list, which may differ from the old one, so it has to be
    // stored back. A null result means nothing was inserted, and the session's list stays as it
    // was.
    P11ListNode *head = P11ListInsert(session->objects, obj, P11ListCmpFirstU64);
    if (!head) {
        // Frees only the object record. Its attrs still belong to the caller, so freeing them here
        // would lead to a double free in ObjCreate.
        free(obj);
        return CKR_HOST_MEMORY;
    }
    session->objects = head;
    *handle = P11_SESSION_OBJECT_BIT | number;
    return CKR_OK;
}

/* What a session in its state may not do with a private or token object;
 * CKR_OK when it may. */
CK_RV StateRefusal(const P11Session *session, bool isPrivate, bool isToken)
{
    // Where a state forbids both kinds, the private test comes first: a private token object in a
    // read-only public session gives CKR_USER_NOT_LOGGED_IN, not CKR_SESSION_READ_ONLY.
    switch (session->state) {
    case CKS_RO_PUBLIC_SESSION:
        if (isPrivate)
            return Refuse(" can't create a private object in a CKS_RO_PUBLIC_SESSION session ! "
                          "in C_CreateObject()\n",
                          57, CKR_USER_NOT_LOGGED_IN);
        if (isToken)
            return Refuse(" can't create a token object in a CKS_RO_PUBLIC_SESSION session ! in "
                          "C_CreateObject()\n",
                          42, CKR_SESSION_READ_ONLY);
        return CKR_OK;
    case CKS_RO_USER_FUNCTIONS:
        if (isToken)
            return Refuse(" can't create a Token object in a CKS_RO_USER_FUNCTIONS session ! in "
                          "C_CreateObject()\n",
                          42, CKR_SESSION_READ_ONLY);
        return CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
        if (isPrivate)
            return Refuse(" can't create a private object in a CKS_RW_PUBLIC_SESSION session ! "
                          "in C_CreateObject()\n",
                          57, CKR_USER_NOT_LOGGED_IN);
        return CKR_OK;
    // The security officer may create public objects, on the token too, but no private ones, since
    // those belong to the logged-in user.
    case CKS_RW_SO_FUNCTIONS:
        if (isPrivate)
            return Refuse(" can't create a private object in a CKS_RW_SO_FUNCTIONS session ! in "
                          "C_CreateObject()\n",
                          57, CKR_USER_NOT_LOGGED_IN);
        return CKR_OK;
    // The read-write user session ends up here and may create every kind of object.
    default:
        return CKR_OK;
    }
}

/* Appends a handle to the find array (grows by 10). */
CK_RV ObjFindPush(P11Session *session, u64 handle)
{
    P11FindContext &f = session->find;
    if (f.count == f.capacity) {
        const u64 capacity = f.capacity + 10;
        // Before the first handle the array is null, and realloc then works like malloc. The
        // result goes into a separate pointer because a failed realloc leaves the old array
        // allocated; the context keeps it, and ObjFindFinal frees it.
        auto *grown = static_cast<u64 *>(realloc(f.handles, capacity * sizeof(u64)));
        if (!grown)
            return CKR_HOST_MEMORY;
        f.handles = grown;
        f.capacity = capacity;
    }
    f.handles[f.count++] = handle;
    return CKR_OK;
}

// Searches the objects of every session of the slot, not just those of the calling one, but
// collects the handles in the calling session's find array.
CK_RV ObjFindSessionObjects(P11Session *session, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    const bool seesPrivate = ObjSessionSeesPrivate(session);
    for (const P11ListNode *s = session->entry->sessions; s; s = s->next) {
        for (const P11ListNode *o = SessionOf(s)->objects; o; o = o->next) {
            const P11SessionObject *obj = ObjectOf(o);
            // Private objects are skipped silently, so a search before login succeeds without
            // showing that they exist.
            if (ObjIsPrivate(obj->attrs) && !seesPrivate)
                continue;
            // A null template is passed with a count of zero, so that a leftover count cannot make
            // the match read through the null pointer.
            if (!AttrListMatch(tmpl, tmpl ? count : 0, obj->attrs))
                continue;
            const CK_RV rv = ObjFindPush(session, P11_SESSION_OBJECT_BIT | obj->number);
            if (rv != CKR_OK)
                return rv;
        }
    }
    return CKR_OK;
}

// A read that failed because the key went away, or stopped answering, in
// the middle of a search: the device layer's codes, the slot or token gone,
// no secure-messaging session with the key.
bool KeyWentAway(CK_RV rv)
{
    // The mask drops the low twelve bits, so the first test covers the whole range 0xE0601000 to
    // 0xE0601FFF: 0xE0601234, for example, is reduced to 0xE0601000 and matches. The other codes
    // must match exactly.
    return (rv & 0xFFFFF000u) == 0xE0601000u || rv == 0xE0603000u || rv == 0xE0600010u ||
           rv == 0xE061FFFFu || rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_DEVICE_ERROR;
}

// Lists the token's handles, reads each object in full and keeps those that match the template.
// The matching needs the parsed attributes, so every listed object costs a read from the key.
CK_RV ObjFindTokenObjects(u64 slotId, P11Session *session, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    constexpr u64 kRoom = 256;
    u64 handles[kRoom] = {};
    // Tells the library how many handles fit and comes back as the number listed. The loop also
    // checks kRoom, so a larger number cannot lead it past the array.
    u64 n = kRoom;
    // Before the user's login the private objects are not even read.
    const bool seesPrivate = ObjSessionSeesPrivate(session);
    CK_RV rv = PKLib_ListObject(slotId, handles, &n, 0xFFFFFFFFu,
                                seesPrivate ? PKLIB_LIST_ALL : PKLIB_LIST_PUBLIC);
    if (rv != CKR_OK) {
        P11_ERROR("1");
        return rv;
    }
    for (u64 i = 0; i < n && i < kRoom; ++i) {
        AttrList *list = nullptr;
        rv = ObjReadTokenObject(&list, slotId, handles[i]);
        // With the key gone the search fails rather than succeed short of
        // the objects it could not read.
        if (rv != CKR_OK && KeyWentAway(rv))
            return rv;
        if (rv != CKR_OK) {
            P11_ERROR("1"); // an object whose stored data cannot be read is left out
            continue;
        }
        // Privacy is tested again on the object's own attributes, so a private object that turns
        // up in the public listing is still left out. The result is worked out before the list is
        // freed on the next line.
        const bool take =
            (seesPrivate || !ObjIsPrivate(list)) && AttrListMatch(tmpl, tmpl ? count : 0, list);
        ObjFree(list);
        if (take && (rv = ObjFindPush(session, handles[i])) != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

} // namespace

// Can be called at any time, also when no search was made, because freeing a null pointer does
// nothing. Handles and capacity must be cleared together: ObjFindPush would otherwise write
// through the freed array.
void ObjFindFinal(P11Session *session)
{
    P11FindContext &f = session->find;
    free(f.handles);
    f.handles = nullptr;
    f.count = f.capacity = f.position = 0;
    f.active = 0;
}

// Only the two user states count. A security officer's session does not see private objects,
// although someone is logged in.
bool ObjSessionSeesPrivate(const P11Session *session)
{
    return session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS;
}

// Finds the attributes behind a handle in one of two ways. For a session object the ref points at
// the live list, so changes through it take effect at once; for a token object it holds a freshly
// parsed copy, which must be written back to last.
CK_RV ObjGetByHandle(ObjRef *ref, u64 slotId, P11Session *session, CK_OBJECT_HANDLE handle)
{
    ref->Reset();
    if (P11_IS_SESSION_OBJECT(handle)) {
        AttrList *list = nullptr;
        if (!OwnerOf(session->entry, handle & 0x7FFFFFFFu, &list)) {
            P11_ERROR("CKR_OBJECT_HANDLE_INVALID");
            return CKR_OBJECT_HANDLE_INVALID;
        }
        ref->list = list;
    } else {
        // The read finds the place of a container's part on its way: only
        // those classes (1 to 3) are written over the data class.
        PKLibKeyPlace place{0, 0, CKO_DATA, 0};
        const CK_RV rv = ObjReadTokenObject(&ref->list, slotId, handle, &place);
        if (rv != CKR_OK)
            return rv;
        // Marks the parsed list as belonging to this ref. A session object's list is not marked,
        // because it remains the property of the object.
        ref->owned = true;
        ref->placed = place.objectClass != CKO_DATA;
        ref->place = place;
    }
    // Whether an object is private is known only from its attributes, so the test follows the
    // lookup. The ref is emptied first so that a refused caller is not left holding private
    // attributes.
    if (ObjIsPrivate(ref->list) && !ObjSessionSeesPrivate(session)) {
        ref->Reset();
        P11_ERROR("User not logged in");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// Takes over the list in every case: it is freed after a refusal, a failure or a token creation,
// and otherwise kept by the new session object. Callers must not touch it afterwards.
CK_RV ObjCreate(CK_OBJECT_HANDLE *handle, P11Session *session, u64 slotId, AttrList *list,
                CK_ULONG objectClass, CK_ULONG subtype)
{
    (void)subtype;
    const bool isToken = ObjIsToken(list);
    CK_RV rv = StateRefusal(session, ObjIsPrivate(list), isToken);
    if (rv == CKR_OK && isToken) {
        rv = ObjCreateTokenObject(handle, slotId, list, objectClass);
        ObjFree(list); // it lives on the token now
        return rv;
    }
    if (rv == CKR_OK)
        rv = ObjCreateSessionObject(handle, session, list);
    if (rv != CKR_OK)
        ObjFree(list);
    return rv;
}

// Copies the source's attributes, checks the template against the copy's class, merges it in and
// creates a new object from the result. Each step runs only while rv is CKR_OK, so the first
// failure decides the code returned.
CK_RV ObjCopy(CK_OBJECT_HANDLE *newHandle, P11Session *session, u64 slotId, CK_OBJECT_HANDLE source,
              const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    ObjRef src;
    CK_RV rv = ObjGetByHandle(&src, slotId, session, source);
    if (rv != CKR_OK)
        return rv == kSourceNotFound ? CKR_OBJECT_HANDLE_INVALID : rv;
    AttrList *copy = AttrListNew(), *given = AttrListNew();
    rv = copy && given ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK && (rv = AttrListCopy(copy, src.list)) != CKR_OK)
        P11_ERROR_NUMBER(163);
    if (rv == CKR_OK && (rv = AttrListAddTemplate(given, tmpl, count)) != CKR_OK)
        P11_ERROR_NUMBER(164);
    if (rv == CKR_OK)
        AttrListDropUnchanged(copy, given);
    CK_ULONG cls = 0, sub = 0;
    // Class and subtype come from the copied attributes, so the template is checked against the
    // rules for the source's kind of object.
    if (rv == CKR_OK && !AttrListGetClass(copy, &cls, &sub)) {
        P11_ERROR_NUMBER(49);
        rv = CKR_TEMPLATE_INCONSISTENT;
    }
    if (rv == CKR_OK && (rv = AttrListCheckAll(given, cls, sub, P11_MODE_COPY)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    // The merge gets the address of given and may change the pointer. The free below works with
    // whatever value it leaves behind.
    if (rv == CKR_OK && (rv = AttrListMerge(copy, &given)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    // Completeness can be judged only after the merge, when the source's attributes and those of
    // the template are together in one list.
    if (rv == CKR_OK && (rv = AttrListCheckRequired(copy, cls, sub, P11_MODE_COPY)) != CKR_OK)
        P11_ERROR_NUMBER(166);
    AttrListFree(given);
    if (rv != CKR_OK) {
        AttrListFree(copy);
        return rv;
    }
    // ObjCreate takes over the copy, so it is not freed here. The state rules apply to the merged
    // attributes: a copy that the template turns into a token object is refused in a read-only
    // user session.
    return ObjCreate(newHandle, session, slotId, copy, cls, sub);
}

CK_RV ObjDestroy(P11Session *session, u64 slotId, CK_OBJECT_HANDLE handle)
{
    ObjRef ref;
    CK_RV rv = ObjGetByHandle(&ref, slotId, session, handle);
    if (rv != CKR_OK)
        return rv;
    if (!ref.list)
        return CKR_ARGUMENTS_BAD;
    if (P11_IS_SESSION_OBJECT(handle)) {
        // Whichever session of the slot made it.
        ref.Reset();
        // The ref pointed at the object's own list and was emptied before the object goes.
        // ObjGetByHandle has just found this number in the same lists, so there is an owner.
        P11Session *owner = OwnerOf(session->entry, handle & 0x7FFFFFFFu, nullptr);
        // Removing the first object changes the head of the list, so the result has to be stored
        // in the session that owns it, which need not be the calling one.
        owner->objects = SessRemoveObject(owner->objects, handle & 0x7FFFFFFFu);
        return CKR_OK;
    }
    // Must be read before the reset, which gives up the list it is read from.
    const bool isPrivate = ObjIsPrivate(ref.list);
    ref.Reset();
    const u64 state = session->state;
    const bool allowed = isPrivate
                             ? state == CKS_RW_USER_FUNCTIONS
                             : state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS ||
                                   state == CKS_RW_SO_FUNCTIONS;
    if (!allowed) {
        P11_ERROR(" User not log in ,can not delete a private object \n");
        return isPrivate ? CKR_USER_NOT_LOGGED_IN : CKR_SESSION_READ_ONLY;
    }
    rv = PKLib_DeleteObject(slotId, handle);
    if (rv != CKR_OK) {
        P11_ERROR(" delete Token Object error ! in  C_DestroyObject()\n");
        return rv;
    }
    // Operations of any session of the slot that kept this key from their
    // initialisation must not go on with it.
    for (const P11ListNode *s = session->entry->sessions; s; s = s->next)
        mechForgetHeldKey(SessionOf(s), handle);
    return CKR_OK;
}

CK_RV ObjSetAttributeValue(P11Session *session, u64 slotId, CK_OBJECT_HANDLE handle,
                           const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    ObjRef ref;
    CK_RV rv = ObjGetByHandle(&ref, slotId, session, handle);
    if (rv != CKR_OK)
        return rv;
    // Tested before the session state, so an object that cannot be modified gives
    // CKR_ATTRIBUTE_READ_ONLY in every state that can see it.
    if (!ObjIsModifiable(ref.list)) {
        P11_ERROR_NUMBER(7);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    const bool isPrivate = ObjIsPrivate(ref.list), isToken = !P11_IS_SESSION_OBJECT(handle);
    // The flags tested are those the object has before the change, not those the template asks
    // for.
    switch (session->state) {
    case CKS_RO_PUBLIC_SESSION:
        if (isPrivate)
            return Refuse("Set Attribute value error", 57, CKR_USER_NOT_LOGGED_IN);
        if (isToken)
            return Refuse("Set Attribute value error", 42, CKR_SESSION_READ_ONLY);
        break;
    case CKS_RO_USER_FUNCTIONS:
        if (isToken)
            return Refuse("Set Attribute value error", 42, CKR_SESSION_READ_ONLY);
        break;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_SO_FUNCTIONS:
        if (isPrivate)
            return Refuse("Set Attribute value error", 57, CKR_USER_NOT_LOGGED_IN);
        break;
    default:
        break;
    }
    CK_ULONG cls = 0, sub = 0;
    if (!AttrListGetClass(ref.list, &cls, &sub)) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    // The template is first built into a list of its own, so it can be checked as a whole while
    // the object is still unchanged.
    AttrList *given = AttrListNew();
    if (!given) {
        P11_ERROR_NUMBER(0);
        return CKR_HOST_MEMORY;
    }
    if ((rv = AttrListAddTemplate(given, tmpl, count)) != CKR_OK)
        P11_ERROR_NUMBER(164);
    if (rv == CKR_OK && (rv = AttrListCheckAll(given, cls, sub, P11_MODE_MODIFY)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    // A token object changes in its read copy and goes back whole; a session
    // object only once the whole template is accepted.
    if (rv == CKR_OK && (rv = AttrListMerge(ref.list, &given)) != CKR_OK)
        P11_ERROR_NUMBER(165);
    AttrListFree(given);
    if (rv != CKR_OK) {
        P11_ERROR_NUMBER(161);
        return rv;
    }
    // For a session object ref.list is the live list, so the merge has already made the change and
    // nothing has to be written.
    if (!isToken)
        return CKR_OK;
    u8 *blob = nullptr;
    u64 length = 0;
    if ((rv = ObjSerializeAttributes(&blob, &length, ref.list)) != CKR_OK)
        return rv;
    rv = PKLib_UpdateObject(slotId, handle, blob, length);
    KoMemSafeClear(blob, static_cast<u32>(length));
    free(blob);
    return rv;
}

// Goes on after a failed entry, so that every entry gets its length or CK_UNAVAILABLE_INFORMATION.
// The code returned is that of the last failure; a later success does not clear it.
CK_RV ObjGetAttributeValue(const AttrList *list, CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &a = tmpl[i];
        AttrRecord *r = nullptr;
        // Comes before the lookup, so a length query for a value that may not be read does not
        // reveal its size either.
        if (!AttrIsReadable(list, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (AttrListFind(list, a.type, &r)) {
            // A null pointer asks only for the length, which lets a caller allocate the right size
            // and call again.
            if (!a.pValue) {
                a.ulValueLen = r->valueLen;
            } else if (a.ulValueLen >= r->valueLen) {
                // An empty value may have no data pointer, and memcpy must not be given a null one
                // even for zero bytes.
                if (r->valueLen)
                    memcpy(a.pValue, r->pValue, r->valueLen);
                a.ulValueLen = r->valueLen;
            } else {
                P11_ERROR_NUMBER(111);
                // Nothing is copied in part: a 16-byte buffer for a 20-byte value stays untouched,
                // and the needed size is not reported here.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            }
        } else if (a.type == kCkaNssEmail) {
            a.ulValueLen = 0;
        } else {
            P11_ERROR_NUMBER(8);
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    return result;
}

// Gathers all matching handles at once, those of session objects first and then those of token
// objects. Objects created later do not show up in this search.
CK_RV ObjFindInit(P11Session *session, u64 slotId, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    ObjFindFinal(session); // a new search starts from nothing
    CK_RV rv = ObjFindSessionObjects(session, tmpl, count);
    if (rv != CKR_OK) {
        P11_ERROR("\tCan't list all the  session Objects! in C_FindObjectsInit() \n ");
        ObjFindFinal(session);
        return rv;
    }
    if ((rv = ObjFindTokenObjects(slotId, session, tmpl, count)) != CKR_OK) {
        P11_ERROR("\tCan't list all the  token Objects! in C_FindObjectsInit() \n ");
        // Also drops the session objects already gathered, so a failed search leaves no partial
        // result behind.
        ObjFindFinal(session);
        return rv;
    }
    // Set only after both passes have succeeded, so an active search always has its complete set
    // of handles.
    session->find.active = 1;
    return CKR_OK;
}
