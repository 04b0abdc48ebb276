/* The FAT hook table with every entry typed: the card layer's PlatformFatHooks
 * types only entries 1 and 2, the model reads and fills the others. */
#pragma once
#include "ko/fat_token.h"
#include "ko/slot_records.h"
#include "ko/ui_midware.h"

// length is an exact count, not a capacity: the standard hook fills all of it or fails, so no
// length is handed back.
typedef u32 (*PFN_FatGetChallenge)(u32 slot, u32 secure, u8 *out, u32 length);
// The caller learns only success or failure, not how many bytes arrived.
typedef u32 (*PFN_FatGetAppData)(u32 slot, u8 *out, u32 capacity);
// Converting and copying share one shape, so a caller can switch between entries 5, 6 and 7
// without changing its arguments.
typedef u32 (*PFN_FatConvertPin)(u32 slot, const u8 *pin, u32 length, u8 *out, u32 *outLen);
// Builds the command into apdu without sending it; that step stays with the caller.
// PlatformFatBuildDevAuth has this shape too, though its pin argument is a device key of 1 to 255
// bytes.
typedef u32 (*PFN_FatBuildPinApdu)(u32 slot, u8 ref, const u8 *pin, u32 length, u8 *apdu,
                                   u32 *apduLen);
// Shared by the PIN change and the device key change, whose length rules differ: the standard PIN
// core wants exactly 16 bytes for each PIN, the key builder 1 to 255 for the new key.
typedef u32 (*PFN_FatBuildChangePin)(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                     const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_FatSendFormat)(u32 slot, const BlkInitTokenParamTag *param, u8 *answer,
                                 u32 *answerLen);
typedef u32 (*PFN_FatGetUiConfig)(u32 slot, u32 tipKind, u32 *countdown, u32 *closable);
// length points to 16 bits here, while the other length pointers of these hook types are 32 bits
// wide.
typedef u32 (*PFN_FatGetDevInfo)(u32 slot, u32 reserved, u32 kind, u8 *out, u16 *length);
// PFN_FatBuildChangePin with the challenge passed in, so a command can also be built from a
// challenge the caller already holds.
typedef u32 (*PFN_FatBuildChangePinCore)(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                         const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen,
                                         const u8 *challenge, u32 challengeLen);
typedef u32 (*PFN_FatGetNewKeyUsage)(u32 slot, u32 container, u32 algId, u32 modBits, u32 useLimit,
                                     u32 *keySpec);
typedef u32 (*PFN_FatResetPressState)(u32 slot, tagBlkUiParam *block);
typedef u32 (*PFN_FatSign2G)(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode,
                             const BlkSignDataTag *signData, u8 *signature, u32 *length);
// Unlike PFN_FatSign2G this takes no slot, and length comes by value because the signature is
// input.
typedef u32 (*PFN_FatVerifySignData)(u32 reserved, const BlkAsymKeyTag *key,
                                     const BlkSignDataTag *signData, const u8 *signature,
                                     u32 length);
/* Hook 23, in its slot of the untyped entries: builds the remote unblock's
 * command for a PIN reference and the record's signature code. */
typedef u32 (*PFN_FatBuildUnblockPinRemote)(u32 slot, u32 ref, u32 signCode, const void *remote,
                                            const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                            u32 newLen, u8 *apdu, u32 *apduLen);
// A placeholder type that only keeps an entry's place. Such a pointer must be cast to its real
// type before it is called, since calling through the wrong function type is undefined.
typedef void (*PFN_FatHookOther)(void);

