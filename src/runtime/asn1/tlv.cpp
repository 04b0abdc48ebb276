// Tag-length-value trees over exchangeable header codecs.
#include <stdlib.h>
#include <string.h>

#include "ko/runtime.h"
#include "ko/tlv.h"

namespace {

// Scratch sizes for one encoded tag and one encoded length, and the most
// bytes a node's header may take when written.
constexpr u32 kTagScratch = 16;
// Codec functions report their size as a u8, at most 255, so any reported length encoding fits.
// The tag scratch is smaller and needs a check before use.
constexpr u32 kLenScratch = 256;
// These limits lie below the scratch sizes, so a header that passes MeasureNode also fits the
// buffers in _KoTlvTreeFlat.
constexpr u32 kMaxTagBytes = 4;
constexpr u32 kMaxLenBytes = 8;

// ---- Standard codec ----

u8 _StdTlvGetTagAndLen(const u8 *data, u32 available, u32 *tag, u32 *valueLen, u32 *constructed)
{
    // The shortest element is one tag byte and one length byte. A return of 0 means failure, and
    // the outputs are then left unset.
    if (!data || available < 2)
        return 0;
    u32 pos = 0;
    const u8 first = data[pos++];
    u32 t = first;
    // Low bits all set announce a second tag byte, and both are kept in the number: 9F 02 gives
    // 0x9F02. At least one more byte must follow for the length.
    if ((first & 0x1Fu) == 0x1Fu) {
        t = (u32)first << 8 | data[pos++];
        if (pos >= available)
            return 0;
    }
    const u8 lb = data[pos++];
    u32 len = 0;
    if (lb < 0x80u) {
        len = lb;
    } else if (lb >= 0x81u && lb <= 0x84u) {
        // 0x81 to 0x84 give the count of length bytes, highest first: 82 01 00 means 256. Four
        // bytes are the most a u32 can take.
        const u32 n = lb & 0x0Fu;
        if (n > available - pos)
            return 0;
        for (u32 i = 0; i < n; ++i)
            len = len << 8 | data[pos + i];
        pos += n;
    } else {
        return 0; // the indefinite form and anything longer are refused
    }
    // The value must lie wholly inside the input. Comparing with what is left avoids a sum that
    // could wrap.
    if (len > available - pos)
        return 0;
    *tag = t;
    *valueLen = len;
    *constructed = (first & 0x20u) ? 1u : 0u;
    return (u8)pos;
}

u8 _StdTlvEncodeTag(u32 tag, u8 *out)
{
    u8 n = tag < 0x100u ? 1 : tag < 0x10000u ? 2 : 4;
    if (out)
        for (u8 i = 0; i < n; ++i)
            out[i] = (u8)(tag >> (8 * (n - 1 - i)));
    return n;
}

u8 _StdTlvEncodeLength(u32 length, u8 *out)
{
    // The long form is used even for small lengths: 5 becomes 83 00 00 05, and from 0x1000000 on
    // four length bytes are written. _StdTlvGetTagAndLen reads both forms back.
    const u8 n = length < 0x1000000u ? 3 : 4;
    if (out) {
        out[0] = (u8)(0x80u | n);
        for (u8 i = 0; i < n; ++i)
            out[1 + i] = (u8)(length >> (8 * (n - 1 - i)));
    }
    return (u8)(n + 1);
}

bool Complete(const BlkTlvCodecTag *c)
{
    return c && c->m_pfnGetTagAndLen && c->m_pfnEncodeTag && c->m_pfnEncodeLen;
}

// *length is the room on entry and the needed size on return, also when out is null or too small.
u32 _KoTlvEncodeTag(const BlkTlvCodecTag *codec, u32 tag, u8 *out, u8 *length)
{
    const u8 n = codec->m_pfnEncodeTag(tag, nullptr);
    if (!out) {
        *length = n;
        return KO_R_OK;
    }
    if (*length < n) {
        *length = n;
        return KO_R_BUFFER_TOO_SMALL;
    }
    u8 scratch[kTagScratch];
    // The codec is asked for the size first and then writes to scratch, so this test must come
    // before the second call.
    if (n > sizeof scratch)
        return KO_R_BAD_DATA;
    codec->m_pfnEncodeTag(tag, scratch);
    memcpy(out, scratch, n);
    *length = n;
    return KO_R_OK;
}

// Works like _KoTlvEncodeTag, but needs no scratch test because a u8 size cannot exceed
// kLenScratch.
u32 _KoTlvEncodeLen(const BlkTlvCodecTag *codec, u32 value, u8 *out, u8 *length)
{
    const u8 n = codec->m_pfnEncodeLen(value, nullptr);
    if (!out) {
        *length = n;
        return KO_R_OK;
    }
    if (*length < n) {
        *length = n;
        return KO_R_BUFFER_TOO_SMALL;
    }
    u8 scratch[kLenScratch];
    codec->m_pfnEncodeLen(value, scratch);
    memcpy(out, scratch, n);
    *length = n;
    return KO_R_OK;
}

void _KoTlvTreeCalcTagLenSize(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node)
{
    // Counts the header as the codec would write it now, which may differ from the one read: tag
    // 0x80 with length 5 takes 1 + 4 = 5 bytes in the standard codec, though the input may have
    // used 2.
    const u32 n = (u32)codec->m_pfnEncodeTag(node->m_u4Tag, nullptr) +
                  codec->m_pfnEncodeLen(node->m_u4Len, nullptr);
    node->m_u1HeadLen = (u8)(n > 0xFFu ? 0xFFu : n);
}

// One node's size from its children (or its value) and its header.
void _ResizeTlvTree(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node)
{
    // Children take precedence over a value. Their own sizes must be current, which is why changes
    // are carried from the bottom up.
    if (node->m_pChild) {
        u64 sum = 0;
        for (BlkTlvNodeTag *c = node->m_pChild; c; c = c->m_pNext)
            sum += (u64)c->m_u1HeadLen + c->m_u4Len;
        // Saturates instead of wrapping. This field is an estimate for containers; writing a tree
        // measures it afresh.
        node->m_u4Len = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)sum;
    } else if (!node->m_pu1Value) {
        // A container that has lost its last child ends up here as an empty leaf.
        node->m_u4Len = 0;
    }
    _KoTlvTreeCalcTagLenSize(codec, node);
}

