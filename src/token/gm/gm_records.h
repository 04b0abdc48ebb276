/* Records of the GM token model: the per-slot context (driver blob 261) and
 * the shared image every process of one key maps ("GMTOKEN_630_" + device
 * serial). The image is read by other processes, so every offset is pinned. */
#pragma once

#include "ko/base.h"
#include "ko/cos_gm.h"
#include "ko/list.h"

#define GM_TOKEN_TYPE 2u
#define GM_CTX_SIZE 61592u
#define GM_SHM_SIZE 0x78000u
#define GM_IMAGE_SIZE 344960u   /* header and the three record tables */
#define GM_CACHE_OFFSET 344960u /* TLV cache area inside the segment */
#define GM_CACHE_MAX 0x1FFFCu   /* longest flattened cache tree */
#define GM_APP_COUNT 256u       /* index 255 is the "no application" entry */
#define GM_APP_NONE 255u
#define GM_CNT_COUNT 128u
#define GM_FP_COUNT 16u
#define GM_FP_ENTRIES 10u /* fingerprints in one list record */
#define GM_PIN_CACHE_SIZE 72u
/* In the segment's unused tail: the device path of the key the application
 * records were last made good for (a key plugged in again gets a new one). */
#define GM_DEV_PATH_OFFSET (GM_CACHE_OFFSET + 4u + GM_CACHE_MAX)
#define GM_DEV_PATH_SIZE 4096u

/* Results of the GM model. */
#define GM_R_NO_CONTEXT 0xE0601004u /* the driver's "no such blob" */
#define GM_R_NOT_SUPPORTED 0xE0603001u
#define GM_R_NO_IMAGE 0xE0603002u
#define GM_R_OTHER_SLOT 0xE0603003u
#define GM_R_BAD_ARG 0xE0603004u
#define GM_R_BAD_INDEX 0xE0603005u
#define GM_R_NOT_CACHED 0xE0603107u
#define GM_R_NO_FREE 0xE0603108u
#define GM_R_NO_KEY 0xE060310Au
#define GM_R_NO_CACHED_PIN 0xE060300Du
#define GM_R_UNBLOCK_REFUSED 0xE0603015u
#define GM_R_EMPTY_HOOK 0xE0600003u

/* Event bits carried by the change counters. */
#define GM_EVT_RESUME 0x4u
#define GM_EVT_INIT 0x8u
#define GM_EVT_INFO 0x10u
#define GM_EVT_PIN 0x20u
#define GM_EVT_200 0x200u
#define GM_EVT_400 0x400u

/* Summary of the card's device information, kept in the image header
 * (natural alignment gives the pinned offsets). */
typedef struct BlkGMDevCacheTag {
    u32 u4FwMajor, u4FwMinor, u4HwMajor, u4HwMinor;
    char szManufacturer[64];
    u32 u4ManufacturerLen;
    char szIssuer[64];
    u32 u4IssuerLen;
    char szLabel[32];
    u32 u4LabelLen;
    char szSerialNumber[32];
    u32 u4SerialNumberLen;
    u32 u4AlgSymCap, u4AlgAsymCap, u4AlgHashCap, u4DevAuthAlgId;
    u32 u4TotalSpace, u4FreeSpace;
    u32 u4MaxBufferSize;
    u32 u4PinMode;
    u32 u4VerifyMode;
    u32 u4AppCreateParam1, u4AppCreateParam2, u4AppCreateParam3;
    u8 au1Zero[64];
    u32 u4DevSnLen;
    u8 au1DevSn[36];
} BlkGMDevCacheTag;

typedef struct BlkGMShmHeaderTag {
    u32 u4Size;
    u32 u4TokenType;
    u32 u4Flags; /* bit 0: the TLV cache exists */
    u32 u4SlotId;
    u64 u8Tick;
    u64 u8Pid;
    u64 u8LastWake;
    u32 au4Count[6]; /* events 0x10, 8, 0x20, 0x200, 0x400, then the total */
    u32 u4CacheOffset;
    u32 u4DevFlags; /* bit 0: blkDev valid */
    BlkGMDevCacheTag blkDev;
} BlkGMShmHeaderTag;

