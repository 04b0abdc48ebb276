/* The GM card-OS command set that the GM token model drives: device
 * information, label, random numbers, device authentication, applications
 * and PINs, files, fingerprints, containers, certificates, stored objects,
 * key pairs, signing and decryption, session keys, symmetric streams, digest
 * and SM2 key agreement; and the GM model's platform hook table through which
 * the secured commands and the serial number go.
 *
 * Every function takes the slot number first and returns a result code: 0, a
 * driver code 0xE06010xx, a card status word 0xE061xxxx, or one of the codes
 * below. Multi-byte integers on the card are big-endian. Lengths read from
 * card answers are checked against the bytes received before anything is
 * read; a field that does not fit its command fails the command. */
#pragma once

#include "ko/asym.h"
#include "ko/base.h"
#include "ko/driver.h"

/* Codes of the card command layers (never sent by a card). */
#define KO_R_GMCOS_BAD_ARG 0xE0602000u        /* bad argument or value out of range */
#define KO_R_GMCOS_MALFORMED 0xE0602001u      /* malformed answer */
#define KO_R_GMCOS_TOO_SMALL 0xE0602002u      /* output too small, needed length written back */
#define KO_R_GMCOS_NO_HOOK KO_R_BAD_DATA      /* needed PlatformGMHooks entry is empty */
#define KO_R_GMCOS_NULL_DATA KO_R_INVALID_ARG /* a required data pointer is null */
#define KO_R_GMCOS_SIG_TOO_SMALL 0xE060300Cu  /* signature halves do not fit */
#define KO_R_GMCOS_FP_NO_MATCH 0xE060300Du    /* fingerprint record not matched */
#define KO_R_GMCOS_FP_NO_TRIES 0xE06163C0u    /* fingerprint: no tries left */
#define KO_R_GMCOS_KEY_KIND 0xE0603001u       /* unsupported key-length selector */
#define KO_R_GMCOS_OBJ_SHORT 0xE0603102u      /* object read answer shorter than 4 bytes */
#define KO_R_GMCOS_SYMKEY_ANSWER 0x0A000001u  /* set-key answer not exactly 2 bytes */

/* PIN types of the PIN commands and PIN references of the fingerprint
 * commands. */
#define KO_GM_PIN_USER 1u
#define KO_GM_PIN_ADMIN 2u
#define KO_GM_FP_REF_USER 1u
#define KO_GM_FP_REF_ADMIN 0u
#define KO_GM_FP_ANY 0xFFu

/* Id a command does not use. */
#define KO_GM_NO_ID 0xFFFFu

#pragma pack(push, 1)
/* Device information record (answer of 80 04), driver blob 256. Numbers
 * marked converted are in host order; the rest is as the card sent it. */
typedef struct BlkGMDevInfoTag {
    u8 au1Version[4]; /* as received */
    char szManufacturer[64];
    char szIssuer[64];
    char szLabel[32];
    char szSerialNumber[32]; /* NUL-terminated when shorter than 32 */
    u8 au1HwVersion[2];      /* major, minor */
    u8 au1FwVersion[2];      /* major, minor */
    u32 u4AlgSymCap;         /* converted */
    u32 u4AlgAsymCap;        /* converted */
    u32 u4AlgHashCap;        /* converted */
    u32 u4DevAuthAlgId;      /* converted */
    u32 u4TotalSpace;        /* converted */
    u32 u4FreeSpace;         /* converted */
    u16 u2MaxBufferSize;     /* card's buffer: longest random request, piece size; converted */
    u16 u2PinMode;           /* 1, 2 or 3; converted */
    u16 u2VerifyMode;        /* converted */
    u8 u1AppCreateParam1;    /* limits of the application-creation record, as received */
    u8 u1AppCreateParam2;
    u16 u2AppCreateParam3; /* converted */
    u8 au1Reserved[54];    /* as received */
} BlkGMDevInfoTag;

/* Application creation record, host order (sent big-endian). */
typedef struct BlkGMAppCreateTag {
    char m_szAppName[32];
    u8 m_u1AdminPin[16];
    u32 m_u4AdminPinRetry;
    u8 m_u1UserPin[16];
    u32 m_u4UserPinRetry;
    u32 m_u4CreateFileRights;
    u8 m_u1Option76;
    u8 m_u1Option77;
    u16 m_u2Option78;
} BlkGMAppCreateTag;

