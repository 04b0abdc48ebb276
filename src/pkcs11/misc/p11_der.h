/* The module's small DER reader and writer: INTEGER, OCTET STRING and
 * SEQUENCE with definite lengths of at most three length bytes, the SM2
 * signature form and PKCS#8 private keys. Every reader is bounded by the
 * bytes it is given: an element that runs past them fails with
 * CKR_FUNCTION_FAILED. Writers allocate with malloc (the caller frees) or,
 * in length mode, only report the total length. */
#pragma once

#include "attribute/attr_list.h"

#define P11_DER_LENGTH_ONLY 1u
#define P11_DER_ENCODE 0u

#define P11_DER_INTEGER 0x02u
#define P11_DER_OCTET_STRING 0x04u
#define P11_DER_SEQUENCE 0x30u

/* The rsaEncryption AlgorithmIdentifier with NULL parameters, the
 * rsaEncryption OID element and the id-dsa OID element. */
extern const u8 kP11DerRsaAlgorithmId[15];
extern const u8 kP11DerRsaOid[11];
extern const u8 kP11DerDsaOid[9];

/* One element of that tag at elem (avail bytes readable): its content and
 * the length of the whole element. */
CK_RV derParseElement(u8 tag, const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                      u64 *totalLen);
CK_RV derParseInteger(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                      u64 *totalLen);
CK_RV derParseOctetString(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                          u64 *totalLen);
CK_RV derParseSequence(const u8 *elem, u64 avail, const u8 **content, u64 *contentLen,
                       u64 *totalLen);

/* PrivateKeyInfo: the AlgorithmIdentifier's content and the private key's
 * content (the version is not checked). */
CK_RV derParsePrivateKeyInfo(const u8 *buffer, u64 length, const u8 **algorithm, u64 *algorithmLen,
                             const u8 **privateKey, u64 *privateKeyLen);

/* The attribute records made from a private key, in the order the key holds
 * them; each a copy of the INTEGER content as it stands. */
struct P11DerKeyAttrs {
    AttrRecord *records[8];
    u32 count;
};
/* Frees the records (they may hold key components). */
void derFreeKeyAttrs(P11DerKeyAttrs *attrs);
/* rsaEncryption: CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
 * CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT. */
CK_RV derParseRsaPrivateKeyInfo(const u8 *buffer, u64 length, P11DerKeyAttrs *attrs);
/* id-dsa: CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE. */
CK_RV derParseDsaPrivateKeyInfo(const u8 *buffer, u64 length, P11DerKeyAttrs *attrs);

/* Tag, length form, content as given (no sign byte added). */
CK_RV derWrapElement(u8 tag, u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen);
CK_RV derWrapSequence(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen);
CK_RV derWrapOctetString(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen);
CK_RV derWrapInteger(u32 mode, u8 **out, u64 *outLen, const u8 *content, u64 contentLen);
/* An INTEGER of an unsigned big-endian value: 0x00 in front when the top
 * bit is set. In length mode the answer assumes that byte (an upper bound). */
CK_RV derEncodeUnsignedInteger(u32 mode, u8 **out, u64 *outLen, const u8 *value, u64 length);

/* SEQUENCE { INTEGER 0, AlgorithmIdentifier as given, OCTET STRING key }. */
CK_RV derBuildPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const u8 *algorithm, u64 algorithmLen,
                             const u8 *privateKey, u64 privateKeyLen);

/* A big-endian number as an attribute holds it. */
struct P11DerNumber {
    const u8 *value;
    u64 length;
};
/* RSAPrivateKey { 0, n, e, d, p, q, dp, dq, qinv } (numbers in that order)
 * as a PrivateKeyInfo with rsaEncryption. */
CK_RV derBuildRsaPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const P11DerNumber numbers[8]);
/* id-dsa with SEQUENCE { p, q, g } and INTEGER x. */
CK_RV derBuildDsaPrivateKeyInfo(u32 mode, u8 **out, u64 *outLen, const P11DerNumber &p,
                                const P11DerNumber &q, const P11DerNumber &g,
                                const P11DerNumber &x);

/* r || s (two halves) as SEQUENCE { INTEGER r, INTEGER s }: a null out asks
 * the length; a short one gives CKR_BUFFER_TOO_SMALL with the length. */
CK_RV sm2RawSigToDer(const u8 *raw, u64 rawLen, u8 *out, CK_ULONG *outLen);
/* SEQUENCE { INTEGER r, INTEGER s } back to r || s as the token takes it:
 * a 0x00 in front of an odd-length value is dropped, nothing is padded.
 * CKR_FUNCTION_FAILED for a wrong tag, CKR_DATA_INVALID for lengths that do
 * not fit, CKR_BUFFER_TOO_SMALL when r and s exceed the room. */
CK_RV sm2DerSigToRaw(const u8 *der, u64 derLen, u8 *raw, u64 room, u64 *rawLen);
