/* DER tree building, object identifiers, X.509 names, and the readers of
 * bit strings, algorithm identifiers, elliptic-curve signatures, key usage
 * and names on parsed trees.
 *
 * Structures are built as BlkBerNodeTag trees (ko/ber.h) from the leaves up
 * with the KoDerTreeNew* constructors and serialised with KoBerTreeFlat.
 * Every constructor hands its new node out through `out`; the caller owns
 * it until it is attached to a parent (KoBerTreeAddChild, KoDerTreeNewParent,
 * KoDerTreeNewParent2, KoDerTreeNewSequenceOid), which then owns it. A root
 * is freed with KoDerTreeFree.
 *
 * Object identifiers travel as dotted decimal text ("1.2.840.113549.1.1.11").
 * Distinguished-name text is type=value items joined by "," with no spaces
 * and no escaping, in the order of the X.509 Name; values are written as
 * UTF8String and every string type is read back as UTF-8.
 *
 * Key algorithm ids: 1 RSA, 2 SM2, 3 an elliptic-curve public key whose
 * curve the parameters name, 0x101..0x105 and 0x111..0x113 the curves of
 * KoEccAlgId2StrOid. Hash ids 0x80000001 MD5, ...02 SHA-1, ...03 SHA-256,
 * ...04 SHA-384, ...05 SHA-512, ...06 SM3.
 *
 * Results are u32 codes: 0 success, 0xE0600002 out of memory, 0xE0600003
 * malformed data, 0xE0600005 output too small (two-call rule: a null output
 * asks for the size, a short one gets the needed size back), 0xE0600007 bad
 * argument or unsupported value. */
#pragma once

#include "ko/ber.h"

/* Key algorithm id of an id-ecPublicKey whose curve is in the parameters. */
#define KO_DER_ALG_EC_PUBKEY 3u

/* Room for any dotted OID text this library writes (with its NUL). */
#define KO_DER_OID_TEXT_SIZE 128u
/* Room for any OID TLV KoDerOidStr2Hex writes: 06, length, < 128 content bytes. */
#define KO_DER_OID_TLV_MAX 129u
/* Room KoEccAlgId2StrOid needs. */
#define KO_DER_CURVE_OID_SIZE 20u

KO_BEGIN_DECLS

/* ---- Node constructors ---- */

