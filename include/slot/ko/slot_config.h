/* Built-in configuration store, the platform configuration record built from
 * it, and the root and slot hook tables through which the product customises
 * the slot service. */
#pragma once
#include "ko/asym.h"
#include "ko/base.h"
#include "ko/cfg_store.h"
#include "ko/driver.h"

/* Items the slot service reads by id. */
#define KO_CFG_ID_PRODUCT_ID 0x0004000Eu
#define KO_CFG_ID_POLICY_ENABLED 0x00040001u
#define KO_CFG_ID_DEV_INCLUDE 0x00110002u
#define KO_CFG_ID_DEV_EXCLUDE 0x00110003u
#define KO_CFG_ID_DEV_TYPE_MASK 0x00140001u
#define KO_CFG_ID_PIN_CACHE_PLACE 0x00120007u
#define KO_CFG_ID_NO_UI 0x00120010u
#define KO_CFG_ID_TIP_CLOSABLE 0x0014001Fu

#pragma pack(push, 4)
/* One operation policy block: first word, enabled bit, second word. */
typedef struct BlkPlatPolicyTag {
    u32 u4Mode;
    u32 u4Enabled;
    u32 u4SecondMode;
} BlkPlatPolicyTag;

/* One press-the-key tip: countdown and whether the user may close it. */
typedef struct BlkPlatTipTag {
    u32 u4Countdown;
    u32 u4Closable;
} BlkPlatTipTag;

/* Platform configuration record, built once per process by GetPlatCfg and
 * then only read (root hook 1 hands out a pointer to the process's record).
 * The front ends read the PIN length limits at 4, 8, 80 and 84 and the
 * PKCS#11 texts from 2436 on; the 1,040 reserved bytes before the default
 * application name keep those texts where the front ends look for them. The
 * default PINs and key are deployment secrets: never logged. */
