/* Objects and their handles: session objects kept by the session that made
 * them (handle 0x80000000 | number), token objects kept on the key by PKLib
 * (read into a fresh list for each use). Everything here runs under the
 * library mutex and the session's slot lock. */
#pragma once

#include "attribute/attr_list.h"
#include "ko/pklib.h"
#include "session/sess_session.h"

#define P11_SESSION_OBJECT_BIT 0x80000000UL
/* Session-object handles: the top four bits are 8. */
#define P11_IS_SESSION_OBJECT(h) (((u64)(h) >> 28) == 0x8u)
/* The room a token object's stored attributes are read into. */
#define P11_TOKEN_OBJECT_ROOM 32768u

/* An object's attribute list for one call: a session object's own list, or
 * a token object's read copy, which is freed with the reference. */
class ObjRef {
public:
    ObjRef() = default;
    ~ObjRef() { Reset(); }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    AttrList *list = nullptr;
    bool owned = false;
    /* A token key of a container: where its pair lives, as the read found. */
    bool placed = false;
    PKLibKeyPlace place{};
    void Reset()
    {
        if (owned)
            ObjFree(list);
        list = nullptr;
        owned = false;
        placed = false;
    }
};

/* The object of a handle as the calling session sees it: a session object
 * of any session of the slot, or a token object read from the key. A
 * private object is not the business of a session without the user's
 * login (CKR_USER_NOT_LOGGED_IN). */
CK_RV ObjGetByHandle(ObjRef *ref, u64 slotId, P11Session *session, CK_OBJECT_HANDLE handle);
/* Makes the object of a built list in the session or on the token, by the
 * session's state; takes the list (freed on failure and for token
 * objects). */
CK_RV ObjCreate(CK_OBJECT_HANDLE *handle, P11Session *session, u64 slotId, AttrList *list,
                CK_ULONG objectClass, CK_ULONG subtype);
CK_RV ObjCopy(CK_OBJECT_HANDLE *newHandle, P11Session *session, u64 slotId, CK_OBJECT_HANDLE source,
              const CK_ATTRIBUTE *tmpl, CK_ULONG count);
CK_RV ObjDestroy(P11Session *session, u64 slotId, CK_OBJECT_HANDLE handle);
CK_RV ObjSetAttributeValue(P11Session *session, u64 slotId, CK_OBJECT_HANDLE handle,
                           const CK_ATTRIBUTE *tmpl, CK_ULONG count);
/* Fills the template from the list: lengths for null values, values where
 * the room suffices; every entry is visited, the last failure is the
 * result. */
CK_RV ObjGetAttributeValue(const AttrList *list, CK_ATTRIBUTE *tmpl, CK_ULONG count);
/* The matching handles of the slot's session objects and token objects,
 * gathered into the session's find context. */
CK_RV ObjFindInit(P11Session *session, u64 slotId, const CK_ATTRIBUTE *tmpl, CK_ULONG count);
/* Ends a search: the gathered handles are dropped. */
void ObjFindFinal(P11Session *session);
/* Whether the session may see private objects (the user is logged in). */
bool ObjSessionSeesPrivate(const P11Session *session);
