/* Containers, key pairs and certificates of a FAT key: the container table
 * (file 0xF002), its 112-byte records, the key-pair index map in block B, the
 * public-key cache of the image and the operations built on them. */
#pragma once
#include "fat_fs.h"
#include "fat_hooks.h"
#include "ko/slot_records.h"

#ifdef __cplusplus
#include <vector>
#endif

/* Result codes of the container and key operations. */
#define KO_R_FAT_BAD_KEY_ID 0xE0603002u     /* key id 0 or beyond the key-pair slots */
#define KO_R_FAT_NO_CNT 0xE0603104u         /* no container of that name */
#define KO_R_FAT_BAD_CNT 0xE0603105u        /* container index free or out of range */
#define KO_R_FAT_NO_PROTECT_KEY 0xE0603107u /* the envelope's protecting pair is absent */
#define KO_R_FAT_NO_KEY KO_R_FAT_NOT_FOUND  /* the key spec has no such key */
#define KO_R_FAT_LIST_SMALL KO_R_FAT_NO_SPACE

#define KO_FAT_CNT_RECORD 112u
#define KO_FAT_CNT_IMAGE_RECORDS 8u /* the image's copy has room for eight */
#define KO_FAT_CERT_TABLE 153u      /* the certificate block table in the header */
#define KO_FAT_KEYPAIR_MAP 353u     /* the key-pair map: block B of card file 0x2F3C */
#define KO_FAT_KEY_CACHE_BIT(i) (1u << (16u + (i)))

#pragma pack(push, 1)
/* One key pair of a container, as the card stores it. */
typedef struct FatKeyInfo {
    u8 u1PubFlags;    /* bit 0 public key, bit 1 its object blob */
    u8 u1PriFlags;    /* bit 0 private key, bit 1 its object blob */
    u8 m_u1CertExist; /* bit 0 certificate, bit 1 its object blob */
    u8 u1Size;        /* RSA modulus in 1024-bit units; 1 for SM2 */
    u8 u1Alg;         /* 0 RSA, 1 SM2 */
    u8 m_u1KeyId;     /* key-pair index + 1; 0 none */
    u8 u1CertSlot;    /* 1-based certificate slot */
    u8 u1Zero;
    u32 u4CertLen;
} FatKeyInfo;

/* Blob lengths of one key spec: certificate, public key, private key. */
typedef struct FatBlobLens {
    u32 u4Cert;
    u32 u4Pub;
    u32 u4Pri;
} FatBlobLens;

/* A record of the container table. */
typedef struct FatCntRecord {
    char szName[64];   /* NUL-padded; byte 0 zero: free */
    FatKeyInfo sign;   /* key spec 2 */
    FatBlobLens exchB; /* blobs of the exchange pair */
    FatBlobLens signB; /* blobs of the signature pair */
    FatKeyInfo exch;   /* every other key spec */
} FatCntRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(FatKeyInfo) == 12, "key information");
static_assert(offsetof(FatKeyInfo, m_u1KeyId) == 5, "key id");
static_assert(offsetof(FatKeyInfo, u4CertLen) == 8, "certificate length");
static_assert(sizeof(FatCntRecord) == KO_FAT_CNT_RECORD, "container record");
static_assert(offsetof(FatCntRecord, sign) == 64, "signature pair");
static_assert(offsetof(FatCntRecord, exchB) == 76, "exchange blobs");
static_assert(offsetof(FatCntRecord, signB) == 88, "signature blobs");
static_assert(offsetof(FatCntRecord, exch) == 100, "exchange pair");
static_assert(KO_FAT_CNT_IMAGE_RECORDS * KO_FAT_CNT_RECORD == KO_FAT_CONTAINERS_SIZE,
              "image copy of the table");
#endif

KO_BEGIN_DECLS

