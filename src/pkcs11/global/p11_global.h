/* The module frame: library state, the slot table, the library mutex and
 * the slot lock every entry point takes, the result mapping, the device-event
 * callback, and the entry/exit frame of every C_* function. */
#pragma once

#include <atomic>

#include "ko/p11_vendor.h"
#include "ko/runtime.h"
#include "misc/p11_list.h"

struct P11Session;

/* Entries 0..31 belong to slot ids 1..32; entry 32 absorbs device events of
 * other ids and is never looked up by an entry point. */
#define P11_SLOT_COUNT 32u
#define P11_SLOT_SPARE 32u

struct P11SlotEntry {
    u64 slotId;        /* 0: unused */
    u64 loginUserType; /* CK_USER_TYPE of the last successful login */
    u8 *cachedPin;     /* the SO PIN of the last SO login, enciphered */
    u8 cachedPinLen;
    u8 *pinKey; /* its 16-byte key */
    u8 pinKeyLen;
    P11ListNode *sessions; /* P11Session, sorted by handle */
    u64 eventWord;         /* 0 none, 1 inserted, 2 removed */
    u8 connected;
};

/* Waiter marks of C_WaitForSlotEvent. */
#define P11_WAITER_NONE 0u
#define P11_WAITER_WAITING 1u
#define P11_WAITER_LEFT 2u

extern P11SlotEntry g_P11SlotTable[P11_SLOT_COUNT + 1];
extern std::atomic<u32> P11WaiterState;

bool P11IsInitialized(void);
void P11SetInitialized(bool on);

/* The library mutex: recursive, made by the first C_Initialize that gets
 * past its argument checks and kept for the life of the process, so that a
 * call racing with C_Finalize never waits on a freed mutex (a forked child's
 * first C_Initialize makes the child's own). */
CK_RV P11MutexCreate(void);
CK_RV P11MutexLock(void);
CK_RV P11MutexUnlock(void);
CK_RV P11MutexDestroy(void);

/* Library mutex, then (withSlotLock) the slot lock of the session's slot;
 * the slot locked is written back for P11Unlock. On failure nothing stays
 * held. */
CK_RV P11Lock(bool withSlotLock, CK_SESSION_HANDLE session, bool *mutexHeld, bool *slotLockHeld,
              u64 *lockedSlot);
void P11Unlock(u64 lockedSlot, bool mutexHeld, bool slotLockHeld);

CK_RV P11MapError(const char *function, u64 code);
/* A wrong-PIN code is kept as the session's device error and becomes
 * CKR_PIN_INCORRECT; anything else passes. */
CK_RV P11MapPinError(P11Session *session, u64 code);

/* CKR_SLOT_ID_INVALID for ids outside 1..32; connects the slot on first use
 * (a failed connect is retried on the next use). */
CK_RV P11GetSlotEntry(CK_SLOT_ID slotId, P11SlotEntry **entry, u64 *slotIndex);
void P11SlotEntryClear(P11SlotEntry *entry);
CK_RV P11LibInit(void);
CK_RV P11LibRelease(void);
/* Device-event callback index 2 of the slot service. */
void SlotEventCallback(u32 slotId, u32 eventType);
/* Runs the slot service's change detection (removal callbacks close the
 * sessions of a pulled key) and tells whether the slot is gone. */
bool P11SlotGone(u64 slotId);

/* Log lines of the module. */
void P11LogError(const char *file, u32 line, const char *text);
void P11LogErrorNumber(const char *file, u32 line, int number);
void P11LogValue(const char *file, u32 line, const char *label, u64 value);
#define P11_ERROR(text) P11LogError(__FILE__, __LINE__, (text))
#define P11_ERROR_NUMBER(n) P11LogErrorNumber(__FILE__, __LINE__, (n))
#define P11_VALUE(label, v) P11LogValue(__FILE__, __LINE__, (label), (u64)(v))

/* The frame of one C_* call: start line, initialised check, locks, result
 * mapping and end line. Locks still held when it goes out of scope are
 * released. */
class P11Entry {
public:
    P11Entry(const char *file, u32 line, const char *name);
    ~P11Entry() { Unlock(); }
    P11Entry(const P11Entry &) = delete;
    P11Entry &operator=(const P11Entry &) = delete;

    /* "Library not initilized" logged when not. */
    bool Initialized(u32 line) const;
    /* P11Lock; and checks again under the mutex that the library is still
     * initialised (a C_Finalize may have run while this call waited). */
    CK_RV Lock(bool withSlotLock, CK_SESSION_HANDLE session = 0, bool needInitialized = true);
    void Unlock();
    /* Lock without the slot lock, then the slot's entry (connected on first
     * use). */
    CK_RV LockSlot(CK_SLOT_ID slotId, P11SlotEntry **entry = nullptr, u64 *slotIndex = nullptr,
                   bool needInitialized = true);
    /* Lock (with or without the session's slot lock), then the session, its
     * entry and its slot; each output is written only when given. */
    CK_RV LockSession(CK_SESSION_HANDLE handle, bool withSlotLock, P11SlotEntry **entry,
                      u64 *slotId, P11Session **session);
    /* The slot lock taken after LockSession without it, once the call knows
     * it needs the token. */
    CK_RV AddSlotLock(u64 slotId);
    /* A failure of this call that comes from the slot service is checked
     * against the removal of the key: a call on a session of a pulled key
     * answers CKR_DEVICE_REMOVED, a call on a slot without a key
     * CKR_TOKEN_NOT_PRESENT. Lock with the slot lock watches the session's
     * slot. */
    void Watch(u64 slotId, bool session = false)
    {
        watched_ = slotId;
        removedRv_ = session ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_PRESENT;
    }
    /* Unlock, map, end line. */
    CK_RV Leave(CK_RV rv, u32 line);
    const char *Name() const { return name_; }

private:
    const char *file_;
    const char *name_;
    bool mutexHeld_ = false;
    bool slotLockHeld_ = false;
    u64 lockedSlot_ = 0;
    u64 watched_ = 0;
    CK_RV removedRv_ = CKR_TOKEN_NOT_PRESENT;
};

/* A call into a library that has ended (unloaded, or its process exiting)
 * is refused before it touches anything; a call in flight when the process
 * exits is waited for. */
#define P11_ENTER(name)                                                                            \
    ko::EntryCall p11Call_;                                                                        \
    if (!p11Call_.Admitted())                                                                      \
        return CKR_CRYPTOKI_NOT_INITIALIZED;                                                       \
    P11Entry p11_(__FILE__, __LINE__, (name))
#define P11_LEAVE(rv) return p11_.Leave((rv), __LINE__)
#define P11_INITIALIZED() p11_.Initialized(__LINE__)
