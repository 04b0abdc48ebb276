/* The records that travel between the token middleware's UI client and the
 * prompt server KoPromptUI: the 4096-byte dialog block with one body layout
 * per command, and the 1044-byte main-session command. Both sides read and
 * write exactly these fields, so every offset is pinned below. */
#pragma once
#include <stddef.h>

#include "ko/base.h"

/* Commands (enUiCmdType). Dialog kind n is sent as 0x10000 + n. */
#define UI_CMD_UPDATE 0x1u
#define UI_CMD_TERMINATE 0x2u
#define UI_CMD_GET_STATUS 0x3u
#define UI_CMD_DIALOG_BASE 0x10000u
#define UI_CMD_VERIFY_PIN 0x10001u
#define UI_CMD_GET_PIN 0x10002u
#define UI_CMD_MESSAGE 0x10003u
#define UI_CMD_CONFIRM 0x10004u
#define UI_CMD_CHANGE_PIN 0x10005u
#define UI_CMD_CHANGE_PIN_FORCED 0x10006u
#define UI_CMD_UNBLOCK_PIN 0x10007u
#define UI_CMD_CHANGE_LABEL 0x10008u
#define UI_CMD_SELECT_TOKEN 0x10009u
#define UI_CMD_SET_LANG 0x1000Au
#define UI_CMD_GEN_KEY_PROGRESS 0x1000Bu
#define UI_CMD_REMOTE_UNBLOCK 0x1000Cu

/* Results and states (enRes). */
#define UI_RESULT_NOT_PROCESSED 0u
#define UI_RESULT_FAILED 1u
#define UI_RESULT_OK 2u
#define UI_RESULT_PREPARED 3u
#define UI_RESULT_RUNNING 4u
#define UI_RESULT_CANCEL 5u
#define UI_RESULT_NO_INTERACTION 7u
#define UI_RESULT_SPECIAL 8u

/* Main-session commands. */
#define UI_INNER_OPEN 1u
#define UI_INNER_CLOSE 2u
#define UI_INNER_RESULT_OK 2u
#define UI_INNER_RESULT_FAILED 1u
/* The exit statuses of the prompt server, one meaning each: it served and
 * ended in order; it could not serve (its log says why); it left because
 * another server serves its main session (its client waits for that one);
 * it cannot show dialogs (no display, or its display went). */
#define UI_SERVER_EXIT_SERVED 0
#define UI_SERVER_EXIT_FAILED 1
#define UI_SERVER_EXIT_ANOTHER_SERVES 7
#define UI_SERVER_EXIT_NO_DISPLAY 10
/* A started server tells its starter how far it got, one byte a step, on
 * the pipe at this descriptor, which the environment variable names: it
 * runs its own code and opens its display; its display answered (or could
 * not be opened). Its client counts the start's attempts while it waits
 * for its display, the one wait that may never end. */
#define UI_SERVER_STARTED_FD 3
#define UI_SERVER_STARTED_FD_ENV "KO_PROMPT_STARTED_FD"
#define UI_SERVER_WORD_RUNS 1
#define UI_SERVER_WORD_DISPLAY 2

/* Why a dialog failed with the UI failure code 0xE060300A, as the slot
 * service tells its caller: SlotGetParamEx with KO_SLOT_PARAM_UI_FAILURE
 * gives the reason of the calling thread's last SlotUi* operation as a u32
 * (two-call rule; the handle and flag are not used, no slot is asked).
 * The first three mean that no dialog reached the screen at all. */
#define KO_SLOT_PARAM_UI_FAILURE 0x100u
#define KO_UI_FAIL_NONE 0u        /* no UI failure */
#define KO_UI_FAIL_UNREACHABLE 1u /* the session's prompt server runs in another IPC namespace */
#define KO_UI_FAIL_NOT_STARTED 2u /* the prompt server could not be started, or ended unserving */
#define KO_UI_FAIL_NO_ANSWER 3u   /* no prompt server answered within the start's attempts */
#define KO_UI_FAIL_OTHER 4u       /* the server took the dialog, which then ended otherwise */

#define UI_BLOCK_SIZE 4096u
#define UI_BODY_OFFSET 312u
#define UI_BODY_SIZE 3104u
#define UI_INNER_SIZE 1044u
#define UI_PIN_TEXT 33u
#define UI_LABEL_TEXT 65u
#define UI_DEVINFO_MAX 512u

#pragma pack(push, 1)
typedef struct BlkUiHeaderTag {
    u32 enRes;
    u32 enUiCmdType;
    u32 u4Async;
    u32 uInteractionID;
    u32 u4ThreadId;
    u32 u4ClientFlag;
    u8 abSeed[16];       /* the body key is derived from these */
    u8 abAuthBlock[256]; /* fresh at every sending; not checked */
    u32 u4Encrypted;
    u8 abReserved[12];
} BlkUiHeaderTag;

