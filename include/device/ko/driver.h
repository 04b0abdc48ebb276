/* Device driver: start and stop, the device table shared by all processes,
 * slot discovery, the slot transaction lock, per-slot driver values and the
 * APDU exchange with a key. */
#pragma once
#include "ko/base.h"

/* Result codes of the driver. */
#define KO_R_DRV_NOT_STARTED 0xE0601000u   /* driver not started */
#define KO_R_DRV_NOT_CONNECTED 0xE0601001u /* slot not connected, device gone or not openable */
#define KO_R_DRV_BAD_SLOT 0xE0601002u      /* slot number outside 1 to 32 */
#define KO_R_DRV_NO_MEMORY 0xE0601003u     /* memory exhausted, too many devices */
#define KO_R_DRV_BAD_ARG 0xE0601004u       /* bad argument, unsupported tag/type/encType */
#define KO_R_DRV_FILTERED 0xE0601005u      /* device rejected by the filters */
#define KO_R_DRV_TRANSPORT 0xE0601008u     /* transport failure */
#define KO_R_DRV_DESCRIPTOR 0xE060100Au    /* USB device descriptor unreadable */
#define KO_R_DRV_FEATURE_XFER 0xE060100Bu  /* feature-report transfer failed */
#define KO_R_DRV_FEATURE_TMO 0xE060100Du   /* feature-report read timed out */
#define KO_R_DRV_ENDED 0xE060100Eu         /* the library ended while the key was busy */

/* Card status words come back as 0xE061xxxx (90 00 becomes 0). */
#define KO_R_CARD(sw) (0xE0610000u | ((u32)(sw)&0xFFFFu))
#define KO_R_CARD_BUSY_TIMEOUT 0xE06190F0u /* key stayed busy beyond the wait limit */
#define KO_R_CARD_MALFORMED 0xE0619FFBu    /* malformed or unexpected reply */
#define KO_R_CARD_SESSION_LOST 0xE0616FFBu /* unknown frame type / card's 6F FB */
#define KO_R_CARD_SM_REFUSED 0xE0616FFFu   /* protected command refused (session lost) */
#define KO_R_CARD_DEVICE_LOST 0xE0616FF2u  /* card's 6F F2: device lost */
#define KO_R_SM_NOT_BLOCKS 0xE061FFFEu     /* protected answer not whole cipher blocks */
#define KO_R_SM_NEGOTIATION 0xE061FFFFu    /* session negotiation failed */

/* Number of slots and device-table records. */
#define KO_DRV_SLOT_COUNT 32u
#define KO_DRV_PATH_SIZE 4096u

/* Device types (also the type-mask bits of the start record). */
#define KO_DRV_TYPE_HID 0x1u
#define KO_DRV_TYPE_CCID 0x2u
#define KO_DRV_TYPE_MSD 0x4u
#define KO_DRV_TYPE_X80 0x80u
#define KO_DRV_TYPE_X100 0x100u

/* Flags of a shared device record. */
#define KO_DRV_FLAG_IN_USE 0x1u
#define KO_DRV_FLAG_PRESENT 0x2u
#define KO_DRV_FLAG_ENVELOPE 0x4u

/* Token types. */
#define KO_TOKEN_FAT 1u
#define KO_TOKEN_GM 2u

/* Slot status of DrvGetSlotStatus. */
#define KO_DRV_SLOT_PRESENT 1u
#define KO_DRV_SLOT_ABSENT 8u

/* Tags of DrvGet / DrvSet. */
#define DRV_TAG_DEV_PATH 3u
#define DRV_TAG_DEV_FLAGS 4u
#define DRV_TAG_VID_PID 5u
#define DRV_TAG_EXT_APDU 6u
#define DRV_TAG_TOKEN_TYPE 7u
#define DRV_TAG_CARD_INFO 256u
#define DRV_TAG_FAT_CONTEXT 257u
#define DRV_TAG_SLOT_RECORD 258u
#define DRV_TAG_TOKEN_CFG 259u
#define DRV_TAG_WARNING_MSG 260u
#define DRV_TAG_GM_CONTEXT 261u
#define DRV_TAG_BLOB_FIRST 256u
#define DRV_TAG_BLOB_LAST 263u