/* Shared steps of the container, key and cryptographic operations. */
u32 fatLoadCntTable(BlkFatTokenCtxTag *ctx, FatCntRecord **table, u8 **tokenRecord);
/* The number of records the table has (the token record's limit, at most
 * the image's eight). */
u32 fatCntLimit(const BlkFatTokenCtxTag *ctx);
/* Formatted context, table loaded, index 1..N naming a used record; the
 * record's copy goes to copy (may be null) and its number to recNo. */
u32 fatCntGetRecord(u32 slot, BlkFatTokenCtxTag **ctx, u32 index, FatCntRecord *copy, u32 *recNo);
u32 fatCntWriteRecord(BlkFatTokenCtxTag *ctx, u32 recNo, const FatCntRecord *record);
u32 fatKeyPairMapSet(BlkFatTokenCtxTag *ctx, u32 index);
u32 fatKeyPairMapClear(BlkFatTokenCtxTag *ctx, u32 index);
u32 fatCntFindKeyPairIndex(BlkFatTokenCtxTag *ctx, u32 keySpec, u32 *index);
/* Private key file and key algorithm byte of a container's key spec. */
u32 fatCntGetKeyFile(u32 slot, u32 app, u32 cnt, u32 keySpec, u16 *fileId, u8 *alg);

/* Token operations of the containers, keys and cryptography. */
u32 FatAppCreate(u32 u4SlotId, const char *pszAppName, const u8 *pu1SoPin, u32 u4SoPinLen,
                 u32 u4SoPinRetry, const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry,
                 u32 u4CreateFileRights, u32 *pu4AppId);
u32 FatAppEnum(u32 u4SlotId, u8 *pu1Names, u32 *pu4Len);
u32 FatAppDelete(u32 u4SlotId, const char *pszAppName);
u32 FatAppOpen(u32 u4SlotId, const char *pszAppName, u32 *pu4AppId);
u32 FatAppGetId(u32 u4SlotId, u32 u4AppId, u32 *pu4Id);
u32 FatAppClose(u32 u4SlotId, u32 u4AppId);
u32 FatCntGetId(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 *pu4Id);
u32 FatCntList(u32 u4SlotId, u32 u4AppId, u32 *pu4CntIds, u32 *pu4Count);
u32 FatCntListName(u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len);
u32 FatCntFind(u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId);
u32 FatCntCreate(u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId);
u32 FatCntDelete(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4DeleteFlag);
u32 FatCntGetInfo(u32 u4SlotId, u32 u4AppId, u32 u4CntId, BlkCntAttrTag *pblkCntAttr);

u32 FatCntGenKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits,
                 u32 u4KeyPairUseLimit);
u32 FatCntWriteCert(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert,
                    u32 u4CertLen);
u32 FatCntReadCert(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert,
                   u32 *pu4CertLen);
u32 FatCntReadPubKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                     BlkAsymKeyTag *pblkPubKey);
u32 FatCntReadEncryptedPubKey(u32 u4SlotId, u32 u4AppId, const u32 *pu4KeyList, const void *pvParam,
                              u8 *pu1Out, u32 *pu4OutLen);
u32 FatCntWriteAsymKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                       const BlkAsymKeyTag *pblkKey, u32 u4Private);
u32 FatCntEnvImportAsymKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4ProKeyType,
                           const BlkEnvelopedKeyTag *pblkEnvKey, BlkAsymKeyTag *pblkPubKey);
u32 FatCntGetKeyUsage(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4KeyUsage);
u32 FatCntCheckKeypairMatch(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4Match);