void ResizeUpwards(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node)
{
    // Starts at the changed node and ends at the root, since each parent's sum uses the length
    // just stored in its child.
    for (; node; node = node->m_pParent)
        _ResizeTlvTree(codec, node);
}

// FreeOne and FreeChain call each other: siblings are handled by the loop, children by recursion,
// so the stack grows with depth and not with width.
void FreeOne(BlkTlvNodeTag *node);

void FreeChain(BlkTlvNodeTag *node)
{
    while (node) {
        // The link must be read before FreeOne wipes and releases the node.
        BlkTlvNodeTag *next = node->m_pNext;
        FreeOne(node);
        node = next;
    }
}

// Frees a node with its value and children (not its siblings).
void FreeOne(BlkTlvNodeTag *node)
{
    FreeChain(node->m_pChild);
    if (node->m_pu1Value) {
        // Wiping relies on m_u4Len still being the allocated size, so a node that holds a value
        // must not have its length changed.
        KoMemSafeClear(node->m_pu1Value, node->m_u4Len);
        free(node->m_pu1Value);
    }
    KoMemSafeClear(node, sizeof *node);
    free(node);
}

// Copies the value, so the node does not depend on data afterwards. An empty value leaves
// m_pu1Value null, and *out is set on success alone.
u32 _KoTlvNewOneNode(const BlkTlvCodecTag *codec, const u8 *data, u32 length, BlkTlvNodeTag **out,
                     u32 *constructed)
{
    u32 tag = 0, vlen = 0, cons = 0;
    const u8 hl = codec->m_pfnGetTagAndLen(data, length, &tag, &vlen, &cons);
    // The codec may be another module's: its answer is checked, not trusted.
    if (hl == 0 || hl > length || vlen > length - hl)
        return KO_R_BAD_DATA;
    BlkTlvNodeTag *node = static_cast<BlkTlvNodeTag *>(calloc(1, sizeof(BlkTlvNodeTag)));
    if (!node)
        return KO_R_NO_MEMORY;
    node->m_u4Tag = tag;
    node->m_u4Len = vlen;
    // Keeps the header size as read, because the tree parser uses it to step to the next element.
    node->m_u1HeadLen = hl;
    if (vlen) {
        node->m_pu1Value = static_cast<u8 *>(malloc(vlen));
        if (!node->m_pu1Value) {
            free(node);
            return KO_R_NO_MEMORY;
        }
        memcpy(node->m_pu1Value, data + hl, vlen);
    }
    *out = node;
    if (constructed)
        *constructed = cons;
    return KO_R_OK;
}