/* encType of DrvSendApdu. */
#define KO_ENC_PLAIN 0u      /* plain APDU */
#define KO_ENC_HID_CIPHER 1u /* plain APDU inside an enciphered vendor HID frame */
#define KO_ENC_SM_RSA_V2 2u  /* secure messaging, RSA negotiation, first form */
#define KO_ENC_SM_RSA_V3 3u  /* secure messaging, RSA negotiation, second form */
#define KO_ENC_SM_SM2 4u     /* secure messaging, SM2 negotiation, SM4 */

#pragma pack(push, 4)
/* A device id list of the start record: vendor << 16 | product; a 0xFFFF half
 * is a wildcard. Only the first count entries are read. */
typedef struct BlkDrvIdListTag {
    u32 m_u4Count;
    u32 m_u4Ids[32];
} BlkDrvIdListTag;

/* Driver start record, built by the slot service. */
typedef struct BlkDrvInitParamTag {
    u32 m_u4ProductId;     /* names the device table and the device mutexes */
    u8 m_u1VendorData[64]; /* kept, never interpreted */
    u32 m_u4TypeMask;      /* KO_DRV_TYPE_* bits */
    BlkDrvIdListTag m_hidInclude;
    BlkDrvIdListTag m_ccidInclude;
    BlkDrvIdListTag m_msdInclude;
    BlkDrvIdListTag m_hidExclude;
    BlkDrvIdListTag m_ccidExclude;
    BlkDrvIdListTag m_msdExclude;
} BlkDrvInitParamTag;

/* One record of the shared device table. */
typedef struct BlkDrvDevInfoTag {
    u32 m_u4DevType;                        /* 1 HID, 2 CCID, 4 mass storage */
    u32 m_u4Flags;                          /* KO_DRV_FLAG_* */
    char m_szPath[KO_DRV_PATH_SIZE];        /* device path, zero-terminated */
    char m_szKeyName[KO_DRV_PATH_SIZE - 8]; /* key name, zeros when none */
    /* Card streams begun on the key by every process (DrvCardStreamTicket),
     * low word first; never reset while the table lives. */
    u32 m_au4StreamTicket[2];
    u32 m_u4Id; /* vendor << 16 | product */
} BlkDrvDevInfoTag;

/* Merged token configuration, kept in driver blob 259 and written by the
 * token models; host order throughout. Each feature block holds nine 0/1
 * flags made from two card bytes (entries 0 to 8), the rest zero. */
