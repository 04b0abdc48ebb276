/* Sessions of a slot and the login state they carry. A slot's sessions live
 * in its slot-table entry as a list sorted by handle; the login state of a
 * slot is the state of its sessions, which move together. Everything here
 * runs under the library mutex. */
#pragma once

#include "attribute/attr_list.h"
#include "crypto/mech_context.h"
#include "global/p11_global.h"

/* Handle: slot index (slot id - 1) << 16 | number 1..0xFFFE. */
#define P11_SESSION_NUMBER_MAX 0xFFFEu
#define P11_SESSION_SLOT_INDEX(h) ((u64)(h) >> 16)
#define P11_SESSION_NUMBER(h) ((u64)(h)&0xFFFFu)

/* CKU_SO and CKU_USER as PIN types of a slot's login. */
#define P11_PIN_TYPE_SO 0u
#define P11_PIN_TYPE_USER 1u

/* Find context of a session. */
struct P11FindContext {
    u8 active;
    u64 *handles;
    u64 count;
    u64 capacity;
    u64 position;
};

/* A session object: its number and its attribute list. */
struct P11SessionObject {
    u64 number; /* first: the list is sorted on it */
    AttrList *attrs;
};

struct P11Session {
    u64 handle; /* first: the list is sorted on it */
    u64 flags;
    u64 state;
    u64 deviceError; /* the last wrong-PIN slot-service code */
    void *pApplication;
    CK_NOTIFY notify;
    P11ListNode *objects; /* P11SessionObject, sorted by number */
    P11SlotEntry *entry;
    P11FindContext find;
    P11CipherContext encrypt;
    P11CipherContext decrypt;
    P11DigestContext digest;
    P11SignContext sign;
    P11SignContext verify;
    P11SignContext signRecover;
    P11SignContext verifyRecover;
};

/* The entry, slot id and session of a handle; CKR_SESSION_HANDLE_INVALID for
 * a malformed or unknown one. Each output is written only when given. */
CK_RV SessFind(CK_SESSION_HANDLE handle, P11SlotEntry **entry, u64 *slotId, P11Session **session);
CK_RV SessNewHandle(P11SlotEntry *entry, u64 *handle);
CK_RV SessAdd(P11SlotEntry *entry, P11Session *session);
CK_RV SessClose(P11SlotEntry *entry, CK_SESSION_HANDLE handle);
CK_RV SessCloseAll(P11SlotEntry *entry);
CK_RV SessFree(P11Session *session);
/* Removes and frees one session object; returns the list's new head. */
P11ListNode *SessRemoveObject(P11ListNode *objects, u64 number);
CK_RV SessDropPrivateObjects(P11SlotEntry *entry);
/* class 1: a session in state 4; 2: in state 1 or 3; 3: in 0 or 2; other: 0 or 1. */
bool SessExistsWithState(const P11SlotEntry *entry, u32 stateClass);
void SessGetLoginState(const P11SlotEntry *entry, bool *soLoggedIn, bool *userLoggedIn);
CK_RV SessSetLoginState(P11SlotEntry *entry, u64 pinType, bool login);
CK_RV SessCount(const P11SlotEntry *entry, u64 *rwCount, u64 *count);
/* Whether any operation (find, cipher, digest, sign, verify, recover) is
 * active in the session. */
bool SessOperationActive(const P11Session *session);

/* The SO PIN of the last SO login, enciphered under a per-entry random key. */
CK_RV SessCachePin(P11SlotEntry *entry, const u8 *pin, u64 length);
CK_RV SessGetCachedPin(P11SlotEntry *entry, u8 *out, u32 *length);
void SessClearCachedPin(P11SlotEntry *entry);
