/* The vendor card-OS command set that the FAT token model drives: the card
 * information record kept per slot, device, PIN, file, key, signing,
 * decryption, hash, cipher and SM2 agreement commands, and the FAT model's
 * platform hook table through which the secured commands and the serial
 * number go.
 *
 * Every function takes the slot number first and returns a result code:
 * 0, a driver code 0xE06010xx, a card status word 0xE061xxxx, or one of
 * the layer's own codes below. Lengths read from card answers are checked
 * against the bytes received before anything is read; outputs that do not
 * fit the caller's buffer give KO_R_COS_TOO_SMALL with the needed length. */
#pragma once

#include "ko/asym.h"
#include "ko/base.h"
#include "ko/driver.h"

/* Codes of the card command layers (never sent by a card). */
#define KO_R_COS_BAD_ARG 0xE0602000u   /* bad argument or value out of range */
#define KO_R_COS_MALFORMED 0xE0602001u /* malformed answer */
#define KO_R_COS_TOO_SMALL                                                                         \
    0xE0602002u                        /* caller's buffer too small (needed length written back)   \
                                        */
#define KO_R_COS_NO_HOOK KO_R_BAD_DATA /* needed hook of PlatformFatHooks is empty */
/* An SM2 ciphertext, or a piece of one, of a length that no command layout
 * of the card carries (one its kind cannot have, or that the card's write
 * and the road's limits leave no layout for): the caller's length, refused
 * before anything is sent. A card's answer of a length other than the one
 * planned is KO_R_COS_MALFORMED. Also a transfer cut into commands when the
 * road to the key leaves no room for one byte of it. */
#define KO_R_COS_NO_LAYOUT 0xE0602003u
/* An SM2 decryption continued after its stream on the card was lost to
 * another decryption (any process, any key) or is another thread's: nothing
 * was sent and the state is reset. What the card answers to a piece of a
 * stream it no longer holds. */
#define KO_R_COS_STREAM_LOST KO_R_CARD(0x6985)

/* Bits of BlkFatCardInfoTag.m_u4Flags. */
#define KO_COS_INFO_PARAMS 0x1u /* device parameters loaded */
#define KO_COS_INFO_CHIP 0x2u   /* chip information loaded */
#define KO_COS_INFO_SN 0x4u     /* card serial number cached */

/* Per-slot card information record, driver blob 256. */
typedef struct BlkFatCardInfoTag {
    u32 m_u4Flags;         /* KO_COS_INFO_* */
    u16 m_u2MaxRead;       /* largest read the card answers */
    u16 m_u2MaxWrite;      /* largest write the card takes */
    u8 m_u1Param6;         /* device parameter byte 6 */
    u8 m_u1Reserved9[3];   /* */
    u32 m_u4Param2Read;    /* 1 once the second parameter block was read */
    u8 m_u1Param7[4];      /* device parameter bytes 7 to 10 (bit 7 of [3]: usage word) */
    u32 m_u4Param2A;       /* second block bytes 2 to 5 */
    u32 m_u4Param2B;       /* second block bytes 6 to 9 */
    u32 m_u4Param12;       /* device parameter byte 12, or 5 */
    u32 m_u4Param11Bit0;   /* bit 0 of device parameter byte 11 */
    u8 m_u1ChipSn[32];     /* chip serial (8 bytes used) */
    u8 m_u1ChipSnLen;      /* */
    u8 m_u1Sn[32];         /* card serial number */
    u8 m_u1SnLen;          /* */
    u16 m_u2CosVersion;    /* card-OS version */
    u16 m_u2CardVid;       /* card's vendor id */
    u16 m_u2CardPid;       /* card's product id */
    u16 m_u2CardParam;     /* bit 15 valid, low byte the cached card parameter */
    u8 m_u1Reserved110[2]; /* */
} BlkFatCardInfoTag;