u32 _KoTlvTreeDeflat(const BlkTlvCodecTag *codec, const u8 *data, u32 length, BlkTlvNodeTag *parent,
                     u32 depth, BlkTlvNodeTag **out)
{
    // Bounds the recursion for nested input; the outermost chain has depth 1.
    if (depth > KO_TLV_MAX_DEPTH)
        return KO_R_BAD_DATA;
    BlkTlvNodeTag *first = nullptr, *last = nullptr;
    u32 used = 0;
    while (true) {
        BlkTlvNodeTag *node = nullptr;
        u32 cons = 0;
        // used is below length here, as the loop ends when they are equal and a node cannot reach
        // beyond the rest. Leftover bytes that form no element therefore fail the whole parse.
        u32 rv = _KoTlvNewOneNode(codec, data + used, length - used, &node, &cons);
        if (rv != KO_R_OK) {
            FreeChain(first);
            return rv;
        }
        // The node is linked before its children are parsed, so that FreeChain(first) also
        // releases it if they fail.
        node->m_pParent = parent;
        if (last)
            last->m_pNext = node;
        else
            first = node;
        last = node;
        // A constructed element with an empty value stays a childless leaf.
        if (cons && node->m_pu1Value) {
            BlkTlvNodeTag *children = nullptr;
            rv = _KoTlvTreeDeflat(codec, node->m_pu1Value, node->m_u4Len, node, depth + 1,
                                  &children);
            if (rv != KO_R_OK) {
                FreeChain(first);
                return rv;
            }
            node->m_pChild = children;
            // The children hold their own copies, so the parent's bytes can go. A node thus has
            // either a value or children, while m_u4Len still gives the content size for the step
            // below.
            KoMemSafeClear(node->m_pu1Value, node->m_u4Len);
            free(node->m_pu1Value);
            node->m_pu1Value = nullptr;
        }
        used += node->m_u1HeadLen + node->m_u4Len;
        if (used == length)
            break;
    }
    *out = first;
    return KO_R_OK;
}

// Size of a node as written: the codec's header for the node's actual
// content, then the content (children measured the same way).
u32 MeasureNode(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u32 depth, u64 *size,
                u64 *content);

// Covers node and the siblings after it. The running total is checked after each node, so a result
// always fits in 32 bits.
u32 MeasureChain(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u32 depth, u64 *size)
{
    u64 sum = 0;
    for (; node; node = node->m_pNext) {
        u64 s = 0, c = 0;
        u32 rv = MeasureNode(codec, node, depth, &s, &c);
        if (rv != KO_R_OK)
            return rv;
        sum += s;
        if (sum > 0xFFFFFFFFu)
            return KO_R_BAD_DATA;
    }
    *size = sum;
    return KO_R_OK;
}

u32 MeasureNode(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u32 depth, u64 *size,
                u64 *content)
{
    // Trees joined by hand may be deeper than parsed ones, so this limit is wider but still bounds
    // the recursion.
    if (depth > 4 * KO_TLV_MAX_DEPTH)
        return KO_R_BAD_DATA;
    u64 c = 0;
    // Stored lengths of containers are not used; the content is added up from the leaves.
    if (node->m_pChild) {
        u32 rv = MeasureChain(codec, node->m_pChild, depth + 1, &c);
        if (rv != KO_R_OK)
            return rv;
    } else {
        // A length without bytes behind it would make the writer copy from null.
        if (node->m_u4Len && !node->m_pu1Value)
            return KO_R_BAD_DATA;
        c = node->m_u4Len;
    }
    const u32 tb = codec->m_pfnEncodeTag(node->m_u4Tag, nullptr);
    const u32 lb = codec->m_pfnEncodeLen((u32)c, nullptr);
    if (tb == 0 || tb > kMaxTagBytes || lb == 0 || lb > kMaxLenBytes)
        return KO_R_BAD_DATA;
    *content = c;
    *size = tb + lb + c;
    return KO_R_OK;
}

