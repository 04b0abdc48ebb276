/* FAT token model: keys of token type 1 that keep their data in a small file
 * system inside three card files of the vendor card OS, with a per-card image
 * in shared memory that every process using the key shares. */
#pragma once
#include <stddef.h>

#include "ko/base.h"
#include "ko/cos_vendor.h"
#include "ko/slot.h"

/* Result codes raised by the model. */
#define KO_R_FAT_NOT_FORMATTED 0xE0603100u /* header magic missing, context unusable */
#define KO_R_FAT_NO_CURRENT 0xE0603101u    /* no current file */
#define KO_R_FAT_OUT_OF_FILE 0xE0603102u   /* offset or length outside the file */
#define KO_R_FAT_BROKEN_CHAIN 0xE0603103u  /* broken cluster chain, empty certificate run */
#define KO_R_FAT_CERT_RANGE 0xE0603106u    /* certificate slot, length or mask out of range */
#define KO_R_FAT_NO_FREE_ID 0xE0603108u    /* no free file id, certificate slot or block */
#define KO_R_FAT_EXISTS 0xE0603109u        /* a file with that id exists in the area */
#define KO_R_FAT_NOT_FOUND 0xE060310Au     /* file not found */
#define KO_R_FAT_NO_SPACE 0xE060310Bu      /* no free cluster */

/* Card files of the file system. */
#define KO_FAT_FILE_AREA1 0x2F3Cu
#define KO_FAT_FILE_AREA2 0x1000u
#define KO_FAT_FILE_CERTS 0x5555u
/* Well-known files inside it. */
#define KO_FAT_ID_TOKEN_INFO 0xF001u
#define KO_FAT_ID_CONTAINERS 0xF002u

#define KO_FAT_HEADER_SIZE 225u
#define KO_FAT_SHM_HEADER_SIZE 1304u
#define KO_FAT_CACHED_CLUSTERS 1200u /* the cached-cluster bitmap's capacity */
#define KO_FAT_TOKEN_INFO_SIZE 56u
#define KO_FAT_CONTAINERS_SIZE 896u
#define KO_FAT_PIN_CACHE_SIZE 72u

/* Bits of the image's flag word and cache-validity word. */
#define KO_FAT_IMG_FORMATTED 0x1u
#define KO_FAT_CACHE_TOKEN_INFO 0x1u
#define KO_FAT_CACHE_CONTAINERS 0x2u
#define KO_FAT_CACHE_USER_PIN 0x4u

#pragma pack(push, 1)
/* The first 1,304 bytes of the shared image; a shared-memory format, so
 * offsets never move. The cached PIN fields are secrets: never logged. */
typedef struct BlkFatShmHeaderTag {
    u32 u4ImageSize;
    u32 u4TokenType;
    u32 u4Flags; /* KO_FAT_IMG_* */
    u32 u4SlotId;
    u64 u8LastTick;
    u64 u8LastPid;
    u64 u8ResumeStamp;
    u32 au4Counter[6]; /* kinds 0x10, 8, 0x20, 0x200, 0x400, total */
    u32 u4UserPinMax;
    u32 u4UserPinLeft;
    u32 u4UserPinFlags;
    u8 au1PinCache[KO_FAT_PIN_CACHE_SIZE];
    u32 u4OffHeader;
    u32 u4OffBitmap;
    u32 u4OffBitmap2;
    u32 u4OffFat;
    u32 u4OffArea1;
    u32 u4OffArea2;
    u32 u4OffCerts;
    u32 u4OffKeyCache;
    u32 u4Area1Clusters;
    u32 u4Area2Clusters;
    u32 u4CurrentFile; /* first cluster + 1; 0: none */
    u16 u2SelectedFile;
    u32 u4CacheValid; /* KO_FAT_CACHE_* */
    u32 u4CertCached; /* bit i: certificate block i valid in the image */
    u8 au1TokenInfo[KO_FAT_TOKEN_INFO_SIZE];
    u8 au1Containers[KO_FAT_CONTAINERS_SIZE];
    u8 au1ClusterCached[KO_FAT_CACHED_CLUSTERS / 8];
} BlkFatShmHeaderTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkFatShmHeaderTag) == KO_FAT_SHM_HEADER_SIZE, "image header");
static_assert(offsetof(BlkFatShmHeaderTag, u8LastTick) == 16, "last tick");
static_assert(offsetof(BlkFatShmHeaderTag, u8ResumeStamp) == 32, "resume stamp");
static_assert(offsetof(BlkFatShmHeaderTag, au4Counter) == 40, "change counters");
static_assert(offsetof(BlkFatShmHeaderTag, u4UserPinMax) == 64, "user PIN maximum");
static_assert(offsetof(BlkFatShmHeaderTag, au1PinCache) == 76, "shared PIN cache");
static_assert(offsetof(BlkFatShmHeaderTag, u4OffHeader) == 148, "header offset");
static_assert(offsetof(BlkFatShmHeaderTag, u4OffKeyCache) == 176, "key cache offset");
static_assert(offsetof(BlkFatShmHeaderTag, u4Area1Clusters) == 180, "area 1 clusters");
static_assert(offsetof(BlkFatShmHeaderTag, u4CurrentFile) == 188, "current file");
static_assert(offsetof(BlkFatShmHeaderTag, u2SelectedFile) == 192, "selected card file");
static_assert(offsetof(BlkFatShmHeaderTag, u4CacheValid) == 194, "cache validity");
static_assert(offsetof(BlkFatShmHeaderTag, u4CertCached) == 198, "cached certificate blocks");
static_assert(offsetof(BlkFatShmHeaderTag, au1TokenInfo) == 202, "token information copy");
static_assert(offsetof(BlkFatShmHeaderTag, au1Containers) == 258, "container table copy");
static_assert(offsetof(BlkFatShmHeaderTag, au1ClusterCached) == 1154, "cached clusters");
#endif