#ifdef __cplusplus
static_assert(sizeof(BlkFatCardInfoTag) == 112, "card information record");
static_assert(offsetof(BlkFatCardInfoTag, m_u2MaxRead) == 4, "max read");
static_assert(offsetof(BlkFatCardInfoTag, m_u2MaxWrite) == 6, "max write");
static_assert(offsetof(BlkFatCardInfoTag, m_u1Param6) == 8, "byte 6");
static_assert(offsetof(BlkFatCardInfoTag, m_u4Param2Read) == 12, "second block read");
static_assert(offsetof(BlkFatCardInfoTag, m_u1Param7) == 16, "bytes 7 to 10");
static_assert(offsetof(BlkFatCardInfoTag, m_u4Param2A) == 20, "second block A");
static_assert(offsetof(BlkFatCardInfoTag, m_u4Param2B) == 24, "second block B");
static_assert(offsetof(BlkFatCardInfoTag, m_u4Param12) == 28, "byte 12");
static_assert(offsetof(BlkFatCardInfoTag, m_u4Param11Bit0) == 32, "byte 11 bit 0");
static_assert(offsetof(BlkFatCardInfoTag, m_u1ChipSn) == 36, "chip serial");
static_assert(offsetof(BlkFatCardInfoTag, m_u1ChipSnLen) == 68, "chip serial length");
static_assert(offsetof(BlkFatCardInfoTag, m_u1Sn) == 69, "serial");
static_assert(offsetof(BlkFatCardInfoTag, m_u1SnLen) == 101, "serial length");
static_assert(offsetof(BlkFatCardInfoTag, m_u2CosVersion) == 102, "version");
static_assert(offsetof(BlkFatCardInfoTag, m_u2CardVid) == 104, "vid");
static_assert(offsetof(BlkFatCardInfoTag, m_u2CardPid) == 106, "pid");
static_assert(offsetof(BlkFatCardInfoTag, m_u2CardParam) == 108, "card parameter");
#endif

/* The card-OS information block: bytes 12 to 35 of the card information
 * record as CosGetCosInfo hands them out. */
typedef struct BlkCosInfoTag {
    u32 u4InfoRead;       /* 1 once both parameter blocks were read */
    u8 au1CosVersion[3];  /* device parameter answer bytes 7 to 9 */
    u8 u1CosFlags;        /* answer byte 10; bit 7 also from byte 11 (usage word) */
    u32 u4CosValue;       /* second block answer bytes 2 to 5 */
    u32 u4CosSpace;       /* second block answer bytes 6 to 9: storage size */
    u32 u4CosParam;       /* answer byte 12, or 5 */
    u32 u4Sm2CipherOrder; /* bit 0 of answer byte 11: C1||C3||C2 */
} BlkCosInfoTag;

#ifdef __cplusplus
static_assert(sizeof(BlkCosInfoTag) == 24, "card-OS information block");
static_assert(offsetof(BlkCosInfoTag, u1CosFlags) ==
                  offsetof(BlkFatCardInfoTag, m_u1Param7) + 3 - 12,
              "flags");
static_assert(offsetof(BlkCosInfoTag, u4CosSpace) == offsetof(BlkFatCardInfoTag, m_u4Param2B) - 12,
              "space");
static_assert(offsetof(BlkCosInfoTag, u4Sm2CipherOrder) ==
                  offsetof(BlkFatCardInfoTag, m_u4Param11Bit0) - 12,
              "SM2 cipher order");
#endif

/* Entry 1 of PlatformFatHooks: sends with secure messaging (encType 4). */
typedef u32 (*PFN_PlatformFatSendSecureApdu)(u32 slot, const u8 *apdu, u32 apduLen, u8 *response,
                                             u32 *responseLen);
/* Entry 2 of PlatformFatHooks: the card serial number (two-call output). */
typedef u32 (*PFN_PlatformFatGetSn)(u32 slot, u8 *out, u32 *ioLen);

/* The FAT token model's platform hook table: u64 byte size (0xE0), then 27
 * optional entries, entry n at byte 8n; an empty entry is a hook not given.
 * This layer reads entries 1 and 2; the FAT model defines the others. */
typedef struct PlatformFatHooks {
    u64 m_u8Size;
    PFN_PlatformFatSendSecureApdu m_pfnSendSecureApdu; /* entry 1 */
    PFN_PlatformFatGetSn m_pfnGetSn;                   /* entry 2 */
    void (*m_pfnEntry[25])(void);                      /* entries 3 to 27 */
} PlatformFatHooks;

