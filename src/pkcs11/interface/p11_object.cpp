/* Object functions: session and token objects, attributes and searches. All
 * of them hold the library mutex and the session's slot lock. */
#include "global/p11_global.h"
#include "misc/p11_trace.h"
#include "object/obj_object.h"

namespace {

/* The start the two attribute calls share: their trace, their argument
 * checks in order, and the session locked with its slot. */
CK_RV StartAttributeCall(P11Entry &p11_, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, u64 *slot,
                         P11Session **session)
{
    P11_VALUE("hSession", hSession);
    P11_VALUE("hObject", hObject);
    P11_VALUE("ulCount", ulCount);
    P11_TRACE_TEMPLATE(pTemplate, ulCount);
    // State is tested before the arguments, so a call with zero handles on a library that is down
    // gets CKR_CRYPTOKI_NOT_INITIALIZED.
    if (!P11_INITIALIZED())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (hObject == 0 || hSession == 0 || ulCount == 0 || !pTemplate)
        return CKR_ARGUMENTS_BAD;
    // The lock is taken through the caller's own p11_, so it is still held when this helper
    // returns and covers the object work that follows. The callers use slot and session only after
    // CKR_OK.
    return p11_.LockSession(hSession, true, nullptr, slot, session);
}

} // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    P11_ENTER("C_CreateObject");
    P11_VALUE("hSession", hSession);
    P11_TRACE_TEMPLATE(pTemplate, ulCount);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // An empty template is refused here, since the object's class must come from it.
    if (!pTemplate || hSession == 0 || !phObject || ulCount == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    CK_ULONG cls = 0, sub = 0;
    // The class and its subtype are read first because both the attribute list and the final
    // object are built from them.
    if ((rv = AttrTemplateGetClass(pTemplate, ulCount, &cls, &sub)) != CKR_OK)
        P11_LEAVE(rv);
    AttrList *list = nullptr;
    // Turns the caller's template into the module's own attribute list under the rules for
    // creation. From here on there is a list to account for on the way out.
    if ((rv = ObjBuildFromTemplate(pTemplate, ulCount, P11_MODE_CREATE, cls, sub, &list)) != CKR_OK)
        P11_LEAVE(rv);
    // A private key must be a private object. The test runs on the built list, not on the raw
    // template, so it sees the value the object would really carry.
    if (cls == CKO_PRIVATE_KEY && !ObjIsPrivate(list)) {
        // ObjCreate is not reached on this path, so the list has to be freed here.
        ObjFree(list);
        P11_LEAVE(CKR_TEMPLATE_INCONSISTENT);
    }
    // The new handle goes into a local first, so *phObject is left untouched when creation fails.
    CK_OBJECT_HANDLE made = 0;
    if ((rv = ObjCreate(&made, session, slot, list, cls, sub)) == CKR_OK) {
        *phObject = made;
        P11_VALUE("hObject", made);
    }
    P11_LEAVE(rv);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    P11_ENTER("C_CopyObject");
    P11_VALUE("hSession", hSession);
    P11_VALUE("hObject", hObject);
    P11_TRACE_TEMPLATE(pTemplate, ulCount);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // A copy needs at least one template attribute: a zero ulCount is refused, not taken as a
    // plain duplicate.
    if (!phNewObject || !pTemplate || ulCount == 0 || hSession == 0 || hObject == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    CK_OBJECT_HANDLE made = 0;
    // Source lookup and template changes both happen inside ObjCopy; *phNewObject is set only when
    // it succeeds.
    if ((rv = ObjCopy(&made, session, slot, hObject, pTemplate, ulCount)) == CKR_OK) {
        *phNewObject = made;
        P11_VALUE("hNewObject", made);
    }
    P11_LEAVE(rv);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    P11_ENTER("C_DestroyObject");
    P11_VALUE("hSession", hSession);
    P11_VALUE("hObject", hObject);
    // Arguments come before state here, the reverse of C_CreateObject: a zero handle gives
    // CKR_ARGUMENTS_BAD even when the library is down.
    if (hSession == 0 || hObject == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &session);
    // The slot and session are valid only after a successful lock, so a failed lock skips the
    // destroy and its code is returned as it is.
    if (rv == CKR_OK)
        rv = ObjDestroy(session, slot, hObject);
    P11_LEAVE(rv);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    P11_ENTER("C_GetObjectSize");
    P11_VALUE("hSession", hSession);
    P11_VALUE("hObject", hObject);
    if (hObject == 0 || hSession == 0 || !pulSize)
        return CKR_ARGUMENTS_BAD;
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    ObjRef ref;
    // The size is computed from the object's attribute list, and *pulSize is written only if the
    // handle resolves.
    if ((rv = ObjGetByHandle(&ref, slot, session, hObject)) == CKR_OK)
        *pulSize = AttrListSize(ref.list);
    P11_LEAVE(rv);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    P11_ENTER("C_GetAttributeValue");
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = StartAttributeCall(p11_, hSession, hObject, pTemplate, ulCount, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    ObjRef ref;
    // Resolves the handle within this slot and session; ref.list is used only after this succeeds.
    if ((rv = ObjGetByHandle(&ref, slot, session, hObject)) != CKR_OK)
        P11_LEAVE(rv);
    // The values are written into the caller's own template. On success it is traced a second
    // time, now showing the results, where the trace at the start showed the request.
    if ((rv = ObjGetAttributeValue(ref.list, pTemplate, ulCount)) != CKR_OK)
        P11_ERROR("Get Attribute value error\n");
    else
        P11_TRACE_TEMPLATE(pTemplate, ulCount);
    P11_LEAVE(rv);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    P11_ENTER("C_SetAttributeValue");
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = StartAttributeCall(p11_, hSession, hObject, pTemplate, ulCount, &slot, &session);
    // Unlike the read path, no ObjRef is fetched here: ObjSetAttributeValue takes the handle and
    // finds the object itself.
    if (rv == CKR_OK)
        rv = ObjSetAttributeValue(session, slot, hObject, pTemplate, ulCount);
    P11_LEAVE(rv);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    P11_ENTER("C_FindObjectsInit");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulCount", ulCount);
    P11_TRACE_TEMPLATE(pTemplate, ulCount);
    // Only the session handle is checked here. A zero ulCount passes on to ObjFindInit, since a
    // search without criteria is a valid request in PKCS #11.
    if (hSession == 0) {
        P11_ERROR("\tInvalid parameter hSession! in C_FindObjectsInit() \n ");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // A session holds one search at a time. A second start is refused before ObjFindInit runs, so
    // the handles and position of the running search are kept.
    if (session->find.active) {
        P11_ERROR("\tC_FindObjectsInit has been actived! in in C_FindObjectsInit() \n ");
        P11_ERROR_NUMBER(31);
        P11_LEAVE(CKR_OPERATION_ACTIVE);
    }
    P11_LEAVE(ObjFindInit(session, slot, pTemplate, ulCount));
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    P11_ENTER("C_FindObjects");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulMaxObjectCount", ulMaxObjectCount);
    if (!phObject || hSession == 0 || !pulObjectCount)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Session *session = nullptr;
    // No slot is asked for: the results already sit in the session's find context, so the slot
    // number is not needed.
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    P11FindContext &f = session->find;
    if (!f.active) {
        P11_ERROR_NUMBER(32);
        P11_LEAVE(CKR_OPERATION_NOT_INITIALIZED);
    }
    // Hands out the next batch. With count 10, position 8 and ulMaxObjectCount 5, n is 2; the call
    // after that gets 0, which tells the caller the search is exhausted. Comparing first keeps the
    // unsigned subtraction from wrapping.
    u64 n = f.position < f.count ? f.count - f.position : 0;
    if (n > ulMaxObjectCount)
        n = ulMaxObjectCount;
    *pulObjectCount = n;
    // A missing handle array matters only when there is something to copy, so a search with no
    // matches still succeeds.
    if (n && !f.handles) {
        P11_ERROR_NUMBER(4);
        P11_LEAVE(CKR_FUNCTION_FAILED);
    }
    for (u64 i = 0; i < n; ++i) {
        phObject[i] = f.handles[f.position + i];
        P11_VALUE("find obj handle", phObject[i]);
    }
    // Moves on only after the copy, so the next call continues behind the last handle given out.
    // The search stays active even when used up, until C_FindObjectsFinal ends it.
    f.position += n;
    P11_VALUE("ulObjectCount", n);
    P11_LEAVE(CKR_OK);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    P11_ENTER("C_FindObjectsFinal");
    P11_VALUE("hSession", hSession);
    if (hSession == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Session *session = nullptr;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    P11FindContext &f = session->find;
    if (!f.active) {
        P11_ERROR_NUMBER(32);
        P11_LEAVE(CKR_OK);
    }
    // Ends the search, which C_FindObjectsInit requires before this session can start another.
    ObjFindFinal(session);
    P11_LEAVE(CKR_OK);
}

} // extern "C"