/* Empty node of the tag; *out is set to null first. */
KO_API u32 DerTreeNew(u32 tag, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewSet(BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewSequence(BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewNull(BlkBerNodeTag **out);
/* Node of the tag with a copy of the bytes (null data: empty node; a
 * constructed tag takes no content, e.g. A0 00 for empty attributes). */
KO_API u32 KoDerTreeNew(u32 tag, const u8 *data, u32 length, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewOctString(const u8 *data, u32 length, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewUtf8(const char *text, u32 length, BlkBerNodeTag **out);
/* NUL-terminated texts. */
KO_API u32 KoDerTreeNewPrintableString(const char *text, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewUtc(const char *text, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewGeneralizedTime(const char *text, BlkBerNodeTag **out);
/* BIT STRING with a 00 unused-bits octet in front of the bytes. */
KO_API u32 KoDerTreeNewBitString(const u8 *data, u32 length, BlkBerNodeTag **out);
/* INTEGER of an unsigned big-endian number (minimal, never negative). */
KO_API u32 KoDerTreeNewBigInt(const u8 *data, u32 length, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewInteger(u32 value, BlkBerNodeTag **out);
KO_API u32 KoDerTreeNewOid(const char *oid, BlkBerNodeTag **out);
/* SEQUENCE { OID, parameter } (AlgorithmIdentifier, Extension); a null
 * parameter becomes NULL. On success the parameter node is attached (owned
 * by the SEQUENCE); on failure *out is null and the parameter stays the
 * caller's. */
KO_API u32 KoDerTreeNewSequenceOid(const char *oid, BlkBerNodeTag *parameter, BlkBerNodeTag **out);
/* AlgorithmIdentifier of a key (hash 0) or an RSA signature; *out null first. */
KO_API u32 KoDerTreeNewSignOid(u32 keyAlgId, u32 hashId, BlkBerNodeTag **out);
/* One RDN: SET { SEQUENCE { type OID, UTF8String value } }. The type is a
 * name of the attribute table (printed, alternative or long, exact case),
 * "E" in any case for the e-mail address, or "OID." + dotted text. */
KO_API u32 KoDerTreeNewSubject(const char *typeName, u32 valueLen, const u8 *value,
                               BlkBerNodeTag **out);
/* An X.509 Name from distinguished-name text; unknown types are skipped. */
KO_API u32 KoDerTreeNewSubjectSequence(const char *dn, u32 dnLen, BlkBerNodeTag **out);
/* Wraps *node in a new constructed node of the tag; *node becomes the parent. */
KO_API u32 KoDerTreeNewParent(u32 tag, BlkBerNodeTag **node);
/* New constructed node with children *first, *second; *first becomes the
 * parent and *second null. */
KO_API u32 KoDerTreeNewParent2(u32 tag, BlkBerNodeTag **second, BlkBerNodeTag **first);
/* Frees the tree *node (null allowed) and nulls the pointer. */
KO_API void KoDerTreeFree(BlkBerNodeTag **node);

/* ---- Object identifiers ---- */

/* Complete OID TLV of dotted text. *outLen in: room (a null out asks for
 * the size), out: the size; at most KO_DER_OID_TLV_MAX bytes. 0xE0600003
 * for fewer than two arcs, a malformed arc or 128 content bytes or more. */
KO_API u32 KoDerOidStr2Hex(const char *oid, u8 *out, u32 *outLen);
/* Dotted text of OID content bytes, cut to textSize (always terminated).
 * 0xE0600003 (empty text) for content that is no OID. */
KO_API u32 KoDerOidHexValue2Str(const u8 *content, u32 length, char *text, u32 textSize);
/* Dotted text of an OBJECT IDENTIFIER node. */
KO_API u32 KoDerOid2Str(const BlkBerNodeTag *node, char *text, u32 textSize);
/* Dotted text of an OID TLV of tlvLen bytes (06, short-form length). */
KO_API u32 KoDerOidHex2Str(const u8 *tlv, u32 tlvLen, char *text, u32 textSize);
/* Each byte as "\xHH", terminated; out holds length * 4 + 1; returns length * 4. */
KO_API u32 KoHex2Code(const u8 *data, u32 length, char *out);
/* Curve OID of a curve id (not SM2) into KO_DER_CURVE_OID_SIZE bytes. */
KO_API u32 KoEccAlgId2StrOid(u32 curveId, char *text);
/* Key algorithm and hash id of an algorithm OID node. */
KO_API u32 KoDerOid2KoAlgId(const BlkBerNodeTag *node, u32 *keyAlgId, u32 *hashId);
/* Hash, cipher and mode (1 CBC, 0 ECB) ids of a password-based scheme or
 * cipher OID node. */
KO_API u32 KoDerOid2PBEKoAlgId(const BlkBerNodeTag *node, u32 *hashId, u32 *cipherId, u32 *mode);
/* Flat AlgorithmIdentifier: SEQUENCE { OID, parameters or NULL }. Two-call. */
KO_API u32 KoDerEncodeAlg(const char *oid, const u8 *parameters, u32 parametersLen, u8 *out,
                          u32 *outLen);
/* Writes the listing of the library's algorithm OIDs to a text file. */
KO_API u32 KoBuildAlgOidList(const char *path);

/* ---- Bit strings ---- */

/* Content without its unused-bits octet (at most 7), unused bits cleared. */
KO_API u32 DerBitStringRemovePadding(const u8 *content, u32 length, u8 *out, u32 *outLen);
KO_API u32 KoDerGetBitString(const BlkBerNodeTag *node, u8 *out, u32 *outLen);
KO_API u32 KoDerGetBitString2(const u8 *der, u32 derLen, u8 *out, u32 *outLen);

/* ---- Elliptic-curve signatures: r||s <-> SEQUENCE { INTEGER r, INTEGER s } ---- */

/* r||s at the natural length (the longer number's length per half). */
KO_API u32 KoDerDecodeEccSignature(const u8 *der, u32 length, u8 *out, u32 *outLen);
/* r||s padded to two halves of halfLen bytes. */
KO_API u32 KoDerDecodeEccSignatureEx(const u8 *der, u32 length, u32 halfLen, u8 *out, u32 *outLen);
KO_API u32 KoDerDecodeSm2Signature(const u8 *der, u32 length, u8 *out, u32 *outLen);
/* Re-pads an r||s of any even length to two right-aligned halves of halfLen. */
KO_API u32 innerPaddingEccSignature(u32 halfLen, const u8 *rs, u32 length, u8 *out, u32 *outLen);
KO_API u32 KoDerEncodeEccSignature(const u8 *rs, u32 length, u8 *out, u32 *outLen);
KO_API u32 KoDerEncodeSm2Signature(const u8 *rs, u32 length, u8 *out, u32 *outLen);

/* ---- Algorithm identifiers ---- */

/* Ids of an AlgorithmIdentifier; an id-ecPublicKey becomes its curve id
 * (0 when the parameters name none). */
KO_API u32 KoDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *node, u32 *keyAlgId, u32 *hashId);
/* Key algorithm only; an id-ecPublicKey must name its curve. */
KO_API u32 KoDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *node, u32 *keyAlgId);
KO_API u32 KoDerGetAsymAlgIdFromSequence(const u8 *der, u32 length, u32 *keyAlgId);

/* ---- Extensions ---- */

/* KeyUsage bits (bit n = X.509 KeyUsage bit n) of a certificate's [3]
 * extensions, read from the BIT STRING's first two bytes (further bytes are
 * read past, as OpenSSL does); *usage is left untouched when there is none. */
KO_API u32 KoDerTreeGetKeyUsage(const BlkBerNodeTag *extensions, u32 *usage);

/* ---- Names ---- */

/* "type=value" of one AttributeTypeAndValue; a value that is no character
 * string is "#" and the hexadecimal of its DER (RFC 4514); *size counts the
 * NUL. Two-call. */
KO_API u32 MakeX509Name(const BlkBerNodeTag *type, const BlkBerNodeTag *value, char *out,
                        u32 *size);
/* Distinguished-name text of a Name (an empty Name gives the empty text);
 * *length counts the NUL. Two-call. */
KO_API u32 KoDerTreeGetDnFromSubject(const BlkBerNodeTag *name, char *out, u32 *length);

KO_END_DECLS
