/* Slot service: slot records, the token information record, the slot
 * function table and the routines the token models share with it. */
#pragma once
#include "ko/asym.h"
#include "ko/base.h"
#include "ko/list.h"
#include "ko/slot_config.h"
#include "ko/slot_ops.h"
#include "ko/slot_records.h"
#include "ko/slot_skey.h"
#include "ko/token_ops.h"

/* Result codes of the slot service. */
#define KO_R_SLOT_BAD_SLOT 0xE0603000u      /* bad slot, no slot record, device mutex not had */
#define KO_R_SLOT_UNSUPPORTED 0xE0603001u   /* not supported */
#define KO_R_SLOT_BAD_ARG 0xE0603004u       /* bad argument or unknown token type */
#define KO_R_SLOT_BAD_HANDLE 0xE0603005u    /* bad index or handle */
#define KO_R_SLOT_CANCELLED 0xE0603007u     /* cancelled by the user */
#define KO_R_SLOT_UI_FAILED 0xE060300Au     /* dialog failed */
#define KO_R_SLOT_TOO_SMALL 0xE060300Cu     /* caller's buffer too small */
#define KO_R_SLOT_SIG_INVALID 0xE060300Eu   /* a signature that does not verify */
#define KO_R_SLOT_FILE_EXISTS 0xE060310Cu   /* a file of that name exists */
#define KO_R_SLOT_NO_CACHED_PIN 0xE060300Du /* no usable cached PIN */
#define KO_R_SLOT_SESSION 0xE0603011u       /* session gate refused */
#define KO_R_SLOT_DIALOG_SPECIAL 0xE0603014u
#define KO_R_SLOT_EMPTY_ENTRY 0xE0600003u /* a required hook or table entry is empty */
#define KO_R_SLOT_NOT_BOUND 0xE060001Du   /* forwarder before binding */
#define KO_R_SLOT_NO_ENTRY 0xE0603FFFu    /* forwarder whose table entry is empty */

/* Slot numbers run from 1 to this. */
#define KO_SLOT_MAX 32u

/* Device-event bits (a callback receives one bit per call). */
#define KO_EVENT_INSERTED 0x1u
#define KO_EVENT_REMOVED 0x2u
#define KO_EVENT_RESUMED 0x4u
#define KO_EVENT_INITIALISED 0x8u
#define KO_EVENT_TOKEN_CHANGED 0x10u
#define KO_EVENT_CARD_CHANGED 0x20u
#define KO_EVENT_KEY_GENERATING 0x40u
#define KO_EVENT_CERT_WRITING 0x80u
#define KO_EVENT_CERT_WRITTEN 0x100u
#define KO_EVENT_OTHER_CHANGE 0x200u
#define KO_EVENT_APP_DELETED 0x400u

/* Callback indexes: 1 to 8. */
#define KO_SLOT_CALLBACKS 8u

/* Slot function table. */
#define KO_SLOT_FUN_SIZE 1168u
#define KO_SLOT_FUN_VERSION 0x00060300u
#define KO_SLOT_FUN_COUNT 142u

/* Handles: slot | application << 8 | container << 16; hash slot << 24 | id. */
#define KO_HANDLE_SLOT(h) ((u32)(h)&0xFFu)
#define KO_HANDLE_APP(h) (((u32)(h) >> 8) & 0xFFu)
#define KO_HANDLE_CNT(h) (((u32)(h) >> 16) & 0xFFFFu)
#define KO_HASH_HANDLE_SLOT(h) (((u32)(h) >> 24) & 0xFFu)
#define KO_HASH_HANDLE_ID(h) ((u32)(h)&0xFFFFFFu)

/* Image-name prefix size: "GMTOKEN_630_" plus 2 × 32 serial bytes and a NUL. */
#define KO_TOKEN_SHM_NAME_SIZE 128u
/* An image touched at most this long ago may be reused. */
#define KO_TOKEN_REUSE_MS 800u

#pragma pack(push, 4)
/* What a token model reports when it connects a key. */
struct BlkTokenConnInfoTag {
    u32 u4CosVersion;
    u8 au1ChipSn[32];
    u32 u4ChipSnLen;
    u8 au1CfcaId[64];
    u32 u4CfcaIdLen;
    u32 u4Sm2CipherOrder; /* 1: C1 || C3 || C2 */
};

/* One connected slot of this process, held in the driver's blob 258. */
typedef struct BlkSlotTag {
    u32 u4SlotId;
    u32 u4TokenType;
    u32 u4SlotLockCount; /* open transactions of this process */
    u32 m_u4EventFlag;   /* event bits not yet delivered */
    BlkTokenConnInfoTag blkConnInfo;
    BlkListTag *hHashList;
    TokenOps blkTokenOps;
} BlkSlotTag;

/* SlotGetInfo's record. */
struct BlkSlotInfoTag {
    u32 u4State; /* bit 0: a token is present */
    u32 u4DevFlags;
    char szDevPath[260];
};

