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

/* ---- Pieces of a request ---- */

/* SubjectPublicKeyInfo node of a key: its AlgorithmIdentifier for hashId
 * (KoDerTreeNewSignOid) and its BIT STRING (an RSA key's RSAPublicKey DER, a
 * curve key's 04 || X || Y). The caller frees *out. */
KO_API u32 MakePubKeyInfo(const BlkAsymKeyTag *key, u32 hashId, BlkBerNodeTag **out);
/* The attributes [0] with the challenge password and the temporary key
 * (RSA or SM2; another key algorithm gives 0xE0600003). The caller frees *out. */
KO_API u32 P10MakeAttributeTempKey(const BlkAsymKeyTag *tempKey, BlkBerNodeTag **out);
/* P10MakeAttributeTempKey for type 0 or 1; another type gives 0xE0FFFFFF.
 * keySize is not used: the key record holds its size. */
KO_API u32 P10MakeAttribute(u32 type, const BlkAsymKeyTag *tempKey, u32 keySize,
                            BlkBerNodeTag **out);
/* The request info, signature algorithm and signature nodes of a parsed
 * request: a SEQUENCE of SEQUENCE, SEQUENCE and BIT STRING, else 0xE0600003.
 * The nodes belong to the request's tree. */
KO_API u32 KoP10Valid(const BlkBerNodeTag *request, const BlkBerNodeTag **info,
                      const BlkBerNodeTag **algorithm, const BlkBerNodeTag **signature);
/* 0 when the request is a SEQUENCE whose first child has a sibling, else 0xE0600003. */
KO_API u32 KoP10GetSignPubKey(const BlkBerNodeTag *request);
/* Writes SEQUENCE { OID, NULL } of a dotted OID and returns its size (the
 * OID TLV's size + 4, at most 129 bytes); a null out only measures. 0 for an
 * OID that does not convert or whose SEQUENCE would need a long length form. */
KO_API u32 KoDerOidSequence(const char *oid, u8 *out);
/* Offset of the request info within the DER request (the request's header
 * size, as minimal DER) and its total size; 0xE0600003 unless the request
 * is a SEQUENCE with a child. */
KO_API u32 KoP10GetSignMsg(const BlkBerNodeTag *request, u32 *offset, u32 *length);

KO_END_DECLS