/* Answer of application open (80 26). */
typedef struct BlkGMAppOpenInfoTag {
    u32 m_u4Value0;
    u8 m_u1Byte4;
    u8 m_u1Byte5;
    u16 m_u2Value6;
    u16 m_u2AppId;
    u32 m_u4HasByte11; /* 1 when the answer is longer than 10 bytes */
    u32 m_u4Byte11;
} BlkGMAppOpenInfoTag;

/* Fingerprint enrolment record, host order. */
typedef struct BlkGMFpEnrollTag {
    u8 m_u1Name[16];
    u8 m_u1Zero;
    u16 m_u2Param1;
    u16 m_u2WaitSeconds;
    u32 m_u4HasParam2; /* non-zero: m_u2Param2 is sent */
    u16 m_u2Param2;
    u8 m_u1Unused[2];
} BlkGMFpEnrollTag;

/* One fingerprint list entry: index, alias (when asked), a zero byte. */
typedef struct BlkGMFpEntryTag {
    u8 m_u1Index;
    u8 m_u1Alias[16];
    u8 m_u1Zero;
} BlkGMFpEntryTag;

/* Fingerprint list of one PIN reference. */
typedef struct BlkGMFpInfoTag {
    u8 m_u1PinRef;
    u8 m_u1Count; /* 0 to 10 */
    u32 m_u4AliasFlag;
    BlkGMFpEntryTag m_entries[10];
} BlkGMFpInfoTag;

/* Container information (answer of 80 4A). */
typedef struct BlkGMCntInfoTag {
    u8 m_u1Byte0;
    u32 m_u4SignKey; /* converted */
    u32 m_u4ExchKey; /* converted */
    u8 m_u1HasSignCert;
    u8 m_u1HasExchCert;
    u32 m_u4Value11; /* converted when the answer is longer than 11 bytes */
    u32 m_u4Value15; /* converted when the answer is longer than 11 bytes */
} BlkGMCntInfoTag;

/* Symmetric stream parameters. */
typedef struct BlkGMCipherParamTag {
    u32 m_u4AlgId; /* symmetric algorithm id */
    u32 m_u4Mode;  /* 0 ECB, 1 CBC, 2 CFB, 4 MAC, 8 OFB */
    u32 m_u4IvLen;
    u8 m_u1Iv[64];
    u32 m_u4Padding; /* 0 none, 1 padding */
    u32 m_u4Unused;
} BlkGMCipherParamTag;

/* SM2 key agreement parameters. */
typedef struct BlkGMAgreementParamTag {
    u32 m_u4AlgId;
    u32 m_u4Mode;
    const BlkPubKeyTag *m_pPubKey;     /* the other party's public key */
    const BlkPubKeyTag *m_pTempPubKey; /* the other party's temporary public key */
    const u8 *m_pId1;
    u32 m_u4Id1Len;
    const u8 *m_pId2;
    u32 m_u4Id2Len;
} BlkGMAgreementParamTag;
#pragma pack(pop)

/* GM/T 0016 records (also the SKF interface's). */
#ifndef KO_GM0016_RECORDS
#define KO_GM0016_RECORDS
#pragma pack(push, 1)
typedef struct FILEATTRIBUTE {
    char FileName[32];
    u32 FileSize;
    u32 ReadRights;
    u32 WriteRights;
} FILEATTRIBUTE;

typedef struct ECCPUBLICKEYBLOB {
    u32 BitLen;
    u8 XCoordinate[64];
    u8 YCoordinate[64];
} ECCPUBLICKEYBLOB;

typedef struct ECCCIPHERBLOB {
    u8 XCoordinate[64];
    u8 YCoordinate[64];
    u8 HASH[32];
    u32 CipherLen;
    u8 Cipher[1];
} ECCCIPHERBLOB;