#pragma pack(push, 1)
/* One application as every process sees it. */
typedef struct BlkGMAppShmTag {
    u32 u4AppId;
    char szName[33];
    u32 u4Flags; /* 1 PIN info cached, 2 fingerprint status cached, 4 stale */
    u32 u4OpenWord;
    u8 u1Open4;
    u8 u1Open5;
    u16 u2Open67;
    u32 au4UserPinInfo[3]; /* maximum, left, default flag */
    u8 au1PinCache1[GM_PIN_CACHE_SIZE];
    u32 au4FpStatus[3];
    u8 au1PinCache6[GM_PIN_CACHE_SIZE];
    u32 u4LongReply;
    u32 u4Reply11;
    u32 u4OpenCount; /* processes that have it open */
    u8 au1Unused[3];
} BlkGMAppShmTag;

typedef struct BlkGMKeyHalfTag {
    u8 u1Present;
    u8 u1Set;
    u8 u1CertPresent;
    u16 u2KeyLen;
    u8 u1Sm2;
    u16 u2Zero;
    u32 u4CertLen;
    u32 au4AttrSize[3];
    u8 au1PubKey[1036];
} BlkGMKeyHalfTag;

typedef struct BlkGMCntShmTag {
    u32 u4AppId;
    u32 u4CntId;
    char szName[65];
    u32 u4Flags;
    BlkGMKeyHalfTag blkSign;
    BlkGMKeyHalfTag blkExch;
    u8 au1Unused[3];
} BlkGMCntShmTag;

/* The fingerprint list of one application (user kind only), its entries
 * as the card lists them (id, alias, a zero byte). */
typedef struct BlkGMFpShmTag {
    u32 u4AppId;
    char szAppName[33]; /* empty = free record */
    u8 u1Kind;
    u8 u1Count; /* at most GM_FP_ENTRIES */
    BlkGMFpEntryTag ablkEntry[GM_FP_ENTRIES];
    u8 u1Unused;
} BlkGMFpShmTag;

/* One card file of an application, as the process's file list keeps it. */
typedef struct BlkGMFileNodeTag {
    u32 u4FileId;
    char szName[33];
    char szAppName[33];
    u32 u4Size;
    u32 u4ReadRights;
    u32 u4WriteRights;
} BlkGMFileNodeTag;

/* The extended file attribute record handed to the caller (zero-filled). */
typedef struct BlkGMFileAttrExTag {
    char szName[32];
    u32 u4Zero;
    u32 u4Size;
    u32 u4ReadRights;
    u32 u4WriteRights;
    u8 au1Zero[128];
} BlkGMFileAttrExTag;

/* An SM2 key in use: the key-operation state after the three words
 * belongs to the key operations. */
typedef struct BlkGMKeyNodeTag {
    u32 u4AppIndex;
    u32 u4CntId;
    u32 u4KeySpec;
    u8 au1State[276];
} BlkGMKeyNodeTag;

#pragma pack(pop)

typedef struct BlkGMShmImageTag {
    BlkGMShmHeaderTag blkHeader;
    BlkGMAppShmTag ablkApp[GM_APP_COUNT];
    BlkGMCntShmTag ablkCnt[GM_CNT_COUNT];
    BlkGMFpShmTag ablkFp[GM_FP_COUNT];
} BlkGMShmImageTag;

/* Per-process nodes, naturally aligned as the context lays them out. */
typedef struct BlkGMAppNodeTag {
    u32 u4Index;
    char szName[33];
    u32 u4OpenCount;
    u8 au1PinCache1[GM_PIN_CACHE_SIZE];
    u8 au1PinCache6[GM_PIN_CACHE_SIZE];
} BlkGMAppNodeTag;

