/* X.509 certificates: parsing into BlkCertInfoTag, names, serial numbers,
 * key usage and validity as text, and the test certificate authority that
 * issues v3 certificates for test use.
 *
 * Results are u32 codes: 0 success, 0xE0600003 malformed certificate,
 * 0xE0600005 output too small (two-call rule: a null output asks for the
 * size), 0xE0600006 signature does not verify, 0xE0600007 bad argument,
 * 0xE060000F no certificate authority set. */
#pragma once

#include "ko/asym.h"
#include "ko/der_tree.h"

/* Time text: YYYYMMDDhhmmss in local time, with its NUL. */
#define KO_CERT_TIME_TEXT_SIZE 15u
/* Room KoAlgId2StrOid needs. */
#define KO_CERT_OID_TEXT_SIZE 64u
/* The authority has no certificate authority set, or the request is incomplete. */
#define KO_R_NOT_READY 0xE060000Fu

/* Parts of one certificate. The caller clears the record and sets
 * m_u4Level; the pointers point into the caller's certificate buffer (each
 * at its whole element) and live as long as it. */
typedef struct BlkCertInfoTag {
    u32 m_u4Level; /* 0 names, serial, validity, key; 1 + extensions; 2 + signature */
    const u8 *m_pu1Issuer;
    u32 m_u4IssuerLen;
    const u8 *m_pu1Subject;
    u32 m_u4SubjectLen;
    const u8 *m_pu1SerialNumber;
    u32 m_u4SerialNumberLen;
    const u8 *m_pu1Validity;
    u32 m_u4ValidityLen;
    BlkAsymKeyTag m_blkPubKey;
    const u8 *m_pu1Extensions; /* the [3] element, null when absent */
    u32 m_u4ExtensionsLen;
    u32 m_u4SignAlgId;     /* key algorithm of the signature */
    u32 m_u4SignHashAlgId; /* hash id of the signature */
    u8 m_u1Signature[512]; /* RSA block, or r||s padded to the curve length */
    u32 m_u4SignatureLen;
} BlkCertInfoTag;

/* The process-wide test certificate authority. */
typedef struct BlkCaInfoTag {
    BlkAsymKeyTag m_blkKey; /* m_u4AlgId 0: no authority set */
    char m_szIssuer[256];   /* issuer distinguished-name text */
    u32 m_u4IssuerLen;      /* length given to KoCaSetParam; 0: no authority set */
} BlkCaInfoTag;

#ifdef __cplusplus
static_assert(offsetof(BlkCertInfoTag, m_blkPubKey) == 68, "m_blkPubKey");
static_assert(offsetof(BlkCertInfoTag, m_pu1Extensions) == 2896, "m_pu1Extensions");
static_assert(offsetof(BlkCertInfoTag, m_u1Signature) == 2916, "m_u1Signature");
static_assert(sizeof(BlkCertInfoTag) == 3432, "BlkCertInfoTag size");
static_assert(sizeof(BlkCaInfoTag) == 3088, "BlkCaInfoTag size");
#endif

KO_BEGIN_DECLS

KO_API extern BlkCaInfoTag g_blkCaInfo;

/* ---- Parsing ---- */

/* Parses the DER certificate filling exactly length bytes into info up to
 * its level; with an issuer key also verifies the signature (u4WithZa 1:
 * SM2 with SM3 hashes the user-id digest first). */
KO_API u32 KoCertParse(const u8 *der, u32 length, const BlkAsymKeyTag *issuerKey, u32 u4WithZa,
                       BlkCertInfoTag *info);
/* Distinguished-name text of a Name element; *length counts the NUL. */
KO_API u32 KoCertParseDn(const u8 *der, u32 length, char *out, u32 *ioLength);
/* Content bytes of a serialNumber INTEGER element as encoded. */
KO_API u32 KoCertParseSn(const u8 *der, u32 length, u8 *out, u32 *ioLength);
/* KeyUsage bits of an extensions element; *usage untouched when absent. */
KO_API u32 KoCertParseKeyUsage(const u8 *der, u32 length, u32 *usage);
/* The two times of a Validity element as local-time text; each only when
 * its length pointer is given. */
KO_API u32 KoCertParseValidity(const u8 *der, u32 length, char *notBefore, u32 *notBeforeLen,
                               char *notAfter, u32 *notAfterLen);
/* One UTCTime or GeneralizedTime node as local-time text; *ioSize counts the NUL. */
KO_API u32 X509ParseTime(const BlkBerNodeTag *node, char *out, u32 *ioSize);
/* DER Name of a distinguished-name text. */
KO_API u32 KoCertEncodeDn(const char *dn, u8 *out, u32 *ioLength);
/* One value of the certificate at der (size from its own header): id 0
 * notBefore text, 1 notAfter text, 2 the signature's key algorithm (4 bytes).
 * No length comes with der: the header (a SEQUENCE with at most four length
 * octets, so at most six bytes) is read first, and the caller vouches for
 * the whole size it claims. */
KO_API u32 KoCertGetParam(const u8 *der, u32 id, void *out, u32 *ioLength);
/* Dotted OID of a key algorithm and hash into KO_CERT_OID_TEXT_SIZE bytes. */
KO_API u32 KoAlgId2StrOid(u32 keyAlgId, u32 hashId, char *text);

/* ---- Test certificate authority ---- */

KO_API u32 KoCaSetParam(const BlkAsymKeyTag *caKey, const char *issuerDn, u32 length);
/* Issues a certificate for the subject key and name with the authority of
 * g_blkCaInfo. keyUsageType 2 signing, 1 encryption, other all four bits.
 * *outLen in: room, out: size (two-call rule). */
KO_API u32 KoCertConstruct(const BlkAsymKeyTag *subjectKey, const char *subjectDn, u32 dnLength,
                           u32 keyUsageType, u8 *out, u32 *outLen);
KO_API u32 KoCertConstructEx(const BlkAsymKeyTag *caKey, const u8 *caCert, u32 caCertLen,
                             const BlkAsymKeyTag *subjectKey, const u8 *subjectName,
                             u32 subjectNameLen, u32 keyUsageType, u8 *out, u32 *outLen);
KO_API u32 CertConstruct(const BlkAsymKeyTag *caKey, const u8 *issuerName, u32 issuerNameLen,
                         const BlkAsymKeyTag *subjectKey, const u8 *subjectName, u32 subjectNameLen,
                         u32 keyUsageType, u8 *out, u32 *outLen);

KO_END_DECLS