typedef struct ENVELOPEDKEYBLOB {
    u32 Version;
    u32 ulSymmAlgID;
    u32 ulBits;
    u8 cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB;
#pragma pack(pop)
#endif

#ifdef __cplusplus
static_assert(sizeof(BlkGMDevInfoTag) == 288, "device information");
static_assert(offsetof(BlkGMDevInfoTag, szManufacturer) == 4, "manufacturer");
static_assert(offsetof(BlkGMDevInfoTag, szIssuer) == 68, "issuer");
static_assert(offsetof(BlkGMDevInfoTag, szLabel) == 132, "label");
static_assert(offsetof(BlkGMDevInfoTag, szSerialNumber) == 164, "serial");
static_assert(offsetof(BlkGMDevInfoTag, au1HwVersion) == 196, "hardware version");
static_assert(offsetof(BlkGMDevInfoTag, au1FwVersion) == 198, "firmware version");
static_assert(offsetof(BlkGMDevInfoTag, u4AlgSymCap) == 200, "sym caps");
static_assert(offsetof(BlkGMDevInfoTag, u4FreeSpace) == 220, "free space");
static_assert(offsetof(BlkGMDevInfoTag, u2MaxBufferSize) == 224, "buffer size");
static_assert(offsetof(BlkGMDevInfoTag, u2PinMode) == 226, "PIN mode");
static_assert(offsetof(BlkGMDevInfoTag, u2VerifyMode) == 228, "verification mode");
static_assert(offsetof(BlkGMDevInfoTag, u1AppCreateParam1) == 230, "creation limit 1");
static_assert(offsetof(BlkGMDevInfoTag, u1AppCreateParam2) == 231, "creation limit 2");
static_assert(offsetof(BlkGMDevInfoTag, u2AppCreateParam3) == 232, "creation limit 3");
static_assert(offsetof(BlkGMDevInfoTag, au1Reserved) == 234, "reserved");
static_assert(sizeof(BlkGMAppCreateTag) == 80, "application record");
static_assert(offsetof(BlkGMAppCreateTag, m_u1AdminPin) == 32, "admin PIN");
static_assert(offsetof(BlkGMAppCreateTag, m_u4AdminPinRetry) == 48, "admin retry");
static_assert(offsetof(BlkGMAppCreateTag, m_u1UserPin) == 52, "user PIN");
static_assert(offsetof(BlkGMAppCreateTag, m_u4UserPinRetry) == 68, "user retry");
static_assert(offsetof(BlkGMAppCreateTag, m_u4CreateFileRights) == 72, "rights");
static_assert(offsetof(BlkGMAppCreateTag, m_u1Option76) == 76, "option 76");
static_assert(offsetof(BlkGMAppCreateTag, m_u2Option78) == 78, "option 78");
static_assert(sizeof(BlkGMAppOpenInfoTag) == 18, "open record");
static_assert(offsetof(BlkGMAppOpenInfoTag, m_u2AppId) == 8, "app id");
static_assert(offsetof(BlkGMAppOpenInfoTag, m_u4HasByte11) == 10, "has byte 11");
static_assert(offsetof(BlkGMAppOpenInfoTag, m_u4Byte11) == 14, "byte 11");
static_assert(sizeof(BlkGMFpEnrollTag) == 29, "enrolment record");
static_assert(offsetof(BlkGMFpEnrollTag, m_u2Param1) == 17, "param 1");
static_assert(offsetof(BlkGMFpEnrollTag, m_u2WaitSeconds) == 19, "wait");
static_assert(offsetof(BlkGMFpEnrollTag, m_u4HasParam2) == 21, "flag");
static_assert(offsetof(BlkGMFpEnrollTag, m_u2Param2) == 25, "param 2");
static_assert(sizeof(BlkGMFpEntryTag) == 18, "fingerprint entry");
static_assert(sizeof(BlkGMFpInfoTag) == 186, "fingerprint list");
static_assert(offsetof(BlkGMFpInfoTag, m_u4AliasFlag) == 2, "alias flag");
static_assert(offsetof(BlkGMFpInfoTag, m_entries) == 6, "entries");
static_assert(sizeof(BlkGMCntInfoTag) == 19, "container record");
static_assert(offsetof(BlkGMCntInfoTag, m_u4SignKey) == 1, "sign key");
static_assert(offsetof(BlkGMCntInfoTag, m_u4ExchKey) == 5, "exchange key");
static_assert(offsetof(BlkGMCntInfoTag, m_u1HasSignCert) == 9, "sign cert");
static_assert(offsetof(BlkGMCntInfoTag, m_u4Value11) == 11, "value 11");
static_assert(offsetof(BlkGMCntInfoTag, m_u4Value15) == 15, "value 15");
static_assert(sizeof(BlkGMCipherParamTag) == 84, "cipher parameters");
static_assert(offsetof(BlkGMCipherParamTag, m_u1Iv) == 12, "iv");
static_assert(offsetof(BlkGMCipherParamTag, m_u4Padding) == 76, "padding");
static_assert(sizeof(BlkGMAgreementParamTag) == 48, "agreement parameters");
static_assert(offsetof(BlkGMAgreementParamTag, m_pPubKey) == 8, "public key");
static_assert(offsetof(BlkGMAgreementParamTag, m_pTempPubKey) == 16, "temporary key");
static_assert(offsetof(BlkGMAgreementParamTag, m_pId1) == 24, "id 1");
static_assert(offsetof(BlkGMAgreementParamTag, m_u4Id1Len) == 32, "id 1 length");
static_assert(offsetof(BlkGMAgreementParamTag, m_pId2) == 36, "id 2");
static_assert(offsetof(BlkGMAgreementParamTag, m_u4Id2Len) == 44, "id 2 length");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB");
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "PubKey");
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "cipher blob");
static_assert(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB");
#endif

/* Entry 1 of PlatformGMHooks: sends with secure messaging (encType 4). */
typedef u32 (*PFN_PlatformGMTokenSendSecureApdu)(u32 slot, const u8 *apdu, u32 apduLen,
                                                 u8 *response, u32 *responseLen);
/* Entry 2 of PlatformGMHooks: the serial number text (two-call output). */
typedef u32 (*PFN_PlatformGMTokenGetSn)(u32 slot, u8 *out, u32 *ioLen);

/* The GM token model's platform hook table: u64 byte size (0x68), then 12
 * optional entries, entry n at byte 8n; an empty entry is a hook not given.
 * This layer reads entries 1 and 2; the GM model defines the others. */
typedef struct PlatformGMHooks {
    u64 m_u8Size;
    PFN_PlatformGMTokenSendSecureApdu m_pfnSendSecureApdu; /* entry 1 */
    PFN_PlatformGMTokenGetSn m_pfnGetSn;                   /* entry 2 */
    void (*m_pfnEntry[10])(void);                          /* entries 3 to 12 */
} PlatformGMHooks;

#ifdef __cplusplus
static_assert(sizeof(PlatformGMHooks) == 0x68, "GM hook table");
static_assert(offsetof(PlatformGMHooks, m_pfnSendSecureApdu) == 8, "entry 1");
static_assert(offsetof(PlatformGMHooks, m_pfnGetSn) == 16, "entry 2");
#endif

KO_BEGIN_DECLS

/* ---- Hook table: the GM token model's entries 1 and 2, and the table the
 * layer reads (the default one holds those two entries). ---- */
KO_API u32 PlatformGMTokenSendSecureApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response,
                                         u32 *responseLen);
