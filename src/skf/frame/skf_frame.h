/* The frame under every SKF function: the handle records and their lists,
 * the one recursive SKF mutex a call holds from its first handle lookup to
 * its exit, the closing cascades, the mapping of slot-service results to SKF
 * results, and the library's lazy set-up. */
#pragma once

#include <stdint.h>
#include <string.h>

#include "ko/gm_blobs.h"
#include "ko/skf.h"
#include "ko/platform_skf.h"
#include "ko/runtime.h"
#include "ko/slot.h"

/* Handle kinds (bits 24-31 of a handle; bits 0-23 are a random id). */
#define SKF_KIND_DEV 0u
#define SKF_KIND_APP 1u
#define SKF_KIND_CNT 2u
#define SKF_KIND_HASH 3u
#define SKF_KIND_KEY 4u
#define SKF_KIND_MAC 5u
#define SKF_KIND_AGREEMENT 6u
#define SKF_HANDLE_KIND(h) ((u32)((h) >> 24) & 0xFFu)

/* Slot-service code of a device whose key was pulled out. */
#define KO_R_SKF_TOKEN_GONE 0xE0600010u

/* Records, one per handle; the handle is the first field of each. */
typedef struct SkfDevRecord {
    u64 hHandle;
    u32 u4SlotId;
    u32 u4Removals; /* the slot's removal count when connected */
} SkfDevRecord;

typedef struct SkfAppRecord {
    u64 hHandle;
    u64 hDev;
    u32 u4SlotId;
    char szName[33];
    u32 u4AppHandle;
} SkfAppRecord;

typedef struct SkfCntRecord {
    u64 hHandle;
    u64 hDev;
    u64 hApp;
    u32 u4SlotId;
    u32 u4AppHandle;
    u32 u4CntHandle;
} SkfCntRecord;

typedef struct SkfHashRecord {
    u64 hHandle;
    u64 hDev;
    u64 u8Reserved[2];
    u32 u4HashHandle; /* 0 once released */
    u32 u4SlotId;
    u32 u4HashAlgId;
    u32 u4ZaPending;
    u8 au1Za[32];
    u32 u4Finished; /* the slot object has had its final block */
    u32 u4Spare;
} SkfHashRecord;

typedef struct SkfKeyRecord {
    u64 hHandle;
    u64 hDev;
    u64 hApp; /* 0 for keys made on a device */
    u64 hCnt; /* 0 for keys made on a device or application */
    u32 u4SlotId;
    u32 u4CipherId;
    u32 u4Mode;
    u32 u4Padding;
    u32 u4KeyLen;
    u8 au1Key[32]; /* only for keys whose value the library knows */
    u8 au1Partial[32];
    u32 u4Buffered;
    u32 u4SoftCipher;
    u64 u8SKeyHandle;
} SkfKeyRecord;

typedef struct SkfMacRecord {
    u64 hHandle;
    u64 hKey;
    u64 hDev;
    u64 hApp;
    u64 hCnt;
    u32 u4SlotId;
    u32 u4Reserved;
    u64 u8Reserved[4];
    u64 u8SKeyHandle;
} SkfMacRecord;

typedef struct SkfAgreementRecord {
    u64 hHandle;
    u64 hDev;
    u64 hApp;
    u64 hCnt;
    u32 u4SlotId;
    u32 u4CipherId;
    u32 u4Mode;
    u64 u8AgrHandle;
} SkfAgreementRecord;

static_assert(sizeof(SkfDevRecord) == 16, "device record");
static_assert(sizeof(SkfAppRecord) == 64, "application record");
static_assert(offsetof(SkfAppRecord, szName) == 20, "application name");
static_assert(offsetof(SkfAppRecord, u4AppHandle) == 56, "slot application handle");
static_assert(sizeof(SkfCntRecord) == 40, "container record");
static_assert(sizeof(SkfHashRecord) == 88, "hash record");
static_assert(offsetof(SkfHashRecord, u4HashHandle) == 32, "slot hash handle");
static_assert(offsetof(SkfHashRecord, au1Za) == 48, "Za");
static_assert(offsetof(SkfHashRecord, u4Finished) == 80, "finished flag");
static_assert(sizeof(SkfKeyRecord) == 136, "session-key record");
static_assert(offsetof(SkfKeyRecord, au1Key) == 52, "key value");
static_assert(offsetof(SkfKeyRecord, u4Buffered) == 116, "buffered count");
static_assert(offsetof(SkfKeyRecord, u8SKeyHandle) == 128, "slot session key");
static_assert(sizeof(SkfMacRecord) == 88, "MAC record");
static_assert(offsetof(SkfMacRecord, u8SKeyHandle) == 80, "MAC's session key");
static_assert(sizeof(SkfAgreementRecord) == 56, "agreement record");
static_assert(offsetof(SkfAgreementRecord, u8AgrHandle) == 48, "slot agreement handle");