#ifdef __cplusplus
static_assert(sizeof(PlatformFatHooks) == 0xE0, "FAT hook table");
static_assert(offsetof(PlatformFatHooks, m_pfnSendSecureApdu) == 8, "entry 1");
static_assert(offsetof(PlatformFatHooks, m_pfnGetSn) == 16, "entry 2");
#endif

/* Request of CosGetDevSignature: the fixed fields in the order they go out
 * after C0 08 00, then the two data blocks. */
typedef struct BlkCosDevSignReqTag {
    u16 m_u2Value1;
    u8 m_u1Byte1;
    u8 m_u1Byte2;
    u8 m_u1Byte3;
    u16 m_u2Value2;
    const u8 *m_pData1; /* C1 */
    u16 m_u2Data1Len;
    const u8 *m_pData2; /* C2 */
    u8 m_u1Data2Len;
} BlkCosDevSignReqTag;

/* Answer of CosGetDevSignature: the values of tags C0, C1 and C2; each
 * length is the buffer's capacity on entry and the value length on return. */
typedef struct BlkCosDevSignAnsTag {
    u8 *m_pC0;
    u16 m_u2C0Len;
    u8 *m_pC1;
    u16 m_u2C1Len;
    u8 *m_pC2;
    u16 m_u2C2Len;
} BlkCosDevSignAnsTag;

/* Selector of CosReadEncryptedPubKey. */
typedef struct BlkCosEncPubSelTag {
    u32 m_u4First;
    u32 m_u4Second;
    u8 m_u1Data[15];
} BlkCosEncPubSelTag;

/* Envelope of CosImportEnvKeyPair. */
typedef struct BlkCosEnvelopeTag {
    u32 m_u4Cipher;
    u32 m_u4Kind;
    const u8 *m_pSymKey;
    u32 m_u4SymKeyLen;
    const u8 *m_pEnvelope;
    u32 m_u4EnvelopeLen;
} BlkCosEnvelopeTag;

/* Data record of CosUpdateProtectKey. */
typedef struct BlkCosDataTag {
    u32 m_u4Len;
    const u8 *m_pData;
} BlkCosDataTag;

/* Protection key of CosUpdateProtectKey. */
typedef struct BlkCosProtectKeyTag {
    u16 m_u2Id;
    u8 m_u1Key[14];
    u8 m_u1Tail[4];
} BlkCosProtectKeyTag;

/* State of CosAsymDecrypt across the calls of one SM2 decryption; all zero
 * before the first call and after the last. It belongs to the thread that
 * began the stream: another thread's calls neither continue nor end it. */
typedef struct BlkCosSm2DecStateTag {
    u32 m_u4Started; /* 1 a stream the card holds; 2 one refused until its last call */
    u8 m_u1Held[32];
    u32 m_au4Ticket[2]; /* the card's count of decryptions begun, at this one's start */
    u32 m_au4Caller[2]; /* the thread that began it (a number never handed out again) */
    u32 m_u4KeyId;      /* the private key file it began with */
    u8 m_u1Work[12];
} BlkCosSm2DecStateTag;

#ifdef __cplusplus
static_assert(sizeof(BlkCosSm2DecStateTag) == 68, "SM2 decryption state");
static_assert(offsetof(BlkCosSm2DecStateTag, m_u1Held) == 4, "held bytes");
static_assert(offsetof(BlkCosSm2DecStateTag, m_au4Ticket) == 36, "stream ticket");
static_assert(offsetof(BlkCosSm2DecStateTag, m_au4Caller) == 44, "stream caller");
static_assert(offsetof(BlkCosSm2DecStateTag, m_u4KeyId) == 52, "stream key");
#endif

KO_BEGIN_DECLS

/* Hook table and its two entries built here. The layer reads the table
 * installed with CosSetFatHooks; by default the table holding entries 1
 * and 2 below. A null argument puts the default back. */
KO_API u32 PlatformFatSendSecureApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response,
                                     u32 *responseLen);
KO_API u32 PlatformFatGetSn(u32 slot, u8 *out, u32 *ioLen);
KO_API const PlatformFatHooks *CosGetFatHooks(void);
KO_API void CosSetFatHooks(const PlatformFatHooks *hooks);

