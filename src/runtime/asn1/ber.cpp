// BER/DER element headers, trees of BlkBerNodeTag and character strings.
#include <stdlib.h>
#include <string.h>

#include "asn1_internal.h"
#include "ko/ber.h"
#include "ko/runtime.h"

namespace ko {
namespace asn1 {

// The outputs are written on success only. For 30 82 01 00 followed by 256 content bytes it gives
// tag 0x30, content length 256 and header length 4. On success *headLen + *contentLen is at most
// length, so callers can add the two and step over the element without wrapping.
u32 ReadHeader(const u8 *data, u32 length, u16 *tag, u32 *contentLen, u32 *headLen,
               u32 *constructed)
{
    if (length < 2)
        return KO_R_BAD_DATA;
    u32 pos = 0;
    const u8 first = data[pos++];
    u32 t = first;
    if ((first & 0x1Fu) == 0x1Fu) {
        // Low five bits all set announce a second identifier octet, packed below the first: 7F 21
        // becomes 0x7F21. The length >= 2 test above covers this read, but the length octet that
        // follows needs the check below.
        t = (u32)first << 8 | data[pos++];
        if (pos >= length)
            return KO_R_BAD_DATA;
    }
    const u8 lenByte = data[pos++];
    u32 clen = 0;
    if (lenByte < 0x80u) {
        clen = lenByte;
    } else {
        // 80 is the indefinite form and FF is reserved: neither is DER.
        if (lenByte == 0x80u || lenByte == 0xFFu)
            return KO_R_BAD_DATA;
        u32 n = lenByte & 0x7Fu;
        // Compared with what remains rather than added to pos, so the octets read in the loop lie
        // inside the input.
        if (n > length - pos)
            return KO_R_BAD_DATA;
        u32 significant = 0;
        for (u32 i = 0; i < n; ++i) {
            const u8 b = data[pos + i];
            if (significant == 0 && b == 0)
                continue; // leading zero length octets carry nothing
            // Zeros count once a nonzero octet has been seen: 83 00 01 00 has two significant
            // octets and gives 256. Four is the limit because clen holds 32 bits.
            if (++significant > 4)
                return KO_R_BAD_DATA;
            clen = clen << 8 | b;
        }
        pos += n;
    }
    // Written as a subtraction because pos + clen could wrap when clen is near 0xFFFFFFFF; pos is
    // at most length here.
    if (clen > length - pos)
        return KO_R_BAD_DATA;
    *tag = (u16)t;
    *contentLen = clen;
    *headLen = pos;
    *constructed = (first & 0x20u) ? 1u : 0u;
    return KO_R_OK;
}

} // namespace asn1
} // namespace ko

using ko::asn1::ReadHeader;
using ko::asn1::TagIsConstructed;

