/* The UI layer of the slot service: the client of the prompt server (one
 * interaction per thread) and the midware above it, one call per dialog and
 * the press-the-key confirmation that the token models show while they wait
 * for the key's button. */
#pragma once
#include "ko/slot_config.h"
#include "ko/ui_block.h"

/* Dialog kinds; the command sent is UI_CMD_DIALOG_BASE + kind. */
#define UI_KIND_VERIFY_PIN 1u
#define UI_KIND_GET_PIN 2u
#define UI_KIND_MESSAGE 3u
#define UI_KIND_CONFIRM 4u
#define UI_KIND_CHANGE_PIN 5u
#define UI_KIND_CHANGE_PIN_FORCED 6u
#define UI_KIND_UNBLOCK_PIN 7u
#define UI_KIND_CHANGE_LABEL 8u
#define UI_KIND_SELECT_TOKEN 9u
#define UI_KIND_SET_LANG 10u
#define UI_KIND_GEN_KEY_PROGRESS 11u
#define UI_KIND_REMOTE_UNBLOCK 12u

/* Answers of UiPrompt. */
#define UI_PROMPT_OTHER 0x60600001u
#define UI_PROMPT_BUTTON1 0x60600002u
#define UI_PROMPT_BUTTON2 0x60600003u
#define UI_PROMPT_BUTTON3 0x60600004u

/* A dialog asked for while the UI is switched off. */
#define KO_R_UI_SWITCHED_OFF 0xE0FFFFFFu

/* The longest a wait for a dialog's answer lasts. */
#define UI_WAIT_LIMIT_MS (10u * 60u * 1000u)

#define UI_PIN_FIELD 37u   /* PIN text and its u32 length */
#define UI_LABEL_FIELD 69u /* label text and its u32 length */
#define UI_MSG_RECORD 1040u
#define UI_SELTOKEN_RECORD 2308u

#pragma pack(push, 1)
/* One slot's UI configuration for one dialog kind (TokenUiGetConfig). */
struct BlkTokenUiCfgTag {
    u32 u4SlotId;
    u32 u4AsyncMode;
    u32 u4ClientFlagSwitch;
    u8 abDevInfo[UI_DEVINFO_MAX];
    u16 u2DevInfoLen;
    u32 u4UserPinMin;
    u32 u4UserPinMax;
    u32 u4SoPinMin;
    u32 u4SoPinMax;
    u32 u4LabelMin;
    u32 u4LabelMax;
};
#pragma pack(pop)
typedef struct BlkTokenUiCfgTag BlkTokenUiCfgTag;
#ifdef __cplusplus
static_assert(sizeof(BlkTokenUiCfgTag) == 550, "token UI configuration");
static_assert(offsetof(BlkTokenUiCfgTag, u2DevInfoLen) == 524, "device information length");
static_assert(offsetof(BlkTokenUiCfgTag, u4UserPinMin) == 526, "user PIN limits");
static_assert(offsetof(BlkTokenUiCfgTag, u4LabelMax) == 546, "label limits");
#endif

/* Key-press callback of the token model: *pu4Repeat = 1 asks to be called
 * again; anything else ends the wait with the result. */
typedef u32 (*PFN_UiKeyPress)(u32 u4SlotId, tagBlkUiParam *pblkParam, void *pData, u32 *pu4Len,
                              u32 *pu4Repeat);
typedef u32 (*PFN_UiCancel)(u32 u4SlotId);
typedef u32 (*PFN_UiUserCall)(void *pUserData);

KO_BEGIN_DECLS
/* ---- UI client ---- */
EnBool UiModuleInit(u32 u4Id, const void *pReserved);
EnBool UiModuleFinal(void);
EnBool UiViewShow(tagBlkUiParam *pblkParam);
EnBool UiViewPrepare(tagBlkUiParam *pblkParam);
EnBool UiViewWait(tagBlkUiParam *pblkParam, u32 u4TimeoutMs);
EnBool UiViewUpdate(tagBlkUiParam *pblkParam);
EnBool UiViewEnd(tagBlkUiParam *pblkParam);
u32 UiViewCallUser(tagBlkUiParam *pblkParam, PFN_UiUserCall pfnCall, void *pUserData, u32 *pu4Out);

/* ---- UI midware ---- */
/* UiMidwareInit and UiMidwareFinal are declared in ko/slot.h. */
u32 UiMidwareNoUi(void);
u32 SlotTokenUiGetConfig(u32 u4SlotId, u32 u4AppIndex, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg);
/* Starts a model's UI configuration: cleared, the slot, the platform's UI
 * mode and its PIN and label limits; the model adds the rest. */
void UiCfgInitFromPlatform(u32 u4SlotId, const BlkPlatCfgTag *pblkPlat, BlkTokenUiCfgTag *pblkCfg);
u32 SlotTokenUiGetConfigShort(u32 u4SlotId, u32 u4Kind, BlkTokenUiCfgTag *pblkCfg);
u32 UiUtilsBuildHeader(u32 u4Kind, const BlkTokenUiCfgTag *pblkCfg, BlkUiHeaderTag *pblkHeader);
u32 UiUtilsOperation(u32 u4SlotId, tagBlkUiParam *pblkParam);
u32 UiUtilsGetUserOperation(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                            PFN_UiCancel pfnCancel, void *pData, u32 *pu4Len);
u32 UiUtilsGetKeyPressStatus(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                             void *pData, u32 *pu4Len);
u32 UiWaitKeyPress(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress, void *pData,
                   u32 *pu4Len);
u32 UiShowPrompting(u32 u4SlotId, tagBlkUiParam *pblkParam, PFN_UiKeyPress pfnKeyPress,
                    PFN_UiCancel pfnCancel, void *pData, u32 *pu4Len);

u32 UiVerifyPin(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u32 u4Hint, u8 *pu1Pin);
u32 UiGetPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin);
u32 UiPrompt(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Message);
u32 UiChangePin(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u8 *pu1OldPin, u8 *pu1NewPin);
u32 UiChangePinForced(const BlkTokenUiCfgTag *pblkCfg, u32 u4PinType, u8 *pu1OldPin, u8 *pu1NewPin);
u32 UiUnblockPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1SoPin, u8 *pu1NewPin);
u32 UiChangeLabelWithPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin, u8 *pu1Label);
u32 UiChangeLabel(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Label);
u32 UiGetRemoteUnblockPin(const BlkTokenUiCfgTag *pblkCfg, u8 *pu1Pin, u8 *pu1AuthData,
                          u32 *pu4AuthLen);
u32 UiSetLang(u32 u4Lang);
u32 UiSelToken(u8 *pu1Record);

/* ---- Press-the-key confirmation and key-generation progress ---- */
u32 UiConfirmBegin(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Body, tagBlkUiParam **ppblkParam);
u32 UiConfirmUpdate(tagBlkUiParam *pblkParam, const u8 *pu1Body);
u32 UiConfirmRefresh(tagBlkUiParam *pblkParam);
u32 UiConfirmWait(tagBlkUiParam *pblkParam, u32 u4TimeoutMs);
u32 UiConfirmEnd(tagBlkUiParam **ppblkParam);
u32 UiConfirmClose(tagBlkUiParam *pblkParam);
u32 UiKeyGenProgressBegin(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Progress,
                          tagBlkUiParam **ppblkParam);
u32 UiKeyGenProgressUpdate(tagBlkUiParam *pblkParam, const u8 *pu1Progress);
u32 UiKeyGenProgressEnd(tagBlkUiParam **ppblkParam);
KO_END_DECLS
