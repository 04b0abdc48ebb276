/* Sessions of a slot: handles, the sorted list, login states and the end of
 * a session. */
#include "session/sess_session.h"

#include <stdlib.h>

#include <initializer_list>

namespace {

// Looks up, adds, closes and counts the sessions of a slot entry, and moves their login state.
// Sessions hang off entry->sessions, each with its own list of objects; both lists are searched by
// the u64 that starts the item. A removal can change the head, so the returned one has to be
// stored back. The list calls are given FreeSessionItem or FreeSessionObject, so that what a node
// holds is freed with it.
void FreeSessionObject(void *item)
{
    auto *obj = static_cast<P11SessionObject *>(item);
    if (!obj)
        return;
    ObjFree(obj->attrs);
    free(obj);
}

void FreeSessionItem(void *item) { SessFree(static_cast<P11Session *>(item)); }

P11Session *SessionOf(const P11ListNode *node) { return static_cast<P11Session *>(node->item); }

bool InState(u64 state, std::initializer_list<u64> states)
{
    for (u64 s : states) {
        if (state == s)
            return true;
    }
    return false;
}

} // namespace

CK_RV SessFind(CK_SESSION_HANDLE handle, P11SlotEntry **entry, u64 *slotId, P11Session **session)
{
    // Number 0 is refused, and the index is checked before it is used on the table. Handle 0x20005
    // means index 2, number 5.
    if (P11_SESSION_NUMBER(handle) == 0 || P11_SESSION_SLOT_INDEX(handle) >= P11_SLOT_COUNT) {
        P11_ERROR("Session Handle invalid");
        return CKR_SESSION_HANDLE_INVALID;
    }
    P11SlotEntry *e = &g_P11SlotTable[P11_SESSION_SLOT_INDEX(handle)];
    // entry and slotId are filled before the lookup, so they may be set even when the session
    // turns out to be unknown.
    if (entry)
        *entry = e;
    if (slotId)
        *slotId = e->slotId;
    const u64 key = handle;
    P11ListNode *node = P11ListFind(e->sessions, &key, P11ListCmpFirstU64);
    if (!node) {
        P11_ERROR("Session handle invalid");
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (session)
        *session = SessionOf(node);
    return CKR_OK;
}

CK_RV SessNewHandle(P11SlotEntry *entry, u64 *handle)
{
    return P11ListNextNumber(entry->sessions, handle) ? CKR_OK : CKR_SESSION_COUNT;
}

// On CKR_HOST_MEMORY the entry's head stays as it was and the session is not freed here, so it
// remains the caller's.
CK_RV SessAdd(P11SlotEntry *entry, P11Session *session)
{
    P11ListNode *head = P11ListInsert(entry->sessions, session, P11ListCmpFirstU64);
    if (!head)
        return CKR_HOST_MEMORY;
    entry->sessions = head;
    return CKR_OK;
}

// An unknown handle is not an error: nothing is removed and CKR_OK comes back.
CK_RV SessClose(P11SlotEntry *entry, CK_SESSION_HANDLE handle)
{
    const u64 key = handle;
    P11ListNode *node = P11ListFind(entry->sessions, &key, P11ListCmpFirstU64);
    if (node)
        entry->sessions = P11ListRemove(node, FreeSessionItem);
    return CKR_OK;
}

CK_RV SessCloseAll(P11SlotEntry *entry)
{
    P11ListNode *head = entry->sessions;
    // The list is detached before it is freed, so the entry does not point at freed nodes.
    entry->sessions = nullptr;
    P11ListFreeAll(head, FreeSessionItem);
    return CKR_OK;
}

// Releases what the session owns, then the session itself. It does not unlink it from
// entry->sessions, so a listed session has to go through SessClose.
CK_RV SessFree(P11Session *session)
{
    if (!session)
        return CKR_OK;
    free(session->find.handles);
    mechOperationFree(&session->encrypt, kP11OpEncrypt);
    mechOperationFree(&session->decrypt, kP11OpDecrypt);
    mechOperationFree(&session->digest, kP11OpDigest);
    mechOperationFree(&session->sign, kP11OpSign);
    mechOperationFree(&session->verify, kP11OpVerify);
    // The recover contexts are P11SignContext too, so they are released as the sign and verify
    // kinds.
    mechOperationFree(&session->signRecover, kP11OpSign);
    mechOperationFree(&session->verifyRecover, kP11OpVerify);
    P11ListFreeAll(session->objects, FreeSessionObject);
    free(session);
    return CKR_OK;
}

P11ListNode *SessRemoveObject(P11ListNode *objects, u64 number)
{
    P11ListNode *node = P11ListFind(objects, &number, P11ListCmpFirstU64);
    return node ? P11ListRemove(node, FreeSessionObject) : objects;
}

CK_RV SessDropPrivateObjects(P11SlotEntry *entry)
{
    for (P11ListNode *s = entry->sessions; s; s = s->next) {
        P11Session *session = SessionOf(s);
        P11ListNode *o = session->objects;
        while (o) {
            // Taken first, because o must not be read after its removal.
            P11ListNode *next = o->next;
            if (ObjIsPrivate(static_cast<P11SessionObject *>(o->item)->attrs))
                session->objects = P11ListRemove(o, FreeSessionObject);
            o = next;
        }
    }
    return CKR_OK;
}

bool SessExistsWithState(const P11SlotEntry *entry, u32 stateClass)
{
    for (const P11ListNode *n = entry->sessions; n; n = n->next) {
        const u64 state = SessionOf(n)->state;
        bool hit;
        switch (stateClass) {
        case 1:
            hit = state == CKS_RW_SO_FUNCTIONS;
            break;
        case 2:
            hit = InState(state, {CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS});
            break;
        case 3:
            hit = InState(state, {CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION});
            break;
        default:
            hit = InState(state, {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS});
            break;
        }
        if (hit)
            return true;
    }
    return false;
}

// The first session that is not public decides; with no session, or only public ones, both outputs
// stay false.
void SessGetLoginState(const P11SlotEntry *entry, bool *soLoggedIn, bool *userLoggedIn)
{
    *soLoggedIn = *userLoggedIn = false;
    for (const P11ListNode *n = entry->sessions; n; n = n->next) {
        const u64 state = SessionOf(n)->state;
        if (InState(state, {CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS})) {
            *userLoggedIn = true;
            return;
        }
        if (state == CKS_RW_SO_FUNCTIONS) {
            *soLoggedIn = true;
            return;
        }
    }
}

CK_RV SessSetLoginState(P11SlotEntry *entry, u64 pinType, bool login)
{
    for (P11ListNode *n = entry->sessions; n; n = n->next) {
        u64 &state = SessionOf(n)->state;
        // A user login takes state 0 to 1 and 2 to 3, a logout the reverse; an SO session (4)
        // matches no branch and keeps its state.
        if (pinType == P11_PIN_TYPE_USER) {
            if (login && state == CKS_RO_PUBLIC_SESSION)
                state = CKS_RO_USER_FUNCTIONS;
            else if (login && state == CKS_RW_PUBLIC_SESSION)
                state = CKS_RW_USER_FUNCTIONS;
            else if (!login && state == CKS_RW_USER_FUNCTIONS)
                state = CKS_RW_PUBLIC_SESSION;
            else if (!login && state == CKS_RO_USER_FUNCTIONS)
                state = CKS_RO_PUBLIC_SESSION;
        } else {
            // The old state is not looked at: a read-only session would turn read-write too, so
            // callers need to rule those out first, for example with SessExistsWithState and class
            // 0.
            state = login ? CKS_RW_SO_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
        }
    }
    return CKR_OK;
}

CK_RV SessCount(const P11SlotEntry *entry, u64 *rwCount, u64 *count)
{
    u64 all = 0, rw = 0;
    for (const P11ListNode *n = entry->sessions; n; n = n->next) {
        ++all;
        // The bool adds 1 or 0: sessions in states 0, 2 and 3 give all = 3 and rw = 2.
        rw += InState(SessionOf(n)->state,
                      {CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS});
    }
    if (rwCount)
        *rwCount = rw;
    if (count)
        *count = all;
    return CKR_OK;
}

bool SessOperationActive(const P11Session *session)
{
    return session->find.active || session->encrypt.active || session->decrypt.active ||
           session->digest.active || session->sign.active || session->verify.active ||
           session->signRecover.active || session->verifyRecover.active;
}