KO_API u32 PlatformGMTokenGetSn(u32 slot, u8 *out, u32 *ioLen);
KO_API const PlatformGMHooks *GMCosGetPlatformHooks(void);
/* Installs the table the layer reads; null restores the default one. */
KO_API void GMCosSetPlatformHooks(const PlatformGMHooks *hooks);

/* ---- Framework ---- */
KO_API u32 GMCosSendApdu(u32 slot, u32 appId, u32 cntId, const u8 *apdu, u32 apduLen, u8 *response,
                         u32 *responseLen);
KO_API u32 GMCosSendApduSm(u32 slot, u32 appId, u32 cntId, const u8 *apdu, u32 apduLen,
                           u8 *response, u32 *responseLen);
KO_API u32 GMCosGetDevSn(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 GMCosConvertSymAlgId(u32 symAlgId, u32 mode);
/* Copies len bytes when they fit room; returns len, or 0 when refused. */
KO_API u32 GMCosPutData(u8 *dest, u32 room, const u8 *src, u32 len);
KO_API u32 GMCosSplitSignature(const u8 *src, u32 n, u8 *dest, u32 *ioLen);

/* Transfers cut into commands: the file reads (80 38) and writes (80 3A),
 * and the update steps of the symmetric streams, cipher (80 A8, 80 B0: as
 * many bytes come back) or MAC (80 C0). */
#define GMCOS_PIECE_FILE_READ 1u
#define GMCOS_PIECE_FILE_WRITE 2u
#define GMCOS_PIECE_CIPHER_UPDATE 3u
#define GMCOS_PIECE_MAC_UPDATE 4u
/* The data bytes one command of that kind carries to or from the slot's key:
 * no more than cardMax, and no more than one exchange with the key and the
 * command's buffers take after the command's other bytes (a file name of
 * nameLen bytes for the file kinds). A card within those limits gets
 * cardMax. Sends nothing. KO_R_GMCOS_BAD_ARG for an unknown kind, a name
 * longer than 0xFFFF or when not one byte fits. */
KO_API u32 GMCosGetPieceSize(u32 slot, u32 kind, u32 nameLen, u32 cardMax, u32 *piece);

/* ---- Device and authentication ---- */
KO_API u32 GMCosReadDevInfo(u32 slot, BlkGMDevInfoTag **info);
KO_API u32 GMCosGetDevInfo(u32 slot, BlkGMDevInfoTag *info);
KO_API u32 GMCosSetLabel(u32 slot, const u8 *label, u32 len);
KO_API u32 GMCosGenRandom(u32 slot, u8 *out, u32 len);
KO_API u32 GMCosGenRandomSm(u32 slot, u8 *out, u32 len);
KO_API u32 GMCosDevAuth(u32 slot, u32 symAlgId, const u8 *data, u32 len, const u8 *version);
KO_API u32 GMCosChangeDevAuthKey(u32 slot, u32 symAlgId, const u8 *key, u32 len);
KO_API u32 GMCosChangeDevAuthKeyEx(u32 slot, u32 symAlgId, const u8 *data, u32 len,
                                   const u8 *version);
KO_API u32 GMCos_Ex_GetRemoteAuthParam(u32 slot, u32 appId, const u8 *challenge, u32 len, u8 *out,
                                       u32 *ioLen, u8 *out64);
KO_API u32 GMCos_Ex_SetMediaId(u32 slot, const u8 *id, u32 len);
/* The output holds at least n bytes; *outLen gets the serial's length. */
KO_API u32 GMCos_Ex_ReadSn(u32 slot, u32 n, u8 *out, u32 *outLen);
KO_API u32 GMCos_Ex_SetParamData(u32 slot, const u8 *data, u32 len);
KO_API u32 GMCos_Ex_ResetParamData(u32 slot);
KO_API u32 GMCosReset(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 GMCosGetVidPid(u32 slot, u16 *vid, u16 *pid);

/* ---- Applications and PINs ---- */
KO_API u32 GMCosAppCreate(u32 slot, BlkGMAppCreateTag *rec);
KO_API u32 GMCos_Ex_AppCreate(u32 slot, BlkGMAppCreateTag *rec, u32 a, u32 b);
KO_API u32 GMCosAppEnum(u32 slot, u8 *out, u32 *ioLen);
KO_API u32 GMCosAppDelete(u32 slot, const u8 *name, u32 len);
KO_API u32 GMCosAppOpen(u32 slot, const u8 *name, u32 len, BlkGMAppOpenInfoTag *info);
KO_API u32 GMCosAppClose(u32 slot, u32 appId);
KO_API u32 GMCosClearSecureState(u32 slot, u32 appId);
KO_API u32 GMCosGetPinInfo(u32 slot, u32 appId, u32 pinType, u32 *remaining, u32 *maximum,
                           u32 *defaultPin);
KO_API u32 GMCos_Ex_GetPinInfo(u32 slot, u32 pinRef, u32 *maximum, u32 *remaining, u32 *flag);
KO_API u32 GMCos_Ex_GetPinInfoShort(u32 slot, u32 pinRef, u32 *out1, u32 *out2, u8 *out3, u8 *out4);
KO_API u32 GMCosVerifyPin(u32 slot, u32 appId, u32 pinType, const u8 *data, u32 len);
KO_API u32 GMCosChangePin(u32 slot, u32 appId, u32 pinType, const u8 *oldPin, u32 oldLen,
                          const u8 *block, u32 blockLen);
KO_API u32 GMCosUnblockPin(u32 slot, u32 appId, const u8 *data, u32 len);
KO_API u32 GMCos_Ex_UnblockPinRemote(u32 slot, u32 appId, u32 hashAlgId, const u8 *block1, u32 len1,
                                     const u8 *block2, u32 len2);

/* ---- Files (offsets up to 0xFFFFFF) ---- */
/* The read and write commands take the name by reference. */
typedef struct BlkGMFileNameTag {
    const u8 *m_pName;
} BlkGMFileNameTag;
KO_API u32 GMCosFileCreate(u32 slot, u32 appId, u32 longName, FILEATTRIBUTE attr);
KO_API u32 GMCosFileDelete(u32 slot, u32 appId, const u8 *name, u32 len);
KO_API u32 GMCosFileEnum(u32 slot, u32 appId, u8 *out, u32 *ioLen);
KO_API u32 GMCosFileGetInfo(u32 slot, u32 appId, const u8 *name, u32 len, FILEATTRIBUTE *attr);
KO_API u32 GMCosFileRead(u32 slot, u32 appId, const BlkGMFileNameTag *name, u32 nameLen, u32 offset,
                         u16 count, u8 *out, u32 *ioLen);
KO_API u32 GMCosFileWrite(u32 slot, u32 appId, const BlkGMFileNameTag *name, u32 nameLen,
                          u32 offset, const u8 *data, u16 len);

/* ---- Fingerprints ---- */
KO_API u32 GMCos_Ex_FpEnroll(u32 slot, u32 appId, u32 pinRef, u32 index,
                             const BlkGMFpEnrollTag *rec);
KO_API u32 GMCos_Ex_FpVerify(u32 slot, u32 appId, u32 pinRef, u32 firstForm);
KO_API u32 GMCos_Ex_FpVerifyEx(u32 slot, u32 appId, u32 pinRef, u32 hashAlgId, const u8 *rec,
                               u32 len);
KO_API u32 GMCos_Ex_FpGetStatus(u32 slot, u32 appId, u32 pinRef, u32 check, u32 *remaining,
                                u32 *maximum, u32 *flag);
KO_API u32 GMCos_Ex_FpEnum(u32 slot, u32 appId, u32 pinRef, u32 alias, BlkGMFpInfoTag *recs,
                           u32 *ioCount);
KO_API u32 GMCos_Ex_FpDelete(u32 slot, u32 appId, u32 pinRef, u32 index);
KO_API u32 GMCos_Ex_FpSetAlias(u32 slot, u32 appId, u32 pinRef, u32 index, const u8 *alias,
                               u32 len);
KO_API u32 GMCos_Ex_FpCancel(u32 slot);

/* ---- Containers, certificates, stored objects ---- */
KO_API u32 GMCosCntCreate(u32 slot, u32 appId, const u8 *name, u32 len, u32 *cntId);
KO_API u32 GMCosCntOpen(u32 slot, u32 appId, const u8 *name, u32 len, u32 *cntId);
KO_API u32 GMCosCntClose(u32 slot, u32 appId, u32 cntId);
KO_API u32 GMCosCntEnum(u32 slot, u32 appId, u8 *out, u32 *ioLen);
KO_API u32 GMCosCntDelete(u32 slot, u32 appId, const u8 *name, u32 len);
KO_API u32 GMCosCntGetInfo(u32 slot, u32 appId, const u8 *name, u32 len, BlkGMCntInfoTag *info);
KO_API u32 GMCos_Ex_AttrFileGetFileSize(u32 slot, u32 appId, u32 cntId, u32 *s1, u32 *s2, u32 *s3,
                                        u32 *s4, u32 *s5, u32 *s6, u32 *s7);
KO_API u32 GMCos_Ex_CntClearKeys(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 keyKind);
KO_API u32 GMCosImportCertificate(u32 slot, u32 appId, u32 cntId, u32 keySpec, const u8 *cert,
                                  u32 len);
KO_API u32 GMCosExportCertificate(u32 slot, u32 appId, u32 cntId, u32 keySpec, u8 *out, u32 *ioLen);
KO_API u32 GMCos_Ex_ObjCreate(u32 slot, u32 appId, u32 cntId, u32 kind, u32 size, u32 a, u32 b,
                              u32 c);
KO_API u32 GMCos_Ex_ObjWrite(u32 slot, u32 appId, u32 cntId, u32 kind, const u8 *data, u32 len);
KO_API u32 GMCos_Ex_ObjRead(u32 slot, u32 appId, u32 cntId, u32 kind, u32 len, u8 *out, u32 *ioLen);
KO_API u32 GMCos_Ex_ObjDelete(u32 slot, u32 appId, u32 cntId, u32 kind, u32 qualifier);

/* ---- Key pairs ---- */
/* The generated key's public part: only the public-key record is written
 * (the private part never leaves the card). */
KO_API u32 GMCosGenRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 bits, BlkPubKeyTag *key);
KO_API u32 GMCosGenEccKeyPair(u32 slot, u32 appId, u32 cntId, u32 bits, BlkPubKeyTag *key);
KO_API u32 GMCos_Ex_GenRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 bits,
                                  BlkPubKeyTag *key);