// Expects out to have the room that MeasureChain reported for the same chain. Each node is
// measured again here, since its length field must be written before its children.
u32 _KoTlvTreeFlat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out, u32 depth)
{
    for (; node; node = node->m_pNext) {
        u64 size = 0, content = 0;
        u32 rv = MeasureNode(codec, node, depth, &size, &content);
        if (rv != KO_R_OK)
            return rv;
        u8 tag[kTagScratch], len[kLenScratch];
        const u8 tb = codec->m_pfnEncodeTag(node->m_u4Tag, tag);
        const u8 lb = codec->m_pfnEncodeLen((u32)content, len);
        // What is written must be what was measured, or the output overruns.
        if ((u64)tb + lb + content != size)
            return KO_R_BAD_DATA;
        memcpy(out, tag, tb);
        memcpy(out + tb, len, lb);
        out += tb + lb;
        if (node->m_pChild) {
            rv = _KoTlvTreeFlat(codec, node->m_pChild, out, depth + 1);
            if (rv != KO_R_OK)
                return rv;
        } else if (content) {
            memcpy(out, node->m_pu1Value, (size_t)content);
        }
        // The recursive call has its own copy of out, so the step over the children is made here.
        out += content;
    }
    return KO_R_OK;
}

// True when target is node or one of the siblings after it.
bool InChainFrom(const BlkTlvNodeTag *node, const BlkTlvNodeTag *target)
{
    for (; node; node = node->m_pNext)
        if (node == target)
            return true;
    return false;
}

// Detaches node (and the siblings after it) from its parent. Fails when the
// parent does not list it.
u32 Detach(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node)
{
    // A node without a parent counts as already detached.
    BlkTlvNodeTag *old = node->m_pParent;
    if (!old)
        return KO_R_OK;
    // Siblings before node stay with the old parent: taking B out of A, B, C moves B and C and
    // leaves A.
    if (old->m_pChild == node) {
        old->m_pChild = nullptr;
    } else {
        BlkTlvNodeTag *prev = old->m_pChild;
        while (prev && prev->m_pNext != node)
            prev = prev->m_pNext;
        // The search ends before anything is changed, so a failure leaves the tree as it was.
        if (!prev)
            return KO_R_BAD_DATA;
        prev->m_pNext = nullptr;
    }
    for (BlkTlvNodeTag *s = node; s; s = s->m_pNext)
        s->m_pParent = nullptr;
    // Runs after the links are cut, so that the old ancestors no longer count the moved nodes.
    ResizeUpwards(codec, old);
    return KO_R_OK;
}

// True when linking `moving` (and its following siblings) below `place`
// would make a node its own ancestor.
bool WouldLoop(const BlkTlvNodeTag *place, const BlkTlvNodeTag *moving)
{
    // Climbs from place to the root. If any node on that path is in the moving chain, the link
    // would close a ring.
    for (const BlkTlvNodeTag *a = place; a; a = a->m_pParent)
        if (InChainFrom(moving, a))
            return true;
    return false;
}

} // namespace

KO_API u32 KoTlvInit(PFN_KoTlvGetTagAndLen getTagAndLen, PFN_KoTlvEncodeTag encodeTag,
                     PFN_KoTlvEncodeLen encodeLen, BlkTlvCodecTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    const int given = (getTagAndLen != nullptr) + (encodeTag != nullptr) + (encodeLen != nullptr);
    // Either all three functions are given or none, because reading and writing must agree on one
    // format.
    if (given != 0 && given != 3)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTlvCodecTag *codec = static_cast<BlkTlvCodecTag *>(calloc(1, sizeof(BlkTlvCodecTag)));
    if (!codec)
        return KO_FAIL(KO_R_NO_MEMORY);
    codec->m_pfnGetTagAndLen = given ? getTagAndLen : _StdTlvGetTagAndLen;
    codec->m_pfnEncodeTag = given ? encodeTag : _StdTlvEncodeTag;
    codec->m_pfnEncodeLen = given ? encodeLen : _StdTlvEncodeLength;
    *out = codec;
    return KO_R_OK;
}

KO_API u32 KoTlvDeinit(BlkTlvCodecTag *codec)
{
    if (!codec)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Nodes hold no pointer to the codec, so a tree may outlive it and KoTlvTreeFree works without
    // one.
    KoMemSafeClear(codec, sizeof *codec);
    free(codec);
    return KO_R_OK;
}