/* The configured algorithm of the library-side ECB path. */
typedef struct SkfSoftCipherCfg {
    u32 u4Size; /* 12 */
    u32 u4AlgId;
    u32 u4SoftCipher;
} SkfSoftCipherCfg;

KO_BEGIN_DECLS

/* ---- Set-up and tear-down ---- */
u32 SkfGlobalInit(void);
void SkfGlobalRelease(void);
const SkfSoftCipherCfg *SkfGetSoftCipherCfg(void);

/* ---- The SKF mutex, held through a call's lock flag ---- */
u32 SkfLock(u32 *flag);
void SkfUnlock(u32 *flag);
void SkfLockLevelChanged(i32 delta);

/* ---- Keys held by a thread from SKF_LockDev to SKF_UnlockDev ---- */
void SkfHoldTaken(u32 slot);
void SkfHoldReleased(u32 slot);
void SkfHoldsWake(void);
/* When another thread of this process holds the slot and this lookup took
 * the SKF mutex first in its thread: lets the mutex go, waits for the hold
 * to end (at most *waitMs when given, which is lessened by the wait) and
 * gives 1 (the handle is to be looked up again); else 0. */
u32 SkfAwaitSlot(u32 slot, u32 *flag, u32 *waitMs);

/* ---- Lookups: the mutex is taken through the flag; the record stays valid
 * while it is held. A missing handle gives 0x0A000005; so does a child of a
 * device whose key was pulled out (the records under it are dropped then),
 * and the device itself gives 0xE0600010 until it is disconnected. ---- */
u32 SkfFindDevHandle(u64 h, SkfDevRecord **rec, u32 *flag);
u32 SkfFindAppHandle(u64 h, SkfAppRecord **rec, u32 *flag);
u32 SkfFindCntHandle(u64 h, SkfCntRecord **rec, u32 *flag);
u32 SkfFindHashHandle(u64 h, SkfHashRecord **rec, u32 *flag);
u32 SkfFindKeyHandle(u64 h, SkfKeyRecord **rec, u32 *flag);
u32 SkfFindMacHandle(u64 h, SkfMacRecord **rec, u32 *flag);
u32 SkfFindAgreementHandle(u64 h, SkfAgreementRecord **rec, u32 *flag);
/* The device record also when its key was pulled out (disconnecting). */
u32 SkfFindDevHandleAny(u64 h, SkfDevRecord **rec, u32 *flag);
/* A device lookup that waits at most *waitMs for another thread's hold of
 * its key and leaves in *waitMs what is left of that time. */
u32 SkfFindDevHandleWithin(u64 h, SkfDevRecord **rec, u32 *flag, u32 *waitMs);

/* ---- Handle makers: the record's handle field is written and a copy is
 * added. Only SkfNewDevHandle takes the mutex itself; the others run under
 * the caller's hold. ---- */
u32 SkfNewDevHandle(SkfDevRecord *rec);
u32 SkfNewAppHandle(SkfAppRecord *rec);
u32 SkfNewCntHandle(SkfCntRecord *rec);
u32 SkfNewHashHandle(SkfHashRecord *rec);
u32 SkfNewKeyHandle(SkfKeyRecord *rec);
u32 SkfNewMacHandle(SkfMacRecord *rec);
u32 SkfNewAgreementHandle(SkfAgreementRecord *rec);

/* ---- Closing: each releases the slot objects of the records it removes
 * (while the key is there) and removes the records below the handle. ---- */
u32 SkfCloseDevHandle(u64 hDev);
u32 SkfCloseAppHandle(u64 hApp);
u32 SkfCloseCntHandle(u64 hCnt);
u32 SkfCloseHashHandle(u64 h);
u32 SkfCloseKeyHandle(u64 h);
u32 SkfCloseMacHandle(u64 h);
u32 SkfCloseAgreementHandle(u64 h);
u32 SkfCloseHandleByKind(u64 h);

/* Every application record of this slot and exactly this name (closing
 * them), and every container record holding this slot container handle. */
u32 SkfCloseAppsByName(u32 slot, const char *name);
u32 SkfCloseCntsBySlotHandle(u32 slotCntHandle);

/* PIN texts: the product's format rule (hook 7) when it has one, and the
 * length of a PIN (0 for none; at most the slot service's 64-byte field). */