KO_API u32 GMCosExportPublicKey(u32 slot, u32 appId, u32 cntId, u32 keySpec, BlkPubKeyTag *key);
KO_API u32 GMCosImportRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                 const u8 *wrapped, u32 wrappedLen, u32 bits, const u8 *pri,
                                 u32 priLen);
KO_API u32 GMCos_Ex_ImportRsaKeyPairEnv(u32 slot, u32 appId, u32 cntId, u32 usage, u32 keySpec,
                                        u32 symAlgId, u32 mode, const u8 *wrapped, u32 wrappedLen,
                                        u32 bits, const u8 *pri, u32 priLen);
KO_API u32 GMCosImportEccKeyPair(u32 slot, u32 appId, u32 cntId, u32 algWord,
                                 const ENVELOPEDKEYBLOB *env, const u8 *version);
KO_API u32 GMCos_Ex_ImportEccKeyPairEnv(u32 slot, u32 appId, u32 cntId, u32 usage, u32 keySpec,
                                        const ENVELOPEDKEYBLOB *env);
KO_API u32 GMCos_Ex_WriteAsymKey(u32 slot, u32 appId, u32 cntId, u32 word, const u8 *rec, u32 len);

/* ---- Signing, decryption, outside public keys, session keys ----
 * ECC signature answers: u32 (bits, or bytes for the vendor form), then r
 * and s each in a 64-byte slot; the output receives r||s. */