namespace {

// length must still be the allocated size of data, as it sets how much is wiped before the free.
void FreeContent(u8 *data, u32 length)
{
    if (!data)
        return;
    // Contents may be key material (a DER private key is parsed like any other).
    KoMemSafeClear(data, length);
    free(data);
}

// Copies the content, so the node does not depend on the caller's buffer. Without data or length
// m_pu1Data stays null while m_u4Len keeps the stated length. *out is written on success only, and
// the codes are returned raw for the exported callers to wrap.
u32 NewNode(u32 tag, u32 length, const u8 *data, BlkBerNodeTag **out)
{
    BlkBerNodeTag *node = static_cast<BlkBerNodeTag *>(calloc(1, sizeof(BlkBerNodeTag)));
    if (!node)
        return KO_R_NO_MEMORY;
    node->m_u2Tag = (u16)tag;
    node->m_u4Len = length;
    node->m_u4Constructed = TagIsConstructed(tag);
    if (data && length) {
        node->m_pu1Data = static_cast<u8 *>(malloc(length));
        if (!node->m_pu1Data) {
            free(node);
            return KO_R_NO_MEMORY;
        }
        memcpy(node->m_pu1Data, data, length);
    }
    // The header size depends on tag and length, so it is worked out once both are set.
    KoBerCalcTagLenSize(node);
    *out = node;
    return KO_R_OK;
}

// Parses a run of elements filling exactly `length` bytes as the children of
// parent. Node sizes are recomputed from the children so that a non-minimal
// input serialises back in minimal form.
u32 DeflatRun(const u8 *data, u32 length, BlkBerNodeTag *parent, u32 depth)
{
    // Bounds the recursion, which the nesting of the input would otherwise control.
    if (depth > KO_BER_MAX_DEPTH)
        return KO_R_BAD_DATA;
    BlkBerNodeTag *last = nullptr;
    u64 sum = 0;
    while (length > 0) {
        u16 tag;
        u32 clen, hlen, constructed;
        u32 rv = ReadHeader(data, length, &tag, &clen, &hlen, &constructed);
        if (rv != KO_R_OK)
            return rv;
        BlkBerNodeTag *node = nullptr;
        // A constructed node gets no copy of its content, since its children will hold it.
        rv = NewNode(tag, clen, constructed ? nullptr : data + hlen, &node);
        if (rv != KO_R_OK)
            return rv;
        // The node is linked before its own children are parsed. If anything fails later,
        // KoBerTreeDeflat frees the root and reaches the partly built nodes through these links.
        node->m_pParent = parent;
        if (last)
            last->m_pNext = node;
        else
            parent->m_pChild = node;
        last = node;
        if (constructed) {
            node->m_u4Len = 0;
            rv = DeflatRun(data + hlen, clen, node, depth + 1);
            if (rv != KO_R_OK)
                return rv;
        }
        // Uses the recomputed header size, not hlen. The input 30 81 03 02 01 05 has a three-octet
        // outer header, but its child adds up to 2 + 1 = 3, so the tree is later written as 30 03
        // 02 01 05.
        sum += (u64)node->m_u1HeadLen + node->m_u4Len;
        data += hlen + clen;
        length -= hlen + clen;
    }
    if (sum > 0xFFFFFFFFu)
        return KO_R_BAD_DATA;
    // The parent's length has to be set before its header size, because a longer length may need
    // more length octets.
    parent->m_u4Len = (u32)sum;
    KoBerCalcTagLenSize(parent);
    return KO_R_OK;
}

// Size of a tree as it would be written; a constructed node whose stated
// length disagrees with its children (edited after attaching) is refused so
// that nothing is written past what was measured.
u32 MeasureTree(const BlkBerNodeTag *node, u32 depth, u64 *size)
{
    // Trees put together with KoBerTreeAddChild can be deeper than parsed ones, hence the wider
    // limit, which still bounds the recursion.
    if (depth > KO_BER_MAX_DEPTH * 4)
        return KO_R_BAD_DATA;
    if (node->m_pChild) {
        u64 sum = 0;
        for (const BlkBerNodeTag *c = node->m_pChild; c; c = c->m_pNext) {
            u64 s = 0;
            u32 rv = MeasureTree(c, depth + 1, &s);
            if (rv != KO_R_OK)
                return rv;
            sum += s;
        }
        // Catches a child added to a node that already had a parent: KoBerTreeAddChild updates the
        // direct parent only, so the grandparent's length falls behind.
        if (sum != node->m_u4Len)
            return KO_R_BAD_DATA;
    } else if (node->m_u4Len && !node->m_pu1Data) {
        // A leaf that states a length but holds no bytes would make WriteTree copy from null.
        return KO_R_BAD_DATA;
    }
    *size = (u64)KoBerTreeGetHeadLen(node) + node->m_u4Len;
    return KO_R_OK;
}

// Returns the position after the last byte written and checks no bounds. It relies on MeasureTree
// having accepted the same tree and on out holding the measured size.
u8 *WriteTree(const BlkBerNodeTag *node, u8 *out)
{
    out += KoBerEncodeTag(node->m_u2Tag, out);
    out += KoBerEncodeLen(node->m_u4Len, out);
    if (node->m_pChild) {
        for (const BlkBerNodeTag *c = node->m_pChild; c; c = c->m_pNext)
            out = WriteTree(c, out);
    } else if (node->m_u4Len) {
        memcpy(out, node->m_pu1Data, node->m_u4Len);
        out += node->m_u4Len;
    }
    return out;
}

// Returns 1 for equal and 0 for different. Trees beyond the depth limit count as different, as the
// comparison cannot be completed.
u32 CompareTree(const BlkBerNodeTag *a, const BlkBerNodeTag *b, u32 depth)
{
    if (depth > KO_BER_MAX_DEPTH * 4)
        return 0;
    if (a->m_u2Tag != b->m_u2Tag || a->m_u4Len != b->m_u4Len)
        return 0;
    if (a->m_u4Constructed || b->m_u4Constructed) {
        const BlkBerNodeTag *x = a->m_pChild, *y = b->m_pChild;
        for (; x && y; x = x->m_pNext, y = y->m_pNext)
            if (!CompareTree(x, y, depth + 1))
                return 0;
        // Both lists must run out together; otherwise one is only a prefix of the other.
        return (x == nullptr && y == nullptr) ? 1u : 0u;
    }
    if (a->m_u4Len == 0)
        return 1;
    if (!a->m_pu1Data || !b->m_pu1Data)
        return (a->m_pu1Data == b->m_pu1Data) ? 1u : 0u;
    return memcmp(a->m_pu1Data, b->m_pu1Data, a->m_u4Len) == 0 ? 1u : 0u;
}

// ---- Character strings ----

// Character width code by universal tag 0 to 30: 0 UTF-8, 1 one byte,
// 2 two bytes big-endian, 4 four bytes big-endian, -1 not a string.
const signed char gs_pu4Tag2nbyte[31] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1,
    -1, -1, 1,  1,  1,  -1, 1,  1,  1,  -1, 1,  -1, 4, -1, 2,
};