#define KO_PLAT_CFG_SIZE 2856u
typedef struct BlkPlatCfgTag {
    u32 u4ProductId;
    u32 u4UserPinMinLen;
    u32 u4UserPinMaxLen;
    u8 u1DefUserPin[64]; /* deployment secret: never logged */
    u32 u4DefUserPinLen;
    u32 u4SoPinMinLen;
    u32 u4SoPinMaxLen;
    u8 u1DefSoPin[64]; /* deployment secret: never logged */
    u32 u4DefSoPinLen;
    u32 u4KeyMinLen;
    u32 u4KeyMaxLen;
    u8 u1DefKey[64]; /* deployment secret: never logged */
    u32 u4DefKeyLen;
    u32 u4LabelMinLen;
    u32 u4LabelMaxLen;
    char szDefLabel[32];
    u32 u4FormatWithPin;
    u32 u4NewKeyUsage;
    u32 u4SnSource;
    u32 u4PinCachePlace;
    BlkPlatPolicyTag blkPolicy[7];
    BlkDrvInitParamTag blkDrvInitParam;
    u32 u4NoUi;
    u32 u4UiOption;
    BlkPlatTipTag blkTip[7];
    char szCspName[64];
    u32 u4ModelWord[7];
    u32 u4DevAuthSetting;
    u8 au1Reserved[1040];
    char szDefAppName[33];
    char szIssuer[64];
    char szManufacturer[64];
    u32 u4Reserved;
    char szAppNamePrefix[16];
    char szShortManufacturer[33];
    char szP11LibDesc[33];
    char szP11TokenDesc[33];
    u8 u1DefUserPinTlv[64]; /* deployment secret: never logged */
    u32 u4DefUserPinTlvLen;
    u32 u4KeyGenTipDialog;
    u32 u4ModelSwitch;
    u32 u4PinCacheSwitch;
    u32 u4UseDefaultApp;
    u32 u4ModelOption[6];
    u32 u4TimeOut[2];
    BlkPlatTipTag blkTipExt[2];
    u32 u4FpRetryLimit;
} BlkPlatCfgTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkPlatPolicyTag) == 12, "policy block");
static_assert(sizeof(BlkPlatTipTag) == 8, "tip pair");
static_assert(offsetof(BlkPlatCfgTag, u4UserPinMinLen) == 4, "user PIN min");
static_assert(offsetof(BlkPlatCfgTag, u4UserPinMaxLen) == 8, "user PIN max");
static_assert(offsetof(BlkPlatCfgTag, u1DefUserPin) == 12, "default user PIN");
static_assert(offsetof(BlkPlatCfgTag, u4DefUserPinLen) == 76, "user PIN length");
static_assert(offsetof(BlkPlatCfgTag, u4SoPinMinLen) == 80, "SO PIN min");
static_assert(offsetof(BlkPlatCfgTag, u4SoPinMaxLen) == 84, "SO PIN max");
static_assert(offsetof(BlkPlatCfgTag, u1DefSoPin) == 88, "default SO PIN");
static_assert(offsetof(BlkPlatCfgTag, u4DefSoPinLen) == 152, "SO PIN length");
static_assert(offsetof(BlkPlatCfgTag, u1DefKey) == 164, "default key");
static_assert(offsetof(BlkPlatCfgTag, u4DefKeyLen) == 228, "key length");
static_assert(offsetof(BlkPlatCfgTag, szDefLabel) == 240, "default label");
static_assert(offsetof(BlkPlatCfgTag, u4FormatWithPin) == 272, "format with PIN");
static_assert(offsetof(BlkPlatCfgTag, u4PinCachePlace) == 284, "PIN cache place");
static_assert(offsetof(BlkPlatCfgTag, blkPolicy) == 288, "policy blocks");
static_assert(offsetof(BlkPlatCfgTag, blkDrvInitParam) == 372, "driver start record");
static_assert(offsetof(BlkPlatCfgTag, u4NoUi) == 1236, "no UI");
static_assert(offsetof(BlkPlatCfgTag, u4UiOption) == 1240, "UI option");
static_assert(offsetof(BlkPlatCfgTag, blkTip) == 1244, "tip pairs");
static_assert(offsetof(BlkPlatCfgTag, szCspName) == 1300, "CSP name");
static_assert(offsetof(BlkPlatCfgTag, u4ModelWord) == 1364, "model words");
static_assert(offsetof(BlkPlatCfgTag, u4DevAuthSetting) == 1392, "device authentication");
static_assert(offsetof(BlkPlatCfgTag, szDefAppName) == 2436, "default application");
static_assert(offsetof(BlkPlatCfgTag, szIssuer) == 2469, "issuer");
static_assert(offsetof(BlkPlatCfgTag, szManufacturer) == 2533, "manufacturer");
static_assert(offsetof(BlkPlatCfgTag, u4Reserved) == 2600, "reserved word");
static_assert(offsetof(BlkPlatCfgTag, szAppNamePrefix) == 2604, "application prefix");
static_assert(offsetof(BlkPlatCfgTag, szShortManufacturer) == 2620, "short manufacturer");
static_assert(offsetof(BlkPlatCfgTag, szP11LibDesc) == 2653, "library description");
static_assert(offsetof(BlkPlatCfgTag, szP11TokenDesc) == 2686, "token description");
static_assert(offsetof(BlkPlatCfgTag, u1DefUserPinTlv) == 2719, "user PIN TLV");
static_assert(offsetof(BlkPlatCfgTag, u4DefUserPinTlvLen) == 2784, "user PIN TLV length");
static_assert(offsetof(BlkPlatCfgTag, u4KeyGenTipDialog) == 2788, "key generation tip");
static_assert(offsetof(BlkPlatCfgTag, u4UseDefaultApp) == 2800, "use default application");
static_assert(offsetof(BlkPlatCfgTag, u4ModelOption) == 2804, "model options");
static_assert(offsetof(BlkPlatCfgTag, u4TimeOut) == 2828, "time-outs");
static_assert(offsetof(BlkPlatCfgTag, blkTipExt) == 2836, "tip pairs 8 and 9");
static_assert(offsetof(BlkPlatCfgTag, u4FpRetryLimit) == 2852, "fingerprint retry limit");
static_assert(offsetof(BlkPlatCfgTag, au1Reserved) == 1396, "reserved room");
static_assert(sizeof(BlkPlatCfgTag) == KO_PLAT_CFG_SIZE, "platform configuration record");
#endif

/* Token operation table of the token models (filled by their fillers). */
struct TokenOps;
/* Parsed sign data of a hash object (sign-with-display). */
struct BlkSignDataParseTag;
struct BlkSignDataTag;

typedef u32 (*PFN_GetPlatCfg)(BlkPlatCfgTag **record);
typedef u32 (*PFN_TokenOpsFiller)(struct TokenOps *table);
/* A slot-hook entry this product leaves empty; its shape is its caller's. */
typedef u32 (*PFN_PlatformHook)(void);

/* Root hook table: u64 byte size, then optional hooks (slot n at byte 8n). */
typedef struct PlatformCfgHooksTag {
    u64 u8Size;
    PFN_GetPlatCfg pfnGetPlatCfg;          /* 1 */
    PFN_TokenOpsFiller pfnFatTokenOpsInit; /* 2: token type 1 */
    PFN_TokenOpsFiller pfnGMTokenOpsInit;  /* 3: token type 2 */
    PFN_PlatformHook pfnReserved4;         /* 4 */
} PlatformCfgHooksTag;

