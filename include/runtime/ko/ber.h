/* BER/DER trees, identifier and length octets, character strings, and flat
 * readers and writers of single DER elements.
 *
 * A DER buffer is parsed once into a tree of BlkBerNodeTag (KoBerTreeDeflat),
 * read by walking m_pChild / m_pNext, serialised with KoBerTreeFlat and freed
 * as a whole with KoBerTreeFree (or KoDerTreeFree, ko/der_tree.h). Trees are
 * built from the leaves up: attaching a child adds its size to the parent
 * only at that moment, so a node must be complete before it is attached and
 * is never changed afterwards.
 *
 * Only definite lengths are read. Every reader checks each length against
 * the bytes that remain; indefinite lengths, lengths of more than four
 * significant octets, truncated input and nesting deeper than
 * KO_BER_MAX_DEPTH are malformed data (0xE0600003). Input in non-minimal
 * length form is accepted and written back in minimal DER.
 *
 * Results are u32 codes: 0 success, 0xE0600002 out of memory, 0xE0600003
 * malformed data, 0xE0600005 output too small (two-call rule: a null output
 * asks for the size), 0xE0600007 bad argument. */
#pragma once

#include "ko/base.h"

/* Deepest nesting of constructed elements a parser follows. */
#define KO_BER_MAX_DEPTH 64u

/* Identifier octets used across the library. */
#define KO_BER_INTEGER 0x02u
#define KO_BER_BIT_STRING 0x03u
#define KO_BER_OCTET_STRING 0x04u
#define KO_BER_NULL 0x05u
#define KO_BER_OID 0x06u
#define KO_BER_UTF8_STRING 0x0Cu
#define KO_BER_PRINTABLE_STRING 0x13u
#define KO_BER_IA5_STRING 0x16u
#define KO_BER_UTC_TIME 0x17u
#define KO_BER_GENERALIZED_TIME 0x18u
#define KO_BER_UNIVERSAL_STRING 0x1Cu
#define KO_BER_BMP_STRING 0x1Eu
#define KO_BER_BOOLEAN 0x01u
#define KO_BER_SEQUENCE 0x30u
#define KO_BER_SET 0x31u
#define KO_BER_CONTEXT_0 0xA0u
#define KO_BER_CONTEXT_3 0xA3u

/* Output forms of KoBerCopySTRING. */
#define KO_BER_FORM_UTF8 0u  /* UTF-8 bytes (any value but 2 and 4) */
#define KO_BER_FORM_UTF16 2u /* two-byte little-endian units */
#define KO_BER_FORM_UCS4 4u  /* four-byte little-endian units */

/* One node of an ASN.1 tree. */
typedef struct BlkBerNodeTag {
    u16 m_u2Tag;                   /* identifier octets: one byte, or two (first byte high) */
    u32 m_u4Len;                   /* content length */
    u8 *m_pu1Data;                 /* own copy of the content (primitive, non-empty only) */
    u8 m_u1HeadLen;                /* identifier + length octets in minimal DER */
    u32 m_u4Constructed;           /* 1 for a constructed tag (0x20, or 0x2000 of a two-byte tag) */
    struct BlkBerNodeTag *m_pNext; /* next sibling */
    struct BlkBerNodeTag *m_pChild;  /* first child */
    struct BlkBerNodeTag *m_pParent; /* parent */
} BlkBerNodeTag;

/* One parsed element header with its content: the first five fields of
 * BlkBerNodeTag; m_u1HeadLen counts the octets as they stand in the input. */
typedef struct BlkBerTag {
    u16 m_u2Tag;
    u32 m_u4Len;
    u8 *m_pu1Data;
    u8 m_u1HeadLen;
    u32 m_u4Constructed;
} BlkBerTag;

#ifdef __cplusplus
static_assert(sizeof(BlkBerNodeTag) == 48, "BlkBerNodeTag size");
static_assert(offsetof(BlkBerNodeTag, m_u4Len) == 4, "m_u4Len");
static_assert(offsetof(BlkBerNodeTag, m_pu1Data) == 8, "m_pu1Data");
static_assert(offsetof(BlkBerNodeTag, m_u1HeadLen) == 16, "m_u1HeadLen");
static_assert(offsetof(BlkBerNodeTag, m_u4Constructed) == 20, "m_u4Constructed");
static_assert(offsetof(BlkBerNodeTag, m_pNext) == 24, "m_pNext");
static_assert(offsetof(BlkBerNodeTag, m_pChild) == 32, "m_pChild");
static_assert(offsetof(BlkBerNodeTag, m_pParent) == 40, "m_pParent");
static_assert(sizeof(BlkBerTag) == 24, "BlkBerTag size");
static_assert(offsetof(BlkBerTag, m_u4Constructed) == 20, "BlkBerTag m_u4Constructed");
#endif

KO_BEGIN_DECLS

/* ---- Identifier and length octets ---- */

/* Reads the header at the start of data into *out (m_pu1Data untouched).
 * The whole element must lie within length. */
