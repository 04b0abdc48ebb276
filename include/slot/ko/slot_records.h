/* Records that callers hand to the container, key, file, PIN and signing
 * operations and that the token models read or fill. Layouts are binary
 * interface: words are little-endian, natural alignment, pointers 8 bytes.
 * Each record says its size and who fills what; the static_asserts at the
 * end pin every offset a caller may rely on.
 *
 * Key records: the operations that take or give a public key use the
 * 1,036-byte BlkPubKeyTag (ko/asym.h): the slot service reads and writes no
 * more than those 1,036 bytes of the caller's record, even where the token
 * model works on a whole BlkAsymKeyTag (2,828 bytes) inside. Only
 * SlotCntWriteAsymKey, which imports a private key, reads a whole
 * BlkAsymKeyTag. */
#pragma once
#include "ko/asym.h"
#include "ko/base.h"

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

/* The longest SM2 ciphertext a decryption given in parts gathers before the
 * token gets it whole with the last part (SlotCntDec with final flag 0, and
 * the PKCS#11 module's C_DecryptUpdate): what the token takes. A GM key's
 * card takes at most 2,024 bytes in its one command; a FAT key's card takes
 * any length in pieces, and a gather for it holds a message of at most
 * 1 MiB. A part that passes the bound is refused at once. */
#define KO_SM2_GATHER_MAX_GM 2024u
#define KO_SM2_GATHER_MAX_FAT (1048576u + 96u)
static inline u32 KoSm2GatherMax(u32 tokenType)
{
    return tokenType == 2u ? KO_SM2_GATHER_MAX_GM : KO_SM2_GATHER_MAX_FAT;
}

/* The longest message an SM2 encryption given in parts gathers (the PKCS#11
 * module's C_EncryptUpdate), and the longest C_Encrypt takes: 64 MiB. The
 * encryption is the host's work with the key pair's public key, so either
 * token model takes any length up to it; no key deciphers more than 1 MiB,
 * and the bound keeps the gathered plaintext and the time of the one
 * encryption at the last call within reach. A part that passes it is
 * refused at once. */
#define KO_SM2_ENCRYPT_GATHER_MAX (64u * 1024u * 1024u)

/* m_u4ExistFlag bits of a key pair's attributes. */
#define KO_CNT_HAS_PUBKEY 0x1u
#define KO_CNT_HAS_PRIKEY 0x2u
#define KO_CNT_HAS_CERT 0x4u

/* Key-pair attributes inside the container attribute record. */
typedef struct BlkCntKeyAttrTag {
    u32 m_u4ExistFlag;
    u32 m_u4KeyType; /* 0 RSA, 1 SM2 */
    u32 m_u4KeyBits;
    u32 m_u4CertLen;
    u32 m_au4ModelUse[3]; /* the token model's own words */
} BlkCntKeyAttrTag;

/* Container attributes (132 bytes, caller-owned), filled whole by
 * SlotCntGetInfo: the NUL-terminated name at 0, its length at 68, the
 * signature key pair (key spec 2) from 76, the exchange key pair (key spec 1)
 * from 104. */
typedef struct BlkCntAttrTag {
    char m_szName[65];
    u32 m_u4NameLen;
    u32 m_u4CntIndex;              /* FAT: index in the low byte; GM: 0 */
    BlkCntKeyAttrTag m_blkSignKey; /* key spec 2 */
    BlkCntKeyAttrTag m_blkExchKey; /* key spec 1 */
} BlkCntAttrTag;

/* Application information (packed, 49 bytes, caller-owned), filled by
 * SlotAppGetInfo: the application name is the text at 8. */
#pragma pack(push, 1)
typedef struct BlkAppInfoTag {
    u32 m_u4Reserved; /* 0 */
    u32 m_u4Size;     /* 49 */
    char m_szName[33];
    u32 m_u4LongName; /* GM: 1 selects the 64-byte file-name form */
    u32 m_u4Value;
} BlkAppInfoTag;
#pragma pack(pop)

/* Legacy key record of the deprecated key forms. */
typedef struct BlkAsymKey2048Tag {
    u32 m_u4AlgId;
    u32 m_u4ModLen;
    union {
        struct {
            u32 m_u4ELen;
            u8 m_u1E[256];
            u8 m_u1N[256];
            u8 m_u1D[256];
            u8 m_u1P[128];
            u8 m_u1Q[128];
            u8 m_u1Dp[128];
            u8 m_u1Dq[128];
            u8 m_u1QInv[128];
        } rsa;
        struct {
            u8 m_u1Sm2X[32];
            u8 m_u1Sm2Y[32];
            u8 m_u1Sm2D[32];
        } sm2;
    } u;
} BlkAsymKey2048Tag;