typedef struct BlkGMCntNodeTag {
    u32 u4CntId; /* 0x8000 | position */
    char szName[65];
    char szAppName[33];
} BlkGMCntNodeTag;

#pragma pack(push, 1)
typedef struct BlkGMTokenCtxTag {
    u32 u4SlotId;
    u32 u4ProductId;
    void *hShm;
    u32 au4Count[6];
    u32 u4Option;
    BlkListTag *hFileList;
    BlkListTag *hSKeyList;
    BlkListTag *hSm2KeyList;
    u32 u4RemoteAuthLen;
    u8 au1RemoteAuth[64];
    BlkGMAppNodeTag ablkApp[GM_APP_COUNT];
    BlkGMCntNodeTag ablkCnt[GM_CNT_COUNT];
    BlkGMShmImageTag *pImage;
    u8 *pu1Cache; /* the TLV cache area, null without one */
} BlkGMTokenCtxTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkGMDevCacheTag) == 376, "device cache");
static_assert(offsetof(BlkGMDevCacheTag, u4ManufacturerLen) == 80, "manufacturer length");
static_assert(offsetof(BlkGMDevCacheTag, szIssuer) == 84, "issuer");
static_assert(offsetof(BlkGMDevCacheTag, szLabel) == 152, "label");
static_assert(offsetof(BlkGMDevCacheTag, szSerialNumber) == 188, "serial");
static_assert(offsetof(BlkGMDevCacheTag, u4AlgSymCap) == 224, "symmetric flags");
static_assert(offsetof(BlkGMDevCacheTag, u4TotalSpace) == 240, "total space");
static_assert(offsetof(BlkGMDevCacheTag, u4MaxBufferSize) == 248, "buffer size");
static_assert(offsetof(BlkGMDevCacheTag, u4PinMode) == 252, "PIN mode");
static_assert(offsetof(BlkGMDevCacheTag, u4VerifyMode) == 256, "verify mode");
static_assert(offsetof(BlkGMDevCacheTag, u4AppCreateParam1) == 260, "creation byte 1");
static_assert(offsetof(BlkGMDevCacheTag, u4AppCreateParam3) == 268, "creation word");
static_assert(offsetof(BlkGMDevCacheTag, u4DevSnLen) == 336, "device serial length");
static_assert(offsetof(BlkGMDevCacheTag, au1DevSn) == 340, "device serial");
static_assert(sizeof(BlkGMShmHeaderTag) == 448, "image header");
static_assert(offsetof(BlkGMShmHeaderTag, u8Tick) == 16, "tick");
static_assert(offsetof(BlkGMShmHeaderTag, u8LastWake) == 32, "wake time");
static_assert(offsetof(BlkGMShmHeaderTag, au4Count) == 40, "counters");
static_assert(offsetof(BlkGMShmHeaderTag, u4CacheOffset) == 64, "cache offset");
static_assert(offsetof(BlkGMShmHeaderTag, u4DevFlags) == 68, "device flags");
static_assert(offsetof(BlkGMShmHeaderTag, blkDev) == 72, "device cache");
static_assert(sizeof(BlkGMAppShmTag) == 232, "application record");
static_assert(offsetof(BlkGMAppShmTag, u4Flags) == 37, "application flags");
static_assert(offsetof(BlkGMAppShmTag, u4OpenWord) == 41, "open reply");
static_assert(offsetof(BlkGMAppShmTag, u2Open67) == 47, "open reply 6-7");
static_assert(offsetof(BlkGMAppShmTag, au4UserPinInfo) == 49, "user PIN info");
static_assert(offsetof(BlkGMAppShmTag, au1PinCache1) == 61, "PIN cache 1");
static_assert(offsetof(BlkGMAppShmTag, au4FpStatus) == 133, "fingerprint status");
static_assert(offsetof(BlkGMAppShmTag, au1PinCache6) == 145, "PIN cache 6");
static_assert(offsetof(BlkGMAppShmTag, u4LongReply) == 217, "long reply");
static_assert(offsetof(BlkGMAppShmTag, u4OpenCount) == 225, "open count");
static_assert(sizeof(BlkGMKeyHalfTag) == 1060, "key half");
static_assert(offsetof(BlkGMKeyHalfTag, u2KeyLen) == 3, "key length");
static_assert(offsetof(BlkGMKeyHalfTag, u4CertLen) == 8, "certificate length");
static_assert(offsetof(BlkGMKeyHalfTag, au1PubKey) == 24, "public key");
static_assert(sizeof(BlkGMCntShmTag) == 2200, "container record");
static_assert(offsetof(BlkGMCntShmTag, u4Flags) == 73, "container flags");
static_assert(offsetof(BlkGMCntShmTag, blkSign) == 77, "signature half");
static_assert(offsetof(BlkGMCntShmTag, blkExch) == 1137, "exchange half");
static_assert(offsetof(BlkGMShmImageTag, ablkApp) == 448, "application table");
static_assert(offsetof(BlkGMShmImageTag, ablkCnt) == 59840, "container table");
static_assert(offsetof(BlkGMShmImageTag, ablkFp) == 341440, "fingerprint table");
static_assert(sizeof(BlkGMFpEntryTag) == 18, "fingerprint entry");
static_assert(sizeof(BlkGMFpShmTag) == 220, "fingerprint list record");
static_assert(offsetof(BlkGMFpShmTag, szAppName) == 4, "fingerprint list name");
static_assert(offsetof(BlkGMFpShmTag, u1Kind) == 37, "fingerprint list kind");
static_assert(offsetof(BlkGMFpShmTag, u1Count) == 38, "fingerprint list count");
static_assert(offsetof(BlkGMFpShmTag, ablkEntry) == 39, "fingerprint list entries");
static_assert(sizeof(BlkGMFileNodeTag) == 82, "file node");
static_assert(offsetof(BlkGMFileNodeTag, szAppName) == 37, "file node application");
static_assert(offsetof(BlkGMFileNodeTag, u4Size) == 70, "file node size");
static_assert(offsetof(BlkGMFileNodeTag, u4WriteRights) == 78, "file node write rights");
static_assert(sizeof(BlkGMFileAttrExTag) == 176, "file attributes");
static_assert(offsetof(BlkGMFileAttrExTag, u4Size) == 36, "file attribute size");
static_assert(sizeof(BlkGMKeyNodeTag) == 288, "SM2 key node");
static_assert(sizeof(BlkGMShmImageTag) == GM_IMAGE_SIZE, "image proper");
static_assert(GM_DEV_PATH_OFFSET == 476032u && GM_DEV_PATH_OFFSET + GM_DEV_PATH_SIZE <= GM_SHM_SIZE,
              "device path in the unused tail");
static_assert(sizeof(BlkGMAppNodeTag) == 188, "application node");
static_assert(offsetof(BlkGMAppNodeTag, u4OpenCount) == 40, "node open count");
static_assert(sizeof(BlkGMCntNodeTag) == 104, "container node");
static_assert(sizeof(BlkGMTokenCtxTag) == GM_CTX_SIZE, "context");
static_assert(offsetof(BlkGMTokenCtxTag, au4Count) == 16, "counter copies");
static_assert(offsetof(BlkGMTokenCtxTag, hFileList) == 44, "lists");
static_assert(offsetof(BlkGMTokenCtxTag, u4RemoteAuthLen) == 68, "remote material");
static_assert(offsetof(BlkGMTokenCtxTag, ablkApp) == 136, "application nodes");
static_assert(offsetof(BlkGMTokenCtxTag, ablkCnt) == 48264, "container nodes");
static_assert(offsetof(BlkGMTokenCtxTag, pImage) == 61576, "image pointer");
#endif