/* The card maker's default card-OS key (16 bytes) and the 9-byte constant
 * behind the second key-write transport key are deployment settings, never
 * built in; null clears them. Without them CosExternalAuthDefault and
 * CosWriteKey fail with KO_R_NOT_FOUND. */
KO_API void CosSetMakerValues(const u8 *defaultKey16, const u8 *writeConst9);

/* Framework, device and PIN commands. */
KO_API u32 CosSendApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen);
KO_API u32 CosGetCosVersion(u32 slot, u16 param, u16 *version);
KO_API u32 CosLoadCardInfo(u32 slot, BlkFatCardInfoTag **info);
KO_API u32 CosRefreshCardInfo(u32 slot);
/* Copies the 24-byte BlkCosInfoTag, loading the card information first. */
KO_API u32 CosGetCosInfo(u32 slot, u8 *out24);
KO_API u32 CosReadChipInfo(u32 slot, BlkFatCardInfoTag *info);
KO_API u32 CosGetChipSn(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 CosGetVidPid(u32 slot, u16 *vid, u16 *pid);
KO_API u32 CosGetSerialNumber(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 CosGetParam(u32 slot, u8 *value);
KO_API u32 CosSetParam(u32 slot, u8 value);
KO_API u32 CosGetAppData(u32 slot, u16 tag, u16 length, u32 *found, u8 *out);
KO_API u32 CosGetUiConfig(u32 slot, u32 *word);
KO_API u32 CosGetProtectKeyInfo(u32 slot, u16 *values2, u8 *bytes14);
KO_API u32 CosUpdateProtectKey(u32 slot, const BlkCosDataTag *data,
                               const BlkCosProtectKeyTag *protectKey);
KO_API u32 CosFormat(u32 slot, u16 param, u8 *response, u32 *responseLen);
KO_API u32 CosGetPinInfo(u32 slot, u8 pinType, u32 *remaining, u32 *maximum, u32 *flags);
KO_API u32 CosGetPinInfoEx(u32 slot, u8 pinType);
KO_API u32 CosSetLangId(u32 slot, u8 language);
KO_API u32 CosGetLangId(u32 slot, u32 *language);
KO_API u32 CosSetCharSet(u32 slot, u8 charSet);
KO_API u32 CosGetCharSet(u32 slot, u32 *charSet);
/* *count: capacity of the array on entry, entries on return (two-call). */
KO_API u32 CosGetLangIdList(u32 slot, u32 *list, u32 *count);
KO_API u32 CosGetCharSetList(u32 slot, u32 *list, u32 *count);
KO_API u32 CosGetDevSignature(u32 slot, const BlkCosDevSignReqTag *request,
                              BlkCosDevSignAnsTag *answer);
KO_API u32 CosReset(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 CosExternalAuthDefault(u32 slot);
KO_API u32 CosWriteKey(u32 slot, u8 keyId, u8 keyType, const u8 *attributes3, u8 counter,
                       const u8 *key, u8 keyLen);

/* Files. */
KO_API u32 CosSelectFile(u32 slot, u16 fileId);
KO_API u32 CosReadBinary(u32 slot, u32 offset, u32 length, u8 *out);
KO_API u32 CosUpdateBinary(u32 slot, const u8 *data, u32 offset, u32 length);
KO_API u32 CosCreateFile(u32 slot, u16 fileId, u8 kind, u16 size, u8 a, u8 b, u8 c);
KO_API u32 CosCreatePse(u32 slot);
KO_API u32 CosInitRecordFile(u32 slot);
KO_API u32 CosCommand0EById(u32 slot, u16 fileId);
KO_API u32 CosCommand0E(u32 slot);
KO_API u32 CosActivateFile(u32 slot, u16 fileId);
KO_API u32 CosInstruction30(u32 slot, u16 value, const u8 *a, u8 aLen, const u8 *b, u8 bLen);

/* Keys. */
KO_API u32 CosWritePriKey(u32 slot, u16 fileId, const BlkAsymKeyTag *key);
KO_API u32 CosWritePubKey(u32 slot, u16 fileId, const BlkAsymKeyTag *key);
KO_API u32 CosReadPubKey(u32 slot, u32 sizeSelector, BlkAsymKeyTag *key);
KO_API u32 CosGenKeyPair(u32 slot, u16 priFileId, u16 pubFileId, u8 keyKind, u16 keyUsage,
                         BlkAsymKeyTag *key);
KO_API u32 CosGetKeyUsage(u32 slot, u16 keyId, u32 *first, u32 *second);
KO_API u32 CosCheckKeyPair(u32 slot, u16 firstId, u16 secondId);
KO_API u32 CosReadEncryptedPubKey(u32 slot, u32 count, const u16 *ids,
                                  const BlkCosEncPubSelTag *selector, u8 *out, u32 *ioLen);
KO_API u32 CosDeleteObjects(u32 slot, u16 first, u16 second, const u16 *entries, u32 count);
/* x: the protecting private key file or 0; y, z: the public and private
 * key files that receive the pair. The card answers the imported public key,
 * parsed into key when given. */
KO_API u32 CosImportEnvKeyPair(u32 slot, u16 x, u16 y, u16 z, const BlkCosEnvelopeTag *envelope,
                               const BlkAsymKeyTag *eccPub, BlkAsymKeyTag *key);
/* Parsers of the public- and private-key answer formats; length is the
 * number of answer bytes available. */
KO_API u32 CosParsePubKey(const u8 *answer, u32 length, BlkAsymKeyTag *key);
KO_API u32 CosParsePriKey(const u8 *answer, u32 length, BlkAsymKeyTag *key);

/* Signing. */
KO_API u32 CosSign(u32 slot, u16 keyId, u8 p2, const u8 *hash, u8 hashLen, u8 *response,
                   u32 *responseLen);
KO_API u32 CosSignEx(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *data, u8 dataLen, i32 value,
                     u8 extra, const u8 *text, u16 textLen, u8 *response, u32 *responseLen);
KO_API u32 CosGetSignature(u32 slot, u8 *response, u32 *responseLen);
KO_API u32 CosCancelSign(u32 slot);
KO_API u32 CosSignControl(u32 slot, u32 time);

/* Decryption. */
KO_API u32 CosDecrypt(u32 slot, u16 keyId, const u8 *data, u32 length, u8 *response,
                      u32 *responseLen);
KO_API u32 CosDecryptPart(u32 slot, u16 keyId, u8 kind, const u8 *data, u32 length, u8 *out,
                          u32 *ioLen);
KO_API u32 CosAsymDecrypt(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state,
                          const u8 *data, u32 length, u8 *out, u32 *ioLen);

/* Hash and symmetric streams on the card. */
KO_API u32 CosHashInit(u32 slot, u8 algorithm, const u8 *data, u8 length);
KO_API u32 CosHashData(u32 slot, u8 algorithm, u32 final, const u8 *data, u32 length, u8 *response,
                       u32 *responseLen);
KO_API u32 CosHashUpdate(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *response,
                         u32 *responseLen);
KO_API u32 CosHashFinal(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *response,
                        u32 *responseLen);
KO_API u32 CosSymmInit(u32 slot, u8 algorithm, u8 keyId, const u8 *key, u32 keyLen, u8 param,
                       const u8 *iv, u32 ivLen);
KO_API u32 CosSymmData(u32 slot, u8 algorithm, u32 final, const u8 *data, u32 length, u8 *out,
                       u32 *ioLen);
KO_API u32 CosSymmUpdate(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *out, u32 *ioLen);
KO_API u32 CosSymmFinal(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *out, u32 *ioLen);

/* SM2 key agreement. */
KO_API u32 CosSm2KeyAgreeGenData(u32 slot, u16 keyId, u8 p2, const u8 *id, u32 idLen,
                                 BlkAsymKeyTag *tempKey);
KO_API u32 CosSm2KeyAgreeGenDataAndKey(u32 slot, u16 keyId, u8 p2, const u8 *id1, u32 id1Len,
                                       const u8 *id2, u32 id2Len, const BlkAsymKeyTag *pub1,
                                       const BlkAsymKeyTag *pub2, BlkAsymKeyTag *tempKey);
KO_API u32 CosSm2KeyAgreeGenKey(u32 slot, const u8 *data, u32 length, const BlkAsymKeyTag *pub1,
                                const BlkAsymKeyTag *pub2);

KO_END_DECLS