// A typed view that must match PlatformFatHooks byte for byte. Entries are found by position, so
// one may be retyped in place but not inserted, removed or moved.
typedef struct FatHookTable {
    // Takes the first 8 bytes, which puts entry n at offset 8 * n with 8-byte pointers; the
    // assertions below count on this.
    u64 m_u8Size;
    // Carries the secure commands of Send, including the standard challenge hook's when its secure
    // argument is set.
    PFN_PlatformFatSendSecureApdu pfnSendSecureApdu; /* 1 */
    PFN_PlatformFatGetSn pfnGetSn;                   /* 2 */
    // The standard verify and change builders draw their challenges here, so replacing it affects
    // entries 8, 9 and 11 as well.
    PFN_FatGetChallenge pfnGetChallenge;             /* 3 */
    PFN_FatGetAppData pfnGetAppData;                 /* 4 */
    PFN_FatConvertPin pfnConvertPin;                 /* 5 */
    PFN_FatConvertPin pfnCopyPin;                    /* 6 */
    PFN_FatConvertPin pfnCopyPin7;                   /* 7 */
    PFN_FatBuildPinApdu pfnBuildVerifyPin;           /* 8 */
    PFN_FatBuildPinApdu pfnBuildVerifyPin2;          /* 9 */
    PFN_FatBuildPinApdu pfnBuildDevAuth;             /* 10 */
    PFN_FatBuildChangePin pfnBuildChangePin;         /* 11 */
    PFN_FatBuildChangePin pfnBuildChangeDevAuthKey;  /* 12 */
    PFN_FatSendFormat pfnSendFmtApdu;                /* 13 */
    PFN_FatSign2G pfnSign2G;                         /* 14 */
    PFN_FatVerifySignData pfnVerifyRsa;              /* 15 */
    PFN_FatVerifySignData pfnVerifySm2;              /* 16 */
    PFN_FatGetUiConfig pfnGetUiConfig;               /* 17 */
    PFN_FatHookOther pfnReserved18;                  /* 18 */
    PFN_FatGetDevInfo pfnGetDevInfo;                 /* 19 */
    // Reached by PlatformFatBuildChangePin through the table, not by a direct call.
    PFN_FatBuildChangePinCore pfnBuildChangePinCore; /* 20 */
    // Index 0 is entry 21, so hook 23 is pfnRemote[2] and must be cast to
    // PFN_FatBuildUnblockPinRemote before use.
    PFN_FatHookOther pfnRemote[3];                   /* 21 to 23 */
    PFN_FatGetNewKeyUsage pfnGetNewKeyUsage;         /* 24 */
    PFN_FatResetPressState pfnResetPressState;       /* 25 */
    PFN_FatHookOther pfnSessionKey[2];               /* 26, 27 */
} FatHookTable;

#ifdef __cplusplus
// 8 bytes of size and 27 pointers make 224. A differing total would mean the two views no longer
// describe the same table.
static_assert(sizeof(FatHookTable) == sizeof(PlatformFatHooks), "hook table size");
// 8 * 3 = 24: the size field and the two entries typed by the card layer come first.
static_assert(offsetof(FatHookTable, pfnGetChallenge) == 24, "entry 3");
static_assert(offsetof(FatHookTable, pfnSendFmtApdu) == 8 * 13, "entry 13");
static_assert(offsetof(FatHookTable, pfnSign2G) == 8 * 14, "entry 14");
static_assert(offsetof(FatHookTable, pfnGetUiConfig) == 8 * 17, "entry 17");
// Holds only while the reserved entry 18 keeps its place, even though it has no real type.
static_assert(offsetof(FatHookTable, pfnGetDevInfo) == 8 * 19, "entry 19");
static_assert(offsetof(FatHookTable, pfnBuildChangePinCore) == 8 * 20, "entry 20");
// 8 * 24 = 192 shows that pfnRemote fills exactly the three places at 168, 176 and 184.
static_assert(offsetof(FatHookTable, pfnGetNewKeyUsage) == 8 * 24, "entry 24");
static_assert(offsetof(FatHookTable, pfnResetPressState) == 8 * 25, "entry 25");
// The last two entries start at 208 and end at 224, the size of the whole table.
static_assert(offsetof(FatHookTable, pfnSessionKey) == 8 * 26, "entry 26");
#endif

KO_BEGIN_DECLS