/* The token information's verify mode of a key that verifies by finger. */
#define KO_VERIFY_MODE_FINGER 5u
/* Sizes of the token information's two forms: version 2 and the older one
 * (version 0), which is the first 392 bytes of version 2. */
#define KO_TOKEN_INFO_SIZE 588u
#define KO_TOKEN_INFO_OLD_SIZE 392u

/* Token information, version 2 (588 bytes, caller-owned): the caller zeroes
 * it and sets u4Size to the room it gives (588, or 392 for the older form)
 * and u4Version; SlotGetTokenInfo writes no more than that room and leaves
 * u4Size and u4Version saying which form it wrote. Byte 92 (the low byte of
 * u4UserPinMax) is what the PKCS#11 module copies into byte 144 of the
 * format request. */
struct BlkTokenInfoTag {
    u32 u4Size;
    u32 u4Version;
    char szLabel[32];
    u32 u4LabelLen;
    char szSerialNumber[32];
    u32 u4SerialNumberLen;
    u32 u4CardVersion;
    u32 u4MinPinLen;
    u32 u4MaxPinLen;
    u32 u4UserPinMax;
    u32 u4UserPinRemain;
    u32 u4TotalSpace;
    u32 u4FreeSpace;
    u32 u4TotalSpace1;
    u32 u4TotalSpace2;
    u32 u4FreeSpace1;
    u32 u4FreeSpace2;
    u32 u4TokenParam;
    u32 u4Flags;
    char szDevPath[260];
    u32 u4HasApp;
    char szManufacturer[64];
    u32 u4ManufacturerLen;
    char szIssuer[64];
    u32 u4IssuerLen;
    u32 u4HwVersion;
    u32 u4FwVersion;
    u32 u4AlgSymCap;
    u32 u4AlgAsymCap;
    u32 u4AlgHashCap;
    u32 u4DevAuthAlgId;
    u32 u4MaxEccBufferSize;
    u32 u4MaxBufferSize;
    u16 u2Vid;
    u16 u2Pid;
    u32 u4PinMode;    /* PIN-entry mode word, the model's own */
    u32 u4VerifyMode; /* KO_VERIFY_MODE_FINGER: the key verifies PIN types 6 and 7 by finger */
    u32 u4Reserved1;
    u32 u4Reserved2;
    u32 u4ImageType;
};