/* Kinds 1 and 2: verify PIN, new PIN. */
typedef struct BlkUiPinTag {
    u32 u4MinLen;
    u32 u4MaxLen;
    char szPin[UI_PIN_TEXT];
    u32 u4PinLen;
    u32 u4RetryCount; /* hint word of the verify request */
    u32 u4PinType;
} BlkUiPinTag;

/* Kind 3: message box; the first 1040 bytes are the caller's record. */
typedef struct BlkUiMsgTag {
    u32 u4MsgId;
    u32 u4Param;
    char szText[1024];
    u32 u4TextLen;
    u32 u4Answer;
} BlkUiMsgTag;

/* Kind 4: press-the-key confirmation. */
typedef struct BlkUiConfirmTipTag {
    u32 enCTT;
    u32 u4Closable;
    u32 u4Deadline;
    u32 u4Status;
    u32 u4RetryCount;
    u32 u4Attempt;
    u8 abReserved[3072];
    u32 u4Is1GKey;
    u32 u4Countdown;
} BlkUiConfirmTipTag;

/* Kinds 5 and 6: change PIN, forced change PIN. */
typedef struct BlkUiChangePinTag {
    u32 u4PinType;
    u32 u4MinLen;
    u32 u4MaxLen;
    char szOldPin[UI_PIN_TEXT];
    u32 u4OldPinLen;
    char szNewPin[UI_PIN_TEXT];
    u32 u4NewPinLen;
} BlkUiChangePinTag;

/* Kind 7: unblock the user PIN with the administrator PIN. */
typedef struct BlkUiUnblockTag {
    u32 u4MinLen;
    u32 u4MaxLen;
    char szSoPin[UI_PIN_TEXT];
    u32 u4SoPinLen;
    char szNewPin[UI_PIN_TEXT];
    u32 u4NewPinLen;
    u32 u4SoMinLen;
    u32 u4SoMaxLen;
} BlkUiUnblockTag;

/* Kind 8: change the label, optionally with the PIN. */
typedef struct BlkUiChangeLabelTag {
    u32 u4PinMinLen;
    u32 u4PinMaxLen;
    u32 u4LabelMinLen;
    u32 u4LabelMaxLen;
    char szLabel[UI_LABEL_TEXT];
    u32 u4LabelLen;
    char szPin[UI_PIN_TEXT];
    u32 u4PinLen;
} BlkUiChangeLabelTag;

/* Kind 9: choose one token. */
typedef struct BlkUiSelTokenTag {
    char szChoices[2048];
    char szChosen[260];
} BlkUiSelTokenTag;

/* Kind 10: dialog language. */
typedef struct BlkUiSetLangTag {
    u32 u4Lang;
} BlkUiSetLangTag;

/* Kind 11: key-generation progress. */
typedef struct BlkUiProgressTag {
    u32 u4Progress;
} BlkUiProgressTag;

/* Kind 12: remote unblock. */
typedef struct BlkUiRemoteUnblockTag {
    u32 u4Reserved;
    u32 u4MinLen;
    u32 u4MaxLen;
    u8 abAuthData[2048];
    u32 u4AuthLen;
    char szPin[UI_PIN_TEXT];
    u32 u4PinLen;
} BlkUiRemoteUnblockTag;

typedef union UnUiDataTag {
    u8 abRaw[UI_BODY_SIZE];
    BlkUiPinTag blkPin;
    BlkUiMsgTag blkMsg;
    BlkUiConfirmTipTag blkConfirmTip;
    BlkUiChangePinTag blkChangePin;
    BlkUiUnblockTag blkUnblock;
    BlkUiChangeLabelTag blkChangeLabel;
    BlkUiSelTokenTag blkSelToken;
    BlkUiSetLangTag blkSetLang;
    BlkUiProgressTag blkProgress;
    BlkUiRemoteUnblockTag blkRemoteUnblock;
} UnUiDataTag;

typedef struct tagBlkUiParam {
    BlkUiHeaderTag blkHeader;
    UnUiDataTag unUiData;
    u8 abTailReserved[166];
    u16 u2ContextLen; /* device information length, at most 512 */
    u8 abContext[UI_DEVINFO_MAX];
} tagBlkUiParam;

typedef struct BlkUiInnerCommandTag {
    u32 u4Command;
    u32 u4Result;
    u32 uInteractionID;
    char szSessionName[256];
    u8 abReserved[768];
    u32 u4ServerPid;
    u32 uClientPid;
} BlkUiInnerCommandTag;
#pragma pack(pop)