/* Slot hook table of the slot service. */
typedef struct PlatformSlotHooksTag {
    u64 u8Size;
    PFN_PlatformHook pfnLibInit;                            /* 1: after the driver started */
    PFN_PlatformHook pfnLibFinal;                           /* 2: last SlotLibFinal */
    PFN_PlatformHook pfnInitToken;                          /* 3 */
    PFN_PlatformHook pfnInitTokenRemote;                    /* 4 */
    u32 (*pfnCntCreate)(u32 u4AppHandle, const char *name); /* 5 */
    u32 (*pfnCntDelete)(u32 u4CntHandle, u32 flag);         /* 6 */
    u32 (*pfnCntWriteCertBefore)(u32 u4CntHandle, u32 keySpec, const u8 *cert, u32 length); /* 7 */
    u32 (*pfnCntWriteCert)(u32 u4CntHandle, u32 keySpec, const u8 *cert, u32 length);       /* 8 */
    u32 (*pfnParseSignDataType)(u32 slot, u32 hashAlgId, const u8 *data, u32 length,
                                struct BlkSignDataParseTag *out); /* 9 */
    u32 (*pfnCntSignHash)(u32 slot, const BlkAsymKeyTag *key,
                          const struct BlkSignDataTag *sd); /* 10 */
    u32 (*pfnVerifySignHash2)(u32 slot, const BlkAsymKeyTag *key,
                              const struct BlkSignDataTag *sd);                        /* 11 */
    u32 (*pfnGetCfgByType)(u32 slot, u32 kind, u32 *first, u32 *second, u32 *third);   /* 12 */
    u32 (*pfnGetCfgFlag)(u32 slot, u32 kind, u32 *out);                                /* 13 */
    u32 (*pfnUiVerifyPinWithFp)(u32 u4AppHandle, u32 u4PinType, u32 entryMode);        /* 14 */
    u32 (*pfnUiChangePin)(u32 u4AppHandle, u32 u4PinType);                             /* 15 */
    PFN_PlatformHook pfnReserved16;                                                    /* 16 */
    u32 (*pfnGetSignLen)(u32 slot, u32 algId, u32 modBits, u32 dataType, u32 *length); /* 17 */
    u32 (*pfnCntCreateAfter)(u32 u4AppHandle, const char *name, u32 u4CntHandle);      /* 18 */
    u32 (*pfnCheckSession)(void);                                                      /* 19 */
    u32 (*pfnGetNoUiFlag)(u32 *flag);                                                  /* 20 */
} PlatformSlotHooksTag;

#ifdef __cplusplus
static_assert(sizeof(PlatformCfgHooksTag) == 0x28, "root hook table");
static_assert(offsetof(PlatformCfgHooksTag, pfnGetPlatCfg) == 8, "root slot 1");
static_assert(offsetof(PlatformCfgHooksTag, pfnGMTokenOpsInit) == 24, "root slot 3");
static_assert(sizeof(PlatformSlotHooksTag) == 0xA8, "slot hook table");
static_assert(offsetof(PlatformSlotHooksTag, pfnCntCreate) == 40, "slot hook 5");
static_assert(offsetof(PlatformSlotHooksTag, pfnGetCfgByType) == 96, "slot hook 12");
static_assert(offsetof(PlatformSlotHooksTag, pfnGetCfgFlag) == 104, "slot hook 13");
static_assert(offsetof(PlatformSlotHooksTag, pfnGetSignLen) == 136, "slot hook 17");
static_assert(offsetof(PlatformSlotHooksTag, pfnCheckSession) == 152, "slot hook 19");
static_assert(offsetof(PlatformSlotHooksTag, pfnGetNoUiFlag) == 160, "slot hook 20");
#endif

KO_BEGIN_DECLS

/* ---- Platform configuration record and hooks ---- */
u32 GetPlatCfg(BlkPlatCfgTag **record);
void CustImpGetDevList(KoCfgUse *store, u32 include, u32 *hidIds, u32 *hidCount, u32 *ccidIds,
                       u32 *ccidCount, u32 *massIds, u32 *massCount);
void CustImpParseIdList(char *text, u32 *ids, u32 *count);
u32 CustImpGetNoUiFlag(u32 *flag);
u32 PlatformSlotCheckSession(void);
u32 PlatformGetCfgFlag(u32 slot, u32 kind, u32 *out);

/* Container and signing hooks of the product (slots 5, 8, 9, 12 and 17). */
typedef i32 (*PFN_KoMemCompare)(const void *a, u32 aLen, const void *b, u32 bLen);
u32 PlatformCntCreateHook(u32 u4AppHandle, const char *szCntName);
u32 PlatformCntWriteCertHook(u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen);
u32 PlatformCertSameSubject(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                            const u8 *pu1Cert, u32 u4CertLen, PFN_KoMemCompare pfnCompare);
u32 PlatformParseSignDataTypeStd(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1Data, u32 u4DataLen,
                                 struct BlkSignDataParseTag *pblkOut);
u32 PlatformGetCfgByType(u32 u4SlotId, u32 u4Kind, u32 *pu4First, u32 *pu4Second, u32 *pu4Third);
u32 PlatformGetSignLen(u32 u4SlotId, u32 u4AlgId, u32 u4KeyBits, u32 u4DataType, u32 *pu4Len);
/* Deletes every other container of the handle's application; the caller holds the slot. */
u32 PlatformCntDeleteOthers(u32 u4CntHandle);

/* The product's hook tables. */
extern const PlatformCfgHooksTag PlatformCfgHooks;
extern const PlatformSlotHooksTag PlatformSlotHooks;

KO_END_DECLS