KO_API u32 KoBerParse(const u8 *data, u32 length, BlkBerTag *out);
/* Writes the identifier octets when out is not null; returns their count (1 or 2). */
KO_API u32 KoBerEncodeTag(u32 tag, u8 *out);
/* Writes the minimal length octets when out is not null; returns their count (1 to 5). */
KO_API u32 KoBerEncodeLen(u32 length, u8 *out);
/* Sets m_u1HeadLen from m_u2Tag and m_u4Len. */
KO_API void KoBerCalcTagLenSize(BlkBerNodeTag *node);
/* Identifier plus length octets for the node's tag and length. */
KO_API u32 KoBerTreeGetHeadLen(const BlkBerNodeTag *node);

/* ---- Elements and trees ---- */

/* A new record for the element at the start of data with a private copy of
 * its content; null data gives an empty record. Free with KoBerFree. */
KO_API u32 KoBerNew(const u8 *data, u32 length, BlkBerTag **out);
KO_API void KoBerFree(BlkBerTag *record);
/* A new node of the tag with a copy of the length bytes (no copy for null data). */
KO_API u32 KoBerTreeNew(u32 tag, u32 length, const u8 *data, BlkBerNodeTag **out);
/* Parses exactly one element filling exactly length bytes into a tree. */
KO_API u32 KoBerTreeDeflat(const u8 *data, u32 length, BlkBerNodeTag **out);
/* Serialises a tree (two-call rule; a short buffer leaves *length unchanged). */
KO_API u32 KoBerTreeFlat(const BlkBerNodeTag *node, u8 *out, u32 *length);
/* Frees the node, its content and all its children (not its siblings). */
KO_API void KoBerTreeFree(BlkBerNodeTag *node);
/* Appends child to a constructed parent and adds its size to the parent. */
KO_API u32 KoBerTreeAddChild(BlkBerNodeTag *parent, BlkBerNodeTag *child);
/* A new constructed node of the tag with the children first, second. */
KO_API u32 KoBerTreeMerge(u32 tag, BlkBerNodeTag *first, BlkBerNodeTag *second,
                          BlkBerNodeTag **out);
/* Child pointers into the caller's array; *count in: room, out: number of
 * children (0xE0600005 when the room was smaller). A null array only counts. */
KO_API u32 KoBerTreeGetChildren(const BlkBerNodeTag *node, BlkBerNodeTag **array, u32 *count);
/* An allocated array of all child pointers, freed with KoMemFree. */
KO_API u32 KoBerTreeGetChildrenEx(const BlkBerNodeTag *node, BlkBerNodeTag ***array, u32 *count);
/* 1 when both trees have the same tags, lengths and contents, else 0. */
KO_API u32 KoBerTreeCompare(const BlkBerNodeTag *first, const BlkBerNodeTag *second);
/* Value of a non-negative INTEGER of at most four content bytes. More
 * content bytes give 0xFFFFFFFF as result and value; a negative number or
 * another tag gives 0xE0600003. */
KO_API u32 KoBerGetInteger(const BlkBerNodeTag *node, u32 *value);

/* ---- Character strings ---- */

/* Content of a string node (UTF8String, the one-byte types and the time
 * types, BMPString, UniversalString) in the output form, terminated with a
 * zero unit; *length counts output units (bytes for UTF-8, characters for
 * forms 2 and 4) including the terminator. Forms 2 and 4 are little-endian
 * whatever the source; form 1 copies one-byte types as they stand. Two-call
 * rule; 0xE0600003 for another tag or malformed content. */
KO_API u32 KoBerCopySTRING(const BlkBerNodeTag *node, u32 form, void *out, u32 *length);

/* ---- Flat DER elements ---- */

/* Header of the element at the start of data; it must fit within length.
 * Every output may be null. */
KO_API u32 KoDerGetTagAndLen(const u8 *data, u32 length, u16 *tag, u32 *contentLen, u32 *headLen);
/* Total size of the element at data, unbounded: the caller vouches that
 * the whole element is there. The header read takes at most 130 bytes (two
 * identifier octets, then a length of up to 1 + 127 octets) and the claimed
 * content is not checked against anything: code that knows how many bytes it
 * has must use KoDerGetTagAndLen instead. *lengthOctets (optional) gets 1 or
 * 1 + n. 0 for an indefinite or over-long length or a null pointer. */
KO_API u32 KoDerGetElementLen(const u8 *data, u32 *lengthOctets);
/* Steps the cursor over one element of the given tag. */
KO_API u32 KoDerSkipTlv(const u8 **cursor, u32 *remaining, u32 tag);
/* Reads an INTEGER at the cursor into out without leading zero bytes
 * (*length in: room, out: bytes written; 0 for the value zero). */
KO_API u32 KoDerDecodeBigInt(const u8 **cursor, u32 *remaining, u8 *out, u32 *length);
/* Writes one DER element (INTEGER made minimal and non-negative, BIT STRING
 * with an unused-bits octet, OID from dotted text, else the content as it
 * is) and returns its size, 0 on failure. Contents must stay below 65536
 * bytes; out must hold the element (content + 5 bytes is always enough). */
KO_API u32 KoDerEncode(u32 tag, const u8 *data, u32 length, u8 *out);

KO_END_DECLS