KO_API u32 GMCosRsaSignData(u32 slot, u32 appId, u32 cntId, u32 flag, u32 hashAlgId, const u8 *data,
                            u32 len, u8 *out, u32 *ioLen);
KO_API u32 GMCos_Ex_RsaPriKeyOperation(u32 slot, u32 appId, u32 cntId, u32 keySpec, const u8 *data,
                                       u32 len, u8 *out, u32 *ioLen);
KO_API u32 GMCosEccSignData(u32 slot, u32 appId, u32 cntId, u32 flag, const u8 *prefix,
                            u32 prefixLen, const u8 *digest, u32 digestLen, u8 *sig, u32 *ioLen);
KO_API u32 GMCos_Ex_EccSignData(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 unused,
                                const u8 *prefix, u32 prefixLen, const u8 *digest, u32 digestLen,
                                u8 *sig, u32 *ioLen);
/* The longest SM2 ciphertext (C1, C3 and C2) GMCos_Ex_EccDecrypt takes: its
 * command (header, three-byte Lc, sub-command, 16 bytes of fields and the
 * ciphertext) fills at most the card's 2,048-byte buffer. Longer ones fail
 * with KO_R_GMCOS_BAD_ARG before anything is sent. */
#define GMCOS_SM2_CIPHER_MAX 2024u
KO_API u32 GMCos_Ex_EccDecrypt(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 n, const u8 *cipher,
                               u32 cipherLen, u8 *out, u32 *ioLen);