/* The slot function table: size, version, then slot n at byte 8n. */
#define KO_SLOT_FUN_PFN(n, name, fwd, params, args) typedef u32(*PFN_##name) params;
KO_SLOT_OPS(KO_SLOT_FUN_PFN)
#undef KO_SLOT_FUN_PFN
typedef struct BlkSlotFunTag {
    u32 u4Size;
    u32 u4Version;
#define KO_SLOT_FUN_FIELD(n, name, fwd, params, args) PFN_##name pfn##name;
    KO_SLOT_OPS(KO_SLOT_FUN_FIELD)
#undef KO_SLOT_FUN_FIELD
    void *pReserved[3];
} BlkSlotFunTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkTokenConnInfoTag) == 112, "connection information");
static_assert(offsetof(BlkTokenConnInfoTag, u4CfcaIdLen) == 104, "CFCA id length");
static_assert(sizeof(BlkSlotTag) == 1144, "slot record");
static_assert(offsetof(BlkSlotTag, blkConnInfo) == 16, "connection information");
static_assert(offsetof(BlkSlotTag, hHashList) == 128, "hash list");
static_assert(offsetof(BlkSlotTag, blkTokenOps) == 136, "token operations");
static_assert(sizeof(BlkSlotInfoTag) == 268, "slot information");
static_assert(sizeof(BlkTokenInfoTag) == KO_TOKEN_INFO_SIZE, "token information");
static_assert(offsetof(BlkTokenInfoTag, szLabel) == 8, "label");
static_assert(offsetof(BlkTokenInfoTag, u4LabelLen) == 40, "label length");
static_assert(offsetof(BlkTokenInfoTag, szSerialNumber) == 44, "serial number");
static_assert(offsetof(BlkTokenInfoTag, u4SerialNumberLen) == 76, "serial number length");
static_assert(offsetof(BlkTokenInfoTag, u4MinPinLen) == 84, "minimum PIN length");
static_assert(offsetof(BlkTokenInfoTag, u4MaxPinLen) == 88, "maximum PIN length");
static_assert(offsetof(BlkTokenInfoTag, u4UserPinMax) == 92, "byte copied into the format request");
static_assert(offsetof(BlkTokenInfoTag, u4TotalSpace) == 100, "word at 100");
static_assert(offsetof(BlkTokenInfoTag, u4FreeSpace) == 104, "word at 104");
static_assert(offsetof(BlkTokenInfoTag, u4TotalSpace1) == 108, "total public memory");
static_assert(offsetof(BlkTokenInfoTag, u4TotalSpace2) == 112, "total private memory");
static_assert(offsetof(BlkTokenInfoTag, u4FreeSpace1) == 116, "free public memory");
static_assert(offsetof(BlkTokenInfoTag, u4FreeSpace2) == 120, "free private memory");
static_assert(offsetof(BlkTokenInfoTag, u4Flags) == 128, "token flags");
static_assert(offsetof(BlkTokenInfoTag, szDevPath) == 132, "device path");
static_assert(offsetof(BlkTokenInfoTag, u4HasApp) == KO_TOKEN_INFO_OLD_SIZE, "version-2 part");
static_assert(offsetof(BlkTokenInfoTag, u4IssuerLen) == 528, "issuer length");
static_assert(offsetof(BlkTokenInfoTag, u2Vid) == 564, "vendor id");
static_assert(offsetof(BlkTokenInfoTag, u4VerifyMode) == 572, "verify mode");
static_assert(offsetof(BlkTokenInfoTag, u4ImageType) == 584, "image type");
static_assert(sizeof(BlkSlotFunTag) == KO_SLOT_FUN_SIZE, "slot function table");
#define KO_SLOT_FUN_OFFSET(n, name, fwd, params, args)                                             \
    static_assert(offsetof(BlkSlotFunTag, pfn##name) == 8 * (n), #name);
KO_SLOT_OPS(KO_SLOT_FUN_OFFSET)
#undef KO_SLOT_FUN_OFFSET
#endif

KO_BEGIN_DECLS

/* ---- The two exports that hand the table out; both need no SlotLibInit ---- */
KO_API u32 SlotGetFunctionList(BlkSlotFunTag *pblkFunList);
KO_API void *SlotGetFunction(const char *szName);

/* ---- Token operation table ---- */
u32 TokenLoadOps(u32 u4TokenType, TokenOps *table);

/* ---- Hook tables in force: the product's defaults until a deliverable
 * (or a test) installs its own. A table is copied up to its size word. ---- */
u32 SlotSetPlatformCfgHooks(const PlatformCfgHooksTag *hooks);
u32 SlotSetPlatformSlotHooks(const PlatformSlotHooksTag *hooks);
const PlatformCfgHooksTag *SlotCfgHooks(void);
const PlatformSlotHooksTag *SlotHooks(void);

/* ---- Transactions (used by the slot service's own operations) ---- */
u32 SlotTransactionBegin(u32 u4SlotId, u32 u4CheckEvent, BlkSlotTag **pblkSlot, u32 u4TimeoutMs);
u32 SlotTransactionBeginDefault(u32 u4SlotId, BlkSlotTag **pblkSlot);
u32 SlotTransactionEnd(BlkSlotTag *pblkSlot);
u32 SlotGetSymKeyLen(u32 u4AlgId, u32 *pu4KeyLen);
u32 SlotCallRegisterdCallBack(u32 u4SlotId, u32 u4EventFlag);
u32 SlotLangIdToIndex(u32 u4LangId);
u32 SlotIndexToLangId(u8 u1Index);

/* ---- Support shared by the token models ---- */
u32 TokenGetShmName(u32 u4TokenType, const u8 *pu1Sn, u32 u4SnLen, char *pszName, u32 u4Size);
u32 tokenCheckLastAccessTime(u64 u8LastTick);
void tokenUpdateLastAccessTime(u64 *pu8Tick, u64 *pu8Pid);
u32 tokenCheckSleepResume(u64 *pu8LastWake);
void TokenConvertKeyBlob(const BlkPubKeyTag *source, BlkAsymKeyTag *target);
void TokenCopyKeyBlob(const void *source, BlkPubKeyTag *target);

/* ---- Binder ----
 * A process has one binder: the slot library's in-process one (below), or,
 * in a process that loads libKoTokenCore, the one of ko/slot_binder.h. */
#ifndef KO_SLOT_BINDER_DLOPEN
u32 XSlotLibInit(void);
u32 XSlotLibFinal(void);
/* Drops every SlotLibInit still held, as the callers' last SlotLibFinal
 * would: for the library's unload. Stops at a failing one. */
void SlotLibFinalAll(void);
u32 ThreadMonitorProc(void *argument);
#endif
/* Forwarders exist for the rows marked forwarded. */
#define KO_XSLOT_IF_0(name, params)
#define KO_XSLOT_IF_1(name, params) u32 X##name params;
#define KO_XSLOT_DECLARE(n, name, fwd, params, args) KO_XSLOT_IF_##fwd(name, params)
KO_SLOT_OPS(KO_XSLOT_DECLARE)
#undef KO_XSLOT_DECLARE

/* The UI layer's start and stop, run by SlotLibInit and SlotLibFinal. */
u32 UiMidwareInit(u32 u4NoUi, u32 u4ProductId, void *pReserved);
u32 UiMidwareFinal(void);

KO_END_DECLS

#ifdef __cplusplus
/* Calls a table or hook entry; an empty one fails with 0xE0600003 instead of
 * a call through null. */
#define KO_CALL_ENTRY(table, entry, ...)                                                           \
    ((table).entry ? (table).entry(__VA_ARGS__) : KO_FAIL(KO_R_SLOT_EMPTY_ENTRY))
#endif