// One UTF-8 character of one to six bytes, as OpenSSL reads them (overlong
// forms refused). Returns the bytes used, 0 when malformed.
u32 Utf8Get(const u8 *p, u32 n, u32 *value)
{
    if (n == 0)
        return 0;
    const u8 c = p[0];
    u32 need, v, min;
    if (c < 0x80u) {
        *value = c;
        return 1;
    } else if ((c & 0xE0u) == 0xC0u) {
        need = 2, v = c & 0x1Fu, min = 0x80u;
    } else if ((c & 0xF0u) == 0xE0u) {
        need = 3, v = c & 0x0Fu, min = 0x800u;
    } else if ((c & 0xF8u) == 0xF0u) {
        need = 4, v = c & 0x07u, min = 0x10000u;
    } else if ((c & 0xFCu) == 0xF8u) {
        need = 5, v = c & 0x03u, min = 0x200000u;
    } else if ((c & 0xFEu) == 0xFCu) {
        need = 6, v = c & 0x01u, min = 0x4000000u;
    } else {
        return 0;
    }
    if (n < need)
        return 0;
    for (u32 i = 1; i < need; ++i) {
        if ((p[i] & 0xC0u) != 0x80u)
            return 0;
        v = v << 6 | (p[i] & 0x3Fu);
    }
    // Refuses overlong forms: C0 80 decodes to 0, below the 0x80 minimum for two bytes.
    if (v < min)
        return 0;
    *value = v;
    return need;
}

// Bytes of the UTF-8 sequence of a character (0: none exists).
u32 Utf8Size(u32 v)
{
    if (v < 0x80u)
        return 1;
    if (v < 0x800u)
        return 2;
    if (v < 0x10000u)
        return 3;
    if (v < 0x200000u)
        return 4;
    if (v < 0x4000000u)
        return 5;
    if (v <= 0x7FFFFFFFu)
        return 6;
    return 0;
}

// Writes exactly Utf8Size(v) bytes. That size must not be 0, or n - 1 would wrap in the loop
// below; KoBerCopySTRING refuses such values in its counting pass. The six-bit groups are stored
// from the end: 0x20AC gives AC, then 82, and the remaining 2 joins lead E0 as E2.
void Utf8Put(u32 v, u8 *out)
{
    const u32 n = Utf8Size(v);
    if (n == 1) {
        out[0] = (u8)v;
        return;
    }
    static const u8 lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (u32 i = n - 1; i > 0; --i) {
        out[i] = (u8)(0x80u | (v & 0x3Fu));
        v >>= 6;
    }
    out[0] = (u8)(lead[n] | v);
}

// Character i of a source of the width code (the caller has validated it).
struct CharReader {
    const u8 *p;
    u32 n;
    int width;
    u32 pos = 0;
    // False means either the end or a malformed UTF-8 character, which is why the content is
    // validated beforehand. The multi-byte widths test only pos < n, so n must be a multiple of
    // the width.
    bool Next(u32 *v)
    {
        if (pos >= n)
            return false;
        switch (width) {
        case 0: {
            u32 used = Utf8Get(p + pos, n - pos, v);
            if (!used)
                return false;
            pos += used;
            return true;
        }
        case 1:
            *v = p[pos++];
            return true;
        case 2:
            *v = (u32)p[pos] << 8 | p[pos + 1];
            pos += 2;
            return true;
        default:
            *v = (u32)p[pos] << 24 | (u32)p[pos + 1] << 16 | (u32)p[pos + 2] << 8 | p[pos + 3];
            pos += 4;
            return true;
        }
    }
};

} // namespace

// ---- Identifier and length octets ----