/* Enveloped key pair of the envelope import (40 bytes, caller-owned and
 * filled, read only). The word at 36 is the caller's: set by the SKF RSA
 * import when the protected private key is longer than 872 bytes; neither
 * token model reads it (the length at 32 tells them). A caller that leaves
 * it as padding is read the same way. */
typedef struct BlkEnvelopedKeyTag {
    u32 m_u4WrapAlgId; /* 1..8, bit 31 set for CBC; 0: the private key is SM2-enciphered */
    u32 m_u4KeyKind;   /* 0 RSA-1024, 1 RSA-2048, 2 RSA-4096, 128 SM2 */
    const u8 *m_pu1WrappedKey;
    u32 m_u4WrappedKeyLen;
    const u8 *m_pu1EncPriKey;
    u32 m_u4EncPriKeyLen;
    u32 m_u4LongPriKey; /* set by an RSA import whose protected key passes 872 bytes; the
                         * token models do not read it */
} BlkEnvelopedKeyTag;
/* The front ends' name of the same record. */
typedef BlkEnvelopedKeyTag BlkEnvKeyTag;

/* Extended file attributes (176 bytes, caller-owned), written whole by
 * SlotFileGetAttrEx: the caller passes room for the whole record, not only
 * the three words it reads (size at 36, read rights at 40, write rights at
 * 44); the name and the zero fields are the token model's. */
#define KO_FILE_ATTR_EX_SIZE 176u
typedef struct BlkFileAttrExTag {
    char szName[32];
    u32 u4Reserved;
    u32 u4FileSize;
    u32 u4ReadRights;
    u32 u4WriteRights;
    u8 au1Reserved[128];
} BlkFileAttrExTag;

/* The remote authorisation record of SlotUnblockPinRemote and
 * SlotInitTokenRemote (40 bytes, caller-owned, read only; no more than these
 * 40 bytes are read). Mode 0 (FAT keys) needs both pairs, mode 1 (GM keys)
 * the first; the hash id names the hash of the authorisation (0x80000006 SM3
 * for an SM2 server key) and must be one of the hash ids 0x80000001 to
 * 0x80000007 or 0x800000FF. */
typedef struct BlkRemoteAuthTag {
    u32 u4Mode;
    u32 u4HashAlgId;
    const u8 *pu1AuthData; /* the server's authorisation (DER) */
    u32 u4AuthDataLen;
    const u8 *pu1Value; /* mode 0: the challenge the change-PIN command is built over */
    u32 u4ValueLen;
} BlkRemoteAuthTag;

/* Device-signature request and answer. */
typedef struct BlkDevSignatureTag {
    u32 m_u4Param;     /* low byte used */
    u32 m_u4HashAlgId; /* hash of the key */
    u32 m_u4HashAlgId2;
    u32 m_u4Type; /* 0, 1 or 0x7000 */
    u32 m_u4Reserved1;
    u32 m_u4AlgByte2; /* algorithm byte of the second key (type 0x7000) */
    u32 m_au4Reserved2[2];
    const u8 *m_pu1Data;
    u32 m_u4DataLen;
    const u8 *m_pu1Data2;
    u32 m_u4Data2Len; /* low byte used */
    u32 m_u4Out1Cap;
    u32 m_u4Out1Len;
    u32 m_u4Out2Cap;
    u32 m_u4Out2Len;
    u8 m_au1Out1[256];
    u8 m_au1Out2[256];
    u8 m_au1Out3[2048];
    u32 m_u4Out3Cap;
    u32 m_u4Out3Len;
} BlkDevSignatureTag;

/* Hash data types of the sign data. */
#define HASH_DATA_TYPE_1G 1u
#define HASH_DATA_TYPE_2G 2u

/* What a token signs or verifies with on-device display. */
typedef struct BlkSignDataTag {
    u32 m_u4DataType;
    u32 m_u4HashAlgId;
    i32 m_i4Charset; /* -1 none, 0 UTF-8, 1 GBK, 2 GB18030, 3 GB2312 */
    u32 m_u4ZaFlag;
    char m_szUserId[64];
    u32 m_u4UserIdLen;
    u8 m_au1Value[64]; /* digest, or the host chaining value for 2G */
    u32 m_u4ValueLen;
    u32 m_u4HashedCount; /* 0xFFFFFFFF when nothing was hashed */
    const u8 *m_pu1Data; /* data still for the token, inside the hash object's array */
    u32 m_u4DataLen;
    u32 m_u4HostHashLen;
    char m_szDisplay[2048]; /* lines ended by "<BR>" */
} BlkSignDataTag;

/* Filled by the sign-data parsing hook; the caller zeroes it first. */
typedef struct BlkSignDataParseTag {
    u32 m_u4HashAlgId;
    const u8 *m_pu1Data;
    u32 m_u4DataLen;
    u32 m_u4DataType;
    i32 m_i4Charset;
    u32 m_u4HostHashLen;
    u32 m_u4ZaFlag;
    char m_szUserId[64];
    u32 m_u4UserIdLen;
    char m_szDisplay[2048];
} BlkSignDataParseTag;