KO_API u32 KoTlvNewOneNode(const BlkTlvCodecTag *codec, const u8 *data, u32 length,
                           BlkTlvNodeTag **out)
{
    if (!Complete(codec) || !data || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    // The constructed flag is not asked for, so even a container becomes one leaf with its raw
    // content. Bytes after the first element are ignored.
    u32 rv = _KoTlvNewOneNode(codec, data, length, out, nullptr);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoTlvNewOneNode2(const BlkTlvCodecTag *codec, u32 tag, u32 length, const u8 *value,
                            BlkTlvNodeTag **out)
{
    if (!Complete(codec) || !out || (!value && length))
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    BlkTlvNodeTag *node = static_cast<BlkTlvNodeTag *>(calloc(1, sizeof(BlkTlvNodeTag)));
    if (!node)
        return KO_FAIL(KO_R_NO_MEMORY);
    node->m_u4Tag = tag;
    node->m_u4Len = length;
    if (length) {
        node->m_pu1Value = static_cast<u8 *>(malloc(length));
        if (!node->m_pu1Value) {
            free(node);
            return KO_FAIL(KO_R_NO_MEMORY);
        }
        memcpy(node->m_pu1Value, value, length);
    }
    // No header was read for this node, so its size is taken from the codec.
    _KoTlvTreeCalcTagLenSize(codec, node);
    *out = node;
    return KO_R_OK;
}

KO_API u32 KoTlvTreeDeflat(const BlkTlvCodecTag *codec, const u8 *data, u32 length,
                           BlkTlvNodeTag **out)
{
    if (!Complete(codec) || !data || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    // The outputs stay null on failure, as the parser frees what it had built.
    u32 rv = _KoTlvTreeDeflat(codec, data, length, nullptr, 1, out);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoTlvTreeFlat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out,
                         u32 *length)
{
    if (!Complete(codec) || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    u64 size = 0;
    if (node) {
        // Siblings after node are written too. A null node is an empty tree with size 0.
        u32 rv = MeasureChain(codec, node, 0, &size);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    if (!out || size == 0) {
        *length = (u32)size;
        return KO_R_OK;
    }
    // *length is left as it was here; the needed size comes from a call with out null.
    if (*length < size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    u32 rv = _KoTlvTreeFlat(codec, node, out, 0);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    *length = (u32)size;
    return KO_R_OK;
}

KO_API u32 KoTlvTreeAddChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent,
                             BlkTlvNodeTag *node)
{
    if (!Complete(codec) || !parent || !node)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Tested before detaching, so a refused call changes nothing.
    if (WouldLoop(parent, node))
        return KO_FAIL(KO_R_INVALID_ARG);
    // Must come before the end of the child list is looked up: when node is already below parent,
    // that list becomes shorter or empty.
    KO_TRY(Detach(codec, node));
    if (!parent->m_pChild) {
        parent->m_pChild = node;
    } else {
        BlkTlvNodeTag *last = parent->m_pChild;
        while (last->m_pNext)
            last = last->m_pNext;
        last->m_pNext = node;
    }
    // A leaf that gains children gives up its value: its content is now
    // the children.
    if (parent->m_pu1Value) {
        // Uses m_u4Len as the value's size, so it has to run before ResizeUpwards replaces that
        // with the children's total.
        KoMemSafeClear(parent->m_pu1Value, parent->m_u4Len);
        free(parent->m_pu1Value);
        parent->m_pu1Value = nullptr;
    }
    for (BlkTlvNodeTag *s = node; s; s = s->m_pNext)
        s->m_pParent = parent;
    ResizeUpwards(codec, parent);
    return KO_R_OK;
}

KO_API u32 KoTlvTreeAddSibling(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node,
                               BlkTlvNodeTag *newNode)
{
    if (!Complete(codec) || !node || !newNode)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Refuses a chain that already contains node, one that already follows it, and one that holds
    // an ancestor of node. The first two would otherwise link the list into a ring.
    if (InChainFrom(newNode, node) || InChainFrom(node, newNode) ||
        (node->m_pParent && WouldLoop(node->m_pParent, newNode)))
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(Detach(codec, newNode));
    BlkTlvNodeTag *last = node;
    while (last->m_pNext)
        last = last->m_pNext;
    last->m_pNext = newNode;
    // The whole moved chain takes over node's parent, which may be null at the top level.
    for (BlkTlvNodeTag *s = newNode; s; s = s->m_pNext)
        s->m_pParent = node->m_pParent;
    ResizeUpwards(codec, node->m_pParent);
    return KO_R_OK;
}

// Removes every match from *first to the end of the chain, with its children. It does not search
// inside nodes that stay, nor siblings before *first.
KO_API u32 KoTlvTreeDelNode(const BlkTlvCodecTag *codec, BlkTlvNodeTag **first, u32 tag)
{
    if (!Complete(codec) || !first)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTlvNodeTag *head = *first;
    if (!head)
        return KO_R_OK;
    BlkTlvNodeTag *parent = head->m_pParent;
    // The node before the chain in its parent's list, which must be relinked
    // when the chain's first node goes.
    BlkTlvNodeTag *before = nullptr;
    if (parent) {
        if (parent->m_pChild != head) {
            before = parent->m_pChild;
            while (before && before->m_pNext != head)
                before = before->m_pNext;
            if (!before)
                return KO_FAIL(KO_R_BAD_DATA);
        }
    }
    // prev is the last node kept. While it is null, the link to repair is the parent's m_pChild.
    BlkTlvNodeTag *prev = before;
    BlkTlvNodeTag *cur = head;
    BlkTlvNodeTag *newHead = head;
    while (cur) {
        BlkTlvNodeTag *next = cur->m_pNext;
        if (cur->m_u4Tag == tag) {
            if (prev)
                prev->m_pNext = next;
            else if (parent)
                parent->m_pChild = next;
            // Moves on for as long as leading nodes are removed: deleting A from A, A, B, A leaves
            // *first at B.
            if (cur == newHead)
                newHead = next;
            cur->m_pNext = nullptr;
            FreeOne(cur);
        } else {
            prev = cur;
        }
        cur = next;
    }
    *first = newHead;
    // Container sizes are brought up to date once, after all removals.
    ResizeUpwards(codec, parent);
    return KO_R_OK;
}

KO_API u32 KoTlvTreeDelChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node, u32 tag)
{
    if (!Complete(codec) || !node)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTlvNodeTag *children = node->m_pChild;
    // The local copy of the head can be dropped, because the parent's m_pChild is relinked during
    // the call.
    KO_TRY(KoTlvTreeDelNode(codec, &children, tag));
    // With no children the call above returns early, so the sizes are refreshed here in any case.
    ResizeUpwards(codec, node);
    return KO_R_OK;
}

KO_API u32 KoTlvTreeFree(BlkTlvNodeTag **node)
{
    if (!node)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Frees the siblings after *node as well. Nothing is unlinked from a parent or an earlier
    // sibling, so pass the start of a chain that no other node points to.
    FreeChain(*node);
    *node = nullptr;
    return KO_R_OK;
}

namespace {

// Compares tag, content length and content, but not header size. A null node or too great a depth
// counts as unequal.
u32 CompareNode(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b, u32 depth)
{
    if (!a || !b || depth > 4 * KO_TLV_MAX_DEPTH)
        return 0;
    if (a->m_u4Tag != b->m_u4Tag || a->m_u4Len != b->m_u4Len)
        return 0;
    if (a->m_pChild) {
        const BlkTlvNodeTag *x = a->m_pChild, *y = b->m_pChild;
        for (; x && y; x = x->m_pNext, y = y->m_pNext)
            if (!CompareNode(x, y, depth + 1))
                return 0;
        // Both lists must end together; extra children on either side make the nodes differ.
        return (!x && !y) ? 1u : 0u;
    }
    if (a->m_u4Len == 0)
        return 1;
    if (!a->m_pu1Value || !b->m_pu1Value)
        return 0;
    return memcmp(a->m_pu1Value, b->m_pu1Value, a->m_u4Len) == 0 ? 1u : 0u;
}

} // namespace

KO_API u32 KoTlvTreeCompare(const BlkTlvNodeTag *first, const BlkTlvNodeTag *second)
{
    // Siblings of the two top nodes are not compared.
    return CompareNode(first, second, 0);
}

KO_API BlkTlvNodeTag *KoTlvFindViaTag(BlkTlvNodeTag *node, u32 tag)
{
    // The search includes node itself and does not enter children. To find a further match,
    // continue from the m_pNext of the last one.
    for (; node; node = node->m_pNext)
        if (node->m_u4Tag == tag)
            return node;
    return nullptr;
}

KO_API BlkTlvNodeTag *KoTlvFindViaTag2(BlkTlvNodeTag *node, u32 tag)
{
    return KoTlvFindViaTag(node, tag);
}

KO_API u32 KoTlvEncodeTag(const BlkTlvCodecTag *codec, u32 tag, u8 *out, u8 *length)
{
    if (!Complete(codec) || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A null out asks for the size. The codec's bytes reach out by way of a scratch buffer, after
    // the room has been checked.
    u32 rv = _KoTlvEncodeTag(codec, tag, out, length);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoTlvEncodeLen(const BlkTlvCodecTag *codec, u32 value, u8 *out, u8 *length)
{
    if (!Complete(codec) || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv = _KoTlvEncodeLen(codec, value, out, length);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}
