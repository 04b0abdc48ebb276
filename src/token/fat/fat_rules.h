/* Rules several FAT operations share: application indexes, object ids, file
 * handles, and the maps from algorithm ids to the card's codes. */
#pragma once
#include "ko/fat_token.h"

/* A customer as the card shows it: code and four kind bytes. */
typedef struct BlkFatCustomerTag {
    u32 u4Code;
    u8 u1Kind[4];
} BlkFatCustomerTag;

#ifdef __cplusplus
static_assert(sizeof(BlkFatCustomerTag) == 8, "customer record");
#endif

KO_BEGIN_DECLS

/* Application index: only 0 and 255. */
u32 fatCheckAppIndex(u32 u4AppId);
/* Signature hash code for a key algorithm byte (0 RSA, 1 SM2). */
u32 fatSignHashCode(u8 keyAlg, u32 u4HashAlgId, u8 *code);
/* Signature code of a remote authorisation record (mode 0 only) for the
 * hash id of its BlkRemoteAuthTag, in the key column of the platform's model
 * switch. */
u32 fatPlatSignHashCode(const void *remote, u8 *code);
/* Card hash code for on-card hashing of hash number n (3 to 6, up to 15;
 * 1 MD5 and 2 SHA-1 are hashed on the host and have none). */
u32 fatHashCode(u32 n, u8 *code);
/* Card cipher code, block and key size of a symmetric algorithm id. */
u32 fatSymmAlgInfo(u32 u4SymmAlgId, u8 *code, u32 *block, u32 *key);
/* File handle: id in bits 0-15, bit 31 area 2, bits 16-30 zero. */
u32 fatParseFileHandle(u32 custCode, u16 cosVersion, u32 handle, u16 *fileId, u32 *area);
/* Object id of kind wanted (0xFFFFFFFF: any) with the container limit. */
u32 fatObjectCheckId(u32 kindWanted, u32 id, u32 containerLimit, u16 *fileId, u32 *area, u32 *kind);
/* Key objects: kind (2, 3, 1), 1-based container index and key spec; 0 for none. */
u32 fatObjectParseKeyId(u32 id, u32 *kind, u32 *container, u32 *keySpec);

/* Customer from the card serial number (unchanged when no prefix matches
 * or the serial cannot be read) and from the card's product id (0: none). */
void fatCustomerFromSerial(const u8 *sn, u32 length, BlkFatCustomerTag *out);
void fatGetCustomerBySn(u32 slot, BlkFatCustomerTag *out);
u32 fatCustomerFromPid(u16 pid);
u32 fatGetCustomerByPid(u32 slot, u32 *code);

KO_END_DECLS