#ifdef __cplusplus
#define KO_UI_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
#define KO_UI_BODY_AT(rec, field, off) KO_UI_AT(rec, field, (off)-UI_BODY_OFFSET)
static_assert(sizeof(BlkUiHeaderTag) == UI_BODY_OFFSET, "UI block header");
static_assert(sizeof(UnUiDataTag) == UI_BODY_SIZE, "UI block body");
static_assert(sizeof(tagBlkUiParam) == UI_BLOCK_SIZE, "UI block");
static_assert(sizeof(BlkUiInnerCommandTag) == UI_INNER_SIZE, "main-session command");
KO_UI_AT(BlkUiHeaderTag, enUiCmdType, 4);
KO_UI_AT(BlkUiHeaderTag, u4Async, 8);
KO_UI_AT(BlkUiHeaderTag, uInteractionID, 12);
KO_UI_AT(BlkUiHeaderTag, u4ThreadId, 16);
KO_UI_AT(BlkUiHeaderTag, u4ClientFlag, 20);
KO_UI_AT(BlkUiHeaderTag, abSeed, 24);
KO_UI_AT(BlkUiHeaderTag, abAuthBlock, 40);
KO_UI_AT(BlkUiHeaderTag, u4Encrypted, 296);
KO_UI_AT(tagBlkUiParam, unUiData, 312);
KO_UI_AT(tagBlkUiParam, abTailReserved, 3416);
KO_UI_AT(tagBlkUiParam, u2ContextLen, 3582);
KO_UI_AT(tagBlkUiParam, abContext, 3584);
KO_UI_BODY_AT(BlkUiPinTag, szPin, 320);
KO_UI_BODY_AT(BlkUiPinTag, u4PinLen, 353);
KO_UI_BODY_AT(BlkUiPinTag, u4RetryCount, 357);
KO_UI_BODY_AT(BlkUiPinTag, u4PinType, 361);
KO_UI_BODY_AT(BlkUiMsgTag, szText, 320);
KO_UI_BODY_AT(BlkUiMsgTag, u4TextLen, 1344);
KO_UI_BODY_AT(BlkUiMsgTag, u4Answer, 1348);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4Deadline, 320);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4Status, 324);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4RetryCount, 328);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4Attempt, 332);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4Is1GKey, 3408);
KO_UI_BODY_AT(BlkUiConfirmTipTag, u4Countdown, 3412);
KO_UI_BODY_AT(BlkUiChangePinTag, szOldPin, 324);
KO_UI_BODY_AT(BlkUiChangePinTag, u4OldPinLen, 357);
KO_UI_BODY_AT(BlkUiChangePinTag, szNewPin, 361);
KO_UI_BODY_AT(BlkUiChangePinTag, u4NewPinLen, 394);
KO_UI_BODY_AT(BlkUiUnblockTag, szSoPin, 320);
KO_UI_BODY_AT(BlkUiUnblockTag, u4SoPinLen, 353);
KO_UI_BODY_AT(BlkUiUnblockTag, szNewPin, 357);
KO_UI_BODY_AT(BlkUiUnblockTag, u4NewPinLen, 390);
KO_UI_BODY_AT(BlkUiUnblockTag, u4SoMinLen, 394);
KO_UI_BODY_AT(BlkUiUnblockTag, u4SoMaxLen, 398);
KO_UI_BODY_AT(BlkUiChangeLabelTag, szLabel, 328);
KO_UI_BODY_AT(BlkUiChangeLabelTag, u4LabelLen, 393);
KO_UI_BODY_AT(BlkUiChangeLabelTag, szPin, 397);
KO_UI_BODY_AT(BlkUiChangeLabelTag, u4PinLen, 430);
KO_UI_BODY_AT(BlkUiSelTokenTag, szChosen, 2360);
KO_UI_BODY_AT(BlkUiRemoteUnblockTag, u4MinLen, 316);
KO_UI_BODY_AT(BlkUiRemoteUnblockTag, abAuthData, 324);
KO_UI_BODY_AT(BlkUiRemoteUnblockTag, u4AuthLen, 2372);
KO_UI_BODY_AT(BlkUiRemoteUnblockTag, szPin, 2376);
KO_UI_BODY_AT(BlkUiRemoteUnblockTag, u4PinLen, 2409);
KO_UI_AT(BlkUiInnerCommandTag, szSessionName, 12);
KO_UI_AT(BlkUiInnerCommandTag, abReserved, 268);
KO_UI_AT(BlkUiInnerCommandTag, u4ServerPid, 1036);
KO_UI_AT(BlkUiInnerCommandTag, uClientPid, 1040);
#undef KO_UI_BODY_AT
#undef KO_UI_AT
#endif

KO_BEGIN_DECLS
/* Enciphers the body in place under the key of the block's own seed and sets
 * the flag; a block already enciphered is left alone. */
u32 UiParamEnc(tagBlkUiParam *pblkParam);
/* Deciphers an enciphered body in place and clears the flag; on failure the
 * body stays as it was. */
u32 UiParamDec(tagBlkUiParam *pblkParam);
/* Readies a block for sending: a seed when it has none (kept for the
 * block's later exchanges) and a fresh authentication field. */
u32 UiParamSeal(tagBlkUiParam *pblkParam);
KO_END_DECLS