KO_API u32 KoBerParse(const u8 *data, u32 length, BlkBerTag *out)
{
    if (!data || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 tag;
    u32 clen, hlen, constructed;
    u32 rv = ReadHeader(data, length, &tag, &clen, &hlen, &constructed);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    out->m_u2Tag = tag;
    out->m_u4Len = clen;
    // Fits in a byte: at most two identifier octets, one length octet and 126 further ones make
    // 129.
    out->m_u1HeadLen = (u8)hlen;
    out->m_u4Constructed = constructed;
    return KO_R_OK;
}

// Returns the octet count, and with a null out only measures. The tag is already in encoded form,
// so 0x7F21 is written as 7F 21.
KO_API u32 KoBerEncodeTag(u32 tag, u8 *out)
{
    if (tag < 0x100u) {
        if (out)
            out[0] = (u8)tag;
        return 1;
    }
    if (out) {
        out[0] = (u8)(tag >> 8);
        out[1] = (u8)tag;
    }
    return 2;
}

// Returns the octet count, and with a null out only measures. Below 0x80 the length is a single
// octet; above that a count octet comes first, so 300 (0x012C) is written as 82 01 2C and returns
// 3.
KO_API u32 KoBerEncodeLen(u32 length, u8 *out)
{
    u32 n;
    if (length < 0x80u)
        n = 0;
    else if (length <= 0xFFu)
        n = 1;
    else if (length <= 0xFFFFu)
        n = 2;
    else if (length <= 0xFFFFFFu)
        n = 3;
    else
        n = 4;
    if (out) {
        if (n == 0) {
            out[0] = (u8)length;
        } else {
            out[0] = (u8)(0x80u | n);
            for (u32 i = 0; i < n; ++i)
                out[1 + i] = (u8)(length >> (8 * (n - 1 - i)));
        }
    }
    return n + 1;
}

// Must be called again after m_u4Len or m_u2Tag changes, since KoBerTreeAddChild and
// KoBerTreeMerge use the stored size.
KO_API void KoBerCalcTagLenSize(BlkBerNodeTag *node)
{
    if (node)
        node->m_u1HeadLen = (u8)KoBerTreeGetHeadLen(node);
}

KO_API u32 KoBerTreeGetHeadLen(const BlkBerNodeTag *node)
{
    if (!node)
        return 0;
    return KoBerEncodeTag(node->m_u2Tag, nullptr) + KoBerEncodeLen(node->m_u4Len, nullptr);
}

// ---- Elements and trees ----

KO_API u32 KoBerNew(const u8 *data, u32 length, BlkBerTag **out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    BlkBerTag *rec = static_cast<BlkBerTag *>(calloc(1, sizeof(BlkBerTag)));
    if (!rec)
        return KO_FAIL(KO_R_NO_MEMORY);
    if (data) {
        u32 rv = KoBerParse(data, length, rec);
        if (rv != KO_R_OK) {
            free(rec);
            // KoBerParse has already wrapped this code with KO_FAIL.
            return rv;
        }
        if (rec->m_u4Len) {
            rec->m_pu1Data = static_cast<u8 *>(malloc(rec->m_u4Len));
            if (!rec->m_pu1Data) {
                free(rec);
                return KO_FAIL(KO_R_NO_MEMORY);
            }
            memcpy(rec->m_pu1Data, data + rec->m_u1HeadLen, rec->m_u4Len);
        }
    }
    *out = rec;
    return KO_R_OK;
}

KO_API void KoBerFree(BlkBerTag *record)
{
    if (!record)
        return;
    FreeContent(record->m_pu1Data, record->m_u4Len);
    free(record);
}

// Makes one unattached node. If length is nonzero but data is null, the node states a length it
// cannot supply, and KoBerTreeFlat refuses it as it stands.
KO_API u32 KoBerTreeNew(u32 tag, u32 length, const u8 *data, BlkBerNodeTag **out)
{
    if (!out || tag > 0xFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    u32 rv = NewNode(tag, length, data, out);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Parses one element into a tree owned by the caller, to be released with KoBerTreeFree. Contents
// are copied, so data may go away afterwards. On a parse failure *out stays null.
KO_API u32 KoBerTreeDeflat(const u8 *data, u32 length, BlkBerNodeTag **out)
{
    if (!data || !out)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    u16 tag;
    u32 clen, hlen, constructed;
    u32 rv = ReadHeader(data, length, &tag, &clen, &hlen, &constructed);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The element must fill the input exactly; trailing bytes are refused.
    if (hlen + clen != length)
        return KO_FAIL(KO_R_BAD_DATA);
    BlkBerNodeTag *root = nullptr;
    rv = NewNode(tag, clen, constructed ? nullptr : data + hlen, &root);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (constructed) {
        root->m_u4Len = 0;
        // The children of the root are at depth 1, and DeflatRun fills in the root's length and
        // header size from them.
        rv = DeflatRun(data + hlen, clen, root, 1);
        if (rv != KO_R_OK) {
            KoBerTreeFree(root);
            return KO_FAIL(rv);
        }
    }
    *out = root;
    return KO_R_OK;
}

// Measures first, then writes. With a null out it returns the size needed in *length. If the
// buffer is too small *length keeps the caller's value, so the size has to be asked for with a
// null out.
KO_API u32 KoBerTreeFlat(const BlkBerNodeTag *node, u8 *out, u32 *length)
{
    if (!node || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    u64 size = 0;
    u32 rv = MeasureTree(node, 0, &size);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (size > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_BAD_DATA);
    if (!out) {
        *length = (u32)size;
        return KO_R_OK;
    }
    if (*length < size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    WriteTree(node, out);
    *length = (u32)size;
    return KO_R_OK;
}

// Frees the node and everything below it, but neither its siblings nor the parent's link to it.
// Freeing a node that is still attached would leave the parent's list pointing at released memory.
KO_API void KoBerTreeFree(BlkBerNodeTag *node)
{
    if (!node)
        return;
    BlkBerNodeTag *child = node->m_pChild;
    while (child) {
        // Taken before the call, because the child is gone afterwards.
        BlkBerNodeTag *next = child->m_pNext;
        KoBerTreeFree(child);
        child = next;
    }
    // Has to come before the memset, which would erase both the pointer and the length to wipe.
    FreeContent(node->m_pu1Data, node->m_u4Len);
    memset(node, 0, sizeof *node);
    free(node);
}

// Appends at the tail, so children are written in the order they were added. On success the child
// belongs to the parent and is freed with it. Only the direct parent's length is updated, so build
// trees from the bottom up.
KO_API u32 KoBerTreeAddChild(BlkBerNodeTag *parent, BlkBerNodeTag *child)
{
    if (!parent || !child || !parent->m_u4Constructed || parent == child)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u64 total = (u64)parent->m_u4Len + child->m_u1HeadLen + child->m_u4Len;
    if (total > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkBerNodeTag **link = &parent->m_pChild;
    while (*link)
        link = &(*link)->m_pNext;
    *link = child;
    child->m_pParent = parent;
    parent->m_u4Len = (u32)total;
    KoBerCalcTagLenSize(parent);
    return KO_R_OK;
}

// Wraps two nodes in a new constructed node, first before second. On failure both still belong to
// the caller. Passing the same node twice is refused because its m_pNext would point to itself and
// the list would never end.
KO_API u32 KoBerTreeMerge(u32 tag, BlkBerNodeTag *first, BlkBerNodeTag *second, BlkBerNodeTag **out)
{
    if (!out || !first || !second || first == second)
        return KO_FAIL(KO_R_INVALID_ARG);
    *out = nullptr;
    BlkBerNodeTag *node = nullptr;
    KO_TRY(KoBerTreeNew(tag, 0, nullptr, &node));
    if (!node->m_u4Constructed) {
        KoBerTreeFree(node);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    // Checked before linking, so neither KoBerTreeAddChild call below can fail and leave just one
    // node attached.
    if ((u64)first->m_u1HeadLen + first->m_u4Len + second->m_u1HeadLen + second->m_u4Len >
        0xFFFFFFFFu) {
        KoBerTreeFree(node);
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    KoBerTreeAddChild(node, first);
    KoBerTreeAddChild(node, second);
    *out = node;
    return KO_R_OK;
}

// Stores as many children as fit and sets *count to the full number in either case. With room for
// 2 of 5 children, two are stored, *count becomes 5 and the call fails. A null array only counts.
KO_API u32 KoBerTreeGetChildren(const BlkBerNodeTag *node, BlkBerNodeTag **array, u32 *count)
{
    if (!node || !count)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 room = *count;
    u32 n = 0;
    for (BlkBerNodeTag *c = node->m_pChild; c; c = c->m_pNext) {
        if (array && n < room)
            array[n] = c;
        ++n;
    }
    *count = n;
    if (array && room < n)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    return KO_R_OK;
}

// Allocates the array for the caller, but the nodes in it still belong to the tree. A node without
// children succeeds with a null array and a count of 0.
KO_API u32 KoBerTreeGetChildrenEx(const BlkBerNodeTag *node, BlkBerNodeTag ***array, u32 *count)
{
    if (!node || !array || !count)
        return KO_FAIL(KO_R_INVALID_ARG);
    *array = nullptr;
    *count = 0;
    u32 n = 0;
    KO_TRY(KoBerTreeGetChildren(node, nullptr, &n));
    if (n == 0)
        return KO_R_OK;
    void *block = nullptr;
    if (KoMemAlloc(&block, nullptr, n * (u32)sizeof(BlkBerNodeTag *)) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);
    BlkBerNodeTag **list = static_cast<BlkBerNodeTag **>(block);
    u32 i = 0;
    for (BlkBerNodeTag *c = node->m_pChild; c; c = c->m_pNext)
        list[i++] = c;
    *array = list;
    *count = n;
    return KO_R_OK;
}

// Returns 1 or 0 rather than a KO_R code. A null on either side gives 0, even if both are null.
KO_API u32 KoBerTreeCompare(const BlkBerNodeTag *first, const BlkBerNodeTag *second)
{
    if (!first || !second)
        return 0;
    return CompareTree(first, second, 0);
}

KO_API u32 KoBerGetInteger(const BlkBerNodeTag *node, u32 *value)
{
    if (!node || !value || node->m_u2Tag != KO_BER_INTEGER || node->m_u4Constructed)
        return KO_FAIL(KO_R_BAD_DATA);
    // Empty content is read as zero, not as an error.
    if (node->m_u4Len == 0 || !node->m_pu1Data) {
        *value = 0;
        return KO_R_OK;
    }
    // The limit is on content octets, a leading 00 included. The value is set to all ones as well
    // as the call failing.
    if (node->m_u4Len > 4) {
        *value = 0xFFFFFFFFu;
        return KO_FAIL(0xFFFFFFFFu);
    }
    // A negative number is no count: callers read versions and sizes only.
    if (node->m_pu1Data[0] & 0x80u)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 v = 0;
    // Big-endian: content 01 00 gives 256.
    for (u32 i = 0; i < node->m_u4Len; ++i)
        v = v << 8 | node->m_pu1Data[i];
    *value = v;
    return KO_R_OK;
}

// ---- Character strings ----

KO_API u32 KoBerCopySTRING(const BlkBerNodeTag *node, u32 form, void *out, u32 *length)
{
    if (!node || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    // The tag range is tested first because the tag then indexes the 31-entry table.
    if (node->m_u2Tag > 30 || node->m_u4Constructed || gs_pu4Tag2nbyte[node->m_u2Tag] < 0)
        return KO_FAIL(KO_R_BAD_DATA);
    const int width = gs_pu4Tag2nbyte[node->m_u2Tag];
    const u32 unit = (form == KO_BER_FORM_UTF16) ? 2u : (form == KO_BER_FORM_UCS4) ? 4u : 1u;
    const u8 *src = node->m_pu1Data;
    // A node without data is treated as an empty string, which still yields a terminator.
    const u32 n = src ? node->m_u4Len : 0;

    // Count the characters, validating the content.
    u32 chars = 0;
    if (width == 0) {
        for (u32 pos = 0; pos < n;) {
            u32 v;
            u32 used = Utf8Get(src + pos, n - pos, &v);
            if (!used) {
                KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", KO_R_BAD_DATA);
                return KO_R_BAD_DATA;
            }
            pos += used;
            ++chars;
        }
    } else {
        // A partial last character would make CharReader read past the content.
        if (n % (u32)width) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", KO_R_BAD_DATA);
            return KO_R_BAD_DATA;
        }
        chars = n / (u32)width;
    }

    // Output units, terminator included. The same encoding on both sides is
    // a plain copy: UTF-8 to UTF-8 and one-byte types to form 1. BMPString
    // and UniversalString are big-endian while forms 2 and 4 are
    // little-endian, so those always convert.
    const bool same = (width == 0 && unit == 1 && form != 1) || (width == 1 && form == 1);
    CharReader reader{src, n, width};
    u64 units = 0;
    if (same) {
        units = n;
    } else if (unit == 1) {
        u32 v;
        while (reader.Next(&v)) {
            // One-byte characters from 0x80 up grow in UTF-8: E9 becomes C3 A9, so one character
            // needs 3 units with the terminator.
            const u32 s = Utf8Size(v);
            if (!s)
                return KO_FAIL(KO_R_BAD_DATA); // above 0x7FFFFFFF: no UTF-8 form
            units += s;
        }
        // The counting pass ran to the end; the writing pass below has to start over.
        reader.pos = 0;
    } else {
        units = chars;
    }
    units += 1;
    // Keeps the size in bytes, not just in units, within 32 bits.
    if (units * unit > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_BAD_DATA);
    if (!out) {
        *length = (u32)units;
        return KO_R_OK;
    }
    if (*length < units) {
        *length = (u32)units;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u8 *dst = static_cast<u8 *>(out);
    if (same) {
        if (n)
            memcpy(dst, src, n);
        dst += n;
    } else {
        u32 v;
        while (reader.Next(&v)) {
            if (unit == 1) {
                Utf8Put(v, dst);
                dst += Utf8Size(v);
            } else if (unit == 2) {
                dst[0] = (u8)v;
                dst[1] = (u8)(v >> 8);
                dst += 2;
            } else {
                dst[0] = (u8)v;
                dst[1] = (u8)(v >> 8);
                dst[2] = (u8)(v >> 16);
                dst[3] = (u8)(v >> 24);
                dst += 4;
            }
        }
    }
    // The terminator is one whole unit wide: 1, 2 or 4 zero bytes.
    memset(dst, 0, unit);
    *length = (u32)units;
    return KO_R_OK;
}

// ---- Flat DER elements ----

KO_API u32 KoDerGetTagAndLen(const u8 *data, u32 length, u16 *tag, u32 *contentLen, u32 *headLen)
{
    if (!data || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 t;
    u32 clen, hlen, constructed;
    u32 rv = ReadHeader(data, length, &t, &clen, &hlen, &constructed);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (tag)
        *tag = t;
    if (contentLen)
        *contentLen = clen;
    if (headLen)
        *headLen = hlen;
    return KO_R_OK;
}

namespace ko {
namespace asn1 {

// Makes the same test as KoBerCopySTRING; the two have to be changed together.
bool IsStringNode(const BlkBerNodeTag *node)
{
    return node && !node->m_u4Constructed && node->m_u2Tag <= 30 &&
           gs_pu4Tag2nbyte[node->m_u2Tag] >= 0;
}

// Follows the same length rules as ReadHeader but gives a size, with 0 for failure. For 30 82 01
// 00 the tag takes 1 octet, the length 3 and the content 256, so the result is 260 if avail covers
// it. *lengthOctets is written on success only.
u32 ElementLen(const u8 *data, u32 avail, u32 *lengthOctets)
{
    if (!data || avail < 2)
        return 0;
    u32 pos = ((data[0] & 0x1Fu) == 0x1Fu) ? 2u : 1u;
    if (pos >= avail)
        return 0;
    const u8 lenByte = data[pos];
    u64 clen = lenByte;
    u32 octets = 1;
    if (lenByte >= 0x80u) {
        clen = 0;
        if (lenByte == 0x80u || lenByte == 0xFFu)
            return 0; // no definite length to report
        const u32 n = lenByte & 0x7Fu;
        if ((u64)pos + 1 + n > avail)
            return 0;
        u32 significant = 0;
        for (u32 i = 0; i < n; ++i) {
            const u8 b = data[pos + 1 + i];
            if (significant == 0 && b == 0)
                continue;
            if (++significant > 4)
                return 0;
            clen = clen << 8 | b;
        }
        octets = 1 + n;
    }
    // Summed in 64 bits, as a content length near 0xFFFFFFFF plus its header would wrap in 32.
    // Once it is within avail the cast below loses nothing.
    const u64 total = pos + octets + clen;
    if (total > avail)
        return 0;
    if (lengthOctets)
        *lengthOctets = octets;
    return (u32)total;
}

} // namespace asn1
} // namespace ko

KO_API u32 KoDerGetElementLen(const u8 *data, u32 *lengthOctets)
{
    // The caller vouches for the bytes; the header read itself stays within
    // two identifier octets and 1 + 127 length octets.
    return ko::asn1::ElementLen(data, 0xFFFFFFFFu, lengthOctets);
}

// Steps over one element with the expected tag. Cursor and remaining change only on success, so a
// caller can try another tag at the same place. With 02 01 05 04 00, skipping an INTEGER advances
// 3 and leaves 2.
KO_API u32 KoDerSkipTlv(const u8 **cursor, u32 *remaining, u32 tag)
{
    if (!cursor || !*cursor || !remaining)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 t;
    u32 clen, hlen, constructed;
    u32 rv = ReadHeader(*cursor, *remaining, &t, &clen, &hlen, &constructed);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (t != tag)
        return KO_FAIL(KO_R_BAD_DATA);
    *cursor += hlen + clen;
    *remaining -= hlen + clen;
    return KO_R_OK;
}

// Returns the magnitude without leading zeros: 02 03 00 80 01 gives 80 01 and moves the cursor by
// 5. An INTEGER of value zero gives length 0.
KO_API u32 KoDerDecodeBigInt(const u8 **cursor, u32 *remaining, u8 *out, u32 *length)
{
    if (!cursor || !*cursor || !remaining || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    u16 t;
    u32 clen, hlen, constructed;
    u32 rv = ReadHeader(*cursor, *remaining, &t, &clen, &hlen, &constructed);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (t != KO_BER_INTEGER)
        return KO_FAIL(KO_R_BAD_DATA);
    const u8 *p = *cursor + hlen;
    u32 n = clen;
    while (n && *p == 0) {
        ++p;
        --n;
    }
    // A size query leaves the cursor in place, so the same element can be read by the next call. A
    // buffer that is too small leaves it in place as well.
    if (!out) {
        *length = n;
        return KO_R_OK;
    }
    if (*length < n)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    if (n)
        memcpy(out, p, n);
    *length = n;
    *cursor += hlen + clen;
    *remaining -= hlen + clen;
    return KO_R_OK;
}

// Returns the bytes written, or 0 on failure. out has no size argument: apart from OIDs, the
// caller must provide length + 6 bytes, for two tag octets, three length octets and one lead
// octet. For an OID, data is dotted text ended by a zero byte and length is not used.
KO_API u32 KoDerEncode(u32 tag, const u8 *data, u32 length, u8 *out)
{
    if (!out || tag > 0xFFFFu)
        return 0;
    if (!data && length)
        return 0;
    // Null data with zero length is the way to ask for an empty element, such as 05 00 for tag 05.
    if (data && length == 0 && tag != KO_BER_OID)
        return 0;
    const u8 *content = data;
    u32 clen = data ? length : 0;
    u8 lead = 0; // 00 before a negative-looking INTEGER or unused-bits octet
    bool hasLead = false;
    u8 oid[128];
    if (data && tag == KO_BER_INTEGER) {
        // Stops at one octet, so zero is written as 02 01 00. Input 00 00 80 shrinks to 80, whose
        // top bit would read as negative, so the lead octet makes it 02 02 00 80.
        while (clen > 1 && *content == 0) {
            ++content;
            --clen;
        }
        hasLead = (*content & 0x80u) != 0;
    } else if (data && tag == KO_BER_BIT_STRING) {
        // The lead octet says that no bits are unused, so only whole-byte bit strings can be
        // written.
        hasLead = true;
    } else if (data && tag == KO_BER_OID) {
        const char *text = reinterpret_cast<const char *>(data);
        const size_t textLen = strnlen(text, 256);
        if (textLen > 255)
            return 0;
        u32 olen = 0;
        if (ko::asn1::OidTextToContent(text, textLen, oid, 127, &olen) != KO_R_OK)
            return 0;
        content = oid;
        clen = olen;
    }
    const u32 total = clen + (hasLead ? 1u : 0u);
    // Two length octets are the most written below, which caps the content at 0xFFFF with the lead
    // octet included.
    if (total >= 0x10000u)
        return 0;
    // The header is written first: content that the output overlaps is
    // taken aside before it can be overwritten.
    u8 *aside = nullptr;
    // Tests whether two ranges meet: the input and the output with its largest header, two tag and
    // three length octets. The oid buffer is local and cannot overlap out.
    if (clen && content != oid && content < out + total + 5 && out < content + clen) {
        aside = static_cast<u8 *>(malloc(clen));
        if (!aside)
            return 0;
        memcpy(aside, content, clen);
        content = aside;
    }
    u32 pos = KoBerEncodeTag(tag, out);
    if (total < 0x80u) {
        out[pos++] = (u8)total;
    } else if (total < 0x100u) {
        out[pos++] = 0x81;
        out[pos++] = (u8)total;
    } else {
        out[pos++] = 0x82;
        out[pos++] = (u8)(total >> 8);
        out[pos++] = (u8)total;
    }
    if (hasLead)
        out[pos++] = lead;
    if (clen)
        memmove(out + pos, content, clen);
    if (aside) {
        // The copy may hold key bytes, so it is wiped before it is released.
        KoMemSafeClear(aside, clen);
        free(aside);
    }
    // pos already includes the lead octet, so only the content is added.
    return pos + clen;
}
