/* PKCS#10 certificate requests (RFC 2986), made in two steps so that the
 * signature can come from the token: the request info first, then the
 * request around the caller's signature; and parsed with verification.
 *
 * Results are u32 codes: 0xE0600002 out of memory, 0xE0600003 malformed
 * request, 0xE0600005 output too small (two-call rule), 0xE0600006 the
 * signature does not verify, 0xE0600007 bad argument, 0xE060000F request
 * incomplete. */
#pragma once

#include "ko/asym.h"
#include "ko/der_tree.h"

/* Builder record of a request. */
typedef struct BlkP10RequestTag {
    char *m_pszSubject;
    BlkAsymKeyTag m_blkSignKey;
    u8 m_u1Signature[512];
    u32 m_u4SignatureLen;
    BlkAsymKeyTag m_blkTempKey;
    u32 m_u4HashAlgId;
    u8 m_u1SignAlg[64];
    u32 m_u4SignAlgLen;
    u32 m_u4SignKeySet;
    u32 m_u4TempKeySet;
    u32 m_u4SignatureSet;
    u32 m_u4Type;
} BlkP10RequestTag;

KO_BEGIN_DECLS

KO_API u32 KoP10GenRequestInfo(const BlkAsymKeyTag *signKey, const BlkAsymKeyTag *tempKey,
                               const char *dn, u8 *out, u32 *ioLength);
KO_API u32 KoP10GenRequestInfoWithType(u32 type, const BlkAsymKeyTag *signKey,
                                       const BlkAsymKeyTag *tempKey, const char *dn, u8 *out,
                                       u32 *ioLength);
KO_API u32 KoP10GenRequest(const u8 *requestInfo, u32 length, const u8 *signature, u32 hashId,
                           u8 *out, u32 *ioLength);
/* Parses and verifies; a temporary key record whose m_u4AlgId stays 0 means none. */
KO_API u32 KoP10ParseRequest(const u8 *request, u32 length, BlkAsymKeyTag *subjectKey,
                             BlkAsymKeyTag *tempKey, char *dn, u32 *ioDnLength);
KO_API u32 KoGetPubKeyFromRequstInfo(const u8 *requestInfo, u32 length, BlkAsymKeyTag *key);
/* Signature OID text into 64 bytes. */
KO_API u32 KoGetSignAlgOid(u32 keyAlgId, u32 hashId, char *text);

KO_API u32 KoP10SetPublicKey(BlkP10RequestTag *record, const BlkAsymKeyTag *key);
KO_API u32 KoP10SetSubjectName(BlkP10RequestTag *record, const char *text);
KO_API u32 KoP10SetSignature(BlkP10RequestTag *record, const u8 *signature, u32 hashId);
KO_API u32 KoP10GetReqInfo(BlkP10RequestTag *record, u8 *out, u32 *ioLength);
KO_API u32 KoP10GetRequest(BlkP10RequestTag *record, u8 *out, u32 *ioLength);
KO_API void KoP10Release(BlkP10RequestTag *record);

KO_END_DECLS