KO_API u32 GMCosExtRsaVerify(u32 slot, u32 flag, u32 hashAlgId, const BlkPubKeyTag *key,
                             const u8 *data, u32 len, const u8 *sig, u32 sigLen);
KO_API u32 GMCosExtEccVerify(u32 slot, const BlkPubKeyTag *key, const u8 *digest, u32 digestLen,
                             const u8 *sig);
/* The ECC ciphertext outputs (ECCCIPHERBLOB, 164 + CipherLen bytes): *ioLen
 * is the buffer's size (at least 165); an answer that does not fit gives
 * 0xE0602002 with the needed length. */
KO_API u32 GMCosExtEccEncrypt(u32 slot, const BlkPubKeyTag *key, const u8 *data, u32 len, u8 *out,
                              u32 *ioLen);
KO_API u32 GMCosRsaGenExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                       const BlkPubKeyTag *key, u32 *keyId, u8 *out, u32 *ioLen);
KO_API u32 GMCosRsaExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                    const BlkPubKeyTag *key, u8 *out, u32 *ioLen);
KO_API u32 GMCosEccGenExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                       const BlkPubKeyTag *key, u32 *keyId, ECCCIPHERBLOB *out,
                                       u32 *ioLen);
KO_API u32 GMCosEccExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                    const BlkPubKeyTag *key, u8 *out, u32 *ioLen);
KO_API u32 GMCosImportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                 const u8 *wrapped, u32 len, u32 *keyId);
KO_API u32 GMCos_Ex_ImportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                     const u8 *data, u32 len, u32 *keyId);
KO_API u32 GMCosSetSymKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode, const u8 *key,
                          u32 keyLen, u32 *keyId);