typedef struct BlkTokenCfgTag {
    u32 au4CosFeature1[16];
    u32 au4CosFeature2[16];
    u32 au4CosFeature3[16];
    u32 au4CosFeature4[16];
    u8 au1CosFeatureId[8];   /* a card value; its first four bytes are the card's u32 */
    u8 au1CosFeatureWord[4]; /* two card bytes, then zeros */
    u8 u1CosFeatureByte;     /* a card byte */
    u32 u4Is1GKey;           /* 1: the key confirms nothing on the device itself */
    u32 u4Reserved1;
    u32 u4Reserved2;
    u32 u4ChangePinTipMode; /* 1: change of PIN shows its tip while the key asks */
    u32 u4Sm2ForceDisplay;  /* non-zero: SM2 keys sign with on-device display */
    u32 u4CardFlagBit2;
    u32 u4PinMode1;
    u32 u4VerifyPinMode; /* 5: verification without a PIN text */
    u32 u4ChangePinMode; /* 5: change without PIN texts */
    u32 u4CardCfgWord;   /* converted from big-endian */
} BlkTokenCfgTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkDrvIdListTag) == 132, "id list");
static_assert(sizeof(BlkDrvInitParamTag) == 864, "driver start record");
static_assert(offsetof(BlkDrvInitParamTag, m_u4TypeMask) == 68, "type mask");
static_assert(offsetof(BlkDrvInitParamTag, m_hidInclude) == 72, "hid include");
static_assert(offsetof(BlkDrvInitParamTag, m_ccidInclude) == 204, "ccid include");
static_assert(offsetof(BlkDrvInitParamTag, m_msdInclude) == 336, "msd include");
static_assert(offsetof(BlkDrvInitParamTag, m_hidExclude) == 468, "hid exclude");
static_assert(offsetof(BlkDrvInitParamTag, m_ccidExclude) == 600, "ccid exclude");
static_assert(offsetof(BlkDrvInitParamTag, m_msdExclude) == 732, "msd exclude");
static_assert(sizeof(BlkDrvDevInfoTag) == 8204, "device record");
static_assert(offsetof(BlkDrvDevInfoTag, m_szPath) == 8, "path");
static_assert(offsetof(BlkDrvDevInfoTag, m_szKeyName) == 4104, "key name");
static_assert(offsetof(BlkDrvDevInfoTag, m_au4StreamTicket) == 8192, "stream ticket");
static_assert(offsetof(BlkDrvDevInfoTag, m_u4Id) == 8200, "id");
static_assert(sizeof(BlkTokenCfgTag) == 312, "token configuration");
static_assert(offsetof(BlkTokenCfgTag, au4CosFeature2) == 64, "feature block 2");
static_assert(offsetof(BlkTokenCfgTag, au4CosFeature3) == 128, "feature block 3");
static_assert(offsetof(BlkTokenCfgTag, au4CosFeature4) == 192, "feature block 4");
static_assert(offsetof(BlkTokenCfgTag, au1CosFeatureId) == 256, "feature id");
static_assert(offsetof(BlkTokenCfgTag, au1CosFeatureWord) == 264, "feature word");
static_assert(offsetof(BlkTokenCfgTag, u1CosFeatureByte) == 268, "feature byte");
static_assert(offsetof(BlkTokenCfgTag, u4Is1GKey) == 272, "1G key");
static_assert(offsetof(BlkTokenCfgTag, u4ChangePinTipMode) == 284, "change tip mode");
static_assert(offsetof(BlkTokenCfgTag, u4Sm2ForceDisplay) == 288, "SM2 display");
static_assert(offsetof(BlkTokenCfgTag, u4CardFlagBit2) == 292, "card flag bit 2");
static_assert(offsetof(BlkTokenCfgTag, u4PinMode1) == 296, "PIN mode 1");
static_assert(offsetof(BlkTokenCfgTag, u4VerifyPinMode) == 300, "verify PIN mode");
static_assert(offsetof(BlkTokenCfgTag, u4ChangePinMode) == 304, "change PIN mode");
static_assert(offsetof(BlkTokenCfgTag, u4CardCfgWord) == 308, "card configuration word");
#endif

/* Size of the shared device table: 32 records. */
#define KO_DRV_TABLE_SIZE (KO_DRV_SLOT_COUNT * 8204u)

KO_BEGIN_DECLS

/* Start and stop. A second DrvInit while started returns 0. */
KO_API u32 DrvInit(const BlkDrvInitParamTag *param);
KO_API u32 DrvFinal(void);

/* Token type of a vendor << 16 | product id: 1 FAT, 2 GM, 4/5/6 special. */
KO_API u32 DrvTokenTypeFromId(u32 id);
/* 0 when the filters admit the device, KO_R_DRV_FILTERED otherwise. */
KO_API u32 DrvFilterDevice(const char *path, u32 id, u32 devType);
/* Shared record index (0..31) inside the mapped table, or null. */
KO_API BlkDrvDevInfoTag *DrvGetDevInfo(u32 index);
/* Reads "vid_xxxx" and "pid_xxxx" out of a path; 0 or 0xFFFFFFFF. */
KO_API u32 DrvParseVidPid(const char *path, u32 *id);