/* Session keys of this process on a slot: 16 table slots, key id k naming
 * slot k - 1. The key bytes are secrets: wiped when the slot is freed. */
#define KO_FAT_SKEY_SLOTS 16u
typedef struct FatSKeySlot {
    u32 u4Flags; /* bit 0 in use, bit 1 an operation is running */
    u32 u4AppIndex;
    u32 u4CntIndex; /* 0xFFFF: no container */
    u32 u4AlgId;
    u32 u4KeyLen; /* 0: the card holds the key */
    u8 au1Key[128];
    u32 u4Mac;
    u32 u4Encrypt; /* 1 encrypt, else decrypt */
    struct BlkSymmCipherCtxTag *pSoftCipher;
    u32 u4Padding;
    u32 u4BufLen;
    u8 au1Buf[128];
    u32 u4CardKeyId;
} FatSKeySlot;

/* File attributes of the file operations: the create input and the
 * get-attribute output (type = area, 1 or 2), and the extended record. */
#pragma pack(push, 1)
typedef struct BlkFatFileAttrTag {
    u32 u4FileType;
    u32 u4FileSize;
    u16 u2FileId;
} BlkFatFileAttrTag;

typedef struct BlkFatFileAttrExTag {
    char szName[32];
    u32 u4Zero;
    u32 u4FileSize;
    u32 u4ReadRights;
    u32 u4WriteRights;
    u8 au1Zero[128];
} BlkFatFileAttrExTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkFatFileAttrTag) == 10, "file attributes");
static_assert(offsetof(BlkFatFileAttrTag, u2FileId) == 8, "file id");
static_assert(sizeof(BlkFatFileAttrExTag) == 176, "extended file attributes");
static_assert(offsetof(BlkFatFileAttrExTag, u4FileSize) == 36, "extended size");
static_assert(offsetof(BlkFatFileAttrExTag, u4WriteRights) == 44, "write rights");
#endif

/* Per-process and per-slot context, driver blob 257. */
typedef struct BlkFatTokenCtxTag {
    u32 m_u4SlotId;
    u32 m_u4CustCode;
    void *m_hShm;
    u32 m_au4EventSnap[6];
    BlkCosInfoTag m_au1CosInfo;
    u16 m_u2CosVer;
    u8 m_au1ChipSn[32];
    u32 m_u4ChipSnLen;
    u8 m_au1Sn[64];
    u32 m_u4SnLen;
    u32 m_u4CosCap;
    u8 m_au1PinCache[KO_FAT_PIN_CACHE_SIZE];
    u8 *m_pShm;
    u8 *m_pHeader;
    u8 *m_pTagList;
    u8 *m_pKeyPairMap;
    u8 *m_pu1Bitmap;
    u8 *m_pu1Bitmap2;
    u8 *m_pu2Fat;
    u8 *m_pArea1;
    u8 *m_pArea2;
    u8 *m_pCertArea;
    u8 *m_pKeyCache;
    u32 m_u4ShmSize; /* size of this process's mapping of the image */
    /* SM2 streams of this process, state 2r + s - 1 for container record r
     * and key spec s: encryption (KoSm2EncEx) and decryption (CosAsymDecrypt). */
    u32 m_au4Sm2EncState[16][44];
    u32 m_au4Sm2DecState[16][25];
    FatSKeySlot m_ablkSKey[KO_FAT_SKEY_SLOTS];
    /* The hash numbers no card takes (MD5, SHA-1) are hashed here: the one
     * running (0: none) and its state (the crypto library's MD5 or SHA-1
     * record). */
    u32 m_u4HostHash;
    u64 m_au8HostHashState[12];
} BlkFatTokenCtxTag;

/* The device identity record of PlatformFatGetDevIdInfo. */
typedef struct BlkFatDevIdTag {
    u16 u2Vid;
    u16 u2Pid;
    u16 u2CosVersion;
    u8 au1Sn[32];
    u32 u4SnLen;
    u32 u4CardCfgWord;
} BlkFatDevIdTag;

KO_BEGIN_DECLS

/* Root hook slot 2 and the table filler behind it. */
KO_API u32 PlatformFatTokenOpsInit(TokenOps *table);
KO_API u32 FatTokenOpsInit(TokenOps *table);

/* The standard FAT hook table (entries 1 and 2 come from the card layer);
 * installed for the card layer by PlatformFatTokenOpsInit. */
KO_API const PlatformFatHooks *PlatformFatHooksStd(void);

/* Token operations of this part of the model. */
KO_API u32 FatTokenConnect(u32 u4SlotId, u8 *pu1Ident, BlkTokenConnInfoTag *pblkConnInfo);
KO_API u32 FatTokenDisconnect(u32 u4SlotId, u32 u4Removed);
KO_API u32 FatTokenUpdateAccessTime(u32 u4SlotId);
KO_API u32 FatTokenGetEvent(u32 u4SlotId, u32 u4ResumeOnly, u32 *pu4EventFlag);
KO_API u32 FatTokenRaiseEvent(u32 u4SlotId, u32 u4EventFlag);
KO_API u32 FatTokenHandleEvent(u32 u4SlotId, u32 u4EventFlag);
KO_API u32 FatTokenInit(u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam);
KO_API u32 FatTokenGetInfo(u32 u4SlotId, BlkTokenInfoTag *pblkTokenInfo);

/* Context of a slot (blob 257); the formatted form also needs the image. */
KO_API u32 fatGetContext(u32 u4SlotId, BlkFatTokenCtxTag **ppCtx);
KO_API u32 fatGetFormattedContext(u32 u4SlotId, BlkFatTokenCtxTag **ppCtx);

KO_END_DECLS