u32 SkfCheckPinFormat(u32 skfPinType, const char *pin);
u32 SkfPinLength(const char *pin, u32 *length);

/* The token information record (version 2) of a slot. */
u32 SkfReadTokenInfo(u32 slot, BlkTokenInfoTag *info);

/* ---- Results ---- */
u32 SkfMapError(const char *function, u32 code, u32 *flag);
u32 SkfCachePinVerify(u32 slot, u32 app, u32 opClass);

/* ---- Device events (the event ring) ---- */
u32 SkfEventRingInit(void);
void SkfEventRingRelease(void);
void SkfDevEventRecord(u32 slot, u32 event);
/* Removals of a slot's key seen so far. */
u32 SkfSlotRemovals(u32 slot);

KO_END_DECLS

namespace ko::skf {

inline u64 H(const void *handle) { return (u64)(uintptr_t)handle; }
inline HANDLE ToHandle(u64 h) { return (HANDLE)(uintptr_t)h; }

/* One KoSKF_* call: the enter line, the lock flag its lookups share, and on
 * the way out the result mapping (which releases the mutex) and the leave
 * line. The mutex is released too when the call leaves some other way. */
class Call {
public:
    Call(const char *file, u32 line, const char *name);
    Call(const char *file, u32 line, const char *name, const char *handleName, u64 handle);
    ~Call() { SkfUnlock(&flag_); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    /* Runs the body (exceptions become a failure), then Leave. */
    template <class F>
    u32 Run(u32 line, F &&body)
    {
        return Leave(line, ko::Guard(file_, line, body));
    }
    u32 Leave(u32 line, u32 code);

    u32 Dev(const void *h, SkfDevRecord **r) { return SkfFindDevHandle(H(h), r, &flag_); }
    u32 App(const void *h, SkfAppRecord **r) { return SkfFindAppHandle(H(h), r, &flag_); }
    u32 Cnt(const void *h, SkfCntRecord **r) { return SkfFindCntHandle(H(h), r, &flag_); }
    /* A container handle's record and the slot service's attributes of the
     * container. */
    u32 CntInfo(const void *h, SkfCntRecord **r, BlkCntAttrTag *attr);
    u32 Hash(const void *h, SkfHashRecord **r) { return SkfFindHashHandle(H(h), r, &flag_); }
    u32 Key(const void *h, SkfKeyRecord **r) { return SkfFindKeyHandle(H(h), r, &flag_); }
    u32 Mac(const void *h, SkfMacRecord **r) { return SkfFindMacHandle(H(h), r, &flag_); }
    u32 Agreement(const void *h, SkfAgreementRecord **r)
    {
        return SkfFindAgreementHandle(H(h), r, &flag_);
    }
    u32 *Flag() { return &flag_; }
    const char *Name() const { return name_; }

private:
    const char *file_;
    const char *name_;
    u32 flag_ = 0;
};

/* The one-byte flag arguments of the export binding: the low 8 bits,
 * sign-extended (so 0x100 counts as 0). */
inline BOOL FlagByte(BOOL b) { return (BOOL)(int8_t)(b & 0xFF); }

/* Text arguments: present and at most `maximum` characters. */
inline bool TextOk(const char *text, u32 maximum)
{
    return text && strnlen(text, (size_t)maximum + 1) <= maximum;
}

/* A body the part of the interface not built yet answers with. */
u32 NotYet(const char *file, u32 line, const char *name);

} // namespace ko::skf

/* A call into a library that has ended (unloaded, or its process exiting)
 * is refused before it touches anything; one in flight when the process
 * exits is waited for. */
#define SKF_REFUSE_ENDED()                                                                         \
    ko::EntryCall skfCall_;                                                                        \
    if (!skfCall_.Admitted())                                                                      \
    return SAR_NOTINITIALIZEERR
#define SKF_CALL(name)                                                                             \
    SKF_REFUSE_ENDED();                                                                            \
    ko::skf::Call skf_(__FILE__, __LINE__, name)
#define SKF_CALL_H(name, handleName, handle)                                                       \
    SKF_REFUSE_ENDED();                                                                            \
    ko::skf::Call skf_(__FILE__, __LINE__, name, handleName, ko::skf::H(handle))
#define SKF_RUN(...) return skf_.Run(__LINE__, [&]() -> u32 __VA_ARGS__)
/* Logs one chosen argument of a call at level 1. */
#define SKF_ARG(...) KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define SKF_NOT_YET(name) return ko::skf::NotYet(__FILE__, __LINE__, name)
