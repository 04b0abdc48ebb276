/* The GM token model (token type 2) as the rest of the system reaches it:
 * the filler of its token operation table and its platform hook table. */
#pragma once

#include "ko/base.h"
#include "ko/cos_gm.h"

struct TokenOps;

/* Default application parameters (hook entry 12), packed. */
#pragma pack(push, 1)
typedef struct BlkGMAppParamTag {
    char szAppName[33];
    u8 au1UserPin[64];
    u32 u4UserPinLen, u4UserPinMinLen, u4UserPinMaxLen, u4UserPinRetry;
    u8 au1AdminPin[64];
    u32 u4AdminPinLen, u4AdminPinMinLen, u4AdminPinMaxLen, u4AdminPinRetry;
    u32 u4CreateFileRights;
    u8 au1Zero[59];
} BlkGMAppParamTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkGMAppParamTag) == 256, "default application parameters");
static_assert(offsetof(BlkGMAppParamTag, au1AdminPin) == 113, "administrator PIN");
static_assert(offsetof(BlkGMAppParamTag, u4CreateFileRights) == 193, "file-creation rights");
#endif

/* Typed entries 3 to 12 of PlatformGMHooks (entries 1 and 2 are the card
 * layer's types). */
typedef u32 (*PFN_PlatformGMTokenGenRandom)(u32 slot, u32 secure, u8 *out, u32 len);
typedef u32 (*PFN_PlatformGMTokenGetAuthData)(u32 slot, const u8 *pin, u32 len, u8 *out,
                                              u32 *outLen);
typedef u32 (*PFN_PlatformGMTokenBuildVerifyPin)(u32 slot, u32 appIndex, u32 pinType, const u8 *pin,
                                                 u32 len, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_PlatformGMTokenBuildChangePin)(u32 slot, u32 appIndex, u32 pinType,
                                                 const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                                 u32 newLen, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_PlatformGMTokenInitStd)(u32 slot, const void *initParam);
typedef u32 (*PFN_PlatformGMTokenUiDevInfo)(u32 slot, u32 pinType, u32 selector, u8 *area,
                                            u32 *len);
typedef u32 (*PFN_PlatformGMTokenGetAppCreateParam)(u32 slot, const char *name, u32 *first,
                                                    u32 *second);
typedef u32 (*PFN_PlatformGMTokenGetUiConfig)(u32 slot, u32 tipType, u32 *timeOut, u32 *closable);
typedef u32 (*PFN_PlatformGMCustUiResetPressState)(u32 slot, u32 code, const void *request);
typedef u32 (*PFN_PlatformGMTokenGetDefaultAppParam)(u32 slot, BlkGMAppParamTag *out);

/* The model's view of PlatformGMHooks: same layout, every entry typed. */
typedef struct BlkGMHooksTag {
    u64 m_u8Size;
    PFN_PlatformGMTokenSendSecureApdu pfnSendSecureApdu;         /* 1 */
    PFN_PlatformGMTokenGetSn pfnGetSn;                           /* 2 */
    PFN_PlatformGMTokenGenRandom pfnGenRandom;                   /* 3 */
    PFN_PlatformGMTokenGetAuthData pfnGetAuthData;               /* 4 */
    PFN_PlatformGMTokenBuildVerifyPin pfnBuildVerifyPin;         /* 5 */
    PFN_PlatformGMTokenBuildChangePin pfnBuildChangePin;         /* 6 */
    PFN_PlatformGMTokenInitStd pfnInitStd;                       /* 7 */
    PFN_PlatformGMTokenUiDevInfo pfnUiDevInfo;                   /* 8 */
    PFN_PlatformGMTokenGetAppCreateParam pfnGetAppCreateParam;   /* 9 */
    PFN_PlatformGMTokenGetUiConfig pfnGetUiConfig;               /* 10 */
    PFN_PlatformGMCustUiResetPressState pfnResetPressState;      /* 11 */
    PFN_PlatformGMTokenGetDefaultAppParam pfnGetDefaultAppParam; /* 12 */
} BlkGMHooksTag;

#ifdef __cplusplus
static_assert(sizeof(BlkGMHooksTag) == sizeof(PlatformGMHooks), "GM hook table");
static_assert(offsetof(BlkGMHooksTag, pfnGenRandom) == 24, "entry 3");
static_assert(offsetof(BlkGMHooksTag, pfnGetDefaultAppParam) == 96, "entry 12");
#endif

KO_BEGIN_DECLS

/* Root hook slot 3: fills the GM operation table. */
u32 PlatformGMTokenOpsInit(struct TokenOps *table);
u32 GMTokenOpsInit(struct TokenOps *table);

/* The standard GM hook table (entries 8 and 12 empty). A product installs
 * it, or its own, with GMCosSetPlatformHooks; the filler installs it when
 * the table in force has no model entries. */
extern const PlatformGMHooks PlatformGMHooksStd;

u32 PlatformGMTokenGenRandom(u32 slot, u32 secure, u8 *out, u32 len);
u32 PlatformGMTokenGetAuthData(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);
u32 PlatformGMTokenBuildVerifyPin(u32 slot, u32 appIndex, u32 pinType, const u8 *pin, u32 len,
                                  u8 *apdu, u32 *apduLen);
u32 PlatformGMTokenBuildChangePin(u32 slot, u32 appIndex, u32 pinType, const u8 *oldPin, u32 oldLen,
                                  const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformGMTokenInitStd(u32 slot, const void *initParam);
u32 PlatformGMTokenGetAppCreateParam(u32 slot, const char *name, u32 *first, u32 *second);
u32 PlatformGMTokenGetUiConfig(u32 slot, u32 tipType, u32 *timeOut, u32 *closable);
u32 PlatformGMTokenGetDefaultAppParam(u32 slot, BlkGMAppParamTag *out);
/* Entry 11: refreshes a shown confirmation with a new deadline and status. */
u32 PlatformGMCustUiResetPressState(u32 slot, u32 code, const void *request);

/* Variants a product may install in place of entries 1, 2 and 4. */
u32 PlatformGMTokenSendApduEnc3(u32 slot, const u8 *apdu, u32 length, u8 *response,
                                u32 *responseLength);
u32 PlatformGMTokenReadSn(u32 slot, u8 *out, u32 *length);
u32 PlatformGMTokenCopyPin(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen);

/* Routines of the platform code that no entry holds. */
u32 PlatformGMTokenResetParam(u32 slot);
u32 PlatformGMTokenGetPinInfo(u32 slot, u32 appIndex, u32 pinType, u32 *max, u32 *left,
                              u32 *isDefault);
u32 PlatformGMTokenGetTokenLabel(u32 slot, u8 *buffer, u32 *length);
u32 PlatformGMTokenGetHwVersion(u32 slot, u16 *version);

KO_END_DECLS