KO_API u32 GMCosDestroySessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId);

/* ---- Symmetric streams (outputs copy-if-fits), digest, SM2 agreement ---- */
KO_API u32 GMCosEncryptInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                            const BlkGMCipherParamTag *param);
KO_API u32 GMCosDecryptInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                            const BlkGMCipherParamTag *param);
KO_API u32 GMCosMacInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                        const BlkGMCipherParamTag *param);
KO_API u32 GMCosEncrypt(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len, u8 *out,
                        u32 *ioLen);
KO_API u32 GMCosEncryptUpdate(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,
                              u8 *out, u32 *ioLen);
KO_API u32 GMCosEncryptFinal(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,
                             u8 *out, u32 *ioLen);
KO_API u32 GMCosDecrypt(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len, u8 *out,
                        u32 *ioLen);
KO_API u32 GMCosDecryptUpdate(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,
                              u8 *out, u32 *ioLen);
KO_API u32 GMCosDecryptFinal(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,
                             u8 *out, u32 *ioLen);
KO_API u32 GMCosMac(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len, u8 *out,
                    u32 *ioLen);
KO_API u32 GMCosMacUpdate(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len);
KO_API u32 GMCosMacFinal(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,
                         u8 *out, u32 *ioLen);
KO_API u32 GMCosDigestInit(u32 slot, u32 hashAlgId, const BlkPubKeyTag *key, const u8 *id,
                           u32 idLen);
KO_API u32 GMCosDigestUpdate(u32 slot, const u8 *data, u32 len);
KO_API u32 GMCosDigest(u32 slot, const u8 *data, u32 len, u8 *out, u32 *ioLen);
KO_API u32 GMCosDigestFinal(u32 slot, const u8 *data, u32 len, u8 *out, u32 *ioLen);
KO_API u32 GMCosGenerateAgreementDataWithEcc(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                             const u8 *id, u32 idLen, u32 *agreementId,
                                             BlkAsymKeyTag *tempKey);
KO_API u32 GMCosGenerateAgreementDataAndKeyWithEcc(u32 slot, u32 appId, u32 cntId,
                                                   const BlkGMAgreementParamTag *param, u32 *keyId,
                                                   BlkAsymKeyTag *tempKey);
KO_API u32 GMCosGenerateKeyWithEcc(u32 slot, u32 appId, u32 cntId, u32 agreementId,
                                   const BlkGMAgreementParamTag *param, u32 *keyId);

KO_END_DECLS