/* The hooks of the standard table this model provides. */
u32 PlatformFatGetChallenge(u32 slot, u32 secure, u8 *out, u32 length);
// capacity may be at most 256, and out must not be null.
u32 PlatformFatGetAppData(u32 slot, u8 *out, u32 capacity);
// Takes a PIN of up to 64 bytes, an empty one included, and needs a non-null outLen. The result is
// always 16 bytes, the form the PIN builders expect.
u32 PlatformFatConvertPin(u32 slot, const u8 *pin, u32 length, u8 *out, u32 *outLen);
u32 PlatformFatCopyPin(u32 slot, const u8 *pin, u32 length, u8 *out, u32 *outLen);
// Draws 16 challenge bytes from the card on each call, so the command belongs to that challenge
// and should be built just before it is sent.
u32 PlatformFatBuildVerifyPin(u32 slot, u8 ref, const u8 *pin, u32 length, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildVerifyPin2(u32 slot, u8 ref, const u8 *pin, u32 length, u8 *apdu, u32 *apduLen);
// Puts the key into the command as given, with no challenge and no encryption.
u32 PlatformFatBuildDevAuth(u32 slot, u8 ref, const u8 *key, u32 length, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangePin(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                              u32 newLen, u8 *apdu, u32 *apduLen);
u32 PlatformFatBuildChangeDevAuthKey(u32 slot, u8 ref, const u8 *oldKey, u32 oldLen,
                                     const u8 *newKey, u32 newLen, u8 *apdu, u32 *apduLen);
// challenge must be exactly 8 bytes and both PINs converted ones of 16 bytes.
u32 PlatformFatBuildChangePinCore(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                  u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                  u32 challengeLen);
// This and the next two have the shapes of entries 13, 17 and 19. A changed signature must be
// changed in its typedef too, or the table cannot take the function without a cast.
u32 sendFmtApdu(u32 slot, const BlkInitTokenParamTag *param, u8 *answer, u32 *answerLen);
u32 PlatformFatGetUiConfig(u32 slot, u32 tipKind, u32 *countdown, u32 *closable);
u32 TokenUiGetDevInfo(u32 slot, u32 reserved, u32 kind, u8 *out, u16 *length);
u32 PlatformFatGetDevIdInfo(u32 slot, BlkFatDevIdTag *record);
u32 PlatformFatGetPinInfo(u32 slot, u32 pinType, u32 *maximum, u32 *left, u32 *defaultFlag);
u32 PlatformFatGetTokenLabel(u32 slot, u8 *out, u32 *length);
u32 IsDefaultPin(const u8 *pin, u32 length);
u32 PKLibHashGetSizes(u32 hashAlgId, u32 *block, u32 *state, u32 *digest);
// Must keep the shape of entry 24, as the next one must keep that of entry 25.
u32 PlatformFatGetNewKeyUsage(u32 slot, u32 container, u32 algId, u32 modBits, u32 useLimit,
                              u32 *keySpec);
u32 PlatformFatCustUiResetPressState(u32 slot, tagBlkUiParam *block);

/* Model internals shared between its files. */
u32 FatTokenMergeCfg(BlkFatTokenCtxTag *ctx, u32 mode, const u8 *appData);
u32 fatIncEventCounters(BlkFatTokenCtxTag *ctx, u32 kinds);
// left comes before maximum here, but PlatformFatGetPinInfo and FatTokenGetPinInfo take the
// maximum first. All are u32 pointers, so the compiler does not notice a swap.
u32 fatGetPinInfoCached(BlkFatTokenCtxTag *ctx, u8 ref, u32 *left, u32 *maximum, u32 *flags);
u32 fatLoadTokenRecord(BlkFatTokenCtxTag *ctx);
u32 fatGetFreeSize(BlkFatTokenCtxTag *ctx, u32 *free1, u32 *free2);
u32 KeyQueryPressStatus(u32 slot, u32 *state, u8 *answer, u32 *answerLen);
/* The key-press and cancel callbacks of the window's wait loop. */
u32 KeyGetPressStatus(u32 slot, tagBlkUiParam *block, void *answer, u32 *answerLen, u32 *repeat);
u32 KeyCancelPress(u32 slot);
// The record is untyped and comes without a length, so the compiler cannot check that the caller
// passes the right one.
u32 FatTokenGetParam(u32 u4SlotId, void *pvParam);
u32 FatTokenUiGetConfig(u32 u4SlotId, u32 u4AppIndex, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg);
/* Device settings and the remote format. */
u32 FatTokenInitRemote(u32 u4SlotId, const void *pvRemoteAuth,
                       const BlkInitTokenParamTag *pblkInitParam, u8 *pu1Resp, u32 *pu4RespLen);
u32 FatTokenGetVidPid(u32 u4SlotId, u16 *pu2Vid, u16 *pu2Pid);
u32 FatTokenGetRemoteAuthParam(u32 u4SlotId, u32 u4AppId, u32 u4RemoteOp, u8 *pu1Data,
                               u32 u4DataLen, u32 *pu4ParamLen);
u32 FatTokenGetParamEx(u32 u4SlotId, void *pvParamEx);
u32 FatTokenGetProtectKeyInfo(u32 u4SlotId, void *pvKeyInfo);
u32 FatTokenUpdateProtectKey(u32 u4SlotId, const void *pvProtectKey);
u32 FatTokenChangeLabel(u32 u4SlotId, const u8 *pu1Label, u32 u4Len);
u32 FatTokenGetCharSetList(u32 u4SlotId, u32 *pu4List, u32 *pu4Count);
u32 FatTokenGetCharSet(u32 u4SlotId, u32 *pu4CharSet);
u32 FatTokenSetCharSet(u32 u4SlotId, u32 u4CharSet);
u32 FatTokenGetLangIdList(u32 u4SlotId, u32 *pu4List, u32 *pu4Count);
u32 FatTokenGetLangId(u32 u4SlotId, u32 *pu4LangId);
u32 FatTokenSetLangId(u32 u4SlotId, u32 u4LangId);
u32 FatTokenSetWarningMsg(u32 u4SlotId, const char *pszText);
u32 FatTokenGetWarningMsg(u32 u4SlotId, char *pszBuf, u32 *pu4Len);
u32 FatTokenGetMediaId(u32 u4SlotId, u8 *pu1Buf, u32 *pu4Len);
u32 FatTokenSendApdu(u32 u4SlotId, u32 u4Secure, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp,
                     u32 *pu4RespLen);
u32 FatTokenReset(u32 u4SlotId, u8 *pu1Atr, u32 *pu4Len);
u32 FatTokenSetParam(u32 u4SlotId, const void *pvParam);
u32 FatTokenSet2GSignTimeOut(u32 u4SlotId, u32 u4TimeOut);
/* "01" to "99" and round again: the protection key's next version. */
u16 fatNextProtectKeyVersion(u16 old);

/* PINs and the PIN cache. */
u32 fatPinVerify(u32 slot, u8 ref, const u8 *pin, u32 len);
u32 fatPinChange(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen);
u32 fatPinUnblock(u32 slot, const u8 *key, u32 keyLen, const u8 *block, u32 blockLen);
u32 fatMarkPinChanged(BlkFatTokenCtxTag *ctx);
u32 FatTokenClearSecureState(u32 u4SlotId, u32 u4AppId);
u32 FatTokenDevAuth(u32 u4SlotId, const u8 *pu1AuthData, u32 u4Len);
u32 FatTokenChangeDevAuthKey(u32 u4SlotId, const u8 *pu1Key, u32 u4Len);
u32 FatTokenConvertPin(u32 u4SlotId, u32 *pu4PinType, const u8 *pu1Pin, u32 u4PinLen, u8 *pu1Out,
                       u32 *pu4OutLen);
// Takes a PIN type where fatPinVerify takes an 8-bit reference. Both are plain integers that
// convert silently, so one passed for the other still compiles.
u32 FatTokenVerifyPin(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen);
u32 FatTokenChangePin(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1OldPin,
                      u32 u4OldPinLen, const u8 *pu1NewPin, u32 u4NewPinLen);
u32 FatTokenUnblockPin(u32 u4SlotId, u32 u4AppId, const u8 *pu1SoPin, u32 u4SoPinLen,
                       const u8 *pu1NewPin, u32 u4NewPinLen);
// Here too pvRemoteAuth has neither type nor length; handing over the right record is up to the
// caller.
u32 FatTokenUnblockPinRemote(u32 u4SlotId, u32 u4AppId, const void *pvRemoteAuth,
                             const u8 *pu1DefPin, u32 u4DefPinLen, const u8 *pu1NewPin,
                             u32 u4NewPinLen);
u32 FatCachePinGet(u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4Place,
                   BlkCachePinTag *pblkCachePin);
u32 FatCachePinSet(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const BlkCachePinTag *pblkCachePin);
u32 FatCachePinClear(u32 u4SlotId, u32 u4AppId, u32 u4PinType);
// Has no application argument: the PIN type is second here but third in FatCachePinClear. Both
// take three u32 values, so mixing up the two orders compiles.
u32 FatCachePinReset(u32 u4SlotId, u32 u4PinType, u32 u4Which);
u32 FatTokenGetPinInfo(u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 *pu4MaxRetry,
                       u32 *pu4RetryLeft, u32 *pu4DefaultPin);
u32 FatCachePinInfoClr(u32 u4SlotId, u32 u4AppId, u32 u4PinType);

KO_END_DECLS

#ifdef __cplusplus
namespace fat {
/* Sets the context's pointers from the image's header copy, checked against
 * this process's mapping. */
void RefreshPointers(BlkFatTokenCtxTag *ctx);
/* The hook table in force (the card layer's). */
const FatHookTable &Hooks();
/* The platform configuration record (root hook slot 1). */
u32 PlatCfg(BlkPlatCfgTag **cfg);
/* Reloads the image of a connected context from the card in place, keeping
 * the access fields, resume stamp and change counters (and, when asked, the
 * shared PIN cache). */
u32 ReloadImage(BlkFatTokenCtxTag *ctx, bool keepPinCache);
} // namespace fat
#endif