/* Discovery and status. Lists hold 32 u32 slot numbers. */
KO_API u32 DrvPollSlotEvent(u32 *removed, u32 *removedCount, u32 *inserted, u32 *insertedCount);
KO_API u32 DrvGetSlotList(u32 mode, u32 *slots, u32 *count);
KO_API u32 DrvGetSlotStatus(u32 slot, u32 *status);
KO_API u32 DrvDisconnect(u32 slot);
KO_API u32 DrvGetAtr(u32 slot, u8 *atr, u32 *atrLen);

/* Cross-process slot transaction lock (recursive for its holder). */
KO_API u32 DrvLock(u32 slot, u32 timeoutMs);
KO_API u32 DrvUnlock(u32 slot);
/* A handle of the caller's own on the transaction mutex of a slot number,
 * connected in this process or not: a token model taking over a key's shared
 * image waits with it for a process still working on the key's former slot.
 * The caller waits on, releases and destroys it with the runtime's mutex
 * calls. */
KO_API u32 DrvCreateSlotMutex(u32 slot, void **mutex);
/* Whether the slot record (DRV_TAG_SLOT_RECORD) was stored for the
 * connection the caller's transaction runs on: 0, or "not connected" when a
 * listing has connected another key to the slot since (the record, and the
 * token model it names, are the former key's until the slot service has
 * handled the removal). The caller holds the slot's lock. */
KO_API u32 DrvCheckSlotRecord(u32 slot);
/* A key DrvPollSlotEvent names inserted is the calling thread's to make the
 * slot service's record of, and is listed before that record is there: the
 * thread reports every slot it was given, its record made or not, here. */
KO_API void DrvInsertHandled(u32 slot);
/* DrvGetSlotList for a listing handed to callers: it names no slot whose
 * key another thread of this process connected and is still making the slot
 * service's record of (inserted, not yet reported handled), but waits for
 * those records first. The list and the marks are read together under the
 * table lock, so a key connected after a wait cannot slip in. A caller that
 * holds a slot's lock gets the list at once: the thread making a record may
 * be waiting for that lock. */
KO_API u32 DrvGetRecordedSlotList(u32 mode, u32 *slots, u32 *count);

/* Tagged per-slot values. For blob tags 256..263 DrvGet writes the blob
 * pointer (pointer-sized) to data and its size to *size; the blob stays the
 * driver's. */
KO_API u32 DrvGet(u32 slot, u32 tag, void *data, u32 *size);
KO_API u32 DrvSet(u32 slot, u32 tag, const void *data, u32 size);
/* Points *cfg at the driver-owned token configuration of the slot. */
KO_API u32 TokenGetCfg(u32 slot, BlkTokenCfgTag **cfg);

/* Exchanges one APDU with the key of a slot. On entry *responseLen is the
 * capacity of response; on return it holds the response length (status word
 * excluded). A null response asks for the length only; an answer longer than
 * the capacity gives 0xE0600005 with the needed length. */
KO_API u32 DrvSendApdu(u32 slot, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                       u32 *responseLen);

/* What one DrvSendApdu carries on the slot's transport with encType 0 or 2
 * to 4: the longest APDU (header and length bytes included, before any
 * protection) and the most answer data (status word excluded). */
KO_API u32 DrvGetApduLimits(u32 slot, u32 encType, u32 *maxApdu, u32 *maxAnswer);

/* The count of card streams begun on the slot's key by all processes, kept
 * in the key's shared record: a command layer whose card holds one stream of
 * a kind at a time counts every start (begin non-zero counts one more
 * first), and a caller about to continue a stream learns from it whether
 * another one began since. The caller holds the slot's lock. */
KO_API u32 DrvCardStreamTicket(u32 slot, u32 begin, u64 *ticket);

KO_END_DECLS