u32 FatCntEnc(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag, u32 u4Raw,
              const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
u32 FatCntDec(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag,
              const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen);
u32 FatCntSignHash(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4HashAlgId,
                   const u8 *pu1Hash, u32 u4HashLen, u32 u4Raw, u8 *pu1Sig, u32 *pu4SigLen);
u32 FatCntSignHash2G(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                     const BlkSignDataTag *pblkSignData, u8 *pu1Sig, u32 *pu4SigLen);
u32 FatTokenVerifySignHash(u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey, u32 u4HashAlgId,
                           const u8 *pu1Hash, u32 u4HashLen, const u8 *pu1Sig, u32 u4SigLen);
u32 FatTokenVerifySignData(u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey,
                           const BlkSignDataTag *pblkSignData, const u8 *pu1Sig, u32 u4SigLen);
u32 FatCntGetDevSignature(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                          BlkDevSignatureTag *pblkDevSig);
u32 FatHashInit(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1Data, u32 u4Len);
u32 FatHashUpdate(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                  u32 *pu4OutLen);
u32 FatHashFinal(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                 u32 *pu4OutLen);
u32 FatTokenGenRand(u32 u4SlotId, u8 *pu1Buf, u32 u4Len);
u32 FatTokenGenTempAsymKey(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKeyTag *pblkKey);

/* FAT hooks 14 to 16: signing with the text shown on the key, and the
 * software verification of such sign data. */
u32 PlatformFatSign2G(u32 slot, u16 keyFile, u8 keyAlg, u8 hashCode, const BlkSignDataTag *signData,
                      u8 *signature, u32 *length);
u32 PlatformFatVerifyRsa(u32 reserved, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                         const u8 *signature, u32 length);
u32 PlatformFatVerifySm2(u32 reserved, const BlkAsymKeyTag *key, const BlkSignDataTag *signData,
                         const u8 *signature, u32 length);

KO_END_DECLS

#ifdef __cplusplus
namespace fat {
/* The key pair of a key spec: 2 the signature pair, every other the exchange. */
inline FatKeyInfo &KeyInfoOf(FatCntRecord &r, u32 keySpec)
{
    return keySpec == 2 ? r.sign : r.exch;
}
inline FatBlobLens &BlobsOf(FatCntRecord &r, u32 keySpec)
{
    return keySpec == 2 ? r.signB : r.exchB;
}
/* Frees the certificate blocks of a key pair in a copy of the block table:
 * its erase list (offset, length pairs) and the freed blocks; a slot or mask
 * the table does not hold gives KO_R_FAT_CERT_RANGE. */
u32 CertRelease(u8 *table72, const FatKeyInfo &ki, std::vector<u16> *erase, u32 *freedMask);
/* Takes a free certificate slot and blocks for length bytes in a copy of
 * the block table; *slotNo is 1-based. */
u32 CertAllocate(u8 *table72, u32 length, u32 *slotNo);
/* Drops from a record's copy what a torn delete erased on the card but left
 * named, so that the attributes say what a read gives. Only a positive sign
 * of erasure drops anything: a read that fails otherwise keeps the record's
 * word. */
void DropErased(BlkFatTokenCtxTag *ctx, u32 cnt, u32 keySpec, FatKeyInfo &ki);
/* The attribute record of a container record. */
void CntAttr(const FatCntRecord &rec, u32 index, BlkCntAttrTag *out);
/* The 1-based index of the record of that whole name. */
u32 CntFind(const FatCntRecord *table, u32 limit, const char *name, u32 *index);
/* Key-pair slots of the card (header byte 57). */
u32 KeyPairSlots(const BlkFatTokenCtxTag *ctx);
/* The cache bit of a key-pair index; indexes past 16 have none. */
void KeyCacheForget(BlkFatTokenCtxTag *ctx, u32 index);
/* Writes the changed span of an image region of card file 0x2F3C to the
 * card, then the image. */
u32 WriteHeaderSpan(BlkFatTokenCtxTag *ctx, u8 *image, const u8 *now, u32 size, u32 cardOffset);
/* The card file selection changed behind the image's back (key files). */
void SelectForget(BlkFatTokenCtxTag *ctx);
/* Length of a container name: up to the first NUL or the field's end. */
u32 NameLength(const char *field, u32 max);
} // namespace fat
#endif
