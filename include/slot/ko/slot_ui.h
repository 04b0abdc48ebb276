/* Records of the dialog-driven slot operations that their callers fill. */
#pragma once
#include "ko/base.h"

/* SlotUiPrompt with this code takes a message descriptor as its data. */
#define KO_UI_PROMPT_DESCRIPTOR 0xE0603010u

/* A message box request: async 1 selects the slot's UI configuration and the
 * code, parameter and text given here. */
typedef struct BlkUiMsgDescTag {
    u32 u4Size; /* 40 */
    u32 u4Async;
    u32 u4SlotId;
    u32 u4Code;
    u32 u4Param;
    u32 u4Reserved1;
    const char *pszText;
    u32 u4TextLen;
    u32 u4Reserved2;
} BlkUiMsgDescTag;

#ifdef __cplusplus
static_assert(sizeof(BlkUiMsgDescTag) == 40, "message descriptor");
static_assert(offsetof(BlkUiMsgDescTag, pszText) == 24, "message text");
static_assert(offsetof(BlkUiMsgDescTag, u4TextLen) == 32, "message text length");
#endif

KO_BEGIN_DECLS
/* The product's PIN entry and change-PIN hooks (slot hooks 14 and 15). */
u32 PlatformUiVerifyPinWithFpOnPC(u32 u4AppHandle, u32 u4PinType, u32 u4EntryMode);
u32 PlatformUiChangePinOnPC(u32 u4AppHandle, u32 u4PinType);
/* Platform functions in no hook slot. */
u32 PlatformUiVerifyPinOnPC(u32 u4AppHandle, u32 u4PinType, u32 u4EntryMode);
u32 PlatformVerifyEmptyPin(u32 u4Handle, u32 u4PinType);
u32 PlatformUiChangePinOrForced(u32 u4AppHandle, u32 u4PinType);
/* The low byte of the type word must be 1; bit 15 allows the forced dialog. */
u32 PlatformUiChangeUserPinOrForced(u32 u4AppHandle, u32 u4TypeWord);
/* Type 4 changes the device authentication key of a GM key: the new key
 * goes to the card enciphered and MACed under the old one. */
u32 PlatformUiChangePinExt(u32 u4AppHandle, u32 u4PinType);
KO_END_DECLS
