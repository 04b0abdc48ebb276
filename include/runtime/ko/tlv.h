/* Tag-length-value trees with exchangeable header codecs.
 *
 * A tree is parsed from a buffer (KoTlvTreeDeflat), edited (add, delete),
 * compared and serialised (KoTlvTreeFlat). The byte form of tags and
 * lengths comes from a codec of three callbacks; KoTlvInit without
 * callbacks gives the standard codec:
 *   - tags of one byte, or two when the low five bits of the first are all
 *     set (value = first * 256 + second); constructed = bit 0x20 of the
 *     first byte;
 *   - lengths read as one byte below 0x80 or 81..84 and 1..4 big-endian
 *     bytes (the indefinite 80 and every other form are refused);
 *   - lengths written as 83 and three bytes below 2^24, else 84 and four.
 * Parent sizes are kept up to date after every edit, so a tree can be
 * serialised at any time. Parsers refuse nesting deeper than
 * KO_TLV_MAX_DEPTH and never read past the given length.
 *
 * Results: 0 success, 0xE0600002 out of memory, 0xE0600003 malformed data,
 * 0xE0600005 output too small (two-call rule), 0xE0600007 bad argument. */
#pragma once

#include "ko/base.h"

#define KO_TLV_MAX_DEPTH 64u

/* Reads a header from `available` bytes: tag, value length and constructed
 * flag; returns the header length, 0 when no valid header fits. */
typedef u8 (*PFN_KoTlvGetTagAndLen)(const u8 *data, u32 available, u32 *tag, u32 *valueLen,
                                    u32 *constructed);
/* Writes the tag (when out is not null); returns its byte count (at most 16). */
typedef u8 (*PFN_KoTlvEncodeTag)(u32 tag, u8 *out);
/* Writes the length (when out is not null); returns its byte count. */
typedef u8 (*PFN_KoTlvEncodeLen)(u32 length, u8 *out);

/* Codec: the three callbacks, heap-allocated by KoTlvInit. */
typedef struct BlkTlvCodecTag {
    PFN_KoTlvGetTagAndLen m_pfnGetTagAndLen;
    PFN_KoTlvEncodeTag m_pfnEncodeTag;
    PFN_KoTlvEncodeLen m_pfnEncodeLen;
} BlkTlvCodecTag;

#pragma pack(push, 1)
/* One node (41 bytes, packed). */
typedef struct BlkTlvNodeTag {
    u32 m_u4Tag;
    u32 m_u4Len;    /* leaf: value length; with children: their encoded sizes */
    u8 *m_pu1Value; /* own copy; null when empty and for parsed constructed nodes */
    u8 m_u1HeadLen; /* encoded tag + length size */
    struct BlkTlvNodeTag *m_pNext;
    struct BlkTlvNodeTag *m_pChild;
    struct BlkTlvNodeTag *m_pParent; /* null for a top-level node */
} BlkTlvNodeTag;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(BlkTlvCodecTag) == 24, "BlkTlvCodecTag size");
static_assert(sizeof(BlkTlvNodeTag) == 41, "BlkTlvNodeTag size");
static_assert(offsetof(BlkTlvNodeTag, m_u4Len) == 4, "m_u4Len");
static_assert(offsetof(BlkTlvNodeTag, m_pu1Value) == 8, "m_pu1Value");
static_assert(offsetof(BlkTlvNodeTag, m_u1HeadLen) == 16, "m_u1HeadLen");
static_assert(offsetof(BlkTlvNodeTag, m_pNext) == 17, "m_pNext");
static_assert(offsetof(BlkTlvNodeTag, m_pChild) == 25, "m_pChild");
static_assert(offsetof(BlkTlvNodeTag, m_pParent) == 33, "m_pParent");
#endif

KO_BEGIN_DECLS

/* New codec from all three callbacks, or the standard codec from none. */
KO_API u32 KoTlvInit(PFN_KoTlvGetTagAndLen getTagAndLen, PFN_KoTlvEncodeTag encodeTag,
                     PFN_KoTlvEncodeLen encodeLen, BlkTlvCodecTag **out);
/* Wipes and frees a codec. */
KO_API u32 KoTlvDeinit(BlkTlvCodecTag *codec);

/* A leaf from the first header of data and a copy of its value. */
KO_API u32 KoTlvNewOneNode(const BlkTlvCodecTag *codec, const u8 *data, u32 length,
                           BlkTlvNodeTag **out);
/* A leaf of the tag with a copy of the value (null only with length 0). */
KO_API u32 KoTlvNewOneNode2(const BlkTlvCodecTag *codec, u32 tag, u32 length, const u8 *value,
                            BlkTlvNodeTag **out);
/* Parses a whole buffer into a chain; constructed nodes into children. */
KO_API u32 KoTlvTreeDeflat(const BlkTlvCodecTag *codec, const u8 *data, u32 length,
                           BlkTlvNodeTag **out);
/* Serialises the chain starting at node (two-call rule; a short buffer leaves
 * *length unchanged). Headers are written in the codec's own form, so a
 * tree parsed from another form is written consistently in this one. */
KO_API u32 KoTlvTreeFlat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out,
                         u32 *length);
/* Appends node as the last child of parent. A node that has a parent is
 * detached first, together with the siblings after it, which stay after it
 * under the new parent. A top-level node has no parent to detach it from:
 * when another top-level node links to it, the caller unlinks it first. */
KO_API u32 KoTlvTreeAddChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent,
                             BlkTlvNodeTag *node);
/* Appends newNode (detached as for KoTlvTreeAddChild) after the last node
 * of node's chain, under node's parent. */
KO_API u32 KoTlvTreeAddSibling(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node,
                               BlkTlvNodeTag *newNode);
/* Removes and frees every node of the chain *first with the tag; *first
 * follows when the first node goes. */
KO_API u32 KoTlvTreeDelNode(const BlkTlvCodecTag *codec, BlkTlvNodeTag **first, u32 tag);
/* KoTlvTreeDelNode on the node's children. */
KO_API u32 KoTlvTreeDelChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node, u32 tag);
/* Frees *node, its children and its following siblings; nulls the pointer. */
KO_API u32 KoTlvTreeFree(BlkTlvNodeTag **node);
/* 1 when both nodes have the same tag, length and values or children, else 0. */
KO_API u32 KoTlvTreeCompare(const BlkTlvNodeTag *first, const BlkTlvNodeTag *second);
/* The node itself or its first following sibling with the tag, or null. */
KO_API BlkTlvNodeTag *KoTlvFindViaTag(BlkTlvNodeTag *node, u32 tag);
KO_API BlkTlvNodeTag *KoTlvFindViaTag2(BlkTlvNodeTag *node, u32 tag);
/* The codec's bytes of a tag / a length; *length in: room, out: size. */
KO_API u32 KoTlvEncodeTag(const BlkTlvCodecTag *codec, u32 tag, u8 *out, u8 *length);
KO_API u32 KoTlvEncodeLen(const BlkTlvCodecTag *codec, u32 value, u8 *out, u8 *length);

KO_END_DECLS