/* One hash object of a slot's hash list. */
typedef struct BlkSlotHashTag {
    u32 u4HashHandle;
    u32 u4HashAlgId;
    void *hHashCtx;
    void *hDataArray;
    u32 u4Finished;
    u8 au1Value[64];
    u32 u4Prepared;
    BlkSignDataTag blkSignData;
    u8 au1TokenRemainder[128];
    u32 u4TokenRemainderLen;
    u32 u4TokenFinal;
} BlkSlotHashTag;

#ifdef __cplusplus
static_assert(sizeof(BlkCntKeyAttrTag) == 28, "key-pair attributes");
static_assert(sizeof(BlkCntAttrTag) == 132, "container attributes");
static_assert(sizeof(BlkAppInfoTag) == 49, "application information");
static_assert(offsetof(BlkAppInfoTag, m_u4LongName) == 41, "long-name word");
static_assert(offsetof(BlkCntAttrTag, m_u4NameLen) == 68, "name length");
static_assert(offsetof(BlkCntAttrTag, m_blkSignKey) == 76, "signature pair");
static_assert(offsetof(BlkCntAttrTag, m_blkExchKey) == 104, "exchange pair");
static_assert(sizeof(BlkAsymKey2048Tag) == 1420, "legacy key record");
static_assert(offsetof(BlkAsymKey2048Tag, u.rsa.m_u1N) == 268, "legacy modulus");
static_assert(offsetof(BlkAsymKey2048Tag, u.rsa.m_u1QInv) == 1292, "legacy qinv");
static_assert(sizeof(BlkEnvelopedKeyTag) == 40, "enveloped key");
static_assert(offsetof(BlkEnvelopedKeyTag, m_u4KeyKind) == 4, "key kind");
static_assert(offsetof(BlkEnvelopedKeyTag, m_pu1WrappedKey) == 8, "wrapped key");
static_assert(offsetof(BlkEnvelopedKeyTag, m_u4WrappedKeyLen) == 16, "wrapped key length");
static_assert(offsetof(BlkEnvelopedKeyTag, m_pu1EncPriKey) == 24, "encrypted private key");
static_assert(offsetof(BlkEnvelopedKeyTag, m_u4EncPriKeyLen) == 32, "private key length");
static_assert(offsetof(BlkEnvelopedKeyTag, m_u4LongPriKey) == 36, "long private key flag");
static_assert(sizeof(BlkFileAttrExTag) == KO_FILE_ATTR_EX_SIZE, "extended file attributes");
static_assert(offsetof(BlkFileAttrExTag, u4FileSize) == 36, "file size");
static_assert(offsetof(BlkFileAttrExTag, u4ReadRights) == 40, "read rights");
static_assert(offsetof(BlkFileAttrExTag, u4WriteRights) == 44, "write rights");
static_assert(sizeof(BlkRemoteAuthTag) == 40, "remote authorisation");
static_assert(offsetof(BlkRemoteAuthTag, u4HashAlgId) == 4, "remote hash id");
static_assert(offsetof(BlkRemoteAuthTag, pu1AuthData) == 8, "authorisation data");
static_assert(offsetof(BlkRemoteAuthTag, u4AuthDataLen) == 16, "authorisation length");
static_assert(offsetof(BlkRemoteAuthTag, pu1Value) == 24, "second value");
static_assert(offsetof(BlkRemoteAuthTag, u4ValueLen) == 32, "second value length");
static_assert(offsetof(BlkDevSignatureTag, m_pu1Data) == 32, "device-signature data");
static_assert(offsetof(BlkDevSignatureTag, m_u4Out1Cap) == 60, "output 1 capacity");
static_assert(offsetof(BlkDevSignatureTag, m_au1Out1) == 76, "output 1");
static_assert(offsetof(BlkDevSignatureTag, m_u4Out3Cap) == 2636, "output 3 capacity");
static_assert(sizeof(BlkSignDataTag) == 2224, "sign data");
static_assert(offsetof(BlkSignDataTag, m_au1Value) == 84, "value to sign");
static_assert(offsetof(BlkSignDataTag, m_pu1Data) == 160, "data for the token");
static_assert(offsetof(BlkSignDataTag, m_szDisplay) == 176, "display text");
static_assert(sizeof(BlkSignDataParseTag) == 2152, "sign-data parse record");
static_assert(offsetof(BlkSignDataParseTag, m_szDisplay) == 104, "parsed display text");
static_assert(sizeof(BlkSlotHashTag) == 2456, "hash object");
static_assert(offsetof(BlkSlotHashTag, blkSignData) == 96, "hash object sign data");
static_assert(offsetof(BlkSlotHashTag, au1TokenRemainder) == 2320, "token remainder");
#endif
